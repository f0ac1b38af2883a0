/*
 * Moves a settings record to and from an ini document through one table. Each entry ties a section
 * and key to a value form, an accessor that returns the address of the field in the record, and
 * the name of its control. Writing and reading walk the same table, keep the entries of the
 * requested section and switch on the form, so a new entry is stored and loaded without further
 * code. The form decides which accessor is called, with no check in most branches: Text for texts
 * and numbers, AutoText as well for derived values, Flag for flags, Integer for indexes and signs.
 */
#include "app/RoddierSetFields.h"

#include <algorithm>

#include "imaging/IniDocument.h"
#include "imaging/TextFormat.h"

namespace {

using R = TRoddierSetSettings;
using F = TSetValueForm;
using C = TSetControl;

std::string Flag(bool b) { return b ? "1" : "0"; }

// Tells a value the user typed from one the program filled in. The comparison is of trimmed text,
// not of numbers: with the automatic text "12.5", a field " 12.5 " gives "0", while "12.50" counts
// as typed and goes through SetNumberText.
std::string DerivedOrNumber(const std::string& fieldText, const std::string& autoText) {
  // The test for an empty automatic text matters: without it an empty field would equal an empty
  // automatic text and be stored as "0".
  if (!Trim(autoText).empty() && Trim(fieldText) == Trim(autoText)) return "0";
  return SetNumberText(fieldText);
}

// One entry per key; kept one or two lines an entry for reading down the table.
// clang-format off
const std::vector<TSetField> kFields = {
    // Instrument
    {.Section = "Instrument", .Key = "ApertureMm", .Form = F::svNumber,
     .Text = [](R& s) { return &s.Instrument.ApertureMm; }, .Control = "edApertureMm"},
    {.Section = "Instrument", .Key = "FocalLengthMm", .Form = F::svNumber,
     .Text = [](R& s) { return &s.Instrument.FocalLengthMm; }, .Control = "edFocalLengthMm"},
    {.Section = "Instrument", .Key = "PixelSizeUm", .Form = F::svNumber,
     .Text = [](R& s) { return &s.Instrument.PixelSizeUm; }, .Control = "edPixelSizeUm"},
    {.Section = "Instrument", .Key = "WavelengthNm", .Form = F::svNumber,
     .Text = [](R& s) { return &s.Instrument.WavelengthNm; }, .Control = "edWavelengthNm",
     .Instead = "the wavelength 555 nm is used"},
    {.Section = "Instrument", .Key = "ObstructionPct", .Form = F::svNumber,
     .Text = [](R& s) { return &s.Instrument.ObstructionPct; }, .Control = "edCentralObstructionPct",
     .Instead = "no central obstruction (0 %) is used", .Low = 0, .High = 95},
    {.Section = "Instrument", .Key = "Autocollimation", .Form = F::svFlag,
     .Flag = [](R& s) { return &s.Instrument.Autocollimation; }, .Control = "cbAutocolimation",
     .ControlType = C::scCheckBox},
    {.Section = "Instrument", .Key = "Binning", .Form = F::svNumber,
     .Text = [](R& s) { return &s.Instrument.Binning; }, .Control = "edBinning", .Instead = "binning 1 is used"},
    {.Section = "Instrument", .Key = "DefocusMm", .Form = F::svDerived,
     .Text = [](R& s) { return &s.Instrument.DefocusMm; },
     .AutoText = [](R& s) { return &s.Instrument.AutoDefocusText; },
     .Control = "edDefocusMm", .Instead = "the defocus is derived from the disc"},
    {.Section = "Instrument", .Key = "DefocusSign", .Form = F::svSign,
     .Integer = [](R& s) { return &s.Instrument.DefocusSign; }, .Control = "cbDefocusSign",
     .ControlType = C::scSignList, .Instead = "the sign +1 is used"},
    {.Section = "Instrument", .Key = "DiscDiameterPx", .Form = F::svDerived,
     .Text = [](R& s) { return &s.Instrument.DiscDiameterPx; },
     .AutoText = [](R& s) { return &s.Instrument.AutoDiscText; },
     .Control = "edDiskDiameterPx", .Instead = "the disc diameter is measured in the images", .Low = 0, .High = 100000},
    {.Section = "Instrument", .Key = "CompensateStar", .Form = F::svFlag,
     .Flag = [](R& s) { return &s.Instrument.CompensateStar; }, .Control = "cbCompensateStar",
     .ControlType = C::scCheckBox},
    {.Section = "Instrument", .Key = "ArtificialStarDistanceM", .Form = F::svNumber,
     .Text = [](R& s) { return &s.Instrument.ArtificialStarDistanceM; }, .Control = "edArtificialStarDistanceM",
     .Instead = "the artificial-star correction is not applied", .MattersWhen = "cbCompensateStar", .Low = 0,
     .High = 1e12, .ZeroIsInstead = true},
    // Registration
    {.Section = "Registration", .Key = "Enabled", .Form = F::svFlag,
     .Flag = [](R& s) { return &s.Registration.Enabled; }, .Control = "cbZarovnat", .ControlType = C::scCheckBox},
    {.Section = "Registration", .Key = "Method", .Form = F::svIndex, .Count = kSetRegistrationMethodCount,
     .Integer = [](R& s) { return &s.Registration.Method; }, .Control = "ComboRegMethod", .ControlType = C::scList},
    {.Section = "Registration", .Key = "MaxShiftPx", .Form = F::svIntegerText,
     .Text = [](R& s) { return &s.Registration.MaxShiftPx; }, .Control = "edMaxShift",
     .Instead = "a search shift of 10 px is used", .MattersWhen = "cbZarovnat"},
    {.Section = "Registration", .Key = "SubPixelStep", .Form = F::svNumber,
     .Text = [](R& s) { return &s.Registration.SubPixelStep; }, .Control = "edSubPixel",
     .Instead = "a sub-pixel step of 0.5 px is used", .MattersWhen = "cbZarovnat"},
    {.Section = "Registration", .Key = "RotateExtra180", .Form = F::svFlag,
     .Flag = [](R& s) { return &s.Registration.RotateExtra180; }, .Control = "cbRotateExtra180",
     .ControlType = C::scCheckBox},
    {.Section = "Registration", .Key = "PhotometricCalibration", .Form = F::svFlag,
     .Flag = [](R& s) { return &s.Registration.PhotometricCalibration; }, .Control = "cbPhotometricCalibration",
     .ControlType = C::scCalibrationSwitch},
    // Solver
    {.Section = "Solver", .Key = "Mode", .Form = F::svClampedIndex, .Default = 0, .Count = kSetSolverModeCount,
     .Integer = [](R& s) { return &s.Solver.Mode; }, .Control = "rbMode", .ControlType = C::scRadioGroup,
     .Instead = "the SOR mode is used"},
    {.Section = "Solver", .Key = "SorEdge", .Form = F::svClampedIndex, .Default = 2, .Count = kSetSorEdgeCount,
     .Integer = [](R& s) { return &s.Solver.SorEdge; }, .Control = "rgSorEdge", .ControlType = C::scRadioGroup,
     .Instead = "the Robust disc edge is used"},
    {.Section = "Solver", .Key = "GpuPrecision", .Form = F::svClampedIndex, .Default = 0,
     .Count = kSetGpuPrecisionCount, .Integer = [](R& s) { return &s.Solver.GpuPrecision; },
     .Control = "rgGpuPrecision", .ControlType = C::scRadioGroup, .Instead = "the FP32 precision is used"},
    {.Section = "Solver", .Key = "SORIterations", .Form = F::svIntegerText,
     .Text = [](R& s) { return &s.Solver.SORIterations; }, .Control = "edIterations"},
    {.Section = "Solver", .Key = "ZernikeOrder", .Form = F::svIntegerText,
     .Text = [](R& s) { return &s.Solver.ZernikeOrder; }, .Control = "edZernikeOrder"},
    {.Section = "Solver", .Key = "DMPasses", .Form = F::svIntegerText,
     .Text = [](R& s) { return &s.Solver.DMPasses; }, .Control = "edIterations_Adv", .DmOnly = true},
    {.Section = "Solver", .Key = "InitialStepNm", .Form = F::svNumber,
     .Text = [](R& s) { return &s.Solver.InitialStepNm; }, .Control = "edIniStep", .Low = 1e-6, .High = 1e4,
     .DmOnly = true},
    {.Section = "Solver", .Key = "MinStepNm", .Form = F::svNumber,
     .Text = [](R& s) { return &s.Solver.MinStepNm; }, .Control = "edMinStep", .Low = 1e-6, .High = 1e4,
     .DmOnly = true},
    {.Section = "Solver", .Key = "GridSize", .Form = F::svIntegerText,
     .Text = [](R& s) { return &s.Solver.GridSize; }, .Control = "edGridSize", .DmOnly = true},
    {.Section = "Solver", .Key = "GridProfile", .Form = F::svIndex, .Count = kSetGridProfileCount,
     .Integer = [](R& s) { return &s.Solver.GridProfile; }, .Control = "cbGridProfile", .ControlType = C::scList,
     .DmOnly = true},
    {.Section = "Solver", .Key = "Optimizer", .Form = F::svIndex, .Count = kSetOptimizerCount,
     .Integer = [](R& s) { return &s.Solver.Optimizer; }, .Control = "cbOptimizer", .ControlType = C::scList,
     .DmOnly = true},
    {.Section = "Solver", .Key = "Kernel", .Form = F::svIndex, .Count = kSetKernelCount,
     .Integer = [](R& s) { return &s.Solver.Kernel; }, .Control = "cbDMKernel", .ControlType = C::scList,
     .DmOnly = true},
    // Sets written before the key existed mean the exact geometry too.
    {.Section = "Solver", .Key = "DMGeometry", .Form = F::svIndex, .Default = 0, .Count = kSetDmGeometryCount,
     .Integer = [](R& s) { return &s.Solver.DMGeometry; }, .Control = "cbDMGeometry", .ControlType = C::scList,
     .DmOnly = true, .DefaultWhenAbsent = true},
    // Display: the check boxes list the modes that are kept.
    {.Section = "Display", .Key = "KeepTilt", .Form = F::svFlag, .Flag = [](R& s) { return &s.Display.KeepTilt; },
     .Control = "cbRemoveTilt", .ControlType = C::scCheckBox},
    {.Section = "Display", .Key = "KeepDefocus", .Form = F::svFlag,
     .Flag = [](R& s) { return &s.Display.KeepDefocus; }, .Control = "cbRemoveDefocus", .ControlType = C::scCheckBox},
    {.Section = "Display", .Key = "KeepComa", .Form = F::svFlag, .Flag = [](R& s) { return &s.Display.KeepComa; },
     .Control = "cbRemoveComa", .ControlType = C::scCheckBox},
    {.Section = "Display", .Key = "KeepAstigmatism", .Form = F::svFlag,
     .Flag = [](R& s) { return &s.Display.KeepAstigmatism; }, .Control = "cbRemoveAstigmatism",
     .ControlType = C::scCheckBox},
    {.Section = "Display", .Key = "KeepSpherical", .Form = F::svFlag,
     .Flag = [](R& s) { return &s.Display.KeepSpherical; }, .Control = "cbRemoveSpherical",
     .ControlType = C::scCheckBox},
    {.Section = "Display", .Key = "MapKind", .Form = F::svIndex, .Count = kSetMapKindCount,
     .Integer = [](R& s) { return &s.Display.MapKind; }, .Control = "cbMapKind", .ControlType = C::scList},
};
// clang-format on

}  // namespace

// The reference stays valid for the whole run, and the table is const. It is filled during static
// initialization, so initializers of globals in other source files must not rely on it being
// ready.
const std::vector<TSetField>& SetFields() { return kFields; }

// True for svIntegerText too, whose value is held as text. A true result therefore doesn't mean
// that the entry has an Integer accessor; check the form before calling one.
bool SetFieldIsInteger(const TSetField& f) {
  return f.Form == F::svIntegerText || f.Form == F::svIndex || f.Form == F::svClampedIndex || f.Form == F::svSign;
}

// Keys are written in table order. The section must match exactly, including case; a name that no
// entry carries writes nothing and reports nothing.
void WriteSetFields(TIniDocument& ini, const std::string& section, const TRoddierSetSettings& settings) {
  // The accessors hand out fields of a record they may change; this one is a copy.
  TRoddierSetSettings st = settings;
  for (const TSetField& f : kFields) {
    if (section != f.Section) continue;
    switch (f.Form) {
      case F::svText:
      // Integer texts are stored as typed apart from the trimming, so an entry that isn't a number
      // reaches the document unchanged.
      case F::svIntegerText: ini.WriteString(f.Section, f.Key, Trim(*f.Text(st))); break;
      case F::svNumber: ini.WriteString(f.Section, f.Key, SetNumberText(*f.Text(st))); break;
      case F::svDerived: ini.WriteString(f.Section, f.Key, DerivedOrNumber(*f.Text(st), *f.AutoText(st))); break;
      case F::svFlag: ini.WriteString(f.Section, f.Key, Flag(*f.Flag(st))); break;
      case F::svIndex:
      // Indexes are written without a range check; the limits are applied when the set is read
      // back.
      case F::svClampedIndex: ini.WriteInteger(f.Section, f.Key, *f.Integer(st)); break;
      // Only -1 or 1 is stored. Zero counts as positive, the same rule as in reading: -7 gives -1,
      // and 0 gives 1.
      case F::svSign: ini.WriteInteger(f.Section, f.Key, *f.Integer(st) < 0 ? -1 : 1); break;
    }
  }
}

// Reads over the values already in the record. A key that is absent mostly leaves its field alone,
// so the caller has to fill the record with the wanted starting values first.
void ReadSetFields(const TIniDocument& ini, const std::string& section, TRoddierSetSettings& st) {
  for (const TSetField& f : kFields) {
    if (section != f.Section) continue;
    // Flags are taken before the test for an absent key, because ReadSetFlag receives the current
    // value and deals with that case itself. DefaultWhenAbsent therefore has no effect on a flag.
    if (f.Form == F::svFlag) {
      bool& field = *f.Flag(st);
      field = ReadSetFlag(ini, f.Section, f.Key, field);
      continue;
    }
    if (!ini.ValueExists(f.Section, f.Key)) {
      // Here an absent key does change the record: DMGeometry goes back to 0 even if the field
      // held 1 before the call. Default alone isn't enough; Mode has one too, but without
      // DefaultWhenAbsent its field keeps its value.
      if (f.DefaultWhenAbsent && f.Integer) *f.Integer(st) = f.Default;
      continue;
    }
    switch (f.Form) {
      case F::svText:
      case F::svIntegerText:
      case F::svNumber:
      // The text is taken over without parsing, and the entry's Low and High are not applied here.
      // A derived value stored as "0" comes back as the text "0", and its automatic text is left
      // untouched.
      case F::svDerived: *f.Text(st) = Trim(ini.ReadString(f.Section, f.Key)); break;
      case F::svIndex: {
        int& field = *f.Integer(st);
        const int v = ini.ReadInteger(f.Section, f.Key, field);
        // An index outside the list is dropped and the earlier choice stays. With a Count of 3,
        // the values 0 to 2 are accepted, while -1 and 3 change nothing.
        if (v >= 0 && v < f.Count) field = v;
        break;
      }
      // Unlike svIndex, a value out of range moves to the nearest end: with a Count of 3, -4
      // becomes 0 and 9 becomes 2. The fallback is the entry's Default, not the current value.
      // Count must be at least 1, since std::clamp needs its lower bound not to exceed the upper
      // one.
      case F::svClampedIndex:
        *f.Integer(st) = std::clamp(ini.ReadInteger(f.Section, f.Key, f.Default), 0, f.Count - 1);
        break;
      // Any size of number is reduced to its sign, with zero as positive: -3 gives -1, and 0 gives
      // 1.
      case F::svSign: *f.Integer(st) = ini.ReadInteger(f.Section, f.Key, 1) >= 0 ? 1 : -1; break;
      // Not reached, as flags have already left the loop body through the continue above; the case
      // only completes the list of forms.
      case F::svFlag: break;
    }
  }
}
