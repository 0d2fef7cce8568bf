// Placement of an image and of the loupe on the screen. Three kinds of rectangle meet here:
//   ss  screen-space pixels (min corner top left, y down),
//   uv  fractions of the texture, 0 to 1,
//   ls  the image's own pixel frame.
// Every function is pure; an invalid input rectangle is reported through the assertion log.
#pragma once

#include "image/imageinfo.h"
#include "qx/core/geometry.h"

#include <cstdint>

// The loupe's magnification limits, in percent.
constexpr int32_t LOUPE_SCALE_MIN = 20;
constexpr int32_t LOUPE_SCALE_MAX = 400;

// {0, 0, width, height}, whatever the orientation.
rect_t surface_rect(const imageinfo_t* info);

// The image fitted into the display, centred, with its aspect ratio as drawn (axes exchanged for an
// orientation that exchanges them); the texture rectangle is the whole texture.
void compute_image_geometry(const imageinfo_t* info, const rect_t* image_lsrect, const rect_t* display_ssrect,
                            rect_t* image_ssrect, rect_t* image_uvrect);

// The value limited to LOUPE_SCALE_MIN..LOUPE_SCALE_MAX.
int32_t clamp_loupe_scale(int32_t percent);

// The requested scale, raised where needed so that the loupe never shows more than the whole image;
// with clamp set, then limited to the loupe's range.
int32_t compute_loupe_scale(const imageinfo_t* info, const rect_t* loupe_ssrect, int32_t scale, bool clamp);

// The texture rectangle the loupe shows at (u, v), a point in screen fractions of the drawn image.
void compute_loupe_uvrect(const imageinfo_t* info, const rect_t* loupe_ssrect, float u, float v, int32_t scale,
                          rect_t* loupe_uvrect);

// Where a texture rectangle of the image lies on the screen, the image being drawn at image_ssrect.
void project_loupe_uvrect(const imageinfo_t* info, const rect_t* image_ssrect, const rect_t* loupe_uvrect,
                          rect_t* loupe_ssrect);

inline vec2_t rect_centre(const rect_t* r)
{
    return vec2_make((r->min.x + r->max.x) / 2.0f, (r->min.y + r->max.y) / 2.0f);
}

// The built-in self-tests of these functions. Each runs its table of cases, prints one error line per
// failed check and marks the running test failed.
void SceneSurfaceRect();
void SceneComputeImageGeometry();
void SceneClampLoupeScale();
void SceneProjectLoupeUVRect();
void SceneComputeLoupeUVRect();

// Adds one deliberately wrong case to SceneClampLoupeScale, so that a test build can watch a failing
// check go through the reporting path. Never called by the program itself.
void scene_selftest_inject_failure(bool on);
