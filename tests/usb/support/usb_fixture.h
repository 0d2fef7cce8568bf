// Shared by the USB tests: the fake bus bound for each test, the USB driver opened on the test thread
// (which therefore pumps libusb's events), a device's port as the driver describes it, and one USB
// transport opened on a fake camera with short forms of its three transactions.
#pragma once

#include "../../cameratransport/support/transport_fixture.h"
#include "fakeusb.h"

#include "qx/cameratransport/transport.h"
#include "qx/cameratransport/usbapi.h"
#include "qx/cameratransport/usbdriver.h"
#include "qx/cameratransport/usbtransport.h"

#include <initializer_list>
#include <vector>

namespace qxtest {

enum : uint16_t {
    PTP_GetDeviceInfo = 0x1001,
    PTP_OpenSession = 0x1002,
    PTP_CloseSession = 0x1003,
    PTP_GetObject = 0x1009,
    PTP_InitiateCapture = 0x100E,
    PTP_SetDevicePropValue = 0x1016,
    PTP_ObjectAdded = 0x4002,
};

class UsbTest : public TransportTest {
protected:
    void SetUp() override
    {
        TransportTest::SetUp();
        set_config("qxcamera.usb_transfer_size", "1048576");
        usbdriver_init(driver);
        ASSERT_TRUE(usbdriver_open(driver));
    }
    void TearDown() override
    {
        usbdriver_close(driver);
        usbdriver_free(driver);
        fake.devices().clear();  // their cameras' records belong to this test's memory accounting
        set_config("qxcamera.usb_transfer_size", "1048576");
        TransportTest::TearDown();
    }

public:
    // The port the driver lists for the device; the caller frees it.
    transportinfo_t port_of(FakeUsbDevice& device)
    {
        transportinfo_t info;
        transportinfo_init(info);
        libusb_device_descriptor descriptor;
        auto* dev = reinterpret_cast<libusb_device*>(&device);
        usbapi().get_device_descriptor(dev, &descriptor);
        usbdriver_describe_port(driver.ctx, dev, descriptor, info);
        return info;
    }

    // Pumps the driver's events a few times (event packets complete one per pump).
    void pump(int times = 8)
    {
        for (int i = 0; i < times; ++i)
            usbdriver_poll(driver);
    }

    FakeUsb fake;
    usbdriver_t driver;
};

// A USB transport on one fake camera, opened at construction and closed at destruction.
struct UsbCamera {
    UsbCamera(UsbTest& test, FakeUsbDevice& device) : device(device)
    {
        usbtransport_init(usb);
        port = test.port_of(device);
        opened = usbtransport_open(usb, port);
    }
    ~UsbCamera()
    {
        usbtransport_close(usb, false);
        usbtransport_free(usb);
        transportinfo_free(port);
    }
    uint16_t execute(uint16_t op, std::initializer_list<uint32_t> values = {}, mtpparams_t* response = nullptr)
    {
        mtpparams_t params = mtpparams_make(values);
        mtpparams_t ignored{};
        return usbtransport_execute(usb, 0, op, &params, response ? response : &ignored, &transaction_id);
    }
    uint16_t read(uint16_t op, std::initializer_list<uint32_t> values = {})
    {
        mtpparams_t params = mtpparams_make(values);
        mtpparams_t response{};
        return usbtransport_read(usb, 0, op, &params, &response, &transaction_id, &buffer);
    }
    uint16_t write(uint16_t op, const std::vector<uint8_t>& payload, std::initializer_list<uint32_t> values = {})
    {
        mtpparams_t params = mtpparams_make(values);
        mtpparams_t response{};
        MtpBuffer data;
        data.set_payload(payload);
        return usbtransport_write(usb, 0, op, &params, &response, &transaction_id, &data);
    }
    uint32_t poll(std::vector<mtpevent_t>* events = nullptr)
    {
        array_t<mtpevent_t> queue;
        array_init(queue);
        const uint32_t flags = usbtransport_poll(usb, queue);
        if (events)
            for (uint64_t i = 0; i < array_size(queue); ++i)
                events->push_back(*array_get(queue, i));
        array_free(queue);
        return flags;
    }
    // The operation codes of the commands the camera received since the last clear.
    std::vector<uint16_t> commands() const
    {
        std::vector<uint16_t> ops;
        for (const auto& c : device.received)
            if (c.size() >= 8 && c[4] == MTPCONTAINER_Command)
                ops.push_back(uint16_t(c[6] | c[7] << 8));
        return ops;
    }

    FakeUsbDevice& device;
    usbtransport_t usb;
    transportinfo_t port;
    MtpBuffer buffer;
    uint32_t transaction_id = 0;
    bool opened = false;
};

}  // namespace qxtest
