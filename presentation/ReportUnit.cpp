/*
 * Lays out the measurement report and hands it over as numbered PDF objects. The shared texts and
 * the page count are worked out first, because each footer prints the total. Then the pages are
 * drawn as content strings: results with the two pictures, the charts, the coefficient table and
 * the provenance lines. BuildMeasurementReport finally appends the objects in a fixed order that
 * must agree with the object numbers below. Writing to disk starts only when the whole array
 * exists.
 */
#include "presentation/ReportUnit.h"

#include <algorithm>
#include <cmath>

#include "imaging/ConfigPaths.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"

namespace {

// Object numbers of the report document; page k is 7 + 2k, its content 8 + 2k.
constexpr int kCatalogObject = 1;
// These numbers hold only as long as BuildMeasurementReport appends the objects in this same
// order. The catalog body there names object 2 in plain text, so a change here must be made there
// too.
constexpr int kPagesObject = 2;
constexpr int kRegularFontObject = 3;
constexpr int kBoldFontObject = 4;
constexpr int kMapImageObject = 5;
constexpr int kInterferogramImageObject = 6;
// Pages and their contents alternate from here on: the first page is object 7 with content 8, the
// third is 11 with content 12.
constexpr int kFirstPageObject = 7;

// The left picture spans x 42 to 272 and the right one 342 to 572, which leaves room for the
// colour bar between them and stays inside the 595-point page.
constexpr double kPictureSide = 230;
// PictureLine writes the same 207 as text, so both must change together or the colour bar no
// longer lines up with the map.
constexpr double kPictureBottom = 207;

std::string Decimal(long long v) { return std::to_string(v); }

// Rounds up without floating point: 45 items at 20 a page give (45 + 19) / 20 = 3 pages, 40 give 2
// and none give 0. per must be above 0.
int CeilDiv(std::size_t count, int per) {
  return static_cast<int>((count + static_cast<std::size_t>(per) - 1) / static_cast<std::size_t>(per));
}

std::string Footer(int page, int pages) { return "Page " + Decimal(page) + "/" + Decimal(pages); }

// Everything the pages print, computed once.
struct TReportTexts {
  double Lambda = 0;
  // Follows from the filtered RMS even when the pages show the full map.
  double Strehl = 0;
  std::string Title;
  std::string ModeText;
  std::string MapTitle;
  std::vector<std::string> Provenance;
  // At least 1 in a finished report, since a result without coefficients is refused;
  // ProvenancePages can be 0.
  int TablePages = 0;
  int ProvenancePages = 0;
  int Pages = 0;
};

TReportTexts ReportTexts(const std::string& title, const std::string& titleFallback,
                         const TInstrumentParams& instrument, const TWavefrontResult& result, bool useFiltered,
                         const std::string& provenanceText, const std::string& mapDescription) {
  TReportTexts t;
  // The one wavelength used for the Strehl ratio, the figures in waves, the MTF and the
  // interferogram, so that they agree when the instrument gives none.
  t.Lambda = instrument.WavelengthNm > 0 ? instrument.WavelengthNm : 555.0;
  t.Strehl = StrehlFromRms(result.FilteredRmsNm, t.Lambda);
  t.Title = Trim(title);
  // A title of blanks alone counts as empty here, because it has been trimmed.
  if (t.Title.empty()) t.Title = titleFallback;
  t.ModeText = useFiltered ? "FILTERED - only modes marked YES" : "FULL - all Zernike modes except piston";
  t.MapTitle = useFiltered ? "Wavefront map - currently selected Zernike modes" : "Wavefront map - full Zernike map";
  // A description given by the caller replaces both texts below, whatever useFiltered says.
  if (!mapDescription.empty()) {
    t.ModeText = mapDescription;
    t.MapTitle = "Wavefront map - selected map";
  }
  t.Provenance = SplitTextLines(provenanceText);
  // Has to come before the page count: one long line can become several, and ProvenancePage prints
  // the wrapped lines.
  WrapTextLines(t.Provenance, kReportProvenanceWidth);
  t.TablePages = CeilDiv(result.Coefficients.size(), kReportTableRowsPerPage);
  t.ProvenancePages = CeilDiv(t.Provenance.size(), kReportProvenanceLinesPerPage);
  // The 2 stands for the results page and the chart page. With 45 table rows at 20 a page and no
  // provenance the total would be 5.
  t.Pages = 2 + t.TablePages + t.ProvenancePages;
  return t;
}

// The three figures of merit share one line of the results box. At 11 points
// a PV of three digits already runs into the page edge, so a figure that does
// not fit before the next one (or the box's right edge) sets all three smaller.
constexpr double kFigureLeft[3] = {52, 230, 410};
// Leaves 8 points before the next figure and 6 before the box's right edge at 553, so the rooms
// are 170, 172 and 137 points wide.
constexpr double kFigureRight[3] = {222, 402, 547};
constexpr double kFigureSize = 11;

// Text width grows in proportion to size, so one division finds the fit: a text 200 points wide in
// a room of 170 gets 11 * 170 / 200 = 9.35. Measured in bold, as the figures are printed.
double FittedFigureSize(const std::string& text, int column) {
  const double room = kFigureRight[column] - kFigureLeft[column];
  const double width = PdfTextWidth(text, kFigureSize, true);
  return width > room ? kFigureSize * room / width : kFigureSize;
}

std::string NewPage() {
  std::string content;
  ResetGraphicsState(content);
  return content;
}

// An image fills the unit square, and cm stretches that square to the picture's side and moves it
// into place. q and Q keep this scaling from reaching whatever is drawn next.
std::string PictureLine(double left, const char* image) {
  return "q " + PdfNumber(kPictureSide) + " 0 0 " + PdfNumber(kPictureSide) + " " + PdfNumber(left) + " 207 cm /" +
         image + " Do Q";
}

// Below the pictures: the reliability grade and every warning, as many lines
// as the page has room for; the rest stand in the provenance pages.
void AddReliabilityBlock(std::string& c, const TReportResultText& d) {
  AddPdfText(c, 42, 165, 11, "Reliability and warnings", true);
  // The grade's reasons can be longer than a line: wrapped like the warnings.
  std::vector<std::string> lines = {"Reliability: " +
                                    (d.Reliability.empty() ? std::string("not graded") : d.Reliability)};
  // Blank warnings are dropped, so a list holding nothing else still ends as "Warnings: none".
  for (const std::string& w : d.Warnings)
    if (!Trim(w).empty()) lines.push_back("WARNING: " + Trim(w));
  // Asked before wrapping, while a single line can only mean that no warning was added; afterwards
  // a long grade could take several lines by itself.
  if (lines.size() == 1) lines.push_back("Warnings: none");
  WrapTextLines(lines, 120);
  constexpr int kRoom = 11;  // lines from y 150 down to 50
  double y = 150;
  for (std::size_t i = 0; i < lines.size() && i < kRoom; ++i, y -= 10) {
    // The notice takes the last place only when something is left out: 11 lines are all printed,
    // while 12 give the first 10 and the notice.
    const bool cut = i + 1 == kRoom && lines.size() > kRoom;
    AddPdfText(c, 50, y, 8, cut ? std::string("... further warnings in the provenance pages") : lines[i], false);
  }
}

std::string FirstPage(const TReportTexts& t, const TReportResultText& described, const TInstrumentParams& instrument,
                      const TPairGeometry& g, const TWavefrontResult& result, double mapMin, double mapMax) {
  std::string c = NewPage();
  AddPdfText(c, 42, 805, 20, "Measurement report", true);
  AddPdfText(c, 42, 780, 14, t.Title, true);
  AddPdfText(c, 42, 761, 8, described.Line1, false);
  AddPdfText(c, 42, 748, 8, described.Line2, false);
  AddPdfText(c, 42, 721, 12, "Instrument parameters", true);
  AddPdfText(c, 50, 702, 9, Fmt("Aperture: %.3f mm", instrument.ApertureMm), false);
  AddPdfText(c, 50, 687, 9, Fmt("Focal length: %.3f mm", instrument.FocalLengthMm), false);
  AddPdfText(c, 50, 672, 9, Fmt("Focal ratio: f/%.3f", g.FNumber), false);
  AddPdfText(c, 50, 657, 9,
             Fmt("Pixel: %.3f um; binning: %.2f; effective pixel: %.3f um", instrument.PixelSizeUm, instrument.Binning,
                 g.EffectivePixelUm),
             false);
  // Prints the wavelength used in the calculations, which is the fallback when the instrument's
  // value is not above 0.
  AddPdfText(c, 310, 702, 9, Fmt("Wavelength: %.2f nm", t.Lambda), false);
  AddPdfText(c, 310, 687, 9, Fmt("Disc: %.2f px", g.DiscDiameterPx), false);
  AddPdfText(c, 310, 672, 9, Fmt("One-sided defocus: %.6f mm", g.DefocusMm), false);
  AddPdfText(c, 310, 657, 9, Fmt("Defocus W020: %.1f waves", GeometryW020(g)), false);
  // PDF paints in order, so the box must be filled before its texts or it would cover them. The
  // reset after it brings back black for the letters.
  AddContentLine(c, "0.92 0.95 0.98 rg 42 574 511 62 re f");
  ResetGraphicsState(c);
  AddPdfText(c, 52, 617, 12, "Zernike results", true);
  const std::string figures[3] = {
      Fmt("Strehl ratio (SR): %.5f", t.Strehl),
      Fmt("RMS: %.3f nm (%.5f lambda)", result.FilteredRmsNm, result.FilteredRmsNm / t.Lambda),
      Fmt("PV: %.3f nm (%.5f lambda)", result.FilteredPvNm, result.FilteredPvNm / t.Lambda)};
  double size = kFigureSize;  // one size for the three, so they read as one line
  // The tightest figure decides: sizes of 11, 9.35 and 10 print all three at 9.35.
  for (int i = 0; i < 3; ++i) size = std::min(size, FittedFigureSize(figures[i], i));
  for (int i = 0; i < 3; ++i) AddPdfText(c, kFigureLeft[i], 596, size, figures[i], true);
  AddPdfText(c, 42, 552, 11, "Current mode settings", true);
  AddPdfText(c, 50, 535, 8, "Display and optical plots: " + t.ModeText, false);
  AddPdfText(c, 50, 521, 8,
             Fmt("%d of %d coefficients used for RMS/PV/SR.", CountModesInUse(result),
                 static_cast<int>(result.Coefficients.size())),
             false);
  // ModeInUse ignores the sign of m, so a pair such as Tilt XY reads YES as soon as one of its two
  // modes is used.
  AddPdfText(c, 50, 507, 8,
             "Tilt XY: " + YesNoText(ModeInUse(result, 1, 1)) + "; Defocus: " + YesNoText(ModeInUse(result, 2, 0)) +
                 "; Astigmatism: " + YesNoText(ModeInUse(result, 2, 2)),
             false);
  AddPdfText(c, 50, 493, 8,
             "Coma XY: " + YesNoText(ModeInUse(result, 3, 1)) + "; Spherical aberration: " +
                 YesNoText(ModeInUse(result, 4, 0)) + "; see the Use column in the table for details.",
             false);
  AddPdfText(c, 42, 465, 11, t.MapTitle, true);
  AddPdfText(c, 342, 465, 11, "Interferogram from the same wavefront", true);
  AddContentLine(c, PictureLine(42, "Im1"));
  // Gets the same range as the map's colours and the same bottom and height as the map, standing 6
  // points to its right.
  DrawColourBar(c, mapMin, mapMax, 278, kPictureBottom, 14, kPictureSide);
  ResetGraphicsState(c);
  AddContentLine(c, PictureLine(342, "Im2"));
  ResetGraphicsState(c);
  AddPdfText(c, 42, 187, 8, "Map color scale: blue = negative OPD, red = positive OPD, black = outside the pupil.",
             false);
  AddReliabilityBlock(c, described);
  AddPdfText(c, 510, 25, 8, Footer(1, t.Pages), false);
  return c;
}

// Both charts take the same useFiltered as the map on the first page, so the report describes one
// wavefront throughout.
std::string SecondPage(const TReportTexts& t, const TWavefrontResult& result, bool useFiltered) {
  TDoubleVector frequency, theoretical, measured;
  PupilAutocorrelationMtf(result, useFiltered, t.Lambda, frequency, theoretical, measured);
  TDoubleVector positions, values;
  double profileMin = 0, profileMax = 0;
  // The range found here scales the chart and is also printed in the line below it.
  ReportHorizontalProfile(result, useFiltered, positions, values, profileMin, profileMax);

  std::string c = NewPage();
  AddPdfText(c, 42, 805, 17, "MTF and horizontal wavefront profile", true);
  AddPdfText(c, 42, 784, 9, t.Title, false);
  AddPdfText(c, 42, 768, 8, "Both plots use the same currently selected wavefront: " + t.ModeText + ".", false);
  AddPdfText(c, 42, 738, 11, "MTF modulation transfer function", true);
  DrawReportMtfChart(c, frequency, theoretical, measured, 74, 465, 465, 225);
  // The chart may leave its own colours and dashes behind; the captions rely on black.
  ResetGraphicsState(c);
  AddPdfText(c, 42, 413, 8, "X: normalized spatial frequency; Y: MTF modulation transfer.", false);
  AddPdfText(c, 42, 400, 8, "Blue dashed = theoretical aberration-free MTF; solid red = measured MTF.", false);
  AddPdfText(c, 42, 367, 11, "Horizontal wavefront profile", true);
  DrawReportProfileChart(c, positions, values, profileMin, profileMax, 74, 105, 465, 220);
  ResetGraphicsState(c);
  AddPdfText(c, 42, 62, 8, "X: normalized position across the pupil diameter; Y: optical path difference OPD [nm].",
             false);
  AddPdfText(c, 42, 49, 8,
             Fmt("Profile range: %.3f to %.3f nm; gaps correspond to the central obstruction or areas outside the "
                 "mask.",
                 profileMin, profileMax),
             false);
  AddPdfText(c, 510, 25, 8, Footer(2, t.Pages), false);
  return c;
}

// page counts from 0 within the table.
std::string TablePage(const TReportTexts& t, const TWavefrontResult& result, int page) {
  std::string c = NewPage();
  AddPdfText(c, 36, 806, 16, "Zernike coefficient table  " + t.Title, true);
  AddPdfText(c, 36, 787, 8, "The Use column shows the current mode settings for RMS, PV, SR and the filtered map.",
             false);
  AddContentLine(c, "0.88 0.91 0.95 rg 34 750 527 24 re f");
  ResetGraphicsState(c);
  AddPdfText(c, 40, 758, 8, "Use", true);
  AddPdfText(c, 95, 758, 8, "n", true);
  AddPdfText(c, 125, 758, 8, "m", true);
  AddPdfText(c, 160, 758, 8, "Aberration / Zernike mode", true);
  AddPdfText(c, 445, 758, 8, "Coefficient [nm]", true);
  AddContentLine(c, "0.65 G 34 750 527 24 re S");
  // With 20 rows a page, page 1 would start at coefficient 20. The last page stops at the end of
  // the list and may be shorter.
  const std::size_t first = static_cast<std::size_t>(page) * kReportTableRowsPerPage;
  const std::size_t last = std::min(first + kReportTableRowsPerPage, result.Coefficients.size());
  double y = 732;
  // Rows are 18 points apart and their boxes 18 high, so they touch: the first covers y 729 to 747
  // and the second 711 to 729.
  for (std::size_t i = first, r = 0; i < last; ++i, ++r, y -= 18) {
    const TZernikeCoefficient& z = result.Coefficients[i];
    // r restarts on each page, so the first row under the heading is unshaded everywhere. The fill
    // comes before the row's texts, which it would otherwise hide.
    if (r % 2 == 1) {
      AddContentLine(c, "0.96 0.97 0.98 rg 34 " + PdfNumber(y - 3) + " 527 18 re f");
      ResetGraphicsState(c);
    }
    AddPdfText(c, 40, y + 2, 8, YesNoText(z.Use), z.Use);
    AddPdfText(c, 95, y + 2, 8, Decimal(z.N), false);
    AddPdfText(c, 125, y + 2, 8, Decimal(z.M), false);
    AddPdfText(c, 160, y + 2, 8, z.Name, false);
    AddPdfText(c, 445, y + 2, 8, FormatFloat("0.000000", z.ValueNm), false);
    // G changes only the stroke colour, and text is painted with the fill colour, so the next row
    // needs no reset.
    AddContentLine(c, "0.82 G 34 " + PdfNumber(y - 3) + " 527 18 re S");
  }
  ResetGraphicsState(c);
  AddPdfText(c, 36, 45, 8, "YES = the mode is included in RMS, PV, SR and filtered-wavefront calculations.", false);
  // The table follows two fixed pages and page starts at 0, so its first page is number 3.
  AddPdfText(c, 510, 25, 8, Footer(page + 3, t.Pages), false);
  return c;
}

std::string ProvenancePage(const TReportTexts& t, int page) {
  std::string c = NewPage();
  AddPdfText(c, 36, 806, 14, "Provenance (reproducibility)  " + t.Title, true);
  AddPdfText(c, 36, 789, 8, "Program version, compute backend and settings used for this result.", false);
  const std::size_t first = static_cast<std::size_t>(page) * kReportProvenanceLinesPerPage;
  const std::size_t last = std::min(first + kReportProvenanceLinesPerPage, t.Provenance.size());
  double y = 768;
  // Lines were already wrapped to the page's width in ReportTexts, so each entry takes exactly one
  // printed line.
  for (std::size_t i = first; i < last; ++i, y -= 9.5) AddPdfText(c, 36, y, 7.5, t.Provenance[i], false);
  // Counts on from the table: after 2 table pages the first provenance page is 2 + 0 + 3 = 5.
  AddPdfText(c, 510, 25, 8, Footer(t.TablePages + page + 3, t.Pages), false);
  return c;
}

}  // namespace

// Give m without a sign: 2 finds both m = 2 and m = -2, while a negative m matches nothing.
bool ModeInUse(const TWavefrontResult& result, int n, int m) {
  for (const TZernikeCoefficient& z : result.Coefficients)
    if (z.N == n && std::abs(z.M) == m && z.Use) return true;
  return false;
}

std::string YesNoText(bool value) { return value ? "YES" : "NO"; }

int CountModesInUse(const TWavefrontResult& result) {
  return static_cast<int>(std::count_if(result.Coefficients.begin(), result.Coefficients.end(),
                                        [](const TZernikeCoefficient& z) { return z.Use; }));
}

// Accepts CR LF, a lone CR and a lone LF as one line end each. Empty lines in between are kept,
// but a line end at the very end adds none: "a\r\n\r\nb" gives "a", "" and "b", and "a\n" gives
// just "a". An empty text gives no lines and therefore no provenance pages.
std::vector<std::string> SplitTextLines(const std::string& text) {
  std::vector<std::string> lines;
  std::size_t start = 0, i = 0;
  while (i < text.size()) {
    if (text[i] == '\r' || text[i] == '\n') {
      lines.push_back(text.substr(start, i - start));
      // Steps over the LF of a pair, which would otherwise count as a second line end and add an
      // empty line.
      if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      start = ++i;
    } else {
      ++i;
    }
  }
  if (start < text.size()) lines.push_back(text.substr(start));
  return lines;
}

// Breaks at the last space in the right half of the allowed width, or hard at the width when there
// is none. At width 10, "abcdefgh ijkl" breaks after the space in position 9 and goes on as "
// ijkl". Lengths are counted in bytes. A width of 8 or more puts each break beyond the four-space
// indent, so every round shortens the line.
void WrapTextLines(std::vector<std::string>& lines, int width) {
  // lines is both input and output, so the old content is moved out before the result is
  // collected.
  const std::vector<std::string> source = std::move(lines);
  lines.clear();
  if (width < 1) width = 1;
  const std::size_t limit = static_cast<std::size_t>(width);
  const int half = width / 2;
  for (std::string line : source) {
    // Tabs are widened before measuring, so that the limit applies to the text as it will be
    // printed.
    std::string expanded;
    for (char ch : line) {
      if (ch == '\t')
        expanded += "  ";
      else
        expanded += ch;
    }
    line = std::move(expanded);
    while (line.size() > limit) {
      int b = width;  // 1-based position of the break
      while (b > half && line[static_cast<std::size_t>(b - 1)] != ' ') --b;
      // No space far enough to the right: a long path or number is cut at the full width rather
      // than leaving a very short line.
      if (b <= half) b = width;
      lines.push_back(line.substr(0, static_cast<std::size_t>(b)));
      // Skips the blanks at the break, so that continuation lines all start with the same indent.
      std::size_t rest = static_cast<std::size_t>(b);
      while (rest < line.size() && static_cast<unsigned char>(line[rest]) <= ' ') ++rest;
      // The indent is part of the line when the loop measures it again.
      line = "    " + line.substr(rest);
    }
    lines.push_back(line);
  }
}

// The fallback title is taken from the intra-focal file alone; it is printed only when the user's
// title is blank.
TReportResultText PairReportText(const std::string& intraFileName, const std::string& extraFileName) {
  TReportResultText d;
  d.Line1 = "Intra-focal file: " + ExtractFileName(intraFileName);
  d.Line2 = "Extra-focal file: " + ExtractFileName(extraFileName);
  d.TitleFallback = ChangeFileExt(ExtractFileName(intraFileName), "");
  return d;
}

TStreamArray BuildMeasurementReport(const std::string& title, const std::string& intraFileName,
                                    const std::string& extraFileName, const TInstrumentParams& instrument,
                                    const TPairGeometry& geometry, const TWavefrontResult& result, bool useFiltered,
                                    const std::string& provenanceText, const std::string& mapDescription) {
  return BuildMeasurementReport(title, PairReportText(intraFileName, extraFileName), instrument, geometry, result,
                                useFiltered, provenanceText, mapDescription);
}

TStreamArray BuildMeasurementReport(const std::string& title, const TReportResultText& described,
                                    const TInstrumentParams& instrument, const TPairGeometry& geometry,
                                    const TWavefrontResult& result, bool useFiltered, const std::string& provenanceText,
                                    const std::string& mapDescription) {
  // Comes first because everything after it needs a calculated wavefront.
  if (result.Coefficients.empty()) RaiseError("Calculate the wavefront first.");
  const TReportTexts t =
      ReportTexts(title, described.TitleFallback, instrument, result, useFiltered, provenanceText, mapDescription);
  double mapMin = 0, mapMax = 0;
  // Raises when the pupil mask is empty, which ends the report before any page is drawn.
  ReportMapRange(result, useFiltered, mapMin, mapMax);

  TStringArray pages;
  pages.reserve(static_cast<std::size_t>(t.Pages));
  pages.push_back(FirstPage(t, described, instrument, geometry, result, mapMin, mapMax));
  pages.push_back(SecondPage(t, result, useFiltered));
  for (int p = 0; p < t.TablePages; ++p) pages.push_back(TablePage(t, result, p));
  for (int q = 0; q < t.ProvenancePages; ++q) pages.push_back(ProvenancePage(t, q));

  int mapWidth = 0, mapHeight = 0, fringeWidth = 0, fringeHeight = 0;
  const std::string mapPixels = ReportMapImage(result, useFiltered, mapWidth, mapHeight);
  const std::string fringePixels = ReportInterferogramImage(result, useFiltered, t.Lambda, fringeWidth, fringeHeight);

  TStreamArray objects;
  objects.reserve(6 + 2 * pages.size());
  std::vector<int> pageObjects;
  // Worked out before the pages are appended, because the page tree is object 2 and must already
  // name them.
  for (std::size_t k = 0; k < pages.size(); ++k) pageObjects.push_back(kFirstPageObject + 2 * static_cast<int>(k));
  AppendPdfObject(objects, StreamFromText("<< /Type /Catalog /Pages 2 0 R >>"));
  AppendPdfObject(objects, PdfPagesObject(pageObjects));
  AppendPdfObject(objects, PdfStandardFontObject("Helvetica"));
  AppendPdfObject(objects, PdfStandardFontObject("Helvetica-Bold"));
  AppendPdfObject(objects, PdfRgbImageObject(mapPixels, mapWidth, mapHeight));
  AppendPdfObject(objects, PdfRgbImageObject(fringePixels, fringeWidth, fringeHeight));
  const std::string fonts =
      "/Font << /F1 " + Decimal(kRegularFontObject) + " 0 R /F2 " + Decimal(kBoldFontObject) + " 0 R >>";
  const std::string images =
      " /XObject << /Im1 " + Decimal(kMapImageObject) + " 0 R /Im2 " + Decimal(kInterferogramImageObject) + " 0 R >>";
  // Only the first page draws Im1 and Im2, so only its resources list the images.
  for (std::size_t k = 0; k < pages.size(); ++k) {
    const int pageObject = pageObjects[k];
    // The content's number is promised here, so its body must be the very next one appended.
    AppendPdfObject(objects, PdfPageObject(kPagesObject, k == 0 ? fonts + images : fonts, pageObject + 1));
    AppendPdfObject(objects, MakeStreamObject(pages[k], ""));
  }
  return objects;
}

void WriteMeasurementReport(const std::string& fileName, const std::string& title, const std::string& intraFileName,
                            const std::string& extraFileName, const TInstrumentParams& instrument,
                            const TPairGeometry& geometry, const TWavefrontResult& result, bool useFiltered,
                            const std::string& provenanceText, const std::string& mapDescription) {
  WriteMeasurementReport(fileName, title, PairReportText(intraFileName, extraFileName), instrument, geometry, result,
                         useFiltered, provenanceText, mapDescription);
}

void WriteMeasurementReport(const std::string& fileName, const std::string& title, const TReportResultText& described,
                            const TInstrumentParams& instrument, const TPairGeometry& geometry,
                            const TWavefrontResult& result, bool useFiltered, const std::string& provenanceText,
                            const std::string& mapDescription) {
  const TStreamArray objects = BuildMeasurementReport(title, described, instrument, geometry, result, useFiltered,
                                                      provenanceText, mapDescription);
  // The objects are complete by now, so an error while building leaves the target file untouched.
  // The catalog is the document's root, and no information object is passed.
  WritePdfFile(fileName, objects, kCatalogObject);
}
