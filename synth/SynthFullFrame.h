// Synthetic full-field frames: many defocused stars, each with its own
// wavefront, pasted into a noisy sky at known places.
//
// Every star is one pair of the independent star generator (SynthStar), made
// on a small tile without noise and added into the two frames; the EXTRA tile
// is the one a camera records (point-reflected through the star's axis). The
// EXTRA frame is displaced against INTRA by a common shift, as a focuser
// moving the camera does. Sky, photon noise (Gaussian approximation) and read
// noise are added over the whole frame, which is then stored as 16-bit counts.
//
// The field aberrations are those of third-order (Seidel) theory for a star
// at field vector h: its offset from the frame centre in the focal plane over
// the frame's half diagonal, so that |h| is proportional to the field angle and
// the corners lie at |h| = 1, with t the angle of h (x right, y down):
//   coma         W = C |h| rho^3 cos(theta - t):  (3,1) = C hx, (3,-1) = C hy
//   astigmatism  W = A |h|^2 rho^2 cos 2(theta - t):
//                (2,2) = A (hx^2 - hy^2), (2,-2) = 2 A hx hy
//   spherical    (4,0) = S everywhere.
// Coma thus points radially and grows with |h|, astigmatism has its axis
// radial and grows with |h|^2; the corners get C, A, S at |h| = 1.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "imaging/ImageTypes.h"
#include "synth/SynthStar.h"

struct TSynthFieldStar {
  // Where the star stands on the INTRA frame: its offset from the centre over
  // the half width and over the half height (-1 and +1 at the edges).
  double PlaceX = 0, PlaceY = 0;
  double Brightness = 1;  // multiplies the peak level
};

struct TSynthFullFrameOptions {
  int Width = 2048;
  int Height = 1536;
  int ExtraWidth = 0;  // 0: the same as INTRA
  int ExtraHeight = 0;
  TSynthOptics Optics;                                       // the defocus sets the disc size
  std::vector<TSynthFieldStar> Stars;                        // empty: the twelve stars of DefaultFieldStars
  double ShiftX = 23.4, ShiftY = -14.7;                      // EXTRA position minus INTRA position, px
  double ComaNm = 35, AstigmatismNm = 50, SphericalNm = 15;  // at |h| = 1
  double PeakLevel = 3000;                                   // counts above the sky at a star's brighter disc
  double SkyLevel = 500;
  double ReadNoise = 8;
  bool Noise = true;
  std::uint64_t Seed = 7;
};

struct TSynthFieldStarTruth {
  double IntraX = 0, IntraY = 0, ExtraX = 0, ExtraY = 0;  // disc centres, px
  double FieldX = 0, FieldY = 0, FieldRadius = 0;         // the field vector h and |h|
  double DiscRadiusPx = 0;                                // geometric
  std::vector<TSynthZernikeTerm> Terms;
  TSynthWavefrontModel Wavefront;
};

struct TSynthFullFrame {
  TDoubleImage Intra, Extra;
  std::vector<TSynthFieldStarTruth> Stars;
  TSynthOptics Optics;
  TSynthFullFrameOptions Options;
};

// Twelve stars spread over the field from near the centre to the corners.
std::vector<TSynthFieldStar> DefaultFieldStars();
// The optics of the default frame: 200 mm f/5, 3.76 um pixels, 1.4 mm defocus (a 74 px disc).
TSynthOptics DefaultFullFrameOptics();
// The terms of a star at field vector (hx, hy).
std::vector<TSynthZernikeTerm> SynthFieldTerms(const TSynthFullFrameOptions& options, double hx, double hy);
TSynthFullFrame GenerateSynthFullFrame(const TSynthFullFrameOptions& options);
// The default frame pair (twelve stars, 2048 x 1536), made once per test program.
const TSynthFullFrame& DefaultSynthFullFrame();
// A set file of the optics (no obstruction, binning 1, SOR) whose two images
// are Intra and Extra, for Method "pair" or "fullframe"; FullFrameLines
// (CR LF separated Key=Value lines) make its FullFrame section when not empty.
std::string SynthSetFileText(const TSynthOptics& optics, const std::string& intra, const std::string& extra,
                             const std::string& method, const std::string& fullFrameLines);
