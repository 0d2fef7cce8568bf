// A latched Sigma fp capture on the real trigger latches: the capture-status read goes out at once
// (a read does not wait, and a USB transport drops the latch on it), the SnapCommand waits for the
// release, and a cancelled or aborted latch sends no snap and fails the capture.
#include "support/sigma_fixture.h"

#include "qx/cameratransport/transportcontext.h"
#include "qx/core/time.h"

#include <atomic>
#include <thread>

using namespace qxtest;

namespace {

class SigmaLatch : public SigmaTest {};

TEST_F(SigmaLatch, SnapWaitsForTheRelease)
{
    enum class End { Release, Cancel, Abort };
    struct Case {
        const char* what;
        End end;
        bool ok;
    };
    const Case cases[] = {
        {"released", End::Release, true},
        {"cancelled", End::Cancel, false},
        {"aborted", End::Abort, false},  // last: an abort is the shutdown's
    };
    constexpr int32_t LATCH = 5;
    start();
    std::atomic<bool> waiting{false};
    camera->latch_wait = [&waiting](int32_t latch, bool data_in) {
        if (data_in)
            return true;  // as a USB transport: a read neither waits nor keeps the latch
        waiting.store(true);
        return qx::TransportContext().waitLatch(latch);
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qx::TransportContext latches;
        ASSERT_TRUE(latches.engageLatch(LATCH));
        waiting.store(false);
        camera->clear_commands();
        sigma->snaps = 0;
        bool ok = false;
        std::thread worker([&] {
            ok = mtpdevice_capture_latched(*dev, LATCH);
            qx::MtpContext(false).close();  // as every worker thread ends
        });
        for (int i = 0; i < 60000 && !waiting.load(); ++i)  // a hang guard
            time_sleep(1, TIMEUNIT_Milliseconds);
        ASSERT_TRUE(waiting.load());
        EXPECT_EQ(camera->count(MTPSIGMA_GetCamCaptStatus), 1);  // the baseline read went out first
        EXPECT_EQ(sigma->snaps, 0);
        if (c.end == End::Release)
            latches.releaseLatch(LATCH);
        else if (c.end == End::Cancel)
            latches.cancelLatch(LATCH);
        else
            latches.abortLatches();
        worker.join();
        EXPECT_EQ(ok, c.ok);
        EXPECT_EQ(sigma->snaps, c.ok ? 1 : 0);
        EXPECT_EQ(camera->count(MTPSIGMA_SnapCommand), c.ok ? 1 : 0);
        if (c.ok)
            EXPECT_EQ(camera->commands().back().latch, LATCH);
        EXPECT_EQ(dev->latch_index, -1);
        for (int i = 0; i < 5 && dev->task_pending; ++i)
            round();
        EXPECT_FALSE(dev->camera.capture.is_pending);
        EXPECT_EQ(dev->camera.status, CAMERASTATUS_Ready);
    }
    EXPECT_EQ(dev->num_errors, 0);  // a cancelled latch is no fault of the camera
    EXPECT_EQ(saved_names(), std::vector<std::string>{"SDIM0001.JPG"});
    qx::TransportContext(false).close();  // the latches' signals go with the shared state
}

}  // namespace
