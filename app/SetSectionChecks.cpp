/*
 * Judges the values of a set or task before use and sorts what it finds into notes, which let the
 * job go on with a stated substitute, and a refusal, which names a value no real use has. Two
 * paths share the quoting and number helpers: one walks a table of keys for a named section
 * through a lookup callback, the other walks the main window's field list against an opened
 * document. Absent keys pass silently on both paths. Results are added to the caller's check
 * object, so several sections can share one, and the first refusal found stays. A third part
 * reports sections and keys that stand twice.
 */
#include "app/SetSectionChecks.h"

#include <cmath>
#include <limits>

#include "imaging/IniDocument.h"
#include "imaging/TextFormat.h"
#include "roddier/RoddierTypes.h"

namespace {

using F = TSectionValueForm;

std::string RangeText(double low, double high) { return FloatToStrC(low) + " to " + FloatToStrC(high); }

// With dotOnly a comma fails before parsing, so "0,5" counts as unreadable there; otherwise
// TryParseFloat alone decides whether a comma is accepted.
bool ReadNumber(const std::string& text, bool dotOnly, double& value) {
  if (dotOnly && text.find(',') != std::string::npos) return false;
  return TryParseFloat(text, value);
}

// A value as a sentence shows it; a long one is cut.
std::string ShortText(const std::string& text) {
  // The limit counts bytes, not letters, which is why the cut may have to move back: if byte 40
  // continues a multi-byte letter that starts at byte 39, the text is cut at 39 and the letter
  // dropped whole.
  constexpr std::size_t kShown = 40;
  if (text.size() <= kShown) return text;
  // Not inside a UTF-8 sequence.
  std::size_t cut = kShown;
  while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80) --cut;
  // The size given is that of the uncut text, so a reader can tell how much is left out.
  return text.substr(0, cut) + "... (" + std::to_string(text.size()) + " characters)";
}

std::string WordsText(const std::vector<const char*>& words) {
  std::string text;
  for (const char* w : words) text += (text.empty() ? "" : ", ") + std::string(w);
  return text;
}

// clang-format off
const TSectionTable kMultiFrame = {"MultiFrame", false, {
    {.Key = "Model", .Form = F::sfWord, .Default = "SOR", .Words = {"SOR", "DM"}},
    {.Key = "UseRegistration", .Form = F::sfFlag, .Default = "0"},
    {.Key = "RotateExtra180", .Form = F::sfFlag, .Default = "0"},
    {.Key = "UseMedian", .Form = F::sfFlag, .Default = "0"},
    {.Key = "RobustSigma", .Form = F::sfNumber, .Low = 0, .High = 100, .Default = "the window's value"},
    {.Key = "MinCorrelation", .Form = F::sfNumber, .Low = -1, .High = 1, .Default = "the window's value"},
    {.Key = "Pairing", .Form = F::sfInteger, .Low = 0, .High = 2, .Default = "the window's value"},
    {.Key = "PairToleranceMm", .Form = F::sfNumber, .Low = 0, .High = 10, .Default = "the window's value"},
    // 2, the gradient correlation of the former program, finds no shift beyond
    // its search and bends aberrated discs: a job does not run it unattended.
    {.Key = "Registration", .Form = F::sfInteger, .Low = 0, .High = 2, .Default = "the window's value",
     .RefusedValue = 2,
     .RefusedReason = "gradient-correlation registration is biased on aberrated discs and finds no offset beyond "
                      "the maximum search shift; a job registers its pairs with 0 (disc centroid) or 1 (disc edge "
                      "fit)",
     .RefusedUnlessOff = "UseRegistration"},
    {.Key = "AutoModel", .Form = F::sfFlag, .Default = "0"},
    {.Key = "AsymmetryThresholdPct", .Form = F::sfNumber, .Low = 0, .High = 100, .Default = "the window's value"},
    {.Key = "RejectInconsistent", .Form = F::sfFlag, .Default = "0"},
    {.Key = "ResidualWeights", .Form = F::sfFlag, .Default = "0"},
    {.Key = "AllGroups", .Form = F::sfFlag, .Default = "0"},
}};

// Blank text passes without a note for the three numeric keys, where it means that the image
// brings no value of its own; Enabled has no such allowance, so a blank there is reported with its
// default 1.
const TSectionTable kMultiFrameImage = {"Image", false, {
    {.Key = "DefocusMm", .Form = F::sfNumber, .Low = -100, .High = 100, .Default = "no defocus of its own",
     .EmptyAllowed = true},
    {.Key = "DiskDiameterPx", .Form = F::sfNumber, .Low = 0, .High = 20000, .Default = "the disc measured",
     .EmptyAllowed = true},
    {.Key = "PairId", .Form = F::sfInteger, .Low = 0, .High = 1e6, .Default = "no pair number", .EmptyAllowed = true},
    {.Key = "Enabled", .Form = F::sfFlag, .Default = "1"},
}};

// MaxStars is a count, so 5000 is capped at 1000 with a warning while 0 is refused. The integer
// and number keys here are refused on both sides of their range.
const TSectionTable kFullFrame = {"FullFrame", false, {
    {.Key = "ThresholdSigma", .Form = F::sfNumber, .Low = 0, .High = 1000, .Default = "5"},
    {.Key = "MaxStars", .Form = F::sfCount, .Low = 1, .High = 1000, .Default = "20"},
    {.Key = "MatchTolerancePx", .Form = F::sfNumber, .Low = 0, .High = 10000, .Default = "35"},
    {.Key = "Separation", .Form = F::sfNumber, .Low = 0, .High = 100, .Default = "1.35"},
    {.Key = "Preselect", .Form = F::sfInteger, .Low = 0, .High = 3, .Default = "the window's choice"},
    {.Key = "Model", .Form = F::sfInteger, .Low = 0, .High = 1, .Default = "the window's choice"},
}};

// The true after the section name makes numbers in this table dot-only: a BandNm of "0,5" is
// warned about and its default named, not read as a half. The limits of Order come from the shared
// Zernike constants, so they follow a change made there.
const TSectionTable kMultiPlaneOptions = {"Options", true, {
    {.Key = "VarianceAuto", .Form = F::sfFlag, .Default = "1"},
    {.Key = "Order", .Form = F::sfInteger, .Low = kMinZernikeOrder, .High = kMaxZernikeOrder, .Default = "8"},
    {.Key = "Propagation", .Form = F::sfWord, .Default = "focal-scale", .Words = {"focal-scale", "fresnel"}},
    {.Key = "Start", .Form = F::sfWord, .Default = "auto", .Words = {"auto", "given", "sor", "multistart"}},
    {.Key = "Variance", .Form = F::sfWord, .Default = "background",
     .Words = {"uniform", "background", "gain", "given", "balanced"}},
    {.Key = "Criterion", .Form = F::sfWord, .Default = "least-squares", .Words = {"least-squares", "poisson-gauss"}},
    {.Key = "MinPad", .Form = F::sfInteger, .Low = 1, .High = 16, .Default = "4"},
    {.Key = "PixelSubsamples", .Form = F::sfInteger, .Low = 1, .High = 16, .Default = "4"},
    {.Key = "PupilSamples", .Form = F::sfInteger, .Low = 0, .High = 4096, .Default = "0 (chosen by the fit)"},
    {.Key = "GridSize", .Form = F::sfInteger, .Low = 0, .High = 16384, .Default = "0 (chosen by the fit)"},
    {.Key = "PupilEdgeSubsamples", .Form = F::sfInteger, .Low = 1, .High = 64, .Default = "8"},
    {.Key = "MaxIterations", .Form = F::sfInteger, .Low = 0, .High = 1e6, .Default = "60"},
    {.Key = "FitShifts", .Form = F::sfFlag, .Default = "1"},
    {.Key = "FitBackground", .Form = F::sfFlag, .Default = "1"},
    {.Key = "UserWeights", .Form = F::sfFlag, .Default = "1"},
    {.Key = "LeaveOneOut", .Form = F::sfFlag, .Default = "0"},
    {.Key = "EstimateGain", .Form = F::sfFlag, .Default = "1"},
    {.Key = "ExactDefocus", .Form = F::sfFlag, .Default = "0"},
    {.Key = "BandNm", .Form = F::sfNumber, .Low = 0, .High = 2000, .Default = "0"},
    {.Key = "BandSamples", .Form = F::sfInteger, .Low = 0, .High = 201, .Default = "0"},
    {.Key = "FitBlur", .Form = F::sfFlag, .Default = "0"},
    {.Key = "FitPupilAmplitude", .Form = F::sfFlag, .Default = "0"},
    {.Key = "AmplitudeOrder", .Form = F::sfInteger, .Low = 0, .High = 20, .Default = "4"},
    {.Key = "FitComaSlope", .Form = F::sfFlag, .Default = "0"},
    {.Key = "AmplitudeFromResiduals", .Form = F::sfFlag, .Default = "0"},
    {.Key = "WeightCheck", .Form = F::sfFlag, .Default = "0"},
    {.Key = "RemeasureWithFit", .Form = F::sfFlag, .Default = "0"},
    {.Key = "MaskEdgeDefects", .Form = F::sfFlag, .Default = "0"},
    {.Key = "ObstructionOffsetFromDiscs", .Form = F::sfWord, .Default = "check", .Words = {"off", "check", "scale"}},
    {.Key = "PupilShapeFromDiscs", .Form = F::sfWord, .Default = "check", .Words = {"off", "check", "scale"}},
    {.Key = "DiscScale", .Form = F::sfWord, .Default = "check", .Words = {"off", "check", "scale"}},
    {.Key = "ObstructionFromDiscs", .Form = F::sfWord, .Default = "check", .Words = {"off", "check", "scale"}},
    {.Key = "OutputRadiusPx", .Form = F::sfInteger, .Low = 8, .High = 4096, .Default = "100"},
    {.Key = "RemoveTilt", .Form = F::sfFlag, .Default = "1"},
    {.Key = "RemoveDefocus", .Form = F::sfFlag, .Default = "1"},
    {.Key = "RemoveComa", .Form = F::sfFlag, .Default = "0"},
    {.Key = "RemoveAstigmatism", .Form = F::sfFlag, .Default = "0"},
    {.Key = "RemoveSpherical", .Form = F::sfFlag, .Default = "0"},
    {.Key = "Autocollimation", .Form = F::sfFlag, .Default = "0"},
    {.Key = "FitPlanePositions", .Form = F::sfFlag, .Default = "0"},
    {.Key = "PositionMode", .Form = F::sfWord, .Default = "calibrated", .Words = {"calibrated", "unknown-focus-offset"}},
}};

// Zero lies inside each range because it is also the default and, for the gain and the saturation,
// carries a meaning of its own.
const TSectionTable kMultiPlaneMeasurement = {"Measurement", true, {
    {.Key = "GainElectronsPerADU", .Form = F::sfNumber, .Low = 0, .High = 1e6, .Default = "0 (estimated)"},
    {.Key = "ReadNoiseElectrons", .Form = F::sfNumber, .Low = 0, .High = 1e5, .Default = "0"},
    {.Key = "SaturationADU", .Form = F::sfNumber, .Low = 0, .High = 1e12, .Default = "0 (no saturation level)"},
}};

// An empty PositionMm is a valid statement that the position is unknown, so it passes silently; an
// empty Weight does not have that allowance.
const TSectionTable kMultiPlanePlane = {"Plane", true, {
    {.Key = "Use", .Form = F::sfFlag, .Default = "1"},
    {.Key = "PositionMm", .Form = F::sfNumber, .Low = -1000, .High = 1000, .Default = "an unknown position",
     .EmptyAllowed = true},
    {.Key = "Weight", .Form = F::sfNumber, .Low = 0, .High = 1e6, .Default = "1"},
    {.Key = "PositionSigmaMm", .Form = F::sfNumber, .Low = 0, .High = 100, .Default = "0"},
    {.Key = "WavelengthNm", .Form = F::sfNumber, .Low = 0, .High = 100000, .Default = "the instrument's wavelength"},
}};

// A Count above kMaxSetImages is capped and recorded for the caller, while a negative one is
// refused.
const TSectionTable kSetImages = {"Images", false, {
    {.Key = "Count", .Form = F::sfCount, .Low = 0, .High = kMaxSetImages, .Default = "the images listed"},
}};
// clang-format on

}  // namespace

// Appends to check and does not clear it, so one object can gather several sections. Warnings pile
// up, but a refusal is written only while none is there, so the order of calls decides which one
// is reported.
void CheckSectionValues(const TSectionTable& table, const TSectionLookup& lookup, TSectionCheck& check,
                        const std::string& where) {
  // A caller with several sections of one kind passes where to tell them apart in the sentences;
  // without it the table's own name is shown in brackets.
  const std::string section = where.empty() ? "[" + std::string(table.Section) + "]" : where;
  for (const TSectionKey& k : table.Keys) {
    std::string raw;
    if (!lookup(k.Key, raw)) continue;
    const std::string text = Trim(raw);
    const std::string name = "set value " + section + " " + k.Key;
    const std::string quoted = " " + SetValueQuoted(text);
    if (text.empty() && k.EmptyAllowed) continue;
    switch (k.Form) {
      case F::sfFlag: {
        if (text == "0" || text == "1") continue;
        // What the readers make of it: the option lines take only "1" as
        // yes; the set and task keys go by the first character, and keep
        // their default when empty.
        const std::string used = std::string(table.Section) == "MultiFrame" ? "0"
                                 : text.empty()                             ? k.Default
                                 : text[0] == '1'                           ? "1"
                                                                            : "0";
        // For example "10" is reported as used as 0 for UseMedian in [MultiFrame], but as 1 for
        // FitBlur in [Options]. The sentence must match how the readers take the value, so a
        // change to a reader has to be repeated here.
        check.Warnings.push_back(name + quoted + " cannot be read as 0 or 1: " + used + " is used");
        continue;
      }
      // An empty word matches nothing in the list and is therefore warned about like a misspelt
      // one.
      case F::sfWord: {
        bool known = false;
        for (const char* w : k.Words) known = known || SameText(text, w);
        if (!known)
          check.Warnings.push_back(name + quoted + " is none of " + WordsText(k.Words) + ": " + k.Default + " is used");
        continue;
      }
      // The three numeric forms leave the switch for the shared checks below; flags and words have
      // finished with continue.
      case F::sfNumber:
      case F::sfInteger:
      case F::sfCount: break;
    }
    double v = 0;
    // Unreadable text is a warning because the default can stand in for it; a readable number out
    // of range is a refusal instead.
    if (!ReadNumber(text, table.DotOnly, v)) {
      check.Warnings.push_back(name + quoted + " cannot be read as a number: " + k.Default + " is used");
      continue;
    }
    const bool whole = k.Form != F::sfNumber;
    // This must come before the range test, which would refuse the same number. Infinity is kept
    // out because it cannot be converted to the integer cap; it falls through and is refused. A
    // fraction above the limit is capped too, while one inside the range is refused as not whole.
    if (k.Form == F::sfCount && v > k.High && std::isfinite(v)) {
      const long long cap = static_cast<long long>(k.High);
      check.Warnings.push_back(name + " " + SetValueQuoted(text) + " is more than " + std::to_string(cap) +
                               ": it is capped at " + std::to_string(cap));
      // The value itself is not changed here: the caller gets the key and its cap to apply.
      check.Capped.emplace_back(k.Key, cap);
      continue;
    }
    // A value inside the range can still be refused: Registration=2 is, unless UseRegistration is
    // present with something other than "1". When that key is absent the refusal stands.
    if (k.RefusedReason && v == k.RefusedValue && check.Refusal.empty()) {
      std::string on;
      const bool off = k.RefusedUnlessOff && lookup(k.RefusedUnlessOff, on) && Trim(on) != "1";
      if (!off) check.Refusal = name + " is " + ShortText(text) + ": " + k.RefusedReason;
    }
    // Written as a negated "inside" test so that NaN, which fails both comparisons, is refused as
    // well. A whole-number form also refuses fractions: Pairing=1.5 lies within 0 to 2 but differs
    // from its floor 1.
    if (!(v >= k.Low && v <= k.High) || (whole && v != std::floor(v))) {
      if (check.Refusal.empty())
        check.Refusal = name + " is " + ShortText(text) + ", outside the range " + RangeText(k.Low, k.High) +
                        (whole ? " (a whole number)" : "") + " that a real use has";
    }
  }
}

// These accessors return references to the constant tables above, so callers hold no copy and must
// not expect one per call.
const TSectionTable& MultiFrameSectionTable() { return kMultiFrame; }
const TSectionTable& MultiFrameImageTable() { return kMultiFrameImage; }
const TSectionTable& FullFrameSectionTable() { return kFullFrame; }
const TSectionTable& MultiPlaneOptionsTable() { return kMultiPlaneOptions; }
const TSectionTable& MultiPlaneMeasurementTable() { return kMultiPlaneMeasurement; }
const TSectionTable& MultiPlanePlaneTable() { return kMultiPlanePlane; }
const TSectionTable& SetImagesTable() { return kSetImages; }

// The quotes enclose the shortened form, including the note on its length when the text was cut.
std::string SetValueQuoted(const std::string& text) { return "\"" + ShortText(text) + "\""; }

namespace {

using V = TSetValueForm;

// The note on one main-window value, or empty when the window takes it as it
// stands; Refuses: a number no real use has.
std::string SetFieldNote(const TSetField& f, const std::string& raw, bool& refuses) {
  // Reset first, so that a caller may reuse its variable; it becomes true only at the range test
  // near the end.
  refuses = false;
  const std::string text = Trim(raw);
  const std::string name = std::string("set value ") + f.Key;
  const std::string quoted = name + " " + SetValueQuoted(text);
  long long integer = 0;
  // A whole number beyond the range of int counts as unreadable, so 3000000000 is reported as no
  // number instead of being narrowed to a wrong one.
  const bool isInteger = TryParseInt(text, integer) && integer >= std::numeric_limits<int>::min() &&
                         integer <= std::numeric_limits<int>::max();
  switch (f.Form) {
    case V::svFlag: {
      // The window reads the first character; an empty value leaves the box.
      if (text == "0" || text == "1") return {};
      const std::string used = text.empty() ? "the box stays as it was" : text[0] == '1' ? "1 is used" : "0 is used";
      return quoted + " cannot be read as 0 or 1: " + used;
    }
    // Unreadable text and an index off the list get the same note, since both leave the choice
    // alone. With a Count of 3 the items are 0 to 2.
    case V::svIndex:
      if (isInteger && integer >= 0 && integer < f.Count) return {};
      return quoted + " is no item of the list (0 to " + std::to_string(f.Count - 1) + "): the list keeps its choice";
    // Here an index off the list moves to the nearest end: with a Count of 3, 7 gives 2 and -1
    // gives 0. Unreadable text has no nearest end, so it takes the field's Instead sentence or its
    // default.
    case V::svClampedIndex:
      if (!isInteger)
        return quoted + " cannot be read as a number: " +
               (f.Instead ? std::string(f.Instead) : std::to_string(f.Default) + " is used");
      if (integer >= 0 && integer < f.Count) return {};
      return quoted + " is outside 0 to " + std::to_string(f.Count - 1) + ": " +
             std::to_string(integer < 0 ? 0 : f.Count - 1) + " is used";
    // Only the direction counts for other integers: -5 is used as -1, and 0 or 7 as +1. Unreadable
    // text is noted only when the field has an Instead sentence.
    case V::svSign:
      if (!isInteger) return f.Instead ? quoted + " cannot be read as a number: " + f.Instead : std::string();
      if (integer == 1 || integer == -1) return {};
      return quoted + " is not 1 or -1: the sign " + (integer < 0 ? "-1" : "+1") + " is used";
    case V::svText:
    case V::svIntegerText:
    case V::svNumber:
    case V::svDerived: break;
  }
  double number = 0;
  // An integer field given "2.5" is thus unreadable and never reaches the range test as a
  // fraction.
  const bool readable = SetFieldIsInteger(f) ? isInteger : TryParseFloat(text, number);
  if (!readable) return f.Instead ? quoted + " cannot be read as a number: " + f.Instead : std::string();
  // TryParseFloat was not called for an integer field, so number is still 0; without this copy the
  // range and zero tests would judge 0 instead of the value.
  if (SetFieldIsInteger(f)) number = static_cast<double>(integer);
  // Equal limits mean that the field has no range, and the test is skipped. As in the section
  // check, the negation makes NaN a refusal.
  if (f.High > f.Low && !(number >= f.Low && number <= f.High)) {
    refuses = true;
    return name + " is " + ShortText(text) + ", outside the range " + RangeText(f.Low, f.High) + " that a real use has";
  }
  // Reached after the range test, so a zero outside the limits is refused rather than noted as
  // giving no value.
  if (f.ZeroIsInstead && number == 0 && f.Instead) return quoted + " gives no value: " + f.Instead;
  return {};
}

}  // namespace

// An empty matters function means that each field present in the document is checked; otherwise
// fields it rejects are passed over, and cannot refuse the set.
void CheckSetFieldValues(const TIniDocument& ini, const std::function<bool(const TSetField&)>& matters,
                         TSetFieldCheck& check) {
  for (const TSetField& f : SetFields()) {
    if (!ini.ValueExists(f.Section, f.Key) || (matters && !matters(f))) continue;
    bool refuses = false;
    std::string note = SetFieldNote(f, ini.ReadString(f.Section, f.Key), refuses);
    if (note.empty()) continue;
    // The copy has to be taken before the note is moved below. Unlike in the section check, a
    // refusing sentence also stays among the notes, so later ones are not lost.
    if (refuses && check.Refusal.empty()) check.Refusal = note;
    // The note keeps the address of the field, so the entries of SetFields() must outlive check.
    check.Notes.push_back({&f, std::move(note)});
  }
}

std::vector<std::string> SetRepeatNotes(const TIniDocument& ini) {
  std::vector<std::string> notes;
  const std::vector<TIniDocument::TRepeat> repeats = ini.Repeats();
  // Limits the list for a badly doubled set: with 8 repeats, five are named and a last line says
  // that 3 more stand twice.
  constexpr std::size_t kNamed = 5;
  for (std::size_t i = 0; i < repeats.size() && i < kNamed; ++i) {
    const TIniDocument::TRepeat& r = repeats[i];
    // An empty key marks a repeated section; otherwise the repeat is of one key, and its value in
    // use is read back from the document for the sentence.
    if (r.Key.empty())
      notes.push_back("the set holds the section [" + ShortText(r.Section) +
                      "] twice: only the first is read, the second is left out");
    else
      notes.push_back("the set holds [" + ShortText(r.Section) + "] " + ShortText(r.Key) +
                      " twice: only the first value " + SetValueQuoted(ini.ReadString(r.Section, r.Key)) + " is read");
  }
  if (repeats.size() > kNamed)
    notes.push_back(std::to_string(repeats.size() - kNamed) + " more sections or keys of the set stand twice");
  return notes;
}
