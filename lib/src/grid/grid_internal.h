// Shared inside the grid module only: database helpers and constants of the engine's files.
#pragma once

#include "grid/grid.h"

#include "qx/db/records.h"

#include <vector>

// The platform text of this computer's nodes row.
#define GRID_PLATFORM_NAME "linux"
// A memory figure that moved by no more than this is not written again.
constexpr int64_t GRID_MEMORY_STEP = 65536;

// The statement when open prepared it, else null (the steps that need it then do nothing).
qx::DbStatement* grid_statement(grid_t& grid, GridStatement which);
qx::NodeRecord grid_read_node(NodeId nodeId);
// Writes the row in one transaction; false when it did not commit.
bool grid_write_node(const qx::NodeRecord& record);

// The node ids a selection names: the listed ids, or every node of the table with a row for All.
std::vector<NodeId> grid_node_ids(grid_t& grid, const nodeselection_t& selection);

// Answers a request sent to the node as the node's failed reply would: its reply processor runs and
// its task records a failed part.
void grid_fail_request(grid_t& grid, gridnode_t* node, const msg_t* request);

// One bandwidth pass over a window of that many microseconds (the poll's timer gives it).
void grid_bandwidth_pass(grid_t& grid, int64_t window_us);
