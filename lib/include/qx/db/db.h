// The application database as a whole: the one SQLite file, created or brought up to date from the SQL
// texts built into the program (a file of the same name beside the executable takes a text's place),
// filled with the reference data, and opened on the main thread at start.
//
// Schema versions: 1 is the layout without photos.rating, 2 (current) adds it. A new file is created
// directly at version 2; a file at version 0 or 1 runs the v2 diff in one transaction, and a failed
// migration leaves the version as it was so that the next start tries again.
#pragma once

#include "qx/core/string.h"
#include "qx/db/dbconnection.h"
#include "qx/db/dbstatement.h"
#include "qx/db/recordid.h"

#include <cstdint>
#include <string>

// The default database file: "<app id>_db.sqlite" in the data folder of the core context.
bool db_default_path(string_t* out);

namespace qx {

class Db
{
public:
    Db();
    Db(const Db&) = delete;
    Db& operator=(const Db&) = delete;
    virtual ~Db();

    // Opens the calling thread's connection on the file (making the path the process's database path),
    // applies the schema and the reference data and prepares the Db's own statement. No result:
    // success is isOpen() and the log line. A file SQLite finds damaged (its integrity check names a
    // problem, a page is corrupt, or it is no database) is renamed to "<file>.bad" (or the first free
    // "<file>.bad.<n>") with its write-ahead log, and a new file is made in its place; keptAs() then
    // names where the old one went. A file that cannot be opened or read (locked by another program past
    // the busy timeout, an I/O error), or a whole file that does not take the schema, stays as it is and
    // the Db stays closed: nothing is set aside for a fault that is not the file's.
    void open(const string_t* path);
    // Releases the statement and closes the calling thread's connection; nothing when not open.
    void close();
    bool isOpen() const { return m_open; }
    // Where the last open set a damaged file aside; empty when it did not.
    const std::string& keptAs() const { return m_keptAs; }

    // The newest photo of a camera; -1 for an invalid camera, no photo or an error. Runs on the thread
    // that opened the Db.
    PhotoId findLastPhotoIdByCameraId(CameraId cameraId);

    // The steps of open, on the opening thread's connection.
    static bool applySchema(DbConnection& connection);
    static bool applyData(DbConnection& connection);
    // Makes every reference name an existing row: a missing one becomes NULL (none), or its row is
    // deleted when the column cannot be none. Run at every open, after the schema; false (logged) leaves
    // the file as it was.
    static bool repairReferences(DbConnection& connection);
    static int64_t schemaVersion(DbConnection& connection);
    static bool tableExists(DbConnection& connection, const char* name);
    static bool setSchemaVersion(DbConnection& connection, int64_t version);
    static bool columnExists(DbConnection& connection, const char* table, const char* column);
    // The text of one SQL file: the file beside the executable when it can be read, else the built-in.
    static void loadSql(const char* fileName, String* out);
    static void logSupportedCameraModels(DbConnection& connection);
    enum class FileCheck {
        Intact,      // the page check passed
        Damaged,     // SQLite's verdict: a problem named, a corrupt page, or no database at all
        Unreadable,  // the check could not run: busy, locked, an I/O error
    };
    // SQLite's page check on the open connection.
    static FileCheck checkFile(DbConnection& connection);
    // Renames the file (and its -wal, -shm and -journal) to the first free "<file>.bad[.<n>]".
    static bool setAside(const string_t* path, String* kept);

private:
    // damaged: SQLite found the file damaged (not: it could not be opened or read, or the schema failed).
    bool openFile(const string_t* path, bool* damaged);

    bool m_open;
    std::string m_keptAs;
    DbStatement m_lastPhotoByCamera;
};

} // namespace qx
