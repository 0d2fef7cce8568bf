// Live-view frames: the newest encoded frame per camera, its republication and its decode on demand.
// Main thread only.
#include "grid/grid.h"
#include "grid/grid_internal.h"

#include "qx/core/log.h"

namespace {

// Copies other into stamp when they differ; true when they differed.
bool version_sync(qx::Version& stamp, const qx::Version& other)
{
    if (stamp == other)
        return false;
    stamp = other;
    return true;
}

}  // namespace

liveviewframe_t::liveviewframe_t()
{
    buffer_init(encoded);
    decodedimage_init(&decoded[0]);
    decodedimage_init(&decoded[1]);
}

liveviewframe_t::~liveviewframe_t()
{
    decodedimage_free(&decoded[1]);
    decodedimage_free(&decoded[0]);
    buffer_free(encoded);
}

// Looks the camera's record up and creates it on first use, so merely asking for a frame adds an
// entry. The map keeps the pointer until grid_free_liveview_frames; null means an invalid id or a
// failed allocation.
liveviewframe_t* grid_liveview_frame(grid_t& grid, CameraId cameraId)
{
    if (!cameraId.isValid())
        return nullptr;
    auto it = grid.liveview_frames.find(cameraId);
    if (it != grid.liveview_frames.end())
        return it->second;
    liveviewframe_t* record = memory_new<liveviewframe_t>(qx_tag("lvf"), 0);
    // A failed allocation is not entered in the map, so the next call tries again.
    if (record)
        grid.liveview_frames.emplace(cameraId, record);
    return record;
}

// Opens the next round: once the version moves on, each camera may have one new frame kept.
void grid_liveview_tick(grid_t& grid)
{
    grid.liveview_version.increment();
}

bool grid_set_liveview_frame(grid_t& grid, CameraId cameraId, const buffer_t& encoded)
{
    liveviewframe_t* record = grid_liveview_frame(grid, cameraId);
    // Equal stamps: a frame of this camera was already kept since the last tick.
    if (!record || !version_sync(record->encoded_version, grid.liveview_version))
        return false;
    buffer_set(record->encoded, buffer_ptr(encoded), buffer_num_bytes(encoded));
    // Publishing returns nothing, so the result is true for a kept frame even when no event could
    // be sent.
    grid_publish_liveview(grid, cameraId, *record);
    return true;
}

void grid_publish_liveview(grid_t& grid, CameraId cameraId, const liveviewframe_t& record)
{
    qx_ASSERT(cameraId.isValid());
    if (!cameraId.isValid() || !grid_can_send(grid, MSGTYPE_Event))
        return;
    cameraselection_t selection;
    selection.mode = CAMERASELECTION_Single;
    selection.cameraId = cameraId;
    grid_build(
        grid, GRIDMSG_LiveviewUpdated, MSGTYPE_Event,
        [&](msgwriter_t& writer) {
            return cameraselection_write(writer, selection) &&
                   msgwriter_add_raw(writer, CAMERAFIELD_CameraLiveviewImage, record.encoded);
        },
        [&](msg_t* event) { return grid_publish_event(grid, event); });
}

// Decodes only when asked, and at most once per kept frame. The two slots take turns: the image
// handed out last stays intact while the next frame is decoded, and is overwritten by the decode
// after a successful one, so callers must not hold the pointer for long.
const decodedimage_t* grid_decode_liveview_frame(grid_t& grid, CameraId cameraId, qx::Version* out_version)
{
    liveviewframe_t* record = grid_liveview_frame(grid, cameraId);
    if (!record)
        return nullptr;
    if (record->decoded_version == record->encoded_version) {
        // Until a first decode succeeds, the current slot holds no usable image.
        if (!record->decoded_ok[record->current])
            return nullptr;
        if (out_version)
            *out_version = record->decoded_version;
        return &record->decoded[record->current];
    }
    // The slot not in use: current 0 gives 1, current 1 gives (1 + 1) % 2 = 0.
    const int spare = (record->current + 1) % 2;
    record->decoded_version = record->encoded_version;
    record->decoded_ok[spare] = false;
    if (!decodedimage_decode(&record->decoded[spare], record->encoded)) {
        // The stamps are equal now, so these bytes are not tried again; the last good frame stays.
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to decode live view frame");
        return nullptr;
    }
    // The slots swap only after success, so a failed decode never replaces the current image.
    record->current = spare;
    record->decoded_ok[spare] = true;
    if (out_version)
        *out_version = record->decoded_version;
    return &record->decoded[spare];
}

void grid_free_liveview_frames(grid_t& grid)
{
    for (auto& entry : grid.liveview_frames)
        memory_free(entry.second);
    // The entries point to freed records now; clearing them lets a later look-up start afresh.
    grid.liveview_frames.clear();
}
