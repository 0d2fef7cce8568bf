// The photo record codec and the photo store. A photo's name and file path name a file on the
// computer that holds it: they are written for everyone but read only for this computer's own photos,
// and never from another computer. Main thread only.
#include "grid/grid.h"
#include "grid/grid_internal.h"
#include "grid/gridrecords.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/db/schemacontext.h"
#include "image/exif/exif.h"

#include <algorithm>
#include <filesystem>

// ---- names ---------------------------------------------------------------------------------------

bool grid_is_safe_photo_name(const string_t* name)
{
    if (!name || string_is_empty(name))
        return false;
    const char* text = string_cstr(name);
    const size_t length = name->length;
    if (text[0] == '/' || text[0] == '\\')
        return false;
    // A drive letter makes the name absolute on the other platform.
    if (length >= 2 && text[1] == ':')
        return false;
    for (size_t i = 0; i < length; ++i) {
        const unsigned char c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c == 0x7f)
            return false;
        if (c == '.' && i + 1 < length && text[i + 1] == '.')
            return false;
    }
    return true;
}

bool grid_path_is_inside(const char* folder, const char* path)
{
    if (!folder || !*folder || !path || !*path)
        return false;
    std::error_code error;
    const std::filesystem::path base = std::filesystem::weakly_canonical(folder, error);
    if (error)
        return false;
    const std::filesystem::path full = std::filesystem::weakly_canonical(path, error);
    if (error)
        return false;
    const std::filesystem::path relative = full.lexically_relative(base);
    return !relative.empty() && *relative.begin() != ".." && relative != ".";
}

// ---- writing -------------------------------------------------------------------------------------

static bool grid_add_text(msgwriter_t& writer, uint16_t field, const qx::String& text)
{
    return msgwriter_add_str(writer, field, &text);
}

bool grid_write_photo_fields(grid_t& grid, msgwriter_t& writer, const qx::PhotoRecord& photo)
{
    const string_t* location = PhotoLocation_is_valid(photo.location) ? PhotoLocation_to_string(photo.location)
                                                                       : string_empty();
    bool ok = grid_add_text(writer, CAMERAFIELD_CameraKey, photo.owner) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoLocation, location) &&
              grid_add_text(writer, CAMERAFIELD_PhotoOriginalName, photo.original_name) &&
              grid_add_text(writer, CAMERAFIELD_PhotoOriginalPath, photo.original_path) &&
              grid_add_text(writer, CAMERAFIELD_PhotoComputedName, photo.computed_name) &&
              grid_add_text(writer, CAMERAFIELD_PhotoDateCaptured, photo.date_captured) &&
              grid_add_text(writer, CAMERAFIELD_PhotoOrigin, photo.origin) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoFormat, ImageFormat_to_string(photo.format)) &&
              msgwriter_add_str(writer, CAMERAFIELD_PhotoOrientation, Orientation_to_string(photo.orientation)) &&
              grid_add_text(writer, CAMERAFIELD_PhotoAperture, photo.aperture) &&
              grid_add_text(writer, CAMERAFIELD_PhotoShutterSpeed, photo.shutter_speed) &&
              grid_add_text(writer, CAMERAFIELD_PhotoISO, photo.iso) &&
              grid_add_text(writer, CAMERAFIELD_PhotoFocalLength, photo.focal_length) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoWidth, photo.width) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoHeight, photo.height) &&
              msgwriter_add_u64(writer, CAMERAFIELD_PhotoFilesize, photo.num_bytes) &&
              msgwriter_add_bool(writer, CAMERAFIELD_PhotoIsImage, photo.is_image) &&
              msgwriter_add_bool(writer, CAMERAFIELD_PhotoIsHidden, photo.is_hidden) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoSequenceNum, photo.sequence_num) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoBatchNum, photo.batch_num) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoSessionNum, photo.session_num) &&
              grid_add_text(writer, CAMERAFIELD_PhotoSessionName, photo.session_name) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoRating, uint32_t(std::max(photo.rating, 0))) &&
              msgwriter_add_u32(writer, CAMERAFIELD_PhotoStorageID, photo.storage_id) &&
              grid_add_text(writer, CAMERAFIELD_PhotoPersistentID, photo.persistent_id);
    if (ok && photo.is_scanned)
        ok = msgwriter_add_bool(writer, CAMERAFIELD_PhotoIsScanned, true);
    if (ok && string_not_empty(&photo.name))
        ok = grid_add_text(writer, CAMERAFIELD_PhotoName, photo.name);
    if (ok && string_not_empty(&photo.filename))
        ok = grid_add_text(writer, CAMERAFIELD_PhotoFilename, photo.filename);
    if (ok && string_not_empty(&photo.hash))
        ok = grid_add_text(writer, CAMERAFIELD_PhotoHash, photo.hash);
    if (ok && string_not_empty(&photo.barcode_info))
        ok = grid_add_text(writer, CAMERAFIELD_PhotoBarcode, photo.barcode_info) &&
             grid_add_text(writer, CAMERAFIELD_PhotoBarcodeFormat, photo.barcode_format) &&
             msgwriter_add_f32(writer, CAMERAFIELD_PhotoBarcodeLocationLeft, photo.barcode_location.min.x) &&
             msgwriter_add_f32(writer, CAMERAFIELD_PhotoBarcodeLocationTop, photo.barcode_location.min.y) &&
             msgwriter_add_f32(writer, CAMERAFIELD_PhotoBarcodeLocationRight, photo.barcode_location.max.x) &&
             msgwriter_add_f32(writer, CAMERAFIELD_PhotoBarcodeLocationBottom, photo.barcode_location.max.y);
    if (ok && PhotoBackupStatus_is_valid(photo.backup_status))
        ok = msgwriter_add_str(writer, CAMERAFIELD_PhotoBackupStatus, PhotoBackupStatus_to_string(photo.backup_status));
    // A photo of this computer names it, so that the receiver knows whose file it is.
    if (ok && grid.local_node && grid_is_local_id(grid, photo.node_id) && string_not_empty(&grid.local_address))
        ok = msgwriter_add_str(writer, GRIDFIELD_NodeKey, &grid.local_address);
    return ok;
}

bool grid_write_photo(grid_t& grid, msgwriter_t& writer, const qx::PhotoRecord& photo)
{
    photoselection_t selection;
    selection.mode = PHOTOSELECTION_Single;
    selection.photoId = photo.id;
    return photoselection_write(writer, selection) && grid_write_photo_fields(grid, writer, photo);
}

// ---- reading -------------------------------------------------------------------------------------

bool grid_read_photo(grid_t& grid, qx::PhotoRecord& photo, const msgdata_t* data, bool own)
{
    if (!data)
        return false;
    bool changed = false;
    const struct {
        uint16_t field;
        qx::String* target;
    } texts[] = {
        {CAMERAFIELD_CameraKey, &photo.owner},
        {CAMERAFIELD_PhotoOriginalName, &photo.original_name},
        {CAMERAFIELD_PhotoOriginalPath, &photo.original_path},
        {CAMERAFIELD_PhotoSessionName, &photo.session_name},
        {CAMERAFIELD_PhotoDateCaptured, &photo.date_captured},
        {CAMERAFIELD_PhotoOrigin, &photo.origin},
        {CAMERAFIELD_PhotoAperture, &photo.aperture},
        {CAMERAFIELD_PhotoShutterSpeed, &photo.shutter_speed},
        {CAMERAFIELD_PhotoISO, &photo.iso},
        {CAMERAFIELD_PhotoFocalLength, &photo.focal_length},
        {CAMERAFIELD_PhotoPersistentID, &photo.persistent_id},
        {CAMERAFIELD_PhotoHash, &photo.hash},
        {CAMERAFIELD_PhotoBarcode, &photo.barcode_info},
        {CAMERAFIELD_PhotoBarcodeFormat, &photo.barcode_format},
    };
    for (const auto& t : texts)
        msgdata_update_string(data, nullptr, t.field, &changed, t.target);
    // The computed name becomes a file name when the photo is copied or renamed here: a name that
    // could leave the download folder is not taken.
    string_t computed;
    string_init(&computed);
    if (msgdata_find_str(data, nullptr, CAMERAFIELD_PhotoComputedName, &computed) &&
        !string_eq(&computed, &photo.computed_name)) {
        if (grid_is_safe_photo_name(&computed) || string_is_empty(&computed)) {
            string_copy(&photo.computed_name, &computed);
            changed = true;
        } else {
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "photo computed name refused: %s", string_cstr(&photo.uuid));
        }
    }
    if (own) {
        msgdata_update_string(data, nullptr, CAMERAFIELD_PhotoName, &changed, &photo.name);
        msgdata_update_string(data, nullptr, CAMERAFIELD_PhotoFilename, &changed, &photo.filename);
    }
    msgdata_update_u32(data, nullptr, CAMERAFIELD_PhotoStorageID, &changed, &photo.storage_id);
    msgdata_update_u32(data, nullptr, CAMERAFIELD_PhotoWidth, &changed, &photo.width);
    msgdata_update_u32(data, nullptr, CAMERAFIELD_PhotoHeight, &changed, &photo.height);
    msgdata_update_u64(data, nullptr, CAMERAFIELD_PhotoFilesize, &changed, &photo.num_bytes);
    msgdata_update_bool(data, nullptr, CAMERAFIELD_PhotoIsImage, &changed, &photo.is_image);
    msgdata_update_bool(data, nullptr, CAMERAFIELD_PhotoIsHidden, &changed, &photo.is_hidden);
    msgdata_update_bool(data, nullptr, CAMERAFIELD_PhotoIsScanned, &changed, &photo.is_scanned);
    msgdata_update_u32(data, nullptr, CAMERAFIELD_PhotoSequenceNum, &changed, &photo.sequence_num);
    msgdata_update_u32(data, nullptr, CAMERAFIELD_PhotoBatchNum, &changed, &photo.batch_num);
    msgdata_update_u32(data, nullptr, CAMERAFIELD_PhotoSessionNum, &changed, &photo.session_num);
    // A photo of this computer's cameras reports the rating its camera wrote into the file, read at
    // its save. A rating the user gave (SetPhotoRating) while the photo was still on its way, on the
    // card or in the saving stage, is not undone by that report: it is the photo's, and goes into the
    // file once there is one (grid_store_photo). A rating not known to be the user's (one kept over a
    // restart of this program) still holds when it is not 0.
    const bool given = photo.id.isValid() && grid.ratings_on_the_way.count(photo.id) != 0;
    const bool take_rating = !own || !photo.id.isValid() || photo.is_saved || (!given && photo.rating == 0);
    uint32_t rating = 0;
    if (take_rating && msgdata_find_u32(data, nullptr, CAMERAFIELD_PhotoRating, &rating)) {
        const int32_t value = int32_t(std::min<uint32_t>(rating, 5));
        if (value != photo.rating) {
            photo.rating = value;
            changed = true;
        }
    }
    const struct {
        uint16_t field;
        float* target;
    } edges[] = {
        {CAMERAFIELD_PhotoBarcodeLocationLeft, &photo.barcode_location.min.x},
        {CAMERAFIELD_PhotoBarcodeLocationTop, &photo.barcode_location.min.y},
        {CAMERAFIELD_PhotoBarcodeLocationRight, &photo.barcode_location.max.x},
        {CAMERAFIELD_PhotoBarcodeLocationBottom, &photo.barcode_location.max.y},
    };
    for (const auto& e : edges) {
        float value = 0.0f;
        if (msgdata_find_f32(data, nullptr, e.field, &value) && !(value == *e.target)) {
            *e.target = value;
            changed = true;
        }
    }
    changed = grid_read_enum(data, CAMERAFIELD_PhotoFormat, photo.format, ImageFormat_from_string,
                             [](ImageFormat f) { return ImageFormat_is_valid(f) && f != IMAGEFORMAT_Unknown; }) ||
              changed;
    changed = grid_read_enum(data, CAMERAFIELD_PhotoOrientation, photo.orientation, Orientation_from_string,
                             [](Orientation o) { return Orientation_is_valid(o); }) ||
              changed;
    // A location that is no location name is not stored: every reader of the row relies on one.
    changed = grid_read_enum(data, CAMERAFIELD_PhotoLocation, photo.location, PhotoLocation_from_string,
                             [](PhotoLocation l) { return PhotoLocation_is_valid(l); }) ||
              changed;
    string_t name;
    string_init(&name);
    if (msgdata_find_str(data, nullptr, CAMERAFIELD_PhotoBackupStatus, &name)) {
        const PhotoBackupStatus status = PhotoBackupStatus_from_string(&name);
        // A received None clears only a failure: a backup pending or done here is not undone by it.
        const bool take = status != PHOTOBACKUPSTATUS_None || photo.backup_status == PHOTOBACKUPSTATUS_Failed;
        if (PhotoBackupStatus_is_valid(status) && status != photo.backup_status && take) {
            photo.backup_status = status;
            changed = true;
        }
    }
    return changed;
}

// ---- storing -------------------------------------------------------------------------------------

bool grid_record_node(grid_t& grid, gridnode_t* from, const msgdata_t* data, const char* what, const string_t* key,
                      bool must_name, NodeId* nodeId)
{
    string_t node_key;
    string_init(&node_key);
    const bool named = msgdata_find_str(data, nullptr, GRIDFIELD_NodeKey, &node_key);
    if (!from || !from->is_network) {
        if (named)
            *nodeId = grid_node_id_by_key(grid, &node_key);
        else if (from && grid_is_local(grid, from))
            *nodeId = grid_local_node_id(grid);
        return true;
    }
    // Another computer speaks only for itself: a record naming any other node would let it point a row
    // of ours, or of a third computer, at whatever it likes.
    if (named && !string_eq(&node_key, &from->key)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network, "%s record refused: node %s claims %s for %s", what,
                   string_cstr(&from->key), string_cstr(key), string_cstr(&node_key));
        return false;
    }
    const NodeId current = *nodeId;
    if (current.isValid() && current == from->nodeId)
        return true;
    // A record that belongs to another node, this computer included, is that node's to report. A node
    // whose row was removed speaks for nothing any more, so its records may be taken over.
    if (current.isValid() && grid_read_node(current).id.isValid()) {
        // A synchronisation lists every camera the sender knows: leaving out the others is routine.
        log_printf(named ? LOGLEVEL_Warning : LOGLEVEL_Verbose, LOGCATEGORY_Network,
                   "%s record refused: node %s reports %s of another node", what, string_cstr(&from->key),
                   string_cstr(key));
        return false;
    }
    // A peer names itself in the records of its own photos: one that does not is passing on what it
    // heard about someone else's.
    if (must_name && !named) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network, "%s record refused: node %s does not name itself for %s",
                   what, string_cstr(&from->key), string_cstr(key));
        return false;
    }
    *nodeId = from->nodeId;
    return true;
}

bool grid_upsert_photo(grid_t&, qx::PhotoRecord& photo)
{
    if (string_is_empty(&photo.uuid))
        return false;
    qx::SchemaContext context;
    qx::DbTransaction transaction = context.beginTransaction();
    const PhotoId photoId = context.insertPhoto(transaction, photo);
    if (!photoId.isValid() || !transaction.commit())
        return false;
    qx_ASSERT(!photo.id.isValid() || photo.id == photoId);
    photo.id = photoId;
    return true;
}

bool grid_store_photo(grid_t& grid, const string_t* key, gridnode_t* from, const msgdata_t* data)
{
    if (!key || string_is_empty(key) || !data)
        return false;
    qx::SchemaContext context;
    qx::PhotoRecord photo = context.findPhotoByUuid(key);
    const bool is_new = !photo.id.isValid();
    if (is_new)
        string_copy(&photo.uuid, key);
    const bool from_network = from && from->is_network;
    bool changed = false;

    string_t camera_key;
    string_init(&camera_key);
    if (msgdata_find_str(data, nullptr, CAMERAFIELD_CameraKey, &camera_key)) {
        const CameraId cameraId = context.findCameraIdByUuid(&camera_key);
        if (cameraId != photo.camera_id) {
            photo.camera_id = cameraId;
            changed = true;
        }
    }
    NodeId nodeId = photo.node_id;
    if (!grid_record_node(grid, from, data, "photo", key, true, &nodeId))
        return false;
    // Inside this process a photo without a node key stays with its camera's node.
    if (!from_network && !msgdata_find(data, nullptr, GRIDFIELD_NodeKey) && !(from && grid_is_local(grid, from)) &&
        photo.camera_id.isValid()) {
        const NodeId cameraNode = context.findNodeIdByCameraId(photo.camera_id);
        if (cameraNode.isValid())
            nodeId = cameraNode;
    }
    if (nodeId != photo.node_id) {
        photo.node_id = nodeId;
        changed = true;
    }
    const bool own = !from_network && grid_is_local_id(grid, photo.node_id);
    changed = grid_read_photo(grid, photo, data, own) || changed;
    bool newly_saved = false;
    if (changed && own && photo.location == PHOTOLOCATION_LocalDisk && !photo.is_saved) {
        photo.is_saved = true;
        newly_saved = true;
    }
    if (!is_new && !changed)
        return true;
    if (!grid_upsert_photo(grid, photo)) {
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed to store photo: %s", string_cstr(key));
        if (is_new)
            return true;
    } else if (is_new) {
        grid.sequence_num = std::max(grid.sequence_num, photo.sequence_num + 1);
        grid.batch_num = std::max(grid.batch_num, photo.batch_num + 1);
        for (gridlistener_t* listener : grid.listeners)
            if (listener && listener->photo_taken)
                listener->photo_taken(listener->userctx, photo.id.id);
    }
    if (!photo.id.isValid())
        return true;
    if (photo.is_saved)
        grid.ratings_on_the_way.erase(photo.id);
    if (newly_saved) {
        // A rating given while the photo was being downloaded found no file to go into: it goes now.
        uint32_t reported = 0;
        msgdata_find_u32(data, nullptr, CAMERAFIELD_PhotoRating, &reported);
        if (photo.rating != int32_t(std::min<uint32_t>(reported, 5)) && string_not_empty(&photo.filename) &&
            photo_write_rating(string_cstr(&photo.filename), uint32_t(photo.rating)))
            grid_store_photo_contents(grid, photo);
        grid_photo_saved(grid, photo.id);
    }
    if (changed || is_new) {
        grid_check_transfer_by_mode(grid, photo);
        grid_photo_changed(grid, photo.id, true);
    }
    return true;
}
