// The floating-point bracket restores what a hostile callee changes.
#include <gtest/gtest.h>

#include <cfenv>
#include <cstdint>

#include "compute/FpuExceptions.h"

namespace {

std::uint16_t X87Control() {
  std::uint16_t cw;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}
// Holds the sticky SSE flags as well as the masks and rounding mode, so comparing two readings
// also catches a leaked flag.
std::uint32_t Mxcsr() {
  std::uint32_t v;
  __asm__ __volatile__("stmxcsr %0" : "=m"(v));
  return v;
}

// What a badly behaved library might do to the caller's state.
void Disturb() {
  std::fesetround(FE_UPWARD);
  std::feraiseexcept(FE_OVERFLOW | FE_INEXACT);
  // Reads the register after fesetround, so the new rounding bits are kept. From the default
  // 0x037f, rounding up makes 0x0b7f and this step 0x087e.
  std::uint16_t cw = static_cast<std::uint16_t>((X87Control() & ~0x0300) & ~0x0001);  // single precision, IM off
  __asm__ __volatile__("fldcw %0" : : "m"(cw));
  std::uint32_t m = (Mxcsr() | 0x8040) & ~0x0080u;  // FTZ + DAZ, invalid unmasked
  __asm__ __volatile__("ldmxcsr %0" : : "m"(m));
}

TEST(FpuExceptions, BracketMasksAllSixAndRestoresEverything) {
  std::feclearexcept(FE_ALL_EXCEPT);
  std::feraiseexcept(FE_DIVBYZERO);  // a sticky flag of the caller's own
  const std::uint16_t cw = X87Control();
  const std::uint32_t mx = Mxcsr();
  const int round = std::fegetround();
  {
    // The inner block matters: the state comes back when this object is destroyed at the closing
    // brace.
    TMaskedFpuExceptions masked;
    EXPECT_EQ(X87Control() & 0x3f, 0x3f);
    EXPECT_EQ(Mxcsr() & 0x1f80u, 0x1f80u);
    Disturb();
  }
  EXPECT_EQ(X87Control(), cw);
  EXPECT_EQ(Mxcsr(), mx);
  EXPECT_EQ(std::fegetround(), round);
  // Overflow and inexact raised inside are gone, while the caller's own flag has survived;
  // clearing all flags on exit would fail here.
  EXPECT_EQ(std::fetestexcept(FE_ALL_EXCEPT), FE_DIVBYZERO);
  std::feclearexcept(FE_ALL_EXCEPT);
}

TEST(FpuExceptions, RestoreAlsoWhenTheCallRaises) {
  const std::uint16_t cw = X87Control();
  const std::uint32_t mx = Mxcsr();
  // The exception leaves the callable after the state is spoiled, so the restore has to happen
  // during unwinding.
  EXPECT_THROW(CallMasked([] {
                 Disturb();
                 throw 1;
               }),
               int);
  EXPECT_EQ(X87Control(), cw);
  EXPECT_EQ(Mxcsr(), mx);
  EXPECT_EQ(CallMasked([](int a, int b) { return a + b; }, 2, 3), 5);
  std::feclearexcept(FE_ALL_EXCEPT);
}

TEST(FpuExceptions, NestedBracketsUnwindToTheOuterState) {
  const std::uint32_t mx = Mxcsr();
  const TFpuExceptionMask outer = MaskFpuExceptions();
  const std::uint32_t masked = Mxcsr();
  // Saves the already masked state, so the two must be restored in reverse order: inner gives back
  // the masked word, outer the original.
  const TFpuExceptionMask inner = MaskFpuExceptions();
  Disturb();
  RestoreFpuExceptions(inner);
  EXPECT_EQ(Mxcsr(), masked);
  RestoreFpuExceptions(outer);
  EXPECT_EQ(Mxcsr(), mx);
  std::feclearexcept(FE_ALL_EXCEPT);
}

}  // namespace
