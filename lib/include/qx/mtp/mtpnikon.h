// The Nikon protocol: standard PTP for properties plus Nikon's application mode, event list,
// captures into the camera's memory or onto the card, the device-ready check that tells when the
// camera has finished an operation, and the Nikon value texts. The hooks keep their state in the
// device's nikon block.
#pragma once

#include "qx/mtp/mtp_cameraproperty.h"
#include "qx/mtp/mtp_dataset.h"

struct mtpdevice_t;

// Fills the hook table for a Nikon camera and binds its camera properties; mtpnikon_register installs
// it for the Nikon protocol.
void mtpnikon_setup(mtpdevice_t& device);
void mtpnikon_register();

bool mtpnikon_prepare(mtpdevice_t& device);
bool mtpnikon_connect(mtpdevice_t& device);
void mtpnikon_disconnect(mtpdevice_t& device);
void mtpnikon_set_app_mode(mtpdevice_t& device, bool on);
// True when the camera reports it is ready; completes or fails pending work by the answer.
bool mtpnikon_check_ready(mtpdevice_t& device);
void mtpnikon_poll(mtpdevice_t& device);
void mtpnikon_handle_event(mtpdevice_t& device, uint16_t code, uint32_t param);
bool mtpnikon_capture_media(mtpdevice_t& device);
bool mtpnikon_capture_sdram(mtpdevice_t& device);
bool mtpnikon_start_bulb(mtpdevice_t& device);
bool mtpnikon_stop_bulb(mtpdevice_t& device);
bool mtpnikon_autofocus(mtpdevice_t& device);
void mtpnikon_acknowledge_object(mtpdevice_t& device, uint32_t handle, bool in_memory, bool downloaded);
void mtpnikon_update_power(mtpdevice_t& device);
bool mtpnikon_record_error(mtpdevice_t& device, uint16_t op_code, uint16_t response);
bool mtpnikon_query_storage_ids(mtpdevice_t& device, array_t<uint32_t>& ids);
bool mtpnikon_format_cards(mtpdevice_t& device);
void mtpnikon_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code);

// --- Live view and movies ---------------------------------------------------------------------------
bool mtpnikon_enable_liveview(mtpdevice_t& device, bool on);
void mtpnikon_update_liveview(mtpdevice_t& device);
void mtpnikon_download_liveview(mtpdevice_t& device);
// Takes one Nikon_GetLiveViewImage answer: checks (or searches) the frame's offset, reads the
// information block when all of it lies inside the data, and stores the frame as the live-view image.
void mtpnikon_store_liveview_frame(mtpdevice_t& device, const uint8_t* data, uint64_t num_bytes);
bool mtpnikon_enable_zoom_area(mtpdevice_t& device, bool on);
bool mtpnikon_enable_zoom_ratio(mtpdevice_t& device, bool on);
// x and y move the zoomed area's centre (or, unzoomed, the AF area's) by that many image pixels.
bool mtpnikon_set_liveview_position(mtpdevice_t& device, int32_t x, int32_t y);
bool mtpnikon_liveview_focus(mtpdevice_t& device, uint8_t step);
bool mtpnikon_enable_exposure_preview(mtpdevice_t& device, bool on);
bool mtpnikon_enable_video(mtpdevice_t& device, bool on);
void mtpnikon_update_video(mtpdevice_t& device);

bool mtpnikon_refresh_storage(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpnikon_apply_storage(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
bool mtpnikon_refresh_shutter(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpnikon_refresh_focus_mode(mtpdevice_t& device, mtpcameraproperty_t& binding);
