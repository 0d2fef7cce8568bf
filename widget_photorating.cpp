/*
 * Shows and edits a photo rating of 0 to 5 in two ways: a row of clickable stars, and an item-view
 * delegate with a drop-down. The star widget paints from its stored rating and the hovered star,
 * but a click only emits the wanted rating; the display follows once setRating is called. The
 * delegate fills its combo box from the model and writes the choice back when the user picks an
 * entry.
 */
#include "app/gui/widget/widget_photorating.h"

#include <QComboBox>
#include <QMouseEvent>
#include <QPainter>

namespace qx {

namespace {
const QColor k_gold(255, 217, 51);
}

PhotoRatingWidget::PhotoRatingWidget(QWidget* parent) : QWidget(parent)
{
    // Without tracking, move events arrive only while a button is held, and the hover preview
    // would not work.
    setMouseTracking(true);
    setCursor(Qt::PointingHandCursor);
}

PhotoRatingWidget::~PhotoRatingWidget() = default;

void PhotoRatingWidget::setRating(int rating)
{
    const int value = static_cast<unsigned>(rating) > 5u ? 5 : rating;
    if (value == m_rating)
        return;
    m_rating = value;
    update();
}

int PhotoRatingWidget::starHeight() const
{
    return static_cast<int>(QFontMetrics(font()).height() * 1.1);
}

// Cells are half-open, so a shared edge belongs to the star on its right: with w = 20, x = 40
// gives 2 and x = 100 gives -1.
int PhotoRatingWidget::starIndexAt(const QPoint& point) const
{
    if (point.y() < 0 || point.y() >= height())
        return -1;
    const int w = starWidth();
    for (int i = 0; i < 5; ++i)
        if (i * w <= point.x() && point.x() < (i + 1) * w)
            return i;
    return -1;
}

QSize PhotoRatingWidget::sizeHint() const
{
    return QSize(5 * starWidth(), starHeight());
}

void PhotoRatingWidget::mouseReleaseEvent(QMouseEvent* event)
{
    if (event->button() != Qt::LeftButton)
        return;
    const int i = starIndexAt(event->position().toPoint());
    // Clicking the star that equals the current rating clears it: at rating 3, the third star (i =
    // 2) emits 0.
    if (i >= 0)
        emit ratingClicked(i + 1 == m_rating ? 0 : i + 1);
}

void PhotoRatingWidget::mouseMoveEvent(QMouseEvent* event)
{
    const int i = starIndexAt(event->position().toPoint());
    if (i != m_hoverIndex) {
        m_hoverIndex = i;
        update();
    }
}

void PhotoRatingWidget::leaveEvent(QEvent*)
{
    if (m_hoverIndex != -1) {
        m_hoverIndex = -1;
        update();
    }
}

void PhotoRatingWidget::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    painter.setRenderHint(QPainter::TextAntialiasing, true);
    QFont font = painter.font();
    font.setPointSizeF(font.pointSizeF() * 1.1);
    painter.setFont(font);
    const bool hovering = m_hoverIndex >= 0;
    // Hover overrides the rating: at rating 4 with the second star hovered, two gold stars and
    // three hollow ones are drawn.
    const int count = hovering ? m_hoverIndex + 1 : m_rating;
    const QColor text = palette().color(QPalette::WindowText);
    const int w = starWidth(), h = starHeight();
    for (int i = 0; i < 5; ++i) {
        painter.setPen(hovering && i < count ? k_gold : text);
        painter.drawText(QRect(i * w, 0, w, h), Qt::AlignLeft | Qt::AlignVCenter,
                         i < count ? QStringLiteral("\u2605") : QStringLiteral("\u2606"));
    }
}

PhotoRatingDelegate::PhotoRatingDelegate(QObject* parent) : QStyledItemDelegate(parent) {}

PhotoRatingDelegate::~PhotoRatingDelegate() = default;

QWidget* PhotoRatingDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
    auto* combo = new QComboBox(parent);
    combo->addItem(tr("Clear"), 0);
    for (int i = 1; i <= 5; ++i)
        combo->addItem(QString::number(i), i);
    // activated fires on a user's choice, not on setCurrentIndex, so filling the editor doesn't
    // close it.
    connect(combo, &QComboBox::activated, this, &PhotoRatingDelegate::closeWidgetEditor);
    return combo;
}

void PhotoRatingDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (!combo)
        return;
    const int rating = std::clamp(index.data(Qt::EditRole).toInt(), 0, 5);
    // Row number equals rating because "Clear" is row 0; reordering the items would break this.
    combo->setCurrentIndex(rating);
    combo->showPopup();
}

void PhotoRatingDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (!combo)
        return;
    model->setData(index, combo->currentData(Qt::UserRole), Qt::EditRole);
}

void PhotoRatingDelegate::closeWidgetEditor()
{
    QWidget* editor = qobject_cast<QWidget*>(sender());
    // Commit comes before close, while the editor still holds the choice setModelData reads.
    emit commitData(editor);
    emit closeEditor(editor, QAbstractItemDelegate::NoHint);
}

}  // namespace qx
