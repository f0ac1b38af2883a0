// Reading the environment with the program's conventions: a switch is on only
// when its value is exactly "1"; words are compared lower-cased and trimmed;
// numbers accept ',' or '.' and fall back to a default when they are no number.
#pragma once

#include <string>
#include <utility>
#include <vector>

bool EnvIsSet(const char* name);                // set and not empty
std::string EnvString(const char* name);        // raw value, "" when unset
std::string EnvLower(const char* name);         // trimmed, lower case
bool EnvIsOne(const char* name);                // exactly "1"
int EnvInt(const char* name, int def);          // integer, def when unset or no number
double EnvFloat(const char* name, double def);  // number, def when unset or no number
// True when any variable whose name begins with `prefix` (letter case ignored) is set.
bool EnvAnyWithPrefix(const char* prefix);

// The environment switches that change what a calculation computes (not how
// fast it runs, where it logs, or how a test drives the program). They are
// read once at the program's edge (main, a job's start) into this record,
// which goes with the results so that a protocol says which ones were set.
// The compute backend and the GPU precision are not in it: the provenance
// names both on lines of their own.
struct TRunSwitches {
  // Name and value of every set switch, in the order of RunSwitchNames.
  std::vector<std::pair<std::string, std::string>> Set;
  // "NAME=value, NAME=value"; empty when none is set.
  std::string Text() const;
};
// The names of the result-changing switches.
const std::vector<const char*>& RunSwitchNames();
TRunSwitches ReadRunSwitches();
