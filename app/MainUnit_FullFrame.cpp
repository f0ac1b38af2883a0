// Processing > Full-frame field analysis: the full-frame window opened over the
// main window's instrument and solver settings (and the images and settings of
// an opened full-frame set), its averaged field result taken over as the main
// window's result so that every view and export works on it.
#include <QLineEdit>
#include <QTabWidget>
#include <QToolButton>

#include <algorithm>

#include "analyses/FullFrameSetLines.h"
#include "analyses/FullFrameUnit.h"
#include "analyses/MultiFrameUnit.h"
#include "app/FullFrameFormUnit.h"
#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

void TMainForm::FullFrameClick() {
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string error;
  if (!ReadInstrumentParams(instrument, defocusSign, error)) {
    if (PageControl && TabInstrument) PageControl->setCurrentWidget(TabInstrument);
    KelvoJobMessage("Instrument parameters", error, TMsgDlgType::mtError, mbOK);
    return;
  }
  const double obstruction = EditFloat(edCentralObstructionPct, 0) / 100;
  if (!(obstruction >= 0 && obstruction < 0.95)) {
    KelvoJobMessage("Obstruction", "Obstruction must be from 0 to less than 95%.", TMsgDlgType::mtError, mbOK);
    return;
  }
  TMultiFrameOptions options;
  CollectMultiFrameOptions(options);
  options.MaxShiftPx = std::clamp(EditInt(edMaxShift, 40), 3, 250);
  options.UseRegistration = true;
  ApplyGlobalSolverInputs();  // SOR stop tolerance and FFT threads, as for a calculation
  TFullFrameForm form(this, instrument, obstruction, defocusSign, options);
  // A full-frame set's typed disc is its stars' disc; the pair's entry (or
  // its default) says nothing about a field.
  if (OpenedSetMethod == TRoddierSetMethod::smFullFrame)
    form.Session.DiscDiameterPx = FullFrameSetDiscPx(OpenedSetText);
  if (OpenedSetMethod == TRoddierSetMethod::smFullFrame && !SetFullFrameIntra.empty()) {
    form.ReadSetSettings(SetFullFrameOptions);
    try {
      form.LoadSetImages(SetFullFrameIntra, SetFullFrameExtra);
    } catch (const std::exception& e) {
      KelvoJobMessage("FullFrame", "Images of the set not loaded: " + ErrorMessageOf(e), TMsgDlgType::mtWarning, mbOK);
    }
  }
  if (TestFullFrameHook)
    TestFullFrameHook(form);
  else
    form.exec();
  if (!form.ResultsValid()) return;
  ResetWindowState();  // the new result replaces the pair and everything derived from it
  TakeFullFrameResult(form);
}

void TMainForm::TakeFullFrameResult(TFullFrameForm& form) {
  const TFullFrameSession& s = form.Session;
  // The window's result goes the way of a job's run.
  TFullFrameBatchResult run;
  run.ResultsValid = s.ResultsValid;
  run.IntraFileName = s.IntraFileName;
  run.ExtraFileName = s.ExtraFileName;
  std::vector<std::string> lines;
  form.WriteSetSettings(lines);  // also takes the controls into the session's settings
  run.Settings = s.Settings;
  run.Stars = s.Stars;
  run.ShiftX = s.ShiftX;
  run.ShiftY = s.ShiftY;
  run.IntraWidth = s.IntraImage.Width();
  run.IntraHeight = s.IntraImage.Height();
  run.ExtraWidth = s.ExtraImage.Width();
  run.ExtraHeight = s.ExtraImage.Height();
  run.FieldResult = s.FieldResult;
  run.FieldGeometry = s.FieldGeometry;
  run.Statistics = s.Statistics;
  TakeFullFrameResult(run);
  const TFullFrameStatistics& st = s.Statistics;
  if (TShownFullFrame* shown = Shown.As<TShownFullFrame>()) shown->AverageShown = st.SolvedCount > 0;
  ShowAdviceText(Fmt("FullFrame: solved %d/%d selected stars; mean RMS %.3f +/- %.3f nm; mean SR %.4f +/- %.4f",
                     st.SolvedCount, st.SelectedCount, st.MeanRmsNm, st.RmsSpreadNm, st.MeanStrehl, st.StrehlSpread));
  if (!(EditFloat(edDefocusMm, 0) > 0) && PairGeometry.DefocusMm > 0) {
    edDefocusMm->setText(QString::fromStdString(FormatFloat("0.000000", PairGeometry.DefocusMm)));
    Pair.AutoDefocusText = edDefocusMm->text().toStdString();
  }
  ShowInterferogram();
  ShowWavefrontProfile();
  if (PageControl && TabResults) PageControl->setCurrentWidget(TabResults);
  SetStatus(Fmt("FullFrame completed: %d of %d selected stars solved.", st.SolvedCount, st.SelectedCount));
  NoteResultChanged();
}
