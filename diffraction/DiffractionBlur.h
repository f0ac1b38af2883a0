// Anisotropic Gaussian blur of a plane's model image (seeing, guiding, pixel
// response) by FFT convolution on a zero-padded grid, with its adjoint.
#pragma once

#include <vector>

#include "imaging/FftService.h"
#include "imaging/ImageTypes.h"

// The smallest m >= max(n, 2) with no prime factor other than 2, 3 and 5.
int NextSmooth235(int n);
// Clips negative eigenvalues of the covariance (pixels^2) to zero, in place.
void NormaliseBlurCovariance(double& sxx, double& syy, double& sxy);
// Sigmas along the major and minor axes (pixels) and the major axis angle in degrees.
void BlurAxes(double sxx, double syy, double sxy, double& major, double& minor, double& angleDeg);

class TPlaneBlur {
 public:
  TPlaneBlur(int width, int height);
  virtual ~TPlaneBlur();
  TPlaneBlur(const TPlaneBlur&) = delete;
  TPlaneBlur& operator=(const TPlaneBlur&) = delete;

  // The model blurred with covariance (sxx, syy, sxy); (0, 0, 0) is the identity.
  TDoubleImage Apply(const TDoubleImage& model, double sxx, double syy, double sxy);
  // Maps dJ/d(blurred image) of the last Apply back to the model and the covariance.
  void Adjoint(const TDoubleImage& gradient, TDoubleImage& modelGradient, double& dSxx, double& dSyy, double& dSxy);

  int Width() const { return width_; }
  int Height() const { return height_; }
  int PadWidth() const { return padWidth_; }
  int PadHeight() const { return padHeight_; }

 private:
  void UpdateTransfer(double sxx, double syy, double sxy);
  void LoadImage(const TDoubleImage& image);
  void ReadImage(TDoubleImage& out) const;

  int width_ = 0, height_ = 0, padWidth_ = 0, padHeight_ = 0;
  TFFTRectPlan plan_;
  std::vector<TComplexSample> spectrum_;
  TDoubleVector transfer_, kxx_, kyy_, kxy_;
  double cachedSxx_ = 0, cachedSyy_ = 0, cachedSxy_ = 0;
  bool hasSpectrum_ = false;
  bool transferValid_ = false;
};
