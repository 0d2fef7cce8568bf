// Six 24-megapixel photos landing at once, until every Dashboard tile shows its photo: the build's
// sample photos (5568 x 3712 studio pictures of about 4 MB) are catalogued as the newest photo of six
// cameras, and frames are drawn and the image thread's replies taken until all six tiles have their
// texture. The baseline decodes the same six files at full size, one after the other on one thread,
// with the library's own JPEG decoder, into one image kept across rounds; a third run decodes them one
// after the other at the size a tile draws, as one image worker does. Every round catalogues new
// photos (new UUIDs), so no round finds the cache or the textures of the one before, and starts once
// the previous round's caches are built in the background. Needs a display: run it under xvfb-run
// (llvmpipe with its own threads, as a desktop without a graphics driver has it).
#include "app/appcontext.h"
#include "app/gui/gpu/gpu_gpu.h"
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_application.h"
#include "app/gui/widget/widget_dashboard.h"
#include "app/options.h"
#include "image/cachedimage.h"
#include "image/imagecontext.h"
#include "image/imageresource.h"

#include "qx/core/context.h"
#include "qx/core/filesys.h"
#include "qx/core/msgnode.h"
#include "qx/db/db.h"

#include "bench_catalogue.h"
#include "bench_controller.h"
#include "bench_guiapp.h"
#include "bench_util.h"

#include <QElapsedTimer>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QWindow>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int k_width = 1600, k_height = 1000;
constexpr int k_cameras = 6;
constexpr qint64 k_roundLimitMs = 60000;

struct Scene {
    qx::GUIApplication* app = nullptr;
    qx::DashboardWidget* window = nullptr;
    std::vector<std::string> files;  // the six sample photos
};
Scene* g_scene = nullptr;

void frame()
{
    bench::draw_frame(*g_scene->window->surface());
}

// The six photos of one round as each camera's newest, stored here.
std::vector<PhotoId> landPhotos()
{
    std::string sql = "BEGIN;";
    for (int i = 0; i < k_cameras; ++i)
        sql += " INSERT INTO photos (uuid, camera_id, name, computed_name, filename, width, height,"
               " num_bytes, is_image, is_saved, batch_num, date_captured, date_added) VALUES (lower(hex(randomblob(16))), " +
               std::to_string(i + 1) + ", 'STUDIO_" + std::to_string(i + 1) + ".jpg', 'c', '" +
               g_scene->files[size_t(i)] + "', 5568, 3712, 4000000, 1, 1, 1, '2026-01-01 10:00:00',"
               " '2026-01-01 10:00:00');";
    benchcat::exec(sql + " COMMIT;");
    benchcat::dispatch();
    std::vector<PhotoId> ids;
    qx::Db* db = qx::AppContext().db();
    for (int i = 0; i < k_cameras; ++i)
        ids.push_back(db->findLastPhotoIdByCameraId(CameraId(i + 1)));
    return ids;
}

bool allShown(const std::vector<PhotoId>& ids)
{
    gputracker_t& tracker = g_scene->app->gpu()->tracker;
    for (const PhotoId id : ids) {
        auto it = tracker.photos.find(id.id);
        if (it == tracker.photos.end() || it->second->loaded == 0)
            return false;
    }
    return true;
}

// Waits (a minute at most) until the image cache holds each photo's level files.
void waitForCaches(const std::vector<PhotoId>& ids)
{
    const fs::path cache = fs::path(dirpath_cstr(context_data_dirpath())) / "cache" / "1";
    std::vector<fs::path> files;
    for (const PhotoId id : ids) {
        const qx::PhotoRecord row = qx::SchemaContext().getPhoto(id);
        files.push_back(cache / (std::string(row.uuid.c_str()) + "_1.jpeg"));
    }
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < k_roundLimitMs &&
           !std::all_of(files.begin(), files.end(), [](const fs::path& f) { return fs::exists(f); })) {
        msgchannel_dispatch(20, TIMEUNIT_Milliseconds);
    }
}

// As in the program, a frame is drawn when a reply made the window ask for one (the first frame of a
// round draws the landed photos' tiles and sends their requests); between frames the replies are taken.
bool g_repaint = false;

void BM_dashboard_six_24mp_tiles(benchmark::State& state)
{
    for (auto _ : state) {
        const std::vector<PhotoId> ids = landPhotos();
        QElapsedTimer timer;
        timer.start();
        bool shown = false;
        g_repaint = true;
        while (!shown && timer.elapsed() < k_roundLimitMs) {
            if (g_repaint) {
                g_repaint = false;
                frame();  // draws what arrived and sends the requests of the tiles still waiting
            }
            msgchannel_dispatch(2, TIMEUNIT_Milliseconds);
            shown = allShown(ids);
        }
        if (!shown) {
            state.SkipWithError("the tiles did not fill within a minute");
            break;
        }
        frame();  // the frame that shows the last of them
        // The image workers then build the six caches in the background; the next round starts once
        // they are done, as the next shot of a rig comes seconds later.
        state.PauseTiming();
        waitForCaches(ids);
        state.ResumeTiming();
    }
}
BENCHMARK(BM_dashboard_six_24mp_tiles)->Unit(benchmark::kMillisecond)->UseRealTime();

// The baseline's file bytes and image, kept across rounds: a full-size decode then writes into memory it
// has touched before, as a worker's reused image is, so the figure is the decoder's and not the time
// the system takes to hand out 90 MB of fresh pages (which swings tenfold between runs on a virtual
// machine).
struct Baseline {
    buffer_t bytes;
    qx::Image img;
    Baseline() { buffer_init(bytes); }
    ~Baseline() { buffer_free(bytes); }
};
Baseline* g_baseline = nullptr;

bool decodeFull(qx::ImageContext& images, const std::string& file)
{
    ImageFormat format = IMAGEFORMAT_Unknown;
    const bool ok = filesys_load(file.c_str(), g_baseline->bytes, nullptr) &&
                    images.decode(g_baseline->bytes, &format, g_baseline->img);
    benchmark::DoNotOptimize(g_baseline->img.get()->pixels.ptr);
    return ok;
}

// Six decodes one after the other: at full size with the library's decoder on this thread (the
// baseline), or the level a tile draws (696 x 464) as an image worker makes it, each one alone (a
// file with restart markers spreads its bands over threads of its own).
void decodeSix(benchmark::State& state, bool eighth)
{
    qx::ImageContext images;
    bool level3[CACHEDIMAGE_NUM_LEVELS] = {false, false, false, true};
    for (auto _ : state) {
        for (const std::string& file : g_scene->files) {
            bool ok = false;
            if (eighth) {
                path_t path;
                path_init(path);
                path_set(path, file.c_str());
                uint64_t ids[CACHEDIMAGE_NUM_LEVELS];
                ok = cachedimage_pin_scaled_levels(path, 16384, level3, ids);
                path_free(path);
                qx::ImageResource taken;
                ok = ok && imageresource_unpin(taken, ids[3]);
            } else {
                ok = decodeFull(images, file);
            }
            if (!ok) {
                state.SkipWithError("a sample photo did not decode");
                break;
            }
        }
    }
}

void BM_decode_six_24mp_full_size_one_thread(benchmark::State& state)
{
    decodeSix(state, false);
}
BENCHMARK(BM_decode_six_24mp_full_size_one_thread)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_decode_six_24mp_eighth_size_in_turn(benchmark::State& state)
{
    decodeSix(state, true);
}
BENCHMARK(BM_decode_six_24mp_eighth_size_in_turn)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::has_display("bench_dashboard_tiles"))
        return 0;
    Scene scene;
    for (const fs::directory_entry& e : fs::directory_iterator(QX_SAMPLE_PHOTOS_DIR))
        if (e.path().extension() == ".jpg")
            scene.files.push_back(e.path().string());
    std::sort(scene.files.begin(), scene.files.end());
    if (scene.files.size() < size_t(k_cameras)) {
        std::printf("bench_dashboard_tiles: fewer than %d sample photos in %s\n", k_cameras, QX_SAMPLE_PHOTOS_DIR);
        return 1;
    }
    scene.files.resize(k_cameras);

    bench::Controller controller;
    qx::GUIApplication* app = bench::start_gui_app("bench_dashboard_tiles");
    int rc = 0;
    {
        qx::SchemaContext context;  // keeps the main radio attached while the runs last
        app->createModels();
        benchcat::exec("BEGIN; INSERT INTO camera_models (id, make, model) VALUES (100000, 'Maker', 'M1');"
                       " WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 6)"
                       " INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status)"
                       " SELECT i, 100000, 'cam-' || i, 'S' || i, 'Ready' FROM k;"
                       " INSERT INTO camera_metadata (camera_id, name) SELECT id, 'Camera ' || id FROM cameras; COMMIT;");
        benchcat::dispatch();
        qx::Options::Dashboard& options = qx::AppContext().options()->dashboard;
        options.showInfo = true;
        options.showPhotos = true;
        options.showLiveview = false;
        options.highlightWarnings = false;
        options.filterStatus = qx::String("");

        g_scene = &scene;
        scene.app = app;
        QObject::connect(app, &qx::GUIApplication::photoLoaded, app, [] { g_repaint = true; });
        auto window = std::make_unique<qx::DashboardWidget>();
        scene.window = window.get();
        window->show();
        window->resize(k_width, k_height + (window->height() - window->surface()->height()));
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000 && !(window->windowHandle() && window->windowHandle()->isExposed()))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        frame();
        if (window->model().rowCount() != k_cameras) {
            std::printf("bench_dashboard_tiles: %d cameras shown, not %d\n", window->model().rowCount(), k_cameras);
            return 1;
        }
        std::printf("surface %d x %d, photos %s\n", window->surface()->width(), window->surface()->height(),
                    QX_SAMPLE_PHOTOS_DIR);

        Baseline baseline;
        g_baseline = &baseline;
        {
            qx::ImageContext images;
            if (!decodeFull(images, scene.files[0])) {
                std::printf("bench_dashboard_tiles: %s did not decode\n", scene.files[0].c_str());
                return 1;
            }
        }
        bench::RatioReporter reporter;
        if (!bench::run_benchmarks_interleaved(argc, argv, reporter, 5))
            rc = 1;
        bench::print_ratio(reporter, "six 24 MP photos to six Dashboard tiles vs six full-size decodes on one thread"
                                     " (goal under 0.33x)",
                           "BM_dashboard_six_24mp_tiles/real_time", "BM_decode_six_24mp_full_size_one_thread/real_time");
        bench::print_ratio(reporter, "the same six decoded at an eighth one after the other vs at full size on one thread",
                           "BM_decode_six_24mp_eighth_size_in_turn/real_time",
                           "BM_decode_six_24mp_full_size_one_thread/real_time");
        window.reset();
        g_scene = nullptr;
        g_baseline = nullptr;
    }
    bench::end_gui_app(app);
    return rc;
}
