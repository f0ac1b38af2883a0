// Tables, CSV, plot curves and field placement of the full-frame window (see FullFrameTables.h).
#include "app/FullFrameTables.h"

#include <algorithm>
#include <cmath>
#include <stdexcept>

#include "imaging/ConfigPaths.h"
#include "imaging/TextFormat.h"
#include "presentation/ResultsUnit.h"
#include "roddier/RoddierCore.h"

const char* const kFullFrameSelectionCsv = "fullframe_selection.csv";
const char* const kFullFrameFieldResultsCsv = "fullframe_field_results.csv";
const char* const kFullFrameStarResultsCsv = "fullframe_star_results.csv";
const char* const kFullFrameComaAstigmatismCsv = "fullframe_coma_astigmatism.csv";

namespace {

// Halves go to the even neighbour in the default rounding mode: 2.5 gives 2 and 3.5 gives 4.
int RoundEven(double v) { return static_cast<int>(std::nearbyint(v)); }

// Stars are numbered from 1 on screen and in the files, but from 0 in the list.
std::string StarNumber(int index) { return std::to_string(index + 1); }

// The columns "#" .. "SR" shared by both result tables.
std::vector<std::string> ResultCells(const TFullFrameStar& s, int index) {
  // These nine cells must keep the order of the first nine names in ResultsGridHeader and
  // StarResultsGridHeader. SolvedTable appends three MTF cells for the 12-column table, or one for
  // the 10-column table.
  return {StarNumber(index),
          FormatFloatOrNA("0.0", s.IntraX),
          FormatFloatOrNA("0.0", s.IntraY),
          FormatFloatOrNA("0.000", s.FieldX),
          FormatFloatOrNA("0.000", s.FieldY),
          FormatFloatOrNA("0.000", s.FieldRadius),
          FormatFloatOrNA("0.000", s.RmsNm),
          FormatFloatOrNA("0.000", s.PvNm),
          FormatFloatOrNA("0.0000", s.Strehl)};
}

TTextTable SolvedTable(const TFullFrameStarArray& stars, std::vector<std::string> header, bool allMtf) {
  TTextTable t;
  // Read before the header is moved into the table, since the moved-from vector no longer has a
  // dependable size.
  const std::size_t columns = header.size();
  t.push_back(std::move(header));
  for (int i = 0; i < static_cast<int>(stars.size()); ++i) {
    const TFullFrameStar& s = stars[i];
    if (s.State != kStarSolved) continue;
    // Passes the position in the whole list, not the row, so a star has the same number in every
    // table. If just the third star is solved, the single data row starts with "3".
    std::vector<std::string> row = ResultCells(s, i);
    if (allMtf) {
      row.push_back(FormatFloatOrNA("0.000", s.Mtf10));
      row.push_back(FormatFloatOrNA("0.000", s.Mtf20));
    }
    row.push_back(FormatFloatOrNA("0.000", s.Mtf40));
    t.push_back(std::move(row));
  }
  // A table holding its header alone gets one row of empty cells, so a grid built from it has a
  // data row to show.
  if (t.size() < 2) t.emplace_back(columns);
  return t;
}

}  // namespace

std::vector<std::string> StarGridHeader() {
  return {"Use", "#", "X", "Y", "Field X", "Field r", "RMS nm", "PV nm", "SR", "MTF10", "MTF20", "MTF40 / status"};
}

std::vector<std::string> ResultsGridHeader() {
  return {"#", "X", "Y", "Field X", "Field Y", "Field r", "RMS nm", "PV nm", "SR", "MTF10", "MTF20", "MTF40"};
}

std::vector<std::string> StarResultsGridHeader() {
  return {"#", "X", "Y", "Field X", "Field Y", "Field r", "RMS nm", "PV nm", "SR", "MTF40"};
}

double NormalisedFieldX(const TFullFrameStar& star, const TFieldFrame& frame) {
  return NormalisedFieldCoordinate(star.IntraX, frame.IntraWidth, frame.ExtraWidth);
}

double NormalisedFieldY(const TFullFrameStar& star, const TFieldFrame& frame) {
  return NormalisedFieldCoordinate(star.IntraY, frame.IntraHeight, frame.ExtraHeight);
}

TTextTable StarGridTable(const TFullFrameStarArray& stars) {
  TTextTable t;
  t.push_back(StarGridHeader());
  for (int i = 0; i < static_cast<int>(stars.size()); ++i) {
    const TFullFrameStar& s = stars[i];
    std::vector<std::string> row = {s.Selected ? "YES" : "NO",          StarNumber(i),
                                    FormatFloatOrNA("0.0", s.IntraX),   FormatFloatOrNA("0.0", s.IntraY),
                                    FormatFloatOrNA("0.000", s.FieldX), FormatFloatOrNA("0.000", s.FieldRadius)};
    // Six cells are in place here. A solved star adds three results and three MTF values, which
    // makes the 12 columns.
    if (s.State == kStarSolved) {
      for (double v : {s.RmsNm, s.PvNm}) row.push_back(FormatFloatOrNA("0.000", v));
      row.push_back(FormatFloatOrNA("0.0000", s.Strehl));
      for (double v : {s.Mtf10, s.Mtf20, s.Mtf40}) row.push_back(FormatFloatOrNA("0.000", v));
    } else {
      // Pads the six cells to 11 with empty ones, so that the status text lands in the twelfth
      // column, under "MTF40 / status".
      row.resize(11);
      row.push_back(s.Status);
    }
    t.push_back(std::move(row));
  }
  if (t.size() < 2) t.emplace_back(12);
  return t;
}

std::vector<std::string> FieldAberrationGridHeader() {
  return {"#", "Field X", "Field Y", "Field r", "Coma nm", "Coma direction deg", "Astig. nm", "Astig. axis deg"};
}

TTextTable FieldAberrationTable(const TFullFrameStarArray& stars) {
  TTextTable t;
  t.push_back(FieldAberrationGridHeader());
  // StarIndex is the position in the full star list, so the numbers agree with the other tables
  // although unsolved stars have no row.
  for (const TFieldAberration& a : FieldAberrations(stars))
    t.push_back({StarNumber(a.StarIndex), FormatFloatOrNA("0.000", a.FieldX), FormatFloatOrNA("0.000", a.FieldY),
                 FormatFloatOrNA("0.000", a.FieldRadius), FormatFloatOrNA("0.00", a.ComaNm),
                 FormatFloatOrNA("0.0", a.ComaAngleDeg), FormatFloatOrNA("0.00", a.AstigmatismNm),
                 FormatFloatOrNA("0.0", a.AstigmatismAngleDeg)});
  if (t.size() < 2) t.emplace_back(t[0].size());
  return t;
}

TTextTable ResultsGridTable(const TFullFrameStarArray& stars) { return SolvedTable(stars, ResultsGridHeader(), true); }

TTextTable StarResultsGridTable(const TFullFrameStarArray& stars) {
  return SolvedTable(stars, StarResultsGridHeader(), false);
}

// The text 5" disc becomes "5"" disc", and a;b becomes "a;b", while plain text passes unchanged.
// The check may run on the doubled text, as doubling adds no special character that was not there
// before.
std::string CsvCell(const std::string& text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  for (char c : text) {
    quoted += c;
    if (c == '"') quoted += '"';
  }
  if (quoted.find_first_of(";\"\n\r") != std::string::npos) return '"' + quoted + '"';
  return quoted;
}

// The separator goes before each cell but the first, so a row has no trailing semicolon; the last
// row ends with CR LF like the others.
std::string TableCsvText(const TTextTable& table) {
  std::string out;
  for (const auto& row : table) {
    for (std::size_t c = 0; c < row.size(); ++c) {
      if (c) out += ';';
      out += CsvCell(row[c]);
    }
    out += "\r\n";
  }
  return out;
}

void SaveTableCsv(const TTextTable& table, const std::string& fileName) {
  std::string error;
  if (!WriteFileSafely(fileName, TableCsvText(table), error)) throw std::runtime_error(error);
}

TFieldPoints MtfFieldPoints(const TFullFrameStarArray& stars, int lpPerMm) {
  TFieldPoints points;
  for (const TFullFrameStar& s : stars) {
    if (s.State != kStarSolved) continue;
    // Any value other than 10 or 20 selects the 40 lp/mm column. A NaN is kept here and dealt with
    // in MtfCurve.
    const double m = lpPerMm == 10 ? s.Mtf10 : lpPerMm == 20 ? s.Mtf20 : s.Mtf40;
    points.push_back({s.FieldX, m});
  }
  // Stable insertion sort by field X: equal positions keep the list order.
  for (std::size_t i = 1; i < points.size(); ++i) {
    const TFieldPoint p = points[i];
    std::size_t j = i;
    // The strict comparison stops at an equal X, which is what keeps equal positions in list
    // order; with >= they would be reversed.
    while (j > 0 && points[j - 1].X > p.X) {
      points[j] = points[j - 1];
      --j;
    }
    points[j] = p;
  }
  return points;
}

// Expects points already sorted by X, as MtfFieldPoints returns them; the curve joins them in the
// order given.
TFieldPoints MtfCurve(const TFieldPoints& points) {
  TFieldPoints curve;
  if (points.size() < 2) return curve;
  curve.reserve(points.size());
  // NaN is tested first because clamp would hand it through: both of its comparisons are false for
  // NaN.
  for (const TFieldPoint& p : points) curve.push_back({p.X, std::isnan(p.Y) ? 0 : std::clamp(p.Y, 0.0, 1.0)});
  return curve;
}

// An image of 4000 x 3000 in a picture of 800 x 800 gets the scale min(0.267, 0.2) = 0.2, hence
// OffsetX 0 and OffsetY (800 - 600) / 2 = 100. An empty image keeps the scale 0, which tells the
// caller there is nothing to draw.
TFieldPlacement FieldPlacement(int w, int h, int W, int H) {
  TFieldPlacement p;
  if (w <= 0 || h <= 0) return p;
  p.Scale = std::min(static_cast<double>(H) / h, static_cast<double>(W) / w);
  p.OffsetX = RoundEven((W - w * p.Scale) * 0.5);
  p.OffsetY = RoundEven((H - h * p.Scale) * 0.5);
  return p;
}

void FieldGreyRange(const TDoubleImage& image, double& lowest, double& highest) {
  bool any = false;
  lowest = 0;
  highest = 0;
  const int w = image.Width(), h = image.Height();
  for (int y = 0; y < h; ++y) {
    const double* row = image[y];
    for (int x = 0; x < w; ++x) {
      const double v = row[x];
      if (!std::isfinite(v)) continue;  // a NaN pixel must not poison the range
      // The first finite pixel sets both ends. Starting from 0 instead would stretch the range of
      // an image whose values all lie far above or below zero.
      if (!any) {
        lowest = highest = v;
        any = true;
      } else {
        lowest = std::min(lowest, v);
        highest = std::max(highest, v);
      }
    }
  }
  // Keeps the divisor in FieldGreyLevel above zero for ordinary pixel values. An image without a
  // finite pixel ends with the range 0 to 1.
  if (!(highest > lowest)) highest = lowest + 1;
}

// The square root lifts the dark part: with a brightest level of 255, a value a quarter of the way
// up gives 0.5 x 255 = 127.5, rounded to 128. Values outside the range, infinite ones included,
// end at 0 or at brightest.
int FieldGreyLevel(double value, double lowest, double highest, int brightest) {
  double k = (value - lowest) / (highest - lowest);
  if (std::isnan(k)) k = 0;
  k = std::clamp(k, 0.0, 1.0);
  return RoundEven(std::sqrt(k) * brightest);
}

bool ScreenToField(double x, double y, int w, int h, int W, int H, double& imageX, double& imageY) {
  // Set before any return, so a click beside the image leaves 0, 0 and not old values.
  imageX = imageY = 0;
  if (w < 1 || h < 1) return false;
  const double s = std::min(static_cast<double>(H) / h, static_cast<double>(W) / w);
  // Turns away a picture with no width or height, which would otherwise lead to a division by zero
  // below.
  if (!(s > 0)) return false;
  const int ws = RoundEven(w * s), hs = RoundEven(h * s);
  const int ox = (W - ws) / 2, oy = (H - hs) / 2;
  // The left and top edges belong to the image, the right and bottom ones do not. For 4000 x 3000
  // in 800 x 800, the rows 100 to 699 count, and a click at (400, 400) gives the image position
  // (2000, 1500).
  if (x < ox || x >= ox + ws || y < oy || y >= oy + hs) return false;
  imageX = (x - ox) / s;
  imageY = (y - oy) / s;
  return true;
}

int StarNearFieldPoint(const TFullFrameStarArray& stars, bool extraSide, double imageX, double imageY) {
  int best = -1;
  double bestDistance = 0;
  for (int i = 0; i < static_cast<int>(stars.size()); ++i) {
    const TFullFrameStar& s = stars[i];
    const double d = std::hypot((extraSide ? s.ExtraX : s.IntraX) - imageX, (extraSide ? s.ExtraY : s.IntraY) - imageY);
    // With equal distances the star earlier in the list stays.
    if (best < 0 || d < bestDistance) {
      best = i;
      bestDistance = d;
    }
  }
  if (best < 0) return -1;
  // The nearest star alone is tested against its own reach: a radius of 10 px allows 15 px, a
  // radius of 4 px still allows 8 px. A larger star farther away is not tried when the nearest
  // fails.
  return bestDistance <= std::max(8.0, 1.5 * stars[best].IntraRadiusPx) ? best : -1;
}

TStarPanelTexts EmptyStarPanelTexts() {
  return {"Selected field star: none", "RMS of displayed modes:", "PV of displayed modes:",
          "Strehl ratio (SR):",        "Field position:",         "MTF:"};
}

TStarPanelTexts StarPanelTexts(const TFullFrameStarArray& stars, int index, double wavelengthNm) {
  // The index is checked before the list is read, so -1 for no selection is a valid argument and
  // gives the empty labels.
  if (index < 0 || index >= static_cast<int>(stars.size()) || stars[index].State != kStarSolved)
    return EmptyStarPanelTexts();
  const TFullFrameStar& s = stars[index];
  double rms = std::nan(""), pv = std::nan("");
  // RMS and PV come from measuring the star's map here, not from RmsNm and PvNm, which the tables
  // print. On failure both become NaN, so a half-filled pair is not taken for a result.
  if (!WavefrontRmsPv(s.Result, true, rms, pv)) rms = pv = std::nan("");
  const double lambda = wavelengthNm > 0 ? wavelengthNm : 555.0;
  TStarPanelTexts t;
  t.Title = Fmt("Selected field star #%d", index + 1);
  // The second number is the same error in wavelengths: 55.5 nm at 555 nm reads 0.100 lambda.
  t.Rms = Fmt("RMS of displayed modes: %.3f nm (%.3f lambda)", rms, rms / lambda);
  t.Pv = Fmt("PV of displayed modes: %.3f nm (%.3f lambda)", pv, pv / lambda);
  t.Strehl = Fmt("Strehl ratio (SR): %.3f", StrehlFromRms(rms, lambda));
  t.Field = Fmt("Field position: X = %.4f, Y = %.4f, r = %.4f", s.FieldX, s.FieldY, s.FieldRadius);
  t.Mtf = Fmt("MTF: 10 lp/mm = %.3f, 20 lp/mm = %.3f, 40 lp/mm = %.3f", s.Mtf10, s.Mtf20, s.Mtf40);
  return t;
}

std::string SelectionSummaryText(const TFullFrameStarArray& stars) {
  int selected = 0, solved = 0;
  // The two counts are independent: a star may be selected without being solved.
  for (const TFullFrameStar& s : stars) {
    if (s.Selected) ++selected;
    if (s.State == kStarSolved) ++solved;
  }
  // Each result table has one row per solved star.
  return Fmt("Selection: selected=%d, solved=%d, FieldResults=%d, StarResults=%d.", selected, solved, solved, solved);
}
