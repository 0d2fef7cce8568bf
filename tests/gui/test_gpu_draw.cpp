// The drawing layer on a real OpenGL widget (Xvfb with Mesa): pixels probed after a frame of paths,
// strokes, clips, blending, images through every orientation, the RGB factor, the clipping highlight
// and the drawing helpers; the shared context's life with two widgets and a floating dock; the back
// end chosen by the driver's version and a clean end of a program with a widget shown.
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_texture.h"
#include "app/gui/gpu/gpu_widget.h"

#include "qx/core/config.h"
#include "qx/core/context.h"

#include "support/gldriver.h"
#include "support/logcapture.h"

#include <QApplication>
#include <QDockWidget>
#include <QElapsedTimer>
#include <QMainWindow>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QProcess>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

namespace {

QApplication* ensure_app()
{
    static int argc = 1;
    static char name[] = "gui_test_gpu_draw";
    static char* argv[] = {name, nullptr};
    if (!qApp) {
        unsetenv("DBUS_SESSION_BUS_ADDRESS");  // no desktop services from a test
        // Nor Mesa's shader cache in the home folder, with the thread that writes it.
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        new QApplication(argc, argv);
    }
    return qobject_cast<QApplication*>(qApp);
}

// The layer's context goes while the X connection is still there, then the application.
class LayerEnvironment : public testing::Environment {
public:
    void TearDown() override
    {
        qxtest::keep_gl_driver_loaded();
        nanovgcontext_destroy();
        delete qApp;
    }
};
const testing::Environment* const g_layerEnvironment = testing::AddGlobalTestEnvironment(new LayerEnvironment);

using DrawFn = std::function<void(NVGcontext* vg, gpu_t* gpu, qx::UIState* ui)>;

class Producer : public qx::NanoVGWidget::ContentProducer {
public:
    void draw(gpu_t* gpu, gpuview_t*, qx::UIState* ui) override
    {
        ++frames;
        if (fn) fn(static_cast<NVGcontext*>(gpu->nanovg_ctx), gpu, ui);
    }
    DrawFn fn;
    int frames = 0;
};

// The bound (a minute) only guards against a hang.
bool wait_exposed(QWidget* w)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (w->windowHandle() && w->windowHandle()->isExposed()) return true;
    }
    return false;
}

gputexture_t texture_of(int image)
{
    gputexture_t t;
    gputexture_init(t);
    t.image = image;
    return t;
}

class GpuDrawTest : public testing::Test {
protected:
    void SetUp() override
    {
        ensure_app();
        context_acquire();
        gpu_init(m_gpu);
        qx::NanoVGWidget::setSharedGPU(&m_gpu);
        m_widget = new qx::NanoVGWidget();
        m_widget->setContentProducer(&m_producer);
        m_widget->resize(300, 200);
        m_widget->show();
        ASSERT_TRUE(wait_exposed(m_widget));
        grab();  // the first frame creates the layer and opens the GPU record
        nanovgcontext_t* shared = nanovgcontext_shared();
        ASSERT_TRUE(shared && shared->vg);
        m_vg = shared->vg;
    }
    void TearDown() override
    {
        for (int image : m_images) nvgDeleteImage(m_vg, image);
        delete m_widget;
        gpu_destroy(m_gpu);
        qx::NanoVGWidget::setSharedGPU(nullptr);
        context_release();
    }

    QImage grab(QWidget* target = nullptr)
    {
        auto* w = static_cast<qx::NanoVGWidget*>(target ? target : m_widget);
        return w->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
    }
    void pixelProbes();
    int image(int w, int h, std::vector<uint32_t> rgba)  // 0xRRGGBBAA
    {
        std::vector<uint8_t> bytes;
        for (uint32_t p : rgba)
            bytes.insert(bytes.end(), {uint8_t(p >> 24), uint8_t(p >> 16), uint8_t(p >> 8), uint8_t(p)});
        int handle = nvgCreateImageRGBA(m_vg, w, h, bytes.data());
        m_images.push_back(handle);
        return handle;
    }

    qxtest::LogLines m_log;
    gpu_t m_gpu;
    Producer m_producer;
    qx::NanoVGWidget* m_widget = nullptr;
    NVGcontext* m_vg = nullptr;
    std::vector<int> m_images;
};

struct Probe {
    int x, y;
    QRgb want;
};

constexpr QRgb R = 0xffff0000, G = 0xff00ff00, B = 0xff0000ff, W = 0xffffffff, K = 0xff000000;

bool near(QRgb got, QRgb want, int tolerance)
{
    return std::abs(qRed(got) - qRed(want)) <= tolerance && std::abs(qGreen(got) - qGreen(want)) <= tolerance &&
           std::abs(qBlue(got) - qBlue(want)) <= tolerance;
}

void fill_rect(NVGcontext* vg, float x, float y, float w, float h, NVGcolor c)
{
    nvgBeginPath(vg);
    nvgRect(vg, x, y, w, h);
    nvgFillColor(vg, c);
    nvgFill(vg);
}

void stroke_line(NVGcontext* vg, float x0, float y0, float x1, float y1, NVGcolor c, float width)
{
    nvgBeginPath(vg);
    nvgMoveTo(vg, x0, y0);
    nvgLineTo(vg, x1, y1);
    nvgStrokeColor(vg, c);
    nvgStrokeWidth(vg, width);
    nvgStroke(vg);
}

// The same drawing on a widget with 4 samples per pixel, as on a hardware renderer.
class GpuDrawMultisampledTest : public GpuDrawTest {
protected:
    void SetUp() override
    {
        drawing_override_samples(4);
        GpuDrawTest::SetUp();
    }
    void TearDown() override
    {
        GpuDrawTest::TearDown();
        drawing_override_samples(-1);
    }
};

TEST_F(GpuDrawTest, PixelProbes)
{
    pixelProbes();
}

TEST_F(GpuDrawMultisampledTest, PixelProbes)
{
    m_widget->makeCurrent();
    QOpenGLFunctions* f = m_widget->context()->functions();
    f->glBindFramebuffer(GL_FRAMEBUFFER, m_widget->defaultFramebufferObject());
    GLint samples = 0;
    f->glGetIntegerv(GL_SAMPLES, &samples);
    m_widget->doneCurrent();
    ASSERT_EQ(samples, 4);
    pixelProbes();
}

void GpuDrawTest::pixelProbes()
{
    // A 4 x 4 texture of 2 x 2 blocks, red green over blue white: the centre of each quadrant of a
    // 200 x 100 rectangle (and of its halves and quarters) samples inside one block, so an orientation
    // shows as a permutation of the four colours.
    const uint32_t r = 0xff0000ff, g = 0x00ff00ff, b = 0x0000ffff, w = 0xffffffff;
    const int quad = image(4, 4, {r, r, g, g, r, r, g, g, b, b, w, w, b, b, w, w});
    const int greys = image(2, 1, {0x646464ff, 0xc8c8c8ff});     // 100 and 200
    const int clipped = image(2, 1, {0xff0000ff, 0x808080ff});  // a clipped red and a grey 128
    const int changing = image(2, 1, {0x646464ff, 0xc8c8c8ff});
    auto oriented = [quad](Orientation o, Rect2 uv = Rect2(1, 1)) {
        return [quad, o, uv](NVGcontext* vg, gpu_t*, qx::UIState*) {
            gpunanovg_draw_texture(vg, texture_of(quad), uv, Rect2(200, 100), o, 1.0f);
        };
    };
    auto quadrants = [](QRgb tl, QRgb tr, QRgb bl, QRgb br) {
        return std::vector<Probe>{{50, 25, tl}, {150, 25, tr}, {50, 75, bl}, {150, 75, br}, {250, 50, K}};
    };
    histogramdata_t flat{};
    for (uint32_t i = 0; i < HISTOGRAM_NUM_BINS; ++i) flat.red.values[i] = flat.green.values[i] = float(i);

    struct Case {
        const char* name;
        DrawFn draw;
        std::vector<Probe> probes;
    };
    const std::vector<Case> cases = {
        {"rounded corners",
         [](NVGcontext* vg, gpu_t*, qx::UIState*) {
             nvgBeginPath(vg);
             nvgRoundedRect(vg, 10, 10, 100, 60, 20);
             nvgFillColor(vg, nvgRGBAf(1, 1, 1, 1));
             nvgFill(vg);
         },
         {{11, 11, K}, {108, 68, K}, {60, 40, W}, {11, 40, W}, {60, 11, W}}},
        {"four radii",
         [](NVGcontext* vg, gpu_t*, qx::UIState*) {
             nvgBeginPath(vg);
             nvgRoundedRectVarying(vg, 10, 10, 100, 60, 0, 20, 0, 20);
             nvgFillColor(vg, nvgRGBAf(1, 1, 1, 1));
             nvgFill(vg);
         },
         {{11, 11, W}, {108, 11, K}, {108, 68, W}, {11, 68, K}}},
        // The arc's edge pixels are partly covered: a pixel whose centre lies 0.19 inside the arc is
        // 69 % white.
        {"rounded corner edge is smoothed",
         [](NVGcontext* vg, gpu_t*, qx::UIState*) {
             nvgBeginPath(vg);
             nvgRoundedRect(vg, 10, 10, 100, 60, 20);
             nvgFillColor(vg, nvgRGBAf(1, 1, 1, 1));
             nvgFill(vg);
         },
         {{15, 16, 0xffafafaf}, {16, 16, W}, {13, 13, K}}},
        {"outlined rounded rectangle",
         [](NVGcontext* vg, gpu_t*, qx::UIState*) {
             nvgBeginPath(vg);
             nvgRoundedRect(vg, 20, 20, 160, 60, 10);
             nvgStrokeColor(vg, nvgRGBAf(1, 1, 1, 1));
             nvgStrokeWidth(vg, 3);
             nvgStroke(vg);
         },
         {{100, 20, W}, {100, 79, W}, {20, 50, W}, {179, 50, W}, {100, 50, K}, {100, 15, K}, {100, 25, K}}},
        {"stroke width 2",
         [](NVGcontext* vg, gpu_t*, qx::UIState*) { stroke_line(vg, 10, 50, 190, 50, nvgRGBAf(1, 1, 1, 1), 2); },
         {{100, 49, W}, {100, 50, W}, {100, 46, K}, {100, 53, K}}},
        {"concave polygon",
         [](NVGcontext* vg, gpu_t*, qx::UIState*) {
             nvgBeginPath(vg);  // an L: the notch stays empty
             nvgMoveTo(vg, 0, 0);
             nvgLineTo(vg, 100, 0);
             nvgLineTo(vg, 100, 40);
             nvgLineTo(vg, 40, 40);
             nvgLineTo(vg, 40, 100);
             nvgLineTo(vg, 0, 100);
             nvgClosePath(vg);
             nvgFillColor(vg, nvgRGBAf(0, 1, 0, 1));
             nvgFill(vg);
         },
         {{20, 80, G}, {80, 20, G}, {80, 80, K}}},
        {"scissored fill under translation",
         [](NVGcontext* vg, gpu_t*, qx::UIState*) {
             nvgTranslate(vg, 20, 20);
             nvgScissor(vg, 30, 30, 100, 100);  // 50..150 on the surface
             fill_rect(vg, -20, -20, 300, 200, nvgRGBAf(1, 0, 0, 1));
         },
         {{60, 60, R}, {145, 145, R}, {40, 60, K}, {160, 60, K}, {60, 160, K}}},
        {"scissored image",
         [quad](NVGcontext* vg, gpu_t*, qx::UIState*) {
             nvgScissor(vg, 0, 0, 100, 50);
             gpunanovg_draw_texture(vg, texture_of(quad), Rect2(1, 1), Rect2(200, 100), ORIENTATION_None, 1.0f);
         },
         {{50, 25, R}, {150, 25, K}, {50, 75, K}}},
        {"rounded image cut by a translated scissor",
         [quad](NVGcontext* vg, gpu_t*, qx::UIState*) {
             nvgTranslate(vg, 10, 0);
             nvgScissor(vg, 40, 0, 100, 90);  // 50..150 x 0..90 on the surface
             NVGpaint p = gpunanovg_texture_paint(vg, texture_of(quad), Rect2(1, 1), Rect2(200, 100),
                                                  ORIENTATION_None);
             nvgBeginPath(vg);
             nvgRoundedRect(vg, 0, 0, 200, 100, 20);
             nvgFillPaint(vg, p);
             nvgFill(vg);
         },
         {{60, 25, R}, {140, 25, G}, {60, 80, B}, {45, 25, K}, {155, 25, K}, {100, 95, K}, {15, 5, K}}},
        {"image under a scissor outside it",
         [quad](NVGcontext* vg, gpu_t*, qx::UIState*) {
             nvgScissor(vg, 300, 0, 50, 50);
             gpunanovg_draw_texture(vg, texture_of(quad), Rect2(1, 1), Rect2(200, 100), ORIENTATION_None, 1.0f);
         },
         {{50, 25, K}, {150, 75, K}}},
        {"additive overlap",
         [](NVGcontext* vg, gpu_t*, qx::UIState*) {
             nvgGlobalCompositeBlendFunc(vg, NVG_SRC_ALPHA, NVG_ONE);
             fill_rect(vg, 0, 0, 100, 50, nvgRGBA(100, 0, 0, 255));
             fill_rect(vg, 50, 0, 100, 50, nvgRGBA(100, 0, 0, 255));
         },
         {{25, 25, 0xff640000}, {75, 25, 0xffc80000}, {125, 25, 0xff640000}}},
        {"image at half alpha",
         [greys](NVGcontext* vg, gpu_t*, qx::UIState*) {
             gpunanovg_draw_texture(vg, texture_of(greys), Rect2(1, 1), Rect2(200, 100), ORIENTATION_None, 0.5f);
         },
         {{50, 50, 0xff323232}, {150, 50, 0xff646464}}},
        // Images wait to be drawn together; whatever is painted over one afterwards still covers it.
        {"fill and stroke over an image",
         [quad](NVGcontext* vg, gpu_t*, qx::UIState*) {
             gpunanovg_draw_texture(vg, texture_of(quad), Rect2(1, 1), Rect2(200, 100), ORIENTATION_None, 1.0f);
             fill_rect(vg, 0, 0, 100, 50, nvgRGBAf(1, 1, 1, 1));
             stroke_line(vg, 100, 75, 200, 75, nvgRGBAf(0, 0, 0, 1), 4);
         },
         {{50, 25, W}, {150, 25, G}, {50, 75, B}, {150, 75, K}, {150, 90, W}}},
        {"an image changed after it was drawn shows as drawn",
         [changing](NVGcontext* vg, gpu_t*, qx::UIState*) {
             const uint8_t before[] = {100, 100, 100, 255, 200, 200, 200, 255}, after[] = {255, 0, 0, 255, 255, 0, 0, 255};
             nvgUpdateImage(vg, changing, before);
             gpunanovg_draw_texture(vg, texture_of(changing), Rect2(1, 1), Rect2(200, 100), ORIENTATION_None, 1.0f);
             nvgUpdateImage(vg, changing, after);
         },
         {{50, 50, 0xff646464}, {150, 50, 0xffc8c8c8}}},
        {"placeholder squares",
         [](NVGcontext* vg, gpu_t*, qx::UIState*) { gpunanovg_draw_placeholder(vg, Rect2(0, 0, 80, 50)); },
         {{10, 10, 0xff808080}, {30, 10, 0xff4d4d4d}, {10, 30, 0xff4d4d4d}, {30, 30, 0xff808080},
          {70, 45, 0xff4d4d4d}, {90, 10, K}, {10, 55, K}}},
        {"1 x 1 grid is its outline",
         [](NVGcontext* vg, gpu_t*, qx::UIState*) {
             gpunanovg_draw_grid(vg, nvgRGBAf(1, 1, 1, 1), Rect2(10, 10, 110, 110), 1, 1);
         },
         {{60, 10, W}, {10, 60, W}, {60, 60, K}}},
        {"2 x 3 grid",
         [](NVGcontext* vg, gpu_t*, qx::UIState*) {
             gpunanovg_draw_grid(vg, nvgRGBAf(1, 1, 1, 1), Rect2(10, 10, 110, 110), 2, 3);
         },
         {{43, 30, W}, {76, 30, W}, {30, 60, W}, {60, 40, K}}},
        {"histogram with clipped maximum 0 is flat",
         [flat](NVGcontext* vg, gpu_t*, qx::UIState*) { gpunanovg_draw_histogram(vg, flat, Rect2(0, 0, 256, 100)); },
         {{128, 50, K}, {128, 90, K}, {200, 5, K}}},
        {"factor 2 doubles and saturates",
         [greys](NVGcontext* vg, gpu_t*, qx::UIState*) {
             NVGpaint p = gpunanovg_texture_paint(vg, texture_of(greys), Rect2(1, 1), Rect2(200, 100),
                                                  ORIENTATION_None);
             p.innerColor.r = p.innerColor.g = p.innerColor.b = 2.0f;
             nvgBeginPath(vg);
             nvgRect(vg, 0, 0, 200, 100);
             nvgFillPaint(vg, p);
             nvgFill(vg);
         },
         {{50, 50, 0xffc8c8c8}, {150, 50, W}}},
        {"highlight at pulse 1",
         [clipped](NVGcontext* vg, gpu_t*, qx::UIState*) {
             nvgHighlight(vg, true);
             nvgPulse(vg, 1.0f);
             gpunanovg_draw_texture(vg, texture_of(clipped), Rect2(1, 1), Rect2(200, 100), ORIENTATION_None, 1.0f);
         },
         {{50, 50, 0xff00ffff}, {150, 50, 0xff808080}}},
        {"highlight off", [clipped](NVGcontext* vg, gpu_t*, qx::UIState*) {
             nvgPulse(vg, 1.0f);
             gpunanovg_draw_texture(vg, texture_of(clipped), Rect2(1, 1), Rect2(200, 100), ORIENTATION_None, 1.0f);
         },
         {{50, 50, R}}},
        {"none", oriented(ORIENTATION_None), quadrants(R, G, B, W)},
        {"none moved",
         [quad](NVGcontext* vg, gpu_t*, qx::UIState*) {
             gpunanovg_draw_texture(vg, texture_of(quad), Rect2(1, 1), Rect2(20, 10, 220, 110), ORIENTATION_None,
                                    1.0f);
         },
         {{70, 35, R}, {170, 85, W}, {10, 5, K}}},
        {"none top-left quarter", oriented(ORIENTATION_None, Rect2(0, 0, 0.5f, 0.5f)), quadrants(R, R, R, R)},
        {"flip x", oriented(ORIENTATION_FlipX), quadrants(G, R, W, B)},
        {"flip y", oriented(ORIENTATION_FlipY), quadrants(B, W, R, G)},
        {"rotate 90", oriented(ORIENTATION_Rotate90), quadrants(B, R, W, G)},
        {"rotate 180", oriented(ORIENTATION_Rotate180), quadrants(W, B, G, R)},
        {"rotate 270", oriented(ORIENTATION_Rotate270), quadrants(G, W, R, B)},
        {"transpose", oriented(ORIENTATION_Transpose), quadrants(R, B, G, W)},
        {"inverse transpose", oriented(ORIENTATION_InverseTranspose), quadrants(W, G, B, R)},
        // A loupe on a mirrored photo: only the texture's left half, mirrored.
        {"flip x of the left half", oriented(ORIENTATION_FlipX, Rect2(0, 0, 0.5f, 1)), quadrants(R, R, B, B)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_producer.fn = c.draw;
        const QImage frame = grab();
        for (const Probe& p : c.probes) {
            QRgb got = frame.pixel(p.x, p.y);
            EXPECT_TRUE(near(got, p.want, 6)) << "at " << p.x << "," << p.y << " got " << std::hex << got
                                              << " want " << p.want;
        }
    }
    // The flat histogram still draws its three lines along the bottom edge.
    for (const Case& c : cases)
        if (std::string(c.name).find("histogram") == 0) m_producer.fn = c.draw;
    const QImage frame = grab();
    EXPECT_NE(frame.pixel(128, 99) & 0xffffff, 0u);
}

TEST_F(GpuDrawTest, ImagesUploadOutsideAFramePaddedRowsAndInPlace)
{
    // A reply of the image thread arrives in the application tick with no context current.
    m_widget->doneCurrent();
    ASSERT_EQ(QOpenGLContext::currentContext(), nullptr);
    // 2 x 2 pixels in rows of 4: the padding must not show.
    const std::vector<uint8_t> padded = {
        255, 0, 0, 255, 0, 255, 0, 255, 9, 9, 9, 9, 9, 9, 9, 9,
        0, 0, 255, 255, 255, 255, 255, 255, 9, 9, 9, 9, 9, 9, 9, 9,
    };
    const int handle = nvgCreateImageRGBA(m_vg, 2, 2, padded.data(), 16);
    ASSERT_NE(handle, 0);
    m_images.push_back(handle);
    EXPECT_EQ(QOpenGLContext::currentContext(), nullptr);  // the previous state is restored
    EXPECT_EQ(nvgCreateImageRGBA(m_vg, 2, 2, padded.data(), 4), 0);        // rows shorter than the pixels
    EXPECT_EQ(nvgCreateImageRGBA(m_vg, 1 << 20, 1, padded.data()), 0);      // beyond the texture size
    EXPECT_EQ(nvgCreateImageRGBA(m_vg, 0, 2, padded.data()), 0);

    m_producer.fn = [handle](NVGcontext* vg, gpu_t*, qx::UIState*) {
        nvgBeginPath(vg);
        nvgRect(vg, 0, 0, 200, 100);
        nvgFillPaint(vg, nvgImagePattern(vg, 0, 0, 200, 100, 0, handle, 1));
        nvgFill(vg);
    };
    QImage frame = grab();
    EXPECT_TRUE(near(frame.pixel(50, 25), R, 6));
    EXPECT_TRUE(near(frame.pixel(150, 25), G, 6));
    EXPECT_TRUE(near(frame.pixel(50, 75), B, 6));
    EXPECT_TRUE(near(frame.pixel(150, 75), W, 6));

    std::vector<uint8_t> packed(16, 0);
    for (size_t i = 0; i < 4; ++i) packed[i * 4 + 2] = packed[i * 4 + 3] = 255;
    m_widget->doneCurrent();
    nvgUpdateImage(m_vg, handle, packed.data());
    frame = grab();
    EXPECT_TRUE(near(frame.pixel(50, 25), B, 6));
    EXPECT_TRUE(near(frame.pixel(150, 75), B, 6));
}

// Small images (thumbnails) share pages: each must still look like a texture of its own, its edge
// texels repeated past its edges, never a texel of its neighbours, through giving back and reuse of
// slots and over several pages.
TEST_F(GpuDrawTest, SmallImagesSharingAPageShowOnlyTheirOwnPixels)
{
    auto solid = [this](int w, int h, uint32_t rgba) {
        return image(w, h, std::vector<uint32_t>(size_t(w * h), rgba));
    };
    // Drawn ten times larger over 0..150 inside a 200 x 200 fill: the last 50 pixels lie past its edge.
    auto shows_only = [this](int handle, QRgb want) {
        m_producer.fn = [handle](NVGcontext* vg, gpu_t*, qx::UIState*) {
            nvgBeginPath(vg);
            nvgRect(vg, 0, 0, 200, 200);
            nvgFillPaint(vg, nvgImagePattern(vg, 0, 0, 150, 150, 0, handle, 1));
            nvgFill(vg);
        };
        const QImage frame = grab();
        for (QPoint p : {QPoint(75, 75), QPoint(2, 2), QPoint(148, 75), QPoint(75, 148), QPoint(148, 148),
                         QPoint(190, 75), QPoint(75, 190), QPoint(190, 190)})
            if (!near(frame.pixel(p), want, 2))
                return testing::AssertionFailure() << "pixel (" << p.x() << ", " << p.y() << ") is "
                                                   << QString::number(frame.pixel(p), 16).toStdString() << ", not "
                                                   << QString::number(want, 16).toStdString();
        return testing::AssertionSuccess();
    };
    // Two neighbours in one row of slots, and one of a taller size in the row below them.
    const int red = solid(15, 15, 0xff0000ff), blue = solid(15, 15, 0x0000ffff), yellow = solid(15, 31, 0xffff00ff);
    EXPECT_TRUE(shows_only(red, R));
    EXPECT_TRUE(shows_only(blue, B));
    EXPECT_TRUE(shows_only(yellow, 0xffffff00));

    // A slot given back is taken by the next image of its size.
    nvgDeleteImage(m_vg, red);
    m_images.erase(std::find(m_images.begin(), m_images.end(), red));
    const int green = solid(15, 15, 0x00ff00ff);
    EXPECT_TRUE(shows_only(green, G));
    EXPECT_TRUE(shows_only(blue, B));

    // Three pages of the largest images that share them, then all given back and a page made again.
    std::vector<int> large;
    for (int i = 0; i < 100; ++i)
        large.push_back(solid(256, 256, i % 2 ? 0xffffffff : 0x000000ff));
    for (int i : {0, 1, 48, 49, 98, 99})
        EXPECT_TRUE(shows_only(large[size_t(i)], i % 2 ? W : K)) << "image " << i;
    for (int handle : large) {
        nvgDeleteImage(m_vg, handle);
        m_images.erase(std::find(m_images.begin(), m_images.end(), handle));
    }
    EXPECT_TRUE(shows_only(solid(256, 256, 0xff0000ff), R));
    EXPECT_TRUE(shows_only(blue, B));
}

TEST_F(GpuDrawTest, BadgeIndicatorColoursByState)
{
    struct Case {
        int state;
        QRgb want;
    };
    const Case cases[] = {{0, R}, {1, 0xffffff00}, {2, G}, {7, 0xff666666}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.state);
        m_producer.fn = [&c](NVGcontext* vg, gpu_t* gpu, qx::UIState* ui) {
            qx::UIState lit = *ui;
            lit.pulse = 1.0f;
            gpunanovg_draw_status_badge(vg, 20, 20, *gpu, lit, "Ready", c.state);
        };
        const QImage frame = grab();
        ASSERT_GE(m_gpu.font_sans, 0) << "the faces are copied beside the test program";
        EXPECT_TRUE(near(frame.pixel(26, 26), c.want, 6)) << std::hex << frame.pixel(26, 26);
    }
}

TEST_F(GpuDrawTest, TextDrawsInsideItsBoundsAndTheScissorClipsIt)
{
    ASSERT_GE(m_gpu.font_sans, 0);
    ASSERT_GE(m_gpu.font_mono, 0);
    float end = 0.0f;
    Rect2 bounds, box;
    bool clip = false;
    m_producer.fn = [&](NVGcontext* vg, gpu_t* gpu, qx::UIState*) {
        nvgFontFaceId(vg, gpu->font_sans);
        nvgFontSize(vg, 16.8f);
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        nvgFillColor(vg, nvgRGBAf(1, 1, 1, 1));
        if (clip) nvgScissor(vg, 0, 0, 60, 200);
        bounds = gpunanovg_text_bounds(vg, vec2_t{10, 10}, "\xe2\x98\x85\xe2\x98\x86 Rating");
        end = nvgText(vg, 10, 10, "\xe2\x98\x85\xe2\x98\x86 Rating", nullptr);
        nvgFontFaceId(vg, gpu->font_mono);
        nvgFontSize(vg, 12.0f);
        box = gpunanovg_textbox_bounds(vg, vec2_t{10, 60}, 1000.0f, "one\ntwo\nthree");
        nvgTextBox(vg, 10, 60, 1000.0f, "one\ntwo\nthree", nullptr);
    };
    auto lit = [](const QImage& f, int x0, int y0, int x1, int y1) {
        int n = 0;
        for (int y = y0; y < y1; ++y)
            for (int x = x0; x < x1; ++x) n += (f.pixel(x, y) & 0xffffff) != 0;
        return n;
    };
    QImage frame = grab();
    EXPECT_FLOAT_EQ(end, bounds.right);
    EXPECT_GT(bounds.width(), 60.0f);
    EXPECT_NEAR(bounds.top, 10.0f, 0.5f);
    EXPECT_GT(lit(frame, 10, 10, 30, int(bounds.bottom)), 20);  // the two stars
    EXPECT_GT(lit(frame, 60, 10, int(bounds.right), int(bounds.bottom)), 20);
    EXPECT_EQ(lit(frame, int(bounds.right) + 2, 0, 300, 40), 0);
    EXPECT_GT(box.height(), 3 * 12.0f);  // three rows
    EXPECT_GT(lit(frame, 10, int(box.bottom) - 12, 50, int(box.bottom)), 5);

    clip = true;
    frame = grab();
    EXPECT_GT(lit(frame, 10, 10, 60, int(bounds.bottom)), 20);
    EXPECT_EQ(lit(frame, 61, 10, int(bounds.right), int(bounds.bottom)), 0);
}

// Text, images and fills wait to be drawn together, yet whatever comes later still covers what came
// before: a caption over a thumbnail shows, a thumbnail or a fill over a caption hides it.
TEST_F(GpuDrawTest, LaterDrawingCoversEarlierText)
{
    ASSERT_GE(m_gpu.font_mono, 0);
    const int black = image(1, 1, {0x000000ff});
    enum Over { Nothing, Image, Fill };
    struct Case {
        const char* name;
        Over under;
        Over over;
        bool shows;
        bool thenOtherColour;  // more text in another colour elsewhere draws the first text early
    };
    const Case cases[] = {
        {"text over an image", Image, Nothing, true, false},
        {"an image over text", Nothing, Image, false, false},
        {"a fill over text", Nothing, Fill, false, false},
        {"text over a fill", Fill, Nothing, true, false},
        {"text over a fill, then text of another colour", Fill, Nothing, true, true},
        {"text over an image, then text of another colour", Image, Nothing, true, true},
        {"an image over text on a fill", Fill, Image, false, false},
    };
    Rect2 line, box;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        m_producer.fn = [&](NVGcontext* vg, gpu_t* gpu, qx::UIState*) {
            auto cover = [&] {
                gpunanovg_draw_texture(vg, texture_of(black), Rect2(1, 1), Rect2(300, 200), ORIENTATION_None, 1.0f);
            };
            if (c.under == Image) cover();
            if (c.under == Fill) fill_rect(vg, 0, 0, 300, 200, nvgRGBAf(0, 0, 0, 1));
            nvgFontFaceId(vg, gpu->font_mono);
            nvgFontSize(vg, 14.0f);
            nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
            nvgFillColor(vg, nvgRGBAf(1, 1, 1, 1));
            line = gpunanovg_text_bounds(vg, vec2_t{10, 10}, "IMG_0001");
            nvgText(vg, 10, 10, "IMG_0001", nullptr);
            box = gpunanovg_textbox_bounds(vg, vec2_t{10, 60}, 200.0f, "1/125 f/8\nISO 100");
            nvgTextBox(vg, 10, 60, 200.0f, "1/125 f/8\nISO 100", nullptr);
            if (c.over == Image) cover();
            if (c.over == Fill) fill_rect(vg, 0, 0, 300, 200, nvgRGBAf(0, 0, 0, 1));
            if (c.thenOtherColour) {
                nvgFillColor(vg, nvgRGBAf(1, 0, 0, 1));
                nvgText(vg, 10, 250, "IMG_0002", nullptr);
            }
        };
        const QImage frame = grab();
        auto lit = [&frame](const Rect2& r) {
            int n = 0;
            for (int y = int(r.top); y < int(r.bottom); ++y)
                for (int x = int(r.left); x < int(r.right); ++x) n += qGreen(frame.pixel(x, y)) > 128;
            return n;
        };
        if (c.shows) {
            EXPECT_GT(lit(line), 20);
            EXPECT_GT(lit(box), 40);
        } else {
            EXPECT_EQ(lit(line), 0);
            EXPECT_EQ(lit(box), 0);
        }
    }
}

// Glyphs are kept in one atlas; large faces fill it within a frame. Text queued before it is emptied
// and text drawn after it both come out, the second frame as the first.
TEST_F(GpuDrawTest, TextStaysRightWhenTheGlyphAtlasFills)
{
    ASSERT_GE(m_gpu.font_mono, 0);
    Rect2 before, after;
    m_producer.fn = [&](NVGcontext* vg, gpu_t* gpu, qx::UIState*) {
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        nvgFillColor(vg, nvgRGBAf(1, 1, 1, 1));
        nvgFontFaceId(vg, gpu->font_mono);
        nvgFontSize(vg, 14.0f);
        before = gpunanovg_text_bounds(vg, vec2_t{10, 10}, "IMG_0001");
        nvgText(vg, 10, 10, "IMG_0001", nullptr);
        // About 300 glyphs of 90 to 180 pixels, below the surface: far more than the atlas holds.
        nvgFontFaceId(vg, gpu->font_sans);
        for (float size = 120.0f; size <= 240.0f; size += 10.0f) {
            nvgFontSize(vg, size);
            nvgText(vg, 0, 400, "ABCDEFGHIJKLMNOPQRSTUVWXYZ", nullptr);
        }
        nvgFontFaceId(vg, gpu->font_mono);
        nvgFontSize(vg, 14.0f);
        after = gpunanovg_text_bounds(vg, vec2_t{10, 60}, "ISO 100");
        nvgText(vg, 10, 60, "ISO 100", nullptr);
    };
    for (int frame = 0; frame < 2; ++frame) {
        SCOPED_TRACE(frame);
        const QImage picture = grab();
        auto lit = [&picture](const Rect2& r) {
            int n = 0;
            for (int y = int(r.top); y < int(r.bottom); ++y)
                for (int x = int(r.left); x < int(r.right); ++x) n += qGreen(picture.pixel(x, y)) > 128;
            return n;
        };
        EXPECT_GT(lit(before), 20);
        EXPECT_GT(lit(after), 20);
        // Nothing of the large text lands on the surface.
        EXPECT_EQ(lit(Rect2(0, 100, 300, 200)), 0);
    }
}

TEST_F(GpuDrawTest, TransparentBackgroundKeepsThePreviousFrame)
{
    bool left = true;
    m_producer.fn = [&left](NVGcontext* vg, gpu_t*, qx::UIState*) {
        fill_rect(vg, left ? 0 : 100, 0, 50, 50, nvgRGBAf(1, 0, 0, 1));
    };
    grab();
    left = false;
    QImage frame = grab();
    EXPECT_TRUE(near(frame.pixel(25, 25), K, 6));  // an opaque background clears
    EXPECT_TRUE(near(frame.pixel(125, 25), R, 6));

    m_widget->setBackgroundColour(QColor(0, 0, 0, 0));
    left = true;
    frame = grab();
    EXPECT_TRUE(near(frame.pixel(25, 25), R, 6));
    EXPECT_TRUE(near(frame.pixel(125, 25), R, 6));  // the last frame stays under the new drawing
}

TEST_F(GpuDrawTest, TwoWidgetsOpenTheContextOnce)
{
    qx::NanoVGWidget second;
    second.resize(100, 100);
    second.show();
    ASSERT_TRUE(wait_exposed(&second));
    grab(&second);
    EXPECT_EQ(m_gpu.ref_count, 2);
    EXPECT_EQ(m_log.count("renderer: QtOpenGL"), 1);
    m_widget->makeCurrent();
    GLint size = 0;
    QOpenGLContext::currentContext()->functions()->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &size);
    m_widget->doneCurrent();
    EXPECT_EQ(m_gpu.max_texture_size, uint32_t(size));
    qx::Config key;
    ASSERT_TRUE(key.open("qximage.max_texture_size", ""));
    EXPECT_EQ(std::string(key.value().c_str()), std::to_string(size));
}

TEST_F(GpuDrawTest, FloatingDockReopensItsReferenceWithoutReloadingFonts)
{
    delete m_widget;  // the docked widget alone holds the context: floating it closes it entirely
    m_widget = nullptr;
    ASSERT_EQ(m_gpu.ref_count, 0);
    QMainWindow window;
    QDockWidget* dock = new QDockWidget("Drawing", &window);
    auto* docked = new qx::NanoVGWidget(dock);
    Producer producer;
    docked->setContentProducer(&producer);
    dock->setWidget(docked);
    window.addDockWidget(Qt::LeftDockWidgetArea, dock);
    window.resize(400, 300);
    window.show();
    ASSERT_TRUE(wait_exposed(&window));
    grab(docked);
    ASSERT_EQ(m_gpu.ref_count, 1);
    const int sans = m_gpu.font_sans;
    const int opened = m_log.count("renderer: QtOpenGL");
    const void* sansBytes = m_gpu.font_file_sans.contents.ptr;

    // With shared contexts the widget keeps its context in the floating dock, and its reference.
    dock->setFloating(true);
    ASSERT_TRUE(wait_exposed(dock));
    QCoreApplication::processEvents();
    grab(docked);
    EXPECT_EQ(m_gpu.ref_count, 1);
    EXPECT_EQ(m_log.count("renderer: QtOpenGL"), opened);

    // A context torn down (as without shared contexts) gives the reference back, and the next frame
    // opens it again with the faces found by name.
    emit docked->context()->aboutToBeDestroyed();
    EXPECT_FALSE(docked->isGPUOpen());
    EXPECT_EQ(m_gpu.ref_count, 0);
    EXPECT_EQ(m_gpu.font_sans, -1);
    grab(docked);
    EXPECT_EQ(m_gpu.ref_count, 1);
    EXPECT_EQ(m_log.count("renderer: QtOpenGL"), opened + 1);
    EXPECT_TRUE(docked->isGPUOpen());
    EXPECT_EQ(m_gpu.font_sans, sans);
    EXPECT_EQ(m_gpu.font_file_sans.contents.ptr, sansBytes);  // not loaded again
    EXPECT_GE(producer.frames, 3);
}

// A picture of a window (QWidget::grab, as screenshots and drag previews take it) shows the paths and
// text of a drawing widget as well as its images, wherever the widget sits in the window.
TEST_F(GpuDrawTest, WindowPictureKeepsPathsOverImages)
{
    const int red = image(1, 1, {0xff0000ff});
    m_producer.fn = [red](NVGcontext* vg, gpu_t*, qx::UIState*) {
        gpunanovg_draw_texture(vg, texture_of(red), Rect2(1, 1), Rect2(0, 0, 100, 100), ORIENTATION_None, 1.0f);
        fill_rect(vg, 20, 20, 40, 40, nvgRGBAf(0, 1, 0, 1));  // over the image
        fill_rect(vg, 150, 20, 40, 40, nvgRGBAf(0, 0, 1, 1));  // on the background
    };
    QWidget window;
    auto* layout = new QVBoxLayout(&window);
    layout->setContentsMargins(30, 40, 0, 0);
    m_widget->setFixedSize(300, 200);
    layout->addWidget(m_widget);
    window.show();
    ASSERT_TRUE(wait_exposed(&window));
    grab();

    struct Case {
        const char* name;
        QWidget* grabbed;
        QPoint origin;  // of the drawing widget in the picture
    };
    for (const Case& c : {Case{"the widget", m_widget, QPoint(0, 0)}, Case{"its window", &window, QPoint(30, 40)}}) {
        SCOPED_TRACE(c.name);
        const QImage picture = c.grabbed->grab().toImage().convertToFormat(QImage::Format_RGB32);
        for (const Probe& p : {Probe{80, 80, R}, Probe{40, 40, G}, Probe{170, 40, B}, Probe{250, 150, K}}) {
            const QRgb got = picture.pixel(c.origin + QPoint(p.x, p.y));
            EXPECT_TRUE(near(got, p.want, 6)) << "at " << p.x << "," << p.y << " got " << std::hex << got;
        }
    }
    layout->removeWidget(m_widget);
    m_widget->setParent(nullptr);  // the fixture deletes it
}

TEST_F(GpuDrawTest, EmptyWidgetPaintsOnlyOnceItHadASize)
{
    qx::NanoVGWidget empty;
    Producer producer;
    empty.setContentProducer(&producer);
    empty.resize(0, 0);
    empty.grabFramebuffer();
    EXPECT_EQ(producer.frames, 0);
    EXPECT_FALSE(empty.isGPUOpen());
}

// Runs in a child: the back end is chosen once per program from the driver's version.
TEST(GpuDrawChild, ShowDrawAndQuit)
{
    if (!std::getenv("QX_DRAW_CHILD")) GTEST_SKIP() << "run by BackendFollowsTheDriverVersion";
    QApplication* app = ensure_app();
    context_acquire();
    gpu_t gpu;
    gpu_init(gpu);
    qx::NanoVGWidget::setSharedGPU(&gpu);
    auto* widget = new qx::NanoVGWidget();
    Producer producer;
    int green = 0;
    // A shape, an image fill and text: the layer's programs of the chosen back end all draw.
    producer.fn = [&green](NVGcontext* vg, gpu_t* gpu, qx::UIState*) {
        fill_rect(vg, 0, 0, 10, 10, nvgRGBAf(1, 0, 0, 1));
        const uint8_t pixel[4] = {0, 255, 0, 255};
        if (!green) green = nvgCreateImageRGBA(vg, 1, 1, pixel);
        nvgBeginPath(vg);
        nvgRect(vg, 20, 0, 10, 10);
        nvgFillPaint(vg, nvgImagePattern(vg, 20, 0, 10, 10, 0, green, 1));
        nvgFill(vg);
        nvgFontFaceId(vg, gpu->font_mono);
        nvgFontSize(vg, 14.0f);
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        nvgFillColor(vg, nvgRGBAf(1, 1, 1, 1));
        nvgText(vg, 0, 30, "MMMM", nullptr);
    };
    widget->setContentProducer(&producer);
    widget->resize(64, 64);
    widget->show();
    ASSERT_TRUE(wait_exposed(widget));
    const QImage frame = widget->grabFramebuffer();
    if (std::string(std::getenv("QX_DRAW_CHILD")) == "empty") {
        // Below OpenGL 2.0 nothing is drawn and the GPU record is never opened.
        EXPECT_EQ(producer.frames, 0);
        EXPECT_EQ(gpu.ref_count, 0);
    } else {
        EXPECT_TRUE(near(frame.pixel(5, 5), R, 6));
        EXPECT_TRUE(near(frame.pixel(25, 5), G, 6));
        int lit = 0;
        for (int y = 30; y < 50; ++y)
            for (int x = 0; x < 64; ++x) lit += qGreen(frame.pixel(x, y)) > 128;
        EXPECT_GT(lit, 20);
    }
    // Ends the way the program does: the event loop quits with the widget shown.
    QTimer::singleShot(0, app, &QCoreApplication::quit);
    app->exec();
    delete widget;
    gpu_destroy(gpu);
    qx::NanoVGWidget::setSharedGPU(nullptr);
    context_release();
}

TEST(GpuDrawProcess, BackendFollowsTheDriverVersion)
{
    struct Case {
        const char* version;
        const char* line;
        const char* expect;
    };
    const Case cases[] = {{"3.1", "nanovg backend: GL3.1 (using GL2 fallback)", "drawn"},
                          {"3.3", "nanovg backend: GL3.3 (using GL3 path)", "drawn"},
                          {"1.4", "GPU/driver only provides OpenGL 1.4; this app requires 2.0+", "empty"}};
    ensure_app();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version);
        QProcess child;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("QX_DRAW_CHILD", c.expect);
        env.insert("MESA_GL_VERSION_OVERRIDE", c.version);
        child.setProcessEnvironment(env);
        child.setProcessChannelMode(QProcess::MergedChannels);
        child.start(QCoreApplication::applicationFilePath(), {"--gtest_filter=GpuDrawChild.*"});
        ASSERT_TRUE(child.waitForFinished(60000));
        const std::string out = child.readAll().toStdString();
        EXPECT_EQ(child.exitStatus(), QProcess::NormalExit) << out;
        EXPECT_EQ(child.exitCode(), 0) << out;
        EXPECT_NE(out.find(c.line), std::string::npos) << out;
        EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
    }
}

}  // namespace
