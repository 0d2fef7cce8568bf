#include "qx/db/dbcopy.h"

#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/path.h"
#include "qx/db/dbconnection.h"

#include <sqlite3.h>

#include <string>

// The backup of the source's pages into the open destination; false with the engine's error logged.
static bool db_copy_pages(sqlite3* destination, sqlite3* source)
{
    sqlite3_backup* backup = sqlite3_backup_init(destination, "main", source, "main");
    if (!backup)
        return !db_report_error(destination, sqlite3_errcode(destination), "failed to start database copy");
    // One step for all pages: the source is read under one read transaction, so the copy is one snapshot.
    const int step = sqlite3_backup_step(backup, -1);
    const int finish = sqlite3_backup_finish(backup);
    if (step != SQLITE_DONE)
        return !db_report_error(source, step, "failed to copy database");
    return db_report_ok(destination, finish, "failed to finish database copy");
}

static bool db_close_handle(sqlite3* db)
{
    return db_report_ok(nullptr, sqlite3_close(db), "failed to close database copy");
}

// Removes the temporary copy and whatever journal SQLite may have left beside it.
static void db_remove_copy(const std::string& path)
{
    for (const char* suffix : {"", "-journal", "-wal", "-shm"}) {
        const std::string file = path + suffix;
        if (filesys_exists(file.c_str()))
            filesys_delete(file.c_str());
    }
}

bool db_copy_file(const char* destination, const char* source)
{
    if (!destination || !source || !*destination || !*source)
        return false;
    path_t target;
    path_t temp;
    path_init(target);
    path_init(temp);
    path_set(target, destination);
    path_set_temp(temp, target);
    const std::string temp_path = path_cstr(temp);
    path_free(temp);
    path_free(target);

    sqlite_library_acquire();
    sqlite3* from = nullptr;
    sqlite3* to = nullptr;
    bool ok = db_report_ok(nullptr, sqlite3_open_v2(source, &from, SQLITE_OPEN_READONLY, nullptr),
                           "failed to open database to copy: %s", source);
    ok = ok && db_report_ok(nullptr,
                            sqlite3_open_v2(temp_path.c_str(), &to, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE,
                                            nullptr),
                            "failed to create database copy: %s", temp_path.c_str());
    ok = ok && db_copy_pages(to, from);
    // A handle exists even when its open failed, and must be closed either way.
    if (to && !db_close_handle(to))
        ok = false;
    if (from)
        db_close_handle(from);
    sqlite_library_release();

    if (ok && !filesys_rename(temp_path.c_str(), destination)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_DB, "failed to move database copy into place: %s", destination);
        ok = false;
    }
    if (!ok)
        db_remove_copy(temp_path);
    return ok;
}
