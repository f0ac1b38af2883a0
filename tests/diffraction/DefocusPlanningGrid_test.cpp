// Once the diffraction unit has started, the defocus calculator's multi-plane
// grid note is the propagation plan of the planned planes, not a sentence that
// the planner is missing.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "diffraction/DiffractionPropagation.h"
#include "diffraction/DefocusPlanning.h"

namespace {

TDefocusPlanInput Telescope(double w020, double nearW020) {
  TDefocusPlanInput in;
  in.Method = TDefocusMethod::dfmMultiPlane;
  in.ApertureMm = 200;
  in.FocalLengthMm = 1000;
  in.PixelSizeUm = 2.9;
  in.Binning = 1;
  in.WavelengthNm = 555;
  in.W020Waves = w020;
  in.ZernikeOrder = 8;
  in.NearW020Waves = nearW020;
  return in;
}

// The planes the calculator describes: +-dz (and +-near) and the focus, square
// detectors of the disc plus its margins, at least 33 px, of the camera's pitch.
TPlaneGeometry Plane(double z, int side) {
  TPlaneGeometry g;
  g.Width = g.Height = side;
  g.PitchXUm = g.PitchYUm = 2.9;
  g.CenterX = g.CenterY = (side - 1) / 2.0;
  g.PositionMm = z;
  return g;
}

TEST(DefocusPlanningGrid, MultiPlaneNoteIsThePropagationPlanOfThePlannedPlanes) {
  // W020 30 waves at f/5 and 555 nm: dz = 8 * 25 * 0.000555 * 30 = 3.33 mm, a disc of
  // 3.33 / 5 / 0.0029 = 229.66 px, a side of 2 * ceil(229.66 * 0.625) + 25 = 313 px.
  TDefocusPlan plan;
  std::string error;
  ASSERT_TRUE(PlanDefocus(Telescope(30, 0), plan, error)) << error;
  TPropagationOptions options;
  DefaultPropagationOptions(options);
  TPropagationPlan expected;
  std::string reason;
  ASSERT_TRUE(BuildPropagationPlan(200, 1000, 555, {Plane(-3.33, 313), Plane(0, 33), Plane(3.33, 313)}, options,
                                   expected, reason))
      << reason;
  char note[128];
  std::snprintf(note, sizeof note, "Multi-plane FFT grid %d, pupil %d samples, 3 planes", expected.FftSize,
                expected.PupilSamples);
  EXPECT_EQ(plan.GridNote, note);
  EXPECT_EQ(plan.DmGridSize, expected.FftSize);
  for (const std::string& m : plan.Messages) EXPECT_EQ(m.find("not available"), std::string::npos) << m;

  // With near-focus planes the plan has five of them.
  ASSERT_TRUE(PlanDefocus(Telescope(30, 2), plan, error)) << error;
  EXPECT_NE(plan.GridNote.find(", 5 planes"), std::string::npos) << plan.GridNote;
  EXPECT_GT(plan.DmGridSize, 0);
}

}  // namespace
