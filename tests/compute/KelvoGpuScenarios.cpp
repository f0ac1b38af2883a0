// The GPU FFT library binding and FFT2D's GPU-FFT mode, each scenario in a
// process of its own.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "compute/GpuLibraryLoader.h"
#include "compute/KelvoGpu.h"
#include "imaging/FftService.h"
#include "tests/compute/ScenarioSupport.h"

namespace {

// Returns -1 when the export cannot be found, which keeps "library not there" apart from "loaded
// but never asked for a transform".
int FftCalls(const std::string& path) {
  auto f = reinterpret_cast<int (*)()>(LoadedExport(path, "fake_kg_fft2d_calls"));
  return f ? f() : -1;
}

int UnmaskedCalls(const std::string& path) {
  auto f = reinterpret_cast<int (*)()>(LoadedExport(path, "fake_unmasked_calls"));
  return f ? f() : -1;
}

// The samples vary along both axes, so the transform differs clearly from the input. That lets a
// test tell FFTW's answer from the fake GPU's, which is the input unchanged.
TComplexImage TestImage(int n) {
  TComplexImage img(n, n);
  for (int y = 0; y < n; ++y)
    for (int x = 0; x < n; ++x) img[y][x] = TComplexSample(std::sin(0.3 * x + y), 0.01 * x);
  return img;
}

// FFTW's answer for the test image (GPU-FFT mode off while it is computed).
TComplexImage CpuAnswer(int n, bool inverse) {
  // The caller's mode is put back afterwards, so a test can ask for the reference in the middle of
  // a measuring sequence without a GPU call being added.
  const int mode = ActiveGpuFftMode();
  SetGpuFftModeForTesting(0);
  TComplexImage img = TestImage(n);
  FFT2D(img, inverse);
  SetGpuFftModeForTesting(mode);
  return img;
}

class KelvoGpuScenario : public TGpuScenario {
 protected:
  void TearDown() override {
    SetGpuFftModeForTesting(-1);
    TGpuScenario::TearDown();
  }
};

using KelvoGpuLoading = KelvoGpuScenario;

TEST_F(KelvoGpuLoading, OffWithBlanksLoadsNothing) {
  // A library that would work is in place, so only the setting can explain why it is not loaded.
  const std::string file = PlaceFake("fake_kg_ok", ProgramDir(), "kelvo_gpu_cuda.so");
  setenv("KELVO_GPU", "  OFF ", 1);
  EXPECT_TRUE(GpuDisabledByEnvironment());
  EXPECT_EQ(GpuFftStatusText(), "CPU (KELVO_GPU=off)");
  EXPECT_FALSE(GpuFftAvailable());
  EXPECT_FALSE(IsLoaded(file));
}

TEST_F(KelvoGpuLoading, VulkanWantedWithOnlyTheCudaFile) {
  const std::string file = PlaceFake("fake_kg_ok", ProgramDir(), "kelvo_gpu_cuda.so");
  setenv("KELVO_GPU", "vulkan", 1);
  EXPECT_EQ(GpuFftStatusText(), "CPU (no GPU library kelvo_gpu)");
  EXPECT_FALSE(IsLoaded(file));
}

TEST_F(KelvoGpuLoading, WrongVersionIsNamedInTheStatus) {
  const std::string file = PlaceFake("fake_kg_abi2", ProgramDir(), "kelvo_gpu_cuda.so");
  std::string status;
  // The ABI number can only come from calling the library, so this covers its load, one export and
  // its unload, each of which spoils the floating-point state.
  EXPECT_FPU_KEPT(status = GpuFftStatusText());
  EXPECT_EQ(status, "CPU (kelvo_gpu_cuda.so: ABI 2, needed 1)");
  EXPECT_FALSE(IsLoaded(file));
}

TEST_F(KelvoGpuLoading, ErrorsOfBothFilesAreCollected) {
  PlaceFake("fake_kg_selftest_fails", DllDir(), "kelvo_gpu_cuda.so");
  PlaceFake("fake_kg_no_selftest", DllDir(), "kelvo_gpu_vulkan.so");
  // This one would succeed if it were tried, so the status below also proves that the two folders
  // are not merged.
  PlaceFake("fake_kg_ok", ProgramDir(), "kelvo_gpu_cuda.so");  // the dll folder is searched instead
  EXPECT_EQ(GpuFftStatusText(),
            "CPU (kelvo_gpu_cuda.so: self test failed (no CUDA device); kelvo_gpu_vulkan.so: exports missing)");
  EXPECT_FALSE(IsLoaded(ProgramDir() + "kelvo_gpu_cuda.so"));
}

TEST_F(KelvoGpuLoading, WithoutCudaDeviceNodesTheCudaFileIsNotMapped) {
  const std::string file = PlaceFake("fake_kg_ok", ProgramDir(), "kelvo_gpu_cuda.so");
  SetCudaDeviceNodesPresentForTesting(0);
  EXPECT_FALSE(CudaDeviceNodesPresent());
  // The answer of a CUDA library that finds no device, as the real one gives it.
  EXPECT_EQ(GpuFftStatusText(), "CPU (kelvo_gpu_cuda.so: self test failed (no CUDA device))");
  // The status reads like a failed self test, yet the file was never mapped, so the text must come
  // from the binding itself.
  EXPECT_FALSE(GpuFftAvailable());
  EXPECT_FALSE(IsLoaded(file));
}

TEST_F(KelvoGpuLoading, WithoutCudaDeviceNodesTheVulkanFileStillServes) {
  const std::string cuda = PlaceFake("fake_kg_ok", ProgramDir(), "kelvo_gpu_cuda.so");
  const std::string vulkan = PlaceFake("fake_kg_ok", ProgramDir(), "kelvo_gpu_vulkan.so");
  SetCudaDeviceNodesPresentForTesting(0);
  EXPECT_TRUE(GpuFftAvailable());
  EXPECT_EQ(GpuFftLibrary()->Kind, TKelvoGpuKind::kgkVulkan);
  // The device text is whatever the fake reports, CUDA included; the kind above follows from the
  // file that was loaded.
  EXPECT_EQ(GpuFftStatusText(), "GPU: Fake Device (CUDA, FP64)");
  EXPECT_FALSE(IsLoaded(cuda));
  EXPECT_TRUE(IsLoaded(vulkan));
}

TEST_F(KelvoGpuLoading, WorkingLibraryReportsItsDevice) {
  const std::string file = PlaceFake("fake_kg_ok", ProgramDir(), "kelvo_gpu_vulkan.so");
  bool available = false;
  // The first query does the loading, so this is where the load constructor and the first exports
  // run.
  EXPECT_FPU_KEPT(available = GpuFftAvailable());
  EXPECT_TRUE(available);
  EXPECT_EQ(GpuFftStatusText(), "GPU: Fake Device (CUDA, FP64)");
  EXPECT_EQ(GpuFftLibrary()->Kind, TKelvoGpuKind::kgkVulkan);
  EXPECT_TRUE(GpuFftHasFP64());
  EXPECT_TRUE(GpuFftSupported(256));
  EXPECT_FALSE(GpuFftSupported(0));
  // The count includes the load constructor, so loading and every export used so far ran with all
  // exceptions masked.
  EXPECT_EQ(UnmaskedCalls(file), 0);
}

TEST_F(KelvoGpuLoading, NothingLoadsWhileTheModeIsOff) {
  const std::string file = PlaceFake("fake_kg_ok", ProgramDir(), "kelvo_gpu_cuda.so");
  InstallKelvoGpuFftDispatch();
  // Large enough for the GPU when the mode is on, so the size is not what keeps the library out.
  TComplexImage img = TestImage(256);
  FFT2D(img, false);
  EXPECT_FALSE(IsLoaded(file));
}

using KelvoGpuDecision = KelvoGpuScenario;

// Slow GPU: warm-up, GPU timing, CPU timing, then FFTW for good.
TEST_F(KelvoGpuDecision, SequenceForANewSizeEndsOnTheFasterDevice) {
  const std::string file = PlaceFake("fake_kg_ok", ProgramDir(), "kelvo_gpu_cuda.so");
  // Makes each GPU transform take at least 40 ms, far longer than FFTW needs for 256 x 256, so the
  // decision comes out the same on every machine.
  setenv("FAKE_KG_DELAY_MS", "40", 1);
  setenv("KELVO_GPU_TRACE", "1", 1);
  InstallKelvoGpuFftDispatch();
  SetGpuFftModeForTesting(1);
  const int n = 256;
  const TComplexImage input = TestImage(n), cpu = CpuAnswer(n, false);

  TComplexImage img = input;
  EXPECT_FPU_KEPT(FFT2D(img, false));  // warm-up: GPU ran, its result thrown away
  EXPECT_EQ(FftCalls(file), 1);
  EXPECT_EQ(img, cpu);

  img = input;
  FFT2D(img, false);  // GPU timing: the (do-nothing) GPU result is used
  EXPECT_EQ(FftCalls(file), 2);
  EXPECT_EQ(img, input);

  img = input;
  ::testing::internal::CaptureStdout();
  FFT2D(img, false);  // CPU timing
  const std::string trace = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(FftCalls(file), 2);
  EXPECT_EQ(img, cpu);
  int gpuMs = -1, cpuMs = -1, used = 0;
  char device[8] = {};
  // The result is 3 because %n stores the position reached without counting as a conversion. That
  // position is used below to show that nothing but a newline follows the device name.
  ASSERT_EQ(std::sscanf(trace.c_str(), "KelvoGpu FFT 256 x 256: GPU %d ms, CPU %d ms -> %7s%n", &gpuMs, &cpuMs, device,
                        &used),
            3)
      << trace;
  EXPECT_EQ(trace.substr(static_cast<std::size_t>(used)), "\n");
  EXPECT_STREQ(device, "CPU");
  EXPECT_GE(gpuMs, 40);
  EXPECT_GE(cpuMs, 0);

  img = input;
  FFT2D(img, false);  // decided: FFTW
  EXPECT_EQ(FftCalls(file), 2);
  EXPECT_EQ(img, cpu);
  TGpuFftTiming t;
  ASSERT_TRUE(GpuFftTimingOf(n, n, false, t));
  EXPECT_TRUE(t.Tried);
  EXPECT_FALSE(t.Disabled);
  EXPECT_GE(t.GpuMs, 40.0);
  EXPECT_GE(t.CpuMs, 0.0);

  // The inverse has an entry of its own and starts with a warm-up.
  img = input;
  FFT2D(img, true);
  // The forward direction stopped at 2, so this call is the inverse's own warm-up; its result is
  // thrown away and FFTW's is returned.
  EXPECT_EQ(FftCalls(file), 3);
  EXPECT_EQ(img, CpuAnswer(n, true));
  EXPECT_EQ(UnmaskedCalls(file), 0);
}

// Fast GPU: after the three measuring runs the GPU keeps the size.
TEST_F(KelvoGpuDecision, FasterGpuKeepsTheSize) {
  const std::string file = PlaceFake("fake_kg_ok", ProgramDir(), "kelvo_gpu_cuda.so");
  InstallKelvoGpuFftDispatch();
  SetGpuFftModeForTesting(2);
  const int n = 512;
  const TComplexImage input = TestImage(n);
  TComplexImage img = input;
  for (int i = 0; i < 3; ++i) {
    img = input;
    FFT2D(img, false);
  }
  // Of the three measuring runs the warm-up and the GPU timing call the library; the third times
  // FFTW.
  EXPECT_EQ(FftCalls(file), 2);
  TGpuFftTiming t;
  ASSERT_TRUE(GpuFftTimingOf(n, n, false, t));
  // Stops the test here if the timing came out the other way, since the checks below only hold
  // when the GPU has won.
  ASSERT_LT(t.GpuMs, t.CpuMs) << "the do-nothing GPU should beat FFTW";
  img = input;
  FFT2D(img, false);
  EXPECT_EQ(FftCalls(file), 3);
  EXPECT_EQ(img, input);
}

TEST_F(KelvoGpuDecision, SmallTransformsNeverTouchTheGpu) {
  const std::string file = PlaceFake("fake_kg_ok", ProgramDir(), "kelvo_gpu_cuda.so");
  InstallKelvoGpuFftDispatch();
  SetGpuFftModeForTesting(1);
  TComplexImage img = TestImage(128);
  for (int i = 0; i < 4; ++i) FFT2D(img, false);
  TGpuFftTiming t;
  EXPECT_FALSE(GpuFftTimingOf(128, 128, false, t));
  // 256 x 255 is 65280 pixels and goes to the CPU, while 256 x 256 is 65536 and gets a GPU warm-up
  // below, so the limit lies between them.
  EXPECT_EQ(ChooseFftDevice(256, 255, false, false, GpuFftMinPixels), TFftDeviceChoice::fdcCpu);
  EXPECT_FALSE(IsLoaded(file));  // not even loaded for them
  EXPECT_EQ(ChooseFftDevice(256, 256, false, false, GpuFftMinPixels), TFftDeviceChoice::fdcGpuWarmUp);
  // The answer is 0 and not -1, so the library is mapped by now: choosing a device for the larger
  // size loaded it without running a transform.
  EXPECT_EQ(FftCalls(file), 0);
}

TEST_F(KelvoGpuDecision, FP64DemandKeepsAnFP32LibraryOut) {
  const std::string file = PlaceFake("fake_kg_fp32", ProgramDir(), "kelvo_gpu_cuda.so");
  InstallKelvoGpuFftDispatch();
  SetGpuFftModeForTesting(1);
  TComplexImage img = TestImage(256);
  // One run more than the measuring sequence has steps, so neither a measurement nor the final
  // decision may reach the library.
  for (int i = 0; i < 4; ++i) FFT2D(img, false);
  EXPECT_EQ(FftCalls(file), 0);
  EXPECT_FALSE(GpuFftHasFP64());
  SetGpuFftModeForTesting(3);  // GPU-FFT mode without the FP64 demand
  img = TestImage(256);
  FFT2D(img, false);
  EXPECT_EQ(FftCalls(file), 1);
}

TEST_F(KelvoGpuDecision, FailingGpuIsDisabledForThatSizeAndFftwAnswers) {
  const std::string file = PlaceFake("fake_kg_fft_fails", ProgramDir(), "kelvo_gpu_cuda.so");
  InstallKelvoGpuFftDispatch();
  SetGpuFftModeForTesting(1);
  const int n = 256;
  const TComplexImage cpu = CpuAnswer(n, false);
  for (int i = 0; i < 3; ++i) {
    TComplexImage img = TestImage(n);
    EXPECT_FPU_KEPT(FFT2D(img, false));
    // Holds from the first pass, in which the GPU call fails: the caller gets FFTW's answer and
    // never sees the failure.
    EXPECT_EQ(img, cpu) << i;
  }
  // A single failure is enough; the two later passes skip the GPU for this size.
  EXPECT_EQ(FftCalls(file), 1);
  TGpuFftTiming t;
  ASSERT_TRUE(GpuFftTimingOf(n, n, false, t));
  EXPECT_TRUE(t.Disabled);
  std::vector<TComplexSample> data(16);
  std::string error;
  // A direct call goes past the size limit and the per-size record, so even 4 x 4 reaches the
  // library. The error joins the library's text with its return code.
  EXPECT_FALSE(GpuFft2D(4, 4, false, data.data(), error));
  EXPECT_EQ(error, "kg_fft2d: bad arguments (-2)");
  EXPECT_EQ(UnmaskedCalls(file), 0);
}

TEST_F(KelvoGpuDecision, WithoutALibraryEverythingRunsOnFftw) {
  InstallKelvoGpuFftDispatch();
  SetGpuFftModeForTesting(1);
  const TComplexImage cpu = CpuAnswer(256, false);
  TComplexImage img = TestImage(256);
  FFT2D(img, false);
  EXPECT_EQ(img, cpu);
  std::string error;
  std::vector<TComplexSample> data(16);
  // With nothing loaded the error is the status text, and the last GPU error stays empty because
  // no GPU transform was attempted.
  EXPECT_FALSE(GpuFft2D(4, 4, false, data.data(), error));
  EXPECT_EQ(error, "CPU (no GPU library kelvo_gpu)");
  EXPECT_EQ(GpuFftLastError(), "");
}

}  // namespace
