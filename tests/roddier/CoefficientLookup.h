// A mode's value by (n, m) in the generator's truth and in a fitted result, for
// the end-to-end tests that hold one against the other.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "roddier/RoddierTypes.h"
#include "synth/SynthZernike.h"

// 0 when the truth has no such term: the generator left that mode out.
inline double ValueOf(const std::vector<TSynthZernikeTerm>& terms, int n, int m) {
  for (const TSynthZernikeTerm& t : terms)
    if (t.N == n && t.M == m) return t.ValueNm;
  return 0;
}

// NaN when the fit has no such mode, so that a missing mode fails every comparison.
inline double ValueOf(const TZernikeCoefficientArray& c, int n, int m) {
  for (const TZernikeCoefficient& z : c)
    if (z.N == n && z.M == m) return z.ValueNm;
  return std::nan("");
}

// How close a fitted coefficient of a generated pair must come to the truth:
// within 10 % of it or 2 nm, whichever is larger.
inline void ExpectMatchesTruth(double fitted, double truth, const std::string& what) {
  EXPECT_NEAR(fitted, truth, std::max(2.0, 0.1 * std::fabs(truth))) << what;
}
