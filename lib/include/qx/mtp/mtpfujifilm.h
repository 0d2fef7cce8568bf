// The Fujifilm protocol: standard PTP for properties, a Priority property that says whether the
// camera's own controls or the computer drive it, the shutter driven by writing CaptureFunction and
// sending InitiateCapture, new photos that stay in the camera's memory and are found by counting its
// objects, and live view through an open capture whose preview frames are objects of their own. The
// hooks keep their state in the device's fujifilm block.
#pragma once

#include "qx/mtp/mtp_cameraproperty.h"
#include "qx/mtp/mtp_dataset.h"

struct mtpdevice_t;
struct mtpobject_t;

// Fills the hook table for a Fujifilm camera and binds its camera properties; mtpfujifilm_register
// installs it for the Fujifilm protocol.
void mtpfujifilm_setup(mtpdevice_t& device);
void mtpfujifilm_register();

// The clock of the capture and focus waits: monotonic ticks and a sleep in milliseconds. Tests set
// their own so a 4-second limit passes at once; a clock with null members restores the real one.
struct mtpfujifilmclock_t {
    int64_t (*ticks)();
    void (*sleep_ms)(int64_t ms);
};
void mtpfujifilm_set_clock(const mtpfujifilmclock_t& clock);

// --- Hooks -----------------------------------------------------------------------------------------
bool mtpfujifilm_reset(mtpdevice_t& device);
bool mtpfujifilm_connect(mtpdevice_t& device);
void mtpfujifilm_disconnect(mtpdevice_t& device);
void mtpfujifilm_poll(mtpdevice_t& device);
bool mtpfujifilm_capture(mtpdevice_t& device);
bool mtpfujifilm_autofocus(mtpdevice_t& device);
bool mtpfujifilm_download_memory(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer);
void mtpfujifilm_update_power(mtpdevice_t& device);
bool mtpfujifilm_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& property);
void mtpfujifilm_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code);

// --- Shared operations -----------------------------------------------------------------------------
bool mtpfujifilm_set_priority(mtpdevice_t& device, int16_t value);
bool mtpfujifilm_write_capture_function(mtpdevice_t& device, uint16_t value);
// Writes CaptureFunction, then (only when that succeeded) sends InitiateCapture.
bool mtpfujifilm_send_capture_function(mtpdevice_t& device, uint16_t value);
bool mtpfujifilm_is_manual_focus(mtpdevice_t& device);
void mtpfujifilm_queue_bindings(mtpdevice_t& device, bool all);
void mtpfujifilm_update_availability(mtpdevice_t& device);
void mtpfujifilm_restore_liveview(mtpdevice_t& device);
// One step of the capture phases and of a running autofocus; both run in every poll.
void mtpfujifilm_capture_step(mtpdevice_t& device);
void mtpfujifilm_autofocus_step(mtpdevice_t& device);
// Hands the first new photo in the camera's memory to the engine; true when the camera reported
// objects it has not given up on.
bool mtpfujifilm_find_new_object(mtpdevice_t& device);
// Deletes the handed-over photo from the camera once the engine saved it, or queues it again after a
// failed transfer (three failures: reported and skipped).
void mtpfujifilm_settle_photo(mtpdevice_t& device);
int32_t mtpfujifilm_battery_level(uint8_t battery);

// --- Camera-property bindings ----------------------------------------------------------------------
bool mtpfujifilm_refresh_priority(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpfujifilm_apply_priority(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpfujifilm_refresh_media_record(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpfujifilm_apply_media_record(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpfujifilm_refresh_quality(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpfujifilm_apply_quality(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
// Installs the Fujifilm bindings over the standard ones.
void mtpfujifilm_bind_properties(mtpdevice_t& device);

// --- Live view -------------------------------------------------------------------------------------
bool mtpfujifilm_enable_liveview(mtpdevice_t& device, bool on);
void mtpfujifilm_update_liveview(mtpdevice_t& device);
void mtpfujifilm_download_liveview(mtpdevice_t& device);
bool mtpfujifilm_enable_liveview_zoom(mtpdevice_t& device, bool on);
// x and y: the move in sensor pixels.
bool mtpfujifilm_set_liveview_position(mtpdevice_t& device, int32_t x, int32_t y);
bool mtpfujifilm_liveview_focus(mtpdevice_t& device, uint8_t step);
// Magnification of a live-view zoom code; 0 for an unknown code.
float mtpfujifilm_zoom_factor(uint16_t code);
// The zoom code to ask for (0 none): code 1 for zoom off, else the largest magnification up to 6.6,
// else the smallest above it, skipping codes the camera refused.
uint16_t mtpfujifilm_choose_live_zoom(mtpdevice_t& device, bool zoom);
void mtpfujifilm_set_live_zoom(mtpdevice_t& device, bool zoom);
void mtpfujifilm_read_focus_area(mtpdevice_t& device);
void mtpfujifilm_update_liveview_regions(mtpdevice_t& device);
