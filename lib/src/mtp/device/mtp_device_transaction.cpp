// The three transaction wrappers around the transport callbacks. Each times the exchange, keeps the
// transaction id the transport used, writes the line that makes the exchange traceable and hands every
// failure to the protocol's record_error hook, whose counts latch the communication issues. The
// transport does the container work; nothing here parses camera data.
#include "qx/mtp/mtp_device.h"

#include "qx/core/log.h"
#include "qx/mtp/mtpnames.h"
#include "mtp_device_internal.h"

#include <algorithm>
#include <cstdio>

namespace {

// Long enough for the longest operation name and eight parameters of eight hex digits.
struct commandtext_t {
    char text[256];
};

// Writes the name and the parameters in hex into the caller's buffer, for example
// GetObject(10001,2). The returned pointer is that buffer and is good only as long as out lives.
const char* command_text(const mtpdevice_t& obj, uint16_t op_code, const mtpparams_t& params, commandtext_t& out)
{
    mtpcodetext_t scratch;
    const char* name = mtpspec_code_text(mtpspec_operation_name(obj.protocol, op_code), op_code, &scratch);
    // snprintf returns the length the full text would have had, so after a cut pos can lie beyond
    // the buffer. The loop condition and the test for the closing bracket both depend on this.
    size_t pos = size_t(snprintf(out.text, sizeof(out.text), "%s(", name));
    // A count larger than the block must not lead the loop past the end of values.
    const uint32_t count = std::min(params.count, MTPPARAMS_MAX);
    for (uint32_t i = 0; i < count && pos < sizeof(out.text); ++i)
        pos += size_t(snprintf(out.text + pos, sizeof(out.text) - pos, i ? ",%x" : "%x", params.values[i]));
    // The bracket and the new terminator need two bytes. At pos 255 only the terminator fits, so
    // the text stays as snprintf left it, cut but terminated.
    if (pos < sizeof(out.text) - 1) {
        out.text[pos] = ')';
        out.text[pos + 1] = 0;
    }
    return out.text;
}

// The text may lie in scratch, so scratch has to live until the log line has been written.
const char* response_text(const mtpdevice_t& obj, uint16_t response, mtpcodetext_t& scratch)
{
    return mtpspec_code_text(mtpspec_response_name(obj.protocol, response), response, &scratch);
}

// The property a GetDevicePropDesc, GetDevicePropValue or SetDevicePropValue names in its first parameter.
const char* property_text(const mtpdevice_t& obj, const mtpparams_t& params, mtpcodetext_t& scratch)
{
    // The code is the low 16 bits of the parameter. Callers check with is_property_command first,
    // which guarantees that there is a first parameter.
    const uint16_t code = uint16_t(params.values[0]);
    return mtpspec_code_text(mtpspec_property_name(obj.protocol, code), code, &scratch);
}

// A caller interested in one operation only passes it twice, as mtpdevice_write does.
bool is_property_command(uint16_t op_code, const mtpparams_t& params, uint16_t first, uint16_t second)
{
    return params.count >= 1 && (op_code == first || op_code == second);
}

constexpr uint16_t OP_GetObjectInfo = 0x1008;
constexpr uint16_t OP_GetObject = 0x1009;
constexpr uint16_t OP_GetNumObjects = 0x1006;
constexpr uint16_t OP_DeleteObject = 0x100B;
constexpr uint16_t OP_GetDevicePropDesc = 0x1014;
constexpr uint16_t OP_GetDevicePropValue = 0x1015;
constexpr uint16_t OP_SetDevicePropValue = 0x1016;
constexpr uint16_t RC_IncompleteTransfer = 0x2007;
constexpr uint16_t RC_TransactionCancelled = 0x201F;
constexpr uint16_t FUJI_PROPERTY_QUIET = 0xD38C;  // written on every poll; its lines would drown the log
constexpr uint64_t DUMP_BYTES = 64;

// The first line gives the full size while the dump stops at 64 bytes, so a photo of several
// megabytes adds only a few lines to the log.
void log_read_dump(const mtpdevice_t& obj, const char* command, const mtpbuffer_t& buffer)
{
    const uint64_t size = mtpbuffer_num_bytes(buffer);
    string_t text;
    string_init(&text);
    string_format(&text, "PTP output transfer data: %s\n%llu bytes (showing max 64)\n", command,
                  (unsigned long long)size);
    // An empty buffer has no bytes to show, so its pointer is not even asked for.
    if (size != 0)
        string_append_hexdump(&text, mtpbuffer_ptr(buffer), std::min(size, DUMP_BYTES));
    log_printf(LOGLEVEL_Trace, LOGCATEGORY_Camera, "%s] %s", mtpdevice_name(obj), string_cstr(&text));
    string_free(&text);
}

// One exchange with the transport, timed, with its transaction id kept and its command text built.
struct exchange_t {
    uint16_t code;
    float ms;
    commandtext_t command;
};

template <class Call>
void exchange(mtpdevice_t& obj, uint16_t op_code, const mtpparams_t& params, exchange_t& out, Call call)
{
    // The limit is the largest possible value, so the watch never runs out and only measures.
    qx::Stopwatch watch(INT64_MAX, TIMEUNIT_Ticks);
    uint32_t transaction_id = 0;
    out.code = call(&transaction_id);
    // Stored after every exchange, failed ones included. If the transport did not fill it in, the
    // device shows 0 instead of the id of an earlier command.
    obj.transaction_id = transaction_id;
    // Read before the command text is built, so the time covers the transport alone.
    out.ms = stopwatch_elapsed_f(watch.obj, TIMEUNIT_Milliseconds);
    command_text(obj, op_code, params, out.command);
}

// A command with a data phase in either direction; false when the device has no such callback.
bool data_exchange(mtpdevice_t& obj, mtptransport_data_t call, mtpbuffer_t& buffer, uint16_t op_code,
                   const mtpparams_t& params, exchange_t& out)
{
    // Nothing was sent in this case, so the wrappers return false without counting an error
    // against the camera.
    if (!call)
        return false;
    // Response parameters of a command with data are not handed on; who needs them has to use
    // mtpdevice_execute_ex.
    mtpparams_t response{};
    exchange(obj, op_code, params, out, [&](uint32_t* id) {
        return call(obj.protocol, op_code, &params, &response, id, &buffer, obj.userctx);
    });
    return true;
}

}  // namespace

mtpparams_t mtpparams_make(std::initializer_list<uint32_t> values)
{
    mtpparams_t params{};
    for (uint32_t value : values) {
        // Values beyond the block are dropped silently, so a longer list gives a shorter command,
        // not an error.
        if (params.count == MTPPARAMS_MAX)
            break;
        params.values[params.count++] = value;
    }
    return params;
}

void mtpdevice_format_command(const mtpdevice_t& obj, uint16_t op_code, const mtpparams_t& params, string_t& text)
{
    commandtext_t command;
    // Appends to what text already holds. The wording is the same as in the log lines, so the two
    // can be matched.
    string_append_cstr(&text, command_text(obj, op_code, params, command));
}

bool mtpdevice_execute_ex(mtpdevice_t& obj, uint16_t op_code, const mtpparams_t& params, mtpparams_t& response)
{
    if (!obj.execute)
        return false;
    exchange_t x;
    exchange(obj, op_code, params, x, [&](uint32_t* id) {
        return obj.execute(obj.protocol, op_code, &params, &response, id, obj.userctx);
    });
    // Callers index the values by the count: a transport must not make them read past the block.
    response.count = std::min(response.count, MTPPARAMS_MAX);
    const uint16_t code = x.code;
    const float ms = x.ms;
    const commandtext_t& command = x.command;

    if (code == MTPRESPONSE_OK) {
        // Only the level of the success line changes for these two commands; their failures are
        // reported like all others.
        const bool quiet = obj.protocol == MTPPROTOCOL_Fujifilm &&
                           (op_code == OP_GetNumObjects || op_code == OP_DeleteObject);
        log_printf(quiet ? LOGLEVEL_Trace : LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] sent PTP command to device: %s",
                   mtpdevice_name(obj), command.text);
        return true;
    }
    // A cancelled latch wait is the studio's decision, not a fault of the camera.
    if (code == MTPRESPONSE_LatchCancelled)
        return false;
    // The hook counts the failure and its answer decides whether a line is written. The caller
    // gets false either way.
    if (mtpdevice_record_error(obj, op_code, code)) {
        mtpcodetext_t scratch;
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to execute PTP command: %s - %s (%.2f ms)",
                   mtpdevice_name(obj), command.text, response_text(obj, code, scratch), double(ms));
    }
    return false;
}

bool mtpdevice_execute(mtpdevice_t& obj, uint16_t op_code, const mtpparams_t& params)
{
    // For callers that need nothing beyond success or failure; the response parameters are thrown
    // away.
    mtpparams_t response{};
    return mtpdevice_execute_ex(obj, op_code, params, response);
}

bool mtpdevice_read(mtpdevice_t& obj, mtpbuffer_t& buffer, uint16_t op_code, const mtpparams_t& params)
{
    uint16_t code = 0;
    // may_end is false, so an empty answer is counted as a zero read and any refusal as an error.
    return mtpdevice_read_ex(obj, buffer, op_code, params, false, code);
}

bool mtpdevice_read_is_refusal(uint16_t code)
{
    // Sorts out the codes that do not amount to a final no: success, a broken link or session, a
    // cut transfer, a cancelled wait, and a busy device that may answer when asked again.
    // Everything else counts as a refusal, for example 0x2009, an invalid object handle.
    switch (code) {
    case MTPRESPONSE_OK:
    case MTPRESPONSE_LatchCancelled:
    case MTPRESPONSE_GeneralError:  // what every transport answers for a broken link
    case MTPRESPONSE_SessionNotOpen:
    case RC_IncompleteTransfer:
    case MTPRESPONSE_DeviceBusy:
    case RC_TransactionCancelled:
        return false;
    default:
        return true;
    }
}

bool mtpdevice_read_ex(mtpdevice_t& obj, mtpbuffer_t& buffer, uint16_t op_code, const mtpparams_t& params,
                       bool may_end, uint16_t& response)
{
    exchange_t x;
    // Set in advance for a device without a read callback. GeneralError is not a refusal, so a
    // caller reading up to an end cannot mistake it for that end.
    response = MTPRESPONSE_GeneralError;
    if (!data_exchange(obj, obj.read, buffer, op_code, params, x))
        return false;
    const uint16_t code = x.code;
    response = code;
    const float ms = x.ms;
    const commandtext_t& command = x.command;

    if (code == MTPRESPONSE_OK) {
        const bool object = op_code == OP_GetObjectInfo || op_code == OP_GetObject;
        log_printf(object ? LOGLEVEL_Verbose : LOGLEVEL_Trace, LOGCATEGORY_Camera, "%s] read PTP data from device: %s",
                   mtpdevice_name(obj), command.text);
        // Because the test stops at the first false part, a zero read is counted only when the
        // buffer is empty and no end was expected. The read still returns true, so the caller has
        // to look at the buffer size.
        if (mtpbuffer_num_bytes(buffer) == 0 && !may_end && mtpdevice_record_zero_read(obj, op_code))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] zero sized PTP read from device: %s",
                       mtpdevice_name(obj), command.text);
        // Asked beforehand so that the hex text is not built for a line nobody will see.
        if (log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera))
            log_read_dump(obj, command.text, buffer);
        return true;
    }
    // The camera saying there is nothing more to read there.
    if (may_end && mtpdevice_read_is_refusal(code)) {
        // This path skips the error hook, so reading until the camera refuses does not add to the
        // communication issues.
        mtpcodetext_t scratch;
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] PTP read refused at the end: %s - %s", mtpdevice_name(obj),
                   command.text, response_text(obj, code, scratch));
        return false;
    }
    // A read's latch is never cancelled by the studio, so even 0x0001 counts here.
    if (mtpdevice_record_error(obj, op_code, code)) {
        // Both texts are arguments of the same log call; with one shared scratch the second could
        // overwrite the first.
        mtpcodetext_t property, response_scratch;
        if (is_property_command(op_code, params, OP_GetDevicePropDesc, OP_GetDevicePropValue))
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to execute PTP read: %s - %s - %s (%.2f ms)",
                       mtpdevice_name(obj), command.text, property_text(obj, params, property),
                       response_text(obj, code, response_scratch), double(ms));
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to execute PTP read: %s - %s (%.2f ms)",
                       mtpdevice_name(obj), command.text, response_text(obj, code, response_scratch), double(ms));
    }
    return false;
}

bool mtpdevice_write(mtpdevice_t& obj, mtpbuffer_t& buffer, uint16_t op_code, const mtpparams_t& params)
{
    exchange_t x;
    if (!data_exchange(obj, obj.write, buffer, op_code, params, x))
        return false;
    const uint16_t code = x.code;
    const float ms = x.ms;
    const commandtext_t& command = x.command;
    const bool property_write = is_property_command(op_code, params, OP_SetDevicePropValue, OP_SetDevicePropValue);

    if (code == MTPRESPONSE_OK) {
        mtpcodetext_t property;
        // A successful property write is logged by property name, other writes by their full
        // command. The quiet property leaves no line on success, but its failures are reported
        // below.
        if (!property_write)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] sent PTP write device: %s", mtpdevice_name(obj),
                       command.text);
        else if (!(obj.protocol == MTPPROTOCOL_Fujifilm && params.values[0] == FUJI_PROPERTY_QUIET))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] sent PTP property to device: %s",
                       mtpdevice_name(obj), property_text(obj, params, property));
        return true;
    }
    // Handled as in mtpdevice_execute_ex: the cancelled wait is neither counted nor logged.
    if (code == MTPRESPONSE_LatchCancelled)
        return false;
    if (mtpdevice_record_error(obj, op_code, code)) {
        mtpcodetext_t property, response_scratch;
        if (property_write)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to execute PTP write: %s - %s - %s (%.2f ms)",
                       mtpdevice_name(obj), command.text, property_text(obj, params, property),
                       response_text(obj, code, response_scratch), double(ms));
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to execute PTP write: %s - %s (%.2f ms)",
                       mtpdevice_name(obj), command.text, response_text(obj, code, response_scratch), double(ms));
    }
    return false;
}

bool mtpdevice_has_comm_issues(mtpdevice_t& obj)
{
    // Once set, the flag answers at once and the counts are not looked at again, so the error line
    // appears only when the issue is first found.
    if (obj.has_comm_issues)
        return true;
    // One fatal error is enough, while empty reads are tolerated up to and including the maximum
    // and the next one tips it. num_errors plays no part in the decision and is only printed.
    if (obj.num_fatal_errors == 0 && obj.num_zero_reads <= MTPDEVICE_MAX_ZERO_READS)
        return false;
    obj.has_comm_issues = true;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera,
               "%s] communication issues detected for camera: %d fatal, %d minor, %d zero reads",
               mtpdevice_name(obj), obj.num_fatal_errors, obj.num_errors, obj.num_zero_reads);
    return true;
}
