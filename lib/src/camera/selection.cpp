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

// The handle named by a key field, added; false when the field is missing, the key names nothing or the
// add failed.
template <typename Find, typename Add>
bool add_single(const msgdata_t* body, uint16_t field, Find find, Add add)
{
    qx::String key;
    if (!msgdata_find_string(body, nullptr, field, &key))
        return false;
    auto* handle = find(&key);
    return handle && add(handle);
}

// The handles named by a key-array field, in its order; keys that name nothing are skipped. False when
// the field is missing or an add failed.
template <typename Find, typename Add>
bool add_keyed(const msgdata_t* body, uint16_t field, Find find, Add add)
{
    stringarray_t keys;
    stringarray_init(keys);
    const bool found = msgdata_find_stringarray(body, nullptr, field, keys);
    bool ok = found;
    for (uint64_t i = 0; found && i < stringarray_size(keys); ++i) {
        auto* handle = find(&stringarray_get(keys, i));
        if (handle)
            ok = add(handle) && ok;
    }
    stringarray_free(keys);
    return ok;
}

// Every handle of the manager, in its order; false when an add failed.
template <typename At, typename Add>
bool add_all(size_t count, At at, Add add)
{
    bool ok = true;
    for (size_t i = 0; i < count; ++i)
        ok = add(at(i)) && ok;
    return ok;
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
    auto find = [this](const string_t* key) { return m_source.findDevice(key); };
    auto add_one = [this, onlyAvailable](trdevice_t* device) { return add(device, onlyAvailable); };

    switch (mode) {
    case CAMERASELECTION_None:
        return true;
    case CAMERASELECTION_Single:
        return add_single(body, CAMERAFIELD_CameraKey, find, add_one);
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
                ok = add_one(device) && ok;
        }
        return ok;
    }
    case CAMERASELECTION_Multiple:
        return add_keyed(body, CAMERAFIELD_CameraKeys, find, add_one);
    case CAMERASELECTION_All:
        return add_all(m_source.numDevices(), [this](size_t i) { return m_source.deviceAt(i); }, add_one);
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
    auto find = [this](const string_t* key) { return m_source.findObject(key); };
    auto add_one = [this, onlyAvailable](trobject_t* object) { return add(object, onlyAvailable); };

    switch (mode) {
    case PHOTOSELECTION_None:
        return true;
    case PHOTOSELECTION_Single:
        return add_single(body, CAMERAFIELD_PhotoKey, find, add_one);
    case PHOTOSELECTION_Multiple:
        return add_keyed(body, CAMERAFIELD_PhotoKeys, find, add_one);
    case PHOTOSELECTION_All:
        return add_all(m_source.numObjects(), [this](size_t i) { return m_source.objectAt(i); }, add_one);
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
