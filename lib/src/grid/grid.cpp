#include "grid/grid.h"

#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <algorithm>

// Runs one prepared statement inside the transaction; false once the transaction has failed.
static bool grid_execute(qx::DbTransaction& transaction, qx::DbStatement& statement)
{
    qx::DbOperation operation(statement);
    return transaction.execute(operation);
}

bool grid_open(grid_t& grid)
{
    qx::SchemaContext context(false);
    if (!context.isOpen()) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "grid: no database connection on this thread");
        return false;
    }
    // The local node and the message nodes grow with the grid network.
    log_printf(LOGLEVEL_Info, LOGCATEGORY_Camera, "grid network: not available yet");

    qx::DbConnection& connection = context.connection();
    grid.mark_cameras_absent.prepare(connection, "UPDATE cameras SET status = 'Absent' WHERE status != 'Absent'");
    grid.mark_nodes_disconnected.prepare(connection, "UPDATE nodes SET status = 'Disconnected'");
    grid.delete_deleted_photos.prepare(connection, "DELETE FROM photos WHERE location = 'Deleted'");
    grid.is_open = true;
    if (!grid.mark_cameras_absent.isPrepared() || !grid.mark_nodes_disconnected.isPrepared() ||
        !grid.delete_deleted_photos.isPrepared())
        return false;

    // Nothing stored from the last run is connected now: cameras and nodes report again when they come.
    qx::DbTransaction transaction = context.beginTransaction();
    grid_execute(transaction, grid.mark_cameras_absent);
    grid_execute(transaction, grid.mark_nodes_disconnected);
    grid_execute(transaction, grid.delete_deleted_photos);
    return transaction.commit();
}

void grid_close(grid_t& grid)
{
    if (!grid.is_open)
        return;
    grid.delete_deleted_photos.release();
    grid.mark_nodes_disconnected.release();
    grid.mark_cameras_absent.release();
    grid.is_open = false;
}

void grid_add_listener(grid_t& grid, gridlistener_t* listener)
{
    grid.listeners.push_back(listener);
}

void grid_remove_listener(grid_t& grid, gridlistener_t* listener)
{
    auto it = std::find(grid.listeners.begin(), grid.listeners.end(), listener);
    if (it != grid.listeners.end())
        grid.listeners.erase(it);
}

gridnode_t* grid_local_node(grid_t& grid)
{
    return grid.local_node;
}

void grid_disconnect_node(grid_t&, gridnode_t* node)
{
    if (!node)
        return;
    // Node sessions grow with the grid network; no node can be connected before it exists.
}

void grid_poll(grid_t&) {}

void grid_set_sequence_num(grid_t& grid, uint32_t number)
{
    grid.sequence_num = number;
}

void grid_set_batch_num(grid_t& grid, uint32_t number)
{
    grid.batch_num = number;
}

void grid_set_photo_barcode(grid_t&, int64_t photo_id, bool found, const char* text, const char* format,
                            const rect_t& location, bool reset_sequence_num, bool reset_batch_num)
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App,
               "photo barcode not stored yet: %lld %s \"%s\" %s (%.3f, %.3f) - (%.3f, %.3f) reset %d %d",
               static_cast<long long>(photo_id), found ? "found" : "none", text ? text : "", format ? format : "",
               location.min.x, location.min.y, location.max.x, location.max.y, reset_sequence_num, reset_batch_num);
}

void grid_add_barcode(grid_t&, int64_t camera_id, const char* text, const char* format, const rect_t& location)
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "barcode row not stored yet: %s %lld \"%s\" %s (%.3f, %.3f) - (%.3f, %.3f)",
               camera_id > 0 ? "LIVEVIEW" : "APP", static_cast<long long>(camera_id), text ? text : "",
               format ? format : "", location.min.x, location.min.y, location.max.x, location.max.y);
}

void grid_detect_cameras(grid_t&) {}

bool cameraselection_is_valid(const cameraselection_t& selection)
{
    switch (selection.mode) {
    case CAMERASELECTION_Single: return selection.cameraId.isValid();
    case CAMERASELECTION_Group: return !selection.group.isEmpty();
    case CAMERASELECTION_Multiple: return !selection.cameraIds.empty();
    case CAMERASELECTION_All: return true;
    default: return false;
    }
}

bool grid_set_property(grid_t& grid, const cameraselection_t& selection, CameraPropertyType property,
                       const string_t* value)
{
    if (!cameraselection_is_valid(selection) || !CameraPropertyType_is_valid(property))
        return false;
    const string_t* text = value ? value : string_empty();
    // The request reaches the cameras once the grid network carries it.
    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_Camera, "SetProperty %s = %s (%s)",
               string_cstr(CameraPropertyType_to_string(property)), string_cstr(text),
               string_cstr(CameraSelectionMode_to_string(selection.mode)));
    if (grid.property_sink)
        grid.property_sink(selection, property, text);
    return true;
}

const gridstats_t* grid_stats(const grid_t& grid)
{
    return &grid.stats;
}

const qx::gridwarnings_t* grid_warnings(const grid_t& grid)
{
    return &grid.warnings;
}

uint32_t grid_sequence_num(const grid_t& grid)
{
    return grid.sequence_num;
}

uint32_t grid_batch_num(const grid_t& grid)
{
    return grid.batch_num;
}
