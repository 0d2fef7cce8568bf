// The grid's backup queue: each photo's backup_status in the photos table. Photos on this computer's
// disk go one at a time to the backup pseudo-node; a photo on another computer is handed to the node
// that holds it, whose own queue copies it and whose PhotoUpdated events then carry its status here.
#include "grid/grid.h"
#include "grid/grid_internal.h"
#include "grid/gridmsg.h"
#include "grid/gridnode.h"

#include "qx/core/log.h"
#include "qx/db/schemacontext.h"

#include <vector>

namespace {

// Backup's fields: the photo as a Single selection, and the file fields when its file lies here.
bool grid_write_backup(grid_t& grid, msgwriter_t& writer, const qx::PhotoRecord& photo)
{
    photoselection_t selection;
    selection.mode = PHOTOSELECTION_Single;
    selection.photoId = photo.id;
    if (!photoselection_write(writer, selection))
        return false;
    if (!photo.is_saved)
        return true;
    return msgwriter_add_str(writer, CAMERAFIELD_PhotoFilename, &photo.filename) &&
           msgwriter_add_str(writer, CAMERAFIELD_PhotoComputedName, &photo.computed_name) &&
           msgwriter_add_str(writer, CAMERAFIELD_BackupPath, &grid.options.camera.backup_path) &&
           msgwriter_add_bool(writer, CAMERAFIELD_OverwriteBackup, grid.options.camera.overwrite_backup);
}

// Builds Backup for the photo and sends it to the node; *built says whether the request was built.
bool grid_send_backup(grid_t& grid, gridnode_t* node, const qx::PhotoRecord& photo, bool* built)
{
    *built = false;
    return grid_build(
        grid, GRIDMSG_Backup, MSGTYPE_Request, [&](msgwriter_t& writer) { return grid_write_backup(grid, writer, photo); },
        [&](msg_t* request) {
            *built = true;
            return grid_send_request(grid, node, request);
        });
}

}  // namespace

void grid_set_backup_status(grid_t& grid, PhotoId photoId, PhotoBackupStatus status, bool publish)
{
    qx_ASSERT(photoId.isValid());
    qx::DbStatement* statement = grid_statement(grid, GRIDSTMT_SetBackupStatus);
    if (!photoId.isValid() || !statement)
        return;
    {
        qx::SchemaContext context;
        qx::DbTransaction transaction = context.beginTransaction();
        qx::DbOperation operation(*statement);
        operation.bindString(1, PhotoBackupStatus_to_string(status));
        operation.bindInt64(2, photoId.id);
        if (!transaction.execute(operation) || !transaction.commit())
            return;
    }
    grid_photo_changed(grid, photoId, publish);
}

void grid_queue_backup(grid_t& grid, PhotoId photoId)
{
    qx_ASSERT(photoId.isValid());
    if (!photoId.isValid())
        return;
    const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
    if (!photo.id.isValid() || photo.location != PHOTOLOCATION_LocalDisk ||
        (photo.backup_status != PHOTOBACKUPSTATUS_None && photo.backup_status != PHOTOBACKUPSTATUS_Failed))
        return;
    PhotoBackupStatus status = PHOTOBACKUPSTATUS_Pending;
    if (!photo.is_saved) {
        gridnode_t* holder = grid_find_photo_node(grid, photoId);
        bool built = false;
        if (holder && !grid_is_local(grid, holder))
            grid_send_backup(grid, holder, photo, &built);
        if (!built)
            status = PHOTOBACKUPSTATUS_Failed;
    }
    grid_set_backup_status(grid, photoId, status, true);
}

void grid_backup_photos(grid_t& grid, const photoselection_t& selection)
{
    std::vector<PhotoId> ids;
    photoselection_resolve(selection, ids);
    for (PhotoId photoId : ids)
        grid_queue_backup(grid, photoId);
}

void grid_start_backup(grid_t& grid, PhotoId photoId)
{
    // Without a backup node the photo simply waits: nothing changed, so nothing is written or published.
    if (!grid.backup_node)
        return;
    const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
    if (!photo.id.isValid())
        return;
    bool built = false;
    if (grid_send_backup(grid, grid.backup_node, photo, &built))
        grid_set_backup_status(grid, photoId, PHOTOBACKUPSTATUS_InProgress, true);
}

void grid_process_backups(grid_t& grid)
{
    qx::DbStatement* next = grid_statement(grid, GRIDSTMT_NextBackup);
    if (!next || !grid.backup_node)
        return;
    PhotoId photoId;
    {
        qx::DbOperation operation(*next);
        grid_each_row(operation, [&](qx::DbOperation& op) {
            qx::Result<int64_t> id = op.columnInt64(0);
            if (id.hasValue)
                photoId = PhotoId(id.value);
        });
    }
    if (photoId.isValid())
        grid_start_backup(grid, photoId);
}

void grid_on_backup_reply(grid_t& grid, PhotoId photoId, gridnode_t* node, const msg_t* reply)
{
    qx_ASSERT(photoId.isValid());
    if (!photoId.isValid() || !reply)
        return;
    const bool failed = msg_is_nack(reply);
    if (node && node->is_network) {
        // Another computer only queued the photo: its own events report the copy. Only a refusal
        // changes the row here.
        if (failed)
            grid_set_backup_status(grid, photoId, PHOTOBACKUPSTATUS_Failed, false);
        return;
    }
    grid_set_backup_status(grid, photoId, failed ? PHOTOBACKUPSTATUS_Failed : PHOTOBACKUPSTATUS_Complete, true);
}

void grid_cancel_backups(grid_t& grid)
{
    photoselection_t all;
    all.mode = PHOTOSELECTION_All;
    grid_build(
        grid, GRIDMSG_CancelBackup, MSGTYPE_Request, [&](msgwriter_t& writer) { return photoselection_write(writer, all); },
        [&](msg_t* request) {
            const std::vector<gridnode_t*> nodes = grid.node_list;
            for (gridnode_t* node : nodes)
                if (!grid_is_local(grid, node))
                    grid_send_request(grid, node, request);
            return true;
        });
    qx::DbStatement* pending = grid_statement(grid, GRIDSTMT_PendingBackups);
    if (!pending)
        return;
    std::vector<PhotoId> ids;
    {
        qx::DbOperation operation(*pending);
        grid_each_row(operation, [&](qx::DbOperation& op) {
            qx::Result<int64_t> id = op.columnInt64(0);
            if (id.hasValue)
                ids.push_back(PhotoId(id.value));
        });
    }
    if (ids.empty())
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "cancelled %zu pending photo backup", ids.size());
    for (PhotoId photoId : ids)
        grid_set_backup_status(grid, photoId, PHOTOBACKUPSTATUS_None, true);
}
