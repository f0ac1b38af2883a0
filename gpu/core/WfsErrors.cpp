/*
 * Keeps the code and text of the last failure in a record for the calling thread and, when one is
 * given, in a context's record, and turns numeric codes into text. RecordCode looks up its text
 * and passes it to RecordFailure, which writes both records through SetRecord and CopyTruncated;
 * RecordSuccess clears the same pair. CopyRecord hands a record to a caller's buffer. The
 * StepError functions build exception-style texts and touch no record.
 */
#include "gpu/core/WfsErrors.h"

#include <cstdio>
#include <cstring>

ThreadErrorRecords& ThreadErrors() {
  // Each thread gets its own records on first use, so no lock is needed. The reference must not be
  // used after its thread ends.
  static thread_local ThreadErrorRecords records;
  return records;
}

// Accepts a null or empty buffer by doing nothing, and treats null text as empty. With len 4,
// "abcdef" is stored as "abc" and a terminator. Text and buffer must not overlap because of the
// memcpy.
void CopyTruncated(char* buffer, int len, const char* text) {
  if (!buffer || len < 1) return;
  size_t n = text ? std::strlen(text) : 0;
  // The subtraction and cast rely on the early return above: with len below 1 the limit would be
  // negative and become a huge size.
  if (n > static_cast<size_t>(len - 1)) n = static_cast<size_t>(len - 1);
  if (n) std::memcpy(buffer, text, n);
  buffer[n] = '\0';
}

// Only the first byte is reset, which is enough to make the message an empty string; older bytes
// remain behind it.
void ClearRecord(LastError& record) {
  record.code = 0;
  record.message[0] = '\0';
}

// The text is copied, so callers may pass a temporary such as a local buffer.
void SetRecord(LastError& record, int code, const char* text) {
  record.code = code;
  CopyTruncated(record.message, sizeof record.message, text);
}

void RecordFailure(LastError* context_record, int code, const char* text) {
  // The code is adjusted once, before either record is written, so the thread and the context
  // report the same value.
  code = NonZeroCode(code);
  SetRecord(ThreadErrors().cuda, code, text);
  if (context_record) SetRecord(*context_record, code, text);
}

// A code missing from the table is still recorded, with an empty message.
void RecordCode(LastError* context_record, int code) { RecordFailure(context_record, code, BackendErrorText(code)); }

void RecordSuccess(LastError* context_record) {
  ClearRecord(ThreadErrors().cuda);
  if (context_record) ClearRecord(*context_record);
}

// Reading does not clear the record, so it can be repeated. The code is returned even when the
// buffer is null or too short for the whole message.
int CopyRecord(const LastError& record, char* buffer, int buffer_len) {
  CopyTruncated(buffer, buffer_len, record.message);
  return record.code;
}

// Returns string literals, which the caller must not free and may keep. Unknown codes give an
// empty string rather than null, so the result can be used as a string without a test.
const char* BackendErrorText(int code) {
  switch (code) {
    case -1: return "Null CUDA context";
    case -2: return "Pupil geometry is not initialized";
    case -3: return "Plane parameters are not initialized";
    case -4: return "Observed images are not initialized";
    case -5: return "Wavefront is not initialized";
    case -10: return "Invalid plane evaluation arguments";
    case -11: return "Invalid flux or non-finite model error";
    case -12: return "Null objective output";
    case -20: return "Active pixels or modes are not initialized";
    case -21: return "Invalid trial arguments";
    case -30: return "Context is not ready to apply a mode";
    case -31: return "Invalid mode offset";
    case -42: return "Vulkan FFT self-test produced wrong results";
    case -50: return "Invalid context dimensions or wavelength";
    case -51: return "Context size overflow";
    case -52: return "Host context allocation failed";
    case -53: return "Vulkan backend supports power-of-two FFT grids only";
    case -54: return "GPU without FP64 shader support (shaderFloat64): use FP32";
    case -60: return "Invalid pupil geometry pointers";
    case -61: return "Invalid or duplicate FFT grid index";
    case -62: return "Wavefront interpolation index is out of range";
    case -63: return "Invalid wavefront interpolation fraction";
    case -70: return "Invalid plane parameters";
    case -71: return "Plane FFT offset is out of range";
    case -72: return "Invalid detector interpolation fraction";
    case -73: return "Non-finite defocus term";
    case -80: return "Invalid observed images";
    case -81: return "Observed intensity is negative";
    case -82: return "Observed image has zero flux";
    case -90: return "Invalid active pixels";
    case -91: return "Active pixel is out of range";
    case -92: return "Duplicate active pixel";
    case -100: return "Invalid mode data";
    case -101: return "Mode data size overflow or non-finite value";
    case -110: return "Invalid wavefront";
    case -111: return "Invalid wavefront output";
    case -120: return "Invalid optimizer structures or ABI mismatch";
    case -121: return "Context is not ready for optimization";
    case -122: return "Invalid optimizer options";
    case -123: return "Host optimizer allocation failed";
    case -124: return "Objective increased during optimization";
    case -125: return "Optimization stopped by the caller";
    case -131: return "Host allocation failed";
    case -140: return "Invalid pixel subsample count";
    case -141: return "Subsample array too large";
    case -150: return "Invalid memory info pointers";
    case -151: return "Invalid context memory pointers";
    default: return "";
  }
}

// Takes the result as a plain int, so this table needs no cuFFT header. Results outside 0 to 9
// share the default text.
const char* CufftResultText(int result) {
  switch (result) {
    case 0: return "success";
    case 1: return "invalid plan";
    case 2: return "allocation failed";
    case 3: return "invalid type";
    case 4: return "invalid value";
    case 5: return "internal error";
    case 6: return "execution failed";
    case 7: return "setup failed";
    case 8: return "invalid size";
    case 9: return "unaligned data";
    default: return "unknown cuFFT error";
  }
}

// Returns the enumerator's name rather than a description. Non-negative values are status codes
// and negative ones errors; the values near minus one billion belong to errors that Vulkan
// extensions introduced.
const char* VkResultName(int result) {
  switch (result) {
    case 0: return "VK_SUCCESS";
    case 1: return "VK_NOT_READY";
    case 2: return "VK_TIMEOUT";
    case 5: return "VK_INCOMPLETE";
    case -1: return "VK_ERROR_OUT_OF_HOST_MEMORY";
    case -2: return "VK_ERROR_OUT_OF_DEVICE_MEMORY";
    case -3: return "VK_ERROR_INITIALIZATION_FAILED";
    case -4: return "VK_ERROR_DEVICE_LOST";
    case -5: return "VK_ERROR_MEMORY_MAP_FAILED";
    case -6: return "VK_ERROR_LAYER_NOT_PRESENT";
    case -7: return "VK_ERROR_EXTENSION_NOT_PRESENT";
    case -8: return "VK_ERROR_FEATURE_NOT_PRESENT";
    case -9: return "VK_ERROR_INCOMPATIBLE_DRIVER";
    case -10: return "VK_ERROR_TOO_MANY_OBJECTS";
    case -11: return "VK_ERROR_FORMAT_NOT_SUPPORTED";
    case -12: return "VK_ERROR_FRAGMENTED_POOL";
    case -13: return "VK_ERROR_UNKNOWN";
    case -1000069000: return "VK_ERROR_OUT_OF_POOL_MEMORY";
    case -1000072003: return "VK_ERROR_INVALID_EXTERNAL_HANDLE";
    case -1000161000: return "VK_ERROR_FRAGMENTATION";
    case -1000257000: return "VK_ERROR_INVALID_OPAQUE_CAPTURE_ADDRESS";
    // The name alone does not identify an unlisted value; the StepError overload with a number can
    // carry it.
    default: return "unknown VkResult";
  }
}

// Only %s and %d appear in these texts, so the C formatter's locale does not matter.
std::string StepError(const char* step, const char* text) {
  // The fixed size matches the length limit of the last-error text; snprintf cuts longer text and
  // still terminates it. Returning the buffer builds a std::string, which may allocate and so may
  // throw.
  char buf[WFSOLVE_LAST_ERROR_BUFFER];
  std::snprintf(buf, sizeof buf, "%s: %s", step ? step : "", text ? text : "");
  return buf;
}

// Adds the raw number after the text: step "exec", text "execution failed" and number 6 give
// "exec: execution failed (6)". As the number comes last, it is the first part lost when the text
// is too long.
std::string StepError(const char* step, const char* text, int number) {
  char buf[WFSOLVE_LAST_ERROR_BUFFER];
  std::snprintf(buf, sizeof buf, "%s: %s (%d)", step ? step : "", text ? text : "", number);
  return buf;
}
