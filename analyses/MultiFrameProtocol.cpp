// The texts of a multi-frame analysis: the protocol of a finished run, the
// options listing, the one-line summary and the pairing preview. They only
// read the records; numbers follow the display decimal separator.
#include <cmath>
#include <vector>

#include "analyses/MultiFrameUnit.h"
#include "compute/WfsolveCudaBackend.h"
#include "diffraction/DiffractionPairKernel.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierLabels.h"

namespace {

using TLines = std::vector<std::string>;

// Each line, the last one too, ends with CR LF. Callers that want no trailing break pass the
// result through TrimRight, and AddItem splits on the same two characters.
std::string Join(const TLines& lines) {
  std::string text;
  for (const auto& l : lines) text += l + "\r\n";
  return text;
}

// Cuts trailing spaces, line breaks and other control characters, which all sort below '!'. The
// cast to unsigned matters: with a signed char, bytes from 0x80 up, as in UTF-8 text, would
// compare as negative and be cut as well.
std::string TrimRight(std::string s) {
  while (!s.empty() && static_cast<unsigned char>(s.back()) < '!') s.pop_back();
  return s;
}

// A multi-line item contributes its own lines.
void AddItem(TLines& lines, const std::string& item) {
  // Trimming first keeps a closing line break from adding a blank line. An empty item still adds
  // one empty line, because the loop stores the rest before it ends.
  std::string rest = TrimRight(item);
  std::size_t start = 0;
  while (true) {
    // Only CR LF separates lines; a lone LF stays inside its line. "a\r\nb" is stored as "a" and
    // "b", and start skips both characters of the break.
    const std::size_t cut = rest.find("\r\n", start);
    if (cut == std::string::npos) {
      lines.push_back(rest.substr(start));
      break;
    }
    lines.push_back(rest.substr(start, cut - start));
    start = cut + 2;
  }
}

// The indent places the options under the "Options:" heading when the protocol takes the listing
// over line by line.
void AddOptionLine(TLines& lines, const std::string& name, const std::string& value) {
  lines.push_back("  " + name + " = " + value);
}

// The option listing is read by people: values in words, not in the names
// the code gives them.
std::string YesNo(bool b) { return b ? "yes" : "no"; }

// Infinity and NaN have no exponent form, so they bypass the pattern and are written by
// FloatToStr.
std::string Exponent3(double v) {
  if (!std::isfinite(v)) return FloatToStr(v);
  return FormatFloat("0.00E+00", v);
}

// Frames with the same note share one line, in the order the notes first appear. If frames 1 and 3
// carry "dark" and frame 2 has no note, the lines end in "dark - frames 1,3" and "not calibrated -
// frames 2".
void AppendFrameCalibrationLines(TLines& lines, const TFrameSummaryArray& frames) {
  std::vector<std::string> notes;
  std::vector<std::string> numbers;
  for (std::size_t i = 0; i < frames.size(); ++i) {
    const std::string note = frames[i].CalibrationNote.empty() ? "not calibrated" : frames[i].CalibrationNote;
    std::size_t g = 0;
    while (g < notes.size() && notes[g] != note) ++g;
    // notes and numbers grow together, so that index g refers to the same group in both.
    if (g == notes.size()) {
      notes.push_back(note);
      numbers.emplace_back();
    }
    if (!numbers[g].empty()) numbers[g] += ",";
    numbers[g] += std::to_string(i + 1);
  }
  // When no frame was calibrated the protocol says nothing about it. As soon as one frame has a
  // note, the uncalibrated ones are listed too.
  if (notes.empty() || (notes.size() == 1 && notes[0] == "not calibrated")) return;
  for (std::size_t g = 0; g < notes.size(); ++g)
    lines.push_back("Frame calibration: " + notes[g] + " - frames " + numbers[g]);
}

}  // namespace

std::string FloatOptionText(double value) { return FloatToStr(value); }

// Replaces text with one "name = value" line per option, without a closing line break.
// BuildMultiFrameProtocol embeds the result through AddItem, which splits it into lines again.
void ListMultiFrameOptions(std::string& text, const TMultiFrameOptions& o) {
  TLines l;
  AddOptionLine(l, "Model", MultiFrameModelLabel(o.Model));
  AddOptionLine(l, "Iterations", std::to_string(o.Iterations));
  AddOptionLine(l, "SORRelaxation", FloatOptionText(o.SORRelaxation));
  // This line and the next take their text from functions and not from o, so they show what those
  // functions report when the listing is made.
  AddOptionLine(l, "SOROmega", SorOmegaLabel());
  AddOptionLine(l, "SORDiscEdge", SorEdgeModeLabel());
  AddOptionLine(l, "ZernikeOrder", std::to_string(o.ZernikeOrder));
  AddOptionLine(l, "RotateExtra180", YesNo(o.RotateExtra180));
  AddOptionLine(l, "UseRegistration", YesNo(o.UseRegistration));
  AddOptionLine(l, "RegistrationMethod", RegistrationMethodName(o.RegistrationMethod));
  AddOptionLine(l, "MaxShiftPx", std::to_string(o.MaxShiftPx));
  AddOptionLine(l, "SubPixelStep", FloatOptionText(o.SubPixelStep));
  AddOptionLine(l, "SubPixelRadius", std::to_string(o.SubPixelRadius));
  AddOptionLine(l, "AutoCollimation", YesNo(o.AutoCollimation));
  AddOptionLine(l, "ArtificialStarDistanceM", FloatOptionText(o.ArtificialStarDistanceM));
  // The names and the five answers must stay in the same order, since only their position links
  // them.
  AddOptionLine(l, "RemoveTilt / Defocus / Coma / Astigmatism / Spherical",
                YesNo(o.RemoveTilt) + " / " + YesNo(o.RemoveDefocus) + " / " + YesNo(o.RemoveComa) + " / " +
                    YesNo(o.RemoveAstigmatism) + " / " + YesNo(o.RemoveSpherical));
  AddOptionLine(l, "PairingMode", PairingModeLabel(o.PairingMode));
  AddOptionLine(l, "PairingToleranceMm", FloatOptionText(o.PairingToleranceMm));
  AddOptionLine(l, "MaxAsymmetry", FloatOptionText(o.MaxAsymmetry));
  AddOptionLine(l, "ScaleToCommonPupil", YesNo(o.ScaleToCommonPupil));
  AddOptionLine(l, "DiameterRatioTolerance", FloatOptionText(o.DiameterRatioTolerance));
  AddOptionLine(l, "GeometryTolerance", FloatOptionText(o.GeometryTolerance));
  AddOptionLine(l, "RejectInconsistentPairs", YesNo(o.RejectInconsistentPairs));
  AddOptionLine(l, "AutoModelByAsymmetry", YesNo(o.AutoModelByAsymmetry));
  AddOptionLine(l, "AsymmetryThreshold", FloatOptionText(o.AsymmetryThreshold));
  AddOptionLine(l, "MinCorrelation", FloatOptionText(o.MinCorrelation));
  AddOptionLine(l, "RobustSigmaLimit", FloatOptionText(o.RobustSigmaLimit));
  AddOptionLine(l, "RobustMinRelativeDeviation", FloatOptionText(o.RobustMinRelativeDeviation));
  AddOptionLine(l, "UseMedian", YesNo(o.UseMedian));
  // A two-way choice: any value other than cwEqual is shown as residual weights. The group
  // combination below works the same way, so a new enum value needs its own text here.
  AddOptionLine(l, "CombineWeighting", o.CombineWeighting == cwEqual ? "equal weights" : "residual weights (1/r^2)");
  AddOptionLine(l, "GroupCombination",
                o.GroupCombination == gcAllGroups ? "all defocus groups" : "consistent defocus groups only");
  // The legend is printed with any value, so a reader who sees 0 knows it selects lambda/100 and
  // does not mean zero tolerance.
  AddOptionLine(l, "GroupDriftToleranceNm", FloatOptionText(o.GroupDriftToleranceNm) + " (0 = lambda/100)");
  // The DM settings are listed only when the diffraction model is the chosen one, to keep settings
  // of no effect out of other listings.
  if (o.Model == mfmDiffraction) {
    const TAdvancedOptions& a = o.Advanced;
    AddOptionLine(l, "DM.GridSize", std::to_string(a.GridSize) + " (0 = automatic)");
    AddOptionLine(l, "DM.GridProfile", a.GridProfile == TAdvancedGridProfile::agpFast ? "fast" : "precise");
    AddOptionLine(l, "DM.Optimizer",
                  a.Optimizer == TAdvancedOptimizer::aoAdaptiveParabolic ? "adaptive parabolic" : "fixed step");
    AddOptionLine(l, "DM.PairKernel", PairMethodName(a.PairKernel));
    AddOptionLine(l, "DM.MaxPasses", std::to_string(a.MaxPasses));
    AddOptionLine(l, "DM.InitialStepNm / MinStepNm",
                  FloatOptionText(a.InitialStepNm) + " / " + FloatOptionText(a.MinStepNm));
    AddOptionLine(l, "DM.IncludeDefocus", YesNo(a.IncludeDefocus));
  }
  // The last three lines describe the state of the process and not the options record. The listing
  // should therefore be made while these settings are still those of the run.
  AddOptionLine(l, "CUDA context reuse (P3.1)", YesNo(CudaContextReuseEnabled()));
  AddOptionLine(l, "GPU precision (setting)", RequestedGpuPrecision() == 0 ? "FP64" : "FP32");
  AddOptionLine(l, "Compute mode used", ComputeModeText());
  text = TrimRight(Join(l));
}

// Formats the finished record s section by section and computes almost nothing itself. NaN in s
// marks a quantity that could not be determined: such values either hide their line or go through
// FormatOrNa. text is replaced at the end.
void BuildMultiFrameProtocol(std::string& text, const TMultiFrameStatistics& s) {
  TLines l;
  const TInstrumentParams& in = s.Instrument;
  l.push_back("MULTIFRAME PROTOCOL");
  l.push_back(s.ProgramVersion.empty() ? "Program version: (not set)" : "Program version: " + s.ProgramVersion);
  l.push_back("Analysis time: " + s.AnalysisTime);
  l.push_back("Backend(s): " + s.Backends);
  // Without any CUDA context created or reused the line would only show zeros, so it is left out.
  if (s.ContextsCreated + s.ContextsReused > 0)
    l.push_back(Fmt("CUDA DM contexts: %d created, %d reused (P3.1; disable with WFSOLVE_CUDA_NO_CONTEXT_REUSE=1)",
                    s.ContextsCreated, s.ContextsReused));
  // The focal ratio is worked out here: 2000 mm over 200 mm gives f/10. The lower bound on the
  // aperture prevents a division by zero when none was entered.
  l.push_back(Fmt("Instrument: aperture %.4f mm, focal length %.4f mm (f/%.4f), pixel %.4f um, binning %.3f, "
                  "wavelength %.3f nm, instrument defocus %.6f mm",
                  in.ApertureMm, in.FocalLengthMm, in.FocalLengthMm / std::max(in.ApertureMm, 1e-12), in.PixelSizeUm,
                  in.Binning, in.WavelengthNm, in.DefocusMm));
  l.push_back(Fmt("Default disc diameter %.3f px (0 = measured), obstruction %.4f, defocus sign %d", s.DefaultDiscPx,
                  s.Obstruction, s.DefocusSign));
  l.push_back("Options:");
  std::string options;
  ListMultiFrameOptions(options, s.Options);
  AddItem(l, options);
  l.push_back("Frames (as entered):");
  // The columns are separated by tabs and match the format string of the rows below one to one. A
  // new column has to go into the header, the format and the argument list.
  l.push_back("  #\tkind\tused\tsigned dz [mm]\t|dz| [mm]\tdisc [px]\tmeasured disc [px]\tpair id\tfile");
  for (std::size_t i = 0; i < s.FrameSummaries.size(); ++i) {
    const auto& f = s.FrameSummaries[i];
    // The number is one-based, as in FrameLabel and in the calibration lines, so a frame can be
    // followed by its number through the texts.
    l.push_back(Fmt("  %d\t%s\t%s\t%.6f\t%.6f\t%.3f\t%.3f\t%d\t%s", static_cast<int>(i + 1), FrameSideLabel(f.Side),
                    YesNo(f.Use), f.DefocusMm, f.DefocusAbsMm, f.DiscDiameterPx, f.MeasuredDiscPx, f.PairId,
                    f.FileName));
  }
  AppendFrameCalibrationLines(l, s.FrameSummaries);
  l.push_back("Pairs - geometry and source (P3.4):");
  l.push_back("  pair\tkind\tmodel\tdz_I [mm] (source)\tdz_E [mm] (source)\tasym.\tD_I [px] (source)\tD_E [px] "
              "(source)\ts_I\ts_E\tscale source\tSOR it.\tSOR residual\tbackend");
  // Each row has 14 tab-separated columns like the header. Distances and diameters carry their
  // source in brackets within the same column, and the last %s adds the reuse remark to the
  // backend column without opening a new one.
  for (const auto& p : s.PairSummaries)
    l.push_back(Fmt("  %s\t%s\t%s\t%.6f (%s)\t%.6f (%s)\t%.4f\t%.3f (%s)\t%.3f (%s)\t%.6f\t%.6f\t%s\t%d\t%s\t%s%s",
                    p.Name, PairKindLabel(p.Kind), MultiFrameModelLabel(p.Model), p.IntraDefocusMm,
                    DefocusSourceLabel(p.IntraDefocusSource), p.ExtraDefocusMm,
                    DefocusSourceLabel(p.ExtraDefocusSource), p.Asymmetry, p.IntraDiscPx,
                    DiscSourceLabel(p.IntraDiscSource), p.ExtraDiscPx, DiscSourceLabel(p.ExtraDiscSource), p.ScaleIntra,
                    p.ScaleExtra, p.ScaleSource, p.SorIterations, Exponent3(p.SorResidual), p.Backend,
                    p.ContextReused ? " (context reused)" : ""));
  // The heading is written only when the first pair with a DM text turns up, so a run without any
  // leaves no empty section.
  bool dmHeader = false;
  for (const auto& p : s.PairSummaries) {
    if (p.DmText.empty()) continue;
    if (!dmHeader) l.push_back("Pairs - scales of the DM reconstruction (HiResolution stage 1):");
    dmHeader = true;
    l.push_back("  " + p.Name + ":");
    AddItem(l, p.DmText);
  }
  l.push_back("");
  l.push_back(Fmt("Model: %s; pairs used %d of %d; defocus groups %d", MultiFrameModelLabel(s.Model), s.PairsUsed,
                  s.PairsTotal, static_cast<int>(s.Groups.size())));
  l.push_back("");
  l.push_back("Main result (P2.5, P2.8) - combined map");
  l.push_back("  Definition: Zernike coefficients of the accepted pairs combined (" + s.CombinationDefinition +
              "); maps synthesised from them on the reference grid.");
  // UncoveredFraction is a fraction and shown in percent: 0.0125 appears as 1.25. A NaN stays NaN
  // through the multiplication and so still reaches FormatOrNa as such.
  l.push_back(Fmt("  Reference grid %d x %d px, pupil radius %.3f px (median of the pairs); mask pixels not covered "
                  "by all pairs (raw map): %s %%",
                  s.ReferenceWidth, s.ReferenceHeight, s.ReferenceRadiusPx, FormatOrNa(100 * s.UncoveredFraction, 2)));
  l.push_back("  Wavefront: " + s.WavefrontDescription);
  l.push_back("  Removed modes: " + s.RemovedModes);
  // The formula is part of the text; the Strehl value itself comes from the record. By that
  // formula an RMS of 25 nm at 500 nm gives exp(-0.0987), about 0.906.
  l.push_back(Fmt("  RMS %.3f nm, PV %.3f nm, Strehl (exp(-(2 pi RMS/lambda)^2)) %.5f", s.CombinedRmsNm, s.CombinedPvNm,
                  s.CombinedStrehl));
  // The noise bias stands for the whole block: if it is NaN, one sentence replaces the
  // uncertainty, the bias and the corrected RMS.
  if (std::isnan(s.NoiseBiasNm2)) {
    l.push_back("  Uncertainty of the RMS and noise correction: not available (needs at least 2 pairs)");
  } else {
    l.push_back(Fmt("  Uncertainty of the RMS (from the scatter of the pairs): +/- %s nm (1 sigma), 95 %% CI +/- %s nm",
                    FormatOrNa(s.RmsUncertaintyNm, 3), FormatOrNa(s.RmsCI95Nm, 3)));
    l.push_back(Fmt("  Noise bias: random coefficient errors raise the RMS quadratically (sum SEM^2 = %s nm^2); RMS "
                    "corrected for noise %s nm",
                    FormatOrNa(s.NoiseBiasNm2, 3), FormatOrNa(s.RmsNoiseCorrectedNm, 3)));
    std::string line = "    (estimate: uncorrelated random errors between the pairs";
    // rfind with position 0 is a test for "starts with". The remark therefore depends on the exact
    // opening words of CombinationDefinition, and rewording that text elsewhere would drop it. The
    // factor reflects that the median of normally distributed values has about pi/2 times the
    // variance of their mean: 4 nm^2 becomes about 6.28 nm^2.
    if (s.CombinationDefinition.rfind("weighted median", 0) == 0) line += "; weighted median: SEM^2 x pi/2";
    line += "; systematic errors of the method repeat and are not removed)";
    l.push_back(line);
  }
  // The line appears only if an edge ellipticity exists. The sigma is tested on its own, so an
  // astigmatism without known uncertainty is printed without the +/- part.
  if (!std::isnan(s.EdgeEllipticityPx))
    l.push_back(
        Fmt("  Astigmatism %s nm%s = differential edge ellipticity %s px between INTRA and EXTRA (edge "
            "systematics ~%.1f px)",
            FormatOrNa(s.AstigmatismNm, 2),
            std::isnan(s.AstigmatismSigmaNm) ? "" : " +/- " + FormatOrNa(s.AstigmatismSigmaNm, 2) + " (1 sigma)",
            FormatOrNa(s.EdgeEllipticityPx, 3), 0.1));
  // The advice may run over several lines, so it goes through AddItem. Pushed as one entry it
  // would still print, but l would no longer hold one line per element.
  if (!s.MeasurementAdvice.empty()) {
    l.push_back("  Measurement advice:");
    AddItem(l, s.MeasurementAdvice);
  }
  l.push_back(
      Fmt("  Same map with only piston, tilt and defocus removed: RMS %.3f nm, Strehl %.5f", s.PtdRmsNm, s.PtdStrehl));
  l.push_back(
      Fmt("  Raw modal map (all modes except piston): RMS %.3f nm, PV %.3f nm", s.RawModalRmsNm, s.RawModalPvNm));
  l.push_back("");
  l.push_back("Pairs (descriptive, P2.5/P2.6)");
  // Student's t has one degree of freedom less than there are used pairs: 5 pairs give t(0.975,
  // 4), about 2.776. With no used pair the count is held at 0 instead of showing -1.
  l.push_back(Fmt("  Mean of the pair RMS values %.3f nm, SD %.3f nm, SEM %.3f nm, 95 %% CI +/- %s nm (Student "
                  "t(0.975, %d) = %s)",
                  s.PairRmsMeanNm, s.PairRmsSDNm, s.PairRmsSEMNm, FormatOrNa(s.PairRmsCI95Nm, 3),
                  s.PairsUsed > 0 ? s.PairsUsed - 1 : 0, FormatOrNa(s.StudentT, 3)));
  l.push_back("  Note: the mean of the pair RMS values is not the RMS of the combined map.");
  // Scatter adds to the RMS in squares, so it is subtracted in squares: a mean RMS^2 of 400 nm^2
  // and a sum SD^2 of 144 nm^2 leave sqrt(256) = 16 nm.
  if (!std::isnan(s.PairNoiseBiasNm2))
    l.push_back(Fmt("  Single-pair noise bias sum SD^2 = %s nm^2; pair RMS corrected for noise sqrt(mean RMS^2 - sum "
                    "SD^2) = %s nm",
                    FormatOrNa(s.PairNoiseBiasNm2, 3), FormatOrNa(s.PairRmsNoiseCorrectedNm, 3)));
  l.push_back(
      Fmt("  Mean pair Strehl %.5f +/- %.5f; mean pair PV %.3f nm", s.PairStrehlMean, s.PairStrehlSD, s.PairPvMeanNm));
  l.push_back(Fmt("  Effective number of pairs (weights) %s", FormatOrNa(s.EffectivePairs, 2)));
  l.push_back("");
  l.push_back("Repeatability (P2.7)");
  l.push_back(
      Fmt("  Single-pair map repeatability (leave-one-out) %s nm RMS; uncertainty of the combined map %s nm RMS",
          FormatOrNa(s.LooRepeatabilityNm, 3), FormatOrNa(s.CombinedMapUncertaintyNm, 3)));
  l.push_back("  Pair\tgroup\tused\tweight\tRMS [nm]\tLOO [nm]\tdev. from combined [nm]\treason");
  // Rejected pairs are listed as well, with their reason, so the reader can see what was left out
  // of the combined map. Weight, LOO and deviation may be undefined for a pair and so go through
  // FormatOrNa, while the RMS is printed directly.
  for (const auto& p : s.PairSummaries)
    l.push_back(Fmt("  %s\t%d\t%s\t%s\t%.3f\t%s\t%s\t%s", p.Name, p.Group, YesNo(p.Used), FormatOrNa(p.Weight, 4),
                    p.RmsNm, FormatOrNa(p.LooNm, 3), FormatOrNa(p.DeviationNm, 3), p.Reason));
  l.push_back("");
  l.push_back("Detail beyond the fitted order and basis consistency (HiResolution stage 9)");
  l.push_back("  Combination: Zernike coefficients = weighted combination of the pair coefficients; raw dense map = "
              "weighted mean of the pair raw maps");
  l.push_back("  sampled on the reference grid (one bilinear interpolation per pair after the bicubic registration "
              "resampling).");
  // The three values belong together. Averaging four equally weighted maps with unrelated
  // residuals of 10 nm each leaves about 10 / sqrt(4) = 5 nm; a mean map well above the expected
  // value points to detail shared by the pairs.
  l.push_back(Fmt("  Residual (raw - fitted modes): pair RMS %s nm (quadratic mean), weighted mean residual map RMS %s "
                  "nm, expected for uncorrelated residuals %s nm",
                  FormatOrNa(s.ResidualPairRmsNm, 3), FormatOrNa(s.ResidualMapRmsNm, 3),
                  FormatOrNa(s.ResidualExpectedNm, 3)));
  l.push_back(Fmt("  Mean pairwise correlation of the residual maps %s (0 = not repeatable noise, 1 = the same detail "
                  "in every pair)",
                  FormatOrNa(s.ResidualCorrelation, 3)));
  l.push_back("  Accept detail beyond the Zernike order only if it repeats (correlation well above 0, combined "
              "residual clearly above the uncorrelated value).");
  l.push_back("  Repeatability excludes noise, not systematic errors of the method (TIE/SOR, edge, registration): "
              "those repeat as well,");
  l.push_back("  so a repeatable residual is a candidate optical detail, not a proof - compare with other defocus "
              "distances / rotations of the optics.");
  // The mode name in brackets belongs to the largest difference and tells which coefficient to
  // look at first.
  l.push_back(Fmt("  Basis consistency: fit of the combined raw map on the reference mask vs combined coefficients "
                  "(modes in RMS): max |dZ| %s nm (%s)",
                  FormatOrNa(s.BasisMaxDeltaNm, 3), s.BasisMaxDeltaMode));
  l.push_back("  (each pair coefficient comes from the orthonormal basis of its own mask; a single defocus model of "
              "several planes is not used)");
  l.push_back("");
  l.push_back("Defocus groups (P2.1, P2.2)");
  // All groups are listed, also those that did not enter the combined map; the last field tells
  // them apart.
  for (const auto& g : s.Groups)
    l.push_back(Fmt("  group %d: |dz| %.4f mm, pairs %d, used %d, RMS mean %.3f nm, median %.3f nm, SD %.3f nm, "
                    "combined: %s",
                    g.Group, g.DefocusAbsMm, g.Pairs, g.Used, g.RmsMeanNm, g.RmsMedianNm, g.RmsSDNm,
                    YesNo(g.Combined)));
  // Drift compares groups with each other, so a single group has nothing to test and the whole
  // part is skipped.
  if (s.Groups.size() > 1) {
    l.push_back(Fmt("  Drift test (tolerance %.2f nm, chi^2 95 %%): %s", s.DriftToleranceNm, s.DriftText));
    for (const auto& c : s.Coefficients) {
      // Coefficients that took no part in the group test have no spread or chi^2 worth showing.
      if (!c.GroupTested) continue;
      std::string line = Fmt("    Z(%d,%d) %s: group spread %.3f nm", c.N, c.M, c.Name, c.GroupSpreadNm);
      // Chi^2 needs the scatter within the groups as its yardstick. Without it the record holds
      // NaN, and the spread is shown alone.
      line += std::isnan(c.ChiSquare) ? ", chi^2 n/a (no within-group scatter)"
                                      : Fmt(", chi^2 %.2f / %.2f", c.ChiSquare, c.ChiSquareLimit);
      // The verdict is read from the record and not derived here from chi^2 and its limit, so the
      // mark agrees with what the analysis decided.
      if (c.Drift) line += "  DRIFT";
      l.push_back(line);
    }
  }
  l.push_back("");
  l.push_back("Coefficients [nm] (P2.4, P2.6)");
  // A plain string takes a single percent sign; only strings that pass through Fmt need it
  // doubled. Moving this header into Fmt would require "95%% CI".
  l.push_back("  n\tm\tname\tcombined\tmean (w)\tSD\tSEM\t95% CI\tmedian\tpairs");
  for (const auto& c : s.Coefficients)
    l.push_back(Fmt("  %d\t%d\t%s\t%.3f\t%.3f\t%.3f\t%.3f\t%s\t%.3f\t%d", c.N, c.M, c.Name, c.CombinedNm, c.MeanNm,
                    c.SDNm, c.SEMNm, FormatOrNa(c.CI95Nm, 3), c.MedianNm, c.Count));
  // The blank line belongs to the warnings, so a run without any ends directly after the
  // coefficient table.
  if (!s.Warnings.empty()) {
    l.push_back("");
    l.push_back("Warnings: " + s.Warnings);
  }
  // Not trimmed, unlike the options listing and the preview: the protocol ends with a line break,
  // so further text can follow on a new line.
  text = Join(l);
}

// Builds a single line: a fixed part that is always present, then optional parts that each bring
// their own leading "; ". This way no part has to know which others were written.
void MultiFrameSummaryLine(std::string& text, const TMultiFrameStatistics& s) {
  // Mean and minimum correlation say nothing when no pair was registered, so words replace the
  // numbers.
  const std::string correlation = s.RegisteredPairs < 1 ? "correlation n/a (no registered pair)"
                                                        : Fmt("correlation mean %.4f, min %.4f (%d registered)",
                                                              s.CorrelationMean, s.CorrelationMin, s.RegisteredPairs);
  text = Fmt("Model: %s; pairs: %d used / %d total; combined map: RMS %.3f nm, PV %.3f nm, Strehl %.5f (removed: %s; "
             "%s); pair RMS mean %.3f +/- %.3f nm (SEM %.3f nm, 95%% CI +/- %s nm, t = %s); pair PV mean %.3f +/- %.3f "
             "nm; map repeatability (leave-one-out) %s nm RMS; |defocus| %.6f +/- %.6f mm; disc %.2f +/- %.2f px; "
             "reference radius %.2f px; %s",
             MultiFrameModelLabel(s.Model), s.PairsUsed, s.PairsTotal, s.CombinedRmsNm, s.CombinedPvNm,
             s.CombinedStrehl, s.RemovedModes, s.WavefrontDescription, s.PairRmsMeanNm, s.PairRmsSDNm, s.PairRmsSEMNm,
             FormatOrNa(s.PairRmsCI95Nm, 3), FormatOrNa(s.StudentT, 3), s.PairPvMeanNm, s.PairPvSDNm,
             FormatOrNa(s.LooRepeatabilityNm, 3), s.DefocusMeanMm, s.DefocusSDMm, s.DiscMeanPx, s.DiscSDPx,
             s.ReferenceRadiusPx, correlation);
  // Tested separately from the fixed part, because a confidence interval of the combined RMS does
  // not exist for each run.
  if (!std::isnan(s.RmsCI95Nm))
    text += Fmt("; combined RMS 95%% CI +/- %s nm, corrected for noise %s nm", FormatOrNa(s.RmsCI95Nm, 3),
                FormatOrNa(s.RmsNoiseCorrectedNm, 3));
  if (s.DiscDefocusPairs > 0) text += Fmt("; defocus derived from disc in %d pair(s)", s.DiscDefocusPairs);
  if (s.AsymmetricPairs > 0) text += Fmt("; asymmetric pairs: %d", s.AsymmetricPairs);
  // A single group is the normal case and not worth a remark; the parts around it are shown from a
  // count of 1.
  if (s.DefocusGroupCount > 1) text += Fmt("; defocus groups: %d", s.DefocusGroupCount);
  if (!s.Unpaired.empty()) text += Fmt("; unpaired frames: %d", static_cast<int>(s.Unpaired.size()));
  if (!s.Backends.empty()) text += "; backend: " + s.Backends;
  // Warnings come last because they are free text joined with the same "; " separator. Anything
  // placed after them could be taken for another warning.
  if (!s.Warnings.empty()) text += "; warnings: " + s.Warnings;
}

// Uses PairFrames itself, so the preview also inherits its cost: frames without any defocus may
// have their disc measured, and a stop request can end the call by an exception. text is assigned
// only in the last step and then keeps its old content.
void BuildPairingPreview(std::string& text, const TRoddierFrameArray& frames, const TInstrumentParams& instrument,
                         double obstruction, const TMultiFrameOptions& o) {
  TLines l;
  // The limits are stored as fractions and shown in percent, so 0.2 reads as 20.0 %. The remark
  // about the DM threshold appears only when the model may change with the asymmetry.
  l.push_back(Fmt("Pairing preview (no reconstruction): mode %s, tolerance %.4f mm, max asymmetry %.1f %%, model %s%s",
                  PairingModeLabel(o.PairingMode), o.PairingToleranceMm, 100 * o.MaxAsymmetry,
                  MultiFrameModelLabel(o.Model),
                  o.AutoModelByAsymmetry ? Fmt(" (DM above %.1f %% asymmetry)", 100 * o.AsymmetryThreshold) : ""));
  // The sign check needs a step of its own, because pairing works with magnitudes and would not
  // notice a wrong sign.
  const std::string signs = CheckDefocusSigns(frames);
  if (!signs.empty()) l.push_back("Sign check: " + signs);
  std::string warnings;
  TFramePairIndexArray pairs;
  TUnpairedFrameArray unpaired;
  PairFrames(frames, instrument, obstruction, o, warnings, pairs, unpaired);
  for (std::size_t j = 0; j < pairs.size(); ++j) {
    // These are the frames' own entries only. A defocus that PairFrames took from the instrument
    // or from the disc is not returned with the pair and so is not available here.
    const double lI = frames[pairs[j].IntraIndex].DefocusAbsMm, lE = frames[pairs[j].ExtraIndex].DefocusAbsMm;
    const std::string a = FrameLabel(frames, pairs[j].IntraIndex), b = FrameLabel(frames, pairs[j].ExtraIndex);
    // If either entry is missing, no asymmetry can be given, and the mean it is divided by might
    // be zero. Otherwise it is the difference over the mean, as in PairingDistance: 10 and 12 mm
    // give 100 * 2 / 11 = 18.18 %.
    if (!(lI > 0) || !(lE > 0))
      l.push_back(Fmt("  pair %d: %s + %s; defocus resolved during the analysis, %s", static_cast<int>(j + 1), a, b,
                      PairKindLabel(pairs[j].Kind)));
    else
      l.push_back(Fmt("  pair %d: %s + %s; |dz| %.4f / %.4f mm, asymmetry %.2f %%, %s", static_cast<int>(j + 1), a, b,
                      lI, lE, 100 * std::fabs(lE - lI) / ((lI + lE) / 2), PairKindLabel(pairs[j].Kind)));
  }
  // Says so in words, since a list without entries could look like a preview that failed.
  if (pairs.empty()) l.push_back("  no pair can be formed");
  if (!unpaired.empty())
    l.push_back(Fmt("Unpaired (%d): %s", static_cast<int>(unpaired.size()), UnpairedFramesText(frames, unpaired)));
  // These are the warnings of this call alone, because the string started empty and PairFrames
  // only appends to it.
  if (!warnings.empty()) l.push_back("Warnings: " + warnings);
  text = TrimRight(Join(l));
}
