// The drawing layer against its baselines: a frame of 200 thumbnails (each an image fill, a three-line
// text box and a rounded rectangle) against QPainter drawing the same images into a QImage (the blit),
// and an in-place 1920 x 1280 texture upload against memcpy of its bytes. Needs a display: run it under
// xvfb-run (Mesa's software OpenGL there, which rasterises on the processor).
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_texture.h"
#include "app/gui/gpu/gpu_widget.h"

#include "qx/core/context.h"

#include "bench_util.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QWindow>

#include <cstdlib>
#include <vector>

namespace {

constexpr int k_columns = 20, k_rows = 10, k_tileW = 64, k_tileH = 80;
constexpr int k_thumbW = 160, k_thumbH = 106;
constexpr int k_width = k_columns * k_tileW, k_height = k_rows * k_tileH;
constexpr int k_uploadW = 1920, k_uploadH = 1280;
const char* const k_caption = "IMG_0001.JPG\n1/125 sec   f/5.6\nISO 100   50 mm";

struct Scene {
    std::vector<QImage> thumbs;
    std::vector<int> images;
    int upload = 0;
    std::vector<uint8_t> uploadBytes;
};
Scene* g_scene = nullptr;

// The widget drawn outside the event loop: one frame into its framebuffer, finished on the GPU.
class FrameWidget : public qx::NanoVGWidget, public qx::NanoVGWidget::ContentProducer {
public:
    FrameWidget() { setContentProducer(this); }
    void frame()
    {
        makeCurrent();
        paintGL();
        context()->functions()->glFinish();
        doneCurrent();
    }
    void draw(gpu_t* gpu, gpuview_t*, qx::UIState*) override
    {
        if (!g_scene) return;  // the frames of showing it
        NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
        nvgFontFaceId(vg, gpu->font_mono);
        nvgFontSize(vg, 12.0f);
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        for (int i = 0; i < k_columns * k_rows; ++i) {
            const float x = float((i % k_columns) * k_tileW), y = float((i / k_columns) * k_tileH);
            nvgBeginPath(vg);
            nvgRoundedRect(vg, x + 1, y + 1, k_tileW - 2, k_tileH - 2, 4);
            nvgFillColor(vg, nvgRGBAf(0.2f, 0.2f, 0.2f, 1));
            nvgFill(vg);
            gputexture_t t;
            gputexture_init(t);
            t.image = g_scene->images[size_t(i)];
            gpunanovg_draw_texture(vg, t, Rect2(1, 1), Rect2(x + 2, y + 2, x + k_tileW - 2, y + 42),
                                   ORIENTATION_None, 1.0f);
            nvgFillColor(vg, nvgRGBAf(1, 1, 1, 1));
            nvgTextBox(vg, x + 2, y + 44, k_tileW - 4, k_caption, nullptr);
        }
    }
};
FrameWidget* g_widget = nullptr;

void BM_gpu_frame_200_thumbnails(benchmark::State& state)
{
    for (auto _ : state) g_widget->frame();
}
BENCHMARK(BM_gpu_frame_200_thumbnails)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_qpainter_blit_200_thumbnails(benchmark::State& state)
{
    QImage target(k_width, k_height, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        for (int i = 0; i < k_columns * k_rows; ++i) {
            const int x = (i % k_columns) * k_tileW, y = (i / k_columns) * k_tileH;
            p.drawImage(QRect(x + 2, y + 2, k_tileW - 4, 40), g_scene->thumbs[size_t(i)]);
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

        bench::RatioReporter reporter;
        if (!bench::run_benchmarks(argc, argv, reporter)) return 1;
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
