/*
 * Checks the colour FITS reader against images assembled in memory: which headers it refuses and
 * with what sentence, which layout it picks, and which value each colour plane receives. A test
 * describes an image as a TFitsTestImage, turns it into bytes, reads them through a memory stream
 * and compares planes, header and layout record with values worked out by hand. ReadColour carries
 * most of these reads and turns a thrown EKelvoError into text, so error cases and good cases
 * share one path. The mosaic tests compute their expected colours with their own formula, so that
 * a mistake in the reader cannot confirm itself.
 */
#include <gtest/gtest.h>

#include <cmath>

#include "imaging/FitsSimple.h"
#include "imaging/KelvoErrors.h"
#include "synth/FitsTestWriter.h"
#include "tests/support/TestHelpers.h"

namespace {

// Holds what one read produces. An empty error means that no EKelvoError was thrown; after a
// failure the other fields say nothing useful, so tests assert on error before they look at
// pixels.
struct TColourRead {
  TFitsRGBImage rgb;
  TFitsHeader header;
  TFitsColorInfo info;
  std::string error;
};

// Serialises the image, reads it back and catches EKelvoError, keeping its text. The return value
// is checked inside the try block: a reader that gives up by returning false fails the test
// instead of passing as a quiet success. Other exception types are not caught and end the test.
TColourRead ReadColour(const TFitsTestImage& im, const TFitsColorOptions& options = TFitsColorOptions()) {
  const std::string bytes = BuildFitsBytes(im);
  TFitsMemoryStream stream(bytes.data(), bytes.size());
  TColourRead r;
  try {
    EXPECT_TRUE(LoadFitsColorFromStream(stream, r.rgb, r.header, r.info, options));
  } catch (const EKelvoError& e) {
    r.error = e.what();
  }
  return r;
}

// Starts from the library's own initial options and then overwrites four fields. The initialising
// call has to come first, or it could undo the assignments.
TFitsColorOptions Layout(TFitsColorLayout layout, const std::string& pattern = "", int xo = 0, int yo = 0) {
  TFitsColorOptions o;
  InitFitsColorOptions(o);
  o.Layout = layout;
  o.BayerPattern = pattern;
  o.XBayerOffset = xo;
  o.YBayerOffset = yo;
  return o;
}

// Gives each sample a value that names its position: in a one-plane image of width w, pixel (x, y)
// holds y * w + x + 1. In a 4 x 2 image [1][3] is therefore 8, and a swapped or shifted pixel
// shows at once.
std::vector<double> Ramp(std::size_t n, double start = 1) {
  std::vector<double> v(n);
  for (std::size_t i = 0; i < n; ++i) v[i] = start + static_cast<double>(i);
  return v;
}

// The colour of mosaic pixel (x, y) for a pattern whose first stored row starts
// with pattern[0], shifted by the offsets: written independently of the reader.
char MosaicColour(const std::string& pattern, int xo, int yo, int x, int y) {
  // For RGGB with xo = 1 and yo = 0, pixel (0, 0) gives row 0 and column 1, so index 1, which is
  // G. The sums must not be negative, because % would then yield -1 and the index would leave the
  // pattern.
  const int row = (y + yo) % 2, col = (x + xo) % 2;
  return pattern[static_cast<std::size_t>(row * 2 + col)];
}

// The three fields are linear in x and y, so the mean of neighbours placed symmetrically around a
// pixel equals the field at that pixel. Their slopes differ, so a plane filled from the wrong
// colour cannot match by accident.
double FieldR(int x, int y) { return 100 + 3 * x + 5 * y; }
double FieldG(int x, int y) { return 50 - 2 * x + 7 * y; }
double FieldB(int x, int y) { return 10 + 0.5 * x - 1.5 * y; }

}  // namespace

// Each row takes a readable image, breaks one thing and names the exact sentence expected. The
// sentences are compared in full, so a change of wording in the reader has to be repeated here.
TEST(FitsColor, StrictHeaderFaults) {
  struct Case {
    const char* name;
    TFitsTestImage image;
    TFitsColorOptions options;
    std::string error;
  };
  auto base = [] { return FitsTestImage(16, 4, 4, std::vector<double>(16, 1.0)); };
  // Adds cards to the 4 x 4 base image. Several cases repeat a keyword such as NAXIS or BITPIX
  // this way, and they expect the value in the added card to decide.
  auto with = [&](std::vector<std::string> cards) {
    TFitsTestImage im = base();
    im.ExtraCards = std::move(cards);
    return im;
  };
  // Default options leave the layout to the reader, so these cases test the header checks without
  // a layout request getting in the way.
  const TFitsColorOptions automatic;
  std::vector<Case> cases;
  {
    TFitsTestImage im = base();
    im.WriteSimple = false;
    cases.push_back({"no SIMPLE", im, automatic, "Only an uncompressed primary FITS image is supported."});
  }
  cases.push_back({"BSCALE abc", with({FitsStringCard("BSCALE", "abc")}), automatic, "Invalid FITS number: BSCALE"});
  cases.push_back({"BZERO 1,5", with({FitsCard("BZERO", "1,5")}), automatic, "Invalid FITS number: BZERO"});
  cases.push_back({"NAXIS1 12.5", with({FitsCard("NAXIS1", "12.5")}), automatic, "Invalid FITS integer: NAXIS1"});
  cases.push_back({"XBAYROFF x", with({FitsCard("XBAYROFF", "x")}), automatic, "Invalid FITS integer: XBAYROFF"});
  // A string without its closing quote is refused even on a keyword that means nothing to the
  // reader, so the quote check may not be limited to the cards it uses.
  cases.push_back(
      {"open quote on an ignored card", with({FitsCard("NOTE", "'no end")}), automatic, "Unterminated FITS string."});
  cases.push_back(
      {"NAXIS 1", with({FitsIntCard("NAXIS", 1)}), automatic, "Color API supports only NAXIS=2 or NAXIS=3."});
  cases.push_back(
      {"NAXIS 0", with({FitsIntCard("NAXIS", 0)}), automatic, "Color API supports only NAXIS=2 or NAXIS=3."});
  cases.push_back(
      {"NAXIS 4", with({FitsIntCard("NAXIS", 4)}), automatic, "Color API supports only NAXIS=2 or NAXIS=3."});
  cases.push_back({"NAXIS 3 without NAXIS3", with({FitsIntCard("NAXIS", 3)}), automatic, "Invalid NAXIS3."});
  cases.push_back(
      {"NAXIS3 0", with({FitsIntCard("NAXIS", 3), FitsIntCard("NAXIS3", 0)}), automatic, "Invalid NAXIS3."});
  cases.push_back({"NAXIS1 0", with({FitsIntCard("NAXIS1", 0)}), automatic, "Invalid FITS dimensions."});
  cases.push_back({"NAXIS2 -3", with({FitsIntCard("NAXIS2", -3)}), automatic, "Invalid FITS dimensions."});
  cases.push_back({"BITPIX 12", with({FitsIntCard("BITPIX", 12)}), automatic, "Unsupported FITS BITPIX."});
  {
    TFitsTestImage im = base();
    // One axis length is left out. The expected complaint is the missing keyword, not the axis
    // count that the NAXIS 1 case gets while both lengths are present.
    im.Axes = {4};
    cases.push_back({"NAXIS2 missing", im, automatic, "Missing mandatory FITS image keywords."});
  }
  {
    TFitsTestImage im = base();
    // Without END, pixels or padding the stream stops right after the last card, so the search for
    // END runs out of bytes.
    im.WriteEnd = false;
    im.Stored.clear();
    im.PadHeader = im.PadData = false;
    cases.push_back({"no END", im, automatic, "Unexpected end of FITS header."});
  }
  {
    TFitsTestImage im = base();
    im.Stored.clear();
    im.PadData = false;
    // With no pixels stored, the file is a single 2880-byte header block. Cutting 100 bytes leaves
    // the cards and END whole and shortens just the blanks after them.
    im.TruncateBy = 100;
    cases.push_back({"ends inside the padding", im, automatic, "Truncated FITS header padding."});
  }
  {
    TFitsTestImage im = base();
    im.PadData = false;
    // The 16 samples take 32 bytes. Data padding has to be off, or the missing byte would come
    // from the padding and the pixels would still be complete.
    im.TruncateBy = 1;
    cases.push_back({"short data", im, automatic, "Unexpected end of FITS data."});
  }
  {
    // Two planes are too few for planar colour and too many for a mosaic, and NAXIS1 = 4 rules out
    // interleaved colour, so one image serves three layout requests.
    TFitsTestImage im = FitsTestImage(16, 4, 4, std::vector<double>(32, 1.0), 2);
    cases.push_back(
        {"planar from 2 planes", im, Layout(TFitsColorLayout::fclPlanarRgb), "Planar RGB requires NAXIS3 >= 3."});
    cases.push_back({"Bayer from 2 planes", im, Layout(TFitsColorLayout::fclBayer, "RGGB"),
                     "Bayer requires a single image plane."});
    cases.push_back({"interleaved with NAXIS1 4", im, Layout(TFitsColorLayout::fclInterleavedRgb),
                     "Interleaved RGB requires NAXIS1=3."});
  }
  cases.push_back({"interleaved from 2-D", base(), Layout(TFitsColorLayout::fclInterleavedRgb),
                   "Interleaved RGB requires NAXIS1=3."});
  // An integer cast to the layout type can hold a value with no enumerator. Both directions are
  // tried, so a check of the upper bound alone would not pass.
  cases.push_back({"layout 7", base(), Layout(static_cast<TFitsColorLayout>(7)), "Invalid FITS color layout."});
  cases.push_back({"layout -1", base(), Layout(static_cast<TFitsColorLayout>(-1)), "Invalid FITS color layout."});
  // The pattern is absent from the options and from the header, so there is nothing to fall back
  // on.
  cases.push_back(
      {"Bayer without pattern", base(), Layout(TFitsColorLayout::fclBayer), "Missing or unsupported Bayer pattern."});
  // The letters are valid but the order is not: RGBG puts both greens in the second column, which
  // is none of the four accepted arrangements.
  cases.push_back(
      {"Bayer RGBG", base(), Layout(TFitsColorLayout::fclBayer, "RGBG"), "Missing or unsupported Bayer pattern."});
  // Five columns are wide enough, so the missing second row alone causes the refusal.
  cases.push_back({"Bayer 1 row", FitsTestImage(16, 5, 1, Ramp(5)), Layout(TFitsColorLayout::fclBayer, "RGGB"),
                   "Bayer image must be at least 2x2 pixels."});
  {
    TFitsTestImage im = base();
    // The header claims 200 million pixels per plane while 16 samples are stored. Planar reading
    // needs three planes and hits the size limit; mono reading needs one, passes the limit and
    // then fails for lack of data. The limit thus depends on the layout, not just on the axes.
    im.Axes = {20000, 10000, 3};
    cases.push_back({"too large", im, Layout(TFitsColorLayout::fclPlanarRgb),
                     "The FITS color image is too large for this application."});
    cases.push_back({"mono of a large claim", im, Layout(TFitsColorLayout::fclMono), "Unexpected end of FITS data."});
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that reads without complaint yields an empty error and fails here. EXPECT lets the
    // remaining rows run after a mismatch.
    EXPECT_EQ(ReadColour(c.image, c.options).error, c.error);
  }
}

TEST(FitsColor, SimpleFalseIsRefusedButTheGreyReaderTakesIt) {
  TFitsTestImage im = FitsTestImage(8, 2, 2, {1, 2, 3, 4});
  im.WriteSimple = false;
  im.ExtraCards = {};
  std::string bytes = BuildFitsBytes(im);
  // The SIMPLE card has to stand first in a FITS header, so it goes in front of an image built
  // without one. This moves the rest of the header and the pixels back by 80 bytes.
  bytes = FitsLogicalCard("SIMPLE", false) + bytes.substr(0, bytes.size());
  // Keep the header a whole block: drop the first blank card after END.
  ASSERT_EQ(bytes.substr(80 * 5, 3), "END");
  // END is card 5, counted from 0, so card 6 is blank filler. Without this erase the header would
  // be 2960 bytes long and a reader that looks for pixels at byte 2880 would take blanks for
  // samples.
  bytes.erase(80 * 6, 80);
  {
    TFitsMemoryStream s(bytes.data(), bytes.size());
    TFitsRGBImage rgb;
    TFitsHeader h;
    TFitsColorInfo info;
    EXPECT_THROW(LoadFitsColorFromStream(s, rgb, h, info, TFitsColorOptions()), EKelvoError);
  }
  // The grey reader gets a stream of its own, since the failed colour read has already moved the
  // position of the first one.
  TFitsMemoryStream s(bytes.data(), bytes.size());
  TDoubleImage img;
  TFitsHeader h;
  ASSERT_TRUE(LoadFitsMonoFromStream(s, img, h));
  EXPECT_EQ(img[1][1], 4.0);
}

// Pins the choice made without a layout request: a single plane is mono unless BAYERPAT is
// present, two planes are still mono, and four planes are read as planar RGB.
TEST(FitsColor, AutomaticLayouts) {
  {
    TFitsTestImage im = FitsTestImage(16, 4, 2, Ramp(8));
    TColourRead r = ReadColour(im);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.info.Layout, TFitsColorLayout::fclMono);
    // Mono data goes into the three planes unchanged, so a caller can treat any result as RGB.
    EXPECT_EQ(r.rgb.R, r.rgb.G);
    EXPECT_EQ(r.rgb.R, r.rgb.B);
    EXPECT_EQ(r.rgb.R[1][3], 8.0);
  }
  {
    TFitsTestImage im = FitsTestImage(16, 4, 2, Ramp(8));
    // The pattern is given in small letters and reported in capitals, so code that compares the
    // reported pattern needs one spelling.
    im.ExtraCards = {FitsStringCard("BAYERPAT", "rggb")};
    TColourRead r = ReadColour(im);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.info.Layout, TFitsColorLayout::fclBayer);
    EXPECT_EQ(r.info.BayerPattern, "RGGB");
    EXPECT_EQ(r.rgb.R[0][0], 1.0);  // a red pixel keeps its value
    EXPECT_EQ(r.rgb.B[1][1], 6.0);
  }
  {
    // Two planes cannot make a colour image, so the first is used as mono. The last pixel tells
    // them apart: it is 4 in the first plane and 8 in the second. Naxis3 still reports the 2
    // planes of the file.
    TFitsTestImage im = FitsTestImage(16, 2, 2, Ramp(8), 2);
    TColourRead r = ReadColour(im);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.info.Layout, TFitsColorLayout::fclMono);
    EXPECT_EQ(r.info.Naxis3, 2);
    EXPECT_EQ(r.rgb.B[1][1], 4.0);
  }
  {
    // Each 2 x 2 plane takes four values of the ramp: red starts at 1, green at 5 and blue at 9,
    // which makes blue's last pixel 12. The fourth plane, 13 to 16, is left unread.
    TFitsTestImage im = FitsTestImage(-64, 2, 2, Ramp(16), 4);
    im.ExtraCards = {FitsStringCard("CTYPE3", " rgb"), FitsCard("EXPTIME", "3"), FitsStringCard("OBJECT", "Sun")};
    TColourRead r = ReadColour(im);
    ASSERT_EQ(r.error, "");
    EXPECT_EQ(r.info.Layout, TFitsColorLayout::fclPlanarRgb);
    EXPECT_EQ(r.info.Ctype3, "RGB");
    EXPECT_EQ(r.rgb.R[0][0], 1.0);
    EXPECT_EQ(r.rgb.G[0][0], 5.0);
    EXPECT_EQ(r.rgb.B[1][1], 12.0);
    EXPECT_EQ(r.header.Exposure, 3.0);
    EXPECT_EQ(r.header.ObjectName, "Sun");
    EXPECT_EQ(r.header.Naxis3, 0);  // the colour information goes to the info record
  }
}

TEST(FitsColor, InterleavedRgbAndItsAutomaticReading) {
  // NAXIS1 = 3 colours, NAXIS2 = 5 columns, NAXIS3 = 4 rows.
  std::vector<double> stored;
  // Colour runs fastest, then column, then row, which is the interleaved order. A value spells out
  // its source: 1021 is colour 1, row 2, column 1.
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x)
      for (int c = 0; c < 3; ++c) stored.push_back(1000 * c + 10 * y + x);
  TFitsTestImage im;
  im.Bitpix = 16;
  im.Axes = {3, 5, 4};
  im.Stored = stored;
  // 1012 is the green sample of row 1, column 2, so exactly one sample is blank and the red and
  // blue of that pixel stay valid.
  im.ExtraCards = {FitsIntCard("BLANK", 1012)};
  TColourRead r = ReadColour(im, Layout(TFitsColorLayout::fclInterleavedRgb));
  ASSERT_EQ(r.error, "");
  // The header reports the size of the image, 5 x 4, while the info record keeps the axis as
  // stored, with NAXIS1 = 3.
  EXPECT_EQ(r.header.Naxis1, 5);
  EXPECT_EQ(r.header.Naxis2, 4);
  EXPECT_EQ(r.info.Naxis1, 3);
  ASSERT_EQ(r.rgb.R.Width(), 5);
  ASSERT_EQ(r.rgb.R.Height(), 4);
  EXPECT_EQ(r.rgb.R[3][4], 34.0);
  EXPECT_EQ(r.rgb.G[2][1], 1021.0);
  EXPECT_EQ(r.rgb.B[0][2], 2002.0);
  EXPECT_EQ(r.rgb.G[1][2], 0.0);  // BLANK

  // Interleaved colour is never guessed. With NAXIS3 = 4 the automatic choice is planar, so the
  // same bytes become an image 3 wide and 5 high; interleaved files need the explicit option.
  TColourRead a = ReadColour(im);
  ASSERT_EQ(a.error, "");
  EXPECT_EQ(a.info.Layout, TFitsColorLayout::fclPlanarRgb);
  EXPECT_EQ(a.rgb.R.Width(), 3);
  EXPECT_EQ(a.rgb.R.Height(), 5);
}

// No pixel here has a full ring of neighbours, so a missing colour is averaged over those that
// exist. Red and blue occur once each and fill their planes; at the red and the blue pixel green
// is (20 + 30) / 2 = 25, while the two green pixels keep their own value.
TEST(FitsColor, TwoByTwoMosaicHasOnlyBorderPixels) {
  TColourRead r = ReadColour(FitsTestImage(16, 2, 2, {10, 20, 30, 40}), Layout(TFitsColorLayout::fclBayer, "RGGB"));
  ASSERT_EQ(r.error, "");
  for (int y = 0; y < 2; ++y)
    for (int x = 0; x < 2; ++x) {
      EXPECT_EQ(r.rgb.R[y][x], 10.0);
      EXPECT_EQ(r.rgb.B[y][x], 40.0);
    }
  EXPECT_EQ(r.rgb.G[0][0], 25.0);
  EXPECT_EQ(r.rgb.G[1][1], 25.0);
  EXPECT_EQ(r.rgb.G[0][1], 20.0);
  EXPECT_EQ(r.rgb.G[1][0], 30.0);
}

TEST(FitsColor, ThreeByThreeCentreIsBlue) {
  // In RGGB the centre of a 3 x 3 mosaic falls on blue. Its 50 is far from the other values, so
  // letting it leak into the red or green average would show.
  const std::vector<double> m = {1, 2, 3, 4, 50, 6, 7, 8, 9};
  TColourRead r = ReadColour(FitsTestImage(-64, 3, 3, m), Layout(TFitsColorLayout::fclBayer, "RGGB"));
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.rgb.B[1][1], 50.0);
  EXPECT_EQ(r.rgb.G[1][1], (2 + 4 + 6 + 8) * 0.25);
  EXPECT_EQ(r.rgb.R[1][1], (1 + 3 + 7 + 9) * 0.25);
  // Border: the top-middle pixel is green; red from its row, blue from below.
  EXPECT_EQ(r.rgb.G[0][1], 2.0);
  // Red has a neighbour on both sides, but there is no row above, so blue comes from the single
  // pixel below. Dividing by a fixed count of two would give 25 instead of 50.
  EXPECT_EQ(r.rgb.R[0][1], (1 + 3) / 2.0);
  EXPECT_EQ(r.rgb.B[0][1], 50.0);
}

// Runs the four patterns with the sixteen combinations of header and option offsets, 64 mosaics in
// all. Each is sampled from the three linear fields, which bilinear averaging should restore away
// from the edge.
TEST(FitsColor, BilinearDemosaicIsExactOnLinearFieldsForEveryPatternAndOffset) {
  // One odd and one even side make the last column and the last row end on different phases of the
  // pattern.
  const int w = 9, h = 8;
  for (const std::string pattern : {"RGGB", "BGGR", "GRBG", "GBRG"})
    for (int hx = 0; hx < 2; ++hx)
      for (int hy = 0; hy < 2; ++hy)
        for (int ox = 0; ox < 2; ++ox)
          for (int oy = 0; oy < 2; ++oy) {
            SCOPED_TRACE(pattern + " header offsets " + std::to_string(hx) + std::to_string(hy) + " options " +
                         std::to_string(ox) + std::to_string(oy));
            // Header and option offsets add up and just their parity matters, so the sum is an
            // exclusive or: 1 and 1 give 0, the unshifted pattern.
            const int xo = hx ^ ox, yo = hy ^ oy;
            std::vector<double> mosaic;
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x) {
                const char c = MosaicColour(pattern, xo, yo, x, y);
                mosaic.push_back(c == 'R' ? FieldR(x, y) : c == 'G' ? FieldG(x, y) : FieldB(x, y));
              }
            TFitsTestImage im = FitsTestImage(-64, w, h, mosaic);
            // Adding 2 here and 4 in the options leaves the parity alone. The reader must still
            // report 0 or 1: header 3 plus option 5 is 8, reported as 0.
            im.ExtraCards = {FitsStringCard("BAYERPAT", pattern), FitsIntCard("XBAYROFF", hx + 2),
                             FitsIntCard("YBAYROFF", hy)};
            TColourRead r = ReadColour(im, Layout(TFitsColorLayout::fclAuto, "", ox + 4, oy));
            ASSERT_EQ(r.error, "");
            EXPECT_EQ(r.info.XBayerOffset, xo);
            EXPECT_EQ(r.info.YBayerOffset, yo);
            for (int y = 0; y < h; ++y)
              for (int x = 0; x < w; ++x) {
                // Edge pixels lack neighbours on one side, so their averages are lopsided and do
                // not match a sloping field. They are checked for their own colour alone.
                const bool interior = x > 0 && y > 0 && x < w - 1 && y < h - 1;
                const char c = MosaicColour(pattern, xo, yo, x, y);
                const double own = mosaic[static_cast<std::size_t>(y * w + x)];
                const TDoubleImage& ownPlane = c == 'R' ? r.rgb.R : c == 'G' ? r.rgb.G : r.rgb.B;
                // The colour a pixel was measured in is copied, not averaged, so it must match
                // exactly, on the edge too.
                EXPECT_EQ(ownPlane[y][x], own);
                if (!interior) continue;
                // The averages may differ from the field by rounding in the last digits, hence a
                // small tolerance instead of equality.
                EXPECT_NEAR(r.rgb.R[y][x], FieldR(x, y), 1e-12) << x << "," << y;
                EXPECT_NEAR(r.rgb.G[y][x], FieldG(x, y), 1e-12) << x << "," << y;
                EXPECT_NEAR(r.rgb.B[y][x], FieldB(x, y), 1e-12) << x << "," << y;
              }
          }
}

TEST(FitsColor, BayerOffsetsShiftThePattern) {
  const std::vector<double> m = Ramp(36);
  // The options pattern stays empty so that BAYERPAT from the header is used; the two horizontal
  // offsets are the variables under test.
  auto read = [&](const std::string& pattern, int headerX, int optionX) {
    TFitsTestImage im = FitsTestImage(-64, 6, 6, m);
    im.ExtraCards = {FitsStringCard("BAYERPAT", pattern), FitsIntCard("XBAYROFF", headerX)};
    return ReadColour(im, Layout(TFitsColorLayout::fclBayer, "", optionX, 0)).rgb;
  };
  const TFitsRGBImage grbg = read("GRBG", 0, 0);
  // Shifting RGGB by one column turns the rows RG and GB into GR and BG, which is GRBG. The next
  // read adds a second shift through the options and must land back on RGGB.
  const TFitsRGBImage shifted = read("RGGB", 1, 0);
  const TFitsRGBImage back = read("RGGB", 1, 1);
  const TFitsRGBImage rggb = read("RGGB", 0, 0);
  EXPECT_EQ(shifted.R, grbg.R);
  EXPECT_EQ(shifted.G, grbg.G);
  EXPECT_EQ(shifted.B, grbg.B);
  EXPECT_EQ(back.R, rggb.R);
  EXPECT_EQ(back.B, rggb.B);
  // Makes the equalities above mean something: if the pattern had no effect on the planes, they
  // would hold as well.
  EXPECT_NE(rggb.R, grbg.R);
}

TEST(FitsColor, OptionsPatternReplacesTheHeaderAndBottomUpFlipsAfterDemosaicing) {
  const std::vector<double> m = Ramp(20);
  TFitsTestImage plain = FitsTestImage(32, 5, 4, m);
  plain.ExtraCards = {FitsStringCard("BAYERPAT", "BGGR")};
  // The option wins over the header's BGGR and may carry blanks and small letters; the result
  // reports the cleaned form.
  TColourRead top = ReadColour(plain, Layout(TFitsColorLayout::fclAuto, " gbrg "));
  ASSERT_EQ(top.error, "");
  EXPECT_EQ(top.info.BayerPattern, "GBRG");
  TFitsTestImage flipped = plain;
  // The flip has to follow the demosaicing. With 4 rows, flipping first would put stored row 3 on
  // top, an odd row where the pattern expects an even one, and the colours would change. Done
  // last, the result is the mirror image of the unflipped read.
  flipped.ExtraCards.push_back(FitsStringCard("ROWORDER", "BOTTOM-UP"));
  TColourRead bottom = ReadColour(flipped, Layout(TFitsColorLayout::fclAuto, "GBRG"));
  ASSERT_EQ(bottom.error, "");
  EXPECT_EQ(bottom.header.RowOrder, "BOTTOM-UP");
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 5; ++x) {
      EXPECT_EQ(bottom.rgb.R[y][x], top.rgb.R[3 - y][x]);
      EXPECT_EQ(bottom.rgb.G[y][x], top.rgb.G[3 - y][x]);
      EXPECT_EQ(bottom.rgb.B[y][x], top.rgb.B[3 - y][x]);
    }
}

// Pins the value parser of the strict header path: blanks at the end of a string go, an apostrophe
// inside it stays, and the card's comment is cut off. A COMMENT card has no value, so its
// apostrophe must not count as an opening quote, whereas a lone quote in a value field is an
// error.
TEST(FitsColor, StrictStringValues) {
  EXPECT_EQ(FitsStrictCardValue(FitsStringCard("OBJECT", "M 42    ")), "M 42");
  EXPECT_EQ(FitsStrictCardValue(FitsStringCard("OBJECT", "O'Brien")), "O'Brien");
  EXPECT_EQ(FitsStrictCardValue(FitsCard("NAXIS", "2", "axes")), "2");
  EXPECT_EQ(FitsStrictCardValue(FitsRawCard("COMMENT it's fine")), "");
  EXPECT_THROW(FitsStrictCardValue(FitsCard("X", "'")), EKelvoError);
}

TEST(FitsColor, FileEntryPoint) {
  TTempDir dir;
  TFitsTestImage im = FitsTestImage(8, 3, 3, Ramp(27), 3);
  WriteFitsTestFile(dir.File("c.fits"), im);
  TFitsRGBImage rgb;
  TFitsHeader h;
  TFitsColorInfo info;
  ASSERT_TRUE(LoadFitsColor(dir.File("c.fits"), rgb, h, info, TFitsColorOptions()));
  // The 27 values fill three 3 x 3 planes, so the last blue pixel is the last value of the file.
  EXPECT_EQ(rgb.B[2][2], 27.0);
  EXPECT_THROW(LoadFitsColor(dir.File("none.fits"), rgb, h, info, TFitsColorOptions()), EKelvoError);
  // The failed load must not leave the pixels of the previous file in the caller's image, where
  // they could pass for the new ones.
  EXPECT_TRUE(rgb.R.Empty());
}
