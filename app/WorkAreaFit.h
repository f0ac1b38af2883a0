// Keeps every window of the program on its screen's work area (the screen
// without the task bar): a window whose contents need more room than the work
// area gets them in a scrolling panel, the row with its Close button kept
// outside the panel so that it stays reachable; no window is placed or grows
// past the work area. Main thread only.
#pragma once

#include <QMargins>

class QWidget;

// Once per process: every window is fitted when it is shown (after the font
// fitting, so the enlarged contents count).
void InstallWorkAreaFit();
// Fits one window now: the scrolling panel when needed, size and position of
// the window with its frame inside the work area, and the work area less the
// frame as its largest size. A window shown again, or framed by the window
// manager after the first fit, is fitted again when it sticks out.
void FitWindowToWorkArea(QWidget* window);
// The frame room kept before the window manager has told its frame's size.
QMargins ReservedFrameMargins();
