/*
 * Pins the rules of the solver options record: its default values, the sentence that each value
 * out of range produces, and the conversions from the advanced options and the solver settings.
 * Both checkers answer with an empty string when the values are acceptable, and the entry points
 * throw an exception that carries the same sentence. The pair check looks at iterations,
 * relaxation and order in that sequence, while the Zernike fit looks at the order alone.
 */
#include "roddier/RoddierSolveOptions.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "roddier/RoddierCore.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierPipeline.h"
#include "roddier/RoddierZernike.h"

namespace {

TEST(PairSolveOptions, DefaultsAreTheProgramsSolverDefaults) {
  const TPairSolveOptions o;
  EXPECT_EQ(o.Iterations, 2500);
  EXPECT_EQ(o.Relaxation, 1.65);
  EXPECT_EQ(o.ZernikeOrder, 8);
  EXPECT_TRUE(o.RemoveTilt);
  EXPECT_TRUE(o.RemoveDefocus);
  EXPECT_FALSE(o.RemoveComa);
  EXPECT_FALSE(o.RemoveAstigmatism);
  EXPECT_FALSE(o.RemoveSpherical);
  EXPECT_FALSE(o.Autocollimation);
  EXPECT_EQ(CheckPairSolveOptions(o), "");
  // The options record of the pipeline starts from the same relaxation.
  EXPECT_EQ(TAdvancedOptions{}.SORRelaxation, 1.65);
}

// Limits are tried from both sides: 1 and 1000000 iterations pass while 0 and 1000001 fail, and
// orders 0 and 100 pass while -1 and 101 fail. The relaxation limits 0 and 2 are themselves
// refused.
TEST(PairSolveOptions, AbsurdValuesGetTheirSentence) {
  const std::string iterations = "The SOR iteration count must be 1 through 1000000.";
  const std::string relaxation = "The SOR relaxation factor must be a number greater than 0 and less than 2.";
  const std::string order = "The Zernike order of the fit must be 0 through 100.";
  struct TCase {
    int iterations;
    double relaxation;
    int order;
    std::string pair, fit;
  };
  // NaN compares false with every number, so a test of the form "refuse if <= 0 or >= 2" would let
  // it through. The check has to accept only what is shown to lie inside the range.
  const double nan = std::numeric_limits<double>::quiet_NaN(), inf = std::numeric_limits<double>::infinity();
  const std::vector<TCase> cases = {
      {1, 1.65, 8, "", ""},
      {1000000, 1.65, 8, "", ""},
      {2500, 1e-9, 0, "", ""},
      {2500, 1.999, 100, "", ""},
      {0, 1.65, 8, iterations, ""},
      {-5, 1.65, 8, iterations, ""},
      {1000001, 1.65, 8, iterations, ""},
      {2500, 0.0, 8, relaxation, ""},
      {2500, -1.0, 8, relaxation, ""},
      {2500, 2.0, 8, relaxation, ""},
      {2500, nan, 8, relaxation, ""},
      {2500, inf, 8, relaxation, ""},
      {2500, 1.65, -1, order, order},
      {2500, 1.65, 101, order, order},
      // The first failed field is named.
      {0, nan, -1, iterations, order},
  };
  for (const TCase& c : cases) {
    TPairSolveOptions o;
    o.Iterations = c.iterations;
    o.Relaxation = c.relaxation;
    o.ZernikeOrder = c.order;
    EXPECT_EQ(CheckPairSolveOptions(o), c.pair) << c.iterations << " " << c.relaxation << " " << c.order;
    EXPECT_EQ(CheckZernikeFitOptions(o), c.fit) << c.iterations << " " << c.relaxation << " " << c.order;
  }
}

TEST(PairSolveOptions, EntryPointsRefuseAbsurdOptionsWithTheSentence) {
  const int size = 48;
  // The centre (48 - 1) / 2 = 23.5 lies between pixels, so the disc of radius 18 is symmetric on
  // the grid and clears the border by more than 5 pixels.
  const TByteMask mask = BuildPupilMask(size, size, (size - 1) / 2.0, (size - 1) / 2.0, 18, 0);
  TDoubleImage flat(size, size, 10.0);
  TWavefrontResult r;
  TPairSolveOptions o;
  o.Relaxation = std::numeric_limits<double>::quiet_NaN();
  try {
    SolveRoddierPair(r, flat, flat, mask, 1.0, o);
    // ADD_FAILURE records the failure and carries on, so the Zernike half below still runs.
    ADD_FAILURE() << "a NaN relaxation was accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The SOR relaxation factor must be a number greater than 0 and less than 2.");
  }
  // A fresh record drops the NaN, which leaves the order as the single bad field.
  o = TPairSolveOptions{};
  o.ZernikeOrder = -3;
  TZernikeCoefficientArray z;
  TDoubleImage modal, filtered;
  double a = 0, b = 0, c = 0, d = 0;
  try {
    FitAnnularZernike(TDoubleImage(size, size, 0.0), mask, o, z, modal, filtered, a, b, c, d);
    ADD_FAILURE() << "a negative order was accepted";
  } catch (const std::exception& e) {
    EXPECT_STREQ(e.what(), "The Zernike order of the fit must be 0 through 100.");
  }
  // The fit reads neither the SOR fields nor autocollimation.
  o = TPairSolveOptions{};
  o.Iterations = -1;
  o.Relaxation = 7;
  EXPECT_NO_THROW(FitAnnularZernike(TDoubleImage(size, size, 0.0), mask, o, z, modal, filtered, a, b, c, d));
}

// Each removal flag reaches its own field: one flag at a time, so a swap of two
// would show.
TEST(PairSolveOptions, ConversionsCarryEachFlagByName) {
  // kCount stands last and so equals the number of flags, 6. The arrays af, sf and got must list
  // their fields in this same sequence.
  enum { kTilt, kDefocus, kComa, kAstig, kSpherical, kAuto, kCount };
  for (int on = 0; on < kCount; ++on) {
    TAdvancedOptions a;
    TSolverSettings s;
    bool* af[kCount] = {&a.RemoveTilt,        &a.RemoveDefocus,   &a.RemoveComa,
                        &a.RemoveAstigmatism, &a.RemoveSpherical, &a.Autocollimation};
    bool* sf[kCount] = {&s.RemoveTilt,        &s.RemoveDefocus,   &s.RemoveComa,
                        &s.RemoveAstigmatism, &s.RemoveSpherical, &s.Autocollimation};
    // The comparison binds tighter than the assignments, so both records get the same value: with
    // on = 2 only RemoveComa becomes true. Writing every flag also clears those that default to
    // true.
    for (int k = 0; k < kCount; ++k) *af[k] = *sf[k] = k == on;
    // The numbers differ from the defaults and, where both records have the field, from each
    // other, so a field that is not copied shows up.
    a.SORIterations = 777;
    a.SORRelaxation = 1.2;
    a.ZernikeOrder = 11;
    s.SORIterations = 888;
    s.ZernikeOrder = 13;
    for (const TPairSolveOptions& p : {PairSolveOptionsOf(a), PairSolveOptionsOf(s)}) {
      const bool got[kCount] = {p.RemoveTilt,        p.RemoveDefocus,   p.RemoveComa,
                                p.RemoveAstigmatism, p.RemoveSpherical, p.Autocollimation};
      for (int k = 0; k < kCount; ++k) EXPECT_EQ(got[k], k == on) << "flag " << on << " field " << k;
    }
    EXPECT_EQ(PairSolveOptionsOf(a).Iterations, 777);
    EXPECT_EQ(PairSolveOptionsOf(a).Relaxation, 1.2);
    EXPECT_EQ(PairSolveOptionsOf(a).ZernikeOrder, 11);
    EXPECT_EQ(PairSolveOptionsOf(s).Iterations, 888);
    EXPECT_EQ(PairSolveOptionsOf(s).Relaxation, 1.65);  // the settings have no relaxation of their own
    EXPECT_EQ(PairSolveOptionsOf(s).ZernikeOrder, 13);
  }
}

}  // namespace
