/*
 * Follows an exception that nothing caught to its end, in a guarded batch job and in a program
 * with a window. With the guard installed, the job leaves exception.txt, result.ini and status.ini
 * and the process ends with code 1; without it the error goes to a message box or to the collected
 * message, and the event loop continues. The guard, the box hook and the message collection are
 * shared by the whole process, so the tests reset them around their use. Cases that end the
 * process run in a child, either a death test or a separate probe program, and are judged by exit
 * code, log and files.
 */
#include "app/KelvoBatchGuard.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <QTimer>

#include <chrono>
#include <filesystem>
#include <sstream>
#include <thread>

#include "app/KelvoMessages.h"
#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "tests/app/QtTestApp.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

// Must stay a function with a frame of its own: a test below compares a recorded address with the
// address of this function, which inlining into the caller would break.
__attribute__((noinline)) void ThrowFromHere() { throw EKelvoError("Thrown for the test."); }

TKelvoContract BatchContract(const std::string& outDir) {
  return ParseContractArgs({"--job=/jobs/a.roddierset", "--out=" + outDir, "--batch"});
}

// Each of the first three contracts lacks something: --batch, then --out, then both --job and
// --out. The guard is released first because an earlier test may have left one installed. The
// folder "/o/x" is kept as "/o/x/".
TEST(BatchGuard, InstalledOnlyForABatchJobWithOutputFolder) {
  ReleaseBatchGuard();
  InstallBatchGuard(ParseContractArgs({"--job=/j.roddierset", "--out=/o"}), "Skelvane");
  EXPECT_FALSE(BatchGuardInstalled());
  InstallBatchGuard(ParseContractArgs({"--job=/j.roddierset", "--batch"}), "Skelvane");
  EXPECT_FALSE(BatchGuardInstalled());
  InstallBatchGuard(ParseContractArgs({"--batch"}), "Skelvane");
  EXPECT_FALSE(BatchGuardInstalled());
  InstallBatchGuard(BatchContract("/o/x"), "Skelvane");
  ASSERT_TRUE(BatchGuardInstalled());
  EXPECT_EQ(BatchGuard()->OutDir, "/o/x/");
  EXPECT_EQ(BatchGuard()->JobFile, "/jobs/a.roddierset");
  EXPECT_EQ(BatchGuard()->Module, "Skelvane");
  EXPECT_FALSE(BatchGuard()->Handling);
  ReleaseBatchGuard();
  EXPECT_FALSE(BatchGuardInstalled());
}

TEST(BatchGuard, TheReportNamesWhereTheExceptionWasRaised) {
  // Recording is switched on only for the first throw. The later ones run without it and can count
  // on no more than the frames of the catcher.
  SetThrowTraceRecording(true);
  TExceptionInfo info;
  try {
    ThrowFromHere();
  } catch (...) {
    info = CurrentExceptionInfo();
  }
  SetThrowTraceRecording(false);
  EXPECT_EQ(info.ClassName, "EKelvoError");
  EXPECT_EQ(info.Message, "Thrown for the test.");
  EXPECT_EQ(UnexpectedErrorText(info), "unexpected error: EKelvoError: Thrown for the test.");
  ASSERT_FALSE(info.Frames.empty());
  // The innermost frame lies in the function that threw, not in the catcher.
  auto at = reinterpret_cast<std::uintptr_t>(info.Frames[0]);
  auto fn = reinterpret_cast<std::uintptr_t>(&ThrowFromHere);
  // A recorded frame is a return address, so it lies behind the start of the function, never on
  // it. 4096 bytes is a generous bound for so small a function.
  EXPECT_GT(at, fn);
  EXPECT_LT(at, fn + 4096);

  try {
    std::vector<int> v;
    (void)v.at(3);
  } catch (...) {
    info = CurrentExceptionInfo();
  }
  EXPECT_EQ(info.ClassName, "std::out_of_range");
  EXPECT_FALSE(info.Frames.empty());  // the stack of the catcher at least
  try {
    // An int has no what(), so the message has to be made from the name of the type.
    throw 42;
  } catch (...) {
    info = CurrentExceptionInfo();
  }
  EXPECT_EQ(info.ClassName, "int");
  EXPECT_EQ(info.Message, "an exception of type int");
}

TEST(BatchGuard, ReportFile) {
  TTempDir dir;
  // Only three distinct addresses are needed; they do not have to point at code.
  int dummy[3];
  std::vector<void*> frames = {&dummy[0], &dummy[1], &dummy[2]};
  WriteExceptionReport(dir.File("exception.txt"), "unexpected error: E: two\r\nlines", frames);
  std::vector<std::string> lines = Lines(ReadWholeFile(dir.File("exception.txt")));
  // One line for the message and one for each of the three frames. The line break inside the
  // message becomes a space; otherwise it would push the frames down and there would be five
  // lines.
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "unexpected error: E: two lines");
  for (std::size_t i = 1; i < lines.size(); ++i) {
    char expect[32];
    std::snprintf(expect, sizeof expect, "$%016llx",
                  static_cast<unsigned long long>(reinterpret_cast<std::uintptr_t>(frames[i - 1])));
    // Compares just the start of the line, so text may follow the address.
    EXPECT_EQ(lines[i].rfind(expect, 0), 0u) << lines[i];
  }
  EXPECT_THROW(WriteExceptionReport(dir.File("no/such/folder/exception.txt"), "m", frames), EKelvoError);
}

// EXPECT_EXIT runs the block in a child process, so the guard installed there does not reach this
// one, and the files on disk are the only thing to examine afterwards. Neither "job" nor "job/out"
// exists beforehand; the handler has to create both.
TEST(BatchGuardDeathTest, HandlerWritesTheJobFilesAndEnds) {
  TTempDir dir;
  std::string out = dir.File("job/out");
  EXPECT_EXIT(
      {
        InstallBatchGuard(BatchContract(out), "Skelvane");
        TExceptionInfo info;
        try {
          ThrowFromHere();
        } catch (...) {
          info = CurrentExceptionInfo();
        }
        BatchGuardHandleException(info);
      },
      ::testing::ExitedWithCode(1), "");
  std::vector<std::string> report = Lines(ReadWholeFile(out + "/exception.txt"));
  ASSERT_GE(report.size(), 2u);
  EXPECT_EQ(report[0], "unexpected error: EKelvoError: Thrown for the test.");
  TIniDocument result, status;
  std::string err;
  ASSERT_TRUE(result.LoadFromFile(out + "/result.ini", err)) << err;
  EXPECT_EQ(result.ReadString("Result", "Status"), "failed");
  EXPECT_EQ(result.ReadString("Result", "Warnings"), report[0]);
  EXPECT_EQ(result.ReadString("Result", "Version"), ProgramFileVersion());
  EXPECT_EQ(result.ReadString("Result", "Set"), "/jobs/a.roddierset");
  ASSERT_TRUE(status.LoadFromFile(out + "/status.ini", err)) << err;
  EXPECT_EQ(status.ReadString("Status", "Phase"), "failed");
  EXPECT_EQ(status.ReadString("Status", "Percent"), "100");
  EXPECT_EQ(status.ReadString("Status", "Error"), report[0]);
}

// Outside a batch job the central catcher shows the error and the loop goes on.
TEST(BatchGuard, OutsideABatchJobTheErrorIsShownAndTheProgramGoesOn) {
  // A guard left from another test would end the whole test program here instead of showing a box.
  ReleaseBatchGuard();
  TSkelvaneApplication& app = TestApplication();
  std::vector<TKelvoMessageBox> boxes;
  SetMessageBoxHookForTesting([&](const TKelvoMessageBox& m) {
    boxes.push_back(m);
    return mrOK;
  });
  bool after = false;
  QTimer::singleShot(0, [] { ThrowFromHere(); });
  // Comes after the throwing timer, so it runs only if the loop survived the exception; it also
  // ends the loop.
  QTimer::singleShot(20, [&] {
    after = true;
    app.exit(0);
  });
  EXPECT_EQ(app.exec(), 0);
  // The hook refers to the local list of boxes and must be gone before that list is.
  SetMessageBoxHookForTesting(nullptr);
  EXPECT_TRUE(after);
  ASSERT_EQ(boxes.size(), 1u);
  EXPECT_EQ(boxes[0].Caption, "Skelvane");
  EXPECT_EQ(boxes[0].Text, "Thrown for the test.");
  EXPECT_EQ(boxes[0].Type, TMsgDlgType::mtError);
  EXPECT_EQ(boxes[0].Buttons, mbOK);
}

TEST(BatchGuard, AnUnguardedBatchJobCollectsTheErrorInsteadOfWaitingBehindABox) {
  ReleaseBatchGuard();
  TSkelvaneApplication& app = TestApplication();
  int shown = 0;
  SetMessageBoxHookForTesting([&](const TKelvoMessageBox&) {
    ++shown;
    return mrOK;
  });
  ClearCollectedMessage();
  // With collection on, the error must not reach the hook. It is kept as one text with the caption
  // in front, "Skelvane: Thrown for the test."
  SetMessageCollection(true);
  QTimer::singleShot(0, [] { ThrowFromHere(); });
  QTimer::singleShot(20, [&] { app.exit(0); });
  EXPECT_EQ(app.exec(), 0);
  SetMessageCollection(false);
  SetMessageBoxHookForTesting(nullptr);
  EXPECT_EQ(shown, 0);
  EXPECT_EQ(CollectedMessage(), "Skelvane: Thrown for the test.");
  ClearCollectedMessage();
}

struct TProbeRun {
  // Stays -1 when the fork fails, the time runs out or a signal ends the probe, so none of these
  // can pass for an expected code.
  int exitCode = -1;
  std::string log;
};

// Starts the probe program with the given arguments and waits for it to end. The argument pointers
// refer into the strings of "all", so that list must not change once they are taken. The child
// uses Qt's offscreen platform and needs no display; 127 means the program could not be started.
TProbeRun RunProbe(const std::vector<std::string>& args, const std::string& logFile) {
  std::string exe = BinaryDir() + "/bin/skelvane_batchguard_probe";
  std::vector<std::string> all = {exe};
  all.insert(all.end(), args.begin(), args.end());
  all.push_back("--log=" + logFile);
  std::vector<char*> argv;
  for (std::string& a : all) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
    ::execv(exe.c_str(), argv.data());
    ::_exit(127);
  }
  TProbeRun run;
  if (pid < 0) return run;
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // Polls instead of blocking, because a probe waiting behind a box would never end by itself.
  // After 60 seconds it is killed and reaped, and the test is marked as failed.
  for (;;) {
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == pid) break;
    if (std::chrono::steady_clock::now() > deadline) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, &status, 0);
      ADD_FAILURE() << "the probe did not end";
      return run;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (WIFEXITED(status)) run.exitCode = WEXITSTATUS(status);
  run.log = ReadWholeFile(logFile);
  return run;
}

class GuardedProcess : public ::testing::Test {
 protected:
  std::string Out() const { return dir.File("out"); }
  std::string Log() const { return dir.File("probe.log"); }
  // Checks the three files of a failed job against each other: the first line of the report must
  // return unchanged as Warnings and as Error. An ASSERT in here leaves only this helper; the
  // calling test goes on.
  void ExpectFailedJob(const std::string& firstLinePrefix) {
    std::vector<std::string> report = Lines(ReadWholeFile(Out() + "/exception.txt"));
    ASSERT_GE(report.size(), 3u);
    EXPECT_EQ(report[0].rfind(firstLinePrefix, 0), 0u) << report[0];
    for (std::size_t i = 1; i < report.size(); ++i) EXPECT_EQ(report[i].rfind("$", 0), 0u) << report[i];
    TIniDocument result, status;
    std::string err;
    ASSERT_TRUE(result.LoadFromFile(Out() + "/result.ini", err)) << err;
    EXPECT_EQ(result.ReadString("Result", "Status"), "failed");
    EXPECT_EQ(result.ReadString("Result", "Warnings"), report[0]);
    EXPECT_EQ(result.ReadString("Result", "Module"), "Skelvane");
    EXPECT_EQ(result.ReadString("Result", "Set"), "/jobs/a.roddierset");
    // The default "absent" tells a missing key from an empty one: the key must be there, without a
    // value.
    EXPECT_EQ(result.ReadString("Result", "RmsNm", "absent"), "");
    ASSERT_TRUE(status.LoadFromFile(Out() + "/status.ini", err)) << err;
    EXPECT_EQ(status.ReadString("Status", "Phase"), "failed");
    EXPECT_EQ(status.ReadString("Status", "Percent"), "100");
    EXPECT_EQ(status.ReadString("Status", "Error"), report[0]);
    EXPECT_FALSE(fs::exists(Out() + "/result.ini.tmp"));
  }
  TTempDir dir;
};

TEST_F(GuardedProcess, InjectedFailureEndsTheBatchJob) {
  TProbeRun run = RunProbe({"--job=/jobs/a.roddierset", "--out=" + Out(), "--batch", "--fail=timer"}, Log());
  EXPECT_EQ(run.exitCode, 1);
  ExpectFailedJob("unexpected error: EKelvoError: Injected test failure.");
  EXPECT_EQ(run.log, "");  // no box, and the loop did not go on
}

// Only the class is compared, since the text behind it comes from the standard library and differs
// between implementations.
TEST_F(GuardedProcess, StandardLibraryFailure) {
  TProbeRun run = RunProbe({"--job=/jobs/a.roddierset", "--out=" + Out(), "--batch", "--fail=std"}, Log());
  EXPECT_EQ(run.exitCode, 1);
  ExpectFailedJob("unexpected error: std::out_of_range: ");
}

// The exception is raised while a dialog runs its own event loop. The process must end there; if
// the dialog merely returned, the code behind it would log "after dialog".
TEST_F(GuardedProcess, NothingRunsOnAfterANestedDialog) {
  TProbeRun run = RunProbe({"--job=/jobs/a.roddierset", "--out=" + Out(), "--batch", "--fail=nested"}, Log());
  EXPECT_EQ(run.exitCode, 1);
  ExpectFailedJob("unexpected error: EKelvoError: Injected test failure.");
  EXPECT_EQ(run.log.find("after dialog"), std::string::npos);
}

TEST_F(GuardedProcess, UnwritableOutputFolderStillEndsWithOne) {
  // A plain file stands where a parent folder is needed, so the output folder cannot be created
  // whatever the user's rights. No report can be left then, but the exit code must still be 1 and
  // the file untouched.
  WriteWholeFile(dir.File("blocker"), "x");
  TProbeRun run =
      RunProbe({"--job=/jobs/a.roddierset", "--out=" + dir.File("blocker/out"), "--batch", "--fail=timer"}, Log());
  EXPECT_EQ(run.exitCode, 1);
  EXPECT_EQ(ReadWholeFile(dir.File("blocker")), "x");
}

TEST_F(GuardedProcess, InteractiveJobShowsTheBoxAndGoesOn) {
  TProbeRun run = RunProbe({"--job=/jobs/a.roddierset", "--out=" + Out(), "--fail=timer"}, Log());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.log, "box|Skelvane|Injected test failure.\ncontinued\n");
  EXPECT_FALSE(fs::exists(Out() + "/exception.txt"));
  EXPECT_FALSE(fs::exists(Out() + "/result.ini"));
}

// Without --out there is no place for the job files, so no guard is installed and the run behaves
// like the interactive one above, with code 0.
TEST_F(GuardedProcess, BatchJobWithoutOutputFolderHasNoGuard) {
  TProbeRun run = RunProbe({"--job=/jobs/a.roddierset", "--batch", "--fail=timer"}, Log());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.log, "box|Skelvane|Injected test failure.\ncontinued\n");
}

// The log has no "box" line, only the sign that the loop went on: the second failure must neither
// end the program nor change its exit code.
TEST_F(GuardedProcess, AFailingErrorBoxDoesNotEndAnInteractiveRun) {
  TProbeRun run = RunProbe({"--fail=twice"}, Log());
  EXPECT_EQ(run.exitCode, 0);
  EXPECT_EQ(run.log, "continued\n");
}

}  // namespace
