// The drawing rectangle, orientation arithmetic and loupe placement of the image views.
#include "app/gui/gpu/gpu_geometry.h"
#include "app/gui/gpu/scene_util.h"
#include "qx/db/records.h"
#include "image/exif/exif.h"

#include "qx/core/log.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

void expect_rect(const Rect2& got, const Rect2& want)
{
    EXPECT_FLOAT_EQ(got.left, want.left);
    EXPECT_FLOAT_EQ(got.top, want.top);
    EXPECT_FLOAT_EQ(got.right, want.right);
    EXPECT_FLOAT_EQ(got.bottom, want.bottom);
}

void expect_rect(const rect_t& got, const rect_t& want)
{
    EXPECT_TRUE(rect_approx_eq(&got, &want)) << got.min.x << ", " << got.min.y << ", " << got.max.x << ", "
                                             << got.max.y;
}

imageinfo_t image(uint32_t w, uint32_t h, Orientation o)
{
    imageinfo_t info;
    imageinfo_set(&info, w, h, PIXELFORMAT_RGB_888, o);
    return info;
}

}  // namespace

TEST(Rect2, ContainsAndAspect)
{
    const Rect2 r(10, 20, 110, 70);
    EXPECT_TRUE(r.contains(r));
    EXPECT_TRUE(r.contains(Rect2(10, 20, 50, 70)));
    EXPECT_FALSE(r.contains(Rect2(9, 20, 50, 70)));
    EXPECT_TRUE(r.contains(vec2_make(110, 70)));
    EXPECT_FALSE(r.contains(vec2_make(110.5f, 70)));

    EXPECT_FLOAT_EQ(r.aspectRatio(), 2.0f);
    EXPECT_FLOAT_EQ(r.aspectRatio(ORIENTATION_Rotate90), 0.5f);
    EXPECT_FLOAT_EQ(r.aspectRatio(ORIENTATION_Invalid), 2.0f);  // not recorded: as None
    EXPECT_FLOAT_EQ(Rect2(0, 5).aspectRatio(), 1.0f);
    EXPECT_EQ(Rect2(4, 3), Rect2(0, 0, 4, 3));
    EXPECT_NE(Rect2(4, 3), Rect2(0, 0, 4, 3.0001f));
}

TEST(Rect2, ClampFitInsetAndOrientedSize)
{
    const Rect2 bounds(0, 0, 100, 50);
    expect_rect(Rect2(-10, 10, 120, 40).clampedTo(bounds), Rect2(0, 10, 100, 40));
    // Entirely outside: every edge lands on the nearest bound.
    expect_rect(Rect2(150, 60, 200, 80).clampedTo(bounds), Rect2(100, 50, 100, 50));

    expect_rect(Rect2(20, 40).fitInto(bounds), Rect2(37.5f, 0, 62.5f, 50));   // taller: full height
    expect_rect(Rect2(400, 20).fitInto(bounds), Rect2(0, 22.5f, 100, 27.5f));  // wider: full width
    expect_rect(Rect2(0, 20).fitInto(bounds), Rect2(25, 0, 75, 50));           // flat: aspect 1

    expect_rect(Rect2(0, 0, 15, 40).inset(-10, -10), Rect2(7.5f, 10, 7.5f, 30));
    expect_rect(Rect2(1, 1, 2, 2).inset(0.02f, 0.02f), Rect2(0.98f, 0.98f, 2.02f, 2.02f));

    expect_rect(Rect2(5, 6, 45, 26).orientedSize(ORIENTATION_Transpose), Rect2(5, 6, 25, 46));
    expect_rect(Rect2(5, 6, 45, 26).orientedSize(ORIENTATION_FlipX), Rect2(5, 6, 45, 26));
}

TEST(Rect2, MapSubRectIsProportional)
{
    const Rect2 target(100, 100, 300, 200);
    expect_rect(target.mapSubRect(Rect2(0, 0, 10, 10), Rect2(2, 5, 8, 10)), Rect2(140, 150, 260, 200));
}

TEST(Rect2, MapOrientedFollowsTheImage)
{
    // A 40 x 20 source with a marked sub-rectangle at its top-left corner, drawn into targets of the
    // drawn aspect; the corner must land where the orientation carries the top-left corner.
    const Rect2 source(40, 20);
    const Rect2 r(0, 0, 10, 5);
    struct Case {
        Orientation o;
        Rect2 target;
        Rect2 want;
    };
    const Case cases[] = {
        {ORIENTATION_None, Rect2(80, 40), Rect2(0, 0, 20, 10)},
        {ORIENTATION_Invalid, Rect2(80, 40), Rect2(0, 0, 20, 10)},
        {ORIENTATION_Rotate180, Rect2(80, 40), Rect2(60, 30, 80, 40)},
        {ORIENTATION_FlipY, Rect2(80, 40), Rect2(0, 30, 20, 40)},
        {ORIENTATION_FlipX, Rect2(80, 40), Rect2(60, 0, 80, 10)},
        {ORIENTATION_Rotate270, Rect2(20, 40), Rect2(0, 30, 5, 40)},
        {ORIENTATION_Rotate90, Rect2(20, 40), Rect2(15, 0, 20, 10)},
        {ORIENTATION_InverseTranspose, Rect2(20, 40), Rect2(15, 30, 20, 40)},
        {ORIENTATION_Transpose, Rect2(20, 40), Rect2(0, 0, 5, 10)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.o));
        expect_rect(r.mapOriented(source, c.target, c.o), c.want);
    }
    // A flat source maps one to one instead of dividing by zero.
    expect_rect(Rect2(1, 2, 3, 4).mapOriented(Rect2(0, 0), Rect2(10, 10, 50, 50), ORIENTATION_None),
                Rect2(11, 12, 13, 14));
}

// A barcode's location, in fractions of the stored pixels, lands where the code shows in the photo as
// drawn for each EXIF orientation: its corners follow the tag's definition (2 mirrors left to right,
// 6 turns a quarter clockwise, ...), on a photo stored 400 x 200 and drawn with its proportions.
TEST(Rect2, PhotoFractionsFollowTheDrawnPhoto)
{
    const Rect2 code(0.1f, 0.7f, 0.3f, 0.9f);
    // Where the stored point (x, y) shows, in fractions of the drawn photo, by EXIF value.
    const auto shown = [](uint32_t value, float x, float y) -> vec2_t {
        switch (value) {
        case 2: return {1 - x, y};
        case 3: return {1 - x, 1 - y};
        case 4: return {x, 1 - y};
        case 5: return {y, x};
        case 6: return {1 - y, x};
        case 7: return {1 - y, 1 - x};
        case 8: return {y, 1 - x};
        default: return {x, y};
        }
    };
    for (uint32_t value = 1; value <= 8; ++value) {
        SCOPED_TRACE(value);
        const Orientation o = exif_orientation_from_value(value);
        const Rect2 drawn = Rect2(400, 200).orientedSize(o).fitInto(Rect2(10, 20, 610, 620));
        const vec2_t a = shown(value, code.left, code.top), b = shown(value, code.right, code.bottom);
        const float dw = drawn.width(), dh = drawn.height();
        const Rect2 want(drawn.left + std::min(a.x, b.x) * dw, drawn.top + std::min(a.y, b.y) * dh,
                         drawn.left + std::max(a.x, b.x) * dw, drawn.top + std::max(a.y, b.y) * dh);
        const Rect2 got = photo_fraction_rect(code, 0.0f, drawn, o);
        EXPECT_NEAR(got.left, want.left, 0.01f);
        EXPECT_NEAR(got.top, want.top, 0.01f);
        EXPECT_NEAR(got.right, want.right, 0.01f);
        EXPECT_NEAR(got.bottom, want.bottom, 0.01f);
        // The margin grows the frame on every side, and the frame stays on the photo.
        const Rect2 framed = photo_fraction_rect(Rect2(0.0f, 0.5f, 0.2f, 1.0f), 0.02f, drawn, o);
        EXPECT_TRUE(drawn.contains(framed)) << framed.left << "," << framed.top << "," << framed.right << ","
                                            << framed.bottom;
    }
}

TEST(Rect2, CentreOffsetKeepsInsideBounds)
{
    const Rect2 view(0, 0, 20, 10);
    const Rect2 bounds(0, 0, 100, 100);
    vec2_t d = view.centreOffsetTo(vec2_make(50, 50), bounds);
    EXPECT_FLOAT_EQ(d.x, 40.0f);
    EXPECT_FLOAT_EQ(d.y, 45.0f);
    d = view.centreOffsetTo(vec2_make(99, 2), bounds);  // held inside at the far edges
    EXPECT_FLOAT_EQ(d.x, 80.0f);
    EXPECT_FLOAT_EQ(d.y, 0.0f);
    d = Rect2(0, 0, 200, 10).centreOffsetTo(vec2_make(0, 0), bounds);  // too wide: centred on the bounds
    EXPECT_FLOAT_EQ(d.x, -50.0f);
}

TEST(Orientation, VectorAndSensorOffset)
{
    const vec2_t v = vec2_make(3, 5);
    const struct {
        Orientation o;
        float x, y;
    } cases[] = {
        {ORIENTATION_None, 3, 5},      {ORIENTATION_Rotate270, -5, 3},       {ORIENTATION_Rotate180, -3, -5},
        {ORIENTATION_Rotate90, 5, -3}, {ORIENTATION_FlipY, 3, -5},           {ORIENTATION_InverseTranspose, -5, -3},
        {ORIENTATION_FlipX, -3, 5},    {ORIENTATION_Transpose, 5, 3},        {ORIENTATION_Invalid, 3, 5},
    };
    for (const auto& c : cases) {
        const vec2_t r = orient_vector(v, c.o);
        EXPECT_EQ(r.x, c.x) << int(c.o);
        EXPECT_EQ(r.y, c.y) << int(c.o);
    }

    // A 6000 x 4000 sensor shown 600 x 400: ten sensor pixels per screen pixel; rotated, the
    // displayed rectangle is 400 x 600 and the drag turns with it.
    vec2_t s = surface_offset_to_sensor(vec2_make(1, 2), Rect2(6000, 4000), Rect2(600, 400), ORIENTATION_None);
    EXPECT_FLOAT_EQ(s.x, 10.0f);
    EXPECT_FLOAT_EQ(s.y, 20.0f);
    s = surface_offset_to_sensor(vec2_make(1, 2), Rect2(6000, 4000), Rect2(400, 600), ORIENTATION_Rotate90);
    EXPECT_FLOAT_EQ(s.x, 20.0f);
    EXPECT_FLOAT_EQ(s.y, -10.0f);
    s = surface_offset_to_sensor(vec2_make(1, 2), Rect2(6000, 4000), Rect2(0, 0), ORIENTATION_None);
    EXPECT_FLOAT_EQ(s.x, 1.0f);  // nothing displayed: factor 1
    EXPECT_FLOAT_EQ(s.y, 2.0f);
}

TEST(SceneUtil, ImageGeometryFitsAndCentres)
{
    const imageinfo_t info = image(400, 200, ORIENTATION_Rotate90);
    const rect_t ls = rect_make(0, 0, 400, 200);
    const rect_t display = rect_make(50, 10, 150, 610);
    rect_t ss, uv;
    compute_image_geometry(&info, &ls, &display, &ss, &uv);
    expect_rect(ss, rect_make(50, 210, 150, 410));
    expect_rect(uv, rect_make(0, 0, 1, 1));
    // An empty display leaves an empty image at its centre rather than dividing by zero.
    const rect_t none = rect_make(20, 20, 20, 20);
    compute_image_geometry(&info, &ls, &none, &ss, &uv);
    expect_rect(ss, rect_make(20, 20, 20, 20));
}

TEST(SceneUtil, LoupeScale)
{
    const imageinfo_t info = image(400, 300, ORIENTATION_None);
    const rect_t loupe = rect_make(0, 0, 100, 100);
    const struct {
        int32_t scale;
        bool clamp;
        int32_t want;
    } cases[] = {
        {100, true, 100}, {33, true, 34}, {10, false, 34}, {1000, true, 400}, {1000, false, 1000},
        {0, true, 34},  // no request: the lowest scale that fits
    };
    for (const auto& c : cases)
        EXPECT_EQ(compute_loupe_scale(&info, &loupe, c.scale, c.clamp), c.want) << c.scale;
    EXPECT_EQ(clamp_loupe_scale(19), 20);
    EXPECT_EQ(clamp_loupe_scale(401), 400);
    EXPECT_EQ(clamp_loupe_scale(-5), 20);

    // An image of no size gives nothing to fit against: the request stands.
    const imageinfo_t empty = image(0, 0, ORIENTATION_None);
    EXPECT_EQ(compute_loupe_scale(&empty, &loupe, 150, false), 150);
}

TEST(SceneUtil, LoupeWiderThanTextureKeepsItsAspect)
{
    // 800 x 150 at 100 % on 400 x 300 would be 2 x 0.5 of the texture: scaled to 1 x 0.25.
    const imageinfo_t info = image(400, 300, ORIENTATION_None);
    const rect_t loupe = rect_make(0, 0, 800, 150);
    rect_t uv;
    compute_loupe_uvrect(&info, &loupe, 0.5f, 0.5f, 100, &uv);
    expect_rect(uv, rect_make(0, 0.375f, 1, 0.625f));
}

TEST(SceneUtil, ProjectionInvertsTheLoupe)
{
    // The loupe's texture rectangle, projected back, is centred where the user pointed whenever it
    // did not have to be clamped at a texture edge.
    for (uint32_t o = 0; o < 8; ++o) {
        SCOPED_TRACE(o);
        const imageinfo_t info = image(400, 300, Orientation(o));
        const bool swaps = orientation_swaps_axes(Orientation(o));
        const rect_t image_ss = swaps ? rect_make(10, 20, 310, 420) : rect_make(10, 20, 410, 320);
        const rect_t loupe = rect_make(0, 0, 40, 30);
        rect_t uv, ss;
        compute_loupe_uvrect(&info, &loupe, 0.3f, 0.6f, 100, &uv);
        project_loupe_uvrect(&info, &image_ss, &uv, &ss);
        const vec2_t c = rect_centre(&ss);
        EXPECT_NEAR(c.x, image_ss.min.x + 0.3f * rect_width(&image_ss), 1e-3);
        EXPECT_NEAR(c.y, image_ss.min.y + 0.6f * rect_height(&image_ss), 1e-3);
        EXPECT_NEAR(rect_width(&ss), 40.0f, 1e-3);
        EXPECT_NEAR(rect_height(&ss), 30.0f, 1e-3);
    }
}

TEST(SceneUtil, SurfaceRectIgnoresOrientation)
{
    const imageinfo_t info = image(640, 480, ORIENTATION_Rotate90);
    expect_rect(surface_rect(&info), rect_make(0, 0, 640, 480));
    const rect_t r = rect_make(2, 4, 6, 10);
    const vec2_t c = rect_centre(&r);
    EXPECT_FLOAT_EQ(c.x, 4.0f);
    EXPECT_FLOAT_EQ(c.y, 7.0f);
}

TEST(Orientation, DisplayOrientation)
{
    qx::PhotoRecord photo;
    photo.orientation = ORIENTATION_Rotate90;
    qx::CameraMetadataRecord camera;
    camera.orientation = ORIENTATION_Rotate180;
    const imageinfo_t decoded = image(10, 10, ORIENTATION_FlipY);

    // No rows and every option off, or only the mirror.
    EXPECT_EQ(compute_display_orientation(nullptr, photo, camera, false, false, false), ORIENTATION_None);
    EXPECT_EQ(compute_display_orientation(nullptr, photo, camera, false, false, true), ORIENTATION_FlipX);
    // A photo or metadata row without an id does not count.
    EXPECT_EQ(compute_display_orientation(nullptr, photo, camera, true, true, false), ORIENTATION_None);

    photo.id = PhotoId(7);
    camera.id = CameraMetadataId(3);
    EXPECT_EQ(compute_display_orientation(nullptr, photo, camera, true, false, false), ORIENTATION_Rotate90);
    EXPECT_EQ(compute_display_orientation(&decoded, photo, camera, true, false, false), ORIENTATION_FlipY);
    EXPECT_EQ(compute_display_orientation(nullptr, photo, camera, true, true, false),
              orientation_combine(ORIENTATION_Rotate90, ORIENTATION_Rotate180));
    EXPECT_EQ(compute_display_orientation(nullptr, photo, camera, true, true, true),
              orientation_combine(orientation_combine(ORIENTATION_Rotate90, ORIENTATION_Rotate180), ORIENTATION_FlipX));
}
