// The multi-frame analysis of an opened multi-frame set, run unattended by a
// batch job: the set's frame lines and option lines, the main window's
// instrument and solver settings, the analysis itself, and the combined result
// taken over as the window's result so that the job writes it like any other.
#include <QApplication>

#include <algorithm>
#include <cmath>
#include <exception>

#include "analyses/MultiFrameSetLines.h"
#include "analyses/MultiFrameUnit.h"
#include "app/MainUnit.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore_Advanced.h"

void TMainForm::CollectMultiFrameOptions(TMultiFrameOptions& options) const {
  DefaultMultiFrameOptions(options);
  TSolverSettings settings;
  CollectSolverSettings(settings);
  options.Model = settings.UseDM ? mfmDiffraction : mfmSOR;
  options.Iterations = settings.SORIterations;
  options.ZernikeOrder = settings.ZernikeOrder;
  options.RotateExtra180 = settings.RotateExtra180;
  options.AutoCollimation = settings.Autocollimation;
  options.RemoveTilt = settings.RemoveTilt;
  options.RemoveDefocus = settings.RemoveDefocus;
  options.RemoveComa = settings.RemoveComa;
  options.RemoveAstigmatism = settings.RemoveAstigmatism;
  options.RemoveSpherical = settings.RemoveSpherical;
  options.Advanced.MaxPasses = settings.DMPasses;
  options.Advanced.InitialStepNm = settings.InitialStepNm;
  options.Advanced.MinStepNm = settings.MinStepNm;
  options.Advanced.GridSize = settings.GridSize;
  ReadAdvancedOptionControls(options.Advanced);
  ReadMultiFrameSetOptions(SetMultiFrameOptions, options);
}

bool TMainForm::RunMultiFrameBatch() {
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string error;
  if (!ReadInstrumentParams(instrument, defocusSign, error)) {
    JobMessage = "MultiFrame: instrument parameters: " + error;
    return false;
  }
  TMultiFrameOptions options;
  CollectMultiFrameOptions(options);
  const double obstruction = EditFloat(edCentralObstructionPct, 0) / 100;
  const double defaultDisc = std::max(0.0, EditFloat(edDiskDiameterPx, 0));

  TRoddierFrameArray frames;
  std::vector<std::string> log;
  ImportMultiFrameLines(SetFrameLines, defaultDisc, frames, log);
  MultiFrameLoadErrors = BatchLoadErrorsText(log);
  if (frames.empty()) {
    JobMessage = "MultiFrame: no image of the set could be loaded" +
                 (MultiFrameLoadErrors.empty() ? std::string() : " (" + MultiFrameLoadErrors + ")");
    return false;
  }
  QApplication::processEvents();

  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  MultiFrameProgramVersion() = VersionText;
  RunMultiFrameAnalysis(frames, instrument, defaultDisc, obstruction, defocusSign, options, pairs, combined, st);

  std::string protocol;
  BuildMultiFrameProtocol(protocol, st);
  // The window's result is the combined map on the reference grid; its
  // geometry is that of the first accepted pair at the reference radius.
  for (const auto& p : pairs)
    if (p.Used) {
      PairGeometry = p.Geometry;
      break;
    }
  PairGeometry.DiscRadiusPx = st.ReferenceRadiusPx;
  PairGeometry.DiscDiameterPx = 2 * st.ReferenceRadiusPx;
  Result = combined;
  ResultNotes = protocol;
  ResultWarning = st.Warnings;
  MultiFramePairsUsed = st.PairsUsed;
  MultiFramePairsTotal = st.PairsTotal;
  MultiFramePairRmsSemNm = st.PairRmsSEMNm;
  MultiFramePairRmsCI95Nm = st.PairRmsCI95Nm;
  MultiFrameWarnings = st.Warnings;
  StarAverageShown = false;
  HasResult = true;
  ResultOrigin = 2;
  RefreshResultViews();
  return true;
}
