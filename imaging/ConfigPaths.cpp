/*
 * Resolves the folders the program keeps its files in, picks apart path strings, and writes files
 * by replacing them whole. Folder lookups start from the environment or from the program's own
 * path, and the name taken from that path selects the per-program folder. A write sweeps leftovers
 * of ended writers, fills an exclusively created temporary file beside the target, flushes it and
 * renames it over the target; migration of old files takes the same route. Shared state is the
 * path override under its mutex, the atomic serial for temporary names and the clock's start mark.
 */
#include "imaging/ConfigPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <dirent.h>
#include <signal.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>

#include "SkelvaneVersion.h"
#include "imaging/EnvSettings.h"
#include "imaging/TextFormat.h"

namespace fs = std::filesystem;

namespace {

// Entry 0 is also the fallback program name and the folder name in ConfigRootDirectory, so
// changing the order would move the configuration root.
const std::array<const char*, 7> kFamilyNames = {"Tarkwell", "Ombrisk",  "Feldquay", "Nuvetch",
                                                 "Cradlow",  "Pendrake", "Skelvane"};

std::mutex gProgramPathLock;
std::string gProgramPathOverride;

// The mark is set by the first call and stays fixed afterwards. InitialiseConfigPaths makes that
// call early; without it the clock would start at the first ElapsedMilliseconds.
std::chrono::steady_clock::time_point& StartMark() {
  static std::chrono::steady_clock::time_point mark = std::chrono::steady_clock::now();
  return mark;
}

// The override wins while it is not empty; otherwise the link of the running executable is read.
// An unreadable link gives "", for which the callers have their own fallbacks.
std::string ProgramPath() {
  {
    std::lock_guard<std::mutex> g(gProgramPathLock);
    if (!gProgramPathOverride.empty()) return gProgramPathOverride;
  }
  std::error_code ec;
  fs::path p = fs::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

std::string UserConfigBase() {
  std::string xdg = EnvString("XDG_CONFIG_HOME");
  // A relative XDG_CONFIG_HOME is ignored, since it would make the folder depend on the current
  // directory.
  if (!xdg.empty() && xdg[0] == '/') return IncludeTrailingPathDelimiter(xdg);
  std::string home = EnvString("HOME");
  if (home.empty()) home = "/tmp";
  return IncludeTrailingPathDelimiter(home) + ".config/";
}

void CreateFolders(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
}

// Flushes a file or a folder by path; the caller's flags decide which kinds are accepted. EINVAL
// counts as success because some file systems cannot sync such a descriptor at all.
bool FsyncPath(const std::string& path, int flags) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = ::fsync(fd) == 0 || errno == EINVAL;
  ::close(fd);
  return ok;
}

}  // namespace

void SetProgramPathForTesting(const std::string& path) {
  std::lock_guard<std::mutex> g(gProgramPathLock);
  gProgramPathOverride = path;
}

void InitialiseConfigPaths() { (void)StartMark(); }

// An empty path becomes "/", the root, so callers that mean the current folder must pass "."
// instead.
std::string IncludeTrailingPathDelimiter(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + "/";
}

std::string ExtractFileName(const std::string& path) {
  std::string::size_type p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

namespace {
// The last k parts of a path joined by '/', the whole path when it has fewer.
std::string PathTail(const std::string& path, int k) {
  // p is the position of the last slash accepted so far, and each round looks for the next one to
  // its left. For "/x/y" one part gives "y", two give "x/y", and a third finds p at 0 and returns
  // the whole path.
  std::string::size_type p = path.size();
  for (int i = 0; i < k; ++i) {
    if (p == 0) return path;
    p = path.find_last_of('/', p - 1);
    if (p == std::string::npos) return path;
  }
  return path.substr(p + 1);
}
}  // namespace

std::vector<std::string> DistinguishingFileNames(const std::vector<std::string>& paths) {
  std::vector<std::string> out(paths.size());
  for (std::size_t i = 0; i < paths.size(); ++i) {
    // Lengthens the tail one part at a time until no differing path shares it. The loop ends at
    // the latest when the tail is the whole path, which PathTail returns once k exceeds the number
    // of parts.
    for (int k = 1;; ++k) {
      const std::string tail = PathTail(paths[i], k);
      bool unique = true;
      for (std::size_t j = 0; j < paths.size() && unique; ++j)
        if (j != i && paths[j] != paths[i] && PathTail(paths[j], k) == tail) unique = false;
      if (unique || tail == paths[i]) {
        out[i] = tail;
        break;
      }
    }
  }
  return out;
}

std::string ExtractFileDir(const std::string& path) {
  std::string::size_type p = path.find_last_of('/');
  if (p == std::string::npos) return std::string();
  // The slash of a file directly under the root is the folder itself, so "/a" gives "/" and not
  // "", which stands for a path without a folder.
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string ExtractFileExt(const std::string& path) {
  std::string name = ExtractFileName(path);
  std::string::size_type p = name.find_last_of('.');
  return p == std::string::npos ? std::string() : name.substr(p);
}

// The dot is looked for in the file name only, so a dot in a folder name is left alone:
// "/d.x/name" with ".ini" becomes "/d.x/name.ini". For "a/b.fit" the length kept is 7 - (5 - 1) =
// 3, which is "a/b".
std::string ChangeFileExt(const std::string& path, const std::string& ext) {
  std::string name = ExtractFileName(path);
  std::string::size_type p = name.find_last_of('.');
  std::string base = p == std::string::npos ? path : path.substr(0, path.size() - (name.size() - p));
  return base + ext;
}

bool FileExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool DirectoryExists(const std::string& path) {
  struct stat st;
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

std::string CurrentProgramName() {
  std::string name = ExtractFileName(ProgramPath());
  std::string::size_type dot = name.find_last_of('.');
  // A dot in first place is part of the name, not the start of an extension, so it is kept.
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  if (name.empty()) return kFamilyNames[0];
  // A match returns the spelling in the table, so the folder name does not vary with how the
  // program file is written.
  for (const char* n : kFamilyNames)
    if (SameText(name, n)) return n;
  return name;
}

std::string ConfigRootDirectory() {
  std::string v = EnvString("KELVO_CONFIG_DIR");
  if (!v.empty()) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(v), ec);
    // Normalising is purely textual: "." and ".." are folded without resolving links, and the
    // folder need not exist. If no absolute path can be formed, the value is used as given.
    std::string s = ec ? v : p.lexically_normal().string();
    return IncludeTrailingPathDelimiter(s);
  }
  return UserConfigBase() + std::string(kFamilyNames[0]) + "/";
}

std::string ProgramConfigDirectory(const std::string& name) {
  std::string dir = ConfigRootDirectory() + (name.empty() ? CurrentProgramName() : name) + "/";
  if (!DirectoryExists(dir)) CreateFolders(dir);
  return dir;
}

std::string SiblingConfigDirectory(const std::string& name) {
  std::string root = ConfigRootDirectory();
  // The root ends with '/', which must go first, or ExtractFileDir would return the root itself
  // instead of its parent. "/h/.config/Tarkwell/" with the name "X" gives "/h/.config/X/".
  std::string withoutSlash = root.substr(0, root.size() - 1);
  std::string parent = ExtractFileDir(withoutSlash);
  return IncludeTrailingPathDelimiter(parent) + name + "/";
}

std::string LegacyUserConfigDirectory() { return UserConfigBase() + "Skelvane/"; }

std::string ProgramDirectory() {
  std::string dir = ExtractFileDir(ProgramPath());
  return dir.empty() ? std::string("./") : IncludeTrailingPathDelimiter(dir);
}

std::string MigrateLegacyFile(const std::string& target, const std::vector<std::string>& candidates) {
  // A target that already exists ends the migration here, so a user's newer file is not
  // overwritten by an old one.
  if (target.empty() || fs::exists(target)) return std::string();
  std::error_code ec;
  fs::path targetFull = fs::weakly_canonical(fs::absolute(target, ec), ec);
  for (const std::string& c : candidates) {
    if (c.empty() || !FileExists(c)) continue;
    std::error_code ec2;
    fs::path cf = fs::weakly_canonical(fs::absolute(c, ec2), ec2);
    // Both sides are resolved through links and relative parts, so a candidate that is another
    // spelling of the target is skipped.
    if (cf == targetFull) continue;
    // Copied through a fresh temporary file, so a failed copy leaves nothing behind.
    std::string dir = ExtractFileDir(target);
    if (!dir.empty()) CreateFolders(dir);
    std::ifstream in(c, std::ios::binary);
    std::ostringstream content;
    content << in.rdbuf();
    std::string err;
    // A candidate that cannot be opened ends the migration with "" and the later candidates are
    // not tried.
    if (!in.good() && !in.eof()) return std::string();
    if (!WriteFileSafely(target, content.str(), err)) return std::string();
    return c;
  }
  return std::string();
}

bool MoveFileReplacing(const std::string& source, const std::string& target) {
  // The data must reach the disk before the rename; otherwise a crash could leave the target's
  // name on incomplete content. O_NOFOLLOW makes this fail when source is a link.
  if (!FsyncPath(source, O_RDONLY | O_NOFOLLOW)) return false;
  if (::rename(source.c_str(), target.c_str()) != 0) return false;
  std::string dir = ExtractFileDir(target);
  // Flushing the folder makes the rename itself durable. Its result is ignored because the
  // replacement has already taken place.
  FsyncPath(dir.empty() ? std::string(".") : dir, O_RDONLY | O_DIRECTORY);
  return true;
}

bool ReplaceFileSafely(const std::string& tempName, const std::string& target, std::string& errorText) {
  errorText.clear();
  struct stat st;
  const bool isFile = ::lstat(tempName.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (isFile && MoveFileReplacing(tempName, target)) return true;
  // Whether the temporary file still exists selects the message: present means the move failed,
  // and the file is removed; absent means there was nothing to move.
  if (::lstat(tempName.c_str(), &st) == 0) {
    errorText = "cannot replace " + target;
    std::error_code ec;
    fs::remove(tempName, ec);
  } else {
    errorText = "cannot write " + tempName;
  }
  return false;
}

namespace {

// Temporary files carry the writer's process id, so a later run can tell the
// leftovers of a killed writer from the files another running writer is
// still filling: "<target>.~<pid>-<tag>.tmp".
constexpr const char* kTempMark = ".~";
constexpr const char* kTempEnd = ".tmp";

std::atomic<unsigned> gTempSerial{0};

std::string TempTag() {
  // The serial keeps the names of one process apart; the clock keeps a
  // re-used process id from meeting its predecessor's names. O_EXCL decides.
  const auto now = static_cast<unsigned long long>(std::chrono::steady_clock::now().time_since_epoch().count());
  const unsigned serial = gTempSerial.fetch_add(1, std::memory_order_relaxed);
  char tag[32];
  // The serial in hex is followed by the low 24 bits of the clock as six digits: serial 3 with
  // clock bits 1a2b gives "3001a2b".
  std::snprintf(tag, sizeof tag, "%x%06llx", serial, now & 0xffffffULL);
  return tag;
}

// The process id of one of our temporary names for Name, or 0 when it is none.
long TempOwner(const std::string& entry, const std::string& name) {
  const std::string head = name + kTempMark;
  const std::size_t endLength = std::char_traits<char>::length(kTempEnd);
  if (entry.size() <= head.size() + endLength || entry.compare(0, head.size(), head) != 0 ||
      entry.compare(entry.size() - endLength, endLength, kTempEnd) != 0)
    return 0;
  long pid = 0;
  std::size_t i = head.size();
  // The bound on pid stops after nine significant digits, so the value cannot overflow. A longer
  // number then fails the test for '-' and the entry counts as not ours. "a.ini.~123-0f.tmp" for
  // "a.ini" gives 123.
  for (; i < entry.size() && entry[i] >= '0' && entry[i] <= '9' && pid < 100000000; ++i)
    pid = pid * 10 + (entry[i] - '0');
  if (i == head.size() || i >= entry.size() || entry[i] != '-') return 0;
  return pid;
}

// Signal 0 delivers nothing and only probes the process. Just ESRCH proves it gone; EPERM means it
// runs under another user. The pid > 0 test matters because 0 would address our own process group.
bool OwnerGone(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH; }

// Removes the temporary files that writers which have ended left in Dir: for
// one target name when Name is given, else for any. Links are removed, never
// followed.
int SweepTemporaryFiles(const std::string& dir, const std::string& name) {
  int removed = 0;
  DIR* d = ::opendir(dir.empty() ? "." : dir.c_str());
  if (!d) return 0;
  // Names are collected first and unlinked after closedir, so the folder does not change while it
  // is being read.
  std::vector<std::string> stale;
  while (dirent* e = ::readdir(d)) {
    const std::string entry = e->d_name;
    // The last mark is used, since the target's name may itself contain ".~". A mark at 0 leaves
    // no target name, so the entry is skipped.
    std::string::size_type mark = entry.rfind(kTempMark);
    if (mark == std::string::npos || mark == 0) continue;
    const std::string base = entry.substr(0, mark);
    if (!name.empty() && base != name) continue;
    if (OwnerGone(TempOwner(entry, base))) stale.push_back(entry);
  }
  ::closedir(d);
  for (const std::string& entry : stale)
    if (::unlink((IncludeTrailingPathDelimiter(dir.empty() ? std::string(".") : dir) + entry).c_str()) == 0) ++removed;
  return removed;
}

// write may take only part of the data, so the loop continues from where it stopped. An
// interrupted call is repeated, and a result of 0 counts as failure so that the loop cannot spin
// forever.
bool WriteAll(int fd, const std::string& content) {
  const char* p = content.data();
  std::size_t left = content.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int RemoveStaleTemporaryFiles(const std::string& dir) { return SweepTemporaryFiles(dir, std::string()); }

bool WriteFileSafely(const std::string& target, const std::string& content, std::string& errorText) {
  errorText.clear();
  const std::string dir = ExtractFileDir(target);
  const std::string name = ExtractFileName(target);
  const std::string folder = dir.empty() ? std::string() : IncludeTrailingPathDelimiter(dir);
  // What earlier runs left behind: the fixed name of older versions (a link
  // there is removed, not followed) and the names of writers that have ended.
  ::unlink((target + kTempEnd).c_str());
  // Files of this process survive the sweep because its id is alive, so another thread writing the
  // same target keeps its temporary file.
  SweepTemporaryFiles(dir, name);
  // A fresh name that nothing can occupy beforehand: O_EXCL refuses an
  // existing file and O_NOFOLLOW a planted link, so nothing outside is touched.
  std::string tmp;
  int fd = -1;
  // Only a name collision is worth another try, with a new tag each time; errors such as a missing
  // folder end the loop at once.
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = folder + name + kTempMark + std::to_string(::getpid()) + "-" + TempTag() + kTempEnd;
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd < 0 && errno != EEXIST) break;
  }
  bool ok = fd >= 0;
  if (ok) {
    ok = WriteAll(fd, content);
    // The call stands before "&& ok" so that fsync and close run even after a failed write, and
    // the descriptor is released. An error from close also fails the write.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
  }
  if (!ok) {
    if (fd >= 0) ::unlink(tmp.c_str());
    // The conventional temporary name, as callers and partners know it.
    errorText = "cannot write " + target + kTempEnd;
    return false;
  }
  return ReplaceFileSafely(tmp, target, errorText);
}

std::string HelpDirectory() { return ProgramDirectory() + "Help/"; }

std::string UserGuidePath(const std::string& name) {
  return HelpDirectory() + (name.empty() ? CurrentProgramName() : name) + "-UserGuide.pdf";
}

std::string FileVersionOf(const std::string& fileName) {
  if (!FileExists(fileName)) return std::string();
  std::error_code ec;
  // Compares the files themselves, not their spelling, so a link or relative path to the running
  // program also gets the version. An error counts as no match.
  if (fs::equivalent(fileName, ProgramPath(), ec)) return SKELVANE_VERSION_TEXT;
  return std::string();
}

std::string ProgramFileVersion() { return SKELVANE_VERSION_TEXT; }

double ElapsedMilliseconds() {
  auto d = std::chrono::steady_clock::now() - StartMark();
  return std::chrono::duration<double, std::milli>(d).count();
}

std::string PlatformDialogFilter(const std::string& filter) { return filter; }

std::string TempDirectory() {
  std::string t = EnvString("TMPDIR");
  if (t.empty() || !DirectoryExists(t)) t = "/tmp";
  return IncludeTrailingPathDelimiter(t);
}

std::string PrivateTempDirectory() {
  std::string base = TempDirectory();
  std::string dir = base + "skelvane-" + std::to_string(::getuid()) + "/";
  // Without the trailing slash lstat examines the name itself; with it, a link to a folder would
  // be followed. The result of mkdir is not needed, because the checks below judge whatever holds
  // the name: mode 0750 leaves 050 under the mask 077 and is refused.
  std::string noSlash = dir.substr(0, dir.size() - 1);
  ::mkdir(noSlash.c_str(), 0700);
  struct stat st;
  // Only a real folder of ours that nobody else can enter is used.
  if (::lstat(noSlash.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() && (st.st_mode & 077) == 0)
    return dir;
  // Somebody else holds that name: keep fixed-name files in our own folder instead.
  return ProgramConfigDirectory();
}
