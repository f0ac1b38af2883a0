// Grading of how far a shown result can be trusted: HIGH, NORMAL, LIMITED or LOW
// with the reasons that lowered it. Pure functions.
#pragma once

#include <string>
#include <vector>

#include "imaging/ImageTypes.h"

struct TRoddierReliabilityInput {
  int Mode = 0;  // 0 none, 1 single pair, 2 multi-frame, 3 full-frame, 4 multi-plane
  int Accepted = 0;
  int Total = 0;
  int DistinctPositions = 0;
  double RmsNm = 0.0;
  double RmsSpreadNm = 0.0;
  double SorResidual = 0.0;
  double ResidualLimit = 0.0;
  std::string ExtraWarning1;
  std::string ExtraWarning2;
  std::string InputWarnings;
  std::string AnalysisWarnings;
  // Why the input cannot carry a measurement at all (an INTRA that is the
  // EXTRA): the grade falls to LOW whatever the figures say.
  std::string UnusableInput;
};

// All fields zero or empty, then Mode, NaN RMS, spread and residual, limit 0.001.
void InitReliabilityInput(TRoddierReliabilityInput& input, int mode);
// Grade 0..3; the reasons are appended to Reasons when it is given.
int GradeReliability(const TRoddierReliabilityInput& input, std::vector<std::string>* reasons = nullptr);
std::string ReliabilityGradeName(int grade);
std::string ReliabilityText(const TRoddierReliabilityInput& input);

// The full scale of an integer camera format (255, 1023, 4095, 16383, 32767,
// 65535 or 4294967295) when the image's highest value is exactly one of those
// levels, else NaN: an image that reaches full scale was clipped there.
double FullScaleLevel(const TDoubleImage& image);
// The disc pixels (of the mask) at that level or above (half a count of
// tolerance); none for a NaN level. Clipped pixels have lost the intensity
// the wavefront is read from.
struct TClippedPixels {
  long long Clipped = 0;
  long long Disc = 0;  // pixels of the mask
};
TClippedPixels CountClippedDiscPixels(const TDoubleImage& image, const TByteMask& mask, double level);
// "" unless a disc holds at least 10 clipped pixels or 0.05 % of its pixels;
// otherwise a warning with both counts and shares.
std::string ClippedDiscWarning(const TClippedPixels& intra, const TClippedPixels& extra);
// "" unless both images are equal pixel by pixel (one file loaded twice):
// then the sentence why the pair carries no measurement.
std::string IdenticalPairWarning(const TDoubleImage& intra, const TDoubleImage& extra);
