// The self-test runner: result lines in table order, error lines ahead of their test's result, and a
// failing check that fails only its own test.
#include "app/gui/gpu/scene_util.h"
#include "app/selftest.h"

#include <gtest/gtest.h>

#include <string>

using testing::internal::CaptureStdout;
using testing::internal::GetCapturedStdout;

static const char k_all_passed[] =
    "passed: SceneSurfaceRect\n"
    "passed: SceneComputeImageGeometry\n"
    "passed: SceneClampLoupeScale\n"
    "passed: SceneProjectLoupeUVRect\n"
    "passed: SceneComputeLoupeUVRect\n";

TEST(SelfTest, AllPassInOrder)
{
    CaptureStdout();
    const bool failed = selftest_run();
    EXPECT_EQ(GetCapturedStdout(), k_all_passed);
    EXPECT_FALSE(failed);
}

TEST(SelfTest, FailingCheckReportsAndTheRunGoesOn)
{
    scene_selftest_inject_failure(true);
    CaptureStdout();
    const bool failed = selftest_run();
    const std::string out = GetCapturedStdout();
    scene_selftest_inject_failure(false);

    EXPECT_TRUE(failed);
    EXPECT_EQ(out,
              "passed: SceneSurfaceRect\n"
              "passed: SceneComputeImageGeometry\n"
              "ERROR: (SceneClampLoupeScale:163) ASSERT_TRUE: clamped_scale == p.clamped_scale\n"
              "failed: SceneClampLoupeScale\n"
              "passed: SceneProjectLoupeUVRect\n"
              "passed: SceneComputeLoupeUVRect\n");

    // The failed flag does not leak into the next run.
    CaptureStdout();
    EXPECT_FALSE(selftest_run());
    EXPECT_EQ(GetCapturedStdout(), k_all_passed);
}

TEST(SelfTest, SeveralFailedChecksFailOneTest)
{
    CaptureStdout();
    EXPECT_TRUE(selftest_run_test("Group", "Twice", [] {
        selftest_fail();
        selftest_fail();
    }));
    EXPECT_FALSE(selftest_run_test("Group", "Clean", [] {}));
    EXPECT_EQ(GetCapturedStdout(), "failed: GroupTwice\npassed: GroupClean\n");
}
