// Launches of kelvo_gpu_cuda's kernels on the default stream: 256 blocks of 256 threads,
// grid-stride over a 64-bit element count. They return the launch status.
#pragma once

#include <cstdint>

#include "kelvo_gpu_api.h"

int LaunchScale(KgComplex* z, uint64_t count, double s);
int LaunchWindow(KgComplex* z, const KgComplex* w, uint64_t count);
int LaunchProject(KgComplex* z, const KgComplex* w, const KgComplex* z0, uint64_t count, int real_only);
