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
// What the callers legitimately differ in are options: the registration and
// its crop, a typed disc, the rule that gives the mask its disc, where a disc
// is looked for in a large frame (a field star's detected centre), the turn of
// EXTRA, a mapping the user made before (the window registers when asked and
// shows the crops before anything is solved). No Qt, no window.
#pragma once

#include <limits>
#include <string>

#include "analyses/PairAnalysis.h"
#include "imaging/ImageTypes.h"
#include "roddier/RoddierPupilGeometry.h"
#include "roddier/RoddierTypes.h"

// Which disc the mask and the geometry take.
enum class TPairDiscRule {
  // One disc for the pair: the typed one, else the mean of the geometric discs
  // the crops measure (the larger where one fails). The mask may reach to half
  // a pixel from a crop's middle row or column end.
  pdrPair,
  // Each plane its own: its typed disc (in px of its frame, scaled with its
  // pupil), else the geometric disc its crop measures, else a threshold
  // estimate; the mask takes the mean of both and keeps a pixel from the
  // crop's border. The multi-frame analysis, whose frames carry discs of
  // their own, prepares its pairs so.
  pdrEachPlane,
};

// How far a preparation got: the step that raised, else ppsDone.
enum class TPairPreparationStep { ppsMapping, ppsDisc, ppsMask, ppsGeometry, ppsDone };

struct TPairPreparationOptions {
  // The pupil mapping: method, registration on (off: both cut about one
  // common centre), the offset warning limit of the disc methods, and a crop
  // that follows the disc rather than the frame.
  TRegistrationMethod Method = TRegistrationMethod::rmDiscCentroid;
  bool Register = true;
  int MaxShiftPx = 40;
  bool CropToDisc = true;
  // The correlation registration's sub-pixel search (radius in px, step).
  int SubPixelRadius = 1;
  double SubPixelStep = 0.05;
  // A mapping of these frames made before with these options: taken as it
  // stands (copied), nothing is mapped again. Its surround must point at the
  // caller's frames (a mapping made by PreparePair does).
  const TPupilMappingResult* MappedBefore = nullptr;
  // Stop once the discs are mapped: the crops, centres and surround only.
  bool MappingOnly = false;
  // Magnification of each disc onto the crops (1: none). Other than 1, the
  // crops hold rescaled pixels and no whole-pixel copies are made.
  double PupilScaleIntra = 1, PupilScaleExtra = 1;
  double Obstruction = 0;  // ratio of diameters
  int DefocusSign = 1;
  // EXTRA as the camera recorded it, turned by 180 degrees before the mapping.
  bool RotateExtra180 = false;
  TPairDiscRule DiscRule = TPairDiscRule::pdrPair;
  // pdrPair: a typed disc diameter in px; 4 or less: the discs' geometric
  // diameter, measured on the centred crops.
  double DiscDiameterPx = 0;
  // pdrEachPlane: each plane's typed disc in px of its frame, 0 when its crop
  // is measured (negative, or 4 or less but positive: refused).
  double IntraDiscTypedPx = 0, ExtraDiscTypedPx = 0;
  // Whether the defocus counts as entered: -1 the geometry's own word (a
  // defocus above 0), 0 derived, 1 entered. A defocus the caller derived from
  // the disc and passes on is no entry.
  int DefocusSpecified = -1;
  // Without registration: the pair kernel looks for the discs in the raw
  // frames itself (true), or cuts its planes about the common centre.
  bool KernelFindsUnregisteredDiscs = false;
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
  TPairPreparationStep Step = TPairPreparationStep::ppsMapping;
  // Disc centres in the frames' pixels (EXTRA's in the frame as recorded).
  double IntraCentreX = 0, IntraCentreY = 0, ExtraCentreX = 0, ExtraCentreY = 0;
  // The disc of the mask and the geometry, and what each crop measured
  // (geometric edge; 0 where a measurement failed).
  double DiscDiameterPx = 0;
  double IntraDiscPx = 0, ExtraDiscPx = 0;
  // pdrPair: the mean the crops measure (0: neither did). pdrEachPlane:
  // where each plane's disc came from (1 typed, 2 measured, 3 threshold
  // estimate, 4 edge-circle fit) and the measurement's sigma.
  double MeasuredDiscPx = 0;
  int IntraDiscSource = 0, ExtraDiscSource = 0;
  double IntraDiscSigmaPx = 0, ExtraDiscSigmaPx = 0;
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
// no disc was typed and neither crop gave one; with pdrEachPlane the disc and
// mask sentences of the multi-frame analysis). Prepared.Step then names the
// step, and what the steps before it made stays readable (the mapping, the
// discs, the mask and the geometry as far as they got).
void PreparePair(const TDoubleImage& intra, const TDoubleImage& extra, const TInstrumentParams& instrument,
                 const TPairPreparationOptions& options, TPairPreparation& prepared);

// The square of Side px of a frame whose centre pixel lies nearest (X, Y) (the
// centre of an even side lies half a pixel up and left of the middle), copied
// pixel for pixel; pixels beyond the frame are 0. X0 and Y0 receive the frame
// position of the square's first pixel.
TDoubleImage CutWholePixelWindow(const TDoubleImage& frame, double x, double y, int side, int& x0, int& y0);
