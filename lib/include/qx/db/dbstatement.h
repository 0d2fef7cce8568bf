// One SQL statement prepared on one connection. Every typed statement of the schema derives from it
// and only supplies its SQL text.
#pragma once

#include "qx/core/string.h"
#include "qx/db/dbconnection.h"

#include <new>
#include <utility>

namespace qx {

class DbStatement
{
public:
    DbStatement();
    DbStatement(DbConnection& connection, const string_t* sql);
    DbStatement(DbConnection& connection, const char* sql);
    DbStatement(const DbStatement&) = delete;
    DbStatement& operator=(const DbStatement&) = delete;
    virtual ~DbStatement();

    // Releases what was prepared before, then prepares exactly one SQL statement.
    bool prepare(DbConnection& connection, const string_t* sql);
    bool prepare(DbConnection& connection, const char* sql);
    // Finalizes the prepared handle and forgets the connection and the SQL text.
    bool release();
    bool isPrepared() const { return handle != nullptr; }

    // Constructs the operation `Op` on this statement (one live operation at a time).
    template <typename Op, typename... Args>
    Op makeOperation(Args&&... args)
    {
        assertNoOperation();
        return Op(*this, std::forward<Args>(args)...);
    }

    DbConnection* connection;
    sqlite3* sqldb;
    sqlite3_stmt* handle;
    String sql;
    bool readOnly;
    uint32_t m_numOps;

private:
    void assertNoOperation();
};

} // namespace qx
