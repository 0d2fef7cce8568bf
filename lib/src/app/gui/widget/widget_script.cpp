/*
 * Loads a Python script, shows its name, state and parameters, and runs it on the script thread.
 * Runs come from the Run button, a script action, a newly taken photo or the command line, and
 * meet in launchScript, which gathers the arguments; sendRunScript then posts them as a message.
 * The reply returns through the message node to handleReply. m_pending counts the runs not yet
 * answered, and while it is above zero loading is refused and Stop has something to reach.
 * m_failed and m_stopAsked collect what happened until the last reply decides the status.
 */
#include "app/gui/widget/widget_script.h"

#include "app/appcontext.h"
#include "app/cmdline.h"
#include "app/gui/gui_application.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_scriptui.h"
#include "app/logic.h"
#include "app/options.h"
#include "app/python/python_interp.h"
#include "qx/core/context.h"
#include "qx/core/enums.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/db/schemacontext.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QDir>
#include <QFileDialog>
#include <QGridLayout>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QScrollArea>
#include <QVBoxLayout>

#include <cstring>

namespace qx {

namespace {

// Status colours: white for no script or stopped, green for ready or finished, yellow for running,
// orange for an error or a stop under way.
const QColor k_white(255, 255, 255);
const QColor k_green(0, 255, 0);
const QColor k_yellow(255, 255, 0);
const QColor k_orange(244, 129, 32);

// The context string is the key for the form's translations; with another one the captions would
// fall back to the source text.
QString form_tr(const char* text)
{
    return QCoreApplication::translate("ScriptControls", text);
}

}  // namespace

// Passes a reply on to the panel registered as context when the node was attached in the
// constructor.
bool scriptwidget_msgnode_handler(msgnode_t*, const msg_t* msg, void* userctx)
{
    qx_ASSERT(userctx != nullptr);
    if (userctx)
        static_cast<ScriptControls*>(userctx)->handleReply(msg);
    return true;
}

ScriptControls::ScriptControls(QWidget* parent) : QWidget(parent)
{
    msgwriter_init(m_writer);
    msgnode_init(m_node);
    msgnode_set_name(msgnode_id(m_node), "scriptwidget");
    msgnode_attach(m_node, &scriptwidget_msgnode_handler, this);

    setupUi();
    m_scriptUI = new ScriptUIWidget(this);
    m_ui->scrollArea->setWidget(m_scriptUI);  // replaces the placeholder, which it deletes

    connect(m_ui->buttonRunScript, &QPushButton::clicked, this, &ScriptControls::runScript);
    connect(m_ui->buttonStopScript, &QPushButton::clicked, this, &ScriptControls::stopScript);
    auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance());
    // Without a GUIApplication the panel still loads and runs scripts by its buttons; only new
    // photos and the command-line start are not followed.
    if (app)
        connect(app, &GUIApplication::photoTaken, this, &ScriptControls::handlePhotoTaken);
    connect(m_scriptUI, &ScriptUIWidget::runAction, this, &ScriptControls::actionTriggered);
    if (app)
        connect(app, &GUIApplication::appStart, this, &ScriptControls::autorunScript);
    connect(m_ui->buttonLoadScript, &QPushButton::clicked, this, &ScriptControls::promptForScript);

    // Undoes the "No script loaded" that setupUi put in the name field, as the status line says it
    // now.
    m_ui->labelName->clear();
    setStatus(tr("No script loaded"), k_white);
    setRunning(false, false);
    // Stays hidden until reloadScript meets a script that declares autorun.
    m_ui->checkboxAutoRun->setChecked(false);
    m_ui->checkboxAutoRun->hide();

    // reloadScript uses the options without a null check, so the check has to be made here.
    const Options* options = AppContext().options();
    if (options && options->autoLoadScript)
        reloadScript();
}

ScriptControls::~ScriptControls()
{
    delete m_ui;
    // The node holds a raw pointer to this panel, so it is detached before it is freed and the
    // panel goes away.
    if (msgnode_is_attached(m_node))
        msgnode_detach(m_node);
    msgnode_free(m_node);
    msgwriter_free(m_writer);
}

void ScriptControls::setupUi()
{
    m_ui = new Form();
    setObjectName(QStringLiteral("ScriptControls"));
    resize(251, 243);
    setFocusPolicy(Qt::ClickFocus);
    QVBoxLayout* verticalLayout = new QVBoxLayout(this);
    verticalLayout->setObjectName(QStringLiteral("verticalLayout"));
    verticalLayout->setContentsMargins(6, 6, 6, 6);

    QHBoxLayout* horizontalLayout = new QHBoxLayout();
    horizontalLayout->setObjectName(QStringLiteral("horizontalLayout"));
    auto button = [this, horizontalLayout](const char* name) {
        QPushButton* b = new QPushButton(this);
        b->setObjectName(QString::fromLatin1(name));
        horizontalLayout->addWidget(b);
        return b;
    };
    m_ui->buttonLoadScript = button("buttonLoadScript");
    m_ui->buttonStopScript = button("buttonStopScript");
    m_ui->buttonRunScript = button("buttonRunScript");
    verticalLayout->addLayout(horizontalLayout);

    m_ui->groupBox = new QGroupBox(this);
    m_ui->groupBox->setObjectName(QStringLiteral("groupBox"));
    QGridLayout* gridLayout = new QGridLayout(m_ui->groupBox);
    gridLayout->setObjectName(QStringLiteral("gridLayout"));
    auto label = [this](const char* name) {
        QLabel* l = new QLabel(m_ui->groupBox);
        l->setObjectName(QString::fromLatin1(name));
        return l;
    };
    QLabel* labelCaption = label("label");
    labelCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    gridLayout->addWidget(labelCaption, 0, 0);
    m_ui->labelName = label("labelName");
    m_ui->labelName->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
    gridLayout->addWidget(m_ui->labelName, 0, 1);
    QLabel* labelStatusCaption = label("label_3");
    labelStatusCaption->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    gridLayout->addWidget(labelStatusCaption, 1, 0);
    m_ui->labelStatus = label("labelStatus");
    QFont bold = m_ui->labelStatus->font();
    bold.setWeight(QFont::Bold);
    m_ui->labelStatus->setFont(bold);
    gridLayout->addWidget(m_ui->labelStatus, 1, 1);
    m_ui->labelDescription = label("labelDescription");
    QFont italic = m_ui->labelDescription->font();
    italic.setItalic(true);
    m_ui->labelDescription->setFont(italic);
    m_ui->labelDescription->setWordWrap(true);
    gridLayout->addWidget(m_ui->labelDescription, 2, 1);
    m_ui->checkboxAutoRun = new QCheckBox(m_ui->groupBox);
    m_ui->checkboxAutoRun->setObjectName(QStringLiteral("checkboxAutoRun"));
    gridLayout->addWidget(m_ui->checkboxAutoRun, 3, 1);
    verticalLayout->addWidget(m_ui->groupBox);

    m_ui->scrollArea = new QScrollArea(this);
    m_ui->scrollArea->setObjectName(QStringLiteral("scrollArea"));
    m_ui->scrollArea->setSizeAdjustPolicy(QAbstractScrollArea::AdjustToContents);
    // Lets the parameter panel follow the width and height of the scroll area instead of keeping
    // its own size.
    m_ui->scrollArea->setWidgetResizable(true);
    // Stands in until the constructor puts the ScriptUIWidget in its place.
    QWidget* placeholder = new QWidget();
    placeholder->setObjectName(QStringLiteral("scrollAreaContents"));
    placeholder->setGeometry(0, 0, 237, 69);
    m_ui->scrollArea->setWidget(placeholder);
    verticalLayout->addWidget(m_ui->scrollArea);

    setTabOrder(m_ui->buttonLoadScript, m_ui->buttonStopScript);
    setTabOrder(m_ui->buttonStopScript, m_ui->buttonRunScript);
    setTabOrder(m_ui->buttonRunScript, m_ui->checkboxAutoRun);
    setTabOrder(m_ui->checkboxAutoRun, m_ui->scrollArea);

    setWindowTitle(form_tr("Script Controls"));
    m_ui->buttonLoadScript->setText(form_tr("Load"));
    m_ui->buttonStopScript->setText(form_tr("Stop"));
    m_ui->buttonRunScript->setText(form_tr("Run"));
    m_ui->groupBox->setTitle(form_tr("Status"));
    labelCaption->setText(form_tr("Name:"));
    m_ui->labelName->setText(form_tr("No script loaded"));
    labelStatusCaption->setText(form_tr("Status:"));
    m_ui->labelStatus->setText(form_tr("Unknown"));
    m_ui->checkboxAutoRun->setText(form_tr("Auto Run"));
    m_ui->checkboxAutoRun->setToolTip(form_tr("Automatically run the current script when a new photo is taken"));
}

void ScriptControls::setStatus(const QString& text, const QColor& colour)
{
    m_ui->labelStatus->setText(text);
    // QColor::name() gives "#rrggbb": the orange (244, 129, 32) becomes "color: #f48120;".
    m_ui->labelStatus->setStyleSheet(QStringLiteral("color: %1;").arg(colour.name()));
}

// The two flags are independent: (true, false) when a script is ready, (false, true) while one
// runs, (false, false) when there is nothing runnable.
void ScriptControls::setRunning(bool run, bool stop)
{
    m_ui->buttonRunScript->setEnabled(run);
    m_ui->buttonStopScript->setEnabled(stop);
}

// Reads the script named in the options record and resets the panel to match it. The options must
// exist, and no run should be pending, because the status and buttons are overwritten.
void ScriptControls::reloadScript()
{
    const path_t& script = AppContext().options()->scriptFile;
    m_runnable = m_scriptUI->loadScript(script);
    QString name = m_scriptUI->name();
    // A script that gives no name is shown under the file name from its path.
    if (name.isEmpty())
        name = qstring_from_string(path_filename(script));
    m_ui->labelName->setText(name);
    const QString description = m_scriptUI->description();
    m_ui->labelDescription->setText(description);
    m_ui->labelDescription->setVisible(!description.isEmpty());
    // Each load sets the box from the script, so a tick changed by the user does not survive a
    // reload. For a script without autorun the box is both hidden and cleared, which keeps
    // handlePhotoTaken from running it.
    m_ui->checkboxAutoRun->setChecked(m_scriptUI->autorun());
    m_ui->checkboxAutoRun->setVisible(m_scriptUI->autorun());
    if (!m_runnable) {
        // Shown as ready, a script without a readable description would accept runs that do nothing.
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "unable to read the script description: %s", path_cstr(script));
        setStatus(tr("Error"), k_orange);
        setRunning(false, false);
        return;
    }
    setStatus(tr("Ready"), k_green);
    setRunning(true, false);
}

void ScriptControls::loadScript(const string_t& filename)
{
    // The panel shows the script that runs and stops it: another loaded now would take its place
    // while it goes on, out of reach of Stop.
    if (m_pending > 0) {
        refuseLoad(qstring_from_string(filename));
        return;
    }
    // The path goes into the options first because reloadScript and launchScript both read it from
    // there. It stays there even if the description then proves unreadable.
    path_set(AppContext().options()->scriptFile, filename);
    reloadScript();
}

// Tells the user why loading is refused. An empty name means that the chooser was asked for, not a
// particular file, and only changes the log line.
void ScriptControls::refuseLoad(const QString& script)
{
    if (script.isEmpty())
        log_write(LOGLEVEL_Warning, LOGCATEGORY_App, "script chooser not opened while a script runs");
    else
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "script not loaded while another runs: %s",
                   script.toUtf8().constData());
    const QString text = tr("\"%1\" is still running. Stop it, or wait for it to end, before loading another "
                            "script.")
                             .arg(m_ui->labelName->text());
    // One box at a time, and never modal: the window, the API and the running script go on under it.
    if (!m_refusal) {
        // The box deletes itself when closed, and the test above counts on m_refusal reading as
        // null afterwards.
        m_refusal = new QMessageBox(QMessageBox::Information, tr("Script Running"), text, QMessageBox::Ok, this);
        m_refusal->setAttribute(Qt::WA_DeleteOnClose);
        m_refusal->setWindowModality(Qt::NonModal);
    }
    // A box still open from an earlier refusal may name another script, so its text is set each
    // time.
    m_refusal->setText(text);
    m_refusal->show();
    m_refusal->raise();
}

void ScriptControls::promptForScript()
{
    // Checked before the dialog so the user does not pick a file in vain.
    if (m_pending > 0) {
        refuseLoad(QString());
        return;
    }
    const QString current = QDir::currentPath();
    const Options* options = AppContext().options();
    const dirpath_t& scriptFolder = path_dir(options->scriptFile);
    // Starts in the folder of the current script if that still exists, otherwise in the photo
    // folder.
    const QString start = dirpath_not_empty(scriptFolder) && filesys_exists(scriptFolder)
                              ? qstring_from_path(scriptFolder)
                              : qstring_from_path(options->photoPath);
    const QString chosen = QFileDialog::getOpenFileName(this, tr("Open Script"), start,
                                                        QStringLiteral("Python Files (*.py);;All Files (*)"));
    if (!chosen.isEmpty()) {
        String filename;
        string_from_qstring(filename, chosen);
        // loadScript checks m_pending again, which matters here: events go on while the dialog is
        // open, so a new photo may have started a run meanwhile.
        loadScript(filename);
    }
    // The dialog may have moved the process's current folder, which relative paths elsewhere rely on.
    QDir::setCurrent(current);
}

void ScriptControls::runScript()
{
    auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance());
    // An empty action marks a plain run. Without an application the default PhotoId stands for no
    // selection.
    launchScript(*string_empty(), app ? app->actions()->selectedPhotoId() : PhotoId());
}

void ScriptControls::actionTriggered(const string_t& name)
{
    auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance());
    launchScript(name, app ? app->actions()->selectedPhotoId() : PhotoId());
}

void ScriptControls::handlePhotoTaken(PhotoId photoId)
{
    // The cheap checks come first, so the photo record is read from the database only when auto
    // run is on.
    if (photoId.id <= 0 || !m_ui->checkboxAutoRun->isChecked())
        return;
    // Photos taken through the API belong to the script (or client) that took them: running the
    // script for them could make it take photos without end.
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    if (std::strcmp(photo.origin.c_str(), "api") == 0)
        return;
    launchScript(*string_empty(), photoId);
}

// Common end of all ways to start a run. Run is disabled during a run, but actions and new photos
// still arrive here and are queued behind it.
void ScriptControls::launchScript(const string_t& action, PhotoId photoId)
{
    // Actions, photos and the command line do not look at the button state, so an unreadable or
    // absent script is caught here.
    if (!m_runnable)
        return;
    if (m_stopAsked) {
        // The stop ends the queue too: a run asked for now would start as if nothing had been stopped.
        log_write(LOGLEVEL_Info, LOGCATEGORY_App, "script not run: the running script is stopping");
        return;
    }
    // The action, if there is one, comes before the photo's uuid: action "crop" on a photo gives
    // ["crop", uuid], a plain run gives [uuid], and a plain run without a photo gives an empty
    // list.
    Stringarray argv;
    if (string_not_empty(&action))
        stringarray_append(argv, action);
    if (photoId.id > 0) {
        const String uuid = SchemaContext().getPhotoUuidById(photoId);
        stringarray_append(argv, uuid);
    }
    // A flat list of name and value in turn: two enabled parameters, size = 3 and mode = fast,
    // become ["size", "3", "mode", "fast"]. Both entries of a pair must be added or skipped
    // together, as sendRunScript asserts an even count.
    Stringarray locals;
    for (const ScriptParameterWidget* parameter : m_scriptUI->parameters()) {
        if (!parameter->isParameterEnabled())
            continue;
        qx_ASSERT(!parameter->name().isEmpty());
        if (parameter->name().isEmpty())
            continue;
        String name;
        String value;
        string_from_qstring(name, parameter->name());
        string_from_qstring(value, parameter->value());
        stringarray_append(locals, name);
        stringarray_append(locals, value);
    }
    sendRunScript(path_str(AppContext().options()->scriptFile), argv, locals);
}

void ScriptControls::sendRunScript(const string_t& path, const stringarray_t& argv, const stringarray_t& locals)
{
    qx_ASSERT(m_runnable);
    qx_ASSERT(stringarray_size(locals) % 2 == 0);
    msgnode_t* thread = AppContext().logic().startScriptThread();
    // The writer is a member reused for each message, so it stays locked from the first field
    // until the request has been handed over.
    msgwriter_lock(m_writer);
    msg_t* msg = nullptr;
    // The && chain stops at the first step that fails, so an incomplete message is not sent, and
    // without a script thread nothing is written at all. The unlock below runs in either case.
    const bool sent = thread && msgwriter_begin(m_writer, PYTHONMSG_RunScript, MSGDATATYPE_Object) &&
                      msgwriter_add_str(m_writer, PYTHONFIELD_Script, &path) &&
                      msgwriter_add_astr(m_writer, PYTHONFIELD_Argv, argv) &&
                      msgwriter_add_astr(m_writer, PYTHONFIELD_Locals, locals) && msgwriter_end(m_writer, &msg) &&
                      msg && msgnode_request(m_node, msgnode_id(*thread), 0, msg);
    msgwriter_unlock(m_writer);
    // Returns before the count is raised: no reply will come for this run, and a count left above
    // zero would block loading for good.
    if (!sent) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to start script execution");
        return;
    }
    // One reply is expected for each request. A second run queued during the first makes this 2,
    // and the panel shows the result only when it is back at 0.
    ++m_pending;
    setStatus(tr("Running..."), k_yellow);
    setRunning(false, true);
}

void ScriptControls::handleReply(const msg_t* msg)
{
    const bool isRunScript = msg_id(msg) == PYTHONMSG_RunScript;
    qx_ASSERT(isRunScript);
    bool endedByStop = false;
    // A refused run that carries the Stopped field set to true was interrupted, and is not counted
    // as a failure.
    if (isRunScript && msg_is_nack(msg))
        msgdata_find_bool(msg_data(msg), nullptr, PYTHONFIELD_Stopped, &endedByStop);
    // Kept until the queue is empty: if the second of three runs fails, the panel still ends with
    // Error after the third succeeds.
    if (!isRunScript || (msg_is_nack(msg) && !endedByStop))
        m_failed = true;
    if (isRunScript && m_pending > 0)
        --m_pending;
    // A run still queued (or running) keeps the panel as it is: it is what Stop would reach.
    if (isRunScript && m_pending > 0)
        return;
    m_pending = 0;
    // A failure outranks a stop. endedByStop covers a run that was interrupted without this
    // panel's Stop button.
    if (m_failed)
        setStatus(tr("Error"), k_orange);
    else if (m_stopAsked || endedByStop)
        setStatus(tr("Stopped"), k_white);
    else
        setStatus(tr("Finished"), k_green);
    // Cleared only now that no run is left; until m_stopAsked is false again launchScript turns
    // new runs away.
    m_failed = false;
    m_stopAsked = false;
    setRunning(true, false);
}

void ScriptControls::stopScript()
{
    if (m_pending == 0)
        return;  // nothing of this panel's runs: the script thread may be running somebody else's
    // Set before the interrupt, so that runs asked for from here on are refused and the last reply
    // is shown as Stopped.
    m_stopAsked = true;
    PythonInterp(false).stop();  // never waits for the script
    setStatus(tr("Stopping..."), k_orange);
    // Stop stays: a script that goes on after its interrupt is interrupted again, as by a second Ctrl-C.
    setRunning(false, true);
}

// Connected to the application's appStart; does nothing when the command line names no script.
void ScriptControls::autorunScript()
{
    const char* file = app_run_file();
    if (!file || !*file)
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "running script from command line: %s", file);
    // Tested before loadScript, which would otherwise replace the script path in the options with
    // a missing file.
    if (!filesys_exists(file)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "script file does not exist: %s", file);
        return;
    }
    loadScript(String(file));
    // Showing the panel alone has no visible effect while its parent is hidden.
    if (QWidget* dock = parentWidget())
        dock->show();
    show();
    // If the script's description could not be read, launchScript returns at once and the panel
    // keeps showing Error.
    runScript();
}

}  // namespace qx
