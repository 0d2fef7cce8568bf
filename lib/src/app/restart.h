// Exit-time requests: launching a downloaded installer or restarting the program. Both are read by
// main after the core context has been released, so they are plain process-wide values.
#pragma once

#include "qx/core/string.h"

// Schedules the installer at `path` to be opened when the program ends (a copy is kept).
void installer_set_path(const string_t* path);
bool installer_pending();
void restart_request(bool restart);
bool restart_requested();

// Opens the scheduled installer with the desktop's opener. Failures go to standard error only.
void launch_installer();
// Starts the running executable again with the same arguments, in a session of its own, after setting
// QX_RESTART_PARENT_PID so that the new instance waits for this one to end. Failures go to standard
// error only.
void restart_self(int argc, char** argv);
