// The filter models over a seeded catalogue: which rows each setting lets through, read as record ids
// of the shared models that the GUI application makes, and how the filters follow database changes.
#include "support/modeltest.h"

#include "app/gui/gui_models.h"
#include "app/gui/model/model_barcodefilter.h"
#include "app/gui/model/model_camerafilter.h"
#include "app/gui/model/model_nodefilter.h"
#include "app/gui/model/model_photofilter.h"

#include <QRegularExpression>
#include <QSortFilterProxyModel>

#include <sqlite3.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using Ids = std::set<int64_t>;

class FiltersTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        ASSERT_TRUE(m_app->createModels());
    }
    // The record ids a filter lets through.
    template <typename Id>
    static Ids shown(const QAbstractItemModel& model)
    {
        Ids ids;
        for (int row = 0; row < model.rowCount(); row++)
            ids.insert(qx::recordIdFromIndex<Id>(model.index(row, 0)).id);
        return ids;
    }
    template <typename Id>
    static std::vector<int64_t> order(const QAbstractItemModel& model)
    {
        std::vector<int64_t> ids;
        for (int row = 0; row < model.rowCount(); row++)
            ids.push_back(qx::recordIdFromIndex<Id>(model.index(row, 0)).id);
        return ids;
    }
};

// How often the prepared statements of the main thread's catalogue connection have run, those whose
// text contains `part` (every statement for an empty text).
int statementRuns(const std::string& part = "")
{
    sqlite3* db = qx::SchemaContext().connection().handle();
    int runs = 0;
    for (sqlite3_stmt* s = sqlite3_next_stmt(db, nullptr); s != nullptr; s = sqlite3_next_stmt(db, s))
        if (std::string(sqlite3_sql(s)).find(part) != std::string::npos)
            runs += sqlite3_stmt_status(s, SQLITE_STMTSTATUS_RUN, 0);
    return runs;
}

// ---- cameras ---------------------------------------------------------------------------------------

TEST_F(FiltersTest, CamerasByStatusGroupAndNode)
{
    sql("INSERT INTO nodes (id, address, name) VALUES (100, 'addr-100', 'Studio'), (101, 'addr-101', 'studio')");
    sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
    sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status, node_id) VALUES"
        " (1, 1000, 'S1', 'u1', 'Ready', 100), (2, 1000, 'S2', 'u2', 'Absent', 100), (3, 1000, 'S3', 'u3', 'Busy', 101),"
        " (4, 1000, 'S4', 'u4', NULL, NULL), (5, 1000, 'S5', 'u5', NULL, 100), (6, 1000, 'S6', 'u6', 'Disconnected', 101)");
    sql("INSERT INTO camera_metadata (camera_id, group_name) VALUES"
        " (1, 'Left'), (2, 'left'), (3, 'Left'), (4, ''), (5, NULL)");
    dispatch();
    qx::FilteredCameraModel filter;
    ASSERT_EQ(filter.sourceModel(), m_app->cameraGridModel());
    EXPECT_EQ(shown<CameraId>(filter), (Ids{1, 2, 3, 4, 5, 6}));

    struct Case {
        const char* what;
        QSet<int> statuses;
        bool byGroup;
        QString group;
        bool byNode;
        QString node;
        Ids expected;
    } cases[] = {
        {"defaults", {}, false, "", false, "", {1, 2, 3, 4, 5, 6}},
        {"Ready and Busy; an empty or missing status reads as 6", {3, 4}, false, "", false, "", {1, 3}},
        {"the unnamed status 6", {6}, false, "", false, "", {4, 5}},
        {"Absent and Disconnected", {0, 2}, false, "", false, "", {2, 6}},
        {"a group text while the group test is off", {}, false, "Left", false, "", {1, 2, 3, 4, 5, 6}},
        {"group, case-sensitive", {}, true, "Left", false, "", {1, 3}},
        {"group left", {}, true, "left", false, "", {2}},
        {"the empty group: no metadata or an empty name", {}, true, "", false, "", {4, 5, 6}},
        {"node, case-sensitive", {}, false, "", true, "studio", {3, 6}},
        {"the empty node: cameras without one", {}, false, "", true, "", {4}},
        {"all three tests", {3, 4}, true, "Left", true, "Studio", {1}},
        {"a group that nobody has", {}, true, "Right", false, "", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        filter.setStatuses(c.statuses);
        filter.setGroup(c.group);
        filter.filterGroup(c.byGroup);
        filter.setNode(c.node);
        filter.filterNode(c.byNode);
        EXPECT_EQ(shown<CameraId>(filter), c.expected);
    }

    // The slots are reachable through the meta-object, set argument included (the windows' queued
    // connections and option restores).
    ASSERT_TRUE(QMetaObject::invokeMethod(&filter, "setStatuses", Qt::QueuedConnection, Q_ARG(QSet<int>, QSet<int>{0})));
    QCoreApplication::processEvents();
    EXPECT_EQ(shown<CameraId>(filter), (Ids{}));  // the group test still asks for "Right"
    filter.filterGroup(false);
    filter.filterNode(false);
    EXPECT_EQ(shown<CameraId>(filter), (Ids{2}));

    // A status change in the database shows or hides the camera without a further call.
    sql("UPDATE cameras SET status = 'Absent' WHERE id = 1");
    dispatch();
    EXPECT_EQ(shown<CameraId>(filter), (Ids{1, 2}));
    sql("UPDATE cameras SET status = 'Ready' WHERE id IN (1, 2)");
    dispatch();
    EXPECT_EQ(shown<CameraId>(filter), (Ids{}));

    // Each instance keeps its own state over the one model.
    qx::FilteredCameraModel other;
    EXPECT_EQ(shown<CameraId>(other), (Ids{1, 2, 3, 4, 5, 6}));
}

// ---- photos ----------------------------------------------------------------------------------------

TEST_F(FiltersTest, PhotosByEachOfTheTwelveSettings)
{
    static const char k_groupQuery[] = "FROM camera_metadata cm JOIN photos p";
    sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
    sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid) VALUES"
        " (1, 1000, 'S1', 'u1'), (2, 1000, 'S2', 'u2'), (3, 1000, 'S3', 'u3')");
    sql("INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (1, 'Cam A', 'Left'), (2, 'Cam B', 'Right')");
    // id, camera, location, hidden, saved, image, backup, format, rating, batch, session name and number
    sql("INSERT INTO photos (id, uuid, camera_id, location, is_hidden, is_saved, is_image, backup_status, format,"
        " rating, batch_num, session_name, session_num) VALUES"
        " (1, 'p1', 1, 'Local Disk', 0, 1, 1, 'Complete', 'JPEG', 0, 0, 'Morning', 1),"
        " (2, 'p2', 1, 'Camera', 0, 0, 1, 'None', 'Raw', 4, 1, 'Morning', 1),"
        " (3, 'p3', 2, 'Local Disk', 1, 1, 1, 'Pending', 'JPEG', 5, NULL, NULL, NULL),"
        " (4, 'p4', 2, 'Local Disk', 0, 1, 0, 'Failed', 'Unknown', 2, 2, 'Evening', 2),"
        " (5, 'p5', 3, 'Orphaned', 0, 0, 1, NULL, 'JPEG', 0, 1, 'morning', 0),"
        " (6, 'p6', NULL, 'Deleted', 0, 1, 1, 'In Progress', 'PNG', 1, 0, 'Evening', NULL)");
    dispatch();

    // The defaults read nothing at all: not one row of the source is loaded.
    {
        const int before = statementRuns();
        qx::FilteredPhotoModel all;
        ASSERT_EQ(all.sourceModel(), m_app->photoGridModel());
        EXPECT_EQ(all.rowCount(), 6);
        EXPECT_EQ(statementRuns(), before);
    }

    using Set = std::function<void(qx::FilteredPhotoModel&)>;
    struct Case {
        const char* what;
        Set set;
        Ids expected;
    } cases[] = {
        {"defaults", [](auto&) {}, {1, 2, 3, 4, 5, 6}},
        {"locations", [](auto& f) { f.setFilterLocations({"Local Disk"}); }, {1, 3, 4}},
        {"locations, case-sensitive", [](auto& f) { f.setFilterLocations({"local disk", "Camera"}); }, {2}},
        {"hidden", [](auto& f) { f.showHidden(false); }, {1, 2, 4, 5, 6}},
        {"on card", [](auto& f) { f.showOnCard(false); }, {1, 3, 4, 6}},
        {"videos", [](auto& f) { f.showVideos(false); }, {1, 2, 3, 5, 6}},
        {"not backed up: None goes, an empty Backup text stays", [](auto& f) { f.showNotBackedUp(false); }, {1, 3, 4, 5, 6}},
        {"camera", [](auto& f) { f.setFilterCamera("Cam A"); }, {1, 2}},
        {"camera, case-sensitive", [](auto& f) { f.setFilterCamera("cam a"); }, {}},
        {"group", [](auto& f) { f.setFilterGroup("Right"); }, {3, 4}},
        {"group, case-sensitive", [](auto& f) { f.setFilterGroup("left"); }, {}},
        {"image types", [](auto& f) { f.setFilterImageTypes({"JPEG", "PNG"}); }, {1, 3, 5, 6}},
        {"ratings: unrated", [](auto& f) { f.setFilterRatings({0}); }, {1, 5}},
        {"ratings: 4 and 5", [](auto& f) { f.setFilterRatings({4, 5}); }, {2, 3}},
        {"batch 0 matches NULL", [](auto& f) { f.setFilterBatchNum(0); }, {1, 3, 6}},
        {"batch 1", [](auto& f) { f.setFilterBatchNum(1); }, {2, 5}},
        {"batch off again", [](auto& f) { f.setFilterBatchNum(1); f.setFilterBatchNum(-1); }, {1, 2, 3, 4, 5, 6}},
        {"session name, case-sensitive", [](auto& f) { f.setFilterSessionName("Morning"); }, {1, 2}},
        {"session number 0 matches NULL", [](auto& f) { f.setFilterSessionNum(0); }, {3, 5, 6}},
        {"session number 2", [](auto& f) { f.setFilterSessionNum(2); }, {4}},
        {"every test that is on must pass",
         [](auto& f) {
             f.setFilterLocations({"Local Disk"});
             f.showHidden(false);
             f.setFilterGroup("Right");
         },
         {4}},
        {"an empty text and an empty set turn their tests off",
         [](auto& f) {
             f.setFilterCamera("Cam A");
             f.setFilterCamera("");
             f.setFilterRatings({4});
             f.setFilterRatings({});
         },
         {1, 2, 3, 4, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qx::FilteredPhotoModel filter;
        c.set(filter);
        EXPECT_EQ(shown<PhotoId>(filter), c.expected);
    }

    // The group test asks the catalogue only for rows that the cheaper tests let through: here photos
    // 1 and 4 (on the local disk, not hidden).
    qx::FilteredPhotoModel filter;
    filter.setFilterLocations({"Local Disk"});
    filter.showHidden(false);
    const int before = statementRuns(k_groupQuery);
    filter.setFilterGroup("Right");
    EXPECT_EQ(shown<PhotoId>(filter), (Ids{4}));
    EXPECT_EQ(statementRuns(k_groupQuery) - before, 2);

    // A rating set through the meta-object (the filter bar's restore) and a change of the photo itself.
    filter.setFilterGroup("");
    ASSERT_TRUE(QMetaObject::invokeMethod(&filter, "setFilterRatings", Qt::QueuedConnection, Q_ARG(QSet<int>, QSet<int>{5})));
    ASSERT_TRUE(QMetaObject::invokeMethod(&filter, "setFilterImageTypes", Qt::QueuedConnection,
                                          Q_ARG(QSet<QString>, QSet<QString>{"JPEG"})));
    QCoreApplication::processEvents();
    EXPECT_EQ(shown<PhotoId>(filter), (Ids{}));
    sql("UPDATE photos SET rating = 5 WHERE id = 1");
    dispatch();
    EXPECT_EQ(shown<PhotoId>(filter), (Ids{1}));
}

// Sorting a long list compares keys read once per row; the order must be the standard proxy's, through
// repaints, appended and removed rows and filter changes.
TEST_F(FiltersTest, SortingALongListKeepsTheStandardOrder)
{
    sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
    // Camera 3 has no metadata: its photos sort by an empty camera name.
    sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid) VALUES (1, 1000, 'S1', 'u1'), (2, 1000, 'S2', 'u2'), "
        "(3, 1000, 'S3', 'u3')");
    sql("INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'b'), (2, 'B')");
    sql("WITH RECURSIVE k(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM k WHERE i < 700)"
        " INSERT INTO photos (uuid, camera_id, name, rating, batch_num, num_bytes, date_added)"
        " SELECT 'p' || i, 1 + i % 3, CASE i % 7 WHEN 0 THEN NULL ELSE 'IMG_' || (i * 37 % 101) END, i % 6,"
        " CASE i % 5 WHEN 0 THEN NULL ELSE i % 13 END, i * 7919 % 100000,"
        " datetime('2026-01-01', '+' || (i % 50) || ' minutes') FROM k");
    dispatch();
    qx::FilteredPhotoModel filter;
    QSortFilterProxyModel standard;
    standard.setSourceModel(m_app->photoGridModel());
    const auto same = [&](const char* what) {
        SCOPED_TRACE(what);
        const std::vector<int64_t> ours = order<PhotoId>(filter);
        const Ids kept(ours.begin(), ours.end());
        std::vector<int64_t> expected;
        for (int64_t id : order<PhotoId>(standard))
            if (kept.count(id))
                expected.push_back(id);
        EXPECT_EQ(ours, expected);
    };
    // Name (texts, some empty), Camera (texts differing in case), Batch (numbers), Filesize (texts of
    // numbers), Added, Rating (empty text for 0, numbers otherwise).
    for (int column : {1, 3, 5, 14, 16, 19}) {
        for (Qt::SortOrder order : {Qt::AscendingOrder, Qt::DescendingOrder}) {
            filter.sort(column, order);
            standard.sort(column, order);
            same(("column " + std::to_string(column) + (order == Qt::AscendingOrder ? " up" : " down")).c_str());
        }
    }
    filter.setSortCaseSensitivity(Qt::CaseInsensitive);
    standard.setSortCaseSensitivity(Qt::CaseInsensitive);
    filter.sort(3);
    standard.sort(3);
    same("camera names ignoring case");
    filter.sort(1);  // back to a column sorted before
    standard.sort(1);
    same("names again");

    sql("UPDATE photos SET name = 'AAA', rating = 5 WHERE id % 40 = 0");
    dispatch();
    same("repainted rows");
    sql("INSERT INTO photos (uuid, name, rating) VALUES ('n1', 'IMG_5', 2), ('n2', 'ZZZ', 0), ('n3', NULL, 1)");
    dispatch();
    same("appended rows");
    sql("DELETE FROM photos WHERE id % 9 = 0");
    dispatch();
    same("removed rows");
    // The standard proxy filters the same ratings, so rows come and go in both alike.
    standard.setFilterRole(Qt::EditRole);
    standard.setFilterKeyColumn(19);
    standard.setFilterRegularExpression(QRegularExpression("^(1|5)$"));
    filter.setFilterRatings({1, 5});
    same("filtered");
    filter.sort(19, Qt::DescendingOrder);
    standard.sort(19, Qt::DescendingOrder);
    same("filtered, by rating");
    sql("UPDATE photos SET rating = 1 WHERE id % 10 = 3");
    dispatch();
    same("filtered, rows coming in");
}

// ---- nodes -----------------------------------------------------------------------------------------

TEST_F(FiltersTest, NodesWithoutAConnectedCameraHideWhileShowAbsentIsOff)
{
    sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
    sql("INSERT INTO nodes (id, address, name) VALUES (100, 'addr-100', 'A'), (101, 'addr-101', 'B'),"
        " (102, 'addr-102', 'C')");
    sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status, node_id) VALUES"
        " (1, 1000, 'S1', 'u1', 'Ready', 100), (2, 1000, 'S2', 'u2', 'Error', 100), (3, 1000, 'S3', 'u3', 'Absent', 101)");
    dispatch();
    qx::FilteredNodeModel filter;
    ASSERT_EQ(filter.sourceModel(), m_app->nodeGridModel());
    const Ids every = shown<NodeId>(*m_app->nodeGridModel());  // the local and pseudo-nodes too
    EXPECT_EQ(shown<NodeId>(filter), every);
    EXPECT_TRUE(every.count(101) && every.count(102));

    filter.showAbsent(false);
    EXPECT_EQ(shown<NodeId>(filter), (Ids{100}));
    filter.showPrivate(true);  // kept, decides nothing
    EXPECT_EQ(shown<NodeId>(filter), (Ids{100}));

    // A camera connects: the node's row is repainted and shown with no further call; it goes again
    // when the camera does.
    sql("UPDATE cameras SET status = 'Busy' WHERE id = 3");
    dispatch();
    EXPECT_EQ(shown<NodeId>(filter), (Ids{100, 101}));
    sql("UPDATE cameras SET status = 'Lost' WHERE id = 3");
    dispatch();
    EXPECT_EQ(shown<NodeId>(filter), (Ids{100}));

    filter.showAbsent(true);
    EXPECT_EQ(shown<NodeId>(filter), every);
}

// ---- barcodes --------------------------------------------------------------------------------------

TEST_F(FiltersTest, HiddenBarcodesDropAndComeBackAtTheirSortedPlace)
{
    sql("INSERT INTO barcodes (id, uuid, origin, display_text, is_hidden) VALUES"
        " (1, 'b1', 'APP', 'delta', 0), (2, 'b2', 'APP', 'alpha', 1), (3, 'b3', 'APP', 'charlie', 0),"
        " (4, 'b4', 'APP', 'bravo', 0)");
    dispatch();
    qx::FilteredBarcodeModel filter;
    ASSERT_EQ(filter.sourceModel(), m_app->barcodeGridModel());
    filter.sort(5);  // the shown text
    EXPECT_EQ(order<BarcodeId>(filter), (std::vector<int64_t>{2, 4, 3, 1}));

    filter.showHidden(false);
    EXPECT_EQ(order<BarcodeId>(filter), (std::vector<int64_t>{4, 3, 1}));
    filter.showHidden(false);
    EXPECT_EQ(order<BarcodeId>(filter), (std::vector<int64_t>{4, 3, 1}));

    // Hidden in the catalogue while the filter is on: gone at the change, no further call.
    sql("UPDATE barcodes SET is_hidden = 1 WHERE id = 3");
    dispatch();
    EXPECT_EQ(order<BarcodeId>(filter), (std::vector<int64_t>{4, 1}));

    filter.showHidden(true);
    EXPECT_EQ(order<BarcodeId>(filter), (std::vector<int64_t>{2, 4, 3, 1}));
}

}  // namespace
