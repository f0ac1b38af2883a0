// Reading the environment with the program's conventions: a switch is on only
// when its value is exactly "1"; words are compared lower-cased and trimmed;
// numbers accept ',' or '.' and fall back to a default when they are no number.
#pragma once

#include <string>

bool EnvIsSet(const char* name);              // set and not empty
std::string EnvString(const char* name);      // raw value, "" when unset
std::string EnvLower(const char* name);       // trimmed, lower case
bool EnvIsOne(const char* name);              // exactly "1"
int EnvInt(const char* name, int def);        // integer, def when unset or no number
double EnvFloat(const char* name, double def);  // number, def when unset or no number
// True when any variable whose name begins with `prefix` (letter case ignored) is set.
bool EnvAnyWithPrefix(const char* prefix);
