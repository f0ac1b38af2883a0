// The lowest layer of the result views: the 24-bit picture every view draws
// into, the one false-colour scale of the wavefront maps, the wavefront map view
// with its colour bar, the Zernike coefficient grid and the statistics of a
// result's map.
//
// A raster holds rows from top to bottom, three bytes per pixel in the order
// blue, green, red, without alpha. Rows start on 4-byte boundaries so that a
// QImage of format BGR888 can be laid over the same bytes: converting a
// finished picture for a control never copies it pixel by pixel.
#pragma once

#include <QFont>
#include <QImage>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "imaging/ImageTypes.h"
#include "roddier/OpticalAnalysis.h"
#include "roddier/RoddierTypes.h"

class QTableWidget;
class TImageControl;

// A colour as 0x00BBGGRR (red in the lowest byte).
using TColor = std::uint32_t;

constexpr TColor RgbToColor(int r, int g, int b) {
  return static_cast<TColor>(r & 0xFF) | (static_cast<TColor>(g & 0xFF) << 8) | (static_cast<TColor>(b & 0xFF) << 16);
}
constexpr int ColorRed(TColor c) { return static_cast<int>(c & 0xFF); }
constexpr int ColorGreen(TColor c) { return static_cast<int>((c >> 8) & 0xFF); }
constexpr int ColorBlue(TColor c) { return static_cast<int>((c >> 16) & 0xFF); }

constexpr TColor clBlack = RgbToColor(0, 0, 0);
constexpr TColor clWhite = RgbToColor(255, 255, 255);

// The face colour of buttons in the current palette (the background of the
// map view); a fixed light grey when no GUI application exists.
TColor ButtonFaceColor();

class TRgbRaster {
 public:
  // Each dimension below 1 is raised to 1. The content starts black.
  TRgbRaster(int width, int height);

  int Width() const noexcept { return w_; }
  int Height() const noexcept { return h_; }
  int BytesPerLine() const noexcept { return stride_; }
  std::uint8_t* Row(int y) noexcept { return bytes_.data() + static_cast<std::size_t>(y) * stride_; }
  const std::uint8_t* Row(int y) const noexcept { return bytes_.data() + static_cast<std::size_t>(y) * stride_; }
  std::uint8_t* Bytes() noexcept { return bytes_.data(); }
  const std::uint8_t* Bytes() const noexcept { return bytes_.data(); }

  void SetPixel(int x, int y, TColor c) noexcept {
    std::uint8_t* p = Row(y) + 3 * static_cast<std::ptrdiff_t>(x);
    p[0] = static_cast<std::uint8_t>(ColorBlue(c));
    p[1] = static_cast<std::uint8_t>(ColorGreen(c));
    p[2] = static_cast<std::uint8_t>(ColorRed(c));
  }
  void SetGrey(int x, int y, std::uint8_t g) noexcept {
    std::uint8_t* p = Row(y) + 3 * static_cast<std::ptrdiff_t>(x);
    p[0] = p[1] = p[2] = g;
  }
  TColor Pixel(int x, int y) const noexcept {
    const std::uint8_t* p = Row(y) + 3 * static_cast<std::ptrdiff_t>(x);
    return RgbToColor(p[2], p[1], p[0]);
  }
  // A horizontal run of one colour, clipped to the raster.
  void FillSpan(int x0, int x1, int y, TColor c) noexcept;

  bool operator==(const TRgbRaster& o) const;

 private:
  friend QImage RgbRasterToImage(TRgbRaster&& raster);
  int w_ = 1;
  int h_ = 1;
  int stride_ = 4;
  std::vector<std::uint8_t> bytes_;
};

TRgbRaster NewRgbRaster(int width, int height);
void FillRgbRaster(TRgbRaster& raster, TColor colour);

// A QImage laid over the raster's bytes (no copy); valid while the raster lives
// and keeps its size. Painting on it paints on the raster.
QImage RgbRasterView(TRgbRaster& raster);
// Hands the raster's bytes to a QImage (no copy); the raster is left 1 x 1.
QImage RgbRasterToImage(TRgbRaster&& raster);
// Replaces the picture with a copy of the raster (one copy of the rows).
void RgbRasterToBitmap(const TRgbRaster& raster, QImage& bitmap);
// A raster of the image's size with every pixel converted; rows are copied
// byte-wise for the common 24- and 32-bit layouts. Transparent pictures are
// drawn over black. A null image gives a 1 x 1 black raster.
TRgbRaster RawImageToRgbRaster(const QImage& image);
// Reads a picture file of any format Qt reads (BMP, PNG, JPEG, TIFF, ...);
// raises with a sentence naming the file when it cannot be read.
TRgbRaster GraphicToRgbRaster(const std::string& fileName);

// The false-colour scale blue - cyan - green - yellow - red for t in 0..1
// (clamped); NaN gives black.
TColor FalseColour(double t);

// The wavefront map view: the map (nm) inside its mask, drawn square by nearest
// sample into a width x height picture with the colour bar and six labels at
// its right, on the button face colour; scale (at least 1) multiplies margins,
// bar and label font for pictures drawn larger and reduced afterwards. Samples
// outside the mask, and NaN samples inside it, are black. Nothing to show (an
// empty map, no masked sample, an infinite masked sample) gives no picture.
// Needs a GUI application for the label font.
struct TWavefrontMapLayout {
  double Lo = 0, Hi = 0;  // colour range (widened by 0.5 each way when flat)
  int Scale = 1;
  bool WithBar = false;             // false: the square map alone, centred in the picture
  int Left = 0, Top = 0, Side = 0;  // the square map area
  int BarLeft = 0, BarWidth = 0;
  int TickRows[6] = {};
  std::string Labels[6];  // top (hi) to bottom (lo)
};
// The layout of a map picture; no value when there is nothing to show.
std::optional<TWavefrontMapLayout> WavefrontMapLayout(const TDoubleImage& map, const TByteMask& mask, int width,
                                                      int height, int scale, const QFont& font);
std::optional<TRgbRaster> WavefrontMapPicture(const TDoubleImage& map, const TByteMask& mask, int width, int height,
                                              int scale, const QFont& font, TColor face);

// The map's own samples as a picture, one pixel a sample and map row 0 at the
// top, as every view and export draws it: FalseColour((value - lo) / (hi - lo))
// inside the mask, black outside it and for NaN. The map views and the printed
// report scale this one picture, so they cannot disagree on orientation.
TRgbRaster WavefrontSamplePicture(const TDoubleImage& map, const TByteMask& mask, double lo, double hi);

// The map a view shows is ChosenResultMap (roddier/OpticalAnalysis.h).
// The result's map picture for a width x height area.
std::optional<TRgbRaster> WavefrontMapPicture(const TWavefrontResult& result, int width, int height, bool useFiltered,
                                              int scale, const QFont& font);
// Draws the result's map with its colour bar into the control (its client size
// and font), or clears the control's picture when there is nothing to show.
void RenderWavefrontMap(const TWavefrontResult& result, TImageControl* control, bool useFiltered, int scale);

// Fills the coefficient grid: header row, then per coefficient Use (YES/NO),
// n, m, name and value in nm with six decimals. Writes only cells whose text
// changes, sets the column widths once per grid, and repaints only when
// something changed; returns whether it did.
bool FillZernikeGrid(const TWavefrontResult& result, QTableWidget* grid);

// RMS about the mean and PV of the chosen map inside the mask, over its finite
// samples; the counts of non-finite and valid masked samples. False (RMS and
// PV 0) when there is nothing to measure.
bool MapStatistics(const TWavefrontResult& result, bool useFiltered, double& rms, double& pv,
                   std::int64_t& nonFiniteCount, std::int64_t& validCount);
bool MapRmsPv(const TWavefrontResult& result, bool useFiltered, double& rms, double& pv);
// The measurement behind both: the first `columns` columns of the rows that
// map and mask share.
bool FiniteMaskedRmsPv(const TDoubleImage& map, const TByteMask& mask, int columns, double& rms, double& pv,
                       std::int64_t& nonFiniteCount, std::int64_t& validCount);
bool WavefrontRmsPv(const TWavefrontResult& result, bool useFiltered, double& rms, double& pv);
