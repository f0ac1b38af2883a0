// Small helpers shared by the test programs.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "imaging/TextFormat.h"
#include "synth/WholeFile.h"

// Tests of texts with numbers: the display decimal separator is '.' for the
// test and restored afterwards.
class TDecimalPointTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DisplayDecimalSeparator();
    SetDisplayDecimalSeparator('.');
  }
  void TearDown() override { SetDisplayDecimalSeparator(saved_); }

 private:
  char saved_ = '.';
};

// A fresh folder below the private temporary folder, removed with its content.
class TTempDir {
 public:
  TTempDir();
  ~TTempDir();
  TTempDir(const TTempDir&) = delete;
  TTempDir& operator=(const TTempDir&) = delete;
  const std::string& Path() const { return path_; }  // ends with '/'
  std::string File(const std::string& name) const { return path_ + name; }

 private:
  std::string path_;
};

// The message of the exception F raises, "(no error)" when it raises none.
std::string ThrownText(const std::function<void()>& f);

// The lines of a text, each without its CR LF or LF.
std::vector<std::string> Lines(const std::string& text);
// A FITS file of Width x Height 8-bit pixels whose data are a hole in the file
// (all zeros, no disk space): large images for the paths where memory runs out.
void WriteSparseFits(const std::string& path, int width, int height);
// The source tree and the build tree (set by CTest for every test).
std::string SourceDir();
std::string BinaryDir();
