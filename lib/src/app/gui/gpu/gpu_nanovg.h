// The drawing helpers the windows share: textures drawn through an image orientation (or a part of
// them), the checkerboard placeholder of an image not loaded yet, grid lines, the RGB histogram, the
// blinking status badge, rectangle paths, clipping and text measuring; and the two overlay lines of
// a photo (exposure and size).
//
// All draw into the drawing context of the open GPU record inside a window's draw; coordinates are
// surface pixels with y down.
#pragma once

#include "app/gui/gpu/gpu_geometry.h"
#include "app/gui/gpu/gpu_vg.h"

#include "image/image.h"
#include "qx/core/enums.h"
#include "qx/core/string.h"

struct gpu_t;
struct gputexture_t;

namespace qx {
class UIState;
}

void gpunanovg_rect(NVGcontext* ctx, const Rect2& rect);
void gpunanovg_rounded_rect(NVGcontext* ctx, const Rect2& rect, float radius);
void gpunanovg_rounded_rect_varying(NVGcontext* ctx, const Rect2& rect, float topLeft, float topRight,
                                    float bottomRight, float bottomLeft);
void gpunanovg_scissor(NVGcontext* ctx, const Rect2& rect);
Rect2 gpunanovg_text_bounds(NVGcontext* ctx, vec2_t point, const char* text);
Rect2 gpunanovg_textbox_bounds(NVGcontext* ctx, vec2_t point, float breakWidth, const char* text);
NVGcolor colour_to_nvg(const colour_t& colour);

// The image pattern that lands the uv rectangle (texture fractions, in the frame the orientation
// shows) of a texture on the screen rectangle.
struct gpupattern_t {
    float ox, oy;
    float ex, ey;
    float angle;  // radians
};
gpupattern_t gpunanovg_pattern_params(const Rect2& uv, const Rect2& screen, Orientation orientation);
NVGpaint gpunanovg_texture_paint(NVGcontext* ctx, const gputexture_t& texture, const Rect2& uv, const Rect2& screen,
                                 Orientation orientation);
// The texture must be loaded; registering it in the view is the caller's job.
void gpunanovg_draw_texture(NVGcontext* ctx, const gputexture_t& texture, const Rect2& uv, const Rect2& screen,
                            Orientation orientation, float alpha);

void gpunanovg_draw_placeholder(NVGcontext* ctx, const Rect2& rect);
void gpunanovg_draw_grid(NVGcontext* ctx, NVGcolor colour, const Rect2& rect, int rows, int columns);
void gpunanovg_draw_histogram(NVGcontext* ctx, const histogramdata_t& histogram, const Rect2& rect);
// Whether the clipping highlight marks any pixel of the image the histogram counts: a channel at 5 or
// below or at 250 or above (a bin's width kept either side for rounding). A smaller level of the same
// photo holds no value outside the range of the whole one, so this holds for every texture of it.
bool gpunanovg_histogram_clips(const histogramdata_t& histogram);
// state: 0 red, 1 yellow, 2 green (blinking with the UI pulse), anything else steady grey.
void gpunanovg_draw_status_badge(NVGcontext* ctx, float x, float y, const gpu_t& gpu, const qx::UIState& ui,
                                 const char* text, int state);

// "1/125 sec   f/5.6   ISO 100   50 mm" from the photo row's four texts.
void overlay_format_exposure(string_t* out, const char* shutterSpeed, const char* aperture, const char* iso,
                             const char* focalLength);
// "6000 x 4000 JPEG"
void overlay_format_dimensions(string_t* out, uint32_t width, uint32_t height, ImageFormat format);
