// The grid actions called by the GUI side with a selection, and the barcode and naming work they do
// on the catalogue. Main thread only.
#include "grid/grid.h"
#include "grid/grid_internal.h"

#include "qx/camera/photoname.h"
#include "qx/core/log.h"
#include "qx/core/path.h"
#include "qx/core/vcard.h"
#include "qx/db/schemacontext.h"

namespace {

// A copy of a valid selection handed to the operation; an invalid one does nothing.
template <class Selection, class IsValid, class Run>
void forward(const Selection& selection, IsValid is_valid, Run run)
{
    // The check comes before the copy, so an invalid selection ends here and the callback, with
    // the logging inside it, never runs.
    if (!is_valid(selection))
        return;
    // The callback gets a reference to this local const copy, so later changes to the caller's
    // selection can't reach it. The copy dies when forward returns, so anything that keeps the
    // selection longer needs its own. The callback runs before forward returns, which is why the
    // lambdas below can capture their arguments by reference.
    const Selection copy = selection;
    run(copy);
}

// Ties the camera selection type to its validity check, so that the actions below supply only the
// operation. The photo and node versions do the same for their types.
template <class Run>
void cameras(const cameraselection_t& selection, Run run)
{
    forward(selection, cameraselection_is_valid, run);
}

template <class Run>
void photos(const photoselection_t& selection, Run run)
{
    forward(selection, photoselection_is_valid, run);
}

template <class Run>
void nodes(const nodeselection_t& selection, Run run)
{
    forward(selection, nodeselection_is_valid, run);
}

// Runs one statement per id in one transaction; the first failure rolls all of them back.
template <class Id, class Bind>
bool grid_each_in_transaction(qx::DbStatement* statement, const std::vector<Id>& ids, Bind bind)
{
    // A missing statement is reported as failure before any transaction is opened.
    if (!statement)
        return false;
    qx::DbTransaction transaction = qx::SchemaContext().beginTransaction();
    // With no ids the loop is skipped, an empty transaction is committed and the result is that of
    // the commit.
    for (Id id : ids) {
        // Each id gets a new operation on the shared statement, and it is destroyed before the
        // next one is made. The bind callback therefore sets every parameter each time, including
        // those that are the same for all ids.
        qx::DbOperation operation(*statement);
        bind(operation, id);
        // With ids 5, 6 and 7 and a failure at 6, the change to 5 is undone and 7 is not tried.
        if (!transaction.execute(operation)) {
            transaction.rollback();
            return false;
        }
    }
    return transaction.commit();
}

}  // namespace

// The name is returned by value, so in the log calls below the temporary string, and the c_str()
// taken from it, last until the log call has finished.
qx::String grid_camera_name(CameraId cameraId)
{
    return qx::SchemaContext().findCameraMetadataByCameraId(cameraId).name;
}

// ---- cameras -------------------------------------------------------------------------------------

void grid_autofocus(grid_t& g, const cameraselection_t& s) { cameras(s, [&](auto& c) { gridtask_Autofocus(g, c); }); }
void grid_check_clocks(grid_t& g, const cameraselection_t& s) { cameras(s, [&](auto& c) { gridtask_CheckClocks(g, c); }); }
void grid_connect(grid_t& g, const cameraselection_t& s) { cameras(s, [&](auto& c) { gridtask_Connect(g, c); }); }
void grid_disconnect(grid_t& g, const cameraselection_t& s) { cameras(s, [&](auto& c) { gridtask_Disconnect(g, c); }); }
void grid_engage_trigger(grid_t& g, const cameraselection_t& s) { cameras(s, [&](auto& c) { gridtask_EngageTrigger(g, c); }); }
void grid_format(grid_t& g, const cameraselection_t& s) { cameras(s, [&](auto& c) { gridtask_Format(g, c); }); }
void grid_import_photos(grid_t& g, const cameraselection_t& s) { cameras(s, [&](auto& c) { gridtask_ImportPhotos(g, c); }); }
void grid_power_zoom_stop(grid_t& g, const cameraselection_t& s) { cameras(s, [&](auto& c) { gridtask_PowerZoomStop(g, c); }); }

void grid_enable_liveview(grid_t& g, const cameraselection_t& s, bool on)
{
    cameras(s, [&](auto& c) { gridtask_EnableLiveview(g, c, on); });
}

void grid_enable_liveview_dof(grid_t& g, const cameraselection_t& s, bool on)
{
    cameras(s, [&](auto& c) { gridtask_EnableLiveviewDOF(g, c, on); });
}

void grid_enable_liveview_zoom(grid_t& g, const cameraselection_t& s, bool on)
{
    cameras(s, [&](auto& c) { gridtask_EnableLiveviewZoom(g, c, on); });
}

void grid_enable_video(grid_t& g, const cameraselection_t& s, bool on)
{
    cameras(s, [&](auto& c) { gridtask_EnableVideo(g, c, on); });
}

void grid_engage_latch(grid_t& g, const cameraselection_t& s, int32_t latch_index)
{
    cameras(s, [&](auto& c) { gridtask_EngageLatch(g, c, latch_index); });
}

void grid_identify(grid_t& g, const cameraselection_t& s)
{
    cameras(s, [&](auto& c) {
        // The camera id is looked up for a name only in single mode. Other modes skip the log line
        // but are still passed on to be identified.
        if (c.mode == CAMERASELECTION_Single)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "identifying camera: %s", grid_camera_name(c.cameraId).c_str());
        gridtask_Identify(g, c);
    });
}

void grid_increment_property(grid_t& g, const cameraselection_t& s, CameraPropertyType property, int32_t step)
{
    cameras(s, [&](auto& c) { gridtask_IncrementProperty(g, c, property, step); });
}

void grid_liveview_focus(grid_t& g, const cameraselection_t& s, LiveviewFocusStep step)
{
    cameras(s, [&](auto& c) { gridtask_LiveviewFocus(g, c, step); });
}

void grid_set_liveview_fps(grid_t& g, const cameraselection_t& s, int32_t liveview_fps, int32_t video_fps)
{
    cameras(s, [&](auto& c) { gridtask_LiveviewFPS(g, c, liveview_fps, video_fps); });
}

void grid_set_liveview_position(grid_t& g, const cameraselection_t& s, int32_t x, int32_t y)
{
    cameras(s, [&](auto& c) { gridtask_LiveviewPosition(g, c, x, y); });
}

void grid_power_zoom_direction(grid_t& g, const cameraselection_t& s, PowerZoomStep direction)
{
    cameras(s, [&](auto& c) { gridtask_PowerZoomDirection(g, c, direction); });
}

void grid_power_zoom_position(grid_t& g, const cameraselection_t& s, int32_t position)
{
    cameras(s, [&](auto& c) { gridtask_PowerZoomPosition(g, c, position); });
}

void grid_set_camera_group(grid_t& g, const cameraselection_t& s, const string_t* group)
{
    cameras(s, [&](auto& c) { gridtask_SetCameraGroup(g, c, group); });
}

void grid_set_camera_orientation(grid_t& g, const cameraselection_t& s, Orientation orientation)
{
    cameras(s, [&](auto& c) { gridtask_SetCameraOrientation(g, c, orientation); });
}

void grid_set_camera_trigger_index(grid_t& g, const cameraselection_t& s, int32_t index)
{
    cameras(s, [&](auto& c) { gridtask_SetCameraTriggerIndex(g, c, index); });
}

void grid_set_shutter_button(grid_t& g, const cameraselection_t& s, CameraShutterButtonState button)
{
    cameras(s, [&](auto& c) { gridtask_SetShutterButton(g, c, button); });
}

void grid_shoot(grid_t& g, const cameraselection_t& s)
{
    cameras(s, [&](auto& c) {
        if (c.mode == CAMERASELECTION_Single)
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "SHOOT: %s", grid_camera_name(c.cameraId).c_str());
        else
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "SHOOT: multiple cameras");
        const string_t origin = string_make("ui");
        // The bulb time is read from the grid when the shot is requested, so grid_set_bulb_timer
        // has to be called before this to affect it. The origin string is a local passed by
        // pointer and lasts only until the callback ends.
        gridtask_Shoot(g, c, g.bulb_timer, &origin);
    });
}

void grid_sync_clocks(grid_t& g, const cameraselection_t& s, int64_t offset, TimeUnit unit)
{
    // The offset is converted before it is passed on, so the task gets milliseconds whatever unit
    // the caller used: 2 with a unit of seconds arrives as 2000.
    cameras(s, [&](auto& c) { gridtask_SyncClocks(g, c, time_convert(offset, unit, TIMEUNIT_Milliseconds)); });
}

void grid_set_bulb_timer(grid_t& g, int64_t duration, TimeUnit unit)
{
    // Takes no selection: the value is kept in the grid in milliseconds and is used by each later
    // grid_shoot until it is set again.
    g.bulb_timer = time_convert(duration, unit, TIMEUNIT_Milliseconds);
}

// ---- photos --------------------------------------------------------------------------------------

void grid_download_photos(grid_t& g, const photoselection_t& s) { photos(s, [&](auto& p) { gridtask_Download(g, p); }); }
void grid_reshoot(grid_t& g, const photoselection_t& s) { photos(s, [&](auto& p) { gridtask_Reshoot(g, p); }); }
void grid_backup_photos(grid_t& g, const photoselection_t& s) { photos(s, [&](auto& p) { grid_queue_backups(g, p); }); }
void grid_check_transfers(grid_t& g, const photoselection_t& s)
{
    photos(s, [&](auto& p) { grid_check_photo_transfers(g, p); });
}

void grid_delete_photos(grid_t& g, const photoselection_t& s, bool delete_files)
{
    photos(s, [&](auto& p) { gridtask_Delete(g, p, delete_files); });
}

void grid_rollback(grid_t& g, const photoselection_t& s)
{
    photos(s, [&](auto& p) {
        // A rollback goes back to the sequence and batch numbers of one photo, so a selection of
        // any other mode is ignored.
        if (p.mode != PHOTOSELECTION_Single)
            return;
        const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(p.photoId);
        // An invalid id in the returned record means that there is no photo to roll back to.
        if (!photo.id.isValid())
            return;
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "ROLLBACK: %s", string_cstr(&photo.name));
        // Both counters are logged before the rollback task is called, while the grid still holds
        // the old values.
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo sequence number reset from %u to: %u", g.sequence_num,
                   photo.sequence_num);
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "photo batch number reset from %u to: %u", g.batch_num,
                   photo.batch_num);
        gridtask_Rollback(g, p);
    });
}

void grid_set_photos_hidden(grid_t& g, const photoselection_t& s, bool hidden)
{
    photos(s, [&](auto& p) {
        std::vector<PhotoId> ids;
        photoselection_resolve(p, ids);
        // The selection is resolved to ids first, then all of them are updated in one transaction,
        // so the photos are hidden or shown together or not at all. Parameter 1 is the flag and
        // parameter 2 the id, which has to match the statement.
        grid_each_in_transaction(grid_statement(g, GRIDSTMT_HidePhoto), ids, [&](qx::DbOperation& op, PhotoId id) {
            op.bindBool(1, hidden);
            op.bindInt64(2, id.id);
        });
    });
}

void grid_set_photo_rating(grid_t& g, const photoselection_t& s, int32_t rating)
{
    photos(s, [&](auto& p) {
        std::vector<PhotoId> ids;
        photoselection_resolve(p, ids);
        // Ratings go out as one task call per photo, without the shared transaction that
        // grid_set_photos_hidden uses.
        for (PhotoId id : ids)
            gridtask_SetPhotoRating(g, id, rating);
    });
}

void grid_rename_photo(grid_t& g, PhotoId photoId, const string_t* name)
{
    if (!photoId.isValid() || !name)
        return;
    const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(photoId);
    if (!photo.id.isValid())
        return;
    // The new name is compared with the name in effect: the explicit one if set, otherwise the
    // computed one. With an explicit name "A" and a computed name "B", a request for "B" goes
    // through; with no explicit name the same request is dropped as no change.
    const bool rename = string_not_empty(&photo.name) ? !string_eq(&photo.name, name)
                                                      : !string_eq(&photo.computed_name, name);
    if (!rename)
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "renaming photo to: %s", string_cstr(name));
    gridtask_RenamePhoto(g, photoId, name);
}

// Works out the photo's name again from the catalogue fields and the naming options, and asks for
// a rename only if the result differs from the stored computed name.
void grid_update_photo_name(grid_t& g, PhotoId photoId)
{
    qx::DbStatement* statement = grid_statement(g, GRIDSTMT_PhotoNamingFields);
    if (!photoId.isValid() || !statement)
        return;
    qx::String barcode, original_name, filename, computed_name, serial, camera_name, group_name, node_name;
    uint32_t sequence_num = 0, batch_num = 0;
    bool found = false;
    {
        // The operation lives only in this block. The fields are copied into the locals outside
        // it, so the query is finished before the rename below starts its own catalogue work.
        qx::DbOperation operation(*statement);
        operation.bindInt64(1, photoId.id);
        qx::Result<qx::DbOperation::State> row = operation.step();
        // A step can fail, or succeed without giving a row. Both leave found false, and the photo
        // keeps its name.
        if (row.hasValue && row.value == qx::DbOperation::Row) {
            found = true;
            // Columns are read by position, 0 to 9, so a change to the column order of the naming
            // statement has to be made here too.
            barcode = operation.columnString(0).value;
            original_name = operation.columnString(1).value;
            filename = operation.columnString(2).value;
            sequence_num = operation.columnUInt32(3).value;
            batch_num = operation.columnUInt32(4).value;
            computed_name = operation.columnString(5).value;
            serial = operation.columnString(6).value;
            camera_name = operation.columnString(7).value;
            group_name = operation.columnString(8).value;
            node_name = operation.columnString(9).value;
        }
    }
    if (!found)
        return;
    const cameraoptions_t& options = g.options.camera;
    if (node_name.isEmpty())
        node_name = qx::String(options.application_name);
    // The fallback has to be applied before the vCard is parsed, so that a photo without its own
    // barcode gets its vCard fields from the barcode in the options.
    if (barcode.isEmpty())
        barcode = qx::String(options.barcode);
    qx::Vcard vcard;
    vcard_parse(vcard, &barcode);
    const qx::FilePath file(filename.c_str());
    qx::String expanded;
    photoname_expand(&expanded, &options.filename_expression, &node_name, &options.session_name, &options.unique_tag,
                     &barcode, &camera_name, &serial, &group_name, &original_name, &path_extension(file),
                     options.session_num, sequence_num, batch_num, vcard, options.allow_spaces_in_filename);
    // The comparison is with the stored computed name, not the explicit one, so a name given by
    // hand survives while the expansion stays the same. With computed "A_1" and explicit "Best",
    // an expansion to "A_1" changes nothing; an expansion to "B_1" is passed on and replaces
    // "Best".
    if (!string_eq(&expanded, &computed_name))
        grid_rename_photo(g, photoId, &expanded);
}

void grid_update_photo_names(grid_t& g, const photoselection_t& s)
{
    photos(s, [&](auto& p) {
        std::vector<PhotoId> ids;
        photoselection_resolve(p, ids);
        // Each photo is read and renamed separately, so one that has no row is skipped and the
        // rest still go ahead.
        for (PhotoId id : ids)
            grid_update_photo_name(g, id);
    });
}

void grid_rename_camera(grid_t& g, CameraId cameraId, const string_t* name)
{
    // A null name is ignored, but an empty string is not null and is passed on to the task.
    if (cameraId.isValid() && name)
        gridtask_RenameCamera(g, cameraId, name);
}

void grid_rename_node(grid_t& g, NodeId nodeId, const string_t* name)
{
    if (nodeId.isValid() && name)
        gridtask_RenameNode(g, nodeId, name);
}

// ---- nodes ---------------------------------------------------------------------------------------

void grid_clean_nodes(grid_t& g, const nodeselection_t& s) { nodes(s, [&](auto& n) { gridtask_CleanNode(g, n); }); }
// The extra bool argument selects a different overload of grid_remove_nodes, so this is not a
// recursive call.
void grid_remove_nodes(grid_t& g, const nodeselection_t& s) { nodes(s, [&](auto& n) { grid_remove_nodes(g, n, true); }); }
void grid_transfer_log(grid_t& g, const nodeselection_t& s) { nodes(s, [&](auto& n) { gridtask_TransferLog(g, n); }); }

void grid_set_network_mode(grid_t& g, const nodeselection_t& s, GridNetworkMode mode)
{
    nodes(s, [&](auto& n) { gridtask_SetNetworkMode(g, n, mode); });
}

// ---- barcodes ------------------------------------------------------------------------------------

void grid_delete_barcodes(grid_t& g, const barcodeselection_t& s)
{
    // Barcode selections don't go through forward, so the validity check is made here before the
    // ids are resolved.
    if (!barcodeselection_is_valid(s))
        return;
    std::vector<BarcodeId> ids;
    barcodeselection_resolve(s, ids);
    grid_each_in_transaction(grid_statement(g, GRIDSTMT_DeleteBarcode), ids,
                             [&](qx::DbOperation& op, BarcodeId id) { op.bindInt64(1, id.id); });
}

void grid_set_barcodes_hidden(grid_t& g, const barcodeselection_t& s, bool hidden)
{
    if (!barcodeselection_is_valid(s))
        return;
    std::vector<BarcodeId> ids;
    barcodeselection_resolve(s, ids);
    grid_each_in_transaction(grid_statement(g, GRIDSTMT_HideBarcode), ids, [&](qx::DbOperation& op, BarcodeId id) {
        // The order of the two parameters is the same as for hiding photos: flag first, then id.
        op.bindBool(1, hidden);
        op.bindInt64(2, id.id);
    });
}

void grid_add_barcode(grid_t&, int64_t camera_id, const char* text, const char* format, const rect_t& location)
{
    // Null and empty text are both ignored, so no record is created without content. A null format
    // is accepted and stored as an empty string.
    if (!text || !*text)
        return;
    qx::BarcodeRecord barcode;
    string_set_uuid(&barcode.uuid);
    string_set_cstr(&barcode.info, text);
    string_set_cstr(&barcode.format, format ? format : "");
    // The sign of camera_id decides both the origin and the stored id: 7 gives "LIVEVIEW" with
    // camera 7, while 0 or a negative value gives "APP" with camera -1.
    string_set_cstr(&barcode.origin, camera_id > 0 ? "LIVEVIEW" : "APP");
    // The corners may come in any order and are sorted on each axis: (0.8, 0.2) and (0.3, 0.6) are
    // stored as (0.3, 0.2) to (0.8, 0.6).
    barcode.location = qx_RECT_MAKE(std::min(location.min.x, location.max.x), std::min(location.min.y, location.max.y),
                                    std::max(location.min.x, location.max.x), std::max(location.min.y, location.max.y));
    barcode.camera_id = CameraId(camera_id > 0 ? camera_id : -1);
    qx::SchemaContext context;
    qx::DbTransaction transaction = context.beginTransaction();
    // The commit is tried only if the insert returned a valid id. A failure of either one leads to
    // the warning.
    if (context.insertBarcode(transaction, barcode).isValid() && transaction.commit())
        log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "created barcode record: %s", text);
    else
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Camera, "failed to insert barcode into database");
}

// Stores the outcome of a barcode scan on a photo, whether or not a code was found, and then
// brings the photo's name up to date. A scan that repeats the stored outcome returns early without
// writing.
void grid_set_photo_barcode(grid_t& g, int64_t photo_id, bool found, const char* text, const char* format,
                            const rect_t& location, bool reset_sequence_num, bool reset_batch_num)
{
    qx::DbStatement* statement = grid_statement(g, GRIDSTMT_UpdatePhotoBarcode);
    if (photo_id <= 0 || !statement)
        return;
    const PhotoId photoId(photo_id);
    qx::SchemaContext context;
    qx::PhotoRecord photo = context.getPhoto(photoId);
    if (!photo.id.isValid())
        return;
    const bool has_row = context.findBarcodeIdByPhotoId(photoId).isValid();
    // A scan that found nothing is stored as empty text, whatever text was passed in.
    const string_t info = string_make(found && text ? text : "");
    // The same text again is skipped only if the photo also has a barcode row; without one the
    // update still runs. The skip comes before the resets below, so scanning the same code twice
    // doesn't set the numbers back to 1 again. A new location or format alone doesn't cause an
    // update either.
    if (found && photo.is_scanned && string_eq(&photo.barcode_info, &info) && has_row)
        return;
    // The counterpart for a miss: a photo already scanned and without barcode text has nothing to
    // change.
    if (!found && photo.is_scanned && string_is_empty(&photo.barcode_info))
        return;
    // For a miss the rectangle stays all zero and the photo's sequence and batch numbers are
    // written back as they were, since the resets apply only to a found code.
    rect_t rect = qx_RECT_MAKE(0.0f, 0.0f, 0.0f, 0.0f);
    if (found) {
        rect = qx_RECT_MAKE(std::min(location.min.x, location.max.x), std::min(location.min.y, location.max.y),
                            std::max(location.min.x, location.max.x), std::max(location.min.y, location.max.y));
        if (reset_sequence_num)
            photo.sequence_num = 1;
        if (reset_batch_num)
            photo.batch_num = 1;
    }
    const string_t format_text = string_make(found && format ? format : "");
    bool committed = false;
    {
        // The block ends the operation and then the transaction before the name update below runs
        // its own query.
        qx::DbTransaction transaction = context.beginTransaction();
        qx::DbOperation operation(*statement);
        operation.bindString(1, &info);
        operation.bindString(2, &format_text);
        operation.bindFloat(3, rect.min.x);
        operation.bindFloat(4, rect.min.y);
        operation.bindFloat(5, rect.max.x);
        operation.bindFloat(6, rect.max.y);
        // Bound as true for a miss as well as for a hit, since a scan took place in both cases.
        operation.bindBool(7, true);
        operation.bindUInt32(8, photo.sequence_num);
        operation.bindUInt32(9, photo.batch_num);
        operation.bindInt64(10, photo_id);
        committed = transaction.execute(operation) && transaction.commit();
    }
    if (!committed)
        return;
    // This has to follow the commit, because the name is built from the barcode and numbers read
    // back from the catalogue. The change is announced last, after any rename has been requested,
    // and neither happens if the update failed.
    grid_update_photo_name(g, photoId);
    grid_photo_changed(g, photoId, true);
}
