// The grid engine: nodes, cameras and transfers shared between computers.
//
// What exists so far is what the controller relies on: listener registration, the clean-up of stale
// state when the grid opens, and the counters, warnings and numbers its update reads. The node table,
// the message nodes and the network grow with the grid network itself.
#pragma once

#include "qx/core/enums.h"
#include "qx/core/geometry.h"
#include "qx/core/string.h"
#include "qx/db/dbstatement.h"
#include "qx/db/recordid.h"

#include <cstdint>
#include <functional>
#include <vector>

struct gridnode_t;

// A listener of the grid's notifications. The grid never copies or frees it; a null callback is
// skipped.
struct gridlistener_t {
    void* userctx;
    void (*photo_saved)(void* userctx, int64_t photo_id);
    void (*options_received)(void* userctx, const void* gridoptions);
    void (*warnings_updated)(void* userctx, const void* gridwarnings);
};

inline void gridlistener_init(gridlistener_t* obj)
{
    *obj = gridlistener_t{};
}
inline void gridlistener_free(gridlistener_t*) {}

// The grid's counters, kept current on the main thread; the controller's update reports their changes.
struct gridstats_t {
    uint32_t cameras_connected;  // status Ready, Busy or Error
    uint32_t cameras_present;    // status Ready, Busy, Error or Disconnected
    uint32_t cameras_lost;       // status Lost
    uint32_t nodes_connected;    // node rows with status Ready, Busy or Error (this computer included)
    uint32_t nodes_pending;      // node rows with status Pending
    uint32_t transfers_total;    // photo copies in the transfer list
    uint32_t transfers_active;   // of those, copies in progress
    uint32_t transfer_progress;  // whole percent of the list's bytes done
    float bandwidth_in;          // megabytes per second received from all nodes in the last window
    float bandwidth_out;         // megabytes per second sent to all nodes in the last window
};

namespace qx {

// The grid's warnings: one flag each, then one flag per camera property whose values differ between
// the connected cameras.
struct gridwarnings_t {
    bool low_battery;
    bool lost_cameras;
    bool version_mismatch;
    bool liveview_mismatch;
    bool batch_num_mismatch;
    bool property_mismatch[CAMERAPROPERTYTYPE_Invalid];  // indexed by CameraPropertyType
};

}  // namespace qx

// The cameras a command names, by catalogue row id. It selects something for Single with a valid camera
// id, Group with a group name, Multiple with at least one id, and All.
struct cameraselection_t {
    CameraSelectionMode mode = CAMERASELECTION_None;
    CameraId cameraId;                // Single: the camera
    std::vector<CameraId> cameraIds;  // Multiple
    qx::String group;                 // Group: the camera group name
};

bool cameraselection_is_valid(const cameraselection_t& selection);

// Called for every SetProperty request the grid hands on, in order: the selection, the property and the
// value text.
typedef std::function<void(const cameraselection_t&, CameraPropertyType, const string_t*)> gridpropertysink_t;

struct grid_t {
    grid_t() = default;
    ~grid_t() = default;
    grid_t(const grid_t&) = delete;
    grid_t& operator=(const grid_t&) = delete;

    std::vector<gridlistener_t*> listeners;  // in registration order
    gridnode_t* local_node = nullptr;
    bool is_open = false;
    qx::gridwarnings_t warnings{};
    gridstats_t stats{};
    uint32_t sequence_num = 0;  // photo sequence number of this computer
    uint32_t batch_num = 0;     // photo batch number of this computer
    // The statements of open: every camera Absent, every node Disconnected, deleted photos removed.
    qx::DbStatement mark_cameras_absent;
    qx::DbStatement mark_nodes_disconnected;
    qx::DbStatement delete_deleted_photos;
    // Until SetProperty requests travel to the nodes, the requests go here (tests record them).
    gridpropertysink_t property_sink;
};

// On the main thread, with its database open: prepares the statements and, in one transaction, marks
// every stored camera Absent and every node Disconnected and removes the photo rows whose location is
// Deleted. False when the database cannot be reached or the transaction did not commit.
bool grid_open(grid_t& grid);
// Releases the statements; nothing when not open.
void grid_close(grid_t& grid);

void grid_add_listener(grid_t& grid, gridlistener_t* listener);
// Removes the first entry that is this listener; nothing when it is absent.
void grid_remove_listener(grid_t& grid, gridlistener_t* listener);

// The local node; null while there is none.
gridnode_t* grid_local_node(grid_t& grid);
// Closes the node's session and connection and marks it Disconnected; nothing for null.
void grid_disconnect_node(grid_t& grid, gridnode_t* node);

// The grid's periodic work on the main thread, once per controller update. Live view, counters,
// warnings, transfers and node timers join it as the grid network grows; today it has none.
void grid_poll(grid_t& grid);

// Set the photo sequence or batch number of this computer; every connected node is told the new
// number as the node table grows.
void grid_set_sequence_num(grid_t& grid, uint32_t number);
void grid_set_batch_num(grid_t& grid, uint32_t number);
// The result of a barcode scan of a stored photo: found or not, the session barcode, its format, its
// location (min = left/top, max = right/bottom, fractions of the photo) and whether the sequence and
// batch numbers restart with it. The photo rows belong to the grid's handlers; until they exist this
// only logs what it was given.
void grid_set_photo_barcode(grid_t& grid, int64_t photo_id, bool found, const char* text, const char* format,
                            const rect_t& location, bool reset_sequence_num, bool reset_batch_num);
// A barcode read outside a photo becomes a barcode row: origin "LIVEVIEW" for a camera id above 0, else
// "APP". Logs only until the grid's handlers exist.
void grid_add_barcode(grid_t& grid, int64_t camera_id, const char* text, const char* format, const rect_t& location);
// Asks every node to look for cameras; no node is connected before the grid network exists.
void grid_detect_cameras(grid_t& grid);

// Sends SetProperty with the property and the value text to the cameras of the selection and returns
// without waiting for replies; an empty selection sends nothing (false). Without the grid network the
// request is logged and handed to the grid's property sink.
bool grid_set_property(grid_t& grid, const cameraselection_t& selection, CameraPropertyType property,
                       const string_t* value);

// What the controller's update reads after the grid's poll.
const gridstats_t* grid_stats(const grid_t& grid);
const qx::gridwarnings_t* grid_warnings(const grid_t& grid);
uint32_t grid_sequence_num(const grid_t& grid);
uint32_t grid_batch_num(const grid_t& grid);
