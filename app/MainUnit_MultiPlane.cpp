// The main window's side of the multi-plane reconstruction: the launcher of
// the multi-plane window (menu, opened set, GUI test and job), the image
// loader it receives, and the take-over of its result as the window's result.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <exception>

#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "app/MultiPlaneFormUnit.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"

bool TMainForm::LoadPlaneImage(const std::string& fileName, TDoubleImage& image, std::string& note,
                               TFitsHeader* headerOut) {
  image = TDoubleImage();
  note.clear();
  if (headerOut) *headerOut = TFitsHeader();
  try {
    TFitsHeader header;
    LoadRawImage(fileName, image, header);
    note = LoadNote;
    if (headerOut) *headerOut = header;
    return image.Height() >= 1;
  } catch (const std::exception& e) {
    image = TDoubleImage();
    note = ErrorMessageOf(e);
    return false;
  }
}

void TMainForm::mnMultiPlaneClick() { RunMultiPlaneWindow(std::string()); }

void TMainForm::RunMultiPlaneWindow(const std::string& taskPath) {
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string error;
  if (!ReadInstrumentParams(instrument, defocusSign, error)) {
    if (taskPath.empty()) {
      if (PageControl && TabInstrument) PageControl->setCurrentWidget(TabInstrument);
      KelvoMessageBox("Instrument parameters", error, TMsgDlgType::mtError, mbOK);
      return;
    }
    if (JobRunning) {
      if (JobMessage.empty()) JobMessage = "Instrument parameters: " + error;
      return;
    }
    instrument = TInstrumentParams{};
    instrument.ApertureMm = 200;
    instrument.FocalLengthMm = 1000;
    instrument.PixelSizeUm = 3.76;
    instrument.Binning = 1;
    instrument.WavelengthNm = 550;
    instrument.DefocusMm = 0;
  }
  const double obstruction = ParseFloatDef(edCentralObstructionPct->text(), 0) / 100;

  ApplyGlobalSolverInputs();  // SOR stop tolerance and FFT threads, as for a calculation
  TMultiPlaneForm form(this);
  form.SetupFromMainWindow(
      instrument, obstruction, ClampZernikeOrder(ParseIntDef(edZernikeOrder->text(), 8)), cbAutocolimation->isChecked(),
      !cbRemoveTilt->isChecked(), !cbRemoveDefocus->isChecked(), !cbRemoveComa->isChecked(),
      !cbRemoveAstigmatism->isChecked(), !cbRemoveSpherical->isChecked(),
      [this](const std::string& file, TDoubleImage& image, std::string& note) {
        return LoadPlaneImage(file, image, note);
      },
      VersionText);
  if (!taskPath.empty()) {
    if (JobRunning && !JobContract.OutDir.empty())
      form.State.StopFilePath = IncludeTrailingPathDelimiter(JobContract.OutDir) + "stop";
    form.StartBatch(taskPath);
  } else if (OpenedSetMethod == TRoddierSetMethod::smMultiPlane && FileExists(SetTaskPath)) {
    try {
      form.LoadTaskFile(SetTaskPath);
    } catch (const std::exception& e) {
      KelvoMessageBox("Multi-plane diffraction", "Task of the set not loaded: " + ErrorMessageOf(e),
                      TMsgDlgType::mtWarning, mbOK);
    }
  } else if (LastMultiPlaneWindow && !JobRunning) {
    form.TakePlanesFrom(*LastMultiPlaneWindow);
  }
  const int modal = TestMultiPlaneHook ? TestMultiPlaneHook(form) : form.exec();
  if (taskPath.empty() && !JobRunning) LastMultiPlaneWindow = std::make_shared<TMultiPlaneFormState>(form.State);

  if (modal == QDialog::Accepted && form.HasResult()) {
    TakeMultiPlaneResult(form.State);
  } else if (JobRunning && JobMessage.empty()) {
    // A failed batch run leaves "ERROR: " and the reason as the window's protocol.
    const std::string& text = form.State.ProtocolText;
    JobMessage = text.rfind("ERROR:", 0) == 0
                     ? "Multi-plane diffraction: " + text.substr(std::min<size_t>(7, text.size()))
                     : "Multi-plane diffraction: no result";
  }
}

void TMainForm::TakeMultiPlaneResult(const TMultiPlaneFormState& window) {
  ResetWindowState();
  Shown.Analysis = TShownMultiPlane{window.Task, window.Diagnostics, window.ProtocolText};
  Result = window.Result;
  HasResult = true;
  SetResultProvenance("Multi-plane diffraction (joint fit)", window.Diagnostics.Backend);
  {
    std::vector<std::string> files, inputs;
    for (const TDiffractionTaskPlane& p : window.Task.Planes)
      if (p.Use) files.push_back(p.File);
    for (const std::string& f : files) inputs.push_back("plane " + f);
    const std::string summary = Fmt("Multi-plane joint fit of %d planes (maximum likelihood, diffraction model)",
                                    static_cast<int>(files.size()));
    SetShownResultInputs(summary, std::move(inputs), DistinguishingFileNames(files));
  }

  const TDiffractionTaskData& task = window.Task;
  PairGeometry = TPairGeometry{};
  PairGeometry.DiscRadiusPx = std::max(1, task.Options.OutputRadiusPx);
  PairGeometry.DiscDiameterPx = 2 * PairGeometry.DiscRadiusPx;
  PairGeometry.Obstruction = task.Obstruction;
  double defocus = 0;
  for (const TDiffractionTaskPlane& p : task.Planes)
    if (p.Use && p.PositionKnown && std::isfinite(p.PositionMm)) defocus = std::max(defocus, std::fabs(p.PositionMm));
  if (!(defocus > 0)) defocus = ParseFloatDef(edDefocusMm->text(), 0);
  PairGeometry.DefocusMm = defocus;
  PairGeometry.DefocusSpecified = true;
  PairGeometry.FNumber = task.ApertureMm > 0 ? task.FocalLengthMm / task.ApertureMm : 0;
  PairGeometry.EffectivePixelUm = task.PixelSizeUm * (task.Binning > 0 ? task.Binning : 1);
  {
    // The rest of the figures the info line shows (pupil area on the output
    // map, defocus in waves, map scale) from the task's instrument and the
    // largest plane distance, as a pair of that geometry would have them.
    TInstrumentParams in;
    in.ApertureMm = task.ApertureMm;
    in.FocalLengthMm = task.FocalLengthMm;
    in.PixelSizeUm = task.PixelSizeUm;
    in.Binning = task.Binning > 0 ? task.Binning : 1;
    in.WavelengthNm = task.WavelengthNm;
    in.DefocusMm = defocus;
    const double r = PairGeometry.DiscRadiusPx;
    const double area = M_PI * r * r * (1 - task.Obstruction * task.Obstruction);
    TPairGeometry full;
    std::string error;
    if (BuildPairGeometry(in, r, area, task.Obstruction, 1, full, error)) PairGeometry = full;
  }
  {
    // The disc the info line and the report name is the one measured in the
    // data at the plane farthest from focus (the plane the defocus is taken
    // from), not the radius of the output map.
    double farthest = -1, discRadius = 0;
    for (const TPlaneDiagnostics& p : window.Diagnostics.Planes) {
      if (p.PlaneIndex < 0 || p.PlaneIndex >= static_cast<int>(task.Planes.size())) continue;
      const TDiffractionTaskPlane& plane = task.Planes[static_cast<size_t>(p.PlaneIndex)];
      if (!plane.Use || !plane.PositionKnown || !std::isfinite(plane.PositionMm)) continue;
      if (!(std::isfinite(p.DiscRadiusDataPx) && p.DiscRadiusDataPx > 0)) continue;
      if (std::fabs(plane.PositionMm) > farthest) {
        farthest = std::fabs(plane.PositionMm);
        discRadius = p.DiscRadiusDataPx;
      }
    }
    // Without a measurement (disc check off): the geometric disc of that
    // plane, |z| / N across.
    if (!(discRadius > 0) && defocus > 0 && PairGeometry.FNumber > 0 && PairGeometry.EffectivePixelUm > 0)
      discRadius = defocus * 1000 / PairGeometry.FNumber / PairGeometry.EffectivePixelUm / 2;
    if (discRadius > 0) {
      PairGeometry.DiscRadiusPx = discRadius;
      PairGeometry.DiscDiameterPx = 2 * discRadius;
    }
  }

  const TDiffractionDiagnostics& d = window.Diagnostics;
  ShowAdviceText(Fmt("Multi-plane diffraction: %d images, %d positions, start: %s", d.PlaneCount, d.DistinctPositions,
                     d.StartMethod));
  RefreshResultViews();
  ShowInterferogram();
  ShowWavefrontProfile();
  if (PageControl && TabResults) PageControl->setCurrentWidget(TabResults);
  SetStatus(Fmt("Multi-plane diffraction: quality map RMS %s nm, %d images", FormatFloat("0.00", Result.FilteredRmsNm),
                d.PlaneCount));
  UpdateJobOutputs();
}

void TMainForm::TestMultiPlaneTimerTimer() {
  tmTestMultiPlane->stop();
  RunMultiPlaneWindow(EnvString("RODDIER_TEST_MULTIPLANE"));
  const int keep = EnvInt("RODDIER_TEST_MULTIPLANE_KEEP", 0);
  if (keep < 1 || !PageControl || PageControl->count() < keep) {
    close();
    return;
  }
  PageControl->setCurrentIndex(keep - 1);
}

void TMainForm::OpenSetInMultiPlaneWindow() {
  if (OpenedSetMethod != TRoddierSetMethod::smMultiPlane || JobContract.Active) return;
  // Once the open command has returned, so that its menu is closed.
  QTimer::singleShot(0, this, [this] { RunMultiPlaneWindow(std::string()); });
}
