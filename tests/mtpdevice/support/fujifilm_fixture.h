// Shared by the Fujifilm tests: a connected X-T4 of the scripted camera, set up through the engine's
// own identification with the Fujifilm set-up installed, photos saved into a private folder, and a
// clock that only moves when the hooks sleep or a test moves it, so a 4-second limit passes at once.
#pragma once

#include "support/lifecycle_fixture.h"

#include "ptpresponder_fujifilm.h"
#include "qx/mtp/mtpfujifilm.h"

#include <atomic>
#include <optional>
#include <vector>

namespace qxtest {

class FujifilmTest : public LifecycleTest {
protected:
    static std::atomic<int64_t>& ticks()
    {
        static std::atomic<int64_t> value{1000000000};
        return value;
    }
    static int64_t clock_ticks() { return ticks().load(); }
    static void clock_sleep(int64_t ms) { ticks() += time_to_ticks(ms, TIMEUNIT_Milliseconds); }
    static void advance(int64_t ms) { clock_sleep(ms); }

    void SetUp() override
    {
        LifecycleTest::SetUp();
        fuji.emplace(*camera);
        photos = dir / "photos";
        const std::string folder = photos.string();
        options([&](cameraoptions_t& o) { string_set_cstr(&o.download_path, folder.c_str()); });
        mtpfujifilm_register();
        mtpfujifilm_set_clock({clock_ticks, clock_sleep});
    }
    void TearDown() override
    {
        mtpfujifilm_set_clock({nullptr, nullptr});
        mtpdevice_set_protocol_setup(MTPPROTOCOL_Fujifilm, nullptr);
        mtpdevice_flush_downloads(*dev);  // as a close does: photos still queued are released
        fuji.reset();
        LifecycleTest::TearDown();
    }

    // Identified as a Fujifilm camera, connected and Ready, with the connect-time work done.
    void start()
    {
        ready();
        ASSERT_EQ(dev->protocol, MTPPROTOCOL_Fujifilm);
        mtpdevice_update(*dev);
        mtpdevice_clear_changes(*dev);
        camera->clear_commands();
    }
    void poll() { dev->hooks.poll(*dev); }
    // Runs every queued download as a transport thread would.
    void download()
    {
        for (int i = 0; i < 8 && array_not_empty(dev->pending_downloads); ++i)
            mtpdevice_process_download(*dev);
    }
    // The last completed task's result; false when none completed.
    bool last_task_ok() const
    {
        const uint64_t n = array_size(dev->completed_tasks);
        return n > 0 && array_get(dev->completed_tasks, n - 1)->ok;
    }
    int property_writes(uint16_t code) const
    {
        int n = 0;
        for (const PtpCommand& c : camera->commands())
            n += c.op_code == 0x1016 && !c.params.empty() && c.params[0] == code;
        return n;
    }
    int property_reads(uint16_t code) const
    {
        int n = 0;
        for (const PtpCommand& c : camera->commands())
            n += (c.op_code == 0x1014 || c.op_code == 0x1015) && !c.params.empty() && c.params[0] == code;
        return n;
    }
    int64_t camera_value(uint16_t code) { return mtpvalue_as_s64(camera->property(code)->current_value); }

    std::optional<FujifilmCamera> fuji;
    std::filesystem::path photos;
};

}  // namespace qxtest
