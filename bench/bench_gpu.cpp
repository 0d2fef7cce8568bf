// The drawing layer against its baselines: a frame of 200 thumbnails (each an image fill, a three-line
// text box and a rounded rectangle) against QPainter drawing the same images into a QImage (the blit),
// and an in-place 1920 x 1280 texture upload against memcpy of its bytes. The frame is timed to its
// end on the GPU (samples resolved, glFinish), the blit to its painter's end; fonts, textures and the
// shaped captions are made before either is timed. The frame's parts are also timed one by one.
// Needs a display: run it under xvfb-run (Mesa's software OpenGL there, which rasterises on the
// processor).
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_texture.h"
#include "app/gui/gpu/gpu_widget.h"

#include "qx/core/context.h"

#include "bench_util.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFramebufferObject>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QWindow>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

constexpr int k_columns = 20, k_rows = 10, k_tileW = 64, k_tileH = 80;
constexpr int k_thumbW = 160, k_thumbH = 106, k_imageH = 40;
constexpr int k_width = k_columns * k_tileW, k_height = k_rows * k_tileH;
constexpr int k_uploadW = 1920, k_uploadH = 1280;
// Three rows that each fit the tile's text box, so the box is the three lines it stands for.
const char* const k_caption = "IMG_0001\n1/125 f/8\nISO 100";
constexpr float k_captionSize = 10.0f, k_captionTop = 44.0f;

struct Scene {
    std::vector<QImage> thumbs;
    std::vector<int> images;
    int upload = 0;
    std::vector<uint8_t> uploadBytes;
};
Scene* g_scene = nullptr;

// What a frame draws per tile; the full frame draws all three, the part runs one at a time so the
// report can say where the frame's time goes.
enum Part { Part_Rounded = 1, Part_Image = 2, Part_Text = 4, Part_All = 7 };

// The widget drawn outside the event loop: one frame into its framebuffer, finished on the GPU.
class FrameWidget : public qx::NanoVGWidget, public qx::NanoVGWidget::ContentProducer {
public:
    FrameWidget() { setContentProducer(this); }
    ~FrameWidget() override
    {
        makeCurrent();
        m_resolved.reset();
        doneCurrent();
    }
    void frame(int parts = Part_All)
    {
        m_parts = parts;
        makeCurrent();
        paintGL();
        resolve();
        context()->functions()->glFinish();
        doneCurrent();
    }
    void draw(gpu_t* gpu, gpuview_t*, qx::UIState*) override
    {
        if (!g_scene) return;  // the frames of showing it
        NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
        nvgFontFaceId(vg, gpu->font_mono);
        nvgFontSize(vg, k_captionSize);
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        for (int i = 0; i < k_columns * k_rows; ++i) {
            const float x = float((i % k_columns) * k_tileW), y = float((i / k_columns) * k_tileH);
            if (m_parts & Part_Rounded) {
                nvgBeginPath(vg);
                nvgRoundedRect(vg, x + 1, y + 1, k_tileW - 2, k_tileH - 2, 4);
                nvgFillColor(vg, nvgRGBAf(0.2f, 0.2f, 0.2f, 1));
                nvgFill(vg);
            }
            if (m_parts & Part_Image) {
                gputexture_t t;
                gputexture_init(t);
                t.image = g_scene->images[size_t(i)];
                gpunanovg_draw_texture(vg, t, Rect2(1, 1), Rect2(x + 2, y + 2, x + k_tileW - 2, y + 2 + k_imageH),
                                       ORIENTATION_None, 1.0f);
            }
            if (m_parts & Part_Text) {
                nvgFillColor(vg, nvgRGBAf(1, 1, 1, 1));
                nvgTextBox(vg, x + 2, y + k_captionTop, k_tileW - 4, k_caption, nullptr);
            }
        }
    }

private:
    // A multisampled widget's frame is finished once its samples are resolved into the texture the
    // window is composed from, which the widget does after every paint: the same blit, into a target
    // of the bench's own.
    void resolve()
    {
        // The widget's own format says nothing of its framebuffer's samples; the framebuffer does.
        QOpenGLExtraFunctions* f = context()->extraFunctions();
        GLint samples = 0;
        f->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
        f->glGetIntegerv(GL_SAMPLES, &samples);
        if (samples <= 0) return;
        const QSize px = size() * devicePixelRatio();
        if (!m_resolved) m_resolved = std::make_unique<QOpenGLFramebufferObject>(px);
        f->glBindFramebuffer(GL_READ_FRAMEBUFFER, defaultFramebufferObject());
        f->glBindFramebuffer(GL_DRAW_FRAMEBUFFER, m_resolved->handle());
        f->glBlitFramebuffer(0, 0, px.width(), px.height(), 0, 0, px.width(), px.height(), GL_COLOR_BUFFER_BIT,
                             GL_NEAREST);
        f->glBindFramebuffer(GL_FRAMEBUFFER, defaultFramebufferObject());
    }

    int m_parts = Part_All;
    std::unique_ptr<QOpenGLFramebufferObject> m_resolved;
};
FrameWidget* g_widget = nullptr;

void BM_gpu_frame_200_thumbnails(benchmark::State& state)
{
    for (auto _ : state) g_widget->frame();
}
BENCHMARK(BM_gpu_frame_200_thumbnails)->Unit(benchmark::kMillisecond)->UseRealTime();

// One part of the frame alone (0: the clear and resolve only): the breakdown of the frame's time,
// with the processor time of all threads (the software rasteriser's included).
void BM_gpu_frame_part(benchmark::State& state)
{
    for (auto _ : state) g_widget->frame(int(state.range(0)));
}
BENCHMARK(BM_gpu_frame_part)
    ->Arg(0)
    ->Arg(Part_Rounded)
    ->Arg(Part_Image)
    ->Arg(Part_Text)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

void BM_qpainter_blit_200_thumbnails(benchmark::State& state)
{
    QImage target(k_width, k_height, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        for (int i = 0; i < k_columns * k_rows; ++i) {
            const int x = (i % k_columns) * k_tileW, y = (i / k_columns) * k_tileH;
            p.drawImage(QRect(x + 2, y + 2, k_tileW - 4, k_imageH), g_scene->thumbs[size_t(i)]);
        }
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_qpainter_blit_200_thumbnails)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_gpu_upload_1920x1280(benchmark::State& state)
{
    g_widget->makeCurrent();
    QOpenGLFunctions* f = QOpenGLContext::currentContext()->functions();
    for (auto _ : state) {
        nvgUpdateImage(nanovgcontext_shared()->vg, g_scene->upload, g_scene->uploadBytes.data());
        f->glFinish();
    }
    g_widget->doneCurrent();
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(g_scene->uploadBytes.size()));
}
BENCHMARK(BM_gpu_upload_1920x1280)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_memcpy_1920x1280(benchmark::State& state)
{
    bench::memcpy_baseline(state, g_scene->uploadBytes);
}
BENCHMARK(BM_memcpy_1920x1280)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (!std::getenv("DISPLAY") && !std::getenv("WAYLAND_DISPLAY")) {
        std::printf("bench_gpu needs a display: run it under xvfb-run\n");
        return 0;
    }
    context_acquire();
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    QApplication app(argc, argv);
    gpu_t gpu;
    gpu_init(gpu);
    qx::NanoVGWidget::setSharedGPU(&gpu);
    {
        FrameWidget widget;
        g_widget = &widget;
        widget.resize(k_width, k_height);
        widget.show();
        QElapsedTimer timer;
        timer.start();
        while (!(widget.windowHandle() && widget.windowHandle()->isExposed()) && timer.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        widget.frame();  // creates the layer and opens the GPU record
        NVGcontext* vg = nanovgcontext_shared() ? nanovgcontext_shared()->vg : nullptr;
        if (!vg) {
            std::printf("bench_gpu: no drawing context\n");
            return 1;
        }

        Scene scene;
        g_scene = &scene;
        for (int i = 0; i < k_columns * k_rows; ++i) {
            std::vector<uint8_t> px = bench::pseudo_random_bytes(size_t(k_thumbW) * k_thumbH * 4, uint32_t(i + 1));
            for (size_t a = 3; a < px.size(); a += 4) px[a] = 255;
            scene.thumbs.push_back(
                QImage(px.data(), k_thumbW, k_thumbH, k_thumbW * 4, QImage::Format_RGBA8888).copy());
            scene.images.push_back(nvgCreateImageRGBA(vg, k_thumbW, k_thumbH, px.data()));
        }
        scene.uploadBytes = bench::pseudo_random_bytes(size_t(k_uploadW) * k_uploadH * 4, 7);
        scene.upload = nvgCreateImageRGBA(vg, k_uploadW, k_uploadH, scene.uploadBytes.data());

        // The caption must be the three-line box the frame stands for, inside its tile.
        nvgFontFaceId(vg, gpu.font_mono);
        nvgFontSize(vg, k_captionSize);
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        float box[4] = {};
        nvgTextBoxBounds(vg, 0, 0, k_tileW - 4, k_caption, nullptr, box);
        const float line = box[3] - box[1];
        if (box[2] > k_tileW - 4 || k_captionTop + line > k_tileH - 1) {
            std::printf("bench_gpu: the caption does not fit its tile (%.1f x %.1f)\n", box[2], line);
            return 1;
        }
        widget.frame();  // shapes the captions and fills the glyph cache, as any earlier frame would

        bench::RatioReporter reporter;
        if (!bench::run_benchmarks_interleaved(argc, argv, reporter, 5)) return 1;
        bench::print_ratio(reporter, "200-thumbnail frame vs QPainter blit (goal 2x)",
                           "BM_gpu_frame_200_thumbnails/real_time", "BM_qpainter_blit_200_thumbnails/real_time");
        bench::print_ratio(reporter, "1920x1280 in-place upload vs memcpy", "BM_gpu_upload_1920x1280/real_time",
                           "BM_memcpy_1920x1280/real_time");

        for (int image : scene.images) nvgDeleteImage(vg, image);
        nvgDeleteImage(vg, scene.upload);
        g_widget = nullptr;
    }
    gpu_destroy(gpu);
    nanovgcontext_destroy();
    context_release();
    return 0;
}
