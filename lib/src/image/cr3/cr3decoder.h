// CR3 previews. A CR3 raw file is an ISO base media file (the box structure of MP4): big-endian boxes of
// a 32-bit size (0: to the end of the file, 1: a 64-bit size follows) and a four-character type,
// containers holding further boxes. Its tracks and its "PRVW" preview box carry complete JPEG images.
// The walker collects where JPEG data may lie (tracks by their "stsz" sample size and first "co64"
// offset, preview boxes by their length) and the decoder takes the first candidate inside the file that
// starts like a JPEG. No raw sensor data is ever decoded.
//
// The file is untrusted and held whole in memory. Every read is checked against the end of the file,
// every box against the file length (64-bit, without wrap-around), fields against their own box, and
// nesting is limited to BMFF_MAX_DEPTH levels, so a crafted file cannot recurse without end, loop on a
// box that makes no progress, or make the walker read past the bytes it was given.
#pragma once

#include "image/jpeg/jpegcodec.h"

#include <vector>

// Boxes nested deeper than this fail (one level per 8 bytes would otherwise recurse without limit).
constexpr int32_t BMFF_MAX_DEPTH = 32;

struct bmffbox_t {
    uint64_t size;  // whole box including its header
    char type[5];
    uint8_t uuid[16];  // zero unless a "uuid" box
    int32_t depth;     // 0 at the top level
};

struct bmffcandidate_t {
    uint64_t offset;  // byte position within the file
    uint64_t size;
};

struct cr3parser_t {
    std::vector<bmffbox_t> boxes;            // every box visited, in visiting order
    std::vector<bmffcandidate_t> candidates;  // places JPEG data may lie, in file order
    int32_t current_trak;                     // index into candidates of the track being walked, or -1
};

struct cr3decoder_t {
    jpegcodec_t jpeg;
    cr3parser_t parser;
};

void cr3decoder_open(cr3decoder_t* dec);
void cr3decoder_close(cr3decoder_t* dec);

// True when the file starts with an "ftyp" box and at least one box was recorded.
bool cr3_parse(cr3parser_t* parser, const buffer_t& bytes);
// Parses, then gives the first candidate inside the file whose bytes start like a JPEG.
bool cr3_find_preview(cr3parser_t* parser, const buffer_t& bytes, uint64_t* offset, uint64_t* size);

// The preview, decoded (RGBA_8888, orientation not known), with format "Raw".
bool cr3decoder_decode(cr3decoder_t* dec, const buffer_t& bytes, ImageFormat* format, image_t* img);
// The preview's JPEG header, with format "Raw".
bool cr3decoder_info(cr3decoder_t* dec, const buffer_t& bytes, ImageFormat* format, imageinfo_t* info);
