#include "imaging/EnvSettings.h"

#include <cstdlib>
#include <cstring>

#include "imaging/TextFormat.h"

extern char** environ;

bool EnvIsSet(const char* name) {
  const char* v = std::getenv(name);
  return v && *v;
}

std::string EnvString(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string EnvLower(const char* name) { return LowerCase(Trim(EnvString(name))); }

bool EnvIsOne(const char* name) { return EnvString(name) == "1"; }

int EnvInt(const char* name, int def) {
  if (!EnvIsSet(name)) return def;
  return ParseIntDef(EnvString(name), def);
}

double EnvFloat(const char* name, double def) {
  if (!EnvIsSet(name)) return def;
  return ParseFloatDef(EnvString(name), def);
}

bool EnvAnyWithPrefix(const char* prefix) {
  std::size_t n = std::strlen(prefix);
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    std::size_t eq = entry.find('=');
    std::string_view key = entry.substr(0, eq);
    if (key.size() >= n && StartsWithText(key, prefix)) return true;
  }
  return false;
}
