// The multi-plane propagator of wfsolve_cuda: the context behind the mp_ exports and
// its device operations (mp_kernels.cu). The operations throw BackendError with the
// failing step's text; the exports turn it into the context's message.
#pragma once

#include <cufft.h>

#include <cstdint>
#include <utility>
#include <vector>

#include "gpu/core/MpChecks.h"

struct CudaMpPlane : MpPlaneRecord {
  void* defocus = nullptr;  // P reals, made at the first upload
  MpRange window;           // rows of the last forward pass
};

struct MultiPlaneContext {
  int n = 0;
  int point_count = 0;
  int plane_count = 0;
  int fp32 = 0;
  double wavelength = 0;
  uint64_t real_size = 8, complex_size = 16;
  int h = 0;
  int first_column = 0, column_span = 0;
  cufftHandle column_plan = 0;
  bool column_plan_valid = false;
  std::vector<std::pair<int, cufftHandle>> row_plans;  // (row count, plan)
  void* pupil = nullptr;
  void* columns = nullptr;
  void* focal = nullptr;
  void* adjoint_field = nullptr;
  long long* fixed = nullptr;  // n^2 fixed-point scatter sums
  int* grid_index = nullptr;
  void* amplitude = nullptr;
  void* opd = nullptr;
  double* gradient = nullptr;
  double* pixel_model = nullptr;
  double* pixel_ax = nullptr;
  double* pixel_ay = nullptr;
  double* axis_sums = nullptr;
  double* host_pixels = nullptr;    // page-locked
  double* host_gradient = nullptr;  // page-locked, P values
  int mode_count = 0;
  int block_count = 0;
  double* modes = nullptr;
  double* coefficients = nullptr;
  double* accumulator = nullptr;
  double* partials = nullptr;
  uint64_t pixel_capacity = 0;
  int last_plane = -1;
  bool wavefront_set = false;
  std::vector<CudaMpPlane> planes;
  MpMessage message;
};

// Builds the device side of a context whose sizes, precision and wavelength are stored.
void MpCudaBuild(MultiPlaneContext& c, const int* grid_index, const double* amplitude);
void MpCudaRelease(MultiPlaneContext& c);
void MpCudaUploadDefocus(MultiPlaneContext& c, int plane, const double* defocus);
void MpCudaUploadOpd(MultiPlaneContext& c, const double* opd);
void MpCudaUploadModes(MultiPlaneContext& c, int mode_count, const double* modes);
void MpCudaApplyCoefficients(MultiPlaneContext& c, const double* coefficients, double scale);
void MpCudaForward(MultiPlaneContext& c, int plane, double* model);
// grad_opd null: weight x gradient goes to the accumulator instead.
void MpCudaAdjoint(MultiPlaneContext& c, int plane, const double* dj_dmodel, double* grad_opd, double weight,
                   double* axis_grad);
void MpCudaProject(MultiPlaneContext& c, double* out);

// "%s: %s" with the runtime's text, and "%s: cuFFT error %d".
void MpCheckCuda(int error, const char* step);
void MpCheckCufft(int result, const char* step);
