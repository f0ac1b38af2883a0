// The SOR and Zernike-fit fields of every options record go through one
// converter (PairSolveOptionsOf / SetPairSolveOptions), and the offered Zernike
// orders have one bound. Each record is read back by its own spelling of the
// fields, so a record whose field the converter misses or confuses shows.
#include <gtest/gtest.h>

#include <string>

#include "analyses/FullFrameUnit.h"
#include "analyses/MultiFrameUnit.h"
#include "analyses/PairAnalysis.h"
#include "diffraction/DefocusPlanning.h"
#include "imaging/KelvoErrors.h"
#include "roddier/RoddierCore_Advanced.h"
#include "roddier/RoddierSolveOptions.h"
#include "roddier/RoddierTypes.h"

namespace {

// Distinct values, none a default, so that a field copied from the wrong
// source or left alone shows.
TPairSolveOptions Distinct(int flagOn) {
  TPairSolveOptions p;
  p.Iterations = 1234;
  p.Relaxation = 1.31;
  p.ZernikeOrder = 13;
  bool* flags[] = {&p.RemoveTilt,        &p.RemoveDefocus,   &p.RemoveComa,
                   &p.RemoveAstigmatism, &p.RemoveSpherical, &p.Autocollimation};
  for (int k = 0; k < 6; ++k) *flags[k] = k == flagOn;
  return p;
}

struct TFields {
  int Iterations;
  double Relaxation;
  int Order;
  bool Flags[6];
};

// Writes the distinct values into a default record of type T and reads them
// back by the record's own spelling (Read) and through the converter.
template <class T, class Read>
void ExpectRecord(const char* name, double relaxationBack, Read read) {
  for (int on = 0; on < 6; ++on) {
    T r;
    SetPairSolveOptions(r, Distinct(on));
    const TFields f = read(r);
    for (int k = 0; k < 6; ++k) EXPECT_EQ(f.Flags[k], k == on) << name << " flag " << k << " with " << on;
    EXPECT_EQ(f.Iterations, 1234) << name;
    EXPECT_EQ(f.Order, 13) << name;
    EXPECT_EQ(f.Relaxation, relaxationBack) << name;
    const TPairSolveOptions back = PairSolveOptionsOf(r);
    EXPECT_EQ(back.Iterations, 1234) << name;
    EXPECT_EQ(back.ZernikeOrder, 13) << name;
    EXPECT_EQ(back.Relaxation, relaxationBack) << name;
    const bool got[] = {back.RemoveTilt,        back.RemoveDefocus,   back.RemoveComa,
                        back.RemoveAstigmatism, back.RemoveSpherical, back.Autocollimation};
    for (int k = 0; k < 6; ++k) EXPECT_EQ(got[k], k == on) << name << " round trip flag " << k;
  }
}

// A record without a relaxation of its own reads back the default.
TEST(OptionRecords, OneConverterWritesEveryRecordsOwnFields) {
  ExpectRecord<TAdvancedOptions>("advanced options", 1.31, [](const auto& r) {
    return TFields{
        r.SORIterations,
        r.SORRelaxation,
        r.ZernikeOrder,
        {r.RemoveTilt, r.RemoveDefocus, r.RemoveComa, r.RemoveAstigmatism, r.RemoveSpherical, r.Autocollimation}};
  });
  ExpectRecord<TSolverSettings>("solver settings", kDefaultSorRelaxation, [](const auto& r) {
    return TFields{
        r.SORIterations,
        kDefaultSorRelaxation,
        r.ZernikeOrder,
        {r.RemoveTilt, r.RemoveDefocus, r.RemoveComa, r.RemoveAstigmatism, r.RemoveSpherical, r.Autocollimation}};
  });
  ExpectRecord<TPairAnalysisOptions>("pair analysis options", 1.31, [](const auto& r) {
    return TFields{r.SorIterations,
                   r.SorRelaxation,
                   r.ZernikeOrder,
                   {r.Removed.Tilt, r.Removed.Defocus, r.Removed.Coma, r.Removed.Astigmatism, r.Removed.Spherical,
                    r.Autocollimation}};
  });
  ExpectRecord<TMultiFrameOptions>("multi-frame options", 1.31, [](const auto& r) {
    // The embedded DM record is not the multi-frame's own SOR start.
    EXPECT_EQ(r.Advanced.SORIterations, TAdvancedOptions{}.SORIterations);
    return TFields{
        r.Iterations,
        r.SORRelaxation,
        r.ZernikeOrder,
        {r.RemoveTilt, r.RemoveDefocus, r.RemoveComa, r.RemoveAstigmatism, r.RemoveSpherical, r.AutoCollimation}};
  });
  ExpectRecord<TFullFrameOptions>("full-frame options", kDefaultSorRelaxation, [](const auto& r) {
    return TFields{
        r.Iterations,
        kDefaultSorRelaxation,
        r.ZernikeOrder,
        {r.RemoveTilt, r.RemoveDefocus, r.RemoveComa, r.RemoveAstigmatism, r.RemoveSpherical, r.Autocollimation}};
  });
}

// The settings' check, the DM model's check, the defocus planner and the
// clamps of the windows all read the one bound 2..20.
TEST(OptionRecords, OfferedZernikeOrdersAreTwoThroughTwenty) {
  struct TCase {
    int Order;
    bool Offered;
    int Clamped;
  };
  const TCase cases[] = {{-3, false, 2}, {1, false, 2},   {2, true, 2},    {8, true, 8},
                         {20, true, 20}, {21, false, 20}, {500, false, 20}};
  for (const TCase& c : cases) {
    EXPECT_EQ(IsOfferedZernikeOrder(c.Order), c.Offered) << c.Order;
    EXPECT_EQ(ClampZernikeOrder(c.Order), c.Clamped) << c.Order;
    TSolverSettings s;
    s.ZernikeOrder = c.Order;
    if (c.Offered) {
      EXPECT_NO_THROW(CheckSolverSettings(s)) << c.Order;
    } else {
      try {
        CheckSolverSettings(s);
        ADD_FAILURE() << "order " << c.Order << " passed the check";
      } catch (const EKelvoError& e) {
        EXPECT_EQ(std::string(e.what()), "Zernike order must be 2 through 20.");
      }
    }
    TDefocusPlanInput in;
    in.ApertureMm = 200;
    in.FocalLengthMm = 1000;
    in.PixelSizeUm = 3.76;
    in.Binning = 1;
    in.WavelengthNm = 550;
    in.W020Waves = 10;
    in.ZernikeOrder = c.Order;
    TDefocusPlan plan;
    std::string error;
    EXPECT_EQ(PlanDefocus(in, plan, error), c.Offered) << c.Order << ": " << error;
    if (!c.Offered) {
      EXPECT_EQ(error, "The Zernike order must be from 2 to 20.");
    }
  }
}

}  // namespace
