// The job runner on its own: a scripted entry in place of an analysis, and
// the phases, result files and exit codes each way a job can end gives.
#include "app/JobRunner.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <limits>
#include <stdexcept>

#include "app/JobOutputFolder.h"
#include "app/KelvoMessages.h"
#include "app/ResultExport.h"
#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestHelpers.h"

namespace {

// What the scripted entry does at each step.
struct TScript {
  // Left untouched, a script describes a job that succeeds: the set opens, the analysis leaves no
  // message, and a finite RMS of 20 is there to be written. A test case then changes just the
  // field whose effect it checks.
  bool Opens = true;
  std::string OpenError;
  bool ImagesReadable = true;
  bool Throws = false;
  std::string Message;
  bool Result = true;
  double RmsNm = 20;
  bool Writes = true;
  bool FailedByResult = false;
  std::string WriteError;
};

// What the runner called on the entry. It lives in the test and not in the entry, because the
// runner receives the entry as a unique_ptr and the test keeps no pointer to it.
struct TSeen {
  bool Begun = false, Opened = false, Analysed = false, Written = false;
  // Starts at -1 so that a Finish that was not called cannot be taken for one with code 0.
  int FinishedWith = -1;
  std::string StartNote;
};

// Plays the analysis from a TScript and notes each step in a TSeen. It does no work and writes no
// files, so the files found after a run come from the runner or from the test itself.
class TScriptedWork : public TJobWork {
 public:
  TScriptedWork(const TScript& script, TSeen& seen) : script_(script), seen_(seen) {}
  void Begin(const TKelvoContract&, const std::string& startNote) override {
    seen_.Begun = true;
    seen_.StartNote = startNote;
  }
  bool OpenSet(const std::string&, std::string& errorText) override {
    seen_.Opened = true;
    errorText = script_.OpenError;
    return script_.Opens;
  }
  // The step is noted before the throw, so a broken analysis still counts as begun. False stands
  // for images that could not be read and gives code 2; a message left behind with true is a
  // failed analysis and gives code 1.
  bool Analyse(std::string& errorText) override {
    seen_.Analysed = true;
    if (script_.Throws) throw std::runtime_error("the analysis broke down");
    if (!script_.ImagesReadable) errorText = "image not found: plane.fits";
    message_ = script_.Message;
    return script_.ImagesReadable;
  }
  std::string Message() override { return message_; }
  void SetMessage(const std::string& text) override { message_ = text; }
  bool HasResult() const override { return script_.Result; }
  double ResultRmsNm() const override { return script_.RmsNm; }
  // On false, failedByResult picks the exit code: true blames the result (1), false blames the
  // disk (3).
  bool WriteOutputs(std::string& errorText, bool& failedByResult) override {
    seen_.Written = true;
    errorText = script_.WriteError;
    failedByResult = script_.FailedByResult;
    return script_.Writes;
  }
  void Finish(int code, bool) override { seen_.FinishedWith = code; }

 private:
  TScript script_;
  // A reference: the TSeen has to outlive the entry, which holds for the locals the tests pass.
  TSeen& seen_;
  std::string message_;
};

// The default script with one change.
template <typename F>
TScript With(F change) {
  TScript s;
  change(s);
  return s;
}

// EXPECT and not ASSERT, since ASSERT cannot be used in a function that returns a value. After a
// failed load the test goes on with the document as it is, so the load error printed first is the
// one to look at.
TIniDocument ReadIni(const std::string& file) {
  TIniDocument ini;
  std::string err;
  EXPECT_TRUE(ini.LoadFromFile(file, err)) << err;
  return ini;
}

class JobRunner : public ::testing::Test {
 protected:
  // The runner reads the method from this file before it asks for an entry, so a valid set has to
  // exist first. The environment variable names the log in which the phases of a run are
  // collected, one per line, such as "loading 0".
  void SetUp() override {
    WriteWholeFile(SetFile(), "[Set]\r\nFormat=SkelvaneSet\r\nVersion=1\r\nMethod=multiplane\r\n");
    setenv("RODDIER_TEST_STATUS_LOG", dir.File("phases.log").c_str(), 1);
  }
  // The environment and the message collection belong to the whole process, so either would carry
  // over into the next test if left as it is.
  void TearDown() override {
    unsetenv("RODDIER_TEST_STATUS_LOG");
    SetMessageCollection(false);
  }
  std::string SetFile() const { return dir.File("job.roddierset"); }
  // Ends with a slash, so file names are appended to it directly.
  std::string Out() const { return dir.Path() + "out/"; }
  // Runs one batch job on the set of SetUp with a scripted entry, or with a null one when hasEntry
  // is false. The method starts as smPair, which differs from the file's multiplane, so the check
  // at the end also fails when no entry was asked for. Jobs that end before that point must
  // therefore call RunBatchJobContract themselves.
  int Run(const TScript& script, TSeen& seen, bool hasEntry = true) {
    TKelvoContract c = ParseContractArgs({"--job=" + SetFile(), "--out=" + Out(), "--batch"});
    TRoddierSetMethod asked = TRoddierSetMethod::smPair;
    const int code = RunBatchJobContract(c, "1.0", [&](TRoddierSetMethod method) -> std::unique_ptr<TJobWork> {
      asked = method;
      if (!hasEntry) return nullptr;
      return std::make_unique<TScriptedWork>(script, seen);
    });
    EXPECT_EQ(asked, TRoddierSetMethod::smMultiPlane);
    return code;
  }
  std::vector<std::string> Phases() const { return Lines(ReadWholeFile(dir.File("phases.log"))); }

  TTempDir dir;
};

// Every way the analysis and its outputs can end, with the code, the
// result's status and warnings, and the phases the partner sees.
TEST_F(JobRunner, EachEndOfTheAnalysisGivesItsCodeResultAndPhases) {
  constexpr double nan = std::numeric_limits<double>::quiet_NaN();
  // The warnings text is expected twice, as Warnings in result.ini and as Error in status.ini.
  struct TCase {
    const char* name;
    TScript script;
    int code;
    std::string status, warnings, lastPhase;
  } cases[] = {
      {"result written", TScript{}, 0, "", "", "analysing 30"},
      {"message of the analysis", With([](TScript& s) { s.Message = "MultiFrame: fewer than two pairs"; }), 1, "failed",
       "MultiFrame: fewer than two pairs", "failed 100"},
      {"no result", With([](TScript& s) { s.Result = false; }), 1, "failed", "no wavefront result", "failed 100"},
      {"RMS not finite", With([nan](TScript& s) { s.RmsNm = nan; }), 1, "failed",
       "the wavefront RMS is not a finite number", "failed 100"},
      {"analysis throws", With([](TScript& s) { s.Throws = true; }), 1, "failed", "the analysis broke down",
       "failed 100"},
      {"image unreadable", With([](TScript& s) { s.ImagesReadable = false; }), 2, "failed",
       "set not opened: " + SetFile() + " (image not found: plane.fits)", "failed 100"},
      {"set not opened", With([](TScript& s) {
         s.Opens = false;
         s.OpenError = "INTRA image not found: a.fits";
       }),
       2, "failed", "set not opened: " + SetFile() + " (INTRA image not found: a.fits)", "failed 100"},
      {"result cannot be written", With([](TScript& s) {
         s.Writes = false;
         s.FailedByResult = true;
         s.WriteError = "no instrument";
       }),
       1, "failed", "no instrument", "failed 100"},
      {"disk refuses the outputs", With([](TScript& s) {
         s.Writes = false;
         s.WriteError = "disk full";
       }),
       3, "failed", "disk full", "failed 100"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the folder and the log of the one before; otherwise an old
    // result.ini or an old last phase could satisfy the checks. Removing what is not there, as in
    // the first round, is no error.
    std::filesystem::remove_all(Out());
    std::filesystem::remove(dir.File("phases.log"));
    TSeen seen;
    EXPECT_EQ(Run(c.script, seen), c.code);
    EXPECT_EQ(seen.FinishedWith, c.code);
    // A set that does not open must not be analysed; in the other cases the analysis is reached,
    // even where it throws.
    EXPECT_EQ(seen.Analysed, c.script.Opens);
    // Outputs are tried only after a usable analysis. "no result" has code 1 with Writes still
    // true, so false is expected here: the runner must turn down a message, a missing result or an
    // RMS that is not finite before it calls WriteOutputs. "disk full" has Writes false, so the
    // call must have happened.
    EXPECT_EQ(seen.Written, c.code == 0 || c.script.Writes == false);
    const std::vector<std::string> phases = Phases();
    ASSERT_FALSE(phases.empty());
    EXPECT_EQ(phases.front(), "loading 0");
    EXPECT_EQ(phases.back(), c.lastPhase);
    if (c.code == 0) {
      // The entry writes the result and the last phases itself.
      EXPECT_FALSE(FileExists(Out() + "result.ini"));
      continue;
    }
    TIniDocument result = ReadIni(Out() + "result.ini");
    EXPECT_EQ(result.ReadString("Result", "Status"), c.status);
    EXPECT_EQ(result.ReadString("Result", "Warnings"), c.warnings);
    EXPECT_EQ(ReadIni(Out() + "status.ini").ReadString("Status", "Error"), c.warnings);
  }
}

// The request arrives in the middle of the analysis, which still completes and reports success.
// The runner has to notice the file afterwards and end with 4 instead of writing the outputs.
TEST_F(JobRunner, StopFileDuringTheAnalysisEndsTheJobAsStopped) {
  TScript script;
  TSeen seen;
  struct TStoppingWork : TScriptedWork {
    TStoppingWork(const TScript& s, TSeen& seen, std::string stopFile)
        : TScriptedWork(s, seen), stop(std::move(stopFile)) {}
    bool Analyse(std::string& errorText) override {
      // The test does not create the output folder, so this also relies on the runner having made
      // it before the analysis.
      WriteWholeFile(stop, "");
      return TScriptedWork::Analyse(errorText);
    }
    std::string stop;
  };
  // Run() is not used because it builds a plain TScriptedWork.
  TKelvoContract c = ParseContractArgs({"--job=" + SetFile(), "--out=" + Out(), "--batch"});
  const int code = RunBatchJobContract(c, "1.0", [&](TRoddierSetMethod) -> std::unique_ptr<TJobWork> {
    return std::make_unique<TStoppingWork>(script, seen, Out() + "stop");
  });
  EXPECT_EQ(code, 4);
  EXPECT_FALSE(seen.Written);
  EXPECT_EQ(ReadIni(Out() + "result.ini").ReadString("Result", "Status"), "stopped");
  EXPECT_EQ(Phases().back(), "stopped 100");
}

// The set's kind is read before any entry is made: a kind without an entry
// and a set that cannot be read make none.
TEST_F(JobRunner, KindWithoutAnEntryOrAnUnreadableSetMakesNoEntry) {
  // Here the method is known and the factory is asked, but it returns null. That ends as a set
  // that was not opened, code 2, with the kind named in the reason.
  TSeen seen;
  EXPECT_EQ(Run({}, seen, false), 2);
  EXPECT_EQ(ReadIni(Out() + "result.ini").ReadString("Result", "Warnings"),
            "set not opened: " + SetFile() + " (no analysis for sets of the kind multiplane)");

  // An unknown method fails while the set is read, so the factory must not be called at all; the
  // flag tells this apart from the null entry above, which gives the same code.
  WriteWholeFile(SetFile(), "[Set]\r\nFormat=SkelvaneSet\r\nMethod=chromatic\r\n");
  std::filesystem::remove_all(Out());
  TKelvoContract c = ParseContractArgs({"--job=" + SetFile(), "--out=" + Out(), "--batch"});
  bool made = false;
  EXPECT_EQ(RunBatchJobContract(c, "1.0",
                                [&](TRoddierSetMethod) -> std::unique_ptr<TJobWork> {
                                  made = true;
                                  return nullptr;
                                }),
            2);
  EXPECT_FALSE(made);
  EXPECT_EQ(ReadIni(Out() + "result.ini").ReadString("Result", "Warnings"),
            "set not opened: " + SetFile() + " (unknown method of the set: chromatic)");
}

// A stop file present before the job begins is obeyed at once: no set is
// opened, the result and the status say "stopped", and the file stays (it is
// the partner's, not the job's).
TEST_F(JobRunner, StopFilePresentBeforeTheJobStopsItBeforeTheSetOpens) {
  // The folder is made here because the stop file must be in it before the job starts.
  std::filesystem::create_directories(Out());
  WriteWholeFile(Out() + "stop", "");
  TKelvoContract c = ParseContractArgs({"--job=" + SetFile(), "--out=" + Out(), "--batch"});
  bool made = false;
  EXPECT_EQ(RunBatchJobContract(c, "1.0",
                                [&](TRoddierSetMethod) -> std::unique_ptr<TJobWork> {
                                  made = true;
                                  return nullptr;
                                }),
            4);
  EXPECT_FALSE(made) << "no set is opened";
  EXPECT_TRUE(FileExists(Out() + "stop"));
  TIniDocument result = ReadIni(Out() + "result.ini");
  EXPECT_EQ(result.ReadString("Result", "Status"), "stopped");
  EXPECT_EQ(result.ReadString("Result", "Warnings"), "");
  // The whole list is compared, so a phase between the two, such as "analysing", would fail the
  // test.
  EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "stopped 100"}));
  TIniDocument status = ReadIni(Out() + "status.ini");
  EXPECT_EQ(status.ReadString("Status", "Phase"), "stopped");
  EXPECT_EQ(status.ReadString("Status", "Percent"), "100");
}

// The outputs of a result, written without a window: what is bad input and
// what is a disk that refused them, with the sentence and the status.
TEST_F(JobRunner, OutputsTellABadResultFromADiskThatRefusesThem) {
  // Only the RMS is set, to NaN, which is enough to have the figures refused.
  TWavefrontResult empty;
  empty.FilteredRmsNm = std::numeric_limits<double>::quiet_NaN();
  // A small wavefront on a disc, for the case that gets as far as the disk.
  TWavefrontResult disc;
  disc.RawMap.Assign(16, 16, 0.0);
  disc.FilteredMap.Assign(16, 16, 0.0);
  disc.Mask.Assign(16, 16, 0);
  // Pixels closer than 7 to the centre (7.5, 7.5) belong to the disc. In row 7, x = 14 gives 42.25
  // + 0.25 = 42.5 and is inside, while x = 15 gives 56.25 + 0.25 = 56.5 and is outside. The
  // heights form a tilt from -19.5 at x = 1 to 19.5 at x = 14, so there are finite, non-zero
  // figures to export.
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 16; ++x)
      if ((x - 7.5) * (x - 7.5) + (y - 7.5) * (y - 7.5) < 49) {
        disc.Mask[y][x] = 1;
        disc.RawMap[y][x] = disc.FilteredMap[y][x] = 3.0 * (x - 7.5);
      }
  TInstrumentParams instrument;
  instrument.ApertureMm = 200;
  instrument.FocalLengthMm = 1000;
  instrument.PixelSizeUm = 3.76;
  instrument.WavelengthNm = 550;
  struct TCase {
    const char* name;
    bool hasResult, instrumentKnown;
    const TWavefrontResult* result;
    bool protocolIsAFolder;
    // Empty where the text is not fixed by the test; then it is only required that there is one.
    std::string error;
    bool failedByResult;
  } cases[] = {
      {"no result", false, true, &disc, false, "no wavefront result", true},
      {"no instrument", true, false, &disc, false, "instrument parameters: Aperture must be greater than zero.", true},
      {"figures that are no numbers", true, true, &empty, false, "the wavefront RMS / PV is not a finite number", true},
      {"disk refuses the protocol", true, true, &disc, true, "", false},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(Out());
    std::filesystem::create_directories(Out());
    // A folder of that name cannot be opened as a file for writing, so the protocol fails without
    // a full disk and whatever rights the user has.
    if (c.protocolIsAFolder) std::filesystem::create_directories(Out() + "protocol.txt");
    std::string sentence;
    ASSERT_EQ(OpenJobOutputFolder(Out(), sentence), TJobFolderOpen::jfOpened) << sentence;
    TKelvoContract contract = ParseContractArgs({"--job=" + SetFile(), "--out=" + Out(), "--batch"});
    // The outputs go through the folder opened just above, not through the path in the arguments,
    // so the folder has to be open before the contract is completed.
    contract.OutDir = JobOutputHandleDir();
    TResultExportInputs in;
    in.HasResult = c.hasResult;
    in.InstrumentKnown = c.instrumentKnown;
    in.Instrument = instrument;
    // Set in each case, but it may show up only where the instrument is unknown, behind the prefix
    // "instrument parameters: ".
    in.InstrumentError = "Aperture must be greater than zero.";
    in.Result = in.Shown = c.result;
    in.SolverKnown = true;
    std::string error;
    // Starts as the opposite of what is expected, so a WriteJobOutputs that leaves it unset fails
    // the check.
    bool failedByResult = !c.failedByResult;
    EXPECT_FALSE(WriteJobOutputs(in, contract, error, failedByResult));
    // Closed before the files are checked and before the next round deletes the folder and opens a
    // new one.
    CloseJobOutputFolder();
    EXPECT_EQ(failedByResult, c.failedByResult);
    if (!c.error.empty()) {
      EXPECT_EQ(error, c.error);
    }
    EXPECT_FALSE(error.empty());
    EXPECT_EQ(ReadIni(Out() + "status.ini").ReadString("Status", "Phase"), "failed");
    // WriteJobOutputs marks the status as failed but leaves no result.ini; in a whole job the
    // record of the failure comes from the runner.
    EXPECT_FALSE(FileExists(Out() + "result.ini"));
    EXPECT_FALSE(FileExists(Out() + "wavefront.wft"));
  }
}

// The room of the failure record is held from before the set opens to the
// end of the job, and given back then.
TEST_F(JobRunner, RoomForTheFailureRecordIsHeldWhileTheJobRuns) {
  // Asks from inside the analysis, since the room can be seen as held only while the job is
  // running. The answer goes to a variable of the test, which can still be read after the job.
  struct TRoomWork : TScriptedWork {
    TRoomWork(const TScript& script, TSeen& seen, bool& held) : TScriptedWork(script, seen), held_(held) {}
    bool Analyse(std::string& errorText) override {
      held_ = JobResultRoomHeld();
      return TScriptedWork::Analyse(errorText);
    }
    bool& held_;
  };
  TSeen seen;
  bool held = false;
  TKelvoContract c = ParseContractArgs({"--job=" + SetFile(), "--out=" + Out(), "--batch"});
  EXPECT_EQ(RunBatchJobContract(c, "1.0",
                                [&](TRoddierSetMethod) -> std::unique_ptr<TJobWork> {
                                  return std::make_unique<TRoomWork>(TScript{}, seen, held);
                                }),
            0);
  EXPECT_TRUE(held);
  EXPECT_FALSE(JobResultRoomHeld());
}

// A failure record too long for what the disk still takes arrives shortened,
// its reason's beginning kept; one that fits is written whole.
TEST_F(JobRunner, FailureRecordTooLongForTheDiskArrivesShortened) {
  std::filesystem::create_directories(Out());
  TKelvoContractResult r = InitContractResult("Skelvane", "1.0");
  // 18 + 20000 characters, far more than the 4096 bytes a file may have below.
  r.Warnings = "the first reason: " + std::string(20000, 'x');
  std::string err;
  {
    TFileSizeLimit limit(4096);
    // The plain write has to fail first. It proves that the limit takes hold; without it the
    // success of the next line would say nothing about shortening.
    EXPECT_FALSE(WriteContractResult(Out(), r, err));
    EXPECT_TRUE(WriteContractFailureResult(Out(), r, 2048, err)) << err;
  }
  const std::string written = ReadIni(Out() + "result.ini").ReadString("Result", "Warnings");
  // 2048 characters of the reason plus " ..." make 2052, which leaves room for the other keys
  // within 4096 bytes.
  EXPECT_EQ(written, r.Warnings.substr(0, 2048) + " ...");
  r.Warnings = "short";
  EXPECT_TRUE(WriteContractFailureResult(Out(), r, 2048, err)) << err;
  EXPECT_EQ(ReadIni(Out() + "result.ini").ReadString("Result", "Warnings"), "short");
}

// On a disk without room for a second copy the status is still rewritten.
TEST_F(JobRunner, StatusOnAFullDiskIsRewrittenInPlace) {
  // Needs a mounted disk of its own; where that cannot be had the test is skipped, not failed.
  TSmallDisk disk(Out(), "8k");
  if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
  // The status must exist before the disk is filled, because the later write is meant to reuse its
  // space.
  WriteContractStatus(Out(), "loading", 0, "");
  {
    // Everything else the disk takes.
    std::ofstream filler(Out() + "filler", std::ios::binary);
    const std::string block(1024, 'f');
    // Offers up to 64 KiB to a disk of 8k, so the disk is full well before the loop would run out;
    // the loop ends early once the stream reports a failure. What is still buffered is written
    // when the stream closes at the end of the block.
    for (int i = 0; i < 64 && filler; ++i) filler.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  WriteContractStatus(Out(), "failed", 100, "no room");
  TIniDocument status = ReadIni(Out() + "status.ini");
  EXPECT_EQ(status.ReadString("Status", "Phase"), "failed");
  EXPECT_EQ(status.ReadString("Status", "Error"), "no room");
}

}  // namespace
