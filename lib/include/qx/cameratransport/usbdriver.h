// The USB driver: the process's libusb context, libusb's own log routed into the program's log, the
// camera ports present (every device with a PTP still-image interface: class 6, subclass 1, protocol 1,
// with bulk IN, bulk OUT and interrupt IN endpoints), one port's device found again for a transport,
// hot-plug notice, the event pump and the device reset.
//
// Port ids: name "%u.%u.%x" (bus, port, device address in hex) plus "-" and the port path joined by
// "." when the device reports one; id = name + "-%04x.%04x" (vendor, product). A replugged camera gets
// a new address and so a new id.
//
// Concurrency: every call comes from the camera thread that opened the driver; the event pump asserts
// it. The hot-plug callback runs inside the pump; its flags word is atomic anyway. libusb's log callback
// may run on any thread and only writes to the log.
#pragma once

#include "qx/core/base.h"

#include <libusb.h>

#include <atomic>
#include <vector>

struct transportinfo_t;
struct usbtransport_t;

struct usbdriver_t {
    libusb_context* ctx;  // null while closed
    libusb_hotplug_callback_handle hotplug;  // -1 none
    std::atomic<uint32_t> flags;  // 1 arrived, 2 left, since the last poll
    int32_t log_level;  // last given to the context; -1 none
};

constexpr uint16_t USBDRIVER_PTP_CLASS = 6;
constexpr int64_t USBDRIVER_RESET_WAIT_MS = 3000;

void usbdriver_init(usbdriver_t& obj);
void usbdriver_free(usbdriver_t& obj);
bool usbdriver_open(usbdriver_t& obj);
void usbdriver_close(usbdriver_t& obj);
bool usbdriver_accept(usbdriver_t& obj, const transportinfo_t& port);
bool usbdriver_detect(usbdriver_t& obj, std::vector<transportinfo_t>& ports);
uint32_t usbdriver_poll(usbdriver_t& obj);
void usbdriver_update_log_level(usbdriver_t& obj);
void usbdriver_request(usbdriver_t& obj, int32_t a, int32_t b, int32_t c, int32_t d);

// One non-blocking pass of libusb event handling; camera thread only.
int usbdriver_handle_events(libusb_context* ctx, int* completed);
// The port's device with one reference held, or null; fills the transport's ctx and the outputs (the
// configuration descriptor is the caller's to free).
libusb_device* usbdriver_find_device(usbtransport_t& transport, const transportinfo_t& port,
                                     libusb_device_descriptor* descriptor, libusb_config_descriptor** config,
                                     const libusb_interface_descriptor** interface,
                                     const libusb_endpoint_descriptor** endpoint_in,
                                     const libusb_endpoint_descriptor** endpoint_out,
                                     const libusb_endpoint_descriptor** endpoint_event);
bool usbdriver_match_ptp_interface(libusb_device* device, const libusb_device_descriptor& descriptor,
                                   libusb_config_descriptor** config, const libusb_interface_descriptor** interface,
                                   const libusb_endpoint_descriptor** endpoint_in,
                                   const libusb_endpoint_descriptor** endpoint_out,
                                   const libusb_endpoint_descriptor** endpoint_event);
bool usbdriver_is_ptp_device(libusb_device* device, const libusb_device_descriptor& descriptor);
// Fills kind, name, id, port and handle of a port record.
void usbdriver_describe_port(libusb_context* ctx, libusb_device* device, const libusb_device_descriptor& descriptor,
                             transportinfo_t& info);
// Resets the device and waits up to 3 s for the bus to list as many devices as before.
void usbdriver_reset_device(libusb_context* ctx, libusb_device_handle* handle);
// An event transfer that outlived its transport's stop wait: freed by its completion or at close.
void usbdriver_adopt_transfer(libusb_transfer* transfer, void* buffer_owner, void (*free_owner)(void*));
