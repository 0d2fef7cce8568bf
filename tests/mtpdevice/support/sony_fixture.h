// Shared by the Sony tests: a device wired to the scripted Sony Alpha camera, set up by the Sony hooks
// (handshake, extended codes, bindings) with its property table built from the extended DeviceInfo, a
// hand-moved clock for the capture, zoom and autofocus limits, and the device commands as pairs.
#pragma once

#include "device_fixture.h"

#include "ptpresponder_sony.h"
#include "qx/mtp/mtpsony.h"

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace qxtest {

class SonyTest : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        s_now = time_to_ticks(1000, TIMEUNIT_Seconds);
        s_sleeps.clear();
        mtpsony_set_test_clock(&SonyTest::now, &SonyTest::sleep);
    }
    void TearDown() override
    {
        mtpsony_set_test_clock(nullptr, nullptr);
        sony.reset();
        DeviceTest::TearDown();
    }

    SonyCamera& make_camera(uint16_t version = 200)
    {
        sony.emplace(*camera, version);
        return *sony;
    }

    bool setup(const char* model = "ILCE-7M3") { return SonyCamera::set_up_device(*dev, model); }

    // Polls as the device step does: the hook, then the queued events.
    void poll(int times = 1)
    {
        for (int i = 0; i < times; ++i) {
            dev->hooks.poll(*dev);
            mtpdevice_dispatch_events(*dev);
        }
    }

    static void advance_ms(int64_t ms) { s_now += time_to_ticks(ms, TIMEUNIT_Milliseconds); }

    // Device commands since the last clear, as (control, data).
    std::vector<std::pair<uint16_t, uint16_t>> presses() const
    {
        std::vector<std::pair<uint16_t, uint16_t>> out;
        for (const SonyCamera::DeviceCommand& c : sony->device_commands)
            out.emplace_back(c.control, c.data);
        return out;
    }

    std::string text(void (*format)(mtpdevice_t&, string_t&, const mtpvalue_t&, uint16_t), uint16_t code, int64_t v,
                     uint16_t type = MTPDATATYPE_UINT32)
    {
        qx::MtpValue value(type);
        mtpvalue_set_s64(value, v);
        string_t out;
        string_init(&out);
        format(*dev, out, value, code);
        std::string result = string_cstr(&out);
        string_free(&out);
        return result;
    }

    std::optional<SonyCamera> sony;
    static inline int64_t s_now = 0;
    static inline std::vector<int64_t> s_sleeps;

private:
    static int64_t now() { return s_now; }
    static void sleep(int64_t ms)
    {
        s_sleeps.push_back(ms);
        advance_ms(ms);
    }
};

}  // namespace qxtest
