// Photo transfers: this computer copies the photos other computers hold into its download folder,
// asking the holder for the bytes in chunks with TransferPhoto requests, and serves the chunks of its
// own photos to the others.
//
// The holder is a peer and its answers are outside input: a chunk must come from the photo's holder, at
// the offset asked and no longer than asked; the copy is received into a temporary file beside its
// destination, checked against the catalogue's hash (its size when there is none) and only then
// renamed to a free name and marked saved, so that a failed, interrupted or cancelled copy leaves no
// file behind. The destination is this computer's own folder joined with the photo's computed name,
// which must stay inside it. Serving, only regular files inside the photo folders are read, and never
// more than k_transfer_max_chunk bytes at once.
//
// Main thread only, no lock.
#pragma once

#include "qx/core/buffer.h"
#include "qx/core/msg.h"
#include "qx/core/string.h"
#include "qx/core/time.h"
#include "qx/db/recordid.h"

#include <cstdint>
#include <deque>
#include <string>

#include "grid/grid.h"

namespace qx {
struct PhotoRecord;
}

enum PhotoTransferState : uint8_t {
    PHOTOTRANSFER_Idle = 0,      // new, failed or cancelled
    PHOTOTRANSFER_Queued = 1,
    PHOTOTRANSFER_Active = 2,    // requests are outstanding
    PHOTOTRANSFER_Complete = 3,
};

// The most bytes one chunk carries, asked or served, whatever the options or the asking node say.
constexpr uint32_t k_transfer_max_chunk = 64u * 1024u * 1024u;
// The most bytes this computer asks in one request, whatever networkTransferSize says: a chunk this
// size takes a few milliseconds on a studio network, so the holder's other messages never wait long
// behind one, and its buffers are reused from chunk to chunk instead of mapped afresh.
constexpr uint32_t k_transfer_ask_chunk = 4u * 1024u * 1024u;
// Bytes asked ahead per copy (in at most k_transfer_max_window requests): the holder reads the next
// chunk while the last one travels and this computer writes the one before.
constexpr uint64_t k_transfer_window_bytes = 16u * 1024u * 1024u;
constexpr uint32_t k_transfer_max_window = 4;
// Chunks of at least this size are written by a thread of the copy's own, so that the copies' disk
// writes overlap each other and the receiving of the next chunks; smaller ones are written at once.
constexpr uint32_t k_transfer_thread_chunk = 1024u * 1024u;

struct transferwriter_t;

struct phototransfer_t {
    phototransfer_t();
    ~phototransfer_t();
    phototransfer_t(const phototransfer_t&) = delete;
    phototransfer_t& operator=(const phototransfer_t&) = delete;

    PhotoTransferState state = PHOTOTRANSFER_Idle;
    uint64_t num_bytes = 0;  // the photo's catalogued size, for the progress
    uint64_t received = 0;  // bytes so far: the offset of the next chunk
    stopwatch_t timer{};    // from the first request to completion
    int fd = -1;            // the open temporary file while the copy is active
    transferwriter_t* writer = nullptr;  // the thread writing the chunks into fd, for large chunks
    bool finishing = false;  // every chunk is with the writer, which takes the size and hash; the poll completes
    qx::String name;        // the copy's name relative to the download folder
    std::string temp_path;  // the temporary file, while one may exist
    NodeId holder;          // the node asked for the bytes
    uint64_t requested = 0;  // the offset the next request asks for
    // The requests outstanding, oldest first: the holder answers them in this order, and only the
    // answer to the oldest is taken.
    struct Ask {
        uint32_t seq;
        uint32_t offset;
        uint32_t size;
    };
    std::deque<Ask> asks;
    // Runs while requests are outstanding and restarts with every chunk from the holder: a holder that
    // restarted within its time-out never answers the requests its earlier run received, and nothing
    // else would end the wait; one busy sending the chunks asked before is still answering.
    stopwatch_t waiting{};
};

// Queues the photo when it lies on another computer and is not saved here.
void grid_check_transfer(grid_t& grid, PhotoId photoId);
// As grid_check_transfer when networkTransferMode asks for the photo (All, or JPEG for a JPEG photo).
void grid_check_transfer_by_mode(grid_t& grid, const qx::PhotoRecord& photo);
// The poll step: starts queued transfers and computes the counters and the progress.
void grid_poll_transfers(grid_t& grid);
phototransfer_t* phototransfer_find(grid_t& grid, PhotoId photoId, bool create);
// Finds an earlier copy with the photo's hash (or, not an image, its size): marks it saved, no request.
void phototransfer_check_local(grid_t& grid, qx::PhotoRecord& photo, phototransfer_t& entry);
bool phototransfer_start(grid_t& grid, qx::PhotoRecord& photo, phototransfer_t& entry);
// Serves one TransferPhoto request for a photo of this computer and answers the task.
void phototransfer_serve(grid_t& grid, PhotoId photoId, gridnode_t* requester, const msg_t* request,
                         gridtask_t* task);
// Takes one chunk from the node that answered.
void phototransfer_receive(grid_t& grid, PhotoId photoId, gridnode_t* node, const msg_t* reply);
// Active transfers from that node go back into the queue (it disconnected or restarted).
void grid_interrupt_transfers(grid_t& grid, gridnode_t* node);
// Every transfer not complete is dropped with its temporary file.
void grid_cancel_transfers(grid_t& grid);
// Frees every entry (the grid's destruction), deleting temporary files.
void grid_free_transfers(grid_t& grid);
// The folders a served photo may lie in: the download folder, the fallback folder and the earlier
// download folders (set by the application from its options).
bool grid_is_servable_photo_file(grid_t& grid, const char* filename, std::string* resolved);
