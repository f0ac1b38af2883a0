// Image helpers, the annular pupil mask and the checks applied to an INTRA/EXTRA
// pair before it is solved. All functions are pure: no state, no lock, safe on
// any thread.
#pragma once

#include <string>
#include <string_view>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierCropSurround.h"

// The annular mask: entry (x, y) is 1 when RInner^2 <= (x-CX)^2 + (y-CY)^2 <=
// ROuter^2. Raises "Invalid pupil-mask radii." for ROuter <= 0, RInner < 0 or
// ROuter <= RInner.
TByteMask BuildPupilMask(int width, int height, double cx, double cy, double rOuter, double rInner);
double MaskPixelCount(const TByteMask& mask);
// "n/a" for NaN and infinities, else the value by the picture pattern with the
// display decimal separator.
std::string FormatFloatOrNA(std::string_view pattern, double value);
// exp(-(2 pi rms / lambda)^2) limited to 0..1; 0 when lambda <= 0.
double StrehlFromRms(double rmsNm, double wavelengthNm);
// Peak-to-median ratio of the smoothed intensity inside a defocused disc; NaN
// when it cannot be measured.
double DiscCausticsRatio(const TDoubleImage& img, double cx, double cy, double radiusPx, double obstruction);
// Out[H-1-y][W-1-x] = Img[y][x].
TDoubleImage RotateImage180(const TDoubleImage& img);
// True when every pixel is a finite number (also for an empty image).
bool AllPixelsFinite(const TDoubleImage& img);
// Raises the first failing check's sentence.
void ValidatePairImages(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask);
// Background from the pixels outside the mask, one 3-sigma clipping pass.
// With a surround that holds the image at its centre, over the surround's
// pixels outside the mask instead (the image's own values where it lies).
double ClippedBackground(const TDoubleImage& img, const TByteMask& mask, const TCropSurround* surround = nullptr);
// Sum over the mask of max(0, value - background).
double MaskedFlux(const TDoubleImage& img, const TByteMask& mask, double background);

// The quantile of ascending sorted values taken as the element at index
// (n-1) * q rounded to the nearest integer, ties to even, limited to 0..n-1.
// NaN for no values.
double SortedQuantileRounded(const TDoubleVector& sortedValues, double q);
