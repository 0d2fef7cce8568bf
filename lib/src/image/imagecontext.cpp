#include "image/imagecontext.h"

#include "image/cpublitter/cpublitter.h"
#include "image/cr3/cr3decoder.h"
#include "image/jpeg/jpegcodec.h"
#include "image/opencv/ocvbackend.h"
#include "image/rawdecoder.h"

#include "qx/core/log.h"

#include <algorithm>
#include <cstring>

// One per thread, never shared. Closed by its destructor when the thread ends.
struct imagestate_t {
    bool is_open = false;
    jpegcodec_t jpeg;
    rawdecoder_t raw;
    cr3decoder_t cr3;

    ~imagestate_t();
};

static thread_local imagestate_t t_image_state;

// --- Signature test -----------------------------------------------------------------------------------

static uint32_t le16(const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8; }

// TGA has no magic number, so camera bytes and header padding pass a loose test by chance (and would
// then be handed to decoders as a picture). Only a header that obeys all of TGA's rules passes: a
// colour-map type of 0 or 1 whose fields agree with it, a known image type with a pixel depth it
// allows, a non-empty size, and a file long enough for the colour map and the smallest pixel data that
// size needs (run-length packets hold at most 128 pixels).
static ImageFormat detect_tga(const uint8_t* d, uint64_t n)
{
    constexpr uint64_t HEADER = 18;
    if (n < HEADER)
        return IMAGEFORMAT_Unknown;
    const uint8_t id_length = d[0], map_type = d[1], type = d[2], depth = d[16], descriptor = d[17];
    const uint32_t map_first = le16(d + 3), map_length = le16(d + 5), map_entry_bits = d[7];
    const uint32_t width = le16(d + 12), height = le16(d + 14);
    if (map_type > 1 || width == 0 || height == 0)
        return IMAGEFORMAT_Unknown;
    const bool known_type = type == 1 || type == 2 || type == 3 || type == 9 || type == 10 || type == 11;
    bool depth_ok = false;
    switch (known_type ? type & 3 : 0) {
    case 1: depth_ok = map_type == 1 && (depth == 8 || depth == 16); break;  // colour-mapped
    case 2: depth_ok = depth == 15 || depth == 16 || depth == 24 || depth == 32; break;  // true colour
    case 3: depth_ok = depth == 8 || depth == 16; break;  // grey
    default: break;
    }
    if (!depth_ok)
        return IMAGEFORMAT_Unknown;
    if (map_type == 1) {
        const uint32_t e = map_entry_bits;
        const bool entry_ok = e == 15 || e == 16 || e == 24 || e == 32;
        if (map_length == 0 || !entry_ok || map_first + map_length > 65536)
            return IMAGEFORMAT_Unknown;
    } else if (map_first != 0 || map_length != 0 || map_entry_bits != 0) {
        return IMAGEFORMAT_Unknown;
    }
    // Alpha bits beyond the pixel's own and the retired interleave bits mark a header that is none.
    if ((descriptor & 0x0F) > depth || (descriptor & 0xC0) != 0)
        return IMAGEFORMAT_Unknown;
    const uint64_t pixel_bytes = (uint64_t(depth) + 7) / 8;
    const uint64_t pixels = uint64_t(width) * height;
    const uint64_t map_bytes = uint64_t(map_length) * ((map_entry_bits + 7) / 8) * map_type;
    const uint64_t data_bytes = type >= 9 ? (pixels + 127) / 128 * (1 + pixel_bytes) : pixels * pixel_bytes;
    return HEADER + id_length + map_bytes + data_bytes <= n ? IMAGEFORMAT_TGA : IMAGEFORMAT_Unknown;
}

ImageFormat imageformat_detect(const buffer_t& bytes)
{
    const uint64_t n = buffer_num_bytes(bytes);
    const uint8_t* d = buffer_ptr(bytes);
    qx_ASSERT(n == 0 || d);
    if (n < 2 || !d)
        return IMAGEFORMAT_Unknown;
    if (d[0] == 0xFF && d[1] == 0xD8)
        return IMAGEFORMAT_JPEG;
    if (n >= 8) {
        if (d[0] == 0x89 && d[1] == 'P') {
            static const uint8_t k_png[6] = {'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
            return memcmp(d + 2, k_png, 6) == 0 ? IMAGEFORMAT_PNG : IMAGEFORMAT_Unknown;
        }
        if (d[0] == 'I' && d[1] == 'I')
            return d[2] == 0x2A && d[3] == 0 ? IMAGEFORMAT_TIFF : IMAGEFORMAT_Unknown;
        if (d[0] == 'M' && d[1] == 'M')
            return d[2] == 0 && d[3] == 0x2A ? IMAGEFORMAT_TIFF : IMAGEFORMAT_Unknown;
    }
    return detect_tga(d, n);
}

// --- Header sizes -------------------------------------------------------------------------------------

static uint32_t be32(const uint8_t* p)
{
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

static uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | uint32_t(p[1]); }

// The frame header (any SOFn marker) found by walking the segments from the start of the image: each
// step moves on by at least two bytes, and the walk fails at anything that is no marker, at a scan or
// the end of the image met first, or at a segment that runs past the bytes.
static bool jpeg_header_size(const uint8_t* d, uint64_t n, uint32_t* width, uint32_t* height)
{
    uint64_t pos = 2;  // after the start-of-image marker
    while (pos < n && n - pos >= 4) {
        if (d[pos] != 0xFF)
            return false;
        if (d[pos + 1] == 0xFF) {  // a fill byte before the marker
            pos++;
            continue;
        }
        const uint8_t marker = d[pos + 1];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {  // no length
            pos += 2;
            continue;
        }
        if (marker == 0xD9 || marker == 0xDA)
            return false;
        const uint64_t length = be16(d + pos + 2);
        const bool is_frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
        if (is_frame) {
            // length, precision, height, width
            if (length < 7 || n - pos < 9)
                return false;
            *height = be16(d + pos + 5);
            *width = be16(d + pos + 7);
            return *width != 0 && *height != 0;
        }
        if (length < 2)
            return false;
        pos += 2 + length;
    }
    return false;
}

// The signature, then the first chunk, which must be IHDR: length, "IHDR", width, height.
static bool png_header_size(const uint8_t* d, uint64_t n, uint32_t* width, uint32_t* height)
{
    if (n < 24 || memcmp(d + 12, "IHDR", 4) != 0)
        return false;
    *width = be32(d + 16);
    *height = be32(d + 20);
    return *width != 0 && *height != 0;
}

// The first directory's ImageWidth (256) and ImageLength (257), each a SHORT or a LONG. Every offset is
// the file's own claim: each read is checked against the bytes in 64 bits, and the entry count bounds
// the walk.
static bool tiff_header_size(const uint8_t* d, uint64_t n, uint32_t* width, uint32_t* height)
{
    if (n < 8)
        return false;
    const bool little = d[0] == 'I';
    const auto u16 = [&](uint64_t at) {
        return little ? uint32_t(d[at]) | uint32_t(d[at + 1]) << 8 : uint32_t(d[at]) << 8 | uint32_t(d[at + 1]);
    };
    const auto u32 = [&](uint64_t at) { return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2); };
    const uint64_t dir = u32(4);
    if (dir > n || n - dir < 2)
        return false;
    const uint64_t count = u16(dir);
    if ((n - dir - 2) / 12 < count)
        return false;
    uint32_t w = 0, h = 0;
    for (uint64_t i = 0; i < count; i++) {
        const uint64_t entry = dir + 2 + i * 12;
        const uint32_t tag = u16(entry), type = u16(entry + 2);
        if ((tag != 256 && tag != 257) || u32(entry + 4) != 1)
            continue;
        uint32_t value;
        if (type == 3)  // SHORT, in the first two bytes of the value field
            value = u16(entry + 8);
        else if (type == 4)  // LONG
            value = u32(entry + 8);
        else
            continue;
        (tag == 256 ? w : h) = value;
    }
    *width = w;
    *height = h;
    return w != 0 && h != 0;
}

// --- Context ------------------------------------------------------------------------------------------

imagestate_t::~imagestate_t()
{
    if (is_open) {
        cr3decoder_close(&cr3);
        rawdecoder_close(&raw);
        jpegcodec_close(&jpeg);
        is_open = false;
    }
}

namespace qx {

ImageContext::ImageContext(bool open) : m_tls(&t_image_state)
{
    if (open && !m_tls->is_open)
        this->open();
}

ImageContext::~ImageContext() = default;

void ImageContext::open()
{
    qx_ASSERT(m_tls->is_open == false);
    if (m_tls->is_open)
        return;
    jpegcodec_open(&m_tls->jpeg);
    rawdecoder_open(&m_tls->raw);
    cr3decoder_open(&m_tls->cr3);
    exif_init_toolkit();
    m_tls->is_open = true;
}

void ImageContext::close()
{
    if (!m_tls->is_open)
        return;
    ocvblitter_close();
    cpublitter_close();
    ocvdecoder_close();
    cr3decoder_close(&m_tls->cr3);
    rawdecoder_close(&m_tls->raw);
    jpegcodec_close(&m_tls->jpeg);
    m_tls->is_open = false;
}

bool ImageContext::decode(const buffer_t& bytes, ImageFormat* format, image_t* img)
{
    *format = IMAGEFORMAT_Unknown;
    const bool is_jpeg = imageformat_detect(bytes) == IMAGEFORMAT_JPEG;
    bool ok = is_jpeg && jpegcodec_decode(&m_tls->jpeg, bytes, format, img);
    // A JPEG refused for its size goes no further: OpenCV would decode the same header and allocate it.
    if (is_jpeg && !ok && m_tls->jpeg.too_large)
        return false;
    ok = ok || rawdecoder_decode(&m_tls->raw, bytes, format, img) ||
         cr3decoder_decode(&m_tls->cr3, bytes, format, img) || ocvdecoder_decode(bytes, format, img);
    if (!ok)
        return false;
    if (imageinfo_orientation(image_info(img)) == ORIENTATION_Invalid) {
        exif_t exif;
        exif_init(&exif);
        if (exif_read(&exif, bytes))
            img->info.orientation = exif.orientation;
        exif_free(&exif);
    }
    return true;
}

bool ImageContext::decodeGrey(const buffer_t& bytes, image_t* img)
{
    return imageformat_detect(bytes) == IMAGEFORMAT_JPEG && jpegcodec_decode_grey(&m_tls->jpeg, bytes, img);
}

bool ImageContext::decodeAsDetected(const buffer_t& bytes, ImageFormat* format, image_t* img)
{
    *format = IMAGEFORMAT_Unknown;
    switch (imageformat_detect(bytes)) {
    case IMAGEFORMAT_JPEG:
        return jpegSize(bytes) != 0 && jpegcodec_decode_whole(&m_tls->jpeg, bytes, format, img);
    case IMAGEFORMAT_PNG:
    case IMAGEFORMAT_TIFF:
        // As in decode: OpenCV does not report the format it read.
        return ocvdecoder_decode(bytes, format, img);
    default:
        return false;
    }
}

bool ImageContext::readHeaderSize(const buffer_t& bytes, ImageFormat* format, uint32_t* width, uint32_t* height)
{
    *format = IMAGEFORMAT_Unknown;
    const ImageFormat detected = imageformat_detect(bytes);
    const uint8_t* d = buffer_ptr(bytes);
    const uint64_t n = buffer_num_bytes(bytes);
    bool ok = false;
    switch (detected) {
    case IMAGEFORMAT_JPEG:
        ok = jpeg_header_size(d, n, width, height);
        break;
    case IMAGEFORMAT_PNG:
        ok = png_header_size(d, n, width, height);
        break;
    case IMAGEFORMAT_TIFF:
        ok = tiff_header_size(d, n, width, height);
        break;
    default:
        break;
    }
    if (ok)
        *format = detected;
    return ok;
}

bool ImageContext::readInfo(const buffer_t& bytes, ImageFormat* format, imageinfo_t* info, exif_t* exif)
{
    exif_clear(exif);
    *format = IMAGEFORMAT_Unknown;
    const ImageFormat detected = imageformat_detect(bytes);
    bool ok = detected == IMAGEFORMAT_JPEG && jpegcodec_info(&m_tls->jpeg, bytes, format, info);
    ok = ok || rawdecoder_info(&m_tls->raw, bytes, format, info, exif) ||
         cr3decoder_info(&m_tls->cr3, bytes, format, info) || ocvdecoder_info(bytes, format, info);
    // PNG and TIFF have no header reader above, and OpenCV reads no size without decoding: their size
    // comes from their first chunk or directory, so they are stored with a size and their EXIF.
    uint32_t width = 0, height = 0;
    if (!ok && (detected == IMAGEFORMAT_PNG || detected == IMAGEFORMAT_TIFF) &&
        readHeaderSize(bytes, format, &width, &height)) {
        imageinfo_set(info, width, height, PIXELFORMAT_RGBA_8888, ORIENTATION_Invalid);
        ok = true;
    }
    if (!ok)
        return false;
    if (!exif_is_valid(exif))
        exif_read(exif, bytes);
    if (imageinfo_orientation(info) == ORIENTATION_Invalid && exif_is_valid(exif))
        info->orientation = exif_orientation(exif);
    return true;
}

bool ImageContext::encode(ImageFormat format, const image_t* img, buffer_t& out)
{
    if (format != IMAGEFORMAT_JPEG)
        return false;
    return jpegcodec_encode(&m_tls->jpeg, format, img, out);
}

// The rectangle to use: the whole image for none, else the given one when it lies inside the image.
static bool resolve_rect(const image_t* img, const rect_t* rect, rect_t* out)
{
    const rect_t bounds = image_bounds(img);
    if (!rect) {
        *out = bounds;
        return true;
    }
    *out = *rect;
    return rect_is_valid(rect) && rect_contains(&bounds, rect);
}

bool ImageContext::blit(const image_t* src, image_t* dst, FilterMode filter, const rect_t* src_rect,
                        const rect_t* dst_rect)
{
    rect_t from, to;
    if (!resolve_rect(src, src_rect, &from) || !resolve_rect(dst, dst_rect, &to))
        return false;
    if (ocvblitter_blit(src, dst, filter, &from, &to))
        return true;
    // The CPU blitter samples nearest-neighbour only, whatever was asked for.
    return cpublitter_blit(src, dst, FILTERMODE_Nearest, &from, &to);
}

bool ImageContext::computeHistogram(const image_t* img, histogram_t* h) { return cpublitter_histogram(img, h); }

uint64_t ImageContext::jpegSize(const buffer_t& bytes) const
{
    const uint64_t n = buffer_num_bytes(bytes);
    const uint8_t* d = buffer_ptr(bytes);
    if (n == 0 || imageformat_detect(bytes) != IMAGEFORMAT_JPEG || n < 4)
        return 0;
    uint64_t pos = 2;  // after the start-of-image marker
    // A segment length may carry the position past the end: test pos < n before n - pos, which would wrap.
    while (pos < n && n - pos >= 2) {
        if (d[pos] != 0xFF)
            return 0;
        while (d[pos + 1] == 0xFF) {  // fill bytes before the marker
            if (n - pos < 3)
                return 0;
            pos++;
        }
        const uint8_t marker = d[pos + 1];
        if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
            pos += 2;
        } else if (marker == 0xD9) {
            return pos + 2;
        } else if (marker == 0xDA) {
            const bool has_scan = n - pos >= 4;
            pos += 2;
            // Entropy-coded data has no length: the end-of-image marker is found by scanning.
            if (has_scan) {
                while (n - pos >= 2 && !(d[pos] == 0xFF && d[pos + 1] == 0xD9))
                    pos++;
            }
        } else {
            if (n - pos < 4)
                return 0;
            pos += 2 + ((uint64_t(d[pos + 2]) << 8) | d[pos + 3]);
        }
    }
    return 0;
}

uint64_t ImageContext::jpegPicturesEnd(const buffer_t& bytes) const
{
    const uint64_t n = buffer_num_bytes(bytes);
    const uint8_t* d = buffer_ptr(bytes);
    if (n < 4 || imageformat_detect(bytes) != IMAGEFORMAT_JPEG)
        return 0;
    // The segments before the first scan; the index is an APP2 segment "MPF\0" holding a TIFF structure
    // whose first directory has the entries (tag 0xB002: 16 bytes a picture, its size and its offset
    // from the structure's start; the first picture, the one before the index, has offset 0).
    for (uint64_t pos = 2; n - pos >= 4 && d[pos] == 0xFF;) {
        const uint8_t marker = d[pos + 1];
        if (marker == 0xDA || marker == 0xD9)
            return 0;
        if (marker == 0xFF) {
            pos++;
            continue;
        }
        const uint64_t length = uint64_t(d[pos + 2]) << 8 | d[pos + 3];
        if (length < 2 || length > n - pos - 2)
            return 0;
        const uint8_t* p = d + pos + 4;
        const uint64_t size = length - 2;
        if (marker != 0xE2 || size < 12 || memcmp(p, "MPF\0", 4) != 0) {
            pos += 2 + length;
            continue;
        }
        const uint64_t base = pos + 8;  // the TIFF structure's start, the offsets' origin
        const uint8_t* t = p + 4;
        const uint64_t tn = size - 4;
        const bool little = t[0] == 'I' && t[1] == 'I';
        if (!little && !(t[0] == 'M' && t[1] == 'M'))
            return 0;
        const auto u16 = [&](uint64_t at) {
            return little ? uint32_t(t[at]) | uint32_t(t[at + 1]) << 8 : uint32_t(t[at]) << 8 | t[at + 1];
        };
        const auto u32 = [&](uint64_t at) { return little ? u16(at) | u16(at + 2) << 16 : u16(at) << 16 | u16(at + 2); };
        const uint64_t dir = u32(4);
        if (dir > tn || tn - dir < 2)
            return 0;
        const uint64_t count = u16(dir);
        if ((tn - dir - 2) / 12 < count)
            return 0;
        for (uint64_t i = 0; i < count; i++) {
            const uint64_t e = dir + 2 + i * 12;
            if (u16(e) != 0xB002)
                continue;
            const uint64_t entries = u32(e + 4);
            const uint64_t at = entries <= 4 ? e + 8 : u32(e + 8);
            if (at > tn || tn - at < entries)
                return 0;
            uint64_t end = 0;
            for (uint64_t k = 0; k + 16 <= entries; k += 16) {
                const uint64_t picture_size = u32(at + k + 4), offset = u32(at + k + 8);
                if (offset != 0)
                    end = std::max(end, base + offset + picture_size);
            }
            return end;
        }
        return 0;
    }
    return 0;
}

} // namespace qx

// --- Free functions over the calling thread's context ----------------------------------------------------

bool decodedimage_decode(decodedimage_t* d, const buffer_t& bytes)
{
    qx::ImageContext ctx(true);
    decodedimage_clear(d);
    ImageFormat format;
    const bool ok = ctx.decode(bytes, &format, &d->image);
    d->format = format;
    return ok;
}

bool decodedimage_decode_as_detected(decodedimage_t* d, const buffer_t& bytes)
{
    qx::ImageContext ctx(true);
    decodedimage_clear(d);
    ImageFormat format;
    const bool ok = ctx.decodeAsDetected(bytes, &format, &d->image);
    d->format = format;
    return ok;
}

bool decodedimage_encode(const decodedimage_t* d, buffer_t& out)
{
    qx::ImageContext ctx(true);
    return ctx.encode(decodedimage_format(d), &d->image, out);
}

bool histogram_compute(histogram_t* h, const image_t* img)
{
    qx::ImageContext ctx(true);
    histogram_clear(h);
    return ctx.computeHistogram(img, h);
}
