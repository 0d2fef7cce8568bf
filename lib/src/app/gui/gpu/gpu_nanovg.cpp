/*
 * Draws into a NanoVG context through thin wrappers that turn a Rect2 into the left, top, width
 * and height NanoVG takes, and larger helpers that build paths on them. A texture passes through
 * the pattern rule, which turns a uv rectangle, a screen rectangle and an orientation into an
 * image paint, and that paint then fills the screen rectangle. The placeholder, histogram and
 * badge put back the context state they change, while the grid and the texture fill leave their
 * colours and paint set. The overlay functions build text only, and the clip test just reads bins.
 */
#include "app/gui/gpu/gpu_nanovg.h"

#include "app/gui/gpu/gpu_gpu.h"
#include "app/gui/gpu/gpu_texture.h"
#include "app/gui/gpu/gpu_uistate.h"
#include "qx/core/log.h"

#include <cctype>
#include <cmath>

namespace {

constexpr float k_degrees = 3.1415927f / 180.0f;

bool starts_with_digit(const char* text)
{
    // isdigit is undefined for negative values, so a char above 127 has to go through unsigned
    // char first. Null and empty text both give false.
    return text && std::isdigit(static_cast<unsigned char>(text[0]));
}

// The parameter rule checked against known answers once per run, so a broken build of it shows up
// in the log of the first window that draws a photo.
void check_pattern_params_once()
{
    static bool checked = false;
    if (checked) return;
    checked = true;
    struct Case {
        Orientation orientation;
        Rect2 screen, uv;
        gpupattern_t want;
    };
    const Rect2 s(200.0f, 100.0f), whole(1.0f, 1.0f);
    // Each expected row holds origin x and y, extent x and y, then the angle. In the third, half
    // the texture per axis fills 200 x 100, so the whole spans 200 / 0.5 = 400 by 200 and starts
    // at 0 - 0.25 * 400 = -100 and -50.
    const Case cases[] = {
        {ORIENTATION_None, s, whole, {0, 0, 200, 100, 0}},
        {ORIENTATION_None, Rect2(20, 10, 220, 110), whole, {20, 10, 200, 100, 0}},
        {ORIENTATION_None, s, Rect2(0.25f, 0.25f, 0.75f, 0.75f), {-100, -50, 400, 200, 0}},
        {ORIENTATION_FlipX, s, whole, {200, 0, -200, 100, 0}},
        {ORIENTATION_FlipY, s, whole, {0, 100, 200, -100, 0}},
        {ORIENTATION_Rotate90, s, whole, {200, 0, 100, 200, 90 * k_degrees}},
        {ORIENTATION_Rotate180, s, whole, {200, 100, 200, 100, 180 * k_degrees}},
        {ORIENTATION_Rotate270, s, whole, {0, 100, 100, 200, 270 * k_degrees}},
        {ORIENTATION_Transpose, s, whole, {0, 0, 100, -200, 90 * k_degrees}},
        {ORIENTATION_InverseTranspose, s, whole, {200, 100, -100, 200, 90 * k_degrees}},
    };
    for (const Case& c : cases) {
        gpupattern_t got = gpunanovg_pattern_params(c.uv, c.screen, c.orientation);
        // Exact comparison works because these inputs divide and multiply without rounding, and
        // the angles come from the same product as in the rule. A new case with a uv edge such as
        // 0.1 could need a tolerance.
        bool ok = got.ox == c.want.ox && got.oy == c.want.oy && got.ex == c.want.ex && got.ey == c.want.ey &&
                  got.angle == c.want.angle;
        qx_ASSERT(ok);
    }
}

}  // namespace

void gpunanovg_rect(NVGcontext* ctx, const Rect2& rect)
{
    nvgRect(ctx, rect.left, rect.top, rect.width(), rect.height());
}

void gpunanovg_rounded_rect(NVGcontext* ctx, const Rect2& rect, float radius)
{
    nvgRoundedRect(ctx, rect.left, rect.top, rect.width(), rect.height(), radius);
}

void gpunanovg_rounded_rect_varying(NVGcontext* ctx, const Rect2& rect, float topLeft, float topRight,
                                    float bottomRight, float bottomLeft)
{
    nvgRoundedRectVarying(ctx, rect.left, rect.top, rect.width(), rect.height(), topLeft, topRight, bottomRight,
                          bottomLeft);
}

void gpunanovg_scissor(NVGcontext* ctx, const Rect2& rect)
{
    nvgScissor(ctx, rect.left, rect.top, rect.width(), rect.height());
}

Rect2 gpunanovg_text_bounds(NVGcontext* ctx, vec2_t point, const char* text)
{
    float b[4] = {};
    nvgTextBounds(ctx, point.x, point.y, text, nullptr, b);
    // NanoVG fills the array as xmin, ymin, xmax, ymax, the same order as this constructor. The
    // result depends on the font, size and alignment set in the context at the time of the call.
    return Rect2(b[0], b[1], b[2], b[3]);
}

Rect2 gpunanovg_textbox_bounds(NVGcontext* ctx, vec2_t point, float breakWidth, const char* text)
{
    float b[4] = {};
    nvgTextBoxBounds(ctx, point.x, point.y, breakWidth, text, nullptr, b);
    return Rect2(b[0], b[1], b[2], b[3]);
}

NVGcolor colour_to_nvg(const colour_t& colour)
{
    return nvgRGBAf(colour.red, colour.green, colour.blue, colour.alpha);
}

// NanoVG places the whole texture, not a part, so the screen size is divided by the uv span to get
// the full extent, and the origin is moved back until the uv part lands on the screen rectangle.
// The extents run along the texture's own axes, after the turn by angle about the origin.
gpupattern_t gpunanovg_pattern_params(const Rect2& uv, const Rect2& screen, Orientation orientation)
{
    qx_ASSERT((Rect2{1.0F, 1.0F}.contains(uv)));
    const float l = screen.left, t = screen.top, r = screen.right, b = screen.bottom;
    const float w = screen.width(), h = screen.height();
    const float ul = uv.left, vt = uv.top, ur = uv.right, vb = uv.bottom;
    // Both spans are divisors below, so uv must have some width and some height.
    const float du = ur - ul, dv = vb - vt;
    gpupattern_t p{};
    switch (orientation) {
    // Texture x runs up the screen and y to the right, so the origin is at the bottom left and ex
    // is measured against the screen height.
    case ORIENTATION_Rotate270:
        p.ex = h / dv, p.ey = w / du;
        p.ox = l - ul * p.ey, p.oy = b + (1 - vb) * p.ex;
        p.angle = 270 * k_degrees;
        break;
    // Both axes run backwards from the bottom right. With uv 0.25 to 0.75 on a 200 x 100 screen at
    // 0, 0, the extent is 400 x 200 and the origin 200 + 0.25 * 400 = 300 and 100 + 0.25 * 200 =
    // 150.
    case ORIENTATION_Rotate180:
        p.ex = w / du, p.ey = h / dv;
        p.ox = r + (1 - ur) * p.ex, p.oy = b + (1 - vb) * p.ey;
        p.angle = 180 * k_degrees;
        break;
    // Texture x runs down the screen and y to the left, so the origin is at the top right.
    case ORIENTATION_Rotate90:
        p.ex = h / dv, p.ey = w / du;
        p.ox = r + (1 - ur) * p.ey, p.oy = t - vt * p.ex;
        p.angle = 90 * k_degrees;
        break;
    // The mirrored four take the uv rectangle in texture fractions too: without it a loupe on a
    // mirrored photo would show the whole photo squeezed into its region.
    case ORIENTATION_FlipY:
        // A negative extent makes that texture axis run backwards from the origin, which gives the
        // mirroring without a turn.
        p.ex = w / du, p.ey = -h / dv;
        p.ox = l - ul * p.ex, p.oy = b - vt * p.ey;
        break;
    case ORIENTATION_InverseTranspose:
        p.ex = -h / du, p.ey = w / dv;
        p.ox = r + vt * p.ey, p.oy = b - ul * p.ex;
        p.angle = 90 * k_degrees;
        break;
    case ORIENTATION_FlipX:
        p.ex = -w / du, p.ey = h / dv;
        p.ox = r - ul * p.ex, p.oy = t - vt * p.ey;
        break;
    // The quarter turn sends x down and y left, and the negative ey turns y back to the right.
    // That leaves the two axes swapped, so du divides the height and dv the width.
    case ORIENTATION_Transpose:
        p.ex = h / du, p.ey = -w / dv;
        p.ox = l + vt * p.ey, p.oy = t - ul * p.ex;
        p.angle = 90 * k_degrees;
        break;
    default:
        p.ex = w / du, p.ey = h / dv;
        p.ox = l - ul * p.ex, p.oy = t - vt * p.ey;
        break;
    }
    return p;
}

NVGpaint gpunanovg_texture_paint(NVGcontext* ctx, const gputexture_t& texture, const Rect2& uv, const Rect2& screen,
                                 Orientation orientation)
{
    check_pattern_params_once();  // the uv rectangle is checked by the parameter rule
    gpupattern_t p = gpunanovg_pattern_params(uv, screen, orientation);
    return nvgImagePattern(ctx, p.ox, p.oy, p.ex, p.ey, p.angle, gputexture_image(texture), 1.0f);
}

void gpunanovg_draw_texture(NVGcontext* ctx, const gputexture_t& texture, const Rect2& uv, const Rect2& screen,
                            Orientation orientation, float alpha)
{
    NVGpaint paint = gpunanovg_texture_paint(ctx, texture, uv, screen, orientation);
    // The inner colour multiplies an image paint, and the paint comes with alpha 1, so only a
    // lower alpha has to be written.
    if (alpha < 1.0f) paint.innerColor.a = alpha;
    nvgBeginPath(ctx);
    // The pattern extends past the screen rectangle when uv is only a part of the texture. This
    // path is what cuts it down to that part.
    gpunanovg_rect(ctx, screen);
    nvgFillPaint(ctx, paint);
    nvgFill(ctx);
}

void gpunanovg_draw_placeholder(NVGcontext* ctx, const Rect2& rect)
{
    constexpr float cell = 20.0f;
    nvgSave(ctx);
    // Cells are drawn whole, so the scissor has to trim those that cross the right or bottom edge:
    // in a rectangle 50 wide, the cell from 40 to 60 stops at 50.
    gpunanovg_scissor(ctx, rect);
    nvgBeginPath(ctx);
    gpunanovg_rect(ctx, rect);
    nvgFillColor(ctx, nvgRGBAf(0.3f, 0.3f, 0.3f, 1.0f));
    nvgFill(ctx);
    nvgBeginPath(ctx);
    int row = 0;
    // Odd rows start one cell further right, which makes the checkerboard. Computing y from the
    // row number keeps rounding errors from adding up.
    for (float y = rect.top; y < rect.bottom; y = rect.top + cell * float(++row))
        for (float x = rect.left + cell * float(row % 2); x < rect.right; x += 2 * cell) nvgRect(ctx, x, y, cell, cell);
    nvgFillColor(ctx, nvgRGBAf(0.5f, 0.5f, 0.5f, 1.0f));
    nvgFill(ctx);
    nvgRestore(ctx);
}

void gpunanovg_draw_grid(NVGcontext* ctx, NVGcolor colour, const Rect2& rect, int rows, int columns)
{
    nvgBeginPath(ctx);
    gpunanovg_rect(ctx, rect);
    if (columns > 1) {
        // Whole-pixel steps keep the lines evenly sharp, and the last column takes the remainder:
        // width 100 in 3 columns gives lines at 33 and 66 and a last column of 34.
        const float step = std::round(rect.width() / float(columns));
        for (int i = 1; i < columns; ++i) {
            nvgMoveTo(ctx, rect.left + float(i) * step, rect.top);
            nvgLineTo(ctx, rect.left + float(i) * step, rect.bottom);
        }
    }
    if (rows > 1) {
        const float step = std::round(rect.height() / float(rows));
        for (int j = 1; j < rows; ++j) {
            nvgMoveTo(ctx, rect.left, rect.top + float(j) * step);
            nvgLineTo(ctx, rect.right, rect.top + float(j) * step);
        }
    }
    nvgStrokeColor(ctx, colour);
    nvgStrokeWidth(ctx, 2.0f);
    nvgStroke(ctx);
}

void gpunanovg_draw_histogram(NVGcontext* ctx, const histogramdata_t& histogram, const Rect2& rect)
{
    nvgSave(ctx);
    // The scissor follows the current transform, so it must be set before the translation below;
    // afterwards the rectangle would be shifted twice.
    gpunanovg_scissor(ctx, rect);
    nvgStrokeWidth(ctx, 2.0f);
    nvgTranslate(ctx, rect.left, rect.bottom);
    // Additive blending lets overlapping channels mix into a brighter colour instead of the last
    // one covering the others.
    nvgGlobalCompositeBlendFunc(ctx, NVG_SRC_ALPHA, NVG_ONE);
    // The origin is at the bottom left and y points down, so the scale is negative. With height
    // 100 and a maximum of 0.5 it is -200, and a value of 0.25 rises 50 pixels. Larger values than
    // the maximum are cut by the scissor, and a maximum of zero gives a flat line.
    const float k = histogram.clipped_max_value > 0.0f ? -rect.height() / histogram.clipped_max_value : 0.0f;
    const float w = rect.width();
    struct Channel {
        const histogramchannel_t* data;
        NVGcolor fill, stroke;
    };
    const Channel channels[] = {
        {&histogram.red, nvgRGBAf(0.6f, 0.1f, 0.1f, 1), nvgRGBAf(1, 0.1f, 0.1f, 1)},
        {&histogram.green, nvgRGBAf(0.1f, 0.6f, 0.1f, 1), nvgRGBAf(0.1f, 1, 0.1f, 1)},
        {&histogram.blue, nvgRGBAf(0.1f, 0.1f, 0.6f, 1), nvgRGBAf(0.2f, 0.2f, 1, 1)},
    };
    for (const Channel& c : channels) {
        nvgBeginPath(ctx);
        nvgMoveTo(ctx, 0, 0);
        nvgLineTo(ctx, 0, k * c.data->values[0]);
        for (uint32_t i = 1; i < HISTOGRAM_NUM_BINS; ++i)
            nvgLineTo(ctx, float(i) * w / 256.0f, k * c.data->values[i]);
        // Returns to the baseline below bin 255. The path is left open, so the fill closes it but
        // the stroke draws no line along the bottom.
        nvgLineTo(ctx, 255.0f * w / 256.0f, 0);
        nvgFillColor(ctx, c.fill);
        nvgFill(ctx);
        nvgStrokeColor(ctx, c.stroke);
        nvgStroke(ctx);
    }
    nvgRestore(ctx);
}

void gpunanovg_draw_status_badge(NVGcontext* ctx, float x, float y, const gpu_t& gpu, const qx::UIState& ui,
                                 const char* text, int state)
{
    nvgSave(ctx);
    nvgFontFaceId(ctx, gpu.font_sans);
    nvgFontSize(ctx, 12.0f);
    nvgTextAlign(ctx, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
    // Measured after the font is set and at the origin, so the box can be reused once the context
    // is translated. The wrap width must match the one in nvgTextBox below, or the lines could
    // break differently.
    const Rect2 b = gpunanovg_textbox_bounds(ctx, vec2_t{0, 0}, 1000.0f, text);
    nvgTranslate(ctx, x, y);
    nvgBeginPath(ctx);
    // The extra 28 is 4 of margin on each side plus the 20 by which the text is shifted to make
    // room for the indicator: text 60 wide gets a background of 88.
    nvgRoundedRect(ctx, b.left - 4, b.top - 4, b.width() + 28, b.height() + 8, 4);
    nvgFillColor(ctx, nvgRGBAf(0, 0, 0, 0.6f));
    nvgFill(ctx);
    nvgFillColor(ctx, nvgRGBAf(1, 1, 1, 1));
    nvgTextBox(ctx, 20, 0, 1000.0f, text, nullptr);
    NVGcolor indicator;
    switch (state) {
    case 0: indicator = nvgRGBAf(1, 0, 0, ui.pulse); break;
    case 1: indicator = nvgRGBAf(1, 1, 0, ui.pulse); break;
    case 2: indicator = nvgRGBAf(0, 1, 0, ui.pulse); break;
    default: indicator = nvgRGBAf(0.4f, 0.4f, 0.4f, 1); break;
    }
    nvgBeginPath(ctx);
    nvgRoundedRect(ctx, b.left, b.top, 12, 12, 4);
    nvgFillColor(ctx, indicator);
    nvgFill(ctx);
    nvgRestore(ctx);
}

// Appends the part after three spaces (none before the first part); an empty part is skipped.
static void string_append_spaced(string_t* text, const char* part)
{
    if (!part || !part[0]) return;
    if (string_length(text) > 0) string_append_cstr(text, "   ");
    string_append_cstr(text, part);
}

void overlay_format_exposure(string_t* out, const char* shutterSpeed, const char* aperture, const char* iso,
                             const char* focalLength)
{
    string_clear(out);
    string_t part;
    string_init(&part);
    // Undecorated text goes in as it stands and null leaves the part empty, so it is skipped.
    // Decorate must be false for null, because the value is then passed to %s.
    auto add = [&](const char* value, bool decorate, const char* format) {
        string_clear(&part);
        if (decorate)
            string_appendf(&part, format, value);
        else if (value)
            string_append_cstr(&part, value);
        string_append_spaced(out, string_cstr(&part));
    };
    add(shutterSpeed, starts_with_digit(shutterSpeed), "%s sec");
    // A value that already carries its prefix does not start with a digit, so "5.6" becomes
    // "f/5.6" and "f/5.6" stays unchanged.
    add(aperture, starts_with_digit(aperture), "f/%s");
    add(iso, iso && iso[0], "ISO %s");
    add(focalLength, starts_with_digit(focalLength), "%s mm");
    string_free(&part);
}

void overlay_format_dimensions(string_t* out, uint32_t width, uint32_t height, ImageFormat format)
{
    string_clear(out);
    const string_t* name = ImageFormat_to_string(format);
    string_appendf(out, "%u x %u %s", width, height, name ? string_cstr(name) : "Unknown");
}

bool gpunanovg_histogram_clips(const histogramdata_t& histogram)
{
    for (const histogramchannel_t* channel : {&histogram.luminance, &histogram.red, &histogram.green, &histogram.blue}) {
        // Walks inwards from both ends at once: bin 0 is paired with the last bin and bin 6 with
        // the one six before it. A single non-zero value is enough.
        for (uint32_t bin = 0; bin <= 6; ++bin)
            if (channel->values[bin] > 0.0f || channel->values[HISTOGRAM_NUM_BINS - 1 - bin] > 0.0f)
                return true;
    }
    return false;
}
