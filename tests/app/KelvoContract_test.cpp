/*
 * Pins down how a job program and the application talk to each other: command line options go in,
 * result.ini and status.ini come out, and a file named stop asks for an end. The argument tests
 * are pure calls, with a table of command lines and the fields each must give. The file tests
 * write into a temporary folder and compare the bytes read back with literal texts. Those texts
 * hold a time, so the fixture sets a fixed clock before each test and clears it afterwards; that
 * clock is state outside the fixture.
 */
#include "app/KelvoContract.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cmath>
#include <filesystem>
#include <limits>

#include "imaging/ConfigPaths.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

// Stands for a number that was not measured; the writer must turn it into an empty value after the
// equals sign.
const double kNaN = std::numeric_limits<double>::quiet_NaN();

std::string Cwd() { return fs::current_path().string(); }

// One row of the argument table: the options passed in and the fields the parser must return. Both
// path fields go through FromCwd before the comparison, so "@" works in either of them.
struct TArgsCase {
  const char* name;
  std::vector<std::string> args;
  bool active;
  std::string jobFile;  // "@" = relative to the current folder
  std::string outDir;
  bool batch;
  bool setup;
  int parentPid;
};

// Puts the current folder in place of a leading "@", so "@sets/a.roddierset" becomes the current
// folder plus "/sets/a.roddierset". Other texts, the empty one included, pass unchanged. A bare
// "@" would end in a slash, which is why the row for an empty job uses Cwd() instead.
std::string FromCwd(const std::string& s) {
  if (s.rfind("@", 0) == 0) return Cwd() + "/" + s.substr(1);
  return s;
}

// GoogleTest finds this overload through the namespace of TArgsCase, so the two must stay
// together. Without it a failing row is printed as raw bytes instead of its name.
void PrintTo(const TArgsCase& c, std::ostream* os) { *os << c.name; }

// Serves the table alone. Its rows run in the suite Table/ContractArgs, while the plain TESTs
// below that use the same name derive from ::testing::Test and have no parameter.
class ContractArgs : public ::testing::TestWithParam<TArgsCase> {};

// Does not compare OutEmpty: rows with an empty "--out=" expect the same empty OutDir as rows
// without that option, and the separate test on the empty output folder tells the two apart.
TEST_P(ContractArgs, ParsesAsTheJobProgramWrites) {
  const TArgsCase& c = GetParam();
  TKelvoContract k = ParseContractArgs(c.args);
  EXPECT_EQ(k.Active, c.active);
  EXPECT_EQ(k.JobFile, FromCwd(c.jobFile));
  EXPECT_EQ(k.OutDir, FromCwd(c.outDir));
  EXPECT_EQ(k.Batch, c.batch);
  EXPECT_EQ(k.Setup, c.setup);
  EXPECT_EQ(k.ParentPid, c.parentPid);
}

// A job or an output option makes the contract active, even with an empty value; batch, setup or a
// parent pid do not. A pid that is not wholly a number in the 32-bit range gives 0: 2147483647 is
// kept, 2147483648 is not, and a bad later value also wipes a good earlier one, as in 12 followed
// by x. The lambda at the end turns row names into test names, so they must be unique and made of
// letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, ContractArgs,
    ::testing::Values(
        TArgsCase{"none", {}, false, "", "", false, false, 0},
        TArgsCase{"relative_job", {"--job=sets/a.roddierset"}, true, "@sets/a.roddierset", "", false, false, 0},
        TArgsCase{"job_dots_resolved", {"--job=/a/../b/./c.roddierset"}, true, "/b/c.roddierset", "", false, false, 0},
        TArgsCase{"job_rest_after_first_equals", {"--job=x=y"}, true, "@x=y", "", false, false, 0},
        TArgsCase{"last_job_wins",
                  {"--job=/s/a.roddierset", "--job=/s/b.roddierset"},
                  true,
                  "/s/b.roddierset",
                  "",
                  false,
                  false,
                  0},
        TArgsCase{"empty_job_is_current_folder", {"--job="}, true, Cwd(), "", false, false, 0},
        TArgsCase{"out_gets_delimiter", {"--out=/data/out"}, true, "", "/data/out/", false, false, 0},
        TArgsCase{"out_keeps_delimiter", {"--out=/data/out/"}, true, "", "/data/out/", false, false, 0},
        TArgsCase{"relative_out", {"--out=res"}, true, "", "@res/", false, false, 0},
        TArgsCase{"empty_out_is_a_job_to_refuse", {"--out="}, true, "", "", false, false, 0},
        TArgsCase{"empty_out_replaces_earlier", {"--out=/o/a", "--out="}, true, "", "", false, false, 0},
        TArgsCase{"folder_after_empty_out", {"--out=", "--out=/o/a"}, true, "", "/o/a/", false, false, 0},
        TArgsCase{"last_out_wins", {"--out=/o/a", "--out=/o/b"}, true, "", "/o/b/", false, false, 0},
        TArgsCase{"batch_alone_not_active", {"--batch"}, false, "", "", true, false, 0},
        TArgsCase{"setup_dropped_with_batch",
                  {"--setup", "--job=/j.roddierset", "--batch"},
                  true,
                  "/j.roddierset",
                  "",
                  true,
                  false,
                  0},
        TArgsCase{"setup_job", {"--setup", "--job=/j.roddierset"}, true, "/j.roddierset", "", false, true, 0},
        TArgsCase{"letter_case_counts",
                  {"--JOB=/j", "--Out=/o", "--Batch", "--SETUP", "--Parent-Pid=7"},
                  false,
                  "",
                  "",
                  false,
                  false,
                  0},
        TArgsCase{"options_without_equals",
                  {"--job", "/j.roddierset", "--out", "/o", "--parent-pid", "7"},
                  false,
                  "",
                  "",
                  false,
                  false,
                  0},
        TArgsCase{
            "flags_must_be_exact", {"--batchx", "--batch=1", " --batch", "--setup "}, false, "", "", false, false, 0},
        TArgsCase{"pid", {"--parent-pid=4242"}, false, "", "", false, false, 4242},
        TArgsCase{"pid_with_plus", {"--parent-pid=+17"}, false, "", "", false, false, 17},
        TArgsCase{"pid_letters", {"--parent-pid=abc"}, false, "", "", false, false, 0},
        TArgsCase{"pid_trailing_letters", {"--parent-pid=12x"}, false, "", "", false, false, 0},
        TArgsCase{"pid_blank_inside", {"--parent-pid= 12"}, false, "", "", false, false, 0},
        TArgsCase{"pid_empty", {"--parent-pid="}, false, "", "", false, false, 0},
        TArgsCase{"pid_negative", {"--parent-pid=-5"}, false, "", "", false, false, -5},
        TArgsCase{"pid_beyond_32_bits", {"--parent-pid=2147483648"}, false, "", "", false, false, 0},
        TArgsCase{"pid_largest", {"--parent-pid=2147483647"}, false, "", "", false, false, 2147483647},
        TArgsCase{"pid_later_value_replaces", {"--parent-pid=12", "--parent-pid=x"}, false, "", "", false, false, 0},
        TArgsCase{"full_job",
                  {"--job=/s/a.roddierset", "--out=/o", "--batch", "--parent-pid=99", "stray", "-x"},
                  true,
                  "/s/a.roddierset",
                  "/o/",
                  true,
                  false,
                  99}),
    [](const ::testing::TestParamInfo<TArgsCase>& i) { return std::string(i.param.name); });

// An empty output folder is no folder the partner can have meant: the job
// notes it and refuses, it neither writes into the current folder nor runs
// without outputs.
TEST(ContractArgs, EmptyOutputFolderIsMarkedForRefusal) {
  EXPECT_TRUE(ParseContractArgs({"--job=/j.roddierset", "--out=", "--batch"}).OutEmpty);
  // The last option decides: an empty value after a good folder sets the mark, and in the next
  // check a good folder after an empty value clears it.
  EXPECT_TRUE(ParseContractArgs({"--out=/o/a", "--out="}).OutEmpty);
  EXPECT_FALSE(ParseContractArgs({"--out=", "--out=/o/a"}).OutEmpty);
  // Leaving the option out is different from giving it empty and sets no mark.
  EXPECT_FALSE(ParseContractArgs({"--job=/j.roddierset", "--batch"}).OutEmpty);
}

// The extension matches in any letter case and must end the argument, and texts starting with a
// dash are taken as options. A later argument that does not match, such as "x.txt" or an empty
// one, leaves the earlier find in place.
TEST(ContractArgs, SetFileArgumentLastOneWins) {
  struct TCase {
    std::vector<std::string> args;
    std::string expected;
  } cases[] = {
      {{"a.roddierset", "b.RoddierSet"}, "b.RoddierSet"},
      {{"dir/one.RODDIERSET", "x.txt"}, "dir/one.RODDIERSET"},
      {{"-x.roddierset"}, ""},
      {{"--job=a.roddierset"}, ""},
      {{"a.roddierset.bak"}, ""},
      {{"a.roddierset", ""}, "a.roddierset"},
      {{" a.roddierset "}, ""},  // not trimmed: the extension is ".roddierset "
      {{"folder.roddierset/file"}, ""},
  };
  // The first argument labels a failure, so each row needs at least one.
  for (const TCase& c : cases) EXPECT_EQ(SetFileFromArgs(c.args), c.expected) << c.args[0];
}

TEST(ContractArgs, CommandLineOfThisProcessExcludesTheProgram) {
  std::vector<std::string> args = CommandLineArguments();
  // Searches the whole argument, so a run must not be given options that contain this name
  // anywhere, not even inside a report path.
  for (const std::string& a : args) EXPECT_EQ(a.find("test_app"), std::string::npos) << a;
}

// Gives the tests a folder to write to and a fixed time. An empty text hands the clock back to the
// real time; without that step in TearDown the fixed time would stay set for whatever test runs
// next.
class ContractFiles : public ::testing::Test {
 protected:
  void SetUp() override { SetContractTimeForTesting("2026-01-02 03:04:05"); }
  void TearDown() override { SetContractTimeForTesting(""); }
  TTempDir dir;
};

// A finished result whose values exercise the writer: RmsNm and PvNm have more digits than are
// written, Warnings holds a line break, and RmsUncNm is left unset so that its line must come out
// empty.
TKelvoContractResult OkResult() {
  TKelvoContractResult r = InitContractResult("Skelvane", "2.5.1");
  r.Status = "ok";
  r.Reliability = "HIGH";
  r.Warnings = "low contrast\r\ndefocus small";
  r.WavelengthNm = 550;
  r.DiameterMm = 203.2;
  r.RmsNm = 21.123456789012;
  r.PvNm = 98.765432109;
  r.Strehl = 0.9312;
  r.SetFile = "/data/job.roddierset";
  r.Wft = "wavefront.wft";
  r.Protocol = "protocol.txt";
  return r;
}

TEST_F(ContractFiles, InitialResultIsFailedWithoutNumbers) {
  TKelvoContractResult r = InitContractResult("Skelvane", "2.5.1");
  EXPECT_EQ(r.Module, "Skelvane");
  EXPECT_EQ(r.Version, "2.5.1");
  EXPECT_EQ(r.Status, "failed");
  EXPECT_FALSE(r.Surface);
  // NaN compares unequal even to itself, so an equality check could not prove these fields unset.
  for (double v : {r.WavelengthNm, r.DiameterMm, r.RmsNm, r.PvNm, r.Strehl, r.RmsUncNm}) EXPECT_TRUE(std::isnan(v));
  // The joined text is empty just when each of the five parts is.
  EXPECT_EQ(r.Reliability + r.Warnings + r.SetFile + r.Wft + r.Protocol, "");
}

TEST_F(ContractFiles, GoldenOkResult) {
  std::string err;
  ASSERT_TRUE(WriteContractResult(dir.Path(), OkResult(), err)) << err;
  EXPECT_EQ(err, "");
  // The match is byte for byte, so key order, CR LF and empty values are part of the format. Ten
  // significant digits turn 21.123456789012 into 21.12345679, and the CR LF inside the warnings
  // becomes " | ".
  EXPECT_EQ(ReadWholeFile(dir.File("result.ini")), "[Result]\r\n"
                                                   "Contract=1\r\n"
                                                   "Module=Skelvane\r\n"
                                                   "Version=2.5.1\r\n"
                                                   "Status=ok\r\n"
                                                   "Reliability=HIGH\r\n"
                                                   "Warnings=low contrast | defocus small\r\n"
                                                   "WavelengthNm=550\r\n"
                                                   "DiameterMm=203.2\r\n"
                                                   "Surface=0\r\n"
                                                   "RmsNm=21.12345679\r\n"
                                                   "PvNm=98.76543211\r\n"
                                                   "Strehl=0.9312\r\n"
                                                   "RmsUncNm=\r\n"
                                                   "Time=2026-01-02 03:04:05\r\n"
                                                   "Set=/data/job.roddierset\r\n"
                                                   "\r\n"
                                                   "[Files]\r\n"
                                                   "Wft=wavefront.wft\r\n"
                                                   "Protocol=protocol.txt\r\n");
  // The text goes to this temporary name first and then replaces result.ini; after a success
  // nothing of it may remain.
  EXPECT_FALSE(fs::exists(dir.File("result.ini.tmp")));
}

TEST_F(ContractFiles, GoldenFailedAndStoppedResults) {
  TKelvoContractResult failed = InitContractResult("Skelvane", "2.5.1");
  failed.Warnings = "set not opened: /j/a.roddierset (set not found: /j/a.roddierset)";
  failed.SetFile = "/j/a.roddierset";
  TKelvoContractResult stopped = InitContractResult("Skelvane", "2.5.1");
  stopped.Status = "stopped";
  stopped.SetFile = "/j/a.roddierset";
  // Builds the expected text for a result without numbers. Only status and warnings vary, so both
  // results must name the same set file. The keys of unset numbers stay, with nothing after the
  // equals sign.
  auto golden = [](const std::string& status, const std::string& warnings) {
    return "[Result]\r\nContract=1\r\nModule=Skelvane\r\nVersion=2.5.1\r\nStatus=" + status +
           "\r\nReliability=\r\nWarnings=" + warnings +
           "\r\nWavelengthNm=\r\nDiameterMm=\r\nSurface=0\r\nRmsNm=\r\nPvNm=\r\nStrehl=\r\nRmsUncNm=\r\n"
           "Time=2026-01-02 03:04:05\r\nSet=/j/a.roddierset\r\n\r\n[Files]\r\nWft=\r\nProtocol=\r\n";
  };
  std::string err;
  ASSERT_TRUE(WriteContractResult(dir.Path(), failed, err)) << err;
  EXPECT_EQ(ReadWholeFile(dir.File("result.ini")), golden("failed", failed.Warnings));
  // Written again: the first file is replaced whole.
  ASSERT_TRUE(WriteContractResult(dir.Path(), stopped, err)) << err;
  // This text is shorter than the failed one before it, so a tail left over from the first write
  // would break the match.
  EXPECT_EQ(ReadWholeFile(dir.File("result.ini")), golden("stopped", ""));
  EXPECT_FALSE(fs::exists(dir.File("result.ini.tmp")));
}

TEST_F(ContractFiles, NumbersHaveTenDigitsAndNoNonFiniteValue) {
  struct TCase {
    double v;
    const char* text;
  } cases[] = {{550, "550"},
               {0.1, "0.1"},
               {-3.25, "-3.25"},
               {1.0 / 3.0, "0.3333333333"},
               {2.0 / 3.0, "0.6666666667"},
               {1.5e-7, "1.5E-7"},
               {kNaN, ""},
               {INFINITY, ""},
               {-INFINITY, ""}};
  // Rounding is at the tenth significant digit, so 2/3 ends in 7. Trailing zeros are dropped, and
  // an exponent has a capital E without padding: "1.5E-7".
  for (const TCase& c : cases) EXPECT_EQ(ContractFloatText(c.v), c.text) << c.v;
  TKelvoContractResult r = OkResult();
  r.RmsNm = INFINITY;
  std::string text = ContractResultText(r);
  // An infinite value empties the line but keeps its key, so a reader still finds each key in its
  // place.
  EXPECT_NE(text.find("\r\nRmsNm=\r\n"), std::string::npos);
}

TEST_F(ContractFiles, LineBreaksNeverSplitALine) {
  TKelvoContractResult r = OkResult();
  // Holds all three kinds of break: the CR LF pair counts as one break and becomes " | ", while a
  // lone LF or CR becomes a single blank. A raw break would make the rest of the text look like a
  // new line of the file.
  r.Warnings = "first\r\nsecond\nthird\rfourth";
  r.SetFile = "/odd\nname.roddierset";
  std::string err;
  ASSERT_TRUE(WriteContractResult(dir.Path(), r, err)) << err;
  std::string text = ReadWholeFile(dir.File("result.ini"));
  EXPECT_NE(text.find("\r\nWarnings=first | second third fourth\r\n"), std::string::npos) << text;
  EXPECT_NE(text.find("\r\nSet=/odd name.roddierset\r\n"), std::string::npos) << text;
  // Every line ends with CR LF and there are exactly as many as written keys.
  std::size_t lf = 0, crlf = 0;
  for (std::size_t i = 0; i < text.size(); ++i)
    if (text[i] == '\n') {
      ++lf;
      if (i > 0 && text[i - 1] == '\r') ++crlf;
    }
  EXPECT_EQ(lf, crlf);
  // Two section headers, 15 keys under Result, 2 under Files and the blank line between the
  // sections make 20. A new key changes this number as well as the golden texts.
  EXPECT_EQ(lf, 20u);

  WriteContractStatus(dir.Path(), "failed", 100, "a\r\nb\nc");
  EXPECT_EQ(ReadWholeFile(dir.File("status.ini")),
            "[Status]\r\nPhase=failed\r\nPercent=100\r\nError=a | b c\r\nTime=2026-01-02 03:04:05\r\n");
}

TEST_F(ContractFiles, GoldenStatusFiles) {
  struct TCase {
    const char* phase;
    int percent;
    const char* error;
  } cases[] = {{"loading", 0, ""},
               {"analysing", 30, ""},
               {"done", 100, ""},
               {"stopped", 100, ""},
               {"failed", 100, "Registration: the disc is too small"}};
  // None of these three nested folders exists yet, so the first status written has to create them.
  // The later rows replace the file it left there.
  std::string sub = dir.File("made/on/demand");
  for (const TCase& c : cases) {
    WriteContractStatus(sub, c.phase, c.percent, c.error);
    EXPECT_EQ(ReadWholeFile(sub + "/status.ini"), std::string("[Status]\r\nPhase=") + c.phase +
                                                      "\r\nPercent=" + std::to_string(c.percent) +
                                                      "\r\nError=" + c.error + "\r\nTime=2026-01-02 03:04:05\r\n");
    EXPECT_FALSE(fs::exists(sub + "/status.ini.tmp"));
  }
}

TEST_F(ContractFiles, StatusWithoutFolderOrUnwritableIsSilent) {
  // Status writing reports no failure to its caller; these calls pass if they return without
  // throwing.
  WriteContractStatus("", "loading", 0, "");
  WriteWholeFile(dir.File("plainfile"), "x");
  WriteContractStatus(dir.File("plainfile"), "loading", 0, "");  // a file where the folder should be
  EXPECT_EQ(ReadWholeFile(dir.File("plainfile")), "x");
}

TEST_F(ContractFiles, RealClockHasTheFixedLayout) {
  // Undoes the fixed time from SetUp, so the text checked here comes from the real clock.
  SetContractTimeForTesting("");
  std::string t = ContractTimeText();
  // Layout as in "2026-01-02 03:04:05": ten characters of date, a blank and eight of time. The
  // loop then checks the separators at 4, 7, 10, 13 and 16 and digits elsewhere.
  ASSERT_EQ(t.size(), 19u) << t;
  for (std::size_t i = 0; i < t.size(); ++i) {
    if (i == 4 || i == 7)
      EXPECT_EQ(t[i], '-');
    else if (i == 10)
      EXPECT_EQ(t[i], ' ');
    else if (i == 13 || i == 16)
      EXPECT_EQ(t[i], ':');
    else
      EXPECT_TRUE(t[i] >= '0' && t[i] <= '9') << t;
  }
}

TEST_F(ContractFiles, ResultFailuresKeepTheOldFile) {
  std::string err;
  // The output folder cannot be made: a file holds its name.
  WriteWholeFile(dir.File("blocker"), "x");
  EXPECT_FALSE(WriteContractResult(dir.File("blocker/out"), OkResult(), err));
  // Looks for the folder alone, not the whole message, so the wording around it may change.
  EXPECT_NE(err.find(dir.File("blocker/out")), std::string::npos) << err;

  // result.ini cannot be replaced (a folder holds its name): the temporary file goes.
  fs::create_directories(dir.File("out/result.ini/inner"));
  // Here the temporary file can be written and the last step, the replacing, fails. The writer
  // then has to remove its own temporary file.
  EXPECT_FALSE(WriteContractResult(dir.File("out"), OkResult(), err));
  EXPECT_EQ(err, "cannot replace " + dir.File("out/result.ini"));
  EXPECT_FALSE(fs::exists(dir.File("out/result.ini.tmp")));

  // A stale temporary file is not in the way.
  fs::create_directories(dir.File("out2"));
  WriteWholeFile(dir.File("out2/result.ini.tmp"), "stale");
  ASSERT_TRUE(WriteContractResult(dir.File("out2"), OkResult(), err)) << err;
  EXPECT_FALSE(fs::exists(dir.File("out2/result.ini.tmp")));

  // The superuser may write despite the mode bits, so the folder would not be read-only for it and
  // the check is left out.
  if (::geteuid() != 0) {
    // A folder that cannot be written: the previous complete file stays.
    fs::create_directories(dir.File("ro"));
    ASSERT_TRUE(WriteContractResult(dir.File("ro"), OkResult(), err));
    std::string before = ReadWholeFile(dir.File("ro/result.ini"));
    ::chmod(dir.File("ro").c_str(), 0500);
    TKelvoContractResult other = OkResult();
    other.Status = "failed";
    // Mode 0500 allows entering and listing the folder but no new files, so the write fails before
    // result.ini is touched. Between the two chmod calls there are only EXPECT checks: an ASSERT
    // would leave the test early and keep the folder read-only, and its contents could then not be
    // deleted.
    EXPECT_FALSE(WriteContractResult(dir.File("ro"), other, err));
    EXPECT_EQ(err, "cannot write " + dir.File("ro/result.ini.tmp"));
    EXPECT_EQ(ReadWholeFile(dir.File("ro/result.ini")), before);
    ::chmod(dir.File("ro").c_str(), 0700);
  }
}

TEST_F(ContractFiles, StopFile) {
  EXPECT_FALSE(ContractStopRequested(""));
  EXPECT_FALSE(ContractStopRequested(dir.Path()));
  // The file is empty on purpose of the check: its presence is the request, and the text written
  // into it further down changes nothing.
  WriteWholeFile(dir.File("stop"), "");
  EXPECT_TRUE(ContractStopRequested(dir.Path()));
  // Cuts the last character of the path, which relies on Path() ending with a delimiter; the stop
  // file must be found with or without it.
  std::string noSlash = dir.Path().substr(0, dir.Path().size() - 1);
  EXPECT_TRUE(ContractStopRequested(noSlash));
  WriteWholeFile(dir.File("stop"), "please stop");
  EXPECT_TRUE(ContractStopRequested(dir.Path()));
  fs::remove(dir.File("stop"));
  fs::create_directory(dir.File("stop.txt"));
  // The request ends once the file is removed, and an entry whose name merely begins with "stop"
  // does not count as one.
  EXPECT_FALSE(ContractStopRequested(dir.Path()));
}

}  // namespace
