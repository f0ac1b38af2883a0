// Every star of a generator field measured against the generator's own
// wavefront: coma and astigmatism in size and direction, and the star's RMS,
// on the SOR and on the DM road. The field is free of noise (the counts are
// still 16-bit), so what remains is the error of the star's preparation and
// solve, not of the photons.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <vector>

#include "analyses/FullFrameUnit.h"
#include "synth/SynthFullFrame.h"
#include "tests/analyses/FieldStarsFixture.h"

namespace {

TInstrumentParams FieldInstrument(const TSynthOptics& optics, double defocusMm) {
  TInstrumentParams in;
  in.ApertureMm = optics.ApertureMm;
  in.FocalLengthMm = optics.FocalLengthMm;
  in.PixelSizeUm = optics.PixelSizeUm;
  in.Binning = 1;
  in.WavelengthNm = optics.WavelengthNm;
  in.DefocusMm = defocusMm;
  return in;
}

const TSynthFullFrame& CleanField() {
  static const TSynthFullFrame f = [] {
    TSynthFullFrameOptions o;
    o.Optics = DefaultFullFrameOptics();
    o.Noise = false;
    return GenerateSynthFullFrame(o);
  }();
  return f;
}

struct TStarRow {
  int truth = -1;  // the generator's star
  TFullFrameStar star;
};

// Detected, matched and all selected; each star tied to the generator's star.
std::vector<TStarRow> SolveField(const TSynthFullFrame& f, const TInstrumentParams& instrument, int model) {
  std::vector<int> truthOf;
  TFullFrameStarArray stars = MatchedFieldStars(f, truthOf);
  for (auto& s : stars) s.Selected = true;
  TFullFrameOptions o;
  DefaultFullFrameOptions(o);
  o.Model = model;
  TWavefrontResult field;
  TPairGeometry geometry;
  TFullFrameStatistics statistics;
  AnalyzeSelectedStars(f.Intra, f.Extra, stars, instrument, 0, 1, o, field, geometry, statistics);
  std::vector<TStarRow> rows;
  for (std::size_t i = 0; i < stars.size(); ++i) rows.push_back({truthOf[i], stars[i]});
  return rows;
}

double Mode(const std::vector<TSynthZernikeTerm>& terms, int n, int m) {
  for (const auto& t : terms)
    if (t.N == n && t.M == m) return t.ValueNm;
  return 0;
}

double Mode(const TWavefrontResult& r, int n, int m) {
  for (const auto& c : r.Coefficients)
    if (c.N == n && c.M == m) return c.ValueNm;
  return 0;
}

double AngleApart(double a, double b, double period) {
  double d = std::fmod(std::fabs(a - b), period);
  return std::min(d, period - d);
}

// A vector pair (cos, sin) of angular order m: size and direction in degrees.
void Vector(double c, double s, int m, double& size, double& angle) {
  size = std::hypot(c, s);
  angle = std::atan2(s, c) * 180 / M_PI / m;
}

struct TFieldFigures {
  double worstComaPct = 0, worstAstigPct = 0, worstComaDeg = 0, worstAstigDeg = 0, worstRmsPct = 0;
};

// Checks and prints every star. Size within max(1 nm, 3 %); direction within
// 3 degrees, or the angle that 1 nm across the vector turns it by where the
// vector is too small for 3 degrees to mean anything (below about 19 nm);
// the star RMS (tilt, defocus and coma removed, as the filtered map has them)
// within the given fraction.
TFieldFigures CheckField(const char* road, const TSynthFullFrame& f, const std::vector<TStarRow>& rows,
                         double rmsTolerance) {
  TFieldFigures fig;
  std::printf("%s road\nstar  field r   coma truth/got nm  deg truth/got   astig truth/got nm  deg truth/got   "
              "RMS truth/got nm\n",
              road);
  for (const TStarRow& row : rows) {
    const TFullFrameStar& s = row.star;
    EXPECT_GE(row.truth, 0);
    EXPECT_EQ(s.State, kStarSolved) << s.Status;
    if (row.truth < 0 || s.State != kStarSolved) continue;
    const TSynthFieldStarTruth& t = f.Stars[row.truth];
    const TByteMask& mask = s.Result.Mask;
    const std::vector<TSynthZernikeTerm> truth =
        t.Wavefront.FitOnMask(mask, (mask.Width() - 1) / 2.0, (mask.Height() - 1) / 2.0, t.DiscRadiusPx, 8);
    double ct, cta, cg, cga, at, ata, ag, aga;
    Vector(Mode(truth, 3, 1), Mode(truth, 3, -1), 1, ct, cta);
    Vector(Mode(s.Result, 3, 1), Mode(s.Result, 3, -1), 1, cg, cga);
    Vector(Mode(truth, 2, 2), Mode(truth, 2, -2), 2, at, ata);
    Vector(Mode(s.Result, 2, 2), Mode(s.Result, 2, -2), 2, ag, aga);
    double rms2 = 0;
    for (const auto& z : truth) {
      const bool removed = z.N < 2 || (z.N == 2 && z.M == 0) || (z.N == 3 && std::abs(z.M) == 1);
      if (!removed) rms2 += z.ValueNm * z.ValueNm;
    }
    const double rmsTrue = std::sqrt(rms2);
    std::printf("%4d  %6.3f   %7.2f/%7.2f  %6.1f/%6.1f   %7.2f/%7.2f  %6.1f/%6.1f   %6.2f/%6.2f\n", row.truth + 1,
                t.FieldRadius, ct, cg, cta, cga, at, ag, ata, aga, rmsTrue, s.RmsNm);
    EXPECT_NEAR(cg, ct, std::max(1.0, 0.03 * ct)) << road << " star " << row.truth + 1 << " coma";
    EXPECT_NEAR(ag, at, std::max(1.0, 0.03 * at)) << road << " star " << row.truth + 1 << " astigmatism";
    const double comaDeg = AngleApart(cga, cta, 360), astigDeg = AngleApart(aga, ata, 180);
    EXPECT_LE(comaDeg, std::max(3.0, std::atan(1 / std::max(ct, 1e-9)) * 180 / M_PI))
        << road << " star " << row.truth + 1;
    EXPECT_LE(astigDeg, std::max(3.0, 0.5 * std::atan(1 / std::max(at, 1e-9)) * 180 / M_PI))
        << road << " star " << row.truth + 1;
    EXPECT_NEAR(s.RmsNm, rmsTrue, rmsTolerance * rmsTrue) << road << " star " << row.truth + 1 << " RMS";
    fig.worstComaPct = std::max(fig.worstComaPct, 100 * std::fabs(cg - ct) / std::max(ct, 1.0));
    fig.worstAstigPct = std::max(fig.worstAstigPct, 100 * std::fabs(ag - at) / std::max(at, 1.0));
    if (ct > 19) fig.worstComaDeg = std::max(fig.worstComaDeg, comaDeg);
    if (at > 19) fig.worstAstigDeg = std::max(fig.worstAstigDeg, astigDeg);
    fig.worstRmsPct = std::max(fig.worstRmsPct, 100 * std::fabs(s.RmsNm - rmsTrue) / rmsTrue);
  }
  std::printf("%s worst: coma %.1f %%, astigmatism %.1f %% (of max(size, 1 nm)); direction beyond 19 nm: coma %.1f "
              "deg, astigmatism %.1f deg; RMS %.1f %%\n",
              road, fig.worstComaPct, fig.worstAstigPct, fig.worstComaDeg, fig.worstAstigDeg, fig.worstRmsPct);
  return fig;
}

}  // namespace

TEST(FullFrameStarAccuracy, EveryStarOfACleanFieldOnTheSorRoad) {
  const TSynthFullFrame& f = CleanField();
  const std::vector<TStarRow> rows = SolveField(f, FieldInstrument(f.Optics, f.Optics.DefocusMm), 0);
  ASSERT_EQ(rows.size(), 12u);
  // The SOR reads the spherical term of the central stars (W020 about 17
  // waves) some 2 % short, so their RMS misses 2 % by a little; the
  // diffraction model below meets it.
  CheckField("SOR", f, rows, 0.03);
}

TEST(FullFrameStarAccuracy, EveryStarOfACleanFieldOnTheDmRoad) {
  const TSynthFullFrame& f = CleanField();
  const std::vector<TStarRow> rows = SolveField(f, FieldInstrument(f.Optics, f.Optics.DefocusMm), 1);
  ASSERT_EQ(rows.size(), 12u);
  CheckField("DM", f, rows, 0.02);
}
