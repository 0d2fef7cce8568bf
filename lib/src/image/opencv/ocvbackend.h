// The OpenCV back end: decodes the PNG and TIFF files that the JPEG, RAW and CR3 decoders did not take,
// and resamples between images of the same pixel format with a chosen filter. No state; open and close
// do nothing.
//
// The bytes are untrusted. Only bytes that the signature test calls PNG or TIFF are handed to OpenCV
// (its other codecs are never chosen by bytes from outside), a PNG header's size is checked first, and
// the damage its codecs report by exception is caught here and logged. Decoded samples wider than 8
// bits are scaled down to 8 bits; other depths and channel counts other than 1, 3 and 4 are refused.
#pragma once

#include "image/image.h"

inline void ocvdecoder_open() {}
inline void ocvdecoder_close() {}
inline void ocvblitter_open() {}
inline void ocvblitter_close() {}

// Format stays IMAGEFORMAT_Unknown on success too: the file's format is not reported by OpenCV.
bool ocvdecoder_decode(const buffer_t& bytes, ImageFormat* format, image_t* img);
// There is no header reader: always false.
inline bool ocvdecoder_info(const buffer_t&, ImageFormat*, imageinfo_t*) { return false; }

// Only between images of the same pixel format; false otherwise (and for empty rectangles), so that the
// caller can fall back to the CPU blitter.
bool ocvblitter_blit(const image_t* src, image_t* dst, FilterMode filter, const rect_t* src_rect,
                     const rect_t* dst_rect);
