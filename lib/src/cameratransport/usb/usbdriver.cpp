// The USB driver: library context, log routing, detection, device lookup, hot-plug, event pump and
// reset. Descriptors come from the devices and are read only through libusb's parsed structures; a
// device whose descriptors cannot be read is skipped, never trusted half-read.
#include "qx/cameratransport/usbdriver.h"

#include "qx/cameratransport/transport.h"
#include "qx/cameratransport/usbapi.h"
#include "qx/cameratransport/usbtransport.h"
#include "qx/core/log.h"
#include "qx/core/time.h"

#include <algorithm>
#include <cstring>
#include <thread>

namespace {

constexpr int MAX_PORT_PATH = 8;
constexpr int64_t RESET_POLL_MS = 200;

// The thread that opened the driver: libusb's events are handled there only.
std::atomic<std::thread::id> g_poll_tid{};

struct orphan_t {
    libusb_transfer* transfer;
    void* owner;
    void (*free_owner)(void*);
};
// Event transfers abandoned after their transport's stop wait (camera thread only).
std::vector<orphan_t> g_orphans;

void free_orphan(size_t i)
{
    orphan_t o = g_orphans[i];
    g_orphans.erase(g_orphans.begin() + ptrdiff_t(i));
    usbapi().free_transfer(o.transfer);
    if (o.free_owner)
        o.free_owner(o.owner);
}

void LIBUSB_CALL orphan_done(libusb_transfer* transfer)
{
    for (size_t i = 0; i < g_orphans.size(); ++i)
        if (g_orphans[i].transfer == transfer) {
            free_orphan(i);
            return;
        }
}

void LIBUSB_CALL usb_log_cb(libusb_context*, enum libusb_log_level level, const char* text)
{
    uint32_t ours = 0;
    switch (level) {
    case LIBUSB_LOG_LEVEL_ERROR: ours = LOGLEVEL_Error; break;
    case LIBUSB_LOG_LEVEL_WARNING: ours = LOGLEVEL_Warning; break;
    case LIBUSB_LOG_LEVEL_INFO: ours = LOGLEVEL_Verbose; break;
    case LIBUSB_LOG_LEVEL_DEBUG: ours = LOGLEVEL_Trace; break;
    default: return;
    }
    if (!text)
        return;
    size_t n = strlen(text);
    while (n > 0 && (text[n - 1] == ' ' || text[n - 1] == '\n' || text[n - 1] == '\r' || text[n - 1] == '\t'))
        --n;
    log_printf(ours, LOGCATEGORY_Camera, "%.*s", int(n), text);
}

int LIBUSB_CALL hotplug_cb(libusb_context*, libusb_device*, libusb_hotplug_event event, void* user_data)
{
    auto* obj = static_cast<usbdriver_t*>(user_data);
    if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED)
        obj->flags.fetch_or(TRANSPORT_Arrived);
    else if (event == LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT)
        obj->flags.fetch_or(TRANSPORT_Departed);
    else
        qx_ASSERT(false);
    return 0;
}

bool is_ptp_interface(const libusb_interface_descriptor& alt, const libusb_endpoint_descriptor** in,
                      const libusb_endpoint_descriptor** out, const libusb_endpoint_descriptor** event)
{
    *in = *out = *event = nullptr;
    if (alt.bNumEndpoints != 3 || alt.bInterfaceClass != USBDRIVER_PTP_CLASS || alt.bInterfaceSubClass != 1 ||
        alt.bInterfaceProtocol != 1 || alt.endpoint == nullptr)
        return false;
    for (int e = 0; e < alt.bNumEndpoints; ++e) {
        const libusb_endpoint_descriptor& ep = alt.endpoint[e];
        const bool is_in = (ep.bEndpointAddress & LIBUSB_ENDPOINT_IN) != 0;
        if (ep.bmAttributes == LIBUSB_TRANSFER_TYPE_BULK)
            (is_in ? *in : *out) = &ep;
        else if (ep.bmAttributes == LIBUSB_TRANSFER_TYPE_INTERRUPT && is_in)
            *event = &ep;
    }
    return *in && *out && *event;
}

// The bus's device list; a failure is logged and gives a negative count.
ssize_t list_devices(libusb_context* ctx, libusb_device*** list)
{
    *list = nullptr;
    const ssize_t n = usbapi().get_device_list(ctx, list);
    if (n < 0)
        usb_log_error("USB device detection failed", int(n));
    return n;
}

bool read_descriptor(libusb_device* device, libusb_device_descriptor* descriptor)
{
    const int rc = usbapi().get_device_descriptor(device, descriptor);
    if (rc < 0)
        usb_log_error("failed to get USB descriptor", rc);
    return rc >= 0;
}

ssize_t count_devices(libusb_context* ctx)
{
    libusb_device** list = nullptr;
    const ssize_t n = usbapi().get_device_list(ctx, &list);
    if (n >= 0)
        usbapi().free_device_list(list, 1);
    return n;
}

}  // namespace

void usbdriver_init(usbdriver_t& obj)
{
    obj.ctx = nullptr;
    obj.hotplug = -1;
    obj.flags.store(0);
    obj.log_level = -1;
}

void usbdriver_free(usbdriver_t& obj)
{
    qx_ASSERT(obj.ctx == nullptr);
}

bool usbdriver_open(usbdriver_t& obj)
{
    if (obj.ctx)
        return true;
    g_poll_tid.store(std::this_thread::get_id());
    usbapi().set_log_cb(usb_log_cb);
    libusb_context* ctx = nullptr;
    const int rc = usbapi().init_context(&ctx);
    if (rc < 0 || ctx == nullptr) {
        usb_log_error("failed to open USB", rc);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to open camera transport: USB");
        return false;
    }
    obj.ctx = ctx;
    usbdriver_update_log_level(obj);
    if (usbapi().has_capability(LIBUSB_CAP_HAS_HOTPLUG)) {
        libusb_hotplug_callback_handle handle = -1;
        const int hrc = usbapi().hotplug_register_callback(
            ctx, LIBUSB_HOTPLUG_EVENT_DEVICE_ARRIVED | LIBUSB_HOTPLUG_EVENT_DEVICE_LEFT, 0, LIBUSB_HOTPLUG_MATCH_ANY,
            LIBUSB_HOTPLUG_MATCH_ANY, LIBUSB_HOTPLUG_MATCH_ANY, hotplug_cb, &obj, &handle);
        if (hrc < 0) {
            usb_log_error("failed to register USB hotplug", hrc);
        } else {
            obj.hotplug = handle;
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "registered USB hotplug handler");
        }
    } else {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "unable to receive USB hotplug events");
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "opened camera transport: USB");
    return true;
}

void usbdriver_close(usbdriver_t& obj)
{
    if (!obj.ctx)
        return;
    if (obj.hotplug != -1)
        usbapi().hotplug_deregister_callback(obj.ctx, obj.hotplug);
    // Abandoned event transfers: their devices are closed by now, so libusb no longer owns them.
    while (!g_orphans.empty())
        free_orphan(g_orphans.size() - 1);
    usbapi().exit(obj.ctx);
    obj.ctx = nullptr;
    obj.hotplug = -1;
    obj.flags.store(0);
    obj.log_level = -1;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "closed camera transport: USB");
}

void usbdriver_update_log_level(usbdriver_t& obj)
{
    if (!obj.ctx)
        return;
    int level = LIBUSB_LOG_LEVEL_WARNING;
    if (log_is_enabled(LOGLEVEL_Trace, LOGCATEGORY_Camera))
        level = LIBUSB_LOG_LEVEL_DEBUG;
    else if (log_is_enabled(LOGLEVEL_Verbose, LOGCATEGORY_Camera))
        level = LIBUSB_LOG_LEVEL_INFO;
    if (level != obj.log_level) {
        usbapi().set_log_level(obj.ctx, level);
        obj.log_level = level;
    }
}

bool usbdriver_accept(usbdriver_t&, const transportinfo_t&)
{
    return true;
}

void usbdriver_request(usbdriver_t&, int32_t, int32_t, int32_t, int32_t) {}

int usbdriver_handle_events(libusb_context* ctx, int* completed)
{
    qx_ASSERT(g_poll_tid.load() == std::this_thread::get_id());
    if (!ctx)
        return 0;
    timeval tv{0, 0};
    return usbapi().handle_events_timeout_completed(ctx, &tv, completed);
}

uint32_t usbdriver_poll(usbdriver_t& obj)
{
    usbdriver_update_log_level(obj);
    const int rc = usbdriver_handle_events(obj.ctx, nullptr);
    if (rc < 0)
        usb_log_error("USB event handling failed", rc);
    return obj.flags.exchange(0);
}

void usbdriver_describe_port(libusb_context* ctx, libusb_device* device, const libusb_device_descriptor& descriptor,
                             transportinfo_t& info)
{
    const uint8_t bus = usbapi().get_bus_number(device);
    const uint8_t port = usbapi().get_port_number(device);
    const uint8_t address = usbapi().get_device_address(device);
    uint8_t path[MAX_PORT_PATH];
    const int n = usbapi().get_port_numbers(device, path, MAX_PORT_PATH);
    if (n < 0)
        usb_log_error("failed to query USB path", n);
    info.kind = TRANSPORTKIND_USB;
    string_format(&info.name, "%u.%u.%x", unsigned(bus), unsigned(port), unsigned(address));
    for (int i = 0; i < std::min(n, MAX_PORT_PATH); ++i)
        string_appendf(&info.name, "%s%d", i == 0 ? "-" : ".", int(path[i]));
    string_format(&info.id, "%s-%04x.%04x", string_cstr(&info.name), unsigned(descriptor.idVendor),
                  unsigned(descriptor.idProduct));
    info.port = bus;
    info.handle = ctx;
}

bool usbdriver_match_ptp_interface(libusb_device* device, const libusb_device_descriptor& descriptor,
                                   libusb_config_descriptor** config, const libusb_interface_descriptor** interface,
                                   const libusb_endpoint_descriptor** endpoint_in,
                                   const libusb_endpoint_descriptor** endpoint_out,
                                   const libusb_endpoint_descriptor** endpoint_event)
{
    *config = nullptr;
    *interface = nullptr;
    *endpoint_in = *endpoint_out = *endpoint_event = nullptr;
    for (uint8_t c = 0; c < descriptor.bNumConfigurations; ++c) {
        libusb_config_descriptor* cfg = nullptr;
        if (usbapi().get_config_descriptor(device, c, &cfg) < 0 || cfg == nullptr)
            continue;
        for (int i = 0; i < cfg->bNumInterfaces && cfg->interface; ++i) {
            const libusb_interface& iface = cfg->interface[i];
            for (int a = 0; a < iface.num_altsetting && iface.altsetting; ++a) {
                if (is_ptp_interface(iface.altsetting[a], endpoint_in, endpoint_out, endpoint_event)) {
                    *config = cfg;
                    *interface = &iface.altsetting[a];
                    return true;
                }
            }
        }
        usbapi().free_config_descriptor(cfg);
    }
    *endpoint_in = *endpoint_out = *endpoint_event = nullptr;
    return false;
}

bool usbdriver_is_ptp_device(libusb_device* device, const libusb_device_descriptor& descriptor)
{
    libusb_config_descriptor* config;
    const libusb_interface_descriptor* interface;
    const libusb_endpoint_descriptor *in, *out, *event;
    const bool found = usbdriver_match_ptp_interface(device, descriptor, &config, &interface, &in, &out, &event);
    if (found)
        usbapi().free_config_descriptor(config);
    return found;
}

bool usbdriver_detect(usbdriver_t& obj, std::vector<transportinfo_t>& ports)
{
    if (!obj.ctx)
        return false;
    libusb_device** list;
    const ssize_t n = list_devices(obj.ctx, &list);
    if (n < 0)
        return false;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "number of USB devices: %d", int(n));
    for (ssize_t i = 0; i < n; ++i) {
        libusb_device_descriptor descriptor;
        if (!read_descriptor(list[i], &descriptor))
            continue;
        // Every make: on this platform USB is the only way a camera comes in.
        if (!usbdriver_is_ptp_device(list[i], descriptor))
            continue;
        transportinfo_t info;
        transportinfo_init(info);
        usbdriver_describe_port(obj.ctx, list[i], descriptor, info);
        ports.push_back(info);
    }
    usbapi().free_device_list(list, 1);
    return true;
}

libusb_device* usbdriver_find_device(usbtransport_t& transport, const transportinfo_t& port,
                                     libusb_device_descriptor* descriptor, libusb_config_descriptor** config,
                                     const libusb_interface_descriptor** interface,
                                     const libusb_endpoint_descriptor** endpoint_in,
                                     const libusb_endpoint_descriptor** endpoint_out,
                                     const libusb_endpoint_descriptor** endpoint_event)
{
    *config = nullptr;
    *interface = nullptr;
    *endpoint_in = *endpoint_out = *endpoint_event = nullptr;
    transport.ctx = static_cast<libusb_context*>(port.handle);
    if (!transport.ctx)
        return nullptr;
    libusb_device** list;
    const ssize_t n = list_devices(transport.ctx, &list);
    if (n < 0)
        return nullptr;
    libusb_device* found = nullptr;
    transportinfo_t info;
    transportinfo_init(info);
    for (ssize_t i = 0; i < n && !found; ++i) {
        if (!read_descriptor(list[i], descriptor))
            continue;
        usbdriver_describe_port(transport.ctx, list[i], *descriptor, info);
        if (transportinfo_equal(info, port))
            found = list[i];
    }
    transportinfo_free(info);
    if (found) {
        if (usbdriver_match_ptp_interface(found, *descriptor, config, interface, endpoint_in, endpoint_out,
                                          endpoint_event))
            usbapi().ref_device(found);
        else
            found = nullptr;
    }
    usbapi().free_device_list(list, 1);
    return found;
}

void usbdriver_reset_device(libusb_context* ctx, libusb_device_handle* handle)
{
    const ssize_t before = count_devices(ctx);
    const int rc = usbapi().reset_device(handle);
    if (rc < 0)
        usb_log_error("failed to reset USB", rc);
    const int64_t end = time_ticks() + time_to_ticks(USBDRIVER_RESET_WAIT_MS, TIMEUNIT_Milliseconds);
    while (time_ticks() < end) {
        time_sleep(RESET_POLL_MS, TIMEUNIT_Milliseconds);
        if (count_devices(ctx) >= before)
            break;
    }
}

void usbdriver_adopt_transfer(libusb_transfer* transfer, void* buffer_owner, void (*free_owner)(void*))
{
    transfer->callback = orphan_done;
    transfer->user_data = nullptr;
    g_orphans.push_back(orphan_t{transfer, buffer_owner, free_owner});
}

void usb_log_error(const char* context, int code)
{
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s: %d %s (%s)", context, code, libusb_error_name(code),
               libusb_strerror(code));
}
