#include "app/ProcessWatch.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <mutex>
#include <string>

namespace {

// The job asks from its watch timer and from the stop check of a running
// calculation, which may be on another thread.
std::mutex gCacheLock;
int gCachedPid = 0;
int gCachedFd = -1;
// The partner had already ended at the first question: it cannot come back,
// whatever process receives its id later.
bool gCachedGone = false;

int OpenPidFd(int pid) {
#ifdef SYS_pidfd_open
  long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(pid), 0u);
  if (fd >= 0) {
    // Not inherited by programs this process may start.
    ::fcntl(static_cast<int>(fd), F_SETFD, FD_CLOEXEC);
    return static_cast<int>(fd);
  }
#else
  (void)pid;
  errno = ENOSYS;
#endif
  return -1;
}

// A pidfd becomes readable once the process has ended, reaped or not.
bool PidFdStillRunning(int fd) {
  struct pollfd p {};
  p.fd = fd;
  p.events = POLLIN;
  for (;;) {
    int r = ::poll(&p, 1, 0);
    if (r == 0) return true;
    if (r > 0) return false;
    if (errno != EINTR) return false;
  }
}

// Without pidfds (old kernels): the process exists and is not a zombie.
bool RunningByProcTable(int pid) {
  if (::kill(pid, 0) != 0 && errno != EPERM) return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(in, line)) return false;
  // The state follows the last ')' (the command name may hold blanks and parentheses).
  std::string::size_type close = line.rfind(')');
  if (close == std::string::npos || close + 2 >= line.size()) return false;
  char state = line[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

void ReleaseCached() {
  if (gCachedFd >= 0) ::close(gCachedFd);
  gCachedFd = -1;
  gCachedPid = 0;
  gCachedGone = false;
}

}  // namespace

bool IsProcessAlive(int pid) {
  if (pid <= 0) return false;
  int fd = OpenPidFd(pid);
  if (fd < 0) return errno == ENOSYS ? RunningByProcTable(pid) : false;
  bool alive = PidFdStillRunning(fd);
  ::close(fd);
  return alive;
}

bool IsPartnerProcessAlive(int pid) {
  if (pid < 1) return false;
  std::lock_guard<std::mutex> g(gCacheLock);
  if (pid != gCachedPid) {
    ReleaseCached();
    gCachedPid = pid;
    gCachedFd = OpenPidFd(pid);
    gCachedGone = gCachedFd < 0 && errno == ESRCH;
  }
  if (gCachedFd >= 0) return PidFdStillRunning(gCachedFd);
  if (gCachedGone) return false;
  return IsProcessAlive(pid);
}

void ReleasePartnerWatch() {
  std::lock_guard<std::mutex> g(gCacheLock);
  ReleaseCached();
}
