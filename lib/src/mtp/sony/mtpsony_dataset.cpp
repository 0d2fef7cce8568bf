// The Sony extended datasets of both protocols: the extended DeviceInfo that lists the vendor codes,
// and the all-properties dataset that carries a descriptor record for every property in one transfer.
//
// Format (little-endian): the extended DeviceInfo is a u16 version and two u16 code lists (u32 count,
// then the codes). The all-properties dataset is, for Sony Alpha, a u32 record count, a u32 reserved
// word and the records (each starting with its u16 code); for Sony UMC, a u64 record count and, per
// record, a u16 code and the record without it. A record is a DevicePropDesc with an is-enabled byte
// after get/set (and, at Sony Alpha version 300, a second enumeration that replaces the first).
//
// Both come from the camera and are untrusted: every field goes through the container readers, a walk
// ends at the first code or record it cannot read (the announced count is never trusted beyond the
// bytes received), and a record whose code has no entry in the property table is parsed into a scratch
// entry so that the records after it still apply.
#include "qx/mtp/mtpsony.h"

#include "mtpsony_internal.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpnames.h"

#include <algorithm>
#include <cstring>

using namespace sony;

namespace {

// --- Extended DeviceInfo ---------------------------------------------------------------------------

void merge_codes(mtpdeviceinfo_t& info, const array_t<uint16_t>& codes, bool unique, const char* unmapped)
{
    for (uint64_t i = 0; i < array_size(codes); ++i) {
        const uint16_t code = *array_get(codes, i);
        array_t<uint16_t>* list = nullptr;
        switch (code & 0x7000) {
        case 0x1000:
            list = &info.supported_operations;
            break;
        case 0x4000:
            list = &info.supported_events;
            break;
        case 0x5000:
            list = &info.supported_properties;
            break;
        default:
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, unmapped, unsigned(code));
            continue;
        }
        uint64_t found = 0;
        if (!unique || !array_lfind(*list, code, &found))
            array_push(*list, code);
    }
}

struct CodeList : array_t<uint16_t> {
    CodeList() { array_init(*this); }
    ~CodeList() { array_free(*this); }
    CodeList(const CodeList&) = delete;
    CodeList& operator=(const CodeList&) = delete;
};

}  // namespace

void mtpsony_read_device_info_ex(mtpdevice_t& device)
{
    if (!has_op(device, OP_GetDeviceInfoEx))
        return;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, OP_GetDeviceInfoEx, mtpparams_make({300})))
        return;
    uint64_t pos = 0;
    uint16_t version = 0;
    if (!mtpbuffer_read_u16(buffer, pos, version))
        return;
    device.sony.protocol_version = version;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sony protocol version: %u", device_name(device), unsigned(version));
    CodeList first, second;
    if (!mtpbuffer_read_u16_array(buffer, pos, first))
        return;
    merge_codes(device.deviceinfo, first, true, "unmapped Sony code: %x");
    if (mtpbuffer_read_u16_array(buffer, pos, second))
        merge_codes(device.deviceinfo, second, true, "unmapped Sony code: %x");
}

bool mtpumc_read_ext_device_info(mtpdevice_t& device)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, OP_UMC_GetExtDeviceInfo, mtpparams_make({200})))
        return false;
    uint64_t pos = 0;
    uint16_t version = 0;
    CodeList first, second;
    if (!mtpbuffer_read_u16(buffer, pos, version) || !mtpbuffer_read_u16_array(buffer, pos, first) ||
        !mtpbuffer_read_u16_array(buffer, pos, second))
        return false;
    merge_codes(device.deviceinfo, first, false, "unmapped UMC code: %x");
    merge_codes(device.deviceinfo, second, false, "unmapped UMC code: %x");
    return true;
}

// --- Property records ------------------------------------------------------------------------------

namespace {

const uint32_t DRIVE_MODES[] = {1,       2,       0x8003,  0x8004,  0x8005,  0x8010,  0x8012,  0x8015,
                                0x8018,  0x8019,  0x8028,  0x8029,  0x10002, 0x18010, 0x18012, 0x18015,
                                0x38003, 0x38004, 0x38005, 0x68018, 0x68028, 0x68029, 0x78019};

bool field_failed(const mtppropertyinfo_t& entry, const char* field)
{
    mtpcodetext_t scratch;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PTP propertyinfo: %s (%s)", field,
               mtpspec_code_text(mtpspec_property_name(entry.protocol, entry.property_code), entry.property_code,
                                 &scratch));
    return false;
}

void reset_entry(mtppropertyinfo_t& entry)
{
    entry.is_valid = 0;
    entry.code = MTPPROPERTY_Undefined;
    entry.datatype = 0;
    entry.getset = 0;
    mtpvalue_free(entry.default_value);
    mtpvalue_free(entry.current_value);
    entry.formflag = MTPPROPERTYFORM_None;
    mtpform_free(entry.dataset);
    mtpform_init(entry.dataset, MTPPROPERTYFORM_None, 0);
    // The standard parser skips bytes it parsed before; what it cached no longer describes the entry.
    buffer_clear(entry.raw_desc);
}

// Reads from the is-enabled byte to the end of the form (the fields after data type and get/set).
bool read_body(mtppropertyinfo_t& entry, const mtpbuffer_t& buffer, uint64_t& pos, uint8_t& is_enabled)
{
    is_enabled = 0;
    mtpbuffer_read_u8(buffer, pos, is_enabled);  // a short dataset leaves it 0
    mtpvalue_set_type(entry.default_value, entry.datatype);
    mtpvalue_set_type(entry.current_value, entry.datatype);
    if (!mtpbuffer_read_value(buffer, pos, entry.default_value))
        return field_failed(entry, "default_value");
    if (!mtpbuffer_read_value(buffer, pos, entry.current_value))
        return field_failed(entry, "current_value");
    if (!mtpbuffer_read_u8(buffer, pos, entry.formflag))
        return field_failed(entry, "formflag");
    mtpform_free(entry.dataset);
    mtpform_init(entry.dataset, entry.formflag, entry.datatype);
    if (!mtpbuffer_read_form(buffer, pos, entry.dataset))
        return field_failed(entry, "dataset");
    return true;
}

void mark_parsed(mtppropertyinfo_t& entry)
{
    entry.is_valid = 1;
    entry.needs_value = 0;
    entry.needs_desc = 0;
    ++entry.num_reads;
    entry.desc_version.increment();
    entry.value_version.increment();
}

// A range expanded into the list of its values, shown and chosen like any enumeration.
void expand_range(mtppropertyinfo_t& entry)
{
    if (entry.formflag != MTPPROPERTYFORM_Range)
        return;
    mtpform_expand_range(entry.dataset);
    entry.formflag = MTPPROPERTYFORM_Enumeration;
    entry.dataset.form_flag = MTPPROPERTYFORM_Enumeration;
}

void keep_values(mtppropertyinfo_t& entry, bool (*keep)(const mtppropertyinfo_t&, int64_t))
{
    qx::MtpValue kept(entry.dataset.values.type);
    const uint64_t n = mtpvalue_array_size(entry.dataset.values);
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t v = mtpvalue_array_s64_at(entry.dataset.values, i);
        if (keep(entry, v))
            mtpvalue_array_push_u64(kept, uint64_t(v));
    }
    mtpvalue_copy(entry.dataset.values, kept);
}

bool is_drive_mode(const mtppropertyinfo_t&, int64_t v)
{
    return std::find(std::begin(DRIVE_MODES), std::end(DRIVE_MODES), uint32_t(v)) != std::end(DRIVE_MODES);
}

bool mtpsony_writable_by_default(uint16_t code)
{
    switch (code) {
    case PROP_WhiteBalance:
    case PROP_FNumber:
    case PROP_FocusMode:
    case PROP_ExposureMeteringMode:
    case PROP_ExposureBiasCompensation:
    case PROP_StillCaptureMode:
    case PROP_ShutterSpeed:
    case PROP_ISO:
        return true;
    default:
        return false;
    }
}

// These cameras step exposure through their own dials (device commands), not by list: the only value
// worth offering is the current one.
void mtpsony_enum_only_current(mtppropertyinfo_t& entry)
{
    mtpform_free(entry.dataset);
    mtpform_init(entry.dataset, MTPPROPERTYFORM_Enumeration, entry.datatype);
    entry.formflag = MTPPROPERTYFORM_Enumeration;
    mtpvalue_array_push_u64(entry.dataset.values, mtpvalue_as_u64(entry.current_value));
}

// Only the drive modes this program names are offered for StillCaptureMode; other codes keep every value.
void mtpsony_enum_filter(mtppropertyinfo_t& entry)
{
    if (entry.property_code == PROP_StillCaptureMode)
        keep_values(entry, is_drive_mode);
}

// An enumeration that leaves out the current value still offers it, so the binding can show it.
void mtpsony_enum_add_current(mtppropertyinfo_t& entry)
{
    if (entry.formflag == MTPPROPERTYFORM_Enumeration && !mtpvalue_array_contains(entry.dataset.values, entry.current_value))
        mtpvalue_array_push_u64(entry.dataset.values, mtpvalue_as_u64(entry.current_value));
}

void apply_settable_rules(mtppropertyinfo_t& entry, uint32_t version, uint8_t getset_read, uint8_t is_enabled)
{
    const uint16_t code = entry.property_code;
    if (version == 300) {
        if (is_enabled != 1 || code == PROP_ExposureProgramMode)
            entry.getset = 0;
        if (code == PROP_ColourTemperature)
            expand_range(entry);
        return;
    }
    entry.getset = (getset_read >= 0x80 || is_enabled == 1 || mtpsony_writable_by_default(code)) ? 1 : 0;
    const bool by_command = code == PROP_FNumber || code == PROP_ExposureBiasCompensation ||
                            code == PROP_ShutterSpeed || code == PROP_ISO ||
                            (code == PROP_ExposureProgramMode && entry.formflag == MTPPROPERTYFORM_Enumeration);
    if (by_command)
        mtpsony_enum_only_current(entry);
    if (code == PROP_ColourTemperature)
        expand_range(entry);
}

}  // namespace

bool mtpsony_read_propinfo(mtppropertyinfo_t& entry, uint32_t protocol_version, const mtpbuffer_t& buffer,
                           uint64_t& pos)
{
    reset_entry(entry);
    uint16_t code = 0;
    if (!mtpbuffer_read_u16(buffer, pos, code))
        return field_failed(entry, "code");
    if (!mtpbuffer_read_u16(buffer, pos, entry.datatype))
        return field_failed(entry, "datatype");
    uint8_t getset = 0;
    if (!mtpbuffer_read_u8(buffer, pos, getset))
        return field_failed(entry, "getset");
    if (code != entry.property_code) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "PTP propertyinfo code mismatch");
        return false;
    }
    entry.code = code;
    entry.getset = getset;
    uint8_t is_enabled = 0;
    if (!read_body(entry, buffer, pos, is_enabled))
        return false;
    if (protocol_version == 300 && entry.formflag == MTPPROPERTYFORM_Enumeration) {
        mtpform_t second;
        mtpform_init(second, MTPPROPERTYFORM_Enumeration, entry.datatype);
        const bool ok = mtpbuffer_read_form(buffer, pos, second);
        if (ok)
            mtpvalue_copy(entry.dataset.values, second.values);
        mtpform_free(second);
        if (!ok)
            return field_failed(entry, "dataset");
    }
    mark_parsed(entry);
    mtpsony_enum_filter(entry);
    apply_settable_rules(entry, protocol_version, getset, is_enabled);
    mtpsony_enum_add_current(entry);
    return true;
}

bool mtpumc_read_propinfo(mtppropertyinfo_t& entry, const mtpbuffer_t& buffer, uint64_t& pos)
{
    reset_entry(entry);
    entry.code = entry.property_code;
    if (!mtpbuffer_read_u16(buffer, pos, entry.datatype))
        return field_failed(entry, "datatype");
    if (!mtpbuffer_read_u8(buffer, pos, entry.getset))
        return field_failed(entry, "getset");
    uint8_t is_enabled = 0;
    if (!read_body(entry, buffer, pos, is_enabled))
        return false;
    mark_parsed(entry);
    if (entry.property_code == PROP_UMC_ColourTemperature)
        expand_range(entry);
    return true;
}

// --- All-properties walks --------------------------------------------------------------------------

namespace {

// A property-table entry for records whose code the table does not hold: parsed only to step over them.
class ScratchEntry {
public:
    ScratchEntry() { mtppropertyinfo_init(m_entry); }
    ~ScratchEntry() { mtppropertyinfo_free(m_entry); }
    ScratchEntry(const ScratchEntry&) = delete;
    ScratchEntry& operator=(const ScratchEntry&) = delete;
    mtppropertyinfo_t& get(const mtpdevice_t& device, uint16_t code)
    {
        mtppropertyinfo_set_code(m_entry, device.protocol, code);
        return m_entry;
    }

private:
    mtppropertyinfo_t m_entry;
};

void value_text(mtpdevice_t& device, const mtppropertyinfo_t& entry, string_t& text)
{
    string_clear(&text);
    if (entry.is_valid)
        device.hooks.compute_str(device, text, entry.current_value, entry.property_code);
}

void log_change(mtpdevice_t& device, const mtppropertyinfo_t& entry, const string_t& after, bool show_range)
{
    const uint16_t code = entry.property_code;
    mtpcodetext_t hex;
    const char* name = hex.text;
    if (mtpspec_property_is_known(device.protocol, code))
        name = string_cstr(mtpspec_property_name(device.protocol, code));
    else
        snprintf(hex.text, sizeof(hex.text), "%04x", unsigned(code));
    if (show_range && entry.formflag == MTPPROPERTYFORM_Range)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] PTP property value: %s - %s (min %d, max %d, step %d)",
                   device_name(device), name, string_cstr(&after), mtpvalue_as_s32(entry.dataset.min_value),
                   mtpvalue_as_s32(entry.dataset.max_value), mtpvalue_as_s32(entry.dataset.step));
    else
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] PTP property value: %s - %s", device_name(device), name,
                   string_cstr(&after));
}

// Parses one record into the entry for code (or the scratch entry), logging a changed value text.
// False ends the walk: the cursor no longer stands at a record boundary.
template <typename Parse>
bool apply_record(mtpdevice_t& device, ScratchEntry& scratch, uint16_t code, bool show_range, Parse parse)
{
    mtppropertyinfo_t* entry = mtpdevice_find_property(device, code);
    if (!entry)
        return parse(scratch.get(device, code));
    Text before, after;
    value_text(device, *entry, before);
    const bool ok = parse(*entry);
    value_text(device, *entry, after);
    if (string_neq(&before, &after))
        log_change(device, *entry, after, show_range);
    return ok;
}

}  // namespace

void mtpsony_read_all_properties(mtpdevice_t& device)
{
    qx_ASSERT(device.hooks.compute_str != nullptr);
    if (!device.hooks.compute_str)
        return;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, OP_GetDevicePropValues, mtpparams_t{}))
        return;
    uint64_t pos = 0;
    uint32_t count = 0, reserved = 0;
    if (!mtpbuffer_read_u32(buffer, pos, count) || !mtpbuffer_read_u32(buffer, pos, reserved))
        return;
    ScratchEntry scratch;
    const uint32_t version = device.sony.protocol_version;
    for (uint32_t i = 0; i < count; ++i) {
        uint64_t peek = pos;
        uint16_t code = 0;
        if (!mtpbuffer_read_u16(buffer, peek, code))
            break;  // the dataset ends before its announced count
        const bool ok = apply_record(device, scratch, code, true, [&](mtppropertyinfo_t& entry) {
            return mtpsony_read_propinfo(entry, version, buffer, pos);
        });
        if (!ok)
            break;
    }
    if (count != 0)
        mtpdevice_request_refresh(device, CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange);
    if (const mtppropertyinfo_t* zoom = mtpdevice_read_property(device, PROP_ZoomInfo, true)) {
        const int32_t position = int32_t(std::min<uint32_t>(mtpvalue_as_u32(zoom->current_value) & 0xFFFFFF, 100));
        mtpdevice_set_powerzoom(device, position, device.camera.powerzoom.target);
    }
}

bool mtpumc_read_all_properties(mtpdevice_t& device)
{
    qx_ASSERT(device.hooks.compute_str != nullptr);
    if (!device.hooks.compute_str)
        return false;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    const bool ok = mtpdevice_read(device, buffer, OP_UMC_GetAllExtDevicePropInfo, mtpparams_t{});
    uint64_t pos = 0;
    uint64_t count = 0;
    if (ok && mtpbuffer_read_u64(buffer, pos, count)) {
        ScratchEntry scratch;
        for (uint64_t i = 0; i < count; ++i) {
            uint16_t code = 0;
            if (!mtpbuffer_read_u16(buffer, pos, code))
                break;  // the dataset ends before its announced count
            const bool parsed = apply_record(device, scratch, code, false, [&](mtppropertyinfo_t& entry) {
                return mtpumc_read_propinfo(entry, buffer, pos);
            });
            if (!parsed)
                break;
        }
    }
    const cameraproperty_t* shutter = device.camera_properties[CAMERAPROPERTYTYPE_ShutterSpeed].base;
    mtpdevice_set_bulb_enabled(device, shutter && strcasecmp(string_cstr(&shutter->value), "Bulb") == 0);
    const mtppropertyinfo_t* zoom = mtpdevice_read_property(device, PROP_UMC_ZoomInfo, true);
    if (zoom && zoom->current_value.type == MTPDATATYPE_AUINT8 && mtpvalue_array_size(zoom->current_value) >= 1)
        mtpdevice_set_powerzoom(device, int32_t(mtpvalue_array_u32_at(zoom->current_value, 0)),
                                device.camera.powerzoom.target);
    return ok;
}
