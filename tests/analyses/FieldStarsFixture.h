// The stars of a generator field as the analysis finds them: detected and
// matched with the default options, each tied to the generator's star it is.
#pragma once

#include <cmath>
#include <vector>

#include "analyses/FullFrameUnit.h"
#include "synth/SynthFullFrame.h"

// TruthOf receives, per matched star, the index of the generator's star whose
// INTRA centre lies within a pixel of it (-1 when none does).
inline TFullFrameStarArray MatchedFieldStars(const TSynthFullFrame& f, std::vector<int>& truthOf) {
  TFullFrameDetectionOptions o;
  DefaultDetectionOptions(o);
  TFullFrameDetectionArray intra, extra;
  DetectStarDiscs(f.Intra, o, intra);
  DetectStarDiscs(f.Extra, o, extra);
  TFullFrameStarArray stars;
  double sx = 0, sy = 0;
  MatchFieldStars(intra, extra, f.Intra.Width(), f.Intra.Height(), o, stars, sx, sy);
  truthOf.assign(stars.size(), -1);
  for (std::size_t i = 0; i < stars.size(); ++i)
    for (std::size_t k = 0; k < f.Stars.size(); ++k)
      if (std::hypot(stars[i].IntraX - f.Stars[k].IntraX, stars[i].IntraY - f.Stars[k].IntraY) < 1.0)
        truthOf[i] = static_cast<int>(k);
  return stars;
}
