// Synthetic defocused star images with a known wavefront.
//
// An independent scalar-diffraction generator for tests: an annular pupil
// carrying a wavefront W (annular Zernike terms in nm and/or a free radial
// profile), propagated by the Fresnel integral to the planes DefocusMm inside
// and outside focus (or with the paraxial defocus at the focal scale, see
// TSynthOptions::ExactGeometry), one FFT per plane and wavelength sampled
// finer than the pixel by an integer factor, integrated into pixels; then
// optional seeing blur, sky, photon and read noise.
//
// Usage:
//   TSynthOptics optics;                      // 200 mm f/5, 550 nm, 3.76 um pixels
//   optics.DefocusMm = 2.5;
//   TSynthWavefront wf;
//   wf.Terms = {{2, 2, 20.0}, {4, 0, 15.0}};  // astigmatism 0 deg, spherical (nm RMS)
//   TSynthOptions opt;                        // 256 x 256, centred, EXTRA as a camera records it
//   TSynthPair pair = GenerateSynthPair(optics, wf, opt);
//   // pair.Intra, pair.Extra: TDoubleImage; pair.Applied, pair.PupilGridFit: the truth
//   WriteSynthPairFiles(pair, "intra.fits", "extra.fits", "truth.json", ESynthFitsFormat::UInt16);
//   // pair.Wavefront.Map(...) / FitOnMask(...): the true W on any pixel grid or mask.
// A clean image holds Sampling.FieldFluxFraction (about 0.996; EXTRA
// ExtraFieldFluxFraction) of the flux that
// enters the pupil; GenerateSynthImage gives one clean plane, also in focus.
//
// Conventions (the program's): pixel (x, y) = (column, row), y pointing down.
// Pupil coordinates are taken in INTRA's orientation: a pupil point at offset u
// from the disc centre lands at u - g grad W in INTRA and at u + g grad W in
// EXTRA turned to INTRA's orientation, g = DefocusMm / pixel_um^2 (W in nm, u in
// pixels). INTRA lies inside focus (between the mirror and the focus); a camera
// records EXTRA point-reflected through the axis. Hence INTRA is brighter where
// the Laplacian of W is positive. Physically, W > 0 means the wavefront lies
// ahead of the reference sphere, displaced towards the focus: a positive defocus term
// focuses short (INTRA disc smaller than EXTRA's), a positive spherical term
// (4,0) makes the marginal zone focus shorter than the centre, an undercorrected
// mirror; a negative one is overcorrected. The program's map scale for this
// geometry is -pixel_um^2 / (2 DefocusMm) nm (SynthMapScaleNm).
#pragma once

#include <cstdint>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "imaging/ImageTypes.h"
#include "synth/SynthZernike.h"

struct TSynthOptics {
  double ApertureMm = 200.0;
  double FocalLengthMm = 1000.0;
  double Obstruction = 0.0;  // central obstruction as a ratio of diameters
  double WavelengthNm = 550.0;
  double PixelSizeUm = 3.76;
  int Binning = 1;         // the effective pixel is PixelSizeUm * Binning
  double DefocusMm = 2.5;  // distance of each image from focus; 0 = in focus
  // The pupil's shape (empty and 0: a circle with a centred obstruction): the outer
  // edge at radius 1 + sum of EdgeHarmonics[2i] cos((i + 2) t) + EdgeHarmonics[2i + 1]
  // sin((i + 2) t), t = atan2(v, u) in INTRA's orientation, and the centre of the
  // obstruction moved by (ObstructionOffsetX, ObstructionOffsetY) pupil radii.
  std::vector<double> EdgeHarmonics;
  double ObstructionOffsetX = 0.0;
  double ObstructionOffsetY = 0.0;
  // Illumination of the pupil: a factor on the field amplitude at (u, v) in pupil radii, INTRA's orientation
  // (empty: 1 everywhere). The light entering the pupil is weighted by its square.
  std::function<double(double u, double v)> PupilAmplitude;
};

// Amplitude factors for PupilAmplitude. A local spot of the pupil: Factor inside the circle of RadiusRho around
// the point at RhoCentre and position angle AngleRad (t = atan2(v, u)), 1 elsewhere; 0 is a notch, above 1 a bright
// spot.
std::function<double(double, double)> SynthPupilSpot(double angleRad, double rhoCentre, double radiusRho,
                                                     double factor);

// The wavefront: the sum of the annular Zernike terms (values in nm on the
// orthonormal annular basis of the obstruction, so each value is that mode's
// RMS) and of an optional radial profile W(rho) in nm, rho = 1 at the edge.
struct TSynthWavefront {
  std::vector<TSynthZernikeTerm> Terms;
  std::function<double(double rho)> RadialProfileNm;
};

// A turned-down edge: 0 inside StartRho, falling to -DepthNm at rho = 1 as ((rho - StartRho) / (1 - StartRho))^2.
std::function<double(double)> SynthTurnedEdgeProfile(double depthNm, double startRho);
// A zone: a Gaussian ridge of HeightNm at rho = CentreRho with 1/e half width WidthRho.
std::function<double(double)> SynthZoneProfile(double heightNm, double centreRho, double widthRho);

struct TSynthOptions {
  int Width = 256;
  int Height = 256;
  // Star positions in pixels (the axis of the defocused beam); NaN = image centre ((W-1)/2, (H-1)/2).
  double IntraCentreX = std::numeric_limits<double>::quiet_NaN();
  double IntraCentreY = std::numeric_limits<double>::quiet_NaN();
  double ExtraCentreX = std::numeric_limits<double>::quiet_NaN();
  double ExtraCentreY = std::numeric_limits<double>::quiet_NaN();
  // EXTRA's distance from focus when it differs from INTRA's (0: DefocusMm for both).
  double ExtraDefocusMm = 0.0;
  // True: each plane at its true distance from the exit pupil, L = f - dz (INTRA) and f + dz
  // (EXTRA), with the Fresnel defocus phase dz r^2 / (2 f L) and the image scale lambda L.
  // False: the paraxial defocus dz r^2 / (2 f^2) at the scale lambda f for both planes,
  // which makes the two planes mirror images of each other.
  bool ExactGeometry = true;
  // True: EXTRA point-reflected through its centre, as a camera records it.
  // False: EXTRA already turned to INTRA's orientation.
  bool ExtraAsRecorded = true;
  // Sampling: FFT samples per pixel axis and field side in pixels; 0 = chosen automatically.
  int Oversampling = 0;
  int FieldPx = 0;
  // A flat band of BandSamples wavelengths spanning BandwidthNm around WavelengthNm (0 = monochromatic).
  double BandwidthNm = 0.0;
  int BandSamples = 5;
  // Gaussian seeing blur, full width at half maximum in arc seconds (0 = none).
  double SeeingFwhmArcsec = 0.0;
  // Signal level: with PeakLevel > 0 the brighter image peaks at PeakLevel; else with
  // TotalFlux > 0 TotalFlux enters the pupil for each image; else a flux of 1.
  double PeakLevel = 0.0;
  double TotalFlux = 0.0;
  double SkyLevel = 0.0;     // added to every pixel (same unit as the signal)
  bool PhotonNoise = false;  // Poisson noise on signal + sky (unit: photo-electrons, gain 1)
  double ReadNoise = 0.0;    // Gaussian, RMS
  std::uint64_t Seed = 1;
  // Order of the Zernike fit of W on the pupil grid written into the truth (-1: none).
  int TruthFitOrder = 8;
  // Refuse (default) or allow a geometric disc that does not lie wholly inside the image.
  bool AllowClipping = false;
  // Exposure written into FITS headers (s).
  double ExposureS = 1.0;
};

struct TSynthSampling {
  int FftSize = 0;         // N, side of the square FFT grid
  int Oversampling = 0;    // S, FFT samples per pixel axis
  int FieldPx = 0;         // N / S, side of the simulated field in pixels
  double PupilStepMm = 0;  // pupil sample step at the central wavelength
  double PupilDiameterSamples = 0;
  double MaxPhaseStepRad = 0;  // largest phase change between neighbouring pupil samples
  double MaxLandingPx = 0;     // largest geometric distance of a ray from the axis
  // Fraction of the flux entering the pupil that lands inside the simulated field (the
  // rest is the wide-angle diffraction of the pupil's edges); a clean image whose
  // window holds the field sums to this times its flux. With the exact geometry each
  // plane has a pupil grid of its own: FieldFluxFraction is INTRA's (or that of the one
  // plane GenerateSynthImage made), ExtraFieldFluxFraction EXTRA's.
  double FieldFluxFraction = 0;
  double ExtraFieldFluxFraction = 0;
};

// The wavefront as a function on the pupil, rho = 1 at the aperture edge, with
// (u, v) in INTRA's image orientation (v down).
class TSynthWavefrontModel {
 public:
  TSynthWavefrontModel() = default;
  TSynthWavefrontModel(const TSynthWavefront& wf, double obstruction);
  double Evaluate(double u, double v) const;  // nm
  // W sampled on an image grid: pupil radius RadiusPx around (Cx, Cy), zero outside the annulus.
  TDoubleImage Map(int width, int height, double cx, double cy, double radiusPx) const;
  // The fit of W at the set pixels of Mask (pupil radius RadiusPx around (Cx, Cy)) on the basis that
  // Gram-Schmidt in mode order builds over exactly those pixels, the basis normalised to
  // BasisRadiusPx (0: the largest distance of a mask pixel from the centre, as the program does).
  std::vector<TSynthZernikeTerm> FitOnMask(const TByteMask& mask, double cx, double cy, double radiusPx, int order,
                                           double basisRadiusPx = 0.0) const;
  double Obstruction() const { return eps_; }

 private:
  double eps_ = 0.0;
  int order_ = -1;
  std::vector<double> raw_;  // raw Zernike coefficients, list order
  std::function<double(double)> radial_;
};

struct TSynthPair {
  TDoubleImage Intra;
  TDoubleImage Extra;
  TSynthOptics Optics;
  TSynthOptions Options;
  TSynthSampling Sampling;
  TSynthWavefrontModel Wavefront;
  // The truth: the terms as given, and W's own fit on the pupil grid of the central wavelength.
  std::vector<TSynthZernikeTerm> Applied;
  std::vector<TSynthZernikeTerm> PupilGridFit;
  double WavefrontRmsNm = 0.0;  // RMS of W (piston removed) on the pupil grid
  double WavefrontPvNm = 0.0;
  double FitResidualRmsNm = 0.0;  // part of W the fit of TruthFitOrder does not hold
  // Geometry.
  double FNumber = 0.0;
  double EffectivePixelUm = 0.0;
  double DiscDiameterPx = 0.0;       // geometric: DefocusMm / (F * pixel)
  double ExtraDiscDiameterPx = 0.0;  // the same for EXTRA's defocus
  double IntraCentreX = 0.0, IntraCentreY = 0.0, ExtraCentreX = 0.0, ExtraCentreY = 0.0;
  double MapScaleNm = 0.0;   // the program's scale for this geometry (DefocusMm), INTRA inside focus
  double SignalScale = 1.0;  // factor from unit flux to the written signal
};

enum class ESynthPlane { Intra, Extra };

// Both images. Raises EKelvoError with a sentence for settings that would alias
// or that make no sense.
TSynthPair GenerateSynthPair(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                             const TSynthOptions& options);

// One clean image of unit flux (no blur, no noise) for the given plane; with
// DefocusMm = 0 this is the in-focus star. The centre is the plane's centre of Options.
TDoubleImage GenerateSynthImage(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                const TSynthOptions& options, ESynthPlane plane, TSynthSampling* sampling = nullptr);

// The sampling GenerateSynthPair would use; raises for settings that would alias.
TSynthSampling PlanSynthSampling(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                 const TSynthOptions& options);

double SynthFNumber(const TSynthOptics& optics);
double SynthEffectivePixelUm(const TSynthOptics& optics);
double SynthDiscDiameterPx(const TSynthOptics& optics);
double SynthMapScaleNm(const TSynthOptics& optics);

// Files.
enum class ESynthFitsFormat { Float32, UInt16 };
struct TSynthFitsKeywords {
  double PixelSizeUm = 0.0;  // XPIXSZ/YPIXSZ (the binned pixel); 0 = not written
  int Binning = 0;           // XBINNING/YBINNING; 0 = not written
  double ExposureS = 0.0;    // EXPTIME; 0 = not written
  std::string Object;
  std::vector<std::string> Comments;
};
// A primary image, rows stored top row first. UInt16 rounds half to even and clips to 0..65535.
void WriteSynthFits(const std::string& path, const TDoubleImage& img, ESynthFitsFormat format,
                    const TSynthFitsKeywords& keywords);
// Rounded half to even and clipped to 0..65535, as WriteSynthFits stores it.
TDoubleImage QuantizeSynthTo16Bit(const TDoubleImage& img);
// The truth as JSON.
std::string SynthTruthJson(const TSynthPair& pair);
// The terms of a truth file's text: the applied terms, or the pupil-grid fit.
std::vector<TSynthZernikeTerm> ReadSynthTruthTerms(const std::string& json, bool pupilGridFit);
void WriteSynthPairFiles(const TSynthPair& pair, const std::string& intraPath, const std::string& extraPath,
                         const std::string& truthPath, ESynthFitsFormat format);
