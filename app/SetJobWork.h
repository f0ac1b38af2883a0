// The batch-job entry of every set kind without a window: the set's fields
// read into a pair session's settings, its checks, the analysis the window's
// commands make (a pair's registration and calculation, the frames of a
// multi-frame or full-frame set, a multi-plane task's joint fit), and the
// outputs built from the result.
//
// The job says what the window would show for the same set: the same
// warnings, grade, figures and pictures, as every field would stand after
// the window opened that set.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "analyses/MultiFrameUnit.h"
#include "app/JobRunner.h"
#include "app/PairSession.h"
#include "app/ResultExport.h"
#include "app/ShownResultGrade.h"
#include "imaging/EnvSettings.h"
#include "presentation/OpticalAnalysisUnit.h"

// The state of one pair job, kept apart from the runner's entry so that tests
// can open and run a set and read back what its outputs are built from.
class TSetJob {
 public:
  // Switches: the result-changing environment switches read at the start;
  // VersionText: the program's version, for the provenance.
  TSetJob(const TRunSwitches& switches, const std::string& versionText);

  // The output folder and what an earlier job left there (see TJobWork::Begin).
  TKelvoContract Contract;
  std::string JobStartNote;

  // Opens the set as the window does; false with the sentence.
  bool OpenSet(const std::string& setFile, std::string& errorText);
  // The set's checks and its analysis: for a pair the registration when the
  // set asks for it, the automatic inputs and the calculation; for a
  // multi-frame or full-frame set the analysis of its frames; for a
  // multi-plane set the joint fit of its task. What a step would say in a box
  // is collected as the job's message. False: a used image cannot be read
  // (the set counts as not opened), with the reason.
  bool Analyse(std::string& errorText);
  // Why the disk refused an output written before the outputs proper (the
  // copy of the task, the fit's protocol); "" when none was.
  const std::string& OutputRefusal() const { return outputRefusal_; }
  // The first message of the job ("" when none).
  std::string Message();
  std::string JobMessage;

  // The export's record of the result, as the window builds it from its own
  // result. Shown receives the shown map and must outlive the record.
  TResultExportInputs ExportInputs(TWavefrontResult& shown) const;

  TPairSession Pair;
  TWavefrontResult Result;
  bool HasResult = false;
  TShownResult Shown;

 private:
  void NoteUnreadableSetValues(const TIniDocument& set);
  std::string SetValueWarningsText() const;
  bool CheckSetSections();
  void ShowStep(const TPairStepOutcome& step);
  void AnalysePair();
  bool AnalyseMultiPlane(std::string& errorText);
  void AnalyseFullFrame();
  void AnalyseMultiFrame();
  void TakeMultiFrameResult(const TRoddierPairResultArray& pairs, const TWavefrontResult& combined,
                            const TMultiFrameStatistics& statistics, const TInstrumentParams& instrument,
                            double obstruction, const TRoddierFrameArray& frames, const std::string& loadErrors);
  // The shown result's stamp: what made it, on which backend, when.
  void StampResult(const std::string& source, const std::string& backend);
  void TakeMultiPlaneResult(const TDiffractionTaskData& task, const TWavefrontResult& result,
                            const TDiffractionDiagnostics& diagnostics);
  void Solve();
  void RefreshReliability();
  void ComputeOpticalAnalysis();
  TResultWarningSources WarningSources() const;

  TRunSwitches switches_;
  std::string versionText_;
  std::string openedSetText_, currentSetFile_;
  TRoddierSetMethod method_ = TRoddierSetMethod::smPair;
  // A multi-plane set: its task as built when the set was opened, and the
  // copy in the output folder.
  std::string taskPath_, taskText_;
  std::string outputRefusal_;
  std::string setInputUnusable_;
  // A full-frame set: its frames and its [FullFrame] lines.
  std::string fullFrameIntra_, fullFrameExtra_;
  std::vector<std::string> fullFrameOptions_;
  // A multi-frame set: its frame lines and its [MultiFrame] lines.
  std::vector<std::string> frameLines_, multiFrameOptions_;
  // The set's values that could not be read: the field each belongs to (its
  // control's name, "" for a note of the whole set) and the sentence.
  std::vector<std::pair<std::string, std::string>> setValueWarnings_;
  std::string setValueRefusal_;
  std::string setSectionWarnings_;
  std::string resultWarning_, resultNotes_;
  TPairGeometry pairGeometry_;
  double resultSorOmega_;
  std::string reliabilityText_;
  int reliabilityGrade_ = 0;
  TOpticalAnalysisData analysis_;
  bool analysed_ = false;
  double ronchiDefocusMm_ = 0;
};

struct TFullFrameStatistics;
// What a full-frame result shows: its stars' means (the window's too).
TShownFullFrame ShownFullFrameOf(const TFullFrameStatistics& statistics);

std::unique_ptr<TJobWork> NewSetJobWork(const TRunSwitches& switches, const std::string& versionText);
