/*
 * Keeps the GPU records of photos, assets and cameras and carries image requests to the image node
 * and back. gputracker_request_photo queues a photo, gputracker_send_requests sends the queue
 * under numbers kept in requests, and gputracker_handle_reply finds the photo by its number, fills
 * its textures and lists it for gputracker_purge. The calls go init, start, then frames, and
 * discard before free. The lists and the request map hold plain pointers, so freeing a record also
 * means taking it out of them.
 */
#include "app/gui/gpu/gpu_tracker.h"

#include "app/appcontext.h"
#include "app/logic.h"

#include "qx/core/log.h"
#include "qx/db/records.h"
#include "qx/db/schemacontext.h"

#include <algorithm>
#include <cstdlib>

using qx::gpuphoto_t;

namespace {

uint32_t default_image_node(void*)
{
    // With no application context there is no thread to start; the 0 makes
    // gputracker_send_requests treat its photos as lost.
    if (!gblCtx) return 0;
    msgnode_t* node = qx::AppContext().logic().startImageThread();
    return node ? msgnode_id(*node) : 0;
}

// Removes the first match only and keeps the order of the rest; a photo that is not listed changes
// nothing.
void erase_first(std::vector<gpuphoto_t*>& list, gpuphoto_t* photo)
{
    auto it = std::find(list.begin(), list.end(), photo);
    if (it != list.end()) list.erase(it);
}

bool contains(const std::vector<gpuphoto_t*>& list, const gpuphoto_t* photo)
{
    return std::find(list.begin(), list.end(), photo) != list.end();
}

}  // namespace

void gputracker_init(gputracker_t& obj)
{
    obj.next_request = 1;
    msgnode_init(obj.node);
    msgwriter_init(obj.writer);
    obj.age_limit = 0;
    // Holds for requests made before the first send, which is where the setting is read.
    obj.load_limit = 4;
    obj.max_texture_size = 0;
    obj.started = false;
    obj.image_node = &default_image_node;
    obj.image_node_user = nullptr;
    obj.photo_loaded = nullptr;
    obj.photo_loaded_user = nullptr;
    obj.liveview_source = nullptr;
    obj.liveview_user = nullptr;
}

// Frees no records: gputracker_discard has to empty the lists first, and the asserts check that.
void gputracker_free(gputracker_t& obj)
{
    qx_ASSERT(obj.cameras.empty());
    qx_ASSERT(obj.photos.empty());
    qx_ASSERT(obj.assets.empty());
    qx_ASSERT(obj.photos_loaded.empty());
    qx_ASSERT(obj.photos_pending.empty());
    qx_ASSERT(obj.deleted_assets.empty());
    obj.photos_refused.clear();
    if (msgnode_is_attached(obj.node)) msgnode_detach(obj.node);
    msgnode_free(obj.node);
    msgwriter_free(obj.writer);
    obj.agelimit_config.reset();
    obj.loadlimit_config.reset();
}

void gputracker_start(gputracker_t& obj, uint32_t max_texture_size)
{
    obj.max_texture_size = max_texture_size;
    obj.agelimit_config.open("qxlumquist.texture_agelimit", "10");
    obj.loadlimit_config.open("qxlumquist.texture_loadlimit", "4");
    obj.started = false;  // the limits are read afresh at the first send and purge
    msgnode_set_name(msgnode_id(obj.node), "gpu");
    // A second start keeps the node attached; after a discard, which detaches it, the node is
    // attached again.
    if (!msgnode_is_attached(obj.node)) msgnode_attach(obj.node, &gputracker_handle_reply, &obj);
}

uint32_t gputracker_max_texture_size(const gputracker_t& obj)
{
    return obj.max_texture_size;
}

void gputracker_discard(gputracker_t& obj)
{
    if (!obj.requests.empty())
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "discarding %llu GPU photo requests",
                   (unsigned long long)obj.requests.size());
    // Abandoned: a reply that still comes finds no entry. The request numbers go
    // on counting, so a late reply can never be taken for a newer request.
    obj.requests.clear();
    for (auto& [id, camera] : obj.cameras)
        gpucamera_free(camera);
    for (auto& [id, photo] : obj.photos)
        gpuphoto_delete(photo);
    for (gpuphoto_t* asset : obj.deleted_assets)
        gpuphoto_delete(asset);
    // These still hold the pointers freed above, so they are emptied before anything can look a
    // record up.
    obj.cameras.clear();
    obj.photos.clear();
    obj.assets.clear();
    obj.photos_loaded.clear();
    obj.photos_pending.clear();
    obj.deleted_assets.clear();
    obj.photos_refused.clear();
    if (msgnode_is_attached(obj.node)) msgnode_detach(obj.node);
}

// The row is read once, on the first call for an id, and the record then stays until the discard.
// An unsaved row or a failed allocation gives null and stores nothing, so the next call tries
// again.
gpuphoto_t* gputracker_photo(gputracker_t& obj, PhotoId photoId)
{
    if (!photoId.isValid()) return nullptr;
    auto it = obj.photos.find(photoId.id);
    if (it != obj.photos.end()) return it->second;
    qx::SchemaContext schema;
    qx::PhotoRecord row = schema.getPhoto(photoId);
    if (!row.is_saved) return nullptr;
    gpuphoto_t* photo = gpuphoto_alloc(&obj);
    if (!photo) return nullptr;
    gpuphoto_set_photo(*photo, photoId, row.is_image, row.filename.c_str(), row.uuid.c_str());
    obj.photos[photoId.id] = photo;
    return photo;
}

// Reads the row on every call and keeps nothing; both pointers must be valid.
void gputracker_photo_size(gputracker_t&, PhotoId photoId, uint32_t* width, uint32_t* height)
{
    qx::SchemaContext schema;
    qx::PhotoRecord row = schema.getPhoto(photoId);
    *width = row.width;
    *height = row.height;
}

gpucamera_t* gpucamera_create()
{
    gpucamera_t* camera = new (std::nothrow) gpucamera_t();
    if (!camera) return nullptr;
    camera->cameraId = -1;
    gputexture_init(camera->texture);
    camera->version.renew();
    stopwatch_init(camera->fps_timer);
    camera->frame_count = 0;
    camera->fps = 0;
    return camera;
}

void gpucamera_free(gpucamera_t* camera)
{
    if (!camera) return;
    gputexture_destroy(camera->texture);
    delete camera;
}

gpucamera_t* gputracker_camera(gputracker_t& obj, int64_t cameraId)
{
    // Ids count from 1, so the -1 of a fresh record can never become a key.
    if (cameraId <= 0) return nullptr;
    auto it = obj.cameras.find(cameraId);
    if (it != obj.cameras.end()) return it->second;
    gpucamera_t* camera = gpucamera_create();
    if (!camera) return nullptr;
    camera->cameraId = cameraId;
    obj.cameras[cameraId] = camera;
    return camera;
}

gpuphoto_t* gputracker_create_asset(gputracker_t& obj)
{
    gpuphoto_t* asset = gpuphoto_alloc(&obj);
    if (asset) obj.assets.push_back(asset);
    return asset;
}

// Only moves the asset to deleted_assets: requests or photos_loaded may still point to it, and
// gputracker_purge frees it when neither needs it.
void gputracker_delete_asset(gputracker_t& obj, gpuphoto_t* asset)
{
    if (!asset) return;
    bool ok = contains(obj.assets, asset);
    qx_ASSERT(ok);
    erase_first(obj.assets, asset);
    // Not yet sent: it will not be.
    erase_first(obj.photos_pending, asset);
    erase_first(obj.photos_refused, asset);
    asset->pending = 0;
    obj.deleted_assets.push_back(asset);
}

bool gputracker_request_photo(gputracker_t& obj, gpuphoto_t* photo)
{
    // The two counts are compared separately, not added. With a limit of 4 and nothing
    // outstanding, the fifth photo is still queued and the sixth is refused. A refused photo is
    // listed once, however often it asks.
    if (obj.photos_pending.size() > obj.load_limit || msgnode_num_outstanding(obj.node) > obj.load_limit) {
        if (!contains(obj.photos_refused, photo)) obj.photos_refused.push_back(photo);
        return false;
    }
    erase_first(obj.photos_refused, photo);
    obj.photos_pending.push_back(photo);
    return true;
}

void gputracker_send_requests(gputracker_t& obj)
{
    // Text without a leading number reads as 0, which still lets one photo wait. Only
    // gputracker_purge sets started, so a send that runs before the first purge is sure to read
    // the setting.
    if (!obj.started || obj.loadlimit_config.isChanged())
        obj.load_limit = uint32_t(std::strtoul(obj.loadlimit_config.value().c_str(), nullptr, 10));
    uint32_t dst = obj.image_node ? obj.image_node(obj.image_node_user) : 0;
    // The image thread serves the newest request first: sent smallest first, the photo drawn largest
    // (the Preview's, a magnified tile) is decoded first and the thumbnails last.
    std::stable_sort(obj.photos_pending.begin(), obj.photos_pending.end(),
                     [](const gpuphoto_t* a, const gpuphoto_t* b) {
                         // Areas 300, 20 and 100 go out as 20, 100, 300; equal areas keep the
                         // order they were asked in.
                         return (a ? a->drawn_area : 0.0f) < (b ? b->drawn_area : 0.0f);
                     });
    for (gpuphoto_t* photo : obj.photos_pending) {
        qx_ASSERT(photo != nullptr);
        if (!photo) continue;
        qx_ASSERT(photo->photoId.isValid() == false || photo->is_image);
        uint32_t number = obj.next_request++;
        // After 4294967295 the counter wraps, and 0 is skipped, so no request ever carries it.
        if (obj.next_request == 0) obj.next_request = 1;
        // The message is built inside the shared writer, so the lock is held until the message has
        // been handed over.
        msgwriter_lock(obj.writer);
        msg_t* msg = gpuphoto_compose_request(*photo, obj.writer, obj.max_texture_size);
        bool sent = msg && dst != 0 && msgnode_request(obj.node, dst, number, msg);
        msgwriter_unlock(obj.writer);
        if (sent) {
            // Entered only after a successful send, so each entry stands for a request that may
            // still be answered.
            obj.requests[number] = photo;
        } else {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to send GPU photo request");
            // Nothing will answer: the levels are asked for again by a later frame.
            gpuphoto_request_lost(*photo);
        }
    }
    obj.photos_pending.clear();
}

bool gputracker_handle_reply(msgnode_t*, const msg_t* msg, void* userctx)
{
    qx_ASSERT(msg != nullptr);
    qx_ASSERT(userctx != nullptr);
    if (!msg || !userctx) return true;
    qx_ASSERT(msg_type(msg) == MSGTYPE_Reply);
    gputracker_t& obj = *static_cast<gputracker_t*>(userctx);
    auto it = obj.requests.find(msg_user_id(msg));
    if (it == obj.requests.end()) {
        gpuphoto_drop_reply(msg);  // abandoned by a discard
        return true;
    }
    gpuphoto_t* photo = it->second;
    obj.requests.erase(it);
    qx_ASSERT(photo != nullptr);
    if (!photo || msg_id(msg) != IMAGEMSG_DecodeImage) {
        gpuphoto_drop_reply(msg);
        // No photo is told of this reply, so none is passed over here.
        gputracker_retry_refused(obj, nullptr);
        return true;
    }
    // Taken before the load so that only new levels are stamped: loaded going from binary 001 to
    // 101 leaves 100, and level 2 alone is touched.
    const uint32_t before = photo->loaded;
    if (gpuphoto_load_textures(*photo, msg)) obj.photos_loaded.push_back(photo);
    // A level arrives before any window has drawn it. Unstamped, it would look unused since ever, and
    // the next frame of any other window would purge it before its own window could draw it: that
    // window then asks again, and on a busy machine a large level is decoded over and over while its
    // window stays blank.
    const uint32_t arrived = photo->loaded & ~before;
    for (uint32_t k = 0; k < QXIMAGE_MAX_LEVELS; ++k)
        if (arrived & (1u << k)) gputexture_touch(photo->textures[k]);
    if (arrived & GPUPHOTO_HISTOGRAM_BIT) photo->histogram_used = time_now_us();
    if (obj.photo_loaded) obj.photo_loaded(photo, obj.photo_loaded_user);
    gputracker_retry_refused(obj, photo);
    return true;
}

void gputracker_retry_refused(gputracker_t& obj, const gpuphoto_t* answered)
{
    // A window asks for a photo only while it draws: one that was turned away while nothing else
    // changes would stay blank. A place is free now, so its windows draw again and ask once more.
    std::vector<gpuphoto_t*> refused;
    // The list is emptied before the calls, so a photo refused again meanwhile joins the fresh
    // list and waits for the next reply.
    refused.swap(obj.photos_refused);
    for (gpuphoto_t* photo : refused)
        if (photo != answered && obj.photo_loaded) obj.photo_loaded(photo, obj.photo_loaded_user);
}

void gputracker_purge(gputracker_t& obj)
{
    if (!obj.started || obj.agelimit_config.isChanged())
        obj.age_limit = std::strtoll(obj.agelimit_config.value().c_str(), nullptr, 10);
    obj.started = true;
    // The limit is in seconds, the clock in microseconds: a limit of 10 puts the cutoff 10000000
    // before now.
    int64_t cutoff = time_now_us() - obj.age_limit * 1000000;
    for (size_t i = 0; i < obj.photos_loaded.size();) {
        // Erasing moves the next photo into place i, so i advances only when the photo stays.
        if (gpuphoto_purge(*obj.photos_loaded[i], cutoff))
            obj.photos_loaded.erase(obj.photos_loaded.begin() + i);
        else
            ++i;
    }
    for (size_t i = 0; i < obj.deleted_assets.size();) {
        gpuphoto_t* asset = obj.deleted_assets[i];
        // A reply still on its way works on the record: free it only once that
        // reply was handled.
        if (gpuphoto_purge(*asset, 0) && asset->in_flight == 0 && !contains(obj.photos_loaded, asset)) {
            obj.deleted_assets.erase(obj.deleted_assets.begin() + i);
            gpuphoto_delete(asset);
        } else {
            ++i;
        }
    }
}

// Does not store the version it compares, so the answer stays true until
// gpucamera_liveview_texture takes the frame.
bool gpucamera_liveview_is_new(gputracker_t& tracker, const gpucamera_t& obj)
{
    if (!tracker.liveview_source) return false;
    qx::Version version;
    version.renew();
    const decodedimage_t* frame = tracker.liveview_source(obj.cameraId, &version, tracker.liveview_user);
    return frame && version != obj.version;
}

// Never returns null, but the texture may hold no image before the first frame. Without a source,
// a frame or a new version, the texture stays as it was.
gputexture_t* gpucamera_liveview_texture(gputracker_t& tracker, gpucamera_t& obj)
{
    if (!tracker.liveview_source) return &obj.texture;
    qx::Version version;
    version.renew();
    const decodedimage_t* frame = tracker.liveview_source(obj.cameraId, &version, tracker.liveview_user);
    if (!frame || version == obj.version) return &obj.texture;
    // Stored whatever the upload returns, so each version is uploaded at most once.
    obj.version = version;
    // Runs before the new frame is counted, which puts that frame in the next period: 25 frames
    // counted when the second is over give an fps of 25. It is reached only with a new frame, so
    // when frames stop coming fps keeps its last value.
    if (obj.frame_count > 0 && !stopwatch_update(obj.fps_timer)) {
        obj.fps = obj.frame_count;
        obj.frame_count = 0;
        stopwatch_start(obj.fps_timer, 1, TIMEUNIT_Seconds);
    }
    gputexture_upload(obj.texture, frame);
    obj.frame_count++;
    return &obj.texture;
}
