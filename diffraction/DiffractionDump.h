// Diagnostic dumps of a joint fit for inspection outside the program: per fit
// plane the prepared data, the scaled model and the residual as FITS images,
// and a text with the fitted geometry and coefficients.
#pragma once

#include <string>

#include "diffraction/DiffractionData.h"
#include "imaging/ImageTypes.h"

class TSolver;

// Appends the first 80 characters of Text, padded with blanks to 80.
void AddFitsCard(std::string& header, const std::string& text);
// A two-dimensional FITS image of doubles (BITPIX -64, rows top-down). Raises
// EKelvoError when the file cannot be written; an existing file is replaced
// only by a complete new one.
void WriteFitsImage(const std::string& fileName, const TDoubleImage& image);
// Writes plane<i>_data/model/residual.fits and geometry.txt into Folder
// (created when missing); Indices[i] is the caller's index of fit plane i.
void DumpPlanes(const std::string& folder, TSolver& solver, const TMeasurementPlaneArray& planes,
                const TIntArray& indices);
