/*
 * Builds one small image and checks its width: 3, not 2.
 */
#include <gtest/gtest.h>
#include "imaging/ImageTypes.h"
TEST(ImageTypes, Smoke) { TDoubleImage a(3, 2, 1.5); EXPECT_EQ(a.Width(), 3); }
