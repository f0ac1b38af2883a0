// The diffraction-model context of wfsolve_vulcan: sizes, precision, command stream,
// FFT engine and device buffers of one INTRA/EXTRA pair.
#pragma once

#include <memory>

#include "gpu/core/DmContextBase.h"
#include "gpu/wfsolve_vulcan/FftEngine.h"
#include "gpu/wfsolve_vulcan/VulkanRuntime.h"

struct DmPlane {
  DeviceBuffer defocus;
  DeviceBuffer off00, off10, off01, off11;
  DeviceBuffer frac_x, frac_y;
};

struct DmContext : DmContextBase {
  VulkanRuntime* rt = nullptr;
  std::unique_ptr<CommandStream> stream;
  FftEngine fft;
  DeviceBuffer grid_index, bx, by, bu, bv;
  DeviceBuffer active_x, active_y, modes;
  DeviceBuffer wavefront, trial, intra, extra, intensity, flux, partial_sums, sse_pair;
  DmPlane planes[2];
};

// Allocates the stream, FFT engine and every buffer of a context whose sizes and
// precision are stored; throws wv::Error naming the failing step.
void AllocateContextResources(DmContext& ctx, VulkanRuntime& rt);
// Releases everything the context holds on the device (safe on a half-built context).
void ReleaseContextResources(DmContext& ctx);
