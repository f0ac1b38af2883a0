// A horizontal section through a wavefront map inside its pupil mask: the
// data of the profile chart (optical path difference against the normalised
// pupil coordinate). Pure functions; safe on any thread.
#pragma once

#include "imaging/ImageTypes.h"

struct TWavefrontProfile {
  TDoubleVector X;      // per column: (column - CentreX) / RadiusPx
  TDoubleVector OpdNm;  // per column: the map value inside the mask, 0 outside
  TBoolArray Valid;     // per column: the mask is set on the section row
  int Row = 0;
  double CentreX = 0;  // centroid of the mask pixels
  double CentreY = 0;
  double RadiusPx = 0;  // largest distance of a mask pixel from the centroid
  double MinNm = 0;     // smallest and largest valid value, widened by 0.5 nm each
  double MaxNm = 0;     // way when they are equal
};

// Row < 0 takes the row nearest to the mask centroid; any row is clamped to the
// map. Raises with a sentence for unusable input.
void HorizontalWavefrontProfile(const TDoubleImage& map, const TByteMask& mask, TWavefrontProfile& profile, int row);
