// Prepared statements.
#include "qx/db/dbstatement.h"

#include "qx/core/log.h"

#include <sqlite3.h>

namespace {

// Anything but white space and ';' after the first statement is more SQL.
bool is_sqlcode(uint32_t c)
{
    return !(c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v' || c == ';');
}

// The tail test reads a temporary string record.
bool string_contains(const string_t& text, char_predicate_t predicate)
{
    return ::string_contains(&text, predicate);
}

} // namespace

namespace qx {

DbStatement::DbStatement() : connection(nullptr), sqldb(nullptr), handle(nullptr), readOnly(false), m_numOps(0) {}

DbStatement::DbStatement(DbConnection& conn, const string_t* text) : DbStatement()
{
    prepare(conn, text);
}

DbStatement::DbStatement(DbConnection& conn, const char* text) : DbStatement()
{
    prepare(conn, text);
}

DbStatement::~DbStatement()
{
    release();
}

void DbStatement::assertNoOperation()
{
    qx_ASSERT(m_numOps == 0);
}

bool DbStatement::prepare(DbConnection& conn, const char* text)
{
    const string_t s = string_make(text);
    return prepare(conn, &s);
}

bool DbStatement::prepare(DbConnection& conn, const string_t* text)
{
    release();
    connection = &conn;
    sqldb = conn.handle();
    string_copy(&sql, text);
    readOnly = false;
    if (!sqldb)
        return false;

    const char* tail = nullptr;
    const int32_t rc = sqlite3_prepare_v2(sqldb, string_cstr(&sql), int(string_length(&sql) + 1), &handle, &tail);
    const bool ok = db_report_statement_ok(sqldb, handle, rc, &sql, "failed to prepare sql statement");
    if (!ok) {
        // The engine leaves no handle after a failed prepare; make sure of it.
        sqlite3_finalize(handle);
        handle = nullptr;
        return false;
    }
    qx_ASSERT(ok == false || string_contains(string_make(tail), is_sqlcode) == false);
    readOnly = handle ? sqlite3_stmt_readonly(handle) != 0 : false;
    return true;
}

bool DbStatement::release()
{
    qx_ASSERT(m_numOps == 0U);
    bool ok = true;
    if (handle) {
        // The engine destroys the handle whatever finalize returns: never finalize twice.
        ok = db_report_statement_ok(sqldb, nullptr, sqlite3_finalize(handle), &sql, "failed to release sql statement");
        handle = nullptr;
    }
    connection = nullptr;
    sqldb = nullptr;
    string_clear(&sql);
    readOnly = false;
    m_numOps = 0;
    return ok;
}

} // namespace qx
