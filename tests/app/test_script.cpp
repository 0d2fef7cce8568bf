// Scripts in the embedded interpreter on a real "qx script" thread: order of runs, stop, parameters
// and arguments, output lines, outcomes, and the apphooks round trip with a stand-in API node that
// answers on the test thread.
#include "app/python/python_interp.h"
#include "app/restart.h"
#include "app/thread/pythonthread.h"
#include "qx/core/context.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/core/time.h"
#include "support/started_file_limit.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

struct Capture {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::string>> lines;  // Script category only
    Capture() { log_set_test_sink(&Capture::sink, this); }
    ~Capture() { log_set_test_sink(nullptr, nullptr); }
    static void sink(void* user, const logline_t* l)
    {
        if (l->category != LOGCATEGORY_Script)
            return;
        Capture* c = static_cast<Capture*>(user);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->lines.emplace_back(l->level, std::string(l->text, l->text_length));
    }
    std::vector<std::string> texts()
    {
        std::lock_guard<std::mutex> lock(mutex);
        std::vector<std::string> out;
        for (const auto& line : lines)
            out.push_back(line.second);
        return out;
    }
    bool has(uint32_t level, const std::string& prefix)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& line : lines)
            if (line.first == level && line.second.rfind(prefix, 0) == 0)
                return true;
        return false;
    }
    // Whether a line holds the text: what the script thread prints beside its threads may share a log
    // line with theirs, as print's text and its end are two writes (as in python3).
    bool contains(uint32_t level, const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex);
        for (const auto& line : lines)
            if (line.first == level && line.second.find(text) != std::string::npos)
                return true;
        return false;
    }
};

struct Reply {
    uint32_t user_id;
    bool ok;
};

// The test thread's node: sends RunScript, collects the replies, and stands in for the API node: an
// APICommand is answered with its own text wrapped as {"echo": ...} after one APIEvent is published.
struct Client {
    msgnode_t node;
    msgwriter_t writer;
    std::vector<Reply> replies;
    std::vector<std::string> commands;
    bool answer = true;  // false: APICommand requests are kept waiting in `held`
    std::vector<msg_t> held;

    Client()
    {
        msgnode_init(node);
        msgwriter_init(writer);
        EXPECT_TRUE(msgnode_attach(node, &Client::handle, this));
    }
    ~Client()
    {
        msgnode_detach(node);
        msgnode_free(node);
        msgwriter_free(writer);
    }
    msg_t* build(uint16_t id, const std::string& text)
    {
        qx::String content(text.c_str());
        msg_t* msg = nullptr;
        const bool ok = msgwriter_begin(writer, id, MSGDATATYPE_Object) &&
                        msgwriter_add_str(writer, PYTHONFIELD_JSONContent, &content) && msgwriter_end(writer, &msg);
        return ok ? msg : nullptr;
    }
    static bool handle(msgnode_t*, const msg_t* msg, void* user)
    {
        Client* self = static_cast<Client*>(user);
        if (msg_type(msg) == MSGTYPE_Reply) {
            self->replies.push_back({msg_user_id(msg), !msg_is_nack(msg)});
            return true;
        }
        if (msg_type(msg) != MSGTYPE_Request || msg_id(msg) != PYTHONMSG_APICommand)
            return false;
        qx::String text;
        msgdata_find_str(msg_data(msg), nullptr, PYTHONFIELD_JSONContent, &text);
        self->commands.emplace_back(text.c_str());
        if (!self->answer) {
            self->held.push_back(*msg);  // the header is all a reply needs
            return true;
        }
        msgwriter_lock(self->writer);
        if (msg_t* event = self->build(PYTHONMSG_APIEvent, "{\"event\": 1}"))
            msgnode_event(self->node, event);
        if (msg_t* reply = self->build(PYTHONMSG_APICommand, std::string("{\"echo\": ") + text.c_str() + "}"))
            msgnode_ack(self->node, msg, reply);
        msgwriter_unlock(self->writer);
        return true;
    }
    bool run(uint32_t dst, uint32_t user_id, const std::string& script, const std::vector<std::string>& argv = {},
             const std::vector<std::string>& locals = {})
    {
        auto array = [](const std::vector<std::string>& items, stringarray_t& out) {
            stringarray_init(out);
            for (const std::string& item : items)
                stringarray_append(out, qx::String(item.c_str()));
        };
        stringarray_t args, pairs;
        array(argv, args);
        array(locals, pairs);
        qx::String path(script.c_str());
        msg_t* msg = nullptr;
        msgwriter_lock(writer);
        bool ok = msgwriter_begin(writer, PYTHONMSG_RunScript, MSGDATATYPE_Object) &&
                  msgwriter_add_str(writer, PYTHONFIELD_Script, &path) &&
                  (argv.empty() || msgwriter_add_astr(writer, PYTHONFIELD_Argv, args)) &&
                  (locals.empty() || msgwriter_add_astr(writer, PYTHONFIELD_Locals, pairs)) &&
                  msgwriter_end(writer, &msg) && msgnode_request(node, dst, user_id, msg);
        msgwriter_unlock(writer);
        stringarray_free(args);
        stringarray_free(pairs);
        return ok;
    }
    // Dispatches until n replies arrived; the bound (a minute) only guards against a hang.
    void waitFor(size_t n)
    {
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (replies.size() < n && std::chrono::steady_clock::now() < end)
            msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
    }
};

struct ScriptTest : testing::Test {
    thread_t thread;
    msgnode_t node;
    fs::path dir;
    Capture capture;
    Client* client = nullptr;

    void SetUp() override
    {
        context_acquire();
        thread_init(thread);
        msgnode_init(node);
        dir = fs::temp_directory_path() / ("qx_script_" + std::to_string(getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::create_directories(dir);
        client = new Client();
        // As in the program: the exit signals are blocked before the script thread starts, and the
        // interpreter is started by that thread.
        const sigset_t exit_signals = exit_signal_set();
        pthread_sigmask(SIG_BLOCK, &exit_signals, nullptr);
        ASSERT_EQ(workerthread_start(WORKERTHREAD_Script, thread, node, &pythonthread_run, msgnode_id(client->node)),
                  &node);
        ASSERT_TRUE(qx::PythonInterp(false).isOpen());
    }
    void TearDown() override
    {
        // As the program ends: the marker, then a stop now and then for a script still running (a
        // test that failed before its run ended). A thread that still runs keeps what it uses.
        if (thread_is_running(thread))
            msg_send_eom(msgnode_id(node));
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (thread_is_running(thread) && std::chrono::steady_clock::now() < end) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            if (thread_is_running(thread))
                qx::PythonInterp(false).stop();
        }
        if (thread_is_running(thread)) {
            ADD_FAILURE() << "the script thread has not ended";
            std::fflush(nullptr);
            std::_Exit(1);
        }
        EXPECT_TRUE(thread_join(thread, 60, TIMEUNIT_Seconds));
        const sigset_t exit_signals = exit_signal_set();
        pthread_sigmask(SIG_UNBLOCK, &exit_signals, nullptr);
        delete client;
        msgnode_free(node);
        fs::remove_all(dir);
        context_release();
    }
    std::string script(const std::string& name, const std::string& text)
    {
        const fs::path file = dir / name;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << text;
        return file.string();
    }
    // A test script kept beside this test (tests/app/scripts/).
    static std::string kept(const std::string& name)
    {
        return std::string(QX_TEST_SOURCE_DIR) + "/tests/app/scripts/" + name;
    }
    std::string read(const std::string& name)
    {
        std::ifstream in(dir / name);
        std::stringstream s;
        s << in.rdbuf();
        return s.str();
    }
    uint32_t id() const { return msgnode_id(node); }
    // Dispatches until the condition holds; the bound (a minute) only guards against a hang.
    static bool until(const std::function<bool()>& done)
    {
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1); !done();) {
            if (std::chrono::steady_clock::now() > end)
                return false;
            msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
        }
        return true;
    }
    bool exists(const std::string& name) const { return fs::exists(dir / name); }
    std::string path(const std::string& name) const { return (dir / name).string(); }
    // The window's Stop, from a thread of its own.
    static void stopScript()
    {
        std::thread([] { qx::PythonInterp(false).stop(); }).join();
    }
};

TEST_F(ScriptTest, ScriptsRunInTheOrderSentAndEachIsAnsweredByItsOutcome)
{
    const std::string out = (dir / "order.txt").string();
    for (const char* name : {"one", "two", "three"})
        script(std::string(name) + ".py", "open(r'" + out + "', 'a').write('" + name + " ')\n");
    ASSERT_TRUE(client->run(id(), 1, (dir / "one.py").string()));
    ASSERT_TRUE(client->run(id(), 2, kept("fails.py")));
    ASSERT_TRUE(client->run(id(), 3, (dir / "two.py").string()));
    ASSERT_TRUE(client->run(id(), 4, kept("exits.py")));
    ASSERT_TRUE(client->run(id(), 5, (dir / "three.py").string()));
    ASSERT_TRUE(client->run(id(), 6, (dir / "missing.py").string()));
    client->waitFor(6);
    ASSERT_EQ(client->replies.size(), 6u);
    const bool expected[] = {true, false, true, false, true, false};
    for (uint32_t i = 0; i < 6; ++i) {
        EXPECT_EQ(client->replies[i].user_id, i + 1);
        EXPECT_EQ(client->replies[i].ok, expected[i]) << "script " << i + 1;
    }
    EXPECT_EQ(read("order.txt"), "one two three ");
    EXPECT_TRUE(capture.has(LOGLEVEL_Error, "script failed, reported error:\nTraceback (most recent call last):"));
    EXPECT_TRUE(capture.has(LOGLEVEL_Error, "script failed, reported error:\n"));
    EXPECT_TRUE(capture.has(LOGLEVEL_Warning, "script exited"));
    bool traceback_whole = false;
    for (const std::string& text : capture.texts())
        traceback_whole |= text.rfind("script failed", 0) == 0 && text.find("ValueError: bad value") != std::string::npos;
    EXPECT_TRUE(traceback_whole);
}

TEST_F(ScriptTest, OutputReachesTheLogLineByLine)
{
    ASSERT_TRUE(client->run(id(), 1, kept("print.py")));
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_TRUE(client->replies[0].ok);
    std::vector<std::string> out;
    for (const std::string& text : capture.texts())
        if (text.size() <= 2)
            out.push_back(text);
    EXPECT_EQ(out, (std::vector<std::string>{"a", "b", "cd", "e", "f"}));
    EXPECT_TRUE(capture.has(LOGLEVEL_Error, "f"));  // the rest of stderr is logged when the script ends
}

TEST_F(ScriptTest, ParametersBecomeStrLocalsAndArgumentsFollowThePath)
{
    const std::string path = kept("params.py");
    ASSERT_TRUE(client->run(id(), 1, path, {"p", "q r"}, {"x", "1"}));
    // Nothing of one run is seen by the next.
    ASSERT_TRUE(client->run(id(), 2, kept("fresh.py")));
    client->waitFor(2);
    ASSERT_EQ(client->replies.size(), 2u);
    EXPECT_TRUE(client->replies[0].ok);
    EXPECT_TRUE(client->replies[1].ok);
    EXPECT_TRUE(capture.has(LOGLEVEL_Info, "script parameter [x]: \"1\""));
    EXPECT_TRUE(capture.has(LOGLEVEL_Info, "script argv[1]: q r"));
}

TEST_F(ScriptTest, ApphooksRoundTripRepliesAndEvents)
{
    ASSERT_TRUE(client->run(id(), 1, kept("round_trip.py"), {}, {"FOLDER", dir.string()}));
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_TRUE(client->replies[0].ok);
    EXPECT_EQ(client->commands, (std::vector<std::string>{"{\"n\": 5}"}));
    EXPECT_EQ(read("hooks.txt"), "[{\"echo\": {\"n\": 5}}, \"{\\\"event\\\": 1}\"]");
}

TEST_F(ScriptTest, StopEndsASpinningScriptAndTheQueueBehindItButNotTheNextRun)
{
    const fs::path flag = dir / "spinning";
    const std::string quick = kept("quick.py");
    ASSERT_TRUE(client->run(id(), 1, kept("spin.py"), {}, {"FOLDER", dir.string()}));
    ASSERT_TRUE(client->run(id(), 2, quick));
    ASSERT_TRUE(client->run(id(), 3, quick));
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         !fs::exists(flag) && std::chrono::steady_clock::now() < end;)  // a hang guard
        msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
    ASSERT_TRUE(fs::exists(flag));
    // The spinning script never ends by itself: three replies show that the stop ended it.
    std::thread([] { qx::PythonInterp(false).stop(); }).join();
    client->waitFor(3);
    ASSERT_EQ(client->replies.size(), 3u);
    for (const Reply& r : client->replies)
        EXPECT_FALSE(r.ok) << r.user_id;
    EXPECT_EQ(read("status.txt"), "False");
    ASSERT_TRUE(client->run(id(), 4, quick));
    client->waitFor(4);
    ASSERT_EQ(client->replies.size(), 4u);
    EXPECT_TRUE(client->replies[3].ok);
}

// The stop ends the script in its wait with one interrupt: its handler runs whole, no line after it
// runs, and the run fails, also when the wait was the script's last line. The flag is made inside the
// try, so a stop that comes before the script has reached its wait lands there too.
TEST_F(ScriptTest, StopReleasesAScriptWaitingForAReply)
{
    client->answer = false;
    ASSERT_TRUE(client->run(id(), 1, kept("wait_reply.py"), {}, {"FOLDER", dir.string()}));
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         !fs::exists(dir / "waiting") && std::chrono::steady_clock::now() < end;)  // a hang guard
        msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
    ASSERT_TRUE(fs::exists(dir / "waiting"));
    std::thread([] { qx::PythonInterp(false).stop(); }).join();
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_FALSE(client->replies[0].ok);
    EXPECT_FALSE(fs::exists(dir / "after"));
    EXPECT_EQ(read("handled.txt"), "12");
    ASSERT_EQ(client->held.size(), 1u);
    msgnode_nack(client->node, &client->held[0], nullptr);  // late: the script is gone
}

// A script runs on the interpreter's main thread and may change the signal handling of the whole
// program while it runs: the program's handlers for the exit signals, every disposition and the script
// thread's mask are back once it ends, so that the next script finds them as the first did.
TEST_F(ScriptTest, SignalHandlingAScriptChangesIsPutBackWhenItEnds)
{
    struct sigaction before[2] = {};
    sigaction(SIGINT, nullptr, &before[0]);
    sigaction(SIGTERM, nullptr, &before[1]);
    ASSERT_TRUE(client->run(id(), 1, kept("handlers.py")));
    ASSERT_TRUE(client->run(id(), 2, kept("after_handlers.py"), {}, {"FOLDER", dir.string()}));
    client->waitFor(2);
    ASSERT_EQ(client->replies.size(), 2u);
    EXPECT_TRUE(client->replies[0].ok);
    EXPECT_TRUE(client->replies[1].ok);
    EXPECT_EQ(read("after.txt"), "[1, 3, False, 'SIG_DFL', 'SIG_DFL', 'SIG_DFL']");
    struct sigaction after[2] = {};
    sigaction(SIGINT, nullptr, &after[0]);
    sigaction(SIGTERM, nullptr, &after[1]);
    EXPECT_EQ(after[0].sa_handler, before[0].sa_handler);
    EXPECT_EQ(after[1].sa_handler, before[1].sa_handler);
}

// A process's state letter from /proc ('Z' for one ended and not yet reaped); 0 when it is gone.
char process_state(int pid)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    std::string stat;
    std::getline(in, stat);
    const size_t name_end = stat.rfind(')');
    return name_end != std::string::npos && name_end + 2 < stat.size() ? stat[name_end + 2] : 0;
}

// Waits (a minute at most, a hang guard) until the program `pid` has ended: gone, or a zombie that
// nobody reaps when the script waited for it by the C call, which is then reaped here.
bool program_ended(int pid)
{
    for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
         process_state(pid) != 0 && process_state(pid) != 'Z' && std::chrono::steady_clock::now() < end;)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const char state = process_state(pid);
    if (state == 'Z')
        waitpid(pid, nullptr, 0);
    return state == 0 || state == 'Z';
}

// A stop ends a script wherever it waits, with one KeyboardInterrupt that its handler sees, and a
// program that the script was waiting for gets SIGTERM. Every wait here would last ten minutes.
TEST_F(ScriptTest, StopInterruptsAScriptWhereverItWaitsAndEndsTheProgramItWaitsFor)
{
    const std::string pid_file = (dir / "child.pid").string();
    struct Case {
        const char* how;
        const char* wait;
        bool has_child;
    };
    // GRANDCHILD is CHILD started by a shell that waits for it (the ': ' keeps it from becoming it).
    const Case cases[] = {
        {"time.sleep", "time.sleep(600)", false},
        {"subprocess.run", "subprocess.run(['sh', '-c', CHILD])", true},
        {"Popen.wait", "subprocess.Popen(['sh', '-c', CHILD]).wait()", true},
        {"os.system", "os.system(CHILD)", true},
        {"os.waitpid", "os.waitpid(os.posix_spawn('/bin/sh', ['sh', '-c', CHILD], os.environ), 0)", true},
        {"Popen.communicate", "subprocess.Popen(['sh', '-c', CHILD], stdout=subprocess.PIPE).communicate()", true},
        {"os.popen().read()", "os.popen(CHILD).read()", true},
        {"a line of os.popen", "for line in os.popen(CHILD):\n        pass", true},
        {"os.system's command", "os.system(GRANDCHILD)", true},
        {"the command of a shell", "subprocess.run(GRANDCHILD, shell=True, capture_output=True)", true},
        {"a socket read", "ends = socket.socketpair()\n    ends[0].recv(1)", false},
        {"a pipe read", "os.read(os.pipe()[0], 1)", false},
        {"input()", "sys.stdin = os.fdopen(os.pipe()[0])\n    input()", false},
        {"threading.Event.wait", "threading.Event().wait()", false},
        {"the lines of a Popen's output", "for line in subprocess.Popen(['sh', '-c', CHILD], stdout=subprocess.PIPE).stdout:\n        pass",
         true},
        {"a poll() loop", "p = subprocess.Popen(['sh', '-c', CHILD])\n    while p.poll() is None:\n        time.sleep(0.01)", true},
        {"os.wait", "subprocess.Popen(['sh', '-c', CHILD])\n    os.wait()", true},
        {"os.wait3", "subprocess.Popen(['sh', '-c', CHILD])\n    os.wait3(0)", true},
        {"os.wait4", "os.wait4(subprocess.Popen(['sh', '-c', CHILD]).pid, 0)", true},
        {"an asyncio subprocess's wait",
         "async def main():\n        p = await asyncio.create_subprocess_exec('sh', '-c', CHILD)\n        await p.wait()\n"
         "    asyncio.run(main())",
         true},
        {"an asyncio subprocess's communicate",
         "async def main():\n        p = await asyncio.create_subprocess_exec('sh', '-c', CHILD, stdout=asyncio.subprocess.PIPE)\n"
         "        await p.communicate()\n    asyncio.run(main())",
         true},
        // A stop that comes before the child watcher's thread waits (its start can be slow): the
        // watcher here waits only after the stop.
        {"an asyncio subprocess its watcher does not wait for yet",
         "class Late(asyncio.ThreadedChildWatcher):\n"
         "        def _do_waitpid(self, loop, pid, callback, args):\n"
         "            time.sleep(0.5)\n"
         "            try:\n"
         "                status = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n"
         "            except ChildProcessError:\n"
         "                status = 255\n"
         "            try:\n"
         "                loop.call_soon_threadsafe(callback, pid, status, *args)\n"
         "            except RuntimeError:\n"
         "                pass\n"
         "    async def main():\n"
         "        p = await asyncio.create_subprocess_exec('sh', '-c', CHILD)\n"
         "        await p.wait()\n"
         "    asyncio.set_child_watcher(Late())\n"
         "    try:\n"
         "        asyncio.run(main())\n"
         "    finally:\n"
         "        asyncio.set_child_watcher(None)",
         true},
    };
    // The child a script waits for writes its process id, then becomes the long sleep.
    auto child_started = [&] {
        const std::string text = read("child.pid");
        return !text.empty() && text.back() == '\n';
    };
    uint32_t runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        fs::remove(dir / "waiting");
        fs::remove(dir / "handled.txt");
        fs::remove(pid_file);
        // The flag is written inside the try: a stop as soon as it is seen is still caught.
        const std::string text = "import asyncio, os, socket, subprocess, sys, threading, time\n"
                                 "CHILD = 'echo $$ > " + pid_file + "; exec sleep 600'\n"
                                 "GRANDCHILD = \"sh -c '\" + CHILD + \"'; :\"\n"
                                 "try:\n"
                                 "    open(r'" + (dir / "waiting").string() + "', 'w').close()\n"
                                 "    " + c.wait + "\n"
                                 "except KeyboardInterrupt:\n"
                                 "    open(r'" + (dir / "handled.txt").string() + "', 'w').write('interrupted')\n"
                                 "    raise\n";
        ASSERT_TRUE(client->run(id(), ++runs, script("wait.py", text)));
        for (const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
             !(fs::exists(dir / "waiting") && (!c.has_child || child_started())) &&
             std::chrono::steady_clock::now() < end;)  // a hang guard
            msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
        ASSERT_TRUE(fs::exists(dir / "waiting"));
        std::thread([] { qx::PythonInterp(false).stop(); }).join();
        client->waitFor(runs);
        ASSERT_EQ(client->replies.size(), runs);
        EXPECT_FALSE(client->replies.back().ok);
        EXPECT_EQ(read("handled.txt"), "interrupted");
        // The traceback is the script's own: no frame of the program's hooks.
        for (const std::string& text : capture.texts())
            if (text.rfind("script failed", 0) == 0) {
                EXPECT_EQ(text.find("File \"<string>\""), std::string::npos) << text;
            }
        if (c.has_child) {
            const int pid = std::stoi(read("child.pid"));
            EXPECT_TRUE(program_ended(pid)) << "the child " << pid << " still runs";
        }
    }
}

// Inside asyncio.run a stop is Ctrl-C: the main task is cancelled, and a coroutine that never awaits
// sees it only as a request; the second stop raises the interrupt at once.
TEST_F(ScriptTest, AStopReachesAsyncioAsCtrlCAndASecondOneRaisesTheInterrupt)
{
    ASSERT_TRUE(client->run(id(), 1, kept("asyncio_blocking.py"), {}, {"FOLDER", dir.string()}));
    ASSERT_TRUE(until([&] { return exists("waiting"); }));
    stopScript();
    ASSERT_TRUE(until([&] { return exists("cancelled"); }));
    stopScript();
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_FALSE(client->replies[0].ok);
    EXPECT_EQ(read("handled.txt"), "interrupted");
}

// A stop ends an asyncio job that starts many programs at once wherever its loop is, asyncio's own
// callbacks included: one stop cancels the main task, and the run ends.
TEST_F(ScriptTest, OneStopEndsAnAsyncioJobStartingManyProgramsAtOnce)
{
    const int stops = 40;  // half with each SIGINT handling
    // With Python's own SIGINT handler, asyncio.run installs its own; with the program's (here its
    // default action), it does not. The job's watcher waits for its programs from the loop: the
    // default one's threads write to the loop's wakeup socket while asyncio.run closes it, a race of
    // asyncio's own that python3 has too and ThreadSanitizer reports (and the pidfd watcher of this
    // Python fails on a program its transport reaped first). asyncio's logger is off: it logs such a
    // program, and logging is for other tests.
    const std::string job = kept("job.py");
    int late = 0;
    for (int i = 0; i < stops; ++i) {
        const std::string started = path("started" + std::to_string(i)), cancelled = path("cancelled" + std::to_string(i));
        client->replies.clear();
        ASSERT_TRUE(client->run(id(), 1, job, {started, i % 2 ? "program" : "python", cancelled}));
        ASSERT_TRUE(until([&] { return fs::exists(started); }));
        // Spread over a round: in the starts, the waits and the loop's own callbacks.
        std::this_thread::sleep_for(std::chrono::milliseconds((i * 7) % 23));
        stopScript();
        if (!until([&] { return fs::exists(cancelled) || !client->replies.empty(); })) {
            ++late;  // the stop was lost: a second one ends the run
            stopScript();
        }
        client->waitFor(1);
        if (client->replies.empty())
            stopScript();  // an exit function waits for what a thread ended by the run left held
        client->waitFor(1);
        ASSERT_EQ(client->replies.size(), 1u) << "stop " << i;
        EXPECT_FALSE(client->replies[0].ok);
        EXPECT_TRUE(fs::exists(cancelled)) << "stop " << i;
    }
    EXPECT_EQ(late, 0) << "of " << stops << " stops";
}

// One interrupt per stop: the script's handler for it runs whole, and may still ask the program, whose
// reply comes; check_status tells it that it was stopped.
TEST_F(ScriptTest, AStoppedScriptsHandlerStillGetsItsReply)
{
    ASSERT_TRUE(client->run(id(), 1, kept("finally_asks.py"), {}, {"FOLDER", dir.string()}));
    ASSERT_TRUE(until([&] { return exists("waiting"); }));
    stopScript();
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_FALSE(client->replies[0].ok);
    EXPECT_EQ(read("handler.txt"), "('{\"echo\": {\"n\": 1}}', False)");
}

// A script that takes the stop signal for itself (its own handler, SIG_IGN, SIG_DFL) is still stopped:
// at its next bytecode, and SIG_DFL never ends the program.
TEST_F(ScriptTest, AScriptThatTakesTheStopSignalForItselfIsStillStopped)
{
    const char* handlers[] = {"lambda *args: None", "signal.SIG_IGN", "signal.SIG_DFL"};
    const char* loops[] = {"pass", "time.sleep(0.01)"};
    uint32_t runs = 0;
    for (const char* handler : handlers)
        for (const char* loop : loops) {
            SCOPED_TRACE(std::string(handler) + " / " + loop);
            fs::remove(dir / "waiting");
            fs::remove(dir / "handled.txt");
            ASSERT_TRUE(client->run(id(), ++runs, script("own.py", "import signal, time\n"
                                                                    "signal.signal(signal.SIGUSR2, " + std::string(handler) + ")\n"
                                                                    "try:\n"
                                                                    "    open(r'" + path("waiting") + "', 'w').close()\n"
                                                                    "    while True:\n"
                                                                    "        " + loop + "\n"
                                                                    "except KeyboardInterrupt:\n"
                                                                    "    open(r'" + path("handled.txt") + "', 'w').write('interrupted')\n"
                                                                    "    raise\n")));
            ASSERT_TRUE(until([&] { return exists("waiting"); }));
            stopScript();
            client->waitFor(runs);
            ASSERT_EQ(client->replies.size(), runs);
            EXPECT_FALSE(client->replies.back().ok);
            EXPECT_EQ(read("handled.txt"), "interrupted");
        }
}

// A stop that comes while a program starts ends that program once the start is over, so that no
// process id is lost between a start and its wait. The start is held in the child between the fork and
// the exec (a preexec_fn) until the stop was sent.
TEST_F(ScriptTest, AStopDuringAProgramsStartEndsThatProgram)
{
    struct Case {
        const char* how;
        const char* start;
    };
    const Case cases[] = {
        {"subprocess.run", "subprocess.run(['sleep', '600'], preexec_fn=held)"},
        {"Popen().wait()", "subprocess.Popen(['sleep', '600'], preexec_fn=held).wait()"},
        {"subprocess.call", "subprocess.call(['sleep', '600'], preexec_fn=held)"},
    };
    uint32_t runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        for (const char* name : {"child.pid", "go", "handled.txt"})
            fs::remove(dir / name);
        ASSERT_TRUE(client->run(id(), ++runs, script("start.py", "import os, subprocess, time\n"
                                                                  "def held():\n"
                                                                  "    open(r'" + path("child.pid") + "', 'w').write('%d\\n' % os.getpid())\n"
                                                                  "    deadline = time.monotonic() + 60\n"
                                                                  "    while not os.path.exists(r'" + path("go") + "') and time.monotonic() < deadline:\n"
                                                                  "        time.sleep(0.01)\n"
                                                                  "try:\n"
                                                                  "    " + std::string(c.start) + "\n"
                                                                  "except KeyboardInterrupt:\n"
                                                                  "    open(r'" + path("handled.txt") + "', 'w').write('interrupted')\n"
                                                                  "    raise\n")));
        ASSERT_TRUE(until([&] {
            const std::string text = read("child.pid");
            return !text.empty() && text.back() == '\n';
        }));
        stopScript();
        std::ofstream(dir / "go").close();
        client->waitFor(runs);
        ASSERT_EQ(client->replies.size(), runs);
        EXPECT_FALSE(client->replies.back().ok);
        EXPECT_EQ(read("handled.txt"), "interrupted");
        const int pid = std::stoi(read("child.pid"));
        EXPECT_TRUE(program_ended(pid)) << "the program " << pid << " still runs";
    }
}

// Stops that land anywhere in a loop of starts (one that fails at once, one that runs a program) leave
// the script thread's signal mask as it was: SIGINT and SIGTERM blocked, as in every thread of the
// program.
TEST_F(ScriptTest, StopsDuringStartsLeaveTheScriptThreadsMaskAsItWas)
{
    const char* loops[] = {
        "try:\n        os.posix_spawn('/nonexistent/program', ['program'], os.environ)\n    except OSError:\n        pass",
        "subprocess.run(['true'])",
    };
    const std::string mask = kept("thread_mask.py");
    uint32_t runs = 0;
    for (const char* loop : loops) {
        SCOPED_TRACE(loop);
        for (int stop = 0; stop < 10; ++stop) {
            fs::remove(dir / "looping");
            ASSERT_TRUE(client->run(id(), ++runs, script("loop.py", "import os, subprocess\n"
                                                                     "open(r'" + path("looping") + "', 'w').close()\n"
                                                                     "while True:\n"
                                                                     "    " + std::string(loop) + "\n")));
            ASSERT_TRUE(until([&] { return exists("looping"); }));
            std::this_thread::sleep_for(std::chrono::milliseconds(stop * 3));
            stopScript();
            client->waitFor(runs);
            ASSERT_EQ(client->replies.size(), runs);
            fs::remove(dir / "mask.txt");
            ASSERT_TRUE(client->run(id(), ++runs, mask, {}, {"FOLDER", dir.string()}));
            client->waitFor(runs);
            ASSERT_EQ(client->replies.size(), runs);
            EXPECT_EQ(read("mask.txt"), "0x4002") << "after stop " << stop;
        }
    }
}

// A process the script forks holds none of the program's files, whichever number it has now (one the
// program held when the run began, closed and opened again for another of its files since), and every
// file of the script, under a number the program held at the run's start too.
TEST_F(ScriptTest, AForkedChildHoldsTheScriptsFilesAndNoneOfTheProgramsUnderTheNumbersItHeld)
{
    const std::string folder = std::string(QX_TEST_SOURCE_DIR) + "/tests/app/scripts/";
    std::ofstream(path("a.txt")) << "a";
    std::ofstream(path("b.txt")) << "b";
    const int program = open(path("a.txt").c_str(), O_RDONLY | O_CLOEXEC);
    const int freed = open(path("b.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(program, 0);
    ASSERT_GE(freed, 0);
    ASSERT_TRUE(client->run(id(), 1, folder + "fork_holds.py", {},
                            {"FOLDER", dir.string(), "PROGRAM", std::to_string(program), "SCRIPT", std::to_string(freed)}));
    ASSERT_TRUE(until([&] { return exists("ready"); }));
    // The program lets go of both numbers and puts another file of its own under the first.
    close(freed);
    const int other = open(path("b.txt").c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(other, 0);
    ASSERT_EQ(dup3(other, program, O_CLOEXEC), program);
    close(other);
    std::ofstream(path("go"));
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_TRUE(client->replies[0].ok);
    EXPECT_EQ(read("child.txt"), "program False script True");
    close(program);
}

// A process the script forks ends when the script code it runs ends, as Python's own child does, and
// never goes back into the program: its exit code reaches the parent; its output goes to its own
// standard streams.
TEST_F(ScriptTest, AForkedChildEndsWithItsScriptCodesOutcome)
{
    struct Case {
        const char* how;
        const char* fork;
        const char* code;
        const char* exit_code;
        const char* output;  // besides the child's own print
    };
    const Case cases[] = {
        {"runs off the end", "os.fork()", "pass", "0", ""},
        {"sys.exit(3)", "os.fork()", "sys.exit(3)", "3", ""},
        {"raises", "os.fork()", "raise ValueError('child failure')", "1", "ValueError: child failure"},
        {"exits with a text", "os.fork()", "sys.exit('bye')", "1", "bye"},
        {"is interrupted", "os.fork()", "raise KeyboardInterrupt", "-2", "KeyboardInterrupt"},
        {"pty.fork", "pty.fork()[0]", "sys.exit(5)", "5", ""},
    };
    uint32_t runs = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        fs::remove(dir / "result.txt");
        fs::remove(dir / "output.txt");
        ASSERT_TRUE(client->run(id(), ++runs, script("fork.py", "import os, pty, sys, time\n"
                                                                 "pid = " + std::string(c.fork) + "\n"
                                                                 "if pid == 0:\n"
                                                                 "    fd = os.open(r'" + path("output.txt") + "', os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
                                                                 "    os.dup2(fd, 1)\n"
                                                                 "    os.dup2(fd, 2)\n"
                                                                 "    print('child speaks')\n"
                                                                 "    " + c.code + "\n"
                                                                 "else:\n"
                                                                 "    status = None\n"
                                                                 "    deadline = time.monotonic() + 60\n"  // a hang guard
                                                                 "    while status is None and time.monotonic() < deadline:\n"
                                                                 "        done, code = os.waitpid(pid, os.WNOHANG)\n"
                                                                 "        status = code if done else None\n"
                                                                 "        time.sleep(0.01)\n"
                                                                 "    if status is None:\n"
                                                                 "        os.kill(pid, 9)\n"
                                                                 "        os.waitpid(pid, 0)\n"
                                                                 "    open(r'" + path("result.txt") + "', 'w').write('hung' if status is None else\n"
                                                                 "                                                  str(os.waitstatus_to_exitcode(status)))\n")));
        client->waitFor(runs);
        ASSERT_EQ(client->replies.size(), runs);
        EXPECT_TRUE(client->replies.back().ok);
        EXPECT_EQ(read("result.txt"), c.exit_code);
        const std::string output = read("output.txt");
        EXPECT_EQ(output.rfind("child speaks\n", 0), 0u) << output;
        EXPECT_NE(output.find(c.output), std::string::npos) << output;
    }
}

// apphooks from a thread of the script: what talks to the program raises RuntimeError at once (only the
// script's own thread gets the replies and events), output and check_status work; after the script has
// ended, check_status is False and the rest still raises, so that no thread of it waits or spins.
TEST_F(ScriptTest, ApphooksFromAScriptsThreadsAnswerAtOnce)
{
    ASSERT_TRUE(client->run(id(), 1, kept("thread_apphooks.py"), {}, {"FOLDER", dir.string()}));
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_TRUE(client->replies[0].ok);
    const std::string refused = " works only on the thread that runs the script'";
    EXPECT_EQ(read("threads.txt"), "[('check_status', True), ('recv_event', 'apphooks.recv_event" + refused +
                                       "), ('recv_reply', 'apphooks.recv_reply" + refused +
                                       "), ('send_request', 'apphooks.send_request" + refused + ")]");
    EXPECT_TRUE(capture.has(LOGLEVEL_Info, "printed from a thread"));
}

// At the end of a run, whatever way it ends, the program does what Python does at its exit: the
// script's non-daemon threads are waited for, then its exit functions run (multiprocessing's among
// them, which end a pool left open). Its daemon threads run no more of its code, however they catch
// what ends them, and the next script finds none of those that let it end them.
TEST_F(ScriptTest, ARunEndsAsPythonEndsItsThreadsAndExitFunctions)
{
    const std::string folder = std::string(QX_TEST_SOURCE_DIR) + "/tests/app/scripts/";
    struct Case {
        const char* ending;
        bool ok;
    };
    const Case cases[] = {{"end", true}, {"exception", false}, {"exit", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.ending);
        fs::remove(dir / "notes.txt");
        fs::remove(dir / "ticks.txt");
        client->replies.clear();
        ASSERT_TRUE(client->run(id(), 1, folder + "ending.py", {}, {"ENDING", c.ending, "FOLDER", dir.string()}));
        // The poller ends at its next line, once its sleep is over.
        ASSERT_TRUE(client->run(id(), 2, folder + "threads_gone.py", {}, {"NAME", "poller"}));
        client->waitFor(2);
        ASSERT_EQ(client->replies.size(), 2u);
        EXPECT_EQ(client->replies[0].ok, c.ok);
        EXPECT_TRUE(client->replies[1].ok);
        EXPECT_EQ(read("notes.txt"), "thread exit ");
        // The pool's workers were ended and reaped by multiprocessing's own exit function.
        std::istringstream workers(read("workers.txt"));
        for (int pid = 0; workers >> pid;)
            EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << pid;
        // The daemon ticker has stopped: its file no longer grows.
        const std::string ticks = read("ticks.txt");
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        EXPECT_EQ(read("ticks.txt"), ticks);
    }
}

// The line that tells how a run ended comes once it has ended: after its threads' and its exit
// functions' output. An exit function's traceback shows the script's frames only, as python3 shows it.
TEST_F(ScriptTest, TheOutcomeIsLoggedOnceTheRunHasEnded)
{
    ASSERT_TRUE(client->run(id(), 1, kept("ends.py")));
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_TRUE(client->replies[0].ok);
    const std::vector<std::string> texts = capture.texts();
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < texts.size(); ++i)
            if (texts[i].rfind(prefix, 0) == 0)
                return int(i);
        return -1;
    };
    const int thread = at("thread done"), failed = at("Exception ignored in atexit callback: <function failing"),
              frame = at("  File \"" + kept("ends.py") + "\", line 6, in failing"), error = at("ValueError: exit failed"),
              exit = at("exit done"), completed = at("script completed");
    EXPECT_TRUE(thread >= 0 && thread < failed && failed < frame && frame < error && error < exit && exit < completed)
        << thread << " " << failed << " " << frame << " " << error << " " << exit << " " << completed;
    EXPECT_EQ(completed, int(texts.size()) - 1);
    for (const std::string& text : texts)
        EXPECT_EQ(text.find("script_run.py"), std::string::npos) << text;
}

// The program's SIGTERM reaches a script's own handler for it, as it would reach python3; a script
// that set none, or set it ignored or to its default, is not touched by it.
TEST_F(ScriptTest, TheProgramsSigtermCallsTheScriptsOwnHandler)
{
    struct Case {
        const char* what;
        const char* set;
        bool called;
    };
    const Case cases[] = {
        {"a handler", "signal.signal(signal.SIGTERM, handler)\n", true},
        {"none", "", false},
        {"ignored", "signal.signal(signal.SIGTERM, signal.SIG_IGN)\n", false},
        {"the default", "signal.signal(signal.SIGTERM, signal.SIG_DFL)\n", false},
    };
    uint32_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string waiting = path("waiting" + std::to_string(sent)), called = path("called" + std::to_string(sent));
        const std::string name = "term" + std::to_string(sent) + ".py";
        ASSERT_TRUE(client->run(id(), ++sent, script(name, "import signal, sys, time\n"
                                                           "def handler(number, frame):\n"
                                                           "    open(r'" + called + "', 'w').write(str(number))\n"
                                                           "    sys.exit(0)\n" +
                                                           c.set + "open(r'" + waiting + "', 'w').close()\n"
                                                           "time.sleep(600)\n")));
        ASSERT_TRUE(until([&] { return fs::exists(waiting); }));
        std::thread([] { qx::PythonInterp(false).passSignal(SIGTERM); }).join();
        if (!c.called) {
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            stopScript();
        }
        client->waitFor(sent);
        ASSERT_EQ(client->replies.size(), sent);
        EXPECT_FALSE(client->replies.back().ok);  // sys.exit, or the stop's interrupt
        EXPECT_EQ(fs::exists(called), c.called);
        if (c.called) {
            EXPECT_EQ(read("called" + std::to_string(sent - 1)), std::to_string(SIGTERM));
        }
    }
    int exited = 0;
    for (const std::string& text : capture.texts()) {
        exited += text == "script exited";
        EXPECT_EQ(text.find("race condition"), std::string::npos) << text;
    }
    EXPECT_EQ(exited, 1);  // the handler's sys.exit; the others were stopped
}

// A daemon thread ended inside the library's code, here in a queue's put holding its lock, gives the
// lock back on its way out: the next script puts into the same queue.
TEST_F(ScriptTest, ADaemonThreadEndedInsideTheLibraryLeavesNoLockHeld)
{
    ASSERT_TRUE(client->run(id(), 1, kept("slow_put.py"), {}, {"FOLDER", dir.string()}));
    ASSERT_TRUE(client->run(id(), 2, kept("put_next.py"), {}, {"FOLDER", dir.string()}));
    client->waitFor(2);
    ASSERT_EQ(client->replies.size(), 2u);
    EXPECT_TRUE(client->replies[0].ok);
    EXPECT_TRUE(client->replies[1].ok);
    EXPECT_EQ(read("next.txt"), "put");
}

// The descriptors this process holds.
size_t descriptors()
{
    size_t n = 0;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
        n += entry.path().filename() != "." ? 1 : 0;
    return n;
}

// A daemon thread that logs in a loop is inside logging's code, holding its locks, at almost any moment
// its run ends: it stops at its next line of the script's own code, so the next script, which sets
// logging up and logs, finds every lock free, every time.
TEST_F(ScriptTest, ADaemonThreadThatLogsNeverLeavesLoggingsLocksHeld)
{
    const std::string poller = kept("poller.py");
    const std::string configures = kept("configures.py");
    uint32_t sent = 0;
    for (int i = 0; i < 100; ++i) {
        ASSERT_TRUE(client->run(id(), ++sent, poller));
        ASSERT_TRUE(client->run(id(), ++sent, configures));
        client->waitFor(sent);  // a minute: a hang guard
        ASSERT_EQ(client->replies.size(), sent) << "round " << i;
    }
    for (const Reply& reply : client->replies)
        EXPECT_TRUE(reply.ok);
}

// What a run left open in its threads is closed with it, as a process's end closes it: the same script
// again binds the same port and takes the same file locks, and the program's descriptors stay as many.
TEST_F(ScriptTest, WhatARunsThreadsHoldOpenIsClosedWithIt)
{
    const std::string holds = kept("holds.py");
    std::vector<size_t> counts;
    for (uint32_t sent = 1; sent <= 5; ++sent) {
        ASSERT_TRUE(client->run(id(), sent, holds, {}, {"FOLDER", dir.string()}));
        client->waitFor(sent);
        ASSERT_EQ(client->replies.size(), sent);
        EXPECT_TRUE(client->replies.back().ok) << "run " << sent;
        counts.push_back(descriptors());
    }
    // What a run's threads held is closed at a later run's end, once they have ended: as many at every
    // run's end from the third on.
    EXPECT_EQ(counts[4], counts[3]);
    EXPECT_EQ(counts[3], counts[2]);
}

// Threads of ended runs that close sockets and pipes while each run's end puts placeholders on, or
// closes, what they hold: a file the program opens meanwhile is never taken from it, whichever number it
// gets (the churning threads free the same low numbers over and over).
TEST_F(ScriptTest, ARunsEndNeverTakesANumberItsThreadsJustClosedFromTheProgram)
{
    const std::string folder = std::string(QX_TEST_SOURCE_DIR) + "/tests/app/scripts/";
    const std::string own = path("program.txt");
    std::ofstream(own) << "the program's";
    struct stat want = {};
    ASSERT_EQ(stat(own.c_str(), &want), 0);
    std::atomic<bool> done{false};
    std::atomic<int> wrong{0};
    std::atomic<long> looks{0};
    std::thread program([&] {
        while (!done) {
            const int fd = open(own.c_str(), O_RDONLY | O_CLOEXEC);
            struct stat got = {};
            bool right = fd >= 0 && fstat(fd, &got) == 0 && got.st_ino == want.st_ino;
            std::this_thread::yield();
            right = right && fstat(fd, &got) == 0 && got.st_dev == want.st_dev && got.st_ino == want.st_ino;
            right = close(fd) == 0 && right;
            wrong += !right;
            ++looks;
        }
    });
    constexpr uint32_t k_runs = 30;
    for (uint32_t sent = 1; sent <= k_runs; ++sent)
        ASSERT_TRUE(client->run(id(), sent, folder + "churn.py", {}, {"COUNT", "4000"}));
    ASSERT_TRUE(client->run(id(), k_runs + 1, folder + "threads_gone.py", {}, {"NAME", "churn"}));
    client->waitFor(k_runs + 1);
    done = true;
    program.join();
    ASSERT_EQ(client->replies.size(), k_runs + 1);
    for (const Reply& reply : client->replies)
        EXPECT_TRUE(reply.ok);
    EXPECT_EQ(wrong.load(), 0) << "of " << looks.load() << " opens of the program's file";
}

// A stop reaches the threads a run waits for as it reaches the script: KeyboardInterrupt at their
// next line; a second stop ends the wait for a thread that takes it, and the log names the thread.
TEST_F(ScriptTest, AStopReachesTheThreadsARunWaitsForAndASecondOneEndsTheWait)
{
    const std::string folder = std::string(QX_TEST_SOURCE_DIR) + "/tests/app/scripts/";
    ASSERT_TRUE(client->run(id(), 1, folder + "polite_and_stubborn.py", {}, {"FOLDER", dir.string()}));
    ASSERT_TRUE(until([&] { return exists("waiting"); }));
    stopScript();
    ASSERT_TRUE(until([&] { return exists("polite.txt") && exists("stubborn.txt"); }));
    EXPECT_TRUE(client->replies.empty());  // the stubborn thread is still waited for
    stopScript();
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_TRUE(capture.has(LOGLEVEL_Warning, "a thread of the script was still running at its end: stubborn"));
}

// One stop ends a run whose threads run the script's code (workers that sleep and print, busy ones,
// daemon ones among them), whenever it comes: no line of a run is printed once the next has begun.
TEST_F(ScriptTest, AStoppedRunHasNoThreadLeftRunningTheScriptsCode)
{
    const std::string folder = std::string(QX_TEST_SOURCE_DIR) + "/tests/app/scripts/";
    constexpr int k_runs = 30;
    std::vector<std::string> tags;
    for (int run = 0; run < k_runs; ++run) {
        const std::string tag = "run" + std::to_string(run) + ":";
        tags.push_back(tag);
        const bool workers = run % 2 == 0;
        SCOPED_TRACE(tag);
        ASSERT_TRUE(client->run(id(), uint32_t(run + 1), folder + (workers ? "stop_workers.py" : "stop_busy.py"), {},
                                {"TAG", tag}));
        // The stop comes at varied moments: as the threads start, or after some of their lines.
        const size_t lines = size_t(run / 2 % 4);
        auto printed = [&] {
            size_t seen = 0;
            bool started = false;
            for (const std::string& text : capture.texts()) {
                // (a line may share a log line with the threads', see Capture::contains)
                started = started || text.find(tag + " started") != std::string::npos;
                seen += text.rfind(tag + (workers ? " worker" : " busy"), 0) == 0;
            }
            return started && seen >= lines;
        };
        ASSERT_TRUE(until(printed));
        std::this_thread::sleep_for(std::chrono::milliseconds(run * 7 % 40));
        stopScript();
        client->waitFor(size_t(run + 1));
        ASSERT_EQ(client->replies.size(), size_t(run + 1));
        EXPECT_FALSE(client->replies.back().ok);
    }
    ASSERT_TRUE(client->run(id(), k_runs + 1, kept("last_run.py")));
    client->waitFor(k_runs + 1);
    ASSERT_EQ(client->replies.size(), size_t(k_runs + 1));
    // Each run's lines come before the next run's start; none comes after the last run's.
    const std::vector<std::string> texts = capture.texts();
    size_t run = 0;
    for (const std::string& text : texts) {
        if (text.rfind("starting script: ", 0) == 0)
            ++run;
        for (size_t earlier = 0; earlier + 1 < run && earlier < tags.size(); ++earlier)
            EXPECT_NE(text.rfind(tags[earlier], 0), 0u) << text << " (printed during run " << run << ")";
    }
    EXPECT_EQ(run, size_t(k_runs + 1));
}

// A stop's interrupt reaches the threads that run the script's code and not those the standard
// library started for its own use (a child watcher's waitpid, an executor's idle worker): those end
// quietly, as they go with python3's process, while no line of the script comes after its run's end.
TEST_F(ScriptTest, AStopLeavesTheLibrarysOwnThreadsQuietAndNoScriptLineAfterTheEnd)
{
    const std::string folder = std::string(QX_TEST_SOURCE_DIR) + "/tests/app/scripts/";
    struct Row {
        const char* script;
        const char* line;  // a line its threads print as they go
    };
    const Row rows[] = {{"stop_asyncio.py", " waited"}, {"stop_executor.py", " item"}, {"stop_workers.py", " worker"}};
    std::vector<std::string> tags;
    uint32_t sent = 0;
    for (const Row& row : rows)
        for (int moment = 0; moment < 4; ++moment) {
            const std::string tag = "quiet" + std::to_string(sent) + ":";
            tags.push_back(tag);
            SCOPED_TRACE(tag + row.script);
            ASSERT_TRUE(client->run(id(), ++sent, folder + row.script, {}, {"TAG", tag}));
            auto printed = [&] {
                bool started = false, going = moment == 0;
                for (const std::string& text : capture.texts()) {
                    started = started || text.find(tag + " started") != std::string::npos;
                    going = going || text.find(tag + row.line) != std::string::npos;
                }
                return started && going;
            };
            ASSERT_TRUE(until(printed));
            std::this_thread::sleep_for(std::chrono::milliseconds(moment * 60));
            stopScript();
            client->waitFor(sent);
            ASSERT_EQ(client->replies.size(), size_t(sent));
            EXPECT_FALSE(client->replies.back().ok);
        }
    ASSERT_TRUE(client->run(id(), ++sent, kept("print.py")));
    client->waitFor(sent);
    ASSERT_EQ(client->replies.size(), size_t(sent));
    size_t run = 0;
    for (const std::string& text : capture.texts()) {
        if (text.rfind("starting script: ", 0) == 0)
            ++run;
        for (size_t earlier = 0; earlier + 1 < run && earlier < tags.size(); ++earlier)
            EXPECT_EQ(text.find(tags[earlier]), std::string::npos) << text << " (printed during run " << run << ")";
        // Only the script's own threads (all named worker) may end with a traceback.
        const size_t at = text.find("Exception in thread ");
        if (at != std::string::npos) {
            EXPECT_EQ(text.compare(at + 20, 6, "worker"), 0) << text;
        }
    }
    EXPECT_EQ(run, size_t(sent));
}

// A run ends once its threads have unwound through the script's code: a quick cleanup's output comes
// before the run's outcome, and a thread still in its cleanup at the limit is named, and whatever it
// prints afterwards reaches no log.
TEST_F(ScriptTest, ARunEndsOnceItsThreadsHaveUnwoundAndNamesOneThatHasNot)
{
    const std::string folder = std::string(QX_TEST_SOURCE_DIR) + "/tests/app/scripts/";
    ASSERT_TRUE(client->run(id(), 1, folder + "ended_cleanup.py"));
    ASSERT_TRUE(client->run(id(), 2, folder + "threads_gone.py", {}, {"NAME", "slow"}));
    client->waitFor(2);
    ASSERT_EQ(client->replies.size(), 2u);
    EXPECT_TRUE(client->replies[0].ok);
    EXPECT_TRUE(client->replies[1].ok);
    const std::vector<std::string> texts = capture.texts();
    const auto quick = std::find(texts.begin(), texts.end(), "quick cleaned up");
    const auto named = std::find(texts.begin(), texts.end(), "a thread of the script still ran its code after its end: slow");
    const auto completed = std::find(texts.begin(), texts.end(), "script completed");
    EXPECT_LT(quick, named);
    EXPECT_LT(named, completed);
    EXPECT_EQ(std::find(texts.begin(), texts.end(), "slow cleaned up"), texts.end());
}

// The process's threads, descriptors, resident memory (kB) and unreaped children.
struct ProcessFigures {
    size_t threads = 0, descriptors = 0, memory_kb = 0, zombies = 0;
    static ProcessFigures now()
    {
        ProcessFigures f;
        for (const auto& entry : fs::directory_iterator("/proc/self/task"))
            f.threads += entry.is_directory();
        for (const auto& entry : fs::directory_iterator("/proc/self/fd"))
            f.descriptors += !entry.path().empty();
        std::ifstream statm("/proc/self/statm");
        size_t pages = 0, resident = 0;
        statm >> pages >> resident;
        f.memory_kb = resident * size_t(sysconf(_SC_PAGESIZE)) / 1024;
        for (const auto& entry : fs::directory_iterator("/proc")) {
            std::ifstream stat(entry.path() / "stat");
            std::string line;
            if (!std::getline(stat, line) || line.rfind(')') == std::string::npos)
                continue;
            std::istringstream rest(line.substr(line.rfind(')') + 1));
            char state = 0;
            int parent = 0;
            rest >> state >> parent;
            f.zombies += state == 'Z' && parent == getpid();
        }
        return f;
    }
    std::string text() const
    {
        return std::to_string(threads) + " threads, " + std::to_string(descriptors) + " descriptors, " +
               std::to_string(memory_kb / 1024) + " MB, " + std::to_string(zombies) + " unreaped children";
    }
};

// A day of a studio's scripts in one program: every kind, the stopped ones stopped at varied moments,
// each run starting as python3 starts; the process ends the day as it began it.
TEST_F(ScriptTest, ADayOfMixedRunsWithStopsLeavesTheProcessAsItWas)
{
    const std::string day = std::string(QX_TEST_SOURCE_DIR) + "/tests/app/scripts/day.py";
    const char* const kinds[] = {"workers", "signals", "faulthandler", "busy", "asyncio", "children", "server",
                                 "zone", "quick"};
    char zone[16] = {};
    const time_t epoch = 0;
    tm local = {};
    strftime(zone, sizeof zone, "%z", localtime_r(&epoch, &local));
    constexpr int k_rounds = 16;
    uint32_t sent = 0;
    size_t failed = 0;
    ProcessFigures start;
    for (int round = 0; round <= k_rounds; ++round) {
        if (round == 1)
            start = ProcessFigures::now();  // after a first round has loaded what every run loads
        for (const char* kind : kinds) {
            const std::string tag = "day" + std::to_string(sent) + ":";
            const bool stopped = std::strcmp(kind, "workers") == 0 || std::strcmp(kind, "busy") == 0;
            ASSERT_TRUE(client->run(id(), ++sent, day, {},
                                    {"KIND", kind, "TAG", tag, "ZONE", zone, "FOLDER", dir.string()}));
            if (stopped) {
                ASSERT_TRUE(until([&] { return capture.contains(LOGLEVEL_Info, tag + " started"); }));
                std::this_thread::sleep_for(std::chrono::milliseconds(sent * 37 % 700));
                stopScript();
            }
            client->waitFor(sent);
            ASSERT_EQ(client->replies.size(), sent);
            failed += client->replies.back().ok == stopped;
        }
    }
    ASSERT_TRUE(client->run(id(), ++sent, day, {}, {"KIND", "quick", "TAG", "last:", "ZONE", zone, "FOLDER", dir.string()}));
    client->waitFor(sent);
    const ProcessFigures end = ProcessFigures::now();
    std::printf("a day of %u runs: at its start %s; at its end %s\n", sent, start.text().c_str(), end.text().c_str());
    EXPECT_EQ(failed, 0u);  // each stopped run ended by its stop, every other one completed
    EXPECT_LE(end.threads, start.threads);
    EXPECT_LE(end.descriptors, start.descriptors);
    EXPECT_EQ(end.zombies, 0u);
    EXPECT_EQ(fs::file_size(dir / "dump.txt"), 0u);
    // Each run's lines come before the next run's start.
    size_t run = 0;
    for (const std::string& text : capture.texts()) {
        run += text.rfind("starting script: ", 0) == 0;
        const size_t colon = text.rfind("day", 0) == 0 ? text.find(':') : std::string::npos;
        if (colon != std::string::npos) {
            EXPECT_EQ(std::stoul(text.substr(3, colon - 3)) + 1, run) << text;
        }
    }
}

// The interval timers a script left armed go with its run, as with a python3 process: a later script,
// and the program, live on past the time they would have fired.
TEST_F(ScriptTest, ATimerAScriptLeftArmedNeverEndsTheProgram)
{
    struct Case {
        const char* timer;
        const char* arm;
    };
    const Case cases[] = {
        {"alarm", "signal.signal(signal.SIGALRM, lambda *a: None)\nsignal.alarm(1)\n"},
        {"alarm without a handler", "signal.alarm(1)\n"},
        {"a real ticker", "signal.signal(signal.SIGALRM, lambda *a: None)\nsignal.setitimer(signal.ITIMER_REAL, 0.2, 0.2)\n"},
        {"a profiler", "signal.signal(signal.SIGPROF, lambda *a: None)\nsignal.setitimer(signal.ITIMER_PROF, 0.2, 0.2)\n"},
        {"a virtual ticker", "signal.setitimer(signal.ITIMER_VIRTUAL, 0.2, 0.2)\n"},
    };
    // The next script outlives any of the timers: a second of wall time and a second of CPU time.
    const std::string outlive = kept("outlive.py");
    uint32_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.timer);
        ASSERT_TRUE(client->run(id(), ++sent, script("arm.py", std::string("import signal\n") + c.arm +
                                                                   "raise ValueError('failed before the timer was disarmed')\n")));
        ASSERT_TRUE(client->run(id(), ++sent, outlive));
        client->waitFor(sent);
        ASSERT_EQ(client->replies.size(), sent);
        EXPECT_FALSE(client->replies[sent - 2].ok);
        EXPECT_TRUE(client->replies[sent - 1].ok);
    }
    // Between runs too: the test thread waits past a timer armed by the last script.
    ASSERT_TRUE(client->run(id(), ++sent, kept("timer_last.py")));
    client->waitFor(sent);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_EQ(client->replies.size(), sent);
    EXPECT_TRUE(client->replies.back().ok);
}

// Whatever profiler or tracer a script leaves on, in its own thread, for its threads or in one of
// them, its run ends and the next one runs with none of them.
TEST_F(ScriptTest, ARunEndsWhateverProfilerOrTracerItLeftOn)
{
    struct Case {
        const char* what;
        const char* text;
        bool ok;
    };
    const Case cases[] = {
        {"cProfile enabled, then an error", "import cProfile\n"
                                            "cProfile.Profile().enable()\n"
                                            "def slow_step():\n"
                                            "    raise RuntimeError('step failed')\n"
                                            "slow_step()\n",
         false},
        {"sys.setprofile", "import sys\ncalls = []\nsys.setprofile(lambda frame, event, arg: calls.append(event))\n", true},
        {"sys.settrace", "import sys\n"
                         "lines = set()\n"
                         "def tracer(frame, event, arg):\n"
                         "    lines.add((frame.f_code.co_filename, frame.f_lineno))\n"
                         "    return tracer\n"
                         "sys.settrace(tracer)\n",
         true},
        {"threading's hooks", "import threading\n"
                              "calls = []\n"
                              "def hook(frame, event, arg):\n"
                              "    calls.append(event)\n"
                              "    return hook\n"
                              "threading.setprofile(hook)\n"
                              "threading.settrace(hook)\n"
                              "threading.Thread(target=sum, args=([1],)).start()\n",
         true},
        {"a daemon thread's own", "import sys, threading, time\n"
                                  "calls = []\n"
                                  "def hook(frame, event, arg):\n"
                                  "    calls.append(event)\n"
                                  "    return hook\n"
                                  "def poll():\n"
                                  "    sys.setprofile(hook)\n"
                                  "    sys.settrace(hook)\n"
                                  "    while True:\n"
                                  "        time.sleep(0.01)\n"
                                  "threading.Thread(target=poll, daemon=True).start()\n"
                                  "while not calls:\n"
                                  "    time.sleep(0.01)\n",
         true},
        {"tracemalloc", "import tracemalloc\ntracemalloc.start(25)\n", true},
    };
    // The next script finds none of them, and its own profiler works.
    const std::string check = kept("no_tracer.py");
    uint32_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string name = "hooks" + std::to_string(sent) + ".py";
        ASSERT_TRUE(client->run(id(), ++sent, script(name, c.text)));
        ASSERT_TRUE(client->run(id(), ++sent, check));
        client->waitFor(sent);
        ASSERT_EQ(client->replies.size(), sent);
        EXPECT_EQ(client->replies[sent - 2].ok, c.ok);
        EXPECT_TRUE(client->replies[sent - 1].ok);
    }
}

// What a script changes of the process and of the interpreter is put back when its run ends, whatever
// way it ends: the next script finds it as the first one did. Each case is a change and the check
// that the next run sees none of it.
TEST_F(ScriptTest, NothingAScriptChangesOfTheProcessIsSeenByTheNext)
{
    struct Case {
        std::string what;
        std::string change;
        std::string check;  // an expression, True when the change is not seen
    };
    const Case cases[] = {
        {"umask", "os.umask(0o077)", "os.umask(0o022) == BEFORE['umask']"},
        {"working folder", "os.chdir('/')", "os.getcwd() == BEFORE['cwd']"},
        {"environment", "os.environ['QX_SCRIPT_TOKEN'] = '1'; os.environ.pop('HOME', None)",
         "'QX_SCRIPT_TOKEN' not in os.environ and os.environ.get('HOME') == BEFORE['home']"},
        {"excepthook", "sys.excepthook = lambda *a: None", "sys.excepthook is sys.__excepthook__"},
        {"displayhook", "sys.displayhook = lambda *a: None", "sys.displayhook is sys.__displayhook__"},
        {"recursion limit", "sys.setrecursionlimit(50000)", "sys.getrecursionlimit() == BEFORE['recursion']"},
        {"socket timeout", "import socket; socket.setdefaulttimeout(3)", "__import__('socket').getdefaulttimeout() is None"},
        {"warnings filters", "import warnings; warnings.simplefilter('error')",
         "__import__('warnings').filters == BEFORE['warnings']"},
        {"logging", "import logging; logging.basicConfig(level=logging.DEBUG)",
         "not __import__('logging').root.handlers and __import__('logging').root.level == 30"},
        {"builtins", "import builtins; builtins.open = None; builtins.extra = 1",
         "not hasattr(__import__('builtins'), 'extra') and open is BEFORE['open']"},
        {"threading excepthook", "import threading; threading.excepthook = None",
         "__import__('threading').excepthook is __import__('threading').__excepthook__"},
        // What python3 would have ended with its own process.
        {"signal handlers",
         "signal.signal(signal.SIGINT, lambda *a: None); signal.signal(signal.SIGTERM, lambda *a: None)\n"
         "signal.signal(signal.SIGHUP, signal.SIG_IGN)",
         "signal.getsignal(signal.SIGINT) is signal.default_int_handler and signal.getsignal(signal.SIGTERM) == signal.SIG_DFL"
         " and signal.getsignal(signal.SIGHUP) == signal.SIG_DFL and signal.getsignal(signal.SIGPIPE) == signal.SIG_IGN"
         " and signal.signal(signal.SIGINT, signal.signal(signal.SIGINT, print)) is print"},
        {"time zone", "os.environ['TZ'] = 'Asia/Tokyo' if PROGRAM['zone'] != '+0900' else 'UTC'; time.tzset()",
         "time.strftime('%z', time.localtime(0)) == PROGRAM['zone']"},
        {"fault handler",
         "import faulthandler; f = open(r'" + path("dump.txt") + "', 'w')\n"
         "faulthandler.dump_traceback_later(0.2, file=f); faulthandler.enable(file=f)",
         "not __import__('faulthandler').is_enabled() and [open(r'" + path("victim.txt") + "', 'w'), time.sleep(0.4)]"
         " and os.path.getsize(r'" + path("victim.txt") + "') == 0"},
        {"CPUs and priority",
         "os.sched_setaffinity(0, {min(os.sched_getaffinity(0))}); os.sched_setaffinity(os.getpid(), {max(os.sched_getaffinity(0))})\n"
         "os.nice(3); os.setpriority(os.PRIO_PROCESS, os.getpid(), 5)",
         "len(os.sched_getaffinity(0)) == len(os.sched_getaffinity(os.getpid())) == PROGRAM['cpus'] and"
         " (not PROGRAM['renice'] or os.getpriority(os.PRIO_PROCESS, 0) == os.getpriority(os.PRIO_PROCESS, os.getpid()) == 0)"},
        {"C environment", "os.putenv('QX_C_ONLY', '1'); os.unsetenv('HOME')",
         "subprocess.run(['sh', '-c', 'echo ${QX_C_ONLY-none} ${HOME:+home}'], capture_output=True, text=True).stdout"
         " == 'none home\\n'"},
        {"children not waited for", "subprocess.Popen(['true']); os.fork() or os._exit(0)", "True"},
        {"process group",
         "try:\n    os.setpgrp()\nexcept PermissionError as e:\n    assert 'inside the program' in str(e) and e.errno == 1, e\n"
         "else:\n    raise AssertionError('moved')\n"
         "for call in (os.setsid, lambda: os.setpgid(0, 0)):\n    try:\n        call()\n"
         "    except PermissionError:\n        pass\n    else:\n        raise AssertionError('moved')\n"
         "assert subprocess.run(['true'], preexec_fn=os.setsid).returncode == 0",
         "os.getpgrp() == PROGRAM['group']"},
        {"event loop", "import asyncio; asyncio.get_event_loop_policy().mark = 1; asyncio.set_event_loop(asyncio.new_event_loop())",
         "not hasattr(__import__('asyncio').get_event_loop_policy(), 'mark')"
         " and __import__('asyncio').get_event_loop_policy()._local._loop is None"},
        {"interpreter hooks",
         "import codecs, gc, threading; gc.callbacks.append(lambda *a: None); sys.set_asyncgen_hooks(firstiter=lambda g: None)\n"
         "codecs.register(lambda name: codecs.lookup('utf-8') if name == 'qx_run_codec' else None)\n"
         "assert codecs.lookup('qx_run_codec')\n"
         "sys.setdlopenflags(os.RTLD_LAZY | os.RTLD_GLOBAL); threading.stack_size(1 << 20)",
         "not __import__('gc').callbacks and sys.get_asyncgen_hooks() == (None, None) and sys.getdlopenflags() == os.RTLD_NOW"
         " and __import__('threading').stack_size() == 0 and unknown_codec('qx_run_codec')"},
        {"serving loop",
         "import http.server; server = http.server.HTTPServer(('127.0.0.1', 0), http.server.BaseHTTPRequestHandler)\n"
         "import threading; threading.Thread(target=server.serve_forever, name='serving', daemon=True).start()",
         "any(time.sleep(0.01) or 'serving' not in [t.name for t in __import__('threading').enumerate()] for _ in range(4000))"},
        {"audit hook", "sys.addaudithook(lambda *a: None)", "True"},
    };
    char zone[16] = {};
    const time_t epoch = 0;
    tm local = {};
    strftime(zone, sizeof zone, "%z", localtime_r(&epoch, &local));
    cpu_set_t cpus;
    CPU_ZERO(&cpus);
    ASSERT_EQ(sched_getaffinity(0, sizeof cpus, &cpus), 0);
    // Whether this machine lets a thread raise its priority again (CAP_SYS_NICE, or RLIMIT_NICE).
    bool renice = false;
    std::thread([&] { renice = nice(1) == 1 && setpriority(PRIO_PROCESS, 0, 0) == 0; }).join();
    ASSERT_EQ(getpriority(PRIO_PROCESS, 0), 0);
    struct sigaction handlers[3] = {};
    const int handled[3] = {SIGINT, SIGTERM, SIGHUP};
    for (int i = 0; i < 3; ++i)
        sigaction(handled[i], nullptr, &handlers[i]);
    const std::string before = "import os, signal, subprocess, sys, time, warnings\n"
                               "BEFORE = dict(umask=os.umask(0o022), cwd=os.getcwd(), home=os.environ.get('HOME'),\n"
                               "              recursion=sys.getrecursionlimit(), warnings=list(warnings.filters), open=open)\n"
                               "PROGRAM = dict(zone='" + std::string(zone) + "', cpus=" + std::to_string(CPU_COUNT(&cpus)) +
                               ", group=" + std::to_string(getpgrp()) +
                               ", renice=" + (renice ? "True" : "False") + ")\n"
                               "os.umask(BEFORE['umask'])\n"
                               "def unknown_codec(name):\n"
                               "    try:\n"
                               "        __import__('codecs').lookup(name)\n"
                               "    except LookupError:\n"
                               "        return True\n"
                               "    return False\n";
    uint32_t sent = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const char* ending : {"", "\nraise ValueError('failed')"}) {
            const std::string n = std::to_string(sent);
            ASSERT_TRUE(client->run(id(), ++sent, script("change" + n + ".py", before + "import os, sys\n" + c.change + ending + "\n")));
            ASSERT_TRUE(client->run(id(), ++sent, script("check" + n + ".py", before + "import os, sys\nassert " + c.check + "\n")));
        }
    }
    client->waitFor(sent);
    ASSERT_EQ(client->replies.size(), sent);
    for (uint32_t i = 0; i < sent; ++i)
        EXPECT_EQ(client->replies[i].ok, i % 4 != 2) << cases[i / 4].what << " reply " << i;
    // The program's own: its time zone, its handlers, no child left to reap.
    char zone_after[16] = {};
    strftime(zone_after, sizeof zone_after, "%z", localtime_r(&epoch, &local));
    EXPECT_STREQ(zone_after, zone);
    for (int i = 0; i < 3; ++i) {
        struct sigaction now = {};
        sigaction(handled[i], nullptr, &now);
        EXPECT_EQ(now.sa_handler, handlers[i].sa_handler) << handled[i];
    }
    EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);  // no child at all, ended or not
    size_t told = 0;
    for (const std::string& text : capture.texts())
        told += text.rfind("a script added an audit hook", 0) == 0;
    EXPECT_EQ(told, 1u);
    EXPECT_FALSE(capture.has(LOGLEVEL_Warning, "what the script changed of the interpreter was not all put back"));
}

// What a run sets of the C environment goes with it; what one of the program's threads sets meanwhile
// stays. While the run has its own time zone in force, nine hours from the program's, the program's
// own local times (its log lines, dates and names) stay in the program's zone.
TEST_F(ScriptTest, AVariableTheProgramSetsDuringARunStays)
{
    const int64_t start = time_now_us() / 1000000;
    timezoneinfo_t program_zone;
    time_zone_at(start, &program_zone);
    const std::string script_zone = program_zone.utc_offset == 9 * 3600 ? "XYZ0" : "XYZ-9";
    // The script asks the program once it has set its variables and its zone, and the program sets
    // its own and reads its times before it answers: the request and the reply order the two sides.
    client->answer = false;
    ASSERT_TRUE(client->run(id(), 1, kept("sets_zone.py"), {}, {"ZONE", script_zone}));
    ASSERT_TRUE(until([&] { return client->held.size() == 1; }));
    setenv("QX_PROGRAM_SET", "1", 1);
    // The script's zone is the process's now...
    const time_t now = time(nullptr);
    tm process_local = {};
    ASSERT_TRUE(localtime_r(&now, &process_local));
    EXPECT_NE(process_local.tm_gmtoff, program_zone.utc_offset);
    // ...and the program's times (a log line's among them) are still in its own.
    datetime_t program_now;
    datetime_init(program_now);
    datetime_now(program_now);
    const time_t shifted = time_t(datetime_timestamp(program_now, TIMEUNIT_Seconds) + program_zone.utc_offset);
    tm expected = {};
    ASSERT_TRUE(gmtime_r(&shifted, &expected));
    EXPECT_EQ(program_now.year, expected.tm_year + 1900);
    EXPECT_EQ(program_now.month, expected.tm_mon + 1);
    EXPECT_EQ(program_now.day, expected.tm_mday);
    EXPECT_EQ(program_now.hour, expected.tm_hour);
    EXPECT_EQ(program_now.minute, expected.tm_min);
    tm named;
    datetime_to_tm(program_now, &named);
    EXPECT_EQ(named.tm_gmtoff, program_zone.utc_offset);
    EXPECT_STREQ(named.tm_zone, program_zone.abbreviation);
    msgwriter_lock(client->writer);
    if (msg_t* reply = client->build(PYTHONMSG_APICommand, "{}"))
        msgnode_ack(client->node, &client->held[0], reply);
    msgwriter_unlock(client->writer);
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_TRUE(client->replies[0].ok);
    EXPECT_STREQ(getenv("QX_PROGRAM_SET"), "1");
    EXPECT_EQ(getenv("QX_SCRIPT_SET"), nullptr);
    EXPECT_EQ(getenv("QX_SCRIPT_SET_TOO"), nullptr);
    unsetenv("QX_PROGRAM_SET");
}

// Every start method of multiprocessing works in every run, with the idiom of setting it first, and
// a run's forkserver and resource tracker end with it; the pools, processes and executors a run leaves
// open leave none of their descriptors behind.
TEST_F(ScriptTest, EveryStartMethodWorksInEveryRunAndLeavesNothingBehind)
{
    uint32_t sent = 0;
    std::vector<size_t> counts;
    for (int round = 0; round < 3; ++round)
        for (const char* method : {"forkserver", "spawn", "fork"}) {
            SCOPED_TRACE(std::string(method) + " round " + std::to_string(round));
            const std::string out = path(std::string(method) + ".txt");
            fs::remove(out);
            ASSERT_TRUE(client->run(id(), ++sent, script(std::string(method) + ".py",
                "import concurrent.futures, multiprocessing, sys\n"
                "def square(x):\n"
                "    return x * x\n"
                "if __name__ == '__main__':\n"
                "    multiprocessing.set_start_method('" + std::string(method) + "')\n"
                "    with multiprocessing.Pool(2) as pool:\n"
                "        squares = pool.map(square, range(4))\n"
                "    left = multiprocessing.Pool(1)\n"
                "    process = multiprocessing.Process(target=square, args=(2,))\n"
                "    process.start()\n"
                "    executor = concurrent.futures.ProcessPoolExecutor(1)\n"
                "    squares.append(executor.submit(square, 5).result())\n"
                "    pids = [getattr(sys.modules.get('multiprocessing.forkserver'), '_forkserver', None),\n"
                "            getattr(sys.modules.get('multiprocessing.resource_tracker'), '_resource_tracker', None)]\n"
                "    pids = [p._forkserver_pid if hasattr(p, '_forkserver_pid') else p._pid for p in pids if p]\n"
                "    open(r'" + out + "', 'w').write(repr(squares) + '\\n' + ' '.join(str(p) for p in pids if p))\n")));
            client->waitFor(sent);
            ASSERT_EQ(client->replies.size(), sent);
            EXPECT_TRUE(client->replies.back().ok);
            std::istringstream written(read(std::string(method) + ".txt"));
            std::string squares;
            std::getline(written, squares);
            EXPECT_EQ(squares, "[0, 1, 4, 9, 25]");
            for (int pid = 0; written >> pid;)
                EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid))) << "process " << pid << " outlived its run";
            // Two more runs: a number no object owns is closed two runs' ends after its own.
            for (int settle = 0; settle < 2; ++settle)
                ASSERT_TRUE(client->run(id(), ++sent, kept("settle.py")));
            client->waitFor(sent);
            ASSERT_EQ(client->replies.size(), sent);
            counts.push_back(descriptors());
        }
    for (size_t i = 3; i < counts.size(); ++i)
        EXPECT_EQ(counts[i], counts[i - 3]) << "run " << i;
}

// What the standard library keeps for the process is as a new python3 has it in every run: each case
// is a change a script makes and the check that the next run sees none of it.
TEST_F(ScriptTest, TheStandardLibraryStartsFreshInEveryRun)
{
    struct Case {
        const char* what;
        const char* change;
        const char* check;  // an expression, True when the change is not seen
    };
    const Case cases[] = {
        {"the collector", "import gc; gc.disable(); gc.set_threshold(1, 1, 1)",
         "__import__('gc').isenabled() and __import__('gc').get_threshold() == (700, 10, 10)"},
        {"decimal's context", "import decimal; decimal.getcontext().prec = 5; decimal.DefaultContext.prec = 6",
         "__import__('decimal').getcontext().prec == 28 and __import__('decimal').DefaultContext.prec == 28"},
        {"memory tracing", "import tracemalloc; tracemalloc.start()", "not __import__('tracemalloc').is_tracing()"},
        {"the int-digit limit", "sys.set_int_max_str_digits(640)", "sys.get_int_max_str_digits() == 4300"},
        {"a module's function", "import json; json.dumps = None", "callable(__import__('json').dumps)"},
        {"the start method", "import multiprocessing; multiprocessing.set_start_method('spawn')",
         "__import__('multiprocessing').get_start_method(allow_none=True) is None"},
        {"a context variable", "import contextvars; sys.qx_var = contextvars.ContextVar('v'); sys.qx_var.set(1)",
         "sys.qx_var.get(None) is None"},
    };
    uint32_t sent = 0;
    for (const Case& c : cases) {
        const std::string n = std::to_string(sent + 1);
        ASSERT_TRUE(client->run(id(), ++sent, script("change" + n + ".py", std::string("import sys\n") + c.change + "\n")));
        ASSERT_TRUE(client->run(id(), ++sent, script("check" + n + ".py", std::string("import sys\nassert ") + c.check + "\n")));
    }
    client->waitFor(sent);
    ASSERT_EQ(client->replies.size(), sent);
    for (uint32_t i = 0; i < sent; ++i)
        EXPECT_TRUE(client->replies[i].ok) << cases[i / 2].what << (i % 2 ? " (check)" : " (change)");
}

// A standard module that each run imports afresh is let go with its run, however it registered itself
// with the process (logging and random at fork), and a fork hook a script registered goes with it: the
// next run's fork calls its own hook only, as a new python3 would. What a module that stays loaded
// registered stays: concurrent.futures' lock is taken across a later run's fork and made anew in the
// child, which a thread holding it at the fork would otherwise have left locked there for good.
TEST_F(ScriptTest, WhatARunImportedAndRegisteredGoesWithIt)
{
    const std::string old_hook = path("old_hook"), new_hook = path("new_hook");
    ASSERT_TRUE(client->run(id(), 1, kept("imports_futures.py")));
    ASSERT_TRUE(client->run(id(), 2, kept("registers.py"), {}, {"FOLDER", dir.string()}));
    ASSERT_TRUE(client->run(id(), 3, kept("forks_after.py"), {}, {"FOLDER", dir.string()}));
    client->waitFor(3);
    ASSERT_EQ(client->replies.size(), 3u);
    for (const Reply& reply : client->replies)
        EXPECT_TRUE(reply.ok);
    EXPECT_TRUE(fs::exists(new_hook));
    EXPECT_FALSE(fs::exists(old_hook));
}

// A script's failure reaches the log with its traceback whatever hooks it set, and those of an earlier
// script are not used either.
TEST_F(ScriptTest, AFailedScriptsTracebackReachesTheLogWhateverHookItSet)
{
    ASSERT_TRUE(client->run(id(), 1, kept("silenced_failure.py")));
    ASSERT_TRUE(client->run(id(), 2, kept("later.py")));
    client->waitFor(2);
    ASSERT_EQ(client->replies.size(), 2u);
    int tracebacks = 0;
    for (const std::string& text : capture.texts())
        if (text.rfind("script failed, reported error:\nTraceback (most recent call last):", 0) == 0 &&
            (text.find("ValueError: first failure") != std::string::npos ||
             text.find("KeyError: 'second failure'") != std::string::npos))
            ++tracebacks;
    EXPECT_EQ(tracebacks, 2);
}

// Only the modules found in the script's own folder (or one it put on sys.path) are dropped at its
// end, never those of another sys.path entry that lies below that folder, as a user's site-packages
// lies in the home folder a script is kept in. Here the entry is the program's "scripts" folder,
// which lies below the folder of the program (the test), where the script is.
TEST_F(ScriptTest, OnlyTheScriptsOwnModulesAreDropped)
{
    const fs::path program_dir = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string tag = "qx_" + std::to_string(getpid());
    const fs::path entry = program_dir / "scripts";
    const bool made = fs::create_directories(entry);
    const fs::path kept = entry / (tag + "_kept.py");
    const fs::path own = program_dir / (tag + "_own.py");
    const fs::path uses = program_dir / (tag + "_uses.py");
    std::ofstream(kept) << "import itertools\ncounter = itertools.count(1)\n";
    std::ofstream(own) << "value = 1\n";
    std::ofstream(uses) << "import importlib, sys\n"
                           "importlib.invalidate_caches()\n"
                           "import " << tag << "_kept as kept, " << tag << "_own\n"
                           "open(r'" << path("seen.txt") << "', 'a').write(str(next(kept.counter)))\n";
    ASSERT_TRUE(client->run(id(), 1, uses.string()));
    ASSERT_TRUE(client->run(id(), 2, uses.string()));
    ASSERT_TRUE(client->run(id(), 3, script("again.py", "import sys\n"
                                                         "open(r'" + path("again.txt") + "', 'w').write(repr(['" + tag + "_own' in sys.modules, '" + tag + "_kept' in sys.modules]))\n")));
    client->waitFor(3);
    fs::remove(kept);
    fs::remove(own);
    fs::remove(uses);
    if (made)
        fs::remove_all(entry);
    ASSERT_EQ(client->replies.size(), 3u);
    EXPECT_EQ(read("seen.txt"), "12");
    EXPECT_EQ(read("again.txt"), "[False, True]");
}

// A script's locale and resource limits are its own: it reads back what it set, and what it starts
// gets its limits (a forked child, a program), while the program keeps its own limits; both are back
// for the next script. Lowering a hard limit could not be undone in the program: it is lowered for the
// script only.
TEST_F(ScriptTest, AScriptsLocaleAndLimitsGoWithItsRun)
{
    rlimit files{}, core{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &files), 0);
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &core), 0);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur <= 40)
        GTEST_SKIP() << "the open files limit is too low to lower";
    const std::string before = "import json, locale, resource\n"
                               "R = resource\n"
                               "SEEN = dict(locale=locale.setlocale(locale.LC_ALL), files=R.getrlimit(R.RLIMIT_NOFILE),\n"
                               "            core=R.getrlimit(R.RLIMIT_CORE))\n";
    const std::string change =
        before +
        "import os, subprocess\n"
        "locale.setlocale(locale.LC_ALL, 'C.UTF-8')\n"
        "R.setrlimit(R.RLIMIT_NOFILE, (40, SEEN['files'][1]))\n"
        "old = R.prlimit(0, R.RLIMIT_CORE, (0, 0))\n"
        "def real(name):\n"
        "    line = [l for l in open('/proc/self/limits') if l.startswith(name)][0].split()\n"
        "    return line[-3:-1]\n"
        "def error(call):\n"
        "    try:\n"
        "        call()\n"
        "    except (ValueError, TypeError) as e:\n"
        "        return '%s: %s' % (type(e).__name__, e)\n"
        "pid = os.fork()\n"
        "if pid == 0:\n"
        "    os._exit(0 if R.getrlimit(R.RLIMIT_NOFILE)[0] == 40 and R.getrlimit(R.RLIMIT_CORE) == (0, 0) else 3)\n"
        "forked = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])\n"
        "out = dict(old=list(old), files=list(R.getrlimit(R.RLIMIT_NOFILE)), core=list(R.getrlimit(R.RLIMIT_CORE)),\n"
        "           own_core=list(R.prlimit(os.getpid(), R.RLIMIT_CORE)),\n"
        "           program=subprocess.run(['sh', '-c', 'ulimit -n; ulimit -Hc'], capture_output=True, text=True).stdout.split(),\n"
        "           preexec=subprocess.run(['sh', '-c', 'ulimit -n'], capture_output=True, text=True,\n"
        "                                  preexec_fn=lambda: R.setrlimit(R.RLIMIT_NOFILE, (20, 20))).stdout.split(),\n"
        "           forked=forked, real=real('Max open files') + real('Max core file size'),\n"
        "           errors=[error(lambda: R.setrlimit(R.RLIMIT_NOFILE, (50, 40))), error(lambda: R.setrlimit(99, (1, 1))),\n"
        "                   error(lambda: R.setrlimit(R.RLIMIT_NOFILE, (1, 2, 3))), error(lambda: R.getrlimit('x'))],\n"
        "           decimal=locale.localeconv()['decimal_point'], locale=locale.setlocale(locale.LC_ALL))\n"
        "json.dump(out, open(r'" + path("changed.json") + "', 'w'))\n";
    const std::string check = before + "json.dump(SEEN, open(r'" + path("next.json") + "', 'w'))\n";
    ASSERT_TRUE(client->run(id(), 1, script("before.py", check)));
    client->waitFor(1);
    const std::string first = read("next.json");
    ASSERT_TRUE(client->run(id(), 2, script("change.py", change)));
    ASSERT_TRUE(client->run(id(), 3, script("check.py", check)));
    client->waitFor(3);
    ASSERT_EQ(client->replies.size(), 3u);
    EXPECT_TRUE(client->replies[1].ok);
    auto number = [](rlim_t v) { return v == RLIM_INFINITY ? std::string("unlimited") : std::to_string(v); };
    const std::string hard = files.rlim_max == RLIM_INFINITY ? "-1" : std::to_string(files.rlim_max);
    const std::string changed = read("changed.json");
    const std::string expected =
        "{\"old\": [" + std::string(core.rlim_cur == RLIM_INFINITY ? "-1" : std::to_string(core.rlim_cur)) + ", " +
        (core.rlim_max == RLIM_INFINITY ? "-1" : std::to_string(core.rlim_max)) + "], \"files\": [40, " + hard +
        "], \"core\": [0, 0], \"own_core\": [0, 0], \"program\": [\"40\", \"0\"], \"preexec\": [\"20\"], "
        "\"forked\": 0, \"real\": [\"" +
        number(files.rlim_cur) + "\", \"" + number(files.rlim_max) + "\", \"" + number(core.rlim_cur) + "\", \"" +
        number(core.rlim_max) +
        "\"], \"errors\": [\"ValueError: current limit exceeds maximum limit\", \"ValueError: invalid resource "
        "specified\", \"ValueError: expected a tuple of 2 integers\", \"TypeError: 'str' object cannot be "
        "interpreted as an integer\"], \"decimal\": \".\", \"locale\": \"C.UTF-8\"}";
    EXPECT_EQ(changed, expected);
    EXPECT_EQ(read("next.json"), first);
    rlimit now{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &now), 0);
    EXPECT_EQ(now.rlim_cur, files.rlim_cur);
    ASSERT_EQ(getrlimit(RLIMIT_CORE, &now), 0);
    EXPECT_EQ(now.rlim_max, core.rlim_max);
}

// Repeated stops of a script inside one long call (one that keeps the interpreter lock: a mutex that
// the test holds, locked through ctypes.PyDLL) leave at most one thread waiting for the call, and the
// script is interrupted once the call returns; a stop after that interrupt raises another.
TEST_F(ScriptTest, RepeatedStopsOfAScriptInOneLongCallLeaveOneThreadBehind)
{
    pthread_mutex_t mutex = PTHREAD_MUTEX_INITIALIZER;
    pthread_mutex_lock(&mutex);
    const std::string address = std::to_string(reinterpret_cast<uintptr_t>(&mutex));
    ASSERT_TRUE(client->run(id(), 1, kept("quick.py")));
    client->waitFor(1);
    client->replies.clear();
    ASSERT_TRUE(client->run(id(), 1, kept("long_call.py"), {}, {"FOLDER", dir.string(), "ADDRESS", address}));
    // The C library marks a held mutex that somebody waits for.
    ASSERT_TRUE(until([&] { return exists("calling") && reinterpret_cast<volatile int&>(mutex.__data.__lock) == 2; }));
    auto threads = [] { return std::distance(fs::directory_iterator("/proc/self/task"), fs::directory_iterator{}); };
    const auto before = threads();
    for (int i = 0; i < 30; ++i)
        stopScript();
    EXPECT_LE(threads(), before + 1);
    pthread_mutex_unlock(&mutex);
    // The stops came before the call returned: one interrupt for all of them, then one for the next.
    ASSERT_TRUE(until([&] { return exists("caught"); }));
    stopScript();
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_FALSE(client->replies[0].ok);
    EXPECT_TRUE(capture.has(LOGLEVEL_Error, "script failed, reported error:\nTraceback"));
    pthread_mutex_destroy(&mutex);
}

// A script with its own unraisable hook that spends its time in finalizers: the stop's interrupt that
// a finalizer swallows reaches the program's hook all the same, and is raised again.
TEST_F(ScriptTest, AStopReachesAScriptWithItsOwnUnraisableHookInItsFinalizers)
{
    ASSERT_TRUE(client->run(id(), 1, kept("finalizers.py"), {}, {"FOLDER", dir.string()}));
    ASSERT_TRUE(until([&] { return exists("looping"); }));
    stopScript();
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_FALSE(client->replies[0].ok);
    EXPECT_TRUE(capture.has(LOGLEVEL_Error, "script failed, reported error:\nTraceback"));
}

// A script's standard streams answer as a text stream that is no terminal and has no descriptor.
TEST_F(ScriptTest, AScriptsStreamsAnswerAsTextStreamsWithoutADescriptor)
{
    ASSERT_TRUE(client->run(id(), 1, kept("streams.py"), {}, {"FOLDER", dir.string()}));
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_TRUE(client->replies[0].ok);
    EXPECT_EQ(read("streams.txt"), "['no fileno', False, 'utf-8', 'strict', True, 'no fileno', False, 'utf-8', 'strict', True]");
    EXPECT_TRUE(capture.has(LOGLEVEL_Info, "one"));
    EXPECT_TRUE(capture.has(LOGLEVEL_Info, "two"));
    EXPECT_TRUE(capture.has(LOGLEVEL_Error, "to stderr"));
}

// A script runs as Python runs a file: it is the module __main__ with its __file__, its folder comes
// first on sys.path (a module beside it imports), sys.executable is a Python of this interpreter's
// version, and what it defines can be pickled by reference, so that multiprocessing maps its own
// functions, forked or spawned. All of it is put back for the next script.
TEST_F(ScriptTest, AScriptRunsAsPythonRunsAFile)
{
    script("first/helper.py", "def twice(x):\n    return 2 * x\n");
    // The script imports apphooks: a spawned or forkserver worker imports the script again, and finds
    // an apphooks there that refuses to be used, as a forked one does.
    ASSERT_TRUE(client->run(id(), 1, script("first/main.py", "import apphooks, concurrent.futures, multiprocessing, os, subprocess, sys\n"
                                                              "import helper\n"
                                                              "def square(x):\n"
                                                              "    return x * x\n"
                                                              "def uses_parameter():\n"
                                                              "    return helper.twice(int(param))\n"
                                                              "def found():\n"
                                                              "    version = subprocess.run([sys.executable, '-c', 'import sys; print(sys.version_info[:2])'],\n"
                                                              "                             capture_output=True, text=True).stdout.strip()\n"
                                                              "    with multiprocessing.Pool(2) as pool:\n"
                                                              "        mapped = pool.map(square, range(5))\n"
                                                              "    with multiprocessing.get_context('spawn').Pool(1) as pool:\n"
                                                              "        spawned = pool.map(square, [3])\n"
                                                              "    with multiprocessing.get_context('forkserver').Pool(1) as pool:\n"
                                                              "        spawned += pool.map(square, [4])\n"
                                                              "    with concurrent.futures.ProcessPoolExecutor(2) as executor:\n"
                                                              "        executed = list(executor.map(square, range(3)))\n"
                                                              "    return [__name__, __file__ == os.path.abspath(sys.argv[0]),\n"
                                                              "            sys.modules['__main__'].__dict__ is globals(), sys.path[0] == os.path.dirname(__file__),\n"
                                                              "            uses_parameter(), version == str(sys.version_info[:2]), mapped, spawned, executed]\n"
                                                              "if __name__ == '__main__':\n"
                                                              "    open(r'" + path("first.txt") + "', 'w').write(repr(found()))\n"),
                            {}, {"param", "21"}));
    ASSERT_TRUE(client->run(id(), 2, script("second.py", "import os, sys\n"
                                                          "first = os.path.join(os.path.dirname(__file__), 'first')\n"
                                                          "found = ['helper' in sys.modules, 'square' in globals(), first in sys.path,\n"
                                                          "         sys.modules['__main__'].__dict__ is globals()]\n"
                                                          "open(r'" + path("second.txt") + "', 'w').write(repr(found))\n")));
    client->waitFor(2);
    ASSERT_EQ(client->replies.size(), 2u);
    EXPECT_TRUE(client->replies[0].ok);
    EXPECT_TRUE(client->replies[1].ok);
    EXPECT_EQ(read("first.txt"), "['__main__', True, True, True, 42, True, [0, 1, 4, 9, 16], [9, 16], [0, 1, 4]]");
    EXPECT_EQ(read("second.txt"), "[False, False, False, True]");
}

// A script's own programs start with SIGINT and SIGTERM unblocked however the script starts them, while
// the script itself holds them blocked as every thread of the program does; those that fork this
// process (os.fork, a preexec_fn, multiprocessing) also get the soft open files limit the program
// started with, the others keep the raised one rather than fork the whole program for it.
TEST_F(ScriptTest, ScriptsProgramsGetTheExitSignalsAndForkedOnesTheStartingOpenFilesLimit)
{
    StartedFileLimit limit;
    if (!limit.usable())
        GTEST_SKIP() << "the hard limit allows no raise";
    const std::string started = StartedFileLimit::starting() + " free";
    const std::string raised = limit.raised() + " free";
    struct Case {
        const char* how;
        const char* expression;  // how the program started: its own /proc status and limits
        std::string expected;
    };
    const Case cases[] = {
        {"subprocess.run", "subprocess.run(REPORT, capture_output=True, text=True).stdout", raised},
        {"through the shell", "subprocess.check_output('exec ' + ' '.join(REPORT), shell=True, text=True)", raised},
        {"os.popen", "os.popen('exec ' + ' '.join(REPORT)).read()", raised},
        {"os.system", "system()", raised},
        {"os.posix_spawn", "spawned()", raised},
        {"with its own preexec_fn", "subprocess.run(REPORT, capture_output=True, text=True, preexec_fn=lambda: None).stdout",
         started},
        {"os.fork", "forked()", started},
        {"multiprocessing", "in_process()", started},
        {"the script itself", "report()", limit.raised() + " held"},
    };
    const std::string out = (dir / "limits.txt").string();
    const std::string text_out = (dir / "started.txt").string();
    // A started program reports itself: the shell, which blocks signals now and then while it forks
    // and waits, has no part in it.
    std::string text = "import multiprocessing, os, re, subprocess\n"
                       "REPORT = ['cat', '/proc/thread-self/status', '/proc/thread-self/limits']\n"
                       "def parsed(text):\n"
                       "    mask = int(re.search(r'^SigBlk:\\s*(\\w+)', text, re.M).group(1), 16)\n"
                       "    soft = re.search(r'^Max open files\\s+(\\d+)', text, re.M).group(1)\n"
                       "    return '%s %s' % (soft, 'held' if mask & 0x4002 else 'free')\n"
                       "def report():\n"
                       "    return ''.join(open(path).read() for path in REPORT[1:])\n"
                       "def written():\n"
                       "    with open(r'" + text_out + "') as f:\n"
                       "        return f.read()\n"
                       "def system():\n"
                       "    assert os.system('exec ' + ' '.join(REPORT) + ' > " + text_out + "') == 0\n"
                       "    return written()\n"
                       "def spawned():\n"
                       "    fd = os.open(r'" + text_out + "', os.O_WRONLY | os.O_CREAT | os.O_TRUNC)\n"
                       "    pid = os.posix_spawnp('cat', REPORT, os.environ, file_actions=[(os.POSIX_SPAWN_DUP2, fd, 1)])\n"
                       "    os.close(fd)\n"
                       "    assert os.waitpid(pid, 0)[1] == 0\n"
                       "    return written()\n"
                       "def write_report():\n"
                       "    with open(r'" + text_out + "', 'w') as f:\n"
                       "        f.write(report())\n"
                       "def in_process():\n"
                       "    p = multiprocessing.get_context('fork').Process(target=write_report)\n"
                       "    p.start()\n"
                       "    p.join()\n"
                       "    return written()\n"
                       "def forked():\n"
                       "    r, w = os.pipe()\n"
                       "    pid = os.fork()\n"
                       "    if pid == 0:\n"
                       "        os.write(w, report().encode())\n"
                       "        os._exit(0)\n"
                       "    os.close(w)\n"
                       "    os.waitpid(pid, 0)\n"
                       "    with os.fdopen(r) as f:\n"
                       "        return f.read()\n"
                       "with open(r'" + out + "', 'w') as out:\n";
    for (const Case& c : cases)
        text += std::string("    out.write('") + c.how + "=' + parsed(" + c.expression + ") + '\\n')\n";
    ASSERT_TRUE(client->run(id(), 1, script("limits.py", text)));
    client->waitFor(1);
    ASSERT_EQ(client->replies.size(), 1u);
    EXPECT_TRUE(client->replies[0].ok);
    std::map<std::string, std::string> reported;
    std::istringstream lines(read("limits.txt"));
    for (std::string line; std::getline(lines, line);)
        reported[line.substr(0, line.find('='))] = line.substr(line.find('=') + 1);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        EXPECT_EQ(reported[c.how], c.expected);
    }
}

TEST(ScriptDocs, TextBetweenTheFirstTripleQuotes)
{
    context_acquire();
    const fs::path path = fs::temp_directory_path() / ("qx_scriptdocs_" + std::to_string(getpid()) + ".py");
    struct Case {
        const char* text;
        bool found;
        const char* docs;
    } cases[] = {
        {"\"\"\"Takes photos.\nTwo lines.\"\"\"\nprint(1)\n\"\"\"later\"\"\"\n", true, "Takes photos.\nTwo lines."},
        {"print('no docs')\n", false, ""},
    };
    for (const Case& c : cases) {
        std::ofstream(path) << c.text;
        qx::String docs;
        EXPECT_EQ(qx::PythonInterp(false).scriptDocs(path.c_str(), docs), c.found) << c.text;
        EXPECT_STREQ(docs.c_str(), c.docs);
    }
    qx::String docs;
    EXPECT_FALSE(qx::PythonInterp(false).scriptDocs("/nonexistent/docs.py", docs));
    fs::remove(path);
    context_release();
}

}  // namespace
