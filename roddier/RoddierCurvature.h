// The curvature source of the intensity-transport equation: on every mask pixel
// the normalised intensity difference of the registered INTRA and EXTRA images,
// 0 elsewhere, with one of three disc-edge modes (legacy; folding of the light
// just outside the mask back onto the edge; folding plus replacement of
// irregular edge sectors).
//
// The edge switches are process-wide and read under a lock; a source takes one
// snapshot of them at its start. The report of a folded source is returned to
// the caller and also published as the process-wide SOREdgeReport.
#pragma once

#include <string>

#include "imaging/ImageTypes.h"
#include "roddier/RoddierCropSurround.h"
#include "roddier/RoddierTypes.h"

// The disc-edge switches.
struct TSorEdgeSettings {
  bool Fold = true;     // false: legacy source
  bool Robust = true;   // with folding: replace irregular edge sectors
  bool Inner = true;    // with folding: fold at the obstruction edge too
  double MarginPx = 0;  // outer edge band; <= 0: max(10, 0.15 x outer radius)
};

TSorEdgeSettings SorEdgeSettings();
void SetSorEdgeSettings(const TSorEdgeSettings& settings);
bool SOREdgeFold();
void SetSOREdgeFold(bool on);
bool SOREdgeRobust();
void SetSOREdgeRobust(bool on);
bool SOREdgeInner();
void SetSOREdgeInner(bool on);
double SOREdgeMarginPx();
void SetSOREdgeMarginPx(double px);
// The disc-edge selector: 0 legacy, 1 folding, 2 robust.
TSorEdgeMode CurrentSorEdgeMode();
void SetSorEdgeMode(TSorEdgeMode mode);
// Applies the values of RODDIER_SOR_EDGE and RODDIER_SOR_EDGE_INNER (each may
// be empty = unset).
void ApplySorEdgeEnvironment(const std::string& edgeValue, const std::string& innerValue);

// Report of the last folded source; empty after a legacy one.
std::string SOREdgeReport();
void SetSOREdgeReport(const std::string& report);

// The surrounds, when given, are the squares the crops were cut from: the
// background levels are taken over them (see ClippedBackground).
void LegacyCurvatureSignal(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                           TDoubleImage& source, const TCropSurround* intraSurround = nullptr,
                           const TCropSurround* extraSurround = nullptr);
// Folded source with the given switches; Report receives the fold report. Does
// not touch the process-wide report.
void FoldedCurvatureSignalWith(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                               const TSorEdgeSettings& settings, TDoubleImage& source, std::string& report,
                               const TCropSurround* intraSurround = nullptr,
                               const TCropSurround* extraSurround = nullptr);
// Folded source with the process-wide switches; publishes the report.
void FoldedCurvatureSignal(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                           TDoubleImage& source);
// Checks the pair, then builds the source of the current edge mode (legacy
// empties the report). Report, when given, receives this source's report.
void BuildCurvatureSource(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                          TDoubleImage& source, std::string* report = nullptr);
// The mode selection alone with explicit switches, no pair check and nothing
// published: the building block of the two above and of the pair solve.
void CurvatureSourceWith(const TDoubleImage& intra, const TDoubleImage& extra, const TByteMask& mask,
                         const TSorEdgeSettings& settings, TDoubleImage& source, std::string& report,
                         const TCropSurround* intraSurround = nullptr, const TCropSurround* extraSurround = nullptr);
