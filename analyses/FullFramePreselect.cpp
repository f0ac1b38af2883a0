// The preselection of field stars: a few stars spread along one line across
// the field. The first is the star nearest to the centre and to the line, the
// second its partner on the other side, and every further one fills the
// widest gap along the line with a star close to it.
#include <algorithm>
#include <cmath>
#include <string>
#include <vector>

#include "analyses/FullFrameUnit.h"
#include "imaging/KelvoErrors.h"
#include "imaging/TextFormat.h"

namespace {

// Picks the stars to analyse and marks them in the star array itself. PreselectFieldStars scales
// positions to -1..1, splits them into a part along and a part across the chosen line, and ranks
// the candidates in a separate list. From then on it works with positions in that sorted list, and
// goes back to the star array through StarIndex just at the end.
constexpr double kSqrt2 = 1.4142135623730951;

// The exchange sort of the selection: position i is compared with every later
// position in turn and swapped when the later key is strictly smaller, which
// fixes the order of equal keys.
template <class T, class Key>
void ExchangeSort(std::vector<T>& v, Key key) {
  // Not a stable sort: keys 2a, 2b, 1 come out as 1, 2b, 2a. Another algorithm could order ties
  // differently and so select other stars.
  for (std::size_t i = 0; i + 1 < v.size(); ++i)
    for (std::size_t j = i + 1; j < v.size(); ++j)
      if (key(v[j]) < key(v[i])) std::swap(v[i], v[j]);
}

}  // namespace

std::string PreselectDirectionName(int direction) {
  switch (direction) {
    case 1: return "Vertical";
    case 2: return "Diagonal (\\)";
    case 3: return "Diagonal (/)";
    default: return "Horizontal";
  }
}

// Maps the frame centre to 0 and the edges to -1 and 1: for a size of 101, pixel 75 gives (75 -
// 50) / 50 = 0.5. The EXTRA size stands in when the INTRA size is 1 or less.
double NormalisedFieldCoordinate(double v, int intraSize, int extraSize) {
  const int size = intraSize > 1 ? intraSize : extraSize;
  const double c = (size - 1) / 2.0;
  if (!(c > 0)) return 0;
  return std::clamp((v - c) / c, -1.0, 1.0);
}

// Halving the diagonal sum keeps along within -1..1, while dividing by the root of 2 makes across
// the true distance from the line.
void StarAlongAcross(double x, double y, int direction, double& along, double& across) {
  switch (direction) {
    case 1:
      along = y;
      across = x;
      break;
    case 2:
      along = (x + y) * 0.5;
      across = (y - x) / kSqrt2;
      break;
    case 3:
      along = (x - y) * 0.5;
      across = (x + y) / kSqrt2;
      break;
    default:
      along = x;
      across = y;
      break;
  }
}

void PreselectFieldStars(TFullFrameStarArray& stars, int intraWidth, int intraHeight, int extraWidth, int extraHeight,
                         const std::string& maxStarsText, int direction) {
  // Every star starts over as a candidate, so an earlier selection leaves no trace.
  for (TFullFrameStar& s : stars) {
    s.Selected = false;
    s.State = kStarCandidate;
    s.Status = "candidate";
  }
  long long parsed = 0;
  // Text that is no number, or one beyond 32 bits, means 20 stars; zero and negative numbers mean
  // 1.
  int n = TryParseInt(maxStarsText, parsed) && parsed <= 2147483647LL ? static_cast<int>(std::max(parsed, 1LL)) : 20;
  if (direction < 0 || direction >= kPreselectDirectionCount) direction = 0;

  std::vector<TStarPriority> cand;
  for (std::size_t i = 0; i < stars.size(); ++i) {
    if (stars[i].State != kStarCandidate) continue;
    TStarPriority p;
    p.StarIndex = static_cast<std::int32_t>(i);
    const double fx = NormalisedFieldCoordinate(stars[i].IntraX, intraWidth, extraWidth);
    const double fy = NormalisedFieldCoordinate(stars[i].IntraY, intraHeight, extraHeight);
    StarAlongAcross(fx, fy, direction, p.Along, p.Across);
    // Being off the line weighs far more than being off centre: 0.1 across costs 0.3, as much as
    // 0.86 along.
    p.Priority = 0.35 * std::fabs(p.Along) + 3 * std::fabs(p.Across);
    cand.push_back(p);
  }
  if (cand.empty()) return;
  ExchangeSort(cand, [](const TStarPriority& p) { return p.Priority; });
  n = std::min(n, static_cast<int>(cand.size()));

  std::vector<int> chosen = {0};
  std::vector<bool> listed(cand.size(), false);
  listed[0] = true;
  if (n > 1) {
    int best = -1;
    double bestCost = 0;
    for (int i = 1; i < static_cast<int>(cand.size()); ++i) {
      // Looks for the mirror image of the first star: with that at 0.2, a star at -0.2 on the line
      // costs 0. As n is capped at the candidate count, a second star exists here.
      const double c = std::fabs(cand[i].Along + cand[0].Along) + 2 * std::fabs(cand[i].Across);
      if (best < 0 || c < bestCost) {
        best = i;
        bestCost = c;
      }
    }
    chosen.push_back(best);
    listed[best] = true;
  }
  // Even spacing of n stars over the length of 2: five stars give 0.5.
  const double step = static_cast<float>(2.0f / static_cast<float>(std::max(1, n - 1)));
  while (static_cast<int>(chosen.size()) < n) {
    // The neighbour search below relies on this order: the last smaller entry is the nearest lower
    // star, the first larger one the nearest upper.
    ExchangeSort(chosen, [&](int k) { return cand[k].Along; });
    int best = -1;
    double bestCost = 0;
    for (int k = 0; k < static_cast<int>(cand.size()); ++k) {
      if (listed[k]) continue;
      const double a = cand[k].Along;
      bool hasLower = false, hasUpper = false;
      double lower = -1, upper = 1;
      for (int c : chosen)
        if (cand[c].Along < a) {
          lower = cand[c].Along;
          hasLower = true;
        }
      for (int c : chosen)
        if (cand[c].Along > a) {
          upper = cand[c].Along;
          hasUpper = true;
          break;
        }
      double target;
      if (hasLower && hasUpper)
        target = (lower + upper) / 2;
      else if (!hasLower)
        target = upper - step;
      else
        target = lower + step;
      // Wide gaps lower the cost. With stars at -0.5 and 0.5 and step 0.5, a star at 0 on the line
      // costs -1.6 * 1 = -1.6, while one at 0.9 costs 0.135 + 0.085 - 0.8 = -0.58, so the middle
      // is filled first.
      const double cost =
          0.15 * std::fabs(a) + 0.85 * std::fabs(a - target) + 3.2 * std::fabs(cand[k].Across) - 1.6 * (upper - lower);
      if (best < 0 || cost < bestCost) {
        best = k;
        bestCost = cost;
      }
    }
    if (best < 0) break;
    chosen.push_back(best);
    listed[best] = true;
  }
  for (int c : chosen) {
    TFullFrameStar& s = stars[cand[c].StarIndex];
    s.Selected = true;
    s.State = kStarSelected;
    s.Status = "selected";
  }
  int count = 0;
  for (const TFullFrameStar& s : stars) count += s.Selected ? 1 : 0;
  if (count > n) throw EKelvoError(FmtC("Internal selection error: selected %d stars, maximum is %d.", count, n));
}
