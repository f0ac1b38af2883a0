// The pictures of PSF, MTF chart and Ronchigram. The PSF and MTF themselves
// are computed by roddier/OpticalAnalysis.h.
//
// Every picture is made by a function that returns it (so jobs and tests need no
// window); the Draw* functions put it into an image control, or clear the
// control when there is nothing to show.
#pragma once

#include <QImage>
#include <optional>

#include "imaging/ImageTypes.h"
#include "presentation/ResultsUnit.h"
#include "roddier/OpticalAnalysis.h"
#include "roddier/RoddierTypes.h"

class TImageControl;

bool PsfCropSquare(const TDoubleImage& psf, int zoom, int& x0, int& y0, int& side);
// Decades below the brightest value that a logarithmic picture spans.
constexpr double kLogPictureDecades = 4.5;
// The region stretched to width x height in grey; logarithmic: log10 of the
// value over the region's largest, black at kLogPictureDecades below it (and
// for values <= 0). No value for an empty region.
std::optional<TRgbRaster> ImageRegionPicture(const TDoubleImage& image, int x0, int y0, int regionWidth,
                                             int regionHeight, int width, int height, bool logarithmic);
void DrawImageRegion(const TDoubleImage& image, int x0, int y0, int regionWidth, int regionHeight,
                     TImageControl* control, bool logarithmic);
std::optional<TRgbRaster> PsfPicture(const TDoubleImage& psf, int zoom, int width, int height);
void DrawPsf(const TDoubleImage& psf, TImageControl* control, int zoom);

// The MTF chart; needs a GUI application for its font. No value when the data
// is not valid or has fewer than two frequencies.
std::optional<QImage> MtfChartPicture(const TOpticalAnalysisData& data, int width, int height);
void DrawMtfChart(const TOpticalAnalysisData& data, TImageControl* control);

// The Ronchigram of the result for the grating distance (mm, signed, positive
// beyond the focus) and density; raises "Focal length must be greater than zero
// for the Ronchigram." for a focal length not above 0, no value when the
// simulation finds nothing to show.
std::optional<TRgbRaster> RonchigramPicture(const TWavefrontResult& result, bool useFiltered, double apertureMm,
                                            double focalLengthMm, double gratingDistanceMm, int linesPerMm, int width,
                                            int height);
void DrawRonchigram(const TWavefrontResult& result, bool useFiltered, double apertureMm, double focalLengthMm,
                    double gratingDistanceMm, int linesPerMm, TImageControl* control);
