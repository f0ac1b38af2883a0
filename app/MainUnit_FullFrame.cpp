// Processing > Full-frame field analysis: the full-frame window opened over the
// main window's instrument and solver settings (and the images and settings of
// an opened full-frame set), its averaged field result taken over as the main
// window's result so that every view and export works on it.
#include <QLineEdit>
#include <QTabWidget>

#include <algorithm>

#include "analyses/FullFrameUnit.h"
#include "analyses/MultiFrameUnit.h"
#include "app/FullFrameFormUnit.h"
#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierSor.h"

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
  TFullFrameForm form(this, instrument, obstruction, defocusSign, options);
  const bool batch = JobRunning && CollectMessages;
  if (batch) {
    form.StartBatch(SetFullFrameIntra, SetFullFrameExtra, &SetFullFrameOptions);
  } else if (OpenedSetMethod == TRoddierSetMethod::smFullFrame && !SetFullFrameIntra.empty()) {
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
  if (batch && !form.ResultsValid() && JobMessage.empty()) JobMessage = form.Session.BatchError;
  if (!form.ResultsValid()) return;
  TakeFullFrameResult(form, instrument);
}

void TMainForm::TakeFullFrameResult(TFullFrameForm& form, const TInstrumentParams& instrument) {
  const TFullFrameSession& s = form.Session;
  const TFullFrameStatistics& st = s.Statistics;
  SetFullFrameIntra = s.IntraFileName;
  SetFullFrameExtra = s.ExtraFileName;
  SetFullFrameOptions.clear();
  form.WriteSetSettings(SetFullFrameOptions);
  Result = s.FieldResult;
  PairGeometry = s.FieldGeometry;
  StarMeanRmsNm = st.MeanRmsNm;
  StarMeanPvNm = st.MeanPvNm;
  StarMeanStrehl = st.MeanStrehl;
  StarCount = st.SolvedCount;
  StarAverageShown = st.SolvedCount > 0;
  HasResult = true;
  ResultOrigin = 3;
  SetResultProvenance("FullFrame (average of the solved stars)", SORMethodText());
  ShowAdviceText(Fmt("FullFrame: solved %d/%d selected stars; mean RMS %.3f +/- %.3f nm; mean SR %.4f +/- %.4f",
                     st.SolvedCount, st.SelectedCount, st.MeanRmsNm, st.RmsSpreadNm, st.MeanStrehl, st.StrehlSpread));
  if (!(EditFloat(edDefocusMm, 0) > 0) && PairGeometry.DefocusMm > 0) {
    edDefocusMm->setText(QString::fromStdString(FormatFloat("0.000000", PairGeometry.DefocusMm)));
    AutoDefocusText = edDefocusMm->text().toStdString();
  }
  (void)instrument;
  RefreshResultViews();
  if (PageControl && TabResults) PageControl->setCurrentWidget(TabResults);
  SetStatus(Fmt("FullFrame completed: %d of %d selected stars solved.", st.SolvedCount, st.SelectedCount));
  NoteResultChanged();
}
