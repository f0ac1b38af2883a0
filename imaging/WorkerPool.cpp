#include "imaging/WorkerPool.h"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <semaphore>
#include <string>
#include <vector>

#include "imaging/EnvSettings.h"
#include "imaging/KelvoErrors.h"
#include "imaging/RunControl.h"

namespace {

constexpr std::size_t kWorkerStack = 4194304;

struct TPoolWorker {
  std::binary_semaphore start{0};
  std::binary_semaphore done{0};
  pthread_t thread{};
  bool running = false;
};

std::atomic<int> gPoolSize{0};
std::atomic<int> gPoolState{0};  // 0 not started, 1 ready, 2 started without workers
std::atomic<int> gBusy{0};
std::atomic<bool> gTerminate{false};
std::vector<TPoolWorker*> gWorkers;

// The running loop's job.
TParallelProc gProc = nullptr;
void* gData = nullptr;
int gCount = 0;
// The run of the thread that started the loop: its items stop and report for it.
TRunControl* gRun = nullptr;
std::atomic<long long> gNext{0};

std::mutex gErrorLock;
bool gFailed = false;
std::string gFirstError;
// What the first failure was, so that the caller gets the same kind: a stop
// request stays a stop and a failed allocation stays out of memory.
enum class TFailureKind { fkOther, fkStopped, fkCancelled, fkMemory };
TFailureKind gFirstKind = TFailureKind::fkOther;

const char* const kEmptyFailure = "A parallel work item failed without a message.";

int gChunk = 1;

void RunItem(int i) {
  try {
    gProc(i, gData);
  } catch (const std::exception& e) {
    std::lock_guard<std::mutex> g(gErrorLock);
    if (!gFailed) {
      gFailed = true;
      gFirstError = ErrorMessageOf(e);
      gFirstKind =
          dynamic_cast<const EDiffractionCancelled*>(&e) != nullptr ? TFailureKind::fkCancelled
          : dynamic_cast<const ECalculationStopped*>(&e) != nullptr ? TFailureKind::fkStopped
          : dynamic_cast<const std::bad_alloc*>(&e) != nullptr || dynamic_cast<const EOutOfMemory*>(&e) != nullptr
              ? TFailureKind::fkMemory
              : TFailureKind::fkOther;
    }
  } catch (...) {
    std::lock_guard<std::mutex> g(gErrorLock);
    if (!gFailed) {
      gFailed = true;
      gFirstError.clear();
    }
  }
}

// Indices are taken from one shared counter, so fast threads take more. Large
// loops take a small run of indices per step: one shared increment per index
// would cost more than a light item itself.
void RunPoolItems() {
  const int chunk = gChunk;
  TRunControlScope run(gRun);
  for (;;) {
    long long first = gNext.fetch_add(chunk, std::memory_order_relaxed);
    if (first >= gCount) return;
    long long last = std::min<long long>(first + chunk, gCount);
    for (long long i = first; i < last; ++i) RunItem(static_cast<int>(i));
  }
}

void* WorkerBody(void* arg) {
  auto* w = static_cast<TPoolWorker*>(arg);
  for (;;) {
    w->start.acquire();
    if (gTerminate.load(std::memory_order_acquire)) return nullptr;
    RunPoolItems();
    w->done.release();
  }
}

void StartPool() {
  int n = PoolThreadCount() - 1;
  gPoolState.store(2);
  if (n < 1) return;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, kWorkerStack);
  for (int k = 0; k < n; ++k) {
    auto* w = new TPoolWorker;
    if (pthread_create(&w->thread, &attr, WorkerBody, w) != 0) {
      delete w;
      break;
    }
    w->running = true;
    gWorkers.push_back(w);
  }
  pthread_attr_destroy(&attr);
  if (!gWorkers.empty()) gPoolState.store(1);
}

void RunSerial(int count, TParallelProc proc, void* data) {
  for (int i = 0; i < count; ++i) proc(i, data);
}

struct TBusyRelease {
  ~TBusyRelease() { gBusy.exchange(0); }
};

}  // namespace

int PoolThreadCount() {
  int n = gPoolSize.load();
  if (n > 0) return n;
  int v = EnvInt("RODDIER_MP_THREADS", 0);
  if (v < 1) {
    long cpus = ::sysconf(_SC_NPROCESSORS_ONLN);
    v = cpus < 1 ? 1 : static_cast<int>(cpus < 6 ? cpus : 6);
  }
  if (v > 64) v = 64;
  if (v < 1) v = 1;
  gPoolSize.store(v);
  return v;
}

void ParallelFor(int count, TParallelProc proc, void* data) {
  if (count <= 0) return;
  int expected = 0;
  if (count == 1 || !gBusy.compare_exchange_strong(expected, 1)) {
    RunSerial(count, proc, data);
    return;
  }
  TBusyRelease release;
  if (gPoolState.load() == 0) StartPool();
  if (gPoolState.load() != 1) {
    RunSerial(count, proc, data);
    return;
  }
  gProc = proc;
  gData = data;
  gCount = count;
  gRun = CurrentRunControl();
  // About 64 steps per thread keeps the load balanced and the counter quiet.
  gChunk = std::max(1, count / (64 * (static_cast<int>(gWorkers.size()) + 1)));
  gFailed = false;
  gFirstError.clear();
  gFirstKind = TFailureKind::fkOther;
  gNext.store(0, std::memory_order_release);
  for (TPoolWorker* w : gWorkers) w->start.release();  // release publishes the job
  RunPoolItems();
  for (TPoolWorker* w : gWorkers) w->done.acquire();
  bool failed;
  std::string text;
  TFailureKind kind;
  {
    std::lock_guard<std::mutex> g(gErrorLock);
    failed = gFailed;
    text = gFirstError;
    kind = gFirstKind;
  }
  gProc = nullptr;
  gData = nullptr;
  gRun = nullptr;
  if (!failed) return;
  if (kind == TFailureKind::fkCancelled) throw EDiffractionCancelled();
  if (kind == TFailureKind::fkStopped) throw ECalculationStopped();
  if (kind == TFailureKind::fkMemory) throw EOutOfMemory(text);
  throw EKelvoError(text.empty() ? std::string(kEmptyFailure) : text);
}

void StopPool() {
  gTerminate.store(true, std::memory_order_release);
  for (TPoolWorker* w : gWorkers) w->start.release();
  for (TPoolWorker* w : gWorkers) {
    if (w->running) pthread_join(w->thread, nullptr);
    delete w;
  }
  gWorkers.clear();
  gPoolState.store(2);  // no loop is pooled after the end
  gTerminate.store(false);
}
