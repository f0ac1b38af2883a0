#include <gtest/gtest.h>
#include "tests/support/SynthStar.h"
TEST(SynthBasis, Placeholder) { EXPECT_EQ(SynthModeIndex(4, 0), 12); }
