// Program version numbers parsed from a version text ("v6.8", "v6.9-beta-2").
#pragma once

#include "qx/core/string.h"

namespace qx {

class ProductVersion {
public:
    ProductVersion() = default;
    virtual ~ProductVersion() = default;

    // Searches the text for "major.minor-beta-N", then for "major.minor" (an optional leading 'v', any
    // case, text around it ignored). Overwrites all four fields, also when it returns false.
    bool parse(const string_t* text);

    int32_t m_major = 0;
    int32_t m_minor = 0;
    int32_t m_beta = 0;
    bool m_isBeta = false;
};

}  // namespace qx
