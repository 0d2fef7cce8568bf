// What a GUI tick costs with the Dashboard in front and nothing happening on it, against the same tick
// with the Dashboard out of sight (its window hidden, as under another tab or window). Highlights and
// live view are on, so the tick stays connected; eight Ready cameras in the current batch, or none. A
// tick with a pulsing warning (one Lost camera) shows what a shown warning costs: its ticks come 30 ms
// apart, as the GUI timer's do, since how often a pulse is drawn follows the clock, not the ticks. Each
// run reports the frames it drew per tick; the closing lines give each case's share of a core at the
// GUI's 30 ms tick (processor time of the whole process, the software renderer's threads included).
// Needs a display: run it under xvfb-run (Mesa's software OpenGL there).
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_application.h"
#include "app/gui/widget/widget_dashboard.h"
#include "app/options.h"

#include "bench_catalogue.h"
#include "bench_controller.h"
#include "bench_guiapp.h"
#include "bench_util.h"

#include <QElapsedTimer>
#include <QWindow>

#include <chrono>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr double k_tickSeconds = 0.030;  // the GUI timer's interval

// Counts the frames the surface draws, and draws them as the Dashboard would.
class FrameCounter : public qx::NanoVGWidget::ContentProducer {
public:
    void draw(gpu_t* gpu, gpuview_t* view, qx::UIState* ui) override
    {
        ++frames;
        dashboard->draw(gpu, view, ui);
    }
    qx::DashboardWidget* dashboard = nullptr;
    int64_t frames = 0;
};

struct Scene {
    qx::GUIApplication* app = nullptr;
    qx::DashboardWidget* window = nullptr;
    FrameCounter counter;
};
Scene* g_scene = nullptr;

void tick()
{
    emit g_scene->app->tick();
    QCoreApplication::processEvents();
}

// The cameras of the case (statuses one letter each: R Ready, L Lost), the window shown or hidden,
// and a few ticks for the first frame and the tick connection it makes.
void setUp(const char* statuses, bool shown)
{
    benchcat::exec("DELETE FROM camera_metadata; DELETE FROM cameras");
    for (int i = 0; statuses[i]; ++i)
        benchcat::exec("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status, batch_num) VALUES (" +
                       std::to_string(i + 1) + ", 1000, 'S" + std::to_string(i + 1) + "', 'u" + std::to_string(i + 1) +
                       "', '" + (statuses[i] == 'L' ? "Lost" : "Ready") + "', 1);" +
                       " INSERT INTO camera_metadata (camera_id, name) VALUES (" + std::to_string(i + 1) +
                       ", 'Camera " + std::to_string(i + 1) + "')");
    benchcat::dispatch();
    g_scene->window->setVisible(shown);
    for (int i = 0; i < 10; ++i)
        tick();
}

void run(benchmark::State& state, const char* statuses, bool shown, bool paced = false)
{
    setUp(statuses, shown);
    const int64_t before = g_scene->counter.frames;
    auto next = std::chrono::steady_clock::now();
    for (auto _ : state) {
        if (paced) {
            next += std::chrono::microseconds(int64_t(k_tickSeconds * 1e6));
            std::this_thread::sleep_until(next);
        }
        tick();
    }
    state.counters["frames_per_tick"] =
        benchmark::Counter(double(g_scene->counter.frames - before) / double(state.iterations()));
}

void BM_tick_dashboard_out_of_sight(benchmark::State& state)
{
    run(state, "RRRRRRRR", false);
}
BENCHMARK(BM_tick_dashboard_out_of_sight)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_tick_dashboard_idle_8_cameras(benchmark::State& state)
{
    run(state, "RRRRRRRR", true);
}
BENCHMARK(BM_tick_dashboard_idle_8_cameras)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_tick_dashboard_idle_no_cameras(benchmark::State& state)
{
    run(state, "", true);
}
BENCHMARK(BM_tick_dashboard_idle_no_cameras)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime();

void BM_tick_dashboard_pulsing_warning(benchmark::State& state)
{
    run(state, "RRRRRRRL", true, true);
}
// 100 ticks: three seconds, three pulses.
BENCHMARK(BM_tick_dashboard_pulsing_warning)->Unit(benchmark::kMicrosecond)->MeasureProcessCPUTime()->Iterations(100);

void printShare(const bench::RatioReporter& r, const char* label, const std::string& name)
{
    if (double cpu = r.cpu_seconds(name); cpu > 0)
        std::printf("share of a core %-36s %7.3f %%  (%s)\n", label, 100.0 * cpu / k_tickSeconds, name.c_str());
}

}  // namespace

int main(int argc, char** argv)
{
    if (!bench::has_display("bench_dashboard_idle"))
        return 0;
    bench::Controller controller;
    qx::GUIApplication* app = bench::start_gui_app("bench_dashboard_idle");
    int rc = 0;
    {
        qx::SchemaContext context;  // keeps the main radio attached while the runs last
        app->createModels();
        if (!app->cameraGridModel()) {
            std::printf("bench_dashboard_idle: no models\n");
            return 1;
        }
        benchcat::exec("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
        qx::Options& options = *qx::AppContext().options();
        options.batchNum = 1;
        options.dashboard.showInfo = true;
        options.dashboard.showPhotos = true;
        options.dashboard.showLiveview = true;
        options.dashboard.highlightWarnings = true;
        options.dashboard.filterStatus = qx::String("");

        Scene scene;
        g_scene = &scene;
        scene.app = app;
        auto window = std::make_unique<qx::DashboardWidget>();
        scene.window = window.get();
        scene.counter.dashboard = window.get();
        window->surface()->setContentProducer(&scene.counter);
        window->resize(1600, 1000);
        window->show();
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000 && !(window->windowHandle() && window->windowHandle()->isExposed()))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        setUp("RRRRRRRL", true);
        if (scene.counter.frames == 0 || !window->isTickConnected()) {
            std::printf("bench_dashboard_idle: the Dashboard draws no frame here\n");
            return 1;
        }

        bench::RatioReporter reporter;
        if (!bench::run_benchmarks_interleaved(argc, argv, reporter, 5))
            rc = 1;
        bench::print_ratio(reporter, "idle tick, 8 cameras vs out of sight (goal 1x)",
                           "BM_tick_dashboard_idle_8_cameras/process_time",
                           "BM_tick_dashboard_out_of_sight/process_time");
        bench::print_ratio(reporter, "idle tick, no camera vs out of sight (goal 1x)",
                           "BM_tick_dashboard_idle_no_cameras/process_time",
                           "BM_tick_dashboard_out_of_sight/process_time");
        bench::print_ratio(reporter, "tick drawing a pulsing warning vs out of sight",
                           "BM_tick_dashboard_pulsing_warning/iterations:100/process_time",
                           "BM_tick_dashboard_out_of_sight/process_time");
        printShare(reporter, "out of sight", "BM_tick_dashboard_out_of_sight/process_time");
        printShare(reporter, "idle, 8 cameras (goal <= 2 %)", "BM_tick_dashboard_idle_8_cameras/process_time");
        printShare(reporter, "idle, no camera (goal <= 2 %)", "BM_tick_dashboard_idle_no_cameras/process_time");
        printShare(reporter, "a pulsing warning (30 ms ticks)", "BM_tick_dashboard_pulsing_warning/iterations:100/process_time");
        window->surface()->setContentProducer(window.get());
        window.reset();
        g_scene = nullptr;
    }
    bench::end_gui_app(app);
    return rc;
}
