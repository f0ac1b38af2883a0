// Last-error records, error texts and step-error formatting shared by the solver libraries.
#pragma once

#include <cstddef>
#include <cstdint>
#include <exception>
#include <new>
#include <stdexcept>
#include <string>

#include "wfsolve_api.h"

// One last-error record: a BackendErrorCode and a message of at most 511 characters.
struct LastError {
  int code = 0;
  char message[WFSOLVE_LAST_ERROR_BUFFER] = {};
};

// The calling thread's records: the cuda_ family's code and message, and the second
// message slot used only by the mp_ family.
struct ThreadErrorRecords {
  LastError cuda;
  char mp_message[WFSOLVE_LAST_ERROR_BUFFER] = {};
};

ThreadErrorRecords& ThreadErrors();

// Copies text into a caller buffer of len bytes: at most len - 1 characters, always
// terminated; nothing when buffer is null or len < 1.
void CopyTruncated(char* buffer, int len, const char* text);

void ClearRecord(LastError& record);
void SetRecord(LastError& record, int code, const char* text);

// A failing call: the thread's record and, when given, the context's record get the same
// code and text. A code of 0 is stored as -1.
void RecordFailure(LastError* context_record, int code, const char* text);
inline void RecordFailure(LastError* context_record, int code, const std::string& text) {
  RecordFailure(context_record, code, text.c_str());
}
// A failure with the table text of a negative code.
void RecordCode(LastError* context_record, int code);
// A successful call resets the thread's record and, when given, the context's.
void RecordSuccess(LastError* context_record);
// cuda_get_last_error: the record's code; copies the message when buffer is usable.
int CopyRecord(const LastError& record, char* buffer, int buffer_len);

// Text of a negative BackendErrorCode that has one fixed text in both libraries; an
// empty text for codes whose text depends on the library or on the failure.
const char* BackendErrorText(int code);

// A band code that would come out as 0 is reported as -1.
inline int NonZeroCode(int code) { return code == 0 ? -1 : code; }

// cuFFT result texts ("invalid plan" ...), "unknown cuFFT error" for other numbers.
const char* CufftResultText(int result);
// Names of VkResult values ("VK_ERROR_DEVICE_LOST" ...), "unknown VkResult" otherwise.
const char* VkResultName(int result);

// "%s: %s" and "%s: %s (%d)", cut to 511 characters.
std::string StepError(const char* step, const char* text);
std::string StepError(const char* step, const char* text, int number);

// An error with a BackendErrorCode, thrown inside a library and turned into a last-error
// record at the export.
class BackendError : public std::runtime_error {
 public:
  BackendError(int code, const std::string& text) : std::runtime_error(text), code_(code) {}
  int code() const { return code_; }

 private:
  int code_;
};

// Runs body() and turns every exception into a last-error record: BackendError keeps
// its code (-1 for 0) and text (unknown_text when empty); a failed host allocation and
// any exception of another type give -131 "Host allocation failed"; other standard
// exceptions -130 with their text (unknown_text when empty). Returns whether body
// completed; body's own failures are its business.
template <typename Body>
bool GuardedCall(LastError* context_record, const char* unknown_text, Body&& body) {
  try {
    body();
    return true;
  } catch (const BackendError& e) {
    RecordFailure(context_record, NonZeroCode(e.code()), *e.what() ? e.what() : unknown_text);
  } catch (const std::bad_alloc&) {
    RecordCode(context_record, WFSOLVE_ERR_HOST_ALLOCATION);
  } catch (const std::exception& e) {
    RecordFailure(context_record, WFSOLVE_ERR_EXCEPTION, *e.what() ? e.what() : unknown_text);
  } catch (...) {
    RecordCode(context_record, WFSOLVE_ERR_HOST_ALLOCATION);
  }
  return false;
}
