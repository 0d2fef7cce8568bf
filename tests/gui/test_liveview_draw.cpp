// The Live View window drawn by OpenGL on a display (Xvfb with Mesa), fed live-view frames through the
// grid as a camera server delivers them: the checkerboard without frames, the brightness factor and the
// overlay image probed in the picture, and the commands the mouse sends (wheel focus, dragging the AF
// area, double clicks), recorded by a stand-in for this computer's camera server. Also a picture of
// the window on a test camera, with statistics, grid and AF area, for a person to review.
#include "support/displaytest.h"
#include "support/liveviewframe.h"
#include "support/surfacewait.h"

#include "app/gui/widget/widget_liveview.h"
#include "grid/grid.h"
#include "grid/gridliveview.h"

#include "qx/core/msgnode.h"

#include <QCoreApplication>
#include <QDir>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QWheelEvent>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

// The camera commands as text: "Far1" for a focus step, "Position 300 200", "Autofocus".
std::string command_text(const msg_t* msg)
{
    const msgdata_t* data = msg_data(msg);
    switch (msg_id(msg)) {
    case GRIDMSG_LiveviewFocus: {
        const msgdata_t* step = data ? msgdata_find(data, nullptr, CAMERAFIELD_CameraLiveviewFocusStep) : nullptr;
        if (!step)
            return "focus without a step";
        std::string text(reinterpret_cast<const char*>(msgdata_ptr(step)), msgdata_num_bytes(step));
        return text.substr(0, text.find('\0'));
    }
    case GRIDMSG_LiveviewPosition: {
        int32_t x = 0, y = 0;
        const msgdata_t* cursor = nullptr;
        if (!data || !msgdata_find_s32(data, &cursor, CAMERAFIELD_CameraLiveviewPositionX, &x))
            return "position without x";
        cursor = nullptr;
        if (!msgdata_find_s32(data, &cursor, CAMERAFIELD_CameraLiveviewPositionY, &y))
            return "position without y";
        return "Position " + std::to_string(x) + " " + std::to_string(y);
    }
    case GRIDMSG_Autofocus: return "Autofocus";
    default: return {};
    }
}

// Takes the place of this computer's camera server for the grid's requests while it lives: it writes
// down the live-view and focus commands and acknowledges every request.
class CameraServerStandIn {
public:
    explicit CameraServerStandIn(grid_t& grid) : m_local(grid_local_node(grid))
    {
        msgnode_init(m_node);
        msgnode_set_name(msgnode_id(m_node), "camera server stand-in");
        msgnode_attach(m_node, &handle, this);
        if (m_local) {
            m_saved = m_local->dst_id;
            m_local->dst_id = msgnode_id(m_node);
        }
    }
    ~CameraServerStandIn()
    {
        if (m_local)
            m_local->dst_id = m_saved;
        msgnode_detach(m_node);
        msgnode_free(m_node);
    }
    CameraServerStandIn(const CameraServerStandIn&) = delete;
    CameraServerStandIn& operator=(const CameraServerStandIn&) = delete;

    bool attached() const { return m_local != nullptr; }
    // The commands received since the last call.
    std::vector<std::string> take()
    {
        msgchannel_dispatch(0, TIMEUNIT_Zero);
        std::vector<std::string> out;
        out.swap(m_commands);
        return out;
    }

private:
    static bool handle(msgnode_t* node, const msg_t* msg, void* user)
    {
        if (msg_type(msg) != MSGTYPE_Request)
            return true;
        const std::string text = command_text(msg);
        if (!text.empty())
            static_cast<CameraServerStandIn*>(user)->m_commands.push_back(text);
        msgnode_ack(*node, msg, nullptr);
        return true;
    }

    gridnode_t* m_local;
    uint32_t m_saved = 0;
    msgnode_t m_node;
    std::vector<std::string> m_commands;
};

using Commands = std::vector<std::string>;

struct Rgb {
    int r, g, b;
};

// Surface 600 x 400; the 6000 x 4000 sensor and the 300 x 200 frames fill it at 1/10 and 2x; the AF
// area (1200, 800)-(2400, 1600) of the sensor lies at (120, 80)-(240, 160) of the surface.
constexpr int k_width = 600, k_height = 400;
constexpr int k_camera = 1;
const QPointF k_afCentre(180, 120);

class LiveviewDrawTest : public qxtest::DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        if (!m_app || HasFatalFailure())
            return;  // skipped
        // The first updates connect this computer's node to its camera server; the stand-in comes after.
        logic().update(0, TIMEUNIT_Zero);
        logic().update(0, TIMEUNIT_Zero);
        grid_t& grid = qx::AppContext().grid();
        ASSERT_TRUE(grid_local_node(grid));
        m_server = std::make_unique<CameraServerStandIn>(grid);
        // A test camera of this computer, live view running, its autofocus supported.
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Test', 'Simulated')");
        sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status, node_id, autofocus_is_supported,"
            " liveview_is_supported, liveview_is_zoom_supported, liveview_is_enabled, liveview_num_frames,"
            " liveview_sensor_width, liveview_sensor_height, liveview_af_region_left, liveview_af_region_top,"
            " liveview_af_region_right, liveview_af_region_bottom) VALUES (1, 1000, 'T001', 'test-camera-1', 'Ready', " +
            std::to_string(grid_local_node_id(grid).id) + ", 1, 1, 1, 1, 0, 6000, 4000, 1200, 800, 2400, 1600)");
        sql("INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'Test Camera 1')");
        dispatch();
        m_app->actions()->selectCamera(CameraId(k_camera));  // the window follows the active camera
        options().liveview[0].showIndicator = false;  // probes stay clear of the badge
    }
    void closeWindows() override
    {
        m_window.reset();
        m_server.reset();
    }

    void show()
    {
        m_window = std::make_unique<qx::LiveviewWidget>(0);
        qxtest::show_with_surface(m_window.get(), surface(), k_width, k_height);
        frame();
    }
    qx::NanoVGWidget* surface() { return m_window->drawingWidget(); }
    void setRow(const std::string& set)
    {
        sql("UPDATE cameras SET " + set + " WHERE id = 1");
        dispatch();
    }
    // One frame, read back.
    const QImage& frame()
    {
        m_image = surface()->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        return m_image;
    }
    Rgb at(double x, double y) const
    {
        const QRgb p = m_image.pixel(int(x), int(y));
        return {qRed(p), qGreen(p), qBlue(p)};
    }
    static bool near(Rgb got, Rgb want, int tolerance = 6)
    {
        return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
               std::abs(got.b - want.b) <= tolerance;
    }

    // A frame as the camera delivers it, stored by the grid as its newest.
    void feed(const QImage& picture)
    {
        EXPECT_TRUE(qxtest::send_liveview_frame(qx::AppContext().grid(), CameraId(k_camera), picture, 95, true));
    }
    // Grey 100 on the left half, grey 200 on the right.
    static QImage twoGreys()
    {
        QImage picture(300, 200, QImage::Format_RGB32);
        picture.fill(QColor(100, 100, 100));
        QPainter(&picture).fillRect(150, 0, 150, 200, QColor(200, 200, 200));
        return picture;
    }

    void mouse(QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons)
    {
        QMouseEvent event(type, at, surface()->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(surface(), &event);
    }
    void moveTo(QPointF at, Qt::MouseButtons buttons = Qt::NoButton)
    {
        mouse(QEvent::MouseMove, at, Qt::NoButton, buttons);
    }

    void checkerboardWithoutFrames();
    void brightnessAndOverlay();
    void wheelNotchesInOneFrame();
    void draggingTheAFArea();
    void doubleClicks();
    void pictureOfATestCamera();

    std::unique_ptr<CameraServerStandIn> m_server;
    std::unique_ptr<qx::LiveviewWidget> m_window;
    QImage m_image;
};

void LiveviewDrawTest::checkerboardWithoutFrames()
{
    show();
    // Squares of 20 pixels from the picture's top left: in row 16 (y 320 to 340) the lighter squares
    // start at x 0, 40, ..., 400.
    EXPECT_TRUE(near(at(410, 330), {128, 128, 128}, 2)) << at(410, 330).r;
    EXPECT_TRUE(near(at(430, 330), {77, 77, 77}, 2)) << at(430, 330).r;
    // The AF area is outlined also without frames.
    EXPECT_TRUE(near(at(120, 120), {0, 255, 255}, 10)) << "cyan at the AF area's left edge";
}

void LiveviewDrawTest::brightnessAndOverlay()
{
    setRow("liveview_num_frames = 5");
    feed(twoGreys());
    const QString overlay = m_dir.filePath("overlay.png");
    QImage blue(300, 200, QImage::Format_RGB32);
    blue.fill(QColor(0, 0, 255));
    ASSERT_TRUE(blue.save(overlay));
    qx::Options::Liveview& o = options().liveview[0];
    o.overlayImage = qx::String(overlay.toUtf8().constData());
    o.overlayTransparency = 50;
    const struct {
        int boost;
        bool overlay;
        Rgb left, right;  // at (100, 300) and (500, 300)
    } cases[] = {
        {100, false, {100, 100, 100}, {200, 200, 200}},
        {200, false, {200, 200, 200}, {255, 255, 255}},  // every channel doubled, saturating
        {100, true, {50, 50, 177}, {100, 100, 227}},     // the blue overlay at half strength
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::to_string(c.boost) + (c.overlay ? " with overlay" : ""));
        o.brightnessBoost = c.boost;
        o.showOverlay = c.overlay;
        const bool settled = qxtest::frame_until(surface(), logic(), m_image, [&]() { return near(at(100, 300), c.left) && near(at(500, 300), c.right); });
        EXPECT_TRUE(settled) << at(100, 300).r << "," << at(100, 300).g << "," << at(100, 300).b << " / "
                             << at(500, 300).r << "," << at(500, 300).g << "," << at(500, 300).b;
    }
    o.brightnessBoost = 100;
    o.showOverlay = false;
}

void LiveviewDrawTest::wheelNotchesInOneFrame()
{
    m_server->take();
    const struct {
        int angle;  // eighths of a degree; 120 is one notch
        bool liveview;
        Commands sent;
    } cases[] = {
        {360, true, {"Far1"}},
        {-360, true, {"Near1"}},
        {360, false, {}},  // no focusing while live view is off
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.angle);
        setRow(std::string("liveview_is_enabled = ") + (c.liveview ? "1" : "0"));
        frame();
        const QPointF at(300, 300);
        for (int i = 0; i < 3; ++i) {
            QWheelEvent wheel(at, surface()->mapToGlobal(at), QPoint(), QPoint(0, c.angle / 3), Qt::NoButton,
                              Qt::NoModifier, Qt::NoScrollPhase, false);
            QCoreApplication::sendEvent(surface(), &wheel);
        }
        frame();
        frame();
        EXPECT_EQ(m_server->take(), c.sent);
    }
    setRow("liveview_is_enabled = 1");
}

void LiveviewDrawTest::draggingTheAFArea()
{
    feed(twoGreys());
    const QPointF end = k_afCentre + QPointF(30, 20);
    for (const bool zoom : {true, false}) {
        SCOPED_TRACE(zoom ? "zoom" : "full sensor");
        setRow(std::string("liveview_is_zoom_enabled = ") + (zoom ? "1" : "0"));
        moveTo(k_afCentre);
        frame();
        m_server->take();
        mouse(QEvent::MouseButtonPress, k_afCentre, Qt::LeftButton, Qt::LeftButton);
        frame();
        moveTo(end, Qt::LeftButton);
        frame();
        // While dragging in zoom mode the picture gives way to the checkerboard (row 16 as above).
        if (zoom) {
            EXPECT_TRUE(near(at(410, 330), {128, 128, 128}, 2)) << at(410, 330).r;
            EXPECT_TRUE(near(at(430, 330), {77, 77, 77}, 2)) << at(430, 330).r;
        } else {
            EXPECT_TRUE(near(at(410, 330), {200, 200, 200})) << at(410, 330).r;
            EXPECT_TRUE(near(at(430, 330), {200, 200, 200})) << at(430, 330).r;
        }
        EXPECT_EQ(m_server->take(), Commands{}) << "nothing is sent before the release";
        mouse(QEvent::MouseButtonRelease, end, Qt::LeftButton, Qt::NoButton);
        frame();
        frame();
        // 30 x 20 surface pixels are 300 x 200 sensor pixels.
        EXPECT_EQ(m_server->take(), Commands{"Position 300 200"});
        EXPECT_TRUE(near(at(410, 330), {200, 200, 200})) << "the picture is back";
    }
}

void LiveviewDrawTest::doubleClicks()
{
    const struct {
        bool zoom;
        QPointF at;
        Commands sent;
    } cases[] = {
        // At the AF area's centre nothing moves; the camera autofocuses.
        {false, k_afCentre, {"Autofocus"}},
        // Elsewhere the AF area's centre moves there: (120, 80) surface pixels, 10 sensor pixels each.
        {false, QPointF(300, 200), {"Position 1200 800", "Autofocus"}},
        // In zoom mode the picture shows the AF area: its centre is the picture's centre, and one
        // surface pixel is two sensor pixels.
        {true, QPointF(300, 200), {"Autofocus"}},
        {true, QPointF(400, 250), {"Position 200 100", "Autofocus"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.zoom ? "zoom " : "") + std::to_string(c.at.x()) + "," + std::to_string(c.at.y()));
        setRow(std::string("liveview_is_zoom_enabled = ") + (c.zoom ? "1" : "0"));
        moveTo(c.at);
        frame();
        m_server->take();
        // As Qt delivers a double click: press, release, the double click, release.
        mouse(QEvent::MouseButtonPress, c.at, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, c.at, Qt::LeftButton, Qt::NoButton);
        frame();
        mouse(QEvent::MouseButtonDblClick, c.at, Qt::LeftButton, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, c.at, Qt::LeftButton, Qt::NoButton);
        // Each press and release takes a frame of its own, as the surface asks for while they wait.
        for (int i = 0; i < 8 && (i < 2 || surface()->uiState()->hasQueuedInput()); ++i)
            frame();
        EXPECT_FALSE(surface()->uiState()->hasQueuedInput());
        EXPECT_EQ(m_server->take(), c.sent);
    }
    setRow("liveview_is_zoom_enabled = 0");
}

void LiveviewDrawTest::pictureOfATestCamera()
{
    qx::Options::Liveview& o = options().liveview[0];
    o.showIndicator = true;
    o.showStatistics = true;
    o.showGrid = true;
    o.gridRows = 3;
    o.gridColumns = 3;
    QImage picture(300, 200, QImage::Format_RGB32);
    QPainter p(&picture);
    QLinearGradient g(0, 0, 300, 200);
    g.setColorAt(0, QColor(40, 90, 160));
    g.setColorAt(1, QColor(220, 150, 60));
    p.fillRect(picture.rect(), g);
    p.setPen(Qt::white);
    p.setFont(QFont("sans", 28));
    p.drawText(picture.rect(), Qt::AlignCenter, "Test Camera 1");
    p.end();
    feed(picture);
    moveTo(k_afCentre);  // the AF area turns red with its label
    frame();
    // The picture shows the frame, not the checkerboard: its centre is coloured.
    const Rgb c = at(450, 330);
    EXPECT_FALSE(c.r == c.g && c.g == c.b) << c.r << "," << c.g << "," << c.b;
    // A picture of the window, as the screenshot run takes it, keeps what the surface's painter drew
    // over the frame: the hovered AF area's red outline and the statistics box.
    const QImage grab = m_window->grab().toImage().convertToFormat(QImage::Format_RGB32);
    QDir().mkpath(QX_TEST_BINARY_DIR "/screens");
    EXPECT_TRUE(grab.save(QX_TEST_BINARY_DIR "/screens/liveview_1.png"));
    const QPoint origin = surface()->mapTo(m_window.get(), QPoint(0, 0));
    for (const QPoint& p : {QPoint(120, 120), QPoint(20, 390)})
        EXPECT_EQ(grab.pixel(origin + p), m_image.pixel(p)) << p.x() << "," << p.y();
    EXPECT_GT(qRed(grab.pixel(origin + QPoint(120, 120))), 200) << "red outline";
}

// One program-wide drawing context lives as long as one application object: the parts share one.
TEST_F(LiveviewDrawTest, PictureProbesAndMouseCommandsOnADisplay)
{
    ASSERT_TRUE(m_server->attached());
    {
        SCOPED_TRACE("checkerboard");
        checkerboardWithoutFrames();
    }
    {
        SCOPED_TRACE("brightness and overlay");
        brightnessAndOverlay();
    }
    {
        SCOPED_TRACE("wheel");
        wheelNotchesInOneFrame();
    }
    {
        SCOPED_TRACE("drag");
        draggingTheAFArea();
    }
    {
        SCOPED_TRACE("double click");
        doubleClicks();
    }
    {
        SCOPED_TRACE("picture");
        pictureOfATestCamera();
    }
}

}  // namespace
