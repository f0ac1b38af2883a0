// What the works of the set kinds and the main window share around a run:
// the file of the FFT plans measured in earlier runs.
#pragma once

#include <string>

// The FFT wisdom file of the program's configuration folder; for reading, a
// file an older version left elsewhere is moved there first.
std::string FftWisdomFile(bool forWriting);
