// Zernike polynomials and annular orthonormal bases for the synthetic star
// generator, written on their own so that the generator never borrows the
// program's fitting code (a model must not be its own reference).
//
// Mode order and signs follow the program: radial order n ascending, within it
// m = -n, -n+2, ..., n; m > 0 is the cosine term, m < 0 the sine term, and the
// angle is atan2(v, u) with v pointing down the image. A coefficient is given
// on the orthonormal annular basis (Gram-Schmidt in mode order), so its value
// is the RMS of that mode over the pupil.
#pragma once

#include <functional>
#include <string>
#include <vector>

struct TSynthZernikeTerm {
  int N = 0;
  int M = 0;
  double ValueNm = 0.0;
};

// The modes of orders 0..order in the program's order.
std::vector<TSynthZernikeTerm> SynthModeList(int order);
// Index of (n, m) in that list; -1 when (n, m) is no valid mode.
int SynthModeIndex(int n, int m);
bool SynthValidMode(int n, int m);
// "Defocus", "Astigmatism 0 deg", ... as the program names them; "Z(n,m)" otherwise.
std::string SynthModeName(int n, int m);

// Radial polynomial R_n^|m|(rho), by Horner's rule in rho^2 on exact coefficients.
double SynthRadial(int n, int m, double rho);
// The unit-disc Zernike mode sqrt(n+1) R (m = 0), sqrt(2(n+1)) R cos(m theta)
// (m > 0), sqrt(2(n+1)) R sin(|m| theta) (m < 0) at the point (u, v).
double SynthZernikeRaw(int n, int m, double u, double v);
// All raw modes of orders 0..order at (u, v), in list order, into out (resized).
void SynthZernikeRawAll(int order, double u, double v, std::vector<double>& out);

// The continuous orthonormal annular basis of orders 0..Order for a central
// obstruction Eps (ratio of diameters): each basis mode is a combination of the
// raw modes of the same or earlier index, built by Gram-Schmidt in list order
// under the mean over the annulus (computed by an exact quadrature).
class TSynthAnnularBasis {
 public:
  TSynthAnnularBasis() = default;
  TSynthAnnularBasis(int order, double eps);
  int Order() const { return order_; }
  double Obstruction() const { return eps_; }
  int ModeCount() const { return count_; }
  // Row j: the raw-mode coefficients of basis mode j (lower triangular).
  const std::vector<double>& Transform() const { return l_; }
  // Raw-mode coefficients of the wavefront sum_j c_j B_j (c in list order, may be shorter).
  std::vector<double> RawCoefficients(const std::vector<double>& c) const;
  // Value of basis mode j at (u, v).
  double Value(int j, double u, double v) const;

 private:
  int order_ = -1;
  int count_ = 0;
  double eps_ = 0.0;
  std::vector<double> l_;  // count_ x count_, row-major
};

// A least-squares fit of sampled values on the orthonormal basis that
// Gram-Schmidt in list order builds over exactly these samples (mean inner
// product). Samples are fed one by one; Solve returns the coefficients in list
// order. Raises when the samples cannot tell the modes apart.
class TSynthSampleFit {
 public:
  explicit TSynthSampleFit(int order);
  void Add(double u, double v, double value);
  // Adds the partial sums of another fit of the same order (for parallel runs).
  void Merge(const TSynthSampleFit& other);
  long long SampleCount() const { return samples_; }
  std::vector<TSynthZernikeTerm> Solve() const;

 private:
  int order_;
  int count_;
  long long samples_ = 0;
  std::vector<double> gram_;  // count_ x count_ (lower triangle used)
  std::vector<double> rhs_;
  std::vector<double> z_;
};

// Cholesky factor (lower, in place) of a symmetric positive definite n x n matrix;
// false when it is not positive definite to working precision.
bool SynthCholesky(std::vector<double>& a, int n);
