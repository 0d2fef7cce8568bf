// The name tables the portable-device backend logs GUIDs and property keys with, generated from
// tools/wpdnames.txt (wpdnames_tables.cpp). Compared in table order; the first equal row wins.
#pragma once

#include "qx/cameratransport/wpdvalues.h"

#include <cstdint>

namespace qx {

struct wpdguidname_t {
    wpdguid_t guid;
    const char* name;
};

struct wpdkeyname_t {
    wpdkey_t key;
    const char* name;
};

extern const wpdguidname_t WPD_GUID_NAMES[];
extern const uint64_t WPD_NUM_GUID_NAMES;
extern const wpdkeyname_t WPD_KEY_NAMES[];
extern const uint64_t WPD_NUM_KEY_NAMES;

}  // namespace qx
