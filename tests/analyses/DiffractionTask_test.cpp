// The multi-plane task record and its task file: defaults, the round trip,
// files written on Windows, the reading rules of single keys and the failures.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>
#include <fstream>

#include "analyses/DiffractionTask.h"
#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "tests/support/TestHelpers.h"

namespace {

using TaskFile = TDecimalPointTest;

// A task whose every field differs from its default.
TDiffractionTaskData FullTask(const TTempDir& dir) {
  // Callers get a record that was first reset and then overridden, so a field without an
  // assignment below still holds a defined value. A new field needs a line here and one in
  // ExpectSameTask, or the round trip cannot notice that its key is lost.
  TDiffractionTaskData t;
  DefaultDiffractionTask(t);
  t.ApertureMm = 254;
  t.FocalLengthMm = 1219.2;
  t.PixelSizeUm = 2.4;
  t.Binning = 2;
  t.WavelengthNm = 632.8;
  t.Obstruction = 0.31;
  t.GainElectronsPerADU = 0.25;
  t.ReadNoiseElectrons = 1.7;
  t.SaturationADU = 65000;
  t.VarianceAuto = false;
  TDiffractionOptions& o = t.Options;
  o.Order = 6;
  o.Propagation = 1;
  o.Start = TDiffractionInitialization::dinMultiStart;
  o.Variance = TDiffractionVarianceModel::dvmBalanced;
  o.Criterion = 1;
  o.MinPad = 3;
  o.PixelSubsamples = 2;
  o.PupilSamples = 96;
  o.GridSize = 512;
  o.PupilEdgeSubsamples = 5;
  o.MaxIterations = 77;
  o.FitShifts = false;
  o.FitBackground = false;
  o.UserWeights = false;
  o.LeaveOneOut = true;
  o.EstimateGain = false;
  o.ExactDefocus = true;
  o.BandNm = 12.5;
  o.BandSamples = 7;
  o.FitBlur = true;
  o.FitPupilAmplitude = true;
  o.AmplitudeOrder = 6;
  o.FitComaSlope = true;
  o.AmplitudeFromResiduals = true;
  o.WeightCheck = true;
  o.RemeasureWithFit = true;
  o.MaskEdgeDefects = true;
  o.ObstructionOffsetFromDiscs = 0;
  o.PupilShapeFromDiscs = 2;
  o.DiscScale = 0;
  o.ObstructionFromDiscs = 2;
  o.OutputRadiusPx = 80;
  o.RemoveTilt = false;
  o.RemoveDefocus = false;
  o.RemoveComa = true;
  o.RemoveAstigmatism = true;
  o.RemoveSpherical = true;
  o.Autocollimation = true;
  o.FitPlanePositions = true;
  o.PositionMode = 1;
  // This path lies below the temporary folder, so it is saved relative to the task file, and its
  // blank shows that file names with spaces survive. None of the image files is created; saving
  // and loading work on the path text alone.
  AddTaskPlane(t.Planes, dir.File("sub/intra 3.fits"));
  t.Planes[0].PositionKnown = true;
  t.Planes[0].PositionMm = -3.25;
  t.Planes[0].PositionSource = TPlanePositionSource::ppsFocuser;
  t.Planes[0].PositionSigmaMm = 0.05;
  t.Planes[0].Weight = 0.5;
  t.Planes[0].WavelengthNm = 656.3;
  // A path outside the task folder, which has to be saved absolute. Its position stays unknown, so
  // PositionMm keeps the NaN that AddTaskPlane gave it.
  AddTaskPlane(t.Planes, "/elsewhere/extra.fits");
  t.Planes[1].Use = false;
  AddTaskPlane(t.Planes, dir.File("focus.fits"));
  t.Planes[2].PositionKnown = true;
  // Zero is a real position and must not be confused with an unknown one; only PositionKnown
  // separates the two, and it has to come back true.
  t.Planes[2].PositionMm = 0;
  t.Planes[2].PositionSource = TPlanePositionSource::ppsDiscEstimate;
  return t;
}

// Numbers are compared exactly, without a tolerance, so the text in the file must restore the very
// same double. That holds for the short decimals used by these tests, but not for any double; see
// 0.1 + 0.2 in NumberTexts.
void ExpectSameTask(const TDiffractionTaskData& a, const TDiffractionTaskData& b) {
  EXPECT_EQ(a.ApertureMm, b.ApertureMm);
  EXPECT_EQ(a.FocalLengthMm, b.FocalLengthMm);
  EXPECT_EQ(a.PixelSizeUm, b.PixelSizeUm);
  EXPECT_EQ(a.Binning, b.Binning);
  EXPECT_EQ(a.WavelengthNm, b.WavelengthNm);
  EXPECT_EQ(a.Obstruction, b.Obstruction);
  EXPECT_EQ(a.GainElectronsPerADU, b.GainElectronsPerADU);
  EXPECT_EQ(a.ReadNoiseElectrons, b.ReadNoiseElectrons);
  EXPECT_EQ(a.SaturationADU, b.SaturationADU);
  EXPECT_EQ(a.VarianceAuto, b.VarianceAuto);
  const TDiffractionOptions &x = a.Options, &y = b.Options;
  EXPECT_EQ(x.Order, y.Order);
  EXPECT_EQ(x.Propagation, y.Propagation);
  EXPECT_EQ(x.Start, y.Start);
  EXPECT_EQ(x.Variance, y.Variance);
  EXPECT_EQ(x.Criterion, y.Criterion);
  EXPECT_EQ(x.MinPad, y.MinPad);
  EXPECT_EQ(x.PixelSubsamples, y.PixelSubsamples);
  EXPECT_EQ(x.PupilSamples, y.PupilSamples);
  EXPECT_EQ(x.GridSize, y.GridSize);
  EXPECT_EQ(x.PupilEdgeSubsamples, y.PupilEdgeSubsamples);
  EXPECT_EQ(x.MaxIterations, y.MaxIterations);
  EXPECT_EQ(x.FitShifts, y.FitShifts);
  EXPECT_EQ(x.FitBackground, y.FitBackground);
  EXPECT_EQ(x.UserWeights, y.UserWeights);
  EXPECT_EQ(x.LeaveOneOut, y.LeaveOneOut);
  EXPECT_EQ(x.EstimateGain, y.EstimateGain);
  EXPECT_EQ(x.ExactDefocus, y.ExactDefocus);
  EXPECT_EQ(x.BandNm, y.BandNm);
  EXPECT_EQ(x.BandSamples, y.BandSamples);
  EXPECT_EQ(x.FitBlur, y.FitBlur);
  EXPECT_EQ(x.FitPupilAmplitude, y.FitPupilAmplitude);
  EXPECT_EQ(x.AmplitudeOrder, y.AmplitudeOrder);
  EXPECT_EQ(x.FitComaSlope, y.FitComaSlope);
  EXPECT_EQ(x.AmplitudeFromResiduals, y.AmplitudeFromResiduals);
  EXPECT_EQ(x.WeightCheck, y.WeightCheck);
  EXPECT_EQ(x.RemeasureWithFit, y.RemeasureWithFit);
  EXPECT_EQ(x.MaskEdgeDefects, y.MaskEdgeDefects);
  EXPECT_EQ(x.ObstructionOffsetFromDiscs, y.ObstructionOffsetFromDiscs);
  EXPECT_EQ(x.PupilShapeFromDiscs, y.PupilShapeFromDiscs);
  EXPECT_EQ(x.DiscScale, y.DiscScale);
  EXPECT_EQ(x.ObstructionFromDiscs, y.ObstructionFromDiscs);
  EXPECT_EQ(x.OutputRadiusPx, y.OutputRadiusPx);
  EXPECT_EQ(x.RemoveTilt, y.RemoveTilt);
  EXPECT_EQ(x.RemoveDefocus, y.RemoveDefocus);
  EXPECT_EQ(x.RemoveComa, y.RemoveComa);
  EXPECT_EQ(x.RemoveAstigmatism, y.RemoveAstigmatism);
  EXPECT_EQ(x.RemoveSpherical, y.RemoveSpherical);
  EXPECT_EQ(x.Autocollimation, y.Autocollimation);
  EXPECT_EQ(x.FitPlanePositions, y.FitPlanePositions);
  EXPECT_EQ(x.PositionMode, y.PositionMode);
  // This has to be an ASSERT: it leaves the function when the counts differ, before the loop could
  // index past the end of b.Planes. It returns from this helper only, and the calling test goes
  // on.
  ASSERT_EQ(a.Planes.size(), b.Planes.size());
  for (std::size_t i = 0; i < a.Planes.size(); ++i) {
    const TDiffractionTaskPlane &p = a.Planes[i], &q = b.Planes[i];
    EXPECT_EQ(p.File, q.File) << i;
    EXPECT_EQ(p.Use, q.Use) << i;
    EXPECT_EQ(p.PositionKnown, q.PositionKnown) << i;
    // An unknown position holds NaN, which is unequal even to itself, so comparing it would fail
    // for two identical records. The source is compared only together with a known position.
    if (p.PositionKnown) {
      EXPECT_EQ(p.PositionMm, q.PositionMm) << i;
      EXPECT_EQ(p.PositionSource, q.PositionSource) << i;
    }
    EXPECT_EQ(p.PositionSigmaMm, q.PositionSigmaMm) << i;
    EXPECT_EQ(p.Weight, q.Weight) << i;
    EXPECT_EQ(p.WavelengthNm, q.WavelengthNm) << i;
  }
}

// A task file of the given text with a header of format 1.
std::string WriteTask(const TTempDir& dir, const std::string& body, const std::string& name = "t.mpd") {
  // The body starts while the [Task] section is still open, so keys placed before its first
  // section header belong to [Task]. A second call with the same name and folder replaces the
  // earlier file.
  WriteWholeFile(dir.File(name), "[Task]\r\nFormat=1\r\n" + body);
  return dir.File(name);
}

// Exceptions of the loader pass through to the caller, which the failure tests rely on. The record
// is not set with DefaultDiffractionTask here, so the defaults expected after a load must come
// from its constructor or from LoadDiffractionTask.
TDiffractionTaskData Load(const std::string& file) {
  TDiffractionTaskData t;
  LoadDiffractionTask(t, file);
  return t;
}

}  // namespace

TEST_F(TaskFile, DefaultsOfTaskAndNewPlane) {
  TDiffractionTaskData t;
  // The record is made dirty first, with a changed number and one plane, so the test proves that
  // the call resets an existing record and does not just lean on the constructor.
  t.ApertureMm = 1;
  AddTaskPlane(t.Planes, "x");
  DefaultDiffractionTask(t);
  EXPECT_TRUE(t.Planes.empty());
  EXPECT_EQ(t.ApertureMm, 200);
  EXPECT_EQ(t.FocalLengthMm, 1000);
  EXPECT_EQ(t.PixelSizeUm, 3.76);
  EXPECT_EQ(t.Binning, 1);
  EXPECT_EQ(t.WavelengthNm, 550);
  EXPECT_EQ(t.Obstruction, 0);
  EXPECT_EQ(t.GainElectronsPerADU, 0);
  EXPECT_EQ(t.ReadNoiseElectrons, 0);
  EXPECT_EQ(t.SaturationADU, 0);
  EXPECT_TRUE(t.VarianceAuto);
  EXPECT_EQ(t.Options.Order, 8);
  EXPECT_EQ(t.Options.OutputRadiusPx, 100);
  AddTaskPlane(t.Planes, "/a/b.fits");
  ASSERT_EQ(t.Planes.size(), 1u);
  const TDiffractionTaskPlane& p = t.Planes[0];
  EXPECT_EQ(p.File, "/a/b.fits");
  EXPECT_TRUE(p.Use);
  EXPECT_FALSE(p.PositionKnown);
  // NaN marks the missing position; it needs isnan because an equality check with NaN fails.
  EXPECT_TRUE(std::isnan(p.PositionMm));
  EXPECT_EQ(p.PositionSource, TPlanePositionSource::ppsUnknown);
  EXPECT_EQ(p.PositionSigmaMm, 0);
  EXPECT_EQ(p.Weight, 1);
  EXPECT_EQ(p.WavelengthNm, 0);
}

TEST_F(TaskFile, RoundTripKeepsEveryField) {
  TTempDir dir;
  // The loaded record is compared with the one in memory. A key misspelt in the same way by writer
  // and reader would still pass here, which is why WrittenKeysAndPaths pins the text itself.
  const TDiffractionTaskData t = FullTask(dir);
  SaveDiffractionTask(t, dir.File("task.mpd"));
  ExpectSameTask(t, Load(dir.File("task.mpd")));
  // The defaults make the round trip too.
  TDiffractionTaskData d;
  DefaultDiffractionTask(d);
  SaveDiffractionTask(d, dir.File("defaults.mpd"));
  ExpectSameTask(d, Load(dir.File("defaults.mpd")));
}

TEST_F(TaskFile, WrittenKeysAndPaths) {
  TTempDir dir;
  SaveDiffractionTask(FullTask(dir), dir.File("task.mpd"));
  const std::string text = ReadWholeFile(dir.File("task.mpd"));
  // The file is parsed as a plain INI document and not through LoadDiffractionTask, so the
  // expectations hold the names and words on disk, which existing task files depend on.
  TIniDocument ini;
  ini.LoadFromString(text);
  EXPECT_EQ(ini.ReadString("Task", "Format"), "1");
  EXPECT_EQ(ini.ReadString("Task", "Kind"), "Skelvane multi-plane diffraction");
  EXPECT_EQ(ini.ReadString("Instrument", "FocalLengthMm"), "1219.2");
  EXPECT_EQ(ini.ReadString("Instrument", "PixelSizeUm"), "2.4");
  EXPECT_EQ(ini.ReadString("Options", "Propagation"), "fresnel");
  EXPECT_EQ(ini.ReadString("Options", "Start"), "multistart");
  EXPECT_EQ(ini.ReadString("Options", "Variance"), "balanced");
  EXPECT_EQ(ini.ReadString("Options", "Criterion"), "poisson-gauss");
  // The disc options are numbers in memory and words in the file: 0 is written as off and 2 as
  // scale.
  EXPECT_EQ(ini.ReadString("Options", "DiscScale"), "off");
  EXPECT_EQ(ini.ReadString("Options", "ObstructionFromDiscs"), "scale");
  EXPECT_EQ(ini.ReadString("Options", "PositionMode"), "unknown-focus-offset");
  EXPECT_EQ(ini.ReadString("Options", "FitBlur"), "1");
  EXPECT_EQ(ini.ReadString("Options", "RemoveTilt"), "0");
  // Forty option fields, as compared in ExpectSameTask, plus VarianceAuto, which belongs to the
  // task record but is kept in this section. Adding or dropping a key changes this number.
  EXPECT_EQ(ini.Keys("Options").size(), 41u);
  EXPECT_EQ(ini.ReadString("Planes", "Count"), "3");
  // Below the task folder: relative; elsewhere: absolute.
  EXPECT_EQ(ini.ReadString("Plane1", "File"), "sub/intra 3.fits");
  EXPECT_EQ(ini.ReadString("Plane1", "PositionMm"), "-3.25");
  EXPECT_EQ(ini.ReadString("Plane1", "PositionSource"), "focuser");
  EXPECT_EQ(ini.ReadString("Plane2", "File"), "/elsewhere/extra.fits");
  // The NaN of an unknown position does not reach the file as a number; the value is empty, and an
  // empty value is read back as unknown.
  EXPECT_EQ(ini.ReadString("Plane2", "PositionMm"), "");
  EXPECT_EQ(ini.ReadString("Plane2", "PositionSource"), "unknown");
  EXPECT_EQ(ini.ReadString("Plane3", "PositionSource"), "disc");
  EXPECT_EQ(ini.ReadString("Plane3", "Use"), "1");
  // The sections in the order of the file format.
  const std::vector<std::string> expected = {"Task",   "Instrument", "Measurement", "Options",
                                             "Planes", "Plane1",     "Plane2",      "Plane3"};
  // The comparison covers the order and the full set, so an additional section fails it as well.
  EXPECT_EQ(ini.Sections(), expected);
}

TEST_F(TaskFile, NoPlanes) {
  TTempDir dir;
  TDiffractionTaskData t;
  DefaultDiffractionTask(t);
  SaveDiffractionTask(t, dir.File("empty.mpd"));
  TIniDocument ini;
  ini.LoadFromString(ReadWholeFile(dir.File("empty.mpd")));
  // The count is written even when it is zero, and no plane section follows it.
  EXPECT_EQ(ini.ReadString("Planes", "Count"), "0");
  EXPECT_FALSE(ini.SectionExists("Plane1"));
  EXPECT_TRUE(Load(dir.File("empty.mpd")).Planes.empty());
}

TEST_F(TaskFile, WindowsWrittenTaskReadsOnLinux) {
  TTempDir dir;
  // The text opens with Kind because WriteTask leaves it inside [Task]. Each doubled backslash in
  // these literals is one in the file, so the network path starts with two and the root path with
  // one.
  const std::string file =
      WriteTask(dir, "Kind=Skelvane multi-plane diffraction\r\n"
                     "[Instrument]\r\nApertureMm=203.2\r\nFocalLengthMm=1015\r\nObstruction=0.25\r\n"
                     "[Options]\r\nOrder=6\r\nStart=SOR\r\n"
                     "[Planes]\r\nCount=4\r\n"
                     "[Plane1]\r\nFile=images\\intra 3.fits\r\nPositionMm=-3\r\n"
                     "PositionSource=explicit\r\n"
                     "[Plane2]\r\nFile=C:\\Astro\\extra.fits\r\nPositionMm=3\r\n"
                     "[Plane3]\r\nFile=\\\\server\\share\\p.fits\r\nUse=0\r\n"
                     "[Plane4]\r\nFile=\\root.fits\r\n");
  const TDiffractionTaskData t = Load(file);
  EXPECT_EQ(t.ApertureMm, 203.2);
  EXPECT_EQ(t.FocalLengthMm, 1015);
  EXPECT_EQ(t.Obstruction, 0.25);
  EXPECT_EQ(t.Options.Order, 6);
  EXPECT_EQ(t.Options.Start, TDiffractionInitialization::dinSORPair);
  ASSERT_EQ(t.Planes.size(), 4u);
  // The relative Windows path lands in the task folder with '/' delimiters.
  EXPECT_EQ(t.Planes[0].File, dir.File("images/intra 3.fits"));
  EXPECT_EQ(t.Planes[0].PositionMm, -3);
  EXPECT_EQ(t.Planes[0].PositionSource, TPlanePositionSource::ppsExplicit);
  // Drive, network and root paths are taken as they stand (no value has CR).
  EXPECT_EQ(t.Planes[1].File, "C:\\Astro\\extra.fits");
  EXPECT_EQ(t.Planes[1].PositionMm, 3);
  EXPECT_EQ(t.Planes[2].File, "\\\\server\\share\\p.fits");
  EXPECT_FALSE(t.Planes[2].Use);
  // A single leading backslash already counts as a full path; joining it to the task folder would
  // point to a different file.
  EXPECT_EQ(t.Planes[3].File, "\\root.fits");
  for (const TDiffractionTaskPlane& p : t.Planes) EXPECT_EQ(p.File.find('\r'), std::string::npos);
}

TEST_F(TaskFile, SubfolderPathReadBackToTheSameFile) {
  TTempDir dir;
  // The folder is needed only for the rename further down; the image in it is never created.
  std::filesystem::create_directories(dir.File("planes"));
  TDiffractionTaskData t;
  DefaultDiffractionTask(t);
  AddTaskPlane(t.Planes, dir.File("planes/a.fits"));
  SaveDiffractionTask(t, dir.File("task.mpd"));
  TIniDocument ini;
  ini.LoadFromString(ReadWholeFile(dir.File("task.mpd")));
  EXPECT_EQ(ini.ReadString("Plane1", "File"), "planes/a.fits");
  EXPECT_EQ(Load(dir.File("task.mpd")).Planes[0].File, dir.File("planes/a.fits"));
  // Moving the whole folder keeps the task usable.
  std::filesystem::rename(dir.File("planes"), dir.File("moved"));
  std::filesystem::create_directories(dir.File("moved/again"));
  std::filesystem::rename(dir.File("task.mpd"), dir.File("moved/again/task.mpd"));
  // Relative paths are resolved against the folder the task file is in at the time of loading. The
  // stored planes/a.fits is joined to moved/again, giving moved/again/planes/a.fits, although no
  // such file exists there.
  EXPECT_EQ(Load(dir.File("moved/again/task.mpd")).Planes[0].File, dir.File("moved/again/planes/a.fits"));
}

TEST_F(TaskFile, SingleKeyReadingRules) {
  // One row of the table: the text that follows the format header, and the checks on the loaded
  // record. The checks return void, as the ASSERT macros inside some of them require.
  struct Case {
    const char* body;
    std::function<void(const TDiffractionTaskData&)> check;
  };
  // Two kinds of fallback must be kept apart. A missing Propagation key gives 1, the value of a
  // new task, while a word that is not recognised, such as fresnell, gives 0. Binning=0 comes
  // through as 0, so the reader does not raise it to 1.
  const std::vector<Case> cases = {
      {"[Instrument]\r\nBinning=0\r\n", [](const TDiffractionTaskData& t) { EXPECT_EQ(t.Binning, 0); }},
      {"[Instrument]\r\nApertureMm=abc\r\nObstruction=x\r\n",
       [](const TDiffractionTaskData& t) {
         // A number that cannot be read gives the default of its field and no error, so one
         // damaged value does not make the whole task unreadable.
         EXPECT_EQ(t.ApertureMm, 200);
         EXPECT_EQ(t.Obstruction, 0);
       }},
      {"[Instrument]\r\nFocalLengthMm=1000,5\r\n",
       [](const TDiffractionTaskData& t) { EXPECT_EQ(t.FocalLengthMm, 1000); }},
      {"[Options]\r\nPropagation=Fresnel\r\n",
       [](const TDiffractionTaskData& t) { EXPECT_EQ(t.Options.Propagation, 1); }},
      {"[Options]\r\nPropagation=fresnell\r\n",
       [](const TDiffractionTaskData& t) { EXPECT_EQ(t.Options.Propagation, 0); }},
      {"[Options]\r\nPropagation=focal-scale\r\n",
       [](const TDiffractionTaskData& t) { EXPECT_EQ(t.Options.Propagation, 0); }},
      // A file that does not name it runs the planes at their true distances,
      // as a new task does.
      {"[Options]\r\nOrder=6\r\n", [](const TDiffractionTaskData& t) { EXPECT_EQ(t.Options.Propagation, 1); }},
      {"[Options]\r\nStart=SOR\r\n",
       [](const TDiffractionTaskData& t) { EXPECT_EQ(t.Options.Start, TDiffractionInitialization::dinSORPair); }},
      {"[Options]\r\nStart=random\r\n",
       [](const TDiffractionTaskData& t) { EXPECT_EQ(t.Options.Start, TDiffractionInitialization::dinAuto); }},
      {"[Options]\r\nVariance=GAIN\r\n",
       [](const TDiffractionTaskData& t) {
         // Words are matched without regard to case. One that is not recognised raises no error
         // either: poisson ends as dvmBackground and random as dinAuto.
         EXPECT_EQ(t.Options.Variance, TDiffractionVarianceModel::dvmGainReadNoise);
       }},
      {"[Options]\r\nVariance=poisson\r\n",
       [](const TDiffractionTaskData& t) { EXPECT_EQ(t.Options.Variance, TDiffractionVarianceModel::dvmBackground); }},
      {"[Options]\r\nCriterion=Poisson-Gauss\r\n",
       [](const TDiffractionTaskData& t) { EXPECT_EQ(t.Options.Criterion, 1); }},
      {"[Options]\r\nDiscScale=Scale\r\nDiscShape=off\r\nObstructionFromDiscs=maybe\r\nPupilShapeFromDiscs=OFF\r\n",
       [](const TDiffractionTaskData& t) {
         EXPECT_EQ(t.Options.DiscScale, 2);
         // An unrecognised word ends at 1, between off (0) and scale (2), so a typing error does
         // not switch the option off.
         EXPECT_EQ(t.Options.ObstructionFromDiscs, 1);
         EXPECT_EQ(t.Options.PupilShapeFromDiscs, 0);
         // No key of this name is in the text, and DiscShape=off does not touch the field, so it
         // comes out as 1.
         EXPECT_EQ(t.Options.ObstructionOffsetFromDiscs, 1);
       }},
      {"[Options]\r\nFitBlur=true\r\n", [](const TDiffractionTaskData& t) { EXPECT_FALSE(t.Options.FitBlur); }},
      {"[Options]\r\nFitBlur=1\r\n", [](const TDiffractionTaskData& t) { EXPECT_TRUE(t.Options.FitBlur); }},
      {"[Options]\r\nFitBlur=\r\nFitShifts=\r\nRemoveTilt=yes\r\n",
       [](const TDiffractionTaskData& t) {
         // The text 1 switches an option on, but true and yes read as off. An empty value is not
         // the same as off: FitShifts stays true with one.
         EXPECT_FALSE(t.Options.FitBlur);
         EXPECT_TRUE(t.Options.FitShifts);
         EXPECT_FALSE(t.Options.RemoveTilt);
       }},
      {"[Options]\r\nOrder=7.5\r\nMaxIterations=\r\nOutputRadiusPx=x\r\n",
       [](const TDiffractionTaskData& t) {
         // All three end at their defaults of 8, 60 and 100; in particular 7.5 is not cut down to
         // 7.
         EXPECT_EQ(t.Options.Order, 8);
         EXPECT_EQ(t.Options.MaxIterations, 60);
         EXPECT_EQ(t.Options.OutputRadiusPx, 100);
       }},
      {"[Options]\r\nPositionMode=Unknown-Focus-Offset\r\nVarianceAuto=0\r\n",
       [](const TDiffractionTaskData& t) {
         EXPECT_EQ(t.Options.PositionMode, 1);
         EXPECT_FALSE(t.VarianceAuto);
       }},
      {"[Planes]\r\nCount=1\r\n[Plane1]\r\nFile=a.fits\r\nPositionMm=\r\nPositionSource=focuser\r\n",
       [](const TDiffractionTaskData& t) {
         ASSERT_EQ(t.Planes.size(), 1u);
         // The position decides: without a number the plane is unknown, and the focuser named as
         // its source is dropped.
         EXPECT_FALSE(t.Planes[0].PositionKnown);
         EXPECT_EQ(t.Planes[0].PositionSource, TPlanePositionSource::ppsUnknown);
       }},
      {"[Planes]\r\nCount=2\r\n[Plane1]\r\nPositionMm=-2.5\r\n[Plane2]\r\nPositionMm= 1.5 "
       "\r\nPositionSource=unknown\r\n",
       [](const TDiffractionTaskData& t) {
         ASSERT_EQ(t.Planes.size(), 2u);
         EXPECT_TRUE(t.Planes[0].PositionKnown);
         EXPECT_EQ(t.Planes[0].PositionMm, -2.5);
         // A known position cannot have an unknown source. With the key missing, as here, or with
         // the word unknown, as in the second plane, the source becomes explicit. The blanks
         // around 1.5 are ignored.
         EXPECT_EQ(t.Planes[0].PositionSource, TPlanePositionSource::ppsExplicit);
         EXPECT_EQ(t.Planes[1].PositionMm, 1.5);
         EXPECT_EQ(t.Planes[1].PositionSource, TPlanePositionSource::ppsExplicit);
       }},
      {"[Planes]\r\nCount=1\r\n[Plane1]\r\nPositionMm=-2,5\r\nPositionSource=LEGACY\r\n",
       [](const TDiffractionTaskData& t) {
         ASSERT_EQ(t.Planes.size(), 1u);
         // Text that is present but unreadable differs from an empty value: the position counts as
         // known and its number is NaN. PositionKnown alone therefore does not promise a usable
         // number.
         EXPECT_TRUE(t.Planes[0].PositionKnown);
         EXPECT_TRUE(std::isnan(t.Planes[0].PositionMm));
         EXPECT_EQ(t.Planes[0].PositionSource, TPlanePositionSource::ppsLegacy);
       }},
      {"[Planes]\r\nCount=1\r\n[Plane1]\r\nPositionSigmaMm=-1\r\nWeight=0\r\nWavelengthNm=-5\r\n",
       [](const TDiffractionTaskData& t) {
         ASSERT_EQ(t.Planes.size(), 1u);
         // Negative values of the sigma and the wavelength become 0. The weight is not limited in
         // this way: 0 stays 0 instead of turning into the default 1, and -1 in the next case
         // stays -1.
         EXPECT_EQ(t.Planes[0].PositionSigmaMm, 0);
         EXPECT_EQ(t.Planes[0].Weight, 0);
         EXPECT_EQ(t.Planes[0].WavelengthNm, 0);
       }},
      {"[Planes]\r\nCount=2\r\n[Plane2]\r\nFile=b.fits\r\nUse=0\r\nWeight=-1\r\n",
       [](const TDiffractionTaskData& t) {
         // Count alone sets the number of planes, not the sections found. A negative count, as in
         // the last case, gives no planes.
         ASSERT_EQ(t.Planes.size(), 2u);
         // A missing section still gives a plane: no path, used, unknown, weight 1.
         EXPECT_EQ(t.Planes[0].File, "");
         EXPECT_TRUE(t.Planes[0].Use);
         EXPECT_FALSE(t.Planes[0].PositionKnown);
         EXPECT_EQ(t.Planes[0].Weight, 1);
         EXPECT_FALSE(t.Planes[1].Use);
         EXPECT_EQ(t.Planes[1].Weight, -1);
       }},
      {"[planes]\r\ncount=1\r\n[PLANE1]\r\nfile=x.fits\r\n[instrument]\r\naperturemm=150\r\n",
       [](const TDiffractionTaskData& t) {
         ASSERT_EQ(t.Planes.size(), 1u);
         // Section and key names are matched without regard to case. Only the file name is
         // compared, because the relative path has been joined to the temporary folder.
         EXPECT_EQ(ExtractFileName(t.Planes[0].File), "x.fits");
         EXPECT_EQ(t.ApertureMm, 150);
       }},
      {"[Planes]\r\nCount=-3\r\n", [](const TDiffractionTaskData& t) { EXPECT_TRUE(t.Planes.empty()); }},
  };
  TTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    // Each case overwrites the same t.mpd, so nothing carries over from the one before. A failed
    // ASSERT leaves only the check of its own case, and the remaining cases still run.
    c.check(Load(WriteTask(dir, c.body)));
  }
}

// Most failures are compared by their whole message, so a change of wording or of the path shown
// in it has to be made here too.
TEST_F(TaskFile, Failures) {
  TTempDir dir;
  const std::string missing = dir.File("none.mpd");
  EXPECT_EQ(ThrownText([&] { Load(missing); }), "Task file not found: " + missing);
  WriteWholeFile(dir.File("f2.mpd"), "[Task]\r\nFormat=2\r\n");
  EXPECT_EQ(ThrownText([&] { Load(dir.File("f2.mpd")); }),
            "Unknown multi-plane task format 2 in " + dir.File("f2.mpd"));
  // A file without a Format key reads as format 0 and is refused, which keeps other INI files from
  // loading as a task full of defaults.
  WriteWholeFile(dir.File("f0.mpd"), "[Instrument]\r\nApertureMm=100\r\n");
  EXPECT_EQ(ThrownText([&] { Load(dir.File("f0.mpd")); }),
            "Unknown multi-plane task format 0 in " + dir.File("f0.mpd"));
  // A folder is not a task file.
  std::filesystem::create_directories(dir.File("folder.mpd"));
  EXPECT_EQ(ThrownText([&] { Load(dir.File("folder.mpd")); }), "Task file not found: " + dir.File("folder.mpd"));
  // A damaged count would build millions of planes.
  WriteWholeFile(dir.File("many.mpd"), "[Task]\r\nFormat=1\r\n[Planes]\r\nCount=2000000000\r\n");
  // 2000000000 still fits a 32-bit signed integer, whose largest value is 2147483647, so it is the
  // limit on planes that refuses the file and not an overflow while reading the number.
  EXPECT_EQ(ThrownText([&] { Load(dir.File("many.mpd")); }),
            "The multi-plane task " + dir.File("many.mpd") + " lists 2000000000 planes; a task holds at most 1000.");
  WriteWholeFile(dir.File("thousand.mpd"), "[Task]\r\nFormat=1\r\n[Planes]\r\nCount=1000\r\n");
  // The limit itself is allowed. The file has no plane sections, so all thousand planes are built
  // from the count.
  EXPECT_EQ(Load(dir.File("thousand.mpd")).Planes.size(), 1000u);
  // A file far larger than any task is refused before it is read.
  {
    // The braces around the stream matter: it is closed at their end, so the whole file is on disk
    // before Load looks at its size.
    std::ofstream big(dir.File("big.mpd"), std::ios::binary);
    big << "[Task]\r\nFormat=1\r\n";
    // Seeking past the end and writing one byte gives a file of 17825793 bytes without writing the
    // gap. The header is valid, so only the size can be the reason for the refusal.
    big.seekp(17 * 1024 * 1024);
    big << "x";
  }
  EXPECT_EQ(ThrownText([&] { Load(dir.File("big.mpd")); }),
            "The file " + dir.File("big.mpd") + " is too large for a multi-plane task file.");
  // A failed read leaves the caller's record as it was.
  TDiffractionTaskData kept;
  DefaultDiffractionTask(kept);
  // 123 is neither the default nor a value in f2.mpd, so it survives only if the failed load
  // neither resets nor partly fills the record.
  kept.ApertureMm = 123;
  EXPECT_THROW(LoadDiffractionTask(kept, dir.File("f2.mpd")), EKelvoError);
  EXPECT_EQ(kept.ApertureMm, 123);
}

TEST_F(TaskFile, SavingReplacesAnOlderFileWhole) {
  TTempDir dir;
  // One foreign section, and one foreign key in a section that saving writes itself: merging into
  // the old file at either level would leave one of them behind.
  WriteWholeFile(dir.File("task.mpd"), "[Other]\r\nKey=1\r\n[Options]\r\nUnknown=5\r\n");
  TDiffractionTaskData t;
  DefaultDiffractionTask(t);
  SaveDiffractionTask(t, dir.File("task.mpd"));
  TIniDocument ini;
  ini.LoadFromString(ReadWholeFile(dir.File("task.mpd")));
  EXPECT_FALSE(ini.SectionExists("Other"));
  EXPECT_FALSE(ini.ValueExists("Options", "Unknown"));
  EXPECT_EQ(ini.ReadString("Task", "Format"), "1");
}

TEST_F(TaskFile, SavingIntoAMissingFolderRaises) {
  TTempDir dir;
  TDiffractionTaskData t;
  DefaultDiffractionTask(t);
  // Saving does not create missing folders. Only the base class is named, so the exact type of the
  // exception is left open.
  EXPECT_THROW(SaveDiffractionTask(t, dir.File("no/such/folder/task.mpd")), std::exception);
}

TEST_F(TaskFile, NumberTexts) {
  EXPECT_EQ(FloatToDotText(200), "200");
  EXPECT_EQ(FloatToDotText(3.76), "3.76");
  EXPECT_EQ(FloatToDotText(-0.125), "-0.125");
  // The sum is 0.30000000000000004 as a double, so the text is rounded to fewer digits than a
  // double can need. Such a value does not come back bit for bit.
  EXPECT_EQ(FloatToDotText(0.1 + 0.2), "0.3");
  EXPECT_EQ(FloatToDotText(1e-7), "1E-7");
  // The separator chosen for display must not reach the file texts, or a task saved under one
  // setting would be unreadable under another. It is set back below, and since EXPECT does not
  // leave the test, that line runs even after a failure here.
  SetDisplayDecimalSeparator(',');
  EXPECT_EQ(FloatToDotText(3.76), "3.76");
  SetDisplayDecimalSeparator('.');
  EXPECT_EQ(DotTextToFloat(" \t3.5\r", 0), 3.5);
  // The second argument is what comes back for unreadable text. A comma makes the whole text
  // unreadable instead of giving 3 or 35, so FocalLengthMm=1000,5 ends at its default of 1000.
  EXPECT_EQ(DotTextToFloat("3,5", -1), -1);
  EXPECT_EQ(DotTextToFloat("", -1), -1);
  EXPECT_EQ(DotTextToFloat("abc", 7), 7);
  EXPECT_EQ(DotTextToFloat("-2.5E3", 0), -2500);
  // The whole text must be a number; a valid beginning such as 1.5 is not enough.
  EXPECT_EQ(DotTextToFloat("1.5x", 9), 9);
  EXPECT_TRUE(std::isnan(DotTextToFloat("x", std::nan(""))));
  EXPECT_EQ(PositionSourceFromKey("FOCUSER"), TPlanePositionSource::ppsFocuser);
  EXPECT_EQ(PositionSourceFromKey("disc"), TPlanePositionSource::ppsDiscEstimate);
  EXPECT_EQ(PositionSourceFromKey("legacy"), TPlanePositionSource::ppsLegacy);
  EXPECT_EQ(PositionSourceFromKey("Unknown"), TPlanePositionSource::ppsUnknown);
  // Any word not in the list counts as explicit, whereas the word unknown itself maps to
  // ppsUnknown. The loader then turns that into explicit when the plane has a position.
  EXPECT_EQ(PositionSourceFromKey("somewhere"), TPlanePositionSource::ppsExplicit);
}
