// The transport dispatch, the driver set and the simulated cameras: the ports the test driver lists,
// the count changes its poll reports, the simulated camera's answers, and the flags that make every
// call answer 0x2002 without reaching the backend.
#include "support/transport_fixture.h"

#include "qx/mtp/mtp_context.h"

#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <vector>
#include <unistd.h>

using namespace qxtest;

namespace {

// A transport opened on a simulated camera, with the PTP device it set up.
struct OpenTransport {
    OpenTransport(int32_t index = 0, TransportKind kind = TRANSPORTKIND_Test)
    {
        transport_init(transport);
        mtpdevice_init(device);
        transportinfo_t info = TransportTest::test_port(index, index % 6);
        info.kind = kind;
        opened = transport_open(transport, info, device);
        transportinfo_free(info);
    }
    ~OpenTransport()
    {
        transport_close(transport);
        transport_free(transport);
        mtpdevice_free(device);
    }
    uint16_t execute(uint16_t op, std::initializer_list<uint32_t> values = {})
    {
        mtpparams_t params = mtpparams_make(values);
        mtpparams_t response{};
        uint32_t tid = 99;
        const uint16_t rc = transport_execute(3, op, &params, &response, &tid, &transport);
        EXPECT_EQ(tid, 0u);
        return rc;
    }
    uint16_t read(uint16_t op, std::initializer_list<uint32_t> values = {})
    {
        mtpparams_t params = mtpparams_make(values);
        mtpparams_t response{};
        uint32_t tid = 99;
        return transport_read(3, op, &params, &response, &tid, &buffer, &transport);
    }

    transport_t transport;
    mtpdevice_t device;
    MtpBuffer buffer;
    bool opened = false;
};

}  // namespace

class TransportTestCase : public TransportTest {
protected:
    void TearDown() override
    {
        set_config("qxcamera.num_test_devices", "0");
        set_config("qxcamera.test_photo_path", "");
        set_config("qxcamera.test_card_path", "");
        qx::MtpContext(false).close();
        TransportTest::TearDown();
    }
};

TEST_F(TransportTestCase, EightTestDevicesGetTheirIdsNamesAndPorts)
{
    set_config("qxcamera.num_test_devices", "8");
    trdriver_t drivers;
    trdriver_init(drivers);
    trdriver_open(drivers);
    // libusb itself: a machine without a USB bus cannot make its context, and the others go on.
    EXPECT_TRUE(log.saw("opened camera transport: USB") || log.saw("failed to open camera transport: USB"));
    EXPECT_TRUE(log.saw("camera transport not available on this platform: WPD"));
    std::vector<transportinfo_t> ports;
    EXPECT_TRUE(trdriver_detect(drivers, ports));
    ASSERT_EQ(ports.size(), 8u);
    const int expected_ports[8] = {0, 1, 2, 3, 4, 5, 0, 1};
    for (size_t i = 0; i < ports.size(); ++i) {
        SCOPED_TRACE(i);
        char id[16], name[32];
        snprintf(id, sizeof(id), "test%02zu", i);
        snprintf(name, sizeof(name), "TEST_%d_%zu_%s", expected_ports[i], i, TESTTRANSPORT_PLATFORM);
        EXPECT_EQ(str(ports[i].id), id);
        EXPECT_EQ(str(ports[i].name), name);
        EXPECT_EQ(ports[i].port, expected_ports[i]);
        EXPECT_EQ(ports[i].kind, TRANSPORTKIND_Test);
        EXPECT_TRUE(trdriver_accept(drivers, ports[i]));
        transportinfo_free(ports[i]);
    }
    EXPECT_STREQ(TESTTRANSPORT_PLATFORM, "linux");
    trdriver_close(drivers);
    trdriver_free(drivers);
}

TEST_F(TransportTestCase, CountChangesReportArrivalsAndDepartures)
{
    struct Case {
        const char* value;
        uint32_t bits;
    } cases[] = {{"4", TRANSPORT_Arrived}, {"4", 0}, {"2", TRANSPORT_Departed}, {"x12", TRANSPORT_Departed},
                 {"99999", TRANSPORT_Arrived}, {"-3", TRANSPORT_Departed}};
    trdriver_t drivers;
    trdriver_init(drivers);
    trdriver_open(drivers);
    EXPECT_EQ(trdriver_poll(drivers), 0u);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.value);
        set_config("qxcamera.num_test_devices", c.value);
        EXPECT_EQ(trdriver_poll(drivers), c.bits);
    }
    std::vector<transportinfo_t> ports;
    trdriver_detect(drivers, ports);
    EXPECT_TRUE(ports.empty()) << "a negative or broken count lists nothing";
    trdriver_close(drivers);
    trdriver_free(drivers);
}

TEST_F(TransportTestCase, SimulatedCameraCapturesAndReportsItsPhoto)
{
    OpenTransport t;
    ASSERT_TRUE(t.opened);
    EXPECT_EQ(str(t.device.camera.serial_number), "TEST_0_0_linux");
    EXPECT_EQ(t.read(0x1001), 0x2001);
    mtpdeviceinfo_t info;
    mtpdeviceinfo_init(info);
    uint64_t pos = 0;
    ASSERT_TRUE(mtpdeviceinfo_read(info, t.buffer, pos));
    EXPECT_EQ(str(info.manufacturer), "Nikon");
    EXPECT_EQ(str(info.model), "Z 6 II");
    EXPECT_EQ(str(info.serial_number), "TEST_0_0_linux");
    mtpdeviceinfo_free(info);

    EXPECT_EQ(t.execute(0x90C1), 0x2001) << "autofocus";
    EXPECT_EQ(t.execute(0x100E), 0x2019) << "busy while focusing";
    EXPECT_EQ(t.execute(0x90C8), 0x2019) << "the first autofocus takes 2000 ms";
    t.transport.test.busy = false;  // skip the wait
    EXPECT_EQ(t.execute(0x100E), 0x2001);
    EXPECT_EQ(t.read(0x90C7), 0x2001);
    EXPECT_EQ(t.buffer.payload(), std::vector<uint8_t>({0, 0})) << "no photo before the 200 ms passed";
    time_sleep(210, TIMEUNIT_Milliseconds);
    EXPECT_EQ(t.execute(0x90C8), 0x2001);
    EXPECT_EQ(t.read(0x90C7), 0x2001);
    EXPECT_EQ(hex(t.buffer.payload()), "02 00 02 40 01 00 00 00 0D 40 00 00 00 00");
    EXPECT_EQ(t.read(0x90C7), 0x2001);
    EXPECT_EQ(t.buffer.payload(), std::vector<uint8_t>({0, 0})) << "reported once";
    EXPECT_EQ(t.execute(0x1234), 0x2002);
    EXPECT_EQ(t.read(0x1008, {1, 2}), 0x2002) << "one parameter only";
    EXPECT_EQ(t.read(0x1008, {1}), 0x2002) << "no sample folder: no object info";
}

TEST_F(TransportTestCase, PhotosComeFromTheSampleFolderByHandleModuloItsPhotoCount)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("qx_testtransport_" + std::to_string(getpid()));
    fs::create_directories(folder / "sub");
    // Only files that are photos by their content count, in the folder and below it; the others (a
    // key, notes, a text named like a JPEG) must never be delivered as a camera's picture.
    struct Sample {
        const char* name;
        std::string bytes;
        bool photo;
    };
    const std::vector<Sample> samples = {
        {"a.jpg", std::string("\xFF\xD8\xFF\xE0jpeg", 8), true},
        {"notes.txt", "private notes", false},
        {"sub/c.tif", std::string("II*\0tiff!", 9), true},
        {"sub/id_key", "-----BEGIN PRIVATE KEY-----", false},
        {"sub/fake.jpg", "not a jpeg", false},
    };
    for (const Sample& sample : samples)
        std::ofstream(folder / sample.name, std::ios::binary) << sample.bytes;
    const auto photo_named = [&](const std::string& line) -> const Sample* {
        for (const Sample& sample : samples)
            if (line.size() >= strlen(sample.name) &&
                line.compare(line.size() - strlen(sample.name), std::string::npos, sample.name) == 0)
                return &sample;
        return nullptr;
    };
    set_config("qxcamera.test_photo_path", folder.c_str());
    OpenTransport t;
    std::string from[6];
    for (uint32_t handle : {1u, 2u, 3u, 4u}) {
        SCOPED_TRACE(handle);
        log.clear();
        EXPECT_EQ(t.read(0x1008, {handle}), 0x2001);
        from[handle] = log.last();
        EXPECT_NE(from[handle].find("SIMULATE photo from: "), std::string::npos);
        const Sample* sample = photo_named(from[handle]);
        ASSERT_NE(sample, nullptr) << from[handle];
        EXPECT_TRUE(sample->photo) << from[handle];
        mtpobjectinfo_t info;
        mtpobjectinfo_init(info);
        uint64_t pos = 0;
        ASSERT_TRUE(mtpobjectinfo_read(info, 3, handle, t.buffer, pos));
        EXPECT_EQ(str(info.filename).rfind("TEST_" + std::to_string(handle) + ".", 0), 0u) << str(info.filename);
        EXPECT_EQ(info.num_bytes, sample->bytes.size());
        mtpobjectinfo_free(info);

        EXPECT_EQ(t.read(0x1009, {handle}), 0x2001);
        const std::vector<uint8_t> payload = t.buffer.payload();
        EXPECT_EQ(std::string(payload.begin(), payload.end()), sample->bytes);
    }
    EXPECT_EQ(from[1], from[3]) << "two photos: handle 3 is the same file as 1";
    EXPECT_EQ(from[2], from[4]);
    EXPECT_NE(from[1], from[2]);
    fs::remove_all(folder);

    // A folder without a photo is a folder without samples.
    fs::create_directories(folder);
    std::ofstream(folder / "only.txt") << "text";
    EXPECT_EQ(t.read(0x1008, {1}), 0x2002);
    fs::remove_all(folder);

    set_config("qxcamera.test_photo_path", "");
    EXPECT_EQ(t.read(0x1009, {2}), 0x2001) << "no samples: a generated JPEG";
    const std::vector<uint8_t> jpeg = t.buffer.payload();
    ASSERT_GE(jpeg.size(), 2u);
    EXPECT_EQ(jpeg[0], 0xFF);
    EXPECT_EQ(jpeg[1], 0xD8);
    EXPECT_TRUE(log.saw("SIMULATE "));
}

// The card lists the photos taken and not deleted; kept in a folder, it is there again for the next
// open, as a real camera's card is after the program stopped. A kept file that does not read is an
// empty card, never a huge one.
TEST_F(TransportTestCase, SimulatedCardListsItsPhotosAndOutlivesTheTransport)
{
    namespace fs = std::filesystem;
    const fs::path folder = fs::temp_directory_path() / ("qx_testcard_" + std::to_string(getpid()));
    fs::create_directories(folder);
    const auto handles = [](OpenTransport& t, uint32_t storage) {
        EXPECT_EQ(t.read(0x1007, {storage, 0, 0}), 0x2001);
        return hex(t.buffer.payload());
    };
    const auto shoot = [](OpenTransport& t) {
        t.transport.test.busy = false;
        ASSERT_EQ(t.execute(0x100E), 0x2001);
        time_sleep(210, TIMEUNIT_Milliseconds);
        ASSERT_EQ(t.execute(0x90C8), 0x2001);
        ASSERT_EQ(t.read(0x90C7), 0x2001);
    };
    set_config("qxcamera.test_card_path", folder.c_str());
    {
        OpenTransport t;
        ASSERT_TRUE(t.opened);
        EXPECT_EQ(handles(t, 0xFFFFFFFF), "00 00 00 00") << "a new card is empty";
        shoot(t);
        shoot(t);
        EXPECT_EQ(handles(t, 0xFFFFFFFF), "02 00 00 00 01 00 00 00 02 00 00 00");
        EXPECT_EQ(handles(t, 1), "02 00 00 00 01 00 00 00 02 00 00 00");
        EXPECT_EQ(handles(t, 2), "00 00 00 00") << "no such storage";
        // The handle alone, or with the object format as the program sends it; a handle not on the
        // card is gone already; no handle, or more than PTP allows, is refused.
        EXPECT_EQ(t.execute(0x100B, {1, 0}), 0x2001);
        EXPECT_EQ(t.execute(0x100B, {7}), 0x2001) << "not on the card: gone already";
        EXPECT_EQ(t.execute(0x100B, {}), 0x201D);
        EXPECT_EQ(t.execute(0x100B, {2, 0, 0}), 0x201D);
        EXPECT_EQ(handles(t, 0xFFFFFFFF), "01 00 00 00 02 00 00 00");
    }
    {
        OpenTransport t;
        EXPECT_EQ(handles(t, 0xFFFFFFFF), "01 00 00 00 02 00 00 00") << "the card outlived the transport";
        shoot(t);
        EXPECT_EQ(hex(t.buffer.payload()), "02 00 02 40 03 00 00 00 0D 40 00 00 00 00")
            << "the next photo takes the next handle";
        EXPECT_EQ(t.execute(0x100B, {0xFFFFFFFF, 0x3801}), 0x2001) << "no object of that format";
        EXPECT_EQ(handles(t, 0xFFFFFFFF), "02 00 00 00 02 00 00 00 03 00 00 00");
        EXPECT_EQ(t.execute(0x100B, {3, 0x3801}), 0x2001) << "a format beside one handle is not heeded";
        EXPECT_EQ(handles(t, 0xFFFFFFFF), "01 00 00 00 02 00 00 00");
        EXPECT_EQ(t.execute(0x100B, {0xFFFFFFFF, 0}), 0x2001);
        EXPECT_EQ(handles(t, 0xFFFFFFFF), "00 00 00 00");
    }
    for (const char* kept : {"photos 99999999999\n", "photos -3\n", "deleted 1\nphotos x\n", ""}) {
        SCOPED_TRACE(kept);
        std::ofstream(folder / "TEST_0_0_linux.card", std::ios::binary) << kept;
        OpenTransport t;
        EXPECT_EQ(handles(t, 0xFFFFFFFF), "00 00 00 00");
    }
    fs::remove_all(folder);
}

// A cancelled latch answers 0x0001 and the camera never sees the capture.
TEST_F(TransportTestCase, CancelledLatchSendsNothing)
{
    OpenTransport t;
    qx::TransportContext ctx;
    ctx.engageLatch(5);
    transport_set_latch(5, &t.transport);
    auto sent = std::async(std::launch::async, [&] { return t.execute(0x100E); });
    time_sleep(20, TIMEUNIT_Milliseconds);
    ctx.cancelLatch(5);
    EXPECT_EQ(sent.get(), 0x0001);
    EXPECT_FALSE(t.transport.test.capture_pending);
    EXPECT_FALSE(t.transport.test.busy);
    EXPECT_EQ(t.transport.test.latch_index, -1) << "the latch is consumed";
    EXPECT_EQ(t.execute(0x100E), 0x2001) << "the next command does not wait";
}

TEST_F(TransportTestCase, LostHungAndInvalidTransportsAnswerGeneralError)
{
    {
        OpenTransport t(0, TransportKind(2));
        EXPECT_FALSE(t.opened);
        EXPECT_FALSE(transport_is_open(t.transport));
        AssertLog asserts;
        EXPECT_EQ(t.execute(0x100E), 0x2002);
    }
    {
        OpenTransport t;
        transport_mark_hung(t.transport);
        EXPECT_EQ(t.execute(0x100E), 0x2002);
        EXPECT_FALSE(t.transport.test.busy) << "the backend was not reached";
        EXPECT_EQ(transport_poll(t.transport), TRANSPORT_NeedsReopen);
        transportinfo_t info = test_port(0, 0);
        transport_close(t.transport);
        EXPECT_TRUE(transport_open(t.transport, info, t.device)) << "a reopen clears the flag";
        transportinfo_free(info);
        EXPECT_EQ(t.execute(0x100E), 0x2001);
    }
    {
        OpenTransport t;
        transport_mark_lost(t.transport);
        AssertLog asserts;
        transport_set_latch(3, &t.transport);
        EXPECT_EQ(t.transport.test.latch_index, -1) << "a lost transport ignores the latch";
        EXPECT_EQ(t.execute(0x100E), 0x2002);
    }
}

TEST_F(TransportTestCase, EventsPopOldestFirst)
{
    OpenTransport t;
    array_push(t.transport.events, mtpevent_t{0x4002, 1});
    array_push(t.transport.events, mtpevent_t{0x400D, 0});
    EXPECT_TRUE(transport_has_event(&t.transport));
    mtpevent_t e{};
    EXPECT_TRUE(transport_pop_event(&e, &t.transport));
    EXPECT_EQ(e.code, 0x4002);
    EXPECT_TRUE(transport_pop_event(&e, &t.transport));
    EXPECT_EQ(e.code, 0x400D);
    EXPECT_FALSE(transport_pop_event(&e, &t.transport));
}

TEST_F(TransportTestCase, PortEqualityNeedsKindAndExactId)
{
    transportinfo_t a = test_port(1, 1), b = test_port(1, 1);
    EXPECT_TRUE(transportinfo_equal(a, b));
    b.kind = TRANSPORTKIND_USB;
    EXPECT_FALSE(transportinfo_equal(a, b));
    b.kind = TRANSPORTKIND_Test;
    string_set_cstr(&b.id, "TEST01");
    EXPECT_FALSE(transportinfo_equal(a, b));
    transportinfo_free(a);
    transportinfo_free(b);
}
