// Selections over the transport manager. Camera thread only, within one request.
#include "qx/cameratransport/trselection.h"

#include "qx/core/memory.h"

namespace qx {

template <class Handle>
static Handle* stable_handle(std::unordered_map<const void*, std::unique_ptr<Handle>>& pool, const Handle& handle)
{
    if (!handle.impl)
        return nullptr;
    std::unique_ptr<Handle>& slot = pool[handle.impl];
    if (!slot)
        slot = std::make_unique<Handle>(handle);
    return slot.get();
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
    trdevice_t found;
    return trmanager_find_device(m_manager, cameraKey, found) ? stable(found) : nullptr;
}

size_t TransportSelectionSource::numDevices()
{
    snapshot();
    return m_deviceOrder.size();
}

trdevice_t* TransportSelectionSource::deviceAt(size_t index)
{
    snapshot();
    return index < m_deviceOrder.size() ? m_deviceOrder[index] : nullptr;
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
    memory_addref(device->impl);
}

void TransportSelectionSource::releaseDevice(trdevice_t* device)
{
    memory_free(device->impl);
}

trobject_t* TransportSelectionSource::findObject(const string_t* photoKey)
{
    trobject_t found;
    return trmanager_find_object(m_manager, photoKey, found) ? stable(found) : nullptr;
}

size_t TransportSelectionSource::numObjects()
{
    snapshot();
    return m_objectOrder.size();
}

trobject_t* TransportSelectionSource::objectAt(size_t index)
{
    snapshot();
    return index < m_objectOrder.size() ? m_objectOrder[index] : nullptr;
}

bool TransportSelectionSource::objectIsValid(trobject_t* object)
{
    return trobject_is_valid(*object);
}

trdevice_t* TransportSelectionSource::objectDevice(trobject_t* object)
{
    return trobject_is_valid(*object) ? stable(trobject_device(*object)) : nullptr;
}

void TransportSelectionSource::retainObject(trobject_t* object)
{
    memory_addref(object->impl);
}

void TransportSelectionSource::releaseObject(trobject_t* object)
{
    memory_free(object->impl);
}

}  // namespace qx
