/*
 * Samples Zernike modes at the non-zero pixels of a mask, makes them orthonormal over exactly
 * those pixels, and expresses wavefront maps in them. A fit lists its modes, takes a basis from
 * GetZernikeBasis, averages the map against each row to get the coefficients, and adds weighted
 * rows up again into two maps. BuildZernikeBasis does the costly work on a cache miss, with
 * workers sharing the rows of a block. The two cache entries and their use counter are the state
 * shared between threads, and both are touched under gCacheLock.
 */
#include "roddier/RoddierZernike.h"

#include <algorithm>
#include <cmath>
#include <complex>
#include <cstring>
#include <limits>
#include <mutex>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"
#include "imaging/WorkerPool.h"
#include "roddier/RoddierProfiler.h"
#include "roddier/RoddierSimd.h"

#if SK_HAVE_TARGET_AVX2
#include <immintrin.h>
#endif

namespace {

constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;
constexpr double kOneGiB = 1073741824.0;
constexpr double kCacheLimitBytes = 201326592.0;  // 192 MiB

// ---- Basis kernels ------------------------------------------------------
//
// Modified Gram-Schmidt in list order. The subtraction of row l and the inner
// product with row l + 1 share one pass over the samples, so a mode costs j
// passes instead of 2j. The sums use four partial accumulators.

inline double DotPlain(const double* a, const double* b, int n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    s0 += a[k] * b[k];
    s1 += a[k + 1] * b[k + 1];
    s2 += a[k + 2] * b[k + 2];
    s3 += a[k + 3] * b[k + 3];
  }
  // The last one to three samples go into s0; with n = 10 the loop above covers 0 to 7 and this
  // one 8 and 9.
  for (; k < n; ++k) s0 += a[k] * b[k];
  return (s0 + s1) + (s2 + s3);
}

// r -= c * b, then returns the inner product of the new r with next.
inline double SubtractAndDot(double* r, const double* b, double c, const double* next, int n) {
  double s0 = 0, s1 = 0, s2 = 0, s3 = 0;
  int k = 0;
  for (; k + 4 <= n; k += 4) {
    const double r0 = r[k] - c * b[k];
    const double r1 = r[k + 1] - c * b[k + 1];
    const double r2 = r[k + 2] - c * b[k + 2];
    const double r3 = r[k + 3] - c * b[k + 3];
    // The new values must be stored before next is read: in the last pass next is r itself, and
    // the product has to use the updated samples.
    r[k] = r0;
    r[k + 1] = r1;
    r[k + 2] = r2;
    r[k + 3] = r3;
    s0 += r0 * next[k];
    s1 += r1 * next[k + 1];
    s2 += r2 * next[k + 2];
    s3 += r3 * next[k + 3];
  }
  for (; k < n; ++k) {
    r[k] -= c * b[k];
    s0 += r[k] * next[k];
  }
  return (s0 + s1) + (s2 + s3);
}

// Subtracts from row j its projections on rows lBegin..lEnd-1, one after the
// other (modified Gram-Schmidt), with the given pass kernels; returns the mean
// square of the row afterwards.
template <class TDot, class TSubtractAndDot>
inline double ProjectOutRowsWith(TDoubleMatrix& basis, int j, int lBegin, int lEnd, int n, TDot dot,
                                 TSubtractAndDot subtractAndDot) {
  double* r = basis[j];
  const double invN = 1.0 / n;
  // Finished rows have mean square 1, so the projection coefficient is simply the mean product.
  // With an empty range the row is multiplied by itself and c is already the mean square to
  // return.
  double c = dot(r, lBegin < lEnd ? basis[lBegin] : r, n) * invN;
  for (int l = lBegin; l < lEnd; ++l) {
    // After the last row there is no further projection, so the pass multiplies r by itself. For
    // rows 0 and 1 the passes are: dot with row 0; subtract row 0, dot with row 1; subtract row 1,
    // dot with r.
    const double* next = (l + 1 < lEnd) ? basis[l + 1] : r;
    c = subtractAndDot(r, basis[l], c, next, n) * invN;
  }
  return c;
}

double ProjectOutRowsGeneric(TDoubleMatrix& basis, int j, int lBegin, int lEnd, int n) {
  return ProjectOutRowsWith(basis, j, lBegin, lEnd, n, DotPlain, SubtractAndDot);
}

#if SK_HAVE_TARGET_AVX2
// The same passes four samples at a time with AVX2 fused multiply-adds.
SK_TARGET_AVX2 inline double SumV4(__m256d a, __m256d b) {
  alignas(32) double t[4];
  _mm256_store_pd(t, _mm256_add_pd(a, b));
  return (t[0] + t[1]) + (t[2] + t[3]);
}

// Sums in eight lanes with fused steps, so the last bits can differ from DotPlain. Up to seven
// leftover samples are added one by one.
SK_TARGET_AVX2 double DotAvx2(const double* a, const double* b, int n) {
  __m256d s0 = _mm256_setzero_pd(), s1 = s0;
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    s0 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k), _mm256_loadu_pd(b + k), s0);
    s1 = _mm256_fmadd_pd(_mm256_loadu_pd(a + k + 4), _mm256_loadu_pd(b + k + 4), s1);
  }
  double t = SumV4(s0, s1);
  for (; k < n; ++k) t += a[k] * b[k];
  return t;
}

SK_TARGET_AVX2 double SubtractAndDotAvx2(double* r, const double* b, double c, const double* next, int n) {
  const __m256d vc = _mm256_set1_pd(c);
  __m256d s0 = _mm256_setzero_pd(), s1 = s0;
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256d r0 = _mm256_fnmadd_pd(vc, _mm256_loadu_pd(b + k), _mm256_loadu_pd(r + k));
    const __m256d r1 = _mm256_fnmadd_pd(vc, _mm256_loadu_pd(b + k + 4), _mm256_loadu_pd(r + k + 4));
    // Both stores come before the loads from next, because next may be r, as in SubtractAndDot.
    _mm256_storeu_pd(r + k, r0);
    _mm256_storeu_pd(r + k + 4, r1);
    s0 = _mm256_fmadd_pd(r0, _mm256_loadu_pd(next + k), s0);
    s1 = _mm256_fmadd_pd(r1, _mm256_loadu_pd(next + k + 4), s1);
  }
  double t = SumV4(s0, s1);
  for (; k < n; ++k) {
    r[k] -= c * b[k];
    t += r[k] * next[k];
  }
  return t;
}

SK_TARGET_AVX2 double ProjectOutRowsAvx2(TDoubleMatrix& basis, int j, int lBegin, int lEnd, int n) {
  return ProjectOutRowsWith(basis, j, lBegin, lEnd, n, DotAvx2, SubtractAndDotAvx2);
}
#else
// Without AVX2 support in the build this forwards to the generic version, so ProjectOutRows needs
// no conditional of its own.
double ProjectOutRowsAvx2(TDoubleMatrix& basis, int j, int lBegin, int lEnd, int n) {
  return ProjectOutRowsGeneric(basis, j, lBegin, lEnd, n);
}
#endif

// Chooses the kernel at run time, since a build that contains the AVX2 code may still run on a
// processor without it.
double ProjectOutRows(TDoubleMatrix& basis, int j, int lBegin, int lEnd, int n) {
  return CpuHasAvx2Fma() ? ProjectOutRowsAvx2(basis, j, lBegin, lEnd, n)
                         : ProjectOutRowsGeneric(basis, j, lBegin, lEnd, n);
}

// The sample coordinates a mode is evaluated from: rho^2 and the powers of
// z = u + iv, whose real and imaginary parts are rho^m cos(m theta) and
// rho^m sin(m theta).
struct TSamplePowers {
  TDoubleVector u, v, rho2;
  std::vector<TDoubleVector> re, im;  // z^m for m = 0..maxM
};

// Expects u and v to be filled and maxM to be at least 0. Each power is the previous one times z
// as a complex product, so no trigonometric call is needed: u = 0.6, v = 0.8 gives z^2 = (0.36 -
// 0.64) + 0.96i = -0.28 + 0.96i.
void BuildSamplePowers(TSamplePowers& p, int maxM) {
  const std::size_t count = p.u.size();
  p.rho2.resize(count);
  for (std::size_t k = 0; k < count; ++k) p.rho2[k] = p.u[k] * p.u[k] + p.v[k] * p.v[k];
  p.re.assign(maxM + 1, TDoubleVector(count, 1.0));
  p.im.assign(maxM + 1, TDoubleVector(count, 0.0));
  for (int m = 1; m <= maxM; ++m) {
    const TDoubleVector &pr = p.re[m - 1], &pi = p.im[m - 1];
    TDoubleVector &r = p.re[m], &i = p.im[m];
    for (std::size_t k = 0; k < count; ++k) {
      r[k] = pr[k] * p.u[k] - pi[k] * p.v[k];
      i[k] = pr[k] * p.v[k] + pi[k] * p.u[k];
    }
  }
}

// Samples mode (n, m) at every sample. Up to n = 12 the radial polynomial is
// the explicit sum, evaluated as rho^|m| times a polynomial in rho^2; above, the
// Jacobi recurrence.
void SampleMode(int n, int m, const TSamplePowers& p, double* out, int count) {
  const int am = std::abs(m);
  // This factor gives each mode mean square 1 over the full unit disc, for example sqrt(3) for (2,
  // 0) and 2 for (1, 1). On a real mask that holds only roughly, and BuildZernikeBasis rescales
  // the rows.
  const double norm = (m == 0) ? std::sqrt(n + 1.0) : std::sqrt(2.0 * (n + 1));
  // An impossible pair such as (2, 1) becomes a row of zeros, which BuildZernikeBasis then reports
  // as singular. The return must stay ahead of the lookup of az, because the powers are built only
  // up to the smaller of |m| and n.
  if ((n - am) % 2 != 0 || am > n) {
    std::fill(out, out + count, 0.0);
    return;
  }
  const double* az = (m >= 0) ? p.re[am].data() : p.im[am].data();  // rho^|m| times cos or sin
  if (n > 12) {
    // The recurrence's result already contains rho^|m|, and so does az. Dividing az by that power
    // leaves the bare cosine or sine.
    for (int k = 0; k < count; ++k) {
      const double rho = std::sqrt(p.rho2[k]);
      const double radial = RadialZernikeRecurrence(n, am, rho);
      double t;
      if (am == 0)
        t = 1.0;
      else if (rho > 0)
        t = az[k] / std::pow(rho, am);
      else
        t = 0.0;  // R_n^m(0) = 0 for m > 0
      out[k] = norm * radial * t;
    }
    return;
  }
  // With n at most 12, half is at most 6, so coef needs seven of its eight entries. Raising the
  // limit of 12 means enlarging the array too.
  const int half = (n - am) / 2;
  // coef[q] multiplies rho^(am + 2q); term s of the sum has power n - 2s = am + 2(half - s).
  double coef[8] = {};
  // For n = 4, m = 0 the terms are 4!/(0! 2! 2!) = 6, -3!/(1! 1! 1!) = -6 and 2!/(2! 0! 0!) = 1,
  // stored as coef[2], coef[1] and coef[0]: 6 rho^4 - 6 rho^2 + 1.
  for (int s = 0; s <= half; ++s)
    coef[half - s] = ((s % 2) ? -1.0 : 1.0) * Factorial(n - s) /
                     (Factorial(s) * Factorial((n + am) / 2 - s) * Factorial((n - am) / 2 - s));
  const double* r2 = p.rho2.data();
  // Horner's scheme in rho^2, starting at the highest power. Multiplying by az supplies both the
  // factor rho^|m| and the angular part.
  for (int k = 0; k < count; ++k) {
    double q = coef[half];
    for (int i = half - 1; i >= 0; --i) q = q * r2[k] + coef[i];
    out[k] = norm * q * az[k];
  }
}

// ---- Cache ----------------------------------------------------------------

struct TZernikeCacheEntry {
  bool Valid = false;
  // Value of gUseCounter at the last store or hit in GetZernikeBasis; the smaller stamp marks the
  // entry to replace.
  std::int64_t Stamp = 0;
  std::int64_t MaskHashValue = 0;
  TByteMask Mask;
  // Replacing or clearing an entry drops only the cache's reference, so a caller still holding the
  // pointer keeps its basis.
  TZernikeBasisPtr Context;
};

// Guards both gCache and gUseCounter; neither may be read or written without it.
std::mutex gCacheLock;
TZernikeCacheEntry gCache[2];
std::int64_t gUseCounter = 0;

bool EntryHolds(const TZernikeCacheEntry& e, std::int64_t hash, int width, int height, const TByteMask& mask,
                const TIntArray& n, const TIntArray& m) {
  // Valid must be tested first, as an empty entry has a null Context. The hash turns away most
  // other masks cheaply, and the full comparison at the end rules out a collision.
  return e.Valid && e.MaskHashValue == hash && e.Context->Width == width && e.Context->Height == height &&
         SameModeList(*e.Context, n, m) && MasksEqual(mask, e.Mask);
}

// Since the rows are orthonormal over the samples, each coefficient is the mean product of map and
// row, independent of the other modes. Values must follow the sample order of SampleX and SampleY.
void ProjectionSums(const TZernikeBasisContext& ctx, const TDoubleVector& values, TDoubleVector& coeffs) {
  coeffs.assign(ctx.ModeCount, 0.0);
  for (int j = 0; j < ctx.ModeCount; ++j) {
    const double* b = ctx.Basis[j];
    double s = 0;
    for (int k = 0; k < ctx.SampleCount; ++k) s += values[k] * b[k];
    coeffs[j] = s / ctx.SampleCount;
  }
}

}  // namespace

void ZernikeIndexList(int order, TIntArray& n, TIntArray& m, int& count) {
  n.clear();
  m.clear();
  // Order 2 yields (0,0), (1,-1), (1,1), (2,-2), (2,0), (2,2). The sequence matters beyond
  // display, because Gram-Schmidt frees each mode of those listed before it.
  for (int nn = 0; nn <= order; ++nn)
    for (int mm = -nn; mm <= nn; mm += 2) {
      n.push_back(nn);
      m.push_back(mm);
    }
  count = static_cast<int>(n.size());
}

// Closed form of the length ZernikeIndexList produces: order 4 gives 5 * 6 / 2 = 15.
int ZernikeModeCount(int order) { return order < 0 ? 0 : (order + 1) * (order + 2) / 2; }

std::string ZernikeModeName(int n, int m) {
  struct TName {
    int n, m;
    const char* name;
  };
  static const TName kNames[] = {
      {0, 0, "Piston"},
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
  };
  // Pairs not in the table fall through to the generic form, so (4, 2) becomes "Z(4,2)".
  for (const TName& t : kNames)
    if (t.n == n && t.m == m) return t.name;
  return FmtC("Z(%d,%d)", n, m);
}

// Returns 1 for 0 and 1. Working in double avoids the integer overflow that 13! would cause in 32
// bits.
double Factorial(int k) {
  if (k < 0) return 0.0;
  double f = 1.0;
  for (int i = 2; i <= k; ++i) f *= i;
  return f;
}

// Takes m as a magnitude, so callers pass |m|; a negative m gives 0 rather than the mirrored mode.
double RadialZernike(int n, int m, double rho) {
  if (m < 0 || m > n || (n - m) % 2 != 0) return 0.0;
  if (n > 12) return RadialZernikeRecurrence(n, m, rho);
  double r = 0.0;
  for (int s = 0; s <= (n - m) / 2; ++s) {
    const double c = ((s % 2) ? -1.0 : 1.0) * Factorial(n - s) /
                     (Factorial(s) * Factorial((n + m) / 2 - s) * Factorial((n - m) / 2 - s));
    const int p = n - 2 * s;
    double pw = 1.0;
    for (int q = 0; q < p; ++q) pw *= rho;  // rho^0 = 1, 0^k = 0
    r += c * pw;
  }
  return r;
}

// Uses R = (-1)^k rho^m P_k(x), where P_k is the Jacobi polynomial with parameters (m, 0), k = (n
// - m) / 2 and x = 1 - 2 rho^2. For n = 2, m = 0, rho = 0.5: x = 0.5, P_1 = 1 + 2 * (-0.5) / 2 =
// 0.5, and the sign makes it -0.5, which equals 2 rho^2 - 1. This avoids the large alternating
// terms of the explicit sum.
double RadialZernikeRecurrence(int n, int m, double rho) {
  if (m < 0 || m > n || (n - m) % 2 != 0) return 0.0;
  const int k = (n - m) / 2;
  const double x = 1.0 - 2.0 * rho * rho;
  double p0 = 1.0;
  double pk = p0;
  if (k >= 1) {
    double p1 = (m + 1) + (m + 2) * (x - 1) / 2;
    // Starts at 2 because the divisor holds e - 2, which would be 0 for i = 1 and m = 0; P_0 and
    // P_1 are therefore set directly.
    for (int i = 2; i <= k; ++i) {
      const double e = 2.0 * i + m;
      const double pi = ((e - 1) * (m * m + e * (e - 2) * x) * p1 - 2 * e * (i - 1) * (m + i - 1) * p0) /
                        (2.0 * i * (m + i) * (e - 2));
      p0 = p1;
      p1 = pi;
    }
    pk = p1;
  }
  double rm = 1.0;
  for (int q = 0; q < m; ++q) rm *= rho;
  return ((k % 2) ? -1.0 : 1.0) * rm * pk;
}

// Gives the plain circle polynomial, normalised over the full disc. It is not the value of a basis
// row, which has been orthogonalised over the mask.
double ZernikeValue(int n, int m, double rho, double theta) {
  if (m == 0) return std::sqrt(n + 1.0) * RadialZernike(n, 0, rho);
  const int am = std::abs(m);
  const double r = std::sqrt(2.0 * (n + 1)) * RadialZernike(n, am, rho);
  return m > 0 ? r * std::cos(am * theta) : r * std::sin(am * theta);
}

std::int64_t MaskHash(const TByteMask& mask) {
  std::uint64_t h = kFnvOffset;
  // The arithmetic is unsigned so that the multiplication wraps modulo 2^64, which is defined
  // behaviour.
  auto step = [&h](std::uint64_t v) {
    h ^= v;
    h *= kFnvPrime;
  };
  step(static_cast<std::uint64_t>(mask.Height()));
  for (int y = 0; y < mask.Height(); ++y) {
    // Mixing in the dimensions makes masks with equal pixels but different shapes, say 2 x 3 and 3
    // x 2, feed different sequences. Pixels enter as 0 or 1, so masks using 1 and 255 hash alike,
    // matching MasksEqual.
    step(static_cast<std::uint64_t>(mask.Width()));
    const std::uint8_t* row = mask[y];
    for (int x = 0; x < mask.Width(); ++x) step(row[x] != 0 ? 1u : 0u);
  }
  std::int64_t out;
  // Copies the bit pattern, so values above the signed range need no numeric conversion.
  std::memcpy(&out, &h, sizeof out);
  return out;
}

bool MasksEqual(const TByteMask& a, const TByteMask& b) {
  if (a.Height() != b.Height() || a.Width() != b.Width()) return false;
  const std::uint8_t* pa = a.Data();
  const std::uint8_t* pb = b.Data();
  // Compares only whether each pixel is zero, since the basis depends on nothing else in the mask.
  for (std::size_t i = 0, e = a.Size(); i < e; ++i)
    if ((pa[i] != 0) != (pb[i] != 0)) return false;
  return true;
}

void CopyMask(TByteMask& dest, const TByteMask& src) { dest = src; }

// The same modes in another order do not match, because the order changes the orthogonalised rows.
bool SameModeList(const TZernikeBasisContext& context, const TIntArray& n, const TIntArray& m) {
  if (static_cast<int>(n.size()) != context.ModeCount || static_cast<int>(m.size()) != context.ModeCount) return false;
  return n == context.N && m == context.M;
}

void CheckZernikeMemory(std::string& msg, int modeCount, std::int64_t sampleCount, const std::string& what) {
  msg.clear();
  // Computed in double so that the product cannot overflow an integer. For example, 15 modes on
  // 1,000,000 samples need 120,000,000 bytes and pass; exactly 1 GiB passes too.
  const double bytes = static_cast<double>(modeCount) * static_cast<double>(sampleCount) * 8.0;
  if (bytes <= kOneGiB) return;
  msg = Fmt(
      "%s: %d Zernike modes on %d samples need %.0f MiB (limit %.0f MiB); reduce the Zernike order, bin or crop the "
      "images.",
      what, modeCount, static_cast<long long>(sampleCount), bytes / 1048576.0, 1024.0);
}

// Runs in fixed stages: count samples and find the radius, check memory, store positions and
// scaled coordinates, then sample and orthogonalise. The context is a complete basis only when the
// result is kZernikeBasisBuilt; otherwise it is partly filled.
int BuildZernikeBasis(int width, int height, const TByteMask& mask, const TIntArray& n, const TIntArray& m,
                      TZernikeBasisContext& context, int& singularIndex) {
  singularIndex = -1;
  context = TZernikeBasisContext{};
  context.Width = width;
  context.Height = height;
  context.ModeCount = static_cast<int>(n.size());
  context.N = n;
  context.M = m;
  // Keeps M as long as N, since later loops index both up to ModeCount: absent entries become 0
  // and extra ones are dropped.
  if (m.size() != n.size()) context.M.resize(n.size(), 0);
  context.CentreX = (width - 1) / 2.0;
  context.CentreY = (height - 1) / 2.0;

  std::int64_t samples = 0;
  double r2max = 0.0;
  for (int y = 0; y < mask.Height(); ++y) {
    const std::uint8_t* row = mask[y];
    const double dy = y - context.CentreY;
    for (int x = 0; x < mask.Width(); ++x)
      if (row[x]) {
        ++samples;
        const double dx = x - context.CentreX;
        r2max = std::max(r2max, dx * dx + dy * dy);
      }
  }
  context.RadiusPx = std::sqrt(r2max);
  // Fewer samples than modes cannot carry independent rows. A zero radius, as for an empty mask or
  // a single pixel at the centre, would make the scaling below divide by zero.
  if (samples < context.ModeCount || !(context.RadiusPx > 0)) {
    context.SampleCount = static_cast<int>(std::min<std::int64_t>(samples, std::numeric_limits<int>::max()));
    return kZernikeBasisTooFewSamples;
  }
  std::string msg;
  CheckZernikeMemory(msg, context.ModeCount, samples, "Zernike fit");
  if (!msg.empty()) throw EOutOfMemory(msg);
  // 1 GiB holds 134,217,728 doubles, so with at least one mode a count that passed the check fits
  // an int.
  context.SampleCount = static_cast<int>(samples);
  const int count = context.SampleCount;

  context.SampleX.resize(count);
  context.SampleY.resize(count);
  TSamplePowers powers;
  powers.u.resize(count);
  powers.v.resize(count);
  int k = 0;
  for (int y = 0; y < mask.Height(); ++y) {
    const std::uint8_t* row = mask[y];
    for (int x = 0; x < mask.Width(); ++x)
      if (row[x]) {
        context.SampleX[k] = x;
        context.SampleY[k] = y;
        // Dividing by the largest distance puts every sample inside the unit disc, with the
        // farthest pixel at rho = 1.
        powers.u[k] = (x - context.CentreX) / context.RadiusPx;
        powers.v[k] = (y - context.CentreY) / context.RadiusPx;
        ++k;
      }
  }
  int maxM = 0;
  // Powers above n are not needed, because SampleMode answers a pair with |m| > n without reading
  // them.
  for (int j = 0; j < context.ModeCount; ++j) maxM = std::max(maxM, std::min(std::abs(context.M[j]), context.N[j]));
  BuildSamplePowers(powers, std::max(0, maxM));

  context.Basis.Assign(count, context.ModeCount, 0.0);
  // Rows go in blocks. Within a block each row is sampled and freed of the
  // finished rows before the block on its own (rows are independent there, so
  // the workers take one each); then the rows of the block are finished in
  // order. Every row sees exactly the passes of modified Gram-Schmidt in list
  // order.
  constexpr int kBlock = 8;
  TDoubleMatrix& basis = context.Basis;
  // With 20 modes the blocks are 0-7, 8-15 and 16-19. Row 10 is first freed of rows 0-7 by a
  // worker, then of rows 8 and 9 in the ordered loop.
  for (int j0 = 0; j0 < context.ModeCount; j0 += kBlock) {
    const int j1 = std::min(context.ModeCount, j0 + kBlock);
    // Each worker writes only its own row and reads only rows below j0, which are finished, so the
    // workers need no lock.
    ParallelFor(j1 - j0, [&](int i) {
      const int j = j0 + i;
      SampleMode(context.N[j], context.M[j], powers, basis[j], count);
      if (j0 > 0) ProjectOutRows(basis, j, 0, j0, count);
    });
    for (int j = j0; j < j1; ++j) {
      // For the first row of a block the range is empty and the call just measures it. The square
      // root of the returned mean square is the row's remaining RMS.
      const double s = std::sqrt(ProjectOutRows(basis, j, j0, j, count));
      // Almost nothing left means the mode is a combination of earlier ones on this mask. The
      // negated test also catches NaN, and stopping here avoids dividing by a value near zero.
      if (!(s >= 1e-14)) {
        singularIndex = j;
        return kZernikeBasisSingular;
      }
      const double inv = 1.0 / s;
      double* r = basis[j];
      // Scaling to mean square 1 must happen before the next row is processed, because
      // ProjectOutRowsWith relies on it for its coefficients.
      for (int i = 0; i < count; ++i) r[i] *= inv;
    }
  }
  return kZernikeBasisBuilt;
}

// Looks up under the lock, builds without it, then locks again to store. After a failed build,
// context points to the partly filled result, so callers must check the return code first.
int GetZernikeBasis(int width, int height, const TByteMask& mask, const TIntArray& n, const TIntArray& m,
                    TZernikeBasisPtr& context, int& singularIndex) {
  singularIndex = -1;
  // Hashing walks the whole mask, so it is done before the lock is taken.
  const std::int64_t h = MaskHash(mask);
  {
    std::lock_guard<std::mutex> g(gCacheLock);
    for (TZernikeCacheEntry& e : gCache) {
      if (EntryHolds(e, h, width, height, mask, n, m)) {
        // Renewing the stamp on a hit is what makes the replacement below pick the least recently
        // used entry.
        e.Stamp = ++gUseCounter;
        context = e.Context;
        ProfilerCountZernikeCache(true);
        return kZernikeBasisBuilt;
      }
    }
  }
  ProfilerCountZernikeCache(false);
  // Built outside the lock: a basis takes milliseconds, and other threads keep
  // their hits meanwhile.
  auto built = std::make_shared<TZernikeBasisContext>();
  const int result = BuildZernikeBasis(width, height, mask, n, m, *built, singularIndex);
  context = built;
  // Failures are not stored, so the same unsuitable mask is examined again on the next call.
  if (result != kZernikeBasisBuilt) return result;
  const double bytes = static_cast<double>(built->SampleCount) * built->ModeCount * 8.0;
  // A large basis is returned but not kept: 15 modes on 2,000,000 samples take 240,000,000 bytes,
  // above the limit of 201,326,592. The limit applies to each entry, not to both together.
  if (bytes > kCacheLimitBytes) return result;
  std::lock_guard<std::mutex> g(gCacheLock);
  // Another thread may have stored the same basis meanwhile: keep one copy.
  for (const TZernikeCacheEntry& e : gCache)
    if (EntryHolds(e, h, width, height, mask, n, m)) return result;
  int slot;
  // An empty slot is used first; otherwise the older stamp goes, so stamps 7 and 4 select slot 1.
  if (!gCache[0].Valid)
    slot = 0;
  else if (!gCache[1].Valid)
    slot = 1;
  else
    slot = (gCache[1].Stamp < gCache[0].Stamp) ? 1 : 0;
  TZernikeCacheEntry& e = gCache[slot];
  e.Valid = true;
  e.Stamp = ++gUseCounter;
  e.MaskHashValue = h;
  CopyMask(e.Mask, mask);
  e.Context = built;
  return result;
}

void ClearZernikeBasisCache() {
  std::lock_guard<std::mutex> g(gCacheLock);
  // The use counter is left running, as only the relative order of stamps matters.
  for (TZernikeCacheEntry& e : gCache) e = TZernikeCacheEntry{};
}

// Ignores grid size and mode list, since the sample positions depend on the mask alone. A hit here
// does not renew the stamp, so it does not protect the entry from replacement.
void MaskSampleIndices(const TByteMask& mask, TIntArray& x, TIntArray& y) {
  const std::int64_t h = MaskHash(mask);
  {
    std::lock_guard<std::mutex> g(gCacheLock);
    for (const TZernikeCacheEntry& e : gCache)
      if (e.Valid && e.MaskHashValue == h && MasksEqual(mask, e.Mask)) {
        x = e.Context->SampleX;
        y = e.Context->SampleY;
        return;
      }
  }
  x.clear();
  y.clear();
  // Must scan in the same row-major order as BuildZernikeBasis, so that the lists agree whether or
  // not the cache answers.
  for (int yy = 0; yy < mask.Height(); ++yy) {
    const std::uint8_t* row = mask[yy];
    for (int xx = 0; xx < mask.Width(); ++xx)
      if (row[xx]) {
        x.push_back(xx);
        y.push_back(yy);
      }
  }
}

// Tilt removal drops both (1, -1) and (1, 1), while defocus removal drops only (2, 0) and leaves
// the astigmatism pair to its own flag.
bool ZernikeModeInUse(int n, int m, bool removeTilt, bool removeDefocus, bool removeComa, bool removeAstigmatism,
                      bool removeSpherical) {
  if (n == 0 && m == 0) return false;
  if (removeTilt && n == 1) return false;
  if (removeDefocus && n == 2 && m == 0) return false;
  if (removeComa && n == 3 && std::abs(m) == 1) return false;
  if (removeAstigmatism && n == 2 && std::abs(m) == 2) return false;
  if (removeSpherical && n == 4 && m == 0) return false;
  return true;
}

void FitAnnularZernike(const TDoubleImage& w, const TByteMask& mask, const TPairSolveOptions& options,
                       TZernikeCoefficientArray& coefficients, TDoubleImage& modalMap, TDoubleImage& filteredMap,
                       double& modalRmsNm, double& modalPvNm, double& filteredRmsNm, double& filteredPvNm) {
  // The map is read at the mask's pixels: a map of another size would be read
  // out of bounds.
  if (w.Width() != mask.Width() || w.Height() != mask.Height())
    throw EKelvoError("The wavefront map and the pupil mask must have identical dimensions.");
  RequireZernikeFitOptions(options);
  TZernikeBasisPtr ctx;
  {
    // The enclosing block ends this phase before the fit phase starts; ctx is declared outside
    // because the fit still needs it.
    TProfileScope phase(TProfilePhase::ppZernikeBasis);
    TIntArray n, m;
    int count = 0;
    ZernikeIndexList(options.ZernikeOrder, n, m, count);
    int singular = -1;
    const int r = GetZernikeBasis(w.Width(), w.Height(), mask, n, m, ctx, singular);
    if (r == kZernikeBasisTooFewSamples)
      throw EKelvoError("The pupil mask does not contain enough samples for the Zernike fit.");
    if (r == kZernikeBasisSingular) throw EKelvoError("Singular annular Zernike mode.");
  }
  TProfileScope phase(TProfilePhase::ppZernikeFit);
  const TZernikeBasisContext& c = *ctx;
  TDoubleVector values(c.SampleCount);
  for (int k = 0; k < c.SampleCount; ++k) {
    const double v = w[c.SampleY[k]][c.SampleX[k]];
    // One non-finite sample would enter every projection sum and spoil all coefficients. Pixels
    // outside the mask are not checked, as they are not used.
    if (!std::isfinite(v)) throw EKelvoError("The wavefront map holds values that are not finite inside the pupil.");
    values[k] = v;
  }
  TDoubleVector proj;
  ProjectionSums(c, values, proj);
  coefficients.assign(c.ModeCount, TZernikeCoefficient{});
  TDoubleVector modalW(c.ModeCount, 0.0), filteredW(c.ModeCount, 0.0);
  for (int j = 0; j < c.ModeCount; ++j) {
    TZernikeCoefficient& z = coefficients[j];
    z.N = c.N[j];
    z.M = c.M[j];
    z.Name = ZernikeModeName(z.N, z.M);
    z.ValueNm = proj[j];
    z.Use = ZernikeModeInUse(z.N, z.M, options.RemoveTilt, options.RemoveDefocus, options.RemoveComa,
                             options.RemoveAstigmatism, options.RemoveSpherical);
    // The coefficient list reports every mode, piston included; the two weight vectors alone
    // decide what each map contains. Modes left at weight 0 are skipped in the synthesis.
    if (!(z.N == 0 && z.M == 0)) modalW[j] = z.ValueNm;
    if (z.Use) filteredW[j] = z.ValueNm;
  }
  SynthesiseZernikeMap(c, modalW, w.Width(), w.Height(), modalMap, modalRmsNm, modalPvNm);
  SynthesiseZernikeMap(c, filteredW, w.Width(), w.Height(), filteredMap, filteredRmsNm, filteredPvNm);
}

// Weights follow the mode order of the basis; a shorter vector leaves the remaining modes out.
// With orthonormal rows the RMS is the root of the summed squared weights, so weights 3 and 4 give
// 5 up to rounding.
void SynthesiseZernikeMap(const TZernikeBasisContext& ctx, const TDoubleVector& weights, int width, int height,
                          TDoubleImage& map, double& rms, double& pv) {
  TDoubleVector out(ctx.SampleCount, 0.0);
  for (int j = 0; j < ctx.ModeCount && j < static_cast<int>(weights.size()); ++j) {
    const double wj = weights[j];
    if (wj == 0.0) continue;
    const double* b = ctx.Basis[j];
    for (int k = 0; k < ctx.SampleCount; ++k) out[k] += wj * b[k];
  }
  map.Assign(width, height, 0.0);
  // Starting from plus and minus infinity lets the first sample set both extremes, whatever its
  // sign.
  double ss = 0, lo = std::numeric_limits<double>::infinity(), hi = -lo;
  for (int k = 0; k < ctx.SampleCount; ++k) {
    const double v = out[k];
    const int x = ctx.SampleX[k], y = ctx.SampleY[k];
    // Samples beyond a smaller target grid are not written, yet they still count towards RMS and
    // PV.
    if (x < width && y < height) map[y][x] = v;
    ss += v * v;
    lo = std::min(lo, v);
    hi = std::max(hi, v);
  }
  // No mean is subtracted, so a piston weight would raise the RMS. Without samples both results
  // are 0, instead of a division by zero and a PV of minus infinity.
  rms = ctx.SampleCount > 0 ? std::sqrt(ss / ctx.SampleCount) : 0.0;
  pv = ctx.SampleCount > 0 ? hi - lo : 0.0;
}
