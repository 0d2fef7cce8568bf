// The database file: a fresh file, reopening, migration from version 1, the empty version table, the
// photo finder, and SQL files beside the executable (run in a copy of this program).
#include "qx/core/context.h"
#include "qx/db/db.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include "support/dbtest.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <unistd.h>

using namespace qx;
namespace fs = std::filesystem;

namespace {

std::string read_file(const fs::path& path)
{
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string builtin_sql(const char* name)
{
    return read_file(fs::path(QX_TEST_SOURCE_DIR) / "lib/src/schema/sql" / name);
}

// Opens the Db on a file, expecting success, and closes it again.
void open_and_close(const std::string& file)
{
    Db db;
    const string_t path = string_make(file.c_str());
    db.open(&path);
    EXPECT_TRUE(db.isOpen());
    db.close();
    EXPECT_EQ(SchemaContext::openCount(), 0u);
}

// A version-1 file: the current schema without photos.rating, version row 1 and one photo.
void make_v1_file(const std::string& file)
{
    std::string schema = builtin_sql("db_schema.sql");
    const size_t at = schema.find("    rating INTEGER NOT NULL DEFAULT 0,");
    ASSERT_NE(at, std::string::npos);
    schema.erase(at, schema.find('\n', at) + 1 - at);
    DbConnection c;
    const string_t path = string_make(file.c_str());
    ASSERT_TRUE(c.open(&path));
    const string_t text = string_make(schema.c_str());
    ASSERT_TRUE(c.exec(&text));
    // Written as the program of that version did, without enforcing references: camera 3 has no row.
    ASSERT_TRUE(c.exec("PRAGMA foreign_keys=OFF;"
                       "INSERT INTO schema_version (version) VALUES (1);"
                       "INSERT INTO photos (uuid, camera_id) VALUES ('4a6f0c1e-7d2b-11ef-8a43-0242ac120002', 3);"));
    ASSERT_TRUE(c.close());
}

} // namespace

TEST(Db, FreshFileHasTheWholeSchemaAndTheReferenceData)
{
    dbtest::TempDir dir;
    const std::string file = dir.file("studio_db.sqlite");
    {
        dbtest::LogCapture log;
        open_and_close(file);
        const std::vector<std::string> app = log.texts(LOGLEVEL_Info, LOGCATEGORY_App);
        EXPECT_EQ(log.count("loaded database schema: version -1 -> 2"), 1u);
        EXPECT_EQ(log.count("using embedded sql: db_schema.sql"), 1u);
        EXPECT_EQ(log.count("using embedded sql: db_data.sql"), 1u);
        EXPECT_EQ(log.count("loaded database data"), 1u);
        EXPECT_EQ(log.count("total: 221 camera models"), 1u);
        EXPECT_EQ(log.count("  Canon.Inc Canon EOS 5D Mark IV\n"), 1u);
        EXPECT_EQ(log.count("database opened: " + file), 1u);
        EXPECT_EQ(log.count("database closed"), 1u);
        EXPECT_TRUE(log.texts(LOGLEVEL_Error, LOGCATEGORY_DB).empty());
        EXPECT_TRUE(log.asserts().empty());
    }

    EXPECT_EQ(dbtest::sqlite3_cli(file, "PRAGMA journal_mode;"), "wal");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE "
                                        "'sqlite_%';"),
              "12");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT COUNT(*) FROM sqlite_master WHERE type = 'index' AND name LIKE 'idx_%';"),
              "32");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT MAX(version) FROM schema_version;"), "2");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT COUNT(*) FROM camera_models;"), "224");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT make || ':' || COUNT(*) FROM camera_models GROUP BY make ORDER BY make;"),
              "Canon.Inc:107\nFUJIFILM:18\nNikon Corporation:61\nRicoh:1\nSIGMA:2\nSony Corporation:35");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT model FROM camera_models WHERE supported = 'NO' ORDER BY model;"),
              "X-Pro1\nX-Pro2\nX-Pro3");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT MIN(release_year) || '-' || MAX(release_year) FROM camera_models;"),
              "2005-2025");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT sensor_width || 'x' || sensor_height FROM camera_models "
                                        "WHERE make = 'Canon.Inc' AND model = 'Canon EOS 5D Mark IV';"),
              "6720x4480");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT COUNT(*) FROM camera_models WHERE make = 'SIGMA' AND model = 'SIGMA fp';"),
              "1");

    // Reopening runs the schema again without change and adds no reference row twice.
    dbtest::LogCapture log;
    open_and_close(file);
    EXPECT_EQ(log.count("loaded database schema: version 2 -> 2"), 1u);
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT COUNT(*) || ',' || MAX(id) FROM camera_models;"), "224,224");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT COUNT(*) FROM schema_version;"), "1");
}

TEST(Db, VersionOneFileMigratesToTwo)
{
    dbtest::TempDir dir;
    const std::string file = dir.file("v1.sqlite");
    make_v1_file(file);
    ASSERT_EQ(dbtest::sqlite3_cli(file, "SELECT COUNT(*) FROM pragma_table_info('photos') WHERE name = 'rating';"), "0");

    dbtest::LogCapture log;
    open_and_close(file);
    EXPECT_EQ(log.count("loaded database schema: version 1 -> 2"), 1u);
    EXPECT_EQ(log.count("using embedded sql: db_diff_v2.sql"), 1u);
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT group_concat(version) FROM schema_version;"), "1,2");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT uuid || ':' || rating FROM photos;"),
              "4a6f0c1e-7d2b-11ef-8a43-0242ac120002:0");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT \"notnull\" || ',' || dflt_value FROM pragma_table_info('photos') "
                                        "WHERE name = 'rating';"),
              "1,0");
}

TEST(Db, EmptyVersionTableOnACurrentFileOpens)
{
    dbtest::TempDir dir;
    const std::string file = dir.file("emptied.sqlite");
    open_and_close(file);
    ASSERT_EQ(dbtest::sqlite3_cli(file, "DELETE FROM schema_version; SELECT COUNT(*) FROM schema_version;"), "0");

    for (int start = 0; start < 2; start++) {
        dbtest::LogCapture log;
        open_and_close(file);
        EXPECT_EQ(log.count("failed to apply schema diff to v2"), 0u);
        EXPECT_TRUE(log.texts(LOGLEVEL_Error, LOGCATEGORY_DB).empty());
        EXPECT_EQ(log.count(start == 0 ? "loaded database schema: version 0 -> 2" : "version 2 -> 2"), 1u);
    }
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT MAX(version) FROM schema_version;"), "2");
}

TEST(Db, FindLastPhotoIdByCameraId)
{
    dbtest::TempDir dir;
    const std::string file = dir.file("photos.sqlite");
    Db db;
    const string_t path = string_make(file.c_str());
    EXPECT_EQ(db.findLastPhotoIdByCameraId(CameraId(1)).id, -1);  // not open
    db.open(&path);
    ASSERT_TRUE(db.isOpen());
    {
        SchemaContext context;
        ASSERT_TRUE(context.connection().exec(
            "INSERT INTO cameras (camera_model_id, uuid, serial_number) VALUES (1, 'k1', 'S1'), (1, 'k2', 'S2');"
            "INSERT INTO photos (uuid, camera_id) VALUES ('a', 1), ('b', 2), ('c', 1);"));
    }
    EXPECT_EQ(db.findLastPhotoIdByCameraId(CameraId(1)).id, 3);
    EXPECT_EQ(db.findLastPhotoIdByCameraId(CameraId(2)).id, 2);
    EXPECT_EQ(db.findLastPhotoIdByCameraId(CameraId(9)).id, -1);
    EXPECT_EQ(db.findLastPhotoIdByCameraId(CameraId(0)).id, -1);
    EXPECT_EQ(db.findLastPhotoIdByCameraId(CameraId(-1)).id, -1);
    db.close();
    db.close();  // a second close does nothing
}

// What the open does with the file it finds: one SQLite finds damaged (no database, cut short,
// scribbled over) is kept under the first free "<file>.bad[.<n>]" and a new, whole catalogue takes its
// place; one it cannot open, read or write (another connection holds it locked or in the middle of a
// write, a folder stands in its place) is a clear error that leaves it where and as it is; a whole file
// opens as it is.
TEST(Db, OnlyADamagedFileIsSetAside)
{
    dbtest::TempDir dir;
    const std::string file = dir.file("studio.sqlite");
    open_and_close(file);
    const std::string good = read_file(file);
    ASSERT_GT(good.size(), 4096u);
    fs::remove(file + "-wal");
    fs::remove(file + "-shm");
    enum Outcome { SetAside, LeftInPlace, Opened };
    struct Case {
        const char* name;
        std::string contents;  // empty: a folder in the file's place
        const char* lock;      // what another connection runs and holds during the open; null none
        Outcome outcome;
        const char* kept;      // where a file set aside goes
        const char* line;
    } const cases[] = {
        {"text", std::string(2000, 'x'), nullptr, SetAside, ".bad", "database failed its integrity check"},
        {"truncated", good.substr(0, good.size() / 3), nullptr, SetAside, ".bad.1", "database failed its integrity check"},
        {"scribbled", good.substr(0, good.size() / 3) + std::string(4096, '\x5a') + good.substr(good.size() / 3 + 4096),
         nullptr, SetAside, ".bad.2", "database failed its integrity check"},
        {"locked", good, "PRAGMA locking_mode=EXCLUSIVE; BEGIN EXCLUSIVE; SELECT COUNT(*) FROM sqlite_master;",
         LeftInPlace, "", "database busy or unreadable, left as it is: "},
        // Readers still see the last commit, so the file checks whole; only the schema step, which
        // writes, finds the lock.
        {"held by a write", good, "BEGIN EXCLUSIVE; INSERT INTO camera_groups (name) VALUES ('held');", LeftInPlace, "",
         "database busy or unreadable, left as it is: "},
        {"folder", "", nullptr, LeftInPlace, "", "failed to open database: "},
        {"whole", good, nullptr, Opened, "", "database opened: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* suffix : {"", "-wal", "-shm"})
            fs::remove_all(file + suffix);
        if (c.contents.empty()) {
            fs::create_directories(file + "/inside");
        } else {
            std::ofstream(file, std::ios::binary) << c.contents;
        }
        const string_t path = string_make(file.c_str());
        DbConnection holder;
        if (c.lock) {
            ASSERT_TRUE(holder.open(&path));
            ASSERT_TRUE(holder.exec(c.lock));
        }
        dbtest::LogCapture log;
        Db db;
        db.open(&path);
        EXPECT_EQ(db.isOpen(), c.outcome != LeftInPlace);
        EXPECT_EQ(db.keptAs(), c.outcome == SetAside ? file + c.kept : std::string());
        EXPECT_EQ(log.count(c.line + (c.outcome == SetAside ? std::string() : file)), 1u);
        EXPECT_EQ(log.count("database damaged, kept as: "), c.outcome == SetAside ? 1u : 0u);
        EXPECT_EQ(log.count("failed to execute database schema"), 0u);
        db.close();
        EXPECT_TRUE(log.asserts().empty());
        const std::string where = c.outcome == SetAside ? file + c.kept : file;
        if (c.contents.empty())
            EXPECT_TRUE(fs::is_directory(where + "/inside"));
        else if (c.outcome != Opened)
            EXPECT_EQ(read_file(where), c.contents) << "kept as it was";
        if (c.lock) {
            ASSERT_TRUE(holder.exec("COMMIT;"));
            ASSERT_TRUE(holder.close());
        }
        if (c.outcome != LeftInPlace) {
            EXPECT_EQ(dbtest::sqlite3_cli(file, "PRAGMA integrity_check;"), "ok");
            EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT COUNT(*) FROM camera_models;"), "224");
        }
    }
    EXPECT_FALSE(fs::exists(file + ".bad.3")) << "nothing else was set aside";
}

// References are enforced on every connection: a deleted parent takes its dependent rows with it or
// leaves none in their reference, and "no camera" or "no node" is NULL, never a row id that does not
// exist.
TEST(Db, ReferencesAreEnforcedAndNoneIsNull)
{
    dbtest::TempDir dir;
    const std::string file = dir.file("refs.sqlite");
    Db db;
    const string_t path = string_make(file.c_str());
    db.open(&path);
    ASSERT_TRUE(db.isOpen());
    {
        SchemaContext context;
        DbConnection& c = context.connection();
        ASSERT_TRUE(c.exec("INSERT INTO camera_presets (name) VALUES ('Studio'), ('Outdoor');"
                           "INSERT INTO camera_preset_settings (preset_id, setting_name, setting_value) VALUES "
                           "(1, 'Aperture', 'f/8'), (1, 'ISO', '100'), (2, 'ISO', '400');"
                           "INSERT INTO nodes (address) VALUES ('10.0.0.2');"
                           "INSERT INTO cameras (camera_model_id, uuid, serial_number, node_id) VALUES (1, 'cam-1', 'S1', 1);"
                           "INSERT INTO photos (uuid, camera_id, node_id) VALUES ('p1', 1, 1);"));
        ASSERT_TRUE(c.exec("DELETE FROM camera_presets WHERE name = 'Studio'; DELETE FROM nodes WHERE id = 1;"));
        {
            dbtest::LogCapture log;
            EXPECT_FALSE(c.exec("INSERT INTO camera_preset_settings (preset_id, setting_name) VALUES (9, 'ISO');"))
                << "a setting of a preset that does not exist is refused";
        }

        // Through the writers: no camera and no node are stored as NULL and read back as none; an id
        // whose row is gone does not cost the photo its row.
        PhotoRecord none, stale;
        none.location = stale.location = PHOTOLOCATION_Camera;
        string_set_cstr(&none.uuid, "p-none");
        string_set_cstr(&stale.uuid, "p-stale");
        stale.camera_id = CameraId(42);
        stale.node_id = NodeId(1);
        {
            DbTransaction tr = context.beginTransaction();
            EXPECT_TRUE(context.insertPhoto(tr, none).isValid());
            EXPECT_TRUE(context.insertPhoto(tr, stale).isValid());
            EXPECT_TRUE(tr.commit());
        }
        for (const char* uuid : {"p-none", "p-stale"}) {
            const string_t key = string_make(uuid);
            const PhotoRecord back = context.findPhotoByUuid(&key);
            EXPECT_TRUE(back.id.isValid()) << uuid;
            EXPECT_FALSE(back.camera_id.isValid()) << uuid;
            EXPECT_FALSE(back.node_id.isValid()) << uuid;
        }
    }
    db.close();
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT group_concat(preset_id || ':' || setting_name) FROM camera_preset_settings;"),
              "2:ISO");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT quote(camera_id) || ',' || quote(node_id) FROM photos ORDER BY id;"),
              "1,NULL\nNULL,NULL\nNULL,NULL");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT quote(node_id) FROM cameras;"), "NULL");
}

// A catalogue written before references were enforced: -1 for "none" and ids of rows deleted since.
// The open turns them into none (or drops the rows the cascade would have dropped), keeps every photo,
// and later writes of those rows succeed.
TEST(Db, OldCatalogueReferencesAreRepairedAtOpen)
{
    dbtest::TempDir dir;
    const std::string file = dir.file("old.sqlite");
    open_and_close(file);
    // The sqlite3 shell leaves foreign keys off, as the earlier program did.
    ASSERT_NE(dbtest::sqlite3_cli(file,
                                  "INSERT INTO cameras (id, camera_model_id, uuid, serial_number, node_id) VALUES "
                                  "(1, 1, 'cam-1', 'S1', -1), (2, 1, 'cam-2', 'S2', 5), (3, -1, 'peer', 'S3', NULL);"
                                  "INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'Left'), (-1, 'ghost');"
                                  "INSERT INTO photos (uuid, camera_id, node_id) VALUES "
                                  "('p1', -1, -1), ('p2', 1, 7), ('p3', 4, NULL);"
                                  "INSERT INTO barcodes (uuid, photo_id, camera_id) VALUES ('b1', 99, -1), ('b2', 2, 1);"
                                  "INSERT INTO camera_preset_settings (preset_id, setting_name) VALUES (4, 'ISO');"
                                  "PRAGMA foreign_key_check;"),
              "")
        << "the fixture names missing rows";

    dbtest::LogCapture log;
    Db db;
    const string_t path = string_make(file.c_str());
    db.open(&path);
    ASSERT_TRUE(db.isOpen());
    EXPECT_TRUE(db.keptAs().empty());
    EXPECT_EQ(log.count("database references repaired: 12 rows named a missing row"), 1u);
    {
        SchemaContext context;
        const string_t key = string_make("p1");
        PhotoRecord p1 = context.findPhotoByUuid(&key);
        ASSERT_TRUE(p1.id.isValid());
        EXPECT_FALSE(p1.camera_id.isValid());
        p1.location = PHOTOLOCATION_LocalDisk;
        DbTransaction tr = context.beginTransaction();
        EXPECT_EQ(context.insertPhoto(tr, p1).id, p1.id.id) << "the repaired row writes again";
        EXPECT_TRUE(tr.commit());
    }
    db.close();
    EXPECT_EQ(dbtest::sqlite3_cli(file, "PRAGMA foreign_key_check;"), "");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT group_concat(uuid || ':' || quote(camera_id) || ':' || quote(node_id) "
                                        "|| ':' || location) FROM photos;"),
              "p1:NULL:NULL:Local Disk,p2:1:NULL:Camera,p3:NULL:NULL:Camera");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT group_concat(uuid || ':' || quote(photo_id) || ':' || quote(camera_id)) "
                                        "FROM barcodes;"),
              "b1:NULL:NULL,b2:2:1");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT group_concat(name) FROM camera_metadata;"), "Left");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT COUNT(*) FROM camera_preset_settings;"), "0");
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT quote(m.make) || ',' || quote(m.model) FROM cameras c "
                                        "JOIN camera_models m ON m.id = c.camera_model_id WHERE c.uuid = 'peer';"),
              "'',''")
        << "a camera without its model is filed under the model of no make and no name";

    // A second open finds nothing to repair.
    dbtest::LogCapture again;
    open_and_close(file);
    EXPECT_EQ(again.count("database references repaired"), 0u);
}

TEST(Db, UnopenableFileLeavesTheDbClosed)
{
    dbtest::TempDir dir;
    dbtest::LogCapture log;
    const std::string file = dir.file("missing/folder/db.sqlite");
    const string_t path = string_make(file.c_str());
    Db db;
    db.open(&path);
    EXPECT_FALSE(db.isOpen());
    EXPECT_EQ(log.count("failed to open database: " + file), 1u);
    EXPECT_EQ(log.count("failed to open sql connection: 14"), 1u);
    EXPECT_EQ(SchemaContext::openCount(), 0u);
}

TEST(Db, DefaultPathIsInTheDataFolder)
{
    context_set_app("Db Test", "1.0", APPFLAG_CurrentFolder);
    String path;
    ASSERT_TRUE(db_default_path(&path));
    EXPECT_EQ(std::string(path.c_str()), std::string(string_cstr(context_data_dir())) + "dbtest_db.sqlite");
}

// --- SQL files beside the executable -----------------------------------------------------------------
// The program's own folder is shared by every test program, so these cases run in a copy of this
// program in a private folder, with the files written beside the copy.

namespace {

// Runs the named disabled case in a copy of this program with the given files beside it; returns the
// child's output, with its exit status in `status`.
std::string run_beside(const dbtest::TempDir& dir, const char* test, const std::vector<std::pair<std::string, std::string>>& files,
                       int* status)
{
    const fs::path exe = dir.path / "db_copy";
    fs::copy_file(fs::read_symlink("/proc/self/exe"), exe, fs::copy_options::overwrite_existing);
    for (const auto& f : files)
        std::ofstream(dir.path / f.first, std::ios::binary) << f.second;
    const std::string command = "QX_DB_TEST_DIR='" + dir.path.string() + "' '" + exe.string() +
                                "' --gtest_also_run_disabled_tests --gtest_filter='DbBeside." + test + "' 2>&1";
    std::string out;
    FILE* pipe = popen(command.c_str(), "r");
    char buffer[4096];
    size_t n;
    while (pipe && (n = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        out.append(buffer, n);
    *status = pipe ? pclose(pipe) : -1;
    return out;
}

std::string child_file(const char* name)
{
    const char* dir = getenv("QX_DB_TEST_DIR");
    return std::string(dir ? dir : ".") + "/" + name;
}

} // namespace

TEST(DbBeside, DISABLED_OverridesAreUsedAndCompared)
{
    dbtest::LogCapture log;
    open_and_close(child_file("child.sqlite"));
    EXPECT_EQ(log.count("using sql from disk: " + child_file("db_schema.sql")), 1u);
    EXPECT_EQ(log.texts(LOGLEVEL_Warning, LOGCATEGORY_App),
              std::vector<std::string>{"db_schema.sql: disk file differs from embedded default"});
    EXPECT_EQ(log.count("using sql from disk: " + child_file("db_data.sql")), 1u);
    EXPECT_EQ(log.count("db_data.sql: disk file matches embedded default"), 1u);
    EXPECT_EQ(dbtest::sqlite3_cli(child_file("child.sqlite"), "SELECT COUNT(*) FROM local_notes;"), "0");
}

TEST(DbBeside, DISABLED_FailingDiffKeepsTheOldVersion)
{
    const std::string file = child_file("v1.sqlite");
    make_v1_file(file);
    for (int start = 0; start < 2; start++) {
        dbtest::LogCapture log;
        Db db;
        const string_t path = string_make(file.c_str());
        db.open(&path);
        EXPECT_FALSE(db.isOpen());
        EXPECT_EQ(log.count("failed to apply schema diff to v2"), 1u);
        SchemaContext(false).close();  // the thread's connection stays open after a failed step
    }
    EXPECT_EQ(dbtest::sqlite3_cli(file, "SELECT MAX(version) FROM schema_version;"), "1");
}

TEST(Db, SqlFilesBesideTheExecutable)
{
    dbtest::TempDir dir;
    int status = 0;
    const std::string schema = builtin_sql("db_schema.sql") + "\nCREATE TABLE IF NOT EXISTS local_notes (id INTEGER);\n";
    std::string out =
        run_beside(dir, "DISABLED_OverridesAreUsedAndCompared",
                   {{"db_schema.sql", schema}, {"db_data.sql", builtin_sql("db_data.sql")}}, &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;

    dbtest::TempDir dir2;
    out = run_beside(dir2, "DISABLED_FailingDiffKeepsTheOldVersion",
                     {{"db_diff_v2.sql", "ALTER TABLE photos ADD COLUMN rating INTEGER NOT NULL DEFAULT 0;\n"
                                         "ALTER TABLE no_such_table ADD COLUMN x;\n"}},
                     &status);
    EXPECT_EQ(status, 0) << out;
    EXPECT_NE(out.find("[  PASSED  ] 1 test"), std::string::npos) << out;
}
