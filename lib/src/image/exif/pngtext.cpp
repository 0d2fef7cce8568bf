// The EXIF of a PNG's raw-profile text chunk (see pngtext.h).
#include "pngtext.h"

#include "qx/core/hex.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

namespace {

// An EXIF block is at most a few hundred KiB; its text twice that and some. Inflating stops here.
constexpr uint64_t MAX_TEXT = 16ull << 20;

// Big-endian, as PNG stores its chunk lengths: 00 00 01 00 reads as 256. Each byte is widened to
// 32 bits before its shift, so a top byte of 0x80 or more does not run into an int's sign bit.
uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3];
}

// p is not NUL-terminated at n, so the length is compared first; a longer keyword with the same
// beginning does not match.
bool is_raw_exif_keyword(const uint8_t* p, uint64_t n)
{
    static const char* const keywords[] = {"Raw profile type exif", "Raw profile type APP1"};
    for (const char* k : keywords) {
        const size_t len = strlen(k);
        if (n == len && memcmp(p, k, len) == 0)
            return true;
    }
    return false;
}

// The deflated text, bounded; false when it does not inflate whole.
bool inflate_text(const uint8_t* p, uint64_t n, std::string* out)
{
    z_stream z{};
    if (inflateInit(&z) != Z_OK)
        return false;
    z.next_in = const_cast<Bytef*>(p);
    z.avail_in = uInt(std::min<uint64_t>(n, UINT32_MAX));
    int rc = Z_OK;
    char room[16384];
    // Each round takes up to 16 KB of output, and sizeof(room) - avail_out is what inflate really
    // wrote. Only Z_STREAM_END counts as success, so a cut or corrupt stream, or text beyond
    // MAX_TEXT, gives false with out partly filled.
    while (rc == Z_OK) {
        z.next_out = reinterpret_cast<Bytef*>(room);
        z.avail_out = sizeof(room);
        rc = inflate(&z, Z_NO_FLUSH);
        out->append(room, sizeof(room) - z.avail_out);
        if (out->size() > MAX_TEXT)
            rc = Z_DATA_ERROR;
        else if (rc == Z_BUF_ERROR && z.avail_in == 0)
            rc = Z_DATA_ERROR;  // the stream ends before its end
    }
    inflateEnd(&z);
    return rc == Z_STREAM_END;
}

// "\n<name>\n<count>\n<hex digits>": the bytes, with a JPEG's "Exif\0\0" taken off.
bool decode_profile(const std::string& text, std::vector<uint8_t>* tiff, pngtextchunk_t* chunk)
{
    size_t pos = 0;
    while (pos < text.size() && text[pos] == '\n')
        pos++;
    const size_t name_end = text.find('\n', pos);
    if (name_end == std::string::npos)
        return false;
    chunk->name.assign(text, pos, name_end - pos);
    pos = name_end + 1;
    // The count may be padded on the left with spaces, as pngtext_raw_exif_encode writes it.
    while (pos < text.size() && text[pos] == ' ')
        pos++;
    uint64_t count = 0;
    const size_t digits = pos;
    // The bound on count ends the loop long before 64 bits could overflow, however many digits
    // follow.
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && count <= MAX_TEXT)
        count = count * 10 + uint64_t(text[pos++] - '0');
    // Two digits make a byte, so a count of 8 needs at least 16 more characters. This stands
    // before the reserve, so a stated count cannot claim more memory than the text can back.
    if (pos == digits || count == 0 || count > (text.size() - pos) / 2)
        return false;
    tiff->clear();
    tiff->reserve(size_t(count));
    // The first digit of a pair waits here, -1 meaning none: '4' then 'd' gives 0x4D, 'M'. White
    // space leaves it alone, so a pair may be split across lines.
    int high = -1;
    for (; pos < text.size() && tiff->size() < count; pos++) {
        const char c = text[pos];
        if (c == '\n' || c == '\r' || c == ' ')
            continue;
        const int v = hex_digit_value(c);
        if (v < 0)
            return false;
        if (high < 0) {
            high = v;
        } else {
            tiff->push_back(uint8_t(high << 4 | v));
            high = -1;
        }
    }
    // Line breaks took part of the room measured above, so the digits can still run out early.
    if (tiff->size() != count)
        return false;
    // Only after the count has been compared, since the count includes these six bytes.
    chunk->exif_header = tiff->size() >= 6 && memcmp(tiff->data(), "Exif\0\0", 6) == 0;
    if (chunk->exif_header)
        tiff->erase(tiff->begin(), tiff->begin() + 6);
    const uint8_t* t = tiff->data();
    // The TIFF header takes eight bytes and opens with its byte order, "II" or "MM"; the size is
    // tested first because t may have nothing behind it.
    return tiff->size() >= 8 && ((t[0] == 'I' && t[1] == 'I') || (t[0] == 'M' && t[1] == 'M'));
}

// One chunk's text, when it is a raw EXIF profile; false otherwise. chunk takes what comes before the
// text and whether the text is deflated.
bool profile_text(const uint8_t* type, const uint8_t* p, uint64_t n, std::string* text, pngtextchunk_t* chunk)
{
    const uint8_t* end = static_cast<const uint8_t*>(memchr(p, 0, size_t(n)));
    if (!end || !is_raw_exif_keyword(p, uint64_t(end - p)))
        return false;
    // The first byte after the keyword's NUL, at most n, so n - at cannot wrap below zero.
    uint64_t at = uint64_t(end - p) + 1;
    if (memcmp(type, "tEXt", 4) == 0) {
        chunk->head.assign(p, p + at);
        chunk->compressed = false;
        text->assign(reinterpret_cast<const char*>(p + at), size_t(n - at));
        return true;
    }
    if (memcmp(type, "zTXt", 4) == 0) {  // a compression method byte (0), then the stream
        chunk->head.assign(p, p + at + 1);
        chunk->compressed = true;
        return n - at >= 1 && p[at] == 0 && inflate_text(p + at + 1, n - at - 1, text);
    }
    // iTXt: compression flag and method, then a language tag and a translated keyword, each ended by 0.
    if (n - at < 2)
        return false;
    const bool compressed = p[at] != 0;
    if (compressed && p[at + 1] != 0)
        return false;
    at += 2;
    for (int field = 0; field < 2; field++) {
        // at may equal n when the previous field ended with the chunk; then there is no second
        // field and the chunk is refused.
        const uint8_t* z = at < n ? static_cast<const uint8_t*>(memchr(p + at, 0, size_t(n - at))) : nullptr;
        if (!z)
            return false;
        at = uint64_t(z - p) + 1;
    }
    chunk->head.assign(p, p + at);
    chunk->compressed = compressed;
    if (compressed)
        return inflate_text(p + at, n - at, text);
    text->assign(reinterpret_cast<const char*>(p + at), size_t(n - at));
    return true;
}

}  // namespace

bool pngtext_raw_exif(const uint8_t* d, uint64_t n, std::vector<uint8_t>* tiff)
{
    pngtextchunk_t chunk;
    return pngtext_raw_exif_chunk(d, n, tiff, &chunk);
}

bool pngtext_raw_exif_encode(const pngtextchunk_t& chunk, const std::vector<uint8_t>& tiff, std::vector<uint8_t>* data)
{
    std::vector<uint8_t> bytes;
    if (chunk.exif_header)
        bytes.assign({'E', 'x', 'i', 'f', 0, 0});
    bytes.insert(bytes.end(), tiff.begin(), tiff.end());
    std::string text = "\n" + chunk.name + "\n";
    char count[24];
    // Right-aligned in eight places: 114 bytes give five spaces and "114". The count covers the
    // "Exif" header when there is one, as decode_profile expects.
    snprintf(count, sizeof(count), "%8llu", (unsigned long long)bytes.size());
    text += count;
    static const char k_digits[] = "0123456789abcdef";
    for (size_t i = 0; i < bytes.size(); i++) {
        if (i % 36 == 0)
            text += '\n';
        text += k_digits[bytes[i] >> 4];
        text += k_digits[bytes[i] & 15];
    }
    text += '\n';
    *data = chunk.head;
    if (!chunk.compressed) {
        data->insert(data->end(), text.begin(), text.end());
        return true;
    }
    // compressBound gives the worst case, so the output fits; compress2 then sets size to the
    // bytes really used, and only those are copied.
    uLongf size = compressBound(uLong(text.size()));
    std::vector<uint8_t> packed(size);
    if (compress2(packed.data(), &size, reinterpret_cast<const Bytef*>(text.data()), uLong(text.size()),
                  Z_BEST_COMPRESSION) != Z_OK)
        return false;
    data->insert(data->end(), packed.begin(), packed.begin() + long(size));
    return true;
}

bool pngtext_raw_exif_chunk(const uint8_t* d, uint64_t n, std::vector<uint8_t>* tiff, pngtextchunk_t* chunk)
{
    static const uint8_t signature[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (!d || n < 8 || memcmp(d, signature, 8) != 0)
        return false;
    // pos never passes n, because length is held to n - pos - 12 before each step; the 12 are the
    // length, type and CRC fields.
    for (uint64_t pos = 8; n - pos >= 12;) {
        const uint64_t length = be32(d + pos);
        if (length > n - pos - 12)
            return false;
        const uint8_t* type = d + pos + 4;
        if (memcmp(type, "IEND", 4) == 0)
            return false;
        const bool textual = memcmp(type, "tEXt", 4) == 0 || memcmp(type, "zTXt", 4) == 0 ||
                             memcmp(type, "iTXt", 4) == 0;
        std::string text;
        // A chunk that does not decode does not end the search. It may leave tiff and chunk partly
        // filled, so both count only when the result is true.
        if (textual && length > 0 && profile_text(type, d + pos + 8, length, &text, chunk) &&
            decode_profile(text, tiff, chunk)) {
            chunk->at = pos;
            chunk->size = 12 + length;
            memcpy(chunk->type, type, 4);
            return true;
        }
        pos += 12 + length;
    }
    return false;
}
