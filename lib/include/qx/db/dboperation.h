// Executing a prepared statement, and transactions.
//
// A DbOperation lives on the caller's stack for one execution of a statement: bind, step row by row,
// read columns, reset. Binds after a failure do nothing, so a caller may bind everything and test once.
// A column read is empty only when the column lies outside the current row; a NULL column reads as a
// present 0 or empty text.
//
// A DbTransaction brackets operations in one BEGIN IMMEDIATE transaction: the first failing operation
// turns it Failed, later operations are skipped, and commit then rolls back. Whatever is not committed
// is rolled back by the destructor.
#pragma once

#include "qx/core/string.h"
#include "qx/db/dbconnection.h"
#include "qx/db/dbstatement.h"
#include "qx/db/result.h"

#include <cstdint>

namespace qx {

class DbOperation
{
public:
    enum State : uint32_t {
        Done = 0,
        Bind = 1,
        Step = 2,
        Error = 3,
    };
    // The value step returns for a ready row.
    static constexpr State Row = State(1);

    explicit DbOperation(DbStatement& statement);
    DbOperation(const DbOperation&) = delete;
    DbOperation& operator=(const DbOperation&) = delete;
    virtual ~DbOperation();

    bool bindBool(int32_t index, bool value);
    bool bindInt32(int32_t index, int32_t value);
    bool bindUInt32(int32_t index, uint32_t value);
    bool bindInt64(int32_t index, int64_t value);
    bool bindNull(int32_t index);
    bool bindUInt64(int32_t index, uint64_t value);
    bool bindFloat(int32_t index, float value);
    bool bindDouble(int32_t index, double value);
    bool bindString(int32_t index, const string_t* value);

    // Row: value Row (1); finished: value Done (0); failure: empty.
    Result<State> step();
    // Steps to the end, skipping rows; false on the first failed step.
    bool execute();

    Result<bool> columnBool(int32_t index);
    Result<int32_t> columnInt32(int32_t index);
    Result<uint32_t> columnUInt32(int32_t index);
    Result<int64_t> columnInt64(int32_t index);
    Result<uint64_t> columnUInt64(int32_t index);
    Result<float> columnFloat(int32_t index);
    Result<double> columnDouble(int32_t index);
    Result<String> columnString(int32_t index);

    int64_t lastRowId() const { return m_lastRowId; }
    State state() const { return m_state; }
    bool reset();

    DbStatement* m_statement;
    DbConnection* m_connection;
    sqlite3* m_sqldb;
    sqlite3_stmt* m_sqlst;
    State m_state;
    int32_t columnCount;
    int64_t m_lastRowId;

private:
    bool bindCheck();
    bool bindResult(int32_t rc, const char* format, ...) __attribute__((format(printf, 3, 4)));
    bool columnCheck(int32_t index);
    bool finishReset();
};

class DbTransaction
{
public:
    enum State : uint32_t {
        None = 0,
        Active = 1,
        Failed = 2,
    };

    explicit DbTransaction(DbConnection& connection);
    DbTransaction(const DbTransaction&) = delete;
    DbTransaction& operator=(const DbTransaction&) = delete;
    virtual ~DbTransaction();

    void begin();
    // Runs the operation while the transaction is Active; returns whether it still is.
    bool execute(DbOperation& operation);
    bool commit();
    bool rollback();
    // Marks the transaction Failed without running anything (a writer that refused its input).
    void fail();

    State state() const { return m_state; }
    bool isActive() const { return m_state == Active; }

    DbConnection* m_connection;
    sqlite3* m_sqldb;
    State m_state;
};

} // namespace qx
