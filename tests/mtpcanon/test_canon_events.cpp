// Canon event records: the walk over a record list (size errors, end records, lying counts), the
// descriptors and form fix-ups built from records, the image-format texts, captures completed by the
// records, and objects announced during setup that connect the camera and wait for the first poll.
#include "support/canon_fixture.h"

#include "../mtpdevice/support/lifecycle_fixture.h"

#include "qx/mtp/mtp_object.h"

#include <array>
#include <fstream>
#include <iterator>
#include <functional>

using namespace qxtest;

namespace {

void put(std::vector<uint8_t>& out, std::initializer_list<uint32_t> values)
{
    for (uint32_t v : values)
        for (int i = 0; i < 4; ++i)
            out.push_back(uint8_t(v >> (8 * i)));
}

class CanonEvents : public CanonTest {};

TEST_F(CanonEvents, RecordWalks)
{
    struct Case {
        const char* name;
        std::function<void(std::vector<uint8_t>&)> records;
        uint32_t aperture;      // the aperture value afterwards
        const char* log_line;   // a line the walk writes; null none
    };
    const Case cases[] = {
        {"value then end record",
         [](std::vector<uint8_t>& e) { put(e, {16, 0xC189, 0xD101, 64, 8, 0}); }, 64, nullptr},
        {"size 4 read as 8",
         [](std::vector<uint8_t>& e) { put(e, {4, 0xC18B, 16, 0xC189, 0xD101, 48}); }, 48,
         "SN42] Canon event size mismatch: 4 (expected >= 8)"},
        {"size 0 read as 8",
         [](std::vector<uint8_t>& e) { put(e, {0, 0xC1FF, 16, 0xC189, 0xD101, 48}); }, 48,
         "SN42] Canon event size mismatch: 0 (expected >= 8)"},
        {"overlong size cut to the rest, the end record included",
         [](std::vector<uint8_t>& e) { put(e, {100, 0xC189, 0xD101, 64}); }, 64,
         "SN42] Canon event size mismatch: 100 (expected <= 24)"},
        {"empty body of a known record",
         [](std::vector<uint8_t>& e) { put(e, {8, 0xC189, 16, 0xC189, 0xD101, 64}); }, 64,
         "SN42] Canon event invalid: Canon_PropValueChanged"},
        {"truncated header ends the walk",
         [](std::vector<uint8_t>& e) {
             put(e, {16, 0xC189, 0xD101, 64});
             e.insert(e.end(), {20, 0, 0});
         },
         64, nullptr},
        {"unknown property code is ignored",
         [](std::vector<uint8_t>& e) { put(e, {16, 0xC189, 0x12345, 64}); }, 56, nullptr},
        {"allowed-values count larger than the record",
         [](std::vector<uint8_t>& e) { put(e, {28, 0xC18A, 0xD101, 3, 0xFFFFFFFF, 48, 64}); }, 56,
         "SN42] Canon event invalid: Canon_AvailListChanged"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        ASSERT_TRUE(prepare());
        log.clear();
        std::vector<uint8_t> records;
        c.records(records);
        canon->raw(records);
        pass();
        EXPECT_EQ(mtpvalue_as_u32(prop(0xD101).current_value), c.aperture);
        if (c.log_line) {
            EXPECT_TRUE(log.saw(c.log_line));
        }
    }
    // The count was cut to the two values the record holds.
    EXPECT_EQ(mtpvalue_array_size(prop(0xD101).dataset.values), 3u);
}

TEST_F(CanonEvents, OtherRecordsBecomeEngineEvents)
{
    ASSERT_TRUE(prepare());
    // A body of nine parameters, from the camera, is logged (no assertion) and cut to the eight an event
    // holds.
    canon->record(0x4006, {0xD101, 2, 3, 4, 5, 6, 7, 8, 9});
    pass();
    EXPECT_EQ(log.count("ASSERT: "), 0);
    EXPECT_TRUE(log.saw("SN42] Canon event parameter count mismatch: DevicePropChanged 9 (expected <= 8)"));
    uint64_t at = 0;
    EXPECT_TRUE(array_lfind(dev->properties_to_read, uint16_t(0xD101), &at));
}

TEST_F(CanonEvents, FormFixUps)
{
    struct Case {
        const char* name;
        uint16_t code;
        std::vector<uint32_t> allowed;  // empty: no allowed-values record
        uint32_t value;
        std::vector<uint32_t> form;
        bool writeable;
    };
    const Case cases[] = {
        {"focus mode gains manual", 0xD108, {1, 2}, 1, {1, 2, 3}, true},
        {"destinations gain 2, 4 and 6", 0xD11C, {1}, 1, {1, 2, 4, 6}, true},
        {"mirror up is read only", 0xD1BF, {0, 1, 2}, 2, {2}, false},
        {"mirror down offers off and on", 0xD1BF, {0, 1, 2}, 1, {0, 1}, true},
        {"single value", 0xD101, {48}, 48, {48}, false},
        {"value outside the list is appended", 0xD101, {48, 56}, 64, {48, 56, 64}, true},
        {"value without a list", 0xD1B8, {}, 4, {4}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        ASSERT_TRUE(prepare());
        canon->prop_value(c.code, c.value);
        if (!c.allowed.empty())
            canon->avail_list(c.code, c.allowed);
        pass();
        const mtppropertyinfo_t& p = prop(c.code);
        std::vector<uint32_t> form;
        for (uint64_t i = 0; i < mtpvalue_array_size(p.dataset.values); ++i)
            form.push_back(mtpvalue_array_u32_at(p.dataset.values, i));
        EXPECT_EQ(form, c.form);
        EXPECT_EQ(p.getset != 0, c.writeable);
    }
    // The mirror record sets the camera's mirror state; the third state only for 2.
    canon->prop_value(0xD1BF, 1);
    pass();
    EXPECT_TRUE(dev->camera.mirrorlockup.is_enabled);
    EXPECT_FALSE(dev->camera.mirrorlockup.is_up);
    canon->prop_value(0xD1BF, 2);
    pass();
    EXPECT_TRUE(dev->camera.mirrorlockup.is_up);
}

TEST_F(CanonEvents, ImageFormatTexts)
{
    using Images = std::vector<std::array<uint32_t, 3>>;  // kind, size, compression
    struct Case {
        Images images;
        const char* text;
        uint32_t photos;
    };
    const Case cases[] = {
        {{{6, 1, 2}}, "MRAW", 1},
        {{{1, 0, 3}, {6, 0, 4}}, "JPEG Fine Large + RAW", 2},
        {{{6, 5, 3}}, "CRAW", 1},
        {{{1, 15, 2}}, "JPEG Normal Small2", 1},
        {{{1, 9, 9}}, "JPEG", 1},
        {{{6, 4, 1}}, "unknown", 1},
        {{{3, 0, 3}}, "unknown", 1},
    };
    ASSERT_TRUE(prepare());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        canon->image_format_value(0xD120, c.images);
        pass();
        string_t text;
        string_init(&text);
        mtpcanon_compute_str(*dev, text, prop(0xD120).current_value, 0xD120);
        EXPECT_STREQ(string_cstr(&text), c.text);
        string_free(&text);
        EXPECT_EQ(dev->camera.photos_per_capture, c.photos);
    }
    // A value that is no image-format value has no text.
    qx::MtpValue other(MTPDATATYPE_UINT32);
    string_t text;
    string_init(&text);
    mtpcanon_image_format_str(*dev, text, other, 0xD120);
    EXPECT_STREQ(string_cstr(&text), "unknown");
    string_free(&text);
}

TEST_F(CanonEvents, ValuesWithTheirOwnReaders)
{
    ASSERT_TRUE(prepare());
    // Custom functions: the mirror lock-up function found in the second group.
    canon->record(0xC189, {0xD1A0, 0, 2, /*group*/ 1, 0, 1, /*fn*/ 0x101, 2, 0, 0,
                           /*group*/ 4, 0, 1, /*fn*/ 0x60F, 1, 0});
    // Serial number as text.
    std::vector<uint8_t> serial;
    put(serial, {8 + 4 + 8, 0xC189, 0xD1AF});
    serial.insert(serial.end(), {'0', '0', '4', '2', 'A', 'B', 0, 0});
    canon->raw(serial);
    pass();
    EXPECT_EQ(dev->canon.mirror_function_id, 0x60F);
    EXPECT_EQ(dev->canon.mirror_function_group, 4);
    EXPECT_TRUE(dev->camera.mirrorlockup.is_supported);
    EXPECT_STREQ(string_cstr(&dev->deviceinfo.serial_number), "42AB");

    // Lying counts end the read inside the record: nothing is reserved for them.
    struct Case {
        const char* name;
        std::vector<uint32_t> body;
    };
    const Case lying[] = {
        {"group count", {0xD1A0, 0, 0xFFFFFFFF, 1, 0, 0}},
        {"item count", {0xD1A0, 0, 1, 1, 0, 0xFFFFFFFF}},
        {"value count", {0xD1A0, 0, 1, 1, 0, 1, 0x60F, 0xFFFFFFFF}},
        {"focus points", {0xD1D3, 0, 0, 0x0000FFFF, 0, 0, 1}},
    };
    for (const Case& c : lying) {
        SCOPED_TRACE(c.name);
        canon->record(0xC189, c.body);
        pass();
    }
    EXPECT_EQ(dev->canon.mirror_function_group, 4);

    // Focus information: in focus ends a running autofocus as focused.
    dev->camera.autofocus.is_supported = true;
    ASSERT_TRUE(mtpdevice_autofocus(*dev, 3));
    // Eight u16 (the third counts the focus points: none), then the in-focus value 1.
    canon->record(0xC189, {0xD1D3, 0, 0, 0, 0, 0, 1});
    pass();
    EXPECT_FALSE(dev->camera.autofocus.is_pending);
    EXPECT_TRUE(dev->camera.autofocus.is_focused);
}

TEST_F(CanonEvents, ShutterAndExposureModeSetBulb)
{
    canon->props[0xD106].value = 7;  // self-timer drive mode
    ASSERT_TRUE(prepare());
    canon->prop_value(0xD102, 0x0C);  // Bulb
    pass();
    EXPECT_TRUE(dev->camera.bulb.is_enabled);
    EXPECT_EQ(canon->props[0xD106].value, 0u) << "the timer would delay the exposure";
    EXPECT_EQ(dev->canon.saved_drive_mode, 7);
    canon->prop_value(0xD102, 0x60);
    pass();
    EXPECT_FALSE(dev->camera.bulb.is_enabled);
    EXPECT_EQ(canon->props[0xD106].value, 7u);
    EXPECT_TRUE(log.saw("SN42] Canon drive mode timer override: disabled"));
}

TEST_F(CanonEvents, CaptureToTheComputerNeedsATransferRequest)
{
    for (const bool transfer : {true, false}) {
        SCOPED_TRACE(transfer);
        restart();
        canon->deliver_on_release = transfer;
        ASSERT_TRUE(prepare());
        ASSERT_TRUE(dev->hooks.connect(*dev));  // destination: the computer
        pass();
        mtpcameraproperty_refresh(binding(CAMERAPROPERTYTYPE_Storage), *dev);
        ASSERT_EQ(dev->canon.destination_mode, 1);
        ASSERT_TRUE(mtpdevice_capture(*dev, T("shot"), 5));
        EXPECT_TRUE(dev->camera.capture.is_pending);
        pass();
        EXPECT_FALSE(dev->camera.capture.is_pending);
        EXPECT_EQ(dev->camera.num_photos_taken, transfer ? 1u : 0u);
        EXPECT_EQ(dev->camera.num_photos_failed, transfer ? 0u : 1u);
        ASSERT_EQ(dev->objects_list.size(), transfer ? 1u : 0u);
        if (transfer) {
            EXPECT_TRUE(dev->objects_list[0]->in_memory);
            EXPECT_STREQ(string_cstr(&dev->objects_list[0]->info.filename), "IMG_0000.JPG");
            EXPECT_EQ(array_size(dev->pending_downloads), 1u);
        }
        array_clear(dev->pending_downloads);
    }
}

// A GetEvent answer as a camera sent it, walked as the set-up walks its event list: among records
// whose sizes do not match their bodies it asks for the transfer of a photo held in the camera's
// memory. The photo waits for the first poll, then goes into the download queue; when the camera goes
// away first it is released on the camera, and a device dropped without a close (its transport gone)
// says so. Nothing on the way asserts.
TEST_F(CanonEvents, RecordedAnswerWithAPhotoInTheCamerasMemory)
{
    const std::string path = std::string(QX_TEST_SOURCE_DIR) + "/tests/mtpcanon/data/getevent-in-memory-objects.bin";
    std::ifstream in(path, std::ios::binary);
    const std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    ASSERT_EQ(bytes.size(), 177u) << path;
    const uint32_t handle = 0xD1B0;

    for (const bool closed : {true, false}) {
        SCOPED_TRACE(closed ? "camera disconnected" : "device dropped");
        restart();
        ASSERT_TRUE(prepare());
        dev->canon.setup_phase = true;
        mtpbuffer_reset(dev->canon.event_buffer);
        ASSERT_TRUE(mtpbuffer_write_bytes(dev->canon.event_buffer, bytes.data(), bytes.size()));
        mtpcanon_parse_events(*dev);
        dev->canon.setup_phase = false;
        EXPECT_TRUE(log.saw("Canon transfer deferred: 53680"));
        EXPECT_TRUE(dev->objects_list.empty()) << "nothing is made during the set-up";

        pass();
        ASSERT_EQ(dev->objects_list.size(), 1u);
        mtpobject_t& object = *dev->objects_list[0];
        EXPECT_TRUE(object.in_memory);
        EXPECT_EQ(object.info.handle, handle);
        EXPECT_EQ(object.photo.storage_id, 0u);
        EXPECT_EQ(object.photo.num_bytes, 48u);
        ASSERT_EQ(array_size(dev->pending_downloads), 1u);
        EXPECT_EQ(array_get(dev->pending_downloads, 0)->object, &object);

        camera->clear_commands();
        if (closed) {
            mtpdevice_disconnect(*dev);
            EXPECT_EQ(sent(0x9118), (std::vector<std::vector<uint32_t>>{{handle}})) << "CancelTransfer";
            EXPECT_TRUE(object.is_acknowledged);
            EXPECT_FALSE(object.exists);
        } else {
            array_clear(dev->pending_downloads);
            mtpdevice_free(*dev);
            mtpdevice_init(*dev);
            EXPECT_TRUE(camera->commands().empty()) << "no transport is left to tell the camera";
            EXPECT_TRUE(log.saw("photo in the camera's memory released without download: IMG_0000. (handle 53680)"));
        }
        EXPECT_EQ(log.count("ASSERT"), 0);
    }
}

// The engine's own set-up and connect with the Canon protocol installed.
class CanonSession : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        canon.emplace(*camera);
        mtpstorageinfo_t storage;
        mtpstorageinfo_init(storage);
        camera->add_storage(0x00010001, storage);
        mtpstorageinfo_free(storage);
        mtpcanon_register();
    }
    void TearDown() override
    {
        mtpdevice_set_protocol_setup(MTPPROTOCOL_Canon, nullptr);
        canon.reset();
        LifecycleTest::TearDown();
    }
    std::optional<CanonCamera> canon;
};

TEST_F(CanonSession, ObjectsAnnouncedDuringSetupConnectAndWaitForTheFirstPoll)
{
    options([](cameraoptions_t& o) { o.auto_connect = false; });
    canon->object_added(0x101, 40, "IMG_0101.JPG");
    canon->object_added(0x102, 50, "IMG_0102.JPG");
    ASSERT_TRUE(setup());
    EXPECT_EQ(dev->protocol, MTPPROTOCOL_Canon);
    EXPECT_TRUE(dev->is_connected) << "objects waiting on the camera connect it";
    EXPECT_TRUE(log.saw("Canon object deferred: 257"));
    EXPECT_EQ(array_size(dev->canon.deferred_objects), 2u);
    EXPECT_TRUE(dev->objects_list.empty());

    mtpdevice_update(*dev);
    EXPECT_TRUE(log.saw("] Processing 2 deferred objects"));
    EXPECT_TRUE(array_is_empty(dev->canon.deferred_objects));
    ASSERT_EQ(dev->objects_list.size(), 2u);
    EXPECT_STREQ(string_cstr(&dev->objects_list[1]->info.filename), "IMG_0102.JPG");
    array_clear(dev->pending_downloads);
}

}  // namespace
