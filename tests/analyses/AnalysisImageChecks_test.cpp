// The image checks a job makes before an analysis uses a plane or a frame.
#include "analyses/AnalysisImageChecks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace {

TDoubleImage Star(int size = 100) {
  TDoubleImage image(size, size, 100.0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (std::hypot(x - size / 2.0, y - size / 2.0) < size / 4.0) image[y][x] = 1000.0 + (x * 7 + y) % 13;
  return image;
}

TEST(JobImageChecks, ImagesThatCarryNoMeasurementAreNamed) {
  struct TCase {
    const char* name;
    TDoubleImage image;
    std::string reason;
  };
  TDoubleImage nan = Star(), inf = Star(), huge = Star(), negative = Star();
  nan[10][10] = std::numeric_limits<double>::quiet_NaN();
  inf[50][50] = std::numeric_limits<double>::infinity();
  huge[40][40] = 3e38;
  negative[3][3] = -2e12;
  const TCase cases[] = {
      {"empty", TDoubleImage(), "holds no pixel"},
      {"NaN pixel", nan, "holds pixels that are not finite numbers"},
      {"infinite pixel", inf, "holds pixels that are not finite numbers"},
      {"one pixel of 3e38", huge, "holds pixels beyond +-1e12 (no camera records such values)"},
      {"very negative pixel", negative, "holds pixels beyond +-1e12 (no camera records such values)"},
      {"all zeros", TDoubleImage(64, 48, 0.0), "is flat (every pixel is 0)"},
      {"constant", TDoubleImage(64, 48, 812.5), "is flat (every pixel is 812.5)"},
      {"a star", Star(), ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(UnusableImageReason(c.image), c.reason) << c.name;
}

TEST(JobImageChecks, ClippedImagesAreNamedFromTenPixelsOrFiveInTenThousand) {
  TDoubleImage image = Star();  // 10 000 pixels
  EXPECT_EQ(ClippedImageNote(image), "");
  for (int i = 0; i < 4; ++i) image[50][40 + i] = 65535;
  EXPECT_EQ(ClippedImageNote(image), "");  // 4 pixels, 0.04 %
  image[50][44] = 65535;
  EXPECT_EQ(ClippedImageNote(image), "has 5 pixels (0.05 %) at the full scale 65535: clipped");
  for (int i = 0; i < 20; ++i) image[60][30 + i] = 65535;
  EXPECT_EQ(ClippedImageNote(image), "has 25 pixels (0.25 %) at the full scale 65535: clipped");
  // A top value that is no camera's full scale: not clipped.
  TDoubleImage bright = Star();
  for (int i = 0; i < 25; ++i) bright[60][30 + i] = 60000;
  EXPECT_EQ(ClippedImageNote(bright), "");
}

TEST(JobImageChecks, OneFileGivenTwiceIsFound) {
  const TDoubleImage a = Star(), b = Star();
  TDoubleImage c = Star();
  c[1][1] += 1;
  const TDoubleImage empty;
  EXPECT_EQ(IdenticalImages({&a, &c, &b, nullptr, &empty}), (std::vector<std::pair<int, int>>{{0, 2}}));
  EXPECT_TRUE(IdenticalImages({&a, &c}).empty());
  EXPECT_EQ(DistinctImageCount({&a, &c, &b, nullptr, &empty}), 2);
  // Four copies and one other, in any order: every pair of copies, in order.
  EXPECT_EQ(IdenticalImages({&a, &c, &b, &a, &b}),
            (std::vector<std::pair<int, int>>{{0, 2}, {0, 3}, {0, 4}, {2, 3}, {2, 4}, {3, 4}}));
  EXPECT_EQ(DistinctImageCount({&a, &b, &a, &b}), 1);
  // Same bytes in another shape are another image.
  TDoubleImage wide(200, 50, 100.0), tall(50, 200, 100.0);
  EXPECT_TRUE(IdenticalImages({&wide, &tall}).empty());
  EXPECT_EQ(DistinctImageCount({&wide, &tall}), 2);
}

}  // namespace
