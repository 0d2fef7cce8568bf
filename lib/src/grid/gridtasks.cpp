// The grid tasks: operations that send one request type each, some with local database work before
// or after the send. The receivers follow the send rules of gridmsg.cpp: inside a request from another
// computer a task reaches only this computer's camera server. Main thread only.
#include "grid/grid.h"
#include "grid/grid_internal.h"
#include "grid/gridhandlers.h"
#include "grid/gridrecords.h"

#include "qx/camera/photofile.h"
#include "qx/core/context.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/db/schemacontext.h"
#include "image/exif/exif.h"

#include <algorithm>

// ---- grid tasks ----------------------------------------------------------------------------------

// A request for the cameras of a selection; extra writes the fields after the selection.
template <class Extra>
static void grid_camera_task(grid_t& grid, uint16_t msg_id, const cameraselection_t& selection, Extra extra)
{
    // The selection does two jobs: it is written into the message and it picks the receivers. The
    // && keeps extra from running once the selection could not be written.
    grid_build(
        grid, msg_id, MSGTYPE_Request,
        [&](msgwriter_t& writer) { return cameraselection_write(writer, selection) && extra(writer); },
        [&](msg_t* request) {
            // The result of the send is not passed on: the callback reports true however many
            // cameras the selection reaches.
            grid_send_to_cameras(grid, selection, request);
            return true;
        });
}

// The form for requests that are complete with the selection; grid_no_fields takes the place of
// the extra writer.
static void grid_camera_task(grid_t& grid, uint16_t msg_id, const cameraselection_t& selection)
{
    grid_camera_task(grid, msg_id, selection, grid_no_fields);
}

static void grid_camera_switch(grid_t& grid, uint16_t msg_id, const cameraselection_t& selection, bool on)
{
    // The lambda holds references to this call's arguments, so it has to run before
    // grid_camera_task returns and must not be stored. The same goes for the other field writers
    // here.
    grid_camera_task(grid, msg_id, selection,
                     [&](msgwriter_t& writer) { return msgwriter_add_bool(writer, GRIDFIELD_Enable, on); });
}

// A camera request with one number or one text after the selection.
static void grid_camera_task_s32(grid_t& grid, uint16_t msg_id, const cameraselection_t& selection, uint16_t field,
                                 int32_t value)
{
    grid_camera_task(grid, msg_id, selection,
                     [&](msgwriter_t& writer) { return msgwriter_add_s32(writer, field, value); });
}

static void grid_camera_task_str(grid_t& grid, uint16_t msg_id, const cameraselection_t& selection, uint16_t field,
                                 const string_t* value)
{
    grid_camera_task(grid, msg_id, selection,
                     [&](msgwriter_t& writer) { return msgwriter_add_str(writer, field, value); });
}

// A request for every node with one number and no selection.
static void grid_all_task_s32(grid_t& grid, uint16_t msg_id, uint16_t field, int32_t value)
{
    // With no selection in the message there is nothing to pick receivers by, so this goes through
    // grid_send_all_with and not through grid_send_to_cameras.
    grid_send_all_with(grid, msg_id, [&](msgwriter_t& writer) { return msgwriter_add_s32(writer, field, value); });
}

// Before a capture that starts on this computer for every camera, the batch numbers are brought level.
static void grid_capture_batch(grid_t& grid, const cameraselection_t& selection)
{
    // A set handler_requestnode means that the capture is being run for another computer's
    // request, and then the numbers are left alone. Only the mode counts, not the cameras it
    // covers: a Multiple selection that lists every camera does not bring the numbers level, while
    // All does.
    if (!grid.handler_requestnode && selection.mode == CAMERASELECTION_All)
        grid_sync_batch_num(grid);
}

void grid_detect_cameras(grid_t& grid)
{
    grid_send_all_with(grid, GRIDMSG_DetectCameras, grid_no_fields);
}

void grid_cancel_trigger(grid_t& grid)
{
    grid_send_all_with(grid, GRIDMSG_CancelTrigger, grid_no_fields);
}

void grid_release_trigger(grid_t& grid, int32_t trigger_interval)
{
    grid_all_task_s32(grid, GRIDMSG_ReleaseTrigger, CAMERAFIELD_CameraTriggerInterval, trigger_interval);
}

void grid_release_latch(grid_t& grid, int32_t latch_index)
{
    grid_all_task_s32(grid, GRIDMSG_ReleaseLatch, CAMERAFIELD_CameraLatchIndex, latch_index);
}

void gridtask_CancelLatch(grid_t& grid, int32_t latch_index)
{
    grid_all_task_s32(grid, GRIDMSG_CancelLatch, CAMERAFIELD_CameraLatchIndex, latch_index);
}

void gridtask_Connect(grid_t& grid, const cameraselection_t& s) { grid_camera_task(grid, GRIDMSG_Connect, s); }
void gridtask_Disconnect(grid_t& grid, const cameraselection_t& s) { grid_camera_task(grid, GRIDMSG_Disconnect, s); }
void gridtask_Autofocus(grid_t& grid, const cameraselection_t& s) { grid_camera_task(grid, GRIDMSG_Autofocus, s); }
void gridtask_Identify(grid_t& grid, const cameraselection_t& s) { grid_camera_task(grid, GRIDMSG_Identify, s); }
void gridtask_Format(grid_t& grid, const cameraselection_t& s) { grid_camera_task(grid, GRIDMSG_Format, s); }
void gridtask_ImportPhotos(grid_t& grid, const cameraselection_t& s) { grid_camera_task(grid, GRIDMSG_ImportPhotos, s); }
void gridtask_CheckClocks(grid_t& grid, const cameraselection_t& s) { grid_camera_task(grid, GRIDMSG_CheckClocks, s); }
void gridtask_PowerZoomStop(grid_t& grid, const cameraselection_t& s) { grid_camera_task(grid, GRIDMSG_PowerZoomStop, s); }

void gridtask_EnableLiveview(grid_t& grid, const cameraselection_t& s, bool on)
{
    grid_camera_switch(grid, GRIDMSG_EnableLiveview, s, on);
}

void gridtask_EnableLiveviewDOF(grid_t& grid, const cameraselection_t& s, bool on)
{
    grid_camera_switch(grid, GRIDMSG_EnableLiveviewDOF, s, on);
}

void gridtask_EnableLiveviewZoom(grid_t& grid, const cameraselection_t& s, bool on)
{
    grid_camera_switch(grid, GRIDMSG_EnableLiveviewZoom, s, on);
}

void gridtask_EnableVideo(grid_t& grid, const cameraselection_t& s, bool on)
{
    grid_camera_switch(grid, GRIDMSG_EnableVideo, s, on);
}

void gridtask_EngageTrigger(grid_t& grid, const cameraselection_t& selection)
{
    // The batch numbers have to be level before the trigger request leaves, so this call stays
    // ahead of the send. EngageLatch and Shoot keep the same order.
    grid_capture_batch(grid, selection);
    grid_camera_task(grid, GRIDMSG_EngageTrigger, selection);
}

void gridtask_EngageLatch(grid_t& grid, const cameraselection_t& selection, int32_t latch_index)
{
    grid_capture_batch(grid, selection);
    grid_camera_task_s32(grid, GRIDMSG_EngageLatch, selection, CAMERAFIELD_CameraLatchIndex, latch_index);
}

void gridtask_Shoot(grid_t& grid, const cameraselection_t& selection, int64_t bulb_ms, const string_t* origin)
{
    grid_capture_batch(grid, selection);
    // Shoot does not go through grid_build, because its message is written by gridmsg_write_Shoot,
    // which takes any writer. So the lock is taken here and held over both the writing and the
    // send. There is no early return in between, so a failed write still reaches the unlock.
    msgwriter_lock(grid.writer);
    msg_t* request = nullptr;
    if (gridmsg_write_Shoot(grid, grid.writer, &request, selection, bulb_ms, origin))
        grid_send_to_cameras(grid, selection, request);
    msgwriter_unlock(grid.writer);
}

bool gridmsg_write_Shoot(grid_t& grid, msgwriter_t& writer, msg_t** out, const cameraselection_t& selection,
                         int64_t bulb_ms, const string_t* origin)
{
    *out = nullptr;
    // The steps run in this order and the first failure ends the chain, so grid_end_msg is reached
    // only with all fields written. Until then the output stays null, as set above. A null origin
    // is written as empty text, so the field is present in either case.
    return grid_begin_msg(grid, writer, GRIDMSG_Shoot) && cameraselection_write(writer, selection) &&
           msgwriter_add_s64(writer, GRIDFIELD_BulbTimer, bulb_ms) &&
           msgwriter_add_str(writer, CAMERAFIELD_PhotoOrigin, origin ? origin : string_empty()) &&
           grid_end_msg(writer, MSGTYPE_Request, out);
}

void gridtask_SetProperty(grid_t& grid, const cameraselection_t& selection, CameraPropertyType property,
                          const string_t* value)
{
    grid_camera_task(grid, GRIDMSG_SetProperty, selection, [&](msgwriter_t& writer) {
        // The property travels as its text form, not as the enum's number. A null value is sent as
        // empty text, so the message has both fields whichever the caller gave.
        return msgwriter_add_str(writer, CAMERAFIELD_CameraPropertyType, CameraPropertyType_to_string(property)) &&
               msgwriter_add_str(writer, CAMERAFIELD_CameraPropertyValue, value ? value : string_empty());
    });
}

// A request for the photos of a selection.
static void grid_photo_task(grid_t& grid, uint16_t msg_id, const photoselection_t& selection)
{
    // The photo counterpart of grid_camera_task: the selection is again both the content of the
    // message and the choice of receivers, here through grid_send_to_photos.
    grid_build(
        grid, msg_id, MSGTYPE_Request, [&](msgwriter_t& writer) { return photoselection_write(writer, selection); },
        [&](msg_t* request) {
            grid_send_to_photos(grid, selection, request);
            return true;
        });
}

void gridtask_Download(grid_t& grid, const photoselection_t& s) { grid_photo_task(grid, GRIDMSG_Download, s); }
void gridtask_Reshoot(grid_t& grid, const photoselection_t& s) { grid_photo_task(grid, GRIDMSG_Reshoot, s); }

void gridtask_TransferLog(grid_t& grid, const nodeselection_t& selection)
{
    grid_build(
        grid, GRIDMSG_TransferLog, MSGTYPE_Request,
        [&](msgwriter_t& writer) { return nodeselection_write(grid, writer, selection); },
        [&](msg_t* request) {
            // Each node that got the request may answer once with its log.
            std::vector<NodeId> ids;
            // The ids come from the catalogue, which can hold nodes that grid_find_node does not
            // know; those are passed over below.
            nodeselection_resolve(selection, ids);
            for (NodeId nodeId : ids) {
                gridnode_t* node = grid_find_node(grid, nodeId);
                // A node is noted as pending only after its request was accepted, and only when it
                // is a network node. Each accepted request adds its own entry, so asking the same
                // node twice leaves two.
                if (node && grid_send_request(grid, node, request) && node->is_network)
                    grid.transfer_log_pending.push_back(node);
            }
            return true;
        });
}

void gridtask_RenameNode(grid_t& grid, NodeId nodeId, const string_t* name)
{
    qx_ASSERT(nodeId.isValid());
    // The test repeats the assertion's condition, so a bad id also ends the call where the
    // assertion does not stop the program. A null name ends it too, before anything is changed.
    if (!nodeId.isValid() || !name)
        return;
    qx::NodeRecord record = grid_read_node(nodeId);
    // An invalid record id means that the catalogue has no row for the node. Nothing is written
    // then, but the request below still goes out.
    if (record.id.isValid()) {
        string_copy(&record.name, name);
        grid_write_node(record);
    }
    // This computer's own name is also held in its options. They have to change along with the
    // row, or the two would give different names.
    if (grid_is_local_id(grid, nodeId)) {
        string_copy(&grid.options.camera.application_name, name);
        grid_send_options(grid, true);
    }
    const nodeselection_t selection = nodeselection_single(nodeId);
    // The message is built after the row and the options have the new name, and grid_node_updated
    // follows last, so whoever reads the node on that notice finds the finished change.
    grid_send_all_with(grid, GRIDMSG_RenameNode, [&](msgwriter_t& writer) {
        return nodeselection_write(grid, writer, selection) && msgwriter_add_str(writer, GRIDFIELD_NodeName, name);
    });
    grid_node_updated(grid, nodeId, true);
}

void gridtask_SetNetworkMode(grid_t& grid, const nodeselection_t& selection, GridNetworkMode mode)
{
    // An invalid mode is dropped before it can reach the options, a row or the message.
    if (!GridNetworkMode_is_valid(mode))
        return;
    std::vector<NodeId> updated;
    for (NodeId nodeId : grid_node_ids(grid, selection)) {
        gridnode_t* node = grid_find_node(grid, nodeId);
        // A node unknown to the running grid is left out of the local changes and the later
        // notices. The message still carries the selection as it was given.
        if (!node)
            continue;
        qx::NodeRecord record = grid_read_node(nodeId);
        record.network_mode = mode;
        // Only the local node's mode is also an option of this computer. For the other nodes just
        // the catalogue row is changed here.
        if (node == grid.local_node) {
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Network, "GRID network mode set to: %s",
                       string_cstr(GridNetworkMode_to_string(mode)));
            grid.options.network_mode = mode;
            grid_send_options(grid, true);
        }
        if (record.id.isValid())
            grid_write_node(record);
        // The node is listed even when it had no row to write, since the notice is about the
        // running node. The ids are collected so that the notices can wait until all rows are
        // written and the message has been sent.
        updated.push_back(nodeId);
    }
    grid_send_all_with(grid, GRIDMSG_SetNetworkMode, [&](msgwriter_t& writer) {
        return nodeselection_write(grid, writer, selection) &&
               msgwriter_add_str(writer, GRIDFIELD_NodeNetworkMode, GridNetworkMode_to_string(mode));
    });
    for (NodeId nodeId : updated)
        grid_node_updated(grid, nodeId, true);
}

void grid_store_photo_contents(grid_t& grid, const qx::PhotoRecord& photo)
{
    qx::DbStatement* statement = grid_statement(grid, GRIDSTMT_SetPhotoContents);
    fileinfo_t info;
    filesys_query(info, string_cstr(&photo.filename));
    path_t path;
    path_init(path);
    path_set(path, string_cstr(&photo.filename));
    qx::String hash;
    // All three have to hold before anything is stored, so a missing file or a failed hash leaves
    // the row's old hash and size in place. The hash is computed before the transaction begins,
    // which keeps the reading of a large file out of it.
    if (statement && info.exists && photo_hash_file(&hash, path)) {
        qx::SchemaContext context;
        qx::DbTransaction transaction = context.beginTransaction();
        qx::DbOperation operation(*statement);
        operation.bindString(1, &hash);
        operation.bindInt64(2, int64_t(info.size));
        operation.bindInt64(3, photo.id.id);
        // When the statement fails the commit is not tried. The failure is logged and goes no
        // further, since the function returns nothing; the path is freed below in either case.
        if (!transaction.execute(operation) || !transaction.commit())
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to store new hash of photo: %s",
                       string_cstr(&photo.filename));
    }
    path_free(path);
}

bool gridtask_SetPhotoRating(grid_t& grid, PhotoId photoId, int32_t rating)
{
    qx::DbStatement* statement = grid_statement(grid, GRIDSTMT_SetPhotoRating);
    if (!photoId.isValid() || !statement)
        return false;
    // The range is 0 to 5: a request for 7 becomes 5 and one for -1 becomes 0. The clamped value
    // is what the row, the file and the message get, so they agree.
    rating = std::clamp(rating, 0, 5);
    qx::SchemaContext context;
    const qx::PhotoRecord photo = context.getPhoto(photoId);
    if (!photo.id.isValid())
        return false;
    // A photo of this computer still on its way has no file yet: the rating is marked as given, so the
    // camera's report at the save keeps it, 0 as much as any other.
    const bool on_its_way = !photo.is_saved && grid_is_local_id(grid, photo.node_id);
    // The mark has to be set before the comparison below. Take a photo on its way whose row says 0
    // and a user who gives 0: the comparison returns at once, and without the mark that choice
    // would be lost.
    if (on_its_way)
        grid.ratings_on_the_way.insert(photoId);
    // An unchanged rating counts as success but does no work: no write to the row or the file, no
    // message and no notice.
    if (photo.rating == rating)
        return true;
    {
        // The inner block ends the transaction before the photo's file is touched. If the row
        // cannot be written the call fails here, with the file unchanged and nothing sent.
        qx::DbTransaction transaction = context.beginTransaction();
        qx::DbOperation operation(*statement);
        operation.bindInt32(1, rating);
        operation.bindInt64(2, photoId.id);
        if (!transaction.execute(operation) || !transaction.commit())
            return false;
    }
    // Only a file that is saved on this computer can be written. For a photo held by another node
    // just the row changes here, and the message carries the rating on.
    if (photo.is_saved && grid_is_local_id(grid, photo.node_id) && string_not_empty(&photo.filename)) {
        if (photo_write_rating(string_cstr(&photo.filename), uint32_t(rating))) {
            // Writing the rating changes the file's bytes, so the stored hash and size no longer
            // fit and are taken again from the file.
            grid_store_photo_contents(grid, photo);
        } else {
            // The catalogue holds the rating; the user must hear that the photo's file does not.
            fileinfo_t info;
            filesys_query(info, string_cstr(&photo.filename));
            // The last argument tells the two failures apart: true when the file is gone, false
            // when it is there but could not be written.
            grid_photo_not_written(grid, photoId, !info.exists);
        }
    }
    photoselection_t selection;
    selection.mode = PHOTOSELECTION_Single;
    selection.photoId = photoId;
    // The message goes out even when the file could not be written, because the catalogue has the
    // new rating by then.
    grid_send_all_with(grid, GRIDMSG_SetPhotoRating, [&](msgwriter_t& writer) {
        return photoselection_write(writer, selection) && msgwriter_add_u32(writer, CAMERAFIELD_PhotoRating, uint32_t(rating));
    });
    grid_photo_changed(grid, photoId, true);
    return true;
}

void gridtask_SyncClocks(grid_t& grid, const cameraselection_t& selection, int64_t offset_ms)
{
    // The offset is sent as a 64-bit number of milliseconds and is not limited here.
    grid_camera_task(grid, GRIDMSG_SyncClocks, selection, [&](msgwriter_t& writer) {
        return msgwriter_add_s64(writer, CAMERAFIELD_CameraDateTimeOffset, offset_ms);
    });
}

void gridtask_LiveviewFocus(grid_t& grid, const cameraselection_t& selection, LiveviewFocusStep step)
{
    // The step is sent by its text form, as are the shutter button and the power zoom direction,
    // so the receiver does not depend on the enum's numbers.
    grid_camera_task_str(grid, GRIDMSG_LiveviewFocus, selection, CAMERAFIELD_CameraLiveviewFocusStep,
                         LiveviewFocusStep_to_string(step));
}

void gridtask_LiveviewPosition(grid_t& grid, const cameraselection_t& selection, int32_t x, int32_t y)
{
    grid_camera_task(grid, GRIDMSG_LiveviewPosition, selection, [&](msgwriter_t& writer) {
        return msgwriter_add_s32(writer, CAMERAFIELD_CameraLiveviewPositionX, x) &&
               msgwriter_add_s32(writer, CAMERAFIELD_CameraLiveviewPositionY, y);
    });
}

void gridtask_LiveviewFPS(grid_t& grid, const cameraselection_t& selection, int32_t liveview_fps, int32_t video_fps)
{
    // A negative rate means "leave it": the field is left out.
    grid_camera_task(grid, GRIDMSG_LiveviewFPS, selection, [&](msgwriter_t& writer) {
        // A negative rate makes its half true without writing, so the chain goes on to the other
        // one. With -1 and 30 only the video rate is sent; 0 is not negative and is sent as a
        // rate. With both negative the message holds just the selection.
        return (liveview_fps < 0 || msgwriter_add_s32(writer, CAMERAFIELD_CameraLiveviewFPS, liveview_fps)) &&
               (video_fps < 0 || msgwriter_add_s32(writer, CAMERAFIELD_CameraLiveviewVideoFPS, video_fps));
    });
}

void gridtask_SetShutterButton(grid_t& grid, const cameraselection_t& selection, CameraShutterButtonState button)
{
    grid_camera_task_str(grid, GRIDMSG_SetShutterButton, selection, CAMERAFIELD_CameraShutterButton,
                         CameraShutterButtonState_to_string(button));
}

void gridtask_IncrementProperty(grid_t& grid, const cameraselection_t& selection, CameraPropertyType property,
                                int32_t step)
{
    grid_camera_task(grid, GRIDMSG_IncrementProperty, selection, [&](msgwriter_t& writer) {
        // What is sent is a step from the present value, not a new value, so a request that is
        // carried out twice moves the property twice.
        return msgwriter_add_str(writer, CAMERAFIELD_CameraPropertyType, CameraPropertyType_to_string(property)) &&
               msgwriter_add_s32(writer, CAMERAFIELD_CameraPropertyStep, step);
    });
}

void gridtask_PowerZoomPosition(grid_t& grid, const cameraselection_t& selection, int32_t position)
{
    grid_camera_task_s32(grid, GRIDMSG_PowerZoomPosition, selection, CAMERAFIELD_CameraPowerZoomPosition, position);
}

void gridtask_PowerZoomDirection(grid_t& grid, const cameraselection_t& selection, PowerZoomStep direction)
{
    grid_camera_task_str(grid, GRIDMSG_PowerZoomDirection, selection, CAMERAFIELD_CameraPowerZoomDirection,
                         PowerZoomStep_to_string(direction));
}

// ---- operations with local work ------------------------------------------------------------------

void gridtask_RenameCamera(grid_t& grid, CameraId cameraId, const string_t* name)
{
    qx_ASSERT(cameraId.isValid());
    qx::DbStatement* statement = grid_statement(grid, GRIDSTMT_SetCameraName);
    // The statement is checked along with the arguments, so without it neither the row nor the
    // other computers get the new name.
    if (!cameraId.isValid() || !name || !statement)
        return;
    qx::SchemaContext context;
    const qx::String key = context.getCameraKeyById(cameraId);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "renaming camera \"%s\" to: %s", key.c_str(), string_cstr(name));
    {
        // The block closes the transaction before the message is built and the change is
        // announced.
        qx::DbTransaction transaction = context.beginTransaction();
        qx::DbOperation operation(*statement);
        operation.bindString(1, name);
        operation.bindInt64(2, cameraId.id);
        transaction.execute(operation);
        transaction.commit();
    }
    // The row above is found by its id, which is local to this catalogue. For the message the
    // camera is wrapped in a selection, whose message form uses keys.
    cameraselection_t selection;
    selection.mode = CAMERASELECTION_Single;
    selection.cameraId = cameraId;
    grid_send_all_with(grid, GRIDMSG_RenameCamera, [&](msgwriter_t& writer) {
        return cameraselection_write(writer, selection) && msgwriter_add_str(writer, CAMERAFIELD_CameraName, name);
    });
    grid_camera_changed(grid, cameraId, CAMERAUPDATEFLAG_Metadata, 0, 0, true);
}

bool gridtask_RenamePhoto(grid_t& grid, PhotoId photoId, const string_t* computed_name)
{
    qx::DbStatement* statement = grid_statement(grid, GRIDSTMT_RenamePhoto);
    // The name may come from another computer and is about to become part of a file name, so it
    // has to pass grid_is_safe_photo_name before anything uses it.
    if (!photoId.isValid() || !computed_name || !statement || !grid_is_safe_photo_name(computed_name))
        return false;
    qx::SchemaContext context;
    qx::PhotoRecord photo = context.getPhoto(photoId);
    if (!photo.id.isValid())
        return false;
    string_copy(&photo.computed_name, computed_name);
    // A file saved here takes a unique name made from the computed one; when the move fails it keeps
    // its name and only the computed name changes.
    const qx::FilePath old_path(string_cstr(&photo.filename));
    bool moved = false;
    if (photo.is_saved && grid_is_local_id(grid, photo.node_id) && string_not_empty(&photo.filename)) {
        qx::String new_name;
        qx::FilePath new_path;
        // A failed rename is not an error here: moved stays false, the row gets its old name and
        // file name back, and only the computed name is new.
        if (photo_rename(&grid.options.camera.download_path, computed_name, &photo.extension, true, old_path,
                         &new_name, &new_path)) {
            // The name may come from another computer: a file is never moved out of the download folder.
            if (!grid_path_is_inside(string_cstr(&grid.options.camera.download_path), path_cstr(new_path))) {
                // The final path is known only once photo_rename has made it, so the check comes
                // after the move and a refused file is moved back. Returning here leaves the row
                // unchanged and sends nothing.
                filesys_rename(path_cstr(new_path), path_cstr(old_path));
                log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "photo rename refused, outside download folder: %s",
                           string_cstr(computed_name));
                return false;
            }
            // The name and the path change together and only after the check, so the row written
            // below describes the file as it now lies on the disk.
            photo.name = new_name;
            string_copy(&photo.filename, &path_str(new_path));
            moved = true;
        }
    }
    {
        qx::DbTransaction transaction = context.beginTransaction();
        qx::DbOperation operation(*statement);
        // All three names are bound whether or not a file moved; without a move the second and
        // third write back what the row already held.
        operation.bindString(1, &photo.computed_name);
        operation.bindString(2, &photo.name);
        operation.bindString(3, &photo.filename);
        operation.bindInt64(4, photoId.id);
        if (!transaction.execute(operation) || !transaction.commit()) {
            // The row still names the old file: put the file back where the row says it is.
            if (moved)
                filesys_rename(string_cstr(&photo.filename), path_cstr(old_path));
            return false;
        }
    }
    photoselection_t selection;
    selection.mode = PHOTOSELECTION_Single;
    selection.photoId = photoId;
    // The message carries the computed name, not the unique file name that was made from it on
    // this computer.
    grid_send_all_with(grid, GRIDMSG_RenamePhoto, [&](msgwriter_t& writer) {
        return photoselection_write(writer, selection) &&
               msgwriter_add_str(writer, CAMERAFIELD_PhotoComputedName, computed_name);
    });
    grid_photo_changed(grid, photoId, true);
    return true;
}

// The camera ids a selection names, from the catalogue.
static std::vector<CameraId> grid_camera_ids(const cameraselection_t& selection)
{
    std::vector<CameraId> ids;
    cameraselection_resolve(selection, ids);
    return ids;
}

// Sets one camera_metadata column of every selected camera; bind writes ?1 for the statement.
template <class Bind, class Write>
static void grid_set_camera_metadata(grid_t& grid, GridStatement which, uint16_t msg_id,
                                     const cameraselection_t& selection, Bind bind, Write write)
{
    // The ids are fixed before any row changes. Say cameras 3 and 5 are selected by group "A" and
    // moved to "B": afterwards "A" no longer finds them, but this list still does, and the notices
    // at the end need it. An empty list ends the call, so no message is sent either.
    const std::vector<CameraId> ids = grid_camera_ids(selection);
    qx::DbStatement* statement = grid_statement(grid, which);
    if (ids.empty() || !statement)
        return;
    {
        qx::SchemaContext context;
        qx::DbTransaction transaction = context.beginTransaction();
        for (CameraId cameraId : ids) {
            // Each camera gets a fresh operation, so bind sets ?1 again on every turn and ?2 takes
            // the id. One transaction spans the loop, so the whole selection is committed at once.
            qx::DbOperation operation(*statement);
            bind(operation);
            operation.bindInt64(2, cameraId.id);
            transaction.execute(operation);
        }
        transaction.commit();
    }
    grid_send_all_with(grid, msg_id,
                       [&](msgwriter_t& writer) { return cameraselection_write(writer, selection) && write(writer); });
    // The notices wait until the commit and the send are done, so a reader that looks up the
    // camera on a notice finds the new value.
    for (CameraId cameraId : ids)
        grid_camera_changed(grid, cameraId, CAMERAUPDATEFLAG_Metadata, 0, 0, true);
}

void gridtask_SetCameraGroup(grid_t& grid, const cameraselection_t& selection, const string_t* group)
{
    // A null group means no group and is stored as empty text. Both lambdas use this one pointer,
    // so the row and the message cannot differ.
    const string_t* text = group ? group : string_empty();
    grid_set_camera_metadata(
        grid, GRIDSTMT_SetCameraGroup, GRIDMSG_SetCameraGroup, selection,
        [&](qx::DbOperation& op) { op.bindString(1, text); },
        [&](msgwriter_t& writer) { return msgwriter_add_str(writer, CAMERAFIELD_CameraGroup, text); });
}

void gridtask_SetCameraOrientation(grid_t& grid, const cameraselection_t& selection, Orientation orientation)
{
    // The check comes before the conversion to text, so an invalid orientation reaches neither the
    // rows nor the message.
    if (!Orientation_is_valid(orientation))
        return;
    const string_t* name = Orientation_to_string(orientation);
    grid_set_camera_metadata(
        grid, GRIDSTMT_SetCameraOrientation, GRIDMSG_SetCameraOrientation, selection,
        [&](qx::DbOperation& op) { op.bindString(1, name); },
        [&](msgwriter_t& writer) { return msgwriter_add_str(writer, CAMERAFIELD_CameraOrientation, name); });
}

void gridtask_SetCameraTriggerIndex(grid_t& grid, const cameraselection_t& selection, int32_t index)
{
    // Unlike the group and the orientation, the index is stored and sent as a number, and its
    // range is not checked here.
    grid_set_camera_metadata(
        grid, GRIDSTMT_SetCameraTriggerIndex, GRIDMSG_SetCameraTriggerIndex, selection,
        [&](qx::DbOperation& op) { op.bindInt32(1, index); },
        [&](msgwriter_t& writer) { return msgwriter_add_s32(writer, CAMERAFIELD_CameraTriggerIndex, index); });
}

// The photo ids a selection names, from the catalogue.
static std::vector<PhotoId> grid_photo_ids(const photoselection_t& selection)
{
    std::vector<PhotoId> ids;
    photoselection_resolve(selection, ids);
    return ids;
}

void gridtask_Delete(grid_t& grid, const photoselection_t& selection, bool delete_files)
{
    // Deleting files frees space, so the flag is raised up front, also when the files turn out to
    // lie on other computers.
    if (delete_files)
        grid.disk_space_changed = true;
    grid_build(
        grid, GRIDMSG_Delete, MSGTYPE_Request,
        [&](msgwriter_t& writer) {
            return photoselection_write(writer, selection) &&
                   msgwriter_add_bool(writer, GRIDFIELD_DeleteFiles, delete_files);
        },
        [&](msg_t* request) {
            // A deletion concerns the catalogue of every node, so the request goes through
            // grid_send_to_all and not, as for a download, to the nodes picked by the photos. It
            // leaves before the first local row is changed.
            grid_send_to_all(grid, request);
            return true;
        });
    qx::SchemaContext context;
    for (PhotoId photoId : grid_photo_ids(selection)) {
        const qx::PhotoRecord photo = context.getPhoto(photoId);
        // A photo without a row, or one already marked as deleted, is passed over, so a repeated
        // request does not touch a file or send a notice again.
        if (!photo.id.isValid() || photo.location == PHOTOLOCATION_Deleted)
            continue;
        // Only the file this computer holds as the photo's copy is the photo's to delete.
        const char* file = string_cstr(&photo.filename);
        // The tests run from left to right, so filesys_delete is reached only for a saved photo
        // with a file name whose file exists. The row is marked as deleted below also when
        // delete_files is false and the file stays.
        if (delete_files && photo.is_saved && *file && filesys_exists(file) && filesys_delete(file))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "file deleted: %s", file);
        {
            // Each photo has a transaction of its own, committed before its notice. A long
            // selection is therefore worked off photo by photo and not held back until the end.
            qx::DbTransaction transaction = context.beginTransaction();
            context.updatePhotoLocation(transaction, photoId, PHOTOLOCATION_Deleted, false);
            transaction.commit();
        }
        grid_photo_changed(grid, photoId, false);
    }
}

void gridtask_Rollback(grid_t& grid, const photoselection_t& selection)
{
    qx_ASSERT(selection.mode == PHOTOSELECTION_Single);
    qx_ASSERT(selection.photoId.isValid());
    qx::DbStatement* statement = grid_statement(grid, GRIDSTMT_RollbackPhotoIds);
    // Rolling back needs one fixed point, so Multiple and All are refused, even if the assertions
    // above do not stop the program.
    if (selection.mode != PHOTOSELECTION_Single || !selection.photoId.isValid() || !statement)
        return;
    const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(selection.photoId);
    if (!photo.id.isValid())
        return;
    photoselection_t later;
    // The ids are gathered first and deleted later. The block ends the query before
    // gridtask_Delete starts to change rows, so the rows are not altered while they are being
    // read.
    later.mode = PHOTOSELECTION_Multiple;
    {
        qx::DbOperation operation(*statement);
        operation.bindInt64(1, photo.id.id);
        grid_each_row(operation,
                      [&](qx::DbOperation& op) { later.photoIds.push_back(PhotoId(op.columnInt64(0).value)); });
    }
    // The chosen photo itself is not added here; the list holds what the statement returns. If
    // that is nothing, the deletion is skipped but the numbers are still set back.
    if (!later.photoIds.empty())
        gridtask_Delete(grid, later, true);
    // Both numbers come from the record read at the start. If the chosen photo has sequence number
    // 12 and batch number 4, the grid is set to 12 and 4, whatever it had counted up to since.
    grid_set_sequence_num(grid, photo.sequence_num);
    grid_set_batch_num(grid, photo.batch_num);
}

void gridtask_CleanNode(grid_t& grid, const nodeselection_t& selection)
{
    grid.disk_space_changed = true;
    grid_build(
        grid, GRIDMSG_CleanNode, MSGTYPE_Request,
        [&](msgwriter_t& writer) { return nodeselection_write(grid, writer, selection); },
        [&](msg_t* request) {
            // Only the selected nodes get this request, while gridtask_Delete sends its request to
            // all.
            grid_send_to_nodes(grid, selection, request);
            return true;
        });
    const std::vector<NodeId> ids = grid_node_ids(grid, selection);
    // The local folder is touched only when the selection covers this computer; cleaning another
    // node must leave the files here alone.
    const bool here = std::any_of(ids.begin(), ids.end(), [&](NodeId id) { return grid_is_local_id(grid, id); });
    const char* folder = string_cstr(&grid.options.camera.download_path);
    // An empty folder setting stops here, so no empty path is handed to filesys_delete. A folder
    // that does not exist is logged as clean and not as an error, since there is nothing to
    // remove.
    if (here && *folder) {
        if (!filesys_exists(folder))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "download folder is clean: %s", folder);
        else if (filesys_delete(folder))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "all files purged from download folder: %s", folder);
        else
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to purge files from download folder: %s", folder);
    }
    // The catalogue of photos is emptied whichever nodes were selected.
    if (qx::DbStatement* purge = grid_statement(grid, GRIDSTMT_DeleteAllPhotos)) {
        qx::DbTransaction transaction = qx::SchemaContext().beginTransaction();
        qx::DbOperation operation(*purge);
        transaction.execute(operation);
        transaction.commit();
    }
}

void grid_check_photo_transfers(grid_t& grid, const photoselection_t& selection)
{
    // Here the selection is resolved from this computer's catalogue and nothing is sent directly:
    // each id goes to grid_check_transfer in turn. With no ids the log line says 0 photos and the
    // loop does nothing.
    const std::vector<PhotoId> ids = grid_photo_ids(selection);
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "checking for transfer: %zu photos", ids.size());
    for (PhotoId id : ids)
        grid_check_transfer(grid, id);
}
