// Keeps every window of the program on its screen's work area (the screen
// without the task bar): a window whose contents need more room than the work
// area gets them in a scrolling panel, the row with its Close button kept
// outside the panel so that it stays reachable; no window is placed or grows
// past the work area. Main thread only.
#pragma once

class QWidget;

// Once per process: every window is fitted when it is shown (after the font
// fitting, so the enlarged contents count).
void InstallWorkAreaFit();
// Fits one window now: the scrolling panel when needed, size and position
// inside the work area, and the work area as its largest size.
void FitWindowToWorkArea(QWidget* window);
