/*
 * Holds the data behind the multi-plane window without touching widgets. Task is the master copy,
 * while Grid and Controls hold the texts and ticks a user edits; ReadGrid and ControlsToOptions
 * bring edits into Task, FillGrid and OptionsToControls write Task back out. Images, ImageInfo and
 * CalibrationNotes run parallel to Task.Planes by index, and plane i sits in grid row i + 1 below
 * the titles. A run starts with PrepareCalculation and ends in FinishCalculation, which fills the
 * result columns and protocol through ShowResult. Edits must be read before the grid is refilled,
 * or they are lost.
 */
#include "app/MultiPlaneFormState.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <exception>

#include "analyses/DiffractionProtocol.h"
#include "analyses/MultiPlaneWorker.h"
#include "imaging/ConfigPaths.h"
#include "imaging/FitsSimple.h"
#include "imaging/FrameCalibration.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/ProtocolPdf.h"

namespace {

// Strips every byte up to code 32 at both ends, so tabs and line ends go as well as spaces. The
// unsigned cast keeps bytes above 127 from counting as negative and being cut off. A text of
// blanks alone gives an empty string.
std::string Trimmed(const std::string& s) {
  size_t a = 0, b = s.size();
  while (a < b && static_cast<unsigned char>(s[a]) <= 32) ++a;
  while (b > a && static_cast<unsigned char>(s[b - 1]) <= 32) --b;
  return s.substr(a, b - a);
}

std::string Lower(std::string s) {
  // tolower is undefined for negative values other than EOF, so the byte is made unsigned first.
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Accepts both kinds of separator, whatever the platform. A path that ends in a separator gives an
// empty name.
std::string FileNamePart(const std::string& path) {
  const size_t p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

// Parallel to MultiPlaneSourceWords: ReadGrid uses the index of the matched word here. "disc
// estimate" is word 3 and so gives ppsDiscEstimate; a word added or moved there must be added or
// moved here too.
const TPlanePositionSource kSourceOfWord[] = {TPlanePositionSource::ppsExplicit, TPlanePositionSource::ppsFocuser,
                                              TPlanePositionSource::ppsLegacy, TPlanePositionSource::ppsDiscEstimate};

}  // namespace

// The column order is a contract: FillGrid and ReadGrid address columns 0 to 8 by number,
// ShowResult columns 9 to 13. Moving a title means changing those indices as well.
const TMultiPlaneGridRow& MultiPlaneGridTitles() {
  static const TMultiPlaneGridRow titles = {
      "Use",          "File",       "Position z [mm]",  "Kind",   "Position source",
      "Sigma z [mm]", "Weight",     "Wavelength [nm]",  "Image",  "chi^2/nu",
      "Flux alpha",   "Background", "Shift x / y [px]", "dz [um]"};
  return titles;
}

// ReadGrid recognises a picked source by comparing the cell with these words, ignoring case and
// outer blanks. A cell that matches none leaves the source of the plane as it was.
const std::vector<std::string>& MultiPlaneSourceWords() {
  static const std::vector<std::string> words = {"explicit", "focuser", "migrated INTRA/EXTRA", "disc estimate"};
  return words;
}

// The position in this list is the value of Controls.Variance, which OptionsToControls and
// ControlsToOptions translate by number. Item 4 is no variance model: it sets Criterion to 1. A
// new item belongs at the end, with a case in both methods.
const std::vector<std::string>& MultiPlaneVarianceItems() {
  static const std::vector<std::string> items = {"auto (gain entered or estimated)", "background noise only",
                                                 "photon + read noise (gain)",       "uniform (unweighted)",
                                                 "Poisson likelihood (faint)",       "balanced planes (as DM, robust)"};
  return items;
}

// Indexed by Controls.Start: 0 is automatic, 1 the SOR pair, 2 the multi-start, as both option
// methods map them.
const std::vector<std::string>& MultiPlaneStartItems() {
  static const std::vector<std::string> items = {"auto (SOR pair, else multi-start)", "SOR of an INTRA/EXTRA pair",
                                                 "low-order multi-start"};
  return items;
}

const std::vector<std::string>& MultiPlanePropagationItems() {
  static const std::vector<std::string> items = {"focal scale (as DM)", "Fresnel (L = f + z)"};
  return items;
}

// Name, caption and hint of the check boxes. Too many entries do not compile, but too few do:
// std::array fills the rest with empty values, so a new check needs its entry added by hand.
const std::array<TMultiPlaneCheckInfo, mpcCount>& MultiPlaneCheckInfo() {
  static const std::array<TMultiPlaneCheckInfo, mpcCount> info = {{
      {"cbPrecise", "Precise grid",
       "Finer FFT (padding 8) and 8x8 integration over the pixel;\r\nuseful for sharp images at or near the "
       "focus.\r\nSpeed: about 3x slower."},
      {"cbLeaveOneOut", "Leave-one-out check",
       "With 3 or more images: the fit is repeated without each image,\r\nwhich is then predicted (consistency "
       "check; the result does not change).\r\nSpeed: one extra fit per image - N images take about N+1 times "
       "longer."},
      {"cbFitShifts", "Fit image shifts",
       "Fit the position of every image on the detector together with\r\nthe wavefront. Keep it on; off only when "
       "the centres are known exactly.\r\nSpeed: negligible."},
      {"cbUnknownOffset", "Unknown focus offset",
       "Positions are known only relative to each other: a common offset of the\r\nfocuser zero is fitted (the "
       "defocus of the wavefront is then not measured).\r\nPositions from discs are then only checked.\r\nSpeed: "
       "small."},
      {"cbFitPositions", "Correct plane positions",
       "Fit a position correction of every image with a position sigma (column\r\nSigma z); leave at least one "
       "reference image without sigma.\r\nPositions from discs are then only checked.\r\nSpeed: small."},
      {"cbDiscScale", "Positions from discs",
       "Scale the distance from focus of every defocused image to its measured disc\r\n(wrong focuser reading, "
       "pixel size or focal length).\r\nOff = only checked, warning above 2 %.\r\nSpeed: negligible (about 1 s "
       "before the fit)."},
      {"cbObstructionFromDiscs", "Obstruction from discs",
       "Central obstruction ratio from the shadows in the defocused discs.\r\nOff = entered value, only "
       "checked.\r\nSpeed: negligible (about 1 s before the fit)."},
      {"cbFitBlur", "Fit blur per image",
       "Fit an anisotropic Gaussian blur of every image (seeing, drift, stacking,\r\ndebayering). Not for clean "
       "data: it can absorb a part of the wavefront.\r\nOnly images with a disc radius of at least 10 px.\r\nSpeed: "
       "1.2 to 3x slower."},
      {"cbFitAmplitude", "Fit pupil amplitude",
       "Fit a smooth illumination of the pupil together with the wavefront\r\n(laser / artificial star, strong "
       "vignetting).\r\nFor a star prefer Amplitude from residual.\r\nSpeed: VERY SLOW - computed on the CPU "
       "only,\r\nusually 1 to 10 minutes instead of seconds."},
      {"cbFitComa", "Coma vs position (SCT)",
       "Coma changing linearly with the image position (SCT focused by moving\r\nthe primary); the result is the "
       "coma at z = 0.\r\nCan be degenerate with the wavefront - compare with the result without it.\r\nSpeed: "
       "about 1.1 to 1.5x slower."},
      {"cbPupilShape", "Pupil edge from discs",
       "Shape of the pupil edge (harmonics m = 2..4) from the edges of the defocused\r\ndiscs. Off = circular "
       "pupil, a common deformation is only reported.\r\nSpeed: negligible (about 1 s before the fit)."},
      {"cbObstructionOffset", "Obstruction offset",
       "Offset of the central obstruction (secondary of a Newton) from the shadows\r\nin the defocused discs; used "
       "when it is at least 2 % of the pupil radius.\r\nA neglected offset appears as coma. Off = only "
       "checked.\r\nNeeds discs on both sides of the focus.\r\nSpeed: negligible (about 1 s before the fit)."},
      {"cbResidualAmplitude", "Amplitude from residual",
       "Smooth illumination of the pupil from the part of the residual common to\r\nboth sides of the focus; the "
       "fit is repeated with it (GPU can be used).\r\nNeeds discs on both sides of the focus; ignored with Fit "
       "pupil amplitude.\r\nSpeed: 2 to 4x slower (up to 3 more fits)."},
      {"cbWeightCheck", "Reliability check",
       "After the fit the weight of each side of the focus is tripled in turn; the change of\r\nthe wavefront tells "
       "how far the result depends on model errors (5 nm or less reliable,\r\nabove 10 nm unreliable - use DM / "
       "SOR). The result itself does not change.\r\nNeeds known positions on both sides of the focus.\r\nSpeed: "
       "two more fits, up to 3x slower."},
  }};
  return info;
}

// NaN and infinity are caught before formatting. ReadTypedNumber refuses both words, so such a
// text, read back from a cell or a field, counts as no number.
std::string MultiPlaneNumber(const char* picture, double value) {
  if (std::isnan(value)) return "n/a";
  if (std::isinf(value)) return "inf";
  return FormatFloatC(picture, value);
}

namespace {

// The whole trimmed text as one number of type T (a leading '+' allowed).
template <class T>
bool ReadWholeNumber(std::string s, T& value) {
  // On each failing path value stays untouched, so a caller's default survives.
  if (s.empty()) return false;
  const char* first = s.data();
  // std::from_chars does not accept a leading plus, so it is skipped here.
  if (*first == '+') ++first;
  T v{};
  const auto r = std::from_chars(first, s.data() + s.size(), v);
  // The parser must have consumed the entire text. "12mm" stops at the m and is refused, and so is
  // "8.5" when T is int.
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return false;
  value = v;
  return true;
}

}  // namespace

bool ReadTypedNumber(const std::string& text, double& value) {
  std::string s = Trimmed(text);
  // A decimal comma is accepted: "1,5" reads as 1.5. There is no thousands separator, so "1,234.5"
  // turns into "1.234.5" and is refused.
  std::replace(s.begin(), s.end(), ',', '.');
  // "nan" and "inf" are words, not numbers a user measured.
  double v = 0;
  if (!ReadWholeNumber(s, v) || !std::isfinite(v)) return false;
  value = v;
  return true;
}

// No comma is replaced here, so "8,0" is refused, as is a number too large for int.
bool ReadTypedInteger(const std::string& text, int& value) { return ReadWholeNumber(Trimmed(text), value); }

// ---------------------------------------------------------------------------

TMultiPlaneFormState::TMultiPlaneFormState() {
  // The general defaults come first, because the lines below override some of them for this
  // window.
  DefaultDiffractionTask(Task);
  TDiffractionOptions& o = Task.Options;
  // The value 2 applies what the discs show, 1 only checks it. ControlsToOptions writes these same
  // two values, so the four boxes start ticked.
  o.DiscScale = o.ObstructionFromDiscs = o.PupilShapeFromDiscs = o.ObstructionOffsetFromDiscs = 2;
  o.AmplitudeFromResiduals = o.FitBlur = o.FitPupilAmplitude = o.FitComaSlope = false;
  // One row, the titles, stands for a task without planes.
  Grid.assign(1, MultiPlaneGridTitles());
  OptionsToControls();
  WriteInstrumentLabel();
}

// Takes over the instrument and output options but leaves planes, images and detector figures
// alone. The new loader serves later LoadPlaneImage calls; images already held are not read again.
// Controls are rewritten from Task, so typed values not yet passed through ControlsToOptions are
// replaced.
void TMultiPlaneFormState::SetupFromMainWindow(const TInstrumentParams& instrument, double obstructionRatio,
                                               int zernikeOrder, bool autocollimation, bool removeTilt,
                                               bool removeDefocus, bool removeComa, bool removeAstigmatism,
                                               bool removeSpherical, TPlaneImageLoader loader,
                                               const std::string& dataFileName) {
  ImageLoader = std::move(loader);
  DataFileName = dataFileName;
  Task.ApertureMm = instrument.ApertureMm;
  Task.FocalLengthMm = instrument.FocalLengthMm;
  Task.PixelSizeUm = instrument.PixelSizeUm;
  Task.WavelengthNm = instrument.WavelengthNm;
  // A binning of zero or less would make no sense as a pixel factor, so it becomes 1.
  Task.Binning = instrument.Binning > 0 ? instrument.Binning : 1;
  Task.Obstruction = obstructionRatio;
  TDiffractionOptions& o = Task.Options;
  o.Order = ClampZernikeOrder(zernikeOrder);
  o.Autocollimation = autocollimation;
  o.RemoveTilt = removeTilt;
  o.RemoveDefocus = removeDefocus;
  o.RemoveComa = removeComa;
  o.RemoveAstigmatism = removeAstigmatism;
  o.RemoveSpherical = removeSpherical;
  OptionsToControls();
  WriteInstrumentLabel();
}

void TMultiPlaneFormState::LoadTaskFile(const std::string& fileName) {
  // The file is read into a local task, so an exception from the loader leaves the current planes
  // and options as they were.
  TDiffractionTaskData loaded;
  LoadDiffractionTask(loaded, fileName);
  Task = loaded;
  // The lists are reset to the new plane count, so no image of the former task remains under a new
  // index.
  Images.assign(Task.Planes.size(), TDoubleImage());
  ImageInfo.assign(Task.Planes.size(), std::string());
  CalibrationNotes.clear();
  for (size_t i = 0; i < Task.Planes.size(); ++i) LoadPlaneImage(static_cast<int>(i));
  OptionsToControls();
  WriteInstrumentLabel();
  // Must follow the image loading, because the Image column is copied from ImageInfo.
  FillGrid();
  ClearResults();
  Memo.clear();
  Status = "Task loaded: " + fileName + " (instrument of the task is used).";
}

// Copies planes, options and detector figures but not the instrument, which stays that of this
// window. The instrument must therefore be set before this call: the comparison further down
// decides with it whether the earlier result still holds.
void TMultiPlaneFormState::TakePlanesFrom(const TMultiPlaneFormState& earlier) {
  Task.Planes = earlier.Task.Planes;
  Task.Options = earlier.Task.Options;
  // The detector figures as the user typed them: a gain of 1 must not come
  // back as "estimate it".
  Task.GainElectronsPerADU = earlier.Task.GainElectronsPerADU;
  Task.ReadNoiseElectrons = earlier.Task.ReadNoiseElectrons;
  Task.SaturationADU = earlier.Task.SaturationADU;
  Task.VarianceAuto = earlier.Task.VarianceAuto;
  // The three lists are taken together with the planes, so the files need not be read again and
  // the indices still agree.
  Images = earlier.Images;
  ImageInfo = earlier.ImageInfo;
  CalibrationNotes = earlier.CalibrationNotes;
  OptionsToControls();
  FillGrid();
  ClearResults();
  Memo.clear();
  if (!Task.Planes.empty()) Status = "The planes of the last multi-plane window are listed again.";
  // The earlier run belongs to these planes and options; with the same
  // instrument it is still their result: its protocol, fit columns and
  // headline are shown again.
  const TDiffractionTaskData& e = earlier.Task;
  // The comparison is exact on purpose of the rule: any difference in these six figures, however
  // small, means the earlier result is not shown again.
  const bool sameInstrument = e.ApertureMm == Task.ApertureMm && e.FocalLengthMm == Task.FocalLengthMm &&
                              e.PixelSizeUm == Task.PixelSizeUm && e.Binning == Task.Binning &&
                              e.WavelengthNm == Task.WavelengthNm && e.Obstruction == Task.Obstruction;
  if (!earlier.HasResult || earlier.Running || !sameInstrument) return;
  // ClearResults has just reset the flags and columns, so everything that belongs to a result is
  // restored from here on.
  HasResult = true;
  Result = earlier.Result;
  Diagnostics = earlier.Diagnostics;
  ProtocolText = earlier.ProtocolText;
  Memo = earlier.Memo;
  // FillGrid has written the input columns from the same planes, so row r means the same plane in
  // both grids and the result columns can be copied straight across.
  for (size_t r = 1; r < Grid.size() && r < earlier.Grid.size(); ++r)
    for (int c = kFirstResultColumn; c < kMultiPlaneGridColumns; ++c) Grid[r][c] = earlier.Grid[r][c];
  SaveProtocolEnabled = UseResultEnabled = true;
  Status = earlier.Status;
}

// Grid and controls are read first, so edits not yet taken into Task reach the file.
void TMultiPlaneFormState::SaveTaskFile(const std::string& fileName) {
  ReadGrid();
  ControlsToOptions();
  SaveDiffractionTask(Task, fileName);
  Status = "Task saved: " + fileName;
}

// The counterpart of ControlsToOptions; a change in one mapping needs the same change in the
// other. PhotometricCalibration is not part of the task options and is left as it is.
void TMultiPlaneFormState::OptionsToControls() {
  const TDiffractionOptions& o = Task.Options;
  TMultiPlaneControls& c = Controls;
  c.Order = std::to_string(o.Order);
  c.Gain = MultiPlaneNumber("0.###", Task.GainElectronsPerADU);
  c.ReadNoise = MultiPlaneNumber("0.###", Task.ReadNoiseElectrons);
  c.Saturation = MultiPlaneNumber("0.###", Task.SaturationADU);
  // The order of the tests matters: the criterion wins over the automatic choice, and that wins
  // over the stored model. With Criterion 1, item 4 is shown whatever Variance holds.
  if (o.Criterion == 1)
    c.Variance = 4;
  else if (Task.VarianceAuto)
    c.Variance = 0;
  else
    switch (o.Variance) {
      case TDiffractionVarianceModel::dvmUniform: c.Variance = 3; break;
      case TDiffractionVarianceModel::dvmGainReadNoise: c.Variance = 2; break;
      case TDiffractionVarianceModel::dvmBalanced: c.Variance = 5; break;
      default: c.Variance = 1; break;
    }
  c.Start = o.Start == TDiffractionInitialization::dinSORPair      ? 1
            : o.Start == TDiffractionInitialization::dinMultiStart ? 2
                                                                   : 0;
  c.Propagation = o.Propagation == 1 ? 1 : 0;
  auto& k = c.Checks;
  // Both figures must reach 8 for the tick. With 8 and 4 the box is clear, and the next
  // ControlsToOptions sets both to 4.
  k[mpcPrecise] = o.MinPad >= 8 && o.PixelSubsamples >= 8;
  k[mpcLeaveOneOut] = o.LeaveOneOut;
  k[mpcFitShifts] = o.FitShifts;
  k[mpcFitPositions] = o.FitPlanePositions;
  k[mpcFitBlur] = o.FitBlur;
  k[mpcFitAmplitude] = o.FitPupilAmplitude;
  k[mpcFitComa] = o.FitComaSlope;
  k[mpcResidualAmplitude] = o.AmplitudeFromResiduals;
  k[mpcWeightCheck] = o.WeightCheck;
  k[mpcUnknownOffset] = o.PositionMode == 1;
  k[mpcDiscScale] = o.DiscScale == 2;
  k[mpcObstructionFromDiscs] = o.ObstructionFromDiscs == 2;
  k[mpcPupilShape] = o.PupilShapeFromDiscs == 2;
  k[mpcObstructionOffset] = o.ObstructionOffsetFromDiscs == 2;
}

void TMultiPlaneFormState::ControlsToOptions() {
  TDiffractionOptions& o = Task.Options;
  const TMultiPlaneControls& c = Controls;
  int order = 8;
  // An empty or unreadable order falls back to 8; a readable one outside the range is brought in
  // by ClampZernikeOrder.
  if (!ReadTypedInteger(c.Order, order)) order = 8;
  o.Order = ClampZernikeOrder(order);
  // Empty, unreadable and negative entries all become 0: "2,5" gives 2.5, while "-3" and "abc"
  // give 0.
  auto measurement = [](const std::string& text) {
    double v = 0;
    if (!ReadTypedNumber(text, v) || std::isnan(v) || v < 0) return 0.0;
    return v;
  };
  Task.GainElectronsPerADU = measurement(c.Gain);
  Task.ReadNoiseElectrons = measurement(c.ReadNoise);
  Task.SaturationADU = measurement(c.Saturation);
  // Below 1 rather than equal to 0, so an index of -1 also means automatic.
  Task.VarianceAuto = c.Variance < 1;
  o.Criterion = c.Variance == 4 ? 1 : 0;
  // The last branch serves items 0, 2 and 4, so the automatic choice and the Poisson criterion
  // also store the gain and read-noise model.
  o.Variance = c.Variance == 1   ? TDiffractionVarianceModel::dvmBackground
               : c.Variance == 3 ? TDiffractionVarianceModel::dvmUniform
               : c.Variance == 5 ? TDiffractionVarianceModel::dvmBalanced
                                 : TDiffractionVarianceModel::dvmGainReadNoise;
  o.Start = c.Start == 1   ? TDiffractionInitialization::dinSORPair
            : c.Start == 2 ? TDiffractionInitialization::dinMultiStart
                           : TDiffractionInitialization::dinAuto;
  o.Propagation = c.Propagation == 1 ? 1 : 0;
  const auto& k = c.Checks;
  o.MinPad = o.PixelSubsamples = k[mpcPrecise] ? 8 : 4;
  o.LeaveOneOut = k[mpcLeaveOneOut];
  o.FitShifts = k[mpcFitShifts];
  o.FitPlanePositions = k[mpcFitPositions];
  o.FitBlur = k[mpcFitBlur];
  o.FitPupilAmplitude = k[mpcFitAmplitude];
  o.FitComaSlope = k[mpcFitComa];
  o.AmplitudeFromResiduals = k[mpcResidualAmplitude];
  o.WeightCheck = k[mpcWeightCheck];
  o.PositionMode = k[mpcUnknownOffset] ? 1 : 0;
  // A clear box writes 1, not 0: the quantity is still checked against the discs but not applied.
  o.DiscScale = k[mpcDiscScale] ? 2 : 1;
  o.ObstructionFromDiscs = k[mpcObstructionFromDiscs] ? 2 : 1;
  o.PupilShapeFromDiscs = k[mpcPupilShape] ? 2 : 1;
  o.ObstructionOffsetFromDiscs = k[mpcObstructionOffset] ? 2 : 1;
  // The label shows the order, which may just have changed.
  WriteInstrumentLabel();
}

void TMultiPlaneFormState::WriteInstrumentLabel() {
  // The floor serves the division for the f-number alone; the label still prints the real
  // aperture. With 200 mm aperture and 1600 mm focal length it shows f/8.0.
  const double aperture = Task.ApertureMm < 1e-9 ? 1e-9 : Task.ApertureMm;
  InstrumentLabel =
      FmtC("Aperture %s mm, focal length %s mm (f/%s)\r\nCentral obstruction %s %%\r\nPixel %s um x binning "
           "%s\r\nWavelength %s nm (a plane may set its own)\r\nOutput: order %d, autocollimation %s",
           MultiPlaneNumber("0.###", Task.ApertureMm), MultiPlaneNumber("0.###", Task.FocalLengthMm),
           MultiPlaneNumber("0.0#", Task.FocalLengthMm / aperture), MultiPlaneNumber("0.#", Task.Obstruction * 100),
           MultiPlaneNumber("0.###", Task.PixelSizeUm), MultiPlaneNumber("0.##", Task.Binning),
           MultiPlaneNumber("0.#", Task.WavelengthNm), Task.Options.Order,
           std::string(Task.Options.Autocollimation ? "yes" : "no"));
}

// Rewrites the input columns from Task and leaves the result columns alone. Callers that change
// planes or inputs therefore call ClearResults as well, since old figures would otherwise stay in
// the rows.
void TMultiPlaneFormState::FillGrid() {
  // resize keeps the rows that remain, including their result cells.
  Grid.resize(Task.Planes.size() + 1);
  Grid[0] = MultiPlaneGridTitles();
  for (size_t i = 0; i < Task.Planes.size(); ++i) {
    const TDiffractionTaskPlane& p = Task.Planes[i];
    TMultiPlaneGridRow& row = Grid[i + 1];
    // A temporary plane, filled just far enough to derive the kind text. Without a known, finite
    // position it keeps the state InitMeasurementPlane gives it.
    TMeasurementPlane m;
    InitMeasurementPlane(m, "");
    if (p.PositionKnown && std::isfinite(p.PositionMm))
      SetPlanePosition(m, p.PositionMm, TPlanePositionSource::ppsExplicit, 0);
    row[0] = p.Use ? "1" : "0";
    row[1] = FileNamePart(p.File);
    row[2] = p.PositionKnown ? MultiPlaneNumber("0.0###", p.PositionMm) : std::string();
    row[3] = PlaneKindText(PlaneKind(m));
    // "enter z" is a prompt to the user and matches no source word, so ReadGrid does not take it
    // for a source.
    row[4] = p.PositionKnown ? PositionSourceText(p.PositionSource) : std::string("enter z");
    row[5] = p.PositionSigmaMm > 0 ? MultiPlaneNumber("0.0###", p.PositionSigmaMm) : std::string();
    row[6] = MultiPlaneNumber("0.###", p.Weight);
    row[7] = p.WavelengthNm > 0 ? MultiPlaneNumber("0.#", p.WavelengthNm) : std::string();
    // ImageInfo may be shorter than the plane list; the cell then keeps its former text.
    if (i < ImageInfo.size()) row[8] = ImageInfo[i];
  }
}

// Updates existing planes and neither adds nor removes any. The file column is not read back,
// because it shows the bare name while Task holds the full path.
void TMultiPlaneFormState::ReadGrid() {
  for (size_t i = 0; i < Task.Planes.size() && i + 1 < Grid.size(); ++i) {
    TDiffractionTaskPlane& p = Task.Planes[i];
    const TMultiPlaneGridRow& row = Grid[i + 1];
    p.Use = row[0] == "1";
    double z = 0;
    if (ReadTypedNumber(row[2], z)) {
      // A new number makes the old source untrue. If a focuser position of 1.5 is edited to 1.6 it
      // becomes explicit, whatever word still stands in the cell; the source cell counts only
      // while z is unchanged.
      if (!p.PositionKnown || z != p.PositionMm || p.PositionSource == TPlanePositionSource::ppsUnknown) {
        p.PositionSource = TPlanePositionSource::ppsExplicit;
      } else {
        const std::string word = Lower(Trimmed(row[4]));
        const auto& words = MultiPlaneSourceWords();
        for (size_t w = 0; w < words.size(); ++w)
          if (word == Lower(words[w])) p.PositionSource = kSourceOfWord[w];
      }
      p.PositionKnown = true;
      p.PositionMm = z;
    } else {
      // Without a readable z the plane counts as having no position; NaN keeps the old number from
      // being used by mistake.
      p.PositionKnown = false;
      p.PositionMm = std::nan("");
      p.PositionSource = TPlanePositionSource::ppsUnknown;
    }
    double v = 0;
    // Unreadable, zero or negative entries fall back to the neutral value: weight 1, and 0 for
    // sigma and wavelength, which FillGrid shows as blank cells.
    p.Weight = ReadTypedNumber(row[6], v) && v > 0 ? v : 1;
    p.PositionSigmaMm = ReadTypedNumber(row[5], v) && v > 0 ? v : 0;
    p.WavelengthNm = ReadTypedNumber(row[7], v) && v > 0 ? v : 0;
  }
}

// Drops the flags and result columns but leaves Result, Diagnostics, ProtocolText and Memo in
// place, so HasResult must be asked before Result is used. Callers that want an empty protocol
// clear Memo themselves.
void TMultiPlaneFormState::ClearResults() {
  HasResult = false;
  UseResultEnabled = false;
  SaveProtocolEnabled = false;
  for (size_t r = 1; r < Grid.size(); ++r)
    for (int c = kFirstResultColumn; c < kMultiPlaneGridColumns; ++c) Grid[r][c].clear();
}

void TMultiPlaneFormState::LoadPlaneImage(int index) {
  if (index < 0 || index >= static_cast<int>(Task.Planes.size())) return;
  const size_t n = Task.Planes.size(), i = static_cast<size_t>(index);
  // The lists may lag behind the planes, as after AddTaskPlane, and are grown before they are
  // indexed.
  if (Images.size() < n) Images.resize(n);
  if (ImageInfo.size() < n) ImageInfo.resize(n);
  if (CalibrationNotes.size() < n) CalibrationNotes.resize(n);
  // The entry is first set to its unloaded state, so a return without a loader leaves no image or
  // note of an earlier load.
  Images[i] = TDoubleImage();
  ImageInfo[i] = "not loaded";
  CalibrationNotes[i].clear();
  if (!ImageLoader) return;
  const std::string& file = Task.Planes[i].File;
  try {
    TDoubleImage image;
    std::string error;
    if (ImageLoader(file, image, error)) {
      ImageInfo[i] = FmtC("%d x %d px", image.Width(), image.Height());
      const double exposure = ReadFitsExposure(file);
      std::string note;
      // Calibration works on the local image, which is moved into Images only at the end; if it
      // throws, the plane is left without an image. An empty note means that no calibration was
      // applied.
      CalibrateImage(note, image, exposure, Controls.PhotometricCalibration);
      CalibrationNotes[i] = note;
      if (!note.empty()) ImageInfo[i] += ", calibrated";
      Images[i] = std::move(image);
    } else {
      ImageInfo[i] = "load error";
    }
  } catch (const std::exception& e) {
    Images[i] = TDoubleImage();
    ImageInfo[i] = "error: " + ErrorMessageOf(e);
  }
}

// Counts equal notes among the used planes, in order of first appearance. Notes A, B, A give one
// line for A with 2 images and one for B with 1; planes without a note are passed over.
std::string TMultiPlaneFormState::CalibrationSummary() const {
  std::vector<std::pair<std::string, int>> notes;
  for (size_t i = 0; i < Task.Planes.size() && i < CalibrationNotes.size(); ++i) {
    if (!Task.Planes[i].Use || CalibrationNotes[i].empty()) continue;
    auto it = std::find_if(notes.begin(), notes.end(), [&](const auto& e) { return e.first == CalibrationNotes[i]; });
    if (it == notes.end())
      notes.emplace_back(CalibrationNotes[i], 1);
    else
      ++it->second;
  }
  std::string text;
  for (const auto& [note, count] : notes) text += FmtC("Photometric calibration: %s - %d images", note, count) + "\r\n";
  return text;
}

void TMultiPlaneFormState::AddImages(const std::vector<std::string>& files) {
  if (Running || files.empty()) return;
  // Typed cells must reach Task now, because FillGrid below overwrites them from it.
  ReadGrid();
  for (const std::string& f : files) {
    AddTaskPlane(Task.Planes, f);
    // Relies on AddTaskPlane appending, so the new plane is the last one. Loading it also grows
    // the parallel lists.
    LoadPlaneImage(static_cast<int>(Task.Planes.size()) - 1);
  }
  FillGrid();
  ClearResults();
  Status = "Enter the signed position z [mm] of every image (z < 0 intra, 0 = focus, z > 0 extra).";
}

// Row 0 holds the titles and is refused; row 2 removes plane 1. Nothing happens during a run.
void TMultiPlaneFormState::RemoveRow(int row) {
  if (Running || row < 1 || row > static_cast<int>(Task.Planes.size())) return;
  // Must come before the erase, since rows and planes are matched by index and would be shifted by
  // one afterwards.
  ReadGrid();
  const size_t i = static_cast<size_t>(row - 1);
  Task.Planes.erase(Task.Planes.begin() + static_cast<std::ptrdiff_t>(i));
  // Erases the same index from a parallel list, if it reaches that far, and trims it to the plane
  // count, which is already one smaller here.
  auto shorten = [&](auto& list) {
    if (i < list.size()) list.erase(list.begin() + static_cast<std::ptrdiff_t>(i));
    if (list.size() > Task.Planes.size()) list.resize(Task.Planes.size());
  };
  shorten(Images);
  shorten(ImageInfo);
  shorten(CalibrationNotes);
  FillGrid();
  ClearResults();
}

// Reading and refilling also tidies the cells: "1,5" comes back as "1.5", and a changed z shows
// its new source. The inputs differ from those of the last run, so its results go.
void TMultiPlaneFormState::GridEdited() {
  if (Running) return;
  ReadGrid();
  FillGrid();
  ClearResults();
}

// Unlike GridEdited it keeps the results: FillGrid does not touch their columns.
void TMultiPlaneFormState::SourcePicked() {
  if (Running) return;
  ReadGrid();
  FillGrid();
}

// No refill is needed, because no other input cell of the row depends on Use.
void TMultiPlaneFormState::UseToggled() {
  if (Running) return;
  ReadGrid();
  ClearResults();
}

// Reads all planes again, used or not. The grid is not refilled here, so the new image texts reach
// the Image column with the next FillGrid.
std::string TMultiPlaneFormState::ReloadImages() {
  ReadGrid();
  for (size_t i = 0; i < Task.Planes.size(); ++i) LoadPlaneImage(static_cast<int>(i));
  std::string failed;
  for (size_t i = 0; i < Task.Planes.size() && i < ImageInfo.size(); ++i)
    if (ImageInfo[i].rfind("error", 0) == 0) failed += FileNamePart(Task.Planes[i].File) + ": " + ImageInfo[i] + "\r\n";
  return failed;
}

// Brings all edits into Task, then loads images still lacking for used planes. A height below 1
// marks an image as not loaded, so one that failed earlier is tried again at each run.
std::vector<TDoubleImage> TMultiPlaneFormState::PrepareCalculation() {
  ReadGrid();
  ControlsToOptions();
  ClearResults();
  for (size_t i = 0; i < Task.Planes.size(); ++i)
    if (Task.Planes[i].Use && (i >= Images.size() || Images[i].Height() < 1)) LoadPlaneImage(static_cast<int>(i));
  // Follows the loading so that the Image column shows its outcome.
  FillGrid();
  std::vector<TDoubleImage> images = Images;
  // The returned list has an entry for each plane, empty ones included, so its index equals the
  // plane index.
  if (images.size() < Task.Planes.size()) images.resize(Task.Planes.size());
  return images;
}

std::string TMultiPlaneFormState::RunningStatus(double seconds, bool stopping) const {
  return MultiPlaneRunningStatus(stopping, seconds, ProgressText);
}

// Returns the text for a message box, empty when none is to be shown. In a batch run, errors go
// into ProtocolText instead, from where WriteBatchProtocol passes them on. A cancelled run shows
// no box in either case.
std::string TMultiPlaneFormState::FinishCalculation(bool succeeded, bool cancelled, const std::string& errorText,
                                                    const TWavefrontResult& result,
                                                    const TDiffractionDiagnostics& diagnostics, double elapsedSeconds) {
  const bool batch = !BatchTaskFile.empty();
  std::string box;
  if (succeeded) {
    // Stored before ShowResult, which reads both members. If the display throws, the computed
    // result is still held and the status tells of the error.
    Result = result;
    Diagnostics = diagnostics;
    HasResult = true;
    try {
      ShowResult();
    } catch (const std::exception& e) {
      Status = "Result display failed: " + ErrorMessageOf(e);
      if (batch) ProtocolText = "ERROR: " + ErrorMessageOf(e);
    }
  } else if (cancelled) {
    Status = MultiPlaneStoppedStatus(elapsedSeconds);
    if (batch) ProtocolText = "ERROR: " + errorText;
  } else {
    Status = "Calculation failed.";
    if (batch)
      ProtocolText = "ERROR: " + errorText;
    else
      box = errorText;
  }
  return box;
}

std::string MultiPlaneMapTermsText(const TWavefrontResult& result) {
  std::string text, line;
  int pieces = 0;
  for (const TZernikeCoefficient& c : result.Coefficients) {
    // Orders 0 and 1, piston and tilt, are left out of the list.
    if (c.N < 2) continue;
    line += FmtC("  Z(%d,%d) %s", c.N, c.M, FormatFloatC("0.00", c.ValueNm));
    // Six terms make a line: eight terms give one line of six and one of two, the second added
    // after the loop.
    if (++pieces == 6) {
      text += line + "\r\n";
      line.clear();
      pieces = 0;
    }
  }
  if (!line.empty()) text += line + "\r\n";
  // Without terms the heading is left out too.
  if (text.empty()) return text;
  return "Wavefront (annular Zernike terms of the result map on its pupil mask, nm, as the main window, the report "
         "and the export list them; they differ from the circle terms of the fit above on an obstructed "
         "pupil):\r\n" +
         text;
}

void TMultiPlaneFormState::ShowResult() {
  for (const TPlaneDiagnostics& d : Diagnostics.Planes) {
    const size_t row = static_cast<size_t>(d.PlaneIndex) + 1;
    // Diagnostics carry their own plane index, from 0; one that fits no grid row is passed over.
    if (d.PlaneIndex < 0 || row >= Grid.size()) continue;
    TMultiPlaneGridRow& r = Grid[row];
    r[9] = MultiPlaneNumber("0.000", d.ChiSquarePerDof);
    r[10] = MultiPlaneNumber("0.000E+00", d.Alpha);
    r[11] = MultiPlaneNumber("0.0", d.BackgroundAdu);
    r[12] = MultiPlaneNumber("0.00", d.ShiftXPx) + " / " + MultiPlaneNumber("0.00", d.ShiftYPx);
    // Converts millimetres to micrometres with an explicit sign: 0.0123 mm shows as +12.3. Without
    // a positive sigma the cell stays blank.
    r[13] = d.SigmaZMm > 0 ? MultiPlaneNumber("+0.0;-0.0;0.0", d.PositionCorrectionMm * 1000) : std::string();
  }
  // The protocol is built first and then extended with the map terms and the calibration notes.
  // Memo is copied after that, so it holds all the parts.
  BuildDiffractionProtocol(ProtocolText, Task, Diagnostics, Result, DataFileName);
  ProtocolText += MultiPlaneMapTermsText(Result);
  const std::string summary = CalibrationSummary();
  if (!summary.empty()) ProtocolText += "\r\n" + summary;
  Memo = ProtocolText;
  SaveProtocolEnabled = UseResultEnabled = true;
  std::string tail;
  // NaN means there is no focus offset to report. Each part of the tail brings its own leading
  // semicolon, so an empty tail leaves the status clean.
  if (!std::isnan(Diagnostics.FocusOffsetMm))
    tail += "; focus offset " + FormatFloatC("+0.0000;-0.0000", Diagnostics.FocusOffsetMm) + " mm";
  if (Diagnostics.GainEstimated)
    tail += "; gain estimated " + FormatFloatC("0.000", Diagnostics.EstimatedGain) + " e/ADU";
  if (!Diagnostics.Warnings.empty()) tail += "; warnings in the protocol";
  // The headline is the quality map, the figure the main window shows; the
  // map of all fitted modes still holds defocus and tilt.
  Status = FmtC("Done: quality map RMS %s nm (all fitted modes %s nm), %d images, %s s%s",
                FormatFloatC("0.00", Result.FilteredRmsNm), FormatFloatC("0.00", Result.ModalRmsNm),
                Diagnostics.PlaneCount, FormatFloatC("0.0", Diagnostics.ElapsedMs / 1000), tail);
}

std::string TMultiPlaneFormState::BatchProtocolPath() const { return BatchProtocolFileName(BatchTaskFile); }

// The leading :: is needed: inside the class the plain name finds this member, which takes no
// arguments, and the call would not compile.
void TMultiPlaneFormState::WriteBatchProtocol() const { ::WriteBatchProtocol(BatchTaskFile, ProtocolText); }

namespace {

// Accepts CR LF, a lone CR and a lone LF. Blank lines are kept, and a line break at the very end
// adds no empty line: "a\r\n\r\nb" gives "a", "" and "b".
std::vector<std::string> SplitLines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') {
      lines.push_back(line);
      line.clear();
      // Skips the LF of a CR LF pair, which would otherwise count as a second, blank line.
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

}  // namespace

// Writes Memo twice, as text and as PDF, from the same lines. If the text cannot be written the
// method returns, and no PDF is attempted.
void TMultiPlaneFormState::SaveProtocol(const std::string& fileName) {
  const std::vector<std::string> lines = SplitLines(Memo);
  {
    std::string text;
    // Every line ends in CR LF, whatever line ends Memo had.
    for (const std::string& l : lines) text += l + "\r\n";
    std::string error;
    if (!WriteFileSafely(fileName, text, error)) {
      Status = "Protocol not saved: " + error;
      return;
    }
  }
  // The PDF goes beside the text under the same name: "run.txt" gives "run.pdf".
  const std::string pdf = ChangeFileExt(fileName, ".pdf");
  std::string error;
  if (WriteProtocolPdf(pdf, "Skelvane multi-plane protocol", &lines, {}, error))
    Status = "Protocol saved: " + pdf;
  else
    Status = "Protocol not saved: " + error;
}
