// "qx backup": copies photos into the backup folder for the grid's backup pseudo-node.
//
// Requests: Backup with PhotoKey, PhotoFilename, PhotoComputedName, BackupPath and OverwriteBackup, all
// required (a missing field fails the request with a bare nack). The computed name is a relative path
// that may hold sub-folders; it is refused when it could leave the backup folder. The copy goes to a
// temporary file beside its destination and is moved into place only when whole, so a crash never
// leaves a partial copy under the final name. One request at a time, in arrival order.
#pragma once

#include "app/thread/workerthread.h"

#include <string>

// The thread's state and the node's user context.
struct backupthread_t {
    msgwriter_t writer;
};

void backupthread_run(void* args);
bool backupthread_handle(msgnode_t* node, const msg_t* msg, void* userctx);
// Answers one Backup request; false when it failed (the frame then sends the bare failure).
bool backupthread_copy(backupthread_t* state, msgnode_t* node, const msg_t* msg);

// Copies source to folder/name: name must be relative, without ".." components or control
// characters, and the destination's resolved folder must lie in the resolved folder. Missing folders
// are created. Without overwrite an existing destination is left alone and the copy fails. On success
// `destination` holds the path written. Logs each outcome (category App).
bool backupthread_copy_file(const std::string& source, const std::string& folder, const std::string& name,
                            bool overwrite, std::string& destination);
