/*
 * Checks the .wft text export in two ways: byte for byte against a stored file, and by reading
 * exports back through a strict parser defined here. ParseWft splits the text at CR LF, then takes
 * size, values, ellipses and mirror data in that order and stops at the first deviation with a
 * reason in Error. The tests therefore assert that Error is empty before they trust the parsed
 * numbers. SmallResult and SmallGeometry give a 3 x 2 map with one masked and one NaN sample, and
 * tests change single fields of them to reach one check at a time.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/DftFringeExport.h"
#include "tests/presentation/PresentationTestSupport.h"
#include "tests/support/TestHelpers.h"

namespace {

// Reads a .wft file the way DFTFringe does: width and height, one value per
// line with the bottom row first, the ellipse lines split on single blanks,
// then DIAM, ROC and Lambda. Any deviation fails the parse with a reason.
struct TParsedWft {
  int Width = 0, Height = 0;
  TDoubleImage Waves;  // back in our row order (row 0 at the top)
  // File order: centre x, centre y, then the two radii, for example 1, 0.5, 1.1, 1.1 when the
  // outer radius is 1.6.
  double Outside[4] = {}, Obstruction[4] = {};
  bool HasObstruction = false;
  double Diam = 0, Roc = 0, Lambda = 0;
  // False both when the optional line after Lambda is absent and when it holds some other text.
  bool NullMarker = false;
  // Empty means the whole text was consumed. After a failure the other fields hold whatever was
  // read before it.
  std::string Error;
};

// from_chars ignores the locale and skips no leading blanks. Comparing r.ptr with the end also
// refuses trailing characters, so "1.5 " fails.
bool ParseNumber(const std::string& s, double& v) {
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Each blank ends a token, so "a  b" with two blanks gives three tokens, the middle one empty. The
// token counts tested by the callers then refuse doubled, leading and trailing blanks.
std::vector<std::string> SplitSingleBlanks(const std::string& line) {
  std::vector<std::string> out;
  std::string::size_type start = 0;
  while (true) {
    const auto p = line.find(' ', start);
    out.push_back(line.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

TParsedWft ParseWft(const std::string& text) {
  TParsedWft w;
  std::vector<std::string> lines;
  std::string::size_type start = 0;
  // A text that ends in CR LF leaves start at text.size(), so no empty last line is added.
  while (start < text.size()) {
    const auto p = text.find("\r\n", start);
    if (p == std::string::npos) {
      w.Error = "last line without CR LF";
      return w;
    }
    lines.push_back(text.substr(start, p - start));
    start = p + 2;
  }
  // Splitting at the pair leaves a lone CR or LF inside a line: "1\n2\r\n" arrives here as the
  // single line "1\n2".
  for (const auto& l : lines)
    if (l.find('\r') != std::string::npos || l.find('\n') != std::string::npos) {
      w.Error = "stray line break";
      return w;
    }
  if (lines.size() < 2) {
    w.Error = "no size";
    return w;
  }
  w.Width = std::stoi(lines[0]);
  w.Height = std::stoi(lines[1]);
  const std::size_t count = static_cast<std::size_t>(w.Width) * w.Height;
  // The 4 counts the lines required after the values: outside ellipse, DIAM, ROC and Lambda. A 3 x
  // 2 map so needs at least 2 + 6 + 4 = 12 lines; obstruction and marker come on top.
  if (lines.size() < 2 + count + 4) {
    w.Error = "too few lines";
    return w;
  }
  w.Waves.Assign(w.Width, w.Height, 0.0);
  std::size_t k = 2;
  // Rows are filled from the last one up, so for a 3 x 2 map the first value line lands in
  // Waves[1][0].
  for (int row = w.Height - 1; row >= 0; --row)
    for (int col = 0; col < w.Width; ++col)
      if (!ParseNumber(lines[k++], w.Waves[row][col])) {
        w.Error = "bad value line " + std::to_string(k);
        return w;
      }
  // Needs exactly six tokens: the given word, "ellipse" and four numbers. On failure out may be
  // partly filled.
  auto ellipse = [&](const std::string& line, const char* word, double* out) {
    const auto t = SplitSingleBlanks(line);
    if (t.size() != 6 || t[0] != word || t[1] != "ellipse") return false;
    for (int i = 0; i < 4; ++i)
      if (!ParseNumber(t[2 + i], out[i])) return false;
    return true;
  };
  if (!ellipse(lines[k++], "outside", w.Outside)) {
    w.Error = "bad outside ellipse";
    return w;
  }
  // Looks at the line without advancing k, because the obstruction is optional and DIAM may stand
  // here instead.
  if (lines[k].rfind("obstruction", 0) == 0) {
    w.HasObstruction = true;
    if (!ellipse(lines[k++], "obstruction", w.Obstruction)) {
      w.Error = "bad obstruction ellipse";
      return w;
    }
  }
  auto keyed = [&](const char* key, double& v) {
    const auto t = SplitSingleBlanks(lines[k++]);
    return t.size() == 2 && t[0] == key && ParseNumber(t[1], v);
  };
  // Each keyed call consumes one line and || evaluates from left to right, so the three keys are
  // accepted in this order alone.
  if (!keyed("DIAM", w.Diam) || !keyed("ROC", w.Roc) || !keyed("Lambda", w.Lambda)) {
    w.Error = "bad mirror data";
    return w;
  }
  if (k < lines.size()) w.NullMarker = lines[k++] == "Do Not use null1";
  if (k != lines.size()) w.Error = "trailing lines";
  return w;
}

// The outer radius is written 0.5 smaller, 2.6 - 0.5 = 2.1. The obstruction keeps its share of the
// pupil, 1.3 / 2.6 = 0.5, and becomes 1.05.
TDftFringeGeometry SmallGeometry() {
  TDftFringeGeometry g;
  g.DiameterMm = 200;
  g.RocMm = 2400;
  g.WavelengthNm = 500;
  g.CentreX = 1;
  g.CentreY = 0.5;
  g.OuterRadiusPx = 2.6;
  g.ObstructionCentreX = 1;
  g.ObstructionCentreY = 0.5;
  g.ObstructionRadiusPx = 1.3;
  g.UseFilteredMap = false;
  g.WriteNullMarker = true;
  return g;
}

// Heights in nm, divided by the 500 nm wavelength on export: 250 gives 0.5, -125 gives -0.25 and
// 37.5 gives 0.075. FilteredMap stays empty, so this result can be exported only with
// UseFilteredMap off.
TWavefrontResult SmallResult() {
  TWavefrontResult r;
  r.RawMap.Assign(3, 2, 0.0);
  r.Mask.Assign(3, 2, 1);
  r.RawMap[0][0] = 250;
  r.RawMap[0][1] = -125;
  r.RawMap[0][2] = 999;  // outside the pupil
  r.Mask[0][2] = 0;
  r.RawMap[1][0] = std::nan("");  // inside: written as 0
  r.RawMap[1][1] = 1000;
  r.RawMap[1][2] = 37.5;
  return r;
}

TEST(DftFringe, DftNumberTable) {
  // -1e-12 rounds to zero and must lose its minus sign. 0.00048828125 has a 5 as its eleventh and
  // last decimal; rounding half to even would end in 2812 instead of 2813.
  const struct {
    double v;
    const char* text;
  } cases[] = {{555, "555.0000000000"},
               {0, "0.0000000000"},
               {-0.25, "-0.2500000000"},
               {1.0 / 3, "0.3333333333"},
               {2.0 / 3, "0.6666666667"},
               {-1e-12, "0.0000000000"},
               {123456789.5, "123456789.5000000000"},
               {0.00048828125, "0.0004882813"}};  // an exact tie rounds away
  for (const auto& c : cases) EXPECT_EQ(DftNumber(c.v), c.text) << c.v;
  // Every value is written as the general formatter writes "%.10f".
  std::mt19937_64 gen(7);
  // With the exponents -14 to 12 the magnitudes reach from tiny fractions up to 4096.
  std::uniform_real_distribution<double> mantissa(-1, 1);
  std::uniform_int_distribution<int> exponent(-14, 12);
  for (int i = 0; i < 20000; ++i) {
    const double v = std::ldexp(mantissa(gen), exponent(gen));
    ASSERT_EQ(DftNumber(v), FmtC("%.10f", v)) << v;
  }
  // k / 2048 is exact in binary, and for odd k its eleventh and last decimal is 5, so every odd k
  // is a true tie, tested with both signs.
  for (int k = -5000; k <= 5000; ++k) ASSERT_EQ(DftNumber(k / 2048.0), FmtC("%.10f", k / 2048.0)) << k;
}

TEST(DftFringe, GoldenFileByteForByte) {
  TTempDir dir;
  const std::string file = dir.File("small.wft");
  WriteDftFringeFile(file, SmallResult(), SmallGeometry());
  const std::string golden = ReadWholeFile(SourceDir() + "/tests/presentation/data/small_map.wft");
  ASSERT_FALSE(golden.empty());
  EXPECT_EQ(ReadWholeFile(file), golden);
  EXPECT_FALSE(std::filesystem::exists(file + ".tmp"));

  // The stored text itself is parsed, which also holds the golden file to the format.
  const TParsedWft w = ParseWft(golden);
  ASSERT_EQ(w.Error, "");
  EXPECT_EQ(w.Width, 3);
  EXPECT_EQ(w.Height, 2);
  EXPECT_EQ(w.Waves[1][1], 2.0);  // 1000 nm / 500 nm
  EXPECT_EQ(w.Waves[0][1], -0.25);
  EXPECT_EQ(w.Waves[0][2], 0.0);  // outside
  EXPECT_EQ(w.Waves[1][0], 0.0);  // NaN
  // Exact comparison works because the text 2.1000000000 and the literal 2.1 convert to the same
  // double.
  EXPECT_EQ(w.Outside[2], 2.1);
  EXPECT_EQ(w.Obstruction[3], 1.05);
  EXPECT_EQ(w.Diam, 200);
  EXPECT_EQ(w.Roc, 2400);
  EXPECT_EQ(w.Lambda, 500);
  EXPECT_TRUE(w.NullMarker);
}

TEST(DftFringe, RoundTripOfAResultThroughTheReader) {
  const TWavefrontResult r = SyntheticDefocusComaResult(40, 0.3, 70, -25);
  TInstrumentParams inst;
  inst.ApertureMm = 254;
  inst.FocalLengthMm = 1200;
  inst.WavelengthNm = 550;
  TPairGeometry pg;
  pg.DiscRadiusPx = 17;
  pg.Obstruction = 0.3;
  TDftFringeGeometry g;
  BuildDftFringeGeometry(g, r, inst, pg);
  // Twice the focal length of 1200. The centre below is (40 - 1) / 2 = 19.5.
  EXPECT_EQ(g.RocMm, 2400);
  EXPECT_EQ(g.CentreX, 19.5);
  EXPECT_TRUE(g.UseFilteredMap && g.Autocollimation && g.WriteNullMarker);
  TTempDir dir;
  const std::string file = dir.File("wavefront.wft");
  WriteDftFringeFile(file, r, g);
  const TParsedWft w = ParseWft(ReadWholeFile(file));
  ASSERT_EQ(w.Error, "");
  ASSERT_EQ(w.Width, 40);
  ASSERT_EQ(w.Height, 40);
  for (int y = 0; y < 40; ++y)
    for (int x = 0; x < 40; ++x) {
      const double expected = r.Mask[y][x] ? r.FilteredMap[y][x] / 550 : 0;
      // Half a unit of the tenth decimal, the largest error that rounding the text can cause.
      ASSERT_NEAR(w.Waves[y][x], expected, 5e-11) << x << "," << y;
    }
  EXPECT_NEAR(w.Outside[2], g.OuterRadiusPx - 0.5, 1e-10);
  ASSERT_TRUE(w.HasObstruction);
  EXPECT_NEAR(w.Obstruction[2], 0.3 * (g.OuterRadiusPx - 0.5), 1e-10);
  EXPECT_EQ(w.Lambda, 550);
  EXPECT_EQ(w.Diam, 254);

  // Without the marker and without an obstruction the file ends at Lambda.
  g.WriteNullMarker = false;
  g.ObstructionRadiusPx = 0;
  WriteDftFringeFile(file, r, g);
  const TParsedWft w2 = ParseWft(ReadWholeFile(file));
  ASSERT_EQ(w2.Error, "");
  EXPECT_FALSE(w2.HasObstruction);
  EXPECT_FALSE(w2.NullMarker);
}

// The outer radius is the distance from the map centre to the one masked sample, sqrt(39.5² +
// 0.5²).
TEST(DftFringe, GeometryOfAResult) {
  TWavefrontResult r;
  r.RawMap.Assign(100, 100, 0.0);
  r.Mask.Assign(100, 100, 0);
  r.Mask[49][10] = 1;  // 39.5 columns and 0.5 rows from the centre
  TPairGeometry pg;
  pg.DiscRadiusPx = 33;
  TInstrumentParams inst;
  // Ratios of 0, below 0, and 1 or more all mean no obstruction; 0.25 is taken as a share of the
  // outer radius.
  const struct {
    double obstruction;
    double expected;
  } obs[] = {{0, 0}, {1, 0}, {1.5, 0}, {-0.2, 0}, {0.25, 0.25}};
  for (const auto& o : obs) {
    pg.Obstruction = o.obstruction;
    TDftFringeGeometry g;
    BuildDftFringeGeometry(g, r, inst, pg);
    EXPECT_EQ(g.CentreX, 49.5);
    EXPECT_EQ(g.CentreY, 49.5);
    EXPECT_DOUBLE_EQ(g.OuterRadiusPx, std::sqrt(39.5 * 39.5 + 0.25));
    EXPECT_DOUBLE_EQ(g.ObstructionRadiusPx, o.expected * g.OuterRadiusPx);
  }
  // A mask of another size: the disc radius of the pair.
  r.Mask.Assign(99, 100, 1);
  TDftFringeGeometry g;
  BuildDftFringeGeometry(g, r, inst, pg);
  EXPECT_EQ(g.OuterRadiusPx, 33);
}

TEST(DftFringe, ChecksInOrderAndNoFileOnFailure) {
  TTempDir dir;
  const std::string file = dir.File("keep.wft");
  WriteWholeFile(file, "earlier export");
  const TWavefrontResult r = SmallResult();
  // Returns the error text, or "written" when nothing was thrown, so a check that fails to fire
  // shows up as a plain text mismatch.
  auto message = [&](const TWavefrontResult& res, const TDftFringeGeometry& g) {
    try {
      WriteDftFringeFile(file, res, g);
    } catch (const EKelvoError& e) {
      return std::string(e.what());
    }
    return std::string("written");
  };
  TDftFringeGeometry g = SmallGeometry();
  g.WavelengthNm = 0;
  g.OuterRadiusPx = 0;  // the first failing check wins
  EXPECT_EQ(message(r, g), "Wavelength must be greater than zero for DFTFringe export.");
  g = SmallGeometry();
  g.OuterRadiusPx = -1;
  EXPECT_EQ(message(r, g), "The outer pupil radius must be greater than zero.");
  // 1.5 leaves a radius of 1.0 after the 0.5 is taken off and is refused, while 1.6 further down
  // leaves 1.1 and passes.
  g.OuterRadiusPx = 1.5;
  EXPECT_EQ(message(r, g), "The outer pupil radius is too small for DFTFringe export.");
  g = SmallGeometry();
  g.DiameterMm = 0;
  EXPECT_EQ(message(r, g), "The mirror/aperture diameter must be greater than zero.");
  g = SmallGeometry();
  TWavefrontResult narrow;
  narrow.RawMap.Assign(1, 5, 0.0);
  narrow.Mask.Assign(1, 5, 1);
  EXPECT_EQ(message(narrow, g), "The wavefront map is unavailable or has invalid dimensions.");
  g.UseFilteredMap = true;  // RawMap present, FilteredMap empty
  EXPECT_EQ(message(r, g), "The wavefront map is unavailable or has invalid dimensions.");
  g.UseFilteredMap = false;
  TWavefrontResult shortMask = r;
  shortMask.Mask.Assign(2, 2, 1);
  EXPECT_EQ(message(shortMask, g), "The mask dimensions do not match the exported map.");
  g.RocMm = std::nan("");
  EXPECT_EQ(message(r, g), "The DFTFringe export data contains a value that is not a finite number.");
  // After all the refused exports the file written at the start must still hold its old content.
  EXPECT_EQ(ReadWholeFile(file), "earlier export");

  // 1.6 passes with r = 1.1.
  g = SmallGeometry();
  g.OuterRadiusPx = 1.6;
  EXPECT_EQ(message(r, g), "written");
  const TParsedWft w = ParseWft(ReadWholeFile(file));
  EXPECT_NEAR(w.Outside[2], 1.1, 1e-12);
  // The complete line must begin where the word "outside" first occurs, which pins the written
  // digits and not just a value near 1.1.
  EXPECT_EQ(ReadWholeFile(file).rfind("outside ellipse 1.0000000000 0.5000000000 1.1000000000 1.1000000000\r\n"),
            ReadWholeFile(file).find("outside"));

  // A folder that does not exist: an error, and no file appears.
  const std::string missing = dir.File("no/such/folder/x.wft");
  EXPECT_THROW(WriteDftFringeFile(missing, r, SmallGeometry()), EKelvoError);
  EXPECT_FALSE(std::filesystem::exists(missing));
  EXPECT_FALSE(std::filesystem::exists(missing + ".tmp"));
}

TEST(DftFringe, SmallestMapFirstAndLastValueLines) {
  TWavefrontResult r;
  r.RawMap.Assign(2, 2, 0.0);
  r.Mask.Assign(2, 2, 1);
  r.RawMap[1][0] = 100;  // last row, first column: the first value line
  r.RawMap[0][1] = 300;  // row 0, last column: the last value line
  TDftFringeGeometry g = SmallGeometry();
  // 6 characters hold the two size lines, and each value line takes 12 characters plus CR LF. 100
  // / 500 = 0.2 comes first and 300 / 500 = 0.6 last.
  const std::string text = DftFringeFileText(r.RawMap, r.Mask, g);
  EXPECT_EQ(text.substr(0, 6 + 14 * 4), "2\r\n2\r\n0.2000000000\r\n0.0000000000\r\n0.0000000000\r\n0.6000000000\r\n");
}

}  // namespace
