// Shared resources: the registry by name, slot access, the per-slot cache and the pinned table.
//
// Locks: the cache mutex is held while slot mutexes are taken (eviction) and the pin mutex likewise
// (pinning); a slot mutex is held only around the small configuration mutex (admission decides under
// the slot mutex and appends to the cache list after letting it go). The registry mutex is always
// taken alone: records whose last reference goes are released only after the cache mutex is let go.
// A slot's condition variable serves three kinds of sleeper, all woken on every release and unlock:
// readers waiting for a writer, writers waiting for readers, and claimants waiting for another writer's
// outcome (never for its readers).
#include "qx/core/resource.h"

#include "qx/core/context.h"
#include "qx/core/file.h"
#include "qx/core/log.h"
#include "qx/core/memory.h"
#include "qx/core/string.h"

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

struct resourceslot_t {
    std::mutex mutex;
    std::condition_variable cond;
    bool is_locked = false;
    bool is_claimed = false;  // a rebuilding writer is on its way (resource_claim) or holds the slot
    bool is_cached = false;
    int32_t num_acquired = 0;
    int32_t ref_count = 0;
    void* data = nullptr;
    uint64_t size = 0;
    qx::Version version;
    resource_atfree_t atfree_function = nullptr;
    void* atfree_userctx = nullptr;
};

struct resourcerecord_t {
    resourcerecord_t();
    ~resourcerecord_t();

    string_t name;
    resourceslot_t slots[RESOURCE_NUM_SLOTS];
};

namespace {

struct registry_t {
    std::mutex registry_mutex;
    std::mutex cache_mutex;
    std::mutex pin_mutex;
    std::mutex config_mutex;  // guards the configuration handle below
    std::atomic<bool> cache_enabled{false};
    std::atomic<int64_t> cache_capacity{0};
    qx::Config config;  // "qx.resource_cache"
    std::vector<resourcerecord_t*> cache[RESOURCE_NUM_SLOTS];
    std::vector<resourcerecord_t*> pinned;
    std::unordered_map<std::string, resourcerecord_t*> map;  // entries hold no reference
};

registry_t& registry()
{
    static registry_t* r = new registry_t;  // outlives every static destructor that might close a handle
    return *r;
}

constexpr uint32_t kQuietSlot = 4;  // caching and purging of this slot write no log lines

// Takes a record reference only while the count is above zero: a record whose last reference is being
// released stays in the map until its at-free function removes it, and must not come back to life.
bool try_addref(resourcerecord_t* rec)
{
    memheader_t* header = reinterpret_cast<memheader_t*>(reinterpret_cast<char*>(rec) - HEADER_SIZE);
    std::atomic_ref<int32_t> count(header->ref_count);
    int32_t n = count.load(std::memory_order_relaxed);
    while (n > 0) {
        if (count.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel, std::memory_order_relaxed))
            return true;
    }
    return false;
}

// Frees the slot's data and gives it a new version; the slot mutex is held (or the slot is unreachable).
void slot_empty(resourceslot_t& s)
{
    if (s.atfree_function) {
        qx_ASSERT(s.data != nullptr);
        s.atfree_function(s.data, s.atfree_userctx);
    }
    s.is_locked = false;
    s.is_claimed = false;
    s.is_cached = false;
    s.num_acquired = 0;
    s.ref_count = 0;
    s.data = nullptr;
    s.size = 0;
    s.atfree_function = nullptr;
    s.atfree_userctx = nullptr;
    s.version.renew();
}

const char* name_of(const resourcerecord_t* rec)
{
    return string_cstr(&rec->name);
}

// Admission of slot i of rec into the cache, in two steps so that the cache mutex is never taken while
// a slot mutex is held. The first runs under the slot mutex: it decides and takes the cache's slot and
// record references. The second, after the slot mutex is let go, appends rec to the list; until then
// no eviction can reach the slot, since it is in no list.
bool cache_reserve(resourcerecord_t* rec, uint32_t i)
{
    registry_t& r = registry();
    resourceslot_t& islot = rec->slots[i];
    qx_ASSERT(islot.is_cached == false);
    qx_ASSERT(islot.data != nullptr);
    if (!r.cache_enabled.load())
        return false;
    {
        // The key is opened at the first admission rather than at start-up, so that a process that
        // never caches holds no configuration entry for it.
        std::lock_guard<std::mutex> lock(r.config_mutex);
        if (!r.config.isValid())
            r.config.open("qx.resource_cache", "5");
        if (r.config.isValid() && r.config.isChanged())
            r.cache_capacity = strtoll(string_cstr(&r.config.value()), nullptr, 10);
    }
    if (r.cache_capacity.load() <= 0)
        return false;
    memory_addref(rec);
    islot.is_cached = true;
    islot.ref_count++;
    return true;
}

void cache_append(resourcerecord_t* rec, uint32_t i)
{
    registry_t& r = registry();
    std::lock_guard<std::mutex> lock(r.cache_mutex);
    r.cache[i].push_back(rec);
    if (i != kQuietSlot)
        log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "%d cached: %s", int(i), name_of(rec));
}

// Eviction of slot i of rec; the cache mutex is held. The cache's record reference is handed to the
// caller, who drops it after letting the cache mutex go.
void cache_evict(resourcerecord_t* rec, uint32_t i)
{
    resourceslot_t& islot = rec->slots[i];
    std::lock_guard<std::mutex> lock(islot.mutex);
    qx_ASSERT(islot.ref_count > 0);
    qx_ASSERT(islot.is_cached);
    islot.is_cached = false;
    if (--islot.ref_count == 0 && islot.num_acquired == 0) {
        qx_ASSERT(islot.is_locked == false);
        slot_empty(islot);
    }
}

// Evicts the oldest entries of every list beyond `keep` (all of them for keep 0).
void cache_shrink(int64_t keep, bool quiet)
{
    registry_t& r = registry();
    std::vector<resourcerecord_t*> released;
    {
        std::lock_guard<std::mutex> lock(r.cache_mutex);
        for (uint32_t i = 0; i < RESOURCE_NUM_SLOTS; ++i) {
            std::vector<resourcerecord_t*>& list = r.cache[i];
            size_t excess = int64_t(list.size()) > keep ? list.size() - size_t(keep < 0 ? 0 : keep) : 0;
            for (size_t k = 0; k < excess; ++k) {
                resourcerecord_t* rec = list[k];
                if (!quiet && i != kQuietSlot)
                    log_printf(LOGLEVEL_Verbose, LOGCATEGORY_General, "%zu purged: %s", size_t(i), name_of(rec));
                cache_evict(rec, i);
                released.push_back(rec);
            }
            list.erase(list.begin(), list.begin() + excess);
        }
    }
    for (resourcerecord_t* rec : released)
        memory_free(rec);
}

// Empties every cache list, oldest first: purge and disable log each eviction, shut-down does not.
void resource_cache_purge_all(bool quiet)
{
    cache_shrink(0, quiet);
}

void free_file_block(void* data, void*)
{
    memory_free(data);
}

}  // namespace

resourcerecord_t::resourcerecord_t()
{
    string_init(&name);
}

resourcerecord_t::~resourcerecord_t()
{
    for (resourceslot_t& islot : slots) {
        qx_ASSERT(islot.is_locked == false);
        qx_ASSERT(islot.is_cached == false);
        qx_ASSERT(islot.ref_count == 0);
        qx_ASSERT(islot.num_acquired == 0);
        if (islot.atfree_function) {
            qx_ASSERT(islot.data != nullptr);
            islot.atfree_function(islot.data, islot.atfree_userctx);
        }
    }
    if (string_not_empty(&name)) {
        registry_t& r = registry();
        std::lock_guard<std::mutex> lock(r.registry_mutex);
        auto it = r.map.find(std::string(string_cstr(&name), string_length(&name)));
        if (it != r.map.end() && it->second == this)  // a newer record of the name may have replaced it
            r.map.erase(it);
    }
    string_free(&name);
}

// ---- handles ----

void resource_init(resource_t& obj)
{
    obj.impl = nullptr;
    obj.slot_mask = 0;
}

bool resource_open(resource_t& obj, const string_t* name)
{
    resource_close(obj);
    if (!name || string_is_empty(name))
        return false;
    registry_t& r = registry();
    std::string key(string_cstr(name), string_length(name));
    {
        std::lock_guard<std::mutex> lock(r.registry_mutex);
        auto it = r.map.find(key);
        if (it != r.map.end() && try_addref(it->second)) {
            obj.impl = it->second;
            return true;
        }
    }
    // Not there (or on its way out): a new record, allocated outside the registry mutex.
    resourcerecord_t* rec = memory_new<resourcerecord_t>(qx_tag("res"), MEMORYFLAG_Lookup);  // see try_addref
    if (!rec)
        return false;
    string_set_n(&rec->name, key.data(), key.size());
    resourcerecord_t* loser = nullptr;
    {
        std::lock_guard<std::mutex> lock(r.registry_mutex);
        auto it = r.map.find(key);
        if (it != r.map.end() && try_addref(it->second)) {
            obj.impl = it->second;  // another thread created it meanwhile
            loser = rec;
        } else {
            r.map[key] = rec;
            obj.impl = rec;
        }
    }
    if (loser)
        memory_free(loser);
    return true;
}

bool resource_open(resource_t& obj, const char* name)
{
    string_t s = string_make(name);
    return resource_open(obj, &s);
}

bool resource_open_unique(resource_t& obj)
{
    string_t name;
    string_init(&name);
    string_set_uuid(&name);
    bool ok = resource_open(obj, &name);
    string_free(&name);
    return ok;
}

void resource_copy(resource_t& obj, const resource_t& other)
{
    if (&obj == &other)
        return;
    resource_close(obj);
    if (other.impl) {
        memory_addref(other.impl);
        obj.impl = other.impl;
    }
}

void resource_close(resource_t& obj)
{
    resourcerecord_t* rec = obj.impl;
    if (!rec)
        return;
    uint32_t admitted = 0;
    for (uint32_t i = 0; i < RESOURCE_NUM_SLOTS; ++i) {
        if (!(obj.slot_mask & (1u << i)))
            continue;
        resourceslot_t& islot = rec->slots[i];
        std::lock_guard<std::mutex> lock(islot.mutex);
        qx_ASSERT(islot.ref_count > 0);
        if (islot.ref_count > 0)
            islot.ref_count--;
        if (islot.ref_count == 0 && !islot.is_cached && islot.data && cache_reserve(rec, i))
            admitted |= 1u << i;
        if (islot.ref_count == 0 && islot.num_acquired == 0) {
            qx_ASSERT(islot.is_locked == false);
            qx_ASSERT(islot.is_cached == false);
            slot_empty(islot);
        }
    }
    for (uint32_t i = 0; i < RESOURCE_NUM_SLOTS; ++i)
        if (admitted & (1u << i))
            cache_append(rec, i);
    obj.impl = nullptr;
    obj.slot_mask = 0;
    memory_free(rec);
    cache_shrink(registry().cache_capacity.load(), false);
}

void resource_free(resource_t& obj)
{
    resource_close(obj);
}

const string_t* resource_name(const resource_t& obj)
{
    return obj.impl ? &obj.impl->name : string_empty();
}

// ---- slot access ----

namespace {

void take_slot_ref(resource_t& obj, resourceslot_t& islot, uint32_t slot)
{
    if (!(obj.slot_mask & (1u << slot))) {
        islot.ref_count++;
        obj.slot_mask |= 1u << slot;
    }
}

void copy_out(const resourceslot_t& islot, void** data, uint64_t* size, qx::Version* version)
{
    if (data)
        *data = islot.data;
    if (size)
        *size = islot.size;
    if (version)
        *version = islot.version;
}

bool slot_ok(uint32_t slot)
{
    qx_ASSERT(slot < RESOURCE_NUM_SLOTS);
    return slot < RESOURCE_NUM_SLOTS;
}

}  // namespace

bool resource_acquire(resource_t& obj, uint32_t slot, void** data, uint64_t* size, qx::Version* version,
                      bool* waited)
{
    if (data)
        *data = nullptr;
    if (waited)
        *waited = false;
    if (!obj.impl || !slot_ok(slot))
        return false;
    resourceslot_t& islot = obj.impl->slots[slot];
    std::unique_lock<std::mutex> lock(islot.mutex);
    if (waited)
        *waited = islot.is_locked;
    islot.cond.wait(lock, [&] { return !islot.is_locked; });
    qx_ASSERT(islot.is_locked == false);
    islot.num_acquired++;
    copy_out(islot, data, size, version);
    take_slot_ref(obj, islot, slot);
    return true;
}

void resource_release(resource_t& obj, uint32_t slot)
{
    qx_ASSERT(obj.impl != nullptr);
    if (!obj.impl || !slot_ok(slot))
        return;
    resourceslot_t& islot = obj.impl->slots[slot];
    std::lock_guard<std::mutex> lock(islot.mutex);
    qx_ASSERT(islot.is_locked == false);
    qx_ASSERT(islot.num_acquired > 0);
    if (islot.num_acquired > 0)
        islot.num_acquired--;
    islot.cond.notify_all();
}

bool resource_lock(resource_t& obj, uint32_t slot, void** data, uint64_t* size, qx::Version* version)
{
    if (data)
        *data = nullptr;
    if (!obj.impl || !slot_ok(slot))
        return false;
    resourceslot_t& islot = obj.impl->slots[slot];
    std::unique_lock<std::mutex> lock(islot.mutex);
    islot.cond.wait(lock, [&] { return !islot.is_locked && !islot.is_claimed && islot.num_acquired == 0; });
    qx_ASSERT(islot.is_locked == false);
    qx_ASSERT(islot.num_acquired == 0);
    islot.is_locked = true;
    copy_out(islot, data, size, version);
    take_slot_ref(obj, islot, slot);
    return true;
}

ResourceClaim resource_claim(resource_t& obj, uint32_t slot, const qx::Version& seen, void** data, uint64_t* size,
                             qx::Version* version)
{
    if (data)
        *data = nullptr;
    if (!obj.impl || !slot_ok(slot))
        return RESOURCECLAIM_Failed;
    resourceslot_t& islot = obj.impl->slots[slot];
    std::unique_lock<std::mutex> lock(islot.mutex);
    // Waiting for a writer, never for readers: the writer's own thread may go on holding what it built
    // (as a reader) for as long as it likes, and a claimant that waited for that would never wake.
    islot.cond.wait(lock, [&] { return !islot.is_locked && !islot.is_claimed; });
    // Every unlock stores a version; one equal to `seen` after a wait means that writer put back what
    // the caller had already found wanting, so the claim is still this caller's to make.
    if (islot.version != seen)
        return RESOURCECLAIM_Changed;
    islot.is_claimed = true;
    // Readers of the old contents must leave before it is rewritten in place; new claimants and plain
    // writers already wait on the claim.
    islot.cond.wait(lock, [&] { return !islot.is_locked && islot.num_acquired == 0; });
    islot.is_locked = true;
    copy_out(islot, data, size, version);
    take_slot_ref(obj, islot, slot);
    return RESOURCECLAIM_Locked;
}

void resource_unlock(resource_t& obj, uint32_t slot, void* data, uint64_t size, const qx::Version& version,
                     resource_atfree_t function, void* userctx)
{
    qx_ASSERT(obj.impl != nullptr);
    qx_ASSERT(function != nullptr || userctx == nullptr);
    if (!obj.impl || !slot_ok(slot))
        return;
    resourceslot_t& islot = obj.impl->slots[slot];
    std::lock_guard<std::mutex> lock(islot.mutex);
    qx_ASSERT(islot.is_locked);
    qx_ASSERT(islot.num_acquired == 0);
    qx_ASSERT(islot.data == nullptr || islot.atfree_function == function);
    qx_ASSERT(islot.data == nullptr || islot.atfree_userctx == userctx);
    islot.is_locked = false;
    islot.is_claimed = false;
    islot.data = data;
    islot.size = size;
    islot.version = version;
    islot.atfree_function = data ? function : nullptr;
    islot.atfree_userctx = data ? userctx : nullptr;
    islot.cond.notify_all();
}

// ---- pinning ----

uint64_t resource_pin(const resource_t& obj)
{
    if (!obj.impl)
        return 0;
    registry_t& r = registry();
    std::lock_guard<std::mutex> lock(r.pin_mutex);
    if (r.pinned.empty())
        r.pinned.push_back(nullptr);  // index 0 is never a pin
    uint64_t index = r.pinned.size();
    if (index > UINT32_MAX) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_General, "failed to pin resource");
        return 0;
    }
    r.pinned.push_back(obj.impl);
    memory_addref(obj.impl);
    for (uint32_t i = 0; i < RESOURCE_NUM_SLOTS; ++i) {
        if (obj.slot_mask & (1u << i)) {
            std::lock_guard<std::mutex> slot_lock(obj.impl->slots[i].mutex);
            obj.impl->slots[i].ref_count++;
        }
    }
    return index | (uint64_t(obj.slot_mask) << 32);
}

bool resource_unpin(resource_t& obj, uint64_t id)
{
    resource_close(obj);
    if (id == 0)
        return false;
    registry_t& r = registry();
    std::lock_guard<std::mutex> lock(r.pin_mutex);
    // The low half indexes the table; the high half is the slot mask and says nothing of the index.
    uint64_t index = id & 0xFFFFFFFFu;
    qx_ASSERT(index < r.pinned.size());
    if (index == 0 || index >= r.pinned.size())
        return false;
    resourcerecord_t* impl = r.pinned[index];
    qx_ASSERT(impl != nullptr);
    if (!impl)
        return false;  // unpinned before: the handle stays empty
    obj.impl = impl;  // the pin's references pass to the handle unchanged
    obj.slot_mask = uint32_t(id >> 32);
    r.pinned[index] = nullptr;
    qx_ASSERT(r.pinned.size() >= 2);
    while (r.pinned.size() > 1 && r.pinned.back() == nullptr)
        r.pinned.pop_back();
    return true;
}

// ---- cache and module ----

void resource_cache_purge()
{
    resource_cache_purge_all(false);
}

void resource_cache_disable()
{
    registry().cache_enabled = false;
    resource_cache_purge();
}

uint32_t resource_num_pinned()
{
    registry_t& r = registry();
    std::lock_guard<std::mutex> lock(r.pin_mutex);
    uint32_t pins = 0;
    for (const resourcerecord_t* impl : r.pinned)
        pins += impl != nullptr;
    return pins;
}

void resource_module_init()
{
    registry_t& r = registry();
    r.cache_enabled = true;
    r.cache_capacity = 5;
    for (auto& list : r.cache)
        list.clear();
    r.pinned.clear();
}

void resource_module_shutdown()
{
    registry_t& r = registry();
    {
        std::lock_guard<std::mutex> lock(r.pin_mutex);
        if (r.pinned.size() > 1)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_General, "%u pinned resources", unsigned(r.pinned.size() - 1));
    }
    r.cache_enabled = false;
    resource_cache_purge_all(true);
    {
        std::lock_guard<std::mutex> lock(r.config_mutex);
        r.config.reset();
    }
    {
        // Records still pinned are not released: the leak report shows them.
        std::lock_guard<std::mutex> lock(r.pin_mutex);
        r.pinned.clear();
        r.pinned.shrink_to_fit();
    }
    std::lock_guard<std::mutex> lock(r.registry_mutex);
    r.map.clear();
}

// ---- file contents in slot 0 ----

void fileresource_init(fileresource_t& obj)
{
    resource_init(obj.res);
    obj.ptr = nullptr;
    obj.timestamp = 0;
    obj.version.renew();
}

bool fileresource_is_valid(const fileresource_t& obj)
{
    return obj.ptr != nullptr;
}

const file_t* fileresource_file(const fileresource_t& obj)
{
    qx_ASSERT(fileresource_is_valid(obj));
    return obj.ptr;
}

uint64_t fileresource_timestamp(const fileresource_t& obj)
{
    return obj.timestamp;
}

const qx::Version& fileresource_version(const fileresource_t& obj)
{
    return obj.version;
}

const string_t* fileresource_name(const fileresource_t& obj)
{
    return resource_name(obj.res);
}

bool fileresource_acquire(fileresource_t& obj)
{
    qx_ASSERT(obj.ptr == nullptr);
    void* data = nullptr;
    uint64_t size = 0;
    qx::Version version;
    if (!resource_acquire(obj.res, 0, &data, &size, &version))
        return false;
    if (!data) {
        resource_release(obj.res, 0);
        return false;
    }
    obj.ptr = static_cast<file_t*>(data);
    obj.timestamp = size;
    obj.version = version;
    return true;
}

void fileresource_release(fileresource_t& obj)
{
    qx_ASSERT(obj.ptr != nullptr);
    resource_release(obj.res, 0);
    obj.ptr = nullptr;
    obj.timestamp = 0;
    obj.version.renew();
}

bool fileresource_lock(fileresource_t& obj, file_t** file, uint64_t* timestamp, qx::Version* version,
                       bool* created)
{
    qx_ASSERT(obj.ptr == nullptr);
    void* data = nullptr;
    uint64_t size = 0;
    qx::Version v;
    if (created)
        *created = false;
    if (!resource_lock(obj.res, 0, &data, &size, &v))
        return false;
    if (!data) {
        data = file_new(qx_tag("res"));
        if (!data) {
            resource_unlock(obj.res, 0, nullptr, 0, v, &free_file_block, nullptr);
            return false;
        }
        if (created)
            *created = true;
    }
    obj.ptr = static_cast<file_t*>(data);
    obj.timestamp = size;
    obj.version = v;
    if (file)
        *file = obj.ptr;
    if (timestamp)
        *timestamp = size;
    if (version)
        *version = v;
    return true;
}

bool fileresource_unlock(fileresource_t& obj, file_t* ptr, uint64_t timestamp, const qx::Version& version)
{
    qx_ASSERT(obj.ptr != nullptr);
    if (!ptr)
        memory_free(obj.ptr);  // the contents are dropped
    else
        qx_ASSERT(ptr == nullptr || ptr == obj.ptr);
    obj.ptr = nullptr;
    obj.timestamp = 0;
    obj.version.renew();
    resource_unlock(obj.res, 0, ptr, timestamp, version, &free_file_block, nullptr);
    return ptr ? fileresource_acquire(obj) : false;
}

void fileresource_close(fileresource_t& obj)
{
    if (obj.ptr)
        fileresource_release(obj);
    resource_close(obj.res);
    obj.timestamp = 0;
    obj.version.renew();
}

void fileresource_free(fileresource_t& obj)
{
    fileresource_close(obj);
    resource_free(obj.res);
}

bool fileresource_copy(fileresource_t& obj, const fileresource_t& other)
{
    if (&obj == &other)
        return fileresource_is_valid(obj);
    fileresource_close(obj);
    resource_copy(obj.res, other.res);
    if (!other.ptr)
        return false;
    bool ok = fileresource_acquire(obj);
    qx_ASSERT(ok);
    return true;
}

uint64_t fileresource_pin(const fileresource_t& obj)
{
    return fileresource_is_valid(obj) ? resource_pin(obj.res) : 0;
}

bool fileresource_unpin(fileresource_t& obj, uint64_t id)
{
    fileresource_close(obj);
    return resource_unpin(obj.res, id) && fileresource_acquire(obj);
}
