// PSF and MTF of a result's wavefront map: the numbers the PSF and MTF views
// draw and the full-frame analysis reads per star.
//
// The PSF is |FFT of the pupil function|^2 on a square grid of N = 512..2048
// samples (eight times the map's larger side, as a power of two). The record
// keeps its central square of min(N, 384) samples, the most a picture shows
// (PsfCropSquare at zoom 1), zero frequency at the square's sample
// (side/2, side/2), normalised to the square's peak of 1; only those samples
// of the N x N transform are computed, as direct sums over the pupil. The MTF is the
// autocorrelation of the pupil function along the two image axes for 101
// normalised frequencies (1 = the cutoff of the pupil's diameter); the
// theoretical curve is the same autocorrelation without the phase.
#pragma once

#include "imaging/ImageTypes.h"
#include "roddier/RoddierTypes.h"

// The map a view shows: FilteredMap when asked for and it has RawMap's size
// (and at least one column), else RawMap.
const TDoubleImage& ChosenResultMap(const TWavefrontResult& result, bool useFiltered);

struct TOpticalAnalysisData {
  TDoubleImage Psf;  // the central PsfShownSide(N) square, peak 1, zero frequency at (side/2, side/2)
  TDoubleVector MtfFrequency;
  TDoubleVector MtfTheoretical;
  TDoubleVector MtfMeasured;
  int GridSize = 0;
  int MapWidth = 0;
  int MapHeight = 0;
  bool Valid = false;
};

void ClearOpticalAnalysis(TOpticalAnalysisData& data);
// A copy of the map a view shows (the filtered map when asked for and of the raw
// map's size, else the raw map).
void SelectResultMap(TDoubleImage& map, const TWavefrontResult& result, bool useFiltered);
// The side of the PSF grid for a map of w x h samples.
int PsfGridSize(int mapWidth, int mapHeight);
// |FFT|^2 of the pupil function of map inside mask, centred on an n x n grid,
// not normalised. The building block of ComputePsfAndMtf.
TDoubleImage PupilPsf(const TDoubleImage& map, const TByteMask& mask, double wavelengthNm, int n);
// The side of the PSF square a picture can show, for a grid of side N.
constexpr int kPsfShownSide = 384;
int PsfShownSide(int gridSize);
// The central Side x Side samples (Side even, at most N) of PupilPsf(map,
// mask, wavelength, N), equal to rounding: separable direct sums over the
// pupil's bounding box for those frequencies only, on the caller's thread
// (it starts no thread and needs no lock, so any thread may call it): what a
// picture shows at a fraction of the whole grid's cost and memory.
TDoubleImage PupilPsfCentre(const TDoubleImage& map, const TByteMask& mask, double wavelengthNm, int n, int side);
// Aperture and focal length are accepted and not used: the PSF is in grid
// samples and the MTF over normalised frequency.
void ComputePsfAndMtf(const TWavefrontResult& result, bool useFiltered, double wavelengthNm, double apertureMm,
                      double focalLengthMm, TOpticalAnalysisData& data);
void ComputeMtf(const TWavefrontResult& result, bool useFiltered, double wavelengthNm, TDoubleVector& frequency,
                TDoubleVector& theoretical, TDoubleVector& measured);
// The record's MTF part only (valid, no PSF, grid size 0): for callers that
// read MTF figures and show no PSF. Needs no transform, so any thread may
// call it. Raises what ComputeMtf raises (the record then stays reset).
void ComputeMtfRecord(const TWavefrontResult& result, bool useFiltered, double wavelengthNm,
                      TOpticalAnalysisData& data);
