// The GUI tour: an unattended walk over every tab page of a window for
// checking its layout on a given screen and font size. KELVO_GUI_TOUR names
// the log file, KELVO_GUI_TOUR_MS the time each page stays on screen (2500 ms)
// and KELVO_LAYOUT_AUDIT the file that gets the layout audit's new findings of
// each page. After the last page the window closes and the program ends.
// Main thread only.
#pragma once

#include <functional>
#include <string>

class QWidget;

// Called after each page was audited, with the step's name.
using TGuiTourExtraStep = std::function<void(QWidget* form, const std::string& step)>;

// Replaces how the tour ends the application after closing its window (the
// default ends the event loop of the program); null restores the default.
void SetGuiTourEndHookForTesting(std::function<void()> hook);

// Starts the tour over form when KELVO_GUI_TOUR is set; the tour belongs to the
// form. Returns whether it started.
bool StartGuiTour(QWidget* form, TGuiTourExtraStep extraStep = {});
