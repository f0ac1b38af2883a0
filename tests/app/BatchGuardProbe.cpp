// Test program for the batch guard. Options besides the job options:
//   --fail=timer    a timer handler raises an EKelvoError
//   --fail=std      a timer handler raises a standard library exception
//   --fail=nested   a handler inside a modal dialog raises; the code after the
//                   dialog would write an "ok" result (it must never run)
//   --fail=twice    outside a guarded job, showing the error fails as well
//   --log=FILE      boxes that would be shown are written to FILE, one a line,
//                   and "continued" when the event loop goes on after a failure
#include <QDialog>
#include <QTimer>

#include <cstdio>
#include <string>

#include "app/KelvoBatchGuard.h"
#include "app/KelvoContract.h"
#include "app/KelvoMessages.h"
#include "app/SkelvaneApplication.h"
#include "imaging/KelvoErrors.h"
#include "imaging/ProgramUnits.h"

namespace {

std::string gLog;

void Log(const std::string& line) {
  if (gLog.empty()) return;
  if (std::FILE* f = std::fopen(gLog.c_str(), "ab")) {
    std::fprintf(f, "%s\n", line.c_str());
    std::fclose(f);
  }
}

[[noreturn]] __attribute__((noinline)) void InjectedFailure() { throw EKelvoError("Injected test failure."); }

}  // namespace

int main(int argc, char** argv) {
  TSkelvaneApplication::PrepareHeadlessPlatform();
  TSkelvaneApplication app(argc, argv);
  StartProgramUnits({ImagingUnit(), ContractUnit(), BatchGuardUnit()});
  std::string mode;
  for (const std::string& a : CommandLineArguments()) {
    if (a.rfind("--fail=", 0) == 0) mode = a.substr(7);
    if (a.rfind("--log=", 0) == 0) gLog = a.substr(6);
  }
  TKelvoContract contract = ContractFromCommandLine();
  InstallBatchGuard(contract, "Skelvane");
  SetMessageBoxHookForTesting([](const TKelvoMessageBox& m) {
    Log("box|" + m.Caption + "|" + m.Text);
    return mrOK;
  });

  if (mode == "timer") {
    QTimer::singleShot(0, [] { InjectedFailure(); });
  } else if (mode == "std") {
    QTimer::singleShot(0, [] {
      std::string s = "abc";
      (void)s.at(10);
    });
  } else if (mode == "nested") {
    QTimer::singleShot(0, [contract] {
      QDialog dialog;
      QTimer::singleShot(0, &dialog, [] { InjectedFailure(); });
      QTimer::singleShot(200, &dialog, [&dialog] { dialog.accept(); });
      dialog.exec();
      // What a job would do after its analysis window: report success.
      TKelvoContractResult r = InitContractResult("Skelvane", "probe");
      r.Status = "ok";
      std::string err;
      if (!contract.OutDir.empty()) {
        WriteContractResult(contract.OutDir, r, err);
        WriteContractStatus(contract.OutDir, "done", 100, "");
      }
      Log("after dialog");
    });
  } else if (mode == "twice") {
    SetMessageBoxHookForTesting([](const TKelvoMessageBox&) -> int { throw EKelvoError("Failure while reporting."); });
    QTimer::singleShot(0, [] { InjectedFailure(); });
  }
  QTimer::singleShot(400, [] {
    Log("continued");
    QApplication::exit(0);
  });
  int rc = app.exec();
  StopProgramUnits();
  return rc;
}
