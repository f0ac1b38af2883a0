// The multi-frame analysis end to end on the independent star generator: five
// pairs of one telescope (a faint star, different noise seeds and star
// positions, two pairs through 1" seeing), plus a pair recorded at the wrong
// defocus and a pair with INTRA and EXTRA swapped. The combination must come
// closer to the truth than the median single pair, the two bad pairs must be
// rejected and named in the protocol, and the pooled run must equal the serial
// one to the last bit.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "analyses/MultiFrameUnit.h"
#include "diffraction/RoddierDm.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"
#include "roddier/RoddierProfiler.h"
#include "synth/SynthStar.h"
#include "tests/support/TestRun.h"

namespace {

const std::vector<TSynthZernikeTerm> kTruthTerms = {{2, 2, 30}, {2, -2, -15}, {3, 3, 12}, {4, 0, 25}, {3, 1, 10}};

TSynthOptics Telescope() {
  TSynthOptics o;
  o.ApertureMm = 200;
  o.FocalLengthMm = 1000;
  o.WavelengthNm = 550;
  o.PixelSizeUm = 3.76;
  o.DefocusMm = 2.5;
  return o;
}

TInstrumentParams Instrument() {
  TInstrumentParams in;
  in.ApertureMm = 200;
  in.FocalLengthMm = 1000;
  in.PixelSizeUm = 3.76;
  in.Binning = 1;
  in.WavelengthNm = 550;
  return in;
}

struct TPairSpec {
  std::uint64_t seed;
  double dx, dy;     // star offset from the frame centre
  double seeing;     // arc seconds FWHM
  double defocusMm;  // where the frames were really taken
  bool swapped;      // INTRA and EXTRA files exchanged
};

const TPairSpec kPairs[] = {
    {11, 0, 0, 0, 2.5, false},   {12, 6, -4, 0, 2.5, false}, {13, -7, 5, 1.0, 2.5, false}, {14, 4, 7, 1.0, 2.5, false},
    {15, -5, -6, 0, 2.5, false}, {16, 3, 2, 0, 2.0, false},  // entered as 2.5 mm: the wrong defocus
    {17, -2, 4, 0, 2.5, true},                               // labels exchanged
};

struct TGenerated {
  TRoddierFrameArray frames;
  TSynthWavefrontModel truthModel;
  double geometricRadiusPx = 0;
};

const TGenerated& Generated() {
  static const TGenerated g = [] {
    TGenerated out;
    TSynthWavefront wf;
    wf.Terms = kTruthTerms;
    for (const auto& s : kPairs) {
      TSynthOptics optics = Telescope();
      optics.DefocusMm = s.defocusMm;
      TSynthOptions opt;
      opt.Width = opt.Height = 256;
      opt.IntraCentreX = 127.5 + s.dx;
      opt.IntraCentreY = 127.5 + s.dy;
      opt.ExtraCentreX = 127.5 - s.dy;
      opt.ExtraCentreY = 127.5 + s.dx;
      opt.PeakLevel = 200;  // a faint star: about 200 e- per disc pixel on a sky of 100
      opt.SkyLevel = 100;
      opt.PhotonNoise = true;
      opt.ReadNoise = 6;
      opt.SeeingFwhmArcsec = s.seeing;
      opt.Seed = s.seed;
      const TSynthPair pair = GenerateSynthPair(optics, wf, opt);
      if (out.geometricRadiusPx == 0) {
        out.truthModel = pair.Wavefront;
        out.geometricRadiusPx = pair.DiscDiameterPx / 2;
      }
      for (int side = 0; side < 2; ++side) {
        TRoddierFrame f;
        f.Side = side;
        InitRoddierFrame(f);
        const bool intraImage = (side == 0) != s.swapped;
        f.Image = intraImage ? pair.Intra : pair.Extra;
        f.FileName = "/set/" + std::string(side == 0 ? "intra" : "extra") + std::to_string(s.seed) + ".fits";
        // The focuser reading: negative inside focus; it follows the image, not the label.
        f.DefocusMm = intraImage ? -2.5 : 2.5;
        f.DefocusAbsMm = 2.5;
        out.frames.push_back(f);
      }
    }
    return out;
  }();
  return g;
}

TMultiFrameOptions Options() {
  TMultiFrameOptions o;
  DefaultMultiFrameOptions(o);
  o.RejectInconsistentPairs = true;
  return o;
}

// RMS distance to the truth over the modes of order 2 and above that the map keeps or
// that the truth holds, defocus left out (it carries the defocus error of every pair).
double DistanceToTruth(const TZernikeCoefficientArray& c, const std::vector<TSynthZernikeTerm>& truth) {
  double s = 0;
  for (const auto& z : c) {
    if (z.N < 2 || (z.N == 2 && z.M == 0)) continue;
    double t = 0;
    for (const auto& u : truth)
      if (u.N == z.N && u.M == z.M) t = u.ValueNm;
    s += (z.ValueNm - t) * (z.ValueNm - t);
  }
  return std::sqrt(s);
}

TEST(MultiFrameEndToEnd, FivePairsCombinedBeatTheMedianPairAndBadPairsAreRejected) {
  SetDisplayDecimalSeparator('.');
  const TGenerated& g = Generated();
  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  RunMultiFrameAnalysis(g.frames, Instrument(), 0, 0, 1, Options(), pairs, combined, st);
  ASSERT_EQ(pairs.size(), 7u);
  for (int i = 0; i < 5; ++i) EXPECT_TRUE(pairs[i].Used) << i << ": " << pairs[i].RejectReason;
  EXPECT_FALSE(pairs[5].Used);
  EXPECT_EQ(pairs[5].RejectReason.rfind("Pair rejected by the diameter/defocus consistency check: ", 0), 0u)
      << pairs[5].RejectReason;
  EXPECT_FALSE(pairs[6].Used);
  EXPECT_NE(pairs[6].RejectReason.find("swapped planes"), std::string::npos) << pairs[6].RejectReason;
  EXPECT_EQ(st.PairsUsed, 5);
  EXPECT_EQ(st.PairsTotal, 7);

  const std::vector<TSynthZernikeTerm> truth = g.truthModel.FitOnMask(
      combined.Mask, (combined.Mask.Width() - 1) / 2.0, (combined.Mask.Height() - 1) / 2.0, g.geometricRadiusPx, 8);
  std::vector<double> single;
  std::printf("mode      truth");
  for (int i = 0; i < 5; ++i) std::printf("   pair%d", i + 1);
  std::printf("  combined\n");
  for (const auto& t : kTruthTerms) {
    double fitted = 0;
    for (const auto& u : truth)
      if (u.N == t.N && u.M == t.M) fitted = u.ValueNm;
    std::printf("Z(%d,%2d) %7.2f", t.N, t.M, fitted);
    for (int i = 0; i < 5; ++i)
      for (const auto& z : pairs[i].Wavefront.Coefficients)
        if (z.N == t.N && z.M == t.M) std::printf(" %7.2f", z.ValueNm);
    for (const auto& z : combined.Coefficients)
      if (z.N == t.N && z.M == t.M) {
        std::printf("  %7.2f\n", z.ValueNm);
        // Each mode with its sign: within 15 % of the truth or 3 nm.
        EXPECT_NEAR(z.ValueNm, fitted, std::max(3.0, 0.15 * std::fabs(fitted))) << z.Name;
      }
  }
  for (int i = 0; i < 5; ++i) single.push_back(DistanceToTruth(pairs[i].Wavefront.Coefficients, truth));
  std::sort(single.begin(), single.end());
  const double combinedDistance = DistanceToTruth(combined.Coefficients, truth);
  std::printf("distance to truth: pairs %.2f %.2f %.2f %.2f %.2f nm, combined %.2f nm\n", single[0], single[1],
              single[2], single[3], single[4], combinedDistance);
  EXPECT_LT(combinedDistance, single[2]);
  // The RMS uncertainty follows the scatter of the pairs: within a factor 3 of the
  // standard error of the pair RMS values.
  std::printf("RMS %.2f nm, uncertainty %.2f nm, pair RMS SD %.2f nm, SEM %.2f nm\n", st.CombinedRmsNm,
              st.RmsUncertaintyNm, st.PairRmsSDNm, st.PairRmsSEMNm);
  EXPECT_GT(st.RmsUncertaintyNm, st.PairRmsSEMNm / 3);
  EXPECT_LT(st.RmsUncertaintyNm, st.PairRmsSEMNm * 3);

  std::string protocol;
  BuildMultiFrameProtocol(protocol, st);
  if (FILE* f = std::fopen((std::string(SKELVANE_TEST_BINARY_DIR) + "/multiframe_protocol.txt").c_str(), "wb")) {
    std::fwrite(protocol.data(), 1, protocol.size(), f);
    std::fclose(f);
  }
  EXPECT_NE(protocol.find("#11 INTRA intra16.fits + #12 EXTRA extra16.fits\t0\tno\t"), std::string::npos);
  EXPECT_NE(protocol.find("Pair rejected by the diameter/defocus consistency check: "), std::string::npos);
  EXPECT_NE(protocol.find("#13 INTRA intra17.fits + #14 EXTRA extra17.fits"), std::string::npos);
  EXPECT_NE(protocol.find("swapped planes?); pair not combined."), std::string::npos);
  EXPECT_NE(protocol.find("pairs used 5 of 7"), std::string::npos);
  EXPECT_EQ(protocol.substr(protocol.size() - 2), "\r\n");
  std::string summary;
  MultiFrameSummaryLine(summary, st);
  EXPECT_EQ(summary.rfind("Model: SOR Neumann; pairs: 5 used / 7 total; combined map: RMS ", 0), 0u);
  EXPECT_NE(summary.back(), '\n');

  // The pooled solves give the serial result bit for bit.
  TRoddierPairResultArray serialPairs;
  TWavefrontResult serialCombined;
  TMultiFrameStatistics serialSt;
  RunMultiFrameAnalysis(g.frames, Instrument(), 0, 0, 1, Options(), serialPairs, serialCombined, serialSt, false);
  ASSERT_EQ(serialCombined.Coefficients.size(), combined.Coefficients.size());
  for (std::size_t k = 0; k < combined.Coefficients.size(); ++k)
    EXPECT_EQ(serialCombined.Coefficients[k].ValueNm, combined.Coefficients[k].ValueNm) << k;
  for (std::size_t i = 0; i < pairs.size(); ++i) EXPECT_EQ(serialPairs[i].RmsNm, pairs[i].RmsNm) << i;
  EXPECT_EQ(serialSt.CombinedRmsNm, st.CombinedRmsNm);
}

// Two good pairs with the diffraction model, quick settings.
TRoddierFrameArray QuickDmFrames() {
  const TGenerated& g = Generated();
  return TRoddierFrameArray(g.frames.begin(), g.frames.begin() + 4);
}

TMultiFrameOptions QuickDmOptions() {
  TMultiFrameOptions o = Options();
  o.Model = mfmDiffraction;
  o.Advanced.MaxPasses = 1;
  o.Advanced.GridProfile = TAdvancedGridProfile::agpFast;
  o.ZernikeOrder = 4;
  return o;
}

TEST(MultiFrameEndToEnd, DiffractionModelPairsGoThroughThePairKernel) {
  SetDisplayDecimalSeparator('.');
  const TGenerated& g = Generated();
  const TRoddierFrameArray frames = QuickDmFrames();
  const TMultiFrameOptions o = QuickDmOptions();
  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  RunMultiFrameAnalysis(frames, Instrument(), 0, 0, 1, o, pairs, combined, st);
  ASSERT_EQ(pairs.size(), 2u);
  for (const auto& p : pairs) {
    EXPECT_TRUE(p.Used) << p.RejectReason;
    EXPECT_EQ(p.Model, mfmDiffraction);
    EXPECT_FALSE(p.Backend.empty());
    EXPECT_DOUBLE_EQ(p.Diagnostics.PlaneDefocusIntraMm, 2.5);
  }
  EXPECT_EQ(st.Model, mfmDiffraction);
  EXPECT_EQ(st.DmPairs, 2);
  const std::vector<TSynthZernikeTerm> truth = g.truthModel.FitOnMask(
      combined.Mask, (combined.Mask.Width() - 1) / 2.0, (combined.Mask.Height() - 1) / 2.0, g.geometricRadiusPx, 8);
  for (const auto& t : kTruthTerms)
    for (const auto& z : combined.Coefficients)
      if (z.N == t.N && z.M == t.M) {
        double fitted = 0;
        for (const auto& u : truth)
          if (u.N == t.N && u.M == t.M) fitted = u.ValueNm;
        std::printf("DM Z(%d,%2d) truth %7.2f combined %7.2f\n", t.N, t.M, fitted, z.ValueNm);
        EXPECT_NEAR(z.ValueNm, fitted, std::max(3.0, 0.15 * std::fabs(fitted))) << z.Name;
      }
  std::string options;
  ListMultiFrameOptions(options, st.Options);
  EXPECT_NE(options.find("  DM.PairKernel = DM (pair)"), std::string::npos);
}

// The quick diffraction-model pairs on the CPU.
class MultiFrameDmPool : public testing::Test {
 protected:
  void SetUp() override { setenv("RODDIER_FORCE_CPU", "1", 1); }
  void TearDown() override { unsetenv("RODDIER_FORCE_CPU"); }
};

bool SameBits(const TDoubleImage& a, const TDoubleImage& b) {
  return a.Width() == b.Width() && a.Height() == b.Height() &&
         std::memcmp(a.Data(), b.Data(), a.Size() * sizeof(double)) == 0;
}

TEST_F(MultiFrameDmPool, PooledDmPairsGiveTheBitsOfASerialRun) {
  ASSERT_TRUE(DmSolvesStayOnCpu());
  SetDisplayDecimalSeparator('.');
  const TRoddierFrameArray frames = QuickDmFrames();
  const TMultiFrameOptions o = QuickDmOptions();
  TRoddierPairResultArray serialPairs, pooledPairs;
  TWavefrontResult serialCombined, pooledCombined;
  TMultiFrameStatistics serialSt, pooledSt;
  RunMultiFrameAnalysis(frames, Instrument(), 0, 0, 1, o, serialPairs, serialCombined, serialSt, false);
  RunMultiFrameAnalysis(frames, Instrument(), 0, 0, 1, o, pooledPairs, pooledCombined, pooledSt, true);
  ASSERT_EQ(serialPairs.size(), 2u);
  ASSERT_EQ(pooledPairs.size(), 2u);
  EXPECT_EQ(serialSt.DmPairs, 2);
  for (std::size_t i = 0; i < serialPairs.size(); ++i) {
    SCOPED_TRACE(i);
    const TRoddierPairResult &a = serialPairs[i], &b = pooledPairs[i];
    ASSERT_TRUE(a.Used) << a.RejectReason;
    EXPECT_EQ(b.Model, mfmDiffraction);
    EXPECT_TRUE(a.Diagnostics.Improved) << a.Diagnostics.Message;
    ASSERT_EQ(a.Wavefront.Coefficients.size(), b.Wavefront.Coefficients.size());
    for (std::size_t k = 0; k < a.Wavefront.Coefficients.size(); ++k) {
      const double x = a.Wavefront.Coefficients[k].ValueNm, y = b.Wavefront.Coefficients[k].ValueNm;
      EXPECT_EQ(std::memcmp(&x, &y, sizeof x), 0) << k << ": " << x << " " << y;
    }
    EXPECT_TRUE(SameBits(a.Wavefront.RawMap, b.Wavefront.RawMap));
    EXPECT_EQ(a.Diagnostics.ObjectiveFinal, b.Diagnostics.ObjectiveFinal);
    EXPECT_EQ(a.Diagnostics.Evaluations, b.Diagnostics.Evaluations);
  }
  ASSERT_EQ(serialCombined.Coefficients.size(), pooledCombined.Coefficients.size());
  for (std::size_t k = 0; k < serialCombined.Coefficients.size(); ++k)
    EXPECT_EQ(serialCombined.Coefficients[k].ValueNm, pooledCombined.Coefficients[k].ValueNm) << k;
  EXPECT_TRUE(SameBits(serialCombined.RawMap, pooledCombined.RawMap));
  EXPECT_EQ(serialSt.CombinedRmsNm, pooledSt.CombinedRmsNm);
}

// Says "stop" once the model FFTs counted from the start reach the limit, and
// notes the count at that moment.
std::atomic<std::int64_t> gPoolFftsAtStart{0};
std::atomic<std::int64_t> gPoolStopAtFfts{-1};
std::atomic<std::int64_t> gPoolFftsAtRequest{-1};

bool PoolStopCheck() {
  if (gPoolStopAtFfts < 0) return false;
  const std::int64_t done = ProfilerFftCount() - gPoolFftsAtStart;
  if (done < gPoolStopAtFfts) return false;
  std::int64_t unset = -1;
  gPoolFftsAtRequest.compare_exchange_strong(unset, done);
  return true;
}

// A stop ends the pooled pairs inside their solves (counted in model FFTs, not
// seconds): each pair being solved finishes at most its current evaluation,
// the run raises the stop, and the progress counted the pairs solved before.
TEST_F(MultiFrameDmPool, AStopEndsThePooledDmPairsInsideTheirSolves) {
  TTestRun run;
  const TRoddierFrameArray frames = QuickDmFrames();
  const TMultiFrameOptions o = QuickDmOptions();
  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  gPoolStopAtFfts = -1;
  run.Control.SetStopSource(PoolStopCheck);
  gPoolFftsAtStart = ProfilerFftCount();
  RunMultiFrameAnalysis(frames, Instrument(), 0, 0, 1, o, pairs, combined, st, true);
  const std::int64_t whole = ProfilerFftCount() - gPoolFftsAtStart;
  ASSERT_GT(whole, 60);
  EXPECT_NEAR(run.Control.Snapshot().Fraction, 1.0, 1e-12);
  EXPECT_NE(run.Control.Snapshot().Text.find("2 / 2 pairs solved"), std::string::npos) << run.Control.Snapshot().Text;

  run.Control.Reset();
  run.Control.SetStopSource(PoolStopCheck);
  gPoolFftsAtRequest = -1;
  gPoolFftsAtStart = ProfilerFftCount();
  gPoolStopAtFfts = whole / 3;
  EXPECT_THROW(RunMultiFrameAnalysis(frames, Instrument(), 0, 0, 1, o, pairs, combined, st, true), ECalculationStopped);
  ASSERT_GE(gPoolFftsAtRequest.load(), 0) << "no pair asked whether to stop";
  // Each of the two pairs in flight ends its evaluation of two planes, with
  // its gradient: a few transforms each, not the rest of its fit.
  const std::int64_t after = ProfilerFftCount() - gPoolFftsAtStart - gPoolFftsAtRequest;
  EXPECT_LE(after, 2 * 8) << "model FFTs after the stop request";
  EXPECT_LT(gPoolFftsAtRequest.load() + after, whole);
}

TEST(MultiFrameEndToEnd, RunFailures) {
  SetDisplayDecimalSeparator('.');
  const TGenerated& g = Generated();
  TRoddierPairResultArray pairs;
  TWavefrontResult combined;
  TMultiFrameStatistics st;
  // One frame: no pair.
  TRoddierFrameArray one(g.frames.begin(), g.frames.begin() + 1);
  try {
    RunMultiFrameAnalysis(one, Instrument(), 0, 0, 1, Options(), pairs, combined, st);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_EQ(std::string(e.what()),
              "No INTRA/EXTRA pair could be formed. #1 INTRA intra11.fits: no free EXTRA frame left (surplus INTRA)");
  }
  // Frames without images, defocus or usable geometry: every pair fails, the run ends in the combination.
  TRoddierFrameArray blank(2);
  blank[1].Side = 1;
  for (auto& f : blank) f.Image.Assign(64, 64, 0.0);
  try {
    RunMultiFrameAnalysis(blank, TInstrumentParams{}, 0, 0, 1, Options(), pairs, combined, st);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "No valid image pair remains after quality control.");
  }
  ASSERT_EQ(pairs.size(), 1u);
  EXPECT_TRUE(pairs[0].Failed);
  EXPECT_FALSE(pairs[0].RejectReason.empty());
  TMultiFrameOptions bad = Options();
  bad.SORRelaxation = 2;
  EXPECT_THROW(RunMultiFrameAnalysis(g.frames, Instrument(), 0, 0, 1, bad, pairs, combined, st), std::exception);
  EXPECT_THROW(RunMultiFrameAnalysis(g.frames, Instrument(), -1, 0, 1, Options(), pairs, combined, st), std::exception);
}

}  // namespace
