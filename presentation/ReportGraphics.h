// The pictures and charts of the measurement report: the false-colour map and
// the synthetic interferogram as raw RGB pixels for image objects, the MTF from
// the autocorrelation of the pupil, the horizontal wavefront profile, and the
// colour bar and the two charts drawn as PDF operators. Main thread; no state.
#pragma once

#include <cstdint>
#include <string>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierTypes.h"

// FilteredMap when asked for and it has RawMap's size (at least one column),
// else RawMap.
const TDoubleImage& SelectReportMap(const TWavefrontResult& result, bool useFiltered);
// The map views' false-colour scale for t in 0..1 (clamped), as bytes.
void ReportColour(double t, std::uint8_t& red, std::uint8_t& green, std::uint8_t& blue);
// The range of the chosen map inside the pupil, widened by 0.5 each way when flat;
// raises "The pupil mask is empty." when no finite range exists.
void ReportMapRange(const TWavefrontResult& result, bool useFiltered, double& min, double& max);

// Picture data: width x height pixels of red, green, blue, map row 0 first (at
// the top of the picture, as the map view and the exported pictures show it),
// black outside the pupil.
std::string ReportMapImage(const TWavefrontResult& result, bool useFiltered, int& width, int& height);
// Grey fringes of the wavefront with five tilt fringes across the pupil
// diameter, drawn by the interferogram view's own code in the same
// orientation; a wavelength not above 0 is taken as 555 nm.
std::string ReportInterferogramImage(const TWavefrontResult& result, bool useFiltered, double wavelengthNm, int& width,
                                     int& height);

// 101 frequencies 0..1 with the theoretical and measured MTF (the views' MTF).
void PupilAutocorrelationMtf(const TWavefrontResult& result, bool useFiltered, double wavelengthNm,
                             TDoubleVector& frequency, TDoubleVector& theoretical, TDoubleVector& measured);
// The fullest pupil row within three rows of the middle: positions -1..1 across
// its pupil section and the map values (NaN in gaps), with their range.
void ReportHorizontalProfile(const TWavefrontResult& result, bool useFiltered, TDoubleVector& positions,
                             TDoubleVector& values, double& min, double& max);

// Vector drawing into a page's content string; rectangles by their lower-left
// corner, width and height in points.
void DrawColourBar(std::string& content, double min, double max, double x, double y, double w, double h);
void DrawReportMtfChart(std::string& content, const TDoubleVector& frequency, const TDoubleVector& theoretical,
                        const TDoubleVector& measured, double x, double y, double w, double h);
void DrawReportProfileChart(std::string& content, const TDoubleVector& positions, const TDoubleVector& values,
                            double min, double max, double x, double y, double w, double h);
