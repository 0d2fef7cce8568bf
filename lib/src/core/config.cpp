// Configuration store, change stamps, rate counters and statistics sampling.
#include "qx/core/config.h"

#include "core/core_internal.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/core/uuid.h"

#include <mutex>
#include <unordered_map>

namespace {

// The store: the configuration mutex and the map from key to master entry. Built on first use and
// never destroyed, so a context released from a static destructor still finds it.
struct configstore_t {
    // Guards the map and the masters' values. The stamps are atomic, so isChanged compares them
    // without taking it.
    std::mutex mutex;
    std::unordered_map<qx::String, qx::Config*, qx::StringHash, qx::StringEq> masters;
};

// The function-local static is built once even when several threads make the first call together,
// so callers need no lock until they touch the members.
configstore_t& config_store()
{
    static configstore_t* store = new configstore_t;
    return *store;
}

// Copies the master's value and stamp into a handle; the caller holds the configuration mutex.
void config_refresh(qx::Config& handle, const qx::Config& master)
{
    string_copy(&handle.m_value, &master.m_value);
    handle.m_version = master.m_version;
}

}  // namespace

// --- qx::Version ------------------------------------------------------------------------------------

namespace qx {

// Every fresh stamp starts counting at 1, so the new id is what keeps two independently built
// stamps apart; a copy takes over both parts.
Version::Version() : id(unique_id_next()), counter(1)
{
}

Version::Version(const Version& other)
    : id(other.id.load(std::memory_order_acquire)), counter(other.counter.load(std::memory_order_acquire))
{
}

Version& Version::operator=(const Version& other)
{
    id.store(other.id.load(std::memory_order_acquire), std::memory_order_release);
    counter.store(other.counter.load(std::memory_order_acquire), std::memory_order_release);
    return *this;
}

Version::~Version() = default;

// The new id cuts the tie to stamps copied earlier, so restarting the counter at 1 cannot make
// them match again.
void Version::renew()
{
    id.store(unique_id_next(), std::memory_order_release);
    counter.store(1, std::memory_order_release);
}

// --- qx::Config -------------------------------------------------------------------------------------

Config::Config() : m_master(nullptr)
{
}

Config::~Config() = default;

bool Config::open(const char* key, const char* default_value)
{
    string_t k = string_make(key);
    string_t d = string_make(default_value);
    return open(&k, &d);
}

// The first open of a key creates its master from the default; later opens ignore their default
// and take the current value. After open("a", "1"), a second handle calling open("a", "2") reads
// "1".
bool Config::open(const string_t* key, const string_t* default_value)
{
    configstore_t& store = config_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    string_set_flags(&m_value, m_value.alloc_flags, STRINGFLAG_FreeOnClear);

    auto it = store.masters.find(*key);
    if (it != store.masters.end()) {
        // The stamp is left as it is: a fresh handle reports a change until its first value().
        string_copy(&m_value, &it->second->m_value);
        m_master = it->second;
        return true;
    }

    // A master is itself a Config, but its own m_master stays null: only its value and stamp are
    // used.
    Config* master = memory_new<Config>(qx_tag("cfg"), 0);
    if (!master)
        return false;
    String k;
    // Both texts are copied before the map is touched, so a failure leaves no half-made entry and
    // only the master has to be freed.
    if (!string_set_n(&k, string_cstr(key), string_length(key)) ||
        !string_set_n(&master->m_value, string_cstr(default_value), string_length(default_value))) {
        memory_free(master);
        return false;
    }
    // The lookup ran under the same lock, so the key is still absent and the entry goes in. From
    // here the store owns the master until config_shutdown.
    store.masters.emplace(std::move(k), master);
    string_copy(&m_value, &master->m_value);
    m_master = master;
    return true;
}

// The returned reference is to the handle's own copy, so another handle's setValue does not alter
// it until this handle refreshes again.
const String& Config::refreshValue()
{
    if (!m_master) {
        qx_ASSERT(m_master != nullptr);
        return m_value;
    }
    std::lock_guard<std::mutex> lock(config_store().mutex);
    config_refresh(*this, *m_master);
    return m_value;
}

bool Config::setValue(const char* value)
{
    string_t v = string_make(value);
    return setValue(&v);
}

// Returns true only when the text differed and was stored. With "a" in the master, setting "a"
// returns false and leaves the stamp alone; setting "b" returns true and moves it, which the other
// handles see through isChanged.
bool Config::setValue(const string_t* value)
{
    if (!m_master) {
        qx_ASSERT(m_master != nullptr);
        return false;
    }
    std::lock_guard<std::mutex> lock(config_store().mutex);
    bool changed = false;
    if (!string_eq(&m_master->m_value, value)) {
        changed = string_set_n(&m_master->m_value, string_cstr(value), string_length(value));
        if (changed)
            m_master->m_version.increment();
    }
    // Runs on every outcome: the writer takes over its own new stamp and does not report its own
    // change, and after an equal value it still picks up what others wrote.
    config_refresh(*this, *m_master);
    return changed;
}

bool Config::isChanged() const
{
    if (!m_master) {
        qx_ASSERT(m_master != nullptr);
        return false;
    }
    return m_version != m_master->m_version;
}

// Only the handle is detached; the master stays in the store for other handles and later opens.
// The handle needs a new open before its value can be refreshed or set.
void Config::reset()
{
    string_clear(&m_value);
    m_version.renew();
    m_master = nullptr;
}

}  // namespace qx

// --- store module -----------------------------------------------------------------------------------

void config_init()
{
    // Nothing to do: the store is built on first use and emptied by config_shutdown.
}

// Handles keep plain pointers to the masters freed here, so each must be opened again before
// further use. The emptied store itself remains and can be filled by a later run.
void config_shutdown()
{
    configstore_t& store = config_store();
    std::lock_guard<std::mutex> lock(store.mutex);
    for (auto& entry : store.masters)
        memory_free(entry.second);
    store.masters.clear();
}

// --- rate counter -----------------------------------------------------------------------------------

void ratecounter_init(ratecounter_t& obj)
{
    stopwatch_init(obj.period);
    obj.count = 0;
    obj.hz = 0.0f;
}

void ratecounter_start(ratecounter_t& obj)
{
    stopwatch_start(obj.period, 1, TIMEUNIT_Seconds);
    obj.count = 0;
    obj.hz = 0.0f;
}

// Returns true only on the tick that finds the period over, and that tick still counts: 59 ticks
// inside the second and a 60th that ends it give 60 / 1.0 = 60 Hz.
bool ratecounter_tick(ratecounter_t& obj)
{
    obj.count += 1;
    if (stopwatch_update(obj.period))
        return false;
    // A period that ran out reports exactly its one-second limit.
    const float seconds = stopwatch_elapsed_f(obj.period, TIMEUNIT_Seconds);
    obj.hz = seconds > 0.0f ? float(obj.count) / seconds : 0.0f;
    obj.count = 0;
    stopwatch_start(obj.period, 1, TIMEUNIT_Seconds);
    return true;
}

// The result of the last finished period: 0 until the first one ends, and unchanged while no ticks
// arrive.
float ratecounter_hz(const ratecounter_t& obj)
{
    return obj.hz;
}

// --- statistics -------------------------------------------------------------------------------------

void corestats_init(corestats_t& obj)
{
    obj = corestats_t{};
}

void corestats_free(corestats_t&)
{
}

namespace {

// Totals are stored on every call, rates only on a recompute: from 1000 to 1500 in 2 seconds gives
// 250 per second, with fractions cut off. The caller recomputes only above one second, so the
// divisor is never zero.
void rate_update(rate_t& rate, uint64_t total_count, uint64_t total_bytes, bool recompute, float seconds)
{
    if (recompute) {
        rate.count_per_sec = uint64_t(float(total_count - rate.last_count) / seconds);
        rate.bytes_per_sec = uint64_t(float(total_bytes - rate.last_bytes) / seconds);
        rate.last_count = total_count;
        rate.last_bytes = total_bytes;
    }
    rate.count = total_count;
    rate.bytes = total_bytes;
}

}  // namespace

void corestats_update(corestats_t& obj)
{
    context_t& ctx = get_context();
    memory_thread_flush();  // the allocator adds each thread's counts in batches; this thread's are current
    const uint64_t blocks = ctx.stat_blocks.load(std::memory_order_relaxed);
    const uint64_t bytes = ctx.stat_bytes.load(std::memory_order_relaxed);
    const uint64_t allocs = ctx.stat_allocs.load(std::memory_order_relaxed);
    const uint64_t msgs = ctx.stat_msgs.load(std::memory_order_relaxed);
    const uint64_t log_lines = ctx.stat_log_lines.load(std::memory_order_relaxed);
    const uint64_t alloc_bytes = ctx.stat_alloc_bytes.load(std::memory_order_relaxed);
    const uint64_t msg_bytes = ctx.stat_msg_bytes.load(std::memory_order_relaxed);
    const uint64_t log_bytes = ctx.stat_log_bytes.load(std::memory_order_relaxed);

    const int64_t now = time_ticks();
    const float seconds = time_from_ticks_f(now - obj.sample_time, TIMEUNIT_Seconds);
    // The sample time moves only on a recompute, so short intervals add up: with calls 0.4 s
    // apart, 0.4 and 0.8 keep the old rates and the third call divides by 1.2.
    const bool recompute = seconds > 1.0f;
    if (recompute)
        obj.sample_time = now;

    obj.blocks = blocks;
    obj.bytes = bytes;
    rate_update(obj.allocs, allocs, alloc_bytes, recompute, seconds);
    rate_update(obj.msgs, msgs, msg_bytes, recompute, seconds);
    rate_update(obj.log, log_lines, log_bytes, recompute, seconds);
}
