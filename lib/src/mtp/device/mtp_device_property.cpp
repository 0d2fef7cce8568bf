// Device properties: reading through the protocol's hooks, verifying that a written value shows up as
// the camera's current value within the write window, queueing properties for re-reading, and the
// camera-level operations that go through the fifteen property bindings.
#include "qx/mtp/mtp_device.h"

#include "qx/core/log.h"
#include "qx/mtp/mtpnames.h"
#include "mtp_device_internal.h"

namespace {

// The result may point into scratch, so the caller keeps scratch alive until the text has been
// used.
const char* property_name(const mtpdevice_t& obj, uint16_t code, mtpcodetext_t& scratch)
{
    return mtpspec_code_text(mtpspec_property_name(obj.protocol, code), code, &scratch);
}

// Compares the last written value with what the camera now reports. The caller takes reads_before
// from num_reads ahead of its reads: 4 before and 5 now means the value was fetched in this call,
// while 4 and 4 means the old value is only the cached one and proves nothing new.
void verify_write(mtpdevice_t& obj, mtppropertyinfo_t& property, uint32_t reads_before)
{
    switch (mtppropertyinfo_check_write(property)) {
    case MTPWRITECHECK_Waiting:
        // A fresh read that still shows the old value: look again on the next step.
        if (property.num_reads != reads_before)
            mtpdevice_request_refresh(obj, CAMERAUPDATEFLAG_PropertyValue);
        break;
    case MTPWRITECHECK_Failed: {
        mtpcodetext_t scratch;
        string_t wanted, current;
        string_init(&wanted);
        string_init(&current);
        mtpvalue_print(property.wanted_value, wanted);
        mtpvalue_print(property.current_value, current);
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] camera did not apply PTP property: %s - wanted %s, but is %s",
                   mtpdevice_name(obj), property_name(obj, property.property_code, scratch), string_cstr(&wanted),
                   string_cstr(&current));
        string_free(&wanted);
        string_free(&current);
        break;
    }
    default:
        break;
    }
}

}  // namespace

// Returns null for a code the camera does not list. The table keeps ownership, and a new
// identification frees and rebuilds its records, so the pointer must not be held across one.
mtppropertyinfo_t* mtpdevice_find_property(mtpdevice_t& obj, uint16_t code)
{
    auto it = obj.properties.find(code);
    return it == obj.properties.end() ? nullptr : it->second.get();
}

// Reads nothing itself: the refresh bits make a later mtpdevice_update_properties pass run the
// bindings again.
void mtpdevice_invalidate_property(mtpdevice_t& obj, uint16_t code)
{
    mtppropertyinfo_t* property = mtpdevice_find_property(obj, code);
    if (!property)
        return;
    mtppropertyinfo_invalidate(*property);
    mtpdevice_request_refresh(obj, CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange);
}

// Returns the record, or null if the code is unknown, a needed read fails or its hook is missing,
// or the record is not valid. With neither needs flag set, no hook is called and the cached record
// is returned.
mtppropertyinfo_t* mtpdevice_read_property(mtpdevice_t& obj, uint16_t code, bool force)
{
    mtppropertyinfo_t* property = mtpdevice_find_property(obj, code);
    if (!property)
        return nullptr;
    if (force) {
        property->needs_value = 1;
        property->needs_desc = 1;
        mtpdevice_request_refresh(obj, CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange);
    }
    // Both counters are taken before the hooks run, since they are compared afterwards to tell a
    // changed value and a fresh read.
    const qx::Version before = property->value_version;
    const uint32_t reads_before = property->num_reads;

    if (property->needs_desc && !(obj.hooks.read_devicepropdesc && obj.hooks.read_devicepropdesc(obj, *property)))
        return nullptr;
    if (property->needs_value && !(obj.hooks.read_devicepropvalue && obj.hooks.read_devicepropvalue(obj, *property)))
        return nullptr;
    if (!property->is_valid)
        return nullptr;

    verify_write(obj, *property, reads_before);

    // A read that leaves value_version as it was logs nothing, so polling an unchanged property
    // does not fill the log.
    if (property->value_version != before) {
        qx_ASSERT(obj.hooks.compute_str != nullptr);
        if (obj.hooks.compute_str) {
            string_t text;
            string_init(&text);
            obj.hooks.compute_str(obj, text, property->current_value, code);
            mtpcodetext_t scratch;
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] PTP property value: %s - %s", mtpdevice_name(obj),
                       property_name(obj, code, scratch), string_cstr(&text));
            string_free(&text);
        }
    }
    return property;
}

namespace {

// True means that the write hook succeeded, not that the camera applied the value; verify_write
// settles that on a later read. The wanted value is recorded only on success, so a refused write
// starts no such check.
bool write_value(mtpdevice_t& obj, mtppropertyinfo_t& property, const mtpvalue_t& value)
{
    const bool ok = obj.hooks.write_devicepropvalue && obj.hooks.write_devicepropvalue(obj, property, value);
    if (ok)
        mtppropertyinfo_set_wanted(property, value);
    // Also after a failure: the camera's actual value is read and published again.
    property.needs_value = 1;
    mtpdevice_request_refresh(obj, CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange);
    return ok;
}

}  // namespace

bool mtpdevice_write_property(mtpdevice_t& obj, uint16_t code, const mtpvalue_t& value)
{
    mtppropertyinfo_t* property = mtpdevice_find_property(obj, code);
    return property && write_value(obj, *property, value);
}

// The index counts into the values of the property's dataset: with 5 values, 4 is the last one
// accepted and 5 returns false without writing.
bool mtpdevice_write_property_index(mtpdevice_t& obj, uint16_t code, uint64_t index)
{
    mtppropertyinfo_t* property = mtpdevice_find_property(obj, code);
    if (!property || index >= mtpvalue_array_size(property->dataset.values))
        return false;
    qx::MtpValue value;
    mtpvalue_array_at(value, property->dataset.values, index);
    return write_value(obj, *property, value);
}

// The type is tested again after the assert because it indexes camera_properties directly.
bool mtpdevice_set_property(mtpdevice_t& obj, CameraPropertyType type, const string_t& text)
{
    qx_ASSERT(CameraPropertyType_is_valid(type));
    if (!CameraPropertyType_is_valid(type) || !mtpdevice_can_start(obj))
        return false;
    return mtpcameraproperty_set_value(obj.camera_properties[type], obj, text);
}

bool mtpdevice_increment_property(mtpdevice_t& obj, CameraPropertyType type, int32_t steps)
{
    qx_ASSERT(CameraPropertyType_is_valid(type));
    if (!CameraPropertyType_is_valid(type) || !mtpdevice_can_start(obj))
        return false;
    return mtpcameraproperty_increment(obj.camera_properties[type], obj, steps);
}

// Work arrives in two ways: codes queued by property events or a connect, and refresh bits set by
// writes, invalidation or forced reads. Either one is enough to refresh all bindings.
void mtpdevice_update_properties(mtpdevice_t& obj)
{
    constexpr uint32_t bits = CAMERAUPDATEFLAG_PropertyValue | CAMERAUPDATEFLAG_PropertyRange;
    if (array_is_empty(obj.properties_to_read) && !(obj.refresh & bits))
        return;
    // Cleared before the bindings run, so a refresh requested meanwhile, such as for a write still
    // waiting to show up, stays set for the next pass.
    obj.refresh &= ~bits;
    for (uint64_t i = 0; i < array_size(obj.properties_to_read); ++i) {
        const uint16_t code = *array_get(obj.properties_to_read, i);
        // A code queued twice only sets the same flags again, and one the camera does not list is
        // skipped.
        if (mtppropertyinfo_t* property = mtpdevice_find_property(obj, code)) {
            property->needs_value = 1;
            property->needs_desc = 1;
        }
    }
    array_clear(obj.properties_to_read);
    for (mtpcameraproperty_t& binding : obj.camera_properties)
        mtpcameraproperty_refresh(binding, obj);
}
