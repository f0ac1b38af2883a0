// The chromatic analysis end to end on a synthetic colour pair of an 80 mm f/7
// refractor (blue focus +60 um, red -35 um from green, spherical aberration
// differing by 15 nm per channel), read back from a 3-plane colour FITS file
// and from a Bayer RGGB mosaic: focus offsets, per-channel spherical terms,
// RC / RCMaxGreen and the polychromatic Strehl against the generator's truth,
// the latter computed here on their own.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <memory>

#include "analyses/ChromaticCore.h"
#include "analyses/ChromaticInput.h"
#include "analyses/ChromaticReport.h"
#include "imaging/FitsSimple.h"
#include "synth/SynthColour.h"
#include "tests/support/TestHelpers.h"

namespace {

struct TTruth {
  std::array<double, 3> FocusUm{};
  std::array<double, 3> Z40Nm{};
  std::array<double, 3> RmsNm{};
  std::array<double, 3> WavelengthNm{};
  std::array<double, 3> Weight{};
  double FNumber = 0;
};

// The pupil mask the analysis works on, built here: the smallest geometric disc
// radius R, an odd grid of at least 3.1 R, the disc centred on it.
TByteMask TruthMask(double R, int& n) {
  n = std::max(65, static_cast<int>(std::ceil(3.1 * R)));
  if (n % 2 == 0) ++n;
  TByteMask m(n, n);
  const double c = (n - 1) / 2.0;
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) m[y][x] = (x - c) * (x - c) + (y - c) * (y - c) <= R * R ? 1 : 0;
  return m;
}

TTruth TruthOf(const TSynthColourPair& p) {
  TTruth t;
  double R = 1e9;
  for (int k = 0; k < 3; ++k) R = std::min({R, p.IntraDiscPx[k] / 2, p.ExtraDiscPx[k] / 2});
  int n = 0;
  const TByteMask mask = TruthMask(R, n);
  const double c = (n - 1) / 2.0;
  double wsum = 0;
  for (int k = 0; k < 3; ++k) {
    t.FocusUm[k] = p.Setup.Channels[k].FocusUm;
    t.WavelengthNm[k] = p.Setup.Channels[k].WavelengthNm;
    const auto fit = p.Wavefront[k].FitOnMask(mask, c, c, R, 8);
    double rms2 = 0;
    for (const auto& z : fit) {
      if (z.N == 4 && z.M == 0) t.Z40Nm[k] = z.ValueNm;
      // Piston, tilt and defocus are removed by the default solver settings.
      if (z.N >= 2 && !(z.N == 2 && z.M == 0)) rms2 += z.ValueNm * z.ValueNm;
    }
    t.RmsNm[k] = std::sqrt(rms2);
  }
  t.Weight = {0.25, 0.5, 0.25};
  for (double w : t.Weight) wsum += w;
  for (double& w : t.Weight) w /= wsum;
  t.FNumber = p.Setup.Optics.FocalLengthMm / p.Setup.Optics.ApertureMm;
  return t;
}

// RMS (nm) of the wavefront of a focus shift dz (um) over the unobstructed
// pupil, by quadrature of W = dz / (8 N^2) rho^2 on a polar grid.
double DefocusRmsByQuadrature(double dzUm, double N) {
  const int nr = 400;
  double s1 = 0, s2 = 0, area = 0;
  for (int i = 0; i < nr; ++i) {
    const double rho = (i + 0.5) / nr;
    const double w = dzUm * 1000 / (8 * N * N) * rho * rho;
    const double da = rho;  // the ring's area / (2 pi d rho)
    s1 += w * da;
    s2 += w * w * da;
    area += da;
  }
  const double mean = s1 / area;
  return std::sqrt(std::max(0.0, s2 / area - mean * mean));
}

double TruthPolyStrehl(const TTruth& t, double zUm) {
  double s = 0;
  for (int k = 0; k < 3; ++k) {
    const double sigma = std::hypot(t.RmsNm[k], DefocusRmsByQuadrature(zUm - t.FocusUm[k], t.FNumber));
    s += t.Weight[k] * std::exp(-std::pow(2 * M_PI * sigma / t.WavelengthNm[k], 2));
  }
  return s;
}

class ChromaticEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TTempDir;
    pair_ = new TSynthColourPair(GenerateSynthColourPair(SynthColourRefractor()));
    WriteSynthColourFits(dir_->File("intra.fits"), pair_->Intra);
    WriteSynthColourFits(dir_->File("extra.fits"), pair_->Extra);
    WriteSynthBayerFits(dir_->File("intra_rggb.fits"), SynthBayerMosaic(pair_->Intra, "RGGB"), "RGGB");
    WriteSynthBayerFits(dir_->File("extra_rggb.fits"), SynthBayerMosaic(pair_->Extra, "RGGB"), "RGGB");
  }
  static void TearDownTestSuite() {
    delete pair_;
    delete dir_;
  }
  static TChromaticSettings Settings() {
    TChromaticSettings s;
    DefaultChromaticSettings(s);
    s.ApertureMm = 80;
    s.FocalLengthMm = 560;
    s.PixelSizeUm = 2.9;
    s.Binning = 1;
    s.Solver.RotateExtra180 = true;
    return s;
  }
  static void Load(const std::string& name, TFitsRGBImage& img) {
    TFitsHeader h;
    TFitsColorInfo info;
    std::string note;
    LoadChromaticColourFile(dir_->File(name), ChromaticFitsLayout(0, ""), false, img, h, info, note);
    ValidateRgbData(img, dir_->File(name), info);
  }
  static TTempDir* dir_;
  static TSynthColourPair* pair_;
};
TTempDir* ChromaticEndToEnd::dir_ = nullptr;
TSynthColourPair* ChromaticEndToEnd::pair_ = nullptr;

void ExpectMatchesTruth(const TChromaticResult& r, const TTruth& t, const std::string& what) {
  const char* names[] = {"blue", "green", "red"};
  for (int k = 0; k < 3; ++k) {
    const auto c = static_cast<TChromaticChannel>(k);
    std::printf("%s %s: focus %+.3f um (truth %+.3f), Z40 %+.3f nm (truth %+.3f), RMS %.3f (truth %.3f)\n",
                what.c_str(), names[k], r[c].FocusRelGreenUm, t.FocusUm[k], r[c].Z40Nm, t.Z40Nm[k], r[c].RmsNm,
                t.RmsNm[k]);
    EXPECT_NEAR(r[c].FocusRelGreenUm, t.FocusUm[k], 5.0) << what << " focus of " << names[k];
    EXPECT_NEAR(r[c].Z40Nm, t.Z40Nm[k], 2.0) << what << " Z(4,0) of " << names[k];
  }
  // The disc edges alone put the blue focus far off: spherical aberration moves
  // the marginal rays, by about 8 N^2 6 sqrt(5) Z(4,0) (about 80 um between blue
  // and green here); the reconstruction's defocus term brings it back.
  const double edgeBlue = r[ccBlue].FocusEdgeUm - r[ccGreen].FocusEdgeUm;
  const double marginalShift = 8 * t.FNumber * t.FNumber * 6 * std::sqrt(5.0) * (t.Z40Nm[0] - t.Z40Nm[1]) / 1000;
  std::printf("%s blue focus from the disc edges alone %+.3f um (marginal-ray estimate %+.3f)\n", what.c_str(),
              edgeBlue, t.FocusUm[0] - marginalShift);
  EXPECT_GT(std::fabs(edgeBlue - t.FocusUm[0]), 30.0) << what;
  EXPECT_NEAR(edgeBlue, t.FocusUm[0] - marginalShift, 15.0) << what;
  const double T = 2 * t.WavelengthNm[1] / 1000 * t.FNumber * t.FNumber;
  const double rc = (std::fabs(t.FocusUm[0]) + std::fabs(t.FocusUm[2])) / (2 * T);
  const double rcMax = std::max(std::fabs(t.FocusUm[0]), std::fabs(t.FocusUm[2])) / T;
  // A focus error of 5 um in each outer channel moves RC by at most 5 / T.
  std::printf("%s T %.4f (truth %.4f) RC %.4f (truth %.4f) RCMaxGreen %.4f (truth %.4f)\n", what.c_str(), r.ToleranceUm,
              T, r.RC, rc, r.RCMaxGreen, rcMax);
  EXPECT_NEAR(r.ToleranceUm, T, 1e-9);
  EXPECT_NEAR(r.RC, rc, 5.0 / T) << what;
  EXPECT_NEAR(r.RCMaxGreen, rcMax, 5.0 / T) << what;
  EXPECT_EQ(r.DominantChannel, ccBlue);
  // The polychromatic Strehl at the green focus and at the best common plane,
  // the best plane found by a fine scan.
  const double atGreen = TruthPolyStrehl(t, 0);
  double best = atGreen, bestZ = 0;
  for (double z = -100; z <= 100; z += 0.01) {
    const double s = TruthPolyStrehl(t, z);
    if (s > best) best = s, bestZ = z;
  }
  std::printf("%s poly Strehl at green %.4f (truth %.4f), best %.4f at %+.3f um (truth %.4f at %+.3f)\n", what.c_str(),
              r.StrehlAtGreen, atGreen, r.BestStrehl, r.BestShiftUm, best, bestZ);
  EXPECT_NEAR(r.StrehlAtGreen, atGreen, 0.02) << what;
  EXPECT_NEAR(r.BestStrehl, best, 0.02) << what;
  EXPECT_NEAR(r.BestShiftUm, bestZ, 5.0) << what;
  EXPECT_NEAR(r.SpherochromatismNm,
              std::max({t.Z40Nm[0], t.Z40Nm[1], t.Z40Nm[2]}) - std::min({t.Z40Nm[0], t.Z40Nm[1], t.Z40Nm[2]}), 3.0);
  EXPECT_TRUE(r.Complete);
}

TEST_F(ChromaticEndToEnd, PlanarColourFitsGivesTheTruth) {
  TFitsRGBImage intra, extra;
  Load("intra.fits", intra);
  Load("extra.fits", extra);
  TChromaticResult r;
  RunChromaticAnalysis(intra, extra, Settings(), r);
  ExpectMatchesTruth(r, TruthOf(*pair_), "planes");
}

// A clean pair of a slow telescope, every channel focused in the same plane:
// the softer Fresnel edge of red moves its fitted discs (here about 1 px
// against blue at f/15 and 7 mm), which is no focus outside the bracket, no
// "same side of focus" and no half-separation warning.
TEST(ChromaticCleanPair, SlowTelescopeWithoutColourPassesTheBracketChecks) {
  TSynthColourSetup setup = SynthColourRefractor();
  setup.Optics.ApertureMm = 200;
  setup.Optics.FocalLengthMm = 3000;
  setup.Optics.PixelSizeUm = 2.9;
  setup.Optics.Obstruction = 0.3;
  setup.Options.Width = setup.Options.Height = 320;
  setup.HalfSeparationMm = 7;
  for (TSynthColourChannel& c : setup.Channels) {
    c.FocusUm = 0;
    c.Terms.clear();
  }
  const TSynthColourPair p = GenerateSynthColourPair(setup);
  TChromaticSettings s;
  DefaultChromaticSettings(s);
  s.ApertureMm = 200;
  s.FocalLengthMm = 3000;
  s.PixelSizeUm = 2.9;
  s.ObstructionRatio = 0.3;
  s.Solver.RotateExtra180 = true;
  TChromaticResult r;
  ASSERT_NO_THROW(RunChromaticAnalysis(p.Intra, p.Extra, s, r));
  EXPECT_TRUE(r.Complete);
  EXPECT_TRUE(r.HalfSeparationConsistent);
  for (const std::string& note : r.Notes) EXPECT_EQ(note.find("WARNING"), std::string::npos) << note;
  // The focus offsets stay near the truth (0) nonetheless.
  for (TChromaticChannel c : {ccBlue, ccRed}) EXPECT_NEAR(r[c].FocusRelGreenUm, 0.0, 10.0) << c;
}

TEST_F(ChromaticEndToEnd, BayerMosaicGivesTheTruth) {
  TFitsRGBImage intra, extra;
  Load("intra_rggb.fits", intra);
  Load("extra_rggb.fits", extra);
  TChromaticResult r;
  RunChromaticAnalysis(intra, extra, Settings(), r);
  ExpectMatchesTruth(r, TruthOf(*pair_), "bayer");
}

}  // namespace

namespace {

TEST_F(ChromaticEndToEnd, DiffractionModelModeRunsEveryChannelThroughThePairKernel) {
  TFitsRGBImage intra, extra;
  Load("intra.fits", intra);
  Load("extra.fits", extra);
  TChromaticSettings s = Settings();
  s.Solver.UseDM = true;
  s.Solver.DMPasses = 1;
  s.Solver.ZernikeOrder = 4;
  s.Solver.GridProfile = TAdvancedGridProfile::agpFast;
  TChromaticResult r;
  RunChromaticAnalysis(intra, extra, s, r);
  const TTruth t = TruthOf(*pair_);
  for (int k = 0; k < 3; ++k) {
    const auto c = static_cast<TChromaticChannel>(k);
    std::printf("DM channel %d: focus %+.3f (truth %+.3f) Z40 %+.3f (truth %+.3f)\n", k, r[c].FocusRelGreenUm,
                t.FocusUm[k], r[c].Z40Nm, t.Z40Nm[k]);
    EXPECT_NEAR(r[c].FocusRelGreenUm, t.FocusUm[k], 5.0) << k;
    EXPECT_NEAR(r[c].Z40Nm, t.Z40Nm[k], 2.0) << k;
  }
  EXPECT_TRUE(r.Complete);
  EXPECT_EQ(r.Solver.UseDM, true);
  EXPECT_EQ(BuildChromaticResultText(r)[2].rfind("Solver: advanced; SOR seed 2500; order 4; passes 1;", 0), 0u);
}

}  // namespace
