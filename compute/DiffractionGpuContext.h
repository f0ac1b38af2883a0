// One diffraction-model context of the solver library: the GPU state with which
// the DM fit of a pair evaluates and optimises its wavefront.
//
// Every method makes one library call inside the floating-point bracket, turns
// the library's 1/0 answer into a Boolean and, on failure, keeps a message that
// names the step ("Upload modes: ..."). Nothing raises: the fit reads the
// message and falls back to the CPU search. Empty arrays reach the library as
// null pointers; images and maps are row-major with x fastest; plane 0 is INTRA,
// plane 1 EXTRA; lengths (wavelength, wavefront, defocus, steps) in nm.
//
// One context is used by one thread at a time; the DM fit guards its cached
// context with a lock of its own.
#pragma once

#include <string>
#include <vector>

#include "wfsolve_api.h"

// The sizes the wrapper writes into the records whatever the caller's hold.
constexpr int kCudaOptimizeOptionsSize = 80;
constexpr int kCudaOptimizeResultSize = 144;

class TWfsolveCudaContext {
 public:
  TWfsolveCudaContext() = default;
  virtual ~TWfsolveCudaContext();
  TWfsolveCudaContext(const TWfsolveCudaContext&) = delete;
  TWfsolveCudaContext& operator=(const TWfsolveCudaContext&) = delete;

  // Destroys any existing context first, then loads the backend if needed.
  bool CreateContext(int n, int width, int height, int pointCount, double wavelength);
  // Needs the optional export; the fit calls it only for more than one sample.
  bool SetPixelSubsamples(int s);
  bool SetPupilGeometry(const std::vector<int>& gridIndex, const std::vector<int>& bx, const std::vector<int>& by,
                        const std::vector<double>& bu, const std::vector<double>& bv);
  bool SetPlaneParams(int plane, const std::vector<double>& defocus, const std::vector<int>& off00,
                      const std::vector<int>& off10, const std::vector<int>& off01, const std::vector<int>& off11,
                      const std::vector<double>& fracX, const std::vector<double>& fracY);
  bool SetObservedImages(const std::vector<double>& intra, const std::vector<double>& extra);
  // The count sent is the length of x.
  bool SetActivePixels(const std::vector<int>& x, const std::vector<int>& y);
  bool UploadModes(int modeCount, const std::vector<double>& modes);
  bool SetWavefront(const std::vector<double>& w);
  // The caller sizes w to Width x Height values.
  bool GetWavefront(std::vector<double>& w);
  // Sends a copy of the options with size 80; the result is zero-filled with
  // size 144 before the call and filled by the library.
  bool Optimize(const CudaOptimizeOptions& options, CudaOptimizeResult& result);
  // Both outputs 0 first; false without the export or a context. No message.
  bool GetContextMemory(double& contextMiB, double& fftWorkMiB);
  void DestroyContext();

  bool HasContext() const { return handle_ != nullptr; }
  DmContext* Handle() const { return handle_; }
  const std::string& ErrorText() const { return errorText_; }

 private:
  bool CheckResult(int status, const char* step);

  DmContext* handle_ = nullptr;
  std::string errorText_;
};
