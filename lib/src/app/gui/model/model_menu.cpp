/*
 * Wires menu entries to hub slots that are found by name at run time, and turns a view's selection
 * into row indexes. addCommandEntry and addSubmenu build the menu once; at each request
 * popupForView passes the selected rows to the caller's function before it opens the menu, so the
 * entries are evaluated by the time they show.
 */
#include "app/gui/model/model_menu.h"

#include "qx/core/log.h"

#include <QAbstractItemView>
#include <QAction>
#include <QIcon>
#include <QItemSelectionModel>
#include <QMenu>
#include <QSet>

namespace qx {

QAction* addCommandEntry(QMenu* menu, QIcon* icon, const QString& text, QObject* hub, const char* slot)
{
    QAction* action = icon ? new QAction(*icon, text, menu) : new QAction(text, menu);
    menu->addAction(action);
    action->setEnabled(false);
    const QMetaObject* hubClass = hub->metaObject();
    // Normalizing removes spare blanks, so the given text matches the form in which the
    // meta-object stores signatures.
    const int index = hubClass->indexOfSlot(QMetaObject::normalizedSignature(slot).constData());
    const int triggered = action->metaObject()->indexOfSignal("triggered()");
    // The index is tested first, so a missing slot is logged without trying to connect.
    if (index < 0 || !QObject::connect(action, action->metaObject()->method(triggered), hub, hubClass->method(index)))
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "menu entry without its command: %s", slot);
    return action;
}

QMenu* addSubmenu(QMenu* menu, QIcon* icon, const QString& title)
{
    QMenu* submenu = new QMenu(title, menu);
    QAction* entry = menu->addMenu(submenu);
    if (icon)
        entry->setIcon(*icon);
    entry->setEnabled(false);
    return submenu;
}

bool callCommand(QObject* hub, const char* name)
{
    return QMetaObject::invokeMethod(hub, name, Qt::DirectConnection);
}

QModelIndexList selectedRowsFrom(QObject* sender, const QItemSelection& selected)
{
    if (auto* selectionModel = qobject_cast<QItemSelectionModel*>(sender))
        return selectionModel->selectedRows(0);
    QSet<QModelIndex> rows;
    // Three selected cells of row 4 all become the index of row 4, column 0, which the set keeps
    // once. The set has no defined order, so neither has the result.
    for (const QModelIndex& index : selected.indexes())
        rows.insert(index.column() == 0 ? index : index.sibling(index.row(), 0));
    return QModelIndexList(rows.begin(), rows.end());
}

void popupForView(QMenu* menu, QObject* sender, const QPoint& pos,
                  const std::function<void(const QModelIndexList&)>& select)
{
    auto* view = qobject_cast<QAbstractItemView*>(sender);
    if (!view)
        return;
    // A view without a selection model still calls select, with an empty list.
    select(view->selectionModel() ? view->selectionModel()->selectedRows(0) : QModelIndexList());
    menu->popup(view->viewport()->mapToGlobal(pos));
}

}  // namespace qx
