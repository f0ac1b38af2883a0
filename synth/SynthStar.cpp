#include "synth/SynthStar.h"

#include <fftw3.h>

#include <algorithm>
#include <cmath>
#include <mutex>
#include <random>

#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"

namespace {

// 4096^2 complex samples are 256 MiB per plane; the two planes run side by side.
constexpr int kMaxFft = 4096;
constexpr double kMinPupilSamples = 128.0;
constexpr double kArcsecPerRad = 206264.80624709636;

// FFTW's planner is not re-entrant; plans are made and destroyed under this lock.
std::mutex& PlannerLock() {
  static std::mutex lock;
  return lock;
}

bool IsSmooth(int n) {
  for (int p : {2, 3, 5, 7})
    while (n % p == 0) n /= p;
  return n == 1;
}

double Centre(double given, int size) { return std::isnan(given) ? (size - 1) / 2.0 : given; }

double ExtraDefocus(const TSynthOptics& o, const TSynthOptions& opt) {
  return opt.ExtraDefocusMm > 0.0 ? opt.ExtraDefocusMm : o.DefocusMm;
}

void CheckPositive(double v, const char* what) {
  if (!(v > 0.0) || !std::isfinite(v)) throw EKelvoError(FmtC("%s must be a finite number above zero.", what));
}

void ValidateInputs(const TSynthOptics& o, const TSynthWavefront& wf, const TSynthOptions& opt) {
  CheckPositive(o.ApertureMm, "The aperture");
  CheckPositive(o.FocalLengthMm, "The focal length");
  CheckPositive(o.WavelengthNm, "The wavelength");
  CheckPositive(o.PixelSizeUm, "The pixel size");
  if (o.Binning < 1 || o.Binning > 64) throw EKelvoError("The binning must be from 1 to 64.");
  if (!(o.Obstruction >= 0.0 && o.Obstruction < 0.95))
    throw EKelvoError("The central obstruction must be from 0 to less than 0.95.");
  if (!(o.DefocusMm >= 0.0) || !std::isfinite(o.DefocusMm))
    throw EKelvoError("The defocus must be a finite distance of 0 mm or more.");
  if (!(opt.ExtraDefocusMm >= 0.0) || !std::isfinite(opt.ExtraDefocusMm))
    throw EKelvoError("The defocus of EXTRA must be a finite distance of 0 mm or more.");
  if (opt.Width < 8 || opt.Height < 8 || opt.Width > 16384 || opt.Height > 16384)
    throw EKelvoError("The image size must be from 8 to 16384 pixels per side.");
  if (opt.Oversampling < 0 || opt.Oversampling > 16) throw EKelvoError("The oversampling must be from 0 to 16.");
  if (opt.FieldPx < 0 || opt.FieldPx > kMaxFft)
    throw EKelvoError(FmtC("The field size must be from 0 to %d pixels.", kMaxFft));
  if (opt.TruthFitOrder < -1 || opt.TruthFitOrder > 20)
    throw EKelvoError("The order of the truth's Zernike fit must be from -1 (none) to 20.");
  if (!(opt.BandwidthNm >= 0.0 && opt.BandwidthNm < o.WavelengthNm))
    throw EKelvoError("The bandwidth must be from 0 to less than the wavelength.");
  if (opt.BandSamples < 1 || opt.BandSamples > 64)
    throw EKelvoError("The number of band samples must be from 1 to 64.");
  for (double v : {opt.SeeingFwhmArcsec, opt.PeakLevel, opt.TotalFlux, opt.SkyLevel, opt.ReadNoise})
    if (!(v >= 0.0) || !std::isfinite(v))
      throw EKelvoError("Seeing, signal, sky and read noise must be finite values of 0 or more.");
  for (double c : {opt.IntraCentreX, opt.IntraCentreY, opt.ExtraCentreX, opt.ExtraCentreY})
    if (std::isinf(c) || std::fabs(c) > 1e6) throw EKelvoError("A star position lies far outside the image.");
  for (const TSynthZernikeTerm& t : wf.Terms) {
    if (!SynthValidMode(t.N, t.M) || t.N > 20)
      throw EKelvoError(FmtC("Z(%d,%d) is no Zernike mode of order 0 to 20.", t.N, t.M));
    if (!std::isfinite(t.ValueNm)) throw EKelvoError(FmtC("The value of Z(%d,%d) is not a finite number.", t.N, t.M));
  }
}

std::vector<double> BandWavelengths(const TSynthOptics& o, const TSynthOptions& opt) {
  std::vector<double> l;
  int n = opt.BandwidthNm > 0.0 ? opt.BandSamples : 1;
  for (int i = 0; i < n; ++i)
    l.push_back(n == 1 ? o.WavelengthNm : o.WavelengthNm + opt.BandwidthNm * ((i + 0.5) / n - 0.5));
  return l;
}

// Geometric landing of rays in pixels from the axis, for both sides of focus:
// max |R u +- k grad W| over a polar sampling of the pupil.
double MaxLandingPx(const TSynthWavefrontModel& w, const TSynthOptics& o, double defocusMm) {
  double p = SynthEffectivePixelUm(o);
  double rDisc = 1000.0 * defocusMm * (o.ApertureMm / 2.0) / (o.FocalLengthMm * p);
  double k = o.FocalLengthMm / (1000.0 * p * (o.ApertureMm / 2.0));
  double best = 0.0;
  const double h = 1e-4;
  const int nr = 97, nt = 192;
  for (int i = 0; i < nr; ++i) {
    double rho = o.Obstruction + (1.0 - o.Obstruction) * i / (nr - 1);
    for (int j = 0; j < nt; ++j) {
      double th = 2.0 * M_PI * j / nt;
      double u = rho * std::cos(th), v = rho * std::sin(th);
      double gx = (w.Evaluate(u + h, v) - w.Evaluate(u - h, v)) / (2 * h);
      double gy = (w.Evaluate(u, v + h) - w.Evaluate(u, v - h)) / (2 * h);
      for (double s : {-1.0, 1.0}) best = std::max(best, std::hypot(rDisc * u + s * k * gx, rDisc * v + s * k * gy));
    }
  }
  return best;
}

struct TPlaneSetup {
  double centreX, centreY;
  double wdefSign;  // sign of the defocus path in the pupil phase
  double wSign;     // sign of W in the pupil phase
  double defocusMm;
  double distanceMm;  // from the exit pupil: sets the defocus phase and the image scale
};

TPlaneSetup PlaneSetup(const TSynthPair& pair, ESynthPlane plane) {
  // INTRA: (Wdef - W); its rays land at u - g grad W. EXTRA turned to INTRA's
  // orientation: (Wdef + W), landing at u + g grad W. The conjugate phase gives
  // the point reflection of a pattern, which is how a camera records EXTRA.
  // INTRA lies inside focus, EXTRA outside; the paraxial geometry puts both at f.
  const double f = pair.Optics.FocalLengthMm, zi = pair.Optics.DefocusMm;
  const double ze = ExtraDefocus(pair.Optics, pair.Options);
  const bool exact = pair.Options.ExactGeometry;
  if (plane == ESynthPlane::Intra) return {pair.IntraCentreX, pair.IntraCentreY, 1.0, -1.0, zi, exact ? f - zi : f};
  if (pair.Options.ExtraAsRecorded) return {pair.ExtraCentreX, pair.ExtraCentreY, -1.0, -1.0, ze, exact ? f + ze : f};
  return {pair.ExtraCentreX, pair.ExtraCentreY, 1.0, 1.0, ze, exact ? f + ze : f};
}

// FFT cell of each pixel centre along one axis, -1 when outside the field; tau is
// the fraction of a cell by which the pattern is shifted so that the pixel centres
// fall on FFT samples.
std::vector<int> AxisCells(int pixels, int s, int n, double centre, double& tau) {
  double t = -centre * s;
  double tf = std::floor(t);
  tau = t - tf;
  long long base = static_cast<long long>(tf);
  int lo = -(n / 2), hi = n - n / 2 - 1;
  std::vector<int> cells(pixels, -1);
  for (int x = 0; x < pixels; ++x) {
    long long m = static_cast<long long>(x) * s + base;
    if (m >= lo && m <= hi) cells[x] = static_cast<int>(((m % n) + n) % n);
  }
  return cells;
}

class TFft {
 public:
  explicit TFft(int n) : n_(n) {
    buf_ = static_cast<fftw_complex*>(fftw_malloc(sizeof(fftw_complex) * static_cast<std::size_t>(n) * n));
    if (!buf_) throw EOutOfMemory("Not enough memory for the FFT grid of the synthetic star.");
    // FFTW's threads are set up before its planner starts, as the program does:
    // a planner started without them writes wisdom that a fresh process refuses.
    (void)EnsureFFTWThreads();
    std::lock_guard<std::mutex> lock(PlannerLock());
    forward_ = fftw_plan_dft_2d(n, n, buf_, buf_, FFTW_FORWARD, FFTW_ESTIMATE);
    backward_ = fftw_plan_dft_2d(n, n, buf_, buf_, FFTW_BACKWARD, FFTW_ESTIMATE);
  }
  ~TFft() {
    {
      std::lock_guard<std::mutex> lock(PlannerLock());
      if (forward_) fftw_destroy_plan(forward_);
      if (backward_) fftw_destroy_plan(backward_);
    }
    fftw_free(buf_);
  }
  TFft(const TFft&) = delete;
  TFft& operator=(const TFft&) = delete;
  std::complex<double>* Data() { return reinterpret_cast<std::complex<double>*>(buf_); }
  void Forward() { fftw_execute(forward_); }
  void Backward() { fftw_execute(backward_); }

 private:
  int n_;
  fftw_complex* buf_ = nullptr;
  fftw_plan forward_ = nullptr;
  fftw_plan backward_ = nullptr;
};

// Pupil samples of one wavelength: amplitude (edge pixels weighted by the covered
// fraction of their cell) and W in nm, on a (2h+1)^2 box around the axis.
struct TPupilGrid {
  int h = 0;
  double step = 0;                 // mm
  std::vector<double> amp, w, r2;  // r2: squared radius in mm^2
  double area = 0;                 // sum of amp: the pupil area in samples, the flux entering the pupil
  double energy = 0;               // sum of amp^2: the flux that lands inside the simulated field
};

TPupilGrid SamplePupil(const TSynthWavefrontModel& wf, const TSynthOptics& o, double step) {
  TPupilGrid g;
  double ro = o.ApertureMm / 2.0, ri = o.Obstruction * ro;
  g.step = step;
  double grow = 0.0;
  for (double e : o.EdgeHarmonics) grow += std::fabs(e);
  g.h = static_cast<int>(std::ceil(ro * (1.0 + grow) / step)) + 1;
  int b = 2 * g.h + 1;
  g.amp.assign(static_cast<std::size_t>(b) * b, 0.0);
  g.w.assign(g.amp.size(), 0.0);
  g.r2.assign(g.amp.size(), 0.0);
  std::vector<double> cover(g.amp.size(), 0.0);
  ParallelFor(b, [&](int j) {
    double y = (j - g.h) * step;
    for (int k = 0; k < b; ++k) {
      double x = (k - g.h) * step;
      double r = std::hypot(x, y);
      double edge = ro;
      for (std::size_t q = 0; q + 1 < o.EdgeHarmonics.size(); q += 2) {
        double t = static_cast<double>(q / 2 + 2) * std::atan2(y, x);
        edge += ro * (o.EdgeHarmonics[q] * std::cos(t) + o.EdgeHarmonics[q + 1] * std::sin(t));
      }
      double rObs = std::hypot(x - o.ObstructionOffsetX * ro, y - o.ObstructionOffsetY * ro);
      double a = std::clamp((edge - r) / step + 0.5, 0.0, 1.0);
      if (ri > 0.0) a *= std::clamp((rObs - ri) / step + 0.5, 0.0, 1.0);
      std::size_t i = static_cast<std::size_t>(j) * b + k;
      g.r2[i] = r * r;
      if (a <= 0.0) continue;
      const double f = o.PupilAmplitude ? o.PupilAmplitude(x / ro, y / ro) : 1.0;
      cover[i] = a;
      g.amp[i] = a * f;
      g.w[i] = wf.Evaluate(x / ro, y / ro);
    }
  });
  // The flux entering the pupil: the covered area weighted by the illumination.
  for (std::size_t i = 0; i < g.amp.size(); ++i) {
    if (!o.PupilAmplitude)
      g.area += g.amp[i];
    else if (cover[i] > 0.0)
      g.area += g.amp[i] * g.amp[i] / cover[i];
    g.energy += g.amp[i] * g.amp[i];
  }
  return g;
}

// Adds weight * (unit-flux pattern of one plane) into img.
void AccumulatePlane(TDoubleImage& img, TFft& fft, int n, int s, const TPupilGrid& g, const TSynthOptics& o,
                     double lambdaNm, const TPlaneSetup& setup, double weight, double& maxStep) {
  const int b = 2 * g.h + 1;
  double tauX = 0, tauY = 0;
  std::vector<int> cx = AxisCells(img.Width(), s, n, setup.centreX, tauX);
  std::vector<int> cy = AxisCells(img.Height(), s, n, setup.centreY, tauY);
  // Phase in radians: 2 pi / lambda (sd Wdef + sw W), Wdef = z r^2 / (2 f L) in nm: what is
  // left of the converging sphere of radius f and the Fresnel kernel of the distance L.
  const double kdef = setup.wdefSign * setup.defocusMm * 1e6 / (2.0 * o.FocalLengthMm * setup.distanceMm);
  const double k = 2.0 * M_PI / lambdaNm;
  std::vector<double> phase(g.amp.size(), 0.0);
  for (std::size_t i = 0; i < phase.size(); ++i)
    if (g.amp[i] > 0.0) phase[i] = k * (kdef * g.r2[i] + setup.wSign * g.w[i]);
  // Less than pi between neighbouring samples, or the field aliases.
  double worst = 0.0;
  for (int j = 0; j < b; ++j)
    for (int i = 0; i < b; ++i) {
      std::size_t at = static_cast<std::size_t>(j) * b + i;
      if (g.amp[at] <= 0.0) continue;
      if (i + 1 < b && g.amp[at + 1] > 0.0) worst = std::max(worst, std::fabs(phase[at + 1] - phase[at]));
      if (j + 1 < b && g.amp[at + b] > 0.0) worst = std::max(worst, std::fabs(phase[at + b] - phase[at]));
    }
  maxStep = std::max(maxStep, worst);
  if (worst >= M_PI)
    throw EKelvoError(
        FmtC("The synthetic pupil is undersampled: the phase changes by %.2f rad (pi or more) between neighbouring "
             "samples, so the image would alias; use a larger field, a smaller defocus or a smaller aberration.",
             worst));
  std::complex<double>* d = fft.Data();
  std::fill(d, d + static_cast<std::size_t>(n) * n, std::complex<double>(0.0, 0.0));
  // The pupil is centred on FFT cell 0; a tilt of tau cells puts the pixel grid on the samples.
  for (int j = 0; j < b; ++j) {
    int jj = j - g.h;
    int row = ((jj % n) + n) % n;
    for (int i = 0; i < b; ++i) {
      std::size_t at = static_cast<std::size_t>(j) * b + i;
      if (g.amp[at] <= 0.0) continue;
      int ii = i - g.h;
      double ph = phase[at] - 2.0 * M_PI * (tauX * ii + tauY * jj) / n;
      d[static_cast<std::size_t>(row) * n + ((ii % n) + n) % n] += std::polar(g.amp[at], ph);
    }
  }
  fft.Forward();
  // The intensity on the FFT grid is a trigonometric polynomial (band-limited by the
  // pupil's autocorrelation), so its integral over each pixel is exact in Fourier
  // space: transform, multiply by the pixel's box transfer, transform back, and
  // read the value at each pixel centre.
  const std::size_t nn = static_cast<std::size_t>(n) * n;
  for (std::size_t i = 0; i < nn; ++i) d[i] = std::norm(d[i]);
  fft.Forward();
  std::vector<double> box(n);
  for (int i = 0; i < n; ++i) {
    int f = i <= n / 2 ? i : i - n;
    double a = M_PI * f * s / n;
    box[i] = f == 0 ? 1.0 : std::sin(a) / a;
  }
  ParallelFor(n, [&](int j) {
    std::complex<double>* line = d + static_cast<std::size_t>(j) * n;
    for (int i = 0; i < n; ++i) line[i] *= box[j] * box[i];
  });
  fft.Backward();
  // Normalised to the flux entering the pupil. The edge samples carry the fraction of
  // their cell that the annulus covers; the light a sharp edge diffracts to angles
  // beyond the field is thereby left out, as it misses a real detector window too,
  // and the on-axis intensity keeps its exact value. A pixel holds S^2 cells.
  const double norm = weight * s * s / (static_cast<double>(nn) * static_cast<double>(nn) * g.area);
  const int w = img.Width();
  ParallelFor(img.Height(), [&](int y) {
    if (cy[y] < 0) return;
    const std::complex<double>* line = d + static_cast<std::size_t>(cy[y]) * n;
    double* out = img[y];
    for (int x = 0; x < w; ++x)
      if (cx[x] >= 0) out[x] += norm * line[cx[x]].real();
  });
}

void GaussianBlur(TDoubleImage& img, double sigma) {
  if (!(sigma > 0.0)) return;
  int r = static_cast<int>(std::ceil(4.0 * sigma));
  std::vector<double> k(2 * r + 1);
  double sum = 0.0;
  for (int i = -r; i <= r; ++i) sum += k[i + r] = std::exp(-0.5 * i * i / (sigma * sigma));
  for (double& v : k) v /= sum;
  int w = img.Width(), h = img.Height();
  TDoubleImage tmp(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0.0;
      for (int i = std::max(-r, -x); i <= std::min(r, w - 1 - x); ++i) s += k[i + r] * img[y][x + i];
      tmp[y][x] = s;
    }
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0.0;
      for (int i = std::max(-r, -y); i <= std::min(r, h - 1 - y); ++i) s += k[i + r] * tmp[y + i][x];
      img[y][x] = s;
    }
}

void AddNoise(TDoubleImage& img, const TSynthOptions& opt, std::uint64_t stream) {
  std::seed_seq seq{static_cast<std::uint32_t>(opt.Seed), static_cast<std::uint32_t>(opt.Seed >> 32),
                    static_cast<std::uint32_t>(stream)};
  std::mt19937_64 rng(seq);
  std::normal_distribution<double> gauss(0.0, 1.0);
  for (double& v : img.Flat()) {
    double mean = v + opt.SkyLevel;
    if (opt.PhotonNoise && mean > 0.0) {
      if (mean < 200.0) {
        std::poisson_distribution<long long> poisson(mean);
        mean = static_cast<double>(poisson(rng));
      } else {
        mean += std::sqrt(mean) * gauss(rng);  // Poisson in its Gaussian limit
      }
    }
    if (opt.ReadNoise > 0.0) mean += opt.ReadNoise * gauss(rng);
    v = mean;
  }
}

void CheckDiscInside(const TSynthOptions& opt, double cx, double cy, double radius, const char* which) {
  if (opt.AllowClipping) return;
  if (cx - radius < -0.5 || cy - radius < -0.5 || cx + radius > opt.Width - 0.5 || cy + radius > opt.Height - 0.5)
    throw EKelvoError(FmtC("The %s disc (radius %.1f px around %.1f, %.1f) does not lie inside the %d x %d image.",
                           which, radius, cx, cy, opt.Width, opt.Height));
}

TSynthPair PreparePair(const TSynthOptics& optics, const TSynthWavefront& wavefront, const TSynthOptions& options) {
  ValidateInputs(optics, wavefront, options);
  TSynthPair pair;
  pair.Optics = optics;
  pair.Options = options;
  pair.Wavefront = TSynthWavefrontModel(wavefront, optics.Obstruction);
  pair.Applied = wavefront.Terms;
  pair.FNumber = SynthFNumber(optics);
  pair.EffectivePixelUm = SynthEffectivePixelUm(optics);
  pair.DiscDiameterPx = SynthDiscDiameterPx(optics);
  pair.ExtraDiscDiameterPx = ExtraDefocus(optics, options) * 1000.0 / (pair.FNumber * pair.EffectivePixelUm);
  pair.MapScaleNm = SynthMapScaleNm(optics);
  pair.IntraCentreX = Centre(options.IntraCentreX, options.Width);
  pair.IntraCentreY = Centre(options.IntraCentreY, options.Height);
  pair.ExtraCentreX = Centre(options.ExtraCentreX, options.Width);
  pair.ExtraCentreY = Centre(options.ExtraCentreY, options.Height);
  pair.Sampling = PlanSynthSampling(optics, wavefront, options);
  CheckDiscInside(options, pair.IntraCentreX, pair.IntraCentreY, pair.Sampling.MaxLandingPx, "INTRA");
  CheckDiscInside(options, pair.ExtraCentreX, pair.ExtraCentreY, pair.Sampling.MaxLandingPx, "EXTRA");
  return pair;
}

// Clean unit-flux images of the requested planes.
void RenderPlanes(TSynthPair& pair, bool intra, bool extra) {
  const TSynthOptics& o = pair.Optics;
  TSynthSampling& smp = pair.Sampling;
  const int n = smp.FftSize, s = smp.Oversampling;
  std::vector<double> lambdas = BandWavelengths(o, pair.Options);
  if (intra) pair.Intra.Assign(pair.Options.Width, pair.Options.Height, 0.0);
  if (extra) pair.Extra.Assign(pair.Options.Width, pair.Options.Height, 0.0);
  struct TJob {
    TDoubleImage* img;
    TPlaneSetup setup;
    std::unique_ptr<TFft> fft;
    double maxStep = 0.0;
  };
  std::vector<TJob> jobs;
  if (intra) jobs.push_back({&pair.Intra, PlaneSetup(pair, ESynthPlane::Intra), std::make_unique<TFft>(n)});
  if (extra) jobs.push_back({&pair.Extra, PlaneSetup(pair, ESynthPlane::Extra), std::make_unique<TFft>(n)});
  double p = pair.EffectivePixelUm;
  std::vector<double> fieldFlux(jobs.size(), 0.0);
  for (const TJob& j : jobs)
    if (!(j.setup.distanceMm > 0.0))
      throw EKelvoError("The defocus must be shorter than the focal length (the plane would lie behind the pupil).");
  for (double lambda : lambdas) {
    // Keep the detector step at pixel / S for every wavelength and plane: lambda L / (N step) = p / S.
    // Planes at one distance share the pupil samples.
    std::vector<std::unique_ptr<TPupilGrid>> grids(jobs.size());
    for (std::size_t j = 0; j < jobs.size(); ++j) {
      if (j > 0 && jobs[j].setup.distanceMm == jobs[0].setup.distanceMm) continue;
      double step = lambda * 1e-6 * jobs[j].setup.distanceMm * s / (n * p * 1e-3);
      grids[j] = std::make_unique<TPupilGrid>(SamplePupil(pair.Wavefront, o, step));
    }
    auto gridOf = [&](std::size_t j) -> const TPupilGrid& { return grids[j] ? *grids[j] : *grids[0]; };
    double weight = 1.0 / static_cast<double>(lambdas.size());
    for (std::size_t j = 0; j < jobs.size(); ++j) fieldFlux[j] += weight * gridOf(j).energy / gridOf(j).area;
    // The planes run side by side, each on its own FFT grid.
    ParallelFor(static_cast<int>(jobs.size()), [&](int j) {
      AccumulatePlane(*jobs[j].img, *jobs[j].fft, n, s, gridOf(static_cast<std::size_t>(j)), o, lambda, jobs[j].setup,
                      weight, jobs[j].maxStep);
    });
  }
  for (const TJob& j : jobs) smp.MaxPhaseStepRad = std::max(smp.MaxPhaseStepRad, j.maxStep);
  if (!jobs.empty()) smp.FieldFluxFraction = fieldFlux[0];
  smp.ExtraFieldFluxFraction = fieldFlux.back();
}

void FitTruth(TSynthPair& pair) {
  const TSynthOptics& o = pair.Optics;
  double step = pair.Sampling.PupilStepMm;
  double ro = o.ApertureMm / 2.0;
  int h = static_cast<int>(std::ceil(ro / step)) + 1;
  int order = pair.Options.TruthFitOrder;
  const int chunks = 16;
  std::vector<TSynthSampleFit> fits(chunks, TSynthSampleFit(std::max(order, 0)));
  std::vector<double> sum(chunks, 0.0), sum2(chunks, 0.0), lo(chunks, 1e300), hi(chunks, -1e300);
  std::vector<long long> count(chunks, 0);
  const double eps = o.Obstruction;
  ParallelFor(chunks, [&](int c) {
    for (int j = -h + c; j <= h; j += chunks) {
      double v = j * step / ro;
      for (int i = -h; i <= h; ++i) {
        double u = i * step / ro;
        double rho = std::hypot(u, v);
        if (rho > 1.0 || rho < eps) continue;
        double w = pair.Wavefront.Evaluate(u, v);
        if (order >= 0) fits[c].Add(u, v, w);
        sum[c] += w;
        sum2[c] += w * w;
        lo[c] = std::min(lo[c], w);
        hi[c] = std::max(hi[c], w);
        ++count[c];
      }
    }
  });
  double s = 0, s2 = 0, mn = 1e300, mx = -1e300;
  long long cnt = 0;
  for (int c = 0; c < chunks; ++c) {
    s += sum[c];
    s2 += sum2[c];
    mn = std::min(mn, lo[c]);
    mx = std::max(mx, hi[c]);
    cnt += count[c];
    if (c > 0) fits[0].Merge(fits[c]);
  }
  if (cnt == 0) return;
  const double samples = static_cast<double>(cnt);
  double mean = s / samples;
  pair.WavefrontRmsNm = std::sqrt(std::max(0.0, s2 / samples - mean * mean));
  pair.WavefrontPvNm = mx - mn;
  if (order < 0) return;
  pair.PupilGridFit = fits[0].Solve();
  double held = 0.0;
  for (const TSynthZernikeTerm& t : pair.PupilGridFit)
    if (t.N > 0) held += t.ValueNm * t.ValueNm;
  pair.FitResidualRmsNm = std::sqrt(std::max(0.0, pair.WavefrontRmsNm * pair.WavefrontRmsNm - held));
}

}  // namespace

std::function<double(double)> SynthTurnedEdgeProfile(double depthNm, double startRho) {
  return [depthNm, startRho](double rho) {
    if (rho <= startRho) return 0.0;
    double t = (rho - startRho) / (1.0 - startRho);
    return -depthNm * t * t;
  };
}

std::function<double(double)> SynthZoneProfile(double heightNm, double centreRho, double widthRho) {
  return [heightNm, centreRho, widthRho](double rho) {
    double t = (rho - centreRho) / widthRho;
    return heightNm * std::exp(-t * t);
  };
}

std::function<double(double, double)> SynthPupilSpot(double angleRad, double rhoCentre, double radiusRho,
                                                     double factor) {
  const double cu = rhoCentre * std::cos(angleRad), cv = rhoCentre * std::sin(angleRad);
  return [cu, cv, radiusRho, factor](double u, double v) {
    return std::hypot(u - cu, v - cv) <= radiusRho ? factor : 1.0;
  };
}

TSynthWavefrontModel::TSynthWavefrontModel(const TSynthWavefront& wf, double obstruction)
    : eps_(obstruction), radial_(wf.RadialProfileNm) {
  for (const TSynthZernikeTerm& t : wf.Terms)
    if (SynthValidMode(t.N, t.M)) order_ = std::max(order_, t.N);
  if (order_ < 0) return;
  TSynthAnnularBasis basis(order_, obstruction);
  std::vector<double> c(basis.ModeCount(), 0.0);
  for (const TSynthZernikeTerm& t : wf.Terms)
    if (SynthValidMode(t.N, t.M)) c[SynthModeIndex(t.N, t.M)] += t.ValueNm;
  raw_ = basis.RawCoefficients(c);
}

double TSynthWavefrontModel::Evaluate(double u, double v) const {
  double w = 0.0;
  if (order_ >= 0) {
    thread_local std::vector<double> z;
    SynthZernikeRawAll(order_, u, v, z);
    for (std::size_t i = 0; i < raw_.size(); ++i) w += raw_[i] * z[i];
  }
  if (radial_) w += radial_(std::hypot(u, v));
  return w;
}

TDoubleImage TSynthWavefrontModel::Map(int width, int height, double cx, double cy, double radiusPx) const {
  TDoubleImage map(width, height, 0.0);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      double u = (x - cx) / radiusPx, v = (y - cy) / radiusPx;
      double rho = std::hypot(u, v);
      if (rho <= 1.0 && rho >= eps_) map[y][x] = Evaluate(u, v);
    }
  return map;
}

std::vector<TSynthZernikeTerm> TSynthWavefrontModel::FitOnMask(const TByteMask& mask, double cx, double cy,
                                                               double radiusPx, int order, double basisRadiusPx) const {
  if (!(basisRadiusPx > 0.0)) {
    basisRadiusPx = 0.0;
    for (int y = 0; y < mask.Height(); ++y)
      for (int x = 0; x < mask.Width(); ++x)
        if (mask[y][x]) basisRadiusPx = std::max(basisRadiusPx, std::hypot(x - cx, y - cy));
  }
  if (!(basisRadiusPx > 0.0)) throw EKelvoError("The mask holds no pupil sample for the Zernike fit.");
  TSynthSampleFit fit(order);
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x])
        fit.Add((x - cx) / basisRadiusPx, (y - cy) / basisRadiusPx, Evaluate((x - cx) / radiusPx, (y - cy) / radiusPx));
  return fit.Solve();
}

double SynthFNumber(const TSynthOptics& o) { return o.FocalLengthMm / o.ApertureMm; }
double SynthEffectivePixelUm(const TSynthOptics& o) { return o.PixelSizeUm * o.Binning; }
double SynthDiscDiameterPx(const TSynthOptics& o) {
  return o.DefocusMm * 1000.0 / (SynthFNumber(o) * SynthEffectivePixelUm(o));
}
double SynthMapScaleNm(const TSynthOptics& o) {
  double p = SynthEffectivePixelUm(o);
  return -p * p / (2.0 * o.DefocusMm);
}

TSynthSampling PlanSynthSampling(const TSynthOptics& o, const TSynthWavefront& wavefront, const TSynthOptions& opt) {
  ValidateInputs(o, wavefront, opt);
  TSynthWavefrontModel model(wavefront, o.Obstruction);
  TSynthSampling smp;
  const double p = SynthEffectivePixelUm(o);
  const double fnum = SynthFNumber(o);
  const double lmin = o.WavelengthNm - opt.BandwidthNm / 2.0, lmax = o.WavelengthNm + opt.BandwidthNm / 2.0;
  // The intensity holds spatial frequencies up to 1 / (lambda F): sample it at least twice per lambda F.
  int s = opt.Oversampling;
  if (s == 0) s = std::clamp(static_cast<int>(std::ceil(2.0 * p / (lmin * 1e-3 * fnum))), 2, 8);
  smp.Oversampling = s;
  smp.MaxLandingPx = std::max(MaxLandingPx(model, o, o.DefocusMm), MaxLandingPx(model, o, ExtraDefocus(o, opt)));
  const double blur = lmax * 1e-3 * fnum / p;  // lambda F in pixels
  int field = opt.FieldPx;
  if (field > 0) {
    double need = 2.0 * (smp.MaxLandingPx + 2.0 + 3.0 * blur);
    if (field < need)
      throw EKelvoError(FmtC("A field of %d px does not hold the disc with its diffraction margin (at least %.0f px "
                             "needed); the image would alias.",
                             field, std::ceil(need)));
  } else {
    double margin = std::max({16.0, 0.15 * smp.MaxLandingPx, 10.0 * blur});
    field = static_cast<int>(std::ceil(2.0 * (smp.MaxLandingPx + margin)));
    // The pupil spans field / (lambda F) samples: keep at least kMinPupilSamples across it
    // (this only matters close to focus).
    field = std::max(field, static_cast<int>(std::ceil(kMinPupilSamples * blur)));
    while (field < kMaxFft && !((s * field) % 2 == 0 && IsSmooth(s * field))) ++field;
  }
  long long n = static_cast<long long>(s) * field;
  if (n > kMaxFft)
    throw EKelvoError(FmtC("The synthetic star needs an FFT of %d samples per side (more than %d): use a coarser "
                           "pixel, a smaller defocus or less oversampling.",
                           static_cast<int>(std::min<long long>(n, 1 << 30)), kMaxFft));
  smp.FftSize = static_cast<int>(n);
  smp.FieldPx = field;
  smp.PupilStepMm = o.WavelengthNm * 1e-6 * o.FocalLengthMm * s / (static_cast<double>(n) * p * 1e-3);
  smp.PupilDiameterSamples = o.ApertureMm / smp.PupilStepMm;
  // The phase step between samples that the landing implies (checked again on the real samples).
  smp.MaxPhaseStepRad = 2.0 * M_PI * smp.MaxLandingPx * s / static_cast<double>(n);
  return smp;
}

TDoubleImage GenerateSynthImage(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                                const TSynthOptions& options, ESynthPlane plane, TSynthSampling* sampling) {
  TSynthPair pair = PreparePair(optics, wavefront, options);
  pair.Sampling.MaxPhaseStepRad = 0.0;
  RenderPlanes(pair, plane == ESynthPlane::Intra, plane == ESynthPlane::Extra);
  if (sampling) *sampling = pair.Sampling;
  return plane == ESynthPlane::Intra ? std::move(pair.Intra) : std::move(pair.Extra);
}

TSynthPair GenerateSynthPair(const TSynthOptics& optics, const TSynthWavefront& wavefront,
                             const TSynthOptions& options) {
  TSynthPair pair = PreparePair(optics, wavefront, options);
  pair.Sampling.MaxPhaseStepRad = 0.0;
  RenderPlanes(pair, true, true);
  if (options.SeeingFwhmArcsec > 0.0) {
    double arcsecPerPx = kArcsecPerRad * pair.EffectivePixelUm * 1e-3 / optics.FocalLengthMm;
    double sigma = options.SeeingFwhmArcsec / arcsecPerPx / (2.0 * std::sqrt(2.0 * std::log(2.0)));
    GaussianBlur(pair.Intra, sigma);
    GaussianBlur(pair.Extra, sigma);
  }
  double scale = 1.0;
  if (options.PeakLevel > 0.0) {
    double peak = 0.0;
    for (double v : pair.Intra.Flat()) peak = std::max(peak, v);
    for (double v : pair.Extra.Flat()) peak = std::max(peak, v);
    if (peak > 0.0) scale = options.PeakLevel / peak;
  } else if (options.TotalFlux > 0.0) {
    scale = options.TotalFlux;
  }
  pair.SignalScale = scale;
  if (scale != 1.0) {
    for (double& v : pair.Intra.Flat()) v *= scale;
    for (double& v : pair.Extra.Flat()) v *= scale;
  }
  if (options.SkyLevel > 0.0 || options.PhotonNoise || options.ReadNoise > 0.0) {
    AddNoise(pair.Intra, options, 1);
    AddNoise(pair.Extra, options, 2);
  }
  FitTruth(pair);
  return pair;
}
