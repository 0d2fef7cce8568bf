/*
 * Runs the shared context from first open to last release. The first open fills in the texture
 * limit, the context, the tracker and the fonts, later ones only count, and the release that
 * brings the count to zero undoes this apart from the font bytes. Those stay until gpu_destroy,
 * because the drawing layer reads them in place. The font functions must be set before the first
 * open for it to find any faces.
 */
#include "app/gui/gpu/gpu_gpu.h"

#include "qx/core/config.h"
#include "qx/core/log.h"
#include "qx/core/path.h"

#include <QOpenGLContext>
#include <QOpenGLFunctions>

#include <cstdio>

namespace {

// Called only while g_have_fonts is set; without functions both pointers are null.
gpufontfns_t g_fonts{};
bool g_have_fonts = false;

// The driver's largest texture side; 1024 without a current context or a
// sensible answer.
uint32_t query_max_texture_size()
{
    QOpenGLContext* current = QOpenGLContext::currentContext();
    if (!current || !current->functions()) return 1024;
    GLint value = 0;
    current->functions()->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &value);
    return value > 0 ? uint32_t(value) : 1024;
}

// Returns the face's id or -1, and leaves the bytes in `file`, which must live as long as the
// face.
int32_t load_face(gpu_t& obj, const char* name, const char* file_name, file_t& file)
{
    if (!g_have_fonts) return -1;
    int found = g_fonts.find(obj.nanovg_ctx, name);
    if (found >= 0) return found;  // the layer's context outlives closes and re-opens
    dirpath_t dir;
    dirpath_init(dir);
    dirpath_set_known(dir, KNOWNFOLDER_AppResource);
    path_t path;
    path_init(path);
    path_set_join_dir(path, dir, file_name);
    int32_t id = -1;
    if (file_load_path(file, path) && file.contents.ptr)
        id = g_fonts.create_mem(obj.nanovg_ctx, name, file.contents.ptr, file.contents.num_bytes);
    path_free(path);
    dirpath_free(dir);
    return id;
}

}  // namespace

void gpu_set_font_functions(const gpufontfns_t* fns)
{
    // The table is copied, so the caller's struct need not outlive the call.
    g_have_fonts = fns != nullptr;
    g_fonts = fns ? *fns : gpufontfns_t{};
}

void gpu_init(gpu_t& obj)
{
    obj.ref_count = 0;
    obj.max_texture_size = 0;
    obj.is_active = false;
    gputracker_init(obj.tracker);
    obj.nanovg_ctx = nullptr;
    obj.font_sans = -1;
    obj.font_mono = -1;
    file_init(obj.font_file_sans);
    file_init(obj.font_file_mono);
}

void gpu_open(gpu_t& obj, void* nanovg_ctx)
{
    // Only the first open's context is taken; a later one passed here is ignored until the count
    // has returned to zero.
    if (++obj.ref_count != 1) return;
    obj.max_texture_size = query_max_texture_size();
    obj.nanovg_ctx = nanovg_ctx;
    // Sixteen characters hold the ten digits of the largest 32-bit value and the terminator.
    char text[16];
    std::snprintf(text, sizeof text, "%u", obj.max_texture_size);
    qx::Config config;
    if (config.open("qximage.max_texture_size", "")) config.setValue(text);
    gputracker_start(obj.tracker, obj.max_texture_size);
    gpu_load_fonts(obj);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Graphics, "renderer: QtOpenGL (max texture size %u)", obj.max_texture_size);
}

void gpu_close(gpu_t& obj, gpuview_t& view)
{
    // The view lets go of its textures and photos first, since the release may be the last and
    // discard the tracker.
    gpuview_release_textures(view);
    gpuview_release_photos(view);
    gpu_release(obj);
}

void gpu_release(gpu_t& obj)
{
    qx_ASSERT(obj.ref_count > 0);
    // At zero the count is left alone, so it cannot turn negative and upset the next open's test
    // for 1.
    if (obj.ref_count <= 0 || --obj.ref_count > 0) return;
    gputracker_discard(obj.tracker);
    obj.max_texture_size = 0;
    obj.nanovg_ctx = nullptr;
    obj.font_sans = -1;
    obj.font_mono = -1;
}

void gpu_destroy(gpu_t& obj)
{
    // Every open must have been matched by a release and no frame may be running.
    qx_ASSERT(obj.ref_count == 0);
    qx_ASSERT(obj.is_active == false);
    qx_ASSERT(obj.nanovg_ctx == nullptr);
    gputracker_free(obj.tracker);
    file_free(obj.font_file_sans);
    file_free(obj.font_file_mono);
}

void gpu_frame_begin(gpu_t& obj)
{
    // Frames do not nest: each begin needs its end before the next.
    qx_ASSERT(obj.is_active == false);
    obj.is_active = true;
}

void gpu_frame_end(gpu_t& obj)
{
    qx_ASSERT(obj.is_active);
    obj.is_active = false;
}

void gpu_update(gpu_t& obj)
{
    gputracker_send_requests(obj.tracker);
    gputracker_purge(obj.tracker);
}

uint32_t gpu_max_texture_size(const gpu_t& obj)
{
    qx_ASSERT(obj.ref_count > 0);
    return obj.max_texture_size;
}

void gpu_load_fonts(gpu_t& obj)
{
    obj.font_sans = load_face(obj, "sans", "DejaVuSans.ttf", obj.font_file_sans);
    obj.font_mono = load_face(obj, "mono", "DejaVuSansMono.ttf", obj.font_file_mono);
}
