// A result saved from a window as a set and run again as a job: every
// coefficient the same to a part in a million, the largest difference
// recorded with the test and printed.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

#include "imaging/TextFormat.h"
#include "roddier/RoddierTypes.h"

inline void ExpectSameCoefficientsAsTheWindow(const TWavefrontResult& shown, const TWavefrontResult& again) {
  double largest = 0;
  for (std::size_t i = 0; i < shown.Coefficients.size(); ++i) {
    const double a = shown.Coefficients[i].ValueNm, b = again.Coefficients[i].ValueNm;
    EXPECT_LE(std::fabs(a - b), 1e-6 * std::max(1.0, std::fabs(a))) << shown.Coefficients[i].Name;
    largest = std::max(largest, std::fabs(a - b) / std::max(1.0, std::fabs(a)));
  }
  ::testing::Test::RecordProperty("LargestRelativeCoefficientDifference", FormatFloatC("0.###E+00", largest));
  std::printf("window and job: %zu coefficients, largest relative difference %.3g\n", shown.Coefficients.size(),
              largest);
}
