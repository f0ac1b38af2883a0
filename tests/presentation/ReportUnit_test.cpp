// The measurement report: pages and their counts, the texts of each page, the
// coefficient table over several pages, the provenance wrapping, the failures
// that leave no file, and the written document as the PDF tools see it.
#include <gtest/gtest.h>

#include <QImage>

#include <cmath>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/ReportUnit.h"
#include "tests/presentation/PresentationTestSupport.h"
#include "tests/support/FileSizeLimit.h"
#include "tests/support/PdfTools.h"
#include "tests/support/TestHelpers.h"

namespace {

namespace fs = std::filesystem;

// Runs f and returns the text of the EKelvoError it throws. Any other exception type passes
// through and fails the test, and a call that throws nothing gives an empty string, which does not
// start with any of the expected messages.
std::string Message(const std::function<void()>& f) {
  try {
    f();
  } catch (const EKelvoError& e) {
    return e.what();
  }
  return "";
}

// The content string of page k (0-based) of a report document.
std::string PageContent(const TStreamArray& objects, int k) {
  // Array index i holds PDF object i + 1. The first six entries are shared by the whole document,
  // then each page takes two: its dictionary at index 6 + 2k and its content stream at 7 + 2k. For
  // page 0 that is index 7, for page 2 index 11. The at() call throws when the page does not
  // exist.
  const std::string& body = objects.at(static_cast<std::size_t>(7 + 2 * k));
  // The marker itself is ten characters long, so adding 10 moves from its start to the first byte
  // of the content.
  const std::size_t start = body.find(">>\nstream\n") + 10;
  // The last ten characters are cut as well, the length of a line break followed by endstream.
  return body.substr(start, body.size() - start - 10);
}

std::vector<std::string> ContentLines(const std::string& content) { return Lines(content); }

// Compares whole lines, so a change of font, size, position or text makes the match fail, not only
// a missing text.
bool HasLine(const std::string& content, const std::string& line) {
  for (const std::string& l : ContentLines(content))
    if (l == line) return true;
  return false;
}

// Searching backwards from position 0 can match only at the start of the line, which makes rfind a
// starts-with test.
int CountPrefix(const std::string& content, const std::string& prefix) {
  int n = 0;
  for (const std::string& l : ContentLines(content)) n += l.rfind(prefix, 0) == 0 ? 1 : 0;
  return n;
}

// Builds the exact operator line expected for one text. TextLine(310, 702, 9, "a") gives BT /F1
// 9.0000 Tf 310.0000 702.0000 Td (a) Tj ET, and bold switches to /F2. Numbers and text go through
// the same PdfNumber and PdfEscapeText as the production code offers, so the format of the numbers
// is pinned separately by the literal lines in the separator test.
std::string TextLine(double x, double y, double size, const std::string& text, bool bold = false) {
  return std::string(bold ? "BT /F2 " : "BT /F1 ") + PdfNumber(size) + " Tf " + PdfNumber(x) + " " + PdfNumber(y) +
         " Td (" + PdfEscapeText(text) + ") Tj ET";
}

// Passing 0 as the wavelength makes the report fall back to 555 nm, which the tests on the first
// page rely on.
TInstrumentParams Instrument(double wavelength = 550) {
  TInstrumentParams i;
  i.ApertureMm = 200;
  i.FocalLengthMm = 1000;
  i.PixelSizeUm = 3.76;
  i.Binning = 1;
  i.WavelengthNm = wavelength;
  return i;
}

// Fixed figures that agree with Instrument(): 1000 / 200 gives f/5, and 2 mm of defocus at f/5
// makes a disc of 0.4 mm, or 106.4 pixels of 3.76 um. They are not recalculated when a test passes
// another wavelength.
TPairGeometry Geometry() {
  TPairGeometry g;
  g.FNumber = 5;
  g.EffectivePixelUm = 3.76;
  g.DiscDiameterPx = 106.4;
  g.DefocusMm = 2;
  g.DefocusWaves = 72.7;
  return g;
}

// A fitted result of order 8 (45 coefficients) on an obstructed pupil.
TWavefrontResult Fitted(int n = 96, int order = 8) {
  // The synthetic result supplies the raw map and the mask on an n by n grid; the fit below adds
  // the rest.
  TWavefrontResult r = SyntheticDefocusComaResult(n, 0.25, 40, 25);
  TDoubleImage modal;
  // The fit fills the coefficient list, the filtered map and both pairs of RMS and PV. An order p
  // gives (p + 1)(p + 2) / 2 coefficients: 15 for order 4, 28 for order 6, 45 for order 8. The
  // modal image is needed only as an output argument and is dropped.
  FitAnnularZernike(r.RawMap, r.Mask, TPairSolveOptions{.ZernikeOrder = order, .RemoveDefocus = false}, r.Coefficients,
                    modal, r.FilteredMap, r.ModalRmsNm, r.ModalPvNm, r.FilteredRmsNm, r.FilteredPvNm);
  return r;
}

// The result with its coefficient list replaced by count made-up modes.
TWavefrontResult WithCoefficients(int count) {
  // A small, low-order fit is enough here, because these results are used for the length of the
  // table and not for its values.
  TWavefrontResult r = Fitted(48, 4);
  // Without this the 15 fitted modes would stay in front and shift the row count.
  r.Coefficients.clear();
  // The n and m values are only table text and need not form valid Zernike pairs. Mode 7 gets n =
  // 1, m = 0 and is in use; modes 0, 3, 6 and so on are not in use.
  for (int i = 0; i < count; ++i)
    r.Coefficients.push_back({i / 5, i % 5 - 2, "mode " + std::to_string(i), 0.5 * i, i % 3 != 0});
  return r;
}

// The last line also ends in a line break. The splitter opens no extra line after it, so the
// argument equals the number of lines in the report, and 0 gives an empty text.
std::string Provenance(int lines) {
  std::string t;
  for (int i = 0; i < lines; ++i) t += "Provenance line " + std::to_string(i + 1) + "\r\n";
  return t;
}

// Composes the report in memory and writes no file. The defaults describe the plain case, filtered
// map and no map description, so a test names just the arguments it is about. The base name M42 of
// the first path matters: it becomes the heading when the title is blank.
TStreamArray Build(const TWavefrontResult& r, const std::string& provenance = "",
                   const std::string& title = "Skelvane Report", const TInstrumentParams& instrument = Instrument(),
                   const std::string& description = "", bool useFiltered = true) {
  return BuildMeasurementReport(title, "/data/M42.fits", "/data/M42_extra.fits", instrument, Geometry(), r, useFiltered,
                                provenance, description);
}

// Two pages are fixed, a table page holds 32 coefficients and a provenance page 76 lines. So 45
// coefficients with 100 lines give 2 + 2 + 2 = 6 pages, while 32 against 33 and 76 against 77 sit
// on either side of a page break.
TEST(MeasurementReport, PageCounts) {
  struct TCase {
    int coefficients, provenanceLines, pages;
  } cases[] = {{32, 0, 3}, {33, 0, 4}, {45, 100, 6}, {1, 76, 4}, {1, 77, 5}, {64, 1, 5}};
  for (const TCase& c : cases) {
    const TStreamArray objects = Build(WithCoefficients(c.coefficients), Provenance(c.provenanceLines));
    // Six shared objects plus two for each page. This has to stop the test on a mismatch, because
    // the loops below index the array by the expected page count.
    ASSERT_EQ(objects.size(), 6u + 2 * c.pages) << c.coefficients << " " << c.provenanceLines;
    const std::string footer = "/" + std::to_string(c.pages);
    for (int k = 0; k < c.pages; ++k)
      EXPECT_TRUE(HasLine(PageContent(objects, k), TextLine(510, 25, 8, "Page " + std::to_string(k + 1) + footer)))
          << k;
    std::string kids;
    // The page dictionary of page k sits at index 6 + 2k, so its object number is 7 + 2k. Each
    // entry ends in a space, also the last one before the bracket.
    for (int k = 0; k < c.pages; ++k) kids += std::to_string(7 + 2 * k) + " 0 R ";
    EXPECT_EQ(objects[1], "<< /Type /Pages /Kids [" + kids + "] /Count " + std::to_string(c.pages) + " >>");
  }
}

TEST(MeasurementReport, CoefficientTableOverTwoPages) {
  const TWavefrontResult r = Fitted();
  ASSERT_EQ(r.Coefficients.size(), 45u);
  const TStreamArray objects = Build(r, Provenance(100));
  const std::string p3 = PageContent(objects, 2), p4 = PageContent(objects, 3);
  // Each row is outlined once with this grey stroke, so counting the outlines counts the rows: 32
  // + 13 = 45.
  EXPECT_EQ(CountPrefix(p3, "0.82 G 34 "), 32);
  EXPECT_EQ(CountPrefix(p4, "0.82 G 34 "), 13);
  // Stripes on the second, fourth, ... row of each page.
  EXPECT_EQ(CountPrefix(p3, "0.96 0.97 0.98 rg 34 "), 16);
  // Thirteen rows have six even ones: 2, 4, 6, 8, 10 and 12.
  EXPECT_EQ(CountPrefix(p4, "0.96 0.97 0.98 rg 34 "), 6);
  for (const std::string& p : {p3, p4}) {
    // Rows are 18 points high and the top one starts at y = 729, so the second is at 711. The
    // striping starts again on each page; the top row has an outline but no fill.
    EXPECT_FALSE(HasLine(p, "0.96 0.97 0.98 rg 34 729.0000 527 18 re f"));
    EXPECT_TRUE(HasLine(p, "0.96 0.97 0.98 rg 34 711.0000 527 18 re f"));
    EXPECT_TRUE(HasLine(p, "0.82 G 34 729.0000 527 18 re S"));
    EXPECT_TRUE(HasLine(p, TextLine(36, 806, 16, "Zernike coefficient table  Skelvane Report", true)));
  }
  // Row 33 (the first on page 4) is coefficient 32, at the top row's place.
  const TZernikeCoefficient& z = r.Coefficients[32];
  // Row texts stand 5 points above the lower edge of their row, hence 729 + 5 = 734 for the top
  // row.
  EXPECT_TRUE(HasLine(p4, TextLine(160, 734, 8, z.Name)));
  EXPECT_TRUE(HasLine(p4, TextLine(445, 734, 8, FormatFloat("0.000000", z.ValueNm))));
  EXPECT_TRUE(HasLine(p4, TextLine(95, 734, 8, std::to_string(z.N))));
  EXPECT_TRUE(HasLine(p4, TextLine(125, 734, 8, std::to_string(z.M))));
  // Piston (not in use) regular NO, defocus (in use) bold YES.
  EXPECT_TRUE(HasLine(p3, TextLine(40, 734, 8, "NO", false)));
  // 734 - 3 * 18 = 680, so the row is number 3 counted from 0, the fourth on the page.
  EXPECT_TRUE(HasLine(p3, TextLine(40, 680, 8, "YES", true)));  // row 3: n = 2, m = -2
}

// The three figures of the first page on a result whose RMS and PV differ
// (as any real one's do): each text carries its own figure, in nm and in
// waves, at its own place.
TEST(MeasurementReport, RmsAndPvTextsCarryTheirOwnFigures) {
  TWavefrontResult r = Fitted(64, 4);
  // Both figures are overwritten after the fit with values that cannot be mistaken for one
  // another, so swapping them or printing one twice is caught.
  r.FilteredRmsNm = 12.5;
  r.FilteredPvNm = 61.25;
  // Wavelength 0 selects the 555 nm fallback, the divisor for the figures in waves.
  const std::string p1 = PageContent(Build(r, "", "Skelvane Report", Instrument(0)), 0);
  // Counts bold lines by their ending. The font size, and for two of the figures the x position,
  // stand before the compared part, so they may vary. The size test comes first because the
  // unsigned subtraction in compare would wrap around on a shorter line.
  auto count = [&](const std::string& tail) {
    int n = 0;
    for (const std::string& l : Lines(p1))
      n += l.rfind("BT /F2 ", 0) == 0 && l.size() > tail.size() &&
                   l.compare(l.size() - tail.size(), tail.size(), tail) == 0
               ? 1
               : 0;
    return n;
  };
  // 12.5 / 555 = 0.022523 waves, 61.25 / 555 = 0.110360 waves.
  EXPECT_EQ(count(" 596.0000 Td (" + PdfEscapeText("RMS: 12.500 nm (0.02252 lambda)") + ") Tj ET"), 1) << p1;
  // Expecting exactly one match also catches a figure that is drawn twice.
  EXPECT_EQ(count(" 596.0000 Td (" + PdfEscapeText("PV: 61.250 nm (0.11036 lambda)") + ") Tj ET"), 1) << p1;
}

TEST(MeasurementReport, FirstPageTexts) {
  TWavefrontResult r = Fitted(64, 4);
  // This leaves 14 of the 15 modes in use, with m = 1 of the tilt pair switched off and m = -1
  // still on.
  for (TZernikeCoefficient& z : r.Coefficients) z.Use = !(z.N == 1 && z.M == 1);  // only one tilt in use
  // The title holds nothing but blanks and a tab, which must count as no title, and the wavelength
  // 0 must be replaced by 555 nm.
  const TStreamArray objects = Build(r, "", "  \t ", Instrument(0));
  const std::string p1 = PageContent(objects, 0);
  // The content opens by setting black fill, black stroke and a solid line, so what follows does
  // not depend on the viewer's starting state.
  EXPECT_EQ(p1.rfind("0 0 0 rg 0 0 0 RG [] 0 d\n", 0), 0u);
  EXPECT_TRUE(HasLine(p1, TextLine(42, 805, 20, "Measurement report", true)));
  EXPECT_TRUE(HasLine(p1, TextLine(42, 780, 14, "M42", true)));  // blank title: the INTRA base name
  EXPECT_TRUE(HasLine(p1, TextLine(42, 761, 8, "Intra-focal file: M42.fits")));
  EXPECT_TRUE(HasLine(p1, TextLine(42, 748, 8, "Extra-focal file: M42_extra.fits")));
  EXPECT_TRUE(HasLine(p1, TextLine(310, 702, 9, "Wavelength: " + FormatFloat("0.00", 555) + " nm")));
  EXPECT_TRUE(HasLine(p1, TextLine(50, 657, 9,
                                   "Pixel: " + FormatFloat("0.000", 3.76) + " um; binning: " + FormatFloat("0.00", 1) +
                                       "; effective pixel: " + FormatFloat("0.000", 3.76) + " um")));
  // The Strehl ratio follows from the RMS as exp(-(2 pi RMS / wavelength)^2). An RMS of 12.5 nm at
  // 555 nm, for instance, gives exp(-0.0200), about 0.980.
  const double strehl = std::exp(-std::pow(2 * M_PI * r.FilteredRmsNm / 555, 2));
  // The figures' size depends on their length; the text and place do not.
  const std::string strehlTail =
      " Tf 52.0000 596.0000 Td (" + PdfEscapeText("Strehl ratio (SR): " + FormatFloat("0.00000", strehl)) + ") Tj ET";
  int strehlLines = 0;
  for (const std::string& l : Lines(p1))
    strehlLines += l.rfind("BT /F2 ", 0) == 0 && l.size() > strehlTail.size() &&
                           l.compare(l.size() - strehlTail.size(), strehlTail.size(), strehlTail) == 0
                       ? 1
                       : 0;
  // The text must occur once, in bold and at its fixed place, whatever size was chosen for it.
  EXPECT_EQ(strehlLines, 1) << strehlTail;
  // One tilt in use is enough for YES, although the other was switched off above.
  EXPECT_TRUE(HasLine(p1, TextLine(50, 507, 8, "Tilt XY: YES; Defocus: YES; Astigmatism: YES")));
  EXPECT_TRUE(HasLine(p1, TextLine(50, 521, 8, "14 of 15 coefficients used for RMS/PV/SR.")));
  EXPECT_TRUE(HasLine(p1, TextLine(50, 535, 8, "Display and optical plots: FILTERED - only modes marked YES")));
  EXPECT_TRUE(HasLine(p1, TextLine(42, 465, 11, "Wavefront map - currently selected Zernike modes", true)));
  // The results box spans y = 574 to 636 and x = 42 to 553, so the figures at y = 596 lie inside
  // it.
  EXPECT_TRUE(HasLine(p1, "0.92 0.95 0.98 rg 42 574 511 62 re f"));
  // The matrix stretches the unit square of the image to 230 by 230 points with its lower left
  // corner at (42, 207). The map therefore ends at x = 272, 6 points before the colour bar.
  EXPECT_TRUE(HasLine(p1, "q 230.0000 0 0 230.0000 42.0000 207 cm /Im1 Do Q"));
  EXPECT_TRUE(HasLine(p1, "q 230.0000 0 0 230.0000 342.0000 207 cm /Im2 Do Q"));
  EXPECT_TRUE(HasLine(p1, "0.7 w 278.0000 207.0000 14.0000 230.0000 re S"));  // the colour bar beside the map
  // Only the first page has the pictures among its resources.
  EXPECT_NE(objects[6].find("/XObject << /Im1 5 0 R /Im2 6 0 R >>"), std::string::npos);
  // Index 8 is the dictionary of the second page.
  EXPECT_EQ(objects[8].find("/XObject"), std::string::npos);
  EXPECT_EQ(objects[0], "<< /Type /Catalog /Pages 2 0 R >>");
  EXPECT_EQ(objects[2], "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica >>");
  EXPECT_EQ(objects[3], "<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica-Bold >>");
  // The pixels are stored uncompressed at three bytes each, 64 * 64 * 3 = 12288, and only the
  // header of the object is compared here.
  EXPECT_EQ(objects[4].rfind("<< /Length " + std::to_string(64 * 64 * 3) +
                                 " /Type /XObject /Subtype /Image /Width 64 /Height 64 /ColorSpace /DeviceRGB "
                                 "/BitsPerComponent 8 >>\nstream\n",
                             0),
            0u);

  // With both tilts out and the full map: NO, and the other mode text.
  for (TZernikeCoefficient& z : r.Coefficients) z.Use = z.N != 1 && z.N != 0;
  // The report reads the Use flags directly, so changing them needs no new fit. The last argument
  // selects the full map.
  const std::string full = PageContent(Build(r, "", "Skelvane Report", Instrument(), "", false), 0);
  EXPECT_TRUE(HasLine(full, TextLine(50, 507, 8, "Tilt XY: NO; Defocus: YES; Astigmatism: YES")));
  EXPECT_TRUE(HasLine(full, TextLine(42, 780, 14, "Skelvane Report", true)));
  EXPECT_TRUE(HasLine(full, TextLine(50, 535, 8, "Display and optical plots: FULL - all Zernike modes except piston")));
  EXPECT_TRUE(HasLine(full, TextLine(42, 465, 11, "Wavefront map - full Zernike map", true)));
  // A map description replaces both.
  const TStreamArray described = Build(r, "", "Skelvane Report", Instrument(), "residual - RMS 1.000 nm", true);
  // The description wins even though the filtered map is selected.
  EXPECT_TRUE(
      HasLine(PageContent(described, 0), TextLine(50, 535, 8, "Display and optical plots: residual - RMS 1.000 nm")));
  EXPECT_TRUE(HasLine(PageContent(described, 0), TextLine(42, 465, 11, "Wavefront map - selected map", true)));
  // The second page repeats the description and adds its own full stop.
  EXPECT_TRUE(
      HasLine(PageContent(described, 1),
              TextLine(42, 768, 8, "Both plots use the same currently selected wavefront: residual - RMS 1.000 nm.")));
}

TEST(MeasurementReport, TextsFollowTheUsersSeparatorAndOperatorsDoNot) {
  const char old = DisplayDecimalSeparator();
  // The separator is global state. It is put back right after the report is built, before the
  // checks, so that a failing check cannot leave the comma behind for other tests.
  SetDisplayDecimalSeparator(',');
  const TStreamArray objects = Build(Fitted(48, 4), "", "Skelvane Report", Instrument(0));
  SetDisplayDecimalSeparator(old);
  const std::string p1 = PageContent(objects, 0);
  // Written out literally instead of with TextLine: the comma may appear in the visible text, but
  // the operands before it must keep the point, since PDF syntax knows no decimal comma.
  EXPECT_TRUE(HasLine(p1, "BT /F1 9.0000 Tf 310.0000 702.0000 Td (Wavelength: 555,00 nm) Tj ET"));
  EXPECT_TRUE(HasLine(p1, "BT /F1 9.0000 Tf 50.0000 702.0000 Td (Aperture: 200,000 mm) Tj ET"));
}

TEST(MeasurementReport, SecondPage) {
  const TWavefrontResult r = Fitted(64, 6);
  const std::string p2 = PageContent(Build(r), 1);
  EXPECT_TRUE(HasLine(p2, TextLine(42, 805, 17, "MTF and horizontal wavefront profile", true)));
  EXPECT_TRUE(HasLine(p2, "1 1 1 rg 74.0000 465.0000 465.0000 225.0000 re f"));  // MTF chart
  EXPECT_TRUE(HasLine(p2, "1 1 1 rg 74.0000 105.0000 465.0000 220.0000 re f"));  // profile chart
  // The chart's top edge is 465 + 225 = 690, which stands for an MTF of 1 at frequency 0.
  EXPECT_TRUE(HasLine(p2, "74.0000 690.0000 m"));                                // both MTF curves start at 1
  TDoubleVector pos, val;
  double lo, hi;
  // Takes the range from the report's own profile function, with the filtered map that Build
  // selects by default, so the footnote is checked against the data that is plotted.
  ReportHorizontalProfile(r, true, pos, val, lo, hi);
  EXPECT_TRUE(HasLine(p2, TextLine(42, 49, 8,
                                   "Profile range: " + FormatFloat("0.000", lo) + " to " + FormatFloat("0.000", hi) +
                                       " nm; gaps correspond to the central obstruction or areas outside the mask.")));
}

TEST(MeasurementReport, ProvenancePages) {
  // Eighty short lines fill the first provenance page with 76 and leave four for the second.
  std::string text = Provenance(80);
  // 200 characters exceed the width of 125, so this line becomes two: 125 characters, then 75
  // behind an indent of four spaces.
  text += std::string(200, 'x') + "\n";
  const TStreamArray objects = Build(WithCoefficients(3), text);
  ASSERT_EQ(objects.size(), 6u + 2 * 5);  // 2 + 1 table + 2 provenance pages
  const std::string q1 = PageContent(objects, 3), q2 = PageContent(objects, 4);
  EXPECT_TRUE(HasLine(q1, TextLine(36, 806, 14, "Provenance (reproducibility)  Skelvane Report", true)));
  EXPECT_TRUE(HasLine(q1, TextLine(36, 768, 7.5, "Provenance line 1")));
  // Lines are 9.5 points apart, so the 76th and last one on the page is at 768 - 712.5 = 55.5.
  EXPECT_TRUE(HasLine(q1, TextLine(36, 768 - 75 * 9.5, 7.5, "Provenance line 76")));
  EXPECT_TRUE(HasLine(q2, TextLine(36, 768, 7.5, "Provenance line 77")));
  EXPECT_TRUE(HasLine(q2, TextLine(36, 768 - 4 * 9.5, 7.5, std::string(125, 'x'))));
  EXPECT_TRUE(HasLine(q2, TextLine(36, 768 - 5 * 9.5, 7.5, "    " + std::string(75, 'x'))));
  EXPECT_TRUE(HasLine(q2, TextLine(510, 25, 8, "Page 5/5")));
}

TEST(MeasurementReport, WrapTextLines) {
  // A line over the width is cut after its last space, provided that space stands beyond position
  // 62, half the width. The space stays with the first part. Otherwise the cut falls at 125
  // exactly, even when an earlier space exists. The strings early and at63 lie on the two sides of
  // that limit.
  const std::string longWord(200, 'a');
  std::string spaced = std::string(99, 'b') + " " + std::string(60, 'c');  // last space at 100
  std::string early = std::string(61, 'd') + " " + std::string(100, 'e');  // only space at 62
  std::string at63 = std::string(62, 'f') + " " + std::string(100, 'g');   // space at 63
  struct TCase {
    std::vector<std::string> in, out;
  } cases[] = {
      {{longWord}, {std::string(125, 'a'), "    " + std::string(75, 'a')}},
      {{spaced}, {std::string(99, 'b') + " ", "    " + std::string(60, 'c')}},
      {{early}, {early.substr(0, 125), "    " + early.substr(125)}},
      {{at63}, {at63.substr(0, 63), "    " + std::string(100, 'g')}},
      {{""}, {""}},
      {{"a\tb"}, {"a  b"}},
      {{std::string(125, 'h')}, {std::string(125, 'h')}},
      {{std::string(125, 'i') + "   \x01j"}, {std::string(125, 'i'), "    j"}},
      {{"one", "", "two"}, {"one", "", "two"}},
  };
  for (const TCase& c : cases) {
    std::vector<std::string> lines = c.in;
    // Wraps the list in place, so the case's input is copied first and remains available for the
    // failure message.
    WrapTextLines(lines, 125);
    EXPECT_EQ(lines, c.out) << c.in[0];
  }
  // A very long line: every part at most 125 characters.
  std::vector<std::string> lines = {std::string(1000, 'k')};
  WrapTextLines(lines, 125);
  // The first part takes 125 characters, the later ones 121 because the indent counts towards the
  // width. The remaining 875 characters need seven full parts and one of 28, nine lines in total.
  EXPECT_EQ(lines.size(), 9u);
  for (const std::string& l : lines) EXPECT_LE(l.size(), 125u);
}

// A CR, an LF or the pair CR LF each count as one line break. A break at the end closes its line
// and opens no further one, so a lone CR LF gives one empty line while an empty text gives none.
TEST(MeasurementReport, SplitTextLines) {
  struct TCase {
    std::string in;
    std::vector<std::string> out;
  } cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\r\nb", {"a", "b"}},
      {"a\nb\n", {"a", "b"}},
      {"a\rb", {"a", "b"}},
      {"\r\n", {""}},
      {"a\n\nb", {"a", "", "b"}},
  };
  for (const TCase& c : cases) EXPECT_EQ(SplitTextLines(c.in), c.out) << c.in;
}

TEST(MeasurementReport, ModesInUse) {
  TWavefrontResult r;
  r.Coefficients = {
      {1, -1, "tilt y", 1, true}, {1, 1, "tilt x", 1, false}, {2, 0, "defocus", 1, false}, {3, 1, "coma", 1, true}};
  // The pair (1, 1) itself is switched off, but (1, -1) is on: the sign of m does not matter, and
  // one of the two is enough.
  EXPECT_TRUE(ModeInUse(r, 1, 1));
  EXPECT_FALSE(ModeInUse(r, 2, 0));
  EXPECT_TRUE(ModeInUse(r, 3, 1));
  // A mode that is not in the list counts as not in use.
  EXPECT_FALSE(ModeInUse(r, 4, 0));
  EXPECT_EQ(CountModesInUse(r), 2);
  EXPECT_EQ(YesNoText(true), "YES");
  EXPECT_EQ(YesNoText(false), "NO");
}

TEST(MeasurementReport, FailuresLeaveNoFileAndAnOlderFileUntouched) {
  TTempDir dir;
  const std::string file = dir.File("report.pdf");
  WriteWholeFile(file, "older");
  TWavefrontResult noMap = Fitted(48, 4);
  // Mask and coefficients stay, so this result gets past the first check and fails on the absent
  // map data, with the message about the mask.
  noMap.RawMap.Clear();
  noMap.FilteredMap.Clear();
  TWavefrontResult tiny = Fitted(48, 4);
  tiny.Mask.Fill(0);
  // A single valid pixel is not empty, but leaves too little for the MTF.
  tiny.Mask[20][20] = 1;
  struct TCase {
    TWavefrontResult result;
    std::string target;
    std::string message;
  } cases[] = {
      {TWavefrontResult{}, file, "Calculate the wavefront first."},
      {noMap, file, "The pupil mask is empty."},
      {tiny, file, "The pupil mask is too small for MTF calculation."},
      {Fitted(48, 4), dir.File("older/report.pdf"), "The PDF file could not be written: "},
  };
  // A regular file with the folder's name makes the last target impossible to create, whatever
  // rights the test runs with.
  WriteWholeFile(dir.File("older"), "a file where the folder should be");
  for (const TCase& c : cases) {
    const std::string m = Message([&] {
      WriteMeasurementReport(c.target, "Skelvane Report", "i.fits", "e.fits", Instrument(), Geometry(), c.result, true,
                             "p", "");
    });
    // Only the start is compared, because the write error continues with details of the failure.
    EXPECT_EQ(m.rfind(c.message, 0), 0u) << m;
    EXPECT_EQ(ReadWholeFile(file), "older");
    // The temporary file beside the target must be gone too, or a failed attempt would leave
    // debris in the user's folder.
    EXPECT_FALSE(fs::exists(file + ".tmp"));
  }
  EXPECT_FALSE(fs::exists(dir.File("older/report.pdf")));
}

// A disk that fills up while the report is written: the file-size limit stops
// the write part of the way through.
TEST(MeasurementReport, WriteFailingMidwayKeepsTheOlderReport) {
  TTempDir dir;
  const std::string file = dir.File("report.pdf");
  WriteWholeFile(file, "older");
  // One picture of 96 by 96 pixels takes 27648 bytes, more than the 16384 allowed, so the limit is
  // certain to strike before the document is complete.
  const TWavefrontResult r = Fitted(96, 4);
  std::string m;
  {
    // The inner block ends the limit before the checks run, so it affects the report and nothing
    // written afterwards.
    TFileSizeLimit limit(16 * 1024);
    m = Message([&] {
      WriteMeasurementReport(file, "Skelvane Report", "i.fits", "e.fits", Instrument(), Geometry(), r, true, "p", "");
    });
  }
  EXPECT_EQ(m.rfind("The PDF file could not be written: ", 0), 0u) << m;
  EXPECT_EQ(ReadWholeFile(file), "older");
  EXPECT_FALSE(fs::exists(file + ".tmp"));
}

TEST(MeasurementReport, WrittenReportAsThePdfToolsSeeIt) {
  TTempDir dir;
  const std::string file = dir.File("report.pdf");
  const TWavefrontResult r = Fitted();
  std::string provenance = "Program version: 1.2.3 (test)\r\nCompute backend: CPU (FFTW)\r\n";
  // With the two lines above this makes 100 provenance lines, hence two provenance pages after two
  // table pages, six pages in total.
  provenance += Provenance(98);
  WriteMeasurementReport(file, "Skelvane Report", "/data/M42.fits", "/data/M42_extra.fits", Instrument(), Geometry(), r,
                         true, provenance, "");
  std::string log;
  EXPECT_EQ(QpdfCheck(file, log), 0) << log;
  std::string reason;
  // Checks the byte offsets of the cross-reference table directly, independently of what qpdf
  // accepts.
  EXPECT_TRUE(PdfCrossReferenceIsExact(ReadWholeFile(file), reason)) << reason;
  const std::string page1 = PdfText(file, 1);
  for (const char* text : {"Measurement report", "Skelvane Report", "Intra-focal file: M42.fits",
                           "Strehl ratio (SR):", "Interferogram from the same wavefront", "Page 1/6"})
    EXPECT_NE(page1.find(text), std::string::npos) << text << "\n" << page1;
  EXPECT_NE(page1.find(Fmt("RMS: %.3f nm", r.FilteredRmsNm)), std::string::npos) << page1;
  const std::string page2 = PdfText(file, 2);
  for (const char* text : {"MTF modulation transfer function", "Normalized spatial frequency", "theoretical",
                           "measured", "Normalized pupil position", "OPD [nm]", "Page 2/6"})
    EXPECT_NE(page2.find(text), std::string::npos) << text;
  const std::string page3 = PdfText(file, 3);
  EXPECT_NE(page3.find("Coefficient [nm]"), std::string::npos);
  for (std::size_t i = 0; i < 32; ++i) EXPECT_NE(page3.find(r.Coefficients[i].Name), std::string::npos) << i;
  // The last coefficient, index 44, belongs to the 13 rows on the second table page.
  EXPECT_NE(PdfText(file, 4).find(FormatFloat("0.000000", r.Coefficients[44].ValueNm)), std::string::npos);
  const std::string page5 = PdfText(file, 5);
  EXPECT_NE(page5.find("Provenance (reproducibility)"), std::string::npos);
  EXPECT_NE(page5.find("Compute backend: CPU (FFTW)"), std::string::npos);
  EXPECT_NE(PdfText(file, 6).find("Provenance line 98"), std::string::npos);
  EXPECT_NE(PdfText(file, 6).find("Page 6/6"), std::string::npos);
  EXPECT_EQ(RenderPdfPages(file, dir.File("page"), 40).size(), 6u);
}

TEST(MeasurementReport, TextWidthsOfTheStandardFonts) {
  // Widths are in thousandths of the font size: a Helvetica zero is 556 units wide, so 10 points
  // give 5.56. The bold font has its own table.
  EXPECT_DOUBLE_EQ(PdfTextWidth("0", 10, false), 5.56);
  EXPECT_DOUBLE_EQ(PdfTextWidth("A", 1000, true), 722);
  EXPECT_DOUBLE_EQ(PdfTextWidth("()", 1, false), 0.666);       // escaped, printed once each
  EXPECT_DOUBLE_EQ(PdfTextWidth("\u010d", 1000, false), 500);  // printed as c
  EXPECT_DOUBLE_EQ(PdfTextWidth("Wi", 1000, true), 944 + 278);
  EXPECT_DOUBLE_EQ(PdfTextWidth("", 11, true), 0);
}

// Large figures stay inside their columns and inside the page: rendered at
// 72 dpi (one pixel a point), nothing dark lies between the RMS and the PV
// column or right of the results box on the figures' line.
TEST(MeasurementReport, LargeFiguresFitTheirColumns) {
  TWavefrontResult r = Fitted(48, 4);
  r.FilteredRmsNm = 1234.567;
  r.FilteredPvNm = 98765.432;
  TTempDir dir;
  const std::string file = dir.File("large.pdf");
  WriteMeasurementReport(file, "Skelvane Report", "i.fits", "e.fits", Instrument(), Geometry(), r, true, "", "");
  // The same figures composed in memory give the operators to inspect, while the written file is
  // used for rendering.
  const std::string p1 = PageContent(Build(r), 0);
  // All three at one size below 11 points.
  std::vector<std::string> sizes;
  // The font size starts after the seven characters of the font selection and ends before Tf.
  for (const std::string& l : Lines(p1))
    if (l.find(" 596.0000 Td (") != std::string::npos) sizes.push_back(l.substr(7, l.find(" Tf ") - 7));
  ASSERT_EQ(sizes.size(), 3u);
  EXPECT_EQ(sizes[0], sizes[1]);
  EXPECT_EQ(sizes[0], sizes[2]);
  EXPECT_LT(std::stod(sizes[0]), 11.0);
  const std::vector<std::string> pages = RenderPdfPages(file, dir.File("page"), 72);
  ASSERT_EQ(pages.size(), 3u);
  const QImage page(QString::fromStdString(pages[0]));
  // The columns below are fixed pixel positions, so the check is meaningful only when one pixel is
  // one point.
  ASSERT_EQ(page.width(), 595);
  int inRms = 0;
  // PDF counts y upwards and the image counts rows downwards. On an A4 height of 842 points the
  // baseline 596 is row 246, so these rows cover the figures.
  for (int row = 236; row <= 250; ++row) {
    // The results box ends at x = 553; starting at 556 leaves room for its border.
    for (int column = 556; column < page.width(); ++column)
      EXPECT_GT(qGray(page.pixel(column, row)), 200) << column << " " << row;
    for (int column = 403; column <= 408; ++column) EXPECT_GT(qGray(page.pixel(column, row)), 200) << column;
    for (int column = 230; column <= 400; ++column) inRms += qGray(page.pixel(column, row)) < 100 ? 1 : 0;
  }
  // Without this a blank page would pass the checks for empty areas.
  EXPECT_GT(inRms, 50);  // the RMS text itself is there
}

}  // namespace
