// Complex images and the one service through which the program runs
// two-dimensional discrete Fourier transforms on the CPU: a thin, locked layer
// over FFTW 3 in double precision.
//
// Four ways to use it:
// - FFT2D on a whole square TComplexImage (forward unscaled, inverse scaled by
//   1/N^2, so forward then inverse returns the input);
// - the shared square buffer, filled and read by the caller while it holds the
//   FFT lock (LockFFT, AcquireFFT2DBuffer, ExecuteFFT2DBuffer, UnlockFFT);
// - rectangular plans that a caller owns (FFTRectCreate/Execute/Free);
// - FFTW's thread count and its wisdom file.
//
// The FFT lock is re-entrant and guards every FFTW planning and plan destruction,
// the square plan cache with its buffer, the thread count and the wisdom. FFTW's
// planner is never entered by two threads at once. Executing a caller-owned
// rectangular plan takes no lock.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/ImageTypes.h"

struct fftw_plan_s;

// 0: every transform runs on FFTW. 1: FFT2D may hand square transforms to the GPU
// FFT library, which must compute in FP64. Any other value: GPU without that
// demand. Off in the program; tests switch the mode through
// SetGpuFftModeForTesting.
constexpr int GpuFftMode = 0;
// The smallest number of samples (N x N) that the GPU-FFT mode sends to the GPU.
constexpr int GpuFftMinPixels = 65536;

// The name of FFTW's wisdom file in the per-program configuration folder.
constexpr const char* FFTWWisdomFileName = "RoddierFFTW.wisdom";

bool IsPowerOfTwo(int n);
// The smallest power of two >= n. n < 1: "FFT dimension must be positive.";
// n above 2^30: "FFT dimension overflow.".
int NextPowerOfTwo(int n);
// The smallest even size >= n whose prime factors are all at most LargestFactor
// (5: what every FFT library here handles; 7: FFTW's fast sizes). Sizes like
// these cost about what a power of two does and are often half its area.
// n < 1: "FFT dimension must be positive."; n above 2^30: "FFT dimension
// overflow.".
int NextSmoothFftSize(int n, int largestFactor);
bool IsSmoothFftSize(int n, int largestFactor);
// Height rows of Width samples; samples that existed before keep their place and
// value, new ones are 0. Negative sizes: "Negative complex image dimension."
// (image unchanged).
void AllocComplexImage(TComplexImage& image, int width, int height);
TComplexSample ComplexFromPolar(double r, double t);

// Square transform in place (sign -1 forward, +1 inverse). An empty image is left
// alone; 1 x 1 is returned unchanged. A non-square image raises "FFT2D requires a
// square grid for compatibility." and is not touched.
void FFT2D(TComplexImage& image, bool inverse);

// Two-dimensional transforms executed by this service since the start (square,
// shared buffer, rectangular and band plans), for benchmarks.
std::int64_t FFTExecutionCount();

void LockFFT();
void UnlockFFT();
// Holds the FFT lock for its lifetime.
class TFFTLock {
 public:
  TFFTLock() { LockFFT(); }
  ~TFFTLock() { UnlockFFT(); }
  TFFTLock(const TFFTLock&) = delete;
  TFFTLock& operator=(const TFFTLock&) = delete;
};

// The shared N x N buffer (row-major), planned for side N. Valid only while the
// caller holds the FFT lock: another side, an FFT2D of another side or a change
// of the thread count may free it. N < 2: "FFT2D buffer requires N >= 2.".
TComplexSample* AcquireFFT2DBuffer(int n);
// Transforms the shared buffer in place with the plan of the last acquired side;
// the inverse is scaled by 1/N^2. "FFT2D buffer not acquired." when nothing is
// planned.
void ExecuteFFT2DBuffer(bool inverse);

// A caller-owned rectangular plan: Height rows of Width samples in Buffer. A
// record of zeros means "no plan".
struct TFFTRectPlan {
  int Width = 0;
  int Height = 0;
  fftw_plan_s* ForwardPlan = nullptr;
  fftw_plan_s* BackwardPlan = nullptr;
  TComplexSample* Buffer = nullptr;
};

// Clears the record (a plan in it is not freed: free it first), then makes the
// buffer and both plans. A side below 2: "FFTRectCreate: size must be >= 2".
void FFTRectCreate(TFFTRectPlan& plan, int width, int height);
// In place and unnormalised in both directions: forward then inverse multiplies
// the data by Width * Height. No lock. "FFTRectExecute: plan not created" for a
// cleared record.
void FFTRectExecute(TFFTRectPlan& plan, bool inverse);
// Destroys the plans, frees the buffer and clears the record.
void FFTRectFree(TFFTRectPlan& plan);

// A caller-owned forward transform of an N x N block in Buffer (row-major)
// whose columns outside First .. First + Count - 1 are zero, as a pupil padded
// for its far field is: the strided column pass, the costly one, runs only over
// the band, then the rows are transformed whole. Unnormalised like the forward
// FFT2D; the values equal a 2-D transform to rounding.
struct TFFTBandPlan {
  int N = 0;
  int First = 0;
  int Count = 0;
  fftw_plan_s* ColumnPlan = nullptr;
  fftw_plan_s* RowPlan = nullptr;
  TComplexSample* Buffer = nullptr;
  // The adjoint (unnormalised backward) transform on the same buffer, made on
  // demand: the rows whole, then the columns of the band only, so that only
  // the band's columns of the result are valid.
  fftw_plan_s* AdjointRowPlan = nullptr;
  fftw_plan_s* AdjointColumnPlan = nullptr;
};
// Clears the record, then makes the buffer and both plans. N below 2 or a band
// outside the block: "FFTBandCreate: invalid band".
void FFTBandCreate(TFFTBandPlan& plan, int n, int first, int count);
// No lock; several plans may run at once on their own buffers. "FFTBandExecute:
// plan not created" for a cleared record.
void FFTBandExecute(TFFTBandPlan& plan);
// Makes the adjoint plans of a created band plan (once; later calls keep them).
void FFTBandEnableAdjoint(TFFTBandPlan& plan);
// The conjugate transpose of FFTBandExecute, read back on the band's columns:
// for any X and Y, <Y, forward X> = <adjoint Y, X> when X is zero outside the
// band. No lock. "FFTBandExecuteAdjoint: plan not created" without its plans.
void FFTBandExecuteAdjoint(TFFTBandPlan& plan);
void FFTBandFree(TFFTBandPlan& plan);

// A caller-owned forward transform of an N x N pupil field that is zero outside
// the rows First .. First + Count - 1 (row-major), out of place: the caller
// writes the field into Input, whose other cells stay as the caller left them
// (so a pupil written at the same cells again needs no clearing), the rows are
// transformed over the band only, then the columns whole into Output.
// Unnormalised like the forward FFT2D; the values equal a 2-D transform to
// rounding. Made with the thread count in force; executing takes no lock, and
// several plans may run at once.
// With Backward, the plan also has the adjoint's way back: Back (N x N) is
// transformed inversely, the columns whole, then the rows of the band only, in
// place and unnormalised; rows outside the band are then not the transform.
struct TFFTPupilPlan {
  int N = 0;
  int First = 0;
  int Count = 0;
  int Threads = 1;
  fftw_plan_s* RowPlan = nullptr;
  fftw_plan_s* ColumnPlan = nullptr;
  fftw_plan_s* BackColumnPlan = nullptr;
  fftw_plan_s* BackRowPlan = nullptr;
  TComplexSample* Input = nullptr;
  TComplexSample* Rows = nullptr;
  TComplexSample* Output = nullptr;
  TComplexSample* Back = nullptr;
};
// Clears the record, then makes the zeroed buffers and the plans, with Threads
// FFTW threads (0: the count in force; clamped to what FFTW offers). N below 2
// or a band outside the block: "FFTPupilCreate: invalid band".
void FFTPupilCreate(TFFTPupilPlan& plan, int n, int first, int count, bool backward = false, int threads = 0);
// "FFTPupilExecute: plan not created" for a cleared record.
void FFTPupilExecute(TFFTPupilPlan& plan);
// "FFTPupilExecuteBackward: plan not created" without the way back.
void FFTPupilExecuteBackward(TFFTPupilPlan& plan);
void FFTPupilFree(TFFTPupilPlan& plan);

// A caller-owned transform pair of an N x N pupil field whose non-zero
// samples lie in the columns ColFirst .. ColFirst + ColCount - 1, of which only
// the rows of one cyclic range RowStart .. RowStart + RowCount - 1 (mod N) are
// wanted (a detector window around cell 0, which may wrap). Both ways run only
// what they need: the strided pass in place over the pupil's columns, the
// contiguous one over the wanted rows, out of place; no array is filled whole.
//
// Forward (FFTPrunedExecute): the caller writes the field into Field, which
// is zero elsewhere; the wanted rows of its unnormalised forward 2-D transform
// land in Output (other rows are not written), and Field is all zero again.
// Adjoint (FFTPrunedExecuteAdjoint, with Adjoint at creation): the caller
// writes cells of the wanted rows of Back, which is zero elsewhere (and clears
// them again itself); the unnormalised inverse 2-D transform lands in Work,
// valid in the pupil's columns. For any X zero outside those columns and any Y
// zero outside those rows, <Y, forward X> = <adjoint Y, X>.
// Made with Threads FFTW threads; executing takes no lock, and several plans
// may run at once on their own arrays.
struct TFFTPrunedPlan {
  int N = 0;
  int ColFirst = 0, ColCount = 0;
  int RowStart = 0, RowCount = 0;
  int Threads = 1;
  fftw_plan_s* ColumnPlan = nullptr;
  fftw_plan_s* RowPlans[2] = {nullptr, nullptr};
  fftw_plan_s* BackRowPlans[2] = {nullptr, nullptr};
  fftw_plan_s* BackColumnPlan = nullptr;
  TComplexSample* Field = nullptr;
  TComplexSample* Output = nullptr;
  TComplexSample* Back = nullptr;
  TComplexSample* Work = nullptr;
};
// Clears the record, then makes the buffers and the plans (Threads 0: the count
// in force; clamped to what FFTW offers). With MeasureNow a plan the wisdom
// does not hold is measured at once rather than estimated: for a caller that
// runs it so often that measuring pays within its own run (and whose values
// are then those of every later run, which finds the plan in the wisdom).
// N below 2, columns outside the grid, or a row range that is empty, longer
// than N or starts outside the grid: "FFTPrunedCreate: invalid band".
void FFTPrunedCreate(TFFTPrunedPlan& plan, int n, int colFirst, int colCount, int rowStart, int rowCount,
                     bool adjoint = false, int threads = 0, bool measureNow = false);
// "FFTPrunedExecute: plan not created" for a cleared record.
void FFTPrunedExecute(TFFTPrunedPlan& plan);
// "FFTPrunedExecuteAdjoint: plan not created" without the adjoint's plans.
void FFTPrunedExecuteAdjoint(TFFTPrunedPlan& plan);
void FFTPrunedFree(TFFTPrunedPlan& plan);
// The smallest cyclic range of rows (mod N) that holds every row of Cells
// (row * N + column): RowStart and RowCount for FFTPrunedCreate. No cells: the
// single row 0.
void CyclicRowRange(int n, const std::vector<int>& cells, int& rowStart, int& rowCount);

// The shared pupil transform, for callers that hold the FFT lock: the input of
// side N, zero except at Cells, which the caller then fills (any other cell it
// writes must be one of Cells). The cells of the previous caller are cleared
// when they differ; nothing else is. Cells are row * N + column.
TComplexSample* AcquireFFT2DPupilInput(int n, const std::vector<int>& cells);
// Transforms what the last acquired input holds; the result (N x N, row-major)
// stays valid while the lock is held.
const TComplexSample* ExecuteFFT2DPupil();

// The cores this process may run on (its CPU affinity), at least 1.
int UsableCoreCount();
// The usable cores that no other runnable thread of the machine holds right
// now (from the kernel's count of runnable threads), at least 1.
int FreeCoreCount();
// FFTW threads for each of Tasks transforms that run side by side, so that
// together they take no more than the free cores (at least 1 each). The
// transforms' values do not depend on it.
int FftThreadsPerTask(int tasks);

// Whether FFTW's threads can be used (set up once per process).
bool EnsureFFTWThreads();
// Clamps Count to 1..64 (1 when FFTW has no threads), applies it to plans made
// from now on, empties the square cache when it changes, and returns the count
// in force. Existing rectangular plans keep their count.
int SetFFTThreads(int count);
int GetFFTThreads();

// False when the file is missing or empty or FFTW refuses its text; a file that
// exists but cannot be read raises.
bool ImportFFTWWisdom(const std::string& fileName);
// Writes FFTW's wisdom (replacing the file in one step). False when FFTW gives
// no text; a file that cannot be written raises. With MeasureWaiting the
// transforms planned so far without measured wisdom are measured first (that
// takes the planning time the jobs did not wait for), so that the file holds
// measured plans for them.
bool ExportFFTWWisdom(const std::string& fileName, bool measureWaiting = true);
// The same with a measuring budget in milliseconds: a waiting transform is
// measured only when the time its measuring is expected to take (judged from
// one execution of its estimated plan) still fits, so that a job's end waits
// no more than the budget for it; the others wait for a later writing. 0
// measures nothing, a negative budget everything.
bool ExportFFTWWisdomWithin(const std::string& fileName, double measureBudgetMs);
// Transforms are planned from the wisdom when it has a measured plan for them,
// otherwise estimated at once (RODDIER_FFT_MEASURE_NOW=1: measured at once, as
// before) and counted here until ExportFFTWWisdom measures them.
int FFTPlansAwaitingMeasurement();

// Destroys the square cache (part of the shut-down sequence; also safe to call
// at any other time). Registered with the imaging unit's end at first planning.
void FinaliseFFTService();
// Registers FinaliseFFTService with the imaging unit's end, once per start of
// the service. Units that end before the FFT service call it before they
// register their own step, so that their step runs first.
void RegisterFFTServiceShutdown();

// The GPU-FFT dispatch of FFT2D, supplied by the GPU FFT library binding (which
// lives above this library). Choice values: 0 CPU, 1 GPU, 2 GPU warm-up,
// 3 GPU timing, 4 CPU timing.
struct TGpuFftDispatch {
  int (*ChooseDevice)(int nx, int ny, bool inverse, bool requireFP64, int minPixels);
  bool (*Transform)(int nx, int ny, bool inverse, TComplexSample* data, std::string& errorText);
  void (*RecordTiming)(int nx, int ny, bool inverse, int choice, bool success, double milliseconds);
};
void InstallGpuFftDispatch(const TGpuFftDispatch& dispatch);
// The GPU-FFT mode in force: GpuFftMode unless a test has set another.
int ActiveGpuFftMode();
// Test seam: -1 returns to GpuFftMode.
void SetGpuFftModeForTesting(int mode);
