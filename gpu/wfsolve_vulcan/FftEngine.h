// The power-of-two two-dimensional FFT of wfsolve_vulcan: forward, unnormalised, result
// stored transposed (R[r][c] = sum a[y][x] exp(-2 pi i (r x + c y) / n)).
#pragma once

#include <vector>

#include "gpu/wfsolve_vulcan/VulkanRuntime.h"

enum class FftMode { Shared, Global };

// The FFT part of an owner (diffraction-model context, multi-plane context, self test).
struct FftEngine {
  int n = 0;
  int log2n = 0;
  bool fp32 = false;
  int real_size = 8;
  VulkanRuntime* rt = nullptr;
  CommandStream* stream = nullptr;
  bool shared_mode = true;
  uint32_t local_size = 1;
  DeviceBuffer fft;
  DeviceBuffer work;
  DeviceBuffer twiddles;
};

// Shared mode when one row of complex values fits the workgroup memory and
// WFSOLVE_VULKAN_FFT is not exactly "global".
FftMode ChooseFftMode(const VulkanRuntime& rt, int n, int real_size, const char* env_fft);

// Engine set-up in three steps, so that an owner can allocate its other buffers in
// between: store n, log2 n, precision, mode and local size; allocate the FFT, work and
// twiddle buffers (alloc_step names all three when given); upload the twiddles and, with
// build_pipeline in the shared mode, build the row pipeline.
void InitFftEngine(FftEngine& e, VulkanRuntime& rt, CommandStream& stream, int n, bool fp32, FftMode mode);
void AllocateFftBuffers(FftEngine& e, const char* alloc_step);
void FinishFftEngine(FftEngine& e, const char* twiddle_step, bool build_pipeline);
void ReleaseFftEngine(FftEngine& e);

// Records one transform into the stream's open command buffer: input the FFT buffer,
// output the work buffer (returned). The global mode overwrites the FFT buffer.
const DeviceBuffer& RecordFft(FftEngine& e);

// The shared-memory row transform of rows row0 .. row0 + rows - 1 of src into dst (the
// same rows, or transposed into those columns); shared mode only. Ends with a barrier.
void RecordRows(FftEngine& e, const DeviceBuffer& src, const DeviceBuffer& dst, bool transpose_out, int row0, int rows);

// Host values in the device's real type (doubles unchanged, or each rounded to float),
// and back to double.
std::vector<unsigned char> ToDeviceReals(const double* values, size_t count, bool fp32);
void FromDeviceReals(const std::vector<unsigned char>& bytes, double* values, size_t count, bool fp32);

// Uploads n x n complex values (interleaved doubles) into the FFT buffer, converted to
// the engine's real type, and downloads the work buffer widened to double.
void UploadFftInput(FftEngine& e, const double* values, const char* step);
void DownloadFftOutput(FftEngine& e, double* values, const char* step);

// The 8 x 8 unit-impulse test of cuda_self_test; true when the transform is right.
// Runtime failures are thrown as wv::Error.
bool FftSelfTest(VulkanRuntime& rt);
