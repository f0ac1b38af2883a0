// The synthetic interferogram: the fringes an interferometer would show of the
// optics whose wavefront map (nm) and pupil mask are given, with adjustable
// wavelength, tilt fringes, phase, contrast, bias, noise and single or double
// pass, drawn as a grey picture. Main thread only.
#pragma once

#include <cstdint>
#include <random>

#include "imaging/ImageTypes.h"
#include "presentation/ResultsUnit.h"
#include "roddier/RoddierTypes.h"

class TImageControl;

struct TInterferogramOptions {
  double WavelengthNm = 632.8;  // must be above 0
  double TiltFringes = 5;       // tilt fringes across the pupil diameter
  double TiltAngleDeg = 0;      // 0: the fringes vary along x (the columns)
  double PhaseDeg = 0;
  double Contrast = 0.95;       // used clamped to 0..1
  double Bias = 127.5;          // used clamped to 0..255
  double Noise = 0;             // fraction of 255; its absolute value is used
  bool ZeroOutsideMask = true;  // outside the pupil: 0 and black, else the bias
  bool DoublePass = false;      // the wavefront counts twice (autocollimation)
};

TInterferogramOptions DefaultInterferogramOptions();

// The source of the fringe noise: MT19937 seeded with 0, u = output / 2^32.
class TInterferogramNoise {
 public:
  TInterferogramNoise() : mt_(0u) {}
  double Uniform() { return static_cast<double>(mt_()) / 4294967296.0; }

 private:
  std::mt19937 mt_;
};
// The one process-wide noise generator of the interferograms, never reseeded:
// the first noisy drawing of every run is the same.
TInterferogramNoise& InterferogramNoise();

// Raises the first failing check's sentence.
void CheckWavefrontAndMask(const TDoubleImage& map, const TByteMask& mask);
// Mean column and row of the pupil samples and their largest distance from it.
void PupilCentreAndRadius(const TByteMask& mask, double& centreX, double& centreY, double& radius);
// The intensity image, the map's size; not clamped to 0..255.
void SynthesizeInterferogram(const TDoubleImage& map, const TByteMask& mask, const TInterferogramOptions& options,
                             TDoubleImage& intensity);
void SynthesizeInterferogram(const TDoubleImage& map, const TByteMask& mask, const TInterferogramOptions& options,
                             TDoubleImage& intensity, TInterferogramNoise& noise);

// 0 below 0 (and for NaN), 255 above 255, else rounded half to even.
std::uint8_t ClampGrey(double value);
// 0 for an amplitude not above 0, else (2u - 1) * amplitude.
double SymmetricNoise(double amplitude);
double SymmetricNoise(double amplitude, TInterferogramNoise& noise);

// The intensity as grey, square and centred in a width x height picture (a
// size below 1 is replaced by the image's own); black where there is no source
// and, with blackOutside, outside the mask.
TRgbRaster GreyImagePicture(const TDoubleImage& intensity, const TByteMask& mask, int width, int height,
                            bool blackOutside);
void DrawGreyImage(const TDoubleImage& intensity, const TByteMask& mask, TImageControl* control, bool blackOutside);

// The interferogram of a result: FilteredMap when asked for and not empty,
// else RawMap, with the result's Mask; raises the checks' sentences.
TRgbRaster InterferogramPicture(const TWavefrontResult& result, int width, int height,
                                const TInterferogramOptions& options, bool useFiltered);
void RenderInterferogram(const TWavefrontResult& result, TImageControl* control, const TInterferogramOptions& options,
                         bool useFiltered);
