// Configuration store, change stamps, rate counters and the sampler of the core's statistics.
//
// The store is the process-wide table of internal settings: text values under dotted keys
// ("qx.resource_cache"). A module keeps a qx::Config handle per key: a private copy of the value read
// without a lock, refreshed from the key's master entry only when the master's change stamp moved.
#pragma once

#include "qx/core/base.h"
#include "qx/core/string.h"
#include "qx/core/time.h"

#include <atomic>

namespace qx {

// A change token: a process-unique id and a counter raised on every change. Readers keep a copy and
// compare; all fields are read and written atomically, so a copy can be compared from any thread.
class Version {
public:
    Version();
    Version(const Version& other);
    Version& operator=(const Version& other);
    virtual ~Version();

    // Raises the counter by one (one atomic increment).
    void increment() { counter.fetch_add(1, std::memory_order_acq_rel); }
    // Takes a fresh id with counter 1: equal to no stamp seen before.
    void renew();

    bool operator==(const Version& other) const
    {
        return counter.load(std::memory_order_acquire) == other.counter.load(std::memory_order_acquire) &&
               id.load(std::memory_order_acquire) == other.id.load(std::memory_order_acquire);
    }
    bool operator!=(const Version& other) const { return !(*this == other); }

    std::atomic<uint64_t> id;
    std::atomic<uint64_t> counter;
};

// A handle on one key of the configuration store (or, inside the store, a key's master entry).
class Config {
public:
    Config();
    virtual ~Config();
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Attaches to the key, creating it with the default when missing, and copies its value. False only
    // when a new entry cannot be allocated (the handle then stays unattached).
    bool open(const char* key, const char* default_value);
    bool open(const string_t* key, const string_t* default_value);
    // The value, refreshed first when the key has changed since the last read. An unchanged key costs
    // the comparison of the two stamps and no lock.
    const String& value()
    {
        if (m_master && m_version == m_master->m_version)
            return m_value;
        return refreshValue();
    }
    // Stores a new value for every handle of the key. True when it differed from the stored value.
    bool setValue(const char* value);
    bool setValue(const string_t* value);
    // The key's value has changed since this handle last read it.
    bool isChanged() const;
    bool isValid() const { return m_master != nullptr; }
    // Empties the value, takes a fresh stamp and detaches.
    void reset();

    String m_value;
    Version m_version;
    Config* m_master;

private:
    const String& refreshValue();
};

}  // namespace qx

// The store module, started and shut down by the core context. Shutdown frees every master entry.
void config_init();
void config_shutdown();

// Events per second of a loop, measured over one-second periods.
struct ratecounter_t {
    stopwatch_t period;
    uint32_t count;
    float hz;
};

void ratecounter_init(ratecounter_t& obj);
void ratecounter_start(ratecounter_t& obj);
// Counts one event; true when a period ended and hz was recomputed.
bool ratecounter_tick(ratecounter_t& obj);
float ratecounter_hz(const ratecounter_t& obj);

struct rate_t {
    uint64_t count;       // total at the last sample
    uint64_t last_count;  // total at the last rate computation
    uint64_t bytes;
    uint64_t last_bytes;
    uint64_t count_per_sec;
    uint64_t bytes_per_sec;
};

// A sample of the core's statistics counters with per-second rates.
struct corestats_t {
    int64_t sample_time;  // ticks at the last rate computation
    uint64_t blocks;      // live tracked blocks
    uint64_t bytes;       // bytes in live tracked blocks
    rate_t allocs;        // allocations and allocated bytes
    rate_t msgs;          // messages sent and message bytes
    rate_t log;           // log lines and log bytes
};

void corestats_init(corestats_t& obj);
void corestats_free(corestats_t& obj);
// Samples the counters; the rates are recomputed at most once a second.
void corestats_update(corestats_t& obj);
