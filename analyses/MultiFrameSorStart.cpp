/*
 * Wraps two measurement planes as frames, runs them through the multi-frame analysis with fixed
 * options and reports whether the resulting pair was accepted.
 */
#include "analyses/MultiFrameSorStart.h"

#include <cmath>

#include "analyses/MultiFrameUnit.h"

bool SolveSorStartPair(const TMeasurementPlane& intra, const TMeasurementPlane& extra,
                       const TInstrumentParams& instrument, double obstruction, int order, TWavefrontResult& combined) {
  TRoddierFrameArray frames;
  const TMeasurementPlane* sides[2] = {&intra, &extra};
  for (int side = 0; side < 2; ++side) {
    TRoddierFrame frame;
    InitRoddierFrame(frame);
    frame.Side = side;
    frame.FileName = sides[side]->Name;
    frame.Image = sides[side]->Image;
    frame.DefocusAbsMm = std::fabs(sides[side]->PositionMm);
    // Both planes get a positive defocus, so only Side tells INTRA from EXTRA.
    frame.DefocusMm = frame.DefocusAbsMm;
    AppendRoddierFrame(frames, frame);
  }
  TMultiFrameOptions m;
  DefaultMultiFrameOptions(m);
  m.Model = mfmSOR;
  m.AutoModelByAsymmetry = false;
  m.ZernikeOrder = order;
  m.RotateExtra180 = true;
  // Lets planes at unequal distances form a pair.
  m.PairingMode = pmAllowAsymmetric;
  m.AutoCollimation = false;
  // No term is removed, so the start keeps tilt and defocus too.
  m.RemoveTilt = m.RemoveDefocus = m.RemoveComa = m.RemoveAstigmatism = m.RemoveSpherical = false;
  TRoddierPairResultArray pairs;
  TMultiFrameStatistics statistics;
  RunMultiFrameAnalysisWith(TSorPairSolve(), frames, instrument, 0.0, obstruction, 1, m, pairs, combined, statistics);
  return !pairs.empty() && pairs.front().Used;
}
