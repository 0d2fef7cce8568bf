// Core context: acquisition and release, per-thread records, process identity.
#include "qx/core/context.h"
#include "qx/core/hooks.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

// A unique folder per test (tests run in parallel), removed at the end.
struct TempDir {
    fs::path path;
    TempDir()
    {
        // The process id separates test processes running side by side, and the test name
        // separates tests within one process.
        path = fs::temp_directory_path() / ("qx_context_" + std::to_string(getpid()) + "_" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Clears what an earlier process with the same id may have left behind.
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() { fs::remove_all(path); }
};

// Collects the texts of every written line.
struct Capture {
    std::vector<std::string> texts;
    // The log keeps a pointer to this object, so it must stay where it is until the destructor
    // takes the sink out again.
    Capture() { log_set_test_sink(&Capture::sink, this); }
    ~Capture() { log_set_test_sink(nullptr, nullptr); }
    static void sink(void* user, const logline_t* l)
    {
        // Copies the text by its length, so the stored strings do not depend on the log line after
        // the sink returns.
        static_cast<Capture*>(user)->texts.emplace_back(l->text, l->text_length);
    }
    bool has_prefix(const std::string& start) const
    {
        // Searching backwards from position 0 can only match at the start, which makes this a
        // prefix test.
        for (const std::string& t : texts)
            if (t.rfind(start, 0) == 0)
                return true;
        return false;
    }
};

}  // namespace

// A thread's acquisitions are counted on one record. Block totals show when that record is made
// and freed: they rise at the worker's first acquire, stay level through the nested pair and
// return to the starting number at its last release.
TEST(Context, NestedAcquireOnAThreadMakesOneRecordFreedByTheLastRelease)
{
    context_acquire();  // keeps the core up while the worker comes and goes
    uint32_t blocks_before = memory_usage().blocks;
    std::thread([&] {
        context_acquire();
        tls_t* first = get_tls();
        ASSERT_NE(first, nullptr);
        // The main thread holds id 0, so the first other thread gets 1.
        EXPECT_EQ(tls_id(first), 1u);
        uint32_t blocks_with_record = memory_usage().blocks;
        EXPECT_GT(blocks_with_record, blocks_before);
        context_acquire();
        EXPECT_EQ(get_tls(), first);
        EXPECT_EQ(memory_usage().blocks, blocks_with_record);
        context_release();
        EXPECT_EQ(get_tls(), first);
        EXPECT_EQ(memory_usage().blocks, blocks_with_record);
        context_release();
        EXPECT_EQ(memory_usage().blocks, blocks_before);
    }).join();
    EXPECT_EQ(tls_id(get_tls()), 0u);
    context_release();
}

TEST(Context, ReleaseWhileAnotherThreadHoldsWritesNoReport)
{
    context_acquire();
    // Declared after the acquire but still alive at the final release below, because the usage
    // report is written during that release.
    Capture cap;
    std::thread([] {
        context_acquire();
        void* p = memory_alloc(16, 0, qx_tag("tst"), 0);
        memory_free(p);
        context_release();
    }).join();
    // The worker's release leaves the main thread's reference in place, so the core stays up and
    // nothing is reported yet.
    EXPECT_FALSE(cap.has_prefix("memory usage:"));
    EXPECT_FALSE(cap.has_prefix("memory leak:"));
    context_release();
    EXPECT_TRUE(cap.has_prefix("memory usage:"));
    EXPECT_FALSE(cap.has_prefix("memory leak:"));
}

TEST(Context, GetTlsOnAThreadThatNeverAcquiredLivesUntilTheLastRelease)
{
    context_acquire();
    std::mutex m;
    std::condition_variable cv;
    // Steps of the handshake: 1 when the worker has its first record, 2 when the core has been
    // restarted, 3 when the worker has its new record. The mutex guards the changes, and also
    // makes record, written before phase 1, visible to the main thread.
    int phase = 0;
    tls_t* record = nullptr;
    uint32_t blocks_before = memory_usage().blocks;
    std::thread worker([&] {
        record = get_tls();
        EXPECT_EQ(get_tls(), record);
        // Acquiring later only counts; releasing leaves the record in place.
        context_acquire();
        EXPECT_EQ(get_tls(), record);
        context_release();
        EXPECT_EQ(get_tls(), record);
        // The lock is held from setting the phase until the wait gives it up, so the main thread
        // cannot answer before the worker is waiting.
        std::unique_lock<std::mutex> lock(m);
        phase = 1;
        cv.notify_all();
        cv.wait(lock, [&] { return phase == 2; });
        // The core went down and came up again: the old record was freed with it, a new one is made.
        tls_t* fresh = get_tls();
        // Not compared with the old pointer, since the allocator may hand out the same address
        // again. The id is 1 once more because numbering restarts with the core.
        EXPECT_NE(fresh, nullptr);
        EXPECT_EQ(tls_id(fresh), 1u);
        phase = 3;
        cv.notify_all();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return phase == 1; });
    }
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(tls_id(record), 1u);
    EXPECT_GT(memory_usage().blocks, blocks_before);  // the record outlives nothing yet: thread still runs
    // The worker is parked in its wait here, so it does not touch its record while the core goes
    // down.
    context_release();  // frees the worker's record with the core

    context_acquire();
    {
        std::unique_lock<std::mutex> lock(m);
        phase = 2;
        cv.notify_all();
        cv.wait(lock, [&] { return phase == 3; });
    }
    worker.join();
    uint32_t blocks_after_join = memory_usage().blocks;
    EXPECT_GE(blocks_after_join, 2u);  // the worker's new record stays after its thread ended
    context_release();
}

TEST(Context, ReleaseWithoutAcquireDoesNothing)
{
    // A release at count zero must not be remembered: after the acquire that follows, the count
    // has to be 1, not 0.
    context_release();
    context_acquire();
    std::thread([] { context_release(); }).join();  // holds nothing: must not take main's reference
    EXPECT_EQ(context_ref_count(), 1u);
    context_release();
    EXPECT_EQ(context_ref_count(), 0u);
}

TEST(Context, IdentityAndDataFolderUnderXdgDataHome)
{
    TempDir tmp;
    // Set before the context comes up and the application is named, so the data folder is placed
    // under the temporary folder.
    setenv("XDG_DATA_HOME", (tmp.path / "share").c_str(), 1);
    // Set only to show that acquiring the context removes TZ from the environment.
    setenv("TZ", "UTC", 1);
    context_acquire();
    EXPECT_EQ(getenv("TZ"), nullptr);
    context_set_app("Quillary 6", "v6.8", APPFLAG_LogFile);
    EXPECT_STREQ(context_app_name()->cstr, "Quillary 6");
    // The id is the name in lower case without the space: "Quillary 6" becomes "quillary6", 9
    // characters. The data folder keeps the name as given, while the log file is named after the
    // id.
    EXPECT_STREQ(context_app_id()->cstr, "quillary6");
    EXPECT_EQ(context_app_id()->length, 9u);
    EXPECT_STREQ(context_app_version()->cstr, "v6.8");
    fs::path dir = tmp.path / "share" / "Quillary 6";
    EXPECT_EQ(std::string(context_data_dir()->cstr), dir.string() + "/");
    // TempDir made neither "share" nor the folder below it, so naming the application has to
    // create both levels.
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(std::string(context_log_path()->cstr), (dir / "quillary6_log.txt").string());
    EXPECT_TRUE(fs::exists(dir / "quillary6_log.txt"));
    EXPECT_STREQ(string_empty()->cstr, "");
    context_release();
}

TEST(Context, CurrentFolderModeAndFileStemRules)
{
    TempDir tmp;
    // The current folder belongs to the whole process, so it is put back at the end, before
    // TempDir removes the folder the test worked in.
    fs::path old = fs::current_path();
    fs::current_path(tmp.path);
    context_acquire();
    context_set_app("Über Cap-Tool_2 (beta)", "1", APPFLAG_LogFile | APPFLAG_CurrentFolder);
    // Letters are lowered, digits and the underscore stay, and the rest is dropped: the non-ASCII
    // first letter, the spaces, the hyphen and the brackets.
    EXPECT_STREQ(context_app_id()->cstr, "bercaptool_2beta");
    EXPECT_EQ(std::string(context_data_dir()->cstr), tmp.path.string() + "/");
    EXPECT_TRUE(fs::exists(tmp.path / "bercaptool_2beta_log.txt"));
    context_release();
    fs::current_path(old);
}

namespace {
// Must stay above the hook registration below: objects in one source file are initialised in
// order, and the start function pushes into this vector during static initialisation.
std::vector<std::string> g_hook_calls;
std::thread::id g_hook_thread;
}  // namespace

qx_PROCESS_HOOK(test_resources, [] { g_hook_calls.push_back("start"); }, [] { g_hook_calls.push_back("exit a"); });

TEST(Hooks, ProcessHooksRunAroundTheEntryAndThreadHooksOnTheEndingThread)
{
    // The start function ran from the static initialiser, before the program's entry.
    ASSERT_EQ(g_hook_calls, (std::vector<std::string>{"start"}));
    EXPECT_TRUE(qx_process_hook_test_resources);
    // A null start function is accepted. This pair is registered after the one above, and exit
    // functions run in reverse order, which is why "exit b" comes before "exit a".
    EXPECT_TRUE(hooks_register_process(nullptr, [] { g_hook_calls.push_back("exit b"); }));
    hooks_run_process_exit();
    hooks_run_process_exit();  // once only; the atexit call later does nothing either
    EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"start", "exit b", "exit a"}));

    g_hook_calls.clear();
    EXPECT_FALSE(hooks_register_thread_exit(nullptr));
    EXPECT_TRUE(hooks_register_thread_exit([] { g_hook_calls.push_back("db"); }));
    // Registered after "db" and therefore run before it. The thread id is noted to show that the
    // hooks run on the thread that calls them.
    EXPECT_TRUE(hooks_register_thread_exit([] {
        g_hook_calls.push_back("images");
        g_hook_thread = std::this_thread::get_id();
    }));
    std::thread::id worker_id;
    // The join completes before the results are read, so the vector needs no lock.
    std::thread([&] {
        worker_id = std::this_thread::get_id();
        hooks_run_thread_exit();
    }).join();
    EXPECT_EQ(g_hook_calls, (std::vector<std::string>{"images", "db"}));
    EXPECT_EQ(g_hook_thread, worker_id);
}
