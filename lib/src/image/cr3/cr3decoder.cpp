/*
 * Finds a JPEG embedded in a box-structured file and passes it to the JPEG codec, reporting the
 * outer format as raw. Decoding and reading the info share one path, which parses the bytes afresh
 * on each call. The walk recurses over a single reader, and the fields of known boxes fill a list
 * of candidate byte ranges in the parser; the search then tests these in order. The decoder must
 * be opened first, because that opens the codec used at the end.
 */
#include "image/cr3/cr3decoder.h"

#include "image/imagecontext.h"

#include "qx/core/log.h"

#include <cstring>

namespace {

// Big-endian reads that fail, without moving, when fewer bytes remain than they need.
struct bmffreader_t {
    const uint8_t* data;
    uint64_t size;
    uint64_t pos;

    // Cannot wrap: reads check before they advance, and the walker only sets pos to positions it
    // has checked against size.
    uint64_t remaining() const { return size - pos; }
    bool read_bytes(void* out, uint64_t n)
    {
        if (remaining() < n)
            return false;
        memcpy(out, data + pos, n);
        pos += n;
        return true;
    }
    template <class T>
    bool read(T* out)
    {
        uint8_t b[sizeof(T)];
        if (!read_bytes(b, sizeof(T)))
            return false;
        // Bytes 00 00 01 02 give 258 on a host of any byte order. Building the value in a local
        // leaves *out untouched when the read fails.
        T v = 0;
        for (uint8_t byte : b)
            v = T(v << 8) | byte;
        *out = v;
        return true;
    }
};

// The container boxes whose children are walked.
const uint8_t k_uuid_container[16] = {0x85, 0xc0, 0xb6, 0x87, 0x82, 0x0f, 0x11, 0xe0,
                                      0x81, 0x11, 0xf4, 0xce, 0x46, 0x2b, 0x6a, 0x48};
const uint8_t k_uuid_preview[16] = {0xea, 0xf4, 0x2b, 0x5e, 0x1c, 0x98, 0x4b, 0x88,
                                    0xb9, 0xfb, 0xb7, 0xdc, 0x40, 0x6e, 0x4d, 0x16};

bool type_is(const char* type, const char* name) { return memcmp(type, name, 4) == 0; }

bool is_container(const bmffbox_t& box)
{
    static const char* const k_containers[] = {"moov", "trak", "mdia", "minf", "dinf", "stbl"};
    for (const char* name : k_containers) {
        if (type_is(box.type, name))
            return true;
    }
    // Needs box.uuid filled in, so walk_box calls read_box_fields before asking this.
    return type_is(box.type, "uuid") &&
           (memcmp(box.uuid, k_uuid_container, 16) == 0 || memcmp(box.uuid, k_uuid_preview, 16) == 0);
}

// Offset + size inside a file of file_size bytes, without wrap-around.
bool lies_inside(uint64_t offset, uint64_t size, uint64_t file_size)
{
    // Subtracting avoids the sum: with offset 2^64 - 1 and size 2, offset + size would wrap to 1
    // and pass. Offset 90 and size 20 in 100 bytes fail, as 20 > 10.
    return offset <= file_size && size <= file_size - offset;
}

// The fields of the boxes the walker knows. False when a read fails.
bool read_box_fields(cr3parser_t* p, bmffreader_t& r, bmffbox_t& box, uint64_t end)
{
    if (type_is(box.type, "uuid")) {
        if (!r.read_bytes(box.uuid, 16))
            return false;
        // Eight bytes stand between the preview uuid and its child boxes; without consuming them
        // the walk would take them for a box header.
        uint32_t skip;
        if (memcmp(box.uuid, k_uuid_preview, 16) == 0 && !(r.read(&skip) && r.read(&skip)))
            return false;
    } else if (type_is(box.type, "trak")) {
        // A placeholder that the track's "stsz" and "co64" boxes complete when the walk reaches
        // them through current_trak.
        p->candidates.push_back(bmffcandidate_t{0, 0});
    } else if (type_is(box.type, "stsz") && p->current_trak != -1) {
        uint32_t flags, sample_size, count;
        if (!r.read(&flags) || !r.read(&sample_size) || !r.read(&count))
            return false;
        p->candidates[size_t(p->current_trak)].size = sample_size;
    } else if (type_is(box.type, "co64") && p->current_trak != -1) {
        uint32_t flags, count;
        if (!r.read(&flags) || !r.read(&count) || r.pos > end)
            return false;
        // An empty table names no offset (and its entry width would be a division by zero).
        const uint64_t width = count ? (end - r.pos) / count : 0;
        // The entry width follows from the space left: a 32-byte box with an 8-byte header, 8
        // bytes of flags and count, and 2 entries has 16 / 2 = 8 bytes each. Any width but 4 or 8
        // leaves the offset unchanged.
        bmffcandidate_t& c = p->candidates[size_t(p->current_trak)];
        if (width == 4) {
            uint32_t offset;
            if (!r.read(&offset))
                return false;
            c.offset = offset;
        } else if (width == 8) {
            if (!r.read(&c.offset))
                return false;
        }
    } else if (type_is(box.type, "PRVW")) {
        uint32_t u32, length;
        uint16_t u16;
        if (!r.read(&u32) || !r.read(&u16) || !r.read(&u16) || !r.read(&u16) || !r.read(&u16) || !r.read(&length))
            return false;
        // The JPEG starts right behind these 16 bytes of fields. Its length is unchecked here;
        // cr3_find_preview tests it against the file.
        p->candidates.push_back(bmffcandidate_t{r.pos, length});
    }
    // Fields running past their own box belong to the next one: the box is malformed.
    return r.pos <= end;
}

// Walks one box and its children. Success leaves the reader at the box's end, failure puts it back
// at the box's start, and the caller then stops walking that level.
bool walk_box(cr3parser_t* p, bmffreader_t& r, int32_t depth)
{
    const uint64_t start = r.pos;
    const bool first = start == 0;
    if (depth > BMFF_MAX_DEPTH) {
        log_write(LOGLEVEL_Warning, LOGCATEGORY_Image, "BMFF boxes nested too deep");
        return false;
    }
    bmffbox_t box = {};
    box.depth = depth;
    uint32_t size32;
    if (!r.read(&size32) || !r.read_bytes(box.type, 4)) {
        r.pos = start;
        return false;
    }
    uint64_t size = size32;
    if (size32 == 0) {
        size = r.size - start;
    } else if (size32 == 1 && !r.read(&size)) {
        r.pos = start;
        return false;
    }
    // A box smaller than its own header would send the walk backwards or round in a circle.
    if (size < r.pos - start) {
        r.pos = start;
        return false;
    }
    if (!lies_inside(start, size, r.size)) {
        // A file of another kind fails here on its first box: a JPEG starting FF D8 FF E0 would
        // claim 4292411360 bytes. That is no damaged box, so it gets no warning.
        if (!first)
            log_write(LOGLEVEL_Warning, LOGCATEGORY_Image, "BMFF box overflow");
        r.pos = start;
        return false;
    }
    const uint64_t end = start + size;
    box.size = size;
    if (!read_box_fields(p, r, box, end)) {
        r.pos = start;
        return false;
    }
    const bool is_trak = type_is(box.type, "trak");
    p->boxes.push_back(box);
    // An index, not a pointer, since candidates added by child boxes may reallocate the vector.
    if (is_trak)
        p->current_trak = int32_t(p->candidates.size() - 1);

    if (is_container(box)) {
        // Ends because each successful call advances by at least the 8-byte header.
        while (r.pos < end) {
            if (!walk_box(p, r, depth + 1))
                break;
        }
    }
    if (is_trak) {
        const bmffcandidate_t& c = p->candidates.back();
        if (!lies_inside(c.offset, c.size, r.size))
            log_write(LOGLEVEL_Warning, LOGCATEGORY_Image, "BMFF trak overflow");
        p->current_trak = -1;
    }
    // Skips unread payload and whatever a failed child left, so a bad child costs only its later
    // siblings.
    r.pos = end;
    return true;
}

} // namespace

void cr3decoder_open(cr3decoder_t* dec)
{
    jpegcodec_open(&dec->jpeg);
    dec->parser.current_trak = -1;
}

void cr3decoder_close(cr3decoder_t* dec)
{
    jpegcodec_close(&dec->jpeg);
    dec->parser.boxes.clear();
    dec->parser.candidates.clear();
}

bool cr3_parse(cr3parser_t* p, const buffer_t& bytes)
{
    p->boxes.clear();
    p->candidates.clear();
    p->current_trak = -1;
    if (!buffer_ptr(bytes))
        return false;
    bmffreader_t r{buffer_ptr(bytes), buffer_num_bytes(bytes), 0};
    // Success guarantees a recorded box, so back() is valid; "ftyp" is no container, so nothing
    // follows it in the list yet.
    if (!walk_box(p, r, 0) || !type_is(p->boxes.back().type, "ftyp"))
        return false;
    // Stops at the end of the data or at the first bad box; what was collected before it still
    // counts.
    while (walk_box(p, r, 0)) {
    }
    return !p->boxes.empty();
}

bool cr3_find_preview(cr3parser_t* p, const buffer_t& bytes, uint64_t* offset, uint64_t* size)
{
    if (!cr3_parse(p, bytes))
        return false;
    for (const bmffcandidate_t& c : p->candidates) {
        // Must precede the pointer arithmetic below, as offset and size come straight from the
        // file.
        if (!lies_inside(c.offset, c.size, buffer_num_bytes(bytes)))
            continue;
        if (imageformat_detect(buffer_make(buffer_ptr(bytes) + c.offset, c.size)) == IMAGEFORMAT_JPEG) {
            *offset = c.offset;
            *size = c.size;
            return true;
        }
    }
    return false;
}

// The chosen preview as a reference into the file's bytes.
static bool cr3_preview_bytes(cr3decoder_t* dec, const buffer_t& bytes, buffer_t* preview)
{
    uint64_t offset, size;
    if (!cr3_find_preview(&dec->parser, bytes, &offset, &size))
        return false;
    *preview = buffer_make(buffer_ptr(bytes) + offset, size);
    return true;
}

bool cr3decoder_decode(cr3decoder_t* dec, const buffer_t& bytes, ImageFormat* format, image_t* img)
{
    buffer_t preview;
    // Receives the codec's own answer, which is dropped; *format is written only on success.
    ImageFormat jpeg_format;
    if (!cr3_preview_bytes(dec, bytes, &preview) || !jpegcodec_decode(&dec->jpeg, preview, &jpeg_format, img))
        return false;
    *format = IMAGEFORMAT_Raw;
    return true;
}

bool cr3decoder_info(cr3decoder_t* dec, const buffer_t& bytes, ImageFormat* format, imageinfo_t* info)
{
    buffer_t preview;
    ImageFormat jpeg_format;
    if (!cr3_preview_bytes(dec, bytes, &preview) || !jpegcodec_info(&dec->jpeg, preview, &jpeg_format, info))
        return false;
    *format = IMAGEFORMAT_Raw;
    return true;
}
