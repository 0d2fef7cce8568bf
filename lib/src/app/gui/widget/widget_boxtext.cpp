/*
 * Measures the text at the origin first, then shifts the drawing origin so that the chosen corner
 * of the text lands on the given point.
 */
#include "app/gui/widget/widget_boxtext.h"

#include "app/gui/gpu/gpu_gpu.h"
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_vg.h"

namespace qx {

void draw_box_text(NVGcontext* vg, const gpu_t& gpu, float x, float y, BoxCorner corner, const char* text)
{
    if (!vg || !text || !text[0])
        return;
    constexpr float breakWidth = 1000.0f;
    nvgSave(vg);
    nvgFontFaceId(vg, gpu.font_sans);
    nvgFontSize(vg, 12.0f);
    nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
    const Rect2 b = gpunanovg_textbox_bounds(vg, vec2_t{0.0f, 0.0f}, breakWidth, text);
    if (corner == BoxCorner_TopRight)
        x -= b.width();
    if (corner == BoxCorner_BottomLeft)
        y -= b.height();
    nvgTranslate(vg, x, y);
    nvgBeginPath(vg);
    // The box reaches 4 units beyond the text on all sides, so (x, y) marks a corner of the text,
    // not of the box.
    nvgRoundedRect(vg, b.left - 4.0f, b.top - 4.0f, b.width() + 8.0f, b.height() + 8.0f, 4.0f);
    nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
    nvgFill(vg);
    nvgFillColor(vg, nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f));
    nvgTextBox(vg, 0.0f, 0.0f, breakWidth, text, nullptr);
    nvgRestore(vg);
}

}  // namespace qx
