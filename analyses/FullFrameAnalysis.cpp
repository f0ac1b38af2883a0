// The per-star analysis of a full frame and the field result.
//
// Every selected star is solved on a small crop of about 1.55 disc diameters
// around its disc in each frame. The stars are independent: the SOR solves
// run on the worker pool when they stay on the CPU, SOR and diffraction model
// alike (each DM solve owns its transforms), each with its MTF figures from
// its own pruned transform. Everything that sums over stars (the field
// geometry, the means, the field maps) runs afterwards in list order, so a
// pooled run gives the same numbers as a serial one.
#include <algorithm>
#include <cmath>
#include <exception>
#include <limits>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "analyses/FullFrameUnit.h"
#include "analyses/MultiFrameSorStart.h"
#include "analyses/PairAnalysis.h"
#include "analyses/PairPreparation.h"
#include "diffraction/RoddierDm.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/MapSampling.h"
#include "roddier/OpticalAnalysis.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierPipeline.h"

namespace {

constexpr int kFieldGrid = 256;
constexpr double kFieldCentre = 127.5;
constexpr double kFieldRadius = 107.1;  // 0.42 x 255

struct TStarRun {
  const TDoubleImage& Intra;
  const TDoubleImage& Extra;
  const TInstrumentParams& Instrument;
  double Obstruction;
  int DefocusSign;
  const TFullFrameOptions& Options;
};

// Steps up to the solve. Fills the star's registration, geometry and result;
// raises what fails. The star is prepared as any pair is: its discs found in
// squares of about 1.55 disc diameters cut on whole pixels about the detected
// centres, centred by their centroids, the geometric disc (or the typed one),
// the diffraction model on the frames' own pixels.
void SolveStar(const TStarRun& run, TFullFrameStar& star, TAdvancedDiagnostics& diagnostics, std::string& note) {
  const TFullFrameOptions& o = run.Options;
  TPairPreparationOptions po;
  po.Obstruction = run.Obstruction;
  po.DefocusSign = run.DefocusSign;
  po.RotateExtra180 = o.RotateExtra180;
  po.DiscDiameterPx = o.DiscDiameterPx;
  po.MaxShiftPx = 0;  // the windows are cut about the matched centres
  po.WindowSide = StarCropSide(star, o.CropFactor, run.Intra.Width(), run.Intra.Height());
  if (po.WindowSide % 2 != 0) ++po.WindowSide;
  po.WindowSide = std::max(po.WindowSide, 16);
  po.IntraX = star.IntraX;
  po.IntraY = star.IntraY;
  po.ExtraX = star.ExtraX;
  po.ExtraY = star.ExtraY;
  TPairPreparation prepared;
  PreparePair(run.Intra, run.Extra, run.Instrument, po, prepared);
  const TPupilMappingResult& m = prepared.Mapping;
  TRegistrationResult& reg = star.Registration;
  reg = TRegistrationResult{};
  reg.IntraCrop = m.IntraImage;
  reg.ExtraCrop = m.ExtraImage;
  reg.ShiftX = m.OffsetX;
  reg.ShiftY = m.OffsetY;
  reg.Correlation = m.Correlation;
  reg.IntraCentreX = m.IntraCentreX;
  reg.IntraCentreY = m.IntraCentreY;
  reg.ExtraCentreX = m.ExtraCentreX;
  reg.ExtraCentreY = m.ExtraCentreY;
  reg.IntraRadiusPx = prepared.Geometry.DiscRadiusPx;
  reg.CentreMismatchPx = m.DiscCentreDistance;
  star.Geometry = prepared.Geometry;
  note = prepared.DiscNote;
  if (o.Model == 1) {
    prepared.Pair.PlaneDefocusIntraMm = o.Advanced.PlaneDefocusIntraMm;
    prepared.Pair.PlaneDefocusExtraMm = o.Advanced.PlaneDefocusExtraMm;
    prepared.Pair.SamplingScaleIntra = o.Advanced.SamplingScaleIntra;
    prepared.Pair.SamplingScaleExtra = o.Advanced.SamplingScaleExtra;
  }
  const TPairAnalysisOptions solve = FullFramePairOptions(o, run.DefocusSign);
  TPairAnalysisOutcome outcome;
  AnalyzePair(prepared.Pair, solve, outcome);
  star.Result = std::move(outcome.Wavefront);
  if (o.Model == 1) diagnostics = std::move(outcome.Diagnostics);
  star.RmsNm = star.Result.FilteredRmsNm;
  star.PvNm = star.Result.FilteredPvNm;
  star.Strehl = StrehlFromRms(star.RmsNm, run.Instrument.WavelengthNm);
  // The MTF figures come from the autocorrelation of the pupil function; no
  // one draws a star's PSF, so none is computed (a 2048 x 2048 transform per
  // star was most of a SOR field's time). No transform: this runs wherever
  // the star is solved.
  const TInstrumentParams& in = run.Instrument;
  ComputeMtfRecord(star.Result, true, in.WavelengthNm, star.Optical);
  star.Mtf10 = MtfAtFrequency(star.Optical, 10, in.ApertureMm, in.FocalLengthMm, in.WavelengthNm);
  star.Mtf20 = MtfAtFrequency(star.Optical, 20, in.ApertureMm, in.FocalLengthMm, in.WavelengthNm);
  star.Mtf40 = MtfAtFrequency(star.Optical, 40, in.ApertureMm, in.FocalLengthMm, in.WavelengthNm);
}

// The state after a successful solve (caller's thread).
void FinishStar(const TStarRun& run, TFullFrameStar& star, const TAdvancedDiagnostics& diagnostics,
                const std::string& note) {
  star.State = kStarSolved;
  star.Status = "solved";
  if (run.Options.Model == 1) {
    if (diagnostics.GridSize > 0) {
      star.Status = Fmt("solved, DM grid %d x %d", diagnostics.GridSize, diagnostics.GridSize);
      if (!diagnostics.GridProfileLabel.empty()) star.Status += " (" + diagnostics.GridProfileLabel + ")";
    }
    if (!diagnostics.KernelWarnings.empty()) star.Status += "; multi-plane kernel: " + diagnostics.KernelWarnings;
  }
  if (!note.empty()) star.Status += "; " + note;
}

// Where field-grid pixel (x, y) falls on a star's map of pupil radius R.
void StarMapPoint(const TDoubleImage& map, double radiusPx, int x, int y, double& sx, double& sy) {
  sx = ((x - kFieldCentre) / kFieldRadius) * radiusPx + (map.Width() - 1) / 2.0;
  sy = ((y - kFieldCentre) / kFieldRadius) * radiusPx + (map.Height() - 1) / 2.0;
}

void FailStar(TFullFrameStar& star, const std::string& message) {
  star.State = kStarFailed;
  star.Status = message.empty() ? std::string("The star could not be solved.") : message;
}

}  // namespace

TPairAnalysisOptions FullFramePairOptions(const TFullFrameOptions& o, int defocusSign) {
  TPairAnalysisOptions solve;
  SetPairSolveOptions(solve, PairSolveOptionsOf(o));
  solve.DefocusSign = defocusSign;
  if (o.Model != 1) return solve;
  // The DM road keeps the advanced options' own SOR start and order, the
  // star's removals and double pass.
  solve.Road = TPairRoad::prDm;
  solve.Dm = o.Advanced;
  TPairSolveOptions start = PairSolveOptionsOf(o.Advanced);
  start.Autocollimation = o.Autocollimation;
  SetRemovedModes(start, RemovedModesOf(o));
  SetPairSolveOptions(solve, start);
  // The model places each disc by its own tilts, on the frames' own pixels.
  solve.DmOnWholePixels = true;
  solve.JointFitSorStart = SolveSorStartPair;
  return solve;
}

int StarCropSide(const TFullFrameStar& star, double cropFactor, int frameWidth, int frameHeight) {
  const double r = std::max({star.IntraRadiusPx, star.ExtraRadiusPx, 4.0});
  const double s = std::max(2 * cropFactor * r, 32.0);
  const int n = static_cast<int>(std::ceil(s));
  return std::min(n, std::min(frameWidth, frameHeight) / 2);
}

double SampleBilinearOrZero(const TDoubleImage& frame, double x, double y) {
  if (!std::isfinite(x) || !std::isfinite(y)) return 0;
  const double fx = std::floor(x), fy = std::floor(y);
  if (fx < 0 || fy < 0 || fx + 1 >= frame.Width() || fy + 1 >= frame.Height()) return 0;
  const int x0 = static_cast<int>(fx), y0 = static_cast<int>(fy);
  const double tx = x - fx, ty = y - fy;
  const double* r0 = frame[y0];
  const double* r1 = frame[y0 + 1];
  return (1 - ty) * ((1 - tx) * r0[x0] + tx * r0[x0 + 1]) + ty * ((1 - tx) * r1[x0] + tx * r1[x0 + 1]);
}

TDoubleImage CropStarImage(const TDoubleImage& frame, double cx, double cy, int n) {
  if (n % 2 != 0) ++n;
  n = std::max(n, 16);
  TDoubleImage crop(n, n, 0.0);
  const double half = (n - 1) / 2.0;
  for (int i = 0; i < n; ++i)
    for (int j = 0; j < n; ++j) crop[i][j] = SampleBilinearOrZero(frame, cx + j - half, cy + i - half);
  return crop;
}

void MeanAndDeviation(const TDoubleValues& values, double& mean, double& deviation) {
  mean = 0;
  deviation = 0;
  if (values.empty()) return;
  double sum = 0;
  for (double v : values) sum += v;
  mean = sum / static_cast<double>(values.size());
  if (values.size() < 2) return;
  double ss = 0;
  for (double v : values) ss += (v - mean) * (v - mean);
  deviation = std::sqrt(ss / static_cast<double>(values.size() - 1));
}

double MaskRadius(const TByteMask& mask) {
  const double cx = (mask.Width() - 1) / 2.0, cy = (mask.Height() - 1) / 2.0;
  double r2 = -1;
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x]) r2 = std::max(r2, (x - cx) * (x - cx) + (y - cy) * (y - cy));
  return r2 < 0 ? 0 : std::sqrt(r2);
}

double SampleStarMap(const TDoubleImage& map, const TByteMask& mask, double radiusPx, int x, int y) {
  double sx = 0, sy = 0;
  StarMapPoint(map, radiusPx, x, y, sx, sy);
  return SampleMaskedBilinear(map, mask, sx, sy);
}

void UpdateFieldRmsPv(TWavefrontResult& r) {
  r.FilteredRmsNm = 0;
  r.FilteredPvNm = 0;
  double sum = 0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
  long long count = 0;
  for (int y = 0; y < r.Mask.Height(); ++y)
    for (int x = 0; x < r.Mask.Width(); ++x)
      if (r.Mask[y][x]) {
        const double v = r.FilteredMap[y][x];
        sum += v;
        lo = std::min(lo, v);
        hi = std::max(hi, v);
        ++count;
      }
  if (count == 0) return;
  const double mean = sum / static_cast<double>(count);
  double ss = 0;
  for (int y = 0; y < r.Mask.Height(); ++y)
    for (int x = 0; x < r.Mask.Width(); ++x)
      if (r.Mask[y][x]) ss += (r.FilteredMap[y][x] - mean) * (r.FilteredMap[y][x] - mean);
  r.FilteredRmsNm = std::sqrt(ss / static_cast<double>(count));
  r.FilteredPvNm = hi - lo;
}

double MtfAtFrequency(const TOpticalAnalysisData& data, double f, double apertureMm, double focalLengthMm,
                      double wavelengthNm) {
  if (!data.Valid || !(apertureMm > 0) || !(focalLengthMm > 0) || !(wavelengthNm > 0)) return 0;
  const TDoubleVector& axis = data.MtfFrequency;
  const TDoubleVector& mtf = data.MtfMeasured;
  const std::size_t n = std::min(axis.size(), mtf.size());
  if (n == 0) return 0;
  const double cutoff = apertureMm / (focalLengthMm * wavelengthNm * 1e-6);
  const double nu = std::clamp(f / cutoff, 0.0, 1.0);
  if (nu <= axis[0]) return mtf[0];
  for (std::size_t k = 1; k < n; ++k)
    if (axis[k] >= nu) {
      const double t = (nu - axis[k - 1]) / std::max(axis[k] - axis[k - 1], 1e-30);
      return mtf[k - 1] + t * (mtf[k] - mtf[k - 1]);
    }
  return mtf[n - 1];
}

void BuildFieldResult(const TFullFrameStarArray& stars, double obstruction, TWavefrontResult& fieldResult,
                      TFullFrameStatistics& statistics) {
  std::vector<int> solved;
  std::vector<double> radii;
  for (std::size_t i = 0; i < stars.size(); ++i) {
    if (stars[i].State != kStarSolved) continue;
    const TWavefrontResult& r = stars[i].Result;
    const double radius = MaskRadius(r.Mask);
    if (!(radius > 0) || r.RawMap.Width() < 2 || r.FilteredMap.Width() < 2)
      RaiseError(Fmt("Invalid wavefront for solved star %d.", static_cast<int>(i) + 1));
    solved.push_back(static_cast<int>(i));
    radii.push_back(radius);
  }
  if (solved.empty()) {
    // Stars that failed for want of memory: the field failed for that, and
    // the user reads it (and what to do) instead of a bare "none solved".
    for (const TFullFrameStar& star : stars)
      if (star.State == kStarFailed && star.Status == OutOfMemorySentence()) throw EOutOfMemory(OutOfMemorySentence());
    RaiseError("No selected star was successfully reconstructed.");
  }

  TWavefrontResult field = stars[solved[0]].Result;
  field.RawMap = TDoubleImage(kFieldGrid, kFieldGrid, 0.0);
  field.FilteredMap = TDoubleImage(kFieldGrid, kFieldGrid, 0.0);
  field.Source = TDoubleImage(kFieldGrid, kFieldGrid, 0.0);
  const double eps = std::clamp(obstruction, 0.0, 0.95);
  field.Mask = BuildPupilMask(kFieldGrid, kFieldGrid, kFieldCentre, kFieldCentre, kFieldRadius, kFieldRadius * eps);

  // One sampler per star map: the same values as SampleMaskedBilinear, with
  // the nearest-sample search answered from a table.
  for (int pass = 0; pass < 2; ++pass) {
    std::vector<TMaskedSampler> samplers;
    samplers.reserve(solved.size());
    for (std::size_t k = 0; k < solved.size(); ++k) {
      const TWavefrontResult& r = stars[solved[k]].Result;
      const TDoubleImage& map = pass == 0 ? r.RawMap : r.FilteredMap;
      samplers.emplace_back(map, r.Mask, 0, 0, map.Width() - 1, map.Height() - 1);
    }
    TDoubleImage& out = pass == 0 ? field.RawMap : field.FilteredMap;
    for (int y = 0; y < kFieldGrid; ++y)
      for (int x = 0; x < kFieldGrid; ++x) {
        if (!field.Mask[y][x]) continue;
        double sum = 0;
        for (std::size_t k = 0; k < solved.size(); ++k) {
          const TWavefrontResult& r = stars[solved[k]].Result;
          const TDoubleImage& map = pass == 0 ? r.RawMap : r.FilteredMap;
          double sx = 0, sy = 0;
          StarMapPoint(map, radii[k], x, y, sx, sy);
          sum += samplers[k].Sample(sx, sy);
        }
        out[y][x] = sum / static_cast<double>(solved.size());
      }
  }

  statistics.Coefficients.clear();
  for (std::size_t c = 0; c < field.Coefficients.size(); ++c) {
    TDoubleValues values;
    for (int i : solved)
      if (stars[i].Result.Coefficients.size() > c) values.push_back(stars[i].Result.Coefficients[c].ValueNm);
    TCoefficientStatistics cs;
    cs.N = field.Coefficients[c].N;
    cs.M = field.Coefficients[c].M;
    cs.Name = field.Coefficients[c].Name;
    MeanAndDeviation(values, cs.MeanNm, cs.SDNm);
    cs.SEMNm = cs.SDNm / std::sqrt(static_cast<double>(std::max<std::size_t>(values.size(), 1)));
    cs.MedianNm = MedianOfValues(values);
    cs.MinNm = values.empty() ? 0 : *std::min_element(values.begin(), values.end());
    cs.MaxNm = values.empty() ? 0 : *std::max_element(values.begin(), values.end());
    cs.Count = static_cast<std::int32_t>(values.size());
    cs.Use = field.Coefficients[c].Use;
    field.Coefficients[c].ValueNm = cs.MeanNm;
    statistics.Coefficients.push_back(cs);
  }
  UpdateFieldRmsPv(field);

  TDoubleValues rms, strehl, pv;
  for (int i : solved) {
    rms.push_back(stars[i].RmsNm);
    strehl.push_back(stars[i].Strehl);
    pv.push_back(stars[i].PvNm);
  }
  MeanAndDeviation(rms, statistics.MeanRmsNm, statistics.RmsSpreadNm);
  MeanAndDeviation(strehl, statistics.MeanStrehl, statistics.StrehlSpread);
  double pvDeviation = 0;
  MeanAndDeviation(pv, statistics.MeanPvNm, pvDeviation);
  fieldResult = std::move(field);
}

void AnalyzeSelectedStars(const TDoubleImage& intra, const TDoubleImage& extra, TFullFrameStarArray& stars,
                          const TInstrumentParams& instrument, double obstruction, int defocusSign,
                          const TFullFrameOptions& options, TWavefrontResult& fieldResult, TPairGeometry& fieldGeometry,
                          TFullFrameStatistics& statistics, const TFullFrameProgress& progress, bool parallel) {
  statistics = TFullFrameStatistics();
  fieldGeometry = TPairGeometry();
  fieldResult = TWavefrontResult();
  statistics.StarCount = static_cast<std::int32_t>(stars.size());
  std::vector<int> selected;
  for (std::size_t i = 0; i < stars.size(); ++i)
    if (stars[i].Selected) selected.push_back(static_cast<int>(i));
  statistics.SelectedCount = static_cast<std::int32_t>(selected.size());
  const int count = static_cast<int>(selected.size());

  // The same plans whether the stars share the pool or not, so a pooled run
  // gives the bits of a serial one.
  TFullFrameOptions starOptions = options;
  if (starOptions.Advanced.Numerics.FftThreadsPerPlan <= 0)
    starOptions.Advanced.Numerics.FftThreadsPerPlan = DmFftThreadsForSolves(count);
  const TStarRun run{intra, extra, instrument, obstruction, defocusSign, starOptions};
  std::vector<TAdvancedDiagnostics> diagnostics(count);
  std::vector<std::string> errors(count), notes(count);
  std::vector<char> failed(count, 0), skipped(count, 0);
  // The count moves as the stars are solved (the slow part), one report at a
  // time whichever thread solved the star.
  std::mutex progressLock;
  int done = 0;
  auto solve = [&](int k) {
    if (CalculationStopRequested()) {
      skipped[k] = 1;
      return;
    }
    try {
      SolveStar(run, stars[selected[k]], diagnostics[k], notes[k]);
    } catch (const ECalculationStopped&) {
      skipped[k] = 1;
      return;
    } catch (const std::exception& e) {
      failed[k] = 1;
      errors[k] = ErrorMessageOf(e);
    }
    if (progress) {
      std::lock_guard<std::mutex> lock(progressLock);
      progress(++done, count);
    }
  };
  // Pool items may call no GPU library: SOR on a GPU, or a DM fit that would
  // try one, stays on the caller's thread. Each DM solve owns its transforms.
  const bool pooled = parallel && SorSolvesStayOnCpu() && (options.Model != 1 || DmSolvesStayOnCpu());
  if (pooled)
    ParallelFor(count, solve);
  else
    for (int k = 0; k < count; ++k) solve(k);
  for (char s : skipped)
    if (s) throw ECalculationStopped();

  for (int k = 0; k < count; ++k) {
    TFullFrameStar& star = stars[selected[k]];
    if (!failed[k]) {
      try {
        FinishStar(run, star, diagnostics[k], notes[k]);
      } catch (const std::exception& e) {
        failed[k] = 1;
        errors[k] = ErrorMessageOf(e);
      }
    }
    if (failed[k]) {
      FailStar(star, errors[k]);
      ++statistics.FailedCount;
    } else {
      ++statistics.SolvedCount;
      const int n = statistics.SolvedCount;
      const TPairGeometry& g = star.Geometry;
      if (n == 1) {
        fieldGeometry = g;
      } else {
        auto mean = [n](double& m, double v) { m += (v - m) / n; };
        mean(fieldGeometry.DiscRadiusPx, g.DiscRadiusPx);
        mean(fieldGeometry.DiscDiameterPx, g.DiscDiameterPx);
        mean(fieldGeometry.MaskPixelCount, g.MaskPixelCount);
        mean(fieldGeometry.DefocusMm, g.DefocusMm);
        mean(fieldGeometry.DefocusNm, g.DefocusNm);
        mean(fieldGeometry.DefocusWaves, g.DefocusWaves);
        mean(fieldGeometry.MapScaleNm, g.MapScaleNm);
        fieldGeometry.DefocusSpecified = fieldGeometry.DefocusSpecified && g.DefocusSpecified;
      }
    }
  }
  statistics.Coefficients.clear();
  BuildFieldResult(stars, obstruction, fieldResult, statistics);
}
