// Progress, cancel, the timing log and the fit helpers.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>

#include "diffraction/DiffractionSolver.h"
#include "imaging/TextFormat.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRun.h"

namespace {

// The progress reports, the timing log and two small groups of fit helpers are exercised through
// their visible effects: lines in a temporary file, captured console text, listener calls and
// exceptions. This guard sets or removes the variable that directs the log, then resets the log
// state, and does both again on leaving so that no setting passes to the next test. It has to
// exist before the first logged line. Tests declare it after their temporary folder, so it is
// destroyed first and the log is reset while the folder object still exists.
class ProfileEnv {
 public:
  explicit ProfileEnv(const char* value) {
    if (value)
      setenv("RODDIER_MP_PROFILE", value, 1);
    else
      unsetenv("RODDIER_MP_PROFILE");
    ResetProfileLogForTesting();
  }
  ~ProfileEnv() {
    unsetenv("RODDIER_MP_PROFILE");
    ResetProfileLogForTesting();
  }
};

TEST(DiffractionProgressLog, CancelRaisesBeforeLogAndListener) {
  TTestRun Run;
  TTempDir dir;
  const std::string path = dir.File("profile.txt");
  ProfileEnv env(path.c_str());
  std::vector<std::string> heard;
  Run.Control.SetStepListener([&](const std::string& t) { heard.push_back(t); });
  ReportProgress("first");
  Run.Control.RequestStop();
  try {
    // The stop request is honoured before anything is recorded: the step count stays at 1, the
    // listener hears nothing more and the file keeps its single line.
    ReportProgress("second");
    ADD_FAILURE();
  } catch (const EDiffractionCancelled& e) {
    EXPECT_STREQ(e.what(), "Calculation stopped by the user.");
  }
  EXPECT_THROW(CheckCancel(), EDiffractionCancelled);
  EXPECT_TRUE(Run.Control.StopRequested());  // not reset by the check
  EXPECT_EQ(Run.Control.Steps(), 1);
  ASSERT_EQ(heard.size(), 1u);
  EXPECT_EQ(heard[0], "first");
  const auto lines = Lines(ReadWholeFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("first"), std::string::npos);
}

TEST(DiffractionProgressLog, LineFormatAndAppending) {
  const char saved = DisplayDecimalSeparator();
  // The time fields are parsed by looking for a point, so the separator is fixed here and the
  // saved one is put back at the end.
  SetDisplayDecimalSeparator('.');
  TTempDir dir;
  const std::string path = dir.File("log.txt");
  // A line already in the file must survive, which shows that the log appends instead of
  // truncating.
  WriteWholeFile(path, "old line\n");
  ProfileEnv env(path.c_str());
  ProfileLog("planes prepared");
  ProfileLog("  sub-step");
  const auto lines = Lines(ReadWholeFile(path));
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0], "old line");
  // "%9.3f  +%8.3f  %s": two right-aligned times, then the text as given.
  auto timeField = [](const std::string& field) {
    const auto dot = field.find('.');
    // Three decimals put the point four places before the end: in "    0.012" it is at index 5 and
    // 5 + 4 = 9, the field width. Leading blanks are allowed, but after them only digits and
    // points.
    return dot != std::string::npos && dot + 4 == field.size() && field.find_first_not_of(' ') != std::string::npos &&
           field.substr(field.find_first_not_of(' ')).find_first_not_of("0123456789.") == std::string::npos;
  };
  for (std::size_t i = 1; i < 3; ++i) {
    // The fixed prefix is 9 + 3 + 8 + 2 = 22 characters, so the text starts at index 22.
    ASSERT_GE(lines[i].size(), 22u);
    EXPECT_TRUE(timeField(lines[i].substr(0, 9))) << lines[i];
    EXPECT_EQ(lines[i].substr(9, 3), "  +") << lines[i];
    EXPECT_TRUE(timeField(lines[i].substr(12, 8))) << lines[i];
    EXPECT_EQ(lines[i].substr(20, 2), "  ") << lines[i];
  }
  EXPECT_EQ(lines[1].substr(0, 7), "    0.0") << lines[1];  // the clock starts at the first line
  EXPECT_EQ(lines[1].substr(22), "planes prepared");
  // The text's own two leading blanks follow the two of the format and must not be trimmed.
  EXPECT_EQ(lines[2].substr(22), "  sub-step");
  SetDisplayDecimalSeparator(saved);
}

TEST(DiffractionProgressLog, MissingFileIsCreatedAndUnsetWritesNothing) {
  TTempDir dir;
  const std::string path = dir.File("new.txt");
  {
    ProfileEnv env(nullptr);
    ProfileLog("nothing");
    EXPECT_FALSE(std::filesystem::exists(path));
  }
  {
    ProfileEnv env("");
    ProfileLog("nothing");
  }
  {
    ProfileEnv env(path.c_str());
    ProfileLog("made");
    EXPECT_EQ(Lines(ReadWholeFile(path)).size(), 1u);
  }
}

TEST(DiffractionProgressLog, StandardOutputForOne) {
  // The value 1 selects standard output instead of naming a file.
  ProfileEnv env("1");
  testing::internal::CaptureStdout();
  ProfileLog("to the console");
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_NE(out.find("+"), std::string::npos);
  EXPECT_NE(out.find("  to the console\n"), std::string::npos) << out;
}

TEST(DiffractionProgressLog, UnwritableLogRaises) {
  TTempDir dir;
  // The parent folder does not exist and the log does not create it, so opening fails and the
  // error reaches the caller.
  const std::string path = dir.File("missing-folder/log.txt");
  ProfileEnv env(path.c_str());
  EXPECT_THROW(ProfileLog("x"), EKelvoError);
}

TEST(FitHelpers, RoughStarCentre) {
  struct Case {
    int w, h;
    double cx, cy, radius;
    // The 3 x 3 frame is too small to give a centre. Its radius of -1 lights no pixel, since a
    // distance is never negative.
    bool found;
  } cases[] = {{3, 3, 1, 1, -1, false}, {64, 48, 30.3, 20.7, 9.0, true}, {40, 40, 19.5, 19.5, 6.0, true}};
  for (const Case& c : cases) {
    TDoubleImage img(c.w, c.h, 100.0);
    double sx = 0, sy = 0, s = 0;
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x)
        if (std::hypot(x - c.cx, y - c.cy) <= c.radius) {
          img[y][x] += 50.0;
          sx += x;
          sy += y;
          s += 1;
        }
    double x = 0, y = 0;
    EXPECT_EQ(RoughStarCentre(img, x, y), c.found);
    if (c.found) {
      // The expected centre is the mean of the pixels actually lit, not cx and cy: whole pixels
      // shift it slightly from a centre such as 30.3.
      EXPECT_NEAR(x, sx / s, 1e-12);
      EXPECT_NEAR(y, sy / s, 1e-12);
    } else {
      // Both outputs started at 0, so a failed search must overwrite them with NaN.
      EXPECT_TRUE(std::isnan(x) && std::isnan(y));
    }
  }
}

TEST(FitHelpers, RoughStarCentreIgnoresNaN) {
  TDoubleImage img(32, 32, 10.0);
  // The first index is the row. Two equal pixels at columns 12 and 14 of row 10 average to x = 13,
  // y = 10, and a single NaN entering the sums would spoil both.
  img[10][12] = 30.0;
  img[10][14] = 30.0;
  img[0][0] = NAN;
  img[20][20] = NAN;
  double x, y;
  ASSERT_TRUE(RoughStarCentre(img, x, y));
  EXPECT_DOUBLE_EQ(x, 13.0);
  EXPECT_DOUBLE_EQ(y, 10.0);
  TDoubleImage allNaN(32, 32, NAN);
  EXPECT_FALSE(RoughStarCentre(allNaN, x, y));
}

TEST(FitHelpers, DistanceAndWavelength) {
  // The first vector sets the length: differences 3 and 4 give 5, and the extra 100 is ignored. A
  // shorter second vector raises an error.
  EXPECT_DOUBLE_EQ(VectorDistance({1, 2}, {4, 6, 100}), 5.0);
  EXPECT_THROW(VectorDistance({1, 2}, {1}), EKelvoError);
  TPupilModel pupil;
  pupil.WavelengthNm = 550;
  TMeasurementPlane p;
  InitMeasurementPlane(p, "x");
  // A freshly initialised plane has no wavelength of its own and takes the pupil's, as does one
  // holding NaN. A valid value such as 656.3 takes precedence.
  EXPECT_EQ(PlaneWavelength(p, pupil), 550);
  p.WavelengthNm = NAN;
  EXPECT_EQ(PlaneWavelength(p, pupil), 550);
  p.WavelengthNm = 656.3;
  EXPECT_EQ(PlaneWavelength(p, pupil), 656.3);
}

}  // namespace
