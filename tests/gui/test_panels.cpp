// The docked panels over a real catalogue and a recording command hub: what each panel shows of the
// primary camera and the options, which commands a user's action sends (and that showing state sends
// none), and the Log window's draining of the log channel.
#include "support/modeltest.h"

#include "app/gui/gui_actions.h"
#include "app/gui/widget/widget_cameracontrols.h"
#include "app/gui/widget/widget_log.h"
#include "app/gui/widget/widget_session.h"
#include "app/gui/widget/widget_sessionoptions.h"
#include "app/gui/widget/widget_triggercontrols.h"
#include "grid/gridmsg.h"

#include "qx/core/channel.h"
#include "qx/core/log.h"

#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFile>
#include <QGuiApplication>
#include <QHelpEvent>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSlider>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>
#include <QToolTip>

#include <map>
#include <memory>

namespace {

using Calls = std::vector<std::string>;

// A command hub that writes down the calls a panel makes instead of sending them; the selection slots
// and the stored trigger settings are the real ones. Panels reach hub slots by name, so these slots of
// the same names are the ones they call.
class RecordingHub : public qx::Actions {
    Q_OBJECT

public:
    using Actions::Actions;

    // Hands over the calls recorded since the last take and leaves the list empty, so each
    // expectation sees just what happened in between. Tests also call it with the result thrown
    // away, to drop what building a panel sent before the step they are about.
    Calls take()
    {
        Calls out;
        out.swap(calls);
        return out;
    }
    // One string per call in the order made: the slot's name alone, or the name, a space and the
    // argument, such as "cameraSetLatchIndex 7".
    Calls calls;

public slots:
    void cameraConnect() { record("cameraConnect"); }
    void cameraDisconnect() { record("cameraDisconnect"); }
    void cameraShoot() { record("cameraShoot"); }
    void cameraAutofocus() { record("cameraAutofocus"); }
    // The flag goes through the double overload of record, so on is written as "cameraEnableVideo
    // 1" and off as "cameraEnableVideo 0".
    void cameraEnableVideo(bool on) { record("cameraEnableVideo", on); }
    void cameraPressShutterButton() { record("cameraPressShutterButton"); }
    void cameraSetShutterButtonOff() { record("cameraSetShutterButtonOff"); }
    void cameraSetShutterButtonHalf() { record("cameraSetShutterButtonHalf"); }
    void cameraSetShutterButtonFull() { record("cameraSetShutterButtonFull"); }
    void cameraEngageTrigger() { record("cameraEngageTrigger"); }
    void cameraReleaseTrigger() { record("cameraReleaseTrigger"); }
    void cameraCancelTrigger() { record("cameraCancelTrigger"); }
    void cameraSynchronisedTrigger() { record("cameraSynchronisedTrigger"); }
    // Records and then forwards to the real slot, unlike its neighbours. The delay test saves the
    // options and expects the interval to come back in the next panel, so the value has to get
    // past this class.
    void cameraSetTriggerInterval(int ms)
    {
        record("cameraSetTriggerInterval", ms);
        Actions::cameraSetTriggerInterval(ms);
    }
    // The index stays in this class and is not forwarded. The engage and release slots take no
    // argument, so they add the remembered index to their own record; that is how a test sees
    // which latch a button press would act on.
    void cameraSetLatchIndex(int index)
    {
        record("cameraSetLatchIndex", index);
        m_latch = index;
    }
    void cameraEngageLatch() { record("cameraEngageLatch", m_latch); }
    void cameraReleaseLatch() { record("cameraReleaseLatch", m_latch); }
    void cameraPowerZoomPosition(int position) { record("cameraPowerZoomPosition", position); }
    void cameraPowerZoomTele() { record("cameraPowerZoomTele"); }
    void cameraPowerZoomWide() { record("cameraPowerZoomWide"); }
    void cameraPowerZoomStop() { record("cameraPowerZoomStop"); }
    void cameraSetBulbTimer(double seconds) { record("cameraSetBulbTimer", seconds); }
    void cameraSetAperture(const QString& v) { record("cameraSetAperture", v); }
    void cameraSetShutterSpeed(const QString& v) { record("cameraSetShutterSpeed", v); }
    void cameraSetISO(const QString& v) { record("cameraSetISO", v); }
    void cameraSetExposure(const QString& v) { record("cameraSetExposure", v); }
    void cameraSetQuality(const QString& v) { record("cameraSetQuality", v); }
    void cameraSetProgramMode(const QString& v) { record("cameraSetProgramMode", v); }
    void cameraSetMeteringMode(const QString& v) { record("cameraSetMeteringMode", v); }
    void cameraSetFocusMode(const QString& v) { record("cameraSetFocusMode", v); }
    void cameraSetDriveMode(const QString& v) { record("cameraSetDriveMode", v); }
    void cameraSetWhiteBalance(const QString& v) { record("cameraSetWhiteBalance", v); }
    void cameraSetColourTemperature(const QString& v) { record("cameraSetColourTemperature", v); }
    void cameraSetStorage(const QString& v) { record("cameraSetStorage", v); }
    void cameraSetMirrorLockup(const QString& v) { record("cameraSetMirrorLockup", v); }
    void cameraSetPixelShiftMode(const QString& v) { record("cameraSetPixelShiftMode", v); }
    void cameraSetControlMode(const QString& v) { record("cameraSetControlMode", v); }
    void cameraDecrAperture() { record("cameraDecrAperture"); }
    void cameraIncrAperture() { record("cameraIncrAperture"); }
    void cameraDecrShutterSpeed() { record("cameraDecrShutterSpeed"); }
    void cameraIncrShutterSpeed() { record("cameraIncrShutterSpeed"); }
    void cameraDecrISO() { record("cameraDecrISO"); }
    void cameraIncrISO() { record("cameraIncrISO"); }
    void cameraDecrExposure() { record("cameraDecrExposure"); }
    void cameraIncrExposure() { record("cameraIncrExposure"); }

private:
    void record(const char* name) { calls.emplace_back(name); }
    void record(const char* name, const QString& value) { calls.push_back(std::string(name) + " " + value.toStdString()); }
    // Serves int, bool and double arguments alike. QString::number writes a double with up to six
    // significant digits and no trailing zeros: 60 gives "60" and 2.5 gives "2.5", but 1234567
    // would give "1.23457e+06", so expected strings should keep to short numbers.
    void record(const char* name, double value) { calls.push_back(std::string(name) + " " + QString::number(value).toStdString()); }
    // The last index set through cameraSetLatchIndex, or 0 while none was set.
    int m_latch = 0;
};

// Base of the panel fixtures: it owns one recording hub and the panel under test. A derived class
// supplies build(), or its own SetUp, to make the panel. The panel is held as a plain QWidget and
// its parts are reached by object name, so renaming a widget in a form breaks the tests that look
// it up.
class PanelTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        hub = std::make_unique<RecordingHub>(qx::AppContext().grid());
    }
    // The panel goes first because it may hold the plain pointer to the hub it was built with, and
    // closing a panel can still store settings, as the Camera Controls one does. The base fixture
    // is taken down last, when neither is left.
    void TearDown() override
    {
        panel.reset();
        hub.reset();
        ModelTest::TearDown();
    }
    // Finds a part of the current panel by type and object name. A missing one is recorded as a
    // failure with its name, and the null pointer is still returned. The pointer belongs to the
    // panel, so it must be fetched again after a rebuild.
    template <typename T>
    T* child(const char* name)
    {
        T* widget = panel->findChild<T*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Reads a label or a line edit under one name, the label first. If there is neither, the
    // failure names the widget and the empty string returned lets the test go on to its other
    // checks.
    std::string text(const char* name)
    {
        if (QLabel* l = panel->findChild<QLabel*>(name))
            return l->text().toStdString();
        if (QLineEdit* e = panel->findChild<QLineEdit*>(name))
            return e->text().toStdString();
        ADD_FAILURE() << "no text widget " << name;
        return {};
    }
    // Counts the captured log lines that begin with the prefix, holding the lock while it reads
    // the list. A line shorter than the prefix compares unequal and is not counted. Tests that
    // follow one action take the difference of two counts, since earlier lines stay in the list.
    int logged(const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        int n = 0;
        for (const std::string& line : m_log)
            n += line.compare(0, prefix.size(), prefix) == 0;
        return n;
    }
    // The counter that options().apply() moves. Tests compare it before and after an edit: a
    // difference of exactly 1 means the edit was applied once, neither skipped nor doubled.
    uint64_t optionsStamp() { return options().m_version.counter.load(); }

    // Declared before the panel, so that member destruction, which runs in reverse order, would
    // also remove the panel before its hub.
    std::unique_ptr<RecordingHub> hub;
    std::unique_ptr<QWidget> panel;
};

// ---- Trigger Controls ----------------------------------------------------------------------------

class TriggerControlsTest : public PanelTest {
protected:
    // Camera 1: connected, with a power zoom and a shutter button.
    void addCamera(const char* status, int position, int target)
    {
        // IGNORE lets a test add the camera repeatedly: it deletes the cameras between rounds, but
        // the model row with id 1000 stays. The camera insert has no such escape, so the old
        // camera 1 must be gone before it.
        sql("INSERT OR IGNORE INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
        sql("INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, powerzoom_is_supported,"
            " shutterbutton_is_supported, powerzoom_position, powerzoom_target) VALUES (1, 1000, 'u1', 'S1', '" +
            std::string(status) + "', 1, 1, " + std::to_string(position) + ", " + std::to_string(target) + ")");
        dispatch();
    }
    void build()
    {
        // The new panel is constructed before the assignment destroys the old one, so on a rebuild
        // both exist for a moment on the same hub.
        panel = std::make_unique<qx::TriggerControls>(nullptr, hub.get());
        // Selected after the panel is built, so the panel has to take the camera from the hub's
        // change of selection. The camera need not exist: the command button test selects 1 in a
        // catalogue without cameras.
        hub->selectCamera(CameraId(1));
    }
};

// Each row stores a camera state, builds a new panel on it and reads back every part of the zoom
// display. The final look at the hub proves that filling the slider and the spin box was not
// mistaken for a user's move.
TEST_F(TriggerControlsTest, ShowsThePrimaryCamerasZoomWithoutSendingIt)
{
    // The two texts and the icon flags describe the status line; shown is the number that both the
    // slider and the spin box must hold.
    struct Case {
        const char* status;
        int position, target;
        const char* positionText;
        const char* statusText;
        bool idleIcon, busyIcon, enabled;
        int shown;
    };
    // A target of -1 means no move is under way, so the controls show the position, 40. With
    // target 75 the label still reads 40, where the lens is, while the slider and spin box already
    // show 75, where it is going. A disconnected camera gives empty texts and 0, although 40 is
    // stored.
    const Case cases[] = {
        {"Ready", 40, -1, "40", "Ready", true, false, true, 40},
        {"Ready", 40, 75, "40", "Moving to 75", false, true, true, 75},
        // a move to 0 is a move, but the controls keep the lens's position
        {"Busy", 40, 0, "40", "Moving to 0", false, true, true, 40},
        {"Disconnected", 40, -1, "", "", false, false, false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + std::to_string(c.target));
        // Camera 1 is inserted anew in each round, and its fixed id would collide with the row of
        // the round before.
        sql("DELETE FROM cameras");
        addCamera(c.status, c.position, c.target);
        build();
        EXPECT_EQ(text("label_cameraPowerZoomPosition"), c.positionText);
        EXPECT_EQ(text("label_cameraPowerZoomStatus"), c.statusText);
        // isHidden asks for the widget's own hidden flag. isVisible would be false for both icons
        // here, because the panel itself is never shown.
        EXPECT_EQ(!child<QToolButton>("buttonStatusIcon")->isHidden(), c.idleIcon);
        EXPECT_EQ(!child<QToolButton>("buttonBusyIcon")->isHidden(), c.busyIcon);
        EXPECT_EQ(child<QSlider>("slider_cameraPowerZoomPosition")->value(), c.shown);
        EXPECT_EQ(child<QSpinBox>("spin_cameraPowerZoomPosition")->value(), c.shown);
        EXPECT_EQ(child<QSlider>("slider_cameraPowerZoomPosition")->isEnabled(), c.enabled);
        EXPECT_EQ(child<QPushButton>("button_cameraPressShutterButton")->isEnabled(), c.enabled);
        // the trigger and latch controls never depend on the camera
        EXPECT_TRUE(child<QPushButton>("button_cameraEngageTrigger")->isEnabled());
        // Building hands the stored delay, 0 here, to the hub once. That is the one call allowed;
        // a zoom command in the list would mean that showing the position had sent it back to the
        // camera.
        EXPECT_EQ(hub->take(), (Calls{"cameraSetTriggerInterval 0"}));
    }
}

TEST_F(TriggerControlsTest, SliderSendsOnceOnReleaseAndFollowsTheCamera)
{
    addCamera("Ready", 10, -1);
    build();
    // Drops the trigger interval that building sent, so that the checks below start from an empty
    // list.
    hub->take();
    QSlider* slider = child<QSlider>("slider_cameraPowerZoomPosition");
    QSpinBox* spin = child<QSpinBox>("spin_cameraPowerZoomPosition");
    ASSERT_EQ(slider->value(), 10);

    // Holding the slider down makes the position changes that follow count as a drag, as with a
    // mouse, so two intermediate positions can be tried without a release.
    slider->setSliderDown(true);
    slider->setSliderPosition(35);
    slider->setSliderPosition(60);
    EXPECT_EQ(spin->value(), 60) << "the number follows the drag";
    EXPECT_TRUE(hub->take().empty()) << "nothing is sent while dragging";
    // Letting go is what sends, and just the last position: 60 goes out and the 35 passed on the
    // way does not.
    slider->setSliderDown(false);
    EXPECT_EQ(hub->take(), (Calls{"cameraPowerZoomPosition 60"}));

    // The camera reports its new target: both controls move, and nothing goes back.
    sql("UPDATE cameras SET powerzoom_target = 30 WHERE id = 1");
    dispatch();
    EXPECT_EQ(slider->value(), 30);
    EXPECT_EQ(spin->value(), 30);
    EXPECT_TRUE(hub->take().empty());
}

// No camera is stored, so this also shows that the latch and trigger buttons work without one. The
// second half takes the delay through a full round: spin box, options, file, options, new panel.
TEST_F(TriggerControlsTest, CommandButtonsLatchesAndTheStoredDelay)
{
    build();
    hub->take();
    // Changing the number sends the index at once, and the hub remembers it. The two latch buttons
    // that follow are therefore recorded with 7, though they pass no index themselves.
    child<QSpinBox>("spin_cameraLatchIndex")->setValue(7);
    child<QPushButton>("button_cameraEngageLatch")->click();
    child<QPushButton>("button_cameraReleaseLatch")->click();
    child<QPushButton>("button_cameraCancelTrigger")->click();
    child<QPushButton>("button_cameraSynchronisedTrigger")->click();
    EXPECT_EQ(hub->take(), (Calls{"cameraSetLatchIndex 7", "cameraEngageLatch 7", "cameraReleaseLatch 7",
                                  "cameraCancelTrigger", "cameraSynchronisedTrigger"}));
    EXPECT_EQ(child<QSpinBox>("spin_cameraLatchIndex")->maximum(), 99);

    // The delay is kept in the options file and comes back into the next panel, and into the hub.
    child<QSpinBox>("spin_cameraTriggerInterval")->setValue(250);
    EXPECT_EQ(hub->take(), (Calls{"cameraSetTriggerInterval 250"}));
    panel.reset();
    options().save();
    // Overwriting the value in memory makes sure that the 250 seen afterwards was read from the
    // file and not simply left over from the first panel.
    options().triggerInterval = 0;
    options().load();
    build();
    EXPECT_EQ(child<QSpinBox>("spin_cameraTriggerInterval")->value(), 250);
    // The new panel passes the loaded delay on by itself. Without that call the panel would show
    // 250 while the hub had not been told of it.
    EXPECT_EQ(hub->take(), (Calls{"cameraSetTriggerInterval 250"}));
}

// ---- Log window ----------------------------------------------------------------------------------

class LogWidgetTest : public PanelTest {
protected:
    // The panel is made here and not in a build(), as each log test needs just one. The start-up
    // lines are drained and the view cleared, so tests begin with an empty view and an empty
    // channel.
    void SetUp() override
    {
        PanelTest::SetUp();
        panel = std::make_unique<qx::LogWidget>();
        view = child<QPlainTextEdit>("textLog");
        drain();  // whatever the controller logged at start
        view->clear();
    }
    // Stands in for the application's regular tick, which is when the log window reads the
    // channel. Between ticks a written line stays in the channel and the view does not change.
    void tick() { emit m_app->tick(); }
    // One tick drains only a few milliseconds' worth of lines, which a loaded machine (a sanitizer build
    // on two busy cores) can make a single line. This ticks until the lines are in, a bounded number of
    // times, and leaves the checks to the caller.
    template <class Done>
    void tickUntil(Done done)
    {
        // The condition is tested before each tick, so nothing is ticked when it already holds.
        // After 1000 ticks the loop gives up quietly and the caller's own check reports what is
        // missing.
        for (int i = 0; i < 1000 && !done(); i++)
            tick();
    }
    void drain()
    {
        // An empty channel means the window has read every line, whether it showed, held or
        // dropped it. That makes this usable while paused, when waiting for text in the view would
        // not end early.
        tickUntil([] { return !channel_has_data(log_channel()); });
    }
    // The view's lines that carry the marker, in view order, without their prefix.
    std::vector<std::string> marked(const std::string& marker)
    {
        // Cutting each line at the marker removes whatever the log put before it, so the time and
        // level need not be known: a line ending in "tickline 0" is returned as just "tickline 0".
        // The marker must be unusual enough not to occur in other log lines.
        std::vector<std::string> out;
        for (const QString& line : view->toPlainText().split('\n')) {
            const std::string text = line.toStdString();
            if (const size_t at = text.find(marker); at != std::string::npos)
                out.push_back(text.substr(at));
        }
        return out;
    }
    // Numbers run from first to first + count - 1, so write("paused", 0, 10) logs "paused 0" to
    // "paused 9". The numbers let a test tell which lines were kept and in what order.
    static void write(const char* marker, int first, int count)
    {
        for (int i = first; i < first + count; i++)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "%s %d", marker, i);
    }
    // Owned by the panel and valid as long as it is; the lookup is done once in SetUp.
    QPlainTextEdit* view = nullptr;
};

TEST_F(LogWidgetTest, LinesAppearAtTheNextTickWithTheirPrefix)
{
    write("tickline", 0, 3);
    EXPECT_TRUE(marked("tickline").empty()) << "nothing is shown before the tick";
    tickUntil([&] { return marked("tickline").size() >= 3; });
    EXPECT_EQ(marked("tickline"), (std::vector<std::string>{"tickline 0", "tickline 1", "tickline 2"}));
    const QString all = view->toPlainText();
    const qsizetype at = all.indexOf("tickline 0");
    // lastIndexOf gives -1 when the line is the first in the view, and adding 1 turns that into 0,
    // the start of the text. For a later line the sum points just past the newline before it.
    const qsizetype lineStart = all.lastIndexOf('\n', at) + 1;
    EXPECT_GT(at, lineStart) << "the line keeps the prefix the log gives it";
    EXPECT_FALSE(all.contains(QChar(0))) << "the frame's NUL is not shown";
}

// With a limit of 3 and ten lines read during the pause, the first three are held and the other
// seven are dropped. The hold therefore keeps the oldest lines, the opposite of the view's own
// limit, which keeps the newest.
TEST_F(LogWidgetTest, PauseHoldsAtMostTheLineHistoryAndClearKeepsIt)
{
    // The pause holds the stored limit's worth of lines; the view itself keeps its own (larger) limit
    // here, so all that was held can be seen.
    options().lineHistory = 3;
    QCheckBox* pause = child<QCheckBox>("checkPause");
    pause->setChecked(true);
    write("paused", 0, 10);
    drain();  // all ten are read while paused
    EXPECT_TRUE(marked("paused").empty());
    child<QPushButton>("buttonClear")->click();  // empties the view, not what the pause holds
    pause->setChecked(false);
    write("after", 0, 1);
    // The line written after the pause marks the end of the wait: it was logged last, so once it
    // is in the view the held lines must be there too if they are coming at all.
    tickUntil([&] { return !marked("after").empty(); });
    EXPECT_EQ(marked("paused"), (std::vector<std::string>{"paused 0", "paused 1", "paused 2"}));
    EXPECT_EQ(marked("after"), (std::vector<std::string>{"after 0"}));

    // Pausing again starts the count again.
    pause->setChecked(true);
    // Two lines fit within the limit of 3. If the count of the first pause, which had reached its
    // limit, were carried over, these would be at risk of being dropped.
    write("again", 0, 2);
    pause->setChecked(false);
    tickUntil([&] { return marked("again").size() >= 2; });
    EXPECT_EQ(marked("again").size(), 2u);
}

TEST_F(LogWidgetTest, LoweringTheLimitKeepsTheNewestLines)
{
    QString ten;
    // Each line ends in a newline, so the document has eleven blocks: ten with text and an empty
    // one after the last newline.
    for (int i = 1; i <= 10; i++)
        ten += QString("line %1\n").arg(i);
    view->setPlainText(ten);
    child<QSpinBox>("spinLineHistory")->setValue(2);
    EXPECT_EQ(view->toPlainText().toStdString(), "line 10\n");
    EXPECT_EQ(view->document()->blockCount(), 2);
    EXPECT_EQ(options().lineHistory, 2);
    child<QSpinBox>("spinLineHistory")->setValue(50);
    EXPECT_EQ(view->toPlainText().toStdString(), "line 10\n") << "raising the limit brings nothing back";
}

TEST_F(LogWidgetTest, LevelSwitchesStopLinesEverywhere)
{
    std::vector<QCheckBox*> switches;
    // The level switches carry their level and category in a dynamic property. Selecting by that
    // property leaves out other check boxes of the panel, such as the pause.
    for (QCheckBox* box : panel->findChildren<QCheckBox*>())
        if (box->property("loglevel").isValid())
            switches.push_back(box);
    ASSERT_EQ(switches.size(), 24u);

    QCheckBox* verboseNetwork = nullptr;
    for (QCheckBox* box : switches) {
        const auto data = box->property("loglevel").value<qx::logwidgetdata_t>();
        if (data.level == LOGLEVEL_Verbose && data.category == LOGCATEGORY_Network)
            verboseNetwork = box;
        // Before anything is clicked, each switch must already show the log's present state;
        // otherwise the first click on it would do the reverse of what the user sees.
        EXPECT_EQ(box->isChecked(), log_is_enabled(data.level, LogCategory(data.category))) << box->text().toStdString();
    }
    ASSERT_NE(verboseNetwork, nullptr);
    EXPECT_EQ(verboseNetwork->text().toStdString(), "Network");
    // The log's switches are not part of the panel and would outlast this test, so the state found
    // here is put back at the end.
    const bool was = log_is_enabled(LOGLEVEL_Verbose, LOGCATEGORY_Network);

    // setChecked signals only a change. Going on and then off guarantees a real switch to off
    // whichever state the box started in.
    verboseNetwork->setChecked(true);
    verboseNetwork->setChecked(false);
    EXPECT_FALSE(log_is_enabled(LOGLEVEL_Verbose, LOGCATEGORY_Network));
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network, "netline off");
    verboseNetwork->setChecked(true);
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network, "netline on");
    // Both lines have been written by now, one while the category was off and one while it was on,
    // so a single look at the log and the view settles both.
    tick();
    // The test sink sees what the log file gets: the line written while off reached neither.
    EXPECT_EQ(logged("netline off"), 0);
    EXPECT_EQ(logged("netline on"), 1);
    EXPECT_EQ(marked("netline"), (std::vector<std::string>{"netline on"}));
    log_enable(LOGLEVEL_Verbose, LOGCATEGORY_Network, was);
}

// ---- Session panel and its options -------------------------------------------------------------

class SessionTest : public PanelTest {
protected:
    // The Session panel takes no hub; these tests watch the options, the grid's counters and the
    // catalogue instead of recorded calls.
    void build() { panel = std::make_unique<qx::SessionWidget>(); }
    QLineEdit* edit(const char* name) { return child<QLineEdit>(name); }
    std::string option(const qx::String& value) { return string_cstr(&value); }
    grid_t& grid() { return qx::AppContext().grid(); }
    // Returns the single number of a COUNT query, read through the test's own statement. A query
    // that cannot be prepared or gives no row returns -1, which no expected count equals, so a
    // mistake in the SQL cannot pass for an empty table.
    static int count(const std::string& query)
    {
        qx::DbStatement statement;
        if (!statement.prepare(qx::SchemaContext().connection(), query.c_str()))
            return -1;
        qx::DbOperation op(statement);
        const auto step = op.step();
        return step.hasValue && step.value == qx::DbOperation::Row ? int(op.columnInt64(0).value) : -1;
    }
};

// The panel remembers which stamp it last showed. optionsChanged alone makes it compare, and the
// fields are filled again only if apply() has moved the stamp in between.
TEST_F(SessionTest, RefreshesOnlyWhenTheOptionsStampMoved)
{
    options().sessionName = qx::String("Shoot A");
    options().sessionNum = 0;
    build();
    EXPECT_EQ(text("textSessionName"), "Shoot A");
    EXPECT_EQ(child<QSpinBox>("spinSessionNum")->value(), 0) << "the session number accepts 0";
    EXPECT_EQ(text("textUniqueTag"), "CustomTag");

    // Written straight into the options without apply(), so the stamp stays where the panel last
    // saw it.
    options().sessionName = qx::String("Shoot B");
    emit m_app->optionsChanged();
    EXPECT_EQ(text("textSessionName"), "Shoot A") << "an unchanged stamp leaves the fields alone";
    options().apply();
    emit m_app->optionsChanged();
    EXPECT_EQ(text("textSessionName"), "Shoot B");
}

TEST_F(SessionTest, EveryKeystrokeOfANameResetsTheNumbers)
{
    options().resetSequenceNumOnEdit = true;
    build();
    int resets = 0;
    for (const char key : {'a', 'b'}) {
        // Set back to 7 before every key, so each key has to do its own reset to 1. Setting it
        // once would let the first key's reset hide a missing second one.
        grid_set_sequence_num(grid(), 7);
        const uint64_t stamp = optionsStamp();
        QTest::keyClick(edit("textSessionName"), key);
        resets += grid_sequence_num(grid()) == 1;
        EXPECT_EQ(optionsStamp(), stamp + 1) << "applied once per key";
    }
    EXPECT_EQ(resets, 2);
    EXPECT_EQ(option(options().sessionName), "ab");
}

TEST_F(SessionTest, ClearingTextFieldsOnEdit)
{
    // The last three strings are the expected session name, unique tag and barcode after the edit,
    // checked in the options and in the fields.
    struct Case {
        const char* what;
        std::function<void(QWidget*)> edit;
        const char *name, *tag, *barcode;
    };
    // Editing the session name keeps "Namex" and clears the tag and the barcode; stepping the
    // session number clears all three; editing the tag gives "Tagx" and touches nothing else. The
    // clearing thus runs from the session down to the fields under it, not upwards.
    const Case cases[] = {
        {"session name", [](QWidget* p) { QTest::keyClick(p->findChild<QLineEdit*>("textSessionName"), 'x'); },
         "Namex", "", ""},
        {"session number", [](QWidget* p) { p->findChild<QSpinBox*>("spinSessionNum")->stepUp(); }, "", "", ""},
        {"unique tag", [](QWidget* p) { QTest::keyClick(p->findChild<QLineEdit*>("textUniqueTag"), 'x'); }, "Name",
         "Tagx", "Code"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // All the options are stored again in each round, since the edit of the round before may
        // have emptied them.
        options().clearTextFieldsOnEdit = true;
        options().sessionName = qx::String("Name");
        options().uniqueTag = qx::String("Tag");
        options().barcode = qx::String("Code");
        options().apply();
        build();
        // End moves the cursor without changing the text, so it is not an edit and clears nothing.
        // It makes sure that the typed x lands behind the word, giving "Namex" and not "xName".
        QTest::keyClick(edit("textSessionName"), Qt::Key_End);
        QTest::keyClick(edit("textUniqueTag"), Qt::Key_End);
        c.edit(panel.get());
        EXPECT_EQ(option(options().sessionName), c.name);
        EXPECT_EQ(option(options().uniqueTag), c.tag);
        EXPECT_EQ(option(options().barcode), c.barcode);
        EXPECT_EQ(text("textSessionName"), c.name);
        EXPECT_EQ(text("textUniqueTag"), c.tag);
        EXPECT_EQ(text("textBarcode"), c.barcode);
    }
}

// Return commits the code and arms the field: the code stays visible, and the next key replaces it
// instead of adding to it. After "1234" and Return, a 5 gives "5", not "12345", and the option
// keeps "1234" until the next Return.
TEST_F(SessionTest, BarcodeFieldTakesCodeAfterCode)
{
    struct Case {
        const char* what;
        std::function<void(QLineEdit*)> next;
        const char* field;
    };
    const Case cases[] = {
        {"typing starts the next code", [](QLineEdit* e) { QTest::keyClick(e, '5'); }, "5"},
        {"Backspace empties the field", [](QLineEdit* e) { QTest::keyClick(e, Qt::Key_Backspace); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        build();
        QLineEdit* field = edit("textBarcode");
        QTest::keyClicks(field, "1234");
        EXPECT_EQ(option(options().barcode), "") << "not committed before Return";
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(option(options().barcode), "1234");
        c.next(field);
        EXPECT_EQ(field->text().toStdString(), c.field);
        EXPECT_EQ(option(options().barcode), "1234") << "the next code waits for its Return";
        // The next round expects an empty option before its own Return, so this one's code must
        // not be left behind.
        options().barcode = qx::String();
    }
}

// A scanner types the code and Return, 5 ms a character, into whatever has the keyboard. However the
// field got the keyboard while it showed the last code (a shortcut or Tab selects that code, a click
// puts the cursor in it or after it, the window comes back), the code recorded and shown is exactly
// the one scanned, shorter than the code shown or longer.
TEST_F(SessionTest, AScanIsRecordedAsScannedHoweverTheFieldGotTheKeyboard)
{
    // Twelve and eighteen characters. Scanning the short one over the long one would leave a tail
    // if text were overwritten, and the long one over the short one would show an append or a cut.
    const QString shortCode = QStringLiteral("BX-1154-59B9"), longCode = QStringLiteral("BX-1157-29829983Cl");
    // QTest sends keys for a null widget to the application's focus widget, so a code typed this
    // way also fails the test when the focus is not where it should be.
    QWidget* const keyboard = nullptr;  // the keys go where the keyboard is, as a scanner's do
    QWidget other;  // another window of the desktop
    other.resize(100, 100);
    const auto activate = [](QWidget* window) {
        window->show();
        window->activateWindow();
        return QTest::qWaitForWindowActive(window, 60000);  // a hang guard
    };
    // Tab or Backtab from `from` until the field has the keyboard (it is a few stops away).
    const auto tabTo = [](QWidget* from, QLineEdit* field, Qt::KeyboardModifiers modifiers) {
        // Starts from a known field and then sends each Tab to whatever has the focus at that
        // moment, as the focus moves on with every key. The bound of 8 ends the walk if the field
        // is not reached, and the focus check in the test reports it.
        from->setFocus(Qt::OtherFocusReason);
        for (int i = 0; i < 8 && !field->hasFocus(); ++i)
            QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab, modifiers);
    };
    const auto clickAt = [](QLineEdit* field, int x) {
        field->grab();  // a paint scrolls the line to its cursor, which the click is read against
        QTest::mouseClick(field, Qt::LeftButton, Qt::NoModifier, QPoint(x, field->height() / 2));
    };
    // Where the cursor stands when the first character comes: the field selects all, or the cursor
    // is at its start, inside the code or at its end (or wherever the window left it).
    enum Cursor { All, Start, Inside, End, Any };
    // focus brings the keyboard to the field in the way the row names, and cursor is the state it
    // must leave. leaves is false for the one row in which the field never lost the keyboard
    // between two scans.
    const struct Case {
        const char* way;
        std::function<void(QLineEdit*)> focus;
        Cursor cursor;
        bool leaves = true;  // the keyboard was elsewhere before
    } cases[] = {
        {"F9 (Go to barcode field), the scan at once",
         [&](QLineEdit*) { static_cast<qx::SessionWidget*>(panel.get())->focusBarcode(); }, All},
        {"F9, the scan a second later",
         [&](QLineEdit*) {
             static_cast<qx::SessionWidget*>(panel.get())->focusBarcode();
             QTest::qWait(1000);
         },
         All},
        {"Tab from the Unique Tag field", [&](QLineEdit* f) { tabTo(edit("textUniqueTag"), f, Qt::NoModifier); },
         All},
        {"Backtab from the download folder",
         [&](QLineEdit* f) { tabTo(child<QComboBox>("comboPhotoPath"), f, Qt::ShiftModifier); }, All},
        {"a click on its first character", [&](QLineEdit* f) { clickAt(f, 4); }, Start},
        {"a click inside the code",
         [&](QLineEdit* f) { clickAt(f, f->width() / 8 + f->fontMetrics().horizontalAdvance(f->text().left(3))); },
         Inside},
        {"a click right of the code", [&](QLineEdit* f) { clickAt(f, f->width() - 3); }, End},
        {"the window coming back",
         [&](QLineEdit* f) {
             // The field has the focus before the window is left, so that the window restores it
             // on its return. Where the cursor then stands is left open, hence Any.
             f->setFocus(Qt::OtherFocusReason);
             ASSERT_TRUE(activate(&other));
             ASSERT_TRUE(activate(panel.get()));
         },
         Any},
        {"the field kept the keyboard", [](QLineEdit*) {}, End, false},
    };
    for (const Case& c : cases) {
        build();
        panel->resize(420, 354);  // room right of the longer code
        ASSERT_TRUE(activate(panel.get()));
        QLineEdit* field = edit("textBarcode");
        // The code the field shows when the next is scanned: entered there, then the keyboard left.
        QString shown = longCode;
        field->setFocus(Qt::OtherFocusReason);
        QTest::keyClicks(keyboard, shown, Qt::NoModifier, 5);
        QTest::keyClick(keyboard, Qt::Key_Return);
        ASSERT_EQ(option(options().barcode), shown.toStdString());
        // The first scan puts the short code over the long one entered above; the second puts the
        // long code over the short one just recorded. Each way of getting the focus is so tried in
        // both directions.
        for (const QString& scan : {shortCode, longCode}) {
            SCOPED_TRACE(std::string(c.way) + ", scanned " + scan.toStdString() + " over " + shown.toStdString());
            if (c.leaves)
                edit("textSessionName")->setFocus(Qt::OtherFocusReason);
            c.focus(field);
            // Each way leaves the cursor as it claims: the case is the one it names.
            const int at = field->cursorPosition();
            // Checks the row's own claim before the scan. For the long code, End means the cursor
            // at 18 with nothing selected and Inside means 1 to 17. Without this, a click that
            // landed elsewhere would quietly test another case.
            const bool named = c.cursor == Any     ? true
                               : c.cursor == All   ? field->selectedText() == shown
                               : c.cursor == Start ? at == 0 && !field->hasSelectedText()
                               : c.cursor == End   ? at == shown.size() && !field->hasSelectedText()
                                                   : at > 0 && at < shown.size() && !field->hasSelectedText();
            ASSERT_TRUE(field->hasFocus());
            ASSERT_TRUE(named) << "cursor at " << at << ", selected \"" << field->selectedText().toStdString() << '"';
            QTest::keyClicks(keyboard, scan, Qt::NoModifier, 5);
            EXPECT_EQ(field->text().toStdString(), scan.toStdString()) << "the field shows the scan";
            QTest::keyClick(keyboard, Qt::Key_Return);
            EXPECT_EQ(option(options().barcode), scan.toStdString()) << "the code recorded";
            EXPECT_EQ(count("SELECT COUNT(*) FROM barcodes WHERE info = '" + scan.toStdString() + "'"), 1);
            // The same codes are scanned again in the following rows, so the records are removed
            // to let each count start from none.
            sql("DELETE FROM barcodes");
            shown = field->text();
        }
        // The field of the next panel is to start empty; a code left in the options would be shown
        // there before the first one is typed.
        options().barcode = qx::String();
    }
}

// The paste button commits without a Return: the option is set and one record with the origin
// 'APP' is stored. Clearing empties the option but adds no record and removes none, so the total
// stays 1.
TEST_F(SessionTest, PasteRecordsOneBarcodeAndClearNone)
{
    build();
    QGuiApplication::clipboard()->setText("QX-77");
    child<QToolButton>("buttonPasteBarcode")->click();
    EXPECT_EQ(text("textBarcode"), "QX-77");
    EXPECT_EQ(option(options().barcode), "QX-77");
    EXPECT_EQ(count("SELECT COUNT(*) FROM barcodes WHERE info = 'QX-77' AND origin = 'APP'"), 1);

    child<QToolButton>("buttonClearBarcode")->click();
    EXPECT_EQ(option(options().barcode), "");
    EXPECT_EQ(count("SELECT COUNT(*) FROM barcodes"), 1);
    // The feed is armed after either: the next key starts a fresh code.
    QTest::keyClick(edit("textBarcode"), '9');
    EXPECT_EQ(text("textBarcode"), "9");
}

// A long code reads from its start while the field does not have the keyboard, with the whole code in
// the tool tip, however it came: chosen elsewhere (Use Barcode in the Barcodes window, or another
// computer), pasted, or typed and left. A scan into the field as it shows the code still starts the
// next code, and a cleared field leaves no tip.
TEST_F(SessionTest, LongBarcodeReadsFromItsStartWithTheWholeCodeInTheToolTip)
{
    build();
    // Narrow on purpose, so that the long codes below cannot fit the field.
    panel->resize(262, 354);
    panel->show();
    panel->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(panel.get(), 60000));  // a hang guard
    QLineEdit* field = edit("textBarcode");
    QLineEdit* name = edit("textSessionName");
    // Hides any tip still up, then sends the field the event that hovering would cause and reads
    // the text shown. Without the hiding, the tip of an earlier step could be read as the present
    // one.
    const auto tip = [&] {
        QToolTip::hideText();
        QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), field->mapToGlobal(QPoint(2, 2)));
        QCoreApplication::sendEvent(field, &help);
        return QToolTip::text().toStdString();
    };
    // The cursor's rectangle is in the field's coordinates, so a left edge within the first eighth
    // of the width means the start of the line is in view. With the cursor at the end of a long
    // code it would stand near the right edge.
    const auto startInView = [&] {
        field->grab();  // a paint scrolls the line to its cursor
        return field->inputMethodQuery(Qt::ImCursorRectangle).toRect().left() < field->width() / 8;
    };
    const struct Case {
        const char* what;
        std::function<void(const QString&)> enter;
    } cases[] = {
        {"chosen elsewhere",
         [&](const QString& code) {
             // Takes the path of a change made outside the panel: the option, the stamp, then the
             // signal. Leaving out apply() would leave the stamp alone and the panel would not
             // refresh.
             options().barcode = qx::String(code.toUtf8().constData());
             options().apply();
             emit m_app->optionsChanged();
         }},
        {"pasted",
         [&](const QString& code) {
             QGuiApplication::clipboard()->setText(code);
             child<QToolButton>("buttonPasteBarcode")->click();
         }},
        {"typed and left",
         [&](const QString& code) {
             // Typed but not confirmed by Return; the focus then moves on. The code must still be
             // shown from its start although nothing ended the entry but leaving.
             field->setFocus(Qt::MouseFocusReason);
             QTest::keyClicks(field, code);
             name->setFocus(Qt::TabFocusReason);
         }},
    };
    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The running number makes the code differ in each round, so a field or tip left from the
        // previous one cannot satisfy the check. The 120 letters behind it make it 137 characters
        // long.
        const QString code = QStringLiteral("STUDENT-L26-041%1 ").arg(++n) + QString(120, u'x');
        name->setFocus(Qt::OtherFocusReason);
        c.enter(code);
        ASSERT_EQ(field->text().toStdString(), code.toStdString());
        ASSERT_FALSE(field->hasFocus());
        // Guards the test itself: if the code fitted the field, its start would be in view in any
        // case and the next check would say nothing.
        ASSERT_GT(field->fontMetrics().horizontalAdvance(code), field->width()) << "longer than its field";
        EXPECT_TRUE(startInView());
        EXPECT_EQ(tip(), code.toStdString());

        field->setFocus(Qt::OtherFocusReason);
        QTest::keyClicks(field, "9A");
        EXPECT_EQ(field->text().toStdString(), "9A") << "the scan starts the next code";
        EXPECT_EQ(tip(), "9A");
        QTest::keyClick(field, Qt::Key_Return);
        EXPECT_EQ(option(options().barcode), "9A");
    }
    child<QToolButton>("buttonClearBarcode")->click();
    EXPECT_TRUE(field->toolTip().isEmpty());
    QToolTip::hideText();
    // Closed with the keyboard in the field, the window ends its editing on its way out.
    field->setFocus(Qt::OtherFocusReason);
    panel.reset();
}

// The folder list is the history, with the current download folder put first only if the history
// lacks it. With history a, b, the folder c gives c, a, b, while b gives a, b with the second
// entry current.
TEST_F(SessionTest, DownloadFolderListAndCommit)
{
    const std::string root = m_dir.path().toStdString();
    const std::string a = root + "/a", b = root + "/b", c = root + "/c";
    struct Case {
        std::string photoPath;
        std::vector<std::string> items;
    };
    const Case cases[] = {
        {c, {c, a, b}},  // not in the history: first
        {b, {a, b}},     // in the history: not doubled
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.photoPath);
        // Emptied in each round so that both start from exactly a, b in that order.
        stringarray_clear(options().photoPathHistory);
        stringarray_append(options().photoPathHistory, qx::String(a.c_str()));
        stringarray_append(options().photoPathHistory, qx::String(b.c_str()));
        dirpath_set(options().photoPath, k.photoPath.c_str());
        options().apply();
        build();
        QComboBox* combo = child<QComboBox>("comboPhotoPath");
        std::vector<std::string> items;
        for (int i = 0; i < combo->count(); i++)
            items.push_back(combo->itemText(i).toStdString());
        EXPECT_EQ(items, k.items);
        EXPECT_EQ(combo->currentText().toStdString(), k.photoPath);
    }

    // A typed folder becomes the download folder once, on Return, never while it is typed.
    options().resetSequenceNumOnEdit = true;
    QComboBox* combo = child<QComboBox>("comboPhotoPath");
    combo->lineEdit()->clear();
    // Saves made while the list was being tested are already in the log, so the number so far is
    // taken as the base for the difference below.
    const int saves = logged("options saved to");
    grid_set_sequence_num(grid(), 9);
    const std::string typed = root + "/new";
    QTest::keyClicks(combo->lineEdit(), QString::fromStdString(typed));
    // The last round left b as the download folder, and it must stand until Return; otherwise
    // every prefix of the typed path would become a folder in turn.
    EXPECT_EQ(std::string(string_cstr(&dirpath_str(options().photoPath))), b);
    EXPECT_EQ(grid_sequence_num(grid()), 9u);
    QTest::keyClick(combo->lineEdit(), Qt::Key_Return);
    // Leaving the field ends its editing a second time after Return. The checks below make sure
    // that this does not save or record the same folder again.
    combo->lineEdit()->clearFocus();
    EXPECT_EQ(std::string(string_cstr(&dirpath_str(options().photoPath))), typed);
    EXPECT_EQ(grid_sequence_num(grid()), 1u);
    EXPECT_EQ(logged("options saved to") - saves, 1) << "recorded in the history once";
    ASSERT_GE(stringarray_size(options().photoPathHistory), 1u);
    // The newly chosen folder goes to the front of the history.
    EXPECT_EQ(std::string(string_cstr(&stringarray_get(options().photoPathHistory, 0))), typed);
}

TEST_F(SessionTest, BatchWarningFollowsTheMismatchFlag)
{
    build();
    QToolButton* warning = child<QToolButton>("warningBatchNum");
    QLabel* label = child<QLabel>("labelBatchNum");
    qx::gridwarnings_t warnings{};
    // Going on, off and on again shows that the warning also disappears and can return. The struct
    // starts zeroed, so no other flag takes part.
    for (const bool mismatch : {true, false, true}) {
        warnings.batch_num_mismatch = mismatch;
        emit m_app->warningsUpdated(warnings);
        EXPECT_EQ(!warning->isHidden(), mismatch);
        EXPECT_EQ(label->styleSheet().toStdString(), mismatch ? "color: #f48120;" : "color: #ffffff;");
    }
}

// Photos saved in the fallback folder (the default one lies inside the download folder) bring one
// warning under the download folder, naming both folders and why, until a photo is saved in the
// download folder again.
TEST_F(SessionTest, PhotosInTheFallbackFolderAreShownUntilTheDownloadFolderTakesThemAgain)
{
    const std::string download = m_dir.path().toStdString() + "/Photos";
    const std::string fallback = download + "/Backup";
    // Creates the download folder along with the fallback folder inside it. The download folder
    // must exist and take files here, as the panel would otherwise give another reason than a full
    // disk.
    ASSERT_TRUE(QDir().mkpath(QString::fromStdString(fallback)));
    dirpath_set(options().photoPath, download.c_str());
    dirpath_set(options().fallbackPath, fallback.c_str());
    options().apply();
    build();
    QComboBox* combo = child<QComboBox>("comboPhotoPath");
    // 2 to the power of 62 bytes, about 4.6 million terabytes, so the photo cannot fit on whatever
    // disk runs the test and no disk has to be filled.
    const uint64_t moreThanAnyDisk = uint64_t(1) << 62;
    const std::string full = "Photos are going to the fallback folder " + fallback +
                             "/Shoot: the download folder " + download + " is full.";
    // The rows run in order on one panel and build on each other. The fourth photo is small and
    // would fit, yet the warning stays as it was; it takes the fifth, saved under the download
    // folder, to end it.
    const struct Case {
        const char* what;
        std::string file;
        uint64_t bytes;
        std::string warning;
    } cases[] = {
        {"saved where it belongs", download + "/Shoot/LMP_1.jpg", 1000, ""},
        {"no room for it", fallback + "/Shoot/LMP_2.jpg", moreThanAnyDisk, full},
        {"the next one too: the same warning", fallback + "/Shoot/LMP_3.jpg", moreThanAnyDisk, full},
        {"room again (what did not fit was removed), the folder takes files", fallback + "/Shoot/LMP_4.jpg", 1000,
         full},
        {"the download folder takes photos again", download + "/Shoot/LMP_5.jpg", 1000, ""},
    };
    int64_t id = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ++id;
        // Only the record is stored, not a picture file: the panel is told the photo's id and goes
        // by the file name and size in the catalogue. Each photo gets its own id, and the camera
        // is left NULL.
        sql("INSERT INTO photos (id, uuid, camera_id, filename, num_bytes, is_image, is_saved) VALUES (" +
            std::to_string(id) + ", 'p" + std::to_string(id) + "', NULL, '" + c.file + "', " + std::to_string(c.bytes) +
            ", 1, 1)");
        emit m_app->photoSaved(PhotoId(id));
        EXPECT_EQ(static_cast<qx::SessionWidget*>(panel.get())->fallbackWarning().toStdString(), c.warning);
        EXPECT_EQ(combo->toolTip().toStdString(), c.warning);
        EXPECT_EQ(combo->styleSheet().isEmpty(), c.warning.empty()) << "the folder is not shown as if all were fine";
    }

    // Choosing another folder ends the warning: the next photo tells whether that one takes them.
    emit m_app->photoSaved(PhotoId(2));
    ASSERT_FALSE(static_cast<qx::SessionWidget*>(panel.get())->fallbackWarning().isEmpty());
    static_cast<qx::SessionWidget*>(panel.get())->updatePhotoPath(QString::fromStdString(m_dir.path().toStdString()));
    EXPECT_TRUE(static_cast<qx::SessionWidget*>(panel.get())->fallbackWarning().isEmpty());
}

// Asks for the reason directly, without a panel. The answer depends on whether the folder takes
// files: if it does, the trouble is Full, even when 1000 bytes would fit by now; a missing folder
// or a file in its place is NotWritable whatever the size.
TEST(DownloadFolderTrouble, FullWhenTheFolderTakesFilesNotWritableWhenItIsNotThere)
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    const std::string file = folder + "/not-a-folder";
    QFile made(QString::fromStdString(file));
    ASSERT_TRUE(made.open(QIODevice::WriteOnly));
    made.close();
    const uint64_t moreThanAnyDisk = uint64_t(1) << 62;
    const struct Case {
        const char* what;
        std::string folder;
        uint64_t bytes;
        qx::DownloadTrouble trouble;
    } cases[] = {
        {"no room for the photo", folder, moreThanAnyDisk, qx::DownloadTrouble::Full},
        {"room again: the photos that did not fit were removed", folder, 1000, qx::DownloadTrouble::Full},
        {"a file in the folder's place", file, moreThanAnyDisk, qx::DownloadTrouble::NotWritable},
        {"missing", folder + "/gone", moreThanAnyDisk, qx::DownloadTrouble::NotWritable},
    };
    for (const Case& c : cases)
        EXPECT_EQ(qx::download_folder_trouble(c.folder.c_str(), c.bytes), c.trouble) << c.what;
}

// Clicks each switch once and follows it into its option by a member pointer. The options start
// switched off, so one click must give true, and the stamp must move by exactly 1 each time.
TEST_F(SessionTest, EveryOptionSwitchAppliesAtOnce)
{
    const std::pair<const char*, bool qx::Options::*> switches[] = {
        {"check_resetSequenceNum", &qx::Options::resetSequenceNum},
        {"check_resetSequenceNumOnEdit", &qx::Options::resetSequenceNumOnEdit},
        {"check_resetBatchNum", &qx::Options::resetBatchNum},
        {"check_resetBatchNumOnEdit", &qx::Options::resetBatchNumOnEdit},
        {"check_clearTextFields", &qx::Options::clearTextFields},
        {"check_clearTextFieldsOnEdit", &qx::Options::clearTextFieldsOnEdit},
        {"check_autofillSessionName", &qx::Options::autofillSessionName},
        {"check_autofillUniqueTag", &qx::Options::autofillUniqueTag},
        {"check_allowSpacesInFilename", &qx::Options::allowSpacesInFilename},
    };
    build();  // the options panel sits in the Session panel's options menu
    for (const auto& [name, field] : switches) {
        SCOPED_TRACE(name);
        // findChild searches the whole tree below the panel, which is how it reaches boxes that
        // sit in the options menu.
        QCheckBox* box = panel->findChild<QCheckBox*>(name);
        ASSERT_NE(box, nullptr);
        const uint64_t stamp = optionsStamp();
        box->click();
        EXPECT_TRUE(options().*field);
        EXPECT_EQ(optionsStamp(), stamp + 1);
    }
    // The grid already has the camera-side switch, before any save.
    EXPECT_TRUE(qx::AppContext().grid().options.camera.allow_spaces_in_filename);
}

// ---- Camera Controls -------------------------------------------------------------------------------

const char* const k_propertyNames[] = {"Aperture",     "ShutterSpeed", "ISO",          "Exposure",          "Quality",
                                       "ProgramMode",  "MeteringMode", "FocusMode",    "DriveMode",         "WhiteBalance",
                                       "ColourTemperature", "Storage", "MirrorLockup", "PixelShiftMode", "ControlMode"};

// Three cameras in different states with the full set of properties. The tests change rows by SQL
// and call dispatch() to let the panel hear of it, so the panel is driven by the catalogue, while
// its commands end in the recording hub.
class CameraControlsTest : public PanelTest {
protected:
    // Alpha (1) is ready, Bravo (2) disconnected, Charlie (3) absent and so not listed. Every camera has
    // all fifteen properties, each offering "v1" and "v2" with "v2" set; Pixel Shift offers nothing.
    void SetUp() override
    {
        PanelTest::SetUp();
        // The models come before the cameras, so the inserts below reach them as changes to the
        // catalogue.
        ASSERT_TRUE(m_app->createModels());
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
        sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status, capture_is_supported) VALUES"
            " (1, 1000, 'S1', 'u1', 'Ready', 1), (2, 1000, 'S2', 'u2', 'Disconnected', 1),"
            " (3, 1000, 'S3', 'u3', 'Absent', 1)");
        sql("INSERT INTO camera_metadata (camera_id, name, group_name) VALUES"
            " (1, 'Alpha', 'Right'), (2, 'Bravo', 'Left'), (3, 'Charlie', 'Left')");
        for (int camera = 1; camera <= 3; camera++)
            for (const char* name : k_propertyNames)
                sql("INSERT INTO camera_properties (camera_id, property_type, is_writeable, value, range_json) VALUES (" +
                    std::to_string(camera) + ", '" + name + "', 1, 'v2', '" +
                    (std::string(name) == "PixelShiftMode" ? "[]" : "[\"v1\", \"v2\"]") + "')");
        dispatch();
    }
    void build() { panel = std::make_unique<qx::CameraControls>(nullptr, hub.get()); }
    QComboBox* combo(const std::string& name) { return child<QComboBox>(("combo" + name).c_str()); }
    std::vector<std::string> items(QComboBox* box)
    {
        std::vector<std::string> out;
        for (int i = 0; i < box->count(); i++)
            out.push_back(box->itemText(i).toStdString());
        return out;
    }
    // Looks at the widget's own hidden flag, which works although the panel is never put on the
    // screen. The name is not checked, so it must exist in the form.
    bool shown(const char* name) { return !panel->findChild<QWidget*>(name)->isHidden(); }
};

TEST_F(CameraControlsTest, BuildingSelectsTheFirstCameraByName)
{
    build();
    EXPECT_EQ(items(child<QComboBox>("comboCameraList")), (std::vector<std::string>{"Alpha", "Bravo"}));
    EXPECT_EQ(hub->cameraSelection().mode, CAMERASELECTION_Single);
    // Alpha is chosen although it belongs to the group Right and Bravo to Left, so the list goes
    // by name and not by group.
    EXPECT_EQ(hub->primaryCameraId().id, 1);
    EXPECT_EQ(hub->take(), (Calls{"cameraSetBulbTimer 5"}));
    EXPECT_FALSE(child<QPushButton>("buttonConnect")->isEnabled()) << "Alpha is connected";
    EXPECT_TRUE(child<QPushButton>("buttonDisconnect")->isEnabled());
    EXPECT_TRUE(child<QPushButton>("buttonShoot")->isEnabled());

    panel.reset();
    sql("DELETE FROM cameras WHERE id > 0");  // a WHERE keeps SQLite from truncating past the change hooks
    dispatch();
    build();
    EXPECT_EQ(child<QComboBox>("comboCameraList")->count(), 0);
    EXPECT_EQ(hub->cameraSelection().mode, CAMERASELECTION_Single);
    // With no camera listed the mode is still Single, and -1 stands for no primary camera. Callers
    // must not take the mode as a sign that there is one.
    EXPECT_EQ(hub->primaryCameraId().id, -1);
    EXPECT_FALSE(child<QPushButton>("buttonConnect")->isEnabled());
    EXPECT_FALSE(child<QPushButton>("buttonDisconnect")->isEnabled());
    // Never bound: the form's own state.
    EXPECT_EQ(items(combo("Storage")), (std::vector<std::string>{"Disk", "Card", "Both", "JPEG"}));
    EXPECT_FALSE(combo("Storage")->isEnabled());
    EXPECT_TRUE(shown("comboPixelShiftMode"));
}

TEST_F(CameraControlsTest, AChoiceSendsOneSetCallAndShowingItSendsNone)
{
    build();
    hub->take();
    QComboBox* iso = combo("ISO");
    EXPECT_EQ(items(iso), (std::vector<std::string>{"v1", "v2"}));
    EXPECT_EQ(iso->currentText().toStdString(), "v2");
    ASSERT_TRUE(iso->isEnabled());

    iso->setFocus();
    // Up moves from "v2" to the entry above it, "v1". A key press is used because it counts as a
    // user's choice, while setting the index from code is also what the panel does to show a
    // value.
    QTest::keyClick(iso, Qt::Key_Up);
    EXPECT_EQ(hub->take(), (Calls{"cameraSetISO v1"}));

    // The camera takes it: the row is shown again from the stored value, and nothing goes back.
    sql("UPDATE camera_properties SET value = 'v1' WHERE camera_id = 1 AND property_type = 'ISO'");
    dispatch();
    EXPECT_EQ(iso->currentText().toStdString(), "v1");
    // A value the camera does not offer leaves no current item.
    sql("UPDATE camera_properties SET value = 'v9' WHERE camera_id = 1 AND property_type = 'ISO'");
    dispatch();
    EXPECT_EQ(iso->currentIndex(), -1);
    // Covers both updates above: neither showing the accepted value nor dropping the current item
    // for "v9" may send a command, or the panel and the camera would answer each other.
    EXPECT_TRUE(hub->take().empty());

    child<QToolButton>("buttonIncrISO")->click();
    child<QToolButton>("buttonDecrAperture")->click();
    EXPECT_EQ(hub->take(), (Calls{"cameraIncrISO", "cameraDecrAperture"}));
}

TEST_F(CameraControlsTest, ConnectingFillsTheRowsAndAPropertyChangeOnlyItsRow)
{
    build();
    hub->selectCamera(CameraId(2));
    emit m_app->camerasChanged();  // the panel shows the new primary camera at its next refresh
    for (const char* name : k_propertyNames) {
        SCOPED_TRACE(name);
        // The records of Bravo hold values and ranges, but a disconnected camera's rows are shown
        // empty and disabled.
        EXPECT_EQ(combo(name)->count(), 0);
        EXPECT_FALSE(combo(name)->isEnabled());
    }
    EXPECT_FALSE(child<QToolButton>("buttonIncrISO")->isEnabled());

    sql("UPDATE cameras SET status = 'Ready' WHERE id = 2");
    dispatch();
    for (const char* name : k_propertyNames) {
        SCOPED_TRACE(name);
        // Pixel Shift has an empty range, so its box has no items and no text. It is enabled all
        // the same, as that follows is_writeable, which is 1 for every row.
        const bool offered = std::string(name) != "PixelShiftMode";
        EXPECT_EQ(combo(name)->count(), offered ? 2 : 0);
        EXPECT_EQ(combo(name)->currentText().toStdString(), offered ? "v2" : "");
        EXPECT_TRUE(combo(name)->isEnabled());
    }

    std::map<std::string, int> changes;
    // Counts from here on, after the rows are filled. Emptying and refilling a box also changes
    // its index, so a row shown again without need would appear in the map even if its value
    // stayed the same.
    for (const char* name : k_propertyNames)
        QObject::connect(combo(name), &QComboBox::currentIndexChanged, [&changes, name](int) { changes[name]++; });
    sql("UPDATE camera_properties SET value = 'v1', is_writeable = 0 WHERE camera_id = 2 AND property_type = 'Quality'");
    dispatch();
    EXPECT_EQ(combo("Quality")->currentText().toStdString(), "v1");
    EXPECT_FALSE(combo("Quality")->isEnabled());
    EXPECT_EQ(changes.size(), 1u) << "only the changed row is shown again";
    // Nothing was taken since the panel was built, so this covers the whole test: selecting,
    // connecting, filling fifteen rows and changing one sent nothing beyond the timer value from
    // the start.
    EXPECT_TRUE(hub->take() == Calls{"cameraSetBulbTimer 5"});
}

TEST_F(CameraControlsTest, PixelShiftRowOnlyWhileOffered)
{
    struct Case {
        const char* status;
        const char* range;
        bool shown;
    };
    // The row needs both a connected camera and something to offer; the second and third cases
    // each take away one of the two.
    const Case cases[] = {
        {"Ready", "[\"Off\", \"On\"]", true},
        {"Ready", "[]", false},
        {"Disconnected", "[\"Off\", \"On\"]", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.status) + " " + c.range);
        sql(std::string("UPDATE cameras SET status = '") + c.status + "' WHERE id = 1");
        sql(std::string("UPDATE camera_properties SET range_json = '") + c.range +
            "' WHERE camera_id = 1 AND property_type = 'PixelShiftMode'");
        dispatch();
        build();
        EXPECT_EQ(shown("labelPixelShiftMode"), c.shown);
        EXPECT_EQ(shown("comboPixelShiftMode"), c.shown);
        EXPECT_EQ(shown("comboControlMode"), c.status == std::string("Ready")) << "Control Mode offers v1 and v2";
    }
}

TEST_F(CameraControlsTest, MultipleModeGroupLimitAndWhatClosingStores)
{
    build();
    QCheckBox* limit = child<QCheckBox>("checkLimitToGroup");
    QComboBox* group = child<QComboBox>("comboCameraGroup");
    EXPECT_FALSE(limit->isEnabled());
    EXPECT_FALSE(group->isEnabled());
    // Two cameras are in Left, yet it is listed once.
    EXPECT_EQ(items(group), (std::vector<std::string>{"Left", "Right"}));

    child<QRadioButton>("radioMultipleCameras")->click();
    EXPECT_TRUE(limit->isEnabled());
    EXPECT_FALSE(group->isEnabled()) << "the group waits for Limit to group";
    EXPECT_EQ(hub->cameraSelection().mode, CAMERASELECTION_All);
    EXPECT_EQ(hub->primaryCameraId().id, 1);

    limit->click();
    EXPECT_TRUE(group->isEnabled());
    // Ticking the box applies the group that the list already shows, Left, without a further
    // choice. Changing the list afterwards moves the selection to Right at once.
    EXPECT_EQ(hub->cameraSelection().mode, CAMERASELECTION_Group);
    EXPECT_EQ(std::string(string_cstr(&hub->cameraSelection().group)), "Left");
    group->setCurrentIndex(1);
    EXPECT_EQ(std::string(string_cstr(&hub->cameraSelection().group)), "Right");

    // Closing the panel is what writes the mode and the group to the options, so they are read
    // after it is gone.
    panel.reset();
    EXPECT_EQ(std::string(string_cstr(&options().cameraSelectionMode)), "Group");
    EXPECT_EQ(std::string(string_cstr(&options().cameraSelectionGroup)), "Right");
}

TEST_F(CameraControlsTest, FollowsASelectionMadeElsewhereWithoutSelectingAgain)
{
    build();
    int selections = 0;
    // Connected after the panel is built, so the selection made by building is not counted. If the
    // panel selected the camera again when its list moved to Bravo, the count would be 2.
    QObject::connect(hub.get(), &qx::Actions::cameraSelectionChanged, [&selections]() { selections++; });
    hub->selectCamera(CameraId(2));
    EXPECT_EQ(child<QComboBox>("comboCameraList")->currentText().toStdString(), "Bravo");
    EXPECT_EQ(selections, 1);
    EXPECT_EQ(hub->primaryCameraId().id, 2);
    hub->selectCamera(CameraId(3));  // not listed: the list stays
    EXPECT_EQ(child<QComboBox>("comboCameraList")->currentText().toStdString(), "Bravo");
}

TEST_F(CameraControlsTest, MismatchCaptionsFollowTheWarningsAndTheOption)
{
    build();
    const std::string orange = "QLabel { color: #f48120; } QGroupBox::title { color: #f48120; }";
    const std::string white = "QLabel { color: #ffffff; } QGroupBox::title { color: #ffffff; }";
    qx::gridwarnings_t warnings{};
    // The flags are indexed by property type; the others stay false, so the Aperture caption
    // serves as the one that must remain white.
    warnings.property_mismatch[CAMERAPROPERTYTYPE_ISO] = true;
    emit m_app->warningsUpdated(warnings);
    EXPECT_EQ(child<QLabel>("labelISO")->styleSheet().toStdString(), orange);
    EXPECT_EQ(child<QLabel>("labelAperture")->styleSheet().toStdString(), white);

    options().showMismatchWarning = false;
    // The flag for ISO is still set. The option is looked at when warnings arrive, so the same
    // ones are sent again to see the caption turn white.
    emit m_app->warningsUpdated(warnings);
    EXPECT_EQ(child<QLabel>("labelISO")->styleSheet().toStdString(), white);
}

TEST_F(CameraControlsTest, BulbTimerRowFollowsBulbMode)
{
    build();
    EXPECT_FALSE(shown("spinBulbTimer"));
    EXPECT_FALSE(shown("labelBulbTimer"));
    // The row depends on the camera's record: it appears when bulb mode is stored as on, without a
    // rebuild of the panel.
    sql("UPDATE cameras SET bulb_is_enabled = 1 WHERE id = 1");
    dispatch();
    EXPECT_TRUE(shown("spinBulbTimer"));
    EXPECT_TRUE(child<QDoubleSpinBox>("spinBulbTimer")->isEnabled());
    // Drops the timer value sent while building, so that just the user's change is left to
    // compare.
    hub->take();
    child<QDoubleSpinBox>("spinBulbTimer")->setValue(2.5);
    EXPECT_EQ(hub->take(), (Calls{"cameraSetBulbTimer 2.5"}));
}

}  // namespace

#include "test_panels.moc"
