// Nikon live view and movies: switching live view, the state refresh, frames with their information
// block, zoom, the AF-area position, manual focus drive, exposure preview and movie recording.
//
// Format: Nikon_GetLiveViewImage returns a 42-byte information block (big-endian geometry of the whole
// image, the displayed area and the AF area) at a per-model offset, and the frame as a JPEG stream at a
// second per-model offset up to the end of the data. Firmware updates move the frame, so an offset
// whose bytes no longer look like a picture is searched again in the first 512 bytes. The data comes
// from the camera and is untrusted: the block is read only when all of it lies inside the data, and the
// search never looks past the received bytes.
#include "qx/mtp/mtpnikon.h"

#include "image/image.h"
#include "image/imagecontext.h"
#include "mtpnikon_internal.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"

#include <algorithm>
#include <cstring>

using namespace nikon;

namespace {

constexpr uint64_t INFO_SIZE = sizeof(mtpnikonstate_t::liveview_info);
constexpr uint64_t NUM_INFO_VALUES = 12;
constexpr uint64_t OFFSET_SEARCH_LIMIT = 512;
constexpr int64_t AF_AREA_NORMAL = 2;

enum InfoValue : uint64_t {
    INFO_WholeWidth = 2,
    INFO_WholeHeight,
    INFO_ShownWidth,
    INFO_ShownHeight,
    INFO_ShownX,
    INFO_ShownY,
    INFO_AfWidth,
    INFO_AfHeight,
    INFO_AfX,
    INFO_AfY,
};

// One of the block's twelve values, kept in host order by the frame hook.
uint16_t info_value(const mtpnikonstate_t& nikon, uint64_t index)
{
    uint16_t v = 0;
    memcpy(&v, nikon.liveview_info + index * 2, 2);
    return v;
}

void store_info_block(mtpnikonstate_t& nikon, const uint8_t* block)
{
    memcpy(nikon.liveview_info, block, INFO_SIZE);
    for (uint64_t i = 0; i < NUM_INFO_VALUES; ++i) {
        const uint16_t v = uint16_t(uint16_t(block[i * 2]) << 8 | block[i * 2 + 1]);
        memcpy(nikon.liveview_info + i * 2, &v, 2);
    }
}

rect_t centred(uint16_t width, uint16_t height, uint16_t x, uint16_t y)
{
    const float half_w = float(width) / 2.0f, half_h = float(height) / 2.0f;
    return rect_t{{float(x) - half_w, float(y) - half_h}, {float(x) + half_w, float(y) + half_h}};
}

void publish_regions(mtpdevice_t& device)
{
    const mtpnikonstate_t& nikon = device.nikon;
    const uint16_t whole_w = info_value(nikon, INFO_WholeWidth), whole_h = info_value(nikon, INFO_WholeHeight);
    const uint16_t shown_w = info_value(nikon, INFO_ShownWidth), shown_h = info_value(nikon, INFO_ShownHeight);
    const rect_t shown = centred(shown_w, shown_h, info_value(nikon, INFO_ShownX), info_value(nikon, INFO_ShownY));
    rect_t af = centred(info_value(nikon, INFO_AfWidth), info_value(nikon, INFO_AfHeight), info_value(nikon, INFO_AfX),
                        info_value(nikon, INFO_AfY));
    if (device.camera.liveview.is_zoom_enabled && (shown_w < whole_w || shown_h < whole_h))
        af = shown;
    mtpdevice_set_liveview_regions(device, whole_w, whole_h, shown, af);
}

// Live view is on per the camera; false when neither state property can be read.
bool read_liveview_state(mtpdevice_t& device, bool& on)
{
    const mtppropertyinfo_t* state = mtpdevice_read_property(device, PROP_Nikon_LiveViewStatus, true);
    if (!state)
        state = mtpdevice_read_property(device, PROP_Nikon_CameraLiveViewStatus, true);
    if (!state)
        return false;
    on = mtpvalue_as_s64(state->current_value) != 0;
    return true;
}

bool listed_and_nonzero(mtpdevice_t& device, uint16_t code)
{
    if (!has_prop(device, code))
        return false;
    const mtppropertyinfo_t* p = mtpdevice_read_property(device, code, true);
    return p && mtpvalue_as_s64(p->current_value) != 0;
}

bool zoom_state(mtpdevice_t& device)
{
    if (has_prop(device, PROP_Nikon_LiveViewZoomArea))
        return listed_and_nonzero(device, PROP_Nikon_LiveViewZoomArea);
    return listed_and_nonzero(device, PROP_Nikon_LiveViewImageZoomRatio);
}

// Index of a number among the enumeration values of a property.
bool find_value(const mtppropertyinfo_t& property, int64_t v, uint64_t& index)
{
    qx::MtpValue wanted;
    mtpvalue_set_type(wanted, property.datatype);
    mtpvalue_set_s64(wanted, v);
    return mtpvalue_array_find(property.dataset.values, wanted, &index);
}

void mtpnikon_set_liveview_size(mtpdevice_t& device)
{
    if (!has_prop(device, PROP_Nikon_LiveViewImageSize))
        return;
    const mtppropertyinfo_t* size = mtpdevice_read_property(device, PROP_Nikon_LiveViewImageSize, true);
    if (!size)
        return;
    uint64_t index = 0;
    if (!find_value(*size, device.nikon.liveview_size, index))
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to map Nikon live view size", device_name(device));
    else if (mtpdevice_write_property_index(device, PROP_Nikon_LiveViewImageSize, index))
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Nikon live view size set to: %d", device_name(device),
                   int(device.nikon.liveview_size));
    else
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to set Nikon live view size", device_name(device));
}

// Live view focuses best in Normal Area AF: the mode in force is saved by the first state refresh that
// sees live view on, and restored when live view is switched off.
void mtpnikon_liveview_af_area(mtpdevice_t& device, bool on)
{
    mtpnikonstate_t& nikon = device.nikon;
    if (!has_prop(device, PROP_Nikon_AfAtLiveView) || on != (nikon.saved_af_area < 0))
        return;
    const mtppropertyinfo_t* mode = mtpdevice_read_property(device, PROP_Nikon_AfAtLiveView, true);
    if (!mode)
        return;
    int64_t target = AF_AREA_NORMAL;
    if (on) {
        nikon.saved_af_area = mtpvalue_as_s32(mode->current_value);
    } else {
        target = nikon.saved_af_area;
        nikon.saved_af_area = -1;
    }
    uint64_t index = 0;
    if (!find_value(*mode, target, index))
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to map Nikon live view AF area mode",
                   device_name(device));
    else if (mtpdevice_write_property_index(device, PROP_Nikon_AfAtLiveView, index))
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Nikon live view AF area mode set to: Normal Area AF",
                   device_name(device));
    else
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to set Nikon live view AF area mode",
                   device_name(device));
}

// Zoom by one of the two zoom properties; missing_on picks the index used when zoom_value is not
// offered.
bool enable_zoom(mtpdevice_t& device, uint16_t code, bool on, uint64_t (*missing_on)(uint64_t count))
{
    camera_t& c = device.camera;
    bool state = false;
    if (const mtppropertyinfo_t* zoom = mtpdevice_read_property(device, code, true)) {
        state = mtpvalue_as_s64(zoom->current_value) != 0;
        const uint64_t count = mtpvalue_array_size(zoom->dataset.values);
        if (state != on && count > 0) {
            uint64_t index = 0;
            if (!find_value(*zoom, on ? device.nikon.zoom_value : 0, index))
                index = on ? missing_on(count) : 0;
            if (mtpdevice_write_property_index(device, code, index))
                state = on;
        }
    }
    mtpdevice_set_liveview_state(device, c.liveview.is_enabled, state, c.liveview.is_dof_enabled);
    return state == on;
}

}  // namespace

// --- Live view -------------------------------------------------------------------------------------

void mtpnikon_update_liveview(mtpdevice_t& device)
{
    if (!mtpnikon_check_ready(device))
        return;
    bool on = false;
    if (read_liveview_state(device, on) && on) {
        const bool zoom = zoom_state(device);
        const bool preview = listed_and_nonzero(device, PROP_Nikon_LiveViewExposurePreview);
        mtpnikon_liveview_af_area(device, true);
        mtpdevice_set_liveview_state(device, true, zoom, preview);
        return;
    }
    unlock_storage(device);
    mtpdevice_set_liveview_state(device, false, false, false);
}

bool mtpnikon_enable_liveview(mtpdevice_t& device, bool on)
{
    bool state = false;
    if (!read_liveview_state(device, state))
        return false;
    if (state != on) {
        bool sent = false;
        if (on) {
            if (!has_op(device, OP_Nikon_InitiateCaptureRecInMedia)) {
                // Frames and captures in live view go through the camera's memory.
                device.nikon.storage_locked = true;
                apply_storage_index(device, STORAGETARGET_Disk);
            }
            mtpnikon_set_liveview_size(device);
            sent = mtpdevice_execute(device, OP_Nikon_StartLiveView, mtpparams_t{});
        } else {
            mtpnikon_liveview_af_area(device, false);
            sent = mtpdevice_execute(device, OP_Nikon_EndLiveView, mtpparams_t{});
        }
        if (sent)
            state = on;
    }
    if (!state)
        unlock_storage(device);
    mtpdevice_set_liveview_enabled(device, state);
    return state == on;
}

void mtpnikon_download_liveview(mtpdevice_t& device)
{
    if (!device.camera.liveview.is_enabled || !mtpnikon_check_ready(device))
        return;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, OP_Nikon_GetLiveViewImage, mtpparams_t{})) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to get Nikon live view image", device_name(device));
        return;
    }
    mtpnikon_store_liveview_frame(device, mtpbuffer_ptr(buffer), mtpbuffer_num_bytes(buffer));
}

void mtpnikon_store_liveview_frame(mtpdevice_t& device, const uint8_t* data, uint64_t num_bytes)
{
    mtpnikonstate_t& nikon = device.nikon;
    if (nikon.liveview_offset >= 0 && uint64_t(nikon.liveview_offset) < num_bytes &&
        imageformat_detect(buffer_make(data + nikon.liveview_offset, num_bytes - uint64_t(nikon.liveview_offset))) ==
            IMAGEFORMAT_Unknown) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] live view offset is invalid", device_name(device));
        nikon.liveview_offset = -1;
    }
    if (nikon.liveview_offset < 0) {
        // Header bytes can look like the start of a picture: an offset counts once it decodes, only
        // when its header names a live-view size and only with the decoder its signature names.
        qx::ImageContext context;
        const uint64_t limit = std::min(num_bytes, OFFSET_SEARCH_LIMIT);
        for (uint64_t i = 0; i < limit && nikon.liveview_offset < 0; ++i) {
            const buffer_t candidate = buffer_make(data + i, num_bytes - i);
            const ImageFormat format = context.detectFormat(candidate);
            if (format == IMAGEFORMAT_Unknown)
                continue;
            if (mtpdevice_liveview_picture_decodes(candidate)) {
                nikon.liveview_offset = int32_t(i);
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Nikon live view offset found at: %d - %s",
                           device_name(device), int(i), string_cstr(ImageFormat_to_string(format)));
            } else {
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] skipping Nikon live view offset at: %zu - %s",
                           device_name(device), size_t(i), string_cstr(ImageFormat_to_string(format)));
            }
        }
        if (nikon.liveview_offset < 0) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to get Nikon live view offset",
                       device_name(device));
            return;
        }
    }
    const uint64_t offset = uint64_t(nikon.liveview_offset);
    if (offset >= num_bytes) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] Nikon live view size mismatch", device_name(device));
        return;
    }
    if (nikon.liveview_info_offset >= 0 && uint64_t(nikon.liveview_info_offset) + INFO_SIZE <= num_bytes) {
        store_info_block(nikon, data + nikon.liveview_info_offset);
        publish_regions(device);
    }
    buffer_set(device.camera.liveview.image, data + offset, num_bytes - offset);
    mtpdevice_liveview_frame(device);
}

bool mtpnikon_enable_zoom_area(mtpdevice_t& device, bool on)
{
    return enable_zoom(device, PROP_Nikon_LiveViewZoomArea, on, [](uint64_t count) { return count / 2; });
}

bool mtpnikon_enable_zoom_ratio(mtpdevice_t& device, bool on)
{
    return enable_zoom(device, PROP_Nikon_LiveViewImageZoomRatio, on, [](uint64_t count) { return count - 1; });
}

bool mtpnikon_set_liveview_position(mtpdevice_t& device, int32_t x, int32_t y)
{
    const mtpnikonstate_t& nikon = device.nikon;
    if (nikon.liveview_info_offset < 0)
        return false;
    const bool zoomed = device.camera.liveview.is_zoom_enabled;
    const int64_t cx = info_value(nikon, zoomed ? INFO_ShownX : INFO_AfX);
    const int64_t cy = info_value(nikon, zoomed ? INFO_ShownY : INFO_AfY);
    // The camera takes unsigned coordinates: a move past the image's edge stops at it.
    const uint32_t px = uint32_t(std::clamp<int64_t>(cx + x, 0, 0xFFFF));
    const uint32_t py = uint32_t(std::clamp<int64_t>(cy + y, 0, 0xFFFF));
    return mtpdevice_execute(device, OP_Nikon_ChangeAfArea, mtpparams_make({px, py}));
}

bool mtpnikon_liveview_focus(mtpdevice_t& device, uint8_t step)
{
    static const uint32_t AMOUNTS[] = {20, 80, 800};
    if (step > LIVEVIEWFOCUSSTEP_Far3) {
        qx_ASSERT(false && "not a live-view focus step");
        return false;
    }
    const uint32_t direction = step <= LIVEVIEWFOCUSSTEP_Near3 ? 1 : 2;
    return mtpdevice_execute(device, OP_Nikon_MfDrive, mtpparams_make({direction, AMOUNTS[step % 3]}));
}

bool mtpnikon_enable_exposure_preview(mtpdevice_t& device, bool on)
{
    const mtppropertyinfo_t* preview = mtpdevice_read_property(device, PROP_Nikon_LiveViewExposurePreview, true);
    if (!preview)
        return false;
    if ((mtpvalue_as_s64(preview->current_value) != 0) == on)
        return true;
    uint64_t index = 0;
    if (!find_value(*preview, on ? 1 : 0, index)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to map Nikon live view exposure preview",
                   device_name(device));
        return false;
    }
    if (!mtpdevice_write_property_index(device, PROP_Nikon_LiveViewExposurePreview, index)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to set Nikon live view exposure preview",
                   device_name(device));
        return false;
    }
    const camera_t& c = device.camera;
    mtpdevice_set_liveview_state(device, c.liveview.is_enabled, c.liveview.is_zoom_enabled, on);
    return true;
}

// --- Movies ----------------------------------------------------------------------------------------

bool mtpnikon_enable_video(mtpdevice_t& device, bool on)
{
    mtpnikonstate_t& nikon = device.nikon;
    camera_t& c = device.camera;
    bool recording = c.video.is_enabled;
    if (on != recording) {
        if (on && !c.liveview.is_enabled) {
            // The camera records only in live view; the device-ready check starts the movie once live
            // view is up, and the task stays pending until then.
            if (!mtpnikon_enable_liveview(device, true))
                return false;
            nikon.movie_started_liveview = true;
            return true;
        }
        if (on) {
            nikon.movie_started_liveview = false;
            start_movie(device);
            return true;
        }
        if (mtpdevice_execute(device, OP_Nikon_EndMovieRec, mtpparams_t{}))
            recording = false;
        if (nikon.movie_started_liveview) {
            nikon.movie_started_liveview = false;
            mtpnikon_enable_liveview(device, false);
        }
    }
    if (!recording)
        unlock_storage(device);
    mtpdevice_video_done(device, recording, recording == on);
    return true;
}

void mtpnikon_update_video(mtpdevice_t& device)
{
    const camera_t& c = device.camera;
    const bool recording = c.video.is_enabled && c.liveview.is_enabled;
    if (!recording)
        unlock_storage(device);
    mtpdevice_set_video_state(device, c.video.is_supported, recording);
}
