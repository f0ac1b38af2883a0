#include "app/ProcessWatch.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <thread>

namespace {

// A child that waits until it is killed.
pid_t StartSleeper() {
  pid_t pid = ::fork();
  if (pid == 0) {
    for (;;) ::pause();
  }
  return pid;
}

// Waits until the child has ended, without reaping it.
void WaitUntilZombie(pid_t pid) {
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT), 0);
}

TEST(ProcessWatch, NoProcessForNonPositiveIds) {
  for (int pid : {0, -1, -12345}) {
    EXPECT_FALSE(IsProcessAlive(pid));
    EXPECT_FALSE(IsPartnerProcessAlive(pid));
  }
  EXPECT_TRUE(IsProcessAlive(static_cast<int>(::getpid())));
}

TEST(ProcessWatch, PartnerAliveThenEndedAndReaped) {
  pid_t child = StartSleeper();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(IsProcessAlive(child));
  EXPECT_TRUE(IsPartnerProcessAlive(child));
  EXPECT_TRUE(IsPartnerProcessAlive(child));
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_FALSE(IsProcessAlive(child));
  EXPECT_FALSE(IsPartnerProcessAlive(child));
  ReleasePartnerWatch();
}

TEST(ProcessWatch, EndedButNotReapedCountsAsGone) {
  pid_t child = StartSleeper();
  ASSERT_GT(child, 0);
  EXPECT_TRUE(IsPartnerProcessAlive(child));
  ::kill(child, SIGKILL);
  WaitUntilZombie(child);
  // The zombie still holds its id, yet it no longer runs.
  EXPECT_EQ(::kill(child, 0), 0);
  EXPECT_FALSE(IsPartnerProcessAlive(child));
  EXPECT_FALSE(IsProcessAlive(child));
  ::waitpid(child, nullptr, 0);
  ReleasePartnerWatch();
}

TEST(ProcessWatch, AChildEndingByItself) {
  pid_t child = ::fork();
  if (child == 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    ::_exit(0);
  }
  ASSERT_GT(child, 0);
  EXPECT_TRUE(IsPartnerProcessAlive(child));
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(IsPartnerProcessAlive(child));
  ReleasePartnerWatch();
}

TEST(ProcessWatch, SwitchingToAnotherPartner) {
  pid_t a = StartSleeper();
  pid_t b = StartSleeper();
  ASSERT_GT(a, 0);
  ASSERT_GT(b, 0);
  EXPECT_TRUE(IsPartnerProcessAlive(a));
  ::kill(a, SIGKILL);
  ::waitpid(a, nullptr, 0);
  EXPECT_TRUE(IsPartnerProcessAlive(b));
  EXPECT_FALSE(IsPartnerProcessAlive(a));
  ::kill(b, SIGKILL);
  ::waitpid(b, nullptr, 0);
  ReleasePartnerWatch();
}

// In a private process-id namespace the next id can be chosen, so a new process
// can be given the id of a partner that has ended. Exit code of the helper:
// 0 = as expected, 10+n = check n failed, 77 = the namespace is not available.
int ReusedIdHelper() {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWPID) != 0) return 77;
  pid_t init = ::fork();  // the first process of the namespace
  if (init < 0) return 77;
  if (init == 0) {
    pid_t partner = StartSleeper();
    if (partner <= 0) ::_exit(77);
    if (!IsPartnerProcessAlive(partner)) ::_exit(11);
    ::kill(partner, SIGKILL);
    ::waitpid(partner, nullptr, 0);
    std::FILE* f = std::fopen("/proc/sys/kernel/ns_last_pid", "w");
    if (!f) {
      ::_exit(77);
    }
    std::fprintf(f, "%d", static_cast<int>(partner) - 1);
    if (std::fclose(f) != 0) ::_exit(77);
    pid_t stranger = StartSleeper();
    if (stranger != partner) {
      ::kill(stranger, SIGKILL);
      ::_exit(77);
    }
    int rc = 0;
    if (!IsProcessAlive(stranger))
      rc = 12;  // a process holds the id again
    else if (IsPartnerProcessAlive(partner))
      rc = 13;  // but it is not the partner
    ::kill(stranger, SIGKILL);
    ::waitpid(stranger, nullptr, 0);
    ::_exit(rc);
  }
  int status = 0;
  if (::waitpid(init, &status, 0) != init || !WIFEXITED(status)) return 14;
  return WEXITSTATUS(status);
}

TEST(ProcessWatch, AReusedIdIsNotThePartner) {
  pid_t helper = ::fork();
  if (helper == 0) ::_exit(ReusedIdHelper());
  ASSERT_GT(helper, 0);
  int status = 0;
  ASSERT_EQ(::waitpid(helper, &status, 0), helper);
  ASSERT_TRUE(WIFEXITED(status));
  int rc = WEXITSTATUS(status);
  if (rc == 77) GTEST_SKIP() << "private process-id namespaces are not available here";
  EXPECT_EQ(rc, 0);
}

TEST(ProcessWatch, AnIdWithoutProcessAtTheFirstQuestionStaysGone) {
  pid_t child = StartSleeper();
  ASSERT_GT(child, 0);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  EXPECT_FALSE(IsPartnerProcessAlive(child));
  EXPECT_FALSE(IsPartnerProcessAlive(child));
  ReleasePartnerWatch();
}

}  // namespace
