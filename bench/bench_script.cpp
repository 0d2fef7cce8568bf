// How fast a script starts a program: subprocess.run against os.posix_spawn of the same program, both
// run by a script on the real script thread of a process that holds a few hundred MB, as the program
// does with its catalogue and caches. A start that forked the whole process would cost in proportion
// to that memory; one through vfork or posix_spawn does not. Each iteration is one script run of
// kCalls starts, timed by the script itself; ends with the ratio. Then what a run costs besides its
// script.
#include "app/thread/pythonthread.h"
#include "bench_util.h"

#include "qx/core/context.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr int kCalls = 20;
constexpr size_t kResidentBytes = size_t(512) << 20;

// The bench thread's node: sends RunScript and waits for its answer.
struct Runner {
    thread_t thread;
    msgnode_t worker;
    msgnode_t node;
    msgwriter_t writer;
    int answers = 0;
    fs::path dir;
    std::vector<char> resident;

    Runner()
    {
        thread_init(thread);
        msgnode_init(worker);
        msgnode_init(node);
        msgwriter_init(writer);
        msgnode_attach(node, &Runner::handle, this);
        dir = fs::temp_directory_path() / ("qx_bench_script_" + std::to_string(getpid()));
        fs::create_directories(dir);
        resident.assign(kResidentBytes, 1);  // touched: every page is the process's own
        workerthread_start(WORKERTHREAD_Script, thread, worker, &pythonthread_run, msgnode_id(node));
    }
    ~Runner()
    {
        msg_send_eom(msgnode_id(worker));
        thread_join(thread, 60, TIMEUNIT_Seconds);
        msgnode_detach(node);
        msgnode_free(node);
        msgnode_free(worker);
        msgwriter_free(writer);
        fs::remove_all(dir);
    }
    static bool handle(msgnode_t*, const msg_t* msg, void* user)
    {
        if (msg_type(msg) == MSGTYPE_Reply)
            static_cast<Runner*>(user)->answers++;
        return true;
    }
    // Runs the script and returns the seconds it reported, 0 when it failed.
    double run(const std::string& path, const std::string& out)
    {
        fs::remove(out);
        ask(path);
        std::ifstream in(out);
        double seconds = 0;
        in >> seconds;
        return seconds;
    }
    // Sends RunScript and waits for its answer; false when none came.
    bool ask(const std::string& path)
    {
        qx::String script(path.c_str());
        msg_t* msg = nullptr;
        const int wanted = answers + 1;
        msgwriter_lock(writer);
        const bool sent = msgwriter_begin(writer, PYTHONMSG_RunScript, MSGDATATYPE_Object) &&
                          msgwriter_add_str(writer, PYTHONFIELD_Script, &script) && msgwriter_end(writer, &msg) &&
                          msgnode_request(node, msgnode_id(worker), 0, msg);
        msgwriter_unlock(writer);
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);  // a hang guard
        while (sent && answers < wanted && std::chrono::steady_clock::now() < end)
            msgchannel_dispatch(1, TIMEUNIT_Milliseconds);
        return answers >= wanted;
    }
};

Runner* g_runner = nullptr;

// Runs the script at path once an iteration, timed by the seconds it writes to out itself (its own
// loop, without the run's start and end), items calls a run.
void time_script(benchmark::State& state, const std::string& path, const std::string& out, int64_t items)
{
    for (auto _ : state) {
        const double seconds = g_runner->run(path, out);
        if (seconds <= 0) {
            state.SkipWithError("the script failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(int64_t(state.iterations()) * items);
}

void run_starts(benchmark::State& state, const char* call)
{
    const std::string out = (g_runner->dir / "seconds.txt").string();
    const std::string path = (g_runner->dir / "starts.py").string();
    std::ofstream(path) << "import os, subprocess, time\n"
                           "start = time.perf_counter()\n"
                           "for _ in range(" << kCalls << "):\n"
                           "    " << call << "\n"
                           "open(r'" << out << "', 'w').write(repr(time.perf_counter() - start))\n";
    time_script(state, path, out, kCalls);
}

void BM_script_subprocess_run(benchmark::State& state)
{
    run_starts(state, "subprocess.run(['/bin/true'])");
}
BENCHMARK(BM_script_subprocess_run)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_script_posix_spawn(benchmark::State& state)
{
    run_starts(state, "os.waitpid(os.posix_spawn('/bin/true', ['/bin/true'], os.environ), 0)");
}
BENCHMARK(BM_script_posix_spawn)->UseManualTime()->Unit(benchmark::kMillisecond);

// A script's close of a descriptor: os.close (its note forgotten, the close taken in turn with a run's
// end) against posix.close, the same call without that, each closing both ends of kCloses pipes made
// alike (posix.pipe, which notes nothing).
constexpr int kCloses = 4000;

void run_closes(benchmark::State& state, const char* close)
{
    const std::string out = (g_runner->dir / "seconds.txt").string();
    const std::string path = (g_runner->dir / "closes.py").string();
    std::ofstream(path) << "import os, posix, time\n"
                           "pipes = [posix.pipe() for _ in range(" << kCloses << ")]\n"
                           "close = " << close << "\n"
                           "start = time.perf_counter()\n"
                           "for r, w in pipes:\n"
                           "    close(r)\n"
                           "    close(w)\n"
                           "open(r'" << out << "', 'w').write(repr(time.perf_counter() - start))\n";
    time_script(state, path, out, int64_t(kCloses) * 2);
}

void BM_script_os_close(benchmark::State& state)
{
    run_closes(state, "os.close");
}
BENCHMARK(BM_script_os_close)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_script_posix_close(benchmark::State& state)
{
    run_closes(state, "posix.close");
}
BENCHMARK(BM_script_posix_close)->UseManualTime()->Unit(benchmark::kMillisecond);

// What a run costs besides the script: an empty script's whole run (the request, setting the script up
// as __main__ with its signal state saved, putting it all back, the answer) against the same request for
// a file that does not exist, which is answered without a run.
void run_requests(benchmark::State& state, const std::string& path)
{
    for (auto _ : state)
        if (!g_runner->ask(path)) {
            state.SkipWithError("no answer");
            break;
        }
}

void BM_script_empty_run(benchmark::State& state)
{
    const std::string path = (g_runner->dir / "empty.py").string();
    std::ofstream(path) << "pass\n";
    run_requests(state, path);
}
BENCHMARK(BM_script_empty_run)->Unit(benchmark::kMicrosecond);

void BM_script_request_only(benchmark::State& state)
{
    run_requests(state, (g_runner->dir / "missing.py").string());
}
BENCHMARK(BM_script_request_only)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv)
{
    context_acquire();
    bench::RatioReporter reporter;
    // The script thread logs every run.
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Script, false);
    log_enable(LOGLEVEL_Info, LOGCATEGORY_App, false);
    bool ran = false;
    {
        Runner runner;
        g_runner = &runner;
        ran = bench::run_benchmarks_interleaved(argc, argv, reporter, 3);
        g_runner = nullptr;
    }
    if (ran)
        bench::print_ratio(reporter, "subprocess.run vs os.posix_spawn", "BM_script_subprocess_run/manual_time",
                           "BM_script_posix_spawn/manual_time");
    if (ran)
        bench::print_ratio(reporter, "a script's os.close vs posix.close", "BM_script_os_close/manual_time",
                           "BM_script_posix_close/manual_time");
    if (ran)
        bench::print_ratio(reporter, "an empty script's run vs its request alone", "BM_script_empty_run",
                           "BM_script_request_only");
    context_release();
    return ran ? 0 : 1;
}
