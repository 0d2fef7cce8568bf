// Connections, statements and the error line.
#include "qx/db/dbconnection.h"
#include "qx/db/dbstatement.h"

#include "support/dbtest.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

using namespace qx;

// Drives a real SQLite connection and compares results, state and logged text word for word. A
// connection is opened on a path or in memory, statements are prepared against it, and close
// succeeds once the prepared ones are released; a refused close leaves the connection open for
// another try. LogCapture collects what is logged while it lives, so the place where it is
// declared or cleared decides which calls its expectations cover.
TEST(DbConnection, EmptyPathFailsSilentlyButHoldsTheLibraryUntilClosed)
{
    dbtest::LogCapture log;
    const uint32_t before = sqlite_library_ref_count();
    DbConnection db;
    const string_t empty = qx_STRING_LITERAL("");
    EXPECT_FALSE(db.open(&empty));
    EXPECT_FALSE(db.isOpen());
    EXPECT_TRUE(log.lines().empty());
    // The failed open has still taken a library reference, so close() is needed even though
    // isOpen() is false.
    EXPECT_EQ(sqlite_library_ref_count(), before + 1);
    EXPECT_TRUE(db.close());
    EXPECT_EQ(sqlite_library_ref_count(), before);
    EXPECT_TRUE(db.close());  // closing a closed connection is harmless
}

TEST(DbConnection, OpensAFileInWalModeAndLogsIt)
{
    dbtest::TempDir dir;
    dbtest::LogCapture log;
    const std::string file = dir.file("a.sqlite");
    const string_t path = string_make(file.c_str());
    DbConnection db;
    ASSERT_TRUE(db.open(&path));
    EXPECT_EQ(log.texts(LOGLEVEL_Info, LOGCATEGORY_DB), std::vector<std::string>{"opened db: " + file});

    DbStatement mode(db, "PRAGMA journal_mode;");
    ASSERT_TRUE(mode.isPrepared());
    ASSERT_EQ(sqlite3_step(mode.handle), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(mode.handle, 0)), "wal");
    // Still standing on its row, and db.close() below would refuse while it is prepared.
    mode.release();
    DbStatement reader(db, "SELECT 1");
    // Prepared but not stepped: readOnly is known from preparing alone, and table t is not
    // created.
    DbStatement writer(db, "CREATE TABLE t (a)");
    EXPECT_TRUE(reader.readOnly);
    EXPECT_FALSE(writer.readOnly);
    reader.release();
    writer.release();

    // A second open while open is a caller's fault: reported, and the open handle is kept.
    sqlite3* handle = db.handle();
    EXPECT_FALSE(db.open(&path));
    EXPECT_EQ(log.asserts(), std::vector<std::string>{"m_sqldb == nullptr"});
    EXPECT_EQ(db.handle(), handle);
    EXPECT_TRUE(db.close());
}

TEST(DbConnection, ErrorLinesOfPrepareAndExec)
{
    DbConnection db;
    ASSERT_TRUE(db.openInMemory());
    dbtest::LogCapture log;

    DbStatement bad(db, "SELECT 1 +* 2");
    EXPECT_FALSE(bad.isPrepared());
    EXPECT_STREQ(bad.sql.c_str(), "SELECT 1 +* 2");
    // 1 is SQLITE_ERROR and 10 the byte offset of the token at fault: counted from 0, the '*' sits
    // at 10.
    EXPECT_EQ(log.texts(LOGLEVEL_Error, LOGCATEGORY_DB),
              std::vector<std::string>{"failed to prepare sql statement: 1 (10) - SQL logic error\nSELECT 1 +* 2"});
    log.clear();
    DbStatement incomplete(db, "SELECT * FROM");  // no position to point at
    EXPECT_EQ(log.texts(LOGLEVEL_Error, LOGCATEGORY_DB),
              std::vector<std::string>{"failed to prepare sql statement: 1 (-1) - SQL logic error\nSELECT * FROM"});

    log.clear();
    EXPECT_FALSE(db.exec("CREATE TABLE t (a); CREATE TABLE t (a);"));
    // The first CREATE succeeds in the empty database, so the second one fails. The 13 counts from
    // the start of that second statement; in the whole text its t is byte 33. The SQL logged is
    // nevertheless the whole text.
    EXPECT_EQ(log.texts(LOGLEVEL_Error, LOGCATEGORY_DB),
              std::vector<std::string>{"failed to execute sql statement: 1 (13) - SQL logic error\n"
                                       "CREATE TABLE t (a); CREATE TABLE t (a);"});

    // One statement object holds one SQL statement: the first prepares, the rest is reported.
    log.clear();
    DbStatement two(db, "SELECT 1; SELECT 2;");
    EXPECT_TRUE(two.isPrepared());
    EXPECT_EQ(log.asserts(),
              std::vector<std::string>{"ok == false || string_contains(string_make(tail), is_sqlcode) == false"});
    log.clear();
    // Here the text left after the first statement is just blanks and a newline, which does not
    // count as SQL code.
    DbStatement trailing(db, "SELECT 1;  \n");
    EXPECT_TRUE(trailing.isPrepared());
    EXPECT_TRUE(log.asserts().empty());

    EXPECT_TRUE(two.release());
    EXPECT_TRUE(trailing.release());
    EXPECT_TRUE(db.close());
}

TEST(DbConnection, CloseRefusesWhileStatementsArePrepared)
{
    DbConnection db;
    ASSERT_TRUE(db.openInMemory());
    DbStatement kept(db, "SELECT 42");
    ASSERT_TRUE(kept.isPrepared());
    dbtest::LogCapture log;
    EXPECT_FALSE(db.close());
    // The SQL of the statement still prepared is logged before the failure itself, whose 5 is
    // SQLITE_BUSY.
    EXPECT_EQ(log.texts(LOGLEVEL_Error, LOGCATEGORY_DB),
              (std::vector<std::string>{"leaked statement:\nSELECT 42",
                                        "failed to close sql connection: 5 (-1) - database is locked"}));
    EXPECT_TRUE(db.isOpen());
    // The refused close gives up neither the handle nor the library reference, so the second
    // close() can finish the job.
    EXPECT_TRUE(db.m_hasRef);
    EXPECT_TRUE(kept.release());
    EXPECT_FALSE(kept.isPrepared());
    EXPECT_TRUE(kept.sql.isEmpty());
    EXPECT_TRUE(db.close());
    EXPECT_FALSE(db.m_hasRef);
}

TEST(DbConnection, AttachQuotesTheFileAndAcceptsOnlyAPlainAlias)
{
    dbtest::TempDir dir;
    DbConnection db;
    const std::string main = dir.file("main.sqlite");
    const string_t mainPath = string_make(main.c_str());
    ASSERT_TRUE(db.open(&mainPath));

    // A file name with a quote and SQL in it is only ever a file name.
    const std::string odd = dir.file("it's; DROP TABLE x.sqlite");
    const string_t path = string_make(odd.c_str());
    const string_t alias = qx_STRING_LITERAL("other_1");
    ASSERT_TRUE(db.attach(&path, &alias));
    EXPECT_TRUE(db.exec("CREATE TABLE other_1.t (a);"));
    EXPECT_TRUE(std::filesystem::exists(odd));

    dbtest::LogCapture log;
    // The path was attached successfully above, so the alias decides the refusal: empty, a leading
    // digit, a space, a semicolon, dashes and quotes.
    for (const char* bad : {"", "1abc", "a b", "x; DROP TABLE t", "main--", "\"q\""}) {
        const string_t a = string_make(bad);
        EXPECT_FALSE(db.attach(&path, &a)) << bad;
    }
    EXPECT_EQ(log.count("invalid database alias"), 6u);
    EXPECT_TRUE(db.close());
}
