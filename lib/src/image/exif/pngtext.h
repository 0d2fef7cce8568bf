// A PNG's camera EXIF kept in a text chunk instead of an eXIf chunk, the way ImageMagick and exiv2 have
// long stored it: a tEXt, zTXt or iTXt chunk with the keyword "Raw profile type exif" (older writers:
// "Raw profile type APP1"), whose text is a newline, the profile's name, a newline, its byte count in
// decimal, a newline and the bytes as hexadecimal digits in lines; zTXt and a compressed iTXt hold that
// text deflated. The bytes may start with the JPEG segment's "Exif\0\0" before the TIFF structure.
//
// Where it comes from: downloaded or stored photo files, untrusted. Where it is checked: every chunk's
// length against the file, the stated byte count against the digits that follow, the inflated text
// bounded in size; anything else is no EXIF.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// The TIFF structure of the first such chunk of a PNG file (d, n: the whole file); false when there is
// none that reads.
bool pngtext_raw_exif(const uint8_t* d, uint64_t n, std::vector<uint8_t>* tiff);

// Where that chunk lies and how it was written, so that an edited EXIF goes back into it.
struct pngtextchunk_t {
    uint64_t at = 0, size = 0;  // the whole chunk: length, type, data and CRC
    char type[4] = {};
    std::vector<uint8_t> head;  // the data before the text: keyword, its NUL, and the chunk type's fields
    bool compressed = false;
    std::string name;            // the profile's name in the text ("exif", "APP1")
    bool exif_header = false;    // the bytes began with "Exif\0\0"
};
bool pngtext_raw_exif_chunk(const uint8_t* d, uint64_t n, std::vector<uint8_t>* tiff, pngtextchunk_t* chunk);
// The chunk's data (what goes between its type and CRC) holding the TIFF structure, in the way the
// chunk was written: the same keyword and fields, deflated where it was, the profile's text as
// ImageMagick writes it (the byte count in eight places, 72 digits a line). False when it cannot be
// deflated.
bool pngtext_raw_exif_encode(const pngtextchunk_t& chunk, const std::vector<uint8_t>& tiff, std::vector<uint8_t>* data);
