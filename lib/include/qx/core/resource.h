// Shared resources: process-wide records known by name, each with nine slots of data that any thread
// reads (many at once) or rewrites (one at a time) through a handle.
//
// A slot whose last handle goes stays in a per-slot cache of at most "qx.resource_cache" resources,
// oldest evicted first. A handle can be pinned into a 64-bit id that travels in a message and is
// turned back into a handle on another thread. Slots: 0 file contents, 1 decoded image, 2 photo
// metadata, 3 histogram; 4 to 8 are free (4 is the one whose caching is not logged).
#pragma once

#include "qx/core/base.h"
#include "qx/core/config.h"
#include "qx/core/string.h"

constexpr uint32_t RESOURCE_NUM_SLOTS = 9;

typedef void (*resource_atfree_t)(void* data, void* userctx);

struct resourcerecord_t;
struct file_t;

// A handle: the record it refers to (one record reference) and the slots it holds (one slot
// reference per set bit).
struct resource_t {
    resourcerecord_t* impl;
    uint32_t slot_mask;
};

void resource_init(resource_t& obj);
bool resource_open(resource_t& obj, const string_t* name);
bool resource_open(resource_t& obj, const char* name);
bool resource_open_unique(resource_t& obj);
void resource_copy(resource_t& obj, const resource_t& other);
void resource_close(resource_t& obj);
void resource_free(resource_t& obj);
const string_t* resource_name(const resource_t& obj);

// Read access: waits while a writer holds the slot. data is null when the slot is empty. `waited`, when
// given, tells whether it had to wait, so that what it reads is that writer's outcome.
bool resource_acquire(resource_t& obj, uint32_t slot, void** data, uint64_t* size, qx::Version* version,
                      bool* waited = nullptr);
void resource_release(resource_t& obj, uint32_t slot);
// Write access: waits until no writer and no reader holds the slot.
bool resource_lock(resource_t& obj, uint32_t slot, void** data, uint64_t* size, qx::Version* version);
// Write access for a writer that rebuilds the slot from something outside (a file's decode) after it
// read the slot as version `seen` and found it wanting. Such writers must not each rebuild the slot, nor
// wait for the readers of what another one built: a claim is taken at once, so that a later claimant
// sleeps only until that writer unlocks, and then reads what it left. Locked: write access as from
// resource_lock, given once the slot's readers have left. Changed: no access; another writer held or
// claimed the slot, or the slot was rewritten after `seen`, so the caller reads it again. A writer that
// leaves the slot empty thereby tells its waiters that it failed. Plain writers (resource_lock) queue
// behind a claim.
enum ResourceClaim : uint32_t {
    RESOURCECLAIM_Failed,  // an empty handle or no such slot
    RESOURCECLAIM_Locked,
    RESOURCECLAIM_Changed,
};
ResourceClaim resource_claim(resource_t& obj, uint32_t slot, const qx::Version& seen, void** data, uint64_t* size,
                             qx::Version* version);
// Stores the slot's new contents and ends write access (a claim's too). The data belongs to the slot from here on and
// is freed by `function`; a writer that replaces data frees the old data itself before unlocking.
void resource_unlock(resource_t& obj, uint32_t slot, void* data, uint64_t size, const qx::Version& version,
                     resource_atfree_t function, void* userctx);

// Pin id: low 32 bits the index in the pinned table, high 32 bits the slot mask the pin holds. An id
// is good for exactly one unpin, on any thread of this process.
uint64_t resource_pin(const resource_t& obj);
bool resource_unpin(resource_t& obj, uint64_t id);
// The pins not taken back yet: a message that carried one and was dropped unread leaks its resource.
uint32_t resource_num_pinned();

void resource_cache_purge();
void resource_cache_disable();

// Started by the first context_acquire, shut down by the last context_release.
void resource_module_init();
void resource_module_shutdown();

// ---- file contents in slot 0 ----

struct fileresource_t {
    resource_t res;
    file_t* ptr;         // the contents while the handle has read or write access
    uint64_t timestamp;  // last-write time stored with the contents
    qx::Version version;
};

void fileresource_init(fileresource_t& obj);
bool fileresource_is_valid(const fileresource_t& obj);
const file_t* fileresource_file(const fileresource_t& obj);
uint64_t fileresource_timestamp(const fileresource_t& obj);
const qx::Version& fileresource_version(const fileresource_t& obj);
const string_t* fileresource_name(const fileresource_t& obj);
bool fileresource_acquire(fileresource_t& obj);
void fileresource_release(fileresource_t& obj);
// Write access to slot 0; an empty slot gets a new empty file_t. `created` tells which it was.
bool fileresource_lock(fileresource_t& obj, file_t** file, uint64_t* timestamp, qx::Version* version,
                       bool* created = nullptr);
// Publishes `file` (or, when null, drops the contents) and ends write access; with a file the contents
// are acquired for reading again and the result is that of the acquisition.
bool fileresource_unlock(fileresource_t& obj, file_t* ptr, uint64_t timestamp, const qx::Version& version);
void fileresource_close(fileresource_t& obj);
void fileresource_free(fileresource_t& obj);
bool fileresource_copy(fileresource_t& obj, const fileresource_t& other);
uint64_t fileresource_pin(const fileresource_t& obj);
bool fileresource_unpin(fileresource_t& obj, uint64_t id);

namespace qx {

// Scoped owner of a file-contents handle.
class FileResource : public fileresource_t {
public:
    FileResource() { fileresource_init(*this); }
    FileResource(const FileResource&) = delete;
    FileResource& operator=(const FileResource&) = delete;
    virtual ~FileResource()
    {
        if (m_owned)
            fileresource_free(*this);
    }

    bool m_owned = true;
};

}  // namespace qx
