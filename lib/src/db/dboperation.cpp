// Operations on prepared statements, and transactions.
#include "qx/db/dboperation.h"

#include "qx/core/log.h"

#include <sqlite3.h>

#include <cstring>
#include <limits>

namespace qx {

// --- Operation --------------------------------------------------------------------------------------

DbOperation::DbOperation(DbStatement& statement)
    : m_statement(&statement),
      m_connection(statement.connection),
      m_sqldb(statement.sqldb),
      m_sqlst(statement.handle),
      m_state(statement.handle ? Bind : Error),
      columnCount(0),
      m_lastRowId(-1)
{
    // A statement serves one operation at a time, since bindings and cursor live in the shared
    // handle. A statement without a handle starts in Error, where binds and step() refuse before
    // touching SQLite.
    qx_ASSERT(statement.m_numOps == 0U);
    statement.m_numOps++;
}

DbOperation::~DbOperation()
{
    // Resets a statement left halfway through its rows, so it does not keep its read lock and the
    // next operation finds it without bindings. After a finished run this does nothing.
    reset();
    qx_ASSERT(m_statement->m_numOps == 1U);
    if (m_statement->m_numOps > 0)
        m_statement->m_numOps--;
}

bool DbOperation::bindCheck()
{
    // Binding belongs before the first step(). In Error the bind is refused quietly, because the
    // first failure was already logged.
    qx_ASSERT(m_state == Bind || m_state == Error);
    return m_state == Bind;
}

bool DbOperation::bindResult(int32_t rc, const char* format, ...)
{
    if (rc == SQLITE_OK)
        return true;
    va_list args;
    va_start(args, format);
    db_log_error(m_sqldb, nullptr, rc, nullptr, format, args);
    va_end(args);
    // The error sticks: later binds and step() fail too, so a caller may check only the final
    // result and the statement still cannot run with a parameter missing.
    m_state = Error;
    return false;
}

bool DbOperation::bindBool(int32_t index, bool value)
{
    if (!bindCheck())
        return false;
    return bindResult(sqlite3_bind_int64(m_sqlst, index, value ? 1 : 0), "failed to bind sql parameter %d, bool, %d",
                      index, value ? 1 : 0);
}

bool DbOperation::bindInt32(int32_t index, int32_t value)
{
    if (!bindCheck())
        return false;
    return bindResult(sqlite3_bind_int64(m_sqlst, index, int64_t(value)), "failed to bind sql parameter %d, int64, %d",
                      index, value);
}

bool DbOperation::bindUInt32(int32_t index, uint32_t value)
{
    if (!bindCheck())
        return false;
    // Widened to 64 bits first, so 4294967295 is stored as that positive number and not as -1.
    return bindResult(sqlite3_bind_int64(m_sqlst, index, int64_t(value)), "failed to bind sql parameter %d, int64, %u",
                      index, value);
}

bool DbOperation::bindNull(int32_t index)
{
    if (!bindCheck())
        return false;
    return bindResult(sqlite3_bind_null(m_sqlst, index), "failed to bind sql parameter %d, null", index);
}

bool DbOperation::bindInt64(int32_t index, int64_t value)
{
    if (!bindCheck())
        return false;
    return bindResult(sqlite3_bind_int64(m_sqlst, index, value), "failed to bind sql parameter %d, int64, %lld", index,
                      (long long)value);
}

bool DbOperation::bindUInt64(int32_t index, uint64_t value)
{
    if (!bindCheck())
        return false;
    // SQLite integers are signed 64-bit, so 9223372036854775807 is the largest value that keeps
    // its meaning.
    qx_ASSERT(value <= static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
    return bindResult(sqlite3_bind_int64(m_sqlst, index, int64_t(value)), "failed to bind sql parameter %d, int64, %lld",
                      index, (long long)value);
}

bool DbOperation::bindFloat(int32_t index, float value)
{
    if (!bindCheck())
        return false;
    return bindResult(sqlite3_bind_double(m_sqlst, index, double(value)), "failed to bind sql parameter %d, double, %f",
                      index, double(value));
}

bool DbOperation::bindDouble(int32_t index, double value)
{
    if (!bindCheck())
        return false;
    return bindResult(sqlite3_bind_double(m_sqlst, index, value), "failed to bind sql parameter %d, double, %f", index,
                      value);
}

bool DbOperation::bindString(int32_t index, const string_t* value)
{
    if (!bindCheck())
        return false;
    // SQLITE_TRANSIENT makes SQLite copy the bytes during the call, so value may be changed or
    // freed before step(). The length is passed in bytes and no terminator is searched for.
    return bindResult(sqlite3_bind_text64(m_sqlst, index, string_cstr(value), string_length(value), SQLITE_TRANSIENT,
                                          SQLITE_UTF8),
                      "failed to bind sql parameter %d, str, %s", index, string_cstr(value));
}

// Moves from Bind to Step on the first call and to Done at the end. Row means the columns can be
// read until the next call; Done means the statement is already reset and its columns are gone; a
// result without value is a failure.
Result<DbOperation::State> DbOperation::step()
{
    if (m_state == Error)
        return Result<State>();
    if (m_state == Done)
        return Result<State>(Done);  // one execution per operation: never run the statement again
    if (m_state == Bind) {
        // The connection counts an operation from its first step, not from its construction.
        // Several may therefore be prepared and bound side by side, but one must finish before the
        // next starts.
        if (m_connection) {
            qx_ASSERT(m_connection->m_numOps == 0U);
            m_connection->m_numOps++;
        }
        m_state = Step;
    }

    const int32_t rc = sqlite3_step(m_sqlst);
    if (rc == SQLITE_ROW) {
        // Set again for each row, as columnCheck() relies on it; it is 0 before the first row and
        // after the reset.
        columnCount = sqlite3_column_count(m_sqlst);
        if (!m_statement->readOnly) {
            // A writing statement that returns rows ends with RETURNING: its "id" (or "rowid") column
            // is the written row's id.
            for (int32_t i = 0; i < columnCount; i++) {
                // Names are compared exactly, so "ID" does not match. With several returned rows
                // the last one wins, and without such a column m_lastRowId stays -1.
                const char* name = sqlite3_column_name(m_sqlst, i);
                if (name && (strcmp(name, "id") == 0 || strcmp(name, "rowid") == 0))
                    m_lastRowId = sqlite3_column_int64(m_sqlst, i);
            }
        }
        return Result<State>(Row);
    }
    if (rc == SQLITE_DONE) {
        reset();
        return Result<State>(Done);
    }

    db_report_statement_error(m_sqldb, m_sqlst, rc, &m_statement->sql, "failed to step sql statement");
    // The reset that follows a failed step repeats the step's code (and is reported as well), but the
    // engine has reset the statement all the same: finish the reset so the connection is free for the
    // thread's next query instead of waiting for this operation's destructor.
    if (!reset()) {
        // reset() returned before clearing the bindings, so that is made up for here; otherwise
        // the next operation on this statement would inherit them.
        sqlite3_clear_bindings(m_sqlst);
        finishReset();
    }
    return Result<State>();
}

// Steps through to Done and drops the rows on the way. The written id of a RETURNING statement is
// still kept, because step() picks it up as each row passes.
bool DbOperation::execute()
{
    for (;;) {
        const Result<State> r = step();
        if (!r.hasValue)
            return false;
        if (r.value == Done)
            return true;
    }
}

bool DbOperation::columnCheck(int32_t index)
{
    qx_ASSERT(m_state == Step);
    qx_ASSERT(m_sqlst != nullptr);
    // Columns count from 0, while SQLite's bind parameters count from 1. Before the first row
    // columnCount is 0, so every index is refused even though the state is already Step.
    return m_state == Step && m_sqlst != nullptr && index >= 0 && index < columnCount;
}

Result<bool> DbOperation::columnBool(int32_t index)
{
    if (!columnCheck(index))
        return Result<bool>();
    // SQL NULL reads as 0, here and in the other integer getters, so a NULL column gives false
    // with a value present.
    return Result<bool>(sqlite3_column_int64(m_sqlst, index) != 0);
}

Result<int32_t> DbOperation::columnInt32(int32_t index)
{
    if (!columnCheck(index))
        return Result<int32_t>();
    const int64_t result = sqlite3_column_int64(m_sqlst, index);
    qx_ASSERT(result >= std::numeric_limits<int32_t>::min() && result <= std::numeric_limits<int32_t>::max());
    // Going through unsigned types keeps the low 32 bits: -1 becomes 0xFFFFFFFF and then -1 again.
    return Result<int32_t>(int32_t(uint32_t(uint64_t(result))));
}

Result<uint32_t> DbOperation::columnUInt32(int32_t index)
{
    if (!columnCheck(index))
        return Result<uint32_t>();
    const int64_t result = sqlite3_column_int64(m_sqlst, index);
    qx_ASSERT(result >= std::numeric_limits<uint32_t>::min() && result <= std::numeric_limits<uint32_t>::max());
    return Result<uint32_t>(uint32_t(uint64_t(result)));
}

Result<int64_t> DbOperation::columnInt64(int32_t index)
{
    if (!columnCheck(index))
        return Result<int64_t>();
    return Result<int64_t>(sqlite3_column_int64(m_sqlst, index));
}

Result<uint64_t> DbOperation::columnUInt64(int32_t index)
{
    if (!columnCheck(index))
        return Result<uint64_t>();
    const int64_t result = sqlite3_column_int64(m_sqlst, index);
    qx_ASSERT(result >= 0);
    return Result<uint64_t>(uint64_t(result));
}

Result<float> DbOperation::columnFloat(int32_t index)
{
    if (!columnCheck(index))
        return Result<float>();
    return Result<float>(float(sqlite3_column_double(m_sqlst, index)));
}

Result<double> DbOperation::columnDouble(int32_t index)
{
    if (!columnCheck(index))
        return Result<double>();
    return Result<double>(sqlite3_column_double(m_sqlst, index));
}

Result<String> DbOperation::columnString(int32_t index)
{
    if (!columnCheck(index))
        return Result<String>();
    // Text first, then the size: sqlite3_column_text may convert the value, and
    // sqlite3_column_bytes then gives the length of the converted text.
    const unsigned char* text = sqlite3_column_text(m_sqlst, index);
    const int32_t bytes = sqlite3_column_bytes(m_sqlst, index);
    String s;
    // Copied, because SQLite's buffer lasts only until the next step, reset or conversion. NULL
    // and empty text both give an empty string with a value present.
    if (text && bytes > 0)
        string_set_n(&s, reinterpret_cast<const char*>(text), uint64_t(bytes));
    return Result<String>(std::move(s));
}

bool DbOperation::reset()
{
    // Makes a second call harmless: the destructor resets again after step() has already done so.
    if (m_state == Done)
        return true;
    if (m_sqlst) {
        if (!db_report_statement_ok(m_sqldb, nullptr, sqlite3_reset(m_sqlst), nullptr, "failed to reset sql statement"))
            return false;
        // sqlite3_reset keeps the bindings, so they need a call of their own.
        if (!db_report_statement_ok(m_sqldb, nullptr, sqlite3_clear_bindings(m_sqlst), nullptr,
                                    "failed to clear sql statement bindings"))
            return false;
    }
    return finishReset();
}

bool DbOperation::finishReset()
{
    // Looks at the state before it is overwritten: only an operation that has stepped was counted
    // on the connection, so one dropped while still binding must not lower the count.
    if (m_state == Step && m_connection) {
        qx_ASSERT(m_connection->m_numOps == 1U);
        if (m_connection->m_numOps > 0)
            m_connection->m_numOps--;
    }
    m_state = Done;
    columnCount = 0;
    return true;
}

// --- Transaction ------------------------------------------------------------------------------------

DbTransaction::DbTransaction(DbConnection& connection)
    : m_connection(&connection), m_sqldb(connection.m_sqldb), m_state(None)
{
    qx_ASSERT(connection.m_sqldb != nullptr);
    qx_ASSERT(connection.m_numTrs == 0U);
    connection.m_numTrs++;
    // A failed begin leaves the state at None. The constructor reports that only in the log; the
    // caller sees it when execute() or commit() returns false.
    begin();
}

DbTransaction::~DbTransaction()
{
    // Leaving the scope without a successful commit, by early return or exception, undoes the
    // changes.
    if (m_state != None)
        rollback();
    qx_ASSERT(m_connection->m_numTrs == 1U);
    if (m_connection->m_numTrs > 0)
        m_connection->m_numTrs--;
}

void DbTransaction::begin()
{
    qx_ASSERT(m_state == None);
    if (m_state != None || !m_sqldb)
        return;
    // IMMEDIATE takes the write lock now, so a competing writer is met here, within the busy
    // timeout, and not at the first write after some reads.
    if (db_report_ok(m_sqldb, sqlite3_exec(m_sqldb, "BEGIN IMMEDIATE;", nullptr, nullptr, nullptr),
                     "failed to begin sql transaction"))
        m_state = Active;
}

bool DbTransaction::execute(DbOperation& operation)
{
    // Once the state is not Active the operation is not run at all, so calls can be chained and
    // the result checked at commit(). The rollback itself waits for commit() or the destructor.
    if (m_state == Active && !operation.execute()) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_DB, "sql transaction failed, rolling back");
        m_state = Failed;
    }
    return m_state == Active;
}

void DbTransaction::fail()
{
    if (m_state == Active)
        m_state = Failed;
}

bool DbTransaction::commit()
{
    switch (m_state) {
    case None: return false;
    case Active:
        if (db_report_ok(m_sqldb, sqlite3_exec(m_sqldb, "COMMIT;", nullptr, nullptr, nullptr),
                         "failed to commit sql transaction, rolling back")) {
            m_state = None;
            return true;
        }
        // A COMMIT that fails, for instance as busy, can leave the transaction open, which would
        // block the next BEGIN on this connection.
        rollback();
        return false;
    case Failed: rollback(); return false;
    }
    return false;
}

bool DbTransaction::rollback()
{
    qx_ASSERT(m_state != None);
    if (!m_sqldb)
        return false;
    // On failure the state is kept, so the destructor makes another attempt.
    if (!db_report_ok(m_sqldb, sqlite3_exec(m_sqldb, "ROLLBACK;", nullptr, nullptr, nullptr),
                      "failed to rollback sql transaction"))
        return false;
    m_state = None;
    return true;
}

DbTransaction DbConnection::beginTransaction()
{
    qx_ASSERT(m_hasRef);
    qx_ASSERT(m_sqldb != nullptr);
    // Built directly in the caller's variable, with no copy whose destructor would roll back or
    // lower m_numTrs a second time.
    return DbTransaction(*this);
}

} // namespace qx
