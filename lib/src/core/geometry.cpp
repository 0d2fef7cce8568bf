// Composition of image orientations.
#include "qx/core/geometry.h"

// Row: the orientation in hand; column: the one applied on top. Index 8 is an unknown orientation.
// Rotations (1..3) add up mod 4; a flip after a rotation, or a rotation after a flip, is another flip.
static constexpr uint8_t orientation_table[9][9] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 0},
    {1, 2, 3, 0, 7, 4, 5, 6, 0},
    {2, 3, 0, 1, 6, 7, 4, 5, 0},
    {3, 0, 1, 2, 5, 6, 7, 4, 0},
    {4, 5, 6, 7, 0, 1, 2, 3, 0},
    {5, 6, 7, 4, 3, 0, 1, 2, 0},
    {6, 7, 4, 5, 2, 3, 0, 1, 0},
    {7, 4, 5, 6, 1, 2, 3, 0, 0},
    {0, 0, 0, 0, 0, 0, 0, 0, 0},
};

Orientation orientation_combine(Orientation a, Orientation b)
{
    // Anything outside the eight known orientations counts as unknown.
    const uint32_t row = uint32_t(a) < 8 ? uint32_t(a) : 8;
    const uint32_t col = uint32_t(b) < 8 ? uint32_t(b) : 8;
    return Orientation(orientation_table[row][col]);
}
