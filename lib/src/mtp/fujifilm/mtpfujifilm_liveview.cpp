// Fujifilm live view: an open capture whose preview frames appear as objects of their own, fetched
// and deleted one at a time; a zoom code that takes effect only when the open capture restarts; the
// focus area moved in focus points; manual focus stepped along the camera's focus scale; and the
// sensor and autofocus regions drawn over the frame.
//
// The focus-area text and the focus scale are the camera's: the text is parsed with a bounded scan
// and used only when all three numbers are there, and the scale is used only with all six values.
#include "qx/mtp/mtpfujifilm.h"

#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_object.h"
#include "mtpfujifilm_internal.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>

using namespace fujifilm;

namespace {

constexpr float ZOOM_SPLIT = 6.6f;  // the largest magnification that still shows a useful frame
// Distance between neighbouring focus points as a fraction of the sensor width, used for both
// axes. mtpfujifilm_set_liveview_position tells the two grids apart by comparing with 0.05, so
// changed values must stay on their own side of that.
constexpr float DENSE_SPACING = 0.035f;
constexpr float NORMAL_SPACING = 0.07f;

// Zoom is derived from the last zoom code the camera accepted, so zoom_code has to be up to date
// before this call. A code missing from the factor table gives 0 and counts as not zoomed.
void mtpfujifilm_set_liveview_state(mtpdevice_t& device, bool on)
{
    mtpdevice_set_liveview_state(device, on, on && mtpfujifilm_zoom_factor(device.fujifilm.zoom_code) > 1.0f, false);
}

// Results are ignored on purpose of flow: a camera that refuses one of these settings still gets
// its open capture. It must run before InitiateOpenCapture, because a zoom code written later
// waits for the next restart.
void mtpfujifilm_prepare_liveview(mtpdevice_t& device, bool zoom)
{
    write_number(device, PROP_LiveViewImageQuality, 1);
    write_number(device, PROP_LiveViewImageSize, 1);
    if (has_prop(device, PROP_LiveZoom))
        mtpfujifilm_set_live_zoom(device, zoom);
}

bool mtpfujifilm_start_open_capture(mtpdevice_t& device, bool zoom)
{
    mtpfujifilm_prepare_liveview(device, zoom);
    // The transaction id of this command names the open capture when it is terminated. It is saved
    // before the focus area is read, as that read runs a transaction of its own.
    if (!mtpdevice_execute(device, OP_InitiateOpenCapture, mtpparams_make({0, 0})))
        return false;
    device.fujifilm.open_capture_id = device.transaction_id;
    mtpfujifilm_read_focus_area(device);
    return true;
}

bool mtpfujifilm_stop_open_capture(mtpdevice_t& device)
{
    // On failure the id is kept, so a later stop can still name the running capture.
    if (!mtpdevice_execute(device, OP_TerminateOpenCapture, mtpparams_make({device.fujifilm.open_capture_id})))
        return false;
    device.fujifilm.open_capture_id = 0;
    return true;
}

bool mtpfujifilm_write_focus_position(mtpdevice_t& device, int32_t target)
{
    return write_number(device, PROP_FocusPos, target, MTPDATATYPE_INT16);
}

// PROP_FocusAreaCurrent wins when the camera has both properties. PROP_NONE tells the callers that
// there is no focus area to read or write.
uint16_t mtpfujifilm_focus_area_code(const mtpdevice_t& device)
{
    if (has_prop(device, PROP_FocusAreaCurrent))
        return PROP_FocusAreaCurrent;
    return has_prop(device, PROP_FocusArea0) ? uint16_t(PROP_FocusArea0) : uint16_t(PROP_NONE);
}

float focus_spacing(mtpdevice_t& device)
{
    if (!has_prop(device, PROP_FocusPoints))
        return NORMAL_SPACING;
    const mtppropertyinfo_t* points = read_number(device, PROP_FocusPoints, false);
    // An unreadable property becomes 0 and so falls back to the normal spacing.
    const int32_t v = points ? mtpvalue_as_s32(points->current_value) : 0;
    return v == 2 || v == 4 ? DENSE_SPACING : NORMAL_SPACING;
}

// Writes the point as "x,y,size", sending back the size last read from the camera. The cached
// point changes only after the camera accepts the write, because the next move is computed
// relative to it.
bool mtpfujifilm_write_focus_area(mtpdevice_t& device, int32_t x, int32_t y)
{
    const uint16_t code = mtpfujifilm_focus_area_code(device);
    if (code == PROP_NONE)
        return false;
    mtpfujifilmstate_t& fuji = device.fujifilm;
    // Three ints of at most 11 characters, two commas and the terminator need 36 bytes, so the
    // text is not cut.
    char text[72];
    snprintf(text, sizeof text, "%d,%d,%d", int(x), int(y), int(fuji.focus_size));
    qx::MtpValue value(MTPDATATYPE_STR);
    string_set_cstr(&value.str, text);
    const bool ok = mtpdevice_write_property(device, code, value);
    if (ok) {
        fuji.focus_x = x;
        fuji.focus_y = y;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Fujifilm focus area move to \"%s\": %s", device_name(device), text,
               ok ? "ok" : "FAILED");
    return ok;
}

// Halves round away from zero, so moves are symmetric: 0.5 gives 1, -0.5 gives -1, and 0.4 gives
// 0.
int32_t nearest(float v)
{
    return int32_t(std::lround(v));
}

}  // namespace

// --- Switching ---------------------------------------------------------------------------------------

bool mtpfujifilm_enable_liveview(mtpdevice_t& device, bool on)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    // Holds the state actually reached: it starts as the current one and changes only when the
    // open capture starts or stops. The return value compares it with the request, so asking for
    // the current state succeeds without a start or stop.
    bool state = device.camera.liveview.is_enabled;
    if (on != state) {
        mtpfujifilm_queue_bindings(device, true);
        if (on) {
            if (fuji.priority != PRIORITY_PC)
                mtpfujifilm_set_priority(device, PRIORITY_PC);
            state = mtpfujifilm_start_open_capture(device, device.liveview_zoom_wanted);
        } else if (mtpfujifilm_stop_open_capture(device)) {
            // Zoom and priority are put back only after the capture has ended; a failed stop
            // leaves both as they were and live view still reported on.
            if (has_prop(device, PROP_LiveZoom))
                mtpfujifilm_set_live_zoom(device, false);
            if (fuji.wanted_priority != fuji.priority)
                mtpfujifilm_set_priority(device, fuji.wanted_priority);
            state = false;
        }
    }
    mtpfujifilm_set_liveview_state(device, state);
    return on == state;
}

void mtpfujifilm_update_liveview(mtpdevice_t& device)
{
    (void)device;  // the open capture reports no state of its own
}

// --- Zoom --------------------------------------------------------------------------------------------

float mtpfujifilm_zoom_factor(uint16_t code)
{
    // Indexed by the camera's zoom code, and not in order of magnification: code 3 is 6.0 but code
    // 4 is 4.0. Codes outside the table give 0, which fails the tests for a usable zoom.
    static const float FACTORS[] = {0.0f, 1.0f, 2.5f, 6.0f, 4.0f, 8.0f, 16.0f, 2.0f, 3.3f, 6.6f, 13.1f, 24.0f, 19.7f};
    return code < std::size(FACTORS) ? FACTORS[code] : 0.0f;
}

// Picks the code to write, or 0 when none fits. For zoom it takes the largest factor up to
// ZOOM_SPLIT, else the smallest above it. With codes 1, 2, 3 and 5 offered (1.0, 2.5, 6.0, 8.0) it
// picks 3; once 2 and 3 are refused it picks 5.
uint16_t mtpfujifilm_choose_live_zoom(mtpdevice_t& device, bool zoom)
{
    const mtppropertyinfo_t* property = read_number(device, PROP_LiveZoom, false);
    if (!property)
        return 0;
    const uint32_t refused = device.fujifilm.refused_zooms;
    uint16_t off = 0, below = 0, above = 0;
    float below_factor = 0.0f, above_factor = 0.0f;
    const uint64_t n = mtpvalue_array_size(property->dataset.values);
    for (uint64_t i = 0; i < n; ++i) {
        const int64_t v = mtpvalue_array_s64_at(property->dataset.values, i);
        // Zero is this function's "none" result, and a value above 16 bits would turn into another
        // code in the cast below.
        if (v <= 0 || v > 0xFFFF)
            continue;
        const uint16_t code = uint16_t(v);
        // The mask has one bit for each code below 32; the range test also keeps the shift
        // defined.
        if (code < 32 && (refused & (1u << code)))
            continue;
        if (code == 1) {
            off = code;
            continue;
        }
        const float f = mtpfujifilm_zoom_factor(code);
        if (f > 1.0f && f <= ZOOM_SPLIT && f > below_factor) {
            below = code;
            below_factor = f;
        } else if (f > ZOOM_SPLIT && (above == 0 || f < above_factor)) {
            above = code;
            above_factor = f;
        }
    }
    if (!zoom)
        return off;
    return below != 0 ? below : above;
}

// Writes the best code and, when zooming in, falls back to the next best after a refusal. If 9
// (6.6) is refused, its bit is set and the next round picks 3 (6.0) if offered. Refusals stay in
// the state, so later calls skip those codes at once.
void mtpfujifilm_set_live_zoom(mtpdevice_t& device, bool zoom)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    // Each refusal marks one more code below 32, so this ends within 32 rounds.
    for (;;) {
        const uint16_t code = mtpfujifilm_choose_live_zoom(device, zoom);
        // Also ends the fallback when the best remaining code is the one already in use.
        if (code == 0 || code == fuji.zoom_code)
            return;
        const bool ok = write_number(device, PROP_LiveZoom, code);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Fujifilm live view zoom x%.1f (code %u): %s",
                   device_name(device), double(mtpfujifilm_zoom_factor(code)), unsigned(code), ok ? "ok" : "FAILED");
        if (ok) {
            fuji.zoom_code = code;
            return;
        }
        // Switching zoom off has a single candidate, so there is nothing to fall back to. A code
        // of 32 or more cannot be marked and would be chosen again without end.
        if (!zoom || code >= 32)
            return;
        fuji.refused_zooms |= 1u << code;
    }
}

bool mtpfujifilm_enable_liveview_zoom(mtpdevice_t& device, bool on)
{
    const auto& liveview = device.camera.liveview;
    if (!liveview.is_enabled)
        return false;
    if (on == liveview.is_zoom_enabled)
        return true;
    // The code is looked up before the capture is stopped, so a camera with no usable code keeps
    // its running live view.
    if (mtpfujifilm_choose_live_zoom(device, on) == 0 || !mtpfujifilm_stop_open_capture(device))
        return false;
    const bool state = mtpfujifilm_start_open_capture(device, on);
    mtpfujifilm_set_liveview_state(device, state);
    mtpfujifilm_update_liveview_regions(device);
    // The zoom flag is read again after the state update: if the camera refused the zoom codes,
    // live view runs on without zoom and the call reports failure.
    return state && on == liveview.is_zoom_enabled;
}

// --- Frames ------------------------------------------------------------------------------------------

void mtpfujifilm_download_liveview(mtpdevice_t& device)
{
    // Zero means no frame is ready, which is why zero handles are skipped below. The scan stops at
    // the first handle that is not a waiting photo, so one call fetches at most one frame.
    uint32_t handle = 0;
    if (count_objects(device)) {
        array_t<uint32_t> handles;
        array_init(handles);
        if (read_object_handles(device, handles)) {
            for (uint64_t i = 0; i < array_size(handles) && handle == 0; ++i) {
                const uint32_t h = *array_get(handles, i);
                if (h != 0 && !is_waiting_photo(device.fujifilm, h))
                    handle = h;
            }
        }
        array_free(handles);
    }
    if (handle != 0) {
        qx::MtpContext context;
        mtpbuffer_t& buffer = context.buffer();
        mtpobjectinfo_t info;
        mtpobjectinfo_init(info);
        uint64_t pos = 0;
        // The info must be parsed before GetObject reuses the same buffer. A failed step or an
        // empty object leaves the previous image in place and announces no frame.
        if (mtpdevice_read(device, buffer, OP_GetObjectInfo, mtpparams_make({handle})) &&
            mtpobjectinfo_read(info, device.protocol, handle, buffer, pos) &&
            mtpdevice_read(device, buffer, OP_GetObject, mtpparams_make({handle})) && mtpbuffer_num_bytes(buffer) > 0) {
            buffer_set(device.camera.liveview.image, mtpbuffer_ptr(buffer), mtpbuffer_num_bytes(buffer));
            mtpdevice_liveview_frame(device);
        }
        mtpobjectinfo_free(info);
        // Deleted whatever the fetch gave: the open capture makes the next frame only once it is gone.
        mtpdevice_execute(device, OP_DeleteObject, mtpparams_make({handle, 0}));
    }
    // Runs without a new frame too, so the regions follow focus and zoom changes.
    mtpfujifilm_update_liveview_regions(device);
}

// --- Focus area --------------------------------------------------------------------------------------

void mtpfujifilm_read_focus_area(mtpdevice_t& device)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    // Cleared first, so each early return below leaves the area marked unknown and a later move
    // reads it again.
    fuji.has_focus_area = false;
    const uint16_t code = mtpfujifilm_focus_area_code(device);
    if (code == PROP_NONE)
        return;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, OP_GetDevicePropValue, mtpparams_make({code})))
        return;
    string_t text;
    string_init(&text);
    uint64_t pos = 0;
    if (!mtpbuffer_read_string(buffer, pos, text)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Fujifilm focus area not a string (%zu bytes)",
                   device_name(device), size_t(mtpbuffer_num_bytes(buffer)));
        string_free(&text);
        return;
    }
    int x = 0, y = 0, size = 0;
    // "3,-2,1" gives x 3, y -2 and size 1; "3,-2" converts two numbers and is rejected without
    // touching the cached values.
    if (sscanf(string_cstr(&text), "%20d,%20d,%20d", &x, &y, &size) == 3) {
        fuji.focus_x = x;
        fuji.focus_y = y;
        fuji.focus_size = size;
        fuji.focus_spacing = focus_spacing(device);
        fuji.has_focus_area = true;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Fujifilm focus area: \"%s\" (focus points %.1f%% apart)",
                   device_name(device), string_cstr(&text), double(fuji.focus_spacing * 100.0f));
    } else {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Fujifilm focus area not understood: \"%s\"",
                   device_name(device), string_cstr(&text));
    }
    string_free(&text);
}

// Moves the focus area by an offset in sensor pixels, rounded to whole focus points. With a 6000
// by 4000 sensor and normal spacing, points are 420 apart: x 1000 is 2.38, so 2 points right, and
// y 500 is 1.19, so 1 point down.
bool mtpfujifilm_set_liveview_position(mtpdevice_t& device, int32_t x, int32_t y)
{
    mtpfujifilmstate_t& fuji = device.fujifilm;
    const auto& liveview = device.camera.liveview;
    if (!liveview.is_enabled)
        return false;
    if (!fuji.has_focus_area)
        mtpfujifilm_read_focus_area(device);
    if (!fuji.has_focus_area)
        return false;
    const float spacing = fuji.focus_spacing;
    const float d = float(liveview.sensor_width) * spacing;
    // Guards the divisions below against a sensor width that is still zero.
    if (!(d > 0.0f))
        return false;
    // Both grids reach 42% of the width either side of the centre: 12 times 0.035 or 6 times 0.07.
    // The vertical limit is the number of whole points in half the height, 2000 / 420 giving 4 in
    // the example above.
    const int32_t x_limit = spacing < 0.05f ? 12 : 6;
    const int32_t y_limit = int32_t(float(liveview.sensor_height) * 0.5f / d);
    const int32_t new_x = std::clamp(fuji.focus_x + nearest(float(x) / d), -x_limit, x_limit);
    // Subtracted because focus points count upwards from the centre while y grows downwards.
    const int32_t new_y = std::clamp(fuji.focus_y - nearest(float(y) / d), -y_limit, y_limit);
    // A move that rounds to nothing, or is already at the limit, counts as done without a write.
    if (new_x == fuji.focus_x && new_y == fuji.focus_y)
        return true;
    const bool ok = mtpfujifilm_write_focus_area(device, new_x, new_y);
    mtpfujifilm_update_liveview_regions(device);
    return ok;
}

// Recomputes both rectangles, as left-top and right-bottom corners, from cached state without
// asking the camera. With no zoom and no known focus area, both cover the whole sensor.
void mtpfujifilm_update_liveview_regions(mtpdevice_t& device)
{
    const mtpfujifilmstate_t& fuji = device.fujifilm;
    const auto& liveview = device.camera.liveview;
    const float w = float(liveview.sensor_width);
    const float h = float(liveview.sensor_height);
    rect_t sensor = {{0.0f, 0.0f}, {w, h}};
    rect_t af = sensor;
    float cx = w / 2.0f, cy = h / 2.0f;
    const float g = w * fuji.focus_spacing;
    if (fuji.has_focus_area) {
        // Focus points are offsets from the sensor centre. On a 6000 by 4000 sensor with spacing
        // 0.07, point (2, 1) lies at 3840, 1580.
        cx += float(fuji.focus_x) * g;
        cy -= float(fuji.focus_y) * g;
    }
    const float z = mtpfujifilm_zoom_factor(fuji.zoom_code);
    // The z test covers unknown codes, whose factor 0 must not be divided by, and keeps the window
    // smaller than the sensor so the clamp bounds stay in order.
    if (liveview.is_zoom_enabled && z > 1.0f) {
        const float ww = w / z, wh = h / z;
        // Near an edge the window slides inwards and keeps its size. While zoomed, the autofocus
        // region is the whole visible window.
        const float left = std::clamp(cx - ww / 2.0f, 0.0f, w - ww);
        const float top = std::clamp(cy - wh / 2.0f, 0.0f, h - wh);
        sensor = {{left, top}, {left + ww, top + wh}};
        af = sensor;
    } else if (fuji.has_focus_area) {
        // The side grows by half a point spacing per size step: size 3 gives two spacings, 840 in
        // the example above, and a size of zero or less gives one.
        const float side = float(fuji.focus_size <= 0 ? 2 : fuji.focus_size + 1) * g * 0.5f;
        af = {{cx - side / 2.0f, cy - side / 2.0f}, {cx + side / 2.0f, cy + side / 2.0f}};
    }
    mtpdevice_set_liveview_regions(device, int32_t(liveview.sensor_width), int32_t(liveview.sensor_height), sensor, af);
}

// --- Manual focus ------------------------------------------------------------------------------------

bool mtpfujifilm_liveview_focus(mtpdevice_t& device, uint8_t step)
{
    if (!device.camera.liveview.is_focus_supported)
        return false;
    if (!mtpfujifilm_is_manual_focus(device)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] Fujifilm focus move needs the camera in MF",
                   device_name(device));
        return false;
    }
    // The read is forced because the target is computed from the current position, and a stale one
    // would shift the step.
    const mtppropertyinfo_t* position = read_number(device, PROP_FocusPos, true);
    if (!position || mtpvalue_array_size(position->dataset.values) < 6)
        return false;
    // Step size in thousandths of the distance between the infinity and closest-focus ends of the
    // scale.
    int64_t permille = 0;
    switch (step) {
    case LIVEVIEWFOCUSSTEP_Near1:
    case LIVEVIEWFOCUSSTEP_Far1:
        permille = 10;
        break;
    case LIVEVIEWFOCUSSTEP_Near2:
    case LIVEVIEWFOCUSSTEP_Far2:
        permille = 75;
        break;
    case LIVEVIEWFOCUSSTEP_Near3:
    case LIVEVIEWFOCUSSTEP_Far3:
        permille = 225;
        break;
    default:
        return false;
    }
    const mtpvalue_t& scale = position->dataset.values;
    const int64_t inf = mtpvalue_array_s64_at(scale, 0);
    const int64_t mod = mtpvalue_array_s64_at(scale, 1);
    const int64_t dof = mtpvalue_array_s64_at(scale, 4);
    // The scale may run either way; this says whether larger numbers mean nearer focus. Each end
    // of the clamp is then widened by that end's own margin from the scale.
    const bool near_up = inf < mod;
    int64_t upper = near_up ? mod + mtpvalue_array_s64_at(scale, 3) : inf + mtpvalue_array_s64_at(scale, 2);
    int64_t lower = near_up ? inf - mtpvalue_array_s64_at(scale, 2) : mod - mtpvalue_array_s64_at(scale, 3);
    if (lower > upper)
        std::swap(lower, upper);  // a scale with negative margins must not invert the clamp
    const int64_t span = std::llabs(mod - inf);
    // The scale's sixth value and 1 are lower bounds, so a short scale still moves: a span of 50
    // with the smallest step gives 10 * 50 / 1000 = 0 before them.
    const int64_t size = std::max<int64_t>({permille * span / 1000, mtpvalue_array_s64_at(scale, 5), 1});
    // Relies on the Near steps coming before the Far steps in the enum.
    const bool near = step <= LIVEVIEWFOCUSSTEP_Near3;
    const int64_t current = mtpvalue_as_s64(position->current_value);
    // From 400 with a step of 75, Near goes to 475 when numbers rise towards near, and to 325 when
    // they fall.
    const int64_t target = std::clamp(current + (near == near_up ? size : -size), lower, upper);

    bool ok = mtpfujifilm_write_focus_position(device, int32_t(target));
    if (!ok && device.camera.liveview.is_enabled && device.hooks.enable_liveview) {
        // Some bodies refuse a focus move while the open capture runs.
        device.hooks.enable_liveview(device, false);
        ok = mtpfujifilm_write_focus_position(device, int32_t(target));
        // Runs whether or not the second write succeeded, since live view was switched off just
        // for the retry.
        mtpfujifilm_restore_liveview(device);
    }
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "%s] Fujifilm focus move: %s %d -> %d (INF %d, MOD %d, DOF step %d) %s",
               device_name(device), string_cstr(LiveviewFocusStep_to_string(LiveviewFocusStep(step))), int(current),
               int(target), int(inf), int(mod), int(dof), ok ? "ok" : "FAILED");
    return ok;
}
