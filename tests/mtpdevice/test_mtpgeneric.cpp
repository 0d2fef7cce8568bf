// The generic protocol against the scripted camera: which hooks its set-up installs, its value texts
// and quality ranges, file downloads with short and empty chunks, memory cards, power, capture and
// events, and the sensor size.
#include "support/device_fixture.h"

#include "qx/core/filesys.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"

#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

using namespace qxtest;

namespace {

// A file road over plain files: the name is the object's photo file name.
bool road_open(mtpobject_t& object, filehandle_t& file)
{
    // Opens the target for writing; whether that worked is handed back to the download as the
    // result.
    return filehandle_open_path(file, object.photo.filename, FILEFLAG_Write);
}
// Closes the file first and then decides: a good download is marked as saved, a failed one has its
// partial file removed, which the tests of broken downloads rely on.
void road_finish(mtpobject_t& object, filehandle_t& file, bool ok)
{
    filehandle_close(file);
    object.is_saved = ok;
    if (!ok)
        remove(path_cstr(object.photo.filename));
}

// Test bytes that differ from place to place: 3, 10, 17 and so on, repeating after 256. The chunk
// at offset 300 begins with 55 and not with 3, so a chunk written in the wrong place shows in the
// comparison.
std::vector<uint8_t> pattern(size_t n)
{
    std::vector<uint8_t> bytes(n);
    for (size_t i = 0; i < n; ++i)
        bytes[i] = uint8_t(i * 7 + 3);
    return bytes;
}

// A file that cannot be opened gives an empty vector, just as an empty file does. Where the
// difference matters, the test has to ask for the file's existence as well.
std::vector<uint8_t> file_bytes(const char* path)
{
    std::vector<uint8_t> bytes;
    if (FILE* fp = fopen(path, "rb")) {
        // An int, because fgetc returns EOF outside the range of a byte; in a char, a byte of 0xFF
        // could be mistaken for the end.
        int c;
        while ((c = fgetc(fp)) != EOF)
            bytes.push_back(uint8_t(c));
        fclose(fp);
    }
    return bytes;
}

// Fixture that puts the generic protocol on an identified camera and gives it one object to
// download into one file. Several tests call TearDown and SetUp in a loop to start each case with
// a new camera and no file.
class Generic : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // The file road is set without naming a device, so it holds for the whole program and
        // TearDown takes it away again.
        mtpgeneric_set_file_road({road_open, road_finish});
        mtpobject_init(object);
        // The process id and the test name keep test processes that run side by side from writing
        // to the same file.
        path = ::testing::TempDir() + "qx_generic_" + std::to_string(getpid()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".bin";
        path_set(object.photo.filename, path.c_str());
    }
    void TearDown() override
    {
        remove(path.c_str());
        mtpobject_free(object);
        mtpgeneric_set_file_road({nullptr, nullptr});
        DeviceTest::TearDown();
    }
    // Identifies the camera and runs the generic set-up over it.
    bool setup()
    {
        // The generic set-up chooses its hooks by the device info, so the identification has to
        // come first.
        if (!identify())
            return false;
        dev->protocol = MTPPROTOCOL_Standard;
        mtpgeneric_setup(*dev);
        return true;
    }
    // Puts the object on the camera and fills in the handle and size that the download reads from
    // the info. A test may change the size afterwards to make the two disagree.
    void give_object(uint32_t handle, const std::vector<uint8_t>& bytes)
    {
        camera->add_object(handle, 0x00010001, 0x3801, "DSC_0001.JPG", bytes);
        object.info.handle = handle;
        object.info.num_bytes = uint32_t(bytes.size());
    }
    // Formats one value the way the generic protocol does. The signed 32-bit default type holds
    // negative values such as -1300.
    std::string text(uint16_t code, int64_t v, uint16_t type = MTPDATATYPE_INT32)
    {
        qx::MtpValue value;
        mtpvalue_set_type(value, type);
        mtpvalue_set_s64(value, v);
        string_t out;
        string_init(&out);
        mtpgeneric_compute_str(*dev, out, value, code);
        // Copied before string_free releases the text that string_cstr points to.
        std::string result = string_cstr(&out);
        string_free(&out);
        return result;
    }
    std::vector<std::string> range(CameraPropertyType type)
    {
        std::vector<std::string> texts;
        const cameraproperty_t& s = slot(type);
        for (uint64_t i = 0; i < stringarray_size(s.range); ++i)
            texts.emplace_back(string_cstr(&stringarray_get(s.range, i)));
        return texts;
    }

    // Set up by mtpobject_init and released by mtpobject_free, once for each pair of SetUp and
    // TearDown.
    mtpobject_t object;
    std::string path;
};

TEST_F(Generic, SetupInstallsTheOptionalHooksTheDeviceInfoAllows)
{
    struct Case {
        bool partial, battery, datetime;
    };
    // The two extremes: a camera that has all three features and one that has none. The second
    // case shows that a hook stays null instead of being installed and failing later.
    for (const Case c : {Case{true, true, true}, Case{false, false, false}}) {
        SCOPED_TRACE(c.partial);
        TearDown();
        SetUp();
        camera->list_standard_operations();
        if (!c.partial) {
            // A camera without GetPartialObject.
            array_t<uint16_t>& ops = camera->deviceinfo().supported_operations;
            uint64_t at = 0;
            // The list of standard operations includes 0x101B, which is looked up and taken out
            // again; the removal needs the position that the search writes to at.
            if (array_lfind(ops, uint16_t(0x101B), &at))
                array_remove(ops, at);
        }
        if (c.battery)
            camera->add_enum_property(0x5001, MTPDATATYPE_UINT8, {0, 50, 100}, 50);
        if (c.datetime)
            camera->add_string_property(0x5011, {}, "20260101T120000");
        ASSERT_TRUE(setup());
        const mtphooks_t& h = dev->hooks;
        EXPECT_EQ(h.download_file != nullptr, c.partial);
        EXPECT_EQ(h.update_power != nullptr, c.battery);
        // Reading and writing the clock hang on the same property 0x5011, so these two hooks come
        // and go together.
        EXPECT_EQ(h.read_datetime != nullptr, c.datetime);
        EXPECT_EQ(h.write_datetime != nullptr, c.datetime);
        EXPECT_TRUE(h.capture && h.poll && h.handle_event && h.download_memory && h.delete_handle &&
                    h.delete_object && h.format_cards && h.query_storage_ids && h.compute_str && h.record_error &&
                    h.record_zero_read);
        // The generic set-up leaves these null. Code that calls them has to check first.
        EXPECT_FALSE(h.setup || h.connect || h.autofocus || h.enable_liveview || h.start_bulb);
    }
}

TEST_F(Generic, ValueTexts)
{
    struct Case {
        uint16_t code;
        int64_t value;
        const char* text;
    };
    // For 0x500D, 10000 is one second: 40 gives 10000/40, so "1/250", and 4000 gives "1/2.5". 3500
    // comes out as "1/3" although the quotient is about 2.86. 0x5007 is in hundredths, with no
    // trailing zeros, so 1100 is "11", and 0x5010 is in thousandths. A compression without a name
    // becomes "C" and its number.
    const Case cases[] = {
        {0x500D, 10000, "1"},   {0x500D, 25000, "2.5"},  {0x500D, 3500, "1/3"},  {0x500D, 40, "1/250"},
        {0x500D, 5000, "1/2"},  {0x500D, 4000, "1/2.5"}, {0x500D, 125, "1/80"},  {0x5007, 350, "3.5"},
        {0x5007, 280, "2.8"},   {0x5007, 1100, "11"},    {0x5010, -1300, "-1.3"}, {0x5004, 2, "C2"},
        {0x500F, 400, "400"},   {0x5001, 75, "75"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(c.code, c.value), c.text) << std::hex << c.code << " " << std::dec << c.value;
}

// A formatter that names compressions as a vendor would.
void vendor_texts(mtpdevice_t& device, string_t& out, const mtpvalue_t& value, uint16_t code)
{
    if (code == 0x5004) {
        static const char* names[] = {"?", "JPEG Fine", "JPEG Normal", "RAW", "RAW + JPEG"};
        const int32_t v = mtpvalue_as_s32(value);
        // The range is checked before the table is used, so a value outside 1 to 4 gives "?" and
        // does not read past the names.
        string_set_cstr(&out, v >= 1 && v <= 4 ? names[v] : "?");
        return;
    }
    // Other codes keep their generic texts, so the formatter changes the compressions alone.
    mtpgeneric_compute_str(device, out, value, code);
}

TEST_F(Generic, QualityRangesAndPhotosPerCapture)
{
    struct Case {
        std::vector<int64_t> compressions;
        int64_t current;
        bool vendor;
        std::vector<std::string> range;
        const char* value;
        int32_t photos;
    };
    // The names decide how a compression is combined with the three image sizes. Two JPEG
    // compressions give 2 x 3 = 6 texts, RAW stays a single one, and RAW + JPEG gives three and
    // counts two photos per capture. Names like "C2" are not combined with a size.
    const Case cases[] = {
        {{2, 3}, 3, false, {"C2", "C3"}, "C3", 1},
        {{1, 2},
         1,
         true,
         {"JPEG Fine Large", "JPEG Fine Medium", "JPEG Fine Small", "JPEG Normal Large", "JPEG Normal Medium",
          "JPEG Normal Small"},
         "JPEG Fine Large",
         1},
        {{3}, 3, true, {"RAW"}, "RAW", 1},
        {{4}, 4, true, {"RAW + JPEG Large", "RAW + JPEG Medium", "RAW + JPEG Small"}, "RAW + JPEG Large", 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        TearDown();
        SetUp();
        // The sizes are listed out of order, yet the range runs Large, Medium, Small. The current
        // 6000x4000 is the widest and comes out as Large.
        camera->add_string_property(0x5003, {"6000x4000", "3000x2000", "4500x3000"}, "6000x4000");
        camera->add_enum_property(0x5004, MTPDATATYPE_UINT8, c.compressions, c.current);
        ASSERT_TRUE(setup());
        mtpcameraproperty_t& b = binding(CAMERAPROPERTYTYPE_Quality);
        // Swapped in after the set-up and before the refresh, which builds the range and the value
        // with whichever formatter the binding then has.
        if (c.vendor)
            b.compute_str = vendor_texts;
        ASSERT_TRUE(mtpcameraproperty_refresh(b, *dev));
        EXPECT_EQ(range(CAMERAPROPERTYTYPE_Quality), c.range);
        EXPECT_STREQ(string_cstr(&slot(CAMERAPROPERTYTYPE_Quality).value), c.value);
        EXPECT_EQ(int32_t(dev->camera.photos_per_capture), c.photos);
    }
}

TEST_F(Generic, SensorSizeIsTheWidestImageSize)
{
    // Two sizes share the greatest width of 6000, and the height expected is 4000, not 3376. The
    // current size, 3000x2000, plays no part.
    camera->add_string_property(0x5003, {"3000x2000", "6000x4000", "4500x3000", "6000x3376"}, "3000x2000");
    ASSERT_TRUE(setup());
    mtpgeneric_read_sensor_size(*dev);
    EXPECT_EQ(dev->camera.liveview.sensor_width, 6000u);
    EXPECT_EQ(dev->camera.liveview.sensor_height, 4000u);
}

TEST_F(Generic, FileDownloadInChunks)
{
    ASSERT_TRUE(setup());
    const std::vector<uint8_t> bytes = pattern(1000);
    give_object(7, bytes);
    dev->download_chunk_size = 300;
    ASSERT_TRUE(dev->hooks.download_file(*dev, object));
    // 1000 bytes in chunks of 300 take four requests: 300, 300, 300 and 100. The last one is asked
    // for at its true length, so it logs no mismatch.
    EXPECT_EQ(camera->count(0x101B), 4);
    EXPECT_EQ(file_bytes(path.c_str()), bytes);
    EXPECT_TRUE(object.is_saved);
    EXPECT_FALSE(log.saw("mismatch"));
}

TEST_F(Generic, ShortChunksAreLoggedAndTheDownloadStillCompletes)
{
    ASSERT_TRUE(setup());
    const std::vector<uint8_t> bytes = pattern(1000);
    give_object(7, bytes);
    dev->download_chunk_size = 400;
    // The camera never sends more than 250 bytes at a time.
    camera->on(0x101B, [&bytes](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        // The second parameter of the request is the offset and the third the length. Limiting the
        // offset to the size keeps the unsigned subtraction on the next line from wrapping.
        const uint64_t offset = std::min<uint64_t>(cmd.params[1], bytes.size());
        const uint64_t length = std::min<uint64_t>({cmd.params[2], 250, bytes.size() - offset});
        mtpbuffer_write_bytes(*out, bytes.data() + offset, length);
        return MTPRESPONSE_OK;
    });
    ASSERT_TRUE(dev->hooks.download_file(*dev, object));
    EXPECT_EQ(file_bytes(path.c_str()), bytes);
    // Each request goes on from the bytes received so far. Those at 0, 250 and 500 ask for 400 and
    // get 250, which logs three lines. The one at 750 asks for the last 250 and gets them, so it
    // logs none.
    EXPECT_EQ(log.count("SN42] PTP buffer fill mismatch: 250 (expected 400)"), 3);
}

TEST_F(Generic, EmptyOrFailedChunkEndsTheDownloadWithoutAFile)
{
    for (const PtpFault fault : {PtpFault::ZeroRead, PtpFault::Lost}) {
        TearDown();
        SetUp();
        ASSERT_TRUE(setup());
        give_object(7, pattern(1000));
        dev->download_chunk_size = 300;
        if (fault == PtpFault::ZeroRead) {
            // A camera that keeps answering with nothing.
            camera->on(0x101B, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return MTPRESPONSE_OK; });
        } else {
            camera->inject(fault);
        }
        EXPECT_FALSE(dev->hooks.download_file(*dev, object));
        // At most one request: the download gives up at the first empty or failed chunk. Asking
        // again for the same offset would not end with a camera that keeps sending nothing.
        EXPECT_LE(camera->count(0x101B), 1);
        // The file was opened before the first chunk, so its absence shows that the failure went
        // through road_finish, which removes it.
        EXPECT_FALSE(filesys_exists(path.c_str()));
        EXPECT_TRUE(log.saw("SN42] failed to save file: " + path));
    }
}

// An object stated empty is asked for once: an empty answer or a refusal makes an empty file, bytes
// the camera has after all are taken. Neither answer counts against the camera.
TEST_F(Generic, EmptyObjectIsAskedForOnce)
{
    struct Case {
        const char* what;
        uint16_t answer;
        size_t has;
    };
    const Case cases[] = {{"empty", MTPRESPONSE_OK, 0}, {"refused", 0x201D, 0}, {"has bytes", MTPRESPONSE_OK, 700}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        ASSERT_TRUE(setup());
        const std::vector<uint8_t> bytes = pattern(c.has);
        give_object(7, bytes);
        // Overrides the size set by give_object, so the object is stated empty while the camera
        // holds c.has bytes of it.
        object.info.num_bytes = 0;
        camera->on(0x101B, [&](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
            const uint64_t offset = std::min<uint64_t>(cmd.params[1], bytes.size());
            mtpbuffer_write_bytes(*out, bytes.data() + offset, std::min<uint64_t>(cmd.params[2], bytes.size() - offset));
            return c.answer;
        });
        ASSERT_TRUE(dev->hooks.download_file(*dev, object));
        // One request in all three cases. In the third it brings all 700 bytes, and no second one
        // follows to look for more.
        EXPECT_EQ(camera->count(0x101B), 1);
        EXPECT_EQ(file_bytes(path.c_str()), bytes);
        // Needed beside the comparison above, which an absent file would also pass when no bytes
        // are expected.
        EXPECT_TRUE(filesys_exists(path.c_str()));
        EXPECT_EQ(dev->num_errors + dev->num_zero_reads, 0);
    }
}

TEST_F(Generic, MemoryDownloadNeedsBytes)
{
    ASSERT_TRUE(setup());
    give_object(7, pattern(64));
    qx::MtpContext context;
    ASSERT_TRUE(dev->hooks.download_memory(*dev, object, context.buffer()));
    EXPECT_EQ(mtpbuffer_num_bytes(context.buffer()), 64u);
    // An empty data phase counts as a success for the transaction itself; it is the memory
    // download that turns it into a failure, since a photo without bytes is of no use to its
    // caller.
    camera->inject(PtpFault::ZeroRead);
    EXPECT_FALSE(dev->hooks.download_memory(*dev, object, context.buffer()));
}

// On a thread that takes work between two transactions (a download worker taking a shot), a large card
// photo comes in chunks with that work after each, the work free to use the thread's buffer; the bytes
// are the camera's all the same. Without such work it comes in one GetObject, as always.
TEST_F(Generic, MemoryDownloadComesInChunksWithTheHoldersWorkBetween)
{
    struct Work {
        int calls = 0;
        // A static function with a context pointer, because the setter is given a plain function
        // and its data separately.
        static void run(void* ctx)
        {
            ++static_cast<Work*>(ctx)->calls;
            qx::MtpContext context;
            // Overwrites the buffer on purpose. A download that kept its collected chunks there
            // while the work runs would lose them, and the comparison at the end would fail.
            mtpbuffer_reset(context.buffer());
            mtpbuffer_write_u32(context.buffer(), 0xdeadbeef);  // what a command between would leave
        }
    };
    ASSERT_TRUE(setup());
    const std::vector<uint8_t> bytes = pattern(9u << 20);  // two whole chunks and a part
    give_object(7, bytes);
    for (const bool between : {true, false}) {
        SCOPED_TRACE(between ? "with work between" : "without");
        Work work;
        if (between)
            mtpcontext_set_between(&Work::run, &work);
        // The same camera serves both passes, so the requests are counted as a difference from
        // here.
        const int partial = camera->count(0x101B);
        const int whole = camera->count(0x1009);
        qx::MtpContext context;
        ASSERT_TRUE(dev->hooks.download_memory(*dev, object, context.buffer()));
        // The setting outlasts the download and points to a local of this pass, so it is taken
        // back before that local goes out of scope.
        mtpcontext_set_between(nullptr, nullptr);
        // Three chunks leave two gaps, so the work runs twice. Without work there are no partial
        // requests, and a single 0x1009 brings the whole object.
        EXPECT_EQ(camera->count(0x101B) - partial, between ? 3 : 0);
        EXPECT_EQ(camera->count(0x1009) - whole, between ? 0 : 1);
        EXPECT_EQ(work.calls, between ? 2 : 0);  // none after the last chunk
        const uint8_t* p = mtpbuffer_ptr(context.buffer());
        EXPECT_TRUE(std::vector<uint8_t>(p, p + mtpbuffer_num_bytes(context.buffer())) == bytes);
    }
}

TEST_F(Generic, FormatCards)
{
    struct Case {
        std::vector<uint32_t> ids;
        bool ok;
        std::vector<uint32_t> formatted;
    };
    // A card whose id has a zero lower half is not formatted and ends the run with false. In the
    // first case the card before it has been formatted already; in the second the good card after
    // it is left alone.
    const Case cases[] = {
        {{0x00010001, 0x00020000}, false, {0x00010001}},
        {{0x00020000, 0x00010001}, false, {}},
        {{0x00010001, 0x00020001}, true, {0x00010001, 0x00020001}},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        // Answers the storage query with the ids of the case. Capturing c by reference works
        // because the handler is not used beyond this pass of the loop.
        camera->on(0x1004, [&c](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
            array_t<uint32_t> ids;
            array_init(ids);
            for (uint32_t id : c.ids)
                array_push(ids, id);
            mtpbuffer_write_u32_array(*out, ids);
            array_free(ids);
            return MTPRESPONSE_OK;
        });
        camera->on(0x100F, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return MTPRESPONSE_OK; });
        ASSERT_TRUE(setup());
        EXPECT_EQ(dev->hooks.format_cards(*dev), c.ok);
        // Collects the first parameter of the format commands in the order they were sent, so the
        // comparison covers the order as well as the set.
        std::vector<uint32_t> formatted;
        for (const PtpCommand& cmd : camera->commands())
            if (cmd.op_code == 0x100F)
                formatted.push_back(cmd.params[0]);
        EXPECT_EQ(formatted, c.formatted);
    }
    EXPECT_FALSE(log.saw("failed to format"));
    // The last case has no such card, so this line was logged by an earlier one and the log has
    // kept it through the restarts of the fixture.
    EXPECT_TRUE(log.saw("SN42] ignoring format request for memory card: 00020000"));
}

TEST_F(Generic, PowerFromTheBatteryLevel)
{
    camera->add_enum_property(0x5001, MTPDATATYPE_UINT8, {0, 40, 101}, 40);
    ASSERT_TRUE(setup());
    dev->hooks.update_power(*dev);
    EXPECT_EQ(dev->camera.powersource, POWERSOURCE_Battery);
    EXPECT_EQ(dev->camera.battery_level, 40);
    camera->set_current(0x5001, 101);
    // Marks the value held for the property as out of date, so that update_power reads the new one
    // from the camera.
    mtpdevice_invalidate_property(*dev, 0x5001);
    dev->hooks.update_power(*dev);
    // A level of 101, one above the full 100, is taken as mains power.
    EXPECT_EQ(dev->camera.powersource, POWERSOURCE_AC);
}

TEST_F(Generic, CaptureAndItsEvents)
{
    camera->add_enum_property(0x5007, MTPDATATYPE_UINT16, {280, 400}, 280);
    ASSERT_TRUE(setup());
    // A rejected capture with the link's own error code is neither logged nor counted.
    camera->on(0x100E, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return MTPRESPONSE_GeneralError; });
    EXPECT_FALSE(dev->hooks.capture(*dev));
    EXPECT_EQ(dev->num_errors, 0);
    EXPECT_FALSE(log.saw("failed to execute"));
    // Replaces the refusing handler for the same operation, so the capture below gets through.
    camera->on(0x100E, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return MTPRESPONSE_OK; });
    ASSERT_TRUE(dev->hooks.capture(*dev));
    EXPECT_EQ(camera->commands().back().params, (std::vector<uint32_t>{0, 0}));

    // A camera without CaptureComplete ends a pending capture with its new object.
    give_object(9, pattern(16));
    // The hook was called directly, past mtpdevice_capture, so the pending state is set by hand
    // for the event to end.
    dev->camera.capture.is_pending = true;
    dev->task_pending = true;
    camera->push_event(0x4002, 9);
    // The poll comes first and the dispatch second: the event has to be fetched before it can be
    // handled, and it is the handling that ends the capture.
    dev->hooks.poll(*dev);
    mtpdevice_dispatch_events(*dev);
    EXPECT_FALSE(dev->camera.capture.is_pending);
    EXPECT_EQ(camera->count(0x1008), 1);  // GetObjectInfo of the new object
    // The poll also queues every bound property for re-reading.
    uint64_t at = 0;
    EXPECT_TRUE(array_lfind(dev->properties_to_read, uint16_t(0x5007), &at));
}

}  // namespace
