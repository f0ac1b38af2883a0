// What the full-frame window shows of its stars and results, worked out
// without a window: the texts of its three tables and their CSV files, the
// normalised field coordinates, the curves of the MTF-against-field plot, the
// placing of a field image in a picture and the star picked by a click.
// No Qt here, so that tests and jobs use the same texts as the window.
#pragma once

#include <string>
#include <vector>

#include "analyses/FullFrameUnit.h"
#include "imaging/ImageTypes.h"

// Rows of a table, the header row first; every row has the table's column count.
using TTextTable = std::vector<std::vector<std::string>>;

// The default CSV file names of the three tables.
extern const char* const kFullFrameSelectionCsv;     // "fullframe_selection.csv"
extern const char* const kFullFrameFieldResultsCsv;  // "fullframe_field_results.csv"
extern const char* const kFullFrameStarResultsCsv;   // "fullframe_star_results.csv"

std::vector<std::string> StarGridHeader();         // 12 columns
std::vector<std::string> ResultsGridHeader();      // 12 columns
std::vector<std::string> StarResultsGridHeader();  // 10 columns

// The frame sizes the normalised field coordinates come from: the INTRA image,
// or the EXTRA image where the INTRA one is at most 1 px wide (high).
struct TFieldFrame {
  int IntraWidth = 0, IntraHeight = 0;
  int ExtraWidth = 0, ExtraHeight = 0;
};
// (IntraX - c) / c with c = (W - 1) / 2, clamped to -1..1 (Y likewise with H).
double NormalisedFieldX(const TFullFrameStar& star, const TFieldFrame& frame);
double NormalisedFieldY(const TFullFrameStar& star, const TFieldFrame& frame);

// The coma and astigmatism of every solved star as magnitude and direction
// (FieldAberrations), with its field position on the one scale of the field
// radius; one empty data row when none is solved. 8 columns.
extern const char* const kFullFrameComaAstigmatismCsv;  // "fullframe_coma_astigmatism.csv"
std::vector<std::string> FieldAberrationGridHeader();
TTextTable FieldAberrationTable(const TFullFrameStarArray& stars);

// The selection table: one row per star; an empty data row without stars.
// The tables' field X, Y and r are the star's own (FieldX, FieldY,
// FieldRadius): one scale for both axes, so that r is the distance X and Y make.
TTextTable StarGridTable(const TFullFrameStarArray& stars);
// One row per solved star in list order; one empty data row when none is solved.
TTextTable ResultsGridTable(const TFullFrameStarArray& stars);
TTextTable StarResultsGridTable(const TFullFrameStarArray& stars);

// A CSV cell: double-quotes doubled, enclosed in double-quotes when it holds a
// semicolon, a double-quote, a line feed or a carriage return.
std::string CsvCell(const std::string& text);
// Every row joined by ';', each line ended by CR LF.
std::string TableCsvText(const TTextTable& table);
// Writes the table's CSV text through a temporary file and an atomic replace;
// raises std::runtime_error naming the file when it cannot be written.
void SaveTableCsv(const TTextTable& table, const std::string& fileName);

// --- MTF against field position ---------------------------------------------

struct TFieldPoint {
  double X = 0;  // the star's field X, as the tables give it
  double Y = 0;  // MTF
};
using TFieldPoints = std::vector<TFieldPoint>;

// The solved stars' (field X, MTF at 10, 20 or 40 lp/mm), stably sorted by
// field X. Field X is the tables' own (FieldX: the half diagonal's scale), so
// a star stands in the plot where the tables put it.
TFieldPoints MtfFieldPoints(const TFullFrameStarArray& stars, int lpPerMm);

// The drawn curve: straight segments from star to star (the points
// themselves, MTF clamped to 0..1), so that it never shows a value between
// two stars that neither of them has. Empty for fewer than 2 points.
TFieldPoints MtfCurve(const TFieldPoints& points);

// --- field pictures ------------------------------------------------------------

// How an image of w x h lands in a picture of W x H: scale s = min(H / h, W / w),
// offsets round((W - w s) / 2), round((H - h s) / 2).
struct TFieldPlacement {
  double Scale = 0;
  int OffsetX = 0, OffsetY = 0;
};
TFieldPlacement FieldPlacement(int imageWidth, int imageHeight, int pictureWidth, int pictureHeight);

// The grey range of an image: smallest and largest finite value, the largest
// raised to smallest + 1 when it is not above the smallest.
void FieldGreyRange(const TDoubleImage& image, double& lowest, double& highest);
// round(sqrt(K) x brightest) with K = (value - lowest) / (highest - lowest) clamped to 0..1 (0 for NaN).
int FieldGreyLevel(double value, double lowest, double highest, int brightest);

// A click at (x, y) of a picture of W x H showing an image of w x h: true when
// it lies on the image, with the image position (the placement of a click uses
// integer offsets (W - round(w s)) div 2).
bool ScreenToField(double x, double y, int imageWidth, int imageHeight, int pictureWidth, int pictureHeight,
                   double& imageX, double& imageY);
// The star whose centre on the shown side is nearest to the image position and
// within max(8, 1.5 x its INTRA radius); -1 when none.
int StarNearFieldPoint(const TFullFrameStarArray& stars, bool extraSide, double imageX, double imageY);

// --- star panel texts -------------------------------------------------------------

struct TStarPanelTexts {
  std::string Title, Rms, Pv, Strehl, Field, Mtf;
};
// The labels of an empty panel.
TStarPanelTexts EmptyStarPanelTexts();
// The labels of a solved star: RMS and PV of its own filtered map, λ = the
// wavelength (555 nm when not positive); false when the map cannot be measured.
TStarPanelTexts StarPanelTexts(const TFullFrameStarArray& stars, int index, double wavelengthNm);

// "Selection: selected=%d, solved=%d, FieldResults=%d, StarResults=%d."
std::string SelectionSummaryText(const TFullFrameStarArray& stars);
