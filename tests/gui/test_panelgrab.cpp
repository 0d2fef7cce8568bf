// The panels as a person sees them, drawn by the window system from a seeded catalogue (a connected
// camera with a power zoom and a full set of properties); the pictures go to the screens folder for
// review.
#include "support/modeltest.h"

#include "app/gui/widget/widget_cameracontrols.h"
#include "app/gui/widget/widget_log.h"
#include "app/gui/widget/widget_session.h"
#include "app/gui/widget/widget_triggercontrols.h"

#include <QDir>

#include <functional>
#include <memory>

namespace {

class PanelGrabTest : public qxtest::ModelTest {};

TEST_F(PanelGrabTest, PanelsFromASeededCatalogue)
{
    ASSERT_TRUE(m_app->createModels());
    sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
    sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status, capture_is_supported,"
        " autofocus_is_supported, video_is_supported, powersource, battery_level, powerzoom_is_supported,"
        " shutterbutton_is_supported, powerzoom_position, powerzoom_target) VALUES"
        " (1, 1000, 'S1', 'u1', 'Ready', 1, 1, 1, 'Battery', 75, 1, 1, 40, 75)");
    sql("INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (1, 'Camera 1', 'Left')");
    const char* properties[][3] = {
        {"Aperture", "f/8", "[\"f/4\", \"f/5.6\", \"f/8\", \"f/11\"]"},
        {"ShutterSpeed", "1/125", "[\"1/60\", \"1/125\", \"1/250\"]"},
        {"ISO", "200", "[\"100\", \"200\", \"400\"]"},
        {"Exposure", "0", "[\"-1\", \"0\", \"+1\"]"},
        {"Quality", "RAW + JPEG", "[\"JPEG\", \"RAW\", \"RAW + JPEG\"]"},
        {"ProgramMode", "M", "[\"P\", \"A\", \"S\", \"M\"]"},
        {"WhiteBalance", "Auto", "[\"Auto\", \"Daylight\"]"},
        {"Storage", "Disk", "[\"Disk\", \"Card\", \"Both\"]"},
    };
    for (const auto& p : properties)
        sql(std::string("INSERT INTO camera_properties (camera_id, property_type, is_writeable, value, range_json)"
                        " VALUES (1, '") + p[0] + "', 1, '" + p[1] + "', '" + p[2] + "')");
    dispatch();

    QDir().mkpath(QX_TEST_BINARY_DIR "/screens");
    const std::pair<const char*, std::function<QWidget*()>> panels[] = {
        {"cameracontrols", [] { return new qx::CameraControls(); }},
        {"triggercontrols", [] { return new qx::TriggerControls(); }},
        {"session", [] { return new qx::SessionWidget(); }},
        {"log", [] { return new qx::LogWidget(); }},
    };
    for (const auto& [name, make] : panels) {
        SCOPED_TRACE(name);
        std::unique_ptr<QWidget> panel(make());
        panel->show();
        QCoreApplication::processEvents();
        const QPixmap picture = panel->grab();
        EXPECT_FALSE(picture.isNull());
        EXPECT_TRUE(picture.save(QString(QX_TEST_BINARY_DIR "/screens/panel_%1.png").arg(name)));
    }
}

}  // namespace
