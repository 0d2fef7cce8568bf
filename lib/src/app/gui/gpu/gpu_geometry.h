// The float rectangle of the drawing code and the orientation arithmetic of the image views: fitting,
// clamping, growing, proportional and oriented mapping, and turning a screen drag into sensor pixels.
//
// Surface coordinates: x to the right, y down, in surface pixels. An orientation value outside the
// eight known ones (8: not recorded) behaves as ORIENTATION_None throughout.
#pragma once

#include "qx/core/enums.h"
#include "qx/core/geometry.h"

struct imageinfo_t;

namespace qx {
struct PhotoRecord;
struct CameraMetadataRecord;
}  // namespace qx

// A rectangle by its four edges. Nothing normalises it: a rectangle whose right lies left of its left
// simply has a negative width.
struct Rect2 {
    float left = 0.0f;
    float top = 0.0f;
    float right = 0.0f;
    float bottom = 0.0f;

    Rect2() = default;
    Rect2(float l, float t, float r, float b) : left(l), top(t), right(r), bottom(b) {}
    // {0, 0, w, h}
    Rect2(float w, float h) : right(w), bottom(h) {}

    float width() const { return right - left; }
    float height() const { return bottom - top; }

    // Exact comparison of the four edges.
    bool operator==(const Rect2& o) const
    {
        return left == o.left && top == o.top && right == o.right && bottom == o.bottom;
    }
    bool operator!=(const Rect2& o) const { return !(*this == o); }

    // Edges may coincide.
    bool contains(const Rect2& o) const
    {
        return o.left >= left && o.top >= top && right >= o.right && bottom >= o.bottom;
    }
    bool contains(vec2_t p) const { return left <= p.x && p.x <= right && top <= p.y && p.y <= bottom; }

    // width / height (height / width when the orientation exchanges the axes); 1 for a flat rectangle.
    float aspectRatio(Orientation orientation = ORIENTATION_None) const;
    // Every edge clamped into the bounds.
    Rect2 clampedTo(const Rect2& bounds) const;
    // The largest rectangle of this one's aspect ratio centred in the bounds.
    Rect2 fitInto(const Rect2& bounds) const;
    // Grows by dx and dy on each side (shrinks for negative values); an axis that would turn inside
    // out collapses to its midpoint.
    Rect2 inset(float dx, float dy) const;
    // Maps after's place inside before proportionally onto this rectangle.
    Rect2 mapSubRect(const Rect2& before, const Rect2& after) const;
    // Maps this rectangle, given in the frame of source (only its size counts), into target, which
    // shows source drawn with the orientation.
    Rect2 mapOriented(const Rect2& source, const Rect2& target, Orientation orientation) const;
    // Width and height exchanged when the orientation exchanges the axes, else unchanged.
    Rect2 orientedSize(Orientation orientation) const;
    // The move that centres this rectangle on the point while keeping it inside the bounds (or
    // centred on them where it does not fit).
    vec2_t centreOffsetTo(vec2_t point, const Rect2& bounds) const;
};

// A screen vector expressed in the frame of an image drawn with the orientation.
vec2_t orient_vector(vec2_t v, Orientation orientation);

// A drag on the screen over the displayed rectangle of a camera's picture, in sensor pixels.
vec2_t surface_offset_to_sensor(vec2_t offset, const Rect2& sensor, const Rect2& displayed, Orientation orientation);

// The orientation in which a photo is drawn: the photo's own (from its decoded image when given, else
// from its row) when applyPhotoRotation is set, then the camera's mounting orientation when
// applyCameraRotation is set, then a horizontal mirror.
Orientation compute_display_orientation(const imageinfo_t* info, const qx::PhotoRecord& photo,
                                        const qx::CameraMetadataRecord& metadata, bool applyPhotoRotation,
                                        bool applyCameraRotation, bool mirror);

// A rectangle given in fractions (0 to 1) of a photo's stored pixels, as a barcode's location is found
// and catalogued, grown by margin on every side and clamped to the photo, placed on the screen over
// `drawn`, where the photo is drawn with the orientation: a frame around a code stays on the code
// however the photo is turned or mirrored.
Rect2 photo_fraction_rect(const Rect2& fractions, float margin, const Rect2& drawn, Orientation orientation);
