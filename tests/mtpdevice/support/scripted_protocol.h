// A protocol setup for the lifecycle tests: installed as the standard protocol's setup, it binds the
// fifteen camera properties the standard way and fills the hooks the engine's tasks need. Each hook
// that talks to the camera does it through the device's transactions (so the scripted camera sees the
// commands); a test changes what a hook answers through the std::function members.
#pragma once

#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"

#include <functional>
#include <vector>

namespace qxtest {

class ScriptedProtocol {
public:
    std::function<bool(mtpdevice_t&)> setup_hook;    // unset: no setup hook
    std::function<bool(mtpdevice_t&)> connect_hook;  // unset: no connect hook
    bool capture_ok = true;      // capture sends InitiateCapture; false fails before sending
    bool start_bulb_ok = true;
    bool stop_bulb_ok = true;
    bool autofocus_ok = true;
    bool liveview_ok = true;
    bool with_liveview = false;  // install the live view hooks
    bool with_memory_download = false;  // install the standard download into memory
    bool with_file_download = false;    // install the standard chunked download into a file
    bool camera_liveview = false;  // what the live view status poll reports
    int disconnects = 0, stop_bulbs = 0, liveview_polls = 0;
    std::vector<bool> liveview_switches;
    std::vector<uint32_t> acknowledged, deleted;

    ScriptedProtocol()
    {
        current() = this;
        mtpdevice_set_protocol_setup(MTPPROTOCOL_Standard, &ScriptedProtocol::setup);
    }
    ~ScriptedProtocol()
    {
        mtpdevice_set_protocol_setup(MTPPROTOCOL_Standard, nullptr);
        current() = nullptr;
    }
    ScriptedProtocol(const ScriptedProtocol&) = delete;
    ScriptedProtocol& operator=(const ScriptedProtocol&) = delete;

private:
    static ScriptedProtocol*& current()
    {
        static ScriptedProtocol* p = nullptr;
        return p;
    }
    static ScriptedProtocol& self() { return *current(); }

    static void setup(mtpdevice_t& d)
    {
        for (mtpcameraproperty_t& binding : d.camera_properties)
            mtpcameraproperty_bind(binding, d);
        mtphooks_t& h = d.hooks;
        if (self().setup_hook)
            h.setup = [](mtpdevice_t& dev) { return self().setup_hook(dev); };
        if (self().connect_hook)
            h.connect = [](mtpdevice_t& dev) { return self().connect_hook(dev); };
        h.disconnect = [](mtpdevice_t&) { ++self().disconnects; };
        h.capture = [](mtpdevice_t& dev) {
            if (!self().capture_ok)
                return false;
            mtpdevice_apply_latch(dev);
            return mtpdevice_execute(dev, 0x100E, mtpparams_make({0, 0}));
        };
        h.start_bulb = [](mtpdevice_t&) { return self().start_bulb_ok; };
        h.stop_bulb = [](mtpdevice_t&) {
            ++self().stop_bulbs;
            return self().stop_bulb_ok;
        };
        h.autofocus = [](mtpdevice_t&) { return self().autofocus_ok; };
        h.acknowledge_object = [](mtpdevice_t&, uint32_t handle, bool, bool) {
            self().acknowledged.push_back(handle);
        };
        h.delete_handle = [](mtpdevice_t& dev, uint32_t handle) {
            self().deleted.push_back(handle);
            return mtpdevice_execute(dev, 0x100B, mtpparams_make({handle, 0}));
        };
        if (self().with_memory_download)
            h.download_memory = &mtpgeneric_download_memory;
        if (self().with_file_download)
            h.download_file = &mtpgeneric_download_file;
        h.delete_object = [](mtpdevice_t& dev, mtpobject_t& object) {
            return dev.hooks.delete_handle(dev, object.info.handle);
        };
        h.query_storage_ids = [](mtpdevice_t& dev, array_t<uint32_t>& ids) {
            qx::MtpContext context;
            uint64_t pos = 0;
            return mtpdevice_read(dev, context.buffer(), 0x1004, mtpparams_t{}) &&
                   mtpbuffer_read_u32_array(context.buffer(), pos, ids);
        };
        if (self().with_liveview) {
            h.enable_liveview = [](mtpdevice_t& dev, bool on) {
                self().liveview_switches.push_back(on);
                if (!self().liveview_ok)
                    return false;
                self().camera_liveview = on;
                mtpdevice_set_liveview_enabled(dev, on);
                return true;
            };
            h.update_liveview = [](mtpdevice_t& dev) {
                ++self().liveview_polls;
                mtpdevice_set_liveview_enabled(dev, self().camera_liveview);
            };
        }
    }
};

}  // namespace qxtest
