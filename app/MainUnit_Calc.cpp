// The single-pair road: registration, automatic inputs, the calculation and
// the Evaluate, filter and export actions around it.
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>

#include <cmath>
#include <limits>
#include <utility>

#include "imaging/DialogFolders.h"
#include "analyses/MultiFrameSorStart.h"
#include "analyses/PairAnalysis.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/ManualDiskMeasureUnit.h"
#include "app/RunWorker.h"
#include "diffraction/DiffractionSolver.h"
#include "analyses/MultiPlaneWorker.h"
#include "diffraction/DiffractionPairKernel.h"
#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/DftFringeExport.h"
#include "presentation/ImageControl.h"
#include "presentation/ReportUnit.h"
#include "presentation/WavefrontMapKinds.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierCore_Advanced.h"
#include "diffraction/RoddierDm.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierDiscMeasure.h"
#include "roddier/RoddierLabels.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSor.h"

namespace {

const char* const kCrlf = "\r\n";

// Restores a window caption on every way out.
class TCaptionGuard {
 public:
  TCaptionGuard(QWidget* w, const std::string& suffix) : w_(w), old_(w->windowTitle()) {
    w_->setWindowTitle(old_ + QString::fromStdString(suffix));
  }
  ~TCaptionGuard() { w_->setWindowTitle(old_); }

 private:
  QWidget* w_;
  QString old_;
};

// Closes an activity on every way out.
class TActivityGuard {
 public:
  TActivityGuard(TMainForm* f, const std::string& name) : f_(f) { f_->BeginActivity(name); }
  ~TActivityGuard() { f_->EndActivity(); }

 private:
  TMainForm* f_;
};

std::string SciText(double v) { return FormatFloat("0.00E+00", v); }

TPairAnalysisForTesting gPairAnalysisForTesting;

// Carries the fit's progress texts into the run control while the fit runs.
class TDiffractionProgressGuard {
 public:
  explicit TDiffractionProgressGuard(TRunControl& control) : old_(DiffractionProgress) {
    DiffractionProgress = [&control](const std::string& text) { control.ReportText(text); };
  }
  ~TDiffractionProgressGuard() { DiffractionProgress = old_; }

 private:
  TDiffractionProgressEvent old_;
};

}  // namespace

TRegistrationMethod TMainForm::SelectedRegistrationMethod() const {
  const int i = ComboRegMethod->currentIndex();
  if (i < 0 || i > 2) return TRegistrationMethod::rmDiscCentroid;
  return static_cast<TRegistrationMethod>(i);
}

void TMainForm::actRegisterExecute() {
  TCaptionGuard caption(this, " - Please wait while the image registration is being processed.");
  if (!HasIntraImage() || !HasExtraImage()) {
    KelvoJobMessage("Data missing", "Load INTRA and EXTRA focus images first.", TMsgDlgType::mtInformation);
    return;
  }
  if (!cbZarovnat->isChecked()) {
    KelvoJobMessage("Registration is disabled", "Enable registration in the instrument settings to use this command.",
                    TMsgDlgType::mtInformation);
    return;
  }
  try {
    // The frame is only read: turned into a copy when asked, else used as it is.
    TDoubleImage rotated;
    if (cbRotateExtra180->isChecked()) rotated = RotateImage180(ExtraImage);
    const TDoubleImage& extra = cbRotateExtra180->isChecked() ? rotated : ExtraImage;
    TRegistrationOptions options;
    DefaultRegistrationOptions(options);
    options.Method = SelectedRegistrationMethod();
    options.Enabled = true;
    // The steps after the registration read the disc and its margins only.
    options.CropToDisc = true;
    options.MaxShiftPx = EditInt(edMaxShift, 10);
    options.SubPixelRadius = 1;
    options.SubPixelStep = EditFloat(edSubPixel, 0.5);
    options.Obstruction = EditFloat(edCentralObstructionPct, 0) / 100;
    TPupilMappingResult mapping;
    MapPupils(mapping, IntraImage, extra, options);
    // The turned copy goes now: the surround reads the frame itself.
    if (mapping.ExtraSurround.Frame == &rotated) {
      mapping.ExtraSurround.Frame = &ExtraImage;
      mapping.ExtraSurround.Rotated180 = true;
    }
    PupilMapping = std::move(mapping);
    Registration = PupilMapping.Registration;
    Registration.IntraCrop = PupilMapping.IntraImage;
    Registration.ExtraCrop = PupilMapping.ExtraImage;
    Registration.ShiftX = PupilMapping.OffsetX;
    Registration.ShiftY = PupilMapping.OffsetY;
    Registration.Correlation = PupilMapping.Correlation;
    Registration.CentreMismatchPx = PupilMapping.DiscCentreDistance;
    IntraCrop = Registration.IntraCrop;
    ExtraCrop = Registration.ExtraCrop;
    ShowGreyImage(IntraCrop, ImageIntra);
    ShowGreyImage(ExtraCrop, ImageExtra);
    lblShift->setText(QString::fromStdString(
        Fmt("Extra-image shift: dx = %.3f px, dy = %.3f px", Registration.ShiftX, Registration.ShiftY)));
    lblCorrelation->setText(QString::fromStdString(Fmt("Gradient correlation: %.3f; %s; centroid-edge %.2f px",
                                                       Registration.Correlation,
                                                       RegistrationMethodName(PupilMapping.Method),
                                                       PupilMapping.DiscCentreDistance)));
    double di = 0, de = 0;
    const double mean = MeanDiscDiameter(IntraCrop, ExtraCrop, di, de, options.Obstruction, DiscOpticsFromForm());
    if (!(mean > 0)) {
      SetStatus(Fmt("Registration complete. Common square crop: %d x %d px.", IntraCrop.Width(), IntraCrop.Height()));
    } else if (!(EditFloat(edDiskDiameterPx, 0) > 0)) {
      edDiskDiameterPx->setText(QString::fromStdString(FormatFloat("0.000", mean)));
      AutoDiscText = edDiskDiameterPx->text().toStdString();
      SetStatus(Fmt("Registration complete. Crop: %d x %d px; automatic disc diameter: %.1f px (INTRA %.1f, EXTRA %.1f).",
                    IntraCrop.Width(), IntraCrop.Height(), mean, di, de));
    } else {
      SetStatus(Fmt("Registration complete. Crop: %d x %d px; entered disc diameter retained: %.1f px.",
                    IntraCrop.Width(), IntraCrop.Height(), EditFloat(edDiskDiameterPx, 0)));
    }
  } catch (const std::exception& e) {
    KelvoJobMessage("Registration error", ErrorMessageOf(e), TMsgDlgType::mtError);
  }
  PageControl->setCurrentWidget(TabImages);
  UpdateActionStates();
}

void TMainForm::ClearRegistration(const std::string& statusText) {
  IntraCrop.Clear();
  ExtraCrop.Clear();
  Registration = TRegistrationResult{};
  PupilMapping = TPupilMappingResult{};
  lblShift->setText("Extra-image shift:  -");
  lblCorrelation->setText("Correlation:  -");
  if (!statusText.empty()) SetStatus(statusText);
}

void TMainForm::RegMethodChange() {
  IntraCrop.Clear();
  ExtraCrop.Clear();
  Registration = TRegistrationResult{};
  PupilMapping = TPupilMappingResult{};
  if (HasIntraImage()) ShowGreyImage(IntraImage, ImageIntra);
  if (HasExtraImage()) ShowGreyImage(ExtraImage, ImageExtra);
  SetStatus("Registration method changed to " + RegistrationMethodName(SelectedRegistrationMethod()) +
            "; run Registration again.");
  UpdateActionStates();
}

void TMainForm::CentredCrops(TDoubleImage& intraCrop, TDoubleImage& extraCrop, TCropSurround* intraSurround,
                             TCropSurround* extraSurround, TDoubleImage* intraWhole, TDoubleImage* extraWhole) const {
  TDoubleImage rotated;
  if (cbRotateExtra180->isChecked()) rotated = RotateImage180(ExtraImage);
  const TDoubleImage& extra = cbRotateExtra180->isChecked() ? rotated : ExtraImage;
  TRegistrationOptions options;
  DefaultRegistrationOptions(options);
  options.Enabled = false;
  options.Obstruction = EditFloat(edCentralObstructionPct, 0) / 100;
  options.CropToDisc = true;
  TPupilMappingResult mapping;
  MapPupils(mapping, IntraImage, extra, options);
  if (intraWhole) *intraWhole = WholePixelIntra(mapping);
  if (extraWhole) *extraWhole = WholePixelExtra(mapping);
  intraCrop = std::move(mapping.IntraImage);
  extraCrop = std::move(mapping.ExtraImage);
  if (mapping.ExtraSurround.Frame == &rotated) {
    mapping.ExtraSurround.Frame = &ExtraImage;
    mapping.ExtraSurround.Rotated180 = true;
  }
  if (intraSurround) *intraSurround = mapping.IntraSurround;
  if (extraSurround) *extraSurround = mapping.ExtraSurround;
}

TDiscOptics TMainForm::DiscOpticsFromForm() const {
  TDiscOptics optics;
  const double ap = EditFloat(edApertureMm, 0), fl = EditFloat(edFocalLengthMm, 0);
  if (ap > 0) optics.FocalRatio = fl / ap;
  optics.PixelUm = EditFloat(edPixelSizeUm, 0) * EditFloat(edBinning, 1);
  optics.WavelengthNm = EditFloat(edWavelengthNm, 555);
  return optics;
}

double TMainForm::DefocusFromDisc(double discDiameterPx) const {
  const double ap = EditFloat(edApertureMm, 0), fl = EditFloat(edFocalLengthMm, 0);
  const double px = EditFloat(edPixelSizeUm, 0), bin = EditFloat(edBinning, 1);
  if (!(discDiameterPx > 0 && ap > 0 && fl > 0 && px > 0 && bin > 0)) return 0;
  const double f = fl / ap;
  if (!(f > 0)) return 0;
  return f * discDiameterPx * px * bin / 1000;
}

// A defocus entered and the discs check each other: the map scale follows the
// defocus, so a wrong one scales every figure without any other sign.
void TMainForm::NoteDiscDefocusMismatch(const TDoubleImage& intraCrop, const TDoubleImage& extraCrop,
                                        double obstruction) {
  if (!PairGeometry.DefocusSpecified || !(PairGeometry.FNumber > 0) || !(PairGeometry.EffectivePixelUm > 0)) return;
  double di = 0, de = 0;
  const double measured = MeanDiscDiameter(intraCrop, extraCrop, di, de, obstruction, DiscOpticsFromForm());
  const double expected = PairGeometry.DefocusMm * 1000 / (PairGeometry.FNumber * PairGeometry.EffectivePixelUm);
  bool severe = false;
  const std::string text = DiscDefocusMismatch(measured, expected, severe);
  if (text.empty()) return;
  std::string& into = severe ? PairInputUnusable : PairInputWarning;
  into += (into.empty() ? "" : "; ") + text;
}

void TMainForm::DeriveDefocusFromDisc() {
  // Only a field left at 0 asks for the derived value; any other entry (a
  // negative one included) is the user's and is checked as entered.
  if (EditFloat(edDefocusMm, 0) != 0) return;
  const double disc = EditFloat(edDiskDiameterPx, 0);
  if (!(disc > 0)) return;
  const double d = DefocusFromDisc(disc);
  if (!(d > 0)) return;
  edDefocusMm->setText(QString::fromStdString(FormatFloat("0.000000", d)));
  AutoDefocusText = edDefocusMm->text().toStdString();
  SetStatus(Fmt("One-sided defocus was derived from the disc diameter: %.5f mm.", d));
  UpdateDerivedValues();
}

void TMainForm::EstimateDiscDiameterAuto() {
  if (EditFloat(edDiskDiameterPx, 0) > 0) return;
  TDoubleImage ci, ce;
  if (cbZarovnat->isChecked()) {
    ci = IntraCrop;
    ce = ExtraCrop;
  } else {
    try {
      CentredCrops(ci, ce);
    } catch (const std::exception&) {
      return;
    }
  }
  if (ci.Empty()) return;
  double di = 0, de = 0;
  const double mean =
      MeanDiscDiameter(ci, ce, di, de, EditFloat(edCentralObstructionPct, 0) / 100, DiscOpticsFromForm());
  if (mean > 4) {
    edDiskDiameterPx->setText(QString::fromStdString(FormatFloat("0.000", mean)));
    AutoDiscText = edDiskDiameterPx->text().toStdString();
    SetStatus(Fmt("The defocused-disc diameter was estimated automatically: %.3f px (INTRA %.3f, EXTRA %.3f).", mean,
                  di, de));
  }
}

void TMainForm::PrepareAutomaticInputs() {
  EstimateDiscDiameterAuto();
  DeriveDefocusFromDisc();
  UpdateDerivedValues();
}

void TMainForm::actCalculateWavefrontExecute(QObject* sender) {
  {
    TActivityGuard activity(this, "Wavefront calculation - " + rbMode->SelectedText());
    RunWavefrontCalculation(sender);
  }
  if (sender != actSolveResult) UpdateJobOutputs();
}

void TMainForm::RunWavefrontCalculation(QObject* sender) {
  const std::string reason = CheckPairReady();
  if (!reason.empty()) {
    if (ResultWithoutPair()) {
      RefilterWavefront(Result, !cbRemoveTilt->isChecked(), !cbRemoveDefocus->isChecked(), !cbRemoveComa->isChecked(),
                        !cbRemoveAstigmatism->isChecked(), !cbRemoveSpherical->isChecked());
      RefreshResultViews();
      NoteResultChanged();
      SetStatus("No INTRA/EXTRA pair is loaded; the existing result was only re-filtered.");
      return;
    }
    KelvoJobMessage("Image pair not usable", reason, TMsgDlgType::mtError);
    SetStatus("Wavefront not calculated: " + ReplaceLineBreaks(reason, " "));
    return;
  }
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string err;
  if (!ReadInstrumentParams(instrument, defocusSign, err)) {
    KelvoJobMessage("Instrument parameters", err, TMsgDlgType::mtError);
    return;
  }
  // "If the diameter is unknown, enter 0": 0 is measured on the discs, with
  // or without registration, before the diameter is refused.
  if (!(EditFloat(edDiskDiameterPx, 0) > 4)) EstimateDiscDiameterAuto();
  const double disc = EditFloat(edDiskDiameterPx, 0);
  if (!(disc > 4)) {
    KelvoJobMessage("Disc diameter", "Enter the actual outer diameter of the defocused disc in pixels.",
                    TMsgDlgType::mtError);
    return;
  }
  const double r = disc / 2;
  const double obstruction = EditFloat(edCentralObstructionPct, 0) / 100;
  if (obstruction < 0 || obstruction >= 0.95) {
    KelvoJobMessage("Obstruction", "Obstruction must be from 0 to less than 95%.", TMsgDlgType::mtError);
    return;
  }

  // The registered crops are only read: used in place, not copied.
  const bool registered = cbZarovnat->isChecked();
  TDoubleImage centredIntra, centredExtra, wholeIntra, wholeExtra;
  const TDoubleImage& intraCrop = registered ? IntraCrop : centredIntra;
  const TDoubleImage& extraCrop = registered ? ExtraCrop : centredExtra;
  // The squares the crops were cut from: the sky statistics are taken over them.
  TCropSurround centredIntraSurround, centredExtraSurround;
  const TCropSurround& intraSurround = registered ? PupilMapping.IntraSurround : centredIntraSurround;
  const TCropSurround& extraSurround = registered ? PupilMapping.ExtraSurround : centredExtraSurround;
  TByteMask mask;
  {
    TProfileScope prep(TProfilePhase::ppPreparation);
    // The whole-pixel crops only for the diffraction model.
    const bool dm = rbMode->ItemIndex() == 1;
    if (!registered)
      CentredCrops(centredIntra, centredExtra, &centredIntraSurround, &centredExtraSurround, dm ? &wholeIntra : nullptr,
                   dm ? &wholeExtra : nullptr);
    const int w = intraCrop.Width(), h = intraCrop.Height();
    if (std::min(w, h) / 2.0 - 1 < r) {
      KelvoJobMessage("Mask",
                      "The specified disc does not fit inside the analyzed image. Please check disc size in "
                      "(Tools/Disc measurement).",
                      TMsgDlgType::mtError);
      return;
    }
    const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
    mask = BuildPupilMask(w, h, cx, cy, r, r * obstruction);
    ResultWarning = CausticsWarning(DiscCausticsRatio(intraCrop, cx, cy, r, obstruction),
                                    DiscCausticsRatio(extraCrop, cx, cy, r, obstruction));
    NotePairInputWarnings(intraCrop, extraCrop, mask);
    const double count = MaskPixelCount(mask);
    TPairGeometry geometry;
    if (!BuildPairGeometry(instrument, r, count, obstruction, defocusSign, geometry, err)) {
      PairGeometry = geometry;
      KelvoJobMessage("Calibration", err, TMsgDlgType::mtError);
      return;
    }
    PairGeometry = geometry;
    if (!AutoDefocusText.empty() && Trim(AutoDefocusText) == Trim(edDefocusMm->text().toStdString()))
      PairGeometry.DefocusSpecified = false;
    NoteDiscDefocusMismatch(intraCrop, extraCrop, obstruction);
  }

  try {
    TSolverSettings settings;
    CollectSolverSettings(settings);
    const int mode = rbMode->ItemIndex();
    if (mode == 0) {
      // The forward correction compares the model with the measured double-pass
      // images, so under autocollimation the halving waits until after it.
      const int forwardIterations = SORForwardIterations();
      TPairAnalysisOptions solve = PairAnalysisOptionsOf(settings);
      solve.Autocollimation = settings.Autocollimation && forwardIterations <= 0;
      TPreparedPair pair;
      pair.IntraCrop = &intraCrop;
      pair.ExtraCrop = &extraCrop;
      pair.Mask = &mask;
      pair.IntraSurround = &intraSurround;
      pair.ExtraSurround = &extraSurround;
      pair.Instrument = instrument;
      pair.Geometry = PairGeometry;
      TPairAnalysisOutcome solved;
      AnalyzePair(pair, solve, solved);
      Result = std::move(solved.Wavefront);
      std::string forwardLine;
      if (forwardIterations >= 1) {
        TAdvancedOptions options;
        SolverSettingsToOptions(options, settings);
        ReadAdvancedOptionControls(options);
        TSORForwardDiagnostics forward;
        ApplySorForwardCorrection(intraCrop, extraCrop, mask, instrument, PairGeometry, options, forwardIterations,
                                  Result, forward);
        if (settings.Autocollimation) ApplyAutocollimation(Result);
        forwardLine = Fmt("  %s (%.1f s)", forward.Text, forward.TimeMs / 1000) + kCrlf;
      }
      SetResultProvenance("single pair, SOR (TIE)", SORMethodText());
      SetShownResultInputs("Single pair, model SOR (TIE)", {"INTRA " + IntraPath, "EXTRA " + ExtraPath},
                           {"INTRA " + ExtractFileName(IntraPath), "EXTRA " + ExtractFileName(ExtraPath)});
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
      ResultNotesValid = true;
    } else if (mode == 1) {
      // The model places each disc by its own tilts: it reads the frames'
      // pixels as they are, not an interpolated shift of them.
      const TDoubleImage& wi = registered ? PupilMapping.IntraWholePixel : wholeIntra;
      const TDoubleImage& we = registered ? PupilMapping.ExtraWholePixel : wholeExtra;
      const bool whole = !wi.Empty() && wi.Width() == intraCrop.Width() && wi.Height() == intraCrop.Height() &&
                         we.Width() == extraCrop.Width() && we.Height() == extraCrop.Height();
      RunDiffractionModelRoad(whole ? wi : intraCrop, whole ? we : extraCrop, mask, instrument, settings);
    } else {
      throw EKelvoError("Unknown wavefront reconstruction mode.");
    }

    ResultSorOmega = SOROmegaUsed();
    double astig = AstigmatismRms(Result.Coefficients);
    if (settings.Autocollimation) astig *= 2;
    const double ellipticity =
        AstigmatismToEdgeEllipticity(astig, instrument.FocalLengthMm / instrument.ApertureMm, PairGeometry.EffectivePixelUm);
    if (std::isfinite(ellipticity))
      ResultNotes += Fmt("  Astigmatism %.2f nm%s = differential edge ellipticity %.3f px between INTRA and EXTRA (edge "
                         "systematics ~%.1f px)",
                         astig, settings.Autocollimation ? " (measured, double pass)" : "", ellipticity, 0.1) +
                     kCrlf;
    if (!ResultWarning.empty()) ResultNotes += "  WARNING: " + ResultWarning + kCrlf;
    std::string advice;
    MeasurementAdvice(advice, ellipticity, 2 * r, 1, "    ");
    if (!advice.empty()) ResultNotes += std::string("  Measurement advice:") + kCrlf + advice;

    if (cbCompensateStar->isChecked()) {
      const double distance = EditFloat(edArtificialStarDistanceM, 0);
      if (settings.Autocollimation)
        LabelFiniteDistanceInfo->setText("Artificial-star correction: not applied in autocollimation mode.");
      else if (!(distance > 0))
        LabelFiniteDistanceInfo->setText("Artificial-star correction: enabled, but no valid distance entered - not applied.");
      else
        ApplyStarCorrectionToResult(Result, instrument, distance);
    }
    StarAverageShown = false;
    HasResult = true;
    ResultOrigin = 1;
    RefreshResultViews();
    PageControl->setCurrentWidget(TabResults);
    ToolButtonReport->setEnabled(true);
    actReport->setEnabled(true);
    std::string status = Fmt(cbZarovnat->isChecked()
                                 ? "Calculation completed from registered images. Filtered RMS %.3f nm; modal RMS of "
                                   "all fitted modes %.3f nm."
                                 : "Calculation completed without registration. Filtered RMS %.3f nm; modal RMS of all "
                                   "fitted modes %.3f nm.",
                             Result.FilteredRmsNm, Result.ModalRmsNm);
    if (SORResidual() > 0.001) status += " WARNING: SOR " + SorConvergenceLabel(SORResidual());
    const std::string small = SmallDefocusWarning(PairGeometry);
    if (!small.empty()) status += " WARNING: " + small;
    if (!ResultWarning.empty()) status += " WARNING: " + ResultWarning;
    SetStatus(status);
  } catch (const std::exception& e) {
    if (PairRun->Stopped())
      SetStatus(MultiPlaneStoppedStatus(PairRun->ElapsedSeconds()) + " The previous result is kept.");
    else
      KelvoJobMessage("Reconstruction error", ErrorMessageOf(e), TMsgDlgType::mtError);
  }
  (void)sender;
}

void TMainForm::RunDiffractionModelRoad(const TDoubleImage& intraCrop, const TDoubleImage& extraCrop,
                                        const TByteMask& mask, const TInstrumentParams& instrument,
                                        const TSolverSettings& settings) {
  TAdvancedOptions options;
  SolverSettingsToOptions(options, settings);
  ReadAdvancedOptionControls(options);
  // The pair kernel cuts its planes from the raw frames about these centres; NaN
  // lets it find them itself.
  const double nan = std::numeric_limits<double>::quiet_NaN();
  double ix = nan, iy = nan, ex = nan, ey = nan;
  if (cbZarovnat->isChecked() && !PupilMapping.IntraImage.Empty()) {
    ix = PupilMapping.IntraCentreX;
    iy = PupilMapping.IntraCentreY;
    ex = PupilMapping.ExtraCentreX;
    ey = PupilMapping.ExtraCentreY;
    if (cbRotateExtra180->isChecked()) {
      // The mapping saw the rotated EXTRA; the raw frame is unrotated.
      ex = (ExtraImage.Width() - 1) - ex;
      ey = (ExtraImage.Height() - 1) - ey;
    }
  }
  TPairAnalysisOptions solve = PairAnalysisOptionsOf(settings);
  solve.Dm = options;
  solve.JointFitSorStart = SolveSorStartPair;
  TPreparedPair pair;
  pair.IntraCrop = &intraCrop;
  pair.ExtraCrop = &extraCrop;
  pair.Mask = &mask;
  pair.Instrument = instrument;
  pair.Geometry = PairGeometry;
  SetPairRawImages(pair.Raw, IntraImage, ExtraImage, ix, iy, ex, ey, PairGeometry.EffectivePixelUm);
  TWavefrontResult solved;
  TAdvancedDiagnostics diagnostics;
  // The fit runs on the worker: the window paints, the bar runs, Stop ends it
  // and only a finished fit replaces the result. A job keeps its one thread.
  PairRun->Run(
      [&](TRunControl& control) {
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
      },
      JobRunning);
  Result = solved;
  DmDiagnostics = diagnostics;
  HasDmDiagnostics = true;
  std::string backend = diagnostics.Backend;
  if (diagnostics.ContextReused) backend += ", CUDA context reused";
  if (diagnostics.GridFallback) backend += ", DM grid " + diagnostics.GridProfileLabel;
  SetResultProvenance("single pair, DM (diffraction model)", backend);
  SetShownResultInputs(options.PairKernel == 1 ? "Single pair, model DM (multi-plane fit of the pair)"
                                               : "Single pair, model DM (diffraction model)",
                       {"INTRA " + IntraPath, "EXTRA " + ExtraPath},
                       {"INTRA " + ExtractFileName(IntraPath), "EXTRA " + ExtractFileName(ExtraPath)});
  std::string dmText;
  FormatAdvancedDiagnostics(dmText, diagnostics, "  ");
  // The multi-plane kernel's record has no grid figures: its summary line and
  // warnings stand in for them.
  if (options.PairKernel == 1) {
    dmText += "  " + diagnostics.Message + kCrlf;
    if (!diagnostics.KernelWarnings.empty())
      ResultWarning += (ResultWarning.empty() ? "" : "; ") + ("multi-plane kernel: " + diagnostics.KernelWarnings);
  }
  ResultNotes = InputScalesText(intraCrop, extraCrop) + dmText + "  SOR disc edge (DM start): " + SorEdgeModeLabel() +
                kCrlf;
  ResultNotesValid = true;
}

std::string TMainForm::InputScalesText(const TDoubleImage& intraCrop, const TDoubleImage& extraCrop) const {
  std::string modeText;
  double si = 1, se = 1;
  if (cbZarovnat->isChecked()) {
    modeText = "registered (" + RegistrationMethodName(PupilMapping.Method) + ")";
    si = PupilMapping.PupilScaleIntra > 0 ? PupilMapping.PupilScaleIntra : 1;
    se = PupilMapping.PupilScaleExtra > 0 ? PupilMapping.PupilScaleExtra : 1;
  } else {
    modeText = "centred without registration";
  }
  const std::string rot = cbRotateExtra180->isChecked() ? ", EXTRA rotated 180 deg" : "";
  std::string text = std::string("Scales (HiResolution stage 1):") + kCrlf +
                     Fmt("  Loaded images: INTRA %d x %d px, EXTRA %d x %d px; %s%s -> solver input INTRA %d x %d, "
                         "EXTRA %d x %d px; resampling s_I %.4f, s_E %.4f",
                         IntraImage.Width(), IntraImage.Height(), ExtraImage.Width(), ExtraImage.Height(), modeText, rot,
                         intraCrop.Width(), intraCrop.Height(), extraCrop.Width(), extraCrop.Height(), si, se) +
                     kCrlf;
  text += "  Input files: INTRA " + IntraNote + "; EXTRA " + ExtraNote + kCrlf;
  if (cbZarovnat->isChecked())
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

void TMainForm::ApplyStarCorrectionToResult(TWavefrontResult& result, const TInstrumentParams& instrument,
                                            double distanceM) {
  const double w040 = ApplyArtificialStarCorrection(result, instrument, distanceM, PairGeometry.DiscDiameterPx / 2);
  if (w040 != 0 || std::isnan(w040))
    LabelFiniteDistanceInfo->setText(QString::fromStdString(
        Fmt("Artificial-star correction: W040 = %.1f nm (rho^4 term at pupil edge) for %.2f m removed; Zernike fit "
            "recomputed.",
            w040, distanceM)));
}

int TMainForm::SelectedMapKind() const {
  const int i = cbMapKind->currentIndex();
  return i < 0 ? 0 : (i > 3 ? 3 : i);
}

void TMainForm::DisplayedResult(TWavefrontResult& shown, bool& useFiltered) {
  shown = Result;
  const TMapKind kind = static_cast<TMapKind>(SelectedMapKind());
  useFiltered = kind != TMapKind::mkRawDense;
  if (kind == TMapKind::mkRawMinusRemoved || kind == TMapKind::mkResidual) {
    TDoubleImage map;
    std::string err;
    if (BuildMapOfKind(Result, kind, map, err))
      shown.FilteredMap = map;
    else
      SetStatus("Selected map not available (" + err + "); the Zernike map is shown.");
  }
}

void TMainForm::actSolveResultExecute() {
  const std::string mode = rbMode->SelectedText();
  TActivityGuard activity(this, "Solve wavefront - " + mode);
  TCaptionGuard caption(this, " - Please wait while the wavefront is being solved. Mode: " + mode);
  if (!CheckPairReady().empty() && !ResultWithoutPair()) {
    actCalculateWavefrontExecute(actCalculateWavefront);
    return;
  }
  {
    TProfileScope prep(TProfilePhase::ppPreparation);
    PrepareAutomaticInputs();
  }
  actCalculateWavefrontExecute(actSolveResult);
  if (HasResult) {
    try {
      ShowInterferogram();
      ShowWavefrontProfile();
    } catch (const std::exception& e) {
      SetStatus(StatusText() + " " + ErrorMessageOf(e));
    }
    PageControl->setCurrentWidget(TabResults);
    UpdateJobOutputs();
  }
}

void TMainForm::cbWavefrontModeChange() {
  if (!HasResult) return;
  TActivityGuard activity(this, "Mode filter change");
  try {
    RefilterWavefront(Result, !cbRemoveTilt->isChecked(), !cbRemoveDefocus->isChecked(), !cbRemoveComa->isChecked(),
                      !cbRemoveAstigmatism->isChecked(), !cbRemoveSpherical->isChecked());
    ShowResultFigures();
    ShowWavefrontMap();
    ShowInterferogram();
    ShowWavefrontProfile();
    NoteResultChanged();
    PageControl->setCurrentWidget(TabResults);
  } catch (const std::exception& e) {
    KelvoJobMessage("Mode filter", ErrorMessageOf(e), TMsgDlgType::mtError);
  }
}

void TMainForm::cbMapKindChange() {
  const int k = SelectedMapKind();
  const bool on = k == 1 || k == 2;
  for (QWidget* w : std::initializer_list<QWidget*>{cbRemoveTilt, cbRemoveDefocus, cbRemoveComa, cbRemoveAstigmatism,
                                                    cbRemoveSpherical, LabelQualityModes})
    w->setEnabled(on);
  cbWavefrontModeChange();
}

void TMainForm::actInterferogramExecute() {
  if (!HasResult) {
    KelvoJobMessage("Interferogram", "Calculate the wavefront first.", TMsgDlgType::mtInformation);
    return;
  }
  ShowInterferogram();
  // The picture lives on the results page: bring it to the front, or the
  // command seems to do nothing.
  PageControl->setCurrentWidget(TabResults);
  SetStatus("Interferogram of the shown wavefront redrawn on the results page.");
}

void TMainForm::actShowProfileExecute() {
  if (!HasResult) {
    KelvoJobMessage("Wavefront profile", "Calculate the wavefront first.", TMsgDlgType::mtInformation);
    return;
  }
  ShowWavefrontProfile();
  PageControl->setCurrentWidget(TabResults);
  SetStatus("Wavefront profile of the shown wavefront redrawn on the results page.");
}

bool TMainForm::ResultAndInstrumentReady(const std::string& caption, TInstrumentParams& instrument) {
  if (!HasResult) {
    KelvoJobMessage(caption, "Calculate the wavefront first.", TMsgDlgType::mtInformation);
    return false;
  }
  int sign = 1;
  std::string err;
  if (!ReadInstrumentParams(instrument, sign, err)) {
    KelvoJobMessage("Instrument parameters", err, TMsgDlgType::mtError);
    return false;
  }
  return true;
}

void TMainForm::ShownDftFringeGeometry(const TInstrumentParams& instrument, TDftFringeGeometry& geometry,
                                       TWavefrontResult& shown) {
  BuildDftFringeGeometry(geometry, Result, instrument, PairGeometry);
  bool useFiltered = false;
  DisplayedResult(shown, useFiltered);
  geometry.UseFilteredMap = useFiltered;
}

void TMainForm::actWavefrontExportExecute() {
  TInstrumentParams instrument;
  if (!ResultAndInstrumentReady("DFTFringe export", instrument)) return;
  std::string base = ExtractFileName(IntraPath);
  base = ChangeFileExt(base, "");
  if (base.empty()) base = "Roddier-wavefront";
  QString chosen = QFileDialog::getSaveFileName(
      this, "Export wavefront for DFTFringe",
      QString::fromStdString(DialogStartPath(TDialogFolderKind::Exports, base + ".wft")), "DFTFringe wavefront (*.wft)");
  if (chosen.isEmpty()) return;
  RememberDialogFolder(TDialogFolderKind::Exports, chosen.toStdString());
  const std::string file = ChangeFileExt(chosen.toStdString(), ".wft");
  try {
    TDftFringeGeometry geometry;
    TWavefrontResult shown;
    ShownDftFringeGeometry(instrument, geometry, shown);
    WriteDftFringeFile(file, shown, geometry);
    SetStatus("DFTFringe WFT file saved: " + file);
  } catch (const std::exception& e) {
    KelvoMessageBox("DFTFringe export error", ErrorMessageOf(e), TMsgDlgType::mtError);
  }
}

namespace {
TReportFileChooser gReportFileChooser;

// The save dialog of the report; "" when the user cancels. A name without an
// extension gets ".pdf".
std::string ChooseReportFile(QWidget* parent, const std::string& suggested) {
  std::string file;
  if (gReportFileChooser) {
    file = gReportFileChooser("Export measurement report", "PDF files (*.pdf)|*.pdf", suggested);
  } else {
    QFileDialog dialog(parent, "Export measurement report", QString(), "PDF files (*.pdf)");
    dialog.setAcceptMode(QFileDialog::AcceptSave);
    dialog.setDefaultSuffix("pdf");
    dialog.selectFile(QString::fromStdString(DialogStartPath(TDialogFolderKind::Reports, suggested)));
    if (dialog.exec() == QDialog::Accepted && !dialog.selectedFiles().isEmpty())
      file = dialog.selectedFiles().first().toStdString();
    RememberDialogFolder(TDialogFolderKind::Reports, file);
  }
  if (!file.empty() && ExtractFileExt(file).empty()) file += ".pdf";
  return file;
}
}  // namespace

void SetPairAnalysisForTesting(TPairAnalysisForTesting analysis) { gPairAnalysisForTesting = std::move(analysis); }

void SetReportFileChooserForTesting(TReportFileChooser chooser) { gReportFileChooser = std::move(chooser); }

// The report shows what the window shows: the displayed map with its filtered
// flag and, for a map kind other than the Zernike map, that kind's caption.
void TMainForm::actReportExecute() {
  TInstrumentParams instrument;
  if (!ResultAndInstrumentReady("PDF report", instrument)) return;
  std::string base = ChangeFileExt(ExtractFileName(IntraPath), "");
  if (base.empty()) base = "Roddier";
  const std::string file = ChooseReportFile(this, base + "-Roddier-report.pdf");
  if (file.empty()) return;
  try {
    TWavefrontResult shown;
    bool useFiltered = false;
    DisplayedResult(shown, useFiltered);
    const bool zernikeMap = static_cast<TMapKind>(SelectedMapKind()) == TMapKind::mkModal;
    TReportResultText described;
    DescribeShownResult(described);
    WriteMeasurementReport(file, "Skelvane Report", described, instrument, PairGeometry, shown, useFiltered,
                           BuildProvenanceText(), zernikeMap ? std::string() : MapKindCaption());
    SetStatus("PDF report saved: " + file);
  } catch (const std::exception& e) {
    KelvoMessageBox("PDF report error", e.what(), TMsgDlgType::mtError);
  }
}

// The manual disc window belongs to a part of the program this build does not
// have; its action says so instead of failing.

void TMainForm::actMeasureDiskExecute() {
  if (!HasIntraImage()) {
    KelvoMessageBox("Manual disc measurement", "Load the intra-focal image first.", TMsgDlgType::mtInformation);
    return;
  }
  double diameter = 0, x = 0, y = 0;
  try {
    if (!MeasureDiscManually(this, IntraImage, ParseFloatDef(edDiskDiameterPx->text(), 0), diameter, x, y)) return;
  } catch (const std::exception& e) {
    KelvoMessageBox("Manual disc measurement", e.what(), TMsgDlgType::mtError);
    return;
  }
  edDiskDiameterPx->setText(QString::fromStdString(FormatFloat("0.000", diameter)));
  SetStatus(Fmt("Manual intra-disc measurement: diameter %.2f px; center x = %.2f px, y = %.2f px.", diameter, x, y));
  UpdateDerivedValues();
}
