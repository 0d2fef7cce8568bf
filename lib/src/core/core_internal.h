// Internal records of the core: the process-wide context and the per-thread record.
//
// Every core module keeps its process-wide state as one member of context_t and its per-thread state as
// one member of tls_t. A module that needs state adds its record here and its start/stop calls to the
// one sequence in core_context.cpp.
#pragma once

#include "qx/core/context.h"
#include "qx/core/crashdump.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/core/path.h"
#include "qx/core/string.h"
#include "qx/core/time.h"
#include "core/msgbus_internal.h"

#include <atomic>
#include <climits>
#include <sys/types.h>
#include <mutex>
#include <string>

// ---- allocator (memory.cpp) -------------------------------------------------------------------------

// The live blocks are spread over shards by the 64 MiB region of their header address, each shard with
// its own lock and list. The C library gives every thread's arena its own aligned 64 MiB heaps, so the
// blocks of one thread mostly share a shard and threads rarely meet on a lock, while any thread still
// finds a block's shard from its address alone (a block freed on another thread than the one that
// allocated it goes back to the same shard).
constexpr uint32_t MEMORY_SHARDS = 64;
constexpr uint32_t MEMORY_SHARD_SHIFT = 26;

// Released blocks are held back for a short while before they go back to the system, so that a second
// memory_free of a recently released block still finds a readable header and is reported rather than
// corrupting the system heap. Large blocks skip the quarantine so that it never holds much memory.
// Each thread keeps its own quarantine (memory.cpp).
constexpr uint32_t MEMORY_QUARANTINE_SLOTS = 32;
constexpr uint64_t MEMORY_QUARANTINE_MAX_BLOCK = 64 * 1024;
constexpr uint64_t MEMORY_QUARANTINE_MAX_BYTES = 256 * 1024;

// Large blocks (photos, their levels, file contents) are not handed back to the system at once either:
// each thread keeps the last few it released as spares, marked freed like quarantined ones, and gives
// one to its next allocation of about the same size. A photo's buffers then reuse the last photo's
// pages instead of mapping and faulting in fresh ones, which for blocks of many megabytes costs more
// than filling them. A spare is taken only when it is at most a quarter larger than asked for. Only
// blocks the C library always maps afresh are kept (it takes smaller ones from its heaps, which it
// reuses itself), so growing rings and buffers leave nothing behind.
constexpr uint32_t MEMORY_SPARE_SLOTS = 4;
constexpr uint64_t MEMORY_SPARE_MIN_BLOCK = 16ull << 20;
constexpr uint64_t MEMORY_SPARE_MAX_BYTES = 128ull << 20;  // all spares of one thread together
// All threads' spares together: many download threads each keeping a decoded photo would otherwise hold
// gigabytes between shoots.
constexpr uint64_t MEMORY_SPARE_TOTAL_BYTES = 160ull << 20;

// A lock held for a handful of pointer updates: taking it is one atomic exchange and releasing it one
// store. A waiter spins briefly and then yields, so a holder that lost its processor gets it back.
struct memlock_t {
    std::atomic<uint32_t> held{0};
    void lock()
    {
        if (held.exchange(1, std::memory_order_acquire) != 0) [[unlikely]]
            lock_contended();
    }
    void lock_contended();
    void unlock() { held.store(0, std::memory_order_release); }
};

struct alignas(64) memshard_t {
    memlock_t lock;  // guards the list and the links of its blocks
    memheader_t* newest = nullptr;
};

// Process-wide allocator state. The live-block and byte counts and the allocation totals are kept per
// thread and added here in batches (see memory.cpp), so no counter is a shared cache line that every
// allocation writes. The context's statistics counters mirror these totals.
// Each line of it is either read by every allocation or written by the batches, never both.
struct alignas(64) allocstate_t {
    memshard_t shards[MEMORY_SHARDS];
    alignas(64) std::atomic<uint32_t> generation{0};  // counts memory_init calls; retires stale per-thread records
    alignas(64) std::atomic<uint32_t> seq{0};         // next unreserved sequence number
    std::atomic<int64_t> blocks{0};
    std::atomic<int64_t> bytes{0};
    std::atomic<uint32_t> peak_blocks{0};
    std::atomic<uint64_t> peak_bytes{0};
    std::atomic<uint64_t> spare_bytes{0};  // all threads' spares together (MEMORY_SPARE_TOTAL_BYTES)
};

void memory_init();      // zero the allocator state (first acquisition, last release)
void memory_shutdown();  // hand back the calling thread's quarantined blocks, then zero the state
void memory_thread_flush();  // adds the calling thread's pending counts to the totals

// ---- log (log.cpp) ----------------------------------------------------------------------------------

struct logstate_t {
    std::atomic<uint8_t> masks[LOGCATEGORY_Count] = {};
    std::mutex mutex;  // the log mutex: file, channel write, counters, flush timer
    filehandle_t file = {};     // the open log file, or none
    stopwatch_t flush_timer = {};  // limits automatic flushing to once a minute
    channel_t channel = {};  // the log channel: every finished line as one frame, for the Log window
    uint64_t file_bytes = 0;  // written to the open log file since it was opened
    std::string log_path;      // the log file and its history, for the rotation while it runs
    std::string history_path;
};

// The per-thread part of the log. The line buffer's block is flagged BUFFERFLAG_DoNotShare.
struct tls_log_t {
    bool busy = false;
    string_t line = {};
};

constexpr uint64_t LOG_LINE_RESERVE = 2000;

void log_init();
void log_shutdown();
void tls_log_init(tls_t* tls);
void tls_log_free(tls_t* tls);
void console_write_text(const char* text, uint64_t length);

// ---- crash state (crashdump.cpp) --------------------------------------------------------------------

constexpr int CRASH_SIGNAL_COUNT = 5;

// Everything the handler reads is plain memory prepared outside it: the handler must not touch the
// allocator or take a lock the crashing thread may hold.
struct crashstate_t {
    char dump_path[PATH_MAX] = {};
    char header[1024] = {};  // the reporter's lines at the top of the crash file
    std::atomic<crashhook_fn> hook{nullptr};
    std::atomic<void*> hook_user{nullptr};
    std::atomic<pid_t> crashing{0};     // the thread recording a crash (0: none); the others wait
    std::mutex mutex;                   // guards guard_count, installed and previous
    int32_t guard_count = 0;
    bool installed = false;
    struct sigaction previous[CRASH_SIGNAL_COUNT] = {};  // the replaced actions, chained to on a crash
};

void crashstate_init();
void crashstate_shutdown();

// ---- the context ------------------------------------------------------------------------------------

struct context_t {
    std::mutex mutex;  // the context mutex: acquisition, release, on-demand per-thread records
    std::atomic<uint32_t> ref_count{0};
    uint32_t next_thread_id = 0;
    std::atomic<uint32_t> generation{0};  // counts core start-ups; retires stale get_tls records

    // Their own cache line: the allocator's batches write them, while every allocation reads ref_count.
    alignas(64) std::atomic<uint64_t> stat_blocks{0};
    std::atomic<uint64_t> stat_bytes{0};
    std::atomic<uint64_t> stat_allocs{0};
    std::atomic<uint64_t> stat_msgs{0};
    std::atomic<uint64_t> stat_log_lines{0};
    std::atomic<uint64_t> stat_alloc_bytes{0};
    std::atomic<uint64_t> stat_msg_bytes{0};
    std::atomic<uint64_t> stat_log_bytes{0};

    allocstate_t alloc;
    logstate_t log;
    crashstate_t crash;
    channelstate_t channels;
    // configuration store: its mutex and master map
    msgstate_t msg;
    // resource registry

    string_t empty_string = {};
    string_t app_name = {};
    string_t app_id = {};
    string_t app_version = {};
    dirpath_t data_dir = {};
    path_t log_path = {};
    string_t data_dir_text = {};  // the data folder ending in '/', the form file names are appended to

    tls_t** tls_registry = nullptr;  // records made by get_tls for threads that never acquired
    uint32_t tls_registry_count = 0;
    uint32_t tls_registry_cap = 0;
};

// ---- the per-thread record --------------------------------------------------------------------------

struct tls_t {
    uint32_t id = 0;
    tls_log_t log;
    tls_msg_t msg;
};

struct tlscontext_t {
    uint32_t ref_count;   // this thread's acquisitions, plus one for a record made by get_tls
    tls_t* obj;
    bool registered;      // obj was made by get_tls and lives in the tls_registry
    uint32_t generation;  // the core run that made a registered record
};

// The one context record of the process.
extern context_t g_context;

tls_t* tls_new();
void tls_free(tls_t* tls);
