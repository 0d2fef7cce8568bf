// Base64 codec.
#include "qx/core/base64.h"

#include "qx/core/log.h"

static constexpr char k_alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The 6-bit value of every byte; bytes outside the alphabet ("=" and 0x80 and above included) are 0.
struct base64_table_t {
    uint8_t value[256];
    constexpr base64_table_t() : value()
    {
        // The constructor has zeroed the table, so the loop fills in just the 64 alphabet entries.
        for (int i = 0; i < 64; ++i)
            value[uint8_t(k_alphabet[i])] = uint8_t(i);
    }
};
static constexpr base64_table_t k_decode;

bool base64_encode(string_t* out, const buffer_t& in)
{
    string_clear(out);
    const uint64_t n = buffer_num_bytes(in);
    // Empty input fails with out already cleared, and the upper bound keeps the length calculation
    // below from overflowing.
    if (n == 0 || n > UINT64_MAX / 4)
        return false;
    // Each started group of 3 bytes takes 4 characters: 1 byte gives 4, 4 bytes give 8.
    const uint64_t num_chars = (n + 2) / 3 * 4;
    char* dst = string_lock(out, num_chars);
    if (!dst)
        return false;

    const uint8_t* src = buffer_ptr(in);
    uint64_t i = 0;
    uint64_t j = 0;
    for (; j + 3 <= n; j += 3) {
        const uint8_t b0 = src[j], b1 = src[j + 1], b2 = src[j + 2];
        // The bytes 77, 97, 110 split into the values 19, 22, 5, 46 and become "TWFu".
        dst[i++] = k_alphabet[b0 >> 2];
        dst[i++] = k_alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        dst[i++] = k_alphabet[((b1 & 15) << 2) | (b2 >> 6)];
        dst[i++] = k_alphabet[b2 & 63];
    }
    // A single byte 77 gives 19 and 16, the latter padded with zero bits, hence "TQ==".
    if (n - j == 1) {
        const uint8_t b0 = src[j];
        dst[i++] = k_alphabet[b0 >> 2];
        dst[i++] = k_alphabet[(b0 & 3) << 4];
        dst[i++] = '=';
        dst[i++] = '=';
    } else if (n - j == 2) {
        const uint8_t b0 = src[j], b1 = src[j + 1];
        dst[i++] = k_alphabet[b0 >> 2];
        dst[i++] = k_alphabet[((b0 & 3) << 4) | (b1 >> 4)];
        dst[i++] = k_alphabet[(b1 & 15) << 2];
        dst[i++] = '=';
    }
    qx_ASSERT(i == num_chars);
    string_unlock(out, i);
    return true;
}

bool base64_decode(buffer_t& out, const string_t* in)
{
    buffer_clear(out);
    const uint64_t len = string_length(in);
    if (len == 0 || len % 4 != 0)
        return false;
    // The full size is locked even when fill follows, because the loop writes three bytes for
    // every group.
    uint64_t size = len / 4 * 3;
    uint8_t* dst = nullptr;
    if (!buffer_lock(out, size, &dst))
        return false;

    const uint8_t* src = reinterpret_cast<const uint8_t*>(string_cstr(in));
    for (uint64_t i = 0, j = 0; i < len; i += 4, j += 3) {
        // Four 6-bit values are packed into 24 bits, first character highest, then cut into three
        // bytes.
        const uint32_t v = (uint32_t(k_decode.value[src[i]]) << 18) | (uint32_t(k_decode.value[src[i + 1]]) << 12) |
                           (uint32_t(k_decode.value[src[i + 2]]) << 6) | uint32_t(k_decode.value[src[i + 3]]);
        dst[j] = uint8_t(v >> 16);
        dst[j + 1] = uint8_t(v >> 8);
        dst[j + 2] = uint8_t(v);
    }

    // One or two fill characters shorten the result; a longer run is not fill and removes nothing.
    uint64_t fill = 0;
    while (fill < len && src[len - 1 - fill] == '=')
        ++fill;
    // "TQ==" decodes to 77, 0, 0; its two fill characters reduce the size from 3 to 1.
    if (fill == 1 || fill == 2)
        size -= fill;
    buffer_unlock(out, size);
    return true;
}
