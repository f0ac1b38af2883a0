// Per-plane building blocks of the multi-plane objective: the photometric fit of scale
// and background, the two pixel criteria (weighted least squares and the
// Poisson-Gauss deviance), plane preparation and the camera noise model.
#pragma once

#include <string>

#include "diffraction/DiffractionData.h"
#include "diffraction/DiffractionPropagation.h"

struct TObjectiveOptions {
  int VarianceModel = 0;  // ordinal of TDiffractionVarianceModel
  int Criterion = 0;      // 0 weighted least squares, 1 Poisson-Gauss deviance
  bool FitBackground = false;
  bool UsePlaneWeights = false;
};

void DefaultObjectiveOptions(TObjectiveOptions& options);
std::string CriterionName(int criterion);
std::string VarianceModelName(int model);

// Weighted least-squares scale and background of the model against the data.
void PhotometricFit(const TDoubleImage& model, const TDoubleImage& data, const TDoubleImage& variance,
                    const TByteMask& valid, bool fitBackground, double fixedBackground, double& alpha,
                    double& background, bool& clipped);

// Poisson deviance of shifted counts y (observed) and lambda (expected), with a
// quadratic continuation below the threshold c.
void PoissonGaussDeviance(double y, double lambda, double c, double& d, double& dDdy, double& dDdl, double& d2Ddy2,
                          double& d2Ddydl, double& d2Ddl2);
double PoissonGaussThreshold(double readVariance);
double PoissonGaussSum(const TDoubleImage& model, const TDoubleImage& data, const TByteMask& valid, double gain,
                       double readVariance, double alpha, double background);
void PoissonGaussFit(const TDoubleImage& model, const TDoubleImage& data, const TByteMask& valid, double gain,
                     double readVariance, bool fitBackground, double fixedBackground, double& alpha, double& background,
                     bool& clipped);

// Radius in pixels around the star that the background sample leaves out.
double BackgroundExclusionRadius(double apertureMm, double focalLengthMm, double wavelengthNm, double z,
                                 double pitchUm);
// Median of the first n values, which are left sorted; NaN for n = 0.
double SampleMedian(TDoubleVector& v, int n);
TPreparedPlane PreparePlane(const TMeasurementPlane& plane, const TPlaneGeometry& geometry, double exclusionRadius,
                            const TObjectiveOptions& options, const TDoubleImage& givenVariance);

TNoiseFit FitNoiseModel(const TDoubleVector& levels, const TDoubleVector& values, int count, bool quadratic,
                        double varianceScale);
bool NoisePolynomialFit(const TDoubleVector& levels, const TDoubleVector& variances, const TDoubleVector& weights,
                        int count, bool quadratic, double& a, double& b, double& c, double& sigmaB);
TNoiseFit NoiseFromImageDifferences(const TPreparedPlaneArray& planes, const TPlaneGeometryArray& geometries,
                                    const TDoubleVector& discRadiusPx, double obstruction);
