// Loading and unloading of the GPU libraries, shared by their bindings: where the
// program folder is, dlopen/dlclose with the floating-point exceptions masked, the
// loader's message, and the texts that libraries write into caller buffers.
#pragma once

#include <dlfcn.h>

#include <cstddef>
#include <string>

// The platform's file-name suffix of a shared library.
constexpr const char* GpuLibrarySuffix = ".so";

// The folder of the running program (with a trailing '/'), where the GPU
// libraries are looked for (in its subfolder "dll" first).
std::string GpuLibraryProgramDirectory();
// Test seam: the folder that GpuLibraryProgramDirectory answers ("" = the real
// program folder). Set it before the first question that loads a library.
void SetGpuLibraryProgramDirectoryForTesting(const std::string& directory);

// Whether a CUDA device can be present at all: the NVIDIA driver's device
// nodes (or the GPU node of WSL) exist. Without them a CUDA library can only
// fail its self test, and loading it maps its large FFT and runtime libraries
// for nothing.
bool CudaDeviceNodesPresent();
// Test seam: 1 = answer present, 0 = answer absent, -1 = look at the system.
void SetCudaDeviceNodesPresentForTesting(int present);
// Whether any GPU can be present: a DRM device folder, the NVIDIA driver's
// nodes or WSL's GPU node. Without one, the only Vulkan devices are CPU
// drivers, which the automatic device choice never takes; loading the Vulkan
// library would only find that out after mapping the drivers (tens of MB
// that stay resident) and creating an instance.
bool GpuDeviceNodesPresent();
// Test seam, as for the CUDA nodes.
void SetGpuDeviceNodesPresentForTesting(int present);

// dlopen with all floating-point exceptions masked. On failure: null, and
// loaderMessage holds the loader's text trimmed of blanks and line breaks.
void* LoadGpuLibrary(const std::string& path, std::string& loaderMessage);
// dlclose with all floating-point exceptions masked; null is ignored.
void FreeGpuLibrary(void* module);

// The address of an export, converted to its function type; null when missing.
template <class F>
F GpuExport(void* module, const char* name) {
  return module ? reinterpret_cast<F>(dlsym(module, name)) : nullptr;
}

// The text a library wrote into a zero-filled buffer, up to its terminator and
// never past the buffer's end.
std::string BufferText(const char* buffer, std::size_t size);
