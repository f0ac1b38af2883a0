#include "app/JobOutputFolder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "imaging/ConfigPaths.h"

namespace {

std::mutex gLock;
int gFd = -1;
std::string gShown;   // the folder as given, ending with '/'
std::string gHandle;  // "/proc/self/fd/N/"

std::string Reason(int err) { return std::strerror(err); }

void CloseLocked() {
  if (gFd >= 0) ::close(gFd);
  gFd = -1;
  gShown.clear();
  gHandle.clear();
}

// A file can be created in the folder: an unnamed one where the file system
// has them (nothing is left behind even when the job is killed right here),
// else a named one removed at once.
bool CanCreateFiles(int dirFd, int& err) {
  int fd = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return true;
  }
  if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) {
    err = errno;
    return false;
  }
  const std::string name = ".write-check.~" + std::to_string(::getpid()) + "-probe.tmp";
  fd = ::openat(dirFd, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) {
    err = errno;
    return false;
  }
  ::close(fd);
  ::unlinkat(dirFd, name.c_str(), 0);
  return true;
}

}  // namespace

TJobFolderOpen OpenJobOutputFolder(const std::string& shownDir, std::string& sentence) {
  std::lock_guard<std::mutex> g(gLock);
  CloseLocked();
  sentence.clear();
  const std::string shown = IncludeTrailingPathDelimiter(shownDir);
  std::error_code ec;
  std::filesystem::create_directories(shown, ec);
  const int fd = ::open(shown.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) {
    sentence =
        "the output folder " + shown + " cannot be created or opened (" + Reason(errno) + "): no output can be written";
    return TJobFolderOpen::jfNotWritable;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    sentence = err == EWOULDBLOCK ? "the output folder " + shown + " is in use by another job: this job did not run"
                                  : "the output folder " + shown + " cannot be locked (" + Reason(err) + ")";
    return err == EWOULDBLOCK ? TJobFolderOpen::jfBusy : TJobFolderOpen::jfNotWritable;
  }
  int err = 0;
  if (!CanCreateFiles(fd, err)) {
    ::close(fd);
    sentence = "the output folder " + shown + " cannot be written (" + Reason(err) + "): no output can be written";
    return TJobFolderOpen::jfNotWritable;
  }
  gFd = fd;
  gShown = shown;
  gHandle = "/proc/self/fd/" + std::to_string(fd) + "/";
  return TJobFolderOpen::jfOpened;
}

void CloseJobOutputFolder() {
  std::lock_guard<std::mutex> g(gLock);
  CloseLocked();
}

bool JobOutputFolderOpen() {
  std::lock_guard<std::mutex> g(gLock);
  return gFd >= 0;
}

std::string JobOutputHandleDir() {
  std::lock_guard<std::mutex> g(gLock);
  return gHandle;
}

std::string ShownJobOutputText(const std::string& text) {
  std::lock_guard<std::mutex> g(gLock);
  if (gHandle.empty()) return text;
  std::string out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t hit = text.find(gHandle, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos).append(gShown);
    pos = hit + gHandle.size();
  }
  return out.append(text, pos, std::string::npos);
}
