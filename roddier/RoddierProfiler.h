// The phase profiler: inclusive and self time and a count for sixteen fixed
// phases of a calculation, plus a few work counters, reported into the timing
// log. Totals and counters are shared by all threads under one lock; each
// thread keeps its own nesting stack, so a worker's phases never close the main
// thread's.
#pragma once

#include <cstdint>
#include <string>

enum class TProfilePhase : int {
  ppPreparation = 0,
  ppCurvature,
  ppSor,
  ppZernikeBasis,
  ppZernikeFit,
  ppDmSetup,
  ppDmModes,
  ppDmSearch,
  ppDmObjective,
  ppFft2D,
  ppPsf,
  ppMtf,
  ppDrawMap,
  ppDrawGrid,
  ppDrawPsfRonchiMtf,
  ppDrawInterferogramProfile,
};
constexpr int kProfilePhaseCount = 16;

double ProfilerNowMs();
void ProfilerReset();
void ProfilerBegin(TProfilePhase phase);
void ProfilerEnd(TProfilePhase phase);
void ProfilerCountFft(int gridSize);
void ProfilerCountZernikeCache(bool hit);
void ProfilerCountSor(std::int64_t performed, std::int64_t requested);
bool ProfilerHasData();
std::string ProfilePhaseName(TProfilePhase phase);
double ProfilerPhaseInclusiveMs(TProfilePhase phase);
std::int64_t ProfilerFftCount();
// The calling thread's own share since it started (never reset): a
// calculation that runs beside others (pooled pair solves) reads what it did
// as the difference of two readings on its thread.
double ProfilerThreadPhaseInclusiveMs(TProfilePhase phase);
std::int64_t ProfilerThreadFftCount();
void ProfilerReport(std::string& text, const std::string& title, double totalMs);

// Begin on construction, End on destruction.
class TProfileScope {
 public:
  explicit TProfileScope(TProfilePhase p) : phase_(p) { ProfilerBegin(p); }
  ~TProfileScope() { ProfilerEnd(phase_); }
  TProfileScope(const TProfileScope&) = delete;
  TProfileScope& operator=(const TProfileScope&) = delete;

 private:
  TProfilePhase phase_;
};

// The SOR stop tolerance in force (0 = fixed iterations); the report names it.
double SORStopTolerance();
void SetSORStopTolerance(double tolerance);

// Test seams: the millisecond clock and the "yyyy-mm-dd hh:nn:ss" stamp.
void SetProfilerClockForTesting(double (*nowMs)());
void SetProfilerStampForTesting(std::string (*stamp)());
