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
  // Every other failure keeps its own sentence, our out-of-memory errors too.
  EXPECT_EQ(ErrorMessageOf(EKelvoError("The file is damaged.")), "The file is damaged.");
  EXPECT_EQ(ErrorMessageOf(EOutOfMemory("FFTW 2D plan creation failed (8 x 8).")),
            "FFTW 2D plan creation failed (8 x 8).");
  EXPECT_EQ(ErrorMessageOf(ECalculationStopped()), "The calculation was stopped.");
}

}  // namespace
