/*
 * Prepares the graphics of a report in two forms: raw RGB bytes for the map and interferogram
 * images, and PDF drawing operators for the colour bar and the charts. The data functions find
 * ranges, curves and profiles in a wavefront result, and their output is what the drawing
 * functions take as arguments. Drawing appends to the caller's content string, in PDF units with y
 * upwards, and changes the graphics state there, so the order of the appended lines matters.
 * Unusable data raises an error in the data functions; the drawing functions do not check their
 * input.
 */
#include "presentation/ReportGraphics.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <initializer_list>
#include <limits>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "presentation/InterferogramUnit.h"
#include "presentation/OpticalAnalysisUnit.h"
#include "presentation/ReportPdfWriter.h"
#include "presentation/ResultsUnit.h"

namespace {

constexpr double kDefaultWavelengthNm = 555;
constexpr double kFlatRange = 1e-30;

// Zero, negative and NaN wavelengths all fail the comparison and take the default.
double ReportWavelength(double wavelengthNm) { return wavelengthNm > 0 ? wavelengthNm : kDefaultWavelengthNm; }

// A pupil sample: inside the map and the mask, with a mask byte not 0. The
// mask has the map's size in every result; a smaller one only shrinks the pupil.
inline bool InPupil(const TByteMask& mask, int row, int column) {
  // The bounds come first, so the mask is not read outside its own size.
  return row < mask.Height() && column < mask.Width() && mask[row][column] != 0;
}

// Numbers separated by single spaces, as operator operands are written.
std::string Numbers(std::initializer_list<double> values) {
  std::string s;
  for (double v : values) {
    if (!s.empty()) s += ' ';
    s += PdfNumber(v);
  }
  return s;
}

std::string MoveTo(double x, double y) { return Numbers({x, y}) + " m"; }
std::string LineTo(double x, double y) { return Numbers({x, y}) + " l"; }
// A complete path with its own stroke, drawn in whatever colour, width and dash are set at that
// point.
std::string Segment(double x0, double y0, double x1, double y1) {
  return Numbers({x0, y0}) + " m " + Numbers({x1, y1}) + " l S";
}

// Tick labels: one decimal with the user's separator.
std::string TickLabel(double value) { return FormatFloat("0.0", value); }

// Keeps max - min away from zero, because the charts divide by it: a constant map of 12 gets the
// range 11.5 to 12.5.
void WidenFlatRange(double& min, double& max) {
  if (std::fabs(max - min) <= kFlatRange) {
    min -= 0.5;
    max += 0.5;
  }
}

// White background, light grey tenth grid, black frame.
void DrawChartFrame(std::string& content, double x, double y, double w, double h) {
  ResetGraphicsState(content);
  AddContentLine(content, "1 1 1 rg " + Numbers({x, y, w, h}) + " re f");
  // Capital G sets the stroking grey, while rg above set the fill colour.
  AddContentLine(content, "0.88 G 0.4 w");
  for (int i = 0; i <= 10; ++i) {
    const double xi = x + i * w / 10;
    AddContentLine(content, Segment(xi, y, xi, y + h));
    const double yi = y + i * h / 10;
    AddContentLine(content, Segment(x, yi, x + w, yi));
  }
  // Without this reset the frame would be stroked in the light grey of the grid. It is drawn last
  // so that it covers the outermost grid lines, which lie on the same edges.
  ResetGraphicsState(content);
  AddContentLine(content, "1 w " + MoveTo(x, y) + " " + LineTo(x + w, y) + " " + LineTo(x + w, y + h) + " " +
                              LineTo(x, y + h) + " h S");
  ResetGraphicsState(content);
}

// Maps fractions of the chart to the page: 0.5 in a chart at x = 50 with w = 400 lands at 250.
// Nothing is clipped and gaps are not handled, so the values should be finite and within 0 to 1.
// The pen comes from the caller.
void DrawCurve(std::string& content, const TDoubleVector& xs, const TDoubleVector& ys, double x, double y, double w,
               double h) {
  const std::size_t n = std::min(xs.size(), ys.size());
  for (std::size_t k = 0; k < n; ++k) {
    const double px = x + w * xs[k], py = y + h * ys[k];
    AddContentLine(content, k == 0 ? MoveTo(px, py) : LineTo(px, py));
  }
  AddContentLine(content, "S");
}

}  // namespace

// The map image, its range, the interferogram and the profile all choose their samples here, so
// they agree on filtered or unfiltered data.
const TDoubleImage& SelectReportMap(const TWavefrontResult& result, bool useFiltered) {
  return ChosenResultMap(result, useFiltered);
}

void ReportColour(double t, std::uint8_t& red, std::uint8_t& green, std::uint8_t& blue) {
  const TColor c = FalseColour(t);
  red = static_cast<std::uint8_t>(ColorRed(c));
  green = static_cast<std::uint8_t>(ColorGreen(c));
  blue = static_cast<std::uint8_t>(ColorBlue(c));
}

void ReportMapRange(const TWavefrontResult& result, bool useFiltered, double& min, double& max) {
  const TDoubleImage& map = SelectReportMap(result, useFiltered);
  const TByteMask& mask = result.Mask;
  // Starting from the infinities lets the first usable sample set both ends.
  min = std::numeric_limits<double>::infinity();
  max = -std::numeric_limits<double>::infinity();
  for (int row = 0; row < map.Height(); ++row) {
    const double* values = map[row];
    for (int column = 0; column < map.Width(); ++column) {
      if (!InPupil(mask, row, column)) continue;
      const double v = values[column];
      // A NaN sample fails both comparisons and so does not disturb the range.
      if (v < min) min = v;
      if (v > max) max = v;
    }
  }
  // Still infinite when no pupil sample was usable; an infinite sample inside the pupil ends here
  // as well.
  if (std::isinf(min) || std::isinf(max)) RaiseError("The pupil mask is empty.");
  WidenFlatRange(min, max);
}

namespace {

// A raster's pixels as the report's image data: red, green, blue, rows from
// the top of the picture down, as the image object draws them.
std::string RgbBytes(const TRgbRaster& raster) {
  // Three bytes a pixel with no padding; p runs on across the rows, while each source row is
  // fetched by its own pointer.
  std::string pixels(static_cast<std::size_t>(raster.Width()) * static_cast<std::size_t>(raster.Height()) * 3, '\0');
  std::size_t p = 0;
  for (int y = 0; y < raster.Height(); ++y) {
    const std::uint8_t* row = raster.Row(y);
    for (int x = 0; x < raster.Width(); ++x, p += 3) {
      const std::uint8_t* px = row + 3 * static_cast<std::ptrdiff_t>(x);
      // The raster keeps blue first and red last, so the outer two bytes change places.
      pixels[p] = static_cast<char>(px[2]);
      pixels[p + 1] = static_cast<char>(px[1]);
      pixels[p + 2] = static_cast<char>(px[0]);
    }
  }
  return pixels;
}

}  // namespace

std::string ReportMapImage(const TWavefrontResult& result, bool useFiltered, int& width, int& height) {
  const TDoubleImage& map = SelectReportMap(result, useFiltered);
  width = map.Width();
  height = map.Height();
  // Checked before the range is sought, so that an empty map is reported as such and not as an
  // empty mask.
  if (width < 1 || height < 1) RaiseError("The wavefront map is unavailable.");
  double min = 0, max = 0;
  ReportMapRange(result, useFiltered, min, max);
  // The views' own picture of the samples: the printed map is the one on screen.
  return RgbBytes(WavefrontSamplePicture(map, result.Mask, min, max));
}

std::string ReportInterferogramImage(const TWavefrontResult& result, bool useFiltered, double wavelengthNm, int& width,
                                     int& height) {
  const TDoubleImage& chosen = SelectReportMap(result, useFiltered);
  width = chosen.Width();
  height = chosen.Height();
  if (width < 1 || height < 1) RaiseError("The wavefront for the interferogram is unavailable.");
  // The pupil the fringes are drawn in: the finite map samples inside the
  // mask (a NaN sample is left black, as on the map).
  TDoubleImage map(width, height, 0.0);
  // A fresh mask is built because the result's own may include samples that are not finite; those
  // stay 0 in both the map and this mask.
  TByteMask mask(width, height, 0);
  int pupil = 0;
  for (int row = 0; row < height; ++row)
    for (int column = 0; column < width; ++column)
      if (InPupil(result.Mask, row, column) && std::isfinite(chosen[row][column])) {
        map[row][column] = chosen[row][column];
        mask[row][column] = 1;
        ++pupil;
      }
  // A single sample or a map one pixel wide or high is refused with the same message as an empty
  // mask.
  if (pupil < 2 || width < 2 || height < 2) RaiseError("The pupil mask is empty.");
  // The view's interferogram with the report's fixed settings: five tilt
  // fringes along the columns, contrast 0.95 about mid grey, no noise.
  TInterferogramOptions options;
  options.WavelengthNm = ReportWavelength(wavelengthNm);
  options.TiltFringes = 5;
  options.TiltAngleDeg = 0;
  options.PhaseDeg = 0;
  options.Contrast = 0.95;
  options.Bias = 127.5;
  options.Noise = 0;
  options.ZeroOutsideMask = true;
  options.DoublePass = false;
  TDoubleImage intensity;
  TInterferogramNoise unused;
  SynthesizeInterferogram(map, mask, options, intensity, unused);
  // The picture is requested at the map's own size, which matches the width and height handed back
  // to the caller.
  return RgbBytes(GreyImagePicture(intensity, mask, width, height, true));
}

void PupilAutocorrelationMtf(const TWavefrontResult& result, bool useFiltered, double wavelengthNm,
                             TDoubleVector& frequency, TDoubleVector& theoretical, TDoubleVector& measured) {
  // Cleared before the computation and filled only after it, so a raise leaves all three empty and
  // not with curves of an earlier call.
  frequency.clear();
  theoretical.clear();
  measured.clear();
  // The report shows the same MTF as the window's view.
  TDoubleVector f, t, m;
  ComputeMtf(result, useFiltered, ReportWavelength(wavelengthNm), f, t, m);
  frequency = std::move(f);
  theoretical = std::move(t);
  measured = std::move(m);
}

// Takes the profile from the row near the middle with the most pupil samples, scales its columns
// to -1 to 1 and returns the range of its values. The two vectors are filled only at the end; min
// and max may already have changed when an error is raised.
void ReportHorizontalProfile(const TWavefrontResult& result, bool useFiltered, TDoubleVector& positions,
                             TDoubleVector& values, double& min, double& max) {
  positions.clear();
  values.clear();
  const TDoubleImage& map = SelectReportMap(result, useFiltered);
  const int w = map.Width(), h = map.Height();
  if (w < 1 || h < 1) RaiseError("The wavefront for the profile is unavailable.");
  // In the default rounding mode halves go to the even row: a height of 100 gives 49.5 and so row
  // 50, a height of 102 gives 50.5 and also row 50.
  const int centre = static_cast<int>(std::nearbyint((h - 1) / 2.0));
  int bestRow = -1, bestCount = 0;
  // At most seven rows are tried, fewer when the map is too low for three on either side.
  for (int row = std::max(centre - 3, 0); row <= std::min(centre + 3, h - 1); ++row) {
    int count = 0;
    for (int column = 0; column < w; ++column) count += InPupil(result.Mask, row, column) ? 1 : 0;
    // The strict comparison keeps the first of several equally full rows.
    if (count > bestCount) {
      bestCount = count;
      bestRow = row;
    }
  }
  if (bestRow < 0 || bestCount < 2) RaiseError("The pupil mask is empty for the horizontal profile.");
  int a = -1, b = -1;
  // Finds the first and last pupil columns of the row; samples outside the mask may lie between
  // them, as with a central obstruction.
  for (int column = 0; column < w; ++column)
    if (InPupil(result.Mask, bestRow, column)) {
      if (a < 0) a = column;
      b = column;
    }
  // Centre and half width of the pupil in columns. For columns 10 to 50 they are 30 and 20, so
  // column 10 becomes -1, column 35 becomes 0.25 and column 50 becomes 1.
  const double t = (a + b) / 2.0, q = (b - a) / 2.0;
  if (!(q > 0)) RaiseError("The pupil diameter is too small for the profile.");
  const int n = b - a + 1;
  TDoubleVector pos(static_cast<std::size_t>(n)), val(static_cast<std::size_t>(n));
  min = std::numeric_limits<double>::infinity();
  max = -std::numeric_limits<double>::infinity();
  for (int k = 0; k < n; ++k) {
    const int column = a + k;
    pos[static_cast<std::size_t>(k)] = (column - t) / q;
    // A column outside the mask stays in the profile as NaN, which DrawReportProfileChart takes as
    // a gap. Leaving it out would join the two sides by a line.
    const double v =
        InPupil(result.Mask, bestRow, column) ? map[bestRow][column] : std::numeric_limits<double>::quiet_NaN();
    val[static_cast<std::size_t>(k)] = v;
    if (v < min) min = v;
    if (v > max) max = v;
  }
  // Reached with infinities when the row's pupil samples are all NaN, or when one of them is
  // infinite.
  if (std::isinf(min) || std::isinf(max)) RaiseError("The wavefront profile does not have valid samples.");
  WidenFlatRange(min, max);
  positions = std::move(pos);
  values = std::move(val);
}

void DrawColourBar(std::string& content, double min, double max, double x, double y, double w, double h) {
  for (int i = 0; i <= 95; ++i) {
    // Dividing by 95 makes the 96 strips run from t = 0 to exactly 1, so both end colours are
    // shown.
    const double t = i / 95.0;
    std::uint8_t r, g, b;
    ReportColour(t, r, g, b);
    // The extra 0.25 closes the seams: in a bar 200 high the strips are 2.105 apart and 2.333
    // high.
    AddContentLine(content, Numbers({r / 255.0, g / 255.0, b / 255.0}) + " rg " +
                                Numbers({x, y + h * t, w, h / 96 + 0.25}) + " re f");
  }
  ResetGraphicsState(content);
  AddContentLine(content, "0.7 w " + Numbers({x, y, w, h}) + " re S");
  // Six ticks at fifths of the range: -100 to 150 is labelled -100, -50, 0, 50, 100 and 150. The
  // offset of 3 below the tick roughly centres the 7 point digits on it.
  for (int i = 0; i <= 5; ++i) {
    const double yi = y + h * i / 5;
    AddContentLine(content, "0.7 w " + Segment(x + w, yi, x + w + 4, yi));
    AddPdfText(content, x + w + 7, yi - 3, 7, TickLabel(min + (max - min) * i / 5), false);
  }
  ResetGraphicsState(content);
  AddPdfText(content, x - 1, y + h + 8, 7, "nm", false);
}

// Both axes run from 0 to 1, so one label serves each step on both. The labels and the legend lie
// outside the given rectangle, with baselines up to 33 below it and 20 above and text from 25 to
// its left, so the caller must leave that room.
void DrawReportMtfChart(std::string& content, const TDoubleVector& frequency, const TDoubleVector& theoretical,
                        const TDoubleVector& measured, double x, double y, double w, double h) {
  DrawChartFrame(content, x, y, w, h);
  for (int i = 0; i <= 10; ++i) {
    const std::string label = TickLabel(i / 10.0);
    AddPdfText(content, x + i * w / 10 - 7, y - 16, 7, label, false);
    AddPdfText(content, x - 25, y + i * h / 10 - 3, 7, label, false);
  }
  AddPdfText(content, x + w / 2 - 76, y - 33, 8, "Normalized spatial frequency", false);
  AddPdfText(content, x - 24, y + h + 4, 8, "MTF", false);
  AddContentLine(content, "0 0.25 0.90 RG 1.5 w [5 3] 0 d");
  DrawCurve(content, frequency, theoretical, x, y, w, h);
  // The empty dash array returns to a solid line; otherwise the measured curve would inherit the
  // dashes. Drawn second, it lies on top where the two curves meet.
  AddContentLine(content, "0.90 0 0 RG 1.7 w [] 0 d");
  DrawCurve(content, frequency, measured, x, y, w, h);
  // The legend samples repeat the pens of their curves and must change along with them.
  AddContentLine(content, "0 0.25 0.90 RG 1.5 w [5 3] 0 d " + Segment(x + 12, y + h + 24, x + 43, y + h + 24));
  ResetGraphicsState(content);
  AddPdfText(content, x + 48, y + h + 20, 8, "theoretical", false);
  AddContentLine(content, "0.90 0 0 RG 1.7 w [] 0 d " + Segment(x + w - 112, y + h + 24, x + w - 81, y + h + 24));
  ResetGraphicsState(content);
  AddPdfText(content, x + w - 76, y + h + 20, 8, "measured", false);
}

// Expects min below max, as ReportHorizontalProfile returns them, since every height is divided by
// their difference.
void DrawReportProfileChart(std::string& content, const TDoubleVector& positions, const TDoubleVector& values,
                            double min, double max, double x, double y, double w, double h) {
  DrawChartFrame(content, x, y, w, h);
  for (int i = 0; i <= 10; ++i) {
    // Positions run from -1 to 1 across the width, so step 3 is labelled 2 * 3 / 10 - 1 = -0.4.
    AddPdfText(content, x + i * w / 10 - 8, y - 16, 7, TickLabel(2.0 * i / 10 - 1), false);
    AddPdfText(content, x - 42, y + i * h / 10 - 3, 7, TickLabel(min + i * (max - min) / 10), false);
  }
  AddPdfText(content, x + w / 2 - 69, y - 33, 8, "Normalized pupil position", false);
  AddPdfText(content, x - 28, y + h + 4, 8, "OPD [nm]", false);
  if (min <= 0 && 0 <= max) {
    // The height of zero within the range: from -50 to 150 in a chart 200 high the dashed line
    // lies 50 above the bottom. It is left out when zero is outside the range, where it would fall
    // beyond the frame.
    const double y0 = y + (-min) * h / (max - min);
    AddContentLine(content, "0.45 G 0.7 w [3 3] 0 d " + Segment(x, y0, x + w, y0) + " [] 0 d");
  }
  AddContentLine(content, "0.05 0.45 0.10 RG 1.7 w [] 0 d");
  const std::size_t n = std::min(positions.size(), values.size());
  // True while a path has been begun and not yet stroked; it decides whether a sample starts a new
  // path or extends the current one.
  bool open = false;
  for (std::size_t k = 0; k < n; ++k) {
    if (std::isnan(values[k])) {
      open = false;
      continue;
    }
    const double px = x + (positions[k] + 1) * w / 2;
    const double py = y + (values[k] - min) * h / (max - min);
    AddContentLine(content, open ? LineTo(px, py) : MoveTo(px, py));
    open = true;
    // Each run between gaps is stroked on its own. The end is tested first, so the look at the
    // next value stays within the n samples.
    if (k + 1 == n || std::isnan(values[k + 1])) {
      AddContentLine(content, "S");
      open = false;
    }
  }
  ResetGraphicsState(content);
  AddContentLine(content, "1 w");
}
