// The SOR forward correction: render the images the current wavefront would
// give (diffraction model plus a fitted blur), turn the misfit of the curvature
// signal into a wavefront correction by one more SOR solution, and keep a step
// only when the joint misfit of both images falls.
#include <algorithm>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "diffraction/RoddierDm.h"
#include "imaging/EnvSettings.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierCurvature.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSor.h"
#include "roddier/RoddierZernike.h"

namespace {

// Marks an empty radial bin and an objective that was not computed. Test for it with isnan, since
// NaN fails ordinary comparisons.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kGolden = 0.6180339887498949;

// Averages the pixels farther than window from the centre. If the window covers the whole image,
// no pixel is left and the background counts as 0.
double Background(const TDoubleImage& img, double cx, double cy, double window) {
  double sum = 0;
  std::int64_t count = 0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x)
      if (std::hypot(x - cx, y - cy) > window) {
        sum += img[y][x];
        ++count;
      }
  return count > 0 ? sum / static_cast<double>(count) : 0.0;
}

// The pipeline's SOR status, restored after the correction whatever happens.
class TSorStatusKeeper {
 public:
  // Copies both status values on entry. The destructor puts them back on each way out of the
  // enclosing block, a rethrown stop included.
  TSorStatusKeeper() : sor_(SorLastSolve()), edge_(SOREdgeReport()) {}
  ~TSorStatusKeeper() {
    SetSorLastSolve(sor_);
    SetSOREdgeReport(edge_);
  }

 private:
  TSorSolveInfo sor_;
  std::string edge_;
};

}  // namespace

// Walks both buffers by the size of a, so b must hold at least as many pixels. The sum is not
// divided by the pixel count, so results compare only between images of one size.
double ImageSse(const TDoubleImage& a, const TDoubleImage& b) {
  double s = 0;
  for (std::size_t i = 0; i < a.Size(); ++i) {
    const double d = a.Data()[i] - b.Data()[i];
    s += d * d;
  }
  return s;
}

// Grows the map outward from the mask, one ring of the eight-neighbourhood per round. Pixels
// beyond the last ring keep the value they had in map. The work is done on copies and moved out at
// the end, so ext may be the same object as map.
void ExtendMapOutsideMask(TDoubleImage& ext, const TDoubleImage& map, const TByteMask& mask, int rounds) {
  TDoubleImage e = map;
  TByteMask valid = mask;
  const int w = map.Width(), h = map.Height();
  for (int r = 0; r < rounds; ++r) {
    // Pixels filled in this round are marked in next and not in valid, so they cannot feed their
    // neighbours until the following round. Otherwise the result would depend on the scan
    // direction.
    TByteMask next = valid;
    TDoubleImage src = e;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        if (valid[y][x]) continue;
        double sum = 0;
        int count = 0;
        for (int dy = -1; dy <= 1; ++dy)
          for (int dx = -1; dx <= 1; ++dx) {
            const int xx = x + dx, yy = y + dy;
            if ((dx == 0 && dy == 0) || xx < 0 || yy < 0 || xx >= w || yy >= h || !valid[yy][xx]) continue;
            sum += src[yy][xx];
            ++count;
          }
        if (count > 0) {
          // Plain mean of the valid neighbours: 10, 12 and 17 give 13.
          e[y][x] = sum / count;
          next[y][x] = 1;
        }
      }
    valid = std::move(next);
  }
  ext = std::move(e);
}

// Separable Gaussian blur, rows first and then columns. The result is built in a local image and
// moved out last, so dst and src may be the same object. A sigma below 0.05 px copies the source,
// which also avoids dividing by zero.
void BlurImage(TDoubleImage& dst, const TDoubleImage& src, double sigma) {
  if (sigma < 0.05) {
    dst = src;
    return;
  }
  // The kernel reaches four sigma to each side: sigma 1.5 gives r = 6 and 13 weights, which are
  // then scaled to sum to 1.
  const int r = static_cast<int>(std::ceil(4 * sigma));
  std::vector<double> k(2 * r + 1);
  double ks = 0;
  for (int i = -r; i <= r; ++i) ks += (k[i + r] = std::exp(-0.5 * (i / sigma) * (i / sigma)));
  for (double& v : k) v /= ks;
  const int w = src.Width(), h = src.Height();
  TDoubleImage rows(w, h), out(w, h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      // The limits keep x + i inside the image: at x = 2 with r = 6 the sum starts at i = -2. The
      // weights cut off there are not made up for here but by the flux scaling at the end.
      for (int i = std::max(-r, -x); i <= std::min(r, w - 1 - x); ++i) s += k[i + r] * src[y][x + i];
      rows[y][x] = s;
    }
  double total = 0, srcTotal = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      double s = 0;
      for (int i = std::max(-r, -y); i <= std::min(r, h - 1 - y); ++i) s += k[i + r] * rows[y + i][x];
      out[y][x] = s;
      total += s;
      srcTotal += src[y][x];
    }
  // Brings the total back to that of the source, because the cut kernel loses flux at the borders.
  // Without it the misfit would also measure this loss. A total of zero or less is left unscaled.
  if (total > 0)
    for (std::size_t i = 0; i < out.Size(); ++i) out.Data()[i] *= srcTotal / total;
  dst = std::move(out);
}

// Finds the blur that brings sharp closest to observed and returns its sigma, with the blurred
// image in blurred. A fixedSigma of 0 or more is taken as it is; a negative one starts the search
// over 0 to maxSigma.
double FitPlaneBlur(const TDoubleImage& sharp, const TDoubleImage& observed, double maxSigma, double fixedSigma,
                    TDoubleImage& blurred) {
  TDoubleImage tmp;
  auto f = [&](double s) {
    BlurImage(tmp, sharp, s);
    return ImageSse(tmp, observed);
  };
  double sigma;
  if (fixedSigma >= 0) {
    sigma = fixedSigma;
  } else {
    // A coarse scan of 13 values comes first, since a golden-section search alone could settle in
    // a local minimum. With maxSigma 3 the step is 0.25 px.
    const double h = maxSigma / 12;
    int best = 0;
    double bestF = f(0);
    for (int l = 1; l <= 12; ++l) {
      const double v = f(l * h);
      if (v < bestF) {
        bestF = v;
        best = l;
      }
    }
    // The bracket spans one step to either side of the best scan value, cut at the range ends:
    // best = 4 with step 0.25 gives 0.75 to 1.25.
    double a = std::max(0.0, (best - 1) * h), b = std::min((best + 1) * h, maxSigma);
    double c1 = b - (b - a) * kGolden, c2 = a + (b - a) * kGolden;
    double f1 = f(c1), f2 = f(c2);
    for (int i = 0; i < 16; ++i) {
      // One inner point and its value carry over to the next round, so a round costs one new blur.
      // Sixteen rounds shrink the bracket by about 2207, from 0.5 px to roughly 0.0002 px.
      if (f2 > f1) {
        b = c2;
        c2 = c1;
        f2 = f1;
        c1 = b - (b - a) * kGolden;
        f1 = f(c1);
      } else {
        a = c1;
        c1 = c2;
        f1 = f2;
        c2 = a + (b - a) * kGolden;
        f2 = f(c2);
      }
    }
    sigma = (a + b) / 2;
    // The refined sigma must not be worse than the scan winner; if it is, the scan value stands.
    if (f(sigma) > bestF) sigma = best * h;
    if (sigma < 0.05) sigma = 0;
  }
  // tmp holds whichever sigma was tried last, so the chosen one is rendered afresh.
  BlurImage(blurred, sharp, sigma);
  return sigma;
}

// Takes the flux centroid and the second moment inside the window after subtracting the background
// outside it. The centroid must be complete before the moment is summed, hence the two passes.
void DiscGeometry(const TDoubleImage& img, double cx, double cy, double window, double& xc, double& yc,
                  double& radius) {
  const double b = Background(img, cx, cy, window);
  double s = 0, sx = 0, sy = 0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x)
      if (std::hypot(x - cx, y - cy) <= window) {
        const double v = img[y][x] - b;
        s += v;
        sx += x * v;
        sy += y * v;
      }
  if (!(s > 0)) RaiseError("No disc flux for the geometry check.");
  xc = sx / s;
  yc = sy / s;
  double m2 = 0;
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x)
      if (std::hypot(x - cx, y - cy) <= window) m2 += ((x - xc) * (x - xc) + (y - yc) * (y - yc)) * (img[y][x] - b);
  // A uniform disc of radius R has a mean square distance of R²/2 from its centre, so a moment of
  // 50 px² gives R = 10 px. Negative noise could push the moment below zero, which the clamp
  // catches.
  radius = std::sqrt(std::max(0.0, 2 * m2 / s));
}

// Finds the radius at which the mean radial profile falls to half the disc plateau, in bins of a
// quarter pixel. A distance of 10.1 px falls into bin 40, whose centre is 10.125 px.
double HalfPlateauEdgeRadius(const TDoubleImage& img, double cx, double cy, double rd, double window) {
  const double b = Background(img, cx, cy, window);
  const int n = static_cast<int>(std::ceil(4 * window)) + 1;
  std::vector<double> sum(n + 1, 0.0);
  std::vector<int> count(n + 1, 0);
  for (int y = 0; y < img.Height(); ++y)
    for (int x = 0; x < img.Width(); ++x) {
      const double k = std::floor(4 * std::hypot(x - cx, y - cy));
      if (k > n) continue;
      sum[static_cast<int>(k)] += img[y][x] - b;
      ++count[static_cast<int>(k)];
    }
  std::vector<double> bin(n + 1);
  for (int k = 0; k <= n; ++k) bin[k] = count[k] > 0 ? sum[k] / count[k] : kNaN;
  double ps = 0;
  int pc = 0;
  for (int k = 0; k <= n; ++k) {
    const double c = (k + 0.5) / 4;
    // The plateau comes from 0.6 to 0.9 of the expected radius, away from the centre and the edge:
    // 24 to 36 px for rd = 40. Bins count equally, however many pixels they hold.
    if (!std::isnan(bin[k]) && c >= 0.6 * rd && c <= 0.9 * rd) {
      ps += bin[k];
      ++pc;
    }
  }
  const double p = pc > 0 ? ps / pc : 0.0;
  if (pc == 0 || !(p > 0)) RaiseError("No disc plateau for the geometry check.");
  double prev = kNaN;
  // Starts at 0.9 rd, as a bin is a quarter pixel wide, so a dip further inside is not taken for
  // the edge.
  for (int m = std::max(0, static_cast<int>(std::floor(3.6 * rd))); m <= n - 1; ++m) {
    const double v = bin[m];
    if (std::isnan(v)) continue;
    if (v < p / 2) {
      // Interpolates between the last two bin centres. With p = 1, prev = 0.8, v = 0.3 and m = 40
      // the edge is 10.125 - 0.2 * 0.25 / 0.5 = 10.025 px.
      if (!std::isnan(prev) && prev > v) return (m + 0.5) / 4 - (p / 2 - v) * 0.25 / (prev - v);
      return (m + 0.5) / 4;
    }
    prev = v;
  }
  RaiseError("Disc edge not found inside the geometry window.");
}

// Writes four radial profiles side by side, each divided by its own flux inside the window so that
// images of different brightness can be compared. Centre and pixel counts come from a, so the four
// images must have the same size.
void WriteRadialProfileCsv(const std::string& fileName, const TDoubleImage& a, const TDoubleImage& b,
                           const TDoubleImage& c, const TDoubleImage& d, double window) {
  const double cx = (a.Width() - 1) / 2.0, cy = (a.Height() - 1) / 2.0;
  const int rmax = static_cast<int>(std::ceil(std::min(cx, cy)));
  std::vector<std::vector<double>> sums(4, std::vector<double>(rmax + 1, 0.0));
  std::vector<int> counts(rmax + 1, 0);
  const TDoubleImage* imgs[4] = {&a, &b, &c, &d};
  for (int i = 0; i < 4; ++i) {
    const TDoubleImage& img = *imgs[i];
    const double bg = Background(img, cx, cy, window);
    double flux = 0;
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x)
        if (std::hypot(x - cx, y - cy) <= window) flux += img[y][x] - bg;
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x) {
        const double m = std::nearbyint(std::hypot(x - cx, y - cy));
        if (m > rmax) continue;
        sums[i][static_cast<int>(m)] += (img[y][x] - bg) / flux;
        if (i == 0) ++counts[static_cast<int>(m)];
      }
  }
  std::string text = "r_px,obs_intra,model_intra,obs_extra,model_extra\r\n";
  for (int m = 0; m <= rmax; ++m) {
    if (counts[m] == 0) continue;
    text += FmtC("%d,%.6e,%.6e,%.6e,%.6e", m, sums[0][m] / counts[m], sums[1][m] / counts[m], sums[2][m] / counts[m],
                 sums[3][m] / counts[m]) +
            "\r\n";
  }
  std::ofstream out(fileName, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out) RaiseError("Cannot write the radial profile file " + fileName + ".");
}

std::string FormatObjective(double x) { return FormatFloat("0.000E+00", x); }

// Works on copies and replaces result only after at least one accepted step and a completed refit.
// A skipped or failed correction leaves result as it was and says why in the diagnostics. On a
// stop request the exception passes through and diagOut is not written.
void ApplySorForwardCorrection(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                               const TInstrumentParams& instrument, const TPairGeometry& geometry,
                               const TAdvancedOptions& options, int iterations, TWavefrontResult& result,
                               TSORForwardDiagnostics& diagOut) {
  TSORForwardDiagnostics diag;
  diag.Iterations = iterations;
  diag.ObjectiveStart = diag.ObjectiveEnd = kNaN;
  const double t0 = ProfilerNowMs();
  if (iterations < 1) {
    diagOut = diag;
    return;
  }
  {
    TSorStatusKeeper keeper;
    try {
      ValidateAdvancedInput(intra, extra, mask, instrument, geometry, options);
      const int w = intra.Width(), h = intra.Height();
      // The map is indexed with the mask's pixel positions below, so its size must match.
      if (result.RawMap.Width() != w || result.RawMap.Height() != h)
        RaiseError("SOR map size does not match the images.");
      const int s = options.DefocusSign < 0 ? -1 : 1;
      std::string err, label;
      int grid = 0, precise = 0;
      double step = 0;
      bool fallback = false;
      // The correction models the images on the precise grid only, at any size the memory holds.
      PlanDmFftGrid(err, w, h, instrument, geometry, options, grid, precise, step, label, fallback, true);
      if (!err.empty()) RaiseError(err);
      diag.GridSize = grid;
      if (fallback || grid < precise) {
        diag.Text =
            Fmt("SOR forward correction skipped: FFT grid %d below the precise grid %d (aliasing would be fitted "
                "into the map)",
                grid, precise);
      } else {
        TSimContext ctx;
        BuildSimContext(ctx, w, h, mask, geometry, instrument, grid, step, s, options, true);
        TDoubleImage obsI, obsE, src0;
        // The misfit uses these normalised copies, while the measured curvature signal and the
        // geometry check take the images as passed in.
        NormaliseFlux(obsI, intra, mask);
        NormaliseFlux(obsE, extra, mask);
        TIntArray xs, ys;
        MaskSampleIndices(mask, xs, ys);
        BuildCurvatureSource(intra, extra, mask, src0);
        TDoubleImage map = result.RawMap, ext;
        // A constant offset does not change the images, so it is removed here and after each trial
        // step to keep it from building up.
        RemoveSampleMean(map, xs, ys);
        ExtendMapOutsideMask(ext, map, mask, 2);
        const double r = geometry.DiscRadiusPx;
        // Upper limit of the blur search: 6 px for a radius of 40 px, and never less than 3 px.
        const double maxSigma = std::max(0.15 * r, 3.0);
        const double fixedBlur = options.Numerics.SorForwardBlurPx;
        TDoubleImage sharpI, sharpE, blurI, blurE;
        SimulatePlaneImage(ctx, 0, ext, sharpI);
        SimulatePlaneImage(ctx, 1, ext, sharpE);
        diag.SharpObjectiveStart = ImageSse(sharpI, obsI) + ImageSse(sharpE, obsE);
        diag.BlurIntraPx = FitPlaneBlur(sharpI, obsI, maxSigma, fixedBlur, blurI);
        diag.BlurExtraPx = FitPlaneBlur(sharpE, obsE, maxSigma, fixedBlur, blurE);
        diag.BlurStartIntraPx = diag.BlurIntraPx;
        diag.BlurStartExtraPx = diag.BlurExtraPx;
        double f = ImageSse(blurI, obsI) + ImageSse(blurE, obsE);
        diag.ObjectiveStart = diag.ObjectiveEnd = f;
        // The margin around the disc is 10 px up to a radius of about 67 px and 15 % beyond: 40
        // gives 50, 100 gives 115.
        const double window = r + std::max(0.15 * r, 10.0);
        const std::string profile = EnvString("RODDIER_SOR_FORWARD_PROFILE");
        if (!profile.empty()) {
          WriteRadialProfileCsv(profile, intra, blurI, extra, blurE, window);
          // The second profile file shows the model of a zero wavefront without blur, for
          // comparison with the fitted one.
          TDoubleImage zero(w, h), zeroI, zeroE;
          SimulatePlaneImage(ctx, 0, zero, zeroI);
          SimulatePlaneImage(ctx, 1, zero, zeroE);
          WriteRadialProfileCsv(profile + ".zero.csv", intra, zeroI, extra, zeroE, window);
        }
        // Geometry check: the model must put the discs where the images have them.
        const double cx = (w - 1) / 2.0, cy = (h - 1) / 2.0;
        // The tolerance is 2 % of the radius with a floor of 0.75 px: 100 px allows 2 px, 30 px
        // allows 0.75 px.
        const double tol = std::max(0.02 * r, 0.75);
        const double fr = instrument.FocalLengthMm / instrument.ApertureMm;
        const double scI = options.SamplingScaleIntra > 0 ? options.SamplingScaleIntra : 1.0;
        const double scE = options.SamplingScaleExtra > 0 ? options.SamplingScaleExtra : 1.0;
        // Geometric disc radius: defocus over twice the focal ratio, divided by the pixel size in
        // mm. A defocus of 8 mm at f/10 gives 0.4 mm, or 80 px of 5 µm.
        diag.ModelRadiusIntraPx = ResolvePlaneDefocus(options.PlaneDefocusIntraMm, geometry.DefocusMm) / (2 * fr) /
                                  (geometry.EffectivePixelUm * scI / 1000);
        diag.ModelRadiusExtraPx = ResolvePlaneDefocus(options.PlaneDefocusExtraMm, geometry.DefocusMm) / (2 * fr) /
                                  (geometry.EffectivePixelUm * scE / 1000);
        double ax, ay, ar, bx, by, br;
        DiscGeometry(intra, cx, cy, window, ax, ay, ar);
        DiscGeometry(blurI, cx, cy, window, bx, by, br);
        const double dix = bx - ax, diy = by - ay;
        DiscGeometry(extra, cx, cy, window, ax, ay, ar);
        DiscGeometry(blurE, cx, cy, window, bx, by, br);
        const double dex = bx - ax, dey = by - ay;
        diag.CentreOffsetIntraPx = std::hypot(dix, diy);
        diag.CentreOffsetExtraPx = std::hypot(dex, dey);
        // The two offsets are averaged as vectors, so opposite shifts cancel: +1 px and -1 px give
        // a mean of 0. Only this mean is tested below; the single offsets and the edge radii are
        // just reported.
        diag.CentreOffsetMeanPx = std::hypot((dix + dex) / 2, (diy + dey) / 2);
        diag.EdgeIntraPx = HalfPlateauEdgeRadius(intra, cx, cy, r, window);
        diag.EdgeModelIntraPx = HalfPlateauEdgeRadius(blurI, cx, cy, r, window);
        diag.EdgeExtraPx = HalfPlateauEdgeRadius(extra, cx, cy, r, window);
        diag.EdgeModelExtraPx = HalfPlateauEdgeRadius(blurE, cx, cy, r, window);
        diag.GeometryText =
            Fmt("model disc from defocus INTRA %.2f / EXTRA %.2f px, mask %.2f px; half-plateau edge INTRA %.2f / "
                "model %.2f px, EXTRA %.2f / %.2f px; mean centre offset %.2f px (INTRA %.2f, EXTRA %.2f); tolerance "
                "%.2f px",
                diag.ModelRadiusIntraPx, diag.ModelRadiusExtraPx, r, diag.EdgeIntraPx, diag.EdgeModelIntraPx,
                diag.EdgeExtraPx, diag.EdgeModelExtraPx, diag.CentreOffsetMeanPx, diag.CentreOffsetIntraPx,
                diag.CentreOffsetExtraPx, tol);
        std::string reason;
        if (std::fabs(diag.ModelRadiusIntraPx - r) > tol || std::fabs(diag.ModelRadiusExtraPx - r) > tol)
          reason = "the defocus does not match the disc diameter";
        else if (diag.CentreOffsetMeanPx > tol)
          reason = "disc centre of the model differs from the images";
        if (!reason.empty()) {
          diag.Text = Fmt("SOR forward correction skipped: %s (%s)", reason, diag.GeometryText);
        } else {
          // The step factor lasts across iterations: once halved it stays halved and does not grow
          // back.
          double omega = 1.0;
          TDoubleImage modelSrc, resid, delta, trial, trialExt, simI, simE, tI, tE;
          for (int it = 1; it <= iterations; ++it) {
            // The signal is rebuilt from the last accepted blurred images. Measured minus modelled
            // signal gives a correction that is added to the map.
            BuildCurvatureSource(blurI, blurE, mask, modelSrc);
            resid = TDoubleImage(w, h);
            for (std::size_t i = 0; i < xs.size(); ++i)
              resid[ys[i]][xs[i]] = src0[ys[i]][xs[i]] - modelSrc[ys[i]][xs[i]];
            SolveSor(resid, mask, geometry.MapScaleNm, options.SORIterations, options.SORRelaxation, delta);
            bool accepted = false;
            // Up to four step sizes are tried, at first 1, 0.5, 0.25 and 0.125. Each trial starts
            // from the last accepted map, so a refused one leaves no trace.
            for (int tryIndex = 0; tryIndex < 4; ++tryIndex) {
              trial = map;
              for (std::size_t i = 0; i < xs.size(); ++i) trial[ys[i]][xs[i]] += omega * delta[ys[i]][xs[i]];
              RemoveSampleMean(trial, xs, ys);
              ExtendMapOutsideMask(trialExt, trial, mask, 2);
              SimulatePlaneImage(ctx, 0, trialExt, simI);
              SimulatePlaneImage(ctx, 1, trialExt, simE);
              const double sI = FitPlaneBlur(simI, obsI, maxSigma, fixedBlur, tI);
              const double sE = FitPlaneBlur(simE, obsE, maxSigma, fixedBlur, tE);
              const double f2 = ImageSse(tI, obsI) + ImageSse(tE, obsE);
              // The misfit must fall strictly, so an equal or NaN value is refused. The force
              // option takes the first trial whatever its misfit.
              if (f2 < f || options.Numerics.SorForwardForce) {
                map = trial;
                blurI = tI;
                blurE = tE;
                diag.BlurIntraPx = sI;
                diag.BlurExtraPx = sE;
                f = f2;
                accepted = true;
                break;
              }
              omega /= 2;
            }
            // The map has not changed, so another iteration would solve the same residual and only
            // try still smaller steps.
            if (!accepted) break;
            ++diag.Accepted;
          }
          diag.ObjectiveEnd = f;
          if (diag.Accepted >= 1) {
            // The refit goes into a separate object, so an exception in it leaves result
            // untouched.
            TWavefrontResult corrected;
            RefitDmResult(map, mask, options, result, corrected);
            result = std::move(corrected);
            diag.Applied = true;
          }
          diag.Text =
              Fmt("SOR forward correction: %d of %d iterations accepted, objective %s -> %s (sharp model at "
                  "start %s), blur sigma INTRA %.2f -> %.2f, EXTRA %.2f -> %.2f px, grid %d; %s",
                  diag.Accepted, iterations, FormatObjective(diag.ObjectiveStart), FormatObjective(diag.ObjectiveEnd),
                  FormatObjective(diag.SharpObjectiveStart), diag.BlurStartIntraPx, diag.BlurIntraPx,
                  diag.BlurStartExtraPx, diag.BlurExtraPx, diag.GridSize, diag.GeometryText);
        }
      }
    } catch (const ECalculationStopped&) {
      throw;  // a stop is no failure of the correction
    } catch (const std::exception& e) {
      // Figures gathered before the failure stay in the diagnostics; only the text and the flag
      // are replaced.
      diag.Applied = false;
      diag.Text = std::string("SOR forward correction failed: ") + e.what();
    }
  }
  diag.TimeMs = ProfilerNowMs() - t0;
  diagOut = std::move(diag);
}
