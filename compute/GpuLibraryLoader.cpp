/*
 * Finds out where GPU libraries are looked for, whether device nodes exist, and loads or frees a
 * library by path. The directory and both node probes consult a process-wide override first, which
 * tests can set, and only then the real system. Loading and freeing run with floating-point
 * exceptions masked.
 */
#include "compute/GpuLibraryLoader.h"

#include <unistd.h>

#include <atomic>
#include <cstring>
#include <mutex>

#include "compute/FpuExceptions.h"
#include "imaging/ConfigPaths.h"

namespace {
// Guards the string below; the two integer overrides are atomic and need no lock.
std::mutex gDirectoryLock;
std::string gDirectoryOverride;
// -1 means probe the system, 0 forces "absent" and 1 forces "present".
std::atomic<int> gCudaNodesOverride{-1};
std::atomic<int> gGpuNodesOverride{-1};

std::string TrimLoaderText(const char* text) {
  std::string s = text ? text : "";
  const char* blanks = " \t\r\n";
  const std::string::size_type b = s.find_first_not_of(blanks);
  if (b == std::string::npos) return std::string();
  // Inner blanks stay: " not found\n" becomes "not found".
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}
}  // namespace

std::string GpuLibraryProgramDirectory() {
  {
    std::lock_guard<std::mutex> g(gDirectoryLock);
    if (!gDirectoryOverride.empty()) return IncludeTrailingPathDelimiter(gDirectoryOverride);
  }
  return ProgramDirectory();
}

void SetGpuLibraryProgramDirectoryForTesting(const std::string& directory) {
  std::lock_guard<std::mutex> g(gDirectoryLock);
  gDirectoryOverride = directory;
}

bool CudaDeviceNodesPresent() {
  const int forced = gCudaNodesOverride.load();
  if (forced >= 0) return forced == 1;
  for (const char* node : {"/dev/nvidiactl", "/dev/nvidia0", "/dev/dxg"})
    if (access(node, F_OK) == 0) return true;
  return false;
}

// Any negative value restores probing and any positive one counts as present, so 7 is stored as 1.
void SetCudaDeviceNodesPresentForTesting(int present) { gCudaNodesOverride.store(present < 0 ? -1 : present != 0); }

bool GpuDeviceNodesPresent() {
  const int forced = gGpuNodesOverride.load();
  if (forced >= 0) return forced == 1;
  // The kernel's DRM folder holds the node of every Mesa-driven GPU; NVIDIA's
  // own driver and WSL have theirs.
  for (const char* node : {"/dev/dri", "/dev/nvidiactl", "/dev/nvidia0", "/dev/dxg"})
    if (access(node, F_OK) == 0) return true;
  return false;
}

void SetGpuDeviceNodesPresentForTesting(int present) { gGpuNodesOverride.store(present < 0 ? -1 : present != 0); }

void* LoadGpuLibrary(const std::string& path, std::string& loaderMessage) {
  loaderMessage.clear();
  TMaskedFpuExceptions masked;
  // RTLD_NOW resolves undefined functions here, so an unmet dependency fails the load and not a
  // later call; RTLD_LOCAL keeps the library's symbols from resolving those of libraries loaded
  // later.
  void* module = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module) {
    loaderMessage = TrimLoaderText(dlerror());
    if (loaderMessage.empty()) loaderMessage = "unknown loader error";
  }
  return module;
}

void FreeGpuLibrary(void* module) {
  if (!module) return;
  // Unloading runs the library's own termination code, so it needs the bracket too.
  TMaskedFpuExceptions masked;
  dlclose(module);
}

std::string BufferText(const char* buffer, std::size_t size) {
  if (!buffer || size == 0) return std::string();
  // Without a terminator the whole buffer is taken, so the read never passes size.
  const void* end = std::memchr(buffer, 0, size);
  return std::string(buffer, end ? static_cast<const char*>(end) : buffer + size);
}
