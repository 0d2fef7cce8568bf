// The generic protocol: the set-up of a camera that speaks only standard PTP, and the capture,
// event, download, delete, memory card, power, clock and sensor-size hooks every vendor set-up starts
// from. The hooks keep no state; they read the DeviceInfo and the property table and write the camera
// record through the engine's setters.
#include "qx/mtp/mtpgeneric.h"

#include "qx/camera/cameratext.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtp_photosaver.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <algorithm>

namespace {

constexpr uint16_t OP_GetStorageIDs = 0x1004;
constexpr uint16_t OP_GetObject = 0x1009;
constexpr uint16_t OP_DeleteObject = 0x100B;
constexpr uint16_t OP_InitiateCapture = 0x100E;
constexpr uint16_t OP_FormatStore = 0x100F;
constexpr uint16_t OP_GetPartialObject = 0x101B;
constexpr uint16_t EV_ObjectAdded = 0x4002;
constexpr uint16_t EV_CaptureComplete = 0x400D;
constexpr uint16_t PROP_BatteryLevel = 0x5001;
constexpr uint16_t PROP_ImageSize = 0x5003;
constexpr uint16_t PROP_DateTime = 0x5011;
constexpr uint16_t PROP_NONE = 0x5000;

const char* device_name(const mtpdevice_t& device)
{
    return string_cstr(&device.camera.serial_number);
}

const mtpfileroad_t DEFAULT_FILE_ROAD = {mtpobject_open_file, mtpobject_finish_file};
mtpfileroad_t g_file_road = DEFAULT_FILE_ROAD;

}  // namespace

void mtpgeneric_set_file_road(const mtpfileroad_t& road)
{
    g_file_road = road.open && road.finish ? road : DEFAULT_FILE_ROAD;
}

// --- Set-up ----------------------------------------------------------------------------------------

void mtpgeneric_hooks(mtphooks_t& hooks)
{
    hooks = mtphooks_t{};
    hooks.read_devicepropdesc = mtpgeneric_read_devicepropdesc;
    hooks.read_devicepropvalue = mtpgeneric_read_devicepropvalue;
    hooks.write_devicepropvalue = mtpgeneric_write_devicepropvalue;
    hooks.poll = mtpgeneric_poll;
    hooks.handle_event = mtpgeneric_handle_event;
    hooks.capture = mtpgeneric_capture;
    hooks.download_memory = mtpgeneric_download_memory;
    hooks.delete_handle = mtpgeneric_delete_handle;
    hooks.delete_object = mtpgeneric_delete_object;
    hooks.format_cards = mtpgeneric_format_cards;
    hooks.query_storage_ids = mtpgeneric_query_storage_ids;
    hooks.compute_str = mtpgeneric_compute_str;
    hooks.record_error = mtpgeneric_record_error;
    hooks.record_zero_read = mtpgeneric_record_zero_read;
}

void mtpgeneric_setup(mtpdevice_t& obj)
{
    qx_ASSERT(obj.protocol == MTPPROTOCOL_Standard);
    const mtpdeviceinfo_t& info = obj.deviceinfo;
    mtphooks_t& hooks = obj.hooks;
    mtpgeneric_hooks(hooks);
    if (mtpdeviceinfo_has_operation(info, OP_GetPartialObject))
        hooks.download_file = mtpgeneric_download_file;
    if (mtpdeviceinfo_has_property(info, PROP_BatteryLevel))
        hooks.update_power = mtpgeneric_update_power;
    if (mtpdeviceinfo_has_property(info, PROP_DateTime)) {
        hooks.read_datetime = mtpgeneric_read_datetime;
        hooks.write_datetime = mtpgeneric_write_datetime;
    }
    for (mtpcameraproperty_t& binding : obj.camera_properties)
        mtpcameraproperty_bind(binding, obj);
}

void mtpgeneric_register()
{
    mtpdevice_set_protocol_setup(MTPPROTOCOL_Standard, mtpgeneric_setup);
}

// --- Capture and events ----------------------------------------------------------------------------

bool mtpgeneric_capture(mtpdevice_t& device)
{
    if (device.camera.liveview.is_enabled && device.hooks.enable_liveview)
        device.hooks.enable_liveview(device, false);
    mtpdevice_apply_latch(device);
    return mtpdevice_execute(device, OP_InitiateCapture, mtpparams_make({0, 0}));
}

void mtpgeneric_handle_event(mtpdevice_t& device, uint16_t code, uint32_t param)
{
    switch (code) {
    case EV_ObjectAdded:
        mtpdevice_handle_object_added(device, param, false);
        // Cameras without a completion event finish the capture with its first object.
        if (device.camera.capture.is_pending && !mtpdeviceinfo_has_event(device.deviceinfo, EV_CaptureComplete))
            mtpdevice_capture_done(device, true);
        return;
    case EV_CaptureComplete:
        if (device.camera.capture.is_pending)
            mtpdevice_capture_done(device, true);
        return;
    default:
        return;
    }
}

void mtpgeneric_poll(mtpdevice_t& device)
{
    for (const mtpcameraproperty_t& binding : device.camera_properties) {
        if (binding.code != PROP_NONE && binding.code != 0)
            array_push(device.properties_to_read, binding.code);
        if (binding.code2 != PROP_NONE && binding.code2 != 0)
            array_push(device.properties_to_read, binding.code2);
    }
    if (!device.pop_event)
        return;
    mtpevent_t event{};
    while (device.pop_event(&event, device.userctx))
        mtpdevice_handle_event(device, event.code, mtpparams_make({event.param}));
}

// --- Downloads -------------------------------------------------------------------------------------

namespace {

// A camera may understate an object by any amount; one that never stops sending is stopped here, with
// at most this much (or the stated size again, when larger) past what it announced.
constexpr uint64_t MAX_OVERRUN = 64ull << 20;

mtpparams_t standard_chunk(uint32_t handle, uint64_t offset, uint64_t length, uint64_t size)
{
    (void)size;
    return mtpparams_make({handle, uint32_t(offset), uint32_t(length)});
}

bool take_into_buffer(void* ctx, const uint8_t* bytes, uint64_t n)
{
    return mtpbuffer_write_bytes(*static_cast<mtpbuffer_t*>(ctx), bytes, n);
}

struct filesink_t {
    const mtpdevice_t* device;
    FILE* fp;
};

bool take_into_stage(void* ctx, const uint8_t* bytes, uint64_t n)
{
    return mtpsaver_stream_put(static_cast<mtpsavestream_t*>(ctx), bytes, n);
}

bool take_into_file(void* ctx, const uint8_t* bytes, uint64_t n)
{
    const filesink_t& sink = *static_cast<const filesink_t*>(ctx);
    const size_t written = fwrite(bytes, 1, size_t(n), sink.fp);
    if (written == n)
        return true;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] file size write mismatch: %llu (expected %llu) - %s",
               device_name(*sink.device), (unsigned long long)written, (unsigned long long)n, strerror(errno));
    return false;
}

}  // namespace

bool mtpgeneric_read_chunks(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& chunk, const mtpchunkread_t& read,
                            uint64_t& received)
{
    received = 0;
    const uint64_t stated = object.info.num_bytes;
    const bool known = stated != MTPOBJECT_SIZE_UNKNOWN;
    // The offset and length travel as 32-bit parameters: nothing past 4 GiB can be asked for.
    const uint64_t limit = known ? std::min<uint64_t>(UINT32_MAX, stated + std::max(stated, MAX_OVERRUN)) : UINT32_MAX;
    const uint64_t step = std::max<uint64_t>(read.chunk, 1);
    bool exact = false;  // the next request asks for what the camera announced, no more
    for (;;) {
        if (received >= limit) {
            // Still more: what came is kept, but as a cut copy, so the camera keeps its own.
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera,
                       "%s] download stopped at %llu bytes, the camera sends more than it announced (%llu): %s",
                       device_name(device), (unsigned long long)received, (unsigned long long)stated,
                       string_cstr(&object.info.filename));
            object.is_short = true;
            return true;
        }
        // Once something came, or where the camera announced nothing more, the camera may answer that
        // the object has ended: an empty chunk, or a refusal.
        const bool may_end = received != 0 || (known && received >= stated);
        const uint64_t wanted = exact ? stated - received : std::min(step, limit - received);
        uint16_t code = 0;
        const uint32_t id = read.object_id ? *read.object_id : object.info.handle;
        if (!mtpdevice_read_ex(device, chunk, read.op_code, read.params(id, received, wanted, stated), may_end, code)) {
            const bool refused = mtpdevice_read_is_refusal(code);
            // A camera may refuse a request that reaches past the end it announced: asked once for just
            // that much, it gives the rest.
            if (refused && !exact && known && received < stated && wanted > stated - received) {
                exact = true;
                continue;
            }
            return may_end && refused;
        }
        exact = false;
        const uint8_t* bytes = mtpbuffer_ptr(chunk);
        uint64_t num_bytes = mtpbuffer_num_bytes(chunk);
        bool last = false;
        if (read.unwrap && !read.unwrap(bytes, num_bytes, &bytes, &num_bytes, &last)) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] malformed chunk of %llu bytes at %llu: %s",
                       device_name(device), (unsigned long long)mtpbuffer_num_bytes(chunk),
                       (unsigned long long)received, string_cstr(&object.info.filename));
            return false;
        }
        // A camera that sends more than it was asked for is asked for the rest at the next offset.
        const uint64_t got = std::min(num_bytes, wanted);
        if (got == 0)
            return may_end;
        if (!read.take(read.ctx, bytes, got))
            return false;
        received += got;
        // A camera that says the object ends here has sent it: short of its stated size or not, the
        // save finds out.
        if (last && got == num_bytes)
            return true;
        if (got < wanted) {
            // A short chunk ends the object only where the camera announced it would end: before that,
            // it is a camera that sends less than asked, and the rest is asked for.
            if (!known || received >= stated)
                return true;
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] PTP buffer fill mismatch: %llu (expected %llu)",
                       device_name(device), (unsigned long long)got, (unsigned long long)wanted);
        }
        if (read.between)
            mtpcontext_between_transactions();
    }
}

bool mtpgeneric_read_object(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer, const mtpchunkread_t& read)
{
    mtpbuffer_t whole;
    mtpbuffer_init(whole);
    mtpbuffer_reset(whole);
    const uint64_t stated = object.info.num_bytes;
    uint8_t* room = nullptr;
    // One block for what the camera announced; more grows it.
    bool ok = stated == MTPOBJECT_SIZE_UNKNOWN || mtpbuffer_reserve(whole, stated, &room);
    if (room)
        mtpbuffer_commit(whole, 0);
    mtpchunkread_t into = read;
    into.take = take_into_buffer;
    into.ctx = &whole;
    uint64_t received = 0;
    // The chunks come in the given buffer (the work between two of them may use it); the object is
    // put together beside it and takes its place at the end.
    ok = ok && mtpgeneric_read_chunks(device, object, buffer, into, received) && received != 0;
    if (ok)
        std::swap(whole, buffer);
    mtpbuffer_free(whole);
    return ok;
}

bool mtpgeneric_download_memory(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer)
{
    stopwatch_t timer;
    stopwatch_init(timer);
    stopwatch_start(timer, 0, TIMEUNIT_Forever);
    // A worker that takes commands for its camera between transactions reads a large photo in chunks,
    // so a shot never waits for the whole transfer. A photo in the camera's own memory comes whole, as
    // it always has: cameras that hold one there are not known to serve it in parts.
    const uint64_t stated = object.info.num_bytes;
    const bool chunked = mtpcontext_has_between() && !object.in_memory && stated != MTPOBJECT_SIZE_UNKNOWN &&
                         stated > MTPDEVICE_BETWEEN_CHUNK &&
                         mtpdeviceinfo_has_operation(device.deviceinfo, OP_GetPartialObject);
    const mtpchunkread_t read = {OP_GetPartialObject, standard_chunk, MTPDEVICE_BETWEEN_CHUNK, true, nullptr, nullptr};
    if (chunked ? !mtpgeneric_read_object(device, object, buffer, read)
                : !mtpdevice_read(device, buffer, OP_GetObject, mtpparams_make({object.info.handle})))
        return false;
    const uint64_t size = mtpbuffer_num_bytes(buffer);
    if (size == 0)
        return false;
    mtpdevice_record_download_rate(device.camera, timer, size);
    return true;
}

bool mtpgeneric_download_file(mtpdevice_t& device, mtpobject_t& object)
{
    return mtpgeneric_download_file_ex(device, object, standard_chunk);
}

bool mtpgeneric_download_file_ex(mtpdevice_t& device, mtpobject_t& object, mtpgeneric_chunk_params_t chunk_params)
{
    if (device.save_stream) {
        // The saving stage writes the chunks as they come; this thread only fetches them, and a chunk
        // waits here for room in the stage's memory with the camera's commands going meanwhile.
        stopwatch_t timer;
        stopwatch_init(timer);
        stopwatch_start(timer, 0, TIMEUNIT_Forever);
        uint64_t chunk = device.download_chunk_size > 0 ? device.download_chunk_size : MTPDEVICE_DOWNLOAD_CHUNK;
        const bool between = mtpcontext_has_between();
        if (between)
            chunk = std::min(chunk, MTPDEVICE_BETWEEN_CHUNK);
        const mtpchunkread_t read = {OP_GetPartialObject, chunk_params, chunk, between, take_into_stage,
                                     device.save_stream};
        uint64_t received = 0;
        qx::MtpContext context;
        const bool ok = mtpgeneric_read_chunks(device, object, context.buffer(), read, received);
        if (ok)
            mtpdevice_record_download_rate(device.camera, timer, received);
        return ok;
    }
    qx::File file;
    if (!g_file_road.open(object, file))
        return false;
    stopwatch_t timer;
    stopwatch_init(timer);
    stopwatch_start(timer, 0, TIMEUNIT_Forever);
    FILE* fp = filehandle_fp(file);
    uint64_t chunk = device.download_chunk_size > 0 ? device.download_chunk_size : MTPDEVICE_DOWNLOAD_CHUNK;
    const bool between = mtpcontext_has_between();
    if (between)
        chunk = std::min(chunk, MTPDEVICE_BETWEEN_CHUNK);
    filesink_t sink{&device, fp};
    const mtpchunkread_t read = {OP_GetPartialObject, chunk_params, chunk, between, take_into_file, &sink};
    uint64_t received = 0;
    qx::MtpContext context;
    bool ok = fp != nullptr && mtpgeneric_read_chunks(device, object, context.buffer(), read, received);
    ok = ok && fflush(fp) == 0;
    if (!ok) {
        const std::string path = path_cstr(object.photo.filename);  // finishing may clear the name
        g_file_road.finish(object, file, false);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to save file: %s", device_name(device),
                   path.c_str());
        return false;
    }
    mtpcontext_between_transactions();  // the transfer is done: a shot goes before the file is finished
    g_file_road.finish(object, file, true);
    // The finish may still fail (the file not flushed to the disk, the journal not written).
    if (!object.is_saved)
        return false;
    mtpdevice_record_download_rate(device.camera, timer, received);
    return true;
}

// --- Deleting and memory cards ---------------------------------------------------------------------

bool mtpgeneric_delete_handle(mtpdevice_t& device, uint32_t handle)
{
    if (handle == 0xFFFFFFFF)
        return false;
    return mtpdevice_execute(device, OP_DeleteObject, mtpparams_make({handle, 0}));
}

bool mtpgeneric_delete_object(mtpdevice_t& device, mtpobject_t& object)
{
    const bool ok = mtpgeneric_delete_handle(device, object.info.handle);
    if (ok)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] photo removed from camera: %s", device_name(device),
                   string_cstr(&object.info.filename));
    else
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to remove photo from camera: %s",
                   device_name(device), string_cstr(&object.info.filename));
    return ok;
}

bool mtpgeneric_read_storage_ids(mtpdevice_t& device, uint16_t op_code, array_t<uint32_t>& ids)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, op_code, mtpparams_t{}))
        return false;
    uint64_t pos = 0;
    return mtpbuffer_read_u32_array(buffer, pos, ids);
}

bool mtpgeneric_query_storage_ids(mtpdevice_t& device, array_t<uint32_t>& ids)
{
    return mtpgeneric_read_storage_ids(device, OP_GetStorageIDs, ids);
}

bool mtpgeneric_format_card(mtpdevice_t& device, uint32_t storage_id)
{
    if ((storage_id & 0xFFFF) == 0) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] ignoring format request for memory card: %08x",
                   device_name(device), storage_id);
        return false;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] formatting memory card: %08x", device_name(device), storage_id);
    const bool ok = mtpdevice_execute(device, OP_FormatStore, mtpparams_make({storage_id, 0}));
    if (!ok)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to format memory card: %08x", device_name(device),
                   storage_id);
    return ok;
}

bool mtpgeneric_format_cards(mtpdevice_t& device)
{
    if (!device.hooks.query_storage_ids)
        return false;
    array_t<uint32_t> ids;
    array_init(ids);
    if (!device.hooks.query_storage_ids(device, ids)) {
        array_free(ids);
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s] failed to query memory cards", device_name(device));
        return false;
    }
    bool ok = true;
    for (uint64_t i = 0; i < array_size(ids) && ok; ++i)
        ok = mtpgeneric_format_card(device, *array_get(ids, i));
    array_free(ids);
    return ok;
}

// --- Power, clock and sensor size ------------------------------------------------------------------

void mtpgeneric_update_power(mtpdevice_t& device)
{
    const mtppropertyinfo_t* battery = mtpdevice_read_property(device, PROP_BatteryLevel, false);
    if (!battery) {
        mtpdevice_set_power(device, POWERSOURCE_Unknown, 0);
        return;
    }
    const int32_t level = int32_t(mtpvalue_as_u32(battery->current_value) & 0xFF);
    mtpdevice_set_power(device, level <= 100 ? POWERSOURCE_Battery : POWERSOURCE_AC, level);
}

bool mtpgeneric_read_datetime(mtpdevice_t& device)
{
    return mtpgeneric_read_datetime_of(device, PROP_DateTime);
}

bool mtpgeneric_read_datetime_of(mtpdevice_t& device, uint16_t code)
{
    const mtppropertyinfo_t* property = mtpdevice_read_property(device, code, true);
    datetime_t camera_time;
    datetime_init(camera_time);
    if (!property || !mtpvalue_to_datetime(property->current_value, camera_time))
        return false;
    datetime_t now;
    datetime_init(now);
    datetime_now(now);
    device.camera.offset_from_localtime_ms = datetime_diff(camera_time, now, TIMEUNIT_Milliseconds);
    mtpdevice_set_changed(device, CAMERAUPDATEFLAG_DateTime);
    return true;
}

bool mtpgeneric_write_datetime(mtpdevice_t& device, int64_t offset, TimeUnit unit)
{
    return mtpgeneric_write_datetime_of(device, offset, unit, PROP_DateTime);
}

bool mtpgeneric_write_datetime_of(mtpdevice_t& device, int64_t offset, TimeUnit unit, uint16_t code)
{
    datetime_t target;
    datetime_init(target);
    mtpclock_next_second(target, offset, unit);
    char text[48];
    snprintf(text, sizeof text, "%4u%02u%02uT%02u%02u%02u", unsigned(target.year), unsigned(target.month),
             unsigned(target.day), unsigned(target.hour), unsigned(target.minute), unsigned(target.second));
    qx::MtpValue value;
    mtpvalue_set_type(value, MTPDATATYPE_STR);
    string_set_cstr(&value.str, text);
    datetime_t now;
    datetime_init(now);
    datetime_now(now);
    if (!mtpdevice_write_property(device, code, value))
        return false;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "%s] sent clock command at: %02d:%02d:%02d.%03d", device_name(device),
               now.hour, now.minute, now.second, now.microsecond / 1000);
    return true;
}

void mtpgeneric_read_sensor_size(mtpdevice_t& device)
{
    const mtppropertyinfo_t* size = mtpdevice_read_property(device, PROP_ImageSize, true);
    if (!size)
        return;
    const auto compute_str = device.hooks.compute_str ? device.hooks.compute_str : mtpgeneric_compute_str;
    int32_t width = 0, height = 0;
    const uint64_t n = mtpvalue_array_size(size->dataset.values);
    for (uint64_t i = 0; i < n; ++i) {
        qx::MtpValue value;
        mtpvalue_array_at(value, size->dataset.values, i);
        string_t text;
        string_init(&text);
        compute_str(device, text, value, PROP_ImageSize);
        int w = 0, h = 0;
        if (sscanf(string_cstr(&text), "%20dx%20d", &w, &h) == 2 && w > width) {
            width = w;
            height = h;
        }
        string_free(&text);
    }
    auto& liveview = device.camera.liveview;
    if (liveview.sensor_width != uint32_t(width) || liveview.sensor_height != uint32_t(height)) {
        liveview.sensor_width = uint32_t(width);
        liveview.sensor_height = uint32_t(height);
        mtpdevice_set_changed(device, CAMERAUPDATEFLAG_LiveviewStatus);
    }
}
