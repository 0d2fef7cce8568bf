// Shared by the Canon tests: a device wired to the scripted Canon camera, identified and set up the
// Canon way (DeviceInfo, the Canon set-up with its DeviceInfoEx merge, then the property table the
// engine builds from the merged lists), connected and Ready. prepare() runs the setup hook, which reads
// the camera's whole property state from its event list.
#pragma once

#include "../../mtpdevice/support/device_fixture.h"

#include "ptpresponder_canon.h"
#include "qx/mtp/mtpcanon.h"
#include "qx/mtp/mtpspec_model.h"

#include <optional>
#include <string>
#include <vector>

namespace qxtest {

class CanonTest : public DeviceTest {
protected:
    void SetUp() override { start("Canon EOS 5D Mark IV"); }
    void TearDown() override
    {
        canon.reset();
        DeviceTest::TearDown();
    }
    // The fixture again, for a camera of another model string.
    void start(const char* model)
    {
        DeviceTest::SetUp();
        canon.emplace(*camera, model);
        string_set_cstr(&dev->camera.serial_number, "SN42");
    }
    void restart(const char* model = "Canon EOS 5D Mark IV")
    {
        TearDown();
        start(model);
    }

    bool identify_canon()
    {
        qx::MtpContext context;
        uint64_t pos = 0;
        if (!mtpdevice_read(*dev, context.buffer(), 0x1001, mtpparams_t{}) ||
            !mtpdeviceinfo_read(dev->deviceinfo, context.buffer(), pos))
            return false;
        dev->vendor = MTPVENDOR_Canon;
        dev->model = mtpspec_identify_model(dev->deviceinfo, MTPVENDOR_Canon);
        dev->protocol = MTPPROTOCOL_Canon;
        mtpcanon_setup(*dev);
        for (uint64_t i = 0; i < array_size(dev->deviceinfo.supported_properties); ++i) {
            const uint16_t code = *array_get(dev->deviceinfo.supported_properties, i);
            if (dev->properties.count(code))
                continue;
            auto record = std::make_unique<mtppropertyinfo_t>();
            mtppropertyinfo_init(*record);
            mtppropertyinfo_set_code(*record, dev->protocol, code);
            dev->properties[code] = std::move(record);
        }
        dev->is_connected = true;
        dev->camera.status = CAMERASTATUS_Ready;
        return true;
    }
    // Identified, set up and prepared: every property the camera reported is known.
    bool prepare()
    {
        return identify_canon() && dev->hooks.setup(*dev);
    }
    void refresh_all()
    {
        for (mtpcameraproperty_t& b : dev->camera_properties)
            mtpcameraproperty_refresh(b, *dev);
    }
    // The parameters of every command of this operation, in order.
    std::vector<std::vector<uint32_t>> sent(uint16_t op) const
    {
        std::vector<std::vector<uint32_t>> out;
        for (const PtpCommand& c : camera->commands())
            if (c.op_code == op)
                out.push_back(c.params);
        return out;
    }
    std::vector<uint16_t> ops() const
    {
        std::vector<uint16_t> out;
        for (const PtpCommand& c : camera->commands())
            out.push_back(c.op_code);
        return out;
    }
    mtppropertyinfo_t& prop(uint16_t code) { return *dev->properties.at(code); }
    std::string value_text(CameraPropertyType type) { return string_cstr(&slot(type).value); }
    std::vector<std::string> range(CameraPropertyType type)
    {
        std::vector<std::string> out;
        for (uint64_t i = 0; i < stringarray_size(slot(type).range); ++i)
            out.push_back(string_cstr(&stringarray_get(slot(type).range, i)));
        return out;
    }
    // Runs one event pass over the records queued on the camera.
    void pass() { mtpcanon_get_event(*dev); }

    std::optional<CanonCamera> canon;
};

}  // namespace qxtest
