// The buffers of large outgoing frames: reused once released, bounded while kept, given back when idle.
#include "app/framepool.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

using namespace qx;

namespace {

struct Taken {
    void* data;
    void* hint;
};

Taken take(size_t size)
{
    Taken t{nullptr, nullptr};
    t.data = framepool_take(size, &t.hint);
    EXPECT_NE(t.data, nullptr);
    EXPECT_NE(t.hint, nullptr);
    if (t.data)
        std::memset(t.data, 0xA5, size);  // every byte asked for is there to write
    return t;
}

}  // namespace

TEST(FramePool, ReleasedBuffersAreTakenAgainAndTheKeptOnesAreBounded)
{
    framepool_trim(0);
    const framepool_stats_t start = framepool_stats();
    EXPECT_EQ(start.kept, 0u);

    // A released buffer serves the next frame that fits, the smallest first; a larger one needs its own.
    const Taken small = take(k_framepool_min_bytes), large = take(5u * 1024u * 1024u);
    framepool_release(small.data, small.hint);
    framepool_release(large.data, large.hint);
    const Taken again = take(k_framepool_min_bytes + 1);
    EXPECT_EQ(again.data, small.data);
    const Taken bigger = take(9u * 1024u * 1024u);
    EXPECT_NE(bigger.data, large.data);
    EXPECT_EQ(framepool_stats().mapped, start.mapped + 3);
    framepool_release(again.data, again.hint);
    framepool_release(bigger.data, bigger.hint);

    // Released beyond the bound, buffers go back to the system.
    std::vector<Taken> many;
    for (uint32_t i = 0; i < k_framepool_max_kept + 5; ++i)
        many.push_back(take(k_framepool_min_bytes));
    for (const Taken& t : many)
        framepool_release(t.data, t.hint);
    EXPECT_EQ(framepool_stats().kept, k_framepool_max_kept);
    EXPECT_EQ(framepool_stats().mapped, start.mapped + k_framepool_max_kept);

    // Trimmed only once idle long enough; then nothing is kept.
    framepool_trim(60 * 1000);
    EXPECT_EQ(framepool_stats().kept, k_framepool_max_kept);
    framepool_trim(0);
    EXPECT_EQ(framepool_stats().kept, 0u);
    EXPECT_EQ(framepool_stats().mapped, start.mapped);
    EXPECT_EQ(framepool_stats().bytes, start.bytes);
}
