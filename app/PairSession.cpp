/*
 * Turns one intra-focal and one extra-focal image into a wavefront result, with the settings held
 * as the texts the window's fields contain. Data runs from the file loaders through calibration
 * and registration, or a cut about a common centre, to PreparePair, whose crops, mask and geometry
 * feed either the SOR solution or the DM fit. The session keeps images, crops, mapping, warnings
 * and result between calls, and loading an image drops the registration. With registration
 * enabled, Register has to succeed before Solve. Refusals come back as a message box in the step
 * outcome, while errors raised during the fit leave as exceptions.
 */
#include "app/PairSession.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "analyses/MultiFrameSorStart.h"
#include "analyses/PairAnalysis.h"
#include "analyses/PairPreparation.h"
#include "app/KelvoContract.h"
#include "compute/WfsolveCudaBackend.h"
#include "diffraction/DiffractionPairKernel.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/ConfigPaths.h"
#include "imaging/FftService.h"
#include "imaging/FrameCalibration.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoCalibration.h"
#include "imaging/KelvoErrors.h"
#include "imaging/RunControl.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/MeasurementReliability.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierDiscMeasure.h"
#include "roddier/RoddierLabels.h"
#include "roddier/RoddierPairChecks.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSor.h"

namespace {

const char* const kCrlf = "\r\n";

std::string SciText(double v) { return FormatFloat("0.00E+00", v); }

// The field readers of the window: the default for text that is no number.
double Num(const std::string& text, double def) { return ParseFloatDef(text, def); }
int Int(const std::string& text, int def) { return ParseIntDef(text, def); }

// While this holds a function, RunDiffractionModelRoad calls it in place of AnalyzePair; an empty
// one selects the real analysis. It belongs to no session, so a test that sets it has to set it
// back to empty.
TPairAnalysisForTesting gPairAnalysisForTesting;

// Carries the fit's progress texts into the run control while the fit runs.
class TDiffractionProgressGuard {
 public:
  // The listener keeps a reference to the control, so the guard must not outlive the control it
  // was given.
  explicit TDiffractionProgressGuard(TRunControl& control) : control_(control) {
    control.SetStepListener([&control](const std::string& text) { control.ReportText(text); });
  }
  // Runs on an exception from the fit as well, so no listener stays behind. It sets null instead
  // of restoring an earlier listener, which means two guards on one control cannot be nested.
  ~TDiffractionProgressGuard() { control_.SetStepListener(nullptr); }

 private:
  TRunControl& control_;
};

TKelvoMessageBox Box(const std::string& caption, const std::string& text, TMsgDlgType type) {
  TKelvoMessageBox box;
  box.Caption = caption;
  box.Text = text;
  box.Type = type;
  return box;
}

// The pair preparation as the window's settings ask for it: the user's
// registration (method, shift limit, sub-pixel step) or both frames cut about
// one common centre, crops that follow the disc, EXTRA's turn; without
// registration the pair kernel finds the discs in the frames itself.
TPairPreparationOptions PreparationOptionsOf(const TRoddierSetSettings& s, TRegistrationMethod method,
                                             bool registered) {
  TPairPreparationOptions po;
  po.Register = registered;
  if (registered) {
    po.Method = method;
    // The defaults here stand in for text that is no number. They need not equal the values a new
    // session starts with: an unreadable sub-pixel step becomes 0.5, while DefaultPairSettings
    // enters 0.1.
    po.MaxShiftPx = Int(s.Registration.MaxShiftPx, 10);
    po.SubPixelRadius = 1;
    po.SubPixelStep = Num(s.Registration.SubPixelStep, 0.5);
  }
  // The steps after the mapping read the disc and its margins only.
  po.CropToDisc = true;
  // The field holds a percentage and the preparation takes a fraction, so an entry of 30 goes in
  // as 0.30.
  po.Obstruction = Num(s.Instrument.ObstructionPct, 0) / 100;
  po.RotateExtra180 = s.Registration.RotateExtra180;
  // The sign is reduced to -1 or +1; a stored 0 counts as +1.
  po.DefocusSign = s.Instrument.DefocusSign < 0 ? -1 : 1;
  po.KernelFindsUnregisteredDiscs = true;
  return po;
}

// Given a longRun, the job is handed to it and it supplies the run control; otherwise the job runs
// here on the calling thread. Callers let the job write to their local variables by reference and
// read them right after this returns, so a longRun may not return before the job has ended.
void RunLong(const TPairLongRun& longRun, const std::function<void(TRunControl&)>& job) {
  if (longRun) {
    longRun(job);
    return;
  }
  TRunControl control;
  // Declared after the control so that it is destroyed first and the control is still alive when
  // the scope ends.
  TRunControlScope active(control);
  job(control);
}

}  // namespace

void SetPairAnalysisForTesting(TPairAnalysisForTesting analysis) { gPairAnalysisForTesting = std::move(analysis); }

// Numbers are held as text because the window's fields are. The diameter of 120 counts as an
// entered value and stops the automatic measurement until it is set to 0, while the defocus of 0
// asks for a derived one: with these defaults 5 x 120 x 2.9 x 1 / 1000 = 1.74 mm.
TRoddierSetSettings DefaultPairSettings() {
  TRoddierSetSettings s;
  TRoddierSetInstrument& i = s.Instrument;
  i.ApertureMm = "200";
  i.FocalLengthMm = "1000";
  i.PixelSizeUm = "2.9";
  i.Binning = "1";
  i.WavelengthNm = "555";
  i.DiscDiameterPx = "120";
  i.ObstructionPct = "30";
  i.DefocusMm = "0.0";
  i.DefocusSign = 1;
  i.Autocollimation = false;
  i.CompensateStar = false;
  i.ArtificialStarDistanceM = "0";
  TRoddierSetRegistration& r = s.Registration;
  r.Enabled = true;
  r.Method = 0;
  r.MaxShiftPx = "10";
  r.SubPixelStep = "0.1";
  r.RotateExtra180 = true;
  r.PhotometricCalibration = false;
  TRoddierSetSolver& v = s.Solver;
  v.Mode = 0;
  // ApplyProgramWideChoices turns this into two switches; 2 sets both the fold and the robust one.
  v.SorEdge = 2;
  v.GpuPrecision = 0;
  v.SORIterations = "2500";
  v.ZernikeOrder = "8";
  v.DMPasses = "3";
  v.InitialStepNm = "1.0";
  v.MinStepNm = "0.5";
  v.GridSize = "0";
  v.GridProfile = 0;
  v.Optimizer = 0;
  v.Kernel = 0;
  v.DMGeometry = 0;
  TRoddierSetDisplay& d = s.Display;
  d.KeepTilt = false;
  d.KeepDefocus = false;
  d.KeepComa = true;
  d.KeepSpherical = true;
  d.KeepAstigmatism = true;
  d.MapKind = 2;
  return s;
}

// Works in stages: the texts are tested as numbers, converted, checked as an instrument, and last
// the star distance is compared with the focal length. The final return tests errorText, which is
// not cleared here, so pass in an empty string. After a false return the instrument may be filled
// only in part and should not be used.
bool ReadPairInstrument(const TRoddierSetSettings& settings, const std::vector<std::string>& fallbackFields,
                        TInstrumentParams& instrument, int& defocusSign, std::string& errorText) {
  const TRoddierSetInstrument& in = settings.Instrument;
  instrument = TInstrumentParams{};
  defocusSign = 1;
  // An empty field takes its default and the instrument check speaks of the
  // value; a text that is no number is named as the user typed it.
  const struct {
    const std::string* Text;
    const char* Control;
    const char* Label;
  } fields[] = {{&in.ApertureMm, "edApertureMm", "Aperture [mm]"},
                {&in.FocalLengthMm, "edFocalLengthMm", "Focal length [mm]"},
                {&in.PixelSizeUm, "edPixelSizeUm", "Pixel size [\xc2\xb5m]"},
                {&in.Binning, "edBinning", "Binning"},
                {&in.WavelengthNm, "edWavelengthNm", "Test wavelength [nm]"},
                {&in.DefocusMm, "edDefocusMm", "Defocus of one image from focus [mm]"}};
  // NaN serves as the default so that text which is no number can be told from an entered 0. The
  // test for a finite value also refuses text that parses to infinity.
  for (const auto& f : fields) {
    const std::string text = Trim(*f.Text);
    if (text.empty() || std::isfinite(ParseFloatDef(text, std::numeric_limits<double>::quiet_NaN()))) continue;
    // Text a set file brought keeps the default with a warning in the result,
    // until the user enters the field.
    if (std::find(fallbackFields.begin(), fallbackFields.end(), f.Control) != fallbackFields.end()) continue;
    errorText = std::string(f.Label) + ": \"" + text + "\" is not a number.";
    return false;
  }
  // Aperture, focal length and pixel size fall back to 0, which leaves an empty field to the
  // checks below, whereas binning and wavelength fall back to the working values 1 and 555.
  instrument.ApertureMm = Num(in.ApertureMm, 0);
  instrument.FocalLengthMm = Num(in.FocalLengthMm, 0);
  instrument.PixelSizeUm = Num(in.PixelSizeUm, 0);
  instrument.Binning = Num(in.Binning, 1);
  instrument.WavelengthNm = Num(in.WavelengthNm, 555);
  instrument.DefocusMm = Num(in.DefocusMm, 0);
  defocusSign = in.DefocusSign < 0 ? -1 : 1;
  // The range check runs only on an instrument that has passed the first check, so errorText
  // carries the message of the check that failed first.
  if (!ValidateInstrument(instrument, errorText) || !CheckInstrumentRanges(instrument, errorText)) return false;
  // A star at or inside the focal length would be "corrected" into nonsense.
  if (in.CompensateStar && !in.Autocollimation) {
    // A distance of 0 or less is no error at this point. Solve then goes on without the correction
    // and says so in StarCorrectionText.
    const double distance = Num(in.ArtificialStarDistanceM, 0);
    if (distance > 0) errorText = ArtificialStarDistanceError(distance, instrument.FocalLengthMm);
  }
  return errorText.empty();
}

// Builds the solver settings from the window's texts. Text that is no number goes in as -1, and
// CheckSolverSettings sees the finished record, so a new field has to be set before that last
// call.
void PairSolverSettings(const TRoddierSetSettings& s, TSolverSettings& settings) {
  DefaultSolverSettings(settings);
  settings.UseDM = s.Solver.Mode == 1;
  settings.SORIterations = Int(s.Solver.SORIterations, -1);
  settings.ZernikeOrder = Int(s.Solver.ZernikeOrder, -1);
  settings.DMPasses = Int(s.Solver.DMPasses, -1);
  settings.InitialStepNm = Num(s.Solver.InitialStepNm, -1);
  settings.MinStepNm = Num(s.Solver.MinStepNm, -1);
  settings.GridSize = Int(s.Solver.GridSize, -1);
  // For the index choices here only the value 1 selects the second option. Any other number, such
  // as an unknown one from a set file, gives the first.
  settings.GridProfile = s.Solver.GridProfile == 1 ? TAdvancedGridProfile::agpFast : TAdvancedGridProfile::agpPrecise;
  settings.Optimizer =
      s.Solver.Optimizer == 1 ? TAdvancedOptimizer::aoAdaptiveParabolic : TAdvancedOptimizer::aoFixedStep;
  settings.Kernel = s.Solver.Kernel == 1 ? 1 : 0;
  settings.DefocusSign = s.Instrument.DefocusSign < 0 ? -1 : 1;
  settings.RotateExtra180 = s.Registration.RotateExtra180;
  settings.Autocollimation = s.Instrument.Autocollimation;
  // The display settings say which terms to keep and the solver wants those to remove, hence the
  // negations. KeepTilt = false, for example, becomes RemoveTilt = true.
  settings.RemoveTilt = !s.Display.KeepTilt;
  settings.RemoveDefocus = !s.Display.KeepDefocus;
  settings.RemoveComa = !s.Display.KeepComa;
  settings.RemoveAstigmatism = !s.Display.KeepAstigmatism;
  settings.RemoveSpherical = !s.Display.KeepSpherical;
  CheckSolverSettings(settings);
}

// Writes four fields and leaves the rest of the options alone. Both callers run
// SolverSettingsToOptions first, so that the window's choices have the last word. PlaneGeometry
// has to be set here because PairSolverSettings does not carry it.
void PairAdvancedOptionChoices(const TRoddierSetSettings& s, TAdvancedOptions& options) {
  options.GridProfile = s.Solver.GridProfile == 1 ? TAdvancedGridProfile::agpFast : TAdvancedGridProfile::agpPrecise;
  options.Optimizer =
      s.Solver.Optimizer == 1 ? TAdvancedOptimizer::aoAdaptiveParabolic : TAdvancedOptimizer::aoFixedStep;
  options.PairKernel = s.Solver.Kernel == 1 ? 1 : 0;
  options.PlaneGeometry = s.Solver.DMGeometry == 1 ? TDmPlaneGeometry::dpgParaxial : TDmPlaneGeometry::dpgExact;
}

// Collects up to three warnings in the order INTRA, EXTRA, swapped pair, and puts "; " only
// between those that exist. An empty string means that none of the checks had anything to say.
std::string PairFitsWarnings(const TFitsHeader& intra, const TFitsHeader& extra, const TInstrumentParams& ins,
                             int defocusSign) {
  std::string text;
  const std::string wi = FitsHeaderWarnings(intra, ins.PixelSizeUm, ins.Binning);
  if (!wi.empty()) text = "INTRA: " + wi;
  const std::string we = FitsHeaderWarnings(extra, ins.PixelSizeUm, ins.Binning);
  // The std::string around the label is needed: the conditional gives a plain character pointer,
  // and two of those cannot be added.
  if (!we.empty()) text += (text.empty() ? "" : "; ") + std::string("EXTRA: ") + we;
  const std::string swapped = SwappedPairHeaderWarning(intra, extra, defocusSign);
  if (!swapped.empty()) text += (text.empty() ? "" : "; ") + swapped;
  return text;
}

// --- Settings -----------------------------------------------------------------------

void TPairSession::ReadSettings(const TIniDocument& set) {
  ReadSetSettings(set, Settings);
  // The values a set brings count as the user's own.
  AutoDefocusText.clear();
  // With the remembered texts empty, ResetAutoFilledValues finds nothing to compare and leaves the
  // set's values alone when its images are loaded, even if one equals a figure derived earlier.
  AutoDiscText.clear();
}

// Hands the settings to free functions that know nothing of a session, so with several sessions
// the one that called last decides. Solve does not call this; a changed edge mode, precision,
// tolerance or thread count has to be applied before it.
void TPairSession::ApplyProgramWideChoices() const {
  // The edge choice is brought into range first. Then 0 turns both switches off, 1 turns on the
  // fold alone and 2 turns on fold and robust together.
  const int edge = std::clamp(Settings.Solver.SorEdge, 0, kSetSorEdgeCount - 1);
  SetSOREdgeFold(edge != 0);
  SetSOREdgeRobust(edge == 2);
  // The numbering is reversed between the two sides: a stored 1 requests 0, and any other value
  // requests 1.
  SetRequestedGpuPrecision(Settings.Solver.GpuPrecision == 1 ? 0 : 1);
  double tolerance = SorStopTolerance;
  // The negated comparison catches NaN as well as negative numbers, because a comparison with NaN
  // is false. Both become 0, and a value such as 0.5 is cut to 0.1 below.
  if (!(tolerance >= 0)) tolerance = 0;
  if (tolerance > 0.1) tolerance = 0.1;
  SetSORStopTolerance(tolerance);
  // At least one thread is requested: an entry of 0 becomes 1, and one of 100 becomes 64.
  SetFFTThreads(std::clamp(FftThreads, 1, 64));
}

// --- Images ---------------------------------------------------------------------------

void TPairSession::LoadRawImage(const std::string& fileName, TDoubleImage& image, TFitsHeader& header,
                                std::string& note) const {
  // Tries the FITS reader, then the raster reader, then the loader supplied from outside. Only the
  // FITS branch is given the header, so the caller has to pass a fresh one if no exposure of an
  // earlier file is to remain.
  note.clear();
  if (IsFitsFile(fileName)) {
    if (!LoadFitsMono(fileName, image, header)) throw EKelvoError("Failed to load FITS file.");
    note = Fmt("FITS BITPIX %d, %d x %d px", header.Bitpix, header.Naxis1, header.Naxis2);
    if (header.Naxis3 >= 2) note += Fmt(", %d planes (first used)", header.Naxis3);
    return;
  }
  if (LoadRasterImage(fileName, image, note)) return;
  // Reached when the raster reader has declined. The note is replaced here because the fallback
  // loader gets no note to fill in.
  note = ExtractFileExt(fileName) + " via 24-bit RGB (8 bits per channel)";
  // Tested only after the raster reader has given up, so that a missing file gets its own message
  // and is not reported as an unknown or damaged format.
  if (!FileExists(fileName)) throw EKelvoError("The file " + fileName + " does not exist.");
  // FallbackLoader is optional. Without one, a format the two readers above do not take ends in
  // this error, and calling an empty std::function would throw a less helpful one.
  if (!FallbackLoader) throw EKelvoError("The picture " + fileName + " cannot be read (unknown or damaged format).");
  FallbackLoader(fileName, image);
}

void TPairSession::LoadImageFile(const std::string& fileName, TDoubleImage& image, TFitsHeader& header,
                                 std::string& note) const {
  // Image and header are emptied before reading, so a picture without a FITS header is calibrated
  // with the exposure of a default header and not with that of the previous file.
  image.Clear();
  header = TFitsHeader{};
  LoadRawImage(fileName, image, header, note);
  std::string description;
  // Calibration comes after the read because it works on the pixels and the exposure just loaded.
  // What it reports is added to the file note, which InputScalesText later prints.
  CalibrateImage(description, image, header.Exposure, Settings.Registration.PhotometricCalibration);
  if (!description.empty()) note += ", " + description;
}

// A field goes back to "0" only while it still holds the very text the program wrote, spaces at
// the ends aside. With an automatic "118.420", a field reading " 118.420 " is reset, but "118.42"
// differs as text and stays as the user's entry. The 0 lets the next pair be measured afresh.
void TPairSession::ResetAutoFilledValues() {
  if (!AutoDiscText.empty() && Trim(AutoDiscText) == Trim(Settings.Instrument.DiscDiameterPx))
    Settings.Instrument.DiscDiameterPx = "0";
  if (!AutoDefocusText.empty() && Trim(AutoDefocusText) == Trim(Settings.Instrument.DefocusMm))
    Settings.Instrument.DefocusMm = "0";
  AutoDiscText.clear();
  AutoDefocusText.clear();
}

// Replacing one image drops the registration, since crops and shift describe both frames together.
// Automatic disc and defocus values are not reset here; LoadPairImage does that before it calls
// this.
void TPairSession::SetIntra(TDoubleImage image, const TFitsHeader& header, const std::string& path,
                            const std::string& note) {
  IntraImage = std::move(image);
  IntraHeader = header;
  IntraNote = note;
  IntraPath = path;
  ClearRegistration();
}

void TPairSession::SetExtra(TDoubleImage image, const TFitsHeader& header, const std::string& path,
                            const std::string& note) {
  ExtraImage = std::move(image);
  ExtraHeader = header;
  ExtraNote = note;
  ExtraPath = path;
  ClearRegistration();
}

void TPairSession::LoadIntraFile(const std::string& fileName) { LoadPairImage(fileName, true); }

void TPairSession::LoadExtraFile(const std::string& fileName) { LoadPairImage(fileName, false); }

void TPairSession::LoadPairImage(const std::string& fileName, bool intra) {
  // A file that cannot be read changes nothing: the image loaded before it
  // (still drawn in the window) stays the one the pair is made of.
  TDoubleImage image;
  TFitsHeader header;
  std::string note;
  // Everything is read into local variables, and an exception leaves from this line, before the
  // session has been touched.
  LoadImageFile(fileName, image, header, note);
  // Placed after the successful load: a disc diameter measured on the former pair, and the defocus
  // derived from it, say nothing about the new one.
  ResetAutoFilledValues();
  if (intra)
    SetIntra(std::move(image), header, fileName, note);
  else
    SetExtra(std::move(image), header, fileName, note);
}

// --- Registration ---------------------------------------------------------------------

TRegistrationMethod TPairSession::RegistrationMethod() const {
  const int i = Settings.Registration.Method;
  // A set file can bring any number. Values outside 0 to 2 mean the disc centroid, which also
  // keeps the cast below within the methods the window offers; the cast relies on the enum having
  // the same order as those settings.
  if (i < 0 || i > 2) return TRegistrationMethod::rmDiscCentroid;
  return static_cast<TRegistrationMethod>(i);
}

// Empties everything worked out from the two frames together. The empty crops make CheckPairReady
// refuse a registered solve, and the mapping has to go too because Solve would hand it to
// PreparePair as already done.
void TPairSession::ClearRegistration() {
  IntraCrop.Clear();
  ExtraCrop.Clear();
  Registration = TRegistrationResult{};
  PupilMapping = TPupilMappingResult{};
  ShiftText.clear();
  CorrelationText.clear();
}

// The test for empty crops is needed because two empty crops have equal sizes and would otherwise
// pass as a match.
bool TPairSession::RegisteredCropsMatch() const {
  return !IntraCrop.Empty() && !ExtraCrop.Empty() && IntraCrop.Width() == ExtraCrop.Width() &&
         IntraCrop.Height() == ExtraCrop.Height();
}

// Forgets the images and what was noted about them. The settings, the last result and its
// provenance are left as they are.
void TPairSession::ClearPair() {
  IntraImage.Clear();
  ExtraImage.Clear();
  ClearRegistration();
  PairInputWarning.clear();
  PairInputUnusable.clear();
  IntraHeader = TFitsHeader{};
  ExtraHeader = TFitsHeader{};
  IntraNote.clear();
  ExtraNote.clear();
  IntraPath.clear();
  ExtraPath.clear();
}

// Returns the reason why the pair cannot be solved, or an empty string when it can. Missing images
// are tested first, because the later tests compare crops or sizes that only exist once both are
// loaded.
std::string TPairSession::CheckPairReady(bool registrationEnabled) const {
  if (!HasIntraImage() && !HasExtraImage())
    return "No INTRA/EXTRA image pair is loaded. Load the intra-focal image first, then the extra-focal image.";
  if (!HasIntraImage())
    return "The INTRA (intra-focal) image is missing. Load it first, then load the EXTRA image again.";
  if (!HasExtraImage()) return "The EXTRA (extra-focal) image is missing. Load the extra-focal image.";
  if (registrationEnabled) {
    if (IntraCrop.Empty() || ExtraCrop.Empty())
      return std::string(
                 "Registration is enabled, but the current INTRA/EXTRA pair has not been registered (the registration "
                 "is discarded whenever an image is loaded or the 180 deg EXTRA rotation is changed).") +
             kCrlf + "Run Registration, or disable registration to analyse the original images directly.";
    if (RegisteredCropsMatch()) {
      // Written so that a NaN correlation passes.
      if (PupilMapping.Method == TRegistrationMethod::rmGradientCorrelation && Registration.Correlation <= 0)
        return Fmt("The registration did not produce a valid correlation (%.3f). Check the images and repeat the "
                   "registration.",
                   Registration.Correlation);
      return std::string();
    }
    return Fmt("The registered crops have incompatible dimensions: INTRA %d x %d px, EXTRA %d x %d px. Repeat the "
               "registration.",
               IntraCrop.Width(), IntraCrop.Height(), ExtraCrop.Width(), ExtraCrop.Height());
  }
  // Without registration the loaded frames have to agree in both dimensions: 640 x 480 against 640
  // x 482 is refused.
  if (IntraImage.Width() == ExtraImage.Width() && IntraImage.Height() == ExtraImage.Height()) return std::string();
  return std::string(
             "Registration is disabled, therefore the original INTRA and EXTRA images are analysed directly and must "
             "have identical dimensions.") +
         kCrlf +
         Fmt("INTRA: %d x %d px, EXTRA: %d x %d px.", IntraImage.Width(), IntraImage.Height(), ExtraImage.Width(),
             ExtraImage.Height()) +
         kCrlf + "Enable registration (it crops both images to a common size) or use images of equal size.";
}

// The outcome has three forms: Refused with a box when a condition is not met and nothing was
// tried, a box alone when the work failed, and Done with a status text. PreparePair fills a local
// record, so when it throws, the registration made before stays in place.
TPairStepOutcome TPairSession::Register() {
  TPairStepOutcome out;
  if (!HasIntraImage() || !HasExtraImage()) {
    out.Box = Box("Data missing", "Load INTRA and EXTRA focus images first.", TMsgDlgType::mtInformation);
    out.Refused = true;
    return out;
  }
  if (!RegistrationEnabled()) {
    out.Box = Box("Registration is disabled", "Enable registration in the instrument settings to use this command.",
                  TMsgDlgType::mtInformation);
    out.Refused = true;
    return out;
  }
  try {
    TPairPreparationOptions po = PreparationOptionsOf(Settings, RegistrationMethod(), true);
    // Only the mapping step is wanted, which is why an empty instrument record is passed. Solve
    // runs the remaining steps later with the real instrument and this mapping.
    po.MappingOnly = true;
    TPairPreparation prepared;
    PreparePair(IntraImage, ExtraImage, TInstrumentParams{}, po, prepared);
    // The whole mapping is kept, not only the crops, because Solve passes it on as MappedBefore
    // and InputScalesText reads its method and pupil scales.
    PupilMapping = std::move(prepared.Mapping);
    // Copied first; the assignments below then set the crops, shift, correlation and centre
    // distance from the mapping itself, so this order must stay.
    Registration = PupilMapping.Registration;
    Registration.IntraCrop = PupilMapping.IntraImage;
    Registration.ExtraCrop = PupilMapping.ExtraImage;
    Registration.ShiftX = PupilMapping.OffsetX;
    Registration.ShiftY = PupilMapping.OffsetY;
    Registration.Correlation = PupilMapping.Correlation;
    Registration.CentreMismatchPx = PupilMapping.DiscCentreDistance;
    // These copies are the ones CheckPairReady and EstimateDiscDiameter look at.
    IntraCrop = Registration.IntraCrop;
    ExtraCrop = Registration.ExtraCrop;
    ShiftText = Fmt("Extra-image shift: dx = %.3f px, dy = %.3f px", Registration.ShiftX, Registration.ShiftY);
    CorrelationText = Fmt("Gradient correlation: %.3f; %s; centroid-edge %.2f px", Registration.Correlation,
                          RegistrationMethodName(PupilMapping.Method), PupilMapping.DiscCentreDistance);
    double di = 0, de = 0;
    const double mean = MeanDiscDiameter(IntraCrop, ExtraCrop, di, de, po.Obstruction, DiscOptics());
    // Written as a negation so that NaN is treated like 0: no disc was measured, and the diameter
    // field stays untouched.
    if (!(mean > 0)) {
      out.Status = Fmt("Registration complete. Common square crop: %d x %d px.", IntraCrop.Width(), IntraCrop.Height());
    } else if (!(Num(Settings.Instrument.DiscDiameterPx, 0) > 0)) {
      // Filled only when the field holds no positive number, so an entered diameter wins over the
      // measured one. The same text is remembered below, which lets a later load recognise the
      // value as automatic.
      Settings.Instrument.DiscDiameterPx = FormatFloat("0.000", mean);
      AutoDiscText = Settings.Instrument.DiscDiameterPx;
      out.Status =
          Fmt("Registration complete. Crop: %d x %d px; automatic disc diameter: %.1f px (INTRA %.1f, EXTRA %.1f).",
              IntraCrop.Width(), IntraCrop.Height(), mean, di, de);
    } else {
      out.Status = Fmt("Registration complete. Crop: %d x %d px; entered disc diameter retained: %.1f px.",
                       IntraCrop.Width(), IntraCrop.Height(), Num(Settings.Instrument.DiscDiameterPx, 0));
    }
    out.Done = true;
  } catch (const std::exception& e) {
    out.Box = Box("Registration error", ErrorMessageOf(e), TMsgDlgType::mtError);
  }
  return out;
}

// Cuts both frames about a common centre for use without registration. The session's own
// IntraCrop, ExtraCrop and PupilMapping are not changed. The four pointers are optional, and a
// null one is skipped.
void TPairSession::CentredCrops(TDoubleImage& intraCrop, TDoubleImage& extraCrop, TCropSurround* intraSurround,
                                TCropSurround* extraSurround, TDoubleImage* intraWhole,
                                TDoubleImage* extraWhole) const {
  TPairPreparationOptions po = PreparationOptionsOf(Settings, RegistrationMethod(), false);
  po.MappingOnly = true;
  TPairPreparation prepared;
  PreparePair(IntraImage, ExtraImage, TInstrumentParams{}, po, prepared);
  TPupilMappingResult& mapping = prepared.Mapping;
  // The whole-pixel versions are taken before the two moves below, since those empty the images of
  // the mapping that is read here.
  if (intraWhole) *intraWhole = WholePixelIntra(mapping);
  if (extraWhole) *extraWhole = WholePixelExtra(mapping);
  intraCrop = std::move(mapping.IntraImage);
  extraCrop = std::move(mapping.ExtraImage);
  // The surround reads the session's own frames, not the record's.
  if (intraSurround) *intraSurround = mapping.IntraSurround;
  if (extraSurround) *extraSurround = mapping.ExtraSurround;
}

// --- Automatic inputs ----------------------------------------------------------------

TDiscOptics TPairSession::DiscOptics() const {
  // Without a positive aperture the focal ratio keeps the default of TDiscOptics, which avoids a
  // division by zero. A 200 mm aperture with 1000 mm focal length gives 5, and 2.9 um pixels at
  // binning 2 give 5.8 um.
  const TRoddierSetInstrument& in = Settings.Instrument;
  TDiscOptics optics;
  const double ap = Num(in.ApertureMm, 0), fl = Num(in.FocalLengthMm, 0);
  if (ap > 0) optics.FocalRatio = fl / ap;
  optics.PixelUm = Num(in.PixelSizeUm, 0) * Num(in.Binning, 1);
  optics.WavelengthNm = Num(in.WavelengthNm, 555);
  return optics;
}

// At a distance d from focus the cone of light is d divided by the focal ratio wide, so the
// defocus is focal ratio times disc width. For f/5, 120 px and 2.9 um at binning 1 this is 5 x 120
// x 2.9 / 1000 = 1.74 mm. It returns 0 when a value needed is missing.
double TPairSession::DefocusFromDisc(double discDiameterPx) const {
  const TRoddierSetInstrument& in = Settings.Instrument;
  const double ap = Num(in.ApertureMm, 0), fl = Num(in.FocalLengthMm, 0);
  const double px = Num(in.PixelSizeUm, 0), bin = Num(in.Binning, 1);
  // One negated condition covers zero, negative and NaN values together.
  if (!(discDiameterPx > 0 && ap > 0 && fl > 0 && px > 0 && bin > 0)) return 0;
  const double f = fl / ap;
  if (!(f > 0)) return 0;
  return f * discDiameterPx * px * bin / 1000;
}

std::string TPairSession::DeriveDefocusFromDisc() {
  // Only a field left at 0 asks for the derived value; any other entry (a
  // negative one included) is the user's and is checked as entered.
  if (Num(Settings.Instrument.DefocusMm, 0) != 0) return std::string();
  // The disc diameter has to be known by now, so EstimateDiscDiameter must run before this;
  // without a positive diameter the field stays at 0.
  const double disc = Num(Settings.Instrument.DiscDiameterPx, 0);
  if (!(disc > 0)) return std::string();
  const double d = DefocusFromDisc(disc);
  if (!(d > 0)) return std::string();
  // The text is stored and remembered in the same form, six decimals, because Solve later compares
  // the two texts to tell a derived defocus from an entered one.
  Settings.Instrument.DefocusMm = FormatFloat("0.000000", d);
  AutoDefocusText = Settings.Instrument.DefocusMm;
  return Fmt("One-sided defocus was derived from the disc diameter: %.5f mm.", d);
}

std::string TPairSession::EstimateDiscDiameter() {
  // Any positive entry ends the function, even one too small for Solve. An empty return therefore
  // means that nothing was measured, not that something failed.
  if (Num(Settings.Instrument.DiscDiameterPx, 0) > 0) return std::string();
  TDoubleImage ci, ce;
  if (RegistrationEnabled()) {
    // With registration enabled the crops come from Register. If it has not run they are empty,
    // and the function ends without an estimate below.
    ci = IntraCrop;
    ce = ExtraCrop;
  } else {
    try {
      CentredCrops(ci, ce);
    } catch (const std::exception&) {
      // A failed cut is not reported here. The field keeps its value, and Solve then asks the user
      // for the diameter.
      return std::string();
    }
  }
  if (ci.Empty()) return std::string();
  double di = 0, de = 0;
  const double mean = MeanDiscDiameter(ci, ce, di, de, Num(Settings.Instrument.ObstructionPct, 0) / 100, DiscOptics());
  // The limit is the one Solve applies to the diameter, so a measured value that Solve would
  // refuse is never written to the field. NaN is refused as well.
  if (!(mean > 4)) return std::string();
  Settings.Instrument.DiscDiameterPx = FormatFloat("0.000", mean);
  AutoDiscText = Settings.Instrument.DiscDiameterPx;
  return Fmt("The defocused-disc diameter was estimated automatically: %.3f px (INTRA %.3f, EXTRA %.3f).", mean, di,
             de);
}

// The order matters: the first call may fill in the disc diameter from which the second derives
// the defocus. When both have something to report, only the defocus message is returned.
std::string TPairSession::PrepareAutomaticInputs() {
  std::string status = EstimateDiscDiameter();
  const std::string derived = DeriveDefocusFromDisc();
  if (!derived.empty()) status = derived;
  return status;
}

// --- Calculation ---------------------------------------------------------------------

std::string TPairSession::FitsWarningsText() const {
  TInstrumentParams ins;
  int sign = 1;
  std::string err;
  // A failed read may have filled the record in part. It is put back to defaults so that the
  // header checks do not compare against half an instrument; the error itself is dropped, since
  // Solve reports it.
  if (!ReadPairInstrument(Settings, FallbackFields, ins, sign, err)) {
    ins = TInstrumentParams{};
    sign = 1;
  }
  return PairFitsWarnings(IntraHeader, ExtraHeader, ins, sign);
}

// Both texts are assigned, not extended, which removes those of the previous pair.
// NoteDiscDefocusMismatch appends to them and so has to run afterwards. An identical pair goes to
// the unusable text, clipped pixels to the warnings.
void TPairSession::NotePairInputWarnings(const TDoubleImage& intraCrop, const TDoubleImage& extraCrop,
                                         const TByteMask& mask) {
  // The full scale is found on the images as loaded: the crops may be
  // resampled, which blurs the plateau's exact value.
  PairInputWarning = ClippedDiscWarning(CountClippedDiscPixels(intraCrop, mask, FullScaleLevel(IntraImage)),
                                        CountClippedDiscPixels(extraCrop, mask, FullScaleLevel(ExtraImage)));
  PairInputUnusable = IdenticalPairWarning(IntraImage, ExtraImage);
}

// Discs of unequal size tell of a missed focus, whatever the defocus entry.
// A defocus entered and the discs check each other: the map scale follows the
// defocus, so a wrong one scales every figure without any other sign.
void TPairSession::NoteDiscDefocusMismatch(double di, double de, double measured) {
  // This comparison of the two discs needs no defocus entry, so it comes before the return that
  // ends the function when none was given.
  const std::string offset = DiscFocusOffsetWarning(di, de, PairGeometry.FNumber, PairGeometry.EffectivePixelUm);
  if (!offset.empty()) PairInputWarning += (PairInputWarning.empty() ? "" : "; ") + offset;
  if (!PairGeometry.DefocusSpecified || !(PairGeometry.FNumber > 0) || !(PairGeometry.EffectivePixelUm > 0)) return;
  // The inverse of DefocusFromDisc, giving the disc width in pixels that the entered defocus
  // should produce: 1.74 x 1000 / (5 x 2.9) = 120. A defocus derived from the disc would agree by
  // construction, which is why Solve marks it as not specified.
  const double expected = PairGeometry.DefocusMm * 1000 / (PairGeometry.FNumber * PairGeometry.EffectivePixelUm);
  bool severe = false;
  const std::string text = DiscDefocusMismatch(measured, expected, severe);
  if (text.empty()) return;
  // A severe mismatch is collected with the reasons against using the pair, a mild one with the
  // warnings. The reference lets one line extend either text.
  std::string& into = severe ? PairInputUnusable : PairInputWarning;
  into += (into.empty() ? "" : "; ") + text;
}

std::string TPairSession::InputScalesText(const TDoubleImage& intraCrop, const TDoubleImage& extraCrop) const {
  std::string modeText;
  double si = 1, se = 1;
  if (RegistrationEnabled()) {
    modeText = "registered (" + RegistrationMethodName(PupilMapping.Method) + ")";
    // A scale that is not positive is taken as no resampling and shown as 1. Further down, " and
    // scale" appears in the text only if one of the two scales differs from 1 by more than
    // rounding.
    si = PupilMapping.PupilScaleIntra > 0 ? PupilMapping.PupilScaleIntra : 1;
    se = PupilMapping.PupilScaleExtra > 0 ? PupilMapping.PupilScaleExtra : 1;
  } else {
    modeText = "centred without registration";
  }
  const std::string rot = Settings.Registration.RotateExtra180 ? ", EXTRA rotated 180 deg" : "";
  std::string text = std::string("Scales (HiResolution stage 1):") + kCrlf +
                     Fmt("  Loaded images: INTRA %d x %d px, EXTRA %d x %d px; %s%s -> solver input INTRA %d x %d, "
                         "EXTRA %d x %d px; resampling s_I %.4f, s_E %.4f",
                         IntraImage.Width(), IntraImage.Height(), ExtraImage.Width(), ExtraImage.Height(), modeText,
                         rot, intraCrop.Width(), intraCrop.Height(), extraCrop.Width(), extraCrop.Height(), si, se) +
                     kCrlf;
  text += "  Input files: INTRA " + IntraNote + "; EXTRA " + ExtraNote + kCrlf;
  if (RegistrationEnabled())
    text += Fmt("  Registration resampling: %s, one transform (shift%s) per image%s",
                PupilMapping.Method == TRegistrationMethod::rmGradientCorrelation
                    ? "bilinear crop (gradient correlation)"
                    : "bicubic about the disc centre (exact copy for an integer shift)",
                (std::fabs(si - 1) > 1e-12 || std::fabs(se - 1) > 1e-12) ? " and scale" : "", "") +
            kCrlf;
  else
    text += std::string("  Centring without registration: bicubic about the common centre (exact copy for an integer "
                        "shift)") +
            kCrlf;
  const std::string w = FitsWarningsText();
  if (!w.empty()) text += "  WARNING: " + w + kCrlf;
  return text;
}

// The SOR residual is read at the moment of the call, so this has to follow the solve it describes
// and come before another SOR run.
void TPairSession::StampProvenance(const std::string& source, const std::string& backend, const std::string& summary) {
  Provenance.Stamped = true;
  Provenance.Source = source;
  Provenance.Backend = backend;
  Provenance.Summary = summary;
  Provenance.Inputs = {"INTRA " + IntraPath, "EXTRA " + ExtraPath};
  Provenance.InputsShort = {"INTRA " + ExtractFileName(IntraPath), "EXTRA " + ExtractFileName(ExtraPath)};
  Provenance.ModeIndex = Settings.Solver.Mode;
  Provenance.SorResidual = SORResidual();
}

// Solves the pair with the DM model or, for PairKernel 1, with the multi-plane kernel. The fit
// goes through RunLong into local records; after it the session's result, diagnostics, provenance
// and notes are written. The pair only refers to crops held by the caller, so they must stay alive
// until the fit has ended.
void TPairSession::RunDiffractionModelRoad(const TPreparedPair& pair, const TSolverSettings& settings,
                                           const TPairLongRun& longRun) {
  TAdvancedOptions options;
  SolverSettingsToOptions(options, settings);
  PairAdvancedOptionChoices(Settings, options);
  TPairAnalysisOptions solve = PairAnalysisOptionsOf(settings);
  solve.Dm = options;
  solve.JointFitSorStart = SolveSorStartPair;
  // The model places each disc by its own tilts: it reads the frames' pixels
  // as they are, not an interpolated shift of them.
  solve.DmOnWholePixels = true;
  TWavefrontResult solved;
  TAdvancedDiagnostics diagnostics;
  // Only a finished fit replaces the result.
  RunLong(longRun, [&](TRunControl& control) {
    // Lives inside the job because the control does too; with a longRun the control exists only
    // for the length of that run.
    TDiffractionProgressGuard progress(control);
    control.ReportText(options.PairKernel == 1 ? "multi-plane fit of the pair ..." : "DM fit of the pair ...");
    if (gPairAnalysisForTesting)
      gPairAnalysisForTesting(solved, diagnostics, control);
    else {
      TPairAnalysisOutcome outcome;
      AnalyzePair(pair, solve, outcome);
      solved = std::move(outcome.Wavefront);
      diagnostics = std::move(outcome.Diagnostics);
    }
  });
  // An exception that comes out of RunLong skips these lines, and the previous result and its
  // diagnostics stay together.
  Result = solved;
  DmDiagnostics = diagnostics;
  HasDmDiagnostics = true;
  std::string backend = diagnostics.Backend;
  if (diagnostics.ContextReused) backend += ", CUDA context reused";
  if (diagnostics.GridFallback) backend += ", DM grid " + diagnostics.GridProfileLabel;
  StampProvenance("single pair, DM (diffraction model)", backend,
                  options.PairKernel == 1 ? "Single pair, model DM (multi-plane fit of the pair)"
                                          : "Single pair, model DM (diffraction model)");
  std::string dmText;
  FormatAdvancedDiagnostics(dmText, diagnostics, "  ");
  // The multi-plane kernel's record has no grid figures: its summary line and
  // warnings stand in for them.
  if (options.PairKernel == 1) {
    // The kernel's warnings join ResultWarning, which Solve prints later in the notes and
    // SolvedStatus repeats in the status line.
    dmText += "  " + diagnostics.Message + kCrlf;
    if (!diagnostics.KernelWarnings.empty())
      ResultWarning += (ResultWarning.empty() ? "" : "; ") + ("multi-plane kernel: " + diagnostics.KernelWarnings);
  }
  // This assignment drops the notes of the previous solve. Solve then adds the astigmatism,
  // warning and advice lines, so it must not run after those.
  ResultNotes = InputScalesText(*pair.IntraCrop, *pair.ExtraCrop) + dmText +
                "  SOR disc edge (DM start): " + SorEdgeModeLabel() + kCrlf;
}

void TPairSession::ApplyStarCorrection(TWavefrontResult& result, const TInstrumentParams& instrument,
                                       double distanceM) {
  // The correction needs the pupil radius in map pixels, hence half the disc diameter. A returned
  // 0 leaves the text empty, while NaN is reported so that a failed correction does not pass
  // unnoticed.
  const double w040 = ApplyArtificialStarCorrection(result, instrument, distanceM, PairGeometry.DiscDiameterPx / 2);
  if (w040 != 0 || std::isnan(w040))
    StarCorrectionText =
        Fmt("Artificial-star correction: W040 = %.1f nm (rho^4 term at pupil edge) for %.2f m removed; Zernike fit "
            "recomputed.",
            w040, distanceM);
}

// Checks the inputs, prepares crops, mask and geometry, runs the chosen model and then adds notes
// and the star correction. Checked is set once the crops and mask exist, and Fitting once the
// solver is about to start, so a caller can tell how far a stopped run came. A run refused early
// keeps the former Result and HasResult, but its provenance is already cleared.
TPairStepOutcome TPairSession::Solve(const TPairLongRun& longRun) {
  TPairStepOutcome out;
  Provenance = TPairProvenance{};
  StarCorrectionText.clear();
  Checked = Fitting = false;
  const std::string reason = CheckPairReady();
  if (!reason.empty()) {
    out.Box = Box("Image pair not usable", reason, TMsgDlgType::mtError);
    out.Status = "Wavefront not calculated: " + ReplaceLineBreaks(reason, " ");
    return out;
  }
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string err;
  if (!ReadPairInstrument(Settings, FallbackFields, instrument, defocusSign, err)) {
    out.Box = Box("Instrument parameters", err, TMsgDlgType::mtError);
    return out;
  }
  // "If the diameter is unknown, enter 0": 0 is measured on the discs, with
  // or without registration, before the diameter is refused.
  if (!(Num(Settings.Instrument.DiscDiameterPx, 0) > 4)) {
    // Measuring happens only for a field without a positive value. An entry of 3 also gets this
    // far, but EstimateDiscDiameter returns at once and the entry is refused below.
    const std::string measured = EstimateDiscDiameter();
    if (!measured.empty()) out.Status = measured;
  }
  const double disc = Num(Settings.Instrument.DiscDiameterPx, 0);
  if (!(disc > 4)) {
    out.Box =
        Box("Disc diameter", "Enter the actual outer diameter of the defocused disc in pixels.", TMsgDlgType::mtError);
    return out;
  }
  const double r = disc / 2;
  const double obstruction = Num(Settings.Instrument.ObstructionPct, 0) / 100;
  // The upper limit itself is excluded: 94.9 is accepted and 95 is not.
  if (obstruction < 0 || obstruction >= 0.95) {
    out.Box = Box("Obstruction", "Obstruction must be from 0 to less than 95%.", TMsgDlgType::mtError);
    return out;
  }

  // The registration the user ran is taken as it stands; without one both
  // frames are cut about their common centre now.
  const bool registered = RegistrationEnabled();
  TPairPreparationOptions po = PreparationOptionsOf(Settings, RegistrationMethod(), registered);
  // A null pointer makes PreparePair do the mapping itself. Otherwise it gets the session's own
  // mapping, which CheckPairReady has found to hold two crops of equal size.
  po.MappedBefore = registered ? &PupilMapping : nullptr;
  po.DefocusSign = defocusSign;
  po.DiscDiameterPx = disc;
  // A defocus the session derived from the disc is no entry of the user's.
  if (!AutoDefocusText.empty() && Trim(AutoDefocusText) == Trim(Settings.Instrument.DefocusMm)) po.DefocusSpecified = 0;
  // Declared outside the block because the pair's crops and the mask are read until the fit has
  // ended.
  TPairPreparation prepared;
  {
    // The scope closes with the block, so the time of the fit is not counted as preparation.
    TProfileScope prep(TProfilePhase::ppPreparation);
    std::string geometryError;
    try {
      PreparePair(IntraImage, ExtraImage, instrument, po, prepared);
    } catch (const std::exception& e) {
      // Step tells how far the preparation had come when it threw. A mask error stops here with a
      // box. A geometry error is held back, because crops and mask already exist and the input
      // warnings can still be noted. Anything else is passed on to the caller.
      if (prepared.Step == TPairPreparationStep::ppsMask) {
        out.Box = Box("Mask", ErrorMessageOf(e), TMsgDlgType::mtError);
        return out;
      }
      if (prepared.Step != TPairPreparationStep::ppsGeometry) throw;
      geometryError = ErrorMessageOf(e);
    }
    const TDoubleImage& ci = prepared.Mapping.IntraImage;
    const TDoubleImage& ce = prepared.Mapping.ExtraImage;
    // Pixel centres lie on whole numbers from 0 to width - 1, so the middle of 121 pixels is 60
    // and that of 120 is 59.5. The crops have one common size, which is why a single centre serves
    // both.
    const double cx = (ci.Width() - 1) / 2.0, cy = (ci.Height() - 1) / 2.0;
    Checked = true;
    // Assigned rather than appended, so the warning of an earlier solve does not carry over.
    ResultWarning =
        CausticsWarning(DiscCausticsRatio(ci, cx, cy, r, obstruction), DiscCausticsRatio(ce, cx, cy, r, obstruction));
    NotePairInputWarnings(ci, ce, prepared.Mask);
    // Has to be set before NoteDiscDefocusMismatch, which takes f-number, pixel size and defocus
    // from it.
    PairGeometry = prepared.Geometry;
    if (!geometryError.empty()) {
      out.Box = Box("Calibration", geometryError, TMsgDlgType::mtError);
      return out;
    }
    NoteDiscDefocusMismatch(prepared.IntraDiscPx, prepared.ExtraDiscPx, prepared.MeasuredDiscPx);
  }
  const TDoubleImage& intraCrop = *prepared.Pair.IntraCrop;
  const TDoubleImage& extraCrop = *prepared.Pair.ExtraCrop;
  const TByteMask& mask = prepared.Mask;

  Fitting = true;
  TSolverSettings settings;
  PairSolverSettings(Settings, settings);
  const int mode = Settings.Solver.Mode;
  if (mode == 0) {
    // The forward correction compares the model with the measured double-pass
    // images, so under autocollimation the halving waits until after it.
    const int forwardIterations = SORForwardIterations();
    TPairAnalysisOptions solve = PairAnalysisOptionsOf(settings);
    // Halving must happen once only. Without forward iterations AnalyzePair gets the flag and does
    // it; with at least one, the flag is off here and ApplyAutocollimation follows the correction.
    solve.Autocollimation = settings.Autocollimation && forwardIterations <= 0;
    TPairAnalysisOutcome solved;
    AnalyzePair(prepared.Pair, solve, solved);
    Result = std::move(solved.Wavefront);
    std::string forwardLine;
    if (forwardIterations >= 1) {
      TAdvancedOptions options;
      SolverSettingsToOptions(options, settings);
      PairAdvancedOptionChoices(Settings, options);
      TSORForwardDiagnostics forward;
      // Works on Result in place, so it needs the SOR solution stored just above as its starting
      // point.
      ApplySorForwardCorrection(intraCrop, extraCrop, mask, instrument, PairGeometry, options, forwardIterations,
                                Result, forward);
      if (settings.Autocollimation) ApplyAutocollimation(Result);
      forwardLine = Fmt("  %s (%.1f s)", forward.Text, forward.TimeMs / 1000) + kCrlf;
    }
    StampProvenance("single pair, SOR (TIE)", SORMethodText(), "Single pair, model SOR (TIE)");
    const TSorStatus status = SORStatus();
    ResultNotes = InputScalesText(intraCrop, extraCrop) +
                  Fmt("  SOR (TIE): map %d x %d px = %.4f um per map px (camera pixel %.4f um x binning %.3f, no "
                      "software scale)",
                      intraCrop.Width(), intraCrop.Height(), PairGeometry.EffectivePixelUm, instrument.PixelSizeUm,
                      instrument.Binning) +
                  kCrlf +
                  Fmt("  Pupil on the map: diameter %.2f map px, %.0f active map px; one reconstruction sample = 1 "
                      "map px = %.3f sensor px (x binning)",
                      2 * r, MaskPixelCount(mask), instrument.Binning) +
                  kCrlf +
                  Fmt("  Zernike fit: radial order %d, %d coefficients reported; no FFT model", settings.ZernikeOrder,
                      static_cast<int>(Result.Coefficients.size())) +
                  kCrlf +
                  Fmt("  SOR: %d iterations (%s), omega %s (%s), relative residual of the Neumann-Poisson system %s "
                      "%s, incompatible source mean %s, last relative sweep change %s",
                      status.Iterations, SORMethodText(), FormatFloat("0.0000", SOROmegaUsed()), SorOmegaLabel(),
                      SciText(SORResidual()), SorConvergenceLabel(SORResidual()), SciText(SORSourceMean()),
                      SciText(status.RelativeChange)) +
                  kCrlf + "  SOR disc edge: " + SorEdgeModeLabel() + kCrlf + forwardLine;
  } else if (mode == 1) {
    RunDiffractionModelRoad(prepared.Pair, settings, longRun);
  } else {
    // A set file can bring any mode number. The exception leaves before HasResult is set, and
    // RunSetFile turns it into its error text.
    throw EKelvoError("Unknown wavefront reconstruction mode.");
  }

  ResultSorOmega = SOROmegaUsed();
  double astig = AstigmatismRms(Result.Coefficients);
  // Under autocollimation the result has been halved, but the disc edges in the images show the
  // full double pass. An astigmatism of 10 nm in the result is therefore 20 nm for the ellipticity
  // below.
  if (settings.Autocollimation) astig *= 2;
  const double ellipticity = AstigmatismToEdgeEllipticity(astig, instrument.FocalLengthMm / instrument.ApertureMm,
                                                          PairGeometry.EffectivePixelUm);
  // A figure that is not finite is left out of the notes instead of being printed as a number.
  if (std::isfinite(ellipticity))
    ResultNotes += Fmt("  Astigmatism %.2f nm%s = differential edge ellipticity %.3f px between INTRA and EXTRA (edge "
                       "systematics ~%.1f px)",
                       astig, settings.Autocollimation ? " (measured, double pass)" : "", ellipticity, 0.1) +
                   kCrlf;
  if (!ResultWarning.empty()) ResultNotes += "  WARNING: " + ResultWarning + kCrlf;
  std::string advice;
  MeasurementAdvice(advice, ellipticity, 2 * r, 1, "    ");
  if (!advice.empty()) ResultNotes += std::string("  Measurement advice:") + kCrlf + advice;

  // Runs after the notes have been written, so the astigmatism figure there belongs to the result
  // before the correction. SolvedStatus comes later and takes its RMS values from the corrected
  // one. A missing distance or autocollimation does not fail the run; only the text says that
  // nothing was applied.
  if (Settings.Instrument.CompensateStar) {
    const double distance = Num(Settings.Instrument.ArtificialStarDistanceM, 0);
    if (settings.Autocollimation)
      StarCorrectionText = "Artificial-star correction: not applied in autocollimation mode.";
    else if (!(distance > 0))
      StarCorrectionText = "Artificial-star correction: enabled, but no valid distance entered - not applied.";
    else
      ApplyStarCorrection(Result, instrument, distance);
  }
  HasResult = true;
  out.Done = true;
  out.Status = SolvedStatus();
  return out;
}

// Reads the registration switch, Result and the current SOR residual, so it belongs directly after
// a solve. PairInputWarning and PairInputUnusable are not part of the text, and a caller that
// wants them shown has to read them separately.
std::string TPairSession::SolvedStatus() const {
  std::string status =
      Fmt(RegistrationEnabled() ? "Calculation completed from registered images. Filtered RMS %.3f nm; modal RMS of "
                                  "all fitted modes %.3f nm."
                                : "Calculation completed without registration. Filtered RMS %.3f nm; modal RMS of all "
                                  "fitted modes %.3f nm.",
          Result.FilteredRmsNm, Result.ModalRmsNm);
  // A residual above 0.001 is worth a warning in either mode, because the DM road has a SOR start
  // too.
  if (SORResidual() > 0.001) status += " WARNING: SOR " + SorConvergenceLabel(SORResidual());
  const std::string small = SmallDefocusWarning(PairGeometry);
  if (!small.empty()) status += " WARNING: " + small;
  if (!ResultWarning.empty()) status += " WARNING: " + ResultWarning;
  return status;
}

// The entry that also fills in missing values. Solve can measure a disc left at 0 but never
// derives a defocus, so calling it directly leaves a defocus of 0 as it is.
TPairStepOutcome TPairSession::PrepareAndSolve(const TPairLongRun& longRun) {
  std::string prepared;
  // An unusable pair is left alone: no field is filled in, and Solve makes the same check again
  // and reports the reason.
  if (CheckPairReady().empty()) {
    TProfileScope prep(TProfilePhase::ppPreparation);
    prepared = PrepareAutomaticInputs();
  }
  TPairStepOutcome out = Solve(longRun);
  // A completed solve has its own status, so the text about automatic values shows only when Solve
  // stopped without one, for example on a calibration error.
  if (out.Status.empty()) out.Status = prepared;
  return out;
}

// INTRA is loaded first. If EXTRA then fails, the new INTRA stays in the session without a
// registration, so after false the pair should not be used.
bool TPairSession::LoadSetImages(const TIniDocument& set, const std::string& setDir, std::string& errorText) {
  std::string intraFile, extraFile;
  if (!ReadPairImages(set, setDir, intraFile, extraFile, errorText)) return false;
  try {
    LoadIntraFile(intraFile);
    LoadExtraFile(extraFile);
  } catch (const std::exception& e) {
    errorText = ErrorMessageOf(e);
    return false;
  }
  return true;
}

// Carries a set file from reading to the solved result without a window: what would be a message
// box ends up in errorText, and false means that the run did not complete.
bool TPairSession::RunSetFile(const std::string& setFile, std::string& errorText, const TPairLongRun& longRun) {
  errorText.clear();
  if (!FileExists(setFile)) {
    errorText = "set not found: " + setFile;
    return false;
  }
  // The full path is needed below, where its folder is given to LoadSetImages as the place to look
  // for the images.
  const std::string fullName = ExpandFileName(setFile);
  TIniDocument ini;
  if (!LoadSetDocument(fullName, ini, errorText)) return false;
  TRoddierSetMethod method;
  if (!ReadSetMethod(ini, method) || method != TRoddierSetMethod::smPair) {
    errorText = "not a pair set: " + ini.ReadString("Set", "Method");
    return false;
  }
  // Settings come before the images because LoadImageFile consults the photometric calibration
  // switch while loading.
  ReadSettings(ini);
  ApplyProgramWideChoices();
  if (!LoadSetImages(ini, ExtractFileDir(fullName), errorText)) return false;
  // Returns true for a step that did not complete and fills in the error text on the way. The box
  // gives "caption: text" on one line; the status is used when there is no caption.
  const auto failed = [&errorText](const TPairStepOutcome& step) {
    if (step.Done) return false;
    errorText =
        step.Box.Caption.empty() ? step.Status : step.Box.Caption + ": " + ReplaceLineBreaks(step.Box.Text, " ");
    return true;
  };
  // With registration enabled Solve refuses a pair without crops, so this comes first. Register
  // turns its own exceptions into a box, whereas those of the fit pass through PrepareAndSolve and
  // need the try below.
  if (RegistrationEnabled() && failed(Register())) return false;
  try {
    if (failed(PrepareAndSolve(longRun))) return false;
  } catch (const std::exception& e) {
    errorText = ErrorMessageOf(e);
    return false;
  }
  return true;
}
