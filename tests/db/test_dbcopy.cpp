// Copying a database another program left: the rows still in its "-wal" file arrive, and a copy that
// fails leaves no file behind.
#include "qx/db/dbcopy.h"

#include "support/dbtest.h"

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;

namespace {

enum SourceKind { Wal, NotADatabase, Missing };

// An earlier program's database with one row committed only to its "-wal" file while the returned
// handle stays open (closing it would move the row into the main file).
sqlite3* make_source(const std::string& path, SourceKind kind)
{
    if (kind == NotADatabase) {
        std::ofstream(path, std::ios::binary) << std::string(4096, 'x');
        return nullptr;
    }
    if (kind == Missing)
        return nullptr;
    sqlite3* db = nullptr;
    EXPECT_EQ(sqlite3_open(path.c_str(), &db), SQLITE_OK);
    EXPECT_EQ(sqlite3_exec(db,
                           "PRAGMA journal_mode=WAL; PRAGMA wal_autocheckpoint=0;"
                           "CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('in the wal');",
                           nullptr, nullptr, nullptr),
              SQLITE_OK);
    return db;
}

}  // namespace

TEST(DbCopy, SnapshotOrNoFile)
{
    struct Case {
        const char* what;
        SourceKind source;
        bool destination_folder_exists;
        bool ok;
    };
    const Case cases[] = {
        {"rows in the -wal arrive", Wal, true, true},
        {"a file that is no database", NotADatabase, true, false},
        {"a missing source", Missing, true, false},
        {"a destination that cannot be written", Wal, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        dbtest::TempDir dir;
        const std::string source = dir.file("earlier.sqlite");
        const fs::path folder = dir.path / (c.destination_folder_exists ? "" : "missing");
        const std::string destination = (folder / "copy.sqlite").string();
        sqlite3* holder = make_source(source, c.source);
        if (c.source == Wal)
            ASSERT_GT(fs::file_size(source + "-wal"), 0u);

        EXPECT_EQ(db_copy_file(destination.c_str(), source.c_str()), c.ok);
        if (holder)
            sqlite3_close(holder);
        if (c.ok)
            EXPECT_EQ(dbtest::sqlite3_cli(destination, "SELECT v FROM t;"), "in the wal");
        else
            EXPECT_FALSE(fs::exists(destination));
        // Only the source's own files are left beside the copy: no temporary file, no journal.
        for (const auto& entry : fs::directory_iterator(dir.path)) {
            const std::string name = entry.path().filename().string();
            EXPECT_TRUE(name.rfind("earlier.sqlite", 0) == 0 || name == "copy.sqlite") << name;
        }
    }
}
