// The Live View option panel over a real catalogue: the camera it follows or keeps, the defaults of a
// fresh window, its conversions, and that each window's settings are its own.
#include "support/modeltest.h"

#include "app/gui/gui_actions.h"
#include "app/gui/widget/widget_liveviewoptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>

#include <memory>
#include <string>
#include <vector>

namespace {

// Checks that a live-view option panel and the options element of its window agree in both
// directions. The fixture puts three cameras in the catalogue; the tests build panels by window
// index, work their widgets or change the options behind them, then compare widgets, labels and
// stored values. The stored camera uuid also tells the mode: empty means the panel follows the
// active camera, while a uuid keeps that camera. A change in a widget is written to the element at
// once, whereas a change made directly in the options reaches an open panel when it is told to
// re-read.
class LiveviewOptionsTest : public qxtest::ModelTest {
protected:
    // Alpha (1) ready, Bravo (2) disconnected, Charlie (3) absent: the panel lists all three by name.
    void SetUp() override
    {
        ModelTest::SetUp();
        ASSERT_TRUE(m_app->createModels());
        // The camera rows refer to model 1000, so the model goes in first; dispatch() comes last,
        // when all three tables are filled.
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
        sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status) VALUES"
            " (1, 1000, 'S1', 'u1', 'Ready'), (2, 1000, 'S2', 'u2', 'Disconnected'), (3, 1000, 'S3', 'u3', 'Absent')");
        sql("INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'Alpha'), (2, 'Bravo'), (3, 'Charlie')");
        dispatch();
    }
    // Finds a widget by its object name. A missing one is reported by that name and null is still
    // returned, because a fatal assertion cannot be used in a function that returns a value.
    // Callers dereference the result straight away, so the names used here must match the panel's
    // object names exactly.
    template <class W>
    static W* child(QWidget* panel, const char* name)
    {
        W* widget = panel->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
    // Makes a std::string of the uuid so that EXPECT_EQ compares text and not pointers.
    static std::string stored(const qx::Options::Liveview& element) { return string_cstr(&element.camera); }
    // Changes the active camera through the action hub and not through the panel, as a selection
    // made in another window would.
    void selectElsewhere(int64_t camera) { m_app->actions()->selectCamera(CameraId(camera)); }
};

TEST_F(LiveviewOptionsTest, FreshWindowFollowsTheActiveCameraWithTheDefaults)
{
    // The defaults go in before the panel is built, since the widgets are expected to show them
    // with no further signal.
    options().setDefaults();
    qx::LiveviewOptionsWidget panel(0);
    const struct {
        const char* name;
        bool checked;
    } boxes[] = {{"check_useActiveCamera", true},     {"check_mouseWheelFocus", true},
                 {"check_showIndicator", true},       {"check_showStatistics", false},
                 {"check_applyPhotoRotation", false}, {"check_applyCameraRotation", true},
                 {"check_applyMirror", false},        {"check_showOverlay", false},
                 {"check_showGrid", false}};
    for (const auto& b : boxes)
        EXPECT_EQ(child<QCheckBox>(&panel, b.name)->isChecked(), b.checked) << b.name;
    EXPECT_FALSE(child<QComboBox>(&panel, "combo_cameraList")->isEnabled());
    // The brightness slider moves in steps of 10 %, so 10 stands for 100 %, while the transparency
    // slider holds the percentage itself.
    EXPECT_EQ(child<QSlider>(&panel, "slider_brightnessBoost")->value(), 10);
    EXPECT_EQ(child<QLabel>(&panel, "label_brightnessBoost")->text(), "100 %");
    EXPECT_EQ(child<QSlider>(&panel, "slider_overlayTransparency")->value(), 50);
    EXPECT_EQ(child<QLabel>(&panel, "label_overlayTransparency")->text(), "50 %");
    EXPECT_EQ(child<QSpinBox>(&panel, "spin_gridRows")->value(), 8);
    EXPECT_EQ(child<QSpinBox>(&panel, "spin_gridColumns")->value(), 8);
    EXPECT_EQ(child<QSpinBox>(&panel, "spin_gridColumns")->maximum(), 1000);
    // Compares addresses: the panel hands out the shared element itself, not a copy.
    EXPECT_EQ(panel.options(), &options().liveview[0]);
}

// Closing a live-view options panel (every exit closes four) says nothing on the console.
TEST_F(LiveviewOptionsTest, ClosingThePanelWarnsOfNothing)
{
    // Static because a message handler is a plain function pointer, so the lambda below can
    // capture nothing. It outlives a run of the test and is therefore emptied first.
    static std::vector<std::string> warnings;
    warnings.clear();
    const QtMessageHandler previous = qInstallMessageHandler([](QtMsgType type, const QMessageLogContext&,
                                                                const QString& text) {
        if (type != QtDebugMsg && type != QtInfoMsg)
            warnings.push_back(text.toStdString());
    });
    {
        // The panel lives only inside this block, so its destructor runs while the handler is
        // still installed.
        qx::LiveviewOptionsWidget panel(1);
    }
    qInstallMessageHandler(previous);
    EXPECT_TRUE(warnings.empty()) << (warnings.empty() ? std::string() : warnings.front());
}

// One panel goes through both modes in turn, so each step starts from the camera the step before
// left active or stored.
TEST_F(LiveviewOptionsTest, FollowingMovesWithTheSelectionAndUncheckingKeepsTheCamera)
{
    qx::LiveviewOptionsWidget panel(0);
    QComboBox* combo = child<QComboBox>(&panel, "combo_cameraList");
    QCheckBox* follow = child<QCheckBox>(&panel, "check_useActiveCamera");
    EXPECT_EQ(combo->count(), 3);
    QSignalSpy updated(&panel, SIGNAL(optionsUpdated()));
    QSignalSpy changed(m_app, &qx::GUIApplication::optionsChanged);

    selectElsewhere(2);
    EXPECT_EQ(combo->currentText(), "Bravo");
    EXPECT_EQ(panel.cameraId().id, 2);
    // Following stores no uuid, even though the panel now resolves to camera 2.
    EXPECT_EQ(stored(options().liveview[0]), "");
    EXPECT_GE(updated.count(), 1);

    follow->setChecked(false);  // keeps the camera active at this moment
    EXPECT_TRUE(combo->isEnabled());
    EXPECT_EQ(stored(options().liveview[0]), "u2");
    // With a camera kept, this changes the active camera alone. It shows in the panel when
    // following is switched on again below, which is why camera 1 is expected there.
    selectElsewhere(1);
    EXPECT_EQ(panel.cameraId().id, 2);
    EXPECT_EQ(combo->currentText(), "Bravo");
    EXPECT_EQ(stored(options().liveview[0]), "u2");

    combo->setCurrentIndex(combo->findText("Charlie"));  // a choice by the user
    EXPECT_EQ(stored(options().liveview[0]), "u3");
    EXPECT_EQ(panel.cameraId().id, 3);

    follow->setChecked(true);  // back to the active camera, the stored one dropped
    EXPECT_EQ(stored(options().liveview[0]), "");
    EXPECT_EQ(panel.cameraId().id, 1);
    EXPECT_EQ(combo->currentText(), "Alpha");
    EXPECT_EQ(changed.count(), 0) << "the other panels are not made to re-read";
}

TEST_F(LiveviewOptionsTest, StoredCameraIsShownAndAnUnknownOneKeepsTheRow)
{
    // The order matters: "gone" matches no camera, so the expected row is Bravo, left by the case
    // before it.
    const struct {
        const char* uuid;
        const char* shown;
    } cases[] = {{"u3", "Charlie"}, {"u2", "Bravo"}, {"gone", "Bravo"}};
    options().liveview[1].camera = qx::String("u1");
    qx::LiveviewOptionsWidget panel(1);
    QComboBox* combo = child<QComboBox>(&panel, "combo_cameraList");
    EXPECT_FALSE(child<QCheckBox>(&panel, "check_useActiveCamera")->isChecked());
    EXPECT_EQ(combo->currentText(), "Alpha");
    for (const auto& c : cases) {
        options().liveview[1].camera = qx::String(c.uuid);
        // The assignment alone tells the panel nothing; this signal makes it re-read its element.
        emit m_app->optionsChanged();
        EXPECT_EQ(combo->currentText(), c.shown) << c.uuid;
        EXPECT_EQ(stored(options().liveview[1]), c.uuid) << "kept until the next update";
    }
    // The next change in the panel stores the shown row's camera.
    child<QCheckBox>(&panel, "check_showGrid")->toggle();
    EXPECT_EQ(stored(options().liveview[1]), "u2");
}

TEST_F(LiveviewOptionsTest, WindowsKeepSeparateSettings)
{
    // Windows 0 and 3 are the two ends of the four elements; the loop below looks at the stored
    // values of all the windows that must not change.
    qx::LiveviewOptionsWidget first(0), last(3);
    QSignalSpy lastUpdated(&last, SIGNAL(optionsUpdated()));
    child<QSlider>(&first, "slider_brightnessBoost")->setValue(20);
    child<QSlider>(&first, "slider_overlayTransparency")->setValue(80);
    child<QSpinBox>(&first, "spin_gridRows")->setValue(500);
    child<QCheckBox>(&first, "check_applyMirror")->setChecked(true);
    EXPECT_EQ(options().liveview[0].brightnessBoost, 200);
    EXPECT_EQ(child<QLabel>(&first, "label_brightnessBoost")->text(), "200 %");
    EXPECT_EQ(options().liveview[0].overlayTransparency, 80);
    EXPECT_EQ(options().liveview[0].gridRows, 500);
    EXPECT_TRUE(options().liveview[0].applyMirror);
    for (int i = 1; i < 4; i++) {
        EXPECT_EQ(options().liveview[i].brightnessBoost, 100) << i;
        EXPECT_EQ(options().liveview[i].gridRows, 8) << i;
        EXPECT_FALSE(options().liveview[i].applyMirror) << i;
    }
    EXPECT_EQ(child<QSlider>(&last, "slider_brightnessBoost")->value(), 10);
    EXPECT_FALSE(child<QCheckBox>(&last, "check_applyMirror")->isChecked());
    EXPECT_EQ(lastUpdated.count(), 0);

    // A stored 105 shows slider 10 and "105 %"; the next change stores 100.
    options().liveview[3].brightnessBoost = 105;
    last.handleOptionsChanged();
    // 105 lies between two slider steps and shows as 10, while the label takes the stored value.
    // The grid toggle then writes the brightness back as well, as 10 x 10 = 100, although its
    // slider was not moved.
    EXPECT_EQ(child<QSlider>(&last, "slider_brightnessBoost")->value(), 10);
    EXPECT_EQ(child<QLabel>(&last, "label_brightnessBoost")->text(), "105 %");
    child<QCheckBox>(&last, "check_showGrid")->toggle();
    EXPECT_EQ(options().liveview[3].brightnessBoost, 100);
}

}  // namespace
