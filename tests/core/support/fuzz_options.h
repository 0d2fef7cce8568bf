// The seed and the number of rounds of the seeded mutation runs: fixed by default so that every run of
// the suite is the same, overridden by QX_FUZZ_SEED and QX_FUZZ_ROUNDS for longer runs by hand.
#pragma once

#include <cstdint>
#include <cstdlib>

namespace qxtest {

// The thread checker adds nothing to the single-threaded runs but time: a shorter run there.
#if defined(__SANITIZE_THREAD__)
constexpr uint64_t k_fuzz_default_rounds = 800;
#else
constexpr uint64_t k_fuzz_default_rounds = 4000;
#endif

inline uint64_t fuzz_env_number(const char* name, uint64_t fallback)
{
    const char* v = getenv(name);
    return v && *v ? strtoull(v, nullptr, 0) : fallback;
}
inline uint32_t fuzz_seed() { return uint32_t(fuzz_env_number("QX_FUZZ_SEED", 20261214)); }
inline uint64_t fuzz_rounds() { return fuzz_env_number("QX_FUZZ_ROUNDS", k_fuzz_default_rounds); }

} // namespace qxtest
