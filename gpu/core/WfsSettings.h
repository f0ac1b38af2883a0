// Environment switches and precision rules of the solver libraries.
#pragma once

#include <cstdint>
#include <string>

// The variable's value, or null when it is unset.
const char* EnvValue(const char* name);
// The variable is exactly "1".
bool EnvIsExactlyOne(const char* name);
// The variable's value begins with "1".
bool EnvBeginsWithOne(const char* name);

// RODDIER_GPU_PRECISION as wfsolve_cuda reads it: exactly "fp64"/"FP64" 0, "fp32"/"FP32" 1,
// "fp32acc"/"FP32ACC" 2, "fp32naive"/"FP32NAIVE" 3; anything else (also null or empty)
// gives -1 (no override).
int CudaPrecisionFromText(const char* value);
// The same spellings as wfsolve_vulcan maps them: 0 for the FP64 spellings, 1 for the
// six FP32 spellings, -1 otherwise.
int VulkanPrecisionFromText(const char* value);

// wfsolve_cuda's precision in force: the override when it names one, else the stored value.
int CudaPrecisionInForce(const char* env_value, int stored);
// wfsolve_vulcan's: the override, else the stored value, where -1 (automatic) means FP64
// on a device with FP64 shaders and FP32 otherwise.
int VulkanPrecisionInForce(const char* env_value, int stored, bool device_has_fp64);

// Whether wfsolve_cuda / wfsolve_vulcan store a requested precision.
bool CudaAcceptsPrecision(int precision);
bool VulkanAcceptsPrecision(int precision, bool device_has_fp64);

// WFSOLVE_VULKAN_DEVICE as a decimal integer: optional blanks and sign, then the leading
// digits; text without digits reads as 0. Saturates instead of overflowing.
int64_t LeadingInteger(const char* text);

// The defocus of a pupil point reduced to within half a wave: d - floor(d / wl + 0.5) * wl.
double ReduceToOneWave(double defocus, double wavelength);
