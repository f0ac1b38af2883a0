// The multi-plane propagator of wfsolve_vulcan: the context behind the mp_ exports and
// its operations. The operations check nothing the exports check and throw wv::Error
// (or std::bad_alloc) on failure; the exports turn that into the context's message.
#pragma once

#include <memory>
#include <vector>

#include "gpu/core/MpChecks.h"
#include "gpu/wfsolve_vulcan/FftEngine.h"
#include "gpu/wfsolve_vulcan/VulkanRuntime.h"

struct VulkanMpPlane : MpPlaneRecord {
  MpAffineMap map{};
  DeviceBuffer defocus;
};

struct MultiPlaneContext {
  VulkanRuntime* rt = nullptr;
  std::unique_ptr<CommandStream> stream;
  FftEngine fft;
  bool fft_ready = false;
  int n = 0;
  int point_count = 0;
  int plane_count = 0;
  double wavelength = 0;
  int h = 0;
  bool fp32 = false;
  int first_pupil_row = 0;
  int pupil_row_span = 0;
  MpRange adjoint_range;
  DeviceBuffer pupil, fft_a, fft_b;
  int mode_count = 0;
  int block_count = 0;
  DeviceBuffer modes, coefficients, accumulator, block_sums, mode_gradient;
  DeviceBuffer field, grid_index, amplitude, opd, gradient;
  DeviceBuffer pixel_model, pixel_ax, pixel_ay, pixel_upload, pixel_readback;
  DeviceBuffer gradient_staging, result_staging, coefficient_staging, axis_sums;
  uint64_t pixel_capacity = 0;
  std::vector<VulkanMpPlane> planes;
  int last_plane = -1;
  bool wavefront_set = false;
  MpMessage message;

  int real_size() const { return fp32 ? 4 : 8; }
};

// Builds the device side of a context whose n, point count, plane count and wavelength
// are stored; the grid indices are checked before anything is uploaded.
void MpBuild(MultiPlaneContext& c, const int* grid_index, const double* amplitude);
// Releases everything the context holds on the device (safe on a half-built context).
void MpRelease(MultiPlaneContext& c);

// Uploads the defocus (when given) and stores the plane; false (and the plane's set flag
// unchanged) when the derived detector map is singular.
bool MpStorePlane(MultiPlaneContext& c, int plane, int width, int height, int oversample, const MpPlaneGeometry& g,
                  const double* defocus);
void MpUploadOpd(MultiPlaneContext& c, const double* opd);
void MpUploadModes(MultiPlaneContext& c, int mode_count, const double* modes);
void MpApplyCoefficients(MultiPlaneContext& c, const double* coefficients, double scale);
void MpRunForward(MultiPlaneContext& c, int plane, double* model);
// grad_opd null: the weighted gradient goes to the accumulator instead.
void MpRunAdjoint(MultiPlaneContext& c, int plane, const double* dj_dmodel, double* grad_opd, double weight,
                  double* axis_grad);
void MpRunProject(MultiPlaneContext& c, double* out);
