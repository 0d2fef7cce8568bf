// The GRID request handlers, reply processors and event handlers of the grid engine's table (see
// gridhandlers.cpp for what each serves and what it trusts). Main thread only.
#pragma once

#include "qx/core/msg.h"
#include "qx/core/msgwriter.h"
#include "qx/db/recordid.h"

#include <string>

struct grid_t;
struct gridnode_t;
struct gridhandlers_t;
struct cameraselection_t;
namespace qx {
struct PhotoRecord;
}

// Fills the engine's table with every handler, reply processor, event handler and record writer.
void gridhandlers_install(gridhandlers_t& handlers);
// Hands every CameraInfo, PhotoInfo, NodeInfo and OptionsInfo block of a message body (an object, or
// each element of an array of them) to its store; anything else is skipped.
void gridmsg_read_info(grid_t& grid, gridnode_t* node, const msgdata_t* data);
// The file name a node's transferred log is saved under: only [A-Za-z0-9._-], no "..".
std::string grid_transfer_log_name(const string_t* address, const string_t* name);

// The info blocks of Synchronise and GetCamera, each one object inside the message being built; false
// when a field cannot be written.
// A camera's fields under the change bits (CameraUpdateFlag), with NodeKey for a camera of this computer.
bool gridmsg_write_CameraInfo(grid_t& grid, msgwriter_t& writer, CameraId cameraId, uint32_t flags);
// A photo's fields, with NodeKey for a photo of this computer.
bool gridmsg_write_PhotoInfo(grid_t& grid, msgwriter_t& writer, const qx::PhotoRecord& photo);
// The full node info block of the node with that id.
bool gridmsg_write_NodeInfo(grid_t& grid, msgwriter_t& writer, NodeId nodeId);
// The option fields; with_paths adds the folder options.
bool gridmsg_write_OptionsInfo(grid_t& grid, msgwriter_t& writer, bool with_paths);

// The Shoot request for the cameras of the selection, with the bulb time and the photos' origin, built
// with the locked writer into *out; false when a step failed (nothing to send then).
bool gridmsg_write_Shoot(grid_t& grid, msgwriter_t& writer, msg_t** out, const cameraselection_t& selection,
                         int64_t bulb_ms, const string_t* origin);
