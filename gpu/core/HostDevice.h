// Functions marked WFS_HD are compiled for the device by nvcc and for the host by the
// ordinary compiler, so the per-element math of the CUDA kernels is tested on the host.
#pragma once

#if defined(__CUDACC__)
#define WFS_HD __host__ __device__ __forceinline__
#else
#define WFS_HD inline
#endif
