// The default engine operations: enough for a transport to set a device up, fire a latched capture and
// step it, before the device lifecycle installs its own table.
#include "qx/cameratransport/trengine.h"

#include "qx/core/log.h"
#include "qx/mtp/mtp_object.h"

#include <atomic>

namespace {

// Holds two tables of transport operations and an atomic pointer that selects the one in force.
// The defaults apply until trengine_set installs another: they store the transport's callbacks,
// can send a latched capture, and answer the other calls with fixed values or the device's stored
// change bits. The lifecycle table forwards to the mtpdevice functions, with small adapters where
// the arguments differ. Both tables are filled by position, so their entries must follow the
// member order of trengine_t.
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
    // No camera has been asked for its identity at this point, so the port name serves as both
    // serial number and key.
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
    // Without an execute callback there is no way to send the command, so the capture fails before
    // the latch is touched.
    if (!device.execute)
        return false;
    // The latch has to be named before execute runs, because the wait happens inside that call. A
    // transport without set_latch still sends the capture.
    if (device.set_latch)
        device.set_latch(latch_index, device.userctx);
    mtpparams_t params{};
    mtpparams_t response{};
    uint32_t transaction_id = 0;
    return device.execute(device.protocol, PTP_InitiateCapture, &params, &response, &transaction_id,
                          device.userctx) == MTPRESPONSE_OK;
}

bool default_shoot(mtpdevice_t&, const string_t*, int64_t, uint32_t)
{
    return false;
}

bool default_object_is_saved(const mtpobject_t*)
{
    return false;
}

const string_t* default_object_key(const mtpobject_t*)
{
    // Static storage keeps the returned pointer valid after the call, and callers get a string
    // even for a null object.
    static const string_t empty{};
    return &empty;
}

// The last entry is null here but filled in the lifecycle table, so it has to be tested before it
// is called.
const trengine_t g_defaults = {
    default_setup,         default_update,          default_true,           default_nothing,
    default_nothing,       default_set_shutter_button, default_queue_download, default_false,
    default_nothing,       default_capture_latched, default_shoot,          default_true,
    default_object_is_saved, default_object_key,    nullptr,
};

// The device lifecycle's own operations.
bool lifecycle_setup(mtpdevice_t& device, mtptransport_execute_t execute, mtptransport_data_t read,
                     mtptransport_data_t write, mtptransport_has_event_t has_event, mtptransport_pop_event_t pop_event,
                     mtptransport_set_latch_t set_latch, void* userctx, const string_t*)
{
    return mtpdevice_setup(device, execute, read, write, has_event, pop_event, set_latch, userctx);
}

bool lifecycle_set_shutter_button(mtpdevice_t& device, uint8_t state)
{
    // The range check comes before the cast, so a state outside the enum returns false without
    // reaching the device.
    return state < CameraShutterButtonState_num_names &&
           mtpdevice_set_shutter_button(device, CameraShutterButtonState(state));
}

bool lifecycle_shoot(mtpdevice_t& device, const string_t* origin, int64_t bulb_ms, uint32_t task_id)
{
    // A duration of -1 asks for a plain capture even with bulb enabled, while 0 or 500 starts a
    // bulb exposure. With bulb disabled the duration is ignored. origin is dereferenced on both
    // paths and must not be null.
    if (device.camera.bulb.is_enabled && bulb_ms != -1)
        return mtpdevice_start_bulb(device, *origin, bulb_ms, TIMEUNIT_Milliseconds, task_id);
    return mtpdevice_capture(device, *origin, task_id);
}

bool lifecycle_object_is_saved(const mtpobject_t* object)
{
    return object && object->is_saved;
}

const string_t* lifecycle_object_key(const mtpobject_t* object)
{
    return object ? &object->photo.uuid : default_object_key(object);
}

bool lifecycle_queue_download(mtpdevice_t& device, mtpobject_t* object, uint32_t task_id)
{
    return object && mtpdevice_queue_download(device, *object, task_id);
}

const trengine_t g_lifecycle = {
    lifecycle_setup,         mtpdevice_update,             mtpdevice_connect,        mtpdevice_disconnect,
    mtpdevice_close_lost,    lifecycle_set_shutter_button, lifecycle_queue_download, mtpdevice_download_ready,
    mtpdevice_process_download, mtpdevice_capture_latched, lifecycle_shoot,          mtpdevice_clean,
    lifecycle_object_is_saved, lifecycle_object_key,   mtpdevice_step_due,
};

std::atomic<const trengine_t*> g_engine{&g_defaults};

}  // namespace

const trengine_t& trengine()
{
    return *g_engine.load(std::memory_order_acquire);
}

void trengine_set(const trengine_t* engine)
{
    // Only the pointer is stored, so an installed table must outlive its use. Null restores the
    // defaults, and the release store pairs with the acquire load in trengine().
    g_engine.store(engine ? engine : &g_defaults, std::memory_order_release);
}

const trengine_t& trengine_defaults()
{
    return g_defaults;
}

const trengine_t& trengine_lifecycle()
{
    return g_lifecycle;
}
