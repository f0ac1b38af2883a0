// The last folder of each kind of file dialog (see DialogFolders.h).
#include "imaging/DialogFolders.h"

#include <mutex>

#include "imaging/ConfigPaths.h"
#include "imaging/IniDocument.h"

namespace {

const char* const kSection = "LastFolder";

const char* KindKey(TDialogFolderKind kind) {
  switch (kind) {
    case TDialogFolderKind::Images: return "Images";
    case TDialogFolderKind::Sets: return "Sets";
    case TDialogFolderKind::Reports: return "Reports";
    case TDialogFolderKind::Exports: return "Exports";
  }
  return "Other";
}

std::string SettingsFile() { return ProgramConfigDirectory() + "DialogFolders.ini"; }

// One lock covers the whole load, change and save of the settings file, so two threads of this
// process cannot lose each other's entry. It is not recursive: DialogStartPath must not hold it
// when calling LastDialogFolder.
std::mutex& FileLock() {
  static std::mutex lock;
  return lock;
}

}  // namespace

std::string LastDialogFolder(TDialogFolderKind kind) {
  std::lock_guard<std::mutex> guard(FileLock());
  const std::string file = SettingsFile();
  if (!FileExists(file)) return std::string();
  TIniDocument ini;
  std::string error;
  if (!ini.LoadFromFile(file, error)) return std::string();
  const std::string folder = ini.ReadString(kSection, KindKey(kind));
  return !folder.empty() && DirectoryExists(folder) ? folder : std::string();
}

void RememberDialogFolder(TDialogFolderKind kind, const std::string& chosen) {
  if (chosen.empty()) return;
  // A chosen file "/d/a.fits" gives "/d"; a bare file name has no folder and nothing is
  // remembered.
  const std::string folder = DirectoryExists(chosen) ? chosen : ExtractFileDir(chosen);
  if (folder.empty() || !DirectoryExists(folder)) return;
  std::lock_guard<std::mutex> guard(FileLock());
  const std::string file = SettingsFile();
  TIniDocument ini;
  std::string error;
  // A file that exists but does not load is left alone, since saving over it would drop its other
  // entries.
  if (FileExists(file) && !ini.LoadFromFile(file, error)) return;
  // An unchanged folder saves a rewrite of the file.
  if (ini.ReadString(kSection, KindKey(kind)) == folder) return;
  ini.WriteString(kSection, KindKey(kind), folder);
  ini.SaveToFile(file, error);
}

// With "/d" remembered, "r.pdf" becomes "/d/r.pdf", while "x/r.pdf" stays as it is.
std::string DialogStartPath(TDialogFolderKind kind, const std::string& suggested) {
  if (!ExtractFileDir(suggested).empty()) return suggested;
  const std::string folder = LastDialogFolder(kind);
  if (folder.empty()) return suggested;
  return suggested.empty() ? folder : IncludeTrailingPathDelimiter(folder) + suggested;
}
