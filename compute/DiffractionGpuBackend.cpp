/*
 * Drives one multi-plane propagator through function pointers looked up in the already loaded
 * solver library. Initialize checks the library, binds the exports and creates the handle; planes
 * and the OPD are then uploaded before Forward and Adjoint use them. The mode route is optional:
 * SetModes must succeed before SetCoefficients, AdjointAccumulate and Project will call the
 * library. Failures of these operations end in Fail, which stores the text that ErrorText returns.
 */
#include "compute/DiffractionGpuBackend.h"

#include <dlfcn.h>

#include <cstring>
#include <filesystem>

#include "compute/FpuExceptions.h"
#include "compute/WfsolveCudaBackend.h"

namespace {

template <class F>
bool Bind(void* module, const char* name, F& target) {
  // The target is overwritten even when the symbol is missing, so a failed lookup leaves null;
  // HasModes relies on this for the optional exports.
  target = reinterpret_cast<F>(dlsym(module, name));
  return target != nullptr;
}

}  // namespace

TDiffractionGpuContext::~TDiffractionGpuContext() {
  // The destroy function lives in the solver library, so the library must still be loaded when
  // this object dies.
  if (handle_ != nullptr && destroy_ != nullptr) CallMasked(destroy_, handle_);
  handle_ = nullptr;
}

bool TDiffractionGpuContext::IsAvailable(std::string& reason, std::string& deviceText) {
  reason.clear();
  deviceText.clear();
  double memoryGiB = 0.0;
  std::string why;
  // The checks run from general to specific: a working GPU, a loaded module, the version export,
  // then its value. The first that fails supplies the reason.
  if (!GpuSelfTest(deviceText, memoryGiB, why)) {
    reason = why.empty() ? "no GPU" : why;
    return false;
  }
  void* module = BackendModuleHandle();
  if (module == nullptr) {
    reason = "no GPU library";
    return false;
  }
  PFN_mp_get_abi_version version = nullptr;
  if (!Bind(module, "mp_get_abi_version", version)) {
    reason = GpuBackendName() + " library without the multi-plane exports (update " +
             std::filesystem::path(BackendLibraryPath()).filename().string() + ")";
    return false;
  }
  // The version must match exactly, so a library with a newer interface is refused just like an
  // older one.
  if (CallMasked(version) != WFSOLVE_MP_ABI_VERSION) {
    reason = "unsupported multi-plane GPU ABI";
    return false;
  }
  return true;
}

bool TDiffractionGpuContext::Fail(const std::string& text) {
  errorText_ = text;
  return false;
}

std::string TDiffractionGpuContext::LastErrorText() const {
  // The buffer is zeroed first and its last byte is forced to 0 afterwards, so the text ends
  // within 511 characters even if the library writes nothing or fills the buffer. The handle may
  // be null here, as after a failed mp_create.
  char buffer[512];
  std::memset(buffer, 0, sizeof buffer);
  if (getLastError_ != nullptr) CallMasked(getLastError_, handle_, buffer, static_cast<int>(sizeof buffer));
  buffer[sizeof buffer - 1] = 0;
  std::string text(buffer);
  return text.empty() ? "unknown multi-plane GPU error" : text;
}

bool TDiffractionGpuContext::CallResult(int rc, const char* exportName) {
  // The library answers nonzero for success. On failure the message joins the export's name and
  // the library's own text, as in "mp_forward: ...".
  if (rc != 0) return true;
  return Fail(std::string(exportName) + ": " + LastErrorText());
}

bool TDiffractionGpuContext::Initialize(int fftSize, int pointCount, const std::vector<int>& pointCells,
                                        const std::vector<double>& amplitudes, double wavelengthNm, int planeCount) {
  std::string reason, device;
  if (!IsAvailable(reason, device)) return Fail(reason);
  void* module = BackendModuleHandle();
  if (module == nullptr) return Fail("no GPU library");
  struct Required {
    const char* name;
    bool bound;
  } required[] = {
      {"mp_get_abi_version", Bind(module, "mp_get_abi_version", getAbiVersion_)},
      {"mp_get_last_error", Bind(module, "mp_get_last_error", getLastError_)},
      {"mp_create", Bind(module, "mp_create", create_)},
      {"mp_destroy", Bind(module, "mp_destroy", destroy_)},
      {"mp_set_plane", Bind(module, "mp_set_plane", setPlane_)},
      {"mp_set_opd", Bind(module, "mp_set_opd", setOpd_)},
      {"mp_forward", Bind(module, "mp_forward", forward_)},
      {"mp_adjoint", Bind(module, "mp_adjoint", adjoint_)},
      {"mp_get_precision", Bind(module, "mp_get_precision", getPrecision_)},
  };
  // All the lookups have already run while the table was filled; this loop only reports the first
  // missing name. No context has been created at this point.
  for (const Required& r : required)
    if (!r.bound) return Fail(std::string("missing GPU export ") + r.name);
  // These four results are ignored on purpose: a library without the mode exports still works
  // through SetOpd and Adjoint, and HasModes then returns false.
  Bind(module, "mp_set_modes", setModes_);
  Bind(module, "mp_set_coefficients", setCoefficients_);
  Bind(module, "mp_adjoint_acc", adjointAcc_);
  Bind(module, "mp_project", project_);
  // Kept because SetOpd, Adjoint and SetModes check their vector lengths against it before they
  // pass bare pointers to the library.
  pointCount_ = pointCount;
  handle_ = CallMasked(create_, fftSize, pointCount, pointCells.empty() ? nullptr : pointCells.data(),
                       amplitudes.empty() ? nullptr : amplitudes.data(), wavelengthNm, planeCount);
  if (handle_ == nullptr) return Fail("mp_create: " + LastErrorText());
  usesFP32_ = CallMasked(getPrecision_, handle_);
  std::string shown = device;
  const auto cut = shown.find(" [Vulkan]");
  // The marker is 9 characters long with its leading space, so "Card [Vulkan]" becomes "Card"
  // before the precision is appended.
  if (cut != std::string::npos) shown.erase(cut, 9);
  description_ = GpuBackendName() + ": " + shown + " " + (usesFP32_ != 0 ? "FP32" : "FP64");
  return true;
}

bool TDiffractionGpuContext::SetPlane(int plane, int width, int height, int subsamples, const MpPlaneGeometry& geometry,
                                      const double* defocus) {
  if (handle_ == nullptr) return Fail("mp_set_plane: no multi-plane context");
  return CallResult(CallMasked(setPlane_, handle_, plane, width, height, subsamples, &geometry, defocus),
                    "mp_set_plane");
}

bool TDiffractionGpuContext::SetOpd(const std::vector<double>& opd) {
  if (static_cast<int>(opd.size()) != pointCount_) return Fail("mp_set_opd: point count");
  if (handle_ == nullptr) return Fail("mp_set_opd: no multi-plane context");
  return CallResult(CallMasked(setOpd_, handle_, opd.empty() ? nullptr : opd.data()), "mp_set_opd");
}

bool TDiffractionGpuContext::Forward(int plane, double* model) {
  if (handle_ == nullptr) return Fail("mp_forward: no multi-plane context");
  return CallResult(CallMasked(forward_, handle_, plane, model), "mp_forward");
}

bool TDiffractionGpuContext::Adjoint(int plane, const double* dJ, std::vector<double>& gradient, double& gradAxisX,
                                     double& gradAxisY) {
  // Cleared before any check, so a caller that ignores a failure reads zero axis derivatives
  // rather than old ones.
  gradAxisX = gradAxisY = 0.0;
  if (static_cast<int>(gradient.size()) != pointCount_) return Fail("mp_adjoint: point count");
  if (handle_ == nullptr) return Fail("mp_adjoint: no multi-plane context");
  // The library writes into this local pair, and the outputs are set only after success, so a
  // failed call cannot leave half a result in them.
  double axis[2] = {0.0, 0.0};
  if (!CallResult(CallMasked(adjoint_, handle_, plane, dJ, gradient.empty() ? nullptr : gradient.data(), axis),
                  "mp_adjoint"))
    return false;
  gradAxisX = axis[0];
  gradAxisY = axis[1];
  return true;
}

bool TDiffractionGpuContext::HasModes() const {
  return handle_ != nullptr && setModes_ != nullptr && setCoefficients_ != nullptr && adjointAcc_ != nullptr &&
         project_ != nullptr;
}

bool TDiffractionGpuContext::SetModes(const std::vector<double>& modes, int modeCount) {
  // HasModes also covers a null handle. The product is formed in size_t so that a large point
  // count times the mode count does not overflow int.
  if (!HasModes() || modeCount <= 0 ||
      modes.size() != static_cast<std::size_t>(pointCount_) * static_cast<std::size_t>(modeCount))
    return Fail("mp_set_modes: not available or wrong size");
  if (!CallResult(CallMasked(setModes_, handle_, modeCount, modes.data()), "mp_set_modes")) {
    // A failed upload turns the mode route off, since the calls below refuse a count of 0. A wrong
    // size rejected above leaves the earlier modes and their count in force.
    modeCount_ = 0;
    return false;
  }
  modeCount_ = modeCount;
  return true;
}

bool TDiffractionGpuContext::SetCoefficients(const std::vector<double>& coefficients, double scale) {
  // A nonzero modeCount_ is set only after a successful SetModes, so it also implies a live handle
  // and bound mode exports; no separate null test is needed here.
  if (modeCount_ == 0 || static_cast<int>(coefficients.size()) != modeCount_)
    return Fail("mp_set_coefficients: no modes or wrong count");
  return CallResult(CallMasked(setCoefficients_, handle_, coefficients.data(), scale), "mp_set_coefficients");
}

// Only the two axis derivatives come back from this call; no per-point gradient is returned,
// unlike Adjoint.
bool TDiffractionGpuContext::AdjointAccumulate(int plane, const double* dJ, double weight, double& gradAxisX,
                                               double& gradAxisY) {
  gradAxisX = gradAxisY = 0.0;
  if (modeCount_ == 0) return Fail("mp_adjoint_acc: no modes");
  double axis[2] = {0.0, 0.0};
  if (!CallResult(CallMasked(adjointAcc_, handle_, plane, dJ, weight, axis), "mp_adjoint_acc")) return false;
  gradAxisX = axis[0];
  gradAxisY = axis[1];
  return true;
}

bool TDiffractionGpuContext::Project(std::vector<double>& gradient) {
  // The vector must already hold modeCount_ values, one per mode and not one per point, because
  // the library gets only its address.
  if (modeCount_ == 0 || static_cast<int>(gradient.size()) != modeCount_)
    return Fail("mp_project: no modes or wrong count");
  return CallResult(CallMasked(project_, handle_, gradient.data()), "mp_project");
}
