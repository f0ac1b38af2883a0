/*
 * Follows the annular Zernike code from single radial polynomials up to the wavefront fit. A mask
 * and a list of (n, m) indices yield a basis whose rows are orthonormal over the mask's samples.
 * The fit projects a map onto these rows and builds a modal and a filtered map from the
 * coefficients, with the removal flags deciding what enters the filtered one. RefilterWavefront
 * and ApplyAutocollimation then work on a finished result. Bases are shared through a process-wide
 * cache, so the tests that count hits or compare contexts clear it first. Expected values come
 * mainly from closed forms and from maps made of known basis rows.
 */
#include "roddier/RoddierZernike.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "imaging/KelvoErrors.h"
#include "roddier/RoddierCore.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierProfiler.h"

namespace {

TEST(ZernikeModes, IndexListCountsAndNames) {
  TIntArray n, m;
  int count = 0;
  ZernikeIndexList(4, n, m, count);
  ASSERT_EQ(count, 15);
  // Order n holds n + 1 modes with m from -n to n in steps of 2, so mode (n, m) sits at n (n + 1)
  // / 2 + (n + m) / 2. For (4, 0) that is 10 + 2 = 12. Orders 0 to 4 together give 15 modes, and 0
  // to 8 give 45.
  EXPECT_EQ(n[12], 4);
  EXPECT_EQ(m[12], 0);
  EXPECT_EQ(ZernikeModeName(n[12], m[12]), "Spherical aberration");
  const int expN[] = {0, 1, 1, 2, 2, 2, 3, 3, 3, 3};
  const int expM[] = {0, -1, 1, -2, 0, 2, -3, -1, 1, 3};
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(n[i], expN[i]);
    EXPECT_EQ(m[i], expM[i]);
  }
  // A negative order gives an empty list and is not an error at this level.
  ZernikeIndexList(-1, n, m, count);
  EXPECT_EQ(count, 0);
  EXPECT_EQ(ZernikeModeCount(8), 45);
  EXPECT_EQ(ZernikeModeCount(-2), 0);
  struct TName {
    int n, m;
    const char* name;
  };
  const TName names[] = {{0, 0, "Piston"},
                         {1, -1, "Tilt Y"},
                         {1, 1, "Tilt X"},
                         {2, -2, "Astigmatism 45 deg"},
                         {2, 0, "Defocus"},
                         {2, 2, "Astigmatism 0 deg"},
                         {3, -3, "Trefoil Y"},
                         {3, -1, "Coma Y"},
                         {3, 1, "Coma X"},
                         {3, 3, "Trefoil X"},
                         {4, 0, "Spherical aberration"},
                         {4, -2, "Z(4,-2)"},
                         {5, 1, "Z(5,1)"}};
  for (const TName& t : names) EXPECT_EQ(ZernikeModeName(t.n, t.m), t.name);
}

TEST(ZernikeModes, RadialPolynomialsAndValues) {
  EXPECT_EQ(Factorial(-1), 0.0);
  EXPECT_EQ(Factorial(0), 1.0);
  EXPECT_EQ(Factorial(1), 1.0);
  EXPECT_EQ(Factorial(10), 3628800.0);
  for (double r : {0.0, 0.3, 0.77, 1.0}) {
    EXPECT_NEAR(RadialZernike(2, 0, r), 2 * r * r - 1, 1e-14);
    EXPECT_NEAR(RadialZernike(4, 0, r), 6 * std::pow(r, 4) - 6 * r * r + 1, 1e-14);
    EXPECT_NEAR(RadialZernike(3, 1, r), 3 * r * r * r - 2 * r, 1e-14);
    // These pairs are not valid radial indices: n - m is odd, m exceeds n, or m is negative. The
    // functions answer 0 for them and do not throw.
    EXPECT_EQ(RadialZernike(3, 2, r), 0.0);
    EXPECT_EQ(RadialZernikeRecurrence(3, 2, r), 0.0);
    EXPECT_EQ(RadialZernike(2, 4, r), 0.0);
    EXPECT_EQ(RadialZernikeRecurrence(2, -2, r), 0.0);
  }
  // Starting at n % 2 and stepping by 2 keeps n - m even, so only valid pairs are compared. The
  // two functions serve as a check on each other.
  for (int n = 0; n <= 12; ++n)
    for (int m = n % 2; m <= n; m += 2)
      for (double r : {0.0, 0.25, 0.5, 0.9, 1.0})
        EXPECT_NEAR(RadialZernikeRecurrence(n, m, r), RadialZernike(n, m, r), 1e-10) << n << " " << m << " " << r;
  // Each valid radial polynomial equals 1 at the rim.
  for (int n = 0; n <= 20; ++n)
    for (int m = n % 2; m <= n; m += 2) EXPECT_NEAR(RadialZernike(n, m, 1.0), 1.0, 1e-9) << n << " " << m;
  const double rho = 0.6, th = 0.7;
  // The factors give unit RMS over the full disc: sqrt(n + 1) for m = 0 and sqrt(2 (n + 1))
  // otherwise. That is 2 for n = 1, sqrt 3 for (2, 0) and sqrt 8 for (3, -3). A negative m takes
  // the sine and a positive one the cosine.
  EXPECT_NEAR(ZernikeValue(1, -1, rho, th), 2 * rho * std::sin(th), 1e-14);
  EXPECT_NEAR(ZernikeValue(1, 1, rho, th), 2 * rho * std::cos(th), 1e-14);
  EXPECT_NEAR(ZernikeValue(2, 0, rho, th), std::sqrt(3.0) * (2 * rho * rho - 1), 1e-14);
  EXPECT_NEAR(ZernikeValue(3, -3, rho, th), std::sqrt(8.0) * rho * rho * rho * std::sin(3 * th), 1e-14);
}

TEST(ZernikeBasis, OrthonormalOnAnnuliOfSeveralObstructions) {
  TIntArray n, m;
  int count = 0;
  ZernikeIndexList(6, n, m, count);
  for (double obstruction : {0.0, 0.25, 0.5, 0.7}) {
    const TByteMask mask = BuildPupilMask(81, 81, 40, 40, 38, 38 * obstruction);
    TZernikeBasisContext c;
    int singular = -1;
    ASSERT_EQ(BuildZernikeBasis(81, 81, mask, n, m, c, singular), kZernikeBasisBuilt) << obstruction;
    EXPECT_EQ(c.SampleCount, static_cast<int>(MaskPixelCount(mask)));
    EXPECT_DOUBLE_EQ(c.CentreX, 40.0);
    double worst = 0;
    // The mean product of two rows must be 1 for a row with itself and 0 for any other pair. The
    // product is symmetric, so j <= i covers all of them: 28 modes of order 6 make 406 pairs.
    for (int i = 0; i < c.ModeCount; ++i)
      for (int j = 0; j <= i; ++j) {
        double s = 0;
        for (int k = 0; k < c.SampleCount; ++k) s += c.Basis[i][k] * c.Basis[j][k];
        s /= c.SampleCount;
        worst = std::max(worst, std::fabs(s - (i == j ? 1.0 : 0.0)));
      }
    EXPECT_LT(worst, 1e-10) << obstruction;
  }
}

TEST(ZernikeBasis, FirstRowsAreTheSampledClassicalModesOnAFullDisc) {
  // Piston is the constant 1; tilt X is 2 rho cos(theta) made unit-RMS (the
  // discrete disc is symmetric, so orthogonalisation leaves its shape alone).
  TIntArray n, m;
  int count = 0;
  ZernikeIndexList(1, n, m, count);
  const TByteMask mask = BuildPupilMask(41, 41, 20, 20, 19, 0);
  TZernikeBasisContext c;
  int singular = -1;
  ASSERT_EQ(BuildZernikeBasis(41, 41, mask, n, m, c, singular), 0);
  double ss = 0;
  for (int k = 0; k < c.SampleCount; ++k) {
    EXPECT_NEAR(c.Basis[0][k], 1.0, 1e-12);
    // On the continuous disc the RMS of u is 1/2, which gives the classical factor 2. A disc of
    // pixels departs a little from that, so the norm is measured on the samples.
    const double u = (c.SampleX[k] - 20) / c.RadiusPx;
    ss += u * u;
  }
  const double norm = std::sqrt(ss / c.SampleCount);
  for (int k = 0; k < c.SampleCount; ++k) {
    // The list puts (1, -1) before (1, 1), so row 1 is tilt Y and row 2 is tilt X. The disc has
    // the same spread in x and y, which lets one norm serve both.
    const double u = (c.SampleX[k] - 20) / c.RadiusPx, v = (c.SampleY[k] - 20) / c.RadiusPx;
    EXPECT_NEAR(c.Basis[2][k], u / norm, 1e-12);
    EXPECT_NEAR(c.Basis[1][k], v / norm, 1e-12);  // Tilt Y grows downwards
  }
}

// Annular defocus and spherical aberration of an obstruction ratio e, orthonormal
// over the continuous annulus e <= rho <= 1:
//   Z(2,0) = sqrt 3 (2 rho^2 - 1 - e^2) / (1 - e^2),
//   Z(4,0) = sqrt 5 (6 rho^4 - 6 (1 + e^2) rho^2 + 1 + 4 e^2 + e^4) / (1 - e^2)^2.
double AnnularDefocus(double rho, double e) { return std::sqrt(3.0) * (2 * rho * rho - 1 - e * e) / (1 - e * e); }
// At the rim the bracket becomes 1 - 2 e^2 + e^4 = (1 - e^2)^2, so the value there is sqrt 5 for
// any e below 1, as on a full disc. At e = 1 the denominator is zero.
double AnnularSpherical(double rho, double e) {
  const double r2 = rho * rho, e2 = e * e;
  return std::sqrt(5.0) * (6 * r2 * r2 - 6 * (1 + e2) * r2 + 1 + 4 * e2 + e2 * e2) / ((1 - e2) * (1 - e2));
}

// The basis rows of an obstructed pupil against closed forms worked out in the
// test: on a mask with the symmetry of the square, the radial modes are
// orthogonal to every earlier non-radial one, so Gram-Schmidt in list order makes
// defocus the unit-RMS part of rho^2 orthogonal to 1, and spherical aberration
// that of rho^4 orthogonal to 1 and rho^2, both over the mask samples; these
// tend to the continuous annular forms above as the pupil grows.
TEST(ZernikeBasis, AnnularDefocusAndSphericalOfAnObstructedPupil) {
  TIntArray n, m;
  int count = 0;
  ZernikeIndexList(4, n, m, count);
  // Rows 4 and 12 are read below as defocus and spherical aberration. A changed list order ends
  // the test here and does not compare the wrong rows.
  ASSERT_EQ(n[4], 2);
  ASSERT_EQ(m[4], 0);
  ASSERT_EQ(n[12], 4);
  ASSERT_EQ(m[12], 0);
  const int size = 121;
  const double c = 60, rOuter = 58;
  for (double e : {0.25, 0.5}) {
    SCOPED_TRACE(e);
    const TByteMask mask = BuildPupilMask(size, size, c, c, rOuter, rOuter * e);
    TZernikeBasisContext ctx;
    int singular = -1;
    ASSERT_EQ(BuildZernikeBasis(size, size, mask, n, m, ctx, singular), kZernikeBasisBuilt);
    // The discrete forms, over the samples in row-major order.
    std::vector<double> r2, d, s;
    // The order of this walk matters: r2[k] must belong to the same pixel as column k of the
    // basis.
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        if (mask[y][x]) r2.push_back(((x - c) * (x - c) + (y - c) * (y - c)) / (rOuter * rOuter));
    const double samples = static_cast<double>(r2.size());
    ASSERT_EQ(ctx.SampleCount, static_cast<int>(r2.size()));
    auto mean = [&](const std::vector<double>& v) {
      double sum = 0;
      for (double a : v) sum += a;
      return sum / samples;
    };
    auto normalise = [&](std::vector<double>& v) {
      double ss = 0;
      for (double a : v) ss += a * a;
      for (double& a : v) a /= std::sqrt(ss / samples);
    };
    const double m2 = mean(r2);
    for (double a : r2) d.push_back(a - m2);
    normalise(d);
    for (double a : r2) s.push_back(a * a);
    const double m4 = mean(s);
    for (double& a : s) a -= m4;
    double along = 0;
    // d has unit RMS, so the mean of s * d is directly the amount of d contained in s and needs no
    // further division. Both have zero mean, so subtracting that part leaves s orthogonal to the
    // constant.
    for (std::size_t k = 0; k < s.size(); ++k) along += s[k] * d[k];
    along /= samples;
    for (std::size_t k = 0; k < s.size(); ++k) s[k] -= along * d[k];
    normalise(s);
    double worstDiscrete = 0, worstDefocus = 0, worstSpherical = 0;
    for (int k = 0; k < ctx.SampleCount; ++k) {
      const double rho = std::sqrt(r2[k]);
      // The rows must match the discrete forms almost to rounding, while the continuous forms are
      // held only to the loose bounds below, because pixels sample the annulus coarsely.
      worstDiscrete = std::max({worstDiscrete, std::fabs(ctx.Basis[4][k] - d[k]), std::fabs(ctx.Basis[12][k] - s[k])});
      worstDefocus = std::max(worstDefocus, std::fabs(ctx.Basis[4][k] - AnnularDefocus(rho, e)));
      worstSpherical = std::max(worstSpherical, std::fabs(ctx.Basis[12][k] - AnnularSpherical(rho, e)));
    }
    EXPECT_LT(worstDiscrete, 1e-9);
    // The sampled annulus of a 58 px pupil departs from the continuous one by
    // about 0.01 (defocus) and 0.04 (spherical) at e = 0.5.
    EXPECT_LT(worstDefocus, 0.02);
    EXPECT_LT(worstSpherical, 0.06);

    // A map made of the closed forms is fitted back to its two values.
    TDoubleImage w(size, size, 0.0);
    for (int y = 0; y < size; ++y)
      for (int x = 0; x < size; ++x)
        if (mask[y][x]) {
          const double rho = std::hypot(x - c, y - c) / rOuter;
          w[y][x] = 30 * AnnularDefocus(rho, e) - 20 * AnnularSpherical(rho, e);
        }
    TZernikeCoefficientArray z;
    TDoubleImage modal, filtered;
    double mr, mp, fr, fp;
    // Fields that are not named keep their defaults, so tilt and defocus count as removed here.
    // The flags shape the filtered map and leave the coefficients alone, which is why defocus
    // still comes back as 30.
    FitAnnularZernike(w, mask, TPairSolveOptions{.ZernikeOrder = 4, .RemoveComa = true}, z, modal, filtered, mr, mp, fr,
                      fp);
    ASSERT_EQ(z.size(), 15u);
    for (std::size_t j = 0; j < z.size(); ++j) {
      const double expected = j == 4 ? 30 : j == 12 ? -20 : 0;
      // The map uses the continuous forms, which differ from the sampled rows by the few
      // hundredths bounded above. Amplitudes of 30 and 20 therefore come back within a fraction of
      // a nanometre and not to rounding.
      EXPECT_NEAR(z[j].ValueNm, expected, 0.5) << z[j].Name;
    }
  }
}

TEST(ZernikeBasis, TooFewSamplesAndZeroRadius) {
  TIntArray n, m;
  int count = 0;
  ZernikeIndexList(4, n, m, count);
  TByteMask ten(10, 10, 0);
  // Ten samples on the diagonal face the 15 modes of order 4, too few to keep the rows
  // independent.
  for (int i = 0; i < 10; ++i) ten[i][i] = 1;
  TZernikeBasisContext c;
  // The start value 7 makes it visible that the call sets the index back to -1 even when it fails
  // for another reason.
  int singular = 7;
  EXPECT_EQ(BuildZernikeBasis(10, 10, ten, n, m, c, singular), kZernikeBasisTooFewSamples);
  EXPECT_EQ(singular, -1);
  TByteMask centre(9, 9, 0);
  // One sample would be enough for the single mode of order 0, but its distance from the centre is
  // 0. There is then no radius to scale coordinates by, and the same status is returned.
  centre[4][4] = 1;
  ZernikeIndexList(0, n, m, count);
  EXPECT_EQ(BuildZernikeBasis(9, 9, centre, n, m, c, singular), kZernikeBasisTooFewSamples);
  EXPECT_EQ(c.RadiusPx, 0.0);
}

TEST(ZernikeBasis, SingularModeOnAMaskTooThinToTellModesApart) {
  // One row of pixels: every mode is a polynomial in x alone, and the higher
  // ones repeat the lower.
  TByteMask line(31, 31, 0);
  for (int x = 0; x < 31; ++x) line[15][x] = 1;
  TIntArray n, m;
  int count = 0;
  ZernikeIndexList(3, n, m, count);
  TZernikeBasisContext c;
  int singular = -1;
  EXPECT_EQ(BuildZernikeBasis(31, 31, line, n, m, c, singular), kZernikeBasisSingular);
  EXPECT_EQ(singular, 1);  // Tilt Y is zero on the centre row
  TDoubleImage w(31, 31, 0.0);
  TZernikeCoefficientArray z;
  TDoubleImage a, b;
  double r1, r2, r3, r4;
  ClearZernikeBasisCache();
  EXPECT_THROW(
      {
        try {
          FitAnnularZernike(w, line, TPairSolveOptions{.ZernikeOrder = 3, .RemoveTilt = false, .RemoveDefocus = false},
                            z, a, b, r1, r2, r3, r4);
        } catch (const std::exception& e) {
          // The text is checked here, and the exception is passed on so that EXPECT_THROW can
          // check its type.
          EXPECT_STREQ(e.what(), "Singular annular Zernike mode.");
          throw;
        }
      },
      std::runtime_error);
}

TEST(ZernikeBasis, MemoryRefusalAndUncachedLargeBasis) {
  std::string msg;
  // 45 modes times 3000000 samples times 8 bytes is 1080000000 bytes, or 1030 MiB after rounding.
  // With 600000 samples the need is about 206 MiB, which passes and leaves the message empty.
  CheckZernikeMemory(msg, 45, 3000000, "Zernike fit");
  EXPECT_EQ(msg, "Zernike fit: 45 Zernike modes on 3000000 samples need 1030 MiB (limit 1024 MiB); reduce the Zernike "
                 "order, bin or crop the images.");
  CheckZernikeMemory(msg, 45, 600000, "Zernike fit");
  EXPECT_EQ(msg, "");
  // A mask of 3 000 000 pixels is refused before anything large is allocated.
  const TByteMask huge(2000, 1500, 1);
  TIntArray n, m;
  int count = 0;
  ZernikeIndexList(8, n, m, count);
  TZernikeBasisContext c;
  int singular = -1;
  // The 45 modes of order 8 on 2000 x 1500 samples are the case refused above. The basis must
  // still be empty after the exception.
  EXPECT_THROW(BuildZernikeBasis(2000, 1500, huge, n, m, c, singular), EOutOfMemory);
  EXPECT_TRUE(c.Basis.Empty());
  // A basis above 192 MiB is built but not cached: 3 modes on 8 410 000
  // samples are 201 840 000 bytes.
  ClearZernikeBasisCache();
  ZernikeIndexList(1, n, m, count);
  const TByteMask big(2900, 2900, 1);
  TZernikeBasisPtr p1, p2;
  ASSERT_EQ(GetZernikeBasis(2900, 2900, big, n, m, p1, singular), 0);
  ASSERT_EQ(GetZernikeBasis(2900, 2900, big, n, m, p2, singular), 0);
  // p1 is still held while p2 is obtained, so the two addresses can differ only if there are two
  // contexts. Had p1 been released first, its address might have been used again.
  EXPECT_NE(p1.get(), p2.get());
  // Each of these bases takes about 200 MB, so both are released before the next is built.
  p1.reset();
  p2.reset();
  // Just below the limit it is cached.
  const TByteMask below(2900, 2892, 1);  // 201 318 000 bytes
  // 3 modes on 2900 x 2892 samples at 8 bytes are 201283200 bytes, under the limit of 192 MiB =
  // 201326592 bytes.
  ASSERT_EQ(GetZernikeBasis(2900, 2892, below, n, m, p1, singular), 0);
  ASSERT_EQ(GetZernikeBasis(2900, 2892, below, n, m, p2, singular), 0);
  EXPECT_EQ(p1.get(), p2.get());
  p1.reset();
  p2.reset();
  // The cache holds its own reference, so the large basis is freed only by clearing it, not by the
  // resets above.
  ClearZernikeBasisCache();
}

TEST(ZernikeBasis, MaskHashAndComparison) {
  TByteMask a = BuildPupilMask(20, 20, 9.5, 9.5, 8, 0);
  TByteMask b = a;
  for (auto& v : b.Flat())
    if (v) v = 7;  // only zero / non-zero counts
  EXPECT_EQ(MaskHash(a), MaskHash(b));
  EXPECT_TRUE(MasksEqual(a, b));
  b[0][0] = 1;
  EXPECT_NE(MaskHash(a), MaskHash(b));
  EXPECT_FALSE(MasksEqual(a, b));
  // Same pixels, other shape: the row lengths enter the hash.
  EXPECT_NE(MaskHash(TByteMask(4, 6, 0)), MaskHash(TByteMask(6, 4, 0)));
  // FNV-1a of an empty mask: only the row count 0 is hashed.
  std::uint64_t h = 14695981039346656037ull;
  h ^= 0;
  h *= 1099511628211ull;
  EXPECT_EQ(static_cast<std::uint64_t>(MaskHash(TByteMask())), h);
  TByteMask copy;
  CopyMask(copy, a);
  EXPECT_TRUE(MasksEqual(copy, a));
}

// Returns the number of counts read from the report: 2 when both were found, or 0 with both set to
// 0 when the report has no cache line.
int CacheLine(int& hits, int& rebuilds) {
  std::string report;
  ProfilerReport(report, "t", 1);
  const auto pos = report.find("Zernike basis cache: ");
  if (pos == std::string::npos) {
    hits = rebuilds = 0;
    return 0;
  }
  return std::sscanf(report.c_str() + pos, "Zernike basis cache: %d hit(s), %d rebuild(s)", &hits, &rebuilds);
}

TEST(ZernikeBasis, CacheHitsMissesAndEviction) {
  ClearZernikeBasisCache();
  ProfilerReset();
  TIntArray n, m, n2, m2;
  int count = 0, singular = -1;
  ZernikeIndexList(4, n, m, count);
  ZernikeIndexList(3, n2, m2, count);
  const TByteMask a = BuildPupilMask(40, 40, 19.5, 19.5, 18, 0);
  const TByteMask a2 = a;  // equal content, another array
  TByteMask b = a;
  b[20][20] = 0;
  const TByteMask c = BuildPupilMask(40, 40, 19.5, 19.5, 16, 0);
  TZernikeBasisPtr pa, pa2, pb, pc, pn;
  // The cache holds two entries. The basis for a is built, a2 finds it by content, and b is built
  // and fills the cache. The order 3 list for a then needs a third build and pushes out the entry
  // of a with order 4. That makes 1 hit and 3 rebuilds.
  ASSERT_EQ(GetZernikeBasis(40, 40, a, n, m, pa, singular), 0);
  ASSERT_EQ(GetZernikeBasis(40, 40, a2, n, m, pa2, singular), 0);
  EXPECT_EQ(pa.get(), pa2.get());  // hit
  ASSERT_EQ(GetZernikeBasis(40, 40, b, n, m, pb, singular), 0);
  EXPECT_NE(pb.get(), pa.get());  // one pixel changed: miss
  ASSERT_EQ(GetZernikeBasis(40, 40, a, n2, m2, pn, singular), 0);
  EXPECT_NE(pn.get(), pa.get());  // other mode list: miss; replaces a (least recently used)
  int hits = 0, rebuilds = 0;
  ASSERT_EQ(CacheLine(hits, rebuilds), 2);
  EXPECT_EQ(hits, 1);
  EXPECT_EQ(rebuilds, 3);
  TZernikeBasisPtr again;
  // This hit also makes b the most recently used entry, so the next build replaces the other one.
  GetZernikeBasis(40, 40, b, n, m, again, singular);
  EXPECT_EQ(again.get(), pb.get());                // b stayed
  GetZernikeBasis(40, 40, c, n, m, pc, singular);  // replaces the (a, order 3) entry
  // pn still holds the earlier context, so its address cannot be in use again and a different
  // pointer proves a rebuild. The new entry replaces b, which was used before c, and c stays
  // cached for the sample lookup below.
  GetZernikeBasis(40, 40, a, n2, m2, again, singular);
  EXPECT_NE(again.get(), pn.get());
  // A context handed out stays valid after its entry was replaced.
  EXPECT_EQ(pa->SampleCount, static_cast<int>(MaskPixelCount(a)));
  // The sample lists come from a cached entry or are computed.
  TIntArray xs, ys;
  MaskSampleIndices(c, xs, ys);
  EXPECT_EQ(xs, pc->SampleX);
  TByteMask small(3, 2, 0);
  // The set pixels are (x, y) = (2, 0) and (0, 1). Read row by row they give xs = 2, 0 and ys = 0,
  // 1, whereas reading by columns would reverse both lists. No basis was built for this mask, so
  // the lists have to be computed.
  small[0][2] = small[1][0] = 1;
  MaskSampleIndices(small, xs, ys);
  EXPECT_EQ(xs, (TIntArray{2, 0}));
  EXPECT_EQ(ys, (TIntArray{0, 1}));
  ClearZernikeBasisCache();
  // pb keeps the old context alive across the clearing, so a different pointer shows that the
  // basis was built anew.
  GetZernikeBasis(40, 40, b, n, m, again, singular);
  EXPECT_NE(again.get(), pb.get());
}

TEST(ZernikeFit, UseRuleTable) {
  struct TCase {
    int n, m;
    bool tilt, defocus, coma, astig, sph, use;
  };
  // Piston is out even with all flags off. Each flag removes only its own modes: tilt n = 1,
  // defocus (2, 0), astigmatism n = 2 with m = -2 or 2, coma n = 3 with m = -1 or 1, spherical (4,
  // 0). Trefoil, (4, 2) and the higher radial mode (6, 0) stay in use whatever the flags say.
  const TCase cases[] = {
      {0, 0, false, false, false, false, false, false}, {1, -1, true, false, false, false, false, false},
      {1, 1, false, false, false, false, false, true},  {2, 0, false, true, false, false, false, false},
      {2, 2, false, true, false, false, false, true},   {3, -1, false, false, true, false, false, false},
      {3, 3, true, true, true, true, true, true},       {2, -2, false, false, false, true, false, false},
      {4, 0, false, false, false, false, true, false},  {4, 2, true, true, true, true, true, true},
      {6, 0, false, false, false, false, true, true},
  };
  for (const TCase& c : cases)
    EXPECT_EQ(ZernikeModeInUse(c.n, c.m, c.tilt, c.defocus, c.coma, c.astig, c.sph), c.use) << c.n << "," << c.m;
}

// A map that is c times one basis row.
TDoubleImage MapOfBasisRow(const TZernikeBasisContext& ctx, int row, double c) {
  TDoubleImage w(ctx.Width, ctx.Height, 0.0);
  // Rows have unit RMS and are orthogonal to each other, so the fit must return c for this row and
  // 0 for the others. For a row other than piston the RMS of the map is |c|. Pixels that are not
  // samples stay 0.
  for (int k = 0; k < ctx.SampleCount; ++k) w[ctx.SampleY[k]][ctx.SampleX[k]] = c * ctx.Basis[row][k];
  return w;
}

TEST(ZernikeFit, ExactProjectionOfABasisRowAndTheFilteredFigures) {
  ClearZernikeBasisCache();
  const TByteMask mask = BuildPupilMask(61, 61, 30, 30, 28, 9);
  TIntArray n, m;
  int count = 0, singular = -1;
  ZernikeIndexList(4, n, m, count);
  TZernikeBasisPtr ctx;
  ASSERT_EQ(GetZernikeBasis(61, 61, mask, n, m, ctx, singular), 0);
  const TDoubleImage w = MapOfBasisRow(*ctx, 4, 37.5);  // defocus
  TZernikeCoefficientArray z;
  TDoubleImage modal, filtered;
  double mr, mp, fr, fp;
  FitAnnularZernike(w, mask, TPairSolveOptions{.ZernikeOrder = 4, .RemoveComa = true}, z, modal, filtered, mr, mp, fr,
                    fp);
  ASSERT_EQ(z.size(), 15u);
  for (std::size_t j = 0; j < z.size(); ++j) EXPECT_NEAR(z[j].ValueNm, j == 4 ? 37.5 : 0.0, 1e-10) << j;
  EXPECT_EQ(z[4].Name, "Defocus");
  EXPECT_FALSE(z[4].Use);
  // The modal map keeps defocus whatever the flags, so its RMS equals the coefficient. The
  // filtered map drops it, because RemoveDefocus is on by default, and nothing else is left.
  EXPECT_NEAR(mr, 37.5, 1e-10);
  EXPECT_NEAR(fr, 0.0, 1e-10);
  for (int k = 0; k < ctx->SampleCount; ++k)
    EXPECT_NEAR(modal[ctx->SampleY[k]][ctx->SampleX[k]], w[ctx->SampleY[k]][ctx->SampleX[k]], 1e-9);
  // Default flags: astigmatism, trefoil and spherical stay in the filtered map.
  TDoubleImage w2(61, 61, 0.0);
  const int rows[] = {3, 6, 12, 7};  // astig 45, trefoil Y, spherical, coma Y
  const double vals[] = {5, -4, 3, 10};
  for (int i = 0; i < 4; ++i) {
    const TDoubleImage part = MapOfBasisRow(*ctx, rows[i], vals[i]);
    for (std::size_t p = 0; p < w2.Size(); ++p) w2.Data()[p] += part.Data()[p];
  }
  FitAnnularZernike(w2, mask, TPairSolveOptions{.ZernikeOrder = 4, .RemoveComa = true}, z, modal, filtered, mr, mp, fr,
                    fp);
  // Over orthonormal rows the squares add up. The filtered map lacks the coma term 10 and has RMS
  // sqrt(25 + 16 + 9) = 7.07, while the modal map keeps it and has sqrt 150 = 12.25.
  EXPECT_NEAR(fr, std::sqrt(25.0 + 16 + 9), 1e-9);
  EXPECT_NEAR(mr, std::sqrt(25.0 + 16 + 9 + 100), 1e-9);
  // The extremes are taken over the mask samples alone, which is the range that the reported
  // peak-to-valley figure covers.
  double lo = 1e300, hi = -1e300;
  for (int k = 0; k < ctx->SampleCount; ++k) {
    lo = std::min(lo, filtered[ctx->SampleY[k]][ctx->SampleX[k]]);
    hi = std::max(hi, filtered[ctx->SampleY[k]][ctx->SampleX[k]]);
  }
  EXPECT_NEAR(fp, hi - lo, 1e-12);
  EXPECT_EQ(filtered[0][0], 0.0);
  EXPECT_EQ(filtered[30][30], 0.0);  // inside the obstruction

  // Order 0: piston alone, nothing synthesised.
  FitAnnularZernike(w2, mask, TPairSolveOptions{.ZernikeOrder = 0, .RemoveTilt = false, .RemoveDefocus = false}, z,
                    modal, filtered, mr, mp, fr, fp);
  ASSERT_EQ(z.size(), 1u);
  EXPECT_FALSE(z[0].Use);
  EXPECT_EQ(mr, 0.0);
  EXPECT_EQ(mp, 0.0);
  EXPECT_EQ(fr, 0.0);
  EXPECT_EQ(fp, 0.0);
}

TEST(ZernikeFit, OrderFourWithAllFlagsKeepsOnlyTrefoilAndSecondaryModes) {
  const TByteMask mask = BuildPupilMask(41, 41, 20, 20, 19, 0);
  TZernikeCoefficientArray z;
  TDoubleImage modal, filtered;
  double a, b, c, d;
  // A constant map will do, because Use follows from the mode and the flags and not from the
  // fitted values. Tilt and defocus are removed by default.
  FitAnnularZernike(
      TDoubleImage(41, 41, 1.0), mask,
      TPairSolveOptions{.ZernikeOrder = 4, .RemoveComa = true, .RemoveAstigmatism = true, .RemoveSpherical = true}, z,
      modal, filtered, a, b, c, d);
  std::vector<std::pair<int, int>> used;
  for (const TZernikeCoefficient& k : z)
    if (k.Use) used.emplace_back(k.N, k.M);
  // Of the 15 modes nine are out: piston, two tilts, defocus, two astigmatisms, two comas and
  // spherical aberration. The other six remain in list order.
  EXPECT_EQ(used, (std::vector<std::pair<int, int>>{{3, -3}, {3, 3}, {4, -4}, {4, -2}, {4, 2}, {4, 4}}));
}

TEST(ZernikeFit, BadInputIsRefused) {
  const TByteMask mask = BuildPupilMask(41, 41, 20, 20, 19, 0);
  TZernikeCoefficientArray z;
  TDoubleImage modal, filtered;
  double a, b, c, d;
  // The map is 40 pixels wide and the mask 41, so the fit must refuse before it reads samples by
  // the mask's positions.
  EXPECT_THROW(FitAnnularZernike(TDoubleImage(40, 41, 0.0), mask,
                                 TPairSolveOptions{.ZernikeOrder = 4, .RemoveTilt = false, .RemoveDefocus = false}, z,
                                 modal, filtered, a, b, c, d),
               std::runtime_error);
  TDoubleImage w(41, 41, 0.0);
  // A single NaN at a mask pixel would spread through the sums to every coefficient, so the fit
  // throws.
  w[20][20] = std::nan("");
  EXPECT_THROW(
      FitAnnularZernike(w, mask, TPairSolveOptions{.ZernikeOrder = 4, .RemoveTilt = false, .RemoveDefocus = false}, z,
                        modal, filtered, a, b, c, d),
      std::runtime_error);
  TByteMask few(41, 41, 0);
  // Two samples cannot carry the 15 modes of order 4. The fit reports this as an exception, where
  // BuildZernikeBasis returns a status.
  few[3][3] = few[30][30] = 1;
  try {
    FitAnnularZernike(TDoubleImage(41, 41, 0.0), few,
                      TPairSolveOptions{.ZernikeOrder = 4, .RemoveTilt = false, .RemoveDefocus = false}, z, modal,
                      filtered, a, b, c, d);
    FAIL();
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The pupil mask does not contain enough samples for the Zernike fit.");
  }
}

TWavefrontResult FittedResult(const TByteMask& mask) {
  TWavefrontResult r;
  r.Mask = mask;
  // The map is zero outside the mask, and its centre (25, 20) is written into the formula, so the
  // mask must be centred there. The product term is astigmatism, the linear one tilt, and the cube
  // mixes tilt, coma and trefoil. Some of it is removed by the flags and some remains.
  r.RawMap.Assign(mask.Width(), mask.Height(), 0.0);
  for (int y = 0; y < mask.Height(); ++y)
    for (int x = 0; x < mask.Width(); ++x)
      if (mask[y][x])
        r.RawMap[y][x] = 0.02 * (x - 25) * (y - 20) + 0.5 * (x - 25) + 0.001 * (x - 25) * (x - 25) * (x - 25);
  TDoubleImage modal;
  FitAnnularZernike(r.RawMap, mask, TPairSolveOptions{.ZernikeOrder = 4, .RemoveComa = true}, r.Coefficients, modal,
                    r.FilteredMap, r.ModalRmsNm, r.ModalPvNm, r.FilteredRmsNm, r.FilteredPvNm);
  return r;
}

TEST(ZernikeFit, RefilterAndAutocollimation) {
  const TByteMask mask = BuildPupilMask(51, 41, 25, 20, 19, 5);
  TWavefrontResult r = FittedResult(mask);
  // Makes sure that the flags removed something. Otherwise the comparisons after refiltering would
  // hold without showing anything.
  ASSERT_LT(r.FilteredRmsNm, r.ModalRmsNm);
  const double modal = r.ModalRmsNm;
  // With all flags off only piston is left out. The modal map has no piston either, so the
  // filtered RMS rises to the modal one.
  RefilterWavefront(r, false, false, false, false, false);
  EXPECT_NEAR(r.FilteredRmsNm, modal, 1e-9);
  EXPECT_EQ(r.ModalRmsNm, modal);
  EXPECT_TRUE(r.Coefficients[1].Use);
  // These are the flags of FittedResult, where tilt and defocus are on by default. The filtered
  // map was changed in between, so agreement with a fresh fit shows that refiltering starts from
  // the coefficients and not from the last filtered map.
  RefilterWavefront(r, true, true, true, false, false);
  const TWavefrontResult again = FittedResult(mask);
  EXPECT_NEAR(r.FilteredRmsNm, again.FilteredRmsNm, 1e-12);
  for (std::size_t i = 0; i < r.FilteredMap.Size(); ++i)
    EXPECT_NEAR(r.FilteredMap.Data()[i], again.FilteredMap.Data()[i], 1e-12);

  // Works on a copy, so r keeps the full values for comparison. Coefficients, maps and figures
  // must all be halved together. A factor of 0.5 is exact in binary floating point, which allows
  // the test for equality.
  TWavefrontResult half = r;
  ApplyAutocollimation(half);
  for (std::size_t i = 0; i < r.Coefficients.size(); ++i)
    EXPECT_EQ(half.Coefficients[i].ValueNm, 0.5 * r.Coefficients[i].ValueNm);
  for (std::size_t i = 0; i < r.RawMap.Size(); ++i) {
    EXPECT_EQ(half.RawMap.Data()[i], 0.5 * r.RawMap.Data()[i]);
    EXPECT_EQ(half.FilteredMap.Data()[i], 0.5 * r.FilteredMap.Data()[i]);
  }
  EXPECT_EQ(half.ModalRmsNm, 0.5 * r.ModalRmsNm);
  EXPECT_EQ(half.ModalPvNm, 0.5 * r.ModalPvNm);
  EXPECT_EQ(half.FilteredPvNm, 0.5 * r.FilteredPvNm);
  RefilterWavefront(half, false, false, false, false, false);
  EXPECT_NEAR(half.FilteredRmsNm, 0.5 * modal, 1e-9);  // the halved values are kept

  TWavefrontResult empty;
  // The 3 is a marker: a result without coefficients must come back untouched, not with its
  // figures set to 0.
  empty.FilteredRmsNm = 3;
  RefilterWavefront(empty, false, false, false, false, false);
  EXPECT_EQ(empty.FilteredRmsNm, 3);
}

}  // namespace

namespace {

TEST(ZernikeFit, ConcurrentFitsOnSeveralMasksAgreeWithSerialOnes) {
  std::vector<TByteMask> masks;
  // The three pupils have radii 26, 27 and 28 with central holes of radius 0, 4 and 8. The cache
  // keeps two bases, so fits that alternate between three masks keep replacing entries that
  // another thread may still be using.
  for (int i = 0; i < 3; ++i) masks.push_back(BuildPupilMask(61, 61, 30, 30, 26 + i, 4 * i));
  TDoubleImage w(61, 61, 0.0);
  for (int y = 0; y < 61; ++y)
    for (int x = 0; x < 61; ++x) w[y][x] = 0.01 * (x - 30) * (y - 30) + 0.2 * (x - 30) + 0.003 * (y - 30) * (y - 30);
  // The maps and figures are local to each call, so threads running this share only the input map,
  // the masks and the basis cache.
  auto fit = [&](int i) {
    TZernikeCoefficientArray z;
    TDoubleImage modal, filtered;
    double a, b, c, d;
    FitAnnularZernike(w, masks[i], TPairSolveOptions{.ZernikeOrder = 6}, z, modal, filtered, a, b, c, d);
    return z;
  };
  std::vector<TZernikeCoefficientArray> serial;
  for (int i = 0; i < 3; ++i) serial.push_back(fit(i));
  // Drops the bases of the serial fits, so the threads start with an empty cache and have to build
  // while others look up.
  ClearZernikeBasisCache();
  std::vector<std::thread> threads;
  // Each thread writes only its own counter, and the vector is not resized while they run, so no
  // lock is needed. The counters are read after the join.
  std::vector<int> bad(4, 0);
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      for (int k = 0; k < 12; ++k) {
        // The start is shifted by the thread number: at the same k, threads 0 and 3 want the same
        // mask and threads 1 and 2 the other two. This mixes shared lookups with competing ones.
        const int i = (t + k) % 3;
        const TZernikeCoefficientArray z = fit(i);
        for (std::size_t j = 0; j < z.size(); ++j)
          if (std::fabs(z[j].ValueNm - serial[i][j].ValueNm) > 1e-12) ++bad[t];
      }
    });
  for (std::thread& th : threads) th.join();
  for (int t = 0; t < 4; ++t) EXPECT_EQ(bad[t], 0);
}

}  // namespace
