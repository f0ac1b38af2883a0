// The job contract with Tarkwell: the command line of a job, the status file the
// partner watches while the job runs, the result file it collects, and the stop
// file with which it asks for a stop.
//
// Files written here never carry a raw CR or LF inside a value: CR LF pairs
// become " | " and any other line break a blank, so the partner always reads one
// line per key.
#pragma once

#include <string>
#include <vector>

#include "imaging/ProgramUnits.h"

struct TKelvoContract {
  bool Active = false;    // a job file or an output folder was given
  std::string JobFile;    // full path of the job's set file, "" when none
  std::string OutDir;     // full path of the output folder ending with '/', "" when none
  bool OutEmpty = false;  // "--out=" was given without a folder: the job is refused
  bool Batch = false;     // run unattended, then end with an exit code
  bool Setup = false;     // interactive set-up job; never together with Batch
  int ParentPid = 0;      // the partner's process id; 0 = not given or not a number
};

struct TKelvoContractResult {
  std::string Module;
  std::string Version;
  std::string Status;       // "ok", "failed" or "stopped"
  std::string Reliability;  // "HIGH", "NORMAL", "LIMITED", "LOW" or ""
  std::string Warnings;     // lines separated by CR LF
  double WavelengthNm = 0;  // NaN = not available (also for the other numbers)
  double DiameterMm = 0;
  bool Surface = false;
  double RmsNm = 0;
  double PvNm = 0;
  double Strehl = 0;
  double RmsUncNm = 0;
  std::string SetFile;
  std::string Wft;
  std::string Protocol;
};

// The job options of an argument list (the program path excluded). Options are
// matched with exact letter case; a later value replaces an earlier one; anything
// else is ignored.
TKelvoContract ParseContractArgs(const std::vector<std::string>& args);
// The arguments of this process from the first to the last (the program path
// excluded), as the kernel received them.
std::vector<std::string> CommandLineArguments();
TKelvoContract ContractFromCommandLine();
// The set file named on the command line: the last argument that does not begin
// with '-' and whose extension is ".roddierset" in any letter case; "" when none.
std::string SetFileFromArgs(const std::vector<std::string>& args);
// A name made absolute against the current folder, with "." and ".." resolved.
std::string ExpandFileName(const std::string& name);

TKelvoContractResult InitContractResult(const std::string& module, const std::string& version);
// Writes OutDir/result.ini in one atomic step; false with the reason in errorText.
bool WriteContractResult(const std::string& outDir, const TKelvoContractResult& result, std::string& errorText);
// The failure record of a job: as WriteContractResult, and when the whole
// record does not fit on the disk, once more with Warnings cut to at most
// MaxWarningBytes (the cut said with " ..."), so that the reason still arrives.
bool WriteContractFailureResult(const std::string& outDir, const TKelvoContractResult& result,
                                std::size_t maxWarningBytes, std::string& errorText);
// Writes OutDir/status.ini; failures are swallowed (the job goes on). The
// file is replaced in one step; on a disk without room for a second copy it
// is rewritten in place (its own blocks are reused).
void WriteContractStatus(const std::string& outDir, const std::string& phase, int percent,
                         const std::string& errorText);
bool ContractStopRequested(const std::string& outDir);

// The texts of both files, as written (for the writers above and their tests).
std::string ContractResultText(const TKelvoContractResult& result);
std::string ContractStatusText(const std::string& phase, int percent, const std::string& errorText);
// A value made safe for one line: CR LF pairs become " | ", any other CR or LF a blank.
std::string ContractValueText(const std::string& value);
// A number with at most 10 significant digits and '.', "" for NaN and infinities.
std::string ContractFloatText(double value);
// The local time as "yyyy-mm-dd hh:nn:ss".
std::string ContractTimeText();
// Test seam: a fixed time text for both files ("" = the clock).
void SetContractTimeForTesting(const std::string& timeText);

// The contract's place in the start-up sequence (releases the partner watch at the end).
TProgramUnit ContractUnit();
