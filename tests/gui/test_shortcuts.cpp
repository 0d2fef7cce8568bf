// The shortcut set: its 74 command actions against a recording command hub, keys delivered as key
// events to any window of the program, rebinding on optionsChanged and the legacy single-letter keys.
#include "support/guitest.h"

#include "app/gui/gui_shortcuts.h"

#include <QAction>
#include <QMainWindow>
#include <QSignalSpy>
#include <QTest>

#include <memory>

namespace {

// The hub with every command slot replaced by one that only records its name. Signals stay the
// hub's own and are watched with spies.
class RecordingHub : public qx::Actions {
    Q_OBJECT
public:
    using qx::Actions::Actions;
    // Holds the names in call order. press() and the row loop clear it before they act, so a
    // comparison sees only the calls of one step.
    std::vector<std::string> calls;

// #name turns the slot's own name into the recorded text, so a recorded entry can be compared
// directly with an action's objectName.
#define QX_RECORD(name) \
    void name() { calls.emplace_back(#name); }
public slots:
    // These 50 slots are the rows marked false in the table below; the other 24 commands are
    // signals and never show up in calls. A new slot command needs an entry here as well as a row
    // there.
    QX_RECORD(cameraShoot) QX_RECORD(cameraAutofocus) QX_RECORD(cameraMultiShoot)
    QX_RECORD(cameraPressShutterButton) QX_RECORD(cameraConnect) QX_RECORD(cameraDisconnect)
    QX_RECORD(cameraIdentify) QX_RECORD(detectCameras)
    QX_RECORD(cameraIncrAperture) QX_RECORD(cameraDecrAperture)
    QX_RECORD(cameraIncrShutterSpeed) QX_RECORD(cameraDecrShutterSpeed)
    QX_RECORD(cameraIncrISO) QX_RECORD(cameraDecrISO)
    QX_RECORD(cameraIncrExposure) QX_RECORD(cameraDecrExposure)
    QX_RECORD(cameraIncrQuality) QX_RECORD(cameraDecrQuality)
    QX_RECORD(cameraIncrProgramMode) QX_RECORD(cameraDecrProgramMode)
    QX_RECORD(cameraIncrMeteringMode) QX_RECORD(cameraDecrMeteringMode)
    QX_RECORD(cameraIncrFocusMode) QX_RECORD(cameraDecrFocusMode)
    QX_RECORD(cameraIncrDriveMode) QX_RECORD(cameraDecrDriveMode)
    QX_RECORD(cameraIncrWhiteBalance) QX_RECORD(cameraDecrWhiteBalance)
    QX_RECORD(cameraIncrColourTemperature) QX_RECORD(cameraDecrColourTemperature)
    QX_RECORD(cameraIncrStorage) QX_RECORD(cameraDecrStorage)
    QX_RECORD(cameraIncrMirrorLockup) QX_RECORD(cameraDecrMirrorLockup)
    QX_RECORD(cameraIncrPixelShiftMode) QX_RECORD(cameraDecrPixelShiftMode)
    QX_RECORD(cameraIncrControlMode) QX_RECORD(cameraDecrControlMode)
    QX_RECORD(cameraLiveviewFocusNear1) QX_RECORD(cameraLiveviewFocusNear2) QX_RECORD(cameraLiveviewFocusNear3)
    QX_RECORD(cameraLiveviewFocusFar1) QX_RECORD(cameraLiveviewFocusFar2) QX_RECORD(cameraLiveviewFocusFar3)
    QX_RECORD(photoView) QX_RECORD(photoDownload) QX_RECORD(photoReshoot)
    QX_RECORD(photoHide) QX_RECORD(photoUnhide) QX_RECORD(barcodeActivate)
#undef QX_RECORD
};

// Each test gets its own hub and main window, and builds the shortcut set itself with build(),
// because some tests must prepare actions before the set exists.
class ShortcutsTest : public qxtest::GuiTest {
protected:
    void SetUp() override
    {
        // The base goes up first and down last: the widgets need a running application, and
        // setKey() relies on its m_app and options().
        GuiTest::SetUp();
        m_hub = std::make_unique<RecordingHub>(qx::AppContext().grid());
        m_window = std::make_unique<QMainWindow>();
        m_window->resize(300, 200);
    }
    void TearDown() override
    {
        // The window goes before the hub, because the shortcut set and its actions die with the
        // window and the set was given a plain pointer to the hub. Resetting an empty pointer does
        // nothing, so a test may drop the window itself or never call other().
        m_other.reset();
        m_window.reset();
        m_hub.reset();
        GuiTest::TearDown();
    }

    // The returned pointer needs no delete: the window owns the set, as the last test checks.
    // Callers may ignore it and reach the actions through command().
    qx::Shortcuts* build(QList<QAction*> legacy = {})
    {
        return new qx::Shortcuts(m_window.get(), m_hub.get(), legacy);
    }
    // Finds the action by objectName among the window's children, so it works only after build()
    // and returns null for an unknown name.
    QAction* command(const char* name) const { return m_window->findChild<QAction*>(QString::fromLatin1(name)); }

    // Presses the key in the window, made active first; returns the slots the hub saw.
    std::vector<std::string> press(QWidget* window, const QKeySequence& key)
    {
        // An application-wide shortcut fires only while a window of the program is active, so the
        // window has to be shown and activated before the key is sent.
        window->show();
        window->activateWindow();
        // The wait ends as soon as the window is active. It is an EXPECT because ASSERT macros
        // cannot be used in a function that returns a value.
        EXPECT_TRUE(QTest::qWaitForWindowActive(window, 60000));  // a hang guard
        // Cleared after the activation and just before the key, so that the result holds only what
        // this key caused.
        m_hub->calls.clear();
        // Only the first combination of the sequence is sent, so a key of several strokes would
        // not be completed. Ctrl+O, for instance, becomes Key_O with the control modifier.
        const QKeyCombination combination = key[0];
        QTest::keyClick(window, combination.key(), combination.keyboardModifiers());
        // Commands that are signals leave this list empty; watch them with a spy instead.
        return m_hub->calls;
    }
    // A second top-level window of the program, not the one holding the actions.
    QWidget* other()
    {
        // Made on first use and then kept, so repeated calls within a test return the same window.
        // It has no parent, which makes it a top-level window of its own.
        if (!m_other) {
            m_other = std::make_unique<QWidget>();
            m_other->resize(200, 100);
        }
        return m_other.get();
    }
    // The member pointer picks which shortcut text to change. The text alone rebinds nothing; the
    // signal does. Tests read the new key right after this call, so the rebinding has to be
    // finished when the emit returns, without a turn of the event loop.
    void setKey(qx::String qx::Options::Shortcuts::*key, const char* text)
    {
        string_set_cstr(&(options().shortcuts.*key), text);
        emit m_app->optionsChanged();
    }

    // Members are destroyed in reverse order of declaration, which gives the same order as
    // TearDown(): other window, main window, hub.
    std::unique_ptr<RecordingHub> m_hub;
    std::unique_ptr<QMainWindow> m_window;
    std::unique_ptr<QWidget> m_other;
};

using Calls = std::vector<std::string>;

// Triggers every action from code, without keys, and checks that exactly the hub member of the
// same name responds. Names, labels and order are all compared, so renaming, moving or adding a
// command means changing this table too.
TEST_F(ShortcutsTest, EveryCommandIsAnApplicationWideActionReachingItsHubMember)
{
    struct Row {
        const char* name;
        const char* label;
        bool signal;  // the hub member is a signal, not a slot
    } const rows[] = {
        {"cameraShoot", "Take photo", false},
        {"cameraAutofocus", "Auto focus", false},
        {"cameraMultiShoot", "Take multi camera photos", false},
        {"runScript", "Run script", true},
        {"cameraPressShutterButton", "Press and release shutter button", false},
        {"cameraConnect", "Connect camera", false},
        {"cameraDisconnect", "Disconnect camera", false},
        {"cameraIdentify", "Identify camera", false},
        {"detectCameras", "Detect cameras", false},
        {"cameraIncrAperture", "Increment aperture", false},
        {"cameraDecrAperture", "Decrement aperture", false},
        {"cameraIncrShutterSpeed", "Increment shutter speed", false},
        {"cameraDecrShutterSpeed", "Decrement shutter speed", false},
        {"cameraIncrISO", "Increment ISO", false},
        {"cameraDecrISO", "Decrement ISO", false},
        {"cameraIncrExposure", "Increment exposure compensation", false},
        {"cameraDecrExposure", "Decrement exposure compensation", false},
        {"cameraIncrQuality", "Increment photo quality", false},
        {"cameraDecrQuality", "Decrement photo quality", false},
        {"cameraIncrProgramMode", "Increment program mode", false},
        {"cameraDecrProgramMode", "Decrement program mode", false},
        {"cameraIncrMeteringMode", "Increment metering mode", false},
        {"cameraDecrMeteringMode", "Decrement metering mode", false},
        {"cameraIncrFocusMode", "Increment auto focus mode", false},
        {"cameraDecrFocusMode", "Decrement auto focus mode", false},
        {"cameraIncrDriveMode", "Increment drive mode", false},
        {"cameraDecrDriveMode", "Decrement drive mode", false},
        {"cameraIncrWhiteBalance", "Increment white balance", false},
        {"cameraDecrWhiteBalance", "Decrement white balance", false},
        {"cameraIncrColourTemperature", "Increment colour temperature", false},
        {"cameraDecrColourTemperature", "Decrement colour temperature", false},
        {"cameraIncrStorage", "Increment storage mode", false},
        {"cameraDecrStorage", "Decrement storage mode", false},
        {"cameraIncrMirrorLockup", "Increment mirror lockup", false},
        {"cameraDecrMirrorLockup", "Decrement mirror lockup", false},
        {"cameraIncrPixelShiftMode", "Increment pixel shift mode", false},
        {"cameraDecrPixelShiftMode", "Decrement pixel shift mode", false},
        {"cameraIncrControlMode", "Increment control mode", false},
        {"cameraDecrControlMode", "Decrement control mode", false},
        {"cameraLiveviewFocusNear1", "Focus nearer, small step", false},
        {"cameraLiveviewFocusNear2", "Focus nearer, medium step", false},
        {"cameraLiveviewFocusNear3", "Focus nearer, large step", false},
        {"cameraLiveviewFocusFar1", "Focus farther, small step", false},
        {"cameraLiveviewFocusFar2", "Focus farther, medium step", false},
        {"cameraLiveviewFocusFar3", "Focus farther, large step", false},
        {"photoView", "View photo", false},
        {"photoDownload", "Download photo", false},
        {"photoReshoot", "Reshoot photo with same name", false},
        {"photoHide", "Hide photo", false},
        {"photoUnhide", "Unhide photo", false},
        {"barcodeActivate", "Activate barcode", false},
        {"toggleFullScreen", "Toggle full screen", true},
        {"showOptions", "Show options window", true},
        {"gotoBarcodeField", "Go to barcode field", true},
        {"showWindowPreview", "Show Preview window", true},
        {"showWindowDashboard", "Show Dashboard window", true},
        {"showWindowFilmstrip", "Show Filmstrip window", true},
        {"showWindowPhotos", "Show Photos window", true},
        {"showWindowCameras", "Show Cameras window", true},
        {"showWindowBarcodes", "Show Barcodes window", true},
        {"showWindowBackup", "Show Backup window", true},
        {"showWindowNetwork", "Show Network window", true},
        {"showWindowCameraControls", "Show Camera Controls window", true},
        {"showWindowScriptControls", "Show Script Controls window", true},
        {"showWindowTriggerControls", "Show Trigger Controls window", true},
        {"showWindowSession", "Show Session window", true},
        {"showWindowPresets", "Show Presets window", true},
        {"showWindowLoupe1", "Show Loupe 1 window", true},
        {"showWindowLoupe2", "Show Loupe 2 window", true},
        {"showWindowLiveView1", "Show Live View 1 window", true},
        {"showWindowLiveView2", "Show Live View 2 window", true},
        {"showWindowLiveView3", "Show Live View 3 window", true},
        {"showWindowLiveView4", "Show Live View 4 window", true},
        {"showWindowLog", "Show Log window", true},
    };
    // Both counts are asserted because the loop uses one index for rows, the window's actions and
    // k_shortcutCommands; a shorter list would be read past its end.
    ASSERT_EQ(std::size(rows), 74u);
    ASSERT_EQ(qx::k_shortcutCommandCount, 74);
    build();

    // The actions are on the window in table order, after nothing else.
    const QList<QAction*> onWindow = m_window->actions();
    ASSERT_EQ(onWindow.size(), 74);
    for (size_t i = 0; i < std::size(rows); ++i) {
        const Row& row = rows[i];
        SCOPED_TRACE(row.name);
        QAction* action = onWindow[int(i)];
        EXPECT_EQ(action->objectName().toStdString(), row.name);
        EXPECT_EQ(action->text().toStdString(), row.label);
        EXPECT_EQ(action->shortcutContext(), Qt::ApplicationShortcut);
        EXPECT_EQ(std::string(qx::k_shortcutCommands[i].name), row.name);

        // indexOfSignal wants the full signature, such as "runScript()", and returns -1 for a
        // slot, so the comparison tells whether the hub really declares the member as the row
        // says.
        const std::string signature = std::string(row.name) + "()";
        EXPECT_EQ(qx::Actions::staticMetaObject.indexOfSignal(signature.c_str()) >= 0, row.signal);
        // The leading "2" is what Qt's SIGNAL() macro puts before a signature, and the spy's text
        // constructor expects it. For a slot row there is no such signal, so that spy stays
        // unused.
        QSignalSpy spy(m_hub.get(), ("2" + signature).c_str());
        m_hub->calls.clear();
        action->trigger();
        // A signal row must emit once and call no slot; a slot row must record its own name and
        // nothing else, so a command wired to two members fails too.
        if (row.signal) {
            EXPECT_EQ(spy.count(), 1);
            EXPECT_TRUE(m_hub->calls.empty());
        } else {
            EXPECT_EQ(m_hub->calls, Calls{row.name});
        }
    }
}

TEST_F(ShortcutsTest, DefaultKeysFireTheirCommandsFromAnyWindowAndNoOtherCommandHasAKey)
{
    struct Case {
        const char* key;
        const char* command;
    } const cases[] = {
        {"F5", "cameraShoot"}, {"F6", "cameraAutofocus"},   {"F7", "cameraMultiShoot"},  {"F8", "runScript"},
        {"F2", "toggleFullScreen"}, {"Ctrl+O", "showOptions"}, {"F9", "gotoBarcodeField"},
    };
    build();
    // Each non-empty shortcut adds one. A total of 7 together with the seven matching cases below
    // proves that the other 67 commands start without a key.
    int withKey = 0;
    for (QAction* action : m_window->actions())
        withKey += !action->shortcut().isEmpty();
    EXPECT_EQ(withKey, 7);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.key);
        const QKeySequence key(QString::fromLatin1(c.key));
        EXPECT_EQ(command(c.command)->shortcut(), key);
        // The second window does not carry the actions, so its pass succeeds only through the
        // application-wide context. The cast gives both list entries the same type.
        for (QWidget* window : {static_cast<QWidget*>(m_window.get()), other()}) {
            // The spy watches the action and not the hub, because four of the seven commands are
            // signals that press() would not report.
            QSignalSpy triggered(command(c.command), &QAction::triggered);
            press(window, key);
            EXPECT_EQ(triggered.count(), 1) << (window == m_window.get() ? "main window" : "other window");
        }
    }
    // A slot command arrives at the hub through the key.
    EXPECT_EQ(press(other(), QKeySequence(Qt::Key_F5)), Calls{"cameraShoot"});
}

TEST_F(ShortcutsTest, ChangedKeyTextsRebindOnOptionsChanged)
{
    build();
    // photoHide has no default key, so this covers a first binding; the next change replaces an
    // existing one.
    setKey(&qx::Options::Shortcuts::photoHide, "F11");
    EXPECT_EQ(press(m_window.get(), QKeySequence(Qt::Key_F11)), Calls{"photoHide"});

    setKey(&qx::Options::Shortcuts::photoHide, "Ctrl+H");
    EXPECT_EQ(command("photoHide")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_H));
    EXPECT_EQ(press(other(), QKeySequence(Qt::CTRL | Qt::Key_H)), Calls{"photoHide"});
    // The old key must be released when the new one is bound, otherwise F11 and Ctrl+H would both
    // hide the photo.
    EXPECT_EQ(press(other(), QKeySequence(Qt::Key_F11)), Calls{});

    // An empty text takes the key away; the command still works from code.
    setKey(&qx::Options::Shortcuts::cameraShoot, "");
    EXPECT_EQ(press(m_window.get(), QKeySequence(Qt::Key_F5)), Calls{});
    command("cameraShoot")->trigger();
    // press() cleared the list and F5 added nothing, so the single entry comes from trigger().
    EXPECT_EQ(m_hub->calls, Calls{"cameraShoot"});

}

// The letters belong to actions made outside the set. The set takes their keys away while the
// option is off and must remember them itself to put them back.
TEST_F(ShortcutsTest, LegacyLettersFollowTheOptionWithTheKeysTheyHadWhenBuilt)
{
    // Keys are assigned before build(), since that is the moment the set notes them.
    QAction* takePhoto = new QAction(QStringLiteral("&Take Photo"), m_window.get());
    takePhoto->setShortcut(QKeySequence(Qt::Key_T));
    QAction* aperture = new QAction(QStringLiteral("Select &Aperture"), m_window.get());
    aperture->setShortcut(QKeySequence(Qt::Key_A));
    QAction* exitFullScreen = new QAction(QStringLiteral("Exit Full Screen"), m_window.get());
    exitFullScreen->setShortcut(QKeySequence(Qt::Key_Escape));
    // Being a child of the window does not make an action's key work; addAction() attaches it to
    // the window.
    for (QAction* a : {takePhoto, aperture, exitFullScreen}) {
        a->setShortcutContext(Qt::ApplicationShortcut);
        m_window->addAction(a);
    }
    QSignalSpy tSpy(takePhoto, &QAction::triggered), aSpy(aperture, &QAction::triggered),
        escSpy(exitFullScreen, &QAction::triggered);
    // Escape is left out of the list on purpose, to show that the option touches only the actions
    // handed over.
    build({takePhoto, aperture});

    press(m_window.get(), QKeySequence(Qt::Key_T));
    EXPECT_EQ(tSpy.count(), 1);

    options().legacyShortcuts = false;
    emit m_app->optionsChanged();
    for (int key : {int(Qt::Key_T), int(Qt::Key_A), int(Qt::Key_Escape)})
        press(m_window.get(), QKeySequence(key));
    // T keeps the count of its first press, A was never fired, and Escape, outside the legacy
    // list, still works.
    EXPECT_EQ(tSpy.count(), 1);
    EXPECT_EQ(aSpy.count(), 0);
    EXPECT_EQ(escSpy.count(), 1);
    // The menus still reach them.
    aperture->trigger();
    EXPECT_EQ(aSpy.count(), 1);

    // Someone else's key in the meantime does not stick: the build-time keys come back.
    takePhoto->setShortcut(QKeySequence(Qt::Key_X));
    options().legacyShortcuts = true;
    emit m_app->optionsChanged();
    EXPECT_EQ(takePhoto->shortcut(), QKeySequence(Qt::Key_T));
    EXPECT_EQ(aperture->shortcut(), QKeySequence(Qt::Key_A));
    press(other(), QKeySequence(Qt::Key_A));
    // One from trigger() and one from the key pressed in the other window.
    EXPECT_EQ(aSpy.count(), 2);
}

// A QPointer turns null when its object is destroyed, so both checks after the reset show real
// deletion. The assert on shoot before it matters: a failed lookup would also be null and let the
// test pass for nothing.
TEST_F(ShortcutsTest, TheSetAndItsActionsGoWithTheWindow)
{
    QPointer<qx::Shortcuts> set = build();
    QPointer<QAction> shoot = command("cameraShoot");
    ASSERT_TRUE(shoot);
    m_window.reset();
    EXPECT_FALSE(set);
    EXPECT_FALSE(shoot);
}

}  // namespace

#include "test_shortcuts.moc"
