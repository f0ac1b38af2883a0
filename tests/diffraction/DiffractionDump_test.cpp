// FITS dumps of a joint fit: the exact file layout, read back by the program's
// own FITS reader, and the dump folder of a core fit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <sstream>

#include "diffraction/DiffractionDump.h"
#include "diffraction/DiffractionFit.h"
#include "imaging/FitsSimple.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "synth/SynthStar.h"

namespace {

std::string TempFolder(const std::string& name) {
  const std::string dir = (std::filesystem::temp_directory_path() / ("skelvane_dump_" + name)).string();
  // Files left by an earlier run are deleted first; otherwise a stale file could satisfy a check
  // or break the one that expects no third plane.
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string ReadBytes(const std::string& path) {
  // Binary mode keeps the bytes as they are, since sizes and offsets are compared exactly.
  std::ifstream f(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

TEST(FitsDump, LayoutAndSizes) {
  const std::string dir = TempFolder("layout");
  // A file is one 2880-byte header block plus the doubles, filled up to whole blocks. 100 x 100
  // needs 80000 bytes, so 28 blocks: 29 * 2880 = 83520. 60 x 6 fills one block exactly and must
  // not get an extra one; a single pixel still takes a whole block.
  struct Case {
    int w, h;
    std::size_t size;
  } cases[] = {{100, 100, 83520}, {60, 6, 5760}, {1, 1, 5760}};
  for (const Case& c : cases) {
    TDoubleImage img(c.w, c.h, 0.0);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) img[y][x] = 0.25 * x - 3.0 * y + 1e-9 * x * y;
    // A value with a known bit pattern, for the byte check below. The other pixels differ along x
    // and y, so swapped axes or flipped rows would show in the read-back.
    img[0][0] = 1.0;
    const std::string path = dir + "/img.fits";
    WriteFitsImage(path, img);
    const std::string bytes = ReadBytes(path);
    ASSERT_EQ(bytes.size(), c.size) << c.w << "x" << c.h;
    EXPECT_EQ(bytes.substr(0, 80), std::string("SIMPLE  =                    T") + std::string(50, ' '));
    // Header cards are 80 bytes long, so offset 240 is the fourth card and offset 480 the seventh.
    // The number is right-aligned to column 30.
    EXPECT_EQ(bytes.substr(240, 80), "NAXIS1  = " + FmtC("%20d", c.w) + std::string(50, ' '));
    EXPECT_EQ(bytes.substr(320, 80), "NAXIS2  = " + FmtC("%20d", c.h) + std::string(50, ' '));
    EXPECT_EQ(bytes.substr(480, 80), "END" + std::string(77, ' '));
    EXPECT_EQ(bytes.substr(560, 2880 - 560), std::string(2880 - 560, ' '));
    // 1.0 is 3F F0 followed by six zero bytes, most significant byte first. The length is given
    // because the literal contains zeros, at which the string would otherwise end.
    EXPECT_EQ(bytes.substr(2880, 8), std::string("\x3F\xF0\0\0\0\0\0\0", 8));
    TDoubleImage back;
    TFitsHeader header;
    ASSERT_TRUE(LoadFitsMono(path, back, header));
    EXPECT_EQ(header.Bitpix, -64);
    EXPECT_EQ(header.RowOrder, "TOP-DOWN");
    ASSERT_EQ(back.Width(), c.w);
    ASSERT_EQ(back.Height(), c.h);
    EXPECT_TRUE(back == img);
  }
  // The invalid-pixel NaN keeps its bits.
  TDoubleImage nan(1, 1, -std::numeric_limits<double>::quiet_NaN());
  WriteFitsImage(dir + "/nan.fits", nan);
  // The minus sign sets the top bit, so the pattern starts with FF instead of 7F.
  EXPECT_EQ(ReadBytes(dir + "/nan.fits").substr(2880, 8), std::string("\xFF\xF8\0\0\0\0\0\0", 8));
  // A folder that does not exist is an error with the file's name, and nothing is left behind.
  try {
    WriteFitsImage(dir + "/missing/x.fits", nan);
    ADD_FAILURE() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_NE(std::string(e.what()).find("x.fits"), std::string::npos) << e.what();
  }
  std::filesystem::remove_all(dir);
}

TEST(FitsDump, CoreFitWritesEveryPlaneAndTheGeometry) {
  const char saved = DisplayDecimalSeparator();
  // A comma is set so that the test can tell that geometry.txt follows the display separator: z
  // appears there as "-1,5".
  SetDisplayDecimalSeparator(',');
  const std::string dir = TempFolder("corefit");
  TMeasurementPlaneArray planes;
  for (double z : {-1.5, 0.0, 1.5}) {
    TSynthOptics optics;
    optics.Obstruction = 0.25;
    optics.Binning = 2;
    // The middle plane would have no defocus, so it gets an ordinary 1.5 mm image. It is kept out
    // by Enabled alone.
    optics.DefocusMm = std::fabs(z) > 0 ? std::fabs(z) : 1.5;
    TSynthOptions so;
    so.Width = so.Height = 52;
    so.TruthFitOrder = -1;
    TSynthWavefront wf;
    wf.Terms = {{2, 2, 20.0}};
    TDoubleImage img = GenerateSynthImage(optics, wf, so, z < 0 ? ESynthPlane::Intra : ESynthPlane::Extra);
    for (double& v : img.Flat()) v = v * 1e6 + 100.0;
    TMeasurementPlane p;
    InitMeasurementPlane(p, z < 0 ? "in" : (z > 0 ? "out" : "skipped"));
    p.Enabled = z != 0.0;  // the middle one is not fitted
    SetPlanePosition(p, z != 0.0 ? z : 1.0, TPlanePositionSource::ppsExplicit, 0.0);
    p.Image = img;
    p.PitchXUm = p.PitchYUm = 7.52;
    p.CenterX = p.CenterY = 25.5;
    p.Weight = 1;
    planes.push_back(p);
  }
  TPupilModel pupil;
  BuildCircularPupil(pupil, 200, 0.25, 1000, 550, 64, 4);
  TDiffractionOptions o;
  DefaultDiffractionOptions(o);
  o.Start = TDiffractionInitialization::dinGiven;
  o.Order = 2;
  o.MaxIterations = 2;
  o.Variance = TDiffractionVarianceModel::dvmUniform;
  o.EstimateGain = false;
  o.OutputRadiusPx = -1;
  // CoreFit finds the dump folder through this variable, so it must be set before the call. It is
  // removed right after, or later fits in the same process would write here too.
  setenv("RODDIER_MP_DUMP", dir.c_str(), 1);
  TWavefrontResult r;
  TDiffractionDiagnostics d;
  CoreFit(r, planes, pupil, o, d);
  unsetenv("RODDIER_MP_DUMP");
  SetDisplayDecimalSeparator(saved);
  for (int i = 1; i <= 2; ++i) {
    TDoubleImage data, model, residual;
    TFitsHeader h;
    ASSERT_TRUE(LoadFitsMono(dir + FmtC("/plane%d_data.fits", i), data, h));
    ASSERT_TRUE(LoadFitsMono(dir + FmtC("/plane%d_model.fits", i), model, h));
    ASSERT_TRUE(LoadFitsMono(dir + FmtC("/plane%d_residual.fits", i), residual, h));
    ASSERT_EQ(data.Width(), 52);
    ASSERT_EQ(data.Height(), 52);
    ASSERT_EQ(model.Width(), 52);
    ASSERT_EQ(residual.Height(), 52);
    // Dump numbers count the fitted planes, not the entries of the list: plane 2 on disk is
    // planes[2], because planes[1] is disabled.
    const TDoubleImage& source = planes[i == 1 ? 0 : 2].Image;
    double worst = 0;
    for (int y = 0; y < 52; ++y)
      for (int x = 0; x < 52; ++x) {
        // The data dump holds the input pixels unchanged, with the background of 100 still in
        // them.
        EXPECT_EQ(data[y][x], source[y][x]);
        // Pixels without a finite residual are passed over. For the rest, residual = data - model
        // has to hold, so the three files share one scale.
        if (std::isfinite(residual[y][x]))
          worst = std::max(worst, std::fabs(data[y][x] - model[y][x] - residual[y][x]));
      }
    EXPECT_LT(worst, 1e-9);
  }
  EXPECT_FALSE(std::filesystem::exists(dir + "/plane3_data.fits"));
  std::ifstream g(dir + "/geometry.txt");
  std::string l1, l2, l3, l4;
  std::getline(g, l1);
  std::getline(g, l2);
  std::getline(g, l3);
  std::getline(g, l4);
  EXPECT_EQ(l1.rfind("plane1 in z=-1,5 axis=", 0), 0u) << l1;
  EXPECT_EQ(l2.rfind("plane2 out z=1,5 axis=", 0), 0u) << l2;
  EXPECT_EQ(l3, "coefficients:");
  // Coefficients are listed with their two indices, and the list starts at Z(2,-2).
  EXPECT_EQ(l4.rfind("Z(2,-2) ", 0), 0u) << l4;
  std::filesystem::remove_all(dir);
}

}  // namespace
