// Buffers for the large outgoing GRID frames (photo chunks). ZeroMQ sends a frame's bytes from the
// buffer it is given and calls framepool_release once they are sent, on its own I/O thread; the
// buffer then waits here for the next chunk instead of going back to the system. A fresh buffer
// costs a page fault per page on first write, which made copying a 4 MiB chunk into a new frame
// take 14 ms instead of 0.2 ms; fresh buffers are asked for in transparent huge pages where the
// system allows it, so that even the first chunks of a batch fault a few times, not a thousand.
//
// Threads: take and trim on any thread, release on ZeroMQ's; one lock.
#pragma once

#include <cstddef>
#include <cstdint>

namespace qx {

struct framepool_stats_t {
    uint32_t kept;     // buffers waiting for a frame
    uint32_t mapped;   // buffers in all, kept or in a frame
    uint64_t bytes;    // of the mapped buffers
};

// Frames this size or larger come from the pool; smaller ones are ZeroMQ's own.
constexpr size_t k_framepool_min_bytes = 256u * 1024u;
// At most this many buffers wait here; one released beyond them goes back to the system.
constexpr uint32_t k_framepool_max_kept = 32;

// A buffer of at least size bytes and its hint for framepool_release; null when the system gave
// none. The buffer's bytes are not cleared.
void* framepool_take(size_t size, void** hint);
// ZeroMQ's free function for a frame made from framepool_take (zmq_msg_init_data): keeps the buffer.
void framepool_release(void* data, void* hint);
// Gives every kept buffer back to the system when none was taken for idle_ms.
void framepool_trim(int64_t idle_ms);
framepool_stats_t framepool_stats();

}  // namespace qx
