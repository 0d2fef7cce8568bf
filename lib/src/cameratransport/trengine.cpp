// The default engine operations: enough for a transport to set a device up, fire a latched capture and
// step it, before the device lifecycle installs its own table.
#include "qx/cameratransport/trengine.h"

#include "qx/core/log.h"

#include <atomic>

namespace {

constexpr uint16_t PTP_InitiateCapture = 0x100E;

bool default_setup(mtpdevice_t& device, mtptransport_execute_t execute, mtptransport_data_t read,
                   mtptransport_data_t write, mtptransport_has_event_t has_event, mtptransport_pop_event_t pop_event,
                   mtptransport_set_latch_t set_latch, void* userctx, const string_t* port_name)
{
    device.execute = execute;
    device.read = read;
    device.write = write;
    device.has_event = has_event;
    device.pop_event = pop_event;
    device.set_latch = set_latch;
    device.userctx = userctx;
    string_copy(&device.camera.serial_number, port_name);
    string_copy(&device.camera.key, port_name);
    return true;
}

uint32_t default_update(mtpdevice_t& device)
{
    return device.changed;
}

bool default_true(mtpdevice_t&)
{
    return true;
}

void default_nothing(mtpdevice_t&) {}

bool default_set_shutter_button(mtpdevice_t&, uint8_t)
{
    return false;
}

bool default_queue_download(mtpdevice_t&, mtpobject_t*, uint32_t)
{
    return false;
}

bool default_false(mtpdevice_t&)
{
    return false;
}

// The capture command waits on the latch inside the transport, as the engine's capture hooks do.
bool default_capture_latched(mtpdevice_t& device, int32_t latch_index)
{
    if (!device.execute)
        return false;
    if (device.set_latch)
        device.set_latch(latch_index, device.userctx);
    mtpparams_t params{};
    mtpparams_t response{};
    uint32_t transaction_id = 0;
    return device.execute(device.protocol, PTP_InitiateCapture, &params, &response, &transaction_id,
                          device.userctx) == MTPRESPONSE_OK;
}

bool default_object_is_saved(const mtpobject_t*)
{
    return false;
}

const string_t* default_object_key(const mtpobject_t*)
{
    static const string_t empty{};
    return &empty;
}

const trengine_t g_defaults = {
    default_setup,         default_update,          default_true,           default_nothing,
    default_nothing,       default_set_shutter_button, default_queue_download, default_false,
    default_nothing,       default_capture_latched, default_true,           default_object_is_saved,
    default_object_key,
};

std::atomic<const trengine_t*> g_engine{&g_defaults};

}  // namespace

const trengine_t& trengine()
{
    return *g_engine.load(std::memory_order_acquire);
}

void trengine_set(const trengine_t* engine)
{
    g_engine.store(engine ? engine : &g_defaults, std::memory_order_release);
}

const trengine_t& trengine_defaults()
{
    return g_defaults;
}
