// The transport dispatch and the backend driver set. Flags over one opening: open -> (has_hung from a
// failed command, has_comm_issues from the camera thread, is_lost from detection) -> close; once lost
// or hung every callback answers 0x2002 without reaching the backend, until the next open.
#include "qx/cameratransport/transport.h"

#include "qx/cameratransport/trengine.h"
#include "qx/core/log.h"

#include <new>

// Routes camera commands to one of three backends, chosen by the kind in the transport's port
// description, and runs the drivers that list such ports. Opening a transport copies the
// description, opens the matching backend and hands the engine a set of callbacks with the
// transport as their context. Each callback casts that context back and dispatches on the stored
// kind. Events travel the other way: polling passes the transport's queue to the backend, and the
// event callbacks drain it. The driver set keeps two flags per kind, enabled for what is wanted
// and open for what is running, and its calls go by the open flag.
void transportinfo_init(transportinfo_t& obj)
{
    obj.kind = TRANSPORTKIND_Invalid;
    string_init(&obj.id);
    string_init(&obj.name);
    obj.port = -1;
    obj.handle = nullptr;
}

// Only the strings are released. The kind, port and handle keep their old values, so the object
// needs a new init before it is used again.
void transportinfo_free(transportinfo_t& obj)
{
    string_free(&obj.id);
    string_free(&obj.name);
}

// The target must already be initialised, because its strings are passed to string_copy as they
// are.
void transportinfo_copy(transportinfo_t& obj, const transportinfo_t& other)
{
    obj.kind = other.kind;
    obj.port = other.port;
    obj.handle = other.handle;
    string_copy(&obj.id, &other.id);
    string_copy(&obj.name, &other.name);
}

// Identity is kind plus id. Entries that differ only in name, port or handle count as the same
// port, while one id listed under both USB and WPD gives two different ports.
bool transportinfo_equal(const transportinfo_t& a, const transportinfo_t& b)
{
    return a.kind == b.kind && string_eq(&a.id, &b.id);
}

void transport_init(transport_t& obj)
{
    obj.is_open = false;
    obj.is_lost.store(false, std::memory_order_relaxed);
    obj.has_hung = false;
    obj.has_comm_issues = false;
    transportinfo_init(obj.info);
    array_init(obj.events);
    usbtransport_init(obj.usb);
    wpdtransport_init(obj.wpd);
    testtransport_init(obj.test);
}

void transport_free(transport_t& obj)
{
    transportinfo_free(obj.info);
    array_free(obj.events);
    usbtransport_free(obj.usb);
    wpdtransport_free(obj.wpd);
    testtransport_free(obj.test);
}

// Needs a closed transport. Returns true only when both the backend and the engine setup succeed;
// the flags, the queue and the port description are replaced even if it then fails.
bool transport_open(transport_t& obj, const transportinfo_t& port, mtpdevice_t& device)
{
    qx_ASSERT(obj.is_open == false);
    obj.is_open = true;
    obj.is_lost.store(false, std::memory_order_release);
    obj.has_hung = false;
    obj.has_comm_issues = false;
    // Events left over from an earlier opening must not be delivered to the new device.
    array_clear(obj.events);
    // Has to come before the switch: from here on every dispatch reads the kind from this copy,
    // not from the caller's port.
    transportinfo_copy(obj.info, port);
    bool opened = false;
    switch (int(obj.info.kind)) {
    case TRANSPORTKIND_Test:
        opened = testtransport_open(obj.test, obj.info);
        break;
    case TRANSPORTKIND_USB:
        opened = usbtransport_open(obj.usb, obj.info);
        break;
    case TRANSPORTKIND_WPD:
        opened = wpdtransport_open(obj.wpd, obj.info);
        break;
    case 2:
        break;  // no backend of this kind exists in this build; its driver never lists a port
    default:
        qx_ASSERT(false);
        break;
    }
    // Kind 2 also ends here, since opened keeps its initial false.
    if (!opened) {
        obj.is_open = false;
        return false;
    }
    // &obj comes back as userctx in every callback, and the name pointer refers into obj.info, so
    // the transport must stay at the same address while the device can still call it.
    obj.is_open = trengine().setup(device, transport_execute, transport_read, transport_write, transport_has_event,
                                   transport_pop_event, transport_set_latch, &obj, &obj.info.name);
    // Only the simulated cameras serve files of this computer, whose permissions their copies keep.
    if (obj.is_open && obj.info.kind == TRANSPORTKIND_Test)
        device.share_mode = transport_share_mode;
    return obj.is_open;
}

void transport_close(transport_t& obj)
{
    // The backend is told when the device no longer answers, whether it was lost or hung.
    // Communication issues alone do not count, so such a transport is closed as a normal one.
    const bool lost = transport_is_lost(obj) || obj.has_hung;
    switch (int(obj.info.kind)) {
    case TRANSPORTKIND_Test:
        testtransport_close(obj.test, lost);
        break;
    case TRANSPORTKIND_USB:
        usbtransport_close(obj.usb, lost);
        break;
    case TRANSPORTKIND_WPD:
        wpdtransport_close(obj.wpd, lost);
        break;
    case 2:
        break;
    default:
        qx_ASSERT(false);
        break;
    }
    // The other flags and the port description stay as they are, so a lost transport still reads
    // as lost until the next open resets it.
    obj.is_open = false;
}

// Must not be called on a lost transport.
uint32_t transport_poll(transport_t& obj)
{
    qx_ASSERT(transport_is_lost(obj) == false);
    // Tested before is_open, so a hung transport asks for a reopen even after it was closed.
    if (obj.has_hung || obj.has_comm_issues)
        return TRANSPORT_NeedsReopen;
    if (!obj.is_open)
        return 0;
    switch (int(obj.info.kind)) {
    case TRANSPORTKIND_Test:
        return testtransport_poll(obj.test);
    case TRANSPORTKIND_USB:
        // USB and WPD receive the queue that transport_pop_event reads from; the test backend is
        // polled without it.
        return usbtransport_poll(obj.usb, obj.events);
    case TRANSPORTKIND_WPD:
        return wpdtransport_poll(obj.wpd, obj.events);
    case 2:
        return 0;
    default:
        qx_ASSERT(false);
        return 0;
    }
}

// Sets the flag and nothing more; the backend stays open until transport_close. May be called once
// per opening.
void transport_mark_lost(transport_t& obj)
{
    qx_ASSERT(obj.is_lost == false);
    obj.is_lost.store(true, std::memory_order_release);
}

void transport_mark_hung(transport_t& obj)
{
    qx_ASSERT(obj.has_hung == false);
    obj.has_hung = true;
}

// May be repeated, unlike the two marks above. It does not stop the callbacks; it makes the next
// poll ask for a reopen.
void transport_flag_comm_issues(transport_t& obj)
{
    obj.has_comm_issues = true;
}

// The checks every callback makes first: false when nothing may reach the backend. A lost transport is
// no fault here: a camera pulled out or closed while its worker holds it answers every command of that
// worker with an error until the worker gives it back.
static bool transport_usable(transport_t& obj)
{
    qx_ASSERT(transport_is_open(obj));
    return obj.is_open && !transport_is_lost(obj) && !obj.has_hung;
}

// A failed command on a handle the backend reports hung marks the transport, once.
static uint16_t transport_check_hung(transport_t& obj, uint16_t result)
{
    // The has_hung test keeps the assertion in transport_mark_hung from firing on a second
    // failure.
    if (result != MTPRESPONSE_OK && obj.info.kind == TRANSPORTKIND_WPD && !obj.has_hung &&
        wpdtransport_is_hung(obj.wpd)) {
        transport_mark_hung(obj);
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "detected possible hung device: %s", string_cstr(&obj.info.id));
    }
    // The failing command keeps its own result code; it is the following commands that
    // transport_usable turns away.
    return result;
}

uint16_t transport_execute(uint8_t protocol, uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                           uint32_t* transaction_id, void* userctx)
{
    transport_t& obj = *static_cast<transport_t*>(userctx);
    if (transaction_id)
        *transaction_id = 0;  // no transaction when nothing reaches the backend
    if (!transport_usable(obj))
        return TRANSPORT_GeneralError;
    if (obj.info.kind == TRANSPORTKIND_Test)
        return testtransport_execute(obj.test, protocol, op_code, params, response, transaction_id);
    if (obj.info.kind == TRANSPORTKIND_USB)
        return usbtransport_execute(obj.usb, protocol, op_code, params, response, transaction_id);
    if (obj.info.kind == TRANSPORTKIND_WPD)
        return transport_check_hung(
            obj, wpdtransport_execute(obj.wpd, protocol, op_code, params, response, transaction_id));
    // Kind 2 gets the error quietly, while an unknown kind also trips the assertion.
    if (obj.info.kind != 2)
        qx_ASSERT(false);
    return TRANSPORT_GeneralError;
}

// The two data-phase callbacks differ only in the backend call.
static uint16_t transport_data(bool write, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                               mtpparams_t* response, uint32_t* transaction_id, mtpbuffer_t* buffer, void* userctx)
{
    transport_t& obj = *static_cast<transport_t*>(userctx);
    if (transaction_id)
        *transaction_id = 0;  // no transaction when nothing reaches the backend
    if (!transport_usable(obj))
        return TRANSPORT_GeneralError;
    if (obj.info.kind == TRANSPORTKIND_Test)
        return write ? testtransport_write(obj.test, protocol, op_code, params, response, transaction_id, buffer)
                     : testtransport_read(obj.test, protocol, op_code, params, response, transaction_id, buffer);
    if (obj.info.kind == TRANSPORTKIND_USB)
        return write ? usbtransport_write(obj.usb, protocol, op_code, params, response, transaction_id, buffer)
                     : usbtransport_read(obj.usb, protocol, op_code, params, response, transaction_id, buffer);
    if (obj.info.kind == TRANSPORTKIND_WPD)
        return transport_check_hung(
            obj, write ? wpdtransport_write(obj.wpd, protocol, op_code, params, response, transaction_id, buffer)
                       : wpdtransport_read(obj.wpd, protocol, op_code, params, response, transaction_id, buffer));
    if (obj.info.kind != 2)
        qx_ASSERT(false);
    return TRANSPORT_GeneralError;
}

uint16_t transport_read(uint8_t protocol, uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                        uint32_t* transaction_id, mtpbuffer_t* buffer, void* userctx)
{
    return transport_data(false, protocol, op_code, params, response, transaction_id, buffer, userctx);
}

uint16_t transport_write(uint8_t protocol, uint16_t op_code, const mtpparams_t* params, mtpparams_t* response,
                         uint32_t* transaction_id, mtpbuffer_t* buffer, void* userctx)
{
    return transport_data(true, protocol, op_code, params, response, transaction_id, buffer, userctx);
}

// Answers false on a lost or hung transport even with events queued; they stay there until the
// next open clears them.
bool transport_has_event(void* userctx)
{
    transport_t& obj = *static_cast<transport_t*>(userctx);
    return transport_usable(obj) && array_not_empty(obj.events);
}

// Takes the oldest event first. When it returns false, *event is left untouched.
bool transport_pop_event(mtpevent_t* event, void* userctx)
{
    transport_t& obj = *static_cast<transport_t*>(userctx);
    if (!transport_usable(obj) || array_is_empty(obj.events))
        return false;
    *event = *array_get(obj.events, 0);
    array_remove_range(obj.events, 0, 1);
    return true;
}

// Does not check the transport's flags, so it answers from the stored kind even after a close.
uint32_t transport_share_mode(uint32_t handle, void* userctx)
{
    transport_t& obj = *static_cast<transport_t*>(userctx);
    return obj.info.kind == TRANSPORTKIND_Test ? testtransport_share_mode(obj.test, handle) : 077u;
}

// Has no result, so a request on an unusable transport is dropped without notice to the caller.
void transport_set_latch(int32_t latch_index, void* userctx)
{
    transport_t& obj = *static_cast<transport_t*>(userctx);
    if (!transport_usable(obj))
        return;
    if (obj.info.kind == TRANSPORTKIND_Test)
        testtransport_set_latch(obj.test, latch_index);
    else if (obj.info.kind == TRANSPORTKIND_USB)
        usbtransport_set_latch(obj.usb, latch_index);
    else if (obj.info.kind == TRANSPORTKIND_WPD)
        wpdtransport_set_latch(obj.wpd, latch_index);
    else if (obj.info.kind != 2)
        qx_ASSERT(false);
}

// --- Driver set ------------------------------------------------------------------------------------

void trdriver_init(trdriver_t& obj)
{
    usbdriver_init(obj.usb);
    wpddriver_init(obj.wpd);
    testdriver_init(obj.test);
    for (int k = 0; k < TRDRIVER_NUM_KINDS; ++k) {
        obj.enabled[k] = true;
        obj.open[k] = false;
    }
    // A failed allocation leaves null, which trdriver_backend_changed reports as no change.
    obj.backend = new (std::nothrow) qx::Config();
    if (obj.backend)
        obj.backend->open("qxcamera.transport_backend", "ICC");
}

// Each driver's result is kept in its own flag, so one that fails to open does not hold back the
// others.
void trdriver_open(trdriver_t& obj)
{
    if (obj.enabled[TRANSPORTKIND_USB])
        obj.open[TRANSPORTKIND_USB] = usbdriver_open(obj.usb);
    if (obj.enabled[TRANSPORTKIND_WPD])
        obj.open[TRANSPORTKIND_WPD] = wpddriver_open(obj.wpd);
    if (obj.enabled[TRANSPORTKIND_Test])
        obj.open[TRANSPORTKIND_Test] = testdriver_open(obj.test);
}

void trdriver_close(trdriver_t& obj)
{
    if (obj.open[TRANSPORTKIND_USB])
        usbdriver_close(obj.usb);
    if (obj.open[TRANSPORTKIND_WPD])
        wpddriver_close(obj.wpd);
    if (obj.open[TRANSPORTKIND_Test])
        testdriver_close(obj.test);
    for (int k = 0; k < TRDRIVER_NUM_KINDS; ++k) {
        // With enabled cleared too, a later trdriver_recheck_usb does not open the USB driver
        // again.
        obj.enabled[k] = false;
        obj.open[k] = false;
    }
    delete obj.backend;
    // Null here makes the delete in trdriver_free do nothing after a close.
    obj.backend = nullptr;
}

void trdriver_free(trdriver_t& obj)
{
    qx_ASSERT(!obj.open[TRANSPORTKIND_Test]);
    usbdriver_free(obj.usb);
    wpddriver_free(obj.wpd);
    testdriver_free(obj.test);
    delete obj.backend;
    obj.backend = nullptr;
}

// The call stands left of "&& ok", so every open driver is asked even after a failure: if USB
// fails and WPD succeeds, the result is false but WPD has still run on the list. With no driver
// open the result is true.
bool trdriver_detect(trdriver_t& obj, std::vector<transportinfo_t>& ports)
{
    bool ok = true;
    if (obj.open[TRANSPORTKIND_USB])
        ok = usbdriver_detect(obj.usb, ports) && ok;
    if (obj.open[TRANSPORTKIND_WPD])
        ok = wpddriver_detect(obj.wpd, ports) && ok;
    if (obj.open[TRANSPORTKIND_Test])
        ok = testdriver_detect(obj.test, ports) && ok;
    return ok;
}

bool trdriver_accept(trdriver_t& obj, const transportinfo_t& port)
{
    switch (int(port.kind)) {
    case TRANSPORTKIND_USB:
        return obj.open[TRANSPORTKIND_USB] && usbdriver_accept(obj.usb, port);
    case TRANSPORTKIND_WPD:
        return obj.open[TRANSPORTKIND_WPD] && wpddriver_accept(obj.wpd, port);
    case TRANSPORTKIND_Test:
        return obj.open[TRANSPORTKIND_Test] && testdriver_accept(obj.test, port);
    case 2:
        return false;
    default:
        qx_ASSERT(false);
        return false;
    }
}

uint32_t trdriver_poll(trdriver_t& obj)
{
    uint32_t bits = 0;
    if (obj.open[TRANSPORTKIND_USB])
        bits |= usbdriver_poll(obj.usb);
    if (obj.open[TRANSPORTKIND_WPD])
        bits |= wpddriver_poll(obj.wpd);
    if (obj.open[TRANSPORTKIND_Test])
        bits |= testdriver_update_count(obj.test);
    return bits;
}

// Tells only that the setting changed; the value read here is dropped.
bool trdriver_backend_changed(trdriver_t& obj)
{
    if (!obj.backend || !obj.backend->isChanged())
        return false;
    obj.backend->value();
    return true;
}

// Brings the USB driver in line with its enabled flag: disabled but open closes it, enabled but
// closed opens it, equal flags change nothing. After a failed open the flags still differ, so the
// next call tries again.
bool trdriver_recheck_usb(trdriver_t& obj)
{
    if (!obj.enabled[TRANSPORTKIND_USB] && obj.open[TRANSPORTKIND_USB]) {
        usbdriver_close(obj.usb);
        obj.open[TRANSPORTKIND_USB] = false;
    } else if (obj.enabled[TRANSPORTKIND_USB] && !obj.open[TRANSPORTKIND_USB]) {
        obj.open[TRANSPORTKIND_USB] = usbdriver_open(obj.usb);
    }
    return obj.open[TRANSPORTKIND_USB];
}

// True only in the span between clearing enabled and closing the driver. A kind that is not open,
// or is out of range, gives false.
bool trdriver_is_disabled(const trdriver_t& obj, int kind)
{
    return kind >= 0 && kind < TRDRIVER_NUM_KINDS && obj.open[kind] && !obj.enabled[kind];
}
