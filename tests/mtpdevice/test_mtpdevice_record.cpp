// The device record: its idle state, what a reset keeps, and the state setters' change bits.
#include "support/device_fixture.h"

#include "qx/mtp/mtpgeneric.h"

#include <functional>

using namespace qxtest;

namespace {

using Record = DeviceTest;

// Checks the record as the fixture hands it over, before any identify() call, so these values come
// from initialisation and not from a camera's answers.
TEST_F(Record, InitialisedDeviceIsIdleWithTheStandardHooks)
{
    EXPECT_EQ(dev->vendor, MTPVENDOR_Invalid);
    EXPECT_EQ(dev->model, MTPMODEL_NONE);
    EXPECT_EQ(dev->latch_index, -1);
    EXPECT_EQ(dev->storage_target, STORAGETARGET_Invalid);
    // 30 * 1024 * 1024, that is 30 MiB.
    EXPECT_EQ(dev->download_chunk_size, 31457280u);
    EXPECT_EQ(dev->video_poll_interval, 1000);
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Absent);
    EXPECT_EQ(dev->camera.powersource, POWERSOURCE_Battery);
    // Views the hooks struct as a flat array of pointers, which holds only while each member is
    // one pointer wide. The indexes below are declaration positions, so inserting or reordering a
    // hook shifts them.
    const void* const* slots = reinterpret_cast<const void* const*>(&dev->hooks);
    for (int i = 0; i < 38; ++i) {
        SCOPED_TRACE(i);
        // Slots 3, 4, 5, 35, 36 and 37 must be filled and the other 32 must be null. A hook added
        // past slot 37 would not be looked at until the loop bound grows.
        const bool standard = i == 3 || i == 4 || i == 5 || i >= 35;
        EXPECT_EQ(slots[i] != nullptr, standard);
    }
    // The base pointers lead into this same record, so a plain memberwise copy would leave them
    // aimed at the source.
    for (uint32_t n = 0; n < CAMERA_NUM_PROPERTIES; ++n)
        EXPECT_EQ(dev->camera_properties[n].base, &dev->camera.properties[n]);
}

TEST_F(Record, ResetKeepsChangesAndTheZoomStopHook)
{
    // Both hooks get the same function, so a difference after the reset can only come from which
    // slot it sat in.
    const auto stop = [](mtpdevice_t&) { return true; };
    dev->hooks.powerzoom_stop = stop;
    dev->hooks.capture = stop;
    // Nulling a standard hook shows that the reset installs it again instead of merely leaving it
    // alone.
    dev->hooks.compute_str = nullptr;
    dev->num_fatal_errors = 2;
    dev->has_comm_issues = true;
    mtpdevice_set_changed(*dev, CAMERAUPDATEFLAG_Photo);
    mtpdevice_request_refresh(*dev, CAMERAUPDATEFLAG_Power);
    mtpdevice_reset(*dev);
    // The unary plus turns the captureless lambda into a plain function pointer, the type the hook
    // is compared as.
    EXPECT_EQ(dev->hooks.powerzoom_stop, +stop);
    EXPECT_EQ(dev->hooks.capture, nullptr);
    EXPECT_EQ(dev->hooks.compute_str, mtpgeneric_compute_str);
    EXPECT_EQ(dev->changed, uint32_t(CAMERAUPDATEFLAG_Photo));
    EXPECT_EQ(dev->refresh, 0u);
    EXPECT_FALSE(dev->has_comm_issues);
    EXPECT_EQ(dev->num_fatal_errors, 0);
}

TEST_F(Record, SettersFlagOnlyRealChanges)
{
    rect_t region = rect_make(1, 2, 3, 4);
    struct Case {
        const char* name;
        std::function<void()> set;
        uint32_t flag;
        bool again;  // the same call flags again
    };
    // The rows share one device and run in order. "live view off" flags a change only because the
    // row before it turned live view on.
    const Case cases[] = {
        {"status", [&] { mtpdevice_set_status(*dev, CAMERASTATUS_Ready); }, CAMERAUPDATEFLAG_Status, false},
        {"batch", [&] { mtpdevice_set_batch_num(*dev, 3); }, CAMERAUPDATEFLAG_Status, true},
        {"photos per capture", [&] { mtpdevice_set_photos_per_capture(*dev, 2); }, CAMERAUPDATEFLAG_Status, false},
        {"power", [&] { mtpdevice_set_power(*dev, POWERSOURCE_AC, 100); }, CAMERAUPDATEFLAG_Power, false},
        {"bulb", [&] { mtpdevice_set_bulb_enabled(*dev, true); }, CAMERAUPDATEFLAG_Bulb, false},
        {"mirror", [&] { mtpdevice_set_mirror_lockup(*dev, true, true, false); }, CAMERAUPDATEFLAG_MirrorLockup, false},
        {"shutter button",
         [&] { mtpdevice_set_shutter_button_state(*dev, true, CAMERASHUTTERBUTTONSTATE_Half); },
         CAMERAUPDATEFLAG_ShutterButton, false},
        {"video", [&] { mtpdevice_set_video_state(*dev, true, false); }, CAMERAUPDATEFLAG_Video, false},
        {"zoom", [&] { mtpdevice_set_powerzoom(*dev, 10, 20); }, CAMERAUPDATEFLAG_PowerZoom, false},
        {"live view", [&] { mtpdevice_set_liveview_state(*dev, true, true, false); },
         CAMERAUPDATEFLAG_LiveviewStatus, false},
        {"live view off", [&] { mtpdevice_set_liveview_enabled(*dev, false); }, CAMERAUPDATEFLAG_LiveviewStatus, false},
        {"frame rates", [&] { mtpdevice_set_liveview_fps(*dev, -1, 25); }, CAMERAUPDATEFLAG_LiveviewStatus, true},
        {"regions", [&] { mtpdevice_set_liveview_regions(*dev, 6000, 4000, region, region); },
         CAMERAUPDATEFLAG_LiveviewStatus, false},
        {"frame", [&] { mtpdevice_liveview_frame(*dev); },
         CAMERAUPDATEFLAG_LiveviewStatus | CAMERAUPDATEFLAG_LiveviewImage, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the change bits but not the state, so the second call below meets the value that
        // the first one stored.
        mtpdevice_clear_changes(*dev);
        c.set();
        // Compares the whole mask, so a setter that raises an extra bit fails too.
        EXPECT_EQ(dev->changed, c.flag);
        mtpdevice_clear_changes(*dev);
        c.set();
        EXPECT_EQ(dev->changed, c.again ? c.flag : 0u);
    }
    const camera_t& cam = dev->camera;
    EXPECT_EQ(cam.liveview.fps, 20u);  // -1 keeps it
    EXPECT_EQ(cam.liveview.videofps, 25u);
    // The frame row calls its setter twice, and each call counts one frame.
    EXPECT_EQ(cam.liveview.num_frames, 2u);
    // The zoom row also ran twice; the repeat with equal positions must not log again.
    EXPECT_EQ(log.count("SN42] powerzoom position: 10 (target 20)"), 1);
    EXPECT_EQ(log.count("SN42] liveview status changed: enabled"), 1);
    EXPECT_EQ(log.count("SN42] liveview status changed: disabled"), 1);

    // The error state only moves between Ready and Error.
    dev->camera.status = CAMERASTATUS_Busy;
    EXPECT_EQ(mtpdevice_set_error(*dev, true), CAMERASTATUS_Busy);
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Busy);
    dev->camera.status = CAMERASTATUS_Ready;
    mtpdevice_set_error(*dev, true);
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Error);
    // The return value is the status before the call: Error comes back while the record already
    // holds Ready.
    EXPECT_EQ(mtpdevice_set_error(*dev, false), CAMERASTATUS_Error);
    EXPECT_EQ(dev->camera.status, CAMERASTATUS_Ready);
}

TEST_F(Record, PropertyMarksAndInvalidation)
{
    camera->add_enum_property(0x5007, MTPDATATYPE_UINT16, {280}, 280);
    ASSERT_TRUE(identify());
    // Reading first loads the value list that the index write below picks from, and clears
    // needs_desc so that the final check can see it set again.
    ASSERT_NE(mtpdevice_read_property(*dev, 0x5007, false), nullptr);
    mtpdevice_mark_property_changed(*dev, CAMERAPROPERTYTYPE_ISO);
    mtpdevice_mark_property_range_changed(*dev, CAMERAPROPERTYTYPE_Quality);
    // Marking a range also marks the value: Quality appears in both masks, ISO in this one only.
    EXPECT_EQ(dev->changed_values, (1u << CAMERAPROPERTYTYPE_ISO) | (1u << CAMERAPROPERTYTYPE_Quality));
    EXPECT_EQ(dev->changed_ranges, 1u << CAMERAPROPERTYTYPE_Quality);
    EXPECT_EQ(dev->changed, uint32_t(CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange));

    mtppropertyinfo_t* p = mtpdevice_find_property(*dev, 0x5007);
    // The list holds just 280, so this writes the value the camera already has, and the write
    // still counts as pending.
    ASSERT_TRUE(mtpdevice_write_property_index(*dev, 0x5007, 0));
    ASSERT_TRUE(p->write_pending);
    // Drops earlier requests, so the bits checked at the end come from the invalidation alone.
    dev->refresh = 0;
    mtpdevice_invalidate_property(*dev, 0x5007);
    EXPECT_FALSE(p->write_pending);
    EXPECT_TRUE(p->needs_desc && p->needs_value);
    EXPECT_EQ(dev->refresh, uint32_t(CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange));
}

TEST_F(Record, FreeingWithUnfinishedWorkReportsIt)
{
    // One entry in each queue, so each of the two checks in mtpdevice_free must report exactly
    // once. The first failure must not keep the second from being logged.
    array_push(dev->pending_downloads, mtpdownload_t{1, nullptr, false});
    array_push(dev->completed_tasks, mtptaskresult_t{2, true});
    mtpdevice_free(*dev);
    EXPECT_EQ(log.count("ASSERT: array_is_empty(obj.completed_tasks)"), 1);
    EXPECT_EQ(log.count("ASSERT: array_is_empty(obj.pending_downloads)"), 1);
    mtpdevice_init(*dev);  // the fixture frees it again
}

}  // namespace
