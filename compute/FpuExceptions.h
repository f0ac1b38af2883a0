// The floating-point bracket around every call into a GPU library.
//
// The program runs with all floating-point exceptions masked, and a library must
// not change that: loading, binding, every call and unloading happen between
// MaskFpuExceptions and RestoreFpuExceptions, which put back exactly the control
// state (x87 control word and SSE MXCSR: masks, rounding, precision, flush to
// zero) and the sticky exception flags that were in force before the call.
#pragma once

#include <cfenv>
#include <cstdint>
#include <utility>

struct TFpuExceptionMask {
  std::fenv_t env;
  std::uint16_t x87Control = 0;
  std::uint32_t mxcsr = 0;
};

// Saves the current state and masks all six exceptions (invalid operation,
// denormal operand, division by zero, overflow, underflow, precision) in both
// the x87 and the SSE unit.
TFpuExceptionMask MaskFpuExceptions();
// Clears pending x87 exception flags without raising them, then restores the
// saved state in both units.
void RestoreFpuExceptions(const TFpuExceptionMask& mask);

// MaskFpuExceptions for the lifetime of the object; the restore runs on every
// way out, exceptions included.
class TMaskedFpuExceptions {
 public:
  TMaskedFpuExceptions() : saved_(MaskFpuExceptions()) {}
  ~TMaskedFpuExceptions() { RestoreFpuExceptions(saved_); }
  TMaskedFpuExceptions(const TMaskedFpuExceptions&) = delete;
  TMaskedFpuExceptions& operator=(const TMaskedFpuExceptions&) = delete;

 private:
  TFpuExceptionMask saved_;
};

// One call of a library function inside its own bracket.
template <class F, class... A>
auto CallMasked(F function, A&&... args) -> decltype(function(std::forward<A>(args)...)) {
  TMaskedFpuExceptions masked;
  return function(std::forward<A>(args)...);
}
