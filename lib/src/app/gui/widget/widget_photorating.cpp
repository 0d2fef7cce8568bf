#include "app/gui/widget/widget_photorating.h"

#include <QAbstractItemView>
#include <QComboBox>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QTimer>

#include <algorithm>

namespace qx {

namespace {
const QColor k_gold(255, 217, 51);
}

PhotoRatingWidget::PhotoRatingWidget(QWidget* parent) : QWidget(parent)
{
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

// The editor is a drop-down that opens at once. Only a choice in its list (a click on an item, Return on
// the highlighted one) writes a rating: the list closed any other way (Escape, a click beside it) ends
// the edit with the rating as it was, and the closed box takes no key or wheel turn that would pick an
// item by itself (a closed combo box "activates" the item Up, Down, Home, End or a typed digit moves
// to, which wrote a rating nobody chose while the photographer moved around the table).
namespace {

const char k_chosen[] = "qxRatingChosen";

class RatingEditorGuard : public QObject {
public:
    RatingEditorGuard(QComboBox* combo, PhotoRatingDelegate* delegate) : QObject(combo), m_combo(combo), m_delegate(delegate)
    {
        combo->installEventFilter(this);
        combo->view()->window()->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_combo)
            return closedBoxEvent(event);
        if (event->type() == QEvent::Hide) {
            // A choice hides the list first and is reported right after, in the same event: look once
            // the event is over.
            QPointer<QComboBox> combo = m_combo;
            QPointer<PhotoRatingDelegate> delegate = m_delegate;
            QTimer::singleShot(0, combo, [combo, delegate]() {
                if (combo && delegate && !combo->property(k_chosen).toBool() && !combo->view()->isVisible())
                    emit delegate->closeEditor(combo, QAbstractItemDelegate::RevertModelCache);
            });
        }
        return false;
    }

private:
    bool closedBoxEvent(QEvent* event) const
    {
        if (event->type() == QEvent::Wheel)
            return true;
        if (event->type() != QEvent::KeyPress)
            return false;
        const auto* key = static_cast<const QKeyEvent*>(event);
        switch (key->key()) {
        case Qt::Key_Up:
        case Qt::Key_Down:
            // Alt+Up and Alt+Down open and close the list, as F4 does.
            return !(key->modifiers() & Qt::AltModifier);
        case Qt::Key_Home:
        case Qt::Key_End:
        case Qt::Key_PageUp:
        case Qt::Key_PageDown:
            return true;
        default:
            // A typed character picks the item it starts.
            return !key->text().isEmpty() && key->text().at(0).isPrint() && key->key() != Qt::Key_Space;
        }
    }

    QComboBox* m_combo;
    QPointer<PhotoRatingDelegate> m_delegate;
};

}  // namespace

QWidget* PhotoRatingDelegate::createEditor(QWidget* parent, const QStyleOptionViewItem&, const QModelIndex&) const
{
    auto* combo = new QComboBox(parent);
    combo->addItem(tr("Clear"), 0);
    for (int i = 1; i <= 5; ++i)
        combo->addItem(QString::number(i), i);
    new RatingEditorGuard(combo, const_cast<PhotoRatingDelegate*>(this));
    connect(combo, &QComboBox::activated, this, &PhotoRatingDelegate::closeWidgetEditor);
    return combo;
}

void PhotoRatingDelegate::setEditorData(QWidget* editor, const QModelIndex& index) const
{
    auto* combo = qobject_cast<QComboBox*>(editor);
    if (!combo)
        return;
    // A row updated while the list is open (a photo downloaded meanwhile) leaves the highlight where
    // the photographer moved it.
    if (combo->view()->isVisible())
        return;
    combo->setCurrentIndex(std::clamp(index.data(Qt::EditRole).toInt(), 0, 5));
    combo->showPopup();
}

void PhotoRatingDelegate::setModelData(QWidget* editor, QAbstractItemModel* model, const QModelIndex& index) const
{
    auto* combo = qobject_cast<QComboBox*>(editor);
    // The editor also commits when it loses the focus: nothing was chosen, nothing is written.
    if (!combo || !combo->property(k_chosen).toBool())
        return;
    const QVariant rating = combo->currentData(Qt::UserRole);
    if (rating != index.data(Qt::EditRole))
        model->setData(index, rating, Qt::EditRole);
}

void PhotoRatingDelegate::closeWidgetEditor()
{
    QWidget* editor = qobject_cast<QWidget*>(sender());
    // The closed box takes no key that picks an item, so whatever activates it is a choice in its list.
    editor->setProperty(k_chosen, true);
    emit commitData(editor);
    emit closeEditor(editor, QAbstractItemDelegate::NoHint);
}

}  // namespace qx
