#include "roddier/RoddierPairChecks.h"

#include <algorithm>
#include <cctype>
#include <cmath>

#include "imaging/TextFormat.h"

namespace {

std::string Upper(std::string s) {
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The word stands alone: "INTRA", "intra 2", "Vega-EXTRA", not "INTRAFOCAL" ... nor "EXTRAS".
bool HoldsWord(const std::string& upper, const std::string& word) {
  for (std::string::size_type p = upper.find(word); p != std::string::npos; p = upper.find(word, p + 1)) {
    const bool before = p == 0 || !std::isalnum(static_cast<unsigned char>(upper[p - 1]));
    const std::string::size_type end = p + word.size();
    const bool after = end >= upper.size() || !std::isalpha(static_cast<unsigned char>(upper[end]));
    if (before && after) return true;
  }
  return false;
}

}  // namespace

std::string DiscFocusOffsetWarning(double intraDiscPx, double extraDiscPx, double fNumber, double pixelUm,
                                   double tolerance) {
  if (!(intraDiscPx > 0) || !(extraDiscPx > 0) || !std::isfinite(intraDiscPx) || !std::isfinite(extraDiscPx))
    return std::string();
  const double ratio = intraDiscPx / extraDiscPx;
  // The larger disc against the smaller: either side may be the far one.
  if (!(std::max(ratio, 1 / ratio) - 1 > tolerance)) return std::string();
  std::string text =
      Fmt("the INTRA disc measures %.1f px and the EXTRA disc %.1f px (D_I/D_E = %.3f, the larger more than %.0f %% "
          "above the smaller): the planes were not equally far from the focus",
          intraDiscPx, extraDiscPx, ratio, 100 * tolerance);
  // A disc of diameter d lies d x N x pixel from the focus (the cone of the beam).
  if (fNumber > 0 && pixelUm > 0 && std::isfinite(fNumber) && std::isfinite(pixelUm)) {
    const double intraMm = intraDiscPx * fNumber * pixelUm / 1000, extraMm = extraDiscPx * fNumber * pixelUm / 1000;
    text += Fmt(" (INTRA %.2f mm, EXTRA %.2f mm from it: focus missed by %.2f mm)", intraMm, extraMm,
                std::fabs(intraMm - extraMm) / 2);
  }
  // The edge's transverse spherical aberration widens one disc and narrows the
  // other just as a missed focus does; the discs alone cannot tell them apart.
  text += ", unless a strong spherical aberration moves the two disc edges apart (it widens one disc and narrows the "
          "other alike) - the pair is solved as if both were at the same distance; refocus midway between the planes, "
          "or enter each plane's own distance";
  return text;
}

std::string FitsHeaderSide(const TFitsHeader& header) {
  for (const std::string& value : {header.ObjectName, header.FilterName}) {
    const std::string u = Upper(value);
    const bool intra = HoldsWord(u, "INTRA"), extra = HoldsWord(u, "EXTRA");
    if (intra != extra) return intra ? "INTRA" : "EXTRA";
  }
  return std::string();
}

std::string SwappedPairHeaderWarning(const TFitsHeader& intra, const TFitsHeader& extra, int defocusSign) {
  if (defocusSign < 0) return std::string();  // the sign was set for a swapped pair already
  const std::string si = FitsHeaderSide(intra), se = FitsHeaderSide(extra);
  if (si != "EXTRA" && se != "INTRA") return std::string();
  std::string which;
  if (si == "EXTRA") which = "the INTRA file's header says EXTRA";
  if (se == "INTRA") which += (which.empty() ? "" : " and ") + std::string("the EXTRA file's header says INTRA");
  return which + ": INTRA and EXTRA swapped? Every sign of the map would be flipped - load them the other way round "
                 "or set the defocus sign to -1";
}
