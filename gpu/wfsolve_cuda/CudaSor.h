// wfsolve_cuda's red-black SOR device: discovery, the grid limits and one driver per
// precision (FP64, FP32 with float-pair sums, FP32ACC with double sums, FP32NAIVE).
#pragma once

#include <memory>

#include "gpu/core/RoddierSorHost.h"

std::unique_ptr<SorDevice> MakeCudaSorDevice();

// The precision in force for a solve that starts now (defined beside the other exports).
int CudaPrecisionForSolve();
