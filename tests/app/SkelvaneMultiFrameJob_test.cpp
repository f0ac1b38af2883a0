// The program run as the job partner runs it on a multi-frame set: five
// generated pairs of one telescope (a faint star, different seeds and star
// positions, two through 1" seeing) and one pair whose INTRA and EXTRA files
// were exchanged, and the ways such a job ends without a result.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <memory>
#include <sstream>

#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"
#include "imaging/TextFormat.h"
#include "synth/FitsTestWriter.h"
#include "synth/SynthStar.h"
#include "tests/app/DmJobSupport.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;

namespace {

const std::vector<TSynthZernikeTerm> kTerms = {{2, 2, 30}, {2, -2, -15}, {3, 3, 12}, {4, 0, 25}, {3, 1, 10}};

struct TFrameFile {
  std::string file, side;
  double defocusMm;
};

std::string MultiFrameSetText(const TSynthOptics& o, const std::vector<TFrameFile>& frames,
                              const std::string& options) {
  std::ostringstream s;
  s << "[Set]\r\nFormat=SkelvaneSet\r\nVersion=1\r\nMethod=multiframe\r\n\r\n";
  s << "[Instrument]\r\nApertureMm=" << FloatToStrC(o.ApertureMm)
    << "\r\nFocalLengthMm=" << FloatToStrC(o.FocalLengthMm) << "\r\nPixelSizeUm=" << FloatToStrC(o.PixelSizeUm)
    << "\r\nWavelengthNm=" << FloatToStrC(o.WavelengthNm)
    << "\r\nObstructionPct=0\r\nBinning=1\r\nDefocusMm=" << FloatToStrC(o.DefocusMm) << "\r\nDiscDiameterPx=0\r\n\r\n";
  s << "[Registration]\r\nEnabled=1\r\nMethod=0\r\nRotateExtra180=1\r\nPhotometricCalibration=0\r\n\r\n";
  s << "[Solver]\r\nMode=0\r\nSorEdge=2\r\nZernikeOrder=8\r\nSORIterations=2500\r\n\r\n";
  s << "[Display]\r\nKeepTilt=0\r\nKeepDefocus=0\r\nKeepComa=1\r\nKeepAstigmatism=1\r\nKeepSpherical=1\r\nMapKind="
       "2\r\n\r\n";
  s << "[MultiFrame]\r\n" << options << "\r\n";
  s << "[Images]\r\nCount=" << frames.size() << "\r\n";
  for (std::size_t i = 0; i < frames.size(); ++i)
    s << "\r\n[Image" << i + 1 << "]\r\nFile=" << frames[i].file << "\r\nSide=" << frames[i].side
      << "\r\nDefocusMm=" << FloatToStrC(frames[i].defocusMm) << "\r\n";
  return s.str();
}

struct TGeneratedSet {
  TTempDir Dir;
  TSynthOptics Optics;
  std::vector<TFrameFile> Frames;
  std::string SetFile;
};

TGeneratedSet& Set() {
  static std::unique_ptr<TGeneratedSet> set = [] {
    auto p = std::make_unique<TGeneratedSet>();
    p->Optics.DefocusMm = 2.5;
    TSynthWavefront wf;
    wf.Terms = kTerms;
    const struct {
      std::uint64_t seed;
      double dx, dy, seeing;
      bool swapped;
    } pairs[] = {{21, 0, 0, 0, false}, {22, 6, -4, 0, false},  {23, -7, 5, 1, false},
                 {24, 4, 7, 1, false}, {25, -5, -6, 0, false}, {26, 2, 3, 0, true}};
    for (const auto& c : pairs) {
      TSynthOptions opt;
      opt.IntraCentreX = 127.5 + c.dx;
      opt.IntraCentreY = 127.5 + c.dy;
      opt.ExtraCentreX = 127.5 - c.dy;
      opt.ExtraCentreY = 127.5 + c.dx;
      opt.PeakLevel = 200;
      opt.SkyLevel = 100;
      opt.PhotonNoise = true;
      opt.ReadNoise = 6;
      opt.SeeingFwhmArcsec = c.seeing;
      opt.Seed = c.seed;
      const TSynthPair pair = GenerateSynthPair(p->Optics, wf, opt);
      const std::string intra = "intra" + std::to_string(c.seed) + ".fits";
      const std::string extra = "extra" + std::to_string(c.seed) + ".fits";
      WriteSynthFits(p->Dir.File(intra), pair.Intra, ESynthFitsFormat::UInt16, {});
      WriteSynthFits(p->Dir.File(extra), pair.Extra, ESynthFitsFormat::UInt16, {});
      // The focuser readings follow the images; the swapped pair has its labels exchanged.
      p->Frames.push_back({c.swapped ? extra : intra, "intra", c.swapped ? 2.5 : -2.5});
      p->Frames.push_back({c.swapped ? intra : extra, "extra", c.swapped ? -2.5 : 2.5});
    }
    p->SetFile = p->Dir.File("multi.roddierset");
    WriteWholeFile(p->SetFile, MultiFrameSetText(p->Optics, p->Frames, "Model=SOR\r\nRejectInconsistent=1\r\n"));
    return p;
  }();
  return *set;
}

class SkelvaneMultiFrameJob : public ::testing::Test {
 protected:
  std::string Out() const { return dir.Path() + "out/"; }
  TProcessRun RunBatch(const std::string& setFile) {
    std::string config = BinaryDir() + "/test-config/skelvane-jobs/";
    fs::create_directories(config);
    TProcessRun run = RunTestProcess(
        BinaryDir() + "/bin/skelvane", {"--job=" + setFile, "--out=" + Out(), "--batch"},
        {{"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_CONFIG_DIR", config}, {"RODDIER_FORCE_CPU", "1"}}, 90);
    EXPECT_FALSE(run.TimedOut);
    return run;
  }
  TIniDocument Result() {
    TIniDocument ini;
    std::string err;
    EXPECT_TRUE(ini.LoadFromFile(Out() + "result.ini", err)) << err;
    return ini;
  }
  TTempDir dir;
};

TEST_F(SkelvaneMultiFrameJob, FivePairsGiveTheCombinedResultAndTheSwappedPairIsNamed) {
  TGeneratedSet& set = Set();
  TProcessRun run = RunBatch(set.SetFile);
  ASSERT_EQ(run.ExitCode, 0);
  TIniDocument result = Result();
  EXPECT_EQ(result.ReadString("Result", "Status"), "ok");
  // Tilt and defocus removed: the RMS of the kept terms, each its mode's RMS.
  double truth = 0;
  for (const auto& t : kTerms) truth += t.ValueNm * t.ValueNm;
  truth = std::sqrt(truth);
  const double rms = result.ReadFloat("Result", "RmsNm", NAN);
  EXPECT_NEAR(rms, truth, 0.15 * truth) << "truth " << truth;
  const double unc = result.ReadFloat("Result", "RmsUncNm", NAN);
  EXPECT_GT(unc, 0);
  EXPECT_LT(unc, 0.1 * truth);
  EXPECT_EQ(result.ReadString("Files", "Wft"), "wavefront.wft");

  const std::string protocol = ReadWholeFile(Out() + "protocol.txt");
  const std::vector<std::string> lines = Lines(protocol);
  auto has = [&](const std::string& text) { return protocol.find(text) != std::string::npos; };
  EXPECT_TRUE(has("MULTIFRAME PROTOCOL"));
  EXPECT_TRUE(has("Result source: MultiFrame (combined map)"));
  // The pictures and the protocol, kept beside the build for a look.
  for (const char* name : {"protocol.txt", "protocol_WAVEFRONT.png", "protocol_INTERFEROGRAM.png"})
    fs::copy_file(Out() + name, BinaryDir() + "/multiframe_job_" + name, fs::copy_options::overwrite_existing);
  EXPECT_TRUE(has("Model: SOR Neumann; pairs used 5 of 6; defocus groups 1"));
  EXPECT_TRUE(has("Coefficients [nm] (P2.4, P2.6)"));
  EXPECT_TRUE(has("  Pair\tgroup\tused\tweight\tRMS [nm]\tLOO [nm]\tdev. from combined [nm]\treason"));
  EXPECT_TRUE(has("#11 INTRA extra26.fits + #12 EXTRA intra26.fits\t1\tno\t"));
  EXPECT_TRUE(has("#11 INTRA extra26.fits: the entered defocus sign contradicts the frame's INTRA/EXTRA label"));
  for (const char* suffix : {"_WAVEFRONT", "_INTERFEROGRAM", "_PROFILE"}) {
    const std::string png = ReadWholeFile(Out() + "protocol" + suffix + ".png");
    ASSERT_GT(png.size(), 100u) << suffix;
    EXPECT_EQ(png.substr(1, 3), "PNG") << suffix;
  }
  EXPECT_GT(Lines(ReadWholeFile(Out() + "wavefront.wft")).size(), 3u);
}

struct TFailureCase {
  std::vector<TFrameFile> frames;
  int code;
  std::string warning;
};

TEST_F(SkelvaneMultiFrameJob, SetsWithoutAResultEndWithTheirCodes) {
  TGeneratedSet& set = Set();
  WriteWholeFile(set.Dir.File("broken1.fits"), "SIMPLE  =                    T");
  WriteWholeFile(set.Dir.File("broken2.fits"), "not an image at all");
  // Two pairs entered with the wrong defocus, inconsistent pairs rejected: none is left.
  std::vector<TFrameFile> wrong(set.Frames.begin(), set.Frames.begin() + 4);
  for (auto& f : wrong) f.defocusMm *= 1.6;
  const TFailureCase cases[] = {
      {{set.Frames[0], {set.Frames[1].file, "extra", 4.0}},
       1,
       "No INTRA/EXTRA pair could be formed. #1 INTRA intra21.fits: nearest free EXTRA differs by 1.5000 mm "
       "(tolerance 0.0500 mm, mode symmetric)"},
      {{{"broken1.fits", "intra", -2.5}, {"broken2.fits", "extra", 2.5}},
       1,
       "MultiFrame: no image of the set could be loaded (image not loaded: " + set.Dir.File("broken1.fits")},
      {wrong, 1, "No valid image pair remains after quality control."},
      {{set.Frames[0]}, 2, "set not opened: "},
  };
  for (const auto& c : cases) {
    std::vector<TFrameFile> frames = c.frames;
    for (auto& f : frames) f.file = set.Dir.File(f.file);
    const std::string file = dir.File("case.roddierset");
    WriteWholeFile(file, MultiFrameSetText(set.Optics, frames, "Model=SOR\r\nRejectInconsistent=1\r\n"));
    TProcessRun run = RunBatch(file);
    EXPECT_EQ(run.ExitCode, c.code);
    const std::string warnings = Result().ReadString("Result", "Warnings");
    EXPECT_EQ(warnings.rfind(c.warning, 0), 0u) << warnings;
    EXPECT_EQ(Result().ReadString("Result", "Status"), "failed");
    EXPECT_FALSE(fs::exists(Out() + "protocol.txt"));
  }
}

TEST_F(SkelvaneMultiFrameJob, StopFileDuringTheAnalysisStopsTheJob) {
  // Two pairs with discs of 370 px and many more SOR sweeps than they need: the
  // stop file comes while the pairs are being solved.
  TGeneratedSet& set = Set();
  TSynthOptics optics = set.Optics;
  optics.DefocusMm = 7;
  TSynthWavefront wf;
  wf.Terms = kTerms;
  std::vector<TFrameFile> frames;
  for (int i = 0; i < 2; ++i) {
    TSynthOptions opt;
    opt.Width = opt.Height = 640;
    opt.PeakLevel = 20000;
    opt.SkyLevel = 500;
    opt.Seed = 60 + i;
    const TSynthPair pair = GenerateSynthPair(optics, wf, opt);
    const std::string intra = dir.File("long_i" + std::to_string(i) + ".fits");
    const std::string extra = dir.File("long_e" + std::to_string(i) + ".fits");
    WriteSynthFits(intra, pair.Intra, ESynthFitsFormat::UInt16, {});
    WriteSynthFits(extra, pair.Extra, ESynthFitsFormat::UInt16, {});
    frames.push_back({intra, "intra", -7});
    frames.push_back({extra, "extra", 7});
  }
  const std::string file = dir.File("long.roddierset");
  std::string text = MultiFrameSetText(optics, frames, "Model=SOR\r\n");
  const std::string from = "SORIterations=2500", to = "SORIterations=50000";
  text.replace(text.find(from), from.size(), to);
  WriteWholeFile(file, text);
  std::string config = BinaryDir() + "/test-config/skelvane-jobs/";
  double asked = -1;
  TProcessRun run =
      RunTestProcess(BinaryDir() + "/bin/skelvane", {"--job=" + file, "--out=" + Out(), "--batch"},
                     {{"QT_QPA_PLATFORM", "offscreen"}, {"KELVO_CONFIG_DIR", config}, {"RODDIER_FORCE_CPU", "1"}}, 90,
                     [&](int, double seconds) {
                       if (asked < 0 && seconds > 1.5) {
                         WriteWholeFile(Out() + "stop", "");
                         asked = seconds;
                       }
                     });
  ASSERT_GE(asked, 0) << "the job ended before the stop request";
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_LT(run.Seconds - asked, 3.0);
  EXPECT_EQ(Result().ReadString("Result", "Status"), "stopped");
  EXPECT_FALSE(fs::exists(Out() + "protocol.txt"));
}

}  // namespace

namespace {

// The option lines of the set's section run through their value table: an
// absurd value refuses the job with the sentence (code 1) before anything is
// analysed, an unreadable one is named in the warnings and lowers the grade.
TEST_F(SkelvaneMultiFrameJob, AbsurdOptionsAreRefusedAndUnreadableOnesNamed) {
  TGeneratedSet& set = Set();
  std::vector<TFrameFile> frames(set.Frames.begin(), set.Frames.begin() + 4);
  for (auto& f : frames) f.file = set.Dir.File(f.file);
  const std::string file = dir.File("options.roddierset");
  WriteWholeFile(file, MultiFrameSetText(set.Optics, frames, "Model=SOR\r\nRobustSigma=-1e308\r\n"));
  TProcessRun run = RunBatch(file);
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(Result().ReadString("Result", "Warnings"),
            "set value [MultiFrame] RobustSigma is -1e308, outside the range 0 to 100 that a real use has");
  EXPECT_FALSE(fs::exists(Out() + "protocol.txt"));

  std::string text = MultiFrameSetText(set.Optics, frames, "Model=SOR\r\nPairToleranceMm=lots\r\n");
  const std::string obstruction = "ObstructionPct=0";
  text.replace(text.find(obstruction), obstruction.size(), "ObstructionPct=nan");
  WriteWholeFile(file, text);
  run = RunBatch(file);
  ASSERT_EQ(run.ExitCode, 0) << Result().ReadString("Result", "Warnings");
  const std::string warnings = Result().ReadString("Result", "Warnings");
  EXPECT_NE(warnings.find("set value [MultiFrame] PairToleranceMm \"lots\" cannot be read as a number: the window's "
                          "value is used"),
            std::string::npos)
      << warnings;
  // The instrument's unreadable obstruction is named as for a pair.
  EXPECT_NE(warnings.find("set value ObstructionPct \"nan\" cannot be read as a number"), std::string::npos)
      << warnings;
  const std::string grade = Result().ReadString("Result", "Reliability");
  EXPECT_TRUE(grade == "LIMITED" || grade == "LOW") << grade;
}

// The frames' checks of a pair reach every frame: a frame that is a cube of
// which only the first plane is read is named; an EXTRA frame that is its
// INTRA frame again carries no defocus signal, and the grade falls to LOW.
TEST_F(SkelvaneMultiFrameJob, ACubeFrameIsNamedAndAnIntraGivenAsExtraGradesLow) {
  TGeneratedSet& set = Set();
  std::vector<TFrameFile> frames(set.Frames.begin(), set.Frames.begin() + 6);
  for (auto& f : frames) f.file = set.Dir.File(f.file);
  fs::copy_file(frames[0].file, dir.File("cube.fits"));
  SetFitsHeaderCard(dir.File("cube.fits"), FitsIntCard("NAXIS", 3));
  SetFitsHeaderCard(dir.File("cube.fits"), FitsIntCard("NAXIS3", 2));
  frames[0].file = dir.File("cube.fits");
  frames[5].file = frames[4].file;  // the third pair's INTRA file as its EXTRA
  const std::string file = dir.File("frames.roddierset");
  WriteWholeFile(file, MultiFrameSetText(set.Optics, frames, "Model=SOR\r\n"));
  TProcessRun run = RunBatch(file);
  ASSERT_EQ(run.ExitCode, 0) << Result().ReadString("Result", "Warnings");
  const std::string warnings = Result().ReadString("Result", "Warnings");
  EXPECT_NE(warnings.find("frame cube.fits: FITS has 2 planes, only the first one is analysed"), std::string::npos)
      << warnings;
  const std::string same = ExtractFileName(frames[4].file);
  EXPECT_NE(warnings.find("the INTRA frame and the EXTRA frame " + same + " and " + same + " are one image"),
            std::string::npos)
      << warnings;
  EXPECT_EQ(Result().ReadString("Result", "Reliability"), "LOW") << warnings;
}

// Both disc registrations centre the pairs on each other: the combined
// coefficients of the five good pairs (the swapped one is left out) match the
// generator's terms, sign included, whichever of them the set names. The
// gradient correlation of the former program (2) finds no offset beyond its
// search shift and gives a plainly wrong figure there: a job refuses it, with
// the reason, unless the registration is off.
TEST_F(SkelvaneMultiFrameJob, EveryRegistrationChoiceGivesTheGeneratorsCoefficients) {
  TGeneratedSet& set = Set();
  std::vector<TFrameFile> frames = set.Frames;
  for (auto& f : frames) f.file = set.Dir.File(f.file);
  {
    const std::string file = dir.File("gradient.roddierset");
    WriteWholeFile(file, MultiFrameSetText(set.Optics, frames, "Model=SOR\r\nRegistration=2\r\n"));
    fs::remove_all(Out());
    TProcessRun run = RunBatch(file);
    EXPECT_EQ(run.ExitCode, 1);
    EXPECT_EQ(Result().ReadString("Result", "Warnings"),
              "set value [MultiFrame] Registration is 2: gradient-correlation registration is biased on aberrated "
              "discs and finds no offset beyond the maximum search shift; a job registers its pairs with 0 (disc "
              "centroid) or 1 (disc edge fit)");
  }
  for (int registration : {0, 1}) {
    const std::string file = dir.File("registration.roddierset");
    WriteWholeFile(file, MultiFrameSetText(set.Optics, frames,
                                           "Model=SOR\r\nRejectInconsistent=1\r\nRegistration=" +
                                               std::to_string(registration) + "\r\n"));
    fs::remove_all(Out());
    TProcessRun run = RunBatch(file);
    ASSERT_EQ(run.ExitCode, 0) << registration << ": " << Result().ReadString("Result", "Warnings");
    const auto fitted = dmjob::ProtocolCoefficients(ReadWholeFile(Out() + "protocol.txt"));
    ASSERT_FALSE(fitted.empty()) << registration;
    for (const auto& [nm, value] : fitted) {
      if (nm.first < 2 || (nm.first == 2 && nm.second == 0)) continue;
      double truth = 0;
      for (const auto& t : kTerms)
        if (t.N == nm.first && t.M == nm.second) truth = t.ValueNm;
      EXPECT_NEAR(value, truth, 4.0) << "registration " << registration << " Z(" << nm.first << "," << nm.second << ")";
    }
  }
}

}  // namespace

// Frames that carry no measurement (too small for a disc, one row, no light)
// are left out and named, and the grade says the input had faults; the other
// pairs give the result.
TEST_F(SkelvaneMultiFrameJob, FramesThatCarryNoMeasurementAreLeftOutNamedAndLowerTheGrade) {
  TGeneratedSet& set = Set();
  std::vector<TFrameFile> frames(set.Frames.begin(), set.Frames.begin() + 6);
  for (auto& f : frames) f.file = set.Dir.File(f.file);
  TDoubleImage tiny(8, 8, 100.0), row(120, 1, 100.0), dark(64, 64, -50.0);
  tiny[4][4] = 900;
  for (int x = 40; x < 80; ++x) row[0][x] = 900;
  dark[30][30] = -10;
  WriteSynthFits(dir.File("tiny.fits"), tiny, ESynthFitsFormat::UInt16, {});
  WriteSynthFits(dir.File("row.fits"), row, ESynthFitsFormat::UInt16, {});
  WriteSynthFits(dir.File("dark.fits"), dark, ESynthFitsFormat::Float32, {});
  frames.push_back({dir.File("tiny.fits"), "intra", -2.5});
  frames.push_back({dir.File("row.fits"), "extra", 2.5});
  frames.push_back({dir.File("dark.fits"), "extra", 2.5});
  const std::string file = dir.File("faults.roddierset");
  WriteWholeFile(file, MultiFrameSetText(set.Optics, frames, "Model=SOR\r\n"));
  TProcessRun run = RunBatch(file);
  ASSERT_EQ(run.ExitCode, 0) << Result().ReadString("Result", "Warnings");
  const std::string warnings = Result().ReadString("Result", "Warnings");
  for (const char* named : {"frame tiny.fits is too small (8 x 8 pixels; a defocused disc needs at least 16 x 16): "
                            "left out",
                            "frame row.fits is too small (120 x 1 pixels; a defocused disc needs at least 16 x 16): "
                            "left out",
                            "frame dark.fits holds no pixel above 0 (no light recorded): left out"})
    EXPECT_NE(warnings.find(named), std::string::npos) << named << "\n" << warnings;
  const std::string grade = Result().ReadString("Result", "Reliability");
  EXPECT_TRUE(grade == "LIMITED" || grade == "LOW") << grade;
}
