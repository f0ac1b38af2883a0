// The program's instrument record for a generator's optics.
#pragma once

#include "roddier/RoddierTypes.h"
#include "synth/SynthStar.h"

inline TInstrumentParams SynthInstrument(const TSynthOptics& o) {
  TInstrumentParams in;
  in.ApertureMm = o.ApertureMm;
  in.FocalLengthMm = o.FocalLengthMm;
  in.PixelSizeUm = o.PixelSizeUm;
  in.Binning = o.Binning;
  in.WavelengthNm = o.WavelengthNm;
  in.DefocusMm = o.DefocusMm;
  return in;
}
