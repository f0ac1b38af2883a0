// The FFT service against a direct discrete Fourier transform written here.
#include <gtest/gtest.h>

#include <cmath>
#include <random>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "imaging/ConfigPaths.h"
#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "tests/support/TestHelpers.h"

namespace {

// Direct separable DFT of `rows` rows of `cols` samples, sign -1 (forward) or +1,
// then multiplied by `scale`.
std::vector<TComplexSample> DirectDft(const std::vector<TComplexSample>& in, int rows, int cols, int sign,
                                      double scale = 1.0) {
  // The exponential splits into a row part and a column part, so this pass transforms each row
  // into tmp and the next one transforms tmp's columns. That takes rows*cols*(cols+rows) terms
  // instead of (rows*cols)^2.
  const double pi = std::acos(-1.0);
  std::vector<TComplexSample> tmp(in.size()), out(in.size());
  for (int y = 0; y < rows; ++y)
    for (int k = 0; k < cols; ++k) {
      TComplexSample s = 0.0;
      // The product k*x is reduced modulo cols before it becomes an angle, which keeps the angle
      // within one turn and so keeps its digits. With cols 128 and k = x = 127 the product 16129
      // leaves 1, so the angle is 1/128 of a turn. The long long keeps large products from
      // overflowing int.
      for (int x = 0; x < cols; ++x)
        s += in[y * cols + x] * std::polar(1.0, sign * 2.0 * pi * double((long long)k * x % cols) / cols);
      tmp[y * cols + k] = s;
    }
  for (int k = 0; k < cols; ++k)
    for (int l = 0; l < rows; ++l) {
      TComplexSample s = 0.0;
      for (int y = 0; y < rows; ++y)
        s += tmp[y * cols + k] * std::polar(1.0, sign * 2.0 * pi * double((long long)l * y % rows) / rows);
      out[l * cols + k] = s * scale;
    }
  return out;
}

// The seed alone decides the samples, so a failing case can be repeated and two calls with the
// same count and seed give equal data.
std::vector<TComplexSample> RandomSamples(std::size_t count, unsigned seed) {
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  std::vector<TComplexSample> v(count);
  for (auto& s : v) s = TComplexSample(u(rng), u(rng));
  return v;
}

// The width comes first, and v is read row by row. The copy runs over v's length, so v must not
// hold more than w*h samples.
TComplexImage ImageOf(const std::vector<TComplexSample>& v, int w, int h) {
  TComplexImage img(w, h);
  std::copy(v.begin(), v.end(), img.Data());
  return img;
}

// The length is taken from b, so a must point to at least that many samples.
double MaxDiff(const TComplexSample* a, const std::vector<TComplexSample>& b) {
  double m = 0;
  for (std::size_t i = 0; i < b.size(); ++i) m = std::max(m, std::abs(a[i] - b[i]));
  return m;
}

TEST(ComplexMath, ForwardAndInverseMatchDirectTransformAcrossAlternatingSides) {
  // Alternating sides make the square cache re-plan at every call; each result
  // must still be the transform of its own input.
  for (int n : {64, 128, 64, 6, 128}) {
    // Side 64 comes back with the same seed, 71, so its second visit repeats the first one's input
    // after the cache has held another side.
    auto in = RandomSamples(std::size_t(n) * n, 7u + n);
    TComplexImage img = ImageOf(in, n, n);
    FFT2D(img, false);
    // The forward transform is not normalised, so its values and their rounding grow with the side
    // and the bound grows along: 6.4e-8 for side 64. The inverse below is divided by n*n and can
    // take a fixed bound.
    EXPECT_LT(MaxDiff(img.Data(), DirectDft(in, n, n, -1)), 1e-9 * n) << "forward, side " << n;
    TComplexImage inv = ImageOf(in, n, n);
    FFT2D(inv, true);
    EXPECT_LT(MaxDiff(inv.Data(), DirectDft(in, n, n, +1, 1.0 / (double(n) * n))), 1e-12) << "inverse, side " << n;
  }
}

TEST(ComplexMath, ForwardThenInverseReturnsTheInput) {
  // 2 is the smallest side that is transformed at all, 15 is odd and 32 is a power of two.
  for (int n : {2, 15, 32}) {
    auto in = RandomSamples(std::size_t(n) * n, 11u);
    TComplexImage img = ImageOf(in, n, n);
    FFT2D(img, false);
    FFT2D(img, true);
    EXPECT_LT(MaxDiff(img.Data(), in), 1e-14 * n) << n;
  }
}

TEST(ComplexMath, ImpulseAndConstantAreEachOthersTransform) {
  const int n = 16;
  TComplexImage img(n, n, TComplexSample(0, 0));
  // At row 0, column 0 all phases are 1, so a single 1 there gives 1 + 0i in each frequency.
  img[0][0] = 1.0;
  FFT2D(img, false);
  for (std::size_t i = 0; i < img.Size(); ++i) {
    EXPECT_NEAR(img.Data()[i].real(), 1.0, 1e-15);
    EXPECT_NEAR(img.Data()[i].imag(), 0.0, 1e-15);
  }
  // The way back sums 256 ones and divides by 256 at the origin. Elsewhere the phases go round
  // full circles and cancel.
  FFT2D(img, true);
  EXPECT_NEAR(img[0][0].real(), 1.0, 1e-15);  // value 1, not N^2
  for (std::size_t i = 1; i < img.Size(); ++i) EXPECT_NEAR(std::abs(img.Data()[i]), 0.0, 1e-15);
}

TEST(ComplexMath, EmptyAndSingleSampleImagesAreLeftAsTheyAre) {
  TComplexImage empty;
  FFT2D(empty, false);
  FFT2D(empty, true);
  EXPECT_TRUE(empty.Empty());
  for (bool inverse : {false, true}) {
    // A one-sample transform is its own input, so the comparison can be exact.
    TComplexImage one(1, 1, TComplexSample(3.5, -2.25));
    FFT2D(one, inverse);
    EXPECT_EQ(one[0][0], TComplexSample(3.5, -2.25));
  }
}

TEST(ComplexMath, NonSquareImageIsRefusedAndUnchanged) {
  auto in = RandomSamples(12, 3u);
  TComplexImage img = ImageOf(in, 3, 4);  // 4 rows of 3
  // A full copy is kept because the refusal has to come before any sample is written.
  const TComplexImage before = img;
  try {
    FFT2D(img, false);
    FAIL() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "FFT2D requires a square grid for compatibility.");
  }
  EXPECT_EQ(img, before);
}

TEST(ComplexMath, SharedBufferFollowsItsCallingOrder) {
  // The inner catch checks the message and throws again, so the outer check still fails when no
  // error comes at all.
  EXPECT_THROW(
      {
        try {
          AcquireFFT2DBuffer(1);
        } catch (const EKelvoError& e) {
          EXPECT_STREQ(e.what(), "FFT2D buffer requires N >= 2.");
          throw;
        }
      },
      EKelvoError);
  // An earlier test in the same process may have left a buffer acquired. After this call the
  // service must hold none, or the missing acquire below would go unnoticed.
  FinaliseFFTService();
  try {
    ExecuteFFT2DBuffer(false);
    FAIL() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "FFT2D buffer not acquired.");
  }
  const int n = 12;
  auto in = RandomSamples(n * n, 5u);
  // The buffer is shared by the whole process, so the lock is held from acquiring it until its
  // last sample has been read.
  TFFTLock lock;
  TComplexSample* buf = AcquireFFT2DBuffer(n);
  std::copy(in.begin(), in.end(), buf);
  ExecuteFFT2DBuffer(false);
  EXPECT_LT(MaxDiff(buf, DirectDft(in, n, n, -1)), 1e-12);
  // The inverse works on what the forward run left in the buffer, without a refill. Getting the
  // input back shows that it divides by n*n = 144.
  ExecuteFFT2DBuffer(true);
  EXPECT_LT(MaxDiff(buf, in), 1e-14);
  EXPECT_EQ(AcquireFFT2DBuffer(n), buf);  // same side: the cache stays
}

TEST(ComplexMath, BufferAllocationFailuresLeaveNothingBehind) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "the address sanitizer aborts on impossible allocations";
#endif
  // 2^20 squared is 2^40 samples of 16 bytes, or 2^44 bytes, which is the 16777216 MiB in the
  // message. The count is far beyond int, so the sizes have to be worked out in a wider type.
  const int n = 1 << 20;  // 16 TiB
  try {
    AcquireFFT2DBuffer(n);
    FAIL() << "no error";
  } catch (const EOutOfMemory& e) {
    EXPECT_STREQ(e.what(), "FFTW 2D buffer allocation failed (1048576 x 1048576, 16777216 MiB).");
  }
  // A failed acquire must leave no buffer to execute on, even when an earlier test had acquired
  // one of a possible size.
  EXPECT_THROW(ExecuteFFT2DBuffer(false), EKelvoError);
  TFFTRectPlan plan;
  try {
    FFTRectCreate(plan, n, n);
    FAIL() << "no error";
  } catch (const EOutOfMemory& e) {
    EXPECT_STREQ(e.what(), "FFTRectCreate: buffer allocation failed");
  }
  EXPECT_EQ(plan.Buffer, nullptr);
  EXPECT_EQ(plan.Width, 0);
}

TEST(ComplexMath, RectangularPlanIsUnnormalisedAndMatchesDirectTransform) {
  // The sides differ so that a mix-up of width and height changes the result. DirectDft takes the
  // rows first, hence h before w below.
  const int w = 6, h = 4;
  TFFTRectPlan plan;
  FFTRectCreate(plan, w, h);
  ASSERT_NE(plan.Buffer, nullptr);
  EXPECT_EQ(plan.Width, w);
  EXPECT_EQ(plan.Height, h);
  auto in = RandomSamples(w * h, 9u);
  std::copy(in.begin(), in.end(), plan.Buffer);
  FFTRectExecute(plan, false);
  EXPECT_LT(MaxDiff(plan.Buffer, DirectDft(in, h, w, -1)), 1e-12);
  FFTRectExecute(plan, true);
  // Neither direction is normalised here, so there and back multiplies the input by w*h = 24,
  // unlike FFT2D, which returns the input itself.
  std::vector<TComplexSample> scaled(in);
  for (auto& s : scaled) s *= double(w * h);
  EXPECT_LT(MaxDiff(plan.Buffer, scaled), 1e-12);
  FFTRectFree(plan);
  EXPECT_EQ(plan.Buffer, nullptr);
  EXPECT_EQ(plan.ForwardPlan, nullptr);
  EXPECT_EQ(plan.Width, 0);
  // The freed record has to be recognised as not created, so that executing it ends in an error
  // rather than in released memory.
  try {
    FFTRectExecute(plan, false);
    FAIL() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "FFTRectExecute: plan not created");
  }
}

// Columns outside the band are zero, so the band transform is the 2-D DFT.
TEST(ComplexMath, BandPlanMatchesDirectTransformOfTheZeroPaddedBlock) {
  const int n = 8, first = 3, count = 3;
  TFFTBandPlan plan;
  FFTBandCreate(plan, n, first, count);
  ASSERT_NE(plan.Buffer, nullptr);
  EXPECT_EQ(plan.N, n);
  auto in = RandomSamples(n * n, 11u);
  // Columns 3, 4 and 5 keep their samples. The others are cleared in the common input, since the
  // direct transform reads all columns and both sides must see the same block.
  for (int j = 0; j < n; ++j)
    for (int k = 0; k < n; ++k)
      if (k < first || k >= first + count) in[j * n + k] = TComplexSample(0.0, 0.0);
  std::copy(in.begin(), in.end(), plan.Buffer);
  FFTBandExecute(plan);
  EXPECT_LT(MaxDiff(plan.Buffer, DirectDft(in, n, n, -1)), 1e-12);
  FFTBandFree(plan);
  EXPECT_EQ(plan.Buffer, nullptr);
  EXPECT_EQ(plan.RowPlan, nullptr);
  try {
    FFTBandExecute(plan);
    FAIL() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "FFTBandExecute: plan not created");
  }
  // In turn: a side below 2, a band starting before column 0, a band reaching column 8 of a grid
  // that ends at 7, and an empty band.
  for (auto [size, from, columns] :
       {std::tuple{1, 0, 1}, std::tuple{8, -1, 2}, std::tuple{8, 7, 2}, std::tuple{8, 0, 0}}) {
    try {
      FFTBandCreate(plan, size, from, columns);
      FAIL() << "no error for " << size << " " << from << " " << columns;
    } catch (const EKelvoError& e) {
      EXPECT_STREQ(e.what(), "FFTBandCreate: invalid band");
    }
    EXPECT_EQ(plan.Buffer, nullptr);
  }
}

// Rows outside the band are zero: the pupil transform is the 2-D DFT of the
// block, for any FFTW thread count, and the way back over all columns and the
// band's rows equals the unscaled inverse DFT on those rows.
TEST(ComplexMath, PupilPlanMatchesDirectTransformsBothWays) {
  const int n = 12, first = 2, count = 5;
  for (int threads : {1, 3}) {
    TFFTPupilPlan plan;
    // The flag asks for the way back as well. A plan made without it, as further down, can run
    // forward but refuses the backward call.
    FFTPupilCreate(plan, n, first, count, true, threads);
    ASSERT_NE(plan.Input, nullptr);
    auto in = RandomSamples(n * n, 5u);
    for (int j = 0; j < n; ++j)
      if (j < first || j >= first + count)
        for (int k = 0; k < n; ++k) in[j * n + k] = TComplexSample(0.0, 0.0);
    std::copy(in.begin(), in.end(), plan.Input);
    FFTPupilExecute(plan);
    EXPECT_LT(MaxDiff(plan.Output, DirectDft(in, n, n, -1)), 1e-12) << threads;
    // The input is kept: a second run gives the same output.
    for (int i = 0; i < n * n; ++i) EXPECT_EQ(plan.Input[i], in[static_cast<std::size_t>(i)]);
    // Here all rows are filled, unlike the forward input: the backward transform needs the whole
    // grid, and the band limits just which rows of its result count.
    const auto back = RandomSamples(n * n, 9u);
    std::copy(back.begin(), back.end(), plan.Back);
    FFTPupilExecuteBackward(plan);
    const auto want = DirectDft(back, n, n, +1);
    // The result replaces the contents of Back. Rows 2 to 6 are compared; the other rows are no
    // part of the promise.
    double worst = 0;
    for (int j = first; j < first + count; ++j)
      for (int k = 0; k < n; ++k) worst = std::max(worst, std::abs(plan.Back[j * n + k] - want[j * n + k]));
    EXPECT_LT(worst, 1e-12) << threads;
    FFTPupilFree(plan);
    EXPECT_EQ(plan.Input, nullptr);
  }
  TFFTPupilPlan plan;
  try {
    FFTPupilExecute(plan);
    FAIL() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "FFTPupilExecute: plan not created");
  }
  // The band is the whole grid and valid, so the error below can come from nothing but the
  // backward plans that were not asked for.
  FFTPupilCreate(plan, 8, 0, 8);
  try {
    FFTPupilExecuteBackward(plan);
    FAIL() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "FFTPupilExecuteBackward: plan not created");
  }
  FFTPupilFree(plan);
  for (auto [size, from, rows] :
       {std::tuple{1, 0, 1}, std::tuple{8, -1, 2}, std::tuple{8, 7, 2}, std::tuple{8, 0, 0}}) {
    try {
      FFTPupilCreate(plan, size, from, rows);
      FAIL() << "no error for " << size << " " << from << " " << rows;
    } catch (const EKelvoError& e) {
      EXPECT_STREQ(e.what(), "FFTPupilCreate: invalid band");
    }
    EXPECT_EQ(plan.Input, nullptr);
  }
}

// The shared pupil input: a caller with other cells finds the previous
// caller's cells cleared, so its transform is that of its own cells only.
TEST(ComplexMath, SharedPupilInputClearsTheCellsOfThePreviousCaller) {
  const int n = 10;
  TFFTLock lock;
  // A cell is row * n + column, so 23 is row 2, column 3. The two lists have no cell in common, so
  // a sample left over from a would show up in b's transform.
  const std::vector<int> a = {23, 24, 35, 46}, b = {44, 45, 56};
  TComplexSample* in = AcquireFFT2DPupilInput(n, a);
  for (int c : a) in[c] = TComplexSample(1.0, -2.0);
  (void)ExecuteFFT2DPupil();
  in = AcquireFFT2DPupilInput(n, b);
  std::vector<TComplexSample> want(n * n, TComplexSample(0.0, 0.0));
  // The same value goes into the input and the expected grid. It depends on the cell, 0.5 + 11i
  // for cell 44 and 0.5 + 11.25i for 45, so swapped cells would be noticed.
  for (int c : b) in[c] = want[static_cast<std::size_t>(c)] = TComplexSample(0.5, 0.25 * c);
  EXPECT_LT(MaxDiff(ExecuteFFT2DPupil(), DirectDft(want, n, n, -1)), 1e-12);
  // Cells outside the band planned for the first caller: planned again.
  const std::vector<int> far = {91, 2};
  in = AcquireFFT2DPupilInput(n, far);
  // Cell 91 is in row 9 and cell 2 in row 0, given in falling order: the list need not be sorted,
  // and the new band spans the grid from first to last row.
  std::fill(want.begin(), want.end(), TComplexSample(0.0, 0.0));
  for (int c : far) in[c] = want[static_cast<std::size_t>(c)] = TComplexSample(-1.0, 3.0);
  EXPECT_LT(MaxDiff(ExecuteFFT2DPupil(), DirectDft(want, n, n, -1)), 1e-12);
  try {
    // The grid of side 10 has cells 0 to 99, so 100 is the first one outside.
    AcquireFFT2DPupilInput(n, {100});
    FAIL() << "no error";
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "FFT2D pupil cell outside the grid.");
  }
}

TEST(ComplexMath, SmoothSizesHaveOnlySmallFactors) {
  struct TCase {
    int n, largest, want;
  };
  // The result is the smallest even size from n upwards with no prime factor above the limit. 1040
  // contains 13, so it becomes 1050 = 2 x 3 x 5^2 x 7 when 7 is allowed and 1080 = 2^3 x 3^3 x 5
  // when it is not. 2048 already fits and stays; 1 becomes 2.
  for (const TCase& c : {TCase{1, 5, 2}, TCase{1040, 5, 1080}, TCase{1040, 7, 1050}, TCase{1784, 7, 1792},
                         TCase{1025, 5, 1080}, TCase{97, 7, 98}, TCase{97, 5, 100}, TCase{2048, 5, 2048}}) {
    EXPECT_EQ(NextSmoothFftSize(c.n, c.largest), c.want) << c.n << " " << c.largest;
    EXPECT_TRUE(IsSmoothFftSize(c.want, c.largest));
  }
  EXPECT_FALSE(IsSmoothFftSize(1050, 5));  // 2 x 3 x 5^2 x 7
  EXPECT_FALSE(IsSmoothFftSize(135, 5));   // odd
  // Sizes from 1 to 2^30 are accepted; these are the first values beyond either end.
  EXPECT_THROW(NextSmoothFftSize(0, 5), EKelvoError);
  EXPECT_THROW(NextSmoothFftSize((1 << 30) + 1, 5), EKelvoError);
}

TEST(ComplexMath, RectangularPlanRefusesSidesBelowTwoWithClearedRecord) {
  for (auto [w, h] : {std::pair{1, 8}, std::pair{8, 1}, std::pair{0, 0}, std::pair{-3, 4}}) {
    TFFTRectPlan plan;
    // Stale values are put in first, so the zeros below prove that the record is cleared even when
    // the size is refused.
    plan.Width = 99;
    plan.Height = 77;
    try {
      FFTRectCreate(plan, w, h);
      FAIL() << "no error for " << w << " x " << h;
    } catch (const EKelvoError& e) {
      EXPECT_STREQ(e.what(), "FFTRectCreate: size must be >= 2");
    }
    EXPECT_EQ(plan.Width, 0);
    EXPECT_EQ(plan.Height, 0);
    EXPECT_EQ(plan.Buffer, nullptr);
  }
}

TEST(ComplexMath, ThreadCountIsClampedAndTransformsStayRight) {
  EXPECT_EQ(SetFFTThreads(0), 1);
  EXPECT_EQ(GetFFTThreads(), 1);
  // Without FFTW's thread support the count stays at 1 whatever is asked for; with it, 100 is cut
  // to 64.
  const int top = EnsureFFTWThreads() ? 64 : 1;
  EXPECT_EQ(SetFFTThreads(100), top);
  EXPECT_EQ(GetFFTThreads(), top);
  EXPECT_EQ(SetFFTThreads(-5), 1);
  EXPECT_EQ(SetFFTThreads(3), EnsureFFTWThreads() ? 3 : 1);
  const int n = 32;
  auto in = RandomSamples(n * n, 21u);
  TComplexImage img = ImageOf(in, n, n);
  FFT2D(img, false);
  EXPECT_LT(MaxDiff(img.Data(), DirectDft(in, n, n, -1)), 1e-11);
  // The count belongs to the whole process, so it goes back to 1 for the tests that follow.
  EXPECT_EQ(SetFFTThreads(1), 1);
}

TEST(ComplexMath, WisdomRoundTripAndMissingOrEmptyFiles) {
  TTempDir dir;
  TComplexImage img(24, 24, TComplexSample(1, 0));
  FFT2D(img, false);  // something for FFTW to remember
  const std::string file = dir.File(FFTWWisdomFileName);
  ASSERT_TRUE(ExportFFTWWisdom(file));
  // Searching backwards from position 0 can match at the very start alone, so this is a prefix
  // test.
  const std::string text = ReadWholeFile(file);
  EXPECT_EQ(text.rfind("(fftw-3", 0), 0u) << text.substr(0, 40);
  EXPECT_FALSE(FileExists(file + ".tmp"));
  EXPECT_TRUE(ImportFFTWWisdom(file));

  // An import that finds nothing usable returns false, so a program can start without wisdom. A
  // failed export, at the end, throws.
  EXPECT_FALSE(ImportFFTWWisdom(dir.File("missing.wisdom")));
  EXPECT_FALSE(ImportFFTWWisdom(dir.Path()));  // a folder is no file
  WriteWholeFile(dir.File("empty.wisdom"), "");
  EXPECT_FALSE(ImportFFTWWisdom(dir.File("empty.wisdom")));
  WriteWholeFile(dir.File("junk.wisdom"), "this is not wisdom");
  EXPECT_FALSE(ImportFFTWWisdom(dir.File("junk.wisdom")));

  EXPECT_THROW(ExportFFTWWisdom(dir.File("no/such/folder/w.wisdom")), EKelvoError);
}

// A transform the wisdom has not measured is estimated (no timing runs) and
// waits; writing the wisdom measures it, and the same transform planned again
// comes from the measured wisdom. Sizes no other test plans.
TEST(ComplexMath, UnmeasuredTransformsAreMeasuredWhenTheWisdomIsWritten) {
  const int n = 18, first = 1, count = 4;
  auto in = RandomSamples(n * n, 31u);
  for (int j = 0; j < n; ++j)
    if (j < first || j >= first + count)
      for (int k = 0; k < n; ++k) in[j * n + k] = TComplexSample(0.0, 0.0);
  // The plan is made and freed within each call, so the second call has to plan again and shows
  // where that plan comes from.
  auto transformOnce = [&] {
    TFFTPupilPlan plan;
    FFTPupilCreate(plan, n, first, count, true, 1);
    std::copy(in.begin(), in.end(), plan.Input);
    FFTPupilExecute(plan);
    const double error = MaxDiff(plan.Output, DirectDft(in, n, n, -1));
    FFTPupilFree(plan);
    return error;
  };
  // Other tests in the process may have left transforms waiting, so the new ones are counted from
  // this value. The export then clears them all, which is why zero is expected after it.
  const int waiting = FFTPlansAwaitingMeasurement();
  EXPECT_LT(transformOnce(), 1e-12);
  EXPECT_EQ(FFTPlansAwaitingMeasurement(), waiting + 4);  // rows, columns, and both ways back
  TTempDir dir;
  ASSERT_TRUE(ExportFFTWWisdom(dir.File("measured.wisdom")));
  EXPECT_EQ(FFTPlansAwaitingMeasurement(), 0);
  EXPECT_LT(transformOnce(), 1e-12);
  EXPECT_EQ(FFTPlansAwaitingMeasurement(), 0);

  // Measured at once when asked: nothing waits.
  setenv("RODDIER_FFT_MEASURE_NOW", "1", 1);
  TFFTRectPlan rect;
  FFTRectCreate(rect, 22, 14);
  // The switch is removed before the next plan. 26 x 14 is a new size, so its forward and backward
  // transforms, two in all, wait again.
  unsetenv("RODDIER_FFT_MEASURE_NOW");
  EXPECT_EQ(FFTPlansAwaitingMeasurement(), 0);
  FFTRectFree(rect);
  FFTRectCreate(rect, 26, 14);
  EXPECT_EQ(FFTPlansAwaitingMeasurement(), 2);
  FFTRectFree(rect);
}

TEST(ComplexMath, PowerOfTwoHelpers) {
  struct Case {
    int n, next;
  };
  // A power of two is returned unchanged, up to 2^30, the largest that fits an int. One more would
  // need 2^31 and is refused below as an overflow.
  for (Case c : {Case{1, 1}, Case{2, 2}, Case{3, 4}, Case{5, 8}, Case{1000, 1024}, Case{1 << 30, 1 << 30}})
    EXPECT_EQ(NextPowerOfTwo(c.n), c.next) << c.n;
  for (int bad : {0, -1}) {
    try {
      NextPowerOfTwo(bad);
      FAIL();
    } catch (const EKelvoError& e) {
      EXPECT_STREQ(e.what(), "FFT dimension must be positive.");
    }
  }
  try {
    NextPowerOfTwo((1 << 30) + 1);
    FAIL();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "FFT dimension overflow.");
  }
  for (int n : {1, 2, 64, 1 << 30}) EXPECT_TRUE(IsPowerOfTwo(n)) << n;
  // The last value is the smallest int, written as a difference because its magnitude does not fit
  // an int literal. It has a single bit set, so a test of the bits without one of the sign would
  // accept it.
  for (int n : {0, -2, 3, 6, 1000, -2147483647 - 1}) EXPECT_FALSE(IsPowerOfTwo(n)) << n;
}

TEST(ComplexMath, AllocComplexImageKeepsOldSamplesAndZeroesNewOnes) {
  TComplexImage img(2, 2);
  img[0][0] = {1, 1};
  img[0][1] = {2, 2};
  img[1][0] = {3, 3};
  img[1][1] = {4, 4};
  // From 2 x 2 to 3 wide and 1 high, samples keep their row and column, not their place in memory:
  // the third sample is a new zero and not the {3, 3} that followed in the old layout. Row 1 is
  // dropped.
  AllocComplexImage(img, 3, 1);
  ASSERT_EQ(img.Width(), 3);
  ASSERT_EQ(img.Height(), 1);
  EXPECT_EQ(img[0][0], TComplexSample(1, 1));
  EXPECT_EQ(img[0][1], TComplexSample(2, 2));
  EXPECT_EQ(img[0][2], TComplexSample(0, 0));
  const TComplexImage before = img;
  try {
    AllocComplexImage(img, -1, 2);
    FAIL();
  } catch (const EKelvoError& e) {
    EXPECT_STREQ(e.what(), "Negative complex image dimension.");
  }
  EXPECT_EQ(img, before);
  AllocComplexImage(img, 0, 5);
  EXPECT_TRUE(img.Empty());
  // The cosine of the rounded pi/2 is about 6e-17 and not zero, so the real part needs a
  // tolerance.
  const TComplexSample p = ComplexFromPolar(2.0, std::acos(-1.0) / 2);
  EXPECT_NEAR(p.real(), 0.0, 1e-15);
  EXPECT_DOUBLE_EQ(p.imag(), 2.0);
}

TEST(ComplexMath, TransformsFromTwoThreadsRunOneAfterAnother) {
  // Each thread checks its own results: a transform that saw the other thread's
  // plan or buffer would come out wrong.
  auto work = [](int n, unsigned seed, int* failures) {
    // Each thread has its own input, reference and failure counter. The counters are read after
    // both joins, so they need no lock.
    auto in = RandomSamples(std::size_t(n) * n, seed);
    const auto want = DirectDft(in, n, n, -1);
    for (int i = 0; i < 15; ++i) {
      TComplexImage img = ImageOf(in, n, n);
      FFT2D(img, false);
      if (MaxDiff(img.Data(), want) > 1e-10) ++*failures;
      // FFT2D above guards itself, but here the caller fills and reads the shared buffer, so it
      // must hold the lock across acquire, copy, execute and comparison.
      TFFTLock lock;
      TComplexSample* buf = AcquireFFT2DBuffer(n);
      std::copy(in.begin(), in.end(), buf);
      ExecuteFFT2DBuffer(false);
      if (MaxDiff(buf, want) > 1e-10) ++*failures;
    }
  };
  int f1 = 0, f2 = 0;
  // With sides 16 and 20 each thread needs a different plan from the other's, so a missing lock
  // would show as a wrong result.
  std::thread a(work, 16, 1u, &f1), b(work, 20, 2u, &f2);
  a.join();
  b.join();
  EXPECT_EQ(f1, 0);
  EXPECT_EQ(f2, 0);
}

// GPU-FFT mode through a stand-in dispatch that scripts the choices.
struct TScriptedGpu {
  // The dispatch calls plain functions that carry no object, so the script and the log are static
  // and have to be reset before each test.
  static inline std::vector<int> choices;
  static inline std::size_t next = 0;
  static inline bool gpuSucceeds = true;
  static inline std::vector<std::pair<int, bool>> recorded;  // (choice, success)
  static inline int chooseCalls = 0;
  static inline bool lastRequireFP64 = false;
  static int Choose(int nx, int ny, bool, bool requireFP64, int minPixels) {
    ++chooseCalls;
    lastRequireFP64 = requireFP64;
    EXPECT_EQ(nx, ny);
    EXPECT_EQ(minPixels, GpuFftMinPixels);
    // at() throws when the service asks more often than the script has choices, so a surplus call
    // cannot pass unseen.
    return choices.at(next++);
  }
  static bool Transform(int nx, int ny, bool, TComplexSample* data, std::string& err) {
    if (!gpuSucceeds) {
      err = "scripted failure";
      for (int i = 0; i < nx * ny; ++i) data[i] = {-1, -1};  // must not reach the image
      return false;
    }
    for (int i = 0; i < nx * ny; ++i) data[i] = {42, 0};  // recognisable "GPU" result
    return true;
  }
  static void Record(int, int, bool, int choice, bool success, double ms) {
    EXPECT_GE(ms, 0.0);
    recorded.push_back({choice, success});
  }
};

class ComplexMathGpuMode : public ::testing::Test {
 protected:
  void SetUp() override {
    TScriptedGpu::choices.clear();
    TScriptedGpu::next = 0;
    TScriptedGpu::gpuSucceeds = true;
    TScriptedGpu::recorded.clear();
    TScriptedGpu::chooseCalls = 0;
    InstallGpuFftDispatch({TScriptedGpu::Choose, TScriptedGpu::Transform, TScriptedGpu::Record});
  }
  void TearDown() override {
    // Mode and dispatch are both process-wide. Undoing them here keeps later tests on FFTW.
    SetGpuFftModeForTesting(-1);
    InstallGpuFftDispatch({nullptr, nullptr, nullptr});
  }
};

TEST_F(ComplexMathGpuMode, OffByDefaultSoTheGpuIsNeverAsked) {
  EXPECT_EQ(ActiveGpuFftMode(), 0);
  TComplexImage img(8, 8, TComplexSample(1, 0));
  FFT2D(img, false);
  EXPECT_EQ(TScriptedGpu::chooseCalls, 0);
}

TEST_F(ComplexMathGpuMode, EachChoiceProducesTheRightResultAndRecord) {
  SetGpuFftModeForTesting(1);
  const int n = 8;
  auto in = RandomSamples(n * n, 4u);
  const auto cpu = DirectDft(in, n, n, -1);
  // choice, GPU succeeds, result expected from the GPU, record expected
  struct Step {
    int choice;
    bool ok;
    bool gpuResult;
    bool recorded;
  };
  const Step steps[] = {
      {2, true, false, true},   // warm-up: result discarded, FFTW computes
      {3, true, true, true},    // GPU timing: GPU result used
      {4, true, false, true},   // CPU timing
      {1, true, true, true},    // GPU
      {0, true, false, false},  // CPU
      {1, false, false, true},  // GPU fails: FFTW computes
      {3, false, false, true},  // timing fails
  };
  for (const Step& s : steps) {
    // One choice per step means that the service may ask once for each transform.
    TScriptedGpu::choices = {s.choice};
    TScriptedGpu::next = 0;
    TScriptedGpu::gpuSucceeds = s.ok;
    TScriptedGpu::recorded.clear();
    TComplexImage img = ImageOf(in, n, n);
    FFT2D(img, false);
    if (s.gpuResult)
      EXPECT_EQ(img[3][5], TComplexSample(42, 0)) << "choice " << s.choice;
    else
      EXPECT_LT(MaxDiff(img.Data(), cpu), 1e-12) << "choice " << s.choice;
    // This has to stop the test on a mismatch, because the record's first entry is read next.
    ASSERT_EQ(TScriptedGpu::recorded.size(), s.recorded ? 1u : 0u) << "choice " << s.choice;
    if (s.recorded) {
      EXPECT_EQ(TScriptedGpu::recorded[0].first, s.choice);
      // Choice 4 times the FFTW run, so its success does not depend on the GPU.
      EXPECT_EQ(TScriptedGpu::recorded[0].second, s.choice == 4 ? true : s.ok);
    }
  }
  EXPECT_TRUE(TScriptedGpu::lastRequireFP64);
  // Mode 1 demanded double precision from the GPU; mode 2 drops that demand, which the flag passed
  // to Choose shows.
  SetGpuFftModeForTesting(2);
  TScriptedGpu::choices = {0};
  TScriptedGpu::next = 0;
  TComplexImage img = ImageOf(in, n, n);
  FFT2D(img, false);
  EXPECT_FALSE(TScriptedGpu::lastRequireFP64);
}

TEST_F(ComplexMathGpuMode, SmallAndNonSquareImagesNeverReachTheGpu) {
  SetGpuFftModeForTesting(1);
  TComplexImage one(1, 1, TComplexSample(2, 3));
  FFT2D(one, false);
  EXPECT_EQ(one[0][0], TComplexSample(2, 3));
  TComplexImage empty;
  FFT2D(empty, true);
  // The square check has to come before the GPU choice, so the count below stays zero for this
  // image as well as for the two trivial ones.
  TComplexImage odd(3, 4);
  EXPECT_THROW(FFT2D(odd, false), EKelvoError);
  EXPECT_EQ(TScriptedGpu::chooseCalls, 0);
}

}  // namespace
