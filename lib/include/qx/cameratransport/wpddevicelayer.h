// The portable-device layer: what the portable-device backend asks of the platform, and nothing more.
// It lists device ids, opens and closes a device, reads its functional categories and device
// properties, sends one command (a values list in, a values list out), registers an event sink, lists
// the present devices with their location paths, and reports arrivals and removals.
//
// A platform that has portable devices installs its layer once, before the camera thread opens the
// drivers; this platform has none, so no layer is installed and the backend reports itself not
// available. The tests install a fake. Everything a layer returns comes from a device and is untrusted:
// the backend checks every value it reads (qx/cameratransport/wpdvalues.h).
//
// Threads: every call comes from the camera thread, except WpdDevice::sendCommand, which comes from
// whichever thread holds the device (one at a time). Event sinks and the device-change sink are called
// on the layer's own threads.
#pragma once

#include "qx/cameratransport/wpdvalues.h"

#include <memory>
#include <string>
#include <vector>

namespace qx {

enum WpdEventKind : uint8_t {
    WPDEVENT_DeviceRemoved,
    WPDEVENT_ObjectAdded,    // content type and object id
    WPDEVENT_ObjectRemoved,  // the removed object's category
    WPDEVENT_Vendor,         // an MTP vendor event: PTP event code and parameters
};

enum WpdContentType : uint8_t { WPDCONTENT_Image, WPDCONTENT_Video, WPDCONTENT_Audio, WPDCONTENT_Other };
enum WpdCategory : uint8_t { WPDCATEGORY_Storage, WPDCATEGORY_Other };

struct wpdevent_t {
    WpdEventKind kind = WPDEVENT_Vendor;
    WpdContentType content_type = WPDCONTENT_Other;
    WpdCategory category = WPDCATEGORY_Other;
    std::string object_id;
    uint16_t code = 0;
    std::vector<uint32_t> params;
    wpdvalues_t attributes;  // everything the device sent with the event, for the Trace log
};

class WpdEventSink {
public:
    virtual ~WpdEventSink() = default;
    virtual void onEvent(const wpdevent_t& event) = 0;
};

// The device-change codes a layer reports.
enum : uint32_t {
    WPDCHANGE_Arrival = 0x8000,
    WPDCHANGE_RemoveComplete = 0x8004,
};

class WpdChangeSink {
public:
    virtual ~WpdChangeSink() = default;
    virtual void onDeviceChange(uint32_t code) = 0;
};

class WpdDevice {
public:
    virtual ~WpdDevice() = default;
    virtual int32_t close() = 0;
    // The functional categories (GUID values).
    virtual int32_t functionalCategories(std::vector<wpdvariant_t>& out) = 0;
    // Every property value of the device object.
    virtual int32_t deviceProperties(wpdvalues_t& out) = 0;
    virtual int32_t sendCommand(const wpdvalues_t& command, wpdvalues_t& results) = 0;
    // Registers the sink; the layer keeps it until unadvise (with the cookie handed out here) or close.
    virtual int32_t advise(std::shared_ptr<WpdEventSink> sink, std::string& cookie) = 0;
    virtual int32_t unadvise(const std::string& cookie) = 0;
};

// A present device with the portable-device interface.
struct wpdpresent_t {
    std::string device_path;    // also the device's id in listDevices
    std::string location_path;  // the first of its location paths; empty when none
    std::string location_info;
    int32_t bus = -1;
    int32_t address = -1;
};

class WpdDeviceLayer {
public:
    virtual ~WpdDeviceLayer() = default;
    virtual int32_t listDevices(std::vector<std::string>& ids) = 0;
    virtual int32_t openDevice(const std::string& id, const wpdvalues_t& client_info,
                               std::unique_ptr<WpdDevice>& out) = 0;
    virtual int32_t presentDevices(std::vector<wpdpresent_t>& out) = 0;
    // Starts reporting device changes to the sink; null stops. The sink outlives the registration.
    virtual int32_t watchDevices(WpdChangeSink* sink) = 0;
    // The message text of one of the layer's codes; empty when it has none.
    virtual std::string errorText(int32_t code) = 0;
};

// The installed layer, or null (always null on this platform unless a test installed one).
WpdDeviceLayer* wpd_device_layer();
// Installs a layer (null removes it); call while no portable-device driver is open.
void wpd_set_device_layer(WpdDeviceLayer* layer);

}  // namespace qx
