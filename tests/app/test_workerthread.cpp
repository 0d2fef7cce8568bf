// Worker threads: the starter, the handler frame and the file and camera bodies, driven through real
// message nodes from the test thread.
#include "app/thread/workerthread.h"

#include "qx/core/context.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/core/resource.h"
#include "qx/core/string.h"

#include <gtest/gtest.h>

// A starter's frame that a late thread still reads must be reported, not read silently.
extern "C" const char* __asan_default_options()
{
    return "detect_stack_use_after_return=1";
}

#include <sys/resource.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Capture {
    std::mutex mutex;
    std::vector<std::pair<uint32_t, std::string>> lines;
    Capture() { log_set_test_sink(&Capture::sink, this); }
    ~Capture() { log_set_test_sink(nullptr, nullptr); }
    static void sink(void* user, const logline_t* l)
    {
        Capture* c = static_cast<Capture*>(user);
        std::lock_guard<std::mutex> lock(c->mutex);
        c->lines.emplace_back(l->level, std::string(l->text, l->text_length));
    }
    int count(const std::string& start, uint32_t level = 0)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const auto& [lv, t] : lines)
            n += t.rfind(start, 0) == 0 && (level == 0 || lv == level);
        return n;
    }
};

// A reply as it arrived at the test's client node.
struct Reply {
    msg_t header;
    bool has_pin;
    uint64_t pin;
};

// The test thread's node: sends requests to a worker and collects the replies.
struct Client {
    msgnode_t node;
    std::vector<Reply> replies;
    msgwriter_t writer;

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
    static bool handle(msgnode_t*, const msg_t* msg, void* user)
    {
        Client* self = static_cast<Client*>(user);
        Reply r{*msg, false, 0};
        if (msg_data(msg))
            r.has_pin = msgdata_find_u64(msg_data(msg), nullptr, FILEFIELD_FileResourceID, &r.pin);
        self->replies.push_back(r);
        return true;
    }
    bool loadFile(uint32_t dst, const char* filename, uint16_t id = FILEMSG_LoadFile)
    {
        string_t name = string_make(filename);
        msg_t* msg = nullptr;
        msgwriter_lock(writer);
        bool ok = msgwriter_begin(writer, id, MSGDATATYPE_Object) &&
                  msgwriter_add_str(writer, FILEFIELD_Filename, &name) && msgwriter_end(writer, &msg) &&
                  msgnode_request(node, dst, 7, msg);
        msgwriter_unlock(writer);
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

struct WorkerThreadTest : testing::Test {
    thread_t thread;
    msgnode_t node;
    std::filesystem::path dir;

    void SetUp() override
    {
        context_acquire();
        thread_init(thread);
        msgnode_init(node);
        dir = std::filesystem::temp_directory_path() /
              ("qx_workerthread_" + std::to_string(getpid()) + "_" +
               testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::create_directories(dir);
    }
    void TearDown() override
    {
        if (thread_is_running(thread))
            msg_send_eom(msgnode_id(node));
        thread_join(thread, 0, TIMEUNIT_Forever);
        msgnode_free(node);
        workerthread_set_attach_limit(0);
        std::filesystem::remove_all(dir);
        context_release();
    }
    void stop()
    {
        msg_send_eom(msgnode_id(node));
        EXPECT_TRUE(thread_join(thread, 60, TIMEUNIT_Seconds));
    }
};

TEST_F(WorkerThreadTest, StarterStartsOnceAndReturnsTheAttachedNode)
{
    Capture capture;
    EXPECT_EQ(workerthread_start(WORKERTHREAD_File, thread, node, &filethread_run), &node);
    EXPECT_TRUE(msgnode_is_attached(node)) << "the node is served when the starter returns";
    EXPECT_EQ(workerthread_start(WORKERTHREAD_File, thread, node, &filethread_run), &node);
    EXPECT_EQ(capture.count("starting file thread", LOGLEVEL_Info), 1);
    EXPECT_STREQ(thread_name(thread), "qx file");
    stop();
    EXPECT_FALSE(msgnode_is_attached(node));
}

TEST_F(WorkerThreadTest, FileThreadServesLoadFileAndRefusesTheRest)
{
    const std::string path = (dir / "payload.bin").string();
    std::ofstream(path, std::ios::binary) << "hello file";
    ASSERT_EQ(workerthread_start(WORKERTHREAD_File, thread, node, &filethread_run), &node);
    Client client;
    const uint32_t dst = msgnode_id(node);

    ASSERT_TRUE(client.loadFile(dst, (dir / "missing.bin").c_str()));
    ASSERT_TRUE(client.loadFile(dst, path.c_str(), 3300));  // an id this thread does not serve
    msg_t event;
    msg_init_header(&event);
    event.num_bytes = sizeof(msg_t);
    event.msg_id = FILEMSG_LoadFile;
    event.type = MSGTYPE_Event;
    ASSERT_TRUE(msg_send(dst, &event));  // gets no answer
    ASSERT_TRUE(client.loadFile(dst, path.c_str()));
    client.waitFor(3);
    ASSERT_EQ(client.replies.size(), 3u);

    struct {
        uint16_t id;
        bool failed;
        bool body;
    } const want[] = {{FILEMSG_LoadFile, true, false}, {3300, true, false}, {FILEMSG_LoadFile, false, true}};
    for (size_t i = 0; i < 3; ++i) {
        const Reply& r = client.replies[i];
        SCOPED_TRACE(i);
        EXPECT_EQ(msg_type(&r.header), MSGTYPE_Reply);
        EXPECT_EQ(r.header.msg_id, want[i].id);
        EXPECT_EQ(msg_is_nack(&r.header), want[i].failed);
        EXPECT_EQ(r.header.num_bytes > sizeof(msg_t), want[i].body);
    }
    ASSERT_TRUE(client.replies[2].has_pin);
    ASSERT_NE(client.replies[2].pin, 0u);

    // The pin hands the file's contents over once.
    qx::FileResource file;
    ASSERT_TRUE(fileresource_unpin(file, client.replies[2].pin));
    ASSERT_TRUE(fileresource_acquire(file));
    const file_t* f = fileresource_file(file);
    ASSERT_NE(f, nullptr);
    fileresource_release(file);
    qx::FileResource again;
    EXPECT_FALSE(fileresource_unpin(again, client.replies[2].pin));
    stop();
}

TEST_F(WorkerThreadTest, RequestsAheadOfTheMarkerAreAnsweredAndNoneBehindIt)
{
    ASSERT_EQ(workerthread_start(WORKERTHREAD_File, thread, node, &filethread_run), &node);
    Client client;
    const uint32_t dst = msgnode_id(node);
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(client.loadFile(dst, (dir / "none").c_str()));
    msg_send_eom(dst);
    client.loadFile(dst, (dir / "late").c_str());
    EXPECT_TRUE(thread_join(thread, 60, TIMEUNIT_Seconds));
    client.waitFor(5);
    msgchannel_dispatch(50, TIMEUNIT_Milliseconds);
    EXPECT_EQ(client.replies.size(), 5u);
}

TEST_F(WorkerThreadTest, CameraThreadRefusesWhatItDoesNotServeAndEndsOnItsMarker)
{
    Capture capture;
    ASSERT_EQ(workerthread_start(WORKERTHREAD_Camera, thread, node, &camerathread_run), &node);
    EXPECT_EQ(capture.count("starting camera thread", LOGLEVEL_Info), 1);
    EXPECT_STREQ(thread_name(thread), "qx camera");
    Client client;
    ASSERT_TRUE(client.loadFile(msgnode_id(node), "x"));
    client.waitFor(1);
    ASSERT_EQ(client.replies.size(), 1u);
    EXPECT_TRUE(msg_is_nack(&client.replies[0].header));
    // An idle thread ends as soon as the marker arrives.
    stop();
}

// A body that ends without attaching, and one that never attaches: the starter gives up, logs and
// returns no node instead of waiting for ever.
std::atomic<bool> g_release{false};
void body_returns(void*) {}
void body_hangs(void*)
{
    while (!g_release.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

TEST_F(WorkerThreadTest, StarterGivesUpOnABodyThatNeverAttaches)
{
    Capture capture;
    EXPECT_EQ(workerthread_start(WORKERTHREAD_Backup, thread, node, &body_returns), nullptr);
    EXPECT_EQ(capture.count("failed to start qx backup", LOGLEVEL_Error), 1);
    thread_join(thread, 0, TIMEUNIT_Forever);

    workerthread_set_attach_limit(50);
    g_release = false;
    EXPECT_EQ(workerthread_start(WORKERTHREAD_Barcode, thread, node, &body_hangs), nullptr);
    EXPECT_EQ(capture.count("failed to start qx barcode", LOGLEVEL_Error), 1);
    g_release = true;
    thread_join(thread, 0, TIMEUNIT_Forever);
}

// A body that is scheduled late reads its arguments after the starter has given up and returned; the
// starter's frame is reused by then. Under AddressSanitizer a read of that frame is reported (see the
// options at the top of this file); without it the check below sees the overwritten values.
std::atomic<bool> g_late_go{false};
std::atomic<msgnode_t*> g_late_node{nullptr};
std::atomic<uint32_t> g_late_api{0};
void body_late(void* data)
{
    while (!g_late_go.load())
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    const workerargs_t* args = static_cast<const workerargs_t*>(data);
    g_late_node = args->node;
    g_late_api = args->api_node;
}

__attribute__((noinline)) void overwrite_stack()
{
    volatile unsigned char junk[16384];
    for (size_t i = 0; i < sizeof junk; ++i)
        junk[i] = 0xA5;
}

TEST_F(WorkerThreadTest, ALateBodyStillReadsItsArguments)
{
    Capture capture;
    workerthread_set_attach_limit(50);
    g_late_go = false;
    EXPECT_EQ(workerthread_start(WORKERTHREAD_Script, thread, node, &body_late, 77), nullptr);
    EXPECT_EQ(capture.count("failed to start qx script", LOGLEVEL_Error), 1);
    overwrite_stack();
    g_late_go = true;
    thread_join(thread, 0, TIMEUNIT_Forever);
    EXPECT_EQ(g_late_node.load(), &node);
    EXPECT_EQ(g_late_api.load(), 77u);
}

// The image and barcode threads run below the others' priority, so that level making and decodes on a
// loaded computer never hold up the camera side; the others keep the priority they started with.
std::atomic<int> g_nice{-100};
void body_reads_priority(void*)
{
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
    g_nice = errno == 0 ? nice : -100;
}

TEST_F(WorkerThreadTest, ImageAndBarcodeThreadsGiveWayToTheCameraSide)
{
    errno = 0;
    const int own = getpriority(PRIO_PROCESS, id_t(syscall(SYS_gettid)));
    ASSERT_EQ(errno, 0);
    workerthread_set_attach_limit(50);
    const struct {
        WorkerThread worker;
        int nice;
    } cases[] = {
        {WORKERTHREAD_Image, std::max(own, 10)},
        {WORKERTHREAD_Barcode, std::max(own, 10)},
        {WORKERTHREAD_Camera, own},
        {WORKERTHREAD_File, own},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(workerthread_info(c.worker).thread_name);
        g_nice = -100;
        workerthread_start(c.worker, thread, node, &body_reads_priority);  // never attaches: gives up
        thread_join(thread, 0, TIMEUNIT_Forever);
        EXPECT_EQ(g_nice.load(), c.nice);
    }
}

}  // namespace

