// The GPU road of the diffraction-model fit: the one cached solver-library
// context that survives from one fit to the next, the device-memory check and
// the upload of a fit's tables, and the search through the library.
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <string>

#include "compute/DiffractionGpuContext.h"
#include "compute/WfsolveCudaBackend.h"
#include "diffraction/RoddierDmSearch.h"
#include "imaging/EnvSettings.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "wfsolve_dm_search.h"

namespace {

// The cache and its key; touched only under the lock (the counters excepted).
struct TDmCache {
  std::mutex Lock;
  std::unique_ptr<TWfsolveCudaContext> Context;
  // These scalars, with precision and subsamples, decide whether the context can be reused at all.
  // The tables below only decide whether the pupil geometry must be uploaded again.
  int N = 0, Width = 0, Height = 0, PointCount = 0;
  double WavelengthNm = 0;
  int Precision = 0;
  int Subsamples = 1;
  TIntArray PupilCell, MapX0, MapY0;
  TDoubleVector MapFx, MapFy;
};

TDmCache& Cache() {
  // A function-local static is built on first use, and the language makes that first call
  // thread-safe.
  static TDmCache cache;
  return cache;
}

// Both counters move only after a complete upload, so failed attempts are not counted.
int gCreated = 0;
int gReused = 0;

void ClearKeyTables(TDmCache& c) {
  c.PupilCell.clear();
  c.MapX0.clear();
  c.MapY0.clear();
  c.MapFx.clear();
  c.MapFy.clear();
}

// RODDIER_GPU_FREE_MB caps the free memory when it holds a number >= 0.
void ApplyFreeCap(double& freeMiB) {
  const std::string text = EnvString("RODDIER_GPU_FREE_MB");
  double v = 0;
  // Written as !(v >= 0) so that NaN is refused along with negative numbers; the reported figure
  // then stays as it is.
  if (text.empty() || !TryParseFloat(text, v) || !(v >= 0)) return;
  // The cap can only lower a reported amount: a setting of 4096 turns 8000 into 4096 but leaves
  // 2000 alone.
  freeMiB = std::min(static_cast<double>(static_cast<float>(v)), std::max(freeMiB, 0.0));
}

}  // namespace

// Defined where the context header is included, since destroying a unique_ptr needs the complete
// type.
TDmGpuRun::TDmGpuRun() = default;
TDmGpuRun::~TDmGpuRun() = default;

bool DmSolvesStayOnCpu() {
  if (EnvIsOne("RODDIER_FORCE_CPU")) return true;
  std::string reason;
  return !EnsureBackend(reason);
}

bool CudaContextReuseEnabled() { return EnvString("WFSOLVE_CUDA_NO_CONTEXT_REUSE") != "1"; }

void GetCudaContextStats(int& created, int& reused) {
  created = gCreated;
  reused = gReused;
}

// Moves the context out of the cache, so the caller is its sole owner and a second fit at the same
// time finds the cache empty. On a key mismatch the old context is destroyed here, before the
// caller creates another. tablesEqual can be true only when a context is returned.
std::unique_ptr<TWfsolveCudaContext> TakeCachedDmContext(const TSimContext& ctx, bool& tablesEqual) {
  tablesEqual = false;
  TDmCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.Lock);
  if (!c.Context || !CudaContextReuseEnabled()) {
    c.Context.reset();
    return nullptr;
  }
  const bool keyEqual = c.N == ctx.N && c.Width == ctx.Width && c.Height == ctx.Height &&
                        c.PointCount == ctx.PointCount && c.WavelengthNm == ctx.WavelengthNm &&
                        ActiveGpuPrecision() == c.Precision && std::max(1, ctx.Subsamples) == c.Subsamples;
  if (!keyEqual) {
    c.Context.reset();
    return nullptr;
  }
  tablesEqual = IntArraysEqual(c.PupilCell, ctx.PupilCell) && IntArraysEqual(c.MapX0, ctx.MapX0) &&
                IntArraysEqual(c.MapY0, ctx.MapY0) && DoubleArraysEqual(c.MapFx, ctx.MapFx) &&
                DoubleArraysEqual(c.MapFy, ctx.MapFy);
  return std::move(c.Context);
}

// Takes ownership and leaves the caller's pointer null; a context still in the cache is destroyed.
// The key is copied from ctx, so it must be the same ctx the context was set up with. A null
// context leaves the cache unchanged.
void StoreCachedDmContext(std::unique_ptr<TWfsolveCudaContext>& context, const TSimContext& ctx) {
  if (!context) return;
  if (!CudaContextReuseEnabled()) {
    context.reset();
    return;
  }
  TDmCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.Lock);
  c.Context = std::move(context);
  c.N = ctx.N;
  c.Width = ctx.Width;
  c.Height = ctx.Height;
  c.PointCount = ctx.PointCount;
  c.WavelengthNm = ctx.WavelengthNm;
  c.Precision = ActiveGpuPrecision();
  c.Subsamples = std::max(1, ctx.Subsamples);
  c.PupilCell = ctx.PupilCell;
  c.MapX0 = ctx.MapX0;
  c.MapY0 = ctx.MapY0;
  c.MapFx = ctx.MapFx;
  c.MapFy = ctx.MapFy;
}

void ReleaseCachedDmContext() {
  TDmCache& c = Cache();
  std::lock_guard<std::mutex> lock(c.Lock);
  c.Context.reset();
  ClearKeyTables(c);
}

// Adds up buffer sizes in bytes, at 4 or 8 bytes per real number. With N = 1024 in double
// precision the first term alone is 4 * 8 * 1024² bytes, or 32 MiB. The factors are doubles, so
// large grids cannot overflow an integer.
double EstimateDmGpuMemoryMiB(const TSimContext& ctx, int modeCount, int activePixels) {
  const int precision = ActiveGpuPrecision();
  const double b = (precision > 0) ? 4.0 : 8.0;
  const double n = ctx.N, wh = static_cast<double>(ctx.Width) * ctx.Height, p = ctx.PointCount;
  const double s = std::max(1, ctx.Subsamples);
  const double bytes = 4 * b * n * n + (4 * b + 12) * p + 5 * b * wh + (2 * b + 16) * 2 * s * s * wh +
                       (modeCount * b + 8) * activePixels;
  return bytes / 1048576.0;
}

// Returns false only when the memory is known to be too small. If the amount cannot be read, the
// fit goes ahead.
bool CheckDmGpuMemory(const TSimContext& ctx, int modeCount, int activePixels, TAdvancedDiagnostics& diag,
                      std::string& errorText) {
  errorText.clear();
  const double estimate = EstimateDmGpuMemoryMiB(ctx, modeCount, activePixels);
  diag.GpuEstimateMiB = estimate;
  double freeMiB = -1, totalMiB = 0;
  if (!GpuMemoryInfo(freeMiB, totalMiB)) return true;
  ApplyFreeCap(freeMiB);
  diag.GpuFreeMiB = freeMiB;
  diag.GpuTotalMiB = totalMiB;
  // A tenth of the free memory is kept in reserve: 2000 MiB free admits an estimate of up to 1800
  // MiB.
  if (freeMiB < 0 || 0.9 * freeMiB >= estimate) return true;
  // The cached context itself occupies device memory, so it is given up and the free amount read
  // again before the fit is refused. If the second reading fails, the first one stands.
  ReleaseCachedDmContext();
  double f2 = freeMiB, t2 = totalMiB;
  if (GpuMemoryInfo(f2, t2)) {
    freeMiB = f2;
    totalMiB = t2;
  }
  ApplyFreeCap(freeMiB);
  diag.GpuFreeMiB = freeMiB;
  diag.GpuTotalMiB = totalMiB;
  if (freeMiB < 0 || 0.9 * freeMiB >= estimate) return true;
  errorText =
      Fmt("not enough free GPU memory: DM needs about %.0f MiB, free %.0f of %.0f MiB", estimate, freeMiB, totalMiB);
  return false;
}

// Prepares a cached or new context for this fit. Any failure destroys it, so a half-filled context
// cannot get back into the cache. After a failure the caller finds context null and the cause in
// errorText.
bool UploadDmContext(const TSimContext& ctx, const TIntArray& xs, const TIntArray& ys, const TModes& modes,
                     const TDoubleImage& wavefront, const TDoubleImage& obsIntra, const TDoubleImage& obsExtra,
                     std::unique_ptr<TWfsolveCudaContext>& context, std::string& errorText, bool& reused) {
  errorText.clear();
  bool tablesEqual = false;
  context = TakeCachedDmContext(ctx, tablesEqual);
  reused = context != nullptr;
  bool ok = false;
  try {
    ok = true;
    if (!reused) {
      context = std::make_unique<TWfsolveCudaContext>();
      ok = context->CreateContext(ctx.N, ctx.Width, ctx.Height, ctx.PointCount, ctx.WavelengthNm);
      // A reused context needs no such call, because the subsample count is part of the cache key.
      if (ok && ctx.Subsamples > 1) ok = context->SetPixelSubsamples(ctx.Subsamples);
    }
    // Only the pupil geometry can be skipped, and only for a reused context with equal tables.
    // Planes, images, active pixels, modes and wavefront are sent for every fit.
    if (ok && !(reused && tablesEqual))
      ok = context->SetPupilGeometry(ctx.PupilCell, ctx.MapX0, ctx.MapY0, ctx.MapFx, ctx.MapFy);
    for (int p = 0; p < 2 && ok; ++p) {
      const TSimPlane& pl = ctx.Planes[p];
      ok = context->SetPlaneParams(p, pl.PhaseNm, pl.Cell00, pl.Cell10, pl.Cell01, pl.Cell11, pl.FracX, pl.FracY);
    }
    if (ok) ok = context->SetObservedImages(FlattenImage(obsIntra), FlattenImage(obsExtra));
    if (ok) ok = context->SetActivePixels(xs, ys);
    if (ok) ok = context->UploadModes(static_cast<int>(modes.size()), FlattenModesAtSamples(modes, xs, ys));
    if (ok) ok = context->SetWavefront(FlattenImage(wavefront));
  } catch (const std::exception& e) {
    ok = false;
    errorText = e.what();
  }
  if (!ok) {
    // The library's message must be read before the context holding it is destroyed.
    if (errorText.empty() && context) errorText = context->ErrorText();
    context.reset();
    return false;
  }
  if (reused)
    ++gReused;
  else
    ++gCreated;
  return true;
}

bool PrepareDmGpu(TDmSearchState& st, TAdvancedDiagnostics& diag, TDmGpuRun& gpu, std::string& reason) {
  reason.clear();
  std::string device;
  double memoryGiB = 0;
  if (!GpuSelfTest(device, memoryGiB, reason)) return false;
  const int modeCount = static_cast<int>(st.Modes.size()), active = static_cast<int>(st.Xs.size());
  // Must come before the upload: the check may empty the cache, from which the upload takes its
  // context.
  if (!CheckDmGpuMemory(st.Ctx, modeCount, active, diag, reason)) return false;
  bool reused = false;
  if (!UploadDmContext(st.Ctx, st.Xs, st.Ys, st.Modes, st.W, st.ObsIntra, st.ObsExtra, gpu.Context, reason, reused))
    return false;
  double contextMiB = 0, workMiB = 0;
  if (gpu.Context->GetContextMemory(contextMiB, workMiB)) {
    diag.GpuContextMiB = contextMiB;
    diag.GpuFftWorkMiB = workMiB;
  }
  const std::size_t tag = device.find(" [Vulkan]");
  // The tag is 9 characters long, with its leading space.
  if (tag != std::string::npos) device.erase(tag, 9);
  diag.Backend = Fmt("%s: %s (%.1f GB) %s", GpuBackendName(), device, memoryGiB, GpuPrecisionName());
  diag.ContextReused = reused;
  return true;
}

namespace {

// The library asks this before every trial of its search, on the fit's thread.
int32_t DmSearchStopRequested(void*) {
  // No exception may pass through the library that calls this, so a failing query counts as "go
  // on".
  try {
    return CalculationStopRequested() ? 1 : 0;
  } catch (...) {
    return 0;
  }
}

}  // namespace

// Runs the whole search in the library and copies the outcome back. The search state is written
// only after all checks have passed, so after a false return a search on the CPU can start from
// unchanged values.
bool RunDmGpuSearch(TDmSearchState& st, const TAdvancedOptions& options, TAdvancedDiagnostics& diag, TDmGpuRun& gpu,
                    std::string& reason) {
  const bool adaptive = options.Optimizer == TAdvancedOptimizer::aoAdaptiveParabolic;
  CudaOptimizeOptions o{};
  o.mode = adaptive ? 1 : 0;
  o.max_iterations = options.MaxPasses;
  o.initial_step = options.InitialStepNm;
  o.min_step = options.MinStepNm;
  o.plane_tolerance = WFSOLVE_DM_PLANE_TOLERANCE;
  o.min_relative_improvement = WFSOLVE_DM_MIN_RELATIVE_IMPROVEMENT;
  o.patience = WFSOLVE_DM_PATIENCE;
  o.stop_requested = DmSearchStopRequested;
  CudaOptimizeResult r{};
  TDoubleVector w(static_cast<std::size_t>(st.Ctx.Width) * st.Ctx.Height);
  ThrowIfCalculationStopped();
  if (!gpu.Context->Optimize(o, r) || !gpu.Context->GetWavefront(w)) {
    reason = gpu.Context->ErrorText();
    // The context goes first, so it is not kept when the next call throws.
    gpu.Context.reset();
    // A stopped search is no reason to search again on the CPU.
    ThrowIfCalculationStopped();
    return false;
  }
  // A search that hands back a non-finite objective or map is a failed search.
  bool finite = std::isfinite(r.final_sse) && std::isfinite(r.initial_sse);
  for (double v : w) finite = finite && std::isfinite(v);
  if (!finite) {
    reason = "Optimize wavefront: the GPU search returned values that are not finite";
    gpu.Context.reset();
    return false;
  }
  st.F = r.final_sse;
  st.FI = r.final_sse_intra;
  st.FE = r.final_sse_extra;
  st.Evaluations = r.evaluations;
  diag.Passes = r.iterations;
  diag.ObjectiveStart = r.initial_sse;
  diag.ObjectiveStartIntra = r.initial_sse_intra;
  diag.ObjectiveStartExtra = r.initial_sse_extra;
  diag.SearchMethod = adaptive ? "adaptive parabolic (CUDA)" : "fixed step (CUDA)";
  UnflattenInto(st.W, w, st.Ctx.Width, st.Ctx.Height);
  return true;
}

// Ends the GPU part of a fit: a context that served is handed to the cache for the next fit, any
// other is destroyed. After a failed search the pointer is already null and both branches do
// nothing.
void FinishDmGpu(TDmSearchState& st, TDmGpuRun& gpu, bool used) {
  if (used)
    StoreCachedDmContext(gpu.Context, st.Ctx);
  else
    gpu.Context.reset();
}
