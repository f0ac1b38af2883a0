/*
 * Turns measured images into fit-ready planes and supplies the two criteria that compare a model
 * image with them. PreparePlane comes first: it yields the valid-pixel map, background, variance
 * image, gain and read variance. PhotometricFit takes variances and solves scale and background in
 * closed form; PoissonGaussFit takes gain and read variance and iterates on PoissonGaussSum.
 * NoiseFromImageDifferences reads the prepared Valid and Background, then hands its samples to
 * FitNoiseModel, which estimates how noise grows with signal. Results travel through return values
 * and reference arguments, with no state kept between calls.
 */
#include "diffraction/DiffractionObjective.h"

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>

#include "imaging/KelvoErrors.h"
#include "imaging/OrderStatistic.h"
#include "imaging/TextFormat.h"

namespace {
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr int kMinValid = 64;
}  // namespace

// ---- Options and names ----------------------------------------------------

void DefaultObjectiveOptions(TObjectiveOptions& o) {
  o = TObjectiveOptions{};
  o.VarianceModel = 1;
  o.Criterion = 0;
  o.FitBackground = true;
  o.UsePlaneWeights = true;
}

std::string CriterionName(int criterion) {
  return criterion == 1 ? "Poisson-Gauss likelihood (deviance, gain + read noise)" : "weighted least squares";
}

// Model 3 has no case of its own, so it shares the default text with unknown numbers.
std::string VarianceModelName(int model) {
  switch (model) {
    case 0: return "uniform (unweighted)";
    case 1: return "background sigma (read-noise dominated)";
    case 2: return "photon + read noise (gain)";
    case 4: return "balanced planes (uniform per plane, ~ (disc radius x level)^2)";
    default: return "given variance image";
  }
}

// ---- Weighted least squares -----------------------------------------------

void PhotometricFit(const TDoubleImage& model, const TDoubleImage& data, const TDoubleImage& variance,
                    const TByteMask& valid, bool fitBackground, double fixedBackground, double& alpha,
                    double& background, bool& clipped) {
  // Weighted sums for the 2 x 2 normal equations of data = alpha * model + background. With model
  // {0, 1}, data {2, 5} and unit variance, smm = 1, sm = 1, s1 = 2, smd = 5 and sd = 7, so det =
  // 1, alpha = 3 and background = 2. At least one valid pixel is needed, because the clamped case
  // divides by s1.
  double smm = 0, sm = 0, s1 = 0, smd = 0, sd = 0;
  const int w = data.Width(), h = data.Height();
  for (int y = 0; y < h; ++y) {
    const double* m = model[y];
    const double* d = data[y];
    const double* v = variance[y];
    const std::uint8_t* ok = valid[y];
    for (int x = 0; x < w; ++x) {
      if (ok[x] == 0) continue;
      const double wt = 1.0 / v[x];
      smm += wt * m[x] * m[x];
      sm += wt * m[x];
      s1 += wt;
      smd += wt * m[x] * d[x];
      sd += wt * d[x];
    }
  }
  clipped = false;
  if (fitBackground) {
    const double det = smm * s1 - sm * sm;
    // The determinant vanishes when the model is constant over the valid pixels, since scale and
    // background are then indistinguishable. The alpha of -1 is only a marker that sends this case
    // into the clamp below.
    if (det > 1e-300) {
      alpha = (smd * s1 - sm * sd) / det;
      background = (smm * sd - sm * smd) / det;
    } else {
      alpha = -1;
    }
    // With the scale held at zero the best background is the weighted mean of the data, so it has
    // to be recomputed; the joint solution belongs to the negative scale.
    if (alpha < 0) {
      alpha = 0;
      background = sd / s1;
      clipped = true;
    }
  } else {
    background = fixedBackground;
    // A model that is zero everywhere gives scale 0 without setting clipped; only a negative
    // solution counts as clipped.
    alpha = smm > 0 ? (smd - background * sm) / smm : 0.0;
    if (alpha < 0) {
      alpha = 0;
      clipped = true;
    }
  }
}

// ---- Poisson-Gauss deviance -------------------------------------------------

void PoissonGaussDeviance(double y, double lambda, double c, double& d, double& dDdy, double& dDdl, double& d2Ddy2,
                          double& d2Ddydl, double& d2Ddl2) {
  // These three derivatives serve both branches below: differentiating the quadratic branch by
  // lambda also gives 2 * (1 - y / lambda). The second derivative in lambda turns negative for y <
  // 0, which PoissonGaussFit has to cope with.
  dDdl = 2 * (1 - y / lambda);
  d2Ddydl = -2 / lambda;
  d2Ddl2 = 2 * y / (lambda * lambda);
  if (y >= c) {
    d = 2 * (y * std::log(y / lambda) + lambda - y);
    dDdy = 2 * std::log(y / lambda);
    d2Ddy2 = 2 / y;
  } else {
    // Below c the deviance continues as its second-order Taylor expansion about y = c, so value,
    // slope and curvature join smoothly and y may be zero or negative, where the logarithm would
    // fail. With c = 1 and lambda = 1, y = -1 gives t = -2, l = 0 and d = 4.
    const double l = std::log(c / lambda), t = y - c;
    d = t * t / c + 2 * l * t + 2 * (c * l + lambda - c);
    dDdy = 2 * t / c + 2 * l;
    d2Ddy2 = 2 / c;
  }
}

// The result must be positive because the deviance divides by it, so the read variance must be
// too. A read variance of 9 gives 1, one of 0.5 gives 0.25.
double PoissonGaussThreshold(double readVariance) { return std::min(0.5 * readVariance, 1.0); }

namespace {
inline double ExpectedCount(double gain, double alpha, double m, double r) {
  const double lambda = gain * alpha * m + r;
  // The floor keeps the logarithm and the divisions by lambda finite where the model and read
  // variance are both near zero.
  return lambda < 1e-6 ? 1e-6 : lambda;
}
}  // namespace

double PoissonGaussSum(const TDoubleImage& model, const TDoubleImage& data, const TByteMask& valid, double gain,
                       double readVariance, double alpha, double background) {
  const double c = PoissonGaussThreshold(readVariance);
  double sum = 0;
  const int w = data.Width(), h = data.Height();
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      if (valid[y][x] == 0) continue;
      double d, a, b, e, f, g;
      // Observed and expected counts are both shifted by the read variance, so that a Poisson
      // variance equal to the mean also covers the read noise. With gain 2, data 105, background
      // 100 and read variance 9, obs is 19; a scaled model of 5 gives the same expected count and
      // a deviance of 0.
      const double obs = gain * (data[y][x] - background) + readVariance;
      PoissonGaussDeviance(obs, ExpectedCount(gain, alpha, model[y][x], readVariance), c, d, a, b, e, f, g);
      sum += d;
    }
  return sum;
}

void PoissonGaussFit(const TDoubleImage& model, const TDoubleImage& data, const TByteMask& valid, double gain,
                     double readVariance, bool fitBackground, double fixedBackground, double& alpha, double& background,
                     bool& clipped) {
  // On entry alpha and background are the starting point of a Newton iteration, and unusable
  // values are replaced before the first sum. With a fixed background the incoming one is ignored.
  if (!fitBackground) background = fixedBackground;
  if (!std::isfinite(alpha) || alpha < 0) alpha = 0;
  if (!std::isfinite(background)) background = fixedBackground;
  const double c = PoissonGaussThreshold(readVariance);
  const double g = gain, r = readVariance;
  double d0 = PoissonGaussSum(model, data, valid, g, r, alpha, background);
  // While held is set, the scale stays at zero and only the background moves.
  bool held = false;
  const int w = data.Width(), h = data.Height();
  for (int iter = 0; iter < 50; ++iter) {
    double ga = 0, gb = 0, haa = 0, hab = 0, hbb = 0, faa = 0, fab = 0, fbb = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (valid[y][x] == 0) continue;
        // Chain rule: the expected count changes by u per unit of alpha, and the observed count by
        // -g per unit of background. That is where the minus signs in gb and hab come from.
        const double u = g * model[y][x];
        const double lambda = ExpectedCount(g, alpha, model[y][x], r);
        const double obs = g * (data[y][x] - background) + r;
        double dv, dy, dl, dyy, dyl, dll;
        PoissonGaussDeviance(obs, lambda, c, dv, dy, dl, dyy, dyl, dll);
        ga += u * dl;
        gb -= g * dy;
        haa += u * u * dll;
        hab -= g * u * dyl;
        hbb += g * g * dyy;
        // The expected Hessian, found by setting y = lambda in the second derivatives. Its terms
        // cannot be negative, so it is collected alongside as a fallback.
        faa += 2 * u * u / lambda;
        fab += 2 * g * u / lambda;
        fbb += 2 * g * g / lambda;
      }
    // Far from the optimum, or with negative observed counts, the true Hessian may not be positive
    // definite and its step could lead uphill. The relative test also rejects nearly singular
    // matrices, whatever the size of the counts.
    if (haa <= 0 || hbb <= 0 || haa * hbb - hab * hab <= 1e-12 * haa * hbb) {
      haa = faa;
      hab = fab;
      hbb = fbb;
    }
    // A negative gradient means that a larger scale would lower the sum, so the scale is released.
    if (held && ga < 0) held = false;
    // A scale that sits at zero and is pushed further down is held there at the
    // current point too; a joint step would pretend the scale could go negative
    // and leave the background stuck short of its optimum.
    if (alpha == 0 && ga > 0) held = true;
    double da, db;
    if (fitBackground && !held) {
      const double det = haa * hbb - hab * hab;
      if (!(det > 0)) break;
      da = -(hbb * ga - hab * gb) / det;
      db = -(haa * gb - hab * ga) / det;
    } else if (fitBackground) {
      if (!(hbb > 0)) break;
      da = 0;
      db = -gb / hbb;
    } else {
      if (!(haa > 0)) break;
      da = -ga / haa;
      db = 0;
    }
    // Step halving from the full Newton step down to 2^-40 of it. Each trial scale is clamped at
    // zero before the sum is taken, so the accepted point is allowed and never worse than the last
    // one. If no trial qualifies, the last accepted values stand.
    double t = 1;
    bool accepted = false;
    double a1 = alpha, b1 = background, d1 = d0;
    for (int trial = 0; trial < 41; ++trial, t *= 0.5) {
      a1 = std::max(alpha + t * da, 0.0);
      b1 = background + t * db;
      d1 = PoissonGaussSum(model, data, valid, g, r, a1, b1);
      if (d1 <= d0) {
        accepted = true;
        break;
      }
    }
    if (!accepted) break;
    held = (a1 == 0 && ga > 0);
    // The scale must settle to a relative 1e-12. The background tolerance becomes absolute below
    // 1, since a background near zero would otherwise never satisfy a relative test.
    const bool done = std::fabs(a1 - alpha) <= 1e-12 * std::max(std::fabs(a1), 1e-300) &&
                      std::fabs(b1 - background) <= 1e-12 * std::max(std::fabs(b1), 1.0);
    alpha = a1;
    background = b1;
    d0 = d1;
    if (done) break;
  }
  clipped = (alpha == 0);
}

// ---- Plane preparation ----------------------------------------------------

double BackgroundExclusionRadius(double d, double f, double lambdaNm, double z, double p) {
  // Radius in pixels beyond which a pixel counts as background: the geometric defocus disc plus 30
  // lambda f / d for the diffraction wings, the latter at least 8 pixels. With d = 200, f = 2000,
  // z = 2, p = 5 and 550 nm, the disc gives 20 and the wings 33, so 53.
  return std::fabs(z) * d / (2 * f) * 1000 / p + std::max(30 * (lambdaNm * 0.001) * f / d / p, 8.0);
}

// Sorts the first n entries of the caller's vector in place, so their order is lost; entries after
// n are untouched. An empty sample gives NaN.
double SampleMedian(TDoubleVector& v, int n) {
  if (n <= 0) return kNaN;
  std::sort(v.begin(), v.begin() + n, NanLastLess);
  return MedianOfSorted(v.data(), static_cast<std::size_t>(n));
}

TPreparedPlane PreparePlane(const TMeasurementPlane& plane, const TPlaneGeometry& geometry, double exclusionRadius,
                            const TObjectiveOptions& options, const TDoubleImage& givenVariance) {
  TPreparedPlane r;
  const TDoubleImage& img = plane.Image;
  const int w = img.Width(), h = img.Height();
  if (w != geometry.Width || h != geometry.Height) RaiseError("PreparePlane: image and geometry differ in size");
  const bool masked = !plane.ValidMask.Empty();
  if (masked && (plane.ValidMask.Width() != w || plane.ValidMask.Height() != h))
    RaiseError("PreparePlane: valid-pixel mask does not match the image size");
  r.Data.Assign(w, h, 0.0);
  r.Valid.Assign(w, h, 0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double v = img[y][x];
      // Values are copied even for rejected pixels, so Data may hold NaN or saturated values, and
      // readers must consult Valid.
      r.Data[y][x] = v;
      if ((masked && plane.ValidMask[y][x] == 0) || !std::isfinite(v)) continue;
      // A saturation level of zero or less switches this test off. Only pixels that passed the
      // mask and are finite are counted as saturated.
      if (plane.Saturation > 0 && v >= plane.Saturation) {
        ++r.SaturatedCount;
        continue;
      }
      r.Valid[y][x] = 1;
      ++r.ValidCount;
    }
  if (r.ValidCount < kMinValid) RaiseError(Fmt("PreparePlane: only %d valid pixels", r.ValidCount));

  const double cx = geometry.CenterX, cy = geometry.CenterY;
  auto outsideStar = [&](int x, int y, double radius) { return std::hypot(x - cx, y - cy) > radius; };
  auto inFrame = [&](int x, int y) { return x < 3 || y < 3 || x >= w - 3 || y >= h - 3; };
  TDoubleVector sample(static_cast<std::size_t>(w) * h);
  int count = 0, pass = 0;
  // The first pass samples pixels outside the exclusion radius. If fewer than 64 are found, the
  // second starts over with the three-pixel border of the image, which may still contain
  // starlight.
  for (pass = 0; pass < 2; ++pass) {
    count = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (r.Valid[y][x] == 0) continue;
        if (pass == 0 ? outsideStar(x, y, exclusionRadius) : inFrame(x, y))
          sample[static_cast<std::size_t>(count++)] = r.Data[y][x];
      }
    if (pass == 0 && count >= 64) break;
  }
  // The loop leaves pass at 0 after the break and at 2 when it runs out. Mapping 2 to 1 lets the
  // sky-noise step below choose the matching region.
  if (pass > 1) pass = 1;
  if (count < 8) RaiseError("PreparePlane: no background pixels (image too small around the star)");
  r.Background = SampleMedian(sample, count);
  // The sample is overwritten by absolute deviations, so the background median has to be taken
  // first. The factor 1.4826 turns a median absolute deviation into a Gaussian sigma.
  for (int i = 0; i < count; ++i)
    sample[static_cast<std::size_t>(i)] = std::fabs(sample[static_cast<std::size_t>(i)] - r.Background);
  double sumSq = 0;
  for (int i = 0; i < count; ++i) sumSq += sample[static_cast<std::size_t>(i)] * sample[static_cast<std::size_t>(i)];
  r.BackgroundSigma = 1.4826 * SampleMedian(sample, count);
  // The median deviation is zero as soon as more than half of the samples equal the background.
  // The RMS still sees the remaining ones; if it is zero too, 1 / sqrt(12) is used, the sigma of
  // rounding to whole ADU.
  if (r.BackgroundSigma <= 0) {
    const double rms = std::sqrt(sumSq / count);
    if (rms > 0) {
      r.BackgroundSigma = rms;
      r.BackgroundNote = "background median deviation zero (clipped or padded background?) - RMS deviation " +
                         FormatFloat("0.###", rms) + " ADU used";
    } else {
      r.BackgroundSigma = 0.28867513889640756;
      r.BackgroundNote = "background constant (clipped or padded) - quantisation noise 0.29 ADU used";
    }
  }

  const double gain = plane.Gain, readNoise = plane.ReadNoise;
  double skyVar = 0, readAdu = 0;
  if (gain > 0 && readNoise > 0) {
    readAdu = (readNoise / gain) * (readNoise / gain);
    int n = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 1; x + 1 < w; ++x) {
        if (r.Valid[y][x] == 0 || r.Valid[y][x - 1] == 0 || r.Valid[y][x + 1] == 0) continue;
        // One pixel is added to the radius so that the left and right neighbours lie outside the
        // star as well. In the border case only the top and bottom rows qualify, because a row's
        // neighbours there stay within the border.
        const bool use = pass == 0 ? outsideStar(x, y, exclusionRadius + 1) : (y < 3 || y >= h - 3);
        if (!use) continue;
        sample[static_cast<std::size_t>(n++)] = std::fabs(r.Data[y][x] - (r.Data[y][x - 1] + r.Data[y][x + 1]) * 0.5);
      }
    if (n >= 64) {
      const double s = 1.4826 * SampleMedian(sample, n);
      // A pixel minus the mean of two neighbours has 1 + 1/2 times the variance of one pixel for
      // independent noise, hence the division by 1.5. Taking the smaller estimate keeps a sloping
      // background from passing as sky noise.
      const double v = std::min(r.BackgroundSigma * r.BackgroundSigma, s * s / 1.5);
      // Only a clear excess over the read noise counts as sky. With read noise 4 and gain 2,
      // readAdu is 4: a variance of 6 gives skyVar 2, while 4.8 leaves it at 0.
      if (v > 1.25 * readAdu) skyVar = v - readAdu;
    }
  }

  r.Variance.Assign(w, h, 1.0);
  switch (options.VarianceModel) {
    case 0: r.VarianceNote = "uniform (sigma = 1)"; break;
    case 1:
    case 4:
      if (r.BackgroundSigma <= 0) RaiseError("PreparePlane: background sigma is zero; use the uniform variance model");
      r.Variance.Fill(r.BackgroundSigma * r.BackgroundSigma);
      r.VarianceNote = Fmt("background sigma %s ADU from %d pixels", FormatFloat("0.###", r.BackgroundSigma), count);
      break;
    case 2: {
      if (!(gain > 0)) RaiseError("PreparePlane: gain unknown; enter the gain or use the background variance model");
      double base;
      if (readNoise > 0) {
        base = readAdu;
        r.VarianceNote = Fmt("photon noise (gain %s e/ADU) + read noise %s e", FormatFloat("0.###", gain),
                             FormatFloat("0.###", readNoise));
        if (skyVar > 0) {
          base += skyVar;
          r.VarianceNote +=
              Fmt(" + sky noise %s e (measured in the background)", FormatFloat("0.###", std::sqrt(skyVar) * gain));
        }
      } else {
        base = r.BackgroundSigma * r.BackgroundSigma;
        r.VarianceNote = Fmt("photon noise (gain %s e/ADU) + background sigma %s ADU", FormatFloat("0.###", gain),
                             FormatFloat("0.###", r.BackgroundSigma));
      }
      if (!(base > 0)) RaiseError("PreparePlane: read noise and background sigma are zero");
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const double diff = r.Data[y][x] - r.Background;
          // Photon variance in ADU squared is signal / gain: 1000 ADU above background at gain 2
          // adds 500 to base. Pixels below the background get base alone, so a valid pixel never
          // has zero variance.
          r.Variance[y][x] = (std::isnan(diff) ? diff : std::max(diff, 0.0)) / gain + base;
        }
      break;
    }
    case 3:
      if (givenVariance.Width() != w || givenVariance.Height() != h)
        RaiseError("PreparePlane: variance image missing or of another size");
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          const double v = givenVariance[y][x];
          // Only valid pixels are checked; elsewhere the given variance may be zero or NaN and is
          // copied as it is.
          if (r.Valid[y][x] != 0 && !(std::isfinite(v) && v > 0))
            RaiseError("PreparePlane: variance must be positive at valid pixels");
          r.Variance[y][x] = v;
        }
      r.VarianceNote = "given variance image";
      break;
    default: break;
  }
  r.Gain = gain;
  // Stored in electrons squared, unlike Variance, which is in ADU squared. Read noise 4, gain 2
  // and skyVar 2 give 16 + 4 * 2 = 24. Without a read noise, the measured background scatter takes
  // its place.
  r.ReadVariance = readNoise > 0 ? readNoise * readNoise + gain * gain * skyVar
                                 : (r.BackgroundSigma * gain) * (r.BackgroundSigma * gain);
  if (options.Criterion == 1) {
    if (!(gain > 0)) RaiseError("PreparePlane: the Poisson-Gauss criterion needs the gain of the camera");
    if (!(r.ReadVariance > 0))
      RaiseError("PreparePlane: read noise and background sigma are zero (Poisson-Gauss criterion)");
  }
  r.Weight = options.UsePlaneWeights ? plane.Weight : 1.0;
  return r;
}

// ---- Noise model ----------------------------------------------------------

bool NoisePolynomialFit(const TDoubleVector& levels, const TDoubleVector& variances, const TDoubleVector& weights,
                        int count, bool quadratic, double& a, double& b, double& c, double& sigmaB) {
  const int p = quadratic ? 3 : 2;
  // Failure leaves a, b and sigmaB as NaN and c as 0. More points than coefficients are required,
  // so that at least one degree of freedom remains.
  a = b = sigmaB = kNaN;
  c = 0;
  if (count <= p) return false;
  double m[3][6] = {};
  double rhs[3] = {};
  for (int i = 0; i < count; ++i) {
    const std::size_t ii = static_cast<std::size_t>(i);
    const double l = levels[ii];
    const double phi[3] = {1.0, l, l * l};
    for (int j = 0; j < p; ++j) {
      for (int k = 0; k < p; ++k) m[j][k] += weights[ii] * phi[j] * phi[k];
      rhs[j] += weights[ii] * phi[j] * variances[ii];
    }
  }
  for (int j = 0; j < p; ++j) m[j][p + j] = 1.0;  // the inverse rides along
  double sol[3] = {rhs[0], rhs[1], rhs[2]};
  for (int col = 0; col < p; ++col) {
    int pivot = col;
    // The largest remaining entry becomes the pivot, to limit rounding errors. The negated
    // comparison below also rejects a NaN pivot.
    for (int row = col + 1; row < p; ++row)
      if (std::fabs(m[row][col]) > std::fabs(m[pivot][col])) pivot = row;
    if (!(std::fabs(m[pivot][col]) >= 1e-300)) return false;
    if (pivot != col) {
      for (int k = 0; k < 2 * p; ++k) std::swap(m[pivot][k], m[col][k]);
      std::swap(sol[pivot], sol[col]);
    }
    const double inv = 1.0 / m[col][col];
    for (int k = 0; k < 2 * p; ++k) m[col][k] *= inv;
    sol[col] *= inv;
    // Rows above and below the pivot are both cleared, so the left block ends as the identity, the
    // right block as the inverse and sol as the solution, with no back substitution.
    for (int row = 0; row < p; ++row) {
      if (row == col) continue;
      const double f = m[row][col];
      if (f == 0) continue;
      for (int k = 0; k < 2 * p; ++k) m[row][k] -= f * m[col][k];
      sol[row] -= f * sol[col];
    }
  }
  a = sol[0];
  b = sol[1];
  c = quadratic ? sol[2] : 0.0;
  // The diagonal of the inverse normal matrix is the variance of b, provided the weights are
  // inverse variances. Rounding could make it slightly negative, hence the clamp.
  sigmaB = std::sqrt(std::max(m[1][p + 1], 0.0));
  return true;
}

TNoiseFit FitNoiseModel(const TDoubleVector& levels, const TDoubleVector& values, int count, bool quadratic,
                        double varianceScale) {
  TNoiseFit fit;
  std::vector<TLevelSample> samples;
  samples.reserve(static_cast<std::size_t>(std::max(count, 0)));
  for (int i = 0; i < count; ++i) {
    const std::size_t ii = static_cast<std::size_t>(i);
    if (std::isnan(levels[ii]) || std::isnan(values[ii])) continue;
    samples.push_back({levels[ii], values[ii]});
  }
  const int s = static_cast<int>(samples.size());
  fit.SampleCount = s;
  // Each bin holds at least 200 samples, with no more than 30 bins. Fewer than 800 samples give
  // under four bins and end the fit here.
  const int n = std::min(s / 200, 30);
  if (n < 4) {
    fit.Verdict = Fmt("too few samples (%d)", s);
    return fit;
  }
  std::stable_sort(samples.begin(), samples.end(),
                   [](const TLevelSample& x, const TLevelSample& y) { return x.Level < y.Level; });
  TDoubleVector binLevel(static_cast<std::size_t>(n)), binVar(static_cast<std::size_t>(n)),
      binCount(static_cast<std::size_t>(n)), scratch;
  for (int j = 0; j < n; ++j) {
    // Bins have nearly equal populations, not equal widths. With s = 1003 and n = 5 the edges are
    // 0, 200, 401, 601, 802 and 1003. The product is formed in 64 bits so that it cannot overflow.
    const std::int64_t lo = static_cast<std::int64_t>(j) * s / n, hi = static_cast<std::int64_t>(j + 1) * s / n;
    const int nj = static_cast<int>(hi - lo);
    scratch.resize(static_cast<std::size_t>(nj));
    for (int k = 0; k < nj; ++k) scratch[static_cast<std::size_t>(k)] = samples[static_cast<std::size_t>(lo + k)].Level;
    binLevel[static_cast<std::size_t>(j)] = SampleMedian(scratch, nj);
    for (int k = 0; k < nj; ++k)
      scratch[static_cast<std::size_t>(k)] = samples[static_cast<std::size_t>(lo + k)].Residual;
    const double med = SampleMedian(scratch, nj);
    for (int k = 0; k < nj; ++k)
      scratch[static_cast<std::size_t>(k)] = std::fabs(samples[static_cast<std::size_t>(lo + k)].Residual - med);
    const double mad = 1.4826 * SampleMedian(scratch, nj);
    // varianceScale is the variance of one sample value relative to that of a single pixel, so
    // dividing by it gives per-pixel noise. The median deviation keeps outliers in a bin from
    // inflating it.
    binVar[static_cast<std::size_t>(j)] = mad * mad / varianceScale;
    binCount[static_cast<std::size_t>(j)] = nj;
  }
  fit.BinCount = n;
  fit.MaxLevel = binLevel[static_cast<std::size_t>(n - 1)];

  TDoubleVector weights(static_cast<std::size_t>(n));
  double a = kNaN, b = kNaN, c = 0, sigmaB = kNaN;
  bool quad = quadratic;
  auto modelAt = [&](int j) {
    const double l = binLevel[static_cast<std::size_t>(j)];
    return a + b * l + c * l * l;
  };
  // The scatter of a variance estimate grows with the variance itself, so each bin is weighted by
  // count / variance squared. The first round uses the measured variances; later ones use the
  // fitted curve, which stops bins that came out low by chance from gaining too much weight.
  for (int round = 0; round < 3; ++round) {
    for (int j = 0; j < n; ++j) {
      const std::size_t jj = static_cast<std::size_t>(j);
      double g = round == 0 ? binVar[jj] : modelAt(j);
      if (std::isnan(g) || g <= 0) g = binVar[jj];
      if (std::isnan(g) || g <= 1e-12) g = 1e-12;
      weights[jj] = binCount[jj] / (g * g);
    }
    if (!NoisePolynomialFit(binLevel, binVar, weights, n, quad, a, b, c, sigmaB)) {
      fit.Verdict = "singular noise fit";
      return fit;
    }
    // A negative curvature is dropped and the straight line refitted with the same weights. The
    // remaining rounds stay linear.
    if (quad && c < 0) {
      quad = false;
      if (!NoisePolynomialFit(binLevel, binVar, weights, n, false, a, b, c, sigmaB)) {
        fit.Verdict = "singular noise fit";
        return fit;
      }
    }
  }
  double chi2 = 0;
  int m = 0;
  for (int j = 0; j < n; ++j) {
    const double model = modelAt(j);
    if (!(model > 0)) continue;
    ++m;
    const double diff = binVar[static_cast<std::size_t>(j)] - model;
    chi2 += diff * diff * weights[static_cast<std::size_t>(j)];
  }
  // Scatter beyond the assumed errors widens sigmaB, but a good fit never narrows it. A chi2 of 36
  // over 12 bins gives sqrt(36 / 9) = 2.
  if (m > 3) sigmaB *= std::sqrt(std::max(chi2 / (m - 3), 1.0));
  fit.A = a;
  fit.B = b;
  fit.C = c;
  fit.SigmaB = sigmaB;
  // The coefficients are stored even when the fit is rejected, so callers have to look at Valid.
  // The tests run in order and the first failure supplies the verdict. The last one compares c L^2
  // with b L at half of MaxLevel; for a linear fit c is 0 and it cannot fire.
  if (b <= 0)
    fit.Verdict = "no increase of the noise with the signal";
  else if (3 * sigmaB > b)
    fit.Verdict =
        Fmt("photon noise not significant (B %s +- %s)", FormatFloat("0.###E+00", b), FormatFloat("0.###E+00", sigmaB));
  else if (a <= 0)
    fit.Verdict = "non-positive background variance";
  else if (0.5 * c * fit.MaxLevel > b)
    fit.Verdict = Fmt("excess noise dominates the photon noise (C L / B = %s at half the signal range)",
                      FormatFloat("0.00", 0.5 * c * fit.MaxLevel / b));
  else
    fit.Valid = true;
  return fit;
}

TNoiseFit NoiseFromImageDifferences(const TPreparedPlaneArray& planes, const TPlaneGeometryArray& geometries,
                                    const TDoubleVector& discRadiusPx, double obstruction) {
  std::size_t total = 0;
  for (const TPreparedPlane& p : planes) total += p.Data.Size();
  TDoubleVector levels, values;
  levels.reserve(total);
  values.reserve(total);
  const std::size_t n = std::min({planes.size(), geometries.size(), discRadiusPx.size()});
  for (std::size_t k = 0; k < n; ++k) {
    const TPreparedPlane& p = planes[k];
    const double radius = discRadiusPx[k];
    // Discs under 10 pixels, and NaN radii, are skipped because the edge margins would cover most
    // of them.
    if (!(radius >= 10)) continue;
    const double inner = radius * obstruction, margin = std::max(0.12 * radius, 4.0);
    const double cx = geometries[k].CenterX, cy = geometries[k].CenterY;
    const int w = p.Data.Width(), h = p.Data.Height();
    if (p.Valid.Width() != w || p.Valid.Height() != h) continue;
    for (int y = 1; y + 1 < h; ++y)
      for (int x = 1; x + 1 < w; ++x) {
        if (!p.Valid[y][x] || !p.Valid[y][x - 1] || !p.Valid[y][x + 1] || !p.Valid[y - 1][x] || !p.Valid[y + 1][x])
          continue;
        const double rho = std::hypot(x - cx, y - cy);
        // Brightness changes steeply at the outer and inner disc edges, and that structure would
        // pass for noise. The excluded band is 12 percent of the radius to either side, at least 4
        // pixels: 6 for a radius of 50, 4 for a radius of 20.
        if (std::fabs(rho - radius) < margin) continue;
        if (inner > 0 && std::fabs(rho - inner) < margin) continue;
        const double c = p.Data[y][x], l = p.Data[y][x - 1], r = p.Data[y][x + 1], u = p.Data[y - 1][x],
                     d = p.Data[y + 1][x];
        // Subtracting the mean of the four neighbours cancels any linear brightness gradient. For
        // independent noise the variance is 1 + 4/16 = 1.25 times that of a pixel, which is the
        // scale passed to FitNoiseModel below.
        values.push_back(c - (l + r + u + d) / 4);
        levels.push_back((c + l + r + u + d) / 5 - p.Background);
      }
  }
  // The fit is linear, variance = A + B * level. Compared with the photon-noise model in
  // PreparePlane, B plays the part of 1 / gain and A that of the base variance.
  TNoiseFit fit = FitNoiseModel(levels, values, static_cast<int>(levels.size()), false, 1.25);
  fit.Source = "image differences";
  return fit;
}
