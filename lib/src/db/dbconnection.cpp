// SQLite library state, the error line and the connection.
#include "qx/db/dbconnection.h"

#include "qx/core/hooks.h"
#include "qx/core/log.h"
#include "qx/db/dboperation.h"
#include "qx/db/dbradio.h"

#include <sqlite3.h>

#include <atomic>
#include <mutex>

// --- SQLite library state ---------------------------------------------------------------------------

namespace {

// Engine state shared by the whole process; its fields are read and written under mutex.
// configured stays set while m_refCount falls to zero and rises again, until the exit hook clears
// it.
struct sqlitelibrary_t {
    std::mutex mutex;
    uint32_t m_refCount = 0;
    bool configured = false;
};

sqlitelibrary_t& sqlite_library()
{
    // Built on the first call, so acquiring works even from the constructor of another static
    // object.
    static sqlitelibrary_t library;
    return library;
}

// At process exit no connection can open any more, so the engine may be shut down there when every
// connection has closed.
void sqlite_library_exit()
{
    sqlitelibrary_t& lib = sqlite_library();
    std::lock_guard<std::mutex> lock(lib.mutex);
    // A connection still open at exit keeps its reference and the engine stays up, because
    // sqlite3_shutdown needs every connection closed first.
    if (lib.configured && lib.m_refCount == 0) {
        lib.configured = false;
        sqlite3_shutdown();
    }
}

qx_PROCESS_HOOK(sqlite, nullptr, &sqlite_library_exit);

} // namespace

void sqlite_library_acquire()
{
    sqlitelibrary_t& lib = sqlite_library();
    std::lock_guard<std::mutex> lock(lib.mutex);
    lib.m_refCount++;
    // Multi-thread mode can be set only before the engine initialises, and shutting the engine down
    // while another thread may open a connection is unsafe: configure once per process and keep it up.
    if (!lib.configured) {
        lib.configured = true;
        db_report_error(nullptr, sqlite3_config(SQLITE_CONFIG_MULTITHREAD), "failed to set sql thread mode");
        db_report_error(nullptr, sqlite3_initialize(), "failed to initialize sql");
    }
}

// Dropping the last reference leaves the engine running: a count going 1, 0, 1 does not repeat the
// setup.
void sqlite_library_release()
{
    sqlitelibrary_t& lib = sqlite_library();
    std::lock_guard<std::mutex> lock(lib.mutex);
    qx_ASSERT(lib.m_refCount != 0U);
    // Tested besides the assert, so an unmatched release leaves 0 instead of wrapping to
    // 4294967295.
    if (lib.m_refCount > 0)
        lib.m_refCount--;
}

uint32_t sqlite_library_ref_count()
{
    sqlitelibrary_t& lib = sqlite_library();
    std::lock_guard<std::mutex> lock(lib.mutex);
    return lib.m_refCount;
}

// --- Error report -----------------------------------------------------------------------------------

void db_log_error(sqlite3* db, sqlite3_stmt* stmt, int32_t rc, const string_t* sql, const char* format,
                  va_list args)
{
    qx_ASSERT(format != nullptr);
    // The expanded text has the bound values filled in, so they end up in the log. SQLite
    // allocates it, hence the sqlite3_free at the end, which accepts null.
    char* expanded = stmt ? sqlite3_expanded_sql(stmt) : nullptr;
    const char* second = expanded;
    if (!second && !stmt && sql && string_not_empty(sql))
        second = string_cstr(sql);

    qx::String line;
    if (format)
        string_vformat(&line, format, args);
    // Code, byte offset of the offending token, then the generic text of the code: a bad token at
    // byte 7 gives "failed to execute sql statement: 1 (7) - SQL logic error". The offset is -1
    // without a connection or when the error points at no token.
    string_appendf(&line, ": %d (%d) - %s", rc, db ? sqlite3_error_offset(db) : -1, sqlite3_errstr(rc));
    if (second)
        string_appendf(&line, "\n%s", second);
    log_write_string(LOGLEVEL_Error, LOGCATEGORY_DB, &line);
    sqlite3_free(expanded);
}

// True means an error was logged, the reverse of db_report_ok. Mixing up the two turns a failure
// into a success without any other sign.
bool db_report_error(sqlite3* db, int32_t rc, const char* format, ...)
{
    if (rc == SQLITE_OK)
        return false;
    va_list args;
    va_start(args, format);
    db_log_error(db, nullptr, rc, nullptr, format, args);
    va_end(args);
    return true;
}

bool db_report_ok(sqlite3* db, int32_t rc, const char* format, ...)
{
    if (rc == SQLITE_OK)
        return true;
    va_list args;
    va_start(args, format);
    db_log_error(db, nullptr, rc, nullptr, format, args);
    va_end(args);
    return false;
}

// Adds a second line to the report: the expanded text of stmt when there is one, and sql only when
// stmt is null.
bool db_report_statement_error(sqlite3* db, sqlite3_stmt* stmt, int32_t rc, const string_t* sql,
                               const char* format, ...)
{
    if (rc == SQLITE_OK)
        return false;
    va_list args;
    va_start(args, format);
    db_log_error(db, stmt, rc, sql, format, args);
    va_end(args);
    return true;
}

bool db_report_statement_ok(sqlite3* db, sqlite3_stmt* stmt, int32_t rc, const string_t* sql,
                            const char* format, ...)
{
    if (rc == SQLITE_OK)
        return true;
    va_list args;
    va_start(args, format);
    db_log_error(db, stmt, rc, sql, format, args);
    va_end(args);
    return false;
}

// --- Connection -------------------------------------------------------------------------------------

namespace {

// Counts rows when they change, not when they commit, so changes rolled back later are included.
// Relaxed order is enough because the number guards no other data.
std::atomic<uint64_t> g_change_count{0};

// SQLite calls this for a changed row in the middle of the running statement, on the writing
// thread and before the commit. It must not run SQL on the same connection.
void connection_update_hook(void* user, int operation, const char* database, const char* table,
                            sqlite3_int64 rowid)
{
    (void)user;
    g_change_count.fetch_add(1, std::memory_order_relaxed);
    const string_t databaseName = string_make(database);
    const string_t tableName = string_make(table);
    db_radio_update_hook(operation, &databaseName, &tableName, rowid);
}

// "photos_2" passes, "2photos" and "a-b" do not. Empty text fails the first test, since its first
// character is the terminating NUL.
bool is_identifier(const string_t* text)
{
    const char* s = string_cstr(text);
    if (!((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z') || *s == '_'))
        return false;
    for (; *s; s++)
        if (!((*s >= 'A' && *s <= 'Z') || (*s >= 'a' && *s <= 'z') || (*s >= '0' && *s <= '9') || *s == '_'))
            return false;
    return true;
}

} // namespace

uint64_t db_change_count()
{
    return g_change_count.load(std::memory_order_relaxed);
}

namespace qx {

DbConnection::DbConnection() : m_sqldb(nullptr), m_hasRef(false), m_numOps(0), m_numTrs(0) {}

DbConnection::~DbConnection()
{
    close();
}

bool DbConnection::openWith(const char* path, int32_t flags)
{
    qx_ASSERT(m_sqldb == nullptr);
    // One library reference per connection object, taken before the engine is used. It survives a
    // failed open, and m_hasRef keeps a retry from taking a second one; close() gives it back.
    if (!m_hasRef) {
        m_hasRef = true;
        sqlite_library_acquire();
    }
    if (!path)
        return false;
    sqlite3* db = nullptr;
    const int32_t rc = sqlite3_open_v2(path, &db, flags, nullptr);
    if (!db_report_ok(db, rc, "failed to open sql connection")) {
        // SQLite usually hands out a handle even when the open fails, and it would leak without
        // this. A null handle is accepted too.
        sqlite3_close(db);
        m_sqldb = nullptr;
        return false;
    }
    m_sqldb = db;
    return true;
}

bool DbConnection::open(const string_t* path)
{
    if (m_sqldb != nullptr) {
        qx_ASSERT(m_sqldb == nullptr);
        return false;  // a second open would lose the open handle
    }
    const char* file = (path && string_not_empty(path)) ? string_cstr(path) : nullptr;
    // FULLMUTEX gives this connection its own lock, which the library's multi-thread mode
    // otherwise leaves out. EXRESCODE makes results extended codes, such as 517 instead of plain
    // SQLITE_BUSY (5), so comparing with a primary code can miss.
    if (!openWith(file, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE))
        return false;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_DB, "opened db: %s", string_cstr(path));
    configure();
    return true;
}

bool DbConnection::openInMemory()
{
    if (m_sqldb != nullptr) {
        qx_ASSERT(m_sqldb == nullptr);
        return false;
    }
    if (!openWith("", SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_FULLMUTEX | SQLITE_OPEN_EXRESCODE |
                          SQLITE_OPEN_MEMORY))
        return false;
    log_write(LOGLEVEL_Info, LOGCATEGORY_DB, "opened db in memory");
    configure();
    return true;
}

void DbConnection::configure()
{
    qx_ASSERT(m_hasRef);
    qx_ASSERT(m_sqldb != nullptr);
    // A statement meeting a lock waits up to 5000 ms before it fails as busy. Set first, so that
    // the journal switch below can wait as well.
    db_report_error(m_sqldb, sqlite3_busy_timeout(m_sqldb, 5000), "failed to set sql busy timeout");
    if (sqlite3_exec(m_sqldb, "PRAGMA synchronous=NORMAL;PRAGMA journal_mode=WAL;", nullptr, nullptr, nullptr) !=
        SQLITE_OK)
        log_write(LOGLEVEL_Error, LOGCATEGORY_DB, "failed to set WAL journal mode");
    // SQLite leaves foreign keys off on every new connection: without them no ON DELETE CASCADE or SET
    // NULL of the schema runs, and rows of deleted parents stay behind.
    if (sqlite3_exec(m_sqldb, "PRAGMA foreign_keys=ON;", nullptr, nullptr, nullptr) != SQLITE_OK)
        log_write(LOGLEVEL_Error, LOGCATEGORY_DB, "failed to enable foreign keys");
    sqlite3_update_hook(m_sqldb, &connection_update_hook, this);
}

bool DbConnection::exec(const string_t* sql)
{
    qx_ASSERT(m_hasRef);
    qx_ASSERT(m_sqldb != nullptr);
    if (!m_sqldb)
        return false;
    const int32_t rc = sqlite3_exec(m_sqldb, string_cstr(sql), nullptr, nullptr, nullptr);
    return !db_report_statement_error(m_sqldb, nullptr, rc, sql, "failed to execute sql statement");
}

bool DbConnection::exec(const char* sql)
{
    const string_t text = string_make(sql);
    return exec(&text);
}

bool DbConnection::attach(const string_t* path, const string_t* alias)
{
    qx_ASSERT(m_hasRef);
    qx_ASSERT(m_sqldb != nullptr);
    // The file name becomes a quoted literal and the alias must be a bare identifier, so neither can
    // change the statement.
    if (!is_identifier(alias)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_DB, "invalid database alias: %s", string_cstr(alias));
        return false;
    }
    // %Q adds the quotes and doubles those inside: path a'b with alias x becomes ATTACH DATABASE
    // 'a''b' AS x;
    char* sql = sqlite3_mprintf("ATTACH DATABASE %Q AS %s;", string_cstr(path), string_cstr(alias));
    if (!sql)
        return false;
    const bool ok = exec(sql);
    sqlite3_free(sql);
    return ok;
}

sqlite3* DbConnection::handle()
{
    qx_ASSERT(m_sqldb != nullptr);
    return m_sqldb;
}

bool DbConnection::close()
{
    if (m_sqldb) {
        // sqlite3_close refuses while prepared statements remain, so their texts are logged first
        // to show which ones hold the connection.
        for (sqlite3_stmt* stmt = sqlite3_next_stmt(m_sqldb, nullptr); stmt; stmt = sqlite3_next_stmt(m_sqldb, stmt))
            log_printf(LOGLEVEL_Error, LOGCATEGORY_DB, "leaked statement:\n%s", sqlite3_sql(stmt));
        // On failure both the handle and the library reference are kept, so close() can be
        // repeated once the statements are finalised.
        if (db_report_error(m_sqldb, sqlite3_close(m_sqldb), "failed to close sql connection"))
            return false;
        m_sqldb = nullptr;
    }
    // Also reached without a handle, after a failed open. The release comes after the close
    // because the exit hook takes a zero count to mean that no connection is open.
    if (m_hasRef) {
        m_hasRef = false;
        sqlite_library_release();
    }
    return true;
}

} // namespace qx
