#include "imaging/ConfigPaths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <mutex>

#include "SkelvaneVersion.h"
#include "imaging/EnvSettings.h"
#include "imaging/TextFormat.h"

namespace fs = std::filesystem;

namespace {

const std::array<const char*, 7> kFamilyNames = {"Tarkwell", "Ombrisk", "Feldquay", "Nuvetch",
                                                 "Cradlow",  "Pendrake", "Skelvane"};

std::mutex gProgramPathLock;
std::string gProgramPathOverride;

std::chrono::steady_clock::time_point& StartMark() {
  static std::chrono::steady_clock::time_point mark = std::chrono::steady_clock::now();
  return mark;
}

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
  if (!xdg.empty() && xdg[0] == '/') return IncludeTrailingPathDelimiter(xdg);
  std::string home = EnvString("HOME");
  if (home.empty()) home = "/tmp";
  return IncludeTrailingPathDelimiter(home) + ".config/";
}

void CreateFolders(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
}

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

std::string IncludeTrailingPathDelimiter(const std::string& path) {
  if (!path.empty() && path.back() == '/') return path;
  return path + "/";
}

std::string ExtractFileName(const std::string& path) {
  std::string::size_type p = path.find_last_of('/');
  return p == std::string::npos ? path : path.substr(p + 1);
}

std::string ExtractFileDir(const std::string& path) {
  std::string::size_type p = path.find_last_of('/');
  if (p == std::string::npos) return std::string();
  if (p == 0) return "/";
  return path.substr(0, p);
}

std::string ExtractFileExt(const std::string& path) {
  std::string name = ExtractFileName(path);
  std::string::size_type p = name.find_last_of('.');
  return p == std::string::npos ? std::string() : name.substr(p);
}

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
  if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
  if (name.empty()) return kFamilyNames[0];
  for (const char* n : kFamilyNames)
    if (SameText(name, n)) return n;
  return name;
}

std::string ConfigRootDirectory() {
  std::string v = EnvString("KELVO_CONFIG_DIR");
  if (!v.empty()) {
    std::error_code ec;
    fs::path p = fs::absolute(fs::path(v), ec);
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
  if (target.empty() || fs::exists(target)) return std::string();
  std::error_code ec;
  fs::path targetFull = fs::weakly_canonical(fs::absolute(target, ec), ec);
  for (const std::string& c : candidates) {
    if (c.empty() || !FileExists(c)) continue;
    std::error_code ec2;
    fs::path cf = fs::weakly_canonical(fs::absolute(c, ec2), ec2);
    if (cf == targetFull) continue;
    // Copy through a temporary file, so a failed copy leaves nothing behind.
    std::string dir = ExtractFileDir(target);
    if (!dir.empty()) CreateFolders(dir);
    std::string tmp = target + ".tmp";
    std::error_code ec3;
    fs::copy_file(c, tmp, fs::copy_options::overwrite_existing, ec3);
    std::string err;
    if (ec3 || !ReplaceFileSafely(tmp, target, err)) {
      std::error_code ignore;
      fs::remove(tmp, ignore);
      return std::string();
    }
    return c;
  }
  return std::string();
}

bool MoveFileReplacing(const std::string& source, const std::string& target) {
  if (!FsyncPath(source, O_RDONLY)) return false;
  if (::rename(source.c_str(), target.c_str()) != 0) return false;
  std::string dir = ExtractFileDir(target);
  FsyncPath(dir.empty() ? std::string(".") : dir, O_RDONLY | O_DIRECTORY);
  return true;
}

bool ReplaceFileSafely(const std::string& tempName, const std::string& target, std::string& errorText) {
  errorText.clear();
  if (FileExists(tempName) && MoveFileReplacing(tempName, target)) return true;
  if (fs::exists(tempName)) {
    errorText = "cannot replace " + target;
    std::error_code ec;
    fs::remove(tempName, ec);
  } else {
    errorText = "cannot write " + tempName;
  }
  return false;
}

bool WriteFileSafely(const std::string& target, const std::string& content, std::string& errorText) {
  std::string tmp = target + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "wb");
  bool ok = f != nullptr;
  if (f) {
    ok = std::fwrite(content.data(), 1, content.size(), f) == content.size();
    ok = std::fflush(f) == 0 && ok;
    ok = ::fsync(::fileno(f)) == 0 && ok;
    ok = std::fclose(f) == 0 && ok;
  }
  if (!ok) {
    std::error_code ec;
    fs::remove(tmp, ec);
    errorText = "cannot write " + tmp;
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
  std::string noSlash = dir.substr(0, dir.size() - 1);
  ::mkdir(noSlash.c_str(), 0700);
  struct stat st;
  // Only a real folder of ours that nobody else can enter is used.
  if (::lstat(noSlash.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::getuid() &&
      (st.st_mode & 077) == 0)
    return dir;
  // Somebody else holds that name: keep fixed-name files in our own folder instead.
  return ProgramConfigDirectory();
}
