// One GPU texture level: an image handle of the drawing layer plus the size it
// came from and its last use. The drawing layer installs the image functions
// once its context exists; until then (and in tests that install their own) no
// image can be made and every upload fails cleanly.
#pragma once

#include "image/image.h"
#include "image/imageinfo.h"

#include <cstdint>

// The image functions of the drawing layer: RGBA, straight alpha, linear,
// clamped, no mipmaps.
struct gpuimagefns_t {
    void* ctx;
    // A new image of width x height from tightly packed RGBA rows; 0 when it
    // cannot be made.
    int (*create)(void* ctx, uint32_t width, uint32_t height, const uint8_t* rgba);
    // Replaces the pixels of an image of the same size.
    void (*update)(void* ctx, int image, const uint8_t* rgba);
    void (*destroy)(void* ctx, int image);
};
// Null removes them.
void gpuimage_set_functions(const gpuimagefns_t* fns);

struct gputexture_t {
    imageinfo_t info;
    uint32_t view_refcount;
    int image;         // 0 = none
    int64_t last_use;  // microseconds since 1970
};

void gputexture_init(gputexture_t& obj);
void gputexture_destroy(gputexture_t& obj);
inline bool gputexture_is_loaded(const gputexture_t& obj)
{
    return obj.image != 0;
}
int gputexture_image(const gputexture_t& obj);
gputexture_t* gputexture_touch(gputexture_t& obj);
// Takes the decoded image pinned under the id out of the shared cache and
// uploads it.
bool gputexture_load(gputexture_t& obj, uint64_t resource_id);
bool gputexture_upload(gputexture_t& obj, const decodedimage_t* decoded);
void gputexture_release(gputexture_t& obj);
void gputexture_purge(gputexture_t& obj);
bool gputexture_purge_if_older(gputexture_t& obj, int64_t cutoff);
