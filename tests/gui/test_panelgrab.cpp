// The panels as a person sees them, drawn by the window system from a seeded catalogue (a connected
// camera with a power zoom and a full set of properties); the pictures go to the screens folder for
// review.
#include "support/modeltest.h"

#include "app/gui/model/model_cameragrid.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_cameracontrols.h"
#include "app/gui/widget/widget_cameradb.h"
#include "app/gui/widget/widget_log.h"
#include "app/gui/widget/widget_session.h"
#include "app/gui/widget/widget_triggercontrols.h"
#include "app/logic.h"
#include "app/options.h"
#include "grid/gridactions.h"
#include "qx/camera/camera.h"
#include "qx/core/config.h"
#include "qx/db/schemacontext.h"

#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QImage>
#include <QLabel>
#include <QPushButton>
#include <QThread>
#include <QToolButton>

#include <cstdlib>
#include <functional>
#include <memory>

namespace {

class PanelGrabTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        // Nothing here draws with GL. With a display at hand the offscreen platform would still load
        // the GL driver through GLX, and the driver, unloaded at exit, leaves allocations behind.
        setenv("QT_QPA_OFFSCREEN_NO_GLX", "1", 1);
        ModelTest::SetUp();
    }
    void TearDown() override
    {
        // The setting outlives the test in the configuration store: no later test finds the cameras.
        if (m_testCameras.isValid()) {
            m_testCameras.setValue("0");
            m_testCameras.reset();
        }
        ModelTest::TearDown();
    }

    // The camera thread finds this many simulated cameras of the test transport.
    void useTestCameras(const char* count)
    {
        m_testCameras.open("qxcamera.num_test_devices", "");
        m_testCameras.setValue(count);
    }
    // Lets the camera thread and the catalogue's change signals run until done holds; the bound (a
    // minute) only guards against a hang.
    void runCamerasUntil(const std::function<bool()>& done)
    {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < 60000 && !done()) {
            logic().update(0, TIMEUNIT_Zero);
            dispatch();
            QCoreApplication::processEvents();
            QThread::msleep(20);
        }
    }
    static void saveGrab(QWidget& widget, const char* file)
    {
        QDir().mkpath(QX_TEST_BINARY_DIR "/screens");
        const QPixmap picture = widget.grab();
        EXPECT_FALSE(picture.isNull());
        EXPECT_TRUE(picture.save(QX_TEST_BINARY_DIR "/screens/" + QString::fromLatin1(file)));
    }

    qx::Config m_testCameras;
};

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

// The Cameras window with four simulated cameras that the camera thread found and connected.
TEST_F(PanelGrabTest, CamerasWindowWithFourTestCameras)
{
    ASSERT_TRUE(m_app->createModels());
    useTestCameras("4");
    qx::CameraDBWidget window;
    window.resize(1100, 320);
    window.show();
    auto connected = [&window]() {
        int n = 0;
        for (int row = 0; row < window.model().rowCount(); ++row) {
            const CameraId id = qx::cameraIdFromIndex(window.model().index(row, 0));
            n += CameraStatus_is_connected(qx::SchemaContext().getCamera(id).status) ? 1 : 0;
        }
        return n;
    };
    runCamerasUntil([&connected]() { return connected() >= 4; });
    EXPECT_EQ(connected(), 4);
    EXPECT_EQ(window.labelSelection->text().toStdString(), "4 camera(s), 0 selected");
    saveGrab(window, "panel_cameras_testcameras.png");
}

// Camera Controls with a simulated test camera that the camera thread found and connected: the
// fifteen property rows show what the camera stored, each row as its own record says.
TEST_F(PanelGrabTest, CameraControlsWithATestCamera)
{
    ASSERT_TRUE(m_app->createModels());
    useTestCameras("1");
    qx::CameraControls panel;
    panel.resize(317, 758);
    panel.show();
    QComboBox* storage = panel.findChild<QComboBox*>("comboStorage");
    ASSERT_NE(storage, nullptr);
    auto shownCamera = [&panel]() {
        const CameraId id = qx::cameraIdFromIndex(
            panel.findChild<QComboBox*>("comboCameraList")->model()->index(0, 0));
        return CameraStatus_is_connected(qx::SchemaContext().getCamera(id).status) ? id : CameraId();
    };
    // The rows are bound once the camera is connected and its properties are stored.
    runCamerasUntil([&]() { return shownCamera().isValid() && storage->count() > 0; });
    const CameraId id = shownCamera();
    ASSERT_TRUE(id.isValid());
    EXPECT_FALSE(panel.findChild<QPushButton*>("buttonConnect")->isEnabled());
    EXPECT_TRUE(panel.findChild<QPushButton*>("buttonDisconnect")->isEnabled());

    // The test camera offers its storage choices and nothing else; every row follows its record.
    EXPECT_EQ(storage->currentText().toStdString(), "Disk");
    EXPECT_TRUE(storage->isEnabled());
    qx::SchemaContext context;
    for (int type = 0; type < qx::CameraControls::num_rows; ++type) {
        const QString name = qstring_from_string(*CameraPropertyType_to_string(CameraPropertyType(type)));
        SCOPED_TRACE(name.toStdString());
        const qx::CameraPropertyRecord property = context.findCameraPropertyByCameraId(id, CameraPropertyType(type));
        EXPECT_TRUE(property.isValid());
        QComboBox* combo = panel.findChild<QComboBox*>("combo" + name);
        QLabel* label = panel.findChild<QLabel*>("label" + name);
        ASSERT_TRUE(combo && label);
        QStringList items, range;
        for (int i = 0; i < combo->count(); ++i)
            items << combo->itemText(i);
        for (const string_t& value : property.range)
            range << qstring_from_string(value);
        EXPECT_EQ(items, range);
        EXPECT_EQ(combo->currentText(), range.contains(qstring_from_string(property.value))
                                            ? qstring_from_string(property.value)
                                            : QString());
        EXPECT_EQ(combo->isEnabled(), property.is_writeable);
        for (const char* step : {"buttonDecr", "buttonIncr"}) {
            if (QToolButton* button = panel.findChild<QToolButton*>(step + name)) {
                EXPECT_EQ(button->isEnabled(), property.is_writeable) << step;
            }
        }
        const bool optional = type == CAMERAPROPERTYTYPE_PixelShiftMode || type == CAMERAPROPERTYTYPE_ControlMode;
        EXPECT_EQ(label->isVisibleTo(&panel), !optional || !range.isEmpty());
        EXPECT_EQ(combo->isVisibleTo(&panel), !optional || !range.isEmpty());
    }

    saveGrab(panel, "panel_cameracontrols_testcamera.png");
}

// A simulated camera's photo that the download folder cannot take (a file stands where the folder
// should be) goes to the fallback folder, and the Session panel says so, naming both and why, until a
// photo is saved in the download folder again.
TEST_F(PanelGrabTest, PhotosSavedInTheFallbackFolderAreShownInTheSessionPanel)
{
    ASSERT_TRUE(m_app->createModels());
    const QString root = m_dir.path();
    ASSERT_TRUE(QDir().mkpath(root + "/samples"));
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(Qt::darkCyan);
    ASSERT_TRUE(picture.save(root + "/samples/shot.jpg", "JPEG"));
    const QString blocked = root + "/blocked", fallback = root + "/fallback", good = root + "/good";
    {
        QFile file(blocked);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    }
    ASSERT_TRUE(QDir().mkpath(good));
    dirpath_set(options().photoPath, blocked.toUtf8().constData());
    dirpath_set(options().fallbackPath, fallback.toUtf8().constData());
    options().apply();
    qx::Config photos;
    photos.open("qxcamera.test_photo_path", "");
    photos.setValue((root + "/samples").toUtf8().constData());
    const std::shared_ptr<void> unset(nullptr, [&photos](void*) { photos.setValue(""); });
    // The controller tells the application object of the photos, as in the program's own run.
    logic().m_gui = m_app;
    const std::shared_ptr<void> unhook(nullptr, [this](void*) { logic().m_gui = nullptr; });

    qx::SessionWidget panel;
    useTestCameras("1");
    auto ready = []() {
        return CameraStatus_is_connected(qx::SchemaContext().getCamera(CameraId(1)).status);
    };
    runCamerasUntil(ready);
    ASSERT_TRUE(ready());
    grid_t& grid = qx::AppContext().grid();
    cameraselection_t all;
    all.mode = CAMERASELECTION_All;
    grid_shoot(grid, all);
    runCamerasUntil([&panel]() { return !panel.fallbackWarning().isEmpty(); });
    const std::string warning = panel.fallbackWarning().toStdString();
    EXPECT_EQ(warning.rfind("Photos are going to the fallback folder " + fallback.toStdString(), 0), 0u) << warning;
    EXPECT_NE(warning.find(": the download folder " + blocked.toStdString() + " cannot be written."), std::string::npos)
        << warning;
    EXPECT_FALSE(QDir(fallback).isEmpty()) << "the photo is kept there";

    // The folder mended behind the panel's back: the next photo saved there ends the warning.
    dirpath_set(options().photoPath, good.toUtf8().constData());
    options().apply();
    grid_shoot(grid, all);
    runCamerasUntil([&panel]() { return panel.fallbackWarning().isEmpty(); });
    EXPECT_EQ(panel.fallbackWarning().toStdString(), "");
}

}  // namespace
