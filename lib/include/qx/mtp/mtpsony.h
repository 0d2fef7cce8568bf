// The two Sony protocols. Sony Alpha cameras speak standard PTP plus Sony's extended command set: a
// three-phase handshake that puts the camera into remote mode, an extended DeviceInfo, one operation
// that returns every property at once, and device commands that press virtual buttons (half press,
// full press, power zoom, focus steps). Sony UMC cameras share the dataset layouts, the value texts of
// their own codes, the quality and colour-temperature bindings and the live-view frame store.
//
// Outside input: the extended DeviceInfo, the all-properties dataset and the live-view payloads come
// from the camera and are untrusted. They are read only through the container readers (mtp_buffer.h),
// which check every item against the received bytes; a walk ends at the first code or record it
// cannot read, whatever count the dataset announced, and a live-view picture is taken only when its
// offset and size lie inside the payload (checked in 64 bits).
//
// The hooks keep their state in the device's sony block and run on whichever thread holds the device;
// nothing here locks.
#pragma once

#include "qx/mtp/mtp_cameraproperty.h"
#include "qx/mtp/mtp_dataset.h"

struct mtpdevice_t;

// Fills the hook table for a Sony Alpha camera, runs the handshake and binds its camera properties;
// mtpsony_register installs it for the Sony Alpha protocol.
void mtpsony_setup(mtpdevice_t& device);
void mtpsony_register();

// The clock the capture, zoom and autofocus limits are measured against and the sleep of a zoom pulse;
// tests move time by hand. Nulls restore the monotonic clock and the real sleep.
void mtpsony_set_test_clock(int64_t (*now_ticks)(), void (*sleep_ms)(int64_t ms));

// --- Commands and handshake ------------------------------------------------------------------------
// False at once when the camera does not list SendDeviceCommand; true when it answered OK.
bool mtpsony_send_command(mtpdevice_t& device, uint16_t control, uint16_t data);
bool mtpsony_send_command_u8(mtpdevice_t& device, uint16_t control, uint8_t data);
void mtpsony_set_pc_mode(mtpdevice_t& device, uint32_t phase);

// --- Device hooks (Sony Alpha) ---------------------------------------------------------------------
bool mtpsony_connect(mtpdevice_t& device);
void mtpsony_disconnect(mtpdevice_t& device);
bool mtpsony_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& property);
bool mtpsony_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property);
bool mtpsony_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property, const mtpvalue_t& value);
void mtpsony_poll(mtpdevice_t& device);
void mtpsony_handle_event(mtpdevice_t& device, uint16_t code, uint32_t param);
bool mtpsony_capture(mtpdevice_t& device);
void mtpsony_finish_capture_sequence(mtpdevice_t& device);
bool mtpsony_autofocus(mtpdevice_t& device);
bool mtpsony_set_shutter_button(mtpdevice_t& device, uint8_t state);
bool mtpsony_powerzoom_position(mtpdevice_t& device, int32_t position);
bool mtpsony_powerzoom_direction(mtpdevice_t& device, uint8_t step);
bool mtpsony_powerzoom_stop(mtpdevice_t& device);
void mtpsony_powerzoom_step(mtpdevice_t& device);
void mtpsony_update_power(mtpdevice_t& device);
bool mtpsony_record_error(mtpdevice_t& device, uint16_t op_code, uint16_t response);
bool mtpsony_record_zero_read(mtpdevice_t& device, uint16_t op_code);

// --- Extended datasets (both protocols) ------------------------------------------------------------
void mtpsony_read_device_info_ex(mtpdevice_t& device);
bool mtpumc_read_ext_device_info(mtpdevice_t& device);
void mtpsony_read_all_properties(mtpdevice_t& device);
bool mtpumc_read_all_properties(mtpdevice_t& device);
// One property record at pos (pos advances); false, logged, at the first field that cannot be read.
bool mtpsony_read_propinfo(mtppropertyinfo_t& entry, uint32_t protocol_version, const mtpbuffer_t& buffer,
                           uint64_t& pos);
bool mtpumc_read_propinfo(mtppropertyinfo_t& entry, const mtpbuffer_t& buffer, uint64_t& pos);

// --- Value texts -----------------------------------------------------------------------------------
void mtpsony_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code);
void mtpumc_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code);

// --- Camera-property binding hooks -----------------------------------------------------------------
// Binds the fifteen camera properties of a Sony Alpha camera (the standard ones, then the Sony
// overrides), each with the device's value formatter.
void mtpsony_bind_properties(mtpdevice_t& device);
bool mtpsony_refresh_quality(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpsony_refresh_quality_fileformat(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpumc_refresh_quality(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpsony_apply_quality(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpsony_apply_quality_fileformat(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpumc_apply_quality(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpsony_refresh_colour_temperature(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpumc_refresh_colour_temperature(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpsony_refresh_pixel_shift(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpsony_apply_pixel_shift(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpsony_refresh_storage(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpsony_apply_storage(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpsony_increment_by_command(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t steps);

// --- Live view -------------------------------------------------------------------------------------
bool mtpsony_enable_liveview(mtpdevice_t& device, bool on);
void mtpsony_update_liveview(mtpdevice_t& device);
void mtpsony_download_liveview(mtpdevice_t& device);
bool mtpsony_enable_liveview_zoom(mtpdevice_t& device, bool on);
bool mtpsony_set_liveview_position(mtpdevice_t& device, int32_t dx, int32_t dy);
bool mtpsony_liveview_focus(mtpdevice_t& device, uint8_t step);
// The magnification (in tenths) that zooming in selects from the camera's offered zoom values.
uint32_t mtpsony_zoom_magnification(mtpdevice_t& device);
bool mtpsony_write_liveview_zoom(mtpdevice_t& device, uint64_t magnification, uint64_t x, uint64_t y);
// Finds the picture in a Sony Alpha payload (searched once, then remembered) and stores it as the
// camera's live-view image.
void mtpsony_store_liveview_frame(mtpdevice_t& device, const uint8_t* payload, uint64_t num_bytes);
bool mtpumc_enable_liveview(mtpdevice_t& device, bool on);
void mtpumc_update_liveview(mtpdevice_t& device);
void mtpumc_download_liveview(mtpdevice_t& device);
// A UMC payload names its picture: u32 offset, u32 size, the picture at the offset.
void mtpumc_store_liveview_frame(mtpdevice_t& device, const uint8_t* payload, uint64_t num_bytes);
