// The grid engine: the node table of this computer, the GRID messages that travel between the nodes,
// the request tasks that wait for their answers, and the counters and warnings the rest of the program
// reads.
//
// Every request, from the GUI, the External API, a script or another computer, goes through the grid:
// it routes the request to the node that must carry it out (this computer's camera server, another
// computer, a pseudo-node for the External API or the backup thread), tracks it as a task and answers
// the requester once every node has answered.
//
// GRID messages from other computers are untrusted. They reach the grid only through a node's message
// socket after the node transport ran msg_is_valid on them; every reader here uses the bounded finders
// of msg.h and treats a missing or mistyped field as a failed request, never as a crash.
//
// Concurrency: the grid, its nodes, tasks and statements live on the main thread and take no lock. The
// other threads (the camera server, the backup thread) reach it only through messages.
#pragma once

#include "qx/camera/cameraoptions.h"
#include "qx/core/config.h"
#include "qx/core/enums.h"
#include "qx/core/geometry.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/core/string.h"
#include "qx/core/taskpool.h"
#include "qx/core/time.h"
#include "qx/db/dbstatement.h"
#include "qx/db/recordid.h"

#include <cstdint>
#include <deque>
#include <functional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

struct gridnode_t;
struct gridframe_t;
struct grid_t;
struct liveviewframe_t;
struct phototransfer_t;

// The grid's working copy of the options: the camera options every camera server uses, then the
// network settings the grid keeps for itself.
struct gridoptions_t {
    cameraoptions_t camera;
    bool network_liveview_consumer;
    uint32_t network_transfer_size;
    uint32_t network_max_transfers;
    GridNetworkMode network_mode;
    NetworkTransferMode network_transfer_mode;
    // Earlier download folders: photos there are still served to other computers.
    std::vector<std::string> photo_path_history;
};

// The grid's own values until the first apply.
void gridoptions_init(gridoptions_t& options);
void gridoptions_free(gridoptions_t& options);
bool gridoptions_copy(gridoptions_t& destination, const gridoptions_t& source);

// A listener of the grid's notifications. The grid never copies or frees it; a null callback is
// skipped. Callbacks run synchronously on the main thread, in registration order.
struct gridlistener_t {
    void* userctx;
    void (*photo_taken)(void* userctx, int64_t photo_id);
    void (*photo_saved)(void* userctx, int64_t photo_id);
    // Options arrived through the grid (a SetOptions from the External API or a master node).
    void (*options_updated)(void* userctx, const gridoptions_t* options);
    void (*warnings_updated)(void* userctx, const void* gridwarnings);
    // An edit of a photo saved here (its rating) reached the catalogue but not the photo's file:
    // file_missing when the file is no longer on the disk, else writing it failed.
    void (*photo_not_written)(void* userctx, int64_t photo_id, bool file_missing);
    // Another computer asked for a backup of a photo saved here: the owner opens its backup node, as
    // the backup command does, so that the photo does not wait for someone to open it by hand.
    void (*open_backup)(void* userctx);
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

struct nodeselection_t {
    NodeSelectionMode mode = NODESELECTION_None;
    NodeId nodeId;                // Single
    std::vector<NodeId> nodeIds;  // Multiple
};

struct photoselection_t {
    PhotoSelectionMode mode = PHOTOSELECTION_None;
    PhotoId photoId;                // Single
    std::vector<PhotoId> photoIds;  // Multiple
};

// Barcodes never travel between computers: their selection has no names and no keys.
enum BarcodeSelectionMode : uint8_t {
    BARCODESELECTION_None = 0,
    BARCODESELECTION_Single = 1,
    BARCODESELECTION_Multiple = 2,
    BARCODESELECTION_All = 3,
};

struct barcodeselection_t {
    BarcodeSelectionMode mode = BARCODESELECTION_None;
    BarcodeId barcodeId;                // Single
    std::vector<BarcodeId> barcodeIds;  // Multiple
};

// Mode None, id -1, no ids (the camera selection also no group).
void cameraselection_init(cameraselection_t& selection);
void photoselection_init(photoselection_t& selection);
void nodeselection_init(nodeselection_t& selection);
void barcodeselection_init(barcodeselection_t& selection);
void cameraselection_free(cameraselection_t& selection);
void photoselection_free(photoselection_t& selection);
void nodeselection_free(nodeselection_t& selection);
void barcodeselection_free(barcodeselection_t& selection);
// Release the list's memory as well.
void cameraselection_destroy(cameraselection_t& selection);
void photoselection_destroy(photoselection_t& selection);
void nodeselection_destroy(nodeselection_t& selection);
// As free, keeping the list's memory for the next read.
void cameraselection_clear(cameraselection_t& selection);
void photoselection_clear(photoselection_t& selection);
void nodeselection_clear(nodeselection_t& selection);
void barcodeselection_clear(barcodeselection_t& selection);
void cameraselection_copy(cameraselection_t& destination, const cameraselection_t& source);
void photoselection_copy(photoselection_t& destination, const photoselection_t& source);
void nodeselection_copy(nodeselection_t& destination, const nodeselection_t& source);

bool cameraselection_is_valid(const cameraselection_t& selection);
bool nodeselection_is_valid(const nodeselection_t& selection);
bool photoselection_is_valid(const photoselection_t& selection);
bool barcodeselection_is_valid(const barcodeselection_t& selection);
// The row ids a selection names, into ids (emptied first): Single its id, Multiple its list, Group the
// group's members, All every row of the table in the database's order; None names nothing.
void cameraselection_resolve(const cameraselection_t& selection, std::vector<CameraId>& ids);
void photoselection_resolve(const photoselection_t& selection, std::vector<PhotoId>& ids);
void nodeselection_resolve(const nodeselection_t& selection, std::vector<NodeId>& ids);
void barcodeselection_resolve(const barcodeselection_t& selection, std::vector<BarcodeId>& ids);

namespace qx {

// Owning wrappers: the record is freed while still owned, and its list's memory released, when the
// wrapper goes.
template <class Record, void (*Free)(Record&), void (*Destroy)(Record&)>
class SelectionOwner
{
public:
    SelectionOwner() = default;
    explicit SelectionOwner(const Record& record) : selection(record) {}
    ~SelectionOwner()
    {
        if (owned)
            Free(selection);
        Destroy(selection);
    }
    SelectionOwner(const SelectionOwner&) = default;
    SelectionOwner& operator=(const SelectionOwner&) = default;

    Record selection;
    bool owned = true;
};

using CameraSelection = SelectionOwner<cameraselection_t, cameraselection_free, cameraselection_destroy>;
using PhotoSelection = SelectionOwner<photoselection_t, photoselection_free, photoselection_destroy>;
using NodeSelection = SelectionOwner<nodeselection_t, nodeselection_free, nodeselection_destroy>;

}  // namespace qx
nodeselection_t nodeselection_single(NodeId nodeId);
cameraselection_t cameraselection_all();

// Called for every SetProperty request the grid hands on, in order: the selection, the property and the
// value text (the presets' tests record them).
typedef std::function<void(const cameraselection_t&, CameraPropertyType, const string_t*)> gridpropertysink_t;

// The 64-byte header of the request a task serves, kept so that the reply can be addressed after the
// request's bytes are gone.
struct gridrequest_t {
    msg_t header;
    bool from_network = false;  // asked by another computer: its reasons go back in its failed reply
    bool engages = false;       // an Engage Latch or Trigger, of that latch (-1: the trigger's)
    int32_t latch = 0;
};
typedef task_t<gridrequest_t> gridtask_t;

// The request handlers, reply processors and event handlers of the GRID message ids, one slot per id
// from GRIDMSG_NetworkDiscovery. The engine dispatches to them; a request without a handler is answered
// with failure. A request handler completes its own part with grid_handler_done (or answers with content
// of its own) before it returns.
typedef void (*gridrequest_fn)(grid_t& grid, gridnode_t* requester, const msg_t* request, gridtask_t* task);
typedef void (*gridreply_fn)(grid_t& grid, gridnode_t* node, const msg_t* reply);
typedef bool (*gridevent_fn)(grid_t& grid, gridnode_t* node, const msg_t* event);

constexpr uint32_t GRIDMSG_First = GRIDMSG_NetworkDiscovery;
constexpr uint32_t GRIDMSG_Count = GRIDMSG_Invalid - GRIDMSG_NetworkDiscovery;

// The camera and photo fields of CameraUpdated and PhotoUpdated come from the record codecs; without
// them the events carry the selection alone.
typedef bool (*gridcamerawriter_fn)(grid_t& grid, msgwriter_t& writer, CameraId cameraId, uint32_t flags,
                                    uint64_t value_mask, uint64_t range_mask);
typedef bool (*gridphotowriter_fn)(grid_t& grid, msgwriter_t& writer, PhotoId photoId);

struct gridhandlers_t {
    gridrequest_fn request[GRIDMSG_Count];
    gridreply_fn reply[GRIDMSG_Count];
    gridevent_fn event[GRIDMSG_Count];
    gridcamerawriter_fn write_camera;
    gridphotowriter_fn write_photo;
};

// The prepared statements of the grid, in the order open prepares them.
enum GridStatement : uint32_t {
    GRIDSTMT_RollbackPhotoIds,
    GRIDSTMT_PhotoNames,
    GRIDSTMT_PhotoNamingFields,
    GRIDSTMT_UpdatePhotoBarcode,
    GRIDSTMT_RenamePhoto,
    GRIDSTMT_MarkCamerasAbsent,
    GRIDSTMT_MarkNodesDisconnected,
    GRIDSTMT_MarkCamerasLost,
    GRIDSTMT_CountCameras,
    GRIDSTMT_CountNodes,
    GRIDSTMT_RejectedNodeIds,
    GRIDSTMT_CountVersionMismatch,
    GRIDSTMT_CountLostAndLowPower,
    GRIDSTMT_LiveviewAndBatchMismatch,
    GRIDSTMT_PropertyMismatch,
    GRIDSTMT_BatchNumRange,
    GRIDSTMT_SetCameraName,
    GRIDSTMT_SetCameraGroup,
    GRIDSTMT_SetCameraOrientation,
    GRIDSTMT_SetCameraTriggerIndex,
    GRIDSTMT_HidePhoto,
    GRIDSTMT_HideBarcode,
    GRIDSTMT_SetBackupStatus,
    GRIDSTMT_SetPhotoRating,
    GRIDSTMT_DeleteBarcode,
    GRIDSTMT_NextBackup,
    GRIDSTMT_PendingBackups,
    GRIDSTMT_DeleteDeletedPhotos,
    GRIDSTMT_DeleteAllPhotos,
    // Backups a crash left In Progress would block the queue for good (it starts only when none is in
    // progress): open turns them back into Pending.
    GRIDSTMT_ResumeBackups,
    GRIDSTMT_SetPhotoContents,
    GRIDSTMT_UnsavedNodePhotos,
    // A backup asked of another computer before a restart has no answer coming: open fails it, and the
    // holder's records bring its real status back when it synchronises.
    GRIDSTMT_FailRemoteBackups,
    // The same for one holder when it is lost.
    GRIDSTMT_FailNodeBackups,
    GRIDSTMT_Count
};

// A Backup request this computer sent to the computer holding the photo: its answer is matched to
// the request by node and sequence number, so that no other node's reply can settle the photo.
struct gridbackupask_t {
    gridnode_t* node = nullptr;
    uint32_t seq_num = 0;
    PhotoId photoId;
};

// An address another computer's node records named: whether it waits for a place, when it was last
// taken and whether the node added for it has yet to answer (see grid_learn_node).
struct gridlearnednode_t {
    bool queued = false;     // named, not taken yet: waits in grid_t::learn_queue for a place
    GridNetworkMode mode = GRIDNETWORKMODE_P2P;  // the mode the records gave it, while queued
    int64_t taken_us = 0;    // monotonic microseconds
    bool waiting = false;
    bool dropped = false;    // forgotten without ever answering, at dropped_us
    int64_t dropped_us = 0;
    bool let_go = false;     // gave up its place to a name not tried yet, at let_go_us
    int64_t let_go_us = 0;
    bool told = false;       // its last taking was logged (see GRID_LEARN_LINES_PER_MINUTE)
};

// A node named by another computer is tried at most once per address in GRID_LEARN_INTERVAL_US; at most
// GRID_LEARNED_WAITING such nodes wait for a first answer at once, and one that has not answered within
// GRID_LEARNED_SILENT_US is forgotten, as discovery forgets a peer that never answered. A forgotten one
// is not taken from another computer's records again for GRID_LEARNED_DROPPED_US: a peer whose list
// still holds switched-off computers names them again and again, and without the pause they would
// take the waiting places back the moment they were freed. Discovery and a node added by hand take
// such an address at once.
// A studio's records may name dozens of switched-off computers, more than the places, and a computer may
// be named only once (in the snapshot of the peer that holds it). A name not tried yet therefore waits
// for a place in the order it was named, up to GRID_LEARNED_QUEUED of them; and since a computer that
// runs the program answers within milliseconds on a network, once the places are full the first of
// them takes the place of a node that has waited GRID_LEARNED_TRY_US without an answer. The one let go
// waits behind the names not tried yet: it takes only a free place while none waits, until
// GRID_LEARNED_DROPPED_US after it was let go, when it counts as not tried again.
constexpr int64_t GRID_LEARN_INTERVAL_US = 5 * 1000000LL;
constexpr size_t GRID_LEARNED_WAITING = 8;
constexpr size_t GRID_LEARNED_QUEUED = 128;
constexpr int64_t GRID_LEARNED_TRY_US = 2 * 1000000LL;
constexpr int64_t GRID_LEARNED_SILENT_US = 30 * 1000000LL;
constexpr int64_t GRID_LEARNED_DROPPED_US = 5 * 60 * 1000000LL;
// Lines naming the nodes learned, at most this many a minute; the next line counts those left out.
constexpr uint32_t GRID_LEARN_LINES_PER_MINUTE = 20;

// One IPv4 address of this computer and the broadcast address of its subnet, in host byte order.
struct gridlocalnet_t {
    uint32_t address = 0;
    uint32_t broadcast = 0;
};
// Lists this computer's IPv4 addresses; grid_learn_node asks it at most once per GRID_LEARN_INTERVAL_US.
typedef std::vector<gridlocalnet_t> (*gridlocalnets_fn)();
// The operating system's list (getifaddrs): every IPv4 address of every interface, up or not.
std::vector<gridlocalnet_t> grid_system_local_nets();

struct grid_t {
    grid_t();
    ~grid_t();
    grid_t(const grid_t&) = delete;
    grid_t& operator=(const grid_t&) = delete;

    std::unordered_map<qx::String, gridnode_t*, qx::StringHash, qx::StringEq> nodes;  // by address key
    std::vector<gridnode_t*> node_list;        // the same nodes in creation order
    std::vector<gridnode_t*> removed_nodes;    // taken out of the table, freed once no dispatch runs
    std::vector<gridlistener_t*> listeners;    // in registration order, not owned
    uint32_t num_network_nodes = 0;
    stopwatch_t ping_timer{};
    stopwatch_t local_node_timer{};
    stopwatch_t bandwidth_timer{};
    msgwriter_t writer;
    bool cameras_changed = true;
    bool nodes_changed = true;
    bool disk_space_changed = true;
    // The catalogue's change count (db_change_count) the last warnings pass saw, and the timer of the
    // pass that runs whatever the count says, for writers outside this process.
    bool warnings_seen = false;
    uint64_t warnings_change_count = 0;
    stopwatch_t warnings_timer{};
    // The same for the backup queue's look-up; a photo found and not started is looked for again at
    // the next poll whatever the count says.
    bool backup_queue_seen = false;
    uint64_t backup_queue_change_count = 0;
    stopwatch_t backup_queue_timer{};
    int64_t bulb_timer = -1;
    gridnode_t* handler_requestnode = nullptr;
    gridnode_t* handler_replynode = nullptr;
    gridnode_t* handler_eventnode = nullptr;
    gridnode_t* relay_node = nullptr;
    gridnode_t* local_node = nullptr;
    gridnode_t* backup_node = nullptr;
    qx::String local_address;
    qx::String local_endpoint;
    qx::String local_mac_address;
    gridoptions_t options;
    qx::gridwarnings_t warnings{};
    gridstats_t stats{};
    uint32_t sequence_num = 0;
    uint32_t batch_num = 0;
    corestats_t corestats;
    msgnode_t grid_node;
    msgnode_t lvevent_node;
    msgnode_t relayevent_node;
    msgnode_t networkevent_node;
    taskpool_t<gridrequest_t> taskpool;
    gridtask_t* task = nullptr;
    gridhandlers_t handlers{};
    qx::DbStatement statements[GRIDSTMT_Count];
    bool is_open = false;
    // "qxgrid.timing_scale" while open (see grid_timing_scale): read at each poll, freed at the close.
    qx::Config timing_scale_key;
    uint32_t dispatch_depth = 0;  // messages being handled at this moment
    // Why requests of this computer's own requesters (the External API, scripts) failed, for their
    // answers: the computers or cameras a capture command could not reach, the cameras named by the
    // failed reply of this computer's camera server among them (see grid_take_failure). The grid's
    // thread alone, which the External API shares: no lock.
    struct failure_line_t {
        std::string who;   // the computer it happened on ("GRID node ADDRESS (NAME)"), or empty
        std::string text;  // its words: reasons parted by "; ", cameras' as "[SERIAL] reason"
        bool whole = false;  // a reason of its own, kept as it stands (it names what it missed itself)
    };
    struct failure_t {
        uint32_t requester = 0;  // the request's source endpoint, sequence number and user id
        uint32_t seq_num = 0;
        uint32_t user_id = 0;
        // Each reason, composed when taken (see grid_compose_failure).
        std::vector<failure_line_t> lines;
        size_t bytes = 0;   // of the lines kept
        uint32_t more = 0;  // further reasons not kept (past GRID_FAILURE_KEPT_BYTES)
    };
    std::vector<failure_t> failures;
    // The latches (-1: the trigger's) whose last Engage asked here answered false, and so were cancelled
    // everywhere, with that Engage's reason: a Release of one then fires no camera, and says so.
    std::vector<std::pair<int32_t, std::string>> failed_engages;
    // The Engage Latch and Engage Trigger requests the window sent with no requester to answer, one per
    // computer sent to: one that fails on any computer is cancelled on every one, as a requester's is.
    struct own_engage_t {
        uint16_t msg_id = 0;
        uint32_t seq_num = 0;
        int32_t latch = 0;  // GRID_ALL_LATCHES for the trigger's
    };
    std::vector<own_engage_t> own_engages;
    // The nodes asked for their log whose answer has not come: only such an answer is saved.
    std::vector<gridnode_t*> transfer_log_pending;
    // The Backup requests sent to other computers whose answer has not come.
    std::vector<gridbackupask_t> backup_asks;
    // SetProperty requests are also handed here (tests record them).
    gridpropertysink_t property_sink;
    // The live-view tick (one step per poll) and the newest frame of each camera.
    qx::Version liveview_version;
    std::unordered_map<CameraId, liveviewframe_t*> liveview_frames;
    // The photo copies of this computer, by photo.
    std::unordered_map<PhotoId, phototransfer_t*> transfers;
    // The ratings the user gave photos of this computer's cameras before their file existed (on the card
    // or in the saving stage), by photo: the rating the camera reports at the save does not undo one,
    // a clear to 0 included; it goes into the file then (grid_store_photo).
    std::unordered_set<PhotoId> ratings_on_the_way;
    // While a network message is handled: the frame it came in (see gridframe_t).
    const gridframe_t* received_frame = nullptr;
    // Addresses learned from other computers' node records, by address, and those waiting for a place
    // in the order they were named (an address whose entry is no longer queued is skipped).
    std::unordered_map<std::string, gridlearnednode_t> learned_nodes;
    std::deque<std::string> learn_queue;
    // This computer's addresses as grid_learn_node last read them, and when (lister null: the system's).
    gridlocalnets_fn local_nets_lister = nullptr;
    std::vector<gridlocalnet_t> local_nets;
    bool local_nets_read = false;
    int64_t local_nets_us = 0;
    // Addresses refused by grid_learn_node since its last line (one a minute at most).
    uint32_t learn_refused = 0;
    int64_t learn_refused_reported_us = 0;
    // The lines of nodes learned in the minute that began at learn_lines_us, and the nodes learned
    // without a line since the last one (see GRID_LEARN_LINES_PER_MINUTE).
    uint32_t learn_lines = 0;
    int64_t learn_lines_us = 0;
    uint32_t learn_unlogged = 0;
    // The clock of the learned nodes (monotonic microseconds; null: the system's).
    int64_t (*learn_clock)() = nullptr;
};

// ---- life cycle ----------------------------------------------------------------------------------

// On the main thread, with its database open: attaches the four message nodes, creates the local node,
// prepares the statements and, in one transaction, marks every stored camera Absent and every node
// Disconnected, fails the backups asked of other computers, resumes interrupted ones and removes the photo rows whose location is Deleted; then
// creates a node object for every other stored node address. False when the database cannot be reached
// or the transaction did not commit.
bool grid_open(grid_t& grid);
// Answers every task still waiting with failure, releases the statements and detaches the message
// nodes; nothing when not open.
void grid_close(grid_t& grid);
// The periodic work on the main thread, once per logic update.
void grid_poll(grid_t& grid);

// ---- node table ----------------------------------------------------------------------------------

gridnode_t* grid_find_or_add_node(grid_t& grid, const string_t* key, bool add, bool is_network, bool is_local);
gridnode_t* grid_add_network_node(grid_t& grid, const string_t* key, bool add);
gridnode_t* grid_add_named_node(grid_t& grid, const string_t* key, const string_t* name);
gridnode_t* grid_local_node(grid_t& grid);
NodeId grid_local_node_id(const grid_t& grid);
bool grid_is_local(const grid_t& grid, const gridnode_t* node);
bool grid_is_local_id(const grid_t& grid, NodeId nodeId);
gridnode_t* grid_find_node(grid_t& grid, NodeId nodeId);
gridnode_t* grid_find_camera_node(grid_t& grid, CameraId cameraId);
gridnode_t* grid_find_photo_node(grid_t& grid, PhotoId photoId);
NodeId grid_node_id_by_key(grid_t& grid, const string_t* key);
qx::String grid_node_key(grid_t& grid, NodeId nodeId);
void grid_set_local_address(grid_t& grid, const string_t* address, const string_t* endpoint);
void grid_set_local_mac_address(grid_t& grid, const string_t* address);

// Called for every message that arrives from a network node's peer; the node transport's callbacks.
typedef bool (*gridnode_send_fn)(struct msgsocket_t* socket, const msg_t* msg, void* userctx);
typedef void (*gridnode_close_fn)(gridnode_t* node);

void grid_connect_node(grid_t& grid, gridnode_t* node, const char* endpoint, uint32_t dst_id,
                       gridnode_send_fn send, gridnode_close_fn close, void* socket);

// The received frame a network node's message is being handled from, set by the transport for the
// length of the dispatch. A photo copy keeps a hold on it and writes a chunk from the frame itself
// instead of copying the chunk out: hold gives a hold on the whole frame, or null when it cannot; the
// hold is released on the main thread, since the frame's storage is the transport's.
struct gridframe_t {
    const void* bytes;
    uint64_t count;
    void* userctx;
    void* (*hold)(void* userctx);
    void (*release)(void* frame_hold);
};
// Closes the node's session and connection and marks it Disconnected; nothing for null.
void grid_disconnect_node(grid_t& grid, gridnode_t* node);
void grid_flush_node_requests(grid_t& grid, gridnode_t* node);
// The transport gave up the node's link (nothing came back from it for a second; it is made anew): the
// camera commands the node took and whose answers were still awaited fail for it at once.
void grid_link_dropped(grid_t& grid, gridnode_t* node);
void grid_set_relay_node(grid_t& grid, gridnode_t* node);
void grid_set_backup_node(grid_t& grid, gridnode_t* node);
void grid_mark_node_manual(grid_t& grid, gridnode_t* node);
void grid_lose_node_cameras(grid_t& grid, gridnode_t* node);
bool grid_is_unresponsive(grid_t& grid, gridnode_t* node);
bool grid_needs_reconnect(grid_t& grid, gridnode_t* node);
bool grid_accepts_network_mode(const grid_t& grid, GridNetworkMode peer_mode);
void grid_reconnect_nodes(grid_t& grid, const nodeselection_t& selection);
void grid_remove_node(grid_t& grid, gridnode_t* node);
void grid_update_node_info(grid_t& grid, const string_t* key, const msgdata_t* info);
// A node that another computer's records name (its NodeInfo or NodeUpdated) and this one does not know:
// only its address is taken, as a network node with an otherwise empty row, which the transport's next
// poll connects on this grid's own port; from then on the node speaks for itself. announced is the mode
// the records give it, used only to skip a node this computer would not accept (a Slave takes none: it
// talks only to Masters, which reach it themselves). The result is the node added, or null when the
// address is known already, is not another computer's unicast IPv4 address (loopback, unless this grid
// itself listens on loopback; one of this computer's own addresses; the broadcast address of one of its
// subnets), was taken less than GRID_LEARN_INTERVAL_US ago, was forgotten without ever answering less
// than GRID_LEARNED_DROPPED_US ago, or must wait for a place (see GRID_LEARNED_TRY_US; a name not tried
// yet is then taken by a later call or by grid_poll_learned_nodes). now_us: the monotonic clock.
gridnode_t* grid_learn_node(grid_t& grid, const string_t* key, GridNetworkMode announced, int64_t now_us);
// Replaces the lister of this computer's addresses that grid_learn_node uses (null: the system's).
void grid_set_local_nets_lister(grid_t& grid, gridlocalnets_fn lister);
// Replaces the clock by which the node records of other computers are learned and the learned nodes
// wait (null restores the system's); tests move it on.
void grid_set_learn_clock(grid_t& grid, int64_t (*clock)());
// Removes the learned nodes that have not answered within GRID_LEARNED_SILENT_US, ends the pauses that are
// over and gives the places free to the names waiting for one (grid_poll runs it).
void grid_poll_learned_nodes(grid_t& grid, int64_t now_us);
// The reason the request that reply answers failed for, as the grid knows it (empty: none); once.
std::string grid_take_failure(grid_t& grid, const msg_t* reply);

// ---- listeners, counters and numbers -------------------------------------------------------------

void grid_add_listener(grid_t& grid, gridlistener_t* listener);
// Removes the first entry that is this listener; nothing when it is absent.
void grid_remove_listener(grid_t& grid, gridlistener_t* listener);
void grid_notify_warnings(grid_t& grid, const qx::gridwarnings_t* warnings);

const gridstats_t* grid_stats(const grid_t& grid);
const qx::gridwarnings_t* grid_warnings(const grid_t& grid);
uint32_t grid_sequence_num(const grid_t& grid);
uint32_t grid_batch_num(const grid_t& grid);

// Replaces the grid's options with the record, stores the network mode, name and live-view setting in
// the local node's row, publishes NodeUpdated, sends SetOptions to the camera server and the nodes and
// tells the listeners (options_updated) and the API (OptionsUpdated).
void grid_apply_options(grid_t& grid, const gridoptions_t& options);

// ---- barcodes -----------------------------------------------------------

// The result of a barcode scan of a stored photo: found or not, the session barcode, its format, its
// location (min = left/top, max = right/bottom, fractions of the photo) and whether the sequence and
// batch numbers restart with it. Stored in the photo's row; the photo's name is computed again.
void grid_set_photo_barcode(grid_t& grid, int64_t photo_id, bool found, const char* text, const char* format,
                            const rect_t& location, bool reset_sequence_num, bool reset_batch_num);
// A barcode read outside a photo becomes a barcode row: origin "LIVEVIEW" for a camera id above 0, else
// "APP".
void grid_add_barcode(grid_t& grid, int64_t camera_id, const char* text, const char* format, const rect_t& location);

// Sends SetProperty with the property and the value text to the cameras of the selection and returns
// without waiting for replies; an invalid selection or property sends nothing (false).
bool grid_set_property(grid_t& grid, const cameraselection_t& selection, CameraPropertyType property,
                       const string_t* value);

#include "grid/gridactions.h"
#include "grid/gridhandlers.h"
#include "grid/gridliveview.h"
#include "grid/gridmsg.h"
#include "grid/gridnode.h"
#include "grid/gridtransfer.h"
