// The multi-frame analysis of an opened multi-frame set, run unattended by a
// batch job: the set's frame lines and option lines, the main window's
// instrument and solver settings, the analysis itself, and the combined result
// taken over as the window's result so that the job writes it like any other.
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QLineEdit>
#include <QTabWidget>
#include <QTimer>
#include <QToolButton>

#include <algorithm>
#include <cmath>
#include <exception>
#include <memory>

#include "analyses/AnalysisImageChecks.h"
#include "analyses/MultiFrameSetLines.h"
#include "analyses/MultiFrameUnit.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/MultiFrameFormState.h"
#include "app/MultiFrameFormUnit.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/FitsSimple.h"
#include "imaging/KelvoErrors.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore_Advanced.h"

void TMainForm::CollectMultiFrameOptions(TMultiFrameOptions& o) const {
  DefaultMultiFrameOptions(o);
  const bool autocollimation = cbAutocolimation && cbAutocolimation->isChecked();
  o.Model = rbMode && rbMode->ItemIndex() == 1 ? mfmDiffraction : mfmSOR;
  o.Iterations = std::clamp(EditInt(edIterations, 2500), 100, 30000);
  o.ZernikeOrder = ClampZernikeOrder(EditInt(edZernikeOrder, 8));
  TAdvancedOptions& a = o.Advanced;
  a.SORIterations = o.Iterations;
  a.ZernikeOrder = o.ZernikeOrder;
  a.MaxPasses = std::max(1, EditInt(edIterations_Adv, 3));
  a.InitialStepNm = EditFloat(edIniStep, 1.0);
  a.MinStepNm = EditFloat(edMinStep, 0.5);
  a.GridSize = EditInt(edGridSize, 0);
  a.IncludeDefocus = false;
  a.DefocusSign = cbDefocusSign && cbDefocusSign->currentIndex() == 1 ? -1 : 1;
  a.Autocollimation = autocollimation;
  // The boxes list the modes that are kept.
  o.RemoveTilt = a.RemoveTilt = !(cbRemoveTilt && cbRemoveTilt->isChecked());
  o.RemoveDefocus = a.RemoveDefocus = !(cbRemoveDefocus && cbRemoveDefocus->isChecked());
  o.RemoveComa = a.RemoveComa = !(cbRemoveComa && cbRemoveComa->isChecked());
  o.RemoveAstigmatism = a.RemoveAstigmatism = !(cbRemoveAstigmatism && cbRemoveAstigmatism->isChecked());
  o.RemoveSpherical = a.RemoveSpherical = !(cbRemoveSpherical && cbRemoveSpherical->isChecked());
  ReadAdvancedOptionControls(a);
  o.MaxShiftPx = std::clamp(EditInt(edMaxShift, 40), 0, 250);
  o.SubPixelStep = std::clamp(EditFloat(edSubPixel, 0.05), 0.02, 1.0);
  o.RotateExtra180 = cbRotateExtra180 && cbRotateExtra180->isChecked();
  o.UseRegistration = cbZarovnat && cbZarovnat->isChecked();
  o.AutoCollimation = autocollimation;
  o.SubPixelRadius = 1;
  o.SORRelaxation = a.SORRelaxation = kDefaultSorRelaxation;
  if (ComboRegMethod && ComboRegMethod->currentIndex() >= 0)
    o.RegistrationMethod = static_cast<TRegistrationMethod>(std::clamp(ComboRegMethod->currentIndex(), 0, 2));
  o.ArtificialStarDistanceM = 0;
  if (cbCompensateStar && cbCompensateStar->isChecked() && !autocollimation)
    o.ArtificialStarDistanceM = std::max(0.0, EditFloat(edArtificialStarDistanceM, 0));
}

bool TMainForm::RunMultiFrameBatch() {
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string error;
  if (!ReadInstrumentParams(instrument, defocusSign, error)) {
    JobMessage = "MultiFrame: instrument parameters: " + error;
    return false;
  }
  const double defaultDisc = EditFloat(edDiskDiameterPx, 0);
  if (defaultDisc < 0 || (defaultDisc > 0 && defaultDisc <= 4)) {
    JobMessage = "Disc diameter: Enter 0 for automatic detection or a default diameter greater than 4 px.";
    return false;
  }
  TMultiFrameOptions options;
  CollectMultiFrameOptions(options);
  ReadMultiFrameSetOptions(SetMultiFrameOptions, options);
  const double obstruction = EditFloat(edCentralObstructionPct, 0) / 100;

  // A set too large for the memory is refused before its frames are loaded,
  // with the figures, instead of growing until the system ends the job.
  {
    std::vector<std::string> files;
    for (const std::string& line : SetFrameLines) {
      std::string keyword, argument;
      SplitFrameLine(line, keyword, argument);
      if (keyword == "INTRA" || keyword == "EXTRA") files.push_back(argument);
    }
    const std::string refusal = MultiFrameMemoryRefusal(files, AvailableMemoryBytes());
    if (!refusal.empty()) {
      JobMessage = "MultiFrame: " + refusal;
      return false;
    }
  }
  TRoddierFrameArray frames;
  std::vector<std::string> log;
  InstallMultiFramePictureReader();
  ImportMultiFrameLines(SetFrameLines, defaultDisc, frames, log);
  const std::string loadErrors = BatchLoadErrorsText(log);
  // A frame that carries no measurement is left out, named; a clipped one, a
  // cube or mosaic read as one grey plane and one file given twice are named.
  // The notes go with the result's warnings; an INTRA frame that is an EXTRA
  // frame carries no defocus signal, and the grade falls to LOW.
  auto note = [&](const std::string& text) { SetSectionWarnings += (SetSectionWarnings.empty() ? "" : "; ") + text; };
  std::vector<const TDoubleImage*> used(frames.size(), nullptr);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    TRoddierFrame& f = frames[i];
    if (!f.Use) continue;
    ThrowIfCalculationStopped();
    const std::string name = "frame " + ExtractFileName(f.FileName);
    const std::string reason = UnusableImageReason(f.Image);
    if (!reason.empty()) {
      f.Use = false;
      note(name + " " + reason + ": left out");
      continue;
    }
    const std::string clipped = ClippedImageNote(f.Image);
    if (!clipped.empty()) note(name + " " + clipped);
    const std::string fits = FitsHeaderWarnings(f.Header, instrument.PixelSizeUm, instrument.Binning);
    if (!fits.empty()) note(name + ": " + fits);
    used[i] = &f.Image;
  }
  // Copies of one frame: every one named when they are few, counted with the
  // first few when there are thousands.
  std::vector<std::string> twice;
  for (const auto& [a, b] : IdenticalImages(used)) {
    const TRoddierFrame& x = frames[static_cast<std::size_t>(a)];
    const TRoddierFrame& y = frames[static_cast<std::size_t>(b)];
    const std::string names = ExtractFileName(x.FileName) + " and " + ExtractFileName(y.FileName);
    if (x.Side != y.Side) {
      if (SetInputUnusable.empty())
        SetInputUnusable = "the INTRA frame and the EXTRA frame " + names +
                           " are one image (the same file twice?): such a pair holds no defocus signal";
    } else {
      twice.push_back(names);
    }
  }
  if (twice.size() == 1) note("frames " + twice[0] + " are one image given twice");
  if (twice.size() > 1) note(SummarisedNotes(twice, "pairs of identical frames") + " (each one image given twice)");
  if (frames.empty()) {
    JobMessage = "MultiFrame: no image of the set could be loaded" +
                 (loadErrors.empty() ? std::string() : " (" + loadErrors + ")");
    return false;
  }
  QApplication::processEvents();

  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  MultiFrameProgramVersion() = VersionText;
  try {
    RunMultiFrameAnalysis(frames, instrument, defaultDisc, obstruction, defocusSign, options, pairs, combined, st);
  } catch (const std::exception& e) {
    // The job's text is the failure's own sentence, which partners read as the
    // result's warning; the stack belongs to the test script's log only.
    const std::string message = Trim(ReplaceLineBreaks(ErrorMessageOf(e), " | "));
    JobMessage = message.empty() ? std::string("MultiFrame: no result") : message;
    return false;
  }

  TakeMultiFrameResult(pairs, combined, st, instrument, obstruction, frames, loadErrors);
  return true;
}

void TMainForm::TakeMultiFrameResult(const TRoddierPairResultArray& pairs, const TWavefrontResult& combined,
                                     const TMultiFrameStatistics& st, const TInstrumentParams& instrument,
                                     double obstruction, const TRoddierFrameArray& frames,
                                     const std::string& loadErrors) {
  // The window's result is the combined map on the reference grid; its
  // geometry is that of the first accepted pair, at the reference radius and
  // the mean defocus of the accepted pairs.
  for (const auto& p : pairs)
    if (p.Used) {
      PairGeometry = p.Geometry;
      break;
    }
  if (st.ReferenceRadiusPx > 0) {
    PairGeometry.DiscRadiusPx = st.ReferenceRadiusPx;
    PairGeometry.DiscDiameterPx = 2 * st.ReferenceRadiusPx;
  } else {
    PairGeometry.DiscDiameterPx = st.DiscMeanPx;
    PairGeometry.DiscRadiusPx = st.DiscMeanPx / 2;
  }
  PairGeometry.Obstruction = obstruction;
  PairGeometry.DefocusMm = st.DefocusMeanMm;
  PairGeometry.DefocusSpecified = st.DiscDefocusPairs == 0;
  PairGeometry.FNumber = instrument.FocalLengthMm / instrument.ApertureMm;
  PairGeometry.EffectivePixelUm = instrument.PixelSizeUm * instrument.Binning;
  Result = combined;
  ResultWarning = st.Warnings;
  TShownMultiFrame shown;
  shown.PairsUsed = st.PairsUsed;
  shown.PairsTotal = st.PairsTotal;
  shown.PairRmsSemNm = st.PairRmsSEMNm;
  shown.PairRmsCI95Nm = st.PairRmsCI95Nm;
  shown.Warnings = st.Warnings;
  shown.LoadErrors = loadErrors;
  SetResultProvenance("MultiFrame (combined map)", st.Backends);
  // The protocol reaches the export as its own block, not as notes.
  shown.Statistics = std::make_shared<const TMultiFrameStatistics>(st);
  std::vector<std::string> files, inputs, shortInputs;
  for (const TRoddierFrame& f : frames) files.push_back(f.FileName);
  const std::vector<std::string> names = DistinguishingFileNames(files);
  auto frame = [&](const std::vector<std::string>& list, int i) {
    return i >= 0 && i < static_cast<int>(list.size()) ? list[i] : std::string("?");
  };
  for (const auto& p : pairs)
    if (p.Used) {
      inputs.push_back("pair " + frame(files, p.IntraIndex) + " / " + frame(files, p.ExtraIndex));
      shortInputs.push_back("pair " + frame(names, p.IntraIndex) + " / " + frame(names, p.ExtraIndex));
    }
  SetShownResultInputs(Fmt("Multi-frame combined map of %d of %d pairs, model %s", st.PairsUsed, st.PairsTotal,
                           MultiFrameModelLabel(st.Model)),
                       std::move(inputs), std::move(shortInputs));
  std::string summary;
  MultiFrameSummaryLine(summary, st);
  ShowAdviceText("Multi-image statistics: " + summary);
  HasResult = true;
  Shown.Analysis = std::move(shown);
  RefreshResultViews();
  SetStatus(summary);
}

void TMainForm::MultiFrameClick() {
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string error;
  if (!ReadInstrumentParams(instrument, defocusSign, error)) {
    if (PageControl && TabInstrument) PageControl->setCurrentWidget(TabInstrument);
    KelvoMessageBox("Instrument parameters", error, TMsgDlgType::mtError, mbOK);
    return;
  }
  const double defaultDisc = EditFloat(edDiskDiameterPx, 0);
  if (defaultDisc < 0 || (defaultDisc > 0 && defaultDisc <= 4)) {
    KelvoMessageBox("Disc diameter", "Enter 0 for automatic detection or a default diameter greater than 4 px.",
                    TMsgDlgType::mtError, mbOK);
    return;
  }
  const double obstruction = EditFloat(edCentralObstructionPct, 0) / 100;
  TMultiFrameOptions options;
  CollectMultiFrameOptions(options);
  ApplyGlobalSolverInputs();  // SOR stop tolerance and FFT threads, as for a calculation
  MultiFrameProgramVersion() = VersionText;
  TMultiFrameForm form(this, instrument, defaultDisc, obstruction, defocusSign, options);
  // A test script brings its own frames; otherwise the list this window last
  // held, or that of an opened multi-frame set.
  const std::string script = EnvString("RODDIER_TEST_MULTIFRAME");
  if (OpenedSetMethod == TRoddierSetMethod::smMultiFrame || !SetMultiFrameOptions.empty())
    form.ReadSetOptions(SetMultiFrameOptions);
  const bool kept = KeptMultiFrame && KeptMultiFrameLines == SetFrameLines && script.empty();
  if (kept)
    form.TakeOver(*KeptMultiFrame);
  else if (!SetFrameLines.empty() && script.empty())
    form.ImportFrameLines(SetFrameLines);
  if (TestMultiFrameHook)
    TestMultiFrameHook(form);
  else if (!script.empty())
    form.RunTestScript(script);
  else
    form.exec();
  TMultiFrameFormState& window = form.State;
  // The frames and options go back into the set lines, so that the window
  // shows them again when it is reopened and a set saves them; a list the
  // user cleared stays cleared, while a set's list whose files all failed to
  // load is kept.
  if (window.HasResult || !window.Frames.empty() || window.FramesEdited) {
    SetFrameLines = MultiFrameFrameLines(window.Frames, window.Instrument);
    form.WriteSetOptions(SetMultiFrameOptions);
    if (script.empty()) {
      auto keep = std::make_shared<TMultiFrameFormState>(window.Instrument, window.DefaultDiscPx, window.Obstruction,
                                                         window.DefocusSign, window.Options);
      keep->TakeOver(window);
      KeptMultiFrame = std::move(keep);
      KeptMultiFrameLines = SetFrameLines;
    }
  }
  if (!window.HasResult) return;
  ResetWindowState();
  TakeMultiFrameResult(window.PairResults, window.Combined, window.Statistics, instrument, obstruction, window.Frames,
                       BatchLoadErrorsText(window.Log));
  ShowInterferogram();
  ShowWavefrontProfile();
  if (PageControl && TabResults) PageControl->setCurrentWidget(TabResults);
  NoteResultChanged();
}

void TMainForm::TestMultiFrameTimerTimer() {
  tmTestMultiFrame->stop();
  std::vector<std::string> items;
  const std::string list = EnvString("RODDIER_TEST_INSTRUMENT");
  for (std::size_t start = 0; !list.empty() && start <= list.size();) {
    const std::size_t end = std::min(list.find(';', start), list.size());
    items.push_back(list.substr(start, end - start));
    start = end + 1;
  }
  if (items.size() >= 7) {
    QLineEdit* edits[] = {edApertureMm,     edFocalLengthMm,         edPixelSizeUm, edWavelengthNm,
                          edDiskDiameterPx, edCentralObstructionPct, edDefocusMm};
    for (int i = 0; i < 7; ++i)
      if (edits[i]) edits[i]->setText(QString::fromStdString(items[i]));
  }
  MultiFrameClick();
  close();
}
