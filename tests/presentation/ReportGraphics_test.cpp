// The report's pictures, curves and charts: colours, orientation, the
// interferogram's fringes, the MTF limits, the profile's row choice and gaps,
// and the operators of the colour bar and the two charts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <string>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/InterferogramUnit.h"
#include "presentation/ReportGraphics.h"
#include "presentation/ReportPdfWriter.h"
#include "presentation/ResultsUnit.h"
#include "tests/presentation/PresentationTestSupport.h"

namespace {

// Splits at each line feed and drops the feed itself, so tests can compare whole operators. The
// loop stops when no feed is left; start then equals the size only if the last character was a
// feed. Text after the last feed is not returned but fails the running test. Empty content gives
// no lines and passes.
std::vector<std::string> ContentLines(const std::string& content) {
  std::vector<std::string> lines;
  std::string::size_type start = 0, end;
  while ((end = content.find('\n', start)) != std::string::npos) {
    lines.push_back(content.substr(start, end - start));
    start = end + 1;
  }
  EXPECT_EQ(start, content.size()) << "content does not end with a line feed";
  return lines;
}

// Compares whole lines, not parts of them, so a count for "S" leaves out the longer operators that
// merely end in S.
int CountLines(const std::vector<std::string>& lines, const std::string& text) {
  int n = 0;
  for (const std::string& l : lines) n += l == text ? 1 : 0;
  return n;
}

bool HasLine(const std::vector<std::string>& lines, const std::string& text) { return CountLines(lines, text) > 0; }

// A w x h result whose pupil is the given samples, with a constant map.
TWavefrontResult ResultWithPupil(int w, int h, const std::vector<std::pair<int, int>>& samples, double value = 0) {
  TWavefrontResult r;
  r.RawMap.Assign(w, h, value);
  r.Mask.Assign(w, h, 0);
  // The pairs are column first, row second, while the mask is indexed row first; a caller that
  // swaps them sets a different sample.
  for (auto [column, row] : samples) r.Mask[row][column] = 1;
  return r;
}

// A disc of radius r centred on the map.
TWavefrontResult DiscResult(int n, double radius, double obstruction = 0) {
  TWavefrontResult r;
  // The middle between the first and last sample: 50 for n = 101, which is a sample, but 7.5 for n
  // = 16, which lies between two.
  const double c = (n - 1) / 2.0;
  // The obstruction is a fraction of the radius: 0.3 with radius 20 leaves a hole of radius 6, and
  // 0 leaves the disc whole.
  r.Mask = BuildPupilMask(n, n, c, c, radius, radius * obstruction);
  r.RawMap.Assign(n, n, 0.0);
  return r;
}

// Returns the error's text, or an empty string if f finishes normally. Comparing with a sentence
// therefore checks both that f throws and what it says. Exceptions of another type are not caught
// here and fail the test.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const EKelvoError& e) {
    return e.what();
  }
  return "";
}

TEST(ReportGraphics, ColourScale) {
  // Blue, cyan, green, yellow and red lie a quarter apart, with straight lines between them. At
  // 0.125, half-way from blue to cyan, green is 127.5 and comes out as 128. The values -2 and 7
  // are held to the ends of the scale.
  struct TCase {
    double t;
    int r, g, b;
  } cases[] = {{0, 0, 0, 255}, {0.125, 0, 128, 255}, {0.25, 0, 255, 255}, {0.5, 0, 255, 0},    {0.75, 255, 255, 0},
               {1, 255, 0, 0}, {-2, 0, 0, 255},      {7, 255, 0, 0},      {0.875, 255, 128, 0}};
  for (const TCase& c : cases) {
    std::uint8_t r, g, b;
    ReportColour(c.t, r, g, b);
    EXPECT_EQ((std::vector<int>{r, g, b}), (std::vector<int>{c.r, c.g, c.b})) << c.t;
  }
}

TEST(ReportGraphics, ConstantMapIsGreenWithRangeWidened) {
  TWavefrontResult r = DiscResult(16, 6);
  // A constant map has a range of no width, which would leave nothing to divide by when a value is
  // scaled. The range is widened by 0.5 on both sides, to 12..13, so 12.5 falls at 0.5 on the
  // colour scale, which is green.
  r.RawMap.Fill(12.5);
  double lo, hi;
  ReportMapRange(r, false, lo, hi);
  EXPECT_DOUBLE_EQ(lo, 12.0);
  EXPECT_DOUBLE_EQ(hi, 13.0);
  int w, h;
  const std::string px = ReportMapImage(r, false, w, h);
  // Three bytes a pixel in the order red, green, blue, with no padding between rows.
  ASSERT_EQ(px.size(), 16u * 16 * 3);
  for (int row = 0; row < 16; ++row)
    for (int col = 0; col < 16; ++col) {
      const std::size_t p = (static_cast<std::size_t>(row) * 16 + col) * 3;
      const bool in = r.Mask[row][col] != 0;
      EXPECT_EQ(static_cast<unsigned char>(px[p]), 0);
      EXPECT_EQ(static_cast<unsigned char>(px[p + 1]), in ? 255 : 0);
      EXPECT_EQ(static_cast<unsigned char>(px[p + 2]), 0);
    }
  std::string bar;
  DrawColourBar(bar, lo, hi, 278, 207, 14, 230);
  const auto lines = ContentLines(bar);
  // The label starts at 278 + 14 + 7 = 299, and its baseline is 3 below the level it marks: 207 -
  // 3 = 204 for the low end and 207 + 230 - 3 = 434 for the high end.
  EXPECT_TRUE(HasLine(lines, "BT /F1 7.0000 Tf 299.0000 204.0000 Td (" + FormatFloat("0.0", 12.0) + ") Tj ET"));
  EXPECT_TRUE(HasLine(lines, "BT /F1 7.0000 Tf 299.0000 434.0000 Td (" + FormatFloat("0.0", 13.0) + ") Tj ET"));
}

TEST(ReportGraphics, MapRowZeroIsAtTheTopOfThePictureAsOnScreen) {
  // Lowest value in map row 0, highest in the last row: blue in the picture's
  // first (top) row, as the map view draws it; the masked-out corner black.
  TWavefrontResult r = ResultWithPupil(3, 2, {{0, 0}, {1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}});
  for (int c = 0; c < 3; ++c) {
    r.RawMap[0][c] = -5;
    r.RawMap[1][c] = 5;
  }
  r.Mask[1][2] = 0;
  int w, h;
  const std::string px = ReportMapImage(r, false, w, h);
  EXPECT_EQ(w, 3);
  EXPECT_EQ(h, 2);
  // The length 9 is needed because the text holds zero bytes; without it the string would end at
  // the first of them and be empty.
  EXPECT_EQ(px.substr(0, 9), std::string("\0\0\xFF\0\0\xFF\0\0\xFF", 9));  // first picture row = map row 0
  // Two red pixels for the highest value, then black for the masked sample, although the map holds
  // 5 there too.
  EXPECT_EQ(px.substr(9, 9), std::string("\xFF\0\0\xFF\0\0\0\0\0", 9));
}

// The printed pictures are the views' pictures at one pixel a sample: every
// pixel of the report's map and interferogram equals the on-screen drawing of
// the same result at the map's own size, for an asymmetric map (sine
// astigmatism plus coma, off-centre pupil) whose mirror image differs.
TEST(ReportGraphics, PicturesArePixelForPixelTheViewsPictures) {
  const int n = 48;
  TWavefrontResult r;
  r.Mask = BuildPupilMask(n, n, 24.0, 22.0, 19, 5);
  r.RawMap.Assign(n, n, 0.0);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const double u = (x - 24.0) / 19, v = (y - 22.0) / 19;
      // Both terms change sign with v, so a picture drawn upside down would show high values where
      // low ones belong and could not pass unnoticed.
      r.RawMap[y][x] = 80 * u * v + 40 * (3 * (u * u + v * v) - 2) * v;
    }
  // Must come before the QFont below, since Qt needs an application object before fonts can be
  // used.
  EnsureGuiApplication();
  int w, h;
  const std::string map = ReportMapImage(r, false, w, h);
  ASSERT_EQ(w, n);
  ASSERT_EQ(h, n);
  double lo = 0, hi = 0;
  ReportMapRange(r, false, lo, hi);
  // The view's map area for a picture exactly the map's size without a bar.
  const std::optional<TRgbRaster> screen = WavefrontMapPicture(r.RawMap, r.Mask, n, n, 1, QFont(), clWhite);
  // An assertion that ends the test, because the optional is dereferenced for every pixel below.
  ASSERT_TRUE(screen.has_value());
  // Counts the pixels that differ from the view's picture turned upside down. Were the map
  // symmetrical, the comparison above would also pass for a flipped picture; more than 48 * 48 / 4
  // = 576 differing pixels rule that out.
  int mirrored = 0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const std::size_t p = (static_cast<std::size_t>(y) * n + x) * 3;
      const TColor c = RgbToColor(static_cast<unsigned char>(map[p]), static_cast<unsigned char>(map[p + 1]),
                                  static_cast<unsigned char>(map[p + 2]));
      ASSERT_EQ(c, screen->Pixel(x, y)) << x << " " << y;
      mirrored += c != screen->Pixel(x, n - 1 - y) ? 1 : 0;
    }
  EXPECT_GT(mirrored, n * n / 4);  // the test map tells up from down

  const std::string fringes = ReportInterferogramImage(r, false, 555, w, h);
  // Only the wavelength is changed, so the printed interferogram has to agree with the view's
  // default settings in everything else.
  TInterferogramOptions options = DefaultInterferogramOptions();
  options.WavelengthNm = 555;
  const TRgbRaster view = InterferogramPicture(r, n, n, options, false);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) {
      const std::size_t p = (static_cast<std::size_t>(y) * n + x) * 3;
      // Comparing red alone is enough for a grey picture; the test of the zero wavefront checks
      // that the three bytes of a pixel are equal.
      ASSERT_EQ(static_cast<unsigned char>(fringes[p]), ColorRed(view.Pixel(x, y))) << x << " " << y;
    }
}

TEST(ReportGraphics, FilteredMapOfAnotherSizeFallsBackToTheRawMap) {
  TWavefrontResult r = DiscResult(12, 5);
  r.RawMap.Fill(3);
  // The filtered map is 10 x 10 against a raw map of 12 x 12, so its samples do not match the
  // mask's.
  r.FilteredMap.Assign(10, 10, 100.0);
  double lo, hi;
  ReportMapRange(r, true, lo, hi);
  // The raw constant 3 widened by 0.5 gives 2.5; had the filtered map been used, the low end would
  // be 99.5.
  EXPECT_DOUBLE_EQ(lo, 2.5);
  // Compares addresses: the function returns a reference to a map inside the result, not a copy,
  // so the result must outlive it.
  EXPECT_EQ(&SelectReportMap(r, true), &r.RawMap);
  r.FilteredMap.Assign(12, 12, 100.0);
  EXPECT_EQ(&SelectReportMap(r, true), &r.FilteredMap);
  EXPECT_EQ(&SelectReportMap(r, false), &r.RawMap);
}

TEST(ReportGraphics, SingleSamplePupil) {
  // One sample is enough for the map picture, but the other three calls refuse it. The
  // interferogram and the profile then use the wording of an empty mask, and the MTF says the mask
  // is too small.
  const TWavefrontResult r = ResultWithPupil(5, 5, {{2, 2}}, 7);
  int w, h;
  EXPECT_NO_THROW(ReportMapImage(r, false, w, h));
  EXPECT_EQ(Message([&] { ReportInterferogramImage(r, false, 550, w, h); }), "The pupil mask is empty.");
  TDoubleVector f, t, m, p, v;
  EXPECT_EQ(Message([&] { PupilAutocorrelationMtf(r, false, 550, f, t, m); }),
            "The pupil mask is too small for MTF calculation.");
  double lo, hi;
  EXPECT_EQ(Message([&] { ReportHorizontalProfile(r, false, p, v, lo, hi); }),
            "The pupil mask is empty for the horizontal profile.");
  // A call that throws has put nothing into its output vectors, so a caller does not find a
  // half-filled curve.
  EXPECT_TRUE(f.empty() && t.empty() && m.empty() && p.empty() && v.empty());
}

TEST(ReportGraphics, MissingMapOrPupil) {
  TWavefrontResult none;
  int w, h;
  double lo, hi;
  TDoubleVector a, b, c;
  // With neither map nor mask, the message shows which is checked first: the picture names the
  // map, while the range names the pupil.
  EXPECT_EQ(Message([&] { ReportMapImage(none, false, w, h); }), "The wavefront map is unavailable.");
  EXPECT_EQ(Message([&] { ReportMapRange(none, false, lo, hi); }), "The pupil mask is empty.");
  EXPECT_EQ(Message([&] { ReportInterferogramImage(none, false, 550, w, h); }),
            "The wavefront for the interferogram is unavailable.");
  EXPECT_EQ(Message([&] { PupilAutocorrelationMtf(none, false, 550, a, b, c); }),
            "The wavefront for MTF is unavailable.");
  EXPECT_EQ(Message([&] { ReportHorizontalProfile(none, false, a, b, lo, hi); }),
            "The wavefront for the profile is unavailable.");
  // Here the map exists and only the pupil has no samples, so the checks on the map pass and the
  // message changes to the one about the mask.
  const TWavefrontResult empty = ResultWithPupil(8, 8, {});
  EXPECT_EQ(Message([&] { ReportMapImage(empty, false, w, h); }), "The pupil mask is empty.");
  EXPECT_EQ(Message([&] { PupilAutocorrelationMtf(empty, false, 550, a, b, c); }), "The pupil mask is empty.");
  // Every profile sample not finite.
  TWavefrontResult nan = DiscResult(9, 4);
  // The pupil is a proper disc, so a row can be chosen; the failure comes only once no finite
  // value is found in it.
  nan.RawMap.Fill(std::nan(""));
  EXPECT_EQ(Message([&] { ReportHorizontalProfile(nan, false, a, b, lo, hi); }),
            "The wavefront profile does not have valid samples.");
}

TEST(ReportGraphics, InterferogramOfAZeroWavefrontHasFiveVerticalFringes) {
  // Centre and radius are both 50, so the pupil's middle row runs from column 0 to column 100 and
  // the fringe positions are whole columns.
  const TWavefrontResult r = DiscResult(101, 50);
  int w, h;
  const std::string px = ReportInterferogramImage(r, false, 0, w, h);
  int lo = 255, hi = 0;
  for (int row = 0; row < h; ++row)
    for (int col = 0; col < w; ++col) {
      const std::size_t p = (static_cast<std::size_t>(row) * w + col) * 3;
      const int v = static_cast<unsigned char>(px[p]);
      EXPECT_EQ(px[p], px[p + 1]);
      EXPECT_EQ(px[p], px[p + 2]);
      if (!r.Mask[row][col]) {
        EXPECT_EQ(v, 0);
        continue;
      }
      lo = std::min(lo, v);
      hi = std::max(hi, v);
      // Vertical fringes: the centre row's level in every pupil row.
      EXPECT_EQ(v, static_cast<unsigned char>(px[(static_cast<std::size_t>(50) * w + col) * 3])) << row << " " << col;
    }
  // The fringes stay between 6 and 249, so even the darkest of them differs from the 0 of the
  // masked surroundings.
  EXPECT_EQ(lo, 6);
  EXPECT_EQ(hi, 249);
  // Along the centre row: cos(10 pi (c - 50) / 100) has its maxima at c = 50 + 20 k, five across the diameter.
  int brightest = 0;
  // The maxima are at columns 10, 30, 50, 70 and 90. One column to the side the cosine is already
  // down to 0.951 and the level is below 249, so each fringe counts once.
  for (int col = 0; col < w; ++col) brightest += static_cast<unsigned char>(px[(50 * w + col) * 3]) == 249 ? 1 : 0;
  EXPECT_EQ(brightest, 5);
  // A wavelength of 0 means 555 nm.
  TWavefrontResult tilted = DiscResult(21, 10);
  // A tilt is needed here: a zero wavefront adds no phase at any wavelength, so all three pictures
  // would be the same.
  for (int row = 0; row < 21; ++row)
    for (int col = 0; col < 21; ++col) tilted.RawMap[row][col] = 13.7 * col;
  EXPECT_EQ(ReportInterferogramImage(tilted, false, 0, w, h), ReportInterferogramImage(tilted, false, 555, w, h));
  EXPECT_NE(ReportInterferogramImage(tilted, false, 500, w, h), ReportInterferogramImage(tilted, false, 555, w, h));
}

TEST(ReportGraphics, MtfOfAFlatWavefront) {
  const TWavefrontResult r = DiscResult(40, 18);
  TDoubleVector f, t, m;
  PupilAutocorrelationMtf(r, false, 550, f, t, m);
  ASSERT_EQ(f.size(), 101u);
  // The frequency steps pass through single precision, so the expected value is 0.01f widened to
  // double; comparing with 0.01 would fail.
  EXPECT_EQ(f[1], static_cast<double>(0.01f));
  EXPECT_EQ(f[100], 1.0);
  EXPECT_EQ(t[0], 1.0);
  EXPECT_EQ(m[0], 1.0);
  // A flat wavefront loses no contrast, so the measured curve must lie on the theoretical one at
  // all 101 frequencies.
  for (std::size_t j = 0; j < f.size(); ++j) EXPECT_DOUBLE_EQ(m[j], t[j]) << j;
  EXPECT_LT(t[100], 0.02);
  // The theoretical curve of a clear circular pupil: its normalised overlap area
  // (2/pi)(acos u - u sqrt(1 - u^2)), to the accuracy a 36-sample disc allows.
  const double u = 0.5;
  // At u = 0.5 the formula gives 0.6366 * (1.0472 - 0.4330) = 0.391.
  EXPECT_NEAR(t[50], 2 / M_PI * (std::acos(u) - u * std::sqrt(1 - u * u)), 0.03);
  // An aberrated wavefront lowers the measured curve below the theoretical one.
  TWavefrontResult a = r;
  // A bowl-shaped error about the centre 19.5. At the pupil's edge, 18 samples out, it reaches
  // 0.002 * 324 / 3 = 0.216 of the 550 nm wavelength, enough to lower the curve clearly.
  for (int row = 0; row < 40; ++row)
    for (int col = 0; col < 40; ++col)
      a.RawMap[row][col] = 0.002 * ((row - 19.5) * (row - 19.5) + (col - 19.5) * (col - 19.5)) * 550 / 3;
  TDoubleVector f2, t2, m2;
  PupilAutocorrelationMtf(a, false, 550, f2, t2, m2);
  EXPECT_LT(m2[30], t2[30] - 0.05);
}

TEST(ReportGraphics, ProfileRowChoice) {
  // The profile takes the row with the most pupil samples among those up to three rows from the
  // centre, clipped to the map. The cases cover clipping, a longer row just out of reach, and a
  // tie.
  struct TCase {
    int height;
    int longRow, longCount;  // a long row the search must or must not see
    int shortRow, shortCount;
    int expectedRow;
  } cases[] = {
      {6, 5, 9, 2, 4, 5},  // centre 2 (2.5 rounds to even), rows 0..5 searched
      {8, 0, 9, 7, 4, 7},  // centre 4 (3.5 rounds to even), rows 1..7: row 0 is not searched
      {8, 2, 5, 6, 5, 2},  // a tie: the lower row wins
  };
  for (const TCase& c : cases) {
    std::vector<std::pair<int, int>> pupil;
    // The two rows start at different columns, 1 and 3, and the longest ends at column 9, inside
    // the width of 12.
    for (int k = 0; k < c.longCount; ++k) pupil.push_back({1 + k, c.longRow});
    for (int k = 0; k < c.shortCount; ++k) pupil.push_back({3 + k, c.shortRow});
    TWavefrontResult r = ResultWithPupil(12, c.height, pupil);
    for (int row = 0; row < c.height; ++row)
      for (int col = 0; col < 12; ++col) r.RawMap[row][col] = 100 * row + col;
    TDoubleVector p, v;
    double lo, hi;
    ReportHorizontalProfile(r, false, p, v, lo, hi);
    ASSERT_FALSE(v.empty());
    EXPECT_EQ(static_cast<int>(v[0]) / 100, c.expectedRow) << c.height;
    // Positions are scaled to the chosen row's own samples, so they run from -1 to 1 whatever its
    // length or place in the map.
    EXPECT_DOUBLE_EQ(p.front(), -1.0);
    EXPECT_DOUBLE_EQ(p.back(), 1.0);
  }
}

TEST(ReportGraphics, ProfileWithObstructionDrawsTwoSegments) {
  TWavefrontResult r = DiscResult(41, 20, 0.3);
  for (int row = 0; row < 41; ++row)
    for (int col = 0; col < 41; ++col) r.RawMap[row][col] = col - 20.0;
  TDoubleVector p, v;
  double lo, hi;
  ReportHorizontalProfile(r, false, p, v, lo, hi);
  // The samples in the hole stay in the vectors as NaN, which is why there are 41. Dropping them
  // would close the gap and join the two halves with a line.
  ASSERT_EQ(p.size(), 41u);
  EXPECT_DOUBLE_EQ(lo, -20);
  EXPECT_DOUBLE_EQ(hi, 20);
  EXPECT_TRUE(std::isnan(v[20]));
  EXPECT_DOUBLE_EQ(v[0], -20);
  std::string c;
  DrawReportProfileChart(c, p, v, lo, hi, 74, 105, 465, 220);
  const auto lines = ContentLines(c);
  // Each unbroken run of finite values ends with its own S, so one hole in the middle gives two
  // strokes. The zero line's stroke is part of a longer line and is not counted.
  EXPECT_EQ(CountLines(lines, "S"), 2);
  // The zero line lies half-way up: 105 + 20 * 220 / 40 = 215.
  EXPECT_TRUE(HasLine(lines, "0.45 G 0.7 w [3 3] 0 d 74.0000 215.0000 m 539.0000 215.0000 l S [] 0 d"));
  EXPECT_TRUE(HasLine(lines, "74.0000 105.0000 m"));   // first sample at the lower-left corner
  EXPECT_TRUE(HasLine(lines, "539.0000 325.0000 l"));  // last at the upper-right corner
  EXPECT_EQ(lines.back(), "1 w");
}

TEST(ReportGraphics, LoneProfileSampleAndRangeWithoutZero) {
  const TDoubleVector p = {-1, -0.5, 0, 0.5, 1};
  const TDoubleVector v = {std::nan(""), 3, std::nan(""), 4, 5};
  std::string c;
  DrawReportProfileChart(c, p, v, 2, 6, 0, 0, 100, 40);
  // Position -0.5 lies a quarter of the way along the width, at x = 25, and value 3 a quarter of
  // the way up the range 2..6, at y = 40 / 4 = 10.
  auto lines = ContentLines(c);
  // A lone point opens a segment and closes it at once; then a two-point segment.
  const std::string lone = "25.0000 10.0000 m";
  auto it = std::find(lines.begin(), lines.end(), lone);
  ASSERT_NE(it, lines.end());
  EXPECT_EQ(*(it + 1), "S");
  EXPECT_EQ(*(it + 2), "75.0000 20.0000 m");
  EXPECT_EQ(*(it + 3), "100.0000 30.0000 l");
  EXPECT_EQ(*(it + 4), "S");
  // The range 2..6 does not hold zero: no zero line.
  for (const std::string& l : lines) EXPECT_EQ(l.find("[3 3] 0 d"), std::string::npos) << l;
}

TEST(ReportGraphics, ColourBarOperators) {
  std::string c;
  DrawColourBar(c, -10, 40, 278, 207, 14, 230);
  const auto lines = ContentLines(c);
  ASSERT_GE(lines.size(), 96u);
  // The strip's height of 2.6458 is 230 / 96 = 2.3958 plus 0.25.
  EXPECT_EQ(lines[0], "0.0000 0.0000 1.0000 rg 278.0000 207.0000 14.0000 2.6458 re f");
  EXPECT_EQ(lines[95], "1.0000 0.0000 0.0000 rg 278.0000 437.0000 14.0000 2.6458 re f");
  // The strips leave their last fill colour set, so black and a solid line are restored before the
  // frame, ticks and labels are drawn.
  EXPECT_EQ(lines[96], "0 0 0 rg 0 0 0 RG [] 0 d");
  EXPECT_EQ(lines[97], "0.7 w 278.0000 207.0000 14.0000 230.0000 re S");
  EXPECT_EQ(lines[98], "0.7 w 292.0000 207.0000 m 296.0000 207.0000 l S");
  // Zero lies 10 / 50 of the way up: 207 + 46 = 253, less 3 for the baseline.
  EXPECT_TRUE(HasLine(lines, "BT /F1 7.0000 Tf 299.0000 250.0000 Td (" + FormatFloat("0.0", 0.0) + ") Tj ET"));
  EXPECT_TRUE(HasLine(lines, "BT /F1 7.0000 Tf 277.0000 445.0000 Td (nm) Tj ET"));
  int ticks = 0;
  // Searching backwards from position 0 can match only at the start of the line. Ticks start at
  // the bar's right edge, 278 + 14 = 292, while the frame starts at 278 and is left out.
  for (const std::string& l : lines) ticks += l.rfind("0.7 w 292.0000 ", 0) == 0 ? 1 : 0;
  EXPECT_EQ(ticks, 6);
}

TEST(ReportGraphics, MtfChartOperators) {
  TDoubleVector f = {0, 0.5, 1}, t = {1, 0.4, 0}, m = {1, 0.2, 0};
  std::string c;
  DrawReportMtfChart(c, f, t, m, 74, 465, 465, 225);
  const auto lines = ContentLines(c);
  EXPECT_TRUE(HasLine(lines, "1 1 1 rg 74.0000 465.0000 465.0000 225.0000 re f"));
  EXPECT_TRUE(HasLine(lines, "0.88 G 0.4 w"));
  // A tenth of the width: 74 + 46.5 = 120.5, up to 465 + 225 = 690.
  EXPECT_TRUE(HasLine(lines, "120.5000 465.0000 m 120.5000 690.0000 l S"));  // second vertical grid line
  EXPECT_TRUE(HasLine(lines, "1 w 74.0000 465.0000 m 539.0000 465.0000 l 539.0000 690.0000 l 74.0000 690.0000 l h S"));
  EXPECT_TRUE(HasLine(lines, "BT /F1 8.0000 Tf 230.5000 432.0000 Td (Normalized spatial frequency) Tj ET"));
  EXPECT_TRUE(HasLine(lines, "BT /F1 8.0000 Tf 50.0000 694.0000 Td (MTF) Tj ET"));
  const auto dashed = std::find(lines.begin(), lines.end(), "0 0.25 0.90 RG 1.5 w [5 3] 0 d");
  ASSERT_NE(dashed, lines.end());
  EXPECT_EQ(*(dashed + 1), "74.0000 690.0000 m");
  // Frequency 0.5 gives 74 + 232.5 = 306.5 and contrast 0.4 gives 465 + 90 = 555. The measured
  // curve's 0.2 gives 510 at the same x.
  EXPECT_EQ(*(dashed + 2), "306.5000 555.0000 l");
  EXPECT_EQ(*(dashed + 3), "539.0000 465.0000 l");
  EXPECT_EQ(*(dashed + 4), "S");
  EXPECT_EQ(*(dashed + 5), "0.90 0 0 RG 1.7 w [] 0 d");
  EXPECT_EQ(*(dashed + 7), "306.5000 510.0000 l");
  // The legend repeats each curve's colour, width and dashes, so a change to a curve's style must
  // be made here as well.
  EXPECT_TRUE(HasLine(lines, "0 0.25 0.90 RG 1.5 w [5 3] 0 d 86.0000 714.0000 m 117.0000 714.0000 l S"));
  EXPECT_TRUE(HasLine(lines, "0.90 0 0 RG 1.7 w [] 0 d 427.0000 714.0000 m 458.0000 714.0000 l S"));
  EXPECT_TRUE(HasLine(lines, "BT /F1 8.0000 Tf 122.0000 710.0000 Td (theoretical) Tj ET"));
  EXPECT_TRUE(HasLine(lines, "BT /F1 8.0000 Tf 463.0000 710.0000 Td (measured) Tj ET"));
  EXPECT_EQ(lines.back(), "BT /F1 8.0000 Tf 463.0000 710.0000 Td (measured) Tj ET");
}

TEST(ReportGraphics, TickLabelsUseTheUsersSeparator) {
  const char old = DisplayDecimalSeparator();
  SetDisplayDecimalSeparator(',');
  std::string c;
  DrawReportMtfChart(c, {0, 1}, {1, 0}, {1, 0}, 10, 10, 100, 100);
  // The separator is shared by the whole process, so it is put back before any check, and later
  // tests see the old one.
  SetDisplayDecimalSeparator(old);
  const auto lines = ContentLines(c);
  // The tick at 0.3 is at 10 + 30 = 40 on both axes. The label below starts 7 to its left, and the
  // one at the side has its baseline 3 lower. Labels lie outside the plot area, hence the negative
  // coordinates.
  EXPECT_TRUE(HasLine(lines, "BT /F1 7.0000 Tf 33.0000 -6.0000 Td (0,3) Tj ET"));
  EXPECT_TRUE(HasLine(lines, "BT /F1 7.0000 Tf -15.0000 37.0000 Td (0,3) Tj ET"));
}

}  // namespace
