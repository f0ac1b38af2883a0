// Layout helpers every window of the program uses to stay readable at any
// screen resolution and font size: design lengths scaled to the screen, a flow
// layout for groups of controls, word-wrapped labels, string-grid column
// fitting, hints with a readable duration, and wide combo-box drop-downs.
//
// Lengths are in pixels; a length designed at 96 PPI is passed through Scale96
// by the caller. Every helper ignores a missing control (null) and an invalid
// column. Main thread only.
#pragma once

#include <string>
#include <vector>

class QLabel;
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
