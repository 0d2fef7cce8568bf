// One Live View frame and one Loupe frame against their blit baselines, each timed to the finished frame.
// Live View: every frame a new 1920 x 1280 live-view frame (RGBA, as the grid decodes a camera's JPEG)
// is uploaded in place into the camera's texture and drawn with a brightness factor, AF area and badge
// into a 1280 x 720 surface; the baseline is QPainter drawing the same pixels fitted into a QImage of
// the surface's size, taking turns between the same two frames. Before each frame (outside the timing)
// the frame about to be shown is written again, on both sides, as the decoder writes a frame just
// before it is shown: neither side reads pixels the cache dropped long ago, nor pixels it kept from
// the frame before. Loupe: a 400 % region of a 24-megapixel photo's full-resolution level into a
// 1280 x 720 surface; the baseline is QPainter drawing the same source pixels into such a QImage. The
// windows are the program's own, reading their camera and photo rows every frame. Needs a display: run
// it under xvfb-run (Mesa's software OpenGL there, which rasterises on the processor).
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gpu/gpu_vg.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_application.h"
#include "app/gui/widget/widget_liveview.h"
#include "app/gui/widget/widget_loupe.h"
#include "app/options.h"
#include "image/image.h"

#include "qx/db/schemacontext.h"

#include "bench_controller.h"
#include "bench_guiapp.h"
#include "bench_util.h"

#include <QElapsedTimer>
#include <QImage>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QPainter>
#include <QWindow>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

namespace {

constexpr int k_width = 1280, k_height = 720;
constexpr uint32_t k_frameW = 1920, k_frameH = 1280;
constexpr uint32_t k_photoW = 6000, k_photoH = 4000;
constexpr int k_camera = 1, k_photo = 1;
constexpr int k_zoom = 400;

// Two live-view frames the camera alternates between, and the stamp that tells the tracker a new one
// is there.
struct LiveFrames {
    decodedimage_t frames[2];
    qx::Version version;
    uint64_t count = 0;
};
// What a decode writes into a frame's pixels.
std::vector<uint8_t> g_decoded;

// Writes a frame's pixels again, as the decoder does just before the frame is shown.
void freshen(uint8_t* pixels, size_t bytes)
{
    std::memcpy(pixels, g_decoded.data(), std::min(bytes, g_decoded.size()));
    benchmark::ClobberMemory();
}
LiveFrames* g_live = nullptr;
qx::NanoVGWidget* g_liveview = nullptr;
qx::NanoVGWidget* g_loupe = nullptr;
// The baselines' pixels: the two live-view frames in QPainter's own layout, the photo as loaded.
QImage g_frameImages[2];
QImage g_photoImage;

const decodedimage_t* live_source(int64_t cameraId, qx::Version* version, void* user)
{
    LiveFrames* live = static_cast<LiveFrames*>(user);
    if (cameraId != k_camera)
        return nullptr;
    *version = live->version;
    return &live->frames[live->count % 2];
}

bool make_frame(decodedimage_t* out, uint32_t seed)
{
    image_t img;
    image_init(&img);
    uint32_t stride = 0;
    uint8_t* pixels = nullptr;
    bool ok = image_alloc(&img, k_frameW, k_frameH, PIXELFORMAT_RGBA_8888, ORIENTATION_None);
    const rect_t all = image_bounds(&img);
    if (ok && (ok = image_lock(&img, &all, &stride, &pixels))) {
        const std::vector<uint8_t> noise = bench::pseudo_random_bytes(size_t(stride) * k_frameH, seed);
        std::memcpy(pixels, noise.data(), noise.size());
        for (size_t a = 3; a < noise.size(); a += 4)
            pixels[a] = 255;
        image_unlock(&img);
        decodedimage_set(out, IMAGEFORMAT_JPEG, &img);
    }
    image_free(&img);
    return ok;
}

void BM_liveview_frame_1920x1280(benchmark::State& state)
{
    for (auto _ : state) {
        state.PauseTiming();
        g_live->count++;
        const image_t* next = decodedimage_image(&g_live->frames[g_live->count % 2]);
        freshen(const_cast<uint8_t*>(image_pixels(next, nullptr)), size_t(image_stride(next)) * k_frameH);
        state.ResumeTiming();
        g_live->version.increment();  // a new frame arrived
        bench::draw_frame(*g_liveview);
    }
}
BENCHMARK(BM_liveview_frame_1920x1280)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_qpainter_blit_liveview(benchmark::State& state)
{
    QImage target(k_width, k_height, QImage::Format_ARGB32_Premultiplied);
    // The frame fitted into the surface: 1080 x 720, centred.
    const QRectF placed(100, 0, 1080, 720);
    uint64_t count = 0;
    for (auto _ : state) {
        state.PauseTiming();
        QImage& next = g_frameImages[++count % 2];
        freshen(next.bits(), size_t(next.sizeInBytes()));
        state.ResumeTiming();
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.fillRect(target.rect(), Qt::black);
        p.drawImage(placed, next);
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_qpainter_blit_liveview)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_loupe_frame_400_percent(benchmark::State& state)
{
    for (auto _ : state)
        bench::draw_frame(*g_loupe);
}
BENCHMARK(BM_loupe_frame_400_percent)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_qpainter_blit_loupe(benchmark::State& state)
{
    QImage target(k_width, k_height, QImage::Format_ARGB32_Premultiplied);
    // 1280 x 720 surface pixels at 400 % are 320 x 180 photo pixels around the centre.
    const QRectF source(k_photoW / 2.0 - 160, k_photoH / 2.0 - 90, 320, 180);
    for (auto _ : state) {
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.drawImage(QRectF(0, 0, k_width, k_height), g_photoImage, source);
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_qpainter_blit_loupe)->Unit(benchmark::kMillisecond)->UseRealTime();

void sql(const char* text)
{
    qx::SchemaContext context;
    context.connection().exec(text);
    context.radio().dispatch();
}

// Shows the window with its surface at exactly the benchmark's size and draws its first frame.
bool show_at_size(QWidget* window, qx::NanoVGWidget* surface)
{
    window->show();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 5000 && !(window->windowHandle() && window->windowHandle()->isExposed()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    window->resize(k_width + (window->width() - surface->width()), k_height + (window->height() - surface->height()));
    QCoreApplication::processEvents();
    bench::draw_frame(*surface);
    return surface->width() == k_width && surface->height() == k_height;
}

// The photo's full-resolution level filled as if the image thread had answered; its pixels also as
// the baseline's QImage.
bool load_photo(gpu_t& gpu, NVGcontext* vg, std::vector<uint8_t>& pixels)
{
    qx::gpuphoto_t* photo = gputracker_photo(gpu.tracker, PhotoId(k_photo));
    if (!photo)
        return false;
    pixels = bench::pseudo_random_bytes(size_t(k_photoW) * k_photoH * 4, 11);
    for (size_t a = 3; a < pixels.size(); a += 4)
        pixels[a] = 255;
    gputexture_t& level0 = photo->textures[0];
    level0.image = nvgCreateImageRGBA(vg, int(k_photoW), int(k_photoH), pixels.data());
    imageinfo_set(&level0.info, k_photoW, k_photoH, PIXELFORMAT_RGBA_8888, ORIENTATION_None);
    photo->loaded |= 1u;
    photo->pending = 0;
    return level0.image != 0;
}

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::has_display("bench_liveview"))
        return 0;
    bench::Controller controller;
    qx::GUIApplication* app = bench::start_gui_app("bench_liveview");
    int rc = 0;
    {
        qx::SchemaContext context;  // keeps the main radio attached while the runs last
        app->createModels();
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Test', 'Simulated');"
            "INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status, liveview_is_supported,"
            " liveview_is_enabled, liveview_num_frames, liveview_sensor_width, liveview_sensor_height,"
            " liveview_af_region_left, liveview_af_region_top, liveview_af_region_right, liveview_af_region_bottom)"
            " VALUES (1, 1000, 'T001', 'test-camera-1', 'Ready', 1, 1, 30, 6000, 4000, 2500, 1600, 3500, 2400);"
            "INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'Test Camera 1');"
            "INSERT INTO photos (id, uuid, camera_id, name, location, is_saved, is_image, format, width, height,"
            " filename, date_added) VALUES (1, 'p1', 1, 'IMG_0001.JPG', 'Local Disk', 1, 1, 'JPEG', 6000, 4000,"
            " '/nonexistent/IMG_0001.JPG', '2024-01-01')");
        app->actions()->selectCamera(CameraId(k_camera));
        qx::Options* options = qx::AppContext().options();
        options->liveview[0].brightnessBoost = 150;
        options->loupe[0].zoom = k_zoom;

        auto liveview = std::make_unique<qx::LiveviewWidget>(0);
        auto loupe = std::make_unique<qx::LoupeWidget>(0);
        g_liveview = liveview->drawingWidget();
        g_loupe = loupe->drawingWidget();
        const bool sized = show_at_size(liveview.get(), g_liveview) && show_at_size(loupe.get(), g_loupe);
        NVGcontext* vg = nanovgcontext_shared() ? nanovgcontext_shared()->vg : nullptr;
        gpu_t& gpu = *app->gpu();
        LiveFrames live;
        std::vector<uint8_t> photoPixels;
        decodedimage_init(&live.frames[0]);
        decodedimage_init(&live.frames[1]);
        if (!sized || !vg || !make_frame(&live.frames[0], 1) || !make_frame(&live.frames[1], 2)) {
            std::printf("bench_liveview: no drawing context or surfaces not %d x %d (%d x %d, %d x %d)\n", k_width,
                        k_height, g_liveview->width(), g_liveview->height(), g_loupe->width(), g_loupe->height());
            std::fflush(stdout);
            rc = 1;
        } else {
            g_live = &live;
            const gpuliveview_source_fn gridSource = gpu.tracker.liveview_source;
            void* const gridUser = gpu.tracker.liveview_user;
            gpu.tracker.liveview_source = &live_source;
            gpu.tracker.liveview_user = &live;
            g_live->version.increment();
            bench::draw_frame(*g_liveview);  // the camera's texture made
            g_loupe->makeCurrent();
            const bool photo = load_photo(gpu, vg, photoPixels);
            g_loupe->doneCurrent();
            loupe->viewPhoto(PhotoId(k_photo));
            bench::draw_frame(*g_loupe);
            g_decoded = bench::pseudo_random_bytes(size_t(k_frameW) * k_frameH * 4, 3);
            for (size_t a = 3; a < g_decoded.size(); a += 4)
                g_decoded[a] = 255;
            for (int i = 0; i < 2; ++i) {
                const image_t* frame = decodedimage_image(&live.frames[i]);
                g_frameImages[i] = QImage(image_pixels(frame, nullptr), int(k_frameW), int(k_frameH),
                                          int(image_stride(frame)), QImage::Format_RGBA8888)
                                       .convertToFormat(QImage::Format_RGB32);
            }
            g_photoImage =
                QImage(photoPixels.data(), int(k_photoW), int(k_photoH), int(k_photoW * 4), QImage::Format_RGBX8888);
            const Rect2 region = loupe->region();
            std::printf("live view surface %d x %d, loupe region %.4f x %.4f of the photo%s\n", g_liveview->width(),
                        g_liveview->height(), region.width(), region.height(), photo ? "" : " (photo NOT loaded)");

            bench::RatioReporter reporter;
            if (!bench::run_benchmarks_interleaved(argc, argv, reporter, 5))
                rc = 1;
            bench::print_ratio(reporter, "Live View frame (new 1920x1280 frame, brightness) vs QPainter blit (goal 2x)",
                               "BM_liveview_frame_1920x1280/real_time", "BM_qpainter_blit_liveview/real_time");
            bench::print_ratio(reporter, "Loupe frame (400 % of 24 MP level 0) vs QPainter blit (goal 2x)",
                               "BM_loupe_frame_400_percent/real_time", "BM_qpainter_blit_loupe/real_time");
            gpu.tracker.liveview_source = gridSource;
            gpu.tracker.liveview_user = gridUser;
            g_live = nullptr;
            g_frameImages[0] = g_frameImages[1] = g_photoImage = QImage();
        }
        liveview.reset();
        loupe.reset();
        decodedimage_free(&live.frames[0]);
        decodedimage_free(&live.frames[1]);
    }
    bench::end_gui_app(app);
    return rc;
}
