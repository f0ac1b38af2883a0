// Discovery, verification, precision and status texts of the solver library, and
// the GPU SOR binding, each scenario in a process of its own.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ostream>
#include <thread>
#include <vector>

#include "compute/ComputeUnits.h"
#include "compute/GpuLibraryLoader.h"
#include "compute/SorGpuExtension.h"
#include "compute/WfsolveCudaBackend.h"
#include "imaging/FftService.h"
#include "imaging/KelvoErrors.h"
#include "imaging/ProgramUnits.h"
#include "tests/compute/ScenarioSupport.h"

namespace {

// Expected whenever the work stays on the processor: no usable library, RODDIER_FORCE_CPU=1, or
// FP64 asked of a GPU without it. The tests compare the whole string, so a change of the program's
// wording must be repeated here.
const char* const kCpuText = "CPU (libfftw3), FP64";
// GpuSelfTest and SolveSorOnGpu must both refuse with this same text, which is why it is shared.
const char* const kNoFP64 = "the GPU has no FP64 (GPU precision FP32 would use it)";

// Ends at the open parenthesis because the system loader's own words follow it. Callers can
// therefore match it only as a prefix or a substring, never as a complete error.
std::string NotLoadable(const std::string& path) { return "library not found or not loadable: " + path + " ("; }

int UnmaskedCalls(const std::string& path) {
  // A missing export gives -1, so the usual expectation of 0 fails instead of passing by accident
  // when the fake is not the loaded library.
  auto f = reinterpret_cast<int (*)()>(LoadedExport(path, "fake_unmasked_calls"));
  return f ? f() : -1;
}

using BackendDiscovery = TGpuScenario;

// The first mode question runs the discovery, and all later answers come from its stored outcome.
// No library may be placed before that question, or the failure would not be recorded.
TEST_F(BackendDiscovery, NoLibraryAnswersTheCpuAndIsNotLookedForAgain) {
  std::string text;
  EXPECT_FPU_KEPT(text = ComputeModeText());
  EXPECT_EQ(text, kCpuText);
  EXPECT_EQ(GpuBackendName(), "CPU");
  // -1 means that no GPU precision is active. The name on the next line is still FP64, because
  // that is what the CPU path computes in.
  EXPECT_EQ(ActiveGpuPrecision(), -1);
  EXPECT_EQ(GpuPrecisionName(), "FP64");
  std::string error;
  EXPECT_FALSE(EnsureBackend(error));
  const std::string cuda = ProgramDir() + "wfsolve_cuda.so";
  const std::string vulkan = ProgramDir() + "wfsolve_vulcan.so";
  // rfind with start position 0 can match only at the beginning, so a result of 0 means "starts
  // with". The CUDA reason has to come first and the Vulkan reason after it.
  EXPECT_EQ(error.rfind("no GPU backend (CUDA: " + NotLoadable(cuda), 0), 0u) << error;
  EXPECT_NE(error.find("; Vulkan: " + NotLoadable(vulkan)), std::string::npos) << error;
  EXPECT_NE(error.find("No such file or directory"), std::string::npos) << error;
  // Closes the parenthesis opened after "no GPU backend".
  EXPECT_EQ(error.back(), ')');
  EXPECT_EQ(BackendModuleHandle(), nullptr);
  EXPECT_EQ(BackendLibraryPath(), "");
  EXPECT_EQ(BackendEntryPoints(), nullptr);
  EXPECT_EQ(BackendPrecisionSupport(), 0);

  // A library that appears later is not looked for: the outcome stays for the run.
  PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  std::string again;
  EXPECT_FALSE(EnsureBackend(again));
  // The text still reports a missing file although the file now exists, which shows that the
  // stored reason is returned and no second search is made.
  EXPECT_EQ(again, error);
  EXPECT_EQ(ComputeModeText(), kCpuText);
  EXPECT_FALSE(IsLoaded(cuda));

  std::string device, reason;
  // Starts at 1 so that the 0 expected below proves that a failed self test also writes its
  // outputs.
  double memory = 1;
  EXPECT_FALSE(GpuSelfTest(device, memory, reason));
  EXPECT_EQ(reason, error);
  EXPECT_EQ(memory, 0.0);
  EXPECT_EQ(device, "");
}

TEST_F(BackendDiscovery, ProgramFolderLibraryIsLoadedAsCuda) {
  const std::string cuda = PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  // A stale text that a successful EnsureBackend has to clear.
  std::string error = "x";
  bool ok = false;
  EXPECT_FPU_KEPT(ok = EnsureBackend(error));
  ASSERT_TRUE(ok) << error;
  EXPECT_EQ(error, "");
  EXPECT_EQ(BackendLibraryPath(), cuda);
  EXPECT_NE(BackendModuleHandle(), nullptr);
  ASSERT_NE(BackendEntryPoints(), nullptr);
  EXPECT_NE(BackendEntryPoints()->cuda_optimize, nullptr);
  EXPECT_NE(BackendEntryPoints()->cuda_get_context_memory, nullptr);
  // The program's setting starts at FP32, and the library supports it.
  std::string text;
  EXPECT_FPU_KEPT(text = ComputeModeText());
  EXPECT_EQ(text, "GPU (CUDA), FP32");
  EXPECT_EQ(GpuBackendName(), "CUDA");
  // The support value is a bit set indexed by the precision number: FP64 is 0 and gives 1 << 0 =
  // 1, FP32 is 1 and gives 1 << 1 = 2. Both together make 3.
  EXPECT_EQ(BackendPrecisionSupport(), 3);
  EXPECT_EQ(UnmaskedCalls(cuda), 0);
}

// The folder ranks above the kind of library: a Vulkan library in DllDir() is taken before a CUDA
// library in ProgramDir(), although CUDA comes first within one folder.
TEST_F(BackendDiscovery, DllFolderWinsOverTheProgramFolder) {
  PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  const std::string vulkan = PlaceFake("fake_solver_ok", DllDir(), "wfsolve_vulcan.so");
  std::string error;
  ASSERT_TRUE(EnsureBackend(error)) << error;
  EXPECT_EQ(BackendLibraryPath(), vulkan);
  EXPECT_EQ(ComputeModeText(), "GPU (Vulkan), FP32");
  EXPECT_EQ(GpuBackendName(), "Vulkan");
  // The lower-ranked library must not even be mapped, since the search ends at the first one that
  // works.
  EXPECT_FALSE(IsLoaded(ProgramDir() + "wfsolve_cuda.so"));
}

// The CUDA fake loads but reports a failed self test, so the search has to go on to the next
// candidate instead of ending with an error.
TEST_F(BackendDiscovery, FailingCudaLibraryIsUnloadedAndVulkanTried) {
  const std::string cuda = PlaceFake("fake_solver_selftest_fails", ProgramDir(), "wfsolve_cuda.so");
  const std::string vulkan = PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_vulcan.so");
  std::string error;
  EXPECT_FPU_KEPT(ASSERT_TRUE(EnsureBackend(error)) << error);
  EXPECT_EQ(BackendLibraryPath(), vulkan);
  // A refused library may not stay mapped beside the one that is used.
  EXPECT_FALSE(IsLoaded(cuda));
  EXPECT_EQ(ActiveBackendKind(), BackendKindVulkan);
}

TEST_F(BackendDiscovery, WithoutCudaDeviceNodesOnlyTheVulkanLibraryIsMapped) {
  const std::string cuda = PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  const std::string vulkan = PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_vulcan.so");
  // 0 simulates a machine without CUDA device nodes. It has to be set before EnsureBackend,
  // because the discovery outcome is kept afterwards.
  SetCudaDeviceNodesPresentForTesting(0);
  std::string error;
  ASSERT_TRUE(EnsureBackend(error)) << error;
  EXPECT_EQ(BackendLibraryPath(), vulkan);
  EXPECT_EQ(ActiveBackendKind(), BackendKindVulkan);
  // The CUDA file is present and would work, so only the check of the device nodes can have kept
  // it from being mapped.
  EXPECT_FALSE(IsLoaded(cuda));
}

TEST_F(BackendDiscovery, WithoutCudaDeviceNodesAndVulkanTheCudaReasonIsNamed) {
  const std::string cuda = PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  SetCudaDeviceNodesPresentForTesting(0);
  std::string error;
  EXPECT_FALSE(EnsureBackend(error));
  // Although a CUDA file exists, the reason given is the missing device and not a loading error.
  // Only the Vulkan half of the message speaks of a missing file.
  EXPECT_EQ(error.rfind("no GPU backend (CUDA: CUDA device discovery: no CUDA device", 0), 0u) << error;
  EXPECT_NE(error.find("; Vulkan: " + NotLoadable(ProgramDir() + "wfsolve_vulcan.so")), std::string::npos) << error;
  EXPECT_EQ(ComputeModeText(), kCpuText);
  EXPECT_FALSE(IsLoaded(cuda));
}

// Without any GPU node the automatic Vulkan device choice can only fail: the
// library is mapped only when a device is named (a CPU driver may be chosen).
TEST_F(BackendDiscovery, WithoutGpuNodesTheVulkanLibraryIsMappedOnlyForANamedDevice) {
  struct TCase {
    const char* device;  // WFSOLVE_VULKAN_DEVICE, nullptr = unset
    // An empty variable counts as unset. Only "0", which names a device, lets the library be
    // mapped without any GPU node.
    bool mapped;
  } cases[] = {{nullptr, false}, {"", false}, {"0", true}};
  const char* kept = std::getenv("WFSOLVE_VULKAN_DEVICE");
  // The value is copied because setenv and unsetenv in the loop may invalidate the pointer that
  // getenv returned.
  const std::string before = kept ? kept : "";
  const bool wasSet = kept != nullptr;
  const std::string vulkan = PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_vulcan.so");
  SetCudaDeviceNodesPresentForTesting(0);
  SetGpuDeviceNodesPresentForTesting(0);
  for (const TCase& c : cases) {
    SCOPED_TRACE(c.device ? c.device : "(unset)");
    // Without the reset the outcome of the first case would be kept and the later cases would test
    // nothing.
    ResetBackend();
    // A null value cannot be passed to setenv, so the unset case needs its own call.
    if (c.device)
      setenv("WFSOLVE_VULKAN_DEVICE", c.device, 1);
    else
      unsetenv("WFSOLVE_VULKAN_DEVICE");
    std::string error;
    EXPECT_EQ(EnsureBackend(error), c.mapped) << error;
    EXPECT_EQ(IsLoaded(vulkan), c.mapped);
    if (!c.mapped) {
      EXPECT_NE(error.find("; Vulkan: No suitable Vulkan GPU (no GPU device node))"), std::string::npos) << error;
    }
  }
  // Drops the library mapped by the last case before the variable gets its earlier state back.
  // That state can be unset, which wasSet tells apart from empty.
  ResetBackend();
  if (wasSet)
    setenv("WFSOLVE_VULKAN_DEVICE", before.c_str(), 1);
  else
    unsetenv("WFSOLVE_VULKAN_DEVICE");
}

TEST_F(BackendDiscovery, BothFailingLibrariesGiveBothReasons) {
  PlaceFake("fake_solver_selftest_fails", DllDir(), "wfsolve_cuda.so");
  PlaceFake("fake_solver_abi3", DllDir(), "wfsolve_vulcan.so");
  std::string error;
  EXPECT_FALSE(EnsureBackend(error));
  // The whole text can be compared here because both files load and both reasons come from the
  // checks that follow, with no wording of the system loader in it.
  EXPECT_EQ(error, "no GPU backend (CUDA: No CUDA device; Vulkan: Unsupported Wfsolve CUDA ABI version.)");
  EXPECT_EQ(ComputeModeText(), kCpuText);
}

// A library named by the user is the only candidate. The working CUDA fake in the program folder
// is there to show that it is not used as a substitute.
TEST_F(BackendDiscovery, NamedMissingLibraryFallsBackWithoutTryingOthers) {
  const std::string cuda = PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  const std::string missing = ProgramDir() + "nowhere/libmissing.so";
  setenv("WFSOLVE_CUDA_LIBRARY", missing.c_str(), 1);
  std::string error;
  EXPECT_FALSE(EnsureBackend(error));
  // The error starts with the variable's name instead of "no GPU backend", so the user sees which
  // setting to correct.
  EXPECT_EQ(error.rfind("WFSOLVE_CUDA_LIBRARY: " + NotLoadable(missing), 0), 0u) << error;
  EXPECT_FALSE(IsLoaded(cuda));
  EXPECT_EQ(ComputeModeText(), kCpuText);
}

struct TKindCase {
  const char* fileName;
  const char* modeText;
};

// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stay in the namespace of the
// type. Without it a failing case would be shown as raw bytes.
void PrintTo(const TKindCase& c, std::ostream* os) { *os << c.fileName; }

class BackendNamedLibraryKind : public TGpuScenario, public ::testing::WithParamInterface<TKindCase> {};

TEST_P(BackendNamedLibraryKind, KindComesFromTheFileName) {
  // The folder is not one that the automatic search looks in, so the library can be found only
  // through the variable.
  const std::string file = PlaceFake("fake_solver_ok", ProgramDir() + "elsewhere/", GetParam().fileName);
  setenv("WFSOLVE_CUDA_LIBRARY", file.c_str(), 1);
  std::string error;
  ASSERT_TRUE(EnsureBackend(error)) << error;
  EXPECT_EQ(BackendLibraryPath(), file);
  EXPECT_EQ(ComputeModeText(), GetParam().modeText);
}

// "Vulcan" with a c selects Vulkan in mixed case and in the middle of a name. The spelling with a
// k, or a name with neither word, gives CUDA. The same fake is used each time, so only the file
// name can make the difference.
INSTANTIATE_TEST_SUITE_P(Names, BackendNamedLibraryKind,
                         ::testing::Values(TKindCase{"my_vulkan.so", "GPU (CUDA), FP32"},
                                           TKindCase{"My_Vulcan_Build.so", "GPU (Vulkan), FP32"},
                                           TKindCase{"solver.so", "GPU (CUDA), FP32"}));

struct TReasonCase {
  const char* fake;
  const char* reason;
};

void PrintTo(const TReasonCase& c, std::ostream* os) { *os << c.fake; }

class BackendRefusedLibrary : public TGpuScenario, public ::testing::WithParamInterface<TReasonCase> {};

// Goes through a refusal from start to end: the reason is kept, the file is unmapped, the mode
// falls back to the CPU, and a later self test repeats the stored reason.
TEST_P(BackendRefusedLibrary, ReasonIsKeptAndLibraryUnloaded) {
  const std::string file = PlaceFake(GetParam().fake, ProgramDir(), "candidate.so");
  setenv("WFSOLVE_CUDA_LIBRARY", file.c_str(), 1);
  std::string error;
  EXPECT_FPU_KEPT(EXPECT_FALSE(EnsureBackend(error)));
  EXPECT_EQ(error, std::string("WFSOLVE_CUDA_LIBRARY: ") + GetParam().reason);
  EXPECT_FALSE(IsLoaded(file));
  EXPECT_EQ(ComputeModeText(), kCpuText);
  EXPECT_EQ(ActiveBackendKind(), BackendKindNone);
  std::string device, reason;
  double memory = 0;
  EXPECT_FALSE(GpuSelfTest(device, memory, reason));
  EXPECT_EQ(reason, error);
}

// The cases cover three separate hurdles: the ABI version, the library's own self test, and the
// presence of a required export.
INSTANTIATE_TEST_SUITE_P(Fakes, BackendRefusedLibrary,
                         ::testing::Values(TReasonCase{"fake_solver_abi3", "Unsupported Wfsolve CUDA ABI version."},
                                           TReasonCase{"fake_solver_selftest_fails", "No CUDA device"},
                                           TReasonCase{"fake_solver_missing_export",
                                                       "Missing CUDA export: cuda_set_wavefront"}));

using BackendPrecision = TGpuScenario;

TEST_F(BackendPrecision, LibraryWithoutPrecisionFunctionsRunsItsDefault) {
  PlaceFake("fake_solver_no_get_precision", ProgramDir(), "wfsolve_cuda.so");
  std::string error;
  ASSERT_TRUE(EnsureBackend(error)) << error;
  // Only the FP64 bit is set: a library that cannot be asked is taken to support FP64 alone.
  EXPECT_EQ(BackendPrecisionSupport(), 1);
  EXPECT_EQ(BackendEntryPoints()->cuda_set_precision, nullptr);
  EXPECT_EQ(BackendEntryPoints()->cuda_get_precision_support, nullptr);
  // The request stays at FP32 (1), but the name and the mode text report FP64, because this
  // library has no function to switch it.
  EXPECT_EQ(RequestedGpuPrecision(), 1);
  EXPECT_EQ(GpuPrecisionName(), "FP64");
  EXPECT_EQ(ComputeModeText(), "GPU (CUDA), FP64");
}

TEST_F(BackendPrecision, FP64WantedOnAnFP32OnlyGpuGoesToTheCpu) {
  PlaceFake("fake_solver_fp32_only", ProgramDir(), "wfsolve_cuda.so");
  setenv("RODDIER_GPU_PRECISION", "FP64", 1);
  // 2 is the FP32 bit alone. The library is found and usable, and it is the request for FP64 that
  // rules it out.
  EXPECT_EQ(UsableBackendPrecisionSupport(), 2);
  EXPECT_TRUE(GpuLacksRequestedFP64());
  EXPECT_EQ(ActiveBackendKind(), BackendKindNone);
  EXPECT_EQ(ComputeModeText(), kCpuText);
  std::string device, reason;
  double memory = 0;
  EXPECT_FALSE(GpuSelfTest(device, memory, reason));
  EXPECT_EQ(reason, kNoFP64);
  // The outputs start at 5 so that the zeros expected below show that a refusal resets them.
  int its = 5;
  double change = 5;
  std::string message;
  double src = 1, out = 0;
  std::uint8_t mask = 1;
  EXPECT_FALSE(SolveSorOnGpu(1, 1, &src, &mask, 1, 10, 1.5, 1e-6, 25, &out, its, change, message));
  EXPECT_EQ(message, kNoFP64);
  EXPECT_EQ(its, 0);
  EXPECT_EQ(change, 0.0);

  // Without the variable the program's FP32 setting applies and the GPU is used...
  unsetenv("RODDIER_GPU_PRECISION");
  // No reset is made here: the precision request is weighed anew at each question, while the
  // loaded library stays.
  EXPECT_EQ(ComputeModeText(), "GPU (CUDA), FP32");
  // ...until the program asks for FP64 itself.
  SetRequestedGpuPrecision(0);
  // The program's own setting has the same effect as the variable had: FP64 is not silently
  // replaced by FP32 on the GPU.
  EXPECT_TRUE(GpuLacksRequestedFP64());
  EXPECT_EQ(ComputeModeText(), kCpuText);
}

TEST_F(BackendPrecision, SettingIsStoredBeforeDiscoveryAndAppliedAtOnceAfter) {
  const std::string cuda = PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  EXPECT_FPU_KEPT(SetRequestedGpuPrecision(0));
  EXPECT_FALSE(IsLoaded(cuda));  // the main window passes its setting without loading anything
  EXPECT_EQ(RequestedGpuPrecision(), 0);
  std::string error;
  ASSERT_TRUE(EnsureBackend(error)) << error;
  // The export can be looked up only now, since the library was not mapped before EnsureBackend.
  auto stored = reinterpret_cast<int (*)()>(LoadedExport(cuda, "fake_stored_precision"));
  ASSERT_NE(stored, nullptr);
  // 0 is the FP64 setting made before loading, so discovery must have handed the stored value on
  // to the library.
  EXPECT_EQ(stored(), 0);
  EXPECT_EQ(GpuPrecisionName(), "FP64");
  EXPECT_FPU_KEPT(SetRequestedGpuPrecision(1));
  // Read before any other question is asked, so SetRequestedGpuPrecision itself must have passed
  // the new value on.
  EXPECT_EQ(stored(), 1);
  EXPECT_EQ(ComputeModeText(), "GPU (CUDA), FP32");
  EXPECT_EQ(UnmaskedCalls(cuda), 0);
}

TEST_F(BackendPrecision, ForceCpuNeedsExactlyOne) {
  PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  struct Case {
    const char* value;
    bool cpu;
  };
  // The whole value is compared: "true" and "1 " with a trailing blank do not force the CPU. There
  // is no reset between the cases, so the variable has to be read at each question and not only at
  // discovery.
  for (Case c : {Case{"1", true}, Case{"true", false}, Case{"1 ", false}, Case{"0", false}, Case{"", false}}) {
    setenv("RODDIER_FORCE_CPU", c.value, 1);
    EXPECT_EQ(ComputeModeText(), c.cpu ? kCpuText : "GPU (CUDA), FP32") << "'" << c.value << "'";
    EXPECT_EQ(GpuBackendName(), c.cpu ? "CPU" : "CUDA") << "'" << c.value << "'";
    // A forced CPU hides the loaded library's support: 0 instead of 3.
    EXPECT_EQ(UsableBackendPrecisionSupport(), c.cpu ? 0 : 3) << "'" << c.value << "'";
    std::string device, reason;
    double memory = 0;
    EXPECT_EQ(GpuSelfTest(device, memory, reason), !c.cpu) << "'" << c.value << "'";
    EXPECT_EQ(reason, c.cpu ? "RODDIER_FORCE_CPU=1" : "");
  }
}

TEST_F(BackendPrecision, EnvironmentSpellings) {
  struct Case {
    const char* value;
    bool known;
    int precision;
  };
  // Upper and lower case are equal, and FP32ACC and FP32NAIVE count as FP32. A leading blank, an
  // unknown number or an empty value is not recognised.
  for (Case c : {Case{"fp64", true, 0}, Case{"FP64", true, 0}, Case{"Fp32", true, 1}, Case{"fp32acc", true, 1},
                 Case{"FP32NAIVE", true, 1}, Case{" fp64", false, 0}, Case{"fp16", false, 0}, Case{"", false, 0}}) {
    setenv("RODDIER_GPU_PRECISION", c.value, 1);
    // -7 is no valid precision, so a call that returns true without writing its output is noticed.
    int p = -7;
    EXPECT_EQ(PrecisionFromEnvironment(p), c.known) << c.value;
    if (c.known) {
      EXPECT_EQ(p, c.precision) << c.value;
    }
    // An unrecognised value is ignored and leaves the program's own setting in force, which starts
    // at 1 (FP32).
    EXPECT_EQ(RequestedGpuPrecision(), c.known ? c.precision : 1) << c.value;
  }
  unsetenv("RODDIER_GPU_PRECISION");
  int p = -7;
  EXPECT_FALSE(PrecisionFromEnvironment(p));
}

using BackendDevice = TGpuScenario;

TEST_F(BackendDevice, SelfTestAndMemoryInfo) {
  const std::string cuda = PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  double freeMiB = 5, totalMiB = 5;
  EXPECT_FALSE(GpuMemoryInfo(freeMiB, totalMiB));  // asks nothing of a library not yet looked for
  // Free memory of -1 means unknown, with a total of 0. The starting values of 5 show that both
  // are written on failure.
  EXPECT_EQ(freeMiB, -1.0);
  EXPECT_EQ(totalMiB, 0.0);
  EXPECT_FALSE(IsLoaded(cuda));
  std::string device, reason;
  double memory = 0;
  bool ok = false;
  // Unlike GpuMemoryInfo, the self test starts the discovery, so the memory question further down
  // can succeed.
  EXPECT_FPU_KEPT(ok = GpuSelfTest(device, memory, reason));
  EXPECT_TRUE(ok) << reason;
  EXPECT_EQ(device, "Fake Device");
  EXPECT_EQ(memory, 4.0);
  EXPECT_EQ(reason, "");
  EXPECT_FPU_KEPT(ok = GpuMemoryInfo(freeMiB, totalMiB));
  EXPECT_TRUE(ok);
  EXPECT_EQ(freeMiB, 1024.0);
  EXPECT_EQ(totalMiB, 2048.0);
  EXPECT_EQ(BackendLastError(nullptr), "Unknown CUDA backend error.");  // the fake's record is empty
  EXPECT_EQ(UnmaskedCalls(cuda), 0);
  EXPECT_FPU_KEPT(ResetBackend());
  EXPECT_FALSE(IsLoaded(cuda));
  // After the reset the backend is again one not yet looked for, and a memory question does not
  // bring it back.
  EXPECT_FALSE(GpuMemoryInfo(freeMiB, totalMiB));
}

TEST_F(BackendDevice, ShutDownUnloadsTheLibraryAndDestroysThePlans) {
  const std::string cuda = PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  std::string error;
  ASSERT_TRUE(EnsureBackend(error)) << error;
  {
    // The lock covers only the request for the size 8 buffer and is released at the end of the
    // block, before the units are stopped.
    TFFTLock lock;
    AcquireFFT2DBuffer(8);
  }
  StopProgramUnits();
  EXPECT_FALSE(IsLoaded(cuda));
  // The stop has dropped the buffer, so using it now must give an exception and not run on a
  // destroyed plan.
  EXPECT_THROW(ExecuteFFT2DBuffer(false), EKelvoError);
  StartProgramUnits({ImagingUnit(), ComputeUnit()});
  // A new start looks for the library again at its first question.
  ASSERT_TRUE(EnsureBackend(error)) << error;
  EXPECT_TRUE(IsLoaded(cuda));
}

using SorGpu = TGpuScenario;

TEST_F(SorGpu, SolvePassesArgumentsAndReturnsTheLibraryAnswer) {
  const std::string cuda = PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  const int w = 4, h = 3;
  std::vector<double> source(w * h), out(w * h, -9);
  std::vector<std::uint8_t> mask(w * h, 1);
  // Each cell gets its own value, so a shifted or swapped array shows up in the result. Cell 5
  // holds 5.5.
  for (int i = 0; i < w * h; ++i) source[i] = i + 0.5;
  mask[0] = 0;
  int its = -1;
  double change = -1;
  std::string message;
  bool ok = false;
  EXPECT_FPU_KEPT(
      ok = SolveSorOnGpu(w, h, source.data(), mask.data(), 2.0, 300, 1.8, 1e-6, 25, out.data(), its, change, message));
  ASSERT_TRUE(ok) << message;
  EXPECT_EQ(message, "Fake Red-Black SOR");
  EXPECT_EQ(its, 300);
  // Half of the tolerance of 1e-6 that was passed in.
  EXPECT_EQ(change, 0.5e-6);
  // Cell 0 is the one masked out, and its -9 has been overwritten with 0. Cell 5 comes back as 5.5
  // times the factor 2.0, which is 11.
  EXPECT_EQ(out[0], 0.0);
  EXPECT_EQ(out[5], 11.0);
  int ints[5];
  double doubles[3];
  const void* pointers[3];
  auto last = reinterpret_cast<void (*)(int*, double*, const void**)>(LoadedExport(cuda, "fake_sor_last_call"));
  ASSERT_NE(last, nullptr);
  // Reads back what the fake received, so that swapped arguments of the same type are noticed even
  // where the result would look right.
  last(ints, doubles, pointers);
  EXPECT_EQ(ints[0], w);
  EXPECT_EQ(ints[1], h);
  EXPECT_EQ(ints[2], 300);
  EXPECT_EQ(ints[3], 25);
  // This value is not among the arguments given above; the binding adds it.
  EXPECT_EQ(ints[4], 1024);
  EXPECT_EQ(doubles[0], 2.0);
  EXPECT_EQ(doubles[1], 1.8);
  EXPECT_EQ(doubles[2], 1e-6);
  // The library gets the caller's own arrays and no copies, so they have to stay valid for the
  // whole call.
  EXPECT_EQ(pointers[0], source.data());
  EXPECT_EQ(pointers[1], mask.data());
  EXPECT_EQ(pointers[2], out.data());
  EXPECT_EQ(SorGpuBackendName(), "CUDA");
  EXPECT_EQ(SorGpuPrecisionName(), "FP32");
  EXPECT_EQ(UnmaskedCalls(cuda), 0);
}

TEST_F(SorGpu, ForceCpuRefusesWithoutLookingForTheLibrary) {
  const std::string cuda = PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  setenv("RODDIER_FORCE_CPU", "1", 1);
  double src = 1, out = 0;
  std::uint8_t mask = 1;
  int its = 3;
  double change = 3;
  std::string message;
  EXPECT_FALSE(SolveSorOnGpu(1, 1, &src, &mask, 1, 10, 1.5, 1e-6, 25, &out, its, change, message));
  EXPECT_EQ(message, "RODDIER_FORCE_CPU=1");
  EXPECT_EQ(its, 0);
  EXPECT_EQ(change, 0.0);
  // The refusal comes before discovery: the file is present but stays unmapped.
  EXPECT_FALSE(IsLoaded(cuda));
}

TEST_F(SorGpu, NoLibraryGivesTheDiscoveryError) {
  double src = 1, out = 0;
  std::uint8_t mask = 1;
  int its = 0;
  double change = 0;
  std::string message, error;
  EXPECT_FALSE(SolveSorOnGpu(1, 1, &src, &mask, 1, 10, 1.5, 1e-6, 25, &out, its, change, message));
  EXPECT_FALSE(EnsureBackend(error));
  // Compared before BindSorExtension overwrites the error text.
  EXPECT_EQ(message, error);
  EXPECT_FALSE(BindSorExtension(nullptr, error));
  EXPECT_EQ(error, "No GPU library is loaded.");
}

struct TSorRefusal {
  const char* fake;
  const char* message;
};

void PrintTo(const TSorRefusal& c, std::ostream* os) { *os << c.fake; }

class SorGpuRefused : public TGpuScenario, public ::testing::WithParamInterface<TSorRefusal> {};

// The library loads and passes discovery, but its SOR part is missing, has another version or
// rejects the problem. Only SolveSorOnGpu may report this; the backend must not be given up.
TEST_P(SorGpuRefused, OnlyTheSorUseFallsBack) {
  const std::string cuda = PlaceFake(GetParam().fake, ProgramDir(), "wfsolve_cuda.so");
  double src[4] = {1, 2, 3, 4}, out[4] = {7, 7, 7, 7};
  // The two set cells touch only at a corner, so the mask is not connected along rows or columns.
  std::uint8_t mask[4] = {1, 0, 0, 1};
  int its = 9;
  double change = 9;
  std::string message;
  bool ok = true;
  EXPECT_FPU_KEPT(ok = SolveSorOnGpu(2, 2, src, mask, 1, 10, 1.5, 1e-6, 25, out, its, change, message));
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, GetParam().message);
  EXPECT_EQ(its, 0);
  EXPECT_EQ(change, 0.0);
  // The diffraction-model functions of the same library stay usable.
  EXPECT_EQ(ComputeModeText(), "GPU (CUDA), FP32");
  EXPECT_EQ(UnmaskedCalls(cuda), 0);
}

INSTANTIATE_TEST_SUITE_P(Fakes, SorGpuRefused,
                         ::testing::Values(TSorRefusal{"fake_solver_no_sor", "GPU library has no SOR extension"},
                                           TSorRefusal{"fake_solver_sor_v2", "Unsupported SOR extension ABI"},
                                           TSorRefusal{"fake_solver_sor_fails", "Disconnected mask: use CPU SOR"}));

TEST_F(SorGpu, TwoThreadsSolveAndAskAtOnce) {
  PlaceFake("fake_solver_ok", ProgramDir(), "wfsolve_cuda.so");
  // Each thread has its own arrays and its own failure counter, so the backend is the only thing
  // the two share.
  auto work = [](int* failures) {
    for (int i = 0; i < 200; ++i) {
      double src[4] = {1, 2, 3, 4}, out[4] = {};
      std::uint8_t mask[4] = {1, 1, 1, 1};
      int its = 0;
      double change = 0;
      std::string message;
      // With a factor of 1 the fake returns the source unchanged, so cell 3 must be 4. The
      // iteration count must equal the limit of 10.
      if (!SolveSorOnGpu(2, 2, src, mask, 1, 10, 1.5, 1e-6, 25, out, its, change, message) || out[3] != 4.0 ||
          its != 10)
        ++*failures;
      if (ComputeModeText() != "GPU (CUDA), FP32") ++*failures;
    }
  };
  int f1 = 0, f2 = 0;
  // Nothing has asked for the backend yet, so the two threads also compete for the first
  // discovery.
  std::thread a(work, &f1), b(work, &f2);
  // The counters are plain integers and may be read only after both threads have ended.
  a.join();
  b.join();
  EXPECT_EQ(f1, 0);
  EXPECT_EQ(f2, 0);
}

}  // namespace
