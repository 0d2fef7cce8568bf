// The Canon EOS protocol: remote and event mode, the camera's event list (Canon_GetEvent) as the
// source of property descriptors, values, new objects and transfer requests, properties written with
// Canon_SetDevicePropValueEx, the remote-release captures, bulb, shutter button and autofocus, the
// capture destination, in-memory downloads in 1 MiB chunks, live view with zoom, lens drive and
// depth-of-field preview, and movie recording. The hooks keep their state in the device's canon block.
//
// Outside bytes: the event list and the viewfinder data come from the camera. Each is a sequence of
// records "u32 size (header included), u32 code or type, body"; the walkers check every size against
// the bytes left before a record is dispatched, and every record body is read through the container
// readers, which fail at the record's end instead of reading past it. Counts the camera sends (allowed
// values, custom functions, focus points) are checked against the bytes left before anything is
// reserved.
#pragma once

#include "qx/mtp/mtp_cameraproperty.h"
#include "qx/mtp/mtp_dataset.h"

struct mtpdevice_t;
struct mtpobject_t;

// Fills the hook table for a Canon camera and binds its camera properties; mtpcanon_register installs
// it for the Canon protocol.
void mtpcanon_setup(mtpdevice_t& device);
void mtpcanon_register();
void mtpcanon_merge_device_info_ex(mtpdevice_t& device);

// --- Session, properties, capture --------------------------------------------------------------------
bool mtpcanon_prepare(mtpdevice_t& device);
bool mtpcanon_connect(mtpdevice_t& device);
void mtpcanon_disconnect(mtpdevice_t& device);
void mtpcanon_poll(mtpdevice_t& device);
bool mtpcanon_read_devicepropdesc(mtpdevice_t& device, mtppropertyinfo_t& property);
bool mtpcanon_read_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property);
bool mtpcanon_write_devicepropvalue(mtpdevice_t& device, mtppropertyinfo_t& property, const mtpvalue_t& value);
bool mtpcanon_capture(mtpdevice_t& device);
bool mtpcanon_capture_release(mtpdevice_t& device);
bool mtpcanon_start_bulb(mtpdevice_t& device);
bool mtpcanon_stop_bulb(mtpdevice_t& device);
void mtpcanon_drive_timer_override(mtpdevice_t& device, bool on);
bool mtpcanon_set_shutter_button(mtpdevice_t& device, uint8_t state);
bool mtpcanon_is_manual_focus(mtpdevice_t& device);
bool mtpcanon_autofocus(mtpdevice_t& device);
bool mtpcanon_autofocus_halfpress(mtpdevice_t& device);
// Ends a running autofocus: the command that releases it, then the engine's completion.
void mtpcanon_end_autofocus(mtpdevice_t& device, bool focused);
void mtpcanon_update_power(mtpdevice_t& device);
bool mtpcanon_read_utc_time(mtpdevice_t& device);
bool mtpcanon_write_utc_time(mtpdevice_t& device, int64_t offset, TimeUnit unit);
bool mtpcanon_read_camera_time(mtpdevice_t& device);
bool mtpcanon_write_camera_time(mtpdevice_t& device, int64_t offset, TimeUnit unit);
bool mtpcanon_refresh_destination(mtpdevice_t& device, mtpcameraproperty_t& binding);
bool mtpcanon_apply_destination(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index);
void mtpcanon_announce_capacity(mtpdevice_t& device);
bool mtpcanon_download_memory(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer);
bool mtpcanon_download_file(mtpdevice_t& device, mtpobject_t& object);
void mtpcanon_acknowledge_object(mtpdevice_t& device, uint32_t handle, bool in_memory, bool downloaded);
void mtpcanon_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code);
bool mtpcanon_record_error(mtpdevice_t& device, uint16_t op_code, uint16_t response);

// --- Event records ---------------------------------------------------------------------------------
// One Canon_GetEvent pass: deferred objects first (outside the setup phase), then every record.
void mtpcanon_get_event(mtpdevice_t& device);
// Walks a record list already in the device's event buffer.
void mtpcanon_parse_events(mtpdevice_t& device);
void mtpcanon_event_object_added(mtpdevice_t& device, uint16_t code, const mtpbuffer_t& buffer, uint64_t pos);
void mtpcanon_event_transfer_request(mtpdevice_t& device, uint16_t code, const mtpbuffer_t& buffer, uint64_t pos);
void mtpcanon_event_prop_value(mtpdevice_t& device, uint16_t code, const mtpbuffer_t& buffer, uint64_t pos);
void mtpcanon_event_avail_list(mtpdevice_t& device, uint16_t code, const mtpbuffer_t& buffer, uint64_t pos);
void mtpcanon_event_camera_status(mtpdevice_t& device, uint16_t code, const mtpbuffer_t& buffer, uint64_t pos);
// Image-format value (UINT64): byte 0 count, bytes 1-2 kinds, 3-4 sizes, 5-6 compressions.
bool mtpcanon_read_image_format(const mtpbuffer_t& buffer, uint64_t& pos, mtpvalue_t& value);
bool mtpcanon_write_image_format(mtpbuffer_t& buffer, const mtpvalue_t& value);
bool mtpcanon_read_focusinfo(const mtpbuffer_t& buffer, uint64_t& pos, mtpvalue_t& value);
bool mtpcanon_read_custom_functions(mtpdevice_t& device, const mtpbuffer_t& buffer, uint64_t& pos);
// A NUL-terminated 8-bit text; printable ASCII is kept.
bool mtpcanon_read_string(const mtpbuffer_t& buffer, uint64_t& pos, string_t& text);
void mtpcanon_image_format_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code);
// The enumeration repairs every descriptor built from events goes through.
void mtpcanon_fix_form(mtpdevice_t& device, mtppropertyinfo_t& property);

// --- Live view and video ---------------------------------------------------------------------------
bool mtpcanon_enable_liveview(mtpdevice_t& device, bool on);
void mtpcanon_update_liveview(mtpdevice_t& device);
void mtpcanon_download_liveview(mtpdevice_t& device);
// Parses viewfinder records from position 0 of the buffer into the camera's live-view state.
void mtpcanon_parse_viewfinder(mtpdevice_t& device, const mtpbuffer_t& buffer);
bool mtpcanon_enable_liveview_zoom(mtpdevice_t& device, bool on);
bool mtpcanon_set_liveview_position(mtpdevice_t& device, int32_t x, int32_t y);
bool mtpcanon_liveview_focus(mtpdevice_t& device, uint8_t step);
bool mtpcanon_enable_liveview_dof(mtpdevice_t& device, bool on);
bool mtpcanon_enable_video(mtpdevice_t& device, bool on);
void mtpcanon_update_video(mtpdevice_t& device);
