// What the four context menus share. A menu never acts itself: its entries call command slots of the
// hub (qx::Actions) that its window gives it, looked up by name on the hub's own class, so that any
// hub, a recording one included, takes the commands. Before each showing a menu turns its table's
// selected rows into the hub's selection.
#pragma once

#include <QGenericArgument>
#include <QItemSelection>
#include <QMetaObject>
#include <QMetaType>
#include <QModelIndexList>
#include <QPoint>
#include <QString>
#include <QVariant>

#include <functional>

class QAction;
class QIcon;
class QMenu;
class QObject;

namespace qx {

// Adds an entry with its icon (none when the icon set is not loaded) and text, disabled, and connects
// its triggered signal to the hub's slot of that signature ("photoDownload()"). A hub without such a
// slot is logged and the entry does nothing.
QAction* addCommandEntry(QMenu* menu, QIcon* icon, const QString& text, QObject* hub, const char* slot);
// Adds a submenu with its icon and title; its entry starts disabled.
QMenu* addSubmenu(QMenu* menu, QIcon* icon, const QString& title);
// Calls a hub slot by name, directly, with no argument or with one of the named type (as the slot
// declares it); false when the hub has no such slot.
bool callCommand(QObject* hub, const char* name);
template <typename T>
bool callCommand(QObject* hub, const char* name, const char* typeName, const T& value)
{
    return QMetaObject::invokeMethod(hub, name, Qt::DirectConnection, QGenericArgument(typeName, &value));
}

// The rows a selection change names: every selected row of the selection model that sent it, or, for
// a direct call, column 0 of each row in `selected`, each row once.
QModelIndexList selectedRowsFrom(QObject* sender, const QItemSelection& selected);
// For an item view's context-menu request: hands the view's selected rows to `select` (which sets the
// hub's selection and evaluates the entries), then pops the menu up at the point of the view's
// viewport, without a nested event loop: the drawing windows open menus from inside a frame, where an
// inner loop would paint again. Nothing when the sender is not an item view.
void popupForView(QMenu* menu, QObject* sender, const QPoint& pos,
                  const std::function<void(const QModelIndexList&)>& select);

// The value that an entry's data holds: the type itself, else Qt's conversion, else the fallback.
template <typename T>
T variantValue(const QVariant& value, T fallback)
{
    if (value.metaType() == QMetaType::fromType<T>())
        return value.value<T>();
    T out = fallback;
    if (value.isValid() && !QMetaType::convert(value.metaType(), value.constData(), QMetaType::fromType<T>(), &out))
        out = fallback;
    return out;
}

}  // namespace qx
