// The star display: a result's wavefront map or interferogram shown as a
// smooth round pupil of fixed proportions, whatever the size and shape of the
// measured map. The result is resampled onto a fine square grid with a
// circular pupil, drawn four times the control's size and reduced by averaging
// 4 x 4 blocks, which smooths the pupil edge and the fringes. Main thread only.
#pragma once

#include <QFont>

#include <optional>
#include <vector>

#include "imaging/ImageTypes.h"
#include "presentation/InterferogramUnit.h"
#include "presentation/ResultsUnit.h"
#include "roddier/RoddierTypes.h"

class TImageControl;

// Sampling helpers (also the full-frame analysis' sampling).
void MakeFilledImage(TDoubleImage& image, int rows, int columns, double value);  // negative sizes count as 0
double BilinearSample(const TDoubleImage& image, double x, double y, double defaultValue);
void ResampleImageSquare(TDoubleImage& out, const TDoubleImage& source, int n, double defaultValue);
void ResampleMaskSquare(TByteMask& out, const TByteMask& source, int n, std::uint8_t fill);
// Bilinear over the masked neighbours only; without any, the nearest masked
// sample by a search in growing square rings; 0 when there is none.
double SampleMaskedBilinear(const TDoubleImage& map, const TByteMask& mask, double x, double y);
// SampleMaskedBilinear for many positions of one map and mask: the same
// values, with the ring search answered from a distance table and sorted
// sample lists instead of a scan of every ring, so that a pupil far from the
// positions asked for does not stall the display. Positions inside the box
// [x0, x1] x [y0, y1] (rounded) use the table.
class TMaskedSampler {
 public:
  TMaskedSampler(const TDoubleImage& map, const TByteMask& mask, int x0, int y0, int x1, int y1);
  double Sample(double x, double y) const;

 private:
  bool RingHasSample(int rx, int ry, int r) const;
  double NearestOnRing(int rx, int ry, int r, double x, double y) const;
  const TDoubleImage& map_;
  const TByteMask& mask_;
  int w_ = 0, h_ = 0;
  std::vector<std::vector<int>> rowCols_;  // masked columns of each row, ascending
  std::vector<std::vector<int>> colRows_;  // masked rows of each column, ascending
  int boxX0_ = 0, boxY0_ = 0, boxW_ = 0, boxH_ = 0;
  std::vector<int> ringOf_;  // chessboard distance to the nearest masked sample
};

// Largest distance of a pupil sample from the centre of RawMap; 0 without one.
double MaskRadiusPx(const TWavefrontResult& result);
// Resampling without a circular pupil, for results without a usable map or mask.
void ResampleResultPlain(TWavefrontResult& resampled, const TWavefrontResult& result, int n);
// The result on an n x n grid whose pupil is a circle of 84 % of the grid's
// width with the given obstruction ratio as its central hole.
void ResampleStarResult(TWavefrontResult& resampled, const TWavefrontResult& result, int n, double pupilRadiusPx,
                        double obstruction);
// Block average of a picture that is an integral multiple of width x height;
// raises "Star display: non-integral supersampling ratio." otherwise.
TRgbRaster ReduceSupersampled(const TRgbRaster& source, int width, int height);
// The same into the control's client size; the control stops auto-sizing and stretching.
void ReduceSupersampled(const QImage& source, TImageControl* control);

// The grid side for a control of width x height: four samples per pixel, at least 512.
int StarDisplayGridSize(int width, int height);
// The finished picture; no value when there is nothing to show. The
// interferogram mode raises the interferogram's sentences.
std::optional<TRgbRaster> StarDisplayPicture(const TWavefrontResult& result, int width, int height, bool useFiltered,
                                             double obstruction, bool interferogramMode,
                                             const TInterferogramOptions& options, const QFont& font);

void RenderStarDisplay(const TWavefrontResult& result, TImageControl* control, bool useFiltered, double obstruction,
                       bool interferogramMode, const TInterferogramOptions& options);
void ShowStarWavefront(const TWavefrontResult& result, TImageControl* control, bool useFiltered, double obstruction);
void ShowStarInterferogram(const TWavefrontResult& result, TImageControl* control, const TInterferogramOptions& options,
                           bool useFiltered, double obstruction);
