// The program block: the units start in their fixed order, the command line
// decides between an empty window, a set to open and a job of Tarkwell, the
// event loop runs until the main window closes, and the units stop in reverse
// order.
#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "app/KelvoBatchGuard.h"
#include "app/GuiLayout.h"
#include "app/KelvoContract.h"
#include "app/KelvoFormFit.h"
#include "app/WorkAreaFit.h"
#include "app/MainUnit.h"
#include "app/uAbout.h"
#include "app/SkelvaneApplication.h"
#include "compute/ComputeUnits.h"
#include "diffraction/DiffractionUnits.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/KelvoErrors.h"
#include "imaging/ProgramUnits.h"
#include "roddier/RoddierUnits.h"

int main(int argc, char** argv) {
  StartProgramUnits({ImagingUnit(), ComputeUnit(), RoddierUnit(), DiffractionUnit(), ContractUnit(),
                     BatchGuardUnit()});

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

    std::unique_ptr<TMainForm> mainForm = std::make_unique<TMainForm>();
    // The About box lives for the whole run, like the main window.
    mainForm->AboutBox = new TAbout(mainForm.get());
    const TKelvoContract contract = ContractFromCommandLine();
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
    // Test seam: which set the window held at the end.
    const std::string report = EnvString("RODDIER_TEST_SET_REPORT");
    if (!report.empty()) {
      std::string ignored;
      WriteFileSafely(report, mainForm->CurrentSetFile + "\n", ignored);
    }
    // The window goes while the application and the units still exist.
    mainForm.reset();
  }
  StopProgramUnits();
  return exitCode;
}
