// A multi-frame set at its limits: a stop obeyed inside every pass over the
// frames, and a set too large for the memory refused before it is loaded,
// with the figures.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <atomic>
#include <string>
#include <vector>

#include "analyses/AnalysisImageChecks.h"
#include "analyses/MultiFrameSetLines.h"
#include "analyses/MultiFrameUnit.h"
#include "imaging/StopRequest.h"
#include "synth/SynthStar.h"
#include "synth/WholeFile.h"
#include "tests/support/TestHelpers.h"
#include "tests/support/TestRun.h"

namespace {

// A stop that arrives after a number of questions, as a stop file that
// appears while the pass runs.
std::atomic<int> gQuestionsLeft{0};
bool StopAfterQuestions() { return gQuestionsLeft.fetch_sub(1) <= 0; }

TDoubleImage SmallStar(int seed) {
  TDoubleImage image(32, 32, 100.0);
  for (int y = 8; y < 24; ++y)
    for (int x = 8; x < 24; ++x) image[y][x] = 1000.0 + (x * 7 + y * 3 + seed) % 17;
  image[0][0] += seed;  // every frame its own image
  return image;
}

TEST(MultiFrameLimits, AStopEndsEveryPassOverTheFramesWithinIt) {
  TTempDir dir;
  std::vector<std::string> lines;
  std::vector<TDoubleImage> images;
  for (int i = 0; i < 40; ++i) {
    const std::string file = dir.File("f" + std::to_string(i) + ".fits");
    images.push_back(SmallStar(i));
    WriteSynthFits(file, images.back(), ESynthFitsFormat::UInt16, {});
    lines.push_back(std::string(i % 2 ? "EXTRA " : "INTRA ") + file);
  }
  std::vector<const TDoubleImage*> used;
  for (const TDoubleImage& image : images) used.push_back(&image);
  TRoddierFrameArray frames;
  for (const TDoubleImage& image : images) {
    TRoddierFrame f;
    InitRoddierFrame(f);
    f.Image = image;
    frames.push_back(f);
  }
  // The stop comes after a few frames: each pass ends there, not at its end.
  TTestRun run;
  run.Control.SetStopSource(&StopAfterQuestions);
  gQuestionsLeft = 5;
  TRoddierFrameArray loaded;
  std::vector<std::string> log;
  EXPECT_THROW(ImportMultiFrameLines(lines, 0, loaded, log), ECalculationStopped);
  EXPECT_LT(loaded.size(), 10u) << "loading went on after the stop";
  gQuestionsLeft = 5;
  EXPECT_THROW(IdenticalImages(used), ECalculationStopped);
  gQuestionsLeft = 5;
  EXPECT_THROW(MeasureFrameDiscs(frames, 0), ECalculationStopped);
}

TEST(MultiFrameLimits, ASetTooLargeForTheMemoryIsRefusedWithTheFigures) {
  TTempDir dir;
  const std::string file = dir.File("frame.fits");
  WriteSynthFits(file, TDoubleImage(500, 400, 100.0), ESynthFitsFormat::UInt16, {});
  // 4 990 frames of 500 x 400 pixels from the FITS header: 998 million pixels.
  const std::vector<std::string> files(4990, file);
  std::int64_t pixels = 0;
  const std::int64_t need = EstimateMultiFrameMemoryBytes(files, &pixels);
  EXPECT_EQ(pixels, 4990LL * 500 * 400);
  EXPECT_GT(need, pixels * 8) << "at least the frames as doubles";
  const std::string refusal = MultiFrameMemoryRefusal(files, 8LL << 30);
  EXPECT_NE(refusal.find("the set's 4990 frames (998 million pixels) need about "), std::string::npos) << refusal;
  EXPECT_NE(refusal.find("but only 8.6 GB is free"), std::string::npos) << refusal;
  // Five pairs fit; an unknown free memory refuses nothing.
  EXPECT_EQ(MultiFrameMemoryRefusal(std::vector<std::string>(10, file), 8LL << 30), "");
  EXPECT_EQ(MultiFrameMemoryRefusal(files, -1), "");
}

TEST(MultiFrameLimits, TheFreeMemoryFollowsAnAddressSpaceLimit) {
  const std::int64_t free = AvailableMemoryBytes();
  ASSERT_GT(free, 0);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_AS, &before), 0);
  rlimit tight = before;
  // 256 MB more than the process holds now.
  std::int64_t held = 0;
  for (const std::string& line : Lines(ReadWholeFile("/proc/self/status")))
    if (line.rfind("VmSize:", 0) == 0) held = std::stoll(line.substr(7)) * 1024;
  ASSERT_GT(held, 0);
  tight.rlim_cur = static_cast<rlim_t>(held + (256LL << 20));
  ASSERT_EQ(::setrlimit(RLIMIT_AS, &tight), 0);
  const std::int64_t limited = AvailableMemoryBytes();
  ::setrlimit(RLIMIT_AS, &before);
  EXPECT_LE(limited, 256LL << 20);
  EXPECT_GT(limited, 200LL << 20);
}

}  // namespace
