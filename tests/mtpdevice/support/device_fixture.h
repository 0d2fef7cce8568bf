// Shared by the device tests: a device record wired to a scripted camera, with the core context and
// the log's lines. identify() stands in for the identification and connect steps, so the tests reach
// a Ready device whose property table and bindings follow the camera's DeviceInfo.
#pragma once

#include "../../mtp/support/mtp_fixture.h"

#include "ptpresponder.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"

#include <new>
#include <optional>

namespace qxtest {

class DeviceTest : public MtpTest {
protected:
    void SetUp() override
    {
        MtpTest::SetUp();
        camera.emplace();
        dev = static_cast<mtpdevice_t*>(::operator new(sizeof(mtpdevice_t)));
        mtpdevice_construct(*dev);
        mtpdevice_init(*dev);
        camera->set_identity("Maker", "Model 1", "SN42");
        camera->list_standard_operations();
        camera->attach(*dev);
        string_set_cstr(&dev->camera.serial_number, "SN42");
    }
    void TearDown() override
    {
        array_clear(dev->completed_tasks);
        array_clear(dev->pending_downloads);
        mtpdevice_free(*dev);
        mtpdevice_destroy(*dev);
        ::operator delete(dev);
        camera.reset();
        qx::MtpContext(false).close();
        MtpTest::TearDown();
    }

    // Reads the camera's DeviceInfo, builds the property table from it, binds the fifteen camera
    // properties the standard way and leaves the device connected and Ready.
    bool identify()
    {
        qx::MtpContext context;
        if (!mtpdevice_read(*dev, context.buffer(), 0x1001, mtpparams_t{}))
            return false;
        uint64_t pos = 0;
        if (!mtpdeviceinfo_read(dev->deviceinfo, context.buffer(), pos))
            return false;
        for (uint64_t i = 0; i < array_size(dev->deviceinfo.supported_properties); ++i) {
            const uint16_t code = *array_get(dev->deviceinfo.supported_properties, i);
            auto record = std::make_unique<mtppropertyinfo_t>();
            mtppropertyinfo_init(*record);
            mtppropertyinfo_set_code(*record, dev->protocol, code);
            dev->properties[code] = std::move(record);
        }
        for (mtpcameraproperty_t& binding : dev->camera_properties)
            mtpcameraproperty_bind(binding, *dev);
        dev->is_connected = true;
        dev->camera.status = CAMERASTATUS_Ready;
        return true;
    }

    cameraproperty_t& slot(CameraPropertyType type) { return dev->camera.properties[type]; }
    mtpcameraproperty_t& binding(CameraPropertyType type) { return dev->camera_properties[type]; }

    std::optional<PtpResponder> camera;  // made afresh for each test, inside the core context
    mtpdevice_t* dev = nullptr;
};

}  // namespace qxtest
