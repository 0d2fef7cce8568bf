// Camera and photo selections.
#include "qx/camera/selection.h"

#include "qx/core/enums.h"
#include "qx/core/stringarray.h"
#include "qx/db/schemacontext.h"

namespace {

// The request's selection mode by name; false without a body, without the field or for an unknown name.
template <typename Mode>
bool read_mode(const msgdata_t* body, uint16_t field, Mode (*from_string)(const string_t*),
               bool (*is_valid)(Mode), Mode* mode)
{
    qx::String name;
    if (!body || !msgdata_find_string(body, nullptr, field, &name))
        return false;
    *mode = from_string(&name);
    return is_valid(*mode);
}

// The keys of a key-array field; false when it is missing.
bool read_keys(const msgdata_t* body, uint16_t field, stringarray_t& keys)
{
    return msgdata_find_stringarray(body, nullptr, field, keys);
}

}  // namespace

namespace qx {

CameraList::CameraList(SelectionSource& source) : m_source(source) {}

CameraList::~CameraList()
{
    for (trdevice_t* device : m_devices)
        m_source.releaseDevice(device);
}

bool CameraList::build(const msg_t* request, bool onlyAvailable)
{
    const msgdata_t* body = request ? msg_data(request) : nullptr;
    CameraSelectionMode mode;
    if (!read_mode(body, CAMERAFIELD_CameraSelection, CameraSelectionMode_from_string, CameraSelectionMode_is_valid,
                   &mode))
        return false;

    switch (mode) {
    case CAMERASELECTION_None:
        return true;
    case CAMERASELECTION_Single: {
        String key;
        if (!msgdata_find_string(body, nullptr, CAMERAFIELD_CameraKey, &key))
            return false;
        trdevice_t* device = m_source.findDevice(&key);
        return device && add(device, onlyAvailable);
    }
    case CAMERASELECTION_Group: {
        String group;
        if (!msgdata_find_string(body, nullptr, CAMERAFIELD_CameraGroup, &group))
            return false;
        SchemaContext schema(true);
        bool ok = true;
        for (size_t i = 0, n = m_source.numDevices(); i < n; ++i) {
            trdevice_t* device = m_source.deviceAt(i);
            if (!device) {
                ok = false;
                continue;
            }
            const CameraMetadataRecord metadata = schema.findCameraMetadataByCameraUuid(m_source.deviceKey(device));
            if (string_eq(&metadata.group_name, &group))
                ok = add(device, onlyAvailable) && ok;
        }
        return ok;
    }
    case CAMERASELECTION_Multiple: {
        stringarray_t keys;
        stringarray_init(keys);
        const bool found = read_keys(body, CAMERAFIELD_CameraKeys, keys);
        bool ok = found;
        for (uint64_t i = 0; found && i < stringarray_size(keys); ++i) {
            trdevice_t* device = m_source.findDevice(&stringarray_get(keys, i));
            if (device)
                ok = add(device, onlyAvailable) && ok;
        }
        stringarray_free(keys);
        return ok;
    }
    case CAMERASELECTION_All: {
        bool ok = true;
        for (size_t i = 0, n = m_source.numDevices(); i < n; ++i)
            ok = add(m_source.deviceAt(i), onlyAvailable) && ok;
        return ok;
    }
    default:
        return false;
    }
}

bool CameraList::add(trdevice_t* device, bool onlyAvailable)
{
    if (!device)
        return false;
    const bool available = m_source.deviceIsAvailable(device);
    if (onlyAvailable && !available)
        return true;
    // A device a worker holds keeps the index it had: its camera record is the worker's meanwhile.
    if (available) {
        SchemaContext schema(true);
        m_source.setDeviceTriggerIndex(device,
                                       schema.findCameraMetadataByCameraUuid(m_source.deviceKey(device)).trigger_index);
    }
    // Before the first device whose index is not less: equal indexes end up in reverse order of adding.
    const int32_t index = m_source.deviceTriggerIndex(device);
    auto at = m_devices.begin();
    while (at != m_devices.end() && m_source.deviceTriggerIndex(*at) < index)
        ++at;
    m_devices.insert(at, device);
    m_source.retainDevice(device);
    return true;
}

PhotoList::PhotoList(SelectionSource& source) : m_source(source) {}

PhotoList::~PhotoList()
{
    for (trobject_t* object : m_objects)
        m_source.releaseObject(object);
}

bool PhotoList::build(const msg_t* request, bool onlyAvailable)
{
    const msgdata_t* body = request ? msg_data(request) : nullptr;
    PhotoSelectionMode mode;
    if (!read_mode(body, CAMERAFIELD_PhotoSelection, PhotoSelectionMode_from_string, PhotoSelectionMode_is_valid,
                   &mode))
        return false;

    switch (mode) {
    case PHOTOSELECTION_None:
        return true;
    case PHOTOSELECTION_Single: {
        String key;
        if (!msgdata_find_string(body, nullptr, CAMERAFIELD_PhotoKey, &key))
            return false;
        trobject_t* object = m_source.findObject(&key);
        return object && add(object, onlyAvailable);
    }
    case PHOTOSELECTION_Multiple: {
        stringarray_t keys;
        stringarray_init(keys);
        const bool found = read_keys(body, CAMERAFIELD_PhotoKeys, keys);
        bool ok = found;
        for (uint64_t i = 0; found && i < stringarray_size(keys); ++i) {
            trobject_t* object = m_source.findObject(&stringarray_get(keys, i));
            if (object)
                ok = add(object, onlyAvailable) && ok;
        }
        stringarray_free(keys);
        return ok;
    }
    case PHOTOSELECTION_All: {
        bool ok = true;
        for (size_t i = 0, n = m_source.numObjects(); i < n; ++i)
            ok = add(m_source.objectAt(i), onlyAvailable) && ok;
        return ok;
    }
    default:
        return false;
    }
}

bool PhotoList::add(trobject_t* object, bool onlyAvailable)
{
    if (!object || !m_source.objectIsValid(object))
        return false;
    if (onlyAvailable && !m_source.deviceIsAvailable(m_source.objectDevice(object)))
        return false;
    m_objects.push_back(object);
    m_source.retainObject(object);
    return true;
}

}  // namespace qx
