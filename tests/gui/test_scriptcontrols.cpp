// The script parameter panel built from a script's description, and the Script Controls panel running
// scripts on the real script thread; the scripts write what they received into a file.
#include "support/guitest.h"

#include "app/cmdline.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/widget/widget_script.h"
#include "app/gui/widget/widget_scriptui.h"
#include "app/scriptparameters.h"
#include "qx/core/msgnode.h"
#include "qx/db/schemacontext.h"

#include <QAbstractSlider>
#include <QCheckBox>
#include <QDial>
#include <QDir>
#include <QDoubleSpinBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTimeEdit>
#include <QTimer>

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

namespace {

using Lines = std::vector<std::string>;
namespace fs = std::filesystem;

// Fixture for tests of the parameter panel alone. The panel reads its description from a file, so
// each test first writes a script into the fixture's folder and then loads it by path.
class ScriptTest : public qxtest::GuiTest {
protected:
    // Writes a script file under the test folder and returns its path.
    std::string writeScript(const std::string& relative, const std::string& text)
    {
        // The relative path may name subfolders, as "one/params.py" does, so the parents are
        // created first. Writing a name again replaces the old text, which the table tests use to
        // feed one file name several contents.
        const fs::path path = fs::path(m_dir.path().toStdString()) / relative;
        fs::create_directories(path.parent_path());
        // The stream is a temporary that is flushed and closed at the end of this statement, so
        // the whole text is on disk before the caller hands the path to a loader.
        std::ofstream(path) << text;
        return path.string();
    }
    static qx::FilePath filePath(const std::string& path) { return qx::FilePath(path.c_str()); }
    // Finds a control by its name in the description and gives null when there is none. The tests
    // look a control up again after every load instead of keeping the pointer across it.
    static qx::ScriptParameterWidget* parameter(qx::ScriptUIWidget& ui, const char* name)
    {
        for (qx::ScriptParameterWidget* p : ui.parameters())
            if (p->name() == QLatin1String(name))
                return p;
        return nullptr;
    }
};

// A Python docstring whose content is the JSON description. Of its sixteen entries the first
// thirteen become controls; the last three do not, because one repeats "dec", one has no name and
// one has an empty name.
const char k_description[] = R"py("""
{
  "name": "Parameters", "description": "every control",
  "ui": [
    {"name": "dec", "type": "decimal", "ui": "slider", "value": 2.5},
    {"name": "flag", "type": "boolean", "ui": "text", "value": true},
    {"name": "knob", "type": "integer", "ui": "dial", "value": 30},
    {"name": "count", "type": "integer", "value": 7, "prefix": "n="},
    {"name": "slide", "type": "integer", "ui": "slider", "max": "50"},
    {"name": "turn", "type": "integer", "ui": "dial", "max": "50"},
    {"name": "at", "type": "time", "value": "01:02:03"},
    {"name": "big", "type": "decimal", "value": 1234567, "decimals": 0},
    {"name": "fine", "type": "decimal", "value": 0.125, "decimals": 3},
    {"name": "off", "enable": false, "value": "x"},
    {"name": "pick", "ui": "list", "items": ["a", "b", "c"], "value": "b"},
    {"name": "odd", "type": "bogus", "ui": "bogus", "value": "t"},
    {"name": "go", "type": "action", "value": "Go"},
    {"name": "dec", "type": "integer"},
    {"label": "no name"},
    {"name": ""}
  ]
}
"""
)py";

// Loads the description once and compares each control with a table: widget class, value as text,
// enabled state and, for sliders and dials, the upper end of the range.
TEST_F(ScriptTest, DescriptionBuildsTheControls)
{
    qx::ScriptUIWidget ui;
    ASSERT_TRUE(ui.loadScript(filePath(writeScript("a/params.py", k_description))));
    EXPECT_EQ(ui.name(), "Parameters");
    EXPECT_EQ(ui.description(), "every control");
    EXPECT_FALSE(ui.autorun());
    // The second "dec" is dropped with a log line and the first one stands: the table still
    // expects the decimal spin box with 2.5, not an integer control.
    EXPECT_TRUE(logged("script parameter already defined: dec"));

    // The value is the text a parameter hands to a script, whatever its widget: a checked box
    // gives "1", and a time gives seconds since midnight, so 01:02:03 is 3600 + 120 + 3 = 3723.
    struct Case {
        const char* name;
        const char* widget;
        std::string value;
        bool enabled;
        int maximum;  // sliders and dials only
    };
    // The type can overrule the requested control: "flag" asks for text but gets a check box
    // because it is boolean. An unknown type and control, as in "odd", fall back to a line edit. A
    // dial without a maximum ends at 100.
    const Case cases[] = {
        {"dec", "QDoubleSpinBox", "2.5", true, 0},
        {"flag", "QCheckBox", "1", true, 0},
        {"knob", "QDial", "30", true, 100},
        {"count", "QSpinBox", "7", true, 0},
        {"slide", "QSlider", "0", true, 0},   // a number written as text reads as 0
        {"turn", "QDial", "0", true, 100},    // a dial only takes numbers
        {"at", "QTimeEdit", "3723", true, 0},
        {"big", "QDoubleSpinBox", "1234567", true, 0},
        {"fine", "QDoubleSpinBox", "0.125", true, 0},
        {"off", "QLineEdit", "x", false, 0},
        {"pick", "QComboBox", "b", true, 0},
        {"odd", "QLineEdit", "t", true, 0},
        {"go", "QPushButton", "Go", true, 0},
    };
    // Compared as one list, so the order of the description, a missing control and an extra one
    // are all checked together.
    Lines names;
    for (const qx::ScriptParameterWidget* p : ui.parameters())
        names.push_back(p->name().toStdString());
    EXPECT_EQ(names, (Lines{"dec", "flag", "knob", "count", "slide", "turn", "at", "big", "fine", "off", "pick",
                            "odd", "go"}));
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::ScriptParameterWidget* p = parameter(ui, c.name);
        // A fatal check, since the lines after it dereference the pointer.
        ASSERT_NE(p, nullptr);
        // Compares the exact class name from Qt's meta object, so a subclass of the expected
        // widget would not pass.
        EXPECT_STREQ(p->widget()->metaObject()->className(), c.widget);
        EXPECT_EQ(p->value().toStdString(), c.value);
        EXPECT_EQ(p->isParameterEnabled(), c.enabled);
        // QSlider and QDial share this base class, so "knob", "slide" and "turn" get here. For the
        // other rows the maximum in the table is not looked at.
        if (auto* slider = qobject_cast<QAbstractSlider*>(p->widget())) {
            EXPECT_EQ(slider->maximum(), c.maximum);
        }
    }
    // Checking the box brings the parameter back.
    parameter(ui, "off")->setChecked(true);
    EXPECT_TRUE(parameter(ui, "off")->isParameterEnabled());
}

// The result of loadScript tells whether a docstring was found, not whether its content was
// usable: broken JSON, a root that is no object and an empty docstring all return true and leave
// an empty panel.
TEST_F(ScriptTest, DescriptionFailures)
{
    // A null log means that the case makes no claim about the log.
    struct Case {
        const char* what;
        std::string text;
        bool readable;
        const char* log;
    };
    // In the last case the JSON is valid, but the list holds a number, a text, a null and a nested
    // list. Each is skipped, so the panel ends with no parameters.
    const Case cases[] = {
        {"no docstring", "print('hi')\n", false, nullptr},
        {"broken JSON", "\"\"\"{\"name\": \"x\", \"ui\": [\"\"\"\n", true, "failed to load script UI:\n"},
        {"root not an object", "\"\"\"[1, 2]\"\"\"\n", true, nullptr},
        {"empty docstring", "\"\"\"\"\"\"\n", true, nullptr},
        {"parameters not objects", "\"\"\"{\"ui\": [1, \"a\", null, [2]]}\"\"\"\n", true, nullptr},
    };
    qx::ScriptUIWidget ui;
    // Starts from a good script with one parameter, so the empty list after the first bad script
    // shows that a failed load clears what was there before.
    ASSERT_TRUE(ui.loadScript(filePath(writeScript("ok.py", "\"\"\"{\"ui\": [{\"name\": \"p\"}]}\"\"\"\n"))));
    ASSERT_EQ(ui.parameters().size(), 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(ui.loadScript(filePath(writeScript("bad.py", c.text))), c.readable);
        EXPECT_TRUE(ui.parameters().isEmpty());
        EXPECT_TRUE(ui.name().isEmpty());
        // Compared by prefix because the parser's own message follows on the next line.
        if (c.log) {
            EXPECT_TRUE(loggedPrefix(c.log));
        }
    }
    // A file that does not exist gives the same false as a file without a docstring.
    EXPECT_FALSE(ui.loadScript(filePath(m_dir.path().toStdString() + "/missing.py")));
}

// Follows edited values through three paths: a reload in the same panel, the destruction of the
// panel, and a load by a new panel from another folder.
TEST_F(ScriptTest, ValuesOutliveALoad)
{
    // Both files are called params.py and have the same content; they differ in the folder alone.
    const std::string first = writeScript("one/params.py", k_description);
    const std::string second = writeScript("two/params.py", k_description);
    {
        qx::ScriptUIWidget ui;
        ASSERT_TRUE(ui.loadScript(filePath(first)));
        // The unchecked casts rely on the widget classes that DescriptionBuildsTheControls
        // verifies for this same description.
        static_cast<QDoubleSpinBox*>(parameter(ui, "dec")->widget())->setValue(9.75);
        // 02:03:04 is 2 * 3600 + 3 * 60 + 4 = 7384 seconds, the text expected after the reload.
        static_cast<QTimeEdit*>(parameter(ui, "at")->widget())->setTime(QTime(2, 3, 4));
        // Seven digits on purpose: a conversion that kept six significant digits would store
        // 7.65432e+06 and lose the last one.
        static_cast<QDoubleSpinBox*>(parameter(ui, "big")->widget())->setValue(7654321);
        parameter(ui, "off")->setChecked(true);
        static_cast<QLineEdit*>(parameter(ui, "off")->widget())->setText(QStringLiteral("edited"));

        // Reloading the same script keeps what was edited.
        ASSERT_TRUE(ui.loadScript(filePath(first)));
        // The description still says 2.5, 01:02:03, 1234567 and a disabled "x", so these results
        // can only come from the stored values.
        EXPECT_EQ(parameter(ui, "dec")->value(), "9.75");
        EXPECT_EQ(parameter(ui, "at")->value(), "7384");
        EXPECT_EQ(parameter(ui, "big")->value(), "7654321");
        EXPECT_EQ(parameter(ui, "off")->value(), "edited");
        EXPECT_TRUE(parameter(ui, "off")->isParameterEnabled());
        // Edited after the last load of this panel, so the 11 that the second panel shows further
        // down was stored when this one was destroyed.
        static_cast<QSpinBox*>(parameter(ui, "count")->widget())->setValue(11);
    }  // deleting the panel stores its values too

    bool enabled = false;
    qx::String stored;
    // Reads the store directly, without a panel. The enabled flag and the value come back through
    // the two pointers, and the result tells whether there was an entry.
    ASSERT_TRUE(qx::AppContext().scriptParameters().find(first.c_str(), "big", &enabled, &stored));
    EXPECT_STREQ(stored.c_str(), "7654321");

    // A script of the same file name in another folder shares the values.
    qx::ScriptUIWidget other;
    ASSERT_TRUE(other.loadScript(filePath(second)));
    // Read from the widget itself, which shows that the stored 7384 seconds are turned back into a
    // time when the control is built.
    EXPECT_EQ(static_cast<QTimeEdit*>(parameter(other, "at")->widget())->time(), QTime(2, 3, 4));
    EXPECT_EQ(parameter(other, "count")->value(), "11");
    EXPECT_EQ(parameter(other, "big")->value(), "7654321");
    EXPECT_EQ(parameter(other, "off")->value(), "edited");
}

// The signal carries the name of the parameter, "go", and not the "Go" on the button. A script
// therefore receives the same word whatever the label says.
TEST_F(ScriptTest, ActionButtonRelaysItsName)
{
    qx::ScriptUIWidget ui;
    ASSERT_TRUE(ui.loadScript(filePath(writeScript("act.py", k_description))));
    Lines actions;
    // Connected without a receiver object, so the lambda runs inside click() and the list can be
    // checked right after it with no event loop.
    QObject::connect(&ui, &qx::ScriptUIWidget::runAction,
                     [&](const string_t& name) { actions.push_back(string_cstr(&name)); });
    static_cast<QPushButton*>(parameter(ui, "go")->widget())->click();
    EXPECT_EQ(actions, Lines{"go"});
    EXPECT_TRUE(logged("script action triggered: go"));
}

// ---- the Script Controls panel ------------------------------------------------------------------------

// A script that appends one JSON line per run: its argument vector and the parameters it was given.
std::string recorderScript(const std::string& out, const std::string& description)
{
    // The docstring has to come first, or Python would not take it as the module's description.
    // The parameters arrive as variables of the module, so locals() is filtered by the known
    // names, and sorting makes the line independent of the order they were set in. A run of the
    // "go" action gives [["/x/Recorder.py", "go"], [["go", "Go"], ["speed", "5"]]].
    return "\"\"\"" + description + "\"\"\"\n"
           "import sys, json\n"
           "given = {k: v for k, v in locals().items() if k in ('speed', 'mode', 'go')}\n"
           "with open(r'" + out + "', 'a') as f:\n"
           "    f.write(json.dumps([sys.argv, sorted(given.items())]) + '\\n')\n";
}

// "mode" is disabled, so it must not reach the script. "go" stands last, which lets the tests find
// its button with parameters().back(). "autorun" is what shows and checks the auto-run box.
const char k_recorder[] = R"({"name": "Recorder", "description": "writes what it got", "autorun": true, "ui": [
    {"name": "speed", "type": "integer", "value": 5},
    {"name": "mode", "enable": false, "value": "m"},
    {"name": "go", "type": "action", "value": "Go"}]})";

// Fixture for the whole panel. Scripts really run on the script thread and append to m_out; the
// test reads that file and the panel's labels and buttons to see what happened.
class ScriptControlsTest : public ScriptTest {
protected:
    // The base part goes first, since the lines after it use the test folder and the database
    // connection.
    void SetUp() override
    {
        ScriptTest::SetUp();
        m_out = m_dir.path().toStdString() + "/runs.txt";
        // The origins matter to AutoRun: photo 2 came through the API and must not start a script,
        // while photo 3, with an empty origin, must.
        sql("INSERT INTO photos (id, uuid, origin) VALUES (1, 'uuid-one', 'camera'), (2, 'uuid-two', 'api'),"
            " (3, 'uuid-three', ''), (4, 'uuid-four', 'camera')");
    }
    // A failed statement is a fatal failure that ends this helper alone; the text of the statement
    // is added to the message.
    static void sql(const std::string& text) { ASSERT_TRUE(qx::SchemaContext().connection().exec(text.c_str())) << text; }

    // One entry per line the scripts appended. A file that does not exist yet cannot be opened and
    // reads as no runs, so tests may call this before the first run.
    Lines runs() const
    {
        Lines out;
        std::ifstream in(m_out);
        for (std::string line; std::getline(in, line);)
            out.push_back(line);
        return out;
    }
    // Dispatches the GUI thread's messages until the condition holds; the bound (a minute) only guards
    // against a hang.
    static bool waitFor(const std::function<bool()>& done)
    {
        // The condition is tested before anything is dispatched, so a condition that already holds
        // returns at once and leaves pending messages untouched. A steady clock keeps the limit
        // independent of changes to the system time.
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > limit)
                return false;
            // Two queues have to move: the message channel, which brings the script thread's
            // replies, and Qt's own events, such as timers.
            msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
            QCoreApplication::processEvents();
        }
        return true;
    }
    // Packs the status text, its colour and both buttons into one string, so a single comparison
    // catches a button that disagrees with the status. "Ready [color: #00ff00;] run -" means that
    // Run is enabled and Stop is not.
    static std::string state(const qx::ScriptControls& panel)
    {
        const auto& f = panel.form();
        return f.labelStatus->text().toStdString() + " [" + f.labelStatus->styleSheet().toStdString() + "] " +
               (f.buttonRunScript->isEnabled() ? "run" : "-") + " " + (f.buttonStopScript->isEnabled() ? "stop" : "-");
    }
    // Runs something that sends one request and waits for its reply.
    std::string runOnce(qx::ScriptControls& panel, const std::function<void()>& start)
    {
        // Counted before the start, so the lines of earlier runs in the same test do not matter.
        // The result is the one new line; any other number of new lines gives a text such as "<2
        // runs>", which fails the caller's comparison and shows the count.
        const size_t before = runs().size();
        start();
        // The reply is handled when messages are dispatched, which starts with waitFor, so the
        // panel still shows the running state here even if the script has already ended.
        EXPECT_EQ(state(panel), "Running... [color: #ffff00;] - stop");
        EXPECT_TRUE(waitFor([&] { return panel.form().labelStatus->text() != "Running..."; }));
        const Lines all = runs();
        return all.size() == before + 1 ? all.back() : "<" + std::to_string(all.size() - before) + " runs>";
    }
    void load(qx::ScriptControls& panel, const std::string& path) { panel.loadScript(qx::String(path.c_str())); }

    // The file that the recorder and the other scripts append to; it lies in the folder of the
    // current test.
    std::string m_out;
};

// Checks the argument vector and the parameters for the four combinations of Run or action with
// and without a selected photo. The script's path comes first, then the action, then the photo's
// uuid.
TEST_F(ScriptControlsTest, RunHandsArgumentsAndParameters)
{
    qx::ScriptControls panel;
    // Before a load neither button is enabled.
    EXPECT_EQ(state(panel), "No script loaded [color: #ffffff;] - -");
    const std::string path = writeScript("Recorder.py", recorderScript(m_out, k_recorder));
    load(panel, path);
    EXPECT_EQ(panel.form().labelName->text(), "Recorder");
    EXPECT_EQ(panel.form().labelDescription->text(), "writes what it got");
    EXPECT_EQ(state(panel), "Ready [color: #00ff00;] run -");

    // The same for all four cases: the integer arrives as the text "5", the disabled "mode" is
    // left out, and "go" is passed even when its button was not the one clicked.
    const std::string params = R"([["go", "Go"], ["speed", "5"]])";
    // argv holds just what follows the script's path in the JSON array, including the leading
    // comma.
    struct Case {
        const char* what;
        int64_t photo;
        bool action;
        std::string argv;
    };
    const Case cases[] = {
        {"run without a photo", 0, false, ""},
        {"an action", 0, true, R"(, "go")"},
        {"run with a photo", 1, false, R"(, "uuid-one")"},
        {"an action with a photo", 1, true, R"(, "go", "uuid-one")"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Id 0 stands for no selected photo. The selection is made before the start, as the photo
        // has to be known when the request is built.
        m_app->actions()->selectPhoto(PhotoId(c.photo));
        const std::string line = runOnce(panel, [&] {
            if (c.action)
                static_cast<QPushButton*>(panel.scriptUI()->parameters().back()->widget())->click();
            else
                panel.form().buttonRunScript->click();
        });
        // Rebuilds the whole line. For the last case it is the path, "go" and "uuid-one" in the
        // first array, followed by the parameters.
        EXPECT_EQ(line, "[[\"" + path + "\"" + c.argv + "], " + params + "]");
        EXPECT_EQ(state(panel), "Finished [color: #00ff00;] run -");
    }
}

// A script whose description lacks "autorun" gets no box and ignores new photos; with it, the box
// appears checked and each accepted photo starts a run of its own.
TEST_F(ScriptControlsTest, AutoRun)
{
    qx::ScriptControls panel;
    const QCheckBox* autoRun = panel.form().checkboxAutoRun;
    load(panel, writeScript("plain.py", recorderScript(m_out, R"({"name": "Plain"})")));
    // isHidden() is used because the panel itself is not shown: isVisible() would be false for the
    // box in both cases.
    EXPECT_TRUE(autoRun->isHidden());
    EXPECT_FALSE(autoRun->isChecked());
    // With auto-run off a new photo changes nothing; a started run would have put "Running..."
    // into the status at once.
    emit m_app->photoTaken(PhotoId(1));
    EXPECT_EQ(state(panel), "Ready [color: #00ff00;] run -");

    const std::string path = writeScript("auto.py", recorderScript(m_out, k_recorder));
    load(panel, path);
    EXPECT_FALSE(autoRun->isHidden());
    EXPECT_TRUE(autoRun->isChecked());
    // Ignored: no photo, and a photo the API took; then three photos queue one run each.
    for (int64_t id : {0, -1, 2, 1, 3, 4})
        emit m_app->photoTaken(PhotoId(id));
    // The API's photo was taken first: had it started a run, that run would come first.
    ASSERT_TRUE(waitFor([&] { return runs().size() >= 3 && panel.form().labelStatus->text() == "Finished"; }));
    Lines argv;
    // Cuts at the first closing bracket, which ends the argument vector, and so drops the
    // parameters. The expected texts therefore have no closing bracket either.
    for (const std::string& line : runs())
        argv.push_back(line.substr(0, line.find("]")));
    const std::string head = "[[\"" + path + "\", ";
    // Also fixes the order: the queued runs start in the order in which the photos were taken.
    EXPECT_EQ(argv, (Lines{head + "\"uuid-one\"", head + "\"uuid-three\"", head + "\"uuid-four\""}));
}

// A mutex that a thread of the test holds until it is let go (or a guard of two minutes runs out): a
// script that locks it through ctypes.PyDLL waits in one call that keeps the interpreter lock.
class HeldMutex {
public:
    // Returns once the thread holds the mutex, so a script started later is sure to find it taken.
    HeldMutex()
    {
        // Locking and unlocking happen in the same thread, because a pthread mutex has to be
        // unlocked by the thread that locked it.
        m_owner = std::thread([this] {
            pthread_mutex_lock(&m_mutex);
            std::unique_lock<std::mutex> lock(m_state);
            m_locked = true;
            m_changed.notify_all();
            // Waiting gives up m_state, so other threads can call released() and letGo()
            // meanwhile, while m_mutex stays locked. The predicate handles wakeups without a
            // reason and a letGo() that came before the wait.
            m_changed.wait_for(lock, std::chrono::minutes(2), [this] { return m_letGo; });
            // Set before the unlock, so by the time a script gets the mutex the flag is already
            // true.
            m_released = true;
            pthread_mutex_unlock(&m_mutex);
        });
        std::unique_lock<std::mutex> lock(m_state);
        m_changed.wait(lock, [this] { return m_locked; });
    }
    // The thread is let go and joined before the mutex is destroyed, since it must have done its
    // unlock by then. Without letGo() the join could last until the two minutes are over.
    ~HeldMutex()
    {
        letGo();
        m_owner.join();
        pthread_mutex_destroy(&m_mutex);
    }
    // A decimal number to paste into Python source. It is usable there because the interpreter
    // runs in this same process.
    std::string address() const { return std::to_string(reinterpret_cast<uintptr_t>(&m_mutex)); }
    // The C library marks a held mutex that somebody waits for.
    bool waitedFor() const { return reinterpret_cast<const volatile int&>(m_mutex.__data.__lock) == 2; }
    // False as long as the owning thread has neither been let go nor run out of time.
    bool released()
    {
        std::lock_guard<std::mutex> lock(m_state);
        return m_released;
    }
    // May be called more than once: the Stop test calls it, and the destructor does so again.
    void letGo()
    {
        std::lock_guard<std::mutex> lock(m_state);
        m_letGo = true;
        m_changed.notify_all();
    }

private:
    // A plain pthread mutex, since the script passes its address to the C library's lock and
    // unlock functions.
    pthread_mutex_t m_mutex = PTHREAD_MUTEX_INITIALIZER;
    // Guards the three flags and is separate from m_mutex, so asking about the state does not
    // block on the mutex the script waits for.
    std::mutex m_state;
    std::condition_variable m_changed;
    bool m_locked = false;
    bool m_letGo = false;
    bool m_released = false;
    std::thread m_owner;
};

// Stop never waits for the script: with the script inside one long call that holds the interpreter
// lock, the click returns at once and the window goes on; the script is interrupted when the call ends.
// Stop stays enabled, and a second Stop interrupts a script that caught the first.
TEST_F(ScriptControlsTest, StopNeverHoldsTheWindowAndASecondStopInterruptsAgain)
{
    qx::ScriptControls panel;
    HeldMutex held;
    // The script creates these two files to tell the test how far it has come, as it cannot send a
    // message while it is stuck in its call.
    const std::string started = m_dir.path().toStdString() + "/started";
    const std::string caught = m_dir.path().toStdString() + "/caught";
    // PyDLL, unlike CDLL, keeps the interpreter lock during a call. The argument types are
    // declared because ctypes would otherwise pass the address as a C int and cut it. The
    // interrupt is raised once the lock call has returned, the finally clause gives the mutex
    // back, and the long sleep is left for the second Stop.
    load(panel, writeScript("Hold.py", "\"\"\"{}\"\"\"\nimport ctypes, time\n"
                                       "libc = ctypes.PyDLL(None)\n"
                                       "libc.pthread_mutex_lock.argtypes = libc.pthread_mutex_unlock.argtypes = [ctypes.c_void_p]\n"
                                       "open(r'" + started + "', 'w').close()\n"
                                       "try:\n"
                                       "    try:\n"
                                       "        libc.pthread_mutex_lock(" + held.address() + ")\n"
                                       "    finally:\n"
                                       "        libc.pthread_mutex_unlock(" + held.address() + ")\n"
                                       "except KeyboardInterrupt:\n"
                                       "    open(r'" + caught + "', 'w').close()\n"
                                       "time.sleep(600)\n"));
    EXPECT_EQ(panel.form().labelName->text(), "Hold.py");  // no name in the description: the file name
    panel.form().buttonRunScript->click();
    // The file alone shows just that the script got near the call; the mutex being waited for
    // shows that it is inside.
    ASSERT_TRUE(waitFor([&] { return fs::exists(started) && held.waitedFor(); }));
    panel.form().buttonStopScript->click();
    // If the click had waited for the script, it would have returned after the guard of two
    // minutes had freed the mutex, and this would be true.
    EXPECT_FALSE(held.released()) << "Stop waited for the script's call to end";
    // A timer of zero fires from the event loop, so it shows that the window still handles events
    // while the script is blocked.
    bool ticked = false;
    QTimer::singleShot(0, [&] { ticked = true; });
    ASSERT_TRUE(waitFor([&] { return ticked; }));
    EXPECT_TRUE(held.waitedFor());  // still in its call, with the window going on
    EXPECT_EQ(state(panel), "Stopping... [color: #f48120;] - stop");

    // The lock call returns now and the pending interrupt from the first click reaches the script.
    held.letGo();
    ASSERT_TRUE(waitFor([&] { return fs::exists(caught); }));
    // The script has swallowed the interrupt and gone on to sleep, so the run is not over and Stop
    // has to stay available.
    EXPECT_EQ(state(panel), "Stopping... [color: #f48120;] - stop");
    // The sleep of 600 seconds is far longer than the minute waitFor allows, so the run can end in
    // time only through this second interrupt.
    panel.form().buttonStopScript->click();
    ASSERT_TRUE(waitFor([&] { return panel.form().labelStatus->text() != "Stopping..."; }));
    EXPECT_EQ(state(panel), "Stopped [color: #ffffff;] run -");
}

// A stop the user asked for ends as "Stopped" however the script takes its interrupt; an error the
// script makes after it is still an error, and so is an interrupt nobody asked for.
TEST_F(ScriptControlsTest, StopEndsAsStoppedUnlessTheScriptFailsAfterIt)
{
    // One panel serves all cases, so a stop request that outlived its run would show up as a wrong
    // status in a later case. The last case, without a stop, depends on this.
    qx::ScriptControls panel;
    struct Case {
        const char* what;
        const char* onInterrupt;  // the script's except clause
        bool stop;                // Stop clicked once the script waits
        bool queued;              // a second run asked for before the stop
        const char* status;
    };
    // The first and the last case have the same except clause and differ in whether Stop was
    // clicked: the same KeyboardInterrupt is "Stopped" in one and "Error" in the other.
    const Case cases[] = {
        {"ended by the interrupt", "raise", true, false, "Stopped [color: #ffffff;] run -"},
        {"takes it and ends", "pass", true, false, "Stopped [color: #ffffff;] run -"},
        {"takes it and exits", "sys.exit(3)", true, false, "Stopped [color: #ffffff;] run -"},
        {"fails after it", "raise ValueError('cleanup failed')", true, false, "Error [color: #f48120;] run -"},
        {"a run queued behind it", "raise", true, true, "Stopped [color: #ffffff;] run -"},
        {"its own interrupt, no stop", "raise", false, false, "Error [color: #f48120;] run -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string started = m_dir.path().toStdString() + "/started";
        // The marker of the previous case has to go, or the wait for it would succeed at once and
        // Stop would be clicked before the new script sleeps.
        fs::remove(started);
        // Removed as well because the script appends; each case expects exactly one line.
        fs::remove(m_out);
        // The script notes its run before the try block, so the line is there however the run
        // ends. The second marker is written inside the block, so an interrupt that comes after it
        // meets the except clause.
        load(panel, writeScript("Stop.py", std::string("\"\"\"{\"ui\": [{\"name\": \"go\", \"type\": \"action\"}]}\"\"\"\n"
                                                       "import sys, time\n"
                                                       "open(r'") + m_out + "', 'a').write('ran\\n')\n"
                                                       "try:\n"
                                                       "    open(r'" + started + "', 'w').close()\n" +
                                                       (c.stop ? "    time.sleep(600)\n" : "    raise KeyboardInterrupt\n") +
                                                       "except KeyboardInterrupt:\n"
                                                       "    " + c.onInterrupt + "\n"));
        panel.form().buttonRunScript->click();
        if (c.queued)
            static_cast<QPushButton*>(panel.scriptUI()->parameters().back()->widget())->click();
        // The count includes the run in progress: 1 for a single run, 2 with another queued behind
        // it.
        EXPECT_EQ(panel.pendingRuns(), c.queued ? 2 : 1);
        if (c.stop) {
            ASSERT_TRUE(waitFor([&] { return fs::exists(started); }));
            panel.form().buttonStopScript->click();
            // Nothing new starts while the stop is under way.
            static_cast<QPushButton*>(panel.scriptUI()->parameters().back()->widget())->click();
            // The click during the stop was not added to the count.
            EXPECT_EQ(panel.pendingRuns(), c.queued ? 2 : 1);
        }
        // Waits for the count and not for the label, because with a queued run two requests have
        // to be answered before the panel is idle.
        ASSERT_TRUE(waitFor([&] { return panel.pendingRuns() == 0; }));
        EXPECT_EQ(state(panel), c.status);
        EXPECT_EQ(runs(), Lines{"ran"});  // the queued run never started
    }
}

// Every answer but the last leaves the panel running, with Stop for the run still to come.
TEST_F(ScriptControlsTest, QueuedRunKeepsThePanelRunning)
{
    qx::ScriptControls panel;
    // Each run waits for a gate of its own: the n-th run for "<out>.gate<n>".
    load(panel, writeScript("Gated.py", "\"\"\"{\"ui\": [{\"name\": \"go\", \"type\": \"action\"}]}\"\"\"\n"
                                        "import os, time\n"
                                        "out = r'" + m_out + "'\n"
                                        "n = sum(1 for _ in open(out)) if os.path.exists(out) else 0\n"
                                        "open(out, 'a').write('ran\\n')\n"
                                        "while not os.path.exists(out + '.gate%d' % n):\n"
                                        "    time.sleep(0.01)\n"));
    // The first run starts and waits for its gate; the action's click then queues a second run of
    // the same script.
    panel.form().buttonRunScript->click();
    static_cast<QPushButton*>(panel.scriptUI()->parameters().back()->widget())->click();
    // Neither run can end while its gate is closed, so the count cannot drop before this check.
    ASSERT_EQ(panel.pendingRuns(), 2);
    // A run takes the number of lines already in the file as its own number before adding one: the
    // first finds 0 and the second finds 1.
    std::ofstream(m_out + ".gate0").close();
    // Once the count is 1 the second run cannot finish, as .gate1 does not exist yet, so the state
    // checked next is stable.
    ASSERT_TRUE(waitFor([&] { return panel.pendingRuns() == 1; }));
    EXPECT_EQ(state(panel), "Running... [color: #ffff00;] - stop");
    std::ofstream(m_out + ".gate1").close();
    ASSERT_TRUE(waitFor([&] { return panel.pendingRuns() == 0; }));
    EXPECT_EQ(state(panel), "Finished [color: #00ff00;] run -");
    EXPECT_EQ(runs(), (Lines{"ran", "ran"}));
}

// A profiler or tracer a script leaves on never keeps its run from ending: the panel shows the run's
// outcome and runs the same script again.
TEST_F(ScriptControlsTest, ARunEndsWhateverProfilerOrTracerItLeftOn)
{
    qx::ScriptControls panel;
    struct Case {
        const char* what;
        const char* text;
        const char* status;
    };
    // The first case leaves a profiler on and fails too, which shows that the outcome is still
    // reported as an error and not lost.
    const Case cases[] = {
        {"cProfile, then an error", "import cProfile\ncProfile.Profile().enable()\nraise RuntimeError('step failed')\n",
         "Error [color: #f48120;] run -"},
        {"sys.setprofile", "import sys\nsys.setprofile(lambda *a: None)\n", "Finished [color: #00ff00;] run -"},
        {"sys.settrace", "import sys\ndef tracer(*a):\n    return tracer\nsys.settrace(tracer)\n",
         "Finished [color: #00ff00;] run -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(panel, writeScript("Hooks.py", std::string("\"\"\"{}\"\"\"\n") + c.text));
        // Run twice without a reload, so whatever the first run left switched on would also have
        // to spare the second.
        for (int run = 0; run < 2; ++run) {
            panel.form().buttonRunScript->click();
            ASSERT_TRUE(waitFor([&] { return panel.pendingRuns() == 0; }));
            EXPECT_EQ(state(panel), c.status);
        }
    }
}

// Through the window's own entries: the Scripts menu and Load refuse another script while one runs
// (the panel keeps showing it, with Stop), and the shipped Timelapse stopped from the panel ends as
// "Stopped", without a traceback.
TEST_F(ScriptControlsTest, ScriptsMenuAndLoadNeverHideTheRunningScript)
{
    // Has to be set before the window is created; it makes Qt's X11 platform plugin go without an
    // OpenGL integration.
    setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    ASSERT_TRUE(m_app->createModels());
    ASSERT_TRUE(m_app->createWindow());
    qx::MainWindow* window = m_app->window();
    window->show();
    // The panel that belongs to the window, not one made by the test, so the menu entries act on
    // the same panel that is checked here.
    qx::ScriptControls& panel = *window->scriptControls();
    const auto& form = panel.form();

    const std::string started = m_dir.path().toStdString() + "/started";
    // Put in a folder of its own, so that exactly one menu entry is expected from it.
    writeScript("scripts/Hold.py", "\"\"\"{\"name\": \"Hold\"}\"\"\"\nimport time\n"
                                   "open(r'" + started + "', 'w').close()\n"
                                   "time.sleep(600)\n");
    QMenu menu;
    QAction loadCustom;
    menu.addAction(&loadCustom);
    ASSERT_EQ(qx::addScriptEntries(&menu, &loadCustom, m_dir.filePath("scripts"), window), 1);
    const QString shipped = QStringLiteral(QX_TEST_SOURCE_DIR "/app/scripts");
    // At least one, so the test does not depend on how many scripts are shipped.
    ASSERT_GE(qx::addScriptEntries(&menu, &loadCustom, shipped, window), 1);
    // Finds a menu entry by its text. When there is none it records a failure and returns an
    // existing action, so the trigger() chained to the result does not go through a null pointer.
    auto entry = [&](const char* text) {
        for (QAction* a : menu.actions())
            if (a->text() == QLatin1String(text))
                return a;
        ADD_FAILURE() << "no menu entry " << text;
        return &loadCustom;
    };

    // The menu entry loads the script without starting it; Run is clicked separately.
    entry("Hold")->trigger();
    form.buttonRunScript->click();
    ASSERT_TRUE(waitFor([&] { return fs::exists(started); }));
    const std::string running = "Running... [color: #ffff00;] - stop";
    EXPECT_EQ(state(panel), running);

    // Picking another script from the menu is refused, with a word why.
    entry("Timelapse")->trigger();
    // The refused load must leave the name, the status and the enabled Stop button of the running
    // script as they were.
    EXPECT_EQ(form.labelName->text(), "Hold");
    EXPECT_EQ(state(panel), running);
    EXPECT_TRUE(logged("script not loaded while another runs: " + shipped.toStdString() + "/Timelapse.py"));
    // Looks for a message box that is visible, so one that was closed but is still a child of the
    // panel does not count. The cast on the null gives both return statements the same type.
    auto refusal = [&] {
        for (QMessageBox* box : panel.findChildren<QMessageBox*>())
            if (box->isVisible())
                return box;
        return static_cast<QMessageBox*>(nullptr);
    };
    ASSERT_NE(refusal(), nullptr);
    EXPECT_TRUE(refusal()->text().startsWith("\"Hold\" is still running.")) << refusal()->text().toStdString();
    // A modal box would block the Stop button of the script it talks about.
    EXPECT_TRUE(refusal()->isModal() == false);
    refusal()->button(QMessageBox::Ok)->click();
    QCoreApplication::processEvents();
    EXPECT_EQ(refusal(), nullptr);

    // So is Load: no chooser opens.
    int choosers = 0;
    // The first function is called for a modal window that opens while the second runs. It closes
    // that window, so a chooser opened by mistake is counted and does not leave the test hanging.
    whileModal([&](QWidget* w) { ++choosers; w->close(); }, [&] { form.buttonLoadScript->click(); });
    EXPECT_EQ(choosers, 0);
    EXPECT_TRUE(logged("script chooser not opened while a script runs"));
    EXPECT_EQ(form.labelName->text(), "Hold");
    EXPECT_EQ(state(panel), running);
    // The refusal of Load shows a message box as well, a new one since the first was closed above.
    ASSERT_NE(refusal(), nullptr);
    refusal()->close();

    form.buttonStopScript->click();
    ASSERT_TRUE(waitFor([&] { return panel.pendingRuns() == 0; }));
    EXPECT_EQ(state(panel), "Stopped [color: #ffffff;] run -");

    // Once it ended, the menu loads the shipped Timelapse, which Stop ends as it is meant to.
    auto failures = [&] {
        // The log is also written from the script thread, so it is counted under its mutex. The
        // rfind from position 0 is a test for a prefix.
        std::lock_guard<std::mutex> lock(m_logMutex);
        return std::count_if(m_log.begin(), m_log.end(),
                             [](const std::string& line) { return line.rfind("script failed", 0) == 0; });
    };
    const auto failedBefore = failures();  // the held script's traceback
    entry("Timelapse")->trigger();
    EXPECT_EQ(form.labelName->text(), "Timelapse");
    EXPECT_EQ(state(panel), "Ready [color: #00ff00;] run -");
    form.buttonRunScript->click();
    EXPECT_EQ(state(panel), running);
    // Stop is clicked as soon as the first shot is logged, which is why the script is expected to
    // report one shot when it ends.
    ASSERT_TRUE(waitFor([&] { return loggedPrefix("timelapse shot 1: "); }));
    form.buttonStopScript->click();
    ASSERT_TRUE(waitFor([&] { return panel.pendingRuns() == 0; }));
    EXPECT_EQ(state(panel), "Stopped [color: #ffffff;] run -");
    EXPECT_TRUE(logged("timelapse stopped after 1 shots"));
    // Compared with the count taken before, because the interrupted Hold script has already logged
    // a failure. The shipped script deals with the interrupt itself and adds none.
    EXPECT_EQ(failures(), failedBefore);
}

// Without a readable docstring the panel shows an error, leaves both buttons disabled and refuses
// to run, even if the file holds valid Python.
TEST_F(ScriptControlsTest, UnreadableDescriptionIsAnError)
{
    qx::ScriptControls panel;
    struct Case {
        const char* what;
        std::string path;
    };
    // The first script would leave a line in m_out if it ran, which the check at the end of the
    // test would see.
    const Case cases[] = {
        {"no docstring", writeScript("nodoc.py", "open(r'" + m_out + "', 'a').write('ran\\n')\n")},
        {"missing file", m_dir.path().toStdString() + "/missing.py"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        load(panel, c.path);
        EXPECT_EQ(state(panel), "Error [color: #f48120;] - -");
        EXPECT_TRUE(logged("unable to read the script description: " + c.path));
        // The menu and the shortcut reach runScript without the button: still nothing runs.
        panel.runScript();
        // A started run changes the status to "Running..." at once, so no waiting is needed to see
        // that none began.
        EXPECT_EQ(state(panel), "Error [color: #f48120;] - -");
    }
    EXPECT_TRUE(runs().empty());
}

// A script named with -r is loaded and run when the application announces its start. The panel
// exists before that signal is sent, since it has to be listening.
TEST_F(ScriptControlsTest, CommandLineScriptRunsAtStart)
{
    qx::ScriptControls panel;
    const std::string path = writeScript("cli.py", recorderScript(m_out, k_recorder));
    const std::string missing = m_dir.path().toStdString() + "/nope.py";
    struct Case {
        std::string file;
        size_t runs;
        const char* log;
    };
    // The missing file goes first, so its zero is checked against an empty record and the 1 of the
    // second case is the total.
    const Case cases[] = {
        {missing, 0, "script file does not exist: "},
        {path, 1, "running script from command line: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.file);
        // The parser takes char* arguments, so they are writable arrays and the string's own
        // buffer rather than literals. The null at the end follows the convention for argv and is
        // not part of the count of 3.
        char program[] = "test", flag[] = "-r";
        std::string file = c.file;
        char* argv[] = {program, flag, file.data(), nullptr};
        ASSERT_TRUE(app_parse_command_line(3, argv));
        emit m_app->appStart();
        EXPECT_TRUE(logged(c.log + c.file));
        if (c.runs) {
            // A run is waited for just where one is expected; for the missing file the log line is
            // already there when the signal returns.
            EXPECT_TRUE(waitFor([&] { return panel.form().labelStatus->text() == "Finished"; }));
        }
        EXPECT_EQ(runs().size(), c.runs);
    }
    EXPECT_STREQ(path_cstr(qx::AppContext().options()->scriptFile), path.c_str());
    char program[] = "test";
    char* plain[] = {program, nullptr};
    // Ends with a command line that has no -r, as the options are reached through the shared
    // AppContext and not through an object of this test.
    app_parse_command_line(1, plain);
}

// Opens the chooser twice, once cancelled and once with a choice, and checks that the process
// keeps its working directory both times.
TEST_F(ScriptControlsTest, ChooserKeepsTheCurrentFolder)
{
    qx::ScriptControls panel;
    // The chooser starts in the current script's folder.
    load(panel, writeScript("chosen/First.py", "\"\"\"{\"name\": \"First\"}\"\"\"\n"));
    // Written next to First.py before the chooser opens, since its name is typed relative to that
    // folder.
    writeScript("chosen/Picked.py", recorderScript(m_out, k_recorder));
    const QString folder = m_dir.path() + "/chosen";
    const QString before = QDir::currentPath();
    // Cancelling comes first, while First is still loaded, so an unchanged name shows that nothing
    // was replaced.
    for (bool choose : {false, true}) {
        SCOPED_TRACE(choose ? "chosen" : "cancelled");
        Lines seen;
        whileModal(
            [&](QWidget* w) {
                auto* chooser = qobject_cast<QFileDialog*>(w);
                // Inside a lambda a fatal check leaves the lambda alone, not the test.
                ASSERT_NE(chooser, nullptr);
                // Recorded in a list and checked afterwards, so a chooser that did not open, or a
                // second one, fails the comparison too.
                seen.push_back(chooser->directory().absolutePath() == folder ? "in script folder" : "elsewhere");
                QDir::setCurrent(m_dir.path());  // as a file dialog may do
                if (choose) {
                    // Typed, as a user would: the folder listing is read in the background.
                    auto* name = chooser->findChild<QLineEdit*>(QStringLiteral("fileNameEdit"));
                    ASSERT_NE(name, nullptr);
                    name->setText(QStringLiteral("Picked.py"));
                    // QFileDialog declares done() as protected, so it is called by name through
                    // the meta object.
                    QMetaObject::invokeMethod(chooser, "done", Q_ARG(int, QDialog::Accepted));
                } else {
                    chooser->reject();
                }
            },
            [&] { panel.form().buttonLoadScript->click(); });
        EXPECT_EQ(seen, Lines{"in script folder"});
        // The working directory was moved while the chooser was open, so this holds only if the
        // panel puts it back, whether a file was chosen or not.
        EXPECT_EQ(QDir::currentPath(), before);
        // "Recorder" is the name inside the description of Picked.py, so the chosen file was
        // really read and not just its file name shown.
        EXPECT_EQ(panel.form().labelName->text(), choose ? "Recorder" : "First");
    }
}

}  // namespace
