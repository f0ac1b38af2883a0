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
#pragma once

#include <functional>
#include <string>
#include <vector>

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

// The most images a set may hold.
constexpr long long kMaxSetImages = 5000;
