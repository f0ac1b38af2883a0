/*
 * Loads the GPU FFT library on first use, runs transforms through it, and decides per size and
 * direction whether the GPU or FFTW does the work. GpuFftLibrary creates the one library object
 * and keeps its entry points in globals; Bound copies them out under the global lock, so a
 * transform runs with that lock released. ChooseFftDevice and RecordFftTiming work as a pair on
 * the timing table: the first reads which step a size has reached, the second stores the outcome
 * that moves it on. EndKelvoGpuUnit puts everything back to the unloaded state at shutdown.
 */
#include "compute/KelvoGpu.h"

#include <cstdint>
#include <cstdio>
#include <exception>
#include <vector>

#include "compute/FpuExceptions.h"
#include "compute/GpuLibraryLoader.h"
#include "imaging/ConfigPaths.h"
#include "imaging/EnvSettings.h"
#include "imaging/FftService.h"
#include "imaging/ProgramUnits.h"
#include "imaging/TextFormat.h"
#include "kelvo_gpu_api.h"

// GpuFft2D hands the caller's samples to the library by reinterpret_cast, without a copy. With
// different sizes the library would step wrongly through the array.
static_assert(sizeof(TComplexSample) == sizeof(KgComplex), "complex samples are the library's complex type");

namespace {

// The global lock guards the single library object's creation, the FP64 answer and
// the timing table. It may be held while the library's own lock is taken, never
// the other way round.
std::recursive_mutex gKelvoLock;
// Stays non-null after a failed load too, so the search is not repeated and Status keeps the
// reason.
TKelvoGpuLibrary* gLibrary = nullptr;
PFN_kg_fft2d gFft2d = nullptr;
PFN_kg_fft_supported gFftSupported = nullptr;
PFN_kg_last_error gLastError = nullptr;
PFN_kg_fft_project gFftProject = nullptr;  // bound for completeness; nothing calls it
// -1 = not asked yet, 0 = no, 1 = yes; filled by GpuFftHasFP64.
int gHasFP64 = -1;
std::vector<TGpuFftTiming> gTimings;
bool gShutdownRegistered = false;

// What a transform needs, read under the global lock.
struct TBoundFft {
  bool available = false;
  PFN_kg_fft2d fft2d = nullptr;
  PFN_kg_fft_supported supported = nullptr;
  PFN_kg_last_error lastError = nullptr;
};

// The first call loads the library. GpuFftLibrary takes the global lock again inside this one,
// which is why that lock is recursive.
TBoundFft Bound() {
  std::lock_guard<std::recursive_mutex> g(gKelvoLock);
  TKelvoGpuLibrary* lib = GpuFftLibrary();
  TBoundFft b;
  // Only the transform entry decides availability. The other two pointers may still be null and
  // are tested where they are used.
  b.available = lib && lib->Kind != TKelvoGpuKind::kgkNone && gFft2d;
  if (b.available) {
    b.fft2d = gFft2d;
    b.supported = gFftSupported;
    b.lastError = gLastError;
  }
  return b;
}

// Takes the function as an argument because TryLoad needs the text before gLastError is bound.
// Without that export the answer is an empty text.
std::string LastErrorText(PFN_kg_last_error lastError) {
  if (!lastError) return std::string();
  char buffer[512] = {};
  CallMasked(lastError, buffer, static_cast<int>(sizeof buffer));
  return BufferText(buffer, sizeof buffer);
}

// Deleting the object unloads the library, so the pointers into it are cleared under the same
// lock. The FP64 answer and the timings were measured with that library and go too. A later call
// starts afresh and registers the shutdown step again.
void EndKelvoGpuUnit() {
  std::lock_guard<std::recursive_mutex> g(gKelvoLock);
  delete gLibrary;
  gLibrary = nullptr;
  gFft2d = nullptr;
  gFftSupported = nullptr;
  gLastError = nullptr;
  gFftProject = nullptr;
  gHasFP64 = -1;
  gTimings.clear();
  gTimings.shrink_to_fit();
  gShutdownRegistered = false;
}

// Finds or adds the size's entry. The reference points into gTimings, where a push_back may move
// the entries, so it holds only until the next insertion and only while the caller keeps the
// global lock.
TGpuFftTiming& EntryOf(int nx, int ny, bool inverse) {
  int i = FindFftTiming(nx, ny, inverse);
  if (i < 0) {
    TGpuFftTiming t;
    t.Nx = nx;
    t.Ny = ny;
    t.Inverse = inverse;
    gTimings.push_back(t);
    i = static_cast<int>(gTimings.size()) - 1;
  }
  return gTimings[static_cast<std::size_t>(i)];
}

// Prints whole milliseconds but compares the unrounded times: 1.2 ms against 1.4 ms shows 1 and 1,
// yet names the GPU. A tie names the CPU, as in ChooseFftDevice.
void PrintTrace(const TGpuFftTiming& t) {
  const std::string line = Fmt("KelvoGpu FFT %d x %d%s: GPU %.0f ms, CPU %.0f ms -> %s", t.Nx, t.Ny,
                               t.Inverse ? " inverse" : "", t.GpuMs, t.CpuMs, t.GpuMs < t.CpuMs ? "GPU" : "CPU");
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
}

// The dispatch carries the choice as a plain int. RecordForDispatch casts the same number back, so
// it must come back unchanged.
int ChooseForDispatch(int nx, int ny, bool inverse, bool requireFP64, int minPixels) {
  return static_cast<int>(ChooseFftDevice(nx, ny, inverse, requireFP64, minPixels));
}

void RecordForDispatch(int nx, int ny, bool inverse, int choice, bool success, double ms) {
  RecordFftTiming(nx, ny, inverse, static_cast<TFftDeviceChoice>(choice), success, ms);
}

}  // namespace

TKelvoGpuLibrary::TKelvoGpuLibrary(const std::string& baseName, const std::string& abiExportName, int requiredAbi,
                                   const std::string& selfTestExportName)
    : BaseName(baseName),
      AbiExportName(abiExportName),
      RequiredAbi(requiredAbi),
      SelfTestExportName(selfTestExportName) {}

TKelvoGpuLibrary::~TKelvoGpuLibrary() {
  std::lock_guard<std::mutex> g(lock_);
  FreeGpuLibrary(Module);
  Module = nullptr;
  Kind = TKelvoGpuKind::kgkNone;
}

bool TKelvoGpuLibrary::Load() {
  // TryLoad writes Module and Kind without locking, because lock_ is already held here and is not
  // recursive.
  std::lock_guard<std::mutex> g(lock_);
  if (Tried) return Kind != TKelvoGpuKind::kgkNone;
  // Set before any work, so a disabled or failed load is final as well; later calls answer from
  // Kind alone.
  Tried = true;
  const std::string setting = GpuEnvironmentSetting();
  if (GpuDisabledByEnvironment()) {
    Status = "CPU (KELVO_GPU=" + setting + ")";
    return false;
  }
  std::vector<TKelvoGpuKind> kinds;
  if (setting == "cuda")
    kinds = {TKelvoGpuKind::kgkCuda};
  else if (setting == "vulkan")
    kinds = {TKelvoGpuKind::kgkVulkan};
  else
    kinds = {TKelvoGpuKind::kgkCuda, TKelvoGpuKind::kgkVulkan};
  const std::string programDir = GpuLibraryProgramDirectory();
  // An existing "dll" folder is searched in place of the program folder, not in addition to it.
  const std::string searchDir = DirectoryExists(programDir + "dll") ? programDir + "dll/" : programDir;
  std::string errors;
  for (TKelvoGpuKind kind : kinds) {
    const std::string file = searchDir + GpuLibraryFileName(BaseName, kind);
    // A missing file leaves no entry in errors. When neither file exists the text stays empty and
    // Status becomes "CPU (no GPU library kelvo_gpu)".
    if (!FileExists(file)) continue;
    if (kind == TKelvoGpuKind::kgkCuda && !CudaDeviceNodesPresent()) {
      // What the library's self test would answer, without mapping it.
      errors += (errors.empty() ? "" : "; ") + ExtractFileName(file) + ": self test failed (no CUDA device)";
      continue;
    }
    if (TryLoad(file, kind, errors)) return true;
  }
  Status = errors.empty() ? "CPU (no GPU library " + BaseName + ")" : "CPU (" + errors + ")";
  return false;
}

// Checks exports, then the ABI number, then the self test, since the self test's signature can
// only be relied on once the ABI matches. The module belongs to this function until the self test
// passes and it is stored in Module; a failed check ends at the FreeGpuLibrary below.
bool TKelvoGpuLibrary::TryLoad(const std::string& fileName, TKelvoGpuKind kind, std::string& errors) {
  TMaskedFpuExceptions masked;
  std::string loaderMessage;
  void* module = LoadGpuLibrary(fileName, loaderMessage);
  if (!module) return false;
  const std::string shortName = ExtractFileName(fileName);
  std::string error;
  try {
    auto abi = GpuExport<int (*)()>(module, AbiExportName.c_str());
    auto selfTest = GpuExport<PFN_kg_self_test>(module, SelfTestExportName.c_str());
    auto lastError = GpuExport<PFN_kg_last_error>(module, "kg_last_error");
    if (!abi || !selfTest) {
      error = shortName + ": exports missing";
    } else if (const int version = CallMasked(abi); version != RequiredAbi) {
      error = Fmt("%s: ABI %d, needed %d", shortName, version, RequiredAbi);
    } else {
      char name[512] = {};
      double memory = 0.0;
      if (CallMasked(selfTest, name, static_cast<int>(sizeof name), &memory) != 0) {
        Module = module;
        Kind = kind;
        DeviceText = BufferText(name, sizeof name);
        Status = "GPU: " + DeviceText;
        return true;
      }
      error = shortName + ": self test failed";
      const std::string last = LastErrorText(lastError);
      if (!last.empty()) error += " (" + last + ")";
    }
  } catch (const std::exception& e) {
    // Caught here so that the module is still closed and Load can go on to the next kind.
    error = shortName + ": " + e.what();
  }
  FreeGpuLibrary(module);
  // Two failures read, for example, "kelvo_gpu_cuda.so: ABI 2, needed 3; kelvo_gpu_vulkan.so:
  // exports missing", which Load then wraps in "CPU (...)".
  errors += (errors.empty() ? "" : "; ") + error;
  return false;
}

void* TKelvoGpuLibrary::GetProc(const char* name) const {
  if (!Module) return nullptr;
  TMaskedFpuExceptions masked;
  return dlsym(Module, name);
}

std::string GpuEnvironmentSetting() { return EnvLower("KELVO_GPU"); }

bool GpuDisabledByEnvironment() {
  const std::string s = GpuEnvironmentSetting();
  return s == "off" || s == "cpu" || s == "0";
}

std::string GpuLibraryFileName(const std::string& baseName, TKelvoGpuKind kind) {
  return baseName + (kind == TKelvoGpuKind::kgkCuda ? "_cuda" : "_vulkan") + GpuLibrarySuffix;
}

// The result is not null even when no library could be loaded, and GpuFftStatusText relies on
// that. Callers learn about success from Kind or from Bound.
TKelvoGpuLibrary* GpuFftLibrary() {
  std::lock_guard<std::recursive_mutex> g(gKelvoLock);
  if (!gLibrary) {
    if (!gShutdownRegistered) {
      gShutdownRegistered = true;
      // Registered before this unit's own step, the same order as in the solver backend.
      RegisterFFTServiceShutdown();
      AddImagingFinaliseStep(EndKelvoGpuUnit);
    }
    gLibrary = new TKelvoGpuLibrary("kelvo_gpu", "kg_abi_version", KELVO_GPU_ABI_VERSION, "kg_self_test");
    if (gLibrary->Load()) {
      TMaskedFpuExceptions masked;  // a lookup may run the library's own resolver code
      gFft2d = reinterpret_cast<PFN_kg_fft2d>(gLibrary->GetProc("kg_fft2d"));
      gFftSupported = reinterpret_cast<PFN_kg_fft_supported>(gLibrary->GetProc("kg_fft_supported"));
      gLastError = reinterpret_cast<PFN_kg_last_error>(gLibrary->GetProc("kg_last_error"));
      gFftProject = reinterpret_cast<PFN_kg_fft_project>(gLibrary->GetProc("kg_fft_project"));
    }
  }
  return gLibrary;
}

bool GpuFftAvailable() { return Bound().available; }

std::string GpuFftStatusText() {
  std::lock_guard<std::recursive_mutex> g(gKelvoLock);
  return GpuFftLibrary()->Status;
}

// A library without the kg_fft_supported export counts as supporting no size, so ChooseFftDevice
// then answers CPU for all of them.
bool GpuFftSupported(int n) {
  const TBoundFft b = Bound();
  if (!b.available || !b.supported) return false;
  return CallMasked(b.supported, n) != 0;
}

// Asks the library once and keeps the answer; a missing kg_get_precision counts as no FP64. The
// availability test comes first because it also makes sure that gLibrary exists.
bool GpuFftHasFP64() {
  if (!GpuFftAvailable()) return false;
  std::lock_guard<std::recursive_mutex> g(gKelvoLock);
  if (gHasFP64 < 0) {
    auto precision = reinterpret_cast<PFN_kg_get_precision>(gLibrary->GetProc("kg_get_precision"));
    gHasFP64 = precision && CallMasked(precision) == KG_PRECISION_FP64 ? 1 : 0;
  }
  return gHasFP64 == 1;
}

std::string GpuFftLastError() { return LastErrorText(Bound().lastError); }

bool GpuFft2D(int nx, int ny, bool inverse, TComplexSample* data, std::string& errorText) {
  errorText.clear();
  const TBoundFft b = Bound();
  if (!b.available) {
    errorText = GpuFftStatusText();
    return false;
  }
  // Runs on the copied pointer without the global lock, so other threads can choose and record
  // meanwhile.
  const int rc = CallMasked(b.fft2d, nx, ny, inverse ? 1 : 0, reinterpret_cast<KgComplex*>(data));
  if (rc == KG_OK) return true;
  errorText = LastErrorText(b.lastError) + Fmt(" (%d)", rc);
  return false;
}

// All three values must match: 512 x 512 forward and 512 x 512 inverse are timed separately.
int FindFftTiming(int nx, int ny, bool inverse) {
  for (std::size_t i = 0; i < gTimings.size(); ++i)
    if (gTimings[i].Nx == nx && gTimings[i].Ny == ny && gTimings[i].Inverse == inverse) return static_cast<int>(i);
  return -1;
}

TFftDeviceChoice ChooseFftDevice(int nx, int ny, bool inverse, bool requireFP64, int minPixels) {
  // The pixel test comes first, so a small transform goes to the CPU without loading any library:
  // 256 x 256 = 65536 is below a minPixels of 100000. The product is 64-bit because 65536 x 65536
  // = 4294967296 does not fit an int. Sizes refused here get no timing entry.
  if (static_cast<std::int64_t>(nx) * ny < minPixels || !GpuFftAvailable() || (requireFP64 && !GpuFftHasFP64()) ||
      !GpuFftSupported(nx) || !GpuFftSupported(ny))
    return TFftDeviceChoice::fdcCpu;
  std::lock_guard<std::recursive_mutex> g(gKelvoLock);
  // A new entry answers warm-up; once that is recorded, GPU timing; with GpuMs = 40, CPU timing;
  // with CpuMs = 90, the GPU from then on. Equal times go to the CPU. Nothing advances here, so
  // the same answer repeats until RecordFftTiming is called.
  const TGpuFftTiming& t = EntryOf(nx, ny, inverse);
  if (t.Disabled) return TFftDeviceChoice::fdcCpu;
  if (!t.Tried) return TFftDeviceChoice::fdcGpuWarmUp;
  if (t.GpuMs < 0) return TFftDeviceChoice::fdcGpuTiming;
  if (t.CpuMs < 0) return TFftDeviceChoice::fdcCpuTiming;
  return t.GpuMs < t.CpuMs ? TFftDeviceChoice::fdcGpu : TFftDeviceChoice::fdcCpu;
}

void RecordFftTiming(int nx, int ny, bool inverse, TFftDeviceChoice choice, bool success, double milliseconds) {
  std::lock_guard<std::recursive_mutex> g(gKelvoLock);
  TGpuFftTiming& t = EntryOf(nx, ny, inverse);
  switch (choice) {
    case TFftDeviceChoice::fdcGpuWarmUp:
      // Only the fact that the warm-up ran is kept; its time is dropped and does not enter the
      // comparison.
      t.Tried = true;
      if (!success) t.Disabled = true;
      break;
    case TFftDeviceChoice::fdcGpu:
      // The time of a normal run is not stored, so the decision is not revised. A failure still
      // disables the size until the table is cleared.
      if (!success) t.Disabled = true;
      break;
    case TFftDeviceChoice::fdcGpuTiming:
      if (success)
        t.GpuMs = milliseconds;
      else
        t.Disabled = true;
      break;
    case TFftDeviceChoice::fdcCpuTiming:
      t.CpuMs = milliseconds;
      // The CPU is timed last, so both times are normally known here and the comparison can be
      // printed.
      if (t.GpuMs >= 0 && EnvIsSet("KELVO_GPU_TRACE")) PrintTrace(t);
      break;
    case TFftDeviceChoice::fdcCpu: break;
  }
}

// Adds no entry, unlike EntryOf, so asking does not change the table. It hands out a copy because
// a reference would not outlast the lock.
bool GpuFftTimingOf(int nx, int ny, bool inverse, TGpuFftTiming& timing) {
  std::lock_guard<std::recursive_mutex> g(gKelvoLock);
  const int i = FindFftTiming(nx, ny, inverse);
  if (i < 0) return false;
  timing = gTimings[static_cast<std::size_t>(i)];
  return true;
}

void InstallKelvoGpuFftDispatch() { InstallGpuFftDispatch({ChooseForDispatch, GpuFft2D, RecordForDispatch}); }
