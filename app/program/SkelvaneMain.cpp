// The program block: the units start in their fixed order, the command line
// decides between the window (empty, with a set to open, or with an
// interactive job of Tarkwell) and the job runner for a batch job; the window's
// event loop runs until the main window closes, and the units stop in reverse
// order.
#include <QFont>
#include <QFontMetrics>
#include <QGuiApplication>

#include <signal.h>
#include <unistd.h>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/GuiLayout.h"
#include "app/JobRunner.h"
#include "app/KelvoBatchGuard.h"
#include "app/KelvoContract.h"
#include "app/KelvoFormFit.h"
#include "app/MainUnit.h"
#include "app/SetJobWork.h"
#include "app/SkelvaneApplication.h"
#include "app/WorkAreaFit.h"
#include "app/uAbout.h"
#include "compute/ComputeUnits.h"
#include "diffraction/DiffractionUnits.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/KelvoErrors.h"
#include "imaging/ProgramUnits.h"
#include "roddier/RoddierUnits.h"

namespace {

// The fonts of the result pictures, looked up once at the start of a batch
// job, while memory is at hand: the font library does not survive a failed
// allocation, and the pictures are drawn at the end of the job, when memory
// may have run short. Looked up, a font is kept in this thread's cache of Qt
// and is not looked up again; the pictures with text are drawn on this thread
// for that reason.
void PrepareResultPictureFonts() {
  QFont plain = QGuiApplication::font();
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

// The exit code of a batch job whose outputs are complete, for the
// watchdog of the exit's clean-up.
volatile sig_atomic_t gFinishedJobCode = 0;
constexpr unsigned kExitCleanupSeconds = 20;

extern "C" void EndFinishedJob(int) { ::_exit(gFinishedJobCode); }

// Once a batch job has written its result and status, what is left (the
// application's and the units' clean-up) changes no output: should it wait
// for ever (a thread that never started under a memory limit, a lock held by
// one that failed), the job still ends with its code. An alarm, because a
// thread may not be had just then.
void BoundTheExitOfAFinishedJob(int code) {
  gFinishedJobCode = code;
  struct sigaction sa {};
  sa.sa_handler = EndFinishedJob;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGALRM, &sa, nullptr);
  ::alarm(kExitCleanupSeconds);
}

}  // namespace

int main(int argc, char** argv) {
  StartProgramUnits({ImagingUnit(), ComputeUnit(), RoddierUnit(), DiffractionUnit(), ContractUnit(), BatchGuardUnit()});

  const std::vector<std::string> args = CommandLineArguments();
  // The last set named on the command line; ignored when a job is given.
  std::string StartSetFile = SetFileFromArgs(args);

  // A batch job must run on a machine without a display.
  const bool batch = ParseContractArgs(args).Batch;
  if (batch) TSkelvaneApplication::PrepareHeadlessPlatform();
  // Before anything is drawn (the About box's logo already is). Without that
  // one thread nothing can be drawn safely: the job ends here, with the
  // sentence, and without the exit's clean-up, which would wait for the
  // thread that never ran.
  if (batch && !TSkelvaneApplication::KeepOneDrawingThread()) {
    std::fprintf(stderr, "Skelvane: %s\n", OutOfMemorySentence());
    std::fflush(stderr);
    std::_Exit(1);
  }

  int exitCode = 0;
  {
    TSkelvaneApplication app(argc, argv);
    std::setlocale(LC_NUMERIC, "C");
    // Before any window exists, so that every window is fitted to the font
    // factor and every hint is readable.
    InstallFontFit();
    InstallWorkAreaFit();
    InstallHintWrapper();

    // Read once, here: what changes results is fixed for the whole run.
    const TRunSwitches switches = ReadRunSwitches();
    const TKelvoContract contract = ContractFromCommandLine();
    std::string heldSet;
    if (contract.Active && contract.Batch) {
      InstallBatchGuard(contract, "Skelvane");
      PrepareResultPictureFonts();
      try {
        // Every set kind runs as a batch job without a window.
        const TJobWorkFactory workOfKind = [&switches](TRoddierSetMethod) -> std::unique_ptr<TJobWork> {
          return NewSetJobWork(switches, GetVersionString());
        };
        exitCode = RunBatchJobContract(contract, GetVersionString(), workOfKind, &heldSet);
        BoundTheExitOfAFinishedJob(exitCode);
      } catch (...) {
        // A fault no handler caught: the exception report and code 1, as
        // for a fault inside the window's event loop.
        TExceptionInfo info;
        try {
          info = CurrentExceptionInfo();
        } catch (...) {
          info.ClassName = "unknown exception";
        }
        BatchGuardHandleException(info);
      }
    } else {
      std::unique_ptr<TMainForm> mainForm = std::make_unique<TMainForm>();
      mainForm->RunSwitches = switches;
      // The About box lives for the whole run, like the main window.
      mainForm->AboutBox = new TAbout(mainForm.get());
      if (contract.Active) {
        InstallBatchGuard(contract, "Skelvane");
        mainForm->StartContract(contract);
      } else if (!StartSetFile.empty()) {
        mainForm->OpenSetFromCommandLine(StartSetFile);
      } else {
        mainForm->show();
      }
      // Closing the main window, the only window left then, ends the loop.
      TSkelvaneApplication::exec();
      exitCode = mainForm->ExitCode;
      heldSet = mainForm->CurrentSetFile;
      // The window goes while the application and the units still exist.
      mainForm.reset();
    }
    // Test seam: which set the window or the job held at the end.
    const std::string report = EnvString("RODDIER_TEST_SET_REPORT");
    if (!report.empty()) {
      std::string ignored;
      WriteFileSafely(report, heldSet + "\n", ignored);
    }
    // Test seam: how many windows were built.
    const std::string windows = EnvString("RODDIER_TEST_WINDOW_REPORT");
    if (!windows.empty()) {
      std::string ignored;
      WriteFileSafely(windows, std::to_string(WindowsBuilt()) + "\n", ignored);
    }
  }
  StopProgramUnits();
  return exitCode;
}
