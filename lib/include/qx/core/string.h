// Core strings: NUL-terminated UTF-8 that either refers to text it does not own or owns a tracked block
// shared by reference count (copy before write).
#pragma once

#include "qx/core/base.h"

enum : uint8_t {
    STRINGSTORAGE_ConstReference = 0,
    STRINGSTORAGE_DynamicAllocation = 1,
};

enum : uint32_t {
    STRINGFLAG_DoNotShare = 1,
    STRINGFLAG_Grow = 2,
    STRINGFLAG_FreeOnClear = 4,
};

struct string_t {
    const char* cstr;    // never null
    void* mem;           // owned tracked block, or null
    uint64_t length;     // bytes without the NUL
    uint64_t max_bytes;  // capacity of mem including the NUL; 0 without a block
    uint32_t tag;
    uint32_t alloc_flags;
    uint32_t flags;
    uint8_t storage;
};

// A constant string record referring to a literal; usable in static initialisers.
#define qx_STRING_LITERAL(lit) string_t{(lit), nullptr, sizeof(lit) - 1, 0, 0, 0, 0, STRINGSTORAGE_ConstReference}
