/*
 * Pins the default solver settings, their conversion into the options the solver takes, and the
 * range checks that guard that conversion. Settings are filled with defaults, edited, then
 * converted; an invalid set throws a fixed sentence before the options are changed. Checks on
 * steps, passes and grid apply only when UseDM is on, so unused values do not block a plain SOR
 * run.
 */
#include "roddier/RoddierCore_Advanced.h"

#include <gtest/gtest.h>

#include <stdexcept>

namespace {

TEST(SolverSettings, DefaultsAndConversion) {
  TAdvancedOptions a;
  // A stale value is planted first, to show that the defaults overwrite what the record held
  // before.
  a.ZernikeOrder = 99;
  DefaultAdvancedOptions(a);
  EXPECT_EQ(a.SORIterations, 2500);
  EXPECT_EQ(a.SORRelaxation, 1.65);
  EXPECT_EQ(a.ZernikeOrder, 4);
  EXPECT_EQ(a.MaxPasses, 3);
  EXPECT_EQ(a.InitialStepNm, 10);
  EXPECT_EQ(a.MinStepNm, 1);
  EXPECT_TRUE(a.RemoveComa);
  EXPECT_EQ(a.DefocusSign, 1);
  EXPECT_EQ(a.SamplingScaleIntra, 1);

  TSolverSettings s;
  s.SORIterations = 7;
  DefaultSolverSettings(s);
  // These options never go through DefaultAdvancedOptions, so the expected values below must come
  // from the conversion.
  TAdvancedOptions o;
  SolverSettingsToOptions(o, s);
  EXPECT_EQ(o.SORIterations, 2500);
  EXPECT_EQ(o.SORRelaxation, 1.65);
  // The two sets of defaults differ on purpose in this test: converted settings give order 8,
  // steps of 0.5 and 0.1 nm and coma kept, against order 4, steps of 10 and 1 nm and coma removed
  // above.
  EXPECT_EQ(o.ZernikeOrder, 8);
  EXPECT_EQ(o.MaxPasses, 3);
  EXPECT_EQ(o.InitialStepNm, 0.5);
  EXPECT_EQ(o.MinStepNm, 0.1);
  EXPECT_EQ(o.GridSize, 0);
  EXPECT_EQ(o.GridProfile, TAdvancedGridProfile::agpPrecise);
  EXPECT_EQ(o.Optimizer, TAdvancedOptimizer::aoFixedStep);
  EXPECT_EQ(o.PairKernel, 0);
  EXPECT_EQ(o.DefocusSign, 1);
  EXPECT_FALSE(o.IncludeDefocus);
  EXPECT_FALSE(o.Autocollimation);
  EXPECT_TRUE(o.RemoveTilt);
  EXPECT_TRUE(o.RemoveDefocus);
  EXPECT_FALSE(o.RemoveComa);
  EXPECT_FALSE(o.RemoveAstigmatism);
  EXPECT_FALSE(o.RemoveSpherical);
  // Neutral values: no extra defocus at either plane and a sampling scale of 1 on both sides.
  EXPECT_EQ(o.PlaneDefocusIntraMm, 0);
  EXPECT_EQ(o.PlaneDefocusExtraMm, 0);
  EXPECT_EQ(o.SamplingScaleIntra, 1);
  EXPECT_EQ(o.SamplingScaleExtra, 1);

  // Each edited value differs from its default, so a field the conversion forgot would still show
  // the old one. DMPasses and Kernel arrive under other names, as MaxPasses and PairKernel.
  s.DMPasses = 5;
  s.Kernel = 1;
  s.GridProfile = TAdvancedGridProfile::agpFast;
  s.Optimizer = TAdvancedOptimizer::aoAdaptiveParabolic;
  s.Autocollimation = true;
  s.RemoveSpherical = true;
  s.DefocusSign = -1;
  SolverSettingsToOptions(o, s);
  EXPECT_EQ(o.MaxPasses, 5);
  EXPECT_EQ(o.PairKernel, 1);
  EXPECT_EQ(o.GridProfile, TAdvancedGridProfile::agpFast);
  EXPECT_EQ(o.Optimizer, TAdvancedOptimizer::aoAdaptiveParabolic);
  EXPECT_TRUE(o.Autocollimation);
  EXPECT_TRUE(o.RemoveSpherical);
  EXPECT_EQ(o.DefocusSign, -1);
}

TEST(SolverSettings, Checks) {
  // One edit applied to fresh defaults, and the sentence it must cause. Lambdas without captures
  // convert to the plain function pointer.
  struct TCase {
    void (*edit)(TSolverSettings&);
    const char* error;  // nullptr: passes
  };
  const TCase cases[] = {
      {[](TSolverSettings& s) { s.SORIterations = 99; }, "SOR iterations must be 100 through 50000."},
      {[](TSolverSettings& s) { s.SORIterations = 50001; }, "SOR iterations must be 100 through 50000."},
      {[](TSolverSettings& s) { s.SORIterations = 100; }, nullptr},
      {[](TSolverSettings& s) { s.SORIterations = 50000; }, nullptr},
      {[](TSolverSettings& s) { s.ZernikeOrder = 1; }, "Zernike order must be 2 through 20."},
      {[](TSolverSettings& s) { s.ZernikeOrder = 21; }, "Zernike order must be 2 through 20."},
      {[](TSolverSettings& s) { s.DefocusSign = 0; }, "Defocus sign must be +1 or -1."},
      {[](TSolverSettings& s) { s.InitialStepNm = 0; }, nullptr},  // not checked in SOR mode
      {[](TSolverSettings& s) {
         s.UseDM = true;
         s.InitialStepNm = 0;
       },
       "Advanced passes must be positive; steps must satisfy 0 < min <= initial."},
      {[](TSolverSettings& s) {
         s.UseDM = true;
         // Each step is positive by itself; the pair fails because the minimum of 0.5 exceeds the
         // initial 0.1. Equal steps, as in the next case, are allowed.
         s.InitialStepNm = 0.1;
         s.MinStepNm = 0.5;
       },
       "Advanced passes must be positive; steps must satisfy 0 < min <= initial."},
      {[](TSolverSettings& s) {
         s.UseDM = true;
         s.InitialStepNm = 0.5;
         s.MinStepNm = 0.5;
       },
       nullptr},
      {[](TSolverSettings& s) {
         s.UseDM = true;
         s.DMPasses = 0;
       },
       "Advanced passes must be positive; steps must satisfy 0 < min <= initial."},
      {[](TSolverSettings& s) {
         s.UseDM = true;
         // Comparisons with NaN are false, so the condition has to be tested as one that must
         // hold; asking whether a step is too small would let NaN through.
         s.MinStepNm = std::nan("");
       },
       "Advanced passes must be positive; steps must satisfy 0 < min <= initial."},
      {[](TSolverSettings& s) {
         s.UseDM = true;
         // 16 and 4096 are the two ends of the permitted range, and both are included.
         s.GridSize = 16;
       },
       nullptr},
      {[](TSolverSettings& s) {
         s.UseDM = true;
         s.GridSize = 4096;
       },
       nullptr},
      {[](TSolverSettings& s) {
         s.UseDM = true;
         // A power of two, but below the range; 8192 further down is the counterpart above it.
         s.GridSize = 8;
       },
       "FFT grid must be 0 (automatic) or a power of two from 16 through 4096."},
      {[](TSolverSettings& s) {
         s.UseDM = true;
         // Inside the range but not a power of two, so a range check alone would accept it.
         s.GridSize = 3000;
       },
       "FFT grid must be 0 (automatic) or a power of two from 16 through 4096."},
      {[](TSolverSettings& s) {
         s.UseDM = true;
         s.GridSize = 8192;
       },
       "FFT grid must be 0 (automatic) or a power of two from 16 through 4096."},
      {[](TSolverSettings& s) { s.GridSize = 3000; }, nullptr},
  };
  for (const TCase& c : cases) {
    TSolverSettings s;
    // Starting from valid defaults leaves the edit as the only possible reason for a rejection.
    DefaultSolverSettings(s);
    c.edit(s);
    TAdvancedOptions o;
    // A marker unlike the default order of 8, so a partly written result can be told from an
    // untouched one.
    o.ZernikeOrder = 17;
    if (!c.error) {
      EXPECT_NO_THROW(CheckSolverSettings(s));
      EXPECT_NO_THROW(SolverSettingsToOptions(o, s));
      continue;
    }
    try {
      SolverSettingsToOptions(o, s);
      // Reached only when nothing was thrown. It records the failure without throwing, so the
      // handler below does not see it.
      ADD_FAILURE() << c.error;
    } catch (const std::exception& e) {
      EXPECT_STREQ(e.what(), c.error);
    }
    // The check has to run before the first field is written, so callers keep their previous
    // options after an error.
    EXPECT_EQ(o.ZernikeOrder, 17);  // untouched by a failed conversion
    // The check called by itself must reject the same settings, so code that validates early
    // agrees with the conversion.
    EXPECT_THROW(CheckSolverSettings(s), std::runtime_error);
  }
}

}  // namespace
