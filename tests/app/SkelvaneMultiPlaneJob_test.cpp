// The program run as the job partner runs it on a multi-plane set: four
// generator planes at -3, -1.5, +1.5 and +3 mm of a 200 mm f/5 mirror with a
// 25 % obstruction, the fitted coefficients against the generator's truth,
// the moving status of the fit, a stop file during the fit, and plane images
// that are missing or cannot be read.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>

#include <signal.h>

#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCore.h"
#include "synth/SynthPlanes.h"
#include "tests/app/DmJobSupport.h"
#include "tests/support/ProcessRunner.h"
#include "tests/support/TestHelpers.h"

namespace fs = std::filesystem;
using dmjob::ProtocolCoefficients;
using dmjob::ReadIni;
using dmjob::SharedConfigDir;

namespace {

constexpr double kJobLimitSeconds = 240;

TSynthWavefront Aberrations() {
  TSynthWavefront wf;
  wf.Terms = {{2, -2, 18.0}, {2, 2, -25.0}, {3, -1, 15.0}, {3, 1, -22.0}, {3, 3, -14.0}, {4, 0, 30.0}};
  return wf;
}

// Fast reconstruction settings: order 4, the smallest grid the planning takes.
const char* const kFastOptions =
    "Order=4\r\nStart=given\r\nVariance=uniform\r\nVarianceAuto=0\r\nEstimateGain=0\r\nOutputRadiusPx=60\r\n"
    "GridSize=576\r\nMinPad=2\r\nPixelSubsamples=2\r\n";

std::string MultiPlaneSetText(const TSynthPlaneSet& set, const std::vector<std::string>& files,
                              const std::string& extraOptions) {
  const TSynthOptics& o = set.Optics;
  std::ostringstream s;
  s << "[Set]\r\nFormat=SkelvaneSet\r\nVersion=1\r\nMethod=multiplane\r\n\r\n";
  s << "[Instrument]\r\nApertureMm=" << FloatToStrC(o.ApertureMm)
    << "\r\nFocalLengthMm=" << FloatToStrC(o.FocalLengthMm) << "\r\nPixelSizeUm=" << FloatToStrC(o.PixelSizeUm)
    << "\r\nWavelengthNm=" << FloatToStrC(o.WavelengthNm) << "\r\nObstructionPct=" << FloatToStrC(100 * o.Obstruction)
    << "\r\nBinning=" << o.Binning << "\r\nDefocusMm=3\r\nDiscDiameterPx=0\r\n\r\n";
  s << "[Solver]\r\nMode=0\r\nZernikeOrder=4\r\n\r\n";
  s << "[Display]\r\nKeepTilt=0\r\nKeepDefocus=0\r\nKeepComa=1\r\nKeepAstigmatism=1\r\nKeepSpherical=1\r\n\r\n";
  s << "[MultiPlaneOptions]\r\n" << kFastOptions << extraOptions << "\r\n";
  s << "[MultiPlaneMeasurement]\r\nGainElectronsPerADU=1\r\n\r\n";
  s << "[Images]\r\nCount=" << files.size() << "\r\n";
  for (std::size_t i = 0; i < files.size(); ++i)
    s << "\r\n[Image" << i + 1 << "]\r\nFile=" << files[i] << "\r\nPositionMm=" << FloatToStrC(set.PositionsMm[i])
      << "\r\nPositionSource=explicit\r\n";
  return s.str();
}

struct TGeneratedPlanes {
  TTempDir Dir;
  TSynthPlaneSet Set;
  std::vector<std::string> Names;
};

TGeneratedPlanes& Planes() {
  static std::unique_ptr<TGeneratedPlanes> planes = [] {
    auto p = std::make_unique<TGeneratedPlanes>();
    p->Set = GenerateSynthPlaneSet(SynthPlaneOptics(), Aberrations(), {-3, -1.5, 1.5, 3});
    WriteSynthPlaneFiles(p->Set, p->Dir.Path(), "plane");
    for (const std::string& f : p->Set.Files) p->Names.push_back(ExtractFileName(f));
    return p;
  }();
  return *planes;
}

// The fitted coefficients of a protocol against the truth: the generator's
// fit on the output pupil (radius 60 px, the obstruction's shadow inside),
// independent of the program; every one within 1 nm. Returns the number compared.
int CompareWithTruth(const std::string& protocol, const char* label) {
  const int w = 125;
  TByteMask mask;
  mask.Assign(w, w, 0);
  for (int y = 0; y < w; ++y)
    for (int x = 0; x < w; ++x) {
      const double r = std::hypot(x - 62.0, y - 62.0);
      mask[y][x] = (r <= 60 && r >= 15) ? 1 : 0;
    }
  const auto truth = SynthPlaneTruth(Planes().Set, mask, 4);
  const auto fitted = ProtocolCoefficients(protocol);
  int compared = 0;
  for (const auto& [nm, value] : fitted) {
    if (nm.first < 2) continue;
    const auto it = truth.find(nm);
    if (it == truth.end()) {
      ADD_FAILURE() << nm.first << "," << nm.second;
      continue;
    }
    std::printf("%s: Z(%d,%+d) truth %8.3f fit %8.3f diff %+7.3f\n", label, nm.first, nm.second, it->second, value,
                value - it->second);
    EXPECT_NEAR(value, it->second, 1.0) << "Z(" << nm.first << "," << nm.second << ")";
    ++compared;
  }
  return compared;
}

class SkelvaneMultiPlaneJob : public ::testing::Test {
 protected:
  std::string Out() const { return dir.Path() + "out/"; }
  std::string StatusLog() const { return dir.File("phases.log"); }
  // A set beside the plane files (relative image paths, as a user saves it).
  std::string WriteSet(const std::string& name, const std::vector<std::string>& files,
                       const std::string& extraOptions = "") {
    const std::string file = Planes().Dir.File(name);
    WriteWholeFile(file, MultiPlaneSetText(Planes().Set, files, extraOptions));
    return file;
  }
  void ExpectStoppedDuringTheFit(const std::function<void()>& act, const std::vector<std::string>& extraArgs);
  // ConfigDir empty: the config folder the job tests share (its FFT wisdom
  // saves planning time); a folder of its own is a first run of the program.
  TProcessRun RunBatch(const std::string& setFile, const std::function<void(int, double)>& whileRunning = nullptr,
                       const std::vector<std::string>& extraArgs = {}, const std::string& configDir = "") {
    const std::vector<std::pair<std::string, std::string>> env = {
        {"QT_QPA_PLATFORM", "offscreen"},
        {"KELVO_CONFIG_DIR", configDir.empty() ? SharedConfigDir() : configDir},
        {"RODDIER_FORCE_CPU", "1"},
        {"RODDIER_TEST_STATUS_LOG", StatusLog()}};
    std::vector<std::string> args = {"--job=" + setFile, "--out=" + Out(), "--batch"};
    args.insert(args.end(), extraArgs.begin(), extraArgs.end());
    TProcessRun run = whileRunning
                          ? RunTestProcess(BinaryDir() + "/bin/skelvane", args, env, kJobLimitSeconds, whileRunning)
                          : RunTestProcess(BinaryDir() + "/bin/skelvane", args, env, kJobLimitSeconds);
    EXPECT_FALSE(run.TimedOut);
    return run;
  }
  std::vector<std::string> Phases() const { return Lines(ReadWholeFile(StatusLog())); }
  TTempDir dir;
};

}  // namespace

TEST_F(SkelvaneMultiPlaneJob, FourPlanesGiveTheWavefrontWithinOneNanometre) {
  TProcessRun run = RunBatch(WriteSet("multiplane.roddierset", Planes().Names));
  ASSERT_EQ(run.ExitCode, 0) << ReadWholeFile(Out() + "result.ini");
  std::printf("multi-plane job: %.1f s\n", run.Seconds);
  TIniDocument result = ReadIni(Out() + "result.ini");
  EXPECT_EQ(result.ReadString("Result", "Status"), "ok");
  EXPECT_EQ(result.ReadString("Files", "Wft"), "wavefront.wft");
  EXPECT_TRUE(FileExists(Out() + "wavefront.wft"));
  EXPECT_TRUE(FileExists(Out() + "protocol_WAVEFRONT.png"));
  // The window's own protocol beside the job's task.
  EXPECT_NE(ReadWholeFile(Out() + "multiplane_task.protocol.txt").find("Joint multi-plane diffraction reconstruction"),
            std::string::npos);

  const std::string protocol = ReadWholeFile(Out() + "protocol.txt");
  EXPECT_NE(protocol.find("\r\nMULTI-PLANE DIFFRACTION\r\nJoint multi-plane diffraction reconstruction - "),
            std::string::npos);
  EXPECT_NE(protocol.find("Planes in the fit: 4, distinct positions: 4"), std::string::npos);
  EXPECT_NE(protocol.find("Result source: Multi-plane diffraction (joint fit)"), std::string::npos);

  EXPECT_EQ(CompareWithTruth(protocol, "job"), 12);

  // The phases, with the percentage moving during the fit.
  const std::vector<std::string> phases = Phases();
  ASSERT_GE(phases.size(), 4u);
  EXPECT_EQ(phases.front(), "loading 0");
  EXPECT_EQ(phases[1], "analysing 30");
  EXPECT_EQ(phases[phases.size() - 2], "writing 90");
  EXPECT_EQ(phases.back(), "done 100");
  int previous = 30, moving = 0;
  for (std::size_t i = 2; i + 2 < phases.size(); ++i) {
    int percent = 0;
    ASSERT_EQ(std::sscanf(phases[i].c_str(), "analysing %d", &percent), 1) << phases[i];
    EXPECT_GT(percent, previous);
    EXPECT_LT(percent, 90);
    previous = percent;
    ++moving;
  }
  EXPECT_GE(moving, 2);
}

// Every measurement of the pipeline switched on: the positions checked, the
// pupil measured in the discs and used, the second pass with masked edge
// defects, the pupil amplitude from the even residual, the reliability check.
// The protocol shows the residual-symmetry line of the check and the
// coefficients stay within 1 nm of the truth.
TEST_F(SkelvaneMultiPlaneJob, EveryMeasurementShowsTheResidualSymmetry) {
  TProcessRun run = RunBatch(WriteSet("every.roddierset", Planes().Names,
                                      "DiscScale=check\r\nObstructionFromDiscs=scale\r\nPupilShapeFromDiscs=scale\r\n"
                                      "ObstructionOffsetFromDiscs=scale\r\nAmplitudeFromResiduals=1\r\n"
                                      "RemeasureWithFit=1\r\nMaskEdgeDefects=1\r\nWeightCheck=1\r\n"));
  ASSERT_EQ(run.ExitCode, 0) << ReadWholeFile(Out() + "result.ini");
  std::printf("multi-plane job, every measurement: %.1f s\n", run.Seconds);
  const std::string protocol = ReadWholeFile(Out() + "protocol.txt");
  const std::string window = ReadWholeFile(Out() + "multiplane_task.protocol.txt");
  EXPECT_EQ(CompareWithTruth(protocol, "every measurement"), 12);
  for (const std::string* text : {&protocol, &window}) {
    const auto at = text->find("\r\nResidual symmetry (E10): even (common to both sides: pupil, scale, blur, spectrum, "
                               "detector) ");
    ASSERT_NE(at, std::string::npos);
    const std::string line = text->substr(at + 2, text->find("\r\n", at + 2) - at - 2);
    std::printf("%s\n", line.c_str());
    EXPECT_NE(line.find(" pupil points); even energy fraction "), std::string::npos) << line;
    EXPECT_NE(line.find("; the shadow of the obstruction (rho < 0.25) is in the interior zone"), std::string::npos);
    EXPECT_NE(text->find("\r\nPupil amplitude from the even residual (E10, E9j): "), std::string::npos);
    EXPECT_EQ(text->find("needs defocused discs on both sides of the focus"), std::string::npos);
  }
}

// The job of a fit that would run for minutes; Act runs once, a second after
// the fit has begun. Expected: stopped, within 2 s. As a first run (no FFT
// wisdom yet): the transforms the fit estimated are not measured at the end
// of a stopped job, which on a busy machine took seconds.
void SkelvaneMultiPlaneJob::ExpectStoppedDuringTheFit(const std::function<void()>& act,
                                                      const std::vector<std::string>& extraArgs) {
  // Without the measurements in the discs, the status moves first when the fit begins.
  const std::string set = WriteSet("long.roddierset", Planes().Names,
                                   "MaxIterations=100000\r\nDiscScale=off\r\nObstructionFromDiscs=off\r\n"
                                   "PupilShapeFromDiscs=off\r\nObstructionOffsetFromDiscs=off\r\n");
  double fitSince = -1, actedAt = -1;
  TProcessRun run = RunBatch(
      set,
      [&](int, double seconds) {
        if (actedAt >= 0) return;
        if (fitSince < 0) {
          for (const std::string& p : Phases())
            if (p.rfind("analysing ", 0) == 0 && p != "analysing 30") fitSince = seconds;
        } else if (seconds > fitSince + 1.0) {
          act();
          actedAt = seconds;
        }
      },
      extraArgs, dir.Path() + "config/");
  ASSERT_GE(actedAt, 0) << "the job ended before the stop request";
  std::printf("stop request at %.2f s, job ended at %.2f s\n", actedAt, run.Seconds);
  EXPECT_EQ(run.ExitCode, 4);
  EXPECT_LT(run.Seconds - actedAt, 2.0);
  TIniDocument result = ReadIni(Out() + "result.ini");
  EXPECT_EQ(result.ReadString("Result", "Status"), "stopped");
  EXPECT_EQ(result.ReadString("Result", "Warnings"), "");
  TIniDocument status = ReadIni(Out() + "status.ini");
  EXPECT_EQ(status.ReadString("Status", "Phase"), "stopped");
  EXPECT_EQ(status.ReadString("Status", "Percent"), "100");
  EXPECT_FALSE(FileExists(Out() + "protocol.txt"));
  EXPECT_EQ(Phases().back(), "stopped 100");
}

TEST_F(SkelvaneMultiPlaneJob, StopFileDuringTheFitEndsTheJobWithinTwoSeconds) {
  ExpectStoppedDuringTheFit([&] { WriteWholeFile(Out() + "stop", ""); }, {});
}

TEST_F(SkelvaneMultiPlaneJob, PartnerEndingDuringTheFitEndsTheJobWithinTwoSeconds) {
  const int partner = StartSleepingProcess(60);
  ExpectStoppedDuringTheFit(
      [&] {
        ::kill(partner, SIGKILL);
        ReapProcess(partner);
      },
      {"--parent-pid=" + std::to_string(partner)});
}

// The task the job writes into its output folder is an output only: a task
// put in its place while the job runs (whoever can write into that folder
// could) is never what the job computes.
TEST_F(SkelvaneMultiPlaneJob, TaskSwappedInTheOutputFolderIsNotWhatTheJobComputes) {
  const std::string task = Out() + "multiplane_task.mpd";
  std::string swapped;
  TProcessRun run = RunBatch(WriteSet("swap.roddierset", Planes().Names), [&](int, double) {
    if (!swapped.empty() || !FileExists(task)) return;
    std::string text = ReadWholeFile(task);
    if (text.find("[Planes]") == std::string::npos) return;  // not complete yet
    // Every plane of the swapped task names a file that is not there.
    for (std::string::size_type p = text.find("\nFile="); p != std::string::npos; p = text.find("\nFile=", p + 1))
      text.insert(p + 6, "swapped_");
    WriteWholeFile(task + ".swap", text);
    fs::rename(task + ".swap", task);
    swapped = text;
  });
  ASSERT_FALSE(swapped.empty());
  ASSERT_EQ(run.ExitCode, 0) << ReadIni(Out() + "result.ini").ReadString("Result", "Warnings");
  EXPECT_EQ(ReadIni(Out() + "result.ini").ReadString("Result", "Status"), "ok");
  EXPECT_NE(ReadWholeFile(Out() + "protocol.txt").find("Planes in the fit: 4, distinct positions: 4"),
            std::string::npos);
}

// The task's sections run through their value tables before the fit: an
// absurd option refuses the job with the sentence, whatever the fit would
// have made of it.
TEST_F(SkelvaneMultiPlaneJob, AbsurdTaskOptionEndsWithCodeOneAndTheSentence) {
  TProcessRun run = RunBatch(WriteSet("absurd.roddierset", Planes().Names, "BandSamples=1e308\r\n"));
  EXPECT_EQ(run.ExitCode, 1);
  EXPECT_EQ(ReadIni(Out() + "result.ini").ReadString("Result", "Warnings"),
            "set value [MultiPlaneOptions] BandSamples is 1e308, outside the range 0 to 201 (a whole number) that a "
            "real use has");
  EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "analysing 30", "failed 100"}));
}

// A plane that carries no measurement (all zeros) is left out with its name,
// one file given twice is named, and the grade follows: not NORMAL or HIGH.
TEST_F(SkelvaneMultiPlaneJob, BlankPlaneIsLeftOutAndARepeatedFileNamed) {
  const TDoubleImage& first = Planes().Set.Images[0];
  WriteSynthFits(Planes().Dir.File("blank.fits"), TDoubleImage(first.Width(), first.Height(), 0.0),
                 ESynthFitsFormat::UInt16, {});
  // Planes 1 and 2 as generated, plane 3 blank, plane 4 the file of plane 2 again.
  std::vector<std::string> names = Planes().Names;
  names[2] = "blank.fits";
  names[3] = names[1];
  std::string text = MultiPlaneSetText(Planes().Set, names, "");
  const std::string set = Planes().Dir.File("blank.roddierset");
  WriteWholeFile(set, text);
  TProcessRun run = RunBatch(set);
  ASSERT_EQ(run.ExitCode, 0) << ReadIni(Out() + "result.ini").ReadString("Result", "Warnings");
  const TIniDocument result = ReadIni(Out() + "result.ini");
  const std::string warnings = result.ReadString("Result", "Warnings");
  EXPECT_NE(warnings.find("plane blank.fits is flat (every pixel is 0): left out"), std::string::npos) << warnings;
  EXPECT_NE(warnings.find("planes " + names[1] + " and " + names[1] + " are one image given twice"), std::string::npos)
      << warnings;
  const std::string grade = result.ReadString("Result", "Reliability");
  EXPECT_TRUE(grade == "LIMITED" || grade == "LOW") << grade;
}

// The grade follows what the planes tell: a plane of noise without a star is
// left out and named (LIMITED at most); one file given for every plane holds
// no defocus diversity, and discs two thirds larger than the given positions
// make them scale the wavefront wrongly (both LOW).
TEST_F(SkelvaneMultiPlaneJob, GradeFollowsANoisePlaneOneFileForAllAndDiscsTheirPositionsDoNotGive) {
  const TDoubleImage& first = Planes().Set.Images[0];
  TDoubleImage noise(first.Width(), first.Height(), 100.0);
  for (int y = 0; y < noise.Height(); ++y)
    for (int x = 0; x < noise.Width(); ++x) noise[y][x] += (x * 37 + y * 91) % 11 - 5;
  WriteSynthFits(Planes().Dir.File("noise.fits"), noise, ESynthFitsFormat::UInt16, {});
  TSynthPlaneSet nearer = Planes().Set;
  for (double& z : nearer.PositionsMm) z *= 0.6;
  std::vector<std::string> withNoise = Planes().Names;
  withNoise[2] = "noise.fits";
  // The protocol's grade line names the reason the grade fell.
  const struct {
    std::string name, text, grade, warning, reason;
  } cases[] = {
      {"noise plane", MultiPlaneSetText(Planes().Set, withNoise, ""), "LIMITED",
       "plane noise.fits shows no star (no pixel 5 sigma above its border's level): left out",
       "RELIABILITY: LIMITED - "},
      {"one file for all", MultiPlaneSetText(Planes().Set, std::vector<std::string>(4, Planes().Names[3]), ""), "LOW",
       "the 4 planes are one image (the same file given 4 times): they hold no defocus diversity and the result "
       "means nothing",
       "input: the 4 planes are one image"},
      {"discs of other positions", MultiPlaneSetText(nearer, Planes().Names, ""), "LOW",
       "the discs differ from the model of the given positions by up to ",
       "input: the disc of plane plane1.fits differs by 158.8 %"},
  };
  for (const auto& c : cases) {
    const std::string set = Planes().Dir.File("grade.roddierset");
    WriteWholeFile(set, c.text);
    fs::remove_all(Out());
    TProcessRun run = RunBatch(set);
    const TIniDocument result = ReadIni(Out() + "result.ini");
    const std::string warnings = result.ReadString("Result", "Warnings");
    ASSERT_EQ(run.ExitCode, 0) << c.name << ": " << warnings;
    EXPECT_NE(warnings.find(c.warning), std::string::npos) << c.name << ": " << warnings;
    EXPECT_EQ(result.ReadString("Result", "Reliability"), c.grade) << c.name << ": " << warnings;
    const std::string protocol = ReadWholeFile(Out() + "protocol.txt");
    EXPECT_NE(protocol.find(c.reason), std::string::npos)
        << c.name << ": " << protocol.substr(std::min(protocol.find("RELIABILITY"), protocol.size()), 300);
  }
}

// An instrument value no instrument has is bad input (code 1 with the
// sentence), found before the fit, not outputs that could not be written.
TEST_F(SkelvaneMultiPlaneJob, InstrumentValueNoInstrumentHasEndsWithCodeOneBeforeTheFit) {
  std::string text = MultiPlaneSetText(Planes().Set, Planes().Names, "");
  const std::string from = "PixelSizeUm=";
  const auto p = text.find(from) + from.size();
  text.replace(p, text.find("\r\n", p) - p, "abc");
  const std::string set = Planes().Dir.File("badpixel.roddierset");
  WriteWholeFile(set, text);
  TProcessRun run = RunBatch(set);
  EXPECT_EQ(run.ExitCode, 1);
  TIniDocument result = ReadIni(Out() + "result.ini");
  EXPECT_EQ(result.ReadString("Result", "Status"), "failed");
  EXPECT_EQ(result.ReadString("Result", "Warnings").rfind("instrument parameters: ", 0), 0u)
      << result.ReadString("Result", "Warnings");
  EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "analysing 30", "failed 100"}));
}

TEST_F(SkelvaneMultiPlaneJob, MissingPlaneFileEndsWithCodeTwoAndTheSentence) {
  std::vector<std::string> names = Planes().Names;
  names[2] = "gone.fits";
  const std::string set = WriteSet("missing.roddierset", names);
  TProcessRun run = RunBatch(set);
  EXPECT_EQ(run.ExitCode, 2);
  TIniDocument result = ReadIni(Out() + "result.ini");
  EXPECT_EQ(result.ReadString("Result", "Status"), "failed");
  EXPECT_EQ(result.ReadString("Result", "Warnings"),
            "set not opened: " + set + " (image not found: " + Planes().Dir.File("gone.fits") + ")");
  EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "failed 100"}));
}

TEST_F(SkelvaneMultiPlaneJob, UnreadablePlaneFileEndsWithCodeTwoAndTheSentence) {
  WriteWholeFile(Planes().Dir.File("broken.fits"), "SIMPLE  =                    T / not really a FITS file");
  std::vector<std::string> names = Planes().Names;
  names[1] = "broken.fits";
  const std::string set = WriteSet("broken.roddierset", names);
  TProcessRun run = RunBatch(set);
  EXPECT_EQ(run.ExitCode, 2);
  TIniDocument result = ReadIni(Out() + "result.ini");
  EXPECT_EQ(result.ReadString("Result", "Status"), "failed");
  const std::string warnings = result.ReadString("Result", "Warnings");
  const std::string expected = "set not opened: " + set + " (Cannot load " + Planes().Dir.File("broken.fits");
  EXPECT_EQ(warnings.substr(0, expected.size()), expected) << warnings;
  EXPECT_EQ(Phases(), (std::vector<std::string>{"loading 0", "analysing 30", "failed 100"}));
  EXPECT_FALSE(FileExists(Out() + "protocol.txt"));
}

TEST_F(SkelvaneMultiPlaneJob, AFailedFitEndsWithCodeOneAndItsSentence) {
  // Positions nobody knows: the reconstruction refuses the planes.
  std::string text = MultiPlaneSetText(Planes().Set, Planes().Names, "");
  for (std::size_t at = text.find("PositionMm="); at != std::string::npos; at = text.find("PositionMm=", at + 1)) {
    const std::size_t end = text.find("\r\n", at);
    text.replace(at, end - at, "PositionMm=");
  }
  const std::string set = Planes().Dir.File("unknown.roddierset");
  WriteWholeFile(set, text);
  TProcessRun run = RunBatch(set);
  EXPECT_EQ(run.ExitCode, 1);
  TIniDocument result = ReadIni(Out() + "result.ini");
  EXPECT_EQ(result.ReadString("Result", "Status"), "failed");
  const std::string warnings = result.ReadString("Result", "Warnings");
  const std::string prefix = "Multi-plane diffraction: ";
  ASSERT_EQ(warnings.substr(0, prefix.size()), prefix) << warnings;
  EXPECT_GT(warnings.size(), prefix.size() + 10);
  // The task's protocol holds the one error line.
  EXPECT_EQ(ReadWholeFile(Out() + "multiplane_task.protocol.txt"), "ERROR: " + warnings.substr(prefix.size()));
  EXPECT_EQ(Phases().back(), "failed 100");
  EXPECT_FALSE(FileExists(Out() + "protocol.txt"));
}

// A plane too small for a disc is left out and named like any plane without
// a measurement; the other planes still give the fit.
TEST_F(SkelvaneMultiPlaneJob, PlaneTooSmallForADiscIsLeftOutNotTheJob) {
  TDoubleImage tiny(8, 8, 100.0);
  tiny[4][4] = 2000;
  WriteSynthFits(Planes().Dir.File("tiny.fits"), tiny, ESynthFitsFormat::UInt16, {});
  std::vector<std::string> names = Planes().Names;
  names[2] = "tiny.fits";
  const std::string set = WriteSet("tiny.roddierset", names);
  TProcessRun run = RunBatch(set);
  ASSERT_EQ(run.ExitCode, 0) << ReadIni(Out() + "result.ini").ReadString("Result", "Warnings");
  const TIniDocument result = ReadIni(Out() + "result.ini");
  const std::string warnings = result.ReadString("Result", "Warnings");
  EXPECT_NE(warnings.find("plane tiny.fits is too small (8 x 8 pixels; a defocused disc needs at least 16 x 16): "
                          "left out"),
            std::string::npos)
      << warnings;
  const std::string grade = result.ReadString("Result", "Reliability");
  EXPECT_TRUE(grade == "LIMITED" || grade == "LOW") << grade;
}
