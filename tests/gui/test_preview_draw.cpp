// The Preview drawn by OpenGL on a display (Xvfb with Mesa): pixels probed for the grid without a
// photo, the histogram box, the clipping highlight at the top of the pulse and the Loupe frames with
// their label and drag; the tick that repaints only while highlights blink in a visible window; what
// presses, drags and double clicks on the live view's AF area send to the camera; and a barcode's frame
// on its code in every orientation the photo is shown in.
#include "support/displaytest.h"
#include "support/liveviewframe.h"

#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_docklayer.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/widget/widget_loupe.h"
#include "app/gui/widget/widget_preview.h"
#include "grid/grid.h"
#include "grid/gridliveview.h"
#include "image/exif/exif.h"
#include "image/imagecontext.h"
#include "qx/core/buffer.h"
#include "qx/core/time.h"

#include <QFile>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSlider>
#include <QWindow>

#include <algorithm>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

struct Rgb {
    int r, g, b;
};

struct Probe {
    int x, y;
    Rgb want;
};

// Draws through the Preview and counts its frames.
class Counter : public qx::NanoVGWidget::ContentProducer {
public:
    explicit Counter(qx::PreviewWidget* preview) : m_preview(preview) {}
    void draw(gpu_t* gpu, gpuview_t* view, qx::UIState* ui) override
    {
        ++frames;
        m_preview->draw(gpu, view, ui);
    }
    int frames = 0;

private:
    qx::PreviewWidget* m_preview;
};

// The surface is 400 x 300; the photo, 390 x 290 with a clipped red left half and a grey right half,
// fills the content rectangle {5, 5, 395, 295} exactly.
constexpr int k_width = 400, k_height = 300;
const Rgb k_black{0, 0, 0}, k_white{255, 255, 255}, k_red{255, 0, 0}, k_grey{128, 128, 128}, k_cyan{0, 255, 255};

class PreviewDrawTest : public qxtest::DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        ASSERT_TRUE(m_app->createWindow());  // the Loupes the Preview frames live in the main window
        qx::Options::Preview& o = options().preview;
        o.showInfo = false;
        o.showHistogram = false;
        o.showGrid = false;
        o.showHighlights = false;
        m_preview = std::make_unique<qx::PreviewWidget>();
        m_counter = std::make_unique<Counter>(m_preview.get());
        surface()->setContentProducer(m_counter.get());
        surface()->setFixedSize(k_width, k_height);
        m_preview->show();
        ASSERT_TRUE(waitExposed(m_preview.get()));
        frame();
    }
    void closeWindows() override { m_preview.reset(); }

    qx::NanoVGWidget* surface() { return m_preview->nanovg(); }
    // The bound (a minute) of this wait and the next only guards against a hang.
    static bool waitExposed(QWidget* w)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (w->window()->windowHandle() && w->window()->windowHandle()->isExposed())
                return true;
        }
        return false;
    }
    // One frame, read back.
    QImage frame()
    {
        m_image = surface()->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        return m_image;
    }
    // Ticks and frames until the condition holds.
    bool frameUntil(const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000) {
            logic().update(0, TIMEUNIT_Milliseconds);  // the image thread's replies become textures here
            frame();
            if (done())
                return true;
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        return false;
    }
    Rgb at(int x, int y) const
    {
        const QRgb p = m_image.pixel(x, y);
        return {qRed(p), qGreen(p), qBlue(p)};
    }
    static bool near(Rgb got, Rgb want, int tolerance)
    {
        return std::abs(got.r - want.r) <= tolerance && std::abs(got.g - want.g) <= tolerance &&
               std::abs(got.b - want.b) <= tolerance;
    }
    void expectProbes(const std::vector<Probe>& probes, int tolerance = 8)
    {
        for (const Probe& p : probes) {
            const Rgb got = at(p.x, p.y);
            EXPECT_TRUE(near(got, p.want, tolerance))
                << "at " << p.x << "," << p.y << " got " << got.r << "," << got.g << "," << got.b;
        }
    }
    void mouse(QEvent::Type type, vec2_t point, Qt::MouseButtons buttons)
    {
        const QPointF local(point.x, point.y);
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, local, surface()->mapToGlobal(local), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(surface(), &event);
    }

    // The photo of the picture above, catalogued and stored on this computer.
    PhotoId addPhoto()
    {
        QImage picture(390, 290, QImage::Format_RGB32);
        picture.fill(QColor(128, 128, 128));
        QPainter(&picture).fillRect(0, 0, 195, 290, QColor(255, 0, 0));
        const QString file = m_dir.filePath("photo.jpg");
        EXPECT_TRUE(picture.save(file, "JPEG", 95));
        const CameraId camera = addCamera("preview-camera", "P1");
    m_camera = camera;
        sql("INSERT INTO photos (id, uuid, camera_id, location, name, filename, format, width, height, is_image, "
            "is_saved) VALUES (7, 'preview-photo', " + std::to_string(camera.id) + ", 'Local Disk', 'P1.jpg', '" +
            file.toStdString() + "', 'JPEG', 390, 290, 1, 1)");
        dispatch();
        return PhotoId(7);
    }
    qx::gpuphoto_t* gpuPhoto(PhotoId id) { return gputracker_photo(m_app->gpu()->tracker, id); }

    void gridWithoutAPhoto();
    void histogramBox(PhotoId photo);
    void highlightsAtTheTopOfThePulse();
    void tickRepaintsOnlyBlinkingVisibleHighlights();
    void loupeFramesLabelAndDrag(PhotoId photo);
    void afAreaGesturesReachTheCamera(PhotoId photo);
    void barcodeFrameOnTheCode();

    size_t logCount(const std::string& line)
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        return size_t(std::count(m_log.begin(), m_log.end(), line));
    }

    CameraId m_camera;
    std::unique_ptr<qx::PreviewWidget> m_preview;
    std::unique_ptr<Counter> m_counter;
    QImage m_image;
};

void PreviewDrawTest::gridWithoutAPhoto()
{
    // The grid covers the window less 5 pixels: its outline runs along x = 5 and y = 5; off, only
    // the background shows.
    const std::vector<Probe> outline = {{5, 150, k_white}, {200, 5, k_white}, {394, 150, k_white},
                                        {200, 294, k_white}};
    const std::vector<Probe> clear = {{2, 150, k_black}, {200, 2, k_black}, {397, 150, k_black}, {78, 60, k_black}};
    for (bool on : {true, false}) {
        SCOPED_TRACE(on ? "grid on" : "grid off");
        options().preview.showGrid = on;
        frame();
        expectProbes(clear);
        for (const Probe& p : outline)
            expectProbes({{p.x, p.y, on ? k_white : k_black}});
    }
    options().preview.showGrid = false;
}

void PreviewDrawTest::histogramBox(PhotoId photo)
{
    // The box sits 14 pixels inside the photo's top right corner, 128 x 50, grown by 4: its dark
    // margin darkens the grey half; outside it the photo shows. In a window wider than the photo the
    // box stays on the photo and the letterbox beside it stays black.
    const Rgb dark{51, 51, 51};
    const struct Case {
        const char* what;
        int width;
        int photoRight;
    } cases[] = {{"photo fills the window", k_width, 395}, {"letterboxed photo", k_width + 200, 495}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        surface()->setFixedSize(c.width, k_height);
        const int o = c.photoRight - 395;
        for (bool on : {true, false}) {
            SCOPED_TRACE(on ? "histogram on" : "histogram off");
            options().preview.showHistogram = on;
            if (on) {
                ASSERT_TRUE(
                    frameUntil([&] { return gpuphoto_loadedbits(*gpuPhoto(photo)) & GPUPHOTO_HISTOGRAM_BIT; }));
            }
            ASSERT_TRUE(frameUntil([&] { return m_image.width() == c.width; }));
            const Rgb in = on ? dark : k_grey;
            expectProbes({{251 + o, 44, in}, {383 + o, 44, in}, {320 + o, 17, in}, {320 + o, 71, in},
                          {246 + o, 44, k_grey}, {388 + o, 44, k_grey}, {320 + o, 12, k_grey},
                          {320 + o, 76, k_grey}});
            if (o > 0)
                expectProbes({{c.photoRight + 40, 44, k_black}, {c.photoRight + 40, 17, k_black}});
        }
    }
    surface()->setFixedSize(k_width, k_height);
    options().preview.showHistogram = false;
    ASSERT_TRUE(frameUntil([&] { return m_image.width() == k_width; }));
}

void PreviewDrawTest::highlightsAtTheTopOfThePulse()
{
    // Clipped red turns towards its inverse as the pulse rises; the grey half never changes.
    for (bool on : {false, true}) {
        SCOPED_TRACE(on ? "highlights on" : "highlights off");
        options().preview.showHighlights = on;
        ASSERT_TRUE(frameUntil([&] { return surface()->uiState()->pulse >= 0.95f; }));
        expectProbes({{100, 150, on ? k_cyan : k_red}, {300, 150, k_grey}}, on ? 16 : 8);
    }
    options().preview.showHighlights = false;
    frame();
}

void PreviewDrawTest::tickRepaintsOnlyBlinkingVisibleHighlights()
{
    // The photo's red clips: its highlight blinks. Without a photo nothing moves under the highlights.
    const PhotoId photo = m_preview->photoId();
    const struct Case {
        const char* what;
        bool highlights, visible, photo;
    } cases[] = {{"blinking", true, true, true},
                 {"highlights off", false, true, true},
                 {"hidden", true, false, true},
                 {"highlights on, no photo", true, true, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options().preview.showHighlights = c.highlights;
        m_preview->viewPhoto(c.photo ? photo : PhotoId());
        frame();  // a frame decides the connection and what moves
        if (!c.visible)
            m_preview->hide();
        EXPECT_EQ(m_preview->isTickConnected(), c.highlights && c.visible);
        const bool draws = c.highlights && c.visible && c.photo;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 100)  // the repaint the change itself asked for
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        m_counter->frames = 0;
        timer.restart();
        // Ticks as the GUI timer makes them. A frame that is to come is given a minute (a guard against
        // a hang), one that is not 300 ms.
        while (timer.elapsed() < (draws ? 60000 : 300) && m_counter->frames < 2) {
            emit m_app->tick();
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
        EXPECT_EQ(m_counter->frames, draws ? 2 : 0);
        m_preview->show();
        ASSERT_TRUE(waitExposed(m_preview.get()));
    }
    m_preview->viewPhoto(photo);
    options().preview.showHighlights = false;
    frame();
}

void PreviewDrawTest::loupeFramesLabelAndDrag(PhotoId photo)
{
    qx::MainWindow* window = m_app->window();
    window->show();
    qx::DockWidget* dock = window->dockManager()->findDockWidget("Loupe 1");
    ASSERT_TRUE(dock);
    dock->toggleView(true);
    auto* loupe = qobject_cast<qx::LoupeWidget*>(window->loupeWidget(0));
    ASSERT_TRUE(loupe);
    ASSERT_TRUE(waitExposed(loupe));
    loupe->findChild<QSlider*>("sliderZoom")->setValue(400);
    loupe->viewPhoto(photo);
    // The Loupe works out its region at 400 % in its own frame: a frame well inside the photo.
    QElapsedTimer timer;
    timer.start();
    auto small = [&] { return loupe->region().width() > 0.0f && loupe->region().width() < 0.5f; };
    while (timer.elapsed() < 60000 && !small()) {  // the bound only guards against a hang
        loupe->drawingWidget()->grabFramebuffer();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
    }
    ASSERT_TRUE(small());
    ASSERT_TRUE(loupe->isVisible());
    const Rect2 photoRect(5.0f, 5.0f, 395.0f, 295.0f);
    const Rect2 r = loupe->region().mapOriented(Rect2(0.0f, 0.0f, 1.0f, 1.0f), photoRect, ORIENTATION_None);
    ASSERT_GT(r.width(), 20.0f);
    const vec2_t c{(r.left + r.right) * 0.5f, (r.top + r.bottom) * 0.5f};
    auto cyanNear = [&](float x, float y) {
        for (int dx = -1; dx <= 1; ++dx)
            if (near(at(int(x) + dx, int(y)), k_cyan, 24))
                return true;
        return false;
    };
    // The label strip at the top right of the frame (where the text does not reach).
    const int stripX = int(r.right) - 4, stripY = int(r.top) + 4;

    mouse(QEvent::MouseMove, {20.0f, 20.0f}, Qt::NoButton);
    frame();
    EXPECT_TRUE(cyanNear(r.left, c.y));
    EXPECT_TRUE(cyanNear(r.right, c.y));
    const Rgb plain = at(stripX, stripY);
    mouse(QEvent::MouseMove, c, Qt::NoButton);
    frame();
    const Rgb labelled = at(stripX, stripY);
    EXPECT_LT(labelled.r + labelled.g + labelled.b, (plain.r + plain.g + plain.b) / 2) << "LOUPE 1 strip";

    // Dragging the frame moves that Loupe's centre by the drag in photo fractions.
    const vec2_t before = loupe->centre();
    mouse(QEvent::MouseButtonPress, c, Qt::LeftButton);
    frame();
    mouse(QEvent::MouseMove, {c.x + 39.0f, c.y + 29.0f}, Qt::LeftButton);
    frame();
    mouse(QEvent::MouseButtonRelease, {c.x + 39.0f, c.y + 29.0f}, Qt::NoButton);
    frame();
    EXPECT_NEAR(loupe->centre().x, before.x + 0.1f, 0.003f);
    EXPECT_NEAR(loupe->centre().y, before.y + 0.1f, 0.003f);
    EXPECT_EQ(qobject_cast<qx::LoupeWidget*>(window->loupeWidget(1))->centre().x, 0.5f) << "the other Loupe stays";
}

void PreviewDrawTest::afAreaGesturesReachTheCamera(PhotoId photo)
{
    // The camera's live view: a sensor ten times the photo, the AF area 300 x 300 sensor pixels about
    // its centre, so on the surface A = {185, 135, 215, 165} inside L = {5, 5, 395, 295}.
    const std::string id = std::to_string(m_camera.id);
    sql("UPDATE cameras SET liveview_is_enabled = 1, liveview_num_frames = 5, liveview_sensor_width = 3900, "
        "liveview_sensor_height = 2900, liveview_af_region_left = 1800, liveview_af_region_top = 1300, "
        "liveview_af_region_right = 2100, liveview_af_region_bottom = 1600, autofocus_is_supported = 1, "
        "node_id = " + std::to_string(qx::AppContext().grid().local_node->nodeId.id) + " WHERE id = " + id);
    dispatch();
    options().preview.photoReviewTime = 0;
    QImage picture(390, 290, QImage::Format_RGB32);
    picture.fill(QColor(0, 160, 0));
    ASSERT_TRUE(qxtest::send_liveview_frame(qx::AppContext().grid(), m_camera, picture, 90));
    m_preview->viewPhoto(photo);
    ASSERT_TRUE(frameUntil([&] { return at(300, 250).g > 120 && at(300, 250).r < 40; })) << "live view drawn";

    // Updates until the line has been logged count times. A gesture that sends nothing is given 2 s to show
    // it; for one that sends a request the bound (a minute) only guards against a hang.
    auto settle = [&](const std::string& line, size_t count, qint64 boundMs) {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < boundMs && logCount(line) < count) {
            logic().update(0, TIMEUNIT_Milliseconds);
            QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        }
    };
    const std::string position = "camera request: LiveviewPosition", focus = "camera request: Autofocus";
    const vec2_t centre{200.0f, 150.0f};
    const struct Case {
        const char* what;
        vec2_t release;  // of a press at the AF centre; none for a double click there
        bool doubleClick;
        size_t positions, focuses;  // sent by this gesture
    } cases[] = {
        {"release 2 pixels away", {202.0f, 151.0f}, false, 0, 0},
        {"drag of 40 pixels", {240.0f, 170.0f}, false, 1, 0},
        {"double click at the AF centre", centre, true, 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const size_t positions = logCount(position), focuses = logCount(focus);
        mouse(QEvent::MouseMove, centre, Qt::NoButton);
        frame();
        mouse(QEvent::MouseButtonPress, centre, Qt::LeftButton);
        frame();
        if (c.doubleClick) {
            mouse(QEvent::MouseButtonRelease, centre, Qt::NoButton);
            mouse(QEvent::MouseButtonDblClick, centre, Qt::LeftButton);
        } else {
            mouse(QEvent::MouseMove, c.release, Qt::LeftButton);
            frame();
        }
        mouse(QEvent::MouseButtonRelease, c.release, Qt::NoButton);
        frame();
        settle(c.positions ? position : focus, (c.positions ? positions : focuses) + 1,
               c.positions + c.focuses > 0 ? 60000 : 2000);
        EXPECT_EQ(logCount(position) - positions, c.positions);
        EXPECT_EQ(logCount(focus) - focuses, c.focuses);
    }
    options().preview.showLiveview = false;
}

// The frame of a barcode sits on the code as the photo is shown, for every EXIF orientation: the code
// (a blue block at x .10-.30, y .70-.90 of the stored pixels) is found in the drawn frame, and the
// yellow frame drawn from the catalogued location encloses it, 2 % of the photo outside it.
void PreviewDrawTest::barcodeFrameOnTheCode()
{
    options().preview.applyPhotoRotation = true;
    const CameraId camera = m_camera;
    constexpr uint32_t w = 390, h = 290;
    struct Box {
        int left = 1 << 20, top = 1 << 20, right = -1, bottom = -1;
        void add(int x, int y)
        {
            left = std::min(left, x), top = std::min(top, y), right = std::max(right, x), bottom = std::max(bottom, y);
        }
        bool found() const { return right >= 0; }
    };
    for (uint32_t value = 1; value <= 8; ++value) {
        SCOPED_TRACE("EXIF orientation " + std::to_string(value));
        qx::Image picture;
        ASSERT_TRUE(image_alloc(picture, w, h, PIXELFORMAT_RGB_888, exif_orientation_from_value(value)));
        uint32_t stride;
        uint8_t* px;
        ASSERT_TRUE(image_lock(picture, nullptr, &stride, &px));
        for (uint32_t y = 0; y < h; y++)
            for (uint32_t x = 0; x < w; x++) {
                const bool code = x >= w / 10 && x < w * 3 / 10 && y >= h * 7 / 10 && y < h * 9 / 10;
                uint8_t* p = px + uint64_t(y) * stride + x * 3;
                p[0] = code ? 0 : 128, p[1] = code ? 0 : 128, p[2] = code ? 255 : 128;
            }
        image_unlock(picture);
        buffer_t jpeg;
        buffer_init(jpeg);
        ASSERT_TRUE(qx::ImageContext().encode(IMAGEFORMAT_JPEG, picture, jpeg));
        const QString file = m_dir.filePath(QString("code%1.jpg").arg(value));
        QFile out(file);
        ASSERT_TRUE(out.open(QIODevice::WriteOnly));
        out.write(reinterpret_cast<const char*>(buffer_ptr(jpeg)), qint64(buffer_num_bytes(jpeg)));
        out.close();
        buffer_free(jpeg);
        const int id = 20 + int(value);
        sql("INSERT INTO photos (id, uuid, camera_id, location, name, filename, format, width, height, is_image, "
            "is_saved, barcode_location_left, barcode_location_top, barcode_location_right, barcode_location_bottom) "
            "VALUES (" + std::to_string(id) + ", 'code-" + std::to_string(value) + "', " + std::to_string(camera.id) +
            ", 'Local Disk', 'C.jpg', '" + file.toStdString() + "', 'JPEG', 390, 290, 1, 1, 0.1, 0.7, 0.3, 0.9)");
        dispatch();
        const PhotoId photo(id);
        m_preview->viewPhoto(photo);
        ASSERT_TRUE(frameUntil([&] { return gpuPhoto(photo) && (gpuphoto_loadedbits(*gpuPhoto(photo)) & 1u); }));
        frame();
        Box code, yellow;
        for (int y = 0; y < m_image.height(); y++)
            for (int x = 0; x < m_image.width(); x++) {
                const Rgb c = at(x, y);
                if (c.b > 180 && c.r < 70 && c.g < 70)
                    code.add(x, y);
                if (c.r > 200 && c.g > 200 && c.b < 90)
                    yellow.add(x, y);
            }
        ASSERT_TRUE(code.found());
        ASSERT_TRUE(yellow.found());
        // The photo is drawn at most 390 x 290: 2 % of a side is at most 8 pixels, and the line is 2 wide.
        EXPECT_LT(yellow.left, code.left);
        EXPECT_LT(yellow.top, code.top);
        EXPECT_GT(yellow.right, code.right);
        EXPECT_GT(yellow.bottom, code.bottom);
        EXPECT_GE(yellow.left, code.left - 12);
        EXPECT_GE(yellow.top, code.top - 12);
        EXPECT_LE(yellow.right, code.right + 12);
        EXPECT_LE(yellow.bottom, code.bottom + 12);
    }
}


// One program-wide drawing context lives as long as one application object: the parts share one.
TEST_F(PreviewDrawTest, GridHistogramHighlightsTickLoupeAndBarcodeFramesOnADisplay)
{
    {
        SCOPED_TRACE("grid without a photo");
        gridWithoutAPhoto();
    }
    const PhotoId photo = addPhoto();
    m_preview->viewPhoto(photo);
    ASSERT_TRUE(frameUntil([&] { return gpuPhoto(photo) && (gpuphoto_loadedbits(*gpuPhoto(photo)) & 1u); }));
    {
        SCOPED_TRACE("histogram box");
        histogramBox(photo);
    }
    {
        SCOPED_TRACE("highlights");
        highlightsAtTheTopOfThePulse();
    }
    {
        SCOPED_TRACE("tick");
        tickRepaintsOnlyBlinkingVisibleHighlights();
    }
    {
        SCOPED_TRACE("AF area");
        afAreaGesturesReachTheCamera(photo);
    }
    {
        SCOPED_TRACE("Loupe frames");
        loupeFramesLabelAndDrag(photo);
    }
    {
        SCOPED_TRACE("barcode frame");
        barcodeFrameOnTheCode();
    }
}

}  // namespace
