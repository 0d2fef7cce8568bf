// PTP datasets by name: the text dumps of DeviceInfo, property descriptors and ObjectInfo, the
// once-per-dataset DeviceInfo log, the logged DeviceInfo overrides and the photo format texts.
#include "qx/mtp/mtp_dataset.h"

#include "mtp/mtp_internal.h"

#include "qx/core/log.h"

#include <cstring>

// --- DeviceInfo ------------------------------------------------------------------------------------

typedef const string_t* (*codename_t)(uint8_t protocol, uint16_t code);

// Brings one code in a parsed list to the wanted state. Only two of the four cases change the
// list: a wanted code that is missing is appended, and an unwanted code that is present is
// removed. Asking for the state the list already has leaves it alone, so repeating an override
// adds no duplicate.
static void override_code(array_t<uint16_t>& list, codename_t name, uint8_t protocol, uint16_t code,
                          bool supported)
{
    mtpcodetext_t scratch;
    // Logged before the list is searched, so the line appears even when the override turns out to
    // change nothing.
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "overriding %s to: %s",
               mtpspec_code_text(name(protocol, code), code, &scratch),
               supported ? "supported" : "unsupported");
    uint64_t index = 0;
    // The index is used only when the search succeeds; its initial 0 must not be read as a
    // position.
    const bool listed = array_lfind(list, code, &index);
    if (supported && !listed)
        array_push(list, code);
    else if (!supported && listed)
        array_remove(list, index);
}

// Edits the parsed list only. The raw dataset bytes stay as they were, and since mtpdeviceinfo_log
// compares those bytes, an override does not make a dataset count as new there.
void mtpdeviceinfo_override_operation(mtpdeviceinfo_t& obj, uint8_t protocol, uint16_t code, bool supported)
{
    override_code(obj.supported_operations, mtpspec_operation_name, protocol, code, supported);
}

void mtpdeviceinfo_override_property(mtpdeviceinfo_t& obj, uint8_t protocol, uint16_t code, bool supported)
{
    override_code(obj.supported_properties, mtpspec_property_name, protocol, code, supported);
}

// Each line starts with its newline instead of ending with one, so the text can be appended
// straight after whatever the caller wrote last. The "%*s" with an empty string pads to the
// indent: at indent 0, code 0x1001 gives a line of two spaces, "1001 - " and the name.
static void print_codes(string_t& text, int indent, const char* title, const array_t<uint16_t>& codes,
                        codename_t name, uint8_t protocol)
{
    string_appendf(&text, "\n%*s%s", indent, "", title);
    for (uint16_t code : codes)
        string_appendf(&text, "\n%*s%04X - %s", indent + 2, "", code,
                       string_cstr(name(protocol, code)));
}

void mtpdeviceinfo_print(const mtpdeviceinfo_t& obj, uint8_t protocol, string_t& text, int indent)
{
    string_appendf(&text, "\n%*sStandard Version:        %u", indent, "", obj.standard_version);
    string_appendf(&text, "\n%*sPTP Vendor Extension ID: %u", indent, "", obj.extension_id);
    string_appendf(&text, "\n%*sPTP Version:             %u", indent, "", obj.mtp_version);
    string_appendf(&text, "\n%*sPTP Extensions:          %s", indent, "", string_cstr(&obj.extensions));
    string_appendf(&text, "\n%*sFunctional Mode:         %u", indent, "", obj.functional_mode);
    print_codes(text, indent, "Operations Supported:", obj.supported_operations, mtpspec_operation_name, protocol);
    print_codes(text, indent, "Events Supported:", obj.supported_events, mtpspec_event_name, protocol);
    print_codes(text, indent, "Device Properties Supported:", obj.supported_properties, mtpspec_property_name,
                protocol);
    print_codes(text, indent, "Capture Formats:", obj.capture_formats, mtpspec_format_name, protocol);
    print_codes(text, indent, "Playback Formats:", obj.playback_formats, mtpspec_format_name, protocol);
    string_appendf(&text, "\n%*sManufacturer:            %s", indent, "", string_cstr(&obj.manufacturer));
    string_appendf(&text, "\n%*sModel:                   %s", indent, "", string_cstr(&obj.model));
    string_appendf(&text, "\n%*sDevice Version:          %s", indent, "", string_cstr(&obj.device_version));
    string_appendf(&text, "\n%*sSerial Number:           %s", indent, "", string_cstr(&obj.serial_number));
    // The property lists have no format code of their own. List i belongs to capture format i, so
    // the two arrays must keep the same order.
    for (uint64_t i = 0; i < array_size(obj.object_properties); ++i) {
        // With more property lists than capture formats, the surplus lists are still printed,
        // under the name looked up for format 0, instead of reading past the end of the formats.
        const uint16_t format = i < array_size(obj.capture_formats) ? *array_get(obj.capture_formats, i) : 0;
        string_appendf(&text, "\n%*sObject Properties Supported for: %s", indent, "",
                       string_cstr(mtpspec_format_name(protocol, format)));
        for (uint16_t code : *array_get(obj.object_properties, i))
            string_appendf(&text, "\n%*s%04X - %s", indent + 2, "", code,
                           string_cstr(mtpspec_property_name(protocol, code)));
    }
}

// The same dataset apart from the serial number: another body of a model and firmware already logged.
static bool same_but_serial(const mtpdeviceinfo_t& obj, const buffer_t& seen)
{
    const uint64_t n = buffer_num_bytes(obj.raw_dataset);
    // A serial number of another length changes the total size, so such a dataset counts as
    // different.
    if (buffer_num_bytes(seen) != n)
        return false;
    const uint8_t* a = buffer_ptr(obj.raw_dataset);
    const uint8_t* b = buffer_ptr(seen);
    // Both offsets are clamped to the size, which keeps the two compares below inside the buffers.
    const uint64_t begin = obj.serial_begin < n ? obj.serial_begin : n;
    const uint64_t end = obj.serial_end < n ? obj.serial_end : n;
    if (n == 0)
        return true;
    // The serial's offsets come from obj and are applied to both buffers. With n = 200, begin =
    // 150 and end = 180, bytes 0 to 149 and 180 to 199 must match, while 150 to 179 may differ.
    return memcmp(a, b, begin) == 0 && (end < begin || memcmp(a + end, b + end, n - end) == 0);
}

// Looks for the raw dataset in the shared cache. A match gives one short line that points to the
// earlier dump by its type number; otherwise the dataset is added and printed in full.
void mtpdeviceinfo_log(const mtpdeviceinfo_t& obj, uint8_t protocol)
{
    // The cache stays locked from here through the search and the insertion, so two threads cannot
    // both add the same dataset. Each way out has to unlock it.
    mtpdeviceinfo_cache_t& mtpdeviceinfo_cache = mtpdeviceinfo_cache_lock();
    qx_ASSERT(mtpdeviceinfo_cache.refcount > 0);
    if (mtpdeviceinfo_cache.refcount <= 0) {
        mtpdeviceinfo_cache_unlock();
        return;
    }
    const uint64_t count = array_size(mtpdeviceinfo_cache.entries);
    for (uint64_t i = 0; i < count; ++i) {
        const mtpdeviceinfo_cacheentry_t* entry = array_get(mtpdeviceinfo_cache.entries, i);
        if (same_but_serial(obj, entry->bytes)) {
            // The type is copied out while the lock is held, because entry points into the shared
            // array, which may change once it is unlocked.
            const int32_t type = entry->type;
            mtpdeviceinfo_cache_unlock();
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "PTP device info: serial number %s, see previous %s (type %d)",
                       string_cstr(&obj.serial_number), string_cstr(&obj.model), type);
            return;
        }
    }
    // The type is the entry's position in the cache: the first dataset gets 0, the next one 1.
    mtpdeviceinfo_cacheentry_t entry{int32_t(count), {}};
    buffer_init(entry.bytes);
    buffer_set_tag(entry.bytes, qx_tag("mtp"));
    buffer_set(entry.bytes, buffer_ptr(obj.raw_dataset), buffer_num_bytes(obj.raw_dataset));
    // Once pushed, the buffer belongs to the cache's entry and must not be freed here. If the push
    // fails it is still ours, so it is released; the dump below is written either way.
    if (!array_push(mtpdeviceinfo_cache.entries, entry))
        buffer_free(entry.bytes);
    mtpdeviceinfo_cache_unlock();

    // Tested only after the insertion, so type numbers do not depend on the log level. It saves
    // building a long text that nobody would see.
    if (!log_is_enabled(LOGLEVEL_Info, LOGCATEGORY_Camera))
        return;
    qx::String text;
    string_appendf(&text, "PTP device info: %s (type %d)", string_cstr(&obj.model), entry.type);
    mtpdeviceinfo_print(obj, protocol, text, 0);
    log_write_string(LOGLEVEL_Info, LOGCATEGORY_Camera, &text);
}

// --- Device property descriptor --------------------------------------------------------------------

void mtppropertyinfo_set_code(mtppropertyinfo_t& obj, uint8_t device_protocol, uint16_t code)
{
    // Code and protocol are set together because mtppropertyinfo_print looks the name up by the
    // pair. The protocol stored is the one found for this property, not simply the device's.
    obj.property_code = code;
    obj.protocol = mtpspec_property_protocol(device_protocol, code);
}

void mtppropertyinfo_print(const mtppropertyinfo_t& obj, string_t& text, int indent)
{
    string_appendf(&text, "\n%*sProperty:  %s", indent, "",
                   string_cstr(mtpspec_property_name(obj.protocol, obj.property_code)));
    string_appendf(&text, "\n%*sData type: %s", indent, "",
                   string_cstr(MtpDataType_to_string(MtpDataType(obj.datatype))));
    string_appendf(&text, "\n%*sGet/Set:   %u", indent, "", obj.getset);
    // Only the label is written here; the value printer appends to the same line.
    string_appendf(&text, "\n%*sDefault:   ", indent, "");
    mtpvalue_print(obj.default_value, text);
    string_appendf(&text, "\n%*sCurrent:   ", indent, "");
    mtpvalue_print(obj.current_value, text);
    string_appendf(&text, "\n%*sForm flag: %s", indent, "",
                   string_cstr(MtpPropertyForm_to_string(MtpPropertyForm(obj.formflag))));
    // The label is left out when there is no form, but mtpform_print is called in both cases.
    if (obj.formflag != MTPPROPERTYFORM_None)
        string_appendf(&text, "\n%*sData set:  ", indent, "");
    mtpform_print(obj.dataset, text);
}

// --- ObjectInfo ------------------------------------------------------------------------------------

void mtpobjectinfo_print(const mtpobjectinfo_t& obj, string_t& text, int indent)
{
    string_appendf(&text, "\n%*sHandle:        %u", indent, "", obj.handle);
    string_appendf(&text, "\n%*sStorage ID:    %u", indent, "", obj.storage_id);
    string_appendf(&text, "\n%*sFormat:        %s", indent, "",
                   string_cstr(mtpspec_format_name(obj.protocol, obj.format)));
    string_appendf(&text, "\n%*sProtection:    %x", indent, "", obj.protection);
    string_appendf(&text, "\n%*sNum bytes:     %u", indent, "", obj.num_bytes);
    string_appendf(&text, "\n%*sWidth:         %u", indent, "", obj.width);
    string_appendf(&text, "\n%*sHeight:        %u", indent, "", obj.height);
    string_appendf(&text, "\n%*sFilename:      %s", indent, "", string_cstr(&obj.filename));
    string_appendf(&text, "\n%*sDate created:  ", indent, "");
    datetime_format(obj.date_created, &text);
    string_appendf(&text, "\n%*sPersistent ID: %s", indent, "", string_cstr(&obj.persistent_id));
}

// Tries the short texts for common formats first, then the Canon ones, and leaves the rest to the
// general name table. Code 0xB108 gives "CR3" under Canon, but under another protocol it goes to
// mtpspec_format_name.
const string_t* mtpspec_photo_format_name(uint8_t protocol, uint16_t format)
{
    // Static because the function returns their addresses, which must stay valid after it returns.
    // Callers must not free them.
    static const string_t jpg = qx_STRING_LITERAL("JPG"), tiff = qx_STRING_LITERAL("TIFF"),
                          jp2 = qx_STRING_LITERAL("JP2"), jpx = qx_STRING_LITERAL("JPX"),
                          crw = qx_STRING_LITERAL("CRW"), cr2 = qx_STRING_LITERAL("CR2"),
                          mov = qx_STRING_LITERAL("MOV"), mov2 = qx_STRING_LITERAL("MOV2"),
                          cr3 = qx_STRING_LITERAL("CR3");
    switch (format) {
    case 0x3801: return &jpg;
    case 0x3802:
    // Two format codes share this text, so it cannot be turned back into a single code.
    case 0x380E: return &tiff;
    case 0x380F: return &jp2;
    case 0x3810: return &jpx;
    default: break;
    }
    // Codes from 0xB000 up are vendor-defined in PTP, so these values have this meaning only when
    // the protocol is Canon's.
    if (protocol == MTPPROTOCOL_Canon) {
        switch (format) {
        case 0xB101: return &crw;
        case 0xB103: return &cr2;
        case 0xB104: return &mov;
        case 0xB105: return &mov2;
        case 0xB108: return &cr3;
        default: break;
        }
    }
    return mtpspec_format_name(protocol, format);
}
