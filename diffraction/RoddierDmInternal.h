// Pieces of the diffraction model shared by its own files: the two halves of
// one plane's forward model around the FFT, usable on any N x N buffer.
#pragma once

#include "diffraction/RoddierDm.h"

// The map's bilinear value at pupil sample I (0 where it cannot be interpolated).
inline double PupilSampleValue(const TSimContext& ctx, const TDoubleImage& map, int i) {
  const int x0 = ctx.MapX0[i];
  if (x0 < 0) return 0.0;
  const int y0 = ctx.MapY0[i];
  const double fx = ctx.MapFx[i], fy = ctx.MapFy[i];
  const double* r0 = map[y0];
  const double* r1 = map[y0 + 1];
  return ((1 - fx) * r0[x0] + fx * r0[x0 + 1]) * (1 - fy) + fy * ((1 - fx) * r1[x0] + fx * r1[x0 + 1]);
}

// Writes the unit-amplitude pupil field of Map into Buffer (which the caller
// has cleared); only the pupil cells are touched.
void FillPupilField(const TSimContext& ctx, int plane, const TDoubleImage& map, TComplexSample* buffer);
// Bilinear detector sampling of the transformed Buffer into Model (Width x
// Height values); returns the total.
double SampleDetector(const TSimContext& ctx, int plane, const TComplexSample* buffer, double* model);
// The same for the image rows FirstRow .. FirstRow + Rows - 1 only (Model is
// still the whole image); returns their total.
double SampleDetectorRows(const TSimContext& ctx, int plane, const TComplexSample* buffer, double* model, int firstRow,
                          int rows);
// Pooled loops split their work into this many blocks whatever the thread
// count, and add the blocks' sums in block order: the results are the bits
// of a serial run.
constexpr int kDmLoopBlocks = 12;
// Block B of Count items: [From, To).
inline void DmLoopBlock(int count, int block, int& from, int& to) {
  from = static_cast<int>(static_cast<long long>(count) * block / kDmLoopBlocks);
  to = static_cast<int>(static_cast<long long>(count) * (block + 1) / kDmLoopBlocks);
}
