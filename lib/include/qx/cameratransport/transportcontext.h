// The state every thread of the camera side shares: the pin table of devices handed to worker threads,
// and the 100 trigger latches that hold capture commands until one release fires them together.
//
// Concurrency: one process-wide record behind one mutex (the "state mutex"), reached through
// qx::TransportContext handles that any thread makes on its stack. The state mutex guards isOpen, the
// pin table, every latch's engaged flag and generation, and the staggered-release schedule. Each latch
// has its own signal (a mutex for set and reset, a futex word the waiters sleep on), so a waiting
// capture holds no lock at all.
// Lock order: the state mutex, then a signal's mutex; never the other way round.
//
// Who comes here: the camera thread (latch requests, pins and unpins, shutdown), the "qx transport" and
// "qx latch" workers (device lookups), whichever thread sends a PTP command (latch waits), and the
// "qx release" thread that fires the later steps of a staggered release. The camera thread never sleeps
// here: a staggered release only schedules its later steps.
#pragma once

#include "qx/cameratransport/trdevice.h"
#include "qx/core/base.h"

constexpr int32_t TRANSPORT_NUM_LATCHES = 100;
constexpr int64_t TRANSPORT_MAX_TRIGGER_INTERVAL_MS = 10000;

struct latchsignal_t;

namespace qx {

struct TransportGlobals;

class TransportContext {
public:
    // With open, opens the process-wide state when it is closed.
    explicit TransportContext(bool open = true);
    virtual ~TransportContext();
    TransportContext(const TransportContext&) = delete;
    TransportContext& operator=(const TransportContext&) = delete;

    void open();
    // Gives every still-pinned device back as available, stops the release schedule and frees the
    // signals. The latches must all be inactive (abortLatches first).
    void close();
    bool isOpen() const;

    // Pin indexes start at 1 and are never reused while the state stays open; 0 means nothing pinned.
    uint64_t pinDevice(const trdevice_t& device);
    bool device(uint64_t id, trdevice_t& out);
    bool unpinDevice(uint64_t id, trdevice_t& out);
    uint64_t pinnedCount();

    bool engageLatch(int32_t latch);
    bool releaseLatch(int32_t latch);
    bool cancelLatch(int32_t latch);
    // Releases engaged latch k at k x interval ms after the call (interval bounded to 0..10,000 ms).
    // Latch 0's step and every step of a zero interval run at once; later steps run on the release
    // thread, each only when its latch is still engaged by the same engage as at the call.
    void releaseAllLatches(int64_t interval_ms);
    void cancelAllLatches();
    // Whether the latch is engaged: neither released nor cancelled since its engage. False for an
    // invalid index.
    bool isEngaged(int32_t latch);
    // Shutdown: every latch cancelled, without logging, and the release schedule dropped.
    void abortLatches();
    // True when the latch was released; false when it was cancelled or aborted, the index is invalid,
    // or an hour passed on the monotonic clock. Takes no state lock.
    bool waitLatch(int32_t latchIndex);

    // For tests: the monotonic clock (ticks) that the one-hour wait limit is measured against, and the
    // step at which a waiting capture looks at that clock again. Null restores the system clock.
    static void setTestClock(int64_t (*now_ticks)());

private:
    TransportGlobals& m_gbl;
};

// Held by a backend around a latched command, from before its latch wait until the command is sent:
// the calling thread runs at the lowest real-time priority meanwhile, where the system allows it (root,
// or a real-time limit for the user; elsewhere nothing changes). A release then puts every waiting
// capture on a processor at once, ahead of whatever else the machine is running, instead of behind it;
// the thread spends the time blocked in the wait and in the send, so it takes no processor from anyone.
class LatchPriority {
public:
    explicit LatchPriority(bool raise);
    ~LatchPriority();
    LatchPriority(const LatchPriority&) = delete;
    LatchPriority& operator=(const LatchPriority&) = delete;
    // Back to the thread's own policy (the destructor does it too).
    void restore();

private:
    bool m_raised = false;
    int m_policy = 0;
    int m_priority = 0;
};

}  // namespace qx
