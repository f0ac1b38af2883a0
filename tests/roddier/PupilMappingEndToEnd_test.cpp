// Raw frames of the independent star generator to a solved pair: discs at
// different places in the two frames, EXTRA point-reflected as a camera
// records it and turned back, each registration method, then the pupil mask,
// the pair geometry and the SOR solve against the generator's wavefront fitted
// on the same mask. Also the disc measurement on generator discs.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierPupilGeometry.h"
#include "synth/SynthStar.h"
#include "tests/roddier/CoefficientLookup.h"

namespace {

struct TFrameCase {
  double fNumber;
  double w020;  // waves
  double obstruction;
};

TSynthOptics Optics(const TFrameCase& c) {
  TSynthOptics o;
  o.ApertureMm = 200;
  o.FocalLengthMm = 200 * c.fNumber;
  o.WavelengthNm = 550;
  o.PixelSizeUm = 3.76;
  o.Obstruction = c.obstruction;
  o.DefocusMm = c.w020 * 550e-6 * 8 * c.fNumber * c.fNumber;  // W020 = defocus / (8 F^2 lambda)
  return o;
}

// Raw frames: 400 x 360, discs off centre and apart, photon and read noise on a sky.
TSynthOptions RawFrames() {
  TSynthOptions opt;
  opt.Width = 400;
  opt.Height = 360;
  opt.IntraCentreX = 170.3;
  opt.IntraCentreY = 190.6;
  opt.ExtraCentreX = 220.7;
  opt.ExtraCentreY = 160.2;
  opt.PeakLevel = 20000;
  opt.SkyLevel = 800;
  opt.PhotonNoise = true;
  opt.ReadNoise = 5;
  opt.Seed = 17;
  return opt;
}

// The half-intensity point of a Fresnel straight edge lies w0 = 0.35 Fresnel
// units inside the geometric shadow edge: I(w) = ((C(w) + 1/2)^2 + (S(w) + 1/2)^2) / 2 = 1/2.
double FresnelHalfIntensityOffset() {
  auto intensity = [](double w) {
    const int n = 2000;
    double c = 0, s = 0;
    for (int i = 0; i < n; ++i) {
      const double t = (i + 0.5) * w / n;
      c += std::cos(M_PI * t * t / 2) * w / n;
      s += std::sin(M_PI * t * t / 2) * w / n;
    }
    return ((c + 0.5) * (c + 0.5) + (s + 0.5) * (s + 0.5)) / 2;
  };
  double lo = 0, hi = 1;
  for (int i = 0; i < 60; ++i) {
    const double mid = (lo + hi) / 2;
    (intensity(mid) < 0.5 ? lo : hi) = mid;
  }
  return lo;
}

TEST(DiscMeasureGenerator, CentreAndDiameterOfDefocusedStars) {
  // The defocused pupil is a Fresnel aperture of Fresnel number 2 W020; its
  // edge, mapped to the detector, has a Fresnel unit of R / (2 sqrt(W020)).
  const double w0 = FresnelHalfIntensityOffset();
  EXPECT_NEAR(w0, 0.352, 0.002);
  const TFrameCase cases[] = {{5, 15, 0}, {5, 30, 0.3}, {8, 15, 0.25}};
  for (const auto& c : cases) {
    const TSynthPair pair = GenerateSynthPair(Optics(c), TSynthWavefront{}, RawFrames());
    const double expected = pair.DiscDiameterPx * (1 - w0 / (2 * std::sqrt(c.w020)));
    const struct {
      const TDoubleImage* img;
      double cx, cy;
      const char* side;
    } sides[] = {{&pair.Intra, pair.IntraCentreX, pair.IntraCentreY, "INTRA"},
                 {&pair.Extra, pair.ExtraCentreX, pair.ExtraCentreY, "EXTRA"}};
    for (const auto& s : sides) {
      TDiscMeasurement d;
      ASSERT_TRUE(MeasureDisc(*s.img, c.obstruction, d)) << d.FailReason;
      const std::string what =
          std::string(s.side) + " f/" + std::to_string(c.fNumber) + " W020 " + std::to_string(c.w020);
      EXPECT_NEAR(d.CentreX, s.cx, 0.1) << what;
      EXPECT_NEAR(d.CentreY, s.cy, 0.1) << what;
      EXPECT_NEAR(d.CentroidX, s.cx, 0.1) << what;
      EXPECT_NEAR(d.CentroidY, s.cy, 0.1) << what;
      EXPECT_NEAR(d.DiameterPx, expected, 0.005 * expected) << what;
      EXPECT_NEAR(d.Background, 800, 3) << what;
      EXPECT_GT(d.Noise, 20) << what;  // sqrt(800) photon noise and the read noise
      EXPECT_LT(d.Noise, 40) << what;
    }
  }
}

TEST(RegistrationGenerator, ShiftsBetweenIntraAndExtra) {
  // A star without aberration, with sky, photon and read noise: INTRA and
  // EXTRA show the same disc. (Aberrations make the two discs differ, and the
  // correlation then prefers the shift whose bilinear smoothing makes them most
  // alike: the bias the method warns about, up to half a pixel.) Even so the
  // bilinear smoothing moves the peak by a few hundredths of a pixel, and the
  // search picks the nearest point of its 0.05 px grid: within 0.05 px,
  // inclusive.
  const TSynthWavefront wf;
  const struct { double shiftX, shiftY; } cases[] = {{-3, -2}, {12.4, -7.7}};
  for (const auto& c : cases) {
    TSynthOptions opt = RawFrames();
    opt.ExtraAsRecorded = false;
    opt.ExtraCentreX = opt.IntraCentreX - c.shiftX;
    opt.ExtraCentreY = opt.IntraCentreY - c.shiftY;
    const TSynthPair pair = GenerateSynthPair(Optics({5, 30, 0}), wf, opt);
    TRegistrationResult r;
    RegisterByGradientCorrelation(r, pair.Intra, pair.Extra, 40, 1, 0.05, -1);
    EXPECT_NEAR(r.ShiftX, c.shiftX, 0.05 + 1e-9);
    EXPECT_NEAR(r.ShiftY, c.shiftY, 0.05 + 1e-9);
    EXPECT_NEAR(r.IntraCentreX, opt.IntraCentreX - 20, 0.1);  // the centred 360 x 360 working crop
    EXPECT_NEAR(r.IntraCentreY, opt.IntraCentreY, 0.1);
    EXPECT_LT(r.CentreMismatchPx, 0.1);
  }
}

struct TMethodRun {
  TRegistrationMethod method;
  std::vector<double> truth, fitted;
};

class PupilMappingEndToEnd : public ::testing::TestWithParam<TFrameCase> {};

TEST_P(PupilMappingEndToEnd, EveryMethodFromRawFramesToCoefficients) {
  const TFrameCase c = GetParam();
  const std::vector<TSynthZernikeTerm> terms = {{2, 2, 20}, {2, -2, 12}, {3, 1, 15}, {3, -1, -10},
                                                {3, 3, 15}, {3, -3, 8},  {4, 0, 20}};
  const TSynthOptics optics = Optics(c);
  TSynthWavefront wf;
  wf.Terms = terms;
  const TSynthPair pair = GenerateSynthPair(optics, wf, RawFrames());
  ASSERT_TRUE(pair.Options.ExtraAsRecorded);
  const TDoubleImage extra = RotateImage180(pair.Extra);

  TInstrumentParams inst;
  inst.ApertureMm = optics.ApertureMm;
  inst.FocalLengthMm = optics.FocalLengthMm;
  inst.PixelSizeUm = optics.PixelSizeUm;
  inst.Binning = 1;
  inst.WavelengthNm = optics.WavelengthNm;
  inst.DefocusMm = optics.DefocusMm;

  std::vector<TMethodRun> runs;
  for (auto method : {TRegistrationMethod::rmDiscCentroid, TRegistrationMethod::rmDiscEdge,
                      TRegistrationMethod::rmGradientCorrelation}) {
    const std::string name = RegistrationMethodName(method);
    TRegistrationOptions options;
    DefaultRegistrationOptions(options);
    options.Method = method;
    options.Obstruction = c.obstruction;
    TPupilMappingResult mapped;
    MapPupils(mapped, pair.Intra, extra, options);
    // Turned back, EXTRA's disc lies at (W - 1 - x, H - 1 - y).
    const double ex = 399 - pair.ExtraCentreX, ey = 359 - pair.ExtraCentreY;
    // The flux centroids follow the stars. Coma and trefoil move the edge
    // circles of the two discs apart, and the gradient correlation is biased
    // on aberrated discs (its warning says so): their offsets lie near, not on,
    // the stars' offset.
    const double tolerance = method == TRegistrationMethod::rmDiscCentroid ? 0.5 : 2.0;
    EXPECT_NEAR(mapped.OffsetX, pair.IntraCentreX - ex, tolerance) << name;
    EXPECT_NEAR(mapped.OffsetY, pair.IntraCentreY - ey, tolerance) << name;
    EXPECT_TRUE(mapped.Registered);
    const int size = mapped.IntraImage.Width();
    ASSERT_EQ(mapped.ExtraImage.Width(), size);
    const double centre = (size - 1) / 2.0;
    // The disc as the main window fills it in: the mean measured diameter.
    double di = 0, de = 0;
    const double diameter = MeanDiscDiameter(pair.Intra, extra, di, de, c.obstruction);
    ASSERT_GT(diameter, 0);
    const double radius = diameter / 2;
    const TByteMask mask = BuildPupilMask(size, size, centre, centre, radius, radius * c.obstruction);
    TPairGeometry geometry;
    std::string err;
    ASSERT_TRUE(BuildPairGeometry(inst, radius, MaskPixelCount(mask), c.obstruction, 1, geometry, err)) << err;
    TWavefrontResult result;
    SolveRoddierPair(result, mapped.IntraImage, mapped.ExtraImage, mask, geometry.MapScaleNm, TPairSolveOptions{});
    const std::vector<TSynthZernikeTerm> truth =
        pair.Wavefront.FitOnMask(mask, centre, centre, pair.DiscDiameterPx / 2, 8);
    TMethodRun run{method, {}, {}};
    for (const auto& t : terms) {
      const double want = ValueOf(truth, t.N, t.M), got = ValueOf(result.Coefficients, t.N, t.M);
      run.truth.push_back(want);
      run.fitted.push_back(got);
      // A measured disc diameter lies inside the geometric edge (the half-height
      // point of the Fresnel edge), so the mask is a few per cent smaller than the
      // pupil; the modes whose whole signal is the edge (astigmatism, trefoil:
      // |m| = n) then read that much higher. They get 12 % instead of 10 %.
      const double share = (std::abs(t.M) == t.N && t.N >= 2) ? 0.12 : 0.1;
      EXPECT_NEAR(got, want, std::max(2.0, share * std::fabs(want))) << name << " Z(" << t.N << "," << t.M << ")";
    }
    runs.push_back(run);
  }
  std::printf("f/%.0f, W020 %.0f waves, obstruction %.2f; coefficients in nm RMS (truth fitted on the mask)\n",
              c.fNumber, c.w020, c.obstruction);
  std::printf("%-8s", "mode");
  for (const auto& r : runs) std::printf(" | %-31s", RegistrationMethodName(r.method).c_str());
  std::printf("\n");
  for (std::size_t k = 0; k < terms.size(); ++k) {
    std::printf("Z(%d,%2d) ", terms[k].N, terms[k].M);
    for (const auto& r : runs) std::printf(" | truth %7.2f  fitted %7.2f   ", r.truth[k], r.fitted[k]);
    std::printf("\n");
  }
}

INSTANTIATE_TEST_SUITE_P(Frames, PupilMappingEndToEnd, ::testing::Values(TFrameCase{5, 25, 0.2}, TFrameCase{8, 15, 0}));

}  // namespace
