// A small memory-backed disk mounted over a folder while the object lives, to
// see what a job does when its output folder fills up. Mounting needs the
// right to mount; a test without it skips with Reason.
#pragma once

#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

class TSmallDisk {
 public:
  TSmallDisk(const std::string& folder, const std::string& size) : folder_(folder) {
    std::error_code ec;
    std::filesystem::create_directories(folder_, ec);
    const std::string options = "size=" + size;
    if (::mount("tmpfs", folder_.c_str(), "tmpfs", 0, options.c_str()) == 0)
      mounted_ = true;
    else
      reason_ = "a disk of " + size + " cannot be mounted at " + folder_ + " (" + std::strerror(errno) + ")";
  }
  ~TSmallDisk() {
    if (mounted_) ::umount2(folder_.c_str(), MNT_DETACH);
  }
  TSmallDisk(const TSmallDisk&) = delete;
  TSmallDisk& operator=(const TSmallDisk&) = delete;
  bool Mounted() const { return mounted_; }
  const std::string& Reason() const { return reason_; }

 private:
  std::string folder_;
  bool mounted_ = false;
  std::string reason_;
};

#include <gtest/gtest.h>

#include "imaging/IniDocument.h"

// What a job that ran on a small disk must leave: either every output (exit 0)
// or exit 3 with a result.ini and a status.ini that both say why. FitsWhole:
// whether this size may take the whole outputs.
inline void ExpectTheEndIsTold(int exitCode, const std::string& out, const std::string& size, bool fitsWhole) {
  SCOPED_TRACE("disk of " + size);
  TIniDocument result, status;
  std::string err;
  ASSERT_TRUE(result.LoadFromFile(out + "result.ini", err)) << "exit " << exitCode << ": " << err;
  ASSERT_TRUE(status.LoadFromFile(out + "status.ini", err)) << err;
  if (exitCode == 0 && fitsWhole) {
    EXPECT_EQ(result.ReadString("Result", "Status"), "ok");
    EXPECT_EQ(status.ReadString("Status", "Phase"), "done");
    return;
  }
  EXPECT_EQ(exitCode, 3);
  EXPECT_EQ(result.ReadString("Result", "Status"), "failed");
  const std::string why = result.ReadString("Result", "Warnings");
  EXPECT_FALSE(why.empty());
  EXPECT_EQ(status.ReadString("Status", "Phase"), "failed");
  EXPECT_EQ(status.ReadString("Status", "Error"), why);
}

// The sizes a full disk is tried at: from one with room for little more than
// the two records to one that takes a few pictures.
inline const std::vector<std::string>& SmallDiskSizes() {
  static const std::vector<std::string> sizes = {"8k", "20k", "100k", "1m"};
  return sizes;
}
