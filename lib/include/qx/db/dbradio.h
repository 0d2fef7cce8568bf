// The change bus: which rows of which table were inserted, updated or deleted, whatever thread's
// connection changed them.
//
// Every connection's update hook hands each changed row to the one process-wide station, which knows
// the tables by name and posts the change to every attached radio (one per thread that uses the
// database). A radio queues only changes of tables within its audience and delivers them, grouped into
// runs of equal table and operation, when its own thread calls dispatch. Changes are hints: a change
// made inside a transaction that later rolls back is still delivered, so listeners read the row again.
#pragma once

#include "qx/core/string.h"
#include "qx/db/result.h"

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

// One queued change. The operation is the engine's update-hook code: 18 insert, 23 update, 9 delete.
struct DbChange {
    int32_t operation;
    uint32_t tableId;
    int64_t rowId;
};

// The function every connection's update hook calls (the database name is not used).
void db_radio_update_hook(int32_t operation, const string_t* databaseName, const string_t* tableName,
                          int64_t recordId);

namespace qx {

class DbRadio;

// The receiving side. A listener serves one radio; it removes itself from it when destroyed. The row id
// vector lives only for the call.
class DbListener
{
public:
    DbListener() : m_radio(nullptr) {}
    DbListener(const DbListener&) = delete;
    DbListener& operator=(const DbListener&) = delete;
    virtual ~DbListener();

    virtual void handleInserted(uint32_t tableId, const std::vector<int64_t>& rowIds) = 0;
    virtual void handleUpdated(uint32_t tableId, const std::vector<int64_t>& rowIds) = 0;
    virtual void handleDeleted(uint32_t tableId, const std::vector<int64_t>& rowIds) = 0;

    // Binds the listener to a radio (null unbinds) and returns the previous one.
    DbRadio* setRadio(DbRadio* radio);
    DbRadio* radio() const { return m_radio; }

    DbRadio* m_radio;
};

class DbRadio
{
public:
    struct Audience {
        std::vector<DbListener*> listeners;
    };

    DbRadio();
    DbRadio(const DbRadio&) = delete;
    DbRadio& operator=(const DbRadio&) = delete;
    virtual ~DbRadio();

    void attach();
    void registerTable(uint32_t tableId, const string_t* tableName);
    void detach();
    bool isAttached() const { return m_attached; }

    void addListener(DbListener* listener, uint32_t tableId);
    void removeListener(DbListener* listener);

    // Queues one change when the table lies within the audience (called by the station).
    void post(int32_t operation, uint32_t tableId, int64_t rowId);
    // Delivers the queued changes on the radio's own thread.
    void dispatch();

    // Changes queued and not yet dispatched (for tests and diagnostics).
    size_t pendingCount();

private:
    bool m_attached;
    std::mutex m_mutex;
    std::vector<DbChange> m_pending;
    std::vector<Audience> m_audience;
};

// The process-wide station. Users reach it through the radios; the accessors below are for tests.
class DbStation
{
public:
    static DbStation& instance();

    void attach(DbRadio* radio);
    void detach(DbRadio* radio);
    void registerTable(uint32_t tableId, const string_t* tableName);
    void onUpdate(int32_t operation, const string_t* databaseName, const string_t* tableName, int64_t recordId);

    // Locked look-ups for tests.
    uint32_t radioCount();
    Result<uint32_t> tableIdOf(const string_t* tableName);

private:
    DbStation() : m_refCount(0) {}
    // Expects the mutex held.
    Result<uint32_t> findTableId(const string_t* tableName);

    std::mutex m_mutex;
    uint32_t m_refCount;
    std::vector<DbRadio*> m_radios;
    // Looked up by the engine's table name without building a std::string on every write.
    struct NameHash {
        using is_transparent = void;
        size_t operator()(std::string_view s) const { return std::hash<std::string_view>()(s); }
    };
    std::unordered_map<std::string, uint32_t, NameHash, std::equal_to<>> m_tableIds;
};

} // namespace qx
