// The JPEG codec over libjpeg-turbo's libjpeg interface: decodes JPEG held in memory straight into
// RGBA_8888 rows (grey, YCbCr and RGB streams, and CMYK or YCCK ones with or without Adobe's inverted
// samples), reads a JPEG header, and encodes any image to JPEG in memory with a 32-byte EXIF
// orientation segment (quality 92, baseline tables).
//
// The bytes come from cameras, the grid and files on disk, and are untrusted. libjpeg checks the stream
// itself; a fatal library error logs "JPEG decoder error" and returns to the codec through a long jump
// (the library never runs on after one), so the operation reports failure. Before any pixel memory is
// reserved the header's size is checked against JPEG_MAX_PIXELS, so a lying header cannot make the
// decoder allocate gigabytes for a file of a few bytes.
//
// One codec per owner and thread: the image context, the RAW and the CR3 back ends each keep their own.
#pragma once

#include "image/exif/exif.h"
#include "image/image.h"

#include <csetjmp>
#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

// The largest image the decoder will allocate: 500 megapixels (2 GB as RGBA).
constexpr uint64_t JPEG_MAX_PIXELS = 500'000'000;

struct jpegcodec_t {
    bool ok;       // cleared by the fatal-error routine
    bool is_open;  // both library objects exist
    bool locked;   // the target image is being written; a failure clears it (no half-made image)
    bool too_large;  // the last decode was refused for its size (JPEG_MAX_PIXELS)
    bool whole_only;  // a decode stops at the first sign that the data ends before the picture does
    bool cut_short;   // the last decode stopped so
    void (*std_emit)(j_common_ptr cinfo, int level);  // the library's own message routine
    jmp_buf jump;  // where the fatal-error routine returns to; set by every operation
    jpeg_error_mgr err;
    jpeg_compress_struct cinfo;
    jpeg_decompress_struct dinfo;
    jpeg_destination_mgr dest;  // growing output block of the encoder
    uint8_t* out_mem;           // kept between encodings (see jpegcodec.cpp)
    uint64_t out_capacity;
    uint64_t out_hint;          // the size the next output block starts at
    image_t* target;  // the image being decoded, for the error path
};

// Creates both library objects. False only when libjpeg could not create them (out of memory); every
// operation of an unopened codec then fails.
bool jpegcodec_open(jpegcodec_t* codec);
void jpegcodec_close(jpegcodec_t* codec);

bool jpegcodec_decode(jpegcodec_t* codec, const buffer_t& bytes, ImageFormat* format, image_t* img);
// As jpegcodec_decode, but a stream whose data ends before its picture does fails there: libjpeg would
// only warn ("premature end") and fill the rest of the picture with grey, which for a header that
// lies about its size means decoding a whole picture out of nothing.
bool jpegcodec_decode_whole(jpegcodec_t* codec, const buffer_t& bytes, ImageFormat* format, image_t* img);
// The luminance of the picture at full size into L_8 rows, the library's own (its Y, or its RGB
// weighting): the colour conversion and the colour components' inverse DCT are skipped, which halves a
// photo's decode. False for a CMYK or YCCK stream, which has no luminance of its own.
bool jpegcodec_decode_grey(jpegcodec_t* codec, const buffer_t& bytes, image_t* img);
// The size of a JPEG's luminance (jpegcodec_decode_grey) from the header alone, and whether its
// rows can be decoded in bands by several codecs at once (jpegcodec_decode_grey_rows): a file of one
// scan only, since a progressive file's every band would read all of its scans first. False for a
// CMYK or YCCK stream and for one above JPEG_MAX_PIXELS.
bool jpegcodec_grey_size(jpegcodec_t* codec, const buffer_t& bytes, uint32_t* width, uint32_t* height, bool* banded);
// Rows [first, last) of the luminance jpegcodec_decode_grey gives, byte for byte, into the rows at
// pixels with the stride, which hold width x height as the header states (false otherwise). The rows
// above first are only read through, not turned into pixels: that costs about half their decode, so
// bands of one picture decoded at once on several threads, each with its own codec, end sooner than
// one decode of the whole. Rows a failure left unwritten are the caller's to drop.
bool jpegcodec_decode_grey_rows(jpegcodec_t* codec, const buffer_t& bytes, uint8_t* pixels, uint32_t stride,
                                uint32_t width, uint32_t height, uint32_t first, uint32_t last);
// Decodes at the smallest of the library's scales 1/8, 2/8 … 8/8 whose output is at least min_width ×
// min_height (the whole image when no smaller one is): the scaled inverse DCT skips most of the work of
// a full decode followed by a reduction. The image has the scaled size, ceil(side × n / 8).
//
// on_rows, when given, is told after each batch of rows that rows [0, done) of the image, at pixels
// with the stride, are final: a reader on another thread may take them while the rest is decoded.
typedef void (*jpegcodec_rows_fn)(void* user, const uint8_t* pixels, uint32_t stride, uint32_t done);
bool jpegcodec_decode_scaled(jpegcodec_t* codec, const buffer_t& bytes, uint32_t min_width, uint32_t min_height,
                             ImageFormat* format, image_t* img, jpegcodec_rows_fn on_rows = nullptr,
                             void* user = nullptr);
// The scale n/8 of jpegcodec_decode_scaled for an image of width x height: the smallest whose output,
// ceil(side x n / 8) as the library rounds, covers min_width x min_height; 8 when none does or for 0 x 0.
uint32_t jpegcodec_scale_num(uint32_t width, uint32_t height, uint32_t min_width, uint32_t min_height);
// The size jpegcodec_decode_scaled would give, from the header alone.
bool jpegcodec_scaled_size(jpegcodec_t* codec, const buffer_t& bytes, uint32_t min_width, uint32_t min_height,
                           uint32_t* width, uint32_t* height);
// Size from the header alone: (width, height, RGBA_8888, orientation not known).
bool jpegcodec_info(jpegcodec_t* codec, const buffer_t& bytes, ImageFormat* format, imageinfo_t* info);
// Only IMAGEFORMAT_JPEG is accepted; the output is left alone on failure.
bool jpegcodec_encode(jpegcodec_t* codec, ImageFormat format, const image_t* img, buffer_t& out);
// The APP1 payload every encoding carries: an EXIF block holding only the orientation.
void jpegcodec_exif_segment(uint8_t out[32], Orientation orientation);
// Encodes width × height pixels of the format whose rows come from row_of(user, y), asked for in order
// y = 0, 1, ...; a null row abandons the encoding (false, the output left alone). The same JPEG as
// jpegcodec_encode of an image holding those rows, for a writer whose rows are still being made.
typedef const uint8_t* (*jpegcodec_row_fn)(void* user, uint32_t y);
bool jpegcodec_encode_rows(jpegcodec_t* codec, uint32_t width, uint32_t height, PixelFormat pixel_format,
                           Orientation orientation, jpegcodec_row_fn row_of, void* user, buffer_t& out);

