// A photo on the GPU: up to nine texture levels (level 0 the photo fitted to
// the largest texture side, each further level half the previous) and an
// optional histogram, loaded on demand through the tracker. A view is one
// widget's list of what it drew in its frame; what a view lists is never
// purged.
#pragma once

#include "app/gui/gpu/gpu_geometry.h"
#include "app/gui/gpu/gpu_levels.h"
#include "app/gui/gpu/gpu_texture.h"

#include "image/image.h"
#include "qx/core/msg.h"
#include "qx/core/msgwriter.h"
#include "qx/core/path.h"
#include "qx/core/string.h"
#include "qx/db/recordid.h"

#include <vector>

struct gputracker_t;

namespace qx {

struct gpuphoto_t {
    PhotoId photoId;
    bool is_image;
    uint32_t loaded;
    uint32_t pending;
    uint32_t in_flight;
    uint32_t failed;
    uint32_t width;
    uint32_t height;
    float drawn_area;  // the largest rectangle a view asked a level for since the last request went out
    uint32_t histogram_refcount;
    int64_t histogram_used;
    histogram_t histogram;
    path_t path;
    string_t uuid;
    gputexture_t textures[QXIMAGE_MAX_LEVELS];
    gputracker_t* tracker;  // the tracker that admits its requests
};

}  // namespace qx

struct gpuview_t {
    std::vector<qx::gpuphoto_t*> used_photos;
    std::vector<gputexture_t*> used_textures;
};

// A record with nothing loaded and no photo bound, and its release (textures, path, uuid, histogram).
void gpuphoto_init(qx::gpuphoto_t& obj, gputracker_t* tracker);
void gpuphoto_free(qx::gpuphoto_t& obj);
qx::gpuphoto_t* gpuphoto_alloc(gputracker_t* tracker);
void gpuphoto_delete(qx::gpuphoto_t* obj);
// Binds a catalogued photo from its row's values.
void gpuphoto_set_photo(qx::gpuphoto_t& obj, PhotoId photoId, bool is_image, const char* filename, const char* uuid);
void gpuphoto_set_path(qx::gpuphoto_t& obj, const path_t& path);
// The slot to draw for a rectangle (check gputexture_is_loaded); asks for the
// wanted level. The photo row's size, for a photo whose size is not known yet,
// comes from the callback.
gputexture_t* gpuphoto_texture_for_rect(qx::gpuphoto_t& obj, const Rect2& rect, Orientation orientation);
gputexture_t* gpuphoto_full_texture(qx::gpuphoto_t& obj);
const histogram_t* gpuphoto_histogram(qx::gpuphoto_t& obj);
uint32_t gpuphoto_loadedbits(const qx::gpuphoto_t& obj);
void gpuphoto_request(qx::gpuphoto_t& obj, uint32_t bits);
// The DecodeImage request for the pending levels; null on failure (the pending
// levels are dropped).
msg_t* gpuphoto_compose_request(qx::gpuphoto_t& obj, msgwriter_t& writer, uint32_t max_texture_size);
// Drops the in-flight levels of a request that never went out, so later frames
// ask again.
void gpuphoto_request_lost(qx::gpuphoto_t& obj);
// True when the photo went from nothing loaded to something loaded.
bool gpuphoto_load_textures(qx::gpuphoto_t& obj, const msg_t* reply);
// Takes back the pins of a DecodeImage reply that no photo takes (its request was abandoned): the
// image thread hands its decoded levels over pinned, and a pin nobody takes back holds its image until
// the process ends.
void gpuphoto_drop_reply(const msg_t* reply);
// True when nothing of the photo remains loaded.
bool gpuphoto_purge(qx::gpuphoto_t& obj, int64_t cutoff);

void gpuview_init(gpuview_t& obj);
void gpuview_free(gpuview_t& obj);
void gpuview_use_photo(gpuview_t& obj, qx::gpuphoto_t* photo);
void gpuview_use_texture(gpuview_t& obj, gputexture_t* texture);
void gpuview_release_textures(gpuview_t& obj);
void gpuview_release_photos(gpuview_t& obj);
