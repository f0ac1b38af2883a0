// Sampling checks, noise, signal levels, seeing and the truth of the generator.
#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "synth/SynthStar.h"
#include "tests/synth/SynthMeasure.h"

namespace {

TSynthOptics Newtonian() {
  TSynthOptics o;
  o.Obstruction = 0.25;
  o.DefocusMm = 2.5;
  return o;
}

std::string ErrorOf(const TSynthOptics& o, const TSynthWavefront& wf, const TSynthOptions& opt) {
  try {
    GenerateSynthPair(o, wf, opt);
  } catch (const EKelvoError& e) {
    return e.what();
  }
  return "";
}

TEST(SynthSampling, RefusesSettingsThatWouldAlias) {
  TSynthOptics o = Newtonian();
  TSynthOptions opt;
  // A field smaller than the disc with its diffraction margin.
  opt.FieldPx = 120;
  EXPECT_NE(ErrorOf(o, {}, opt).find("does not hold the disc"), std::string::npos) << ErrorOf(o, {}, opt);
  // The automatic field is enough.
  opt.FieldPx = 0;
  EXPECT_EQ(ErrorOf(o, {}, opt), "");
  // A narrow zone that falls between the samples of the field plan is still caught on the pupil samples.
  TSynthWavefront zone;
  zone.RadialProfileNm = SynthZoneProfile(3000.0, 0.5051, 0.0008);
  std::string msg = ErrorOf(o, zone, opt);
  EXPECT_NE(msg.find("undersampled"), std::string::npos) << msg;
  // Steep aberrations with a fixed field.
  TSynthWavefront coma;
  coma.Terms = {{3, 1, 4000.0}};
  opt.FieldPx = 200;
  EXPECT_NE(ErrorOf(o, coma, opt).find("alias"), std::string::npos) << ErrorOf(o, coma, opt);
  // Far too many pixels across the disc for any FFT.
  TSynthOptics big = Newtonian();
  big.PixelSizeUm = 0.3;
  big.DefocusMm = 20;
  opt.FieldPx = 0;
  opt.AllowClipping = true;
  EXPECT_NE(ErrorOf(big, {}, opt).find("FFT of"), std::string::npos) << ErrorOf(big, {}, opt);
}

TEST(SynthSampling, RefusesNonsenseWithASentence) {
  struct TCase {
    const char* what;
    void (*change)(TSynthOptics&, TSynthWavefront&, TSynthOptions&);
    const char* text;
  } cases[] = {
      {"aperture", [](TSynthOptics& o, TSynthWavefront&, TSynthOptions&) { o.ApertureMm = 0; }, "aperture"},
      {"NaN focal length", [](TSynthOptics& o, TSynthWavefront&, TSynthOptions&) { o.FocalLengthMm = NAN; },
       "focal length"},
      {"obstruction", [](TSynthOptics& o, TSynthWavefront&, TSynthOptions&) { o.Obstruction = 0.97; }, "obstruction"},
      {"defocus", [](TSynthOptics& o, TSynthWavefront&, TSynthOptions&) { o.DefocusMm = -1; }, "defocus"},
      {"binning", [](TSynthOptics& o, TSynthWavefront&, TSynthOptions&) { o.Binning = 0; }, "binning"},
      {"mode",
       [](TSynthOptics&, TSynthWavefront& w, TSynthOptions&) {
         w.Terms = {{3, 2, 10}};
       },
       "Z(3,2)"},
      {"value",
       [](TSynthOptics&, TSynthWavefront& w, TSynthOptions&) {
         w.Terms = {{2, 0, NAN}};
       },
       "finite"},
      {"size", [](TSynthOptics&, TSynthWavefront&, TSynthOptions& p) { p.Width = 100000; }, "image size"},
      {"band", [](TSynthOptics&, TSynthWavefront&, TSynthOptions& p) { p.BandwidthNm = 600; }, "bandwidth"},
      {"noise", [](TSynthOptics&, TSynthWavefront&, TSynthOptions& p) { p.ReadNoise = -1; }, "read noise"},
      {"disc outside", [](TSynthOptics&, TSynthWavefront&, TSynthOptions& p) { p.IntraCentreX = 20; },
       "does not lie inside"},
  };
  for (const TCase& c : cases) {
    TSynthOptics o = Newtonian();
    TSynthWavefront w;
    TSynthOptions p;
    c.change(o, w, p);
    std::string msg = ErrorOf(o, w, p);
    EXPECT_NE(LowerCase(msg).find(LowerCase(c.text)), std::string::npos) << c.what << ": " << msg;
  }
}

TEST(SynthSampling, SamplingHoldsWhatThePlanPromises) {
  TSynthOptics o = Newtonian();
  TSynthWavefront wf;
  wf.Terms = {{2, 2, 40}, {4, 0, 30}};
  TSynthPair pair = GenerateSynthPair(o, wf, TSynthOptions());
  const TSynthSampling& s = pair.Sampling;
  EXPECT_EQ(s.FftSize, s.Oversampling * s.FieldPx);
  EXPECT_LT(s.MaxPhaseStepRad, M_PI);
  EXPECT_GT(s.FieldPx, 2 * s.MaxLandingPx);
  // The pupil step makes the detector step pixel / S: lambda f / (N step) = p / S.
  EXPECT_NEAR(o.WavelengthNm * 1e-3 * o.FocalLengthMm * 1e3 / (s.FftSize * s.PupilStepMm * 1e3),
              o.PixelSizeUm / s.Oversampling, 1e-9);
  // The phase step between samples is the ray landing expressed in FFT cells.
  EXPECT_NEAR(s.MaxPhaseStepRad, 2 * M_PI * s.MaxLandingPx * s.Oversampling / s.FftSize, 0.05);
}

TEST(SynthNoise, SkyPhotonAndReadNoiseHaveTheirStatistics) {
  TSynthOptics o = Newtonian();
  TSynthOptions opt;
  opt.Width = opt.Height = 384;
  opt.PeakLevel = 20000;
  opt.SkyLevel = 400;
  opt.PhotonNoise = true;
  opt.ReadNoise = 5;
  opt.Seed = 7;
  TSynthPair noisy = GenerateSynthPair(o, {}, opt);
  // Background far from the disc: mean = sky, variance = sky + read noise^2.
  double s = 0, s2 = 0;
  int n = 0;
  for (int y = 0; y < 60; ++y)
    for (int x = 0; x < 384; ++x) {
      double v = noisy.Intra[y][x];
      s += v;
      s2 += v * v;
      ++n;
    }
  double mean = s / n, var = s2 / n - mean * mean;
  EXPECT_NEAR(mean, 400.0, 0.5);
  EXPECT_NEAR(var, 425.0, 425.0 * 0.05);
  // Inside the disc the variance follows the signal.
  TSynthOptions clean = opt;
  clean.PhotonNoise = false;
  clean.ReadNoise = 0;
  clean.SkyLevel = 0;
  TSynthPair ref = GenerateSynthPair(o, {}, clean);
  double peak = 0;
  for (const TDoubleImage* img : {&ref.Intra, &ref.Extra})
    for (double v : img->Flat()) peak = std::max(peak, v);
  EXPECT_NEAR(peak, 20000.0, 1e-6);
  double r2 = 0, sig = 0;
  n = 0;
  for (int y = 0; y < 384; ++y)
    for (int x = 0; x < 384; ++x) {
      double r = std::hypot(x - 191.5, y - 191.5);
      if (r < 25 || r > 50) continue;
      double d = noisy.Intra[y][x] - ref.Intra[y][x] - 400;
      r2 += d * d;
      sig += ref.Intra[y][x] + 400 + 25;
      ++n;
    }
  EXPECT_NEAR(r2 / sig, 1.0, 0.05);
  // The seed fixes the noise; another seed changes it; INTRA and EXTRA differ.
  EXPECT_EQ(GenerateSynthPair(o, {}, opt).Intra, noisy.Intra);
  opt.Seed = 8;
  EXPECT_NE(GenerateSynthPair(o, {}, opt).Intra, noisy.Intra);
  EXPECT_NE(noisy.Intra, PointReflected(noisy.Extra, 191.5, 191.5));
}

TEST(SynthNoise, SeeingWidensTheStarBySigmaSquared) {
  // The second moment of an image grows by the Gaussian's variance.
  TSynthOptics o = Newtonian();
  auto moment = [](const TDoubleImage& img) {
    double cx, cy, s = 0, m = 0;
    CentroidOf(img, cx, cy);
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x) {
        s += img[y][x];
        m += img[y][x] * ((x - cx) * (x - cx) + (y - cy) * (y - cy));
      }
    return m / s;
  };
  TSynthOptions opt;
  TSynthPair sharp = GenerateSynthPair(o, {}, opt);
  opt.SeeingFwhmArcsec = 3.0;
  TSynthPair blurred = GenerateSynthPair(o, {}, opt);
  double arcsecPerPx = 206264.806 * 3.76e-3 / 1000.0;
  double sigma = 3.0 / arcsecPerPx / 2.354820045;
  EXPECT_NEAR(moment(blurred.Intra) - moment(sharp.Intra), 2 * sigma * sigma, 0.02 * 2 * sigma * sigma);
}

TEST(SynthTruth, PupilGridFitReturnsTheAppliedTerms) {
  TSynthOptics o = Newtonian();
  TSynthWavefront wf;
  wf.Terms = {{2, 2, 20.0}, {2, -2, -8.0}, {3, 1, 6.0}, {4, 0, 20.0}, {6, 0, -5.0}};
  TSynthPair pair = GenerateSynthPair(o, wf, TSynthOptions());
  ASSERT_EQ(pair.PupilGridFit.size(), 45u);
  double sum2 = 0;
  for (const TSynthZernikeTerm& t : pair.PupilGridFit) {
    double want = 0;
    for (const TSynthZernikeTerm& a : wf.Terms)
      if (a.N == t.N && a.M == t.M) want = a.ValueNm;
    if (t.N > 0) sum2 += want * want;
    EXPECT_NEAR(t.ValueNm, want, 0.05 + 0.01 * std::fabs(want)) << SynthModeName(t.N, t.M);
  }
  EXPECT_NEAR(pair.WavefrontRmsNm, std::sqrt(sum2), 0.01 * std::sqrt(sum2));
  EXPECT_LT(pair.FitResidualRmsNm, 0.2);
  ASSERT_EQ(pair.Applied.size(), wf.Terms.size());
  EXPECT_EQ(pair.MapScaleNm, -3.76 * 3.76 / (2 * 2.5));
}

TEST(SynthTruth, TurnedEdgeShowsInTheFitAndInTheMap) {
  TSynthOptics o = Newtonian();
  TSynthWavefront wf;
  wf.RadialProfileNm = SynthTurnedEdgeProfile(60.0, 0.85);
  TSynthPair pair = GenerateSynthPair(o, wf, TSynthOptions());
  // A rotationally symmetric W has only m = 0 terms (but for the square grid's own
  // fourfold symmetry, which lets a trace of cos 4 theta through); a turned-down edge
  // is mostly negative spherical aberration with a residual above the fit's order.
  for (const TSynthZernikeTerm& t : pair.PupilGridFit) {
    if (t.M == 0) continue;
    bool fourfold = t.M > 0 && t.M % 4 == 0;
    EXPECT_NEAR(t.ValueNm, 0.0, fourfold ? 0.05 : 1e-8) << SynthModeName(t.N, t.M);
  }
  EXPECT_LT(pair.PupilGridFit[SynthModeIndex(4, 0)].ValueNm, -1.0);
  EXPECT_GT(pair.FitResidualRmsNm, 0.1);
  TDoubleImage map = pair.Wavefront.Map(101, 101, 50, 50, 50);
  EXPECT_NEAR(map[50][100], -60.0, 1e-9);  // rho = 1
  EXPECT_EQ(map[50][60], 0.0);             // inside the obstruction
  EXPECT_EQ(map[50][80], 0.0);             // rho = 0.6, before the edge turns
  EXPECT_LT(map[50][95], 0.0);
}

}  // namespace
