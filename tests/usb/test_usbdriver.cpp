// The USB driver against the fake bus: which devices are listed and under which ids, hot-plug bits,
// libusb's log level following the Camera category, a context that cannot be made, the reset wait, and
// the driver set that lists USB cameras beside the simulated ones.
#include "support/usb_fixture.h"

#include <algorithm>

using namespace qxtest;

namespace {

// Sorted, so a comparison with an expected list that is sorted too does not depend on the order in
// which the driver lists its ports.
std::vector<std::string> ids(const std::vector<transportinfo_t>& ports)
{
    std::vector<std::string> out;
    for (const auto& p : ports)
        out.push_back(string_cstr(&p.id));
    std::sort(out.begin(), out.end());
    return out;
}

// Clears the list as well as the records in it. usbdriver_detect appends to the vector it is
// given, so a list left full would mix freed ports with those of the next detection.
void free_ports(std::vector<transportinfo_t>& ports)
{
    for (auto& p : ports)
        transportinfo_free(p);
    ports.clear();
}

}  // namespace

using UsbDriverTest = UsbTest;

// An id reads bus.port.address, then the port path, then vendor.product. Address, vendor and
// product are in hex, the last two padded to four digits: bus 1, port 4, address 0x1A and path {2,
// 4} give "1.4.1a-2.4-04a9.32f4". A root port has an empty path and loses the middle part, as in
// "1.2.b-054c.32f4".
TEST_F(UsbDriverTest, ListsPtpCamerasOfAnyMakeAndSkipsOtherDevices)
{
    struct Case {
        const char* what;
        uint16_t vendor;
        uint8_t iface_class;
        int endpoints;
        std::vector<uint8_t> path;
        uint8_t address;
        const char* id;  // empty: not listed
    };
    const Case cases[] = {
        {"camera on a hub", 0x04A9, 6, 3, {2, 4}, 0x1A, "1.4.1a-2.4-04a9.32f4"},
        {"camera on a root port", 0x054C, 6, 3, {}, 0x0B, "1.2.b-054c.32f4"},
        {"camera of another make", 0x04B0, 6, 3, {3}, 0x21, "1.3.21-3-04b0.32f4"},
        {"two endpoints", 0x054C, 6, 2, {5}, 0x22, ""},
        {"mass storage", 0x054C, 8, 3, {6}, 0x23, ""},
        {"unreadable descriptor", 0x054C, 6, 3, {7}, 0x24, ""},
    };
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        FakeUsbDevice& d = fake.add_device();
        d.vendor = c.vendor;
        d.iface_class = c.iface_class;
        d.num_endpoints = c.endpoints;
        d.path = c.path;
        // An empty path has no last element to take, so the root-port case falls back to port 2,
        // which is the 2 in its expected id.
        d.port = c.path.empty() ? 2 : c.path.back();
        d.address = c.address;
        // The std::string makes this a comparison of text; two bare char pointers would compare
        // addresses.
        d.descriptor_fails = std::string(c.what) == "unreadable descriptor";
        if (*c.id)
            expected.push_back(c.id);
    }
    std::sort(expected.begin(), expected.end());
    std::vector<transportinfo_t> ports;
    ASSERT_TRUE(usbdriver_detect(driver, ports));
    EXPECT_EQ(ids(ports), expected);
    for (const auto& p : ports) {
        EXPECT_EQ(p.kind, TRANSPORTKIND_USB);
        EXPECT_EQ(p.port, 1) << "the bus number groups the download threads";
        EXPECT_EQ(p.handle, driver.ctx);
        EXPECT_TRUE(usbdriver_accept(driver, p));
    }
    // The logged count covers the whole bus, including the three devices that do not become ports.
    EXPECT_TRUE(log.saw("number of USB devices: 6"));
    EXPECT_TRUE(log.saw("failed to get USB descriptor: -1 LIBUSB_ERROR_IO"));
    free_ports(ports);

    // A bus that cannot be listed is reported as false, unlike a bus without cameras. The vector
    // was emptied just before, so the check below shows that the failed call added nothing.
    fake.list_fails = true;
    EXPECT_FALSE(usbdriver_detect(driver, ports));
    EXPECT_TRUE(ports.empty());
    EXPECT_TRUE(log.saw("USB device detection failed: -11 LIBUSB_ERROR_NO_MEM"));
    EXPECT_EQ(fake.outstanding(), 0);
}

TEST_F(UsbDriverTest, AReplugGivesANewIdAndTheOldPortTurnsStale)
{
    FakeUsbDevice& first = fake.add_device();
    transportinfo_t old_port = port_of(first);
    std::vector<transportinfo_t> ports;
    // Both detections append to the same vector, so one connected camera yields two entries whose
    // ids can be compared.
    ASSERT_TRUE(usbdriver_detect(driver, ports));
    ASSERT_TRUE(usbdriver_detect(driver, ports));
    ASSERT_EQ(ports.size(), 2u);
    EXPECT_TRUE(transportinfo_equal(ports[0], ports[1])) << "same id while it stays connected";
    free_ports(ports);
    // Shows that no hot-plug bit is pending, so the bits read after the replug come from the
    // replug alone.
    EXPECT_EQ(usbdriver_poll(driver), 0u);

    FakeUsbDevice& second = fake.replug(first);
    // Departure and arrival both happened since the last poll, so one call returns the two bits
    // together.
    EXPECT_EQ(usbdriver_poll(driver), uint32_t(TRANSPORT_Arrived | TRANSPORT_Departed));
    EXPECT_EQ(usbdriver_poll(driver), 0u) << "each poll clears the bits";
    ASSERT_TRUE(usbdriver_detect(driver, ports));
    ASSERT_EQ(ports.size(), 1u);
    transportinfo_t new_port = port_of(second);
    EXPECT_TRUE(transportinfo_equal(ports[0], new_port));
    EXPECT_FALSE(transportinfo_equal(ports[0], old_port));

    usbtransport_t usb;
    usbtransport_init(usb);
    // The old port names an address that is no longer on the bus, so the open must fail even
    // though the same camera is present under its new id.
    EXPECT_FALSE(usbtransport_open(usb, old_port));
    EXPECT_TRUE(log.saw("failed to find USB camera device"));
    EXPECT_TRUE(usbtransport_open(usb, new_port));
    usbtransport_close(usb, false);
    usbtransport_free(usb);
    free_ports(ports);
    transportinfo_free(old_port);
    transportinfo_free(new_port);
    EXPECT_EQ(fake.outstanding(), 0);
}

TEST_F(UsbDriverTest, LibusbLogLevelFollowsTheCameraCategoryAtTheNextPoll)
{
    struct Case {
        uint32_t levels;
        int expected;
    };
    const Case cases[] = {
        {LOGLEVEL_Trace | LOGLEVEL_Verbose, LIBUSB_LOG_LEVEL_DEBUG},
        {LOGLEVEL_Verbose, LIBUSB_LOG_LEVEL_INFO},
        {0, LIBUSB_LOG_LEVEL_WARNING},
    };
    // The category's levels are shared with the rest of the test program, so they are saved here
    // and put back after the loop.
    const bool had_trace = log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera);
    const bool had_verbose = log_is_enabled(LOGLEVEL_Verbose, LOGCATEGORY_Camera);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.levels);
        // Both levels are switched off first so that each case starts from the same state. The
        // last case depends on it: it enables nothing and expects WARNING.
        log_enable(LOGLEVEL_Trace | LOGLEVEL_Verbose, LOGCATEGORY_Camera, false);
        log_enable(c.levels, LOGCATEGORY_Camera, true);
        usbdriver_poll(driver);
        EXPECT_EQ(fake.log_level, c.expected);
    }
    log_enable(LOGLEVEL_Trace, LOGCATEGORY_Camera, had_trace);
    log_enable(LOGLEVEL_Verbose, LOGCATEGORY_Camera, had_verbose);
}

TEST_F(UsbDriverTest, OpeningTwiceChangesNothingAndAMissingContextLeavesItClosed)
{
    libusb_context* ctx = driver.ctx;
    EXPECT_TRUE(usbdriver_open(driver));
    EXPECT_EQ(driver.ctx, ctx);
    // Still one line after two opens: the second returned true without setting the driver up
    // again.
    EXPECT_EQ(log.count("opened camera transport: USB"), 1);

    // Closed first because an open driver returns true at once, and the failing init would never
    // be reached.
    usbdriver_close(driver);
    EXPECT_TRUE(log.saw("closed camera transport: USB"));
    fake.init_fails = true;
    fake.has_hotplug = false;
    EXPECT_FALSE(usbdriver_open(driver));
    EXPECT_TRUE(log.saw("failed to open USB: -99 LIBUSB_ERROR_OTHER"));
    EXPECT_TRUE(log.saw("failed to open camera transport: USB"));
    std::vector<transportinfo_t> ports;
    EXPECT_FALSE(usbdriver_detect(driver, ports));
    EXPECT_EQ(usbdriver_poll(driver), 0u);

    // has_hotplug stays false, so this open shows that missing hot-plug support is only logged and
    // does not fail the driver. It also leaves the driver open for TearDown.
    fake.init_fails = false;
    EXPECT_TRUE(usbdriver_open(driver));
    EXPECT_TRUE(log.saw("unable to receive USB hotplug events"));
}

TEST_F(UsbDriverTest, AResetDeviceThatNeverReturnsEndsTheWaitAndTheReopenFails)
{
    FakeUsbDevice& dev = fake.add_device();
    dev.reset_absent_ms = -1;
    dev.camera.on(PTP_OpenSession, [](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return 0x2002; });
    // The constructor runs the whole sequence: OpenSession is refused with 0x2002, the device is
    // reset and never returns, and the reopen finds nothing.
    UsbCamera cam(*this, dev);
    EXPECT_FALSE(cam.opened);
    EXPECT_EQ(dev.resets, 1);
    EXPECT_TRUE(log.saw("USB session in bad state, forcing reset"));
    EXPECT_TRUE(log.saw("failed to find USB camera device"));
    // cam is still alive here, so it was the failed open that gave everything back, not the
    // destructor.
    EXPECT_EQ(fake.outstanding(), 0);
}

// The driver set opens the USB driver on the calling thread and lists its cameras before the
// simulated ones; its poll carries the hot-plug bits.
TEST_F(UsbDriverTest, TheDriverSetListsUsbCamerasBesideTestCameras)
{
    // The fake keeps one context flag and one hot-plug callback, so the fixture's driver makes way
    // for the one the driver set opens.
    usbdriver_close(driver);
    set_config("qxcamera.num_test_devices", "2");
    FakeUsbDevice& dev = fake.add_device();
    trdriver_t drivers;
    trdriver_init(drivers);
    trdriver_open(drivers);
    std::vector<transportinfo_t> ports;
    EXPECT_TRUE(trdriver_detect(drivers, ports));
    ASSERT_EQ(ports.size(), 3u);
    EXPECT_EQ(ports[0].kind, TRANSPORTKIND_USB);
    EXPECT_EQ(ports[1].kind, TRANSPORTKIND_Test);
    EXPECT_TRUE(trdriver_accept(drivers, ports[0]));
    fake.unplug(dev);
    // The mask leaves out other bits that the poll may carry, such as an arrival.
    EXPECT_EQ(trdriver_poll(drivers) & TRANSPORT_Departed, uint32_t(TRANSPORT_Departed));
    free_ports(ports);
    trdriver_close(drivers);
    trdriver_free(drivers);
    set_config("qxcamera.num_test_devices", "0");
    // TearDown closes the fixture's driver, so it is opened again after the set has closed its
    // own.
    ASSERT_TRUE(usbdriver_open(driver));
}
