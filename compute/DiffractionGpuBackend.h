// The program's handle on one multi-plane propagator of the solver library (the
// mp_ functions, interface version 1), bound from the library that
// WfsolveCudaBackend loaded. Every operation masks floating-point exceptions
// around the library call, checks the sizes it can, and turns a failure into
// False with a stored message; nothing raises.
#pragma once

#include <string>
#include <vector>

#include "wfsolve_api.h"

class TDiffractionGpuContext {
 public:
  TDiffractionGpuContext() = default;
  virtual ~TDiffractionGpuContext();
  TDiffractionGpuContext(const TDiffractionGpuContext&) = delete;
  TDiffractionGpuContext& operator=(const TDiffractionGpuContext&) = delete;

  // Whether a usable solver library with the multi-plane exports of version 1
  // is loaded; otherwise the reason.
  static bool IsAvailable(std::string& reason, std::string& deviceText);

  bool Initialize(int fftSize, int pointCount, const std::vector<int>& pointCells,
                  const std::vector<double>& amplitudes, double wavelengthNm, int planeCount);
  // Defocus: one value per point, or null to keep the values uploaded before.
  bool SetPlane(int plane, int width, int height, int subsamples, const MpPlaneGeometry& geometry,
                const double* defocus);
  bool SetOpd(const std::vector<double>& opd);
  bool Forward(int plane, double* model);
  bool Adjoint(int plane, const double* dJ, std::vector<double>& gradient, double& gradAxisX, double& gradAxisY);
  bool HasModes() const;
  bool SetModes(const std::vector<double>& modes, int modeCount);
  bool SetCoefficients(const std::vector<double>& coefficients, double scale);
  bool AdjointAccumulate(int plane, const double* dJ, double weight, double& gradAxisX, double& gradAxisY);
  bool Project(std::vector<double>& gradient);

  std::string LastErrorText() const;
  const std::string& ErrorText() const { return errorText_; }
  const std::string& Description() const { return description_; }
  bool UsesFP32() const { return usesFP32_ != 0; }
  int ModeCount() const { return modeCount_; }

 private:
  bool Fail(const std::string& text);
  bool CallResult(int rc, const char* exportName);

  MultiPlaneContext* handle_ = nullptr;
  std::string errorText_;
  std::string description_;
  int usesFP32_ = 0;
  int pointCount_ = 0;
  int modeCount_ = 0;
  PFN_mp_get_abi_version getAbiVersion_ = nullptr;
  PFN_mp_get_last_error getLastError_ = nullptr;
  PFN_mp_create create_ = nullptr;
  PFN_mp_destroy destroy_ = nullptr;
  PFN_mp_set_plane setPlane_ = nullptr;
  PFN_mp_set_opd setOpd_ = nullptr;
  PFN_mp_forward forward_ = nullptr;
  PFN_mp_adjoint adjoint_ = nullptr;
  PFN_mp_get_precision getPrecision_ = nullptr;
  PFN_mp_set_modes setModes_ = nullptr;
  PFN_mp_set_coefficients setCoefficients_ = nullptr;
  PFN_mp_adjoint_acc adjointAcc_ = nullptr;
  PFN_mp_project project_ = nullptr;
};
