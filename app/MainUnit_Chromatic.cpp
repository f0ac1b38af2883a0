// Processing > Chromatic aberration: the chromatic window with the main
// window's instrument, defocus, solver settings and images. Only the channel
// wavelengths and weights typed there are kept for the next opening.
#include <exception>

#include "app/ChromaticFormUnit.h"
#include "app/KelvoMessages.h"
#include "app/MainUnit.h"

void TMainForm::mmChromaticClick() {
  ApplyGlobalSolverInputs();  // SOR stop tolerance and FFT threads, as for a calculation
  TSolverSettings settings;
  try {
    CollectSolverSettings(settings);
  } catch (const std::exception& e) {
    KelvoJobMessage("Solver settings", e.what(), TMsgDlgType::mtError, mbOK);
    return;
  }
  TChromaticForm form(this);
  form.SetupFromMainWindow(EditFloat(edApertureMm, 200), EditFloat(edFocalLengthMm, 1000),
                           EditFloat(edPixelSizeUm, 2.9), EditFloat(edBinning, 1.0),
                           EditFloat(edCentralObstructionPct, 0), settings);
  form.SetDefocus(EditFloat(edDefocusMm, 0));
  // The channel wavelengths and weights typed at the last opening stay.
  form.SetSpectralTexts(ChromaticSpectralTexts);
  if (!Pair.IntraPath.empty() || !Pair.ExtraPath.empty()) {
    try {
      form.LoadColourPair(Pair.IntraPath, Pair.ExtraPath);
    } catch (const std::exception& e) {
      form.NoteSourceNotTaken(e.what());
    }
  }
  if (TestChromaticHook)
    TestChromaticHook(form);
  else
    form.exec();
  ChromaticSpectralTexts = form.SpectralTexts();
}
