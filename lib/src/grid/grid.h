// The grid engine: nodes, cameras and transfers shared between computers.
//
// What exists so far is the start and stop the controller relies on: listener registration and the
// clean-up of stale state when the grid opens. The node table, the message nodes and the network
// grow with the grid network itself.
#pragma once

#include "qx/db/dbstatement.h"

#include <cstdint>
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

struct grid_t {
    grid_t() = default;
    ~grid_t() = default;
    grid_t(const grid_t&) = delete;
    grid_t& operator=(const grid_t&) = delete;

    std::vector<gridlistener_t*> listeners;  // in registration order
    gridnode_t* local_node = nullptr;
    bool is_open = false;
    // The statements of open: every camera Absent, every node Disconnected, deleted photos removed.
    qx::DbStatement mark_cameras_absent;
    qx::DbStatement mark_nodes_disconnected;
    qx::DbStatement delete_deleted_photos;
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
