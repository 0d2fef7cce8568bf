// The libusb binding of the USB call table.
#include "qx/cameratransport/usbapi.h"

namespace {

void set_log_cb(libusb_log_cb cb)
{
    libusb_set_log_cb(nullptr, cb, LIBUSB_LOG_CB_GLOBAL);
}

int init_context(libusb_context** ctx)
{
    return libusb_init(ctx);
}

int set_log_level(libusb_context* ctx, int level)
{
    return libusb_set_option(ctx, LIBUSB_OPTION_LOG_LEVEL, level);
}

const usbapi_t USBAPI_LIBUSB = {
    init_context,
    libusb_exit,
    set_log_cb,
    set_log_level,
    libusb_has_capability,
    libusb_hotplug_register_callback,
    libusb_hotplug_deregister_callback,
    libusb_get_device_list,
    libusb_free_device_list,
    libusb_get_device_descriptor,
    libusb_get_config_descriptor,
    libusb_free_config_descriptor,
    libusb_get_bus_number,
    libusb_get_port_number,
    libusb_get_port_numbers,
    libusb_get_device_address,
    libusb_ref_device,
    libusb_unref_device,
    libusb_open,
    libusb_close,
    libusb_reset_device,
    libusb_set_auto_detach_kernel_driver,
    libusb_get_configuration,
    libusb_set_configuration,
    libusb_claim_interface,
    libusb_release_interface,
    libusb_bulk_transfer,
    libusb_alloc_transfer,
    libusb_submit_transfer,
    libusb_cancel_transfer,
    libusb_free_transfer,
    libusb_handle_events_timeout_completed,
};

const usbapi_t* g_api = &USBAPI_LIBUSB;

}  // namespace

const usbapi_t& usbapi()
{
    return *g_api;
}

void usbapi_bind(const usbapi_t* api)
{
    g_api = api ? api : &USBAPI_LIBUSB;
}
