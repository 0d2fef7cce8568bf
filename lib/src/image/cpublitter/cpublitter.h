// The CPU blitter: nearest-neighbour copies of a rectangle of one image into a rectangle of another,
// converting between RGB_888, RGBA_8888 and L_8 on the way, and the 256-bin luminance, red, green and
// blue histograms of an image with their maxima and the clipped maximum.
//
// No state, no locks: it runs on whatever thread owns the calling image context. The rectangles reach it
// already checked against their images by the context.
#pragma once

#include "image/image.h"

inline void cpublitter_open() {}
inline void cpublitter_close() {}

// Nearest-neighbour only: any other filter fails (after an assertion report).
bool cpublitter_blit(const image_t* src, image_t* dst, FilterMode filter, const rect_t* src_rect,
                     const rect_t* dst_rect);
bool cpublitter_histogram(const image_t* img, histogram_t* h);
