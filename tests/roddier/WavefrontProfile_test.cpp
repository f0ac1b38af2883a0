// The horizontal wavefront section: values of a known map, row choice, gaps of
// an annular mask and the error sentences.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

#include "imaging/KelvoErrors.h"
#include "roddier/RoddierCore.h"
#include "roddier/WavefrontProfileUnit.h"

namespace {

// Builds a plane that rises by 3 per column and falls by 2 per row, so each expected value follows
// by hand: row 12 reads 3x - 24 and row 15 reads 3x - 30. Small integers are exact in a double,
// which is why the tests can compare with EXPECT_EQ.
TDoubleImage Plane(int w, int h) {
  TDoubleImage map(w, h, 0.0);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) map[y][x] = 3 * x - 2 * y;
  return map;
}

// Returns the text of the EKelvoError, or an empty string when the section succeeds. Exceptions of
// other types pass through and fail the calling test.
std::string ProfileError(const TDoubleImage& map, const TByteMask& mask, int row = -1) {
  TWavefrontProfile p;
  try {
    HorizontalWavefrontProfile(map, mask, p, row);
  } catch (const EKelvoError& e) {
    return e.what();
  }
  return "";
}

TEST(WavefrontProfile, SectionOfAKnownMap) {
  const TDoubleImage map = Plane(31, 25);
  const TByteMask mask = BuildPupilMask(31, 25, 15, 12, 10, 0);
  TWavefrontProfile p;
  HorizontalWavefrontProfile(map, mask, p, -1);
  EXPECT_DOUBLE_EQ(p.CentreX, 15);
  EXPECT_DOUBLE_EQ(p.CentreY, 12);
  EXPECT_DOUBLE_EQ(p.RadiusPx, 10);  // the axis pixels at distance 10 belong to the mask
  EXPECT_EQ(p.Row, 12);
  ASSERT_EQ(p.X.size(), 31u);
  ASSERT_EQ(p.OpdNm.size(), 31u);
  ASSERT_EQ(p.Valid.size(), 31u);
  for (int i = 0; i < 31; ++i) {
    // Positions are in units of the pupil radius from its centre: column 5 gives -1, column 25
    // gives +1, and columns outside the mask still get a position.
    EXPECT_DOUBLE_EQ(p.X[i], (i - 15) / 10.0);
    const bool inside = i >= 5 && i <= 25;
    EXPECT_EQ(p.Valid[i], inside) << i;
    // Columns outside the mask hold 0, which can also be a real value (column 8 gives 3 * 8 - 24 =
    // 0), so only Valid tells the two apart.
    EXPECT_EQ(p.OpdNm[i], inside ? 3 * i - 24 : 0) << i;
  }
  // The extremes come from the mask's edge columns, -9 and 51, not from the map's edge columns,
  // which would give -24 and 66.
  EXPECT_EQ(p.MinNm, 3 * 5 - 24);
  EXPECT_EQ(p.MaxNm, 3 * 25 - 24);
  // Row 15: |dy| = 3, columns 15 +- 9 (81 + 9 = 90 <= 100; 100 + 9 > 100).
  HorizontalWavefrontProfile(map, mask, p, 15);
  // p still holds row 12 here, so these checks also show that a second call replaces the old
  // result.
  EXPECT_EQ(p.Row, 15);
  EXPECT_EQ(p.MinNm, 3 * 6 - 30);
  EXPECT_EQ(p.MaxNm, 3 * 24 - 30);
  EXPECT_FALSE(p.Valid[5]);
  EXPECT_TRUE(p.Valid[6]);
}

TEST(WavefrontProfile, RowChoice) {
  const TDoubleImage map = Plane(40, 200);
  TByteMask band(40, 200, 0);
  for (int y = 10; y <= 15; ++y)
    for (int x = 0; x < 40; ++x) band[y][x] = 1;
  TWavefrontProfile p;
  HorizontalWavefrontProfile(map, band, p, -1);
  EXPECT_DOUBLE_EQ(p.CentreY, 12.5);
  EXPECT_EQ(p.Row, 12);  // 12.5 rounds half to even
  TByteMask shifted(40, 200, 0);
  for (int y = 11; y <= 16; ++y)
    for (int x = 0; x < 40; ++x) shifted[y][x] = 1;
  // -7 selects the central row just as -1 does. Rows 11 to 16 have their centre at (11 + 16) / 2 =
  // 13.5.
  HorizontalWavefrontProfile(map, shifted, p, -7);
  EXPECT_EQ(p.Row, 14);  // 13.5 rounds to 14
  // A row beyond the map is clamped to the last row, where this mask is empty.
  EXPECT_EQ(ProfileError(map, shifted, 1000),
            "The selected horizontal section does not contain enough pupil-mask points.");
  TByteMask full(40, 200, 1);
  HorizontalWavefrontProfile(map, full, p, 1000);
  EXPECT_EQ(p.Row, 199);
  // The lowest value is at column 0 of the clamped row: 3 * 0 - 2 * 199 = -398.
  EXPECT_EQ(p.MinNm, -398);
}

TEST(WavefrontProfile, ConstantMapIsWidened) {
  const TDoubleImage map(21, 21, 42.0);
  TWavefrontProfile p;
  HorizontalWavefrontProfile(map, BuildPupilMask(21, 21, 10, 10, 8, 0), p, -1);
  // Equal extremes would give a range of zero height, so they are moved apart by 0.5 each way
  // around 42.
  EXPECT_EQ(p.MinNm, 41.5);
  EXPECT_EQ(p.MaxNm, 42.5);
}

TEST(WavefrontProfile, AnnularMaskLeavesAGap) {
  const TDoubleImage map = Plane(41, 41);
  TWavefrontProfile p;
  HorizontalWavefrontProfile(map, BuildPupilMask(41, 41, 20, 20, 18, 6), p, -1);
  // The centre row is chosen although the mask's own centre lies in the hole.
  EXPECT_EQ(p.Row, 20);
  for (int i = 0; i < 41; ++i) {
    const int d = std::abs(i - 20);
    // Both radii are inclusive on the axis, which leaves columns 2 to 14 and 26 to 38 valid and a
    // gap from 15 to 25.
    EXPECT_EQ(p.Valid[i], d >= 6 && d <= 18) << i;
  }
  EXPECT_FALSE(p.Valid[20]);
  EXPECT_EQ(p.OpdNm[20], 0);
}

TEST(WavefrontProfile, Sentences) {
  const TDoubleImage map = Plane(31, 25);
  const TByteMask mask = BuildPupilMask(31, 25, 15, 12, 10, 0);
  TDoubleImage withNaN = map;
  // This pixel is outside the disc (12 columns and 8 rows from the centre, 144 + 64 = 208 > 100),
  // so the check for finite values covers the whole map and not just the pupil.
  withNaN[20][3] = std::numeric_limits<double>::quiet_NaN();
  TByteMask single(31, 25, 0);
  // One pixel is not an empty mask but has no extent to take a radius from, so it reaches a
  // different error than the all-zero mask.
  single[4][4] = 1;
  EXPECT_EQ(ProfileError(TDoubleImage(1, 25, 0.0), TByteMask(1, 25, 1)),
            "The wavefront map must be at least 2 × 2 pixels.");
  EXPECT_EQ(ProfileError(TDoubleImage(), TByteMask()), "The wavefront map must be at least 2 × 2 pixels.");
  EXPECT_EQ(ProfileError(map, TByteMask(31, 24, 1)), "The mask height does not match the wavefront map.");
  EXPECT_EQ(ProfileError(map, TByteMask(30, 25, 1)), "The mask width does not match the wavefront map.");
  EXPECT_EQ(ProfileError(withNaN, mask), "The wavefront map contains NaN or Inf.");
  EXPECT_EQ(ProfileError(map, TByteMask(31, 25, 0)), "The pupil mask is empty.");
  EXPECT_EQ(ProfileError(map, single), "A valid radius cannot be determined from the pupil mask.");
  // Row 2 crosses the disc in its top pixel only.
  EXPECT_EQ(ProfileError(map, mask, 2), "The selected horizontal section does not contain enough pupil-mask points.");
  // Row 3 is the first that works: |dy| = 9 leaves columns 15 +- 4 (81 + 16 = 97 <= 100), nine
  // pixels.
  EXPECT_EQ(ProfileError(map, mask, 3), "");
}

}  // namespace
