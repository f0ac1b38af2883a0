// PSF and MTF of a result's wavefront map: the numbers the PSF and MTF views
// draw and the full-frame analysis reads per star.
//
// The PSF is |FFT of the pupil function|^2 on a square grid of N = 512..2048
// samples (eight times the map's larger side, as a power of two), zero frequency
// at sample (N/2, N/2), normalised to a peak of 1. The MTF is the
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
  TDoubleImage Psf;  // N x N, peak 1, zero frequency at (N/2, N/2)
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
// Aperture and focal length are accepted and not used: the PSF is in grid
// samples and the MTF over normalised frequency.
void ComputePsfAndMtf(const TWavefrontResult& result, bool useFiltered, double wavelengthNm, double apertureMm,
                      double focalLengthMm, TOpticalAnalysisData& data);
void ComputeMtf(const TWavefrontResult& result, bool useFiltered, double wavelengthNm, TDoubleVector& frequency,
                TDoubleVector& theoretical, TDoubleVector& measured);
