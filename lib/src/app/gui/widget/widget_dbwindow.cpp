#include "app/gui/widget/widget_dbwindow.h"

#include "app/options.h"

#include <QAbstractSpinBox>
#include <QAction>
#include <QApplication>
#include <QByteArray>
#include <QChildEvent>
#include <QComboBox>
#include <QElapsedTimer>
#include <QEvent>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenu>
#include <QTableView>
#include <QTimer>
#include <QToolButton>
#include <QWidgetAction>

#include <algorithm>
#include <utility>
#include <vector>

namespace qx {

namespace {

// Marks on the objects already watched (the classes below are plain QObjects, which findChild cannot
// tell apart).
const char k_editorWatch[] = "qxEditorWatch";
const char k_wholeText[] = "qxWholeTextOnOpen";

// A text editor of a table cell opens with its whole text selected, however it was opened, so that what
// is typed replaces the value. Opened by a click, the click's second half is a double-click inside the
// new line edit, which would select the word under the pointer ("Z 6 II" renamed "Z Left II"); opened
// by a double-click, the view hands that double-click on to the editor. Mouse presses the opening
// brought (the one handed on, and a double-click within the double-click time) select everything
// instead; later clicks place the cursor as usual.
class WholeTextOnOpen : public QObject {
public:
    explicit WholeTextOnOpen(QLineEdit* field) : QObject(field), m_field(field), m_openedWith(field->text())
    {
        m_opened.start();
        field->installEventFilter(this);
        QTimer::singleShot(0, this, [this]() {
            m_opening = false;
            // Opened by typing, the typed key already replaced the text and typing goes on after it.
            if (m_field->text() == m_openedWith)
                m_field->selectAll();
        });
    }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        switch (event->type()) {
        case QEvent::MouseButtonPress:
        case QEvent::MouseButtonDblClick:
            if (m_opening || (event->type() == QEvent::MouseButtonDblClick &&
                              m_opened.elapsed() < QApplication::doubleClickInterval())) {
                m_held = true;
                m_field->selectAll();
                return true;
            }
            return false;
        case QEvent::MouseMove:
            return m_held;
        case QEvent::MouseButtonRelease:
            if (m_held) {
                m_held = false;
                return true;
            }
            return false;
        default:
            return false;
        }
    }

private:
    QLineEdit* m_field;
    QString m_openedWith;
    QElapsedTimer m_opened;
    bool m_opening = true;
    bool m_held = false;
};

// Watches a table's viewport for the editors the table opens in it: a new child is looked at on its
// first event as a whole widget (its polish or show, which come before the view hands the opening
// event on), when it can be told a text editor.
class EditorWatch : public QObject {
public:
    explicit EditorWatch(QTableView* table) : QObject(table), m_viewport(table->viewport())
    {
        m_viewport->installEventFilter(this);
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_viewport) {
            if (event->type() == QEvent::ChildAdded)
                static_cast<QChildEvent*>(event)->child()->installEventFilter(this);
            return false;
        }
        if (event->type() != QEvent::Polish && event->type() != QEvent::Show)
            return false;
        watched->removeEventFilter(this);
        auto* field = qobject_cast<QLineEdit*>(watched);
        if (auto* box = qobject_cast<QAbstractSpinBox*>(watched))
            field = box->findChild<QLineEdit*>();
        if (field && !field->property(k_wholeText).toBool()) {
            field->setProperty(k_wholeText, true);
            new WholeTextOnOpen(field);
        }
        return false;
    }

private:
    QObject* m_viewport;
};

}  // namespace

void setup_db_table(QTableView* table, int sortColumn)
{
    if (!table->property(k_editorWatch).toBool()) {
        table->setProperty(k_editorWatch, true);
        new EditorWatch(table);
    }
    table->setSortingEnabled(true);
    table->sortByColumn(sortColumn, Qt::AscendingOrder);
    table->verticalHeader()->hide();
    table->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    table->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    table->setHorizontalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    table->setAlternatingRowColors(true);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    table->setSelectionMode(QAbstractItemView::ExtendedSelection);
}

void restore_header_state(QHeaderView* header, const OptionBytes& state)
{
    if (state.num_bytes > 0)
        header->restoreState(QByteArray(reinterpret_cast<const char*>(state.ptr), qsizetype(state.num_bytes)));
    header->setSectionsMovable(true);
    header->setStretchLastSection(true);
    header->setSectionResizeMode(QHeaderView::Interactive);
}

namespace {

class ColumnFitter : public QObject {
public:
    ColumnFitter(QTableView* table, int keepVisible)
        : QObject(table), m_table(table), m_tableObject(table), m_viewport(table->viewport()),
          m_headerViewport(table->horizontalHeader()->viewport()), m_keep(keepVisible)
    {
        table->installEventFilter(this);
        table->viewport()->installEventFilter(this);
        table->horizontalHeader()->viewport()->installEventFilter(this);
        if (QAbstractItemModel* model = table->model()) {
            connect(model, &QAbstractItemModel::rowsInserted, this, &ColumnFitter::fit);
            connect(model, &QAbstractItemModel::modelReset, this, &ColumnFitter::fit);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        // The viewport's own resize: the table's comes before its viewport has the new width. The watched
        // objects are compared with pointers taken at construction: events still arrive while the table is
        // being destroyed (its children go last), when the table itself must not be called.
        const QEvent::Type type = event->type();
        if ((watched == m_tableObject && type == QEvent::Show) || (watched == m_viewport && type == QEvent::Resize))
            fit();
        else if (watched == m_headerViewport && type == QEvent::MouseButtonPress)
            m_userTookOver = true;
        return false;
    }

private:
    void fit()
    {
        if (!m_userTookOver && m_table->isVisible() && m_table->model() && m_table->model()->rowCount() > 0) {
            m_table->resizeColumnsToContents();
            keepInView();
        }
    }

    // When the kept column ends past the viewport's right edge, the columns left of it give up width,
    // the widest first and none below a few characters (their texts are elided), until it ends inside.
    void keepInView()
    {
        QHeaderView* header = m_table->horizontalHeader();
        if (m_keep < 0 || m_keep >= header->count() || header->isSectionHidden(m_keep))
            return;
        const int excess = header->sectionPosition(m_keep) + header->sectionSize(m_keep) - m_table->viewport()->width();
        if (excess <= 0)
            return;
        const int floor = std::max(header->minimumSectionSize(), m_table->fontMetrics().horizontalAdvance(QStringLiteral("MMMM")));
        QList<int> left;
        int widest = 0;
        for (int c = 0; c < header->count(); ++c) {
            if (c != m_keep && !header->isSectionHidden(c) && header->visualIndex(c) < header->visualIndex(m_keep)) {
                left.append(c);
                widest = std::max(widest, header->sectionSize(c));
            }
        }
        // The lowest cap on the left columns that frees the excess (or the floor, when nothing does).
        int cap = widest;
        auto freed = [&](int limit) {
            int sum = 0;
            for (int c : left)
                sum += std::max(0, header->sectionSize(c) - limit);
            return sum;
        };
        while (cap > floor && freed(cap) < excess)
            --cap;
        for (int c : left)
            if (header->sectionSize(c) > cap)
                header->resizeSection(c, cap);
    }

    QTableView* m_table;
    const QObject* m_tableObject;
    const QObject* m_viewport;
    const QObject* m_headerViewport;
    int m_keep;
    bool m_userTookOver = false;
};

}  // namespace

void fit_columns_to_content(QTableView* table, int keepVisible)
{
    if (!table)
        return;
    // A column narrowed by the fitter elides its texts on one line; wrapped, "Z 6 II" would break into
    // two cramped lines in a row one line high.
    table->setWordWrap(false);
    table->setTextElideMode(Qt::ElideRight);
    new ColumnFitter(table, keepVisible);
}

void save_header_state(const QHeaderView* header, OptionBytes& state)
{
    const QByteArray bytes = header->saveState();
    buffer_set(state, bytes.constData(), uint64_t(bytes.size()));
}

QMenu* make_column_chooser(const QStringList& names, const QHeaderView* header, QObject* receiver, const char* slot)
{
    // Owned by the window, so it goes with it.
    auto* menu = new QMenu(qobject_cast<QWidget*>(receiver));
    for (int column = 0; column < names.size(); ++column) {
        QAction* entry = menu->addAction(names[column]);
        entry->setCheckable(true);
        entry->setData(column);
        entry->setChecked(!header->isSectionHidden(column));
        QObject::connect(entry, SIGNAL(toggled(bool)), receiver, slot);
    }
    return menu;
}

int column_of_sender(const QObject* sender)
{
    const auto* entry = qobject_cast<const QAction*>(sender);
    return entry ? entry->data().toInt() : -1;
}

void set_current_text(QComboBox* combo, const QString& text)
{
    const int index = combo->findText(text, Qt::MatchExactly | Qt::MatchCaseSensitive);
    if (index >= 0)
        combo->setCurrentIndex(index);
}

void attach_options_popup(QToolButton* button, QWidget* panel, QWidget* owner)
{
    auto* action = new QWidgetAction(owner);
    action->setDefaultWidget(panel);
    auto* menu = new QMenu(owner);
    menu->addAction(action);
    button->setMenu(menu);
    button->setPopupMode(QToolButton::InstantPopup);
}

FlowLayout::FlowLayout(QWidget* parent, int spacing) : QLayout(parent)
{
    setSpacing(spacing);
}

FlowLayout::~FlowLayout()
{
    while (QLayoutItem* item = takeAt(0))
        delete item;
}

void FlowLayout::addItem(QLayoutItem* item)
{
    m_items.append(item);
    invalidate();
}

QLayoutItem* FlowLayout::takeAt(int index)
{
    if (index < 0 || index >= m_items.size())
        return nullptr;
    QLayoutItem* item = m_items.takeAt(index);
    invalidate();
    return item;
}

int FlowLayout::heightForWidth(int width) const
{
    return arrange(QRect(0, 0, width, 0), false);
}

QSize FlowLayout::sizeHint() const
{
    // All in the rows its width needs; a widget holding it asks no more width than its widest item.
    const int width = std::max(geometry().width(), minimumSize().width());
    return QSize(width, heightForWidth(width));
}

QSize FlowLayout::minimumSize() const
{
    QSize size;
    for (const QLayoutItem* item : m_items)
        if (!item->isEmpty())
            size = size.expandedTo(item->minimumSize());
    const QMargins m = contentsMargins();
    return size + QSize(m.left() + m.right(), m.top() + m.bottom());
}

void FlowLayout::setGeometry(const QRect& rect)
{
    QLayout::setGeometry(rect);
    arrange(rect, true);
}

int FlowLayout::arrange(const QRect& rect, bool place) const
{
    const QRect area = rect.marginsRemoved(contentsMargins());
    const QMargins m = contentsMargins();
    int top = area.top(), bottom = area.top();
    std::vector<std::pair<QLayoutItem*, QSize>> row;
    auto finishRow = [&]() {
        if (row.empty())
            return;
        int width = 0, height = 0;
        for (const auto& [item, size] : row) {
            width += size.width() + (width ? spacing() : 0);
            height = std::max(height, size.height());
        }
        if (place) {
            int x = area.right() + 1 - width;
            for (const auto& [item, size] : row) {
                item->setGeometry(QRect(QPoint(std::max(x, area.left()), top + (height - size.height()) / 2), size));
                x += size.width() + spacing();
            }
        }
        bottom = top + height;
        top = bottom + spacing();
        row.clear();
    };
    int used = 0;
    for (QLayoutItem* item : m_items) {
        if (item->isEmpty())
            continue;
        const QSize size = item->sizeHint().boundedTo(QSize(area.width(), QWIDGETSIZE_MAX));
        if (!row.empty() && used + spacing() + size.width() > area.width()) {
            finishRow();
            used = 0;
        }
        used += (row.empty() ? 0 : spacing()) + size.width();
        row.emplace_back(item, size);
    }
    finishRow();
    return bottom - area.top() + m.top() + m.bottom();
}

}  // namespace qx
