// A job of the job program Tarkwell and the main window.
//
// An interactive job opens the set for the user and rewrites the outputs after
// every new result, and closes the window when the partner has ended. A batch
// job builds no window: it runs in the job runner (JobRunner.h) on the set's
// own work (SetJobWork.h).
#include <QCloseEvent>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "app/JobOutputFolder.h"
#include "app/JobRunner.h"
#include "app/JobStop.h"
#include "app/KelvoContract.h"
#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "app/ProcessWatch.h"
#include "app/RoddierSetFile.h"
#include "app/RunWorker.h"
#include "app/ShownResultGrade.h"
#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/ResultsUnit.h"
#include "roddier/MeasurementReliability.h"

namespace {

constexpr int kFirstTickMs = 300;
constexpr int kPartnerWatchMs = 2000;

// The close query of a set-up job: the set goes back into the job file when
// the window closes, and a failed save may keep the window open.
class TContractCloseFilter : public QObject {
 public:
  explicit TContractCloseFilter(TMainForm* form) : QObject(form), form_(form) {}

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == form_ && event->type() == QEvent::Close && !form_->ContractCloseQuery()) {
      event->ignore();
      return true;
    }
    return false;
  }

 private:
  TMainForm* form_;
};

// What the window's shown result was made from, for its grade and warnings
// (the pair's texts only for a pair result, as only a pair's are read).
TResultWarningSources WarningSourcesOf(const TMainForm& form) {
  TResultWarningSources sources;
  sources.JobStartNote = form.JobStartNote;
  if (form.Shown.Is(TShownAnalysis::saPair)) {
    sources.FitsWarnings = form.FitsWarningsText();
    sources.SetValueWarnings = form.SetValueWarningsText();
    sources.PairInputUnusable = form.Pair.PairInputUnusable;
    sources.PairInputWarning = form.Pair.PairInputWarning;
  }
  sources.ResultWarning = form.ResultWarning;
  sources.SetInputUnusable = form.SetInputUnusable;
  sources.SetSectionWarnings = form.SetSectionWarnings;
  sources.Geometry = form.PairGeometry;
  sources.ResultFilteredRmsNm = form.Result.FilteredRmsNm;
  return sources;
}

}  // namespace

void TMainForm::StartContract(const TKelvoContract& contract) {
  JobContract = contract;
  if (contract.Setup) installEventFilter(new TContractCloseFilter(this));
  show();
  if (tmContract) {
    connect(tmContract, &QTimer::timeout, this, &TMainForm::ContractTimerTimer, Qt::UniqueConnection);
    tmContract->setInterval(kFirstTickMs);
    tmContract->start();
  }
}

void TMainForm::ContractTimerTimer() {
  const TKelvoContract& c = JobContract;
  if (ContractStarted) {
    // Partner watch.
    if (c.ParentPid >= 1 && !PartnerGone && !IsPartnerProcessAlive(c.ParentPid)) {
      PartnerGone = true;
      // A running fit stops at its next check.
      if (PairRun) PairRun->Stop();
      close();
    } else if (PartnerGone) {
      close();
    }
    return;
  }

  ContractStarted = true;
  if (tmContract) tmContract->stop();
  // The first question opens and keeps a handle on the partner process.
  if (c.ParentPid > 0) IsPartnerProcessAlive(c.ParentPid);
  std::string sentence;
  int refusal = 0;
  if (c.OutEmpty) {
    sentence = "the output folder given with --out is empty: the job needs a folder for its outputs";
    refusal = 1;
  } else if (!c.OutDir.empty() && !::OpenJobFolder(JobContract, JobOutDirShown, JobStartNote, sentence, refusal)) {
    // Nothing is written: the folder is another job's, or takes nothing.
  } else {
    refusal = 0;
  }
  if (refusal != 0) {
    std::fprintf(stderr, "Skelvane: %s\n", sentence.c_str());
    SetStatus("Outputs for Tarkwell not written: " + sentence);
  }
  if (!c.OutDir.empty()) JobStatus(c.OutDir, "loading", 0, "");

  if (!c.JobFile.empty()) {
    std::string errorText;
    SetOpened = LoadSetFile(c.JobFile, errorText);
    if (!SetOpened) KelvoMessageBox("Open set", errorText, TMsgDlgType::mtError, mbOK);
  }
  if (c.Setup) {
    if (PageControl && TabInstrument) PageControl->setCurrentWidget(TabInstrument);
    SetStatus("Tarkwell: complete the parameters of the test and evaluate - the set is saved into the job when this "
              "window is closed.");
  }
  if (!c.OutDir.empty()) JobStatus(c.OutDir, "open", 0, "");
  if (c.ParentPid > 0 && tmContract) {
    tmContract->setInterval(kPartnerWatchMs);
    tmContract->start();
  }
}

bool TMainForm::ContractCloseQuery() {
  const TKelvoContract& c = JobContract;
  if (!(c.Setup && !c.JobFile.empty() && SetOpened)) return true;
  std::string errorText;
  if (SaveSetFile(c.JobFile, errorText)) return true;
  if (PartnerGone) return true;
  return KelvoMessageBox("Save set", "The set was not saved into the Tarkwell job: " + errorText + "\r\nClose anyway?",
                         TMsgDlgType::mtWarning, mbYes | mbNo) == mrYes;
}

void TMainForm::UpdateJobOutputs() {
  const TKelvoContract& c = JobContract;
  if (!c.Active || c.Batch || c.OutDir.empty() || !HasResult) return;
  const std::string stamp = std::to_string(ResultSerial);
  if (stamp == LastOutputsStamp) return;
  LastOutputsStamp = stamp;
  std::string errorText;
  if (!WriteContractOutputs(errorText)) SetStatus("Outputs for Tarkwell not written: " + ShownJobOutputText(errorText));
}

void TMainForm::NoteResultChanged() {
  ++ResultSerial;
  UpdateJobOutputs();
}

void TMainForm::BuildReliabilityInput(TRoddierReliabilityInput& input) const {
  ShownReliabilityInput(Shown, WarningSourcesOf(*this), input);
}

void TMainForm::RefreshReliability() {
  if (!HasResult || Shown.Is(TShownAnalysis::saNone)) {
    ShownReliabilityText.clear();
    return;
  }
  TRoddierReliabilityInput input;
  BuildReliabilityInput(input);
  ShownReliabilityGrade = GradeReliability(input);
  ShownReliabilityText = ReliabilityText(input);
  ShowAdviceText(AdviceText);
}

std::string TMainForm::CollectResultWarnings() const { return ShownResultWarnings(Shown, WarningSourcesOf(*this)); }
