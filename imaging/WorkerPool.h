// Data-parallel loops on a small pool of worker threads.
//
// ParallelFor runs Proc(i, Data) for every i in 0..Count-1 on the pool and the
// calling thread. One pooled loop runs at a time: a loop that finds the pool
// busy (nested inside an item, or started on another thread) runs serially on
// its own thread instead of waiting. In a pooled loop every item runs even
// after a failure, and the first failure's message is raised afterwards; a
// failing item always makes the loop raise, also when its message is empty.
// Items only compute: they call neither the FFT service's shared transforms
// nor a GPU library; executing caller-owned plans (TFFTPupilPlan,
// TFFTPrunedPlan, TFFTBandPlan), which takes no lock, is allowed, and making
// one takes the FFT lock only while it plans. A diffraction-model pair solve
// owns all its plans, so whole solves may be items when they stay on the CPU;
// the loops inside such an item then run serially on its thread.
#pragma once

#include <utility>

using TParallelProc = void (*)(int index, void* data);

// Threads a loop uses, the caller included: RODDIER_MP_THREADS, else the
// processor count capped at 6; clamped to 1..64. Computed once.
int PoolThreadCount();
void ParallelFor(int count, TParallelProc proc, void* data);

// Convenience for lambdas: ParallelFor(n, [&](int i) { ... });
template <class F>
void ParallelFor(int count, F&& body) {
  using Fn = std::remove_reference_t<F>;
  ParallelFor(
      count, [](int i, void* d) { (*static_cast<Fn*>(d))(i); }, const_cast<void*>(static_cast<const void*>(&body)));
}

// End of the program: wakes, stops and joins the workers. No loop may run after.
void StopPool();
