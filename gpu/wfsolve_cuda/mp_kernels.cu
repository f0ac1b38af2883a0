// The multi-plane kernels of wfsolve_cuda and their driver. The per-sample math lives
// in gpu/core/MpMath.h (tested on the host); here are the launches, the pruned
// transforms with their plan cache, the fixed-point scatter and the order of the steps.
// All work runs on the default stream; every call that returns results ends with a
// blocking copy that waits for it.
#include <cuda_runtime.h>
#include <cufft.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gpu/core/MpMath.h"
#include "gpu/core/WfsErrors.h"
#include "gpu/wfsolve_cuda/MpCuda.h"

namespace {

constexpr int kThreads = 256;
constexpr int kMaxRowPlans = 12;

template <typename R>
struct Cplx;
template <>
struct Cplx<float> {
  using T = cufftComplex;
};
template <>
struct Cplx<double> {
  using T = cufftDoubleComplex;
};
template <typename R>
using CplxOf = typename Cplx<R>::T;

unsigned BlocksFor(uint64_t count) {
  return unsigned((count + kThreads - 1) / kThreads > 0 ? (count + kThreads - 1) / kThreads : 1);
}

template <typename C>
__device__ __forceinline__ double Norm(C z) {
  return double(z.x) * double(z.x) + double(z.y) * double(z.y);
}

template <typename R>
__global__ void k_mp_fill(int count, const int* grid, const R* amp, const R* opd, const R* defocus, R k,
                          CplxOf<R>* pupil) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= count) return;
  const R phi = k * (opd[i] + defocus[i]);
  CplxOf<R> v;
  v.x = amp[i] * cos(phi);
  v.y = amp[i] * sin(phi);
  pupil[grid[i]] = v;
}

template <typename R>
__global__ void k_mp_sample(const CplxOf<R>* focal, MpPlaneGeometry g, int n, int s, int width, int height,
                            double* model) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= width * height) return;
  const int x = i % width, y = i / width;
  double sum = 0;
  for (int sy = 0; sy < s; ++sy)
    for (int sx = 0; sx < s; ++sx) {
      const MpCellPosition p = MpMapSubsample(g, n, x, y, sx, sy, s);
      sum += MpBilinear(Norm(focal[p.r0 * n + p.c0]), Norm(focal[p.r0 * n + p.c1]), Norm(focal[p.r1 * n + p.c0]),
                        Norm(focal[p.r1 * n + p.c1]), p.tu, p.tv);
    }
  model[i] = g.scale * sum / (double(s) * s);
}

__device__ __forceinline__ void AddFixed(long long* cell, double v, double to_fixed) {
  atomicAdd(reinterpret_cast<unsigned long long*>(cell), static_cast<unsigned long long>(MpToFixed(v, to_fixed)));
}

template <typename R>
__global__ void k_mp_scatter(const CplxOf<R>* focal, MpPlaneGeometry g, int n, int s, int width, int height,
                             const double* dj, double to_fixed, long long* fixed, double* ax, double* ay) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= width * height) return;
  const double w = dj[i] * g.scale / (double(s) * s);
  double sum_x = 0, sum_y = 0;
  if (w != 0.0) {
    const int x = i % width, y = i / width;
    for (int sy = 0; sy < s; ++sy)
      for (int sx = 0; sx < s; ++sx) {
        const MpCellPosition p = MpMapSubsample(g, n, x, y, sx, sy, s);
        const double a = w * (1.0 - p.tv), b = w * p.tv;
        AddFixed(&fixed[p.r0 * n + p.c0], (1.0 - p.tu) * a, to_fixed);
        AddFixed(&fixed[p.r0 * n + p.c1], p.tu * a, to_fixed);
        AddFixed(&fixed[p.r1 * n + p.c0], (1.0 - p.tu) * b, to_fixed);
        AddFixed(&fixed[p.r1 * n + p.c1], p.tu * b, to_fixed);
        double gx, gy;
        MpSlopes(Norm(focal[p.r0 * n + p.c0]), Norm(focal[p.r0 * n + p.c1]), Norm(focal[p.r1 * n + p.c0]),
                 Norm(focal[p.r1 * n + p.c1]), p.tu, p.tv, gx, gy);
        sum_x += w * (gx * g.dfx_dax + gy * g.dfy_dax);
        sum_y += w * (gx * g.dfx_day + gy * g.dfy_day);
      }
  }
  ax[i] = sum_x;
  ay[i] = sum_y;
}

__global__ void k_mp_axis_sum(const double* ax, const double* ay, int count, double* out) {
  __shared__ double sx[kThreads], sy[kThreads];
  const int t = int(threadIdx.x);
  double a = 0, b = 0;
  for (int i = t; i < count; i += kThreads) {
    a += ax[i];
    b += ay[i];
  }
  sx[t] = a;
  sy[t] = b;
  __syncthreads();
  for (int h = kThreads / 2; h > 0; h >>= 1) {
    if (t < h) {
      sx[t] += sx[t + h];
      sy[t] += sy[t + h];
    }
    __syncthreads();
  }
  if (t == 0) {
    out[0] = sx[0];
    out[1] = sy[0];
  }
}

template <typename R>
__global__ void k_mp_mul(const long long* fixed, double from_fixed, const CplxOf<R>* focal, CplxOf<R>* out,
                         long long first_cell, long long count) {
  const long long j = (long long)blockIdx.x * blockDim.x + threadIdx.x;
  if (j >= count) return;
  const long long c = first_cell + j;
  const R weight = R(double(fixed[c]) * from_fixed);
  CplxOf<R> v;
  v.x = weight * focal[c].x;
  v.y = weight * focal[c].y;
  out[c] = v;
}

template <typename R>
__global__ void k_mp_grad(int count, const int* grid, const R* amp, const R* opd, const R* defocus, R k,
                          double k_double, const CplxOf<R>* back, double* grad) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= count) return;
  const R phi = k * (opd[i] + defocus[i]);
  const double e_re = double(amp[i] * cos(phi)), e_im = double(amp[i] * sin(phi));
  const CplxOf<R> G = back[grid[i]];
  grad[i] = MpPointGradient(k_double, e_re, e_im, double(G.x), double(G.y));
}

__global__ void k_mp_gacc(int count, const double* grad, double weight, double* acc) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i < count) acc[i] += weight * grad[i];
}

template <typename R>
__global__ void k_mp_opd(int count, int modes, const double* mode_values, const double* coef, double scale, R* opd) {
  const int i = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (i >= count) return;
  double sum = 0;
  for (int m = 0; m < modes; ++m)
    if (coef[m] != 0.0) sum += coef[m] * mode_values[(long long)m * count + i];
  opd[i] = R(scale * sum);
}

__global__ void k_mp_project1(int count, const double* mode_values, const double* acc, int blocks, double* partials) {
  __shared__ double s[kThreads];
  const int b = int(blockIdx.x), m = int(blockIdx.y), t = int(threadIdx.x);
  const int begin = b * kMpBlockPoints, end = min(count, begin + kMpBlockPoints);
  double v = 0;
  for (int p = begin + t; p < end; p += kThreads) v += mode_values[(long long)m * count + p] * acc[p];
  s[t] = v;
  __syncthreads();
  for (int h = kThreads / 2; h > 0; h >>= 1) {
    if (t < h) s[t] += s[t + h];
    __syncthreads();
  }
  if (t == 0) partials[(long long)m * blocks + b] = s[0];
}

__global__ void k_mp_project2(int modes, int blocks, const double* partials, double* out) {
  const int m = int(blockIdx.x * blockDim.x + threadIdx.x);
  if (m >= modes) return;
  double sum = 0;
  for (int b = 0; b < blocks; ++b) sum += partials[(long long)m * blocks + b];
  out[m] = sum;
}

void LaunchCheck(const char* step) { MpCheckCuda(int(cudaGetLastError()), step); }

void* Allocate(uint64_t bytes, const char* step) {
  void* p = nullptr;
  MpCheckCuda(int(cudaMalloc(&p, bytes > 0 ? bytes : 1)), step);
  return p;
}

template <typename T>
void Free(T*& p) {
  if (p) cudaFree(p);
  p = nullptr;
}

// Host values in the context's real type.
std::vector<unsigned char> DeviceReals(const MultiPlaneContext& c, const double* v, int count) {
  std::vector<unsigned char> bytes(size_t(count) * c.real_size);
  if (c.fp32) {
    for (int i = 0; i < count; ++i) {
      const float f = float(v[i]);
      std::memcpy(bytes.data() + 4 * size_t(i), &f, 4);
    }
  } else if (count) {
    std::memcpy(bytes.data(), v, size_t(count) * 8);
  }
  return bytes;
}

void Upload(const MultiPlaneContext& c, void* dst, const double* v, int count, const char* step) {
  const auto bytes = DeviceReals(c, v, count);
  MpCheckCuda(int(cudaMemcpy(dst, bytes.data(), bytes.size(), cudaMemcpyHostToDevice)), step);
}

cufftType Type(const MultiPlaneContext& c) { return c.fp32 ? CUFFT_C2C : CUFFT_Z2Z; }

void Exec(const MultiPlaneContext& c, cufftHandle plan, void* in, void* out, int direction, const char* step) {
  const int r =
      c.fp32 ? int(cufftExecC2C(plan, static_cast<cufftComplex*>(in), static_cast<cufftComplex*>(out), direction))
             : int(cufftExecZ2Z(plan, static_cast<cufftDoubleComplex*>(in), static_cast<cufftDoubleComplex*>(out),
                                direction));
  MpCheckCufft(r, step);
}

cufftHandle RowPlan(MultiPlaneContext& c, int rows) {
  for (const auto& entry : c.row_plans)
    if (entry.first == rows) return entry.second;
  if (int(c.row_plans.size()) >= kMaxRowPlans) {
    for (auto& entry : c.row_plans) cufftDestroy(entry.second);
    c.row_plans.clear();
  }
  int length = c.n, embed = c.n;
  cufftHandle plan = 0;
  MpCheckCufft(int(cufftPlanMany(&plan, 1, &length, &embed, 1, c.n, &embed, 1, c.n, Type(c), rows)), "Row FFT plan");
  c.row_plans.emplace_back(rows, plan);
  return plan;
}

void GrowPixels(MultiPlaneContext& c, uint64_t pixels) {
  if (pixels <= c.pixel_capacity) return;
  Free(c.pixel_model);
  Free(c.pixel_ax);
  Free(c.pixel_ay);
  if (c.host_pixels) cudaFreeHost(c.host_pixels);
  c.host_pixels = nullptr;
  c.pixel_capacity = 0;
  c.pixel_model = static_cast<double*>(Allocate(8 * pixels, "Allocate pixel buffers"));
  c.pixel_ax = static_cast<double*>(Allocate(8 * pixels, "Allocate pixel buffers"));
  c.pixel_ay = static_cast<double*>(Allocate(8 * pixels, "Allocate pixel buffers"));
  MpCheckCuda(int(cudaMallocHost(reinterpret_cast<void**>(&c.host_pixels), 8 * pixels)), "Allocate pixel buffers");
  c.pixel_capacity = pixels;
}

char* Cell(void* base, uint64_t cell, uint64_t size) { return static_cast<char*>(base) + cell * size; }

template <typename R>
void ForwardT(MultiPlaneContext& c, CudaMpPlane& pl, double* model) {
  const R k = R(MpWaveNumber(c.wavelength));
  k_mp_fill<R><<<BlocksFor(uint64_t(c.point_count)), kThreads>>>(
      c.point_count, c.grid_index, static_cast<const R*>(c.amplitude), static_cast<const R*>(c.opd),
      static_cast<const R*>(pl.defocus), k, static_cast<CplxOf<R>*>(c.pupil));
  LaunchCheck("Pupil kernel");
  Exec(c, c.column_plan, Cell(c.pupil, uint64_t(c.first_column), c.complex_size),
       Cell(c.columns, uint64_t(c.first_column), c.complex_size), CUFFT_FORWARD, "Forward FFT (columns)");
  pl.window = MpRowWindow(pl.geometry, pl.width, pl.height, pl.oversample, c.n);
  const cufftHandle rows = RowPlan(c, pl.window.count);
  const uint64_t first_cell = uint64_t(pl.window.first) * uint64_t(c.n);
  Exec(c, rows, Cell(c.columns, first_cell, c.complex_size), Cell(c.focal, first_cell, c.complex_size), CUFFT_FORWARD,
       "Forward FFT (rows)");
  const uint64_t pixels = uint64_t(pl.width) * uint64_t(pl.height);
  GrowPixels(c, pixels);
  k_mp_sample<R><<<BlocksFor(pixels), kThreads>>>(static_cast<const CplxOf<R>*>(c.focal), pl.geometry, c.n,
                                                  pl.oversample, pl.width, pl.height, c.pixel_model);
  LaunchCheck("Sampling kernel");
  MpCheckCuda(int(cudaMemcpy(c.host_pixels, c.pixel_model, 8 * pixels, cudaMemcpyDeviceToHost)), "Read model");
  std::memcpy(model, c.host_pixels, size_t(8 * pixels));
}

template <typename R>
void AdjointT(MultiPlaneContext& c, CudaMpPlane& pl, const double* dj, double* grad_opd, double weight,
              double* axis_grad) {
  const uint64_t pixels = uint64_t(pl.width) * uint64_t(pl.height);
  GrowPixels(c, pixels);
  double total = 0;
  for (uint64_t i = 0; i < pixels; ++i) {
    c.host_pixels[i] = dj[i];
    total += std::fabs(dj[i]);
  }
  const int e = MpFixedExponent(std::fabs(pl.geometry.scale) * total);
  const double to_fixed = std::ldexp(1.0, 61 - e), from_fixed = std::ldexp(1.0, e - 61);
  MpCheckCuda(int(cudaMemcpy(c.pixel_model, c.host_pixels, 8 * pixels, cudaMemcpyHostToDevice)), "Upload dJ/dmodel");
  const uint64_t first_cell = uint64_t(pl.window.first) * uint64_t(c.n);
  const uint64_t cells = uint64_t(pl.window.count) * uint64_t(c.n);
  MpCheckCuda(int(cudaMemset(c.fixed + first_cell, 0, 8 * cells)), "Upload dJ/dmodel");
  const auto* focal = static_cast<const CplxOf<R>*>(c.focal);
  k_mp_scatter<R><<<BlocksFor(pixels), kThreads>>>(focal, pl.geometry, c.n, pl.oversample, pl.width, pl.height,
                                                   c.pixel_model, to_fixed, c.fixed, c.pixel_ax, c.pixel_ay);
  LaunchCheck("Scatter kernel");
  k_mp_axis_sum<<<1, kThreads>>>(c.pixel_ax, c.pixel_ay, int(pixels), c.axis_sums);
  LaunchCheck("Axis sum kernel");
  MpCheckCuda(int(cudaMemset2D(Cell(c.adjoint_field, uint64_t(c.first_column), c.complex_size),
                               size_t(c.n) * c.complex_size, 0, size_t(c.column_span) * c.complex_size, size_t(c.n))),
              "Clear columns");
  auto* back = static_cast<CplxOf<R>*>(c.adjoint_field);
  k_mp_mul<R>
      <<<BlocksFor(cells), kThreads>>>(c.fixed, from_fixed, focal, back, (long long)first_cell, (long long)cells);
  LaunchCheck("Multiply kernel");
  Exec(c, RowPlan(c, pl.window.count), Cell(c.adjoint_field, first_cell, c.complex_size),
       Cell(c.adjoint_field, first_cell, c.complex_size), CUFFT_INVERSE, "Inverse FFT (rows)");
  void* first_column = Cell(c.adjoint_field, uint64_t(c.first_column), c.complex_size);
  Exec(c, c.column_plan, first_column, first_column, CUFFT_INVERSE, "Inverse FFT (columns)");
  const double k = MpWaveNumber(c.wavelength);
  k_mp_grad<R><<<BlocksFor(uint64_t(c.point_count)), kThreads>>>(
      c.point_count, c.grid_index, static_cast<const R*>(c.amplitude), static_cast<const R*>(c.opd),
      static_cast<const R*>(pl.defocus), R(k), k, back, c.gradient);
  LaunchCheck("Gradient kernel");
  if (grad_opd) {
    MpCheckCuda(int(cudaMemcpy(c.host_gradient, c.gradient, 8 * uint64_t(c.point_count), cudaMemcpyDeviceToHost)),
                "Read gradient");
    for (int p = 0; p < c.point_count; ++p) grad_opd[p] += c.host_gradient[p];
  } else {
    k_mp_gacc<<<BlocksFor(uint64_t(c.point_count)), kThreads>>>(c.point_count, c.gradient, weight, c.accumulator);
    LaunchCheck("Accumulate kernel");
  }
  MpCheckCuda(int(cudaMemcpy(axis_grad, c.axis_sums, 16, cudaMemcpyDeviceToHost)), "Read axis gradient");
}

}  // namespace

void MpCheckCuda(int error, const char* step) {
  if (error == 0) return;
  throw BackendError(NonZeroCode(WFSOLVE_ERR_CUDA_BASE + error),
                     StepError(step, cudaGetErrorString(static_cast<cudaError_t>(error))));
}

void MpCheckCufft(int result, const char* step) {
  if (result == 0) return;
  char text[WFSOLVE_LAST_ERROR_BUFFER];
  std::snprintf(text, sizeof text, "%s: cuFFT error %d", step, result);
  throw BackendError(NonZeroCode(WFSOLVE_ERR_CUFFT_BASE + result), text);
}

void MpCudaBuild(MultiPlaneContext& c, const int* grid_index, const double* amplitude) {
  int lo = c.n, hi = -1;
  for (int p = 0; p < c.point_count; ++p) {
    lo = std::min(lo, grid_index[p] % c.n);
    hi = std::max(hi, grid_index[p] % c.n);
  }
  c.first_column = lo;
  c.column_span = hi - lo + 1;
  int length = c.n, embed = c.n;
  MpCheckCufft(int(cufftPlanMany(&c.column_plan, 1, &length, &embed, c.n, 1, &embed, c.n, 1, Type(c), c.column_span)),
               "mp_create: cuFFT plan");
  c.column_plan_valid = true;
  const uint64_t cells = uint64_t(c.n) * uint64_t(c.n), points = uint64_t(c.point_count);
  const char* alloc = "mp_create: device allocation";
  c.pupil = Allocate(cells * c.complex_size, alloc);
  c.columns = Allocate(cells * c.complex_size, alloc);
  c.focal = Allocate(cells * c.complex_size, alloc);
  c.adjoint_field = Allocate(cells * c.complex_size, alloc);
  c.fixed = static_cast<long long*>(Allocate(cells * 8, alloc));
  c.grid_index = static_cast<int*>(Allocate(points * 4, alloc));
  c.amplitude = Allocate(points * c.real_size, alloc);
  c.opd = Allocate(points * c.real_size, alloc);
  c.gradient = static_cast<double*>(Allocate(points * 8, alloc));
  c.axis_sums = static_cast<double*>(Allocate(16, alloc));
  MpCheckCuda(int(cudaMallocHost(reinterpret_cast<void**>(&c.host_gradient), points * 8)), alloc);
  MpCheckCuda(int(cudaMemset(c.pupil, 0, cells * c.complex_size)), "mp_create: clear buffers");
  MpCheckCuda(int(cudaMemset(c.columns, 0, cells * c.complex_size)), "mp_create: clear buffers");
  MpCheckCuda(int(cudaMemcpy(c.grid_index, grid_index, points * 4, cudaMemcpyHostToDevice)),
              "mp_create: upload grid index");
  std::vector<double> signed_amplitude(amplitude, amplitude + c.point_count);
  for (int p = 0; p < c.point_count; ++p) signed_amplitude[size_t(p)] *= MpCheckerSign(grid_index[p], c.n);
  Upload(c, c.amplitude, signed_amplitude.data(), c.point_count, "mp_create: upload amplitude");
}

void MpCudaRelease(MultiPlaneContext& c) {
  if (c.column_plan_valid) cufftDestroy(c.column_plan);
  c.column_plan_valid = false;
  for (auto& entry : c.row_plans) cufftDestroy(entry.second);
  c.row_plans.clear();
  Free(c.pupil);
  Free(c.columns);
  Free(c.focal);
  Free(c.adjoint_field);
  Free(c.fixed);
  Free(c.grid_index);
  Free(c.amplitude);
  Free(c.opd);
  Free(c.gradient);
  Free(c.axis_sums);
  Free(c.pixel_model);
  Free(c.pixel_ax);
  Free(c.pixel_ay);
  Free(c.modes);
  Free(c.coefficients);
  Free(c.accumulator);
  Free(c.partials);
  if (c.host_pixels) cudaFreeHost(c.host_pixels);
  if (c.host_gradient) cudaFreeHost(c.host_gradient);
  c.host_pixels = c.host_gradient = nullptr;
  for (CudaMpPlane& p : c.planes) Free(p.defocus);
}

void MpCudaUploadDefocus(MultiPlaneContext& c, int plane, const double* defocus) {
  CudaMpPlane& pl = c.planes[size_t(plane)];
  if (!pl.defocus) pl.defocus = Allocate(uint64_t(c.point_count) * c.real_size, "mp_set_plane: allocate defocus");
  std::vector<double> values(defocus, defocus + c.point_count);
  if (c.fp32)
    for (double& d : values) d = MpWrapDefocus(d, c.wavelength);
  Upload(c, pl.defocus, values.data(), c.point_count, "mp_set_plane: upload defocus");
}

void MpCudaUploadOpd(MultiPlaneContext& c, const double* opd) { Upload(c, c.opd, opd, c.point_count, "mp_set_opd"); }

void MpCudaUploadModes(MultiPlaneContext& c, int mode_count, const double* modes) {
  Free(c.modes);
  Free(c.coefficients);
  Free(c.accumulator);
  Free(c.partials);
  c.mode_count = 0;
  const uint64_t points = uint64_t(c.point_count), m = uint64_t(mode_count);
  c.block_count = int((points + kMpBlockPoints - 1) / kMpBlockPoints);
  c.modes = static_cast<double*>(Allocate(8 * m * points, "mp_set_modes"));
  c.coefficients = static_cast<double*>(Allocate(8 * m, "mp_set_modes"));
  c.accumulator = static_cast<double*>(Allocate(8 * points, "mp_set_modes"));
  c.partials = static_cast<double*>(Allocate(8 * m * uint64_t(c.block_count), "mp_set_modes"));
  MpCheckCuda(int(cudaMemcpy(c.modes, modes, 8 * m * points, cudaMemcpyHostToDevice)), "mp_set_modes");
  MpCheckCuda(int(cudaMemset(c.accumulator, 0, 8 * points)), "mp_set_modes");
  c.mode_count = mode_count;
}

void MpCudaApplyCoefficients(MultiPlaneContext& c, const double* coefficients, double scale) {
  MpCheckCuda(int(cudaMemcpy(c.coefficients, coefficients, 8 * uint64_t(c.mode_count), cudaMemcpyHostToDevice)),
              "mp_set_coefficients");
  const unsigned blocks = BlocksFor(uint64_t(c.point_count));
  if (c.fp32)
    k_mp_opd<float>
        <<<blocks, kThreads>>>(c.point_count, c.mode_count, c.modes, c.coefficients, scale, static_cast<float*>(c.opd));
  else
    k_mp_opd<double><<<blocks, kThreads>>>(c.point_count, c.mode_count, c.modes, c.coefficients, scale,
                                           static_cast<double*>(c.opd));
  LaunchCheck("Wavefront kernel");
}

void MpCudaForward(MultiPlaneContext& c, int plane, double* model) {
  CudaMpPlane& pl = c.planes[size_t(plane)];
  if (c.fp32)
    ForwardT<float>(c, pl, model);
  else
    ForwardT<double>(c, pl, model);
}

void MpCudaAdjoint(MultiPlaneContext& c, int plane, const double* dj_dmodel, double* grad_opd, double weight,
                   double* axis_grad) {
  CudaMpPlane& pl = c.planes[size_t(plane)];
  if (c.fp32)
    AdjointT<float>(c, pl, dj_dmodel, grad_opd, weight, axis_grad);
  else
    AdjointT<double>(c, pl, dj_dmodel, grad_opd, weight, axis_grad);
}

void MpCudaProject(MultiPlaneContext& c, double* out) {
  dim3 grid(unsigned(c.block_count), unsigned(c.mode_count));
  k_mp_project1<<<grid, kThreads>>>(c.point_count, c.modes, c.accumulator, c.block_count, c.partials);
  MpCheckCuda(int(cudaGetLastError()), "mp_project");
  k_mp_project2<<<unsigned((c.mode_count + 63) / 64), 64>>>(c.mode_count, c.block_count, c.partials, c.coefficients);
  MpCheckCuda(int(cudaGetLastError()), "mp_project");
  MpCheckCuda(int(cudaMemcpy(out, c.coefficients, 8 * uint64_t(c.mode_count), cudaMemcpyDeviceToHost)), "mp_project");
  MpCheckCuda(int(cudaMemset(c.accumulator, 0, 8 * uint64_t(c.point_count))), "mp_project");
}
