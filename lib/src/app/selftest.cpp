/*
 * Runs a fixed table of test bodies in order and turns the outcome into one flag. A body returns
 * nothing: it reports through selftest_fail, which sets a shared flag that the runner clears
 * before the body and reads after it.
 */
#include "app/selftest.h"

#include "app/gui/gpu/scene_util.h"

#include <atomic>
#include <cstdio>

struct selftest_entry_t {
    const char* group;
    const char* name;
    selftest_body_t body;
};

static const selftest_entry_t k_selftests[] = {
    {"Scene", "SurfaceRect", SceneSurfaceRect},
    {"Scene", "ComputeImageGeometry", SceneComputeImageGeometry},
    {"Scene", "ClampLoupeScale", SceneClampLoupeScale},
    {"Scene", "ProjectLoupeUVRect", SceneProjectLoupeUVRect},
    {"Scene", "ComputeLoupeUVRect", SceneComputeLoupeUVRect},
};

static int32_t g_num_failed = 0;
static std::atomic<bool> g_test_failed{false};

void selftest_fail()
{
    g_test_failed.store(true);
}

bool selftest_run_test(const char* group, const char* name, selftest_body_t body)
{
    // Cleared before the body runs, or one failure would mark the tests after it as failed too.
    g_test_failed.store(false);
    body();
    const bool failed = g_test_failed.load();
    printf("%s: %s%s\n", failed ? "failed" : "passed", group, name);
    fflush(stdout);
    return failed;
}

bool selftest_run()
{
    g_num_failed = 0;
    g_test_failed.store(false);
    for (const selftest_entry_t& test : k_selftests) {
        if (selftest_run_test(test.group, test.name, test.body))
            g_num_failed++;
    }
    return g_num_failed > 0;
}
