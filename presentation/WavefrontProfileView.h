// The wavefront profile chart: optical path difference along one horizontal
// section of the pupil against the normalised pupil coordinate.
#pragma once

#include <QImage>
#include <optional>
#include <string>

#include "roddier/WavefrontProfileUnit.h"

class TImageControl;

// The chart as a picture of at least 200 x 80 pixels; raises "The profile does
// not contain enough points." for fewer than two values; no value when the
// area is too small to plot. Needs a GUI application for its fonts.
std::optional<QImage> WavefrontProfilePicture(const TWavefrontProfile& profile, int width, int height,
                                              const std::string& title);
// Draws into the control (its client size) or clears it when nothing fits.
void DrawWavefrontProfile(const TWavefrontProfile& profile, TImageControl* control, const std::string& title);
