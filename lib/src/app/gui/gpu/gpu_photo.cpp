/*
 * Tracks a photo's texture levels and histogram as bit masks. A draw call asks for a level,
 * gpuphoto_request puts its bit in pending, gpuphoto_compose_request writes the DecodeImage
 * message and moves pending to in_flight, and gpuphoto_load_textures sorts the reply into loaded
 * or failed. Bit k stands for level k, and a separate bit for the histogram. The loaded mask must
 * match the real state of the slots whenever a request is made. Views count what they use, and
 * those counts hold off purging and must be back at zero before the photo is freed.
 */
#include "app/gui/gpu/gpu_photo.h"

#include "app/gui/gpu/gpu_tracker.h"

#include "image/imageresource.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"
#include "qx/core/time.h"

#include <algorithm>

using qx::gpuphoto_t;

namespace {
constexpr uint32_t ALL_LEVELS = (1u << QXIMAGE_MAX_LEVELS) - 1;
}

void gpuphoto_init(gpuphoto_t& obj, gputracker_t* tracker)
{
    obj.photoId = PhotoId();
    obj.is_image = false;
    obj.loaded = obj.pending = obj.in_flight = obj.failed = 0;
    obj.width = obj.height = 0;
    obj.drawn_area = 0.0f;
    obj.histogram_refcount = 0;
    obj.histogram_used = 0;
    histogram_init(&obj.histogram);
    path_init(obj.path);
    string_init(&obj.uuid);
    for (gputexture_t& t : obj.textures)
        gputexture_init(t);
    obj.tracker = tracker;
}

void gpuphoto_free(gpuphoto_t& obj)
{
    // gputexture_destroy asserts the same for each texture, so every view must have released its
    // lists before this runs.
    qx_ASSERT(obj.histogram_refcount == 0);
    for (gputexture_t& t : obj.textures)
        gputexture_destroy(t);
    path_free(obj.path);
    string_free(&obj.uuid);
    histogram_free(&obj.histogram);
}

gpuphoto_t* gpuphoto_alloc(gputracker_t* tracker)
{
    gpuphoto_t* obj = new (std::nothrow) gpuphoto_t();
    if (!obj) return nullptr;
    gpuphoto_init(*obj, tracker);
    return obj;
}

void gpuphoto_delete(gpuphoto_t* obj)
{
    if (!obj) return;
    gpuphoto_free(*obj);
    delete obj;
}

void gpuphoto_set_photo(gpuphoto_t& obj, PhotoId photoId, bool is_image, const char* filename, const char* uuid)
{
    // A record is bound once; it is not switched to another photo while its masks and textures
    // belong to the first.
    qx_ASSERT(obj.photoId.isValid() == false);
    qx_ASSERT(photoId.isValid());
    obj.photoId = photoId;
    obj.is_image = is_image;
    path_set(obj.path, filename);
    string_set_cstr(&obj.uuid, uuid);
}

// The id stays invalid here, so gpuphoto_texture_for_rect serves this photo from level 0 alone and
// the is_image test in gpuphoto_request does not apply.
void gpuphoto_set_path(gpuphoto_t& obj, const path_t& path)
{
    qx_ASSERT(obj.photoId.isValid() == false);
    path_copy(obj.path, path);
    string_set_uuid(&obj.uuid);
}

uint32_t gpuphoto_loadedbits(const gpuphoto_t& obj)
{
    uint32_t bits = 0;
    for (uint32_t k = 0; k < QXIMAGE_MAX_LEVELS; ++k)
        if (gputexture_is_loaded(obj.textures[k])) bits |= 1u << k;
    if (histogram_is_valid(&obj.histogram)) bits |= GPUPHOTO_HISTOGRAM_BIT;
    return bits;
}

void gpuphoto_request(gpuphoto_t& obj, uint32_t bits)
{
    qx_ASSERT(obj.loaded == gpuphoto_loadedbits(obj));
    if (obj.photoId.isValid() && !obj.is_image) return;
    // One overlapping bit turns away the whole call, so ask for one level at a time. While a
    // request is in flight nothing new is noted, and callers ask again in a later frame. A failed
    // bit blocks its level from being requested again.
    if ((bits & (obj.loaded | obj.pending | obj.failed)) != 0 || obj.in_flight != 0) return;
    // Only the first pending bit needs the tracker's consent; later ones join the same request.
    // Level 2 sets pending to 4 after asking, and a histogram wanted before the message is
    // composed is simply added.
    if (obj.pending == 0 && !(obj.tracker && gputracker_request_photo(*obj.tracker, &obj))) return;
    obj.pending |= bits;
}

gputexture_t* gpuphoto_full_texture(gpuphoto_t& obj)
{
    gpuphoto_request(obj, 1u);
    return &obj.textures[0];
}

gputexture_t* gpuphoto_texture_for_rect(gpuphoto_t& obj, const Rect2& rect, Orientation orientation)
{
    // Clamping each side first keeps two negative sides from multiplying into a positive area.
    obj.drawn_area = std::max(obj.drawn_area, std::max(rect.width(), 0.0f) * std::max(rect.height(), 0.0f));
    if (!obj.photoId.isValid() || !obj.is_image) return gpuphoto_full_texture(obj);
    if (obj.width == 0 && obj.height == 0 && obj.tracker) {
        gputracker_photo_size(*obj.tracker, obj.photoId, &obj.width, &obj.height);
        // Level 0 is the whole photo (a full decode and, for 24 megapixels, a texture of about 90 MB):
        // asked for only to learn a size the row does not know. A row with its size chooses the level
        // at once, and a tile or a thumbnail decodes at the size it draws.
        if (obj.width == 0 || obj.height == 0)
            gpuphoto_request(obj, 1u);
    }
    uint32_t max_side = obj.tracker ? gputracker_max_texture_size(*obj.tracker) : 0;
    uint32_t j = gpulevels_wanted(obj.width, obj.height, max_side, rect.width(), orientation);
    // Asks for the ideal level but returns a slot chosen from what is loaded now, so a different
    // level can be drawn until the wanted one arrives.
    gpuphoto_request(obj, 1u << j);
    return &obj.textures[gpulevels_pick_loaded(obj.loaded, j)];
}

const histogram_t* gpuphoto_histogram(gpuphoto_t& obj)
{
    gpuphoto_request(obj, GPUPHOTO_HISTOGRAM_BIT);
    // Stamped even before the histogram is there, so one that arrives later already counts as
    // recently used when gpuphoto_purge looks at it.
    obj.histogram_used = time_now_us();
    return histogram_is_valid(&obj.histogram) ? &obj.histogram : nullptr;
}

msg_t* gpuphoto_compose_request(gpuphoto_t& obj, msgwriter_t& writer, uint32_t max_texture_size)
{
    qx_ASSERT(obj.pending != 0);
    msg_t* msg = nullptr;
    bool ok = msgwriter_begin(writer, IMAGEMSG_DecodeImage, MSGDATATYPE_Object) &&
              msgwriter_add_str(writer, IMAGEFIELD_ImageFilename, &path_str(obj.path)) &&
              msgwriter_add_str(writer, IMAGEFIELD_ImageUUID, &obj.uuid) &&
              msgwriter_add_u32(writer, IMAGEFIELD_MaxTextureSize, max_texture_size);
    // The field for level k is found by adding k to the first one, so these field ids must stay
    // consecutive. Pending 0b101 asks for levels 0 and 2.
    for (uint32_t k = 0; ok && k < QXIMAGE_MAX_LEVELS; ++k)
        if (obj.pending & (1u << k)) ok = msgwriter_add_bool(writer, uint16_t(IMAGEFIELD_LoadTexture0 + k), true);
    if (ok && (obj.pending & GPUPHOTO_HISTOGRAM_BIT))
        ok = msgwriter_add_bool(writer, IMAGEFIELD_GenerateHistogram, true);
    ok = ok && msgwriter_end(writer, &msg) && msg;
    // The bits are dropped without being marked failed, so a later frame can ask for them again.
    if (!ok) {
        obj.pending = 0;
        return nullptr;
    }
    obj.in_flight = obj.pending;
    obj.pending = 0;
    obj.drawn_area = 0.0f;
    return msg;
}

void gpuphoto_request_lost(gpuphoto_t& obj)
{
    // With pending at zero too, the next request goes through the tracker again.
    obj.pending = 0;
    obj.in_flight = 0;
}

bool gpuphoto_load_textures(gpuphoto_t& obj, const msg_t* reply)
{
    qx_ASSERT(msg_id(reply) == IMAGEMSG_DecodeImage);
    uint32_t before = obj.loaded;
    uint32_t delivered = 0;
    const char* name = string_cstr(&path_filename(obj.path));
    // A refusal skips all of this and delivers nothing, so everything in flight ends up in failed
    // below.
    if (!msg_is_nack(reply)) {
        const msgdata_t* data = msg_data(reply);
        for (uint32_t k = 0; k < QXIMAGE_MAX_LEVELS; ++k) {
            uint64_t id = 0;
            gputexture_t& t = obj.textures[k];
            if (!data || !msgdata_find_u64(data, nullptr, uint16_t(IMAGEFIELD_TextureID0 + k), &id)) continue;
            if (t.view_refcount != 0) {
                // In use this frame: what is drawn stays, and the level's pin is let go.
                qx::ImageResource h;
                imageresource_unpin(h, id);
                imageresource_release(h);
                continue;
            }
            // The load takes the pin back even when the upload fails; the level then just stays
            // out of delivered.
            if (!gputexture_load(t, id)) continue;
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Graphics, "created GPU texture %u (%ux%u): %s", k, t.info.width,
                       t.info.height, name);
            delivered |= 1u << k;
        }
        uint64_t hid = 0;
        if (data && msgdata_find_u64(data, nullptr, IMAGEFIELD_HistogramID, &hid)) {
            qx::HistogramResource h;
            if (histogramresource_unpin(h, hid) && histogramresource_is_valid(h)) {
                // The copy overwrites the histogram in place, so no view may be using it.
                qx_ASSERT(obj.histogram_refcount == 0);
                histogram_copy(&obj.histogram, histogramresource_histogram(h));
                log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Graphics, "created GPU histogram: %s", name);
                delivered |= GPUPHOTO_HISTOGRAM_BIT;
            }
            histogramresource_release(h);
        }
    }
    // Level 0 supplies the size when the row had none, and the time stamp keeps it from looking
    // unused to the next purge.
    if (gputexture_is_loaded(obj.textures[0])) {
        gputexture_touch(obj.textures[0]);
        obj.width = obj.textures[0].info.width;
        obj.height = obj.textures[0].info.height;
    }
    obj.loaded |= delivered;
    // What was asked for but did not come counts as failed. With levels 1 and 2 in flight (0b110)
    // and only level 1 delivered (0b010), failed gains 0b100.
    obj.failed = (obj.failed | obj.in_flight) & ~delivered;
    obj.in_flight = 0;
    qx_ASSERT(obj.loaded == gpuphoto_loadedbits(obj));
    return before == 0 && delivered != 0;
}

void gpuphoto_drop_reply(const msg_t* reply)
{
    if (!reply || msg_id(reply) != IMAGEMSG_DecodeImage || msg_is_nack(reply)) return;
    const msgdata_t* data = msg_data(reply);
    if (!data) return;
    // Reads the same id fields as gpuphoto_load_textures, so a resource added to the reply must be
    // handled in both places.
    for (uint32_t k = 0; k < QXIMAGE_MAX_LEVELS; ++k) {
        uint64_t id = 0;
        if (!msgdata_find_u64(data, nullptr, uint16_t(IMAGEFIELD_TextureID0 + k), &id)) continue;
        qx::ImageResource h;
        imageresource_unpin(h, id);
        imageresource_release(h);
    }
    uint64_t hid = 0;
    if (msgdata_find_u64(data, nullptr, IMAGEFIELD_HistogramID, &hid)) {
        qx::HistogramResource h;
        histogramresource_unpin(h, hid);
        histogramresource_release(h);
    }
}

bool gpuphoto_purge(gpuphoto_t& obj, int64_t cutoff)
{
    const char* name = string_cstr(&path_filename(obj.path));
    for (uint32_t k = 0; k < QXIMAGE_MAX_LEVELS; ++k) {
        gputexture_t& t = obj.textures[k];
        uint32_t w = t.info.width, h = t.info.height;
        if (gputexture_purge_if_older(t, cutoff))
            log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Graphics, "purged GPU texture %u (%ux%u): %s", k, w, h, name);
    }
    // Use exactly at the cutoff still counts as recent, and a count held by a view keeps the
    // histogram whatever its age.
    if (histogram_is_valid(&obj.histogram) && obj.histogram_used < cutoff && obj.histogram_refcount == 0) {
        histogram_clear(&obj.histogram);
        obj.histogram_used = 0;
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Graphics, "purged GPU histogram: %s", name);
    }
    // Recomputed from the slots, as the purges above do not touch the mask. The other masks are
    // left alone, so a true result does not mean that no request is out.
    obj.loaded = gpuphoto_loadedbits(obj);
    return obj.loaded == 0;
}

void gpuview_init(gpuview_t& obj)
{
    // Clears the lists without lowering any counts, so a view in use must go through the two
    // release functions first.
    obj.used_photos.clear();
    obj.used_textures.clear();
}

void gpuview_free(gpuview_t& obj)
{
    qx_ASSERT(obj.used_photos.empty());
    qx_ASSERT(obj.used_textures.empty());
    gpuview_init(obj);
}

void gpuview_use_photo(gpuview_t& obj, gpuphoto_t* photo)
{
    // The view does not own the photo, which must outlive the entry. A photo listed twice is
    // counted twice and released twice, so the count stays balanced.
    obj.used_photos.push_back(photo);
    photo->histogram_refcount++;
}

void gpuview_use_texture(gpuview_t& obj, gputexture_t* texture)
{
    obj.used_textures.push_back(texture);
    texture->view_refcount++;
}

void gpuview_release_textures(gpuview_t& obj)
{
    for (gputexture_t* gt : obj.used_textures) {
        qx_ASSERT(gt->view_refcount > 0);
        if (gt->view_refcount > 0) gt->view_refcount--;
    }
    obj.used_textures.clear();
}

void gpuview_release_photos(gpuview_t& obj)
{
    for (gpuphoto_t* gp : obj.used_photos) {
        qx_ASSERT(gp->histogram_refcount > 0);
        // The count is unsigned, and going below zero would wrap to a huge value that blocks
        // purging.
        if (gp->histogram_refcount > 0) gp->histogram_refcount--;
    }
    obj.used_photos.clear();
}
