// The program's record of the diffraction-model numerics switches. Written at
// start (and by test seams), read whenever an options record is made.
#include <mutex>

#include "roddier/RoddierTypes.h"

namespace {

std::mutex gNumericsLock;

TDmNumericsOptions& Stored() {
  static TDmNumericsOptions numerics;
  return numerics;
}

}  // namespace

TDmNumericsOptions ProgramDmNumerics() {
  std::lock_guard<std::mutex> lock(gNumericsLock);
  return Stored();
}

void SetProgramDmNumerics(const TDmNumericsOptions& numerics) {
  std::lock_guard<std::mutex> lock(gNumericsLock);
  Stored() = numerics;
}
