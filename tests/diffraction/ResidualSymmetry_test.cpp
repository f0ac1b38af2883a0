// The residual-symmetry check on planes from the independent generator: the
// pupil-to-image mapping and its sampling, the log-amplitude of an
// illumination fall-off, local edge defects found and masked, the texts of
// the cases it cannot judge, and the pooled run against a serial one.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <functional>
#include <memory>
#include <numbers>
#include <string>

#include "analyses/DiffractionProtocol.h"
#include "diffraction/DiffractionFit.h"
#include "diffraction/DiffractionReconstruct.h"
#include "diffraction/DiffractionResidualSymmetry.h"
#include "diffraction/DiffractionSolver.h"
#include "imaging/KelvoErrors.h"
#include "synth/SynthNoisyPlanes.h"
#include "tests/support/FitSolverSetup.h"
#include "tests/support/TestHelpers.h"

namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kPi = std::numbers::pi;

// 200 mm f/5, 25 % obstruction, 550 nm, 3.76 um pixels binned 2 x 2: a disc
// radius of 13.3 px per mm of defocus.
TSynthOptics Optics() {
  TSynthOptics o;
  o.Obstruction = 0.25;
  o.Binning = 2;
  return o;
}
constexpr double kPitchUm = 7.52;
double DiscRadiusPx(double z) { return std::fabs(z) * 200.0 / 2000.0 * 1000.0 / kPitchUm; }

TPupilModel Pupil() {
  TPupilModel pupil;
  BuildCircularPupil(pupil, 200.0, 0.25, 1000.0, 550.0, 64, 4);
  return pupil;
}

// Noiseless planes of the generator with the star at the image centre (the
// generator's own), 100 electrons of sky.
TMeasurementPlaneArray Planes(const TSynthOptics& optics, const TSynthWavefront& wf, const std::vector<double>& z) {
  TSynthPlaneNoise noise;
  noise.PeakElectrons = 20000;
  TMeasurementPlaneArray planes = SynthMeasurementPlanes(optics, wf, z, noise);
  for (TMeasurementPlane& p : planes) {
    p.CenterX = (p.Image.Width() - 1) / 2.0;
    p.CenterY = (p.Image.Height() - 1) / 2.0;
  }
  return planes;
}

TDiffractionDiagnostics Check(const TMeasurementPlaneArray& planes, bool pooled = true, int amplitudeOrder = 4) {
  const TPupilModel pupil = Pupil();
  std::unique_ptr<TSolver> s = SolverForPlanes(planes, pupil);
  TDiffractionDiagnostics d;
  CheckResidualSymmetry(*s, s->Coefficients, pupil, amplitudeOrder, d, pooled);
  return d;
}

double Coefficient(const TDiffractionDiagnostics& d, int n, int m) {
  for (std::size_t k = 0; k < d.EvenAmplitudeCoefficients.size(); ++k)
    if (d.EvenAmplitudeN[k] == n && d.EvenAmplitudeM[k] == m) return d.EvenAmplitudeCoefficients[k];
  return kNaN;
}

double AmplitudeRms(const TDiffractionDiagnostics& d) {
  double s = 0;
  for (double c : d.EvenAmplitudeCoefficients) s += c * c;
  return std::sqrt(s);
}

const std::vector<double> kBothSides{-3.0, -2.0, 2.0, 3.0};
// Discs of 53 and 66 px radius. On smaller discs the bright and dark Fresnel
// fringes of the edges and of the obstruction's shadow weight the even
// residual (normalised by the mean disc level, not by the local model) and
// bias its log-amplitude: at -3 .. +3 mm Z(2,0) comes out 9 % high.
const std::vector<double> kFarPlanes{-5.0, -4.0, 4.0, 5.0};

class ResidualSymmetry : public TDecimalPointTest {};

}  // namespace

// ---- Mapping and sampling --------------------------------------------------

// A disc of 1 mm defocus on 7.52 um pixels is 13.2979 px in radius; INTRA
// shows the pupil upright, EXTRA point-reflected; the detector's rotation
// turns the pupil axes and a mirror flips one image axis.
TEST(PupilToImage, GeometricLanding) {
  const TPupilModel pupil = Pupil();
  const double r = 100.0 / kPitchUm;  // 1 mm: 200 / (2 x 1000) x 1000 um
  struct Case {
    double Z, Rotation;
    bool MirrorX, MirrorY;
    double X, Y, U, V;
  } cases[] = {
      {-1, 0, false, false, 1, 0, 50 + r, 40},
      {-1, 0, false, false, 0, 0.5, 50, 40 + 0.5 * r},
      {2, 0, false, false, 1, 0, 50 - 2 * r, 40},
      {-1, kPi / 2, false, false, 1, 0, 50, 40 - r},
      {-1, kPi / 2, false, false, 0, 1, 50 + r, 40},
      {-1, 0, true, false, 1, 0.5, 50 - r, 40 + 0.5 * r},
      {-1, 0, false, true, 1, 0.5, 50 + r, 40 - 0.5 * r},
  };
  for (const Case& c : cases) {
    TPlaneGeometry g;
    g.PitchXUm = g.PitchYUm = kPitchUm;
    g.CenterX = 50;
    g.CenterY = 40;
    g.PositionMm = c.Z;
    g.Rotation = c.Rotation;
    g.MirrorX = c.MirrorX;
    g.MirrorY = c.MirrorY;
    double u, v;
    PupilToImage(g, pupil, c.X, c.Y, u, v);
    EXPECT_NEAR(u, c.U, 1e-9) << c.Z << " " << c.Rotation << " " << c.X << " " << c.Y;
    EXPECT_NEAR(v, c.V, 1e-9) << c.Z << " " << c.Rotation << " " << c.X << " " << c.Y;
  }
  // Unequal pitches scale the two axes apart.
  TPlaneGeometry g;
  g.PitchXUm = 5;
  g.PitchYUm = 10;
  g.PositionMm = -1;
  double u, v;
  PupilToImage(g, pupil, 1, 1, u, v);
  EXPECT_NEAR(u, 20, 1e-9);
  EXPECT_NEAR(v, 10, 1e-9);
}

TEST(SampleBilinear, PlaneValuesBordersAndNaN) {
  TDoubleImage map(6, 4, 0.0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 6; ++x) map[y][x] = 1 + 2 * x + 10 * y;
  struct Case {
    double U, V;
    bool Ok;
  } cases[] = {{2.25, 1.5, true}, {0, 0, true},     {4.999, 2.999, true}, {5, 1, false},    {1, 3, false},
               {-0.01, 1, false}, {1, -0.5, false}, {kNaN, 1, false},     {1e300, 1, false}};
  for (const Case& c : cases) {
    double value = -7;
    EXPECT_EQ(SampleBilinear(map, c.U, c.V, value), c.Ok) << c.U << " " << c.V;
    if (c.Ok)
      EXPECT_NEAR(value, 1 + 2 * c.U + 10 * c.V, 1e-9);
    else
      EXPECT_EQ(value, -7);
  }
  map[2][3] = kNaN;
  double value;
  EXPECT_FALSE(SampleBilinear(map, 2.5, 1.5, value));  // (3, 2) is a neighbour
  EXPECT_TRUE(SampleBilinear(map, 1.5, 1.5, value));
}

// The 5 x 5 mean needs 13 values: a corner sees 9, a border pixel 15; an
// invalid pixel is left out of its neighbours' means.
TEST(SmoothedResidualMap, WindowCountsAndValidPixels) {
  TPreparedPlane plane;
  plane.Data.Assign(8, 8, 12.0);
  plane.Valid.Assign(8, 8, 1);
  TDoubleImage model(8, 8, 4.0);
  plane.Data[4][4] = 1000;
  plane.Valid[4][4] = 0;
  const TDoubleImage s = SmoothedResidualMap(plane, model, 2.0, 1.0, 2.0);  // (12 - 9) / 2
  EXPECT_TRUE(std::isnan(s[0][0]));
  EXPECT_TRUE(std::isnan(s[1][0]));  // 12 values
  EXPECT_DOUBLE_EQ(s[2][0], 1.5);    // 15 values
  EXPECT_DOUBLE_EQ(s[4][4], 1.5);    // the bad pixel is not in its own mean
  EXPECT_DOUBLE_EQ(s[3][3], 1.5);
}

// ---- The check on generator planes ------------------------------------------

// Even residual of a clean pupil: no amplitude structure, no edge defect,
// the text with its numbers and the obstruction note, the mask radii of the
// planes.
TEST_F(ResidualSymmetry, CleanPupilHasNoAmplitudeAndNoDefect) {
  const TDiffractionDiagnostics d = Check(Planes(Optics(), {}, kBothSides));
  std::printf("clean: %s; amplitude RMS %.5f\n", d.ResidualSymmetry.c_str(), AmplitudeRms(d));
  ASSERT_EQ(d.EvenAmplitudeCoefficients.size(), 14u);  // order 4: 15 terms, the constant not returned
  EXPECT_EQ(d.EvenAmplitudeN.front(), 1);
  EXPECT_EQ(d.EvenAmplitudeM.front(), -1);
  EXPECT_EQ(d.EvenAmplitudeN.back(), 4);
  EXPECT_EQ(d.EvenAmplitudeM.back(), 4);
  EXPECT_LT(AmplitudeRms(d), 0.002);  // below what the pipeline would apply
  EXPECT_TRUE(d.EdgeDefectX.empty());
  EXPECT_TRUE(d.EdgeDefectImageXY.empty());
  EXPECT_EQ(d.EdgeDefects, "");
  ASSERT_EQ(d.EdgeDefectPlaneRadius.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) EXPECT_NEAR(d.EdgeDefectPlaneRadius[i], 0.15 * DiscRadiusPx(kBothSides[i]), 1e-9);
  EXPECT_EQ(d.ResidualSymmetry.rfind("even (common to both sides: pupil, scale, blur, spectrum, detector) ", 0), 0u);
  EXPECT_NE(d.ResidualSymmetry.find("; the shadow of the obstruction (rho < 0.25) is in the interior zone"),
            std::string::npos);
  EXPECT_LT(d.EvenRmsPercent, 2.0);
  EXPECT_GT(d.EvenEnergyFraction, 0.0);
  EXPECT_LE(d.EvenEnergyFraction, 1.0);
  EXPECT_FALSE(std::isnan(d.EvenFractionInterior));
  EXPECT_FALSE(std::isnan(d.EvenFractionEdge));
}

// An illumination that falls off towards the edge and across the pupil:
// log-amplitude 0.015 Z(1,1) - 0.010 Z(1,-1) - 0.020 Z(2,0) (RMS-normalised
// circle terms, written out here; the intensity varies by about +-20 %) on
// both sides of the focus.
TEST_F(ResidualSymmetry, IlluminationFallOffGivesTheEvenAmplitude) {
  struct Term {
    int N, M;
    double Value;
  } const applied[] = {{1, 1, 0.015}, {1, -1, -0.010}, {2, 0, -0.020}};
  TSynthOptics optics = Optics();
  optics.PupilAmplitude = [](double u, double v) {
    const double rho2 = u * u + v * v;
    return std::exp(0.015 * 2 * u - 0.010 * 2 * v - 0.020 * std::sqrt(3.0) * (2 * rho2 - 1));
  };
  const TDiffractionDiagnostics d = Check(Planes(optics, {}, kFarPlanes));
  std::printf("fall-off: %s\n", d.ResidualSymmetry.c_str());
  ASSERT_EQ(d.EvenAmplitudeCoefficients.size(), 14u);
  for (const Term& t : applied) {
    const double fitted = Coefficient(d, t.N, t.M);
    std::printf("fall-off: (%d,%d) applied %+.5f fitted %+.5f (%.1f %%)\n", t.N, t.M, t.Value, fitted,
                100 * (fitted - t.Value) / t.Value);
    EXPECT_NEAR(fitted, t.Value, 0.05 * std::fabs(t.Value)) << t.N << "," << t.M;
  }
  for (std::size_t k = 0; k < d.EvenAmplitudeCoefficients.size(); ++k) {
    if (d.EvenAmplitudeN[k] > 2 || (d.EvenAmplitudeN[k] == 2 && d.EvenAmplitudeM[k] != 0)) {
      EXPECT_LT(std::fabs(d.EvenAmplitudeCoefficients[k]), 0.002) << d.EvenAmplitudeN[k] << "," << d.EvenAmplitudeM[k];
    }
  }
  EXPECT_TRUE(d.EdgeDefectX.empty());
}

// A notch (dark) and a bright spot on the pupil edge, each at a known position
// angle and radius: the defect points lie around it, their images in every
// plane within 2 px of where the generator put it, their angle within 5 deg.
struct TSpotCase {
  const char* Name;
  double AngleDeg, Rho, Radius, Factor;
};
class EdgeSpot : public ResidualSymmetry, public ::testing::WithParamInterface<TSpotCase> {};

TEST_P(EdgeSpot, FoundAtItsPlace) {
  const TSpotCase c = GetParam();
  const double angle = c.AngleDeg * kPi / 180;
  TSynthOptics optics = Optics();
  optics.PupilAmplitude = SynthPupilSpot(angle, c.Rho, c.Radius, c.Factor);
  const TMeasurementPlaneArray planes = Planes(optics, {}, kBothSides);
  const TDiffractionDiagnostics d = Check(planes);
  std::printf("%s: %s; %s\n", c.Name, d.EdgeDefects.c_str(), d.ResidualSymmetry.c_str());
  const std::size_t n = d.EdgeDefectX.size();
  ASSERT_GT(n, 0u);
  ASSERT_EQ(d.EdgeDefectY.size(), n);
  ASSERT_EQ(d.EdgeDefectImageXY.size(), 2 * n * planes.size());
  EXPECT_NE(d.EdgeDefects.find(" % of the edge band (0.8 .. 1.1) differs on both sides of the focus (limit "),
            std::string::npos)
      << d.EdgeDefects;
  double sx = 0, sy = 0;
  for (std::size_t j = 0; j < n; ++j) {
    sx += d.EdgeDefectX[j];
    sy += d.EdgeDefectY[j];
    // Every defect point lies on the spot (grown by the smoothing window).
    EXPECT_LT(std::hypot(d.EdgeDefectX[j] - c.Rho * std::cos(angle), d.EdgeDefectY[j] - c.Rho * std::sin(angle)),
              c.Radius + 0.12)
        << j;
  }
  const double count = static_cast<double>(n);
  sx /= count;
  sy /= count;
  const double foundAngle = std::atan2(sy, sx) * 180 / kPi;
  EXPECT_NEAR(foundAngle, c.AngleDeg, 5.0);
  for (std::size_t i = 0; i < planes.size(); ++i) {
    const double z = kBothSides[i], r = DiscRadiusPx(z);
    const double cx = (planes[i].Image.Width() - 1) / 2.0, cy = (planes[i].Image.Height() - 1) / 2.0;
    // INTRA upright, EXTRA point-reflected as the camera records it.
    const double side = z < 0 ? 1.0 : -1.0;
    const double u = cx + side * c.Rho * r * std::cos(angle), v = cy + side * c.Rho * r * std::sin(angle);
    double mu = 0, mv = 0;
    for (std::size_t j = 0; j < n; ++j) {
      mu += d.EdgeDefectImageXY[2 * (j * planes.size() + i)];
      mv += d.EdgeDefectImageXY[2 * (j * planes.size() + i) + 1];
    }
    EXPECT_LT(std::hypot(mu / count - u, mv / count - v), 2.0) << "plane " << i;
  }
}

INSTANTIATE_TEST_SUITE_P(Spots, EdgeSpot,
                         ::testing::Values(TSpotCase{"notch", 60, 0.93, 0.10, 0.0},
                                           TSpotCase{"bright spot", -120, 0.9, 0.10, std::sqrt(2.0)}),
                         [](const auto& tpi) { return tpi.index == 0 ? std::string("Notch") : "BrightSpot"; });

// A dark stretch of a third of the edge is no local defect: more than 15 %
// of the edge band stands out, the text says so and no point is kept.
TEST_F(ResidualSymmetry, BroadEdgeStructureIsNoLocalDefect) {
  TSynthOptics optics = Optics();
  optics.PupilAmplitude = SynthPupilSpot(0.5, 1.0, 0.6, 0.0);
  const TDiffractionDiagnostics d = Check(Planes(optics, {}, kBothSides));
  EXPECT_NE(d.EdgeDefects.find(" % of the edge band differs on both sides - not local defects"), std::string::npos)
      << d.EdgeDefects;
  EXPECT_TRUE(d.EdgeDefectX.empty());
  EXPECT_TRUE(d.EdgeDefectY.empty());
  EXPECT_TRUE(d.EdgeDefectImageXY.empty());
  EXPECT_EQ(d.EdgeDefectPlaneRadius.size(), 4u);
}

// Small discs (10.6 px) whose valid pixels end at 0.86 of the disc radius:
// too few edge points for the defect search, no mask radius for any plane,
// too few interior points for the 15 log-amplitude terms; the fractions and
// the text are there.
TEST_F(ResidualSymmetry, FewEdgePointsSkipTheDefectSearch) {
  const TPupilModel pupil = Pupil();
  std::unique_ptr<TSolver> s = SolverForPlanes(Planes(Optics(), {}, {-0.8, 0.8}), pupil);
  for (TPreparedPlane& p : s->Planes) {
    const double c = (p.Data.Width() - 1) / 2.0, limit = 0.86 * DiscRadiusPx(0.8);
    for (int y = 0; y < p.Valid.Height(); ++y)
      for (int x = 0; x < p.Valid.Width(); ++x)
        if (std::hypot(x - c, y - c) > limit) p.Valid[y][x] = 0;
  }
  TDiffractionDiagnostics d;
  CheckResidualSymmetry(*s, s->Coefficients, pupil, 4, d);
  EXPECT_EQ(d.ResidualSymmetry.rfind("even (common to both sides: ", 0), 0u) << d.ResidualSymmetry;
  EXPECT_EQ(d.EdgeDefectPlaneRadius, TDoubleVector(2, 0.0));
  EXPECT_EQ(d.EdgeDefects, "");
  EXPECT_TRUE(d.EvenAmplitudeCoefficients.empty());
  EXPECT_FALSE(std::isnan(d.EvenEnergyFraction));
}

// Planes on one side only, or discs below 10 px: nothing to compare; a plane
// whose valid pixels leave no 5 x 5 window with 13 values: too few points.
TEST_F(ResidualSymmetry, NotAvailableTexts) {
  struct Case {
    std::vector<double> Z;
    const char* Text;
  } cases[] = {
      {{-3.0, -2.0}, "not available (needs defocused discs >= 10 px on both sides of the focus)"},
      {{2.0, 3.0}, "not available (needs defocused discs >= 10 px on both sides of the focus)"},
      {{-0.6, 0.6}, "not available (needs defocused discs >= 10 px on both sides of the focus)"},
  };
  for (const Case& c : cases) {
    const TDiffractionDiagnostics d = Check(Planes(Optics(), {}, c.Z));
    EXPECT_EQ(d.ResidualSymmetry, c.Text);
    EXPECT_TRUE(std::isnan(d.EvenEnergyFraction));
    EXPECT_TRUE(std::isnan(d.EvenRmsPercent));
    EXPECT_TRUE(d.EvenAmplitudeCoefficients.empty());
    EXPECT_TRUE(d.EdgeDefectPlaneRadius.empty());
  }
  const TPupilModel pupil = Pupil();
  std::unique_ptr<TSolver> s = SolverForPlanes(Planes(Optics(), {}, {-2.0, 2.0}), pupil);
  // Every second pixel of EXTRA valid in a checkerboard of 2 x 2 blocks: no
  // window of 5 x 5 holds 13 of them.
  TPreparedPlane& p = s->Planes[1];
  for (int y = 0; y < p.Valid.Height(); ++y)
    for (int x = 0; x < p.Valid.Width(); ++x)
      if (((x / 2) + (y / 2)) % 2 == 1 || (x % 2 == 1)) p.Valid[y][x] = 0;
  TDiffractionDiagnostics d;
  d.EvenAmplitudeCoefficients = {1.0};  // an earlier check leaves nothing behind
  CheckResidualSymmetry(*s, s->Coefficients, pupil, 4, d);
  EXPECT_EQ(d.ResidualSymmetry, "not available (too few common valid pupil points)");
  EXPECT_TRUE(std::isnan(d.EvenFractionEdge));
  EXPECT_TRUE(d.EvenAmplitudeCoefficients.empty());
}

// The residual maps are smoothed on the worker pool and the pupil rows summed
// there: the same numbers as with every loop on the calling thread.
TEST_F(ResidualSymmetry, PooledRunEqualsSerialRun) {
  TSynthOptics optics = Optics();
  optics.PupilAmplitude = SynthPupilSpot(1.0, 0.93, 0.1, 0.0);
  const TMeasurementPlaneArray planes = Planes(optics, {}, kBothSides);
  const TDiffractionDiagnostics a = Check(planes, true), b = Check(planes, false);
  EXPECT_EQ(a.ResidualSymmetry, b.ResidualSymmetry);
  EXPECT_EQ(a.EdgeDefects, b.EdgeDefects);
  EXPECT_EQ(a.EvenEnergyFraction, b.EvenEnergyFraction);
  EXPECT_EQ(a.EvenFractionInterior, b.EvenFractionInterior);
  EXPECT_EQ(a.EvenFractionEdge, b.EvenFractionEdge);
  EXPECT_EQ(a.EvenRmsPercent, b.EvenRmsPercent);
  EXPECT_EQ(a.OddRmsPercent, b.OddRmsPercent);
  EXPECT_EQ(a.EvenAmplitudeCoefficients, b.EvenAmplitudeCoefficients);
  EXPECT_EQ(a.EdgeDefectX, b.EdgeDefectX);
  EXPECT_EQ(a.EdgeDefectY, b.EdgeDefectY);
  EXPECT_EQ(a.EdgeDefectImageXY, b.EdgeDefectImageXY);
  EXPECT_EQ(a.EdgeDefectPlaneRadius, b.EdgeDefectPlaneRadius);
  EXPECT_FALSE(a.EdgeDefectX.empty());
}

// A plane with a patch of NaN pixels in its disc: those pixels are not valid,
// the check's numbers stay finite. Planes that are NaN throughout or empty are
// refused before any fit, so they never reach the check.
TEST_F(ResidualSymmetry, NaNAndEmptyPlanes) {
  TMeasurementPlaneArray planes = Planes(Optics(), {}, kBothSides);
  for (int y = 30; y < 40; ++y)
    for (int x = 30; x < 40; ++x) planes[0].Image[y][x] = kNaN;
  const TDiffractionDiagnostics d = Check(planes);
  EXPECT_TRUE(std::isfinite(d.EvenEnergyFraction));
  EXPECT_TRUE(std::isfinite(d.EvenRmsPercent));
  EXPECT_TRUE(std::isfinite(d.OddRmsPercent));
  ASSERT_FALSE(d.EvenAmplitudeCoefficients.empty());
  for (double c : d.EvenAmplitudeCoefficients) EXPECT_TRUE(std::isfinite(c));
  EXPECT_EQ(d.ResidualSymmetry.find("nan"), std::string::npos) << d.ResidualSymmetry;
  EXPECT_EQ(d.ResidualSymmetry.find("NaN"), std::string::npos) << d.ResidualSymmetry;

  TDiffractionOptions o;
  DefaultDiffractionOptions(o);
  o.OutputRadiusPx = -1;
  struct Case {
    const char* Name;
    std::function<void(TMeasurementPlane&)> Spoil;
    const char* Message;
  } const cases[] = {
      {"NaN", [](TMeasurementPlane& p) { p.Image.Assign(p.Image.Width(), p.Image.Height(), kNaN); }, "valid pixels"},
      {"empty", [](TMeasurementPlane& p) { p.Image = TDoubleImage(); }, "smaller than"},
  };
  for (const Case& c : cases) {
    TMeasurementPlaneArray spoilt = Planes(Optics(), {}, {-2.0, 2.0});
    c.Spoil(spoilt[1]);
    TWavefrontResult r;
    TDiffractionDiagnostics dd;
    try {
      CoreFit(r, spoilt, Pupil(), o, dd);
      ADD_FAILURE() << c.Name << ": no error";
    } catch (const EKelvoError& e) {
      EXPECT_NE(std::string(e.what()).find(c.Message), std::string::npos) << c.Name << ": " << e.what();
    }
    EXPECT_EQ(dd.ResidualSymmetry, "") << c.Name;
  }
}

// ---- In the fit and the pipeline --------------------------------------------

namespace {

TSynthWavefront Aberrated() {
  TSynthWavefront wf;
  wf.Terms = {{2, 2, 15.0}, {3, 1, -10.0}, {4, 0, 12.0}, {2, -2, -8.0}};
  return wf;
}

TDiffractionOptions PipelineOptions() { return QuickFitOptions(60); }

}  // namespace

// The joint fit of an aberrated wavefront (a pair of 60 px discs) runs the
// check on its final solution: the fall-off's even amplitude within 5 %, and
// the pipeline applies it to the pupil.
TEST_F(ResidualSymmetry, FitOfAnAberratedWavefrontFindsTheFallOff) {
  TSynthOptics optics = Optics();
  optics.PupilAmplitude = [](double u, double v) {
    return std::exp(0.015 * 2 * u - 0.020 * std::sqrt(3.0) * (2 * (u * u + v * v) - 1));
  };
  const TMeasurementPlaneArray planes = Planes(optics, Aberrated(), {-4.5, 4.5});
  TWavefrontResult r;
  TDiffractionDiagnostics d;
  CoreFit(r, planes, Pupil(), PipelineOptions(), d);
  std::printf("fit with fall-off: %s\nfit with fall-off: (1,1) %+.5f (1,-1) %+.5f (2,0) %+.5f\n",
              d.ResidualSymmetry.c_str(), Coefficient(d, 1, 1), Coefficient(d, 1, -1), Coefficient(d, 2, 0));
  EXPECT_NEAR(Coefficient(d, 1, 1), 0.015, 0.05 * 0.015);
  EXPECT_NEAR(Coefficient(d, 2, 0), -0.020, 0.05 * 0.020);
  EXPECT_NEAR(Coefficient(d, 1, -1), 0.0, 0.002);

  TDiffractionOptions o = PipelineOptions();
  o.AmplitudeFromResiduals = true;
  TDiffractionDiagnostics p;
  Reconstruct(r, planes, Pupil(), o, p);
  std::printf("amplitude passes: %s\nafter: %s\n", p.AmplitudeFromResidualText.c_str(), p.ResidualSymmetry.c_str());
  EXPECT_EQ(p.AmplitudeFromResidualText.rfind("log-amplitude RMS ", 0), 0u) << p.AmplitudeFromResidualText;
  EXPECT_NE(p.AmplitudeFromResidualText.find("pass(es):"), std::string::npos);
  EXPECT_LT(AmplitudeRms(p), 0.3 * std::hypot(0.015, 0.020));
}

// A notch in the pupil edge of an aberrated telescope: found, masked in every
// plane, and the refit gives the wavefront of the pupil without the notch
// back within 0.5 nm (without the mask the notch moves it further).
TEST_F(ResidualSymmetry, MaskedNotchGivesBackTheDefectFreeWavefront) {
  TDiffractionOptions o = PipelineOptions();
  o.MaskEdgeDefects = true;
  TWavefrontResult r;
  TDiffractionDiagnostics clean, unmasked, masked;
  Reconstruct(r, Planes(Optics(), Aberrated(), kBothSides), Pupil(), o, clean);
  EXPECT_EQ(clean.EdgeDefects, "");
  EXPECT_TRUE(clean.EdgeDefectX.empty());
  TSynthOptics optics = Optics();
  optics.PupilAmplitude = SynthPupilSpot(60 * kPi / 180, 0.93, 0.1, 0.0);
  const TMeasurementPlaneArray notched = Planes(optics, Aberrated(), kBothSides);
  TDiffractionOptions plain = o;
  plain.MaskEdgeDefects = false;
  Reconstruct(r, notched, Pupil(), plain, unmasked);
  Reconstruct(r, notched, Pupil(), o, masked);
  std::printf("notch: %s\n", masked.EdgeDefects.c_str());
  EXPECT_NE(masked.EdgeDefects.find(" - masked"), std::string::npos) << masked.EdgeDefects;
  ASSERT_EQ(masked.CoefficientsNm.size(), clean.CoefficientsNm.size());
  double worstMasked = 0, worstUnmasked = 0;
  for (std::size_t k = 0; k < clean.CoefficientsNm.size(); ++k) {
    const double dm = masked.CoefficientsNm[k] - clean.CoefficientsNm[k];
    const double du = unmasked.CoefficientsNm[k] - clean.CoefficientsNm[k];
    std::printf("notch: Z(%d,%+d) clean %8.3f unmasked %+.3f masked %+.3f\n", clean.ZernikeN[k], clean.ZernikeM[k],
                clean.CoefficientsNm[k], du, dm);
    worstMasked = std::max(worstMasked, std::fabs(dm));
    worstUnmasked = std::max(worstUnmasked, std::fabs(du));
    EXPECT_NEAR(masked.CoefficientsNm[k], clean.CoefficientsNm[k], 0.5)
        << "Z(" << clean.ZernikeN[k] << "," << clean.ZernikeM[k] << ")";
  }
  std::printf("notch: largest change unmasked %.3f nm, masked %.3f nm\n", worstUnmasked, worstMasked);
  // The protocol reports the defects and that they were masked.
  std::string protocol;
  BuildDiffractionProtocol(protocol, TDiffractionTaskData(), masked, r, "notch");
  EXPECT_NE(protocol.find("\r\nPupil edge defects (E10, E9m): " + masked.EdgeDefects + "\r\n"), std::string::npos);
  EXPECT_NE(protocol.find("\r\nResidual symmetry (E10): even (common to both sides: "), std::string::npos);
}

// With an unknown focus offset the fit moves its defocus into the offset; the
// check models the planes with that defocus put back, so the odd residual
// stays at the level of the calibrated fit.
TEST_F(ResidualSymmetry, UnknownFocusOffsetIsPutBackForTheCheck) {
  TSynthWavefront wf = Aberrated();
  wf.Terms.push_back({2, 0, 25.0});
  const TMeasurementPlaneArray planes = Planes(Optics(), wf, kBothSides);
  TWavefrontResult r;
  TDiffractionDiagnostics known, unknown;
  CoreFit(r, planes, Pupil(), PipelineOptions(), known);
  TDiffractionOptions o = PipelineOptions();
  o.PositionMode = 1;
  CoreFit(r, planes, Pupil(), o, unknown);
  std::printf("focus offset %.5f mm; odd residual %.3f %% (calibrated %.3f %%)\n", unknown.FocusOffsetMm,
              unknown.OddRmsPercent, known.OddRmsPercent);
  EXPECT_GT(std::fabs(unknown.FocusOffsetMm), 0.005);
  EXPECT_LT(unknown.OddRmsPercent, 2 * known.OddRmsPercent + 0.05);
  EXPECT_NEAR(unknown.EvenRmsPercent, known.EvenRmsPercent, 0.05);
}
