// A test build of the main program whose clamp self-test carries one deliberately wrong case, so the
// black-box tests can watch a failing check reach the output and the exit code.
#include "app/gui/gpu/scene_util.h"

namespace {
struct InjectFailure {
    InjectFailure() { scene_selftest_inject_failure(true); }
} g_inject_failure;
}  // namespace
