/*
 * Checks the interference picture simulated from a wavefront map in nm, from the random source up
 * to the grey image shown in a control. Flat pupils keep the expected brightness computable by
 * hand as bias * (1 + contrast * cos(phase)), with 127.5 and 0.95 under the default options. The
 * noise tests rely on every new TInterferogramNoise starting the same sequence, whose first number
 * is known. SynthesizeInterferogram called without such an object draws from a source shared by
 * the whole process, so those results depend on earlier calls.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "presentation/ImageControl.h"
#include "presentation/InterferogramUnit.h"
#include "roddier/RoddierCore.h"
#include "tests/presentation/PresentationTestSupport.h"

namespace {

// MT19937 written from the published reference algorithm (init_genrand,
// genrand_int32), as an independent check of the noise source.
class TReferenceMt {
 public:
  // Each word is derived from the one before it in wrapping 32-bit arithmetic. The loop leaves
  // mti_ at 624, so the first Next() renews the whole state before giving a number.
  explicit TReferenceMt(std::uint32_t s) {
    mt_[0] = s;
    for (mti_ = 1; mti_ < 624; ++mti_) mt_[mti_] = 1812433253u * (mt_[mti_ - 1] ^ (mt_[mti_ - 1] >> 30)) + mti_;
  }
  std::uint32_t Next() {
    static const std::uint32_t mag01[2] = {0u, 0x9908b0dfu};
    if (mti_ >= 624) {
      int kk = 0;
      // The state is renewed in place, in three parts that avoid a modulo. Words 0 to 226 combine
      // with words 397 places ahead, which are still old.
      for (; kk < 624 - 397; ++kk) {
        const std::uint32_t y = (mt_[kk] & 0x80000000u) | (mt_[kk + 1] & 0x7fffffffu);
        mt_[kk] = mt_[kk + 397] ^ (y >> 1) ^ mag01[y & 1u];
      }
      // From word 227 on, the partner lies 227 places back and has already been renewed, so this
      // loop must run after the first one. kk is signed, which keeps the negative offset valid.
      for (; kk < 623; ++kk) {
        const std::uint32_t y = (mt_[kk] & 0x80000000u) | (mt_[kk + 1] & 0x7fffffffu);
        mt_[kk] = mt_[kk + (397 - 624)] ^ (y >> 1) ^ mag01[y & 1u];
      }
      // The last word pairs with word 0, already renewed at this point.
      const std::uint32_t y = (mt_[623] & 0x80000000u) | (mt_[0] & 0x7fffffffu);
      mt_[623] = mt_[396] ^ (y >> 1) ^ mag01[y & 1u];
      mti_ = 0;
    }
    std::uint32_t y = mt_[mti_++];
    // These steps scramble the returned copy alone; the stored state is left as it is.
    y ^= (y >> 11);
    y ^= (y << 7) & 0x9d2c5680u;
    y ^= (y << 15) & 0xefc60000u;
    y ^= (y >> 18);
    return y;
  }

 private:
  std::uint32_t mt_[624];
  // Index of the next unused word; 624 means the state is used up.
  std::uint32_t mti_;
};

TEST(InterferogramNoise, MersenneTwisterSeededWithZero) {
  TInterferogramNoise noise;
  TReferenceMt ref(0);
  EXPECT_EQ(noise.Uniform(), 2357136044.0 / 4294967296.0);  // first output for seed 0
  // Drops the first reference number, since the line above has already drawn it from noise;
  // without this the two sequences would be one step apart.
  ref.Next();
  for (int i = 1; i < 2000; ++i) ASSERT_EQ(noise.Uniform(), ref.Next() / 4294967296.0) << i;
  TInterferogramNoise fresh;
  // Amplitudes that are zero, negative or NaN return 0 without drawing. That is why the last call
  // still gets the first number: (2 * 0.5488 - 1) * 10 = 0.976.
  EXPECT_EQ(SymmetricNoise(0, fresh), 0);
  EXPECT_EQ(SymmetricNoise(-1, fresh), 0);
  EXPECT_EQ(SymmetricNoise(std::nan(""), fresh), 0);
  EXPECT_DOUBLE_EQ(SymmetricNoise(10, fresh), (2 * (2357136044.0 / 4294967296.0) - 1) * 10);
}

// Halves go to the even neighbour: 126.5 gives 126 and 127.5 gives 128. Infinities and NaN need
// handling before the conversion, because converting them to an integer is undefined in C++.
TEST(ClampGrey, LimitsAndTiesToEven) {
  const struct {
    double v;
    int g;
  } cases[] = {{-1, 0},      {0, 0},     {0.5, 0},   {1.5, 2},        {126.5, 126},  {127.5, 128},
               {254.6, 255}, {255, 255}, {256, 255}, {HUGE_VAL, 255}, {-HUGE_VAL, 0}};
  for (const auto& c : cases) EXPECT_EQ(ClampGrey(c.v), c.g) << c.v;
  EXPECT_EQ(ClampGrey(std::nan("")), 0);
}

struct TPupil {
  TDoubleImage map;
  TByteMask mask;
};

// The radius equals the distance from the centre to the middle of the outermost samples: n = 201
// gives centre 100 and radius 100. The corners stay outside the mask.
TPupil FlatPupil(int n, double value = 0) {
  const double c = (n - 1) / 2.0;
  return {TDoubleImage(n, n, value), BuildPupilMask(n, n, c, c, n / 2.0 - 0.5, 0)};
}

TEST(Interferogram, TiltGivesStraightEquidistantFringes) {
  const int n = 201;
  const TPupil p = FlatPupil(n);
  TDoubleImage I;
  TInterferogramNoise noise;
  SynthesizeInterferogram(p.map, p.mask, DefaultInterferogramOptions(), I, noise);
  // Straight fringes parallel to the columns: equal values down every column.
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (p.mask[y][x] && p.mask[n / 2][x]) {
        ASSERT_DOUBLE_EQ(I[y][x], I[n / 2][x]);
      }
  // Along the central row: five bright fringes, 0.4 radius apart.
  std::vector<int> peaks;
  double lo = HUGE_VAL, hi = -HUGE_VAL;
  for (int x = 1; x < n - 1; ++x) {
    const double v = I[n / 2][x];
    if (!p.mask[n / 2][x]) continue;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
    // Strictly greater on the left but greater or equal on the right, so two equal samples at a
    // crest count as one peak.
    if (v > I[n / 2][x - 1] && v >= I[n / 2][x + 1]) peaks.push_back(x);
  }
  ASSERT_EQ(peaks.size(), 5u);
  const double radius = 100;  // pupil radius of the mask in samples
  // Five fringes over a diameter of two radii lie 2 / 5 = 0.4 radius apart, here 40 samples, with
  // the middle one on the centre column 100.
  for (std::size_t i = 1; i < peaks.size(); ++i) EXPECT_NEAR(peaks[i] - peaks[i - 1], 0.4 * radius, 1.0);
  EXPECT_EQ(peaks[2], 100);
  // The darkest and brightest values possible with contrast 0.95: 6.375 and 248.625.
  EXPECT_GE(lo, 127.5 * 0.05 - 1e-9);
  EXPECT_LE(hi, 127.5 * 1.95 + 1e-9);
  EXPECT_NEAR(hi, 127.5 * 1.95, 1e-6);
  // Outside: 0.
  EXPECT_EQ(I[0][0], 0);

  // 90 degrees turns the fringes: now equal along every row.
  TInterferogramOptions o = DefaultInterferogramOptions();
  o.TiltAngleDeg = 90;
  // A tolerance is needed below, because the cosine of 90 degrees is not exactly zero in floating
  // point and a trace of tilt across the row remains.
  SynthesizeInterferogram(p.map, p.mask, o, I, noise);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x)
      if (p.mask[y][x] && p.mask[y][n / 2]) {
        ASSERT_NEAR(I[y][x], I[y][n / 2], 1e-9);
      }
}

TEST(Interferogram, PassesClampsAndOutside) {
  // A quarter of the 632.8 nm wavelength gives the phase pi/2. A double pass doubles it to pi,
  // where the cosine is -1 and 127.5 * 0.05 = 6.375 remains.
  const TPupil quarter = FlatPupil(32, 632.8 / 4);
  TInterferogramOptions o = DefaultInterferogramOptions();
  o.TiltFringes = 0;
  TInterferogramNoise noise;
  TDoubleImage I;
  SynthesizeInterferogram(quarter.map, quarter.mask, o, I, noise);
  EXPECT_NEAR(I[16][16], 127.5, 1e-9);  // cos(pi/2) = 0
  o.DoublePass = true;
  SynthesizeInterferogram(quarter.map, quarter.mask, o, I, noise);
  EXPECT_NEAR(I[16][16], 127.5 * (1 - 0.95), 1e-9);

  const TPupil flat = FlatPupil(32);
  o = DefaultInterferogramOptions();
  o.TiltFringes = 0;
  o.Contrast = 1.5;
  SynthesizeInterferogram(flat.map, flat.mask, o, I, noise);
  EXPECT_NEAR(I[16][16], 255, 1e-9);  // contrast used as 1
  o.Bias = -10;
  SynthesizeInterferogram(flat.map, flat.mask, o, I, noise);
  EXPECT_EQ(I[16][16], 0);
  o = DefaultInterferogramOptions();
  o.ZeroOutsideMask = false;
  o.Bias = 300;
  SynthesizeInterferogram(flat.map, flat.mask, o, I, noise);
  EXPECT_EQ(I[0][0], 255);  // bias used clamped to 255

  // Noise -0.1 behaves like 0.1.
  o = DefaultInterferogramOptions();
  o.Noise = -0.1;
  // Two new sources, so both runs see the same numbers and differ in the sign of the noise setting
  // alone.
  TInterferogramNoise a, b;
  TDoubleImage Ia, Ib;
  SynthesizeInterferogram(flat.map, flat.mask, o, Ia, a);
  o.Noise = 0.1;
  SynthesizeInterferogram(flat.map, flat.mask, o, Ib, b);
  EXPECT_EQ(Ia, Ib);
}

TEST(Interferogram, SameSeedSamePictureAndTheSharedSourceMovesOn) {
  const TPupil p = FlatPupil(40);
  TInterferogramOptions o = DefaultInterferogramOptions();
  o.Noise = 0.05;
  TInterferogramNoise a, b;
  TDoubleImage Ia, Ib, Inoiseless;
  SynthesizeInterferogram(p.map, p.mask, o, Ia, a);
  SynthesizeInterferogram(p.map, p.mask, o, Ib, b);
  EXPECT_EQ(Ia, Ib);
  // One draw per masked sample in row order: the first masked sample takes the first number.
  o.Noise = 0;
  // Source a has already moved on, which does not matter here because zero noise adds nothing to
  // the picture.
  SynthesizeInterferogram(p.map, p.mask, o, Inoiseless, a);
  int fx = -1, fy = -1;
  for (int y = 0; y < 40 && fx < 0; ++y)
    for (int x = 0; x < 40; ++x)
      if (p.mask[y][x]) {
        // Setting fx also ends the outer loop, so the search stops at the first masked sample in
        // row order.
        fx = x, fy = y;
        break;
      }
  const double u0 = 2357136044.0 / 4294967296.0;
  // The amplitude is the noise setting times 255, here 12.75, which makes this first deviation
  // about 1.24.
  EXPECT_NEAR(Ia[fy][fx] - Inoiseless[fy][fx], (2 * u0 - 1) * 0.05 * 255, 1e-9);
  // The process-wide source never restarts: two identical calls differ.
  o.Noise = 0.05;
  TDoubleImage J1, J2;
  SynthesizeInterferogram(p.map, p.mask, o, J1);
  SynthesizeInterferogram(p.map, p.mask, o, J2);
  EXPECT_NE(J1, J2);
}

TEST(Interferogram, InvalidInputSentences) {
  const TPupil p = FlatPupil(8);
  TDoubleImage I;
  auto message = [&](const TDoubleImage& map, const TByteMask& mask, TInterferogramOptions o) {
    try {
      SynthesizeInterferogram(map, mask, o, I);
    } catch (const EKelvoError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  const TInterferogramOptions d = DefaultInterferogramOptions();
  EXPECT_EQ(message(TDoubleImage(1, 5, 0.0), TByteMask(1, 5, 1), d),
            "The wavefront must be at least 2 \u00d7 2 pixels.");
  EXPECT_EQ(message(p.map, TByteMask(8, 7, 1), d), "The mask height does not match the wavefront.");
  EXPECT_EQ(message(p.map, TByteMask(7, 8, 1), d), "The mask width does not match the wavefront.");
  TDoubleImage nan = p.map;
  nan[0][0] = std::nan("");  // outside the pupil, still refused
  EXPECT_EQ(message(nan, p.mask, d), "The wavefront contains an invalid NaN or Inf value.");
  EXPECT_EQ(message(p.map, TByteMask(8, 8, 0), d), "The pupil mask is empty.");
  TByteMask one(8, 8, 0);
  one[3][3] = 1;
  EXPECT_EQ(message(p.map, one, d), "The pupil-mask radius cannot be determined.");
  TInterferogramOptions o = d;
  o.WavelengthNm = 0;
  EXPECT_EQ(message(p.map, p.mask, o), "The wavelength for interferogram simulation must be greater than zero.");
  // NaN compares false with everything, so a plain "<= 0" test would let it through.
  o.WavelengthNm = std::nan("");
  EXPECT_EQ(message(p.map, p.mask, o), "The wavelength for interferogram simulation must be greater than zero.");
  // None of the refused calls may have touched the output image.
  EXPECT_TRUE(I.Empty());
}

TEST(GreyImage, SquareCentredAndBlackOutside) {
  TDoubleImage I(4, 4, 100.0);
  TByteMask mask(4, 4, 1);
  mask[0][0] = 0;
  I[0][0] = 50;
  I[3][3] = 300;
  // The square takes the smaller client side, 4, and starts at column (10 - 4) / 2 = 3. Columns 0
  // to 2 and 7 to 9 are border.
  TRgbRaster pic = GreyImagePicture(I, mask, 10, 4, true);
  ASSERT_EQ(pic.Width(), 10);
  for (int x = 0; x < 3; ++x) EXPECT_EQ(pic.Pixel(x, 1), clBlack);
  for (int x = 7; x < 10; ++x) EXPECT_EQ(pic.Pixel(x, 1), clBlack);
  EXPECT_EQ(pic.Pixel(3, 0), clBlack);  // outside the mask
  EXPECT_EQ(pic.Pixel(4, 0), RgbToColor(100, 100, 100));
  EXPECT_EQ(pic.Pixel(6, 3), clWhite);  // 300 clamps to 255
  pic = GreyImagePicture(I, mask, 10, 4, false);
  EXPECT_EQ(pic.Pixel(3, 0), RgbToColor(50, 50, 50));
  // Zero client size: the image's own size.
  pic = GreyImagePicture(I, mask, 0, 0, true);
  EXPECT_EQ(pic.Width(), 4);
  EXPECT_EQ(pic.Height(), 4);
  EXPECT_EQ(pic.Pixel(1, 1), RgbToColor(100, 100, 100));
  // A single pixel: the sample at round(4 * 0.5 - 0.5) = round(1.5) = 2.
  I[2][2] = 77;
  pic = GreyImagePicture(I, mask, 1, 1, true);
  EXPECT_EQ(pic.Pixel(0, 0), RgbToColor(77, 77, 77));
  // Enlarging 4 -> 8: source column round((x + 0.5) / 2 - 0.5): 0,0,1,1,2,2,3,3 with ties to even.
  TDoubleImage ramp(4, 4, 0.0);
  for (int x = 0; x < 4; ++x)
    for (int y = 0; y < 4; ++y) ramp[y][x] = 10 * x;
  pic = GreyImagePicture(ramp, TByteMask(4, 4, 1), 8, 8, true);
  const int expected[8] = {0, 0, 10, 10, 20, 20, 30, 30};
  for (int x = 0; x < 8; ++x) EXPECT_EQ(ColorRed(pic.Pixel(x, 4)), expected[x]) << x;
}

TEST_F(TGuiTest, ResultInterferogramIntoTheControl) {
  const TPupil p = FlatPupil(64);
  TWavefrontResult r;
  r.RawMap = p.map;
  r.Mask = p.mask;
  r.FilteredMap = TDoubleImage(64, 64, 632.8 / 4);
  TImageControl control;
  control.resize(120, 100);
  TInterferogramOptions o = DefaultInterferogramOptions();
  o.TiltFringes = 0;
  // The last argument selects FilteredMap when true and RawMap when false. The two maps differ by
  // a quarter wave, so the grey value tells which one was used.
  RenderInterferogram(r, &control, o, true);
  ASSERT_TRUE(control.HasPicture());
  EXPECT_EQ(control.Picture().width(), 120);
  // The cosine is 0, leaving 127.5, which rounds to the even 128.
  EXPECT_EQ(PixelOf(control.Picture(), 60, 50), RgbToColor(128, 128, 128));  // the filtered quarter wave
  // The square of side 100 starts at column 10 of the 120, so column 5 is border.
  EXPECT_EQ(PixelOf(control.Picture(), 5, 50), clBlack);
  RenderInterferogram(r, &control, o, false);
  EXPECT_EQ(PixelOf(control.Picture(), 60, 50), RgbToColor(249, 249, 249));  // 127.5 * 1.95
  // A failing check leaves the previous picture.
  TWavefrontResult bad = r;
  bad.Mask.Fill(0);
  EXPECT_THROW(RenderInterferogram(bad, &control, o, false), EKelvoError);
  EXPECT_TRUE(control.HasPicture());
}

}  // namespace
