// Sampling of wavefront maps and masks off their grid: plain bilinear, the
// bilinear over masked neighbours with its nearest-sample fallback, and the
// square resamplings of the star display. The full-frame analysis samples its
// stars' maps with these, the star display draws with them.
#pragma once

#include <cstdint>
#include <vector>

#include "imaging/ImageTypes.h"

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
