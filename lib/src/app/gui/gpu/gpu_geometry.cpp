/*
 * Works out where pictures land on the screen and how screen movements translate back into picture
 * pixels. Rectangles are plain values: the methods return new ones and leave their operands
 * untouched. The path from catalogued fractions to the screen runs through growing, clamping and
 * scaling to stored pixels, and ends in mapOriented; drags go the other way through orient_vector.
 * The two switches over the orientation must therefore stay inverse to each other in direction.
 */
#include "app/gui/gpu/gpu_geometry.h"

#include "image/imageinfo.h"
#include "qx/core/log.h"
#include "qx/db/records.h"

// a / b, or 1 when either is zero: a flat or empty frame maps one to one.
static float safe_ratio(float a, float b)
{
    return (a != 0.0f && b != 0.0f) ? a / b : 1.0f;
}

float Rect2::aspectRatio(Orientation orientation) const
{
    // A negative width or height is not caught here and gives a ratio with its sign; only an exact
    // zero falls back to 1.
    const float w = width();
    const float h = height();
    if (w == 0.0f || h == 0.0f)
        return 1.0f;
    return orientation_swaps_axes(orientation) ? h / w : w / h;
}

Rect2 Rect2::clampedTo(const Rect2& b) const
{
    // Each edge is clamped on its own, so a rectangle wholly outside collapses onto the nearest
    // bound: 120 to 150 against bounds 0 to 100 becomes 100 to 100, with zero width.
    Rect2 r;
    r.left = left < b.left ? b.left : (left < b.right ? left : b.right);
    r.top = top < b.top ? b.top : (top < b.bottom ? top : b.bottom);
    r.right = right > b.right ? b.right : (right > b.left ? right : b.left);
    r.bottom = bottom > b.bottom ? b.bottom : (bottom > b.top ? bottom : b.top);
    return r;
}

Rect2 Rect2::fitInto(const Rect2& b) const
{
    const float a = aspectRatio(ORIENTATION_None);
    const float bounds_aspect = b.aspectRatio(ORIENTATION_None);
    Rect2 r = b;
    // The narrower shape fills the height, the wider one the width. A 200 x 100 rectangle in 100 x
    // 100 bounds has ratio 2 against 1, so it gets height 50 and runs from 25 to 75.
    if (a <= bounds_aspect) {
        const float w = a * b.height();
        r.left = b.left + (b.width() - w) / 2.0f;
        r.right = r.left + w;
    } else {
        const float h = b.width() / a;
        r.top = b.top + (b.height() - h) / 2.0f;
        r.bottom = r.top + h;
    }
    return r;
}

Rect2 Rect2::inset(float dx, float dy) const
{
    // Positive amounts move the edges outwards. Shrinking 0 to 10 by 6 would give 6 to 4, so both
    // edges become 5, the midpoint of the unchanged rectangle.
    Rect2 r(left - dx, top - dy, right + dx, bottom + dy);
    if (r.left > r.right)
        r.left = r.right = (left + right) / 2.0f;
    if (r.top > r.bottom)
        r.top = r.bottom = (top + bottom) / 2.0f;
    return r;
}

Rect2 Rect2::mapSubRect(const Rect2& before, const Rect2& after) const
{
    qx_ASSERT(before.contains(after));
    const float w = width();
    const float h = height();
    // A flat `before` has no proportions to carry over: its edges map onto this rectangle's own.
    const float bw = before.width();
    const float bh = before.height();
    if (bw == 0.0f || bh == 0.0f)
        return *this;
    // Left and top are measured from the matching edges of `before`, right and bottom likewise
    // from theirs, so equal rectangles give back exactly this one without rounding.
    return Rect2((after.left - before.left) / bw * w + left, (after.top - before.top) / bh * h + top,
                 (after.right - before.right) / bw * w + right, (after.bottom - before.bottom) / bh * h + bottom);
}

// Edges are scaled and then measured from an edge of the target. Where an axis runs backwards, the
// right or bottom edge supplies the new left or top, so the result keeps its edges in order. The
// position of `s` never enters: this rectangle must be given relative to the source's top left
// corner.
Rect2 Rect2::mapOriented(const Rect2& s, const Rect2& t, Orientation orientation) const
{
    const float sw = s.width();
    const float sh = s.height();
    const float tw = t.width();
    const float th = t.height();
    const float kx = safe_ratio(tw, sw);
    const float ky = safe_ratio(th, sh);
    const float ax = safe_ratio(th, sw);
    const float ay = safe_ratio(tw, sh);
    const Rect2& r = *this;
    switch (orientation) {
    case ORIENTATION_Rotate270:
        return Rect2(t.left + ax * r.top, t.bottom - ay * r.right, t.left + ax * r.bottom, t.bottom - ay * r.left);
    case ORIENTATION_Rotate180:
        return Rect2(t.right - kx * r.right, t.bottom - ky * r.bottom, t.right - kx * r.left, t.bottom - ky * r.top);
    case ORIENTATION_Rotate90:
        return Rect2(t.right - ax * r.bottom, t.top + ay * r.left, t.right - ax * r.top, t.top + ay * r.right);
    case ORIENTATION_FlipY:
        return Rect2(t.left + kx * r.left, t.bottom - ky * r.bottom, t.left + kx * r.right, t.bottom - ky * r.top);
    case ORIENTATION_InverseTranspose:
        return Rect2(t.right - ax * r.bottom, t.bottom - ay * r.right, t.right - ax * r.top, t.bottom - ay * r.left);
    case ORIENTATION_FlipX:
        return Rect2(t.right - kx * r.right, t.top + ky * r.top, t.right - kx * r.left, t.top + ky * r.bottom);
    case ORIENTATION_Transpose:
        return Rect2(t.left + ax * r.top, t.top + ay * r.left, t.left + ax * r.bottom, t.top + ay * r.right);
    default:
        return Rect2(t.left + kx * r.left, t.top + ky * r.top, t.left + kx * r.right, t.top + ky * r.bottom);
    }
}

Rect2 Rect2::orientedSize(Orientation orientation) const
{
    // The top left corner stays where it is; only the extent is exchanged.
    if (!orientation_swaps_axes(orientation))
        return *this;
    return Rect2(left, top, left + height(), top + width());
}

// The centre that keeps a span of half-size `half` inside [lo_bound, hi_bound] nearest to `want`.
static float centre_within(float want, float half, float lo_bound, float hi_bound)
{
    const float lo = lo_bound + half;
    const float hi = hi_bound - half;
    // The span is longer than the bounds, so no centre keeps it inside: half 50 in 0 to 80 gives
    // limits 50 and 30, and the result is the middle, 40.
    if (hi < lo)
        return (lo_bound + hi_bound) / 2.0f;
    return want < lo ? lo : (want > hi ? hi : want);
}

vec2_t Rect2::centreOffsetTo(vec2_t point, const Rect2& b) const
{
    const float cx = centre_within(point.x, width() / 2.0f, b.left, b.right);
    const float cy = centre_within(point.y, height() / 2.0f, b.top, b.bottom);
    // The result is a displacement from the present centre, not a position.
    return vec2_make(cx - (left + right) / 2.0f, cy - (top + bottom) / 2.0f);
}

// Undoes the direction of mapOriented. Under Rotate90 the image's x axis runs down the screen, so
// a screen vector (0, 10) becomes (10, 0) in the image.
vec2_t orient_vector(vec2_t v, Orientation orientation)
{
    switch (orientation) {
    case ORIENTATION_Rotate270: return vec2_make(-v.y, v.x);
    case ORIENTATION_Rotate180: return vec2_make(-v.x, -v.y);
    case ORIENTATION_Rotate90: return vec2_make(v.y, -v.x);
    case ORIENTATION_FlipY: return vec2_make(v.x, -v.y);
    case ORIENTATION_InverseTranspose: return vec2_make(-v.y, -v.x);
    case ORIENTATION_FlipX: return vec2_make(-v.x, v.y);
    case ORIENTATION_Transpose: return vec2_make(v.y, v.x);
    default: return v;
    }
}

vec2_t surface_offset_to_sensor(vec2_t offset, const Rect2& sensor, const Rect2& displayed, Orientation orientation)
{
    const vec2_t v = orient_vector(offset, orientation);
    const bool swaps = orientation_swaps_axes(orientation);
    // The vector is already in the image's frame, so sensor width is set against the displayed
    // side it runs along. With a 4000 x 3000 sensor shown 300 x 400 under Rotate90, a drag of (0,
    // 10) gives (100, 0).
    const float kx = safe_ratio(sensor.width(), swaps ? displayed.height() : displayed.width());
    const float ky = safe_ratio(sensor.height(), swaps ? displayed.width() : displayed.height());
    return vec2_make(v.x * kx, v.y * ky);
}

Orientation compute_display_orientation(const imageinfo_t* info, const qx::PhotoRecord& photo,
                                        const qx::CameraMetadataRecord& metadata, bool applyPhotoRotation,
                                        bool applyCameraRotation, bool mirror)
{
    Orientation o = ORIENTATION_None;
    // The decoded image wins over the row. With neither an image nor a valid row the photo adds no
    // rotation.
    if (applyPhotoRotation && (info || photo.id.isValid()))
        o = info ? imageinfo_orientation(info) : photo.orientation;
    if (applyCameraRotation && metadata.id.isValid())
        o = orientation_combine(o, metadata.orientation);
    // The order of the steps matters: a quarter turn followed by a flip differs from the flip
    // followed by the turn.
    if (mirror)
        o = orientation_combine(o, ORIENTATION_FlipX);
    return o;
}

Rect2 photo_fraction_rect(const Rect2& fractions, float margin, const Rect2& drawn, Orientation orientation)
{
    const Rect2 unit(1.0f, 1.0f);
    // The margin is itself a fraction of each side. Growing comes before clamping so that a code
    // at the photo's edge gets no frame outside it: 0.95 to 1 with margin 0.02 becomes 0.93 to 1.
    const Rect2 f = fractions.inset(margin, margin).clampedTo(unit);
    // The stored picture's proportions are the drawn ones turned back: mapOriented needs them to scale
    // each axis by the one it lands on.
    const Rect2 stored = Rect2(drawn.width(), drawn.height()).orientedSize(orientation);
    const float w = stored.width(), h = stored.height();
    // For a photo drawn 100 x 200 at the origin under Rotate90, the stored size is 200 x 100. The
    // top left quarter is then 0, 0, 100, 50 in stored pixels and lands at 50, 0, 100, 100, the
    // top right quarter of the screen rectangle.
    return Rect2(f.left * w, f.top * h, f.right * w, f.bottom * h).mapOriented(stored, drawn, orientation);
}
