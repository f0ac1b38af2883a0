#include "roddier/RoddierUnits.h"

namespace {
void InitialiseRoddier() {}
void FinaliseRoddier() {}
}  // namespace

TProgramUnit RoddierUnit() { return {"roddier", InitialiseRoddier, FinaliseRoddier}; }
