#include "imaging/FftService.h"

#include <dlfcn.h>
#include <fftw3.h>
#include <sched.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/ProgramUnits.h"
#include "imaging/TextFormat.h"

static_assert(sizeof(TComplexSample) == sizeof(fftw_complex), "a complex sample must be FFTW's complex type");
static_assert(alignof(TComplexSample) <= 16, "FFTW buffers are 16-byte aligned at least");

namespace {

std::recursive_mutex& FftLock() {
  static std::recursive_mutex lock;
  return lock;
}

// The square plan cache; every field is guarded by the FFT lock.
struct TSquareCache {
  int side = 0;
  TComplexSample* buffer = nullptr;
  fftw_plan forward = nullptr;
  fftw_plan backward = nullptr;
};
TSquareCache gSquare;

// The shared pupil transform and the cells its input holds; guarded by the FFT lock.
struct TPupilCache {
  TFFTPupilPlan plan;
  std::vector<int> cells;
};
TPupilCache gPupil;

// Thread state, guarded by the FFT lock.
int gThreadCount = 1;
bool gThreadSetupDone = false;
bool gThreadsAvailable = false;
void (*gPlanWithNThreads)(int) = nullptr;

std::atomic<bool> gShutdownRegistered{false};
std::atomic<int> gGpuFftModeOverride{-1};
std::atomic<std::int64_t> gFftExecutions{0};

std::mutex gDispatchLock;
TGpuFftDispatch gDispatch{nullptr, nullptr, nullptr};

fftw_complex* AsFftw(TComplexSample* p) { return reinterpret_cast<fftw_complex*>(p); }

// One transform as the service poses it to FFTW: a 2-D transform (Rows x
// Columns), or Howmany 1-D transforms of length Rows with a stride and a
// distance, from In to Out (samples from the start of two buffers of Cells
// samples each, one buffer when in place), with the threads it is planned for.
struct TFftProblem {
  bool TwoD = false;
  int Rows = 0, Columns = 0, Howmany = 0, Stride = 0, Distance = 0;
  int Sign = FFTW_FORWARD;
  bool InPlace = true;
  std::size_t In = 0, Out = 0, Cells = 0;
  unsigned Extra = 0;
  int Threads = 1;
  bool operator==(const TFftProblem&) const = default;
};

fftw_plan MakePlan(const TFftProblem& p, TComplexSample* in, TComplexSample* out, unsigned flags) {
  fftw_complex* i = AsFftw(in + p.In);
  fftw_complex* o = AsFftw((p.InPlace ? in : out) + p.Out);
  flags |= p.Extra;
  if (p.TwoD) return fftw_plan_dft_2d(p.Rows, p.Columns, i, o, p.Sign, flags);
  int n = p.Rows;
  return fftw_plan_many_dft(1, &n, p.Howmany, i, nullptr, p.Stride, p.Distance, o, nullptr, p.Stride, p.Distance,
                            p.Sign, flags);
}

// Transforms estimated because the wisdom had no measured plan for them; the
// next writing of the wisdom measures them. Guarded by the FFT lock.
std::vector<TFftProblem> gUnmeasured;

bool MeasureAtOnce() {
  const char* v = std::getenv("RODDIER_FFT_MEASURE_NOW");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// FFT lock held, threads set for P.Threads. A measured plan from the wisdom
// when there is one; otherwise an estimated plan at once (planning by timing
// takes seconds on a fresh machine, and the user's first result would wait
// for it) and the problem is remembered for measuring later. The planner may
// write the arrays either way.
fftw_plan PlanQuickly(const TFftProblem& p, TComplexSample* in, TComplexSample* out, bool measureNow = false) {
  if (fftw_plan q = MakePlan(p, in, out, FFTW_MEASURE | FFTW_WISDOM_ONLY)) return q;
  if (measureNow || MeasureAtOnce()) return MakePlan(p, in, out, FFTW_MEASURE);
  fftw_plan q = MakePlan(p, in, out, FFTW_ESTIMATE);
  if (q && std::find(gUnmeasured.begin(), gUnmeasured.end(), p) == gUnmeasured.end()) gUnmeasured.push_back(p);
  return q;
}

// Measuring a problem runs its candidate algorithms many times over: about
// this many executions of its estimated plan.
constexpr double kMeasureCostInExecutions = 100.0;

// FFT lock held. Measures the remembered problems on scratch buffers of their
// own (same sizes, offsets and alignment), which puts the measured plans into
// the wisdom; plans already made keep running as they are. With a budget
// (milliseconds, >= 0) a problem is measured only when the time it is
// expected to take still fits; the others stay remembered.
void MeasureUnmeasured(double budgetMs = -1.0) {
  std::vector<TFftProblem> todo;
  todo.swap(gUnmeasured);
  double spent = 0.0;
  for (const TFftProblem& p : todo) {
    const std::size_t bytes = p.Cells * sizeof(TComplexSample);
    void* in = fftw_malloc(bytes);
    void* out = p.InPlace ? nullptr : fftw_malloc(bytes);
    bool measured = false;
    if (in && (p.InPlace || out)) {
      if (gPlanWithNThreads) gPlanWithNThreads(p.Threads);
      auto* a = static_cast<TComplexSample*>(in);
      auto* b = static_cast<TComplexSample*>(out);
      bool fits = budgetMs < 0;
      if (!fits) {
        std::memset(in, 0, bytes);
        const double start = ElapsedMilliseconds();
        if (fftw_plan q = MakePlan(p, a, b, FFTW_ESTIMATE)) {
          fftw_execute(q);
          fftw_destroy_plan(q);
        }
        const double expected = kMeasureCostInExecutions * (ElapsedMilliseconds() - start);
        spent += ElapsedMilliseconds() - start;
        fits = spent + expected <= budgetMs;
      }
      if (fits) {
        const double start = ElapsedMilliseconds();
        if (fftw_plan q = MakePlan(p, a, b, FFTW_MEASURE)) fftw_destroy_plan(q);
        spent += ElapsedMilliseconds() - start;
        measured = true;
      }
    }
    if (in) fftw_free(in);
    if (out) fftw_free(out);
    if (!measured) gUnmeasured.push_back(p);
  }
  if (gPlanWithNThreads && !todo.empty()) gPlanWithNThreads(gThreadCount);
}

TFftProblem SquareProblem(int rows, int cols, int sign) {
  TFftProblem p;
  p.TwoD = true;
  p.Rows = rows;
  p.Columns = cols;
  p.Sign = sign;
  p.Cells = static_cast<std::size_t>(rows) * static_cast<std::size_t>(cols);
  p.Threads = gThreadCount;
  return p;
}

// Howmany transforms of length N over an N x N block; rows (stride 1,
// distance N) or columns (stride N, distance 1).
TFftProblem LineProblem(int n, int howmany, bool rows, int sign, std::size_t in, std::size_t out, bool inPlace,
                        int threads, unsigned extra = 0) {
  TFftProblem p;
  p.Rows = n;
  p.Howmany = howmany;
  p.Stride = rows ? 1 : n;
  p.Distance = rows ? n : 1;
  p.Sign = sign;
  p.In = in;
  p.Out = out;
  p.InPlace = inPlace;
  p.Cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  p.Extra = extra;
  p.Threads = threads;
  return p;
}

void DestroySquareCache() {
  if (gSquare.forward) fftw_destroy_plan(gSquare.forward);
  if (gSquare.backward) fftw_destroy_plan(gSquare.backward);
  if (gSquare.buffer) fftw_free(gSquare.buffer);
  gSquare = TSquareCache{};
}

void DestroyPupilCache() {
  FFTPupilFree(gPupil.plan);
  gPupil.cells.clear();
}

// FFTW's planner allocates its scratch arrays and tables itself and ends the
// process when an allocation fails. The room it takes (well below twice the
// transform's array) is made sure of just before: a memory that runs short
// then ends as a failed allocation, with its sentence, not as an abort.
void EnsurePlanningRoom(double arrayBytes) {
  const double bytes = 2 * arrayBytes;
  void* room = bytes <= static_cast<double>(PTRDIFF_MAX) ? std::malloc(static_cast<size_t>(bytes)) : nullptr;
  if (!room) throw std::bad_alloc();
  std::free(room);
}

// An FFTW array of Bytes bytes, nullptr when it cannot be had (also for a
// size beyond any address space).
TComplexSample* AllocateTransformArray(double bytes) {
  if (bytes > static_cast<double>(PTRDIFF_MAX)) return nullptr;
  return static_cast<TComplexSample*>(fftw_malloc(static_cast<size_t>(bytes)));
}

// Zeros an array that the caller has just allocated, without touching the
// pages it does not use later: whole pages inside the array are handed back
// to the kernel, which maps them again as zero pages on first access; only
// the partial pages at its ends are written. Heap memory is private and
// anonymous, so this holds for every malloc'd array; where the advice is
// refused the array is cleared by writing. A pruned transform uses a fifth
// of its N x N arrays: clearing them whole made the rest resident for nothing.
void ZeroTransformArray(TComplexSample* array, std::size_t cells) {
  const std::size_t bytes = cells * sizeof(TComplexSample);
  auto* begin = reinterpret_cast<unsigned char*>(array);
  const long pageSize = sysconf(_SC_PAGESIZE);
  if (pageSize <= 0) {
    std::memset(begin, 0, bytes);
    return;
  }
  const auto page = static_cast<std::uintptr_t>(pageSize);
  const std::uintptr_t a = reinterpret_cast<std::uintptr_t>(begin), e = a + bytes;
  const std::uintptr_t first = (a + page - 1) / page * page, last = e / page * page;
  if (last <= first) {
    std::memset(begin, 0, bytes);
    return;
  }
  // The whole pages are addressed from the array's own pointer.
  unsigned char* pagesBegin = begin + (first - a);
  unsigned char* pagesEnd = begin + (last - a);
  if (madvise(pagesBegin, last - first, MADV_DONTNEED) != 0) {
    std::memset(begin, 0, bytes);
    return;
  }
  std::memset(begin, 0, first - a);
  std::memset(pagesEnd, 0, e - last);
}

// FFT lock held. Count arrays of N x N samples into Buffers (the others
// null), with the planner's room made sure of; nothing is left allocated when
// that fails ("Who: buffer allocation failed (N x N)").
void AllocateTransformArrays(TComplexSample* (&buffers)[4], int count, int n, const char* who) {
  const double bytes = static_cast<double>(n) * static_cast<double>(n) * 16.0;
  for (TComplexSample*& b : buffers) b = nullptr;
  auto freeAll = [&] {
    for (TComplexSample*& q : buffers) {
      if (q) fftw_free(q);
      q = nullptr;
    }
  };
  for (int i = 0; i < count; ++i) {
    buffers[i] = AllocateTransformArray(bytes);
    if (!buffers[i]) {
      freeAll();
      throw EOutOfMemory(Fmt("%s: buffer allocation failed (%d x %d)", who, n, n));
    }
  }
  try {
    EnsurePlanningRoom(bytes);
  } catch (...) {
    freeAll();
    throw;
  }
}

// FFT lock held: the FFTW threads a caller-owned plan is made with.
int PlanThreads(int threads) {
  const bool haveThreads = EnsureFFTWThreads();
  return (threads <= 0 || !haveThreads) ? gThreadCount : std::clamp(threads, 1, 64);
}

fftw_plan PlanInPlace(int rows, int cols, TComplexSample* buffer, int sign) {
  return PlanQuickly(SquareProblem(rows, cols, sign), buffer, nullptr);
}

// FFT lock held by the caller.
void PlanSquare(int n) {
  if (gSquare.side == n) return;
  DestroySquareCache();
  RegisterFFTServiceShutdown();
  (void)EnsureFFTWThreads();
  const double bytes = static_cast<double>(n) * static_cast<double>(n) * 16.0;
  gSquare.buffer = AllocateTransformArray(bytes);
  if (!gSquare.buffer)
    throw EOutOfMemory(Fmt("FFTW 2D buffer allocation failed (%d x %d, %.0f MiB).", n, n, bytes / 1048576.0));
  EnsurePlanningRoom(bytes);
  gSquare.forward = PlanInPlace(n, n, gSquare.buffer, FFTW_FORWARD);
  if (gSquare.forward) gSquare.backward = PlanInPlace(n, n, gSquare.buffer, FFTW_BACKWARD);
  if (!gSquare.forward || !gSquare.backward) {
    DestroySquareCache();
    throw EOutOfMemory(Fmt("FFTW 2D plan creation failed (%d x %d).", n, n));
  }
  gSquare.side = n;
}

// Copies count samples from source to target, scaled when scale is not 1.
void CopySamples(const TComplexSample* source, TComplexSample* target, std::size_t count, double scale) {
  if (scale == 1.0) {
    std::memcpy(static_cast<void*>(target), source, count * sizeof(TComplexSample));
    return;
  }
  const double* s = reinterpret_cast<const double*>(source);
  double* t = reinterpret_cast<double*>(target);
  for (std::size_t i = 0; i < 2 * count; ++i) t[i] = s[i] * scale;
}

void ScaleInPlace(TComplexSample* data, std::size_t count, double scale) { CopySamples(data, data, count, scale); }

double InverseScale(int n) { return 1.0 / (static_cast<double>(n) * static_cast<double>(n)); }

// The CPU transform of a square image of side n >= 2 (already checked).
void CpuSquareTransform(TComplexImage& image, int n, bool inverse) {
  std::lock_guard<std::recursive_mutex> g(FftLock());
  PlanSquare(n);
  const std::size_t count = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  const fftw_plan plan = inverse ? gSquare.backward : gSquare.forward;
  const double scale = inverse ? InverseScale(n) : 1.0;
  gFftExecutions.fetch_add(1, std::memory_order_relaxed);
  TComplexSample* data = image.Data();
  // The image is one contiguous row-major block, so the cached plan can run on it
  // directly when its alignment matches the plan's buffer; copying 2 x N^2 samples
  // through the shared buffer would cost as much as the transform itself.
  if (fftw_alignment_of(reinterpret_cast<double*>(data)) ==
      fftw_alignment_of(reinterpret_cast<double*>(gSquare.buffer))) {
    fftw_execute_dft(plan, AsFftw(data), AsFftw(data));
    if (inverse) ScaleInPlace(data, count, scale);
    return;
  }
  CopySamples(data, gSquare.buffer, count, 1.0);
  fftw_execute_dft(plan, AsFftw(gSquare.buffer), AsFftw(gSquare.buffer));
  CopySamples(gSquare.buffer, data, count, scale);
}

void RequireSquare(const TComplexImage& image) {
  if (image.Width() != image.Height()) throw EKelvoError("FFT2D requires a square grid for compatibility.");
}

TGpuFftDispatch CurrentDispatch() {
  std::lock_guard<std::mutex> g(gDispatchLock);
  return gDispatch;
}

enum : int { kChoiceCpu = 0, kChoiceGpu = 1, kChoiceGpuWarmUp = 2, kChoiceGpuTiming = 3, kChoiceCpuTiming = 4 };

// FFT2D in GPU-FFT mode (n >= 2). The dispatch's locks and the FFT lock are taken
// one after the other, never one inside the other.
void GpuModeTransform(TComplexImage& image, int n, bool inverse, int mode) {
  RequireSquare(image);
  const TGpuFftDispatch d = CurrentDispatch();
  if (!d.ChooseDevice || !d.Transform || !d.RecordTiming) {
    CpuSquareTransform(image, n, inverse);
    return;
  }
  const int choice = d.ChooseDevice(n, n, inverse, mode == 1, GpuFftMinPixels);
  if (choice == kChoiceCpuTiming) {
    const double start = ElapsedMilliseconds();
    CpuSquareTransform(image, n, inverse);
    d.RecordTiming(n, n, inverse, choice, true, ElapsedMilliseconds() - start);
    return;
  }
  if (choice != kChoiceGpu && choice != kChoiceGpuWarmUp && choice != kChoiceGpuTiming) {
    CpuSquareTransform(image, n, inverse);
    return;
  }
  // The GPU works on a copy: a warm-up result is thrown away, and after a failure
  // the CPU still needs the input.
  std::vector<TComplexSample> work(image.Data(), image.Data() + image.Size());
  std::string errorText;
  const double start = ElapsedMilliseconds();
  const bool ok = d.Transform(n, n, inverse, work.data(), errorText);
  d.RecordTiming(n, n, inverse, choice, ok, ElapsedMilliseconds() - start);
  if (ok && choice != kChoiceGpuWarmUp)
    CopySamples(work.data(), image.Data(), work.size(), 1.0);
  else
    CpuSquareTransform(image, n, inverse);
}

}  // namespace

bool IsPowerOfTwo(int n) { return n >= 1 && (n & (n - 1)) == 0; }

bool IsSmoothFftSize(int n, int largestFactor) {
  if (n < 2 || n % 2 != 0) return false;
  for (int p : {2, 3, 5, 7}) {
    if (p > largestFactor) break;
    while (n % p == 0) n /= p;
  }
  return n == 1;
}

int NextSmoothFftSize(int n, int largestFactor) {
  if (n < 1) throw EKelvoError("FFT dimension must be positive.");
  if (n > (1 << 30)) throw EKelvoError("FFT dimension overflow.");
  int m = std::max(n, 2);
  while (!IsSmoothFftSize(m, largestFactor)) ++m;
  return m;
}

int NextPowerOfTwo(int n) {
  if (n < 1) throw EKelvoError("FFT dimension must be positive.");
  if (n > (1 << 30)) throw EKelvoError("FFT dimension overflow.");
  int p = 1;
  while (p < n) p <<= 1;
  return p;
}

void AllocComplexImage(TComplexImage& image, int width, int height) {
  if (width < 0 || height < 0) throw EKelvoError("Negative complex image dimension.");
  if (width == image.Width() && height == image.Height()) return;
  TComplexImage resized(width, height, TComplexSample(0.0, 0.0));
  const int keepW = std::min(width, image.Width());
  const int keepH = std::min(height, image.Height());
  for (int y = 0; y < keepH; ++y) std::copy(image[y], image[y] + keepW, resized[y]);
  image = std::move(resized);
}

TComplexSample ComplexFromPolar(double r, double t) { return TComplexSample(r * std::cos(t), r * std::sin(t)); }

void FFT2D(TComplexImage& image, bool inverse) {
  const int n = image.Height();
  const int mode = ActiveGpuFftMode();
  if (mode != 0 && n >= 2) {
    GpuModeTransform(image, n, inverse, mode);
    return;
  }
  if (n == 0) return;
  RequireSquare(image);
  if (n == 1) return;
  CpuSquareTransform(image, n, inverse);
}

void LockFFT() { FftLock().lock(); }
void UnlockFFT() { FftLock().unlock(); }

TComplexSample* AcquireFFT2DBuffer(int n) {
  if (n < 2) throw EKelvoError("FFT2D buffer requires N >= 2.");
  std::lock_guard<std::recursive_mutex> g(FftLock());
  PlanSquare(n);
  return gSquare.buffer;
}

void ExecuteFFT2DBuffer(bool inverse) {
  std::lock_guard<std::recursive_mutex> g(FftLock());
  const int n = gSquare.side;
  if (n < 2) throw EKelvoError("FFT2D buffer not acquired.");
  fftw_execute(inverse ? gSquare.backward : gSquare.forward);
  gFftExecutions.fetch_add(1, std::memory_order_relaxed);
  if (inverse) ScaleInPlace(gSquare.buffer, static_cast<std::size_t>(n) * static_cast<std::size_t>(n), InverseScale(n));
}

void FFTRectCreate(TFFTRectPlan& plan, int width, int height) {
  plan = TFFTRectPlan{};
  if (width < 2 || height < 2) throw EKelvoError("FFTRectCreate: size must be >= 2");
  std::lock_guard<std::recursive_mutex> g(FftLock());
  (void)EnsureFFTWThreads();
  const double bytes = static_cast<double>(width) * static_cast<double>(height) * 16.0;
  TComplexSample* data = AllocateTransformArray(bytes);
  if (!data) throw EOutOfMemory("FFTRectCreate: buffer allocation failed");
  try {
    EnsurePlanningRoom(bytes);
  } catch (...) {
    fftw_free(data);
    throw;
  }
  fftw_plan forward = PlanInPlace(height, width, data, FFTW_FORWARD);
  fftw_plan backward = forward ? PlanInPlace(height, width, data, FFTW_BACKWARD) : nullptr;
  if (!forward || !backward) {
    if (forward) fftw_destroy_plan(forward);
    fftw_free(data);
    plan = TFFTRectPlan{};
    throw EOutOfMemory(Fmt("FFTRectCreate: plan creation failed (%d x %d)", width, height));
  }
  plan.ForwardPlan = forward;
  plan.BackwardPlan = backward;
  plan.Buffer = data;
  plan.Width = width;
  plan.Height = height;
}

void FFTRectExecute(TFFTRectPlan& plan, bool inverse) {
  if (!plan.Buffer || !plan.ForwardPlan || !plan.BackwardPlan) throw EKelvoError("FFTRectExecute: plan not created");
  fftw_execute(inverse ? plan.BackwardPlan : plan.ForwardPlan);
  gFftExecutions.fetch_add(1, std::memory_order_relaxed);
}

void FFTRectFree(TFFTRectPlan& plan) {
  {
    std::lock_guard<std::recursive_mutex> g(FftLock());
    if (plan.ForwardPlan) fftw_destroy_plan(plan.ForwardPlan);
    if (plan.BackwardPlan) fftw_destroy_plan(plan.BackwardPlan);
    if (plan.Buffer) fftw_free(plan.Buffer);
  }
  plan = TFFTRectPlan{};
}

void FFTBandCreate(TFFTBandPlan& plan, int n, int first, int count) {
  plan = TFFTBandPlan{};
  if (n < 2 || first < 0 || count < 1 || first > n - count) throw EKelvoError("FFTBandCreate: invalid band");
  std::lock_guard<std::recursive_mutex> g(FftLock());
  (void)EnsureFFTWThreads();
  const double bytes = static_cast<double>(n) * static_cast<double>(n) * 16.0;
  TComplexSample* data = AllocateTransformArray(bytes);
  if (!data) throw EOutOfMemory("FFTBandCreate: buffer allocation failed");
  try {
    EnsurePlanningRoom(bytes);
  } catch (...) {
    fftw_free(data);
    throw;
  }
  const std::size_t at = static_cast<std::size_t>(first);
  fftw_plan columnPlan =
      PlanQuickly(LineProblem(n, count, false, FFTW_FORWARD, at, at, true, gThreadCount), data, nullptr);
  fftw_plan rowPlan = columnPlan
                          ? PlanQuickly(LineProblem(n, n, true, FFTW_FORWARD, 0, 0, true, gThreadCount), data, nullptr)
                          : nullptr;
  if (!rowPlan || !columnPlan) {
    if (columnPlan) fftw_destroy_plan(columnPlan);
    fftw_free(data);
    throw EOutOfMemory(Fmt("FFTBandCreate: plan creation failed (%d x %d)", n, n));
  }
  plan.N = n;
  plan.First = first;
  plan.Count = count;
  plan.ColumnPlan = columnPlan;
  plan.RowPlan = rowPlan;
  plan.Buffer = data;
}

void FFTBandExecute(TFFTBandPlan& plan) {
  if (!plan.Buffer || !plan.RowPlan || !plan.ColumnPlan) throw EKelvoError("FFTBandExecute: plan not created");
  fftw_execute(plan.ColumnPlan);
  fftw_execute(plan.RowPlan);
  gFftExecutions.fetch_add(1, std::memory_order_relaxed);
}

void FFTBandEnableAdjoint(TFFTBandPlan& plan) {
  if (!plan.Buffer || !plan.RowPlan || !plan.ColumnPlan) throw EKelvoError("FFTBandEnableAdjoint: plan not created");
  if (plan.AdjointRowPlan && plan.AdjointColumnPlan) return;
  std::lock_guard<std::recursive_mutex> g(FftLock());
  int n = plan.N;
  EnsurePlanningRoom(static_cast<double>(n) * static_cast<double>(n) * 16.0);
  const std::size_t at = static_cast<std::size_t>(plan.First);
  // The planner may overwrite the buffer: it is scratch between transforms.
  fftw_plan rows = PlanQuickly(LineProblem(n, n, true, FFTW_BACKWARD, 0, 0, true, gThreadCount), plan.Buffer, nullptr);
  fftw_plan columns = rows ? PlanQuickly(LineProblem(n, plan.Count, false, FFTW_BACKWARD, at, at, true, gThreadCount),
                                         plan.Buffer, nullptr)
                           : nullptr;
  if (!rows || !columns) {
    if (rows) fftw_destroy_plan(rows);
    throw EOutOfMemory(Fmt("FFTBandEnableAdjoint: plan creation failed (%d x %d)", n, n));
  }
  plan.AdjointRowPlan = rows;
  plan.AdjointColumnPlan = columns;
}

void FFTBandExecuteAdjoint(TFFTBandPlan& plan) {
  if (!plan.Buffer || !plan.AdjointRowPlan || !plan.AdjointColumnPlan)
    throw EKelvoError("FFTBandExecuteAdjoint: plan not created");
  fftw_execute(plan.AdjointRowPlan);
  fftw_execute(plan.AdjointColumnPlan);
  gFftExecutions.fetch_add(1, std::memory_order_relaxed);
}

void FFTPupilCreate(TFFTPupilPlan& plan, int n, int first, int count, bool backward, int threads) {
  plan = TFFTPupilPlan{};
  if (n < 2 || first < 0 || count < 1 || first > n - count) throw EKelvoError("FFTPupilCreate: invalid band");
  std::lock_guard<std::recursive_mutex> g(FftLock());
  const int useThreads = PlanThreads(threads);
  TComplexSample* buffers[4];
  const int bufferCount = backward ? 4 : 3;
  AllocateTransformArrays(buffers, bufferCount, n, "FFTPupilCreate");
  auto freeAll = [&] {
    for (TComplexSample* q : buffers)
      if (q) fftw_free(q);
  };
  const std::size_t at = static_cast<std::size_t>(first) * static_cast<std::size_t>(n);
  if (gPlanWithNThreads && useThreads != gThreadCount) gPlanWithNThreads(useThreads);
  // Planning may write the arrays: they are cleared afterwards.
  fftw_plan plans[4] = {nullptr, nullptr, nullptr, nullptr};
  plans[0] = PlanQuickly(LineProblem(n, count, true, FFTW_FORWARD, at, at, false, useThreads), buffers[0], buffers[1]);
  if (plans[0])
    plans[1] = PlanQuickly(LineProblem(n, n, false, FFTW_FORWARD, 0, 0, false, useThreads, FFTW_PRESERVE_INPUT),
                           buffers[1], buffers[2]);
  if (backward && plans[1]) {
    plans[2] = PlanQuickly(LineProblem(n, n, false, FFTW_BACKWARD, 0, 0, true, useThreads), buffers[3], nullptr);
    if (plans[2])
      plans[3] = PlanQuickly(LineProblem(n, count, true, FFTW_BACKWARD, at, at, true, useThreads), buffers[3], nullptr);
  }
  if (gPlanWithNThreads && useThreads != gThreadCount) gPlanWithNThreads(gThreadCount);
  if (!plans[1] || (backward && !plans[3])) {
    for (fftw_plan q : plans)
      if (q) fftw_destroy_plan(q);
    freeAll();
    throw EOutOfMemory(Fmt("FFTPupilCreate: plan creation failed (%d x %d)", n, n));
  }
  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  for (int i = 0; i < bufferCount; ++i) ZeroTransformArray(buffers[i], cells);
  plan.N = n;
  plan.First = first;
  plan.Count = count;
  plan.Threads = useThreads;
  plan.RowPlan = plans[0];
  plan.ColumnPlan = plans[1];
  plan.BackColumnPlan = plans[2];
  plan.BackRowPlan = plans[3];
  plan.Input = buffers[0];
  plan.Rows = buffers[1];
  plan.Output = buffers[2];
  plan.Back = buffers[3];
}

void FFTPupilExecute(TFFTPupilPlan& plan) {
  if (!plan.Input || !plan.RowPlan || !plan.ColumnPlan) throw EKelvoError("FFTPupilExecute: plan not created");
  fftw_execute(plan.RowPlan);
  fftw_execute(plan.ColumnPlan);
  gFftExecutions.fetch_add(1, std::memory_order_relaxed);
}

void FFTPupilExecuteBackward(TFFTPupilPlan& plan) {
  if (!plan.Back || !plan.BackRowPlan || !plan.BackColumnPlan)
    throw EKelvoError("FFTPupilExecuteBackward: plan not created");
  fftw_execute(plan.BackColumnPlan);
  fftw_execute(plan.BackRowPlan);
  gFftExecutions.fetch_add(1, std::memory_order_relaxed);
}

void FFTPupilFree(TFFTPupilPlan& plan) {
  {
    std::lock_guard<std::recursive_mutex> g(FftLock());
    for (fftw_plan_s* q : {plan.RowPlan, plan.ColumnPlan, plan.BackColumnPlan, plan.BackRowPlan})
      if (q) fftw_destroy_plan(q);
    for (TComplexSample* b : {plan.Input, plan.Rows, plan.Output, plan.Back})
      if (b) fftw_free(b);
  }
  plan = TFFTPupilPlan{};
}

namespace {

// The wanted rows of a pruned plan as up to two linear ranges (the cyclic range
// split where it wraps past the last row).
int PrunedRowRanges(const TFFTPrunedPlan& plan, int first[2], int count[2]) {
  const int n = plan.N, end = plan.RowStart + plan.RowCount;
  first[0] = plan.RowStart;
  count[0] = std::min(end, n) - plan.RowStart;
  if (end <= n) return 1;
  first[1] = 0;
  count[1] = end - n;
  return 2;
}

// Zeroes the pupil's columns of Data in the rows From .. To - 1.
void ClearColumns(TComplexSample* data, int n, int colFirst, int colCount, int from, int to) {
  const std::size_t bytes = static_cast<std::size_t>(colCount) * sizeof(TComplexSample);
  for (int r = from; r < to; ++r)
    std::memset(static_cast<void*>(data + static_cast<std::size_t>(r) * n + colFirst), 0, bytes);
}

}  // namespace

void FFTPrunedCreate(TFFTPrunedPlan& plan, int n, int colFirst, int colCount, int rowStart, int rowCount, bool adjoint,
                     int threads, bool measureNow) {
  plan = TFFTPrunedPlan{};
  if (n < 2 || colFirst < 0 || colCount < 1 || colFirst > n - colCount || rowStart < 0 || rowStart >= n ||
      rowCount < 1 || rowCount > n)
    throw EKelvoError("FFTPrunedCreate: invalid band");
  std::lock_guard<std::recursive_mutex> g(FftLock());
  const int useThreads = PlanThreads(threads);
  TComplexSample* buffers[4];
  AllocateTransformArrays(buffers, adjoint ? 4 : 2, n, "FFTPrunedCreate");
  auto freeAll = [&] {
    for (TComplexSample* q : buffers)
      if (q) fftw_free(q);
  };
  plan.N = n;
  plan.ColFirst = colFirst;
  plan.ColCount = colCount;
  plan.RowStart = rowStart;
  plan.RowCount = rowCount;
  int first[2] = {0, 0}, count[2] = {0, 0};
  const int ranges = PrunedRowRanges(plan, first, count);
  const std::size_t col = static_cast<std::size_t>(colFirst);
  auto rowAt = [n](int r) { return static_cast<std::size_t>(r) * static_cast<std::size_t>(n); };
  if (gPlanWithNThreads && useThreads != gThreadCount) gPlanWithNThreads(useThreads);
  // Planning may write the arrays: they are cleared afterwards.
  fftw_plan made[6] = {nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  bool ok = (made[0] = PlanQuickly(LineProblem(n, colCount, false, FFTW_FORWARD, col, col, true, useThreads),
                                   buffers[0], nullptr, measureNow)) != nullptr;
  for (int k = 0; ok && k < ranges; ++k)
    ok = (made[1 + k] = PlanQuickly(
              LineProblem(n, count[k], true, FFTW_FORWARD, rowAt(first[k]), rowAt(first[k]), false, useThreads),
              buffers[0], buffers[1], measureNow)) != nullptr;
  if (adjoint) {
    for (int k = 0; ok && k < ranges; ++k)
      ok = (made[3 + k] = PlanQuickly(
                LineProblem(n, count[k], true, FFTW_BACKWARD, rowAt(first[k]), rowAt(first[k]), false, useThreads),
                buffers[2], buffers[3], measureNow)) != nullptr;
    ok = ok && (made[5] = PlanQuickly(LineProblem(n, colCount, false, FFTW_BACKWARD, col, col, true, useThreads),
                                      buffers[3], nullptr, measureNow)) != nullptr;
  }
  if (gPlanWithNThreads && useThreads != gThreadCount) gPlanWithNThreads(gThreadCount);
  if (!ok) {
    for (fftw_plan q : made)
      if (q) fftw_destroy_plan(q);
    freeAll();
    plan = TFFTPrunedPlan{};
    throw EOutOfMemory(Fmt("FFTPrunedCreate: plan creation failed (%d x %d)", n, n));
  }
  const std::size_t cells = static_cast<std::size_t>(n) * static_cast<std::size_t>(n);
  // Output is only ever written by the transforms; the others start as zeros.
  for (int i : {0, 2, 3})
    if (buffers[i]) ZeroTransformArray(buffers[i], cells);
  plan.Threads = useThreads;
  plan.ColumnPlan = made[0];
  plan.RowPlans[0] = made[1];
  plan.RowPlans[1] = made[2];
  plan.BackRowPlans[0] = made[3];
  plan.BackRowPlans[1] = made[4];
  plan.BackColumnPlan = made[5];
  plan.Field = buffers[0];
  plan.Output = buffers[1];
  plan.Back = buffers[2];
  plan.Work = buffers[3];
}

void FFTPrunedExecute(TFFTPrunedPlan& plan) {
  if (!plan.Field || !plan.ColumnPlan || !plan.RowPlans[0]) throw EKelvoError("FFTPrunedExecute: plan not created");
  fftw_execute(plan.ColumnPlan);
  for (fftw_plan_s* q : plan.RowPlans)
    if (q) fftw_execute(q);
  // The column pass wrote the pupil's columns in every row; nothing else of
  // the field was touched.
  ClearColumns(plan.Field, plan.N, plan.ColFirst, plan.ColCount, 0, plan.N);
  gFftExecutions.fetch_add(1, std::memory_order_relaxed);
}

void FFTPrunedExecuteAdjoint(TFFTPrunedPlan& plan) {
  if (!plan.Back || !plan.Work || !plan.BackColumnPlan || !plan.BackRowPlans[0])
    throw EKelvoError("FFTPrunedExecuteAdjoint: plan not created");
  for (fftw_plan_s* q : plan.BackRowPlans)
    if (q) fftw_execute(q);
  // The wanted rows of Work were just written whole; the others hold the last
  // column pass in the pupil's columns and must be zero for this one.
  int first[2] = {0, 0}, count[2] = {0, 0};
  const int ranges = PrunedRowRanges(plan, first, count);
  int from = 0;
  for (int k = ranges - 1; k >= 0; --k) {
    // Ranges in increasing row order: the wrapped part (from row 0) comes second.
    const int a = first[k], b = first[k] + count[k];
    ClearColumns(plan.Work, plan.N, plan.ColFirst, plan.ColCount, from, a);
    from = b;
  }
  ClearColumns(plan.Work, plan.N, plan.ColFirst, plan.ColCount, from, plan.N);
  fftw_execute(plan.BackColumnPlan);
  gFftExecutions.fetch_add(1, std::memory_order_relaxed);
}

void FFTPrunedFree(TFFTPrunedPlan& plan) {
  {
    std::lock_guard<std::recursive_mutex> g(FftLock());
    for (fftw_plan_s* q : {plan.ColumnPlan, plan.RowPlans[0], plan.RowPlans[1], plan.BackRowPlans[0],
                           plan.BackRowPlans[1], plan.BackColumnPlan})
      if (q) fftw_destroy_plan(q);
    for (TComplexSample* b : {plan.Field, plan.Output, plan.Back, plan.Work})
      if (b) fftw_free(b);
  }
  plan = TFFTPrunedPlan{};
}

void CyclicRowRange(int n, const std::vector<int>& cells, int& rowStart, int& rowCount) {
  rowStart = 0;
  rowCount = 1;
  if (n < 1 || cells.empty()) return;
  std::vector<char> used(static_cast<std::size_t>(n), 0);
  for (int c : cells) used[static_cast<std::size_t>(((c / n) % n + n) % n)] = 1;
  // The longest cyclic run of unused rows; the range is everything else.
  int bestLength = 0, bestEnd = 0, run = 0;
  for (int i = 0; i < 2 * n; ++i) {
    run = used[static_cast<std::size_t>(i % n)] ? 0 : std::min(run + 1, n);
    if (run > bestLength) {
      bestLength = run;
      bestEnd = i + 1;
    }
  }
  if (bestLength >= n) return;
  rowStart = bestEnd % n;
  rowCount = n - bestLength;
}

TComplexSample* AcquireFFT2DPupilInput(int n, const std::vector<int>& cells) {
  if (n < 2) throw EKelvoError("FFT2D buffer requires N >= 2.");
  const long long total = static_cast<long long>(n) * n;
  int first = n, last = -1;
  for (int c : cells) {
    if (c < 0 || c >= total) throw EKelvoError("FFT2D pupil cell outside the grid.");
    first = std::min(first, c / n);
    last = std::max(last, c / n);
  }
  if (last < 0) first = last = n / 2;
  std::lock_guard<std::recursive_mutex> g(FftLock());
  TFFTPupilPlan& plan = gPupil.plan;
  if (plan.N != n || first < plan.First || last >= plan.First + plan.Count) {
    DestroyPupilCache();
    RegisterFFTServiceShutdown();
    FFTPupilCreate(plan, n, first, last - first + 1);
  } else if (gPupil.cells != cells) {
    for (int c : gPupil.cells) plan.Input[c] = TComplexSample(0.0, 0.0);
  }
  gPupil.cells = cells;
  return plan.Input;
}

const TComplexSample* ExecuteFFT2DPupil() {
  std::lock_guard<std::recursive_mutex> g(FftLock());
  if (!gPupil.plan.Input) throw EKelvoError("FFT2D buffer not acquired.");
  FFTPupilExecute(gPupil.plan);
  return gPupil.plan.Output;
}

std::int64_t FFTExecutionCount() { return gFftExecutions.load(std::memory_order_relaxed); }

void FFTBandFree(TFFTBandPlan& plan) {
  {
    std::lock_guard<std::recursive_mutex> g(FftLock());
    if (plan.AdjointRowPlan) fftw_destroy_plan(plan.AdjointRowPlan);
    if (plan.AdjointColumnPlan) fftw_destroy_plan(plan.AdjointColumnPlan);
    if (plan.RowPlan) fftw_destroy_plan(plan.RowPlan);
    if (plan.ColumnPlan) fftw_destroy_plan(plan.ColumnPlan);
    if (plan.Buffer) fftw_free(plan.Buffer);
  }
  plan = TFFTBandPlan{};
}

int UsableCoreCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) return std::max(1, CPU_COUNT(&set));
  return std::max(1, static_cast<int>(std::thread::hardware_concurrency()));
}

int FreeCoreCount() {
  const int usable = UsableCoreCount();
  // The fourth field of the load average is "runnable/total"; the runnable
  // count includes the thread asking.
  std::ifstream in("/proc/loadavg");
  double one = 0, five = 0, fifteen = 0;
  long long runnable = 0;
  char slash = 0;
  if (!(in >> one >> five >> fifteen >> runnable >> slash) || slash != '/') return usable;
  const long long busy = std::max(0LL, runnable - 1);
  return static_cast<int>(std::clamp<long long>(usable - busy, 1, usable));
}

int FftThreadsPerTask(int tasks) { return std::clamp(FreeCoreCount() / std::max(1, tasks), 1, 64); }

bool EnsureFFTWThreads() {
  std::lock_guard<std::recursive_mutex> g(FftLock());
  if (gThreadSetupDone) return gThreadsAvailable;
  gThreadSetupDone = true;
  // The thread functions live in FFTW's threads library; it is linked into the
  // program when the build found it, otherwise it is looked for by name and kept.
  void* init = dlsym(RTLD_DEFAULT, "fftw_init_threads");
  void* nthreads = dlsym(RTLD_DEFAULT, "fftw_plan_with_nthreads");
  if (!init || !nthreads) {
    if (void* lib = dlopen("libfftw3_threads.so.3", RTLD_NOW | RTLD_GLOBAL)) {
      init = dlsym(lib, "fftw_init_threads");
      nthreads = dlsym(lib, "fftw_plan_with_nthreads");
    }
  }
  gPlanWithNThreads = reinterpret_cast<void (*)(int)>(nthreads);
  if (init && nthreads) gThreadsAvailable = reinterpret_cast<int (*)()>(init)() != 0;
  return gThreadsAvailable;
}

int SetFFTThreads(int count) {
  count = std::clamp(count, 1, 64);
  std::lock_guard<std::recursive_mutex> g(FftLock());
  if (count > 1 && !EnsureFFTWThreads()) count = 1;
  if (count != gThreadCount) {
    if (gPlanWithNThreads) gPlanWithNThreads(count);
    gThreadCount = count;
    DestroySquareCache();
    DestroyPupilCache();
  }
  return gThreadCount;
}

int GetFFTThreads() {
  std::lock_guard<std::recursive_mutex> g(FftLock());
  return gThreadCount;
}

bool ImportFFTWWisdom(const std::string& fileName) {
  if (!FileExists(fileName)) return false;
  std::lock_guard<std::recursive_mutex> g(FftLock());
  (void)EnsureFFTWThreads();
  std::ifstream in(fileName, std::ios::binary);
  if (!in) throw EKelvoError("Cannot open the file " + fileName + ": " + std::strerror(errno) + ".");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) throw EKelvoError("Cannot read the file " + fileName + ".");
  if (text.empty()) return false;
  return fftw_import_wisdom_from_string(text.c_str()) != 0;
}

int FFTPlansAwaitingMeasurement() {
  std::lock_guard<std::recursive_mutex> g(FftLock());
  return static_cast<int>(gUnmeasured.size());
}

bool ExportFFTWWisdom(const std::string& fileName, bool measureWaiting) {
  return ExportFFTWWisdomWithin(fileName, measureWaiting ? -1.0 : 0.0);
}

bool ExportFFTWWisdomWithin(const std::string& fileName, double measureBudgetMs) {
  std::lock_guard<std::recursive_mutex> g(FftLock());
  if (measureBudgetMs != 0) MeasureUnmeasured(measureBudgetMs);
  char* raw = fftw_export_wisdom_to_string();
  if (!raw) return false;
  std::string text(raw);
  std::free(raw);
  std::string errorText;
  if (!WriteFileSafely(fileName, text, errorText))
    throw EKelvoError("Cannot write the file " + fileName + " (" + errorText + ").");
  return true;
}

void FinaliseFFTService() {
  std::lock_guard<std::recursive_mutex> g(FftLock());
  DestroySquareCache();
  DestroyPupilCache();
}

namespace {
void EndFFTServiceUnit() {
  FinaliseFFTService();
  // A later start of the program's units registers the step again at first use.
  gShutdownRegistered.store(false);
}
}  // namespace

void RegisterFFTServiceShutdown() {
  if (!gShutdownRegistered.exchange(true)) AddImagingFinaliseStep(EndFFTServiceUnit);
}

void InstallGpuFftDispatch(const TGpuFftDispatch& dispatch) {
  std::lock_guard<std::mutex> g(gDispatchLock);
  gDispatch = dispatch;
}

int ActiveGpuFftMode() {
  const int m = gGpuFftModeOverride.load();
  return m < 0 ? GpuFftMode : m;
}

void SetGpuFftModeForTesting(int mode) { gGpuFftModeOverride.store(mode < 0 ? -1 : mode); }
