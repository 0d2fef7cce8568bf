// The GRID request handlers, reply processors and event handlers of the grid engine's table (see
// gridhandlers.cpp for what each serves and what it trusts). Main thread only.
#pragma once

#include "qx/core/msg.h"

#include <string>

struct grid_t;
struct gridnode_t;
struct gridhandlers_t;

// Fills the engine's table with every handler, reply processor, event handler and record writer.
void gridhandlers_install(gridhandlers_t& handlers);
// Hands every CameraInfo, PhotoInfo, NodeInfo and OptionsInfo block of a message body (an object, or
// each element of an array of them) to its store; anything else is skipped.
void gridmsg_read_info(grid_t& grid, gridnode_t* node, const msgdata_t* data);
// The file name a node's transferred log is saved under: only [A-Za-z0-9._-], no "..".
std::string grid_transfer_log_name(const string_t* address, const string_t* name);
