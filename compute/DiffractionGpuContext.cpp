/*
 * Wraps one solver context for the fit of a pair of images. CreateContext must succeed first; the
 * upload methods then fill the context, Optimize runs on it and GetWavefront reads the wavefront
 * back. The uploads share one macro that checks the handle and the bound exports, makes the masked
 * call and returns from the method with CheckResult's answer. The handle and the last message are
 * the only state kept here.
 */
#include "compute/DiffractionGpuContext.h"

#include <cstring>

#include "compute/FpuExceptions.h"
#include "compute/WfsolveCudaBackend.h"

namespace {

template <class T>
const T* DataOrNull(const std::vector<T>& v) {
  // An empty vector's data() may or may not be null, so null is passed explicitly to give the
  // library one form for "no data".
  return v.empty() ? nullptr : v.data();
}

// The bound exports; a context exists only while a library is loaded, so the
// methods that need one find them.
const TWfsolveCudaEntryPoints* Api() { return BackendEntryPoints(); }

// Joined to the step's name, for example "Upload modes: no CUDA context".
const char* const kNoContext = "no CUDA context";

}  // namespace

TWfsolveCudaContext::~TWfsolveCudaContext() { DestroyContext(); }

// A success clears the old message, so after a call that goes through here ErrorText describes
// that call and not an earlier failure.
bool TWfsolveCudaContext::CheckResult(int status, const char* step) {
  if (status != 0) {
    errorText_.clear();
    return true;
  }
  errorText_ = std::string(step) + ": " + BackendLastError(handle_);
  return false;
}

bool TWfsolveCudaContext::CreateContext(int n, int width, int height, int pointCount, double wavelength) {
  // The old context goes first, so its GPU memory is not held beside the new one, and every
  // failure below leaves the object without a context.
  DestroyContext();
  std::string error;
  if (!EnsureBackend(error)) {
    errorText_ = error;
    return false;
  }
  const TWfsolveCudaEntryPoints* api = Api();
  if (!api) {
    errorText_ = "Create CUDA context: " + BackendLastError(nullptr);
    return false;
  }
  handle_ = CallMasked(api->cuda_create_context, n, width, height, pointCount, wavelength);
  if (!handle_) {
    // There is no handle yet, so the library is asked for its error with null instead of a
    // context.
    errorText_ = "Create CUDA context: " + BackendLastError(nullptr);
    return false;
  }
  errorText_.clear();
  return true;
}

// Every upload below goes through one of these two: a missing context (or a
// library gone) is a failed step with its name, never a call with a null handle.
#define SK_CONTEXT_CALL(step, name, ...)                                       \
  do {                                                                         \
    const TWfsolveCudaEntryPoints* callApi = Api();                            \
    if (!handle_ || !callApi) {                                                \
      errorText_ = std::string(step) + ": " + kNoContext;                      \
      return false;                                                            \
    }                                                                          \
    return CheckResult(CallMasked(callApi->name, handle_, __VA_ARGS__), step); \
  } while (0)

bool TWfsolveCudaContext::SetPixelSubsamples(int s) {
  const TWfsolveCudaEntryPoints* api = Api();
  // The optional export is tested before the macro runs, because the macro checks only the handle
  // and the table, not the single function pointer.
  if (!api || !api->cuda_set_pixel_subsamples) {
    errorText_ = "GPU library without pixel integration (cuda_set_pixel_subsamples)";
    return false;
  }
  SK_CONTEXT_CALL("Set pixel subsamples", cuda_set_pixel_subsamples, s);
}

bool TWfsolveCudaContext::SetPupilGeometry(const std::vector<int>& gridIndex, const std::vector<int>& bx,
                                           const std::vector<int>& by, const std::vector<double>& bu,
                                           const std::vector<double>& bv) {
  // Only addresses are passed: the lengths are neither sent nor checked here, so the caller must
  // size the vectors to match the context.
  SK_CONTEXT_CALL("Upload pupil geometry", cuda_set_pupil_geometry, DataOrNull(gridIndex), DataOrNull(bx),
                  DataOrNull(by), DataOrNull(bu), DataOrNull(bv));
}

bool TWfsolveCudaContext::SetPlaneParams(int plane, const std::vector<double>& defocus, const std::vector<int>& off00,
                                         const std::vector<int>& off10, const std::vector<int>& off01,
                                         const std::vector<int>& off11, const std::vector<double>& fracX,
                                         const std::vector<double>& fracY) {
  // The same rule holds for the seven vectors here; their lengths are not compared with each other
  // or with the point count.
  SK_CONTEXT_CALL("Upload plane parameters", cuda_set_plane_params, plane, DataOrNull(defocus), DataOrNull(off00),
                  DataOrNull(off10), DataOrNull(off01), DataOrNull(off11), DataOrNull(fracX), DataOrNull(fracY));
}

bool TWfsolveCudaContext::SetObservedImages(const std::vector<double>& intra, const std::vector<double>& extra) {
  SK_CONTEXT_CALL("Upload observed images", cuda_set_observed_images, DataOrNull(intra), DataOrNull(extra));
}

bool TWfsolveCudaContext::SetActivePixels(const std::vector<int>& x, const std::vector<int>& y) {
  // y must be at least as long as x, since the count comes from x alone and nothing compares the
  // two.
  SK_CONTEXT_CALL("Upload active pixels", cuda_set_active_pixels, static_cast<int>(x.size()), DataOrNull(x),
                  DataOrNull(y));
}

bool TWfsolveCudaContext::UploadModes(int modeCount, const std::vector<double>& modes) {
  // modeCount is sent as given and not derived from the vector, so the caller must keep the two
  // consistent.
  SK_CONTEXT_CALL("Upload modes", cuda_upload_modes, modeCount, DataOrNull(modes));
}

bool TWfsolveCudaContext::SetWavefront(const std::vector<double>& w) {
  SK_CONTEXT_CALL("Upload wavefront", cuda_set_wavefront, DataOrNull(w));
}

bool TWfsolveCudaContext::GetWavefront(std::vector<double>& w) {
  // The library writes through this pointer and cannot grow the vector; an unsized one arrives as
  // null.
  SK_CONTEXT_CALL("Download wavefront", cuda_get_wavefront, w.empty() ? nullptr : w.data());
}

bool TWfsolveCudaContext::Optimize(const CudaOptimizeOptions& options, CudaOptimizeResult& result) {
  // The caller's record is const, so the size field is set in a copy; whatever size the caller
  // wrote is replaced by 80.
  CudaOptimizeOptions copy;
  std::memcpy(&copy, &options, kCudaOptimizeOptionsSize);
  copy.size = kCudaOptimizeOptionsSize;
  // The order matters: zero-filling after the size was set would erase it. The result is cleared
  // even when the macro then finds no context, so old figures never survive a failed call.
  std::memset(&result, 0, kCudaOptimizeResultSize);
  result.size = kCudaOptimizeResultSize;
  SK_CONTEXT_CALL("Optimize wavefront", cuda_optimize, &copy, &result);
}

#undef SK_CONTEXT_CALL

bool TWfsolveCudaContext::GetContextMemory(double& contextMiB, double& fftWorkMiB) {
  contextMiB = 0.0;
  fftWorkMiB = 0.0;
  const TWfsolveCudaEntryPoints* api = Api();
  // The handle is tested before the optional export is called; failures here leave ErrorText as it
  // was.
  if (!handle_ || !api || !api->cuda_get_context_memory) return false;
  return CallMasked(api->cuda_get_context_memory, handle_, &contextMiB, &fftWorkMiB) != 0;
}

void TWfsolveCudaContext::DestroyContext() {
  if (handle_) {
    // A context implies a loaded library, so this finds the bound exports.
    if (const TWfsolveCudaEntryPoints* api = Api()) CallMasked(api->cuda_destroy_context, handle_);
  }
  // Reset in every case, so a second call, such as the destructor after an explicit destroy, finds
  // nothing to release.
  handle_ = nullptr;
}
