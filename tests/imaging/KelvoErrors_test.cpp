#include "imaging/KelvoErrors.h"

#include <gtest/gtest.h>

#include <new>
#include <string>

namespace {

TEST(KelvoErrors, FailedAllocationsReadAsTheOutOfMemorySentence) {
  const std::string sentence = OutOfMemorySentence();
  EXPECT_EQ(sentence.rfind("Not enough memory: ", 0), 0u);
  EXPECT_EQ(ErrorMessageOf(std::bad_alloc()), sentence);
  EXPECT_EQ(ErrorMessageOf(std::bad_array_new_length()), sentence);
  // Our out-of-memory errors read as the sentence with what failed in
  // brackets, once (one that already is the sentence stays as it is).
  EXPECT_EQ(ErrorMessageOf(EOutOfMemory("FFTW 2D plan creation failed (8 x 8).")),
            sentence + " (FFTW 2D plan creation failed (8 x 8).)");
  EXPECT_EQ(ErrorMessageOf(EOutOfMemory(sentence)), sentence);
  // Every other failure keeps its own sentence.
  EXPECT_EQ(ErrorMessageOf(EKelvoError("The file is damaged.")), "The file is damaged.");
  EXPECT_EQ(ErrorMessageOf(ECalculationStopped()), "The calculation was stopped.");
}

}  // namespace
