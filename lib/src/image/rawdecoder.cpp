/*
 * Reads camera raw files from memory through one LibRaw handle, created at open and reused until
 * close. Decoding and info each load the bytes into that handle, take what they need and recycle
 * it before returning. Decoding hands the embedded JPEG to the decoder's own codec, while info
 * unpacks no pixels. Both work on the same handle, so calls on one decoder must not overlap.
 */
#include "image/rawdecoder.h"

#include <libraw/libraw.h>

void rawdecoder_open(rawdecoder_t* dec)
{
    jpegcodec_open(&dec->jpeg);
    dec->raw = libraw_init(0);
}

void rawdecoder_close(rawdecoder_t* dec)
{
    jpegcodec_close(&dec->jpeg);
    if (dec->raw)
        libraw_close(dec->raw);
    dec->raw = nullptr;
}

// LibRaw's flip: 3 upside down, 5 turned left, 6 turned right; everything else upright.
static Orientation orientation_from_flip(int flip)
{
    switch (flip) {
    case 3: return ORIENTATION_Rotate180;
    case 5: return ORIENTATION_Rotate270;
    case 6: return ORIENTATION_Rotate90;
    default: return ORIENTATION_None;
    }
}

static bool rawdecoder_open_buffer(rawdecoder_t* dec, const buffer_t& bytes)
{
    if (!dec->raw || !buffer_ptr(bytes) || buffer_num_bytes(bytes) == 0)
        return false;
    // LibRaw takes a non-const pointer but only reads through it.
    return libraw_open_buffer(dec->raw, const_cast<uint8_t*>(buffer_ptr(bytes)), size_t(buffer_num_bytes(bytes))) ==
           LIBRAW_SUCCESS;
}

bool rawdecoder_decode(rawdecoder_t* dec, const buffer_t& bytes, ImageFormat* format, image_t* img)
{
    if (!dec->raw)
        return false;
    // The order matters: the thumbnail fields are filled only once open and unpack have succeeded.
    // A thumbnail stored as anything but JPEG, such as a plain bitmap, fails here.
    bool ok = rawdecoder_open_buffer(dec, bytes) && libraw_unpack_thumb(dec->raw) == LIBRAW_SUCCESS &&
              dec->raw->thumbnail.tformat == LIBRAW_THUMBNAIL_JPEG && dec->raw->thumbnail.thumb;
    if (ok) {
        const buffer_t thumb = buffer_make(dec->raw->thumbnail.thumb, dec->raw->thumbnail.tlength);
        ImageFormat jpeg_format;
        ok = jpegcodec_decode(&dec->jpeg, thumb, &jpeg_format, img);
    }
    if (ok) {
        img->info.orientation = orientation_from_flip(dec->raw->sizes.flip);
        *format = IMAGEFORMAT_Raw;
    }
    // Recycling frees the thumbnail and resets the sizes, so it has to follow the decode and the
    // flip lookup. It runs after a failure too, leaving the handle ready for the next file.
    libraw_recycle(dec->raw);
    return ok;
}

bool rawdecoder_info(rawdecoder_t* dec, const buffer_t& bytes, ImageFormat* format, imageinfo_t* info, exif_t* exif)
{
    if (!dec->raw)
        return false;
    const bool ok = rawdecoder_open_buffer(dec, bytes);
    if (ok) {
        const libraw_data_t* r = dec->raw;
        uint32_t width = r->sizes.width, height = r->sizes.height;
        // Both sides must be set: a crop of 5984 x 0 keeps the full size. Sides are not swapped
        // for rotation, so 6000 x 4000 with flip 6 is reported as 6000 x 4000 plus Rotate90.
        if (r->sizes.raw_inset_crop.cwidth != 0 && r->sizes.raw_inset_crop.cheight != 0) {
            width = r->sizes.raw_inset_crop.cwidth;
            height = r->sizes.raw_inset_crop.cheight;
        }
        const Orientation orientation = orientation_from_flip(r->sizes.flip);
        imageinfo_set(info, width, height, PIXELFORMAT_RGBA_8888, orientation);
        *format = IMAGEFORMAT_Raw;
        exif_set_capture(exif, width, height, orientation, int64_t(r->other.timestamp), r->other.aperture,
                         r->other.shutter, r->other.iso_speed, r->other.focal_len);
    }
    libraw_recycle(dec->raw);
    return ok;
}
