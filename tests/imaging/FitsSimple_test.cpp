/*
 * Checks the grey FITS reader and its helpers: sample conversion and scaling, blank pixels, row
 * order, header fields, refusals, warnings and the text shown for a file. Images are described as
 * TFitsTestImage and then read from memory or from a file in a temporary folder. MonoError serves
 * the cases that expect a refusal, HeaderOf those that look at header fields alone, and LoadFile
 * the full path through a file. Header parsing is lenient here, so a bad number mostly leaves its
 * field at the default; damage that would make the pixels wrong refuses the image.
 */
#include "imaging/FitsSimple.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <filesystem>
#include <limits>

#include "imaging/KelvoErrors.h"
#include "synth/FitsTestWriter.h"
#include "tests/support/TestHelpers.h"

namespace {

// Reads an image and returns just the outcome: the text of the EKelvoError, or "no error". The
// fixed text lets a table hold successes and failures in one column.
std::string MonoError(const TFitsTestImage& im) {
  const std::string bytes = BuildFitsBytes(im);
  TFitsMemoryStream stream(bytes.data(), bytes.size());
  TDoubleImage img;
  TFitsHeader h;
  try {
    LoadFitsMonoFromStream(stream, img, h);
  } catch (const EKelvoError& e) {
    return e.what();
  }
  return "no error";
}

// Parses a header with the given cards and nothing of the pixels. The position check proves that
// the reader stops exactly where the data begins; it also means that the cards must fit into one
// block of 2880 bytes, or 36 cards including the basic ones and END.
TFitsHeader HeaderOf(const std::vector<std::string>& cards) {
  TFitsTestImage im = FitsTestImage(16, 2, 2, {1, 2, 3, 4});
  im.ExtraCards = cards;
  const std::string bytes = BuildFitsBytes(im);
  TFitsMemoryStream stream(bytes.data(), bytes.size());
  TFitsHeader h;
  EXPECT_TRUE(ReadFitsHeader(stream, h));
  EXPECT_EQ(stream.Position(), 2880);
  return h;
}

// Loads a file that is expected to be readable; a false return is recorded as a failure but does
// not stop the test.
TDoubleImage LoadFile(const std::string& path, TFitsHeader& h) {
  TDoubleImage img;
  EXPECT_TRUE(LoadFitsMono(path, img, h));
  return img;
}

}  // namespace

// Writes six samples per BITPIX, once plain and once scaled, and compares them exactly. The
// integer rows include both ends of their range, where a wrong sign or byte order shows.
TEST(FitsSimple, EveryBitpixRoundTripsWithAndWithoutScaling) {
  struct Case {
    int bitpix;
    std::vector<double> stored;
    bool scale;
    double bscale, bzero;
  };
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const std::vector<Case> cases = {
      {8, {0, 1, 127, 128, 254, 255}, false, 1, 0},
      {8, {0, 1, 127, 128, 254, 255}, true, 0.5, -3},
      {16, {-32768, -1, 0, 1, 12345, 32767}, false, 1, 0},
      {16, {-32768, -1, 0, 1, 12345, 32767}, true, 1, 32768},
      {32, {-2147483648.0, -7, 0, 9, 100000, 2147483647.0}, false, 1, 0},
      {32, {-2147483648.0, -7, 0, 9, 100000, 2147483647.0}, true, 1e-3, 2147483648.0},
      {-32, {-1.5f, 0, 0.25, 3.0e30, 1e-20f, nan}, false, 1, 0},
      {-32, {-1.5f, 0, 0.25, 3.0e30f, 7, nan}, true, 2, 1},
      {-64, {-1e300, 0, 0.1, 1.0 / 3.0, 6.02214076e23, nan}, false, 1, 0},
      {-64, {-1e300, 0, 0.1, 1.0 / 3.0, 6.02214076e23, nan}, true, 0.25, 100},
  };
  TTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "BITPIX " << c.bitpix << " scale " << c.scale);
    TFitsTestImage im = FitsTestImage(c.bitpix, 3, 2, c.stored);
    // The scale cards are written on request only, so the unscaled rows also test the defaults
    // that apply when the cards are absent.
    im.WriteScale = c.scale;
    im.BScale = c.bscale;
    im.BZero = c.bzero;
    const std::string path = dir.File("roundtrip.fits");
    WriteFitsTestFile(path, im);
    TFitsHeader h;
    TDoubleImage img = LoadFile(path, h);
    ASSERT_EQ(img.Width(), 3);
    ASSERT_EQ(img.Height(), 2);
    EXPECT_EQ(h.Bitpix, c.bitpix);
    for (int i = 0; i < 6; ++i) {
      double stored = c.stored[static_cast<std::size_t>(i)];
      // The file holds a 32-bit float, so the expected value has to be rounded in the same way
      // first. 3.0e30 given as a double would otherwise differ from what was stored.
      if (c.bitpix == -32) stored = static_cast<float>(stored);
      // Scale first, then offset: the byte 255 with BSCALE 0.5 and BZERO -3 gives 124.5. Equality
      // is exact, so the reader has to do this in double precision.
      const double expected = c.scale ? stored * c.bscale + c.bzero : stored;
      const double got = img[i / 3][i % 3];
      // NaN stays NaN through scaling and cannot be compared with ==.
      if (std::isnan(expected))
        EXPECT_TRUE(std::isnan(got));
      else
        EXPECT_EQ(got, expected) << "pixel " << i;
    }
  }
}

TEST(FitsSimple, UnsignedSixteenBitThroughBzero) {
  TFitsTestImage im = FitsTestImage(16, 2, 1, {-32768, 32767});
  // BSCALE keeps its default, so the offset alone moves the signed range -32768 to 32767 onto 0 to
  // 65535.
  im.WriteScale = true;
  im.BZero = 32768;
  TTempDir dir;
  WriteFitsTestFile(dir.File("u16.fits"), im);
  TFitsHeader h;
  TDoubleImage img = LoadFile(dir.File("u16.fits"), h);
  EXPECT_EQ(img[0][0], 0.0);
  EXPECT_EQ(img[0][1], 65535.0);
  EXPECT_EQ(h.BZero, 32768.0);
}

TEST(FitsSimple, BlankPixelsBecomeZeroOnlyForIntegerSamples) {
  TTempDir dir;
  {
    TFitsTestImage im = FitsTestImage(16, 3, 1, {-1, 5, -1});
    // BLANK equals the stored value -1, so the two outer pixels become 0 and the middle one is
    // kept.
    im.ExtraCards = {FitsIntCard("BLANK", -1)};
    WriteFitsTestFile(dir.File("b1.fits"), im);
    TFitsHeader h;
    TDoubleImage img = LoadFile(dir.File("b1.fits"), h);
    EXPECT_TRUE(h.HasBlank);
    EXPECT_EQ(h.Blank, -1);
    EXPECT_EQ(img[0][0], 0.0);
    EXPECT_EQ(img[0][1], 5.0);
    EXPECT_EQ(img[0][2], 0.0);
  }
  {
    // With BSCALE 2 and BZERO 10 the blank value is 8: pixels stored as -1 go.
    TFitsTestImage im = FitsTestImage(16, 3, 1, {-1, 4, -1});
    im.WriteScale = true;
    im.BScale = 2;
    im.BZero = 10;
    im.ExtraCards = {FitsIntCard("BLANK", -1)};
    WriteFitsTestFile(dir.File("b2.fits"), im);
    TFitsHeader h;
    TDoubleImage img = LoadFile(dir.File("b2.fits"), h);
    EXPECT_EQ(img[0][0], 0.0);
    // 4 * 2 + 10 = 18 for the valid pixel. BLANK names the stored number, so the blank pixels end
    // as 0 and not as the scaled 8.
    EXPECT_EQ(img[0][1], 18.0);
    EXPECT_EQ(img[0][2], 0.0);
  }
  {
    TFitsTestImage im = FitsTestImage(-32, 2, 1, {std::nan(""), -1});
    // In floating-point data BLANK has no effect: -1 is an ordinary value there and NaN remains
    // the mark for a missing pixel.
    im.ExtraCards = {FitsIntCard("BLANK", -1)};
    WriteFitsTestFile(dir.File("b3.fits"), im);
    TFitsHeader h;
    TDoubleImage img = LoadFile(dir.File("b3.fits"), h);
    EXPECT_TRUE(std::isnan(img[0][0]));
    EXPECT_EQ(img[0][1], -1.0);
  }
  {
    // A BLANK that is no integer switches the replacement off.
    TFitsTestImage im = FitsTestImage(16, 2, 1, {-1, 2});
    // The second card replaces the first even though it is unreadable, so no blank value is left
    // and -1 is kept as a pixel.
    im.ExtraCards = {FitsIntCard("BLANK", -1), FitsCard("BLANK", "1.5")};
    WriteFitsTestFile(dir.File("b4.fits"), im);
    TFitsHeader h;
    TDoubleImage img = LoadFile(dir.File("b4.fits"), h);
    EXPECT_FALSE(h.HasBlank);
    EXPECT_EQ(img[0][0], -1.0);
  }
}

// The card's value is trimmed and compared in capitals; BOTTOM-UP reverses the rows, while
// TOP-DOWN and a missing card leave them alone.
TEST(FitsSimple, RowOrderBottomUpFlipsRows) {
  struct Case {
    std::string card;
    bool flipped;
    std::string infoEnd;
  };
  const std::vector<Case> cases = {
      {FitsStringCard("ROWORDER", "bottom-up "), true, ", ROWORDER=BOTTOM-UP (rows flipped)"},
      {FitsStringCard("ROWORDER", "TOP-DOWN"), false, ", ROWORDER=TOP-DOWN"},
      {"", false, "BITPIX=8"},
  };
  TTempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.card);
    TFitsTestImage im = FitsTestImage(8, 2, 3, {1, 2, 3, 4, 5, 6});
    if (!c.card.empty()) im.ExtraCards = {c.card};
    WriteFitsTestFile(dir.File("ro.fits"), im);
    TFitsHeader h;
    TDoubleImage img = LoadFile(dir.File("ro.fits"), h);
    // The rows are stored as 1 2, 3 4 and 5 6. Flipped, the image starts with 5 6; the middle row
    // of three stays in place, and columns are not mirrored.
    const double firstRow = c.flipped ? 5 : 1;
    EXPECT_EQ(img[0][0], firstRow);
    EXPECT_EQ(img[0][1], firstRow + 1);
    EXPECT_EQ(img[1][0], 3.0);
    EXPECT_EQ(img[2][0], c.flipped ? 1 : 5);
    const std::string info = FitsInfoText(h);
    // Just the end of the text is compared. In the case without a card it must end with BITPIX=8,
    // which proves that no ROWORDER part was added.
    EXPECT_EQ(info.substr(info.size() - c.infoEnd.size()), c.infoEnd);
  }
}

TEST(FitsSimple, HeaderCardValues) {
  TFitsHeader h = HeaderOf({FitsStringCard("OBJECT", "M 42    "), FitsStringCard("FILTER", "O'Brien"),
                            FitsCard("DATE-OBS", "'2024-01-02T03:04:05'", "UTC"), FitsCard("BSCALE", "1.5D0"),
                            FitsCard("BZERO", "  -2.5E+1  ", "offset"), FitsStringCard("BAYERPAT", " rggb"),
                            FitsIntCard("XBINNING", 2), FitsIntCard("YBINNING", 3), FitsCard("XPIXSZ", "3.76"),
                            FitsCard("YPIXSZ", "+3.8"), FitsIntCard("NAXIS3", 1)});
  // The lenient parser keeps the blanks at the end of a string, unlike FitsStrictCardValue, so
  // code that shows the name has to trim it.
  EXPECT_EQ(h.ObjectName, "M 42    ");
  EXPECT_EQ(h.FilterName, "O'Brien");
  EXPECT_EQ(h.DateObs, "2024-01-02T03:04:05");
  // D is the Fortran exponent letter for double precision and is read like E, so 1.5D0 is 1.5.
  EXPECT_EQ(h.BScale, 1.5);
  EXPECT_EQ(h.BZero, -25.0);
  // The pattern is trimmed and put in capitals when it is stored, unlike OBJECT, because it is
  // compared with fixed names.
  EXPECT_EQ(h.BayerPattern, "RGGB");
  EXPECT_EQ(h.XBinning, 2);
  EXPECT_EQ(h.YBinning, 3);
  EXPECT_EQ(h.XPixelSizeUm, 3.76);
  EXPECT_EQ(h.YPixelSizeUm, 3.8);
  EXPECT_EQ(h.Naxis3, 1);
}

// Comma decimals, hexadecimal, INF and NAN are not accepted, and a fraction is no integer. Such a
// card does not make the header unreadable: the field keeps its default, which is 1 for BSCALE and
// 0 for the others here.
TEST(FitsSimple, NumbersThatDoNotParseLeaveTheirField) {
  TFitsHeader h = HeaderOf({FitsCard("BSCALE", "abc"), FitsCard("BZERO", "1,5"), FitsCard("XBINNING", "2.5"),
                            FitsCard("XPIXSZ", "INF"), FitsCard("YPIXSZ", "NAN"), FitsCard("YBINNING", "0x10")});
  EXPECT_EQ(h.BScale, 1.0);
  EXPECT_EQ(h.BZero, 0.0);
  EXPECT_EQ(h.XBinning, 0);
  EXPECT_EQ(h.XPixelSizeUm, 0.0);
  EXPECT_EQ(h.YPixelSizeUm, 0.0);
  EXPECT_EQ(h.YBinning, 0);
  // BZERO is unreadable too, but the first bad scale card is the one remembered. Reading the
  // header still succeeds; loading the image is what fails on it.
  EXPECT_EQ(h.UnreadableScaleCard, "BSCALE = abc");
}

// The scale cards decide every pixel's value: one that does not read as a
// finite number leaves the values unknown, and the grey reader refuses the
// file with the card's text, instead of reading it unscaled.
TEST(FitsSimple, ScaleCardsThatAreNoFiniteNumberRefuseTheImage) {
  // 1E999 is written like a number but exceeds the range of a double, so it has to be refused like
  // INF. The last row shows that ordinary scale cards pass.
  const struct {
    std::vector<std::string> cards;
    std::string error;
  } cases[] = {
      {{FitsCard("BSCALE", "NAN")},
       "The FITS card BSCALE = NAN is no finite number: the pixel values it scales are "
       "unknown."},
      {{FitsCard("BZERO", "INF")},
       "The FITS card BZERO = INF is no finite number: the pixel values it scales are "
       "unknown."},
      {{FitsCard("BSCALE", "1E999")},
       "The FITS card BSCALE = 1E999 is no finite number: the pixel values it scales "
       "are unknown."},
      {{FitsCard("BSCALE", "2"), FitsCard("BZERO", "-1")}, "no error"},
  };
  for (const auto& c : cases) {
    TFitsTestImage im = FitsTestImage(16, 2, 2, {1, 2, 3, 4});
    im.ExtraCards = c.cards;
    EXPECT_EQ(MonoError(im), c.error) << c.cards[0];
  }
}

// EXPTIME wins over EXPOSURE in either order of the cards, but only if it is positive: 0 hands
// over to EXPOSURE, and -5 with nothing to replace it leaves 0. Of two EXPTIME cards the later one
// counts.
TEST(FitsSimple, ExposureTakesThePositiveExptimeFirst) {
  struct Case {
    std::vector<std::string> cards;
    double exposure;
  };
  const std::vector<Case> cases = {
      {{FitsCard("EXPOSURE", "30"), FitsCard("EXPTIME", "60")}, 60},
      {{FitsCard("EXPTIME", "60"), FitsCard("EXPOSURE", "30")}, 60},
      {{FitsCard("EXPTIME", "0"), FitsCard("EXPOSURE", "30")}, 30},
      {{FitsCard("EXPTIME", "-5")}, 0},
      {{FitsCard("EXPTIME", "10"), FitsCard("EXPTIME", "20")}, 20},
      {{FitsCard("EXPTIME", "2.5D1", "seconds")}, 25},
  };
  for (const Case& c : cases) EXPECT_EQ(HeaderOf(c.cards).Exposure, c.exposure);
}

TEST(FitsSimple, BrokenHeadersAndDataGiveTheirSentences) {
  // Several kinds of damage share this one sentence in the grey reader, where the colour reader
  // names the faulty keyword.
  const std::string unsupported = "The file does not contain a supported FITS header or image data.";
  struct Case {
    const char* name;
    TFitsTestImage image;
    std::string error;
  };
  std::vector<Case> cases;
  auto base = [] { return FitsTestImage(16, 4, 3, std::vector<double>(12, 7.0)); };
  {
    TFitsTestImage im = base();
    im.WriteEnd = false;
    im.PadHeader = false;
    im.Stored.clear();
    im.PadData = false;
    cases.push_back({"no END", im, unsupported});
  }
  {
    TFitsTestImage im = base();
    // The pixels follow the cards directly, so the search for END runs on into the data and must
    // stop at the end of the stream.
    im.WriteEnd = false;
    cases.push_back({"no END, data follows", im, unsupported});
  }
  {
    TFitsTestImage im = base();
    im.Bitpix = 16;
    // The added card overrides the 16 of the base image. 64-bit integers exist in FITS, but this
    // reader does not take them.
    im.ExtraCards = {FitsIntCard("BITPIX", 64)};
    cases.push_back({"BITPIX 64", im, unsupported});
  }
  {
    TFitsTestImage im = base();
    im.ExtraCards = {FitsIntCard("NAXIS1", 0)};
    cases.push_back({"NAXIS1 0", im, unsupported});
  }
  {
    TFitsTestImage im = base();
    im.Axes = {12};
    cases.push_back({"NAXIS2 missing", im, unsupported});
  }
  {
    TFitsTestImage im = base();
    im.ExtraCards = {FitsIntCard("NAXIS", 1)};
    cases.push_back({"NAXIS 1", im, "The FITS file does not contain a 2D image (NAXIS < 2)."});
  }
  {
    TFitsTestImage im = base();
    im.ExtraCards = {FitsIntCard("NAXIS", 0)};
    cases.push_back({"NAXIS 0", im, "The FITS file does not contain a 2D image (NAXIS < 2)."});
  }
  {
    TFitsTestImage im = base();
    // The two extra axes have length 1, so the data is a plain 4 x 3 image. The number of axes
    // alone decides.
    im.Axes = {4, 3, 1, 1};
    cases.push_back({"NAXIS 4", im, "The FITS file has 4 axes; only images of 2 axes or cubes of 3 axes can be read."});
  }
  {
    TFitsTestImage im = base();
    im.Axes = {100000, 100000};
    cases.push_back({"too large", im, "The FITS image is too large for this application."});
  }
  {
    // 480 million pixels claimed in a file of two blocks: refused before allocating.
    TFitsTestImage im = base();
    // This claim passes the size limit that stops the case before it, so the comparison with the
    // bytes really present has to catch it.
    im.Axes = {30000, 16000};
    cases.push_back({"header lie", im, "Unexpected end of FITS data."});
  }
  {
    TFitsTestImage im = base();
    im.PadData = false;
    // 12 samples of 2 bytes need 24 bytes and 23 are left.
    im.TruncateBy = 1;
    cases.push_back({"one byte short", im, "Unexpected end of FITS data."});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The time limit guards the order of the checks. Allocating and clearing 480 million doubles
    // would take 3.84 GB before the missing data was noticed.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(MonoError(c.image), c.error);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(2));
  }
  // Exactly header plus data without padding still reads.
  TFitsTestImage exact = base();
  exact.PadData = false;
  EXPECT_EQ(MonoError(exact), "no error");
}

TEST(FitsSimple, PlaneRowLimitIsCheckedBeforeReading) {
  // Fills the header by hand and calls the plane reader directly, so the checks made on the way
  // from a file do not come into play.
  TFitsHeader h;
  h.Bitpix = -64;
  h.Naxis1 = 40000000;  // 320 MB per row
  h.Naxis2 = 1;
  TDoubleImage none;
  // The stream is empty, so a reader that tried the data first would report the end of the data
  // instead of the row length.
  TFitsMemoryStream stream("", 0);
  try {
    ReadFitsPlane(stream, h, none);
    FAIL() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "The FITS image row is too long for this application.");
  }
}

TEST(FitsSimple, CubeLoadsItsFirstPlaneAndWarns) {
  std::vector<double> stored(100 * 100 * 3);
  // A plane has 10000 pixels, so the integer division gives 1 across the first plane, 2 across the
  // second and 3 across the third. Any value other than 1 in the result comes from the wrong
  // plane.
  for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<double>(i / 10000 + 1);
  TTempDir dir;
  WriteFitsTestFile(dir.File("cube.fits"), FitsTestImage(16, 100, 100, stored, 3));
  TFitsHeader h;
  TDoubleImage img = LoadFile(dir.File("cube.fits"), h);
  ASSERT_EQ(img.Width(), 100);
  ASSERT_EQ(img.Height(), 100);
  for (double v : img.Flat()) ASSERT_EQ(v, 1.0);
  EXPECT_EQ(h.Naxis3, 3);
  // Zero for pixel and binning means that nothing was entered, which leaves the plane warning
  // alone in the text.
  EXPECT_EQ(FitsHeaderWarnings(h, 0, 0),
            "FITS has 3 planes, only the first one is analysed (colour FITS: use the chromatic analysis or a "
            "mono/luminance file)");
}

TEST(FitsSimple, HeaderWarnings) {
  struct Case {
    TFitsHeader h;
    double pixel, binning;
    std::string text;
  };
  TFitsHeader pix;
  // 7.52 is 3.76 times binning 2. Writers store either the bare or the binned pixel size, so both
  // count as a match.
  pix.XPixelSizeUm = 7.52;
  TFitsHeader pixOff = pix;
  // 7.7 is about 2.4 % above 7.52 and far from 3.76, so it lies outside the tolerance of both.
  pixOff.XPixelSizeUm = 7.7;
  TFitsHeader unbinnedPix = pix;
  unbinnedPix.XPixelSizeUm = 3.78;  // within 1 % of the entered pixel
  TFitsHeader bayer;
  bayer.BayerPattern = "GRBG";
  TFitsHeader bin;
  bin.XBinning = 1;
  bin.YBinning = 2;
  // Joins several findings in one header to pin their order and the "; " between them.
  TFitsHeader all = bin;
  all.Naxis3 = 2;
  all.BayerPattern = "RGGB";
  const std::string bayerText =
      "raw Bayer mosaic (BAYERPAT=GRBG) analysed as mono: the colour-filter pattern adds pixel-scale structure to "
      "the curvature; debayer or bin 2x2 (and enter binning 2) before the analysis";
  // An entered pixel or binning of 0 switches off the comparison that needs it, which is why the
  // 7.7 header yields no text with pixel 0. The non-square warning depends on the header alone and
  // appears with any entry.
  const std::vector<Case> cases = {
      {TFitsHeader(), 3.76, 2, ""},
      {pix, 3.76, 2, ""},
      {unbinnedPix, 3.76, 2, ""},
      {pixOff, 3.76, 2,
       "header XPIXSZ=7.700 um matches neither the entered pixel 3.760 um nor pixel x binning 7.520 um"},
      {pixOff, 0, 2, ""},
      {bayer, 0, 0, bayerText},
      {bin, 3.76, 1.5,
       "header XBINNING=1 differs from the entered binning 1.5; non-square binning 1x2 is not supported"},
      {bin, 3.76, 1, "non-square binning 1x2 is not supported"},
      {all, 0, 0,
       "FITS has 2 planes, only the first one is analysed (colour FITS: use the chromatic analysis or a "
       "mono/luminance file); raw Bayer mosaic (BAYERPAT=RGGB) analysed as mono: the colour-filter pattern adds "
       "pixel-scale structure to the curvature; debayer or bin 2x2 (and enter binning 2) before the analysis; "
       "non-square binning 1x2 is not supported"},
  };
  for (const Case& c : cases) EXPECT_EQ(FitsHeaderWarnings(c.h, c.pixel, c.binning), c.text);
}

TEST(FitsSimple, InfoText) {
  TFitsHeader h;
  h.Naxis1 = 640;
  h.Naxis2 = 480;
  h.Bitpix = -32;
  // Fields that are empty in the header leave no label behind; size and BITPIX appear even so.
  EXPECT_EQ(FitsInfoText(h), "FITS: 640 x 480 px, BITPIX=-32");
  h.ObjectName = "Vega";
  h.FilterName = "L";
  h.DateObs = "2024-05-06";
  h.RowOrder = "BOTTOM-UP";
  EXPECT_EQ(FitsInfoText(h),
            "FITS: 640 x 480 px, BITPIX=-32, OBJECT=Vega, FILTER=L, DATE-OBS=2024-05-06, ROWORDER=BOTTOM-UP (rows "
            "flipped)");
  // Values padded with blanks, as FITS writers store short strings: shown without them.
  h.ObjectName = "Vega    ";
  h.FilterName = "L       ";
  h.DateObs = "2024-05-06  ";
  h.RowOrder = "BOTTOM-UP ";
  EXPECT_EQ(FitsInfoText(h),
            "FITS: 640 x 480 px, BITPIX=-32, OBJECT=Vega, FILTER=L, DATE-OBS=2024-05-06, ROWORDER=BOTTOM-UP (rows "
            "flipped)");
}

TEST(FitsSimple, FileNamesAndExposureQuery) {
  // The last extension decides, in any case of letters. A name without a dot or with a further .gz
  // is not taken for FITS.
  for (const char* yes : {"a.fit", "B.FITS", "c.d/e.Fts"}) EXPECT_TRUE(IsFitsFile(yes)) << yes;
  for (const char* no : {"a.png", "fits", "a.fits.gz", "a.fitz"}) EXPECT_FALSE(IsFitsFile(no)) << no;
  EXPECT_EQ(DialogFilter("FITS files (*.fit)|*.fit"), "FITS files (*.fit)|*.fit");
  TTempDir dir;
  TFitsTestImage im = FitsTestImage(8, 2, 2, {1, 2, 3, 4});
  im.ExtraCards = {FitsCard("EXPTIME", "12.5")};
  WriteFitsTestFile(dir.File("e.fits"), im);
  // The same bytes under another extension: the query goes by the file name, so it returns 0
  // without finding the 12.5.
  WriteFitsTestFile(dir.File("e.png"), im);
  EXPECT_EQ(ReadFitsExposure(dir.File("e.fits")), 12.5);
  EXPECT_EQ(ReadFitsExposure(dir.File("e.png")), 0.0);
  // The query reports trouble as 0 instead of throwing, here and for the junk file below, so a
  // caller cannot tell a missing file from one without an exposure.
  EXPECT_EQ(ReadFitsExposure(dir.File("missing.fits")), 0.0);
  WriteWholeFile(dir.File("junk.fits"), "not a FITS file");
  EXPECT_EQ(ReadFitsExposure(dir.File("junk.fits")), 0.0);
}

TEST(FitsSimple, FilesThatCannotBeOpenedRaise) {
  TTempDir dir;
  // A folder exists under its name but cannot be read as a file, so testing for existence alone
  // would let it through.
  std::filesystem::create_directory(dir.File("folder.fits"));
  for (const std::string& name : {dir.File("missing.fits"), dir.File("folder.fits")}) {
    TDoubleImage img;
    TFitsHeader h;
    try {
      LoadFitsMono(name, img, h);
      ADD_FAILURE() << name;
    } catch (const EKelvoError& e) {
      // The message must contain the path, so that the user learns which file failed.
      EXPECT_NE(std::string(e.what()).find(name), std::string::npos) << e.what();
    }
  }
}

TEST(FitsSimple, LargeImageReadsInBlocks) {
  // Rows longer than the 1 MiB block and blocks of many rows both read right.
  for (int width : {300000, 37}) {
    // At 4 bytes a sample, a row of 300000 takes 1.2 million bytes, more than a block. A row of 37
    // takes 148 bytes, so about 7000 rows fit in a block and 40000 rows need several.
    const int height = width > 1000 ? 2 : 40000;
    std::vector<double> stored(static_cast<std::size_t>(width) * height);
    // 65521 is prime, so the values do not repeat in step with rows or blocks, and a block placed
    // wrongly gives wrong numbers. They run from -30000 to 35520.
    for (std::size_t i = 0; i < stored.size(); ++i) stored[i] = static_cast<double>(i % 65521) - 30000;
    const std::string bytes = BuildFitsBytes(FitsTestImage(32, width, height, stored));
    TFitsMemoryStream stream(bytes.data(), bytes.size());
    TDoubleImage img;
    TFitsHeader h;
    ASSERT_TRUE(LoadFitsMonoFromStream(stream, img, h));
    // Sampling at every 997th pixel keeps the check quick; the last pixel is compared separately
    // because the final, shorter block ends there.
    for (std::size_t i = 0; i < stored.size(); i += 997) ASSERT_EQ(img.Data()[i], stored[i]) << i;
    EXPECT_EQ(img.Data()[stored.size() - 1], stored.back());
  }
}

// An image passed to the loader may hold old pixels of any size. Success replaces both size and
// content, and failure leaves it empty rather than half filled.
TEST(FitsSimple, ReadingIntoAUsedImage) {
  TTempDir dir;
  WriteFitsTestFile(dir.File("a.fits"), FitsTestImage(8, 3, 2, {1, 2, 3, 4, 5, 6}));
  TFitsTestImage broken = FitsTestImage(8, 3, 2, {1, 2, 3, 4, 5, 6});
  broken.PadData = false;
  // Two of the six pixel bytes are missing, so the header is sound and the failure comes while the
  // pixels are being read.
  broken.TruncateBy = 2;
  WriteFitsTestFile(dir.File("broken.fits"), broken);
  TDoubleImage img(3, 2, -7.0);
  TFitsHeader h;
  ASSERT_TRUE(LoadFitsMono(dir.File("a.fits"), img, h));
  EXPECT_EQ(img[1][2], 6.0);
  EXPECT_EQ(img[0][0], 1.0);
  TDoubleImage other(5, 5, -7.0);
  ASSERT_TRUE(LoadFitsMono(dir.File("a.fits"), other, h));
  // The 5 x 5 image must have become 3 x 2 with no -7 left over, equal to the one that had the
  // right size from the start.
  EXPECT_EQ(other, img);
  EXPECT_THROW(LoadFitsMono(dir.File("broken.fits"), img, h), EKelvoError);
  EXPECT_TRUE(img.Empty());
  // Filled again first, so that the check for emptiness below proves something when the file
  // cannot even be opened.
  other.Assign(3, 2, 1.0);
  EXPECT_THROW(LoadFitsMono(dir.File("missing.fits"), other, h), EKelvoError);
  EXPECT_TRUE(other.Empty());
}
