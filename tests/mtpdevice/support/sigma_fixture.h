// Shared by the Sigma fp tests: the scripted Sigma fp camera behind a device that the engine's own
// set-up identifies and connects, a download folder, a movable clock for the Sigma timers, and helpers
// that read what the camera was sent.
#pragma once

#include "lifecycle_fixture.h"

#include "ptpresponder_sigma.h"
#include "qx/mtp/mtpsigma.h"

#include <optional>
#include <string>
#include <vector>

namespace qxtest {

class SigmaTest : public LifecycleTest {
protected:
    void SetUp() override
    {
        LifecycleTest::SetUp();
        sigma.emplace(*camera);
        mtpsigma_register();
        clock_ticks() = 1000000000;
        mtpsigma_set_test_clock([] { return clock_ticks(); });
        photos = dir / "photos";
        const std::string folder = photos.string();
        options([&](cameraoptions_t& o) {
            o.auto_connect = true;
            string_set_cstr(&o.download_path, folder.c_str());
        });
    }
    void TearDown() override
    {
        mtpsigma_set_test_clock(nullptr);
        mtpdevice_set_protocol_setup(MTPPROTOCOL_SigmaFP, nullptr);
        sigma.reset();
        LifecycleTest::TearDown();
    }
    // Identified as a Sigma fp and connected, Ready, with the first poll's settings read.
    void start()
    {
        ASSERT_TRUE(setup());
        ASSERT_EQ(dev->protocol, MTPPROTOCOL_SigmaFP);
        ASSERT_TRUE(dev->is_connected);
        mtpdevice_update(*dev);
        mtpdevice_clear_changes(*dev);
        camera->clear_commands();
    }
    static int64_t& clock_ticks()
    {
        static int64_t ticks = 0;
        return ticks;
    }
    static void advance_ms(int64_t ms) { clock_ticks() += ms * 1000000; }

    // One camera-thread round: the poll, then every queued download as a transport thread runs it.
    void round()
    {
        stopwatch_stop(dev->poll_timer);
        mtpdevice_update(*dev);
        for (int i = 0; i < 32 && array_not_empty(dev->pending_downloads); ++i)
            mtpdevice_process_download(*dev);
    }
    // The data phases sent with an operation, in order.
    std::vector<std::vector<uint8_t>> sent(uint16_t op) const
    {
        std::vector<std::vector<uint8_t>> out;
        for (const PtpCommand& c : camera->commands())
            if (c.op_code == op)
                out.push_back(c.data_out);
        return out;
    }
    std::vector<std::string> saved_names() const
    {
        std::vector<std::string> names;
        for (const mtpobject_t* o : dev->objects_list)
            if (o->is_saved)
                names.push_back(string_cstr(&o->info.filename));
        return names;
    }

    std::optional<SigmaCamera> sigma;
    std::filesystem::path photos;
};

}  // namespace qxtest
