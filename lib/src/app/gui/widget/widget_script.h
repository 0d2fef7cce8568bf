// The Script Controls panel: one current script (the options' scriptFile), its parameter panel, and
// the buttons that load, run and stop it.
//
// The panel never runs Python itself: it sends RunScript requests from its node "scriptwidget"
// (attached to the GUI thread) to the script thread, which queues them and answers when each script
// has ended. While any request is unanswered the panel shows the current script as running, with Stop
// for it, and refuses to load another (with a word why); the last answer sets the status: "Error" when
// any of the runs failed, "Stopped" when the user stopped them, "Finished" otherwise. Stopping is the
// one direct cross-thread call, made safe by the interpreter's own lock. A script whose description
// cannot be read is shown as "Error" and never run. GUI thread only.
#pragma once

#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/core/string.h"
#include "qx/core/stringarray.h"
#include "qx/db/recordid.h"

#include <QColor>
#include <QPointer>
#include <QWidget>

class QCheckBox;
class QGroupBox;
class QLabel;
class QMessageBox;
class QPushButton;
class QScrollArea;

namespace qx {

class ScriptUIWidget;

class ScriptControls : public QWidget {
    Q_OBJECT

public:
    explicit ScriptControls(QWidget* parent = nullptr);
    ~ScriptControls() override;

    // The form's widgets, reachable by object name as well.
    struct Form {
        QPushButton* buttonLoadScript;
        QPushButton* buttonStopScript;
        QPushButton* buttonRunScript;
        QGroupBox* groupBox;
        QLabel* labelName;
        QLabel* labelStatus;
        QLabel* labelDescription;
        QCheckBox* checkboxAutoRun;
        QScrollArea* scrollArea;
    };
    const Form& form() const { return *m_ui; }
    ScriptUIWidget* scriptUI() const { return m_scriptUI; }
    bool isRunnable() const { return m_runnable; }
    // Run requests sent and not answered yet.
    int pendingRuns() const { return m_pending; }

public slots:
    // At application start: loads and runs the script named on the command line (-r).
    void autorunScript();
    void promptForScript();
    void loadScript(const string_t& filename);
    void runScript();
    void actionTriggered(const string_t& name);
    void stopScript();
    void handlePhotoTaken(PhotoId photoId);

private:
    void setupUi();
    void reloadScript();
    void launchScript(const string_t& action, PhotoId photoId);
    void sendRunScript(const string_t& path, const stringarray_t& argv, const stringarray_t& locals);
    void handleReply(const msg_t* msg);
    void setStatus(const QString& text, const QColor& colour);
    void setRunning(bool run, bool stop);
    // Says why the script was not loaded: another one is still running.
    void refuseLoad(const QString& script);

    friend bool scriptwidget_msgnode_handler(msgnode_t* node, const msg_t* msg, void* userctx);

    Form* m_ui = nullptr;
    ScriptUIWidget* m_scriptUI = nullptr;
    msgwriter_t m_writer;
    msgnode_t m_node;
    bool m_runnable = false;
    int m_pending = 0;         // requests without an answer
    bool m_stopAsked = false;  // Stop was clicked since the panel last came to rest
    bool m_failed = false;     // an answer since then was a failure the stop does not explain
    QPointer<QMessageBox> m_refusal;
};

}  // namespace qx
