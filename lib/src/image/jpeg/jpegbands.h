// Decoding one JPEG on several threads at once. A file whose entropy-coded data has restart markers at
// MCU-row boundaries splits into bands of rows that decode independently: at a restart marker the
// coder starts afresh (byte-aligned, DC predictions reset). Each band becomes a JPEG of its own (the
// file's tables, a frame of the band's height and the band's restart intervals, renumbered from 0),
// decoded by a decompressor of its own straight into its rows of one RGBA_8888 image.
//
// Only sequential Huffman files (baseline or extended) of one scan holding every component qualify;
// progressive, arithmetic-coded or lossless files, files without restart markers or with markers
// that do not fit the frame are not split. A band whose decode fails or warns (corrupt data) fails the
// whole call, so the caller's one-thread decode decides about damaged files as it always did.
//
// The bytes are untrusted (cameras, the grid, files on disk): every marker length and offset is checked
// against the buffer before use, and the frame's size against JPEG_MAX_PIXELS before pixel memory is
// reserved.
//
// Encoding works the other way round: each band of rows of blocks becomes a JPEG of its own, encoded
// with a restart marker after every row of blocks by a compressor of its own on its own thread; the
// first band's headers (its frame given the whole height) and every band's entropy-coded data, joined
// by restart markers and renumbered to run on, make one stream. A restart resets what the coder carries
// from block to block, so the stream holds the coefficients a one-thread encoding would.
#pragma once

#include "image/image.h"

#include "qx/core/buffer.h"

#include <cstdint>
#include <vector>

// Where a file's bands lie. Built by jpegbands_plan from the bytes alone.
struct jpegbands_t {
    uint32_t width = 0, height = 0;  // the frame's size
    uint32_t mcu_height = 0;         // pixel rows per MCU row
    uint32_t mcu_rows = 0;
    uint32_t mcus_per_row = 0;
    uint32_t restart_interval = 0;   // MCUs per restart interval
    size_t sof_at = 0;               // offset of the frame marker
    size_t scan_at = 0;              // first byte of the entropy-coded data
    size_t eoi_at = 0;               // offset of the end-of-image marker
    std::vector<size_t> restarts;    // offset of each restart marker, in order
};

// Reads the file's structure; false when it cannot be split into bands (see above).
bool jpegbands_plan(const buffer_t& bytes, jpegbands_t* plan);

// The MCU rows at which bands start (the first is 0) for at most max_bands bands of similar height:
// only rows where a restart interval begins can start one. Fewer than two means no split.
std::vector<uint32_t> jpegbands_split(const jpegbands_t& plan, uint32_t max_bands);

// The stream of the band of MCU rows [first_row, end_row): the file up to its scan data with the
// frame's height set to the band's, the band's intervals with their markers renumbered, and an end
// marker. Empty when the rows are not band boundaries.
std::vector<uint8_t> jpegbands_band_stream(const buffer_t& bytes, const jpegbands_t& plan, uint32_t first_row,
                                           uint32_t end_row);

// Decodes at the scale jpegcodec_decode_scaled picks for min_width x min_height (0 x 0: full size),
// with up to max_threads threads, the calling one among them. False, the image cleared, when the file
// cannot be split or a band fails; the caller then decodes it on one thread.
bool jpegbands_decode_scaled(const buffer_t& bytes, uint32_t min_width, uint32_t min_height, uint32_t max_threads,
                             image_t* img);

// The luminance jpegcodec_decode_grey gives, as L_8, in the same bands; the threads give way to the
// camera side (thread_give_way), as the barcode scan they decode for does. The caller refuses CMYK and
// YCCK files first (jpegcodec_grey_size): they have no luminance.
bool jpegbands_decode_grey(const buffer_t& bytes, uint32_t max_threads, image_t* img);

// Encodes an RGBA_8888 image as jpegcodec_encode does (the same settings, the orientation segment) in
// bands of whole rows of blocks, each on a thread of its own (the calling one among them), joined into
// one stream with a restart marker after every row of blocks: the same pixels when decoded, and a file
// that itself decodes in bands. False, `out` left alone, for another pixel format, an image of fewer
// than two bands' rows, or a band that failed; the caller then encodes it on one thread.
bool jpegbands_encode(const image_t* img, uint32_t max_threads, buffer_t& out);
