// Shared by the Nikon tests: a device wired to the scripted Nikon camera and set up by the Nikon hooks
// as a chosen model, the value formatter as text, and the operations sent.
#pragma once

#include "device_fixture.h"

#include "ptpresponder_nikon.h"
#include "qx/mtp/mtpnikon.h"
#include "qx/mtp/mtpspec_model.h"

#include <optional>
#include <string>
#include <vector>

namespace qxtest {

class Nikon : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        nikon.emplace(*camera);
        nikon->photo = std::vector<uint8_t>(256, 0x5A);
        string_set_cstr(&dev->camera.serial_number, "SN42");
    }
    void TearDown() override
    {
        nikon.reset();
        DeviceTest::TearDown();
    }
    // Identifies the camera as the given model (the personality's own when null) and runs the Nikon
    // set-up and its prepare hook.
    bool setup(const char* model = nullptr)
    {
        if (!identify())
            return false;
        string_t name;
        string_init(&name);
        string_set_cstr(&name, model ? model : string_cstr(&dev->deviceinfo.model));
        dev->vendor = MTPVENDOR_Nikon;
        dev->model = mtpspec_identify_model_str(&name, MTPVENDOR_Nikon);
        string_free(&name);
        dev->protocol = MTPPROTOCOL_Nikon;
        mtpnikon_setup(*dev);
        return dev->hooks.setup(*dev);
    }
    std::string text(uint16_t code, int64_t v, uint16_t type = MTPDATATYPE_UINT32)
    {
        qx::MtpValue value;
        mtpvalue_set_type(value, type);
        mtpvalue_set_s64(value, v);
        string_t out;
        string_init(&out);
        mtpnikon_compute_str(*dev, out, value, code);
        std::string result = string_cstr(&out);
        string_free(&out);
        return result;
    }
    std::vector<uint16_t> ops() const
    {
        std::vector<uint16_t> codes;
        for (const PtpCommand& c : camera->commands())
            codes.push_back(c.op_code);
        return codes;
    }

    std::optional<NikonCamera> nikon;
};

}  // namespace qxtest
