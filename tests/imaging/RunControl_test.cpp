// The run control shared by a calculation and the one waiting for it: counted
// progress, text-only reports, the stop request and its reach into the
// solvers' stop check only while the run is the active one.
#include <gtest/gtest.h>

#include <cmath>

#include "imaging/KelvoErrors.h"
#include "imaging/RunControl.h"
#include "imaging/StopRequest.h"

namespace {

TEST(RunControl, ReportsKeepTheLastCountedFraction) {
  TRunControl c;
  EXPECT_LT(c.Snapshot().Fraction, 0);
  c.ReportCount(3, 12, "stars");
  EXPECT_EQ(c.Snapshot().Text, "3 / 12 stars");
  EXPECT_DOUBLE_EQ(c.Snapshot().Fraction, 0.25);
  const int revision = c.Snapshot().Revision;
  c.ReportText("star 4: DM fit");
  EXPECT_EQ(c.Snapshot().Text, "star 4: DM fit");
  EXPECT_DOUBLE_EQ(c.Snapshot().Fraction, 0.25);
  EXPECT_GT(c.Snapshot().Revision, revision);
  c.ReportCount(20, 12, "stars");  // never past the end
  EXPECT_DOUBLE_EQ(c.Snapshot().Fraction, 1.0);
  c.Report("x", std::nan(""));
  EXPECT_DOUBLE_EQ(c.Snapshot().Fraction, 1.0);
  c.RequestStop();
  EXPECT_THROW(c.ThrowIfStopped(), ECalculationStopped);
  EXPECT_FALSE(CalculationStopRequested());  // not active: no one else stops
  {
    TRunControlScope scope(c);
    EXPECT_TRUE(CalculationStopRequested());
  }
  EXPECT_FALSE(CalculationStopRequested());
  c.Reset();
  EXPECT_FALSE(c.StopRequested());
  EXPECT_LT(c.Snapshot().Fraction, 0);
}

}  // namespace
