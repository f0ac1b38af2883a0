// The unattended job of the job program Tarkwell, without a window.
//
// A batch job opens and locks its output folder, reads which kind of set it
// is given, opens the set, runs its analysis, writes protocol.txt with its
// pictures, wavefront.wft and result.ini, reports every phase in status.ini
// and ends with an exit code:
//   0 done, 1 no result (bad input or a failed analysis), 2 set not opened or
//   output folder held by another job, 3 outputs not written, 4 stopped.
// A stop signal, the file "stop" in the output folder and the partner's end
// are obeyed before the set is opened, between the steps of the analysis and
// between the outputs.
//
// The runner knows the phases, the stop handling and the exit codes; what a
// set kind does is one entry (TJobWork) chosen once the kind is known, so
// that a window is built only for a kind whose analysis still lives in one.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/KelvoContract.h"
#include "app/RoddierSetFile.h"

// The work of one set kind in a batch job.
class TJobWork {
 public:
  virtual ~TJobWork() = default;
  // Before the set is opened: the contract with the folder's handle as
  // OutDir, and what the job found in the folder from an earlier job (a note
  // that goes with the result's warnings).
  virtual void Begin(const TKelvoContract& contract, const std::string& startNote) = 0;
  // False with the reason ("" when the reason has been said already).
  virtual bool OpenSet(const std::string& setFile, std::string& errorText) = 0;
  // Runs the analysis of the opened set. False: a used image of the set
  // cannot be read (the set counts as not opened), with the reason.
  virtual bool Analyse(std::string& errorText) = 0;
  // The first message of the analysis ("" when none), and setting it.
  virtual std::string Message() = 0;
  virtual void SetMessage(const std::string& text) = 0;
  virtual bool HasResult() const = 0;
  virtual double ResultRmsNm() const = 0;
  // Writes the outputs and the "writing" and "done" phases. False with the
  // reason; FailedByResult tells a result that cannot be written (bad input)
  // from a disk that refused the outputs.
  virtual bool WriteOutputs(std::string& errorText, bool& failedByResult) = 0;
  // Why an output the kind writes while its set opens or its analysis runs
  // (a copy of the task, the fit's own protocol) was refused by the disk;
  // "" when none was. Such a job ends as outputs not written, not as a set
  // that could not be opened or an analysis that failed.
  virtual std::string OutputRefusal() const { return std::string(); }
  // The job has ended with Code; PartnerGone when the partner was seen gone.
  virtual void Finish(int code, bool partnerGone) = 0;
};

// The entry of a set kind; nullptr when that kind has none (the job then
// ends as a set that cannot be opened).
using TJobWorkFactory = std::function<std::unique_ptr<TJobWork>(TRoddierSetMethod method)>;

// Runs the batch job of Contract to its end and returns the exit code;
// OpenedSetFile (when given) gets the full name of the set once it is open.
int RunBatchJobContract(const TKelvoContract& contract, const std::string& versionText,
                        const TJobWorkFactory& workOfKind, std::string* openedSetFile = nullptr);

struct TResultExportInputs;

// Writes the outputs of a result into the contract's output folder: the
// "writing" phase, protocol.txt with its pictures, wavefront.wft, result.ini
// and the "done" phase. False with the reason; FailedByResult tells a result
// that cannot be written (no result, no instrument, figures that are no
// numbers: bad input) from a disk that refused the outputs. A stop between
// the outputs ends it with the stop's sentence.
bool WriteJobOutputs(const TResultExportInputs& in, const TKelvoContract& contract, std::string& errorText,
                     bool& failedByResult);

// One more part of a one-line list of warnings (" | " between parts, line
// breaks made blanks, empty parts left out).
void AppendWarningPart(std::string& text, const std::string& part);

// Writes one phase to status.ini (and, for tests of the whole program, to the
// file RODDIER_TEST_STATUS_LOG names, one line per phase).
void JobStatus(const std::string& outDir, const std::string& phase, int percent, const std::string& errorText);

// Opens and locks the job's output folder (Contract.OutDir as given): the
// contract's OutDir becomes the folder's handle, ShownDir keeps the folder as
// given, StartNote tells what an earlier job left. False when the job must end
// at once, with the sentence and the exit code.
bool OpenJobFolder(TKelvoContract& contract, std::string& shownDir, std::string& startNote, std::string& sentence,
                   int& code);

// Which kind of set a file holds; false with the sentence the opening of the
// set gives for a missing file, an unreadable one or an unknown method.
bool ReadJobSetKind(const std::string& fileName, TRoddierSetMethod& method, std::string& errorText);

// Test seam: the number of windows of the program built in this process.
// Every window class counts itself when it is built.
void CountWindowBuilt();
int WindowsBuilt();
