// The one byte hash of the core: FarmHash's 32-bit fingerprint (unseeded, the same on every machine and
// build, so hash texts may be compared between nodes). string_hash and buffer_hash go through it.
// Besides, hash_key: a quicker hash for the in-memory tables of short names, never stored or sent.
#pragma once

#include "qx/core/base.h"

#include <cstring>

// Fingerprint32 of `count` bytes; the data pointer is not read when count is 0.
uint32_t hash_bytes(const void* data, uint64_t count);

// A hash of a short key (a member or field name) for a lookup table inside the process: its first and
// last eight bytes and its length through a full avalanche. Names that differ only in their middle
// share a value, which costs a comparison, not a wrong answer.
inline uint64_t hash_key(const char* key, uint64_t length)
{
    auto mix = [](uint64_t x) {
        x ^= x >> 33;
        x *= 0xFF51AFD7ED558CCDull;
        x ^= x >> 33;
        x *= 0xC4CEB9FE1A85EC53ull;
        x ^= x >> 33;
        return x;
    };
    uint64_t head = 0;
    uint64_t tail = 0;
    if (length >= 8) {
        memcpy(&head, key, 8);
        memcpy(&tail, key + length - 8, 8);
    } else if (length > 0) {
        memcpy(&head, key, size_t(length));
    }
    return mix(head ^ mix(tail ^ length));
}
