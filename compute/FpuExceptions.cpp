#include "compute/FpuExceptions.h"

namespace {
#if defined(__x86_64__) || defined(__i386__)
constexpr std::uint16_t kX87AllMasks = 0x3f;    // IM DM ZM OM UM PM
constexpr std::uint32_t kSseAllMasks = 0x1f80;  // IM DM ZM OM UM PM

std::uint16_t ReadX87Control() {
  std::uint16_t cw;
  __asm__ __volatile__("fnstcw %0" : "=m"(cw));
  return cw;
}
void WriteX87Control(std::uint16_t cw) { __asm__ __volatile__("fldcw %0" : : "m"(cw)); }
std::uint32_t ReadMxcsr() {
  std::uint32_t v;
  __asm__ __volatile__("stmxcsr %0" : "=m"(v));
  return v;
}
void WriteMxcsr(std::uint32_t v) { __asm__ __volatile__("ldmxcsr %0" : : "m"(v)); }
void ClearX87Flags() { __asm__ __volatile__("fnclex"); }
#endif
}  // namespace

TFpuExceptionMask MaskFpuExceptions() {
  TFpuExceptionMask m;
  std::fegetenv(&m.env);
#if defined(__x86_64__) || defined(__i386__)
  m.x87Control = ReadX87Control();
  m.mxcsr = ReadMxcsr();
  WriteX87Control(static_cast<std::uint16_t>(m.x87Control | kX87AllMasks));
  WriteMxcsr(m.mxcsr | kSseAllMasks);
#else
  std::fenv_t held;
  std::feholdexcept(&held);
#endif
  return m;
}

void RestoreFpuExceptions(const TFpuExceptionMask& mask) {
#if defined(__x86_64__) || defined(__i386__)
  // Flags a library left pending must not fire when the old masks come back.
  ClearX87Flags();
  std::fesetenv(&mask.env);  // x87 status flags and the rest of the environment
  WriteX87Control(mask.x87Control);
  WriteMxcsr(mask.mxcsr);
#else
  std::fesetenv(&mask.env);
#endif
}
