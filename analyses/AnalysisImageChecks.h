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
// values)" or "is flat (every pixel is V)".
std::string UnusableImageReason(const TDoubleImage& image);
// "" unless at least 10 pixels (or 0.05 %) stand at the camera's full scale;
// else "has N pixels (P %) at the full scale L: clipped".
std::string ClippedImageNote(const TDoubleImage& image);
// Pairs of images equal pixel by pixel (one file given twice), as index
// pairs (first < second) into Images, in order; empty images and null
// entries are skipped.
std::vector<std::pair<int, int>> IdenticalImages(const std::vector<const TDoubleImage*>& images);
// How many different images Images holds (empty ones and null entries not
// counted): four copies of one file are one image.
int DistinctImageCount(const std::vector<const TDoubleImage*>& images);
