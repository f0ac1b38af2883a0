// The batch guard: in a batch job nobody is there to answer an error box, so an
// exception that escapes an event handler ends the job at once. The guard writes
// exception.txt (the message, the address at which the exception was raised and
// the stack at that moment), a failed result.ini and a failed status.ini into
// the job's output folder, then ends the process with exit code 1 without
// returning to any event loop, so no code behind a nested dialog can go on and
// report success.
//
// The event loop's central catcher (TSkelvaneApplication::notify) hands every
// escaped exception here when the guard is installed.
#pragma once

#include <string>
#include <vector>

#include "app/KelvoContract.h"
#include "imaging/ProgramUnits.h"

class TKelvoBatchGuard {
 public:
  std::string OutDir;   // the job's output folder, ending with '/'
  std::string Module;   // the program name for the result
  std::string JobFile;  // reported as the result's set file
  bool Handling = false;
};

// An exception as the guard reports it.
struct TExceptionInfo {
  std::string ClassName;
  std::string Message;
  // Code addresses of the stack when the exception was raised, innermost first
  // (the stack of the handler when that record is not available).
  std::vector<void*> Frames;
};

// Installs the guard for a batch job with an output folder; does nothing otherwise.
void InstallBatchGuard(const TKelvoContract& contract, const std::string& moduleName);
bool BatchGuardInstalled();
// Where the guard writes from now on: the job's handle on its output folder,
// or "" when the job may not write there (the folder is another job's).
void SetBatchGuardOutDir(const std::string& outDir);
// The installed guard, or null.
const TKelvoBatchGuard* BatchGuard();
// Frees the guard (end of the run).
void ReleaseBatchGuard();
// The guard's place in the start-up sequence: freed when the units stop.
TProgramUnit BatchGuardUnit();

// The exception being handled; call inside a catch block.
TExceptionInfo CurrentExceptionInfo();
// "unexpected error: <class name>: <message>"
std::string UnexpectedErrorText(const TExceptionInfo& info);
// Writes the report and the failed job files, then ends the process with code 1.
[[noreturn]] void BatchGuardHandleException(const TExceptionInfo& info);
// One text per stack frame: its code address in hexadecimal ("$" and 16
// digits), then two blanks and the symbol when known.
std::vector<std::string> StackFrameTexts(const std::vector<void*>& frames);
// The report file: the message, then one line per stack frame with its code
// address in hexadecimal and the symbol when known. Raises EKelvoError when the
// file cannot be written.
void WriteExceptionReport(const std::string& fileName, const std::string& message, const std::vector<void*>& frames);

// Recording of the stack at every throw of this process (on while a guard is
// installed); exposed for tests.
void SetThrowTraceRecording(bool on);
// The stack recorded when the exception object at this address was thrown on
// this thread; empty when none was recorded.
std::vector<void*> ThrowTraceOf(const void* exceptionObject);
