// The grid's backup queue: each photo's backup_status in the photos table. Photos on this computer's
// disk go one at a time to the backup pseudo-node; a photo on another computer is handed to the node
// that holds it, whose own queue copies it and whose PhotoUpdated events then carry its status here.
//
// A backup asked of another computer always ends: its answer (matched to the request, never taken
// from any other node) fails the photo when the holder queued nothing, and the photo fails too when
// the holder is lost before its records say Complete. Main thread only.
#include "grid/grid.h"
#include "grid/grid_internal.h"
#include "grid/gridmsg.h"
#include "grid/gridnode.h"

#include "qx/core/log.h"
#include "qx/db/schemacontext.h"

#include <algorithm>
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

// Builds Backup for the photo and sends it to the node; *built says whether the request was built. A
// request to another computer is remembered until its answer comes.
bool grid_send_backup(grid_t& grid, gridnode_t* node, const qx::PhotoRecord& photo, bool* built)
{
    *built = false;
    return grid_build(
        grid, GRIDMSG_Backup, MSGTYPE_Request, [&](msgwriter_t& writer) { return grid_write_backup(grid, writer, photo); },
        [&](msg_t* request) {
            *built = true;
            if (!grid_send_request(grid, node, request))
                return false;
            if (node && node->is_network)
                grid.backup_asks.push_back({node, msg_seq_num(request), photo.id});
            return true;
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

bool grid_queue_backup(grid_t& grid, PhotoId photoId)
{
    qx_ASSERT(photoId.isValid());
    if (!photoId.isValid())
        return false;
    const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
    if (!photo.id.isValid() || photo.location != PHOTOLOCATION_LocalDisk ||
        (photo.backup_status != PHOTOBACKUPSTATUS_None && photo.backup_status != PHOTOBACKUPSTATUS_Failed))
        return false;
    PhotoBackupStatus status = PHOTOBACKUPSTATUS_Pending;
    if (!photo.is_saved) {
        // A request that did not leave (the holder is not Ready) would wait for an answer that never
        // comes: the photo fails at once and can be queued again.
        gridnode_t* holder = grid_find_photo_node(grid, photoId);
        bool built = false;
        const bool sent = holder && !grid_is_local(grid, holder) && grid_send_backup(grid, holder, photo, &built);
        if (!sent)
            status = PHOTOBACKUPSTATUS_Failed;
    }
    grid_set_backup_status(grid, photoId, status, true);
    return status == PHOTOBACKUPSTATUS_Pending;
}

void grid_queue_backups(grid_t& grid, const photoselection_t& selection)
{
    std::vector<PhotoId> ids;
    photoselection_resolve(selection, ids);
    for (PhotoId photoId : ids)
        grid_queue_backup(grid, photoId);
}

bool grid_serve_backup(grid_t& grid, PhotoId photoId, PhotoBackupStatus* status, const char** reason)
{
    *reason = nullptr;
    qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
    *status = photo.backup_status;
    if (!photo.id.isValid() || !photo.is_saved || photo.location != PHOTOLOCATION_LocalDisk) {
        *reason = "photo is not saved here";
    } else if (photo.backup_status == PHOTOBACKUPSTATUS_Complete) {
        return true;
    } else if (string_is_empty(&grid.options.camera.backup_path)) {
        // The copy would only fail on the backup thread; the asker is told why at once instead.
        *reason = "no backup folder is set here";
    } else {
        // Nobody here may ever open the backup by hand: the photo would wait for good.
        if (!grid.backup_node)
            for (gridlistener_t* listener : grid.listeners)
                if (listener && listener->open_backup)
                    listener->open_backup(listener->userctx);
        if (!grid.backup_node) {
            *reason = "the backup cannot be opened here";
        } else {
            grid_queue_backup(grid, photoId);
            photo = qx::SchemaContext().getPhoto(photoId);
            *status = photo.backup_status;
            if (*status != PHOTOBACKUPSTATUS_Pending && *status != PHOTOBACKUPSTATUS_InProgress &&
                *status != PHOTOBACKUPSTATUS_Complete)
                *reason = "the photo cannot be queued here";
        }
    }
    if (*reason)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "backup refused, %s: %s", *reason,
                   string_cstr(&photo.computed_name));
    return *reason == nullptr;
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
    if (!next || !grid.backup_node) {
        grid.backup_queue_seen = false;
        return;
    }
    // The look-up reads the whole photos table: while no row was written since it found nothing, it
    // would find nothing again (once a second it runs anyway, for a writer outside this process).
    const uint64_t changes = db_change_count();
    if (grid.backup_queue_seen && changes == grid.backup_queue_change_count &&
        stopwatch_update(grid.backup_queue_timer))
        return;
    grid.backup_queue_change_count = changes;
    stopwatch_start(grid.backup_queue_timer, GRID_WARNINGS_REFRESH_S, TIMEUNIT_Seconds);
    PhotoId photoId;
    {
        qx::DbOperation operation(*next);
        grid_each_row(operation, [&](qx::DbOperation& op) {
            qx::Result<int64_t> id = op.columnInt64(0);
            if (id.hasValue)
                photoId = PhotoId(id.value);
        });
    }
    grid.backup_queue_seen = !photoId.isValid();
    if (photoId.isValid())
        grid_start_backup(grid, photoId);
}

void grid_on_backup_reply(grid_t& grid, gridnode_t* node, const msg_t* reply)
{
    if (!node || !reply)
        return;
    const bool failed = msg_is_nack(reply);
    if (!node->is_network) {
        // The backup thread names the photo it copied.
        photoselection_t selection;
        if (msg_data(reply) && photoselection_read(msg_data(reply), selection) &&
            selection.mode == PHOTOSELECTION_Single && selection.photoId.isValid())
            grid_set_backup_status(grid, selection.photoId,
                                   failed ? PHOTOBACKUPSTATUS_Failed : PHOTOBACKUPSTATUS_Complete, true);
        return;
    }
    // Another computer's answer counts only for a request sent to it; the photo is the one asked
    // about, whatever the reply names.
    const uint32_t seq = msg_seq_num(reply);
    auto ask = std::find_if(grid.backup_asks.begin(), grid.backup_asks.end(),
                            [&](const gridbackupask_t& a) { return a.node == node && a.seq_num == seq; });
    if (ask == grid.backup_asks.end()) {
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Network, "ignoring backup reply nobody asked for from node: %s",
                   string_cstr(&node->key));
        return;
    }
    const PhotoId photoId = ask->photoId;
    grid.backup_asks.erase(ask);
    const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
    if (!photo.id.isValid())
        return;
    // The holder reports the photo's own status changes; the rows here change quietly, as every
    // record of another computer's photo does.
    if (failed) {
        // The holder's reason, when it gave one, is what the user here needs to put it right there.
        string_t reason;
        string_init(&reason);
        if (msg_data(reply) && msgdata_find_str(msg_data(reply), nullptr, GRIDFIELD_CustomText, &reason))
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "photo backup refused by node %s: %s (%s)",
                       string_cstr(&node->key), string_cstr(&photo.computed_name), string_cstr(&reason));
        else
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "photo backup refused by node %s: %s",
                       string_cstr(&node->key), string_cstr(&photo.computed_name));
        grid_set_backup_status(grid, photoId, PHOTOBACKUPSTATUS_Failed, false);
        return;
    }
    // The holder says where its copy stands: already done, or under way. A copy still waiting there
    // leaves the photo Pending until its records move on.
    string_t name;
    string_init(&name);
    if (!msg_data(reply) || !msgdata_find_str(msg_data(reply), nullptr, CAMERAFIELD_PhotoBackupStatus, &name))
        return;
    const PhotoBackupStatus status = PhotoBackupStatus_from_string(&name);
    const bool forward = status == PHOTOBACKUPSTATUS_Complete ||
                         (status == PHOTOBACKUPSTATUS_InProgress && photo.backup_status == PHOTOBACKUPSTATUS_Pending);
    if (forward && status != photo.backup_status)
        grid_set_backup_status(grid, photoId, status, false);
}

void grid_fail_node_backups(grid_t& grid, gridnode_t* node)
{
    if (!node || !node->is_network)
        return;
    // Requests still waiting were failed through their replies; what is left names nothing any more.
    grid.backup_asks.erase(std::remove_if(grid.backup_asks.begin(), grid.backup_asks.end(),
                                          [&](const gridbackupask_t& a) { return a.node == node; }),
                           grid.backup_asks.end());
    qx::DbStatement* statement = grid_statement(grid, GRIDSTMT_FailNodeBackups);
    if (!statement || !node->nodeId.isValid())
        return;
    std::vector<PhotoId> ids;
    {
        qx::SchemaContext context;
        qx::DbTransaction transaction = context.beginTransaction();
        qx::DbOperation operation(*statement);
        operation.bindInt64(1, node->nodeId.id);
        if (!grid_each_row(operation, [&](qx::DbOperation& op) {
                qx::Result<int64_t> id = op.columnInt64(0);
                if (id.hasValue)
                    ids.push_back(PhotoId(id.value));
            }))
            transaction.fail();
        operation.reset();
        if (!transaction.commit())
            return;
    }
    if (ids.empty())
        return;
    log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed %zu photo backup(s) held by lost node: %s", ids.size(),
               string_cstr(&node->key));
    for (PhotoId photoId : ids)
        grid_photo_changed(grid, photoId, false);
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
