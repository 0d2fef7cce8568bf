// Canon live view and movies: the viewfinder routed to the computer through Canon_EVFOutputDevice,
// frames fetched with Canon_GetViewFinderData, zoom and zoom position, lens drive, depth-of-field
// preview and movie recording through Canon_EVFRecordStatus. The property reads are forced but send
// nothing: the Canon read hooks answer from the values the event list delivered.
//
// Viewfinder data comes from the camera: records of "u32 size (header included), s32 type, body". A
// size below 8 ends the walk (it could not advance it, and a size of 1 to 7 would make the frame copy
// run backwards), a record is never read past the data's end, and a frame record that claims more bytes
// than the data holds ends the walk without being copied.
#include "qx/mtp/mtpcanon.h"

#include "mtpcanon_internal.h"
#include "qx/core/buffer.h"
#include "qx/mtp/mtp_context.h"

#include <algorithm>

namespace {

enum : int32_t {
    VF_Frame = 1,
    VF_Zoom = 4,
    VF_ZoomCorner = 5,
    VF_Focus = 8,
    VF_ZoomRegion = 13,
    VF_SensorSize = 14,
};

constexpr uint32_t VIEWFINDER_MAX_BYTES = 0x100000;

// On a mirrorless body 1 is the camera's own screen; elsewhere any non-zero value reaches the computer.
bool output_is_computer(const mtpdevice_t& device, uint32_t value)
{
    return device.canon.mirrorless ? value >= 2 : value != 0;
}

uint32_t output_value(const mtpdevice_t& device, bool on)
{
    return on ? 2u : (device.canon.mirrorless ? 1u : 0u);
}

const mtppropertyinfo_t* read(mtpdevice_t& device, uint16_t code)
{
    return mtpdevice_read_property(device, code, true);
}

// Reads the output and preview state into the camera record; true when live view is on.
bool refresh_state(mtpdevice_t& device)
{
    const mtppropertyinfo_t* output = read(device, CANON_PROP_EVFOutputDevice);
    if (!output || !output_is_computer(device, mtpvalue_as_u32(output->current_value))) {
        mtpdevice_set_liveview_state(device, false, false, false);
        return false;
    }
    const mtppropertyinfo_t* dof = read(device, CANON_PROP_DepthOfFieldPreview);
    const bool dof_on = dof && mtpvalue_as_u32(dof->current_value) != 0;
    mtpdevice_set_liveview_state(device, true, device.camera.liveview.is_zoom_enabled, dof_on);
    return true;
}

struct viewfinder_t {
    bool frame = false;
    bool has_zoom = false, has_corner = false, has_region = false, has_sensor = false, in_focus = false;
    uint32_t zoom = 0;
    int32_t corner_x = 0, corner_y = 0;
    int32_t region[4] = {};
    uint32_t sensor[2] = {};
};

rect_t rect_of(int32_t x, int32_t y, int32_t width, int32_t height)
{
    return rect_t{{float(x), float(y)}, {float(x) + float(width), float(y) + float(height)}};
}

}  // namespace

void mtpcanon_update_liveview(mtpdevice_t& device)
{
    refresh_state(device);
}

bool mtpcanon_enable_liveview(mtpdevice_t& device, bool on)
{
    const mtppropertyinfo_t* output = read(device, CANON_PROP_EVFOutputDevice);
    if (!output)
        return false;
    bool state = output_is_computer(device, mtpvalue_as_u32(output->current_value));
    if (state != on) {
        if (on && read(device, CANON_PROP_LvAfSystem))
            canon_write_u32(device, CANON_PROP_LvAfSystem, 1);
        if (!on && device.camera.autofocus.is_pending)
            mtpcanon_end_autofocus(device, false);
        if (canon_write_u32(device, CANON_PROP_EVFOutputDevice, output_value(device, on)))
            state = on;
    }
    mtpdevice_set_liveview_enabled(device, state);
    return state == on;
}

void mtpcanon_parse_viewfinder(mtpdevice_t& device, const mtpbuffer_t& buffer)
{
    viewfinder_t vf;
    const uint64_t total = mtpbuffer_num_bytes(buffer);
    uint64_t start = 0;
    while (start < total) {
        uint64_t pos = start;
        uint32_t size = 0;
        int32_t type = 0;
        if (!mtpbuffer_read_u32(buffer, pos, size) || !mtpbuffer_read_s32(buffer, pos, type))
            break;
        const uint64_t end = start + size;
        if (size < 8 || end > total)
            break;
        switch (type) {
        case VF_Frame: {
            buffer_t& image = device.camera.liveview.image;
            buffer_clear(image);
            buffer_append(image, mtpbuffer_ptr(buffer) + pos, end - pos);
            vf.frame = true;
            break;
        }
        case VF_Zoom:
            vf.has_zoom = mtpbuffer_read_u32(buffer, pos, vf.zoom);
            break;
        case VF_ZoomCorner:
            vf.has_corner = mtpbuffer_read_s32(buffer, pos, vf.corner_x) && mtpbuffer_read_s32(buffer, pos, vf.corner_y);
            break;
        case VF_Focus: {
            uint32_t unused = 0, focus = 0;
            if (mtpbuffer_read_u32(buffer, pos, unused) && mtpbuffer_read_u32(buffer, pos, focus))
                vf.in_focus = (focus & 1) != 0;
            break;
        }
        case VF_ZoomRegion:
            vf.has_region = true;
            for (int32_t& v : vf.region)
                vf.has_region = vf.has_region && mtpbuffer_read_s32(buffer, pos, v);
            break;
        case VF_SensorSize:
            vf.has_sensor = mtpbuffer_read_u32(buffer, pos, vf.sensor[0]) && mtpbuffer_read_u32(buffer, pos, vf.sensor[1]);
            break;
        default:
            break;
        }
        // A reader never passes the record's end: every field above lies inside it or fails the read.
        if (pos > end)
            break;
        start = end;
    }

    camera_t& camera = device.camera;
    if (vf.has_zoom)
        mtpdevice_set_liveview_state(device, camera.liveview.is_enabled, vf.zoom > 1, camera.liveview.is_dof_enabled);
    if (vf.in_focus && camera.autofocus.is_pending)
        mtpcanon_end_autofocus(device, true);

    const int32_t sensor_width = int32_t(vf.has_sensor ? vf.sensor[0] : device.sensor_width);
    const int32_t sensor_height = int32_t(vf.has_sensor ? vf.sensor[1] : device.sensor_height);
    rect_t zoomed;
    int32_t corner_x = vf.has_corner ? vf.corner_x : 0;
    int32_t corner_y = vf.has_corner ? vf.corner_y : 0;
    if (vf.has_region) {
        corner_x = vf.region[0];
        corner_y = vf.region[1];
        zoomed = rect_of(vf.region[0], vf.region[1], vf.region[2], vf.region[3]);
    } else {
        zoomed = rect_of(corner_x, corner_y, sensor_width / 5, sensor_height / 5);
    }
    const rect_t sensor = camera.liveview.is_zoom_enabled ? zoomed : rect_of(0, 0, sensor_width, sensor_height);
    device.canon.zoom_origin_x = corner_x;
    device.canon.zoom_origin_y = corner_y;
    mtpdevice_set_liveview_regions(device, sensor_width, sensor_height, sensor, zoomed);
    if (vf.frame)
        mtpdevice_liveview_frame(device);
}

void mtpcanon_download_liveview(mtpdevice_t& device)
{
    if (!refresh_state(device))
        return;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, CANON_OP_GetViewFinderData, mtpparams_make({VIEWFINDER_MAX_BYTES})))
        return;
    mtpcanon_parse_viewfinder(device, buffer);
}

bool mtpcanon_enable_liveview_zoom(mtpdevice_t& device, bool on)
{
    // The camera refuses to magnify while it works; asking would only count an error.
    if (!device.camera.liveview.is_enabled || device.canon.camera_status != 0)
        return false;
    return mtpdevice_execute(device, CANON_OP_Zoom, mtpparams_make({on ? 5u : 1u}));
}

bool mtpcanon_set_liveview_position(mtpdevice_t& device, int32_t x, int32_t y)
{
    if (!device.camera.liveview.is_enabled)
        return false;
    // Offsets from the current corner; the corner cannot leave the sensor on the left or top.
    const int64_t px = std::max<int64_t>(0, int64_t(x) + device.canon.zoom_origin_x);
    const int64_t py = std::max<int64_t>(0, int64_t(y) + device.canon.zoom_origin_y);
    return mtpdevice_execute(device, CANON_OP_ZoomPosition,
                             mtpparams_make({uint32_t(std::min<int64_t>(px, UINT32_MAX)),
                                             uint32_t(std::min<int64_t>(py, UINT32_MAX))}));
}

bool mtpcanon_liveview_focus(mtpdevice_t& device, uint8_t step)
{
    if (!device.camera.liveview.is_enabled)
        return false;
    static const uint32_t DRIVE[] = {1, 2, 3, 0x8001, 0x8002, 0x8003};
    qx_ASSERT(step < qx_ARRAY_SIZE(DRIVE));
    if (step >= qx_ARRAY_SIZE(DRIVE))
        return false;
    return mtpdevice_execute(device, CANON_OP_DriveLens, mtpparams_make({DRIVE[step]}));
}

bool mtpcanon_enable_liveview_dof(mtpdevice_t& device, bool on)
{
    const mtppropertyinfo_t* dof = read(device, CANON_PROP_DepthOfFieldPreview);
    if (!dof)
        return false;
    bool state = mtpvalue_as_u32(dof->current_value) != 0;
    if (state != on && canon_write_u32(device, CANON_PROP_DepthOfFieldPreview, on ? 1 : 0))
        state = on;
    const auto& lv = device.camera.liveview;
    mtpdevice_set_liveview_state(device, lv.is_enabled, lv.is_zoom_enabled, state);
    return state == on;
}

namespace {

// A recording the program started is over: the destination becomes the user's to choose again.
void end_started_video(mtpdevice_t& device)
{
    if (!device.canon.video_started)
        return;
    device.canon.video_started = false;
    mtpdevice_invalidate_property(device, CANON_PROP_CaptureDestination);
}

}  // namespace

bool mtpcanon_enable_video(mtpdevice_t& device, bool on)
{
    const mtppropertyinfo_t* status = read(device, CANON_PROP_EVFRecordStatus);
    if (!status)
        return false;
    if (on) {
        device.canon.video_started = true;
        // Movies are recorded on the card, and only while the viewfinder runs.
        canon_apply_storage(device, STORAGETARGET_Card);
        if (!device.camera.liveview.is_enabled && device.hooks.enable_liveview)
            device.hooks.enable_liveview(device, true);
    }
    bool recording = device.camera.video.is_enabled;
    if (canon_write_u32(device, CANON_PROP_EVFRecordStatus, on ? 4 : 0))
        recording = on;
    if (!recording)
        end_started_video(device);
    mtpdevice_video_done(device, recording, recording == on);
    return true;
}

void mtpcanon_update_video(mtpdevice_t& device)
{
    const mtppropertyinfo_t* status = read(device, CANON_PROP_EVFRecordStatus);
    const uint32_t v = status ? mtpvalue_as_u32(status->current_value) : 0;
    bool supported = v == 3 || v == 4;
    const bool recording = v == 4;
    const mtppropertyinfo_t* mode = read(device, CANON_PROP_EVFMode);
    supported = supported || (mode && mtpvalue_as_u32(mode->current_value) == 2);
    if (!recording)
        end_started_video(device);
    mtpdevice_set_video_state(device, supported, recording);
}
