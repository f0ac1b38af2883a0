#include "app/JobStop.h"

#include <signal.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "app/KelvoContract.h"
#include "app/ProcessWatch.h"
#include "imaging/RunControl.h"

namespace {

static_assert(std::atomic<bool>::is_always_lock_free, "the signal flag must be lock-free");

std::atomic<bool> gSignalled{false};
std::atomic<bool> gHandlersInstalled{false};

std::atomic<bool> gArmed{false};
std::atomic<bool> gStopSeen{false};
std::atomic<bool> gPartnerGone{false};
std::atomic<long long> gLastLookMs{0};
std::mutex gLookLock;  // guards the two below and serialises the looks
std::string gOutDir;
int gParentPid = 0;

constexpr long long kLookIntervalMs = 100;

extern "C" void OnStopSignal(int) { gSignalled.store(true); }

long long NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

}  // namespace

void InstallJobStopSignals() {
  if (gHandlersInstalled.exchange(true)) return;
  struct sigaction sa {};
  sa.sa_handler = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  // The first signal asks for the stopped result; the handler then goes back
  // to the default, so a second one still ends a job that cannot stop itself.
  sa.sa_flags = SA_RESTART | SA_RESETHAND;
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  // A file-size limit must end the job as outputs that could not be written
  // (the write fails with EFBIG), not kill it before it can say so.
  ::signal(SIGXFSZ, SIG_IGN);
}

bool JobStopSignalled() { return gSignalled.load(); }

void ArmJobStop(const std::string& outDir, int parentPid) {
  {
    std::lock_guard<std::mutex> g(gLookLock);
    gOutDir = outDir;
    gParentPid = parentPid;
  }
  gLastLookMs.store(0);
  gStopSeen.store(false);
  gPartnerGone.store(false);
  gArmed.store(true);
}

void DisarmJobStop() { gArmed.store(false); }

void WatchJobStop(TRunControl& run) {
  run.SetStopSource([] { return JobStopRequested(false); });
}

bool JobStopRequested(bool now) {
  if (gSignalled.load()) return true;
  if (!gArmed.load()) return false;
  if (gStopSeen.load()) return true;
  const long long t = NowMs();
  if (!now && t - gLastLookMs.load(std::memory_order_relaxed) < kLookIntervalMs) return false;
  std::unique_lock<std::mutex> g(gLookLock, std::defer_lock);
  if (now)
    g.lock();
  else if (!g.try_lock())
    return gStopSeen.load();  // another thread is looking just now
  gLastLookMs.store(t, std::memory_order_relaxed);
  if (ContractStopRequested(gOutDir)) gStopSeen.store(true);
  if (gParentPid > 0 && !IsPartnerProcessAlive(gParentPid)) {
    gPartnerGone.store(true);
    gStopSeen.store(true);
  }
  return gStopSeen.load() || gSignalled.load();
}

bool JobPartnerSeenGone() { return gPartnerGone.load(); }
