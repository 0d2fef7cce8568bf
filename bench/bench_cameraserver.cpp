// The whole road of a Shoot: eight simulated cameras, the camera server on its own camera thread, a
// client node playing the grid. Each iteration sends Shoot to all cameras and ends when the eighth photo
// has been published as saved on the local disk (capture command, the camera's busy time, event poll,
// object info, download on the download workers, naming, filing, events). The baseline is what the
// simulated cameras themselves spend, read from their own "SIMULATE" log lines of the same iterations:
// the capture's busy time and the paced download of each photo. Two ratios are printed: against the
// longest single camera (the floor when all cameras work side by side) and against the sum over all
// eight cameras. More runs measure a Shoot's capture delay on a camera busy with its photo: in the
// middle of its download, against an idle camera in the same Shoot; and on four cameras each saving
// its previous photo on a disk that takes 1.5 s for it (the scan off and on), against the same cameras
// idle.
#include "qx/camera/cameracontext.h"
#include "qx/cameraserver/cameraserver.h"
#include "qx/cameratransport/testtransport.h"
#include "qx/cameratransport/transportcontext.h"
#include "qx/cameratransport/trengine.h"
#include "qx/core/config.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnames.h"
#include "qx/core/msgwriter.h"
#include "qx/db/db.h"
#include "qx/mtp/mtp_object.h"

#include "bench_util.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::QuietConsole;

constexpr int NUM_CAMERAS = 8;

void set_config(const char* key, const char* value)
{
    qx::Config handle;
    handle.open(key, "");
    handle.setValue(value);
}

// The simulated milliseconds the cameras report, summed per kind since the last reset.
struct Simulated {
    std::mutex lock;
    double capture_ms = 0;
    double download_ms = 0;
    int captures = 0;
    int downloads = 0;
    void reset()
    {
        std::lock_guard<std::mutex> guard(lock);
        capture_ms = download_ms = 0;
        captures = downloads = 0;
    }
    static void sink(void* user, const logline_t* line)
    {
        auto* self = static_cast<Simulated*>(user);
        const std::string text(line->text, size_t(line->text_length));
        const size_t at = text.find("SIMULATE ");
        if (at == std::string::npos)
            return;
        const double ms = strtod(text.c_str() + at + 9, nullptr);
        std::lock_guard<std::mutex> guard(self->lock);
        if (text.find(" ms capture") != std::string::npos) {
            self->capture_ms += ms;
            self->captures++;
        } else if (text.find(" ms download") != std::string::npos) {
            self->download_ms += ms;
            self->downloads++;
        }
    }
};

struct Client {
    msgnode_t node;
    std::set<std::string> saved;  // photo keys published as saved
    bool replied = false;
    bool reply_ok = false;

    static bool handle(msgnode_t*, const msg_t* msg, void* userctx)
    {
        auto* self = static_cast<Client*>(userctx);
        if (msg_type(msg) == MSGTYPE_Reply) {
            self->replied = true;
            self->reply_ok = !msg_is_nack(msg);
            return true;
        }
        if (msg_id(msg) != GRIDMSG_PhotoUpdated)
            return true;
        qx::String location, key;
        if (msgdata_find_string(msg_data(msg), nullptr, CAMERAFIELD_PhotoLocation, &location) &&
            string_eq(&location, PhotoLocation_to_string(PHOTOLOCATION_LocalDisk)) &&
            msgdata_find_string(msg_data(msg), nullptr, CAMERAFIELD_PhotoKey, &key))
            self->saved.insert(string_cstr(&key));
        return true;
    }
};

// Sends a request with a selection of all cameras (or none) and the given extra fields.
bool send(msgwriter_t& writer, Client& client, uint32_t server, uint16_t id, bool all,
          const std::function<bool(msgwriter_t&)>& fields = {})
{
    qx::String selection;
    string_set_cstr(&selection, "All");
    msgwriter_lock(writer);
    msg_t* msg = nullptr;
    client.replied = false;
    const bool ok = msgwriter_begin(writer, id, MSGDATATYPE_Object) &&
                    (!all || msgwriter_add_str(writer, CAMERAFIELD_CameraSelection, &selection)) &&
                    (!fields || fields(writer)) && msgwriter_end(writer, &msg) && msg &&
                    msgnode_request(client.node, server, 1, msg);
    msgwriter_unlock(writer);
    return ok;
}

// Dispatches the client's messages until done() or 60 s passed.
bool wait_for(const std::function<bool()>& done)
{
    const int64_t end = time_ticks() + time_to_ticks(60, TIMEUNIT_Seconds);
    while (!done()) {
        if (time_ticks() > end)
            return false;
        msgchannel_dispatch(1, TIMEUNIT_Milliseconds);
    }
    return true;
}

void server_body(void* data)
{
    cameraserver_serve(*static_cast<msgnode_t*>(data));
}

// The camera server on its own camera thread with `cameras` simulated cameras serving the photos that
// `fill` writes into the samples folder, a catalogue, the trigger latches and a client node; everything
// is let go again at its end.
struct Rig {
    QuietConsole quiet;
    fs::path dir;
    qx::Db db;
    qx::TransportContext latches{true};
    msgnode_t server_node;
    Client client;
    thread_t thread;
    msgwriter_t writer;
    uint32_t server = 0;
    bool ready = false;

    Rig(const char* name, int cameras, const std::function<void(const fs::path&)>& fill)
        : dir(fs::temp_directory_path() / (std::string(name) + "_" + std::to_string(getpid())))
    {
        fs::remove_all(dir);
        fs::create_directories(dir / "samples");
        fs::create_directories(dir / "download");
        fill(dir / "samples");
        set_config("qxcamera.transport_backend", "ICC");
        set_config("qxcamera.test_photo_path", (dir / "samples").string().c_str());
        set_config("qxcamera.num_test_devices", "0");
        const std::string db_file = (dir / "catalogue.sqlite").string();
        const string_t db_path = string_make(db_file.c_str());
        db.open(&db_path);

        msgnode_init(server_node);
        msgnode_init(client.node);
        thread_init(thread);
        thread_start(thread, "qx camera", &server_body, &server_node);
        msgnode_wait_attached(server_node, 10, TIMEUNIT_Seconds);
        msgnode_attach(client.node, &Client::handle, &client);
        server = msgnode_id(server_node);
        msg_subscribe(server, msgnode_id(client.node));
        msgwriter_init(writer);

        const std::string download = (dir / "download").string();
        ready = send(writer, client, server, GRIDMSG_SetOptions, false, [&](msgwriter_t& w) {
            qx::String path;
            string_set_cstr(&path, download.c_str());
            return msgwriter_add_bool(w, CAMERAFIELD_AutoConnect, true) && msgwriter_add_str(w, CAMERAFIELD_DownloadPath, &path);
        }) && wait_for([&] { return client.replied; }) && client.reply_ok;
        set_config("qxcamera.num_test_devices", std::to_string(cameras).c_str());
        ready = ready && send(writer, client, server, GRIDMSG_DetectCameras, false) &&
                wait_for([&] { return client.replied; }) && client.reply_ok;
    }

    ~Rig()
    {
        // The marker is refused while a worker's reply holds the channel's write lock: sent until it goes
        // in, taking the server's events until it ends.
        bool stopped = false;
        wait_for([&] { return (stopped = stopped || msg_send_eom(server)) && !thread_is_running(thread); });
        thread_join(thread, 1, TIMEUNIT_Seconds);
        thread_free(thread);
        msgwriter_free(writer);
        msg_unsubscribe(server, msgnode_id(client.node));
        msgnode_detach(client.node);
        msgnode_free(client.node);
        msgnode_free(server_node);
        trengine_set(nullptr);
        qx::CameraContext(false).clearOptions();
        db.close();
        latches.close();
        set_config("qxcamera.num_test_devices", "0");
        fs::remove_all(dir);
    }
};

Simulated g_simulated;
double g_road_ms = 0;            // mean wall time per iteration
double g_longest_camera_ms = 0;  // mean simulated time of one camera per iteration
double g_all_cameras_ms = 0;     // mean simulated time of all cameras per iteration

void BM_ShootAllToEighthSavedPhoto(benchmark::State& state)
{
    context_acquire();
    msg_register_names();
    {
        Rig rig("qx_bench_cameraserver", NUM_CAMERAS, [](const fs::path& samples) {
            std::error_code ec;
            const fs::path from = fs::path(QX_SOURCE_DIR) / "data" / "photos" / "samples";
            for (const auto& entry : fs::directory_iterator(from, ec))
                if (entry.path().extension() == ".jpg")
                    fs::copy_file(entry.path(), samples / entry.path().filename());
        });
        Client& client = rig.client;
        msgwriter_t& writer = rig.writer;
        const uint32_t server = rig.server;
        const bool ready = rig.ready;
        if (!ready)
            state.SkipWithError("the cameras did not start");

        log_set_test_sink(&Simulated::sink, &g_simulated);
        g_simulated.reset();
        double road_ms = 0;
        int64_t iterations = 0;
        for (auto _ : state) {
            if (!ready)
                break;
            const size_t before = client.saved.size();
            const int64_t start = time_ticks();
            if (!send(writer, client, server, GRIDMSG_Shoot, true) ||
                !wait_for([&] { return client.saved.size() >= before + NUM_CAMERAS; })) {
                state.SkipWithError("the photos were not saved");
                break;
            }
            const double ms = double(time_from_ticks(time_ticks() - start, TIMEUNIT_Microseconds)) / 1000.0;
            state.SetIterationTime(ms / 1000.0);
            road_ms += ms;
            ++iterations;
            wait_for([&] { return client.replied; });
        }
        log_set_test_sink(nullptr, nullptr);
        if (iterations > 0) {
            std::lock_guard<std::mutex> guard(g_simulated.lock);
            const double all = g_simulated.capture_ms + g_simulated.download_ms;
            g_road_ms = road_ms / double(iterations);
            g_all_cameras_ms = all / double(iterations);
            g_longest_camera_ms = g_all_cameras_ms / NUM_CAMERAS;  // every camera shoots the same sample
        }

    }
    context_release();
}
BENCHMARK(BM_ShootAllToEighthSavedPhoto)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// The Shoot-to-capture delays of an idle camera and of a busy one, summed over a run's iterations.
struct CaptureDelays {
    double idle_ms = 0, busy_ms = 0;
    int64_t iterations = 0;
    void add(benchmark::State& state, int64_t start, int64_t idle_ticks, int64_t busy_ticks)
    {
        const double busy = double(time_from_ticks(busy_ticks - start, TIMEUNIT_Microseconds)) / 1000.0;
        idle_ms += double(time_from_ticks(idle_ticks - start, TIMEUNIT_Microseconds)) / 1000.0;
        busy_ms += busy;
        state.SetIterationTime(busy / 1000.0);
        ++iterations;
    }
    // The means, also as the run's counters (the busy one under busy_name).
    void report(benchmark::State& state, const char* busy_name, double& mean_idle, double& mean_busy) const
    {
        if (iterations == 0)
            return;
        mean_idle = idle_ms / double(iterations);
        mean_busy = busy_ms / double(iterations);
        state.counters["idle_ms"] = mean_idle;
        state.counters[busy_name] = mean_busy;
        state.counters["ratio"] = mean_idle > 0 ? mean_busy / mean_idle : 0;
    }
};

// When each camera's capture command went out, as the simulated cameras log it: a camera that took its
// shot between two chunks of a download says so in the line.
struct Captures {
    std::mutex lock;
    int64_t idle = 0;      // ticks of the last plain capture, 0 none
    int64_t busy = 0;      // ticks of the last capture taken in the middle of a download, 0 none
    static void sink(void* user, const logline_t* line)
    {
        const std::string text(line->text, size_t(line->text_length));
        if (text.find("SIMULATE 200 ms capture") == std::string::npos)
            return;
        auto* self = static_cast<Captures*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        (text.find("of a download") != std::string::npos ? self->busy : self->idle) = time_ticks();
    }
};

Captures g_captures;
double g_idle_ms = 0;  // mean Shoot-to-capture of the idle camera
double g_busy_ms = 0;  // mean Shoot-to-capture of the camera in the middle of a download

// Shoot to capture on two simulated cameras in one Shoot: one idle, one whose download worker is in the
// middle of a 20 MiB photo (five chunks; it shot alone first and its download was held before its
// first chunk, let go as the Shoot is sent, so the Shoot lands at a chunk's start: the worst case). The
// idle camera is the baseline; the busy one waits for the chunk in flight at most (about 130 ms at the
// simulated 30 MiB/s), never for the download and the save.
void BM_ShootToCaptureMidDownloadAgainstIdle(benchmark::State& state)
{
    context_acquire();
    msg_register_names();
    {
        Rig rig("qx_bench_shootbusy", 2, [](const fs::path& samples) {
            std::ifstream in(fs::path(QX_SOURCE_DIR) / "data" / "photos" / "samples" / "Nikon.jpg", std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            bytes.resize(20u << 20, char(0x5a));
            std::ofstream(samples / "large.jpg", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        });
        Client& client = rig.client;
        msgwriter_t& writer = rig.writer;
        const uint32_t server = rig.server;
        const bool ready = rig.ready;
        // The first camera's key, for the Shoot that makes it busy.
        qx::String first;
        string_set_cstr(&first, "Nikon|Z 6 II|TEST_0_0_linux");
        if (!ready)
            state.SkipWithError("the cameras did not start");

        log_set_test_sink(&Captures::sink, &g_captures);
        CaptureDelays delays;
        for (auto _ : state) {
            if (!ready)
                break;
            // The first camera shoots alone; its download is held at its first chunk.
            testtransport_hold_downloads(true);
            qx::String single;
            string_set_cstr(&single, "Single");
            const size_t before = client.saved.size();
            bool ok = send(writer, client, server, GRIDMSG_Shoot, false, [&](msgwriter_t& w) {
                return msgwriter_add_str(w, CAMERAFIELD_CameraSelection, &single) &&
                       msgwriter_add_str(w, CAMERAFIELD_CameraKey, &first);
            }) && wait_for([&] { return client.replied && testtransport_held_downloads() == 1; }) && client.reply_ok;
            {
                std::lock_guard<std::mutex> guard(g_captures.lock);
                g_captures.idle = g_captures.busy = 0;
            }
            const int64_t start = time_ticks();
            ok = ok && send(writer, client, server, GRIDMSG_Shoot, true);
            testtransport_hold_downloads(false);
            ok = ok && wait_for([&] {
                std::lock_guard<std::mutex> guard(g_captures.lock);
                return g_captures.idle != 0 && g_captures.busy != 0;
            }) && wait_for([&] { return client.replied; }) && client.reply_ok &&
                 wait_for([&] { return client.saved.size() >= before + 3; });
            if (!ok) {
                testtransport_hold_downloads(false);
                state.SkipWithError("the shots were not taken");
                break;
            }
            std::lock_guard<std::mutex> guard(g_captures.lock);
            delays.add(state, start, g_captures.idle, g_captures.busy);
        }
        log_set_test_sink(nullptr, nullptr);
        delays.report(state, "mid_download_ms", g_idle_ms, g_busy_ms);

    }
    context_release();
}
BENCHMARK(BM_ShootToCaptureMidDownloadAgainstIdle)->UseManualTime()->Iterations(10)->Unit(benchmark::kMillisecond);

// A slow disk under every save: each chunk a save writes takes its share of SLOW_SAVE_S for the whole
// photo, so the save of an 8 MiB photo takes about 1.5 s. Off, the disk is the machine's own.
constexpr double SLOW_SAVE_S = 1.5;
constexpr uint64_t SLOW_SAVE_BYTES = 8u << 20;
constexpr int SAVE_CAMERAS = 4;
std::atomic<int> g_saves_at_disk{0};
std::atomic<bool> g_slow_disk{false};

void slow_save(uint64_t bytes)
{
    g_saves_at_disk.fetch_add(1);
    if (!g_slow_disk.load())
        return;
    const double seconds = SLOW_SAVE_S * double(bytes) / double(SLOW_SAVE_BYTES);
    time_sleep(int64_t(seconds * 1e6), TIMEUNIT_Microseconds);
}

// When each camera's capture command went out, as the simulated cameras log it.
struct ShotTimes {
    std::mutex lock;
    std::vector<int64_t> ticks;
    void clear()
    {
        std::lock_guard<std::mutex> guard(lock);
        ticks.clear();
    }
    size_t count()
    {
        std::lock_guard<std::mutex> guard(lock);
        return ticks.size();
    }
    static void sink(void* user, const logline_t* line)
    {
        const std::string text(line->text, size_t(line->text_length));
        if (text.find("SIMULATE 200 ms capture") == std::string::npos)
            return;
        auto* self = static_cast<ShotTimes*>(user);
        std::lock_guard<std::mutex> guard(self->lock);
        self->ticks.push_back(time_ticks());
    }
};

ShotTimes g_shots;
struct SaveFigures {
    double idle_ms = 0, saving_ms = 0;              // Shoot to the last camera's capture
    double idle_spread_ms = 0, saving_spread_ms = 0;  // first to last capture of one Shoot
};
SaveFigures g_save_figures[2];  // scan off, on

double ms_between(int64_t from, int64_t to)
{
    return double(time_from_ticks(to - from, TIMEUNIT_Microseconds)) / 1000.0;
}

// Shoot to capture on four simulated cameras, all idle, against the same four while each one's
// previous photo is being saved on a disk that takes 1.5 s for it (the Shoot is sent once every save
// is at the disk), with the barcode scan off (0) and on (1). Also the spread of one Shoot's captures
// over the cameras. The saving cameras wait for no disk: their delay is the idle one's.
void BM_ShootToCaptureDuringSlowSavesAgainstIdle(benchmark::State& state)
{
    const bool scan = state.range(0) != 0;
    context_acquire();
    msg_register_names();
    {
        Rig rig("qx_bench_shootsave", SAVE_CAMERAS, [](const fs::path& samples) {
            std::ifstream in(fs::path(QX_SOURCE_DIR) / "data" / "photos" / "samples" / "Nikon.jpg", std::ios::binary);
            std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            bytes.resize(SLOW_SAVE_BYTES, char(0x5a));
            std::ofstream(samples / "large.jpg", std::ios::binary).write(bytes.data(), std::streamsize(bytes.size()));
        });
        Client& client = rig.client;
        msgwriter_t& writer = rig.writer;
        const uint32_t server = rig.server;
        bool ready = rig.ready;
        ready = ready && send(writer, client, server, GRIDMSG_SetOptions, false, [&](msgwriter_t& w) {
            return msgwriter_add_bool(w, CAMERAFIELD_AutoScanBarcode, scan);
        }) && wait_for([&] { return client.replied; }) && client.reply_ok;
        if (!ready)
            state.SkipWithError("the cameras did not start");

        log_set_test_sink(&ShotTimes::sink, &g_shots);
        mtpobject_set_save_hook(&slow_save);
        double idle = 0, saving = 0, idle_spread = 0, saving_spread = 0;
        int64_t iterations = 0;
        // One Shoot, timed to the last camera's capture; false when it was not taken everywhere.
        auto shoot = [&](double& delay, double& spread) {
            g_shots.clear();
            const int64_t start = time_ticks();
            if (!send(writer, client, server, GRIDMSG_Shoot, true) ||
                !wait_for([&] { return g_shots.count() >= size_t(SAVE_CAMERAS); }) ||
                !wait_for([&] { return client.replied; }) || !client.reply_ok)
                return false;
            std::lock_guard<std::mutex> guard(g_shots.lock);
            const auto [first, last] = std::minmax_element(g_shots.ticks.begin(), g_shots.ticks.end());
            delay = ms_between(start, *last);
            spread = ms_between(*first, *last);
            return true;
        };
        for (auto _ : state) {
            if (!ready)
                break;
            // Idle cameras: nothing being saved.
            g_slow_disk.store(false);
            size_t before = client.saved.size();
            double idle_ms = 0, idle_spread_ms = 0, saving_ms = 0, saving_spread_ms = 0;
            bool ok = shoot(idle_ms, idle_spread_ms) &&
                      wait_for([&] { return client.saved.size() >= before + SAVE_CAMERAS; });
            // The same cameras while each one's photo is at the slow disk.
            g_slow_disk.store(true);
            g_saves_at_disk.store(0);
            before = client.saved.size();
            ok = ok && send(writer, client, server, GRIDMSG_Shoot, true) &&
                 wait_for([&] { return client.replied && g_saves_at_disk.load() >= SAVE_CAMERAS; }) &&
                 client.reply_ok && shoot(saving_ms, saving_spread_ms);
            g_slow_disk.store(false);
            ok = ok && wait_for([&] { return client.saved.size() >= before + 2 * SAVE_CAMERAS; });
            if (!ok) {
                state.SkipWithError("the shots were not taken");
                break;
            }
            state.SetIterationTime(saving_ms / 1000.0);
            idle += idle_ms;
            saving += saving_ms;
            idle_spread += idle_spread_ms;
            saving_spread += saving_spread_ms;
            ++iterations;
        }
        mtpobject_set_save_hook(nullptr);
        log_set_test_sink(nullptr, nullptr);
        if (iterations > 0) {
            SaveFigures& f = g_save_figures[scan ? 1 : 0];
            f.idle_ms = idle / double(iterations);
            f.saving_ms = saving / double(iterations);
            f.idle_spread_ms = idle_spread / double(iterations);
            f.saving_spread_ms = saving_spread / double(iterations);
            state.counters["idle_ms"] = f.idle_ms;
            state.counters["saving_ms"] = f.saving_ms;
            state.counters["idle_spread_ms"] = f.idle_spread_ms;
            state.counters["saving_spread_ms"] = f.saving_spread_ms;
            state.counters["ratio"] = f.idle_ms > 0 ? f.saving_ms / f.idle_ms : 0;
        }
    }
    context_release();
}
BENCHMARK(BM_ShootToCaptureDuringSlowSavesAgainstIdle)
    ->ArgName("scan")
    ->Arg(0)
    ->Arg(1)
    ->UseManualTime()
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv)
{
    bench::RatioReporter reporter;
    if (!bench::run_benchmarks(argc, argv, reporter))
        return 1;
    if (g_road_ms > 0) {
        printf("\nshoot all, %d cameras, to the 8th saved photo: %.1f ms per shot\n", NUM_CAMERAS, g_road_ms);
        printf("simulated per camera (capture + download): %.1f ms; all cameras summed: %.1f ms\n",
               g_longest_camera_ms, g_all_cameras_ms);
        printf("shoot all vs one camera's simulated durations  %.2fx\n", g_road_ms / g_longest_camera_ms);
        printf("shoot all vs all cameras' simulated durations summed  %.2fx\n", g_road_ms / g_all_cameras_ms);
    }
    if (g_idle_ms > 0) {
        printf("\nshoot to capture, idle camera: %.1f ms; camera in the middle of a download: %.1f ms\n", g_idle_ms,
               g_busy_ms);
        printf("shoot to capture mid-download vs idle  %.2fx (+%.1f ms)\n", g_busy_ms / g_idle_ms, g_busy_ms - g_idle_ms);
    }
    for (int scan = 0; scan < 2; ++scan) {
        const SaveFigures& f = g_save_figures[scan];
        if (f.idle_ms <= 0)
            continue;
        printf("\nshoot to capture, %d cameras, scan %s: idle %.1f ms (spread %.1f ms); each saving a photo for %.1f s: "
               "%.1f ms (spread %.1f ms)\n",
               SAVE_CAMERAS, scan ? "on" : "off", f.idle_ms, f.idle_spread_ms, SLOW_SAVE_S, f.saving_ms,
               f.saving_spread_ms);
        printf("shoot to capture during slow saves vs idle, scan %s  %.2fx (%+.1f ms)\n", scan ? "on" : "off",
               f.saving_ms / f.idle_ms, f.saving_ms - f.idle_ms);
    }
    return 0;
}
