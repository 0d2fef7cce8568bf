// One entry of the grid's node table: this computer (its requests go to the camera server), another
// computer (reached through its message socket), or a pseudo-node standing for a message node of this
// process (the External API, the backup thread).
//
// A node ties together its key in the table, its row in the nodes table (local and network nodes only)
// and the endpoint id to which requests for it are sent. Main thread only; allocated with tag "nod".
#pragma once

#include "qx/core/msgsocket.h"
#include "qx/core/string.h"
#include "qx/core/time.h"
#include "qx/db/recordid.h"

#include <utility>
#include <vector>

struct grid_t;

struct gridnode_t {
    gridnode_t();
    ~gridnode_t();
    gridnode_t(const gridnode_t&) = delete;
    gridnode_t& operator=(const gridnode_t&) = delete;

    qx::String key;             // "local", a network address, "api", "backup"
    NodeId nodeId;              // -1 for the pseudo-nodes
    bool is_local = false;
    bool is_network = true;
    bool is_relay = false;
    bool is_backup = false;
    bool log_connection = true;
    bool sync_pending = false;
    uint32_t sync_version = 0;
    uint32_t sync_counter = 0;
    uint32_t bytes_in = 0;
    uint32_t bytes_out = 0;
    uint32_t ping_ms = 0;
    uint32_t ping_slow_ms = 0;  // the slowest recent ping, a quarter less at each ping since
    uint32_t connect_successes = 0;
    uint32_t connect_failures = 0;
    uint32_t replies_refused = 0;       // refused replies not reported yet (one line a minute)
    int64_t refused_reported_us = 0;    // monotonic time of the last such line (0: never)
    qx::String endpoint;
    std::vector<msg_t> pending;  // headers of the requests sent to this network node awaiting a reply
    // Requests of tasks for this network node while it was Pending with its peer heard from lately: the
    // node is about to meet the peer, and they are sent once it is Ready (see grid_send_request). Each
    // whole message, its task's mapping as user id; failed when the node is let go first, or not Ready
    // by until_us (monotonic).
    struct held_t {
        std::vector<uint8_t> bytes;
        int64_t until_us = 0;
    };
    std::vector<held_t> held;
    stopwatch_t reconnect_timer{};
    stopwatch_t response_timer{};
    void (*close_callback)(gridnode_t* node) = nullptr;
    void* socket = nullptr;
    uint32_t dst_id = 0;
    uint32_t peer_session = 0;
    // Monotonic time of the last frame of the peer the transport took from one of its current sessions
    // (0: none yet). A Pending node heard from lately is about to meet its peer (see grid_send_request).
    int64_t heard_us = 0;
    // Monotonic time this network node was last Ready: its last message while Ready, or the moment it
    // was let go while Ready (0: never Ready in this run). See gridnode_was_ready_lately.
    int64_t ready_us = 0;
    // Camera commands sent to this network node whose answer has not come yet (see grid_command.cpp):
    // a ping sent after one and answered shows that its grid took it; one not shown by due_us
    // (monotonic) failed for the node. Once taken, due_us is when its answer is due (answer_us after
    // the ping's answer); one whose answer is not there by then, or whose link to the node is given up
    // first, failed for the node too. sent_us is the command's time stamp (the clock of the pings).
    struct command_t {
        uint32_t seq_num = 0;
        uint32_t user_id = 0;
        uint16_t msg_id = 0;
        int32_t latch = 0;  // the latch it engages, releases or cancels (GRID_ALL_LATCHES: every one)
        bool latches = false;  // it engages, releases or cancels latches
        bool taken = false;
        int64_t sent_us = 0;
        int64_t due_us = 0;
        int64_t answer_us = 0;
        int64_t taken_us = 0;  // the most it may take to be shown taken (see grid_command_taken_us)
        int64_t given_us = 0;  // monotonic time it was sent
        bool waited = false;   // past its second, the node still heard from: waited for up to taken_us
        // Its connection closed while the peer was still heard (monotonic, 0: not): from then the peer
        // has a second to show it is alive, or the command failed; open_due_us is its due time before.
        int64_t closed_us = 0;
        int64_t open_due_us = 0;
    };
    std::vector<command_t> commands;
    // The last commands failed for this node before their answer came (sequence number, user id): such
    // an answer, should it still come, changes nothing and is no stranger's reply.
    std::vector<std::pair<uint32_t, uint32_t>> given_up;
    bool ping_due = false;  // a ping goes to the node at the next poll, after the commands just sent
    // Latches this computer still cancels on the node (GRID_ALL_LATCHES: the whole trigger): a Release or
    // Cancel that missed it, an Engage that answered false. Sent when it can take them, at most every
    // half second (latch_cancel_us, monotonic), until its grid has taken one.
    std::vector<int32_t> latch_cancels;
    std::vector<int32_t> owed_cancels;  // every latch owed until one of its cancels was taken (logged once)
    int64_t latch_cancel_us = 0;
    // Latches this computer's cameras hold on this network node's word: cancelled here when the node is
    // let go or restarts.
    std::vector<int32_t> engaged_latches;
    // The peer's clock as its pings show it: this computer's grid clock (grid_clock_us) at a ping's
    // arrival minus the ping's time stamp, for its last pings. The least of them is the offset with the
    // least delay.
    int64_t clock_offsets[8] = {};
    uint32_t clock_count = 0;
    uint32_t clock_next = 0;
    msgsocket_t msgsocket;
    grid_t* grid = nullptr;
};

// A computer that was Ready this long ago at most is still one of the grid: it is retried at short
// intervals, and a capture command that cannot reach it fails, naming it. Computers away longer, or
// never met in this run, are tried at the long interval and passed over as ever.
constexpr int64_t GRIDNODE_RECENT_US = 3 * 60 * 1000000LL;

// The initial values of every field, with a fresh message socket; on a node not initialised yet (the
// constructor calls it).
void gridnode_init(gridnode_t& node);
// Releases what the node holds: its queued requests, its texts and its message socket (detached and
// unsubscribed first when a connected node is freed). The destructor calls it; a second call is harmless.
void gridnode_free(gridnode_t& node);
void gridnode_connect(gridnode_t& node, const char* endpoint, uint32_t dst_id, msgsocket_send_fn send,
                      void (*close)(gridnode_t*), void* socket);
void gridnode_disconnect(gridnode_t& node);
void gridnode_flush_requests(gridnode_t& node);
// Keeps a request of the task with that mapping for the node until it is Ready; false when it cannot.
bool gridnode_hold_request(gridnode_t& node, const msg_t* request, uint32_t mapping);
// Fails the held requests whose time is up (all of them with all set), as a failed reply of the node would.
void gridnode_fail_held(gridnode_t& node, bool all);
bool gridnode_handle_msg(gridnode_t& node, const msg_t* msg);
// Removes the queued request the reply answers (same sequence number and user id); false when none.
bool gridnode_remove_pending(gridnode_t& node, const msg_t* reply);
// True for a network node that is Ready, or was in the last GRIDNODE_RECENT_US.
bool gridnode_was_ready_lately(const gridnode_t& node);
bool gridnode_is_unresponsive(gridnode_t& node);
bool gridnode_needs_reconnect(gridnode_t& node);
void gridnode_reconnect(gridnode_t& node);
void gridnode_set_relay(gridnode_t& node);
void gridnode_set_backup(gridnode_t& node);
void gridnode_mark_manual(gridnode_t& node);
void gridnode_lose_cameras(gridnode_t& node);
void gridnode_on_ping_reply(gridnode_t& node, uint32_t sync_version);
// Writes the node info block of the node with that id into the message being built; false when a field
// cannot be written or no such node is in the table.
bool gridnode_write_info(grid_t& grid, msgwriter_t& writer, NodeId nodeId, bool full);
void gridnode_update_info(gridnode_t& node, const msgdata_t* info);
const string_t* gridnode_wire_key(const gridnode_t& node);
const string_t* gridnode_wire_endpoint(const gridnode_t& node);
