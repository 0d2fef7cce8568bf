#include "app/productversion.h"

#include <regex>

namespace qx {

// Decimal digits to a signed 32-bit number, saturating rather than wrapping on long digit runs.
static int32_t version_number(const std::csub_match& group)
{
    int64_t value = 0;
    for (const char* p = group.first; p != group.second; p++) {
        value = value * 10 + (*p - '0');
        if (value > INT32_MAX)
            return INT32_MAX;
    }
    return int32_t(value);
}

bool ProductVersion::parse(const string_t* text)
{
    // Compiled once; std::regex is safe to use from several threads for matching.
    static const std::regex beta_pattern("v?([0-9]+)\\.([0-9]+)-beta-([0-9]+)",
                                         std::regex::ECMAScript | std::regex::icase);
    static const std::regex plain_pattern("v?([0-9]+)\\.([0-9]+)", std::regex::ECMAScript | std::regex::icase);

    const char* begin = string_cstr(text);
    const char* end = begin + string_length(text);
    std::cmatch m;
    if (std::regex_search(begin, end, m, beta_pattern)) {
        m_major = version_number(m[1]);
        m_minor = version_number(m[2]);
        m_beta = version_number(m[3]);
        m_isBeta = true;
        return true;
    }
    if (std::regex_search(begin, end, m, plain_pattern)) {
        m_major = version_number(m[1]);
        m_minor = version_number(m[2]);
        m_beta = 0;
        m_isBeta = false;
        return true;
    }
    m_major = 0;
    m_minor = 0;
    m_beta = 0;
    m_isBeta = false;
    return false;
}

}  // namespace qx
