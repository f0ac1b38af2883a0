#include <cuda_runtime.h>

#include "gpu/kelvo_gpu_cuda/KelvoGpuKernels.h"
#include "gpu/kelvo_gpu_cuda/KelvoGpuMath.h"

namespace {

constexpr int kBlocks = 256;
constexpr int kThreads = 256;

__global__ void scale_kernel(KgComplex* z, uint64_t count, double s) {
  for (uint64_t i = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < count; i += uint64_t(gridDim.x) * blockDim.x)
    z[i] = kg_scaled(z[i], s);
}

__global__ void window_kernel(KgComplex* z, const KgComplex* w, uint64_t count) {
  for (uint64_t i = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < count; i += uint64_t(gridDim.x) * blockDim.x)
    z[i] = kg_windowed(z[i], w[i]);
}

__global__ void project_kernel(KgComplex* z, const KgComplex* w, const KgComplex* z0, uint64_t count, int real_only) {
  for (uint64_t i = uint64_t(blockIdx.x) * blockDim.x + threadIdx.x; i < count; i += uint64_t(gridDim.x) * blockDim.x)
    z[i] = kg_projected(z[i], w[i], z0[i], real_only);
}

}  // namespace

int LaunchScale(KgComplex* z, uint64_t count, double s) {
  scale_kernel<<<kBlocks, kThreads>>>(z, count, s);
  return static_cast<int>(cudaGetLastError());
}

int LaunchWindow(KgComplex* z, const KgComplex* w, uint64_t count) {
  window_kernel<<<kBlocks, kThreads>>>(z, w, count);
  return static_cast<int>(cudaGetLastError());
}

int LaunchProject(KgComplex* z, const KgComplex* w, const KgComplex* z0, uint64_t count, int real_only) {
  project_kernel<<<kBlocks, kThreads>>>(z, w, z0, count, real_only);
  return static_cast<int>(cudaGetLastError());
}
