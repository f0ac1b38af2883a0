// The multi-frame lines of a set file and the frame loading they need, shared
// by the multi-frame window and the unattended job.
#pragma once

#include <string>
#include <vector>

#include "analyses/MultiFrameUnit.h"

// Reads any other picture (BMP, JPEG, ...) as a grey image, raising a sentence
// when it cannot; installed by the program, which owns the picture readers.
using TMultiFramePictureReader = void (*)(const std::string& fileName, TDoubleImage& image);
void SetMultiFramePictureReader(TMultiFramePictureReader reader);
// A FITS, PNG or TIFF image (or a picture of the installed reader) as the
// frame's grey image, calibrated when `calibrate` is set and the photometric
// calibration is active. False with the sentence in ErrorText; the frame is
// left as it was then.
bool LoadMultiFrameImage(const std::string& fileName, TRoddierFrame& frame, std::string& errorText,
                         bool calibrate = true);
// A frame line's keyword (the text before the first blank, trimmed, in capitals)
// and argument (the rest, trimmed).
void SplitFrameLine(const std::string& line, std::string& keyword, std::string& argument);
// DEFOCUS (not 0), PAIR (negative as 0), DISC (above 0) or DISABLED applied to
// the frame; other keywords change nothing.
void ApplyFrameAttributeLine(const std::string& keyword, const std::string& argument, TRoddierFrame& frame);
// Frame lines to frames, measuring every disc afterwards. A file that cannot be
// loaded adds "LOAD ERROR " + file + ": " + message to Log, and the attribute
// lines after it are ignored. DefaultDiscPx > 0 becomes every frame's entered disc.
void ImportMultiFrameLines(const std::vector<std::string>& lines, double defaultDiscPx, TRoddierFrameArray& frames,
                           std::vector<std::string>& log);
// The value (blanks removed) of the first Key=Value line whose name is Key in
// any letter case; false when there is none.
bool FindSetOption(const std::vector<std::string>& lines, const std::string& key, std::string& value);
// Key=Value lines; a missing key or an unreadable number keeps the current value.
void ReadMultiFrameSetOptions(const std::vector<std::string>& lines, TMultiFrameOptions& options);
void WriteMultiFrameSetOptions(const TMultiFrameOptions& options, std::vector<std::string>& lines);
// "image not loaded: file: message" per LOAD ERROR line, joined by " | ".
std::string BatchLoadErrorsText(const std::vector<std::string>& log);
