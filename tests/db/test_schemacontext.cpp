// The schema context: one connection per thread, counted across threads, closed when a core thread ends.
#include "qx/core/enums.h"
#include "qx/core/thread.h"
#include "qx/db/dbradio.h"
#include "qx/db/schemacontext.h"

#include "support/dbtest.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>

using namespace qx;

namespace {

// A core thread that opens its connection and waits until released.
struct Worker {
    thread_t thread;
    // Guards the three flags below, which the worker and the test's thread share.
    std::mutex mutex;
    std::condition_variable cv;
    bool opened = false;
    bool openResult = false;
    bool release = false;

    static void body(void* data)
    {
        Worker* w = static_cast<Worker*>(data);
        // Opens this thread's connection from the stored path, so another thread must have opened
        // the catalogue by path first. The result is only recorded here and is checked on the
        // test's thread.
        SchemaContext context(true);
        std::unique_lock<std::mutex> lock(w->mutex);
        w->openResult = context.isOpen();
        w->opened = true;
        w->cv.notify_all();
        // Waiting gives the mutex up, which lets start() and finish() take it. The predicate
        // covers a release set before the wait begins.
        w->cv.wait(lock, [w] { return w->release; });
    }
    // Returns only after the worker has tried to open, so the counts read next are settled and
    // openResult no longer changes.
    void start()
    {
        thread_init(thread);
        thread_start(thread, "db worker", &Worker::body, this);
        std::unique_lock<std::mutex> lock(mutex);
        cv.wait(lock, [this] { return opened; });
    }
    // The connection closes as the thread ends, so the join must come before a lower count can be
    // expected. The thread also holds a pointer to this Worker, which must therefore outlive it.
    void finish()
    {
        {
            std::lock_guard<std::mutex> lock(mutex);
            release = true;
        }
        cv.notify_all();
        thread_join(thread, 0, TIMEUNIT_Forever);
    }
};

} // namespace

// Follows the open count through 0, 1, 3, 2, 1 and 0. The context objects are only handles: the
// connection belongs to the thread and outlasts the scopes in which they are made.
TEST(SchemaContext, ConnectionsAreCountedAcrossThreadsAndClosedWhenThreadsEnd)
{
    dbtest::TempDir dir;
    dbtest::LogCapture log;
    const std::string file = dir.file("catalogue.sqlite");
    const string_t path = string_make(file.c_str());

    // Nothing is open yet: closing does nothing, and a context without a path cannot open.
    {
        SchemaContext context(false);
        context.close();
        EXPECT_EQ(SchemaContext::openCount(), 0u);
        const string_t empty = qx_STRING_LITERAL("");
        EXPECT_FALSE(context.open(&empty));
        EXPECT_FALSE(context.isOpen());
        EXPECT_EQ(SchemaContext::openCount(), 0u);
    }

    {
        // With false the constructor opens nothing, so the path can be given explicitly. That open
        // also stores the path from which the workers open theirs.
        SchemaContext main(false);
        ASSERT_TRUE(main.open(&path));
    }
    {
        SchemaContext again(true);  // a context made later finds the thread open; destroying one closes nothing
        EXPECT_TRUE(again.isOpen());
    }
    EXPECT_EQ(SchemaContext::openCount(), 1u);
    EXPECT_STREQ(SchemaContext::storedPath().c_str(), file.c_str());
    const string_t photos = qx_STRING_LITERAL("photos");
    EXPECT_EQ(DbStation::instance().tableIdOf(&photos).value, uint32_t(DBTABLE_photos));

    Worker a, b;
    a.start();
    b.start();
    EXPECT_TRUE(a.openResult);
    EXPECT_TRUE(b.openResult);
    // This thread's connection plus one for each of the two workers.
    EXPECT_EQ(SchemaContext::openCount(), 3u);
    EXPECT_EQ(DbStation::instance().radioCount(), 3u);
    EXPECT_EQ(log.count("opened db: " + file), 3u);
    EXPECT_TRUE(log.asserts().empty());  // the table names were registered once, by the first open

    a.finish();  // the core thread's end closes its connection
    EXPECT_EQ(SchemaContext::openCount(), 2u);
    EXPECT_STREQ(SchemaContext::storedPath().c_str(), file.c_str());
    b.finish();
    EXPECT_EQ(SchemaContext::openCount(), 1u);

    {
        // A new handle on the same thread closes the connection the first one opened. As it is the
        // last, the stored path and the registered table names go with it.
        SchemaContext main(false);
        main.close();
        EXPECT_FALSE(main.isOpen());
    }
    EXPECT_EQ(SchemaContext::openCount(), 0u);
    EXPECT_TRUE(SchemaContext::storedPath().isEmpty());
    EXPECT_EQ(DbStation::instance().radioCount(), 0u);
    EXPECT_FALSE(DbStation::instance().tableIdOf(&photos).hasValue);

    // With every connection closed the path is forgotten: a new thread cannot open without it.
    Worker late;
    late.start();
    EXPECT_FALSE(late.openResult);
    EXPECT_EQ(SchemaContext::openCount(), 0u);
    late.finish();
    EXPECT_TRUE(log.asserts().empty());
}

// A commit on one thread does not call listeners of another directly: the change waits at the main
// thread's radio until that thread dispatches.
TEST(SchemaContext, ListenersOnTheMainThreadHearWorkerWrites)
{
    dbtest::TempDir dir;
    const std::string file = dir.file("bus.sqlite");
    const string_t path = string_make(file.c_str());
    SchemaContext main(false);
    ASSERT_TRUE(main.open(&path));
    ASSERT_TRUE(main.connection().exec("CREATE TABLE nodes (id INTEGER PRIMARY KEY AUTOINCREMENT, address TEXT);"));

    struct Counter : DbListener {
        std::vector<int64_t> inserted;
        void handleInserted(uint32_t, const std::vector<int64_t>& ids) override
        {
            inserted.insert(inserted.end(), ids.begin(), ids.end());
        }
        void handleUpdated(uint32_t, const std::vector<int64_t>&) override {}
        void handleDeleted(uint32_t, const std::vector<int64_t>&) override {}
    } counter;
    // Listens to the nodes table only, so the ids collected are known to be node ids.
    main.radio().addListener(&counter, DBTABLE_nodes);

    thread_t writer;
    thread_init(writer);
    thread_start(
        writer, "db writer",
        [](void*) {
            // Opens by the stored path, which main.open() set before this thread was started.
            SchemaContext context(true);
            DbTransaction tr = context.beginTransaction();
            DbStatement insert(context.connection(), "INSERT INTO nodes (address) VALUES ('10.0.0.1')");
            DbOperation op(insert);
            tr.execute(op);
            tr.commit();
        },
        nullptr);
    // Joining first ensures that the commit is done and its change is waiting when dispatch() runs
    // once below.
    thread_join(writer, 0, TIMEUNIT_Forever);

    main.radio().dispatch();
    // The first row of a freshly made table gets id 1.
    EXPECT_EQ(counter.inserted, std::vector<int64_t>{1});
    // The counter lives on this stack frame, so it is taken off the radio before it goes out of
    // scope.
    main.radio().removeListener(&counter);
    main.close();
    EXPECT_EQ(SchemaContext::openCount(), 0u);
}
