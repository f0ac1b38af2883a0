// The program itself, run as Tarkwell runs it: a batch job on a generated
// INTRA/EXTRA pair, and the ways a job ends other than with a result.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <random>
#include <set>
#include <sstream>

#include "imaging/ConfigPaths.h"
#include "imaging/FitsSimple.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"
#include "synth/SynthFullFrame.h"
#include "synth/SynthStar.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/SmallDisk.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

// A bound against a hung job, not a speed figure: the long job takes about
// 15 s in a plain build and four times that under the sanitizers on a busy
// machine.
constexpr double kJobLimitSeconds = 180;

TIniDocument ReadIni(const std::string& file) {
  TIniDocument ini;
  std::string err;
  EXPECT_TRUE(ini.LoadFromFile(file, err)) << err;
  return ini;
}

// The instrument and images of a set for the generated pair.
std::string PairSetText(const TSynthOptics& o, const std::string& intra, const std::string& extra,
                        const std::string& method = "pair", double apertureMm = -1) {
  std::ostringstream s;
  s << "[Set]\r\nFormat=SkelvaneSet\r\nVersion=1\r\nMethod=" << method << "\r\n\r\n";
  s << "[Instrument]\r\nApertureMm=" << FloatToStrC(apertureMm < 0 ? o.ApertureMm : apertureMm)
    << "\r\nFocalLengthMm=" << FloatToStrC(o.FocalLengthMm) << "\r\nPixelSizeUm=" << FloatToStrC(o.PixelSizeUm)
    << "\r\nWavelengthNm=" << FloatToStrC(o.WavelengthNm) << "\r\nObstructionPct=" << FloatToStrC(100 * o.Obstruction)
    << "\r\nBinning=1\r\nDefocusMm=" << FloatToStrC(o.DefocusMm) << "\r\nDiscDiameterPx=0\r\n\r\n";
  s << "[Registration]\r\nEnabled=1\r\nMethod=0\r\nRotateExtra180=1\r\nPhotometricCalibration=0\r\n\r\n";
  s << "[Solver]\r\nMode=0\r\nSorEdge=2\r\nZernikeOrder=8\r\nSORIterations=2500\r\n\r\n";
  s << "[Display]\r\nKeepTilt=0\r\nKeepDefocus=0\r\nKeepComa=1\r\nKeepAstigmatism=1\r\nKeepSpherical=1\r\nMapKind="
       "2\r\n\r\n";
  s << "[Images]\r\nCount=2\r\n\r\n[Image1]\r\nFile=" << intra << "\r\nSide=intra\r\n\r\n[Image2]\r\nFile=" << extra
    << "\r\nSide=extra\r\n";
  return s.str();
}

// One generated pair for all tests: 200 mm f/5 with astigmatism, coma and
// spherical aberration, EXTRA point-reflected as a camera records it.
struct TGeneratedPair {
  TTempDir Dir;
  TSynthOptics Optics;
  std::vector<TSynthZernikeTerm> Terms = {{2, 2, 16.0}, {3, 1, 9.0}, {4, 0, 12.0}};
  std::string SetFile;
};

TGeneratedPair& Pair() {
  static std::unique_ptr<TGeneratedPair> pair = [] {
    auto p = std::make_unique<TGeneratedPair>();
    p->Optics.Obstruction = 0.25;
    p->Optics.DefocusMm = 2.5;
    TSynthWavefront wf;
    wf.Terms = p->Terms;
    TSynthOptions opt;
    opt.IntraCentreX = 131.3;
    opt.IntraCentreY = 125.6;
    opt.ExtraCentreX = 124.8;
    opt.ExtraCentreY = 131.9;
    opt.PeakLevel = 20000;
    opt.SkyLevel = 500;
    TSynthPair generated = GenerateSynthPair(p->Optics, wf, opt);
    WriteSynthPairFiles(generated, p->Dir.File("intra.fits"), p->Dir.File("extra.fits"), p->Dir.File("truth.json"),
                        ESynthFitsFormat::UInt16);
    p->SetFile = p->Dir.File("pair.roddierset");
    WriteWholeFile(p->SetFile, PairSetText(p->Optics, "intra.fits", "extra.fits"));
    return p;
  }();
  return *pair;
}

// The RMS the job reports: the kept modes (tilt and defocus removed), each term
// being its mode's RMS on the orthonormal basis.
double TruthRmsNm() {
  double sum = 0;
  for (const TSynthZernikeTerm& t : Pair().Terms) sum += t.ValueNm * t.ValueNm;
  return std::sqrt(sum);
}

// One configuration folder for the runs of all these tests, so that the FFT
// plans measured by the first run serve the later ones as wisdom.
std::string SharedConfigDir() {
  std::string d = BinaryDir() + "/test-config/skelvane-jobs/";
  fs::create_directories(d);
  return d;
}

class SkelvaneJob : public ::testing::Test {
 protected:
  std::string Exe() const { return BinaryDir() + "/bin/skelvane"; }
  std::string Out() const { return dir.Path() + "out/"; }
  std::string StatusLog() const { return dir.File("phases.log"); }

  TProcessRun Run(const std::vector<std::string>& args, std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::pair<std::string, std::string>> all = {{"QT_QPA_PLATFORM", "offscreen"},
                                                            {"KELVO_CONFIG_DIR", SharedConfigDir()},
                                                            {"RODDIER_FORCE_CPU", "1"},
                                                            {"RODDIER_TEST_STATUS_LOG", StatusLog()}};
    all.insert(all.end(), env.begin(), env.end());
    TProcessRun run = RunTestProcess(Exe(), args, all, kJobLimitSeconds);
    EXPECT_FALSE(run.TimedOut) << "the program did not end within " << kJobLimitSeconds << " s";
    return run;
  }
  TProcessRun RunBatch(const std::string& setFile, std::vector<std::pair<std::string, std::string>> env = {},
                       std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args = {"--job=" + setFile, "--out=" + Out(), "--batch"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    return Run(args, std::move(env));
  }
  std::vector<std::string> Phases() const { return Lines(ReadWholeFile(StatusLog())); }
  // Runs a batch job of SetFile and calls Act once, as soon as the job has
  // reported "analysing"; Acted tells whether it came to that.
  TProcessRun RunActingWhenAnalysing(const std::string& setFile, const std::function<void()>& act, bool& acted) {
    acted = false;
    return RunTestProcess(Exe(), {"--job=" + setFile, "--out=" + Out(), "--batch"},
                          {{"QT_QPA_PLATFORM", "offscreen"},
                           {"KELVO_CONFIG_DIR", SharedConfigDir()},
                           {"RODDIER_FORCE_CPU", "1"},
                           {"RODDIER_TEST_STATUS_LOG", StatusLog()}},
                          kJobLimitSeconds, [&](int, double) {
                            if (acted) return;
                            const std::vector<std::string> phases = Phases();
                            if (std::find(phases.begin(), phases.end(), "analysing 30") == phases.end()) return;
                            acted = true;
                            act();
                          });
  }

  void ExpectFailure(const std::string& status, const std::string& warnings) {
    TIniDocument result = ReadIni(Out() + "result.ini");
    EXPECT_EQ(result.ReadString("Result", "Status"), status);
    EXPECT_EQ(result.ReadString("Result", "Warnings"), warnings);
    TIniDocument st = ReadIni(Out() + "status.ini");
    EXPECT_EQ(st.ReadString("Status", "Phase"), status);
    EXPECT_EQ(st.ReadString("Status", "Percent"), "100");
    EXPECT_EQ(st.ReadString("Status", "Error"), status == "stopped" ? "" : warnings);
    EXPECT_FALSE(FileExists(Out() + "protocol.txt"));
  }

  TTempDir dir;
};

// Under an address-space limit a thread may fail to start while the
// pictures are drawn; the drawing waited for it for ever, or a failed
// allocation ended the job by a signal. Every limit now ends the job with its
// result or with the out-of-memory sentence, within the job's time.
TEST_F(SkelvaneJob, UnderAnAddressSpaceLimitTheJobEndsWithItsResultOrTheOutOfMemorySentence) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than any of these limits";
#endif
  if (!FileExists("/usr/bin/prlimit")) GTEST_SKIP() << "no prlimit";
  const std::string set = Pair().SetFile;
  for (int megabytes : {400, 500, 700, 1100, 1300}) {
    fs::remove_all(Out());
    TProcessRun run = RunTestProcess(
        "/usr/bin/prlimit",
        {"--as=" + std::to_string(static_cast<long long>(megabytes) << 20), Exe(), "--job=" + set, "--out=" + Out(),
         "--batch"},
        {{"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_CONFIG_DIR", SharedConfigDir()}, {"RODDIER_FORCE_CPU", "1"}},
        kJobLimitSeconds);
    EXPECT_FALSE(run.TimedOut) << megabytes << " MB";
    ASSERT_TRUE(run.ExitCode == 0 || run.ExitCode == 1) << megabytes << " MB: exit " << run.ExitCode;
    TIniDocument result = ReadIni(Out() + "result.ini");
    if (run.ExitCode == 1)
      EXPECT_NE(result.ReadString("Result", "Warnings").find(OutOfMemorySentence()), std::string::npos)
          << megabytes << " MB: " << result.ReadString("Result", "Warnings");
    else
      EXPECT_EQ(result.ReadString("Result", "Status"), "ok") << megabytes << " MB";
    if (run.ExitCode != 0) continue;
    // A result is whole or says what it lost: every picture, or the missing
    // ones named and the grade no better than LIMITED.
    std::vector<std::string> missing;
    for (const char* picture : {"WAVEFRONT", "INTERFEROGRAM", "PROFILE", "PSF", "RONCHI", "MTF"})
      if (!FileExists(Out() + "protocol_" + picture + ".png")) missing.push_back(picture);
    if (missing.empty()) continue;
    const std::string warnings = result.ReadString("Result", "Warnings");
    for (const std::string& picture : missing)
      EXPECT_NE(warnings.find(picture), std::string::npos) << megabytes << " MB: " << picture << " missing unnamed";
    EXPECT_NE(warnings.find("pictures not drawn ("), std::string::npos) << megabytes << " MB: " << warnings;
    const std::string grade = result.ReadString("Result", "Reliability");
    EXPECT_TRUE(grade == "LIMITED" || grade == "LOW") << megabytes << " MB: " << grade;
  }
}

TEST_F(SkelvaneJob, BatchPairJobWritesEveryOutputAndMatchesTheTruth) {
  TGeneratedPair& pair = Pair();
  TProcessRun run = RunBatch(pair.SetFile, {}, {"--parent-pid=" + std::to_string(::getpid())});
  ASSERT_EQ(run.ExitCode, 0);
  EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "analysing 30", "writing 90", "done 100"}));

  TIniDocument result = ReadIni(Out() + "result.ini");
  EXPECT_EQ(result.ReadString("Result", "Status"), "ok");
  EXPECT_EQ(result.ReadString("Result", "Module"), "Skelvane");
  EXPECT_EQ(result.ReadString("Result", "Set"), pair.SetFile);
  EXPECT_EQ(result.ReadString("Files", "Wft"), "wavefront.wft");
  EXPECT_EQ(result.ReadString("Files", "Protocol"), "protocol.txt");
  EXPECT_FALSE(result.ReadString("Result", "Reliability").empty());
  const double rms = result.ReadFloat("Result", "RmsNm", NAN);
  const double pv = result.ReadFloat("Result", "PvNm", NAN);
  const double strehl = result.ReadFloat("Result", "Strehl", NAN);
  const double truth = TruthRmsNm();
  EXPECT_NEAR(rms, truth, std::max(0.10 * truth, 2.0)) << "truth " << truth;
  EXPECT_GT(pv, rms);
  EXPECT_NEAR(strehl, std::exp(-std::pow(2 * M_PI * rms / pair.Optics.WavelengthNm, 2)), 1e-6);
  EXPECT_EQ(result.ReadFloat("Result", "WavelengthNm", 0), pair.Optics.WavelengthNm);
  EXPECT_EQ(result.ReadFloat("Result", "DiameterMm", 0), pair.Optics.ApertureMm);

  // The protocol: CR LF lines, the figures the result file reports, the pictures.
  const std::string protocol = ReadWholeFile(Out() + "protocol.txt");
  ASSERT_FALSE(protocol.empty());
  EXPECT_EQ(protocol.find('\n'), protocol.find("\r\n") + 1);
  std::vector<std::string> lines = Lines(protocol);
  EXPECT_EQ(lines.front(), "SKELVANE - RESULT EXPORT");
  EXPECT_NE(std::find(lines.begin(), lines.end(), Fmt("Displayed RMS [nm]: %.6f", rms)), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "INTRA: " + pair.Dir.File("intra.fits")), lines.end());
  EXPECT_NE(std::find(lines.begin(), lines.end(), "Use\tn\tm\tName\tValue"), lines.end());
  for (const char* suffix : {"_WAVEFRONT", "_INTERFEROGRAM", "_PROFILE", "_PSF", "_RONCHI", "_MTF"}) {
    const std::string png = ReadWholeFile(Out() + "protocol" + suffix + ".png");
    ASSERT_GT(png.size(), 100u) << suffix;
    EXPECT_EQ(png.substr(1, 3), "PNG") << suffix;
  }
  const std::vector<std::string> wft = Lines(ReadWholeFile(Out() + "wavefront.wft"));
  ASSERT_GT(wft.size(), 3u);
  for (const auto& entry : fs::directory_iterator(Out())) EXPECT_NE(entry.path().extension(), ".tmp") << entry.path();
}

// The bundled sample's batch job gives the figures stored beside this test: the
// main figures of result.ini and the whole coefficient table of protocol.txt.
// They pin the program's results, so that no change moves them unnoticed; a
// change that is meant to move them stores the new figures in the same commit
// (the test writes them into the build folder when they differ) and says why.
std::vector<std::string> TabFields(const std::string& line) {
  std::vector<std::string> fields;
  std::size_t start = 0;
  for (;;) {
    const std::size_t tab = line.find('\t', start);
    fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return fields;
    start = tab + 1;
  }
}

// The rows of the coefficient table that closes the protocol.
std::vector<std::string> CoefficientRows(const std::string& protocolFile) {
  const std::vector<std::string> lines = Lines(ReadWholeFile(protocolFile));
  auto header = std::find(lines.begin(), lines.end(), "Use\tn\tm\tName\tValue");
  if (header == lines.end()) return {};
  std::vector<std::string> rows;
  for (auto it = header + 1; it != lines.end() && !it->empty(); ++it) rows.push_back(*it);
  return rows;
}

// Equal within about 1e-6 relative; the table prints six decimals, so small
// coefficients get that resolution instead.
bool SameFigure(double value, double stored, double floor) {
  return std::isfinite(value) && std::fabs(value - stored) <= std::max(1e-6 * std::fabs(stored), floor);
}

TEST_F(SkelvaneJob, BundledSampleGivesItsStoredFigures) {
  const std::string figuresFile = SourceDir() + "/tests/app/data/sample_job_figures.ini";
  const TIniDocument stored = ReadIni(figuresFile);
  TProcessRun run = RunBatch(SourceDir() + "/examples/sample.roddierset");
  ASSERT_EQ(run.ExitCode, 0) << ReadWholeFile(Out() + "result.ini");
  const TIniDocument result = ReadIni(Out() + "result.ini");
  ASSERT_EQ(result.ReadString("Result", "Status"), "ok");
  const std::vector<std::string> rows = CoefficientRows(Out() + "protocol.txt");

  // What this run gives, in the stored file's form.
  TIniDocument now;
  for (const char* key : {"RmsNm", "PvNm", "Strehl"}) now.WriteString("Result", key, result.ReadString("Result", key));
  now.WriteString("Coefficients", "Count", std::to_string(rows.size()));
  for (std::size_t i = 0; i < rows.size(); ++i) now.WriteString("Coefficients", std::to_string(i + 1), rows[i]);
  const std::string written = BinaryDir() + "/test-output/sample_job_figures.ini";
  fs::create_directories(BinaryDir() + "/test-output");
  WriteWholeFile(written, now.ToString());
  SCOPED_TRACE("the figures of this run are in " + written);

  for (const char* key : {"RmsNm", "PvNm", "Strehl"}) {
    const double value = result.ReadFloat("Result", key, NAN), golden = stored.ReadFloat("Result", key, NAN);
    ASSERT_TRUE(std::isfinite(golden)) << key << " is not stored";
    EXPECT_TRUE(SameFigure(value, golden, 1e-9))
        << key << " " << Fmt("%.10g", value) << ", stored " << Fmt("%.10g", golden);
  }
  const int count = stored.ReadInteger("Coefficients", "Count", 0);
  ASSERT_EQ(count, 45) << "order 8: modes up to n = 8";
  EXPECT_EQ(rows.size(), static_cast<std::size_t>(count));
  for (int i = 0; i < count && i < static_cast<int>(rows.size()); ++i) {
    const std::vector<std::string> want = TabFields(stored.ReadString("Coefficients", std::to_string(i + 1)));
    const std::vector<std::string> got = TabFields(rows[i]);
    ASSERT_EQ(want.size(), 5u) << "stored row " << i + 1;
    ASSERT_EQ(got.size(), 5u) << rows[i];
    // Use, n, m and name exactly; the value (nm) with its sign.
    const bool sameRow = std::equal(got.begin(), got.begin() + 4, want.begin());
    const bool sameValue = SameFigure(ParseFloatDef(got[4], NAN), ParseFloatDef(want[4], NAN), 1.5e-6);
    EXPECT_TRUE(sameRow) << "row " << i + 1 << ": " << rows[i];
    EXPECT_TRUE(sameValue) << want[3] << ": " << got[4] << " nm, stored " << want[4] << " nm";
  }
}

// A partner that writes its stop just as it starts a job relies on the job
// obeying it: no set is opened, "stopped" in both files, exit code 4, and the
// stop file is left where the partner put it.
TEST_F(SkelvaneJob, StopFilePresentBeforeTheJobBeginsStopsItUnopened) {
  fs::create_directories(Out());
  WriteWholeFile(Out() + "stop", "");
  TProcessRun run = RunBatch(Pair().SetFile);
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_TRUE(fs::exists(fs::symlink_status(Out() + "stop")));
  TIniDocument result = ReadIni(Out() + "result.ini");
  EXPECT_EQ(result.ReadString("Result", "Status"), "stopped");
  EXPECT_EQ(result.ReadString("Result", "Warnings"), "");
  TIniDocument status = ReadIni(Out() + "status.ini");
  EXPECT_EQ(status.ReadString("Status", "Phase"), "stopped");
  EXPECT_EQ(status.ReadString("Status", "Percent"), "100");
  EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "stopped 100"}));
  EXPECT_FALSE(fs::exists(Out() + "protocol.txt"));
}

TEST_F(SkelvaneJob, PartnerThatHasEndedStopsTheJob) {
  // Gone before the job begins, and gone while the analysis runs: the pair
  // in DM mode, whose fit takes many times the partner's life, so that the
  // partner ends during the fit however fast the job reaches it.
  std::string dmText = PairSetText(Pair().Optics, Pair().Dir.File("intra.fits"), Pair().Dir.File("extra.fits"));
  dmText.replace(dmText.find("Mode=0"), 6, "Mode=1");
  const std::string dmSet = dir.File("dm.roddierset");
  WriteWholeFile(dmSet, dmText);
  for (double life : {0.0, 0.5}) {
    SCOPED_TRACE(life);
    fs::remove_all(Out());
    fs::remove(StatusLog());
    int partner = StartSleepingProcess(life);
    if (life == 0.0) ReapProcess(partner);
    TProcessRun run = RunBatch(life == 0.0 ? Pair().SetFile : dmSet, {}, {"--parent-pid=" + std::to_string(partner)});
    if (life > 0.0) ReapProcess(partner);
    EXPECT_EQ(run.ExitCode, 4);
    ExpectFailure("stopped", "");
  }
}

TEST_F(SkelvaneJob, SetThatCannotBeOpenedEndsWithCode2) {
  const std::string missing = dir.File("missing.roddierset");
  const std::string unknown = dir.File("unknown.roddierset");
  WriteWholeFile(unknown, "[Set]\r\nFormat=SkelvaneSet\r\nMethod=chromatic\r\n");
  const std::string noImage = dir.File("noimage.roddierset");
  WriteWholeFile(noImage, PairSetText(Pair().Optics, "gone_intra.fits", "gone_extra.fits"));
  struct TCase {
    std::string set, reason;
  } cases[] = {
      {missing, "set not found: " + missing},
      {unknown, "unknown method of the set: chromatic"},
      {noImage, "INTRA image not found: " + dir.File("gone_intra.fits")},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.set);
    fs::remove_all(Out());
    TProcessRun run = RunBatch(c.set);
    EXPECT_EQ(run.ExitCode, 2);
    ExpectFailure("failed", "set not opened: " + c.set + " (" + c.reason + ")");
  }

  // An image that cannot be loaded: the loader's sentence, and no box waits for anybody.
  WriteWholeFile(dir.File("damaged.fits"), "SIMPLE  =                    T");
  const std::string damaged = dir.File("damaged.roddierset");
  WriteWholeFile(damaged, PairSetText(Pair().Optics, Pair().Dir.File("intra.fits"), "damaged.fits"));
  fs::remove_all(Out());
  TProcessRun run = RunBatch(damaged);
  EXPECT_EQ(run.ExitCode, 2);
  const std::string warnings = ReadIni(Out() + "result.ini").ReadString("Result", "Warnings");
  EXPECT_EQ(warnings.rfind("set not opened: " + damaged + " (", 0), 0u) << warnings;
  EXPECT_GT(warnings.size(), ("set not opened: " + damaged + " ()").size()) << warnings;
}

std::string KillTestSet(const std::string& kind, const TTempDir& dir);

// A batch job builds no window: neither a job that ends before its set is
// opened nor a job of any set kind, as the live count the program reports
// says.
TEST_F(SkelvaneJob, JobsBuildOnlyTheWindowsTheirSetKindNeeds) {
  const std::string report = dir.File("windows.txt");
  const std::string missing = dir.File("missing.roddierset");
  const std::string unknown = dir.File("unknown.roddierset");
  WriteWholeFile(unknown, "[Set]\r\nFormat=SkelvaneSet\r\nMethod=chromatic\r\n");
  const auto job = [this](const std::string& set) {
    return std::vector<std::string>{"--job=" + set, "--out=" + Out(), "--batch"};
  };
  struct TCase {
    std::string name;
    std::vector<std::string> args;
    int code;
    std::string windows;
  } cases[] = {
      {"set not found", job(missing), 2, "0"},
      {"unknown kind", job(unknown), 2, "0"},
      {"empty output folder", {"--job=" + Pair().SetFile, "--out=", "--batch"}, 1, "0"},
      {"pair", job(KillTestSet("pair", dir)), 0, "0"},
      {"multi-frame", job(KillTestSet("multiframe", dir)), 0, "0"},
      {"full-frame", job(KillTestSet("fullframe", dir)), 0, "0"},
      {"multi-plane", job(KillTestSet("multiplane", dir)), 0, "0"},
  };
  for (TCase& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(Out());
    fs::remove(report);
    TProcessRun run = Run(c.args, {{"RODDIER_TEST_WINDOW_REPORT", report}});
    EXPECT_EQ(run.ExitCode, c.code);
    EXPECT_EQ(Trim(ReadWholeFile(report)), c.windows);
  }
}

TEST_F(SkelvaneJob, OutputsThatCannotBeWrittenEndWithCode3) {
  fs::create_directories(Out() + "protocol.txt");  // a folder where the protocol goes
  TProcessRun run = RunBatch(Pair().SetFile);
  EXPECT_EQ(run.ExitCode, 3);
  TIniDocument result = ReadIni(Out() + "result.ini");
  EXPECT_EQ(result.ReadString("Result", "Status"), "failed");
  const std::string warnings = result.ReadString("Result", "Warnings");
  EXPECT_NE(warnings.find("protocol.txt"), std::string::npos) << warnings;
  EXPECT_EQ(Phases(),
            (std::vector<std::string>{"loading 0", "analysing 30", "writing 90", "failed 100", "failed 100"}));
  EXPECT_EQ(ReadIni(Out() + "status.ini").ReadString("Status", "Error"), warnings);
}

TEST_F(SkelvaneJob, FailedAnalysisEndsWithCode1AndItsFirstMessage) {
  // An instrument without aperture: the first analysis message is the job's error.
  const std::string bad = Pair().Dir.File("no_aperture.roddierset");
  WriteWholeFile(bad, PairSetText(Pair().Optics, "intra.fits", "extra.fits", "pair", 0));
  TInstrumentParams instrument{0, Pair().Optics.FocalLengthMm, Pair().Optics.PixelSizeUm,
                               1, Pair().Optics.WavelengthNm,  Pair().Optics.DefocusMm};
  std::string validation;
  ASSERT_FALSE(ValidateInstrument(instrument, validation));
  TProcessRun run = RunBatch(bad);
  EXPECT_EQ(run.ExitCode, 1);
  ExpectFailure("failed", "Instrument parameters: " + validation);

  // Multi-frame sets are run now: the pair of images as a set of one pair.
  fs::remove_all(Out());
  const std::string multi = Pair().Dir.File("multiframe.roddierset");
  WriteWholeFile(multi, PairSetText(Pair().Optics, "intra.fits", "extra.fits", "multiframe"));
  run = RunBatch(multi);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(ReadIni(Out() + "result.ini").ReadString("Result", "Status"), "ok");
  EXPECT_NE(ReadWholeFile(Out() + "protocol.txt").find("MULTIFRAME PROTOCOL"), std::string::npos);
}

TEST_F(SkelvaneJob, UnhandledFailureWritesTheExceptionReportAndEndsWithCode1) {
  TProcessRun run = RunBatch(Pair().SetFile, {{"RODDIER_TEST_JOB_FAILURE", "1"}});
  EXPECT_EQ(run.ExitCode, 1);
  std::vector<std::string> report = Lines(ReadWholeFile(Out() + "exception.txt"));
  ASSERT_GE(report.size(), 2u);
  EXPECT_EQ(report[0], "unexpected error: EKelvoError: Injected test failure of the job run.");
  ExpectFailure("failed", report[0]);
}

TEST_F(SkelvaneJob, SetArgumentIsOpenedAndTheLastOneWins) {
  TGeneratedPair& pair = Pair();
  const std::string second = pair.Dir.File("second.roddierset");
  WriteWholeFile(second, PairSetText(pair.Optics, "intra.fits", "extra.fits"));
  const std::string report = dir.File("set.txt");
  std::vector<std::pair<std::string, std::string>> env = {{"RODDIER_TEST_AUTOQUIT", "1"},
                                                          {"RODDIER_TEST_SET_REPORT", report}};
  TProcessRun run = Run({pair.SetFile, "--log", second}, env);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(ReadWholeFile(report), second + "\n");

  // A job ignores the set argument.
  run = Run({second, "--job=" + pair.SetFile, "--out=" + Out(), "--batch"}, env);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_EQ(ReadWholeFile(report), pair.SetFile + "\n");
}

}  // namespace

namespace {

TEST_F(SkelvaneJob, SetupJobSavesTheSetIntoTheJobWhenTheWindowCloses) {
  TGeneratedPair& pair = Pair();
  const std::string job = pair.Dir.File("setup job.roddierset");
  WriteWholeFile(job, PairSetText(pair.Optics, "intra.fits", "extra.fits") + "\r\n[Tarkwell]\r\nJobId=7\r\n");
  TProcessRun run = Run({"--job=" + job, "--out=" + Out(), "--setup"}, {{"RODDIER_TEST_AUTOQUIT", "1"}});
  EXPECT_EQ(run.ExitCode, 0);
  TIniDocument saved = ReadIni(job);
  EXPECT_EQ(saved.ReadString("Set", "Program").rfind("Skelvane ", 0), 0u);  // written by the program
  EXPECT_EQ(saved.ReadString("Tarkwell", "JobId"), "7");                    // kept from the job's file
  EXPECT_EQ(saved.ReadString("Image1", "File"), "intra.fits");              // relative to the set's folder
  EXPECT_EQ(saved.ReadString("Instrument", "FocalLengthMm"), "1000");
  EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "open 0"}));
}

TEST_F(SkelvaneJob, InteractiveJobClosesWhenThePartnerHasEnded) {
  int partner = StartSleepingProcess(0.5);
  TProcessRun run = Run({"--job=" + Pair().SetFile, "--out=" + Out(), "--parent-pid=" + std::to_string(partner)});
  ReapProcess(partner);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_LT(run.Seconds, 10.0);  // the watch looks every 2 s
  EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "open 0"}));
}

}  // namespace

namespace {

// A pair set whose SOR solve runs for many seconds (defined below).
std::string LongSetFile();

// The output folder belongs to one job at a time. A folder another job holds
// (its lock taken here as that job's is) ends a second job at once with code
// 2, and nothing of the first job's is touched.
TEST_F(SkelvaneJob, SecondJobInAFolderAnotherJobHoldsEndsAtOnceWithCode2) {
  fs::create_directories(Out());
  const std::string theirs = "[Result]\r\nStatus=ok\r\nRmsNm=44.44\r\n";
  WriteWholeFile(Out() + "result.ini", theirs);
  WriteWholeFile(Out() + "status.ini", "[Status]\r\nPhase=analysing\r\n");
  const int held = ::open(Out().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(held, 0);
  ASSERT_EQ(::flock(held, LOCK_EX | LOCK_NB), 0);
  TProcessRun run = RunBatch(Pair().SetFile);
  ::close(held);
  EXPECT_EQ(run.ExitCode, 2);
  EXPECT_TRUE(Phases().empty()) << "the second job reported into the first job's folder";
  EXPECT_EQ(ReadWholeFile(Out() + "result.ini"), theirs);
  EXPECT_EQ(ReadWholeFile(Out() + "status.ini"), "[Status]\r\nPhase=analysing\r\n");
  EXPECT_FALSE(FileExists(Out() + "protocol.txt"));

  // Once the folder is free again, the next job runs there.
  run = RunBatch(Pair().SetFile);
  EXPECT_EQ(run.ExitCode, 0);
}

// Two real jobs started together in one folder: one runs, the other ends with
// code 2, and the folder holds the one job's results only.
TEST_F(SkelvaneJob, TwoJobsStartedInOneFolderGiveOneJobsResults) {
  TProcessRun second;
  bool started = false;
  TProcessRun first = RunActingWhenAnalysing(
      LongSetFile(),
      [&] {
        second = Run({"--job=" + Pair().SetFile, "--out=" + Out(), "--batch"});
      },
      started);
  ASSERT_TRUE(started);
  EXPECT_EQ(second.ExitCode, 2);
  EXPECT_EQ(first.ExitCode, 0);
  TIniDocument result = ReadIni(Out() + "result.ini");
  EXPECT_EQ(result.ReadString("Result", "Set"), LongSetFile());
  EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "analysing 30", "writing 90", "done 100"}));
}

// The residual map shown is no wavefront: the result's RMS and PV stay those
// of the wavefront (as with the Zernike map shown), and the result says so.
TEST_F(SkelvaneJob, ResidualMapShownStillReportsTheWavefrontsRms) {
  TGeneratedPair& pair = Pair();
  TProcessRun run = RunBatch(pair.SetFile);
  ASSERT_EQ(run.ExitCode, 0);
  const TIniDocument modal = ReadIni(Out() + "result.ini");
  std::string text = ReadWholeFile(pair.SetFile);
  const std::string from = "MapKind=2", to = "MapKind=3";
  ASSERT_NE(text.find(from), std::string::npos);
  text.replace(text.find(from), from.size(), to);
  const std::string set = pair.Dir.File("residual.roddierset");
  WriteWholeFile(set, text);
  fs::remove_all(Out());
  run = RunBatch(set);
  ASSERT_EQ(run.ExitCode, 0);
  const TIniDocument residual = ReadIni(Out() + "result.ini");
  EXPECT_EQ(residual.ReadString("Result", "RmsNm"), modal.ReadString("Result", "RmsNm"));
  EXPECT_EQ(residual.ReadString("Result", "PvNm"), modal.ReadString("Result", "PvNm"));
  EXPECT_GT(residual.ReadFloat("Result", "RmsNm", 0), 10.0);
  EXPECT_NE(residual.ReadString("Result", "Warnings").find("RMS and PV are those of the wavefront"), std::string::npos);
}

// What an earlier job left cannot pass for this job's result.
TEST_F(SkelvaneJob, StaleResultOfAnEarlierJobNeverSurvivesAFailedJob) {
  fs::create_directories(Out());
  WriteWholeFile(Out() + "result.ini", "[Result]\r\nStatus=ok\r\nRmsNm=21.86\r\n");
  WriteWholeFile(Out() + "status.ini", "[Status]\r\nPhase=done\r\nPercent=100\r\n");
  const std::string missing = dir.File("missing.roddierset");
  TProcessRun run = RunBatch(missing);
  EXPECT_EQ(run.ExitCode, 2);
  ExpectFailure("failed", "set not opened: " + missing + " (set not found: " + missing + ")");
  EXPECT_EQ(ReadIni(Out() + "result.ini").ReadString("Result", "RmsNm"), "");
}

// The folder is checked for writing before the analysis: a folder that takes
// no file ends the job at once with code 3; an empty --out is refused with
// code 1. Neither runs the analysis (no phase is ever reported).
TEST_F(SkelvaneJob, OutputFolderThatTakesNothingOrIsEmptyEndsTheJobBeforeTheAnalysis) {
  // A file where the folder should be: it can be neither created nor written.
  const std::string file = dir.File("plain_file");
  WriteWholeFile(file, "x");
  TProcessRun run = Run({"--job=" + Pair().SetFile, "--out=" + file + "/out", "--batch"});
  EXPECT_EQ(run.ExitCode, 3);
  EXPECT_TRUE(Phases().empty());

  // A folder that cannot be written: immutable, so that not even the
  // superuser writes there.
  fs::create_directories(Out());
  const int fd = ::open(Out().c_str(), O_RDONLY | O_DIRECTORY);
  ASSERT_GE(fd, 0);
  int flags = 0;
  bool locked = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (locked) {
    int immutable = flags | FS_IMMUTABLE_FL;
    locked = ::ioctl(fd, FS_IOC_SETFLAGS, &immutable) == 0;
  }
  if (!locked && ::geteuid() != 0) locked = ::chmod(Out().c_str(), 0555) == 0;
  if (locked) {
    run = RunBatch(Pair().SetFile);
    EXPECT_EQ(run.ExitCode, 3);
    EXPECT_TRUE(Phases().empty());
    ::ioctl(fd, FS_IOC_SETFLAGS, &flags);
    ::chmod(Out().c_str(), 0755);
  } else {
    ADD_FAILURE() << "no way to make a folder unwritable here";
  }
  ::close(fd);

  run = Run({"--job=" + Pair().SetFile, "--out=", "--batch"});
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_TRUE(Phases().empty());
}

// The output folder is opened once: replaced by a link to another folder
// while the analysis runs, it still gets every output, and the link's target
// gets none.
TEST_F(SkelvaneJob, OutputFolderSwappedForALinkDuringTheJobStillGetsTheOutputs) {
  fs::create_directories(Out());
  const std::string moved = dir.Path() + "out_moved";
  const std::string elsewhere = dir.Path() + "elsewhere";
  fs::create_directories(elsewhere);
  bool swapped = false;
  TProcessRun run = RunActingWhenAnalysing(
      LongSetFile(),
      [&] {
        fs::rename(dir.Path() + "out", moved);
        fs::create_directory_symlink(elsewhere, dir.Path() + "out");
      },
      swapped);
  ASSERT_TRUE(swapped);
  EXPECT_EQ(run.ExitCode, 0);
  EXPECT_TRUE(fs::is_empty(elsewhere)) << "outputs went through the link";
  EXPECT_EQ(ReadIni(moved + "/result.ini").ReadString("Result", "Status"), "ok");
  EXPECT_TRUE(FileExists(moved + "/wavefront.wft"));
  EXPECT_TRUE(FileExists(moved + "/protocol_WAVEFRONT.png"));
}

// A stop arriving while the outputs are written ends the job as stopped; the
// status never says "failed" on the way.
TEST_F(SkelvaneJob, StopWhileTheOutputsAreWrittenIsNeverReportedAsFailed) {
  TProcessRun run = RunBatch(Pair().SetFile, {{"RODDIER_TEST_STOP_WHILE_WRITING", "1"}});
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "analysing 30", "writing 90", "stopped 100"}));
  TIniDocument result = ReadIni(Out() + "result.ini");
  EXPECT_EQ(result.ReadString("Result", "Status"), "stopped");
}

// Links planted in the output folder, under the names of the temporary files
// and of the outputs themselves, point at files outside it: the job writes its
// own files and leaves the files behind the links as they were.
TEST_F(SkelvaneJob, PlantedLinksInTheOutputFolderAreNeverFollowed) {
  fs::create_directories(Out());
  const std::vector<std::string> names = {"wavefront.wft.tmp", "protocol.txt.tmp", "protocol_PSF.png.tmp",
                                          "status.ini.tmp",    "result.ini.tmp",   "protocol_MTF.png",
                                          "wavefront.wft",     "protocol.txt"};
  std::vector<std::string> victims;
  for (const std::string& name : names) {
    victims.push_back(dir.File("victim_" + name));
    WriteWholeFile(victims.back(), "keep me");
    fs::create_symlink(victims.back(), Out() + name);
  }
  TProcessRun run = RunBatch(Pair().SetFile);
  ASSERT_EQ(run.ExitCode, 0);
  for (const std::string& victim : victims) EXPECT_EQ(ReadWholeFile(victim), "keep me") << victim;
  for (const char* output : {"result.ini", "status.ini", "protocol.txt", "wavefront.wft", "protocol_PSF.png",
                             "protocol_MTF.png", "protocol_WAVEFRONT.png"}) {
    SCOPED_TRACE(output);
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(Out() + output)));
    EXPECT_GT(ReadWholeFile(Out() + output).size(), 20u);
  }
  EXPECT_EQ(ReadIni(Out() + "result.ini").ReadString("Result", "Status"), "ok");
}

// A folder name that is not valid UTF-8 (a Latin-1 'é'): images there load, so
// every output, the pictures included, is written there too.
TEST_F(SkelvaneJob, OutputFolderWithANonUtf8NameGetsEveryOutput) {
  const std::string out = dir.Path() + "r\xe9sultat/";
  TProcessRun run = Run({"--job=" + Pair().SetFile, "--out=" + out, "--batch"});
  ASSERT_EQ(run.ExitCode, 0) << ReadIni(out + "result.ini").ReadString("Result", "Warnings");
  for (const char* suffix : {"_WAVEFRONT", "_INTERFEROGRAM", "_PROFILE", "_PSF", "_RONCHI", "_MTF"})
    EXPECT_EQ(ReadWholeFile(out + "protocol" + suffix + ".png").substr(1, 3), "PNG") << suffix;
}

}  // namespace

namespace {

// A set whose analysis lasts about ten seconds: a pair with a disc of 370 px
// and many more SOR sweeps than it needs.
std::string LongSetFile() {
  TGeneratedPair& pair = Pair();
  const std::string set = pair.Dir.File("long.roddierset");
  if (!FileExists(set)) {
    TSynthOptics optics = pair.Optics;
    optics.DefocusMm = 7;
    TSynthWavefront wf;
    wf.Terms = pair.Terms;
    TSynthOptions opt;
    opt.Width = opt.Height = 640;
    opt.PeakLevel = 20000;
    opt.SkyLevel = 500;
    TSynthPair generated = GenerateSynthPair(optics, wf, opt);
    WriteSynthPairFiles(generated, pair.Dir.File("long_intra.fits"), pair.Dir.File("long_extra.fits"),
                        pair.Dir.File("long_truth.json"), ESynthFitsFormat::UInt16);
    std::string text = PairSetText(optics, "long_intra.fits", "long_extra.fits");
    const std::string from = "SORIterations=2500", to = "SORIterations=50000";
    text.replace(text.find(from), from.size(), to);
    WriteWholeFile(set, text);
  }
  return set;
}

constexpr double kStopLimitSeconds = 2.0;

class SkelvaneJobStop : public SkelvaneJob {
 protected:
  // Runs the long job; Act is called once, half a second after the job has
  // reported "analysing". Returns the run; EventSeconds is when Act ran.
  TProcessRun RunLongJob(const std::function<void(int pid)>& act, std::vector<std::string> extraArgs = {}) {
    std::vector<std::string> args = {"--job=" + LongSetFile(), "--out=" + Out(), "--batch"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    double analysingSince = -1;
    EventSeconds = -1;
    TProcessRun run = RunTestProcess(Exe(), args,
                                     {{"QT_QPA_PLATFORM", "offscreen"},
                                      {"KELVO_CONFIG_DIR", SharedConfigDir()},
                                      {"RODDIER_FORCE_CPU", "1"},
                                      {"RODDIER_TEST_STATUS_LOG", StatusLog()}},
                                     kJobLimitSeconds, [&](int pid, double seconds) {
                                       if (EventSeconds >= 0) return;
                                       if (analysingSince < 0) {
                                         const std::vector<std::string> phases = Phases();
                                         if (std::find(phases.begin(), phases.end(), "analysing 30") != phases.end())
                                           analysingSince = seconds;
                                       } else if (seconds > analysingSince + 0.5) {
                                         act(pid);
                                         EventSeconds = seconds;
                                       }
                                     });
    EXPECT_FALSE(run.TimedOut);
    EXPECT_GE(EventSeconds, 0) << "the job ended before the stop request";
    return run;
  }
  void ExpectStoppedInTime(const TProcessRun& run) {
    EXPECT_EQ(run.ExitCode, 4);
    EXPECT_LT(run.Seconds - EventSeconds, kStopLimitSeconds) << "ended " << run.Seconds << " s, asked " << EventSeconds;
    EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "analysing 30", "stopped 100"}));
    ExpectFailure("stopped", "");
  }
  double EventSeconds = -1;
};

TEST_F(SkelvaneJobStop, StopFileDuringTheAnalysisStopsTheJobWithinTwoSeconds) {
  TProcessRun run = RunLongJob([&](int) { WriteWholeFile(Out() + "stop", ""); });
  ExpectStoppedInTime(run);
}

TEST_F(SkelvaneJobStop, PartnerEndingDuringTheAnalysisStopsTheJobWithinTwoSeconds) {
  const int partner = StartSleepingProcess(30);
  TProcessRun run = RunLongJob(
      [&](int) {
        ::kill(partner, SIGKILL);
        ReapProcess(partner);
      },
      {"--parent-pid=" + std::to_string(partner)});
  ExpectStoppedInTime(run);
}

TEST_F(SkelvaneJobStop, StopSignalsEndTheJobWithTheStoppedResult) {
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(sig);
    fs::remove_all(Out());
    fs::remove(StatusLog());
    TProcessRun run = RunLongJob([&](int pid) { ::kill(pid, sig); });
    ExpectStoppedInTime(run);
  }
}

TEST_F(SkelvaneJobStop, PartnerGoneBeforeTheStartGetsNoAnalysis) {
  const int partner = StartSleepingProcess(0);
  ReapProcess(partner);
  TProcessRun run = RunBatch(LongSetFile(), {}, {"--parent-pid=" + std::to_string(partner)});
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_LT(run.Seconds, 2 * kStopLimitSeconds);  // program start and end included
  EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "stopped 100"}));
  ExpectFailure("stopped", "");
}

}  // namespace

namespace {

// The set text with Key (of section [Instrument] unless found elsewhere) set
// to Value; a key the text does not hold is added to [Instrument].
std::string WithSetValue(std::string text, const std::string& key, const std::string& value) {
  const std::string line = "\r\n" + key + "=";
  std::string::size_type p = text.find(line);
  if (p == std::string::npos) {
    const std::string section = "[Instrument]\r\n";
    p = text.find(section) + section.size();
    return text.insert(p, key + "=" + value + "\r\n");
  }
  p += line.size();
  return text.replace(p, text.find("\r\n", p) - p, value);
}

// Absurd instrument values end the job as failed (code 1) with the sentence
// that names the field, not with a result that looks valid.
TEST_F(SkelvaneJob, InstrumentValuesNoRealInstrumentHasEndWithCode1) {
  TGeneratedPair& pair = Pair();
  const std::string base = PairSetText(pair.Optics, pair.Dir.File("intra.fits"), pair.Dir.File("extra.fits"));
  struct TCase {
    std::vector<std::pair<std::string, std::string>> values;
    std::string start;  // of the sentence after "Instrument parameters: "
  } cases[] = {
      {{{"PixelSizeUm", "1e-308"}}, "Pixel size must be from 0.5 to 100 um"},
      {{{"Binning", "1000000"}}, "Binning must be from 1 to 16"},
      {{{"DefocusMm", "1e6"}}, "Defocus must be 0 (derived from the disc) or from 0.01 to 100 mm"},
      // The side comes from DefocusSign: a negative defocus is no value of its own.
      {{{"DefocusMm", "-3"}}, "Defocus must not be negative."},
      {{{"WavelengthNm", "1e9"}}, "Wavelength must be from 200 to 2000 nm"},
      {{{"ApertureMm", "1e-308"}}, "Aperture must be from 1 to 10000 mm"},
      {{{"FocalLengthMm", "1e308"}}, "Focal length must be from 10 to 200000 mm"},
      {{{"CompensateStar", "1"}, {"ArtificialStarDistanceM", "0.5"}},
       "Artificial-star distance must be more than the focal length (1 m)"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.start);
    std::string text = base;
    for (const auto& [key, value] : c.values) text = WithSetValue(text, key, value);
    const std::string set = dir.File("absurd.roddierset");
    WriteWholeFile(set, text);
    fs::remove_all(Out());
    TProcessRun run = RunBatch(set);
    EXPECT_EQ(run.ExitCode, 1);
    const std::string warnings = ReadIni(Out() + "result.ini").ReadString("Result", "Warnings");
    EXPECT_EQ(warnings.rfind("Instrument parameters: " + c.start, 0), 0u) << warnings;
    ExpectFailure("failed", warnings);
  }
}

}  // namespace

namespace {

// Set values the program cannot read keep the default it substitutes, but the
// result says so: in result.ini, in the protocol, and in a lower grade.
TEST_F(SkelvaneJob, UnreadableSetValuesAreNamedInTheResultWarnings) {
  TGeneratedPair& pair = Pair();
  const std::string base = PairSetText(pair.Optics, pair.Dir.File("intra.fits"), pair.Dir.File("extra.fits"));
  // The grade of the clean set, for comparison.
  TProcessRun run = RunBatch(pair.SetFile);
  ASSERT_EQ(run.ExitCode, 0);
  const std::string cleanGrade = ReadIni(Out() + "result.ini").ReadString("Result", "Reliability");
  ASSERT_EQ(cleanGrade, "NORMAL");

  struct TCase {
    std::string key, value, warning;
  } cases[] = {
      {"ObstructionPct", "nan",
       "set value ObstructionPct \"nan\" cannot be read as a number: no central obstruction (0 %) is used"},
      {"WavelengthNm", "nan",
       "set value WavelengthNm \"nan\" cannot be read as a number: the wavelength 555 nm is used"},
      {"WavelengthNm", "inf",
       "set value WavelengthNm \"inf\" cannot be read as a number: the wavelength 555 nm is used"},
      {"Binning", "", "set value Binning \"\" cannot be read as a number: binning 1 is used"},
      // Check boxes, radio groups and lists that the window would bend.
      {"KeepAstigmatism", "nan", "set value KeepAstigmatism \"nan\" cannot be read as 0 or 1: 0 is used"},
      {"Autocollimation", "1e308", "set value Autocollimation \"1e308\" cannot be read as 0 or 1: 1 is used"},
      {"SorEdge", "-1", "set value SorEdge \"-1\" is outside 0 to 2: 0 is used"},
      {"MapKind", "7", "set value MapKind \"7\" is no item of the list (0 to 3): the list keeps its choice"},
  };
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.value);
    const std::string set = dir.File("unreadable.roddierset");
    WriteWholeFile(set, WithSetValue(base, c.key, c.value));
    fs::remove_all(Out());
    run = RunBatch(set);
    ASSERT_EQ(run.ExitCode, 0);
    TIniDocument result = ReadIni(Out() + "result.ini");
    EXPECT_EQ(result.ReadString("Result", "Status"), "ok");
    const std::string warnings = result.ReadString("Result", "Warnings");
    EXPECT_NE(warnings.find(c.warning), std::string::npos) << warnings;
    EXPECT_EQ(result.ReadString("Result", "Reliability"), "LIMITED");
    const std::vector<std::string> protocol = Lines(ReadWholeFile(Out() + "protocol.txt"));
    EXPECT_NE(std::find(protocol.begin(), protocol.end(), "WARNING: " + c.warning), protocol.end());
    if (c.key == "WavelengthNm") {
      EXPECT_EQ(result.ReadFloat("Result", "WavelengthNm", 0), 555);
    }
  }
}

// A number no real use has ends the job with the sentence that names the
// key; a section that stands twice is named, with its second copy unread.
TEST_F(SkelvaneJob, SetNumbersNoRealUseHasAndRepeatedSectionsAreNamed) {
  TGeneratedPair& pair = Pair();
  const std::string base = PairSetText(pair.Optics, pair.Dir.File("intra.fits"), pair.Dir.File("extra.fits"));
  const std::string set = dir.File("named.roddierset");
  const struct {
    const char *key, *value, *sentence;
  } refused[] = {
      {"DiscDiameterPx", "-1", "set value DiscDiameterPx is -1, outside the range 0 to 100000 that a real use has"},
      {"DiscDiameterPx", "1e308",
       "set value DiscDiameterPx is 1e308, outside the range 0 to 100000 that a real use has"},
      {"ObstructionPct", "1e308", "set value ObstructionPct is 1e308, outside the range 0 to 95 that a real use has"},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(std::string(c.key) + "=" + c.value);
    WriteWholeFile(set, WithSetValue(base, c.key, c.value));
    fs::remove_all(Out());
    EXPECT_EQ(RunBatch(set).ExitCode, 1);
    EXPECT_EQ(ReadIni(Out() + "result.ini").ReadString("Result", "Warnings"), c.sentence);
  }
  WriteWholeFile(set, base + "\r\n[Display]\r\nKeepAstigmatism=0\r\n");
  fs::remove_all(Out());
  ASSERT_EQ(RunBatch(set).ExitCode, 0);
  const std::string warnings = ReadIni(Out() + "result.ini").ReadString("Result", "Warnings");
  EXPECT_NE(warnings.find("the set holds the section [Display] twice: only the first is read, the second is left out"),
            std::string::npos)
      << warnings;
}

// Discs clipped at the camera's full scale, and one file given as INTRA and
// as EXTRA: the result warns and its grade drops.
TEST_F(SkelvaneJob, ClippedDiscsAndAnIntraEqualToTheExtraLowerTheGrade) {
  TGeneratedPair& pair = Pair();
  TSynthWavefront wf;
  wf.Terms = pair.Terms;
  TSynthOptions opt;
  opt.PeakLevel = 150000;  // the 16-bit file clips at 65535
  opt.SkyLevel = 500;
  TSynthPair generated = GenerateSynthPair(pair.Optics, wf, opt);
  WriteSynthPairFiles(generated, dir.File("sat_intra.fits"), dir.File("sat_extra.fits"), dir.File("sat.json"),
                      ESynthFitsFormat::UInt16);
  const std::string saturated = dir.File("saturated.roddierset");
  WriteWholeFile(saturated, PairSetText(pair.Optics, "sat_intra.fits", "sat_extra.fits"));
  TProcessRun run = RunBatch(saturated);
  ASSERT_EQ(run.ExitCode, 0);
  TIniDocument result = ReadIni(Out() + "result.ini");
  std::string warnings = result.ReadString("Result", "Warnings");
  EXPECT_NE(warnings.find("clipped pixels in the disc (INTRA "), std::string::npos) << warnings;
  EXPECT_EQ(result.ReadString("Result", "Reliability"), "LIMITED");
  EXPECT_NE(ReadWholeFile(Out() + "protocol.txt").find("WARNING: clipped pixels in the disc"), std::string::npos);

  const std::string twice = dir.File("twice.roddierset");
  WriteWholeFile(twice, PairSetText(pair.Optics, pair.Dir.File("intra.fits"), pair.Dir.File("intra.fits")));
  fs::remove_all(Out());
  run = RunBatch(twice);
  ASSERT_EQ(run.ExitCode, 0);
  result = ReadIni(Out() + "result.ini");
  warnings = result.ReadString("Result", "Warnings");
  EXPECT_NE(warnings.find("the INTRA and the EXTRA image are identical"), std::string::npos) << warnings;
  EXPECT_EQ(result.ReadString("Result", "Reliability"), "LOW");
}

// A focus missed (the INTRA frame from farther out than the EXTRA) and a pair
// whose headers say it was loaded the wrong way round: named in result.ini's
// warnings with the grade lowered, as on the window's results page.
TEST_F(SkelvaneJob, AMissedFocusAndASwappedPairAreWarnedInTheResultFile) {
  TGeneratedPair& pair = Pair();
  TSynthWavefront wf;
  wf.Terms = pair.Terms;
  TSynthOptics farOut = pair.Optics, nearIn = pair.Optics;
  farOut.DefocusMm = pair.Optics.DefocusMm * 1.2;
  nearIn.DefocusMm = pair.Optics.DefocusMm * 0.8;
  WriteSynthFits(dir.File("far_intra.fits"), GenerateSynthPair(farOut, wf, {}).Intra, ESynthFitsFormat::Float32, {});
  WriteSynthFits(dir.File("near_extra.fits"), GenerateSynthPair(nearIn, wf, {}).Extra, ESynthFitsFormat::Float32, {});
  const std::string missed = dir.File("missed.roddierset");
  WriteWholeFile(missed, PairSetText(pair.Optics, "far_intra.fits", "near_extra.fits"));
  TProcessRun run = RunBatch(missed);
  ASSERT_EQ(run.ExitCode, 0);
  TIniDocument result = ReadIni(Out() + "result.ini");
  std::string warnings = result.ReadString("Result", "Warnings");
  EXPECT_NE(warnings.find("the INTRA disc measures"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("focus missed by"), std::string::npos) << warnings;
  EXPECT_EQ(result.ReadString("Result", "Reliability"), "LIMITED");

  const TSynthPair even = GenerateSynthPair(pair.Optics, wf, {});
  TSynthFitsKeywords says;
  says.Object = "Vega EXTRA";
  WriteSynthFits(dir.File("said_intra.fits"), even.Intra, ESynthFitsFormat::Float32, says);
  WriteSynthFits(dir.File("said_extra.fits"), even.Extra, ESynthFitsFormat::Float32, {});
  const std::string swapped = dir.File("swapped.roddierset");
  WriteWholeFile(swapped, PairSetText(pair.Optics, "said_intra.fits", "said_extra.fits"));
  fs::remove_all(Out());
  run = RunBatch(swapped);
  ASSERT_EQ(run.ExitCode, 0);
  result = ReadIni(Out() + "result.ini");
  warnings = result.ReadString("Result", "Warnings");
  EXPECT_NE(warnings.find("the INTRA file's header says EXTRA"), std::string::npos) << warnings;
  EXPECT_EQ(result.ReadString("Result", "Reliability"), "LIMITED");
}

}  // namespace

namespace {

// A 20000 x 20000 pair in a process that may use 2.5 GB: the job ends with
// the program's out-of-memory sentence, not with "std::bad_alloc".
TEST_F(SkelvaneJob, PairTooLargeForTheMemoryEndsWithTheOutOfMemorySentence) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer reserves more address space than the limit allows";
#endif
  WriteSparseFits(dir.File("huge_intra.fits"), 20000, 20000);
  WriteSparseFits(dir.File("huge_extra.fits"), 20000, 20000);
  const std::string set = dir.File("huge.roddierset");
  WriteWholeFile(set, PairSetText(Pair().Optics, "huge_intra.fits", "huge_extra.fits"));
  std::vector<std::string> args = {
      "-c", "ulimit -v 2500000 && exec \"$@\"", "sh", Exe(), "--job=" + set, "--out=" + Out(), "--batch"};
  TProcessRun run = RunTestProcess(
      "/bin/sh", args,
      {{"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_CONFIG_DIR", SharedConfigDir()}, {"RODDIER_FORCE_CPU", "1"}},
      kJobLimitSeconds);
  EXPECT_FALSE(run.TimedOut);
  EXPECT_EQ(run.ExitCode, 2);
  const std::string warnings = ReadIni(Out() + "result.ini").ReadString("Result", "Warnings");
  EXPECT_EQ(warnings, "set not opened: " + set + " (" + OutOfMemorySentence() + ")");
}

}  // namespace

namespace {

// Whether a file the job writes is whole; "" when it is, else what is wrong.
std::string DamageOf(const std::string& path) {
  const std::string name = ExtractFileName(path);
  const std::string text = ReadWholeFile(path);
  const std::vector<std::string> lines = Lines(text);
  auto endsWith = [&](const std::string& tail) {
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (ExtractFileExt(name) == ".png") {
    const std::string signature = "\x89PNG\r\n\x1a\n";
    if (text.compare(0, signature.size(), signature) != 0) return "no PNG signature";
    if (text.size() < 20 || text.compare(text.size() - 8, 4, "IEND") != 0) return "no IEND chunk at the end";
    return "";
  }
  if (name == "status.ini") {
    if (lines.size() != 5 || lines[0] != "[Status]" || lines[4].rfind("Time=", 0) != 0) return "not the five lines";
    return "";
  }
  if (name == "result.ini") {
    TIniDocument ini;
    std::string err;
    if (!ini.LoadFromFile(path, err)) return err;
    const std::string status = ini.ReadString("Result", "Status");
    if (status != "ok" && status != "failed" && status != "stopped") return "status " + status;
    if (!ini.ValueExists("Files", "Protocol") || !endsWith("\r\n")) return "cut before its last key";
    return "";
  }
  if (name == "protocol.txt") {
    if (lines.empty() || lines[0] != "SKELVANE - RESULT EXPORT" || !endsWith("\r\n")) return "no head or no end";
    if (std::find(lines.begin(), lines.end(), "Use\tn\tm\tName\tValue") == lines.end()) return "no coefficient table";
    if (std::count(lines.back().begin(), lines.back().end(), '\t') != 4) return "last coefficient line cut";
    return "";
  }
  if (name == "multiplane_task.mpd") {
    if (text.find("[Planes]") == std::string::npos || !endsWith("\r\n")) return "no plane list or cut";
    return "";
  }
  if (name == "wavefront.wft") {
    if (lines.size() < 6) return "too short";
    const std::size_t samples = std::stoul(lines[0]) * std::stoul(lines[1]);
    // The map, the pupil lines, and the mirror data ending with the wavelength
    // (and the null marker when it is written).
    const std::string& tail = lines.back() == "Do Not use null1" ? lines[lines.size() - 2] : lines.back();
    if (lines.size() < samples + 5 || tail.rfind("Lambda ", 0) != 0 || !endsWith("\r\n")) return "cut";
    return "";
  }
  return "";
}

// A set of each kind for the kill test, in the test's folder: the generated
// pair as a pair, a multi-frame and a multi-plane set, and the twelve-star
// field as a full-frame set.
std::string KillTestSet(const std::string& kind, const TTempDir& dir) {
  TGeneratedPair& pair = Pair();
  const std::string intra = pair.Dir.File("intra.fits"), extra = pair.Dir.File("extra.fits");
  std::string text;
  if (kind == "pair") return pair.SetFile;
  if (kind == "multiframe") {
    text = PairSetText(pair.Optics, intra, extra, "multiframe") + "\r\n[MultiFrame]\r\nModel=SOR\r\n";
  } else if (kind == "multiplane") {
    text = PairSetText(pair.Optics, intra, extra, "multiplane");
    const double d = pair.Optics.DefocusMm;
    for (const auto& [side, z] : {std::pair<std::string, double>{"intra", -d}, {"extra", d}}) {
      const std::string line = "Side=" + side + "\r\n";
      text.insert(text.find(line) + line.size(), "PositionMm=" + FloatToStrC(z) + "\r\nPositionSource=explicit\r\n");
    }
    text += "\r\n[MultiPlaneOptions]\r\nOrder=4\r\nStart=given\r\nVariance=uniform\r\nVarianceAuto=0\r\n"
            "EstimateGain=0\r\nOutputRadiusPx=60\r\nMinPad=2\r\nPixelSubsamples=2\r\n";
  } else {
    const TSynthFullFrame& f = DefaultSynthFullFrame();
    WriteSynthFits(dir.File("field_intra.fits"), f.Intra, ESynthFitsFormat::UInt16, {});
    WriteSynthFits(dir.File("field_extra.fits"), f.Extra, ESynthFitsFormat::UInt16, {});
    text = SynthSetFileText(f.Optics, "field_intra.fits", "field_extra.fits", "fullframe",
                            "MaxStars=4\r\nPreselect=0\r\nModel=0\r\n");
  }
  const std::string file = dir.File(kind + ".roddierset");
  WriteWholeFile(file, text);
  return file;
}

class SkelvaneJobKill : public SkelvaneJob, public ::testing::WithParamInterface<const char*> {};

// The job of each set kind killed (SIGKILL) at random moments, the next run
// each time in the same output folder: every file there is always whole,
// temporary files of a killed run are removed by the next one as soon as it
// begins, and a complete run at the end leaves no temporary file at all.
// SKELVANE_KILL_TEST_RUNS sets the number of kills (scripts/kill-test runs
// 200 of each kind); the suite runs 16 of the pair job and 4 of the others.
TEST_P(SkelvaneJobKill, KilledAtRandomMomentsTheJobLeavesNoDamagedFileAndNoLeftover) {
  const std::string kind = GetParam();
#if defined(__SANITIZE_ADDRESS__)
  int kills = kind == "pair" ? 6 : 2;
#else
  int kills = kind == "pair" ? 16 : 4;
#endif
  if (const char* n = std::getenv("SKELVANE_KILL_TEST_RUNS")) kills = std::max(1, std::atoi(n));
  const std::string set = KillTestSet(kind, dir);
  const std::vector<std::pair<std::string, std::string>> env = {{"QT_QPA_PLATFORM", "offscreen"},
                                                                {"KELVO_CONFIG_DIR", SharedConfigDir()},
                                                                {"RODDIER_FORCE_CPU", "1"},
                                                                {"RODDIER_TEST_STATUS_LOG", StatusLog()}};
  const std::vector<std::string> args = {"--job=" + set, "--out=" + Out(), "--batch"};

  // Whole runs: how long a job lasts, and when it begins to write. The
  // shortest of three counts: the first may still measure the FFT plans, and
  // a kill planned after the end would not land.
  double writingAt = -1;
  TProcessRun whole;
  whole.Seconds = 1e9;
  for (int i = 0; i < 3; ++i) {
    fs::remove(StatusLog());
    double writing = -1;
    TProcessRun run = RunTestProcess(Exe(), args, env, kJobLimitSeconds, [&](int, double seconds) {
      if (writing < 0 && ReadWholeFile(StatusLog()).find("writing") != std::string::npos) writing = seconds;
    });
    ASSERT_EQ(run.ExitCode, 0);
    ASSERT_GT(writing, 0);
    if (run.Seconds < whole.Seconds) {
      whole = run;
      writingAt = writing;
    }
  }

  std::mt19937 random(20261226);
  int killed = 0, killedWhileWriting = 0, leftoversSeen = 0;
  std::set<std::string> leftovers;  // temporary files of killed runs still there
  for (int i = 0; i < kills; ++i) {
    // Half of the kills at a moment of the whole run, half a moment after the
    // run has begun to write its outputs.
    const bool whileWriting = i % 2 == 1;
    const double moment = whileWriting ? std::uniform_real_distribution<double>(0, whole.Seconds - writingAt)(random)
                                       : std::uniform_real_distribution<double>(0, whole.Seconds)(random);
    fs::remove(StatusLog());
    bool sent = false;
    double writingSeen = -1;
    TProcessRun run = RunTestProcess(Exe(), args, env, kJobLimitSeconds, [&](int pid, double seconds) {
      if (sent) return;
      if (whileWriting && writingSeen < 0) {
        if (ReadWholeFile(StatusLog()).find("writing") == std::string::npos) return;
        writingSeen = seconds;
      }
      if (seconds >= (whileWriting ? writingSeen : 0.0) + moment) {
        ::kill(pid, SIGKILL);
        sent = true;
      }
    });
    SCOPED_TRACE("kill " + std::to_string(i) + " at " + std::to_string(moment) + " s");
    ASSERT_FALSE(run.TimedOut);
    killed += run.ExitCode < 0 ? 1 : 0;
    const std::string phases = ReadWholeFile(StatusLog());
    if (run.ExitCode < 0 && phases.find("writing") != std::string::npos) ++killedWhileWriting;
    // A run that got as far as "loading" has removed what killed runs left.
    if (phases.find("loading") != std::string::npos) {
      for (const std::string& old : leftovers) EXPECT_FALSE(fs::exists(Out() + old)) << old << " was not removed";
    }
    leftovers.clear();
    for (const auto& entry : fs::directory_iterator(Out())) {
      const std::string name = entry.path().filename().string();
      if (name.find(".tmp") != std::string::npos) {
        EXPECT_NE(name.find(".~"), std::string::npos) << name;  // only the program's own temporary names
        leftovers.insert(name);
        ++leftoversSeen;
        continue;
      }
      EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(entry.path()))) << name;
      EXPECT_EQ(DamageOf(entry.path().string()), "") << name;
    }
  }
  // A complete run cleans up after all of them.
  fs::remove(StatusLog());
  TProcessRun last = RunTestProcess(Exe(), args, env, kJobLimitSeconds);
  ASSERT_EQ(last.ExitCode, 0);
  for (const auto& entry : fs::directory_iterator(Out())) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << name;
    EXPECT_EQ(DamageOf(entry.path().string()), "") << name;
  }
  EXPECT_EQ(ReadIni(Out() + "result.ini").ReadString("Result", "Status"), "ok");
  std::printf("kill test (%s): %d runs, %d killed (%d while writing the outputs), %d temporary files left by killed "
              "runs, all removed by the next run; job %.2f s, writing from %.2f s\n",
              kind.c_str(), kills, killed, killedWhileWriting, leftoversSeen, whole.Seconds, writingAt);
}

INSTANTIATE_TEST_SUITE_P(SetKinds, SkelvaneJobKill, ::testing::Values("pair", "multiframe", "fullframe", "multiplane"));

class SkelvaneJobDisk : public SkelvaneJob, public ::testing::WithParamInterface<const char*> {};

// A disk that fills up under the outputs of each kind, at sizes from room
// for little more than the two records to room for a few pictures: the job
// still ends with a result and a status that say why, and with code 3.
TEST_P(SkelvaneJobDisk, AFullDiskStillEndsWithTheReasonInBothRecords) {
  const std::string set = KillTestSet(GetParam(), dir);
  for (const std::string& size : SmallDiskSizes()) {
    TSmallDisk disk(Out(), size);
    if (!disk.Mounted()) GTEST_SKIP() << disk.Reason();
    fs::remove(StatusLog());
    TProcessRun run = RunBatch(set);
    ExpectTheEndIsTold(run.ExitCode, Out(), size, size == "1m");
  }
}

// Outputs the disk refuses end every kind with code 3 and the reason: a file
// size limit of 1 kB (as a quota would set), and a folder standing where the
// multi-plane task's copy goes.
TEST_P(SkelvaneJobDisk, RefusedOutputsEndWithCode3AndTheReason) {
  const std::string kind = GetParam();
  const std::string set = KillTestSet(kind, dir);
  TProcessRun run;
  {
    TFileSizeLimit limit(1024);
    run = RunBatch(set);
  }
  ExpectTheEndIsTold(run.ExitCode, Out(), "a 1 kB file size limit", false);
  if (kind != "multiplane") return;
  fs::remove_all(Out());
  fs::create_directories(Out() + "multiplane_task.mpd");
  WriteWholeFile(Out() + "multiplane_task.mpd/keep", "a folder that is not empty");
  run = RunBatch(set);
  ExpectTheEndIsTold(run.ExitCode, Out(), "a folder at the task's copy", false);
  const std::string why = ReadIni(Out() + "result.ini").ReadString("Result", "Warnings");
  EXPECT_NE(why.find("multiplane_task.mpd"), std::string::npos) << why;
  EXPECT_EQ(why.find("set not opened"), std::string::npos) << why;
}

INSTANTIATE_TEST_SUITE_P(SetKinds, SkelvaneJobDisk, ::testing::Values("pair", "multiframe", "fullframe", "multiplane"));

}  // namespace

// The checks every kind makes on its images hold for the pair too: a pixel no
// camera records, inside the disc, ends the job with the image named instead
// of a figure computed from it.
TEST_F(SkelvaneJob, PairImageThatCarriesNoMeasurementEndsTheJobNamed) {
  TDoubleImage intra;
  TFitsHeader header;
  ASSERT_TRUE(LoadFitsMono(Pair().Dir.File("intra.fits"), intra, header));
  intra[125][131] = 1e13;
  WriteSynthFits(dir.File("planted.fits"), intra, ESynthFitsFormat::Float32, {});
  const std::string set = dir.File("planted.roddierset");
  WriteWholeFile(set, PairSetText(Pair().Optics, dir.File("planted.fits"), Pair().Dir.File("extra.fits")));
  TProcessRun run = RunBatch(set);
  EXPECT_EQ(run.ExitCode, 1);
  const std::string warnings = ReadIni(Out() + "result.ini").ReadString("Result", "Warnings");
  EXPECT_EQ(warnings,
            "INTRA image planted.fits holds pixels beyond +-1e12 (no camera records such values): the pair cannot be "
            "measured");
  EXPECT_FALSE(fs::exists(Out() + "wavefront.wft"));
}
