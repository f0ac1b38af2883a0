// A job of the job program Tarkwell carried out by the main window.
//
// A batch job opens the job's set, runs its analysis without a user, writes
// protocol.txt with its pictures, wavefront.wft and result.ini, reports every
// phase in status.ini and ends the program with an exit code. An interactive job
// opens the set for the user and rewrites the outputs after every new result.
// Both watch the partner and stop when it has ended.
//
// The job timer is not re-entered while its handler runs, so the long body of
// a batch job runs from a queued call after the first tick: the partner-watch
// ticks then still come whenever the analysis lets events through.
#include <QApplication>
#include <QCheckBox>
#include <QCloseEvent>
#include <QEventLoop>
#include <QFont>
#include <QFontMetrics>
#include <QTabWidget>
#include <QTimer>

#include <signal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>

#include "analyses/AnalysisImageChecks.h"
#include "app/JobOutputFolder.h"
#include "app/JobStop.h"
#include "app/KelvoBatchGuard.h"
#include "app/KelvoContract.h"
#include "app/KelvoMessages.h"
#include "app/MainUnit.h"
#include "app/MultiPlaneFormState.h"
#include "app/ProcessWatch.h"
#include "app/RoddierSetFile.h"
#include "app/SetSectionChecks.h"
#include "analyses/MultiFrameSetLines.h"
#include "diffraction/DiffractionSolver.h"
#include "analyses/DiffractionProtocol.h"
#include "analyses/DiffractionTask.h"
#include "analyses/MultiPlaneWorker.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/FitsSimple.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "presentation/DftFringeExport.h"
#include "presentation/ResultsUnit.h"
#include "presentation/WavefrontMapKinds.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/MeasurementReliability.h"
#include "roddier/RoddierCore.h"

namespace {

constexpr int kFirstTickMs = 300;
constexpr int kPartnerWatchMs = 2000;

// Every phase goes to status.ini; for tests of the whole program, that file
// keeps only the last one, so RODDIER_TEST_STATUS_LOG may name a file that gets
// each phase as one line too.
void JobStatus(const std::string& outDir, const std::string& phase, int percent, const std::string& errorText) {
  WriteContractStatus(outDir, phase, percent, ShownJobOutputText(errorText));
  const std::string log = EnvString("RODDIER_TEST_STATUS_LOG");
  if (log.empty() || outDir.empty()) return;
  std::ofstream out(log, std::ios::app | std::ios::binary);
  out << phase << ' ' << std::to_string(percent) << '\n';
}

// Whether a batch job has been told to stop (signal, stop file, partner gone);
// looked at before the analysis and between its steps.
bool BatchStopNow(TMainForm& form) {
  const bool stop = JobStopRequested(true);
  if (JobPartnerSeenGone()) form.PartnerGone = true;
  return stop;
}

void AppendPart(std::string& text, const std::string& part) {
  std::string p = ReplaceLineBreaks(part, " ");
  if (Trim(p).empty()) return;
  if (!text.empty()) text += " | ";
  text += p;
}

// The fonts of the result pictures, looked up once at the start of a batch
// job, while memory is at hand: the font library does not survive a failed
// allocation, and the pictures are drawn at the end of the job, on threads of
// their own, when memory may have run short. Looked up, a font is kept in
// Qt's cache and is not looked up again.
void PrepareResultPictureFonts() {
  QFont plain = QApplication::font();
  QFont label = plain, small = plain, smaller = plain;
  label.setPixelSize(13);
  small.setPointSize(8);
  smaller.setPointSize(7);
  for (QFont f : {plain, label, small, smaller, QFont("Sans", 9), QFont("Sans", 8), QFont()}) {
    for (bool bold : {false, true}) {
      f.setBold(bold);
      (void)QFontMetrics(f).horizontalAdvance(QStringLiteral("0123456789 .,+-%() nm RMS PV Strehl waves"));
    }
  }
}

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

}  // namespace

void TMainForm::StartContract(const TKelvoContract& contract) {
  JobContract = contract;
  // From now on a stop signal asks the batch job to end with its stopped result.
  if (contract.Batch) InstallJobStopSignals();
  if (contract.Setup) installEventFilter(new TContractCloseFilter(this));
  // Nobody looks at a batch job's window: left hidden, it is never painted,
  // which spares the memory and the threads the drawing of its widgets takes
  // (under a memory limit, a thread of the painting that fails its
  // allocation would leave the drawing waiting for it for ever).
  if (!contract.Batch) show();
  if (contract.Batch) PrepareResultPictureFonts();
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
      // A running multi-plane fit stops at its next check.
      DiffractionCancelRequested = true;
      if (!c.Batch) close();
    } else if (PartnerGone && !c.Batch) {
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
  } else if (!c.OutDir.empty() && !OpenJobFolder(sentence, refusal)) {
    // Nothing is written: the folder is another job's, or takes nothing.
  } else {
    refusal = 0;
  }
  if (refusal != 0) {
    std::fprintf(stderr, "Skelvane: %s\n", sentence.c_str());
    if (c.Batch) {
      ExitCode = refusal;
      close();
      if (!isVisible()) QApplication::quit();
      return;
    }
    SetStatus("Outputs for Tarkwell not written: " + sentence);
  }
  if (!c.OutDir.empty()) JobStatus(c.OutDir, "loading", 0, "");

  if (c.Batch) {
    CollectMessages = true;
    SetMessageCollection(true);
    ClearCollectedMessage();
    JobMessage.clear();
    std::string errorText;
    ArmJobStop(c.OutDir, c.ParentPid);
    if (BatchStopNow(*this)) {
      FinishBatchJob(4, errorText);
      return;
    }
    if (c.JobFile.empty() || !LoadSetFile(c.JobFile, errorText)) {
      FinishBatchJob(BatchStopNow(*this) ? 4 : 2, errorText);
      return;
    }
    if (BatchStopNow(*this)) {
      FinishBatchJob(4, errorText);
      return;
    }
    if (!c.OutDir.empty()) JobStatus(c.OutDir, "analysing", 30, "");
    if (c.ParentPid > 0 && tmContract) {
      tmContract->setInterval(kPartnerWatchMs);
      tmContract->start();
    }
    QMetaObject::invokeMethod(this, &TMainForm::RunBatchJob, Qt::QueuedConnection);
    return;
  }

  // Interactive job.
  if (!c.JobFile.empty()) {
    std::string errorText;
    SetOpened = LoadSetFile(c.JobFile, errorText);
    if (!SetOpened) KelvoMessageBox("Open set", errorText, TMsgDlgType::mtError, mbOK);
  }
  if (c.Setup) {
    if (PageControl && TabInstrument) PageControl->setCurrentWidget(TabInstrument);
    SetStatus(
        "Tarkwell: complete the parameters of the test and evaluate - the set is saved into the job when this "
        "window is closed.");
  }
  if (!c.OutDir.empty()) JobStatus(c.OutDir, "open", 0, "");
  if (c.ParentPid > 0 && tmContract) {
    tmContract->setInterval(kPartnerWatchMs);
    tmContract->start();
  }
}

bool TMainForm::OpenJobFolder(std::string& sentence, int& code) {
  JobOutDirShown = JobContract.OutDir;
  JobStartNote.clear();
  const TJobFolderOpen open = OpenJobOutputFolder(JobOutDirShown, sentence);
  if (open != TJobFolderOpen::jfOpened) {
    code = open == TJobFolderOpen::jfBusy ? 2 : 3;
    JobContract.OutDir.clear();
    SetBatchGuardOutDir(std::string());
    return false;
  }
  // From here on every output goes through the folder's handle.
  const std::string out = JobOutputHandleDir();
  JobContract.OutDir = out;
  SetBatchGuardOutDir(out);
  // What an earlier job left must not pass for this job's: its result and
  // status go before anything else happens.
  std::error_code ec;
  for (const char* name : {"result.ini", "status.ini"}) {
    std::filesystem::remove(out + name, ec);
    if (std::filesystem::exists(std::filesystem::symlink_status(out + name))) {
      sentence = "the output folder " + JobOutDirShown + " holds a " + name +
                 " of an earlier job that cannot be removed: no output can be written";
      code = 3;
      JobContract.OutDir.clear();
      SetBatchGuardOutDir(std::string());
      CloseJobOutputFolder();
      return false;
    }
  }
  // A run killed earlier may have left temporary files; they go now, not
  // only when the same output is written again.
  RemoveStaleTemporaryFiles(out);
  // A stop file from before this job's start asked an earlier job to stop:
  // obeyed, it would end every later job at once. It is removed and noted.
  if (ContractStopRequested(out)) {
    std::filesystem::remove(out + "stop", ec);
    JobStartNote = "a stop file left in the output folder by an earlier job was removed; this job ran";
    std::fprintf(stderr, "Skelvane: %s\n", JobStartNote.c_str());
  }
  return true;
}

void TMainForm::RunBatchJob() {
  std::string errorText;
  QApplication::processEvents();
  // Test seam: an error no handler catches, as a fault of the program would raise.
  if (EnvIsOne("RODDIER_TEST_JOB_FAILURE")) throw EKelvoError("Injected test failure of the job run.");
  int code = 0;
  if (BatchStopNow(*this))
    code = 4;
  else
    code = RunBatchAnalysis(errorText);
  FinishBatchJob(code, errorText);
}

bool TMainForm::CheckSetSections() {
  // The window's own fields of the set (the instrument among them) that
  // could not be read count for every kind of set, not only for pairs.
  SetSectionWarnings = SetValueWarningsText();
  SetInputUnusable.clear();
  TIniDocument set;
  set.LoadFromString(OpenedSetText);
  TSectionCheck check;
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
    case TRoddierSetMethod::smPair:
      break;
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

int TMainForm::RunBatchAnalysis(std::string& errorText) {
  const TKelvoContract& c = JobContract;
  JobRunning = true;
  bool planesUnreadable = false;
  try {
    if (!CheckSetSections()) {
      // refused: the job ends with the sentence, no analysis runs
    } else if (OpenedSetMethod == TRoddierSetMethod::smMultiFrame) {
      RunMultiFrameBatch();
    } else if (OpenedSetMethod == TRoddierSetMethod::smMultiPlane) {
      planesUnreadable = !RunMultiPlaneBatch(errorText);
    } else if (OpenedSetMethod == TRoddierSetMethod::smFullFrame) {
      RunFullFrameBatch();
    } else {
      if (cbZarovnat && cbZarovnat->isChecked()) actRegisterExecute();
      if (CurrentJobMessage().empty() && !BatchStopNow(*this)) actSolveResultExecute();
    }
  } catch (const std::exception& e) {
    if (CurrentJobMessage().empty()) JobMessage = ErrorMessageOf(e);
  }
  JobRunning = false;
  // The analysis let no events through: look at the partner once more, as a
  // watch tick during it would have.
  if (c.ParentPid > 0 && !PartnerGone && !IsPartnerProcessAlive(c.ParentPid)) PartnerGone = true;

  if (ContractStopRequested(c.OutDir) || BatchStopNow(*this)) return 4;
  if (PartnerGone) return 4;
  // A plane image of the set that cannot be read: the set cannot be opened.
  if (planesUnreadable) return 2;
  if (!CurrentJobMessage().empty() || !HasResult) return 1;
  if (!std::isfinite(Result.FilteredRmsNm)) {
    JobMessage = "the wavefront RMS is not a finite number";
    return 1;
  }
  if (!c.OutDir.empty() && !WriteContractOutputs(errorText)) {
    if (BatchStopNow(*this)) return 4;
    if (OutputsFailedByResult) {
      JobMessage = errorText;
      return 1;
    }
    return 3;
  }
  return 0;
}

bool TMainForm::RunMultiPlaneBatch(std::string& errorText) {
  const std::string& outDir = JobContract.OutDir;
  // The outputs need the instrument: a value no instrument has ends the job
  // as bad input before the fit, not as outputs that could not be written.
  {
    TInstrumentParams instrument;
    int defocusSign = 1;
    std::string instrumentError;
    if (!ReadInstrumentParams(instrument, defocusSign, instrumentError)) {
      if (CurrentJobMessage().empty()) JobMessage = "instrument parameters: " + instrumentError;
      return true;
    }
  }
  // The task as built from the set when it was opened: the copy in the
  // output folder is an output, and whatever stands there now is not read.
  TDiffractionTaskData task;
  TIniDocument taskIni;
  taskIni.LoadFromString(SetTaskText);
  ReadDiffractionTask(task, taskIni, SetTaskPath);
  // Every used image is read before the fit: one that cannot be had ends the
  // job as a set that could not be opened, with the reason.
  std::vector<TDoubleImage> images(task.Planes.size());
  std::vector<TFitsHeader> headers(task.Planes.size());
  for (std::size_t i = 0; i < task.Planes.size(); ++i) {
    const TDiffractionTaskPlane& plane = task.Planes[i];
    if (!plane.Use) continue;
    if (!FileExists(plane.File)) {
      errorText = "image not found: " + plane.File;
      return false;
    }
    std::string note;
    if (!LoadPlaneImage(plane.File, images[i], note, &headers[i])) {
      errorText = "Cannot load " + plane.File + (note.empty() ? std::string() : " (" + note + ")");
      return false;
    }
  }
  // Planes that carry no measurement are left out, named; clipped ones and
  // one file given twice are named. The notes go with the result's warnings.
  int usable = 0;
  std::vector<const TDoubleImage*> used(images.size(), nullptr);
  for (std::size_t i = 0; i < task.Planes.size(); ++i) {
    TDiffractionTaskPlane& plane = task.Planes[i];
    if (!plane.Use) continue;
    const std::string name = "plane " + ExtractFileName(plane.File);
    const std::string reason = UnusableImageReason(images[i]);
    if (!reason.empty()) {
      plane.Use = false;
      images[i] = TDoubleImage();
      AppendNote(SetSectionWarnings, name + " " + reason + ": left out");
      continue;
    }
    // A plane without a star (noise only) would only stretch the fit.
    double cx = 0, cy = 0;
    if (!RoughStarCentre(images[i], cx, cy)) {
      plane.Use = false;
      images[i] = TDoubleImage();
      AppendNote(SetSectionWarnings, name + " shows no star (no pixel 5 sigma above its border's level): left out");
      continue;
    }
    const std::string clipped = ClippedImageNote(images[i]);
    if (!clipped.empty()) AppendNote(SetSectionWarnings, name + " " + clipped);
    const std::string fits = FitsHeaderWarnings(headers[i], task.PixelSizeUm, task.Binning);
    if (!fits.empty()) AppendNote(SetSectionWarnings, name + ": " + fits);
    used[i] = &images[i];
    ++usable;
  }
  for (const auto& [a, b] : IdenticalImages(used))
    AppendNote(SetSectionWarnings, "planes " + ExtractFileName(task.Planes[a].File) + " and " +
                                       ExtractFileName(task.Planes[b].File) + " are one image given twice");
  // Copies of one image at several positions carry no defocus diversity.
  if (usable >= 2 && DistinctImageCount(used) < 2)
    SetInputUnusable = Fmt("the %d planes are one image (the same file given %d times): they hold no defocus "
                           "diversity and the result means nothing",
                           usable, usable);
  if (usable < 2) {
    if (CurrentJobMessage().empty())
      JobMessage = "Multi-plane diffraction: fewer than two planes carry a measurement (" + SetSectionWarnings + ")";
    return true;
  }
  // The set's task runs as saved, on the worker thread. Meanwhile a stop
  // request (stop file, signal, the partner's end) reaches the fit's cancel
  // flag, and the status moves with the fit's progress reports, short of the
  // writing phase.
  TMultiPlaneWorker worker(task, images);
  images.clear();
  QEventLoop loop;
  QTimer watch;
  watch.setInterval(100);
  const int firstReport = DiffractionProgressReports();
  int shownPercent = 30;
  connect(&watch, &QTimer::timeout, this, [&] {
    if (worker.Ended()) {
      loop.quit();
      return;
    }
    if (BatchStopNow(*this) || PartnerGone) TMultiPlaneWorker::Stop();
    const int reports = std::max(0, DiffractionProgressReports() - firstReport);
    const int percent = 30 + 59 * reports / (reports + 6);
    if (percent != shownPercent && !outDir.empty()) {
      shownPercent = percent;
      JobStatus(outDir, "analysing", percent, "");
    }
  });
  worker.Start(nullptr, nullptr);
  watch.start();
  loop.exec();
  watch.stop();
  worker.Wait();

  std::string protocol;
  if (worker.Succeeded) {
    BuildDiffractionProtocol(protocol, worker.Task, worker.Diagnostics, worker.Result, CurrentSetFile);
  } else {
    protocol = "ERROR: " + worker.ErrorText;
    if (CurrentJobMessage().empty()) JobMessage = "Multi-plane diffraction: " + worker.ErrorText;
  }
  try {
    WriteBatchProtocol(SetTaskPath, protocol);
  } catch (const std::exception& e) {
    if (CurrentJobMessage().empty()) JobMessage = ErrorMessageOf(e);
  }
  if (worker.Succeeded) {
    TMultiPlaneFormState fit;
    fit.Task = worker.Task;
    fit.Result = worker.Result;
    fit.Diagnostics = worker.Diagnostics;
    TakeMultiPlaneResult(fit);
  }
  return true;
}

void TMainForm::FinishBatchJob(int code, const std::string& errorText) {
  const TKelvoContract& c = JobContract;
  if (tmContract) tmContract->stop();
  DisarmJobStop();
  if (code != 0 && !c.OutDir.empty()) {
    TKelvoContractResult r = InitContractResult("Skelvane", VersionText);
    switch (code) {
      case 1:
        r.Warnings = CurrentJobMessage().empty() ? std::string("no wavefront result") : JobMessage;
        break;
      case 2:
        r.Warnings = "set not opened: " + c.JobFile;
        if (!errorText.empty()) r.Warnings += " (" + errorText + ")";
        break;
      case 3:
        r.Warnings = errorText;
        break;
      default:
        r.Status = "stopped";
        break;
    }
    r.SetFile = c.JobFile;
    r.Warnings = ShownJobOutputText(r.Warnings);
    std::string ignored;
    WriteContractResult(c.OutDir, r, ignored);
    if (code == 4)
      JobStatus(c.OutDir, "stopped", 100, "");
    else
      JobStatus(c.OutDir, "failed", 100, r.Warnings);
  }
  ExitCode = code;
  CloseJobOutputFolder();
  close();
  // The job's end is the program's end: the loop need not wait for the
  // platform to notice that the last window has gone.
  if (!isVisible()) QApplication::quit();
}

bool TMainForm::ContractCloseQuery() {
  const TKelvoContract& c = JobContract;
  if (!(c.Setup && !c.JobFile.empty() && SetOpened)) return true;
  std::string errorText;
  if (SaveSetFile(c.JobFile, errorText)) return true;
  if (PartnerGone) return true;
  return KelvoMessageBox("Save set",
                         "The set was not saved into the Tarkwell job: " + errorText + "\r\nClose anyway?",
                         TMsgDlgType::mtWarning, mbYes | mbNo) == mrYes;
}

bool TMainForm::WriteContractOutputs(std::string& errorText) {
  const std::string& outDir = JobContract.OutDir;
  errorText.clear();
  // A missing result or an instrument value no instrument has is bad input,
  // not a disk that refused the outputs.
  OutputsFailedByResult = true;
  try {
    if (!HasResult) throw EKelvoError("no wavefront result");
    TInstrumentParams instrument;
    int defocusSign = 1;
    std::string instrumentError;
    if (!ReadInstrumentParams(instrument, defocusSign, instrumentError))
      throw EKelvoError("instrument parameters: " + instrumentError);
    OutputsFailedByResult = false;
    TDftFringeGeometry geometry;
    TWavefrontResult shown;
    ShownDftFringeGeometry(instrument, geometry, shown);
    const bool useFiltered = geometry.UseFilteredMap;
    geometry.Autocollimation = cbAutocolimation && cbAutocolimation->isChecked();

    double rms = 0, pv = 0;
    std::int64_t nonFinite = 0, valid = 0;
    // The residual map is no wavefront: the figures of the result are those
    // of the wavefront it is the residual of, whatever map is shown.
    const bool residualShown = static_cast<TMapKind>(SelectedMapKind()) == TMapKind::mkResidual;
    if (!MapStatistics(residualShown ? Result : shown, residualShown || useFiltered, rms, pv, nonFinite, valid)) {
      rms = Result.FilteredRmsNm;
      pv = Result.FilteredPvNm;
      nonFinite = 0;
    }
    if (!std::isfinite(rms) || !std::isfinite(pv)) {
      OutputsFailedByResult = true;
      throw EKelvoError("the wavefront RMS / PV is not a finite number");
    }
    // The wavefront file holds figures of the result and its geometry: one
    // that cannot be written as a number is a fault of the result, not of the
    // disk, and is found before anything is written.
    try {
      (void)DftFringeFileText(geometry.UseFilteredMap ? shown.FilteredMap : shown.RawMap, shown.Mask, geometry);
    } catch (const EKelvoError&) {
      OutputsFailedByResult = true;
      throw;
    }
    // A batch job told to stop leaves between the outputs (no check is
    // installed otherwise).
    ThrowIfCalculationStopped();
    JobStatus(outDir, "writing", 90, "");
    // Test seam: the partner's stop signal arriving just as the outputs begin.
    if (JobContract.Batch && EnvIsOne("RODDIER_TEST_STOP_WHILE_WRITING")) ::raise(SIGTERM);
    WriteResultText(outDir + "protocol.txt", outDir + "protocol");
    ThrowIfCalculationStopped();
    WriteDftFringeFile(outDir + "wavefront.wft", shown, geometry);
    ThrowIfCalculationStopped();

    TKelvoContractResult r = InitContractResult("Skelvane", VersionText);
    r.Status = "ok";
    if (const TShownMultiFrame* mf = Shown.As<TShownMultiFrame>(); mf && mf->PairsUsed >= 2 && mf->PairRmsSemNm > 0)
      r.RmsUncNm = mf->PairRmsSemNm;
    r.Reliability = ReliabilityGradeName(ShownReliabilityGrade);
    r.Warnings = CollectResultWarnings();
    if (residualShown)
      AppendPart(r.Warnings, "the residual map is shown and written to wavefront.wft; RMS and PV are those of the "
                             "wavefront");
    if (nonFinite > 0) {
      const std::int64_t total = nonFinite + valid;
      const float percent = 100.0f * static_cast<float>(nonFinite) / static_cast<float>(std::max<std::int64_t>(1, total));
      if (!r.Warnings.empty()) r.Warnings += " | ";
      r.Warnings += Fmt("%d pixels of the pupil (%.1f %%) are not finite and were left out of RMS / PV",
                        static_cast<long long>(nonFinite), static_cast<double>(percent));
      if (static_cast<double>(nonFinite) > 0.05 * static_cast<double>(total) && ShownReliabilityGrade > 1)
        r.Reliability = "LIMITED";
    }
    r.WavelengthNm = instrument.WavelengthNm;
    r.DiameterMm = instrument.ApertureMm;
    r.RmsNm = rms;
    r.PvNm = pv;
    r.Strehl = StrehlFromRms(rms, instrument.WavelengthNm);
    r.SetFile = JobContract.JobFile;
    r.Wft = "wavefront.wft";
    r.Protocol = "protocol.txt";
    if (!WriteContractResult(outDir, r, errorText)) throw EKelvoError(errorText);
    JobStatus(outDir, "done", 100, "");
    return true;
  } catch (const ECalculationStopped& e) {
    errorText = ErrorMessageOf(e);  // the job ends as stopped, not as failed
    return false;
  } catch (const std::exception& e) {
    // Memory that ran short while the outputs were made ends the job as any
    // other failed allocation does (code 1 with the sentence), not as a disk
    // that refused them.
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) OutputsFailedByResult = true;
    errorText = ErrorMessageOf(e);
    JobStatus(outDir, "failed", 100, errorText);
    return false;
  }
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

// The worst difference between a plane's measured disc and the disc of its
// given position, as a sentence, from 2 %; severe from 15 %, as a pair's disc
// check counts it.
static std::string MultiPlaneDiscMismatch(const TDiffractionOptions& options, const TDiffractionDiagnostics& diagnostics,
                                          bool& severe) {
  severe = false;
  // Positions known only up to a common offset, or fitted, are not expected
  // to match the discs; positions scaled to the discs match them by design.
  if (options.PositionMode == 1 || options.FitPlanePositions) return std::string();
  double worst = 0;
  std::string name;
  for (const TPlaneDiagnostics& p : diagnostics.Planes) {
    if (!(p.DiscScaleFactor == 1) || !(p.DiscRadiusDataPx > 0) || !(p.DiscRadiusModelPx > 0) ||
        !std::isfinite(p.DiscRadiusDataPx) || !std::isfinite(p.DiscRadiusModelPx))
      continue;
    const double deviation = std::fabs(p.DiscRadiusDataPx / p.DiscRadiusModelPx - 1);
    if (deviation > worst) {
      worst = deviation;
      name = p.Name;
    }
  }
  if (!(worst > 0.02)) return std::string();
  severe = worst > 0.15;
  return Fmt("the disc of plane %s differs by %.1f %% from the one its given position gives: check the positions, "
             "the focal length and the pixel size - the wavefront scales with the defocus",
             name, 100 * worst);
}

void TMainForm::BuildReliabilityInput(TRoddierReliabilityInput& input) const {
  InitReliabilityInput(input, static_cast<int>(Shown.Kind()));
  if (const TShownMultiFrame* mf = Shown.As<TShownMultiFrame>()) {
    input.Accepted = mf->PairsUsed;
    input.Total = mf->PairsTotal;
    input.RmsNm = Result.FilteredRmsNm;
    if (mf->PairRmsCI95Nm > 0) input.RmsSpreadNm = mf->PairRmsCI95Nm;
    input.AnalysisWarnings = mf->Warnings;
    input.InputWarnings = mf->LoadErrors;
    if (!SetSectionWarnings.empty())
      input.InputWarnings += (input.InputWarnings.empty() ? "" : "; ") + SetSectionWarnings;
    input.UnusableInput = SetInputUnusable;
    return;
  }
  if (const TShownMultiPlane* mp = Shown.As<TShownMultiPlane>()) {
    input.Accepted = mp->Diagnostics.PlaneCount;
    input.DistinctPositions = mp->Diagnostics.DistinctPositions;
    input.AnalysisWarnings = mp->Diagnostics.Warnings;
    input.InputWarnings = SetSectionWarnings;
    input.UnusableInput = SetInputUnusable;
    // Discs that the given positions do not explain scale the wavefront as a
    // wrong defocus scales a pair's: graded as the pair's disc check grades.
    bool severe = false;
    const std::string discs = MultiPlaneDiscMismatch(mp->Task.Options, mp->Diagnostics, severe);
    if (!discs.empty()) {
      std::string& into = severe ? input.UnusableInput : input.InputWarnings;
      into += (into.empty() ? "" : "; ") + discs;
    }
    return;
  }
  if (const TShownFullFrame* ff = Shown.As<TShownFullFrame>()) {
    input.Accepted = ff->StarsSolved;
    input.Total = ff->StarsSelected;
    input.RmsNm = ff->MeanRmsNm;
    if (ff->StarsSolved >= 2) input.RmsSpreadNm = ff->RmsSpreadNm;
    // Each star is one measurement at its own place: the survey shows how the
    // wavefront changes across the field, it repeats no measurement, and its
    // mean map mixes field positions.
    input.ExtraWarning1 =
        "field survey: one measurement per star at its own field position, none repeated - it shows how coma and "
        "astigmatism change across the field; the mean map mixes field positions (field astigmatism does not "
        "average out); for the optics on axis combine >= 5 pairs of one star in MultiFrame";
    input.InputWarnings = SetSectionWarnings;
    input.UnusableInput = SetInputUnusable;
    return;
  }
  if (!Shown.Is(TShownAnalysis::saPair)) return;  // the other analyses hand their own inputs over with their results
  input.Accepted = 1;
  if (Shown.Provenance.ModeIndex == 0) {
    input.SorResidual = Shown.Provenance.SorResidual;
    input.ResidualLimit = 0.001;
  }
  input.ExtraWarning1 = SmallDefocusWarning(PairGeometry);
  input.ExtraWarning2 = ResultWarning;
  input.InputWarnings = FitsWarningsText();
  for (const std::string& more : {SetValueWarningsText(), Pair.PairInputWarning})
    if (!more.empty()) input.InputWarnings += (input.InputWarnings.empty() ? "" : "; ") + more;
  input.UnusableInput = Pair.PairInputUnusable;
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

std::string TMainForm::CollectResultWarnings() const {
  std::string text;
  AppendPart(text, JobStartNote);
  if (Shown.Is(TShownAnalysis::saPair)) {
    AppendPart(text, FitsWarningsText());
    AppendPart(text, SetValueWarningsText());
    AppendPart(text, Pair.PairInputUnusable);
    AppendPart(text, Pair.PairInputWarning);
    AppendPart(text, SmallDefocusWarning(PairGeometry));
    AppendPart(text, ResultWarning);
    if (Shown.Provenance.ModeIndex == 0 && std::isfinite(Shown.Provenance.SorResidual) && Shown.Provenance.SorResidual > 0.001)
      AppendPart(text, "SOR " + FloatToStr(Shown.Provenance.SorResidual));
  } else if (Shown.Is(TShownAnalysis::saMultiFrame) || Shown.Is(TShownAnalysis::saFullFrame) || Shown.Is(TShownAnalysis::saMultiPlane)) {
    AppendPart(text, SetInputUnusable);
    AppendPart(text, SetSectionWarnings);
  }
  if (const TShownMultiFrame* mf = Shown.As<TShownMultiFrame>()) {
    AppendPart(text, mf->LoadErrors);
    AppendPart(text, mf->Warnings);
  } else if (const TShownMultiPlane* mp = Shown.As<TShownMultiPlane>()) {
    AppendPart(text, mp->Diagnostics.Warnings);
  }
  return text;
}
