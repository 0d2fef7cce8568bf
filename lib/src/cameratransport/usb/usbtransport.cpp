// PTP over the USB still-image interface: framing, the bulk exchange with its retries, the checks on
// every received container and the asynchronous event transfer.
//
// Container checks (usbtransport_read_container): a container whose header has not fully arrived when
// the call's time-out runs out fails; so does one whose length field is below 12 (its payload size
// would wrap), whose transaction id is not the command's or whose type is not data, response or event.
// The data phase reserves only what each transfer may fill, so a lying length costs at most what the
// device actually sends; a pass of three attempts that brings no byte fails the read.
#include "qx/cameratransport/usbtransport.h"

#include "qx/cameratransport/transport.h"
#include "qx/cameratransport/transportcontext.h"
#include "qx/cameratransport/usbapi.h"
#include "qx/cameratransport/usbdriver.h"
#include "qx/core/log.h"
#include "qx/core/time.h"
#include "qx/mtp/mtpnames.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <new>
#include <thread>

namespace {

constexpr unsigned COMMAND_TIMEOUT_MS = 1000;
constexpr unsigned DATA_TIMEOUT_MS = 3000;
constexpr int WRITE_ATTEMPTS = 3;
constexpr int DATA_ATTEMPTS = 3;
constexpr int64_t RETRY_MS = 10;
constexpr int64_t STOP_WAIT_MS = 3000;
constexpr uint32_t HEADER_BYTES = 12;
constexpr uint32_t EVENT_TRANSACTION_ID = 0xFFFFFFFF;
// What one transfer may reserve before any of its bytes arrived: a length field is the camera's word,
// so a whole-container transfer of a huge (or lying) container is cut into passes of this size.
constexpr uint64_t MAX_TRANSFER_BYTES = uint64_t(64) << 20;
// A descriptor that claims a zero packet size would make every header transfer empty.
constexpr uint16_t FALLBACK_PACKET_SIZE = 64;

enum : uint16_t {
    OP_OpenSession = 0x1002,
    OP_CloseSession = 0x1003,
    RC_SessionAlreadyOpen = 0x201E,
    RC_InvalidContainer = 0x2007,
};

bool is_gone(int rc)
{
    return rc == LIBUSB_ERROR_NO_DEVICE;
}

bool is_retryable(int rc)
{
    return rc == LIBUSB_SUCCESS || rc == LIBUSB_ERROR_IO || rc == LIBUSB_ERROR_TIMEOUT;
}

uint16_t packet_size(const libusb_endpoint_descriptor* ep)
{
    const uint16_t n = ep ? uint16_t(ep->wMaxPacketSize & 0x7FF) : 0;
    return n ? n : FALLBACK_PACKET_SIZE;
}

bool tracing()
{
    return log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera);
}

void trace_header(const char* dir, const mtpheader_t& h)
{
    if (tracing())
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera,
                   "PTP header  [%s]: { num_bytes=%u, container=%u, op_code=%x, id=%u }", dir, h.num_bytes,
                   unsigned(h.container), unsigned(h.op_code), h.id);
}

void trace_transfer(const char* dir, int bytes, int rc)
{
    if (tracing())
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "USB transfer[%s]: %d bytes (%d %s)", dir, bytes, rc,
                   libusb_error_name(rc));
}

struct CodeText {
    mtpcodetext_t scratch;
    const char* operation(uint8_t protocol, uint16_t code)
    {
        return mtpspec_code_text(mtpspec_operation_name(protocol, code), code, &scratch);
    }
    const char* response(uint8_t protocol, uint16_t code)
    {
        return mtpspec_code_text(mtpspec_response_name(protocol, code), code, &scratch);
    }
    const char* event(uint8_t protocol, uint16_t code)
    {
        return mtpspec_code_text(mtpspec_event_name(protocol, code), code, &scratch);
    }
};

// A setting is text anyone can edit: a bounded decimal, else the default.
int32_t parse_setting(qx::Config* key, int32_t fallback, int32_t low, int32_t high)
{
    if (!key)
        return fallback;
    const char* s = string_cstr(&key->value());
    char* end = nullptr;
    errno = 0;
    const long value = strtol(s, &end, 10);
    if (end == s || errno != 0 || value < low || value > high)
        return fallback;
    return int32_t(value);
}

void read_settings(usbtransport_t& obj)
{
    obj.transfer_size = parse_setting(obj.transfer_size_key, USBTRANSPORT_DEFAULT_TRANSFER_SIZE, -1,
                                      int32_t(MAX_TRANSFER_BYTES));
    obj.async_transfers = parse_setting(obj.async_transfers_key, USBTRANSPORT_DEFAULT_ASYNC_TRANSFERS, 0, 1024);
}

void bind_settings(usbtransport_t& obj)
{
    if (!obj.transfer_size_key) {
        obj.transfer_size_key = new (std::nothrow) qx::Config();
        if (obj.transfer_size_key)
            obj.transfer_size_key->open("qxcamera.usb_transfer_size", "1048576");
    }
    if (!obj.async_transfers_key) {
        obj.async_transfers_key = new (std::nothrow) qx::Config();
        if (obj.async_transfers_key)
            obj.async_transfers_key->open("qxcamera.usb_async_transfers", "8");
    }
    read_settings(obj);
}

void mark_lost(usbtransport_t& obj)
{
    obj.flags.fetch_or(USBTRANSPORT_Lost);
}

// Forgets the device: no handle, no descriptor, no context.
void clear_record(usbtransport_t& obj)
{
    if (obj.config)
        usbapi().free_config_descriptor(obj.config);
    obj.ctx = nullptr;
    obj.handle = nullptr;
    obj.config = nullptr;
    obj.interface = nullptr;
    obj.endpoint_in = obj.endpoint_out = obj.endpoint_event = nullptr;
    obj.descriptor = libusb_device_descriptor{};
}

// --- Events -------------------------------------------------------------------------------------------

void event_submit(usbtransport_t& obj);

void usbtransport_read_event(usbtransport_t& obj, const mtpbuffer_t& buffer)
{
    const mtpheader_t& h = *mtpbuffer_header(buffer);
    if (h.container != MTPCONTAINER_Event) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB event (container %u)", unsigned(h.container));
        return;
    }
    CodeText names;
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "USB camera event %u: %x - %s", h.id, unsigned(h.op_code),
               names.event(obj.protocol.load(std::memory_order_relaxed), h.op_code));
    uint64_t pos = 0;
    uint32_t param = 0;
    if (!mtpbuffer_read_u32(buffer, pos, param))
        param = 0;
    array_push(obj.events, mtpevent_t{h.op_code, param});
}

void LIBUSB_CALL event_done(libusb_transfer* transfer)
{
    usbeventtransfer_t& ev = *static_cast<usbeventtransfer_t*>(transfer->user_data);
    usbtransport_t& obj = *ev.transport;
    trace_transfer("EVT", transfer->actual_length, int(transfer->status));
    const int reserved = transfer->length;
    const int got = std::clamp(transfer->actual_length, 0, reserved);
    mtpbuffer_commit(ev.buffer, uint64_t(got));
    ev.offset += uint64_t(got);
    ev.is_pending = false;
    if (transfer->status == LIBUSB_TRANSFER_NO_DEVICE)
        mark_lost(obj);
    if (transfer->status == LIBUSB_TRANSFER_COMPLETED) {
        if (ev.offset >= HEADER_BYTES) {
            const mtpheader_t& h = *mtpbuffer_header(ev.buffer);
            if (h.num_bytes < HEADER_BYTES || h.num_bytes < ev.offset || h.num_bytes > USBTRANSPORT_MAX_EVENT_BYTES) {
                // Such a container can never complete: drop it and start the next one afresh.
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB event container dropped: length %u (%llu bytes received)",
                           h.num_bytes, (unsigned long long)ev.offset);
                ev.offset = 0;
                ev.phase = PTPEVENTPHASE_Completed;
            } else if (h.num_bytes == ev.offset) {
                trace_header("EVT", h);
                if (h.id != EVENT_TRANSACTION_ID)
                    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB event transaction id mismatch: %u (expected 0xffffffff)",
                               h.id);
                usbtransport_read_event(obj, ev.buffer);
                ev.offset = 0;
                ev.phase = PTPEVENTPHASE_Completed;
            }
        }
        if (!ev.is_stopping)
            event_submit(obj);
        return;
    }
    if (transfer->status != LIBUSB_TRANSFER_CANCELLED)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB transfer event failed: %d %s (%s)", int(transfer->status),
                   libusb_error_name(int(transfer->status)), libusb_strerror(int(transfer->status)));
    ev.phase = PTPEVENTPHASE_Failed;
}

void event_submit(usbtransport_t& obj)
{
    usbeventtransfer_t& ev = obj.event;
    const uint16_t packet = packet_size(obj.endpoint_event);
    if (ev.phase != PTPEVENTPHASE_Pending) {
        ev.offset = 0;
        ev.phase = PTPEVENTPHASE_Pending;
        mtpbuffer_reset_raw(ev.buffer, packet);
    }
    uint8_t* p = nullptr;
    if (!mtpbuffer_reserve(ev.buffer, packet, &p)) {
        ev.phase = PTPEVENTPHASE_Failed;
        return;
    }
    libusb_fill_interrupt_transfer(ev.handle, obj.handle, obj.endpoint_event->bEndpointAddress, p, packet, event_done,
                                   &ev, 0);
    const int rc = usbapi().submit_transfer(ev.handle);
    if (rc < 0) {
        usb_log_error("failed to submit USB event transfer", rc);
        ev.phase = PTPEVENTPHASE_Failed;
        mtpbuffer_commit(ev.buffer, 0);
        if (is_gone(rc))
            mark_lost(obj);
        return;
    }
    if (tracing())
        log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "scheduled USB event transfer from offset: %zu", size_t(ev.offset));
    ev.is_pending = true;
}

void event_start(usbtransport_t& obj)
{
    usbeventtransfer_t& ev = obj.event;
    if (ev.is_pending || !obj.handle)
        return;
    if (!ev.handle) {
        ev.handle = usbapi().alloc_transfer(0);
        if (!ev.handle) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to allocate USB event transfer");
            return;
        }
    }
    event_submit(obj);
}

void free_abandoned_buffer(void* owner)
{
    auto* buffer = static_cast<mtpbuffer_t*>(owner);
    buffer->ptr = nullptr;  // the abandoned reservation ends with its transfer
    mtpbuffer_free(*buffer);
    delete buffer;
}

void event_stop(usbtransport_t& obj)
{
    usbeventtransfer_t& ev = obj.event;
    ev.is_stopping = true;
    if (ev.is_pending) {
        const int rc = usbapi().cancel_transfer(ev.handle);
        if (rc < 0 && rc != LIBUSB_ERROR_NOT_FOUND)
            usb_log_error("failed to cancel USB event transfer", rc);
        const int64_t end = time_ticks() + time_to_ticks(STOP_WAIT_MS, TIMEUNIT_Milliseconds);
        while (ev.is_pending && time_ticks() < end) {
            const int hrc = usbdriver_handle_events(obj.ctx, nullptr);
            if (hrc < 0)
                usb_log_error("USB event handling failed", hrc);
            if (ev.is_pending)
                time_sleep(RETRY_MS, TIMEUNIT_Milliseconds);
        }
    }
    if (ev.is_pending) {
        // libusb still owns the transfer and writes into the buffer when it completes: both go to the
        // driver, which frees them at that completion or when it closes.
        auto* owner = new (std::nothrow) mtpbuffer_t(ev.buffer);
        if (owner) {
            usbdriver_adopt_transfer(ev.handle, owner, free_abandoned_buffer);
            mtpbuffer_init(ev.buffer);
        }
        ev.handle = nullptr;
        ev.is_pending = false;
    } else if (ev.handle) {
        usbapi().free_transfer(ev.handle);
        ev.handle = nullptr;
    }
    ev.phase = PTPEVENTPHASE_None;
    ev.offset = 0;
    ev.is_stopping = false;
}

// --- Containers -------------------------------------------------------------------------------------

uint16_t usbtransport_write_container(usbtransport_t& obj, mtpbuffer_t& buffer, unsigned timeout_ms, int32_t latch)
{
    mtpheader_t* h = mtpbuffer_header(buffer);
    trace_header("OUT", *h);
    int64_t released_at = -1;
    qx::LatchPriority priority(latch >= 0);
    if (latch >= 0) {
        if (!qx::TransportContext().waitLatch(latch))
            return MTPRESPONSE_LatchCancelled;
        released_at = time_ticks();
    }
    const int length = int(std::min<uint64_t>(h->num_bytes, INT32_MAX));
    int sent = 0;
    int rc = LIBUSB_ERROR_TIMEOUT;
    for (int attempt = 0; attempt < WRITE_ATTEMPTS; ++attempt) {
        if (attempt > 0)
            time_sleep(RETRY_MS, TIMEUNIT_Milliseconds);
        sent = 0;
        rc = usbapi().bulk_transfer(obj.handle, obj.endpoint_out->bEndpointAddress, reinterpret_cast<uint8_t*>(h),
                                    length, &sent, timeout_ms);
        trace_transfer("OUT", sent, rc);
        // A time-out after part of the container went out cannot be mended by sending it again.
        if (rc != LIBUSB_ERROR_TIMEOUT || sent != 0)
            break;
    }
    priority.restore();
    if (released_at >= 0) {
        std::this_thread::yield();
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "latch released at %lld us",
                   (long long)time_from_ticks(released_at, TIMEUNIT_Microseconds));
    }
    if (is_gone(rc))
        mark_lost(obj);
    if (rc < 0) {
        usb_log_error("failed to write USB endpoint", rc);
        return MTPRESPONSE_GeneralError;
    }
    if (uint64_t(sent) != h->num_bytes) {  // also a container too long for one transfer
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB transfer write size mismatch: %d (expected %u) bytes", sent,
                   h->num_bytes);
        return MTPRESPONSE_GeneralError;
    }
    return MTPRESPONSE_OK;
}

// One bulk IN transfer into a fresh reservation of num_bytes after what arrived.
int read_into(usbtransport_t& obj, mtpbuffer_t& dst, uint64_t num_bytes, unsigned timeout_ms, int& got)
{
    got = 0;
    uint8_t* p = nullptr;
    if (!mtpbuffer_reserve(dst, num_bytes, &p))
        return LIBUSB_ERROR_NO_MEM;
    const int rc = usbapi().bulk_transfer(obj.handle, obj.endpoint_in->bEndpointAddress, p, int(num_bytes), &got,
                                          std::max(timeout_ms, 1u));
    got = std::clamp(got, 0, int(num_bytes));
    mtpbuffer_commit(dst, uint64_t(got));
    return rc;
}

bool read_header(usbtransport_t& obj, mtpbuffer_t& dst, unsigned timeout_ms, uint64_t& total)
{
    const uint16_t packet = packet_size(obj.endpoint_in);
    stopwatch_t watch;
    stopwatch_init(watch);
    stopwatch_start(watch, timeout_ms, TIMEUNIT_Milliseconds);
    int retries = 0;
    int got = 0;
    int rc = read_into(obj, dst, packet, timeout_ms, got);
    if (!(rc == LIBUSB_ERROR_TIMEOUT && got == 0))
        trace_transfer(" IN", got, rc);
    total = uint64_t(got);
    // Retries end with the call's time-out, whether or not part of the header came.
    while (total < HEADER_BYTES && is_retryable(rc) && stopwatch_update(watch)) {
        ++retries;
        time_sleep(RETRY_MS, TIMEUNIT_Milliseconds);
        const int64_t left = stopwatch_remaining(watch, TIMEUNIT_Milliseconds);
        rc = read_into(obj, dst, packet, unsigned(std::max<int64_t>(left, 1)), got);
        if (!(rc == LIBUSB_ERROR_TIMEOUT && got == 0))
            trace_transfer(" IN", got, rc);
        total += uint64_t(got);
    }
    const float elapsed = stopwatch_elapsed_f(watch, TIMEUNIT_Milliseconds);
    stopwatch_free(watch);
    if (total < HEADER_BYTES) {
        if (is_gone(rc))
            mark_lost(obj);
        if (rc < 0)
            usb_log_error("failed to read USB endpoint (header)", rc);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB transfer read size too small: %d (expected %u) bytes",
                   int(total), HEADER_BYTES);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB transfer failed after %.2fms and %d retries", double(elapsed),
                   retries);
        return false;
    }
    if (retries > 0)
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "USB transfer succeeded after %.2fms and %d retries",
                   double(elapsed), retries);
    return true;
}

bool read_data(usbtransport_t& obj, mtpbuffer_t& dst, uint64_t length, uint64_t total)
{
    const uint64_t packet = packet_size(obj.endpoint_in);
    while (total < length) {
        uint64_t step = obj.transfer_size == -1 ? length : obj.transfer_size == 0 ? packet : uint64_t(obj.transfer_size);
        const uint64_t remaining = length - total;
        uint64_t chunk = std::min({step, remaining, MAX_TRANSFER_BYTES});
        chunk = (chunk + packet - 1) / packet * packet;
        const uint64_t expected = std::min(chunk, remaining);
        uint64_t arrived = 0;
        int rc = LIBUSB_SUCCESS;
        for (int attempt = 0; attempt < DATA_ATTEMPTS; ++attempt) {
            if (attempt > 0)
                time_sleep(RETRY_MS, TIMEUNIT_Milliseconds);
            int got = 0;
            rc = read_into(obj, dst, chunk - arrived, DATA_TIMEOUT_MS, got);
            trace_transfer(" IN", got, rc);
            arrived += uint64_t(got);
            if (arrived >= expected)
                break;
            if (!is_retryable(rc)) {
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB data read size mismatch: %d (expected %d) bytes",
                           int(arrived), int(expected));
                break;
            }
        }
        total += arrived;
        if (is_gone(rc))
            mark_lost(obj);
        if (arrived < expected && rc < 0) {
            usb_log_error("failed to read USB endpoint (data)", rc);
            return false;
        }
        if (arrived == 0) {
            // Three empty answers in a row: the device is not sending, so the read cannot finish.
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB data read size mismatch: %d (expected %d) bytes", 0,
                       int(expected));
            return false;
        }
    }
    return true;
}

bool usbtransport_read_container(usbtransport_t& obj, mtpbuffer_t& dst, unsigned timeout_ms, uint32_t expected_id)
{
    mtpbuffer_reset_raw(dst, packet_size(obj.endpoint_in));
    uint64_t total = 0;
    if (!read_header(obj, dst, timeout_ms, total))
        return false;
    const mtpheader_t h = *mtpbuffer_header(dst);
    trace_header(" IN", h);
    if (h.num_bytes < HEADER_BYTES) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB transfer container length invalid: %u", h.num_bytes);
        return false;
    }
    if (h.id != expected_id) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB transfer transaction id mismatch: %u (expected %u)", h.id,
                   expected_id);
        return false;
    }
    if (h.container < MTPCONTAINER_Data || h.container > MTPCONTAINER_Event) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB transfer container type invalid: %u", unsigned(h.container));
        return false;
    }
    return read_data(obj, dst, h.num_bytes, total);
}

uint16_t usbtransport_read_response(usbtransport_t& obj, uint8_t protocol, uint16_t op_code, uint32_t id, mtpparams_t* response)
{
    CodeText names;
    if (!usbtransport_read_container(obj, obj.command, DATA_TIMEOUT_MS, id)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB response %u: %s", id,
                   names.operation(protocol, op_code));
        return MTPRESPONSE_GeneralError;
    }
    const mtpheader_t h = *mtpbuffer_header(obj.command);
    if (h.container != MTPCONTAINER_Response) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB response %u (container %u): %s", id,
                   unsigned(h.container), names.operation(protocol, op_code));
        return RC_InvalidContainer;
    }
    if (h.num_bytes <= HEADER_BYTES)
        return h.op_code;
    uint32_t count = (h.num_bytes - HEADER_BYTES) / 4;
    if (count > MTPPARAMS_MAX)
        count = MTPPARAMS_MAX;  // a camera's surplus parameters are not ours to keep
    if (response) {
        uint64_t pos = 0;
        uint32_t n = 0;
        while (n < count && mtpbuffer_read_u32(obj.command, pos, response->values[n]))
            ++n;
        response->count = n;
    }
    return h.op_code;
}

uint16_t write_command(usbtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params, uint32_t id,
                       int32_t latch)
{
    mtpbuffer_reset(obj.command);
    const uint32_t count = params ? std::min(params->count, MTPPARAMS_MAX) : 0;
    for (uint32_t i = 0; i < count; ++i)
        mtpbuffer_write_u32(obj.command, params->values[i]);
    mtpbuffer_write_header(obj.command, MTPCONTAINER_Command, op_code, id);
    if (!mtpbuffer_header(obj.command))
        return MTPRESPONSE_GeneralError;  // no memory for the container
    const uint16_t rc = usbtransport_write_container(obj, obj.command, COMMAND_TIMEOUT_MS, latch);
    if (rc != MTPRESPONSE_OK && rc != MTPRESPONSE_LatchCancelled) {
        CodeText names;
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to write USB command %u: %s", id,
                   names.operation(protocol, op_code));
    }
    return rc;
}

int32_t take_latch(usbtransport_t& obj)
{
    const int32_t latch = obj.latch_index;
    obj.latch_index = -1;
    return latch;
}

uint16_t usbtransport_open_session(usbtransport_t& obj)
{
    obj.session_id = 1;
    obj.next_transaction_id = 1;
    obj.flags.store(0);
    obj.latch_index = -1;
    const mtpparams_t open{1, {1}};
    mtpparams_t response{};
    uint32_t id = 0;
    uint16_t rc = usbtransport_execute(obj, obj.protocol, OP_OpenSession, &open, &response, &id);
    CodeText names;
    if (rc == RC_SessionAlreadyOpen) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB session already open, forcing close/reopen");
        const mtpparams_t none{};
        const uint16_t closed = usbtransport_execute(obj, obj.protocol, OP_CloseSession, &none, &response, &id);
        if (closed != MTPRESPONSE_OK)
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed to close USB session: %s",
                       names.response(obj.protocol, closed));
        else
            rc = usbtransport_execute(obj, obj.protocol, OP_OpenSession, &open, &response, &id);
    }
    if (rc != MTPRESPONSE_OK)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to open USB session: %s", names.response(obj.protocol, rc));
    return rc;
}

bool usbtransport_connect(usbtransport_t& obj, const transportinfo_t& port)
{
    bind_settings(obj);
    libusb_device* device = usbdriver_find_device(obj, port, &obj.descriptor, &obj.config, &obj.interface,
                                                  &obj.endpoint_in, &obj.endpoint_out, &obj.endpoint_event);
    if (!device) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed to find USB camera device");
        clear_record(obj);
        return false;
    }
    libusb_device_handle* handle = nullptr;
    int rc = usbapi().open(device, &handle);
    usbapi().unref_device(device);
    if (rc < 0 || !handle) {
        usb_log_error("failed to open USB device", rc);
        clear_record(obj);
        return false;
    }
    obj.handle = handle;
    if (usbapi().has_capability(LIBUSB_CAP_SUPPORTS_DETACH_KERNEL_DRIVER)) {
        rc = usbapi().set_auto_detach_kernel_driver(handle, 1);
        if (rc < 0)
            usb_log_error("failed to enable USB auto driver detach", rc);
    }
    int active = -1;
    rc = usbapi().get_configuration(handle, &active);
    if (rc < 0) {
        usb_log_error("failed to get USB configuration", rc);
    } else if (active != obj.config->bConfigurationValue) {
        rc = usbapi().set_configuration(handle, obj.config->bConfigurationValue);
        if (rc < 0)
            usb_log_error("failed to set USB configuration", rc);
    }
    rc = usbapi().claim_interface(handle, obj.interface->bInterfaceNumber);
    if (rc < 0) {
        usb_log_error("failed to claim USB interface", rc);
        usbapi().close(handle);
        clear_record(obj);
        return false;
    }
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera,
               "opened USB transport for device:\nconfig: %d\niface:  %d\nendpoint[ IN]: addr=%d maxpacket=%d\n"
               "endpoint[OUT]: addr=%d maxpacket=%d\nendpoint[EVT]: addr=%d maxpacket=%d",
               int(obj.config->bConfigurationValue), int(obj.interface->bInterfaceNumber),
               int(obj.endpoint_in->bEndpointAddress), int(obj.endpoint_in->wMaxPacketSize),
               int(obj.endpoint_out->bEndpointAddress), int(obj.endpoint_out->wMaxPacketSize),
               int(obj.endpoint_event->bEndpointAddress), int(obj.endpoint_event->wMaxPacketSize));
    event_start(obj);
    return true;
}

// Undoes a connect whose session failed; with reset the device is reset first and waited for.
void tear_down(usbtransport_t& obj, bool reset)
{
    event_stop(obj);
    array_clear(obj.events);
    const int rc = usbapi().release_interface(obj.handle, obj.interface->bInterfaceNumber);
    if (rc < 0)
        usb_log_error("failed to release USB interface", rc);
    if (reset)
        usbdriver_reset_device(obj.ctx, obj.handle);
    usbapi().close(obj.handle);
    clear_record(obj);
}

}  // namespace

void usbtransport_init(usbtransport_t& obj)
{
    obj.ctx = nullptr;
    obj.handle = nullptr;
    obj.descriptor = libusb_device_descriptor{};
    obj.config = nullptr;
    obj.interface = nullptr;
    obj.endpoint_in = obj.endpoint_out = obj.endpoint_event = nullptr;
    obj.session_id = 0;
    obj.next_transaction_id = 0;
    obj.flags.store(0);
    obj.latch_index = -1;
    obj.transfer_size_key = nullptr;
    obj.async_transfers_key = nullptr;
    obj.transfer_size = USBTRANSPORT_DEFAULT_TRANSFER_SIZE;
    obj.async_transfers = USBTRANSPORT_DEFAULT_ASYNC_TRANSFERS;
    obj.protocol.store(0, std::memory_order_relaxed);
    mtpbuffer_init(obj.command);
    array_init(obj.events);
    obj.event.transport = &obj;
    obj.event.handle = nullptr;
    obj.event.is_pending = false;
    obj.event.is_stopping = false;
    obj.event.phase = PTPEVENTPHASE_None;
    obj.event.offset = 0;
    mtpbuffer_init(obj.event.buffer);
}

void usbtransport_free(usbtransport_t& obj)
{
    qx_ASSERT(obj.handle == nullptr);
    delete obj.transfer_size_key;
    delete obj.async_transfers_key;
    obj.transfer_size_key = nullptr;
    obj.async_transfers_key = nullptr;
    mtpbuffer_free(obj.command);
    mtpbuffer_free(obj.event.buffer);
    array_free(obj.events);
}

bool usbtransport_open(usbtransport_t& obj, const transportinfo_t& port)
{
    qx_ASSERT(obj.handle == nullptr);
    if (obj.handle)
        return false;
    if (!usbtransport_connect(obj, port))
        return false;
    if (usbtransport_open_session(obj) == MTPRESPONSE_OK)
        return true;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "USB session in bad state, forcing reset");
    tear_down(obj, true);
    if (!usbtransport_connect(obj, port))
        return false;
    if (usbtransport_open_session(obj) == MTPRESPONSE_OK)
        return true;
    tear_down(obj, false);
    return false;
}

void usbtransport_close(usbtransport_t& obj, bool lost_or_hung)
{
    if (obj.handle) {
        if (obj.event.is_pending)
            usbapi().cancel_transfer(obj.event.handle);
        // A device a transfer already found gone gets no CloseSession either.
        if (lost_or_hung || (obj.flags.load() & USBTRANSPORT_Lost)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "skipping USB close session due to lost/hung handle");
        } else {
            const mtpparams_t none{};
            mtpparams_t response{};
            uint32_t id = 0;
            obj.latch_index = -1;
            usbtransport_execute(obj, obj.protocol, OP_CloseSession, &none, &response, &id);
        }
        event_stop(obj);
        array_clear(obj.events);
        const int rc = usbapi().release_interface(obj.handle, obj.interface->bInterfaceNumber);
        if (rc < 0)
            usb_log_error("failed to release USB interface", rc);
        usbapi().close(obj.handle);
    }
    clear_record(obj);
}

void usbtransport_set_latch(usbtransport_t& obj, int32_t latch_index)
{
    obj.latch_index = latch_index;
}

uint32_t usbtransport_next_transaction_id(usbtransport_t& obj)
{
    uint32_t id = obj.next_transaction_id;
    if (id == 0 || id == 0xFFFFFFFF)
        id = 1;
    obj.next_transaction_id = id + 1;
    return id;
}

uint16_t usbtransport_execute(usbtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                              mtpparams_t* response, uint32_t* transaction_id)
{
    obj.protocol.store(protocol, std::memory_order_relaxed);
    const uint32_t id = op_code == OP_OpenSession ? 0 : usbtransport_next_transaction_id(obj);
    if (transaction_id)
        *transaction_id = id;
    const int32_t latch = take_latch(obj);
    if (!obj.handle)
        return MTPRESPONSE_GeneralError;
    const uint16_t rc = write_command(obj, protocol, op_code, params, id, latch);
    return rc == MTPRESPONSE_OK ? usbtransport_read_response(obj, protocol, op_code, id, response) : rc;
}

uint16_t usbtransport_read(usbtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                           mtpparams_t* response, uint32_t* transaction_id, mtpbuffer_t* buffer)
{
    obj.protocol.store(protocol, std::memory_order_relaxed);
    const uint32_t id = usbtransport_next_transaction_id(obj);
    if (transaction_id)
        *transaction_id = id;
    obj.latch_index = -1;  // a download never waits on a trigger
    if (!obj.handle || !buffer)
        return MTPRESPONSE_GeneralError;
    const uint16_t rc = write_command(obj, protocol, op_code, params, id, -1);
    if (rc != MTPRESPONSE_OK)
        return rc;
    CodeText names;
    if (!usbtransport_read_container(obj, *buffer, DATA_TIMEOUT_MS, id)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB data %u: %s", id,
                   names.operation(protocol, op_code));
        return MTPRESPONSE_GeneralError;
    }
    const mtpheader_t h = *mtpbuffer_header(*buffer);
    if (h.container != MTPCONTAINER_Data) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB data %u (container %u): %s", id,
                   unsigned(h.container), names.operation(protocol, op_code));
        return RC_InvalidContainer;
    }
    if (h.op_code != op_code) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to read USB data %u (op code %u): %s", id,
                   unsigned(h.op_code), names.operation(protocol, op_code));
        return MTPRESPONSE_GeneralError;
    }
    return usbtransport_read_response(obj, protocol, op_code, id, response);
}

uint16_t usbtransport_write(usbtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                            mtpparams_t* response, uint32_t* transaction_id, mtpbuffer_t* buffer)
{
    obj.protocol.store(protocol, std::memory_order_relaxed);
    const uint32_t id = usbtransport_next_transaction_id(obj);
    if (transaction_id)
        *transaction_id = id;
    const int32_t latch = take_latch(obj);
    if (!obj.handle || !buffer)
        return MTPRESPONSE_GeneralError;
    // The latch guards the command: a cancelled, aborted or timed-out wait sends nothing at all, so no
    // camera acts on a data phase that was never meant to fire.
    uint16_t rc = write_command(obj, protocol, op_code, params, id, latch);
    if (rc != MTPRESPONSE_OK)
        return rc;
    if (!mtpbuffer_header(*buffer))
        mtpbuffer_reset(*buffer);  // an empty data phase
    mtpbuffer_write_header(*buffer, MTPCONTAINER_Data, op_code, id);
    rc = mtpbuffer_header(*buffer) ? usbtransport_write_container(obj, *buffer, DATA_TIMEOUT_MS, -1)
                                   : uint16_t(MTPRESPONSE_GeneralError);
    if (rc != MTPRESPONSE_OK) {
        CodeText names;
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to write USB data %u: %s", id,
                   names.operation(protocol, op_code));
        return rc;
    }
    return usbtransport_read_response(obj, protocol, op_code, id, response);
}

uint32_t usbtransport_poll(usbtransport_t& obj, array_t<mtpevent_t>& queue)
{
    if ((obj.transfer_size_key && obj.transfer_size_key->isChanged()) ||
        (obj.async_transfers_key && obj.async_transfers_key->isChanged()))
        read_settings(obj);
    const uint32_t flags = obj.flags.load();
    if (flags & USBTRANSPORT_Lost)
        return flags;
    for (uint64_t i = 0; i < array_size(obj.events); ++i)
        array_push(queue, *array_get(obj.events, i));
    array_clear(obj.events);
    event_start(obj);
    return flags;
}
