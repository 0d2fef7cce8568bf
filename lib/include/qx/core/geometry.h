// Positions and regions in images and on screen: a 2-D float vector, an axis-aligned float rectangle
// with anchored placement, approximate float equality and the algebra of the eight image orientations.
//
// Rectangles keep y growing upwards: left = min.x, bottom = min.y, right = max.x, top = max.y.
#pragma once

#include "qx/core/base.h"
#include "qx/core/enums.h"

#include <cfloat>
#include <cmath>

// --- Floats -------------------------------------------------------------------------------------------
// Equal within ten epsilons relative to the smaller of the two values, never less than ten epsilons
// absolute. The tolerance follows min(a, b) rather than the magnitude, so two negative values get the
// absolute tolerance; the test is strict and any NaN compares unequal.
inline bool float_approx_eq(float a, float b)
{
    const float lo = a < b ? a : b;
    const float scale = lo > 1.0f ? lo : 1.0f;
    return std::fabs(a - b) < scale * (FLT_EPSILON * 10.0f);
}
inline bool float_approx_ne(float a, float b) { return !float_approx_eq(a, b); }

inline bool double_approx_eq(double a, double b)
{
    const double lo = a < b ? a : b;
    const double scale = lo > 1.0 ? lo : 1.0;
    return std::fabs(a - b) < scale * (DBL_EPSILON * 10.0);
}
inline bool double_approx_ne(double a, double b) { return !double_approx_eq(a, b); }

// --- Vectors ------------------------------------------------------------------------------------------
struct vec2_t {
    float x;
    float y;
};

inline vec2_t vec2_make(float x, float y) { return vec2_t{x, y}; }
inline void vec2_set(vec2_t* obj, float x, float y)
{
    obj->x = x;
    obj->y = y;
}
inline float vec2_x(const vec2_t* obj) { return obj->x; }
inline float vec2_y(const vec2_t* obj) { return obj->y; }
inline bool vec2_approx_eq(const vec2_t* a, const vec2_t* b)
{
    return float_approx_eq(a->x, b->x) && float_approx_eq(a->y, b->y);
}
inline bool vec2_approx_ne(const vec2_t* a, const vec2_t* b)
{
    return float_approx_ne(a->x, b->x) || float_approx_ne(a->y, b->y);
}

// --- Rectangles ---------------------------------------------------------------------------------------
struct rect_t {
    vec2_t min;
    vec2_t max;
};

// Anchor flags of rect_place. Without a horizontal flag x is the centre; without a vertical one, y.
enum : uint32_t {
    RECTANCHOR_Bottom = 2,
    RECTANCHOR_Left = 4,
    RECTANCHOR_Top = 8,
    RECTANCHOR_Right = 0x10,
};

// The constant form of rect_make, for static initialisers.
#define qx_RECT_MAKE(left, bottom, right, top) rect_t{vec2_t{(left), (bottom)}, vec2_t{(right), (top)}}

inline void rect_set(rect_t* obj, float left, float bottom, float right, float top)
{
    obj->min = vec2_t{left, bottom};
    obj->max = vec2_t{right, top};
}
inline void rect_set_zero(rect_t* obj) { rect_set(obj, 0.0f, 0.0f, 0.0f, 0.0f); }
inline void rect_init(rect_t* obj) { rect_set_zero(obj); }
inline void rect_free(rect_t*) {}  // a rectangle owns nothing
inline rect_t rect_make(float left, float bottom, float right, float top)
{
    rect_t r;
    rect_init(&r);
    rect_set(&r, left, bottom, right, top);
    return r;
}
inline void rect_set_size(rect_t* obj, float width, float height) { rect_set(obj, 0.0f, 0.0f, width, height); }
inline void rect_copy(rect_t* dst, const rect_t* src) { *dst = *src; }

inline float rect_left(const rect_t* obj) { return obj->min.x; }
inline float rect_bottom(const rect_t* obj) { return obj->min.y; }
inline float rect_right(const rect_t* obj) { return obj->max.x; }
inline float rect_top(const rect_t* obj) { return obj->max.y; }
inline float rect_width(const rect_t* obj) { return obj->max.x - obj->min.x; }
inline float rect_height(const rect_t* obj) { return obj->max.y - obj->min.y; }

inline bool rect_is_valid(const rect_t* obj) { return obj->min.x <= obj->max.x && obj->min.y <= obj->max.y; }
inline bool rect_is_empty(const rect_t* obj) { return obj->min.x >= obj->max.x || obj->min.y >= obj->max.y; }
inline bool rect_not_empty(const rect_t* obj) { return obj->min.x < obj->max.x && obj->min.y < obj->max.y; }

// Edges may coincide: a rectangle contains itself.
inline bool rect_contains(const rect_t* outer, const rect_t* inner)
{
    return outer->min.x <= inner->min.x && outer->min.y <= inner->min.y && outer->max.x >= inner->max.x &&
           outer->max.y >= inner->max.y;
}
inline bool rect_contains_point(const rect_t* obj, const vec2_t* point)
{
    return obj->min.x <= point->x && point->x <= obj->max.x && obj->min.y <= point->y && point->y <= obj->max.y;
}
inline bool rect_approx_eq(const rect_t* a, const rect_t* b)
{
    return vec2_approx_eq(&a->min, &b->min) && vec2_approx_eq(&a->max, &b->max);
}
inline bool rect_approx_ne(const rect_t* a, const rect_t* b)
{
    return vec2_approx_ne(&a->min, &b->min) || vec2_approx_ne(&a->max, &b->max);
}

// Places a width x height box at (x, y) by the anchor flags; Left wins over Right and Bottom over Top.
inline void rect_place(rect_t* obj, float x, float y, float width, float height, uint32_t anchor)
{
    if (!(anchor & RECTANCHOR_Left))
        x -= (anchor & RECTANCHOR_Right) ? width : width / 2.0f;
    if (!(anchor & RECTANCHOR_Bottom))
        y -= (anchor & RECTANCHOR_Top) ? height : height / 2.0f;
    rect_set(obj, x, y, x + width, y + height);
}

// --- Orientations -------------------------------------------------------------------------------------
// a is the orientation in hand, b the one applied on top of it. An orientation that is not known on
// either side yields ORIENTATION_None.
Orientation orientation_combine(Orientation a, Orientation b);

inline Orientation orientation_flip_x(Orientation a) { return orientation_combine(a, ORIENTATION_FlipX); }
inline Orientation orientation_rotate_270(Orientation a) { return orientation_combine(a, ORIENTATION_Rotate270); }
inline Orientation orientation_rotate_90(Orientation a) { return orientation_combine(a, ORIENTATION_Rotate90); }

// True when the image's width and height exchange.
inline bool orientation_swaps_axes(Orientation a)
{
    return a == ORIENTATION_Rotate270 || a == ORIENTATION_Rotate90 || a == ORIENTATION_InverseTranspose ||
           a == ORIENTATION_Transpose;
}
