// The dialog in which the user picks the calibration frames of the four kinds
// (dark, flat, flat dark, bias), and the three routines with which every window
// that loads images drives its own "Photometric calibration" check box.
//
// The dialog edits a copy of the settings; on OK, changed lists become the
// user's settings and are saved to FrameCalibration.ini. "Check frames" builds
// the masters from the lists being edited without touching the caches.
#pragma once

#include <QDialog>
#include <QStringList>

#include <array>
#include <functional>
#include <string>

#include "imaging/FrameCalibration.h"

class QCheckBox;
class QFileDialog;
class QLabel;
class QListWidget;
class QPlainTextEdit;
class QPushButton;
class QScrollArea;

class TFrameCalibrationForm : public QDialog {
  Q_OBJECT
 public:
  explicit TFrameCalibrationForm(QWidget* owner = nullptr);

  // Keeps Enabled; fills each list with its kind's paths in order; clears the
  // summary.
  void SettingsToLists(const TFrameCalibrationSettings& settings);
  // Enabled as kept; each kind's files := its list's lines in order.
  void ListsToSettings(TFrameCalibrationSettings& settings) const;
  TFrameCalibrationSettings ListsToSettings() const;

  // Lays the controls out for the current size.
  void FormResize();
  // The sender's property "Tag" holds the kind (0 dark, 1 flat, 2 flat dark,
  // 3 bias).
  void AddClick(QObject* sender);
  void RemoveClick(QObject* sender);
  void ClearClick(QObject* sender);
  void CheckClick();

  QLabel* lbIntro = nullptr;
  QPushButton* btCheck = nullptr;
  QPlainTextEdit* mmSummary = nullptr;
  QPushButton* btOK = nullptr;
  QPushButton* btCancel = nullptr;
  QFileDialog* dlgOpen = nullptr;
  std::array<QLabel*, kCalibrationFrameKindCount> Titles{};
  std::array<QListWidget*, kCalibrationFrameKindCount> Lists{};
  std::array<QPushButton*, kCalibrationFrameKindCount> AddButtons{};
  std::array<QPushButton*, kCalibrationFrameKindCount> RemoveButtons{};
  std::array<QPushButton*, kCalibrationFrameKindCount> ClearButtons{};
  // The scrolling panel the controls are laid out on.
  QScrollArea* Scroll = nullptr;
  QWidget* Content = nullptr;

 protected:
  void resizeEvent(QResizeEvent* event) override;
  bool eventFilter(QObject* watched, QEvent* event) override;

 private:
  bool enabled_ = false;
  bool laying_ = false;
};

// The lines of a list box, in order.
TStringArray CalibrationListLines(const QListWidget* list);

// Shows the dialog modally over the current settings. True when the user left
// it with OK; `changed` tells whether the lists differ from before (they were
// then stored as the user's settings and saved; a failed save shows a warning
// box and the new settings stay in force).
bool ShowFrameCalibrationDialog(bool& changed, QWidget* owner = nullptr);

// Changes the box's state without the window reacting to it (see
// HandleCalibrationCheckClick); nothing when it already shows `value`.
void SetCalibrationCheckSilently(QCheckBox* box, bool value);
// Caption, hint, and ticked (silently) when the active settings are enabled and
// a dark, flat or bias file is chosen.
void InitCalibrationCheckBox(QCheckBox* box);
// Call from the box's toggled (or clicked) handler. True when the box's new
// state stands and the window should reload its images accordingly. Ticking
// opens the dialog; when it ends without a dark, flat or bias file the box is
// unticked again (with an information box if the user pressed OK).
bool HandleCalibrationCheckClick(QCheckBox* box);

// Test seams. With a chooser set, "Add..." hands the prepared open dialog (its
// title, folder and filter set) to the chooser instead of showing it; the
// chooser returns false for a cancelled dialog, else true with the files.
using TCalibrationFileChooser = std::function<bool(QFileDialog& dialog, QStringList& files)>;
void SetCalibrationFileChooserForTesting(TCalibrationFileChooser chooser);
// With a runner set, ShowFrameCalibrationDialog hands the filled form to it
// instead of showing it modally; its answer is the dialog's result
// (QDialog::Accepted for OK).
using TCalibrationDialogRunner = std::function<int(TFrameCalibrationForm& form)>;
void SetCalibrationDialogRunnerForTesting(TCalibrationDialogRunner runner);
