// One step of the seeded mutation runs (the fuzz tests): one to four mutations of a corpus entry —
// flipped bits, bytes and 32-bit fields set to edge values, runs cut out or repeated, the tail cut off.
// Each run names its own edge values and the byte order of the fields it aims at; pick(n) draws from
// the run's seeded generator, so a failure repeats with the same seed.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace qxtest {

struct FuzzEdges {
    const uint8_t* bytes;
    size_t num_bytes;
    const uint32_t* words;
    size_t num_words;
    bool big_endian;  // how a 32-bit edge value is written into the bytes
};

template <class Pick>
std::vector<uint8_t> fuzz_mutate(const std::vector<uint8_t>& in, const FuzzEdges& edges, Pick&& pick)
{
    std::vector<uint8_t> b = in;
    const uint32_t n = 1 + pick(4);
    for (uint32_t i = 0; i < n && !b.empty(); i++) {
        const uint32_t at = pick(uint32_t(b.size()));
        switch (pick(6)) {
        case 0: b[at] ^= uint8_t(1u << pick(8)); break;
        case 1: b[at] = edges.bytes[pick(uint32_t(edges.num_bytes))]; break;
        case 2:
            if (at + 4 <= b.size()) {
                const uint32_t w = edges.words[pick(uint32_t(edges.num_words))];
                for (int k = 0; k < 4; k++)
                    b[at + k] = uint8_t(edges.big_endian ? w >> (24 - 8 * k) : w >> (8 * k));
            }
            break;
        case 3: b.erase(b.begin() + at, b.begin() + std::min<size_t>(b.size(), at + 1 + pick(16))); break;
        case 4: {
            const size_t len = std::min<size_t>(b.size() - at, 1 + pick(32));
            const std::vector<uint8_t> run(b.begin() + at, b.begin() + at + len);
            b.insert(b.begin() + pick(uint32_t(b.size())), run.begin(), run.end());
            break;
        }
        default: b.resize(at); break;
        }
    }
    return b;
}

}  // namespace qxtest
