// The texts of a chromatic result (see ChromaticReport.h).
#include "analyses/ChromaticReport.h"

#include <algorithm>
#include <cmath>

#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"

namespace {

// Turns a finished TChromaticResult into text: table cells, summary labels, the long notes and the
// saved report. The numbers come from the analysis; apart from small steps such as a ratio, a
// minimum or a change of unit, nothing is computed here. BuildChromaticReportLines joins result
// text, summary and table rows that were built beforehand, and SaveChromaticReport writes the
// joined lines. Focus shifts go through Shift with this three-part format (positive, negative,
// zero), so their direction along the axis shows as an explicit sign.
const char* const kSigned3 = "+0.000;-0.000;0.000";

std::string Shift(double v) { return FormatFloatOrNA(kSigned3, v); }

}  // namespace

// The 14 titles here, the 14 widths of ChromaticTableColumnWidths and the 14 cells of
// ChromaticTableRow are matched by position only. A column added, removed or moved in one has to
// change in the other two as well.
std::vector<std::string> ChromaticTableHeader() {
  return {"Channel",         "lambda nm", "weight",         "D intra px",     "D extra px",
          "focus rel. G um", "RMS nm",    "PV nm",          "SR own focus",   "SR best common",
          "Z4,0 RMS nm",     "min SNR",   "u(f-G) stat um", "thr sens f-G um"};
}

std::vector<int> ChromaticTableColumnWidths() { return {75, 85, 65, 92, 92, 110, 85, 85, 95, 115, 95, 80, 110, 115}; }

std::string ChromaticTableHint() {
  return "focus rel. G: longitudinal focus of the channel minus the green focus; positive = towards the EXTRA plane.\n"
         "RMS/PV: channel wavefront after the imported mode removal (defocus removed = measured at its own focus).\n"
         "SR own focus: Marechal Strehl of the channel at its OWN best focus (no chromatic defocus).\n"
         "SR best common: Strehl of the channel in the single common plane of best polychromatic Strehl.\n"
         "Z4,0 RMS nm: annular Z(4,0) spherical coefficient (RMS-normalized on the actual pupil mask).\n"
         "u(f-G) stat: statistical 1-sigma of focus rel. G; thr sens: threshold sensitivity (systematic, not "
         "1-sigma).";
}

std::vector<std::string> ChromaticTableRow(const TChromaticResult& result, TChromaticChannel channel) {
  const TChromaticChannelResult& ch = result[channel];
  // The weaker of the two discs stands for the channel, since its focus position needs both: with
  // an SNR of 80 INTRA and 35 EXTRA the cell shows 35.0.
  const double minSnr = std::min(ch.IntraDisc.Snr, ch.ExtraDisc.Snr);
  return {ChromaticChannelName(channel),
          FormatFloatOrNA("0.0", ch.WavelengthNm),
          FormatFloatOrNA("0.000", ch.Weight),
          FormatFloatOrNA("0.00", ch.IntraDisc.DiameterPx),
          FormatFloatOrNA("0.00", ch.ExtraDisc.DiameterPx),
          Shift(ch.FocusRelGreenUm),
          FormatFloatOrNA("0.00", ch.RmsNm),
          FormatFloatOrNA("0.00", ch.PvNm),
          FormatFloatOrNA("0.0000", ch.StrehlOwnFocus),
          FormatFloatOrNA("0.0000", ch.StrehlBestCommon),
          FormatFloatOrNA("+0.00;-0.00;0.00", ch.Z40Nm),
          FormatFloatOrNA("0.0", minSnr),
          FormatFloatOrNA("0.000", ch.FocusRelGreenSigmaUm),
          result.ThresholdSensitivityValid ? FormatFloatOrNA("0.000", ch.ThresholdSensitivityUm) : "n/a"};
}

// The labels without values, for the time before there is a result. They are assigned by position,
// so their order depends on the order of the members in TChromaticSummary, whereas
// ChromaticSummaryTexts assigns by name.
TChromaticSummary ChromaticEmptySummary() {
  return {"RC (sum) / RCMaxGreen (worst channel):",
          "Polychromatic Strehl, common plane at green focus (0.000 um):",
          "Polychromatic Strehl at best common focus:",
          "Weighted RMS at best common focus:",
          "Weighted RMS at green focus:",
          "Relative secondary spectrum |B-R|/(2f):"};
}

TChromaticSummary ChromaticSummaryTexts(const TChromaticResult& r) {
  TChromaticSummary s;
  s.Label21 = Fmt("RC (sum, (|B-G|+|R-G|)/2T): %.3f +/- %.3f     RCMaxGreen (worst, max|C-G|/T): %.3f +/- %.3f", r.RC,
                  r.RCSigma, r.RCMaxGreen, r.RCMaxGreenSigma);
  s.Label22 = Fmt("Polychromatic Strehl, common plane at green focus (0.000 um): %.4f", r.StrehlAtGreen);
  s.Label23 = Fmt("Polychromatic Strehl at best common focus: %.4f at %s um from green focus (gain %.4f)", r.BestStrehl,
                  Shift(r.BestShiftUm), r.StrehlGain);
  s.Label25 = Fmt("Weighted RMS at best common focus: %.2f nm", r.RmsAtBestNm);
  s.Label26 = Fmt("Weighted RMS at green focus:       %.2f nm", r.RmsAtGreenNm);
  // The test for x > 0 guards the division 1 / x when blue and red focus coincide. For a B-R
  // difference of 0.4 mm at a focal length of 1000 mm, x is 0.0002 and the text gives 1 / 5000.
  const double x = r.RelativeSecondarySpectrum;
  s.Label24 = x > 0 ? Fmt("Relative secondary spectrum |B-R|/(2f): %.8f (approximately 1 / %.0f)", x, 1 / x)
                    : std::string("Relative secondary spectrum |B-R|/(2f): 0");
  return s;
}

std::string ChromaticDefocusCheckText(double enteredMm, const TChromaticResult& result) {
  const double measured = result.ReferenceHalfSeparationMm;
  // Written as negated comparisons so that NaN is caught along with zero and negative values. The
  // empty string means that there is nothing to compare, and it also keeps the division by
  // enteredMm below valid.
  if (!(enteredMm > 0) || !(measured > 0)) return std::string();
  std::string s = Fmt("Defocus: entered %.3f mm, from the discs %.3f mm.", enteredMm, measured);
  // The difference is relative to the entered value, not to the measured one. Entered 10 mm and
  // measured 11.5 mm give 0.15, so the warning with 15 % is added; a deviation of 0.1 or less adds
  // none.
  const double difference = std::fabs(measured - enteredMm) / enteredMm;
  if (difference > 0.1)
    s += Fmt(" They differ by %.0f %%: check the entered defocus, the pixel size, the binning and the focal length.",
             100 * difference);
  return s;
}

// Two independent judgements in one text: the first sentence goes by longitudinal colour, the
// second by Strehl ratio. The limits 1, 2 and 0.8 themselves belong to the better class. With
// RCMaxGreen 0.9 and a Strehl of 0.75 the text says that the colour is within the criterion, yet
// the estimate is below 0.80.
std::string ChromaticVerdictText(double rcMaxGreen, double bestStrehl) {
  std::string text;
  if (rcMaxGreen <= 1)
    text = "Worst outer-channel longitudinal colour (RCMaxGreen) lies within the selected diffraction defocus "
           "criterion.";
  else if (rcMaxGreen <= 2)
    text = "Moderate residual longitudinal colour (RCMaxGreen <= 2).";
  else
    text = "Significant residual longitudinal colour (RCMaxGreen > 2).";
  text += bestStrehl >= 0.8 ? " Polychromatic Marechal estimate is diffraction-limited."
                            : " Polychromatic Marechal estimate is below 0.80.";
  return text;
}

// Builds the notes from top to bottom, one string per line, with empty strings as spacing. The
// caller must pass the result of a run that finished: Complete is not looked at here, and the
// sentence that the focus geometry passed is fixed text. That sentence holds because the run
// raises when it cannot finish.
std::vector<std::string> BuildChromaticResultText(const TChromaticResult& r) {
  std::vector<std::string> L;
  const TSolverSettings& s = r.Solver;
  L.push_back("Notes");
  L.push_back("- - - - - - - - - - - - - - - - - - - -");
  // The two solvers use different settings, so only those that matter for the chosen one are
  // printed. In the first branch the SOR iterations are just the seed of the solution; in the
  // second they are the whole solve.
  if (s.UseDM)
    L.push_back(Fmt("Solver: advanced; SOR seed %d; order %d; passes %d; step %.6g / %.6g nm; FFT grid %d (0 = auto), "
                    "profile %s, optimizer %s.",
                    s.SORIterations, s.ZernikeOrder, s.DMPasses, s.InitialStepNm, s.MinStepNm, s.GridSize,
                    s.GridProfile == TAdvancedGridProfile::agpFast ? "fast" : "precise",
                    s.Optimizer == TAdvancedOptimizer::aoAdaptiveParabolic ? "adaptive" : "fixed"));
  else
    L.push_back(Fmt("Solver: legacy SOR; iterations %d; order %d; mean physical defocus per channel.", s.SORIterations,
                    s.ZernikeOrder));
  L.push_back(Fmt("Channel pupils: smallest radius %.3f px; crops up to %d x %d px.", r.CommonRadiusPx, r.GridSize,
                  r.GridSize));
  // FastProfileChannels is a ready list of channel names, and an empty one means that no channel
  // had to change its profile. The limit 2048 is a literal in this text and is not read from the
  // result.
  if (!r.FastProfileChannels.empty())
    L.push_back(Fmt("DM grid: the precise profile exceeds the %d FFT limit for the chromatic crop; the fast profile "
                    "was used for %s.",
                    2048, r.FastProfileChannels));
  L.push_back("Reported disc diameters and focus geometry are measured in ORIGINAL source pixels.");
  // The light cone of a focal ratio N is dz / N wide at the distance dz from focus, so dz is the
  // diameter times N. A disc of 200 px with pixels of 5 um at f/8 is 1000 um wide and lies 8 mm
  // from focus.
  L.push_back("Physical defocus: dz_mm = measured diameter_px * original effective pixel_um * f-ratio / 1000; "
              "distances are positive magnitudes.");
  // The distances are printed as magnitudes, so this line supplies their sign: with defocus sign
  // +1 INTRA is at -dz and EXTRA at +dz, and with -1 the two swap.
  L.push_back(Fmt("Original effective pixel %.6f um; f-ratio %.6f; defocus sign %d (INTRA=-sign*dzIn, "
                  "EXTRA=+sign*dzEx).",
                  r.EffectivePixelUm, r.FNumber, s.DefocusSign));
  L.push_back("Defocus RMS uses the piston-removed uniformly illuminated annular-pupil factor (1-epsilon^2), where "
              "epsilon is the linear obstruction ratio.");
  for (TChromaticChannel c : kChromaticChannels) {
    const TChromaticChannelResult& ch = r[c];
    L.push_back(Fmt("%s normalized sampling: source/output scale intra %.6f, extra %.6f; reference pixel %.6f um; "
                    "physical defocus %.6f / %.6f mm.",
                    ChromaticChannelName(c), ch.ScaleIntra, ch.ScaleExtra, ch.ReferencePixelUm, ch.DefocusIntraMm,
                    ch.DefocusExtraMm));
  }
  // The two figures can fall on different sides of 1. With |B-G| = 60 um, |R-G| = 100 um and T =
  // 80 um, RC is 160 / 160 = 1.00, while RCMaxGreen is 100 / 80 = 1.25. The larger of two values
  // is at least their mean, hence RCMaxGreen >= RC.
  L.push_back(Fmt("RC (sum-based) = (|B-G| + |R-G|) / (2*T) = %.3f +/- %.3f (1 sigma, statistical)", r.RC, r.RCSigma));
  L.push_back(Fmt("RCMaxGreen (worst channel) = max(|B-G|, |R-G|) / T = %.3f +/- %.3f (1 sigma, statistical); dominant "
                  "channel: %s%s",
                  r.RCMaxGreen, r.RCMaxGreenSigma, ChromaticChannelName(r.DominantChannel),
                  r.NotResolved ? " (B and R not resolved; larger sigma used)" : ""));
  L.push_back("  RC: SUM of both outer-channel focus deviations from the green focus compared with 2T (their mean "
              "compared with T).");
  L.push_back("  RCMaxGreen: only the WORST outer channel compared with T; RCMaxGreen >= RC. Values <= 1 mean every "
              "channel focus is within T of green.");
  L.push_back("  Uncertainties propagate the common green focus error once (correlated), with sign-dependent weight.");
  // The sensitivities are printed only when the flag for the whole result is set. The two
  // threshold percentages are fractions times 100, read from the green INTRA disc alone.
  if (r.ThresholdSensitivityValid)
    L.push_back(Fmt("Threshold sensitivity (auxiliary estimator, %.1f%%..%.1f%% threshold; NOT a 1-sigma error): RC "
                    "%.3f, RCMaxGreen %.3f",
                    100 * r[ccGreen].IntraDisc.LowThreshold, 100 * r[ccGreen].IntraDisc.HighThreshold,
                    r.RCThresholdSensitivity, r.RCMaxGreenThresholdSensitivity));
  else
    L.push_back("Threshold sensitivity: n/a (auxiliary threshold estimator failed at the low or high threshold).");
  // T grows with the square of the focal ratio. For green at 546.1 nm and f/8 it is 2 * 0.5461 *
  // 64, about 69.9 um; at f/4 it is a quarter of that.
  L.push_back(Fmt("Reference one-sided tolerance T = 2*lambdaG*N^2 = %.3f um", r.ToleranceUm));
  L.push_back(
      Fmt("Polychromatic Strehl at green focus = %.4f (weighted RMS %.2f nm)", r.StrehlAtGreen, r.RmsAtGreenNm));
  L.push_back(Fmt("Best polychromatic Strehl = %.4f at focus shift %s um from green (weighted RMS %.2f nm)",
                  r.BestStrehl, Shift(r.BestShiftUm), r.RmsAtBestNm));
  // When the best plane is the green focus, the shift and the gain have nothing to tell, so a
  // plain sentence replaces the comparison of the two Strehl values.
  if (r.BestAtGreen)
    L.push_back("Best common focus coincides with the green focus (0.000 um); no polychromatic gain from refocusing.");
  else
    L.push_back(Fmt("Refocusing from green (0.000 um) to the best common focus (%s um) raises the polychromatic Strehl "
                    "by %.4f (%.4f -> %.4f).",
                    Shift(r.BestShiftUm), r.StrehlGain, r.StrehlAtGreen, r.BestStrehl));
  L.push_back(Fmt("Best-focus search: golden section refined %d local maximum/maxima within %s .. %s um (resolution "
                  "0.0001 um).",
                  r.LocalMaximaCount, Shift(r.SearchLowUm), Shift(r.SearchHighUm)));
  // With several maxima a single golden section search could stop at a lower one, so the reader is
  // told that the highest of the refined maxima was taken.
  if (r.LocalMaximaCount > 1)
    L.push_back("Note: the polychromatic Strehl curve is multimodal; the global maximum was selected.");
  L.push_back(Fmt("B-R focus difference = %s um; total focal span = %.3f um", Shift(r.BlueMinusRedUm), r.FocalSpanUm));
  const double x = r.RelativeSecondarySpectrum;
  if (x > 0)
    L.push_back(Fmt("Relative secondary spectrum = |B-R| / (2*f) = %.8f (approximately 1 / %.0f); half of the B-R "
                    "focus difference divided by the focal length",
                    x, 1 / x));
  else
    L.push_back("Relative secondary spectrum = |B-R| / (2*f) = 0");
  // The coefficients are signed, so the span can exceed each of them: 12, 5 and -3 nm give 15 nm.
  L.push_back(Fmt("Spherochromatism (Z4,0 spherical term span) = max - min of the B/G/R annular Z(4,0) coefficients = "
                  "%.3f nm RMS",
                  r.SpherochromatismNm));
  L.push_back(Fmt("Lateral colour shift (indicator) = largest B or R disc-centre offset from G in the INTRA or EXTRA "
                  "image = %.3f px (%.3f um, original pixels)",
                  r.LateralColourPx, r.LateralColourPx * r.EffectivePixelUm));
  L.push_back("  Measured in the defocused planes on axis; it also contains atmospheric dispersion, tilt and centring "
              "errors, so it is not a calibrated lateral-colour value.");
  L.push_back("");
  L.push_back(ChromaticVerdictText(r.RCMaxGreen, r.BestStrehl));
  L.push_back("");
  L.push_back("Focus geometry (INTRA/EXTRA bracketing): passed for B, G and R.");
  // The notes collected during the run go in unchanged and in the order in which they were added.
  for (const std::string& n : r.Notes) L.push_back(n);
  for (TChromaticChannel c : kChromaticChannels) {
    const TChromaticChannelResult& ch = r[c];
    // The ratio is 0 for equal discs and nears 1 when one disc almost vanishes, that is, when one
    // plane lies close to the focus. Diameters of 190 and 210 px give 20 / 400 = 0.05. The limit
    // 0.9 is a literal of this text.
    L.push_back(Fmt("%s focus geometry: half separation %.4f +/- %.4f mm (deviation %.4f mm); |Din-Dex|/(Din+Dex) %.3f "
                    "(limit %.2f)",
                    ChromaticChannelName(c), ch.HalfSeparationMm, ch.HalfSeparationSigmaMm,
                    ch.HalfSeparationDeviationMm, ch.AsymmetryRatio, 0.9));
  }
  L.push_back("");
  L.push_back("Statistical 1-sigma = conditional circle-edge fit error (edge samples may be correlated); threshold "
              "sensitivity = half the change of the auxiliary threshold estimator between low and high threshold "
              "(systematic, not 1-sigma).");
  for (TChromaticChannel c : kChromaticChannels) {
    const TChromaticChannelResult& ch = r[c];
    const std::string name = ChromaticChannelName(c);
    const TChromaticDisc &in = ch.IntraDisc, &ex = ch.ExtraDisc;
    // The separation is the length of the vector between the two disc centres: offsets of 3 and 4
    // px give 5 px. A drift of the image between the frames moves the three channels together, so
    // it shows here but not in the deviation from green printed next.
    L.push_back(Fmt("%s geometry: centre separation %.3f px; D intra/extra %.3f / %.3f px; D 1-sigma %.3f / %.3f px; "
                    "centre 1-sigma %.3f / %.3f px",
                    name, std::hypot(in.CentreX - ex.CentreX, in.CentreY - ex.CentreY), in.DiameterPx, ex.DiameterPx,
                    in.DiameterSigmaPx, ex.DiameterSigmaPx, in.CentreSigmaPx, ex.CentreSigmaPx));
    // Green is the reference for the centre shifts, so it has no deviation or tolerance of its own
    // to print.
    if (c == ccGreen)
      L.push_back(
          Fmt("%s INTRA->EXTRA centre shift (%.3f, %.3f) px (reference)", name, ch.CentreShiftX, ch.CentreShiftY));
    else
      L.push_back(Fmt("%s INTRA->EXTRA centre shift (%.3f, %.3f) px; deviation from green %.3f px (tolerance %.3f px)",
                      name, ch.CentreShiftX, ch.CentreShiftY, ch.CentreShiftDeviationPx, ch.CentreShiftTolerancePx));
    // This goes by the two discs of the channel itself, while the table cell and the RC
    // sensitivity line go by the flag for the whole result, so one can show numbers where the
    // other shows n/a.
    if (in.ThresholdValid && ex.ThresholdValid)
      L.push_back(Fmt("%s threshold sensitivity: D intra/extra %.3f / %.3f px; focus-G %.3f um", name,
                      in.ThresholdSensitivityPx, ex.ThresholdSensitivityPx, ch.ThresholdSensitivityUm));
    else
      L.push_back(Fmt("%s threshold sensitivity: n/a", name));
  }
  L.push_back("Notes: focus shifts come from the measured INTRA/EXTRA disc-diameter asymmetry.");
  L.push_back("The polychromatic Strehl is a weighted Marechal estimate at one common image plane, not a direct PSF "
              "peak integration.");
  L.push_back("Wavefront mode removal follows the settings imported from Main.");
  L.push_back("");
  L.push_back("Terminology");
  L.push_back("  focus relative to green (focus rel. G): longitudinal focus of a channel minus the G focus, from the "
              "INTRA/EXTRA disc asymmetry; positive = towards the EXTRA plane; G = 0 by definition.");
  L.push_back("  green focus: ONE image plane common to all channels, placed at the G focus (0.000 um); B and R are "
              "evaluated there with their chromatic defocus.");
  L.push_back("  best common focus (common focus): ONE image plane common to all channels, shifted from the G focus so "
              "that the weighted polychromatic Strehl is maximal.");
  L.push_back("  own focus: each channel evaluated at its OWN best focus (its chromatic defocus excluded; valid when "
              "defocus removal is enabled in Main, the default).");
  L.push_back("  RC / RCMaxGreen: longitudinal colour relative to the GREEN focus (not to the best common focus), "
              "normalized by T.");
  return L;
}

// Joins texts that are already made and computes nothing, so the report repeats the strings it is
// given. The column titles are not added here; they appear only if the caller passes them as a row
// of tableRows.
std::vector<std::string> BuildChromaticReportLines(const std::string& intraFile, const std::string& extraFile,
                                                   const std::vector<std::string>& resultText,
                                                   const TChromaticSummary& summary,
                                                   const std::vector<std::vector<std::string>>& tableRows) {
  std::vector<std::string> L;
  L.push_back("SKELVANE - CHROMATIC ANALYSIS");
  L.push_back("INTRA: " + intraFile);
  L.push_back("EXTRA: " + extraFile);
  L.push_back("");
  L.insert(L.end(), resultText.begin(), resultText.end());
  L.push_back("");
  L.push_back("Summary metrics");
  // The secondary spectrum, Label24, comes last here, after both weighted RMS values, so the order
  // is not that of the label numbers.
  for (const std::string* s :
       {&summary.Label21, &summary.Label22, &summary.Label23, &summary.Label25, &summary.Label26, &summary.Label24})
    L.push_back(*s);
  L.push_back("");
  L.push_back("Columns: focus rel. G = channel focus minus G focus (+ = towards EXTRA); SR own focus = channel at its "
              "own best focus; SR best common = channel in the common plane of best polychromatic Strehl; Z4,0 RMS nm "
              "= annular Z(4,0) coefficient.");
  for (const std::vector<std::string>& row : tableRows) {
    std::string line;
    // The tab goes before each cell except the first, so a line has no trailing tab and the
    // columns can be pasted into a spreadsheet.
    for (std::size_t i = 0; i < row.size(); ++i) line += (i ? "\t" : "") + row[i];
    L.push_back(line);
  }
  return L;
}

// The whole text is put together in memory first and written in one call, with a newline after the
// last line too. A failed write is raised with the error text that WriteFileSafely gave, so the
// caller needs no return value.
void SaveChromaticReport(const std::string& path, const std::vector<std::string>& lines) {
  std::string content;
  for (const std::string& l : lines) content += l + "\n";
  std::string error;
  if (!WriteFileSafely(path, content, error)) RaiseError(error);
}
