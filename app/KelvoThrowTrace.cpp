// The stack at the moment an exception is thrown, for the batch guard's report.
//
// By the time an escaped exception reaches the central catcher the stack has been
// unwound, so the throw itself is the only place that still knows where the
// failure happened. This file supplies the process's __cxa_throw: it records the
// stack (when recording is on) and passes the throw on to the C++ run time. A
// few records per thread are kept, keyed by the exception object, so the catcher
// finds the record of the very exception it caught.
#include <dlfcn.h>
#include <execinfo.h>

#include <atomic>
#include <cstdlib>
#include <typeinfo>
#include <vector>

#include "app/KelvoBatchGuard.h"

namespace {

constexpr int kMaxFrames = 48;
constexpr unsigned kRecords = 4;

struct TThrowRecord {
  const void* object;
  int count;
  void* frames[kMaxFrames];
};

std::atomic<bool> gRecording{false};
thread_local TThrowRecord tRecords[kRecords];
thread_local unsigned tNextRecord = 0;

using TCxaThrow = void (*)(void*, std::type_info*, void (*)(void*));

TCxaThrow RealThrow() {
  static TCxaThrow real = reinterpret_cast<TCxaThrow>(::dlsym(RTLD_NEXT, "__cxa_throw"));
  return real;
}

}  // namespace

// The C++ runtime's own name: this definition takes the place of the runtime's.
extern "C" [[noreturn]] void __cxa_throw(  // NOLINT(bugprone-reserved-identifier)
    void* object, std::type_info* type, void (*destroy)(void*)) {
  if (gRecording.load(std::memory_order_relaxed)) {
    TThrowRecord& r = tRecords[tNextRecord++ % kRecords];
    void* site = __builtin_extract_return_addr(__builtin_return_address(0));
    void* frames[kMaxFrames];
    int n = ::backtrace(frames, kMaxFrames);
    // The stack begins at the throw; frames of this function (and of any
    // wrapper of backtrace itself) before it are left out.
    int first = 0;
    while (first < n && frames[first] != site) ++first;
    r.count = 0;
    if (first == n) {
      r.frames[r.count++] = site;
      first = n;
    }
    for (int i = first; i < n && r.count < kMaxFrames; ++i) r.frames[r.count++] = frames[i];
    r.object = object;
  }
  TCxaThrow real = RealThrow();
  if (!real) std::abort();
  real(object, type, destroy);
  __builtin_unreachable();
}

void SetThrowTraceRecording(bool on) {
  if (on) {
    // backtrace() loads its unwinder at the first call; do that now, not in a throw.
    void* warm[2];
    ::backtrace(warm, 2);
    (void)RealThrow();
  }
  gRecording.store(on);
}

std::vector<void*> ThrowTraceOf(const void* exceptionObject) {
  for (unsigned k = 1; k <= kRecords; ++k) {
    const TThrowRecord& r = tRecords[(tNextRecord - k) % kRecords];
    if (r.object == exceptionObject && r.count > 0) return std::vector<void*>(r.frames, r.frames + r.count);
  }
  return {};
}
