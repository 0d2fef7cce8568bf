// Basic macros and helpers shared by every core module.
#pragma once

#include <cstddef>
#include <cstdint>

#define qx_STRINGIFY_(x) #x
#define qx_STRINGIFY(x) qx_STRINGIFY_(x)

#define qx_IS_POWER_OF_2(x) ((x) != 0 && (((x) & ((x) - 1)) == 0))
#define qx_IS_MULTIPLE(x, m) (((x) % (m)) == 0)
#define qx_ALIGN_UP(x, a) ((((x) + (a) - 1) / (a)) * (a))
#define qx_ARRAY_SIZE(a) (sizeof(a) / sizeof((a)[0]))

// An allocation tag: three ASCII characters in the low three bytes, the first in the lowest byte, so
// that the tag read as four bytes is a NUL-terminated text ("str", "fp ", "a[]").
constexpr uint32_t qx_tag(const char (&s)[4])
{
    return uint32_t(uint8_t(s[0])) | (uint32_t(uint8_t(s[1])) << 8) | (uint32_t(uint8_t(s[2])) << 16);
}

// The platform token printed in the identity line and wherever the system names its platform. Tests
// compare against this constant rather than a copy of the text.
#define QX_PLATFORM_TOKEN "linux-x64"
