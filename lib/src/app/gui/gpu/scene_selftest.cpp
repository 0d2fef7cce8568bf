// The self-tests of the scene utilities. Each case table was worked out by hand from the geometry
// (fitting, clamping, the orientation tables); rectangles compare within float tolerance, scales exactly.
// The line numbers in the error texts are fixed: they name the check, whatever this file looks like.
#include "app/gui/gpu/scene_util.h"
#include "app/selftest.h"

#include <atomic>
#include <cstdio>

// Read once per run of SceneClampLoupeScale, after its table has been checked. It is atomic so
// that the setter and the test can run on different threads without a data race.
static std::atomic<bool> g_inject_failure{false};

// The flag keeps its value until the next call: no test clears it after use, so whoever turns it
// on has to turn it off again before a run that is meant to pass.
void scene_selftest_inject_failure(bool on)
{
    g_inject_failure.store(on);
}

// One failed check: the error line, flushed at once so that it precedes the test's result line.
static void scene_check(bool ok, const char* format, const char* test, const char* expression)
{
    // A check that holds prints nothing, so output from here means a failure.
    if (ok)
        return;
    // The format arrives as a parameter and must hold exactly two %s, the test name first and the
    // expression second. The number inside it is plain text, which is why each caller passes a
    // whole format string of its own.
    printf(format, test, expression);
    fflush(stdout);
    selftest_fail();
}

// Tolerance is needed because the expected values are rounded: a third has no exact float, and
// 0.1f * 400 need not land exactly on 40. The wrapper takes references so that the call reads like
// the expression text printed on failure.
static bool rect_eq(const rect_t& a, const rect_t& b)
{
    return rect_approx_eq(&a, &b);
}

// Describes an image by size and orientation only; the pixel format is the same for every case.
// Width and height are those of the image as stored, before it is turned: a 300 x 400 image with
// Rotate270 is expected to fill a 400 x 300 display.
static imageinfo_t scene_image(uint32_t width, uint32_t height, Orientation orientation)
{
    imageinfo_t info;
    imageinfo_set(&info, width, height, PIXELFORMAT_RGB_888, orientation);
    return info;
}

// The four numbers are two corners (left, top, right, bottom), not a corner and a size: {250, 0,
// 350, 100} is a square of 100 in a display 600 wide. Taking the array by reference to exactly
// four floats makes an array of another length fail to compile.
static rect_t rect_of(const float (&r)[4])
{
    return rect_make(r[0], r[1], r[2], r[3]);
}

// ---- SceneSurfaceRect ------------------------------------------------------------------------------

void SceneSurfaceRect()
{
    // The expected result sits in a variable named p so that the condition matches the expression
    // text in the error line.
    struct param_t {
        Orientation orientation;
        rect_t rect;
    };
    // The bound is inclusive, so ORIENTATION_Invalid is tried as well and has to give the same
    // rectangle as the others. The loop counts up from 0 and casts, so it relies on the
    // enumerators having no gaps.
    for (uint32_t o = 0; o <= ORIENTATION_Invalid; ++o) {
        // The expectation does not depend on the orientation: the surface stays 400 x 300 even for
        // a quarter turn, because surface_rect describes the stored image and not the way it is
        // shown.
        const param_t p{Orientation(o), qx_RECT_MAKE(0.0f, 0.0f, 400.0f, 300.0f)};
        const imageinfo_t info = scene_image(400, 300, p.orientation);
        const rect_t rect = surface_rect(&info);
        scene_check(rect_eq(rect, p.rect), "ERROR: (%s:40) ASSERT_TRUE: %s\n", "SceneSurfaceRect",
                    "rect_eq(rect, p.rect)");
    }
}

// ---- SceneComputeImageGeometry ---------------------------------------------------------------------

namespace {
// One fit of an image into a display: the inputs, then the rectangle the image should take up on
// the screen.
struct geometry_case_t {
    // Size as stored. For a quarter turn the fit has to swap the two: 400 x 200 with Rotate270 is
    // fitted as 200 x 400.
    uint32_t width, height;
    Orientation orientation;
    float display_width, display_height;
    // Corners in display pixels. Space left over is split evenly, so the margins on opposite sides
    // are equal.
    float image_ssrect[4];
};
}  // namespace

// The smaller of the two side ratios sets the size, and the image may grow as well as shrink. For
// 300 x 400 in 400 x 300 the ratios are 1.33 and 0.75; 0.75 gives 225 x 300, and (400 - 225) / 2 =
// 87.5 is the left margin, so x runs from 87.5 to 312.5. For 400 x 200 with Rotate270 in 600 x 100
// the upright size is 200 x 400, the ratio 0.25, the result 50 x 100 and the margin 275.
static const geometry_case_t k_geometry_cases[] = {
    {100, 100, ORIENTATION_None, 100, 100, {0.0f, 0.0f, 100.0f, 100.0f}},
    {100, 100, ORIENTATION_None, 400, 400, {0.0f, 0.0f, 400.0f, 400.0f}},
    {100, 100, ORIENTATION_None, 600, 100, {250.0f, 0.0f, 350.0f, 100.0f}},
    {400, 400, ORIENTATION_None, 400, 300, {50.0f, 0.0f, 350.0f, 300.0f}},
    {400, 400, ORIENTATION_None, 300, 400, {0.0f, 50.0f, 300.0f, 350.0f}},
    {300, 400, ORIENTATION_None, 400, 400, {50.0f, 0.0f, 350.0f, 400.0f}},
    {300, 400, ORIENTATION_None, 400, 300, {87.5f, 0.0f, 312.5f, 300.0f}},
    {300, 400, ORIENTATION_None, 300, 400, {0.0f, 0.0f, 300.0f, 400.0f}},
    {400, 300, ORIENTATION_None, 400, 300, {0.0f, 0.0f, 400.0f, 300.0f}},
    {400, 300, ORIENTATION_None, 300, 400, {0.0f, 87.5f, 300.0f, 312.5f}},
    {400, 300, ORIENTATION_None, 400, 400, {0.0f, 50.0f, 400.0f, 350.0f}},
    {400, 200, ORIENTATION_None, 600, 100, {200.0f, 0.0f, 400.0f, 100.0f}},
    {400, 200, ORIENTATION_None, 100, 600, {0.0f, 275.0f, 100.0f, 325.0f}},
    {100, 100, ORIENTATION_Rotate270, 100, 100, {0.0f, 0.0f, 100.0f, 100.0f}},
    {400, 400, ORIENTATION_Rotate270, 400, 400, {0.0f, 0.0f, 400.0f, 400.0f}},
    {300, 400, ORIENTATION_Rotate270, 400, 300, {0.0f, 0.0f, 400.0f, 300.0f}},
    {300, 400, ORIENTATION_Rotate270, 300, 400, {0.0f, 87.5f, 300.0f, 312.5f}},
    {400, 300, ORIENTATION_Rotate270, 400, 300, {87.5f, 0.0f, 312.5f, 300.0f}},
    {400, 300, ORIENTATION_Rotate270, 300, 400, {0.0f, 0.0f, 300.0f, 400.0f}},
    {400, 300, ORIENTATION_Rotate270, 400, 400, {50.0f, 0.0f, 350.0f, 400.0f}},
    {400, 200, ORIENTATION_Rotate270, 100, 600, {0.0f, 200.0f, 100.0f, 400.0f}},
    {400, 200, ORIENTATION_Rotate270, 600, 100, {275.0f, 0.0f, 325.0f, 100.0f}},
};

void SceneComputeImageGeometry()
{
    for (const geometry_case_t& c : k_geometry_cases) {
        // The expected texture rectangle is the whole image in every case: fitting adds margins
        // but never crops.
        struct {
            rect_t image_ssrect;
            rect_t image_uvrect;
        } p{rect_of(c.image_ssrect), qx_RECT_MAKE(0.0f, 0.0f, 1.0f, 1.0f)};
        const imageinfo_t info = scene_image(c.width, c.height, c.orientation);
        // Built from the stored size without swapping the sides, so the quarter turn reaches the
        // function through info alone.
        const rect_t image_lsrect = rect_make(0.0f, 0.0f, float(c.width), float(c.height));
        const rect_t display_ssrect = rect_make(0.0f, 0.0f, c.display_width, c.display_height);
        rect_t image_ssrect;
        rect_t image_uvrect;
        // Both outputs are uninitialised until this call fills them, so the checks have to come
        // after it.
        compute_image_geometry(&info, &image_lsrect, &display_ssrect, &image_ssrect, &image_uvrect);
        scene_check(rect_eq(image_ssrect, p.image_ssrect), "ERROR: (%s:105) ASSERT_TRUE: %s\n",
                    "SceneComputeImageGeometry", "rect_eq(image_ssrect, p.image_ssrect)");
        scene_check(rect_eq(image_uvrect, p.image_uvrect), "ERROR: (%s:106) ASSERT_TRUE: %s\n",
                    "SceneComputeImageGeometry", "rect_eq(image_uvrect, p.image_uvrect)");
    }
}

// ---- SceneClampLoupeScale --------------------------------------------------------------------------

namespace {
// A requested scale and the scale expected back, for one image and loupe size.
struct clamp_case_t {
    uint32_t width, height;
    Orientation orientation;
    float loupe_width, loupe_height;
    // In percent: at 100 one image pixel covers one screen pixel. The value may be too low for the
    // loupe to fit inside the image.
    int32_t scale;
    // Equal to the request when the loupe fits, otherwise the lowest whole percent at which it
    // does.
    int32_t clamped_scale;
};
}  // namespace

// Scales 100 and 400, then the two whole values either side of the lowest scale at which the loupe
// still fits inside the image.
static const clamp_case_t k_clamp_cases[] = {
    {400, 300, ORIENTATION_None, 100, 100, 100, 100},
    {400, 300, ORIENTATION_None, 100, 100, 400, 400},
    {400, 300, ORIENTATION_None, 100, 100, 33, 34},
    {400, 300, ORIENTATION_None, 100, 100, 34, 34},
    {400, 300, ORIENTATION_None, 200, 100, 100, 100},
    {400, 300, ORIENTATION_None, 200, 100, 400, 400},
    {400, 300, ORIENTATION_None, 200, 100, 49, 50},
    {400, 300, ORIENTATION_None, 200, 100, 50, 50},
    {300, 400, ORIENTATION_None, 100, 100, 100, 100},
    {300, 400, ORIENTATION_None, 100, 100, 400, 400},
    {300, 400, ORIENTATION_None, 100, 100, 33, 34},
    {300, 400, ORIENTATION_None, 100, 100, 34, 34},
    {300, 400, ORIENTATION_None, 200, 100, 100, 100},
    {300, 400, ORIENTATION_None, 200, 100, 400, 400},
    {300, 400, ORIENTATION_None, 200, 100, 66, 67},
    {300, 400, ORIENTATION_None, 200, 100, 67, 67},
    {400, 300, ORIENTATION_Rotate270, 100, 100, 100, 100},
    {400, 300, ORIENTATION_Rotate270, 100, 100, 400, 400},
    {400, 300, ORIENTATION_Rotate270, 100, 100, 33, 34},
    {400, 300, ORIENTATION_Rotate270, 100, 100, 34, 34},
    {400, 300, ORIENTATION_Rotate270, 200, 100, 100, 100},
    {400, 300, ORIENTATION_Rotate270, 200, 100, 400, 400},
    {400, 300, ORIENTATION_Rotate270, 200, 100, 66, 67},
    {400, 300, ORIENTATION_Rotate270, 200, 100, 67, 67},
};

// Deliberately wrong (the loupe needs 34): only a test build adds it.
static const clamp_case_t k_clamp_injected = {400, 300, ORIENTATION_None, 100, 100, 33, 33};

// Shared by the table and the injected case, so a forced failure takes the same path as a real
// one. The lowest scale is the larger of loupe side over upright image side, rounded up. A 100 x
// 100 loupe on 400 x 300 needs max(25, 33.3), so 34: at 33 it would cover 303 image rows of 300.
// With Rotate270 a 200 x 100 loupe meets an upright 300 x 400 image and needs 66.7, so 67.
static void clamp_check_case(const clamp_case_t& p)
{
    const imageinfo_t info = scene_image(p.width, p.height, p.orientation);
    const rect_t loupe_ssrect = rect_make(0.0f, 0.0f, p.loupe_width, p.loupe_height);
    const int32_t clamped_scale = compute_loupe_scale(&info, &loupe_ssrect, p.scale, true);
    // Compared as whole numbers with no tolerance, so rounding 33.3 down to 33 would be caught.
    scene_check(clamped_scale == p.clamped_scale, "ERROR: (%s:163) ASSERT_TRUE: %s\n", "SceneClampLoupeScale",
                "clamped_scale == p.clamped_scale");
}

// Checks two limits in turn: first the one that depends on the image and loupe through
// compute_loupe_scale, then the fixed range of clamp_loupe_scale, which knows nothing of either.
void SceneClampLoupeScale()
{
    for (const clamp_case_t& p : k_clamp_cases)
        clamp_check_case(p);
    // The injected case repeats the input of a table row that expects 34 but expects 33 itself, so
    // the two cannot both pass. Its error line is the same as that of a real failure in the table.
    if (g_inject_failure.load())
        clamp_check_case(k_clamp_injected);

    const char* test = "SceneClampLoupeScale";
    // The range is 20 to 400 with both ends included: 20, 100 and 400 come back unchanged, while
    // 401 and 19, one step outside, are pulled to the nearest end.
    scene_check(clamp_loupe_scale(100) == 100, "ERROR: (%s:166) ASSERT_TRUE: %s\n", test, "clamp_loupe_scale(100) == 100");
    scene_check(clamp_loupe_scale(400) == 400, "ERROR: (%s:167) ASSERT_TRUE: %s\n", test, "clamp_loupe_scale(400) == 400");
    scene_check(clamp_loupe_scale(401) == 400, "ERROR: (%s:168) ASSERT_TRUE: %s\n", test, "clamp_loupe_scale(401) == 400");
    scene_check(clamp_loupe_scale(20) == 20, "ERROR: (%s:169) ASSERT_TRUE: %s\n", test, "clamp_loupe_scale(20) == 20");
    scene_check(clamp_loupe_scale(19) == 20, "ERROR: (%s:170) ASSERT_TRUE: %s\n", test, "clamp_loupe_scale(19) == 20");
}

// ---- SceneProjectLoupeUVRect -----------------------------------------------------------------------

namespace {
// Maps a part of the stored image to the place on the screen where it appears.
struct project_case_t {
    Orientation orientation;
    // Where the whole image is drawn, already turned: its sides are in the ratio 3:4 for quarter
    // turns and 4:3 otherwise.
    float image_ssrect[4];
    // Fractions of the stored image, measured before it is turned, with u along its 400 side and v
    // along its 300 side.
    float loupe_uvrect[4];
    // Expected corners in screen pixels, with the smaller coordinate first even when the
    // orientation reverses an axis.
    float loupe_ssrect[4];
};
}  // namespace

// Without a turn u scales by the drawn width and v by the height: 0.1 * 400 = 40 and 0.1 * 300 =
// 30. With Rotate270 x comes from v and y from 1 - u, so {0.1, 0.1, 0.9, 0.2} gives x from 30 to
// 60 and y from 40 to 360. The last eight rows send one off-centre, oblong area through eight
// orientations; a centred one such as 0.25 to 0.75 would look the same for Rotate90 and Rotate270.
static const project_case_t k_project_cases[] = {
    {ORIENTATION_None, {0.0f, 0.0f, 400.0f, 300.0f}, {0.0f, 0.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 400.0f, 300.0f}},
    {ORIENTATION_None, {0.0f, 0.0f, 400.0f, 300.0f}, {0.1f, 0.1f, 0.89999998f, 0.2f}, {40.0f, 30.0f, 360.0f, 60.0f}},
    {ORIENTATION_None, {0.0f, 0.0f, 400.0f, 300.0f}, {0.1f, 0.1f, 0.30000001f, 0.30000001f}, {40.0f, 30.0f, 120.0f, 90.0f}},
    {ORIENTATION_None, {0.0f, 0.0f, 400.0f, 300.0f}, {0.0f, 0.0f, 0.5f, 0.5f}, {0.0f, 0.0f, 200.0f, 150.0f}},
    {ORIENTATION_None, {0.0f, 0.0f, 400.0f, 300.0f}, {0.5f, 0.5f, 1.0f, 1.0f}, {200.0f, 150.0f, 400.0f, 300.0f}},
    {ORIENTATION_None, {0.0f, 0.0f, 400.0f, 300.0f}, {0.25f, 0.25f, 0.75f, 0.75f}, {100.0f, 75.0f, 300.0f, 225.0f}},
    {ORIENTATION_None, {0.0f, 0.0f, 200.0f, 150.0f}, {0.0f, 0.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 200.0f, 150.0f}},
    {ORIENTATION_None, {0.0f, 0.0f, 200.0f, 150.0f}, {0.1f, 0.1f, 0.89999998f, 0.2f}, {20.0f, 15.0f, 180.0f, 30.0f}},
    {ORIENTATION_None, {0.0f, 0.0f, 200.0f, 150.0f}, {0.1f, 0.1f, 0.30000001f, 0.30000001f}, {20.0f, 15.0f, 60.0f, 45.0f}},
    {ORIENTATION_None, {0.0f, 0.0f, 200.0f, 150.0f}, {0.0f, 0.0f, 0.5f, 0.5f}, {0.0f, 0.0f, 100.0f, 75.0f}},
    {ORIENTATION_None, {0.0f, 0.0f, 200.0f, 150.0f}, {0.5f, 0.5f, 1.0f, 1.0f}, {100.0f, 75.0f, 200.0f, 150.0f}},
    {ORIENTATION_None, {0.0f, 0.0f, 200.0f, 150.0f}, {0.25f, 0.25f, 0.75f, 0.75f}, {50.0f, 37.5f, 150.0f, 112.5f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 300.0f, 400.0f}, {0.0f, 0.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 300.0f, 400.0f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 300.0f, 400.0f}, {0.1f, 0.1f, 0.89999998f, 0.2f}, {30.0f, 40.0f, 60.0f, 360.0f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 300.0f, 400.0f}, {0.1f, 0.1f, 0.30000001f, 0.30000001f}, {30.0f, 280.0f, 90.0f, 360.0f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 300.0f, 400.0f}, {0.0f, 0.0f, 0.5f, 0.5f}, {0.0f, 200.0f, 150.0f, 400.0f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 300.0f, 400.0f}, {0.5f, 0.5f, 1.0f, 1.0f}, {150.0f, 0.0f, 300.0f, 200.0f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 300.0f, 400.0f}, {0.25f, 0.25f, 0.75f, 0.75f}, {75.0f, 100.0f, 225.0f, 300.0f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 150.0f, 200.0f}, {0.0f, 0.0f, 1.0f, 1.0f}, {0.0f, 0.0f, 150.0f, 200.0f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 150.0f, 200.0f}, {0.1f, 0.1f, 0.89999998f, 0.2f}, {15.0f, 20.0f, 30.0f, 180.0f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 150.0f, 200.0f}, {0.1f, 0.1f, 0.30000001f, 0.30000001f}, {15.0f, 140.0f, 45.0f, 180.0f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 150.0f, 200.0f}, {0.0f, 0.0f, 0.5f, 0.5f}, {0.0f, 100.0f, 75.0f, 200.0f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 150.0f, 200.0f}, {0.5f, 0.5f, 1.0f, 1.0f}, {75.0f, 0.0f, 150.0f, 100.0f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 150.0f, 200.0f}, {0.25f, 0.25f, 0.75f, 0.75f}, {37.5f, 50.0f, 112.5f, 150.0f}},
    {ORIENTATION_None, {0.0f, 0.0f, 400.0f, 300.0f}, {0.2f, 0.2f, 0.40000001f, 0.60000002f}, {80.0f, 60.0f, 160.0f, 180.0f}},
    {ORIENTATION_Rotate270, {0.0f, 0.0f, 300.0f, 400.0f}, {0.2f, 0.2f, 0.40000001f, 0.60000002f}, {60.0f, 240.0f, 180.0f, 320.0f}},
    {ORIENTATION_Rotate180, {0.0f, 0.0f, 400.0f, 300.0f}, {0.2f, 0.2f, 0.40000001f, 0.60000002f}, {240.0f, 120.0f, 320.0f, 240.0f}},
    {ORIENTATION_Rotate90, {0.0f, 0.0f, 300.0f, 400.0f}, {0.2f, 0.2f, 0.40000001f, 0.60000002f}, {120.0f, 80.0f, 240.0f, 160.0f}},
    {ORIENTATION_FlipY, {0.0f, 0.0f, 400.0f, 300.0f}, {0.2f, 0.2f, 0.40000001f, 0.60000002f}, {80.0f, 120.0f, 160.0f, 240.0f}},
    {ORIENTATION_InverseTranspose, {0.0f, 0.0f, 300.0f, 400.0f}, {0.2f, 0.2f, 0.40000001f, 0.60000002f}, {120.0f, 240.0f, 240.0f, 320.0f}},
    {ORIENTATION_FlipX, {0.0f, 0.0f, 400.0f, 300.0f}, {0.2f, 0.2f, 0.40000001f, 0.60000002f}, {240.0f, 60.0f, 320.0f, 180.0f}},
    {ORIENTATION_Transpose, {0.0f, 0.0f, 300.0f, 400.0f}, {0.2f, 0.2f, 0.40000001f, 0.60000002f}, {60.0f, 80.0f, 180.0f, 160.0f}},
};

// Goes from image fractions to screen pixels, the opposite direction to SceneComputeLoupeUVRect.
void SceneProjectLoupeUVRect()
{
    for (const project_case_t& c : k_project_cases) {
        struct {
            rect_t loupe_ssrect;
        } p{rect_of(c.loupe_ssrect)};
        // The image stays 400 x 300 while half of the plain and Rotate270 series draw it at half
        // size. The result has to follow the drawn rectangle: u = 0.1 lands at 20 when the image
        // is drawn 200 wide, not at 40.
        const imageinfo_t info = scene_image(400, 300, c.orientation);
        const rect_t image_ssrect = rect_of(c.image_ssrect);
        const rect_t loupe_uvrect = rect_of(c.loupe_uvrect);
        rect_t loupe_ssrect;
        project_loupe_uvrect(&info, &image_ssrect, &loupe_uvrect, &loupe_ssrect);
        scene_check(rect_eq(loupe_ssrect, p.loupe_ssrect), "ERROR: (%s:240) ASSERT_TRUE: %s\n",
                    "SceneProjectLoupeUVRect", "rect_eq(loupe_ssrect, p.loupe_ssrect)");
    }
}

// ---- SceneComputeLoupeUVRect -----------------------------------------------------------------------

namespace {
// Finds the part of the stored image that a loupe shows, from the loupe's size, position and
// scale.
struct loupe_case_t {
    Orientation orientation;
    // Screen pixels, so for a quarter turn the loupe's width runs along the stored image's height.
    float loupe_width, loupe_height;
    // Position within the image as shown on the screen, not as stored: 0 puts the loupe against
    // the left or top edge, 0.5 in the middle and 1 against the right or bottom edge. With
    // Rotate270 the point 0, 0 therefore selects the stored area at u = 0.875 to 1 and v = 0 to
    // 0.33.
    float u, v;
    // In percent; a higher scale shows less of the image. A loupe side of 100 covers 200 image
    // pixels at 50, 100 at 100 and 50 at 200.
    int32_t scale;
    // Fractions of the stored image, smaller coordinate first, as SceneProjectLoupeUVRect takes
    // them.
    float loupe_uvrect[4];
};
}  // namespace

// Image 400 x 300 throughout.
static const loupe_case_t k_loupe_cases[] = {
    {ORIENTATION_None, 100, 100, 0.5f, 0.5f, 100, {0.375f, 0.33333334f, 0.625f, 0.66666669f}},
    {ORIENTATION_None, 100, 100, 0.0f, 0.0f, 100, {0.0f, 0.0f, 0.25f, 0.33333334f}},
    {ORIENTATION_None, 100, 100, 1.0f, 0.0f, 100, {0.75f, 0.0f, 1.0f, 0.33333334f}},
    {ORIENTATION_None, 100, 100, 0.0f, 1.0f, 100, {0.0f, 0.66666669f, 0.25f, 1.0f}},
    {ORIENTATION_None, 100, 100, 1.0f, 1.0f, 100, {0.75f, 0.66666669f, 1.0f, 1.0f}},
    {ORIENTATION_None, 100, 100, 0.5f, 0.5f, 50, {0.25f, 0.16666667f, 0.75f, 0.83333331f}},
    {ORIENTATION_None, 100, 100, 0.0f, 0.0f, 50, {0.0f, 0.0f, 0.5f, 0.66666669f}},
    {ORIENTATION_None, 100, 100, 1.0f, 0.0f, 50, {0.5f, 0.0f, 1.0f, 0.66666669f}},
    {ORIENTATION_None, 100, 100, 0.0f, 1.0f, 50, {0.0f, 0.33333334f, 0.5f, 1.0f}},
    {ORIENTATION_None, 100, 100, 1.0f, 1.0f, 50, {0.5f, 0.33333334f, 1.0f, 1.0f}},
    {ORIENTATION_None, 100, 100, 0.5f, 0.5f, 200, {0.4375f, 0.41666666f, 0.5625f, 0.58333331f}},
    {ORIENTATION_None, 100, 100, 0.0f, 0.0f, 200, {0.0f, 0.0f, 0.125f, 0.16666667f}},
    {ORIENTATION_None, 100, 100, 1.0f, 0.0f, 200, {0.875f, 0.0f, 1.0f, 0.16666667f}},
    {ORIENTATION_None, 100, 100, 0.0f, 1.0f, 200, {0.0f, 0.83333331f, 0.125f, 1.0f}},
    {ORIENTATION_None, 100, 100, 1.0f, 1.0f, 200, {0.875f, 0.83333331f, 1.0f, 1.0f}},
    {ORIENTATION_None, 100, 50, 0.5f, 0.5f, 100, {0.375f, 0.41666666f, 0.625f, 0.58333331f}},
    {ORIENTATION_None, 100, 50, 0.0f, 0.0f, 100, {0.0f, 0.0f, 0.25f, 0.16666667f}},
    {ORIENTATION_None, 100, 50, 1.0f, 0.0f, 100, {0.75f, 0.0f, 1.0f, 0.16666667f}},
    {ORIENTATION_None, 100, 50, 0.0f, 1.0f, 100, {0.0f, 0.83333331f, 0.25f, 1.0f}},
    {ORIENTATION_None, 100, 50, 1.0f, 1.0f, 100, {0.75f, 0.83333331f, 1.0f, 1.0f}},
    {ORIENTATION_None, 100, 50, 0.5f, 0.5f, 50, {0.25f, 0.33333334f, 0.75f, 0.66666669f}},
    {ORIENTATION_None, 100, 50, 0.0f, 0.0f, 50, {0.0f, 0.0f, 0.5f, 0.33333334f}},
    {ORIENTATION_None, 100, 50, 1.0f, 0.0f, 50, {0.5f, 0.0f, 1.0f, 0.33333334f}},
    {ORIENTATION_None, 100, 50, 0.0f, 1.0f, 50, {0.0f, 0.66666669f, 0.5f, 1.0f}},
    {ORIENTATION_None, 100, 50, 1.0f, 1.0f, 50, {0.5f, 0.66666669f, 1.0f, 1.0f}},
    {ORIENTATION_None, 100, 50, 0.5f, 0.5f, 200, {0.4375f, 0.45833334f, 0.5625f, 0.54166669f}},
    {ORIENTATION_None, 100, 50, 0.0f, 0.0f, 200, {0.0f, 0.0f, 0.125f, 0.083333336f}},
    {ORIENTATION_None, 100, 50, 1.0f, 0.0f, 200, {0.875f, 0.0f, 1.0f, 0.083333336f}},
    {ORIENTATION_None, 100, 50, 0.0f, 1.0f, 200, {0.0f, 0.91666669f, 0.125f, 1.0f}},
    {ORIENTATION_None, 100, 50, 1.0f, 1.0f, 200, {0.875f, 0.91666669f, 1.0f, 1.0f}},
    {ORIENTATION_Rotate270, 100, 50, 0.5f, 0.5f, 100, {0.4375f, 0.33333334f, 0.5625f, 0.66666669f}},
    {ORIENTATION_Rotate270, 100, 50, 0.0f, 0.0f, 100, {0.875f, 0.0f, 1.0f, 0.33333334f}},
    {ORIENTATION_Rotate270, 100, 50, 1.0f, 0.0f, 100, {0.875f, 0.66666669f, 1.0f, 1.0f}},
    {ORIENTATION_Rotate270, 100, 50, 0.0f, 1.0f, 100, {0.0f, 0.0f, 0.125f, 0.33333334f}},
    {ORIENTATION_Rotate270, 100, 50, 1.0f, 1.0f, 100, {0.0f, 0.66666669f, 0.125f, 1.0f}},
    {ORIENTATION_Rotate270, 100, 50, 0.5f, 0.5f, 50, {0.375f, 0.16666667f, 0.625f, 0.83333331f}},
    {ORIENTATION_Rotate270, 100, 50, 0.0f, 0.0f, 50, {0.75f, 0.0f, 1.0f, 0.66666669f}},
    {ORIENTATION_Rotate270, 100, 50, 1.0f, 0.0f, 50, {0.75f, 0.33333334f, 1.0f, 1.0f}},
    {ORIENTATION_Rotate270, 100, 50, 0.0f, 1.0f, 50, {0.0f, 0.0f, 0.25f, 0.66666669f}},
    {ORIENTATION_Rotate270, 100, 50, 1.0f, 1.0f, 50, {0.0f, 0.33333334f, 0.25f, 1.0f}},
    {ORIENTATION_Rotate270, 100, 50, 0.5f, 0.5f, 200, {0.46875f, 0.41666666f, 0.53125f, 0.58333331f}},
    {ORIENTATION_Rotate270, 100, 50, 0.0f, 0.0f, 200, {0.9375f, 0.0f, 1.0f, 0.16666667f}},
    {ORIENTATION_Rotate270, 100, 50, 1.0f, 0.0f, 200, {0.9375f, 0.83333331f, 1.0f, 1.0f}},
    {ORIENTATION_Rotate270, 100, 50, 0.0f, 1.0f, 200, {0.0f, 0.0f, 0.0625f, 0.16666667f}},
    {ORIENTATION_Rotate270, 100, 50, 1.0f, 1.0f, 200, {0.0f, 0.83333331f, 0.0625f, 1.0f}},
    {ORIENTATION_None, 400, 300, 0.5f, 0.5f, 100, {0.0f, 0.0f, 1.0f, 1.0f}},
    {ORIENTATION_Rotate270, 300, 400, 0.5f, 0.5f, 100, {0.0f, 0.0f, 1.0f, 1.0f}},
    {ORIENTATION_None, 100, 50, 0.0f, 0.0f, 50, {0.0f, 0.0f, 0.5f, 0.33333334f}},
    {ORIENTATION_Rotate270, 100, 50, 0.0f, 0.0f, 50, {0.75f, 0.0f, 1.0f, 0.66666669f}},
    {ORIENTATION_Rotate180, 100, 50, 0.0f, 0.0f, 50, {0.5f, 0.66666669f, 1.0f, 1.0f}},
    {ORIENTATION_Rotate90, 100, 50, 0.0f, 0.0f, 50, {0.0f, 0.33333334f, 0.25f, 1.0f}},
    {ORIENTATION_FlipY, 100, 50, 0.0f, 0.0f, 50, {0.0f, 0.66666669f, 0.5f, 1.0f}},
    {ORIENTATION_InverseTranspose, 100, 50, 0.0f, 0.0f, 50, {0.75f, 0.33333334f, 1.0f, 1.0f}},
    {ORIENTATION_FlipX, 100, 50, 0.0f, 0.0f, 50, {0.5f, 0.0f, 1.0f, 0.33333334f}},
    {ORIENTATION_Transpose, 100, 50, 0.0f, 0.0f, 50, {0.0f, 0.0f, 0.25f, 0.66666669f}},
};

// The covered size is loupe * 100 / scale, divided by the image side it lies along. A 100 x 50
// loupe at 50 covers 200 x 100 pixels: 200 / 400 = 0.5 by 100 / 300 = 0.33 without a turn. With
// Rotate270 the 200 lie along the stored height and the 100 along the width, which gives 0.25 by
// 0.67. The last eight rows of the table repeat this loupe at position 0, 0 in eight orientations,
// each picking the stored corner that is shown at the top left.
void SceneComputeLoupeUVRect()
{
    for (const loupe_case_t& c : k_loupe_cases) {
        struct {
            rect_t loupe_uvrect;
        } p{rect_of(c.loupe_uvrect)};
        // The expected fractions in the table are worked out for this size, so changing it means
        // working them out again.
        const imageinfo_t info = scene_image(400, 300, c.orientation);
        // The loupe's corner stays at the origin in every case; its position in the image comes
        // from u and v.
        const rect_t loupe_ssrect = rect_make(0.0f, 0.0f, c.loupe_width, c.loupe_height);
        rect_t loupe_uvrect;
        compute_loupe_uvrect(&info, &loupe_ssrect, c.u, c.v, c.scale, &loupe_uvrect);
        scene_check(rect_eq(loupe_uvrect, p.loupe_uvrect), "ERROR: (%s:343) ASSERT_TRUE: %s\n",
                    "SceneComputeLoupeUVRect", "rect_eq(loupe_uvrect, p.loupe_uvrect)");
    }
}
