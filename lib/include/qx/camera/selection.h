// Camera and photo selections: the cameras or photos a camera request names, resolved against the
// local node's devices and photo objects.
//
// A request carries its selection in fields: CameraSelection (None, Single, Group, Multiple, All) with
// CameraKey, CameraGroup or CameraKeys; PhotoSelection (None, Single, Multiple, All) with PhotoKey or
// PhotoKeys. The fields come from other nodes and the External API: a missing field, a mode name that does
// not exist or a key without a device gives false or is skipped, never more than the manager holds.
//
// Camera lists are kept in trigger order (the camera's trigger_index in the catalogue), so the cameras
// of one request are always served in the order the studio fires them.
//
// The devices and objects are the transport manager's reference-counted handles; the lists reach them
// only through SelectionSource, which the manager implements. Built, used and destroyed on the camera
// thread within one request; the references keep devices and objects alive even when the manager drops
// them meanwhile.
#pragma once

#include "qx/core/base.h"
#include "qx/core/msg.h"
#include "qx/core/string.h"

#include <vector>

struct trdevice_t;
struct trobject_t;

namespace qx {

// What the selections need of the transport manager.
class SelectionSource {
public:
    virtual ~SelectionSource() = default;

    // The device of a camera key, or null; not referenced.
    virtual trdevice_t* findDevice(const string_t* cameraKey) = 0;
    // Every device, in the manager's order.
    virtual size_t numDevices() = 0;
    virtual trdevice_t* deviceAt(size_t index) = 0;
    virtual const string_t* deviceKey(trdevice_t* device) = 0;
    // False while a worker holds the device.
    virtual bool deviceIsAvailable(trdevice_t* device) = 0;
    virtual int32_t deviceTriggerIndex(trdevice_t* device) = 0;
    virtual void setDeviceTriggerIndex(trdevice_t* device, int32_t index) = 0;
    virtual void retainDevice(trdevice_t* device) = 0;
    virtual void releaseDevice(trdevice_t* device) = 0;

    // The photo object of a photo key, or null; not referenced.
    virtual trobject_t* findObject(const string_t* photoKey) = 0;
    virtual size_t numObjects() = 0;
    virtual trobject_t* objectAt(size_t index) = 0;
    // Not orphaned, with a photo and a valid device.
    virtual bool objectIsValid(trobject_t* object) = 0;
    virtual trdevice_t* objectDevice(trobject_t* object) = 0;
    virtual void retainObject(trobject_t* object) = 0;
    virtual void releaseObject(trobject_t* object) = 0;
};

class CameraList {
public:
    explicit CameraList(SelectionSource& source);
    CameraList(const CameraList&) = delete;
    CameraList& operator=(const CameraList&) = delete;
    virtual ~CameraList();

    // Adds the request's cameras. False for a missing or unknown selection, a missing key field, an
    // unknown Single key or a failed add; what was added stays in the list either way.
    bool build(const msg_t* request, bool onlyAvailable);

    const std::vector<trdevice_t*>& devices() const { return m_devices; }

private:
    bool add(trdevice_t* device, bool onlyAvailable);

    SelectionSource& m_source;
    std::vector<trdevice_t*> m_devices;  // ascending trigger index; one reference each
};

class PhotoList {
public:
    explicit PhotoList(SelectionSource& source);
    PhotoList(const PhotoList&) = delete;
    PhotoList& operator=(const PhotoList&) = delete;
    virtual ~PhotoList();

    bool build(const msg_t* request, bool onlyAvailable);

    const std::vector<trobject_t*>& objects() const { return m_objects; }

private:
    bool add(trobject_t* object, bool onlyAvailable);

    SelectionSource& m_source;
    std::vector<trobject_t*> m_objects;  // in the order added; one reference each
};

}  // namespace qx
