// What the docked panels share: the application object, its options record and command hub, and the
// way a panel's controls reach the hub's slots. Panels act on cameras only through a command hub; by
// default that is the application's, but a panel may be given another (a test's recording hub, whose
// slots of the same names are then the ones called). GUI thread only.
#pragma once

#include <QObject>
#include <QStringList>
#include <QWidget>

#include <vector>

struct grid_t;
class QLineEdit;
class QMenu;
class QToolButton;

namespace qx {

class Actions;
class GUIApplication;
class Options;

// The running GUI application object; null in a process without one.
GUIApplication* panel_application();
// The options record of the running controller; null before it exists.
Options* panel_options();
// The running controller's grid; null without a controller.
grid_t* panel_grid();
// The hub a panel was given, else the application's; null when there is neither.
Actions* panel_actions(Actions* given);

// Connects the sender's signal (a SIGNAL() text) to the hub's slot named by its normalised signature
// ("cameraSetISO(QString)"), looked up in the hub's own meta-object first, so a derived hub's slot of
// that name is the one called. False, with an assertion report, when either is missing.
bool connect_action(QObject* sender, const char* signal, QObject* actions, const char* slot);

// Sets a widget's enabled state only when it differs (a change repaints and may move the focus).
void set_enabled_if_changed(QWidget* widget, bool enabled);
// Shows or hides a widget only when its visibility differs.
void set_visible_if_changed(QWidget* widget, bool visible);
// Shows a text (a decoded or scanned code) in a one-line field from its start, with the whole text in
// the field's tool tip; an empty text leaves no tip. setText leaves the cursor, and with it the part of
// a long text in view, at the end, and such a code is read from its start. A field that has the
// keyboard keeps its cursor where typing goes on.
void show_text_from_start(QLineEdit* field, const QString& text);

// Marks a window's filter button while filters hide part of what the window shows: the button is lit
// (the property "filterActive", styled on the button itself so the cue never depends on the
// application's style sheet) and its tool tip names the filters after toolTip. Filters that stay set
// while their bar is hidden would otherwise leave an emptier window with nothing to say why.
void set_filter_cue(QToolButton* button, const QString& toolTip, const QStringList& active);
// Opens a pop-up menu under the button that asked for it, as a desktop drop-down does: left-aligned
// with the button, or right-aligned with it when it would reach past the right edge of `within`.
void popup_under(QMenu* menu, QWidget* button, QWidget* within);

// A menu of checkable entries (a filter's choices) stays open while entries are ticked, by a click or
// by Return, Enter or Space on the highlighted one; Escape or a click beside it closes it.
void keep_open_while_ticked(QMenu* menu);

// A form's widget with its object name, which style sheets, tests and the hub connections rely on.
template <class W>
W* named(QWidget* parent, const char* name)
{
    W* widget = new W(parent);
    widget->setObjectName(name);
    return widget;
}
// Keyboard focus moves through the widgets in this order.
void set_tab_chain(const std::vector<QWidget*>& order);

}  // namespace qx
