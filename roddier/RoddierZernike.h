// Zernike modes on the pupil mask: the mode list and names, the radial
// polynomials, the orthonormal annular basis (modified Gram-Schmidt of the
// sampled circle polynomials in mode order over the mask pixels), its two-entry
// cache, and the fit of a wavefront map on that basis.
//
// Conventions: pixel (x, y) = (column, row) with y pointing down; the pupil
// centre is ((W-1)/2, (H-1)/2); theta = atan2(y - cy, x - cx), so a sine mode
// (m < 0) grows towards the bottom of the image. A basis row has mean square 1
// over the samples, so a coefficient is that mode's RMS.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierSolveOptions.h"
#include "roddier/RoddierTypes.h"

// The basis of one mask and mode list.
struct TZernikeBasisContext {
  int Width = 0;
  int Height = 0;
  int SampleCount = 0;
  int ModeCount = 0;
  double CentreX = 0.0;
  double CentreY = 0.0;
  double RadiusPx = 0.0;  // largest distance of a mask pixel centre from the centre
  TIntArray SampleX;      // mask pixels in row-major order
  TIntArray SampleY;
  TIntArray N;  // (n, m) of each mode in list order
  TIntArray M;
  TDoubleMatrix Basis;  // ModeCount rows (Height) of SampleCount values (Width)
};
// Bases handed out by the cache are shared and never changed afterwards.
using TZernikeBasisPtr = std::shared_ptr<const TZernikeBasisContext>;

// Mode list of the given order: n = 0..order, m = -n..n step 2. Empty below 0.
void ZernikeIndexList(int order, TIntArray& n, TIntArray& m, int& count);
int ZernikeModeCount(int order);
// "Piston", "Tilt Y", ... or "Z(n,m)".
std::string ZernikeModeName(int n, int m);
double Factorial(int k);
// R_n^m(rho) for m >= 0 (0 for an odd n - m or m > n). Explicit sum up to n = 12,
// recurrence above.
double RadialZernike(int n, int m, double rho);
double RadialZernikeRecurrence(int n, int m, double rho);
// sqrt(n+1) R (m = 0), sqrt(2(n+1)) R cos(m theta) (m > 0), sqrt(2(n+1)) R sin(|m| theta) (m < 0).
double ZernikeValue(int n, int m, double rho, double theta);

// FNV-1a over the row count, each row's length and the zero/non-zero pattern.
std::int64_t MaskHash(const TByteMask& mask);
bool MasksEqual(const TByteMask& a, const TByteMask& b);
void CopyMask(TByteMask& dest, const TByteMask& src);
bool SameModeList(const TZernikeBasisContext& context, const TIntArray& n, const TIntArray& m);
// Empty when modeCount x sampleCount doubles fit in 1 GiB, else the refusal.
void CheckZernikeMemory(std::string& msg, int modeCount, std::int64_t sampleCount, const std::string& what);

// Results of the basis builders.
constexpr int kZernikeBasisBuilt = 0;
constexpr int kZernikeBasisTooFewSamples = 1;
constexpr int kZernikeBasisSingular = 2;

// Builds the basis: 0 built, 1 too few samples (or zero radius), 2 singular mode
// (its index in singularIndex, else -1). Raises the memory refusal above 1 GiB.
int BuildZernikeBasis(int width, int height, const TByteMask& mask, const TIntArray& n, const TIntArray& m,
                      TZernikeBasisContext& context, int& singularIndex);
// The same contract, served from the two-entry cache when the mask, the grid size
// and the mode list repeat. Safe to call from several threads.
int GetZernikeBasis(int width, int height, const TByteMask& mask, const TIntArray& n, const TIntArray& m,
                    TZernikeBasisPtr& context, int& singularIndex);
void ClearZernikeBasisCache();
// Column and row lists of the mask pixels in row-major order (from the cache
// when it holds this mask).
void MaskSampleIndices(const TByteMask& mask, TIntArray& x, TIntArray& y);

// The map Sum_j Weights[j] x Basis[j] on a Width x Height grid (0 outside the
// samples) with its RMS and PV over the samples.
void SynthesiseZernikeMap(const TZernikeBasisContext& context, const TDoubleVector& weights, int width, int height,
                          TDoubleImage& map, double& rms, double& pv);

// The Use rule: piston never; the five removal flags take out tilt (n = 1),
// defocus (2,0), coma (3,+-1), astigmatism (2,+-2) and spherical (4,0).
bool ZernikeModeInUse(int n, int m, bool removeTilt, bool removeDefocus, bool removeComa, bool removeAstigmatism,
                      bool removeSpherical);

// Projects W on the annular basis of Mask for the order of Options and
// synthesises the modal map (all modes but piston) and the filtered map (the
// modes its removal flags keep); its SOR fields and autocollimation are not
// read. Raises the sentence of CheckZernikeFitOptions,
// "The pupil mask does not contain enough samples for the Zernike fit." or
// "Singular annular Zernike mode.".
void FitAnnularZernike(const TDoubleImage& w, const TByteMask& mask, const TPairSolveOptions& options,
                       TZernikeCoefficientArray& coefficients, TDoubleImage& modalMap, TDoubleImage& filteredMap,
                       double& modalRmsNm, double& modalPvNm, double& filteredRmsNm, double& filteredPvNm);
