// Device properties through the scripted camera: reads, the write check with its one warning, and the
// camera-level operations through the property bindings.
#include "support/device_fixture.h"

using namespace qxtest;

namespace {

constexpr uint16_t FNUMBER = 0x5007;

class Property : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        camera->add_enum_property(FNUMBER, MTPDATATYPE_UINT16, {280, 400, 560}, 400);
        camera->add_enum_property(0x500D, MTPDATATYPE_UINT32, {125, 4000, 5000, 20000}, 125);
        ASSERT_TRUE(identify());
    }

    // Moves a pending write's window back, as if that much time had passed since the write.
    void age_write(uint16_t code, int64_t ms)
    {
        mtpdevice_find_property(*dev, code)->write_timer.start -= time_to_ticks(ms, TIMEUNIT_Milliseconds);
    }
};

TEST_F(Property, ReadLogsAChangedValueOnly)
{
    const mtppropertyinfo_t* p = mtpdevice_read_property(*dev, FNUMBER, false);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(mtpvalue_as_s64(p->current_value), 400);
    EXPECT_EQ(log.count("SN42] PTP property value: FNumber - 4"), 1);
    EXPECT_EQ(camera->count(0x1014), 1);

    // Nothing marked: no traffic. Forced: both read again, the unchanged value is not logged again.
    ASSERT_NE(mtpdevice_read_property(*dev, FNUMBER, false), nullptr);
    EXPECT_EQ(camera->count(0x1014) + camera->count(0x1015), 1);
    dev->refresh = 0;
    ASSERT_NE(mtpdevice_read_property(*dev, FNUMBER, true), nullptr);
    EXPECT_EQ(camera->count(0x1014), 2);
    EXPECT_EQ(dev->refresh, uint32_t(CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange));
    EXPECT_EQ(log.count("PTP property value"), 1);
}

TEST_F(Property, FailedDescriptorReadReturnsNullAndTriesAgain)
{
    log.clear();
    camera->inject(PtpFault::Busy);
    EXPECT_EQ(mtpdevice_read_property(*dev, FNUMBER, false), nullptr);
    EXPECT_FALSE(log.saw("PTP property value"));
    EXPECT_TRUE(mtpdevice_find_property(*dev, FNUMBER)->needs_desc);
    EXPECT_NE(mtpdevice_read_property(*dev, FNUMBER, false), nullptr);
}

TEST_F(Property, GarbageDescriptorsAndValuesAreRefused)
{
    // A camera answering random bytes of every length up to 40 (for many seeds): never a crash, never a value that the
    // bytes did not hold, and the binding publishes nothing it could not read.
    uint32_t seed = 12345;
    int length = 0;
    const auto garbage = [&](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        for (int i = 0; i < length; ++i) {
            seed = seed * 1664525u + 1013904223u;
            mtpbuffer_write_u8(*out, uint8_t(seed >> 24));
        }
        return MTPRESPONSE_OK;
    };
    // Descriptors keep their first four bytes (the code and UINT16), so the parse goes past them.
    camera->on(0x1014, [&](PtpResponder& c, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        mtpbuffer_write_u16(*out, FNUMBER);
        mtpbuffer_write_u16(*out, MTPDATATYPE_UINT16);
        return garbage(c, cmd, out);
    });
    camera->on(0x1015, garbage);
    for (int run = 0; run < 400; ++run) {
        length = run % 41;
        SCOPED_TRACE(run);
        const mtppropertyinfo_t* p = mtpdevice_read_property(*dev, FNUMBER, true);
        if (p) {
            EXPECT_EQ(p->code, FNUMBER);
            EXPECT_TRUE(p->is_valid);
        }
        mtpcameraproperty_refresh(binding(CAMERAPROPERTYTYPE_Aperture), *dev);
        const cameraproperty_t& s = slot(CAMERAPROPERTYTYPE_Aperture);
        EXPECT_TRUE(string_is_empty(&s.value) || stringarray_lcontains(s.range, s.value));
    }
}

TEST_F(Property, UnlistedCodeIsNotFound)
{
    qx::MtpValue value(MTPDATATYPE_UINT16);
    EXPECT_EQ(mtpdevice_find_property(*dev, 0x5008), nullptr);
    EXPECT_EQ(mtpdevice_read_property(*dev, 0x5008, true), nullptr);
    EXPECT_FALSE(mtpdevice_write_property(*dev, 0x5008, value));
    EXPECT_FALSE(mtpdevice_write_property_index(*dev, 0x5008, 0));
    mtpdevice_invalidate_property(*dev, 0x5008);
    // A listed code with an index outside its form sends nothing either.
    ASSERT_NE(mtpdevice_read_property(*dev, FNUMBER, false), nullptr);
    EXPECT_FALSE(mtpdevice_write_property_index(*dev, FNUMBER, 3));
    EXPECT_EQ(camera->count(0x1016), 0);
}

TEST_F(Property, WriteNotAppliedWarnsOnceAfterTheWindow)
{
    camera->apply_writes = false;
    ASSERT_NE(mtpdevice_read_property(*dev, FNUMBER, false), nullptr);
    ASSERT_TRUE(mtpdevice_write_property_index(*dev, FNUMBER, 2));
    ASSERT_EQ(camera->commands().back().data_out, (std::vector<uint8_t>{0x30, 0x02}));  // 560
    const std::string warning = "SN42] camera did not apply PTP property: FNumber - wanted 560, but is 400";

    // Inside the window: read again, no warning, another read asked for.
    dev->refresh = 0;
    ASSERT_NE(mtpdevice_read_property(*dev, FNUMBER, false), nullptr);
    EXPECT_TRUE(mtpdevice_find_property(*dev, FNUMBER)->needs_value);
    EXPECT_EQ(dev->refresh, uint32_t(CAMERAUPDATEFLAG_PropertyValue));
    age_write(FNUMBER, 2000);
    ASSERT_NE(mtpdevice_read_property(*dev, FNUMBER, false), nullptr);
    EXPECT_EQ(log.count(warning), 0);

    // Past it: exactly one warning, and later reads of the same value stay quiet.
    age_write(FNUMBER, 1100);
    ASSERT_NE(mtpdevice_read_property(*dev, FNUMBER, false), nullptr);
    EXPECT_EQ(log.count(warning), 1);
    for (int i = 0; i < 3; ++i)
        ASSERT_NE(mtpdevice_read_property(*dev, FNUMBER, true), nullptr);
    EXPECT_EQ(log.count(warning), 1);

    // A camera that takes two seconds to apply a value is fine.
    ASSERT_TRUE(mtpdevice_write_property_index(*dev, FNUMBER, 0));
    age_write(FNUMBER, 2000);
    camera->set_current(FNUMBER, 280);
    ASSERT_NE(mtpdevice_read_property(*dev, FNUMBER, false), nullptr);
    EXPECT_FALSE(mtpdevice_find_property(*dev, FNUMBER)->write_pending);
    EXPECT_EQ(log.count("camera did not apply"), 1);
}

TEST_F(Property, FailedWriteStillRereadsTheValue)
{
    ASSERT_NE(mtpdevice_read_property(*dev, FNUMBER, false), nullptr);
    dev->refresh = 0;
    camera->inject(PtpFault::Busy);
    EXPECT_FALSE(mtpdevice_write_property_index(*dev, FNUMBER, 0));
    const mtppropertyinfo_t* p = mtpdevice_find_property(*dev, FNUMBER);
    EXPECT_TRUE(p->needs_value);
    EXPECT_FALSE(p->write_pending);
    EXPECT_EQ(dev->refresh, uint32_t(CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange));
}

TEST_F(Property, CameraPropertiesThroughTheBindings)
{
    mtpdevice_request_refresh(*dev, CAMERAUPDATEFLAG_PropertyValue);
    mtpdevice_update_properties(*dev);
    const cameraproperty_t& aperture = slot(CAMERAPROPERTYTYPE_Aperture);
    ASSERT_EQ(stringarray_size(aperture.range), 3u);
    EXPECT_EQ(str(stringarray_get(aperture.range, 0)), "2.8");
    EXPECT_EQ(str(aperture.value), "4");
    EXPECT_TRUE(aperture.is_writeable);
    const cameraproperty_t& shutter = slot(CAMERAPROPERTYTYPE_ShutterSpeed);
    ASSERT_EQ(stringarray_size(shutter.range), 4u);
    EXPECT_EQ(str(stringarray_get(shutter.range, 0)), "1/80");
    EXPECT_EQ(str(stringarray_get(shutter.range, 1)), "1/2.5");
    EXPECT_EQ(str(stringarray_get(shutter.range, 2)), "1/2");
    EXPECT_EQ(str(stringarray_get(shutter.range, 3)), "2");
    EXPECT_EQ(str(slot(CAMERAPROPERTYTYPE_Storage).value), "Disk");
    EXPECT_EQ(dev->storage_target, STORAGETARGET_Disk);

    // A text of the range is written; the next step publishes what the camera took.
    ASSERT_TRUE(mtpdevice_set_property(*dev, CAMERAPROPERTYTYPE_Aperture, T("5.6")));
    EXPECT_EQ(camera->commands().back().op_code, 0x1016);
    mtpdevice_update_properties(*dev);
    EXPECT_EQ(str(aperture.value), "5.6");

    // Not in the range, or stepping: the current value is published again when nothing is applied.
    dev->changed_values = 0;
    const uint64_t stamp = aperture.value_version.counter;
    EXPECT_FALSE(mtpdevice_set_property(*dev, CAMERAPROPERTYTYPE_Aperture, T("7.1")));
    EXPECT_EQ(aperture.value_version.counter, stamp + 1);
    EXPECT_EQ(dev->changed_values, camerapropertytype_bit(CAMERAPROPERTYTYPE_Aperture));
    EXPECT_TRUE(mtpdevice_increment_property(*dev, CAMERAPROPERTYTYPE_Aperture, 5));  // clamped: already last
    EXPECT_TRUE(mtpdevice_increment_property(*dev, CAMERAPROPERTYTYPE_Aperture, -1));
    mtpdevice_update_properties(*dev);
    EXPECT_EQ(str(aperture.value), "4");
    EXPECT_FALSE(mtpdevice_set_property(*dev, CAMERAPROPERTYTYPE_MirrorLockup, T("On")));

    // A camera that is not Ready or Busy, or that has a task running, takes nothing.
    const int sent = camera->count(0x1016);
    dev->camera.status = CAMERASTATUS_Disconnected;
    EXPECT_FALSE(mtpdevice_set_property(*dev, CAMERAPROPERTYTYPE_Aperture, T("2.8")));
    dev->camera.status = CAMERASTATUS_Busy;
    dev->task_pending = true;
    EXPECT_FALSE(mtpdevice_increment_property(*dev, CAMERAPROPERTYTYPE_Aperture, 1));
    EXPECT_EQ(camera->count(0x1016), sent);
}

TEST_F(Property, ReReadQueuesAndDropsUnknownCodes)
{
    array_push(dev->properties_to_read, uint16_t(FNUMBER));
    array_push(dev->properties_to_read, uint16_t(0x5008));
    mtpdevice_update_properties(*dev);
    EXPECT_TRUE(array_is_empty(dev->properties_to_read));
    EXPECT_EQ(dev->refresh & (CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange), 0u);
    EXPECT_EQ(str(slot(CAMERAPROPERTYTYPE_Aperture).value), "4");
    camera->clear_commands();
    mtpdevice_update_properties(*dev);  // nothing queued, nothing asked: no traffic
    EXPECT_TRUE(camera->commands().empty());
}

}  // namespace
