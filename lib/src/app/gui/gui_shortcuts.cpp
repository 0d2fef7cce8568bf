#include "app/gui/gui_shortcuts.h"

#include "app/appcontext.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/qthelpers.h"
#include "qx/core/log.h"

#include <QAction>
#include <QMetaMethod>
#include <QWidget>

namespace qx {

const ShortcutCommand k_shortcutCommands[] = {
#define QX_SHORTCUT_COMMAND(key, def, label, group) {#key, label, group, def, &Options::Shortcuts::key},
    QX_OPTIONS_SHORTCUTS(QX_SHORTCUT_COMMAND)
#undef QX_SHORTCUT_COMMAND
};
const int k_shortcutCommandCount = int(sizeof(k_shortcutCommands) / sizeof(k_shortcutCommands[0]));

namespace {

Options* current_options() { return gblCtx ? AppContext().options() : nullptr; }

// The hub member named like the command, slot or signal alike: one name ties the action, the options
// member and the hub together, so the connection is made by that name. Looked up on the hub's own
// meta-object, so a hub of a derived class answers with its own member of that name.
void connect_command(QAction* action, Actions* actions, const char* name)
{
    static const QMetaMethod triggered = QMetaMethod::fromSignal(&QAction::triggered);
    const QMetaObject* meta = actions->metaObject();
    const int index = meta->indexOfMethod(QByteArray(name).append("()").constData());
    if (index < 0 || !QObject::connect(action, triggered, actions, meta->method(index)))
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "shortcut command without a hub member: %s", name);
}

}  // namespace

Shortcuts::Shortcuts(QWidget* parent, Actions* actions, QList<QAction*> legacyActions)
    : QObject(parent), m_legacyActions(legacyActions)
{
    m_actions.reserve(k_shortcutCommandCount);
    for (int i = 0; i < k_shortcutCommandCount; ++i) {
        const ShortcutCommand& command = k_shortcutCommands[i];
        QAction* action = new QAction(QString::fromLatin1(command.label), this);
        action->setObjectName(QString::fromLatin1(command.name));
        // Application-wide, so that a key works in every window of the program, not only the main one.
        action->setShortcutContext(Qt::ApplicationShortcut);
        if (actions)
            connect_command(action, actions, command.name);
        if (parent)
            parent->addAction(action);
        m_actions.append(action);
    }
    for (QAction* action : std::as_const(m_legacyActions))
        m_legacyShortcuts.append(action ? action->shortcut() : QKeySequence());

    GUIApplication* app = qobject_cast<GUIApplication*>(QCoreApplication::instance());
    Q_ASSERT_X(app != nullptr, "qx::Shortcuts", "app != nullptr");
    if (app)
        connect(app, &GUIApplication::optionsChanged, this, &Shortcuts::apply);
    apply();
}

Shortcuts::~Shortcuts() = default;

void Shortcuts::apply()
{
    const Options* options = current_options();
    if (!options)
        return;
    for (int i = 0; i < k_shortcutCommandCount && i < m_actions.size(); ++i) {
        const qx::String& text = options->shortcuts.*(k_shortcutCommands[i].key);
        m_actions[i]->setShortcut(QKeySequence::fromString(qstring_from_string(text), QKeySequence::PortableText));
    }
    for (int i = 0; i < m_legacyActions.size(); ++i)
        if (m_legacyActions[i])
            m_legacyActions[i]->setShortcut(options->legacyShortcuts ? m_legacyShortcuts[i] : QKeySequence());
}

}  // namespace qx
