// Exceptions of the program. Every failure carries a full English sentence that
// names the value and its allowed range; callers show or collect e.what().
#pragma once

#include <new>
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

// A calculation noticed a stop request (a job told to stop) and gave up.
class ECalculationStopped : public EKelvoError {
 public:
  ECalculationStopped() : EKelvoError("The calculation was stopped.") {}
};

// The sentence for a failed allocation, so that a user reads what happened
// instead of the library's "std::bad_alloc".
inline const char* OutOfMemorySentence() {
  return "Not enough memory: the images or the analysis settings need more memory than this computer can give. Use "
         "smaller images (a crop around the star), binning or a smaller grid.";
}

// The message of a failure as the user reads it: the out-of-memory sentence
// for a failed allocation (our own out-of-memory errors add what failed in
// brackets), else the exception's own sentence.
inline std::string ErrorMessageOf(const std::exception& e) {
  if (dynamic_cast<const std::bad_alloc*>(&e) != nullptr) return OutOfMemorySentence();
  if (dynamic_cast<const EOutOfMemory*>(&e) != nullptr) {
    std::string what = e.what();
    if (what.rfind(OutOfMemorySentence(), 0) == 0) return what;
    return std::string(OutOfMemorySentence()) + " (" + what + ")";
  }
  return e.what();
}

[[noreturn]] inline void RaiseError(const std::string& sentence) { throw EKelvoError(sentence); }
