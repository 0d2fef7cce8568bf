// Channels: ring buffers of variable-sized frames from any number of writer threads to one reader.
//
// Writers reserve a frame, fill it in place and commit it; the reader takes the frames in order without
// locking, works on one in place and releases it. A ring starts at 1 MiB and grows in whole MiB: the
// reader grows its own channel when a frame it writes does not fit, other writers wait (yielding) for
// the reader to make room. An end-of-messages frame (EOM) stays at the read position for good and ends
// the reader's loop. Channels know nothing about messages: a frame is a byte block with a state.
#pragma once

#include "qx/core/base.h"
#include "qx/core/time.h"

// Flags of a handle (applied to every write through it) and of single writes.
enum : uint32_t {
    CHANNELFLAG_NoWait = 0x1,            // a writer other than the reader fails at once when the frame does not fit
    CHANNELFLAG_TryLock = 0x2,           // fail at once when another writer holds the write lock
    CHANNELFLAG_DisableWriteLock = 0x4,  // writers are serialised by a lock of their own (handle flag only)
    CHANNELFLAG_Quiet = 0x8,             // no log lines about the channel
    CHANNELFLAG_NoGrow = 0x10,           // the reader's own write fails when the frame does not fit, instead of growing
};

enum ChannelState : uint8_t {
    CHANNELSTATE_Empty = 0,
    CHANNELSTATE_Pending = 1,
    CHANNELSTATE_Ready = 2,
    CHANNELSTATE_EOM = 3,
};

constexpr uint64_t CHANNEL_BLOCK = 1024 * 1024;  // rings are whole multiples of this
constexpr uint64_t CHANNEL_HEADER = 32;          // bytes of a frame header in the ring

// The header of a frame as it lies in the ring. Offsets are relative to the frame's start and taken
// modulo the ring size, so a grown ring that moved the frames keeps them valid.
struct channelmarker_t {
    uint64_t num_bytes;       // payload size as written
    uint64_t payload_offset;  // 32, or (ring size - frame offset) when the payload wrapped to offset 0
    uint64_t next;            // payload_offset + payload rounded up to 8: the next frame's header
    uint8_t state;            // ChannelState
    uint8_t unused[7];
};
static_assert(sizeof(channelmarker_t) == CHANNEL_HEADER, "a frame header is 32 bytes");

struct channelimpl_t;

struct channel_t {
    channelimpl_t* impl;     // null while the channel is not open
    uint32_t alloc_flags;    // memory_alloc flags of the record and the ring
    uint32_t flags;          // CHANNELFLAG bits ORed into every write
};

// ---- lifetime (the owner) ------------------------------------------------------------------------

void channel_init(channel_t& obj);
void channel_set_flags(channel_t& obj, uint32_t alloc_flags, uint32_t channel_flags);
bool channel_open(channel_t& obj);
void channel_close(channel_t& obj);
void channel_deinit(channel_t& obj);
// Makes the calling thread the reader; writes succeed only while a reader is attached.
void channel_attach(channel_t& obj);
void channel_detach(channel_t& obj);

// ---- queries (any thread) ------------------------------------------------------------------------

bool channel_is_attached(const channel_t& obj);
bool channel_is_empty(const channel_t& obj);
bool channel_has_data(const channel_t& obj);
bool channel_is_eom(const channel_t& obj);
// The channel's number in log texts ("channel[%u]"), its ring size, and the read and write positions
// (0 for a channel that is not open). For diagnostics.
uint32_t channel_number(const channel_t& obj);
uint64_t channel_num_bytes(const channel_t& obj);
uint64_t channel_get_offset(const channel_t& obj);
uint64_t channel_put_offset(const channel_t& obj);
// The frame header at a ring offset (diagnostics and tests; the reader's own thread only).
const channelmarker_t* channel_marker_at(const channel_t& obj, uint64_t offset);

// ---- writing (any thread) ------------------------------------------------------------------------

bool channel_write(channel_t& obj, uint32_t flags, const void* bytes, uint64_t size);
// flags as for channel_write: with CHANNELFLAG_NoWait | CHANNELFLAG_TryLock the marker never waits for a
// full ring or a writer stuck in front of it, and false says it was not written.
bool channel_write_eom(channel_t& obj, uint32_t flags = 0);
// The two-step form: a successful reserve returns holding the channel's locks with *payload pointing
// at the frame's payload; the commit publishes the frame and releases them.
bool channel_reserve(channel_t& obj, uint32_t flags, void** payload, uint64_t size);
void channel_commit(channel_t& obj);
void channel_commit_state(channel_t& obj, bool eom);

// ---- reading (the attached reader thread) --------------------------------------------------------

bool channel_try_read(channel_t& obj, const void** payload, uint64_t* size);
bool channel_read(channel_t& obj, const void** payload, uint64_t* size, int64_t amount, TimeUnit unit);
// Releases the frame of the last successful read and moves the read position past it.
void channel_consume(channel_t& obj);

// ---- module (core start-up and shut-down) --------------------------------------------------------

void channel_module_init();
void channel_module_free();

// ---- the log channel -----------------------------------------------------------------------------

// Every log line, with its NUL, as one frame (opened by the log at core start-up). A thread becomes its
// reader with log_channel_attach; lines written while no reader is attached or the ring is full are
// lost for the channel only. The reader's own lines grow the ring only up to LOG_CHANNEL_MAX_BYTES: a
// reader that logs more between two reads loses the rest for the channel, as other threads' lines are.
constexpr uint64_t LOG_CHANNEL_MAX_BYTES = 4 * CHANNEL_BLOCK;
channel_t& log_channel();
void log_channel_attach();
void log_channel_detach();
// Reads and drops every line waiting in the log channel, when the calling thread is its reader (a
// headless run, where no Log window reads them); returns how many lines it dropped.
uint64_t log_channel_discard();
