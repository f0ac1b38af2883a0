#include "tests/compute/ScenarioSupport.h"

#include <dlfcn.h>

#include <filesystem>

#include "compute/GpuLibraryLoader.h"
#include "imaging/ConfigPaths.h"
#include "imaging/TextFormat.h"

std::string FakeGpuDir() {
  const char* dir = std::getenv("SKELVANE_FAKE_GPU_DIR");
  // Run by hand: the fakes lie beside the build's bin folder.
  return dir && *dir ? std::string(dir) + "/" : ProgramDirectory() + "../fake-gpu/";
}

std::string PlaceFake(const std::string& fake, const std::string& folder, const std::string& name) {
  std::filesystem::create_directories(folder);
  const std::string target = folder + name;
  std::filesystem::copy_file(FakeGpuDir() + fake + ".so", target, std::filesystem::copy_options::overwrite_existing);
  return target;
}

bool IsLoaded(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

void* LoadedExport(const std::string& path, const char* name) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
  if (!h) return nullptr;
  void* p = dlsym(h, name);
  dlclose(h);  // still loaded by the binding
  return p;
}

TFpuSnapshot FpuSnapshot() {
  TFpuSnapshot s{};
  __asm__ __volatile__("fnstcw %0" : "=m"(s.x87Control));
  __asm__ __volatile__("stmxcsr %0" : "=m"(s.mxcsr));
  s.flags = std::fetestexcept(FE_ALL_EXCEPT);
  s.rounding = std::fegetround();
  return s;
}

std::string Describe(const TFpuSnapshot& s) {
  return FmtC("x87 %x mxcsr %x flags %x rounding %x", static_cast<int>(s.x87Control), static_cast<int>(s.mxcsr),
              s.flags, s.rounding);
}

void TGpuScenario::SetUp() {
  SetGpuLibraryProgramDirectoryForTesting(programDir_.Path());
  // The fake CUDA libraries stand for a machine with an NVIDIA device.
  SetCudaDeviceNodesPresentForTesting(1);
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(FE_INEXACT);
}

void TGpuScenario::TearDown() {
  SetGpuLibraryProgramDirectoryForTesting("");
  SetCudaDeviceNodesPresentForTesting(-1);
}
