// The checks made on every plane or frame image before an analysis uses it:
// an image that carries no measurement is left out (or the job refused when
// too few are left), one clipped at the camera's full scale is named, and so
// is one file given twice, so that the grade of the result follows.
#pragma once

#include <string>
#include <vector>

#include "imaging/ImageTypes.h"

// "" when the image can be measured; else why not, as the end of a sentence
// that begins with the image's name: "holds no pixel", "holds pixels that are
// not finite numbers", "holds pixels beyond +-1e12 (no camera records such
// values)", "is flat (every pixel is V)", "is too small (W x H pixels; ...)"
// below 16 x 16, or "holds no pixel above 0 (no light recorded)".
std::string UnusableImageReason(const TDoubleImage& image);
// "" unless at least 10 pixels (or 0.05 %) stand at the camera's full scale;
// else "has N pixels (P %) at the full scale L: clipped".
std::string ClippedImageNote(const TDoubleImage& image);
// Images equal pixel by pixel (one file given more than once), as index
// pairs into Images, in order: each copy with the first image of its content
// (k copies give k - 1 pairs); empty images and null entries are skipped.
// Stops when the run is told to.
std::vector<std::pair<int, int>> IdenticalImages(const std::vector<const TDoubleImage*>& images);
// How many different images Images holds (empty ones and null entries not
// counted): four copies of one file are one image.
int DistinctImageCount(const std::vector<const TDoubleImage*>& images);
// Notes of one kind joined with "; ", or, when there are more than Shown,
// their count and the first Shown: "71400 pairs of identical frames, e.g.
// A and B; C and D; E and F; ...", so that thousands of frames give one short
// line instead of thousands of repeats.
std::string SummarisedNotes(const std::vector<std::string>& notes, const std::string& what, std::size_t shown = 3);
