// The Canon hooks against the scripted Canon camera: which slots a camera's operations and properties
// give, the property writes' data phases, the remote-release capture and shutter button, autofocus and
// its time-out, the capture destination, chunked in-memory downloads and the error accounting.
#include "support/canon_fixture.h"

#include "qx/core/memory.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"

using namespace qxtest;

namespace {

using Params = std::vector<std::vector<uint32_t>>;

constexpr uint16_t OP_RemoteRelease = 0x910F;
constexpr uint16_t OP_RemoteReleaseOn = 0x9128;
constexpr uint16_t OP_RemoteReleaseOff = 0x9129;
constexpr uint16_t OP_DoAf = 0x9154;
constexpr uint16_t OP_AfCancel = 0x9160;

class CanonHooks : public CanonTest {};

TEST_F(CanonHooks, SetupSlotsFollowTheOperationsAndProperties)
{
    // The operations in unlisted are taken away before identification, and remote_release and
    // date_time add one operation or one property. The remaining fields name the hook slots that
    // this set must give.
    struct Case {
        const char* name;
        std::vector<uint16_t> unlisted;
        bool remote_release, date_time;
        bool capture_pair, bulb, shutter, doaf, halfpress, canon_download, canon_poll;
        bool (*read_datetime)(mtpdevice_t&);
    };
    // The rows walk the fallbacks. Without 0x9128, 0x9129 and 0x9154, but with 0x910F, capture
    // uses the single release, and bulb, shutter button and autofocus stay empty. Without 0x9154
    // alone, autofocus falls back to the half press. Without 0x9107 and 0x9116, download and poll
    // go to the generic hooks.
    const Case cases[] = {
        {"full", {}, false, false, true, true, true, true, false, true, true, mtpcanon_read_utc_time},
        {"RemoteRelease only", {OP_RemoteReleaseOn, OP_RemoteReleaseOff, OP_DoAf}, true, false, false, false, false,
         false, false, true, true, mtpcanon_read_utc_time},
        {"no DoAf", {OP_DoAf}, false, false, true, true, true, false, true, true, true, mtpcanon_read_utc_time},
        {"DateTime wins", {0x9107, 0x9116}, false, true, true, true, true, true, false, false, false,
         mtpgeneric_read_datetime},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        for (uint16_t op : c.unlisted)
            canon->unlist(op);
        // The operation must be both listed and answered, and listed before identify_canon(),
        // because the hook slots are chosen there from the operation list.
        if (c.remote_release) {
            array_push(camera->deviceinfo().supported_operations, OP_RemoteRelease);
            camera->on(OP_RemoteRelease, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
                return MTPRESPONSE_OK;
            });
        }
        if (c.date_time)
            camera->add_string_property(0x5011, {}, "20260101T120000");
        ASSERT_TRUE(identify_canon());
        const mtphooks_t& h = dev->hooks;
        // The on/off pair takes precedence over the single release, and the generic capture is
        // what remains when neither is there.
        EXPECT_EQ(h.capture, c.capture_pair ? mtpcanon_capture
                             : c.remote_release ? mtpcanon_capture_release
                                                : mtpgeneric_capture);
        EXPECT_EQ(h.start_bulb != nullptr, c.bulb);
        EXPECT_EQ(h.set_shutter_button != nullptr, c.shutter);
        // Autofocus has three outcomes: DoAf when it is listed, the half press when just the
        // on/off pair is left, and a null slot when the camera has neither.
        EXPECT_EQ(h.autofocus, c.doaf ? mtpcanon_autofocus : c.halfpress ? mtpcanon_autofocus_halfpress : nullptr);
        EXPECT_EQ(h.download_memory, c.canon_download ? mtpcanon_download_memory : mtpgeneric_download_memory);
        EXPECT_EQ(h.download_file, c.canon_download ? mtpcanon_download_file : mtpgeneric_download_file);
        EXPECT_EQ(h.poll, c.canon_poll ? mtpcanon_poll : mtpgeneric_poll);
        EXPECT_EQ(h.read_datetime, c.read_datetime);
        EXPECT_EQ(h.update_power, mtpcanon_update_power);
        EXPECT_EQ(h.enable_liveview, mtpcanon_enable_liveview);
        EXPECT_EQ(dev->download_chunk_size, 1048576u);
        // The Canon properties come from DeviceInfoEx and carry the bindings.
        EXPECT_TRUE(mtpdeviceinfo_has_event(dev->deviceinfo, 0xC189));
        EXPECT_EQ(binding(CAMERAPROPERTYTYPE_Aperture).code, 0xD101);
        EXPECT_EQ(binding(CAMERAPROPERTYTYPE_Aperture).compute_str, mtpcanon_compute_str);
        EXPECT_EQ(binding(CAMERAPROPERTYTYPE_Storage).refresh, mtpcanon_refresh_destination);
        EXPECT_EQ(binding(CAMERAPROPERTYTYPE_MirrorLockup).code, 0xD1BF);
        EXPECT_EQ(binding(CAMERAPROPERTYTYPE_ISO).code, 0x5000) << "ISO is not listed: left unbound";
    }
}

TEST_F(CanonHooks, TruncatedDeviceInfoExChangesNothing)
{
    // The property list claims a million codes and holds one.
    camera->on(0x9108, [](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        // After the leading 0 comes an event list of one code, 0xC189, which is well formed. Then
        // the property count of 1000000 is followed by a single code, so the reader runs out of
        // data inside the second list.
        for (uint32_t v : {0u, 1u, 0xC189u, 1000000u, 0xD101u})
            mtpbuffer_write_u32(*out, v);
        return MTPRESPONSE_OK;
    });
    ASSERT_TRUE(identify_canon());
    // The event list was readable before the property list failed, so the absence of 0xC189 shows
    // that the record is taken whole or not at all. Identification itself still succeeds.
    EXPECT_FALSE(mtpdeviceinfo_has_event(dev->deviceinfo, 0xC189));
    EXPECT_FALSE(mtpdeviceinfo_has_property(dev->deviceinfo, 0xD101));
    EXPECT_EQ(binding(CAMERAPROPERTYTYPE_Aperture).code, 0x5000);
}

TEST_F(CanonHooks, PrepareReadsTheWholeStateAndMarksTheBody)
{
    struct Case {
        const char* model;
        bool mirrorless;
    };
    for (const Case c : {Case{"Canon EOS R5", true}, Case{"Canon EOS 5D Mark IV", false}}) {
        SCOPED_TRACE(c.model);
        restart(c.model);
        ASSERT_TRUE(prepare());
        // The model name given to restart() is the one input that differs between the two rows, so
        // the mirrorless mark has to follow from it.
        EXPECT_EQ(dev->canon.mirrorless, c.mirrorless);
        EXPECT_FALSE(dev->canon.setup_phase);
        EXPECT_EQ(camera->count(0x9116), 2);
        refresh_all();
        EXPECT_EQ(value_text(CAMERAPROPERTYTYPE_Aperture), "8");
        EXPECT_EQ(range(CAMERAPROPERTYTYPE_Aperture), (std::vector<std::string>{"5.6", "8", "11"}));
        EXPECT_TRUE(slot(CAMERAPROPERTYTYPE_Aperture).is_writeable);
    }
    EXPECT_TRUE(log.saw("SN42] Canon remote mode: enabled"));
    EXPECT_TRUE(log.saw("SN42] Canon event mode: enabled"));
}

TEST_F(CanonHooks, PropertyWritesBuildTheirDataPhase)
{
    ASSERT_TRUE(prepare());
    // Gives an empty vector when nothing was written, so a missing write shows up as a failed
    // comparison and back() is never called on an empty list.
    const auto last_write = [&]() { return canon->writes.empty() ? std::vector<uint8_t>() : canon->writes.back().second; };
    // Spells 32-bit words as little-endian bytes, the order of the data phase: 0xD101 becomes 01
    // D1 00 00.
    const auto u32s = [](std::initializer_list<uint32_t> v) {
        std::vector<uint8_t> out;
        for (uint32_t x : v)
            for (int i = 0; i < 4; ++i)
                out.push_back(uint8_t(x >> (8 * i)));
        return out;
    };

    // A plain value: u32 size, u32 code, the value.
    ASSERT_TRUE(mtpdevice_write_property_index(*dev, 0xD101, 2));
    // Index 2 is the third choice, shown as 11, and its raw value is 64. The size 12 counts all
    // three words, its own included.
    EXPECT_EQ(camera->commands().back().data_out, u32s({12, 0xD101, 64}));

    // An image format: 16 bytes per image plus count, size and code.
    qx::MtpValue jpeg_raw(MTPDATATYPE_UINT64);
    // The lowest byte is the image count, 2. Bytes 1 and 2 hold the first setting of each image (1
    // and 6), bytes 5 and 6 the last one (3 and 4). Each image becomes four words that begin with
    // their size 16, as in 16, 1, 0, 3, so the total is 12 + 2 * 16 = 44.
    jpeg_raw.u64 = 2 | (1ull << 8) | (6ull << 16) | (3ull << 40) | (4ull << 48);
    ASSERT_TRUE(mtpcanon_write_devicepropvalue(*dev, prop(0xD120), jpeg_raw));
    EXPECT_EQ(camera->commands().back().data_out,
              u32s({44, 0xD120, 2, 16, 1, 0, 3, 16, 6, 0, 4}));

    // Mirror lock-up: through the custom function once its id is known, else refused without the
    // mirror-up setting.
    qx::MtpValue on(MTPDATATYPE_UINT32);
    mtpvalue_set_u64(on, 1);
    camera->clear_commands();
    // No custom function id has been set yet, so the write fails while its data phase is being
    // built and no 0x9110 reaches the camera.
    EXPECT_FALSE(mtpcanon_write_devicepropvalue(*dev, prop(0xD1BF), on));
    EXPECT_EQ(camera->count(0x9110), 0);
    EXPECT_TRUE(log.saw("SN42] failed to fill PTP transfer buffer"));
    dev->canon.mirror_function_id = 0x60F;
    dev->canon.mirror_function_group = 3;
    ASSERT_TRUE(mtpcanon_write_devicepropvalue(*dev, prop(0xD1BF), on));
    // The size 32 covers all eight words, and 20 covers the five from itself to the end. Group 3
    // and function 0x60F come from the two fields set above, and the last word is the value to
    // set.
    EXPECT_EQ(last_write(), u32s({32, 1, 3, 20, 1, 0x60F, 1, 1}));
    EXPECT_EQ(canon->writes.back().first, 0xD1A0);
}

TEST_F(CanonHooks, RemoteReleaseCaptureAndShutterButton)
{
    ASSERT_TRUE(prepare());
    camera->clear_commands();
    ASSERT_TRUE(mtpcanon_capture(*dev));
    // The half press (1) goes before the full press (2), and the releases run in the reverse
    // order.
    EXPECT_EQ(sent(OP_RemoteReleaseOn), (Params{{1, 1}, {2, 1}}));
    EXPECT_EQ(sent(OP_RemoteReleaseOff), (Params{{2}, {1}}));

    // A refused full press lets the half press go again.
    camera->clear_commands();
    camera->on(OP_RemoteReleaseOn, [](PtpResponder&, const PtpCommand& c, mtpbuffer_t*) -> uint16_t {
        // Only the full press is refused, so the half press has already taken hold when the
        // capture fails and must be undone. No release of 2 may follow, since that press never
        // succeeded.
        return c.params[0] == 2 ? 0x2019 : MTPRESPONSE_OK;
    });
    EXPECT_FALSE(mtpcanon_capture(*dev));
    EXPECT_EQ(sent(OP_RemoteReleaseOff), (Params{{1}}));
    EXPECT_EQ(dev->camera.shutterbutton.state, CAMERASHUTTERBUTTONSTATE_Off);
    // The refusing handler would also fail the transitions below that press down to 2, so an
    // accepting one replaces it.
    camera->on(OP_RemoteReleaseOn, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t {
        return MTPRESPONSE_OK;
    });

    struct Case {
        CameraShutterButtonState from, to;
        Params on, off;
    };
    using S = CameraShutterButtonState;
    // Each move sends just the steps between the two states: 0 to 2 presses 1 and then 2, 2 to 1
    // releases 2 alone, and 1 to 1 sends nothing. The second parameter of a press is 0 here, where
    // a capture sends 1.
    const Case cases[] = {
        {S(0), S(2), {{1, 0}, {2, 0}}, {}}, {S(2), S(0), {}, {{2}, {1}}}, {S(1), S(2), {{2, 0}}, {}},
        {S(1), S(0), {}, {{1}}},            {S(2), S(1), {}, {{2}}},       {S(1), S(1), {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        // The starting state is set by hand, because the hook works out its steps from this field
        // and not by asking the camera.
        dev->camera.shutterbutton.state = c.from;
        camera->clear_commands();
        EXPECT_TRUE(mtpcanon_set_shutter_button(*dev, c.to));
        EXPECT_EQ(sent(OP_RemoteReleaseOn), c.on);
        EXPECT_EQ(sent(OP_RemoteReleaseOff), c.off);
        EXPECT_EQ(dev->camera.shutterbutton.state, c.to);
    }
}

TEST_F(CanonHooks, AutofocusEndsByTimeOut)
{
    struct Case {
        const char* name;
        bool doaf_listed;
        uint16_t doaf_answer;
        bool focused;
        uint16_t end_op;
    };
    // When time runs out, DoAf without a focus report counts as not focused and is ended by
    // AfCancel. An accepted half press counts as focused and is ended by letting the button go. A
    // refused DoAf falls through to the half press and ends the same way.
    const Case cases[] = {
        {"DoAf never in focus", true, MTPRESPONSE_OK, false, OP_AfCancel},
        {"half press", false, MTPRESPONSE_OK, true, OP_RemoteReleaseOff},
        {"DoAf refused, half press", true, MTPRESPONSE_GeneralError, true, OP_RemoteReleaseOff},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        if (!c.doaf_listed)
            canon->unlist(OP_DoAf);
        canon->doaf_response = c.doaf_answer;
        ASSERT_TRUE(prepare());
        dev->camera.autofocus.is_supported = true;
        ASSERT_TRUE(mtpdevice_autofocus(*dev, 9));
        mtpcanon_poll(*dev);
        EXPECT_TRUE(dev->camera.autofocus.is_pending) << "still inside the 4 s";
        camera->clear_commands();
        // The clock the stopwatch reads moves on by the time-out.
        dev->autofocus_timer.start -= time_to_ticks(4, TIMEUNIT_Seconds);
        // The time-out is noticed by the poll, so autofocus stays pending until the next one,
        // however far the clock has moved.
        mtpcanon_poll(*dev);
        EXPECT_FALSE(dev->camera.autofocus.is_pending);
        EXPECT_EQ(dev->camera.autofocus.is_focused, c.focused);
        EXPECT_EQ(camera->count(c.end_op), 1);
        // A refused DoAf is an answer the camera gives, not a fault of the link.
        EXPECT_EQ(dev->num_errors, 0);
    }

    // Manual focus: nothing is sent.
    restart();
    // The value is changed before prepare(), which reads the camera's state; autofocus is then
    // refused from that state.
    canon->props[0xD108].value = 3;
    ASSERT_TRUE(prepare());
    camera->clear_commands();
    EXPECT_FALSE(mtpcanon_autofocus(*dev));
    EXPECT_EQ(camera->count(OP_DoAf) + camera->count(OP_RemoteReleaseOn), 0);
}

TEST_F(CanonHooks, CaptureDestination)
{
    // The camera offers 1 (CF card), 4 (computer) and 6 (computer and SD card).
    struct Case {
        const char* name;
        uint32_t cards;
        StorageTarget choice;
        uint32_t written;
        const char* shown;
        bool warned;
    };
    // Without a card, Card and Both fall back to 4, the computer, are shown as Disk and log a
    // warning. The choice is still accepted, so apply_index succeeds in every row.
    const Case cases[] = {
        {"JPEG", 1, STORAGETARGET_JPEG, 1, "JPEG", false},
        {"Disk", 1, STORAGETARGET_Disk, 4, "Disk", false},
        {"Both", 1, STORAGETARGET_Both, 6, "Both", false},
        {"Card without card", 0, STORAGETARGET_Card, 4, "Disk", true},
        {"Both without card", 0, STORAGETARGET_Both, 4, "Disk", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        restart();
        ASSERT_TRUE(prepare());
        dev->camera.num_cards = c.cards;
        mtpcameraproperty_t& b = binding(CAMERAPROPERTYTYPE_Storage);
        ASSERT_TRUE(b.refresh(*dev, b));
        EXPECT_EQ(range(CAMERAPROPERTYTYPE_Storage), (std::vector<std::string>{"Card", "Disk", "Both", "JPEG"}));
        camera->clear_commands();
        // The enum value doubles as the index into the four-entry list checked above, so the order
        // of that list and of the enum must stay the same.
        ASSERT_TRUE(b.apply_index(*dev, b, c.choice));
        ASSERT_FALSE(canon->writes.empty());
        EXPECT_EQ(canon->writes.back().first, 0xD11C);
        EXPECT_EQ(canon->writes.back().second, (std::vector<uint8_t>{uint8_t(c.written), 0, 0, 0}));
        EXPECT_EQ(camera->count(0x911A), 1) << "free space announced after the change";
        pass();
        ASSERT_TRUE(b.refresh(*dev, b));
        // JPEG writes 1, the card's own value, so the value read back cannot by itself explain the
        // name JPEG; the choice must be remembered on the device.
        EXPECT_EQ(value_text(CAMERAPROPERTYTYPE_Storage), c.shown);
        // The device must hold the target that took effect, Disk after a fallback, and not the one
        // that was asked for.
        EXPECT_EQ(dev->storage_target, StorageTarget_from_string(&slot(CAMERAPROPERTYTYPE_Storage).value));
        EXPECT_EQ(log.saw("SN42] no memory card present so unable to set storage mode"), c.warned);
    }
}

TEST_F(CanonHooks, InMemoryObjectsDownloadInPositionedChunks)
{
    struct Case {
        uint32_t size;
        Params chunks;  // offset, length, position
    };
    const uint32_t MiB = 1048576;
    // 2.5 MiB takes three requests, marked 1 for the first, 2 for the middle and 3 for the last.
    // An object that fits into one chunk is marked 1, not 3.
    const Case cases[] = {
        {MiB * 5 / 2, {{0, MiB, 1}, {MiB, MiB, 2}, {2 * MiB, MiB, 3}}},  // whole chunks asked for
        {MiB / 2, {{0, MiB, 1}}},
    };
    ASSERT_TRUE(prepare());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.size);
        std::vector<uint8_t> bytes(c.size);
        for (size_t i = 0; i < bytes.size(); ++i)
            bytes[i] = uint8_t(i * 7);
        camera->add_object(0x55, 0, 0x3801, "IMG_0000.JPG", bytes);
        mtpobject_t* object = mtpobject_create();
        object->in_memory = true;
        object->info.handle = 0x55;
        object->info.num_bytes = c.size;
        camera->clear_commands();
        MtpBuffer out;
        EXPECT_TRUE(mtpcanon_download_memory(*dev, *object, out));
        Params chunks;
        // The first parameter is left out of the comparison; offset, length and position follow
        // it.
        for (const std::vector<uint32_t>& p : sent(0x101B))
            chunks.push_back({p.at(1), p.at(2), p.at(3)});
        EXPECT_EQ(chunks, c.chunks);
        // The last request asks for more than is left, yet the buffer must end at the object's
        // true size.
        EXPECT_EQ(out.payload(), bytes);

        // A camera that answers a chunk with nothing fails the download instead of asking for ever.
        camera->inject(PtpFault::ZeroRead);
        EXPECT_FALSE(mtpcanon_download_memory(*dev, *object, out));
        object->is_acknowledged = true;
        memory_free(object);
    }
}

TEST_F(CanonHooks, AcknowledgementsAndErrorAccounting)
{
    ASSERT_TRUE(prepare());
    camera->clear_commands();
    mtpcanon_acknowledge_object(*dev, 0x77, true, true);
    mtpcanon_acknowledge_object(*dev, 0x78, true, false);
    // The last argument picks the operation: true sends 0x9117 and false sends 0x9118. Both calls
    // announce the free space again afterwards.
    EXPECT_EQ(sent(0x9117), (Params{{0x77}}));
    EXPECT_EQ(sent(0x9118), (Params{{0x78}}));
    EXPECT_EQ(sent(0x911A), (Params{{0x4FFFFFFF, 0x1000, 1}, {0x4FFFFFFF, 0x1000, 1}}));

    struct Case {
        uint16_t op, response;
        bool counted;
    };
    // Whether an error counts depends on operation and response together: 0xA102 from 0x9153 means
    // that no frame is ready yet, while a general error from the same operation is counted.
    const Case cases[] = {
        {OP_DoAf, MTPRESPONSE_GeneralError, false},
        {0x9127, MTPRESPONSE_GeneralError, false},
        {0x9153, 0xA102, false},
        {0x9153, MTPRESPONSE_GeneralError, true},
        {OP_RemoteReleaseOn, 0x2019, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.op);
        // The counter keeps growing from row to row, so the difference is compared and not the
        // total.
        const int32_t before = dev->num_errors;
        EXPECT_EQ(mtpcanon_record_error(*dev, c.op, c.response), c.counted);
        EXPECT_EQ(dev->num_errors - before, c.counted ? 1 : 0);
    }
}

TEST_F(CanonHooks, PowerAndClockFromTheirProperties)
{
    ASSERT_TRUE(prepare());
    mtpcanon_update_power(*dev);
    EXPECT_EQ(dev->camera.powersource, POWERSOURCE_Battery);
    EXPECT_EQ(dev->camera.battery_level, 100);

    ASSERT_TRUE(mtpcanon_read_utc_time(*dev));
    datetime_t now;
    datetime_init(now);
    datetime_now(now);
    // The offset is the camera's clock, 1700000000 s, minus the local time, so it is negative once
    // the computer's clock is past that moment. The local time is read again after the call, hence
    // the tolerance of 1000 ms.
    EXPECT_NEAR(double(dev->camera.offset_from_localtime_ms),
                double(int64_t(1700000000) * 1000 - datetime_timestamp(now, TIMEUNIT_Milliseconds)), 1000.0);
}

}  // namespace
