// The database file: schema, reference data and migration.
#include "qx/db/db.h"

#include "qx/core/context.h"
#include "qx/core/file.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/core/path.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"
#include "schema/sqltexts.h"

#include <sqlite3.h>

#include <cstring>
#include <string>
#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr int64_t SCHEMA_VERSION_CURRENT = 2;

const char* const SQL_LAST_PHOTO_BY_CAMERA =
    "SELECT id -- 0\n"
    "FROM photos\n"
    "WHERE camera_id = ? -- CameraId\n"
    "ORDER BY id DESC\n"
    "LIMIT 1";

const char* const SQL_MAX_VERSION = "SELECT MAX(version) -- 0\nFROM schema_version";

const char* const SQL_SUPPORTED_MODELS =
    "SELECT make, -- 0\n"
    "       model -- 1\n"
    "FROM camera_models\n"
    "WHERE supported = 'YES'\n"
    "ORDER BY make, model";

// True when the connection's last step failed because another connection, perhaps another program's,
// holds the file's write lock past the busy timeout. The schema and data steps need that lock even on
// a whole, up-to-date file, so such a file reads fine and only then fails; it is busy, not broken, and
// the open says so instead of naming the step.
bool locked_by_another(qx::DbConnection& connection)
{
    const int primary = sqlite3_errcode(connection.handle()) & 0xff;
    return primary == SQLITE_BUSY || primary == SQLITE_LOCKED;
}

} // namespace

bool db_default_path(string_t* out)
{
    return string_format(out, "%s%s_db.sqlite", string_cstr(context_data_dir()), string_cstr(context_app_id()));
}

namespace qx {

Db::Db() : m_open(false) {}

Db::~Db()
{
    close();
}

void Db::open(const string_t* path)
{
    if (m_open)
        return;
    m_keptAs.clear();
    bool damaged = false;
    if (openFile(path, &damaged) || !damaged)
        return;  // a whole, busy or unreadable file, or one that does not take the schema, stays as it is
    // A damaged file is kept, never deleted: it may still hold photos someone can recover.
    struct stat st;
    if (!path || string_is_empty(path) || lstat(string_cstr(path), &st) != 0)
        return;
    String kept;
    if (!setAside(path, &kept)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "unable to set the damaged database aside: %s", string_cstr(path));
        return;
    }
    m_keptAs = std::string(kept.c_str());
    log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "database damaged, kept as: %s; a new database is made", kept.c_str());
    if (!openFile(path, &damaged))
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to create database: %s", string_cstr(path));
}

bool Db::openFile(const string_t* path, bool* damaged)
{
    *damaged = false;
    SchemaContext context(false);
    // A file that cannot even be opened (a folder in its place, no permission) is not damage SQLite
    // found: it is left for the user to put right.
    if (!context.isOpen() && !context.open(path)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "failed to open database: %s", string_cstr(path));
        context.close();
        return false;
    }
    DbConnection& connection = context.connection();
    const FileCheck check = checkFile(connection);
    if (check != FileCheck::Intact) {
        if (check == FileCheck::Unreadable)
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "database busy or unreadable, left as it is: %s",
                       string_cstr(path));
        context.close();
        *damaged = check == FileCheck::Damaged;
        return false;
    }
    if (!applySchema(connection) || !applyData(connection)) {
        if (locked_by_another(connection))
            log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "database busy or unreadable, left as it is: %s",
                       string_cstr(path));
        context.close();
        return false;
    }
    // A catalogue whose references could not be repaired (logged) still holds every photo: it opens, and
    // the next start tries again.
    repairReferences(connection);
    logSupportedCameraModels(connection);
    m_lastPhotoByCamera.prepare(connection, SQL_LAST_PHOTO_BY_CAMERA);
    m_open = true;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "database opened: %s", string_cstr(path));
    return true;
}

Db::FileCheck Db::checkFile(DbConnection& connection)
{
    // quick_check reads every page, so damage anywhere in the file shows here at start instead of as
    // errors on every later query. Only SQLite's own verdict counts as damage: a check that names a
    // problem, a corrupt page or a file that is no database at all. A lock another program holds past
    // the busy timeout, or a failing disk, says nothing about the file, and setting a whole catalogue
    // aside for it would start the studio on an empty one.
    sqlite3* db = connection.handle();
    sqlite3_stmt* statement = nullptr;
    int rc = sqlite3_prepare_v2(db, "PRAGMA quick_check(1)", -1, &statement, nullptr);
    std::string answer;
    if (rc == SQLITE_OK) {
        rc = sqlite3_step(statement);
        if (rc == SQLITE_ROW) {
            const unsigned char* text = sqlite3_column_text(statement, 0);
            answer = text ? reinterpret_cast<const char*>(text) : "";
            rc = SQLITE_OK;
        }
    }
    sqlite3_finalize(statement);
    if (rc == SQLITE_OK && answer == "ok")
        return FileCheck::Intact;
    const int primary = rc & 0xff;
    if (rc == SQLITE_OK || primary == SQLITE_CORRUPT || primary == SQLITE_NOTADB) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "database failed its integrity check: %s",
                   rc == SQLITE_OK ? answer.c_str() : sqlite3_errstr(rc));
        return FileCheck::Damaged;
    }
    log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "database check could not run: %d - %s", rc, sqlite3_errstr(rc));
    return FileCheck::Unreadable;
}

bool Db::setAside(const string_t* path, String* kept)
{
    // "<file>.bad", or the first free "<file>.bad.<n>": a damaged file kept earlier is not replaced.
    for (int n = 0; n < 1000; n++) {
        if (n == 0)
            string_format(kept, "%s.bad", string_cstr(path));
        else
            string_format(kept, "%s.bad.%d", string_cstr(path), n);
        struct stat st;
        if (lstat(kept->c_str(), &st) == 0 || lstat((std::string(kept->c_str()) + "-wal").c_str(), &st) == 0)
            continue;
        if (rename(string_cstr(path), kept->c_str()) != 0)
            return false;
        // The write-ahead log and its index belong to the old file: left behind, SQLite would replay
        // them into the new one.
        for (const char* suffix : {"-wal", "-shm", "-journal"}) {
            const std::string from = std::string(string_cstr(path)) + suffix;
            if (lstat(from.c_str(), &st) == 0 && rename(from.c_str(), (std::string(kept->c_str()) + suffix).c_str()) != 0)
                unlink(from.c_str());
        }
        return true;
    }
    return false;
}

void Db::close()
{
    if (!m_open)
        return;
    m_lastPhotoByCamera.release();
    m_open = false;
    SchemaContext context(false);
    context.close();
    log_write(LOGLEVEL_Info, LOGCATEGORY_App, "database closed");
}

PhotoId Db::findLastPhotoIdByCameraId(CameraId cameraId)
{
    if (!cameraId.isValid() || !m_open)
        return PhotoId();
    DbOperation op(m_lastPhotoByCamera);
    op.bindInt64(1, cameraId.id);
    const Result<DbOperation::State> row = op.step();
    if (!row.hasValue || row.value != DbOperation::Row)
        return PhotoId();
    return PhotoId(op.columnInt64(0).value);
}

// --- Steps ------------------------------------------------------------------------------------------

bool Db::tableExists(DbConnection& connection, const char* name)
{
    DbStatement statement(connection, "SELECT name FROM sqlite_master WHERE type='table' AND name=?1");
    DbOperation op(statement);
    const string_t table = string_make(name);
    op.bindString(1, &table);
    const Result<DbOperation::State> row = op.step();
    return row.hasValue && row.value == DbOperation::Row;
}

bool Db::columnExists(DbConnection& connection, const char* table, const char* column)
{
    DbStatement statement(connection, "SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2");
    DbOperation op(statement);
    const string_t t = string_make(table), c = string_make(column);
    op.bindString(1, &t);
    op.bindString(2, &c);
    const Result<DbOperation::State> row = op.step();
    return row.hasValue && row.value == DbOperation::Row;
}

int64_t Db::schemaVersion(DbConnection& connection)
{
    if (!tableExists(connection, "schema_version"))
        return -1;
    DbStatement statement(connection, SQL_MAX_VERSION);
    DbOperation op(statement);
    const Result<DbOperation::State> row = op.step();
    if (!row.hasValue)
        return -1;
    // An empty table gives MAX = NULL, which reads as 0.
    return row.value == DbOperation::Row ? op.columnInt64(0).value : -1;
}

bool Db::setSchemaVersion(DbConnection& connection, int64_t version)
{
    DbStatement statement(connection, "INSERT OR IGNORE INTO schema_version (version) VALUES (?1)");
    DbOperation op(statement);
    op.bindInt64(1, version);
    return op.step().hasValue;
}

void Db::loadSql(const char* fileName, String* out)
{
    const sqltext_t* builtin = sqltext_find(fileName);
    const string_t embedded = builtin ? string_make_n(builtin->text, builtin->length) : string_make("");

    qx::FilePath path;
    path_set_join_dir(path, qx::Path(KNOWNFOLDER_AppResource), fileName);
    qx::TextFile file;
    if (filesys_exists(path) && textfile_load_path(file, path)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "using sql from disk: %s", path_cstr(path));
        string_copy(out, &textfile_str(file));
        if (string_eq(out, &embedded))
            log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "%s: disk file matches embedded default", fileName);
        else
            log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "%s: disk file differs from embedded default", fileName);
        return;
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "using embedded sql: %s", fileName);
    string_assign(out, &embedded);  // the built-in text is constant: refer to it
}

bool Db::applySchema(DbConnection& connection)
{
    const int64_t before = schemaVersion(connection);
    String schema;
    loadSql("db_schema.sql", &schema);
    {
        DbTransaction tr(connection);
        bool ok = tr.isActive() && connection.exec(&schema);
        if (ok && before == -1)
            ok = setSchemaVersion(connection, SCHEMA_VERSION_CURRENT);  // a new file starts at the current version
        if (!ok)
            tr.fail();
        if (!tr.commit()) {
            if (!locked_by_another(connection))
                log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to execute database schema");
            return false;
        }
    }

    if (before >= 0 && before < SCHEMA_VERSION_CURRENT) {
        DbTransaction tr(connection);
        bool ok = tr.isActive();
        // A version table without rows reads as 0 even when the file already has the v2 layout; the
        // ALTER would then fail on every start and keep the database closed. When the column is there,
        // only the version is missing.
        if (ok && !columnExists(connection, "photos", "rating")) {
            String diff;
            loadSql("db_diff_v2.sql", &diff);
            ok = connection.exec(&diff);
        }
        ok = ok && setSchemaVersion(connection, SCHEMA_VERSION_CURRENT);
        if (!ok)
            tr.fail();
        if (!tr.commit()) {
            if (!locked_by_another(connection))
                log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to apply schema diff to v2");
            return false;
        }
    }
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loaded database schema: version %lld -> %lld", (long long)before,
               (long long)schemaVersion(connection));
    return true;
}

bool Db::repairReferences(DbConnection& connection)
{
    // Files written before foreign keys were enforced hold -1 for "none" and ids of rows deleted since
    // (nodes are removed, presets deleted). Enforced, such a value would fail every later write of its
    // row, so a reference without its row becomes none, and a row that cannot live without its parent
    // goes, as the cascade would have done. A file written under enforcement has nothing to change.
    // (NULL NOT IN an empty table is true: the IS NOT NULL keeps rows without a reference out.)
    static const char* const repairs[] = {
        // A camera must name a model: one stored without (a peer's, seen before its device information)
        // is filed under the model of no make and no name, as upsertCamera files it now.
        "INSERT INTO camera_models (make, model) SELECT '', '' WHERE EXISTS (SELECT 1 FROM cameras WHERE "
        "camera_model_id NOT IN (SELECT id FROM camera_models)) ON CONFLICT (make, model) DO NOTHING",
        "UPDATE cameras SET camera_model_id = (SELECT id FROM camera_models WHERE make = '' AND model = '') "
        "WHERE camera_model_id NOT IN (SELECT id FROM camera_models)",
        "UPDATE photos SET camera_id = NULL WHERE camera_id IS NOT NULL AND camera_id NOT IN (SELECT id FROM cameras)",
        "UPDATE photos SET node_id = NULL WHERE node_id IS NOT NULL AND node_id NOT IN (SELECT id FROM nodes)",
        "UPDATE cameras SET node_id = NULL WHERE node_id IS NOT NULL AND node_id NOT IN (SELECT id FROM nodes)",
        "UPDATE barcodes SET photo_id = NULL WHERE photo_id IS NOT NULL AND photo_id NOT IN (SELECT id FROM photos)",
        "UPDATE barcodes SET camera_id = NULL WHERE camera_id IS NOT NULL AND camera_id NOT IN (SELECT id FROM cameras)",
        "DELETE FROM camera_metadata WHERE camera_id IS NOT NULL AND camera_id NOT IN (SELECT id FROM cameras)",
        "DELETE FROM camera_properties WHERE camera_id IS NOT NULL AND camera_id NOT IN (SELECT id FROM cameras)",
        "DELETE FROM camera_group_memberships WHERE camera_id NOT IN (SELECT id FROM cameras) "
        "OR group_id NOT IN (SELECT id FROM camera_groups)",
        "DELETE FROM camera_preset_settings WHERE preset_id IS NOT NULL "
        "AND preset_id NOT IN (SELECT id FROM camera_presets)",
    };
    const auto totalChanges = [&connection] {
        DbStatement statement(connection, "SELECT total_changes()");
        DbOperation op(statement);
        const Result<DbOperation::State> row = op.step();
        return row.hasValue && row.value == DbOperation::Row ? op.columnInt64(0).value : int64_t(0);
    };
    const int64_t before = totalChanges();
    DbTransaction tr(connection);
    bool ok = tr.isActive();
    for (const char* sql : repairs)
        ok = ok && connection.exec(sql);
    if (!ok)
        tr.fail();
    if (!tr.commit()) {
        log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to repair database references");
        return false;
    }
    const int64_t changed = totalChanges() - before;
    if (changed > 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_App, "database references repaired: %lld rows named a missing row",
                   (long long)changed);
    return true;
}

bool Db::applyData(DbConnection& connection)
{
    String data;
    loadSql("db_data.sql", &data);
    // One INSERT OR IGNORE statement: atomic by itself, and adds only the rows that are missing.
    if (!connection.exec(&data)) {
        if (!locked_by_another(connection))
            log_write(LOGLEVEL_Error, LOGCATEGORY_App, "failed to execute database data");
        return false;
    }
    log_write(LOGLEVEL_Info, LOGCATEGORY_App, "loaded database data");
    return true;
}

void Db::logSupportedCameraModels(DbConnection& connection)
{
    DbStatement statement(connection, SQL_SUPPORTED_MODELS);
    if (!statement.isPrepared()) {
        log_write(LOGLEVEL_Warning, LOGCATEGORY_App, "failed to query camera models");
        return;
    }
    String text;
    string_set_cstr(&text, "supported camera models:\n");
    int32_t count = 0;
    DbOperation op(statement);
    for (;;) {
        const Result<DbOperation::State> row = op.step();
        if (!row.hasValue || row.value != DbOperation::Row)
            break;
        const Result<String> make = op.columnString(0);
        const Result<String> model = op.columnString(1);
        if (make.hasValue && model.hasValue) {
            string_appendf(&text, "  %s %s\n", make.value.c_str(), model.value.c_str());
            count++;
        }
    }
    string_appendf(&text, "total: %d camera models", count);
    log_write_string(LOGLEVEL_Info, LOGCATEGORY_App, &text);
}

} // namespace qx
