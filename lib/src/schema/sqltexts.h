// The SQL texts built into the program from lib/src/schema/sql (exact bytes of each file).
#pragma once

#include <cstdint>

struct sqltext_t {
    const char* name;  // the file name, e.g. "db_schema.sql"
    const char* text;  // NUL-terminated
    uint64_t length;   // bytes without the NUL
};

// The built-in text of that file name, or null.
const sqltext_t* sqltext_find(const char* name);
