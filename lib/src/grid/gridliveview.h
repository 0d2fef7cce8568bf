// Live-view frames: the newest encoded frame of every camera that sends live view, with a change stamp,
// republished as LiveviewUpdated and decoded on demand for the drawing windows.
//
// A frame arrives from this computer's camera server or, for a computer that consumes the live view of
// others, from a network node. At most one frame per camera is kept between two grid polls; the others
// are dropped. A drawing window asks for the decoded frame with grid_decode_liveview_frame and uploads it
// only when the stamp it gets differs from the one it uploaded last.
//
// Main thread only. The tick is one atomic increment and the stamps are copied atomically, so a stamp
// read elsewhere is never torn, but the frames themselves are touched on the main thread alone.
#pragma once

#include "qx/core/buffer.h"
#include "qx/core/config.h"
#include "qx/db/recordid.h"

#include "image/image.h"

struct grid_t;

// One camera's frames: the newest encoded one and two decoded images, so that the image a view still
// uses is not overwritten by the next decode.
struct liveviewframe_t {
    liveviewframe_t();
    ~liveviewframe_t();
    liveviewframe_t(const liveviewframe_t&) = delete;
    liveviewframe_t& operator=(const liveviewframe_t&) = delete;

    int current = 0;              // which decoded image holds the newest good frame
    qx::Version encoded_version;  // the grid's live-view tick when the encoded frame was stored
    qx::Version decoded_version;  // the stamp of the frame last decoded (or whose decode failed)
    buffer_t encoded;
    decodedimage_t decoded[2];
    bool decoded_ok[2] = {false, false};
};

// The camera's record, created on first use; null for an id that is not valid.
liveviewframe_t* grid_liveview_frame(grid_t& grid, CameraId cameraId);
// Advances the live-view tick: once per grid poll (and by the screenshot run).
void grid_liveview_tick(grid_t& grid);
// Keeps the bytes as the camera's newest frame and publishes it, unless a frame of this camera was
// already kept since the last tick (then the bytes are dropped). False when nothing was kept.
bool grid_set_liveview_frame(grid_t& grid, CameraId cameraId, const buffer_t& encoded);
// Publishes the record's frame as LiveviewUpdated.
void grid_publish_liveview(grid_t& grid, CameraId cameraId, const liveviewframe_t& record);
// The newest frame decoded, with its stamp in *out_version; null when there is no good frame. A frame
// is decoded once: asking again without a new frame returns the same image and stamp. A frame that
// does not decode is skipped and the previous good one returned, with the new frame's stamp. The image
// stays valid until the second decode of a newer frame of this camera.
const decodedimage_t* grid_decode_liveview_frame(grid_t& grid, CameraId cameraId, qx::Version* out_version);
// Frees every record (the grid's destruction).
void grid_free_liveview_frames(grid_t& grid);
