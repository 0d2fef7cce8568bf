// Camera events and new objects.
//
// Events come from the protocol's poll hook (popped from the transport, or built by protocols that
// poll the camera for changes). The engine takes the ones every camera shares (cards added or removed,
// a property changed, the DeviceInfo changed) and queues every other for the protocol's handle_event
// hook in the next step. New photos are announced by handle (the ObjectInfo is read here) or with their
// ObjectInfo already read; folders and repeated reports are dropped, the photo object is created and
// counted into its capture group, and its download is queued or it stays on the card, as the storage
// target says.
//
// Event parameters and ObjectInfo datasets are the camera's: the parameters arrive as a counted block
// (at most eight), the datasets are parsed and checked by the dataset readers.
#include "qx/mtp/mtp_device.h"

#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpnames.h"
#include "mtp_device_internal.h"

namespace {

enum : uint16_t {
    OP_GetObjectInfo = 0x1008,
    OP_GetObjectPropValue = 0x9803,
    EVENT_ObjectAdded = 0x4002,
    EVENT_StoreAdded = 0x4004,
    EVENT_StoreRemoved = 0x4005,
    EVENT_DevicePropChanged = 0x4006,
    EVENT_DeviceInfoChanged = 0x4008,
    EVENT_SonyPropertyChanged = 0xC203,
    PROPERTY_NikonQuiet = 0xD1B1,  // reported many times a second: logged only at Verbose
    OBJECTPROP_PersistentUniqueObjectIdentifier = 0xDC41,
    FORMAT_Association = 0x3001,
    FORMAT_EXIF_JPEG = 0x3801,
    FORMAT_JFIF = 0x3808,
    FORMAT_JP2 = 0x380F,
};

void log_event(mtpdevice_t& obj, uint16_t code, const mtpparams_t& params)
{
    const char* name = string_cstr(mtpspec_event_name(obj.protocol, code));
    if (params.count == 0) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] PTP event: %s", mtpdevice_name(obj), name);
        return;
    }
    const uint32_t param = params.values[0];
    const bool sony_property = obj.protocol == MTPPROTOCOL_SonyAlpha && code == EVENT_SonyPropertyChanged;
    if (code == EVENT_DevicePropChanged || sony_property) {
        const bool quiet = (obj.protocol == MTPPROTOCOL_Nikon && param == PROPERTY_NikonQuiet) ||
                           (sony_property && param == 0);
        log_printf(quiet ? LOGLEVEL_Verbose : LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] PTP event: %s - %04x - %s",
                   mtpdevice_name(obj), name, param,
                   string_cstr(mtpspec_property_name(obj.protocol, uint16_t(param))));
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] PTP event: %04x %s - %04x", mtpdevice_name(obj), code, name,
               param);
}

bool is_jpeg(uint16_t format)
{
    return format == FORMAT_EXIF_JPEG || format == FORMAT_JFIF || format == FORMAT_JP2;
}

// A camera that reports one file twice (some do, for each photo of a group) must not get two photos;
// only the last capture group's worth of objects can hold such a repeat.
bool mtpdevice_is_duplicate(mtpdevice_t& obj, const mtpobjectinfo_t& info, bool in_memory)
{
    if (in_memory)
        return false;
    const uint64_t per_capture = obj.camera.photos_per_capture ? obj.camera.photos_per_capture : 1;
    const uint64_t window = 2 * per_capture - 1;
    const uint64_t size = obj.objects_list.size();
    for (uint64_t i = size > window ? size - window : 0; i < size; ++i) {
        const mtpobjectinfo_t& other = obj.objects_list[i]->info;
        if (other.format == info.format && other.num_bytes == info.num_bytes &&
            string_eq(&other.filename, &info.filename) && datetime_eq(other.date_created, info.date_created)) {
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] ignoring duplcate PTP pbject: %s",
                       mtpdevice_name(obj), string_cstr(&info.filename));
            return true;
        }
    }
    return false;
}

}  // namespace

void mtpdevice_handle_event(mtpdevice_t& obj, uint16_t code, const mtpparams_t& params)
{
    log_event(obj, code, params);
    switch (code) {
    case EVENT_StoreAdded:
    case EVENT_StoreRemoved:
        mtpdevice_request_refresh(obj, CAMERAUPDATEFLAG_MemoryCard);
        break;
    case EVENT_DevicePropChanged:
        if (params.count > 0)
            array_push(obj.properties_to_read, uint16_t(params.values[0]));
        break;
    case EVENT_DeviceInfoChanged:
        mtpdevice_request_refresh(obj, CAMERAUPDATEFLAG_DeviceInfo);
        break;
    default:
        array_push(obj.pending_events, mtpevent_t{code, params.count > 0 ? params.values[0] : 0u});
        break;
    }
}

void mtpdevice_dispatch_events(mtpdevice_t& obj)
{
    if (array_is_empty(obj.pending_events))
        return;
    if (obj.hooks.handle_event) {
        // A hook may queue further events; those wait for the next step.
        const uint64_t n = array_size(obj.pending_events);
        for (uint64_t i = 0; i < n; ++i) {
            const mtpevent_t event = *array_get(obj.pending_events, i);
            obj.hooks.handle_event(obj, event.code, event.param);
        }
        array_remove_range(obj.pending_events, 0, n);
        return;
    }
    array_clear(obj.pending_events);
}

bool mtpdevice_query_object_info(mtpdevice_t& obj, mtpobjectinfo_t& info, uint32_t handle, bool in_memory)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    uint64_t pos = 0;
    if (!mtpdevice_read(obj, buffer, OP_GetObjectInfo, mtpparams_make({handle})) ||
        !mtpobjectinfo_read(info, obj.protocol, handle, buffer, pos))
        return false;
    if (!in_memory &&
        mtpdeviceinfo_has_object_property(obj.deviceinfo, info.format, OBJECTPROP_PersistentUniqueObjectIdentifier)) {
        pos = 0;
        if (mtpdevice_read(obj, buffer, OP_GetObjectPropValue,
                           mtpparams_make({handle, OBJECTPROP_PersistentUniqueObjectIdentifier})))
            mtpobjectinfo_read_puoid(info, buffer, pos);
    }
    return true;
}

bool mtpdevice_handle_object_added(mtpdevice_t& obj, uint32_t handle, bool in_memory)
{
    mtpobjectinfo_t info;
    mtpobjectinfo_init(info);
    const bool ok = mtpdevice_query_object_info(obj, info, handle, in_memory);
    if (ok) {
        if (obj.identify_pending)
            mtpdevice_discard_object(obj, handle, in_memory);
        else
            mtpdevice_object_added(obj, info, in_memory);
    } else if (in_memory && obj.hooks.acknowledge_object) {
        // Released all the same, so the camera's memory does not fill with objects nobody will fetch.
        obj.hooks.acknowledge_object(obj, handle, true, false);
    }
    mtpobjectinfo_free(info);
    return ok;
}

void mtpdevice_object_added(mtpdevice_t& obj, const mtpobjectinfo_t& info, bool in_memory)
{
    if (obj.identify_pending) {
        mtpdevice_discard_object(obj, info.handle, in_memory);
        return;
    }
    if (info.format == FORMAT_Association) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] ignoring PTP object (folder): %s", mtpdevice_name(obj),
                   string_cstr(&info.filename));
        return;
    }
    if (mtpdevice_is_duplicate(obj, info, in_memory))
        return;

    mtpobject_t* object = mtpdevice_create_object(obj, info, in_memory, false);
    if (object) {
        bool download = true;
        bool delete_after = false;
        if (!in_memory) {
            switch (obj.storage_target) {
            case STORAGETARGET_Card:
                return;
            case STORAGETARGET_Disk:
                delete_after = true;
                break;
            case STORAGETARGET_Both:
            case STORAGETARGET_Invalid:
                break;
            case STORAGETARGET_JPEG:
                download = is_jpeg(info.format);
                break;
            default:
                qx_ASSERT(false);
                break;
            }
        }
        if (!download)
            return;
        if (mtpdevice_queue_download_ex(obj, *object, 0, delete_after))
            return;
    }
    if (in_memory) {
        if (obj.hooks.acknowledge_object)
            obj.hooks.acknowledge_object(obj, info.handle, true, false);
        if (object) {
            object->exists = false;
            object->is_acknowledged = true;
        }
    }
}

void mtpdevice_discard_object(mtpdevice_t& obj, uint32_t handle, bool in_memory)
{
    if (in_memory) {
        if (obj.hooks.acknowledge_object)
            obj.hooks.acknowledge_object(obj, handle, true, false);
    } else if (obj.hooks.delete_handle) {
        obj.hooks.delete_handle(obj, handle);
    }
}

void mtpdevice_acknowledge_object(mtpdevice_t& obj, mtpobject_t& object, bool downloaded)
{
    if (!object.in_memory)
        return;
    if (obj.camera.status != CAMERASTATUS_Lost && obj.hooks.acknowledge_object)
        obj.hooks.acknowledge_object(obj, object.info.handle, true, downloaded);
    object.exists = false;
    object.is_acknowledged = true;
}

mtpobject_t* mtpdevice_create_object(mtpdevice_t& obj, const mtpobjectinfo_t& info, bool in_memory, bool relink)
{
    if (log_is_enabled(LOGLEVEL_Info, LOGCATEGORY_Camera)) {
        string_t text;
        string_init(&text);
        string_format(&text, "PTP object info (%s):", in_memory ? "memory" : "card");
        mtpobjectinfo_print(info, text, 4);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] %s", mtpdevice_name(obj), string_cstr(&text));
        string_free(&text);
    }
    const bool replace = obj.reshoot_object != nullptr && !relink;
    mtpobject_t* object = nullptr;
    if (replace) {
        object = obj.reshoot_object;
        // The replaced object's old handle no longer names it.
        auto it = obj.objects_by_handle.find(object->info.handle);
        if (it != obj.objects_by_handle.end() && it->second == object)
            obj.objects_by_handle.erase(it);
    } else {
        object = mtpobject_create();
        if (!object)
            return nullptr;
        object->owner_index = obj.objects_list.size();
        obj.objects_list.push_back(object);
    }
    array_push(obj.changed_objects, object);
    mtpdevice_set_changed(obj, CAMERAUPDATEFLAG_Photo);
    mtpobject_setup(*object, obj, info, in_memory, replace, relink);
    if (relink)
        return object;

    if (string_not_empty(&object->photo.uuid))
        obj.objects_by_key[string_cstr(&object->photo.uuid)] = object;
    if (object->info.handle != 0)
        obj.objects_by_handle[object->info.handle] = object;

    if (object->photo.is_image) {
        ++obj.photos_since_last_capture;
        if (obj.photos_since_last_capture >= obj.camera.photos_per_capture) {
            obj.photos_since_last_capture = 0;
            if (!replace)
                mtpdevice_set_batch_num(obj, int32_t(obj.camera.batch_num + 1));
        }
        if (replace && obj.photos_since_last_capture != 0) {
            // The next photo of this group replaces the next object of the earlier group. The camera
            // may have changed its photos per capture since that group was taken: without a matching
            // object the next photo is a new one.
            const uint64_t index = object->owner_index + 1;
            mtpobject_t* next = index < obj.objects_list.size() ? obj.objects_list[index] : nullptr;
            if (next && next->capture_index == obj.photos_since_last_capture)
                obj.reshoot_object = next;
            else
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                           "%s] reshoot group differs from the earlier capture: next photo kept as new",
                           mtpdevice_name(obj));
        }
    }
    return object;
}
