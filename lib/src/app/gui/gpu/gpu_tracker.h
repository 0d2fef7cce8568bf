// The GUI side of texture loading: the GPU records of photos, assets and
// live-view cameras, one DecodeImage request per waiting photo and frame to the
// image thread, the replies turned into textures on the GUI thread, and the
// purge of textures that went undrawn for the age limit.
#pragma once

#include "app/gui/gpu/gpu_photo.h"

#include "qx/core/config.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/core/time.h"

#include <cstdint>
#include <map>
#include <unordered_map>
#include <vector>

// One camera's live-view texture, uploaded only when the grid's frame version
// moved.
struct gpucamera_t {
    int64_t cameraId;
    gputexture_t texture;
    qx::Version version;
    stopwatch_t fps_timer;
    int32_t frame_count;
    int32_t fps;
};

// Where live-view frames come from: the camera's newest decoded frame and its
// version, or null when there is none. Installed by the grid side; without one
// no camera shows live view.
typedef const decodedimage_t* (*gpuliveview_source_fn)(int64_t cameraId, qx::Version* version, void* user);
// Where requests go: the image thread's node id, starting the thread when
// needed; 0 when unavailable.
typedef uint32_t (*gpuimagenode_fn)(void* user);
// A reply reached the photo (also a failed one), or a photo refused by the load
// limit may now be asked for again; the application repaints its windows.
typedef void (*gpuphotoloaded_fn)(qx::gpuphoto_t* photo, void* user);

struct gputracker_t {
    std::unordered_map<int64_t, gpucamera_t*> cameras;
    std::unordered_map<int64_t, qx::gpuphoto_t*> photos;
    std::vector<qx::gpuphoto_t*> assets;
    std::vector<qx::gpuphoto_t*> photos_loaded;
    std::vector<qx::gpuphoto_t*> photos_pending;
    std::vector<qx::gpuphoto_t*> deleted_assets;
    // Photos turned away by the load limit since the last reply; each reply frees a place, and their
    // windows are then told to draw again, since nothing else might ever bring them another frame.
    std::vector<qx::gpuphoto_t*> photos_refused;
    std::map<uint32_t, qx::gpuphoto_t*> requests;  // by request number (the message user id)
    uint32_t next_request;
    msgnode_t node;
    msgwriter_t writer;
    qx::Config agelimit_config;
    qx::Config loadlimit_config;
    int64_t age_limit;
    uint32_t load_limit;
    uint32_t max_texture_size;
    bool started;
    gpuimagenode_fn image_node;
    void* image_node_user;
    gpuphotoloaded_fn photo_loaded;
    void* photo_loaded_user;
    gpuliveview_source_fn liveview_source;
    void* liveview_user;
};

void gputracker_init(gputracker_t& obj);
void gputracker_free(gputracker_t& obj);
// Opens the limits and attaches the node "gpu" to the calling thread's channel.
void gputracker_start(gputracker_t& obj, uint32_t max_texture_size);
void gputracker_discard(gputracker_t& obj);
uint32_t gputracker_max_texture_size(const gputracker_t& obj);

qx::gpuphoto_t* gputracker_photo(gputracker_t& obj, PhotoId photoId);
// The photo row's size (0 x 0 when the row cannot be read).
void gputracker_photo_size(gputracker_t& obj, PhotoId photoId, uint32_t* width, uint32_t* height);
gpucamera_t* gputracker_camera(gputracker_t& obj, int64_t cameraId);
qx::gpuphoto_t* gputracker_create_asset(gputracker_t& obj);
void gputracker_delete_asset(gputracker_t& obj, qx::gpuphoto_t* asset);
bool gputracker_request_photo(gputracker_t& obj, qx::gpuphoto_t* photo);
void gputracker_send_requests(gputracker_t& obj);
void gputracker_purge(gputracker_t& obj);
bool gputracker_handle_reply(msgnode_t* node, const msg_t* msg, void* userctx);
// Tells the windows of every photo refused since the last reply to draw again (the reply's own photo,
// answered, was told already).
void gputracker_retry_refused(gputracker_t& obj, const qx::gpuphoto_t* answered);

// A record for no camera yet (cameraId -1, empty texture, a fresh version so the first frame uploads),
// null when out of memory; the tracker sets the id and keeps it until it discards its records.
gpucamera_t* gpucamera_create();
// Destroys the texture and frees the record; null is ignored.
void gpucamera_free(gpucamera_t* camera);
gputexture_t* gpucamera_liveview_texture(gputracker_t& tracker, gpucamera_t& obj);
// Whether the source holds a frame the record has not uploaded yet: the next draw of the camera's
// live view would show a new picture. Uploads nothing.
bool gpucamera_liveview_is_new(gputracker_t& tracker, const gpucamera_t& obj);
inline int32_t gpucamera_liveview_fps(const gpucamera_t& obj)
{
    return obj.fps;
}
