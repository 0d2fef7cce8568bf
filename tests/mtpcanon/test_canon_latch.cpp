// A latched Canon capture against the real trigger latches: the half press goes out at once, the full
// press waits on the latch, and a cancelled or aborted latch lets the half press go and fails the capture.
#include "support/canon_fixture.h"

#include "qx/cameratransport/transportcontext.h"

#include <atomic>
#include <thread>

using namespace qxtest;

namespace {

class CanonLatch : public CanonTest {
protected:
    void SetUp() override
    {
        CanonTest::SetUp();
        qx::TransportContext(true);
    }
    void TearDown() override
    {
        // Latches are aborted before the context closes, so that no thread is left waiting on one,
        // and the base fixture goes last, in the reverse order of SetUp.
        qx::TransportContext(false).abortLatches();
        qx::TransportContext(false).close();
        CanonTest::TearDown();
    }
};

TEST_F(CanonLatch, FullPressWaitsForTheRelease)
{
    enum class End { Release, Cancel, Abort };
    struct Case {
        const char* name;
        End end;
        bool ok;
    };
    const Case cases[] = {{"released", End::Release, true}, {"cancelled", End::Cancel, false},
                          {"aborted", End::Abort, false}};
    constexpr int32_t LATCH = 7;
    using Params = std::vector<std::vector<uint32_t>>;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        qx::TransportContext(true);
        ASSERT_TRUE(prepare());
        camera->clear_commands();
        std::atomic<bool> waiting{false};
        // Runs on the capture thread. The flag is raised before the blocking wait; raised after
        // it, the test would wait for the flag and the capture for the latch, and neither would
        // move.
        camera->latch_wait = [&waiting](int32_t latch, bool) {
            waiting.store(true, std::memory_order_release);
            return qx::TransportContext(false).waitLatch(latch);
        };
        qx::TransportContext context(false);
        // The latch is engaged before the thread starts, so the capture finds it held.
        ASSERT_TRUE(context.engageLatch(LATCH));
        // A plain bool is enough, because the capture thread writes it and the test reads it only
        // after join().
        bool ok = false;
        std::thread capture([&] { ok = mtpdevice_capture_latched(*dev, LATCH); });
        // The capture thread reaches the latch wait at once; the bound only guards against a hang.
        for (int i = 0; i < 60000 && !waiting.load(std::memory_order_acquire); ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        ASSERT_TRUE(waiting.load(std::memory_order_acquire));
        // The capture thread is blocked in the latch wait by now, and the acquire load makes the
        // commands it sent before visible here.
        EXPECT_EQ(sent(0x9128), (Params{{1, 1}})) << "the half press reached the camera at once";
        switch (c.end) {
        case End::Release:
            context.releaseLatch(LATCH);
            break;
        case End::Cancel:
            context.cancelLatch(LATCH);
            break;
        case End::Abort:
            context.abortLatches();
            break;
        }
        capture.join();
        EXPECT_EQ(ok, c.ok);
        if (c.ok) {
            EXPECT_EQ(sent(0x9128), (Params{{1, 1}, {2, 1}}));
            EXPECT_EQ(sent(0x9129), (Params{{2}, {1}}));
            EXPECT_TRUE(dev->camera.capture.is_pending);
            pass();
            EXPECT_EQ(dev->camera.num_photos_taken, 1u);
            // The photo that pass() brought in is still queued for download, so the queue is
            // emptied before the next row.
            array_clear(dev->pending_downloads);
        } else {
            EXPECT_EQ(sent(0x9128), (Params{{1, 1}})) << "the full press is never sent";
            // Only the half press was made, so only that is released.
            EXPECT_EQ(sent(0x9129), (Params{{1}}));
            EXPECT_FALSE(dev->camera.capture.is_pending);
            EXPECT_EQ(dev->num_errors, 0) << "a cancelled latch is no fault of the camera";
        }
        // The callback refers to this row's waiting flag, so it must be gone before the flag
        // leaves scope.
        camera->latch_wait = nullptr;
    }
}

}  // namespace
