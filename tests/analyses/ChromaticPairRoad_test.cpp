// A colour channel is reconstructed as the pair road reconstructs a pair:
// a colour pair whose three planes are one grey pair of the independent
// generator gives, in every channel, the coefficients that the pair road
// (pupil mapping by the disc centroids, geometric disc, mask, geometry, SOR or
// DM) gives on that pair, and both the generator's truth.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "analyses/ChromaticCore.h"
#include "analyses/MultiFrameSorStart.h"
#include "roddier/InstrumentGeometry.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierPupilGeometry.h"
#include "synth/SynthStar.h"

namespace {

TSynthOptics Optics() {
  TSynthOptics o;
  o.ApertureMm = 80;
  o.FocalLengthMm = 560;
  o.PixelSizeUm = 2.9;
  o.WavelengthNm = 546.1;
  o.DefocusMm = 3.0;
  return o;
}

const TSynthPair& GreyPair() {
  static const TSynthPair p = [] {
    TSynthWavefront wf;
    wf.Terms = {{2, 2, 12.0}, {2, -2, -5.0}, {3, 1, 6.0}, {3, -1, -8.0}, {3, 3, 4.0}};
    TSynthOptions opt;
    opt.Width = opt.Height = 288;
    opt.IntraCentreX = 141.3;
    opt.IntraCentreY = 146.8;
    opt.ExtraCentreX = 147.6;
    opt.ExtraCentreY = 139.2;
    opt.SkyLevel = 200;
    opt.PeakLevel = 20000;
    return GenerateSynthPair(Optics(), wf, opt);
  }();
  return p;
}

TChromaticSettings Settings(bool dm) {
  TChromaticSettings s;
  DefaultChromaticSettings(s);
  s.ApertureMm = 80;
  s.FocalLengthMm = 560;
  s.PixelSizeUm = 2.9;
  s.WavelengthNm = {546.1, 546.1, 546.1};
  s.Solver.RotateExtra180 = true;
  s.Solver.RemoveComa = false;
  s.Solver.UseDM = dm;
  if (dm) {
    s.Solver.DMPasses = 1;
    s.Solver.GridProfile = TAdvancedGridProfile::agpFast;
  }
  return s;
}

// The pair road written out as the main window walks it.
TWavefrontResult PairRoad(const TSynthPair& pair, const TSolverSettings& solver) {
  TRegistrationOptions ro;
  DefaultRegistrationOptions(ro);
  ro.CropToDisc = true;
  const TDoubleImage extra = RotateImage180(pair.Extra);
  TPupilMappingResult m;
  MapPupils(m, pair.Intra, extra, ro);
  TInstrumentParams in;
  in.ApertureMm = 80;
  in.FocalLengthMm = 560;
  in.PixelSizeUm = 2.9;
  in.Binning = 1;
  in.WavelengthNm = 546.1;
  in.DefocusMm = 0;
  double di = 0, de = 0;
  const double disc = MeanDiscDiameter(m.IntraImage, m.ExtraImage, di, de, 0, DiscOpticsOf(in));
  const int w = m.IntraImage.Width(), h = m.IntraImage.Height();
  const TByteMask mask = BuildPupilMask(w, h, (w - 1) / 2.0, (h - 1) / 2.0, disc / 2, 0);
  TPairGeometry g;
  std::string error;
  EXPECT_TRUE(BuildPairGeometry(in, disc / 2, MaskPixelCount(mask), 0, 1, g, error)) << error;
  in.DefocusMm = g.DefocusMm;
  TPreparedPair p;
  p.IntraCrop = &m.IntraImage;
  p.ExtraCrop = &m.ExtraImage;
  p.IntraWholePixel = &WholePixelIntra(m);
  p.ExtraWholePixel = &WholePixelExtra(m);
  p.Mask = &mask;
  p.IntraSurround = m.IntraSurround.Side > 0 ? &m.IntraSurround : nullptr;
  p.ExtraSurround = m.ExtraSurround.Side > 0 ? &m.ExtraSurround : nullptr;
  p.Instrument = in;
  p.Geometry = g;
  TPairAnalysisOptions o = PairAnalysisOptionsOf(solver);
  o.DmOnWholePixels = true;
  o.JointFitSorStart = SolveSorStartPair;
  TPairAnalysisOutcome out;
  AnalyzePair(p, o, out);
  return out.Wavefront;
}

double Mode(const TWavefrontResult& r, int n, int m) {
  for (const auto& c : r.Coefficients)
    if (c.N == n && c.M == m) return c.ValueNm;
  return 0;
}

double Mode(const std::vector<TSynthZernikeTerm>& t, int n, int m) {
  for (const auto& z : t)
    if (z.N == n && z.M == m) return z.ValueNm;
  return 0;
}

void ExpectChannelsTakeThePairRoad(bool dm) {
  const TSynthPair& pair = GreyPair();
  const TFitsRGBImage intra{pair.Intra, pair.Intra, pair.Intra};
  const TFitsRGBImage extra{pair.Extra, pair.Extra, pair.Extra};
  const TChromaticSettings s = Settings(dm);
  TChromaticResult r;
  RunChromaticAnalysis(intra, extra, s, r);
  ASSERT_TRUE(r.Complete);
  const TWavefrontResult road = PairRoad(pair, r.Solver);
  const int modes[][2] = {{2, 2}, {2, -2}, {3, 1}, {3, -1}, {3, 3}, {4, 0}};
  for (TChromaticChannel c : kChromaticChannels) {
    const TWavefrontResult& w = r[c].Wavefront;
    ASSERT_EQ(w.Coefficients.size(), road.Coefficients.size());
    // The same data on the same road. What the channel does beyond the pair:
    // both discs magnified to their mean (here within a few tenths of a per
    // cent of 1), so that its defocus term holds only the focus the diameters
    // do not; piston, tilts and defocus aside, the same numbers. At the planes' true
    // distances the two half-height discs differ a little more, and the SOR road's
    // higher spherical terms (6,0) and (8,0) take up to 0.17 nm of that magnification.
    for (std::size_t k = 0; k < w.Coefficients.size(); ++k) {
      const TZernikeCoefficient& z = w.Coefficients[k];
      if (z.N < 2 || (z.N == 2 && z.M == 0)) continue;
      EXPECT_NEAR(z.ValueNm, road.Coefficients[k].ValueNm, dm ? 0.05 : 0.2)
          << (dm ? "DM" : "SOR") << " channel " << c << " Z(" << z.N << "," << z.M << ")";
    }
    EXPECT_EQ(r[c].Geometry.DiscDiameterPx, r[ccGreen].Geometry.DiscDiameterPx);
  }
  const TByteMask& mask = road.Mask;
  const auto truth =
      pair.Wavefront.FitOnMask(mask, (mask.Width() - 1) / 2.0, (mask.Height() - 1) / 2.0, pair.DiscDiameterPx / 2, 8);
  for (const auto& m : modes) {
    const double want = Mode(truth, m[0], m[1]), got = Mode(r[ccGreen].Wavefront, m[0], m[1]);
    std::printf("%s Z(%d,%d): truth %.3f, channel %.3f, pair road %.3f\n", dm ? "DM" : "SOR", m[0], m[1], want, got,
                Mode(road, m[0], m[1]));
    // At about 14 waves of defocus the SOR reads astigmatism and trefoil some
    // 8 - 10 % short (on the pair road as in the channel); the diffraction
    // model reads them within a few hundredths of a nm.
    EXPECT_NEAR(got, want, dm ? std::max(0.2, 0.02 * std::fabs(want)) : std::max(1.0, 0.11 * std::fabs(want)))
        << "Z(" << m[0] << "," << m[1] << ")";
  }
}

}  // namespace

TEST(ChromaticPairRoad, EachChannelOnTheSorRoad) { ExpectChannelsTakeThePairRoad(false); }

TEST(ChromaticPairRoad, EachChannelOnTheDmRoad) { ExpectChannelsTakeThePairRoad(true); }
