// The libusb calls of the USB transport and driver, as one table of function pointers. The program
// binds libusb itself; the tests bind a fake device layer and bus, so every framing, retry, fault and
// hot-plug path runs without a USB bus. Only the calls that reach devices or the library context are in
// the table; libusb_error_name and libusb_strerror are pure look-ups and are called directly.
//
// Concurrency: the table is chosen before the USB driver opens and stays fixed while it is open.
#pragma once

#include <libusb.h>

#include <sys/types.h>

struct usbapi_t {
    int (*init_context)(libusb_context** ctx);
    void (*exit)(libusb_context* ctx);
    void (*set_log_cb)(libusb_log_cb cb);  // library-wide
    int (*set_log_level)(libusb_context* ctx, int level);
    int (*has_capability)(uint32_t capability);
    int (*hotplug_register_callback)(libusb_context* ctx, int events, int flags, int vendor_id, int product_id,
                                     int dev_class, libusb_hotplug_callback_fn cb, void* user_data,
                                     libusb_hotplug_callback_handle* handle);
    void (*hotplug_deregister_callback)(libusb_context* ctx, libusb_hotplug_callback_handle handle);
    ssize_t (*get_device_list)(libusb_context* ctx, libusb_device*** list);
    void (*free_device_list)(libusb_device** list, int unref_devices);
    int (*get_device_descriptor)(libusb_device* dev, libusb_device_descriptor* desc);
    int (*get_config_descriptor)(libusb_device* dev, uint8_t index, libusb_config_descriptor** config);
    void (*free_config_descriptor)(libusb_config_descriptor* config);
    uint8_t (*get_bus_number)(libusb_device* dev);
    uint8_t (*get_port_number)(libusb_device* dev);
    int (*get_port_numbers)(libusb_device* dev, uint8_t* numbers, int length);
    uint8_t (*get_device_address)(libusb_device* dev);
    libusb_device* (*ref_device)(libusb_device* dev);
    void (*unref_device)(libusb_device* dev);
    int (*open)(libusb_device* dev, libusb_device_handle** handle);
    void (*close)(libusb_device_handle* handle);
    int (*reset_device)(libusb_device_handle* handle);
    int (*set_auto_detach_kernel_driver)(libusb_device_handle* handle, int enable);
    int (*get_configuration)(libusb_device_handle* handle, int* config);
    int (*set_configuration)(libusb_device_handle* handle, int config);
    int (*claim_interface)(libusb_device_handle* handle, int number);
    int (*release_interface)(libusb_device_handle* handle, int number);
    int (*bulk_transfer)(libusb_device_handle* handle, unsigned char endpoint, unsigned char* data, int length,
                         int* transferred, unsigned int timeout_ms);
    libusb_transfer* (*alloc_transfer)(int iso_packets);
    int (*submit_transfer)(libusb_transfer* transfer);
    int (*cancel_transfer)(libusb_transfer* transfer);
    void (*free_transfer)(libusb_transfer* transfer);
    int (*handle_events_timeout_completed)(libusb_context* ctx, struct timeval* tv, int* completed);
};

// The table in use: libusb unless a test bound another.
const usbapi_t& usbapi();
// Binds a table (null: libusb again). Only while the USB driver is closed.
void usbapi_bind(const usbapi_t* api);
