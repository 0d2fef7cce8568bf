// The keyboard commands: one application-wide action per command of the options' shortcut list, each
// connected to the command hub member of its own name and bound to the key text the options hold.
// The set also decides whether the main window's single-letter menu keys stay in force
// (`legacyShortcuts`). Main thread only.
#pragma once

#include "app/options.h"

#include <QKeySequence>
#include <QList>
#include <QObject>

class QAction;
class QWidget;

namespace qx {

class Actions;

// One row of the command table, from the options' shortcut list. `name` is the action's object name,
// the member of the options' "shortcuts" object and the command hub's slot or signal at once.
struct ShortcutCommand {
    const char* name;
    const char* label;  // English; the actions show it untranslated
    const char* group;  // the heading the Options dialog lists it under
    const char* defaultKey;
    qx::String Options::Shortcuts::*key;
};

// The 74 commands in their fixed order: the command index is the same in the options, the set's
// actions and the Options dialog's rows.
extern const ShortcutCommand k_shortcutCommands[];
extern const int k_shortcutCommandCount;

class Shortcuts : public QObject {
    Q_OBJECT

public:
    // `parent` is the main window: the set's owner and the widget that carries the command actions.
    // `legacyActions` are the main window's single-letter actions with their keys already set; the
    // keys they hold now are the ones the option `legacyShortcuts` switches on and off. Binds at once
    // and again on every optionsChanged of the GUI application.
    Shortcuts(QWidget* parent, Actions* actions, QList<QAction*> legacyActions);
    ~Shortcuts() override;

public slots:
    // Binds every command and legacy action from the options record. Sets every binding on every
    // call; never writes the options.
    void apply();

private:
    // The Options dialog refuses keys that a legacy action holds, even while it is switched off.
    friend class OptionsDialog;

    QList<QAction*> m_actions;
    QList<QAction*> m_legacyActions;
    QList<QKeySequence> m_legacyShortcuts;
};

}  // namespace qx
