// The one byte hash of the core: FarmHash's 32-bit fingerprint (unseeded, the same on every machine and
// build, so hash texts may be compared between nodes). string_hash and buffer_hash go through it.
#pragma once

#include "qx/core/base.h"

// Fingerprint32 of `count` bytes; the data pointer is not read when count is 0.
uint32_t hash_bytes(const void* data, uint64_t count);
