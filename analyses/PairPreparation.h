// The one preparation of an INTRA/EXTRA pair for its reconstruction, the same
// for every analysis that solves pairs: the discs centred by the pupil mapping
// (whole-pixel copies beside the centred crops), the geometric disc (a typed
// disc wins), the defocus (typed, else derived from that disc), the pupil mask,
// the pair geometry and, for the diffraction model, the raw frames about the
// discs' centres.
//
// The diffraction model reads the whole-pixel copies: each disc keeps the
// frame's own pixels and the part of a pixel by which a centre misses the
// pixel grid stays in that disc, where the model's own tilts of each plane
// place it. The SOR road reads the crops centred to a fraction of a pixel.
//
// What the callers legitimately differ in are options: the registration, a
// typed disc, where a disc is looked for in a large frame (a field star's
// detected centre), the turn of EXTRA. No Qt, no window.
#pragma once

#include <limits>
#include <string>

#include "analyses/PairAnalysis.h"
#include "imaging/ImageTypes.h"
#include "roddier/RoddierPupilGeometry.h"
#include "roddier/RoddierTypes.h"

struct TPairPreparationOptions {
  // The pupil mapping: method, registration on (off: both cut about one
  // common centre), the offset warning limit of the disc methods, and a crop
  // that follows the disc rather than the frame.
  TRegistrationMethod Method = TRegistrationMethod::rmDiscCentroid;
  bool Register = true;
  int MaxShiftPx = 40;
  bool CropToDisc = true;
  // Magnification of each disc onto the crops (1: none). Other than 1, the
  // crops hold rescaled pixels and no whole-pixel copies are made.
  double PupilScaleIntra = 1, PupilScaleExtra = 1;
  double Obstruction = 0;  // ratio of diameters
  int DefocusSign = 1;
  // EXTRA as the camera recorded it, turned by 180 degrees before the mapping.
  bool RotateExtra180 = false;
  // A typed disc diameter in px; 4 or less: the discs' geometric diameter,
  // measured on the centred crops.
  double DiscDiameterPx = 0;
  // Where each disc is looked for in a large frame (EXTRA's in the frame as
  // recorded): a square of WindowSide px cut on whole pixels about the point,
  // pixels beyond the frame 0. WindowSide 0: the whole frames.
  int WindowSide = 0;
  double IntraX = std::numeric_limits<double>::quiet_NaN();
  double IntraY = std::numeric_limits<double>::quiet_NaN();
  double ExtraX = std::numeric_limits<double>::quiet_NaN();
  double ExtraY = std::numeric_limits<double>::quiet_NaN();
};

// A prepared pair. It owns the images the reconstruction reads (and the
// mapping's surround points at the caller's frames): it is neither copied nor
// moved, and it must not outlive the frames it was prepared from.
struct TPairPreparation {
  TPairPreparation() = default;
  TPairPreparation(const TPairPreparation&) = delete;
  TPairPreparation& operator=(const TPairPreparation&) = delete;

  TPupilMappingResult Mapping;
  // Disc centres in the frames' pixels (EXTRA's in the frame as recorded).
  double IntraCentreX = 0, IntraCentreY = 0, ExtraCentreX = 0, ExtraCentreY = 0;
  // The disc of the mask and the geometry, and what each crop measured
  // (geometric edge; 0 where a measurement failed).
  double DiscDiameterPx = 0;
  double IntraDiscPx = 0, ExtraDiscPx = 0;
  bool DiscTyped = false;
  // With a typed disc that the crops measure otherwise: both diameters, else empty.
  std::string DiscNote;
  TByteMask Mask;
  TInstrumentParams Instrument;  // the caller's, with the defocus the geometry used
  TPairGeometry Geometry;
  // The reconstruction's view of it all (pointers into this record).
  TPreparedPair Pair;
  // The squares cut about a field star's discs (EXTRA's turned when asked),
  // or the turned EXTRA frame: what the mapping read.
  TDoubleImage IntraWindow, ExtraWindow;
};

// Prepares the pair; raises with the sentence of the failing step (the
// mapping's, "The specified disc does not fit inside the analyzed image. ...",
// the geometry's refusal, or "The defocused disc could not be measured." when
// no disc was typed and neither crop gave one).
void PreparePair(const TDoubleImage& intra, const TDoubleImage& extra, const TInstrumentParams& instrument,
                 const TPairPreparationOptions& options, TPairPreparation& prepared);

// The square of Side px of a frame whose centre pixel lies nearest (X, Y) (the
// centre of an even side lies half a pixel up and left of the middle), copied
// pixel for pixel; pixels beyond the frame are 0. X0 and Y0 receive the frame
// position of the square's first pixel.
TDoubleImage CutWholePixelWindow(const TDoubleImage& frame, double x, double y, int side, int& x0, int& y0);
