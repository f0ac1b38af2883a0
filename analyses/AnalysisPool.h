// What decides whether the independent items of an analysis (the pairs of a
// multi-frame run, the colour channels of a chromatic run) share the worker
// pool.
#pragma once

// Pool items may call no GPU library: SOR solves share the pool only when they
// stay on the CPU (GPU SOR off, forced CPU, or no GPU library).
bool SorSolvesStayOnCpu();
