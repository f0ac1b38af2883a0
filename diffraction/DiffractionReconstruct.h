// The top of the multi-plane reconstruction: the positions checked against the
// discs, the pupil measured in them, the joint fit run through the noise-model
// passes (a gain estimated from the fit residuals when none was entered), the
// optional second pass with the measured pupil, the pupil amplitude from the
// even residual, and the plane-weight reliability check.
#pragma once

#include <functional>
#include <string>

#include "diffraction/DiffractionData.h"
#include "diffraction/DiffractionResults.h"
#include "roddier/RoddierTypes.h"

// ---- Noise-model passes ---------------------------------------------------

// Z(2,0) in nm that a focus offset of 1 mm produces for the pupil: 1e6 D^2 / (16 sqrt(3) f^2).
double DefocusPerMm(const TPupilModel& pupil);
// True for the gain/read-noise variance model or the Poisson-Gauss criterion.
bool UsesGainModel(const TDiffractionOptions& options);
// Enabled planes with no entered gain (Gain <= 0).
int CountPlanesWithoutGain(const TMeasurementPlaneArray& planes);
// The planes with the fit's gain 1/B and read noise sqrt(A)/B given to every
// enabled plane without an entered gain.
TMeasurementPlaneArray ApplyEstimatedGain(const TMeasurementPlaneArray& planes, const TNoiseFit& fit);
// The camera noise from differences of neighbouring pixels of the planes
// (diagnostic only; a plane that cannot be prepared makes it unusable).
TNoiseFit EstimateNoiseFromDifferences(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                                       const TDiffractionOptions& options);
std::string NoiseFitText(const TNoiseFit& fit);
// True when B moved by more than 5 %, or else A by more than 15 %.
bool NoiseFitChanged(const TNoiseFit& current, const TNoiseFit& next);
// The joint fit once, or, with EstimateGain, a gain model and planes without a
// gain: a background-noise fit, then up to two fits with the gain estimated from
// the residuals. Same arguments as CoreFit.
void NoiseModelPasses(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                      const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics);

// ---- Reliability check ----------------------------------------------------

// Over the planes off focus with a positive chi^2/nu: the largest above 100 and
// above 10 times the smallest.
bool OnePlaneDominates(const TDiffractionDiagnostics& diagnostics);
// RMS of the fitted astigmatism (n = 2, m = +-2) in nm.
double AstigmatismMagnitude(const TDiffractionDiagnostics& diagnostics);
// Two refits with the weights beyond and before focus tripled; writes only
// ReliabilityChangeNm, Reliability and Warnings.
void ReliabilityCheck(const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                      const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics);

// The grading of the two wavefront changes (nm RMS without Z(2,0)): writes
// ReliabilityChangeNm and Reliability and adds the warning of a doubtful result.
void ApplyReliabilityVerdict(TDiffractionDiagnostics& diagnostics, double changeBeyondFocus, double changeInsideFocus,
                             TDiffractionVarianceModel variance);

// ---- Reconstruction pipeline ----------------------------------------------

// Masks discs of EdgeDefectPlaneRadius around every edge-defect point in each
// fitted plane; False (nothing changed) without defect points or with a point
// list that does not match the planes.
bool MaskEdgeDefectsInPlanes(TMeasurementPlaneArray& planes, const TDiffractionDiagnostics& diagnostics);
// The whole reconstruction. The caller's planes, pupil and options are not
// changed; a stop request raises EDiffractionCancelled and leaves the outputs
// incomplete (callers discard them); other failures raise with their sentence.
void Reconstruct(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                 const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics);
// A caller that will discard a reconstruction whose fits end in a certain way
// (the pair kernel refits a pair that one plane dominates) says so: when
// Discarded holds for the diagnostics of the last fit, the reliability check,
// whose refits change nothing but its own texts, is left out.
using TReconstructionDiscarded = std::function<bool(const TDiffractionDiagnostics& diagnostics)>;
void Reconstruct(TWavefrontResult& result, const TMeasurementPlaneArray& planes, const TPupilModel& pupil,
                 const TDiffractionOptions& options, TDiffractionDiagnostics& diagnostics,
                 const TReconstructionDiscarded& discarded);
