// Shared resources: one record per name, readers and writers of a slot, the cache of released slots,
// pins that travel between threads, and handles racing the last release of a record.
#include "support/files_fixture.h"

#include "qx/core/config.h"
#include "qx/core/memory.h"
#include "qx/core/resource.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using qxtest::LoggedLine;

// Slot data that counts how often it is freed.
struct Payload {
    std::atomic<int>* frees;
    int value;
};

void free_payload(void* data, void*)
{
    Payload* p = static_cast<Payload*>(data);
    p->frees->fetch_add(1);
    delete p;
}

class ResourceTest : public ::testing::Test {
protected:
    void SetUp() override { context_acquire(); }
    void TearDown() override { context_release(); }

    // Opens name and stores a payload in the slot.
    void store(resource_t& r, const std::string& name, uint32_t slot, int value)
    {
        ASSERT_TRUE(resource_open(r, name.c_str()));
        void* data = nullptr;
        qx::Version v;
        ASSERT_TRUE(resource_lock(r, slot, &data, nullptr, &v));
        ASSERT_EQ(data, nullptr);
        resource_unlock(r, slot, new Payload{&frees, value}, uint64_t(value), v, &free_payload, nullptr);
    }
    // The payload value in the slot of name, or -1 when the slot is empty.
    int peek(const std::string& name, uint32_t slot)
    {
        resource_t r;
        resource_init(r);
        resource_open(r, name.c_str());
        void* data = nullptr;
        resource_acquire(r, slot, &data, nullptr, nullptr);
        int value = data ? static_cast<Payload*>(data)->value : -1;
        resource_release(r, slot);
        resource_close(r);
        return value;
    }

    std::atomic<int> frees{0};
};

TEST_F(ResourceTest, OneRecordPerName)
{
    resource_t a, b;
    resource_init(a);
    resource_init(b);
    store(a, "photo-1", 2, 42);
    ASSERT_TRUE(resource_open(b, "photo-1"));
    EXPECT_EQ(a.impl, b.impl);
    EXPECT_STREQ(string_cstr(resource_name(b)), "photo-1");
    void* data = nullptr;
    uint64_t size = 0;
    qx::Version v;
    ASSERT_TRUE(resource_acquire(b, 2, &data, &size, &v));
    ASSERT_NE(data, nullptr);
    EXPECT_EQ(static_cast<Payload*>(data)->value, 42);
    EXPECT_EQ(size, 42u);
    resource_release(b, 2);

    resource_t e;
    resource_init(e);
    EXPECT_FALSE(resource_open(e, ""));
    EXPECT_EQ(e.impl, nullptr);
    EXPECT_STREQ(string_cstr(resource_name(e)), "");
    EXPECT_FALSE(resource_acquire(e, 0, &data, nullptr, nullptr));
    EXPECT_FALSE(resource_lock(e, 0, &data, nullptr, nullptr));
    EXPECT_EQ(resource_pin(e), 0u);
    resource_close(e);

    resource_t c, u;
    resource_init(c);
    resource_init(u);
    ASSERT_TRUE(resource_open_unique(c));
    ASSERT_TRUE(resource_open_unique(u));
    EXPECT_NE(c.impl, u.impl);
    EXPECT_EQ(string_length(resource_name(c)), 36u);
    resource_close(c);
    resource_close(u);

    resource_cache_disable();
    resource_close(a);
    EXPECT_EQ(frees.load(), 0);  // b still holds the slot
    resource_close(b);
    EXPECT_EQ(frees.load(), 1);
}

TEST_F(ResourceTest, ReadersBlockWriterAndWriterBlocksReaders)
{
    resource_t r1, r2;
    resource_init(r1);
    resource_init(r2);
    ASSERT_TRUE(resource_open(r1, "slot"));
    ASSERT_TRUE(resource_open(r2, "slot"));
    ASSERT_TRUE(resource_acquire(r1, 0, nullptr, nullptr, nullptr));
    ASSERT_TRUE(resource_acquire(r2, 0, nullptr, nullptr, nullptr));

    std::atomic<int> stage{0};
    std::thread writer([&] {
        context_acquire();
        resource_t w;
        resource_init(w);
        resource_open(w, "slot");
        qx::Version v;
        resource_lock(w, 0, nullptr, nullptr, &v);
        stage = 1;
        while (stage.load() != 2)
            std::this_thread::yield();
        resource_unlock(w, 0, nullptr, 0, v, nullptr, nullptr);
        resource_close(w);
        context_release();
    });
    auto settle = [] { std::this_thread::sleep_for(std::chrono::milliseconds(50)); };
    settle();
    EXPECT_EQ(stage.load(), 0);
    resource_release(r1, 0);
    settle();
    EXPECT_EQ(stage.load(), 0);  // one reader is still there
    resource_release(r2, 0);
    while (stage.load() != 1)
        std::this_thread::yield();

    std::atomic<bool> read{false};
    std::thread reader([&] {
        context_acquire();
        resource_acquire(r1, 0, nullptr, nullptr, nullptr);
        read = true;
        resource_release(r1, 0);
        context_release();
    });
    settle();
    EXPECT_FALSE(read.load());  // the writer holds the slot
    stage = 2;
    reader.join();
    writer.join();
    EXPECT_TRUE(read.load());
    resource_close(r1);
    resource_close(r2);
}

// A claimant waits for the writer before it, never for that writer's readers, and then reads that
// writer's outcome; it waits for the readers of what it found only when it rebuilds the slot itself.
TEST_F(ResourceTest, ClaimWaitsForTheWriterNotItsReaders)
{
    enum First { WRITER, READER };
    struct Case {
        const char* name;
        First first;       // what the main thread holds while the other thread claims
        int initial;       // the payload stored before, -1 for none
        int stored;        // what the writer stores, -1 for nothing
        bool same_version; // the writer puts back the version the claimant saw
        bool holds;        // the writer goes on reading what it stored
        ResourceClaim want;
        int want_value;    // what the claimant then finds in the slot
    } const cases[] = {
        {"a writer that goes on reading what it stored", WRITER, -1, 7, false, true, RESOURCECLAIM_Changed, 7},
        {"a writer that failed", WRITER, -1, -1, false, false, RESOURCECLAIM_Changed, -1},
        {"a writer that put back what was seen", WRITER, 3, 3, true, false, RESOURCECLAIM_Locked, 3},
        {"readers of what was seen", READER, 5, -1, false, false, RESOURCECLAIM_Locked, 5},
    };
    const uint32_t slot = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string name = std::string("claim: ") + c.name;
        resource_t a;
        resource_init(a);
        if (c.initial >= 0)
            store(a, name, slot, c.initial);
        else
            ASSERT_TRUE(resource_open(a, name.c_str()));
        void* data = nullptr;
        qx::Version seen;
        ASSERT_TRUE(resource_acquire(a, slot, &data, nullptr, &seen));
        resource_release(a, slot);

        qx::Version older;
        EXPECT_EQ(resource_claim(a, slot, older, &data, nullptr, nullptr), RESOURCECLAIM_Changed)
            << "a slot rewritten since it was seen is read again";
        qx::Version v;
        if (c.first == WRITER)
            ASSERT_EQ(resource_claim(a, slot, seen, &data, nullptr, &v), RESOURCECLAIM_Locked);
        else
            ASSERT_TRUE(resource_acquire(a, slot, &data, nullptr, nullptr));
        void* const held = data;

        std::atomic<ResourceClaim> got{RESOURCECLAIM_Failed};
        std::atomic<int> found{-2};
        std::promise<void> finished;
        std::future<void> done = finished.get_future();
        std::thread other([&] {
            context_acquire();
            resource_t b;
            resource_init(b);
            resource_open(b, name.c_str());
            void* d = nullptr;
            qx::Version bv;
            got = resource_claim(b, slot, seen, &d, nullptr, &bv);
            if (got == RESOURCECLAIM_Locked) {
                found = d ? static_cast<Payload*>(d)->value : -1;
                resource_unlock(b, slot, d, 0, bv, d ? &free_payload : nullptr, nullptr);
            } else if (resource_acquire(b, slot, &d, nullptr, nullptr)) {
                found = d ? static_cast<Payload*>(d)->value : -1;
                resource_release(b, slot);
            }
            resource_close(b);
            context_release();
            finished.set_value();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));  // most often it is waiting by now
        EXPECT_EQ(done.wait_for(std::chrono::seconds(0)), std::future_status::timeout)
            << "claimed while a writer or a reader held the slot";

        bool reading = false;
        if (c.first == WRITER) {
            void* out = c.stored < 0 ? nullptr : c.stored == c.initial ? held : new Payload{&frees, c.stored};
            if (!c.same_version)
                v.renew();
            if (held && out != held)
                free_payload(held, nullptr);  // a writer that replaces the data frees the old data itself
            resource_unlock(a, slot, out, 0, v, out ? &free_payload : nullptr, nullptr);
            reading = c.holds && resource_acquire(a, slot, nullptr, nullptr, nullptr);
        } else {
            resource_release(a, slot);
        }
        // A hang guard of minutes; on a hang the hold is let go so that the thread can still end.
        const bool ended = done.wait_for(std::chrono::minutes(2)) == std::future_status::ready;
        EXPECT_TRUE(ended) << "the claimant waited for the writer's own read access";
        if (reading)
            resource_release(a, slot);
        other.join();
        EXPECT_EQ(got.load(), c.want);
        EXPECT_EQ(found.load(), c.want_value);
        resource_close(a);
    }
}

TEST_F(ResourceTest, CacheKeepsFiveEvictingTheOldest)
{
    qxtest::LogCapture log(LOGCATEGORY_General);
    for (int i = 0; i < 6; ++i) {
        resource_t r;
        resource_init(r);
        store(r, "img" + std::to_string(i), 1, i);
        resource_close(r);
    }
    EXPECT_EQ(frees.load(), 1);
    std::vector<LoggedLine> lines = log.take(LOGLEVEL_Verbose);
    ASSERT_EQ(lines.size(), 7u);
    EXPECT_EQ(lines[0], (LoggedLine{LOGLEVEL_Verbose, "1 cached: img0"}));
    EXPECT_EQ(lines[5], (LoggedLine{LOGLEVEL_Verbose, "1 cached: img5"}));
    EXPECT_EQ(lines[6], (LoggedLine{LOGLEVEL_Verbose, "1 purged: img0"}));
    EXPECT_EQ(peek("img0", 1), -1);  // evicted: freed, and its record was destroyed
    EXPECT_EQ(peek("img1", 1), 1);
    EXPECT_EQ(peek("img5", 1), 5);

    // Slot 4 caches and purges without log lines.
    log.take();
    for (int i = 0; i < 6; ++i) {
        resource_t r;
        resource_init(r);
        store(r, "quiet" + std::to_string(i), 4, i);
        resource_close(r);
    }
    EXPECT_EQ(log.take(LOGLEVEL_Verbose), std::vector<LoggedLine>{});

    resource_cache_purge();
    EXPECT_EQ(frees.load(), 12);
}

TEST_F(ResourceTest, CacheSizeFollowsConfiguration)
{
    qx::Config cfg;
    ASSERT_TRUE(cfg.open("qx.resource_cache", "5"));
    for (int i = 0; i < 4; ++i) {
        resource_t r;
        resource_init(r);
        store(r, "h" + std::to_string(i), 3, i);
        resource_close(r);
    }
    EXPECT_EQ(frees.load(), 0);
    cfg.setValue("2");
    resource_t r;
    resource_init(r);
    store(r, "h4", 3, 4);
    resource_close(r);  // admitted under the new size, and the same close trims the surplus
    EXPECT_EQ(frees.load(), 3);
    EXPECT_EQ(peek("h3", 3), 3);
    EXPECT_EQ(peek("h4", 3), 4);

    cfg.setValue("none");  // not a number: no caching
    store(r, "h5", 3, 5);
    resource_close(r);
    EXPECT_EQ(frees.load(), 4 + 2);  // h5 at once, and the trim to 0 empties the cache
    cfg.setValue("5");
    cfg.reset();

    resource_cache_disable();
    store(r, "h6", 3, 6);
    resource_close(r);
    EXPECT_EQ(frees.load(), 7);
}

TEST_F(ResourceTest, PinOnOneThreadUnpinOnAnother)
{
    resource_t r;
    resource_init(r);
    store(r, "decoded", 1, 7);
    ASSERT_TRUE(resource_acquire(r, 3, nullptr, nullptr, nullptr));
    resource_release(r, 3);
    uint64_t id = resource_pin(r);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(uint32_t(id >> 32), (1u << 1) | (1u << 3));
    EXPECT_NE(uint32_t(id), 0u);
    resource_close(r);
    EXPECT_EQ(frees.load(), 0);  // the pin holds the slots

    int seen = -1;
    uint32_t mask = 0;
    std::thread other([&] {
        context_acquire();
        resource_t u;
        resource_init(u);
        if (resource_unpin(u, id)) {
            mask = u.slot_mask;
            void* data = nullptr;
            resource_acquire(u, 1, &data, nullptr, nullptr);
            seen = data ? static_cast<Payload*>(data)->value : -2;
            resource_release(u, 1);
            EXPECT_EQ(u.slot_mask, mask);  // no further reference was needed
        }
        resource_close(u);
        context_release();
    });
    other.join();
    EXPECT_EQ(seen, 7);
    EXPECT_EQ(mask, (1u << 1) | (1u << 3));

    qxtest::LogCapture log(LOGCATEGORY_General);
    resource_t again;
    resource_init(again);
    EXPECT_FALSE(resource_unpin(again, id));  // good for one unpin only
    EXPECT_EQ(again.impl, nullptr);
    EXPECT_FALSE(resource_unpin(again, 0));
    std::vector<LoggedLine> lines = log.take(LOGLEVEL_Error);
    EXPECT_EQ(qxtest::count_asserts(lines), 1u);
}

TEST_F(ResourceTest, PinsLeftAtShutdownAreReported)
{
    resource_t r;
    resource_init(r);
    ASSERT_TRUE(resource_open(r, "forgotten"));
    uint64_t id = resource_pin(r);
    ASSERT_NE(id, 0u);
    resourcerecord_t* record = r.impl;
    resource_close(r);
    qxtest::LogCapture log(LOGCATEGORY_General);
    resource_module_shutdown();
    std::vector<LoggedLine> lines = log.take(LOGLEVEL_Error);
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines[0].text, "1 pinned resources");
    resource_module_init();
    // The record stays for the leak report; released here so this test leaves none.
    memory_free(record);
}

// Opens and closes race the last release of the same few names; with the cache off every last close
// destroys the record while other threads look the name up. Run under the sanitizers as well.
TEST_F(ResourceTest, OpenAndCloseRaceTheLastRelease)
{
    resource_cache_disable();
    qxtest::LogCapture log(LOGCATEGORY_General);
    constexpr int kThreads = 6, kRounds = 3000;
    std::atomic<int> stored{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            context_acquire();
            std::mt19937 rng(t);
            for (int i = 0; i < kRounds; ++i) {
                std::string name = "race" + std::to_string(rng() % 3);
                resource_t r;
                resource_init(r);
                if (!resource_open(r, name.c_str()))
                    continue;
                void* data = nullptr;
                qx::Version v;
                if (rng() % 2 && resource_lock(r, 0, &data, nullptr, &v)) {
                    if (!data) {
                        data = new Payload{&frees, i};
                        stored.fetch_add(1);
                    }
                    resource_unlock(r, 0, data, 0, v, &free_payload, nullptr);
                } else if (resource_acquire(r, 0, &data, nullptr, nullptr)) {
                    resource_release(r, 0);
                }
                if (rng() % 4 == 0) {
                    uint64_t id = resource_pin(r);
                    resource_close(r);
                    resource_unpin(r, id);
                }
                resource_close(r);
            }
            context_release();
        });
    }
    for (std::thread& t : threads)
        t.join();
    EXPECT_EQ(frees.load(), stored.load());  // every payload freed exactly once
    EXPECT_EQ(qxtest::count_asserts(log.take()), 0u);
}

}  // namespace
