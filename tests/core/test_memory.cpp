// Tracked memory: layout, alignment, sharing, the reports of misuse, the leak report and the CSV dump.
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <barrier>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::string format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string format(const char* fmt, ...)
{
    char buf[512];
    va_list args;
    va_start(args, fmt);
    vsnprintf(buf, sizeof buf, fmt, args);
    va_end(args);
    return buf;
}

class Memory : public ::testing::Test {
protected:
    std::mutex texts_mutex;  // lines arrive from every thread that logs
    std::vector<std::string> texts;

    static void sink(void* user, const logline_t* l)
    {
        Memory* self = static_cast<Memory*>(user);
        std::lock_guard<std::mutex> lock(self->texts_mutex);
        self->texts.emplace_back(l->text, l->text_length);
    }
    void SetUp() override
    {
        context_acquire();
        log_set_test_sink(&Memory::sink, this);
    }
    void TearDown() override
    {
        log_set_test_sink(nullptr, nullptr);
        context_release();
    }
    bool logged(const std::string& text) const
    {
        for (const std::string& t : texts)
            if (t == text)
                return true;
        return false;
    }
    int count_containing(const std::string& part) const
    {
        int n = 0;
        for (const std::string& t : texts)
            n += t.find(part) != std::string::npos;
        return n;
    }
    // The report lines about one block, as the allocator words them.
    static std::string block_line(const char* what, void* p, const char* tag, uint32_t seq, uint64_t size)
    {
        return format("%s: tag=%s seq=%u size=%llu, ptr=%p", what, tag, seq, (unsigned long long)size, p);
    }
    static const memheader_t* header(const void* p) { return (const memheader_t*)((const char*)p - HEADER_SIZE); }
};

}  // namespace

TEST_F(Memory, HeaderGuardWordAndAlignment)
{
    struct Case {
        uint64_t bytes, alignment, expect_alignment;
    } cases[] = {{1, 0, 8}, {1, 1, 8}, {7, 4, 8}, {12, 16, 16}, {100, 32, 32}, {1000, 64, 64}};
    for (const Case& c : cases) {
        SCOPED_TRACE(format("bytes %llu alignment %llu", (unsigned long long)c.bytes, (unsigned long long)c.alignment));
        auto* p = (unsigned char*)memory_alloc(c.bytes, c.alignment, qx_tag("tst"), MEMORYFLAG_ZeroFill);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(uintptr_t(p) % c.expect_alignment, 0u);
        const memheader_t* h = header(p);
        EXPECT_EQ(h->magic_marker, MAGIC_MARKER);
        EXPECT_EQ(h->freed_marker, 0u);
        EXPECT_EQ(h->ref_count, 1);
        EXPECT_EQ(h->tag, qx_tag("tst"));
        EXPECT_EQ(memory_num_bytes(p), c.bytes);
        EXPECT_EQ(memory_refcount(p), 1u);
        uint32_t guard;
        std::memcpy(&guard, p + qx_ALIGN_UP(c.bytes, 4), 4);
        EXPECT_EQ(guard, MAGIC_MARKER);
        for (uint64_t i = 0; i < c.bytes; i++)
            ASSERT_EQ(p[i], 0) << "zero fill at " << i;
        memory_free(p);
    }
    EXPECT_EQ(count_containing("ASSERT"), 0);
    // Sequence numbers count allocations (exactly, while only this thread allocates).
    void* a = memory_alloc(4, 8, qx_tag("tst"), 0);
    void* b = memory_alloc(4, 8, qx_tag("tst"), 0);
    EXPECT_EQ(header(b)->seq, header(a)->seq + 1);
    EXPECT_EQ(memory_usage().allocs, header(b)->seq + 1);
    memory_free(a);
    memory_free(b);
}

TEST_F(Memory, AlignmentAboveTheHeaderSizeIsRefused)
{
    EXPECT_EQ(memory_alloc(16, 128, qx_tag("tst"), 0), nullptr);
    EXPECT_EQ(count_containing(": ASSERT: alignment <= HEADER_SIZE\n"), 1);
    EXPECT_EQ(memory_usage().blocks, memory_usage().blocks);

    // The system layer honours any power of two and refuses the rest.
    void* big = memory_aligned_alloc(512, 256);
    ASSERT_NE(big, nullptr);
    EXPECT_EQ(uintptr_t(big) % 256, 0u);
    memory_aligned_free(big);
    EXPECT_EQ(memory_aligned_alloc(48, 24), nullptr);
    EXPECT_EQ(count_containing(": ASSERT: qx_IS_POWER_OF_2(alignment)\n"), 1);
}

TEST_F(Memory, BadTagAndImpossibleSizeAreReported)
{
    void* p = memory_alloc(8, 8, qx_tag("tst") | 0x7A000000u, 0);
    EXPECT_EQ(count_containing(": ASSERT: (tag & 0xFF000000) == 0\n"), 1);
    ASSERT_NE(p, nullptr);  // the assertion reports; the allocation goes on
    memory_free(p);

    EXPECT_EQ(memory_alloc(UINT64_MAX - 8, 8, qx_tag("fp "), 0), nullptr);
    EXPECT_TRUE(logged(format("FATAL ERROR failed to allocate %llu bytes (tag fp )", (unsigned long long)(UINT64_MAX - 8))));
    texts.clear();
    EXPECT_EQ(memory_alloc(UINT64_MAX - 8, 8, qx_tag("fp "), BUFFERFLAG_DoNotShare), nullptr);
    EXPECT_EQ(count_containing("FATAL ERROR"), 0);
}

static int g_atfree_calls = 0;
static void count_atfree(void*, uint64_t userctx)
{
    g_atfree_calls += int(userctx);
}

TEST_F(Memory, SharedBlockIsReleasedByTheLastOwner)
{
    g_atfree_calls = 0;
    void* p = memory_alloc(32, 8, qx_tag("str"), 0);
    memory_set_atfree(p, &count_atfree, 1);
    memory_addref(p);
    memory_addref(p);
    EXPECT_EQ(memory_refcount(p), 3u);
    uint32_t live = memory_usage().blocks;
    memory_free(p);
    memory_free(p);
    EXPECT_EQ(g_atfree_calls, 0);
    EXPECT_EQ(memory_usage().blocks, live);
    memory_free(p);
    EXPECT_EQ(g_atfree_calls, 1);
    EXPECT_EQ(memory_usage().blocks, live - 1);
    memory_free(nullptr);
    memory_addref(nullptr);
    EXPECT_EQ(memory_refcount(nullptr), 0u);
    EXPECT_EQ(memory_num_bytes(nullptr), 0u);
    EXPECT_EQ(count_containing("ASSERT"), 0);
}

TEST_F(Memory, AtFreeIsSetOnceAndMayFreeOtherBlocks)
{
    struct Owner {
        void* child;
    };
    void* child = memory_alloc(64, 8, qx_tag("buf"), 0);
    auto* owner = (Owner*)memory_alloc(sizeof(Owner), 8, qx_tag("fp "), 0);
    owner->child = child;
    memory_set_atfree(owner, [](void* data, uint64_t) { memory_free(static_cast<Owner*>(data)->child); }, 0);
    memory_set_atfree(owner, &count_atfree, 0);
    EXPECT_EQ(count_containing(": ASSERT: ref->atfree_function == nullptr || function == nullptr\n"), 1);
    memory_set_atfree(owner, nullptr, 0);  // clearing is allowed
    memory_set_atfree(owner, [](void* data, uint64_t) { memory_free(static_cast<Owner*>(data)->child); }, 0);
    EXPECT_EQ(count_containing("ASSERT"), 1);
    uint32_t live = memory_usage().blocks;
    memory_free(owner);
    EXPECT_EQ(memory_usage().blocks, live - 2);

    // A typed allocation dies with its block.
    static int destroyed = 0;
    struct Typed {
        int value;
        explicit Typed(int v) : value(v) {}
        ~Typed() { destroyed++; }
    };
    Typed* t = memory_new<Typed>(qx_tag("tst"), 0, 42);
    ASSERT_NE(t, nullptr);
    EXPECT_EQ(t->value, 42);
    memory_free(t);
    EXPECT_EQ(destroyed, 1);
}

TEST_F(Memory, DoubleFreeIsReportedAndHarmless)
{
    void* p = memory_alloc(24, 8, qx_tag("tst"), 0);
    uint32_t seq = header(p)->seq;
    uint32_t live = memory_usage().blocks;
    memory_free(p);
    memory_free(p);
    EXPECT_TRUE(logged(block_line("double free detected", p, "tst", seq, 24)));
    EXPECT_EQ(memory_usage().blocks, live - 1);
    // The heap is still sound.
    void* q = memory_alloc(24, 8, qx_tag("tst"), 0);
    memory_free(q);
    EXPECT_EQ(memory_usage().blocks, live - 1);
}

TEST_F(Memory, TramplingIsReportedAtRelease)
{
    auto* post = (unsigned char*)memory_alloc(16, 8, qx_tag("tst"), 0);
    uint32_t seq = header(post)->seq;
    post[16] = 0;  // one byte past the end of a size that is a multiple of 4: the guard word
    memory_free(post);
    EXPECT_TRUE(logged(block_line("memory trampling detected post", post, "tst", seq, 16)));

    auto* pre = (unsigned char*)memory_alloc(16, 8, qx_tag("tst"), 0);
    seq = header(pre)->seq;
    pre[-1] = 0;  // the marker word in front of the data
    uint32_t live = memory_usage().blocks;
    memory_free(pre);
    EXPECT_EQ(count_containing(": ASSERT: ref->magic_marker == MAGIC_MARKER\n"), 1);
    EXPECT_TRUE(logged(block_line("memory trampling detected pre", pre, "tst", seq, 16)));
    EXPECT_EQ(memory_usage().blocks, live - 1);  // the release goes on
}

TEST_F(Memory, DoNotShareBlocksAreNotSharedNorReportedButDumped)
{
    void* quiet = memory_alloc(40, 8, qx_tag("tls"), BUFFERFLAG_DoNotShare);
    void* leak = memory_alloc(10, 8, qx_tag("fp "), 0);
    memory_addref(quiet);
    EXPECT_EQ(count_containing(": ASSERT: (ref->flags & BUFFERFLAG_DoNotShare) == 0\n"), 1);
    EXPECT_EQ(memory_refcount(quiet), 1u);

    texts.clear();
    memory_report();
    EXPECT_TRUE(logged(block_line("memory leak", leak, "fp ", header(leak)->seq, 10)));
    EXPECT_EQ(count_containing("memory leak:"), 1);
    EXPECT_TRUE(logged("1 unfreed memory allocations"));
    memory_usage_t u = memory_usage();
    EXPECT_TRUE(logged(format("memory usage: %.02f MB peak (%u blocks), %u allocs, 1 leaks",
                              double(float(u.peak_bytes) * (1.0f / 1048576.0f)), u.peak_blocks, u.allocs)));

    fs::path csv = fs::temp_directory_path() / ("qx_memdump_" + std::to_string(getpid()) + ".csv");
    memory_dump(csv.c_str());
    std::ifstream f(csv);
    std::vector<std::string> lines;
    for (std::string line; std::getline(f, line);)
        lines.push_back(line);
    fs::remove(csv);
    ASSERT_GE(lines.size(), 3u);
    EXPECT_EQ(lines[0], "seq, tag, size, ptr");
    EXPECT_EQ(lines[1], format("%u, fp , 10, %p", header(leak)->seq, leak));  // newest first
    EXPECT_EQ(lines[2], format("%u, tls, 40, %p", header(quiet)->seq, quiet));
    memory_free(leak);
    memory_free(quiet);
}

TEST_F(Memory, ReportWithoutLeaksIsOneLineWithTwoDecimals)
{
    uint64_t in_use = memory_usage().bytes;
    void* big = memory_alloc(3 * 1024 * 1024 / 2, 8, qx_tag("pix"), 0);
    memory_free(big);
    texts.clear();
    memory_report();
    ASSERT_EQ(texts.size(), 1u);
    memory_usage_t u = memory_usage();
    EXPECT_GE(u.peak_bytes, in_use + 3 * 1024 * 1024 / 2);
    EXPECT_EQ(texts[0], format("memory usage: %.2f MB peak (%u blocks), %u allocs, 0 leaks",
                               double(float(u.peak_bytes) * (1.0f / 1048576.0f)), u.peak_blocks, u.allocs));
    EXPECT_TRUE(std::regex_match(texts[0], std::regex("memory usage: \\d+\\.\\d\\d MB peak .*")));
}

TEST_F(Memory, ThreadsShareAndReleaseBlocks)
{
    uint32_t live = memory_usage().blocks;
    void* shared = memory_alloc(64, 8, qx_tag("tst"), 0);
    std::atomic<int> freed{0};
    memory_set_atfree(shared, [](void*, uint64_t ctx) { ++*reinterpret_cast<std::atomic<int>*>(ctx); },
                      uint64_t(&freed));
    const int threads = 8;
    for (int i = 0; i < threads; i++)
        memory_addref(shared);
    std::vector<std::thread> pool;
    for (int i = 0; i < threads; i++)
        pool.emplace_back([shared] {
            context_acquire();
            for (int k = 0; k < 2000; k++) {
                void* p = memory_alloc(uint64_t(k % 300 + 1), 16, qx_tag("tst"), 0);
                memory_addref(p);
                memory_free(p);
                memory_free(p);
            }
            memory_free(shared);
            context_release();
        });
    for (std::thread& t : pool)
        t.join();
    EXPECT_EQ(freed.load(), 0);
    memory_free(shared);
    EXPECT_EQ(freed.load(), 1);
    EXPECT_EQ(memory_usage().blocks, live);
    EXPECT_EQ(count_containing("ASSERT"), 0);
}

// Eight threads allocate, hand their blocks to the next thread to free, double-free one of those and
// trample one of their own; every report names the right block, the counts stay exact, and the leak
// report lists every block still live, whichever thread made it.
TEST_F(Memory, EightThreadsAllocateAndFreeAcrossThreads)
{
    constexpr int kThreads = 8;
    constexpr int kBlocks = 3000;
    const memory_usage_t before = memory_usage();
    std::vector<std::vector<void*>> made(kThreads);
    std::vector<void*> trampled(kThreads), doubled(kThreads), kept(kThreads);
    std::barrier sync(kThreads);
    std::vector<std::thread> pool;
    for (int i = 0; i < kThreads; i++)
        pool.emplace_back([&, i] {
            context_acquire();
            for (int k = 0; k < kBlocks; k++) {
                auto* p = (unsigned char*)memory_alloc(uint64_t(k % 300 + 1), 8, qx_tag("tst"), 0);
                p[0] = uint8_t(k);
                made[i].push_back(p);
            }
            kept[i] = memory_alloc(40 + uint64_t(i), 8, qx_tag("kpt"), 0);
            auto* t = (unsigned char*)memory_alloc(16, 8, qx_tag("trm"), 0);
            t[16] = 0;  // the guard word behind the data
            trampled[i] = t;
            sync.arrive_and_wait();
            // Every block goes back on another thread than the one that made it.
            for (void* p : made[(i + 1) % kThreads])
                memory_free(p);
            memory_free(trampled[(i + 1) % kThreads]);
            doubled[i] = made[(i + 1) % kThreads].back();
            memory_free(doubled[i]);  // still in this thread's quarantine: reported, nothing touched
            context_release();
        });
    for (std::thread& t : pool)
        t.join();

    EXPECT_EQ(count_containing("memory trampling detected post: tag=trm seq="), kThreads);
    EXPECT_EQ(count_containing("double free detected: tag=tst seq="), kThreads);
    for (int i = 0; i < kThreads; i++)
        EXPECT_EQ(count_containing(format("ptr=%p", doubled[i])), 1) << "thread " << i;
    EXPECT_EQ(count_containing("ASSERT"), 0);

    const memory_usage_t after = memory_usage();
    EXPECT_EQ(after.blocks, before.blocks + kThreads);
    EXPECT_GE(after.allocs, before.allocs + kThreads * (kBlocks + 2));
    EXPECT_GE(after.peak_blocks, before.blocks + kBlocks);

    texts.clear();
    memory_report();
    std::vector<uint32_t> seqs;
    for (int i = 0; i < kThreads; i++) {
        const memheader_t* h = header(kept[i]);
        EXPECT_TRUE(logged(block_line("memory leak", kept[i], "kpt", h->seq, 40 + uint64_t(i)))) << "thread " << i;
        seqs.push_back(h->seq);
    }
    std::sort(seqs.begin(), seqs.end());
    EXPECT_EQ(std::unique(seqs.begin(), seqs.end()), seqs.end()) << "sequence numbers are unique";
    for (void* p : kept)
        memory_free(p);
    EXPECT_EQ(memory_usage().blocks, before.blocks);
}

// A released block may come back as a new allocation of the same system size without passing through
// the C library. Whatever it held before, the new block must look fresh: zeroed when asked, its own
// size, tag, sequence number and guard word, no at-free function left over, counted and reported once.
TEST_F(Memory, RecycledBlocksLookFresh)
{
    constexpr int kBlocks = 64;
    const memory_usage_t before = memory_usage();
    g_atfree_calls = 0;
    std::vector<void*> old_blocks;
    for (int i = 0; i < kBlocks; i++) {
        void* p = memory_alloc(64, 8, qx_tag("old"), 0);
        std::memset(p, 0xAB, 64);
        memory_set_atfree(p, &count_atfree, 1);
        old_blocks.push_back(p);
    }
    for (void* p : old_blocks)
        memory_free(p);
    EXPECT_EQ(g_atfree_calls, kBlocks);

    // Sizes 61..64 share one system size with the 64-byte blocks, so some of these reuse them.
    struct made_t {
        unsigned char* p;
        uint64_t size;
        uint32_t flags;
    };
    std::vector<made_t> made;
    int recycled = 0;
    for (int i = 0; i < kBlocks; i++) {
        const uint64_t size = 61 + uint64_t(i % 4);
        const uint32_t flags = (i % 2) ? MEMORYFLAG_ZeroFill : 0u;
        auto* p = (unsigned char*)memory_alloc(size, 8, qx_tag("new"), flags);
        ASSERT_NE(p, nullptr);
        recycled += std::find(old_blocks.begin(), old_blocks.end(), p) != old_blocks.end();
        const memheader_t* h = header(p);
        EXPECT_EQ(h->num_bytes, size);
        EXPECT_EQ(h->tag, qx_tag("new"));
        EXPECT_EQ(h->flags, flags);
        EXPECT_EQ(h->ref_count, 1);
        EXPECT_EQ(h->atfree_function, nullptr);
        EXPECT_EQ(h->atfree_userctx, 0u);
        EXPECT_EQ(h->freed_marker, 0u);
        EXPECT_EQ(h->magic_marker, MAGIC_MARKER);
        uint32_t guard;
        std::memcpy(&guard, (const char*)h + ((HEADER_SIZE + size + 3) & ~uint64_t(3)), 4);
        EXPECT_EQ(guard, MAGIC_MARKER);
        if (flags & MEMORYFLAG_ZeroFill) {
            EXPECT_EQ(std::count(p, p + size, 0), int64_t(size)) << "block " << i;
        }
        made.push_back({p, size, flags});
    }
    EXPECT_GT(recycled, 0) << "no released block came back; this test checks nothing";

    memory_usage_t u = memory_usage();
    EXPECT_EQ(u.blocks, before.blocks + kBlocks);
    EXPECT_EQ(u.bytes, before.bytes + (61 + 62 + 63 + 64) * (kBlocks / 4));
    texts.clear();
    memory_report();
    EXPECT_EQ(count_containing("memory leak: tag=new"), kBlocks);
    EXPECT_EQ(count_containing("memory leak: tag=old"), 0);
    for (const made_t& m : made)
        EXPECT_TRUE(logged(block_line("memory leak", m.p, "new", header(m.p)->seq, m.size)));

    // The guard sits behind the new size, not the old one.
    texts.clear();
    made[0].p[64] = 0;  // size 61: the guard word starts 64 bytes into the data
    for (const made_t& m : made)
        memory_free(m.p);
    EXPECT_EQ(count_containing("memory trampling detected post: tag=new"), 1);
    EXPECT_EQ(g_atfree_calls, kBlocks) << "an at-free function of a block's earlier life ran again";
    EXPECT_EQ(memory_usage().blocks, before.blocks);
}

// A photo-sized block released by a thread is that thread's next allocation of about its size: same
// address, a fresh header, zeroed when asked, and guarded behind its new size. While it waits it is
// neither counted nor reported, and a second release of it is caught.
TEST_F(Memory, LargeBlocksComeBackToTheirThread)
{
    constexpr uint64_t kBig = 32u << 20;
    const memory_usage_t before = memory_usage();
    auto* first = (unsigned char*)memory_alloc(kBig, 8, qx_tag("img"), 0);
    ASSERT_NE(first, nullptr);
    std::memset(first, 0xAB, kBig);
    memory_free(first);
    EXPECT_EQ(memory_usage().blocks, before.blocks);
    EXPECT_EQ(memory_usage().bytes, before.bytes);
    texts.clear();
    memory_free(first);
    EXPECT_EQ(count_containing("double free detected: tag=img"), 1);

    struct Case {
        const char* name;
        uint64_t size;
        uint32_t flags;
        bool same_block;
    } cases[] = {
        {"an eighth smaller, zeroed", kBig - kBig / 8, MEMORYFLAG_ZeroFill, true},
        {"the same size", kBig, 0, true},
        {"half the size takes a block of its own", kBig / 2, 0, false},
        {"larger takes a block of its own", kBig + 4096, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto* p = (unsigned char*)memory_alloc(c.size, 8, qx_tag("lvl"), c.flags);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p == first, c.same_block);
        EXPECT_EQ(header(p)->num_bytes, c.size);
        EXPECT_EQ(header(p)->freed_marker, 0u);
        if (c.flags & MEMORYFLAG_ZeroFill) {
            EXPECT_EQ(std::count(p, p + c.size, 0), int64_t(c.size));
        }
        EXPECT_EQ(memory_usage().bytes, before.bytes + c.size);
        texts.clear();
        p[c.size + 3] = 0;  // the guard word behind the new size
        memory_free(p);
        EXPECT_EQ(count_containing("memory trampling detected post: tag=lvl"), 1);
    }

    // Released on another thread, a block stays there: the next allocation here is a block of its own.
    auto* other = (unsigned char*)memory_alloc(kBig, 8, qx_tag("img"), 0);
    std::thread([other] {
        context_acquire();
        memory_free(other);
        context_release();
    }).join();
    void* again = memory_alloc(kBig, 8, qx_tag("img"), 0);
    EXPECT_NE(again, (void*)other);
    memory_free(again);
    EXPECT_EQ(memory_usage().blocks, before.blocks);
}

// Threads recycle their released blocks while another thread walks the lists: the walks must see each
// live block once with a consistent header and never a released one (ThreadSanitizer checks the rest).
TEST_F(Memory, WalksRunWhileThreadsRecycleBlocks)
{
    constexpr int kThreads = 4;
    constexpr int kRounds = 4000;
    constexpr int kHeld = 40;  // more than a quarantine holds, so blocks come back
    constexpr int kQuarantine = 32;  // the most released blocks a thread's quarantine keeps linked
    const memory_usage_t before = memory_usage();
    std::atomic<int> running{kThreads};
    std::atomic<int> walks{0};
    std::vector<std::thread> pool;
    // Bounded by time, not by rounds: on a loaded machine the walker may not run at all while the
    // workers do a fixed number of rounds.
    const auto keep_until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    for (int i = 0; i < kThreads; i++)
        pool.emplace_back([&, i] {
            context_acquire();
            std::vector<void*> held;
            // At least kRounds, and on until the walker has done a few walks alongside (bounded).
            for (int k = 0; k < kRounds || (walks.load() < 20 && std::chrono::steady_clock::now() < keep_until);
                 k++) {
                const uint32_t tag = (k % 2) ? qx_tag("rca") : qx_tag("rcb");
                void* p = memory_alloc(64 - uint64_t(k % 4), 8, tag, (k % 3) ? 0u : uint32_t(MEMORYFLAG_ZeroFill));
                held.push_back(p);
                if (held.size() > size_t(kHeld)) {
                    memory_free(held[size_t(k * 7 + i) % held.size()]);
                    held.erase(held.begin() + std::ptrdiff_t(size_t(k * 7 + i) % held.size()));
                }
            }
            for (void* p : held)
                memory_free(p);
            context_release();
            running.fetch_sub(1);
        });

    const fs::path csv = fs::temp_directory_path() / ("qx_memwalk_" + std::to_string(getpid()) + ".csv");
    // Each tag goes with its own sizes, so a header read half before and half after a rewrite shows.
    const std::regex row("^[0-9]+, (rca, 6[13]|rcb, 6[24]|(?!rc[ab])[ -~]{3}, [0-9]+), 0x[0-9a-f]+$");
    bool rows_ok = true;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (running.load() > 0 && walks.load() < 2000 && std::chrono::steady_clock::now() < deadline) {
        memory_dump(csv.c_str());
        std::ifstream f(csv);
        std::vector<std::string> ptrs;
        std::string line;
        std::getline(f, line);
        for (; std::getline(f, line);) {
            rows_ok = rows_ok && std::regex_match(line, row);
            ptrs.push_back(line.substr(line.rfind(' ') + 1));
        }
        // The dump holds every list still while it walks, but a thread may take a quarantined block
        // back (no relinking, no lock) after the walk passed the one it released: the walk then counts
        // both. It never counts more than the lists hold, each thread's held blocks and quarantine.
        EXPECT_LE(ptrs.size(), before.blocks + kThreads * (kHeld + 1 + kQuarantine) + 16);
        std::sort(ptrs.begin(), ptrs.end());
        EXPECT_EQ(std::adjacent_find(ptrs.begin(), ptrs.end()), ptrs.end()) << "a block listed twice";
        walks.fetch_add(1);
    }
    for (std::thread& t : pool)
        t.join();
    fs::remove(csv);
    EXPECT_TRUE(rows_ok);
    EXPECT_GT(walks.load(), 0);
    EXPECT_EQ(count_containing("ASSERT"), 0);
    EXPECT_EQ(count_containing("detected"), 0);
    EXPECT_EQ(memory_usage().blocks, before.blocks);
}
