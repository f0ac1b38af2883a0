#include "diffraction/DiffractionUnits.h"

#include "diffraction/DiffractionPropagation.h"

TProgramUnit DiffractionUnit() { return {"diffraction", ReadDiffractionGpuSetting, nullptr}; }
