/*
 * Checks the geometry helpers with small fixed inputs: approximate float and double comparison,
 * rectangles held as a min and a max corner, placement of a rectangle around a point, and the
 * composition of orientations. The tests share no state and can run in any order. The orientation
 * test first pins some products by hand and then loops over pairs and triples to check the group
 * laws, so a wrong product that is not listed by hand still breaks a law.
 */
#include "qx/core/geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

TEST(Geometry, FloatApproxEqIsRelativeToTheSmallerValue)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    struct Case {
        float a, b;
        bool eq;
    } cases[] = {
        {1000.0f, 1000.001f, true},     // tolerance about 1.19e-3 near 1000
        {1.0f, 1.000001f, true},
        {1.0f, 1.000002f, false},
        {0.0f, 1.3e-6f, false},         // below 1 the tolerance is the absolute 1.19e-6
        {0.0f, 1.1e-6f, true},
        {-1000.0f, -1000.001f, false},  // negatives get the absolute tolerance too
        {-1000.0f, 1000.0f, false},
        {5.0f, 5.0f, true},
        {nan, nan, false},
        {nan, 1.0f, false},
    };
    for (const Case& c : cases) {
        // Both argument orders are tried, so the tolerance may not depend on which value comes
        // first.
        EXPECT_EQ(float_approx_eq(c.a, c.b), c.eq) << c.a << " vs " << c.b;
        EXPECT_EQ(float_approx_eq(c.b, c.a), c.eq) << c.b << " vs " << c.a;
        // The ne form has to be the exact opposite of the eq form, which makes it true for NaN,
        // even for NaN against itself.
        EXPECT_NE(float_approx_ne(c.a, c.b), c.eq) << c.a << " vs " << c.b;
    }
    // The test is strict: a difference of exactly the tolerance is not equal.
    const float tol = FLT_EPSILON * 10.0f;
    EXPECT_FALSE(float_approx_eq(0.0f, tol));
    // One float step below the tolerance counts as equal, so the limit is pinned between two
    // neighbouring floats.
    EXPECT_TRUE(float_approx_eq(0.0f, std::nextafter(tol, 0.0f)));

    // Steps of 5 and 20 epsilons bracket the double tolerance near 1 without fixing its exact
    // value.
    EXPECT_TRUE(double_approx_eq(1.0, 1.0 + 5 * DBL_EPSILON));
    EXPECT_FALSE(double_approx_eq(1.0, 1.0 + 20 * DBL_EPSILON));
    EXPECT_TRUE(double_approx_ne(1.0, 1.000001));
    EXPECT_FALSE(double_approx_eq(std::nan(""), std::nan("")));
}

TEST(Geometry, RectBasics)
{
    rect_t r;
    rect_init(&r);
    EXPECT_TRUE(rect_is_valid(&r));
    EXPECT_TRUE(rect_is_empty(&r));
    EXPECT_FALSE(rect_not_empty(&r));

    r = rect_make(1, 2, 4, 8);
    EXPECT_EQ(rect_left(&r), 1);
    EXPECT_EQ(rect_bottom(&r), 2);
    EXPECT_EQ(rect_right(&r), 4);
    EXPECT_EQ(rect_top(&r), 8);
    EXPECT_EQ(rect_width(&r), 3);
    EXPECT_EQ(rect_height(&r), 6);
    EXPECT_TRUE(rect_not_empty(&r));

    // With left 4 and right 1 the corners are out of order. Such a rectangle is empty as well as
    // invalid, so an empty result does not show that the corners are in order.
    rect_t flipped = rect_make(4, 2, 1, 8);
    EXPECT_FALSE(rect_is_valid(&flipped));
    EXPECT_TRUE(rect_is_empty(&flipped));

    rect_t line = rect_make(0, 0, 5, 0);  // zero height: valid but empty
    EXPECT_TRUE(rect_is_valid(&line));
    EXPECT_TRUE(rect_is_empty(&line));

    // Setting the size also moves the rectangle: the earlier min corner (1, 2) is dropped and the
    // result runs from (0, 0) to (7, 9).
    rect_set_size(&r, 7, 9);
    const rect_t expect = qx_RECT_MAKE(0.0f, 0.0f, 7.0f, 9.0f);
    EXPECT_TRUE(rect_approx_eq(&r, &expect));
    rect_t copy;
    rect_copy(&copy, &r);
    EXPECT_TRUE(rect_approx_eq(&copy, &r));
    // One edge that is off by 0.01 is enough to make the rectangles differ; near 9 the tolerance
    // is only about 1e-5.
    copy.max.y += 0.01f;
    EXPECT_TRUE(rect_approx_ne(&copy, &r));
}

TEST(Geometry, RectContains)
{
    const rect_t outer = rect_make(0, 0, 10, 10);
    const rect_t inner = rect_make(2, 3, 4, 5);
    const rect_t corner = rect_make(10, 10, 10, 10);  // zero size, on the top-right corner
    const rect_t across = rect_make(5, 5, 11, 6);
    // Edges belong to the rectangle, so it contains itself.
    EXPECT_TRUE(rect_contains(&outer, &outer));
    EXPECT_TRUE(rect_contains(&outer, &inner));
    EXPECT_TRUE(rect_contains(&outer, &corner));
    EXPECT_FALSE(rect_contains(&outer, &across));
    EXPECT_FALSE(rect_contains(&inner, &outer));

    // This point lies on the right and the bottom edge at once, and both count as inside.
    const vec2_t edge = vec2_make(10, 0);
    const vec2_t outside = vec2_make(10.001f, 5);
    EXPECT_TRUE(rect_contains_point(&outer, &edge));
    EXPECT_FALSE(rect_contains_point(&outer, &outside));
}

TEST(Geometry, RectPlaceAnchors)
{
    // The expected rectangles are for size 10 by 4 placed at the origin. An axis without a flag is
    // centred, so x runs from -5 to 5. Left puts the left edge on the point (0 to 10), and Top
    // puts the top edge there (-4 to 0). If both flags of an axis are set, Left wins over Right
    // and Bottom wins over Top.
    struct Case {
        uint32_t flags;
        rect_t expect;
    } cases[] = {
        {0, qx_RECT_MAKE(-5.0f, -2.0f, 5.0f, 2.0f)},
        {RECTANCHOR_Left | RECTANCHOR_Top, qx_RECT_MAKE(0.0f, -4.0f, 10.0f, 0.0f)},
        {RECTANCHOR_Left | RECTANCHOR_Right, qx_RECT_MAKE(0.0f, -2.0f, 10.0f, 2.0f)},
        {RECTANCHOR_Right | RECTANCHOR_Bottom, qx_RECT_MAKE(-10.0f, 0.0f, 0.0f, 4.0f)},
        {RECTANCHOR_Bottom | RECTANCHOR_Top, qx_RECT_MAKE(-5.0f, 0.0f, 5.0f, 4.0f)},
    };
    for (const Case& c : cases) {
        rect_t r;
        rect_place(&r, 0, 0, 10, 4, c.flags);
        EXPECT_TRUE(rect_approx_eq(&r, &c.expect))
            << "flags " << c.flags << ": " << r.min.x << "," << r.min.y << " " << r.max.x << "," << r.max.y;
    }
    rect_t r;
    // Away from the origin the point is simply added: 100 - 5 = 95 and 50 - 2 = 48.
    rect_place(&r, 100, 50, 10, 4, 0);
    const rect_t moved = qx_RECT_MAKE(95.0f, 48.0f, 105.0f, 52.0f);
    EXPECT_TRUE(rect_approx_eq(&r, &moved));
}

TEST(Geometry, OrientationCombine)
{
    EXPECT_EQ(orientation_combine(ORIENTATION_Rotate90, ORIENTATION_Rotate90), ORIENTATION_Rotate180);
    EXPECT_EQ(orientation_combine(ORIENTATION_FlipX, ORIENTATION_FlipX), ORIENTATION_None);
    EXPECT_EQ(orientation_combine(ORIENTATION_Rotate90, ORIENTATION_FlipY), ORIENTATION_InverseTranspose);
    EXPECT_EQ(orientation_combine(ORIENTATION_FlipY, ORIENTATION_Rotate90), ORIENTATION_Transpose);
    EXPECT_EQ(orientation_combine(ORIENTATION_Rotate270, ORIENTATION_Rotate90), ORIENTATION_None);
    EXPECT_EQ(orientation_rotate_90(ORIENTATION_Rotate270), ORIENTATION_None);
    EXPECT_EQ(orientation_rotate_270(ORIENTATION_Rotate270), ORIENTATION_Rotate180);
    EXPECT_EQ(orientation_flip_x(ORIENTATION_Rotate180), ORIENTATION_FlipY);

    // The eight orientations form a group: None is the identity, every orientation has an inverse,
    // composition is associative, and the axes swap exactly when one of the two swaps them.
    for (int a = 0; a < 8; ++a) {
        const Orientation oa = Orientation(a);
        EXPECT_EQ(orientation_combine(ORIENTATION_None, oa), oa);
        EXPECT_EQ(orientation_combine(oa, ORIENTATION_None), oa);
        // Counts the partners that undo this orientation. Exactly one is expected; a repeated or
        // missing None in a row of products would give another count.
        int inverses = 0;
        for (int b = 0; b < 8; ++b) {
            const Orientation ob = Orientation(b);
            const Orientation ab = orientation_combine(oa, ob);
            inverses += ab == ORIENTATION_None;
            // Two axis swaps cancel, so the result swaps when just one input does: Rotate90 twice
            // is Rotate180, which keeps the axes.
            EXPECT_EQ(orientation_swaps_axes(ab), orientation_swaps_axes(oa) != orientation_swaps_axes(ob));
            for (int c = 0; c < 8; ++c) {
                const Orientation oc = Orientation(c);
                EXPECT_EQ(orientation_combine(ab, oc), orientation_combine(oa, orientation_combine(ob, oc)))
                    << a << " " << b << " " << c;
            }
        }
        EXPECT_EQ(inverses, 1) << a;
        // An unknown orientation on either side yields None.
        EXPECT_EQ(orientation_combine(oa, ORIENTATION_Invalid), ORIENTATION_None);
        EXPECT_EQ(orientation_combine(ORIENTATION_Invalid, oa), ORIENTATION_None);
        EXPECT_EQ(orientation_combine(oa, Orientation(200)), ORIENTATION_None);
    }
    // Rotations are not commutative with flips.
    EXPECT_NE(orientation_combine(ORIENTATION_Rotate90, ORIENTATION_FlipX),
              orientation_combine(ORIENTATION_FlipX, ORIENTATION_Rotate90));
    EXPECT_FALSE(orientation_swaps_axes(ORIENTATION_FlipX));
    EXPECT_TRUE(orientation_swaps_axes(ORIENTATION_Transpose));
}
