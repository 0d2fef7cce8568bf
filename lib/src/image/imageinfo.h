// The description of an image: its size, pixel format and orientation. The orientation is metadata
// only; nothing here turns pixels.
#pragma once

#include "qx/core/enums.h"

#include <cstdint>

// Describes an image in four plain values that own nothing, so a record is copied by assignment
// and needs no release. The two enums are stored as single bytes, narrowed when set and cast back
// by the getters.
struct imageinfo_t {
    uint32_t width;
    uint32_t height;
    uint8_t format;       // PixelFormat; PIXELFORMAT_Invalid (4) when none
    // "Not known" is 8, not 0, so a zero-filled record seems to have an orientation and
    // ImageContext::decode would skip its EXIF lookup; run imageinfo_init first.
    uint8_t orientation;  // Orientation; ORIENTATION_Invalid (8) while not known
};

inline void imageinfo_set(imageinfo_t* obj, uint32_t width, uint32_t height, PixelFormat format,
                          Orientation orientation)
{
    obj->width = width;
    obj->height = height;
    obj->format = format;
    obj->orientation = orientation;
}
inline void imageinfo_init(imageinfo_t* obj) { imageinfo_set(obj, 0, 0, PIXELFORMAT_Invalid, ORIENTATION_Invalid); }
inline void imageinfo_free(imageinfo_t*) {}  // owns nothing
inline void imageinfo_copy(imageinfo_t* dst, const imageinfo_t* src) { *dst = *src; }

inline uint32_t imageinfo_width(const imageinfo_t* obj) { return obj->width; }
inline uint32_t imageinfo_height(const imageinfo_t* obj) { return obj->height; }
inline PixelFormat imageinfo_format(const imageinfo_t* obj) { return PixelFormat(obj->format); }
inline Orientation imageinfo_orientation(const imageinfo_t* obj) { return Orientation(obj->orientation); }

// Orientation is not tested: 640 × 480 in a real format is valid even while its orientation is
// ORIENTATION_Invalid.
inline bool imageinfo_is_valid(const imageinfo_t* obj)
{
    return obj->width != 0 && obj->height != 0 && obj->format != PIXELFORMAT_Invalid;
}
// Orientation counts here, so two records alike in size and format can still differ. Two freshly
// initialised records are equal although neither is valid.
inline bool imageinfo_equal(const imageinfo_t* a, const imageinfo_t* b)
{
    return a->width == b->width && a->height == b->height && a->format == b->format &&
           a->orientation == b->orientation;
}
inline bool imageinfo_not_equal(const imageinfo_t* a, const imageinfo_t* b) { return !imageinfo_equal(a, b); }
