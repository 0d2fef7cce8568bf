// Blocks for the ZeroMQ frames of photo chunks, kept and handed out again.
//
// A chunk copied into a frame of its own fresh block (zmq_msg_init_size) faults in every page of megabytes
// for each chunk, and the faults cost more than the copy. A frame made here uses a block of the pool
// instead; ZeroMQ gives the block back once the frame is on the wire or dropped, from its I/O thread, so
// the pool is shared between threads under a lock of its own, held only to move a pointer.
#pragma once

#include <zmq.h>

#include <cstddef>

namespace qx {

// Frames at least this large come from the pool; smaller ones are cheap to make fresh.
constexpr size_t k_framepool_min_bytes = 256u * 1024u;

// Makes frame a frame of size bytes on a block of the pool (one taken again, or a new one); false, with
// frame untouched, when no block could be had.
bool framepool_init_frame(zmq_msg_t* frame, size_t size);
// Lets the free blocks go when no frame was made since the last trim (the network trims every few
// seconds, so that a finished batch of copies leaves nothing behind).
void framepool_trim();
// Lets every free block go: the network calls it once its ZeroMQ context has ended, when no frame is
// out any more.
void framepool_release();

}  // namespace qx
