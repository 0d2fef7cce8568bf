// Camera property bindings and the standard binding of camera properties to standard PTP properties.
// The operations here are the only writers of a property slot's value and range; each moves the
// slot's stamps and marks the device's change bits so the camera server publishes the change.
#include "qx/mtp/mtp_cameraproperty.h"

#include "qx/core/log.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpgeneric.h"

#include <atomic>

namespace {

// Ties each camera property slot to the device code behind it and to the handlers that read, apply
// and step it. A binding is initialised, attached to its slot and then bound, and one left without
// handlers simply answers false. Setting or stepping a value refreshes the slot first, so the
// choice is made against the current range. New contents are stored with the range first and the
// value second, because a new range wipes the value. The clock functions at the end stand apart:
// they wait for a moment just before a second begins.
void renew_stamps(mtpcameraproperty_t& obj)
{
    obj.value_stamp.renew();
    obj.value_stamp2.renew();
    obj.desc_stamp.renew();
    obj.desc_stamp2.renew();
}

// The value (or writeable flag) the consumers hold is no longer current: publish it again.
void value_changed(mtpcameraproperty_t& obj, mtpdevice_t& device)
{
    obj.base->value_version.increment();
    mtpdevice_mark_property_changed(device, obj.base->type);
}

// A property is bound only when the device lists both codes: Quality, with 0x5004 and 0x5003,
// stays unbound on a camera that has just one of them.
struct standardbinding_t {
    uint16_t code;
    uint16_t code2;  // also listed, when not the undefined code
};

// The standard properties behind each camera property; the undefined code where none exists.
constexpr standardbinding_t STANDARD_BINDINGS[CAMERA_NUM_PROPERTIES] = {
    {0x5007, MTPPROPERTY_Undefined},  // Aperture: FNumber
    {0x500D, MTPPROPERTY_Undefined},  // ShutterSpeed: ExposureTime
    {0x500F, MTPPROPERTY_Undefined},  // ISO: ExposureIndex
    {0x5010, MTPPROPERTY_Undefined},  // Exposure: ExposureBiasCompensation
    {0x5004, 0x5003},                 // Quality: CompressionSetting with ImageSize
    {0x500E, MTPPROPERTY_Undefined},  // ProgramMode: ExposureProgramMode
    {0x500B, MTPPROPERTY_Undefined},  // MeteringMode: ExposureMeteringMode
    {0x500A, MTPPROPERTY_Undefined},  // FocusMode
    {0x5013, MTPPROPERTY_Undefined},  // DriveMode: StillCaptureMode
    {0x5005, MTPPROPERTY_Undefined},  // WhiteBalance
    {MTPPROPERTY_Undefined, MTPPROPERTY_Undefined},  // ColourTemperature: protocols only
    {MTPPROPERTY_Undefined, MTPPROPERTY_Undefined},  // Storage: no property, always bound
    {MTPPROPERTY_Undefined, MTPPROPERTY_Undefined},  // MirrorLockup: protocols only
    {MTPPROPERTY_Undefined, MTPPROPERTY_Undefined},  // PixelShiftMode: protocols only
    {MTPPROPERTY_Undefined, MTPPROPERTY_Undefined},  // ControlMode: protocols only
};

}  // namespace

// Answers true once per change: the first call copies the source into the stamp, so a second call
// with the same source returns false.
bool mtpversion_sync(qx::Version& stamp, const qx::Version& source)
{
    if (stamp == source)
        return false;
    stamp = source;
    return true;
}

// Takes over raw fields without freeing what they held, so it is for a new binding; use
// mtpcameraproperty_reset on a live one.
void mtpcameraproperty_init(mtpcameraproperty_t& obj)
{
    obj.base = nullptr;
    obj.code = MTPPROPERTY_Undefined;
    obj.code2 = MTPPROPERTY_Undefined;
    array_init(obj.raw_values);
    array_set_tag(obj.raw_values, qx_tag("a[]"));
    obj.refresh = nullptr;
    obj.apply_index = nullptr;
    obj.increment = nullptr;
    obj.compute_str = nullptr;
}

// The binding points at the slot and does not own it, so the slot must stay in place for as long
// as the binding is used.
void mtpcameraproperty_attach(mtpcameraproperty_t& obj, cameraproperty_t& slot)
{
    obj.base = &slot;
}

// Empties the slot and unbinds it but keeps the attachment, so it can be bound again. No device is
// at hand here, so the versions move and no change bit is set.
void mtpcameraproperty_reset(mtpcameraproperty_t& obj)
{
    qx_ASSERT(obj.base != nullptr);
    if (!obj.base)
        return;
    cameraproperty_t& slot = *obj.base;
    slot.is_writeable = false;
    // -1 means that no entry of the range is selected.
    slot.index = -1;
    string_clear(&slot.value);
    stringarray_clear(slot.range);
    slot.value_version.renew();
    slot.range_version.renew();
    obj.code = MTPPROPERTY_Undefined;
    obj.code2 = MTPPROPERTY_Undefined;
    array_clear(obj.raw_values);
    renew_stamps(obj);
    obj.refresh = nullptr;
    obj.apply_index = nullptr;
    obj.increment = nullptr;
    obj.compute_str = nullptr;
}

// Starts from a reset, so each early return below leaves a property with no codes and no handlers.
void mtpcameraproperty_bind(mtpcameraproperty_t& obj, mtpdevice_t& device)
{
    mtpcameraproperty_reset(obj);
    if (!obj.base)
        return;
    const CameraPropertyType type = obj.base->type;
    // Storage has to be taken before the table lookup, since its table entry is undefined and
    // would leave it unbound.
    if (type == CAMERAPROPERTYTYPE_Storage) {
        obj.refresh = mtpgeneric_refresh_storage_target;
        obj.apply_index = mtpgeneric_apply_storage_target;
        obj.increment = mtpgeneric_increment_property;
        return;
    }
    // The unsigned cast lets one comparison reject negative types as well as those past the
    // table's end.
    if (uint32_t(type) >= CAMERA_NUM_PROPERTIES)
        return;
    const standardbinding_t& standard = STANDARD_BINDINGS[type];
    if (standard.code == MTPPROPERTY_Undefined || !mtpdeviceinfo_has_property(device.deviceinfo, standard.code))
        return;
    if (standard.code2 != MTPPROPERTY_Undefined && !mtpdeviceinfo_has_property(device.deviceinfo, standard.code2))
        return;
    obj.code = standard.code;
    obj.code2 = standard.code2;
    // A second code exists only for a value made of two properties, so it also selects the paired
    // refresh and apply handlers.
    const bool quality = standard.code2 != MTPPROPERTY_Undefined;
    obj.refresh = quality ? mtpgeneric_refresh_quality : mtpgeneric_refresh_property;
    obj.apply_index = quality ? mtpgeneric_apply_quality : mtpgeneric_apply_property;
    obj.increment = mtpgeneric_increment_property;
    obj.compute_str = mtpgeneric_compute_str;
}

// Keeps the value, range and handlers and moves only the versions and stamps, so what is held
// counts as out of date without being lost.
void mtpcameraproperty_invalidate(mtpcameraproperty_t& obj)
{
    qx_ASSERT(obj.base != nullptr);
    if (!obj.base)
        return;
    obj.base->value_version.renew();
    obj.base->range_version.renew();
    renew_stamps(obj);
}

bool mtpcameraproperty_refresh(mtpcameraproperty_t& obj, mtpdevice_t& device)
{
    return obj.refresh && obj.refresh(device, obj);
}

// The text must match an entry of the freshly read range; its position there is what the handler
// receives.
bool mtpcameraproperty_set_value(mtpcameraproperty_t& obj, mtpdevice_t& device, const string_t& text)
{
    if (obj.refresh)
        obj.refresh(device, obj);
    uint64_t index = 0;
    if (obj.apply_index && obj.base->is_writeable && stringarray_lfind(obj.base->range, text, &index) &&
        obj.apply_index(device, obj, index))
        return true;
    // The request failed, so the unchanged value is published again to replace whatever the
    // requester already shows.
    value_changed(obj, device);
    return false;
}

// Steps go to the handler as given, and a failure republishes the value just as in
// mtpcameraproperty_set_value.
bool mtpcameraproperty_increment(mtpcameraproperty_t& obj, mtpdevice_t& device, int32_t steps)
{
    if (obj.refresh)
        obj.refresh(device, obj);
    if (obj.increment && obj.base->is_writeable && obj.increment(device, obj, steps))
        return true;
    value_changed(obj, device);
    return false;
}

void mtpcameraproperty_set_range(mtpcameraproperty_t& obj, mtpdevice_t& device, const stringarray_t& texts,
                                 const array_t<int32_t>& raw_values)
{
    cameraproperty_t& slot = *obj.base;
    if (stringarray_eq(texts, slot.range))
        return;
    stringarray_copy(slot.range, texts);
    // The old value and index belong to the old range. With the value empty, the next non-empty
    // text set counts as a change even if it reads the same as before.
    string_clear(&slot.value);
    slot.is_writeable = false;
    slot.index = -1;
    slot.range_version.increment();
    array_copy(obj.raw_values, raw_values);
    mtpdevice_mark_property_range_changed(device, slot.type);
}

// An index past the range returns false and leaves the slot untouched.
bool mtpcameraproperty_set_value_index(mtpcameraproperty_t& obj, mtpdevice_t& device, uint64_t index,
                                       bool writeable)
{
    cameraproperty_t& slot = *obj.base;
    if (index >= stringarray_size(slot.range))
        return false;
    const string_t& text = stringarray_get(slot.range, index);
    // Compare before the copy below, or the texts would always be equal and no change would be
    // published.
    if (writeable != slot.is_writeable || string_neq(&text, &slot.value))
        value_changed(obj, device);
    string_copy(&slot.value, &text);
    slot.is_writeable = writeable;
    slot.index = int32_t(index);
    qx_ASSERT(stringarray_lcontains(obj.base->range, obj.base->value) ||
              (string_is_empty(&obj.base->value) && stringarray_is_empty(obj.base->range)));
    return true;
}

// For a value that cannot be shown: the range stays, while the text becomes empty and the index
// -1.
void mtpcameraproperty_clear_value(mtpcameraproperty_t& obj, mtpdevice_t& device, bool writeable)
{
    cameraproperty_t& slot = *obj.base;
    if (writeable != slot.is_writeable || string_not_empty(&slot.value))
        value_changed(obj, device);
    string_clear(&slot.value);
    slot.is_writeable = writeable;
    slot.index = -1;
}

// The slot is left alone, so this also works after the camera record that holds it has been freed.
void mtpcameraproperty_free(mtpcameraproperty_t& obj)
{
    array_free(obj.raw_values);
}

static std::atomic<void (*)(datetime_t&)> g_clock_now{nullptr};

// Null brings back the real clock. A test clock must advance from call to call or stay between
// 960000 and 980000 microseconds, or the loops in mtpclock_next_second never end.
void mtpclock_set_test_now(void (*now)(datetime_t& time))
{
    g_clock_now.store(now, std::memory_order_release);
}

// Spins without sleeping, for up to about 0.98 s. Called at 5.300 s it waits until 5.960 and gives
// 6.960, whose whole second starts 40 ms later; called at 5.985 it passes into second 6 and gives
// 7.960. The offset is added last.
void mtpclock_next_second(datetime_t& time, int64_t offset, TimeUnit unit)
{
    // Loaded once, so one call never mixes two clocks.
    void (*const read)(datetime_t&) = g_clock_now.load(std::memory_order_acquire);
    const auto now = [read](datetime_t& t) { read ? read(t) : datetime_now(t); };
    now(time);
    int32_t second = time.second;
    // Too close to the end of a second to be sure of catching the window: take the next one.
    while (time.microsecond > 980000 && time.second == second)
        now(time);
    // Taken again because the first loop may have moved into a new second.
    second = time.second;
    while (time.microsecond < 960000 && time.second == second)
        now(time);
    datetime_add(time, 1, TIMEUNIT_Seconds);
    datetime_add(time, offset, unit);
}
