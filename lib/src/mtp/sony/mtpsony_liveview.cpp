// Sony live view: the picture is the object with the fixed handle 0xFFFFC002, fetched once per frame.
//
// Format: a Sony Alpha payload carries a header of varying length before the picture, so the picture's
// offset is searched once (a signature test, a header test, then a trial decode by that signature) and
// remembered; later frames cost one signature test and one copy. A Sony UMC payload names the picture:
// u32 offset, u32 size, then the picture at the offset. Payloads come from the camera and are
// untrusted: the search never looks past the received bytes nor decodes a picture larger than a live
// view can be, and a UMC picture is taken only when offset + size (added in 64 bits) lies inside the
// payload.
//
// Zoom is the camera property LiveviewZoom 0xD254: magnification in tenths in bits 32 and up, the zoom
// centre's x and y (a 640 x 480 grid over the sensor) in bits 16-31 and 0-15.
#include "qx/mtp/mtpsony.h"

#include "image/image.h"
#include "image/imagecontext.h"
#include "mtpsony_internal.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"

#include <algorithm>

using namespace sony;

namespace {

constexpr uint64_t NOT_ZOOMED_MAX = 0xFFFFFFFF;  // zoom values up to this one mean "not zoomed"
constexpr uint64_t OFFSET_SEARCH_LIMIT = 5000;
constexpr int32_t GRID_WIDTH = 640;
constexpr int32_t GRID_HEIGHT = 480;

rect_t whole_sensor(const mtpdevice_t& device)
{
    return rect_t{{0.0f, 0.0f}, {float(device.sensor_width), float(device.sensor_height)}};
}

void update_regions(mtpdevice_t& device)
{
    camera_t& c = device.camera;
    rect_t region = whole_sensor(device);
    bool zoomed = false;
    if (c.liveview.is_enabled && has_prop(device, PROP_LiveviewZoom)) {
        const mtppropertyinfo_t* zoom = mtpdevice_read_property(device, PROP_LiveviewZoom, true);
        const uint64_t v = zoom ? mtpvalue_as_u64(zoom->current_value) : 0;
        if (v > NOT_ZOOMED_MAX) {
            const float w = float(device.sensor_width), h = float(device.sensor_height);
            const float m = float(v >> 32) / 10.0f;
            const float cx = w / float(GRID_WIDTH) * float((v >> 16) & 0xFFFF);
            const float cy = h / float(GRID_HEIGHT) * float(v & 0xFFFF);
            const float half_w = w / m / 2.0f, half_h = h / m / 2.0f;
            region = rect_t{{cx - half_w, cy - half_h}, {cx + half_w, cy + half_h}};
            zoomed = true;
        }
    }
    mtpdevice_set_liveview_state(device, c.liveview.is_enabled, zoomed, false);
    mtpdevice_set_liveview_regions(device, int32_t(device.sensor_width), int32_t(device.sensor_height), region, region);
}

void store_frame(mtpdevice_t& device, const uint8_t* picture, uint64_t num_bytes)
{
    buffer_set(device.camera.liveview.image, picture, num_bytes);
    mtpdevice_liveview_frame(device);
}

// Fetches the live-view object while live view is on; a failed or empty answer stores nothing.
void download_frame(mtpdevice_t& device, void (*store)(mtpdevice_t&, const uint8_t*, uint64_t))
{
    if (!device.camera.liveview.is_enabled)
        return;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (mtpdevice_read(device, buffer, OP_GetObject, mtpparams_make({HANDLE_LIVEVIEW})) &&
        mtpbuffer_num_bytes(buffer) > 0)
        store(device, mtpbuffer_ptr(buffer), mtpbuffer_num_bytes(buffer));
}

uint32_t read_le32(const uint8_t* p)
{
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}

}  // namespace

// --- Sony Alpha ------------------------------------------------------------------------------------

bool mtpsony_enable_liveview(mtpdevice_t& device, bool on)
{
    // No camera traffic: the camera always offers the live-view object.
    mtpdevice_set_liveview_enabled(device, on);
    mtpsony_update_liveview(device);
    return true;
}

void mtpsony_update_liveview(mtpdevice_t& device)
{
    update_regions(device);
}

void mtpsony_download_liveview(mtpdevice_t& device)
{
    download_frame(device, mtpsony_store_liveview_frame);
}

void mtpsony_store_liveview_frame(mtpdevice_t& device, const uint8_t* payload, uint64_t num_bytes)
{
    update_regions(device);
    uint64_t& offset = device.sony.liveview_offset;
    if (offset >= num_bytes)
        offset = 0;
    if (imageformat_detect(buffer_make(payload + offset, num_bytes - offset)) != IMAGEFORMAT_Unknown) {
        store_frame(device, payload + offset, num_bytes - offset);
        return;
    }
    // The picture moved (or this is the first frame): search, and make sure by decoding, since header
    // bytes can look like the start of a picture. A candidate is decoded only when its header names a
    // live-view size, and only with the decoder its signature names, so header bytes never cost a
    // giant decode nor reach a decoder that picks a format of its own.
    offset = 0;
    const uint64_t limit = std::min(num_bytes, OFFSET_SEARCH_LIMIT);
    for (uint64_t i = 0; i < limit; ++i) {
        const buffer_t candidate = buffer_make(payload + i, num_bytes - i);
        const ImageFormat format = imageformat_detect(candidate);
        if (format == IMAGEFORMAT_Unknown)
            continue;
        if (!mtpdevice_liveview_picture_decodes(candidate)) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] skipping Sony live view offset at: %zu - %s",
                       device_name(device), size_t(i), string_cstr(ImageFormat_to_string(format)));
            continue;
        }
        offset = i;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Sony live view offset found at: %zu - %s",
                   device_name(device), size_t(i), string_cstr(ImageFormat_to_string(format)));
        store_frame(device, payload + i, num_bytes - i);
        return;
    }
}

uint32_t mtpsony_zoom_magnification(mtpdevice_t& device)
{
    const mtppropertyinfo_t* zoom = mtpdevice_read_property(device, PROP_LiveviewZoom, false);
    const uint64_t n = zoom ? mtpvalue_array_size(zoom->dataset.values) : 0;
    const auto magnification = [zoom](uint64_t i) {
        return uint32_t(uint64_t(mtpvalue_array_s64_at(zoom->dataset.values, i)) >> 32);
    };
    for (uint64_t i = 0; i < n; ++i)
        if (magnification(i) == 59)
            return 59;
    if (n >= 3)
        return magnification(2);
    if (n == 2)
        return magnification(1);
    return 59;
}

bool mtpsony_write_liveview_zoom(mtpdevice_t& device, uint64_t magnification, uint64_t x, uint64_t y)
{
    const uint64_t value = ((magnification << 16 | (x & 0xFFFF)) << 16) | (y & 0xFFFF);
    qx::MtpValue zoom(MTPDATATYPE_UINT64);
    mtpvalue_set_u64(zoom, value);
    if (!mtpdevice_write_property(device, PROP_LiveviewZoom, zoom))
        return false;
    device.sony.liveview_zoom_value = value;
    return true;
}

bool mtpsony_enable_liveview_zoom(mtpdevice_t& device, bool on)
{
    camera_t& c = device.camera;
    if (!c.liveview.is_enabled)
        return false;
    bool zoomed = false;
    if (const mtppropertyinfo_t* zoom = mtpdevice_read_property(device, PROP_LiveviewZoom, true)) {
        const uint64_t v = mtpvalue_as_u64(zoom->current_value);
        zoomed = v > NOT_ZOOMED_MAX;
        if (zoomed != on) {
            const uint64_t magnification = on ? mtpsony_zoom_magnification(device) : 0;
            if (mtpsony_write_liveview_zoom(device, magnification, (v >> 16) & 0xFFFF, v & 0xFFFF))
                zoomed = on;
        } else if (on) {
            // Already zoomed: the poll holds the camera's own zoom, not a value never written.
            device.sony.liveview_zoom_value = v;
        }
    }
    mtpdevice_set_liveview_state(device, true, zoomed, c.liveview.is_dof_enabled);
    return zoomed == on;
}

bool mtpsony_set_liveview_position(mtpdevice_t& device, int32_t dx, int32_t dy)
{
    if (!device.camera.liveview.is_enabled)
        return false;
    const mtppropertyinfo_t* zoom = mtpdevice_read_property(device, PROP_LiveviewZoom, true);
    if (!zoom)
        return false;
    const uint64_t v = mtpvalue_as_u64(zoom->current_value);
    // Not zoomed there is nothing to move; without a sensor size the move cannot be scaled to the grid.
    if (v <= NOT_ZOOMED_MAX || device.sensor_width == 0 || device.sensor_height == 0)
        return false;
    const float scale_x = float(device.sensor_width) / float(GRID_WIDTH);
    const float scale_y = float(device.sensor_height) / float(GRID_HEIGHT);
    const int64_t x = int64_t((v >> 16) & 0xFFFF) + int64_t(float(dx) / scale_x);
    const int64_t y = int64_t(v & 0xFFFF) + int64_t(float(dy) / scale_y);
    // The centre stays on the grid: a 16-bit field would wrap round to the far side.
    return mtpsony_write_liveview_zoom(device, v >> 32, uint64_t(std::clamp<int64_t>(x, 0, GRID_WIDTH)),
                                       uint64_t(std::clamp<int64_t>(y, 0, GRID_HEIGHT)));
}

bool mtpsony_liveview_focus(mtpdevice_t& device, uint8_t step)
{
    int16_t data = 0;
    switch (step) {
    case LIVEVIEWFOCUSSTEP_Near1: data = -2; break;
    case LIVEVIEWFOCUSSTEP_Near2: data = -4; break;
    case LIVEVIEWFOCUSSTEP_Near3: data = -6; break;
    case LIVEVIEWFOCUSSTEP_Far1: data = 2; break;
    case LIVEVIEWFOCUSSTEP_Far2: data = 4; break;
    case LIVEVIEWFOCUSSTEP_Far3: data = 6; break;
    default:
        qx_ASSERT(false && "not a live-view focus step");
        return false;
    }
    return mtpsony_send_command(device, CTRL_FocusStep, uint16_t(data));
}

// --- Sony UMC --------------------------------------------------------------------------------------

bool mtpumc_enable_liveview(mtpdevice_t& device, bool on)
{
    mtpdevice_set_liveview_enabled(device, on);
    return true;
}

void mtpumc_update_liveview(mtpdevice_t& device)
{
    mtpdevice_set_liveview_state(device, device.camera.liveview.is_enabled, false, false);
}

void mtpumc_download_liveview(mtpdevice_t& device)
{
    download_frame(device, mtpumc_store_liveview_frame);
}

void mtpumc_store_liveview_frame(mtpdevice_t& device, const uint8_t* payload, uint64_t num_bytes)
{
    const rect_t region = whole_sensor(device);
    mtpdevice_set_liveview_regions(device, int32_t(device.sensor_width), int32_t(device.sensor_height), region, region);
    if (num_bytes < 8)
        return;
    const uint64_t offset = read_le32(payload), size = read_le32(payload + 4);
    if (size == 0 || offset + size > num_bytes)
        return;  // no picture, or a header that points past the payload
    store_frame(device, payload + offset, size);
}
