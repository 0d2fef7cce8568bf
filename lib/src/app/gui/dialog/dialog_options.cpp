/*
 * Shows the application's options in a dialog and writes them back on request. The widgets act as
 * the working copy: show fills them from the Options object through loadOptions, and handleApply
 * copies them back, saves and applies, so Cancel drops unapplied edits. Resetting all options is
 * the exception, as it changes the Options object at once. The file name fields give live feedback
 * as they are typed. The shortcut rows keep three parallel lists indexed like k_shortcutCommands,
 * and a key edited there is checked against the other rows and the legacy shortcuts before it is
 * accepted.
 */
#include "app/gui/dialog/dialog_options.h"

#include "app/appcontext.h"
#include "app/gui/dialog/dialog_options_ui.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/gui_shortcuts.h"
#include "app/gui/qthelpers.h"
#include "app/options.h"
#include "app/productinfo.h"
#include "qx/camera/photoname.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/vcard.h"
#include "qx/db/schemacontext.h"

#include <QAction>
#include <QFileDialog>
#include <QKeyEvent>
#include <QKeySequenceEdit>
#include <QMessageBox>

#include <algorithm>

#include <regex.h>

namespace qx {

namespace {

// Null while there is no global context; callers test for it and return, which leaves the widgets
// as they are.
Options* current_options() { return gblCtx ? AppContext().options() : nullptr; }

GUIApplication* gui_app() { return qobject_cast<GUIApplication*>(QCoreApplication::instance()); }

// Native text is for messages to the user. Keys are stored and read back as PortableText, which
// does not depend on the platform or the language.
QString native(const QKeySequence& key) { return key.toString(QKeySequence::NativeText); }

// A key editor that takes one key combination. The stock editor records up to four and reports them
// a second after the last key is let go; a row holds one key, so the first complete combination ends
// the recording and is reported at once.
class SingleKeyEdit : public QKeySequenceEdit {
public:
    using QKeySequenceEdit::QKeySequenceEdit;

protected:
    void keyPressEvent(QKeyEvent* event) override
    {
        {
            // The stock editor empties itself when a recording starts; that is no edit of the row.
            const QSignalBlocker blocker(this);
            // Pressing Ctrl and then K comes through here twice. After Ctrl alone the recorded
            // sequence is empty and the handler returns; after K it holds Ctrl+K, which is then
            // taken as the row's key.
            QKeySequenceEdit::keyPressEvent(event);
        }
        const QKeySequence recorded = keySequence();
        if (recorded.isEmpty())
            return;  // a modifier alone: the combination is not complete yet
        const QKeySequence first(recorded[0]);
        // Restart the editor's own recording, then report the one key.
        {
            // Unblocked, this clearing would reach handleShortcutEdited as if the user had removed
            // the key. The clearing itself is needed because setKeySequence ignores a value the
            // editor already holds: the base class has stored the key by now, so setting it again
            // directly would report nothing.
            const QSignalBlocker blocker(this);
            setKeySequence(QKeySequence());
        }
        setKeySequence(first);
    }
    // The stock editor starts its one-second finishing timer here; the recording has already ended.
    void keyReleaseEvent(QKeyEvent* event) override { event->accept(); }
};

QString unclosed_bracket_text(const QString& templ, uint64_t offset)
{
    // The offset counts UTF-8 bytes; the quoted part is shown from the bracket on.
    const QByteArray bytes = templ.toUtf8();
    // Cut as bytes and decoded afterwards, since an offset into UTF-8 does not fit a QString
    // index. In "é[S" the bracket is at byte 2 but at character 1; mid(2) yields "[S". The min
    // keeps an offset beyond the end from going further than an empty rest.
    const QString rest = QString::fromUtf8(bytes.mid(qsizetype(std::min<uint64_t>(offset, uint64_t(bytes.size())))));
    return OptionsDialog::tr("Not valid: \"%1\" has no closing \"]\"").arg(rest);
}

}  // namespace

OptionsDialog::OptionsDialog(QWidget* parent) : Dialog(parent, "Options"), m_ui(new Ui::OptionsDialog)
{
    m_ui->setupUi(this);
    const productinfo_t* product = productinfo_get();
    const QString displayName = product ? qstring_from_string(product->display_name) : QString();
    setWindowTitle(tr("%1 Options").arg(displayName));
    if (product) {
        // Escaped because the label shows it as HTML, where a bare "&" in the address would be
        // read as the start of an entity. Both %1 marks are filled by the one arg call.
        const QString url = qstring_from_string(product->documentation_url).toHtmlEscaped();
        m_ui->label_DocsWebsite->setText(QStringLiteral("<A href=\"%1\">%1</A>").arg(url));
    }
    connect(m_ui->label_DocsWebsite, &QLabel::linkActivated, this, [](const QString& link) { open_url(link); });

    // The shortcut rows, in command order, under a heading wherever the group changes.
    QTreeWidget* tree = m_ui->tree_shortcuts;
    QTreeWidgetItem* groupItem = nullptr;
    const char* group = nullptr;
    for (int i = 0; i < k_shortcutCommandCount; ++i) {
        const ShortcutCommand& command = k_shortcutCommands[i];
        // Compared by content, as equal group names need not share one pointer. Commands of a
        // group have to be adjacent in the table: groups in the order A, A, B, A would give three
        // headings, with A appearing twice.
        if (!group || qstrcmp(group, command.group) != 0) {
            group = command.group;
            groupItem = new QTreeWidgetItem(tree);
            groupItem->setText(0, QCoreApplication::translate("qx::OptionsDialog", group));
            QFont bold = groupItem->font(0);
            bold.setBold(true);
            groupItem->setFont(0, bold);
            groupItem->setFlags(Qt::ItemIsEnabled);
            groupItem->setExpanded(true);
        }
        const QString label = QCoreApplication::translate("qx::OptionsDialog", command.label);
        QTreeWidgetItem* item = new QTreeWidgetItem(groupItem);
        item->setText(0, label);
        item->setFlags(Qt::ItemIsEnabled);
        QKeySequenceEdit* edit = new SingleKeyEdit(tree);
        edit->setObjectName(QString::fromLatin1(command.name));
        edit->setClearButtonEnabled(true);
        tree->setItemWidget(item, 1, edit);
        connect(edit, &QKeySequenceEdit::keySequenceChanged, this, &OptionsDialog::handleShortcutEdited);
        // The three lists grow together, so that one row number finds the editor, its last
        // accepted key, its label and the entry in k_shortcutCommands. Adding to one of them alone
        // would shift the rows against each other.
        m_shortcutEdits.append(edit);
        m_shortcutKeys.append(QKeySequence());
        m_shortcutLabels.append(label);
    }

    connect(m_ui->buttonOK, &QPushButton::clicked, this, &OptionsDialog::accept);
    connect(m_ui->buttonCancel, &QPushButton::clicked, this, &QDialog::reject);
    connect(m_ui->buttonApply, &QPushButton::clicked, this, &OptionsDialog::handleApply);
    connect(m_ui->buttonResetOptions, &QPushButton::clicked, this, &OptionsDialog::handleReset);
    connect(m_ui->buttonSelectPhotoPath, &QPushButton::clicked, this, &OptionsDialog::handleSelectPhotoPath);
    connect(m_ui->buttonSelectCustomEditor, &QPushButton::clicked, this, &OptionsDialog::handleSelectCustomEditor);
    // Changing the editor choice can fire both connections. That does no harm, because
    // handleEditor ignores its argument and reads the state of the custom editor button itself.
    connect(m_ui->radioEditorDefault, &QRadioButton::toggled, this, &OptionsDialog::handleEditor);
    connect(m_ui->check_useCustomEditor, &QRadioButton::toggled, this, &OptionsDialog::handleEditor);
    connect(m_ui->text_filenameExpression, &QLineEdit::textChanged, this, &OptionsDialog::handleFilenameExpression);
    connect(m_ui->text_filenameValidation, &QLineEdit::textChanged, this, &OptionsDialog::handleFilenameValidation);
    connect(m_ui->check_legacyShortcuts, &QCheckBox::toggled, this, &OptionsDialog::handleLegacyShortcuts);
    connect(m_ui->buttonResetShortcuts, &QPushButton::clicked, this, &OptionsDialog::handleResetShortcuts);
}

OptionsDialog::~OptionsDialog() { delete m_ui; }

void OptionsDialog::show()
{
    // Reloading on each show discards edits left over from an earlier cancelled visit and picks up
    // options changed elsewhere in the meantime.
    loadOptions();
    Dialog::show();
}

void OptionsDialog::accept()
{
    // The dialog closes whatever handleApply did, including when it refused the file name template
    // and kept the earlier one.
    handleApply();
    Dialog::accept();
}

void OptionsDialog::loadOptions()
{
    const Options* o = current_options();
    if (!o)
        return;
    {
        const QSignalBlocker blocker(m_ui->combo_photoPath);
        QComboBox* combo = m_ui->combo_photoPath;
        combo->clear();
        for (uint64_t i = 0; i < stringarray_size(o->photoPathHistory); ++i)
            combo->addItem(qstring_from_string(stringarray_get(o->photoPathHistory, i)));
        const QString photoPath = qstring_from_path(o->photoPath);
        // A current path that is not in the history is put in front of it, so the list offers it
        // as well. The match is exact: "/Photos" does not count as present when the history holds
        // "/photos".
        if (!photoPath.isEmpty() && combo->findText(photoPath, Qt::MatchExactly | Qt::MatchCaseSensitive) < 0)
            combo->insertItem(0, photoPath);
        // Set last, because adding the first item to an empty combo box selects that item and
        // would leave its text in the field instead of the current path.
        combo->setEditText(photoPath);
    }

    m_ui->text_filenameExpression->setText(qstring_from_string(o->filenameExpression));
    m_ui->text_filenameValidation->setText(qstring_from_string(o->filenameValidation));
    m_ui->text_customEditor->setText(qstring_from_string(o->customEditor));
    m_ui->text_apiServerEndpoint->setText(qstring_from_string(o->apiServerEndpoint));
    m_ui->text_apiPublisherEndpoint->setText(qstring_from_string(o->apiPublisherEndpoint));

    m_ui->check_autoLoadScript->setChecked(o->autoLoadScript);
    m_ui->check_enableAPI->setChecked(o->enableAPI);
    m_ui->check_apiLiveviewConsumer->setChecked(o->apiLiveviewConsumer);
    m_ui->check_checkForUpdates->setChecked(o->checkForUpdates);
    m_ui->check_startMinimised->setChecked(o->startMinimised);
    m_ui->check_showAutoScanBarcodeWarning->setChecked(o->showAutoScanBarcodeWarning);
    m_ui->check_validateFilenames->setChecked(o->validateFilenames);
    // This can fire handleLegacyShortcuts while the rows still show the keys from before, and it
    // may clear some of them and write a message. The loop below therefore has to come later: it
    // sets each row again, and the status label is cleared after it.
    m_ui->check_legacyShortcuts->setChecked(o->legacyShortcuts);
    if (o->useCustomEditor)
        m_ui->check_useCustomEditor->setChecked(true);
    else
        m_ui->radioEditorDefault->setChecked(true);

    for (int row = 0; row < m_shortcutEdits.size(); ++row) {
        const qx::String& text = o->shortcuts.*(k_shortcutCommands[row].key);
        // Goes through setShortcut, so the stored keys are shown as they are, without the conflict
        // check that an edit by hand gets.
        setShortcut(row, QKeySequence::fromString(qstring_from_string(text), QKeySequence::PortableText));
    }
    m_ui->label_shortcutStatus->clear();

    // Called directly because the signals above fire just for values that changed. The file name
    // preview also depends on the session, barcode, counters and camera, which may differ from the
    // last visit even when the template is the same.
    handleEditor(m_ui->check_useCustomEditor->isChecked());
    handleFilenameExpression(m_ui->text_filenameExpression->text());
    handleFilenameValidation(m_ui->text_filenameValidation->text());
}

void OptionsDialog::handleApply()
{
    Options* o = current_options();
    if (!o)
        return;
    // A template with an unclosed '[' is refused: the field keeps it for correcting, the preview says
    // why, and the photos go on being named by the template applied before.
    qx::String expression;
    string_from_qstring(expression, m_ui->text_filenameExpression->text());
    uint64_t unclosed = 0;
    // Just the template is held back when it is unclosed; the remaining fields are still copied,
    // saved and applied.
    if (photoname_template_is_closed(&expression, &unclosed))
        o->filenameExpression = expression;
    else
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "photo name template not applied: unclosed '[' in: %s",
                   expression.c_str());
    string_from_qstring(o->filenameValidation, m_ui->text_filenameValidation->text());
    string_from_qstring(o->customEditor, m_ui->text_customEditor->text());
    string_from_qstring(o->apiServerEndpoint, m_ui->text_apiServerEndpoint->text());
    string_from_qstring(o->apiPublisherEndpoint, m_ui->text_apiPublisherEndpoint->text());

    path_from_qstring(o->photoPath, m_ui->combo_photoPath->currentText());
    // Runs after the path has been converted, so the history receives the text of the stored path
    // and not the raw text of the combo box.
    o->addPhotoPathHistory(&dirpath_str(o->photoPath));

    o->autoLoadScript = m_ui->check_autoLoadScript->isChecked();
    o->useCustomEditor = m_ui->check_useCustomEditor->isChecked();
    o->enableAPI = m_ui->check_enableAPI->isChecked();
    o->apiLiveviewConsumer = m_ui->check_apiLiveviewConsumer->isChecked();
    o->checkForUpdates = m_ui->check_checkForUpdates->isChecked();
    o->startMinimised = m_ui->check_startMinimised->isChecked();
    o->showAutoScanBarcodeWarning = m_ui->check_showAutoScanBarcodeWarning->isChecked();
    o->validateFilenames = m_ui->check_validateFilenames->isChecked();
    o->legacyShortcuts = m_ui->check_legacyShortcuts->isChecked();

    // A row without a key gives an empty text, which loadOptions turns back into an empty
    // sequence, so a removed shortcut stays removed.
    for (int row = 0; row < m_shortcutEdits.size(); ++row)
        string_from_qstring(o->shortcuts.*(k_shortcutCommands[row].key),
                            m_shortcutEdits[row]->keySequence().toString(QKeySequence::PortableText));

    // Both calls come after the last field is written, so neither works on a half-updated set of
    // options.
    o->save();
    o->apply();
}

void OptionsDialog::handleReset()
{
    QMessageBox box(QMessageBox::Warning, tr("Reset All Options"), tr("This will reset all options to their default values."),
                    QMessageBox::Reset | QMessageBox::Cancel, this);
    box.setDefaultButton(QMessageBox::Cancel);
    // Cancel is the default button, so a stray Enter resets nothing; Escape or closing the box
    // counts as Cancel too.
    if (box.exec() != QMessageBox::Reset)
        return;
    if (Options* o = current_options()) {
        // Replaces the values in the Options object straight away; pressing Cancel in the dialog
        // afterwards does not bring the earlier ones back. loadOptions follows so that the widgets
        // show the defaults and a later Apply does not write the old values over them.
        o->setDefaults();
        loadOptions();
    }
}

void OptionsDialog::handleEditor(bool)
{
    const bool custom = m_ui->check_useCustomEditor->isChecked();
    m_ui->text_customEditor->setEnabled(custom);
    m_ui->buttonSelectCustomEditor->setEnabled(custom);
}

void OptionsDialog::handleSelectPhotoPath()
{
    // The chooser may change the process's current folder; relative paths elsewhere rely on it.
    const qx::Path current(KNOWNFOLDER_Current);
    const QString folder = QFileDialog::getExistingDirectory(
        this, tr("Select the folder to use when saving downloaded photos"), m_ui->combo_photoPath->currentText(),
        QFileDialog::ShowDirsOnly | QFileDialog::DontResolveSymlinks);
    // An empty result means the chooser was cancelled, and the typed path stays. The folder is
    // restored below in either case, so no return may be put between the chooser and that call.
    if (!folder.isEmpty())
        m_ui->combo_photoPath->setEditText(folder);
    filesys_chdir(dirpath_cstr(current));
}

void OptionsDialog::handleSelectCustomEditor()
{
    const qx::Path current(KNOWNFOLDER_Current);
    // Starts beside the editor last applied, not the one being typed.
    qx::Path start(KNOWNFOLDER_ProgramFiles);
    if (const Options* o = current_options(); o && string_not_empty(&o->customEditor)) {
        const qx::FilePath editor(string_cstr(&o->customEditor));
        // The program folder remains the starting point when no editor is set or the folder of the
        // applied one is gone.
        if (filesys_exists(path_dir(editor)))
            dirpath_copy(start, path_dir(editor));
    }
    // Programs here carry no extension, so the filter shows every file.
    const QString file = QFileDialog::getOpenFileName(this, tr("Select the external editor"), qstring_from_path(start),
                                                      tr("Applications (*);;All Files (*)"));
    if (!file.isEmpty())
        m_ui->text_customEditor->setText(file);
    filesys_chdir(dirpath_cstr(current));
}

// Expands the template being typed, not the applied one, with the real session, barcode and camera
// data where there is any and sample values elsewhere. The options are read through a const
// pointer, so a preview does not use up a sequence number.
void OptionsDialog::handleFilenameExpression(const QString& text)
{
    const Options* o = current_options();
    if (!o)
        return;
    // An empty value would vanish from the preview and make its part of the template look broken,
    // so a placeholder word takes its place.
    auto or_sample = [](const qx::String& value, const char* sample) {
        return string_is_empty(&value) ? qx::String(sample) : value;
    };
    const qx::String session = or_sample(o->sessionName, "session");
    const qx::String unique = or_sample(o->uniqueTag, "unique");
    const qx::String barcode = or_sample(o->barcode, "barcode");
    qx::String cameraName("Nikon D7000");
    qx::String serial("00123400");
    qx::String cameraGroup;
    GUIApplication* app = gui_app();
    const CameraId cameraId = app ? app->actions()->primaryCameraId() : CameraId();
    // With a primary camera all three camera values come from the database, even if one of them is
    // empty there; the samples above are for the case without a camera.
    if (cameraId.id > 0) {
        SchemaContext db(true);
        const CameraRecord camera = db.getCamera(cameraId);
        const CameraMetadataRecord metadata = db.findCameraMetadataByCameraId(cameraId);
        cameraName = metadata.name;
        cameraGroup = metadata.group_name;
        serial = camera.serial_number;
    }
    vcard_t vcard;
    vcard_init(vcard);
    vcard_parse(vcard, &barcode);
    qx::String templ;
    string_from_qstring(templ, text);
    uint64_t unclosed = 0;
    // Checked before the expansion, so an unclosed template is not expanded at all. From
    // vcard_init onwards each way out has to call vcard_free, which is why it appears both in this
    // branch and at the end.
    if (!photoname_template_is_closed(&templ, &unclosed)) {
        vcard_free(vcard);
        m_ui->labelFilenamePreview->setText(unclosed_bracket_text(text, unclosed));
        return;
    }
    const qx::String original("DSC_0001.JPG");
    const qx::String extension(".jpg");
    qx::String name;
    photoname_expand(&name, &templ, &o->applicationName, &session, &unique, &barcode, &cameraName, &serial,
                     &cameraGroup, &original, &extension, o->sessionNum, o->sequenceNum, o->batchNum, vcard,
                     o->allowSpacesInFilename);
    vcard_free(vcard);
    m_ui->labelFilenamePreview->setText(qstring_from_string(name));
}

// Compiles the expression to test its syntax and matches nothing against it. Since it runs on each
// change, half-typed expressions are reported too: typing "[a]" is invalid, and logged, at "[" and
// "[a" and becomes valid with the closing bracket.
void OptionsDialog::handleFilenameValidation(const QString& text)
{
    QLabel* status = m_ui->labelFilenameValidationStatus;
    if (text.isEmpty()) {
        status->setText(tr("Regular expression is empty"));
        return;
    }
    // The syntax the controller checks photo names with.
    const QByteArray pattern = text.toUtf8();
    regex_t compiled;
    const int rc = regcomp(&compiled, pattern.constData(), REG_EXTENDED | REG_NOSUB);
    if (rc == 0) {
        // Freed here alone, because a failed regcomp leaves nothing to free; the failure path
        // hands the structure to regerror and nothing else.
        regfree(&compiled);
        status->setText(tr("Regular expression is valid"));
        return;
    }
    char error[256];
    regerror(rc, &compiled, error, sizeof(error));
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to compile filename validation regex: %s\nerror: %d - %s",
               pattern.constData(), rc, error);
    status->setText(tr("Regular expression is invalid"));
}

// ---- the Shortcuts page ---------------------------------------------------------------------------

const Shortcuts* OptionsDialog::shortcutSet() const
{
    // The set is a child of the main window, which is also this dialog's parent.
    QWidget* window = parentWidget();
    if (!window) {
        GUIApplication* app = gui_app();
        window = app ? app->window() : nullptr;
    }
    // Null when there is no window or it has no such child. shortcutConflict then skips the legacy
    // keys and compares the rows with each other.
    return window ? window->findChild<Shortcuts*>(QString(), Qt::FindDirectChildrenOnly) : nullptr;
}

// Changes a row from code. The signal is blocked so that handleShortcutEdited does not take it for
// an edit by the user, and the editor and m_shortcutKeys are updated together, since the latter is
// what a rejected edit falls back to.
void OptionsDialog::setShortcut(int row, const QKeySequence& key)
{
    QKeySequenceEdit* edit = m_shortcutEdits[row];
    {
        const QSignalBlocker blocker(edit);
        edit->setKeySequence(key);
    }
    m_shortcutKeys[row] = key;
}

QString OptionsDialog::shortcutConflict(int row, const QKeySequence& key) const
{
    // Rows without a key do not conflict, so several commands can be left without a shortcut.
    if (key.isEmpty())
        return QString();
    // Compares with what the other editors show, not with the applied options, so a key just
    // removed from one row can be given to another before Apply.
    for (int other = 0; other < m_shortcutEdits.size(); ++other)
        if (other != row && m_shortcutEdits[other]->keySequence() == key)
            return tr("%1 is already used by %2").arg(native(key), m_shortcutLabels[other]);
    if (m_ui->check_legacyShortcuts->isChecked()) {
        // The keys the letters had when the set was built: they count even while switched off in the
        // applied options, because switching them on gives them back.
        if (const Shortcuts* set = shortcutSet()) {
            for (int i = 0; i < set->m_legacyActions.size() && i < set->m_legacyShortcuts.size(); ++i) {
                const QAction* action = set->m_legacyActions[i];
                // The ampersands come out because they mark the menu mnemonic: an action text of
                // "&Next" is quoted as "Next".
                if (action && set->m_legacyShortcuts[i] == key)
                    return tr("%1 is the legacy shortcut for %2. Switch the legacy shortcuts off to use it.")
                        .arg(native(key), action->text().remove(QLatin1Char('&')));
            }
        }
    }
    return QString();
}

QString OptionsDialog::typingWarning(const QKeySequence& key) const
{
    if (key.isEmpty())
        return QString();
    const QKeyCombination first = key[0];
    const int code = int(first.key());
    // Qt codes keys that produce a Latin-1 character by that character, while function and arrow
    // keys lie far above 0xff. So A alone gets the warning, but Ctrl+A and F1 do not. It is
    // advice: the key is still accepted.
    if (first.keyboardModifiers() == Qt::NoModifier && code >= 0x20 && code <= 0xff)
        return tr("%1 will not work while typing in a text field, such as the barcode field.").arg(native(key));
    return QString();
}

void OptionsDialog::handleShortcutEdited(const QKeySequence& key)
{
    // The row is found through the signal's sender, so this works just as a slot of the row
    // editors; called directly, sender() is null and the function returns.
    const int row = m_shortcutEdits.indexOf(qobject_cast<QKeySequenceEdit*>(sender()));
    if (row < 0)
        return;
    const QString conflict = shortcutConflict(row, key);
    if (conflict.isEmpty()) {
        // The clear button arrives here with an empty key, which has no conflict and no typing
        // warning: the row becomes empty and the status label is cleared.
        m_shortcutKeys[row] = key;
        m_ui->label_shortcutStatus->setText(typingWarning(key));
    } else {
        // Puts the last accepted key back. If row 0 holds Ctrl+K and row 1 is changed from F5 to
        // Ctrl+K, row 1 shows F5 again and the label says which command has the key.
        setShortcut(row, m_shortcutKeys[row]);
        m_ui->label_shortcutStatus->setText(conflict);
    }
}

void OptionsDialog::handleLegacyShortcuts(bool checked)
{
    // Switching the legacy shortcuts off takes nothing from the rows, and keys removed when they
    // were switched on are not given back.
    if (!checked) {
        m_ui->label_shortcutStatus->clear();
        return;
    }
    QStringList removed;
    for (int row = 0; row < m_shortcutEdits.size(); ++row) {
        // Kept in a local because the row is emptied before the message that names the key is put
        // together. The check box already reads as checked when toggled is emitted, so
        // shortcutConflict includes the legacy keys.
        const QKeySequence key = m_shortcutEdits[row]->keySequence();
        if (shortcutConflict(row, key).isEmpty())
            continue;
        setShortcut(row, QKeySequence());
        removed.append(QStringLiteral("%1 (%2)").arg(native(key), m_shortcutLabels[row]));
    }
    if (removed.isEmpty())
        m_ui->label_shortcutStatus->clear();
    else
        m_ui->label_shortcutStatus->setText(
            tr("Removed, as the legacy shortcuts use the same keys: %1").arg(removed.join(QStringLiteral(", "))));
}

void OptionsDialog::handleResetShortcuts()
{
    // Has to come before the loop. If it switches the box on, handleLegacyShortcuts runs at once
    // and may empty rows; done afterwards, it could remove defaults just set. The final message
    // replaces whatever that handler wrote.
    m_ui->check_legacyShortcuts->setChecked(true);
    for (int row = 0; row < m_shortcutEdits.size(); ++row)
        setShortcut(row, QKeySequence::fromString(QString::fromLatin1(k_shortcutCommands[row].defaultKey),
                                                  QKeySequence::PortableText));
    m_ui->label_shortcutStatus->setText(tr("Shortcuts reset to their defaults. Press Apply or OK to keep them."));
}

}  // namespace qx
