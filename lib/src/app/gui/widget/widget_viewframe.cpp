/*
 * Builds the two-part form used by drawing windows and draws a text label on a dark box into a
 * NanoVG frame. The toolbar has to be made first, because it installs the outer layout that the
 * content frame is then added to.
 */
#include "app/gui/widget/widget_viewframe.h"

#include "app/gui/gpu/gpu_gpu.h"
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_vg.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/widget/widget_panel.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QVBoxLayout>

namespace qx {

QHBoxLayout* make_view_toolbar(QWidget* form)
{
    QVBoxLayout* verticalLayout = new QVBoxLayout(form);
    verticalLayout->setObjectName("verticalLayout");
    verticalLayout->setSpacing(0);
    verticalLayout->setContentsMargins(0, 0, 0, 0);
    QHBoxLayout* horizontalLayout = new QHBoxLayout;
    horizontalLayout->setObjectName("horizontalLayout");
    horizontalLayout->setSpacing(6);
    horizontalLayout->setContentsMargins(6, 6, 6, 6);
    verticalLayout->addLayout(horizontalLayout);
    return horizontalLayout;
}

QFrame* make_view_content(QWidget* form, NanoVGWidget* drawing)
{
    QFrame* frame = named<QFrame>(form, "frameContent");
    frame->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
    frame->setLineWidth(0);
    // With no box layout on the form the frame is still created and returned, but nothing places
    // it.
    if (QBoxLayout* outer = qobject_cast<QBoxLayout*>(form->layout()))
        outer->addWidget(frame);
    QVBoxLayout* content = new QVBoxLayout(frame);
    content->setSpacing(0);
    content->setContentsMargins(0, 0, 0, 0);
    if (drawing)
        content->addWidget(drawing);
    return frame;
}

void draw_box_text(NVGcontext* vg, const gpu_t& gpu, float x, float y, BoxCorner corner, const char* text)
{
    if (!vg || !text || !text[0])
        return;
    constexpr float breakWidth = 1000.0f;
    nvgSave(vg);
    nvgFontFaceId(vg, gpu.font_sans);
    nvgFontSize(vg, 12.0f);
    nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
    // Measured at the origin and after the font is set, since the bounds depend on the current
    // font, size and alignment. For a text 80 wide at x = 200, the top right corner moves x to
    // 120.
    const Rect2 b = gpunanovg_textbox_bounds(vg, vec2_t{0.0f, 0.0f}, breakWidth, text);
    if (corner == BoxCorner_TopRight)
        x -= b.width();
    if (corner == BoxCorner_BottomLeft)
        y -= b.height();
    nvgTranslate(vg, x, y);
    nvgBeginPath(vg);
    // The box reaches 4 units past the text on each side, so the given corner is that of the text,
    // not of the box.
    nvgRoundedRect(vg, b.left - 4.0f, b.top - 4.0f, b.width() + 8.0f, b.height() + 8.0f, 4.0f);
    nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
    nvgFill(vg);
    nvgFillColor(vg, nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f));
    nvgTextBox(vg, 0.0f, 0.0f, breakWidth, text, nullptr);
    nvgRestore(vg);
}

}  // namespace qx
