// Nikon hooks: set-up with the per-model live-view parameters, application mode, the device-ready
// check, the event list, captures into the camera's memory or onto the card, bulb, autofocus, power,
// the storage destination, formatting and the Nikon value texts.
#include "qx/mtp/mtpnikon.h"

#include "mtpnikon_internal.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpgeneric.h"
#include "qx/mtp/mtpnames.h"
#include "qx/mtp/mtpspec_model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <regex>
#include <string>

using namespace nikon;

namespace {

// The name comes from the table of identified models, not from the text the camera reports, so the
// lists below can use short fixed names.
const char* model_name(const mtpdevice_t& device)
{
    return string_cstr(mtpspec_model_name(device.model));
}

// Compares whole names, so "D3" does not also match "D3x" or "D300".
bool model_in(const mtpdevice_t& device, std::initializer_list<const char*> names)
{
    const char* model = model_name(device);
    for (const char* name : names)
        if (strcmp(model, name) == 0)
            return true;
    return false;
}

// One row holds the live-view layout shared by several models. mtpnikon_prepare copies it into the
// device state, and models without a row get the defaults there.
struct liveviewparams_t {
    std::initializer_list<const char*> models;
    int32_t offset, info_offset, size, zoom;
    // When not zero, this handle replaces the one the camera sends with its in-memory photo event;
    // see mtpnikon_handle_event.
    uint32_t sdram_handle;
};

// Each model stands in one row only. mtpnikon_prepare keeps the last match, so a name entered
// twice would silently take the later row.
const liveviewparams_t LIVEVIEW_PARAMS[] = {
    {{"D3", "D3x", "D300", "D300s", "D700"}, 64, 0, 2, 5, 0},
    {{"D3s", "D90", "D5000"}, 128, 0, 2, 5, 0},
    {{"D4", "D800", "D800E"}, 384, 0, 2, 4, 0},
    {{"D4s", "D600", "D610", "D750", "D810", "D810A", "D7100", "D7200"}, 384, 8, 2, 6, 0},
    {{"D5", "D500", "D850", "D7500"}, 384, 8, 3, 6, 0},
    {{"D5100", "D7000"}, 384, 0, 2, 5, 0},
    {{"D5200", "D5300", "D5500", "D5600"}, 384, 8, 2, 5, 0},
    {{"Df"}, 384, 8, 2, 3, 0},
    {{"Z 5"}, 384, 8, 3, 720, 0},
    {{"D3000", "D3100"}, 384, 0, 2, 1024, 0},
    {{"D3200", "D3300", "D3400", "D3500"}, 384, 8, 2, 1024, 0},
    {{"D40", "D60", "D80", "D200"}, 384, 0, 2, 1024, 0xFFFF0001},
};

// The memory-mode test of the event hook: new photos arrive as in-memory objects.
bool memory_mode(const mtpdevice_t& device)
{
    // A negative override means none is active. Mode 0 stores on the card, and mode 3 is the
    // starting value mtpnikon_connect sets before the camera has reported one; neither counts as
    // memory mode.
    return device.nikon.destination_override < 0 &&
           (device.nikon.storage_mode == 1 || device.nikon.storage_mode == 2);
}

// Adds the vendor's own property codes to the list from DeviceInfo. mtpnikon_setup has to call
// this before its property checks, or hooks and bindings for those properties would not be
// installed.
void append_vendor_properties(mtpdevice_t& device)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    uint64_t pos = 0;
    if (has_op(device, OP_Nikon_GetVendorPropCodes)) {
        array_t<uint16_t> codes;
        array_init(codes);
        // A failed request or a short answer adds nothing and leaves the standard list in place.
        if (mtpdevice_read(device, buffer, OP_Nikon_GetVendorPropCodes, mtpparams_t{}) &&
            mtpbuffer_read_u16_array(buffer, pos, codes))
            for (uint64_t i = 0; i < array_size(codes); ++i)
                array_push(device.deviceinfo.supported_properties, *array_get(codes, i));
        array_free(codes);
    } else if (has_op(device, OP_Nikon_GetVendorCodes)) {
        // This operation answers with 32-bit codes, of which the low 16 bits are kept: 0x0000D1A2
        // is added as 0xD1A2. It is asked only when the camera lacks the 16-bit variant.
        array_t<uint32_t> codes;
        array_init(codes);
        if (mtpdevice_read(device, buffer, OP_Nikon_GetVendorCodes, mtpparams_make({13})) &&
            mtpbuffer_read_u32_array(buffer, pos, codes))
            for (uint64_t i = 0; i < array_size(codes); ++i)
                array_push(device.deviceinfo.supported_properties, uint16_t(*array_get(codes, i) & 0xFFFF));
        array_free(codes);
    }
}

// Does nothing when the camera does not list the property, so the binding made earlier in
// mtpnikon_setup stays in force.
void bind(mtpdevice_t& device, CameraPropertyType type, uint16_t code, mtpbinding_refresh_t refresh,
          mtpbinding_apply_index_t apply)
{
    if (has_prop(device, code))
        mtpgeneric_bind_vendor(device.camera_properties[type], code, 0x5000, refresh, apply, mtpnikon_compute_str);
}

}  // namespace

// --- Set-up ----------------------------------------------------------------------------------------

void mtpnikon_setup(mtpdevice_t& obj)
{
    qx_ASSERT(obj.protocol == MTPPROTOCOL_Nikon);
    mtphooks_t& hooks = obj.hooks;
    // The generic hooks come first and the Nikon ones replace them one by one. Whatever is not
    // replaced below keeps its generic behaviour.
    mtpgeneric_hooks(hooks);
    hooks.setup = mtpnikon_prepare;
    hooks.connect = mtpnikon_connect;
    hooks.disconnect = mtpnikon_disconnect;
    hooks.handle_event = mtpnikon_handle_event;
    hooks.acknowledge_object = mtpnikon_acknowledge_object;
    hooks.format_cards = mtpnikon_format_cards;
    hooks.compute_str = mtpnikon_compute_str;
    hooks.record_error = mtpnikon_record_error;

    // All properties get their ordinary binding before the vendor ones are laid over them further
    // down; in the opposite order this loop would undo those.
    for (mtpcameraproperty_t& binding : obj.camera_properties)
        mtpcameraproperty_bind(binding, obj);
    obj.camera_properties[CAMERAPROPERTYTYPE_DriveMode].compute_str = mtpnikon_compute_str;

    mtpdeviceinfo_t& info = obj.deviceinfo;
    if (has_op(obj, OP_GetPartialObject))
        hooks.download_file = mtpgeneric_download_file;
    // Has to precede every check for a vendor property below.
    append_vendor_properties(obj);
    // The override must come before the capture hook is chosen, so that a D3x falls through to the
    // next capture variant.
    if (model_in(obj, {"D3x"}))
        mtpdeviceinfo_override_operation(info, obj.protocol, OP_Nikon_InitiateCaptureRecInMedia, false);
    // The list goes by the identified model, the pattern by the text the camera sent. The pattern
    // has to match the whole text and wants three digits after "D3", so a "D3600" without its own
    // entry is covered while "D300" is not.
    const bool d3000 = model_in(obj, {"D3000", "D3100", "D3200", "D3300", "D3400", "D3500"}) ||
                       std::regex_match(string_cstr(&info.model), std::regex("D3[0-9][0-9][0-9]"));
    if (d3000) {
        // These operations are marked as supported even if the camera does not list them. The
        // live-view and focus hooks below are installed on the strength of these marks, so this
        // step has to come first.
        for (uint16_t op : {OP_Nikon_GetLiveViewImage, OP_Nikon_StartLiveView, OP_Nikon_EndLiveView, OP_Nikon_MfDrive})
            mtpdeviceinfo_override_operation(info, obj.protocol, op, true);
        mtpdeviceinfo_override_property(info, obj.protocol, PROP_Nikon_LiveViewStatus, true);
    }

    if (has_op(obj, OP_Nikon_GetEvent))
        hooks.poll = mtpnikon_poll;
    // The operation that takes a storage target is preferred; the memory-only one is used when the
    // first is absent. With neither, the generic capture set-up stays.
    if (has_op(obj, OP_Nikon_InitiateCaptureRecInMedia))
        hooks.capture = mtpnikon_capture_media;
    else if (has_op(obj, OP_Nikon_InitiateCaptureRecInSdram))
        hooks.capture = mtpnikon_capture_sdram;
    // Bulb exposures need a way to end them, so both hooks are installed only together with the
    // terminate operation.
    if (has_op(obj, OP_Nikon_TerminateCapture)) {
        hooks.start_bulb = mtpnikon_start_bulb;
        hooks.stop_bulb = mtpnikon_stop_bulb;
    }
    if (has_op(obj, OP_Nikon_AfDrive))
        hooks.autofocus = mtpnikon_autofocus;
    // The external supply property tells battery from mains, so it takes precedence over the
    // generic reading of the battery level alone.
    if (has_prop(obj, PROP_Nikon_ExternalDCIN))
        hooks.update_power = mtpnikon_update_power;
    else if (has_prop(obj, PROP_BatteryLevel))
        hooks.update_power = mtpgeneric_update_power;
    if (has_prop(obj, PROP_DateTime)) {
        hooks.read_datetime = mtpgeneric_read_datetime;
        hooks.write_datetime = mtpgeneric_write_datetime;
    }
    if (has_op(obj, OP_Nikon_GetLiveViewImage)) {
        hooks.enable_liveview = mtpnikon_enable_liveview;
        hooks.update_liveview = mtpnikon_update_liveview;
        hooks.download_liveview = mtpnikon_download_liveview;
    }
    // A camera that has both zoom properties is driven through the zoom area.
    if (has_prop(obj, PROP_Nikon_LiveViewZoomArea))
        hooks.enable_liveview_zoom = mtpnikon_enable_zoom_area;
    else if (has_prop(obj, PROP_Nikon_LiveViewImageZoomRatio))
        hooks.enable_liveview_zoom = mtpnikon_enable_zoom_ratio;
    if (has_op(obj, OP_Nikon_ChangeAfArea))
        hooks.set_liveview_position = mtpnikon_set_liveview_position;
    if (has_op(obj, OP_Nikon_MfDrive))
        hooks.liveview_focus = mtpnikon_liveview_focus;
    if (has_prop(obj, PROP_Nikon_LiveViewExposurePreview))
        hooks.enable_liveview_dof = mtpnikon_enable_exposure_preview;
    // Starting and updating belong together: when live view is not yet running, the movie is
    // started later from mtpnikon_check_ready.
    if (has_op(obj, OP_Nikon_StartMovieRecInCard)) {
        hooks.enable_video = mtpnikon_enable_video;
        hooks.update_video = mtpnikon_update_video;
    }
    if (has_op(obj, OP_Nikon_GetVendorStorageIDs))
        hooks.query_storage_ids = mtpnikon_query_storage_ids;

    // The Nikon bindings, each over the vendor's own property when the camera lists it.
    if (has_prop(obj, PROP_CompressionSetting) && has_prop(obj, PROP_ImageSize))
        obj.camera_properties[CAMERAPROPERTYTYPE_Quality].compute_str = mtpnikon_compute_str;
    // mtpnikon_connect and start_movie change the destination through this binding, so they depend
    // on it having been made here.
    bind(obj, CAMERAPROPERTYTYPE_Storage, PROP_Nikon_RecordingMedia, mtpnikon_refresh_storage,
         mtpnikon_apply_storage);
    bind(obj, CAMERAPROPERTYTYPE_ShutterSpeed, PROP_Nikon_ShutterSpeed, mtpnikon_refresh_shutter,
         mtpgeneric_apply_property);
    bind(obj, CAMERAPROPERTYTYPE_FocusMode, PROP_Nikon_AFModeSelect, mtpnikon_refresh_focus_mode,
         mtpgeneric_apply_property);
    bind(obj, CAMERAPROPERTYTYPE_ColourTemperature, PROP_Nikon_WbColorTemp, mtpgeneric_refresh_property,
         mtpgeneric_apply_property);
}

// Ties mtpnikon_setup to the Nikon protocol, so it has to run before a Nikon camera is set up.
void mtpnikon_register()
{
    mtpdevice_set_protocol_setup(MTPPROTOCOL_Nikon, mtpnikon_setup);
}

// Fills in the live-view values that depend on the model and cannot fail. A D850 gets offset 384,
// info offset 8, size 3 and zoom 6.
bool mtpnikon_prepare(mtpdevice_t& device)
{
    mtpnikonstate_t& nikon = device.nikon;
    // Stays null for a model without a row, which then gets 384, 8, 3, 1024 and no fixed handle.
    const liveviewparams_t* params = nullptr;
    for (const liveviewparams_t& row : LIVEVIEW_PARAMS)
        if (model_in(device, row.models))
            params = &row;
    nikon.liveview_offset = params ? params->offset : 384;
    nikon.liveview_info_offset = params ? params->info_offset : 8;
    nikon.liveview_size = params ? params->size : 3;
    nikon.zoom_value = params ? params->zoom : 1024;
    nikon.sdram_handle = params ? params->sdram_handle : 0;
    return true;
}

// --- Session ---------------------------------------------------------------------------------------

void mtpnikon_set_app_mode(mtpdevice_t& device, bool on)
{
    const mtpdevice_t& obj = device;
    // The flag is up only during the write below, so a nested call from inside that write would
    // trip this.
    qx_ASSERT(obj.nikon.in_appmode == false);
    mtpnikonstate_t& nikon = device.nikon;
    if (!has_prop(device, PROP_Nikon_ApplicationMode))
        return;
    const mtppropertyinfo_t* mode = mtpdevice_read_property(device, PROP_Nikon_ApplicationMode, true);
    if (!mode)
        return;
    // The wanted value takes the property's own datatype, because mtpvalue_array_find matches only
    // values of the exact element type.
    qx::MtpValue wanted;
    mtpvalue_set_type(wanted, mode->datatype);
    mtpvalue_set_s64(wanted, on ? 1 : 0);
    uint64_t index = 0;
    // The write goes by position in the property's list of values, so a mode the camera does not
    // offer is logged and not sent.
    if (!mtpvalue_array_find(mode->dataset.values, wanted, &index)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to enable Nikon device ApplicationMode",
                   device_name(device));
        return;
    }
    // Raised just around the write so that mtpnikon_record_error can tell this refusal from real
    // errors. Left standing, it would hide later failures of other property writes.
    nikon.in_appmode = true;
    const bool ok = mtpdevice_write_property_index(device, PROP_Nikon_ApplicationMode, index);
    nikon.in_appmode = false;
    if (ok)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Nikon device ApplicationMode: %s", device_name(device),
                   on ? "enabled" : "disabled");
    else
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to enable Nikon device ApplicationMode",
                   device_name(device));
}

bool mtpnikon_connect(mtpdevice_t& device)
{
    mtpnikonstate_t& nikon = device.nikon;
    // Clears what an earlier session may have left. Storage mode 3 lies outside the 0 to 2 a
    // camera can report, so memory_mode stays false until the real value is read, and starting
    // from OK makes the first different device state show up in the log.
    nikon.movie_started_liveview = false;
    nikon.storage_locked = false;
    nikon.destination_override = -1;
    nikon.storage_mode = 3;
    nikon.device_state = MTPRESPONSE_OK;

    if (has_op(device, OP_Nikon_ChangeCameraMode))
        mtpdevice_execute(device, OP_Nikon_ChangeCameraMode, mtpparams_make({0}));
    // Comes before the storage destination is chosen; mtpnikon_disconnect switches the mode off
    // again.
    mtpnikon_set_app_mode(device, true);
    if (has_prop(device, PROP_Nikon_USBSpeed)) {
        if (const mtppropertyinfo_t* speed = mtpdevice_read_property(device, PROP_Nikon_USBSpeed, true)) {
            string_t text;
            string_init(&text);
            mtpnikon_compute_str(device, text, speed->current_value, PROP_Nikon_USBSpeed);
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Nikon USB speed: %u - %s", device_name(device),
                       mtpvalue_as_u32(speed->current_value), string_cstr(&text));
            string_free(&text);
        }
    }
    if (has_prop(device, PROP_Nikon_RecordingMedia)) {
        mtpcameraproperty_t& storage = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
        // Refreshing first fills the table that maps destinations to the camera's values, which
        // the apply step needs to find the value to write.
        if (storage.refresh)
            storage.refresh(device, storage);
        // New photos go into the camera's memory, from where they are downloaded.
        apply_storage_index(device, STORAGETARGET_Disk);
    }
    // Sent after the destination has been set.
    if (has_op(device, OP_Nikon_DeleteImagesInSdram))
        mtpdevice_execute(device, OP_Nikon_DeleteImagesInSdram, mtpparams_make({0}));
    // Refusals of the steps above are not passed on: the connection counts as made even if the
    // camera rejects one of them.
    return true;
}

void mtpnikon_disconnect(mtpdevice_t& device)
{
    mtpnikon_set_app_mode(device, false);
}

namespace nikon {

// Takes the same path as any other change of the storage property, so the override and the binding
// stay in step. Returns false when the property has no binding that can be applied.
bool apply_storage_index(mtpdevice_t& device, uint64_t index)
{
    mtpcameraproperty_t& binding = device.camera_properties[CAMERAPROPERTYTYPE_Storage];
    return binding.apply_index && binding.apply_index(device, binding, index);
}

// Lowering the flag alone would not show: mtpnikon_refresh_storage works out whether the property
// is writeable only when its value version has moved, so the property is invalidated too.
void unlock_storage(mtpdevice_t& device)
{
    if (device.nikon.storage_locked) {
        device.nikon.storage_locked = false;
        mtpdevice_invalidate_property(device, PROP_Nikon_RecordingMedia);
    }
}

// Movies record onto the card; a request that had to switch live view on first starts here once the
// camera is ready.
void start_movie(mtpdevice_t& device)
{
    mtpnikonstate_t& nikon = device.nikon;
    // Locked before the destination changes, so that a refresh caused by that change already shows
    // the storage as read-only for the time of the recording.
    nikon.storage_locked = true;
    apply_storage_index(device, STORAGETARGET_Card);
    const bool started = mtpdevice_execute(device, OP_Nikon_StartMovieRecInCard, mtpparams_t{});
    // Without a running movie there is no reason to hold the destination, so the lock is lifted at
    // once.
    if (!started)
        unlock_storage(device);
    // Reported in both cases, because the request is still pending and has to be closed.
    mtpdevice_video_done(device, started, started);
}

}  // namespace nikon

// Asks the camera whether it is ready and, as a side effect, settles requests waiting for that
// answer. Returns true only when the camera answers OK.
bool mtpnikon_check_ready(mtpdevice_t& device)
{
    mtpnikonstate_t& nikon = device.nikon;
    // Without a transport callback the code stays OK and the device counts as ready.
    uint16_t code = MTPRESPONSE_OK;
    if (device.execute) {
        // Sent straight to the transport: the camera answers busy many times a second while it works,
        // which is neither worth a log line nor an error.
        mtpparams_t params{}, response{};
        uint32_t transaction = 0;
        code = device.execute(device.protocol, OP_Nikon_DeviceReady, &params, &response, &transaction, device.userctx);
    }
    // Logs a change of state only, so a camera that stays busy through many polls produces one
    // line.
    if (code != nikon.device_state) {
        nikon.device_state = code;
        mtpcodetext_t scratch;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Nikon device state: %s", device_name(device),
                   mtpspec_code_text(mtpspec_response_name(device.protocol, code), code, &scratch));
    }
    camera_t& camera = device.camera;
    switch (code) {
    case MTPRESPONSE_OK:
        // Being ready again means the focus drive has ended, which is taken as success. A pending
        // capture is not closed here; its success is reported by the events in
        // mtpnikon_handle_event.
        if (camera.autofocus.is_pending)
            mtpdevice_autofocus_done(device, true);
        // The movie request had to switch live view on first and is carried out now that the
        // camera has finished doing so.
        if (nikon.movie_started_liveview && camera.video.is_pending)
            start_movie(device);
        return true;
    // Still working: pending requests stay open and are looked at again on the next call.
    case MTPRESPONSE_DeviceBusy:
        return false;
    // Normal while an exposure is running. With neither a bulb nor a capture request pending, the
    // camera is exposing without anyone waiting for it, so the exposure is ended.
    case RC_Nikon_Bulb_Release_Busy:
        if (!camera.bulb.is_pending && !camera.capture.is_pending) {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] inconsitent bulb mode detected", device_name(device));
            if (device.hooks.stop_bulb)
                device.hooks.stop_bulb(device);
        }
        return false;
    // Any other answer is a failure of whatever was under way, so the pending requests are closed
    // as failed and do not wait for an event that may not come.
    default:
        if (camera.capture.is_pending)
            mtpdevice_capture_done(device, false);
        if (camera.autofocus.is_pending)
            mtpdevice_autofocus_done(device, false);
        if (camera.video.is_pending)
            mtpdevice_video_done(device, false, false);
        return false;
    }
}

// --- Events and capture ----------------------------------------------------------------------------

void mtpnikon_poll(mtpdevice_t& device)
{
    // The event list is the camera's word on what happened; the interrupt events only repeat it.
    if (device.pop_event) {
        // Empties the queue of interrupt events; handling them as well as the list read below
        // would process the same happening twice.
        mtpevent_t dropped{};
        while (device.pop_event(&dropped, device.userctx)) {
        }
    }
    // The result is ignored on purpose of the flow here: the call settles pending requests, and
    // the event list is read even while the camera is busy.
    mtpnikon_check_ready(device);
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, OP_Nikon_GetEvent, mtpparams_t{}))
        return;
    uint64_t pos = 0;
    uint16_t count = 0;
    if (!mtpbuffer_read_u16(buffer, pos, count))
        return;
    // The answer is a two-byte count followed by six bytes per event, a 16-bit code and a 32-bit
    // parameter. A 20-byte answer holds (20 - 2) / 6 = 3 events. The count was read successfully,
    // so the subtraction cannot go below zero.
    const uint64_t fits = (mtpbuffer_num_bytes(buffer) - 2) / 6;
    if (count != fits)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Nikon event size mismatch: %u (expected %u)",
                   device_name(device), unsigned(count), unsigned(fits));
    // The smaller number wins: a count that is too high does not read past the data, and extra
    // bytes after the counted events are ignored.
    const uint64_t n = std::min<uint64_t>(count, fits);
    for (uint64_t i = 0; i < n; ++i) {
        uint16_t code = 0;
        uint32_t param = 0;
        if (!mtpbuffer_read_u16(buffer, pos, code) || !mtpbuffer_read_u32(buffer, pos, param))
            break;
        mtpdevice_handle_event(device, code, mtpparams_make({param}));
    }
}

// Sorts photo events by where the photo went. Card events count outside memory mode, while the
// Sdram events are handled in any mode.
void mtpnikon_handle_event(mtpdevice_t& device, uint16_t code, uint32_t param)
{
    switch (code) {
    case EV_ObjectAdded:
        // In memory mode the photo is announced by the Sdram event below, so the card event is
        // passed over.
        if (!memory_mode(device))
            mtpdevice_handle_object_added(device, param, false);
        return;
    case EV_CaptureComplete:
        // For the same reason the end of a capture is taken from the Sdram variant in memory mode.
        // The pending check keeps a shot released on the camera itself from closing a request
        // nobody made.
        if (!memory_mode(device) && device.camera.capture.is_pending)
            mtpdevice_capture_done(device, true);
        return;
    case EV_Nikon_ObjectAddedInSdram:
        // Models with a fixed handle, such as the D40 with 0xFFFF0001, use it in place of the
        // event's parameter.
        mtpdevice_handle_object_added(device, device.nikon.sdram_handle != 0 ? device.nikon.sdram_handle : param, true);
        return;
    case EV_Nikon_CaptureCompleteRecInSdram:
        if (device.camera.capture.is_pending)
            mtpdevice_capture_done(device, true);
        return;
    default:
        return;
    }
}

// Applies the latched settings before releasing, so they take effect for this photo. The current
// storage mode goes along as the second parameter and tells the camera where to put it.
bool mtpnikon_capture_media(mtpdevice_t& device)
{
    mtpdevice_apply_latch(device);
    return mtpdevice_execute(device, OP_Nikon_InitiateCaptureRecInMedia,
                             mtpparams_make({0xFFFFFFFF, device.nikon.storage_mode}));
}

// Used when the camera has no operation with a selectable target. Only mode 1 calls the memory
// capture; in every other mode the standard capture is sent and the camera's own storage setting
// decides.
bool mtpnikon_capture_sdram(mtpdevice_t& device)
{
    mtpdevice_apply_latch(device);
    if (device.nikon.storage_mode == 1)
        return mtpdevice_execute(device, OP_Nikon_InitiateCaptureRecInSdram, mtpparams_make({0xFFFFFFFF}));
    return mtpdevice_execute(device, OP_InitiateCapture, mtpparams_make({0, 0}));
}

// A bulb exposure begins as an ordinary capture through whichever hook mtpnikon_setup chose, and
// lasts until mtpnikon_stop_bulb. Without a capture hook it fails.
bool mtpnikon_start_bulb(mtpdevice_t& device)
{
    return device.hooks.capture && device.hooks.capture(device);
}

// Also called by mtpnikon_check_ready when the camera reports a bulb exposure that nobody
// requested.
bool mtpnikon_stop_bulb(mtpdevice_t& device)
{
    return mtpdevice_execute(device, OP_Nikon_TerminateCapture, mtpparams_make({0, 0}));
}

// Only starts the focus drive; mtpnikon_check_ready reports the outcome once the camera stops
// being busy.
bool mtpnikon_autofocus(mtpdevice_t& device)
{
    return mtpdevice_execute(device, OP_Nikon_AfDrive, mtpparams_t{});
}

// A photo in the camera's memory that was not downloaded is deleted there to give the space back.
// Photos on the card are left alone.
void mtpnikon_acknowledge_object(mtpdevice_t& device, uint32_t handle, bool in_memory, bool downloaded)
{
    if (in_memory && !downloaded && has_op(device, OP_Nikon_DeleteImagesInSdram))
        mtpdevice_execute(device, OP_Nikon_DeleteImagesInSdram, mtpparams_make({handle}));
}

// --- Power, errors, storage ------------------------------------------------------------------------

void mtpnikon_update_power(mtpdevice_t& device)
{
    const mtppropertyinfo_t* battery = mtpdevice_read_property(device, PROP_BatteryLevel, false);
    const mtppropertyinfo_t* dcin = mtpdevice_read_property(device, PROP_Nikon_ExternalDCIN, false);
    // Both readings are needed: the level alone does not tell whether the camera runs from its
    // battery, so a missing one makes the whole state unknown.
    if (!battery || !dcin) {
        mtpdevice_set_power(device, POWERSOURCE_Unknown, 0);
        return;
    }
    // Only the low byte is the level, so 0x0164 gives 0x64, which is 100.
    const int32_t level = int32_t(mtpvalue_as_u32(battery->current_value) & 0xFF);
    mtpdevice_set_power(device, mtpvalue_as_u32(dcin->current_value) == 0 ? POWERSOURCE_Battery : POWERSOURCE_AC,
                        level);
}

bool mtpnikon_record_error(mtpdevice_t& device, uint16_t op_code, uint16_t response)
{
    // Cameras that are busy switching into application mode refuse the write; that is expected.
    if (device.nikon.in_appmode && op_code == OP_SetDevicePropValue && response == MTPRESPONSE_GeneralError)
        return false;
    // Any other error takes the generic path, as does the same refusal when no application mode
    // write is under way.
    return mtpgeneric_record_error(device, op_code, response);
}

bool mtpnikon_query_storage_ids(mtpdevice_t& device, array_t<uint32_t>& ids)
{
    return mtpgeneric_read_storage_ids(device, OP_Nikon_GetVendorStorageIDs, ids);
}

// Formats the cards with the camera taken out of application mode, then puts mode and destination
// back. Having no card is not an error and returns true.
bool mtpnikon_format_cards(mtpdevice_t& device)
{
    if (!device.hooks.query_storage_ids)
        return false;
    array_t<uint32_t> ids;
    array_init(ids);
    if (!device.hooks.query_storage_ids(device, ids)) {
        array_free(ids);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to query memory cards for camera",
                   device_name(device));
        return false;
    }
    // The low 16 bits of a PTP storage ID name the store within a slot and are 0 when the slot is
    // empty: 0x00010001 is a card, 0x00010000 a slot without one.
    bool any = false;
    for (uint64_t i = 0; i < array_size(ids); ++i)
        any = any || (*array_get(ids, i) & 0xFFFF) != 0;
    if (!any) {
        array_free(ids);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] skipping formatting, no cards detected", device_name(device));
        return true;
    }
    // Saved before the switch to the card, since refreshing the storage property overwrites
    // storage_mode.
    const uint8_t saved_mode = device.nikon.storage_mode;
    apply_storage_index(device, STORAGETARGET_Card);
    mtpnikon_set_app_mode(device, false);
    bool ok = true;
    // Stops at the first card that fails, but the steps after the loop still run, so the camera
    // does not stay outside application mode.
    for (uint64_t i = 0; i < array_size(ids) && ok; ++i)
        ok = mtpgeneric_format_card(device, *array_get(ids, i));
    array_free(ids);
    mtpnikon_set_app_mode(device, true);
    // The saved mode serves as an index because modes 0 to 2 and the entries of the storage list
    // are numbered alike.
    apply_storage_index(device, saved_mode);
    return ok;
}

// Keeps the storage list and its current entry up to date. Description and value have separate
// version stamps, so a new value alone does not rebuild the list.
bool mtpnikon_refresh_storage(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    mtppropertyinfo_t* property = mtpdevice_read_property(device, binding.code, false);
    if (!property)
        return false;
    mtpnikonstate_t& nikon = device.nikon;
    if (mtpversion_sync(binding.desc_stamp, property->desc_version)) {
        stringarray_t range;
        stringarray_init(range);
        array_t<int32_t> raw;
        array_init(raw);
        // Lists every destination whether or not the camera offers it. The -1 beside each stands
        // for "no camera value" until the loop below finds one.
        for (uint8_t t = STORAGETARGET_Card; t <= STORAGETARGET_JPEG; ++t) {
            stringarray_append(range, string_make_n(string_cstr(StorageTarget_to_string(StorageTarget(t))),
                                                    string_length(StorageTarget_to_string(StorageTarget(t)))));
            array_push(raw, int32_t(-1));
        }
        const uint64_t n = mtpvalue_array_size(property->dataset.values);
        for (uint64_t i = 0; i < n; ++i) {
            const int64_t v = mtpvalue_array_s64_at(property->dataset.values, i);
            // Stores the position in the camera's list under the mode's own number. For a camera
            // listing 1, 0 the result is raw[1] = 0 and raw[0] = 1, and the others keep -1. The
            // range check also keeps the write inside the array.
            if (v >= 0 && v <= 2)
                *array_at(raw, uint64_t(v)) = int32_t(i);
            else
                log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Nikon storage mode invalid: %d", device_name(device),
                           int(v));
        }
        mtpcameraproperty_set_range(binding, device, range, raw);
        stringarray_free(range);
        array_free(raw);
    }
    if (mtpversion_sync(binding.value_stamp, property->value_version)) {
        const int32_t v = mtpvalue_as_s32(property->current_value);
        // A value outside the known modes is logged and the previous mode stays in use, since it
        // steers both capture and event handling.
        if (v >= 0 && v <= 2)
            nikon.storage_mode = uint8_t(v);
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Nikon storage value invalid: %d", device_name(device), v);
        // An active override is what the user chose, so it is shown instead of the mode the camera
        // reports.
        const int32_t index = nikon.destination_override >= 0 ? nikon.destination_override : nikon.storage_mode;
        // Writeable only if the camera allows it and no movie holds the storage lock.
        mtpgeneric_show_destination(device, binding, index, property->getset != 0 && !nikon.storage_locked);
    }
    return true;
}

bool mtpnikon_apply_storage(mtpdevice_t& device, mtpcameraproperty_t& binding, uint64_t index)
{
    // The list index is turned into a position in the camera's own values. A negative result means
    // there is nothing to write, and the function then returns false.
    const int32_t raw = mtpgeneric_choose_destination(device, binding, index, device.nikon.destination_override);
    return raw >= 0 && mtpdevice_write_property_index(device, binding.code, uint64_t(raw));
}

bool mtpnikon_refresh_shutter(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    const bool ok = mtpgeneric_refresh_property(device, binding);
    // Works on the text the refresh has just set, so it must come second. mtpnikon_compute_str
    // produces "Bulb" for the raw value 0xFFFFFFFF.
    mtpdevice_set_bulb_enabled(device, strcasecmp(string_cstr(&binding.base->value), "Bulb") == 0);
    return ok;
}

bool mtpnikon_refresh_focus_mode(mtpdevice_t& device, mtpcameraproperty_t& binding)
{
    // The generic refresh comes first; what follows sets the current entry again with the right
    // writeable state.
    const bool ok = mtpgeneric_refresh_property(device, binding);
    const mtppropertyinfo_t* property = mtpdevice_read_property(device, PROP_Nikon_AFModeSelect, false);
    if (!property)
        return ok;
    // MF (fixed) is the lens switch: the camera cannot change it.
    const bool writeable = mtpvalue_as_s32(property->current_value) != 3;
    // The current mode has to be among the values the camera lists. If it is not, the shown value
    // is cleared and the refresh fails, so that no outdated mode remains on display.
    uint64_t index = 0;
    if (mtpvalue_array_find(property->dataset.values, property->current_value, &index) &&
        mtpcameraproperty_set_value_index(binding, device, index, writeable))
        return ok;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "%s] focusmode out of sync", device_name(device));
    mtpcameraproperty_clear_value(binding, device, writeable);
    return false;
}

// --- Value texts -----------------------------------------------------------------------------------

namespace {

// The raw compression value is the index into these lists, so their order must not change. The
// same number differs between generations: 4 is "RAW + JPEG Basic" here, "RAW" in the next list
// and "JPEG Fine" in the third.
const char* const QUALITY_OLD[] = {"JPEG Basic", "JPEG Normal", "JPEG Fine", "RAW", "RAW + JPEG Basic",
                                   "RAW + JPEG Normal", "RAW + JPEG Fine"};
const char* const QUALITY_TIFF[] = {"JPEG Basic", "JPEG Normal", "JPEG Fine", "TIFF", "RAW", "RAW + JPEG Basic",
                                    "RAW + JPEG Normal", "RAW + JPEG Fine"};
const char* const QUALITY_STAR[] = {"JPEG Basic",         "JPEG Basic *",          "JPEG Normal",
                                    "JPEG Normal *",      "JPEG Fine",             "JPEG Fine *",
                                    "TIFF",               "RAW",                   "RAW + JPEG Basic",
                                    "RAW + JPEG Basic *", "RAW + JPEG Normal",     "RAW + JPEG Normal *",
                                    "RAW + JPEG Fine",    "RAW + JPEG Fine *"};

const char* quality_name(const mtpdevice_t& device, int64_t v)
{
    // The list with the starred qualities is the default, so a model named in neither group below,
    // such as the D850 or the Z 5, uses it.
    const char* const* names = QUALITY_STAR;
    size_t n = std::size(QUALITY_STAR);
    if (model_in(device, {"D40", "D60", "D80", "D200"})) {
        names = QUALITY_OLD;
        n = std::size(QUALITY_OLD);
    } else if (model_in(device, {"D3", "D3s", "D3x", "D4", "D4s", "D90", "D300", "D300s", "D600", "D610", "D700",
                                 "D750", "D800", "D800E", "D810", "D810A", "D3000", "D3100", "D3200", "D3300",
                                 "D3400", "D3500", "D5000", "D5100", "D5200", "D5300", "D5500", "D5600", "D7000",
                                 "D7100", "D7200", "Df"})) {
        names = QUALITY_TIFF;
        n = std::size(QUALITY_TIFF);
    }
    // The lower bound is tested before the cast, as a negative value would turn into a huge index.
    return v >= 0 && uint64_t(v) < n ? names[v] : "unknown";
}

// Uses v as an index into names. Outside the list the fallback is shown if there is one, otherwise
// the plain number, so an unexpected value stays visible.
void named(string_t& text, int32_t v, std::initializer_list<const char*> names, const char* fallback = nullptr)
{
    if (v >= 0 && size_t(v) < names.size())
        string_set_cstr(&text, names.begin()[v]);
    else if (fallback)
        string_set_cstr(&text, fallback);
    else
        string_format(&text, "%d", v);
}

}  // namespace

// Turns a raw property value into display text. Codes without a case here, and values a case does
// not name, are left to the generic texts or shown as numbers.
void mtpnikon_compute_str(mtpdevice_t& device, string_t& text, const mtpvalue_t& value, uint16_t code)
{
    // Has to come before the conversion below, which asserts on strings.
    if (value.type == MTPDATATYPE_STR) {
        mtpgeneric_compute_str(device, text, value, code);
        return;
    }
    const int32_t v = mtpvalue_as_s32(value);
    switch (code) {
    case PROP_CompressionSetting:
        string_set_cstr(&text, quality_name(device, v));
        return;
    case PROP_StillCaptureMode:
        if (v == 0x811E)
            string_set_cstr(&text, "High Speed Frame Capture (C30)");
        else if (v == 0x813C)
            string_set_cstr(&text, "High Speed Frame Capture (C60)");
        else if (v == 0x8178)
            string_set_cstr(&text, "High Speed Frame Capture (C120)");
        else
            mtpgeneric_compute_str(device, text, value, code);
        return;
    case PROP_Nikon_WbColorTemp:
        string_format(&text, "%dK", v);
        return;
    case PROP_Nikon_AfAtLiveView:
        named(text, v, {"Face Detection AF", "Wide Area AF", "Normal Area AF", "Target Tracking AF"});
        return;
    case PROP_Nikon_ShutterSpeed: {
        const uint32_t u = mtpvalue_as_u32(value);
        // The upper half is the numerator and the lower half the denominator in seconds:
        // 0x0001007D is 1 and 125 and shows as "1/125", 0x001E0001 shows as "30".
        const uint32_t num = u >> 16, den = u & 0xFFFF;
        // The special values are tested before the fraction, because 0xFFFFFFFF would otherwise be
        // read as 65535/65535.
        if (u == 0xFFFFFFFF)
            string_set_cstr(&text, "Bulb");
        else if (u == 0xFFFFFFFE)
            string_set_cstr(&text, "Flash");
        else if (u == 0xFFFFFFFD)
            string_set_cstr(&text, "Time");
        else if (den == 1)
            string_format(&text, "%u", num);
        else if (num == 1)
            string_format(&text, "%u/%u", num, den);
        else if (den == 0 || num == 0)
            string_format(&text, "%u/%u", num, den);  // a value no camera sends; shown as it came
        else {
            // Odd fractions are reduced for display: 25/10 becomes "2.5", and 10/13 becomes
            // "1/1.3". Zero in either half was handled above, so neither division can hit it.
            const float q = float(num) / float(den);
            if (q >= 1.0f)
                string_format(&text, "%g", double(q));
            else
                string_format(&text, "1/%g", double(1.0f / q));
        }
        return;
    }
    case PROP_Nikon_ExternalDCIN:
        named(text, v, {"Not Connected", "Connected"});
        return;
    case PROP_Nikon_USBSpeed:
        named(text, v, {"Full Speed", "High Speed", "Super Speed"});
        return;
    case PROP_Nikon_AFModeSelect:
        // Index 3, "MF (fixed)", is the value mtpnikon_refresh_focus_mode treats as read-only, so
        // the two must stay in agreement.
        named(text, v, {"AF Single", "AF Continuous", "AF Auto", "MF (fixed)", "MF"}, "unknown");
        return;
    case PROP_Nikon_LiveViewStatus:
    case PROP_Nikon_CameraLiveViewStatus:
    case PROP_Nikon_ApplicationMode:
        named(text, v, {"disabled", "enabled"});
        return;
    case PROP_Nikon_LiveViewImageZoomRatio:
    case PROP_Nikon_LiveViewZoomArea:
        string_format(&text, "%d", v);
        return;
    case PROP_Nikon_LiveViewImageSize:
        // Sizes count from 1 and the list from 0. For a value outside 1 to 3 the text made here is
        // off by one, 3 for a value of 4, and the next step replaces it with the real number.
        named(text, v - 1, {"QVGA", "VGA", "XGA"});
        if (v < 1 || v > 3)
            string_format(&text, "%d", v);
        return;
    default:
        mtpgeneric_compute_str(device, text, value, code);
        return;
    }
}
