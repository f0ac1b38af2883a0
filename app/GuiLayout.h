// Layout helpers every window of the program uses to stay readable at any
// screen resolution and font size: design lengths scaled to the screen, a flow
// layout for groups of controls, word-wrapped labels, string-grid column
// fitting, hints with a readable duration, and wide combo-box drop-downs.
//
// Lengths are in pixels; a length designed at 96 PPI is passed through Scale96
// by the caller. Every helper ignores a missing control (null) and an invalid
// column. Main thread only.
#pragma once

class QComboBox;

#include <QObject>
#include <QStringList>

#include <functional>
#include <string>
#include <vector>

class QLabel;
class QFont;
class QTimer;
class QString;
class QTableWidget;
class QWidget;

// The screen's logical pixels per inch (96 without a screen), or the value set
// for testing.
int ScreenPixelsPerInch();
// 0 returns to the screen's value.
void SetScreenPixelsPerInchForTesting(int ppi);

// MulDiv(n, screen pixels per inch, 96), rounded half away from zero.
int Scale96(int n);
// n designed at `designPpi` pixels per inch, scaled to the screen the same way.
int ScaleDesign(int n, int designPpi);

// The marker that forces a new row when put into the control list of
// FlowLayoutControls in place of a control. Never dereferenced.
QWidget* FlowBreak();
bool IsFlowBreak(const QWidget* entry);

// Places groups of controls in rows from (left, top) up to rightLimit. A run of
// consecutive controls is a group, kept on one row; a null entry ends a group,
// FlowBreak() ends it and starts a new row. Hidden controls take no room. Each
// control keeps its size and is centred vertically in its row. Returns the
// bottom of the last placed row (top when nothing was placed).
int FlowLayoutControls(const std::vector<QWidget*>& controls, int left, int top, int rightLimit, int groupGap,
                       int rowGap, int controlGap);

// Height of `text` in the control's font, word-wrapped at max(width, 10).
int WrappedTextHeight(const QWidget* control, const QString& text, int width);

// Makes the label word-wrapping and places it at (x, y), max(w, 10) wide and as
// high as its text needs (+2), at least minHeight; with maxHeight > 0 at most
// maxHeight, in which case the whole text also becomes the label's hint.
// Returns the label's bottom (y + height); y for a missing label.
int PlaceWrappedLabel(QLabel* label, int x, int y, int w, int minHeight, int maxHeight);

// Hint time-out in ms of a hint text: max(current, min(60000, 8000 + 60 x its
// characters)).
int HintHideTimeout(const QString& text, int currentMs);
// The control's hint (tool tip) := text; shown exactly when the text is not
// empty (dynamic property "ShowHint"), for a time that grows with its length.
void SetControlHint(QWidget* control, const std::string& text);
void SetControlHint(QWidget* control, const QString& text);

// Gives the column the room the other columns leave in the grid's client area
// (less 2), at least minWidth.
void StretchGridColumn(QTableWidget* grid, int column, int minWidth);
// The widest cell text (grid font) of the column over its first 200 rows, plus
// Scale96(12) when above 0; 0 for a missing grid or an invalid column.
int MeasureGridColumn(const QTableWidget* grid, int column);
// Widens every column to its measured width (at most maxWidth when above 0);
// columns are never narrowed.
void AutoSizeGridColumns(QTableWidget* grid, int maxWidth = 0);

// A dialog whose title bar carries the system menu and the close button only.
void SetSystemMenuOnly(QWidget* window);

// For every combo box inside the window (recursively) that is narrower than its
// widest item + Scale96(24): its drop-down list becomes that wide; the combo
// itself keeps its width.
void WidenComboDropDowns(QWidget* window);

// Keeps the combo at least as wide as its widest item with room for the arrow,
// also after the font fit enlarges its font (a combo in a layout otherwise keeps
// the width its first font gave it).
void KeepComboItemsVisible(QComboBox* combo);

// The settings of a hint about to be shown: the width it wraps at and how long
// it stays.
struct THintSettings {
  int MaxWidth = 0;
  int HideTimeoutMs = 0;
};
// What the hint wrapper makes of a hint: wrapped at min(screen width,
// Scale96(440)), shown for max(current, min(60000, 8000 + 60 x characters)) ms.
THintSettings AdjustHintSettings(const QString& text, int screenWidth, int currentTimeoutMs);
// The hint text broken into lines no wider than maxWidth in the font (line
// breaks of the text kept), as the hint window shows it.
QString WrapHintText(const QString& text, const QFont& font, int maxWidth);
// Once per process: every hint of the application is wrapped and timed as
// AdjustHintSettings says, and every newly active window gets wide combo
// drop-downs. Later calls do nothing.
void InstallHintWrapper();

// Captures windows, their tab pages and hint windows as PNG files and writes
// the layout report (layout.txt, with the layout audit) and the hint report
// (hints.txt) for a GUI test.
class TGuiSnapshotDriver : public QObject {
 public:
  explicit TGuiSnapshotDriver(const std::string& outputFolder);
  ~TGuiSnapshotDriver() override;
  // The window at its size ("design") and, when it can be resized, smaller
  // ("small"), once per page of every tab control in it.
  void SnapshotForm(QWidget* form, const std::string& name);
  // Runs showModal (which shows a dialog modally); the timer captures and
  // cancels the dialog once it is active. A failure becomes a layout line.
  void CaptureDialog(const std::function<void()>& showModal, const std::string& title);
  // The control's hint as the hint window shows it, below the control.
  void SnapshotHint(QWidget* control, const std::string& name);
  // layout.txt and hints.txt in the output folder (file errors raise).
  void SaveReports() const;
  // Adds a line of its own to the layout report.
  void AddLayoutLine(const std::string& line) { layout_.push_back(QString::fromStdString(line)); }
  const QStringList& LayoutLines() const { return layout_; }
  const QStringList& HintLines() const { return hints_; }
  const std::string& OutputFolder() const { return folder_; }
  // The program's main window, which the dialog timer never captures or closes.
  void SetMainForm(QWidget* form) { mainForm_ = form; }

  // Every character outside A-Z, a-z, 0-9, '-' and '_' becomes '_'.
  static std::string SafeFileName(const std::string& name);
  // The hint report lines of a window: its name and caption, then one line
  // per edit, combo box and number spin box with its hint or "NO HINT".
  static QStringList FormHintLines(const QWidget* form);

 private:
  void TimerTick();
  void Pump();
  void TakeView(QWidget* form, const std::string& name);
  bool SavePng(QWidget* w, const std::string& name);

  std::string folder_;
  QTimer* timer_;
  std::vector<QWidget*> visited_;
  QStringList layout_;
  QStringList hints_;
  bool busy_ = false;
  QWidget* mainForm_ = nullptr;
};
