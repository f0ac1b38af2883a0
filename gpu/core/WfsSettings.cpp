/*
 * Turns environment text and stored settings into the values the solver libraries act on. Both
 * precision rules go through one spelling table, and a recognised override beats the stored value.
 * Nothing is cached, so each lookup reads the environment again.
 */
#include "gpu/core/WfsSettings.h"

#include <cmath>
#include <cstdlib>
#include <cstring>

const char* EnvValue(const char* name) { return std::getenv(name); }

bool EnvIsExactlyOne(const char* name) {
  const char* v = EnvValue(name);
  return v && std::strcmp(v, "1") == 0;
}

// Looser than EnvIsExactlyOne: "10" counts as set here but not there.
bool EnvBeginsWithOne(const char* name) {
  const char* v = EnvValue(name);
  return v && v[0] == '1';
}

namespace {

struct PrecisionSpelling {
  const char* lower;
  const char* upper;
  int precision;
};

constexpr PrecisionSpelling kSpellings[] = {
    {"fp64", "FP64", 0}, {"fp32", "FP32", 1}, {"fp32acc", "FP32ACC", 2}, {"fp32naive", "FP32NAIVE", 3}};

}  // namespace

int CudaPrecisionFromText(const char* value) {
  if (!value || !*value) return -1;
  for (const auto& s : kSpellings)
    if (std::strcmp(value, s.lower) == 0 || std::strcmp(value, s.upper) == 0) return s.precision;
  return -1;
}

int VulkanPrecisionFromText(const char* value) {
  int p = CudaPrecisionFromText(value);
  return p < 0 ? -1 : (p == 0 ? 0 : 1);
}

int CudaPrecisionInForce(const char* env_value, int stored) {
  int p = CudaPrecisionFromText(env_value);
  return p >= 0 ? p : stored;
}

int VulkanPrecisionInForce(const char* env_value, int stored, bool device_has_fp64) {
  int p = VulkanPrecisionFromText(env_value);
  if (p >= 0) return p;
  // The device's capability matters only for a stored -1; an override has already returned without
  // consulting it.
  if (stored == -1) return device_has_fp64 ? 0 : 1;
  return stored;
}

bool CudaAcceptsPrecision(int precision) { return precision >= 0 && precision <= 3; }

bool VulkanAcceptsPrecision(int precision, bool device_has_fp64) {
  return precision == 1 || (precision == 0 && device_has_fp64);
}

int64_t LeadingInteger(const char* text) {
  if (!text) return 0;
  const char* p = text;
  while (*p == ' ' || *p == '\t') ++p;
  bool negative = false;
  if (*p == '+' || *p == '-') negative = *p++ == '-';
  int64_t value = 0;
  for (; *p >= '0' && *p <= '9'; ++p) {
    // Below this bound value * 10 + 9 still fits. The saturated value lies above it, so further
    // digits leave it unchanged, and it can be negated.
    if (value < (INT64_MAX - 9) / 10)
      value = value * 10 + (*p - '0');
    else
      value = INT64_MAX / 2;  // far beyond any device count
  }
  return negative ? -value : value;
}

double ReduceToOneWave(double defocus, double wavelength) {
  // With defocus 1.3 and wavelength 0.5, floor(3.1) = 3 waves go, leaving -0.2. An exact half wave
  // comes out negative.
  return defocus - std::floor(defocus / wavelength + 0.5) * wavelength;
}
