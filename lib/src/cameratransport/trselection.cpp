// Selections over the transport manager. Camera thread only, within one request.
#include "qx/cameratransport/trselection.h"

#include "qx/core/memory.h"

namespace qx {

// Serves devices and photos from the transport manager as pointers that stay the same for as long
// as the selection source lives. Both pools keep one heap copy of a handle per impl, so a record
// reached by key, by index or through a photo gives the same pointer. The first count or index
// call lists both maps in a fixed order, while key lookups ask the manager each time.
template <class Handle>
static Handle* stable_handle(std::unordered_map<const void*, std::unique_ptr<Handle>>& pool, const Handle& handle)
{
    if (!handle.impl)
        return nullptr;
    // Indexing creates an empty slot for a new impl, which is then filled once. The unique_ptr
    // keeps the handle's address fixed when the map grows.
    std::unique_ptr<Handle>& slot = pool[handle.impl];
    if (!slot)
        slot = std::make_unique<Handle>(handle);
    return slot.get();
}

// The stable handle of what the manager finds under the key, or null.
template <class Handle, class Find>
static Handle* find_stable(std::unordered_map<const void*, std::unique_ptr<Handle>>& pool, Find find,
                           trmanager_t& manager, const string_t* key)
{
    Handle found;
    // found ends with this call, so the pointer handed out is to the pooled copy and not to it.
    return find(manager, key, found) ? stable_handle(pool, found) : nullptr;
}

template <class Handle>
static Handle* entry_at(const std::vector<Handle*>& order, size_t index)
{
    // An index past the end gives null, so callers may probe without asking for the count first.
    return index < order.size() ? order[index] : nullptr;
}

trdevice_t* TransportSelectionSource::stable(const trdevice_t& device)
{
    return stable_handle(m_devices, device);
}

trobject_t* TransportSelectionSource::stable(const trobject_t& object)
{
    return stable_handle(m_objects, object);
}

void TransportSelectionSource::snapshot()
{
    // One flag covers both lists, so they come from the same moment. Devices or photos added later
    // do not shift the indexes; they can still be found by key.
    if (m_listed)
        return;
    m_listed = true;
    for (auto& entry : trmanager_devices(m_manager))
        m_deviceOrder.push_back(stable(entry.second));
    for (auto& entry : trmanager_objects(m_manager))
        m_objectOrder.push_back(stable(entry.second));
}

trdevice_t* TransportSelectionSource::findDevice(const string_t* cameraKey)
{
    return find_stable(m_devices, trmanager_find_device, m_manager, cameraKey);
}

size_t TransportSelectionSource::numDevices()
{
    snapshot();
    return m_deviceOrder.size();
}

trdevice_t* TransportSelectionSource::deviceAt(size_t index)
{
    snapshot();
    return entry_at(m_deviceOrder, index);
}

const string_t* TransportSelectionSource::deviceKey(trdevice_t* device)
{
    return trdevice_key(*device);
}

bool TransportSelectionSource::deviceIsAvailable(trdevice_t* device)
{
    return trdevice_is_available(*device);
}

int32_t TransportSelectionSource::deviceTriggerIndex(trdevice_t* device)
{
    return trdevice_trigger_index(*device);
}

void TransportSelectionSource::setDeviceTriggerIndex(trdevice_t* device, int32_t index)
{
    trdevice_set_trigger_index(*device, index);
}

void TransportSelectionSource::retainDevice(trdevice_t* device)
{
    // Counts a reference on the shared record, not on the pooled handle. Each retain needs one
    // matching releaseDevice.
    memory_addref(device->impl);
}

void TransportSelectionSource::releaseDevice(trdevice_t* device)
{
    memory_free(device->impl);
}

trobject_t* TransportSelectionSource::findObject(const string_t* photoKey)
{
    return find_stable(m_objects, trmanager_find_object, m_manager, photoKey);
}

size_t TransportSelectionSource::numObjects()
{
    snapshot();
    return m_objectOrder.size();
}

trobject_t* TransportSelectionSource::objectAt(size_t index)
{
    snapshot();
    return entry_at(m_objectOrder, index);
}

bool TransportSelectionSource::objectIsValid(trobject_t* object)
{
    return trobject_is_valid(*object);
}

trdevice_t* TransportSelectionSource::objectDevice(trobject_t* object)
{
    // The device goes through the same pool, so it compares equal to the pointer findDevice or
    // deviceAt gives. A photo that is no longer valid has no device to offer and yields null.
    return trobject_is_valid(*object) ? stable(trobject_device(*object)) : nullptr;
}

void TransportSelectionSource::retainObject(trobject_t* object)
{
    memory_addref(object->impl);
}

void TransportSelectionSource::releaseObject(trobject_t* object)
{
    // Gives back one reference taken by retainObject; the pooled handle itself stays in m_objects.
    memory_free(object->impl);
}

}  // namespace qx
