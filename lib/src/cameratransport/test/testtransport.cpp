// The simulated cameras. Each answers as a Nikon Z 6 II: autofocus (busy 2000 ms until its first photo
// since it opened, 50 ms after), InitiateCapture (busy and pending for 200 ms), Nikon event polling that
// reports the new photo, the card's handles, and the photo itself from the sample folder or as a
// generated 6000 x 4000 JPEG, paced at 30 MiB/s. The state machine: idle -> AfDrive or InitiateCapture
// -> busy until DeviceReady sees the timer run out -> CheckEvent reports ObjectAdded + CaptureComplete
// for a pending capture -> idle.
#include "qx/cameratransport/testtransport.h"

#include "image/image.h"
#include "image/imagecontext.h"
#include "qx/cameratransport/transport.h"
#include "qx/cameratransport/transportcontext.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/path.h"
#include "qx/core/stringarray.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <sys/stat.h>

const char* const TESTTRANSPORT_PLATFORM = "linux";

namespace {

enum : uint16_t {
    PTP_GetDeviceInfo = 0x1001,
    PTP_GetStorageIDs = 0x1004,
    PTP_GetObjectHandles = 0x1007,
    PTP_GetObjectInfo = 0x1008,
    PTP_GetObject = 0x1009,
    PTP_GetPartialObject = 0x101B,
    PTP_DeleteObject = 0x100B,
    PTP_InitiateCapture = 0x100E,
    PTP_Nikon_AfDrive = 0x90C1,
    PTP_Nikon_CheckEvent = 0x90C7,
    PTP_Nikon_DeviceReady = 0x90C8,
    PTP_ObjectAdded = 0x4002,
    PTP_CaptureComplete = 0x400D,
    PTP_FormatUndefined = 0x3000,
    PTP_InvalidParameter = 0x201D,
};
constexpr uint8_t PROTOCOL_Nikon = 3;
constexpr int64_t AUTOFOCUS_FIRST_MS = 2000;
constexpr int64_t AUTOFOCUS_MS = 50;
constexpr int64_t CAPTURE_MS = 200;
constexpr double DOWNLOAD_BYTES_PER_MS = 31457.28;  // 30 MiB per second
constexpr uint32_t BLANK_WIDTH = 6000;
constexpr uint32_t BLANK_HEIGHT = 4000;
constexpr uint32_t STORAGE_ID = 1;          // the one card
constexpr uint32_t CARD_MAX_PHOTOS = 1000000;  // bounds what a kept card file can make the camera list

// The count as a bounded decimal: the setting is text anyone can edit.
int32_t parse_count(const qx::String& text)
{
    const char* s = string_cstr(&text);
    char* end = nullptr;
    errno = 0;
    const long value = strtol(s, &end, 10);
    if (end == s || errno != 0 || value < 0 || value > TESTDRIVER_MAX_DEVICES) {
        if (string_not_empty(&text))
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "invalid number of test devices: %s", s);
        return value > TESTDRIVER_MAX_DEVICES && end != s ? TESTDRIVER_MAX_DEVICES : 0;
    }
    return int32_t(value);
}

// Whether the bytes are a photo in a format the image layer recognises by its signature. The colour-
// mapped TGA signature is three bytes that any file may start with, so it does not count here.
bool is_photo(const buffer_t& bytes)
{
    const ImageFormat format = imageformat_detect(bytes);
    return format == IMAGEFORMAT_JPEG || format == IMAGEFORMAT_PNG || format == IMAGEFORMAT_TIFF;
}

// Whether a file starts like a photo. The sample folder is a setting that any local client of the
// External API can point anywhere: only photos may leave it as a camera's pictures, never a key, a
// document or a database that happens to lie beside them.
bool file_is_photo(const char* path)
{
    FILE* f = fopen(path, "rb");
    if (!f)
        return false;
    uint8_t head[16];
    const size_t n = fread(head, 1, sizeof(head), f);
    fclose(f);
    buffer_t bytes;
    buffer_init(bytes);
    buffer_set(bytes, head, n);
    const bool photo = is_photo(bytes);
    buffer_free(bytes);
    return photo;
}

// The sample file for a photo handle; false when the folder setting is empty or holds no photo. The
// photos are counted in the order the folder walk yields them, other files left out.
bool sample_file(uint32_t handle, string_t& path)
{
    qx::Config key;
    key.open("qxcamera.test_photo_path", "");
    const qx::String& folder = key.value();
    if (string_is_empty(&folder))
        return false;
    stringarray_t files;
    stringarray_init(files);
    bool found = false;
    if (filesys_list_files(string_cstr(&folder), true, files)) {
        stringarray_t photos;
        stringarray_init(photos);
        for (uint64_t i = 0; i < stringarray_size(files); ++i)
            if (file_is_photo(string_cstr(&stringarray_get(files, i))))
                stringarray_append(photos, stringarray_get(files, i));
        if (stringarray_size(photos) > 0) {
            string_copy(&path, &stringarray_get(photos, handle % stringarray_size(photos)));
            found = true;
        }
        stringarray_free(photos);
    }
    stringarray_free(files);
    return found;
}

// --- The card ------------------------------------------------------------------------------------------

bool card_is_deleted(const testtransport_t& obj, uint32_t handle)
{
    const uint32_t* begin = array_data(obj.deleted);
    const uint32_t* end = begin + array_size(obj.deleted);
    return std::binary_search(begin, end, handle);
}

void card_mark_deleted(testtransport_t& obj, uint32_t handle)
{
    const uint32_t* begin = array_data(obj.deleted);
    const uint32_t* end = begin + array_size(obj.deleted);
    const uint32_t* at = std::lower_bound(begin, end, handle);
    if (at == end || *at != handle)
        array_insert_at(obj.deleted, handle, uint64_t(at - begin));
}

// A decimal of one card file line after its word; false for anything else.
bool card_number(const char* text, uint32_t* out)
{
    char* end = nullptr;
    errno = 0;
    const unsigned long value = strtoul(text, &end, 10);
    if (end == text || errno != 0 || (*end != '\n' && *end != '\0') || text[0] == '-' || value > CARD_MAX_PHOTOS)
        return false;
    *out = uint32_t(value);
    return true;
}

// "photos <n>" and then one "deleted <handle>" line per photo taken off. A file that cannot be read is
// an empty card; lines that do not read are passed over.
void card_load(testtransport_t& obj)
{
    obj.photo_count = 0;
    array_clear(obj.deleted);
    if (string_is_empty(&obj.card_file))
        return;
    FILE* f = fopen(string_cstr(&obj.card_file), "rb");
    if (!f)
        return;
    char line[64];
    uint32_t value = 0;
    while (fgets(line, sizeof(line), f)) {
        if (strncmp(line, "photos ", 7) == 0 && card_number(line + 7, &value))
            obj.photo_count = value;
        else if (strncmp(line, "deleted ", 8) == 0 && card_number(line + 8, &value) && value >= 1 &&
                 value <= obj.photo_count)
            card_mark_deleted(obj, value);
    }
    fclose(f);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "SIMULATE card of %u photos (%llu deleted): %s", obj.photo_count,
               (unsigned long long)array_size(obj.deleted), string_cstr(&obj.card_file));
}

// Written whole beside the file and renamed over it, so a stop at any moment leaves the old or the new card.
void card_save(const testtransport_t& obj)
{
    if (string_is_empty(&obj.card_file))
        return;
    qx::String temp;
    string_format(&temp, "%s.tmp", string_cstr(&obj.card_file));
    FILE* f = fopen(string_cstr(&temp), "wb");
    if (!f) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to write simulated card: %s", string_cstr(&temp));
        return;
    }
    bool ok = fprintf(f, "photos %u\n", obj.photo_count) > 0;
    for (uint64_t i = 0; ok && i < array_size(obj.deleted); ++i)
        ok = fprintf(f, "deleted %u\n", *array_get(obj.deleted, i)) > 0;
    ok = fclose(f) == 0 && ok;
    if (!ok || rename(string_cstr(&temp), string_cstr(&obj.card_file)) != 0) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to write simulated card: %s", string_cstr(&obj.card_file));
        remove(string_cstr(&temp));
    }
}

// The handles on the card, for every storage (0xFFFFFFFF) or for the one card.
uint16_t read_object_handles(const testtransport_t& obj, const mtpparams_t* params, mtpbuffer_t& buffer)
{
    if (!params || params->count < 1)
        return MTPRESPONSE_GeneralError;
    const uint32_t storage = params->values[0];
    array_t<uint32_t> handles;
    array_init(handles);
    if (storage == 0xFFFFFFFF || storage == STORAGE_ID)
        for (uint32_t handle = 1; handle <= obj.photo_count; ++handle)
            if (!card_is_deleted(obj, handle))
                array_push(handles, handle);
    mtpbuffer_write_u32_array(buffer, handles);
    array_free(handles);
    return MTPRESPONSE_OK;
}

bool one_parameter(const mtpparams_t* params)
{
    return params && params->count == 1;
}

uint16_t read_device_info(testtransport_t& obj, mtpbuffer_t& buffer)
{
    mtpbuffer_write_u16(buffer, 0);  // standard version
    mtpbuffer_write_u32(buffer, 0);  // vendor extension id
    mtpbuffer_write_u16(buffer, 0);  // vendor extension version
    mtpbuffer_write_string(buffer, string_t{});
    mtpbuffer_write_u16(buffer, 0);  // functional mode
    array_t<uint16_t> operations;
    array_init(operations);
    for (uint16_t op : {PTP_Nikon_CheckEvent, PTP_Nikon_DeviceReady, PTP_Nikon_AfDrive, PTP_GetPartialObject})
        array_push(operations, op);
    array_t<uint16_t> none;
    array_init(none);
    mtpbuffer_write_u16_array(buffer, operations);
    for (int i = 0; i < 4; ++i)  // events, device properties, capture formats, image formats
        mtpbuffer_write_u16_array(buffer, none);
    array_free(operations);
    qx::String text;
    string_set_cstr(&text, "Nikon");
    mtpbuffer_write_string(buffer, text);
    string_set_cstr(&text, "Z 6 II");
    mtpbuffer_write_string(buffer, text);
    mtpbuffer_write_string(buffer, string_t{});
    mtpbuffer_write_string(buffer, obj.name);
    return MTPRESPONSE_OK;
}

uint16_t read_object_info(uint32_t handle, mtpbuffer_t& buffer)
{
    qx::String path;
    if (!sample_file(handle, path))
        return MTPRESPONSE_GeneralError;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "SIMULATE photo from: %s", string_cstr(&path));
    fileinfo_t info;
    fileinfo_init(info);
    filesys_query(info, path);
    const uint64_t size = info.exists ? info.size : 0;
    fileinfo_free(info);
    const uint64_t start = mtpbuffer_num_bytes(buffer);
    mtpbuffer_write_u32(buffer, STORAGE_ID);
    mtpbuffer_write_u16(buffer, PTP_FormatUndefined);
    mtpbuffer_write_u16(buffer, 0);  // protection
    mtpbuffer_write_u32(buffer, uint32_t(size > UINT32_MAX ? UINT32_MAX : size));
    mtpbuffer_write_u16(buffer, PTP_FormatUndefined);  // thumb format
    for (int i = 0; i < 3; ++i)                         // thumb size, width, height
        mtpbuffer_write_u32(buffer, 0);
    mtpbuffer_write_u32(buffer, 0);  // image width
    mtpbuffer_write_u32(buffer, 0);  // image height
    mtpbuffer_write_u32(buffer, 1);  // image bit depth
    while (mtpbuffer_num_bytes(buffer) - start < 52)
        mtpbuffer_write_u8(buffer, 0);  // parent, association type and description, sequence number
    path_t p;
    path_init(p);
    path_set(p, path);
    qx::String name;
    string_format(&name, "TEST_%u%s", handle, string_cstr(&path_extension(p)));
    path_free(p);
    mtpbuffer_write_string(buffer, name);
    datetime_t now;
    datetime_init(now);
    datetime_now(now);
    mtpbuffer_write_datetime(buffer, now);
    datetime_free(now);
    return MTPRESPONSE_OK;
}

// The hold on downloads: every simulated camera's GetObject waits while it is on, so a test can keep a
// camera with its download worker for as long as it needs, without guessing at a download's time.
struct downloadhold_t {
    std::mutex mutex;
    std::condition_variable lifted;
    bool on = false;
    int32_t waiting = 0;
};

downloadhold_t& download_hold()
{
    static downloadhold_t hold;
    return hold;
}

// A minute at most: a test that forgets to lift the hold slows its downloads, it never hangs them.
void wait_for_download_hold()
{
    downloadhold_t& hold = download_hold();
    std::unique_lock<std::mutex> lock(hold.mutex);
    if (!hold.on)
        return;
    ++hold.waiting;
    hold.lifted.wait_for(lock, std::chrono::minutes(1), [&] { return !hold.on; });
    --hold.waiting;
}

// The photo's bytes: its sample file, else the generated JPEG.
bool load_photo(uint32_t handle, buffer_t& bytes)
{
    qx::String path;
    // Checked again as loaded: the file may have been replaced since it was listed.
    bool loaded =
        sample_file(handle, path) && filesys_load(string_cstr(&path), bytes, nullptr) && is_photo(bytes);
    if (!loaded) {
        buffer_clear(bytes);
        image_t img;
        image_init(&img);
        qx::ImageContext images;
        uint32_t stride = 0;
        uint8_t* pixels = nullptr;
        loaded = image_alloc(&img, BLANK_WIDTH, BLANK_HEIGHT, PIXELFORMAT_RGB_888, ORIENTATION_None) &&
                 image_lock(&img, nullptr, &stride, &pixels);
        if (loaded) {
            image_unlock(&img);
            loaded = images.encode(IMAGEFORMAT_JPEG, &img, bytes);
        }
        image_free(&img);
    }
    return loaded;
}

// The transfer's time at the simulated rate, less what was spent already.
void pace(stopwatch_t& watch, uint64_t num_bytes)
{
    const double simulated_ms = double(num_bytes) / DOWNLOAD_BYTES_PER_MS;
    const double spent_ms = stopwatch_elapsed_f(watch, TIMEUNIT_Milliseconds);
    if (simulated_ms > spent_ms + 1.0)
        time_sleep(int64_t(simulated_ms - spent_ms), TIMEUNIT_Milliseconds);
}

uint16_t read_object(uint32_t handle, mtpbuffer_t& buffer)
{
    wait_for_download_hold();
    stopwatch_t watch;
    stopwatch_init(watch);
    stopwatch_start(watch, 0, TIMEUNIT_Forever);
    buffer_t bytes;
    buffer_init(bytes);
    const bool loaded = load_photo(handle, bytes);
    uint16_t result = MTPRESPONSE_GeneralError;
    if (loaded) {
        const double simulated_ms = double(buffer_num_bytes(bytes)) / DOWNLOAD_BYTES_PER_MS;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "SIMULATE %.2f ms download", simulated_ms);
        pace(watch, buffer_num_bytes(bytes));
        result = mtpbuffer_write_buffer(buffer, bytes) ? uint16_t(MTPRESPONSE_OK) : uint16_t(MTPRESPONSE_GeneralError);
    }
    buffer_free(bytes);
    stopwatch_free(watch);
    return result;
}

// One chunk of a photo (handle, offset, length): the photo is loaded at its first chunk and kept until
// another photo (or this one from its start) is read; each chunk waits on the hold and is paced at the
// simulated rate. The file may have changed since its ObjectInfo was read: the chunks serve the file as
// loaded, to its end.
uint16_t read_partial_object(testtransport_t& obj, const mtpparams_t* params, mtpbuffer_t& buffer)
{
    if (!params || params->count < 3)
        return MTPRESPONSE_GeneralError;
    const uint32_t handle = params->values[0];
    const uint64_t offset = params->values[1];
    const uint64_t length = params->values[2];
    wait_for_download_hold();
    stopwatch_t watch;
    stopwatch_init(watch);
    stopwatch_start(watch, 0, TIMEUNIT_Forever);
    if (obj.chunk_handle != handle || offset == 0) {
        buffer_clear(obj.chunk_bytes);
        obj.chunk_handle = load_photo(handle, obj.chunk_bytes) ? handle : 0;
        obj.chunks_served = 0;
    }
    uint16_t result = MTPRESPONSE_GeneralError;
    const uint64_t size = buffer_num_bytes(obj.chunk_bytes);
    if (obj.chunk_handle == handle && offset <= size) {
        const uint64_t n = std::min(length, size - offset);
        pace(watch, n);
        ++obj.chunks_served;
        obj.mid_download = offset + n < size;
        result = mtpbuffer_write_bytes(buffer, buffer_ptr(obj.chunk_bytes) + offset, n) ? uint16_t(MTPRESPONSE_OK)
                                                                                       : uint16_t(MTPRESPONSE_GeneralError);
        // The bytes stay until another photo or a new transfer is asked for: a read at the end answers
        // that the object ended, as a camera's would, never with the file as it may be by then.
        if (n != 0 && offset + n >= size)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "SIMULATE chunked download of %u chunks", obj.chunks_served);
    } else if (obj.chunk_handle == handle) {
        result = PTP_InvalidParameter;  // as a camera refuses a read past the object's end
    }
    stopwatch_free(watch);
    return result;
}

// The sample's permission bits for group and others.
uint32_t sample_share_mode(uint32_t handle)
{
    qx::String path;
    if (!sample_file(handle, path))
        return 077u;  // the generated photo is nobody's secret
    struct stat st;
    return ::stat(string_cstr(&path), &st) == 0 ? uint32_t(st.st_mode) & 077u : 0u;
}

uint16_t check_event(testtransport_t& obj, mtpbuffer_t& buffer)
{
    if (!obj.busy && obj.capture_pending && !stopwatch_update(obj.busy_timer)) {
        obj.capture_pending = false;
        obj.photo_count++;
        obj.session_photos++;
        card_save(obj);  // on the card before the engine hears of it, as a camera's photo is
        mtpbuffer_write_u16(buffer, 2);
        mtpbuffer_write_u16(buffer, PTP_ObjectAdded);
        mtpbuffer_write_u32(buffer, obj.photo_count);
        mtpbuffer_write_u16(buffer, PTP_CaptureComplete);
        mtpbuffer_write_u32(buffer, 0);
    } else {
        mtpbuffer_write_u16(buffer, 0);
    }
    return MTPRESPONSE_OK;
}

}  // namespace

void testtransport_hold_downloads(bool on)
{
    downloadhold_t& hold = download_hold();
    {
        std::lock_guard<std::mutex> lock(hold.mutex);
        hold.on = on;
    }
    hold.lifted.notify_all();
}

int32_t testtransport_held_downloads()
{
    downloadhold_t& hold = download_hold();
    std::lock_guard<std::mutex> lock(hold.mutex);
    return hold.waiting;
}

// --- Driver ----------------------------------------------------------------------------------------

void testdriver_init(testdriver_t& obj)
{
    obj.count_key = nullptr;
    obj.count = 0;
}

bool testdriver_open(testdriver_t& obj)
{
    if (!obj.count_key) {
        obj.count_key = new (std::nothrow) qx::Config();
        if (!obj.count_key)
            return false;
        obj.count_key->open("qxcamera.num_test_devices", "0");
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "opened camera transport: Test");
    return true;
}

void testdriver_close(testdriver_t&)
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "closed camera transport: Test");
}

void testdriver_free(testdriver_t& obj)
{
    delete obj.count_key;
    obj.count_key = nullptr;
}

bool testdriver_detect(testdriver_t& obj, std::vector<transportinfo_t>& ports)
{
    if (obj.count_key && obj.count_key->isChanged())
        obj.count = parse_count(obj.count_key->value());
    // Simulated cameras of several computers in one grid need serial numbers of their own: the camera
    // key is built from the serial number, and equal keys would make them one camera.
    qx::Config prefix_key;
    prefix_key.open("qxcamera.test_device_prefix", "");
    const qx::String& prefix = prefix_key.value();
    for (int32_t i = 0; i < obj.count; ++i) {
        transportinfo_t port;
        transportinfo_init(port);
        port.kind = TRANSPORTKIND_Test;
        port.port = i % TESTTRANSPORT_NUM_PORTS;
        port.handle = &obj;
        string_format(&port.id, "test%02d", i);
        if (string_is_empty(&prefix))
            string_format(&port.name, "TEST_%d_%d_%s", port.port, i, TESTTRANSPORT_PLATFORM);
        else
            string_format(&port.name, "TEST_%s_%d_%d_%s", prefix.c_str(), port.port, i, TESTTRANSPORT_PLATFORM);
        ports.push_back(port);
    }
    return true;
}

bool testdriver_accept(testdriver_t&, const transportinfo_t&)
{
    return true;
}

uint32_t testdriver_update_count(testdriver_t& obj)
{
    if (!obj.count_key || !obj.count_key->isChanged())
        return 0;
    const int32_t count = parse_count(obj.count_key->value());
    const int32_t before = obj.count;
    obj.count = count;
    return count < before ? uint32_t(TRANSPORT_Departed) : count > before ? uint32_t(TRANSPORT_Arrived) : 0u;
}

// --- Transport -------------------------------------------------------------------------------------

void testtransport_init(testtransport_t& obj)
{
    string_init(&obj.name);
    stopwatch_init(obj.busy_timer);
    obj.capture_pending = false;
    obj.busy = false;
    obj.photo_count = 0;
    obj.session_photos = 0;
    array_init(obj.deleted);
    string_init(&obj.card_file);
    obj.latch_index = -1;
    obj.command_ticks = 0;
    obj.chunk_handle = 0;
    buffer_init(obj.chunk_bytes);
    obj.chunks_served = 0;
    obj.mid_download = false;
}

void testtransport_free(testtransport_t& obj)
{
    string_free(&obj.name);
    stopwatch_free(obj.busy_timer);
    array_free(obj.deleted);
    string_free(&obj.card_file);
    buffer_free(obj.chunk_bytes);
}

bool testtransport_open(testtransport_t& obj, const transportinfo_t& port)
{
    string_copy(&obj.name, &port.name);
    obj.session_photos = 0;
    string_clear(&obj.card_file);
    qx::Config folder_key;
    folder_key.open("qxcamera.test_card_path", "");
    const qx::String& folder = folder_key.value();
    // The port name is built from a number and an optional prefix anyone can set: a name that could
    // leave the folder keeps its card in memory.
    const char* name = string_cstr(&obj.name);
    if (string_not_empty(&folder) && string_not_empty(&obj.name) && !strchr(name, '/') && strcmp(name, ".") != 0 &&
        strcmp(name, "..") != 0)
        string_format(&obj.card_file, "%s/%s.card", string_cstr(&folder), name);
    card_load(obj);
    return true;
}

void testtransport_close(testtransport_t&, bool) {}

void testtransport_set_latch(testtransport_t& obj, int32_t latch_index)
{
    obj.latch_index = latch_index;
}

static uint16_t testtransport_command(testtransport_t& obj, uint8_t protocol, uint16_t op_code,
                                      const mtpparams_t* params);

uint16_t testtransport_execute(testtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                               mtpparams_t*, uint32_t* transaction_id)
{
    if (transaction_id)
        *transaction_id = 0;
    int64_t released_at = -1;
    qx::LatchPriority priority(obj.latch_index >= 0);
    if (obj.latch_index >= 0) {
        const int32_t latch = obj.latch_index;
        obj.latch_index = -1;
        if (!qx::TransportContext().waitLatch(latch))
            return MTPRESPONSE_LatchCancelled;
        released_at = time_ticks();
    }
    obj.command_ticks = time_ticks();
    const uint16_t result = testtransport_command(obj, protocol, op_code, params);
    priority.restore();
    // Logged after the command, as a real camera's transport does, so the log's lock never holds up a
    // release that fires many cameras at once.
    if (released_at >= 0)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "latch released at %lld us",
                   (long long)time_from_ticks(released_at, TIMEUNIT_Microseconds));
    if (op_code == PTP_InitiateCapture && result == MTPRESPONSE_OK && obj.mid_download)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "SIMULATE %zu ms capture after chunk %u of a download",
                   size_t(CAPTURE_MS), obj.chunks_served);
    else if (op_code == PTP_InitiateCapture && result == MTPRESPONSE_OK)
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "SIMULATE %zu ms capture", size_t(CAPTURE_MS));
    return result;
}

static uint16_t testtransport_command(testtransport_t& obj, uint8_t protocol, uint16_t op_code,
                                      const mtpparams_t* params)
{
    if (protocol == PROTOCOL_Nikon && op_code == PTP_Nikon_AfDrive) {
        if (obj.busy)
            return MTPRESPONSE_DeviceBusy;
        obj.busy = true;
        const int64_t ms = obj.session_photos == 0 ? AUTOFOCUS_FIRST_MS : AUTOFOCUS_MS;
        stopwatch_start(obj.busy_timer, ms, TIMEUNIT_Milliseconds);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "SIMULATE %zu ms autofocus", size_t(ms));
        return MTPRESPONSE_OK;
    }
    if (protocol == PROTOCOL_Nikon && op_code == PTP_Nikon_DeviceReady) {
        if (obj.busy && !stopwatch_update(obj.busy_timer))
            obj.busy = false;
        return obj.busy ? uint16_t(MTPRESPONSE_DeviceBusy) : uint16_t(MTPRESPONSE_OK);
    }
    if (op_code == PTP_DeleteObject) {
        if (obj.busy)
            return MTPRESPONSE_DeviceBusy;
        // The handle, and the object format that only a delete of every object (0xFFFFFFFF) heeds: the
        // program sends both. A handle that is not on the card is gone already: the delete succeeds, as
        // it always has here. The card's objects are listed with an undefined format: a delete of every
        // object of another format deletes none.
        if (!params || params->count < 1 || params->count > 2)
            return PTP_InvalidParameter;
        const uint32_t handle = params->values[0];
        const uint32_t format = params->count == 2 ? params->values[1] : 0;
        if (handle == 0xFFFFFFFF) {
            if (format != 0 && format != PTP_FormatUndefined)
                return MTPRESPONSE_OK;
            for (uint32_t h = 1; h <= obj.photo_count; h++) {
                if (!card_is_deleted(obj, h))
                    card_mark_deleted(obj, h);
            }
            card_save(obj);
        } else if (handle >= 1 && handle <= obj.photo_count && !card_is_deleted(obj, handle)) {
            card_mark_deleted(obj, handle);
            card_save(obj);
        }
        return MTPRESPONSE_OK;
    }
    if (op_code == PTP_InitiateCapture) {
        if (obj.busy)
            return MTPRESPONSE_DeviceBusy;
        obj.busy = true;
        obj.capture_pending = true;
        stopwatch_start(obj.busy_timer, CAPTURE_MS, TIMEUNIT_Milliseconds);
        return MTPRESPONSE_OK;
    }
    return MTPRESPONSE_GeneralError;
}

uint16_t testtransport_read(testtransport_t& obj, uint8_t protocol, uint16_t op_code, const mtpparams_t* params,
                            mtpparams_t*, uint32_t* transaction_id, mtpbuffer_t* buffer)
{
    if (transaction_id)
        *transaction_id = 0;
    if (!buffer)
        return MTPRESPONSE_GeneralError;
    mtpbuffer_reset(*buffer);
    switch (op_code) {
    case PTP_GetDeviceInfo:
        return read_device_info(obj, *buffer);
    case PTP_GetStorageIDs: {
        array_t<uint32_t> ids;
        array_init(ids);
        array_push(ids, STORAGE_ID);
        mtpbuffer_write_u32_array(*buffer, ids);
        array_free(ids);
        return MTPRESPONSE_OK;
    }
    case PTP_GetObjectHandles:
        return read_object_handles(obj, params, *buffer);
    case PTP_GetObjectInfo:
        return one_parameter(params) ? read_object_info(params->values[0], *buffer) : uint16_t(MTPRESPONSE_GeneralError);
    case PTP_GetObject:
        return one_parameter(params) ? read_object(params->values[0], *buffer) : uint16_t(MTPRESPONSE_GeneralError);
    case PTP_GetPartialObject:
        return read_partial_object(obj, params, *buffer);
    case PTP_Nikon_CheckEvent:
        return protocol == PROTOCOL_Nikon ? check_event(obj, *buffer) : uint16_t(MTPRESPONSE_GeneralError);
    default:
        return MTPRESPONSE_GeneralError;
    }
}

uint16_t testtransport_write(testtransport_t&, uint8_t, uint16_t, const mtpparams_t*, mtpparams_t*,
                             uint32_t* transaction_id, mtpbuffer_t*)
{
    if (transaction_id)
        *transaction_id = 0;
    return MTPRESPONSE_GeneralError;
}

uint32_t testtransport_poll(testtransport_t&)
{
    return 0;
}

uint32_t testtransport_share_mode(testtransport_t&, uint32_t handle)
{
    return sample_share_mode(handle);
}
