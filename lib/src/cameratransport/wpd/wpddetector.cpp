// The portable-device detector: arrival and removal bits for the driver's poll, and a table of the
// present devices with their location paths and hub port numbers, rebuilt lazily after a change.
// Location paths come from the layer: only compared, copied and cut at "#USB(".
#include "qx/cameratransport/wpddriver.h"

#include "qx/cameratransport/transport.h"
#include "qx/core/log.h"

void qx::WpdDetectorSink::onDeviceChange(uint32_t code)
{
    wpddetector_device_change(m_detector, code);
}

void wpddetector_init(wpddetector_t& obj)
{
    obj.flags.store(0);
    obj.ports_dirty.store(true);
    obj.layer = nullptr;
    obj.ports.clear();
    obj.hubs.clear();
}

void wpddetector_free(wpddetector_t& obj)
{
    qx_ASSERT(obj.ports.empty());
    obj.ports.clear();
    obj.hubs.clear();
}

void wpddetector_create(wpddetector_t& obj, qx::WpdDeviceLayer* layer)
{
    qx::wpdguid_parse("{6ac27878-a6fa-4155-ba85-f98f491d4f33}", obj.interface_class);
    if (!layer || layer->watchDevices(&obj.sink) != qx::WPDRESULT_OK) {
        // Detection still runs whenever the manager detects; only the arrival notices are missing.
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to register WPD device detector");
        return;
    }
    obj.layer = layer;
}

void wpddetector_destroy(wpddetector_t& obj)
{
    if (obj.layer)
        obj.layer->watchDevices(nullptr);
    obj.layer = nullptr;
    obj.ports.clear();
    obj.hubs.clear();
    obj.ports_dirty.store(true);
}

void wpddetector_device_change(wpddetector_t& obj, uint32_t code)
{
    if (code == qx::WPDCHANGE_Arrival) {
        obj.flags.fetch_or(TRANSPORT_Arrived);
        obj.ports_dirty.store(true);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "WPD device attached");
    } else if (code == qx::WPDCHANGE_RemoveComplete) {
        obj.flags.fetch_or(TRANSPORT_Departed);
        obj.ports_dirty.store(true);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "WPD device detached");
    }
}

int32_t wpddetector_port_number(std::vector<std::string>& hubs, const std::string& location_path)
{
    // The hub is everything before the last hop: a camera behind an external hub groups with that hub.
    const size_t at = location_path.rfind("#USB(");
    if (at == std::string::npos)
        return -1;
    const std::string hub = location_path.substr(0, at);
    for (size_t i = 0; i < hubs.size(); ++i)
        if (hubs[i] == hub)
            return int32_t(i);
    hubs.push_back(hub);
    return int32_t(hubs.size() - 1);
}

static void rebuild(wpddetector_t& obj)
{
    obj.ports_dirty.store(false);
    obj.ports.clear();
    obj.hubs.clear();
    std::vector<qx::wpdpresent_t> present;
    if (!obj.layer || obj.layer->presentDevices(present) != qx::WPDRESULT_OK)
        return;  // an empty table: lookups leave name and port unset
    for (const qx::wpdpresent_t& device : present) {
        if (device.location_path.empty())
            continue;
        wpdport_t entry{device.device_path, device.location_path,
                        wpddetector_port_number(obj.hubs, device.location_path)};
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "device port %03d: addr=%03d bus=%03d info=%s paths=%s (%s)",
                   entry.port, device.address, device.bus, device.location_info.c_str(),
                   device.location_path.c_str(), device.device_path.c_str());
        obj.ports.push_back(std::move(entry));
    }
}

void wpddetector_lookup(wpddetector_t& obj, transportinfo_t& port)
{
    if (obj.ports_dirty.load())
        rebuild(obj);
    const std::string id(string_cstr(&port.id), size_t(port.id.length));
    for (const wpdport_t& entry : obj.ports)
        if (entry.device_path == id) {
            string_set_n(&port.name, entry.location_path.data(), entry.location_path.size());
            port.port = entry.port;
            return;
        }
}
