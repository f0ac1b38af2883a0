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
#include "app/MultiPlaneJobWork.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"

// A std::exception from the load becomes a false return with its text in note, so callers test the
// result instead of catching. The outputs are cleared first, so a failed load leaves no image or
// header of an earlier call behind.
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
    // An image without rows counts as a failure even though nothing was thrown; note then holds
    // LoadNote rather than an error message.
    return image.Height() >= 1;
  } catch (const std::exception& e) {
    image = TDoubleImage();
    note = ErrorMessageOf(e);
    return false;
  }
}

void TMainForm::mnMultiPlaneClick() { RunMultiPlaneWindow(std::string()); }

// An empty taskPath opens the window for the user; any other path starts a batch run, which shows
// no message for bad instrument fields and leaves LastMultiPlaneWindow alone.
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
    // A batch run goes on with this fixed instrument. The record is rebuilt first, so nothing that
    // the failed read may have filled in remains.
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
  // The Remove boxes go in negated: a ticked cbRemoveTilt passes false. An order text that is no
  // number counts as 8 before it is clamped.
  form.SetupFromMainWindow(
      instrument, obstruction, ClampZernikeOrder(ParseIntDef(edZernikeOrder->text(), 8)), cbAutocolimation->isChecked(),
      !cbRemoveTilt->isChecked(), !cbRemoveDefocus->isChecked(), !cbRemoveComa->isChecked(),
      !cbRemoveAstigmatism->isChecked(), !cbRemoveSpherical->isChecked(),
      [this](const std::string& file, TDoubleImage& image, std::string& note) {
        return LoadPlaneImage(file, image, note);
      },
      VersionText);
  // The planes come from one source, in this order: the batch task, the task of an opened
  // multi-plane set, then the window's last state. A set task that fails to load only warns, and
  // the window still opens.
  if (!taskPath.empty()) {
    form.StartBatch(taskPath);
  } else if (OpenedSetMethod == TRoddierSetMethod::smMultiPlane && FileExists(SetTaskPath)) {
    try {
      form.LoadTaskFile(SetTaskPath);
    } catch (const std::exception& e) {
      KelvoMessageBox("Multi-plane diffraction", "Task of the set not loaded: " + ErrorMessageOf(e),
                      TMsgDlgType::mtWarning, mbOK);
    }
  } else if (LastMultiPlaneWindow) {
    form.TakePlanesFrom(*LastMultiPlaneWindow);
  }
  const int modal = TestMultiPlaneHook ? TestMultiPlaneHook(form) : form.exec();
  // The state is copied because the form ends with this function. It is kept after a cancelled
  // dialog too, so the planes entered are there next time.
  if (taskPath.empty()) LastMultiPlaneWindow = std::make_shared<TMultiPlaneFormState>(form.State);

  // A test hook's return value stands in for the dialog code, so it must return QDialog::Accepted
  // for a result to be taken over.
  if (modal == QDialog::Accepted && form.HasResult()) {
    TakeMultiPlaneResult(form.State);
  }
}

void TMainForm::TakeMultiPlaneResult(const TMultiPlaneFormState& window) {
  // The reset comes before the result fields are filled, and the views are refreshed only once all
  // of them are set.
  ResetWindowState();
  Shown.Analysis = TShownMultiPlane{window.Task, window.Diagnostics, window.ProtocolText};
  Result = window.Result;
  HasResult = true;
  SetResultProvenance("Multi-plane diffraction (joint fit)", window.Diagnostics.Backend);
  TMultiPlaneShownLines lines = MultiPlaneShownLines(window.Task);
  SetShownResultInputs(lines.Summary, std::move(lines.Inputs), std::move(lines.InputsShort));
  PairGeometry = MultiPlaneShownGeometry(window.Task, window.Diagnostics, ParseFloatDef(edDefocusMm->text(), 0));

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
  // Stopped first, because the modal window runs its own event loop, in which the timer could fire
  // again.
  tmTestMultiPlane->stop();
  RunMultiPlaneWindow(EnvString("RODDIER_TEST_MULTIPLANE"));
  const int keep = EnvInt("RODDIER_TEST_MULTIPLANE_KEEP", 0);
  // The page number counts from 1: 3 selects index 2. A value below 1 or above the number of pages
  // closes the window instead.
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
