#include "image/exif/xmppacket.h"

#include "image/exif/pngtext.h"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace {

const char k_jpeg_xmp[] = "http://ns.adobe.com/xap/1.0/";  // with its NUL: 29 bytes
const char k_jpeg_extended[] = "http://ns.adobe.com/xmp/extension/";
const char k_png_keyword[] = "XML:com.adobe.xmp";  // with its NUL: 18 bytes
constexpr uint64_t k_jpeg_xmp_header = sizeof(k_jpeg_xmp);
constexpr uint64_t k_max_segment = 65535 - 2;  // a segment's length field counts itself
constexpr uint32_t k_tiff_xmp_tag = 700;

uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

void fail(xmppacket_t* where, const char* why)
{
    where->container = XMPCONTAINER_None;
    where->found = false;
    where->error = why;
}

bool starts(const uint8_t* p, uint64_t n, const char* text, uint64_t length)
{
    return n >= length && memcmp(p, text, length) == 0;
}

// The segments before the first start of scan. A packet found marks its segment; without one the new
// segment goes after the leading APP0 and APP1 segments (JFIF and EXIF stay first, as readers expect).
void find_jpeg(const uint8_t* d, uint64_t n, xmppacket_t* where)
{
    where->container = XMPCONTAINER_JPEG;
    uint64_t pos = 2;
    bool leading = true;
    where->unit = 2;
    where->unit_size = 0;
    while (true) {
        if (n - pos < 4)
            return fail(where, "the JPEG ends before its image data");
        if (d[pos] != 0xFF)
            return fail(where, "the JPEG's segments are damaged");
        const uint8_t marker = d[pos + 1];
        if (marker == 0xFF) {  // fill byte
            ++pos;
            continue;
        }
        if (marker == 0xDA || marker == 0xD9) {
            if (where->extended)
                where->found = false;  // the main packet is half of it: it is not edited
            return;
        }
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
            continue;
        }
        const uint64_t length = uint64_t(d[pos + 2]) << 8 | d[pos + 3];
        if (length < 2 || length > n - pos - 2)
            return fail(where, "the JPEG's segments are damaged");
        const uint8_t* payload = d + pos + 4;
        const uint64_t payload_size = length - 2;
        if (marker == 0xE1 && starts(payload, payload_size, k_jpeg_extended, sizeof(k_jpeg_extended)))
            where->extended = true;
        if (marker == 0xE1 && starts(payload, payload_size, k_jpeg_xmp, k_jpeg_xmp_header)) {
            if (where->found)
                return fail(where, "the photo carries two XMP packets");
            where->found = true;
            where->unit = pos;
            where->unit_size = 2 + length;
            where->offset = pos + 4 + k_jpeg_xmp_header;
            where->size = payload_size - k_jpeg_xmp_header;
        }
        if (marker != 0xE0 && marker != 0xE1)
            leading = false;
        pos += 2 + length;
        if (leading && !where->found)
            where->unit = pos;
    }
}

// The chunks up to IEND; a packet found marks its chunk, without one the new chunk goes before the
// first IDAT (readers that stop at the image data still see it).
void find_png(const uint8_t* d, uint64_t n, xmppacket_t* where)
{
    where->container = XMPCONTAINER_PNG;
    uint64_t pos = 8;
    bool before_data = true;
    where->unit_size = 0;
    while (true) {
        if (n - pos < 12)
            return fail(where, "the PNG ends before its IEND chunk");
        const uint64_t length = be32(d + pos);
        if (length > n - pos - 12)
            return fail(where, "the PNG's chunks are damaged");
        const uint8_t* type = d + pos + 4;
        const uint8_t* data = d + pos + 8;
        if (memcmp(type, "IDAT", 4) == 0 && before_data) {
            before_data = false;
            if (!where->found)
                where->unit = pos;
        }
        if (memcmp(type, "iTXt", 4) == 0 && starts(data, length, k_png_keyword, sizeof(k_png_keyword))) {
            if (where->found)
                return fail(where, "the photo carries two XMP packets");
            // keyword NUL, compression flag, method, language NUL, translated keyword NUL, text
            uint64_t at = sizeof(k_png_keyword);
            if (length - at < 2)
                return fail(where, "the PNG's XMP chunk is damaged");
            if (data[at] != 0)
                return fail(where, "the PNG's XMP packet is compressed");
            at += 2;
            for (int field = 0; field < 2; field++) {
                const uint8_t* end = static_cast<const uint8_t*>(memchr(data + at, 0, length - at));
                if (!end)
                    return fail(where, "the PNG's XMP chunk is damaged");
                at = uint64_t(end - data) + 1;
            }
            where->found = true;
            where->unit = pos;
            where->unit_size = 12 + length;
            where->offset = pos + 8 + at;
            where->size = length - at;
        }
        if (memcmp(type, "IEND", 4) == 0) {
            if (before_data)
                return fail(where, "the PNG has no image data");
            return;
        }
        pos += 12 + length;
    }
}

struct tiffreader_t {
    const uint8_t* d;
    uint64_t n;
    bool little;
    uint32_t u16(uint64_t at) const
    {
        return little ? uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 : uint32_t(d[at]) << 8 | uint32_t(d[at + 1]);
    }
    uint32_t u32(uint64_t at) const { return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2); }
};

// --- What a TIFF structure holds ------------------------------------------------------------------------

// One run of bytes the structure uses: its header, a directory, a value stored apart from its entry, a
// strip, tile or preview. owner is the entry whose value it is (0 for the rest).
struct region_t {
    uint64_t at, size, owner;
    bool structure = false;  // the header or a directory: what a write may rewrite
};

// Every run of bytes a TIFF structure points at, found by walking its directories (the first one's chain,
// the EXIF, GPS and interoperability directories and the sub-directories), and whether all of them lie
// inside it, none lies over the header or a directory, and no directory holds a tag twice. A structure whose runs reach past its end was cut short or is damaged: nothing can be placed
// after it (a strip or a value would be read from there), and its values cannot be trusted to be where
// they say. Maker notes are one value: what lies inside them is theirs.
struct tifflayout_t {
    std::vector<region_t> regions;
    bool whole = true;

    // True when [at, at + size) touches no run but the one owned by the entry at owner.
    bool free_for(uint64_t at, uint64_t size, uint64_t owner) const
    {
        for (const region_t& r : regions) {
            if (r.owner == owner && owner != 0 && r.at == at && r.size == size)
                continue;
            if (r.at < at + size && at < r.at + r.size)
                return false;
        }
        return true;
    }
};

uint64_t tiff_type_size(uint32_t type)
{
    switch (type) {
    case 1: case 2: case 6: case 7: return 1;
    case 3: case 8: return 2;
    case 4: case 9: case 11: case 13: return 4;
    case 5: case 10: case 12: return 8;
    default: return 0;  // not a TIFF 6 type: its size is not known, and nothing is taken from it
    }
}

tifflayout_t tiff_layout(const uint8_t* d, uint64_t n)
{
    tifflayout_t l;
    const tiffreader_t r{d, n, d[0] == 'I'};
    l.regions.push_back({0, 8, 0, true});
    constexpr uint64_t k_max_dirs = 64, k_max_offsets = 1u << 20;
    uint64_t dirs_seen = 0, offsets_seen = 0;
    std::vector<uint64_t> pending = {r.u32(4)}, done;
    const auto add = [&](uint64_t at, uint64_t size, uint64_t owner, bool structure = false) {
        if (size == 0)
            return;
        if (at > n || n - at < size)
            l.whole = false;
        else
            l.regions.push_back({at, size, owner, structure});
    };
    // The values of an entry of SHORT or LONG numbers (offsets, byte counts), bounded in number.
    const auto numbers = [&](uint64_t entry, std::vector<uint64_t>* out) {
        const uint32_t type = r.u16(entry + 2);
        const uint64_t count = r.u32(entry + 4);
        const uint64_t size = tiff_type_size(type);
        if ((type != 3 && type != 4 && type != 13) || count > k_max_offsets - offsets_seen)
            return false;
        offsets_seen += count;
        const uint64_t at = count * size <= 4 ? entry + 8 : r.u32(entry + 8);
        if (at > n || n - at < count * size)
            return false;
        for (uint64_t i = 0; i < count; i++)
            out->push_back(size == 2 ? r.u16(at + i * 2) : r.u32(at + i * 4));
        return true;
    };
    while (!pending.empty() && l.whole) {
        const uint64_t dir = pending.back();
        pending.pop_back();
        if (dir == 0 || std::find(done.begin(), done.end(), dir) != done.end())
            continue;
        if (++dirs_seen > k_max_dirs || dir < 8 || dir > n || n - dir < 2) {
            l.whole = false;
            break;
        }
        done.push_back(dir);
        const uint64_t count = r.u16(dir);
        add(dir, 2 + count * 12 + 4, 0, true);
        if (!l.whole)
            break;
        // A tag twice in one directory: which of the two a reader takes is its own choice, so neither's
        // data can be known to be the one to keep.
        std::vector<uint32_t> tags;
        for (uint64_t i = 0; i < count; i++)
            tags.push_back(r.u16(dir + 2 + i * 12));
        std::sort(tags.begin(), tags.end());
        if (std::adjacent_find(tags.begin(), tags.end()) != tags.end()) {
            l.whole = false;
            break;
        }
        std::vector<uint64_t> strips, counts, tiles, tile_counts;
        uint64_t preview = 0, preview_size = 0;
        for (uint64_t i = 0; i < count; i++) {
            const uint64_t entry = dir + 2 + i * 12;
            const uint32_t tag = r.u16(entry);
            const uint64_t size = tiff_type_size(r.u16(entry + 2));
            const uint64_t values = r.u32(entry + 4);
            if (size && values > 4 / size)
                add(r.u32(entry + 8), size * values, entry);
            // A pointer or a strip list of another type is not followed; its entry's value is still held.
            if (tag == 0x8769 || tag == 0x8825 || tag == 0xA005 || tag == 0x014A)
                numbers(entry, &pending);
            else if (tag == 0x0111)
                numbers(entry, &strips);
            else if (tag == 0x0117)
                numbers(entry, &counts);
            else if (tag == 0x0144)
                numbers(entry, &tiles);
            else if (tag == 0x0145)
                numbers(entry, &tile_counts);
            else if (tag == 0x0201 || tag == 0x0202) {
                std::vector<uint64_t> v;
                const bool one = numbers(entry, &v) && v.size() == 1;
                (tag == 0x0201 ? preview : preview_size) = one ? v[0] : 0;
            }
        }
        for (size_t i = 0; i < strips.size() && i < counts.size(); i++)
            add(strips[i], counts[i], 0);
        for (size_t i = 0; i < tiles.size() && i < tile_counts.size(); i++)
            add(tiles[i], tile_counts[i], 0);
        if (preview)
            add(preview, preview_size, 0);
        if (dir + 2 + count * 12 + 4 <= n)
            pending.push_back(r.u32(dir + 2 + count * 12));
    }
    // Nothing may lie over the header or a directory (a strip at offset 1, a value inside a directory):
    // a write rewrites those, and what lay there would change with them.
    std::vector<region_t> sorted = l.regions;
    std::sort(sorted.begin(), sorted.end(), [](const region_t& a, const region_t& b) { return a.at < b.at; });
    uint64_t end = 0, structure_end = 0;
    for (const region_t& r : sorted) {
        if (!l.whole)
            break;
        if ((r.structure && r.at < end) || r.at < structure_end)
            l.whole = false;
        end = std::max(end, r.at + r.size);
        if (r.structure)
            structure_end = std::max(structure_end, r.at + r.size);
    }
    return l;
}

// Tag 700 of the first directory (BYTE or UNDEFINED). unit is the directory, rebuilt when the packet
// does not fit where it is.
void find_tiff(const uint8_t* d, uint64_t n, xmppacket_t* where)
{
    where->container = XMPCONTAINER_TIFF;
    const tiffreader_t r{d, n, d[0] == 'I'};
    if (r.u16(2) != 42)
        return fail(where, "BigTIFF and TIFF variants cannot take a packet here");
    const uint64_t dir = r.u32(4);
    if (dir < 8 || dir > n || n - dir < 2)
        return fail(where, "the TIFF's first directory lies outside the file");
    const uint64_t count = r.u16(dir);
    if (count == 0 || (n - dir - 2) / 12 < count || n - dir - 2 - count * 12 < 4)
        return fail(where, "the TIFF's first directory lies outside the file");
    // What is written goes after the file's end: a file whose strips or values lie past it was cut short,
    // and they would be read from what was written there.
    const tifflayout_t layout = tiff_layout(d, n);
    if (!layout.whole)
        return fail(where, "the TIFF's structure is cut short or damaged");
    where->unit = dir;
    where->unit_size = 2 + count * 12 + 4;
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t entry = dir + 2 + i * 12;
        if (r.u16(entry) != k_tiff_xmp_tag)
            continue;
        const uint32_t type = r.u16(entry + 2);
        const uint64_t size = r.u32(entry + 4);
        if (type != 1 && type != 7)
            return fail(where, "the TIFF's XMP tag has an unknown type");
        const uint64_t offset = size <= 4 ? entry + 8 : r.u32(entry + 8);
        if (offset > n || n - offset < size)
            return fail(where, "the TIFF's XMP packet lies outside the file");
        if (size > 4 && !layout.free_for(offset, size, entry))
            return fail(where, "the TIFF's XMP packet lies over its other data");
        where->found = true;
        where->offset = offset;
        where->size = size;
        return;
    }
}

void append(std::vector<uint8_t>& out, const void* p, uint64_t n)
{
    const uint8_t* b = static_cast<const uint8_t*>(p);
    out.insert(out.end(), b, b + n);
}

bool to_buffer(const std::vector<uint8_t>& v, buffer_t& out)
{
    buffer_set(out, v.data(), v.size());  // a copy: the vector goes when the caller returns
    return buffer_num_bytes(out) == v.size();
}

// One piece of the new file: size bytes at at (0: an insertion) give way to the bytes with.
struct part_t {
    uint64_t at, size;
    std::vector<uint8_t> with;
};

// The XMP segment that holds the packet; false when the packet is too large for one.
bool jpeg_segment(const std::string& packet, std::vector<uint8_t>& v)
{
    const uint64_t payload = k_jpeg_xmp_header + packet.size();
    if (payload > k_max_segment - 2)
        return false;
    const uint64_t length = payload + 2;
    const uint8_t head[4] = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length)};
    append(v, head, 4);
    append(v, k_jpeg_xmp, k_jpeg_xmp_header);
    append(v, packet.data(), packet.size());
    return true;
}

// A PNG chunk of the type with the data, its length and CRC around it.
void png_chunk(const char* type, const uint8_t* data, uint64_t size, std::vector<uint8_t>& chunk)
{
    chunk.resize(8);
    put_be32(chunk.data(), uint32_t(size));
    memcpy(chunk.data() + 4, type, 4);
    append(chunk, data, size);
    const uLong crc = crc32(crc32(0L, Z_NULL, 0), chunk.data() + 4, uInt(size + 4));
    uint8_t tail[4];
    put_be32(tail, uint32_t(crc));
    append(chunk, tail, 4);
}

// The iTXt chunk that holds the packet: keyword NUL, not compressed, method 0, no language, no
// translated keyword; false when it is too large for a chunk.
bool png_xmp_chunk(const std::string& packet, std::vector<uint8_t>& v)
{
    std::vector<uint8_t> data;
    append(data, k_png_keyword, sizeof(k_png_keyword));
    const uint8_t flags[4] = {0, 0, 0, 0};
    append(data, flags, 4);
    append(data, packet.data(), packet.size());
    if (data.size() > 0x7FFFFFFF)
        return false;
    png_chunk("iTXt", data.data(), data.size(), v);
    return true;
}

// A packet that fits where the old one was takes its place, padded to the same length by the caller's
// packet or with blanks here, so no offset in the file moves. Otherwise the packet and a copy of the
// first directory with tag 700 pointing at it go to the end of the file and the header points at the
// copy: every other entry, and the data every offset of the file points at, stay where they were.
bool replace_tiff(const uint8_t* d, uint64_t n, const xmppacket_t& w, const std::string& packet,
                  std::vector<uint8_t>& v)
{
    const tiffreader_t r{d, n, d[0] == 'I'};
    v.assign(d, d + n);
    if (w.found && packet.size() <= w.size && w.size > 4) {
        memcpy(v.data() + w.offset, packet.data(), packet.size());
        memset(v.data() + w.offset + packet.size(), ' ', w.size - packet.size());
        return true;
    }
    if (w.found)  // the old packet is no longer pointed at: blank it, so no packet scanner finds it
        memset(v.data() + w.offset, ' ', w.size);
    const auto put16 = [&](uint8_t* p, uint32_t x) {
        if (r.little) {
            p[0] = uint8_t(x);
            p[1] = uint8_t(x >> 8);
        } else {
            p[0] = uint8_t(x >> 8);
            p[1] = uint8_t(x);
        }
    };
    const auto put32 = [&](uint8_t* p, uint32_t x) {
        if (r.little) {
            put16(p, x & 0xFFFF);
            put16(p + 2, x >> 16);
        } else {
            put16(p, x >> 16);
            put16(p + 2, x & 0xFFFF);
        }
    };
    if (v.size() & 1)
        v.push_back(0);  // TIFF offsets are word-aligned
    const uint64_t packet_at = v.size();
    append(v, packet.data(), packet.size());
    if (v.size() & 1)
        v.push_back(0);
    const uint64_t dir_at = v.size();
    const uint64_t count = r.u16(w.unit);
    std::vector<std::array<uint8_t, 12>> entries;
    for (uint64_t i = 0; i < count; i++) {
        std::array<uint8_t, 12> e;
        memcpy(e.data(), d + w.unit + 2 + i * 12, 12);
        if (r.u16(w.unit + 2 + i * 12) != k_tiff_xmp_tag)
            entries.push_back(e);
    }
    std::array<uint8_t, 12> xmp;
    put16(xmp.data(), k_tiff_xmp_tag);
    put16(xmp.data() + 2, 1);  // BYTE, the type the XMP standard gives tag 700 in a TIFF
    put32(xmp.data() + 4, uint32_t(packet.size()));
    put32(xmp.data() + 8, uint32_t(packet_at));
    const auto tag_of = [&](const std::array<uint8_t, 12>& e) {
        return r.little ? uint32_t(e[0]) | uint32_t(e[1]) << 8 : uint32_t(e[0]) << 8 | e[1];
    };
    const auto at = std::lower_bound(entries.begin(), entries.end(), k_tiff_xmp_tag,
                                     [&](const std::array<uint8_t, 12>& e, uint32_t tag) { return tag_of(e) < tag; });
    entries.insert(at, xmp);
    if (entries.size() > 0xFFFF || dir_at + 2 + entries.size() * 12 + 4 > 0xFFFFFFFFull)
        return false;
    uint8_t head[2];
    put16(head, uint32_t(entries.size()));
    append(v, head, 2);
    for (const auto& e : entries)
        append(v, e.data(), 12);
    append(v, d + w.unit + 2 + count * 12, 4);  // the next directory, unchanged
    put32(v.data() + 4, uint32_t(dir_at));
    return true;
}

// --- Native tags ----------------------------------------------------------------------------------------

// Where the EXIF's TIFF structure lies in the file: a JPEG's APP1 "Exif", a PNG's eXIf chunk (whose CRC
// then has to follow), a TIFF file itself. size 0 when there is none.
struct exifblock_t {
    uint64_t offset = 0, size = 0;
    uint64_t png_chunk = 0;  // the eXIf chunk's start, 0 for other containers
    bool present = false;    // the segment or chunk is there (size 0: it holds no TIFF structure)
};

exifblock_t find_exif_block(const uint8_t* d, uint64_t n, XmpContainer container)
{
    exifblock_t b;
    if (container == XMPCONTAINER_TIFF) {
        b.size = n;
    } else if (container == XMPCONTAINER_JPEG) {
        for (uint64_t pos = 2; n - pos >= 4 && d[pos] == 0xFF;) {
            const uint8_t marker = d[pos + 1];
            if (marker == 0xDA || marker == 0xD9)
                break;
            const uint64_t length = uint64_t(d[pos + 2]) << 8 | d[pos + 3];
            if (length < 2 || length > n - pos - 2)
                break;
            if (marker == 0xE1 && starts(d + pos + 4, length - 2, "Exif\0\0", 6)) {
                b.present = true;
                b.offset = pos + 10;
                b.size = length - 8;
                break;
            }
            pos += 2 + length;
        }
    } else if (container == XMPCONTAINER_PNG) {
        for (uint64_t pos = 8; n - pos >= 12;) {
            const uint64_t length = be32(d + pos);
            if (length > n - pos - 12)
                break;
            if (memcmp(d + pos + 4, "eXIf", 4) == 0) {
                b.present = true;
                b.offset = pos + 8;
                b.size = length;
                b.png_chunk = pos;
                break;
            }
            pos += 12 + length;
        }
    }
    const uint8_t* t = d + b.offset;
    if (b.size < 8 || !((t[0] == 'I' && t[1] == 'I') || (t[0] == 'M' && t[1] == 'M')))
        b.size = 0;
    return b;
}

// The UTF-8 text as UTF-16 code units; false for text that is not UTF-8.
bool utf16_of(const std::string& text, std::vector<uint16_t>* out)
{
    for (size_t i = 0; i < text.size();) {
        const uint8_t c = uint8_t(text[i]);
        uint32_t cp;
        size_t more;
        if (c < 0x80) {
            cp = c;
            more = 0;
        } else if ((c & 0xE0) == 0xC0) {
            cp = c & 0x1F;
            more = 1;
        } else if ((c & 0xF0) == 0xE0) {
            cp = c & 0x0F;
            more = 2;
        } else if ((c & 0xF8) == 0xF0) {
            cp = c & 0x07;
            more = 3;
        } else {
            return false;
        }
        if (text.size() - i - 1 < more)
            return false;
        for (size_t k = 1; k <= more; k++) {
            if ((uint8_t(text[i + k]) & 0xC0) != 0x80)
                return false;
            cp = cp << 6 | (uint8_t(text[i + k]) & 0x3F);
        }
        i += 1 + more;
        if (cp >= 0x10000) {
            cp -= 0x10000;
            out->push_back(uint16_t(0xD800 + (cp >> 10)));
            out->push_back(uint16_t(0xDC00 + (cp & 0x3FF)));
        } else {
            out->push_back(uint16_t(cp));
        }
    }
    return true;
}

// The bytes a tag's value takes: ASCII with its NUL, or a comment's charset and text (ASCII when it
// is, else UNICODE in the file's byte order), or a SHORT.
bool native_bytes(const nativetag_t& t, bool little, std::vector<uint8_t>* out)
{
    if (t.kind == nativetag_t::Short) {
        const unsigned long v = strtoul(t.value.c_str(), nullptr, 10);
        const uint16_t x = uint16_t(std::min(v, 0xFFFFul));
        out->push_back(little ? uint8_t(x) : uint8_t(x >> 8));
        out->push_back(little ? uint8_t(x >> 8) : uint8_t(x));
        return true;
    }
    if (t.kind == nativetag_t::Ascii) {
        out->assign(t.value.begin(), t.value.end());
        out->push_back(0);
        return true;
    }
    const bool ascii = std::all_of(t.value.begin(), t.value.end(), [](char c) { return uint8_t(c) < 0x80; });
    if (ascii) {
        append(*out, "ASCII\0\0\0", 8);
        append(*out, t.value.data(), t.value.size());
        return true;
    }
    std::vector<uint16_t> units;
    if (!utf16_of(t.value, &units))
        return false;
    append(*out, "UNICODE\0", 8);
    for (uint16_t u : units) {
        out->push_back(little ? uint8_t(u) : uint8_t(u >> 8));
        out->push_back(little ? uint8_t(u >> 8) : uint8_t(u));
    }
    return true;
}

// One TIFF structure (the EXIF of a JPEG or PNG, or a TIFF file itself) that grows only at its end:
// a value that does not fit its old room, and a directory that takes a new entry, are written after
// everything else and pointed at, so every offset that points into the structure stays valid, those
// inside maker notes included. What is left behind (an old value, an old copy of a directory) is no
// longer pointed at and stays as it was.
class TiffEditor {
public:
    explicit TiffEditor(std::vector<uint8_t>& t) : m_t(t), m_little(t[0] == 'I') {}

    uint32_t u16(uint64_t at) const { return tiffreader_t{m_t.data(), m_t.size(), m_little}.u16(at); }
    uint32_t u32(uint64_t at) const { return tiffreader_t{m_t.data(), m_t.size(), m_little}.u32(at); }
    void put16(uint8_t* p, uint32_t x) const
    {
        p[m_little ? 0 : 1] = uint8_t(x);
        p[m_little ? 1 : 0] = uint8_t(x >> 8);
    }
    void put32(uint8_t* p, uint32_t x) const
    {
        put16(p + (m_little ? 0 : 2), x & 0xFFFF);
        put16(p + (m_little ? 2 : 0), x >> 16);
    }
    uint32_t tag_of(const std::array<uint8_t, 12>& e) const
    {
        return m_little ? uint32_t(e[0]) | uint32_t(e[1]) << 8 : uint32_t(e[0]) << 8 | e[1];
    }

    // True when the directory at dir lies whole inside the structure.
    bool valid_dir(uint64_t dir) const
    {
        const uint64_t n = m_t.size();
        if (dir < 8 || dir > n || n - dir < 2)
            return false;
        const uint64_t count = u16(dir);
        return (n - dir - 2) / 12 >= count && n - dir - 2 - count * 12 >= 4;
    }
    uint64_t find_entry(uint64_t dir, uint32_t tag) const
    {
        const uint64_t count = u16(dir);
        for (uint64_t i = 0; i < count; i++) {
            if (u16(dir + 2 + i * 12) == tag)
                return dir + 2 + i * 12;
        }
        return 0;
    }

    // Puts the bytes at the end, word-aligned (TIFF offsets are); their offset.
    uint64_t append(const std::vector<uint8_t>& bytes)
    {
        if (m_t.size() & 1)
            m_t.push_back(0);
        const uint64_t at = m_t.size();
        m_t.insert(m_t.end(), bytes.begin(), bytes.end());
        return at;
    }

    // An entry for the value: inline when it takes 4 bytes or fewer, else pointing at it appended.
    std::array<uint8_t, 12> make_entry(uint32_t tag, uint32_t type, uint64_t count, const std::vector<uint8_t>& value)
    {
        std::array<uint8_t, 12> e{};
        put16(e.data(), tag);
        put16(e.data() + 2, type);
        put32(e.data() + 4, uint32_t(count));
        if (value.size() <= 4)
            memcpy(e.data() + 8, value.data(), value.size());
        else
            put32(e.data() + 8, uint32_t(append(value)));
        return e;
    }

    // A copy of the directory (none: an empty one) with the new entries among its own in tag order,
    // appended; its offset.
    uint64_t rebuild(uint64_t dir, const std::vector<std::array<uint8_t, 12>>& added)
    {
        std::vector<std::array<uint8_t, 12>> entries;
        uint32_t next = 0;
        if (dir) {
            const uint64_t count = u16(dir);
            for (uint64_t i = 0; i < count; i++) {
                std::array<uint8_t, 12> e;
                memcpy(e.data(), m_t.data() + dir + 2 + i * 12, 12);
                entries.push_back(e);
            }
            next = u32(dir + 2 + count * 12);
        }
        for (const auto& e : added) {
            const auto at = std::upper_bound(entries.begin(), entries.end(), e,
                                             [&](const auto& a, const auto& b) { return tag_of(a) < tag_of(b); });
            entries.insert(at, e);
        }
        std::vector<uint8_t> bytes(2 + entries.size() * 12 + 4);
        put16(bytes.data(), uint32_t(entries.size()));
        for (size_t i = 0; i < entries.size(); i++)
            memcpy(bytes.data() + 2 + i * 12, entries[i].data(), 12);
        put32(bytes.data() + 2 + entries.size() * 12, next);
        return append(bytes);
    }

    bool little() const { return m_little; }

private:
    std::vector<uint8_t>& m_t;
    bool m_little;
};

// The tag's type and value bytes: ASCII, UNDEFINED (a comment), a SHORT, or a LONG where the camera
// keeps the rating in one.
bool native_value(const nativetag_t& t, bool little, uint32_t old_type, uint32_t* type, std::vector<uint8_t>* out)
{
    if (!native_bytes(t, little, out))
        return false;
    *type = t.kind == nativetag_t::Ascii ? 2 : t.kind == nativetag_t::Comment ? 7 : 3;
    if (t.kind == nativetag_t::Short && old_type == 4) {
        *type = 4;
        out->insert(little ? out->end() : out->begin(), 2, 0);
    }
    return true;
}

// One pass of edit_tiff: with in_place_only nothing grows and only tags with room are set.
bool edit_tiff_pass(std::vector<uint8_t>& t, bool in_place_only, const std::vector<nativetag_t>& tags,
                    std::vector<bool>* written)
{
    written->assign(tags.size(), false);
    if (t.size() < 8 || !((t[0] == 'I' && t[1] == 'I') || (t[0] == 'M' && t[1] == 'M')))
        return false;
    TiffEditor ed(t);
    if (ed.u16(2) != 42)
        return false;
    const uint64_t ifd0 = ed.u32(4);
    if (!ed.valid_dir(ifd0))
        return false;
    // Values go only where the structure keeps them, and new ones after its end: a structure that points
    // past its end (cut short, damaged) would have them read as its strips or values, and one whose
    // value lies over its header or a directory would lose them.
    const tifflayout_t layout = tiff_layout(t.data(), t.size());
    if (!layout.whole)
        return false;
    const uint64_t exif_pointer = ed.find_entry(ifd0, 0x8769);
    const uint32_t exif_pointer_type = exif_pointer ? ed.u16(exif_pointer + 2) : 0;
    // A pointer of another type: where the EXIF directory is cannot be known, and one added beside it
    // would hide what it held. Its tags are not set (the caller logs them); the first directory's are.
    const bool exif_unknown =
        exif_pointer && ((exif_pointer_type != 4 && exif_pointer_type != 13) || ed.u32(exif_pointer + 4) != 1);
    const uint64_t exif_ifd = exif_pointer && !exif_unknown ? ed.u32(exif_pointer + 8) : 0;
    if (exif_pointer && !exif_unknown && !ed.valid_dir(exif_ifd))
        return false;  // a pointer into nowhere: a directory added beside it would hide what it held
    std::vector<std::array<uint8_t, 12>> add_ifd0, add_exif;
    for (size_t i = 0; i < tags.size(); i++) {
        const nativetag_t& tag = tags[i];
        if (tag.in_exif_ifd && exif_unknown)
            continue;
        const uint64_t dir = tag.in_exif_ifd ? exif_ifd : ifd0;
        const uint64_t entry = dir ? ed.find_entry(dir, tag.tag) : 0;
        const uint32_t old_type = entry ? ed.u16(entry + 2) : 0;
        uint32_t type = 0;
        std::vector<uint8_t> value;
        if (!native_value(tag, ed.little(), old_type, &type, &value))
            continue;
        const bool number = type == 3 || type == 4;
        if (entry && old_type == type) {
            const uint64_t old_count = ed.u32(entry + 4);
            const uint64_t room = type == 3 ? old_count * 2 : type == 4 ? old_count * 4 : old_count;
            const uint64_t at = room <= 4 ? entry + 8 : ed.u32(entry + 8);
            if (room >= value.size() && (!number || old_count == 1) && at <= t.size() && t.size() - at >= room &&
                (room <= 4 || layout.free_for(at, room, entry))) {
                memcpy(t.data() + at, value.data(), value.size());
                memset(t.data() + at + value.size(), 0, room - value.size());
                (*written)[i] = true;
                continue;
            }
        }
        if (in_place_only)
            continue;
        const std::array<uint8_t, 12> e = ed.make_entry(tag.tag, type, number ? 1 : value.size(), value);
        if (entry)
            memcpy(t.data() + entry, e.data(), 12);
        else
            (tag.in_exif_ifd ? add_exif : add_ifd0).push_back(e);
        (*written)[i] = true;
    }
    if (!add_exif.empty()) {
        const uint64_t at = ed.rebuild(exif_ifd, add_exif);
        if (exif_pointer) {
            ed.put32(t.data() + exif_pointer + 8, uint32_t(at));
        } else {
            std::vector<uint8_t> offset(4);
            ed.put32(offset.data(), uint32_t(at));
            add_ifd0.push_back(ed.make_entry(0x8769, 4, 1, offset));
        }
    }
    if (!add_ifd0.empty()) {
        const uint64_t at = ed.rebuild(ifd0, add_ifd0);  // first: it may move the bytes
        ed.put32(t.data() + 4, uint32_t(at));
    }
    return true;
}

// Sets each tag in the structure: in place where its entry has the type and the room, else with its
// value appended and its entry pointed there, else (a tag the camera did not write) as a new entry of a
// rebuilt directory. Where the structure would pass limit bytes nothing grows and only tags with room
// are set. The most it could grow by is a bound, not the growth: near the limit the edit is made on a
// copy and kept when it fits, so the room there is is used. False (and nothing changed) for a structure
// that cannot be read; written says what was set.
bool edit_tiff(std::vector<uint8_t>& t, uint64_t limit, const std::vector<nativetag_t>& tags,
               std::vector<bool>* written)
{
    // The most the structure can grow by: every value appended, both directories rebuilt with every tag
    // (65,535 entries at most each). Far from the limit (a TIFF file) the edit is made where it is.
    uint64_t growth = 2 * (2 + 12 * (2 * 65535 + tags.size() + 1) + 5);
    for (const nativetag_t& tag : tags)
        growth += tag.value.size() * 2 + 16;
    if (t.size() <= limit && limit - t.size() >= growth)
        return edit_tiff_pass(t, false, tags, written);
    std::vector<uint8_t> grown = t;
    std::vector<bool> grown_written;
    if (!edit_tiff_pass(grown, false, tags, &grown_written)) {
        written->assign(tags.size(), false);
        return false;
    }
    if (grown.size() <= limit) {
        t.swap(grown);
        written->swap(grown_written);
        return true;
    }
    return edit_tiff_pass(t, true, tags, written);
}

// Where a new EXIF block goes when the photo has none: a JPEG's after its JFIF segment, a PNG's
// eXIf chunk before its image data; 0 when there is no such place.
uint64_t new_exif_position(const uint8_t* d, uint64_t n, XmpContainer container)
{
    if (container == XMPCONTAINER_JPEG) {
        if (n >= 6 && d[2] == 0xFF && d[3] == 0xE0) {
            const uint64_t length = uint64_t(d[4]) << 8 | d[5];
            if (length >= 2 && length <= n - 4)
                return 4 + length;
        }
        return 2;
    }
    for (uint64_t pos = 8; container == XMPCONTAINER_PNG && n - pos >= 12;) {
        const uint64_t length = be32(d + pos);
        if (length > n - pos - 12)
            break;
        if (memcmp(d + pos + 4, "IDAT", 4) == 0)
            return pos;
        pos += 12 + length;
    }
    return 0;
}

// Marks every tag not written as skipped.
void skip_unwritten(const std::vector<nativetag_t>& tags, const std::vector<bool>& written,
                    std::vector<uint16_t>* skipped)
{
    for (size_t i = 0; i < tags.size(); i++) {
        if (i >= written.size() || !written[i])
            skipped->push_back(tags[i].tag);
    }
}

// A TIFF file's own structure takes the tags where it is (it grows at its end).
void set_native_tiff(std::vector<uint8_t>& v, const std::vector<nativetag_t>& tags, std::vector<uint16_t>* skipped)
{
    std::vector<bool> written;
    edit_tiff(v, 0xFFFFFFFFull, tags, &written);
    skip_unwritten(tags, written, skipped);
}

// A JPEG's or PNG's EXIF with the tags set (edit_tiff), or a new EXIF block holding them where the
// photo has none, as the part that replaces the old segment or chunk; false when nothing changes.
bool native_part(const uint8_t* d, uint64_t n, XmpContainer container, const std::vector<nativetag_t>& tags,
                 std::vector<uint16_t>* skipped, part_t* part)
{
    if (tags.empty())
        return false;
    const exifblock_t b = find_exif_block(d, n, container);
    std::vector<bool> written;
    std::vector<uint8_t> t;
    // A PNG whose camera EXIF is in a raw-profile text chunk gets it edited there: a second EXIF in an
    // eXIf chunk beside it would hold the written tags alone, and readers that take that one would lose
    // the camera's.
    pngtextchunk_t text;
    const bool in_text = container == XMPCONTAINER_PNG && !b.present && pngtext_raw_exif_chunk(d, n, &t, &text);
    const uint64_t at = b.present ? b.offset : in_text ? text.at : new_exif_position(d, n, container);
    if (b.present)
        t.assign(d + b.offset, d + b.offset + b.size);
    else if (!in_text)
        t = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};  // an empty first directory
    // A JPEG segment holds 65,533 bytes after its marker and length, 6 of them "Exif" and two NULs.
    const uint64_t limit = container == XMPCONTAINER_JPEG ? 65533 - 6 : 0x7FFFFFFFull;
    // An EXIF block that cannot be read is left alone: a second one beside it would hide it.
    const bool ok = (!b.present || b.size != 0) && at != 0 && edit_tiff(t, limit, tags, &written);
    skip_unwritten(tags, written, skipped);
    if (!ok || std::find(written.begin(), written.end(), true) == written.end())
        return false;
    if (container == XMPCONTAINER_JPEG) {
        const uint64_t length = 2 + 6 + t.size();
        part->with = {0xFF, 0xE1, uint8_t(length >> 8), uint8_t(length), 'E', 'x', 'i', 'f', 0, 0};
        append(part->with, t.data(), t.size());
        part->at = b.present ? b.offset - 10 : at;
        part->size = b.present ? b.size + 10 : 0;
    } else if (in_text) {
        std::vector<uint8_t> data;
        if (!pngtext_raw_exif_encode(text, t, &data) || data.size() > 0x7FFFFFFF) {
            skip_unwritten(tags, std::vector<bool>(), skipped);
            return false;
        }
        png_chunk(std::string(text.type, 4).c_str(), data.data(), data.size(), part->with);
        part->at = text.at;
        part->size = text.size;
    } else {
        png_chunk("eXIf", t.data(), t.size(), part->with);
        part->at = b.present ? b.png_chunk : at;
        part->size = b.present ? b.size + 12 : 0;
    }
    return true;
}

}  // namespace

void xmppacket_find(const buffer_t& bytes, xmppacket_t* where)
{
    *where = xmppacket_t{};
    const uint8_t* d = buffer_ptr(bytes);
    const uint64_t n = buffer_num_bytes(bytes);
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (!d || n < 8)
        return fail(where, "the file is too short to be a photo");
    if (d[0] == 0xFF && d[1] == 0xD8)
        return find_jpeg(d, n, where);
    if (memcmp(d, png, 8) == 0)
        return find_png(d, n, where);
    if ((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M'))
        return find_tiff(d, n, where);
    fail(where, "its format cannot take an XMP packet here");
}

bool xmppacket_exif_block(const buffer_t& bytes, uint64_t* offset, uint64_t* size)
{
    const uint8_t* d = buffer_ptr(bytes);
    const uint64_t n = buffer_num_bytes(bytes);
    static const uint8_t png[8] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
    if (!d || n < 8)
        return false;
    XmpContainer container = XMPCONTAINER_None;
    if (d[0] == 0xFF && d[1] == 0xD8)
        container = XMPCONTAINER_JPEG;
    else if (memcmp(d, png, 8) == 0)
        container = XMPCONTAINER_PNG;
    else if ((d[0] == 'I' && d[1] == 'I') || (d[0] == 'M' && d[1] == 'M'))
        container = XMPCONTAINER_TIFF;
    const exifblock_t b = find_exif_block(d, n, container);
    *offset = b.offset;
    *size = b.size;
    return b.size != 0;
}

bool xmppacket_replace(const buffer_t& bytes, const xmppacket_t& where, const std::string& packet,
                       const std::vector<nativetag_t>& native, std::vector<uint16_t>* skipped, buffer_t& out)
{
    const uint8_t* d = buffer_ptr(bytes);
    const uint64_t n = buffer_num_bytes(bytes);
    if (where.container == XMPCONTAINER_TIFF) {
        std::vector<uint8_t> v;
        v.reserve(n + packet.size() + 4096);  // room for what both edits append
        if (packet.size() > 0xFFFFFFFFull || !replace_tiff(d, n, where, packet, v))
            return false;
        set_native_tiff(v, native, skipped);
        return to_buffer(v, out);
    }
    // A JPEG or PNG: the packet's unit and the EXIF's, each built on its own, and the file put together
    // from them and the bytes between them in one copy (a large photo is copied once, not per edit).
    std::vector<part_t> parts(where.extended ? 0 : 1);
    if (!where.extended) {
        parts[0].at = where.unit;
        parts[0].size = where.unit_size;
        const bool built = where.container == XMPCONTAINER_JPEG ? jpeg_segment(packet, parts[0].with)
                                                                : where.container == XMPCONTAINER_PNG &&
                                                                      png_xmp_chunk(packet, parts[0].with);
        if (!built)
            return false;
    }
    part_t exif;
    if (native_part(d, n, where.container, native, skipped, &exif)) {
        // Where both are new they go to one place: the EXIF first, as readers expect.
        parts.insert(parts.empty() || exif.at <= parts[0].at ? parts.begin() : parts.end(), std::move(exif));
    }
    uint64_t total = n;
    for (size_t i = 0; i < parts.size(); i++) {
        if (i > 0 && parts[i].at < parts[i - 1].at + parts[i - 1].size)
            return false;  // cannot happen for units found apart; never write overlapping pieces
        total = total - parts[i].size + parts[i].with.size();
    }
    uint8_t* p = nullptr;
    if (!buffer_lock_unzeroed(out, total, &p))
        return false;
    uint64_t from = 0, to = 0;
    for (const part_t& part : parts) {
        memcpy(p + to, d + from, part.at - from);
        to += part.at - from;
        memcpy(p + to, part.with.data(), part.with.size());
        to += part.with.size();
        from = part.at + part.size;
    }
    memcpy(p + to, d + from, n - from);
    buffer_unlock(out, total);
    return true;
}
