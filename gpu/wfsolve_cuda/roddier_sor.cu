// The red-black SOR kernels of wfsolve_cuda and their driver: one non-blocking stream
// per solve, two launches per iteration and a host round trip only at a check.
#include <cuda_runtime.h>

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "gpu/core/FloatPair.h"
#include "gpu/core/SorKernelMath.h"
#include "gpu/core/WfsErrors.h"
#include "gpu/wfsolve_cuda/CudaContext.h"
#include "gpu/wfsolve_cuda/CudaSor.h"
#include "wfsolve_api.h"

namespace {

template <typename T, bool check>
__global__ void sweep(T* w, const T* b, const uint8_t* mask, T* delta, int width, int height, int color, T omega) {
  const int y = int(blockIdx.y * blockDim.y + threadIdx.y);
  const int h = int(blockIdx.x * blockDim.x + threadIdx.x);
  const int x = sor_column(h, y, color);
  if (x >= width || y >= height) return;
  const int p = y * width + x;
  if (mask[p] == 0) return;
  const SorNeighbourSum<T> nb = sor_neighbours(w, mask, x, y, width, height);
  const T old = w[p];
  const T updated = sor_relaxed_fused(old, nb.s, nb.n, b[p], omega);
  w[p] = updated;
  if (check) {
    const T d = updated - old;
    delta[p] = d * d;
  }
}

template <typename T, typename S>
__global__ void stats(const T* w, const T* delta, const uint8_t* mask, S* partial, int n) {
  __shared__ S s_w[kSorBlockSize];
  __shared__ S s_w2[kSorBlockSize];
  __shared__ S s_d[kSorBlockSize];
  const int t = int(threadIdx.x);
  S sw = sor_acc_zero<S>(), sw2 = sor_acc_zero<S>(), sd = sor_acc_zero<S>();
  const long long stride = (long long)gridDim.x * kSorBlockSize;
  for (long long i = (long long)blockIdx.x * kSorBlockSize + t; i < n; i += stride) {
    if (mask[i] != 0) {
      sor_acc_add(sw, w[i]);
      sor_acc_add_sq(sw2, w[i]);
      sor_acc_add(sd, delta[i]);
    }
  }
  s_w[t] = sw;
  s_w2[t] = sw2;
  s_d[t] = sd;
  for (int s = kSorBlockSize / 2; s > 0; s >>= 1) {
    __syncthreads();
    if (t < s) {
      sor_acc_combine(s_w[t], s_w[t + s]);
      sor_acc_combine(s_w2[t], s_w2[t + s]);
      sor_acc_combine(s_d[t], s_d[t + s]);
    }
  }
  __syncthreads();
  if (t == 0) {
    partial[3 * blockIdx.x] = s_w[0];
    partial[3 * blockIdx.x + 1] = s_w2[0];
    partial[3 * blockIdx.x + 2] = s_d[0];
  }
}

template <typename T>
__global__ void center(T* w, const uint8_t* mask, int n, T mean) {
  const long long stride = (long long)gridDim.x * kSorBlockSize;
  for (long long i = (long long)blockIdx.x * kSorBlockSize + threadIdx.x; i < n; i += stride)
    if (mask[i] != 0) w[i] -= mean;
}

// Every device object of one solve; the destructor waits for the stream and frees all.
struct CudaSorResources {
  cudaStream_t stream = nullptr;
  void* w = nullptr;
  void* b = nullptr;
  void* delta = nullptr;
  void* mask = nullptr;
  void* partial = nullptr;
  ~CudaSorResources() {
    if (stream) cudaStreamSynchronize(stream);
    for (void* p : {w, b, delta, mask, partial})
      if (p) cudaFree(p);
    if (stream) cudaStreamDestroy(stream);
  }
};

void CheckLaunch(const char* step) { CheckCuda(cudaGetLastError(), step); }

template <typename T, typename S>
void RunCudaSor(const SorProblem& p, SorSolution& out) {
  CudaSorResources r;
  const size_t n = size_t(p.n);
  const int blocks = SorReductionBlocks(p.n);
  CheckCuda(cudaStreamCreateWithFlags(&r.stream, cudaStreamNonBlocking), "Create stream");
  CheckCuda(cudaMalloc(&r.w, n * sizeof(T)), "Allocate wavefront");
  CheckCuda(cudaMalloc(&r.b, n * sizeof(T)), "Allocate RHS");
  CheckCuda(cudaMalloc(&r.delta, n * sizeof(T)), "Allocate change");
  CheckCuda(cudaMalloc(&r.mask, n), "Allocate mask");
  CheckCuda(cudaMalloc(&r.partial, size_t(blocks) * 3 * sizeof(S)), "Allocate reductions");
  T* w = static_cast<T*>(r.w);
  T* b = static_cast<T*>(r.b);
  T* delta = static_cast<T*>(r.delta);
  const uint8_t* mask = static_cast<const uint8_t*>(r.mask);
  S* partial = static_cast<S*>(r.partial);

  std::vector<T> rhs(n);
  for (size_t i = 0; i < n; ++i) rhs[i] = T(p.rhs[i]);
  CheckCuda(cudaMemsetAsync(r.w, 0, n * sizeof(T), r.stream), "Initialize wavefront");
  CheckCuda(cudaMemsetAsync(r.delta, 0, n * sizeof(T), r.stream), "Initialize change");
  CheckCuda(cudaMemcpyAsync(r.b, rhs.data(), n * sizeof(T), cudaMemcpyHostToDevice, r.stream), "Upload source");
  CheckCuda(cudaMemcpyAsync(r.mask, p.mask, n, cudaMemcpyHostToDevice, r.stream), "Upload mask");

  const SorSweepGrid g = SorSweepGridOf(p.width, p.height);
  const dim3 grid(unsigned(g.x), unsigned(g.y));
  const dim3 block(32, 8);
  const T omega = T(p.omega);
  const int total = int(p.n);
  std::vector<S> host_partial(size_t(blocks) * 3);
  std::vector<double> sums(host_partial.size());
  SorStopRule stop(p.tolerance, p.max_iterations);
  for (int i = 1; i <= p.max_iterations; ++i) {
    if (!IsSorCheckIteration(i, p.check_interval, p.max_iterations)) {
      sweep<T, false><<<grid, block, 0, r.stream>>>(w, b, mask, delta, p.width, p.height, 0, omega);
      CheckLaunch("Red sweep launch");
      sweep<T, false><<<grid, block, 0, r.stream>>>(w, b, mask, delta, p.width, p.height, 1, omega);
      CheckLaunch("Black sweep launch");
      continue;
    }
    sweep<T, true><<<grid, block, 0, r.stream>>>(w, b, mask, delta, p.width, p.height, 0, omega);
    CheckLaunch("Red check sweep launch");
    sweep<T, true><<<grid, block, 0, r.stream>>>(w, b, mask, delta, p.width, p.height, 1, omega);
    CheckLaunch("Black check sweep launch");
    stats<T, S><<<blocks, kSorBlockSize, 0, r.stream>>>(w, delta, mask, partial, total);
    CheckLaunch("Reduction launch");
    CheckCuda(cudaMemcpyAsync(host_partial.data(), partial, host_partial.size() * sizeof(S), cudaMemcpyDeviceToHost,
                              r.stream),
              "Read statistics");
    CheckCuda(cudaStreamSynchronize(r.stream), "Synchronize SOR");
    for (size_t k = 0; k < sums.size(); ++k) sums[k] = sor_acc_value(host_partial[k]);
    const SorCheckStatistics st = SorStatisticsFromPartials(sums.data(), blocks, p.m);
    center<T><<<blocks, kSorBlockSize, 0, r.stream>>>(w, mask, total, T(st.mean));
    CheckLaunch("Piston removal launch");
    out.iterations = i;
    out.change = st.change;
    if (stop.StopAfterCheck(i, st.change)) break;
  }
  std::vector<T> result(n);
  CheckCuda(cudaMemcpyAsync(result.data(), r.w, n * sizeof(T), cudaMemcpyDeviceToHost, r.stream), "Download wavefront");
  CheckCuda(cudaStreamSynchronize(r.stream), "Finish SOR");
  out.w.assign(result.begin(), result.end());
}

class CudaSorDevice : public SorDevice {
 public:
  void Discover() override {
    int count = 0;
    const cudaError_t e = cudaGetDeviceCount(&count);
    if (e != cudaSuccess) throw std::runtime_error(std::string("Discover CUDA: ") + cudaGetErrorString(e));
    if (count <= 0) throw std::runtime_error("No CUDA device");
    int gx = 0, gy = 0;
    CheckCuda(cudaDeviceGetAttribute(&gx, cudaDevAttrMaxGridDimX, 0), "Discover CUDA");
    CheckCuda(cudaDeviceGetAttribute(&gy, cudaDevAttrMaxGridDimY, 0), "Discover CUDA");
    max_x_ = gx;
    max_y_ = gy;
  }
  bool WantsMaskWords() const override { return false; }
  int64_t MaxGroupsX() const override { return max_x_; }
  int64_t MaxGroupsY() const override { return max_y_; }
  std::string ChooseDriver() override {
    precision_ = CudaPrecisionForSolve();
    switch (precision_) {
      case WFSOLVE_PRECISION_FP32: return "CUDA Red-Black SOR FP32";
      case WFSOLVE_PRECISION_FP32ACC: return "CUDA Red-Black SOR FP32ACC";
      case WFSOLVE_PRECISION_FP32NAIVE: return "CUDA Red-Black SOR FP32NAIVE";
      default: precision_ = WFSOLVE_PRECISION_FP64; return "CUDA Red-Black SOR";
    }
  }
  void Run(const SorProblem& p, SorSolution& out) override {
    switch (precision_) {
      case WFSOLVE_PRECISION_FP32: RunCudaSor<float, FF>(p, out); break;
      case WFSOLVE_PRECISION_FP32ACC: RunCudaSor<float, double>(p, out); break;
      case WFSOLVE_PRECISION_FP32NAIVE: RunCudaSor<float, float>(p, out); break;
      default: RunCudaSor<double, double>(p, out); break;
    }
  }

 private:
  int64_t max_x_ = 0, max_y_ = 0;
  int precision_ = WFSOLVE_PRECISION_FP64;
};

}  // namespace

std::unique_ptr<SorDevice> MakeCudaSorDevice() { return std::make_unique<CudaSorDevice>(); }
