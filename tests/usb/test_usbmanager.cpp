// A USB camera in the transport manager, as on a machine with the camera plugged in: detection lists
// it beside the simulated cameras, the PTP engine sets it up over the USB transport, a trigger latch
// holds its capture until the release fires every camera together, and unplugging it makes the next
// step retire its port.
#include "support/usb_fixture.h"

#include "qx/cameratransport/transportcontext.h"

using namespace qxtest;

namespace {

class UsbManagerTest : public TransportManagerTest {
protected:
    void TearDown() override
    {
        trmanager_stop(manager);
        trmanager_free(manager);
        fake.devices().clear();
        TransportManagerTest::TearDown();
    }

    // Bound before the manager starts, so its driver set opens the USB driver on the fake bus.
    FakeUsb fake;
};

}  // namespace

TEST_F(UsbManagerTest, AUsbCameraIsListedOpenedAndFiredByATriggerLatch)
{
    FakeUsbDevice& usb = fake.add_device();
    set_config("qxcamera.num_test_devices", "2");
    ASSERT_TRUE(trmanager_detect(manager));
    EXPECT_TRUE(log.saw("detected devices: 3 new, 0 stale"));
    std::vector<trdevice_t> list = devices();
    ASSERT_EQ(list.size(), 3u);
    trdevice_t camera = list[0];
    ASSERT_EQ(trdevice_transportinfo(camera)->kind, TRANSPORTKIND_USB);
    ASSERT_TRUE(transport_is_open(*trdevice_transport(camera)));
    EXPECT_EQ(usb.camera.count(PTP_OpenSession), 1);

    qx::TransportContext ctx;
    ctx.engageLatch(8);
    for (trdevice_t& d : list)
        ASSERT_TRUE(trdevice_capture_latched(d, manager, 8));
    const int captures = usb.camera.count(PTP_InitiateCapture);
    for (int i = 0; i < 5; ++i)
        trmanager_step(manager);  // the camera thread pumps USB events meanwhile
    EXPECT_EQ(usb.camera.count(PTP_InitiateCapture), captures) << "held by the latch";
    ctx.releaseLatch(8);
    ASSERT_TRUE(all_returned());
    EXPECT_EQ(usb.camera.count(PTP_InitiateCapture), captures + 1);
    for (size_t i = 1; i < list.size(); ++i)
        EXPECT_TRUE(trdevice_transport(list[i])->test.busy) << "the simulated cameras fired too";

    fake.unplug(usb);
    EXPECT_TRUE(trmanager_step(manager) & TRANSPORT_Departed);
    ASSERT_TRUE(trmanager_detect(manager));
    EXPECT_TRUE(log.saw("detected devices: 0 new, 1 stale"));
    EXPECT_EQ(trmanager_devices(manager).size(), 2u) << "the unplugged camera's port is retired";
    list.clear();
    camera = trdevice_t{};
    trmanager_release_lost(manager);
}
