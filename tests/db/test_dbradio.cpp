// The change bus: update hook to station to radio, runs of equal table and operation, audience rules.
#include "qx/core/enums.h"
#include "qx/db/dbconnection.h"
#include "qx/db/dbradio.h"

#include "support/dbtest.h"

#include <sqlite3.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

using namespace qx;

namespace {

// Records every call as "<I|U|D><table>:<ids>" and can run an action during a call.
class Recorder : public DbListener
{
public:
    // One string is added for each handler call, so the vector shows delivery order as well as
    // grouping: "I10:5,6,7" is a single insert call for table 10 with three ids, not three calls.
    std::vector<std::string> calls;
    // Runs inside the handler, after the call has been recorded, so a listener that removes itself
    // here still shows the call that triggered it. It stays set and runs again on every later
    // call.
    std::function<void()> onCall;

    void handleInserted(uint32_t t, const std::vector<int64_t>& ids) override { record('I', t, ids); }
    void handleUpdated(uint32_t t, const std::vector<int64_t>& ids) override { record('U', t, ids); }
    void handleDeleted(uint32_t t, const std::vector<int64_t>& ids) override { record('D', t, ids); }

private:
    // The comma goes before every id but the first, so ids 5 and 8 of table 10 deleted together
    // give "D10:5,8".
    void record(char op, uint32_t table, const std::vector<int64_t>& ids)
    {
        std::string s = std::string(1, op) + std::to_string(table) + ":";
        for (size_t i = 0; i < ids.size(); i++)
            s += (i ? "," : "") + std::to_string(ids[i]);
        calls.push_back(s);
        if (onCall)
            onCall();
    }
};

// The position of a name is the table id it is registered under, so the order has to agree with
// the DBTABLE_ constants: barcodes is 0, cameras 8, nodes 9, photos 10. A name put in the middle
// shifts all ids after it, and the loop bound in SetUp has to follow the length.
const char* const kTables[] = {"barcodes", "camera_group_memberships", "camera_groups", "camera_metadata",
                               "camera_models", "camera_preset_settings", "camera_presets", "camera_properties",
                               "cameras", "nodes", "photos"};

// An attached radio with every table name registered, and a connection whose hook feeds the station.
class ChangeBus : public ::testing::Test
{
protected:
    // The station is shared by the whole process and forgets its names when the last radio
    // detaches, so the names are registered again for each test.
    void SetUp() override
    {
        radio.attach();
        for (uint32_t t = 0; t < 11; t++) {
            const string_t name = string_make(kTables[t]);
            radio.registerTable(t, &name);
        }
        // A failed ASSERT here ends SetUp and makes gtest skip the test body, but TearDown still
        // runs.
        ASSERT_TRUE(db.openInMemory());
        // The table schema_version is deliberately missing from kTables, which gives the tests a
        // table whose changes have no id.
        ASSERT_TRUE(db.exec("CREATE TABLE photos (id INTEGER PRIMARY KEY, v INTEGER);"
                            "CREATE TABLE nodes (id INTEGER PRIMARY KEY, v INTEGER);"
                            "CREATE TABLE barcodes (id INTEGER PRIMARY KEY, v INTEGER);"
                            "CREATE TABLE schema_version (version INTEGER PRIMARY KEY);"));
    }
    // The connection is closed while the radio is still attached. The detach is then normally the
    // last one, which leaves the station without names for the next test.
    void TearDown() override
    {
        db.close();
        radio.detach();
    }

    DbRadio radio;
    DbConnection db;
};

} // namespace

TEST_F(ChangeBus, DeliversRunsOfEqualTableAndOperationInOrder)
{
    Recorder listener;
    radio.addListener(&listener, DBTABLE_photos);
    // Three rows of one statement form the first run. The update ends it, so row 8 starts a second
    // insert run instead of joining 5, 6 and 7, and the delete gives the fourth. The
    // schema_version row has no registered id and adds no call.
    ASSERT_TRUE(db.exec("INSERT INTO photos (id) VALUES (5), (6), (7);"
                        "UPDATE photos SET v = 1 WHERE id = 6;"
                        "INSERT INTO photos (id) VALUES (8);"
                        "DELETE FROM photos WHERE id IN (5, 8);"
                        "INSERT INTO schema_version (version) VALUES (2);"));
    EXPECT_TRUE(listener.calls.empty());  // nothing is delivered before the radio's thread dispatches
    radio.dispatch();
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"I10:5,6,7", "U10:6", "I10:8", "D10:5,8"}));
    // The first dispatch emptied the queue, so a second one must not deliver the same changes
    // again.
    radio.dispatch();
    EXPECT_EQ(listener.calls.size(), 4u);
    radio.removeListener(&listener);
}

TEST_F(ChangeBus, ChangesOnAnotherThreadsConnectionReachThisRadio)
{
    Recorder listener;
    radio.addListener(&listener, DBTABLE_nodes);
    dbtest::TempDir dir;
    const std::string file = dir.file("bus.sqlite");
    // The other connection has its own file and thread and shares only the station with this
    // radio. An ASSERT inside the lambda leaves just the lambda, and the join makes sure that all
    // changes are queued before the dispatch below.
    std::thread([&] {
        DbConnection other;
        const string_t path = string_make(file.c_str());
        ASSERT_TRUE(other.open(&path));
        EXPECT_TRUE(other.exec("CREATE TABLE nodes (id INTEGER PRIMARY KEY);"
                               "INSERT INTO nodes DEFAULT VALUES; INSERT INTO nodes DEFAULT VALUES;"));
        other.close();
    }).join();
    radio.dispatch();
    // The two INSERT statements arrive as one call, because runs are formed by table and operation
    // and not by statement.
    EXPECT_EQ(listener.calls, (std::vector<std::string>{"I9:1,2"}));
    radio.removeListener(&listener);
}

TEST_F(ChangeBus, AudienceCoversTablesUpToTheHighestListenedId)
{
    // Listening to cameras (8) makes the audience 9 lists long: photos (10) and nodes (9) are not
    // queued, barcodes (0) is queued and reaches nobody.
    Recorder listener;
    radio.addListener(&listener, DBTABLE_cameras);
    ASSERT_TRUE(db.exec("INSERT INTO photos (id) VALUES (1); INSERT INTO nodes (id) VALUES (1);"));
    EXPECT_EQ(radio.pendingCount(), 0u);
    ASSERT_TRUE(db.exec("INSERT INTO barcodes (id) VALUES (1);"));
    EXPECT_EQ(radio.pendingCount(), 1u);
    // Dispatch takes the queued barcode change out even though no listener wants it; otherwise
    // such entries would pile up.
    radio.dispatch();
    EXPECT_TRUE(listener.calls.empty());
    EXPECT_EQ(radio.pendingCount(), 0u);
    radio.removeListener(&listener);

    // A radio without listeners (every worker's) queues nothing at all.
    DbRadio worker;
    worker.attach();
    ASSERT_TRUE(db.exec("INSERT INTO barcodes (id) VALUES (2);"));
    EXPECT_EQ(worker.pendingCount(), 0u);
    // The fixture's radio is still attached, so this is not the last detach and the registered
    // names stay.
    worker.detach();
}

TEST_F(ChangeBus, ListenersMayRemoveThemselvesOrOthersDuringDispatch)
{
    Recorder first, second, third;
    // The order of adding matters: second has to be called before third for its removal of third
    // to take effect in the very first run.
    for (Recorder* l : {&first, &second, &third})
        radio.addListener(l, DBTABLE_photos);
    first.onCall = [&] { radio.removeListener(&first); };
    second.onCall = [&] { radio.removeListener(&third); };  // third must not be called after this
    // This makes two runs. In the insert run first records and leaves, second records and removes
    // third, and third is skipped. The update run reaches only second, whose action then removes
    // third once more; removing a listener that is already gone must not raise an assert.
    ASSERT_TRUE(db.exec("INSERT INTO photos (id) VALUES (1); UPDATE photos SET v = 2 WHERE id = 1;"));
    dbtest::LogCapture log;
    radio.dispatch();
    EXPECT_EQ(first.calls, (std::vector<std::string>{"I10:1"}));
    EXPECT_EQ(second.calls, (std::vector<std::string>{"I10:1", "U10:1"}));
    EXPECT_TRUE(third.calls.empty());
    EXPECT_EQ(first.radio(), nullptr);
    EXPECT_EQ(third.radio(), nullptr);
    EXPECT_TRUE(log.asserts().empty());
    radio.removeListener(&second);
}

TEST_F(ChangeBus, TableRegistrationAndDetachOfTheLastRadio)
{
    dbtest::LogCapture log;
    const string_t photos = string_make("photos");
    radio.registerTable(DBTABLE_photos, &photos);  // the same id again: accepted
    EXPECT_TRUE(log.asserts().empty());
    radio.registerTable(DBTABLE_nodes, &photos);  // another id: reported, the later id wins
    ASSERT_EQ(log.asserts().size(), 1u);
    // The log holds the text of the failed condition, so renaming the names used in that condition
    // breaks this check.
    EXPECT_NE(log.asserts()[0].find("m_tableIds.find(string_cstr(tableName))"), std::string::npos);
    EXPECT_EQ(DbStation::instance().tableIdOf(&photos).value, uint32_t(DBTABLE_nodes));
    radio.registerTable(DBTABLE_photos, &photos);

    // The last radio leaving clears the names; changes before the next registration are dropped.
    Recorder listener;
    radio.addListener(&listener, DBTABLE_photos);
    radio.removeListener(&listener);
    radio.detach();
    EXPECT_EQ(DbStation::instance().radioCount(), 0u);
    EXPECT_FALSE(DbStation::instance().tableIdOf(&photos).hasValue);
    radio.attach();
    radio.addListener(&listener, DBTABLE_photos);
    // The open connection still reports its changes, but "photos" has no id after the names were
    // cleared, so even a table with a listener queues nothing.
    ASSERT_TRUE(db.exec("INSERT INTO photos (id) VALUES (3);"));
    EXPECT_EQ(radio.pendingCount(), 0u);
    radio.removeListener(&listener);
}

TEST(ChangeBusLifetime, ListenerAndRadioDestroyedInEitherOrder)
{
    dbtest::LogCapture log;
    {
        // This radio is never attached. Adding listeners works all the same, and the detach below
        // must not raise an assert.
        DbRadio radio;
        {
            Recorder listener;
            radio.addListener(&listener, DBTABLE_photos);
            radio.addListener(&listener, DBTABLE_cameras);
            EXPECT_EQ(listener.radio(), &radio);
        }  // removes itself from both lists
        radio.detach();
        EXPECT_TRUE(log.asserts().empty());
    }

    // Declared outside the block so that it outlives the radio, the reverse of the case above.
    Recorder survivor;
    {
        DbRadio radio;
        radio.addListener(&survivor, DBTABLE_nodes);
    }  // reports the listener left behind and lets go of it
    ASSERT_EQ(log.asserts().size(), 1u);
    EXPECT_EQ(log.asserts()[0], "list.listeners.empty()");
    EXPECT_EQ(survivor.radio(), nullptr);

    // A listener serves one radio.
    DbRadio a, b;
    a.addListener(&survivor, DBTABLE_nodes);
    // The listener already belongs to a, so with b as the new radio all three parts of the
    // condition are false and the assert is logged.
    b.addListener(&survivor, DBTABLE_nodes);
    EXPECT_EQ(log.asserts().back(), "m_radio == nullptr || m_radio == radio || radio == nullptr");
    // Both radios are destroyed before survivor, and a radio that still lists a listener at that
    // point reports it, so it is taken out of both first.
    a.removeListener(&survivor);
    b.removeListener(&survivor);
}
