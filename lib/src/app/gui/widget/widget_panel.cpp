#include "app/gui/widget/widget_panel.h"

#include "app/appcontext.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"

#include "qx/core/log.h"

#include <QCoreApplication>
#include <QMetaMethod>
#include <QWidget>

namespace qx {

GUIApplication* panel_application()
{
    return qobject_cast<GUIApplication*>(QCoreApplication::instance());
}

Options* panel_options()
{
    return gblCtx ? AppContext().options() : nullptr;
}

grid_t* panel_grid()
{
    return gblCtx ? &AppContext().grid() : nullptr;
}

Actions* panel_actions(Actions* given)
{
    if (given)
        return given;
    GUIApplication* app = panel_application();
    return app ? app->actions() : nullptr;
}

bool connect_action(QObject* sender, const char* signal, QObject* actions, const char* slot)
{
    const bool found = sender && actions && actions->metaObject()->indexOfSlot(slot) >= 0;
    qx_ASSERT(found);
    if (!found)
        return false;
    const QMetaObject* meta = actions->metaObject();
    const QMetaMethod method = meta->method(meta->indexOfSlot(slot));
    // SIGNAL() texts carry a leading code digit that QMetaObject lookups do not take.
    const QByteArray signature = QMetaObject::normalizedSignature(signal + 1);
    const int signalIndex = sender->metaObject()->indexOfSignal(signature.constData());
    qx_ASSERT(signalIndex >= 0);
    if (signalIndex < 0)
        return false;
    return bool(QObject::connect(sender, sender->metaObject()->method(signalIndex), actions, method));
}

void set_enabled_if_changed(QWidget* widget, bool enabled)
{
    if (widget && widget->isEnabled() != enabled)
        widget->setEnabled(enabled);
}

void set_visible_if_changed(QWidget* widget, bool visible)
{
    if (widget && widget->isHidden() == visible)
        widget->setVisible(visible);
}

void set_tab_chain(const std::vector<QWidget*>& order)
{
    for (size_t i = 1; i < order.size(); i++)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

}  // namespace qx
