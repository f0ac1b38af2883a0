// The FITS reader against files written by cfitsio and against cfitsio's own
// reading of the same files (pixel values, BZERO, BLANK and row order).
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "imaging/FitsSimple.h"
#include "tests/support/TestHelpers.h"

namespace {

// The pixels as cfitsio read them, plane after plane and row after row.
struct TReference {
  std::int64_t w = 0, h = 0, planes = 0;
  std::vector<double> values;
  // With w = 3 and h = 2, At(1, 1, 1) reads index (1 * 2 + 1) * 3 + 1 = 10. The indices are not
  // checked, so callers stay within w, h and planes.
  double At(std::int64_t x, std::int64_t y, std::int64_t p = 0) const {
    return values[static_cast<std::size_t>((p * h + y) * w + x)];
  }
};

// Runs an external tool once for the whole suite; it fills a temporary folder with pairs of files,
// name.fits for the reader under test and name.ref with the expected pixels. The tests share this
// folder and read from it without changing it.
class FitsReference : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
#ifdef SKELVANE_FITS_REFERENCE_TOOL
    // Without the tool's macro this block is not compiled, dir_ stays null and SetUp skips each
    // test.
    dir_ = new TTempDir();
    // The quotes keep a tool path or folder name with blanks in one piece when the shell splits
    // the command.
    const std::string cmd = std::string("\"") + SKELVANE_FITS_REFERENCE_TOOL + "\" \"" + dir_->Path() + "\"";
    toolResult_ = std::system(cmd.c_str());
#endif
  }
  static void TearDownTestSuite() {
    delete dir_;
    // Clearing the pointer keeps a repeated run of the suite in the same process from seeing a
    // folder that is gone.
    dir_ = nullptr;
  }
  void SetUp() override {
    // The skip leaves SetUp at once, so the tool's result, still -1 in that case, is not mistaken
    // for a failure.
    if (!dir_) GTEST_SKIP() << "cfitsio was not found when the tests were built";
    ASSERT_EQ(toolResult_, 0);
  }
  static std::string Path(const std::string& name) { return dir_->File(name + ".fits"); }
  // Loads a reference file: three 64-bit integers for width, height and planes, then the pixels as
  // doubles, both in the byte order of this machine since the bytes are copied as they are.
  static TReference Ref(const std::string& name) {
    const std::string bytes = ReadWholeFile(dir_->File(name + ".ref"));
    TReference r;
    std::int64_t dims[3];
    EXPECT_GE(bytes.size(), sizeof dims);
    std::memcpy(dims, bytes.data(), sizeof dims);
    r.w = dims[0];
    r.h = dims[1];
    r.planes = dims[2];
    r.values.resize(static_cast<std::size_t>(r.w * r.h * r.planes));
    // The length must match to the byte. A 6 x 6 image of one plane takes 24 + 36 * 8 = 312 bytes.
    EXPECT_EQ(bytes.size(), sizeof dims + r.values.size() * sizeof(double));
    std::memcpy(r.values.data(), bytes.data() + sizeof dims, r.values.size() * sizeof(double));
    return r;
  }
  // Compares one plane pixel by pixel and stops at the first difference, which keeps a wrong image
  // from printing thousands of lines. The sizes come first because the loops run over the
  // reference's size. A failed ASSERT leaves this function but not the calling test.
  static void ExpectSame(const TDoubleImage& img, const TReference& ref, std::int64_t plane, bool flipped) {
    ASSERT_EQ(img.Width(), ref.w);
    ASSERT_EQ(img.Height(), ref.h);
    for (std::int64_t y = 0; y < ref.h; ++y)
      for (std::int64_t x = 0; x < ref.w; ++x) {
        // The reference holds the rows in stored order. For a file that the reader flips, image
        // row 0 is compared with the last reference row.
        const double expected = ref.At(x, flipped ? ref.h - 1 - y : y, plane);
        const double got = img[static_cast<int>(y)][static_cast<int>(x)];
        // NaN compares unequal to itself, so it needs its own branch.
        if (std::isnan(expected))
          ASSERT_TRUE(std::isnan(got)) << x << "," << y;
        else
          ASSERT_EQ(got, expected) << x << "," << y;
      }
  }

  static TTempDir* dir_;
  static int toolResult_;
};

TTempDir* FitsReference::dir_ = nullptr;
// Starts at a failing value, so the suite cannot pass SetUp with a folder but without a finished
// run of the tool.
int FitsReference::toolResult_ = -1;

}  // namespace

TEST_F(FitsReference, GreyReadingAgreesWithCfitsio) {
  // The names cover the sample types as well as scaled data, blank pixels, a fuller header and a
  // large image. Each must match exactly, without a tolerance.
  for (const char* name : {"u8", "i16", "u16", "i32", "u32", "f32", "f64", "scaled", "blank", "header", "large"}) {
    SCOPED_TRACE(name);
    TDoubleImage img;
    TFitsHeader h;
    ASSERT_TRUE(LoadFitsMono(Path(name), img, h));
    ExpectSame(img, Ref(name), 0, false);
  }
}

// Checks chosen pixels against constants written here. Comparing with the reference files alone
// would not notice if both sides held the same wrong value.
TEST_F(FitsReference, ValuesAreThoseCfitsioWasGiven) {
  TDoubleImage img;
  TFitsHeader h;
  ASSERT_TRUE(LoadFitsMono(Path("u16"), img, h));
  EXPECT_EQ(h.Bitpix, 16);
  // Unsigned 16-bit data is stored as signed numbers with an offset: -32768 + 32768 gives 0 and
  // 32767 + 32768 gives 65535.
  EXPECT_EQ(h.BZero, 32768.0);
  EXPECT_EQ(img[0][0], 0.0);
  EXPECT_EQ(img[5][7], 65535.0);
  ASSERT_TRUE(LoadFitsMono(Path("u32"), img, h));
  // The product is 4294967292, close to the top of the unsigned 32-bit range, so a sum kept in a
  // signed 32-bit integer would come out wrong.
  EXPECT_EQ(img[2][3], 11.0 * 390451572.0);
  ASSERT_TRUE(LoadFitsMono(Path("scaled"), img, h));
  EXPECT_EQ(h.BScale, 0.5);
  EXPECT_EQ(img[3][4], 100.0 + 0.5 * 19 - 3);
  ASSERT_TRUE(LoadFitsMono(Path("blank"), img, h));
  EXPECT_TRUE(h.HasBlank);
  EXPECT_EQ(img[0][0], 0.0);
  EXPECT_EQ(img[0][1], 1.0);
  EXPECT_EQ(img[1][4], 0.0);
  ASSERT_TRUE(LoadFitsMono(Path("f32"), img, h));
  EXPECT_TRUE(std::isnan(img[0][4]));
}

TEST_F(FitsReference, BottomUpRowsAreFlipped) {
  TDoubleImage img;
  TFitsHeader h;
  ASSERT_TRUE(LoadFitsMono(Path("roworder"), img, h));
  EXPECT_EQ(h.RowOrder, "BOTTOM-UP");
  // The reference is in file order, so it is compared upside down. The colour read below must flip
  // in the same way; green stands for the grey image there.
  ExpectSame(img, Ref("roworder"), 0, true);
  TFitsRGBImage rgb;
  TFitsColorInfo info;
  ASSERT_TRUE(LoadFitsColor(Path("roworder"), rgb, h, info, TFitsColorOptions()));
  ExpectSame(rgb.G, Ref("roworder"), 0, true);
}

TEST_F(FitsReference, HeaderCardsWrittenByCfitsio) {
  TDoubleImage img;
  TFitsHeader h;
  ASSERT_TRUE(LoadFitsMono(Path("header"), img, h));
  EXPECT_EQ(h.Exposure, 30.0);
  // Two hard parts of a string value: FITS writes an apostrophe as two, which must be read back as
  // one, and the double blank inside the name must survive.
  EXPECT_EQ(h.ObjectName, "O'Neil's  star");
  EXPECT_EQ(h.XPixelSizeUm, 3.76);
  EXPECT_EQ(h.XBinning, 2);
  EXPECT_EQ(ReadFitsExposure(Path("header")), 30.0);
  TFitsRGBImage rgb;
  TFitsColorInfo info;
  // The same file goes through the colour reader, which parses the header by stricter rules; both
  // readers have to agree on the values.
  ASSERT_TRUE(LoadFitsColor(Path("header"), rgb, h, info, TFitsColorOptions()));
  EXPECT_EQ(h.Exposure, 30.0);
  EXPECT_EQ(h.ObjectName, "O'Neil's  star");
  ExpectSame(rgb.B, Ref("header"), 0, false);
}

TEST_F(FitsReference, ColourCubeAndMosaic) {
  TFitsRGBImage rgb;
  TFitsHeader h;
  TFitsColorInfo info;
  ASSERT_TRUE(LoadFitsColor(Path("cube"), rgb, h, info, TFitsColorOptions()));
  EXPECT_EQ(info.Layout, TFitsColorLayout::fclPlanarRgb);
  const TReference cube = Ref("cube");
  ExpectSame(rgb.R, cube, 0, false);
  ExpectSame(rgb.G, cube, 1, false);
  ExpectSame(rgb.B, cube, 2, false);
  TDoubleImage first;
  ASSERT_TRUE(LoadFitsMono(Path("cube"), first, h));
  ExpectSame(first, cube, 0, false);
  // The grey reader reports the plane count in the header although it loads just the first plane,
  // and FitsHeaderWarnings builds its cube warning on this field.
  EXPECT_EQ(h.Naxis3, 3);

  ASSERT_TRUE(LoadFitsColor(Path("bayer"), rgb, h, info, TFitsColorOptions()));
  EXPECT_EQ(info.Layout, TFitsColorLayout::fclBayer);
  const TReference m = Ref("bayer");
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 6; ++x) {
      // Selects the plane of the colour measured at this pixel in an RGGB mosaic: even rows
      // alternate red and green, odd rows green and blue. Measured values must come through
      // unaveraged.
      const TDoubleImage& own = (y % 2 == 0) ? (x % 2 == 0 ? rgb.R : rgb.G) : (x % 2 == 0 ? rgb.G : rgb.B);
      EXPECT_EQ(own[y][x], m.At(x, y));
    }
  // Interior red pixel: blue is the mean of the four diagonal neighbours.
  EXPECT_EQ(rgb.B[2][2], (m.At(1, 1) + m.At(3, 1) + m.At(1, 3) + m.At(3, 3)) * 0.25);
}
