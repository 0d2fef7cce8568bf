// Bytes that look like pictures to a loose test and are none, shared by the image tests and the
// live-view tests of every maker: payload headers that start like a TGA file, the 128-byte preamble and
// "DICM" tag by which OpenCV's DICOM codec claims a buffer, well-formed TGA headers to build on, and
// JPEG headers that claim a size their few bytes do not hold.
// Plain byte vectors, so any test folder can include this without the image library's headers.
#pragma once

#include <cstdint>
#include <cstring>
#include <vector>

namespace qxtest {

// "DICM" at 128, where OpenCV's DICOM codec looks for it whatever the first bytes say.
inline void put_dicom_tag(std::vector<uint8_t>& b)
{
    if (b.size() < 132)
        b.resize(132, 0);
    memcpy(b.data() + 128, "DICM", 4);
}

// A 136-byte live-view payload as a camera sent it: it starts 08 01 01 (which a loose TGA test takes
// for a colour-mapped image with an 8-byte id) and holds "DICM" at 128.
inline std::vector<uint8_t> dicom_lookalike_frame()
{
    std::vector<uint8_t> b(136, 0);
    b[0] = 0x08, b[1] = 0x01, b[2] = 0x01;
    put_dicom_tag(b);
    b[132] = 0x02, b[133] = 0x00, b[134] = 0x00, b[135] = 0x00;
    return b;
}

// The preamble and tag of a DICOM file and a cut data element.
inline std::vector<uint8_t> dicom_file()
{
    std::vector<uint8_t> b(128, 0);
    put_dicom_tag(b);
    const uint8_t element[] = {0x02, 0x00, 0x00, 0x00, 'U', 'L', 0x04, 0x00, 0xFF, 0xFF};
    b.insert(b.end(), std::begin(element), std::end(element));
    return b;
}

// An 18-byte TGA header that obeys every rule: image type 2 (true colour) or another, no colour map
// unless map_length is given (then 24-bit entries), followed by enough zero bytes for its data.
inline std::vector<uint8_t> tga_file(uint8_t type, uint8_t depth, uint16_t width, uint16_t height,
                                     uint16_t map_length = 0)
{
    std::vector<uint8_t> b(18, 0);
    b[1] = map_length ? 1 : 0;
    b[2] = type;
    b[5] = uint8_t(map_length), b[6] = uint8_t(map_length >> 8);
    b[7] = map_length ? 24 : 0;
    b[12] = uint8_t(width), b[13] = uint8_t(width >> 8);
    b[14] = uint8_t(height), b[15] = uint8_t(height >> 8);
    b[16] = depth;
    b[17] = depth == 32 ? 8 : 0;  // alpha bits
    const size_t pixel_bytes = (depth + 7) / 8;
    b.resize(b.size() + size_t(map_length) * 3 + size_t(width) * height * pixel_bytes, 0);
    return b;
}

// The JPEG with its frame header made to declare width x height and its scan data cut to scan_bytes
// bytes, closed again by the end-of-image marker: a few hundred bytes that claim a picture of any size.
// Empty when the JPEG has no baseline frame header or no scan.
inline std::vector<uint8_t> jpeg_claiming(std::vector<uint8_t> jpeg, uint16_t width, uint16_t height,
                                          size_t scan_bytes)
{
    size_t pos = 2;
    bool sized = false;
    while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
        const uint8_t marker = jpeg[pos + 1];
        const size_t length = size_t(jpeg[pos + 2]) << 8 | jpeg[pos + 3];
        if (marker == 0xC0 && pos + 9 <= jpeg.size()) {
            jpeg[pos + 5] = uint8_t(height >> 8), jpeg[pos + 6] = uint8_t(height);
            jpeg[pos + 7] = uint8_t(width >> 8), jpeg[pos + 8] = uint8_t(width);
            sized = true;
        }
        if (marker == 0xDA) {
            const size_t scan = pos + 2 + length;
            if (!sized || scan + scan_bytes > jpeg.size())
                return {};
            jpeg.resize(scan + scan_bytes);
            jpeg.push_back(0xFF);
            jpeg.push_back(0xD9);
            return jpeg;
        }
        pos += 2 + length;
    }
    return {};
}

}  // namespace qxtest
