// The entry of the DM mode of every pair analysis (the main window's pair, each
// pair of the multi-frame analysis, each star of the full-frame analysis, each
// colour channel of the chromatic analysis). The caller packs the raw frames
// with their disc centres (SetPairRawImages), then hands the prepared pair (the
// registered, centred, equally sized crops and their pupil mask) to
// RunPairAnalysis, which runs the DM pair fit or, for PairKernel 1, the
// multi-plane joint fit of the pair.
#pragma once

#include <string>

#include "diffraction/DiffractionData.h"
#include "diffraction/RoddierDm.h"
#include "imaging/ImageTypes.h"
#include "roddier/RoddierTypes.h"

// The raw (uncropped) frames of one pair for the multi-plane pair kernel. The
// images are the caller's, not copied: they must outlive the analysis of the pair.
struct TPairRawImages {
  bool Enabled = false;  // both frames non-empty and a pixel size above 0
  const TDoubleImage* IntraImage = nullptr;
  const TDoubleImage* ExtraImage = nullptr;
  double IntraCentreX = 0.0;  // px of the raw frame; NaN = find by centroid
  double IntraCentreY = 0.0;
  double ExtraCentreX = 0.0;  // of the raw (unrotated) EXTRA frame
  double ExtraCentreY = 0.0;
  double PixelSizeUm = 0.0;  // camera pixel times binning
};

// "multi-plane joint fit" for 1, "DM (pair)" for any other value.
std::string PairMethodName(int kernel);
// Not enabled, no images, pixel size 0, the four centres NaN.
void InitPairRawImages(TPairRawImages& raw);
// Never fails; a NaN pixel size leaves the record disabled.
void SetPairRawImages(TPairRawImages& raw, const TDoubleImage& intra, const TDoubleImage& extra, double intraCentreX,
                      double intraCentreY, double extraCentreX, double extraCentreY, double pixelSizeUm);

// Centre (column, row) of the bright disc of a raw frame: the centroid of the
// excess over the half-way level between the smallest and the largest pixel;
// the geometric centre for a flat frame.
void DiscCentroid(const TDoubleImage& image, double& centreX, double& centreY);

// The kernel's reconstruction options: the defaults with the gain/read-noise
// model, the measurements in the discs in scale mode, the second pass, the
// amplitude passes and the reliability check, each of which a
// RODDIER_MP_KERNEL_* variable (read at every call, exact value only) turns
// back; the order and the five remove flags from Options.
void PairKernelPreset(TDiffractionOptions& preset, const TAdvancedOptions& options);

// The pair as a two-plane multi-plane reconstruction: one plane cut around
// each disc (from the raw frames when Raw is enabled, else from the prepared
// crops), a fixed option preset (RODDIER_MP_KERNEL_* switches, read at every
// call), the fitted modes on the prepared pair's own mask. Raises before any
// work on a pair of unequal sizes, a disc radius of 2 px or less or an unknown
// defocus; a stop request or a failed fit raises with its own sentence and
// leaves Result as it was. SorStart solves the joint fit's SOR start (empty:
// the fit starts without one); it must not reach this kernel again.
void RunPairKernel(TWavefrontResult& result, const TDoubleImage& intraCrop, const TDoubleImage& extraCrop,
                   const TByteMask& mask, const TInstrumentParams& instrument, const TPairGeometry& geometry,
                   const TAdvancedOptions& options, const TPairRawImages& raw, TAdvancedDiagnostics& diagnostics,
                   const TSorPairSolve& sorStart = TSorPairSolve());

// Empties the texts of Diagnostics, then runs the road Options.PairKernel
// chooses; Result and Diagnostics are filled by that road, whose exceptions pass
// to the caller with their own messages. SorStart goes to the kernel's joint fit.
void RunPairAnalysis(TWavefrontResult& result, const TDoubleImage& intraCrop, const TDoubleImage& extraCrop,
                     const TByteMask& mask, const TInstrumentParams& instrument, const TPairGeometry& geometry,
                     const TAdvancedOptions& options, const TPairRawImages& raw, TAdvancedDiagnostics& diagnostics,
                     const TSorPairSolve& sorStart = TSorPairSolve());
