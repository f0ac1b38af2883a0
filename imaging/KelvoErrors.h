// Exceptions of the program. Every failure carries a full English sentence that
// names the value and its allowed range; callers show or collect e.what().
#pragma once

#include <stdexcept>
#include <string>

// An ordinary failure of the program.
class EKelvoError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Memory for a requested buffer could not be had (or would be unreasonable).
class EOutOfMemory : public EKelvoError {
 public:
  using EKelvoError::EKelvoError;
};

// A running diffraction fit noticed the cancel flag.
class EDiffractionCancelled : public EKelvoError {
 public:
  EDiffractionCancelled() : EKelvoError("Calculation stopped by the user.") {}
  using EKelvoError::EKelvoError;
};

[[noreturn]] inline void RaiseError(const std::string& sentence) { throw EKelvoError(sentence); }
