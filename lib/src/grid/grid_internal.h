// Shared inside the grid module only: database helpers and constants of the engine's files.
#pragma once

#include "grid/grid.h"

#include "qx/db/dboperation.h"
#include "qx/db/records.h"

#include <string>
#include <vector>

// The platform text of this computer's nodes row.
#define GRID_PLATFORM_NAME "linux"
// A memory figure that moved by no more than this is not written again.
constexpr int64_t GRID_MEMORY_STEP = 65536;
constexpr int64_t GRID_WARNINGS_REFRESH_S = 1;  // the warnings pass and the backup look-up run at least this often

// The statement when open prepared it, else null (the steps that need it then do nothing).
qx::DbStatement* grid_statement(grid_t& grid, GridStatement which);
qx::NodeRecord grid_read_node(NodeId nodeId);
// Now on the clock of the learned nodes (see grid_set_learn_clock).
int64_t grid_learn_now(const grid_t& grid);
// Writes the row in one transaction; false when it did not commit.
bool grid_write_node(const qx::NodeRecord& record);

// The node ids a selection names: the listed ids, or every node of the table with a row for All.
std::vector<NodeId> grid_node_ids(grid_t& grid, const nodeselection_t& selection);

// Answers a request sent to the node as the node's failed reply would: its reply processor runs and
// its task records a failed part, whose reason names the node with why.
void grid_fail_request(grid_t& grid, gridnode_t* node, const msg_t* request, const char* why);

// Steps through every row of the operation, handing each to read; false when a step failed.
template <class Read>
inline bool grid_each_row(qx::DbOperation& operation, Read read)
{
    while (true) {
        qx::Result<qx::DbOperation::State> row = operation.step();
        if (!row.hasValue)
            return false;
        if (row.value != qx::DbOperation::Row)
            return true;
        read(operation);
    }
}

// ---- camera commands in flight (grid_command.cpp) -------------------------------------------------

// Every latch at once: a trigger's Engage, Release or Cancel.
constexpr int32_t GRID_ALL_LATCHES = -1;
// A camera command that another computer has not shown it took within this time failed for it; a
// computer whose recent pings came back slowly (a loaded one) is given four of them, up to the most,
// while its frames still come.
constexpr int64_t GRID_COMMAND_TAKEN_US = 1000000;
constexpr int64_t GRID_COMMAND_TAKEN_MOST_US = 5000000;
int64_t grid_command_taken_us(const gridnode_t& node);
// A link given up while the peer's own connection brought a frame this recently is not a blip (the
// peer closed this one, say): the answers may still come that way.
constexpr int64_t GRID_STILL_HEARD_US = 500000;
// Such a peer is alive if it is heard again this long after the close at least, within the second its
// commands have then (its frames sent before the close may still be read just after it).
constexpr int64_t GRID_CLOSED_HEARD_US = 50000;
// What the camera commands' time limits are multiplied by ("qxgrid.timing_scale", 1 to 20), as the
// open grid last read it.
int64_t grid_timing_scale();
void grid_read_timing_scale(grid_t& grid);

// The clock of the time stamps of camera commands and pings, in microseconds: the monotonic clock, so
// that a step of the wall clock moves neither a command's age nor a peer's offset.
int64_t grid_clock_us();
// A Shoot, or a latch or trigger request (see gridmsg.cpp).
bool grid_is_capture(uint16_t msg_id);
// The requests that make cameras act (captures, latches, focus, identify, live view, video, zoom): they
// carry their time stamp, and are carried out only while their sender still waits for them.
bool grid_is_camera_command(uint16_t msg_id);
// What a camera command from that network node would be too late for: its reason (empty when it is in
// time, or when the node's clock is not known yet or the command carries no time stamp).
std::string grid_command_lateness(const gridnode_t& requester, const msg_t* request);
// A camera command of that network node came too late and was dropped: a Release dropped so ends its
// latch here (a cancel of it).
void grid_command_dropped(grid_t& grid, gridnode_t& requester, const msg_t* request);
// A ping of that network node arrived with its time stamp: the node's clock as seen here.
void grid_note_peer_clock(gridnode_t& node, int64_t stamp_us);
// The grid sent a camera command to that network node, or it missed the node (not reached).
void grid_command_sent(grid_t& grid, gridnode_t& node, const msg_t* request);
void grid_command_missed(grid_t& grid, gridnode_t& node, const msg_t* request);
// The node answered the request the reply is for; a ping answered with that echoed time stamp shows
// that the node's grid took every command sent before it.
void grid_command_answered(gridnode_t& node, const msg_t* reply);
void grid_commands_taken(gridnode_t& node, int64_t echoed_us);
// A reply of the node that matches no pending request answers a command that failed before its answer
// came: true for one (logged at Debug; it changes nothing).
bool grid_command_late_answer(gridnode_t& node, const msg_t* reply);
// The latch an Engage Latch or Engage Trigger engages (GRID_ALL_LATCHES for the trigger's); false for
// any other request.
bool grid_engaged_latch(const msg_t* request, int32_t* latch);
// A request of that network node was handled here: the latches it engaged are kept for it.
void grid_note_latch_request(grid_t& grid, gridnode_t& requester, const msg_t* request);
// The network node is let go or restarted: the latches it engaged here are cancelled.
void grid_end_latches_of(grid_t& grid, gridnode_t& node);
// A request of a requester on this computer is about to be handled: an Engage forgets the failure of the
// latch's last one; a Release of a latch that failure left cancelled fails, naming the cameras.
void grid_command_starts(grid_t& grid, gridtask_t& task, const msg_t* request);
// A request went to this computer's camera server.
void grid_command_sent_here(grid_t& grid, const msg_t* request);
// A task of a requester on this computer ended: an Engage that failed is cancelled everywhere.
void grid_command_ended(grid_t& grid, const gridtask_t& task);
// The window's own Engage (sent with no requester): sent to a node; failed on one (the header of the
// request or its failed reply: its id and sequence number), or missed one; a failed one is cancelled
// everywhere.
void grid_own_engage_sent(grid_t& grid, const msg_t* request);
void grid_own_engage_failed(grid_t& grid, const msg_t* header, const std::string& why);
void grid_own_engage_missed(grid_t& grid, const msg_t* request, const std::string& why);
// The poll's step: pings after commands, commands not taken in time failed, latch cancels sent.
void grid_poll_commands(grid_t& grid);

// The name of a node in a reason: "GRID node ADDRESS (NAME)", or "this computer's cameras".
std::string grid_node_label(const gridnode_t* node);
// Adds a reason to the failure of the request of that header (see grid_take_failure), as it stands;
// "_on" the reasons a computer (its label; empty: this computer's camera server) gave, whose cameras are
// then named together with its other reasons.
void grid_add_failure(grid_t& grid, const msg_t& header, const std::string& line);
void grid_add_failure_on(grid_t& grid, const msg_t& header, const std::string& who, const std::string& text);
// The most of a request's reasons kept: a grid of a hundred computers with dozens of cameras each fits.
constexpr size_t GRID_FAILURE_KEPT_BYTES = 1 << 20;
// A request's reasons as its answer gives them: one entry per computer (its label, then its reasons),
// the cameras ("[SERIAL] reason") each in its own words, or from four that failed for one reason on named
// together ("4 cameras ([A], [B], [C], [D]) reason"; past ten the rest counted), "(and N more)" for
// `more` reasons not kept.
std::string grid_compose_failure(const std::vector<grid_t::failure_line_t>& lines, uint32_t more);
// The reasons noted for the request of that header, taken (empty: none).
std::string grid_take_failure_of(grid_t& grid, const msg_t& header);

// ---- building messages ---------------------------------------------------------------------------

// Builds one message with the locked writer: the fields come from write; send gets the finished message.
// Nothing is sent when any step fails.
template <class Write, class Send>
inline bool grid_build(grid_t& grid, uint16_t msg_id, MsgType type, Write write, Send send)
{
    msgwriter_lock(grid.writer);
    msg_t* msg = nullptr;
    const bool built = grid_begin_msg(grid, grid.writer, msg_id) && write(grid.writer) &&
                       grid_end_msg(grid.writer, type, &msg);
    bool sent = false;
    if (built)
        sent = send(msg);
    msgwriter_unlock(grid.writer);
    return built && sent;
}

inline bool grid_no_fields(msgwriter_t&)
{
    return true;
}

// Sends one request built by write to every node.
template <class Write>
inline void grid_send_all_with(grid_t& grid, uint16_t msg_id, Write write)
{
    grid_build(grid, msg_id, MSGTYPE_Request, write, [&](msg_t* request) {
        grid_send_to_all(grid, request);
        return true;
    });
}

// One bandwidth pass over a window of that many microseconds (the poll's timer gives it).
void grid_bandwidth_pass(grid_t& grid, int64_t window_us);
