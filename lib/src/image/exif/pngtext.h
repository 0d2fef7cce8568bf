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
#include <vector>

// The TIFF structure of the first such chunk of a PNG file (d, n: the whole file); false when there is
// none that reads.
bool pngtext_raw_exif(const uint8_t* d, uint64_t n, std::vector<uint8_t>* tiff);
