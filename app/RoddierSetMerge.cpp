/*
 * Copies from an old ini document into a new one what the new one lacks; a value the new one
 * already holds stays as it is. MergeUnknownSetKeys first takes over whole sections, then pairs
 * image sections by their file and adds single keys. SetSectionMatches decides which sections are
 * known or hold an image, and NormalImagePath makes two spellings of one file comparable.
 */
#include "app/RoddierSetMerge.h"

#include <utility>

#include "app/KelvoContract.h"
#include "app/RoddierSetFile.h"
#include "imaging/IniDocument.h"
#include "imaging/TextFormat.h"

namespace {

// The form in which two image sections are compared: the file resolved against
// the set's folder and made absolute. Letter case counts (Linux file names).
std::string NormalImagePath(const TIniDocument& ini, const std::string& section, const std::string& baseDir) {
  std::string file = Trim(ini.ReadString(section, "File"));
  // Empty stands for no file; both image passes skip such a section, so two sections without a
  // file are never paired.
  if (file.empty()) return file;
  std::string resolved = ResolveSetPath(baseDir, file);
  return IsAbsoluteSetPath(resolved) && resolved[0] != '/' ? resolved : ExpandFileName(resolved);
}

bool MatchesAny(const std::string& name, const std::vector<std::string>& patterns) {
  for (const std::string& p : patterns)
    if (SetSectionMatches(name, p)) return true;
  return false;
}

}  // namespace

bool SetSectionMatches(const std::string& name, const std::string& pattern) {
  if (!pattern.empty() && pattern.back() == '#') {
    std::string head = pattern.substr(0, pattern.size() - 1);
    // At least one digit has to follow: for "Plane#", "Plane" is too short, "Plane12" matches and
    // "Planes" fails at its s.
    if (name.size() <= head.size() || !StartsWithText(name, head)) return false;
    for (std::size_t i = head.size(); i < name.size(); ++i)
      if (name[i] < '0' || name[i] > '9') return false;
    return true;
  }
  return SameText(name, pattern);
}

void MergeUnknownSetKeys(const TIniDocument* oldIni, TIniDocument* newIni,
                         const std::vector<std::string>& knownSections, const std::string& imagePrefix,
                         const std::vector<std::string>& knownImageKeys, const std::string& baseDir) {
  if (!oldIni || !newIni) return;
  const std::string imagePattern = imagePrefix + "#";

  // 1. Sections of their own, whole and in the old order.
  for (const std::string& s : oldIni->Sections()) {
    // Image sections are left to step 3, because the same number may stand for another file in the
    // new document.
    if (MatchesAny(s, knownSections) || SetSectionMatches(s, imagePattern) || newIni->SectionExists(s)) continue;
    for (const auto& kv : oldIni->SectionValues(s)) newIni->WriteString(s, kv.first, kv.second);
  }

  // 2. The old image sections by file; the first section of a file counts.
  std::vector<std::pair<std::string, std::string>> oldImages;  // normal form, section
  for (const std::string& s : oldIni->Sections()) {
    if (!SetSectionMatches(s, imagePattern)) continue;
    std::string norm = NormalImagePath(*oldIni, s, baseDir);
    if (norm.empty()) continue;
    bool known = false;
    for (const auto& e : oldImages) known = known || e.first == norm;
    if (!known) oldImages.emplace_back(norm, s);
  }

  // 3. Keys of their own for the images that stay in the set.
  for (const std::string& t : newIni->Sections()) {
    if (!SetSectionMatches(t, imagePattern)) continue;
    std::string norm = NormalImagePath(*newIni, t, baseDir);
    if (norm.empty()) continue;
    // The section number plays no part: if a file moved from Image3 to Image1, the new Image1 gets
    // the keys of the old Image3.
    const std::string* oldSection = nullptr;
    for (const auto& e : oldImages)
      if (e.first == norm) {
        oldSection = &e.second;
        break;
      }
    if (!oldSection) continue;
    for (const auto& kv : oldIni->SectionValues(*oldSection)) {
      bool knownKey = false;
      for (const std::string& k : knownImageKeys) knownKey = knownKey || SameText(k, kv.first);
      if (knownKey || newIni->ValueExists(t, kv.first)) continue;
      newIni->WriteString(t, kv.first, kv.second);
    }
  }
}

const std::vector<std::string>& SetKnownSections() {
  // A section that a save may drop has to be listed, or the merge brings its old copy back.
  // "Planes" needs its own entry because "Plane#" takes digits only.
  static const std::vector<std::string> kKnown = {"Set",        "Instrument", "Registration", "Solver",      "Display",
                                                  "MultiFrame", "FullFrame",  "Images",       "Calibration", "Options",
                                                  "Task",       "Planes",     "Plane#"};
  return kKnown;
}

const std::vector<std::string>& SetKnownImageKeys() {
  // A listed key that the new section lacks stays out. "File" needs no entry: a section without it
  // is skipped, and in the others ValueExists finds it.
  static const std::vector<std::string> kKnown = {
      "Side",       "DefocusMm",      "PairId", "DiskDiameterPx",  "Enabled",     "Use",
      "PositionMm", "PositionSource", "Weight", "PositionSigmaMm", "WavelengthNm"};
  return kKnown;
}
