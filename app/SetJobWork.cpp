// A set of any kind run as a batch job without a window.
#include "app/SetJobWork.h"

#include <QDateTime>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <exception>
#include <thread>
#include <tuple>

#include "analyses/AnalysisImageChecks.h"
#include "analyses/DiffractionProtocol.h"
#include "analyses/FullFrameSetLines.h"
#include "analyses/MultiFrameSetLines.h"
#include "analyses/MultiFrameSorStart.h"
#include "analyses/MultiFrameUnit.h"
#include "analyses/MultiPlaneWorker.h"
#include "app/JobStop.h"
#include "app/JobWorkShared.h"
#include "app/KelvoMessages.h"
#include "app/MultiFrameFormState.h"
#include "app/MultiPlaneJobWork.h"
#include "app/RoddierSetFields.h"
#include "app/RoddierSetFile.h"
#include "app/SetSectionChecks.h"
#include "app/ShownResultGrade.h"
#include "diffraction/DiffractionData.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/ConfigPaths.h"
#include "imaging/FftService.h"
#include "imaging/FrameCalibration.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "imaging/RunControl.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"
#include "presentation/ResultsUnit.h"
#include "presentation/WavefrontMapKinds.h"
#include "roddier/MeasurementReliability.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSor.h"

// The program's reader of the pictures FITS and the raster readers do not take.
void LoadPictureThroughQt(const std::string& fileName, TDoubleImage& image);

namespace {

// The items of the window's mode selector, in the order of the set's Mode.
const char* const kModeTexts[] = {"SOR Neumann (fast)", "DM (Diffraction Model)"};

// The control that ticks an option on or off, as the set's settings hold it.
bool OptionTicked(const TRoddierSetSettings& settings, const char* control) {
  TRoddierSetSettings st = settings;  // the table's accessors take a record they may change
  for (const TSetField& f : SetFields())
    if (f.Flag && f.Control && std::string(f.Control) == control) return *f.Flag(st);
  return false;
}

// The long part of the calculation runs on this thread inside the job's run,
// so that the job's stop reaches it.
void RunInsideTheJob(const std::function<void(TRunControl&)>& job) {
  TRunControl control;
  control.SetOuter(CurrentRunControl());
  TRunControlScope scope(control);
  job(control);
}

// The positions of the results page's Ronchigram defocus slider: where a
// new result puts it, and its end.
constexpr int kRonchiSliderStart = 333, kRonchiSliderEnd = 1000;

// How often a running fit is looked after (stop requests, the status).
constexpr int kWatchMs = 100;

// The share of a run's time that measuring its transforms may add at its end.
constexpr double kWisdomMeasureShare = 0.15;

}  // namespace

TSetJob::TSetJob(const TRunSwitches& switches, const std::string& versionText)
    : switches_(switches), versionText_(versionText), resultSorOmega_(std::nan("")) {
  Pair.FallbackLoader = LoadPictureThroughQt;
}

void TSetJob::NoteUnreadableSetValues(const TIniDocument& set) {
  setValueWarnings_.clear();
  // An option that is off leaves its values alone: the fields of an unticked
  // box, and the DM settings of a set that runs no DM fit.
  std::string model;
  const bool dm = Pair.Settings.Solver.Mode == 1 ||
                  (method_ == TRoddierSetMethod::smMultiFrame && FindSetOption(multiFrameOptions_, "Model", model) &&
                   SameText(Trim(model), "DM")) ||
                  (method_ == TRoddierSetMethod::smFullFrame && FindSetOption(fullFrameOptions_, "Model", model) &&
                   Trim(model) == "1");
  const TRoddierSetSettings& settings = Pair.Settings;
  const auto matters = [&settings, dm](const TSetField& f) {
    if (f.MattersWhen && !OptionTicked(settings, f.MattersWhen)) return false;
    return !f.DmOnly || dm;
  };
  TSetFieldCheck check;
  CheckSetFieldValues(set, matters, check);
  for (const TSetFieldNote& note : check.Notes)
    setValueWarnings_.emplace_back(note.Field && note.Field->Control ? note.Field->Control : "", note.Text);
  if (ReadSetFlag(set, "Registration", "PhotometricCalibration", false) && !FrameCalibrationActive())
    setValueWarnings_.emplace_back("cbPhotometricCalibration",
                                   "set value PhotometricCalibration \"1\" finds no calibration frames: the images "
                                   "are not calibrated");
  for (const std::string& note : SetRepeatNotes(set)) setValueWarnings_.emplace_back("", note);
  setValueRefusal_ = check.Refusal;
  Pair.FallbackFields.clear();
  for (const auto& [field, text] : setValueWarnings_)
    if (!field.empty()) Pair.FallbackFields.push_back(field);
}

std::string TSetJob::SetValueWarningsText() const {
  std::string text;
  for (const auto& [field, note] : setValueWarnings_) text += (text.empty() ? "" : "; ") + note;
  return text;
}

bool TSetJob::OpenSet(const std::string& setFile, std::string& errorText) {
  errorText.clear();
  if (!FileExists(setFile)) {
    errorText = "set not found: " + setFile;
    return false;
  }
  const std::string fullName = ExpandFileName(setFile);
  const std::string setDir = ExtractFileDir(fullName);
  TIniDocument set;
  if (!LoadSetDocument(fullName, set, errorText)) return false;
  TRoddierSetMethod method;
  if (!ReadSetMethod(set, method)) {
    errorText = "unknown method of the set: " + set.ReadString("Set", "Method");
    return false;
  }
  // Everything the set needs from outside is checked before anything changes.
  std::string intraFile, extraFile;
  std::vector<std::string> frameLines;
  TIniDocument task;
  switch (method) {
    case TRoddierSetMethod::smPair:
      if (!ReadPairImages(set, setDir, intraFile, extraFile, errorText)) return false;
      break;
    case TRoddierSetMethod::smMultiPlane: {
      outputRefusal_.clear();
      taskPath_ = Contract.Active && !Contract.OutDir.empty()
                      ? IncludeTrailingPathDelimiter(Contract.OutDir) + "multiplane_task.mpd"
                      : PrivateTempDirectory() + "Skelvane_set.mpd";
      if (!ExportMultiPlaneTask(set, setDir, taskPath_, errorText, &task)) {
        // A set that builds its task, whose copy the output folder refused,
        // was read: the job's outputs failed, not its set.
        TIniDocument built;
        std::string ignored;
        if (Contract.Active && BuildMultiPlaneTask(set, setDir, built, ignored)) outputRefusal_ = errorText;
        return false;
      }
      break;
    }
    case TRoddierSetMethod::smFullFrame:
      if (!ReadPairImages(set, setDir, intraFile, extraFile, errorText)) return false;
      break;
    case TRoddierSetMethod::smMultiFrame:
      if (!ReadImageList(set, setDir, frameLines, errorText)) return false;
      break;
  }
  fullFrameIntra_.clear();
  fullFrameExtra_.clear();
  fullFrameOptions_.clear();
  if (method == TRoddierSetMethod::smFullFrame) {
    fullFrameIntra_ = intraFile;
    fullFrameExtra_ = extraFile;
    for (const auto& [key, value] : set.SectionValues("FullFrame")) fullFrameOptions_.push_back(key + "=" + value);
  }
  frameLines_ = frameLines;
  multiFrameOptions_.clear();
  if (method == TRoddierSetMethod::smMultiFrame)
    for (const auto& [key, value] : set.SectionValues("MultiFrame")) multiFrameOptions_.push_back(key + "=" + value);
  method_ = method;
  taskText_ = method == TRoddierSetMethod::smMultiPlane ? task.ToString() : std::string();

  Pair.Settings = DefaultPairSettings();
  Pair.ReadSettings(set);
  Pair.ApplyProgramWideChoices();
  // The set's frame calibration: its frames, and its switch where it has one
  // (a switch without frames stays off).
  TFrameCalibrationSettings calibration = GetFrameCalibrationSettings();
  TRoddierSetCalibFiles files;
  const bool fromSet = ReadSetCalibration(set, setDir, files);
  if (fromSet)
    for (int k = 0; k < kCalibrationFrameKindCount; ++k) calibration.FileLists[k] = files.Files[k];
  const bool hasSwitch = set.ValueExists("Registration", "PhotometricCalibration");
  if (hasSwitch) calibration.Enabled = ReadSetFlag(set, "Registration", "PhotometricCalibration", false);
  SetFrameCalibrationSettings(calibration, fromSet);
  Pair.Settings.Registration.PhotometricCalibration = hasSwitch && calibration.Enabled && FrameCalibrationActive();
  NoteUnreadableSetValues(set);
  openedSetText_ = set.ToString();
  currentSetFile_ = fullName;
  if (method != TRoddierSetMethod::smPair) return true;
  try {
    Pair.LoadIntraFile(intraFile);
    Pair.LoadExtraFile(extraFile);
  } catch (const std::exception& e) {
    errorText = ErrorMessageOf(e);
    Pair.ClearPair();
    return false;
  }
  return true;
}

TShownFullFrame ShownFullFrameOf(const TFullFrameStatistics& st) {
  TShownFullFrame shown;
  shown.AverageShown = true;
  shown.MeanRmsNm = st.MeanRmsNm;
  shown.MeanPvNm = st.MeanPvNm;
  shown.MeanStrehl = st.MeanStrehl;
  shown.StarsSolved = st.SolvedCount;
  shown.StarsSelected = st.SelectedCount;
  shown.StarsCandidates = st.StarCount;
  shown.RmsSpreadNm = st.RmsSpreadNm;
  return shown;
}

bool TSetJob::CheckSetSections() {
  setSectionWarnings_ = SetValueWarningsText();
  TIniDocument set;
  set.LoadFromString(openedSetText_);
  TSectionCheck check;
  check.Refusal = setValueRefusal_;  // the window's own keys come first in the set
  CheckSectionValues(
      SetImagesTable(),
      [&set](const std::string& key, std::string& value) {
        if (!set.ValueExists("Images", key)) return false;
        value = set.ReadString("Images", key);
        return true;
      },
      check);
  if (method_ == TRoddierSetMethod::smMultiFrame) {
    CheckSectionValues(
        MultiFrameSectionTable(),
        [this](const std::string& key, std::string& value) { return FindSetOption(multiFrameOptions_, key, value); },
        check);
    for (const std::string& section : set.Sections())
      if (section.rfind("Image", 0) == 0 && section.size() > 5 && section != "Images")
        CheckSectionValues(
            MultiFrameImageTable(),
            [&set, section](const std::string& key, std::string& value) {
              if (!set.ValueExists(section, key)) return false;
              value = set.ReadString(section, key);
              return true;
            },
            check, "[" + section + "]");
  }
  if (method_ == TRoddierSetMethod::smFullFrame)
    CheckSectionValues(
        FullFrameSectionTable(),
        [this](const std::string& key, std::string& value) { return FindSetOption(fullFrameOptions_, key, value); },
        check);
  if (method_ == TRoddierSetMethod::smMultiPlane) {
    TIniDocument task;
    task.LoadFromString(taskText_);
    const auto inTask = [&task](const std::string& section) -> TSectionLookup {
      return [&task, section](const std::string& key, std::string& value) {
        if (!task.ValueExists(section, key)) return false;
        value = task.ReadString(section, key);
        return true;
      };
    };
    CheckSectionValues(MultiPlaneOptionsTable(), inTask("Options"), check, "[MultiPlaneOptions]");
    CheckSectionValues(MultiPlaneMeasurementTable(), inTask("Measurement"), check, "[MultiPlaneMeasurement]");
    const long long planes = task.ReadInt64("Planes", "Count", 0);
    for (long long k = 1; k <= planes; ++k) {
      const std::string section = "Plane" + std::to_string(k);
      CheckSectionValues(MultiPlanePlaneTable(), inTask(section), check,
                         "of image " + ExtractFileName(task.ReadString(section, "File")));
    }
  }
  for (const std::string& w : check.Warnings) AppendNote(setSectionWarnings_, w);
  // A capped image count: only the first images are used.
  for (const auto& [key, cap] : check.Capped) {
    if (key != "Count") continue;
    std::vector<std::string> kept;
    long long images = 0;
    for (const std::string& line : frameLines_) {
      const std::string word = UpperCase(line.substr(0, line.find(' ')));
      if ((word == "INTRA" || word == "EXTRA") && ++images > cap) break;
      kept.push_back(line);
    }
    frameLines_ = kept;
  }
  if (check.Refusal.empty()) return true;
  if (Message().empty()) JobMessage = check.Refusal;
  return false;
}

void TSetJob::ShowStep(const TPairStepOutcome& step) {
  if (!step.Box.Caption.empty()) KelvoJobMessage(step.Box.Caption, step.Box.Text, step.Box.Type);
}

std::string TSetJob::Message() {
  if (JobMessage.empty()) JobMessage = CollectedMessage();
  return JobMessage;
}

bool TSetJob::Analyse(std::string& errorText) {
  setInputUnusable_.clear();
  if (!CheckSetSections()) return true;  // refused: the job ends with the sentence, no analysis runs
  if (method_ == TRoddierSetMethod::smMultiPlane) return AnalyseMultiPlane(errorText);
  if (method_ == TRoddierSetMethod::smFullFrame) {
    AnalyseFullFrame();
    return true;
  }
  if (method_ == TRoddierSetMethod::smMultiFrame) {
    AnalyseMultiFrame();
    return true;
  }
  AnalysePair();
  return true;
}

void TSetJob::AnalysePair() {
  // A pair has no image to spare: an image that carries no measurement ends
  // the job with the reason.
  for (const auto& [label, image, path] :
       {std::tuple<const char*, const TDoubleImage*, const std::string*>{"INTRA", &Pair.IntraImage, &Pair.IntraPath},
        {"EXTRA", &Pair.ExtraImage, &Pair.ExtraPath}}) {
    const std::string reason = UnusableImageReason(*image);
    // Pixels that are no numbers the pair's own disc measurement refuses,
    // with the sentence partners know.
    if (reason.empty() || reason == "holds pixels that are not finite numbers") continue;
    if (Message().empty())
      JobMessage =
          std::string(label) + " image " + ExtractFileName(*path) + " " + reason + ": the pair cannot be measured";
    return;
  }
  if (Pair.RegistrationEnabled()) ShowStep(Pair.Register());
  if (Message().empty() && !JobStopRequested(true)) Solve();
}

void TSetJob::Solve() {
  // One activity, as the window's Solve command: the profile starts anew and
  // the program-wide solver inputs are made current.
  ProfilerReset();
  Pair.ApplyProgramWideChoices();
  Pair.HasDmDiagnostics = false;
  if (Pair.CheckPairReady().empty()) {
    TProfileScope prep(TProfilePhase::ppPreparation);
    Pair.PrepareAutomaticInputs();
  }
  TPairStepOutcome step;
  const auto takeStamp = [this] {
    const TPairProvenance& p = Pair.Provenance;
    if (p.Stamped) {
      Shown.Provenance.Source = p.Source;
      Shown.Provenance.Backend = p.Backend;
      Shown.Provenance.Time = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss").toStdString();
      Shown.Provenance.ModeIndex = p.ModeIndex;
      Shown.Provenance.SorResidual = p.SorResidual;
      Shown.Provenance.Summary = p.Summary;
      Shown.Provenance.Inputs = p.Inputs;
      Shown.Provenance.InputsShort = p.InputsShort;
      resultNotes_.clear();
    }
    if (Pair.Checked) {
      resultWarning_ = Pair.ResultWarning;
      pairGeometry_ = Pair.PairGeometry;
    }
  };
  try {
    step = Pair.Solve(RunInsideTheJob);
    takeStamp();
    if (!step.Done) {
      ShowStep(step);
      return;
    }
  } catch (const std::exception& e) {
    // A failure before the calculation proper is the job's fault report; the
    // fit's own failure (a stop among them) is the job's message.
    if (!Pair.Fitting) throw;
    takeStamp();
    KelvoJobMessage("Reconstruction error", ErrorMessageOf(e), TMsgDlgType::mtError);
    return;
  }
  Result = Pair.Result;
  resultNotes_ = Pair.ResultNotes;
  resultSorOmega_ = Pair.ResultSorOmega;
  HasResult = true;
  Shown.Analysis = TShownPair{};
  RefreshReliability();
  ComputeOpticalAnalysis();
}

bool TSetJob::AnalyseMultiPlane(std::string& errorText) {
  const std::string& outDir = Contract.OutDir;
  // The outputs need the instrument: a value no instrument has ends the job
  // as bad input before the fit, not as outputs that could not be written.
  {
    TInstrumentParams instrument;
    int defocusSign = 1;
    std::string instrumentError;
    if (!ReadPairInstrument(Pair.Settings, Pair.FallbackFields, instrument, defocusSign, instrumentError)) {
      if (Message().empty()) JobMessage = "instrument parameters: " + instrumentError;
      return true;
    }
  }
  // The task as built from the set when it was opened: the copy in the
  // output folder is an output, and whatever stands there now is not read.
  TDiffractionTaskData task;
  TIniDocument taskIni;
  taskIni.LoadFromString(taskText_);
  ReadDiffractionTask(task, taskIni, taskPath_);
  // Every used image is read before the fit: one that cannot be had ends the
  // job as a set that could not be opened, with the reason.
  std::vector<TDoubleImage> images(task.Planes.size());
  std::vector<TFitsHeader> headers(task.Planes.size());
  for (std::size_t i = 0; i < task.Planes.size(); ++i) {
    const TDiffractionTaskPlane& plane = task.Planes[i];
    if (!plane.Use) continue;
    if (!FileExists(plane.File)) {
      errorText = "image not found: " + plane.File;
      return false;
    }
    std::string note;
    bool loaded = false;
    try {
      Pair.LoadRawImage(plane.File, images[i], headers[i], note);
      loaded = images[i].Height() >= 1;
    } catch (const std::exception& e) {
      images[i] = TDoubleImage();
      headers[i] = TFitsHeader();
      note = ErrorMessageOf(e);
    }
    if (!loaded) {
      errorText = "Cannot load " + plane.File + (note.empty() ? std::string() : " (" + note + ")");
      return false;
    }
  }
  // Planes that carry no measurement are left out, named; clipped ones and
  // one file given twice are named. The notes go with the result's warnings.
  int usable = 0;
  std::vector<const TDoubleImage*> used(images.size(), nullptr);
  for (std::size_t i = 0; i < task.Planes.size(); ++i) {
    TDiffractionTaskPlane& plane = task.Planes[i];
    if (!plane.Use) continue;
    const std::string name = "plane " + ExtractFileName(plane.File);
    const std::string reason = UnusableImageReason(images[i]);
    if (!reason.empty()) {
      plane.Use = false;
      images[i] = TDoubleImage();
      AppendNote(setSectionWarnings_, name + " " + reason + ": left out");
      continue;
    }
    // A plane without a star (noise only) would only stretch the fit.
    double cx = 0, cy = 0;
    if (!RoughStarCentre(images[i], cx, cy)) {
      plane.Use = false;
      images[i] = TDoubleImage();
      AppendNote(setSectionWarnings_, name + " shows no star (no pixel 5 sigma above its border's level): left out");
      continue;
    }
    const std::string clipped = ClippedImageNote(images[i]);
    if (!clipped.empty()) AppendNote(setSectionWarnings_, name + " " + clipped);
    const std::string fits = FitsHeaderWarnings(headers[i], task.PixelSizeUm, task.Binning);
    if (!fits.empty()) AppendNote(setSectionWarnings_, name + ": " + fits);
    used[i] = &images[i];
    ++usable;
  }
  for (const auto& [a, b] : IdenticalImages(used))
    AppendNote(setSectionWarnings_, "planes " + ExtractFileName(task.Planes[a].File) + " and " +
                                        ExtractFileName(task.Planes[b].File) + " are one image given twice");
  // Copies of one image at several positions carry no defocus diversity.
  if (usable >= 2 && DistinctImageCount(used) < 2)
    setInputUnusable_ = Fmt("the %d planes are one image (the same file given %d times): they hold no defocus "
                            "diversity and the result means nothing",
                            usable, usable);
  if (usable < 2) {
    if (Message().empty())
      JobMessage = "Multi-plane diffraction: fewer than two planes carry a measurement (" + setSectionWarnings_ + ")";
    return true;
  }
  // The set's task runs as saved, on the worker thread. Meanwhile a stop
  // request (stop file, signal, the partner's end) reaches the fit's cancel
  // flag, and the status moves with the fit's progress reports, short of the
  // writing phase.
  task.Options.SorStart = SolveSorStartPair;
  TMultiPlaneWorker worker(task, images);
  images.clear();
  int shownPercent = 30;
  worker.Start(nullptr, nullptr);
  while (true) {
    std::this_thread::sleep_for(std::chrono::milliseconds(kWatchMs));
    if (worker.Ended()) break;
    if (JobStopRequested(true) || JobPartnerSeenGone()) worker.Stop();
    const int reports = worker.Control.Steps();
    const int percent = 30 + 59 * reports / (reports + 6);
    if (percent != shownPercent && !outDir.empty()) {
      shownPercent = percent;
      JobStatus(outDir, "analysing", percent, "");
    }
  }
  worker.Wait();

  std::string protocol;
  if (worker.Succeeded) {
    BuildDiffractionProtocol(protocol, worker.Task, worker.Diagnostics, worker.Result, currentSetFile_);
  } else {
    protocol = "ERROR: " + worker.ErrorText;
    if (Message().empty()) JobMessage = "Multi-plane diffraction: " + worker.ErrorText;
  }
  try {
    WriteBatchProtocol(taskPath_, protocol);
  } catch (const std::exception& e) {
    // The disk refused an output: the job ends as outputs not written.
    outputRefusal_ = ErrorMessageOf(e);
  }
  if (worker.Succeeded) TakeMultiPlaneResult(worker.Task, worker.Result, worker.Diagnostics);
  return true;
}

void TSetJob::TakeMultiPlaneResult(const TDiffractionTaskData& task, const TWavefrontResult& result,
                                   const TDiffractionDiagnostics& diagnostics) {
  // The window takes the result over in a window cleared of every earlier one.
  Pair.ClearPair();
  resultSorOmega_ = std::nan("");
  resultNotes_.clear();
  resultWarning_.clear();
  Shown.Clear();
  Shown.Analysis = TShownMultiPlane{task, diagnostics, std::string()};
  Result = result;
  HasResult = true;
  StampResult("Multi-plane diffraction (joint fit)", diagnostics.Backend);
  TMultiPlaneShownLines lines = MultiPlaneShownLines(task);
  Shown.Provenance.Summary = lines.Summary;
  Shown.Provenance.Inputs = std::move(lines.Inputs);
  Shown.Provenance.InputsShort = std::move(lines.InputsShort);
  pairGeometry_ = MultiPlaneShownGeometry(task, diagnostics, ParseFloatDef(Pair.Settings.Instrument.DefocusMm, 0));
  RefreshReliability();
  ComputeOpticalAnalysis();
}

void TSetJob::AnalyseFullFrame() {
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string error;
  if (!ReadPairInstrument(Pair.Settings, Pair.FallbackFields, instrument, defocusSign, error)) {
    JobMessage = "FullFrame: instrument parameters: " + error;
    return;
  }
  if (fullFrameIntra_.empty() || fullFrameExtra_.empty()) {
    JobMessage = "FullFrame: Load both images first.";
    return;
  }
  const double obstruction = ParseFloatDef(Pair.Settings.Instrument.ObstructionPct, 0) / 100;
  TMultiFrameOptions multiFrame;
  MultiFrameOptionsOfSettings(Pair.Settings, multiFrame);
  TFullFrameOptions options;
  FullFrameOptionsFromMultiFrame(multiFrame, options);
  options.DiscDiameterPx = FullFrameSetDiscPx(openedSetText_);

  TFullFrameBatchResult run;
  // The job's stop reaches the analysis through the job's run.
  RunFullFrameBatch(fullFrameIntra_, fullFrameExtra_, fullFrameOptions_, instrument, obstruction, defocusSign, true,
                    options, run);
  if (!run.ResultsValid) {
    if (JobMessage.empty()) JobMessage = run.BatchError.empty() ? std::string("FullFrame: no result") : run.BatchError;
    return;
  }
  // What the checks of the frames found goes with the result's warnings and
  // its grade; the identical pair's sentence lowers the grade to LOW.
  if (!run.InputWarnings.empty()) setSectionWarnings_ += (setSectionWarnings_.empty() ? "" : "; ") + run.InputWarnings;
  setInputUnusable_ = run.UnusableInput;

  const TFullFrameStatistics& st = run.Statistics;
  pairGeometry_ = run.FieldGeometry;
  Result = run.FieldResult;
  resultWarning_.clear();
  const TShownFullFrame shown = ShownFullFrameOf(st);
  // The settings and images go back into the open set.
  fullFrameOptions_.clear();
  WriteFullFrameSetSettings(run.Settings, fullFrameOptions_);
  fullFrameIntra_ = run.IntraFileName;
  fullFrameExtra_ = run.ExtraFileName;
  StampResult("FullFrame (average of the solved stars)", SORMethodText());
  Shown.Provenance.Summary = Fmt("Full-frame field average of %d of %d selected stars, model %s", st.SolvedCount,
                                 st.SelectedCount, run.Settings.Model == 1 ? "DM (diffraction model)" : "SOR (TIE)");
  Shown.Provenance.Inputs = {"INTRA frame " + run.IntraFileName, "EXTRA frame " + run.ExtraFileName};
  Shown.Provenance.InputsShort = {"INTRA frame " + ExtractFileName(run.IntraFileName),
                                  "EXTRA frame " + ExtractFileName(run.ExtraFileName)};
  std::vector<std::string> lines;
  BuildFullFrameProtocol(run, lines);
  resultNotes_.clear();
  for (const std::string& line : lines) resultNotes_ += line + "\r\n";
  HasResult = true;
  Shown.Analysis = shown;
  RefreshReliability();
  ComputeOpticalAnalysis();
}

void TSetJob::AnalyseMultiFrame() {
  TInstrumentParams instrument;
  int defocusSign = 1;
  std::string error;
  if (!ReadPairInstrument(Pair.Settings, Pair.FallbackFields, instrument, defocusSign, error)) {
    JobMessage = "MultiFrame: instrument parameters: " + error;
    return;
  }
  const double defaultDisc = ParseFloatDef(Pair.Settings.Instrument.DiscDiameterPx, 0);
  if (defaultDisc < 0 || (defaultDisc > 0 && defaultDisc <= 4)) {
    JobMessage = "Disc diameter: Enter 0 for automatic detection or a default diameter greater than 4 px.";
    return;
  }
  TMultiFrameOptions options;
  MultiFrameOptionsOfSettings(Pair.Settings, options);
  ReadMultiFrameSetOptions(multiFrameOptions_, options);
  const double obstruction = ParseFloatDef(Pair.Settings.Instrument.ObstructionPct, 0) / 100;

  // A set too large for the memory is refused before its frames are loaded,
  // with the figures, instead of growing until the system ends the job.
  {
    std::vector<std::string> files;
    for (const std::string& line : frameLines_) {
      std::string keyword, argument;
      SplitFrameLine(line, keyword, argument);
      if (keyword == "INTRA" || keyword == "EXTRA") files.push_back(argument);
    }
    const std::string refusal = MultiFrameMemoryRefusal(files, AvailableMemoryBytes());
    if (!refusal.empty()) {
      JobMessage = "MultiFrame: " + refusal;
      return;
    }
  }
  TRoddierFrameArray frames;
  std::vector<std::string> log;
  InstallMultiFramePictureReader();
  ImportMultiFrameLines(frameLines_, defaultDisc, frames, log);
  const std::string loadErrors = BatchLoadErrorsText(log);
  // A frame that carries no measurement is left out, named; a clipped one, a
  // cube or mosaic read as one grey plane and one file given twice are named.
  // The notes go with the result's warnings; an INTRA frame that is an EXTRA
  // frame carries no defocus signal, and the grade falls to LOW.
  std::vector<const TDoubleImage*> used(frames.size(), nullptr);
  for (std::size_t i = 0; i < frames.size(); ++i) {
    TRoddierFrame& f = frames[i];
    if (!f.Use) continue;
    ThrowIfCalculationStopped();
    const std::string name = "frame " + ExtractFileName(f.FileName);
    const std::string reason = UnusableImageReason(f.Image);
    if (!reason.empty()) {
      f.Use = false;
      AppendNote(setSectionWarnings_, name + " " + reason + ": left out");
      continue;
    }
    const std::string clipped = ClippedImageNote(f.Image);
    if (!clipped.empty()) AppendNote(setSectionWarnings_, name + " " + clipped);
    const std::string fits = FitsHeaderWarnings(f.Header, instrument.PixelSizeUm, instrument.Binning);
    if (!fits.empty()) AppendNote(setSectionWarnings_, name + ": " + fits);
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
      if (setInputUnusable_.empty())
        setInputUnusable_ = "the INTRA frame and the EXTRA frame " + names +
                            " are one image (the same file twice?): such a pair holds no defocus signal";
    } else {
      twice.push_back(names);
    }
  }
  if (twice.size() == 1) AppendNote(setSectionWarnings_, "frames " + twice[0] + " are one image given twice");
  if (twice.size() > 1)
    AppendNote(setSectionWarnings_,
               SummarisedNotes(twice, "pairs of identical frames") + " (each one image given twice)");
  if (frames.empty()) {
    JobMessage = "MultiFrame: no image of the set could be loaded" +
                 (loadErrors.empty() ? std::string() : " (" + loadErrors + ")");
    return;
  }

  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  MultiFrameProgramVersion() = versionText_;
  try {
    RunMultiFrameAnalysis(frames, instrument, defaultDisc, obstruction, defocusSign, options, pairs, combined, st);
  } catch (const std::exception& e) {
    // The job's text is the failure's own sentence, which partners read as the
    // result's warning; the stack belongs to the test script's log only.
    const std::string message = Trim(ReplaceLineBreaks(ErrorMessageOf(e), " | "));
    JobMessage = message.empty() ? std::string("MultiFrame: no result") : message;
    return;
  }
  TakeMultiFrameResult(pairs, combined, st, instrument, obstruction, frames, loadErrors);
}

void TSetJob::TakeMultiFrameResult(const TRoddierPairResultArray& pairs, const TWavefrontResult& combined,
                                   const TMultiFrameStatistics& st, const TInstrumentParams& instrument,
                                   double obstruction, const TRoddierFrameArray& frames,
                                   const std::string& loadErrors) {
  TMultiFrameShownResult taken = MultiFrameShownResultOf(pairs, st, instrument, obstruction, frames, loadErrors);
  pairGeometry_ = taken.Geometry;
  Result = combined;
  resultWarning_ = st.Warnings;
  StampResult("MultiFrame (combined map)", st.Backends);
  Shown.Provenance.Summary = taken.Summary;
  Shown.Provenance.Inputs = std::move(taken.Inputs);
  Shown.Provenance.InputsShort = std::move(taken.InputsShort);
  HasResult = true;
  Shown.Analysis = std::move(taken.Shown);
  RefreshReliability();
  ComputeOpticalAnalysis();
}

void TSetJob::StampResult(const std::string& source, const std::string& backend) {
  Shown.Provenance.Source = source;
  Shown.Provenance.Backend = backend;
  Shown.Provenance.Time = QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss").toStdString();
  Shown.Provenance.ModeIndex = std::clamp(Pair.Settings.Solver.Mode, 0, 1);
  Shown.Provenance.SorResidual = SORResidual();
  resultNotes_.clear();
}

TResultWarningSources TSetJob::WarningSources() const {
  TResultWarningSources sources;
  sources.JobStartNote = JobStartNote;
  // The pair's texts only with a pair's result, as only a pair's are read.
  if (Shown.Is(TShownAnalysis::saPair)) {
    TInstrumentParams instrument;
    int sign = 1;
    std::string err;
    if (!ReadPairInstrument(Pair.Settings, Pair.FallbackFields, instrument, sign, err)) {
      instrument = TInstrumentParams{};
      sign = 1;
    }
    sources.FitsWarnings = PairFitsWarnings(Pair.IntraHeader, Pair.ExtraHeader, instrument, sign);
    sources.SetValueWarnings = SetValueWarningsText();
    sources.PairInputUnusable = Pair.PairInputUnusable;
    sources.PairInputWarning = Pair.PairInputWarning;
  }
  sources.ResultWarning = resultWarning_;
  sources.SetSectionWarnings = setSectionWarnings_;
  sources.SetInputUnusable = setInputUnusable_;
  sources.Geometry = pairGeometry_;
  sources.ResultFilteredRmsNm = Result.FilteredRmsNm;
  return sources;
}

void TSetJob::RefreshReliability() {
  TRoddierReliabilityInput input;
  ShownReliabilityInput(Shown, WarningSources(), input);
  reliabilityGrade_ = GradeReliability(input);
  reliabilityText_ = ReliabilityText(input);
}

void TSetJob::ComputeOpticalAnalysis() {
  // The PSF and MTF of the shown map, as the window's results page computes
  // them; a value it cannot use leaves the pictures out.
  analysed_ = false;
  ClearOpticalAnalysis(analysis_);
  const TRoddierSetInstrument& ins = Pair.Settings.Instrument;
  const double wl = ParseFloatDef(ins.WavelengthNm, 555), ap = ParseFloatDef(ins.ApertureMm, 0),
               fl = ParseFloatDef(ins.FocalLengthMm, 0);
  double defocus = ParseFloatDef(ins.DefocusMm, 0);
  if (!(defocus > 0)) defocus = std::fabs(pairGeometry_.DefocusMm);
  if (!(wl > 0) || !(ap > 0) || !(fl > 0) || !(defocus > 0)) return;
  // The Ronchigram's defocus slider starts a third of the way out of its
  // range of three times the pair's defocus.
  ronchiDefocusMm_ = kRonchiSliderStart * std::fabs(3 * defocus) / kRonchiSliderEnd;
  TWavefrontResult shown;
  bool useFiltered = false;
  std::string err;
  ShownMapOfKind(Result, static_cast<TMapKind>(std::clamp(Pair.Settings.Display.MapKind, 0, 3)), shown, useFiltered,
                 err);
  try {
    ComputePsfAndMtf(shown, useFiltered, wl, ap, fl, analysis_);
    analysed_ = analysis_.Valid;
  } catch (const std::exception&) {
    ClearOpticalAnalysis(analysis_);
  }
}

TResultExportInputs TSetJob::ExportInputs(TWavefrontResult& shown) const {
  TResultExportInputs in;
  const TRoddierSetSettings& st = Pair.Settings;
  in.VersionText = versionText_;
  in.ProvenanceTime = Shown.Provenance.Time;
  in.ProvenanceSource = Shown.Provenance.Source;
  in.ProvenanceBackend = Shown.Provenance.Backend;
  if (!switches_.Set.empty()) in.RunSwitchesText = switches_.Text();
  in.ShownResultSummary = Shown.Provenance.Summary;
  in.ShownResultInputs = Shown.Provenance.Inputs;
  in.ResultOrigin = Shown.Kind();
  in.ModeText = kModeTexts[std::clamp(st.Solver.Mode, 0, 1)];
  in.ReliabilityText = HasResult ? reliabilityText_ : std::string();
  in.ReliabilityGrade = reliabilityGrade_;
  const TShownMultiFrame* mf = Shown.As<TShownMultiFrame>();
  if (mf && mf->PairsUsed >= 2 && mf->PairRmsSemNm > 0) in.RmsUncertaintyNm = mf->PairRmsSemNm;
  in.Warnings = ShownResultWarnings(Shown, WarningSources());
  PairSolverSettings(st, in.Solver);
  in.SolverKnown = true;
  in.SorOmega = resultSorOmega_;
  in.RegistrationEnabled = st.Registration.Enabled;
  in.RegistrationMethodText =
      RegistrationMethodName(static_cast<TRegistrationMethod>(std::clamp(st.Registration.Method, 0, 2)));
  in.SubPixelText = st.Registration.SubPixelStep;
  in.CompensateStar = st.Instrument.CompensateStar;
  in.StarDistanceText = st.Instrument.ArtificialStarDistanceM;
  in.Geometry = pairGeometry_;
  in.IntraPath = Pair.IntraPath;
  in.ExtraPath = Pair.ExtraPath;
  if (mf) {
    in.MultiFrame = mf->Statistics;
    in.MultiFrameLoadErrors = mf->LoadErrors;
  }

  int defocusSign = 1;
  in.InstrumentKnown = ReadPairInstrument(st, Pair.FallbackFields, in.Instrument, defocusSign, in.InstrumentError);
  in.MapKind = static_cast<TMapKind>(std::clamp(st.Display.MapKind, 0, 3));
  in.HasResult = HasResult;
  in.Result = &Result;
  std::string err;
  ShownMapOfKind(Result, in.MapKind, shown, in.UseFiltered, err);
  in.Shown = &shown;
  if (!MapRmsPv(shown, in.UseFiltered, in.ShownRmsNm, in.ShownPvNm)) {
    in.ShownRmsNm = Result.FilteredRmsNm;
    in.ShownPvNm = Result.FilteredPvNm;
  }
  in.MapReport = ShownMapReport(Result, in.MapKind);
  in.ResultNotes = resultNotes_;
  in.ResultWarning = resultWarning_;
  in.PairWarnings = {SetValueWarningsText(), Pair.PairInputUnusable, Pair.PairInputWarning};
  TakeFullFrameFigures(Shown, in);
  in.FullFrameIntra = fullFrameIntra_;
  in.FullFrameExtra = fullFrameExtra_;
  if (const TShownMultiPlane* mp = Shown.As<TShownMultiPlane>()) {
    in.MultiPlaneTask = &mp->Task;
    in.MultiPlaneDiagnostics = &mp->Diagnostics;
    in.MultiPlaneProtocol = mp->Protocol;
  }

  in.PictureWavelengthNm = ParseFloatDef(st.Instrument.WavelengthNm, 555);
  in.DoublePass = st.Instrument.Autocollimation;
  in.Analysis = analysed_ ? &analysis_ : nullptr;
  in.ApertureMm = ParseFloatDef(st.Instrument.ApertureMm, 0);
  in.FocalLengthMm = ParseFloatDef(st.Instrument.FocalLengthMm, 0);
  // The Ronchigram as the results page starts it: 10 lines per mm.
  in.RonchiDensity = 10;
  in.RonchiDefocusMm = analysed_ ? ronchiDefocusMm_ : 0;
  return in;
}

namespace {

class TSetJobWork : public TJobWork {
 public:
  TSetJobWork(const TRunSwitches& switches, const std::string& versionText) : job_(switches, versionText) {
    // A missing or unreadable wisdom file leaves FFTW to plan anew.
    try {
      ImportFFTWWisdom(FftWisdomFile(false));
    } catch (const std::exception&) {
    }
  }

  void Begin(const TKelvoContract& contract, const std::string& startNote) override {
    job_.Contract = contract;
    job_.JobStartNote = startNote;
    job_.JobMessage.clear();
  }
  bool OpenSet(const std::string& setFile, std::string& errorText) override { return job_.OpenSet(setFile, errorText); }
  bool Analyse(std::string& errorText) override { return job_.Analyse(errorText); }
  std::string Message() override { return job_.Message(); }
  void SetMessage(const std::string& text) override { job_.JobMessage = text; }
  bool HasResult() const override { return job_.HasResult; }
  double ResultRmsNm() const override { return job_.Result.FilteredRmsNm; }
  bool WriteOutputs(std::string& errorText, bool& failedByResult) override {
    TWavefrontResult shown;
    return WriteJobOutputs(job_.ExportInputs(shown), job_.Contract, errorText, failedByResult);
  }
  std::string OutputRefusal() const override { return job_.OutputRefusal(); }
  void Finish(int code, bool partnerGone) override {
    // Measuring the transforms the run estimated gets a share of the run's
    // own time; a stopped job ends at once. A wisdom file that cannot be
    // written only costs planning time next run.
    const bool stopped = code == 4 || partnerGone;
    try {
      ExportFFTWWisdomWithin(FftWisdomFile(true), stopped ? 0.0 : kWisdomMeasureShare * ElapsedMilliseconds());
    } catch (const std::exception&) {
    }
  }

 private:
  TSetJob job_;
};

}  // namespace

std::unique_ptr<TJobWork> NewSetJobWork(const TRunSwitches& switches, const std::string& versionText) {
  return std::make_unique<TSetJobWork>(switches, versionText);
}
