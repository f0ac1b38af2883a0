// The main window's multi-frame command: the multi-frame window on the opened
// set's frame lines and option lines and the window's instrument and solver
// settings, and its combined result taken over as the window's result.
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <memory>

#include "analyses/MultiFrameSetLines.h"
#include "analyses/MultiFrameUnit.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/MultiFrameFormState.h"
#include "app/MultiFrameFormUnit.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/TextFormat.h"

void TMainForm::CollectMultiFrameOptions(TMultiFrameOptions& o) const {
  TRoddierSetSettings st;
  CollectSetSettings(st);
  MultiFrameOptionsOfSettings(st, o);
}

void TMainForm::TakeMultiFrameResult(const TRoddierPairResultArray& pairs, const TWavefrontResult& combined,
                                     const TMultiFrameStatistics& st, const TInstrumentParams& instrument,
                                     double obstruction, const TRoddierFrameArray& frames,
                                     const std::string& loadErrors) {
  TMultiFrameShownResult taken = MultiFrameShownResultOf(pairs, st, instrument, obstruction, frames, loadErrors);
  PairGeometry = taken.Geometry;
  Result = combined;
  ResultWarning = st.Warnings;
  SetResultProvenance("MultiFrame (combined map)", st.Backends);
  SetShownResultInputs(taken.Summary, std::move(taken.Inputs), std::move(taken.InputsShort));
  std::string summary;
  MultiFrameSummaryLine(summary, st);
  ShowAdviceText("Multi-image statistics: " + summary);
  HasResult = true;
  Shown.Analysis = std::move(taken.Shown);
  RefreshResultViews();
  SetStatus(summary);
}

void TMainForm::MultiFrameClick() {
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string error;
  if (!ReadInstrumentParams(instrument, defocusSign, error)) {
    if (PageControl && TabInstrument) PageControl->setCurrentWidget(TabInstrument);
    KelvoMessageBox("Instrument parameters", error, TMsgDlgType::mtError, mbOK);
    return;
  }
  const double defaultDisc = EditFloat(edDiskDiameterPx, 0);
  if (defaultDisc < 0 || (defaultDisc > 0 && defaultDisc <= 4)) {
    KelvoMessageBox("Disc diameter", "Enter 0 for automatic detection or a default diameter greater than 4 px.",
                    TMsgDlgType::mtError, mbOK);
    return;
  }
  const double obstruction = EditFloat(edCentralObstructionPct, 0) / 100;
  TMultiFrameOptions options;
  CollectMultiFrameOptions(options);
  ApplyGlobalSolverInputs();  // SOR stop tolerance and FFT threads, as for a calculation
  MultiFrameProgramVersion() = VersionText;
  TMultiFrameForm form(this, instrument, defaultDisc, obstruction, defocusSign, options);
  // A test script brings its own frames; otherwise the list this window last
  // held, or that of an opened multi-frame set.
  const std::string script = EnvString("RODDIER_TEST_MULTIFRAME");
  if (OpenedSetMethod == TRoddierSetMethod::smMultiFrame || !SetMultiFrameOptions.empty())
    form.ReadSetOptions(SetMultiFrameOptions);
  const bool kept = KeptMultiFrame && KeptMultiFrameLines == SetFrameLines && script.empty();
  if (kept)
    form.TakeOver(*KeptMultiFrame);
  else if (!SetFrameLines.empty() && script.empty())
    form.ImportFrameLines(SetFrameLines);
  if (TestMultiFrameHook)
    TestMultiFrameHook(form);
  else if (!script.empty())
    form.RunTestScript(script);
  else
    form.exec();
  TMultiFrameFormState& window = form.State;
  // The frames and options go back into the set lines, so that the window
  // shows them again when it is reopened and a set saves them; a list the
  // user cleared stays cleared, while a set's list whose files all failed to
  // load is kept.
  if (window.HasResult || !window.Frames.empty() || window.FramesEdited) {
    SetFrameLines = MultiFrameFrameLines(window.Frames, window.Instrument);
    form.WriteSetOptions(SetMultiFrameOptions);
    if (script.empty()) {
      auto keep = std::make_shared<TMultiFrameFormState>(window.Instrument, window.DefaultDiscPx, window.Obstruction,
                                                         window.DefocusSign, window.Options);
      keep->TakeOver(window);
      KeptMultiFrame = std::move(keep);
      KeptMultiFrameLines = SetFrameLines;
    }
  }
  if (!window.HasResult) return;
  ResetWindowState();
  TakeMultiFrameResult(window.PairResults, window.Combined, window.Statistics, instrument, obstruction, window.Frames,
                       BatchLoadErrorsText(window.Log));
  ShowInterferogram();
  ShowWavefrontProfile();
  if (PageControl && TabResults) PageControl->setCurrentWidget(TabResults);
  NoteResultChanged();
}

void TMainForm::TestMultiFrameTimerTimer() {
  tmTestMultiFrame->stop();
  std::vector<std::string> items;
  const std::string list = EnvString("RODDIER_TEST_INSTRUMENT");
  for (std::size_t start = 0; !list.empty() && start <= list.size();) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    items.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  if (items.size() >= 7) {
    QLineEdit* edits[] = {edApertureMm,     edFocalLengthMm,         edPixelSizeUm, edWavelengthNm,
                          edDiskDiameterPx, edCentralObstructionPct, edDefocusMm};
    for (int i = 0; i < 7; ++i)
      if (edits[i]) edits[i]->setText(QString::fromStdString(items[i]));
  }
  MultiFrameClick();
  close();
}
