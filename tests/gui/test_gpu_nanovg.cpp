// The drawing helpers' arithmetic: the image pattern that lands a uv rectangle on a screen rectangle
// through each orientation, the two overlay lines of a photo, and the samples per pixel chosen for a
// renderer.
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_widget.h"

#include "qx/core/context.h"

#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Single precision, so the wanted angles are multiples of the same rounded value; three quarters
// is 4.712389.
constexpr float k_quarter = 3.1415927f / 2.0f;

// Strings and the log need the core context.
class GpuNanoVG : public testing::Test {
protected:
    void SetUp() override { context_acquire(); }
    // Runs after the test body, so the string freed and the log capture destroyed in a body still
    // have the context at that point.
    void TearDown() override { context_release(); }
};

struct PatternCase {
    const char* name;
    Orientation orientation;
    Rect2 uv, screen;
    // Filled by position: origin x and y, extent along the pattern's own two axes, then the angle
    // in radians. A negative extent runs backwards along its axis, which is how mirroring is
    // expressed.
    gpupattern_t want;
};

TEST_F(GpuNanoVG, PatternParamsPlaceTheUvRectangleForEveryOrientation)
{
    // Two arguments give a size at the origin, four give two corners: Rect2(20, 10, 220, 110) is
    // again 200 by 100.
    const Rect2 s(200, 100), whole(1, 1);
    // The extent is that of the whole image, not of the visible part. For the middle half, 200 /
    // 0.5 = 400 wide and the origin is 0 - 0.25 * 400 = -100. A quarter turn points the pattern's
    // x axis down the screen and its y axis left, so rotate 90 starts at the top right (200, 0)
    // with the extents swapped to 100 and 200. Transpose keeps that angle but negates the second
    // extent, so it runs right from (0, 0).
    const PatternCase cases[] = {
        {"none", ORIENTATION_None, whole, s, {0, 0, 200, 100, 0}},
        {"none moved", ORIENTATION_None, whole, Rect2(20, 10, 220, 110), {20, 10, 200, 100, 0}},
        {"none middle half", ORIENTATION_None, Rect2(0.25f, 0.25f, 0.75f, 0.75f), s, {-100, -50, 400, 200, 0}},
        {"not recorded", ORIENTATION_Invalid, whole, s, {0, 0, 200, 100, 0}},
        {"flip x", ORIENTATION_FlipX, whole, s, {200, 0, -200, 100, 0}},
        {"flip y", ORIENTATION_FlipY, whole, s, {0, 100, 200, -100, 0}},
        {"rotate 90", ORIENTATION_Rotate90, whole, s, {200, 0, 100, 200, k_quarter}},
        {"rotate 180", ORIENTATION_Rotate180, whole, s, {200, 100, 200, 100, 2 * k_quarter}},
        {"rotate 270", ORIENTATION_Rotate270, whole, s, {0, 100, 100, 200, 3 * k_quarter}},
        {"transpose", ORIENTATION_Transpose, whole, s, {0, 0, 100, -200, k_quarter}},
        {"inverse transpose", ORIENTATION_InverseTranspose, whole, s, {200, 100, -100, 200, k_quarter}},
        // The mirrored ones honour the uv rectangle as the rotations do (a loupe on a mirrored photo).
        {"flip x left half", ORIENTATION_FlipX, Rect2(0, 0, 0.5f, 1), s, {200, 0, -400, 100, 0}},
        {"flip y top half", ORIENTATION_FlipY, Rect2(0, 0, 1, 0.5f), s, {0, 100, 200, -200, 0}},
        {"transpose quarter", ORIENTATION_Transpose, Rect2(0.5f, 0.5f, 1, 1), s, {-200, -100, 200, -400, k_quarter}},
        {"inverse transpose quarter", ORIENTATION_InverseTranspose, Rect2(0.5f, 0.5f, 1, 1), s,
         {400, 200, -200, 400, k_quarter}},
    };
    for (const PatternCase& c : cases) {
        SCOPED_TRACE(c.name);
        gpupattern_t got = gpunanovg_pattern_params(c.uv, c.screen, c.orientation);
        EXPECT_FLOAT_EQ(got.ox, c.want.ox);
        EXPECT_FLOAT_EQ(got.oy, c.want.oy);
        EXPECT_FLOAT_EQ(got.ex, c.want.ex);
        EXPECT_FLOAT_EQ(got.ey, c.want.ey);
        // An absolute tolerance, because the angle may be rounded differently from a multiple of
        // k_quarter.
        EXPECT_NEAR(got.angle, c.want.angle, 1e-6);
    }
}

TEST_F(GpuNanoVG, UvOutsideTheUnitSquareIsReportedAndStillComputed)
{
    qxtest::LogLines log;
    // The uv width is 1.5 over 150 pixels, so the whole image is 100 wide and starts at 0 + 0.5 *
    // 100 = 50.
    gpupattern_t got = gpunanovg_pattern_params(Rect2(-0.5f, 0, 1, 1), Rect2(150, 100), ORIENTATION_None);
    EXPECT_FLOAT_EQ(got.ox, 50.0f);
    EXPECT_FLOAT_EQ(got.ex, 100.0f);
    // Matches the text of the checked condition, so rewording that check in the helper breaks this
    // line even if the arithmetic is unchanged.
    EXPECT_EQ(log.count("(Rect2{1.0F, 1.0F}.contains(uv))"), 1);
}

TEST_F(GpuNanoVG, OverlayLines)
{
    struct Case {
        const char *shutter, *aperture, *iso, *focal;
        const char* want;
    };
    // Empty fields vanish together with their three-space separator. Units go with numeric values
    // only: Bulb gets no "sec", "--" no "f/" and Auto no "mm".
    const Case cases[] = {
        {"1/125", "5.6", "100", "50", "1/125 sec   f/5.6   ISO 100   50 mm"},
        {"1/125", "", "", "50", "1/125 sec   50 mm"},
        {"Bulb", "5.6", "", "", "Bulb   f/5.6"},
        {"", "", "", "", ""},
        {"", "--", "", "Auto", "--   Auto"},
    };
    // One string serves every case, so each format call has to replace the earlier text rather
    // than append to it.
    string_t out;
    string_init(&out);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.want);
        overlay_format_exposure(&out, c.shutter, c.aperture, c.iso, c.focal);
        // The character pointer is read only when the length is non-zero, so the all-empty case
        // does not depend on what an empty string returns.
        EXPECT_EQ(std::string(string_length(&out) ? string_cstr(&out) : ""), c.want);
    }
    overlay_format_dimensions(&out, 6000, 4000, IMAGEFORMAT_JPEG);
    EXPECT_STREQ(string_cstr(&out), "6000 x 4000 JPEG");
    string_free(&out);
}

}  // namespace

TEST(GpuSamples, SoftwareRenderersDrawWithoutMultisampling)
{
    // LLVM in the name does not decide the result: the Radeon string contains it and still gets 4
    // samples, while SwiftShader gets 0. An empty or null name counts as hardware.
    const struct {
        const char* renderer;
        int samples;
    } cases[] = {
        {"llvmpipe (LLVM 15.0.6, 256 bits)", 0},
        {"softpipe", 0},
        {"Software Rasterizer", 0},
        {"Mesa X11 swrast", 0},
        {"SwiftShader Device (LLVM 10.0.0)", 0},
        {"Mesa Intel(R) UHD Graphics 620 (KBL GT2)", 4},
        {"AMD Radeon RX 6800 XT (navi21, LLVM 15.0.6, DRM 3.49, 6.1.0-13-amd64)", 4},
        {"NVIDIA GeForce RTX 3080/PCIe/SSE2", 4},
        {"", 4},
        {nullptr, 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(samples_for_renderer(c.renderer), c.samples) << (c.renderer ? c.renderer : "(null)");
}

// The clipping highlight marks values at 5 or below and 250 or above of any channel: a photo with one
// such value pulses, one held within 7..248 does not.
TEST(GpuHighlight, APhotoPulsesWhenAnyChannelHasAClippedValue)
{
    const struct {
        const char* what;
        int channel;  // 0 luminance, 1 red, 2 green, 3 blue
        int bin;      // the one value counted besides mid grey
        bool clips;
    } cases[] = {
        {"mid grey alone", 0, 128, false},   {"red at 255", 1, 255, true},  {"green at 0", 2, 0, true},
        {"blue at 250", 3, 250, true},       {"red at 5", 1, 5, true},      {"luminance at 252", 0, 252, true},
        {"green at 7, just inside", 2, 7, false}, {"blue at 248, just inside", 3, 248, false},
    };
    for (const auto& c : cases) {
        histogramdata_t data{};
        // The order must match the channel numbers in the table above.
        histogramchannel_t* channels[] = {&data.luminance, &data.red, &data.green, &data.blue};
        for (histogramchannel_t* channel : channels)
            channel->values[128] = 1000.0f;
        // A single count against 1000 at mid grey must be enough to trigger the pulse. Adding
        // rather than assigning keeps the first case's bin 128 populated, at 1001.
        channels[c.channel]->values[c.bin] += 1.0f;
        EXPECT_EQ(gpunanovg_histogram_clips(data), c.clips) << c.what;
    }
}
