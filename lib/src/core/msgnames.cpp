// The registries of message and field names.
//
// Each space keeps its names by id in a growing list of slots (one per id up to the highest registered
// one) and its ids by name in a hash map. The name texts are interned in storage that never moves and
// is kept until msg_names_clear, so a slot is a constant reference that callers may hold on to, an
// overwritten name can still be found by its text, and the registries never show in the leak report.
//
// Lookups by name run once per member of every JSON request, so each thread keeps the names it found
// lately in a small cache of its own (a copy of each name, never a pointer into the registries); every
// registration and clear moves a version counter on, which empties all caches at their next lookup.
#include "qx/core/msgnames.h"

#include "qx/core/context.h"
#include "qx/core/hash.h"
#include "qx/core/log.h"

#include <atomic>
#include <cstring>
#include <deque>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

namespace {

struct namespace_t {
    std::deque<string_t> by_id;        // slot per id; deque growth keeps earlier slots in place
    std::deque<std::string> texts;     // interned names the slots and keys refer to
    std::unordered_map<std::string_view, uint16_t> by_name;
};

struct registry_t {
    std::mutex lock;
    namespace_t msgs;
    namespace_t fields;
};

// Moved on (under the registries' lock) by every change of either registry.
std::atomic<uint64_t> g_version{1};

constexpr uint32_t NAMECACHE_SLOTS = 256;  // two per set: room for the names of a few kinds of request
constexpr uint32_t NAMECACHE_TEXT = 52;

struct namecache_entry_t {
    uint32_t hash;
    uint16_t id;  // 0: the name is not registered
    uint8_t space;
    uint8_t length;  // 0: an empty slot
    char text[NAMECACHE_TEXT];
};
static_assert(sizeof(namecache_entry_t) == 60);

struct namecache_t {
    uint64_t version = 0;
    namecache_entry_t slots[NAMECACHE_SLOTS];
};

thread_local namecache_t t_namecache;

registry_t& registry()
{
    static registry_t* reg = new registry_t;  // lives to the end of the process: no exit-order issues
    return *reg;
}

string_t empty_slot()
{
    return string_t{string_empty_literal, nullptr, 0, 0, 0, 0, 0, STRINGSTORAGE_ConstReference};
}

std::string_view view_of(const string_t* s)
{
    return s ? std::string_view(s->cstr, size_t(s->length)) : std::string_view();
}

void register_name(namespace_t& ns, uint16_t id, const string_t* str)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    g_version.fetch_add(1, std::memory_order_release);
    bool ok = true;
    try {
        if (ns.by_id.size() <= id)
            ns.by_id.resize(size_t(id) + 1, empty_slot());
    } catch (const std::bad_alloc&) {
        ok = false;
    }
    qx_ASSERT(ok);
    if (!ok)
        return;

    static const string_t no_name = empty_slot();
    if (!str)
        str = &no_name;
    const string_t* name = &ns.by_id[id];
    qx_ASSERT(string_is_empty(name) || string_eq(name, str));
    const std::string_view text = view_of(str);
    try {
        auto found = ns.by_name.find(text);
        std::string_view key;
        if (found != ns.by_name.end()) {
            key = found->first;  // a name already interned (registered for another id before)
            found->second = id;
        } else {
            const std::string& stored = ns.texts.emplace_back(text);
            key = stored;
            ns.by_name.emplace(key, id);
        }
        ns.by_id[id] = string_t{key.empty() ? string_empty_literal : key.data(), nullptr, key.size(), 0, 0, 0, 0,
                                STRINGSTORAGE_ConstReference};
    } catch (const std::bad_alloc&) {
        ok = false;
        qx_ASSERT(ok);
    }
}

uint16_t find_id_locked(namespace_t& ns, std::string_view key)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    auto found = ns.by_name.find(key);
    return found != ns.by_name.end() ? found->second : 0;
}

// space tells the two registries apart in the shared cache. The cache keeps two entries per hash
// value, so that two names of one request that share a value do not keep evicting each other.
uint16_t find_id(namespace_t& ns, uint8_t space, const string_t* name)
{
    const std::string_view key = view_of(name);
    if (key.empty() || key.size() > NAMECACHE_TEXT)
        return find_id_locked(ns, key);
    namecache_t& cache = t_namecache;
    const uint64_t version = g_version.load(std::memory_order_acquire);
    if (cache.version != version) {
        for (namecache_entry_t& e : cache.slots)
            e.length = 0;
        cache.version = version;
    }
    const uint32_t hash = uint32_t(hash_key(key.data(), key.size()));
    namecache_entry_t* pair = &cache.slots[((hash ^ space) % (NAMECACHE_SLOTS / 2)) * 2];
    for (uint32_t i = 0; i < 2; i++) {
        const namecache_entry_t& e = pair[i];
        if (e.length == key.size() && e.hash == hash && e.space == space && memcmp(e.text, key.data(), key.size()) == 0)
            return e.id;
    }
    // Unknown names are kept too (a request's header members are not fields): a registration that
    // could make one known moves the version on, which empties the cache first.
    const uint16_t id = find_id_locked(ns, key);
    namecache_entry_t& e = pair[0].length == 0 ? pair[0] : (pair[1].length == 0 ? pair[1] : pair[hash >> 31]);
    e.hash = hash;
    e.id = id;
    e.space = space;
    e.length = uint8_t(key.size());
    memcpy(e.text, key.data(), key.size());
    return id;
}

const string_t* find_name(namespace_t& ns, uint16_t id)
{
    std::lock_guard<std::mutex> guard(registry().lock);
    return id < ns.by_id.size() ? &ns.by_id[id] : string_empty();
}

void clear_space(namespace_t& ns)
{
    std::deque<string_t>().swap(ns.by_id);
    std::unordered_map<std::string_view, uint16_t>().swap(ns.by_name);
    std::deque<std::string>().swap(ns.texts);
}

}  // namespace

void msg_register_id(uint16_t id, const string_t* name)
{
    qx_ASSERT(id != 0);
    register_name(registry().msgs, id, name);
}

void msg_register_field(uint16_t field, const string_t* name)
{
    qx_ASSERT(field != 0);
    register_name(registry().fields, field, name);
}

uint16_t msg_id_from_name(const string_t* name) { return find_id(registry().msgs, 0, name); }
uint16_t msg_field_from_name(const string_t* name) { return find_id(registry().fields, 1, name); }
const string_t* msg_id_name(uint16_t id) { return find_name(registry().msgs, id); }
const string_t* msg_field_name(uint16_t field) { return find_name(registry().fields, field); }

void msg_names_clear()
{
    registry_t& reg = registry();
    std::lock_guard<std::mutex> guard(reg.lock);
    g_version.fetch_add(1, std::memory_order_release);
    clear_space(reg.msgs);
    clear_space(reg.fields);
}
