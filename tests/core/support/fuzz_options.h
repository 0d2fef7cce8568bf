// Seed and length of the seeded mutation runs (the fuzz tests): fixed by default so a failure
// repeats, and overridden by QX_FUZZ_SEED and QX_FUZZ_ROUNDS for longer runs by hand.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace qxtest {

inline uint64_t fuzz_env_number(const char* name, uint64_t fallback)
{
    const char* v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 0) : fallback;
}

inline uint32_t fuzz_seed()
{
    return uint32_t(fuzz_env_number("QX_FUZZ_SEED", 20261214));
}

// The thread checker adds nothing to these single-threaded runs but time: a fifth of the rounds there.
inline uint64_t fuzz_rounds(uint64_t rounds)
{
#if defined(__SANITIZE_THREAD__)
    rounds /= 5;
#endif
    return fuzz_env_number("QX_FUZZ_ROUNDS", rounds);
}

}  // namespace qxtest
