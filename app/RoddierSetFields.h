// The keys of a set file that carry the main window's own settings (sections
// Instrument, Registration, Solver and Display), one entry per key: where it
// stands in the file, its value form, the record field it fills and the window
// control that shows it. Writing, reading, collecting from the window and
// applying to the window all run over this table, so a key is described here
// once. The calibration lists, the image sections and the sections of the
// analyses (multi-frame, full-frame, multi-plane) are written by their own code.
#pragma once

#include <string>
#include <vector>

#include "app/RoddierSetFile.h"

class TIniDocument;

// How a value is written and read.
enum class TSetValueForm {
  svText,          // the trimmed text of an edit field
  svIntegerText,   // likewise; the window takes it as an integer
  svNumber,        // number form when the text reads as a number, else the trimmed text
  svDerived,       // a number; "0" while the field still shows the value the program derived itself
  svFlag,          // "1" or "0"; a first character '1' reads as true, an empty value leaves the field
  svIndex,         // a list index; a value that is no item of the list leaves the field
  svClampedIndex,  // a radio-group index; a non-integer reads as Default, others are clamped to the list
  svSign,          // 1 or -1; 0 or more (also a non-integer) reads as 1
};

// The kind of window control that shows a key.
enum class TSetControl {
  scEdit,
  scCheckBox,
  scList,
  scRadioGroup,
  scSignList,           // item 0 "+1", item 1 "-1"
  scCalibrationSwitch,  // a check box applied together with the frame calibration
};

using TSetSettingsText = std::string* (*)(TRoddierSetSettings&);
using TSetSettingsFlag = bool* (*)(TRoddierSetSettings&);
using TSetSettingsInteger = int* (*)(TRoddierSetSettings&);

struct TSetField {
  const char* Section = nullptr;
  const char* Key = nullptr;
  TSetValueForm Form = TSetValueForm::svText;
  int Default = 0;  // svClampedIndex: the index a non-integer reads as; see DefaultWhenAbsent
  int Count = 0;    // svIndex, svClampedIndex: the items of the list
  // The record's field: Text for the text forms, Flag for svFlag, Integer for
  // the indices and svSign; AutoText (svDerived) holds the text the program
  // itself wrote into the field.
  TSetSettingsText Text = nullptr;
  TSetSettingsFlag Flag = nullptr;
  TSetSettingsInteger Integer = nullptr;
  TSetSettingsText AutoText = nullptr;
  // The main window's control, by its object name.
  const char* Control = nullptr;
  TSetControl ControlType = TSetControl::scEdit;
  // On opening, a value that does not read as a number is noted with what the
  // program takes instead (nullptr: not noted), when the check box MattersWhen
  // (nullptr: always) is ticked.
  const char* Instead = nullptr;
  const char* MattersWhen = nullptr;
  // The range a real use has (checked when High > Low): a number outside it
  // refuses a job and is noted on opening. ZeroIsInstead: 0 reads as "not
  // given" and is noted with Instead.
  double Low = 0, High = 0;
  bool ZeroIsInstead = false;
  // Read only in the DM mode: an SOR set leaves the value alone.
  bool DmOnly = false;
  // An index key that a set without it reads as Default (instead of leaving the field).
  bool DefaultWhenAbsent = false;
};

// The entries in file order.
const std::vector<TSetField>& SetFields();
// True when the value is checked as an integer rather than as a number.
bool SetFieldIsInteger(const TSetField& field);

// The entries of Section written from Settings, in table order.
void WriteSetFields(TIniDocument& ini, const std::string& section, const TRoddierSetSettings& settings);
// The keys of Section that the document holds, read into Settings.
void ReadSetFields(const TIniDocument& ini, const std::string& section, TRoddierSetSettings& settings);
