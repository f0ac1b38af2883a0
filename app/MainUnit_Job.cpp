// A job of the job program Tarkwell and the main window.
//
// An interactive job opens the set for the user and rewrites the outputs after
// every new result, and closes the window when the partner has ended. A batch
// job runs in the job runner (JobRunner.h); a set kind whose analysis still
// lives in the main window runs through the hidden window below.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QTabWidget>
#include <QTimer>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>

#include "analyses/AnalysisImageChecks.h"
#include "analyses/DiffractionProtocol.h"
#include "analyses/DiffractionTask.h"
#include "analyses/MultiFrameSetLines.h"
#include "analyses/MultiFrameSorStart.h"
#include "analyses/MultiPlaneWorker.h"
#include "app/JobOutputFolder.h"
#include "app/JobRunner.h"
#include "app/JobStop.h"
#include "app/KelvoBatchGuard.h"
#include "app/KelvoContract.h"
#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "app/MultiPlaneFormState.h"
#include "app/ProcessWatch.h"
#include "app/RoddierSetFile.h"
#include "app/RunWorker.h"
#include "app/SetSectionChecks.h"
#include "app/ShownResultGrade.h"
#include "app/WindowJobWork.h"
#include "app/uAbout.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/FitsSimple.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/ResultsUnit.h"
#include "presentation/WavefrontMapKinds.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/MeasurementReliability.h"
#include "roddier/RoddierCore.h"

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

// A batch job of a set kind whose analysis still lives in the main window:
// the window is built for it, hidden, and its actions run the analysis.
class TWindowJobWork : public TJobWork {
 public:
  explicit TWindowJobWork(const TRunSwitches& switches) : form_(std::make_unique<TMainForm>()) {
    form_->RunSwitches = switches;
    // The About box lives for the whole run, like the main window.
    form_->AboutBox = new TAbout(form_.get());
  }
  ~TWindowJobWork() override = default;
  TWindowJobWork(const TWindowJobWork&) = delete;
  TWindowJobWork& operator=(const TWindowJobWork&) = delete;

  void Begin(const TKelvoContract& contract, const std::string& startNote) override {
    form_->JobContract = contract;
    form_->JobStartNote = startNote;
    form_->CollectMessages = true;
    form_->JobMessage.clear();
  }
  bool OpenSet(const std::string& setFile, std::string& errorText) override {
    return form_->LoadSetFile(setFile, errorText);
  }
  bool Analyse(std::string& errorText) override {
    QApplication::processEvents();
    return form_->RunBatchAnalysis(errorText);
  }
  std::string Message() override { return form_->CurrentJobMessage(); }
  void SetMessage(const std::string& text) override { form_->JobMessage = text; }
  bool HasResult() const override { return form_->HasResult; }
  double ResultRmsNm() const override { return form_->Result.FilteredRmsNm; }
  bool WriteOutputs(std::string& errorText, bool& failedByResult) override {
    const bool written = form_->WriteContractOutputs(errorText);
    failedByResult = form_->OutputsFailedByResult;
    return written;
  }
  std::string OutputRefusal() const override { return form_->JobOutputRefusal; }
  void Finish(int code, bool partnerGone) override {
    form_->ExitCode = code;
    form_->PartnerGone = partnerGone;
    // Closing writes the FFT wisdom (not measured for a stopped job).
    form_->close();
  }

 private:
  std::unique_ptr<TMainForm> form_;
};

}  // namespace

std::unique_ptr<TJobWork> NewWindowJobWork(const TRunSwitches& switches) {
  return std::make_unique<TWindowJobWork>(switches);
}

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

std::string TMainForm::CurrentJobMessage() {
  if (JobMessage.empty()) JobMessage = CollectedMessage();
  return JobMessage;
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

bool TMainForm::CheckSetSections() {
  // The window's own fields of the set (the instrument among them) that
  // could not be read count for every kind of set, not only for pairs.
  SetSectionWarnings = SetValueWarningsText();
  SetInputUnusable.clear();
  TIniDocument set;
  set.LoadFromString(OpenedSetText);
  TSectionCheck check;
  check.Refusal = SetValueRefusal;  // the window's own keys come first in the set
  auto inIni = [](const TIniDocument& ini, const std::string& section) -> TSectionLookup {
    return [&ini, section](const std::string& key, std::string& value) {
      if (!ini.ValueExists(section, key)) return false;
      value = ini.ReadString(section, key);
      return true;
    };
  };
  auto inLines = [](const std::vector<std::string>& lines) -> TSectionLookup {
    return [&lines](const std::string& key, std::string& value) { return FindSetOption(lines, key, value); };
  };
  CheckSectionValues(SetImagesTable(), inIni(set, "Images"), check);
  TIniDocument task;
  switch (OpenedSetMethod) {
    case TRoddierSetMethod::smMultiFrame:
      CheckSectionValues(MultiFrameSectionTable(), inLines(SetMultiFrameOptions), check);
      for (const std::string& section : set.Sections())
        if (section.rfind("Image", 0) == 0 && section.size() > 5 && section != "Images")
          CheckSectionValues(MultiFrameImageTable(), inIni(set, section), check, "[" + section + "]");
      break;
    case TRoddierSetMethod::smFullFrame:
      CheckSectionValues(FullFrameSectionTable(), inLines(SetFullFrameOptions), check);
      break;
    case TRoddierSetMethod::smMultiPlane: {
      task.LoadFromString(SetTaskText);
      CheckSectionValues(MultiPlaneOptionsTable(), inIni(task, "Options"), check, "[MultiPlaneOptions]");
      CheckSectionValues(MultiPlaneMeasurementTable(), inIni(task, "Measurement"), check, "[MultiPlaneMeasurement]");
      const long long planes = task.ReadInt64("Planes", "Count", 0);
      for (long long k = 1; k <= planes; ++k) {
        const std::string section = "Plane" + std::to_string(k);
        CheckSectionValues(MultiPlanePlaneTable(), inIni(task, section), check,
                           "of image " + ExtractFileName(task.ReadString(section, "File")));
      }
      break;
    }
    case TRoddierSetMethod::smPair: break;
  }
  for (const std::string& w : check.Warnings) AppendNote(SetSectionWarnings, w);
  // A capped image count: only the first images are used.
  for (const auto& [key, cap] : check.Capped) {
    if (key != "Count") continue;
    std::vector<std::string> kept;
    long long images = 0;
    for (const std::string& line : SetFrameLines) {
      const std::string word = UpperCase(line.substr(0, line.find(' ')));
      if ((word == "INTRA" || word == "EXTRA") && ++images > cap) break;
      kept.push_back(line);
    }
    SetFrameLines = kept;
  }
  if (check.Refusal.empty()) return true;
  if (CurrentJobMessage().empty()) JobMessage = check.Refusal;
  return false;
}

bool TMainForm::RunBatchAnalysis(std::string& /*errorText*/) {
  JobRunning = true;
  struct TRunningFlag {
    bool& flag;
    ~TRunningFlag() { flag = false; }
  } running{JobRunning};
  if (!CheckSetSections()) return true;  // refused: the job ends with the sentence, no analysis runs
  switch (OpenedSetMethod) {
    case TRoddierSetMethod::smMultiFrame: RunMultiFrameBatch(); return true;
    case TRoddierSetMethod::smPair:
    case TRoddierSetMethod::smFullFrame:
    case TRoddierSetMethod::smMultiPlane: break;  // run without a window (SetJobWork.h)
  }
  return true;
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
