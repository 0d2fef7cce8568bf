// Channels: frame layout, wrap-around, growth, end of messages, writers that may not wait, the log
// channel, and many writers against one reader.
#include "qx/core/channel.h"
#include "qx/core/context.h"
#include "qx/core/log.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#if defined(__SANITIZE_THREAD__)
// GCC announces the thread sanitizer with this macro, Clang through __has_feature. That test is
// nested because a preprocessor without __has_feature could not parse it inside one combined
// condition.
#define QX_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QX_TSAN 1
#endif
#endif

namespace {

// The channel is opened but not attached. The attaching thread becomes the reader, and a write
// before that fails, so each test chooses the thread and the moment.
struct Channel : testing::Test {
    channel_t ch;
    void SetUp() override
    {
        context_acquire();
        channel_init(ch);
        ASSERT_TRUE(channel_open(ch));
    }
    void TearDown() override
    {
        // Runs also after tests that have already detached. The order mirrors the set-up, and the
        // context goes last because the channel calls need it.
        channel_detach(ch);
        channel_close(ch);
        channel_deinit(ch);
        context_release();
    }
    // Reads one frame as text and consumes it; "" when nothing could be read.
    std::string take()
    {
        const void* p;
        uint64_t n;
        if (!channel_try_read(ch, &p, &n))
            return {};
        // The pointer leads into the ring itself, so the bytes are copied before the frame is
        // consumed and its space can be reused.
        std::string s(static_cast<const char*>(p), n);
        channel_consume(ch);
        return s;
    }
    // Called from the test's main thread, which in most tests is also the reader. Such a write may
    // grow the ring, a writer on another thread may have to wait.
    bool put(const std::string& s, uint32_t flags = 0) { return channel_write(ch, flags, s.data(), s.size()); }
};

// Runs fn on a thread of its own that holds the core context.
template <class F>
void on_other_thread(F fn)
{
    // Joined before returning, so the function may capture locals by reference and the caller can
    // read plain variables it has set.
    std::thread([&] {
        context_acquire();
        fn();
        context_release();
    }).join();
}

std::string frame(char c, size_t n)
{
    return std::string(n, c);
}

TEST_F(Channel, FramesFollowTheWorkedOffsets)
{
    EXPECT_FALSE(put("early")) << "no reader attached yet";
    channel_attach(ch);
    EXPECT_EQ(channel_num_bytes(ch), 1048576u);
    ASSERT_TRUE(put(frame('a', 100)));
    // The header takes 32 bytes and the payload ends at 32 + 100 = 132, which is rounded up to 136
    // so that the next marker is aligned to 8.
    const channelmarker_t* m = channel_marker_at(ch, 0);
    EXPECT_EQ(m->num_bytes, 100u);
    EXPECT_EQ(m->payload_offset, 32u);
    EXPECT_EQ(m->next, 136u);
    EXPECT_EQ(m->state, CHANNELSTATE_Ready);
    // An empty marker follows the last frame and tells the reader where to stop.
    EXPECT_EQ(channel_marker_at(ch, 136)->state, CHANNELSTATE_Empty);
    EXPECT_EQ(channel_put_offset(ch), 136u);

    ASSERT_TRUE(put(frame('b', 8)));
    // The next field is relative to its own marker: 32 + 8 = 40, and 136 + 40 = 176 is the new put
    // offset.
    EXPECT_EQ(channel_marker_at(ch, 136)->next, 40u);
    EXPECT_EQ(channel_put_offset(ch), 176u);

    EXPECT_EQ(take(), frame('a', 100));
    EXPECT_EQ(channel_get_offset(ch), 136u);
    EXPECT_EQ(take(), frame('b', 8));
    EXPECT_TRUE(channel_is_empty(ch));
    EXPECT_EQ(take(), "");
}

TEST_F(Channel, LargestFrameFitsAFreshRingAndOneMoreByteGrowsIt)
{
    channel_attach(ch);
    // 1048576 - 64: one header for the frame itself and one for the empty marker behind it.
    std::string big = frame('x', 1048512);
    bool ok = false;
    // A writer that is not the reader and may not wait can succeed only if the frame fits as the
    // ring stands.
    on_other_thread([&] { ok = channel_write(ch, CHANNELFLAG_NoWait, big.data(), big.size()); });
    EXPECT_TRUE(ok) << "ring minus two headers fits without growing";
    EXPECT_EQ(channel_num_bytes(ch), 1048576u);
    EXPECT_EQ(take(), big);

    // The reader's own write of a frame that does not fit grows the ring to whole MiB first.
    std::string bigger = frame('y', 1048513);
    ASSERT_TRUE(put(bigger));
    EXPECT_EQ(channel_num_bytes(ch) % 1048576u, 0u);
    // Four times the frame is 4194052 bytes, so the smallest size in whole MiB that satisfies both
    // checks is 4 MiB.
    EXPECT_GE(channel_num_bytes(ch), 4u * 1048513u);
    EXPECT_EQ(take(), bigger);
}

TEST_F(Channel, WrappedPayloadStartsAtOffsetZeroAndGrowthWhileWrappedKeepsOrder)
{
    channel_attach(ch);
    // Fill to near the end of the ring, then drain, so the next frames wrap.
    const size_t chunk = 100000;
    // Each frame takes 100032 bytes with its header. Ten of them put the next marker at 1000320,
    // with 48256 bytes left before the end of the ring.
    for (int i = 0; i < 10; i++)
        ASSERT_TRUE(put(frame(char('A' + i), chunk)));
    for (int i = 0; i < 10; i++)
        ASSERT_EQ(take(), frame(char('A' + i), chunk));
    uint64_t at = channel_put_offset(ch);
    ASSERT_GT(at + 32 + chunk + 32, channel_num_bytes(ch)) << "the next frame cannot follow its header";

    ASSERT_TRUE(put(frame('w', chunk)));
    const channelmarker_t* m = channel_marker_at(ch, at);
    // The payload offset is relative to the marker too. Here it is 48256, which lands exactly on
    // the ring's end and therefore on offset 0, so the payload stays in one piece.
    EXPECT_EQ(m->payload_offset, channel_num_bytes(ch) - at) << "payload wrapped to the ring start";
    const void* p;
    uint64_t n;
    ASSERT_TRUE(channel_try_read(ch, &p, &n));
    EXPECT_EQ(p, static_cast<const void*>(channel_marker_at(ch, 0)));
    channel_consume(ch);

    // Unread frames now lie on both sides of the ring's end; a frame too big for the room left makes
    // the reader grow the ring, which must keep every frame and its order.
    std::vector<std::string> sent;
    for (int i = 0; i < 3; i++) {
        sent.push_back(frame(char('a' + i), 30000 + i));
        ASSERT_TRUE(put(sent.back()));
    }
    // With the three smaller frames these add up to 1050368 bytes including headers, more than the
    // ring's 1048576, so growth cannot be avoided.
    for (int i = 0; i < 8; i++) {
        sent.push_back(frame(char('k' + i), 120000));
        ASSERT_TRUE(put(sent.back()));
    }
    EXPECT_GT(channel_num_bytes(ch), 1048576u) << "the ring grew";
    // A small frame after the growth shows that the put offset was carried over correctly as well.
    sent.push_back(frame('z', 5));
    ASSERT_TRUE(put(sent.back()));
    for (const std::string& s : sent)
        ASSERT_EQ(take(), s);
    EXPECT_TRUE(channel_is_empty(ch));
}

TEST_F(Channel, GrowthWithWrappedFramesMovesTheTailToTheEnd)
{
    channel_attach(ch);
    // Nine frames move both offsets to 900288, which leaves 148288 bytes before the end.
    for (int i = 0; i < 9; i++)
        ASSERT_TRUE(put(frame('.', 100000)));
    for (int i = 0; i < 9; i++)
        take();
    // Frames before and after the ring's end are unread when the reader grows the ring.
    ASSERT_TRUE(put(frame('1', 80000)));
    // The hardest frame to move: its header sits at 980320, near the end, while its payload has
    // wrapped to offset 0. Growing must keep the two connected.
    ASSERT_TRUE(put(frame('2', 80000)));
    ASSERT_TRUE(put(frame('3', 80000)));
    ASSERT_GT(channel_get_offset(ch), channel_put_offset(ch)) << "unread frames wrap";
    // Larger than the whole ring, so no amount of free room could take it without growth.
    std::string huge = frame('4', 2000000);
    ASSERT_TRUE(put(huge));
    ASSERT_TRUE(put(frame('5', 10)));
    EXPECT_EQ(take(), frame('1', 80000));
    EXPECT_EQ(take(), frame('2', 80000));
    EXPECT_EQ(take(), frame('3', 80000));
    EXPECT_EQ(take(), huge);
    EXPECT_EQ(take(), frame('5', 10));
}

TEST_F(Channel, EndOfMessagesStopsTheReaderForGood)
{
    channel_attach(ch);
    ASSERT_TRUE(put("one"));
    ASSERT_TRUE(channel_write_eom(ch));
    // The write itself succeeds, yet the frame is never delivered because the reader does not get
    // past the end marker.
    ASSERT_TRUE(put("after"));
    // The end is reported from the reader's position, so it stays false while "one" is still
    // unread.
    EXPECT_FALSE(channel_is_eom(ch));
    EXPECT_EQ(take(), "one");
    EXPECT_TRUE(channel_is_eom(ch));
    const void* p;
    uint64_t n;
    // Two rounds, because the failed read must not consume the marker: the second call has to meet
    // it again.
    for (int i = 0; i < 2; i++) {
        EXPECT_FALSE(channel_read(ch, &p, &n, 0, TIMEUNIT_Forever)) << "an EOM frame ends even an endless wait";
        EXPECT_EQ(p, nullptr);
    }
    EXPECT_TRUE(channel_is_eom(ch));
}

TEST_F(Channel, EndOfMessagesWakesAWaitingReader)
{
    // Set after the attach. Writing earlier would fail, since the channel would have no reader
    // yet.
    std::atomic<bool> attached{false};
    std::atomic<bool> woke{false};
    std::thread reader([&] {
        context_acquire();
        channel_attach(ch);
        attached = true;
        const void* p;
        uint64_t n;
        EXPECT_TRUE(channel_read(ch, &p, &n, 0, TIMEUNIT_Forever));
        channel_consume(ch);
        // The marker may arrive before this call or while it waits. Both must end it with false,
        // and a lost wake-up would hang the test.
        EXPECT_FALSE(channel_read(ch, &p, &n, 0, TIMEUNIT_Forever));
        woke = true;
        EXPECT_TRUE(channel_is_eom(ch));
        channel_detach(ch);
        context_release();
    });
    while (!attached)
        std::this_thread::yield();
    ASSERT_TRUE(put("frame"));
    ASSERT_TRUE(channel_write_eom(ch));
    reader.join();
    EXPECT_TRUE(woke);
}

TEST_F(Channel, ReadWithATimeLimitReturnsEmpty)
{
    channel_attach(ch);
    const void* p;
    uint64_t n;
    EXPECT_FALSE(channel_read(ch, &p, &n, 0, TIMEUNIT_Zero));
    EXPECT_FALSE(channel_read(ch, &p, &n, 2, TIMEUNIT_Milliseconds));
    ASSERT_TRUE(put("x"));
    // With a zero limit the read does not wait, but it still delivers a frame that is ready.
    EXPECT_TRUE(channel_read(ch, &p, &n, 0, TIMEUNIT_Zero));
    EXPECT_EQ(n, 1u);
    channel_consume(ch);
}

// A reader that finds a frame being filled watches for it for a moment; a fill that outlasts the watch
// still reaches the reader, woken by the commit.
TEST_F(Channel, FrameFilledForLongerThanTheWatchArrivesAtItsCommit)
{
    channel_attach(ch);
    // Set between reserve and commit, so the reader is certain to start after the frame was
    // claimed.
    std::atomic<bool> reserved{false};
    std::thread writer([&] {
        context_acquire();
        void* payload;
        ASSERT_TRUE(channel_reserve(ch, 0, &payload, 4));
        std::memcpy(payload, "slow", 4);
        reserved = true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        channel_commit(ch);
        context_release();
    });
    while (!reserved)
        std::this_thread::yield();
    const void* p;
    uint64_t n;
    // Has no time limit, so a commit that failed to wake the reader would show as a hang.
    ASSERT_TRUE(channel_read(ch, &p, &n, 0, TIMEUNIT_Forever));
    EXPECT_EQ(std::string(static_cast<const char*>(p), n), "slow");
    channel_consume(ch);
    writer.join();
}

TEST_F(Channel, WritersThatMayNotWaitFailAtOnce)
{
    channel_attach(ch);
    std::string part = frame('f', 200000);
    // Five frames take 1000160 bytes with their headers and leave 48416, too little for a sixth.
    for (int i = 0; i < 5; i++)
        ASSERT_TRUE(put(part));
    bool nowait = true, trylock = true, eom = true;
    on_other_thread([&] {
        // Only the reader's thread may move the ring's contents while frames are unread, so this
        // writer can neither grow the ring nor wait, and has to fail.
        nowait = channel_write(ch, CHANNELFLAG_NoWait, part.data(), part.size());
        EXPECT_EQ(channel_num_bytes(ch), 1048576u);
    });
    EXPECT_FALSE(nowait) << "full ring, writer is not the reader";
    // The reader's own write fails too when it may not grow the ring.
    EXPECT_FALSE(channel_write(ch, CHANNELFLAG_NoGrow, part.data(), part.size()));
    EXPECT_EQ(channel_num_bytes(ch), 1048576u);
    // Without that flag the same write from the reader thread grows its own channel.
    EXPECT_TRUE(channel_write(ch, CHANNELFLAG_NoWait, part.data(), part.size()));
    EXPECT_GT(channel_num_bytes(ch), 1048576u);

    // A reservation holds the write lock until its commit: a TryLock writer gives up meanwhile.
    void* payload;
    ASSERT_TRUE(channel_reserve(ch, 0, &payload, 4));
    std::memcpy(payload, "held", 4);
    // Must run between reserve and commit, while the lock is held. Both calls return at once; a
    // waiting one would deadlock with the join.
    on_other_thread([&] {
        trylock = channel_write(ch, CHANNELFLAG_TryLock, "t", 1);
        eom = channel_write_eom(ch, CHANNELFLAG_NoWait | CHANNELFLAG_TryLock);
    });
    channel_commit(ch);
    EXPECT_FALSE(trylock);
    EXPECT_FALSE(eom) << "a marker that may not wait is not written while another writer holds the lock";
    // Five frames from the start and the one that grew the ring. "held" follows directly, which
    // proves that the refused writes left nothing behind.
    for (int i = 0; i < 6; i++)
        EXPECT_EQ(take(), part);
    EXPECT_EQ(take(), "held");
}

TEST_F(Channel, OtherWriterOfALargeFrameWaitsForTheReaderThenGrows)
{
    channel_attach(ch);
    ASSERT_TRUE(put(frame('q', 900000)));
    std::string big = frame('B', 600000);  // more than a quarter of the ring, and it does not fit
    std::atomic<bool> done{false};
    std::thread writer([&] {
        context_acquire();
        EXPECT_TRUE(channel_write(ch, 0, big.data(), big.size()));
        done = true;
        context_release();
    });
    // Gives the writer time to reach its wait. A slow start cannot make the next check fail, it
    // only makes it weaker.
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_FALSE(done) << "the writer waits while the ring holds the reader's frame";
    EXPECT_EQ(take(), frame('q', 900000));
    // Taking the frame empties the ring and lets the writer grow it. The size is read after the
    // join so that the growth has finished.
    writer.join();
    EXPECT_EQ(channel_num_bytes(ch), 3u * 1048576u) << "4 x 600000 rounded up to whole MiB";
    EXPECT_EQ(take(), big);
}

TEST_F(Channel, WaitingWriterGivesUpWhenTheReaderDetaches)
{
    // A frame that waits for room, and one that waits for an empty ring to grow it.
    for (size_t size : {size_t(200000), size_t(600000)}) {
        SCOPED_TRACE(size);
        channel_attach(ch);
        ASSERT_TRUE(put(frame('q', 900000)));
        // -1 stands for a call that has not returned, so a waiting writer can be told from one
        // that failed with 0.
        std::atomic<int> result{-1};
        std::thread writer([&] {
            context_acquire();
            std::string f = frame('w', size);
            result = channel_write(ch, 0, f.data(), f.size());
            context_release();
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        EXPECT_EQ(result, -1) << "the writer waits for the reader";
        // Must wake the blocked writer, otherwise the join below would not return.
        channel_detach(ch);
        writer.join();
        EXPECT_EQ(result, 0) << "a channel without a reader takes no frame";
        channel_attach(ch);
        // The unread frame survives the detach and is there for the next reader. The empty ring
        // afterwards shows that the abandoned write left no trace.
        EXPECT_EQ(take(), frame('q', 900000));
        EXPECT_TRUE(channel_is_empty(ch));
        channel_detach(ch);
    }
}

TEST_F(Channel, FrameWithoutPayloadDoesNotBlockTheReader)
{
    channel_attach(ch);
    ASSERT_TRUE(channel_write(ch, 0, nullptr, 0));
    ASSERT_TRUE(put("next"));
    // The first call already returns "next", so the frame without payload is passed over and not
    // handed out as an empty one.
    EXPECT_EQ(take(), "next");
    EXPECT_TRUE(channel_is_empty(ch));
}

TEST_F(Channel, DetachMakesWritesFail)
{
    channel_attach(ch);
    EXPECT_TRUE(channel_is_attached(ch));
    channel_detach(ch);
    EXPECT_FALSE(channel_is_attached(ch));
    EXPECT_FALSE(put("x"));
}

TEST(LogChannel, LineArrivesAsAFrameWithItsTerminator)
{
    context_acquire();
    channel_t& ch = log_channel();
    // NoWait keeps a log call from stalling its thread when the reader falls behind.
    EXPECT_EQ(ch.flags, uint32_t(CHANNELFLAG_NoWait | CHANNELFLAG_DisableWriteLock | CHANNELFLAG_Quiet));
    log_channel_attach();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "channel line %d", 42);
    const void* p = nullptr;
    uint64_t n = 0;
    bool found = false;
    // Drains the whole channel, since other lines may have been logged too, and searches within
    // each frame because a line may carry a prefix.
    while (channel_try_read(ch, &p, &n)) {
        const char* text = static_cast<const char*>(p);
        if (std::string(text, n).find("channel line 42\n") != std::string::npos) {
            found = true;
            EXPECT_EQ(text[n - 1], '\0');
            // The frame size counts the terminator. Equality here also rules out a NUL earlier in
            // the line.
            EXPECT_EQ(std::strlen(text), n - 1);
        }
        channel_consume(ch);
    }
    EXPECT_TRUE(found);
    log_channel_detach();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Test, "not in the channel");
    context_release();
}

// Four writers, one reader: every frame arrives once, whole, and in its writer's order.
TEST(ChannelStress, ManyWritersOneReaderLoseNothing)
{
#ifdef QX_TSAN
    constexpr uint32_t TOTAL = 100000;
#else
    constexpr uint32_t TOTAL = 1000000;
#endif
    constexpr uint32_t WRITERS = 4;
    constexpr uint32_t PER_WRITER = TOTAL / WRITERS;
    context_acquire();
    channel_t ch;
    channel_init(ch);
    ASSERT_TRUE(channel_open(ch));
    channel_attach(ch);

    // Precedes the filler in each frame and identifies it, so the reader can verify origin, order,
    // length and bytes without shared state.
    struct Frame {
        uint32_t writer;
        uint32_t seq;
        uint32_t length;  // filler bytes that follow
        uint32_t checksum;
    };
    auto checksum = [](const uint8_t* data, uint32_t n, uint32_t seed) {
        // The seed mixes the frame's identity into the sum, so intact filler under the wrong
        // header is detected, even when the filler is empty.
        uint32_t h = seed * 2654435761u;
        for (uint32_t i = 0; i < n; i++)
            h = (h ^ data[i]) * 16777619u;
        return h;
    };

    std::vector<std::thread> writers;
    // The index is captured by value because the loop changes it while threads start. The rest is
    // captured by reference and outlives them through the join.
    for (uint32_t w = 0; w < WRITERS; w++)
        writers.emplace_back([&, w] {
            context_acquire();
            uint8_t buf[sizeof(Frame) + 300];
            for (uint32_t s = 0; s < PER_WRITER; s++) {
                // Lengths run from 0 to 299 and fit the 300 spare bytes of buf: s = 50 and w = 1
                // give 363 % 300 = 63. The variation makes frames wrap at different places.
                Frame f{w, s, (s * 7 + w * 13) % 300, 0};
                for (uint32_t i = 0; i < f.length; i++)
                    buf[sizeof(Frame) + i] = uint8_t(s + i * w);
                // The sequence number stays below 2^24, so the writer number in the top byte does
                // not overlap it and each seed is unique.
                f.checksum = checksum(buf + sizeof(Frame), f.length, s ^ (w << 24));
                std::memcpy(buf, &f, sizeof f);
                if (!channel_write(ch, 0, buf, sizeof(Frame) + f.length)) {
                    ADD_FAILURE() << "write failed";
                    break;
                }
            }
            context_release();
        });

    uint32_t next[WRITERS] = {};
    uint32_t received = 0, bad = 0;
    while (received < WRITERS * PER_WRITER) {
        const void* p;
        uint64_t n;
        if (!channel_read(ch, &p, &n, 60, TIMEUNIT_Seconds))  // a hang guard: a writer owes this frame
            break;
        Frame f;
        // Copied out of the ring, so the fields can be read without relying on the alignment of
        // the payload.
        std::memcpy(&f, p, sizeof f);
        const uint8_t* body = static_cast<const uint8_t*>(p) + sizeof(Frame);
        // The order matters: the writer number is checked before it indexes next, and the size
        // before the checksum reads that many bytes.
        if (f.writer >= WRITERS || n != sizeof(Frame) + f.length || f.seq != next[f.writer] ||
            checksum(body, f.length, f.seq ^ (f.writer << 24)) != f.checksum)
            bad++;
        else
            next[f.writer]++;
        // Bad frames count as well, so the loop still ends. A bad frame does not advance next, so
        // one lost frame makes the later ones of that writer bad too.
        received++;
        channel_consume(ch);
    }
    // The writers use the channel by reference and must have finished before it is detached and
    // closed.
    for (std::thread& t : writers)
        t.join();
    EXPECT_EQ(received, WRITERS * PER_WRITER);
    EXPECT_EQ(bad, 0u);
    for (uint32_t w = 0; w < WRITERS; w++)
        EXPECT_EQ(next[w], PER_WRITER);
    EXPECT_TRUE(channel_is_empty(ch));
    channel_detach(ch);
    channel_close(ch);
    context_release();
}

}  // namespace
