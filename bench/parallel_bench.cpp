// Overhead of the worker pool per item.
#include <benchmark/benchmark.h>

#include <atomic>
#include <vector>

#include "imaging/WorkerPool.h"

// Fills a million-element vector through the pool and then with a plain loop doing the same
// arithmetic, so that the difference between the two is the pool's cost. Each index writes its own
// element, so the items need no lock.
static void BM_ParallelForMillionItems(benchmark::State& state) {
  const int n = 1000000;
  std::vector<double> out(n);
  for (auto _ : state) {
    ParallelFor(n, [&](int i) { out[static_cast<std::size_t>(i)] = i * 0.5; });
    benchmark::DoNotOptimize(out.data());
  }
  // Turns the time into items per second.
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_ParallelForMillionItems)->Unit(benchmark::kMillisecond);

static void BM_SerialLoopMillionItems(benchmark::State& state) {
  const int n = 1000000;
  std::vector<double> out(n);
  for (auto _ : state) {
    for (int i = 0; i < n; ++i) out[static_cast<std::size_t>(i)] = i * 0.5;
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_SerialLoopMillionItems)->Unit(benchmark::kMillisecond);
