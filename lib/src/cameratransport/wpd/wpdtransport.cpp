// The portable-device transport: PTP transactions as MTP-extension commands, and the device's events.
// Transaction shape: a begin command (12 without data, 13 with data to read, 14 with data to write),
// for data the read-data (15) or write-data (16) commands of one transfer context, then its end (17).
// The results of every command come from the device: each value is fetched through a checked getter,
// a read keeps at most what it asked for and what actually arrived, and every data loop ends after
// its transfer or at most three counted failures.
#include "qx/cameratransport/wpdtransport.h"

#include "qx/cameratransport/transport.h"
#include "qx/cameratransport/transportcontext.h"
#include "qx/cameratransport/wpddriver.h"
#include "qx/core/log.h"
#include "qx/core/time.h"
#include "qx/mtp/mtpnames.h"

#include <algorithm>
#include <cstdio>
#include <new>
#include <thread>

using namespace qx;

namespace qx {

// The event sink registered with the device. Its own lock orders a late event against close: once
// detach returned, no event reaches the transport any more.
class WPDDeviceCallback : public WpdEventSink {
public:
    explicit WPDDeviceCallback(wpdtransport_t* transport) : m_transport(transport) {}
    void onEvent(const wpdevent_t& event) override
    {
        std::lock_guard<std::mutex> guard(m_lock);
        if (!m_transport)
            return;
        std::lock_guard<std::mutex> queue(m_transport->mutex);
        try {
            m_transport->events.push_back(event);
        } catch (const std::bad_alloc&) {
            // dropped: an event is not worth failing the layer's thread for
        }
    }
    void detach()
    {
        std::lock_guard<std::mutex> guard(m_lock);
        m_transport = nullptr;
    }

private:
    std::mutex m_lock;
    wpdtransport_t* m_transport;
};

}  // namespace qx

namespace {

constexpr uint16_t RC_OK = 0x2001;
constexpr uint16_t RC_GeneralError = 0x2002;
constexpr uint16_t RC_LatchCancelled = 0x0001;
constexpr int MAX_READ_FAILURES = 3;
constexpr int MAX_WRITE_FAILURES = 2;

// One step's check: logs "<step> (<phase>)" with the code; keep stores the code in last_error (data
// loop failures do not).
bool failed(wpdtransport_t& obj, int32_t rc, const char* step, const char* phase, bool keep = true)
{
    if (rc == WPDRESULT_OK)
        return false;
    char text[160];
    snprintf(text, sizeof(text), "%s (%s)", step, phase);
    com_check(rc, text);
    if (keep)
        obj.last_error = rc;
    return true;
}

// A begin command: category, command id, operation code, for a write the total size, the parameters.
bool build(wpdtransport_t& obj, wpdvalues_t& cmd, uint32_t command_id, uint16_t op_code, const mtpparams_t* params,
           const char* phase, const uint64_t* total)
{
    wpdvariant_t list;
    list.type = WPDVT_Object;
    const uint32_t count = params ? std::min(params->count, MTPPARAMS_MAX) : 0;
    for (uint32_t i = 0; i < count; ++i) {
        int32_t rc = WPDRESULT_OK;
        try {
            list.items.push_back(wpdvariant_unsigned(WPDVT_UI4, params->values[i]));
        } catch (const std::bad_alloc&) {
            rc = WPDRESULT_OutOfMemory;
        }
        if (failed(obj, rc, "failed to add PTP command parameter", phase))
            return false;
    }
    if (failed(obj, wpdvalues_set_guid(cmd, WPD_PROPERTY_COMMON_COMMAND_CATEGORY, WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS),
               "failed to set WPD command category", phase) ||
        failed(obj, wpdvalues_set_u32(cmd, WPD_PROPERTY_COMMON_COMMAND_ID, command_id), "failed to set WPD command id",
               phase) ||
        failed(obj, wpdvalues_set_u32(cmd, WPD_PROPERTY_MTP_EXT_OPERATION_CODE, op_code),
               "failed to set PTP command code", phase))
        return false;
    if (total && failed(obj, wpdvalues_set_u64(cmd, WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, *total),
                        "failed to set PTP transfer data size", phase))
        return false;
    return !failed(obj, wpdvalues_set(cmd, WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS, std::move(list)),
                   "failed to set PTP command parameters", phase);
}

// A data or end command of the transfer context.
bool control(wpdtransport_t& obj, wpdvalues_t& cmd, uint32_t command_id, const std::string& context,
             const char* phase, bool keep)
{
    wpdvalues_clear(cmd);
    return !failed(obj, wpdvalues_set_guid(cmd, WPD_PROPERTY_COMMON_COMMAND_CATEGORY, WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS),
                   "failed to set WPD command category", phase, keep) &&
           !failed(obj, wpdvalues_set_u32(cmd, WPD_PROPERTY_COMMON_COMMAND_ID, command_id),
                   "failed to set WPD command id", phase, keep) &&
           !failed(obj, wpdvalues_set_string(cmd, WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, context),
                   "failed to set PTP command context", phase, keep);
}

// Sends and checks the device side's result of the command.
bool send(wpdtransport_t& obj, const wpdvalues_t& cmd, wpdvalues_t& results, const char* phase, bool keep)
{
    wpdvalues_clear(results);
    if (failed(obj, obj.device->sendCommand(cmd, results), "failed to send PTP command to device", phase, keep))
        return false;
    int32_t result = WPDRESULT_OK;
    if (failed(obj, wpdvalues_get_error(results, WPD_PROPERTY_COMMON_HRESULT, result), "failed to get PTP command result",
               phase, keep))
        return false;
    return !failed(obj, result, "PTP command failed", phase, keep);
}

// The camera's response code and parameters from the last results.
uint16_t finish(wpdtransport_t& obj, const wpdvalues_t& results, mtpparams_t* response, const char* phase)
{
    uint32_t code = 0;
    if (failed(obj, wpdvalues_get_u32(results, WPD_PROPERTY_MTP_EXT_RESPONSE_CODE, code), "failed to get PTP response code",
               phase))
        return RC_GeneralError;
    const std::vector<wpdvariant_t>* list = nullptr;
    if (failed(obj, wpdvalues_get_collection(results, WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS, list),
               "failed to get PTP response params", "execute"))
        return RC_GeneralError;
    if (response && !list->empty()) {
        // A device may list more than a response container can carry; the first eight count.
        const uint32_t n = uint32_t(std::min<size_t>(list->size(), MTPPARAMS_MAX));
        response->count = n;
        for (uint32_t i = 0; i < n; ++i)
            response->values[i] = wpd_propvariant_to_u32((*list)[i]);
    }
    return uint16_t(code);
}

const char* operation_text(uint8_t protocol, uint16_t op_code, mtpcodetext_t& scratch)
{
    return mtpspec_code_text(mtpspec_operation_name(protocol, op_code), op_code, &scratch);
}

// Waits on the pending latch; false when it was cancelled. released gets the release time.
bool wait_latch(int32_t latch, int64_t& released)
{
    released = -1;
    if (latch < 0)
        return true;
    if (!TransportContext().waitLatch(latch))
        return false;
    released = time_ticks();
    return true;
}

// Logged after the send, so the log's lock never holds up a release that fires many cameras at once.
void log_released(int64_t released)
{
    if (released < 0)
        return;
    std::this_thread::yield();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "latch released at %lld us",
               (long long)time_from_ticks(released, TIMEUNIT_Microseconds));
}

// The data phase of a read; failures stop it without touching last_error.
void read_data(wpdtransport_t& obj, uint8_t protocol, uint16_t op_code, const std::string& context, uint64_t total,
               mtpbuffer_t& buffer, wpdvalues_t& cmd, wpdvalues_t& results)
{
    const char* phase = "read loop";
    uint64_t done = 0;
    int failures = 0;
    int chunks = 0;
    while (done < total) {
        const uint32_t chunk = wpd_read_chunk(total, done);
        if (!control(obj, cmd, WPDCOMMAND_ReadData, context, phase, false) ||
            failed(obj, wpdvalues_set_u32(cmd, WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ, chunk),
                   "failed to set PTP num bytes to read", phase, false))
            return;
        if (!send(obj, cmd, results, phase, false)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "PTP read failed on chunk %d of %zu bytes (offset %zu, chunk size %zu)",
                       chunks, size_t(total), size_t(done), size_t(chunk));
            return;
        }
        uint32_t num_read = 0;
        const std::vector<uint8_t>* data = nullptr;
        if (failed(obj, wpdvalues_get_u32(results, WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ, num_read),
                   "failed to get PTP num bytes read", phase, false) ||
            failed(obj, wpdvalues_get_bytes(results, WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, data),
                   "failed to get WPD transfer buffer results", phase, false))
            return;
        if (num_read != chunk) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "PTP transfer read size mismatch: %u (expected %u)", num_read,
                       chunk);
            ++failures;
        }
        if (data->size() != num_read) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "WPD transfer data size mismatch: %u (expected %u)",
                       unsigned(data->size()), num_read);
            ++failures;
        }
        if (data->empty()) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "WPD transfer data is invalid");
            return;
        }
        // Only bytes that arrived, and never more than this chunk asked for: a device announcing more
        // than it sends, or sending more than asked, cannot push the transfer past its total.
        const uint64_t n = std::min<uint64_t>({uint64_t(num_read), uint64_t(data->size()), uint64_t(chunk)});
        if (!mtpbuffer_write_bytes(buffer, data->data(), n)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "WPD transfer data is invalid");
            return;
        }
        done += n;
        ++chunks;
        if (failures >= MAX_READ_FAILURES) {
            mtpcodetext_t scratch;
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "interrupted WPD transfer due to %d read failures: %s", failures,
                       operation_text(protocol, op_code, scratch));
            return;
        }
    }
}

// The data phase of a write; failures stop it without touching last_error.
void write_data(wpdtransport_t& obj, uint8_t protocol, uint16_t op_code, const std::string& context,
                const uint8_t* payload, uint64_t total, wpdvalues_t& cmd, wpdvalues_t& results)
{
    const char* phase = "write loop";
    uint64_t done = 0;
    int failures = 0;
    while (done < total) {
        const uint32_t ask = wpd_read_chunk(total, done);
        int32_t rc = WPDRESULT_OK;
        if (!control(obj, cmd, WPDCOMMAND_WriteData, context, phase, false) ||
            failed(obj, wpdvalues_set_u32(cmd, WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_WRITE, ask),
                   "failed to set PTP num bytes to write", phase, false))
            return;
        try {
            rc = wpdvalues_set(cmd, WPD_PROPERTY_MTP_EXT_TRANSFER_DATA, wpdvariant_bytes(payload + done, ask));
        } catch (const std::bad_alloc&) {
            rc = WPDRESULT_OutOfMemory;
        }
        if (failed(obj, rc, "failed to set PTP transfer buffer", phase, false) || !send(obj, cmd, results, phase, false))
            return;
        uint32_t written = 0;
        if (failed(obj, wpdvalues_get_u32(results, WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN, written),
                   "failed to get PTP num bytes written", phase, false))
            return;
        if (written != ask) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "PTP transfer write size mismatch: %u (expected %u)", written,
                       ask);
            if (++failures > MAX_WRITE_FAILURES) {
                mtpcodetext_t scratch;
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "interrupted WPD transfer due to %d write failures: %s",
                           failures, operation_text(protocol, op_code, scratch));
                return;
            }
        }
        done += std::min(written, ask);
    }
}

// Reads the object id's handle: the text after its first character, 1 to 8 hexadecimal digits.
bool object_handle(const std::string& id, uint32_t& out)
{
    if (id.size() < 2 || id.size() > 9)
        return false;
    uint32_t value = 0;
    for (size_t i = 1; i < id.size(); ++i) {
        const char c = id[i];
        const int d = c >= '0' && c <= '9' ? c - '0' : c >= 'a' && c <= 'f' ? c - 'a' + 10 : c >= 'A' && c <= 'F' ? c - 'A' + 10 : -1;
        if (d < 0)
            return false;
        value = value << 4 | uint32_t(d);
    }
    out = value;
    return true;
}

}  // namespace

uint32_t wpd_read_chunk(uint64_t total, uint64_t done)
{
    const uint64_t remaining = done < total ? total - done : 0;
    return uint32_t(std::min<uint64_t>(remaining, 0xFFFFFFFFu));
}

WpdEventResult wpd_event_to_mtp(const wpdevent_t& event, mtpevent_t& out)
{
    switch (event.kind) {
    case WPDEVENT_DeviceRemoved:
        return WPDEVENTRESULT_DeviceRemoved;
    case WPDEVENT_ObjectAdded: {
        if (event.content_type != WPDCONTENT_Image && event.content_type != WPDCONTENT_Video &&
            event.content_type != WPDCONTENT_Audio)
            return WPDEVENTRESULT_Ignored;
        if (event.object_id.size() < 2)
            return WPDEVENTRESULT_Ignored;
        uint32_t handle = 0;
        if (!object_handle(event.object_id, handle)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "WPD object id without a handle: %s", event.object_id.c_str());
            return WPDEVENTRESULT_Ignored;
        }
        out = mtpevent_t{0x4002, handle};
        return WPDEVENTRESULT_Event;
    }
    case WPDEVENT_ObjectRemoved:
        if (event.category != WPDCATEGORY_Storage)
            return WPDEVENTRESULT_Ignored;
        out = mtpevent_t{0x4005, 0};
        return WPDEVENTRESULT_Event;
    case WPDEVENT_Vendor:
        switch (event.code) {
        case 0x400D:
            out = mtpevent_t{0x400D, 0};
            return WPDEVENTRESULT_Event;
        case 0xC201:
        case 0xC202:
        case 0xC203:
        case 0xC204:
        case 0xC206:
            out = mtpevent_t{event.code, event.params.empty() ? 0u : event.params[0]};
            return WPDEVENTRESULT_Event;
        default:
            return WPDEVENTRESULT_Ignored;
        }
    }
    return WPDEVENTRESULT_Ignored;
}

const char* wpd_event_name(const wpdevent_t& event)
{
    switch (event.kind) {
    case WPDEVENT_DeviceRemoved:
        return "EVENT_DEVICE_REMOVED";
    case WPDEVENT_ObjectAdded:
        return "EVENT_OBJECT_ADDED";
    case WPDEVENT_ObjectRemoved:
        return "EVENT_OBJECT_REMOVED";
    default:
        return wpd_guid_name(wpd_vendor_event_guid(event.code));
    }
}

void wpdtransport_init(wpdtransport_t& obj)
{
    obj.device.reset();
    obj.cookie.clear();
    obj.callback.reset();
    obj.last_error = 0;
    obj.events.clear();
    obj.latch_index = -1;
}

void wpdtransport_free(wpdtransport_t& obj)
{
    qx_ASSERT(obj.device == nullptr);
    std::lock_guard<std::mutex> guard(obj.mutex);
    qx_ASSERT(obj.events.empty());
    obj.events.clear();
}

bool wpdtransport_open(wpdtransport_t& obj, const transportinfo_t& port)
{
    wpddriver_t* driver = static_cast<wpddriver_t*>(port.handle);
    qx_ASSERT(driver != nullptr);
    if (!driver || !driver->manager)
        return false;
    const std::string id(string_cstr(&port.id), size_t(port.id.length));
    std::unique_ptr<WpdDevice> device;
    if (com_check(driver->manager->openDevice(id, driver->clientinfo, device), "failed to open WPD device") || !device)
        return false;
    obj.device = std::move(device);
    obj.last_error = 0;
    obj.latch_index = -1;
    try {
        obj.callback = std::make_shared<WPDDeviceCallback>(&obj);
    } catch (const std::bad_alloc&) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to create WPD callback object");
        return true;
    }
    // Without events the camera still works through its polls; the registration is not required.
    std::string cookie;
    if (!com_check(obj.device->advise(obj.callback, cookie), "failed to register WPD device"))
        obj.cookie = std::move(cookie);
    return true;
}

void wpdtransport_close(wpdtransport_t& obj, bool lost)
{
    if (!obj.device)
        return;
    if (!obj.cookie.empty()) {
        // A hung handle may block in any call; only the local state is released then.
        if (lost || wpd_has_hung(obj.last_error)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "skipping WPD device clean up due to lost/hung handle (error %x)",
                       unsigned(obj.last_error));
        } else {
            if (obj.last_error != 0)
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "unregistering WPD device with outstanding error: %x",
                           unsigned(obj.last_error));
            com_check(obj.device->unadvise(obj.cookie), "failed to unregister WPD device");
        }
    }
    obj.cookie.clear();
    if (obj.callback)
        obj.callback->detach();
    obj.callback.reset();
    {
        std::lock_guard<std::mutex> guard(obj.mutex);
        obj.events.clear();
    }
    com_check(obj.device->close(), "failed to close WPD device");
    obj.device.reset();
    obj.last_error = 0;
    obj.latch_index = -1;
}

void wpdtransport_set_latch(wpdtransport_t& obj, int32_t latch_index)
{
    obj.latch_index = latch_index;
}

uint16_t wpdtransport_execute(wpdtransport_t& obj, uint8_t, uint16_t op_code, const mtpparams_t* params,
                              mtpparams_t* response, uint32_t* transaction_id)
{
    if (transaction_id)
        *transaction_id = 0;
    const int32_t latch = obj.latch_index;
    obj.latch_index = -1;
    if (!obj.device)
        return RC_GeneralError;
    const char* phase = "execute";
    wpdvalues_t cmd;
    wpdvalues_t results;
    if (!build(obj, cmd, WPDCOMMAND_ExecuteWithoutData, op_code, params, phase, nullptr))
        return RC_GeneralError;
    int64_t released;
    if (!wait_latch(latch, released))
        return RC_LatchCancelled;
    const bool sent = send(obj, cmd, results, phase, true);
    log_released(released);
    return sent ? finish(obj, results, response, phase) : RC_GeneralError;
}

uint16_t wpdtransport_read(wpdtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                           mtpparams_t* response, uint32_t* transaction_id, mtpbuffer_t* buffer)
{
    if (transaction_id)
        *transaction_id = 0;
    obj.latch_index = -1;  // a read never waits on a latch
    if (!obj.device || !buffer)
        return RC_GeneralError;
    wpdvalues_t cmd;
    wpdvalues_t results;
    if (!build(obj, cmd, WPDCOMMAND_ExecuteWithDataToRead, op_code, params, "read begin", nullptr) ||
        !send(obj, cmd, results, "read begin", true))
        return RC_GeneralError;
    std::string context;
    if (failed(obj, wpdvalues_get_string(results, WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, context),
               "failed to get PTP transfer context", "read begin"))
        return RC_GeneralError;
    uint64_t total = 0;
    const bool sized = !failed(obj, wpdvalues_get_u64(results, WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE, total),
                               "failed to get PTP transfer data size", "read begin");
    mtpbuffer_reset(*buffer);
    if (sized)
        read_data(obj, protocol, op_code, context, total, *buffer, cmd, results);
    // The transfer is ended whatever happened to its data, so the device is ready for the next one.
    if (!control(obj, cmd, WPDCOMMAND_EndDataTransfer, context, "read end", true) ||
        !send(obj, cmd, results, "read end", true))
        return RC_GeneralError;
    return finish(obj, results, response, "read end");
}

uint16_t wpdtransport_write(wpdtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                            mtpparams_t* response, uint32_t* transaction_id, mtpbuffer_t* buffer)
{
    if (transaction_id)
        *transaction_id = 0;
    const int32_t latch = obj.latch_index;
    obj.latch_index = -1;
    if (!obj.device || !buffer)
        return RC_GeneralError;
    const uint8_t* payload = mtpbuffer_ptr(*buffer);
    const uint64_t total = payload ? mtpbuffer_num_bytes(*buffer) : 0;
    wpdvalues_t cmd;
    wpdvalues_t results;
    if (!build(obj, cmd, WPDCOMMAND_ExecuteWithDataToWrite, op_code, params, "write begin", &total))
        return RC_GeneralError;
    // The latch holds the whole transaction back: a cancelled wait must leave the camera untouched, and
    // the device acts on the data only once it has all of it.
    int64_t released;
    if (!wait_latch(latch, released))
        return RC_LatchCancelled;
    const bool sent = send(obj, cmd, results, "write begin", true);
    log_released(released);
    if (!sent)
        return RC_GeneralError;
    std::string context;
    if (failed(obj, wpdvalues_get_string(results, WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT, context),
               "failed to get PTP transfer context", "write begin"))
        return RC_GeneralError;
    write_data(obj, protocol, op_code, context, payload, total, cmd, results);
    if (!control(obj, cmd, WPDCOMMAND_EndDataTransfer, context, "write end", true) ||
        !send(obj, cmd, results, "write end", true))
        return RC_GeneralError;
    return finish(obj, results, response, "write end");
}

uint32_t wpdtransport_poll(wpdtransport_t& obj, array_t<mtpevent_t>& out)
{
    // Taken out under the lock and parsed after it, so logging never holds up the layer's thread.
    std::vector<wpdevent_t> events;
    {
        std::lock_guard<std::mutex> guard(obj.mutex);
        events.swap(obj.events);
    }
    uint32_t bits = 0;
    for (const wpdevent_t& event : events) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "WPD camera event: %s", wpd_event_name(event));
        if (!event.attributes.items.empty() && log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera)) {
            std::string text = "WPD event attributes:";
            wpd_values_dump(event.attributes, text, 2);
            log_write(LOGLEVEL_Trace, LOGCATEGORY_Camera, text.c_str());
        }
        mtpevent_t mapped{};
        switch (wpd_event_to_mtp(event, mapped)) {
        case WPDEVENTRESULT_Event:
            array_push(out, mapped);
            break;
        case WPDEVENTRESULT_DeviceRemoved:
            bits |= TRANSPORT_Departed;
            break;
        default:
            break;
        }
    }
    return bits;
}

bool wpdtransport_is_hung(const wpdtransport_t& obj)
{
    return wpd_has_hung(obj.last_error);
}
