// The multi-plane protocol text.
#include "analyses/DiffractionProtocol.h"

#include <cmath>
#include <vector>

#include "imaging/ConfigPaths.h"
#include "imaging/TextFormat.h"

namespace {

using TLines = std::vector<std::string>;

// Turns a finished multi-plane reconstruction into one plain text. BuildDiffractionProtocol
// collects lines in a vector, top to bottom, from the task as entered, the diagnostics and the
// wavefront result, and joins them at the end. The helpers before it each format one kind of
// entry. Optional findings leave no line when their text is empty or their number is NaN, so the
// set of lines varies from run to run.
constexpr const char* kSigned4 = "+0.0000;-0.0000;0.0000";
// The sections stand for positive, negative and zero values: a deviation carries its sign, a zero
// has none.
constexpr const char* kSigned5 = "+0.00000;-0.00000;0.00000";

// Title and one indented line per "; " part of the text; nothing when empty.
void AddBlock(TLines& lines, const std::string& title, const std::string& text) {
  if (text.empty()) return;
  lines.push_back(title);
  std::size_t start = 0;
  // Only a semicolon followed by a blank splits: "a; b;c" gives the lines "a" and "b;c". The part
  // after the last separator is written just before the loop ends.
  for (;;) {
    const std::size_t at = text.find("; ", start);
    if (at == std::string::npos) {
      lines.push_back("  " + text.substr(start));
      break;
    }
    lines.push_back("  " + text.substr(start, at - start));
    start = at + 2;
  }
}

// The pattern must hold exactly one %s, which takes the text.
void AddIfNotEmpty(TLines& lines, const std::string& pattern, const std::string& text) {
  if (!text.empty()) lines.push_back(Fmt(pattern, text));
}

std::string ReplaceAll(std::string s, const std::string& from, const std::string& to) {
  // The search goes on behind the inserted text, so a replacement that contains the searched text,
  // as in the grid block, does not loop for ever.
  for (std::size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size()))
    s.replace(at, from.size(), to);
  return s;
}

std::string TaskPlaneLine(int number, const TDiffractionTaskPlane& p) {
  // A scratch plane is filled just so that PlanePositionText can word the position; without a
  // known position it stays as initialised.
  TMeasurementPlane m;
  InitMeasurementPlane(m, "");
  if (p.PositionKnown) {
    // A position that is known but has no source is shown as explicit, the same rule
    // BuildMeasurementPlanes applies for the fit.
    const TPlanePositionSource source =
        p.PositionSource == TPlanePositionSource::ppsUnknown ? TPlanePositionSource::ppsExplicit : p.PositionSource;
    SetPlanePosition(m, p.PositionMm, source, p.PositionSigmaMm);
  }
  std::string wavelength;
  // A value of 0 means that the plane has no wavelength of its own, so the line leaves it out.
  if (p.WavelengthNm > 0) wavelength = ", wavelength " + FloatToDotText(p.WavelengthNm) + " nm";
  return Fmt("  %d. %s %s, %s, weight %s%s", number, p.Use ? "[used]    " : "[disabled]", ExtractFileName(p.File),
             PlanePositionText(m), FloatToDotText(p.Weight), wavelength);
}

std::string PlaneRow(const TPlaneDiagnostics& d) {
  std::string position;
  // NaN leaves the column blank, a positive sigma shows the correction with the sigma in brackets,
  // and 0 prints "fixed".
  if (std::isnan(d.SigmaZMm))
    position.clear();
  else if (d.SigmaZMm > 0)
    position = FormatFloat(kSigned5, d.PositionCorrectionMm) + " (" + FormatFloat("0.000", d.SigmaZMm) + ")";
  else
    position = "fixed";
  const std::string note = d.Note.empty() ? std::string() : "  (" + d.Note + ")";
  // The widths have to stay in step with the heading written before the rows; names are cut to 24
  // characters because a longer one would push the columns right.
  return Fmt("  %-24s %8s  %-6s %8d  %8s  %11s  %9s   %s / %s   %s%s", d.Name.substr(0, 24),
             FormatFloat(kSigned4, d.ZMm), PlaneKindText(d.Kind), d.ValidPixels,
             FormatFloat("0.000", d.ChiSquarePerDof), FormatFloat("0.0000E+00", d.Alpha),
             FormatFloat("0.00", d.BackgroundAdu), FormatFloat("0.000", d.ShiftXPx), FormatFloat("0.000", d.ShiftYPx),
             position, note);
}

void AddTerms(TLines& lines, const TDiffractionDiagnostics& d) {
  std::string line;
  int pieces = 0;
  for (std::size_t i = 0; i < d.CoefficientsNm.size(); ++i) {
    // Shorter index lists give 0 for the surplus coefficients instead of a read past the end.
    const int n = i < d.ZernikeN.size() ? d.ZernikeN[i] : 0;
    const int m = i < d.ZernikeM.size() ? d.ZernikeM[i] : 0;
    line += Fmt("  Z(%d,%d) %s", n, m, FormatFloat("0.00", d.CoefficientsNm[i]));
    // Six terms go on a line: 14 coefficients give lines of 6, 6 and 2, the last one added after
    // the loop.
    if (++pieces == 6) {
      lines.push_back(line);
      line.clear();
      pieces = 0;
    }
  }
  if (!line.empty()) lines.push_back(line);
}

}  // namespace

void BuildDiffractionProtocol(std::string& text, const TDiffractionTaskData& task, const TDiffractionDiagnostics& d,
                              const TWavefrontResult& result, const std::string& title) {
  TLines lines;
  lines.push_back(Fmt("Joint multi-plane diffraction reconstruction - %s", title));
  lines.push_back(Fmt("Created %s", LocalDateTimeText()));
  lines.push_back("");
  lines.push_back(
      Fmt("Instrument: aperture %s mm, focal length %s mm, central obstruction %s, pixel %s um x binning %s, "
          "wavelength %s nm",
          FloatToDotText(task.ApertureMm), FloatToDotText(task.FocalLengthMm), FloatToDotText(task.Obstruction),
          FloatToDotText(task.PixelSizeUm), FloatToDotText(task.Binning), FloatToDotText(task.WavelengthNm)));
  lines.push_back(Fmt("Measurement: gain %s e/ADU, read noise %s e, saturation %s ADU (0 = unknown)",
                      FloatToDotText(task.GainElectronsPerADU), FloatToDotText(task.ReadNoiseElectrons),
                      FloatToDotText(task.SaturationADU)));
  lines.push_back("");
  lines.push_back("Input planes (z < 0 intra, z = 0 reference focus, z > 0 extra):");
  // Numbers start at 1, as the Plane sections of the task file do; disabled planes are listed too.
  for (std::size_t i = 0; i < task.Planes.size(); ++i)
    lines.push_back(TaskPlaneLine(static_cast<int>(i) + 1, task.Planes[i]));
  lines.push_back("");
  lines.push_back(Fmt("Planes in the fit: %d, distinct positions: %d", d.PlaneCount, d.DistinctPositions));
  lines.push_back(Fmt("Positions: %s", d.PositionsText));
  AddBlock(lines, "Noise (E9g):", d.NoiseText);
  // NaN means that no focus offset was fitted.
  if (!std::isnan(d.FocusOffsetMm))
    lines.push_back(
        Fmt("Fitted focus offset: %s mm (true positions = given + offset; the defocus of the wavefront is not measured "
            "and reported as 0)",
            FormatFloat(kSigned5, d.FocusOffsetMm)));
  AddBlock(lines, "Fixed parameters and conventions:", d.Conventions);
  AddBlock(lines, "Disc shapes (E9h check: common elongation, astigmatism from the disc edges):", d.DiscShapes);
  AddIfNotEmpty(lines, "Residual symmetry (E10): %s", d.ResidualSymmetry);
  AddBlock(lines, "Positions vs the discs (E10):", d.PositionsVsDiscs);
  AddIfNotEmpty(lines, "Obstruction from the discs (E10): %s", d.ObstructionFromDiscsText);
  AddIfNotEmpty(lines, "Pupil edge from the discs (E10, E9i): %s", d.PupilEdgeFromDiscsText);
  AddIfNotEmpty(lines, "Offset of the obstruction (E10, E9j): %s", d.ObstructionOffsetText);
  AddIfNotEmpty(lines, "Pupil edge defects (E10, E9m): %s", d.EdgeDefects);
  AddIfNotEmpty(lines, "Reliability - plane weights (E10): %s", d.Reliability);
  AddIfNotEmpty(lines, "Pupil amplitude from the even residual (E10, E9j): %s", d.AmplitudeFromResidualText);
  std::string blur;
  for (const TPlaneDiagnostics& p : d.Planes) {
    // Planes without a fitted blur are skipped; when none has one, blur stays empty and its line
    // is dropped.
    if (std::isnan(p.BlurSigma1Px)) continue;
    if (!blur.empty()) blur += "; ";
    blur += Fmt("%s: sigma %s / %s px at %s deg", p.Name, FormatFloat("0.00", p.BlurSigma1Px),
                FormatFloat("0.00", p.BlurSigma2Px), FormatFloat("0", p.BlurAngleDeg));
  }
  AddIfNotEmpty(lines, "Blur of the model (E10, fitted per plane): %s", blur);
  AddIfNotEmpty(lines, "Pupil amplitude (E10, fitted): %s", d.PupilAmplitudeText);
  AddIfNotEmpty(lines, "Coma vs plane position (E10, fitted): %s", d.ComaVsPosition);
  lines.push_back("Grid:");
  // The grid text may hold several lines in one entry; the blanks after each inner break indent
  // them like the first.
  lines.push_back("  " + ReplaceAll(d.GridText, "\r\n", "\r\n  "));
  lines.push_back(Fmt("Start: %s", d.StartMethod));
  AddBlock(lines, "Minima of the multi-start (J, wavefront difference to the best):", d.MultiStartMinima);
  lines.push_back(Fmt("Optimised modes: %d (Zernike n = 2..%d, piston and tilt fixed); radial order %d",
                      d.OptimisedModes, task.Options.Order, task.Options.Order));
  lines.push_back(Fmt("Criterion J: start %s, final %s; %d evaluations; stop: %s",
                      FormatFloat("0.0000E+00", d.CriterionStart), FormatFloat("0.0000E+00", d.CriterionFinal),
                      d.Evaluations, d.StopReason));
  lines.push_back(Fmt("Compute: %s, %s, %s s", d.Backend, d.Precision, FormatFloat("0.0", d.ElapsedMs / 1000.0)));
  lines.push_back("");
  lines.push_back("Per plane:");
  lines.push_back(
      "  plane                     z [mm]  kind   valid px  chi^2/nu   alpha        b [ADU]   shift x/y [px]   dz "
      "[mm] (sigma)");
  // These rows come from the diagnostics and not from the task's list, so their number can differ
  // from the input planes above.
  for (const TPlaneDiagnostics& p : d.Planes) lines.push_back(PlaneRow(p));
  lines.push_back("  chi^2/nu ~ 1 when the variance model describes the noise; >> 1 = model or data problem");
  AddBlock(lines, "Leave-one-out (prediction of the omitted plane; consistency check, not a confidence interval):",
           d.LeaveOneOut);
  AddBlock(lines, "Warnings:", d.Warnings);
  lines.push_back("");
  lines.push_back("Wavefront (OPD, RMS-normalised circle Zernike terms of the fit, nm, before autocollimation):");
  AddTerms(lines, d);
  lines.push_back(
      Fmt("Map: RMS %s nm, PV %s nm (all fitted modes); quality map (removed modes per settings%s) RMS %s nm, PV %s nm",
          FormatFloat("0.00", result.ModalRmsNm), FormatFloat("0.00", result.ModalPvNm),
          task.Options.Autocollimation ? ", autocollimation 0.5" : "", FormatFloat("0.00", result.FilteredRmsNm),
          FormatFloat("0.00", result.FilteredPvNm)));
  lines.push_back(
      "One joint fit: the Student intervals and pair statistics of the MultiFrame pair analysis do not apply.");
  // The caller's text is replaced only here, so an exception while the lines are built leaves it
  // as it was.
  text.clear();
  for (const std::string& l : lines) {
    text += l;
    text += "\r\n";
  }
}
