// Shared inside the grid module only: database helpers and constants of the engine's files.
#pragma once

#include "grid/grid.h"

#include "qx/db/dboperation.h"
#include "qx/db/records.h"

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
// its task records a failed part.
void grid_fail_request(grid_t& grid, gridnode_t* node, const msg_t* request);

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
