// The multi-frame reconstruction driver: pairing, one reconstruction per pair,
// quality control, combination and the statistics of the run.
//
// The pairs are independent, so their solves run on the worker pool. Each pair
// writes only its own record and its own run-warning candidates; the run's
// texts are assembled afterwards in pair order, so the outcome does not depend
// on which thread solved which pair.
#include <algorithm>
#include <cmath>
#include <limits>
#include <mutex>
#include <new>

#include "analyses/AnalysisPool.h"
#include "analyses/MultiFrameSorStart.h"
#include "analyses/MultiFrameUnit.h"
#include "analyses/PairAnalysis.h"
#include "analyses/PairPreparation.h"
#include "compute/WfsolveCudaBackend.h"
#include "diffraction/DiffractionPairKernel.h"
#include "diffraction/RoddierDm.h"
#include "imaging/EnvSettings.h"
#include "imaging/KelvoErrors.h"
#include "imaging/RunControl.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierLabels.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierSor.h"

namespace {

// Marks a figure that was never determined, so a skipped check can be told from a deviation of
// exactly zero. NaN compares unequal even to itself, so readers must test for it with isnan and
// not with ==.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

// What one pair contributes to the run's warnings; joined in pair order.
struct TPairRunNotes {
  // An empty text means the pair has nothing to report. The run quotes SmallDefocus and Caustics
  // from the first pair that has one, but MultiPlane from every pair that has one.
  std::string SmallDefocus;
  std::string Caustics;
  std::string MultiPlane;
};

// Shared read-only by all solves, possibly from several threads at once. The reference members
// must outlive the last solve, and everything else has to be filled in before the first one
// starts.
struct TRunContext {
  const TRoddierFrameArray& Frames;
  const TInstrumentParams& Instrument;
  double Obstruction;
  int DefocusSign;
  const TMultiFrameOptions& Options;
  std::string SignCheck;
  std::vector<int> Contradicting;  // frames whose entered defocus sign contradicts their label
  TSorPairSolve SorStart;          // of the DM pairs' joint fits; empty inside a SOR start
};

// Solves one pair into its own record and throws if it cannot. The caller must have set the frame
// indices, Kind, unit scales and NaN deviations first. Fields are filled as the steps succeed, so
// a record whose solve threw still shows how far it came.
void SolveOnePair(const TRunContext& run, TRoddierPairResult& p, TPairRunNotes& notes) {
  const TMultiFrameOptions& o = run.Options;
  const TRoddierFrame& fi = run.Frames[p.IntraIndex];
  const TRoddierFrame& fe = run.Frames[p.ExtraIndex];
  const TDoubleImage& intraImage = fi.Image;
  TDoubleImage rotated;
  // The rotated copy serves only the disc measurement here. PreparePair receives the unrotated
  // frame together with the RotateExtra180 flag, so handing it this copy would ask for the
  // rotation twice.
  if (o.RotateExtra180) rotated = RotateImage180(fe.Image);
  const TDoubleImage& extraImage = o.RotateExtra180 ? rotated : fe.Image;

  // A defocus of zero carries no sign and is left out of the comparison. The pair warns only if
  // the run's own sign check also found something to say.
  if (fi.DefocusMm != 0 && fe.DefocusMm != 0 && (fi.DefocusMm > 0) == (fe.DefocusMm > 0) && !run.SignCheck.empty())
    AppendWarning(p.Warnings, "INTRA and EXTRA have the same defocus sign");

  int discSourceI = 0, discSourceE = 0;
  double sigma = 0;
  // The geometric edge of each disc: the half-height edge lies a Fresnel
  // fringe inside it, and a defocus worked out from it would be 3-5 % short.
  const TDiscOptics optics = DiscOpticsOf(run.Instrument);
  // The discs come before the defocus because ResolveFrameDefocus takes the diameter, from which a
  // defocus can be derived when none was entered.
  const double DI = ResolveDiscDiameter(fi, intraImage, run.Obstruction, 1, discSourceI, sigma, optics);
  const double DE = ResolveDiscDiameter(fe, extraImage, run.Obstruction, 1, discSourceE, sigma, optics);

  int srcI = 0, srcE = 0;
  double lI = ResolveFrameDefocus(fi, DI, run.Instrument, srcI);
  double lE = ResolveFrameDefocus(fe, DE, run.Instrument, srcE);
  p.IntraDefocusSource = srcI;
  p.ExtraDefocusSource = srcE;
  // Written as a negated comparison so that NaN is refused along with zero and negative values.
  // The divisions by lI, lE and their mean below rely on this.
  if (!(lI > 0) || !(lE > 0))
    RaiseError(
        "Pair defocus could not be determined. Enter a positive defocus, or provide valid aperture, focal length, "
        "pixel size and binning so it can be derived from the disc diameter.");
  // Sources 1 and 2 count as a known defocus; with any other source the pair is handled as derived
  // from its disc diameters.
  auto known = [](int s) { return s == 1 || s == 2; };
  p.DefocusKnown = known(srcI) && known(srcE);
  if (!p.DefocusKnown) {
    AppendWarning(p.Warnings, "defocus derived from disc diameter (pair assumed symmetric)");
    // One derived side is enough to level both. With 9.8 and 10.2 mm each side becomes 10 mm, so
    // the asymmetry is 0 and the pupil scales stay at 1.
    lI = lE = (lI + lE) / 2;
  }
  p.IntraDefocusMm = lI;
  p.ExtraDefocusMm = lE;
  p.MeanDefocusMm = (lI + lE) / 2;
  // Relative to the mean: 9 mm and 11 mm give 2 / 10 = 0.2, reported as 20 %.
  p.Asymmetry = std::fabs(lE - lI) / p.MeanDefocusMm;
  const double h = EffectiveDefocus(lI, lE);
  // Kind 2 from the pairing is kept. The others are judged again, because the defocus may have
  // been levelled above. The 1e-12 keeps a difference equal to the tolerance from turning into
  // Kind 1 by rounding.
  if (p.Kind != 2) p.Kind = std::fabs(lE - lI) > o.PairingToleranceMm + 1e-12 ? 1 : 0;

  if (!o.ScaleToCommonPupil || p.Asymmetry <= 1e-9) {
    p.ScaleSource = "none (symmetric)";
    if (p.Asymmetry > 1e-9) {
      p.ScaleSource = "none (disabled)";
      AppendWarning(p.Warnings, Fmt("asymmetric pair (%.1f %%) not resampled to a common pupil", 100 * p.Asymmetry));
    }
  } else {
    // Each factor brings a disc to the size it would have at the mean defocus. For 9 mm and 11 mm
    // they are 10 / 9 = 1.111 and 10 / 11 = 0.909, so the smaller disc grows and the larger one
    // shrinks.
    p.ScaleIntra = p.MeanDefocusMm / lI;
    p.ScaleExtra = p.MeanDefocusMm / lE;
    p.ScaleSource = "mechanical defocus";
  }

  // The check needs discs and defocus values that are independent of each other. A defocus derived
  // from the discs would only confirm itself, and source 1 marks a disc that was not measured.
  // When the check is skipped, both deviations stay NaN and the pair stays consistent.
  if (p.DefocusKnown && discSourceI != 1 && discSourceE != 1 && DE > 0) {
    // Disc diameter grows in proportion to defocus, so both ratios should agree. Discs of 90 and
    // 110 px with 9 and 10 mm give 0.818 / 0.9 = 0.909, a deviation of -9.1 %.
    const double r = (DI / DE) / (lI / lE);
    p.DiameterRatioDeviation = r - 1;
    if (std::fabs(r - 1) > o.DiameterRatioTolerance) {
      p.Consistent = false;
      AppendWarning(p.Warnings, Fmt("D_I/D_E = %.4f does not match l_I/l_E = %.4f (%.1f %%; wrong defocus entry, "
                                    "swapped planes or strong spherical aberration)",
                                    DI / DE, lI / lE, 100 * (r - 1)));
    }
    // Defocus per pixel of disc diameter, which turns the mean defocus into an expected disc. At
    // 0.1 mm per pixel, 10 mm calls for 100 px; a measured mean of 103 px then deviates by 0.03.
    // This catches a common scale error, which the ratio test cannot see because it cancels there.
    const double perPixel = DefocusFromDiscDiameter(1, run.Instrument);
    if (perPixel > 0) {
      const double E = p.MeanDefocusMm / perPixel;
      p.DiscScaleDeviation = ((DI + DE) / 2) / E - 1;
      if (std::fabs(p.DiscScaleDeviation) > o.GeometryTolerance) {
        p.Consistent = false;
        AppendWarning(p.Warnings, Fmt("mean disc %.2f px differs by %.1f %% from l/(F*pixel) = %.2f px (check "
                                      "defocus, F, pixel, binning)",
                                      (DI + DE) / 2, 100 * p.DiscScaleDeviation, E));
      }
    }
    // Raised only after both tests, so the message carries both findings. The caller records it as
    // this pair's failure and the other pairs go on.
    if (!p.Consistent && o.RejectInconsistentPairs)
      RaiseError("Pair rejected by the diameter/defocus consistency check: " + p.Warnings);
  }

  TMultiFrameModel model = o.Model;
  // The automatic choice overrides Options.Model for each pair separately, so one run can hold
  // both models. An asymmetry equal to the threshold still goes to SOR.
  if (!o.AutoModelByAsymmetry) {
    p.ModelChoice = "selected: " + MultiFrameModelLabel(model);
  } else if (p.Asymmetry <= o.AsymmetryThreshold) {
    model = mfmSOR;
    p.ModelChoice = Fmt("auto: asymmetry %.1f %% <= %.1f %% -> SOR with effective defocus", 100 * p.Asymmetry,
                        100 * o.AsymmetryThreshold);
  } else {
    model = mfmDiffraction;
    p.ModelChoice = Fmt("auto: asymmetry %.1f %% > %.1f %% -> DM with separate planes and scales", 100 * p.Asymmetry,
                        100 * o.AsymmetryThreshold);
  }

  // Each frame keeps its own disc and the pair its own defocus; the crops
  // are the largest squares the frames allow.
  TPairPreparationOptions po;
  po.Method = o.RegistrationMethod;
  po.Register = o.UseRegistration;
  po.PupilScaleIntra = p.ScaleIntra;
  po.PupilScaleExtra = p.ScaleExtra;
  po.MaxShiftPx = o.MaxShiftPx;
  po.SubPixelRadius = o.SubPixelRadius;
  po.SubPixelStep = o.SubPixelStep;
  po.CropToDisc = false;
  po.Obstruction = run.Obstruction;
  po.DefocusSign = run.DefocusSign;
  po.RotateExtra180 = o.RotateExtra180;
  po.DiscRule = TPairDiscRule::pdrEachPlane;
  po.IntraDiscTypedPx = fi.DiscDiameterPx;
  po.ExtraDiscTypedPx = fe.DiscDiameterPx;
  po.DefocusSpecified = p.DefocusKnown ? 1 : 0;
  TInstrumentParams instrument = run.Instrument;
  // The effective defocus goes into a local copy of the instrument, since the run's instrument is
  // shared with pairs that may be solving at the same time.
  instrument.DefocusMm = h;
  p.PairDefocusMm = h;
  TPairPreparation prepared;
  // What the steps before a failing one found stays in the pair's record.
  const auto take = [&] {
    using S = TPairPreparationStep;
    // Step tells how far the preparation came, and each early return leaves out the fields that a
    // later step would have filled.
    if (prepared.Step == S::ppsMapping) return;
    p.Registered = prepared.Mapping.Registered;
    AppendWarning(p.Warnings, prepared.Mapping.Warnings);
    p.Registration = prepared.Mapping.Registration;
    p.Registration.IntraCrop = prepared.Mapping.IntraImage;
    p.Registration.ExtraCrop = prepared.Mapping.ExtraImage;
    p.Registration.ShiftX = prepared.Mapping.OffsetX;
    p.Registration.ShiftY = prepared.Mapping.OffsetY;
    p.Registration.Correlation = prepared.Mapping.Correlation;
    p.Registration.CentreMismatchPx = prepared.Mapping.DiscCentreDistance;
    if (prepared.Step == S::ppsDisc) return;
    p.IntraDiscSource = prepared.IntraDiscSource;
    p.ExtraDiscSource = prepared.ExtraDiscSource;
    p.IntraDiscSigmaPx = prepared.IntraDiscSigmaPx;
    p.ExtraDiscSigmaPx = prepared.ExtraDiscSigmaPx;
    // These are the diameters resolved at the top of this function, the ones the defocus and
    // consistency checks used; the mean comes from the preparation.
    p.IntraDiscPx = DI;
    p.ExtraDiscPx = DE;
    p.MeanDiscPx = prepared.DiscDiameterPx;
    p.DiscMeasured = !(p.IntraDiscSource == 1 && p.ExtraDiscSource == 1);
    if (p.IntraDiscSource == 3 || p.IntraDiscSource == 4 || p.ExtraDiscSource == 3 || p.ExtraDiscSource == 4)
      AppendWarning(p.Warnings, "robust disc fit failed, fallback diameter used");
    if (prepared.Step == S::ppsGeometry || prepared.Step == S::ppsDone) p.Geometry = prepared.Geometry;
  };
  try {
    PreparePair(fi.Image, fe.Image, instrument, po, prepared);
  } catch (...) {
    // Save the partial findings, then pass the same exception on, so the caller can still tell a
    // stop from a memory shortage or an ordinary failure.
    take();
    throw;
  }
  take();
  // These references point into prepared.Mapping, which is moved into the record further down.
  // They must not be used after that move.
  const TDoubleImage& intraCrop = prepared.Mapping.IntraImage;
  const TDoubleImage& extraCrop = prepared.Mapping.ExtraImage;
  const double radius = prepared.Geometry.DiscRadiusPx;
  p.Model = model;

  // The warning is left out only for a diffraction pair with PairKernel 1; a SOR pair is tested
  // whatever PairKernel says.
  if (!(model == mfmDiffraction && o.Advanced.PairKernel == 1)) {
    const std::string w = SmallDefocusWarning(p.Geometry);
    AppendWarning(p.Warnings, w);
    notes.SmallDefocus = w;
  }
  // The disc is taken to sit at the middle of the crop, in pixel-index coordinates: a width of 101
  // gives 50, a width of 100 gives 49.5.
  const double ri = DiscCausticsRatio(intraCrop, (intraCrop.Width() - 1) / 2.0, (intraCrop.Height() - 1) / 2.0, radius,
                                      run.Obstruction);
  const double re = DiscCausticsRatio(extraCrop, (extraCrop.Width() - 1) / 2.0, (extraCrop.Height() - 1) / 2.0, radius,
                                      run.Obstruction);
  const std::string caustics = CausticsWarning(ri, re);
  AppendWarning(p.Warnings, caustics);
  notes.Caustics = caustics;

  if (model != mfmSOR && model != mfmDiffraction) RaiseError("Unknown MultiFrame reconstruction model.");
  const TPairAnalysisOptions solve = MultiFramePairOptions(o, model, run.DefocusSign, run.SorStart);
  TPreparedPair& pair = prepared.Pair;
  // A diffraction pair keeps its two planes apart, so it gets each plane's own defocus instead of
  // relying on the effective one alone. The sampling scales undo the pupil scales: 1 / 1.111 = 0.9
  // for the 9 mm plane of a 10 mm mean.
  if (model == mfmDiffraction) {
    pair.PlaneDefocusIntraMm = lI;
    pair.PlaneDefocusExtraMm = lE;
    pair.SamplingScaleIntra = 1 / p.ScaleIntra;
    pair.SamplingScaleExtra = 1 / p.ScaleExtra;
  }
  TPairAnalysisOutcome outcome;
  AnalyzePair(pair, solve, outcome);
  p.Wavefront = std::move(outcome.Wavefront);
  p.Diagnostics = std::move(outcome.Diagnostics);
  p.Backend = outcome.Backend;
  p.SorIterations = outcome.SorIterations;
  p.SorCpuReason = outcome.SorCpuReason;
  p.SorResidual = outcome.SorResidual;
  notes.MultiPlane = p.Diagnostics.KernelWarnings;
  for (const std::string& note : outcome.Notes) AppendWarning(p.Warnings, note);
  // Moved only now, after the last use of the crops. From here on the mapping has to be read from
  // p.Mapping.
  p.Mapping = std::move(prepared.Mapping);

  // Must come before the RMS and PV are read below, so that those and the Strehl value are taken
  // from the wavefront after this correction. Autocollimation runs skip it.
  if (o.ArtificialStarDistanceM > 0 && !o.AutoCollimation)
    p.ArtificialStarSphericalNm =
        ApplyArtificialStarCorrection(p.Wavefront, instrument, o.ArtificialStarDistanceM, p.Geometry.DiscRadiusPx);

  p.RmsNm = p.Wavefront.FilteredRmsNm;
  p.PvNm = p.Wavefront.FilteredPvNm;
  p.Strehl = StrehlFromRms(p.RmsNm, run.Instrument.WavelengthNm);
  // Without registration there is no correlation to judge, so the pair is used and its 0 means not
  // measured. With registration a NaN correlation fails the >= test and rejects the pair.
  if (!p.Registered) {
    p.Correlation = 0;
    p.Used = true;
  } else {
    p.Correlation = p.Mapping.Correlation;
    p.Used = p.Correlation >= o.MinCorrelation;
    if (!p.Used) p.RejectReason = "Correlation below threshold.";
  }
  // A pair built from a frame whose entered defocus sign contradicts its label
  // has its planes swapped: its wavefront has the opposite sign and the same
  // RMS, so no RMS test could catch it, and combining it would pull every
  // coefficient towards zero.
  for (int idx : {p.IntraIndex, p.ExtraIndex})
    if (std::find(run.Contradicting.begin(), run.Contradicting.end(), idx) != run.Contradicting.end() && p.Used) {
      // Clearing Used also ends the test for the second frame, so if both contradict their labels
      // only the intra frame is named. A pair already rejected for its correlation keeps that
      // reason.
      p.Used = false;
      p.RejectReason = FrameLabel(run.Frames, idx) +
                       ": the entered defocus sign contradicts the frame's INTRA/EXTRA label (swapped planes?); pair "
                       "not combined.";
    }
}

}  // namespace

// Translates the run's options into those of a single pair solve. The clamped Zernike order is set
// on the diffraction road only; a SOR solve keeps what SetPairSolveOptions left.
TPairAnalysisOptions MultiFramePairOptions(const TMultiFrameOptions& o, TMultiFrameModel model, int defocusSign,
                                           const TSorPairSolve& sorStart) {
  TPairAnalysisOptions solve;
  solve.Road = model == mfmSOR ? TPairRoad::prSor : TPairRoad::prDm;
  SetPairSolveOptions(solve, PairSolveOptionsOf(o));
  if (model != mfmSOR) solve.ZernikeOrder = ClampZernikeOrder(o.ZernikeOrder);
  solve.DefocusSign = defocusSign;
  solve.Dm = o.Advanced;
  // The model places each disc by its own tilts, on the frames' own pixels.
  solve.DmOnWholePixels = true;
  solve.JointFitSorStart = sorStart;
  return solve;
}

// Tells whether SOR solves are certain to avoid the GPU, which pooling requires. The backend is
// probed only if the settings allow a GPU at all, and the reason for a failed probe is dropped
// because only the yes or no matters here.
bool SorSolvesStayOnCpu() {
  if (!SORUseGPU() || EnvIsOne("RODDIER_FORCE_CPU")) return true;
  std::string reason;
  return !EnsureBackend(reason);
}

void RunMultiFrameAnalysis(const TRoddierFrameArray& frames, const TInstrumentParams& instrument, double defaultDiscPx,
                           double obstruction, int defocusSign, const TMultiFrameOptions& options,
                           TRoddierPairResultArray& pairResults, TWavefrontResult& combined, TMultiFrameStatistics& st,
                           bool parallel) {
  RunMultiFrameAnalysisWith(SolveSorStartPair, frames, instrument, defaultDiscPx, obstruction, defocusSign, options,
                            pairResults, combined, st, parallel);
}

// Runs the whole analysis in a fixed order: check the options, pair the frames, solve, reject,
// combine, summarise. The outputs are cleared first, so a run that throws leaves none of the
// previous run's results behind, though it may leave its own partial ones.
void RunMultiFrameAnalysisWith(const TSorPairSolve& sorStart, const TRoddierFrameArray& frames,
                               const TInstrumentParams& instrument, double defaultDiscPx, double obstruction,
                               int defocusSign, const TMultiFrameOptions& options, TRoddierPairResultArray& pairResults,
                               TWavefrontResult& combined, TMultiFrameStatistics& st, bool parallel) {
  pairResults.clear();
  combined = TWavefrontResult{};
  st = TMultiFrameStatistics{};
  st.Model = options.Model;
  st.Options = options;
  st.Instrument = instrument;
  st.DefaultDiscPx = defaultDiscPx;
  st.Obstruction = obstruction;
  st.DefocusSign = defocusSign;
  st.ProgramVersion = MultiFrameProgramVersion();
  st.AnalysisTime = LocalDateTimeText();
  for (const auto& f : frames)
    st.FrameSummaries.push_back(TFrameSummary{f.FileName, f.Side, f.Use, f.DefocusMm, f.DefocusAbsMm, f.DiscDiameterPx,
                                              f.MeasuredDiscPx, f.PairId, f.CalibrationNote});
  int created0 = 0, reused0 = 0;
  // Reading taken at the start; the end of the run subtracts it, so that contexts counted earlier
  // are not credited to this run.
  GetCudaContextStats(created0, reused0);
  if (defaultDiscPx < 0) RaiseError("The default disc diameter must not be negative.");
  // The negated form also refuses NaN. Both ends are excluded: 0 would never move the solution,
  // and from 2 upwards over-relaxation no longer converges.
  if (!(options.SORRelaxation > 0 && options.SORRelaxation < 2))
    RaiseError("SOR relaxation must be in the open interval (0, 2).");
  if (options.PairingToleranceMm < 0) RaiseError("Pairing tolerance must not be negative.");

  // The pairs' own copy: their DM solves' transforms are planned once the
  // pairs are counted.
  TMultiFrameOptions pairOptions = options;
  // The context refers to pairOptions and does not copy it, so the FFT thread count set further
  // down still reaches every solve. The local copy must therefore stay alive until the solves have
  // ended.
  TRunContext run{frames, instrument, obstruction, defocusSign, pairOptions, "", {}, sorStart};
  // Also fills run.Contradicting, which each solve searches, so it has to run before any pair
  // starts.
  run.SignCheck = CheckDefocusSigns(frames, run.Contradicting);
  AppendWarning(st.Warnings, run.SignCheck);
  TFramePairIndexArray index;
  PairFrames(frames, instrument, obstruction, options, st.Warnings, index, st.Unpaired);
  if (!st.Unpaired.empty())
    AppendWarning(st.Warnings, Fmt("%d frame(s) not paired: %s", static_cast<int>(st.Unpaired.size()),
                                   UnpairedFramesText(frames, st.Unpaired)));
  if (index.empty()) RaiseError("No INTRA/EXTRA pair could be formed. " + UnpairedFramesText(frames, st.Unpaired));

  const int count = static_cast<int>(index.size());
  // The same plans whether the pairs share the pool or not, so a pooled run
  // gives the bits of a serial one.
  if (pairOptions.Advanced.Numerics.FftThreadsPerPlan <= 0)
    pairOptions.Advanced.Numerics.FftThreadsPerPlan = DmFftThreadsForSolves(count);
  // The full size is fixed before any solve starts. Solves hold references to their elements, so
  // the vector must not grow or shrink while they run.
  pairResults.assign(count, TRoddierPairResult{});
  std::vector<TPairRunNotes> notes(count);
  for (int i = 0; i < count; ++i) {
    auto& p = pairResults[i];
    p.IntraIndex = index[i].IntraIndex;
    p.ExtraIndex = index[i].ExtraIndex;
    p.Kind = index[i].Kind;
    p.DiameterRatioDeviation = p.DiscScaleDeviation = kNaN;
    p.Consistent = true;
    p.ScaleIntra = p.ScaleExtra = 1;
    p.RegistrationMethod = options.RegistrationMethod;
  }
  // A stop request (a job told to stop, its partner gone) is honoured between
  // pairs: a pair already being solved finishes, the others are not started.
  std::vector<char> skipped(count, 0);
  // The one waiting sees the pairs counted as they are solved.
  std::mutex progressLock;
  // Guarded by progressLock. The increment and the report share one lock, so the listener sees 1,
  // 2, 3 in order even when pairs finish at the same moment on different threads.
  int solvedPairs = 0;
  auto counted = [&] {
    if (TRunControl* control = CurrentRunControl()) {
      std::lock_guard<std::mutex> lock(progressLock);
      control->ReportCount(++solvedPairs, count, "pairs solved");
    }
  };
  auto solve = [&](int i) {
    auto& p = pairResults[i];
    if (CalculationStopRequested()) {
      // Elements are char and not bool because vector<bool> packs its flags into shared words, and
      // two threads writing neighbouring flags would then race.
      skipped[i] = 1;
      return;
    }
    // The handlers run from special to general: bad_alloc is itself a std::exception and would
    // otherwise lose its fixed sentence, which the check after the loop compares against.
    try {
      SolveOnePair(run, p, notes[i]);
    } catch (const ECalculationStopped&) {
      skipped[i] = 1;  // the run stops; this is no failure of the pair
    } catch (const std::bad_alloc&) {
      p.Used = false;
      p.RejectReason = OutOfMemorySentence();
      p.Failed = true;
    } catch (const std::exception& e) {
      p.Used = false;
      p.RejectReason = e.what();
      p.Failed = true;
    }
    // A failed pair counts as dealt with, so the progress can still reach the total; a skipped one
    // does not.
    if (!skipped[i]) counted();
  };
  // Pool items may call no GPU library: pairs solved on a GPU (SOR, or a DM
  // fit that would try one) run on the caller's thread. Each DM solve owns its
  // transforms, so CPU DM pairs share the pool as SOR pairs do.
  const bool dmRoad = options.Model == mfmDiffraction || options.AutoModelByAsymmetry;
  // The SOR condition is asked of diffraction runs too, since their joint fits may start from a
  // SOR solve. The DM condition matters only if a pair can take that road, either by selection or
  // by the automatic choice.
  const bool pooled = parallel && SorSolvesStayOnCpu() && (!dmRoad || DmSolvesStayOnCpu());
  if (pooled)
    ParallelFor(count, solve);
  else
    for (int i = 0; i < count; ++i) solve(i);

  // One skipped pair ends the whole run. Combining the rest would give a result that depends on
  // when the stop arrived.
  for (char s : skipped)
    if (s) throw ECalculationStopped();
  // No pair solved and memory ran short for one of them: the run ends with
  // the memory's sentence, not with "no valid pair" after the checks.
  bool anySolved = false, memoryShort = false;
  // A pair rejected by a quality test still counts as solved here, since only Failed matters. If
  // three pairs fail and one of them lacked memory, the run throws; if one of the three was
  // solved, the shortage remains just that pair's reject reason.
  for (const auto& p : pairResults) {
    if (!p.Failed)
      anySolved = true;
    else if (p.RejectReason == OutOfMemorySentence())
      memoryShort = true;
  }
  if (count > 0 && !anySolved && memoryShort) throw std::bad_alloc();

  bool smallSeen = false, causticsSeen = false;
  for (int i = 0; i < count; ++i) {
    // Only the first pair with such a warning is quoted, numbered from 1. If pairs 2 and 5 both
    // report a small defocus, the run says "pair 2" and pair 5 keeps the text in its own record.
    if (!smallSeen && !notes[i].SmallDefocus.empty()) {
      AppendWarning(st.Warnings, Fmt("pair %d: %s", i + 1, notes[i].SmallDefocus));
      smallSeen = true;
    }
    if (!causticsSeen && !notes[i].Caustics.empty()) {
      AppendWarning(st.Warnings, Fmt("pair %d: %s", i + 1, notes[i].Caustics));
      causticsSeen = true;
    }
    if (!notes[i].MultiPlane.empty())
      AppendWarning(st.Warnings, Fmt("pair %d, multi-plane kernel: %s", i + 1, notes[i].MultiPlane));
  }

  // Each stage below is a pass over thousands of pairs: a stop is obeyed
  // between them and inside the long ones.
  ThrowIfCalculationStopped();
  // The counting below waits for these passes, so that a pair dropped as an RMS outlier is counted
  // as rejected and not as used.
  st.DefocusGroupCount = AssignDefocusGroups(pairResults, options.PairingToleranceMm);
  RejectRmsOutliers(pairResults, options, st.Warnings);
  TestDefocusDrift(pairResults, options, instrument.WavelengthNm, st);
  st.PairsTotal = count;
  for (const auto& p : pairResults) {
    if (!p.Used) {
      ++st.PairsRejected;
      continue;
    }
    ++st.PairsUsed;
    // Asymmetric and per-model counts cover used pairs only. The model reported for the run
    // follows from them and stays the selected one if both models, or no pairs at all, were used.
    if (p.Kind == 1) ++st.AsymmetricPairs;
    (p.Model == mfmDiffraction ? st.DmPairs : st.SorPairs)++;
  }
  if (st.SorPairs >= 1 && st.DmPairs >= 1)
    AppendWarning(st.Warnings, Fmt("models mixed: %d SOR and %d DM pair(s)", st.SorPairs, st.DmPairs));
  else if (st.DmPairs >= 1)
    st.Model = mfmDiffraction;
  else if (st.SorPairs >= 1)
    st.Model = mfmSOR;

  ThrowIfCalculationStopped();
  combined = TWavefrontResult{};
  CombinePairResults(pairResults, options, obstruction, instrument.WavelengthNm, combined, st);

  // Set before the test for used pairs, so a run in which every pair was rejected reports these as
  // undetermined and not as zero astigmatism.
  st.AstigmatismNm = st.AstigmatismSigmaNm = st.EdgeEllipticityPx = kNaN;
  st.MeasurementAdvice.clear();
  if (st.PairsUsed > 0) {
    double a2 = 0, s = 0;
    for (const auto& c : st.Coefficients)
      if (c.N == 2 && std::abs(c.M) == 2) {
        // The two astigmatism terms, M = 2 and M = -2, add as the sides of a right triangle: 30
        // and 40 nm give 50 nm, whatever the orientation.
        a2 += c.CombinedNm * c.CombinedNm;
        // Error propagation for that root, taking the two terms as independent. With errors of 3
        // and 4 nm on 30 and 40 nm, s = 90² + 160² = 33700, and sqrt(33700) / 50 gives about 3.7
        // nm.
        s += (c.CombinedNm * c.SEMNm) * (c.CombinedNm * c.SEMNm);
      }
    st.AstigmatismNm = std::sqrt(a2);
    // A single pair has no scatter to estimate an error from, and a vanishing astigmatism would
    // make the division meaningless; in both cases sigma stays NaN.
    if (st.PairsUsed > 1 && st.AstigmatismNm > 1e-12) {
      // For normally distributed data the median of many values has π / 2 times the variance of
      // the mean. s is still a squared quantity here, so sigma grows by about 1.25.
      if (options.UseMedian) s *= M_PI / 2;
      st.AstigmatismSigmaNm = std::sqrt(s) / st.AstigmatismNm;
    }
    // Only the edge ellipticity uses the doubled autocollimation value; the reported AstigmatismNm
    // is left undoubled.
    const double value = options.AutoCollimation ? 2 * st.AstigmatismNm : st.AstigmatismNm;
    // The aperture divides the focal length below. Without it the ellipticity stays NaN and is
    // passed to the advice like that.
    if (instrument.ApertureMm > 0) {
      double pixel = 0;
      for (const auto& p : pairResults)
        if (p.Used) {
          // The first used pair supplies the pixel size for the whole run; rejected pairs are
          // passed over because a failed one may have no geometry.
          pixel = p.Geometry.EffectivePixelUm;
          break;
        }
      st.EdgeEllipticityPx =
          AstigmatismToEdgeEllipticity(value, instrument.FocalLengthMm / instrument.ApertureMm, pixel);
    }
    MeasurementAdvice(st.MeasurementAdvice, st.EdgeEllipticityPx, st.DiscMeanPx, st.PairsUsed, "    ");
  }

  ThrowIfCalculationStopped();
  for (const auto& p : pairResults) {
    ThrowIfCalculationStopped();
    // One summary per pair, rejected ones included, in the order of pairResults. Group, Weight and
    // the leave-out figures are only final after the passes above, so this loop has to come last.
    TPairSummary s;
    s.Name = FrameLabel(frames, p.IntraIndex) + " + " + FrameLabel(frames, p.ExtraIndex);
    s.Group = p.Group;
    s.Used = p.Used;
    s.Weight = p.Weight;
    s.RmsNm = p.RmsNm;
    s.LooNm = p.LooNm;
    s.DeviationNm = p.DeviationNm;
    s.Reason = p.RejectReason;
    s.Kind = p.Kind;
    s.Model = p.Model;
    s.ModelChoice = p.ModelChoice;
    s.IntraDefocusMm = p.IntraDefocusMm;
    s.ExtraDefocusMm = p.ExtraDefocusMm;
    s.IntraDefocusSource = p.IntraDefocusSource;
    s.ExtraDefocusSource = p.ExtraDefocusSource;
    s.IntraDiscPx = p.IntraDiscPx;
    s.ExtraDiscPx = p.ExtraDiscPx;
    s.IntraDiscSource = p.IntraDiscSource;
    s.ExtraDiscSource = p.ExtraDiscSource;
    s.ScaleIntra = p.ScaleIntra;
    s.ScaleExtra = p.ScaleExtra;
    s.ScaleSource = p.ScaleSource;
    s.Asymmetry = p.Asymmetry;
    s.Backend = p.Backend;
    s.SorIterations = p.SorIterations;
    s.SorResidual = p.SorResidual;
    s.ContextReused = p.Diagnostics.ContextReused;
    FormatAdvancedDiagnostics(s.DmText, p.Diagnostics, "    ");
    st.PairSummaries.push_back(s);
  }
  int created1 = 0, reused1 = 0;
  GetCudaContextStats(created1, reused1);
  // Differences from the readings at the start. They cover the solves of all pairs, including
  // those later rejected.
  st.ContextsCreated = created1 - created0;
  st.ContextsReused = reused1 - reused0;
}
