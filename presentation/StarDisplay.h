// The star display: a result's wavefront map or interferogram shown as a
// smooth round pupil of fixed proportions, whatever the size and shape of the
// measured map. The result is resampled onto a fine square grid with a
// circular pupil, drawn four times the control's size and reduced by averaging
// 4 x 4 blocks, which smooths the pupil edge and the fringes. Main thread only.
#pragma once

#include <QFont>

#include <optional>
#include <vector>

#include "imaging/ImageTypes.h"
#include "presentation/InterferogramUnit.h"
#include "presentation/ResultsUnit.h"
#include "roddier/MapSampling.h"
#include "roddier/RoddierTypes.h"

class TImageControl;

// Largest distance of a pupil sample from the centre of RawMap; 0 without one.
double MaskRadiusPx(const TWavefrontResult& result);
// Resampling without a circular pupil, for results without a usable map or mask.
void ResampleResultPlain(TWavefrontResult& resampled, const TWavefrontResult& result, int n);
// The result on an n x n grid whose pupil is a circle of 84 % of the grid's
// width with the given obstruction ratio as its central hole.
void ResampleStarResult(TWavefrontResult& resampled, const TWavefrontResult& result, int n, double pupilRadiusPx,
                        double obstruction);
// Block average of a picture that is an integral multiple of width x height;
// raises "Star display: non-integral supersampling ratio." otherwise.
TRgbRaster ReduceSupersampled(const TRgbRaster& source, int width, int height);
// The same into the control's client size; the control stops auto-sizing and stretching.
void ReduceSupersampled(const QImage& source, TImageControl* control);

// The grid side for a control of width x height: four samples per pixel, at least 512.
int StarDisplayGridSize(int width, int height);
// The finished picture; no value when there is nothing to show. The
// interferogram mode raises the interferogram's sentences.
std::optional<TRgbRaster> StarDisplayPicture(const TWavefrontResult& result, int width, int height, bool useFiltered,
                                             double obstruction, bool interferogramMode,
                                             const TInterferogramOptions& options, const QFont& font);

void RenderStarDisplay(const TWavefrontResult& result, TImageControl* control, bool useFiltered, double obstruction,
                       bool interferogramMode, const TInterferogramOptions& options);
void ShowStarWavefront(const TWavefrontResult& result, TImageControl* control, bool useFiltered, double obstruction);
void ShowStarInterferogram(const TWavefrontResult& result, TImageControl* control, const TInterferogramOptions& options,
                           bool useFiltered, double obstruction);
