// One SQLite connection, the process-wide library state behind it, and the one error line of the
// database layer.
//
// Every thread that touches the database owns exactly one connection (opened through the schema
// context) and never shares it. A failure is written at Error in category DB as
//     <message>: <result code> (<error offset>) - <engine text>
// followed, on a second line, by the statement's SQL with its bound values expanded (or the bare SQL
// text when no statement exists yet).
#pragma once

#include "qx/core/string.h"

#include <cstdarg>
#include <cstdint>

struct sqlite3;
struct sqlite3_stmt;

// --- SQLite library state ---------------------------------------------------------------------------
// The first acquisition of the process sets multi-thread mode and initialises the engine; the engine is
// never shut down while the process may still open connections (only at process exit, when no
// connection is left).
void sqlite_library_acquire();
void sqlite_library_release();
// Connections that currently hold a reference on the engine (for tests).
uint32_t sqlite_library_ref_count();

// --- Change count ------------------------------------------------------------------------------------
// Rows inserted, updated or deleted through any connection of this process since it started, as the
// connections' update hooks report them (a change rolled back later still counts). A reader that
// remembers the figure knows, while it stands still, that nothing in the catalogue was written here:
// its passes over the tables can wait for the next move.
uint64_t db_change_count();

// --- Error report -----------------------------------------------------------------------------------
void db_log_error(sqlite3* db, sqlite3_stmt* stmt, int32_t rc, const string_t* sql, const char* format,
                  va_list args) __attribute__((format(printf, 5, 0)));
// True when rc is not 0 (and the line was written).
bool db_report_error(sqlite3* db, int32_t rc, const char* format, ...) __attribute__((format(printf, 3, 4)));
// True when rc is 0 (otherwise the line was written).
bool db_report_ok(sqlite3* db, int32_t rc, const char* format, ...) __attribute__((format(printf, 3, 4)));
bool db_report_statement_error(sqlite3* db, sqlite3_stmt* stmt, int32_t rc, const string_t* sql,
                               const char* format, ...) __attribute__((format(printf, 5, 6)));
bool db_report_statement_ok(sqlite3* db, sqlite3_stmt* stmt, int32_t rc, const string_t* sql,
                            const char* format, ...) __attribute__((format(printf, 5, 6)));

namespace qx {

class DbTransaction;

class DbConnection
{
public:
    DbConnection();
    DbConnection(const DbConnection&) = delete;
    DbConnection& operator=(const DbConnection&) = delete;
    virtual ~DbConnection();

    // Opens (creating when missing) the file read-write with extended result codes, a 5 s busy timeout,
    // the WAL journal and the update hook wired to the change bus. An empty path fails without a line.
    bool open(const string_t* path);
    bool openInMemory();
    // Runs an SQL text of any number of statements that return no rows.
    bool exec(const string_t* sql);
    bool exec(const char* sql);
    // Attaches another database file under an alias. The file name is quoted as an SQL literal; the
    // alias must be a plain identifier (letters, digits, '_', not starting with a digit).
    bool attach(const string_t* path, const string_t* alias);
    DbTransaction beginTransaction();
    sqlite3* handle();
    bool isOpen() const { return m_sqldb != nullptr; }
    // Refuses (returning false, staying open) while statements are still prepared on it.
    bool close();

    sqlite3* m_sqldb;
    bool m_hasRef;
    uint32_t m_numOps;
    uint32_t m_numTrs;

private:
    bool openWith(const char* path, int32_t flags);
    void configure();
};

} // namespace qx
