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
std::string gShown;     // the folder as given, ending with '/'
std::string gHandle;    // "/proc/self/fd/N/"
int gRoomFd = -1;       // the written room of the failure record
std::string gRoomName;  // its name where the file system has no unnamed files

void ReleaseRoomLocked() {
  if (gRoomFd < 0) return;
  ::close(gRoomFd);
  gRoomFd = -1;
  if (!gRoomName.empty() && gFd >= 0) ::unlinkat(gFd, gRoomName.c_str(), 0);
  gRoomName.clear();
}

std::string Reason(int err) { return std::strerror(err); }

void CloseLocked() {
  ReleaseRoomLocked();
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

bool ReserveJobResultRoom(std::string& sentence) {
  std::lock_guard<std::mutex> g(gLock);
  sentence.clear();
  if (gFd < 0) return false;
  ReleaseRoomLocked();
  // An unnamed file goes with the process however it ends; a named one
  // (file systems without them) is one of the temporary names the next job
  // sweeps away.
  std::string name;
  int fd = ::openat(gFd, ".", O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
  if (fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    name = ".result-room.~" + std::to_string(::getpid()) + "-room.tmp";
    ::unlinkat(gFd, name.c_str(), 0);
    fd = ::openat(gFd, name.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  }
  int err = fd < 0 ? errno : 0;
  if (fd >= 0) {
    // Written, so that the blocks are the file's: a disk that is full now
    // says so now, not when the record is due.
    const std::string zeros(static_cast<std::size_t>(kJobResultRoomBytes), '\0');
    std::size_t done = 0;
    while (done < zeros.size()) {
      const ssize_t n = ::write(fd, zeros.data() + done, zeros.size() - done);
      if (n < 0 && errno == EINTR) continue;
      // A limit on the size of one file (EFBIG) is no full disk: what was
      // written stays the room, and the record, no larger, fits it.
      if (n < 0 && errno == EFBIG && done > 0) break;
      if (n <= 0) {
        err = n < 0 ? errno : ENOSPC;
        break;
      }
      done += static_cast<std::size_t>(n);
    }
    if (err == 0 && ::fsync(fd) != 0 && errno != EINVAL) err = errno;
    if (err != 0) {
      ::close(fd);
      if (!name.empty()) ::unlinkat(gFd, name.c_str(), 0);
      fd = -1;
    }
  }
  if (fd < 0) {
    sentence = "the output folder " + gShown + " has no room for the job's result (" + Reason(err) +
               "): no output can be written";
    return false;
  }
  gRoomFd = fd;
  gRoomName = name;
  return true;
}

void ReleaseJobResultRoom() {
  std::lock_guard<std::mutex> g(gLock);
  ReleaseRoomLocked();
}

bool JobResultRoomHeld() {
  std::lock_guard<std::mutex> g(gLock);
  return gRoomFd >= 0;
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
