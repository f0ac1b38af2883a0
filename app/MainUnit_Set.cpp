// Set files in the main window: opening a set into the window's fields and
// images, and saving the window's state as a set.
//
// Opening reads everything it needs from the file before the window changes, so
// a set that cannot be used leaves the window as it was. Saving writes the whole
// file anew and replaces the old one in one step, carrying over what the old file
// held that the program does not write.
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLineEdit>
#include <QSignalBlocker>
#include <QTabWidget>
#include <algorithm>
#include <exception>

#include "analyses/DiffractionTask.h"
#include "analyses/MultiFrameSetLines.h"
#include "app/KelvoMessages.h"
#include "app/KelvoWidgets.h"
#include "app/MainUnit.h"
#include "app/RoddierSetFields.h"
#include "app/RoddierSetFile.h"
#include "app/SetSectionChecks.h"
#include "imaging/ConfigPaths.h"
#include "imaging/DialogFolders.h"
#include "imaging/FrameCalibration.h"
#include "imaging/IniDocument.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

// These small helpers accept a null control, because ControlOf returns null for a name the window
// does not have. Reading then gives an empty text, false or 0, and writing does nothing.
std::string FieldText(const QLineEdit* edit) { return edit ? edit->text().toStdString() : std::string(); }

void SetFieldText(QLineEdit* edit, const std::string& text) {
  if (edit) edit->setText(QString::fromStdString(text));
}

bool Ticked(const QCheckBox* box) { return box && box->isChecked(); }

// setChecked does not emit clicked, so ticking a box from a set does not run the clicked handler
// that drops the box's warning.
void SetTicked(QCheckBox* box, bool on) {
  if (box) box->setChecked(on);
}

// Qt reports -1 for a list without a selection; it is read as the first entry.
int ListIndex(const QComboBox* combo) { return combo ? std::max(0, combo->currentIndex()) : 0; }

// An index outside the list is ignored and the current choice stays, unlike the radio groups in
// ApplySetSettings, whose index is clamped.
void SetListIndex(QComboBox* combo, int index) {
  if (combo && index >= 0 && index < combo->count()) combo->setCurrentIndex(index);
}

int GroupIndex(const TRadioGroup* group) { return group ? std::max(0, group->ItemIndex()) : 0; }

// The window's own control of that object name (not one of a dialog it owns).
template <class W>
W* ControlOf(const QWidget* form, const char* name) {
  // The search goes through all nested children, so a control on a tab page is found. window()
  // returns the top-level widget, which for a control inside a dialog is the dialog and not this
  // form.
  for (W* w : form->findChildren<W*>(QString::fromLatin1(name)))
    if (w->window() == form) return w;
  return nullptr;
}

// "Name|*.a;*.b|Other|*.*" as a Qt file-dialog filter.
QString QtDialogFilter(const std::string& filter) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  while (true) {
    std::size_t bar = filter.find('|', start);
    parts.push_back(filter.substr(start, bar == std::string::npos ? std::string::npos : bar - start));
    // The last part has no bar after it and ends the loop, so a filter without bars gives a single
    // part.
    if (bar == std::string::npos) break;
    start = bar + 1;
  }
  std::string out;
  // Parts are taken two at a time as name and patterns, and a name left without patterns is
  // dropped. The filter in the example above becomes "Name (*.a *.b);;Other (*.*)".
  for (std::size_t i = 0; i + 1 < parts.size(); i += 2) {
    std::string patterns = parts[i + 1];
    // Qt separates the patterns of one filter with blanks, where the incoming text uses
    // semicolons.
    for (char& c : patterns)
      if (c == ';') c = ' ';
    if (!out.empty()) out += ";;";
    out += parts[i] + " (" + patterns + ")";
  }
  return QString::fromStdString(out);
}

// Runs at the end of a set open in every case.
class TActionStateRefresh {
 public:
  // The form is only borrowed and must outlive this object, as its destructor calls into it.
  explicit TActionStateRefresh(TMainForm* form) : form_(form) {}
  ~TActionStateRefresh() { form_->UpdateActionStates(); }
  TActionStateRefresh(const TActionStateRefresh&) = delete;
  TActionStateRefresh& operator=(const TActionStateRefresh&) = delete;

 private:
  TMainForm* form_;
};

// Gives the section as "key=value" lines, the form in which the window keeps the options of an
// analysis and WriteOptionLines takes them back.
std::vector<std::string> SectionLines(const TIniDocument& ini, const std::string& section) {
  std::vector<std::string> lines;
  for (const auto& [key, value] : ini.SectionValues(section)) lines.push_back(key + "=" + value);
  return lines;
}

void WriteOptionLines(TIniDocument& ini, const std::string& section, const std::vector<std::string>& lines) {
  for (const std::string& line : lines) {
    // Only the first equals sign separates, so "A=b=c" stores "b=c" under A. A line without one
    // becomes a key with an empty value, and a line whose key is blank is skipped.
    std::size_t eq = line.find('=');
    std::string key = line.substr(0, eq);
    if (Trim(key).empty()) continue;
    ini.WriteString(section, Trim(key), eq == std::string::npos ? std::string() : line.substr(eq + 1));
  }
}

}  // namespace

// Each row of SetFields names a control, its kind and the place of its value in the record.
// ApplySetSettings walks the same table, so both directions must handle a kind in matching ways.
void TMainForm::CollectSetSettings(TRoddierSetSettings& st) const {
  for (const TSetField& f : SetFields()) {
    switch (f.ControlType) {
      case TSetControl::scEdit: *f.Text(st) = FieldText(ControlOf<QLineEdit>(this, f.Control)); break;
      case TSetControl::scCheckBox:
      case TSetControl::scCalibrationSwitch: *f.Flag(st) = Ticked(ControlOf<QCheckBox>(this, f.Control)); break;
      case TSetControl::scList: *f.Integer(st) = ListIndex(ControlOf<QComboBox>(this, f.Control)); break;
      case TSetControl::scRadioGroup: *f.Integer(st) = GroupIndex(ControlOf<TRadioGroup>(this, f.Control)); break;
      case TSetControl::scSignList: {
        // The second entry stands for -1; any other state, a missing list included, gives 1.
        // ApplySetSettings does the reverse and selects index 1 for a negative value.
        const QComboBox* list = ControlOf<QComboBox>(this, f.Control);
        *f.Integer(st) = list && list->currentIndex() == 1 ? -1 : 1;
        break;
      }
    }
  }
  // These two texts come from Pair and not from a control, so the table loop does not fill them.
  st.Instrument.AutoDefocusText = Pair.AutoDefocusText;
  st.Instrument.AutoDiscText = Pair.AutoDiscText;
}

void TMainForm::ApplySetSettings(const TRoddierSetSettings& settings) {
  TRoddierSetSettings st = settings;  // the table's accessors take a record they may change
  {
    // The EXTRA rotation box's change handler shows no warning while a set is
    // applied.
    struct TLoadingFlag {
      TMainForm* f;
      explicit TLoadingFlag(TMainForm* form) : f(form) { f->LoadingSet = f->ApplyingSet = true; }
      // The destructor clears both flags even if an exception leaves the loop. The block closes
      // before the handlers below are called, so those run with the flags off.
      ~TLoadingFlag() { f->LoadingSet = f->ApplyingSet = false; }
      TLoadingFlag(const TLoadingFlag&) = delete;
      TLoadingFlag& operator=(const TLoadingFlag&) = delete;
    } loading(this);
    for (const TSetField& f : SetFields()) {
      switch (f.ControlType) {
        case TSetControl::scEdit: SetFieldText(ControlOf<QLineEdit>(this, f.Control), *f.Text(st)); break;
        case TSetControl::scCheckBox: SetTicked(ControlOf<QCheckBox>(this, f.Control), *f.Flag(st)); break;
        case TSetControl::scCalibrationSwitch: break;  // ApplySetCalibration sets it with the frame calibration
        case TSetControl::scList: SetListIndex(ControlOf<QComboBox>(this, f.Control), *f.Integer(st)); break;
        case TSetControl::scRadioGroup:
          // The index is clamped to the buttons present: 5 in a group of three becomes 2. The
          // inner max keeps the upper bound at 0 for an empty group, as std::clamp needs bounds in
          // order.
          if (TRadioGroup* group = ControlOf<TRadioGroup>(this, f.Control))
            group->SetItemIndex(std::clamp(*f.Integer(st), 0, std::max(0, group->Count() - 1)));
          break;
        case TSetControl::scSignList:
          SetListIndex(ControlOf<QComboBox>(this, f.Control), *f.Integer(st) < 0 ? 1 : 0);
          break;
      }
    }
  }
  // What the radio groups' click handlers and the order field's editing do.
  rgSorEdgeClick();
  rgGpuPrecisionClick(true);
  if (edZernikeOrder1 && edZernikeOrder) edZernikeOrder1->setText(edZernikeOrder->text());
}

// Starts from the calibration in force, so a set that names no frames leaves the file lists as
// they are, and one without the switch leaves Enabled as it is.
void TMainForm::ApplySetCalibration(const TIniDocument& ini, const std::string& setDir) {
  TFrameCalibrationSettings settings = GetFrameCalibrationSettings();
  TRoddierSetCalibFiles files;
  bool fromSet = ReadSetCalibration(ini, setDir, files);
  if (fromSet)
    for (int k = 0; k < kCalibrationFrameKindCount; ++k) settings.FileLists[k] = files.Files[k];
  bool hasSwitch = ini.ValueExists("Registration", "PhotometricCalibration");
  if (hasSwitch) settings.Enabled = ReadSetFlag(ini, "Registration", "PhotometricCalibration", false);
  // The settings must be in force before the box is set, since its tick depends on
  // FrameCalibrationActive as well as on the switch.
  SetFrameCalibrationSettings(settings, fromSet);
  if (hasSwitch && cbPhotometricCalibration) {
    // Set without the box's click logic, which would ask for frames.
    QSignalBlocker quiet(cbPhotometricCalibration);
    cbPhotometricCalibration->setChecked(settings.Enabled && FrameCalibrationActive());
  }
}

// Rebuilds the warnings of the opened set. It reads tick boxes, the mode, the option lines and the
// calibration state, so it has to run after LoadSetFile has applied all of these.
void TMainForm::NoteUnreadableSetValues(const TIniDocument& ini) {
  SetValueWarnings.clear();
  // An option that is off leaves its values alone: the fields of an unticked
  // box, and the DM settings of a set that runs no DM fit (the window's mode,
  // or the model of its multi-frame or full-frame section).
  const TRadioGroup* mode = ControlOf<TRadioGroup>(this, "rbMode");
  std::string model;
  // The two analyses write their model differently: the multi-frame section holds the text DM in
  // any case, the full-frame section the number 1.
  const bool analysisDm = (OpenedSetMethod == TRoddierSetMethod::smMultiFrame &&
                           FindSetOption(SetMultiFrameOptions, "Model", model) && SameText(Trim(model), "DM")) ||
                          (OpenedSetMethod == TRoddierSetMethod::smFullFrame &&
                           FindSetOption(SetFullFrameOptions, "Model", model) && Trim(model) == "1");
  const bool dm = analysisDm || (mode && mode->ItemIndex() == 1);
  // MattersWhen names a tick box that switches the field on. If that box is unticked or not found,
  // the field's value is not checked; DmOnly fields are checked only when a DM fit is selected.
  const auto matters = [this, dm](const TSetField& f) {
    if (f.MattersWhen && !Ticked(ControlOf<QCheckBox>(this, f.MattersWhen))) return false;
    return !f.DmOnly || dm;
  };
  TSetFieldCheck check;
  CheckSetFieldValues(ini, matters, check);
  for (const TSetFieldNote& note : check.Notes)
    SetValueWarnings.push_back({ControlOf<QWidget>(this, note.Field->Control), note.Text});
  // A calibration the set asks for but that has no frames is not applied.
  if (ReadSetFlag(ini, "Registration", "PhotometricCalibration", false) && !FrameCalibrationActive())
    SetValueWarnings.push_back({cbPhotometricCalibration,
                                "set value PhotometricCalibration \"1\" finds no calibration frames: the images are "
                                "not calibrated"});
  // These notes belong to no control. ForgetSetValueWarning is called with an existing field, so
  // no entry by the user removes them; they stay until the next set is opened.
  for (const std::string& note : SetRepeatNotes(ini)) SetValueWarnings.push_back({nullptr, note});
  SetValueRefusal = check.Refusal;
  // The connections below are made once per window. Without this flag every further set would
  // connect the same fields again.
  if (SetValueWatchInstalled) return;
  SetValueWatchInstalled = true;
  // The user's own entry replaces the substitute, and its warning goes.
  for (const TSetField& f : SetFields()) {
    QLineEdit* edit =
        f.Instead && f.ControlType == TSetControl::scEdit ? ControlOf<QLineEdit>(this, f.Control) : nullptr;
    if (!edit) continue;
    // textEdited is emitted for the user's typing but not for setText, so filling the field from a
    // set does not remove its warning.
    connect(edit, &QLineEdit::textEdited, this, [this, edit] { ForgetSetValueWarning(edit); });
  }
  for (const TSetField& f : SetFields()) {
    QCheckBox* box = f.ControlType == TSetControl::scCheckBox ? ControlOf<QCheckBox>(this, f.Control) : nullptr;
    if (box) connect(box, &QCheckBox::clicked, this, [this, box] { ForgetSetValueWarning(box); });
  }
}

void TMainForm::ForgetSetValueWarning(const QObject* field) {
  // Removes every warning tied to this control, as a field can have more than one. SetValueRefusal
  // is not changed here.
  SetValueWarnings.erase(std::remove_if(SetValueWarnings.begin(), SetValueWarnings.end(),
                                        [field](const TSetValueWarning& w) { return w.Field == field; }),
                         SetValueWarnings.end());
}

std::string TMainForm::SetValueWarningsText() const {
  std::string text;
  for (const TSetValueWarning& w : SetValueWarnings) text += (text.empty() ? "" : "; ") + w.Text;
  return text;
}

// A job with an output folder gets its task file there, next to its other outputs; otherwise the
// file has a fixed name in the private temporary directory, so the next multi-plane set reuses it.
std::string TMainForm::MultiPlaneSetTaskPath() const {
  if (JobContract.Active && !JobContract.OutDir.empty())
    return IncludeTrailingPathDelimiter(JobContract.OutDir) + "multiplane_task.mpd";
  return PrivateTempDirectory() + "Skelvane_set.mpd";
}

// Works in three stages: read and check the file, replace the window's set members and settings,
// then load the images of a pair set. False comes with a message in errorText; the other methods
// leave their images to the analysis window.
bool TMainForm::LoadSetFile(const std::string& fileName, std::string& errorText) {
  errorText.clear();
  if (!FileExists(fileName)) {
    errorText = "set not found: " + fileName;
    return false;
  }
  // Created after the check for a missing file, so that one failure returns without a refresh,
  // while each later return triggers it.
  TActionStateRefresh refreshAtEnd(this);
  const std::string fullName = ExpandFileName(fileName);
  const std::string setDir = ExtractFileDir(fullName);
  TIniDocument ini;
  if (!LoadSetDocument(fullName, ini, errorText)) return false;

  TRoddierSetMethod method;
  if (!ReadSetMethod(ini, method)) {
    errorText = "unknown method of the set: " + ini.ReadString("Set", "Method");
    return false;
  }

  // Everything the set needs from outside is checked before the window changes.
  std::string intraFile, extraFile;
  std::vector<std::string> frameLines;
  const std::string taskPath = MultiPlaneSetTaskPath();
  TIniDocument task;
  switch (method) {
    case TRoddierSetMethod::smPair:
    // A full-frame set stores its two images just as a pair set does, but they are only remembered
    // in SetFullFrameIntra and SetFullFrameExtra and not loaded below.
    case TRoddierSetMethod::smFullFrame:
      if (!ReadPairImages(ini, setDir, intraFile, extraFile, errorText)) return false;
      break;
    case TRoddierSetMethod::smMultiFrame:
      if (!ReadImageList(ini, setDir, frameLines, errorText)) return false;
      break;
    case TRoddierSetMethod::smMultiPlane:
      // Cleared before each export, so a refusal of an earlier job is not taken for one of this
      // set.
      JobOutputRefusal.clear();
      if (!ExportMultiPlaneTask(ini, setDir, taskPath, errorText, &task)) {
        // A set that builds its task, whose copy the output folder refused,
        // was read: the job's outputs failed, not its set.
        TIniDocument built;
        std::string ignored;
        // The second build goes into local objects and its message is dropped; only its success
        // counts, as it shows that the set was readable and the export failed at a later step.
        if (JobContract.Active && BuildMultiPlaneTask(ini, setDir, built, ignored)) JobOutputRefusal = errorText;
        return false;
      }
      break;
  }

  // The checks are done and the window changes from here on. Every method's members are emptied or
  // replaced, so nothing of the previously opened set is mixed into this one; frameLines is empty
  // unless the set is multi-frame.
  OpenedSetMethod = method;
  SetFrameLines = frameLines;
  SetFullFrameIntra.clear();
  SetFullFrameExtra.clear();
  SetMultiFrameOptions.clear();
  SetFullFrameOptions.clear();
  if (method == TRoddierSetMethod::smMultiFrame) SetMultiFrameOptions = SectionLines(ini, "MultiFrame");
  if (method == TRoddierSetMethod::smFullFrame) {
    SetFullFrameIntra = intraFile;
    SetFullFrameExtra = extraFile;
    SetFullFrameOptions = SectionLines(ini, "FullFrame");
  }
  SetTaskPath = method == TRoddierSetMethod::smMultiPlane ? taskPath : std::string();
  SetTaskText = method == TRoddierSetMethod::smMultiPlane ? task.ToString() : std::string();

  ResetWindowState();
  // The values about to be loaded count as the user's own.
  Pair.AutoDefocusText.clear();
  Pair.AutoDiscText.clear();

  TRoddierSetSettings settings;
  // ReadSetSettings receives a record filled with the window's present values rather than a blank
  // one. This follows the clearing of the two Pair texts, which CollectSetSettings copies into the
  // record.
  CollectSetSettings(settings);
  ReadSetSettings(ini, settings);
  ApplySetSettings(settings);
  ApplySetCalibration(ini, setDir);
  NoteUnreadableSetValues(ini);
  OpenedSetText = ini.ToString();

  UpdateDerivedValues();
  CurrentSetFile = fullName;

  switch (method) {
    case TRoddierSetMethod::smPair:
      try {
        LoadIntraFile(intraFile);
        LoadExtraFile(extraFile);
      } catch (const std::exception& e) {
        // A pair image that cannot be loaded is noticed only here, after the settings were applied
        // and CurrentSetFile was set. The window is reset again and the message goes to the
        // caller.
        errorText = ErrorMessageOf(e);
        ResetWindowState();
        return false;
      }
      SetStatus("Set opened: " + CurrentSetFile + ". " + StatusText());
      if (PageControl && TabImages) PageControl->setCurrentWidget(TabImages);
      break;
    case TRoddierSetMethod::smMultiFrame:
      // The menu check only chooses the wording; the set counts as opened either way. The
      // full-frame and multi-plane cases do the same.
      SetStatus("MultiFrame set opened: " + CurrentSetFile + ". " +
                (MenuCommandExists("Processing", "Multiple INTRA/EXTRA images...")
                     ? "Processing -> Multiple INTRA/EXTRA images... shows its images."
                     : "This version of Skelvane cannot run multi-frame sets; the set is kept as it is."));
      break;
    case TRoddierSetMethod::smFullFrame:
      SetStatus("FullFrame set opened: " + CurrentSetFile + ". " +
                (MenuCommandExists("Processing", "Full-frame field analysis...")
                     ? "Processing -> Full-frame field analysis... shows its images."
                     : "This version of Skelvane cannot run full-frame sets; the set is kept as it is."));
      break;
    case TRoddierSetMethod::smMultiPlane:
      SetStatus("Multi-plane set opened: " + CurrentSetFile + ". " +
                (MenuCommandExists("Processing", kMultiPlaneMenuCaption)
                     ? std::string("Processing -> ") + kMultiPlaneMenuCaption + " shows its task."
                     : "This version of Skelvane cannot run multi-plane sets; the set is kept as it is."));
      break;
  }
  return true;
}

TRoddierSetMethod TMainForm::CurrentSetMethod() const {
  // A result of an analysis window is saved with what that window worked on;
  // otherwise loaded images make a pair set, and an opened set keeps its method.
  if (HasResult) {
    // A multi-frame or full-frame result decides the method only if its frame lines or INTRA path
    // are known; otherwise the choice falls through to the loaded images.
    if (Shown.Is(TShownAnalysis::saMultiFrame) && !SetFrameLines.empty()) return TRoddierSetMethod::smMultiFrame;
    if (Shown.Is(TShownAnalysis::saFullFrame) && !SetFullFrameIntra.empty()) return TRoddierSetMethod::smFullFrame;
    if (Shown.Is(TShownAnalysis::saMultiPlane)) return TRoddierSetMethod::smMultiPlane;
  }
  // One loaded image is enough to choose a pair set, which is why the save functions check for
  // both images themselves.
  if (HasIntraImage() || HasExtraImage()) return TRoddierSetMethod::smPair;
  return OpenedSetMethod;
}

// Builds two parallel lists, one entry per frame. The lines "INTRA a.fits", "DEFOCUS 2.5" and
// "DISABLED" give the file "a.fits" with "Side=intra;DefocusMm=2.5;Enabled=0".
void TMainForm::WriteMultiFrameImages(TIniDocument& ini, const std::string& setDir) const {
  std::vector<std::string> files, extras;
  for (const std::string& line : SetFrameLines) {
    std::size_t blank = line.find(' ');
    std::string word = UpperCase(line.substr(0, blank));
    // Only the first blank separates the keyword from its value, so a file name may contain blanks
    // itself.
    std::string rest = blank == std::string::npos ? std::string() : Trim(line.substr(blank + 1));
    if (word == "INTRA" || word == "EXTRA") {
      files.push_back(rest);
      extras.push_back("Side=" + LowerCase(word));
    } else if (extras.empty()) {
      // A property line before the first INTRA or EXTRA line has no frame to belong to; the lines
      // below need this test, as back() must not be called on an empty list. Unknown keywords are
      // passed over.
      continue;
    } else if (word == "DEFOCUS") {
      extras.back() += ";DefocusMm=" + rest;
    } else if (word == "PAIR") {
      extras.back() += ";PairId=" + rest;
    } else if (word == "DISC") {
      extras.back() += ";DiskDiameterPx=" + rest;
    } else if (word == "DISABLED") {
      extras.back() += ";Enabled=0";
    }
  }
  WriteSetImages(ini, setDir, files, extras);
}

// Builds the document in memory and writes it at the end. A std::exception on the way becomes
// errorText and false, and CurrentSetFile takes the new name only after the file was saved.
bool TMainForm::SaveSetFile(const std::string& fileName, std::string& errorText) {
  errorText.clear();
  const TRoddierSetMethod method = CurrentSetMethod();
  if (method == TRoddierSetMethod::smPair && !(HasIntraImage() && HasExtraImage())) {
    errorText = "load the INTRA and EXTRA images first";
    return false;
  }
  const std::string fullName = ExpandFileName(fileName);
  const std::string setDir = ExtractFileDir(fullName);
  try {
    TIniDocument ini;
    WriteSetHeader(ini, method, VersionText);

    TRoddierSetSettings settings;
    CollectSetSettings(settings);
    TFrameCalibrationSettings calibration = GetFrameCalibrationSettings();
    TRoddierSetCalibFiles files;
    // The calibration frames come from the program's calibration settings, as the settings record
    // gathered from the controls does not carry their file lists.
    for (int k = 0; k < kCalibrationFrameKindCount; ++k) files.Files[k] = calibration.FileLists[k];
    WriteSetSettings(ini, setDir, settings, files);

    switch (method) {
      case TRoddierSetMethod::smPair: WritePairImages(ini, setDir, Pair.IntraPath, Pair.ExtraPath); break;
      case TRoddierSetMethod::smMultiFrame:
        WriteMultiFrameImages(ini, setDir);
        // The section is emptied before the option lines go in, so it holds just what
        // SetMultiFrameOptions lists.
        ini.EraseSection("MultiFrame");
        WriteOptionLines(ini, "MultiFrame", SetMultiFrameOptions);
        break;
      case TRoddierSetMethod::smFullFrame:
        WritePairImages(ini, setDir, SetFullFrameIntra, SetFullFrameExtra);
        WriteOptionLines(ini, "FullFrame", SetFullFrameOptions);
        break;
      case TRoddierSetMethod::smMultiPlane: {
        // A multi-plane result is saved with the task as the window last held it.
        std::string taskPath = SetTaskPath;
        // ImportMultiPlaneTask reads from a path, so the task of a shown result is first written
        // to a temporary file. Without such a result the task file of the opened set is used.
        if (const TShownMultiPlane* shown = Shown.As<TShownMultiPlane>()) {
          taskPath = PrivateTempDirectory() + "Skelvane_save.mpd";
          SaveDiffractionTask(shown->Task, taskPath);
        }
        ImportMultiPlaneTask(taskPath, ini, setDir);
        break;
      }
    }
    if (!SaveSetDocument(fullName, ini, errorText)) return false;
  } catch (const std::exception& e) {
    errorText = ErrorMessageOf(e);
    return false;
  }
  CurrentSetFile = fullName;
  return true;
}

void TMainForm::OpenSetFromCommandLine(const std::string& fileName) {
  show();
  std::string errorText;
  if (!LoadSetFile(fileName, errorText))
    KelvoMessageBox("Open set", errorText, TMsgDlgType::mtError, mbOK);
  else
    OpenSetInMultiPlaneWindow();
}

void TMainForm::OpenSetClick() {
  QString file =
      QFileDialog::getOpenFileName(this, "Open set", QString::fromStdString(DialogStartPath(TDialogFolderKind::Sets)),
                                   QtDialogFilter(DialogFilter("Skelvane set|*.roddierset|All files|*.*")));
  // An empty name means that the user cancelled; the remembered folder then stays as it was.
  if (file.isEmpty()) return;
  RememberDialogFolder(TDialogFolderKind::Sets, file.toStdString());
  std::string errorText;
  if (!LoadSetFile(file.toStdString(), errorText))
    KelvoMessageBox("Open set", errorText, TMsgDlgType::mtError, mbOK);
  else
    OpenSetInMultiPlaneWindow();
}

void TMainForm::SaveSetClick() {
  // SaveSetFile makes the same check, but here it comes before the file dialog, so the user is not
  // asked for a name that could not be used.
  if (CurrentSetMethod() == TRoddierSetMethod::smPair && !(HasIntraImage() && HasExtraImage())) {
    KelvoMessageBox("Save set",
                    "Load the INTRA and EXTRA images first (or calculate a MultiFrame, FullFrame or multi-plane "
                    "result).",
                    TMsgDlgType::mtInformation, mbOK);
    return;
  }
  std::string suggested = CurrentSetFile.empty() ? ResultBaseName() + ".roddierset" : CurrentSetFile;
  QString file = QFileDialog::getSaveFileName(
      this, "Save set", QString::fromStdString(DialogStartPath(TDialogFolderKind::Sets, suggested)),
      QtDialogFilter(DialogFilter("Skelvane set (*.roddierset)|*.roddierset")));
  if (file.isEmpty()) return;
  RememberDialogFolder(TDialogFolderKind::Sets, file.toStdString());
  std::string name = file.toStdString();
  // The extension is added only to a name that has none: "test" becomes "test.roddierset", while
  // "test.old" is kept as typed.
  if (ExtractFileExt(name).empty()) name += ".roddierset";
  std::string errorText;
  if (SaveSetFile(name, errorText))
    SetStatus("Set saved: " + CurrentSetFile);
  else
    KelvoMessageBox("Save set", errorText, TMsgDlgType::mtError, mbOK);
}
