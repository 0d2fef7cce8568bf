#include "app/gui/widget/widget_dbwindow.h"

#include "app/options.h"

#include <QAction>
#include <QByteArray>
#include <QComboBox>
#include <QEvent>
#include <QHeaderView>
#include <QMenu>
#include <QTableView>
#include <QToolButton>
#include <QWidgetAction>

namespace qx {

void setup_db_table(QTableView* table, int sortColumn)
{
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
    explicit ColumnFitter(QTableView* table) : QObject(table), m_table(table)
    {
        table->installEventFilter(this);
        table->horizontalHeader()->viewport()->installEventFilter(this);
        if (QAbstractItemModel* model = table->model()) {
            connect(model, &QAbstractItemModel::rowsInserted, this, &ColumnFitter::fit);
            connect(model, &QAbstractItemModel::modelReset, this, &ColumnFitter::fit);
        }
    }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (watched == m_table && event->type() == QEvent::Show)
            fit();
        else if (watched != m_table && event->type() == QEvent::MouseButtonPress)
            m_userTookOver = true;
        return false;
    }

private:
    void fit()
    {
        if (!m_userTookOver && m_table->isVisible() && m_table->model() && m_table->model()->rowCount() > 0)
            m_table->resizeColumnsToContents();
    }

    QTableView* m_table;
    bool m_userTookOver = false;
};

}  // namespace

void fit_columns_to_content(QTableView* table)
{
    if (table)
        new ColumnFitter(table);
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

}  // namespace qx
