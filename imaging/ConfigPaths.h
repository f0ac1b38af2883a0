// Where the program keeps its files, and the few file and clock services that
// several subsystems share. Folder paths end with '/'.
#pragma once

#include <string>
#include <vector>

// The running program's name matched against the family's seven names
// (Tarkwell, Ombrisk, Feldquay, Nuvetch, Cradlow, Pendrake, Skelvane).
std::string CurrentProgramName();
// KELVO_CONFIG_DIR (made absolute), else $XDG_CONFIG_HOME (default ~/.config)
// + "/Tarkwell/". Not created.
std::string ConfigRootDirectory();
// ConfigRootDirectory + Name + '/', created when missing (failures are silent).
std::string ProgramConfigDirectory(const std::string& name = "");
// The parent of the configuration root + Name + '/' (the Brackwen folder).
std::string SiblingConfigDirectory(const std::string& name);
// The per-user configuration folder under the program's own title, where older
// versions kept their files: $XDG_CONFIG_HOME/Skelvane/.
std::string LegacyUserConfigDirectory();
// The folder of the running program file.
std::string ProgramDirectory();
// Copies the first usable candidate to Target when Target is missing; returns the
// candidate copied or "". Never raises; a failed copy leaves no partial file.
std::string MigrateLegacyFile(const std::string& target, const std::vector<std::string>& candidates);
// rename(2) with the file and its folder flushed to disk. True on success.
bool MoveFileReplacing(const std::string& source, const std::string& target);
// Moves a finished temporary file over Target; see the .cpp for the texts.
bool ReplaceFileSafely(const std::string& tempName, const std::string& target, std::string& errorText);
// The one way the program writes a file: the content goes to a fresh
// temporary file in the target's folder (created exclusively, never through a
// link), is flushed to disk and replaces target in one rename, so target is
// always the old or the new complete file and a link planted under any name
// is never followed. Temporary files that ended writers left behind for this
// target are removed first. Failure: "cannot write " + target + ".tmp" when
// the content could not be written, else the texts of ReplaceFileSafely.
bool WriteFileSafely(const std::string& target, const std::string& content, std::string& errorText);
// Removes the temporary files of writers that have ended (a killed run) from
// a folder; the files of writers still running stay. The number removed.
int RemoveStaleTemporaryFiles(const std::string& dir);
std::string HelpDirectory();
std::string UserGuidePath(const std::string& name = "");
// The version of an executable: the compiled-in version for the program itself,
// "" for other files (Linux executables carry no version record).
std::string FileVersionOf(const std::string& fileName);
std::string ProgramFileVersion();
double ElapsedMilliseconds();
std::string PlatformDialogFilter(const std::string& filter);
// $TMPDIR or /tmp, with '/'.
std::string TempDirectory();
// A folder only this user can enter (mode 0700) inside TempDirectory, for files
// of fixed names; created when missing. When another user holds that name the
// per-program configuration folder is used instead.
std::string PrivateTempDirectory();
// Regular file (a folder is not a file).
bool FileExists(const std::string& path);
bool DirectoryExists(const std::string& path);
std::string IncludeTrailingPathDelimiter(const std::string& path);
std::string ExtractFileName(const std::string& path);
// For each path the shortest tail of folders and name that no other path of
// the list ends with ("a/intra.fits" and "b/intra.fits" beside "extra.fits"),
// so that files of the same name in different folders can be told apart. The
// same path twice counts as one.
std::vector<std::string> DistinguishingFileNames(const std::vector<std::string>& paths);
std::string ExtractFileDir(const std::string& path);  // without the trailing '/'
std::string ExtractFileExt(const std::string& path);  // with the '.', "" when none
std::string ChangeFileExt(const std::string& path, const std::string& ext);

// Test seam: the program file path used by CurrentProgramName, ProgramDirectory
// and FileVersionOf ("" = /proc/self/exe).
void SetProgramPathForTesting(const std::string& path);
// Starts the clock of ElapsedMilliseconds (part of the start-up sequence).
void InitialiseConfigPaths();
