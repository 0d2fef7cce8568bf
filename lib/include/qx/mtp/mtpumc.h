// The Sony UMC protocol: cameras remote-controlled through the SDIO command set. A handshake of three
// phases carries a key the camera requires; an extended DeviceInfo and one all-properties dataset
// (shared with the Sony Alpha hooks, mtpsony.h) keep the property table current; single properties are
// written with their own operation; and a control operation presses virtual buttons and dials (half and
// full press, zoom, focus, movie recording, exposure steps).
//
// Captures are sequences: a manual-focus capture presses and releases the full press; an autofocus
// capture holds the half and full press until the camera reports the photo or 4 s pass. The poll
// finishes both. The hooks keep their state in the device's umc block and run on whichever thread holds
// the device; nothing here locks. Timers use the Sony clock (mtpsony_set_test_clock).
#pragma once

#include "qx/mtp/mtp_cameraproperty.h"
#include "qx/mtp/mtp_dataset.h"

struct mtpdevice_t;

// The handshake key used when the configuration key "qxcamera.umc_sdio_key" is not set or not a
// 16-bit number (decimal, or hexadecimal with 0x).
constexpr uint16_t MTPUMC_SDIO_KEY = 0x00DA;

// Fills the hook table for a Sony UMC camera, runs the handshake and binds its camera properties;
// mtpumc_register installs it for the UMC protocol.
void mtpumc_setup(mtpdevice_t& device);
void mtpumc_register();

// --- Commands --------------------------------------------------------------------------------------
bool mtpumc_connect_phase(mtpdevice_t& device, uint32_t phase);
// Presses a control (a code of the UMC control table; any other asserts): u16 data, or a signed byte
// for the exposure steps. True when the camera answered OK.
bool mtpumc_control(mtpdevice_t& device, uint16_t control, int32_t value);
bool mtpumc_set_operating_mode(mtpdevice_t& device, uint8_t mode);
bool mtpumc_is_manual_focus(mtpdevice_t& device);

// --- Device hooks ----------------------------------------------------------------------------------
bool mtpumc_reset_state(mtpdevice_t& device);
bool mtpumc_connect(mtpdevice_t& device);
void mtpumc_disconnect(mtpdevice_t& device);
void mtpumc_poll(mtpdevice_t& device);
bool mtpumc_mark_descriptor_fresh(mtpdevice_t& device, mtppropertyinfo_t& property);
bool mtpumc_mark_value_fresh(mtpdevice_t& device, mtppropertyinfo_t& property);
bool mtpumc_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property, const mtpvalue_t& value);
bool mtpumc_capture(mtpdevice_t& device);
bool mtpumc_autofocus(mtpdevice_t& device);
bool mtpumc_start_bulb(mtpdevice_t& device);
bool mtpumc_stop_bulb(mtpdevice_t& device);
void mtpumc_update_power(mtpdevice_t& device);
bool mtpumc_read_datetime(mtpdevice_t& device);
bool mtpumc_write_datetime(mtpdevice_t& device, int64_t offset, TimeUnit unit);
bool mtpumc_enable_video(mtpdevice_t& device, bool on);
void mtpumc_update_video(mtpdevice_t& device);
bool mtpumc_liveview_focus(mtpdevice_t& device, uint8_t step);
bool mtpumc_powerzoom_position(mtpdevice_t& device, int32_t target);
bool mtpumc_powerzoom_direction(mtpdevice_t& device, uint8_t step);
bool mtpumc_powerzoom_stop(mtpdevice_t& device);
void mtpumc_powerzoom_release(mtpdevice_t& device);
void mtpumc_powerzoom_step(mtpdevice_t& device);

// --- Camera-property bindings ----------------------------------------------------------------------
// Binds the fifteen camera properties (the standard ones, then the UMC overrides), each with the UMC
// value formatter.
void mtpumc_bind_properties(mtpdevice_t& device);
// Steps an exposure property through the camera's own dial: n steps as one signed byte.
bool mtpumc_increment_by_control(mtpdevice_t& device, mtpcameraproperty_t& binding, int32_t steps);
