// Coma and astigmatism of the solved field stars as magnitudes and directions
// (see FullFrameUnit.h).
#include <algorithm>
#include <cmath>

#include "analyses/FullFrameUnit.h"

namespace {

// Turns the cosine and sine coefficients of a mode into one magnitude and one direction, for each
// solved star. FieldAberrations reads the pairs through ModeValueNm, which gives 0 for a missing
// mode, and hands them to AberrationVector.
constexpr double kPi = 3.14159265358979323846;

double ModeValueNm(const TWavefrontResult& r, int n, int m) {
  for (const auto& z : r.Coefficients)
    if (z.N == n && z.M == m) return z.ValueNm;
  return 0;
}

}  // namespace

double FieldScalePx(int width, int height) {
  const double cx = std::max((width - 1) / 2.0, 1.0);
  const double cy = std::max((height - 1) / 2.0, 1.0);
  return std::hypot(cx, cy);
}

void AberrationVector(double cosineNm, double sineNm, int angularOrder, double& magnitudeNm, double& angleDeg) {
  const int m = std::max(1, angularOrder);
  magnitudeNm = std::hypot(cosineNm, sineNm);
  angleDeg = 0;
  // A zero vector has no direction and reports angle 0; an infinite magnitude becomes NaN.
  if (!std::isfinite(magnitudeNm) || !(magnitudeNm > 0)) {
    if (!std::isfinite(magnitudeNm)) magnitudeNm = std::nan("");
    return;
  }
  const double period = 360.0 / m;
  // Dividing by the order gives the axis: cosine 0 and sine -10 at order 2 give -90 / 2 = -45,
  // wrapped to 135.
  double a = std::atan2(sineNm, cosineNm) * 180.0 / kPi / m;  // -period/2 .. period/2
  if (a < 0) a += period;
  // A tiny negative angle can round up to the full period when it is added.
  if (a >= period) a -= period;
  angleDeg = a;
}

TFieldAberrationArray FieldAberrations(const TFullFrameStarArray& stars) {
  TFieldAberrationArray out;
  for (std::size_t i = 0; i < stars.size(); ++i) {
    const TFullFrameStar& s = stars[i];
    if (s.State != kStarSolved) continue;
    TFieldAberration a;
    a.StarIndex = static_cast<std::int32_t>(i);
    a.FieldX = s.FieldX;
    a.FieldY = s.FieldY;
    a.FieldRadius = s.FieldRadius;
    AberrationVector(ModeValueNm(s.Result, 3, 1), ModeValueNm(s.Result, 3, -1), 1, a.ComaNm, a.ComaAngleDeg);
    AberrationVector(ModeValueNm(s.Result, 2, 2), ModeValueNm(s.Result, 2, -2), 2, a.AstigmatismNm,
                     a.AstigmatismAngleDeg);
    out.push_back(a);
  }
  return out;
}
