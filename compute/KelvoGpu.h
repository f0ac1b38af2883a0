// The GPU FFT library (kelvo_gpu_cuda.so, or kelvo_gpu_vulkan.so with the same
// kg_ interface) and the per-size choice between it and FFTW for the square
// transforms of FFT2D.
//
// It serves only the FFT service's GPU-FFT mode, which is off in the program
// (GpuFftMode = 0): by default nothing here runs and no library is loaded. For a
// new size and direction the GPU is tried once to warm it up, then timed once,
// then FFTW is timed once, and from then on the faster one is used; a size on
// which the GPU fails once never goes to the GPU again. Nothing here raises.
//
// KELVO_GPU (trimmed, any letter case): "off", "cpu" or "0" no library; "cuda";
// "vulkan"; anything else CUDA first, then Vulkan. KELVO_GPU_TRACE (not empty)
// prints each GPU/CPU timing comparison.
#pragma once

#include <mutex>
#include <string>

#include "imaging/ImageTypes.h"

enum class TKelvoGpuKind { kgkNone = 0, kgkCuda = 1, kgkVulkan = 2 };

enum class TFftDeviceChoice { fdcCpu = 0, fdcGpu = 1, fdcGpuWarmUp = 2, fdcGpuTiming = 3, fdcCpuTiming = 4 };

// One entry of the timing table per (Nx, Ny, Inverse); times -1 = not measured.
struct TGpuFftTiming {
  int Nx = 0;
  int Ny = 0;
  bool Inverse = false;
  bool Tried = false;
  bool Disabled = false;
  double GpuMs = -1.0;
  double CpuMs = -1.0;
};

// One family of GPU FFT library files (BaseName + "_cuda.so" / "_vulkan.so").
class TKelvoGpuLibrary {
 public:
  TKelvoGpuLibrary(const std::string& baseName, const std::string& abiExportName, int requiredAbi,
                   const std::string& selfTestExportName);
  virtual ~TKelvoGpuLibrary();
  TKelvoGpuLibrary(const TKelvoGpuLibrary&) = delete;
  TKelvoGpuLibrary& operator=(const TKelvoGpuLibrary&) = delete;

  // Loads once (the first call decides); true when a library is loaded.
  bool Load();
  // One file; an error is appended to Errors ("; " between errors).
  bool TryLoad(const std::string& fileName, TKelvoGpuKind kind, std::string& errors);
  // An export of the loaded library, or null.
  void* GetProc(const char* name) const;

  std::string BaseName;
  std::string AbiExportName;
  int RequiredAbi = 0;
  void* Module = nullptr;
  TKelvoGpuKind Kind = TKelvoGpuKind::kgkNone;
  std::string DeviceText;
  std::string Status = "CPU";
  bool Tried = false;
  std::string SelfTestExportName;

 private:
  std::mutex lock_;
};

std::string GpuEnvironmentSetting();
bool GpuDisabledByEnvironment();
// kelvo_gpu_cuda.so for kind 1, kelvo_gpu_vulkan.so for any other kind.
std::string GpuLibraryFileName(const std::string& baseName, TKelvoGpuKind kind);

// The single library object, created and loaded on the first call.
TKelvoGpuLibrary* GpuFftLibrary();
bool GpuFftAvailable();
std::string GpuFftStatusText();
bool GpuFftSupported(int n);
bool GpuFftHasFP64();
std::string GpuFftLastError();
// In place, Nx fastest, inverse scaled by 1/(Nx*Ny) like FFT2D.
bool GpuFft2D(int nx, int ny, bool inverse, TComplexSample* data, std::string& errorText);

// Index of the size's entry, -1 when none (the caller holds the global lock).
int FindFftTiming(int nx, int ny, bool inverse);
TFftDeviceChoice ChooseFftDevice(int nx, int ny, bool inverse, bool requireFP64, int minPixels);
void RecordFftTiming(int nx, int ny, bool inverse, TFftDeviceChoice choice, bool success, double milliseconds);
// A copy of the size's entry (for status displays and tests); false when none.
bool GpuFftTimingOf(int nx, int ny, bool inverse, TGpuFftTiming& timing);

// Hands ChooseFftDevice, GpuFft2D and RecordFftTiming to FFT2D's GPU-FFT mode.
void InstallKelvoGpuFftDispatch();
