// The Sony camera-property bindings: quality combined from an image-size and a compression (or file
// format) property, colour temperature shown only while white balance is in its colour-temperature
// mode, pixel shift, the storage target, and exposure stepped through the camera's own dials by device
// command on cameras that offer no list.
#include "qx/mtp/mtpsony.h"

#include "mtpsony_internal.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpgeneric.h"
#include "qx/mtp/mtpnames.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

using namespace sony;

// Ties Sony camera properties to the slots the rest of the program shows and sets.
// mtpsony_bind_properties picks the functions for a slot from what the device supports; a refresh
// function then turns property data into a list of texts plus a current index, and an apply
// function turns a chosen index back into device writes. Version stamps in the binding let most
// refreshes skip unchanged data. Where a slot does not mirror one property, raw_values runs
// parallel to the texts and holds what apply needs, so a refresh has to publish the range before
// an index can be applied.
void sony::bind(mtpdevice_t& device, CameraPropertyType type, uint16_t code, uint16_t code2,
                mtpbinding_refresh_t refresh, mtpbinding_apply_index_t apply, mtpbinding_increment_t increment)
{
    mtpcameraproperty_t& binding = device.camera_properties[type];
    // The reset comes before the assignments, because the slot was already set up once by
    // mtpcameraproperty_bind and only the fields written below should decide how it behaves.
    mtpcameraproperty_reset(binding);
    binding.code = code;
    binding.code2 = code2;
    binding.refresh = refresh;
    binding.apply_index = apply;
    binding.increment = increment;
    // The hook is copied at bind time, so a hook replaced later reaches this slot only when it is
    // bound again.
    binding.compute_str = device.hooks.compute_str;
}

namespace {

std::vector<std::string> form_texts(mtpdevice_t& device, mtpcameraproperty_t& binding,
                                    const mtppropertyinfo_t& property)
{
    std::vector<std::string> texts;
    mtpgeneric_form_texts(device, binding, property, texts);
    return texts;
}

// The caller has to make sure compute_str is set, since it is called here unchecked;
// refresh_quality returns early without it.
std::string value_text(mtpdevice_t& device, const mtpcameraproperty_t& binding, const mtppropertyinfo_t& property)
{
    Text text;
    binding.compute_str(device, text, property.current_value, property.property_code);
    return std::string(string_cstr(&text), size_t(string_length(&text)));
}

// raw is either empty, when position k in the texts is also position k in the property's dataset,
// or holds one entry per text in the same order. The temporary array is owned here and released
// before returning.
void publish_range(mtpdevice_t& device, mtpcameraproperty_t& binding, const std::vector<std::string>& texts,
                   const std::vector<int32_t>& raw)
{
    array_t<int32_t> raw_values;
    array_init(raw_values);
    for (int32_t v : raw)
        array_push(raw_values, v);
    mtpgeneric_publish_range(device, binding, texts, raw_values);
    array_free(raw_values);
}

// A case-sensitive substring test, so a combined text such as "RAW+JPEG Large" matches both "RAW"
// and "JPEG".
bool contains(const string_t& text, const char* needle)
{
    return strstr(string_cstr(&text), needle) != nullptr;
}

// The last size named "Large"; RAW is offered once, at that size (the first when none is Large).
uint64_t large_index(const std::vector<std::string>& sizes)
{
    uint64_t large = 0;
    for (uint64_t i = 0; i < sizes.size(); ++i)
        if (sizes[i] == "Large")
            large = i;
    return large;
}

// Gives a position in the property's dataset, which is not always the position in the published
// range. False means the camera reports a value that its own list does not contain.
bool current_index(const mtppropertyinfo_t& property, uint64_t* index)
{
    return mtpvalue_array_find(property.dataset.values, property.current_value, index);
}

// Each range entry is a pair of dataset positions packed into one integer, size in the upper 16
// bits and compression in the lower 16, which the quality apply functions split again. False is
// returned only when a property cannot be read or there is no text hook; a value that matches no
// entry clears the slot and still returns true.
bool refresh_quality(mtpdevice_t& device, mtpcameraproperty_t& binding, uint16_t size_code, uint16_t compression_code)
{
    qx_ASSERT(binding.compute_str != nullptr);
    mtppropertyinfo_t* size = mtpdevice_read_property(device, size_code, false);
    mtppropertyinfo_t* compression = mtpdevice_read_property(device, compression_code, false);
    if (!size || !compression || !binding.compute_str)
        return false;
    // Both syncs must run: each keeps its own copy up to date.
    const bool size_range = mtpversion_sync(binding.desc_stamp2, size->desc_version);
    const bool compression_range = mtpversion_sync(binding.desc_stamp, compression->desc_version);
    // A change in either list shifts the packed positions, so the whole range is rebuilt even if
    // the other list stayed the same.
    if (size_range || compression_range) {
        const std::vector<std::string> sizes = form_texts(device, binding, *size);
        const std::vector<std::string> compressions = form_texts(device, binding, *compression);
        const uint64_t large = large_index(sizes);
        std::vector<std::string> texts;
        std::vector<int32_t> raw;
        for (uint64_t i = 0; i < sizes.size(); ++i) {
            for (uint64_t j = 0; j < compressions.size(); ++j) {
                // The match is exact: a text such as "RAW+JPEG" is not raw here and is combined
                // with every size. With sizes Large, Medium and compressions RAW, JPEG the result
                // is three entries: "JPEG Large", "JPEG Medium" and "RAW".
                const bool is_raw = compressions[j] == "RAW";
                if (is_raw && i != large)
                    continue;
                const std::string text = is_raw ? compressions[j] : compressions[j] + " " + sizes[i];
                // Keeps the texts in byte order while inserting. Equal texts land after the ones
                // already there, so duplicates stay in the order the loops produce them.
                const auto at = std::upper_bound(texts.begin(), texts.end(), text,
                                                 [](const std::string& a, const std::string& b) {
                                                     return strcmp(a.c_str(), b.c_str()) < 0;
                                                 });
                // Size 2 with compression 1 packs to 0x00020001. This insert has to come before
                // the one into texts, because that one invalidates the iterator the offset is
                // computed from.
                raw.insert(raw.begin() + (at - texts.begin()), int32_t(uint32_t(i) << 16 | uint32_t(j)));
                texts.insert(at, text);
            }
        }
        publish_range(device, binding, texts, raw);
    }
    const bool size_value = mtpversion_sync(binding.value_stamp2, size->value_version);
    const bool compression_value = mtpversion_sync(binding.value_stamp, compression->value_version);
    if (!size_value && !compression_value)
        return true;
    // One settable half is enough to make the combined entry settable.
    const bool writeable = size->getset != 0 || compression->getset != 0;
    uint64_t s = 0, c = 0, index = 0;
    bool found = current_index(*size, &s) && current_index(*compression, &c);
    if (found) {
        // A RAW compression has one entry, at the Large size, whatever size the camera holds.
        if (value_text(device, binding, *compression) == "RAW")
            s = large_index(form_texts(device, binding, *size));
        // With sizes Large (0), Medium (1) and RAW as compression 0, a camera at Medium holds the
        // pair 0x00010000, which was never published; after s is moved to 0 the key is 0 and the
        // lookup succeeds.
        found = array_lfind(binding.raw_values, int32_t(uint32_t(s) << 16 | uint32_t(c)), &index) &&
                mtpcameraproperty_set_value_index(binding, device, index, writeable);
    }
    // The stamps have already moved on, so a mismatch is logged once per change and not on every
    // refresh.
    if (!found) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] quality out of sync", device_name(device));
        mtpcameraproperty_clear_value(binding, device, writeable);
    }
    const string_t& value = binding.base->value;
    // Counts from the published text: "RAW+JPEG Large" makes two files per shot, plain "RAW" or
    // "JPEG Large" makes one.
    mtpdevice_set_photos_per_capture(device, contains(value, "RAW") && contains(value, "JPEG") ? 2 : 1);
    return true;
}

// The raw value of range entry k (false when either property is unreadable or k is outside the range).
bool quality_raw(mtpdevice_t& device, const mtpcameraproperty_t& binding, uint16_t size_code, uint16_t compression_code,
                 uint64_t k, uint32_t& raw)
{
    // The bound is checked against raw_values, the array read below, so an index from before any
    // range was published is refused.
    if (!mtpdevice_read_property(device, size_code, false) || !mtpdevice_read_property(device, compression_code, false) ||
        k >= array_size(binding.raw_values))
        return false;
    raw = uint32_t(*array_get(binding.raw_values, k));
    return true;
}

// Shared by both protocols, which differ only in the white-balance property passed as gate_code.
bool refresh_colour_temperature(mtpdevice_t& device, mtpcameraproperty_t& binding, uint16_t gate_code)
{
    qx_ASSERT(binding.compute_str != nullptr);
    if (!binding.compute_str)
        return false;
    const mtppropertyinfo_t* gate = mtpdevice_read_property(device, gate_code, true);
    // An unreadable white balance counts as being outside the mode, so the temperature is then
    // hidden instead of shown on a guess.
    const bool in_mode = gate && mtpvalue_as_s32(gate->current_value) == 0x8012;
    mtppropertyinfo_t* property = mtpdevice_read_property(device, binding.code, false);
    if (!property)
        return false;
    // The range is published even outside the mode, so the list is ready once the mode is entered.
    // No raw values are needed, because range position and dataset position are the same.
    if (mtpversion_sync(binding.desc_stamp, property->desc_version))
        publish_range(device, binding, form_texts(device, binding, *property), {});
    // No value stamp is consulted here: white balance can change while the temperature's own
    // version stands still, and the slot still has to be shown or cleared.
    const bool writeable = property->getset != 0;
    if (!in_mode) {
        // Outside its white-balance mode the temperature has no meaning: no value, not settable.
        mtpcameraproperty_clear_value(binding, device, false);
        return true;
    }
    uint64_t index = 0;
    if (!current_index(*property, &index) || !mtpcameraproperty_set_value_index(binding, device, index, writeable)) {
        mtpcodetext_t scratch;
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] property value out of sync: %s", device_name(device),
                   mtpspec_code_text(mtpspec_property_name(device.protocol, binding.code), binding.code, &scratch));
        mtpcameraproperty_clear_value(binding, device, writeable);
    }
    return true;
}

// A text that names no valid target leaves the device's previous target in force.
void store_storage_target(mtpdevice_t& device, const cameraproperty_t& slot)
{
    const StorageTarget target = StorageTarget_from_string(&slot.value);
    if (StorageTarget_is_valid(target))
        device.storage_target = target;
}

}  // namespace

// --- Binding set -----------------------------------------------------------------------------------

void mtpsony_bind_properties(mtpdevice_t& device)
{
    // Every slot first gets the default binding and the text hook; the calls below then replace it
    // only for properties this camera has.
    for (mtpcameraproperty_t& binding : device.camera_properties) {
        mtpcameraproperty_bind(binding, device);
        binding.compute_str = device.hooks.compute_str;
    }
    // For versions other than 300 the record parser cuts the exposure lists down to the current
    // value, so stepping through the list would have nowhere to go and the step is sent as a
    // command.
    const mtpbinding_increment_t step =
        device.sony.protocol_version == 300 ? mtpgeneric_increment_property : mtpsony_increment_by_command;
    struct exposure_t {
        CameraPropertyType type;
        uint16_t code;
    };
    for (const exposure_t e : {exposure_t{CAMERAPROPERTYTYPE_Aperture, PROP_FNumber},
                               exposure_t{CAMERAPROPERTYTYPE_ShutterSpeed, PROP_ShutterSpeed},
                               exposure_t{CAMERAPROPERTYTYPE_ISO, PROP_ISO},
                               exposure_t{CAMERAPROPERTYTYPE_Exposure, PROP_ExposureBiasCompensation}})
        if (has_prop(device, e.code))
            bind(device, e.type, e.code, MTPPROPERTY_Undefined, mtpgeneric_refresh_property, mtpgeneric_apply_property,
                 step);
    // File format is tested first and therefore wins on a camera that reports both properties.
    // Without an image size neither branch applies and the default binding stays.
    if (has_prop(device, PROP_ImageSize) && has_prop(device, PROP_FileFormat))
        bind(device, CAMERAPROPERTYTYPE_Quality, PROP_CompressionSetting, PROP_ImageSize,
             mtpsony_refresh_quality_fileformat, mtpsony_apply_quality_fileformat, mtpgeneric_increment_property);
    else if (has_prop(device, PROP_ImageSize) && has_prop(device, PROP_CompressionSetting))
        bind(device, CAMERAPROPERTYTYPE_Quality, PROP_CompressionSetting, PROP_ImageSize, mtpsony_refresh_quality,
             mtpsony_apply_quality, mtpgeneric_increment_property);
    if (has_prop(device, PROP_ColourTemperature))
        bind(device, CAMERAPROPERTYTYPE_ColourTemperature, PROP_ColourTemperature, MTPPROPERTY_Undefined,
             mtpsony_refresh_colour_temperature, mtpgeneric_apply_property, mtpgeneric_increment_property);
    // Bound without asking has_prop, because the refresh and apply functions handle a camera
    // without StorageMode themselves.
    bind(device, CAMERAPROPERTYTYPE_Storage, PROP_StorageMode, MTPPROPERTY_Undefined, mtpsony_refresh_storage,
         mtpsony_apply_storage, mtpgeneric_increment_property);
    // Both properties are required: one tells whether pixel shift is on, the other how many photos
    // it takes.
    if (has_prop(device, PROP_PXPhotos) && has_prop(device, PROP_PXShootStatus))
        bind(device, CAMERAPROPERTYTYPE_PixelShiftMode, PROP_PXPhotos, PROP_PXShootStatus, mtpsony_refresh_pixel_shift,
             mtpsony_apply_pixel_shift, mtpgeneric_increment_property);
}

// --- Quality ---------------------------------------------------------------------------------------

bool mtpsony_refresh_quality(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    return refresh_quality(device, binding, PROP_ImageSize, PROP_CompressionSetting);
}

bool mtpsony_refresh_quality_fileformat(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    return refresh_quality(device, binding, PROP_ImageSize, PROP_FileFormat);
}

bool mtpumc_refresh_quality(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    return refresh_quality(device, binding, PROP_UMC_ImageSize, PROP_UMC_CompressionSetting);
}

// Writes only the half that differs from the entry now shown. Going from 0x00000001 to 0x00010001
// changes the size alone, so there is one write and no pause; choosing the current entry again
// writes nothing and returns true.
bool mtpsony_apply_quality(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    uint32_t raw = 0;
    if (!quality_raw(device, binding, PROP_ImageSize, PROP_CompressionSetting, index, raw))
        return false;
    const int32_t at = binding.base->index;
    // A cleared or stale index gives no basis for comparison, so both halves are then treated as
    // different and written.
    const bool known = at >= 0 && uint64_t(at) < array_size(binding.raw_values);
    const uint32_t current = known ? uint32_t(*array_get(binding.raw_values, uint64_t(at))) : 0;
    const bool size_differs = !known || (current >> 16) != (raw >> 16);
    const bool compression_differs = !known || (current & 0xFFFF) != (raw & 0xFFFF);
    bool size_ok = true;
    if (size_differs)
        size_ok = mtpdevice_write_property_index(device, PROP_ImageSize, raw >> 16);
    if (!compression_differs)
        return size_ok;
    if (size_differs)
        sleep_ms(5);  // the camera drops a second write that follows the first too closely
    // Attempted even when the size write failed, so one refused property does not hold back the
    // other; the result still reports the failure.
    const bool compression_ok = mtpdevice_write_property_index(device, PROP_CompressionSetting, raw & 0xFFFF);
    return size_ok && compression_ok;
}

// Unlike mtpsony_apply_quality this compares nothing: both halves are written each time, format
// first, and both have to succeed.
bool mtpsony_apply_quality_fileformat(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    uint32_t raw = 0;
    if (!quality_raw(device, binding, PROP_ImageSize, PROP_FileFormat, index, raw))
        return false;
    const bool format_ok = mtpdevice_write_property_index(device, PROP_FileFormat, raw & 0xFFFF);
    const bool size_ok = mtpdevice_write_property_index(device, PROP_ImageSize, raw >> 16);
    return size_ok && format_ok;
}

bool mtpumc_apply_quality(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    uint32_t raw = 0;
    if (!quality_raw(device, binding, PROP_UMC_ImageSize, PROP_UMC_CompressionSetting, index, raw))
        return false;
    // Leaving RAW: the compression goes first, so the camera never holds a RAW size it cannot store.
    const bool from_raw = contains(binding.base->value, "RAW");
    bool first_ok, second_ok;
    if (from_raw) {
        first_ok = mtpdevice_write_property_index(device, PROP_UMC_CompressionSetting, raw & 0xFFFF);
        second_ok = mtpdevice_write_property_index(device, PROP_UMC_ImageSize, raw >> 16);
    } else {
        // RAW entries carry the Large position, so on the way into RAW the size is already Large
        // when the compression switches.
        first_ok = mtpdevice_write_property_index(device, PROP_UMC_ImageSize, raw >> 16);
        second_ok = mtpdevice_write_property_index(device, PROP_UMC_CompressionSetting, raw & 0xFFFF);
    }
    return first_ok && second_ok;
}

// --- Colour temperature ----------------------------------------------------------------------------

bool mtpsony_refresh_colour_temperature(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    return refresh_colour_temperature(device, binding, PROP_WhiteBalance);
}

bool mtpumc_refresh_colour_temperature(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    return refresh_colour_temperature(device, binding, PROP_UMC_WhiteBalance);
}

// --- Pixel shift -----------------------------------------------------------------------------------

bool mtpsony_refresh_pixel_shift(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    qx_ASSERT(binding.compute_str != nullptr);
    mtppropertyinfo_t* photos = mtpdevice_read_property(device, PROP_PXPhotos, false);
    mtppropertyinfo_t* status = mtpdevice_read_property(device, PROP_PXShootStatus, false);
    if (!photos || !status || !binding.compute_str)
        return false;
    const bool photos_range = mtpversion_sync(binding.desc_stamp, photos->desc_version);
    const bool status_range = mtpversion_sync(binding.desc_stamp2, status->desc_version);
    if (photos_range || status_range) {
        std::vector<std::string> texts{"Off"};
        // -1 marks "Off", since no dataset position can be negative; mtpsony_apply_pixel_shift
        // tests for it.
        std::vector<int32_t> raw{-1};
        const std::vector<std::string> counts = form_texts(device, binding, *photos);
        for (uint64_t i = 0; i < counts.size(); ++i) {
            // Counts of 0 or 1 shift nothing and are left out, so raw keeps the original dataset
            // position. For counts 0, 1, 4, 16 the raw values become -1, 2, 3.
            if (mtpvalue_array_s64_at(photos->dataset.values, i) > 1) {
                texts.push_back(counts[i]);
                raw.push_back(int32_t(i));
            }
        }
        publish_range(device, binding, texts, raw);
    }
    const bool photos_value = mtpversion_sync(binding.value_stamp, photos->value_version);
    const bool status_value = mtpversion_sync(binding.value_stamp2, status->value_version);
    if (!photos_value && !status_value)
        return true;
    const bool writeable = photos->getset != 0 || status->getset != 0;
    uint64_t index = 0;
    bool found = true;
    // Status 0 keeps index 0, which is "Off", whatever count the camera holds. Otherwise the
    // count's dataset position is translated: with counts 0, 1, 4, 16 a current 4 is at position
    // 2, which is found at range index 1. A running status with a count that was left out ends in
    // the warning below.
    if (mtpvalue_as_u32(status->current_value) != 0) {
        uint64_t count = 0;
        found = current_index(*photos, &count) && array_lfind(binding.raw_values, int32_t(count), &index);
    }
    if (!found || !mtpcameraproperty_set_value_index(binding, device, index, writeable)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] pixel shift mode out of sync", device_name(device));
        mtpcameraproperty_clear_value(binding, device, writeable);
    }
    return true;
}

bool mtpsony_apply_pixel_shift(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    if (!mtpdevice_read_property(device, PROP_PXPhotos, false) ||
        !mtpdevice_read_property(device, PROP_PXShootStatus, false) || index >= array_size(binding.raw_values))
        return false;
    const int32_t raw = *array_get(binding.raw_values, index);
    // The command argument is 1 for "Off" and 2 for any count. Switching off leaves the stored
    // photo count untouched.
    const bool command_ok = mtpsony_send_command(device, CTRL_PixelShift, raw == -1 ? 1 : 2);
    if (raw == -1)
        return command_ok;
    // raw is the dataset position, not the range index, and is written even if the command failed;
    // both results have to be true.
    const bool count_ok = mtpdevice_write_property_index(device, PROP_PXPhotos, uint64_t(raw));
    return command_ok && count_ok;
}

// --- Storage ---------------------------------------------------------------------------------------

bool mtpsony_refresh_storage(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    if (has_prop(device, PROP_StorageMode)) {
        const bool ok = mtpgeneric_refresh_property(device, binding);
        // Taken from the slot's value even if the refresh failed, so the device target follows
        // what the slot shows.
        store_storage_target(device, *binding.base);
        return ok;
    }
    // Done only while the range is empty, so later refreshes do not publish it again or overwrite
    // the selection.
    if (stringarray_is_empty(binding.base->range)) {
        // Without StorageMode the photos always come to the computer.
        const string_t* disk = StorageTarget_to_string(STORAGETARGET_Disk);
        publish_range(device, binding, {std::string(string_cstr(disk), size_t(string_length(disk)))}, {});
        // The single entry is selected at once and marked not settable, as there is nothing else
        // to choose.
        mtpcameraproperty_set_value_index(binding, device, 0, false);
        store_storage_target(device, *binding.base);
    }
    return true;
}

bool mtpsony_apply_storage(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    bool ok = true;
    if (has_prop(device, PROP_StorageMode))
        ok = mtpgeneric_apply_property(device, binding, index);
    else
        mtpcameraproperty_set_value_index(binding, device, index, binding.base->is_writeable);
    store_storage_target(device, *binding.base);
    return ok;
}

// --- Stepping by command ---------------------------------------------------------------------------

bool mtpsony_increment_by_command(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t steps)
{
    // No movement counts as success and sends no command.
    if (steps == 0)
        return true;
    // The property code doubles as the command code. The signed step travels as its 16-bit two's
    // complement, so -1 is sent as 0xFFFF and 3 as 3; steps has to fit in -32768 to 32767, because
    // higher bits are dropped.
    return mtpsony_send_command(device, binding.code, uint16_t(int16_t(steps)));
}
