// Identifiers: process-unique 64-bit numbers and time-based RFC 4122 version-1 identifiers.
#pragma once

#include "qx/core/base.h"

// 100-nanosecond intervals from 1582-10-15 (the RFC 4122 epoch) to 1970-01-01.
constexpr uint64_t UUID_EPOCH_OFFSET = 122192928000000000ull;
// Length of the text form ("xxxxxxxx-xxxx-1xxx-yxxx-xxxxxxxxxxxx"), without the NUL.
constexpr uint32_t UUID_TEXT_LENGTH = 36;

// Atomically hands out the next process-unique id: 1, 2, 3, ... never 0.
uint64_t unique_id_next();

// The next timestamp, in 100-nanosecond units since 1970 plus `offset`. Strictly increasing across every
// thread of the process, even when the clock stands still or steps back.
uint64_t uuid_timestamp(uint64_t offset);

// The 48-bit hardware address of the first non-loopback Ethernet adapter, or 0 when there is none.
uint64_t uuid_node();

// The two 64-bit words of a new identifier: out[0] = time_low << 32 | time_mid << 16 | time_hi_and_version,
// out[1] = clock sequence (variant included) << 48 | node.
void uuid_make(uint64_t out[2]);

// Writes the 36-character lower-case text form of an identifier and a NUL into `text`.
void uuid_format(const uint64_t words[2], char text[UUID_TEXT_LENGTH + 1]);
