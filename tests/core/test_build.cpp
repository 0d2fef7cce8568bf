#include <gtest/gtest.h>

TEST(Build, TestHarnessRuns)
{
    EXPECT_EQ(1 + 1, 2);
}
