// The value checks of the analysis sections of a set (multi-frame,
// full-frame, multi-plane options, measurement and image keys), one table per
// section: each key with its form and the range a real use has. A job runs
// them on the values as the set holds them, before any analysis:
// - a value that cannot be read keeps its default and is named in the
//   result's warnings;
// - a number no real use has (outside the range, or not finite) refuses the
//   job with a sentence naming the key, its range and the value;
// - a count above its limit is capped, with a sentence.
// The readers of the sections stay as they are; the checks only decide what a
// job may run with.
//
// The main window's own keys (Instrument, Registration, Solver, Display) are
// checked over their table (RoddierSetFields): a value the window would bend
// (a check box that is neither 0 nor 1, an index that is no item of its list,
// a sign that is neither 1 nor -1, a number outside the range a real use has)
// is named with what the window takes instead, in every set kind, on opening
// as in a job.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "app/RoddierSetFields.h"

class TIniDocument;

enum class TSectionValueForm {
  sfNumber,   // a number ('.' or ',' as decimal separator unless DotOnly)
  sfInteger,  // a whole number
  sfCount,    // a whole number, capped at High with a sentence
  sfFlag,     // "0" or "1"
  sfWord,     // one of the words of Words (any letter case)
};

struct TSectionKey {
  const char* Key = nullptr;
  TSectionValueForm Form = TSectionValueForm::sfNumber;
  double Low = 0, High = 0;          // the range of a real use (numbers, integers, counts)
  const char* Default = nullptr;     // what the reader takes for a value it cannot read
  std::vector<const char*> Words{};  // sfWord: the accepted words
  bool EmptyAllowed = false;         // an empty value is a valid choice ("not given")
  // A value of the range that a job refuses all the same (RefusedReason says
  // why), unless the flag key RefusedUnlessOff of the section is present and
  // not "1" (the option it belongs to is off).
  double RefusedValue = 0;
  const char* RefusedReason = nullptr;
  const char* RefusedUnlessOff = nullptr;
};

struct TSectionTable {
  const char* Section = nullptr;  // as the sentences name it, e.g. "MultiFrame" or "Image"
  bool DotOnly = false;           // only '.' is a decimal separator
  std::vector<TSectionKey> Keys;
};

struct TSectionCheck {
  std::vector<std::string> Warnings;  // unreadable values and capped counts
  std::string Refusal;                // the first absurd value; empty when none
  // Counts as capped (key -> value used), for the caller to apply.
  std::vector<std::pair<std::string, long long>> Capped;
};

// Looks a key up in the section: true with the raw value when present.
using TSectionLookup = std::function<bool(const std::string& key, std::string& value)>;

// Checks every key of the table that the section holds; Where names the
// section in the sentences (e.g. "[Image3]"; empty: "[" + Section + "]").
void CheckSectionValues(const TSectionTable& table, const TSectionLookup& lookup, TSectionCheck& check,
                        const std::string& where = std::string());

// The tables.
const TSectionTable& MultiFrameSectionTable();      // [MultiFrame] option lines
const TSectionTable& MultiFrameImageTable();        // [ImageN] of a multi-frame set
const TSectionTable& FullFrameSectionTable();       // [FullFrame] option lines
const TSectionTable& MultiPlaneOptionsTable();      // [Options] of a multi-plane task
const TSectionTable& MultiPlaneMeasurementTable();  // [Measurement] of a multi-plane task
const TSectionTable& MultiPlanePlaneTable();        // [PlaneN] of a multi-plane task
const TSectionTable& SetImagesTable();              // [Images] of every set

// A value as a sentence quotes it: at most 40 characters, then "...".
std::string SetValueQuoted(const std::string& text);

// The main window's keys that the set holds, each whose option is on
// (Matters; false e.g. for the DM keys of an SOR set), checked as the window
// reads them. Notes: what the window takes instead, with the key; Refusal:
// the first number outside the range a real use has (also among the notes).
struct TSetFieldNote {
  const TSetField* Field = nullptr;
  std::string Text;
};
struct TSetFieldCheck {
  std::vector<TSetFieldNote> Notes;
  std::string Refusal;
};
void CheckSetFieldValues(const TIniDocument& ini, const std::function<bool(const TSetField&)>& matters,
                         TSetFieldCheck& check);

// Sections and keys of the set that stand twice: what the readers do not see.
std::vector<std::string> SetRepeatNotes(const TIniDocument& ini);

// The most images a set may hold.
constexpr long long kMaxSetImages = 5000;
