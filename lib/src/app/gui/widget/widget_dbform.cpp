/*
 * Helps info panels show text and photos in whatever room they get. InfoLabel paints through
 * shownText, and its tool tip asks the same function, so the two agree on whether text is cut.
 * dbform_draw_photo works in two passes: the catalogue's size and orientation choose a texture,
 * then the loaded texture's own info settles the final rectangle. The menu and frame helpers only
 * wire widgets together.
 */
#include "app/gui/widget/widget_dbform.h"

#include "app/gui/gpu/gpu_gpu.h"
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_texture.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gpu/gpu_uistate.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_actions.h"
#include "app/gui/widget/widget_panel.h"
#include "app/options.h"
#include "qx/db/records.h"

#include <QHelpEvent>
#include <QMenu>
#include <QPainter>
#include <QPushButton>
#include <QStyle>
#include <QToolTip>
#include <QVBoxLayout>

#include <algorithm>

namespace qx {

InfoLabel::InfoLabel(const QString& text, QWidget* parent) : QLabel(text, parent)
{
    setTextFormat(Qt::PlainText);
}

QRect InfoLabel::textRect() const
{
    // QLabel's margin lies inside the contents rectangle and counts on both sides: 100 pixels with
    // a margin of 2 leave 96 for text.
    const int m = margin();
    return contentsRect().adjusted(m, m, -m, -m);
}

QString InfoLabel::shownText() const
{
    // One line: a name with line breaks in it would otherwise ask for rows the panel has not got.
    QString line = text();
    for (QChar& c : line)
        if (c == u'\n' || c == u'\r' || c == QChar::LineSeparator || c == QChar::ParagraphSeparator)
            c = u' ';
    const QFontMetrics metrics = fontMetrics();
    const int width = textRect().width();
    if (metrics.horizontalAdvance(line) <= width)
        return line;
    return m_elider ? m_elider(line, metrics, width) : metrics.elidedText(line, Qt::ElideMiddle, width);
}

QSize InfoLabel::sizeHint() const
{
    // Room for a short name, whatever the text: the panel's share of the window is the layout's to give.
    const QMargins margins = contentsMargins();
    const int m = 2 * margin();
    return QSize(fontMetrics().averageCharWidth() * 16 + margins.left() + margins.right() + m,
                 fontMetrics().height() + margins.top() + margins.bottom() + m);
}

QSize InfoLabel::minimumSizeHint() const
{
    const QSize hint = sizeHint();
    // With an average character of 7 pixels and no margins the hint is 112 wide and this minimum
    // 28; the height is kept, so a squeezed label still has its full line.
    return QSize(std::min(hint.width(), fontMetrics().averageCharWidth() * 4), hint.height());
}

void InfoLabel::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // QLabel's own painting is replaced altogether, so the frame has to be drawn here.
    drawFrame(&painter);
    const Qt::Alignment align = QStyle::visualAlignment(layoutDirection(), alignment());
    style()->drawItemText(&painter, textRect(), int(align), palette(), isEnabled(), shownText(), foregroundRole());
}

bool InfoLabel::event(QEvent* event)
{
    // The whole text as the tool tip while the label shows it cut; a tool tip of its own wins.
    if (event->type() == QEvent::ToolTip && toolTip().isEmpty()) {
        auto* help = static_cast<QHelpEvent*>(event);
        // A text with line breaks counts as cut even when it fits, since shownText returns it with
        // spaces.
        if (!text().isEmpty() && shownText() != text())
            QToolTip::showText(help->globalPos(), text(), this);
        else
            QToolTip::hideText();
        return true;
    }
    return QLabel::event(event);
}

void dbform_command_menu(QPushButton* button, Actions* actions,
                         std::initializer_list<std::pair<QString, void (Actions::*)()>> entries, QWidget* owner)
{
    // Neither setMenu nor addAction takes ownership, so owner is the parent that deletes the menu
    // and its actions.
    auto* menu = new QMenu(owner);
    for (const auto& entry : entries) {
        auto* action = new QAction(entry.first, owner);
        QObject::connect(action, &QAction::triggered, actions, entry.second);
        menu->addAction(action);
    }
    button->setMenu(menu);
}

void dbform_fill_frame(QWidget* frame, QWidget* content)
{
    auto* layout = new QVBoxLayout(frame);
    layout->setSpacing(0);
    layout->setContentsMargins(0, 0, 0, 0);
    // addWidget makes the frame the parent of content; when it is skipped, content keeps the
    // parent it had.
    if (drawing_supported())
        layout->addWidget(content);
}

gpuphoto_t* dbform_draw_photo(gpu_t* gpu, gpuview_t* view, const UIState* ui, const PhotoRecord& photo,
                              const CameraMetadataRecord& metadata, Rect2* photoRect, bool* drawn,
                              Orientation* shown)
{
    *drawn = false;
    gpuphoto_t* gp = photo.id.isValid() ? gputracker_photo(gpu_get_tracker(*gpu), photo.id) : nullptr;
    // On this return photoRect and shown are left as they were.
    if (!gp)
        return nullptr;
    const Options* options = panel_options();
    const bool applyPhoto = options && options->preview.applyPhotoRotation;
    const bool applyCamera = options && options->preview.applyCameraRotation;
    const Rect2 viewRect(ui->width, ui->height);
    auto fitted = [&](const imageinfo_t* info, uint32_t w, uint32_t h, Orientation& orientation) {
        orientation = compute_display_orientation(info, photo, metadata, applyPhoto, applyCamera, false);
        // A quarter turn exchanges the sides before fitting: 6000 x 4000 is fitted as 4000 x 6000,
        // so in a 900 x 600 view it comes out 400 x 600.
        const bool swap = orientation_swaps_axes(orientation);
        return Rect2(float(swap ? h : w), float(swap ? w : h)).fitInto(viewRect);
    };
    Orientation orientation = ORIENTATION_None;
    *photoRect = fitted(nullptr, photo.width, photo.height, orientation);
    gputexture_t* texture = gpuphoto_texture_for_rect(*gp, *photoRect, orientation);
    // Until the texture is loaded the caller gets the rectangle from the catalogue's size, and
    // shown stays unwritten.
    if (!texture || !gputexture_is_loaded(*texture))
        return gp;
    gpuview_use_texture(*view, texture);
    gputexture_touch(*texture);
    *photoRect = fitted(&texture->info, texture->info.width, texture->info.height, orientation);
    // The orientation was recomputed together with the rectangle just above, so the picture, its
    // place and *shown agree.
    gpunanovg_draw_texture(static_cast<NVGcontext*>(gpu->nanovg_ctx), *texture, Rect2(1.0f, 1.0f), *photoRect,
                           orientation, 1.0f);
    *drawn = true;
    if (shown)
        *shown = orientation;
    return gp;
}

}  // namespace qx
