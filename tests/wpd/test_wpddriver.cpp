// The portable-device driver and its detector: without a device layer (this platform) the driver says
// so once at Info and lists nothing; with the fake layer it lists devices with their hub port numbers,
// accepts cameras by the accept rules, and reports arrivals and removals.
#include "../cameratransport/support/transport_fixture.h"
#include "support/fakewpd.h"

#include "qx/cameratransport/transport.h"
#include "qx/cameratransport/wpddriver.h"

using namespace qx;
using namespace qxtest;

namespace {

// HUB2 below begins with this whole path, so the second hub hangs on a port of the first. A
// device's hub is the text before the last "#USB(" of its path; cutting at the first one would
// give both hubs the same number.
constexpr const char* HUB1 = "PCIROOT(0)#PCI(1400)#USBROOT(0)";
constexpr const char* HUB2 = "PCIROOT(0)#PCI(1400)#USBROOT(0)#USB(4)";

// The level of every line the log writes while it lives.
class LevelLines {
public:
    // The log keeps a plain pointer to this object, so the destructor has to clear the sink; a
    // line logged after that would otherwise be written into a dead object.
    LevelLines() { log_set_test_sink(&LevelLines::sink, this); }
    ~LevelLines() { log_set_test_sink(nullptr, nullptr); }
    // Level and whole text must both match, so the right text at another level counts as nothing.
    int count(uint32_t level, const std::string& text) const
    {
        std::lock_guard<std::mutex> guard(m_lock);
        int n = 0;
        for (const auto& l : m_lines)
            n += l.first == level && l.second == text;
        return n;
    }

private:
    // Static because the log takes a plain function pointer; the object comes back through user.
    // The text is copied by its stated length, so the kept line depends neither on a terminator
    // nor on the log's buffer.
    static void sink(void* user, const logline_t* line)
    {
        auto* self = static_cast<LevelLines*>(user);
        std::lock_guard<std::mutex> guard(self->m_lock);
        self->m_lines.emplace_back(line->level, std::string(line->text, size_t(line->text_length)));
    }
    // Mutable so that the const count() can lock it while the sink may be adding lines.
    mutable std::mutex m_lock;
    std::vector<std::pair<uint32_t, std::string>> m_lines;
};

}  // namespace

// SetUp only initialises the driver and does not open it. A test that wants devices calls
// install_layer() first and wpddriver_open() second, because the driver registers its watcher with
// the layer while opening.
class WpdDriverTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        wpddriver_init(driver);
    }
    void TearDown() override
    {
        // The entries own memory that the vector's destructor does not release, so each is freed
        // by hand. The close that follows also runs for tests that never opened the driver.
        for (transportinfo_t& p : ports)
            transportinfo_free(p);
        wpddriver_close(driver);
        wpddriver_free(driver);
        fake_layer.reset();  // after the driver, which unregisters from it
        TransportTest::TearDown();
    }
    // Frees the previous listing before asking for a new one. Pointers from port() point into that
    // listing and must not be used after the next call.
    bool detect()
    {
        for (transportinfo_t& p : ports)
            transportinfo_free(p);
        ports.clear();
        return wpddriver_detect(driver, ports);
    }
    // Returns a pointer into ports, or null when no entry has this id; callers assert on it before
    // use.
    transportinfo_t* port(const std::string& id)
    {
        for (transportinfo_t& p : ports)
            if (str(p.id) == id)
                return &p;
        return nullptr;
    }

    // Installs the fake device layer for the rest of the test.
    FakeWpdLayer& install_layer()
    {
        fake_layer.reset(new FakeWpdLayer());
        return *fake_layer;
    }

    wpddriver_t driver;
    std::vector<transportinfo_t> ports;
    std::unique_ptr<FakeWpdLayer> fake_layer;
};

TEST_F(WpdDriverTest, WithoutADeviceLayerTheDriverSaysSoOnceAtInfoAndListsNothing)
{
    // The level matters here as well as the text, which is why this test collects its own lines.
    LevelLines lines;
    // A separate driver set, not the fixture's driver: opening the whole set is what reports the
    // missing layer.
    trdriver_t drivers;
    trdriver_init(drivers);
    trdriver_open(drivers);
    EXPECT_EQ(lines.count(LOGLEVEL_Info, "camera transport not available on this platform: WPD"), 1);
    EXPECT_FALSE(drivers.open[TRANSPORTKIND_WPD]);
    std::vector<transportinfo_t> listed;
    // A missing driver is no failure: the detection succeeds with an empty list.
    EXPECT_TRUE(trdriver_detect(drivers, listed));
    EXPECT_TRUE(listed.empty());
    transportinfo_t wpd;
    transportinfo_init(wpd);
    wpd.kind = TRANSPORTKIND_WPD;
    // This vendor id is accepted by wpd_accept_rule() without any finding, so the refusal below
    // can only come from the driver not being open.
    string_set_cstr(&wpd.id, "\\\\?\\usb#vid_1003&pid_0001");
    EXPECT_FALSE(trdriver_accept(drivers, wpd)) << "not even a Sigma id without a driver";
    EXPECT_EQ(trdriver_poll(drivers), 0u);
    transportinfo_free(wpd);
    trdriver_close(drivers);
    trdriver_free(drivers);
    // Counted again after detect, accept, poll and close, to show that none of them repeats the
    // line.
    EXPECT_EQ(lines.count(LOGLEVEL_Info, "camera transport not available on this platform: WPD"), 1);
}

TEST_F(WpdDriverTest, DetectionListsDevicesWithTheirLocationAndHubPort)
{
    FakeWpdLayer& layer = install_layer();
    ASSERT_TRUE(wpddriver_open(driver));
    EXPECT_TRUE(log.saw("opened camera transport: WPD"));
    // No devices is a successful listing; false is kept for a listing that failed, as at the end
    // of this test.
    EXPECT_TRUE(detect());
    EXPECT_TRUE(ports.empty());
    EXPECT_TRUE(log.saw("number of WPD devices: 0"));

    layer.add_device("cam-a", std::string(HUB1) + "#USB(1)");
    layer.add_device("cam-b", std::string(HUB2) + "#USB(2)");
    layer.add_device("cam-c", std::string(HUB1) + "#USB(3)");
    layer.add_device("cam-d", "ACPI(_SB_)#ACPI(PCI0)");
    layer.add_device("cam-e");  // no location path: no table entry
    // The detection above has already built the location table, and it is rebuilt only after a
    // change. Without this notice the new devices would be listed without their paths and ports.
    wpddetector_device_change(driver.detector, WPDCHANGE_Arrival);
    ASSERT_TRUE(detect());
    ASSERT_EQ(ports.size(), 5u);
    // The name is the location path and the port is the hub's number, not the number in the last
    // "#USB(n)": cam-a and cam-c sit on ports 1 and 3 of one hub and both get 0. A path without
    // "#USB(", or no path, gives -1.
    struct Case {
        const char* id;
        std::string name;
        int32_t port;
    } cases[] = {
        {"cam-a", std::string(HUB1) + "#USB(1)", 0},
        {"cam-b", std::string(HUB2) + "#USB(2)", 1},
        {"cam-c", std::string(HUB1) + "#USB(3)", 0},
        {"cam-d", "ACPI(_SB_)#ACPI(PCI0)", -1},
        {"cam-e", "", -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        transportinfo_t* p = port(c.id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(p->kind, TRANSPORTKIND_WPD);
        EXPECT_EQ(str(p->name), c.name);
        EXPECT_EQ(p->port, c.port);
        // The handle leads from a listed port back to its driver, which opening a transport relies
        // on.
        EXPECT_EQ(p->handle, &driver);
    }

    // The cast is needed because the codes are signed 32-bit values; the log prints the same bits
    // as eight hex digits.
    layer.list_error = int32_t(0x8EF01234);
    EXPECT_FALSE(detect());
    EXPECT_TRUE(log.saw("WPD device listing failed: 8ef01234"));
}

TEST_F(WpdDriverTest, PortNumbersFollowTheHubsInTheOrderMet)
{
    // The list is carried from call to call: an unknown hub is appended and its index is the
    // number returned. A fresh list for each path would give 0 every time.
    std::vector<std::string> hubs;
    struct Case {
        std::string path;
        int32_t expected;
    } cases[] = {
        {std::string(HUB1) + "#USB(1)", 0},
        {std::string(HUB1) + "#USB(2)", 0},      // same hub
        {std::string(HUB2) + "#USB(1)", 1},      // the next hub, behind the first
        {"PCIROOT(0)#PCI(1D00)#USBROOT(0)#USB(1)", 2},
        {std::string(HUB2) + "#USB(3)", 1},
        {"PCIROOT(0)#PCI(1400)", -1},            // no "#USB("
        {"", -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(wpddetector_port_number(hubs, c.path), c.expected) << c.path;
    // Seven paths leave three hubs; the two paths without a hub add no entry.
    EXPECT_EQ(hubs.size(), 3u);
}

TEST_F(WpdDriverTest, ChangesSetFlagsAndRebuildTheTableOnlyAfterAChange)
{
    FakeWpdLayer& layer = install_layer();
    layer.add_device("cam-a", std::string(HUB1) + "#USB(1)");
    ASSERT_TRUE(wpddriver_open(driver));
    ASSERT_NE(layer.watcher, nullptr);
    detect();
    detect();
    // Only the first of the two detections asks the layer for the present devices; the second uses
    // the table it left.
    EXPECT_EQ(layer.present_calls, 1) << "no rebuild without a change";

    // A code that is neither arrival nor removal sets no flag and leaves the table valid.
    layer.watcher->onDeviceChange(0x0007);  // another device-change code
    detect();
    EXPECT_EQ(layer.present_calls, 1);
    EXPECT_EQ(wpddriver_poll(driver), 0u);

    layer.watcher->onDeviceChange(WPDCHANGE_Arrival);
    layer.watcher->onDeviceChange(WPDCHANGE_RemoveComplete);
    EXPECT_TRUE(log.saw("WPD device attached"));
    EXPECT_TRUE(log.saw("WPD device detached"));
    // Both changes are still pending, so a single poll returns their flags combined as 3.
    EXPECT_EQ(wpddriver_poll(driver), 3u);
    EXPECT_EQ(wpddriver_poll(driver), 0u) << "the poll clears the flags";
    detect();
    // Two notices since the last detection cost one rebuild, so the count goes from 1 to 2.
    EXPECT_EQ(layer.present_calls, 2);

    wpddriver_close(driver);
    EXPECT_EQ(layer.watcher, nullptr);
    EXPECT_TRUE(log.saw("closed camera transport: WPD"));
    // Set while the driver is closed, because registration happens during open.
    layer.watch_error = int32_t(0x8EF01234);
    ASSERT_TRUE(wpddriver_open(driver)) << "detection works without arrival notices";
    EXPECT_TRUE(log.saw("failed to register WPD device detector"));
}

TEST_F(WpdDriverTest, AcceptRules)
{
    // One vendor, 04b0, needs still capture and is refused on camera type alone; 1003 passes on
    // its id; others need either finding. The capitals rows show that case is ignored:
    // unrecognised, the 04b0 row would pass as "other". The last row does exactly that, since its
    // id lacks the "&".
    struct Case {
        const char* name;
        const char* id;
        bool still_capture, camera_type, expected;
    } cases[] = {
        {"Nikon with still capture", "usb#vid_04b0&pid_0442", true, false, true},
        {"Nikon of camera type without still capture", "usb#vid_04b0&pid_0442", false, true, false},
        {"Nikon id in capitals", "USB#VID_04B0&PID_0442", false, true, false},
        {"Sigma without findings", "usb#vid_1003&pid_c432", false, false, true},
        {"Sigma in capitals", "USB#VID_1003&PID_C432", false, false, true},
        {"other of camera type", "usb#vid_04a9&pid_3294", false, true, true},
        {"other with still capture", "usb#vid_04a9&pid_3294", true, false, true},
        {"other without findings", "usb#vid_0781&pid_5581", false, false, false},
        {"a vendor id needs its '&'", "usb#vid_04b0", false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(wpd_accept_rule(c.id, c.still_capture, c.camera_type), c.expected);
    }
}

TEST_F(WpdDriverTest, AcceptAsksTheDeviceItself)
{
    FakeWpdLayer& layer = install_layer();
    ASSERT_TRUE(wpddriver_open(driver));
    auto camera_type = [](FakeWpdDeviceState& d, uint32_t type) {
        wpdvalues_set(d.properties, WPD_DEVICE_TYPE, wpdvariant_unsigned(WPDVT_UI4, type));
    };
    FakeWpdDeviceState& nikon = layer.add_device("usb#vid_04b0&pid_0442#1");
    camera_type(nikon, 1);
    // Neither an unrelated GUID nor a string counts as still capture, so this device has only its
    // camera type, which is not enough for its vendor.
    nikon.categories = {wpdvariant_guid(wpdguid_t{1, 2, 3, {}}), wpdvariant_string("not a GUID")};
    FakeWpdDeviceState& nikon_capture = layer.add_device("usb#vid_04b0&pid_0442#2");
    nikon_capture.categories = {wpdvariant_guid(WPD_FUNCTIONAL_CATEGORY_STILL_IMAGE_CAPTURE)};
    FakeWpdDeviceState& sigma = layer.add_device("usb#vid_1003&pid_c432#3");
    // The device cannot be opened, yet it is accepted, because its vendor id alone decides.
    sigma.open_error = int32_t(0x8EF01234);
    FakeWpdDeviceState& slow = layer.add_device("usb#vid_04a9&pid_3294#4");
    camera_type(slow, 1);
    // One failed property query is made good by the retry, so the type is read and the device
    // accepted.
    slow.property_failures = 1;
    FakeWpdDeviceState& player = layer.add_device("usb#vid_0781&pid_5581#5");
    camera_type(player, 6);
    // Both attempts fail, so nothing is found and the device is refused. With the device above
    // this makes the two retry lines counted below.
    player.property_failures = 2;
    struct Case {
        const char* id;
        bool expected;
    } cases[] = {
        {"usb#vid_04b0&pid_0442#1", false}, {"usb#vid_04b0&pid_0442#2", true}, {"usb#vid_1003&pid_c432#3", true},
        {"usb#vid_04a9&pid_3294#4", true},  {"usb#vid_0781&pid_5581#5", false},
    };
    ASSERT_TRUE(detect());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.id);
        transportinfo_t* p = port(c.id);
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(wpddriver_accept(driver, *p), c.expected);
        EXPECT_FALSE(layer.device(c.id)->is_open) << "the check closes what it opened";
    }
    EXPECT_TRUE(log.saw("failed to open WPD device: 8ef01234"));
    EXPECT_EQ(log.count("retrying WPD device property query ..."), 2);
    EXPECT_TRUE(log.saw("failed to get WPD property values"));
    // The client information handed over at the last open must carry the application's name and
    // the quality of service.
    std::string name;
    EXPECT_EQ(wpdvalues_get_string(layer.last_client_info, WPD_CLIENT_NAME, name), WPDRESULT_OK);
    EXPECT_EQ(name, "Lumquist");
    uint32_t qos = 0;
    EXPECT_EQ(wpdvalues_get_u32(layer.last_client_info, WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE, qos), WPDRESULT_OK);
    EXPECT_EQ(qos, 0x20000u);
}
