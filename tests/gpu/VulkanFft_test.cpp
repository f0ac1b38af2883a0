// The Vulkan runtime and its FFT on Mesa's CPU driver (lavapipe): transforms against a
// direct DFT in both modes and both precisions, buffers and chunked transfers.
#include <gtest/gtest.h>

#if defined(SKELVANE_HAVE_VULKAN_IMPL)
#include <cmath>
#include <random>
#include <thread>
#include <vector>

#include "gpu/wfsolve_vulcan/FftEngine.h"
#include "gpu/wfsolve_vulcan/VulkanRuntime.h"
#include "tests/gpu/GpuTestSupport.h"
#include "tests/gpu/VulkanTestRuntime.h"

namespace {

// One forward transform of grid (n x n interleaved complex) on the device.
std::vector<double> DeviceFft(VulkanRuntime& rt, const std::vector<double>& grid, int n, bool fp32, FftMode mode) {
  // Each call has its own command stream and engine, which is what lets several threads run this
  // function on one runtime.
  CommandStream stream(rt, fp32);
  FftEngine e;
  InitFftEngine(e, rt, stream, n, fp32, mode);
  AllocateFftBuffers(e, nullptr);
  std::vector<double> out(grid.size());
  // From here on the engine owns buffers, so a failure in any later step has to release them
  // before the exception travels on.
  try {
    FinishFftEngine(e, "Upload twiddles", true);
    UploadFftInput(e, grid.data(), "Upload input");
    // Recording is valid between Begin and SubmitAndWait. The wait matters too: the download below
    // reads what this submission wrote.
    stream.Begin();
    RecordFft(e);
    stream.SubmitAndWait("FFT");
    DownloadFftOutput(e, out.data(), "Download output");
  } catch (...) {
    ReleaseFftEngine(e);
    throw;
  }
  // Released while the stream is still alive, since the stream goes out of scope at the end of the
  // function.
  ReleaseFftEngine(e);
  return out;
}

std::vector<double> RandomGrid(int n, unsigned seed) {
  // A fixed seed makes a failing size repeatable.
  std::mt19937 rng(seed);
  std::uniform_real_distribution<double> u(-1.0, 1.0);
  // Two doubles per element, real then imaginary. The cast comes first so that the product is
  // computed in size_t.
  std::vector<double> g(size_t(n) * n * 2);
  for (double& v : g) v = u(rng);
  return g;
}

// Largest deviation between the device result (stored transposed) and the natural-order
// reference, relative to the largest reference magnitude.
double TransposedError(const std::vector<double>& device, const std::vector<double>& reference, int n) {
  double worst = 0, scale = 0;
  for (int r = 0; r < n; ++r)
    for (int c = 0; c < n; ++c) {
      // Row and column are swapped for the reference. With n = 4, device element (1, 2) at index
      // 12 is compared with reference element (2, 1) at index 18.
      const size_t d = 2 * (size_t(r) * n + c), ref = 2 * (size_t(c) * n + r);
      worst = std::max(worst, std::hypot(device[d] - reference[ref], device[d + 1] - reference[ref + 1]));
      scale = std::max(scale, std::hypot(reference[ref], reference[ref + 1]));
    }
  // The reference must not be zero everywhere, or this divides by zero; random grids meet that
  // condition.
  return worst / scale;
}

}  // namespace

// The parameter is the edge length n of the square grid.
class VulkanFftSizes : public ::testing::TestWithParam<int> {};

TEST_P(VulkanFftSizes, EqualsDirectDftTransposedInBothModesAndPrecisions) {
  REQUIRE_VULKAN(rt);
  const int n = GetParam();
  const auto grid = RandomGrid(n, 1000 + n);
  // Computed once per size in double precision and shared by all modes and precisions.
  const auto reference = DirectDft2D(grid, n);
  for (FftMode mode : {FftMode::Shared, FftMode::Global}) {
    const char* mode_name = mode == FftMode::Shared ? "shared" : "global";
    // FP64 is checked only where the device offers it, while FP32 runs on every device.
    if (rt->fp64) {
      EXPECT_LT(TransposedError(DeviceFft(*rt, grid, n, false, mode), reference, n), 1e-12) << mode_name << " FP64";
    }
    EXPECT_LT(TransposedError(DeviceFft(*rt, grid, n, true, mode), reference, n), 1e-5) << mode_name << " FP32";
  }
}

// The smallest possible transform and sizes with both even and odd exponents, so each kind of
// stage sequence is exercised.
INSTANTIATE_TEST_SUITE_P(PowersOfTwo, VulkanFftSizes, ::testing::Values(2, 4, 8, 16, 32, 64, 128, 256, 512));

TEST(VulkanFft, ImpulseAndConstantGrids) {
  REQUIRE_VULKAN(rt);
  const int n = 8;
  std::vector<double> impulse(2 * n * n, 0.0);
  impulse[2] = 1.0;  // row 0, column 1
  std::vector<double> constant(2 * n * n);
  // Every element is 0.75 - 0.25i.
  for (size_t i = 0; i < constant.size(); i += 2) constant[i] = 0.75, constant[i + 1] = -0.25;
  for (bool fp32 : {false, true}) {
    if (!fp32 && !rt->fp64) continue;
    const double tol = fp32 ? 1e-6 : 1e-14;
    for (FftMode mode : {FftMode::Shared, FftMode::Global}) {
      const auto r = DeviceFft(*rt, impulse, n, fp32, mode);
      for (int row = 0; row < n; ++row)
        for (int col = 0; col < n; ++col) {
          // For row 2 of 8 the angle is -pi/2, so the expected value is 0 - 1i. It is the same in
          // every column, because the impulse lies in row 0 and adds no phase along y.
          const double v = -2 * M_PI * row / n;  // row r holds the frequency along x
          EXPECT_NEAR(r[2 * (row * n + col)], std::cos(v), tol);
          EXPECT_NEAR(r[2 * (row * n + col) + 1], std::sin(v), tol);
        }
      const auto k = DeviceFft(*rt, constant, n, fp32, mode);
      // The forward transform is not normalised: the zero frequency holds the plain sum, 64 * 0.75
      // = 48 and 64 * -0.25 = -16. The tolerance grows with the number of terms summed.
      EXPECT_NEAR(k[0], n * n * 0.75, tol * n * n);
      EXPECT_NEAR(k[1], n * n * -0.25, tol * n * n);
      // Starts at 2 to pass over the real and imaginary parts of the zero frequency.
      for (size_t i = 2; i < k.size(); ++i) EXPECT_NEAR(k[i], 0.0, tol * n * n);
    }
  }
}

TEST(VulkanFft, StreamsOfSeveralThreadsShareTheQueue) {
  REQUIRE_VULKAN(rt);
  const int n = 64;
  // The results have their final length before the threads start, so each thread writes its own
  // element and the outer vector never reallocates under them.
  std::vector<std::vector<double>> grids, results(4);
  for (int t = 0; t < 4; ++t) grids.push_back(RandomGrid(n, 77 + t));
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&, t] {
      // An exception that leaves a thread function ends the process. Swallowed here, it leaves the
      // result empty, and the size check after the join reports the thread.
      try {
        // Odd threads use the global mode and even ones the shared mode, so different pipelines
        // are in use at the same time.
        results[t] = DeviceFft(*rt, grids[t], n, true, t % 2 ? FftMode::Global : FftMode::Shared);
      } catch (...) {
      }
    });
  for (auto& th : threads) th.join();
  for (int t = 0; t < 4; ++t) {
    ASSERT_EQ(results[t].size(), grids[t].size()) << "thread " << t << " failed";
    EXPECT_LT(TransposedError(results[t], DirectDft2D(grids[t], n), n), 1e-5) << t;
  }
}

TEST(VulkanFft, ModeChoice) {
  REQUIRE_VULKAN(rt);
  // Only the shared memory size is filled in, as the choice needs no device.
  VulkanRuntime fake;
  fake.shared_memory = 16384;
  // One row of complex numbers has to fit: 1024 * 2 * 8 = 16384 bytes fits exactly, 2048 * 2 * 8 =
  // 32768 does not, and 2048 with 4-byte scalars fits again.
  EXPECT_EQ(ChooseFftMode(fake, 1024, 8, nullptr), FftMode::Shared);
  EXPECT_EQ(ChooseFftMode(fake, 2048, 8, nullptr), FftMode::Global);
  EXPECT_EQ(ChooseFftMode(fake, 2048, 4, nullptr), FftMode::Shared);
  // The override counts only in this exact spelling; a capital letter or a trailing space leaves
  // the automatic choice in force.
  EXPECT_EQ(ChooseFftMode(fake, 64, 8, "global"), FftMode::Global);
  EXPECT_EQ(ChooseFftMode(fake, 64, 8, "Global"), FftMode::Shared);
  EXPECT_EQ(ChooseFftMode(fake, 64, 8, "global "), FftMode::Shared);
  EXPECT_EQ(ChooseFftMode(fake, 64, 8, ""), FftMode::Shared);
}

TEST(VulkanFft, SelfTestPasses) {
  REQUIRE_VULKAN(rt);
  EXPECT_TRUE(FftSelfTest(*rt));
}

TEST(VulkanBuffers, SizesRoundUpToSixteen) {
  REQUIRE_VULKAN(rt);
  // Pairs of requested and allocated size: 1000 becomes 63 * 16 = 1008, and a request for nothing
  // still gets 16 bytes.
  for (auto [asked, got] : {std::pair<VkDeviceSize, VkDeviceSize>{0, 16}, {17, 32}, {16, 16}, {1000, 1008}}) {
    DeviceBuffer b = CreateBuffer(*rt, asked, MemoryKind::DeviceLocal, "Allocate test");
    EXPECT_EQ(b.size, got);
    EXPECT_NE(b.address, 0u);
    // Device-local memory has no host pointer here, unlike the upload buffer at the end, so it is
    // filled through a stream.
    EXPECT_EQ(b.mapped, nullptr);
    ReleaseBuffer(*rt, b);
    // The release resets the caller's record, which is what makes the second release harmless.
    EXPECT_EQ(b.buffer, VK_NULL_HANDLE);
    ReleaseBuffer(*rt, b);  // an empty record may be released again
  }
  DeviceBuffer up = CreateBuffer(*rt, 64, MemoryKind::Upload, "Allocate test");
  EXPECT_NE(up.mapped, nullptr);
  ReleaseBuffer(*rt, up);
}

TEST(VulkanTransfers, ChunksOfSixteenMiB) {
  REQUIRE_VULKAN(rt);
  CommandStream s(*rt, true);
  // One byte over a chunk, the smallest transfer that has to be split.
  const VkDeviceSize big = kTransferChunk + 1;
  DeviceBuffer b = CreateBuffer(*rt, big, MemoryKind::DeviceLocal, "Allocate test");
  std::vector<unsigned char> data(big), back(big, 0);
  // i * 131 alone repeats every 256 bytes and would look the same in each chunk. The added i >> 20
  // changes it every MiB, so a chunk copied to the wrong offset is noticed: byte 0 is 0, the first
  // byte of the second chunk is 16.
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<unsigned char>(i * 131 + (i >> 20));
  s.Upload(b, data.data(), 0, "Upload nothing");
  EXPECT_EQ(s.submissions(), 0u);
  s.Upload(b, data.data(), kTransferChunk, "Upload one chunk");
  EXPECT_EQ(s.submissions(), 1u);
  EXPECT_EQ(s.upload_staging_size(), kTransferChunk);
  s.Upload(b, data.data(), big, "Upload two chunks");
  // The counter runs on: one submission from before plus two for the split transfer.
  EXPECT_EQ(s.submissions(), 3u);
  EXPECT_EQ(s.upload_staging_size(), kTransferChunk) << "the staging buffer never exceeds 16 MiB";
  s.Download(back.data(), b, big, "Download");
  EXPECT_EQ(back, data);
  try {
    // The limit is the rounded size of the buffer, not the size asked for. The host vector is
    // shorter than this request, so the refusal has to come before any byte is read.
    s.Upload(b, data.data(), b.size + 1, "Upload wavefront");
    ADD_FAILURE() << "an oversized upload must fail";
  } catch (const wv::Error& e) {
    EXPECT_EQ(e.code(), -1);
    EXPECT_STREQ(e.what(), "Upload wavefront: upload exceeds buffer size");
  }
  try {
    s.Download(back.data(), b, b.size + 16, "Download wavefront");
    ADD_FAILURE() << "an oversized download must fail";
  } catch (const wv::Error& e) {
    EXPECT_STREQ(e.what(), "Download wavefront: download exceeds buffer size");
  }
  ReleaseBuffer(*rt, b);
}

TEST(VulkanRuntimeErrors, VulkanFailureText) {
  try {
    wv::ThrowVk("Evaluate trial", VK_ERROR_DEVICE_LOST);
  } catch (const wv::Error& e) {
    // The code is 3000 minus the Vulkan result: 3000 + 4.
    EXPECT_EQ(e.code(), 3004);
    EXPECT_STREQ(e.what(), "Evaluate trial: VK_ERROR_DEVICE_LOST (-4)");
  }
  try {
    // An extension-range result, to show that the same rule and the name lookup hold for large
    // negative values.
    wv::ThrowVk("Create pipeline sor_sweep_fp32", static_cast<VkResult>(-1000069000));
  } catch (const wv::Error& e) {
    EXPECT_EQ(e.code(), 3000 + 1000069000);
    EXPECT_STREQ(e.what(), "Create pipeline sor_sweep_fp32: VK_ERROR_OUT_OF_POOL_MEMORY (-1000069000)");
  }
}
#endif
