// The unattended job: phases, stop handling and exit codes, without a window.
#include "app/JobRunner.h"

#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "app/JobMessages.h"
#include "app/JobOutputFolder.h"
#include "app/JobStop.h"
#include "app/KelvoBatchGuard.h"
#include "app/ProcessWatch.h"
#include "app/ResultExport.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "imaging/RunControl.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "presentation/DftFringeExport.h"
#include "presentation/ResultsUnit.h"
#include "roddier/MeasurementReliability.h"
#include "roddier/RoddierCore.h"

namespace {

std::atomic<int> gWindowsBuilt{0};

// The partner is looked at while the analysis runs, as often as a stop must
// be noticed: a running multi-plane fit then stops at its next check.
constexpr auto kPartnerWatchInterval = std::chrono::milliseconds(250);

// The most of a failure's reason that goes into a record that must fit the
// room held for it (the other keys and the set's name take the rest).
constexpr std::size_t kJobFailureWarningBytes = kJobResultRoomBytes / 2;

class TPartnerWatch {
 public:
  TPartnerWatch(int parentPid, std::atomic<bool>& partnerGone) : pid_(parentPid), gone_(partnerGone) {
    if (pid_ < 1) return;
    thread_ = std::thread([this] {
      std::unique_lock<std::mutex> lock(mutex_);
      while (!ended_) {
        // The job's run sees it through its stop source: a running fit
        // stops at its next check.
        if (!gone_ && !IsPartnerProcessAlive(pid_)) gone_ = true;
        wake_.wait_for(lock, kPartnerWatchInterval, [this] { return ended_; });
      }
    });
  }
  ~TPartnerWatch() {
    if (!thread_.joinable()) return;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ended_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }
  TPartnerWatch(const TPartnerWatch&) = delete;
  TPartnerWatch& operator=(const TPartnerWatch&) = delete;

 private:
  int pid_;
  std::atomic<bool>& gone_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool ended_ = false;
  std::thread thread_;
};

class TBatchJob {
 public:
  TBatchJob(const TKelvoContract& contract, const std::string& versionText, const TJobWorkFactory& workOfKind)
      : c_(contract), version_(versionText), workOfKind_(workOfKind) {}

  int Run(std::string* openedSetFile);

 private:
  // Whether the job has been told to stop (signal, stop file, partner gone).
  bool StopNow() {
    const bool stop = JobStopRequested(true);
    if (JobPartnerSeenGone()) partnerGone_ = true;
    return stop;
  }
  std::string Message() { return work_ ? work_->Message() : std::string(); }
  int Analyse(std::string& errorText);
  int Finish(int code, const std::string& errorText);

  TKelvoContract c_;
  std::string version_;
  const TJobWorkFactory& workOfKind_;
  std::unique_ptr<TJobWork> work_;
  std::atomic<bool> partnerGone_{false};
  // The job's run: every calculation of the job runs inside it (the runs of
  // a window the work builds have it as their outer run) and stops when the
  // job is told to (signal, stop file, partner gone).
  TRunControl run_;
};

int TBatchJob::Run(std::string* openedSetFile) {
  // From now on a stop signal asks the job to end with its stopped result.
  InstallJobStopSignals();
  // The first question opens and keeps a handle on the partner process.
  if (c_.ParentPid > 0) IsPartnerProcessAlive(c_.ParentPid);
  std::string sentence, shownDir, startNote;
  int refusal = 0;
  if (c_.OutEmpty) {
    sentence = "the output folder given with --out is empty: the job needs a folder for its outputs";
    refusal = 1;
  } else if (!c_.OutDir.empty() && !OpenJobFolder(c_, shownDir, startNote, sentence, refusal)) {
    // Nothing is written: the folder is another job's, or takes nothing.
  } else {
    refusal = 0;
  }
  if (refusal != 0) {
    std::fprintf(stderr, "Skelvane: %s\n", sentence.c_str());
    return refusal;
  }
  if (!c_.OutDir.empty()) JobStatus(c_.OutDir, "loading", 0, "");

  SetMessageCollection(true);
  ClearCollectedMessage();
  std::string errorText;
  ArmJobStop(c_.OutDir, c_.ParentPid);
  run_.SetStopSource([this] { return JobStopRequested(false) || partnerGone_.load(); });
  TRunControlScope scope(run_);
  if (StopNow()) {
    // A partner may write its stop just as it starts the job: the job obeys
    // it before anything is opened, and says why it did nothing.
    if (ContractStopRequested(c_.OutDir))
      std::fprintf(stderr, "Skelvane: the stop file %s asks this job to stop: no set was opened\n",
                   (shownDir + "stop").c_str());
    return Finish(4, errorText);
  }
  TRoddierSetMethod method = TRoddierSetMethod::smPair;
  if (c_.JobFile.empty() || !ReadJobSetKind(c_.JobFile, method, errorText)) return Finish(StopNow() ? 4 : 2, errorText);
  work_ = workOfKind_(method);
  if (!work_) return Finish(StopNow() ? 4 : 2, "no analysis for sets of the kind " + SetMethodText(method));
  work_->Begin(c_, startNote);
  if (!work_->OpenSet(c_.JobFile, errorText)) {
    if (StopNow()) return Finish(4, errorText);
    const std::string outputRefusal = work_->OutputRefusal();
    return outputRefusal.empty() ? Finish(2, errorText) : Finish(3, outputRefusal);
  }
  if (openedSetFile) *openedSetFile = ExpandFileName(c_.JobFile);
  if (StopNow()) return Finish(4, errorText);
  if (!c_.OutDir.empty()) JobStatus(c_.OutDir, "analysing", 30, "");

  // Test seam: an error no handler catches, as a fault of the program would raise.
  if (EnvIsOne("RODDIER_TEST_JOB_FAILURE")) throw EKelvoError("Injected test failure of the job run.");
  int code = 4;
  {
    TPartnerWatch watch(partnerGone_ ? 0 : c_.ParentPid, partnerGone_);
    if (!StopNow()) code = Analyse(errorText);
  }
  return Finish(code, errorText);
}

int TBatchJob::Analyse(std::string& errorText) {
  bool planesUnreadable = false;
  try {
    planesUnreadable = !work_->Analyse(errorText);
  } catch (const std::exception& e) {
    if (Message().empty()) work_->SetMessage(ErrorMessageOf(e));
  }
  // Look at the partner once more: it may have ended since the last look.
  if (c_.ParentPid > 0 && !partnerGone_ && !IsPartnerProcessAlive(c_.ParentPid)) partnerGone_ = true;

  if (ContractStopRequested(c_.OutDir) || StopNow()) return 4;
  if (partnerGone_) return 4;
  // A plane image of the set that cannot be read: the set cannot be opened.
  if (planesUnreadable) return 2;
  // An output the analysis writes itself that the disk refused.
  if (const std::string refusal = work_->OutputRefusal(); !refusal.empty()) {
    errorText = refusal;
    return 3;
  }
  if (!Message().empty() || !work_->HasResult()) return 1;
  if (!std::isfinite(work_->ResultRmsNm())) {
    work_->SetMessage("the wavefront RMS is not a finite number");
    return 1;
  }
  bool failedByResult = false;
  if (!c_.OutDir.empty() && !work_->WriteOutputs(errorText, failedByResult)) {
    if (StopNow()) return 4;
    if (failedByResult) {
      work_->SetMessage(errorText);
      return 1;
    }
    return 3;
  }
  return 0;
}

int TBatchJob::Finish(int code, const std::string& errorText) {
  DisarmJobStop();
  if (code != 0 && !c_.OutDir.empty()) {
    TKelvoContractResult r = InitContractResult("Skelvane", version_);
    switch (code) {
      case 1: {
        const std::string message = Message();
        r.Warnings = message.empty() ? std::string("no wavefront result") : message;
        break;
      }
      case 2:
        r.Warnings = "set not opened: " + c_.JobFile;
        if (!errorText.empty()) r.Warnings += " (" + errorText + ")";
        break;
      case 3: r.Warnings = errorText; break;
      default: r.Status = "stopped"; break;
    }
    r.SetFile = c_.JobFile;
    r.Warnings = ShownJobOutputText(r.Warnings);
    std::string ignored;
    // The room held since the start is this record's, on a disk the outputs
    // have filled too.
    ReleaseJobResultRoom();
    WriteContractFailureResult(c_.OutDir, r, kJobFailureWarningBytes, ignored);
    if (code == 4)
      JobStatus(c_.OutDir, "stopped", 100, "");
    else
      JobStatus(c_.OutDir, "failed", 100, r.Warnings);
  }
  CloseJobOutputFolder();
  if (work_) work_->Finish(code, partnerGone_);
  return code;
}

}  // namespace

bool WriteJobOutputs(const TResultExportInputs& in, const TKelvoContract& contract, std::string& errorText,
                     bool& failedByResult) {
  const std::string& outDir = contract.OutDir;
  errorText.clear();
  // A missing result or an instrument value no instrument has is bad input,
  // not a disk that refused the outputs.
  failedByResult = true;
  try {
    if (!in.HasResult) throw EKelvoError("no wavefront result");
    if (!in.InstrumentKnown) throw EKelvoError("instrument parameters: " + in.InstrumentError);
    const TInstrumentParams& instrument = in.Instrument;
    const TWavefrontResult& result = *in.Result;
    const TWavefrontResult& shown = *in.Shown;
    failedByResult = false;
    TDftFringeGeometry geometry;
    BuildDftFringeGeometry(geometry, result, instrument, in.Geometry);
    geometry.UseFilteredMap = in.UseFiltered;
    geometry.Autocollimation = in.DoublePass;

    double rms = 0, pv = 0;
    std::int64_t nonFinite = 0, valid = 0;
    // The residual map is no wavefront: the figures of the result are those
    // of the wavefront it is the residual of, whatever map is shown.
    const bool residualShown = in.MapKind == TMapKind::mkResidual;
    if (!MapStatistics(residualShown ? result : shown, residualShown || in.UseFiltered, rms, pv, nonFinite, valid)) {
      rms = result.FilteredRmsNm;
      pv = result.FilteredPvNm;
      nonFinite = 0;
    }
    if (!std::isfinite(rms) || !std::isfinite(pv)) {
      failedByResult = true;
      throw EKelvoError("the wavefront RMS / PV is not a finite number");
    }
    // The wavefront file holds figures of the result and its geometry: one
    // that cannot be written as a number is a fault of the result, not of the
    // disk, and is found before anything is written.
    try {
      (void)DftFringeFileText(geometry.UseFilteredMap ? shown.FilteredMap : shown.RawMap, shown.Mask, geometry);
    } catch (const EKelvoError&) {
      failedByResult = true;
      throw;
    }
    // A batch job told to stop leaves between the outputs (no check is
    // installed otherwise).
    ThrowIfCalculationStopped();
    JobStatus(outDir, "writing", 90, "");
    // Test seam: the partner's stop signal arriving just as the outputs begin.
    if (contract.Batch && EnvIsOne("RODDIER_TEST_STOP_WHILE_WRITING")) ::raise(SIGTERM);
    const std::vector<std::string> leftOut = WriteResultExport(in, outDir + "protocol.txt", outDir + "protocol");
    ThrowIfCalculationStopped();
    WriteDftFringeFile(outDir + "wavefront.wft", shown, geometry);
    ThrowIfCalculationStopped();

    TKelvoContractResult r = InitContractResult("Skelvane", in.VersionText);
    r.Status = "ok";
    if (in.RmsUncertaintyNm > 0) r.RmsUncNm = in.RmsUncertaintyNm;
    r.Reliability = ReliabilityGradeName(in.ReliabilityGrade);
    r.Warnings = in.Warnings;
    if (residualShown)
      AppendWarningPart(r.Warnings,
                        "the residual map is shown and written to wavefront.wft; RMS and PV are those of the "
                        "wavefront");
    // A picture memory did not allow is a lost part of the result: said, and
    // the grade no better than LIMITED.
    if (!leftOut.empty()) {
      std::string names;
      for (const std::string& name : leftOut) names += (names.empty() ? "" : ", ") + name;
      AppendWarningPart(r.Warnings, "pictures not drawn (" + names +
                                        "): the memory did not suffice for them or for the optical analysis they show");
      if (in.ReliabilityGrade > 1) r.Reliability = ReliabilityGradeName(1);
    }
    if (nonFinite > 0) {
      const std::int64_t total = nonFinite + valid;
      const float percent =
          100.0f * static_cast<float>(nonFinite) / static_cast<float>(std::max<std::int64_t>(1, total));
      if (!r.Warnings.empty()) r.Warnings += " | ";
      r.Warnings += Fmt("%d pixels of the pupil (%.1f %%) are not finite and were left out of RMS / PV",
                        static_cast<long long>(nonFinite), static_cast<double>(percent));
      if (static_cast<double>(nonFinite) > 0.05 * static_cast<double>(total) && in.ReliabilityGrade > 1)
        r.Reliability = "LIMITED";
    }
    r.WavelengthNm = instrument.WavelengthNm;
    r.DiameterMm = instrument.ApertureMm;
    r.RmsNm = rms;
    r.PvNm = pv;
    r.Strehl = StrehlFromRms(rms, instrument.WavelengthNm);
    r.SetFile = contract.JobFile;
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
    if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) failedByResult = true;
    errorText = ErrorMessageOf(e);
    JobStatus(outDir, "failed", 100, errorText);
    return false;
  }
}

void AppendWarningPart(std::string& text, const std::string& part) {
  std::string p = ReplaceLineBreaks(part, " ");
  if (Trim(p).empty()) return;
  if (!text.empty()) text += " | ";
  text += p;
}

void JobStatus(const std::string& outDir, const std::string& phase, int percent, const std::string& errorText) {
  WriteContractStatus(outDir, phase, percent, ShownJobOutputText(errorText));
  const std::string log = EnvString("RODDIER_TEST_STATUS_LOG");
  if (log.empty() || outDir.empty()) return;
  std::ofstream out(log, std::ios::app | std::ios::binary);
  out << phase << ' ' << std::to_string(percent) << '\n';
}

bool OpenJobFolder(TKelvoContract& contract, std::string& shownDir, std::string& startNote, std::string& sentence,
                   int& code) {
  shownDir = contract.OutDir;
  startNote.clear();
  const TJobFolderOpen open = OpenJobOutputFolder(shownDir, sentence);
  if (open != TJobFolderOpen::jfOpened) {
    code = open == TJobFolderOpen::jfBusy ? 2 : 3;
    contract.OutDir.clear();
    SetBatchGuardOutDir(std::string());
    return false;
  }
  // From here on every output goes through the folder's handle.
  const std::string out = JobOutputHandleDir();
  contract.OutDir = out;
  SetBatchGuardOutDir(out);
  // What an earlier job left must not pass for this job's: its result and
  // status go before anything else happens.
  std::error_code ec;
  for (const char* name : {"result.ini", "status.ini"}) {
    std::filesystem::remove(out + name, ec);
    if (std::filesystem::exists(std::filesystem::symlink_status(out + name))) {
      sentence = "the output folder " + shownDir + " holds a " + name +
                 " of an earlier job that cannot be removed: no output can be written";
      code = 3;
      contract.OutDir.clear();
      SetBatchGuardOutDir(std::string());
      CloseJobOutputFolder();
      return false;
    }
  }
  // A run killed earlier may have left temporary files; they go now, not
  // only when the same output is written again.
  RemoveStaleTemporaryFiles(out);
  // However full the disk gets, the job's end must be told.
  if (!ReserveJobResultRoom(sentence)) {
    code = 3;
    // What little room there is goes to the reason.
    TKelvoContractResult r = InitContractResult("Skelvane", ProgramFileVersion());
    r.Warnings = sentence;
    r.SetFile = contract.JobFile;
    std::string ignored;
    if (WriteContractFailureResult(out, r, kJobFailureWarningBytes, ignored))
      WriteContractStatus(out, "failed", 100, sentence);
    contract.OutDir.clear();
    SetBatchGuardOutDir(std::string());
    CloseJobOutputFolder();
    return false;
  }
  return true;
}

bool ReadJobSetKind(const std::string& fileName, TRoddierSetMethod& method, std::string& errorText) {
  errorText.clear();
  if (!FileExists(fileName)) {
    errorText = "set not found: " + fileName;
    return false;
  }
  TIniDocument ini;
  if (!LoadSetDocument(ExpandFileName(fileName), ini, errorText)) return false;
  if (!ReadSetMethod(ini, method)) {
    errorText = "unknown method of the set: " + ini.ReadString("Set", "Method");
    return false;
  }
  return true;
}

int RunBatchJobContract(const TKelvoContract& contract, const std::string& versionText,
                        const TJobWorkFactory& workOfKind, std::string* openedSetFile) {
  TBatchJob job(contract, versionText, workOfKind);
  return job.Run(openedSetFile);
}

void CountWindowBuilt() { ++gWindowsBuilt; }
int WindowsBuilt() { return gWindowsBuilt; }
