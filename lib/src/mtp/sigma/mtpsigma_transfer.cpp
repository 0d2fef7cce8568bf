// Sigma fp picture transfer: a capture or autofocus followed through the capture status of its ImageID,
// finished shots found in the picture list and handed to the engine as in-memory objects, the chunked
// file download, and the watchdogs for a camera that stops making images or loses frames.
//
// Capture status (7+ bytes): byte 1 ImageID, 2 head, 3 tail, u16 status at 4, byte 6 destination.
// Picture list: u32, u32 count, count u32 record offsets; a record is u32 address, u32 size, u32, u32
// name offset, 4 bytes extension, u16 width, u16 height. File chunk: u32 L, L bytes, u16 next. All of
// it comes from the camera and is read only within the received payload.
#include "mtpsigma_internal.h"

#include "qx/camera/cameratext.h"
#include "qx/mtp/mtp_context.h"
#include "qx/mtp/mtp_object.h"
#include "qx/mtp/mtpgeneric.h"

#include <algorithm>
#include <cstring>
#include <string>

using namespace mtpsigma;

namespace {

constexpr int32_t FINAL_STATUS_MAX_READS = 1000;  // the 5 s wait also ends after this many answers
constexpr uint64_t DUMP_TEXT_MAX = 464;
constexpr uint64_t LIST_TEXT_MAX = 1023;

bool is_failed(uint16_t status)
{
    return (status & 0xF000) == 0x6000;
}
bool is_finished(uint16_t status)
{
    return (status & 0xF000) == 0x8000;
}

uint32_t mtpsigma_db_key(uint8_t head, uint8_t tail, uint16_t status)
{
    return (uint32_t(head) << 24) | (uint32_t(tail) << 16) | status;
}

// The camera status: item 2 the state (3 busy), item 5 the ImageIDs in use.
struct camerastatus_t {
    uint16_t status;
    uint8_t ids[32];
    uint32_t num_ids;
};

bool mtpsigma_read_camera_status(mtpdevice_t& device, camerastatus_t* out)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!read_op(device, buffer, MTPSIGMA_GetCamStatus2, 8))
        return false;
    const payload_t d = payload_of(buffer);
    *out = camerastatus_t{};
    item_t item{};
    uint32_t v = 0;
    if (!item_find(d, 2, &item) || !item_element(d, item, 0, &v))
        return false;
    out->status = uint16_t(v);
    if (item_find(d, 5, &item))
        for (uint64_t i = 0; i < item.count && out->num_ids < 32 && item_element(d, item, i, &v); ++i)
            out->ids[out->num_ids++] = uint8_t(v);
    return true;
}

// A NUL-terminated name inside the payload; it ends at the payload's end at the latest.
std::string name_at(const payload_t& d, uint64_t offset)
{
    if (offset == 0 || offset >= d.n)
        return std::string();
    const uint8_t* start = d.p + offset;
    const void* nul = memchr(start, 0, d.n - offset);
    return std::string(reinterpret_cast<const char*>(start),
                       nul ? static_cast<const uint8_t*>(nul) - start : d.n - offset);
}

bool mtpsigma_same_base_name(const std::string& a, const std::string& b)
{
    const size_t dot = a.find('.');
    return dot != std::string::npos && b.size() > dot && b.compare(0, dot + 1, a, 0, dot + 1) == 0;
}

struct pictfile_t {
    uint32_t address;
    uint32_t size;
    std::string name;
    char ext[5];
    uint16_t width;
    uint16_t height;
};

// Visits the picture list's file records that fit; visit returns false to stop.
template <typename F>
void walk_pictures(const payload_t& d, F&& visit)
{
    if (!fits(d, 0, 8))
        return;
    const uint64_t count = u32_at(d, 4);
    for (uint64_t i = 0; i < count; ++i) {
        const uint64_t at = 8 + i * 4;
        if (!fits(d, at, 4))
            return;
        const uint64_t offset = u32_at(d, at);
        if (!fits(d, offset, 26))
            continue;
        pictfile_t f{};
        f.address = u32_at(d, offset);
        f.size = u32_at(d, offset + 4);
        f.name = name_at(d, u32_at(d, offset + 12));
        memcpy(f.ext, d.p + offset + 16, 4);
        f.ext[4] = 0;
        f.width = u16_at(d, offset + 20);
        f.height = u16_at(d, offset + 22);
        if (!visit(f))
            return;
    }
}

bool name_is_recent(const mtpsigmastate_t& sigma, const char* name)
{
    for (const auto& recent : sigma.recent_names)
        if (strncmp(recent, name, 32) == 0)
            return true;
    return false;
}

bool name_is_active(const mtpsigmastate_t& sigma, const char* name)
{
    for (const mtpsigmarecord_t& rec : sigma.records)
        if (rec.handle != 0 && strncmp(rec.name, name, 32) == 0)
            return true;
    return false;
}

void mtpsigma_remember_name(mtpsigmastate_t& sigma, const char* name)
{
    char* slot = sigma.recent_names[sigma.recent_index % 16];
    strncpy(slot, name, 31);
    slot[31] = 0;
    sigma.recent_index = (sigma.recent_index + 1) % 16;
}

// Files of the ImageID whose failed download is still to be retried hold its slot.
bool image_has_retry(const mtpsigmastate_t& sigma, uint8_t image_id)
{
    for (const mtpsigmafailure_t& f : sigma.failures)
        if (f.count != 0 && f.image_id == image_id)
            return true;
    return false;
}

mtpsigmafailure_t* find_failure(mtpsigmastate_t& sigma, const char* name)
{
    for (mtpsigmafailure_t& f : sigma.failures)
        if (f.count != 0 && strncmp(f.name, name, 32) == 0)
            return &f;
    return nullptr;
}

// The slot of an ImageID goes once none of its files waits for a download or a retry.
void clear_when_done(mtpdevice_t& device, uint8_t image_id)
{
    if (!image_has_record(device, image_id, nullptr) && !image_has_retry(device.sigma, image_id))
        mtpsigma_clear_image(device, image_id);
}

// A failed download frees the record, so the next database step offers the picture again as a new
// object (the engine has let go of the failed one); the third failure of a file gives it up.
void download_failed(mtpdevice_t& device, mtpsigmarecord_t& rec)
{
    mtpsigmastate_t& sigma = device.sigma;
    const uint8_t id = rec.image_id;
    char name[32];
    memcpy(name, rec.name, sizeof(name));
    rec.handle = 0;
    mtpsigmafailure_t* f = find_failure(sigma, name);
    if (!f) {
        for (mtpsigmafailure_t& slot : sigma.failures)
            if (slot.count == 0) {
                f = &slot;
                memcpy(f->name, name, sizeof(name));
                f->image_id = id;
                break;
            }
    }
    if (!f)
        return;  // more failures than records at once: retried without a count
    if (++f->count < MTPSIGMA_MAX_DOWNLOAD_FAILURES)
        return;
    SIGMA_LOG(Error, device, "Sigma giving up on %s (ImageID %u) after %u failed downloads", name, unsigned(id),
              unsigned(f->count));
    f->count = 0;
    mtpsigma_remember_name(sigma, name);
    clear_when_done(device, id);
}

}  // namespace

// --- Records ---------------------------------------------------------------------------------------

mtpsigmarecord_t* mtpsigma::find_record(mtpdevice_t& device, uint32_t handle)
{
    if (handle == 0)
        return nullptr;
    for (mtpsigmarecord_t& rec : device.sigma.records)
        if (rec.handle == handle)
            return &rec;
    return nullptr;
}

bool mtpsigma::image_has_record(const mtpdevice_t& device, uint8_t image_id, const mtpsigmarecord_t* except)
{
    for (const mtpsigmarecord_t& rec : device.sigma.records)
        if (&rec != except && rec.handle != 0 && rec.image_id == image_id)
            return true;
    return false;
}

void mtpsigma::free_all_records(mtpdevice_t& device)
{
    memset(device.sigma.records, 0, sizeof(device.sigma.records));
    memset(device.sigma.failures, 0, sizeof(device.sigma.failures));
}

// --- Status reads ----------------------------------------------------------------------------------

// The status reads and slot clears keep to a buffer of their own: a download runs them while the thread's
// transfer buffer holds the downloaded file.
bool mtpsigma_read_capture_status(mtpdevice_t& device, uint8_t image_id, mtpsigmastatus_t* out, bool destination)
{
    mtpbuffer_t buffer;
    mtpbuffer_init(buffer);
    const bool ok = read_op(device, buffer, MTPSIGMA_GetCamCaptStatus, 7, mtpparams_make({image_id}));
    if (!ok) {
        mtpbuffer_free(buffer);
        return false;
    }
    const payload_t d = payload_of(buffer);
    out->image_id = d.p[1];
    out->head = d.p[2];
    out->tail = d.p[3];
    out->status = u16_at(d, 4);
    out->destination = destination ? d.p[6] : 0;
    mtpbuffer_free(buffer);
    SIGMA_LOG(Verbose, device, "Sigma capt status: imageid=%u status=0x%04x head=%u tail=%u", unsigned(out->image_id),
              out->status, unsigned(out->head), unsigned(out->tail));
    return true;
}

void mtpsigma_clear_image(mtpdevice_t& device, uint8_t image_id)
{
    for (mtpsigmafailure_t& f : device.sigma.failures)
        if (f.image_id == image_id)
            f.count = 0;
    mtpbuffer_t buffer;
    mtpbuffer_init(buffer);
    mtpbuffer_reset(buffer);
    mtpbuffer_write_u8(buffer, image_id);
    mtpdevice_write(device, buffer, MTPSIGMA_ClearImageDBSingle, mtpparams_make({image_id}));
    mtpbuffer_free(buffer);
}

void mtpsigma_finish_capture(mtpdevice_t& device, bool ok)
{
    mtpsigmastate_t& sigma = device.sigma;
    sigma.capture_result = ok ? 1 : 0;
    sigma.capture_phase = 0;
    timer_stop(sigma.capture_timer);
    // The engine completes the task (and clears task_pending) only while it is still pending: clearing
    // it here first would leave the capture's task without a result and the camera Busy.
    if (device.camera.capture.is_pending)
        mtpdevice_capture_done(device, ok);
}

// --- Capture status step ---------------------------------------------------------------------------

void mtpsigma_capture_status_step(mtpdevice_t& device)
{
    mtpsigmastate_t& sigma = device.sigma;
    if (sigma.capture_phase == 0)
        return;
    if (sigma.capture_phase == 3) {
        if (sigma.buffer_storage) {
            mtpsigma_finish_capture(device, true);
        } else if (!timer_running(sigma.capture_timer)) {
            // The shot was taken but its picture never became ready: the capture cannot complete.
            SIGMA_LOG(Warning, device, "Sigma capture timed out waiting for ImageID %u", unsigned(sigma.image_id));
            mtpsigma_finish_capture(device, false);
        }
        return;
    }
    mtpsigmastatus_t st{};
    const bool read = mtpsigma_read_capture_status(device, sigma.image_id, &st, false);
    const bool failed = read && is_failed(st.status);
    const bool done = read && (st.status == 5 || is_finished(st.status));

    if (sigma.capture_phase == 2) {
        if (!done) {
            if (failed) {
                SIGMA_LOG(Warning, device, "Sigma AF %s (status 0x%04x)", "failed", st.status);
            } else if (timer_running(sigma.capture_timer)) {
                return;
            } else {
                SIGMA_LOG(Warning, device, "Sigma AF %s (status 0x%04x)", "timed out", st.status);
            }
        }
        mtpsigma_clear_image(device, sigma.image_id);
        sigma.capture_phase = 0;
        sigma.focus_position = 0;
        timer_stop(sigma.capture_timer);
        if (device.camera.autofocus.is_pending)
            mtpdevice_autofocus_done(device, done);
        return;
    }

    if (!done) {
        if (!failed && timer_running(sigma.capture_timer))
            return;
        if (failed && st.status == 0x6001) {
            SIGMA_LOG(Warning, device, "Sigma capture failed: no focus");
            mtpsigma_clear_image(device, sigma.image_id);
        } else if (failed) {
            SIGMA_LOG(Warning, device, "Sigma capture failed: status 0x%04x", st.status);
            mtpsigma_clear_image(device, sigma.image_id);
        } else {
            SIGMA_LOG(Warning, device, "Sigma capture timed out");
        }
        mtpsigma_finish_capture(device, false);
        return;
    }
    sigma.capture_phase = 3;
    timer_start(sigma.capture_timer, MTPSIGMA_CAPTURE_LIMIT_MS);
    if (sigma.buffer_storage)
        mtpsigma_finish_capture(device, true);
}

// --- Image database step ---------------------------------------------------------------------------

void mtpsigma_image_db_step(mtpdevice_t& device)
{
    mtpsigmastate_t& sigma = device.sigma;
    mtpsigmastatus_t db{};
    if (!mtpsigma_read_capture_status(device, 0, &db, false))
        return;
    camerastatus_t cs{};
    const bool have_status = mtpsigma_read_camera_status(device, &cs);
    if (have_status)
        mtpsigma_check_lost_frames(device, cs.ids, cs.num_ids, db.head);

    if (db.head == db.tail) {
        if (sigma.capture_phase == 0)
            settings_refresh_all(device);
        if (have_status)
            mtpsigma_busy_watchdog(device, mtpsigma_db_key(db.head, db.tail, 0), cs.status);
        return;
    }
    mtpsigmastatus_t hs{};
    if (!mtpsigma_read_capture_status(device, db.head, &hs, false))
        return;
    const uint8_t h = hs.image_id;
    const uint16_t d = hs.status;
    if (have_status)
        mtpsigma_busy_watchdog(device, mtpsigma_db_key(db.head, db.tail, d),
                               sigma.buffer_storage && d == 5 ? uint16_t(0) : cs.status);
    if (sigma.buffer_storage) {
        const int64_t key = (int64_t((uint64_t(mtpsigma_db_key(db.head, db.tail, d)) << 16) | cs.status) << 16) |
                            (sigma.frame_buffer_known ? 256 : 0) | sigma.frame_buffer_free;
        if (key != sigma.holding_key) {
            SIGMA_LOG(Info, device,
                      "Sigma holding: image DB head=%u tail=%u, head status 0x%04x, camera status 0x%04x, frame buffer %d free",
                      unsigned(db.head), unsigned(db.tail), d, cs.status,
                      sigma.frame_buffer_known ? int(sigma.frame_buffer_free) : -1);
            sigma.holding_key = key;
        }
    }
    if (is_failed(d) || (is_finished(d) && d != 0x8003)) {
        const bool expected = (sigma.capture_phase == 1 || sigma.capture_phase == 2) && h == sigma.image_id;
        if (!expected) {
            SIGMA_LOG(Info, device, "Sigma clearing non-image ImageID %u (status 0x%04x)", unsigned(h), d);
            mtpsigma_clear_image(device, h);
        }
        return;
    }
    if (d != 5 && d != 0x8003)
        return;
    if (image_has_record(device, h, nullptr))
        return;
    if (sigma.buffer_storage) {
        if (sigma.capture_phase == 0)
            settings_refresh_all(device);
        return;
    }
    const uint32_t n = mtpsigma_add_new_pictures(device, &h, 1);
    if (n == 0 && d == 0x8003 && !image_has_retry(sigma, h)) {
        SIGMA_LOG(Info, device, "Sigma clearing downloaded ImageID %u", unsigned(h));
        mtpsigma_clear_image(device, h);
    }
    if ((sigma.capture_phase == 1 || sigma.capture_phase == 3) && h == sigma.image_id && n > 0)
        mtpsigma_finish_capture(device, true);
}

uint32_t mtpsigma_add_new_pictures(mtpdevice_t& device, const uint8_t* ids, uint32_t count)
{
    mtpsigmastate_t& sigma = device.sigma;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!read_op(device, buffer, MTPSIGMA_GetPictFileInfo2, 8))
        return 0;
    // The objects are handed to the engine after the walk: the engine may reuse this thread's buffer.
    struct added_t {
        mtpsigmarecord_t* rec;
        pictfile_t file;
    };
    added_t added[16];
    uint32_t num_added = 0;
    int64_t shot = -1;
    std::string previous;
    walk_pictures(payload_of(buffer), [&](const pictfile_t& f) {
        if (shot < 0 || !mtpsigma_same_base_name(previous, f.name))
            ++shot;
        previous = f.name;
        if (uint64_t(shot) >= count)
            return false;
        char name[32] = {};
        strncpy(name, f.name.c_str(), 31);
        if (name_is_active(sigma, name) || name_is_recent(sigma, name))
            return true;
        mtpsigmarecord_t* rec = nullptr;
        for (mtpsigmarecord_t& r : sigma.records)
            if (r.handle == 0) {
                rec = &r;
                break;
            }
        if (!rec)
            return false;
        rec->handle = sigma.next_handle++;
        if (sigma.next_handle == 0)
            sigma.next_handle = 1;  // 0 marks a free record
        rec->image_id = ids[shot];
        rec->address = f.address;
        rec->size = f.size;
        memcpy(rec->name, name, sizeof(name));
        added[num_added++] = added_t{rec, f};
        return true;
    });

    for (uint32_t i = 0; i < num_added; ++i) {
        mtpsigmarecord_t& rec = *added[i].rec;
        const pictfile_t& f = added[i].file;
        SIGMA_LOG(Info, device, "Sigma captured image: %s (%s, %u bytes, %ux%u) id=%u at 0x%08x", rec.name, f.ext,
                  rec.size, unsigned(f.width), unsigned(f.height), unsigned(rec.image_id), rec.address);
        mtpobjectinfo_t info;
        mtpobjectinfo_init(info);
        info.protocol = device.protocol;
        info.handle = rec.handle;
        info.format = strncmp(f.ext, "DNG", 3) == 0 ? 0x3802 : 0x3801;
        info.num_bytes = rec.size;
        info.width = f.width;
        info.height = f.height;
        string_set_cstr(&info.filename, rec.name);
        mtpdevice_object_added(device, info, true);
        mtpobjectinfo_free(info);
        // An object the engine did not keep (an identify capture, a refused queue) is never fetched:
        // its file counts as done, or its slot would hold the database at this ImageID.
        auto it = device.objects_by_handle.find(rec.handle);
        if (it == device.objects_by_handle.end() || !it->second->exists) {
            mtpsigma_remember_name(sigma, rec.name);
            const uint8_t id = rec.image_id;
            rec.handle = 0;
            clear_when_done(device, id);
        }
    }
    return num_added;
}

// --- Download --------------------------------------------------------------------------------------

namespace {

// GetBigPartialPictFile names the file by its address, the offset and the most bytes wanted.
mtpparams_t sigma_chunk_params(uint32_t address, uint64_t offset, uint64_t length, uint64_t size)
{
    (void)size;
    return mtpparams_make({address, uint32_t(offset), uint32_t(length)});
}

// Its answer: u32 L, L bytes of the file, u16 next (0: the file ends with them).
bool sigma_chunk_unwrap(const uint8_t* answer, uint64_t n, const uint8_t** bytes, uint64_t* num_bytes, bool* last)
{
    if (n < 6)
        return false;
    const uint64_t length = uint32_t(answer[0]) | uint32_t(answer[1]) << 8 | uint32_t(answer[2]) << 16 |
                            uint32_t(answer[3]) << 24;
    if (n - 6 < length)
        return false;
    const uint32_t next = uint32_t(answer[4 + length]) | uint32_t(answer[5 + length]) << 8;
    *bytes = answer + 4;
    *num_bytes = length;
    *last = next == 0;
    return true;
}

}  // namespace

// The shared chunk loop's rules: every byte the camera sends is read (more than the picture list
// stated too), a file that ends before its stated size is saved as it came and counts as short, and a
// shot goes between two chunks. Either way its slot is cleared: the database holds the next shots
// behind it (the card's copy, where the camera keeps one, stays).
bool mtpsigma_download_memory(mtpdevice_t& device, mtpobject_t& object, mtpbuffer_t& buffer)
{
    mtpsigmastate_t& sigma = device.sigma;
    mtpsigmarecord_t* rec = find_record(device, object.info.handle);
    if (!rec) {
        SIGMA_LOG(Error, device, "no Sigma image record for handle 0x%08x", object.info.handle);
        return false;
    }
    mtpbuffer_reset(buffer);
    stopwatch_t watch;
    stopwatch_init(watch);
    stopwatch_start(watch, 1, TIMEUNIT_Hours);
    const bool between = mtpcontext_has_between();
    const uint32_t address = rec->address;
    mtpchunkread_t read = {MTPSIGMA_GetBigPartialPictFile,
                           sigma_chunk_params,
                           between ? std::min<uint64_t>(MTPSIGMA_CHUNK, MTPDEVICE_BETWEEN_CHUNK) : MTPSIGMA_CHUNK,
                           between,
                           nullptr,
                           nullptr};
    read.unwrap = sigma_chunk_unwrap;
    read.object_id = &address;
    // The work between two chunks may take a shot, whose pictures come in through the database: the
    // record is found again after the read.
    const uint32_t handle = object.info.handle;
    const bool ok = mtpgeneric_read_object(device, object, buffer, read);
    rec = find_record(device, handle);
    if (!rec) {
        stopwatch_free(watch);
        SIGMA_LOG(Error, device, "no Sigma image record for handle 0x%08x", handle);
        return false;
    }
    const uint64_t received = ok ? mtpbuffer_num_bytes(buffer) : 0;
    if (!ok) {
        SIGMA_LOG(Error, device, "Sigma download of %s failed", rec->name);
        stopwatch_free(watch);
        download_failed(device, *rec);
        return false;
    }
    stopwatch_stop(watch);
    mtpdevice_record_download_rate(device.camera, watch, received);
    stopwatch_free(watch);
    mtpsigma_remember_name(sigma, rec->name);
    if (mtpsigmafailure_t* f = find_failure(sigma, rec->name))
        f->count = 0;
    const uint8_t id = rec->image_id;
    if (received < rec->size)
        SIGMA_LOG(Warning, device, "Sigma download of %s ended short: %llu of %u bytes", rec->name,
                  (unsigned long long)received, rec->size);
    else
        SIGMA_LOG(Info, device, "Sigma download complete: %s, %llu bytes", string_cstr(&object.info.filename),
                  (unsigned long long)received);
    if (sigma.settings[13] & 1)
        mtpsigma_wait_image_final(device, id);
    rec->handle = 0;
    clear_when_done(device, id);
    return true;
}

void mtpsigma_wait_image_final(mtpdevice_t& device, uint8_t image_id)
{
    stopwatch_t timer{};
    timer_start(timer, MTPSIGMA_WATCHDOG_MS);
    for (int32_t i = 0; i < FINAL_STATUS_MAX_READS && timer_running(timer); ++i) {
        mtpsigmastatus_t st{};
        if (!mtpsigma_read_capture_status(device, image_id, &st, false) || is_failed(st.status) ||
            is_finished(st.status))
            return;
    }
}

void mtpsigma_flush_image_db(mtpdevice_t& device)
{
    mtpsigmastatus_t st{};
    if (!mtpsigma_read_capture_status(device, 0, &st, false) || st.head == st.tail)
        return;
    SIGMA_LOG(Info, device, "Sigma flushing image DB: head=%u tail=%u", unsigned(st.head), unsigned(st.tail));
    for (int i = 0; i < 64 && st.head != st.tail; ++i) {
        mtpsigma_clear_image(device, st.head);
        if (!mtpsigma_read_capture_status(device, 0, &st, false))
            return;
    }
}

// --- Watchdogs and dumps ---------------------------------------------------------------------------

void mtpsigma_busy_watchdog(mtpdevice_t& device, uint32_t key, uint16_t camera_status)
{
    mtpsigmastate_t& sigma = device.sigma;
    if (camera_status == 3 && key == sigma.db_key) {
        mtpsigma_read_frame_buffer(device);
        const int64_t fb_key = (sigma.frame_buffer_known ? 256 : 0) | sigma.frame_buffer_free;
        const int free = sigma.frame_buffer_known ? int(sigma.frame_buffer_free) : -1;
        if (fb_key != sigma.busy_log_key) {
            SIGMA_LOG(Info, device,
                      "Sigma camera busy with no progress: image DB head=%u tail=%u, head status 0x%04x, frame buffer %d free",
                      unsigned(key >> 24), unsigned((key >> 16) & 0xFF), unsigned(key & 0xFFFF), free);
            sigma.busy_log_key = fb_key;
        }
        if (sigma.frame_buffer_known && sigma.frame_buffer_free == 0) {
            if (!sigma.watchdog_armed) {
                sigma.watchdog_armed = true;
                timer_start(sigma.watchdog_timer, MTPSIGMA_WATCHDOG_MS);
                return;
            }
            if (timer_running(sigma.watchdog_timer))
                return;
            if (!sigma.locked_up) {
                SIGMA_LOG(Error, device,
                          "Sigma camera has stopped making images: frame buffer 0 free, busy with no progress for %u seconds. Unplug the USB cable and plug it back in to recover",
                          unsigned(MTPSIGMA_WATCHDOG_MS / 1000));
                sigma.locked_up = true;
                mtpsigma_dump_image_db(device, "lockup");
                mtpsigma_dump_picture_list(device, "lockup");
            }
            mtpdevice_set_error(device, true);
            return;
        }
    } else {
        sigma.db_key = key;
        sigma.busy_log_key = -1;
    }
    if (sigma.locked_up) {
        SIGMA_LOG(Info, device, "Sigma camera is making images again");
        mtpdevice_set_error(device, false);
    }
    sigma.watchdog_armed = false;
    sigma.locked_up = false;
    timer_stop(sigma.watchdog_timer);
}

void mtpsigma_read_frame_buffer(mtpdevice_t& device)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!read_op(device, buffer, MTPSIGMA_GetCamDataGrp1, 4))
        return;
    uint64_t pos = 0;
    const payload_t d = payload_of(buffer);
    if (group_field(d, GROUP1_SIZES, 8, &pos)) {
        device.sigma.frame_buffer_known = true;
        device.sigma.frame_buffer_free = d.p[pos];
    }
}

void mtpsigma_check_lost_frames(mtpdevice_t& device, const uint8_t* ids, uint32_t count, uint8_t head)
{
    mtpsigmastate_t& sigma = device.sigma;
    for (uint32_t i = 0; i < count; ++i) {
        if (ids[i] == head)
            continue;
        mtpsigmastatus_t st{};
        if (!mtpsigma_read_capture_status(device, ids[i], &st, true))
            continue;
        if (st.status == 0 && st.destination != 0 && st.head != ids[i] && !timer_running(sigma.lost_frame_timer)) {
            timer_start(sigma.lost_frame_timer, MTPSIGMA_WATCHDOG_MS);
            SIGMA_LOG(Warning, device, "Sigma ImageID %u is cleared but staged for destination 0x%02x - the camera has lost a frame",
                      unsigned(ids[i]), st.destination);
        }
    }
}

void mtpsigma_dump_image_db(mtpdevice_t& device, const char* label)
{
    std::string text;
    mtpsigmastatus_t last{};
    for (uint32_t id = 0; id <= 28; ++id) {
        mtpsigmastatus_t st{};
        if (!mtpsigma_read_capture_status(device, uint8_t(id), &st, true))
            continue;
        last = st;
        if (st.status == 0 && st.destination == 0)
            continue;
        char part[32];
        snprintf(part, sizeof(part), " %u:0x%04x/0x%02x", id, st.status, st.destination);
        if (text.size() + strlen(part) <= DUMP_TEXT_MAX)
            text += part;
    }
    SIGMA_LOG(Info, device, "Sigma image DB (%s): head=%u tail=%u, ImageID:status/destination in use:%s", label,
              unsigned(last.head), unsigned(last.tail), text.empty() ? " none" : text.c_str());
}

void mtpsigma_dump_picture_list(mtpdevice_t& device, const char* label)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!mtpdevice_read(device, buffer, MTPSIGMA_GetPictFileInfo2, mtpparams_t{})) {
        SIGMA_LOG(Info, device, "Sigma picture list (%s): GetPictFileInfo2 failed", label);
        return;
    }
    const payload_t d = payload_of(buffer);
    if (d.n <= 7) {
        SIGMA_LOG(Info, device, "Sigma picture list (%s): %u bytes", label, unsigned(d.n));
        return;
    }
    std::string text;
    walk_pictures(d, [&](const pictfile_t& f) {
        char part[96];
        const std::string name = f.name.empty() ? "?" : f.name.substr(0, 32);
        snprintf(part, sizeof(part), " %s:%u@0x%08x", name.c_str(), f.size, f.address);
        if (text.size() + strlen(part) <= LIST_TEXT_MAX)
            text += part;
        return true;
    });
    SIGMA_LOG(Info, device, "Sigma picture list (%s): %u files, name:size@address:%s", label, unsigned(u32_at(d, 4)),
              text.empty() ? " none" : text.c_str());
}
