// Simulated cameras driven by the device lifecycle through the transport manager: set up, identified
// and recorded in the database, connected, fired through a trigger latch (or not, once the latch is
// cancelled), their new photos reported into the manager's object store, downloaded on the download
// workers and cleaned again; the shutter button, orderly and lost closes; and the trigger index read
// back from the camera's metadata.
#include "support/transport_fixture.h"

#include "qx/camera/cameracontext.h"
#include "qx/cameratransport/trengine.h"
#include "qx/cameratransport/trmanager.h"
#include "qx/db/db.h"
#include "qx/db/schemacontext.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_object.h"

#include <unistd.h>

#include <filesystem>
#include <algorithm>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

using namespace qxtest;

namespace {

namespace fs = std::filesystem;

constexpr uint16_t OP_InitiateCapture = 0x100E;
constexpr uint16_t OP_NikonCheckEvent = 0x90C7;
constexpr uint16_t OP_NikonDeviceReady = 0x90C8;
constexpr uint16_t EVENT_ObjectAdded = 0x4002;
constexpr uint16_t EVENT_CaptureComplete = 0x400D;

std::vector<uint8_t> g_shutter_states;

// The few hooks the simulated camera needs, in place of the vendor's own: capture through the latch,
// a poll of the camera's event list, object and capture events, and the shutter button.
void simulated_setup(mtpdevice_t& d)
{
    for (mtpcameraproperty_t& binding : d.camera_properties)
        mtpcameraproperty_bind(binding, d);
    mtphooks_t& h = d.hooks;
    h.capture = [](mtpdevice_t& dev) {
        mtpdevice_apply_latch(dev);
        return mtpdevice_execute(dev, OP_InitiateCapture, mtpparams_make({0, 0}));
    };
    h.poll = [](mtpdevice_t& dev) {
        qx::MtpContext context;
        mtpbuffer_t& buffer = context.buffer();
        if (!mtpdevice_execute(dev, OP_NikonDeviceReady, mtpparams_t{}) ||
            !mtpdevice_read(dev, buffer, OP_NikonCheckEvent, mtpparams_t{}))
            return;
        uint64_t pos = 0;
        uint16_t count = 0;
        if (!mtpbuffer_read_u16(buffer, pos, count))
            return;
        for (uint16_t i = 0; i < count; ++i) {
            uint16_t code = 0;
            uint32_t param = 0;
            if (!mtpbuffer_read_u16(buffer, pos, code) || !mtpbuffer_read_u32(buffer, pos, param))
                return;
            mtpdevice_handle_event(dev, code, mtpparams_make({param}));
        }
        mtpdevice_dispatch_events(dev);
    };
    h.handle_event = [](mtpdevice_t& dev, uint16_t code, uint32_t param) {
        if (code == EVENT_ObjectAdded)
            mtpdevice_handle_object_added(dev, param, false);
        else if (code == EVENT_CaptureComplete && dev.camera.capture.is_pending)
            mtpdevice_capture_done(dev, true);
    };
    h.set_shutter_button = [](mtpdevice_t&, uint8_t state) {
        g_shutter_states.push_back(state);
        return true;
    };
}

class LifecycleTransportTest : public TransportManagerTest {
protected:
    void SetUp() override
    {
        TransportManagerTest::SetUp();
        const ::testing::TestInfo* info = ::testing::UnitTest::GetInstance()->current_test_info();
        dir = fs::temp_directory_path() / ("qx_trengine_" + std::to_string(getpid()) + "_" + info->name());
        fs::remove_all(dir);
        fs::create_directories(dir / "samples");
        // The simulated cameras serve only files that start like a photo; the rest need not decode.
        std::ofstream(dir / "samples" / "a.jpg") << "\xFF\xD8\xFF\xE0 not really a jpeg";
        set_config("qxcamera.test_photo_path", (dir / "samples").string().c_str());
        db_file = (dir / "catalogue.sqlite").string();
        const string_t path = string_make(db_file.c_str());
        db.open(&path);
        ASSERT_TRUE(db.isOpen());
        g_shutter_states.clear();
        mtpdevice_set_protocol_setup(MTPPROTOCOL_Nikon, simulated_setup);
        trengine_set(&trengine_lifecycle());
    }
    void TearDown() override
    {
        // The devices close through the lifecycle, with the database still open.
        if (manager.impl) {
            trmanager_stop(manager);
            trmanager_free(manager);
        }
        trengine_set(nullptr);
        mtpdevice_set_protocol_setup(MTPPROTOCOL_Nikon, nullptr);
        set_config("qxcamera.test_photo_path", "");
        {
            qx::CameraContext context(false);
            context.clearOptions();
            context.setSequenceNum(1);
            context.setBatchNum(1);
        }
        db.close();
        TransportManagerTest::TearDown();
        fs::remove_all(dir);
    }

    std::vector<trdevice_t> detect(const char* count)
    {
        set_config("qxcamera.num_test_devices", count);
        EXPECT_TRUE(trmanager_detect(manager));
        return devices();
    }

    // Camera-thread rounds over the devices until done() (bounded against a hang): the engine's step (which
    // files new objects), the after-step (which hands a download to its worker or runs a requested
    // clean), and the workers' replies that give the devices back.
    bool step_until(std::vector<trdevice_t>& list, const std::function<bool()>& done)
    {
        return eventually(done, [&] {
            for (trdevice_t& d : list) {
                trdevice_step(d, manager);
                trdevice_after_step(d, manager);
            }
            msgchannel_dispatch(5, TIMEUNIT_Milliseconds);
        });
    }
    bool all_available(const std::vector<trdevice_t>& list)
    {
        return std::all_of(list.begin(), list.end(), [](const trdevice_t& d) { return trdevice_is_available(d); });
    }

    fs::path dir;
    std::string db_file;  // the database's name refers to it
    qx::Db db;
};

}  // namespace

TEST_F(LifecycleTransportTest, CamerasAreIdentifiedConnectedFiredThroughTheLatchAndReportTheirPhotos)
{
    std::vector<trdevice_t> list = detect("2");
    ASSERT_EQ(list.size(), 2u);
    for (size_t i = 0; i < list.size(); ++i) {
        SCOPED_TRACE(i);
        mtpdevice_t* mtp = trdevice_mtp(list[i]);
        const std::string key = "Nikon|Z 6 II|TEST_" + std::to_string(i) + "_" + std::to_string(i) + "_linux";
        EXPECT_EQ(str(*trdevice_key(list[i])), key);
        EXPECT_EQ(mtp->protocol, MTPPROTOCOL_Nikon);
        EXPECT_EQ(mtp->camera.status, CAMERASTATUS_Disconnected) << "AutoConnect is off";
        EXPECT_TRUE(qx::SchemaContext().findCameraMetadataByCameraUuid(trdevice_key(list[i])).id.isValid());
        EXPECT_TRUE(trengine().connect(*mtp));
        EXPECT_EQ(mtp->camera.status, CAMERASTATUS_Ready);
    }
    qx::TransportContext ctx;

    ctx.engageLatch(2);
    for (trdevice_t& d : list)
        EXPECT_TRUE(trdevice_capture_latched(d, manager, 2));
    ctx.cancelLatch(2);
    ASSERT_TRUE(all_returned());
    for (trdevice_t& d : list) {
        EXPECT_FALSE(trdevice_transport(d)->test.capture_pending) << "cancelled: nothing sent";
        EXPECT_FALSE(trdevice_camera(d)->capture.is_pending);
        EXPECT_EQ(trdevice_camera(d)->status, CAMERASTATUS_Ready) << "the failed capture gave the slot back";
    }

    ctx.engageLatch(3);
    for (trdevice_t& d : list)
        EXPECT_TRUE(trdevice_capture_latched(d, manager, 3));
    time_sleep(20, TIMEUNIT_Milliseconds);
    for (trdevice_t& d : list)
        EXPECT_FALSE(trdevice_transport(d)->test.capture_pending) << "held until the release";
    ctx.releaseLatch(3);
    ASSERT_TRUE(all_returned());
    for (trdevice_t& d : list) {
        EXPECT_TRUE(trdevice_transport(d)->test.capture_pending) << "released: the camera fired";
        EXPECT_TRUE(trdevice_camera(d)->capture.is_pending);
        EXPECT_EQ(trdevice_camera(d)->status, CAMERASTATUS_Busy);
    }
    EXPECT_EQ(ctx.pinnedCount(), 0u);

    ASSERT_TRUE(step_until(list, [&] { return trmanager_objects(manager).size() == 2 && all_available(list); }))
        << "each camera reports its photo after the simulated exposure";
    for (trdevice_t& d : list) {
        mtpdevice_t* mtp = trdevice_mtp(d);
        ASSERT_EQ(mtp->objects_list.size(), 1u);
        const mtpobject_t* object = mtp->objects_list[0];
        EXPECT_EQ(str(object->photo.owner), str(*trdevice_key(d)));
        auto it = trmanager_objects(manager).find(str(object->photo.uuid));
        ASSERT_NE(it, trmanager_objects(manager).end()) << "filed under the photo's key";
        EXPECT_EQ(str(*trobject_key(it->second)), str(object->photo.uuid));
        EXPECT_FALSE(mtp->camera.capture.is_pending) << "the capture completed with its photo";
        // The photo's download ran on its worker; these hooks have no download, so it failed there.
        EXPECT_EQ(mtp->camera.num_downloads_failed, 1);
        EXPECT_EQ(mtp->camera.status, CAMERASTATUS_Ready);
    }

    trobject_t kept = trmanager_objects(manager).begin()->second;
    trmanager_clean_objects(manager);
    EXPECT_FALSE(trobject_is_valid(kept)) << "a kept handle cannot reach a cleaned object";
    EXPECT_TRUE(step_until(list, [&] {
        if (!all_available(list))
            return false;
        for (trdevice_t& d : list)
            if (!trdevice_mtp(d)->objects_list.empty())
                return false;
        return true;
    })) << "the engine dropped its objects";
    kept.reset();
    list.clear();
    trmanager_stop(manager);
    EXPECT_TRUE(log.saw("] transport closed (disconnected): test00"));
    EXPECT_TRUE(log.saw("] transport closed (disconnected): test01"));
}

// The urgent tasks and the two closes reach the engine: the shutter button through the vendor hook
// (an unknown state refused), a disconnect and an orderly close leave the camera Disconnected, a lost
// one Lost.
TEST_F(LifecycleTransportTest, ShutterButtonDisconnectAndLostClose)
{
    std::vector<trdevice_t> list = detect("2");
    ASSERT_EQ(list.size(), 2u);
    for (trdevice_t& d : list)
        ASSERT_TRUE(trengine().connect(*trdevice_mtp(d)));

    trdevice_queue_shutter_button(list[0], 11, CAMERASHUTTERBUTTONSTATE_Full);
    trdevice_queue_shutter_button(list[0], 12, 7);
    EXPECT_EQ(g_shutter_states, std::vector<uint8_t>({CAMERASHUTTERBUTTONSTATE_Full}));
    EXPECT_EQ(std::vector<uint32_t>(array_data(trdevice_completed_tasks(list[0])),
                                    array_end(trdevice_completed_tasks(list[0]))),
              std::vector<uint32_t>({11}));
    EXPECT_EQ(std::vector<uint32_t>(array_data(trdevice_failed_tasks(list[0])),
                                    array_end(trdevice_failed_tasks(list[0]))),
              std::vector<uint32_t>({12}));
    trdevice_queue_disconnect(list[0], 13);
    EXPECT_FALSE(trdevice_mtp(list[0])->is_connected);
    EXPECT_EQ(trdevice_camera(list[0])->status, CAMERASTATUS_Disconnected);
    trdevice_after_step(list[0], manager);

    trdevice_mark_lost(list[1]);
    trdevice_close(list[1]);
    EXPECT_EQ(trdevice_camera(list[1])->status, CAMERASTATUS_Lost);
    EXPECT_FALSE(trdevice_mtp(list[1])->is_connected);
    EXPECT_TRUE(log.saw("] transport closed (lost): test01"));
}

// The trigger index comes from the camera's metadata row, -1 without a row; a device held by a worker
// keeps what it had.
TEST_F(LifecycleTransportTest, TriggerIndexIsReadFromTheCamerasMetadataRow)
{
    std::vector<trdevice_t> list = detect("1");
    ASSERT_EQ(list.size(), 1u);
    trdevice_t& d = list[0];

    qx::SchemaContext schema(true);
    qx::CameraMetadataRecord row = schema.findCameraMetadataByCameraUuid(trdevice_key(d));
    ASSERT_TRUE(row.id.isValid()) << "setup recorded the camera";

    row.trigger_index = 7;
    {
        qx::DbTransaction transaction = schema.beginTransaction();
        ASSERT_TRUE(schema.updateCameraMetadata(transaction, row).isValid());
        transaction.commit();
    }
    trdevice_refresh_trigger_index(d);
    EXPECT_EQ(trdevice_trigger_index(d), 7);

    trdevice_set_available(d, false);
    row.trigger_index = 9;
    {
        qx::DbTransaction transaction = schema.beginTransaction();
        ASSERT_TRUE(schema.updateCameraMetadata(transaction, row).isValid());
        transaction.commit();
    }
    trdevice_refresh_trigger_index(d);
    trdevice_set_available(d, true);
    EXPECT_EQ(trdevice_trigger_index(d), 7) << "held by a worker: untouched";
    trdevice_refresh_trigger_index(d);
    EXPECT_EQ(trdevice_trigger_index(d), 9);

    // A camera that was never recorded (set up by the default operations, keyed by its port) has none.
    trengine_set(nullptr);
    trdevice_t unrecorded = open_device(5, 0);
    trdevice_set_trigger_index(unrecorded, 5);
    trdevice_refresh_trigger_index(unrecorded);
    EXPECT_EQ(trdevice_trigger_index(unrecorded), -1);
    trdevice_close(unrecorded);
}
