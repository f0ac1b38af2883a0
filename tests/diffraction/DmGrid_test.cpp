// The DM grid against the memory it takes: automatic grids of large discs,
// the precise grid of the SOR forward correction, and the refusal that names
// the memory. Expected grids and memory come from the planning rules worked
// out by hand (smooth sizes 2^a 3^b 5^c 7^d; 13 arrays of 16 N^2 bytes and
// 64 bytes per detector sample pair).
#include <gtest/gtest.h>

#include <string>

#include "diffraction/RoddierDm.h"

namespace {

TInstrumentParams Instrument(double d, double f) {
  TInstrumentParams i;
  i.ApertureMm = d;
  i.FocalLengthMm = f;
  i.WavelengthNm = 550;
  i.PixelSizeUm = 3.76;
  i.Binning = 1;
  return i;
}

TPairGeometry Geometry(double radius) {
  TPairGeometry g;
  g.EffectivePixelUm = 3.76;
  g.DiscRadiusPx = radius;
  return g;
}

struct TMemoryCase {
  int size;
  double d, f, radius;
  bool preciseBeyondLimit;
  double memoryMiB;
  int grid, precise;
  std::string label;
  bool fallback;
  std::string error;
};

class DmGridMemory : public testing::Test {
 protected:
  void SetUp() override { SetDmPowerOfTwoGrid(false); }
  void TearDown() override { SetDmGridMemoryMiBForTesting(-1); }
};

TEST_F(DmGridMemory, LargeDiscsRunWhereTheMemoryHoldsThemAndOnlyWhatDoesNotFitIsRefused) {
  const TMemoryCase cases[] = {
      // A disc of 293 px in 704 x 704 frames (280 mm f/5): precise 4860, fast 2430 (1292 MiB).
      {704, 280, 1400, 146.2766, false, 4000, 2430, 4860, "fast (precise grid 4860 > 2048)", true, ""},
      // The SOR forward correction takes the precise grid (4806 MiB) where it fits ...
      {704, 280, 1400, 146.2766, true, 8000, 4860, 4860, "precise", false, ""},
      // ... and the fast grid where it does not, which it then refuses itself.
      {704, 280, 1400, 146.2766, true, 4000, 2430, 4860, "fast (precise grid 4860: not enough memory)", true, ""},
      {512, 200, 1000, 150, true, 1000, 1792, 3584, "fast (precise grid 3584: not enough memory)", true, ""},
      // Neither fits: the refusal names what the grid would need.
      {1024, 300, 1500, 300, false, 1000, 3528, 7056, "fast (precise grid 7056 > 2048)", true,
       "FFT grid 3528 (also with the fast profile) needs about 2725 MiB of memory, 1000 MiB are available; crop "
       "images, reduce binning or adjust geometry."},
      // The precise grid of a small disc is kept whatever the memory offers beyond it.
      {256, 200, 1000, 60, false, 1000, 1792, 1792, "precise", false, ""},
  };
  for (const TMemoryCase& c : cases) {
    SetDmGridMemoryMiBForTesting(c.memoryMiB);
    TAdvancedOptions o;
    std::string err, label;
    int grid = 0, precise = 0;
    double step = 0;
    bool fallback = false;
    PlanDmFftGrid(err, c.size, c.size, Instrument(c.d, c.f), Geometry(c.radius), o, grid, precise, step, label,
                  fallback, c.preciseBeyondLimit);
    const std::string what = std::to_string(c.size) + " memory " + std::to_string(c.memoryMiB);
    EXPECT_EQ(grid, c.grid) << what;
    EXPECT_EQ(precise, c.precise) << what;
    EXPECT_EQ(label, c.label) << what;
    EXPECT_EQ(fallback, c.fallback) << what;
    EXPECT_EQ(err, c.error) << what;
  }
}

TEST_F(DmGridMemory, EstimateCountsTheArraysAndTheDetectorTables) {
  EXPECT_NEAR(EstimateDmCpuMemoryMiB(2430, 704, 704, 2), 1292.3, 0.05);
  EXPECT_NEAR(EstimateDmCpuMemoryMiB(1024, 256, 256, 1), 208.0 + 4.0, 1e-9);
  SetDmGridMemoryMiBForTesting(123);
  EXPECT_EQ(DmGridMemoryMiB(), 123);
  SetDmGridMemoryMiBForTesting(-1);
  EXPECT_GT(DmGridMemoryMiB(), 0);
}

}  // namespace
