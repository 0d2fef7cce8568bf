// The transport manager as the source of camera and photo selections (qx::CameraList, qx::PhotoList).
//
// The lists hold raw handle pointers for the length of one request on the camera thread. This source
// hands out pointers to handles of its own, one per device or object and each holding a reference, so a
// pointer stays valid (and its record alive) for the source's whole life even when the manager drops the
// device or object meanwhile. Make the source before the lists and let it outlive them.
#pragma once

#include "qx/camera/selection.h"
#include "qx/cameratransport/trmanager.h"

#include <memory>
#include <unordered_map>
#include <vector>

namespace qx {

class TransportSelectionSource : public SelectionSource {
public:
    explicit TransportSelectionSource(trmanager_t& manager) : m_manager(manager) {}

    trdevice_t* findDevice(const string_t* cameraKey) override;
    size_t numDevices() override;
    trdevice_t* deviceAt(size_t index) override;
    const string_t* deviceKey(trdevice_t* device) override;
    bool deviceIsAvailable(trdevice_t* device) override;
    int32_t deviceTriggerIndex(trdevice_t* device) override;
    void setDeviceTriggerIndex(trdevice_t* device, int32_t index) override;
    void retainDevice(trdevice_t* device) override;
    void releaseDevice(trdevice_t* device) override;

    trobject_t* findObject(const string_t* photoKey) override;
    size_t numObjects() override;
    trobject_t* objectAt(size_t index) override;
    bool objectIsValid(trobject_t* object) override;
    trdevice_t* objectDevice(trobject_t* object) override;
    void retainObject(trobject_t* object) override;
    void releaseObject(trobject_t* object) override;

private:
    trdevice_t* stable(const trdevice_t& device);
    trobject_t* stable(const trobject_t& object);
    void snapshot();

    trmanager_t& m_manager;
    std::unordered_map<const void*, std::unique_ptr<trdevice_t>> m_devices;  // by record
    std::unordered_map<const void*, std::unique_ptr<trobject_t>> m_objects;
    std::vector<trdevice_t*> m_deviceOrder;  // the manager's devices when first listed
    std::vector<trobject_t*> m_objectOrder;
    bool m_listed = false;
};

}  // namespace qx
