// The image checks a job makes before an analysis uses a plane or a frame.
#include "analyses/AnalysisImageChecks.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// A disc of radius size/4 on a background of 100. Its pixels vary from 1000 to 1012, so the disc
// has no flat top that could pass for clipping.
TDoubleImage Star(int size = 100) {
  TDoubleImage image(size, size, 100.0);
  for (int y = 0; y < size; ++y)
    for (int x = 0; x < size; ++x)
      if (std::hypot(x - size / 2.0, y - size / 2.0) < size / 4.0) image[y][x] = 1000.0 + (x * 7 + y) % 13;
  return image;
}

// Neither flat nor without light, so that only its height of 1 can make it unusable.
TDoubleImage OneRow() {
  TDoubleImage row(100, 1, 10.0);
  for (int x = 40; x < 60; ++x) row[0][x] = 500;
  return row;
}

// The extra -1 puts even a pixel of 0 below 0; the background of 100 becomes -101.
TDoubleImage Negated(TDoubleImage image) {
  for (int y = 0; y < image.Height(); ++y)
    for (int x = 0; x < image.Width(); ++x) image[y][x] = -image[y][x] - 1;
  return image;
}

// An empty reason means the image is usable. The all-zero image also has no pixel above 0, yet it
// must be named as flat, so the flat reason takes precedence.
TEST(JobImageChecks, ImagesThatCarryNoMeasurementAreNamed) {
  struct TCase {
    const char* name;
    TDoubleImage image;
    std::string reason;
  };
  TDoubleImage nan = Star(), inf = Star(), huge = Star(), negative = Star();
  nan[10][10] = std::numeric_limits<double>::quiet_NaN();
  inf[50][50] = std::numeric_limits<double>::infinity();
  // Still a finite double, so the range limit has to catch it, not the test for finite numbers.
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
      {"8 x 8 frame", Star(8), "is too small (8 x 8 pixels; a defocused disc needs at least 16 x 16)"},
      {"one row", OneRow(), "is too small (100 x 1 pixels; a defocused disc needs at least 16 x 16)"},
      {"negative frame", Negated(Star()), "holds no pixel above 0 (no light recorded)"},
      {"16 x 16 star", Star(16), ""},
  };
  for (const TCase& c : cases) EXPECT_EQ(UnusableImageReason(c.image), c.reason) << c.name;
}

TEST(JobImageChecks, ClippedImagesAreNamedFromTenPixelsOrFiveInTenThousand) {
  TDoubleImage image = Star();  // 10 000 pixels
  EXPECT_EQ(ClippedImageNote(image), "");
  // These four pixels and the one added below lie side by side at x = 40..44, so the count reaches
  // 5 of 10 000, exactly 0.05 %, while still under ten pixels.
  for (int i = 0; i < 4; ++i) image[50][40 + i] = 65535;
  EXPECT_EQ(ClippedImageNote(image), "");  // 4 pixels, 0.04 %
  image[50][44] = 65535;
  EXPECT_EQ(ClippedImageNote(image), "has 5 pixels (0.05 %) at the full scale 65535: clipped");
  for (int i = 0; i < 20; ++i) image[60][30 + i] = 65535;
  EXPECT_EQ(ClippedImageNote(image), "has 25 pixels (0.25 %) at the full scale 65535: clipped");
  // A top value that is no camera's full scale: not clipped.
  TDoubleImage bright = Star();
  // As many pixels as in the clipped case above, so only their level makes the difference.
  for (int i = 0; i < 25; ++i) bright[60][30 + i] = 60000;
  EXPECT_EQ(ClippedImageNote(bright), "");
}

TEST(JobImageChecks, OneFileGivenTwiceIsFound) {
  // Separate objects with equal pixels: the match must come from the content, not from the
  // address.
  const TDoubleImage a = Star(), b = Star();
  TDoubleImage c = Star();
  c[1][1] += 1;
  const TDoubleImage empty;
  // The pairs are indices into the list passed in. The null and the empty image keep their places
  // there but neither pair up nor count as distinct.
  EXPECT_EQ(IdenticalImages({&a, &c, &b, nullptr, &empty}), (std::vector<std::pair<int, int>>{{0, 2}}));
  EXPECT_TRUE(IdenticalImages({&a, &c}).empty());
  EXPECT_EQ(DistinctImageCount({&a, &c, &b, nullptr, &empty}), 2);
  // Four copies and one other, in any order: each copy with the first one.
  EXPECT_EQ(IdenticalImages({&a, &c, &b, &a, &b}), (std::vector<std::pair<int, int>>{{0, 2}, {0, 3}, {0, 4}}));
  EXPECT_EQ(DistinctImageCount({&a, &b, &a, &b}), 1);
  // Same bytes in another shape are another image.
  TDoubleImage wide(200, 50, 100.0), tall(50, 200, 100.0);
  EXPECT_TRUE(IdenticalImages({&wide, &tall}).empty());
  EXPECT_EQ(DistinctImageCount({&wide, &tall}), 2);
}

// Thousands of copies of a few files: one pair per copy, each with the first
// image of its content, found in one pass (a k^2/2 comparison of 3 000 copies
// would be 4.5 million whole-image compares).
TEST(JobImageChecks, ThousandsOfCopiesGiveOnePairPerCopy) {
  const TDoubleImage a = Star();
  TDoubleImage b = Star();
  b[5][5] += 3;
  std::vector<const TDoubleImage*> images;
  // Indices 2, 5, 8, ... hold b: 1000 copies of b and 2000 of a, which gives 999 + 1999 = 2998
  // pairs.
  for (int i = 0; i < 3000; ++i) images.push_back(i % 3 == 2 ? &b : &a);
  const auto same = IdenticalImages(images);
  ASSERT_EQ(same.size(), 2998u);
  for (const auto& [first, copy] : same) {
    // The first a is at index 0 and the first b at index 2.
    EXPECT_EQ(first, copy % 3 == 2 ? 2 : 0) << copy;
    EXPECT_LT(first, copy);
  }
  EXPECT_EQ(DistinctImageCount(images), 2);
}

TEST(JobImageChecks, ManyNotesOfOneKindAreCountedWithTheFirstFew) {
  EXPECT_EQ(SummarisedNotes({}, "pairs"), "");
  EXPECT_EQ(SummarisedNotes({"a and b", "c and d"}, "pairs"), "a and b; c and d");
  EXPECT_EQ(SummarisedNotes({"a and b", "c and d", "e and f", "g and h"}, "pairs of identical frames"),
            "4 pairs of identical frames, e.g. a and b; c and d; e and f; ...");
  // The text must not grow with the list: the count, three notes and the dots take 54 characters
  // here.
  const std::vector<std::string> many(71400, "x and y");
  EXPECT_LT(SummarisedNotes(many, "pairs").size(), 60u);
}

}  // namespace
