/*
 * Gives the stages of a fit their common services: stopping, progress, timing and a few numeric
 * helpers. Stop and progress calls look up the run of the calling thread, so the fit code needs no
 * handle passed down. The timing log instead keeps one state for the whole process, set up by the
 * first ProfileLog call and then reused by later ones. The numeric helpers touch none of this
 * shared state.
 */
#include "diffraction/DiffractionSolver.h"

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <mutex>
#include <vector>

#include "imaging/EnvSettings.h"
#include "imaging/OrderStatistic.h"
#include "imaging/RunControl.h"
#include "imaging/StopRequest.h"
#include "imaging/TextFormat.h"

namespace {

enum { kProfileUnread = 0, kProfileOff = 1, kProfileOn = 2 };
std::atomic<int> gProfileState{kProfileUnread};
std::mutex gProfileMutex;  // only the first-call initialisation can race
std::string gProfileTarget;
std::uint64_t gProfileStart = 0;
std::uint64_t gProfilePrevious = 0;

std::uint64_t TickMs() {
  using namespace std::chrono;
  return static_cast<std::uint64_t>(duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
}

// The sample is selected in on a copy.
double Median(std::vector<double> v) { return MedianInPlace(v); }

}  // namespace

void CheckCancel() {
  if (CalculationStopRequested()) throw EDiffractionCancelled();
}

void CountDiffractionEvaluation() {
  if (TRunControl* run = CurrentRunControl()) run->CountEvaluation();
}

// The stop check comes first, so a stopped run neither logs nor reports the step it will not
// start.
void ReportProgress(const std::string& text) {
  CheckCancel();
  ProfileLog(text);
  if (TRunControl* run = CurrentRunControl()) run->ReportStep(text);
}

void ProfileLog(const std::string& text) {
  if (gProfileState.load() == kProfileUnread) {
    std::lock_guard<std::mutex> lock(gProfileMutex);
    // Tested again under the lock: another thread may have finished the set-up while this one
    // waited. The state is stored last, so a thread that sees it set also sees the target and
    // start time.
    if (gProfileState.load() == kProfileUnread) {
      gProfileTarget = EnvString("RODDIER_MP_PROFILE");
      gProfileStart = gProfilePrevious = TickMs();
      gProfileState.store(gProfileTarget.empty() ? kProfileOff : kProfileOn);
    }
  }
  if (gProfileState.load() != kProfileOn) return;
  const std::uint64_t now = TickMs();
  const std::string line = Fmt("%9.3f  +%8.3f  %s", static_cast<double>(now - gProfileStart) / 1000.0,
                               static_cast<double>(now - gProfilePrevious) / 1000.0, text) +
                           "\n";
  gProfilePrevious = now;
  if (gProfileTarget == "1") {
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fflush(stdout);
    return;
  }
  // Opening and closing the file for each line hands finished lines to the system even if the
  // process dies later.
  std::FILE* f = std::fopen(gProfileTarget.c_str(), "ab");
  if (f == nullptr) RaiseError(Fmt("Cannot open the timing log \"%s\".", gProfileTarget));
  const bool written = std::fwrite(line.data(), 1, line.size(), f) == line.size();
  const bool closed = std::fclose(f) == 0;
  if (!written || !closed) RaiseError(Fmt("Cannot write the timing log \"%s\".", gProfileTarget));
}

void ResetProfileLogForTesting() {
  std::lock_guard<std::mutex> lock(gProfileMutex);
  gProfileState.store(kProfileUnread);
  gProfileTarget.clear();
}

bool RoughStarCentre(const TDoubleImage& image, double& centreX, double& centreY) {
  centreX = centreY = std::numeric_limits<double>::quiet_NaN();
  const int w = image.Width(), h = image.Height();
  std::vector<double> border;
  // The border is 3 px wide on each side, so a 100 x 100 image gives 10000 - 94 * 94 = 1164
  // samples, less the non-finite ones.
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x)
      if ((x < 3 || x >= w - 3 || y < 3 || y >= h - 3) && std::isfinite(image[y][x])) border.push_back(image[y][x]);
  if (border.size() < 8) return false;
  const double b = Median(border);
  std::vector<double> deviations(border.size());
  for (std::size_t i = 0; i < border.size(); ++i) deviations[i] = std::fabs(border[i] - b);
  // Medians keep a few bright border pixels from raising the threshold. A border median of 100 and
  // a median deviation of 4 give sigma 5.93 and a threshold of about 129.7.
  const double sigma = 1.4826 * Median(deviations);
  double sw = 0, swx = 0, swy = 0;
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const double v = image[y][x];
      if (!std::isfinite(v) || !(v > b + 5 * sigma)) continue;
      // The weight is the height above the background, not above the threshold: 60 at column 10
      // and 30 at column 13 put the centre at column 11.
      const double wt = v - b;
      sw += wt;
      swx += wt * x;
      swy += wt * y;
    }
  if (!(sw > 0)) return false;
  centreX = swx / sw;
  centreY = swy / sw;
  return true;
}

double VectorDistance(const TDoubleVector& a, const TDoubleVector& b) {
  if (b.size() < a.size()) RaiseError("VectorDistance: the second vector is shorter than the first.");
  double s = 0;
  for (std::size_t i = 0; i < a.size(); ++i) s += (a[i] - b[i]) * (a[i] - b[i]);
  return std::sqrt(s);
}

double PlaneWavelength(const TMeasurementPlane& plane, const TPupilModel& pupil) {
  return plane.WavelengthNm > 0 ? plane.WavelengthNm : pupil.WavelengthNm;
}
