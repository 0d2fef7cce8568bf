// The GPU context record every drawing widget shares: reference counted by the
// widgets that hold it open, with the photo tracker, the largest texture side
// and the two fonts. The drawing layer opens it with its program-wide context
// and supplies the font functions; everything here runs on the GUI thread.
#pragma once

#include "app/gui/gpu/gpu_tracker.h"

#include "qx/core/file.h"

#include <cstdint>

// The drawing layer's font functions: a face looked up by name (-1 when
// missing) and a face created from bytes that stay owned by the caller (-1 on
// failure).
struct gpufontfns_t {
    int (*find)(void* ctx, const char* name);
    int (*create_mem)(void* ctx, const char* name, const uint8_t* data, uint64_t size);
};
// Null removes them.
void gpu_set_font_functions(const gpufontfns_t* fns);

struct gpu_t {
    int32_t ref_count;
    uint32_t max_texture_size;
    bool is_active;
    gputracker_t tracker;
    void* nanovg_ctx;
    int32_t font_sans;
    int32_t font_mono;
    file_t font_file_sans;  // the layer reads the bytes in place: kept until
                            // gpu_destroy
    file_t font_file_mono;
};

void gpu_init(gpu_t& obj);
// The first open queries the texture size (when a GL context is current),
// publishes it under "qximage.max_texture_size", starts the tracker and loads
// the fonts.
void gpu_open(gpu_t& obj, void* nanovg_ctx);
void gpu_close(gpu_t& obj, gpuview_t& view);
void gpu_release(gpu_t& obj);
void gpu_destroy(gpu_t& obj);
void gpu_frame_begin(gpu_t& obj);
void gpu_frame_end(gpu_t& obj);
void gpu_update(gpu_t& obj);
uint32_t gpu_max_texture_size(const gpu_t& obj);
inline gputracker_t& gpu_get_tracker(gpu_t& obj)
{
    return obj.tracker;
}
void gpu_load_fonts(gpu_t& obj);
