// The image tests' seeded mutation runs: the image fixture with the image log quiet (rejections are the
// expected outcome, and their lines would only slow a run), and the run's seed, rounds and generator.
#pragma once

#include "image_fixture.h"

#include "../../core/support/fuzz_options.h"
#include "../../core/support/fuzz_mutate.h"

#include <random>

namespace qxtest {

class ImageFuzzTest : public ImageTest {
protected:
    // The run's set-up, with the rounds a default run takes (QX_FUZZ_ROUNDS overrides them).
    void start_fuzz(uint64_t default_rounds)
    {
        ImageTest::SetUp();
        LogLines::remove();
        log_enable(LOGLEVEL_Error | LOGLEVEL_Warning | LOGLEVEL_Info, LOGCATEGORY_Image, false);
        seed = qxtest::fuzz_seed();
        rounds = qxtest::fuzz_rounds(default_rounds);
        rng.seed(seed);
    }
    void end_fuzz()
    {
        log_enable(LOGLEVEL_Error | LOGLEVEL_Warning | LOGLEVEL_Info, LOGCATEGORY_Image, true);
        ImageTest::TearDown();
    }

    uint32_t pick(uint32_t n) { return n ? uint32_t(rng() % n) : 0; }

    uint32_t seed = 0;
    uint64_t rounds = 0;
    std::mt19937 rng;
};

}  // namespace qxtest
