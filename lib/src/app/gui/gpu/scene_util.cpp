/*
 * Works out where an image and a loupe over it lie on the screen, and which part of the texture
 * the loupe shows. One function fits the image into the display; compute_loupe_uvrect turns a
 * point on the drawn image into a texture rectangle, and project_loupe_uvrect takes such a
 * rectangle back to the screen. The orientation is read from the image info on each call and
 * decides whether width and height trade places, so the loupe's two mappings have to agree on it.
 */
#include "app/gui/gpu/scene_util.h"

#include "qx/core/log.h"

#include <cmath>

static Orientation info_orientation(const imageinfo_t* info)
{
    return imageinfo_orientation(info);
}

rect_t surface_rect(const imageinfo_t* info)
{
    return rect_make(0.0f, 0.0f, float(imageinfo_width(info)), float(imageinfo_height(info)));
}

void compute_image_geometry(const imageinfo_t* info, const rect_t* image_lsrect, const rect_t* display_ssrect,
                            rect_t* image_ssrect, rect_t* image_uvrect)
{
    qx_ASSERT(rect_is_valid(image_lsrect));
    qx_ASSERT(rect_is_valid(display_ssrect));

    // a and b become the image's width and height as drawn, so only their ratio to the display
    // matters from here on.
    float a = rect_width(image_lsrect);
    float b = rect_height(image_lsrect);
    if (orientation_swaps_axes(info_orientation(info))) {
        const float t = a;
        a = b;
        b = t;
    }
    const float c = rect_width(display_ssrect);
    const float d = rect_height(display_ssrect);

    float w = 0.0f;
    float h = 0.0f;
    // A flat image or display has nothing to fit: the image shrinks to the display's centre.
    if (a > 0.0f && b > 0.0f && c > 0.0f && d > 0.0f) {
        // The tighter side decides. A 6000 x 4000 image in a 900 x 900 display has 1 < 1.5, so w =
        // 900 and h = 900 / 6000 * 4000 = 600; with its axes exchanged, 1 >= 0.667 gives 600 x
        // 900.
        if (c / d >= a / b) {
            w = d / b * a;
            h = d;
        } else {
            w = c;
            h = c / a * b;
        }
    }
    const vec2_t centre = rect_centre(display_ssrect);
    rect_place(image_ssrect, centre.x, centre.y, w, h, 0);
    rect_set(image_uvrect, 0.0f, 0.0f, 1.0f, 1.0f);
    qx_ASSERT(rect_is_valid(image_ssrect));
    qx_ASSERT(rect_is_valid(image_uvrect));
}

int32_t clamp_loupe_scale(int32_t percent)
{
    return percent < LOUPE_SCALE_MIN ? LOUPE_SCALE_MIN : (percent > LOUPE_SCALE_MAX ? LOUPE_SCALE_MAX : percent);
}

int32_t compute_loupe_scale(const imageinfo_t* info, const rect_t* loupe_ssrect, int32_t scale, bool clamp)
{
    qx_ASSERT(rect_is_valid(loupe_ssrect));

    float w = rect_width(loupe_ssrect);
    float h = rect_height(loupe_ssrect);
    if (orientation_swaps_axes(info_orientation(info))) {
        const float t = w;
        w = h;
        h = t;
    }
    // Single precision in this order: the result is compared as an integer, so rounding matters.
    const float u_ratio = w / float(imageinfo_width(info));
    const float v_ratio = h / float(imageinfo_height(info));
    // shown is the number of screen pixels' worth of image per loupe pixel, held to what the image
    // can fill. A 500 x 250 loupe on a 1000 x 1000 image at scale 20 gives min(4, 2, 5) = 2, so
    // the scale rises to 50.
    const float shown = std::fmin(1.0f / v_ratio, std::fmin(1.0f / u_ratio, 100.0f / float(scale)));
    const float raised = std::ceil(100.0f / shown);

    // An empty image, an empty loupe or a zero scale leave nothing to compare: keep the request.
    int32_t result = scale;
    // Converting a float beyond the integer range is undefined, hence the cap before the cast.
    if (std::isfinite(raised) && raised > 0.0f)
        result = raised < float(INT32_MAX / 2) ? int32_t(raised) : INT32_MAX / 2;
    if (!clamp)
        return result;

    const int32_t clamped_scale = clamp_loupe_scale(result);
    qx_ASSERT(((100.0f / clamped_scale) * u_ratio) <= 1.0f);
    qx_ASSERT(((100.0f / clamped_scale) * v_ratio) <= 1.0f);
    return clamped_scale;
}

// Per orientation: where a centre given in drawn-image fractions lands in texture space, and whether
// the loupe's height (rather than its width) runs along the texture's u axis.
static void loupe_texture_centre(Orientation o, float u, float v, float* cu, float* cv, bool* sides_exchanged)
{
    *sides_exchanged = orientation_swaps_axes(o);
    // project_loupe_uvrect holds the inverse of this table, so change both together. Rotate90
    // sends (0.2, 0.3) to (0.3, 0.8), and the inverse returns (1 - 0.8, 0.3).
    switch (o) {
    case ORIENTATION_Rotate270: *cu = 1.0f - v; *cv = u; break;
    case ORIENTATION_Rotate180: *cu = 1.0f - u; *cv = 1.0f - v; break;
    case ORIENTATION_Rotate90: *cu = v; *cv = 1.0f - u; break;
    case ORIENTATION_FlipY: *cu = u; *cv = 1.0f - v; break;
    case ORIENTATION_InverseTranspose: *cu = 1.0f - v; *cv = 1.0f - u; break;
    case ORIENTATION_FlipX: *cu = 1.0f - u; *cv = v; break;
    case ORIENTATION_Transpose: *cu = v; *cv = u; break;
    default: *cu = u; *cv = v; break;
    }
}

void compute_loupe_uvrect(const imageinfo_t* info, const rect_t* loupe_ssrect, float u, float v, int32_t scale,
                          rect_t* loupe_uvrect)
{
    qx_ASSERT(rect_is_valid(loupe_ssrect));

    float cu = 0.0f;
    float cv = 0.0f;
    bool exchanged = false;
    loupe_texture_centre(info_orientation(info), u, v, &cu, &cv, &exchanged);
    const float side_u = exchanged ? rect_height(loupe_ssrect) : rect_width(loupe_ssrect);
    const float side_v = exchanged ? rect_width(loupe_ssrect) : rect_height(loupe_ssrect);

    // At 400 percent a loupe pixel covers a quarter of an image pixel. A scale of zero or less
    // counts as 100 percent.
    const float zoom = scale > 0 ? 100.0f / float(scale) : 1.0f;
    const float width = float(imageinfo_width(info));
    const float height = float(imageinfo_height(info));
    float uv_width = width > 0.0f ? zoom * side_u / width : 1.0f;
    float uv_height = height > 0.0f ? zoom * side_v / height : 1.0f;

    // More than the whole texture: shrink to fit, keeping the loupe's aspect.
    if (uv_width > 1.0f || uv_height > 1.0f) {
        // Dividing both sides by the larger one keeps their ratio: 2.0 x 1.0 becomes 1.0 x 0.5.
        const float larger = uv_width > uv_height ? uv_width : uv_height;
        uv_width /= larger;
        uv_height /= larger;
    }
    qx_ASSERT(uv_width <= 1.0f);
    qx_ASSERT(uv_height <= 1.0f);

    // Keeps the rectangle inside the texture by moving its centre: with a width of 0.2, a centre
    // at 0.05 moves to 0.1 and the rectangle spans 0 to 0.2.
    cu = std::fmin(1.0f - uv_width / 2.0f, std::fmax(uv_width / 2.0f, cu));
    cv = std::fmin(1.0f - uv_height / 2.0f, std::fmax(uv_height / 2.0f, cv));
    rect_place(loupe_uvrect, cu, cv, uv_width, uv_height, 0);

    static const rect_t unit = qx_RECT_MAKE(0.0f, 0.0f, 1.0f, 1.0f);
    qx_ASSERT(rect_is_valid(loupe_uvrect));
    qx_ASSERT(rect_contains(&unit, loupe_uvrect));
}

void project_loupe_uvrect(const imageinfo_t* info, const rect_t* image_ssrect, const rect_t* loupe_uvrect,
                          rect_t* loupe_ssrect)
{
    qx_ASSERT(rect_is_valid(image_ssrect));
    qx_ASSERT(rect_is_valid(loupe_uvrect));

    const vec2_t c = rect_centre(loupe_uvrect);
    const float uw = rect_width(loupe_uvrect);
    const float uh = rect_height(loupe_uvrect);
    const float w = rect_width(image_ssrect);
    const float h = rect_height(image_ssrect);

    const Orientation o = info_orientation(info);
    float fx = c.x;
    float fy = c.y;
    switch (o) {
    case ORIENTATION_Rotate270: fx = c.y; fy = 1.0f - c.x; break;
    case ORIENTATION_Rotate180: fx = 1.0f - c.x; fy = 1.0f - c.y; break;
    case ORIENTATION_Rotate90: fx = 1.0f - c.y; fy = c.x; break;
    case ORIENTATION_FlipY: fx = c.x; fy = 1.0f - c.y; break;
    case ORIENTATION_InverseTranspose: fx = 1.0f - c.y; fy = 1.0f - c.x; break;
    case ORIENTATION_FlipX: fx = 1.0f - c.x; fy = c.y; break;
    case ORIENTATION_Transpose: fx = c.y; fy = c.x; break;
    default: break;
    }
    const bool exchanged = orientation_swaps_axes(o);
    // With exchanged axes the texture's u axis runs vertically on the screen, so uw scales the
    // height. For uw 0.2, uh 0.4 and an image drawn at 600 x 900, the box is 240 x 180.
    const float box_w = exchanged ? uh * w : uw * w;
    const float box_h = exchanged ? uw * h : uh * h;
    rect_place(loupe_ssrect, image_ssrect->min.x + fx * w, image_ssrect->min.y + fy * h, box_w, box_h, 0);
    qx_ASSERT(rect_is_valid(loupe_ssrect));
}
