// The texture level a photo view asks for and the level it draws meanwhile.
#include "app/gui/gpu/gpu_levels.h"

#include <gtest/gtest.h>

TEST(GpuLevels, ClampAndCount)
{
    struct Case {
        uint32_t w, h, max, want_w, want_h, levels;
    } cases[] = {
        {6000, 4000, 8192, 6000, 4000, 7},
        {6000, 4000, 4096, 4096, 2730, 6},  // 2730 = trunc(4096 / 6000 * 4000)
        {4000, 6000, 4096, 2730, 4096, 6},  // portrait: the height is the longer side
        {65, 10, 8192, 65, 10, 0},
        {66, 10, 8192, 66, 10, 1},
        {8448, 100, 0, 8448, 100, 8},  // no limit known: size kept, and above 8447 there are 8 levels
        {0, 0, 1024, 0, 0, 0},
    };
    for (const Case& c : cases) {
        uint32_t w = c.w, h = c.h;
        gpulevels_clamp_size(&w, &h, c.max);
        EXPECT_EQ(w, c.want_w) << c.w << "x" << c.h << " at " << c.max;
        EXPECT_EQ(h, c.want_h) << c.w << "x" << c.h << " at " << c.max;
        EXPECT_EQ(gpulevels_count(w, h), c.levels) << c.w << "x" << c.h;
    }
}

TEST(GpuLevels, WantedLevel)
{
    struct Case {
        uint32_t w, h, max;
        float draw;
        Orientation o;
        uint32_t level;
    } cases[] = {
        {6000, 4000, 8192, 200, ORIENTATION_None, 4},      // 6000 >> 5 = 187 < 200 <= 375
        {6000, 4000, 8192, 187, ORIENTATION_None, 5},      // not greater than the half: one more step
        {6000, 4000, 8192, 6000, ORIENTATION_None, 0},     // drawn at full size
        {6000, 4000, 8192, 1, ORIENTATION_None, 7},        // never past the smallest level
        {6000, 4000, 8192, 200, ORIENTATION_Rotate90, 4},  // 4000 >> 4 = 250 >= 200 > 125
        {6000, 4000, 8192, 130, ORIENTATION_Rotate90, 4},
        {6000, 4000, 8192, 130, ORIENTATION_None, 5},  // the width: 6000 >> 5 = 187 >= 130 > 93
        {6000, 4000, 8192, 130, ORIENTATION_Transpose, 4},
        {6000, 4000, 4096, 200, ORIENTATION_None, 4},  // 4096 >> 4 = 256 >= 200 > 128
    };
    for (const Case& c : cases)
        EXPECT_EQ(gpulevels_wanted(c.w, c.h, c.max, c.draw, c.o), c.level)
            << c.w << "x" << c.h << " drawn " << c.draw << " orientation " << int(c.o);
}

TEST(GpuLevels, FallbackOrderPrefersLargerLevels)
{
    struct Case {
        uint32_t loaded, wanted, slot;
    } cases[] = {
        {1u << 5, 3, 5},                        // only a smaller level: drawn until 3 arrives
        {(1u << 5) | (1u << 2), 3, 2},          // a larger one wins over a smaller one
        {(1u << 5) | (1u << 2) | (1u << 1), 3, 2},  // the nearest larger first
        {(1u << 3) | (1u << 2), 3, 3},
        {1u << 0, 3, 0},  // level 0 is the last resort, reached through the "none loaded" answer
        {0, 3, 0},
        {1u << 8, 0, 8},
        {GPUPHOTO_HISTOGRAM_BIT, 8, 0},  // the histogram is no level
    };
    for (const Case& c : cases)
        EXPECT_EQ(gpulevels_pick_loaded(c.loaded, c.wanted), c.slot) << std::hex << c.loaded << " want " << c.wanted;
}
