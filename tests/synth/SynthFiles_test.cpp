// FITS files and truth of the generator, read back with cfitsio; the synthpair tool.
#include <fitsio.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <string>

#include "imaging/ConfigPaths.h"
#include "synth/SynthStar.h"
#include "tests/support/TestHelpers.h"

namespace {

// What one FITS file holds according to cfitsio, independent of the generator's own reading code.
// A keyword that is absent leaves its field at 0, so an expectation of a non-zero value also
// proves that the keyword was written.
struct TFitsRead {
  int bitpix = 0;
  long w = 0, h = 0;
  std::vector<double> data;
  double bzero = 0, xpixsz = 0, ypixsz = 0, exptime = 0;
  long xbin = 0, ybin = 0;
  std::string object;
};

// A file that cannot be opened records a failure but does not end the test; the result then has w
// = 0 and no data. Callers that index data need an ASSERT on the size first.
TFitsRead ReadWithCfitsio(const std::string& path) {
  TFitsRead r;
  fitsfile* f = nullptr;
  int status = 0;
  fits_open_file(&f, path.c_str(), READONLY, &status);
  EXPECT_EQ(status, 0) << path;
  if (status) return r;
  int naxis = 0;
  long dims[2] = {0, 0};
  // cfitsio calls do nothing once status holds an error, so a failure here carries through to the
  // check after fits_read_pix.
  fits_get_img_param(f, 2, &r.bitpix, &naxis, dims, &status);
  r.w = dims[0];
  r.h = dims[1];
  r.data.resize(r.w * r.h);
  // FITS counts pixels from 1. Reading as TDOUBLE lets cfitsio apply BZERO, so 16-bit files come
  // back as their unsigned values.
  long first[2] = {1, 1};
  fits_read_pix(f, TDOUBLE, first, r.w * r.h, nullptr, r.data.data(), nullptr, &status);
  EXPECT_EQ(status, 0);
  // Each keyword gets a status of its own: with a shared one, the first missing keyword would turn
  // the later reads into no-ops.
  auto key = [&](const char* name, double& v) {
    int st = 0;
    fits_read_key(f, TDOUBLE, name, &v, nullptr, &st);
  };
  key("BZERO", r.bzero);
  key("XPIXSZ", r.xpixsz);
  key("YPIXSZ", r.ypixsz);
  key("EXPTIME", r.exptime);
  int st = 0;
  fits_read_key(f, TLONG, "XBINNING", &r.xbin, nullptr, &st);
  st = 0;
  fits_read_key(f, TLONG, "YBINNING", &r.ybin, nullptr, &st);
  char obj[FLEN_VALUE] = "";
  st = 0;
  fits_read_key(f, TSTRING, "OBJECT", obj, nullptr, &st);
  r.object = obj;
  fits_close_file(f, &status);
  return r;
}

TEST(SynthFits, FloatAndUnsigned16BitFilesReadBackWithCfitsio) {
  TTempDir dir;
  TDoubleImage img(5, 3, 0.0);
  // The halves tell the rounding rules apart: 2.5 goes to 2 but 3.5 to 4, and both 32767.5 and
  // 32768.5 go to 32768. 70000 and -3 lie outside the 16-bit range and test the clipping, while
  // the float file must keep them.
  const double values[] = {0.0,     1.25, 2.5,   3.5,   65535.0, 70000.0, -3.0, 32767.5,
                           32768.5, 1e-3, 12.75, 100.0, 40000.0, 0.5,     1.5};
  for (int i = 0; i < 15; ++i) img.Flat()[i] = values[i];
  TSynthFitsKeywords kw;
  kw.PixelSizeUm = 7.52;
  kw.Binning = 2;
  kw.ExposureS = 2.5;
  // FITS doubles a quote inside a string value, so this name checks that the writer escapes it and
  // the reader gets it back.
  kw.Object = "O'Star";
  kw.Comments = {"A long comment that has to be split over more than one card because it is longer than "
                 "seventy-two characters."};
  WriteSynthFits(dir.File("f.fits"), img, ESynthFitsFormat::Float32, kw);
  WriteSynthFits(dir.File("u.fits"), img, ESynthFitsFormat::UInt16, kw);
  for (const char* name : {"f.fits", "u.fits"}) {
    std::string bytes = ReadWholeFile(dir.File(name));
    // Header and data are each padded to whole blocks of 2880 bytes, as FITS requires.
    EXPECT_EQ(bytes.size() % 2880, 0u) << name;
    EXPECT_EQ(bytes.substr(0, 30), "SIMPLE  =                    T");
  }
  TFitsRead f = ReadWithCfitsio(dir.File("f.fits"));
  EXPECT_EQ(f.bitpix, -32);
  EXPECT_EQ(f.w, 5);
  EXPECT_EQ(f.h, 3);
  for (int i = 0; i < 15; ++i) EXPECT_FLOAT_EQ(static_cast<float>(f.data[i]), static_cast<float>(values[i]));
  EXPECT_DOUBLE_EQ(f.xpixsz, 7.52);
  EXPECT_DOUBLE_EQ(f.ypixsz, 7.52);
  EXPECT_EQ(f.xbin, 2);
  EXPECT_EQ(f.ybin, 2);
  EXPECT_DOUBLE_EQ(f.exptime, 2.5);
  EXPECT_EQ(f.object, "O'Star");
  TFitsRead u = ReadWithCfitsio(dir.File("u.fits"));
  EXPECT_EQ(u.bitpix, 16);
  // BITPIX 16 is a signed type; the offset of 32768 maps a stored -32768 to 0 and a stored 32767
  // to 65535.
  EXPECT_DOUBLE_EQ(u.bzero, 32768.0);
  TDoubleImage q = QuantizeSynthTo16Bit(img);
  // Rounded half to even, clipped to 0..65535; the first row of the image comes first.
  const double want[] = {0, 1, 2, 4, 65535, 65535, 0, 32768, 32768, 0, 13, 100, 40000, 0, 2};
  for (int i = 0; i < 15; ++i) {
    EXPECT_EQ(u.data[i], want[i]) << i;
    EXPECT_EQ(q.Flat()[i], want[i]) << i;
  }
}

TEST(SynthFits, PairFilesCarryTheGeometryAndTheTruth) {
  TTempDir dir;
  TSynthOptics o;
  o.Obstruction = 0.25;
  o.Binning = 1;
  TSynthWavefront wf;
  wf.Terms = {{2, 2, 20.0}, {4, 0, -15.0}};
  TSynthOptions opt;
  opt.PeakLevel = 30000;
  opt.ExposureS = 4;
  TSynthPair pair = GenerateSynthPair(o, wf, opt);
  WriteSynthPairFiles(pair, dir.File("i.fits"), dir.File("e.fits"), dir.File("t.json"), ESynthFitsFormat::UInt16);
  TFitsRead i = ReadWithCfitsio(dir.File("i.fits"));
  ASSERT_EQ(i.w, 256);
  EXPECT_DOUBLE_EQ(i.xpixsz, 3.76);
  EXPECT_DOUBLE_EQ(i.exptime, 4.0);
  TDoubleImage q = QuantizeSynthTo16Bit(pair.Intra);
  // A step of 97 shares no factor with the width of 256, so the samples wander through the columns
  // instead of staying in a few.
  for (std::size_t k = 0; k < q.Size(); k += 97) EXPECT_EQ(i.data[k], q.Flat()[k]);
  std::string json = ReadWholeFile(dir.File("t.json"));
  EXPECT_NE(json.find("\"applied\""), std::string::npos);
  EXPECT_NE(json.find("{\"n\": 4, \"m\": 0, \"name\": \"Spherical aberration\", \"value_nm\": -15}"), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"map_scale_nm\": -2.82752"), std::string::npos);
  EXPECT_NE(json.find("\"pupil_grid_fit\""), std::string::npos);
  EXPECT_NE(json.find("undercorrected"), std::string::npos);
  // The flag picks the list: false reads the terms that were applied, true the fit on the pupil
  // grid.
  std::vector<TSynthZernikeTerm> applied = ReadSynthTruthTerms(json, false);
  ASSERT_EQ(applied.size(), 2u);
  EXPECT_EQ(applied[1].N, 4);
  EXPECT_EQ(applied[1].M, 0);
  EXPECT_DOUBLE_EQ(applied[1].ValueNm, -15.0);
  std::vector<TSynthZernikeTerm> fit = ReadSynthTruthTerms(json, true);
  ASSERT_EQ(fit.size(), pair.PupilGridFit.size());
  for (std::size_t k = 0; k < fit.size(); ++k) {
    EXPECT_EQ(fit[k].M, pair.PupilGridFit[k].M);
    // The numbers pass through text, so a tiny error is allowed: for 20 nm it is 1e-12 + 2e-12 =
    // 3e-12 nm.
    EXPECT_NEAR(fit[k].ValueNm, pair.PupilGridFit[k].ValueNm, 1e-12 + 1e-13 * std::fabs(fit[k].ValueNm));
  }
}

TEST(SynthTool, WritesAPairAndExplainsTheSigns) {
  TTempDir dir;
  std::string tool = BinaryDir() + "/bin/synthpair";
  ASSERT_TRUE(FileExists(tool)) << tool;
  std::string help = dir.File("help.txt");
  ASSERT_EQ(std::system((tool + " --help > " + help).c_str()), 0);
  std::string text = ReadWholeFile(help);
  EXPECT_NE(text.find("UNDERCORRECTED"), std::string::npos);
  EXPECT_NE(text.find("INTRA lies inside focus"), std::string::npos);
  // The size of 200 and the float format differ from the 256 pixels and 16 bits used elsewhere
  // here, so the checks below show that the options reach the file.
  std::string cmd = tool + " --size 200 --defocus 1.8 --obstruction 0.25 --zernike 2,2,20 --zernike 4,0,15" +
                    " --peak 20000 --sky 300 --photon-noise --read-noise 4 --format float --intra " +
                    dir.File("i.fits") + " --extra " + dir.File("e.fits") + " --truth " + dir.File("t.json") + " > " +
                    dir.File("out.txt");
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadWholeFile(dir.File("out.txt"));
  TFitsRead e = ReadWithCfitsio(dir.File("e.fits"));
  EXPECT_EQ(e.bitpix, -32);
  EXPECT_EQ(e.w, 200);
  EXPECT_NE(ReadWholeFile(dir.File("t.json")).find("\"value_nm\": 15"), std::string::npos);
  // Settings that would alias end with a message and exit code 1, and write nothing.
  std::string bad = tool + " --field 50 --intra " + dir.File("x.fits") + " 2> " + dir.File("err.txt");
  // std::system returns a wait status rather than the plain exit code, so the result is compared
  // with 0 and not with 1.
  EXPECT_NE(std::system(bad.c_str()), 0);
  EXPECT_NE(ReadWholeFile(dir.File("err.txt")).find("alias"), std::string::npos);
  EXPECT_FALSE(FileExists(dir.File("x.fits")));
}

TEST(SynthTool, ZernikeIndicesBeyondAnyModeEndWithAMessage) {
  TTempDir dir;
  const std::string tool = BinaryDir() + "/bin/synthpair";
  // Two values are far beyond the range of int, one in n and one in m, and the third has a
  // fraction. Each must be refused before a file is written.
  for (const char* term : {"1e300,0,10", "4,-1e300,10", "2.5,0,10"}) {
    SCOPED_TRACE(term);
    const std::string cmd =
        tool + " --zernike " + term + " --intra " + dir.File("x.fits") + " 2> " + dir.File("err.txt");
    EXPECT_NE(std::system(cmd.c_str()), 0);
    // The whole error output is compared, line end included, so any further text on stderr fails
    // the test.
    EXPECT_EQ(ReadWholeFile(dir.File("err.txt")), "synthpair: Zernike n and m must be whole numbers.\n");
    EXPECT_FALSE(FileExists(dir.File("x.fits")));
  }
}

TEST(SynthExamples, BundledSamplePairIsWhatTheGeneratorMakes) {
  // The committed pair, its headers and its truth; made again, it agrees to the ADU.
  std::string ex = SourceDir() + "/examples/";
  TFitsRead intra = ReadWithCfitsio(ex + "newtonian200_intra.fits");
  TFitsRead extra = ReadWithCfitsio(ex + "newtonian200_extra.fits");
  ASSERT_EQ(intra.w, 256);
  ASSERT_EQ(intra.h, 256);
  EXPECT_EQ(intra.bitpix, 16);
  EXPECT_DOUBLE_EQ(intra.xpixsz, 3.76);
  EXPECT_EQ(intra.xbin, 1);
  EXPECT_DOUBLE_EQ(extra.exptime, 2.0);
  std::string truth = ReadWholeFile(ex + "newtonian200_truth.json");
  EXPECT_NE(truth.find("\"obstruction\": 0.25"), std::string::npos);
  // The closing brace ends the number, so 21.5 or 210 would not match.
  EXPECT_NE(truth.find("\"value_nm\": 21}"), std::string::npos);
  TTempDir dir;
  // The script gets the tool and the target folder, and must write the pair there under the same
  // names as the committed files.
  std::string cmd = "bash " + ex + "make-sample.sh " + BinaryDir() + "/bin/synthpair " + dir.Path() + " > " +
                    dir.File("out.txt") + " 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0) << ReadWholeFile(dir.File("out.txt"));
  for (const char* name : {"newtonian200_intra.fits", "newtonian200_extra.fits"}) {
    TFitsRead again = ReadWithCfitsio(dir.File(name));
    const TFitsRead& kept = std::string(name).find("intra") != std::string::npos ? intra : extra;
    // The loop below indexes both images by the kept size, so a differing size has to end the test
    // here.
    ASSERT_EQ(again.data.size(), kept.data.size());
    double worst = 0, peak = 0;
    for (std::size_t i = 0; i < kept.data.size(); ++i) {
      worst = std::max(worst, std::fabs(again.data[i] - kept.data[i]));
      peak = std::max(peak, kept.data[i]);
    }
    // One ADU is allowed because a tiny floating-point difference can tip a value over a rounding
    // boundary, such as 99.4999 to 99 and 99.5001 to 100.
    EXPECT_LE(worst, 1.0) << name;
    // The limits on the peak keep the comparison from passing on nothing: two empty or all-zero
    // images would agree with worst = 0, but their peak of 0 fails here.
    EXPECT_GT(peak, 20000.0) << name;
    EXPECT_LT(peak, 40000.0) << name;
  }
}

}  // namespace
