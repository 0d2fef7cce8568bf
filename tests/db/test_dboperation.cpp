// Operations on statements (bind, step, columns, reset) and transactions.
#include "qx/db/dbconnection.h"
#include "qx/db/dboperation.h"
#include "qx/db/dbstatement.h"

#include "support/dbtest.h"

#include <gtest/gtest.h>

#include <limits>

using namespace qx;

namespace {

// Runs statements against an in-memory database holding one table, t, which is created anew for
// every test of the fixture. A test prepares a DbStatement, opens a DbOperation on it for one run
// of binds, steps and column reads, and may pass that operation through a DbTransaction, which
// commits or rolls back. Operations and transactions are counted on the statement and connection,
// so inner blocks end one before the next begins. Statements are locals of the test body and are
// gone before TearDown expects close() to succeed.
class Operations : public ::testing::Test
{
protected:
    void SetUp() override
    {
        ASSERT_TRUE(db.openInMemory());
        ASSERT_TRUE(db.exec("CREATE TABLE t (id INTEGER PRIMARY KEY AUTOINCREMENT, name TEXT UNIQUE, n INTEGER, "
                            "x REAL);"));
    }
    void TearDown() override { EXPECT_TRUE(db.close()); }

    // Steps a statement of its own, so a caller must not have another operation in the middle of
    // stepping, or an assert is reported. COUNT(*) yields one row even for an empty table, so
    // column 0 can be read without checking the step.
    int64_t count()
    {
        DbStatement s(db, "SELECT COUNT(*) FROM t");
        DbOperation op(s);
        op.step();
        return op.columnInt64(0).value;
    }

    DbConnection db;
};

} // namespace

TEST_F(Operations, BindFailureLineAndErrorState)
{
    DbStatement insert(db, "INSERT INTO t (name, n) VALUES (?1, ?2)");
    dbtest::LogCapture log;
    DbOperation op(insert);
    const string_t abc = qx_STRING_LITERAL("abc");
    // The statement has parameters 1 and 2, so 3 gives SQLITE_RANGE, which is 25. The line carries
    // the index, the kind and the value that was being bound.
    EXPECT_FALSE(op.bindString(3, &abc));
    EXPECT_EQ(op.state(), DbOperation::Error);
    EXPECT_EQ(log.texts(LOGLEVEL_Error, LOGCATEGORY_DB),
              std::vector<std::string>{"failed to bind sql parameter 3, str, abc: 25 (-1) - column index out of range"});

    // In Error every further bind and the step do nothing, without another line.
    log.clear();
    EXPECT_FALSE(op.bindInt64(1, 7));
    EXPECT_FALSE(op.step().hasValue);
    EXPECT_FALSE(op.execute());
    EXPECT_TRUE(log.lines().empty());
    EXPECT_EQ(count(), 0);
}

TEST_F(Operations, BindersAndTheirFailureTexts)
{
    // SQLite numbers parameters from 1, so with this single parameter index 1 binds and index 0
    // fails for every binder.
    DbStatement one(db, "SELECT ?1");
    const string_t s = qx_STRING_LITERAL("x");
    struct Case {
        std::function<bool(DbOperation&, int32_t)> bind;
        // Start of the expected line, up to the error code. The integer binders share the int64
        // wording whatever their width, and float shares double, printed with six decimals.
        const char* line;
    } cases[] = {
        {[](DbOperation& o, int32_t i) { return o.bindBool(i, true); }, "failed to bind sql parameter 0, bool, 1"},
        {[](DbOperation& o, int32_t i) { return o.bindInt32(i, -5); }, "failed to bind sql parameter 0, int64, -5"},
        {[](DbOperation& o, int32_t i) { return o.bindUInt32(i, 7u); }, "failed to bind sql parameter 0, int64, 7"},
        {[](DbOperation& o, int32_t i) { return o.bindInt64(i, -9000000000LL); },
         "failed to bind sql parameter 0, int64, -9000000000"},
        {[](DbOperation& o, int32_t i) { return o.bindUInt64(i, 9000000000ULL); },
         "failed to bind sql parameter 0, int64, 9000000000"},
        {[](DbOperation& o, int32_t i) { return o.bindFloat(i, 0.5f); }, "failed to bind sql parameter 0, double, 0.500000"},
        {[](DbOperation& o, int32_t i) { return o.bindDouble(i, 2.25); }, "failed to bind sql parameter 0, double, 2.250000"},
        {[&](DbOperation& o, int32_t i) { return o.bindString(i, &s); }, "failed to bind sql parameter 0, str, x"},
    };
    for (const Case& c : cases) {
        dbtest::LogCapture log;
        {
            // Must be destroyed before op is made below, since two live operations on one
            // statement are reported. It also shows that the bind works with a valid index and
            // logs no error.
            DbOperation good(one);
            EXPECT_TRUE(c.bind(good, 1)) << c.line;
        }
        DbOperation op(one);
        EXPECT_FALSE(c.bind(op, 0)) << c.line;
        EXPECT_EQ(log.texts(LOGLEVEL_Error, LOGCATEGORY_DB),
                  std::vector<std::string>{std::string(c.line) + ": 25 (-1) - column index out of range"});
    }
}

TEST_F(Operations, ColumnsByTypeRangeAndNull)
{
    DbStatement s(db, "SELECT 1, -2, 4000000000, -5000000000, 0.25, 'txt', NULL, 3000000000");
    DbOperation op(s);
    const Result<DbOperation::State> r = op.step();
    ASSERT_TRUE(r.hasValue);
    EXPECT_EQ(r.value, DbOperation::Row);
    EXPECT_EQ(op.columnCount, 8);
    EXPECT_EQ(op.columnBool(0).value, true);
    EXPECT_EQ(op.columnInt32(1).value, -2);
    // Above the int32 maximum of 2147483647 but within uint32, so it is read without loss.
    EXPECT_EQ(op.columnUInt32(2).value, 4000000000u);
    EXPECT_EQ(op.columnInt64(3).value, -5000000000LL);
    EXPECT_EQ(op.columnUInt64(2).value, 4000000000ull);
    EXPECT_FLOAT_EQ(op.columnFloat(4).value, 0.25f);
    EXPECT_DOUBLE_EQ(op.columnDouble(4).value, 0.25);
    EXPECT_STREQ(op.columnString(5).value.c_str(), "txt");

    // NULL reads as a present 0 or empty text; only a column outside the row is absent.
    const Result<String> nullText = op.columnString(6);
    EXPECT_TRUE(nullText.hasValue);
    EXPECT_TRUE(nullText.value.isEmpty());
    EXPECT_TRUE(op.columnInt64(6).hasValue);
    EXPECT_EQ(op.columnInt64(6).value, 0);
    EXPECT_FALSE(op.columnInt64(-1).hasValue);
    // The row has columns 0 to 7, so 8 is the first index past its end.
    EXPECT_FALSE(op.columnString(8).hasValue);

    dbtest::LogCapture log;
    // 3000000000 - 4294967296 = -1294967296: the value is wrapped and still returned, with one
    // assert as the report.
    EXPECT_EQ(op.columnInt32(7).value, int32_t(uint32_t(3000000000u)));  // low 32 bits, reported
    EXPECT_EQ(log.asserts().size(), 1u);
    EXPECT_EQ(op.step().value, DbOperation::Done);
    // sqlite3_step called again after the end would restart the query, so the operation has to
    // remember that it is done.
    EXPECT_EQ(op.step().value, DbOperation::Done);  // finished: never runs again
    EXPECT_EQ(op.columnCount, 0);
}

TEST_F(Operations, LastRowIdComesFromReturningOfWritesOnly)
{
    ASSERT_TRUE(db.exec("INSERT INTO t (name) VALUES ('a'), ('b');"));
    DbStatement insert(db, "INSERT INTO t (name) VALUES (?1) RETURNING id");
    {
        DbOperation op(insert);
        const string_t c = qx_STRING_LITERAL("c");
        op.bindString(1, &c);
        EXPECT_TRUE(op.execute());
        // 'a' and 'b' took ids 1 and 2, so the row for 'c' gets 3, delivered by the RETURNING
        // clause.
        EXPECT_EQ(op.lastRowId(), 3);
    }
    DbStatement select(db, "SELECT id FROM t WHERE id = 2");
    DbOperation read(select);
    EXPECT_TRUE(read.execute());
    // The query does return an id of 2, but a read-only statement leaves lastRowId() at -1.
    EXPECT_EQ(read.lastRowId(), -1);
}

TEST_F(Operations, UniqueViolationFailsTheTransactionAndRollsBack)
{
    ASSERT_TRUE(db.exec("INSERT INTO t (name) VALUES ('taken');"));
    DbStatement insert(db, "INSERT INTO t (name) VALUES (?1) RETURNING id");
    DbStatement other(db, "INSERT INTO t (name) VALUES ('later')");
    dbtest::LogCapture log;
    {
        DbTransaction tr(db);
        EXPECT_EQ(tr.state(), DbTransaction::Active);
        const string_t fresh = qx_STRING_LITERAL("fresh"), taken = qx_STRING_LITERAL("taken");
        {
            // Ends before clash is built, because both use the same insert statement.
            DbOperation op(insert);
            op.bindString(1, &fresh);
            EXPECT_TRUE(tr.execute(op));
        }
        DbOperation clash(insert);
        clash.bindString(1, &taken);
        EXPECT_FALSE(tr.execute(clash));
        EXPECT_EQ(tr.state(), DbTransaction::Failed);
        {
            DbOperation skipped(other);
            EXPECT_FALSE(tr.execute(skipped));
            EXPECT_EQ(skipped.state(), DbOperation::Bind);  // never run
        }
        // After a failure, commit() rolls back, returns false and leaves the transaction in None.
        EXPECT_FALSE(tr.commit());
        EXPECT_EQ(tr.state(), DbTransaction::None);
    }
    const std::vector<std::string> errors = log.texts(LOGLEVEL_Error, LOGCATEGORY_DB);
    ASSERT_EQ(errors.size(), 3u);
    // 2067 is SQLITE_CONSTRAINT_UNIQUE, that is 19 + 8 * 256. The SQL is logged with the bound
    // value in place of ?1.
    EXPECT_EQ(errors[0], "failed to step sql statement: 2067 (-1) - constraint failed\n"
                         "INSERT INTO t (name) VALUES ('taken') RETURNING id");
    // sqlite3_reset returns the error of the preceding step again, hence the same code. This line
    // comes before the rollback line while clash is still alive, so the reset is done at the
    // failure and not left to the destructor.
    EXPECT_EQ(errors[1], "failed to reset sql statement: 2067 (-1) - constraint failed");
    EXPECT_EQ(errors[2], "sql transaction failed, rolling back");
    EXPECT_TRUE(log.asserts().empty());
    EXPECT_EQ(count(), 1);  // only the row from before the transaction
}

TEST_F(Operations, FailedStepLeavesTheConnectionFreeForTheNextQuery)
{
    ASSERT_TRUE(db.exec("INSERT INTO t (name) VALUES ('taken');"));
    DbStatement insert(db, "INSERT INTO t (name) VALUES ('taken')");
    dbtest::LogCapture log;
    DbOperation clash(insert);
    EXPECT_FALSE(clash.execute());
    // The failed step has already given back its place in the connection's count; otherwise the
    // query in count() would be reported as nested stepping.
    EXPECT_EQ(db.m_numOps, 0u);
    EXPECT_EQ(count(), 1);  // a second query while the failed operation still lives
    EXPECT_TRUE(log.asserts().empty());
}

TEST_F(Operations, TransactionsCommitOrRollBackOnDestruction)
{
    DbStatement insert(db, "INSERT INTO t (name) VALUES (?1)");
    const string_t a = qx_STRING_LITERAL("a"), b = qx_STRING_LITERAL("b");
    {
        // Declared before op, so at the end of the block the operation is destroyed first and the
        // rollback comes after it.
        DbTransaction tr = db.beginTransaction();
        DbOperation op(insert);
        op.bindString(1, &a);
        EXPECT_TRUE(tr.execute(op));
    }  // never committed
    EXPECT_EQ(count(), 0);
    {
        DbTransaction tr(db);
        DbOperation op(insert);
        op.bindString(1, &b);
        EXPECT_TRUE(tr.execute(op));
        EXPECT_TRUE(tr.commit());
        EXPECT_FALSE(tr.commit());  // None: nothing to commit
    }
    EXPECT_EQ(count(), 1);
    // Both transactions, the one rolled back by its destructor and the committed one, have left
    // the count.
    EXPECT_EQ(db.m_numTrs, 0u);
}

TEST_F(Operations, OneOperationPerStatementAndOneSteppingPerConnection)
{
    ASSERT_TRUE(db.exec("INSERT INTO t (name) VALUES ('a'), ('b');"));
    DbStatement s1(db, "SELECT id FROM t");
    DbStatement s2(db, "SELECT name FROM t");
    dbtest::LogCapture log;
    {
        DbOperation first(s1);
        DbOperation second(s1);
        // Looks at the first assert alone, which names the count that the second operation found
        // above zero.
        EXPECT_EQ(log.asserts().front(), "statement.m_numOps == 0U");
    }
    log.clear();
    {
        DbOperation a(s1);
        DbOperation b(s2);
        // The table has two rows, so a is still in the middle of its query when b steps.
        EXPECT_EQ(a.step().value, DbOperation::Row);
        EXPECT_EQ(b.step().value, DbOperation::Row);  // nested stepping: reported, still runs
        EXPECT_EQ(log.asserts(), std::vector<std::string>{"m_connection->m_numOps == 0U"});
    }
    log.clear();
    {
        DbTransaction one(db);
        DbTransaction two(db);
        EXPECT_NE(log.asserts().size(), 0u);
        // As above, the first assert names the rule broken by the second transaction; more than
        // one may be logged.
        EXPECT_EQ(log.asserts().front(), "connection.m_numTrs == 0U");
    }
}

TEST(OperationsUnprepared, FailedPrepareYieldsAnOperationInError)
{
    DbConnection db;
    ASSERT_TRUE(db.openInMemory());
    DbStatement broken(db, "SELEC 1");
    // Declared after the failed prepare, whose own error line is therefore not captured; what
    // follows must add none.
    dbtest::LogCapture log;
    {
        DbOperation op(broken);
        // The operation takes over the failure when it is constructed, so binds and steps are
        // refused without a call site having to check the prepare.
        EXPECT_EQ(op.state(), DbOperation::Error);
        EXPECT_FALSE(op.bindInt32(1, 1));
        EXPECT_FALSE(op.step().hasValue);
        EXPECT_FALSE(op.execute());
    }
    EXPECT_TRUE(log.lines().empty());
    // A statement that failed to prepare does not hold the connection, so close() succeeds while
    // broken still exists.
    EXPECT_TRUE(db.close());
}
