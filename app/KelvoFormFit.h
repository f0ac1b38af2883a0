// Font fitting and the layout audit.
//
// When the user's text is larger than the windows were laid out for, the
// factor in KELVO_FONT_FIT enlarges every window of the program, its fonts and
// its fixed sizes once, when it is first shown; a marker on the window records
// the factor so that its own layout code can follow it. The layout audit
// reports controls outside their parent, overlapping siblings and texts that
// their control cuts, measured in the control's own font. Main thread only.
#pragma once

#include <QObject>
#include <QSize>
#include <QString>

#include <string>
#include <vector>

class QWidget;

// The factor of a KELVO_FONT_FIT text: a decimal number with '.' as the
// decimal point; 1.0 for an empty text or one that does not parse.
double ParseFontFitFactor(const std::string& text);
// The process-wide factor read by InstallFontFit (1.0 before).
double FontFitFactor();
// Once per process (after the application object exists, before any window):
// reads KELVO_FONT_FIT; from 1.03 on, every window shown afterwards is fitted.
// Returns whether the fitting is installed.
bool InstallFontFit();

// The marker a fitted window owns (object name "KelvoFontFitDone").
class TFontFitMarker : public QObject {
  Q_OBJECT
 public:
  explicit TFontFitMarker(QObject* owner);
  double Scale = 1.0;
  bool Done = false;
};

// The window's marker; with create a new one (scale 1, not done) when it has
// none. Null for a missing window.
TFontFitMarker* FindFontFitMarker(QWidget* form, bool create);
// The marker's scale when the window was fitted, else 1.0.
double GetFontFitScale(QWidget* form);

// What the fitting does for a window that is being shown: program windows
// (not hints, menus or the toolkit's own dialogs) are fitted by factor once
// and marked. Returns whether the window was handled now.
bool FitShownWindow(QWidget* window, double factor);

// Enlarges the window by f (f >= 1.03): its font and the fonts set on its
// controls, the size constraints of every control and the widths of table
// columns grow by f; controls that no layout places move and grow by f; the
// window's client area grows by f within the screen's work area, and a window
// that then sticks out of the work area is moved into it. Returns the applied
// factor (1.0 when nothing was done).
double FitFormToFont(QWidget* form, double f);

// The size of the text drawn in the control's font without accelerator
// processing: on one line (line breaks kept) when width < 1, else word-wrapped
// at width.
QSize MeasureControlText(const QWidget* control, const QString& text, int width);

// The control's name ("<class>" when unnamed), preceded by its parents' names
// up to, not including, its window; the toolkit's inner parts (named "qt_...")
// are left out.
std::string ControlPath(const QWidget* control);

// Adds one line per finding of the window's layout to lines: OUTSIDE (a
// control beyond its parent by more than 2 px), OVERLAP (siblings intersecting
// by more than 2 px both ways), TEXT CUT and "combo items wider than" (texts
// their control cannot show). Children of windows, tab controls and scrolling
// areas are not tested for their place; hidden and empty controls are skipped.
void AuditFormLayout(QWidget* form, const std::string& title, std::vector<std::string>& lines);
