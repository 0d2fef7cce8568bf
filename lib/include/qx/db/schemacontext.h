// The handle through which every thread reaches the database.
//
// A SchemaContext is made on the stack wherever data is needed and holds only two references: the
// process-wide state (the database path and the number of open connections) and the calling thread's
// own state (its connection, change radio and prepared statements). Each thread opens its own
// connection on first need, on the path the main thread stored, and closes it when it ends (through
// the core's thread-exit hook). Destroying a context never closes anything.
#pragma once

#include "qx/core/enums.h"
#include "qx/core/string.h"
#include "qx/db/dbconnection.h"
#include "qx/db/dboperation.h"
#include "qx/db/dbradio.h"
#include "qx/db/dbstatement.h"

#include <cstdint>
#include <mutex>

namespace qx {

struct SchemaGlobalState {
    std::mutex mutex;       // guards refCount, path and the open sequence; never recursive
    uint32_t refCount;      // threads whose connection is open
    string_t path;          // the database file path, forgotten when the last connection closes
};

struct SchemaThreadState {
    SchemaThreadState();
    SchemaThreadState(const SchemaThreadState&) = delete;
    SchemaThreadState& operator=(const SchemaThreadState&) = delete;
    ~SchemaThreadState();

    // Finalizes every prepared statement of the thread (they are prepared again on next use).
    void releaseStatements();

    bool isOpen;
    DbConnection connection;
    DbRadio radio;
    DbStatement networkNodeIds;
    DbStatement tableIds[DbTable_num_names];
};

class SchemaContext
{
public:
    explicit SchemaContext(bool openIfClosed = true);
    SchemaContext(const SchemaContext&) = delete;
    SchemaContext& operator=(const SchemaContext&) = delete;
    virtual ~SchemaContext();

    // Opens the calling thread's connection; a non-empty path replaces the stored one.
    bool open(const string_t* path);
    // Closes the calling thread's connection when it is open.
    void close();
    bool isOpen() const { return m_tls.isOpen; }

    DbConnection& connection() { return m_tls.connection; }
    DbRadio& radio() { return m_tls.radio; }
    DbTransaction beginTransaction() { return DbTransaction(m_tls.connection); }

    // Process-wide figures, for tests and diagnostics.
    static uint32_t openCount();
    static String storedPath();

    SchemaGlobalState& m_gbl;
    SchemaThreadState& m_tls;
};

} // namespace qx
