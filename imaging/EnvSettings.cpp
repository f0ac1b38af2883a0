/*
 * Reads settings from the process environment as text, numbers or flags, and gathers the run
 * switches that are set into one record with a printable form. Each call looks at the environment
 * afresh; nothing is cached except the fixed list of switch names.
 */
#include "imaging/EnvSettings.h"

#include <cstdlib>
#include <cstring>

#include "imaging/TextFormat.h"

extern char** environ;

// A variable set to the empty string counts as unset, so the numeric readers return their default
// for it.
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

// Walks the whole environment because getenv finds exact names only. An entry without '=' is taken
// whole as its key.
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

// Only names listed here reach ReadRunSwitches, and their order is the order in its result,
// whatever the order of the environment.
const std::vector<const char*>& RunSwitchNames() {
  static const std::vector<const char*> names = {
      // The SOR road's forward correction, edge handling and relaxation.
      "RODDIER_SOR_FORWARD", "RODDIER_SOR_FORWARD_BLUR", "RODDIER_SOR_FORWARD_FORCE", "RODDIER_SOR_EDGE",
      "RODDIER_SOR_EDGE_INNER", "RODDIER_SOR_OMEGA",
      // The DM road's grid and pixel sampling, and the memory that decides a grid fallback.
      "RODDIER_DM_GRID", "RODDIER_DM_PIXEL_SUBSAMPLES", "RODDIER_GPU_FREE_MB", "RODDIER_GPU_FP32_NO_PHASE_REDUCE",
      // The multi-plane pair kernel's preset and the joint fit's warm start and propagation.
      "RODDIER_MP_KERNEL_AMP", "RODDIER_MP_KERNEL_BLUR", "RODDIER_MP_KERNEL_CHECK", "RODDIER_MP_KERNEL_DEFECTS",
      "RODDIER_MP_KERNEL_DISCSCALE", "RODDIER_MP_KERNEL_EXACT", "RODDIER_MP_KERNEL_OBSTR", "RODDIER_MP_KERNEL_OFFSET",
      "RODDIER_MP_KERNEL_PROPAGATION", "RODDIER_MP_KERNEL_SHAPE", "RODDIER_MP_KERNEL_WARM", "RODDIER_MP_WARM",
      "RODDIER_MP_FFT", "RODDIER_MP_GPU"};
  return names;
}

TRunSwitches ReadRunSwitches() {
  TRunSwitches s;
  for (const char* name : RunSwitchNames())
    if (EnvIsSet(name)) s.Set.emplace_back(name, EnvString(name));
  return s;
}

std::string TRunSwitches::Text() const {
  std::string text;
  // Two switches give "A=1, B=2"; none gives "".
  for (const auto& [name, value] : Set) text += (text.empty() ? "" : ", ") + name + "=" + value;
  return text;
}
