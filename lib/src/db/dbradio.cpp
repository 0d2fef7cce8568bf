// The change bus: station, radios and listeners.
#include "qx/db/dbradio.h"

#include "qx/core/log.h"

#include <sqlite3.h>

#include <algorithm>

namespace qx {

// --- Listener ---------------------------------------------------------------------------------------

DbListener::~DbListener()
{
    // Takes the listener off all tables of its radio, so dispatch() cannot reach it after its
    // destruction.
    if (m_radio)
        m_radio->removeListener(this);
}

DbRadio* DbListener::setRadio(DbRadio* radio)
{
    // Setting the same radio again is allowed, as addListener() does so for each further table.
    // Changing to another radio needs a removal first.
    qx_ASSERT(m_radio == nullptr || m_radio == radio || radio == nullptr);
    DbRadio* previous = m_radio;
    m_radio = radio;
    return previous;
}

// --- Radio ------------------------------------------------------------------------------------------

DbRadio::DbRadio() : m_attached(false) {}

DbRadio::~DbRadio()
{
    detach();
}

void DbRadio::attach()
{
    if (m_attached)
        return;
    m_attached = true;
    DbStation::instance().attach(this);
}

void DbRadio::registerTable(uint32_t tableId, const string_t* tableName)
{
    DbStation::instance().registerTable(tableId, tableName);
}

void DbRadio::detach()
{
    {
        // This lock must be released before the station is called. DbStation::onUpdate() locks the
        // station and then the radio through post(); holding them here in the opposite order could
        // deadlock with a writing thread.
        std::lock_guard<std::mutex> lock(m_mutex);
        for (Audience& list : m_audience) {
            qx_ASSERT(list.listeners.empty());
            // A listener left behind must not try to remove itself from a radio that is going away.
            for (DbListener* listener : list.listeners)
                listener->m_radio = nullptr;
            list.listeners.clear();
        }
    }
    if (m_attached) {
        m_attached = false;
        // The station holds its lock while it posts to the radios, so when this returns no post()
        // is running on this radio and none can start. The destructor depends on that.
        DbStation::instance().detach(this);
    }
}

void DbRadio::addListener(DbListener* listener, uint32_t tableId)
{
    qx_ASSERT(listener != nullptr);
    if (!listener)
        return;
    listener->setRadio(this);
    std::lock_guard<std::mutex> lock(m_mutex);
    // The table id is the index into the audience: id 3 on an empty radio creates four lists, 0 to
    // 3, the first three empty. Ids should therefore be small. The vector does not shrink again.
    if (m_audience.size() < size_t(tableId) + 1)
        m_audience.resize(size_t(tableId) + 1);
    Audience& list = m_audience[tableId];
    qx_ASSERT(std::find(list.listeners.begin(), list.listeners.end(), listener) == list.listeners.end());
    list.listeners.push_back(listener);
}

void DbRadio::removeListener(DbListener* listener)
{
    qx_ASSERT(listener != nullptr);
    if (!listener)
        return;
    listener->m_radio = nullptr;
    std::lock_guard<std::mutex> lock(m_mutex);
    // One listener may be listed under several tables, so all lists are searched.
    for (Audience& list : m_audience) {
        auto it = std::find(list.listeners.begin(), list.listeners.end(), listener);
        if (it != list.listeners.end())
            list.listeners.erase(it);
    }
}

// Runs on the writing thread, inside SQLite's update hook and under the station's lock, so it just
// queues. Listeners are called later, by dispatch().
void DbRadio::post(int32_t operation, uint32_t tableId, int64_t rowId)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    // A radio queues only tables within its audience: worker radios, with no audience, queue nothing.
    if (tableId < m_audience.size())
        m_pending.push_back(DbChange{operation, tableId, rowId});
}

size_t DbRadio::pendingCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_pending.size();
}

// Delivers the queued changes in their order, merging neighbours with the same operation and
// table. Inserts of rows 5 and 6 followed by an update of row 5 in table 1 give handleInserted(1,
// {5, 6}) and then handleUpdated(1, {5}). Call it on the thread that adds and removes listeners,
// since the audience is read here without the lock.
void DbRadio::dispatch()
{
    std::vector<DbChange> changes;
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        // Taking the whole queue in one swap lets handlers run unlocked, so they may write to the
        // database or remove listeners without blocking on m_mutex. Changes they cause wait for
        // the next dispatch().
        changes.swap(m_pending);
    }

    std::vector<int64_t> rowIds;
    std::vector<DbListener*> called;
    size_t i = 0;
    while (i < changes.size()) {
        const int32_t batchOperation = changes[i].operation;
        const uint32_t batchTableId = changes[i].tableId;
        rowIds.clear();
        while (i < changes.size() && changes[i].operation == batchOperation && changes[i].tableId == batchTableId)
            rowIds.push_back(changes[i++].rowId);

        qx_ASSERT(batchTableId < m_audience.size());
        if (batchTableId >= m_audience.size())
            continue;

        // A handler may remove itself, or another listener, from this radio. Walk a snapshot of the
        // list and call each listener only while it is still listed, so a removed (possibly destroyed)
        // listener is never called.
        called = m_audience[batchTableId].listeners;
        for (DbListener* listener : called) {
            // Fetched anew for each listener, because a handler that adds a listener may resize
            // m_audience and move the lists.
            const std::vector<DbListener*>& live = m_audience[batchTableId].listeners;
            if (std::find(live.begin(), live.end(), listener) == live.end())
                continue;
            switch (batchOperation) {
            case SQLITE_INSERT: listener->handleInserted(batchTableId, rowIds); break;
            case SQLITE_UPDATE: listener->handleUpdated(batchTableId, rowIds); break;
            case SQLITE_DELETE: listener->handleDeleted(batchTableId, rowIds); break;
            default: break;
            }
        }
    }
}

// --- Station ----------------------------------------------------------------------------------------

DbStation& DbStation::instance()
{
    static DbStation station;
    return station;
}

void DbStation::attach(DbRadio* radio)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    qx_ASSERT(std::find(m_radios.begin(), m_radios.end(), radio) == m_radios.end());
    m_refCount++;
    m_radios.push_back(radio);
}

void DbStation::detach(DbRadio* radio)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    qx_ASSERT(m_refCount != 0U);
    auto it = std::find(m_radios.begin(), m_radios.end(), radio);
    qx_ASSERT(std::find(m_radios.begin(), m_radios.end(), radio) != m_radios.end());
    // An unknown radio leaves the count alone, so m_refCount keeps matching the size of m_radios.
    if (it == m_radios.end())
        return;
    m_radios.erase(it);
    if (m_refCount > 0)
        m_refCount--;
    if (m_refCount == 0) {
        qx_ASSERT(m_radios.empty());
        m_radios.clear();
        // The table ids go with the last radio, so tables must be registered again after a new one
        // attaches.
        m_tableIds.clear();
    }
}

void DbStation::registerTable(uint32_t tableId, const string_t* tableName)
{
    qx_ASSERT(string_not_empty(tableName));
    std::lock_guard<std::mutex> lock(m_mutex);
    qx_ASSERT(m_refCount != 0U);
    qx_ASSERT(m_tableIds.find(string_cstr(tableName)) == m_tableIds.end() ||
              m_tableIds.find(string_cstr(tableName))->second == tableId);
    auto it = m_tableIds.find(string_cstr(tableName));
    if (it != m_tableIds.end())
        it->second = tableId;
    else
        m_tableIds.emplace(std::string(string_cstr(tableName), string_length(tableName)), tableId);
}

// The caller must hold m_mutex, as onUpdate() and tableIdOf() do. Locking it here would deadlock,
// since std::mutex is not recursive.
Result<uint32_t> DbStation::findTableId(const string_t* tableName)
{
    qx_ASSERT(string_not_empty(tableName));
    auto it = m_tableIds.find(std::string_view(string_cstr(tableName), string_length(tableName)));
    if (it == m_tableIds.end())
        return Result<uint32_t>();
    return Result<uint32_t>(it->second);
}

// Passes one row change to all attached radios. The database name is ignored, so tables of the
// same name in the main and an attached database share one id.
void DbStation::onUpdate(int32_t operation, const string_t* databaseName, const string_t* tableName,
                         int64_t recordId)
{
    (void)databaseName;
    qx_ASSERT(recordId > 0);
    qx_ASSERT(string_not_empty(tableName));
    qx_ASSERT(operation == SQLITE_INSERT || operation == SQLITE_UPDATE || operation == SQLITE_DELETE);

    std::lock_guard<std::mutex> lock(m_mutex);
    if (m_refCount == 0)
        return;
    const Result<uint32_t> tableId = findTableId(tableName);
    if (!tableId.hasValue)
        return;  // schema_version and the engine's own tables
    // The lock stays held during the loop, which keeps each radio alive until its post() returns.
    for (DbRadio* radio : m_radios)
        radio->post(operation, tableId.value, recordId);
}

uint32_t DbStation::radioCount()
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_refCount;
}

Result<uint32_t> DbStation::tableIdOf(const string_t* tableName)
{
    std::lock_guard<std::mutex> lock(m_mutex);
    return findTableId(tableName);
}

} // namespace qx

void db_radio_update_hook(int32_t operation, const string_t* databaseName, const string_t* tableName,
                          int64_t recordId)
{
    // Called for single rows while a statement is still running, so listeners must not be called
    // from here; the changes may yet be rolled back.
    qx::DbStation::instance().onUpdate(operation, databaseName, tableName, recordId);
}
