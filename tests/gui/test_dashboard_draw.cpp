// The Dashboard drawn by OpenGL on a display (Xvfb with Mesa): pixels probed in the tiles and the
// header for the status colours, the pulsing warnings and the live-view badge; the context menu on a
// right click; and a picture of 100 test cameras, 20 of them with live view, for a person to review.
#include "support/displaytest.h"
#include "support/liveviewframe.h"

#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/model/model_cameramenu.h"
#include "app/gui/widget/widget_dashboard.h"
#include "grid/grid.h"

#include "qx/core/time.h"

#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QWindow>

#include <cmath>
#include <cstring>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Rgb {
    int r, g, b;
};

class DashboardDrawTest : public qxtest::DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
        // Fixed order by serial number, every status shown, nothing that moves unless a case asks.
        qx::Options::Dashboard& d = options().dashboard;
        d.sortField = qx::String("Serial");
        d.filterStatus = qx::String("Ready,Busy,Disconnected,Lost,Error,Absent");
        d.showPhotos = false;
        d.showInfo = false;
        d.highlightWarnings = false;
        d.showLiveview = false;
    }
    void closeWindows() override { m_widget.reset(); }

    void addCamera(int id, const char* status, const char* name = nullptr, const char* extra = "")
    {
        const std::string n = std::to_string(id);
        char serial[16];
        std::snprintf(serial, sizeof(serial), "S%03d", id);
        sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status) VALUES (" + n + ", 1000, '" +
            serial + "', 'u" + n + "', '" + status + "')");
        // Each part of the test shows only its own group.
        sql("INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (" + n + ", " +
            (name ? "'" + std::string(name) + "'" : std::string("NULL")) + ", '" + m_group + "')");
        if (extra[0])
            sql(std::string("UPDATE cameras SET ") + extra + " WHERE id = " + n);
    }

    // The surface alone takes `surface` when given, whatever room the toolbar leaves.
    qx::DashboardWidget* show(int width, int height, QSize surface = QSize())
    {
        dispatch();
        options().dashboard.filterGroup = qx::String(m_group.c_str());
        m_widget.reset();
        m_widget = std::make_unique<qx::DashboardWidget>();
        if (surface.isValid())
            m_widget->surface()->setFixedSize(surface);
        m_widget->resize(width, height);
        m_widget->show();
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000 &&  // the bound only guards against a hang
               !(m_widget->windowHandle() && m_widget->windowHandle()->isExposed()))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        frame();
        return m_widget.get();
    }
    // One frame, read back.
    QImage frame()
    {
        m_image = m_widget->surface()->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        return m_image;
    }
    float pulse() { return m_widget->surface()->uiState()->pulse; }
    Rgb at(float x, float y) const
    {
        const QRgb p = m_image.pixel(int(x), int(y));
        return {qRed(p), qGreen(p), qBlue(p)};
    }
    static vec2_t centre(const Rect2& r) { return {(r.left + r.right) * 0.5f, (r.top + r.bottom) * 0.5f}; }
    Rect2 tile(int n, int i) const
    {
        return qx::dashboard_tile_rect(qx::dashboard_grid(n, float(m_image.width()), float(m_image.height())), i);
    }
    static void expectNear(Rgb got, Rgb want, int tolerance = 4)
    {
        EXPECT_NEAR(got.r, want.r, tolerance);
        EXPECT_NEAR(got.g, want.g, tolerance);
        EXPECT_NEAR(got.b, want.b, tolerance);
    }
    // Frames until the pulse lies in the range; the bound (a minute) only guards against a hang.
    bool frameWithPulse(float low, float high)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000) {
            logic().update(0, TIMEUNIT_Milliseconds);  // the GUI tick moves the pulse
            frame();
            if (pulse() >= low && pulse() <= high)
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return false;
    }

    void statusColoursPulsingWarningsAndHeader();
    void rightClickOpensTheMenuForThatTile();
    void liveViewBadgeStates();
    void hundredTestCamerasWithLiveView();
    void tilesFollowCameraChanges();
    void batchWarningOnTilesOfAnySize();
    void tilesKeepTheirPlacesAfterShots();

    std::string m_group;
    std::unique_ptr<qx::DashboardWidget> m_widget;
    QImage m_image;
};

void DashboardDrawTest::statusColoursPulsingWarningsAndHeader()
{
    m_group = "status";
    const char* statuses[] = {"Ready", "Busy", "Disconnected", "Lost", "Error", "Absent"};
    for (int i = 0; i < 6; i++)
        addCamera(i + 1, statuses[i]);  // ids 1-6
    show(640, 480);
    ASSERT_FALSE(m_image.isNull());

    const Rgb expected[] = {{26, 128, 26}, {153, 128, 0}, {153, 26, 26}, {153, 26, 26}, {77, 77, 77}, {77, 77, 77}};
    for (int i = 0; i < 6; i++) {
        SCOPED_TRACE(statuses[i]);
        const vec2_t c = centre(tile(6, i));
        expectNear(at(c.x, c.y), expected[i]);
    }
    // Not every camera is ready: the header is red.
    expectNear(at(float(m_image.width()) - 14.0f, 14.0f), {153, 26, 26});

    // Highlighting: Lost and Disconnected fade with the pulse, the others stay.
    options().dashboard.highlightWarnings = true;
    for (const auto& [low, high] : {std::pair{0.0f, 0.35f}, std::pair{0.65f, 1.0f}}) {
        ASSERT_TRUE(frameWithPulse(low, high));
        const float p = pulse();
        SCOPED_TRACE(p);
        for (int i : {2, 3}) {
            const vec2_t c = centre(tile(6, i));
            EXPECT_NEAR(at(c.x, c.y).r, 153.0f * p, 8.0f);
        }
        const vec2_t ready = centre(tile(6, 0));
        expectNear(at(ready.x, ready.y), expected[0]);
    }

    // Only ready cameras shown: grey header.
    options().dashboard.filterStatus = qx::String("Ready");
    show(640, 480);
    expectNear(at(float(m_image.width()) - 14.0f, 14.0f), {51, 51, 51});
    options().dashboard.filterStatus = qx::String("Ready,Busy,Disconnected,Lost,Error,Absent");
    options().dashboard.highlightWarnings = false;
}

void DashboardDrawTest::rightClickOpensTheMenuForThatTile()
{
    m_group = "click";
    addCamera(11, "Ready");
    addCamera(12, "Ready");
    qx::DashboardWidget* w = show(640, 480);
    qx::NanoVGWidget* surface = w->surface();
    const vec2_t c = centre(tile(2, 1));
    const QPointF local(c.x, c.y);
    auto press = [&](Qt::MouseButton button) {
        QMouseEvent move(QEvent::MouseMove, local, surface->mapToGlobal(local), Qt::NoButton, Qt::NoButton,
                         Qt::NoModifier);
        QCoreApplication::sendEvent(surface, &move);
        QMouseEvent down(QEvent::MouseButtonPress, local, surface->mapToGlobal(local), button, button, Qt::NoModifier);
        QCoreApplication::sendEvent(surface, &down);
        frame();
        QMouseEvent up(QEvent::MouseButtonRelease, local, surface->mapToGlobal(local), button, Qt::NoButton,
                       Qt::NoModifier);
        QCoreApplication::sendEvent(surface, &up);
    };

    press(Qt::LeftButton);
    EXPECT_FALSE(w->cameraMenu()->isVisible());
    // The hovered tile is outlined in the hover colour.
    const Rect2 t = tile(2, 1);
    expectNear(at(t.left, c.y), {181, 181, 255}, 10);

    press(Qt::RightButton);
    EXPECT_TRUE(w->cameraMenu()->isVisible());
    w->cameraMenu()->hide();
    // The frame after the press does not open it again.
    frame();
    EXPECT_FALSE(w->cameraMenu()->isVisible());
}

void DashboardDrawTest::liveViewBadgeStates()
{
    m_group = "badge";
    options().dashboard.showLiveview = true;
    options().dashboard.showInfo = true;
    addCamera(21, "Ready", "Cam 1", "liveview_is_enabled = 1, liveview_num_frames = 5");
    addCamera(22, "Ready", "Cam 2", "liveview_is_enabled = 1, liveview_num_frames = 5");
    addCamera(23, "Ready", "Cam 3", "liveview_is_enabled = 1, liveview_num_frames = 5, video_is_enabled = 1");
    qx::DashboardWidget* w = show(900, 400);
    w->setPhotoSavedTime(CameraId(22), time_ticks());
    w->setPhotoSavedTime(CameraId(23), time_ticks());
    ASSERT_TRUE(frameWithPulse(0.8f, 1.0f));
    // The badge's light: green live, yellow reviewing, red recording (even while reviewing).
    struct Case {
        int index;
        const char* what;
        bool red, green;
    } cases[] = {{0, "live", false, true}, {1, "reviewing", true, true}, {2, "recording", true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Rect2 t = tile(3, c.index);
        const Rgb light = at(t.left + 18.0f + 6.0f, t.bottom - 34.0f + 6.0f);
        EXPECT_EQ(light.r > 150, c.red) << light.r;
        EXPECT_EQ(light.g > 150, c.green) << light.g;
        EXPECT_LT(light.b, 100);
    }
}

void DashboardDrawTest::hundredTestCamerasWithLiveView()
{
    m_group = "hundred";
    options().dashboard.showLiveview = true;
    options().dashboard.showInfo = true;
    options().dashboard.highlightWarnings = true;
    for (int i = 1; i <= 100; i++) {
        const std::string name = "Camera " + std::to_string(i);
        const char* status = i % 17 == 0 ? "Lost" : i % 23 == 0 ? "Busy" : "Ready";
        addCamera(100 + i, status, name.c_str(), i <= 20 ? "liveview_is_enabled = 1, liveview_num_frames = 5" : "");
    }
    dispatch();
    // Twenty cameras get a frame each: a gradient with the camera's number.
    for (int i = 1; i <= 20; i++) {
        QImage picture(320, 213, QImage::Format_RGB32);
        QPainter p(&picture);
        QLinearGradient g(0, 0, 320, 213);
        g.setColorAt(0, QColor::fromHsv((i * 17) % 360, 200, 230));
        g.setColorAt(1, QColor::fromHsv((i * 17 + 120) % 360, 200, 120));
        p.fillRect(picture.rect(), g);
        p.setPen(Qt::white);
        p.setFont(QFont("sans", 60));
        p.drawText(picture.rect(), Qt::AlignCenter, QString::number(i));
        p.end();
        EXPECT_TRUE(qxtest::send_liveview_frame(qx::AppContext().grid(), CameraId(100 + i), picture));
    }
    show(1600, 1000);
    frame();
    EXPECT_EQ(m_widget->model().rowCount(), 100);
    QDir().mkpath(QX_TEST_BINARY_DIR "/screens");
    EXPECT_TRUE(m_image.save(QX_TEST_BINARY_DIR "/screens/dashboard_100.png"));
    // A live-view tile shows its frame, not the checkerboard: its centre is not grey.
    const vec2_t c = centre(tile(100, 0));
    const Rgb px = at(c.x, c.y + 30.0f);
    EXPECT_FALSE(px.r == px.g && px.g == px.b) << px.r << "," << px.g << "," << px.b;
}

// The tiles keep the rows they read between frames: a changed camera row must still reach the next
// frame, while the window stays open.
void DashboardDrawTest::tilesFollowCameraChanges()
{
    m_group = "follow";
    addCamera(31, "Ready", "Cam A");
    show(640, 480);
    const vec2_t c = centre(tile(1, 0));
    expectNear(at(c.x, c.y + 40.0f), {26, 128, 26});
    const struct {
        const char* status;
        Rgb colour;
    } steps[] = {{"Error", {77, 77, 77}}, {"Busy", {153, 128, 0}}, {"Ready", {26, 128, 26}}};
    for (const auto& step : steps) {
        SCOPED_TRACE(step.status);
        sql(std::string("UPDATE cameras SET status = '") + step.status + "' WHERE id = 31");
        dispatch();
        frame();
        expectNear(at(c.x, c.y + 40.0f), step.colour);
    }
}

// A studio with many cameras has small tiles: the batch warning must not go with the room for its line.
void DashboardDrawTest::batchWarningOnTilesOfAnySize()
{
    options().dashboard.showInfo = true;
    options().batchNum = 3;
    // Pixels of the warning colour (1.0, 0.6, 0.0) inside a tile; the status colours have none.
    auto warningPixels = [&](const Rect2& t) {
        int n = 0;
        for (int y = int(t.top); y < int(t.bottom); ++y)
            for (int x = int(t.left); x < int(t.right); ++x) {
                const Rgb p = at(float(x), float(y));
                n += p.r > 220 && p.g > 120 && p.g < 185 && p.b < 60;
            }
        return n;
    };
    const struct Case {
        const char* what;
        int tileWidth, tileHeight;
        int batch;
        bool warning;
    } cases[] = {
        {"40 x 30, batch differs", 40, 30, 2, true},
        {"200 x 30, batch differs", 200, 30, 2, true},
        {"40 x 30, batch matches", 40, 30, 3, false},
        {"300 x 200, batch differs", 300, 200, 2, true},
    };
    int id = 40;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_group = "warning " + std::to_string(id);
        addCamera(id, "Ready", "Camera with a long name", ("batch_num = " + std::to_string(c.batch)).c_str());
        ++id;
        // One tile fills the band below the header with a margin of 10 all round.
        const QSize surface(c.tileWidth + 20, int(qx::k_dashboardHeaderHeight) + c.tileHeight + 20);
        show(std::max(surface.width(), 400), surface.height() + 200, surface);
        ASSERT_EQ(m_image.size(), surface);
        const Rect2 t = tile(1, 0);
        ASSERT_FLOAT_EQ(t.width(), float(c.tileWidth));
        ASSERT_FLOAT_EQ(t.height(), float(c.tileHeight));
        EXPECT_EQ(warningPixels(t) > 4, c.warning) << warningPixels(t);
    }
    options().dashboard.showInfo = false;
}

// With the default sort every Ready camera has the same sort value: after each shot, when the cameras
// go Busy and come back one by one, the tile a right click finds at each place must be the same camera,
// in name order (the same name: by id).
void DashboardDrawTest::tilesKeepTheirPlacesAfterShots()
{
    m_group = "places";
    options().dashboard.sortField = qx::String("Status");
    const struct {
        int id;
        const char* name;
    } cameras[] = {{61, "Cam H"}, {62, "Cam G"}, {63, "Cam A"}, {64, "Cam E"},
                   {65, "Cam B"}, {66, "Cam C"}, {67, "Cam E"}, {68, "Cam D"}};
    const std::vector<int> byName = {63, 65, 66, 68, 64, 67, 62, 61};
    for (const auto& c : cameras)
        addCamera(c.id, "Ready", c.name);
    qx::DashboardWidget* w = show(800, 600);
    qx::NanoVGWidget* surface = w->surface();
    const int n = int(std::size(cameras));
    ASSERT_EQ(w->model().rowCount(), n);
    // The camera whose menu a right click on each place opens, in place order.
    const auto places = [&]() {
        std::vector<int> ids;
        for (int i = 0; i < n; i++) {
            const vec2_t c = centre(tile(n, i));
            const QPointF local(c.x, c.y);
            const QPointF global = surface->mapToGlobal(local);
            QMouseEvent move(QEvent::MouseMove, local, global, Qt::NoButton, Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(surface, &move);
            QMouseEvent down(QEvent::MouseButtonPress, local, global, Qt::RightButton, Qt::RightButton, Qt::NoModifier);
            QCoreApplication::sendEvent(surface, &down);
            frame();
            QMouseEvent up(QEvent::MouseButtonRelease, local, global, Qt::RightButton, Qt::NoButton, Qt::NoModifier);
            QCoreApplication::sendEvent(surface, &up);
            ids.push_back(w->cameraMenu()->isVisible() ? int(w->actions().primaryCameraId().id) : -1);
            w->cameraMenu()->hide();
            frame();
        }
        return ids;
    };
    EXPECT_EQ(places(), byName) << "before";
    const int returning[] = {64, 61, 67, 63, 68, 62, 66, 65};
    for (int shot = 1; shot <= 3; shot++) {
        sql("UPDATE cameras SET status = 'Busy' WHERE id BETWEEN 61 AND 68");
        dispatch();
        frame();
        for (int id : returning) {
            sql("UPDATE cameras SET status = 'Ready' WHERE id = " + std::to_string(id));
            dispatch();
            frame();
        }
        EXPECT_EQ(places(), byName) << "after shot " << shot;
    }
    options().dashboard.sortField = qx::String("Serial");
}

// One program-wide drawing context lives as long as one application object: the parts share one.
TEST_F(DashboardDrawTest, TilesHeaderMenuAndBadgeOnADisplay)
{
    {
        SCOPED_TRACE("status colours");
        statusColoursPulsingWarningsAndHeader();
    }
    {
        SCOPED_TRACE("right click");
        rightClickOpensTheMenuForThatTile();
    }
    {
        SCOPED_TRACE("badge");
        liveViewBadgeStates();
    }
    {
        SCOPED_TRACE("camera changes");
        tilesFollowCameraChanges();
    }
    {
        SCOPED_TRACE("batch warning");
        batchWarningOnTilesOfAnySize();
    }
    {
        SCOPED_TRACE("places after shots");
        tilesKeepTheirPlacesAfterShots();
    }
    {
        SCOPED_TRACE("100 cameras");
        hundredTestCamerasWithLiveView();
    }
}

}  // namespace
