// The largest square a frame allows about a pupil centre, of which a crop cut
// about the disc is the centre pixel for pixel. Statistics of the sky (the
// clipped background) have always been taken over that square; its pixels are
// worked out from the frame when read, so the same figures come out without
// the square being held in memory.
#pragma once

#include "imaging/ImageTypes.h"

struct TCropSurround {
  // The frame as the mapping read it; with Rotated180 the frame given holds the
  // image turned by 180 degrees (the EXTRA turned back reads its original).
  const TDoubleImage* Frame = nullptr;
  bool Rotated180 = false;
  double CentreX = 0, CentreY = 0, Scale = 1;
  bool ConserveFlux = true;
  int Side = 0;  // 0: no square beyond the crop
  // True when the square holds a Size x Size crop at its centre.
  bool Surrounds(int cropWidth, int cropHeight) const;
};

// Rows [Y0, Y1) of the square, Side values each, into Out: the values the
// resampling would have given the square's pixels.
void SurroundRows(const TCropSurround& surround, int y0, int y1, double* out);
