// The Live View window without drawing: the camera it takes from its panel, its two live-view check
// boxes following the camera's row, and its statistics text.
#include "support/modeltest.h"

#include "app/gui/widget/widget_liveview.h"

#include <QCheckBox>
#include <QComboBox>

namespace {

// Checks the live-view window's widgets and statistics text against a small database, with nothing
// drawn. The fixture stores two cameras, one ready and one disconnected, before each test. The
// check box test then selects a camera, changes its row, hands the window the update and compares
// both boxes and their tool tips. The statistics test needs no window and calls the formatting
// function directly.
class LiveviewTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        // A fatal failure here leaves SetUp at once, and GoogleTest then skips the test body.
        ASSERT_TRUE(m_app->createModels());
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
        sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status) VALUES"
            " (1, 1000, 'S1', 'u1', 'Ready'), (2, 1000, 'S2', 'u2', 'Disconnected')");
        sql("INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'Alpha'), (2, 'Bravo')");
        dispatch();
    }
};

TEST_F(LiveviewTest, CheckBoxesFollowTheShownCamerasState)
{
    qx::LiveviewWidget window(0);
    QCheckBox* enable = window.findChild<QCheckBox*>("checkEnableLiveview");
    QCheckBox* zoom = window.findChild<QCheckBox*>("checkEnableLiveviewZoom");
    // findChild gives null when no child has that name and type, so the test stops here before
    // either pointer is used.
    ASSERT_TRUE(enable && zoom);
    EXPECT_FALSE(enable->isEnabled()) << "no camera yet";

    EXPECT_EQ(enable->toolTip(), "Live view needs a camera: choose one for this window");
    // A greyed box says why in its tool tip; a usable one says what it does.
    const struct {
        int camera;
        const char* update;  // SET clause for the camera's row
        bool enableOn, enableChecked, zoomOn, zoomChecked;
        const char* enableTip;
        const char* zoomTip;
    } cases[] = {
        {1, "liveview_is_supported = 1, liveview_is_enabled = 0", true, false, false, false,
         "Enable Camera Live View", "Zoom needs live view enabled"},
        {1, "liveview_is_enabled = 1, liveview_is_zoom_supported = 1", true, true, true, false,
         "Enable Camera Live View", "Enable Live View Zoom"},
        {1, "liveview_is_zoom_enabled = 1", true, true, true, true, "Enable Camera Live View", "Enable Live View Zoom"},
        {1, "liveview_is_supported = 0", false, true, true, true, "This camera has no live view",
         "Enable Live View Zoom"},
        {1, "liveview_is_supported = 1, liveview_is_zoom_supported = 0", true, true, false, true,
         "Enable Camera Live View", "This camera cannot zoom its live view"},
        // A disconnected camera's stored state does not show.
        {2, "liveview_is_supported = 1, liveview_is_enabled = 1, liveview_is_zoom_enabled = 1", false, false, false,
         false, "Live view needs the camera connected", "Live view needs the camera connected"},
    };
    // The cases depend on their order, because each UPDATE changes just the columns it names and
    // camera 1 keeps the rest. In the fourth case support drops to 0, yet the enable box stays
    // checked and the zoom box usable, since liveview_is_enabled = 1 and both zoom columns remain
    // from the cases before.
    for (const auto& c : cases) {
        m_app->actions()->selectCamera(CameraId(c.camera));  // the panel follows the active camera
        EXPECT_EQ(window.actions()->primaryCameraId().id, c.camera);
        sql(std::string("UPDATE cameras SET ") + c.update + " WHERE id = " + std::to_string(c.camera));
        // The row was written after the selection, so the window is told of the change by a direct
        // call.
        window.handleCameraUpdated(CameraId(c.camera));
        EXPECT_EQ(enable->isEnabled(), c.enableOn) << c.update;
        EXPECT_EQ(enable->isChecked(), c.enableChecked) << c.update;
        EXPECT_EQ(zoom->isEnabled(), c.zoomOn) << c.update;
        EXPECT_EQ(zoom->isChecked(), c.zoomChecked) << c.update;
        EXPECT_EQ(enable->toolTip().toStdString(), c.enableTip) << c.update;
        EXPECT_EQ(zoom->toolTip().toStdString(), c.zoomTip) << c.update;
    }
    EXPECT_EQ(m_app->actions()->primaryCameraId().id, 2);
}

TEST_F(LiveviewTest, StatisticsText)
{
    EXPECT_EQ(qx::liveview_statistics_text(false, 1920, 1280, 15), "FULL SENSOR\n1920 x 1280 JPEG\n15 fps\n");
    // The first argument picks the heading, and a rate of zero is still printed as a line.
    EXPECT_EQ(qx::liveview_statistics_text(true, 640, 480, 0), "ZOOM REGION\n640 x 480 JPEG\n0 fps\n");
}

}  // namespace
