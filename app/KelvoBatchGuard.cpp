/*
 * Keeps one process-wide guard object whose presence decides how an escaped exception ends a batch
 * job. CurrentExceptionInfo turns the exception in flight into a class name, a message and stack
 * addresses; BatchGuardHandleException takes that record, writes the report, the result and the
 * status in this order, and leaves the process. A guard must be installed before its folder can be
 * changed, because SetBatchGuardOutDir does nothing without one. Installing also switches on the
 * recording of stacks at throws, and releasing switches it off.
 */
#include "app/KelvoBatchGuard.h"

#include <cxxabi.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <memory>
#include <typeinfo>

#include "app/JobOutputFolder.h"
#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

std::unique_ptr<TKelvoBatchGuard> gGuard;

std::string Demangle(const char* name) {
  if (!name) return "unknown exception";
  int status = 0;
  // The demangler returns a malloc buffer, or null on failure; it is copied before the free, and
  // the raw name stands in when demangling fails.
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

std::vector<void*> HandlerStack() {
  void* frames[64];
  int n = ::backtrace(frames, 64);
  // The first frame is this function.
  return std::vector<void*>(frames + (n > 0 ? 1 : 0), frames + n);
}

[[noreturn]] void EndProcess() {
  // _exit runs neither destructors nor exit handlers and does not flush stdio, so buffered output
  // has to be flushed first.
  std::fflush(nullptr);
  ::_exit(1);
}

}  // namespace

void InstallBatchGuard(const TKelvoContract& contract, const std::string& moduleName) {
  if (!contract.Active || !contract.Batch || contract.OutDir.empty()) return;
  // A second installation reuses the object and overwrites its fields, except Handling, which
  // keeps its value.
  if (!gGuard) gGuard = std::make_unique<TKelvoBatchGuard>();
  gGuard->OutDir = IncludeTrailingPathDelimiter(contract.OutDir);
  gGuard->Module = moduleName;
  gGuard->JobFile = contract.JobFile;
  SetThrowTraceRecording(true);
}

bool BatchGuardInstalled() { return gGuard != nullptr; }

void SetBatchGuardOutDir(const std::string& outDir) {
  if (gGuard) gGuard->OutDir = outDir.empty() ? std::string() : IncludeTrailingPathDelimiter(outDir);
}

const TKelvoBatchGuard* BatchGuard() { return gGuard.get(); }

void ReleaseBatchGuard() {
  gGuard.reset();
  SetThrowTraceRecording(false);
}

TProgramUnit BatchGuardUnit() { return {"batch guard", nullptr, ReleaseBatchGuard}; }

TExceptionInfo CurrentExceptionInfo() {
  TExceptionInfo info;
  std::exception_ptr current = std::current_exception();
  if (!current) {
    info.ClassName = "unknown exception";
    info.Frames = HandlerStack();
    return info;
  }
  // An exception_ptr gives no access to its object, so it is rethrown and caught again. typeid on
  // the reference then yields the dynamic class, not std::exception.
  try {
    std::rethrow_exception(current);
  } catch (const std::exception& e) {
    info.ClassName = Demangle(typeid(e).name());
    info.Message = ErrorMessageOf(e);
    info.Frames = ThrowTraceOf(&e);
  } catch (...) {
    // Tells the type of a thrown value outside std::exception, such as an int; it can be null,
    // which Demangle turns into "unknown exception".
    std::type_info* t = abi::__cxa_current_exception_type();
    info.ClassName = Demangle(t ? t->name() : nullptr);
    info.Message = "an exception of type " + info.ClassName;
  }
  if (info.Frames.empty()) info.Frames = HandlerStack();
  return info;
}

std::string UnexpectedErrorText(const TExceptionInfo& info) {
  return "unexpected error: " + info.ClassName + ": " + info.Message;
}

std::vector<std::string> StackFrameTexts(const std::vector<void*>& frames) {
  std::vector<std::string> texts;
  // The symbols come as one malloc block, so a single free releases them. When the call fails, the
  // texts hold the addresses alone.
  char** symbols = frames.empty()
                       ? nullptr
                       : ::backtrace_symbols(const_cast<void* const*>(frames.data()), static_cast<int>(frames.size()));
  for (std::size_t i = 0; i < frames.size(); ++i) {
    char addr[32];
    // Address 0x401000 becomes "$0000000000401000".
    std::snprintf(addr, sizeof addr, "$%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<uintptr_t>(frames[i])));
    std::string text = addr;
    if (symbols && symbols[i]) {
      text += "  ";
      text += symbols[i];
    }
    texts.push_back(text);
  }
  std::free(symbols);
  return texts;
}

void WriteExceptionReport(const std::string& fileName, const std::string& message, const std::vector<void*>& frames) {
  std::string text = ReplaceLineBreaks(message, " ") + "\r\n";
  for (const std::string& frame : StackFrameTexts(frames)) text += frame + "\r\n";
  std::string errorText;
  if (!WriteFileSafely(fileName, text, errorText)) throw EKelvoError(errorText);
}

void BatchGuardHandleException(const TExceptionInfo& info) {
  TKelvoBatchGuard* g = gGuard.get();
  // An exception raised while an earlier one is being handled ends here, so the handling cannot
  // recurse. Handling is not reset, since this function does not return.
  if (!g || g->Handling) EndProcess();
  g->Handling = true;
  if (g->OutDir.empty()) {
    std::fprintf(stderr, "%s\n", UnexpectedErrorText(info).c_str());
    EndProcess();
  }
  try {
    std::string message = UnexpectedErrorText(info);
    std::error_code ec;
    // A failure is not checked here; the writers below then fail by themselves.
    std::filesystem::create_directories(g->OutDir, ec);
    // The report has its own try block, so that a failure to write it does not cost the partner
    // the result and the status.
    try {
      WriteExceptionReport(g->OutDir + "exception.txt", message, info.Frames);
    } catch (...) {
    }
    try {
      TKelvoContractResult r = InitContractResult(g->Module, ProgramFileVersion());
      r.Status = "failed";
      r.Warnings = message;
      r.SetFile = g->JobFile;
      std::string ignored;
      // The room the job held is this record's, on a full disk too.
      ReleaseJobResultRoom();
      WriteContractFailureResult(g->OutDir, r, kJobResultRoomBytes / 2, ignored);
      // Written last: a partner that reads the phase "failed" finds the attempt at the result
      // already finished.
      WriteContractStatus(g->OutDir, "failed", 100, message);
    } catch (...) {
    }
  } catch (...) {
  }
  EndProcess();
}
