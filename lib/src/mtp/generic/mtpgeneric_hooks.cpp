// The standard protocol hooks every device starts from (property reads and writes through the standard
// PTP operations, value texts, error counting) and the hooks of the standard camera-property bindings.
#include "qx/mtp/mtpgeneric.h"

#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpnames.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Moves property descriptions and values between the camera and the property records, and turns
// them into the choices a camera setting offers. The property and quality refreshes compare
// version stamps kept in the binding, then rebuild the range or select the current entry as
// needed. The apply hooks go the other way, from a chosen index to a property write or, for the
// plain storage target, to a field of the device. A range has to be published before a value index
// is set, because that index is a position in the range. Where sorting breaks the property's own
// order, raw values stored beside the texts lead back to it.
constexpr uint16_t OP_InitiateCapture = 0x100E;
constexpr uint16_t OP_GetDevicePropDesc = 0x1014;
constexpr uint16_t OP_GetDevicePropValue = 0x1015;
constexpr uint16_t OP_SetDevicePropValue = 0x1016;
constexpr uint16_t PROP_BatteryLevel = 0x5001;
constexpr uint16_t PROP_ImageSize = 0x5003;
constexpr uint16_t PROP_CompressionSetting = 0x5004;
constexpr uint16_t PROP_FNumber = 0x5007;
constexpr uint16_t PROP_ExposureTime = 0x500D;
constexpr uint16_t PROP_ExposureIndex = 0x500F;
constexpr uint16_t PROP_ExposureBiasCompensation = 0x5010;

// Log lines identify a camera by its serial number. The pointer is borrowed from the device's
// string, so it must not be kept beyond a change of that string.
const char* device_name(const mtpdevice_t& device)
{
    return string_cstr(&device.camera.serial_number);
}

// The returned text may lie in scratch, so the caller keeps scratch alive for as long as the text
// is in use.
const char* property_name(const mtpdevice_t& device, uint16_t code, mtpcodetext_t& scratch)
{
    return mtpspec_code_text(mtpspec_property_name(device.protocol, code), code, &scratch);
}

// A string holder for the short texts built here.
struct Text : string_t {
    Text() { string_init(this); }
    ~Text() { string_free(this); }
    // A member-wise copy would leave two destructors freeing one string, so copying is barred.
    Text(const Text&) = delete;
    Text& operator=(const Text&) = delete;
};

bool contains(const string_t& text, const char* needle)
{
    // The match is case-sensitive: "RAW + JPEG" contains both "RAW" and "JPEG", while "Raw"
    // contains neither.
    return strstr(string_cstr(&text), needle) != nullptr;
}

// Gives the position of the current value among the property's listed values. On false the value
// is not in the list and index must not be used.
bool find_current(const mtppropertyinfo_t& property, uint64_t* index)
{
    return mtpvalue_array_find(property.dataset.values, property.current_value, index);
}

}  // namespace

// --- Device hooks ----------------------------------------------------------------------------------

bool mtpgeneric_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& property)
{
    // The operation test stands first so that a camera which does not list the operation is never
    // sent the request.
    return mtpdeviceinfo_has_operation(device.deviceinfo, OP_GetDevicePropDesc) &&
           mtpgeneric_read_propdesc_with(device, property, OP_GetDevicePropDesc);
}

// Taking the operation as an argument lets a camera with its own description operation share the
// exchange and the parsing. Support for op_code is not tested here; that is up to the caller.
bool mtpgeneric_read_propdesc_with(mtpdevice_t& device, mtppropertyinfo_t& property, uint16_t op_code)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, op_code, mtpparams_make({property.property_code})))
        return false;
    uint64_t pos = 0;
    if (!mtppropertyinfo_read(property, buffer, pos))
        return false;
    // The dump is built only when trace logging is on, which spares the formatting on ordinary
    // reads.
    if (log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera)) {
        Text text;
        string_set_cstr(&text, "PTP property info:\n");
        mtppropertyinfo_print(property, text, 1);
        log_write_string(LOGLEVEL_Trace, LOGCATEGORY_Camera, &text);
    }
    return true;
}

bool mtpgeneric_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property)
{
    // A PTP value arrives without its data type, so it can be decoded only with the type from the
    // description. That is why is_valid has to hold before the value is requested.
    return mtpdeviceinfo_has_operation(device.deviceinfo, OP_GetDevicePropValue) && property.is_valid &&
           mtpgeneric_read_propvalue_with(device, property, OP_GetDevicePropValue);
}

// Checks neither the operation nor is_valid, so callers that bring their own op_code must have
// read the description first.
bool mtpgeneric_read_propvalue_with(mtpdevice_t& device, mtppropertyinfo_t& property, uint16_t op_code)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, op_code, mtpparams_make({property.property_code})))
        return false;
    uint64_t pos = 0;
    return mtppropertyinfo_read_value(property, buffer, pos);
}

// Neither getset nor the listed values are consulted on this path; the caller must already have
// picked a value the property accepts.
bool mtpgeneric_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property, const mtpvalue_t& value)
{
    return mtpdeviceinfo_has_operation(device.deviceinfo, OP_SetDevicePropValue) &&
           mtpgeneric_write_propvalue_with(device, property, value, OP_SetDevicePropValue);
}

bool mtpgeneric_write_propvalue_with(mtpdevice_t& device, mtppropertyinfo_t& property, const mtpvalue_t& value,
                                     uint16_t op_code)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    // The payload has to start empty so that nothing but the encoded value is sent.
    mtpbuffer_reset(buffer);
    if (!mtpbuffer_write_value(buffer, value)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to fill PTP transfer buffer", device_name(device));
        return false;
    }
    return mtpdevice_write(device, buffer, op_code, mtpparams_make({property.property_code}));
}

// Strings are copied as they are, arrays go to the value-name table, and the rest is read as a
// signed 32-bit number and formatted by property code. Codes without a case of their own also end
// in the value-name table.
void mtpgeneric_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code)
{
    if (value.type == MTPDATATYPE_STR) {
        string_copy(&text, &value.str);
        return;
    }
    if (MtpDataType_is_array(value.type)) {  // no number to format: the value-name table shows lists
        mtpspec_value_name(device.protocol, code, value, text);
        return;
    }
    const int32_t v = mtpvalue_as_s32(value);
    switch (code) {
    case PROP_BatteryLevel:
    case PROP_ExposureIndex:
        string_format(&text, "%d", v);
        return;
    case PROP_CompressionSetting:
        string_format(&text, "C%d", v);
        return;
    case PROP_FNumber:
        // Apertures count hundredths: 800 gives "8" and 560 gives "5.6".
        if (v % 100 == 0)
            string_format(&text, "%d", v / 100);
        else
            string_format(&text, "%.1f", double(float(v) / 100.0f));
        return;
    case PROP_ExposureTime:
        // Times count ten-thousandths of a second. Zero is a multiple of 10000 and ends here as
        // "0", so the divisions below never meet it. 20000 gives "2", 15000 gives "1.5", 4000
        // gives "1/2.5" and 80 gives "1/125". Above 3500 the divisor keeps two significant digits,
        // since rounding it to a whole number would distort such long times.
        if (v % 10000 == 0)
            string_format(&text, "%d", v / 10000);
        else if (v > 10000)
            string_format(&text, "%g", double(float(v) / 10000.0f));
        else if (v > 3500)
            string_format(&text, "1/%.2g", double(10000.0f / float(v)));
        else
            string_format(&text, "1/%.0f", double(10000.0f / float(v)));
        return;
    case PROP_ExposureBiasCompensation:
        // Compensation counts thousandths: 333 gives "0.3" and -1000 gives "-1.0". Positive values
        // get no plus sign.
        string_format(&text, "%.1f", double(float(v) / 1000.0f));
        return;
    default:
        mtpspec_value_name(device.protocol, code, value, text);
        return;
    }
}

bool mtpgeneric_record_error(mtpdevice_t& device, uint16_t op_code, uint16_t response)
{
    // Cameras drop the link for a moment while they take a picture: not a fault of the session.
    if (op_code == OP_InitiateCapture && response == MTPRESPONSE_GeneralError)
        return false;
    // A fatal response raises both counters, so num_errors includes the fatal ones. The result
    // tells the caller whether the response was counted.
    ++device.num_errors;
    if (response == MTPRESPONSE_GeneralError || response == MTPRESPONSE_SessionNotOpen)
        ++device.num_fatal_errors;
    return true;
}

// Counts alike for each operation; op_code is there for the hook's signature.
bool mtpgeneric_record_zero_read(mtpdevice_t& device, uint16_t op_code)
{
    (void)op_code;
    ++device.num_zero_reads;
    return true;
}

// --- Shared pieces of the binding hooks ------------------------------------------------------------

void mtpgeneric_form_texts(mtpdevice_t& device, mtpcameraproperty_t& binding, const mtppropertyinfo_t& property,
                           std::vector<std::string>& texts)
{
    // Text i describes listed value i, with duplicates kept. Callers use a position in texts as
    // the property's value index, so no entry may be skipped or moved here.
    const uint64_t n = mtpvalue_array_size(property.dataset.values);
    texts.clear();
    texts.reserve(n);
    for (uint64_t i = 0; i < n; ++i) {
        qx::MtpValue value;
        mtpvalue_array_at(value, property.dataset.values, i);
        Text text;
        // The code passed is the property's, not the binding's, because the quality binding sends
        // two different properties through one hook. The hook must not be null; the refresh
        // functions test that beforehand.
        binding.compute_str(device, text, value, property.property_code);
        texts.emplace_back(string_cstr(&text), size_t(string_length(&text)));
    }
}

void mtpgeneric_publish_range(mtpdevice_t& device, mtpcameraproperty_t& binding, const std::vector<std::string>& texts,
                              const array_t<int32_t>& raw_values)
{
    // An empty raw_values says that a range position needs no translation. Otherwise entry i of
    // raw_values belongs to text i, and both lists must have the same order.
    stringarray_t range;
    stringarray_init(range);
    for (const std::string& text : texts)
        stringarray_append(range, string_make_n(text.data(), text.size()));
    mtpcameraproperty_set_range(binding, device, range, raw_values);
    stringarray_free(range);
}

// --- Standard binding hooks ------------------------------------------------------------------------

void mtpgeneric_bind_vendor(mtpcameraproperty_t& binding, uint16_t code, uint16_t code2, mtpbinding_refresh_t refresh,
                            mtpbinding_apply_index_t apply, mtpbinding_compute_str_t compute_str)
{
    // The reset has to precede the assignments, or it would undo them.
    mtpcameraproperty_reset(binding);
    binding.code = code;
    binding.code2 = code2;
    binding.refresh = refresh;
    binding.apply_index = apply;
    // This stepper writes a range position straight as the property's value index. It fits
    // bindings whose range follows the property's own order; one with a sorted range needs a
    // different hook set after this call.
    binding.increment = mtpgeneric_increment_property;
    binding.compute_str = compute_str;
}

// Description and value are followed by separate stamps, so a new value alone does not rebuild the
// range. True means the property could be read, even when its value matched no entry and was
// cleared.
bool mtpgeneric_refresh_property(mtpdevice_t& device, mtpcameraproperty_t& prop)
{
    qx_ASSERT(prop.compute_str != nullptr);
    mtpcameraproperty_t& binding = prop;
    mtppropertyinfo_t* property = mtpdevice_read_property(device, binding.code, false);
    if (!property || !binding.compute_str)
        return false;
    if (mtpversion_sync(binding.desc_stamp, property->desc_version)) {
        std::vector<std::string> texts;
        mtpgeneric_form_texts(device, binding, *property, texts);
        array_t<int32_t> none;
        array_init(none);
        mtpgeneric_publish_range(device, binding, texts, none);
        array_free(none);
    }
    if (mtpversion_sync(binding.value_stamp, property->value_version)) {
        // In PTP a GetSet of 0 marks a read-only property.
        const bool writeable = property->getset != 0;
        uint64_t index = 0;
        // The search runs first, so index is used only once it has been found. A value outside the
        // list clears the binding instead of leaving the previous choice on show.
        if (!find_current(*property, &index) ||
            !mtpcameraproperty_set_value_index(binding, device, index, writeable)) {
            mtpcodetext_t scratch;
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] property value out of sync: %s",
                       device_name(device), property_name(device, binding.code, scratch));
            mtpcameraproperty_clear_value(binding, device, writeable);
        }
    }
    return true;
}

bool mtpgeneric_apply_property(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    // The range was published in the property's order, so the index passes through unchanged. The
    // binding itself is not touched here; a later refresh selects the new value.
    return mtpdevice_write_property_index(device, binding.code, index);
}

bool mtpgeneric_increment_property(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t steps)
{
    const cameraproperty_t& slot = *binding.base;
    const int64_t size = int64_t(stringarray_size(slot.range));
    // A negative index means there is no current entry to step from. An empty range would also
    // give std::clamp an upper bound of -1, below its lower bound, which it does not allow.
    if (slot.index < 0 || size == 0)
        return false;
    // Steps stop at the ends and do not wrap: with 5 entries, index 3 and 4 steps, the target 7
    // becomes 4. The sum is formed in 64 bits so that a large step cannot overflow.
    const int64_t target = std::clamp<int64_t>(int64_t(slot.index) + steps, 0, size - 1);
    // Nothing moves at an end of the range or with zero steps, so this succeeds without a write to
    // the camera.
    if (target == slot.index)
        return true;
    return mtpdevice_write_property_index(device, binding.code, uint64_t(target));
}

namespace {

// The quality binding pairs a compression (its code; a vendor's own quality property on some cameras)
// with ImageSize (its second code); an unbound binding falls back to the standard pair.
uint16_t quality_compression_code(const mtpcameraproperty_t& binding)
{
    // Both 0 and 0x5000 count as unbound.
    return binding.code != 0 && binding.code != 0x5000 ? binding.code : PROP_CompressionSetting;
}

uint16_t quality_size_code(const mtpcameraproperty_t& binding)
{
    // Tested apart from the first code, so a binding may have its own compression property and
    // still use the standard ImageSize.
    return binding.code2 != 0 && binding.code2 != 0x5000 ? binding.code2 : PROP_ImageSize;
}

// One offered combination. raw packs the size index into the upper 16 bits and the compression
// index into the lower 16, so the pair stays known after the entries are sorted by text.
struct qualityentry_t {
    std::string text;
    int32_t raw;
};

// Sizes are named by their width's rank: Small, Medium, Medium2 ... and Large for the widest.
void size_names(const std::vector<std::string>& sizes, std::vector<std::string>& names, uint64_t& largest)
{
    std::vector<std::pair<int, size_t>> ranked;
    for (size_t i = 0; i < sizes.size(); ++i) {
        int width = 0;
        // Reads the leading number, so "6000x4000" ranks as 6000. A text that does not start with
        // a number is left out of the ranking.
        if (sscanf(sizes[i].c_str(), "%20d", &width) == 1)
            ranked.emplace_back(width, i);
    }
    std::stable_sort(ranked.begin(), ranked.end(),
                     [](const auto& a, const auto& b) { return a.first < b.first; });
    // Unranked sizes keep their own text as name. If none is ranked, largest stays 0 and the first
    // size stands in for the widest.
    names = sizes;
    largest = 0;
    int widest = 0;
    for (size_t j = 0; j < ranked.size(); ++j) {
        const size_t i = ranked[j].second;
        // The test for the last rank comes first, so a lone size is called Large. Four different
        // widths give Small, Medium, Medium2 and Large. Names are stored at the original index,
        // which keeps them parallel to sizes.
        if (j + 1 == ranked.size())
            names[i] = "Large";
        else if (j == 0)
            names[i] = "Small";
        else if (j == 1)
            names[i] = "Medium";
        else
            names[i] = "Medium" + std::to_string(j);
        // Among equally wide sizes the lowest index wins: with 6000 as the greatest width at
        // indices 0 and 2, largest stays 0. The first round sets widest whatever the width is.
        if (j == 0 || ranked[j].first > widest || (ranked[j].first == widest && i < largest)) {
            widest = ranked[j].first;
            largest = i;
        }
    }
}

// Crosses each compression containing "JPEG" with every size, and lists the others once, tied to
// the largest size. Three sizes with "RAW" and "JPEG Fine" make four entries: three JPEG ones and
// a single "RAW". If either property lists no values, the published range is empty.
void quality_range(mtpdevice_t& device, mtpcameraproperty_t& binding, const mtppropertyinfo_t& size,
                   const mtppropertyinfo_t& compression)
{
    std::vector<std::string> sizes, compressions, names;
    mtpgeneric_form_texts(device, binding, size, sizes);
    mtpgeneric_form_texts(device, binding, compression, compressions);
    uint64_t largest = 0;
    size_names(sizes, names, largest);
    std::vector<qualityentry_t> entries;
    for (size_t i = 0; i < sizes.size(); ++i) {
        for (size_t j = 0; j < compressions.size(); ++j) {
            // Size index 2 with compression index 3 becomes 0x00020003. Both indices must fit in
            // 16 bits, or the halves would run into each other.
            const int32_t raw = int32_t(uint32_t(i) << 16 | uint32_t(j));
            if (compressions[j].find("JPEG") != std::string::npos)
                entries.push_back({compressions[j] + " " + names[i], raw});
            else if (i == largest)
                entries.push_back({compressions[j], raw});
        }
    }
    // Sorts by byte order, and equal texts keep their size-then-compression order. From here on a
    // position no longer tells the property indices; raw does.
    std::stable_sort(entries.begin(), entries.end(),
                     [](const qualityentry_t& a, const qualityentry_t& b) { return strcmp(a.text.c_str(), b.text.c_str()) < 0; });
    std::vector<std::string> texts;
    array_t<int32_t> raw_values;
    array_init(raw_values);
    for (const qualityentry_t& entry : entries) {
        texts.push_back(entry.text);
        array_push(raw_values, entry.raw);
    }
    mtpgeneric_publish_range(device, binding, texts, raw_values);
    array_free(raw_values);
}

// Packs the two current indices as quality_range did and looks the result up among the raw values.
// It fails when either value is unlisted or the pair was not offered, such as a compression
// without "JPEG" at a size other than the largest.
bool quality_value(mtpdevice_t& device, mtpcameraproperty_t& binding, const mtppropertyinfo_t& size,
                   const mtppropertyinfo_t& compression, bool writeable)
{
    uint64_t s = 0, c = 0, index = 0;
    if (!find_current(size, &s) || !find_current(compression, &c))
        return false;
    const int32_t raw = int32_t(uint32_t(s) << 16 | uint32_t(c));
    return array_lfind(binding.raw_values, raw, &index) &&
           mtpcameraproperty_set_value_index(binding, device, index, writeable);
}

}  // namespace

bool mtpgeneric_refresh_quality(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    qx_ASSERT(binding.compute_str != nullptr);
    mtppropertyinfo_t* size = mtpdevice_read_property(device, quality_size_code(binding), false);
    mtppropertyinfo_t* compression = mtpdevice_read_property(device, quality_compression_code(binding), false);
    if (!size || !compression || !binding.compute_str)
        return false;
    // Both syncs must run: each keeps its own copy up to date.
    const bool desc_size = mtpversion_sync(binding.desc_stamp2, size->desc_version);
    // The plain stamps follow the compression and those ending in 2 follow the size, matching code
    // and code2. Swapping them would compare versions of different properties.
    const bool desc_compression = mtpversion_sync(binding.desc_stamp, compression->desc_version);
    if (desc_size || desc_compression)
        quality_range(device, binding, *size, *compression);
    const bool value_size = mtpversion_sync(binding.value_stamp2, size->value_version);
    const bool value_compression = mtpversion_sync(binding.value_stamp, compression->value_version);
    if (value_size || value_compression) {
        // One settable property of the two is enough to make the combined setting writable.
        const bool writeable = size->getset != 0 || compression->getset != 0;
        if (!quality_value(device, binding, *size, *compression, writeable)) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] quality out of sync", device_name(device));
            mtpcameraproperty_clear_value(binding, device, writeable);
        }
        const string_t& value = binding.base->value;
        // Reads the text selected just above, so it has to come after quality_value. A text naming
        // both formats, such as "RAW + JPEG", means two files per shot.
        mtpdevice_set_photos_per_capture(device, contains(value, "RAW") && contains(value, "JPEG") ? 2 : 1);
    }
    return true;
}

// Splits the chosen entry into its two property indices and writes both. An unreadable property or
// an index beyond the raw values ends the call before anything is written.
bool mtpgeneric_apply_quality(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    const uint16_t size_code = quality_size_code(binding);
    const uint16_t compression_code = quality_compression_code(binding);
    if (!mtpdevice_read_property(device, size_code, false) ||
        !mtpdevice_read_property(device, compression_code, false) || index >= array_size(binding.raw_values))
        return false;
    const uint32_t raw = uint32_t(*array_get(binding.raw_values, index));
    // Leaving RAW: the compression goes first, so the camera never holds a RAW size it cannot store.
    const bool from_raw = contains(binding.base->value, "RAW");
    const uint16_t first = from_raw ? compression_code : size_code;
    const uint16_t second = from_raw ? size_code : compression_code;
    // Picks the half by property code, not by write order: raw 0x00020003 gives 2 for the size and
    // 3 for the compression, whichever is written first.
    const auto index_of = [raw, size_code](uint16_t code) { return code == size_code ? raw >> 16 : raw & 0xFFFF; };
    const bool ok_first = mtpdevice_write_property_index(device, first, index_of(first));
    // Attempted even when the first write failed. A false result can therefore mean that one of
    // the two properties did change.
    const bool ok_second = mtpdevice_write_property_index(device, second, index_of(second));
    return ok_first && ok_second;
}

namespace {

void store_storage_target(mtpdevice_t& device, const cameraproperty_t& slot)
{
    // Goes by the slot's text and not its index, so it also works for ranges in another order. A
    // text that names no valid target leaves the device's setting as it was.
    const StorageTarget target = StorageTarget_from_string(&slot.value);
    if (StorageTarget_is_valid(target))
        device.storage_target = target;
}

}  // namespace

bool mtpgeneric_refresh_storage_target(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    // These choices come from the enum and not from the camera, so the empty range serves as the
    // sign of a first run. Later refreshes leave the user's choice alone.
    if (stringarray_is_empty(binding.base->range)) {
        std::vector<std::string> texts;
        // Texts are added in enum order from Card on. STORAGETARGET_Disk is used below as a
        // position among them, which relies on Card being 0.
        for (uint8_t t = STORAGETARGET_Card; t <= STORAGETARGET_JPEG; ++t) {
            const string_t* name = StorageTarget_to_string(StorageTarget(t));
            texts.emplace_back(string_cstr(name), size_t(string_length(name)));
        }
        array_t<int32_t> none;
        array_init(none);
        mtpgeneric_publish_range(device, binding, texts, none);
        array_free(none);
        mtpcameraproperty_set_value_index(binding, device, STORAGETARGET_Disk, true);
        store_storage_target(device, *binding.base);
    }
    return true;
}

bool mtpgeneric_apply_storage_target(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    // The choice is kept on this side and nothing is sent to the camera. An index the binding
    // rejects leaves storage_target unchanged.
    if (!mtpcameraproperty_set_value_index(binding, device, index, true))
        return false;
    store_storage_target(device, *binding.base);
    return true;
}

// Translates a chosen target into the raw value to set, or -1 if there is none. A negative raw
// entry is replaced by Card's value, and override then carries the wanted index. With 2 stored for
// Card and -1 at index 3, choosing 3 returns 2 with override 3; a target with its own raw value
// leaves override at -1.
int32_t mtpgeneric_choose_destination(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index,
                                      int32_t& override)
{
    // The last size test ensures an entry for Disk, because index may be replaced by Disk after
    // its own bounds check. Leaving here does not touch override.
    if (!mtpdevice_read_property(device, binding.code, false) || index >= array_size(binding.raw_values) ||
        index >= stringarray_size(binding.base->range) || array_size(binding.raw_values) <= STORAGETARGET_Disk)
        return -1;
    if (device.camera.num_cards == 0 && index != STORAGETARGET_Disk) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] no memory card present so unable to set storage mode: %s",
                   device_name(device), string_cstr(&stringarray_get(binding.base->range, index)));
        index = STORAGETARGET_Disk;
    }
    override = -1;
    int32_t raw = *array_get(binding.raw_values, index);
    if (raw < 0) {
        override = int32_t(index);
        raw = *array_get(binding.raw_values, STORAGETARGET_Card);
        if (raw < 0)
            return -1;
    }
    // Resets the stamp so that the next refresh selects the value afresh, even if the property's
    // version has not moved because only the override differs.
    binding.value_stamp = qx::Version{};
    return raw;
}

void mtpgeneric_show_destination(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t index, bool writeable)
{
    // A negative index stands for an unknown destination and has to be caught before the cast,
    // which would turn it into a huge position.
    if (index < 0 || !mtpcameraproperty_set_value_index(binding, device, uint64_t(index), writeable))
        mtpcameraproperty_clear_value(binding, device, writeable);
    // Runs after the slot has been set or cleared, since the target is taken from the slot's new
    // text.
    store_storage_target(device, *binding.base);
}
