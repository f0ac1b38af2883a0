// The shared core of the solver libraries: last-error records, texts, precision and
// environment rules, context checks and memory estimates.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <functional>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include "gpu/core/DmContextBase.h"
#include "gpu/core/WfsErrors.h"
#include "gpu/core/WfsSettings.h"
#include "gpu/core/WfsValidation.h"

// CopyRecord returns the stored code whatever buffer it gets, even a null one. The length counts
// the terminator, so length 1 yields an empty string and length 8 yields the seven characters of
// "Invalid" plus the terminating zero.
TEST(WfsLastError, CopyRulesForBufferAndLength) {
  LastError rec;
  SetRecord(rec, -50, "Invalid context dimensions or wavelength");
  char buf[8];
  // The fill makes a stray write visible: without it the check after the zero-length call would
  // read an uninitialised byte.
  std::memset(buf, 'x', sizeof buf);
  EXPECT_EQ(CopyRecord(rec, nullptr, 100), -50);
  EXPECT_EQ(CopyRecord(rec, buf, 0), -50);
  EXPECT_EQ(buf[0], 'x') << "length 0 writes nothing";
  EXPECT_EQ(CopyRecord(rec, buf, 1), -50);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(CopyRecord(rec, buf, sizeof buf), -50);
  EXPECT_STREQ(buf, "Invalid");
}

// The buffer is larger than the text, so the cut at 511 must come from the record and not from the
// copy. The repeating alphabet shows which end survives: the last 511 of the 600 characters would
// begin at index 89, an 'l', instead of 'a'.
TEST(WfsLastError, LongTextKeepsFirst511Characters) {
  std::string text(600, 'a');
  for (size_t i = 0; i < text.size(); ++i) text[i] = char('a' + i % 26);
  RecordFailure(nullptr, -130, text);
  char buf[1024];
  EXPECT_EQ(CopyRecord(ThreadErrors().cuda, buf, sizeof buf), -130);
  EXPECT_EQ(std::string(buf), text.substr(0, 511));
}

// A failure with a context writes two records, the calling thread's and the context's. The
// thread's record follows the latest call on any context, while a context's record changes only
// through calls that name it.
TEST(WfsLastError, FailureSetsThreadAndContextSuccessClearsBoth) {
  LastError ctx;
  RecordFailure(&ctx, -61, "Invalid or duplicate FFT grid index");
  EXPECT_EQ(ThreadErrors().cuda.code, -61);
  EXPECT_EQ(ctx.code, -61);
  EXPECT_STREQ(ctx.message, "Invalid or duplicate FFT grid index");
  // The failure on a second context overwrites the thread's record, yet the first context must
  // still hold -61 afterwards.
  LastError other;
  RecordFailure(&other, -82, "Observed image has zero flux");
  RecordSuccess(nullptr);  // a call without this context
  EXPECT_EQ(ThreadErrors().cuda.code, 0);
  EXPECT_STREQ(ThreadErrors().cuda.message, "");
  EXPECT_EQ(ctx.code, -61) << "a context keeps its failure until a call on it succeeds";
  RecordSuccess(&ctx);
  EXPECT_EQ(ctx.code, 0);
  EXPECT_STREQ(ctx.message, "");
}

// Zero means success in a record, so a failure reported with code 0 becomes -1 to stay
// recognisable. Other codes pass unchanged, positive ones included.
TEST(WfsLastError, ZeroCodeIsStoredAsMinusOne) {
  RecordFailure(nullptr, 0, "x");
  EXPECT_EQ(ThreadErrors().cuda.code, -1);
  EXPECT_EQ(NonZeroCode(0), -1);
  EXPECT_EQ(NonZeroCode(3002), 3002);
}

TEST(WfsLastError, RecordsArePerThread) {
  RecordFailure(nullptr, -40, "No CUDA device");
  // Starts at 1 so that the expected 0 can only have come from the new thread's own, still empty
  // record.
  int other_code = 1;
  std::thread t([&] { other_code = ThreadErrors().cuda.code; });
  t.join();
  EXPECT_EQ(other_code, 0);
  EXPECT_EQ(ThreadErrors().cuda.code, -40);
}

// GuardedCall turns whatever the body throws into a false return and a code with text in both
// records. A BackendError keeps its own code, other standard exceptions give -130 with their text,
// and std::bad_alloc and values that are not exceptions share -131. An empty text is replaced by
// the fallback passed as second argument.
TEST(WfsLastError, GuardedCallMapsExceptions) {
  struct Case {
    std::function<void()> body;
    int code;
    std::string text;
  };
  const Case cases[] = {
      {[] { throw BackendError(3004, "Evaluate: VK_ERROR_DEVICE_LOST (-4)"); }, 3004,
       "Evaluate: VK_ERROR_DEVICE_LOST (-4)"},
      {[] { throw BackendError(0, ""); }, -1, "Unknown Vulkan error"},
      {[] { throw std::bad_alloc(); }, -131, "Host allocation failed"},
      {[] { throw std::runtime_error("broken table"); }, -130, "broken table"},
      {[] { throw std::runtime_error(""); }, -130, "Unknown Vulkan error"},
      {[] { throw 42; }, -131, "Host allocation failed"},
  };
  for (const auto& c : cases) {
    LastError ctx;
    EXPECT_FALSE(GuardedCall(&ctx, "Unknown Vulkan error", c.body));
    EXPECT_EQ(ctx.code, c.code) << c.text;
    EXPECT_EQ(std::string(ctx.message), c.text);
    EXPECT_EQ(ThreadErrors().cuda.code, c.code);
  }
  // A null context is allowed here too; a body that returns normally yields true.
  EXPECT_TRUE(GuardedCall(nullptr, "u", [] {}));
}

// The last three rows have no fixed text. They must give an empty string and not a null pointer,
// which EXPECT_STREQ treats as different.
TEST(WfsErrorTexts, FixedTextsOfTheTable) {
  const std::pair<int, const char*> cases[] = {
      {-1, "Null CUDA context"},
      {-5, "Wavefront is not initialized"},
      {-12, "Null objective output"},
      {-42, "Vulkan FFT self-test produced wrong results"},
      {-51, "Context size overflow"},
      {-53, "Vulkan backend supports power-of-two FFT grids only"},
      {-54, "GPU without FP64 shader support (shaderFloat64): use FP32"},
      {-92, "Duplicate active pixel"},
      {-124, "Objective increased during optimization"},
      {-131, "Host allocation failed"},
      {-141, "Subsample array too large"},
      {-151, "Invalid context memory pointers"},
      {-130, ""},
      {-152, ""},
      {7, ""},
  };
  for (const auto& [code, text] : cases) EXPECT_STREQ(BackendErrorText(code), text) << code;
}

TEST(WfsErrorTexts, DeviceResultNamesAndStepFormats) {
  EXPECT_STREQ(CufftResultText(2), "allocation failed");
  EXPECT_STREQ(CufftResultText(9), "unaligned data");
  EXPECT_STREQ(CufftResultText(14), "unknown cuFFT error");
  EXPECT_STREQ(VkResultName(-4), "VK_ERROR_DEVICE_LOST");
  EXPECT_STREQ(VkResultName(-1000257000), "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS");
  EXPECT_STREQ(VkResultName(-14), "unknown VkResult");
  EXPECT_EQ(StepError("Create cuFFT plan", CufftResultText(5), 5), "Create cuFFT plan: internal error (5)");
  EXPECT_EQ(StepError("Allocate FFT buffer", "out of memory"), "Allocate FFT buffer: out of memory");
  // The step name alone exceeds the limit, so the joined text is cut to 511 characters, the same
  // limit that records have.
  EXPECT_EQ(StepError(std::string(600, 's').c_str(), "t").size(), 511u);
}

// Only all-lowercase and all-uppercase spellings count; mixed case, a trailing blank, empty text
// and null all give -1. Vulkan has a single FP32 mode, so the three FP32 spellings that CUDA keeps
// apart as 1, 2 and 3 all become 1 there.
TEST(WfsPrecision, EnvironmentSpellings) {
  struct Case {
    const char* text;
    int cuda;
    int vulkan;
  };
  const Case cases[] = {
      {"fp64", 0, 0},    {"FP64", 0, 0},      {"fp32", 1, 1},      {"FP32", 1, 1},   {"fp32acc", 2, 1},
      {"FP32ACC", 2, 1}, {"fp32naive", 3, 1}, {"FP32NAIVE", 3, 1}, {"Fp32", -1, -1}, {"fP64", -1, -1},
      {"fp32 ", -1, -1}, {"", -1, -1},        {nullptr, -1, -1},   {"fp16", -1, -1},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CudaPrecisionFromText(c.text), c.cuda) << (c.text ? c.text : "(null)");
    EXPECT_EQ(VulkanPrecisionFromText(c.text), c.vulkan) << (c.text ? c.text : "(null)");
  }
}

// A recognised environment text overrides the stored choice, and an unrecognised one is ignored.
// For Vulkan a stored -1 means no choice yet: it resolves to 0 with FP64 shaders and to 1 without.
TEST(WfsPrecision, InForceAndAccepted) {
  EXPECT_EQ(CudaPrecisionInForce(nullptr, 0), 0);
  EXPECT_EQ(CudaPrecisionInForce("FP32ACC", 0), 2);
  EXPECT_EQ(CudaPrecisionInForce("Fp32", 3), 3);
  EXPECT_EQ(VulkanPrecisionInForce("FP32ACC", 0, true), 1);
  EXPECT_EQ(VulkanPrecisionInForce(nullptr, -1, true), 0);
  EXPECT_EQ(VulkanPrecisionInForce(nullptr, -1, false), 1);
  EXPECT_EQ(VulkanPrecisionInForce("x", 1, true), 1);
  EXPECT_EQ(VulkanPrecisionInForce("fp64", 1, false), 0) << "the override names FP64 even without FP64 shaders";
  for (int p : {-1, 4, 100}) {
    EXPECT_FALSE(CudaAcceptsPrecision(p));
    EXPECT_FALSE(VulkanAcceptsPrecision(p, true));
  }
  for (int p : {0, 1, 2, 3}) EXPECT_TRUE(CudaAcceptsPrecision(p));
  EXPECT_TRUE(VulkanAcceptsPrecision(1, false));
  EXPECT_TRUE(VulkanAcceptsPrecision(0, true));
  EXPECT_FALSE(VulkanAcceptsPrecision(0, false));
  EXPECT_FALSE(VulkanAcceptsPrecision(2, true));
}

// Parsing skips a leading blank, takes a sign and stops at the first character that is not a
// digit, giving 0 when no digit was read. A number too large for the type saturates at INT64_MAX /
// 2 instead of wrapping.
TEST(WfsSettings, LeadingIntegerOfDeviceIndex) {
  const std::pair<const char*, int64_t> cases[] = {{"0", 0},   {"2", 2},  {"abc", 0},
                                                   {"", 0},    {"3x", 3}, {" 1", 1},
                                                   {"-1", -1}, {"+4", 4}, {"99999999999999999999999", INT64_MAX / 2}};
  for (const auto& [text, value] : cases) EXPECT_EQ(LeadingInteger(text), value) << text;
}

// The nearest whole number of waves is subtracted: 2.7 waves round to 3 and leave -0.3, while 100
// of 550 rounds to 0 and stays as it is.
TEST(WfsSettings, DefocusReducedToOneWave) {
  EXPECT_NEAR(ReduceToOneWave(2.7 * 550, 550), -0.3 * 550, 1e-9);
  EXPECT_NEAR(ReduceToOneWave(-2.7 * 550, 550), 0.3 * 550, 1e-9);
  EXPECT_DOUBLE_EQ(ReduceToOneWave(100, 550), 100);
  EXPECT_DOUBLE_EQ(ReduceToOneWave(275, 550), -275) << "half a wave rounds up to the next wave";
}

// The checks have an order: -50 for bad values, then -51 for size, then -53 for the Vulkan grid
// rule. Hence the last row, whose 96 is no power of two, still gives -51 for Vulkan. The size rows
// sit just past INT_MAX: 65536 * 32768 is 2^31, and 46341 squared is 2147488281.
TEST(WfsValidation, ContextArguments) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  struct Case {
    int n, w, h, p;
    double wl;
    int cuda, vulkan;
  };
  const Case cases[] = {
      {2, 1, 1, 1, 550, 0, 0},         {1, 1, 1, 1, 550, -50, -50},
      {2, 0, 1, 1, 550, -50, -50},     {2, 1, 0, 1, 550, -50, -50},
      {2, 1, 1, 0, 550, -50, -50},     {2, 1, 1, 1, 0, -50, -50},
      {2, 1, 1, 1, -550, -50, -50},    {2, 1, 1, 1, nan, -50, -50},
      {2, 1, 1, 1, inf, -50, -50},     {2, 65536, 32768, 1, 550, -51, -51},
      {46341, 1, 1, 1, 550, -51, -51}, {96, 64, 64, 100, 550, 0, -53},
      {256, 64, 64, 100, 550, 0, 0},   {96, 65536, 32768, 1, 550, -51, -51},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckContextArguments(c.n, c.w, c.h, c.p, c.wl, false), c.cuda) << c.n << " " << c.w << " " << c.wl;
    EXPECT_EQ(CheckContextArguments(c.n, c.w, c.h, c.p, c.wl, true), c.vulkan) << c.n << " " << c.w << " " << c.wl;
  }
}

TEST(WfsValidation, PowerOfTwoAndLog2) {
  EXPECT_TRUE(IsPowerOfTwo(2));
  EXPECT_TRUE(IsPowerOfTwo(1024));
  EXPECT_FALSE(IsPowerOfTwo(96));
  // Zero needs its own check, since the usual n & (n - 1) test alone would accept it.
  EXPECT_FALSE(IsPowerOfTwo(0));
  EXPECT_EQ(CeilLog2(2), 1);
  EXPECT_EQ(CeilLog2(512), 9);
  EXPECT_EQ(CeilLog2(513), 10);
}

// One ContextSizes is changed step by step, so each expectation builds on the fields set before
// it.
TEST(WfsValidation, MemoryEstimatesByHand) {
  // n = 64, P = 1000, N = 50 x 40, s = 1, no active pixels or modes.
  ContextSizes s;
  s.n = 64;
  s.points = 1000;
  s.pixels = 2000;
  // wfsolve_cuda FP64: 4096*16 + 1000*(32+12) + 5*8*2000 + 2*2000*(16+16) + 0 + 131*8
  s.precision = 0;
  EXPECT_DOUBLE_EQ(CudaContextBytes(s), 65536 + 44000 + 80000 + 128000 + 1048);
  // FP32NAIVE: reals 4, complex 8, sums 4
  s.precision = 3;
  EXPECT_DOUBLE_EQ(CudaContextBytes(s), 32768 + 28000 + 40000 + 96000 + 524);
  // wfsolve_vulcan FP32: 2*4096*8 + 32*8 + 1000*28 + 5*4*2000 + 2*2000*(8+16) + 1048
  s.precision = 1;
  EXPECT_DOUBLE_EQ(VulkanContextBytes(s), 65536 + 256 + 28000 + 40000 + 96000 + 1048);
  // One 8-byte complex value for each of the 64 * 64 grid cells.
  EXPECT_DOUBLE_EQ(VulkanFftWorkBytes(s), 32768);
  // Active pixels, modes and sub-samples count.
  s.active = 10;
  s.modes = 3;
  s.subsamples = 2;
  s.precision = 0;
  // Sub-samples enter squared, so 2 gives the factor 4 in the image term. Each of the 10 active
  // pixels adds 3 modes * 8 bytes plus 8 more. The closing 1048 is the same as in FP32, unlike the
  // CUDA estimate, where it halves.
  EXPECT_DOUBLE_EQ(VulkanContextBytes(s), 131072 + 512 + 44000 + 80000 + 2 * 4 * 2000 * 32 + 10 * (24 + 8) + 1048);
}

TEST(WfsValidation, FreshContextCountsNoActivePixelsOrModes) {
  DmContextBase c;
  c.n = 8;
  c.active_count = 50;  // stale numbers without their flags do not count
  c.mode_count = 7;
  const ContextSizes s = SizesOf(c);
  EXPECT_EQ(s.active, 0);
  EXPECT_EQ(s.modes, 0);
  // The default must be 1, not 0, because the estimates multiply by the square of this count.
  EXPECT_EQ(s.subsamples, 1);
}
