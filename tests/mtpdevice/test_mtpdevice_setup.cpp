// Device setup, identification, connection and close against the scripted camera: what reaches the
// database, which failures end setup and how, the connect sequence and its retry, and what a close
// leaves behind.
#include "support/lifecycle_fixture.h"

using namespace qxtest;

namespace {

// The using lines make camera and protocol public here. The arrange lambdas of a case table reach
// them through a Setup&, and a test body, being a class derived from Setup, could not reach
// protected members that way.
class Setup : public LifecycleTest {
public:
    using LifecycleTest::camera;
    using LifecycleTest::protocol;

protected:
    // The rows of a query, columns joined by "," and rows by ";".
    std::string sql(const char* query)
    {
        qx::SchemaContext schema;
        qx::DbStatement statement(schema.connection(), query);
        qx::DbOperation op(statement);
        std::string out;
        // The loop ends at the first step that is not a row, be it the end of the result or an
        // error. A failed query therefore gives the same empty text as one without rows.
        for (auto row = op.step(); row.hasValue && row.value == qx::DbOperation::Row; row = op.step()) {
            if (!out.empty())
                out += ";";
            // There is no column count to ask for: columns are read until one has no value. Two
            // columns of one row give "Maker,Model 1".
            for (int col = 0;; ++col) {
                auto v = op.columnString(col);
                if (!v.hasValue)
                    break;
                out += (col ? "," : "") + std::string(v.value.c_str());
            }
        }
        return out;
    }
};

TEST_F(Setup, RecordsTheCameraOnceAndLeavesItDisconnected)
{
    // The second run meets the rows the first one left. The expected texts hold no ";", so a
    // second row in a result, which a repeated insert would cause, fails the comparison.
    for (int run = 0; run < 2; ++run) {
        SCOPED_TRACE(run);
        ASSERT_TRUE(setup());
        EXPECT_EQ(str(dev->camera.key), "Maker|Model 1|SN42");
        EXPECT_EQ(str(dev->camera.make), "Maker");
        EXPECT_EQ(dev->camera.status, CAMERASTATUS_Disconnected);
        EXPECT_FALSE(dev->is_connected);
        // This query is narrowed to the test's make, while the two below read their whole table
        // and so also fail on a row that belongs to something else.
        EXPECT_EQ(sql("SELECT make, model FROM camera_models WHERE make = 'Maker'"), "Maker,Model 1");
        EXPECT_EQ(sql("SELECT uuid, serial_number FROM cameras"), "Maker|Model 1|SN42,SN42");
        EXPECT_EQ(sql("SELECT name FROM camera_metadata"), "Model 1");
    }
    EXPECT_TRUE(log.saw("identified camera as: "));
    EXPECT_EQ(dev->protocol, MTPPROTOCOL_Standard);
    EXPECT_TRUE(dev->camera.capture.is_supported);
    EXPECT_TRUE(dev->camera.bulb.is_supported);
    EXPECT_FALSE(dev->camera.video.is_supported);
    // The bits of the mask must be set; further bits may be set as well without failing the check.
    EXPECT_EQ(dev->changed & 0xC3FFE8u, 0xC3FFE8u);
    EXPECT_EQ(dev->refresh & 0x201C0u, 0x201C0u);
}

TEST_F(Setup, FailuresEndSetupWithTheirLine)
{
    struct Case {
        const char* name;
        std::function<void(Setup&)> arrange;
        const char* line;  // empty: no line
    };
    const Case cases[] = {
        {"DeviceInfo lost", [](Setup& t) { t.camera->inject(PtpFault::Lost); },
         "failed to query PTP device info"},
        {"setup hook fails",
         [](Setup& t) { t.protocol.setup_hook = [](mtpdevice_t&) { return false; }; },
         "failed to setup PTP device"},
        {"no model, no key", [](Setup& t) { t.camera->set_identity("Maker", "", "SN42"); }, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // GoogleTest has already run SetUp once and will run TearDown once more at the end, so a
        // case that needs a fresh fixture calls them in this order to keep the pairs balanced.
        TearDown();
        SetUp();
        // Cleared by hand so that the failing hook of the second case does not also end the third.
        protocol.setup_hook = nullptr;
        c.arrange(*this);
        // Cleared after the arranging, so the line looked for below must come from setup() itself.
        log.clear();
        EXPECT_FALSE(setup());
        // A case with an empty line skips the log check and is judged by the result of setup() and
        // by the table staying empty.
        if (*c.line)
            EXPECT_TRUE(log.saw(c.line));
        EXPECT_EQ(sql("SELECT uuid FROM cameras"), "");
    }
}

TEST_F(Setup, ObjectPropertyListsFollowTheCaptureFormats)
{
    array_push(camera->deviceinfo().capture_formats, uint16_t(0x3801));
    array_push(camera->deviceinfo().capture_formats, uint16_t(0x3000));
    ASSERT_TRUE(setup());
    // One entry per capture format. The first is an empty list, and operation 0x9801 is not sent
    // at all during setup.
    ASSERT_EQ(array_size(dev->deviceinfo.object_properties), 2u);
    EXPECT_TRUE(array_is_empty(*array_get(dev->deviceinfo.object_properties, 0)));
    EXPECT_EQ(camera->count(0x9801), 0);
}

TEST_F(Setup, AutoConnectAppliesTheSessionDefaults)
{
    // The options, the batch number and the image sizes are put in place before setup(), because
    // the automatic connect runs inside it and takes them up there.
    options([](cameraoptions_t& o) {
        o.auto_connect = true;
        o.default_liveview_fps = 12;
        o.default_video_fps = 25;
    });
    qx::CameraContext().setBatchNum(7);
    // The current size is the smaller one, so the 6048 expected below can come from the list of
    // sizes but not from the current value.
    camera->add_string_property(0x5003, {"3000x2000", "6048x4024"}, "3000x2000");
    ASSERT_TRUE(setup());
    EXPECT_TRUE(dev->is_connected);
    // Connecting reads the live view's sensor size from the widest image size.
    EXPECT_EQ(dev->camera.liveview.sensor_width, 6048u);
    EXPECT_EQ(dev->camera.liveview.sensor_height, 4024u);
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Ready);
    EXPECT_EQ(dev->camera.batch_num, 7u);
    EXPECT_EQ(dev->camera.liveview.fps, 12u);
    EXPECT_EQ(dev->camera.liveview.videofps, 25u);
    EXPECT_TRUE(dev->relink_query_pending);
}

TEST_F(Setup, FailedConnectIsRetriedAndReportsTheRetry)
{
    int calls = 0;
    bool ok = false;
    // The hook captures both locals by reference, so the test can turn the failure into a success
    // between two calls without installing another hook.
    protocol.connect_hook = [&](mtpdevice_t&) {
        ++calls;
        return ok;
    };
    ASSERT_TRUE(setup());
    EXPECT_FALSE(mtpdevice_connect(*dev));
    EXPECT_TRUE(log.saw("SN42] failed to connect PTP device"));
    EXPECT_FALSE(dev->is_connected);
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Error);
    EXPECT_FALSE(mtpdevice_connect(*dev));  // still failing: its own result, not a stale success
    ok = true;
    EXPECT_TRUE(mtpdevice_connect(*dev));
    // Two failed attempts and the successful one. Setup itself did not connect, or the count would
    // be higher.
    EXPECT_EQ(calls, 3);
    EXPECT_TRUE(dev->is_connected);
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Ready);
    EXPECT_TRUE(mtpdevice_connect(*dev));  // already connected: nothing runs
    EXPECT_EQ(calls, 3);
}

TEST_F(Setup, CloseOrderlyOrLost)
{
    struct Case {
        bool lost;
        CameraStatus status;
        int disconnects;
        size_t liveview_switches;
    };
    // An orderly close goes through the protocol for one disconnect and one live view switch; a
    // lost one calls it for neither. Both must still reset the state and end the task.
    const Case cases[] = {{false, CAMERASTATUS_Disconnected, 1, 1}, {true, CAMERASTATUS_Lost, 0, 0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lost);
        protocol.with_liveview = true;
        // Both passes share one fixture, so the counters are set back here before the device is
        // made ready again.
        protocol.disconnects = 0;
        protocol.liveview_switches.clear();
        ready();
        // Leaves task 5 pending. The close has to report it as failed, since its photo will not
        // come.
        ASSERT_TRUE(mtpdevice_capture(*dev, text(""), 5));
        mtpdevice_close(*dev, c.lost);
        EXPECT_EQ(dev->camera.status, c.status);
        EXPECT_FALSE(dev->is_connected);
        EXPECT_EQ(protocol.disconnects, c.disconnects);
        EXPECT_EQ(protocol.liveview_switches.size(), c.liveview_switches);
        EXPECT_EQ(dev->camera.powersource, POWERSOURCE_Unknown);
        ASSERT_EQ(array_size(dev->completed_tasks), 1u);
        EXPECT_EQ(array_get(dev->completed_tasks, 0)->task_id, 5u);
        EXPECT_FALSE(array_get(dev->completed_tasks, 0)->ok);
        EXPECT_FALSE(dev->camera.capture.is_pending);
        // The device is used again by the next pass, which expects to find just its own report.
        array_clear(dev->completed_tasks);
    }
}

TEST_F(Setup, CloseOfANeverConnectedDeviceOnlyResetsState)
{
    ASSERT_TRUE(setup());
    camera->clear_commands();
    // Set directly on a device that is not connected, to give the close some state to reset.
    dev->camera.bulb.is_enabled = true;
    mtpdevice_close_lost(*dev);
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Lost);
    EXPECT_FALSE(dev->camera.bulb.is_enabled);
    // The commands of the identification were cleared above, so an empty list shows that the close
    // sent nothing.
    EXPECT_TRUE(camera->commands().empty());
    EXPECT_EQ(protocol.disconnects, 0);
}

}  // namespace

namespace {

TEST_F(Setup, SetupSucceedsWhenItsAutomaticConnectFails)
{
    options([](cameraoptions_t& o) { o.auto_connect = true; });
    protocol.connect_hook = [](mtpdevice_t&) { return false; };
    // The result of setup covers the identification. A failed automatic connect shows in the log
    // and in the Error status instead, and leaves the device identified but not connected.
    EXPECT_TRUE(setup());
    EXPECT_TRUE(log.saw("SN42] failed to connect PTP device"));
    EXPECT_FALSE(dev->is_connected);
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Error);
}

}  // namespace
