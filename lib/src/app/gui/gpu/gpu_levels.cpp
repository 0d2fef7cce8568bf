/*
 * Chooses texture levels by arithmetic on sizes and bit sets alone. The wanted level is computed
 * from the clamped size, and a loaded substitute is then picked from the bit set.
 */
#include "app/gui/gpu/gpu_levels.h"

#include "qx/core/geometry.h"

void gpulevels_clamp_size(uint32_t* width, uint32_t* height, uint32_t max_side)
{
    if (max_side == 0 || (*width <= max_side && *height <= max_side)) return;
    float m = float(max_side);
    if (*height > *width) {
        *width = uint32_t(m / float(*height) * float(*width));
        *height = max_side;
    } else {
        *height = uint32_t(m / float(*width) * float(*height));
        *width = max_side;
    }
}

uint32_t gpulevels_count(uint32_t width, uint32_t height)
{
    // For 4096 x 2730, seven halvings give 32 x 21, so the answer is 6.
    for (uint32_t k = 0; k < QXIMAGE_MAX_LEVELS - 1; ++k)
        if ((width >> (k + 1)) <= 32 && (height >> (k + 1)) <= 32) return k;
    return QXIMAGE_MAX_LEVELS - 1;
}

uint32_t gpulevels_wanted(uint32_t width, uint32_t height, uint32_t max_side, float draw_width,
                          Orientation orientation)
{
    gpulevels_clamp_size(&width, &height, max_side);
    uint32_t n = gpulevels_count(width, height);
    uint32_t s = orientation_swaps_axes(orientation) ? height : width;
    uint32_t j = 0;
    // Halves while the next level still covers the width: 4096 drawn 1000 wide stops at 1024,
    // level 2.
    while (j < n && !(draw_width > float(s >> 1))) {
        s >>= 1;
        ++j;
    }
    return j;
}

uint32_t gpulevels_pick_loaded(uint32_t loaded, uint32_t wanted)
{
    // Keeps the search off the histogram's bit 9.
    if (wanted >= QXIMAGE_MAX_LEVELS) wanted = QXIMAGE_MAX_LEVELS - 1;
    for (uint32_t k = wanted; k >= 1; --k)
        if (loaded & (1u << k)) return k;
    for (uint32_t k = wanted; k < QXIMAGE_MAX_LEVELS; ++k)
        if (loaded & (1u << k)) return k;
    return 0;
}
