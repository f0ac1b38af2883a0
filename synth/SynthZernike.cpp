/*
 * Evaluates Zernike modes up to a fixed order from one table of radial coefficients, and builds
 * orthonormal combinations of them, either over a continuous annulus or over a set of samples.
 * SynthZernikeRawAll supplies the mode values in list order; the annular basis and the sample fit
 * sum their products into a Gram matrix, which SynthCholesky factors. The basis inverts that
 * factor once in its constructor, while the fit solves with it on each call to Solve. A fit needs
 * at least as many samples as modes, through Add or Merge, before Solve.
 */
#include "synth/SynthZernike.h"

#include <cmath>
#include <complex>
#include <stdexcept>

#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

// Sizes both the coefficient table and the stack array in SynthZernikeRawAll, so CheckOrder has to
// pass before either is indexed.
constexpr int kMaxOrder = 20;

// Coefficients of R_n^m(rho) / rho^m as a polynomial in t = rho^2, highest power
// first, for every valid (n, m >= 0) up to kMaxOrder.
struct TRadialTable {
  std::vector<std::vector<double>> coef;  // indexed by n * (kMaxOrder + 1) + m
  TRadialTable() : coef((kMaxOrder + 1) * (kMaxOrder + 1)) {
    auto fact = [](int k) {
      long double f = 1.0L;
      for (int i = 2; i <= k; ++i) f *= i;
      return f;
    };
    for (int n = 0; n <= kMaxOrder; ++n) {
      for (int m = n % 2; m <= n; m += 2) {
        int k = (n - m) / 2;
        std::vector<double>& c = coef[n * (kMaxOrder + 1) + m];
        c.resize(k + 1);
        for (int s = 0; s <= k; ++s) {
          // For n = 4, m = 0 this gives 24/(1*2*2) = 6, then 6/(1*1*1) = 6 with a minus sign, then
          // 2/(2*1*1) = 1, that is 6t^2 - 6t + 1.
          long double v = fact(n - s) / (fact(s) * fact((n + m) / 2 - s) * fact(k - s));
          c[s] = static_cast<double>((s % 2) ? -v : v);  // c[s] multiplies t^(k - s)
        }
      }
    }
  }
};

const TRadialTable& RadialTable() {
  // Built on the first call, which C++ makes thread-safe, and read-only afterwards.
  static const TRadialTable table;
  return table;
}

inline double Horner(const std::vector<double>& c, double t) {
  double r = 0.0;
  for (double v : c) r = r * t + v;
  return r;
}

// Negative orders pass; callers return before indexing or treat them as an empty set of modes.
void CheckOrder(int order) {
  if (order > kMaxOrder)
    throw EKelvoError(FmtC("Zernike order %d is above the generator's limit of %d.", order, kMaxOrder));
}

// Gauss-Legendre nodes and weights on [a, b].
void GaussLegendre(int n, double a, double b, std::vector<double>& x, std::vector<double>& w) {
  x.assign(n, 0.0);
  w.assign(n, 0.0);
  for (int i = 0; i < n; ++i) {
    double z = std::cos(M_PI * (i + 0.75) / (n + 0.5));
    double dp = 1.0;
    for (int it = 0; it < 100; ++it) {
      double p0 = 1.0, p1 = z;
      // Three-term recurrence: it ends with p1 = P_n(z) and p0 = P_(n-1)(z), which the derivative
      // below needs.
      for (int k = 2; k <= n; ++k) {
        double p2 = ((2.0 * k - 1.0) * z * p1 - (k - 1.0) * p0) / k;
        p0 = p1;
        p1 = p2;
      }
      if (n == 1) {
        p1 = z;
        p0 = 1.0;
      }
      dp = n * (z * p1 - p0) / (z * z - 1.0);
      double dz = p1 / dp;
      z -= dz;
      if (std::fabs(dz) < 1e-16) break;
    }
    x[i] = 0.5 * (a + b) + 0.5 * (b - a) * z;
    // The usual weight 2 / ((1 - z^2) P_n'(z)^2) times the half-length (b - a) / 2, so the weights
    // sum to b - a.
    w[i] = (b - a) / ((1.0 - z * z) * dp * dp);
  }
}

}  // namespace

// -n <= m <= n before any sum, so that no |m| or n - m can overflow.
bool SynthValidMode(int n, int m) { return n >= 0 && m >= -n && m <= n && (n - m) % 2 == 0; }

// n(n + 1)/2 modes precede order n, and (m + n)/2 counts the steps of 2 from -n: (3, -1) gives 6 +
// 1 = 7.
int SynthModeIndex(int n, int m) {
  if (!SynthValidMode(n, m)) return -1;
  return n * (n + 1) / 2 + (m + n) / 2;
}

std::vector<TSynthZernikeTerm> SynthModeList(int order) {
  std::vector<TSynthZernikeTerm> list;
  for (int n = 0; n <= order; ++n)
    for (int m = -n; m <= n; m += 2) list.push_back({n, m, 0.0});
  return list;
}

std::string SynthModeName(int n, int m) {
  struct TName {
    int n, m;
    const char* name;
  };
  static const TName names[] = {{0, 0, "Piston"},
                                {1, -1, "Tilt Y"},
                                {1, 1, "Tilt X"},
                                {2, -2, "Astigmatism 45 deg"},
                                {2, 0, "Defocus"},
                                {2, 2, "Astigmatism 0 deg"},
                                {3, -3, "Trefoil Y"},
                                {3, -1, "Coma Y"},
                                {3, 1, "Coma X"},
                                {3, 3, "Trefoil X"},
                                {4, 0, "Spherical aberration"}};
  for (const TName& e : names)
    if (e.n == n && e.m == m) return e.name;
  return FmtC("Z(%d,%d)", n, m);
}

double SynthRadial(int n, int m, double rho) {
  m = std::abs(m);
  if (n < 0 || m > n || (n - m) % 2) return 0.0;
  CheckOrder(n);
  const std::vector<double>& c = RadialTable().coef[n * (kMaxOrder + 1) + m];
  return std::pow(rho, m) * Horner(c, rho * rho);
}

double SynthZernikeRaw(int n, int m, double u, double v) {
  if (!SynthValidMode(n, m)) return 0.0;
  CheckOrder(n);
  int am = std::abs(m);
  const std::vector<double>& c = RadialTable().coef[n * (kMaxOrder + 1) + am];
  double q = Horner(c, u * u + v * v);
  // rho^|m| e^(i |m| theta) = (u + i v)^|m|: no angle, no square root.
  std::complex<double> z(1.0, 0.0), w(u, v);
  for (int i = 0; i < am; ++i) z *= w;
  if (m == 0) return std::sqrt(n + 1.0) * q;
  double norm = std::sqrt(2.0 * (n + 1.0));
  return norm * q * (m > 0 ? z.real() : z.imag());
}

void SynthZernikeRawAll(int order, double u, double v, std::vector<double>& out) {
  CheckOrder(order);
  out.resize(order < 0 ? 0 : (order + 1) * (order + 2) / 2);
  if (order < 0) return;
  const TRadialTable& table = RadialTable();
  double t = u * u + v * v;
  std::complex<double> zp[kMaxOrder + 1];
  zp[0] = 1.0;
  for (int m = 1; m <= order; ++m) zp[m] = zp[m - 1] * std::complex<double>(u, v);
  int j = 0;
  for (int n = 0; n <= order; ++n) {
    // j advances with m, so out[j] lies at SynthModeIndex(n, m).
    for (int m = -n; m <= n; m += 2, ++j) {
      int am = std::abs(m);
      double q = Horner(table.coef[n * (kMaxOrder + 1) + am], t);
      if (m == 0)
        out[j] = std::sqrt(n + 1.0) * q;
      else
        out[j] = std::sqrt(2.0 * (n + 1.0)) * q * (m > 0 ? zp[am].real() : zp[am].imag());
    }
  }
}

// Works column by column and reads the lower triangle only. The pivot limit of 1e-12 is absolute,
// so callers pass mean products rather than sums that grow with the sample count; written as a
// negated comparison it also rejects NaN. On false the matrix is left partly overwritten.
bool SynthCholesky(std::vector<double>& a, int n) {
  for (int j = 0; j < n; ++j) {
    double d = a[j * n + j];
    for (int k = 0; k < j; ++k) d -= a[j * n + k] * a[j * n + k];
    // The residual mean square of mode j after removing the earlier ones.
    if (!(d > 1e-12)) return false;
    double s = std::sqrt(d);
    a[j * n + j] = s;
    for (int i = j + 1; i < n; ++i) {
      double v = a[i * n + j];
      for (int k = 0; k < j; ++k) v -= a[i * n + k] * a[j * n + k];
      a[i * n + j] = v / s;
    }
    for (int k = j + 1; k < n; ++k) a[j * n + k] = 0.0;
  }
  return true;
}

TSynthAnnularBasis::TSynthAnnularBasis(int order, double eps) : order_(order), eps_(eps) {
  CheckOrder(order);
  // An order below 0 leaves an empty basis, before the obstruction is checked.
  if (order < 0) return;
  if (!(eps >= 0.0 && eps < 1.0)) throw EKelvoError("The central obstruction must be from 0 to less than 1.");
  count_ = (order + 1) * (order + 2) / 2;
  // Mean over the annulus: uniform in t = rho^2 on [eps^2, 1] and in theta. The
  // product of two modes of orders <= K is a polynomial of degree <= K in t
  // times a trigonometric polynomial of degree <= 2K, so these nodes are exact.
  std::vector<double> tx, tw;
  // order + 2 nodes are exact up to degree 2 * order + 3 in t.
  GaussLegendre(order + 2, eps * eps, 1.0, tx, tw);
  const int nTheta = 4 * order + 4;
  std::vector<double> g(count_ * count_, 0.0), z;
  for (std::size_t i = 0; i < tx.size(); ++i) {
    double rho = std::sqrt(tx[i]);
    // tw sums to 1 - eps^2, so all the wi together sum to 1 and g holds means.
    double wi = tw[i] / (1.0 - eps * eps) / nTheta;
    for (int k = 0; k < nTheta; ++k) {
      double th = 2.0 * M_PI * (k + 0.5) / nTheta;
      SynthZernikeRawAll(order, rho * std::cos(th), rho * std::sin(th), z);
      for (int a = 0; a < count_; ++a)
        for (int b = 0; b <= a; ++b) g[a * count_ + b] += wi * z[a] * z[b];
    }
  }
  for (int a = 0; a < count_; ++a)
    for (int b = a + 1; b < count_; ++b) g[a * count_ + b] = g[b * count_ + a];
  if (!SynthCholesky(g, count_)) throw EKelvoError("The annular Zernike basis is singular for this obstruction.");
  // Gram-Schmidt in list order = the inverse of the Cholesky factor.
  l_.assign(count_ * count_, 0.0);
  // Forward substitution row by row: row i needs the rows of l_ above it, so i must ascend.
  for (int i = 0; i < count_; ++i) {
    l_[i * count_ + i] = 1.0 / g[i * count_ + i];
    for (int j = 0; j < i; ++j) {
      double s = 0.0;
      for (int k = j; k < i; ++k) s += g[i * count_ + k] * l_[k * count_ + j];
      l_[i * count_ + j] = -s / g[i * count_ + i];
    }
  }
}

std::vector<double> TSynthAnnularBasis::RawCoefficients(const std::vector<double>& c) const {
  std::vector<double> a(count_, 0.0);
  // Transposed product: basis mode j spreads c[j] over the raw modes 0..j. Extra entries of c are
  // ignored, missing ones count as 0.
  for (int j = 0; j < count_ && j < static_cast<int>(c.size()); ++j)
    for (int k = 0; k <= j; ++k) a[k] += c[j] * l_[j * count_ + k];
  return a;
}

double TSynthAnnularBasis::Value(int j, double u, double v) const {
  if (j < 0 || j >= count_) return 0.0;
  std::vector<double> z;
  SynthZernikeRawAll(order_, u, v, z);
  double s = 0.0;
  for (int k = 0; k <= j; ++k) s += l_[j * count_ + k] * z[k];
  return s;
}

TSynthSampleFit::TSynthSampleFit(int order) : order_(order) {
  CheckOrder(order);
  count_ = order < 0 ? 0 : (order + 1) * (order + 2) / 2;
  gram_.assign(count_ * count_, 0.0);
  rhs_.assign(count_, 0.0);
}

// z_ is a buffer kept between calls, so parallel runs need one fit per thread, joined by Merge.
void TSynthSampleFit::Add(double u, double v, double value) {
  SynthZernikeRawAll(order_, u, v, z_);
  for (int a = 0; a < count_; ++a) {
    double za = z_[a];
    rhs_[a] += za * value;
    double* row = &gram_[a * count_];
    for (int b = 0; b <= a; ++b) row[b] += za * z_[b];
  }
  ++samples_;
}

void TSynthSampleFit::Merge(const TSynthSampleFit& other) {
  // Plain sums, not yet divided by the count, can be added directly. The bounds come from this
  // object, so both fits must have the same order.
  for (std::size_t i = 0; i < gram_.size(); ++i) gram_[i] += other.gram_[i];
  for (std::size_t i = 0; i < rhs_.size(); ++i) rhs_[i] += other.rhs_[i];
  samples_ += other.samples_;
}

std::vector<TSynthZernikeTerm> TSynthSampleFit::Solve() const {
  std::vector<TSynthZernikeTerm> out = SynthModeList(order_);
  // Fewer samples than modes make the Gram matrix singular, whatever their positions.
  if (samples_ < count_) throw EKelvoError("Too few pupil samples for the Zernike fit of the synthetic wavefront.");
  const double samples = static_cast<double>(samples_);
  std::vector<double> g(count_ * count_);
  // Means over the samples make the pivot limit independent of their number. The sums stay
  // untouched, so more samples may follow a Solve.
  for (int a = 0; a < count_; ++a)
    for (int b = 0; b <= a; ++b) g[a * count_ + b] = g[b * count_ + a] = gram_[a * count_ + b] / samples;
  if (!SynthCholesky(g, count_))
    throw EKelvoError("The pupil samples cannot tell the Zernike modes of the synthetic wavefront apart.");
  // Coefficient j = projection on Gram-Schmidt mode j = (C^-1 b)_j.
  std::vector<double> y(count_);
  // Forward substitution. With order 0 and the values 2 and 4, rhs is 6, the mean is 3 and g is 1,
  // so the coefficient is 3.
  for (int i = 0; i < count_; ++i) {
    double s = rhs_[i] / samples;
    for (int k = 0; k < i; ++k) s -= g[i * count_ + k] * y[k];
    y[i] = s / g[i * count_ + i];
  }
  for (int i = 0; i < count_; ++i) out[i].ValueNm = y[i];
  return out;
}
