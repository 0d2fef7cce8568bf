// The Options dialog: loading and writing every page, the name preview, the validation status,
// Reset and the choosers; the Shortcuts page's rows, conflict checks, legacy keys and default keys.
#include "support/guitest.h"

#include "app/gui/dialog/dialog_options.h"
#include "app/gui/gui_shortcuts.h"

#include "qx/core/file.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QKeySequenceEdit>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>
#include <QToolButton>
#include <QTreeWidget>

#include <memory>

namespace {

// Copies by length, not up to a terminator, so the comparisons below cover every byte a field
// holds, such as the leading and trailing spaces of " [N]_[S] ".
std::string str(const string_t& s) { return std::string(string_cstr(&s), s.length); }

// Each test gets a fresh window with a dialog that is built but not yet shown. The pages are
// loaded from the options at show(), so a test first writes options() directly, then shows the
// dialog, edits widgets by object name and compares the options with what the widgets hold.
class OptionsDialogTest : public qxtest::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        m_window = std::make_unique<QMainWindow>();
        // The main window's single-letter actions, handed to its shortcut set as it does.
        m_takePhoto = new QAction(QStringLiteral("&Take Photo"), m_window.get());
        m_takePhoto->setShortcut(QKeySequence(Qt::Key_T));
        m_aperture = new QAction(QStringLiteral("Select &Aperture"), m_window.get());
        m_aperture->setShortcut(QKeySequence(Qt::Key_A));
        // T and A are the only legacy letters the dialog can know in these tests. Expectations
        // further down rest on that: Z stays free, and the messages name "Take Photo" and "Select
        // Aperture" from the action texts without their ampersands.
        new qx::Shortcuts(m_window.get(), m_app->actions(), {m_aperture, m_takePhoto});
        m_dialog = new qx::OptionsDialog(m_window.get());
    }
    void TearDown() override
    {
        // Line edits fade their clear buttons in and out (160 ms); an animation still running when the
        // application goes is never freed.
        QTest::qWait(250);
        // The window goes before the base class tears down, because widgets must not outlive the
        // application object. The two actions are its children and go with it, so the raw pointers
        // in the fixture are not to be used after this.
        m_window.reset();
        GuiTest::TearDown();
    }

    // Finds a descendant by both type and object name. It uses EXPECT because ASSERT works only in
    // functions returning void, so a misspelt name is reported before the caller gets the null
    // pointer.
    template <class T>
    T* get(const char* name) const
    {
        T* widget = m_dialog->findChild<T*>(QString::fromLatin1(name));
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    QLineEdit* edit(const char* name) const { return get<QLineEdit>(name); }
    QCheckBox* check(const char* name) const { return get<QCheckBox>(name); }
    std::string text(const char* label) const { return get<QLabel>(label)->text().toStdString(); }
    // Each key editor carries its command's name from qx::k_shortcutCommands as object name, so
    // "cameraShoot" finds both the table entry and its row.
    // ShortcutRowsFollowTheCommandTableUnderFiveGroups checks that naming.
    QKeySequenceEdit* row(const char* command) const { return get<QKeySequenceEdit>(command); }
    std::string status() const { return text("label_shortcutStatus"); }
    // The button's slots run before click() returns, so results can be checked on the next line. A
    // button that opens a modal box or chooser blocks here instead and has to be clicked inside
    // whileModal or answerBox.
    void click(const char* button) { get<QPushButton>(button)->click(); }

    // Records a key in the row's editor the way a user does.
    void record(const char* command, QKeyCombination key)
    {
        QKeySequenceEdit* e = row(command);
        e->setFocus();
        // The key goes through the editor's own event handling, so the dialog's conflict checks
        // run as they do for typed input. setKeyText skips them.
        QTest::keyClick(e, key.key(), key.keyboardModifiers());
    }
    // Writes the stored key through the table's pointer to member, past the dialog and its checks.
    // This is how tests create states the page would refuse, such as two commands on F5. An open
    // dialog does not pick the change up until its next show, and a name missing from the table
    // changes nothing.
    void setKeyText(const char* command, const char* text)
    {
        for (int i = 0; i < qx::k_shortcutCommandCount; ++i)
            if (qstrcmp(qx::k_shortcutCommands[i].name, command) == 0)
                string_set_cstr(&(options().shortcuts.*(qx::k_shortcutCommands[i].key)), text);
    }
    // The log also holds lines from before the step under test, so callers take this count first
    // and compare the difference afterwards.
    int savedCount() { return logCount("options saved to: "); }
    int logCount(const std::string& prefix)
    {
        // Held for the whole scan, so that a line logged from another thread cannot move the
        // container's storage during the loop.
        std::lock_guard<std::mutex> lock(m_logMutex);
        int n = 0;
        // rfind with position 0 can match only at the start of the line, and the comparison adds 1
        // or 0. "options saved to: /a" counts for that prefix whatever path follows; the same
        // words later in a line do not.
        for (const std::string& line : m_log)
            n += line.rfind(prefix, 0) == 0;
        return n;
    }
    // Answers the next message box with the button of that role.
    void answerBox(QMessageBox::StandardButton answer, const std::function<void()>& body)
    {
        // The box runs its own event loop inside body, so the answer has to come from the
        // callback. What the box showed is copied into the m_box fields before the click closes
        // it, and the test checks those after answerBox returns.
        whileModal(
            [&](QWidget* w) {
                if (auto* box = qobject_cast<QMessageBox*>(w)) {
                    m_boxTitle = box->windowTitle();
                    m_boxText = box->text();
                    m_boxDefault = box->defaultButton() == box->button(QMessageBox::Cancel);
                    box->button(answer)->click();
                }
            },
            body);
    }

    std::unique_ptr<QMainWindow> m_window;
    QAction* m_takePhoto = nullptr;
    QAction* m_aperture = nullptr;
    qx::OptionsDialog* m_dialog = nullptr;
    QString m_boxTitle, m_boxText;
    bool m_boxDefault = false;
};

TEST_F(OptionsDialogTest, FrameAndPagesCarryTheirNames)
{
    EXPECT_EQ(m_dialog->objectName(), "OptionsDialog");
    EXPECT_EQ(m_dialog->windowTitle(), "Quillary 6 Options");
    EXPECT_TRUE(m_dialog->isModal());
    QTabWidget* tabs = get<QTabWidget>("tabs");
    // Pairs of object name and visible title, in tab order. The two need not resemble each other:
    // the page titled "General" is named tabPhotoDownload, so look pages up by object name.
    const char* pages[][2] = {{"tabPhotoDownload", "General"}, {"tabNamePolicy", "Name Policy"},
                              {"tabExternalAPI", "External API"}, {"tabValidation", "Validation"},
                              {"tabShortcuts", "Shortcuts"}};
    // Fatal, because the loop calls methods on widget(i), which is null for an index past the last
    // tab.
    ASSERT_EQ(tabs->count(), 5);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(tabs->widget(i)->objectName(), pages[i][0]);
        EXPECT_EQ(tabs->tabText(i), pages[i][1]);
    }
    EXPECT_EQ(tabs->currentIndex(), 0);
    EXPECT_TRUE(get<QPushButton>("buttonOK")->isDefault());
}

TEST_F(OptionsDialogTest, ApplyWritesEveryFieldAsTypedSavesAndMovesTheFolderFirst)
{
    qx::Options& o = options();
    // The current folder starts second in the history, so that Apply has something to move:
    // {older, shoot} has to become {shoot, older}, still with two entries.
    stringarray_clear(o.photoPathHistory);
    stringarray_append(o.photoPathHistory, qx::String("/data/older"));
    stringarray_append(o.photoPathHistory, qx::String("/data/shoot"));
    dirpath_set(o.photoPath, "/data/shoot");
    m_dialog->show();
    QComboBox* combo = get<QComboBox>("combo_photoPath");
    EXPECT_EQ(combo->count(), 2);  // in the history already: not added again
    EXPECT_EQ(combo->currentText(), "/data/shoot");

    // These values are unusual on purpose: outer spaces, a regular expression with an unclosed
    // group and a text that is no endpoint. Apply has to store them unchanged. Only the name
    // template has a check that can refuse it, covered in TemplateWithAnUnclosedBracketIsRefused.
    edit("text_filenameExpression")->setText(" [N]_[S] ");
    edit("text_filenameValidation")->setText("^[A-Z]+(");
    get<QRadioButton>("check_useCustomEditor")->setChecked(true);
    edit("text_customEditor")->setText("/usr/bin/gimp");
    edit("text_apiServerEndpoint")->setText("tcp://127.0.0.1:1");
    edit("text_apiPublisherEndpoint")->setText("not an endpoint");
    const char* boxes[] = {"check_autoLoadScript", "check_enableAPI", "check_apiLiveviewConsumer",
                           "check_checkForUpdates", "check_startMinimised", "check_showAutoScanBarcodeWarning",
                           "check_validateFilenames", "check_legacyShortcuts"};
    // Every box is flipped, so the values expected after Apply are the opposites of the starting
    // ones: checkForUpdates, showAutoScanBarcodeWarning and legacyShortcuts start on and end
    // false, the other five start off and end true.
    for (const char* name : boxes)
        check(name)->setChecked(!check(name)->isChecked());
    record("photoHide", Qt::CTRL | Qt::Key_H);

    const int saved = savedCount();
    click("buttonApply");
    EXPECT_TRUE(m_dialog->isVisible());
    EXPECT_EQ(savedCount(), saved + 1);
    EXPECT_EQ(str(o.filenameExpression), " [N]_[S] ");
    EXPECT_EQ(str(o.filenameValidation), "^[A-Z]+(");
    EXPECT_EQ(str(o.customEditor), "/usr/bin/gimp");
    EXPECT_EQ(str(o.apiServerEndpoint), "tcp://127.0.0.1:1");
    EXPECT_EQ(str(o.apiPublisherEndpoint), "not an endpoint");
    EXPECT_TRUE(o.useCustomEditor);
    EXPECT_TRUE(o.autoLoadScript);
    EXPECT_TRUE(o.enableAPI);
    EXPECT_TRUE(o.apiLiveviewConsumer);
    EXPECT_FALSE(o.checkForUpdates);
    EXPECT_TRUE(o.startMinimised);
    EXPECT_FALSE(o.showAutoScanBarcodeWarning);
    EXPECT_TRUE(o.validateFilenames);
    EXPECT_FALSE(o.legacyShortcuts);
    EXPECT_EQ(str(o.shortcuts.photoHide), "Ctrl+H");
    // Apply writes the rows nobody touched as well, and this one must come back as the same text
    // it was loaded from.
    EXPECT_EQ(str(o.shortcuts.cameraShoot), "F5");
    // The unchanged folder still moves to the front of the history.
    ASSERT_EQ(stringarray_size(o.photoPathHistory), 2u);
    EXPECT_EQ(str(stringarray_get(o.photoPathHistory, 0)), "/data/shoot");
    EXPECT_EQ(str(stringarray_get(o.photoPathHistory, 1)), "/data/older");

    // What was saved is what the record holds.
    textfile_t file;
    textfile_init(file);
    ASSERT_TRUE(textfile_load_path(file, o.m_optionsPath));
    // str copies the text, so json stays valid after textfile_free releases the buffer. The
    // searches below include the space the writer puts after each colon.
    const std::string json = str(textfile_str(file));
    textfile_free(file);
    EXPECT_NE(json.find("\"photoHide\": \"Ctrl+H\""), std::string::npos);
    EXPECT_NE(json.find("\"apiPublisherEndpoint\": \"not an endpoint\""), std::string::npos);

    // An empty expression is stored as the default one and shown so at the next show; OK closes.
    edit("text_filenameExpression")->clear();
    combo->setEditText("/data/new");
    click("buttonOK");
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(m_dialog->result(), QDialog::Accepted);
    EXPECT_EQ(str(o.filenameExpression), "LMP_[S]");
    EXPECT_EQ(str(dirpath_str(o.photoPath)), "/data/new");
    EXPECT_EQ(str(stringarray_get(o.photoPathHistory, 0)), "/data/new");
    m_dialog->show();
    EXPECT_EQ(edit("text_filenameExpression")->text(), "LMP_[S]");
}

TEST_F(OptionsDialogTest, CancelWritesNothingAndShowReloads)
{
    qx::Options& o = options();
    dirpath_set(o.photoPath, "/data/not-in-history");
    stringarray_clear(o.photoPathHistory);
    stringarray_append(o.photoPathHistory, qx::String("/data/a"));
    o.useCustomEditor = true;
    // Opened through a pointer-to-member connection, as the main window and the command hub do.
    QObject::connect(m_app->actions(), &qx::Actions::showOptions, m_dialog, &qx::OptionsDialog::show);
    emit m_app->actions()->showOptions();
    ASSERT_TRUE(m_dialog->isVisible());
    QComboBox* combo = get<QComboBox>("combo_photoPath");
    // One history entry plus the current folder, which is put in front because the history lacks
    // it. In the Apply test the folder was in the history already, so the two entries stayed two.
    ASSERT_EQ(combo->count(), 2);
    EXPECT_EQ(combo->itemText(0), "/data/not-in-history");
    EXPECT_TRUE(edit("text_customEditor")->isEnabled());

    // A copy, since o.m_version itself may move. Comparing it after Cancel shows that the record
    // was left alone, which comparing a few fields could not; the Reset test expects the same
    // stamp to differ.
    const qx::Version stamp(o.m_version);
    const int saved = savedCount();
    edit("text_filenameExpression")->setText("[X]");
    check("check_enableAPI")->setChecked(true);
    record("cameraShoot", QKeyCombination(Qt::Key_F11));
    click("buttonCancel");
    EXPECT_FALSE(m_dialog->isVisible());
    EXPECT_EQ(str(o.filenameExpression), "LMP_[S]");
    EXPECT_FALSE(o.enableAPI);
    EXPECT_EQ(str(o.shortcuts.cameraShoot), "F5");
    EXPECT_TRUE(o.m_version == stamp);
    EXPECT_EQ(savedCount(), saved);

    m_dialog->show();
    EXPECT_EQ(edit("text_filenameExpression")->text(), "LMP_[S]");
    EXPECT_FALSE(check("check_enableAPI")->isChecked());
    EXPECT_EQ(row("cameraShoot")->keySequence(), QKeySequence(Qt::Key_F5));
}

TEST_F(OptionsDialogTest, PreviewExpandsTheTemplateWithSampleValues)
{
    // With these three texts empty the preview falls back to its samples "session", "unique" and
    // "barcode". The sequence number has no sample: 7 shows as "7" for [S] and as "007" for [S3],
    // and an empty template previews as the default LMP_[S], giving LMP_7.jpg.
    qx::Options& o = options();
    string_set_cstr(&o.sessionName, "");
    string_set_cstr(&o.uniqueTag, "");
    string_set_cstr(&o.barcode, "");
    o.sequenceNum = 7;
    struct Case {
        const char* expression;
        bool spaces;
        const char* preview;
    } const cases[] = {
        {"[N]-[U]-[Z]-[C]-[X]", false, "session-unique-barcode-Nikon_D7000-00123400.jpg"},
        {"[N]-[U]-[Z]-[C]-[X]", true, "session-unique-barcode-Nikon D7000-00123400.jpg"},
        {"[O]_[S3]", false, "DSC_0001_007.jpg"},
        {"", false, "LMP_7.jpg"},
    };
    m_dialog->show();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.expression);
        // Set directly in the options, where the preview reads it. When false, spaces in inserted
        // values become underscores, so "Nikon D7000" turns into "Nikon_D7000".
        o.allowSpacesInFilename = c.spaces;
        // A line edit signals only when its text really changes. The first two cases share one
        // expression and differ only in the space setting, so without the detour through "x" the
        // second would still show the first one's preview.
        edit("text_filenameExpression")->setText(QStringLiteral("x"));  // every keystroke recomputes
        edit("text_filenameExpression")->setText(QString::fromLatin1(c.expression));
        EXPECT_EQ(text("labelFilenamePreview"), c.preview);
    }
    // Stored texts win over the samples; the field is never written before Apply.
    string_set_cstr(&o.sessionName, "Spring");
    edit("text_filenameExpression")->setText(QStringLiteral("[N]"));
    EXPECT_EQ(text("labelFilenamePreview"), "Spring.jpg");
    EXPECT_EQ(str(o.filenameExpression), "LMP_[S]");
}

// An unclosed '[' would name every photo with the bracket in it: the preview says what is wrong and
// Apply keeps the template that names photos now.
TEST_F(OptionsDialogTest, TemplateWithAnUnclosedBracketIsRefused)
{
    qx::Options& o = options();
    m_dialog->show();
    edit("text_filenameExpression")->setText(QStringLiteral("LMP_[S4"));
    // The message quotes from the unclosed bracket onwards, "[S4", while the log line checked
    // below quotes the whole template.
    EXPECT_EQ(text("labelFilenamePreview"), "Not valid: \"[S4\" has no closing \"]\"");
    click("buttonApply");
    EXPECT_EQ(str(o.filenameExpression), "LMP_[S]");
    EXPECT_TRUE(logged("photo name template not applied: unclosed '[' in: LMP_[S4"));
    EXPECT_EQ(edit("text_filenameExpression")->text(), "LMP_[S4") << "kept for correcting";

    edit("text_filenameExpression")->setText(QStringLiteral("LMP_[S4]"));
    // Only the start is compared, because this test does not set the sequence number that [S4]
    // expands to.
    EXPECT_EQ(text("labelFilenamePreview").rfind("LMP_", 0), 0u) << text("labelFilenamePreview");
    click("buttonApply");
    EXPECT_EQ(str(o.filenameExpression), "LMP_[S4]");
}

TEST_F(OptionsDialogTest, PreviewUsesTheSelectedCameraAndItsMetadataRow)
{
    const CameraId camera = addCamera("cam-1", "SN 42");
    m_app->actions()->selectCamera(camera);
    m_dialog->show();
    // No metadata row: no name and no group, but the camera's own serial number.
    edit("text_filenameExpression")->setText(QStringLiteral("[C]-[X]-[G]"));
    // [C] and [G] expand to nothing but their hyphens stay, and the space in "SN 42" becomes an
    // underscore: "" + "-" + "SN_42" + "-" + "" + ".jpg". The sample camera values are not used
    // once a camera is selected.
    EXPECT_EQ(text("labelFilenamePreview"), "-SN_42-.jpg");

    {
        qx::SchemaContext context;
        qx::DbTransaction transaction = context.beginTransaction();
        const string_t name = qx_STRING_LITERAL("Left");
        context.insertOrIgnoreCameraMetadata(transaction, camera, &name);
        // The insert takes only a name, so the group is added by reading the row back and updating
        // it. Both steps share one transaction, and the block ends the transaction and its context
        // before the preview is computed again.
        qx::CameraMetadataRecord record = context.findCameraMetadataByCameraId(camera);
        string_set_cstr(&record.group_name, "Rig A");
        context.updateCameraMetadata(transaction, record);
        ASSERT_TRUE(transaction.commit());
    }
    // The template is the same as before the row was added, and setting an equal text signals
    // nothing. The extra dot makes the next line a real change, so that the preview reads the new
    // row.
    edit("text_filenameExpression")->setText(QStringLiteral("[C]-[X]-[G]."));
    edit("text_filenameExpression")->setText(QStringLiteral("[C]-[X]-[G]"));
    EXPECT_EQ(text("labelFilenamePreview"), "Left-SN_42-Rig_A.jpg");
}

TEST_F(OptionsDialogTest, ValidationStatusFollowsTheText)
{
    struct Case {
        const char* pattern;
        const char* status;
        int warnings;
    } const cases[] = {
        {"", "Regular expression is empty", 0},
        {"^[A-Z]{3}_[0-9]+\\.jpg$", "Regular expression is valid", 0},
        {"[abc", "Regular expression is invalid", 1},
        {"(a", "Regular expression is invalid", 1},
    };
    m_dialog->show();
    check("check_validateFilenames")->setChecked(false);  // the status does not depend on it
    for (const Case& c : cases) {
        SCOPED_TRACE(c.pattern);
        // The searched prefix contains the pattern and the start of the error line, so only a
        // failure of exactly this pattern counts and the intermediate "x" cannot add to it.
        const std::string logged = std::string("failed to compile filename validation regex: ") + c.pattern + "\nerror: ";
        const int before = logCount(logged);
        // Needed above all for the empty pattern: if the field is empty already, setting ""
        // changes nothing and the status would not be computed.
        edit("text_filenameValidation")->setText(QStringLiteral("x"));
        edit("text_filenameValidation")->setText(QString::fromLatin1(c.pattern));
        EXPECT_EQ(text("labelFilenameValidationStatus"), c.status);
        EXPECT_EQ(logCount(logged) - before, c.warnings);
    }
    EXPECT_TRUE(edit("text_filenameValidation")->isEnabled());
}

TEST_F(OptionsDialogTest, ResetAsksThenLeavesTheRecordAtItsDefaults)
{
    qx::Options& o = options();
    string_set_cstr(&o.customEditor, "/usr/bin/gimp");
    o.useCustomEditor = true;
    string_set_cstr(&o.sessionName, "Spring");
    o.enableAPI = true;
    setKeyText("cameraShoot", "F11");
    m_dialog->show();

    answerBox(QMessageBox::Cancel, [&] { click("buttonResetOptions"); });
    EXPECT_EQ(m_boxTitle, "Reset All Options");
    EXPECT_EQ(m_boxText, "This will reset all options to their default values.");
    EXPECT_TRUE(m_boxDefault);
    EXPECT_TRUE(o.enableAPI);

    const int saved = savedCount();
    const qx::Version stamp(o.m_version);
    answerBox(QMessageBox::Reset, [&] { click("buttonResetOptions"); });
    // Reset writes the defaults into the live options as soon as it is confirmed, without waiting
    // for Apply. Saving them to the file is separate and has not happened yet.
    EXPECT_TRUE(o.m_version != stamp);
    EXPECT_FALSE(o.enableAPI);
    EXPECT_FALSE(o.useCustomEditor);
    EXPECT_EQ(str(o.sessionName), "");
    EXPECT_EQ(str(o.shortcuts.cameraShoot), "F5");
    // Of the values changed above, the editor path is the one Reset keeps. Only the switch that
    // uses it goes back, so the path field is disabled below. The session name is cleared although
    // the dialog has no field for it.
    EXPECT_EQ(str(o.customEditor), "/usr/bin/gimp");
    // The pages show the defaults.
    EXPECT_TRUE(get<QRadioButton>("radioEditorDefault")->isChecked());
    EXPECT_FALSE(edit("text_customEditor")->isEnabled());
    EXPECT_FALSE(check("check_enableAPI")->isChecked());
    EXPECT_EQ(row("cameraShoot")->keySequence(), QKeySequence(Qt::Key_F5));

    // Cancel afterwards does not bring the old values back, and nothing was saved.
    click("buttonCancel");
    EXPECT_FALSE(o.enableAPI);
    EXPECT_EQ(savedCount(), saved);
}

TEST_F(OptionsDialogTest, ChoosersStartWhereTheyShouldAndChangeNothingWhenDismissed)
{
    const QString before = QDir::currentPath();
    m_dialog->show();
    // The editor chooser starts in the program-files folder while no editor is stored, whatever the
    // field holds.
    get<QRadioButton>("check_useCustomEditor")->setChecked(true);
    // The typed path lies in the test folder and the expected start is /opt, so a chooser that
    // started from the field instead of the stored option would fail here.
    edit("text_customEditor")->setText(m_dir.path() + "/typed/editor");
    QString startedIn;
    QString filter;
    whileModal(
        [&](QWidget* w) {
            if (auto* chooser = qobject_cast<QFileDialog*>(w)) {
                startedIn = chooser->directory().absolutePath();
                filter = chooser->nameFilters().join(";;");
                chooser->reject();
            }
        },
        [&] { click("buttonSelectCustomEditor"); });
    EXPECT_EQ(startedIn, "/opt");
    EXPECT_EQ(filter, "Applications (*);;All Files (*)");
    EXPECT_EQ(edit("text_customEditor")->text(), m_dir.path() + "/typed/editor");

    // A stored editor: its folder.
    string_set_std(&options().customEditor, m_dir.path().toStdString() + "/gimp");
    whileModal(
        [&](QWidget* w) {
            if (auto* chooser = qobject_cast<QFileDialog*>(w)) {
                startedIn = chooser->directory().absolutePath();
                chooser->reject();
            }
        },
        [&] { click("buttonSelectCustomEditor"); });
    EXPECT_EQ(startedIn, m_dir.path());

    // The folder chooser: a choice becomes the edit text, dismissing it changes nothing.
    QComboBox* combo = get<QComboBox>("combo_photoPath");
    const QString shown = combo->currentText();
    whileModal([&](QWidget* w) { if (auto* c = qobject_cast<QFileDialog*>(w)) c->reject(); },
               [&] { click("buttonSelectPhotoPath"); });
    EXPECT_EQ(combo->currentText(), shown);
    whileModal(
        [&](QWidget* w) {
            if (auto* c = qobject_cast<QFileDialog*>(w)) {
                c->setDirectory(m_dir.path());
                // QFileDialog makes done() protected, while QDialog has it public. The cast makes
                // the call possible, and as done() is virtual the chooser's own version still
                // runs.
                static_cast<QDialog*>(c)->done(QDialog::Accepted);
            }
        },
        [&] { click("buttonSelectPhotoPath"); });
    EXPECT_TRUE(combo->currentText().startsWith(m_dir.path())) << combo->currentText().toStdString();
    // Neither browsing nor choosing a folder may change the working directory of the process,
    // since relative paths elsewhere would then point to other places.
    EXPECT_EQ(QDir::currentPath(), before);
}

// ---- the Shortcuts page ---------------------------------------------------------------------------

TEST_F(OptionsDialogTest, ShortcutRowsFollowTheCommandTableUnderFiveGroups)
{
    QTreeWidget* tree = get<QTreeWidget>("tree_shortcuts");
    struct Group {
        const char* title;
        int rows;
        const char* first;
    } const groups[] = {{"Camera", 9, "Take photo"},
                        {"Camera property", 30, "Increment aperture"},
                        {"Live view focus", 6, "Focus nearer, small step"},
                        {"Photo", 6, "View photo"},
                        {"Application", 23, "Toggle full screen"}};
    ASSERT_EQ(tree->topLevelItemCount(), 5);
    // Runs on across the groups without a reset, so the rows, read from top to bottom, must match
    // the command table entry by entry. A new command changes its group's count and the total: 9 +
    // 30 + 6 + 6 + 23 = 74.
    int command = 0;
    for (int g = 0; g < 5; ++g) {
        QTreeWidgetItem* group = tree->topLevelItem(g);
        SCOPED_TRACE(groups[g].title);
        EXPECT_EQ(group->text(0), groups[g].title);
        EXPECT_TRUE(group->font(0).bold());
        EXPECT_TRUE(group->isExpanded());
        EXPECT_FALSE(group->flags() & Qt::ItemIsSelectable);
        ASSERT_EQ(group->childCount(), groups[g].rows);
        EXPECT_EQ(group->child(0)->text(0), groups[g].first);
        for (int r = 0; r < group->childCount(); ++r, ++command) {
            QWidget* editor = tree->itemWidget(group->child(r), 1);
            ASSERT_NE(editor, nullptr);
            EXPECT_EQ(editor->objectName().toStdString(), qx::k_shortcutCommands[command].name);
            EXPECT_EQ(group->child(r)->text(0).toStdString(), qx::k_shortcutCommands[command].label);
        }
    }
    EXPECT_EQ(command, 74);
}

TEST_F(OptionsDialogTest, RecordedKeysAreCheckedAgainstOtherRowsAndLegacyLetters)
{
    m_dialog->show();
    ASSERT_TRUE(check("check_legacyShortcuts")->isChecked());
    // A key that another row or an active legacy letter uses is refused and the row keeps its old
    // key: F6 leaves cameraShoot at F5. With the legacy letters off, a bare letter or digit is
    // accepted with a warning. Shift+T and F12 are accepted silently. Cases run in order on one
    // dialog, so rows keep what earlier cases left, and each accepted key replaces the row's
    // previous one.
    struct Case {
        const char* row;
        QKeyCombination key;
        bool legacy;
        const char* shows;  // the row's key afterwards
        const char* status;
    } const cases[] = {
        {"cameraShoot", Qt::Key_F6, true, "F5", "F6 is already used by Auto focus"},
        {"photoHide", Qt::Key_T, true, "",
         "T is the legacy shortcut for Take Photo. Switch the legacy shortcuts off to use it."},
        {"photoHide", Qt::Key_A, true, "",
         "A is the legacy shortcut for Select Aperture. Switch the legacy shortcuts off to use it."},
        {"photoHide", Qt::Key_T, false, "T",
         "T will not work while typing in a text field, such as the barcode field."},
        {"photoUnhide", Qt::Key_5, false, "5",
         "5 will not work while typing in a text field, such as the barcode field."},
        {"photoUnhide", Qt::SHIFT | Qt::Key_T, true, "Shift+T", ""},
        {"photoUnhide", Qt::Key_F12, true, "F12", ""},
        {"cameraShoot", Qt::CTRL | Qt::Key_O, true, "F5", "Ctrl+O is already used by Show options window"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.row) + " " + QKeySequence(c.key).toString().toStdString());
        check("check_legacyShortcuts")->setChecked(c.legacy);
        record(c.row, c.key);
        EXPECT_EQ(row(c.row)->keySequence().toString().toStdString(), c.shows);
        EXPECT_EQ(status(), c.status);
    }
    // The clear button always succeeds and clears the status line.
    QKeySequenceEdit* shoot = row("cameraShoot");
    shoot->clear();
    EXPECT_TRUE(shoot->keySequence().isEmpty());
    EXPECT_EQ(status(), "");
    // A key a cleared row gave up is free again.
    record("cameraMultiShoot", Qt::Key_F5);
    // The stored options still give F5 to cameraShoot, as the end of this test shows. The key is
    // accepted because the check compares with what the rows hold now, not with what is stored.
    EXPECT_EQ(row("cameraMultiShoot")->keySequence(), QKeySequence(Qt::Key_F5));
    // Legacy letters count while the applied options have them switched off.
    options().legacyShortcuts = false;
    // Writing the option directly tells nobody, so the signal is sent by hand. The shortcut set
    // then takes T off the action, and the conflict check below must know the letter without
    // reading it from the action's current shortcut.
    emit m_app->optionsChanged();
    ASSERT_TRUE(m_takePhoto->shortcut().isEmpty());
    check("check_legacyShortcuts")->setChecked(true);
    record("photoView", Qt::Key_T);
    EXPECT_TRUE(row("photoView")->keySequence().isEmpty());
    EXPECT_EQ(status(), "T is the legacy shortcut for Take Photo. Switch the legacy shortcuts off to use it.");
    // Nothing reached the options.
    EXPECT_EQ(str(options().shortcuts.photoHide), "");
    EXPECT_EQ(str(options().shortcuts.cameraShoot), "F5");
}

TEST_F(OptionsDialogTest, SwitchingLegacyKeysOnEmptiesTheClashingRowsInRowOrder)
{
    // Duplicates by hand in the options file both load; only the switch finds them.
    options().legacyShortcuts = false;
    setKeyText("cameraConnect", "T");
    setKeyText("photoHide", "A");
    setKeyText("photoView", "F5");
    setKeyText("showWindowLog", "Z");
    m_dialog->show();
    EXPECT_EQ(row("photoView")->keySequence(), QKeySequence(Qt::Key_F5));
    EXPECT_EQ(row("cameraShoot")->keySequence(), QKeySequence(Qt::Key_F5));
    EXPECT_EQ(status(), "");

    check("check_legacyShortcuts")->setChecked(true);
    // The duplicate F5 is taken from the first row that has it. Once cameraShoot is empty,
    // photoView no longer clashes with anything and keeps the key. T and A go because they are
    // legacy letters, and the names follow row order.
    EXPECT_EQ(status(), "Removed, as the legacy shortcuts use the same keys: F5 (Take photo), T (Connect camera), "
                        "A (Hide photo)");
    EXPECT_TRUE(row("cameraShoot")->keySequence().isEmpty());
    EXPECT_EQ(row("photoView")->keySequence(), QKeySequence(Qt::Key_F5));
    EXPECT_TRUE(row("cameraConnect")->keySequence().isEmpty());
    EXPECT_TRUE(row("photoHide")->keySequence().isEmpty());
    EXPECT_EQ(row("showWindowLog")->keySequence(), QKeySequence(Qt::Key_Z));  // Z is no legacy key here

    // Switching off clears the message but does not bring the removed keys back, so switching on
    // again finds no clash and reports nothing. The stored keys are untouched until Apply, which
    // is why cameraConnect is still "T" in the options.
    check("check_legacyShortcuts")->setChecked(false);
    EXPECT_EQ(status(), "");
    check("check_legacyShortcuts")->setChecked(true);
    EXPECT_EQ(status(), "");
    EXPECT_EQ(str(options().shortcuts.cameraConnect), "T");
}

TEST_F(OptionsDialogTest, ResetShortcutsSetsTheDefaultsWhichOnlyApplyStores)
{
    options().legacyShortcuts = false;
    // Three kinds of difference to undo: another key than the default, a key where the default is
    // none, and no key where the default is Ctrl+O.
    setKeyText("cameraShoot", "F12");
    setKeyText("photoHide", "T");
    setKeyText("showOptions", "");
    m_dialog->show();

    click("buttonResetShortcuts");
    EXPECT_TRUE(check("check_legacyShortcuts")->isChecked());
    EXPECT_EQ(status(), "Shortcuts reset to their defaults. Press Apply or OK to keep them.");
    for (int i = 0; i < qx::k_shortcutCommandCount; ++i) {
        SCOPED_TRACE(qx::k_shortcutCommands[i].name);
        EXPECT_EQ(row(qx::k_shortcutCommands[i].name)->keySequence().toString(QKeySequence::PortableText),
                  qx::k_shortcutCommands[i].defaultKey);
    }
    // The loop compares the rows with the table itself and would pass whatever the table said.
    // This line pins one default to a fixed key.
    EXPECT_EQ(row("toggleFullScreen")->keySequence(), QKeySequence(Qt::Key_F2));
    EXPECT_EQ(str(options().shortcuts.cameraShoot), "F12");
    EXPECT_FALSE(options().legacyShortcuts);

    click("buttonApply");
    EXPECT_EQ(str(options().shortcuts.cameraShoot), "F5");
    EXPECT_EQ(str(options().shortcuts.photoHide), "");
    EXPECT_EQ(str(options().shortcuts.showOptions), "Ctrl+O");
    EXPECT_TRUE(options().legacyShortcuts);
}

}  // namespace
