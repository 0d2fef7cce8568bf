// The texture level choice of the photo views: which level of a photo's pyramid suits the rectangle
// a view draws, and which loaded level to draw while the wanted one is on its way. Level 0 is the
// photo scaled to fit the largest texture side; each further level halves the previous one.
#pragma once

#include "qx/core/enums.h"

#include <cstdint>

// Levels 0..8 of a photo's pyramid.
constexpr uint32_t QXIMAGE_MAX_LEVELS = 9;
// Bit 9 of a photo's level bit sets: the histogram.
constexpr uint32_t GPUPHOTO_HISTOGRAM_BIT = 1u << 9;

// Scales the size so that neither side exceeds max_side (0 leaves it alone); the longer side becomes
// max_side and the other is scaled by the same factor, in single precision and truncated.
void gpulevels_clamp_size(uint32_t* width, uint32_t* height, uint32_t max_side);

// How many smaller levels the (clamped) size has: the smallest k from 0 to 7 at which both sides
// halved k + 1 times are at most 32; 8 when there is none.
uint32_t gpulevels_count(uint32_t width, uint32_t height);

// The wanted level for a rectangle d pixels wide: the smallest level still at least as wide as d along
// the screen's horizontal axis (the image height when the orientation exchanges the axes). The size
// is clamped to max_side first.
uint32_t gpulevels_wanted(uint32_t width, uint32_t height, uint32_t max_side, float draw_width,
                          Orientation orientation);

// The slot to draw for the wanted level given the loaded bit set: the wanted level, then the larger
// levels nearest first, then the smaller ones; 0 when nothing is loaded.
uint32_t gpulevels_pick_loaded(uint32_t loaded, uint32_t wanted);
