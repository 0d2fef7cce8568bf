/*
 * Gives the docked panels null-tolerant access to the application, its options, grid and command
 * hub, along with widget helpers that mostly check first whether anything would change.
 * connect_action resolves both ends by text at run time, so a misspelled name shows up as an
 * assertion report and a false result, not as a build error. The filter cue and the menu helper
 * keep their state in dynamic properties of the widget, so a repeated call neither restyles the
 * button nor installs a second event filter.
 */
#include "app/gui/widget/widget_panel.h"

#include "app/appcontext.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"

#include "qx/core/log.h"

#include <QCoreApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMetaMethod>
#include <QMouseEvent>
#include <QStyle>
#include <QToolButton>
#include <QWidget>

namespace qx {

GUIApplication* panel_application()
{
    // The cast also gives null when the process runs a plain QCoreApplication, so callers have one
    // null test for both cases.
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
    // indexOfSlot compares text exactly, so the slot must already be in normalised form; the
    // signal is normalised below.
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
    // The connection handle converts to false when the parameter lists do not fit, so finding both
    // names is not yet enough for a true result.
    return bool(QObject::connect(sender, sender->metaObject()->method(signalIndex), actions, method));
}

void set_enabled_if_changed(QWidget* widget, bool enabled)
{
    if (widget && widget->isEnabled() != enabled)
        widget->setEnabled(enabled);
}

void set_visible_if_changed(QWidget* widget, bool visible)
{
    // isHidden is the widget's own flag. isVisible would also be false while a parent is hidden,
    // and a child of a closed panel would then be set again on each call.
    if (widget && widget->isHidden() == visible)
        widget->setVisible(visible);
}

void show_text_from_start(QLineEdit* field, const QString& text)
{
    // Setting an equal text again would drop the selection and the undo history of someone working
    // in the field.
    if (field->text() != text)
        field->setText(text);
    if (!field->hasFocus())
        field->setCursorPosition(0);
    field->setToolTip(text);
}

void set_filter_cue(QToolButton* button, const QString& toolTip, const QStringList& active)
{
    if (!button)
        return;
    const bool on = !active.isEmpty();
    if (button->property("filterActive").toBool() != on) {
        // A button that already has a style sheet keeps it, and then only the property changes.
        if (button->styleSheet().isEmpty())
            button->setStyleSheet(QStringLiteral(
                "QToolButton[filterActive=\"true\"] { background: #6b4f1a; border: 1px solid #f0b040; }\n"
                "QToolButton[filterActive=\"true\"]:checked { background: #3d5a80; }\n"));
        button->setProperty("filterActive", on);
        // A dynamic property takes effect in the style only once the widget is polished again.
        button->style()->unpolish(button);
        button->style()->polish(button);
        button->update();
    }
    QString tip = toolTip;
    if (on)
        tip += QLatin1Char('\n') + QCoreApplication::translate("qx::FilterCue", "Filters active: %1")
                                       .arg(active.join(QStringLiteral(", ")));
    if (button->toolTip() != tip)
        button->setToolTip(tip);
}

namespace {

// Ticks the checkable entry clicked (or chosen with Return, Enter or Space) without closing the menu.
class TickWithoutClosing : public QObject {
public:
    explicit TickWithoutClosing(QMenu* menu) : QObject(menu), m_menu(menu) { menu->installEventFilter(this); }

protected:
    bool eventFilter(QObject*, QEvent* event) override
    {
        QAction* action = nullptr;
        if (event->type() == QEvent::MouseButtonRelease) {
            const auto* mouse = static_cast<QMouseEvent*>(event);
            if (mouse->button() == Qt::LeftButton)
                action = m_menu->actionAt(mouse->position().toPoint());
        } else if (event->type() == QEvent::KeyPress) {
            const int key = static_cast<QKeyEvent*>(event)->key();
            if (key == Qt::Key_Return || key == Qt::Key_Enter || key == Qt::Key_Space)
                action = m_menu->activeAction();
        }
        // Entries that fail this test go on to QMenu, which handles them as usual; returning true
        // below keeps the event from QMenu, which would close the menu.
        if (!action || !action->isCheckable() || !action->isEnabled() || action->menu())
            return false;
        action->trigger();
        return true;
    }

private:
    QMenu* m_menu;
};

}  // namespace

void keep_open_while_ticked(QMenu* menu)
{
    if (menu && !menu->property("qxTickWithoutClosing").toBool()) {
        menu->setProperty("qxTickWithoutClosing", true);
        new TickWithoutClosing(menu);
    }
}

void popup_under(QMenu* menu, QWidget* button, QWidget* within)
{
    if (!menu || !button)
        return;
    const QPoint below = button->mapToGlobal(QPoint(0, button->height()));
    const int width = menu->sizeHint().width();
    int x = below.x();
    if (within) {
        const int right = within->mapToGlobal(QPoint(within->width(), 0)).x();
        const int buttonRight = below.x() + button->width();
        // With the button at x 900, 80 wide, a menu of 200 and a right edge at 1000, 1100 is too
        // far, so the menu starts at 980 - 200 = 780.
        if (x + width > right)
            x = buttonRight - width;
    }
    // Qt keeps the menu on the screen from here.
    menu->popup(QPoint(x, below.y()));
}

void set_tab_chain(const std::vector<QWidget*>& order)
{
    for (size_t i = 1; i < order.size(); i++)
        QWidget::setTabOrder(order[i - 1], order[i]);
}

}  // namespace qx
