/*
 * Charges elapsed time to phases that may nest, and adds it with the work counters into one
 * record, gState, guarded by gLock. ProfilerBegin pushes a start time on the calling thread's own
 * stack; ProfilerEnd pops it, adds the elapsed time to the record and passes it to the enclosing
 * entry, so that self time can leave nested phases out. Per-thread totals are kept beside the
 * record and outlive a reset. ProfilerReport copies the record and turns the copy into a text
 * table.
 */
#include "roddier/RoddierProfiler.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <ctime>
#include <mutex>

#include "imaging/TextFormat.h"

namespace {

// Indexed by the numeric value of TProfilePhase: a phase added or moved there needs the same
// change here, or times appear under another name.
const char* const kPhaseNames[kProfilePhaseCount] = {
    "Preparation (pair, mask, calibration)",
    "Curvature difference",
    "SOR iterations",
    "Zernike basis + Gram-Schmidt",
    "Zernike fit + map synthesis",
    "DM setup (normalization, grid)",
    "DM optimization modes",
    "DM search (trial maps)",
    "DM objective (INTRA+EXTRA model)",
    "2D FFT",
    "PSF",
    "MTF",
    "Draw wavefront map",
    "Draw grid and result labels",
    "Draw PSF/Ronchigram/MTF",
    "Draw interferogram/profile/inputs",
};

// Inclusive time counts nested phases again, self time does not: an outer phase of 10 ms around an
// inner one of 4 ms gives 10 and 4 inclusive, 6 and 4 self. Only self times may be summed over
// phases.
struct TPhaseTotals {
  double inclusiveMs = 0;
  double selfMs = 0;
  std::int64_t count = 0;
};

struct TState {
  TPhaseTotals phases[kProfilePhaseCount];
  std::int64_t fftCount = 0;
  int maxFftGrid = 0;
  std::int64_t cacheHits = 0;
  std::int64_t cacheRebuilds = 0;
  std::int64_t sorRuns = 0;
  std::int64_t sorPerformed = 0;
  std::int64_t sorRequested = 0;
};

// nestedMs collects the inclusive time of the entries closed directly inside this one.
struct TStackEntry {
  TProfilePhase phase;
  double startMs;
  double nestedMs;
};

constexpr int kMaxDepth = 64;

struct TThreadStack {
  TStackEntry entries[kMaxDepth];
  int depth = 0;
  std::uint64_t generation = 0;
};

std::mutex gLock;
TState gState;
std::atomic<std::uint64_t> gGeneration{0};
std::atomic<double (*)()> gClock{nullptr};
std::atomic<std::string (*)()> gStamp{nullptr};
std::atomic<double> gSorStopTolerance{0.0};

thread_local TThreadStack tStack;
// What this thread's own phases and counts added, never reset: a calculation
// that runs beside others reads its own share as differences of these.
struct TThreadTotals {
  double inclusiveMs[kProfilePhaseCount] = {};
  std::int64_t fftCount = 0;
};
thread_local TThreadTotals tTotals;

TThreadStack& Stack() {
  // A reset empties every thread's stack: a thread notices at its next call.
  std::uint64_t g = gGeneration.load(std::memory_order_acquire);
  // Phases that were open across a reset are forgotten here, so their later ProfilerEnd finds no
  // entry and adds nothing to the fresh totals.
  if (tStack.generation != g) {
    tStack.depth = 0;
    tStack.generation = g;
  }
  return tStack;
}

std::string NowStamp() {
  if (auto f = gStamp.load()) return f();
  return LocalDateTimeText();
}

// The negated test also turns a total that is no number into 0.
double Share(double part, double total) {
  if (!(total > 0)) return 0;
  return 100.0 * part / total;
}

}  // namespace

double ProfilerNowMs() {
  if (auto f = gClock.load()) return f();
  auto d = std::chrono::steady_clock::now().time_since_epoch();
  return std::chrono::duration<double, std::milli>(d).count();
}

// The thread totals and the SOR stop tolerance survive a reset.
void ProfilerReset() {
  std::lock_guard<std::mutex> g(gLock);
  gState = TState{};
  gGeneration.fetch_add(1, std::memory_order_acq_rel);
}

void ProfilerBegin(TProfilePhase phase) {
  TThreadStack& s = Stack();
  if (s.depth >= kMaxDepth) return;
  s.entries[s.depth++] = {phase, ProfilerNowMs(), 0.0};
}

void ProfilerEnd(TProfilePhase phase) {
  // Read before the lock is taken, so that waiting for other threads is not charged to the phase.
  const double now = ProfilerNowMs();
  TThreadStack& s = Stack();
  int at = -1;
  // Searched from the top, so a phase nested in itself closes its innermost entry first.
  for (int i = s.depth - 1; i >= 0; --i)
    if (s.entries[i].phase == phase) {
      at = i;
      break;
    }
  if (at < 0) return;
  std::lock_guard<std::mutex> g(gLock);
  // Entries still open above the match end at the same moment: Begin A, Begin B, End A closes B
  // and then A.
  while (s.depth > at) {
    const TStackEntry e = s.entries[--s.depth];
    double d = now - e.startMs;
    if (d < 0) d = 0;
    int id = static_cast<int>(e.phase);
    if (id >= 0 && id < kProfilePhaseCount) {
      TPhaseTotals& t = gState.phases[id];
      t.inclusiveMs += d;
      tTotals.inclusiveMs[id] += d;
      t.selfMs += std::max(0.0, d - e.nestedMs);
      t.count += 1;
    }
    // The parent receives the full inclusive time, which already holds all deeper levels, so each
    // level is subtracted once.
    if (s.depth > 0) s.entries[s.depth - 1].nestedMs += d;
  }
}

void ProfilerCountFft(int gridSize) {
  ++tTotals.fftCount;
  std::lock_guard<std::mutex> g(gLock);
  gState.fftCount += 1;
  if (gridSize > gState.maxFftGrid) gState.maxFftGrid = gridSize;
}

void ProfilerCountZernikeCache(bool hit) {
  std::lock_guard<std::mutex> g(gLock);
  if (hit)
    gState.cacheHits += 1;
  else
    gState.cacheRebuilds += 1;
}

void ProfilerCountSor(std::int64_t performed, std::int64_t requested) {
  std::lock_guard<std::mutex> g(gLock);
  gState.sorRuns += 1;
  gState.sorPerformed += performed;
  gState.sorRequested += requested;
}

bool ProfilerHasData() {
  std::lock_guard<std::mutex> g(gLock);
  if (gState.fftCount > 0 || gState.sorRuns > 0 || gState.cacheHits + gState.cacheRebuilds > 0) return true;
  for (const TPhaseTotals& t : gState.phases)
    if (t.count > 0) return true;
  return false;
}

std::string ProfilePhaseName(TProfilePhase phase) {
  int id = static_cast<int>(phase);
  if (id < 0 || id >= kProfilePhaseCount) return "Unknown phase";
  return kPhaseNames[id];
}

double ProfilerPhaseInclusiveMs(TProfilePhase phase) {
  int id = static_cast<int>(phase);
  if (id < 0 || id >= kProfilePhaseCount) return 0;
  std::lock_guard<std::mutex> g(gLock);
  return gState.phases[id].inclusiveMs;
}

std::int64_t ProfilerFftCount() {
  std::lock_guard<std::mutex> g(gLock);
  return gState.fftCount;
}

// totalMs comes from the caller and self times add up over threads, so the unattributed rest can
// be negative: two threads busy for 80 ms each within a total of 100 ms give -60 ms.
void ProfilerReport(std::string& text, const std::string& title, double totalMs) {
  TState st;
  {
    // Copied so that the formatting runs without holding up threads that end a phase.
    std::lock_guard<std::mutex> g(gLock);
    st = gState;
  }
  const char* crlf = "\r\n";
  std::string out = Fmt("=== %s  (%s) ===", title, NowStamp()) + crlf;
  out += Fmt("%-38s %8s %12s %12s %7s", "Phase", "Count", "Incl. [ms]", "Self [ms]", "Self %") + crlf;
  double sumSelf = 0;
  for (int id = 0; id < kProfilePhaseCount; ++id) {
    const TPhaseTotals& t = st.phases[id];
    if (t.count <= 0) continue;
    sumSelf += t.selfMs;
    out += Fmt("%-38s %8d %12.2f %12.2f %6.1f%%", kPhaseNames[id], t.count, t.inclusiveMs, t.selfMs,
               Share(t.selfMs, totalMs)) +
           crlf;
  }
  out += Fmt("Sum of self times: %.2f ms = %.1f %% of total %.2f ms; unattributed %.2f ms", sumSelf,
             Share(sumSelf, totalMs), totalMs, totalMs - sumSelf) +
         crlf;
  out += Fmt("2D FFT count: %d; maximum FFT grid: %d x %d", st.fftCount, st.maxFftGrid, st.maxFftGrid) + crlf;
  if (st.cacheHits + st.cacheRebuilds > 0)
    out += Fmt("Zernike basis cache: %d hit(s), %d rebuild(s)", st.cacheHits, st.cacheRebuilds) + crlf;
  if (st.sorRuns > 0)
    out += Fmt("SOR: %d run(s), %d of %d requested iterations performed (stop tolerance %g)", st.sorRuns,
               st.sorPerformed, st.sorRequested, SORStopTolerance()) +
           crlf;
  text = out;
}

double SORStopTolerance() { return gSorStopTolerance.load(); }
void SetSORStopTolerance(double tolerance) { gSorStopTolerance.store(tolerance); }

// A null pointer brings back the steady clock; the stamp below returns to local time the same way.
void SetProfilerClockForTesting(double (*nowMs)()) { gClock.store(nowMs); }
void SetProfilerStampForTesting(std::string (*stamp)()) { gStamp.store(stamp); }

// Reads thread-local data, so it needs no lock and sees nothing of the work done on other threads.
double ProfilerThreadPhaseInclusiveMs(TProfilePhase phase) {
  const int id = static_cast<int>(phase);
  return id >= 0 && id < kProfilePhaseCount ? tTotals.inclusiveMs[id] : 0.0;
}

std::int64_t ProfilerThreadFftCount() { return tTotals.fftCount; }
