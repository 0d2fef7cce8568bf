// The portable-device backend's process-wide part: the driver that lists the present devices, decides
// which of them are cameras to open and reports arrivals and removals, and its device detector, which
// gives each device a location name and a port number (devices on the same USB hub share a number, so
// the transport manager runs one download pool per hub).
//
// The driver works only through the installed device layer (qx/cameratransport/wpddevicelayer.h). This
// platform has none, so opening fails with an Info line and no port of this kind is ever listed or
// accepted. Device ids, location paths and property values come from the layer and are untrusted; they
// are compared and copied, never parsed beyond the hub prefix of a location path.
//
// Concurrency: everything runs on the camera thread, except that the layer reports device changes on
// its own thread; the flags word and the dirty flag are therefore atomic.
#pragma once

#include "qx/cameratransport/wpddevicelayer.h"

#include <atomic>
#include <string>
#include <vector>

struct transportinfo_t;

struct wpdport_t {
    std::string device_path;    // the device interface path, also its id
    std::string location_path;  // the first of its location paths
    int32_t port;               // -1 none
};

struct wpddetector_t;

namespace qx {
// Forwards the layer's device changes to the detector.
class WpdDetectorSink : public WpdChangeSink {
public:
    explicit WpdDetectorSink(wpddetector_t& detector) : m_detector(detector) {}
    void onDeviceChange(uint32_t code) override;

private:
    wpddetector_t& m_detector;
};
}  // namespace qx

struct wpddetector_t {
    std::atomic<uint32_t> flags{0};  // 1 a device arrived, 2 one left, since the driver's last poll
    std::atomic<bool> ports_dirty{true};
    qx::wpdguid_t interface_class{};
    qx::WpdDeviceLayer* layer = nullptr;  // set while watching
    qx::WpdDetectorSink sink{*this};
    std::vector<wpdport_t> ports;
    std::vector<std::string> hubs;  // hub location paths of the last rebuild; a port number indexes it
};

void wpddetector_init(wpddetector_t& obj);
void wpddetector_free(wpddetector_t& obj);
void wpddetector_create(wpddetector_t& obj, qx::WpdDeviceLayer* layer);
void wpddetector_destroy(wpddetector_t& obj);
// A device-change report: arrival and removal-complete set their flag and mark the table dirty.
void wpddetector_device_change(wpddetector_t& obj, uint32_t code);
// Rebuilds the table when dirty, then fills the port's name and port number from its entry.
void wpddetector_lookup(wpddetector_t& obj, transportinfo_t& port);
// The port number of a location path: the index of the hub (the text before its last "#USB(") in hubs, a new hub
// appended; -1 without "#USB(".
int32_t wpddetector_port_number(std::vector<std::string>& hubs, const std::string& location_path);

struct wpddriver_t {
    wpddetector_t detector;
    qx::WpdDeviceLayer* manager;  // the device manager; null while closed
    qx::wpdvalues_t clientinfo;
};

void wpddriver_init(wpddriver_t& obj);
void wpddriver_free(wpddriver_t& obj);
bool wpddriver_open(wpddriver_t& obj);
void wpddriver_close(wpddriver_t& obj);
bool wpddriver_detect(wpddriver_t& obj, std::vector<transportinfo_t>& ports);
bool wpddriver_accept(wpddriver_t& obj, const transportinfo_t& port);
uint32_t wpddriver_poll(wpddriver_t& obj);
// The accept rule on what the check found: a Nikon ("vid_04b0&") only with still capture; any other
// device with still capture, the camera device type, or a Sigma id ("vid_1003&"). Case-insensitive.
bool wpd_accept_rule(const std::string& pnp_id, bool still_capture, bool camera_type);
