// One Dashboard frame of 100 tiles against its blit baseline. The catalogue holds 100 cameras and
// 100,000 photos; every camera's newest photo has its texture level loaded, info boxes are on, 20
// cameras show live-view frames, five Lost cameras pulse, and the frame's database reads are part
// of the time. The baseline is QPainter drawing the same 100 thumbnails and texts into a QImage of
// the surface's size. Needs a display: run it under xvfb-run (Mesa's software OpenGL there).
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gpu/gpu_vg.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_application.h"
#include "app/gui/widget/widget_dashboard.h"
#include "app/options.h"
#include "grid/grid.h"


#include "support/liveviewframe.h"

#include "bench_catalogue.h"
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
#include <memory>
#include <vector>

namespace {

constexpr int k_width = 1600, k_height = 1000;
constexpr int k_thumbW = 160, k_thumbH = 106;
constexpr int k_cameras = benchcat::CAMERAS;

struct Scene {
    qx::GUIApplication* app = nullptr;
    qx::DashboardWidget* window = nullptr;
    std::vector<QImage> thumbs;
    std::vector<int> images;
};
Scene* g_scene = nullptr;

void frame()
{
    bench::draw_frame(*g_scene->window->surface());
}

void BM_dashboard_frame_100_tiles(benchmark::State& state)
{
    for (auto _ : state)
        frame();
}
BENCHMARK(BM_dashboard_frame_100_tiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same frame after every camera row and the camera metadata changed: each tile reads its rows
// (camera, newest photo id, photo, metadata) again, as in the frame after a capture.
void BM_dashboard_frame_100_tiles_rows_changed(benchmark::State& state)
{
    qx::GUIApplication* app = g_scene->app;
    for (auto _ : state) {
        for (int i = 1; i <= k_cameras; ++i)
            emit app->cameraUpdated(CameraId(i));
        emit app->cameraMetadataUpdated(CameraMetadataId());
        frame();
    }
}
BENCHMARK(BM_dashboard_frame_100_tiles_rows_changed)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_qpainter_blit_100_tiles(benchmark::State& state)
{
    const qx::DashboardGrid grid = qx::dashboard_grid(k_cameras, k_width, k_height);
    QImage target(k_width, k_height, QImage::Format_ARGB32_Premultiplied);
    for (auto _ : state) {
        QPainter p(&target);
        p.setRenderHint(QPainter::SmoothPixmapTransform);
        p.setPen(Qt::white);
        for (int i = 0; i < k_cameras; ++i) {
            const Rect2 r = qx::dashboard_tile_rect(grid, i);
            const QRectF rect(r.left, r.top, r.width(), r.height());
            p.drawImage(rect, g_scene->thumbs[size_t(i)]);
            p.drawText(rect.adjusted(8, 8, 0, 0), Qt::AlignLeft | Qt::AlignTop,
                       QStringLiteral("Ready\nCamera %1\nBatch 1\n1/125 sec   f/8\nISO 100\nIMG_%1.jpg").arg(i + 1));
        }
        p.end();
        benchmark::DoNotOptimize(target.constBits());
    }
}
BENCHMARK(BM_qpainter_blit_100_tiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// A repaint request of the shown surface: it looks whether anyone can see the surface (shown, its
// window not minimised, not covered) before it asks Qt for the frame. The baseline asks Qt alone.
// Every input event and every tick of an animating window makes one.
void BM_surface_request_update(benchmark::State& state)
{
    qx::NanoVGWidget* surface = g_scene->window->surface();
    for (auto _ : state)
        surface->requestUpdate();
    QCoreApplication::processEvents();
}
BENCHMARK(BM_surface_request_update)->Unit(benchmark::kNanosecond)->UseRealTime();

void BM_surface_qt_update(benchmark::State& state)
{
    qx::NanoVGWidget* surface = g_scene->window->surface();
    for (auto _ : state)
        surface->update();
    QCoreApplication::processEvents();
}
BENCHMARK(BM_surface_qt_update)->Unit(benchmark::kNanosecond)->UseRealTime();

// Every camera's newest photo marked as stored here, its GPU photo made, and the texture level the
// tile asks for filled with a thumbnail, as if the image thread had answered.
void loadNewestPhotos(gpu_t& gpu, NVGcontext* vg, Scene& scene)
{
    benchcat::exec("UPDATE photos SET is_saved = 1 WHERE id IN (SELECT MAX(id) FROM photos GROUP BY camera_id)");
    const qx::DashboardGrid grid = qx::dashboard_grid(k_cameras, k_width, k_height);
    qx::Db* db = qx::AppContext().db();
    for (int i = 0; i < k_cameras; ++i) {
        std::vector<uint8_t> px = bench::pseudo_random_bytes(size_t(k_thumbW) * k_thumbH * 4, uint32_t(i + 1));
        for (size_t a = 3; a < px.size(); a += 4)
            px[a] = 255;
        scene.thumbs.push_back(QImage(px.data(), k_thumbW, k_thumbH, k_thumbW * 4, QImage::Format_RGBA8888).copy());
        const PhotoId photoId = db->findLastPhotoIdByCameraId(CameraId(i + 1));
        qx::gpuphoto_t* photo = gputracker_photo(gpu.tracker, photoId);
        if (!photo)
            continue;
        const Rect2 tile = qx::dashboard_tile_rect(grid, i);
        const Rect2 target = Rect2{0, 0, 6000, 4000}.fitInto(tile);
        gputexture_t* texture = gpuphoto_texture_for_rect(*photo, target, ORIENTATION_None);
        if (!texture)
            continue;
        texture->image = nvgCreateImageRGBA(vg, k_thumbW, k_thumbH, px.data());
        imageinfo_set(&texture->info, k_thumbW, k_thumbH, PIXELFORMAT_RGBA_8888, ORIENTATION_None);
        const size_t level = size_t(texture - photo->textures);
        photo->loaded |= 1u << level;
        photo->pending = 0;
        scene.images.push_back(texture->image);
    }
    // The levels are in place: nothing is left for the image thread to decode.
    std::erase_if(gpu.tracker.photos_pending, [](const qx::gpuphoto_t* photo) { return photo->pending == 0; });
}

// Twenty cameras with live view running and one frame each.
void feedLiveView()
{
    benchcat::exec("UPDATE cameras SET liveview_is_enabled = 1, liveview_num_frames = 5 WHERE id <= 20;"
                   " UPDATE cameras SET status = 'Lost' WHERE id % 20 = 7");
    for (int i = 1; i <= 20; ++i) {
        QImage picture(320, 213, QImage::Format_RGB32);
        picture.fill(QColor::fromHsv((i * 17) % 360, 200, 200));
        qxtest::send_liveview_frame(qx::AppContext().grid(), CameraId(i), picture);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::has_display("bench_dashboard"))
        return 0;
    bench::Controller controller;
    qx::GUIApplication* app = bench::start_gui_app("bench_dashboard");
    int rc = 0;
    {
        qx::SchemaContext context;  // keeps the main radio attached while the runs last
        app->createModels();
        if (!app->cameraGridModel()) {
            std::printf("bench_dashboard: no models\n");
            return 1;
        }
        benchcat::populate();
        feedLiveView();
        benchcat::dispatch();
        qx::Options::Dashboard& options = qx::AppContext().options()->dashboard;
        options.showInfo = true;
        options.showPhotos = true;
        options.showLiveview = true;
        options.highlightWarnings = true;
        options.filterStatus = qx::String("");

        Scene scene;
        g_scene = &scene;
        scene.app = app;
        auto window = std::make_unique<qx::DashboardWidget>();
        scene.window = window.get();
        window->show();
        // The surface gets exactly the benchmark's size.
        window->resize(k_width, k_height + (window->height() - window->surface()->height()));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000 && !(window->windowHandle() && window->windowHandle()->isExposed()))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        frame();  // creates the layer and opens the GPU record
        NVGcontext* vg = nanovgcontext_shared() ? nanovgcontext_shared()->vg : nullptr;
        if (!vg || window->model().rowCount() != k_cameras) {
            std::printf("bench_dashboard: no drawing context or not %d cameras\n", k_cameras);
            return 1;
        }
        loadNewestPhotos(*app->gpu(), vg, scene);
        frame();  // live-view frames uploaded
        std::printf("surface %d x %d, %zu photo textures\n", window->surface()->width(), window->surface()->height(),
                    scene.images.size());

        bench::RatioReporter reporter;
        if (!bench::run_benchmarks_interleaved(argc, argv, reporter, 5))
            rc = 1;
        bench::print_ratio(reporter, "Dashboard frame of 100 tiles vs QPainter blit (goal 3x)",
                           "BM_dashboard_frame_100_tiles/real_time", "BM_qpainter_blit_100_tiles/real_time");
        bench::print_ratio(reporter, "the same after all tile rows changed",
                           "BM_dashboard_frame_100_tiles_rows_changed/real_time",
                           "BM_qpainter_blit_100_tiles/real_time");
        bench::print_ratio(reporter, "repaint request with its sight check vs Qt's update",
                           "BM_surface_request_update/real_time", "BM_surface_qt_update/real_time");
        window.reset();
        g_scene = nullptr;
    }
    bench::end_gui_app(app);
    return rc;
}
