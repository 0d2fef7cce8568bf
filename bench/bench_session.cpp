// What a long headless session costs while it waits and while it shoots, with the controller started
// for real in a throw-away data folder and the simulated cameras on their camera thread (the GRID
// network stays off, as in a headless run without --grid):
// - idle CPU: the share of one core the whole process (every thread) uses while the update runs as
//   the headless program runs it, with 0 cameras (the baseline) and with 40 ready cameras;
// - resident memory per photo: 40 cameras shoot 10,000 photos (250 shots, each until the 40th photo
//   is saved on the local disk) after a warm-up of 1,000; the growth of the resident set over the
//   10,000 photos divided by their count. The simulated cameras serve the small sample files of the
//   test data, so the run measures what the session keeps per photo, not image buffers.
#include "app/appcontext.h"
#include "app/logic.h"
#include "app/options.h"
#include "grid/grid.h"
#include "grid/gridactions.h"

#include "qx/core/config.h"
#include "qx/core/log.h"

#include "bench_controller.h"
#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <cstdio>
#include <ctime>
#include <filesystem>
#include <string>

#include <unistd.h>

namespace {

namespace fs = std::filesystem;

constexpr int64_t UPDATE_BUDGET_MS = 16;  // the headless program's budget per update
constexpr int IDLE_CAMERAS = 40;
constexpr double IDLE_WINDOW_S = 10.0;
constexpr int SHOOT_CAMERAS = 40;
constexpr int WARM_UP_PHOTOS = 1000;
constexpr int MEASURED_PHOTOS = 10000;

double g_idle_share[2] = {-1, -1};  // [0 cameras, 40 cameras], in % of one core
double g_bytes_per_photo = -1;
int64_t g_photos_counted = 0;

void set_config(const char* key, const char* value)
{
    qx::Config handle;
    handle.open(key, "");
    handle.setValue(value);
}

double process_cpu_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double wall_seconds()
{
    timespec t{};
    clock_gettime(CLOCK_MONOTONIC, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

int64_t resident_bytes()
{
    FILE* f = fopen("/proc/self/statm", "r");
    if (!f)
        return -1;
    long long size = 0, resident = 0;
    const int n = fscanf(f, "%lld %lld", &size, &resident);
    fclose(f);
    return n == 2 ? resident * int64_t(sysconf(_SC_PAGESIZE)) : -1;
}

// One update as the headless program's timer runs it.
void headless_update(bench::Controller& controller)
{
    controller.logic().update(UPDATE_BUDGET_MS, TIMEUNIT_Milliseconds);
    log_channel_discard();
}

// Updates until ready() or the time limit passed; false on the limit.
template <class Ready>
bool update_until(bench::Controller& controller, double limit_s, Ready ready)
{
    const double end = wall_seconds() + limit_s;
    while (!ready()) {
        if (wall_seconds() > end)
            return false;
        headless_update(controller);
    }
    return true;
}

// A folder of the run's own holding the sample files of the test data ("samples") and the pictures
// folder the photos are filed below ("pictures"), so that nothing lands in the user's own pictures.
struct RunFolder {
    fs::path dir;
    std::string samples;
    RunFolder()
    {
        dir = fs::temp_directory_path() / ("qx_bench_session_" + std::to_string(getpid()));
        fs::create_directories(dir / "samples");
        fs::create_directories(dir / "pictures");
        std::error_code ec;
        for (const auto& entry : fs::directory_iterator(fs::path(QX_SOURCE_DIR) / "data" / "photos" / "samples", ec))
            if (entry.path().extension() == ".jpg")
                fs::copy_file(entry.path(), dir / "samples" / entry.path().filename(),
                              fs::copy_options::overwrite_existing, ec);
        samples = (dir / "samples").string();
        options_set_test_pictures_location((dir / "pictures").string().c_str());
    }
    ~RunFolder()
    {
        options_set_test_pictures_location(nullptr);
        std::error_code ec;
        fs::remove_all(dir, ec);
    }
};

// Turns on `count` simulated cameras and updates until they are all connected (60 s at most).
bool connect_cameras(bench::Controller& controller, int count, const std::string& samples)
{
    set_config("qxcamera.test_photo_path", samples.c_str());
    set_config("qxcamera.num_test_devices", std::to_string(count).c_str());
    grid_t& grid = *controller.record().grid;
    grid_detect_cameras(grid);
    return update_until(controller, 60.0, [&] { return int(grid_stats(grid)->cameras_connected) == count; });
}

void BM_IdleCpuShare(benchmark::State& state)
{
    const int cameras = int(state.range(0));
    RunFolder folder;
    {
        bench::QuietConsole quiet;
        bench::Controller controller;
        if (!controller.started(state))
            return;
        if (cameras > 0 && !connect_cameras(controller, cameras, folder.samples)) {
            state.SkipWithError("the cameras did not connect");
            return;
        }
        // Whatever the connection left to do (property reads, first statistics) settles first.
        const double settle_end = wall_seconds() + 3.0;
        while (wall_seconds() < settle_end)
            headless_update(controller);
        for (auto _ : state) {
            const double cpu0 = process_cpu_seconds();
            const double wall0 = wall_seconds();
            while (wall_seconds() - wall0 < IDLE_WINDOW_S)
                headless_update(controller);
            const double wall = wall_seconds() - wall0;
            const double share = 100.0 * (process_cpu_seconds() - cpu0) / wall;
            state.SetIterationTime(wall);
            state.counters["cpu_pct"] = share;
            g_idle_share[cameras > 0 ? 1 : 0] = share;
        }
        set_config("qxcamera.num_test_devices", "0");
    }
}

struct SavedCounter {
    gridlistener_t listener;
    int64_t saved = 0;
};

void BM_ResidentPerPhoto(benchmark::State& state)
{
    RunFolder folder;
    {
        bench::QuietConsole quiet;
        bench::Controller controller;
        if (!controller.started(state))
            return;
        grid_t& grid = *controller.record().grid;
        SavedCounter counter;
        gridlistener_init(&counter.listener);
        counter.listener.userctx = &counter;
        counter.listener.photo_saved = [](void* user, int64_t) { ++static_cast<SavedCounter*>(user)->saved; };
        grid_add_listener(grid, &counter.listener);
        cameraselection_t all;
        all.mode = CAMERASELECTION_All;
        // One shot: every camera fires once; done when all their photos are saved (60 s at most).
        auto shoot = [&] {
            const int64_t target = counter.saved + SHOOT_CAMERAS;
            grid_shoot(grid, all);
            return update_until(controller, 60.0, [&] { return counter.saved >= target; });
        };
        bool ok = connect_cameras(controller, SHOOT_CAMERAS, folder.samples);
        for (auto _ : state) {
            for (int shot = 0; ok && shot < WARM_UP_PHOTOS / SHOOT_CAMERAS; ++shot)
                ok = shoot();
            const int64_t before = resident_bytes();
            const int64_t saved_before = counter.saved;
            for (int shot = 0; ok && shot < MEASURED_PHOTOS / SHOOT_CAMERAS; ++shot)
                ok = shoot();
            const int64_t after = resident_bytes();
            if (!ok) {
                state.SkipWithError("a shot did not save every photo within 60 s");
                break;
            }
            g_photos_counted = counter.saved - saved_before;
            g_bytes_per_photo = double(after - before) / double(g_photos_counted);
            state.counters["bytes_per_photo"] = g_bytes_per_photo;
            state.counters["rss_start_mb"] = double(before) / 1e6;
            state.counters["rss_end_mb"] = double(after) / 1e6;
        }
        grid_remove_listener(grid, &counter.listener);
        set_config("qxcamera.num_test_devices", "0");
    }
}

BENCHMARK(BM_IdleCpuShare)->Arg(0)->Arg(IDLE_CAMERAS)->Iterations(1)->UseManualTime()->Unit(benchmark::kSecond);
BENCHMARK(BM_ResidentPerPhoto)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    if (g_idle_share[0] >= 0)
        printf("idle CPU, no cameras: %.2f %% of a core\n", g_idle_share[0]);
    if (g_idle_share[1] >= 0) {
        printf("idle CPU, %d cameras: %.2f %% of a core (goal under 2 %%)", IDLE_CAMERAS, g_idle_share[1]);
        if (g_idle_share[0] > 0)
            printf(", %.2fx the baseline without cameras", g_idle_share[1] / g_idle_share[0]);
        printf("\n");
    }
    if (g_bytes_per_photo > -1)
        printf("resident memory growth over %lld photos: %.0f bytes per photo (goal within 1024)\n",
               (long long)g_photos_counted, g_bytes_per_photo);
    return 0;
}
