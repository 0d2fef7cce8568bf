// Canon event records: one Canon_GetEvent pass walks the camera's record list and turns each record
// into property descriptors and values, new card objects, transfer requests for objects held in the
// camera's memory, and the camera's busy state. Objects announced while the setup hook runs wait in
// the deferred lists until the first pass after it.
//
// Format: records of "u32 size (header included), u32 code, body", little-endian, from the camera.
// The walk checks each size against the bytes left before anything else (below 8 counts as 8, more than
// is left counts as the rest) and hands the handler a copy of that record alone, so a body's counts and
// texts are bounded by the record and no read reaches into the next record or past the data.
#include "qx/mtp/mtpcanon.h"

#include "mtpcanon_internal.h"
#include "qx/camera/cameratext.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"

#include <algorithm>
#include <cstdio>
#include <strings.h>

namespace {

// Reads the camera's pending event records and applies them to the device state.
// mtpcanon_get_event first drains what setup deferred, then fills canon.event_buffer and calls
// mtpcanon_parse_events, which passes one record at a time to a handler with pos just behind the
// header. The two property handlers share one path: find the property, give it a descriptor if
// needed, correct its list with mtpcanon_fix_form and request a refresh; a value record then also
// runs apply_value_effect. Order matters between records: a transfer request sets
// canon.object_transferred, and the later status 0 record uses that flag to decide whether the
// pending capture succeeded.
enum : uint16_t {
    EV_ObjectAddedEx = 0xC181,
    EV_RequestObjectTransfer = 0xC186,
    EV_PropValueChanged = 0xC189,
    EV_AvailListChanged = 0xC18A,
    EV_CameraStatusChanged = 0xC18B,
    EV_ObjectAddedEx2 = 0xC1A7,
    EV_RequestObjectTransfer2 = 0xC1A9,
    EV_ObjectAddedEx3 = 0xC1B6,
    EV_RequestObjectTransfer3 = 0xC1B8,
};

// mtpcanon_read_custom_functions compares function ids with this one. A match stores the id and
// its group in device.canon, and apply_value_effect then reports mirror lockup as supported.
constexpr uint32_t MIRROR_LOCKUP_FUNCTION = 0x60F;
// Values and ranges are refreshed together because a new value can also change the list:
// mtpcanon_fix_form appends a current value that the list lacks.
constexpr uint32_t REFRESH_PROPERTIES = CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange;

// The returned text may live in scratch, so the caller keeps scratch alive while it uses the text.
// A log line that prints both an event and a property name needs two of them.
const char* event_name(const mtpdevice_t& device, uint16_t code, mtpcodetext_t& scratch)
{
    return mtpspec_code_text(mtpspec_event_name(device.protocol, code), code, &scratch);
}

const char* property_name(const mtpdevice_t& device, uint16_t code, mtpcodetext_t& scratch)
{
    return mtpspec_code_text(mtpspec_property_name(device.protocol, code), code, &scratch);
}

// Logs and nothing more; the caller decides what follows. The handlers drop a record whose first
// field is missing, while mtpcanon_read_desc_record goes on with a shortened count.
void log_invalid(const mtpdevice_t& device, uint16_t code)
{
    mtpcodetext_t scratch;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Canon event invalid: %s", canon_name(device),
               event_name(device, code, scratch));
}

// Gives 0 for a position at or past the end, so the unsigned subtraction cannot wrap: size 12 and
// pos 20 give 0, not a huge number.
uint64_t bytes_left(const mtpbuffer_t& buffer, uint64_t pos)
{
    const uint64_t size = mtpbuffer_num_bytes(buffer);
    return pos < size ? size - pos : 0;
}

// Compares against the bytes left instead of adding to pos first, so a huge num_bytes cannot
// overflow the sum. On failure pos stays where it was.
bool skip(const mtpbuffer_t& buffer, uint64_t& pos, uint64_t num_bytes)
{
    if (num_bytes > bytes_left(buffer, pos))
        return false;
    pos += num_bytes;
    return true;
}

// The setter takes all three live view flags at once, so the other two are passed back with their
// present values.
void report_zoom_off(mtpdevice_t& device)
{
    const auto& lv = device.camera.liveview;
    mtpdevice_set_liveview_state(device, lv.is_enabled, false, lv.is_dof_enabled);
}

// The fixed descriptor of a Canon event property: the record's own data type is not used.
uint16_t fixed_type(uint16_t code)
{
    // Image formats need 64 bits because mtpcanon_read_image_format packs seven bytes: a count and
    // three bytes for each of two files.
    if (canon_is_image_format(code))
        return MTPDATATYPE_UINT64;
    return code == CANON_PROP_SerialNumber ? MTPDATATYPE_STR : MTPDATATYPE_UINT32;
}

// The serial number is free text without a list of choices, and the None form also makes
// mtpcanon_fix_form leave it alone.
uint8_t fixed_form(uint16_t code)
{
    return code == CANON_PROP_SerialNumber ? MTPPROPERTYFORM_None : MTPPROPERTYFORM_Enumeration;
}

// Builds the descriptor from an allowed-values record (buffer non-null) or, for a value that arrived
// first, without one.
void mtpcanon_read_desc_record(mtpdevice_t& device, mtppropertyinfo_t& property, uint16_t code, const mtpbuffer_t* buffer,
                      uint64_t pos)
{
    const uint16_t type = fixed_type(code);
    const uint8_t form = fixed_form(code);
    // A first descriptor or a changed type starts over with empty values and a new dataset. In the
    // other case the current value survives, so a new list from the camera does not lose it.
    const bool reset = !property.is_valid || property.datatype != type;
    if (reset) {
        mtpvalue_free(property.default_value);
        mtpvalue_free(property.current_value);
        mtpvalue_set_type(property.default_value, type);
        mtpvalue_set_type(property.current_value, type);
        mtpform_free(property.dataset);
        mtpform_init(property.dataset, form, type);
    }
    if (code != property.property_code) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] PTP propertyinfo code mismatch", canon_name(device));
        return;
    }
    property.is_valid = 1;
    property.needs_value = 1;
    property.needs_desc = 1;
    // Read-only until mtpcanon_fix_form, at the end, finds more than one value to choose from. A
    // serial number stays read-only, since that function returns early for it.
    property.getset = 0;
    property.code = code;
    property.datatype = type;
    property.formflag = form;
    // Both stamps move for every descriptor that gets here, even if its list equals the old one;
    // read_special, by contrast, compares first.
    property.desc_version.increment();
    property.value_version.increment();

    if (buffer && form == MTPPROPERTYFORM_Enumeration) {
        uint32_t count = 0;
        // A body that ends before the count skips this block, so the list keeps what it held.
        if (mtpbuffer_read_u32(*buffer, pos, count)) {
            // Every value takes at least four bytes: a count the record cannot hold is cut to what it holds.
            const uint64_t fits = bytes_left(*buffer, pos) / 4;
            // With 14 bytes left, fits is 3, so a count of 5 is logged and cut to 3. The four-byte
            // minimum also holds for an image format, whose shortest entry is a bare count of 0.
            if (count > fits) {
                log_invalid(device, EV_AvailListChanged);
                count = uint32_t(fits);
            }
            mtpvalue_t& values = property.dataset.values;
            mtpvalue_clear(values);
            // The list takes the array type that belongs to the scalar type, so pushed values and
            // later lookups agree on the element type.
            mtpvalue_set_type(values, MtpDataType_to_array(type));
            for (uint32_t i = 0; i < count; ++i) {
                qx::MtpValue value(type);
                const bool ok = type == MTPDATATYPE_UINT64 ? mtpcanon_read_image_format(*buffer, pos, value)
                                                           : mtpbuffer_read_value(*buffer, pos, value);
                // An unreadable value ends the list, and the values read before it stay.
                if (!ok)
                    break;
                mtpvalue_array_push_u64(values, mtpvalue_as_u64(value));
            }
            // After a reset no value is known yet, so the first allowed one stands in until a
            // value record arrives. Without a reset the known current value must not be
            // overwritten.
            if (reset && mtpvalue_array_size(values) > 0)
                mtpvalue_array_at(property.current_value, values, 0);
        }
    }
    // Also needed without a buffer: the list has no values from the camera then, and this call
    // puts the current value in it.
    mtpcanon_fix_form(device, property);
}

// The list is part of the descriptor, so growing it moves the descriptor stamp and not the value
// stamp.
void append_value(mtppropertyinfo_t& property, uint64_t v)
{
    mtpvalue_array_push_u64(property.dataset.values, v);
    property.desc_version.increment();
}

// Wraps v in the list's own element type first, so that the search compares values of one type.
bool holds(const mtppropertyinfo_t& property, uint64_t v)
{
    qx::MtpValue value(MtpDataType_to_scalar(property.dataset.values.type));
    mtpvalue_set_u64(value, v);
    return mtpvalue_array_contains(property.dataset.values, value);
}

// The array type is saved and set again around the clear, so the pushes that follow find a typed
// list. The descriptor stamp moves on each call, even if the caller then refills the list with the
// same values.
void empty_enumeration(mtppropertyinfo_t& property)
{
    property.needs_desc = 1;
    property.desc_version.increment();
    const uint16_t type = property.dataset.values.type;
    mtpvalue_clear(property.dataset.values);
    mtpvalue_set_type(property.dataset.values, type);
}

// Acts on a change only, so repeated shutter or mode records do not run the drive and timer
// override again.
void apply_bulb(mtpdevice_t& device, bool bulb)
{
    if (bulb == device.camera.bulb.is_enabled)
        return;
    mtpdevice_set_bulb_enabled(device, bulb);
    mtpcanon_drive_timer_override(device, bulb);
}

// What a new value of a supported property changes in the device.
void apply_value_effect(mtpdevice_t& device, const mtppropertyinfo_t& property, const string_t& text)
{
    mtpcanonstate_t& canon = device.canon;
    camera_t& camera = device.camera;
    const uint32_t v = mtpvalue_as_u32(property.current_value);
    switch (property.property_code) {
    case CANON_PROP_ShutterSpeed:
        // ae_bulb remembers that the exposure mode is Bulb. Without it, a shutter speed record
        // such as "1/125" arriving in that mode would switch bulb off.
        apply_bulb(device, canon.ae_bulb || strcasecmp(string_cstr(&text), "Bulb") == 0);
        break;
    case CANON_PROP_AutoExposureMode:
        canon.ae_bulb = strcasecmp(string_cstr(&text), "Bulb") == 0;
        apply_bulb(device, canon.ae_bulb);
        break;
    case CANON_PROP_AvailableShots:
        canon.available_shots = int32_t(v);
        break;
    case CANON_PROP_CaptureDestination:
        // -1 means not recorded yet. Just the first value is kept, so later changes of the
        // destination do not replace it.
        if (canon.initial_destination == -1)
            canon.initial_destination = int32_t(v);
        break;
    case CANON_PROP_ImageFormat: {
        // The low byte of the packed format is the number of files per shot. The clamp turns 0
        // into 1 and anything above 2 into 2; a value of another type counts as one photo.
        const uint64_t count = property.current_value.type == MTPDATATYPE_UINT64
                                   ? std::clamp<uint64_t>(property.current_value.u64 & 0xFF, 1, 2)
                                   : 1;
        mtpdevice_set_photos_per_capture(device, int32_t(count));
        mtpdevice_request_refresh(device, REFRESH_PROPERTIES);
        break;
    }
    case CANON_PROP_CustomFuncEx:
        // Relies on mtpcanon_read_custom_functions having run for this record, since it fills
        // mirror_function_id. The enabled and up flags are passed back unchanged.
        mtpdevice_set_mirror_lockup(device, canon.mirror_function_id != -1, camera.mirrorlockup.is_enabled,
                                    camera.mirrorlockup.is_up);
        break;
    case CANON_PROP_SerialNumber:
        // An empty text leaves the serial number already in deviceinfo. The cleaning works on the
        // copy there, so the property keeps the text as it was read.
        if (property.current_value.type == MTPDATATYPE_STR && string_not_empty(&property.current_value.str)) {
            string_copy(&device.deviceinfo.serial_number, &property.current_value.str);
            serialnumber_clean(&device.deviceinfo.serial_number);
        }
        break;
    case CANON_PROP_EVFMode:
        // Value 2 raises the first video flag; other values change nothing here, and is_enabled is
        // passed back as it is.
        if (v == 2)
            mtpdevice_set_video_state(device, true, camera.video.is_enabled);
        break;
    case CANON_PROP_EVFRecordStatus:
        // 0 clears both flags, 4 sets both, and any other value sets the first and clears the
        // second.
        mtpdevice_set_video_state(device, v != 0, v == 4);
        break;
    case CANON_PROP_MirrorLockupState:
        // 0 gives disabled, 1 gives enabled, and 2 gives enabled with the mirror up.
        mtpdevice_set_mirror_lockup(device, camera.mirrorlockup.is_supported, v > 0, v == 2);
        break;
    case CANON_PROP_FocusInfoEx:
        // v is the in-focus field taken out by mtpcanon_read_focusinfo. Zero leaves the autofocus
        // pending, so this path reports success or nothing.
        if (camera.autofocus.is_pending && v > 0)
            mtpcanon_end_autofocus(device, true);
        break;
    default:
        break;
    }
}

// Reads a value of a property whose reader is not the standard one; the stamp moves only on a change.
template <class Reader>
bool read_special(mtppropertyinfo_t& property, Reader reader)
{
    // The reader works on a temporary, so a read that fails halfway leaves the current value
    // alone. The result true means the value was read, not that it changed.
    qx::MtpValue value(property.current_value.type);
    if (!reader(value))
        return false;
    if (mtpvalue_differs(value, property.current_value)) {
        mtpvalue_copy(property.current_value, value);
        property.value_version.increment();
    }
    return true;
}

}  // namespace

// --- The pass --------------------------------------------------------------------------------------

void mtpcanon_get_event(mtpdevice_t& device)
{
    mtpcanonstate_t& canon = device.canon;
    // Deferred work is handled before the new read, so objects announced during setup come ahead
    // of those in this pass.
    if (!canon.setup_phase) {
        // Taken out of the state first: handling one may start work that looks at the lists again.
        if (array_not_empty(canon.deferred_transfers)) {
            array_t<mtpobjectinfo_t> transfers = canon.deferred_transfers;
            array_init(canon.deferred_transfers);
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Processing %llu deferred transfers", canon_name(device),
                       (unsigned long long)array_size(transfers));
            for (uint64_t i = 0; i < array_size(transfers); ++i) {
                mtpobjectinfo_t& info = *array_at(transfers, i);
                mtpdevice_object_added(device, info, true);
                // mtpdevice_object_added leaves the record with its caller, here as in
                // mtpcanon_event_transfer_request, so each one is freed after its call.
                mtpobjectinfo_free(info);
            }
            array_free(transfers);
        }
        // These entries are bare handles, so unlike the transfers there is nothing to free but the
        // array itself.
        if (array_not_empty(canon.deferred_objects)) {
            array_t<uint32_t> objects = canon.deferred_objects;
            array_init(canon.deferred_objects);
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Processing %llu deferred objects", canon_name(device),
                       (unsigned long long)array_size(objects));
            for (uint64_t i = 0; i < array_size(objects); ++i)
                mtpdevice_handle_object_added(device, *array_get(objects, i), false);
            array_free(objects);
        }
    }
    // When the read fails, nothing left in the buffer is acted on; the deferred lists have been
    // handled by then all the same.
    if (!mtpdevice_read(device, canon.event_buffer, CANON_OP_GetEvent, mtpparams_t{}))
        return;
    mtpcanon_parse_events(device);
}

// Needs canon.event_buffer to be filled. The loop is sure to end: every round that continues moves
// start forward by at least 8 bytes, and every way out of the loop reaches the free of the record
// buffer.
void mtpcanon_parse_events(mtpdevice_t& device)
{
    const mtpbuffer_t& events = device.canon.event_buffer;
    const uint64_t total = mtpbuffer_num_bytes(events);
    mtpbuffer_t record;
    mtpbuffer_init(record);
    uint64_t start = 0;
    while (start < total) {
        uint64_t pos = start;
        uint32_t size = 0, code32 = 0;
        // Fewer than 8 trailing bytes cannot hold a header and end the walk. Past this line left
        // is at least 8, which the length correction below relies on.
        if (!mtpbuffer_read_u32(events, pos, size) || !mtpbuffer_read_u32(events, pos, code32))
            break;
        const uint64_t left = total - start;
        uint64_t length = size;
        // A size of 5 becomes 8, so the next header is read right behind this one. A size of 100
        // with 40 bytes left becomes 40, which makes this the last record.
        if (length < 8) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Canon event size mismatch: %u (expected >= 8)",
                       canon_name(device), size);
            length = 8;
        } else if (length > left) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Canon event size mismatch: %u (expected <= %u)",
                       canon_name(device), size, unsigned(std::min<uint64_t>(left, UINT32_MAX)));
            length = left;
        }
        const uint16_t code = uint16_t(code32 & 0xFFFF);
        // Tests all 32 bits, not the shortened code: 0x00010000 also has a zero low half but goes
        // on to the default case. An all-zero code is stepped over by its header alone, whatever
        // its size says.
        if (code32 == 0) {
            start += 8;
            continue;
        }
        mtpbuffer_reset(record);
        // If the copy cannot be made the whole walk stops, since the handlers would otherwise see
        // a partial record.
        if (!mtpbuffer_write_bytes(record, mtpbuffer_ptr(events) + start, length))
            break;
        // The copy includes the header, so positions in it count from the record's start and the
        // body begins at 8.
        const uint64_t body = 8;
        switch (code) {
        case EV_ObjectAddedEx:
        case EV_ObjectAddedEx2:
        case EV_ObjectAddedEx3:
            mtpcanon_event_object_added(device, code, record, body);
            report_zoom_off(device);
            break;
        case EV_RequestObjectTransfer:
        case EV_RequestObjectTransfer2:
        case EV_RequestObjectTransfer3:
            mtpcanon_event_transfer_request(device, code, record, body);
            // Kept until a status 0 record ends the pending capture; mtpcanon_event_camera_status
            // reports success from it and then clears it.
            device.canon.object_transferred = true;
            report_zoom_off(device);
            break;
        case EV_PropValueChanged:
            mtpcanon_event_prop_value(device, code, record, body);
            break;
        case EV_AvailListChanged:
            mtpcanon_event_avail_list(device, code, record, body);
            break;
        case EV_CameraStatusChanged:
            mtpcanon_event_camera_status(device, code, record, body);
            break;
        default: {
            mtpparams_t params{};
            // length is at least 8 here, so the subtraction cannot wrap. A record of 22 bytes has
            // 14 bytes of body and gives 3 parameters; the last 2 bytes are ignored.
            uint64_t num_parameters = (length - body) / 4;
            // The count comes from the camera: a longer body is reported and cut, never asserted on.
            if (num_parameters > qx_ARRAY_SIZE(params.values)) {
                mtpcodetext_t scratch;
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                           "%s] Canon event parameter count mismatch: %s %llu (expected <= %zu)", canon_name(device),
                           event_name(device, code, scratch), (unsigned long long)num_parameters,
                           qx_ARRAY_SIZE(params.values));
                num_parameters = qx_ARRAY_SIZE(params.values);
            }
            uint64_t at = body;
            for (uint64_t i = 0; i < num_parameters; ++i)
                mtpbuffer_read_u32(record, at, params.values[i]);
            params.count = uint32_t(num_parameters);
            mtpdevice_handle_event(device, code, params);
            break;
        }
        }
        start += length;
    }
    mtpbuffer_free(record);
}

// --- Record handlers -------------------------------------------------------------------------------

void mtpcanon_event_object_added(mtpdevice_t& device, uint16_t code, const mtpbuffer_t& buffer, uint64_t pos)
{
    // The handle is the one field this handler cannot do without; the size and name behind it
    // serve the log line.
    uint32_t handle = 0;
    if (!mtpbuffer_read_u32(buffer, pos, handle)) {
        log_invalid(device, code);
        return;
    }
    // A truncated body keeps the fields read so far.
    uint32_t u32 = 0, num_bytes = 0;
    uint16_t u16 = 0;
    string_t name;
    string_init(&name);
    // The chain stops at the first field that cannot be read; u32 and u16 are throwaways that move
    // pos along. Counted from the record's start, num_bytes sits at 28 and the name at 40, or at
    // 44 for EV_ObjectAddedEx2 with its extra field.
    if (mtpbuffer_read_u32(buffer, pos, u32) && mtpbuffer_read_u16(buffer, pos, u16) &&
        mtpbuffer_read_u16(buffer, pos, u16) && mtpbuffer_read_u32(buffer, pos, u32) &&
        mtpbuffer_read_u32(buffer, pos, u32) && mtpbuffer_read_u32(buffer, pos, num_bytes) &&
        mtpbuffer_read_u32(buffer, pos, u32) && mtpbuffer_read_u32(buffer, pos, u32) &&
        (code != EV_ObjectAddedEx2 || mtpbuffer_read_u32(buffer, pos, u32)))
        mtpcanon_read_string(buffer, pos, name);
    mtpcodetext_t scratch;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon event: %s (num_bytes: %u, name: '%s')", canon_name(device),
               event_name(device, code, scratch), num_bytes, string_cstr(&name));
    string_free(&name);

    mtpcanonstate_t& canon = device.canon;
    // With the computer as destination the same photo arrives as a transfer request instead.
    if (canon.destination_override == -1 && canon.destination_mode != 0 && canon.destination_mode != 3)
        return;
    if (canon.setup_phase) {
        // The handle waits here for the first mtpcanon_get_event after setup. If the push fails
        // the handle is dropped with a log line, whereas a failed transfer also calls
        // mtpdevice_discard_object.
        if (array_push(canon.deferred_objects, handle)) {
            device.connect_requested = true;
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "Canon object deferred: %u", handle);
        } else {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "Canon object ignored: %u", handle);
        }
        return;
    }
    mtpdevice_handle_object_added(device, handle, false);
    // The new object itself shows that the capture worked, so it is reported as done here without
    // waiting for the status record.
    if (device.camera.capture.is_pending)
        mtpdevice_capture_done(device, true);
}

// Builds an object record from the few fields of the request and either hands it over at once or,
// during setup, queues it. Whichever way it goes, the record is freed once or passed to the list.
void mtpcanon_event_transfer_request(mtpdevice_t& device, uint16_t code, const mtpbuffer_t& buffer, uint64_t pos)
{
    uint32_t handle = 0;
    if (!mtpbuffer_read_u32(buffer, pos, handle)) {
        log_invalid(device, code);
        return;
    }
    uint16_t format = MTPFORMAT_Undefined, u16 = 0;
    uint32_t u32 = 0, num_bytes = 0;
    // The fields behind the handle are optional: a short body leaves the format Undefined or the
    // size 0. In a full record num_bytes sits at offset 20.
    if (mtpbuffer_read_u16(buffer, pos, format) && mtpbuffer_read_u16(buffer, pos, u16) &&
        mtpbuffer_read_u32(buffer, pos, u32))
        mtpbuffer_read_u32(buffer, pos, num_bytes);
    mtpcodetext_t scratch;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon event: %s (num_bytes: %u)", canon_name(device),
               event_name(device, code, scratch), num_bytes);

    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    info.protocol = device.protocol;
    info.handle = handle;
    info.format = format;
    info.num_bytes = num_bytes;
    // No name is read from this record, so each transfer gets the same base name with an extension
    // chosen by its format.
    string_format(&info.filename, "IMG_0000.%s", string_cstr(mtpspec_photo_format_name(device.protocol, format)));
    mtpcanonstate_t& canon = device.canon;
    if (!canon.setup_phase) {
        mtpdevice_object_added(device, info, true);
        mtpobjectinfo_free(info);
        return;
    }
    // The list owns the record from here on.
    if (array_push(canon.deferred_transfers, info)) {
        device.connect_requested = true;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "Canon transfer deferred: %u - %s", handle,
                   string_cstr(&info.filename));
        return;
    }
    // The list did not take the record, so it is still ours to free. The discard call then works
    // from the handle alone.
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "Canon transfer discarded: %u - %s", handle,
               string_cstr(&info.filename));
    mtpobjectinfo_free(info);
    mtpdevice_discard_object(device, handle, true);
}

// A nonzero status is stored and logged; just the return to 0 can end a capture.
void mtpcanon_event_camera_status(mtpdevice_t& device, uint16_t code, const mtpbuffer_t& buffer, uint64_t pos)
{
    uint32_t status = 0;
    if (!mtpbuffer_read_u32(buffer, pos, status)) {
        log_invalid(device, code);
        return;
    }
    mtpcodetext_t scratch;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon event: %s - %u", canon_name(device),
               event_name(device, code, scratch), status);
    mtpcanonstate_t& canon = device.canon;
    canon.camera_status = int32_t(status);
    if (status == 0 && device.camera.capture.is_pending) {
        // Back to idle: a capture to the computer succeeded when the camera asked to transfer a photo.
        mtpdevice_capture_done(device, canon.object_transferred);
        // Cleared so that this capture's transfer cannot count as the success of the next one.
        canon.object_transferred = false;
    }
}

// Replaces the allowed values of a property the device knows; records for other properties are
// logged and dropped.
void mtpcanon_event_avail_list(mtpdevice_t& device, uint16_t code, const mtpbuffer_t& buffer, uint64_t pos)
{
    uint32_t property_code = 0, flags = 0;
    if (!mtpbuffer_read_u32(buffer, pos, property_code)) {
        log_invalid(device, code);
        return;
    }
    // The flags go no further than the log, but the read is needed to move pos on to the value
    // count that mtpcanon_read_desc_record expects.
    mtpbuffer_read_u32(buffer, pos, flags);
    mtpcodetext_t scratch_event, scratch_property;
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] Canon event: %s - %s (flags: %x)", canon_name(device),
               event_name(device, code, scratch_event), property_name(device, uint16_t(property_code), scratch_property),
               flags);
    // A code beyond 16 bits is turned away instead of cut: 0x1D102 would otherwise match property
    // 0xD102.
    mtppropertyinfo_t* property = property_code <= 0xFFFF ? mtpdevice_find_property(device, uint16_t(property_code))
                                                          : nullptr;
    if (!property)
        return;
    mtpcanon_read_desc_record(device, *property, uint16_t(property_code), &buffer, pos);
    mtpdevice_request_refresh(device, REFRESH_PROPERTIES);
    // The printout covers the whole property, so its text is built just when trace logging is on.
    if (log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera)) {
        string_t text;
        string_init(&text);
        string_set_cstr(&text, "PTP property info:\n");
        mtppropertyinfo_print(*property, text, 1);
        log_write_string(LOGLEVEL_Trace, LOGCATEGORY_Camera, &text);
        string_free(&text);
    }
}

// Reads the value with the reader its property needs, makes sure the list contains it, then
// applies its effects. The order matters, because the list correction and the effects both work
// from current_value.
void mtpcanon_event_prop_value(mtpdevice_t& obj, uint16_t code, const mtpbuffer_t& buffer, uint64_t pos)
{
    mtpdevice_t& device = obj;
    uint32_t property_code = 0;
    if (!mtpbuffer_read_u32(buffer, pos, property_code)) {
        log_invalid(device, code);
        return;
    }
    mtppropertyinfo_t* property = property_code <= 0xFFFF ? mtpdevice_find_property(device, uint16_t(property_code))
                                                          : nullptr;
    if (!property)
        return;
    const uint16_t pcode = uint16_t(property_code);
    // A value can arrive before its list. The descriptor must exist first, because it gives
    // current_value the type that the readers start from.
    if (!property->is_valid)
        mtpcanon_read_desc_record(device, *property, pcode, nullptr, 0);
    // Most branches store into the property. The custom functions reader stores its findings in
    // device.canon instead and leaves current_value alone.
    bool read = false;
    if (canon_is_image_format(pcode))
        read = read_special(*property, [&](mtpvalue_t& v) { return mtpcanon_read_image_format(buffer, pos, v); });
    else if (pcode == CANON_PROP_CustomFuncEx)
        read = mtpcanon_read_custom_functions(device, buffer, pos);
    else if (pcode == CANON_PROP_SerialNumber)
        read = read_special(*property, [&](mtpvalue_t& v) {
            mtpvalue_set_type(v, MTPDATATYPE_STR);
            // A text cut off before its zero byte still counts if it has characters; a terminated
            // empty text counts too. An unterminated text with nothing printable in it is a failed
            // read.
            return mtpcanon_read_string(buffer, pos, v.str) || string_not_empty(&v.str);
        });
    else if (pcode == CANON_PROP_FocusInfoEx)
        read = read_special(*property, [&](mtpvalue_t& v) { return mtpcanon_read_focusinfo(buffer, pos, v); });
    else
        read = mtppropertyinfo_read_value(*property, buffer, pos);
    if (read)
        property->needs_value = 1;
    // Runs after the read because the new value may be missing from the list: with {1, 2} and a
    // new value of 5 the list becomes {1, 2, 5}.
    mtpcanon_fix_form(device, *property);

    mtpcodetext_t scratch_event, scratch_property;
    const char* event = event_name(device, code, scratch_event);
    const char* name = property_name(device, pcode, scratch_property);
    // Still not valid means the descriptor was refused for a code mismatch, so neither a refresh
    // nor an effect follows.
    if (!property->is_valid) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon event: %s - %s", canon_name(device), event, name);
        return;
    }
    mtpdevice_request_refresh(device, REFRESH_PROPERTIES);
    qx_ASSERT(obj.hooks.compute_str != nullptr);
    // Computed before the effects because apply_value_effect recognises Bulb by this text, not by
    // a number. The log line reuses it.
    string_t text;
    string_init(&text);
    if (obj.hooks.compute_str)
        obj.hooks.compute_str(device, text, property->current_value, pcode);
    apply_value_effect(device, *property, text);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Canon event: %s - %s - %s", canon_name(device), event, name,
               string_cstr(&text));
    string_free(&text);
}

// --- Form fix-ups ----------------------------------------------------------------------------------

void mtpcanon_fix_form(mtpdevice_t& device, mtppropertyinfo_t& property)
{
    (void)device;
    // Leaves out the serial number, and any current value that is not a number, since the lists
    // below are compared and filled as integers.
    if (property.formflag != MTPPROPERTYFORM_Enumeration || !MtpDataType_is_number(property.current_value.type))
        return;
    const uint64_t current = mtpvalue_as_u64(property.current_value);
    switch (property.property_code) {
    case CANON_PROP_FocusMode:
        // Manual focus is set on the lens, so the camera does not offer it; it must still show.
        if (!holds(property, 3))
            append_value(property, 3);
        break;
    case CANON_PROP_CaptureDestination:
        // These three are offered even if the camera leaves them out. The check keeps values it
        // did list from appearing twice.
        for (uint64_t v : {2u, 4u, 6u})
            if (!holds(property, v))
                append_value(property, v);
        break;
    case CANON_PROP_MirrorLockupState:
        // The camera's own list is thrown away and rebuilt from the state. Value 2 leaves a single
        // entry, so the property ends up read-only; 0 or 1 gives the choice {0, 1}.
        empty_enumeration(property);
        if (current == 2) {
            // The mirror is up: only the camera can bring it down.
            mtpvalue_array_push_u64(property.dataset.values, current);
        } else {
            mtpvalue_array_push_u64(property.dataset.values, 0);
            mtpvalue_array_push_u64(property.dataset.values, 1);
        }
        break;
    default:
        break;
    }
    const uint64_t n = mtpvalue_array_size(property.dataset.values);
    // A list of one or none offers no choice, so it is replaced by the current value: {3} with a
    // current value of 5 becomes {5}. Longer lists keep their entries and gain the current value
    // if it is missing.
    if (n < 2) {
        empty_enumeration(property);
        mtpvalue_array_push_u64(property.dataset.values, current);
    } else if (!holds(property, current)) {
        append_value(property, current);
    }
    // Must come last, as it counts the corrected list: one value makes the property read-only, two
    // or more make it writable.
    property.getset = mtpvalue_array_size(property.dataset.values) > 1 ? 1 : 0;
}

// --- Value readers and texts -----------------------------------------------------------------------

bool mtpcanon_read_image_format(const mtpbuffer_t& buffer, uint64_t& pos, mtpvalue_t& value)
{
    // Packs the record into one number: byte 0 is the count, bytes 1 and 2 the kinds, 3 and 4 the
    // sizes, 5 and 6 the compressions. One file of kind 1, size 0 and compression 3 gives
    // 0x030000000101.
    uint32_t count = 0;
    if (!mtpbuffer_read_u32(buffer, pos, count))
        return false;
    // The packed layout has room for two files, so a higher count is taken as 2.
    count = std::min<uint32_t>(count, 2);
    uint64_t packed = count;
    for (uint32_t i = 0; i < count; ++i) {
        // entry is read just to step over it; mtpcanon_write_image_format puts 16 there, the bytes
        // of its four fields.
        uint32_t entry = 0, kind = 0, size = 0, compression = 0;
        if (!mtpbuffer_read_u32(buffer, pos, entry) || !mtpbuffer_read_u32(buffer, pos, kind) ||
            !mtpbuffer_read_u32(buffer, pos, size) || !mtpbuffer_read_u32(buffer, pos, compression))
            return false;
        // The mask keeps a field inside its byte, so a large value cannot spill into its
        // neighbour. The second file, with i at 1, goes to bytes 2, 4 and 6.
        packed |= uint64_t(kind & 0xFF) << (8 * (1 + i));
        packed |= uint64_t(size & 0xFF) << (8 * (3 + i));
        packed |= uint64_t(compression & 0xFF) << (8 * (5 + i));
    }
    // Set after the last read, so a truncated record leaves the caller's value as it was.
    mtpvalue_set_type(value, MTPDATATYPE_UINT64);
    value.u64 = packed;
    return true;
}

// The reverse of mtpcanon_read_image_format, with the fields in the same order: 0x030000000101 is
// written as 1, 16, 1, 0, 3. A value of another type is refused before anything is written, but a
// write that fails later can leave part of the list in the buffer.
bool mtpcanon_write_image_format(mtpbuffer_t& buffer, const mtpvalue_t& value)
{
    if (value.type != MTPDATATYPE_UINT64)
        return false;
    const uint64_t packed = value.u64;
    const uint32_t count = std::min<uint32_t>(uint32_t(packed & 0xFF), 2);
    bool ok = mtpbuffer_write_u32(buffer, count);
    for (uint32_t i = 0; i < count && ok; ++i) {
        ok = mtpbuffer_write_u32(buffer, 16) &&
             mtpbuffer_write_u32(buffer, uint32_t(packed >> (8 * (1 + i))) & 0xFF) &&
             mtpbuffer_write_u32(buffer, uint32_t(packed >> (8 * (3 + i))) & 0xFF) &&
             mtpbuffer_write_u32(buffer, uint32_t(packed >> (8 * (5 + i))) & 0xFF);
    }
    return ok;
}

// Takes a single number out of the record, the u16 behind a block of variable length. The value is
// set at the very end, so a short record does not touch it.
bool mtpcanon_read_focusinfo(const mtpbuffer_t& buffer, uint64_t& pos, mtpvalue_t& value)
{
    uint32_t unused = 0;
    uint16_t fields[8] = {};
    if (!mtpbuffer_read_u32(buffer, pos, unused))
        return false;
    for (uint16_t& field : fields)
        if (!mtpbuffer_read_u16(buffer, pos, field))
            return false;
    uint16_t in_focus = 0;
    // The third field counts entries of 8 bytes to step over: with 9 of them, 72 bytes are skipped
    // before in_focus is read.
    if (!skip(buffer, pos, uint64_t(fields[2]) * 8) || !mtpbuffer_read_u16(buffer, pos, in_focus))
        return false;
    mtpvalue_set_type(value, MTPDATATYPE_UINT32);
    mtpvalue_set_u64(value, in_focus);
    return true;
}

// Walks groups and their functions looking for the mirror lockup entry alone. Everything else is
// stepped over, since each entry's length must be known to find the next.
bool mtpcanon_read_custom_functions(mtpdevice_t& device, const mtpbuffer_t& buffer, uint64_t& pos)
{
    uint32_t unused = 0, groups = 0;
    if (!mtpbuffer_read_u32(buffer, pos, unused) || !mtpbuffer_read_u32(buffer, pos, groups))
        return false;
    // Each loop runs at most as often as the record has bytes for its smallest entry.
    for (uint32_t g = 0; g < groups; ++g) {
        uint32_t group = 0, items = 0;
        if (!mtpbuffer_read_u32(buffer, pos, group) || !mtpbuffer_read_u32(buffer, pos, unused) ||
            !mtpbuffer_read_u32(buffer, pos, items))
            return false;
        for (uint32_t i = 0; i < items; ++i) {
            uint32_t function = 0, count = 0;
            // The multiplication is done in 64 bits: a count of 0x40000000 would wrap to 0 in 32
            // bits and pass as an entry without data.
            if (!mtpbuffer_read_u32(buffer, pos, function) || !mtpbuffer_read_u32(buffer, pos, count) ||
                !skip(buffer, pos, uint64_t(count) * 4))
                return false;
            // Stored at once, so a match stays in device.canon even if a later entry is cut short
            // and the function returns false.
            if (function == MIRROR_LOCKUP_FUNCTION) {
                device.canon.mirror_function_id = int32_t(function);
                device.canon.mirror_function_group = int32_t(group);
            }
        }
    }
    return true;
}

// Returns whether the closing zero was found, not whether there is any text; the text is filled in
// both cases. Bytes 41 07 42 00 give "AB", move pos by 4 and return true. Without a zero, pos ends
// at the end of the record.
bool mtpcanon_read_string(const mtpbuffer_t& buffer, uint64_t& pos, string_t& text)
{
    string_clear(&text);
    const uint64_t left = bytes_left(buffer, pos);
    const uint8_t* bytes = mtpbuffer_ptr(buffer) + pos;
    uint64_t n = 0;
    // The bound is tested before the byte is read, so a position at the end of the data reads
    // nothing.
    while (n < left && bytes[n] != 0)
        ++n;
    // Keeps printable ASCII and drops the rest, so control bytes from the camera cannot reach logs
    // or file names.
    for (uint64_t i = 0; i < n; ++i)
        if (bytes[i] >= 0x20 && bytes[i] < 0x7F)
            string_append_char(&text, char(bytes[i]));
    const bool terminated = n < left;
    pos += terminated ? n + 1 : n;
    return terminated;
}

// Turns the packed number from mtpcanon_read_image_format into text: 0x030000000101 gives "JPEG
// Fine Large" and 0x03000000010602 gives "RAW + JPEG Fine Large". A count of 0 gives an empty
// text.
void mtpcanon_image_format_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code)
{
    (void)device;
    (void)code;
    if (value.type != MTPDATATYPE_UINT64) {
        string_set_cstr(&text, "unknown");
        return;
    }
    static const char* const COMPRESSION[] = {"", " Basic", " Normal", " Fine"};
    static const char* const SIZE[] = {" Large", " Medium", " Small"};
    const uint64_t packed = value.u64;
    const uint32_t count = std::min<uint32_t>(uint32_t(packed & 0xFF), 2);
    string_clear(&text);
    for (uint32_t i = 0; i < count; ++i) {
        const uint32_t kind = uint32_t(packed >> (8 * (1 + i))) & 0xFF;
        const uint32_t size = uint32_t(packed >> (8 * (3 + i))) & 0xFF;
        const uint32_t compression = uint32_t(packed >> (8 * (5 + i))) & 0xFF;
        if (i > 0)
            string_append_cstr(&text, " + ");
        if (kind == 1) {
            // The range check guards the table index; a compression outside 1 to 3 adds no word.
            const char* c = compression >= 1 && compression <= 3 ? COMPRESSION[compression] : "";
            // Sizes 0 to 2 index the table, 14 to 16 are the numbered small sizes, and any other
            // size is left out of the text.
            const char* s = size <= 2 ? SIZE[size]
                            : size == 14 ? " Small1"
                            : size == 15 ? " Small2"
                            : size == 16 ? " Small3"
                                         : "";
            string_append_cstr(&text, "JPEG");
            string_append_cstr(&text, c);
            string_append_cstr(&text, s);
        } else if (kind == 6) {
            // Compression is tested before size, so a value of 3 reads CRAW whatever the size is.
            const char* raw = compression == 3 ? "CRAW"
                              : size == 0      ? "RAW"
                              : size == 1      ? "MRAW"
                              : size == 2      ? "SRAW"
                                               : "unknown";
            string_append_cstr(&text, raw);
        } else {
            string_append_cstr(&text, "unknown");
        }
    }
}
