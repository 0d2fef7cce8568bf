// The table models over a real catalogue: the base's row bookkeeping as the change radio delivers
// changes, the values and icons each model shows, edits sent to the grid, header warnings, and Qt's
// model checks on every model.
#include "support/modeltest.h"

#include "app/gui/gui_models.h"
#include "app/gui/model/model_camerapresets.h"
#include "grid/grid.h"

#include <QAbstractItemModelTester>
#include <QSortFilterProxyModel>
#include <QThread>

#include <functional>
#include <map>
#include <memory>

namespace {

using Lines = std::vector<std::string>;

// Tests share one rhythm: sql() changes the catalogue, dispatch() delivers the pending changes to
// the models, and a SignalLog's take() hands back what a model emitted since the previous take. A
// model that is asked before dispatch() may still show the old values, and several tests rely on
// that.
class ModelsTest : public qxtest::ModelTest {
protected:
    // An invalid QVariant becomes an empty string here, so a "" result cannot tell a missing value
    // from an empty one. Tests that care about the difference ask data() itself and check
    // isValid() or the type.
    static std::string text(QAbstractItemModel& model, int row, int column, int role = Qt::DisplayRole)
    {
        return model.data(model.index(row, column), role).toString().toStdString();
    }
    // The row of a record id: rows follow the order in which the catalogue returns the ids.
    template <typename Id>
    static int rowOf(QAbstractItemModel& model, int64_t id)
    {
        // Ids are compared one row at a time through column 0. Tests look rows up this way instead
        // of writing row numbers down wherever they do not want to depend on the catalogue's
        // order.
        for (int row = 0; row < model.rowCount(); row++)
            if (qx::recordIdFromIndex<Id>(model.index(row, 0)).id == id)
                return row;
        return -1;
    }
    // Reads the first column of the first row straight from the database, past any model. This
    // lets a test tell what an edit stored from what a model still displays. A query that finds no
    // row gives an empty string, while one that does not prepare gives a text no expected value
    // matches.
    static std::string dbText(const std::string& query)
    {
        qx::DbStatement statement;
        if (!statement.prepare(qx::SchemaContext().connection(), query.c_str()))
            return "<prepare failed>";
        qx::DbOperation op(statement);
        const auto step = op.step();
        // The text is copied into a std::string while the operation that owns the column is still
        // alive.
        std::string out = step.hasValue && step.value == qx::DbOperation::Row ? op.columnString(0).value.c_str() : "";
        return out;
    }
    // One camera model row, node 100 "Studio" and three cameras (ids 1..3) with metadata.
    static void addCameras()
    {
        // Parents go in before the rows that refer to them: model and node first, then cameras,
        // then metadata and properties.
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
        sql("INSERT INTO nodes (id, address, name, status) VALUES (100, 'addr-100', 'Studio', 'Ready')");
        // Each camera covers another branch: 1 is Ready on AC with a download rate, 2 is Absent on
        // a battery at level 0, and 3 is Busy at 85 percent without a node. Cameras 1 and 2 share
        // node 100, which the node counts depend on.
        sql("INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status, powersource, battery_level,"
            " download_rate, node_id, liveview_is_enabled, num_cards) VALUES"
            " (1, 1000, 'u1', 'S1', 'Ready', 'AC', 0, 3.5, 100, 1, 2),"
            " (2, 1000, 'u2', 'S2', 'Absent', 'Battery', 0, 0, 100, 0, 0),"
            " (3, 1000, 'u3', 'S3', 'Busy', 'Battery', 85, 0, NULL, 0, 0)");
        sql("INSERT INTO camera_metadata (camera_id, name, group_name, trigger_index) VALUES"
            " (1, 'Cam One', 'Left', 4), (2, 'Cam Two', 'B', NULL), (3, 'Cam Three', NULL, 7)");
        // ISO is the one property here that is not writeable, and camera 2 has a writeable one
        // although it is Absent. The edit flag checks need both.
        sql("INSERT INTO camera_properties (camera_id, property_type, is_writeable, value) VALUES"
            " (1, 'Aperture', 1, 'f/8'), (1, 'WhiteBalance', 1, 'Auto'), (1, 'ISO', 0, '100'),"
            " (2, 'Aperture', 1, 'f/4')");
    }
};

// ---- the base: every notification kind as the radio delivers it ------------------------------------

TEST_F(ModelsTest, BaseFollowsTheChangeBusRowByRow)
{
    // The node is delivered before the model exists, so the log of the first step holds photo
    // changes alone.
    sql("INSERT INTO nodes (id, address, name) VALUES (100, 'addr-100', 'N1')");
    dispatch();
    qx::PhotoGridModel model;
    qxtest::SignalLog log(&model);
    ASSERT_EQ(model.rowCount(), 0);

    // The steps run in order on one model, and each expected row number depends on the rows the
    // earlier steps left. Moving, adding or dropping a step changes the numbers after it.
    struct Step {
        const char* what;
        std::function<void()> act;
        Lines expected;
    };
    // After two steps rows 0-7 hold ids 1-8, so ids 3 and 8 are rows 2 and 7. Deleting ids 2, 5
    // and 4 takes rows 1, 4 and 3; going from the highest down keeps the lower numbers valid while
    // rows disappear. That leaves 1, 3, 6, 7, 8, and photo 6, the only one on node 100, is now row
    // 2, where the node's rename must land.
    const Step steps[] = {
        {"three ids into an empty model", [] { sql("INSERT INTO photos (id, uuid) VALUES (1, 'a'), (2, 'b'), (3, 'c')"); },
         {"insert 0-2"}},
        {"five more", [] { sql("INSERT INTO photos (id, uuid, node_id) VALUES (4, 'd', NULL), (5, 'e', NULL),"
                               " (6, 'f', 100), (7, 'g', NULL), (8, 'h', NULL)"); },
         {"insert 3-7"}},
        {"rows 2 and 7 updated as one span", [] { sql("UPDATE photos SET name = 'x' WHERE id IN (3, 8)"); },
         {"change 2-7 0-22 roles 0"}},
        {"an unknown id resets", [] { post(SQLITE_UPDATE, DBTABLE_photos, 999); }, {"reset"}},
        {"rows 1, 4, 3 removed from the highest down", [] { sql("DELETE FROM photos WHERE id IN (2, 5, 4)"); },
         {"remove 4-4", "remove 3-3", "remove 1-1"}},
        {"a related insert maps to its rows", [] { sql("UPDATE nodes SET name = 'N2' WHERE id = 100"); },
         {"change 2-2 0-22 roles 0"}},
        {"a related id that maps to nothing", [] { sql("INSERT INTO nodes (id, address) VALUES (101, 'addr-101')"); }, {}},
        {"an unknown delete resets", [] { post(SQLITE_DELETE, DBTABLE_photos, 999); }, {"reset"}},
    };
    for (const Step& step : steps) {
        step.act();
        // One dispatch per step delivers all its changes together. The merged span and the
        // descending removals can only appear when several ids arrive at once.
        dispatch();
        EXPECT_EQ(log.take(), step.expected) << step.what;
    }
    // The rows that remain kept their order and their ids.
    std::vector<int64_t> ids;
    for (int row = 0; row < model.rowCount(); row++)
        ids.push_back(qx::photoIdFromIndex(model.index(row, 0)).id);
    EXPECT_EQ(ids, (std::vector<int64_t>{1, 3, 6, 7, 8}));
    EXPECT_EQ(text(model, 2, 4), "N2");

    // A related delete drops the whole cache: the Node text is read again. The photo that named the
    // node names none now (the reference is set to NULL), and that row's own change follows.
    sql("DELETE FROM nodes WHERE id = 100");
    dispatch();
    EXPECT_EQ(log.take(), (Lines{"change 0-4 0-22 roles 0", "change 2-2 0-22 roles 0"}));
    EXPECT_EQ(text(model, 2, 4), "");

    // A Refresh read the id of a row that the bus delivers only afterwards: an update, not a second row.
    sql("INSERT INTO photos (id, uuid) VALUES (9, 'i')");
    // The reset reads id 9 from the catalogue while its insert is still waiting for dispatch().
    // The take() below throws away the reset's own signal, so that the next log shows only how the
    // late insert is handled.
    model.resetRecords();
    log.take();
    dispatch();
    EXPECT_EQ(log.take(), Lines{"change 5-5 0-22 roles 0"});
    EXPECT_EQ(model.rowCount(), 6);
    // The same id twice in one notification is one row.
    post(SQLITE_INSERT, DBTABLE_photos, 10);
    post(SQLITE_INSERT, DBTABLE_photos, 10);
    // No photo 10 was written to the catalogue: the notification alone adds the row, and the
    // repeated id must not add another.
    dispatch();
    EXPECT_EQ(log.take(), Lines{"insert 6-6"});
    // Later deletes still remove the right rows.
    sql("DELETE FROM photos WHERE id = 9");
    dispatch();
    EXPECT_EQ(log.take(), Lines{"remove 5-5"});
    // The rows were 1, 3, 6, 7, 8, 9, 10. Removing id 9 at row 5 moves id 10 up into its place, so
    // the model's idea of which id sits where has to follow the removal.
    EXPECT_EQ(qx::photoIdFromIndex(model.index(5, 0)).id, 10);
}

TEST_F(ModelsTest, ALargeDeleteResetsInsteadOfRemovingRowByRow)
{
    // The recursive query yields 1 to 1001, and the extra photo makes 1002 rows. Deleting all but
    // that one puts 1001 ids into a single delivery, against the three that the previous test sees
    // removed one by one. The test does not pin the exact limit between the two ways.
    sql("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1001)"
        " INSERT INTO photos (uuid) SELECT 'p' || i FROM n");
    sql("INSERT INTO photos (uuid) VALUES ('kept')");
    dispatch();
    qx::PhotoGridModel model;
    ASSERT_EQ(model.rowCount(), 1002);
    qxtest::SignalLog log(&model);
    sql("DELETE FROM photos WHERE uuid != 'kept'");
    dispatch();
    EXPECT_EQ(log.take(), Lines{"reset"});
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(text(model, 0, 1), "");
    // The remaining photo has no name to show, so it is recognised by taking the id from the model
    // and looking up its uuid in the database.
    EXPECT_EQ(dbText("SELECT uuid FROM photos WHERE id = " + std::to_string(qx::photoIdFromIndex(model.index(0, 0)).id)),
              "kept");
}

TEST_F(ModelsTest, TableShapeAndIdReaders)
{
    addCameras();
    dispatch();
    qx::CameraGridModel model;
    QSortFilterProxyModel proxy;
    proxy.setSourceModel(&model);
    proxy.sort(1, Qt::DescendingOrder);  // Cam Two, Cam Three, Cam One
    // The index belongs to the proxy, not to the camera model. Views may sit on a sorted proxy, so
    // the id reader has to work through it.
    EXPECT_EQ(qx::cameraIdFromIndex(proxy.index(0, 0)).id, 2);
    EXPECT_EQ(qx::cameraIdFromIndex(QModelIndex()).id, -1);
    EXPECT_EQ(qx::photoIdFromIndex(model.index(0, 0)).id, -1);  // another table's id does not convert
    // Qt expects a table's cells to have no children, so a valid parent must give zero rows and
    // columns, unlike the invalid root index.
    const QModelIndex parent = model.index(0, 0);
    EXPECT_EQ(model.rowCount(parent), 0);
    EXPECT_EQ(model.columnCount(parent), 0);
    // The columns are 0-30, so 31 is the first one past the end.
    EXPECT_FALSE(model.data(model.index(0, 31)).isValid());
    EXPECT_FALSE(model.headerData(0, Qt::Vertical).isValid());
    // 0x81 is Qt::AlignLeft (0x01) together with Qt::AlignVCenter (0x80).
    EXPECT_EQ(model.data(model.index(0, 5), Qt::TextAlignmentRole).toInt(), 0x81);
}

// ---- Qt's own checks, with changes arriving while the tester watches -------------------------------

TEST_F(ModelsTest, QtModelTesterRunsCleanOnEveryModel)
{
    addCameras();
    sql("INSERT INTO photos (id, uuid, camera_id, node_id, rating) VALUES (1, 'a', 1, 100, 3), (2, 'b', NULL, NULL, 0)");
    sql("INSERT INTO barcodes (uuid, origin, photo_id, camera_id) VALUES ('b1', 'PHOTO', 1, 1), ('b2', 'LIVEVIEW', NULL, 2)");
    sql("INSERT INTO camera_presets (id, name) VALUES (1, 'Day')");
    sql("INSERT INTO camera_preset_settings (preset_id, setting_name, setting_value) VALUES (1, 'iso', '200')");
    dispatch();
    std::vector<std::unique_ptr<QAbstractItemModel>> models;
    models.emplace_back(new qx::CameraGridModel());
    models.emplace_back(new qx::PhotoGridModel());
    models.emplace_back(new qx::NodeGridModel());
    models.emplace_back(new qx::BarcodeGridModel());
    models.emplace_back(new qx::CameraGroupsModel());
    models.emplace_back(new qx::CameraPresetsModel());
    // Declared after the models, so the testers are destroyed first and do not outlive the models
    // they watch.
    std::vector<std::unique_ptr<QAbstractItemModelTester>> testers;
    // In Fatal mode a broken model rule ends the process through qFatal instead of failing an
    // expectation. Reaching the end of the test is therefore the result that counts.
    for (auto& model : models)
        testers.emplace_back(new QAbstractItemModelTester(model.get(), QAbstractItemModelTester::FailureReportingMode::Fatal));
    // Inserts, updates and deletes go out in three separate deliveries, so that the testers check
    // the models' signals for each kind while rows already exist.
    sql("INSERT INTO photos (id, uuid, node_id) VALUES (3, 'c', 100)");
    sql("INSERT INTO camera_presets (id, name) VALUES (2, 'Night')");
    dispatch();
    sql("UPDATE cameras SET status = 'Lost'");
    sql("UPDATE camera_metadata SET group_name = 'Right' WHERE camera_id = 1");
    sql("UPDATE camera_preset_settings SET setting_value = '400'");
    dispatch();
    sql("DELETE FROM photos WHERE id = 1");
    sql("DELETE FROM barcodes");
    sql("DELETE FROM camera_properties WHERE camera_id = 2");
    sql("DELETE FROM camera_preset_settings");
    sql("DELETE FROM cameras WHERE id = 3");
    dispatch();
    // The values are not compared. Reading every cell after the deletes makes each model fetch
    // rows whose related records may have gone.
    for (auto& model : models)
        for (int row = 0; row < model->rowCount(); row++)
            for (int column = 0; column < model->columnCount(); column++)
                model->data(model->index(row, column));
    SUCCEED();
}

// ---- values, per model -------------------------------------------------------------------------

TEST_F(ModelsTest, CameraValues)
{
    addCameras();
    dispatch();
    qx::CameraGridModel model;
    // The row is looked up again on each use, because the test fixes ids and not their order in
    // the model.
    const auto at = [&](int id) { return rowOf<CameraId>(model, id); };
    // AC wins over the battery level of camera 1, while a battery at level 0 shows nothing instead
    // of "0%". A download rate of 0 is blank too, and 3.5 becomes "3.50 MB/s". A missing trigger
    // index, as on camera 2, reads as "0", but a missing group or node name stays empty.
    struct Case {
        int id, column;
        std::string expected;
    } cases[] = {
        {1, 7, "AC"}, {2, 7, ""}, {3, 7, "85%"},               // Power
        {1, 8, "3.50 MB/s"}, {2, 8, ""},                       // USB Rate
        {1, 10, "Yes"}, {2, 10, "No"},                         // Live View
        {1, 1, "Cam One"}, {1, 2, "Left"}, {1, 3, "Studio"},    // naming
        {3, 3, ""}, {3, 2, ""},                                 // no node, no group
        {1, 4, "Maker"}, {1, 5, "M1"}, {1, 6, "S1"},
        {1, 11, "f/8"}, {1, 18, "Auto"}, {1, 13, "100"}, {1, 20, ""},  // properties by their own column
        {1, 29, "4"}, {2, 29, "0"}, {1, 27, "2"},
        {1, 0, "Ready"}, {2, 0, "Absent"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(model, at(c.id), c.column), c.expected) << "camera " << c.id << " column " << c.column;

    // The clock is the time the row was read, and stays until the row is read again.
    const std::string clock = text(model, at(1), 28);
    EXPECT_EQ(clock.size(), 19u) << clock;
    // Waits for more than a whole second, so that a clock computed on each call would have to show
    // another text. It also makes sure that the re-read further down gives a different time.
    QThread::msleep(1100);
    EXPECT_EQ(text(model, at(1), 28), clock);
    // Any change to the camera makes the model read its row again, which renews the clock along
    // with the batch number.
    sql("UPDATE cameras SET batch_num = 3 WHERE id = 1");
    dispatch();
    EXPECT_NE(text(model, at(1), 28), clock);
    EXPECT_EQ(text(model, at(1), 9), "3");

    // Status icons are the icon set's own objects; Absent edits no property even when writeable.
    EXPECT_TRUE(sameIcon(model.data(model.index(at(1), 0), Qt::DecorationRole), icons().m_cameraReadyIcon));
    EXPECT_TRUE(sameIcon(model.data(model.index(at(2), 0), Qt::DecorationRole), icons().m_cameraAbsentIcon));
    EXPECT_TRUE(sameIcon(model.data(model.index(at(3), 0), Qt::DecorationRole), icons().m_cameraBusyIcon));
    EXPECT_FALSE(model.data(model.index(at(1), 1), Qt::DecorationRole).isValid());
    EXPECT_TRUE(model.flags(model.index(at(1), 11)) & Qt::ItemIsEditable);
    EXPECT_TRUE(model.flags(model.index(at(1), 18)) & Qt::ItemIsEditable);
    EXPECT_FALSE(model.flags(model.index(at(1), 13)) & Qt::ItemIsEditable);  // not writeable
    EXPECT_FALSE(model.flags(model.index(at(2), 11)) & Qt::ItemIsEditable);  // Absent
    // The name stays editable on an Absent camera, unlike its properties.
    EXPECT_TRUE(model.flags(model.index(at(2), 1)) & Qt::ItemIsEditable);
    EXPECT_FALSE(model.flags(model.index(at(1), 0)) & Qt::ItemIsEditable);

    // A property change refreshes only its camera's row.
    qxtest::SignalLog log(&model);
    sql("UPDATE camera_properties SET value = 'f/11' WHERE camera_id = 1 AND property_type = 'Aperture'");
    dispatch();
    EXPECT_EQ(log.take(), Lines{"change " + std::to_string(at(1)) + "-" + std::to_string(at(1)) + " 0-30 roles 0"});
    EXPECT_EQ(text(model, at(1), 11), "f/11");
}

TEST_F(ModelsTest, PhotoValuesAndIcons)
{
    addCameras();
    sql("INSERT INTO photos (id, uuid, camera_id, node_id, location, name, computed_name, num_bytes, width, height,"
        " rating, is_hidden, backup_status, batch_num) VALUES"
        " (1, 'a', 1, 100, 'Local Disk', 'IMG_1.jpg', 'c1', 5242880, 6000, 4000, 0, 0, 'Complete', 2),"
        " (2, 'b', NULL, NULL, 'Camera', '', 'computed.jpg', NULL, 6000, NULL, 3, 0, 'Pending', NULL),"
        " (3, 'c', NULL, NULL, 'Local Disk', NULL, NULL, 1, NULL, NULL, 9, 1, 'None', NULL)");
    dispatch();
    qx::PhotoGridModel model;
    // 5242880 bytes are exactly 5 MiB, and a missing size counts as 0. Dimensions need both
    // numbers: 6000 without a height shows nothing. An empty name falls back to the computed one,
    // and with neither the cell is empty. A rating of 0 is blank on display but "0" for an editor,
    // which is why the role is part of the case.
    struct Case {
        int row, column, role;
        std::string expected;
    } cases[] = {
        {0, 14, Qt::DisplayRole, "5.00 MB"}, {1, 14, Qt::DisplayRole, "0.00 MB"},
        {0, 8, Qt::DisplayRole, "6000x4000"}, {1, 8, Qt::DisplayRole, ""},
        {0, 19, Qt::DisplayRole, ""}, {0, 19, Qt::EditRole, "0"}, {1, 19, Qt::DisplayRole, "3"},
        {0, 1, Qt::DisplayRole, "IMG_1.jpg"}, {1, 1, Qt::DisplayRole, "computed.jpg"}, {1, 2, Qt::DisplayRole, "computed.jpg"},
        {2, 1, Qt::DisplayRole, ""}, {0, 3, Qt::DisplayRole, "Cam One"}, {0, 4, Qt::DisplayRole, "Studio"},
        {1, 3, Qt::DisplayRole, ""}, {0, 5, Qt::DisplayRole, "2"}, {1, 5, Qt::DisplayRole, "0"},
        {0, 0, Qt::DisplayRole, "Local Disk"}, {0, 18, Qt::DisplayRole, "Complete"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(model, c.row, c.column, c.role), c.expected) << "row " << c.row << " column " << c.column;
    const auto icon = [&](int row, int column) { return model.data(model.index(row, column), Qt::DecorationRole); };
    EXPECT_TRUE(sameIcon(icon(0, 0), icons().m_location1Icon));
    // The location icon is asked for in column 2 here and in column 0 around it; column 1 carries
    // none.
    EXPECT_TRUE(sameIcon(icon(1, 2), icons().m_location2Icon));
    EXPECT_TRUE(sameIcon(icon(2, 0), icons().m_location4Icon));  // hidden wins over Local Disk
    // The backup column borrows the node icons: Complete shows ready, Pending busy and None
    // offline.
    EXPECT_TRUE(sameIcon(icon(0, 18), icons().m_nodeReadyIcon));
    EXPECT_TRUE(sameIcon(icon(1, 18), icons().m_nodeBusyIcon));
    EXPECT_TRUE(sameIcon(icon(2, 18), icons().m_nodeOfflineIcon));
    EXPECT_FALSE(icon(0, 1).isValid());

    // A camera rename repaints exactly that camera's photos.
    qxtest::SignalLog log(&model);
    sql("UPDATE camera_metadata SET name = 'Renamed' WHERE camera_id = 1");
    dispatch();
    EXPECT_EQ(log.take(), Lines{"change 0-0 0-22 roles 0"});
    EXPECT_EQ(text(model, 0, 3), "Renamed");
}

// The photo model's flat row cache against a map, over a run of finds, fills, erases and clears on
// ids close together (long probe runs that wrap around the table, erases inside them) and far apart.
// Rows keep their address while other rows come and go, as the model's readers rely on.
TEST(PhotoRecordCache, AgreesWithAMapThroughFillsErasesAndClears)
{
    struct Row {
        int64_t value = 0;
    };
    qx::FlatRecordCache<Row> cache;
    std::map<int64_t, int64_t> reference;
    // A fixed seed makes every run take the same path, so the step number in a failure message can
    // be reached again.
    uint32_t seed = 12345;
    // Unsigned arithmetic wraps at 32 bits by definition. The low bits of such a generator repeat
    // after short periods, so the lowest 8 are dropped and 24 remain.
    const auto next = [&seed] {
        seed = seed * 1664525u + 1013904223u;
        return seed >> 8;
    };
    // This reference is held through all the growth and erasing below. The ids drawn in the loop
    // are never negative, so no step overwrites or erases -1, and any damage to it comes from the
    // cache moving or reusing the row.
    Row& pinned = cache.slot(-1);
    pinned.value = 77;
    reference[-1] = 77;
    for (int step = 0; step < 40000; ++step) {
        const uint32_t r = next();
        // A draw divisible by 4 gives an id that is a multiple of 2^20, for the far-apart case;
        // the others fall into 0-2999 and crowd together. With r = 53 the id is 53, and 53 >> 4 is
        // 3, so the switch erases it.
        const int64_t id = (r & 3) == 0 ? int64_t(next()) << 20 : int64_t(r % 3000);
        switch ((r >> 4) % 8) {
        case 0: case 1: case 2: {
            // slot() gives the existing row when the id is already there, so a repeated id
            // overwrites its value and must leave the size alone, just as the map does.
            Row& row = cache.slot(id);
            row.value = step;
            reference[id] = step;
            break;
        }
        case 3: case 4:
            if (id != -1) {
                cache.erase(id);
                reference.erase(id);
            }
            break;
        default: {
            const Row* row = cache.find(id);
            const auto it = reference.find(id);
            // Whether the id is present has to agree before its value can be compared. An erase
            // that cuts a probe run would show up here as a row that is lost although the map
            // still has it.
            ASSERT_EQ(row != nullptr, it != reference.end()) << "step " << step << " id " << id;
            if (row) {
                ASSERT_EQ(row->value, it->second) << "step " << step << " id " << id;
            }
        }
        }
        // Checked after every step, so a duplicate row or an erase that was not counted is caught
        // where it happens, not at the end.
        ASSERT_EQ(cache.size(), reference.size()) << "step " << step;
    }
    // The random finds touch only some of the ids, so each survivor is looked up once more.
    for (const auto& [id, value] : reference) {
        const Row* row = cache.find(id);
        ASSERT_NE(row, nullptr) << id;
        EXPECT_EQ(row->value, value) << id;
    }
    // Comparing the address, not only the value, shows that the row never moved.
    EXPECT_EQ(cache.find(-1), &pinned);
    EXPECT_EQ(pinned.value, 77);

    // The pinned reference must not be used from here on, because its row is gone with the others.
    cache.clear();
    EXPECT_EQ(cache.size(), 0u);
    for (const auto& [id, value] : reference)
        EXPECT_FALSE(cache.contains(id)) << id;
    cache.reserve(10);  // gives back the larger table's storage
    EXPECT_FALSE(cache.contains(1));
    // 5000 rows go far beyond the ten reserved, so the table has to grow again after it was
    // cleared and cut down.
    for (int64_t id = 1; id <= 5000; ++id)
        cache.slot(id).value = id;
    for (int64_t id = 1; id <= 5000; ++id)
        ASSERT_EQ(cache.find(id)->value, id);
}

// The Filesize text is what "%.2f" makes of the size in MiB, ties included (an exact half of a
// hundredth rounds to the even one), for every size a file can have; negative sizes stay readable.
TEST(PhotoFileSize, TextMatchesTheFormatterRounding)
{
    // The values sit around rounding edges. Half a hundredth of a MiB is 5242.88 bytes, so 5242
    // gives "0.00 MB" and 5243 gives "0.01 MB". 1048575 already rounds up to "1.00 MB", and -1
    // keeps its sign as "-0.00 MB".
    const int64_t cases[] = {0,          1,          5241,       5242,        5243,       10485,
                             10486,      15728,      5242880,    5000000,     1048575,    1048576,
                             (int64_t(1) << 40) + 5243, (int64_t(1) << 50), (int64_t(1) << 50) + 1, -1, -5242880};
    // The loop below adds the odd halves that fall on a whole byte. For k = 25 that is 131072
    // bytes, exactly 0.125 MiB, which goes to the even neighbour and gives "0.12 MB".
    std::vector<int64_t> sizes(std::begin(cases), std::end(cases));
    // Every exact tie below 10 MiB: a hundredth is 2^20 / 100 bytes, its half 2^19 / 100.
    for (int64_t k = 1; k < 2000; k += 2)
        if ((k * (int64_t(1) << 19)) % 100 == 0)
            sizes.push_back(k * (int64_t(1) << 19) / 100);
    uint32_t seed = 99;
    for (int i = 0; i < 2000; ++i) {
        seed = seed * 1664525u + 1013904223u;
        // Multiplying by 37 stretches the 32-bit draws to sizes just under 148 GiB.
        sizes.push_back(int64_t(seed) * 37);
    }
    for (int64_t bytes : sizes) {
        char want[64];
        // The factor is a power of two, so the product is exact for these sizes and a tie is still
        // a tie when snprintf rounds it.
        std::snprintf(want, sizeof(want), "%.2f MB", double(bytes) * (1.0 / 1048576.0));
        EXPECT_EQ(qx::PhotoGridModel::fileSizeText(bytes).toStdString(), want) << bytes;
    }
}

TEST_F(ModelsTest, NodeValues)
{
    addCameras();
    // Taken before the insert, so the start times written below lie a known span in the past.
    const int64_t now = time_now_ms();
    sql("INSERT INTO nodes (id, address, name, status, ping, disk_space, mem_usage, mps_in, mps_out, transfer_rate,"
        " init_ms, version) VALUES"
        " (101, 'addr-101', 'A', 'Pending', 12, 1073741824, 524288000, 1.25, 0.5, 0, " + std::to_string(now - 90 * 60000) +
        ", 'v1'), (102, 'addr-102', 'B', NULL, 0, 0, 0, 1.25, NULL, NULL, " + std::to_string(now - 45000) + ", NULL),"
        " (103, 'addr-103', 'C', 'Disconnected', 0, 0, 0, 0, 0, 0, 0, NULL)");
    sql("INSERT INTO photos (uuid, node_id) VALUES ('p1', 100), ('p2', 100)");
    dispatch();
    qx::NodeGridModel model;
    // Inside this test the lambda hides the fixture's template of the same name, and it reads ids
    // through the node reader.
    const auto rowOf = [&](int64_t id) {
        for (int row = 0; row < model.rowCount(); row++)
            if (qx::nodeIdFromIndex(model.index(row, 0)).id == id)
                return row;
        return -1;
    };
    const int studio = rowOf(100), a = rowOf(101), b = rowOf(102), c = rowOf(103);
    // A missing node gives -1, and the smallest of the four reveals it before any row number is
    // used.
    ASSERT_GE(std::min({studio, a, b, c}), 0);
    // Node 100 has cameras 1 and 2 and two photos. The rates in and out are added, 1.25 + 0.5 =
    // 1.75, with a missing one counted as 0. A ping or disk space of 0 is blank, but a transfer
    // rate of 0 or none shows "0.00". A start 90 minutes ago gives whole hours, "1h", 45000 ms
    // give "45s", and a start time of 0 gives nothing.
    struct Case {
        int row, column;
        std::string expected;
    } cases[] = {
        {studio, 4, "2"}, {studio, 5, "1"}, {studio, 6, "2"},  // cameras, connected (Ready; Absent not), photos
        {a, 8, "1.75"}, {b, 8, "1.25"}, {a, 7, "0.00"}, {b, 7, "0.00"},
        {a, 9, "12 ms"}, {b, 9, ""}, {a, 10, "1.00 GB"}, {b, 10, ""}, {a, 11, "500.00 MB"},
        {a, 15, "1h"}, {b, 15, "45s"}, {c, 15, ""}, {a, 12, "v1"}, {b, 0, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(model, c.row, c.column), c.expected) << "row " << c.row << " column " << c.column;
    EXPECT_EQ(text(model, a, 14).size(), 19u);
    // Pending takes the busy icon and Disconnected the down icon, while a node without a status
    // has none.
    EXPECT_TRUE(sameIcon(model.data(model.index(studio, 0), Qt::DecorationRole), icons().m_nodeReadyIcon));
    EXPECT_TRUE(sameIcon(model.data(model.index(a, 0), Qt::DecorationRole), icons().m_nodeBusyIcon));
    EXPECT_TRUE(sameIcon(model.data(model.index(c, 0), Qt::DecorationRole), icons().m_nodeDownIcon));
    EXPECT_FALSE(model.data(model.index(b, 0), Qt::DecorationRole).isValid());

    // A new photo of a node repaints that node's row with the new count.
    qxtest::SignalLog log(&model);
    sql("INSERT INTO photos (uuid, node_id) VALUES ('p3', 100)");
    dispatch();
    EXPECT_EQ(log.take(), Lines{"change " + std::to_string(studio) + "-" + std::to_string(studio) + " 0-15 roles 0"});
    EXPECT_EQ(text(model, studio, 6), "3");
}

TEST_F(ModelsTest, BarcodeAndPresetValues)
{
    addCameras();
    sql("INSERT INTO photos (id, uuid, name) VALUES (1, 'a', 'IMG_1.jpg')");
    sql("INSERT INTO barcodes (id, uuid, origin, photo_id, camera_id, format, info, display_text, is_hidden) VALUES"
        " (1, 'b1', 'LIVEVIEW', NULL, 1, 'QR', 'raw', 'shown', 0),"
        " (2, 'b2', 'APP', NULL, NULL, NULL, NULL, NULL, 1),"
        " (3, 'b3', 'PHOTO', 1, 2, 'EAN', 'r', 'd', 0)");
    sql("INSERT INTO camera_presets (id, name) VALUES (1, 'Day'), (2, 'Empty')");
    // Preset 1 mixes two plain values with a NULL one and a name that is no setting; preset 2 has
    // no settings at all. Neither may disturb the columns that are filled.
    sql("INSERT INTO camera_preset_settings (preset_id, setting_name, setting_value) VALUES"
        " (1, 'aperture', 'f/8'), (1, 'pixel_shift', 'On'), (1, 'iso', NULL), (1, 'bogus', 'x')");
    dispatch();
    qx::BarcodeGridModel barcodes;
    qx::CameraPresetsModel presets;
    // The model is part of the case, so that one loop can check both models.
    struct Case {
        QAbstractItemModel* model;
        int row, column;
        std::string expected;
    } cases[] = {
        {&barcodes, 0, 0, "LIVEVIEW"}, {&barcodes, 0, 1, ""}, {&barcodes, 0, 2, "Cam One"}, {&barcodes, 0, 5, "shown"},
        {&barcodes, 1, 0, "APP"}, {&barcodes, 1, 2, ""}, {&barcodes, 1, 6, "true"},
        {&barcodes, 2, 1, "IMG_1.jpg"}, {&barcodes, 2, 4, "EAN"},
        {&presets, 0, 0, "Day"}, {&presets, 0, 1, "f/8"}, {&presets, 0, 14, "On"}, {&presets, 0, 3, ""},
        {&presets, 1, 0, "Empty"}, {&presets, 1, 1, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(text(*c.model, c.row, c.column), c.expected) << c.model->metaObject()->className() << " " << c.row << "," << c.column;
    // text() would turn an invalid value into "" as well, so the type itself is checked here.
    EXPECT_TRUE(presets.data(presets.index(0, 3)).metaType() == QMetaType::fromType<QString>());  // never invalid
    EXPECT_EQ(presets.headerData(14, Qt::Horizontal).toString(), "Pixel Shift");
    // Sections run from 0 to 14, so 15 is past the last one.
    EXPECT_FALSE(presets.headerData(15, Qt::Horizontal).isValid());
    EXPECT_EQ(presets.data(presets.index(1, 0), Qt::UserRole).value<qx::CameraPresetId>().id, 2);
    EXPECT_FALSE(barcodes.setData(barcodes.index(0, 0), "x"));
    EXPECT_FALSE(barcodes.data(barcodes.index(0, 0), Qt::DecorationRole).isValid());

    // A renamed photo repaints its barcodes only; a settings change repaints its preset only.
    qxtest::SignalLog barcodeLog(&barcodes);
    qxtest::SignalLog presetLog(&presets);
    // Both updates travel in the same delivery, yet each log must hold just its own model's
    // change. Only barcode 3, at row 2, refers to photo 1.
    sql("UPDATE photos SET name = 'IMG_2.jpg' WHERE id = 1");
    sql("UPDATE camera_preset_settings SET setting_value = 'f/2' WHERE setting_name = 'aperture'");
    dispatch();
    EXPECT_EQ(barcodeLog.take(), Lines{"change 2-2 0-6 roles 0"});
    EXPECT_EQ(presetLog.take(), Lines{"change 0-0 0-14 roles 0"});
    EXPECT_EQ(text(barcodes, 2, 1), "IMG_2.jpg");
    EXPECT_EQ(text(presets, 0, 1), "f/2");
}

// ---- edits go to the grid ------------------------------------------------------------------------

TEST_F(ModelsTest, EditsAreSentToTheGrid)
{
    addCameras();
    sql("INSERT INTO photos (id, uuid, rating) VALUES (1, 'a', 0), (2, 'b', 0)");
    dispatch();
    std::vector<std::string> properties;
    // Property edits are caught here instead of in the database, written as camera id, property
    // and value.
    qx::AppContext().grid().property_sink = [&](const cameraselection_t& s, CameraPropertyType p, const string_t* v) {
        properties.push_back(std::to_string(s.cameraId.id) + " " + string_cstr(CameraPropertyType_to_string(p)) + " " +
                             string_cstr(v));
    };
    qx::CameraGridModel cameras;
    qx::PhotoGridModel photos;
    qx::NodeGridModel nodes;
    const int cam1 = rowOf<CameraId>(cameras, 1);
    const auto edit = [](QAbstractItemModel& m, int row, int column, const QVariant& value) {
        return m.setData(m.index(row, column), value, Qt::EditRole);
    };
    EXPECT_EQ(text(cameras, cam1, 1), "Cam One");
    EXPECT_FALSE(edit(cameras, cam1, 1, ""));  // an empty name is refused
    EXPECT_EQ(dbText("SELECT name FROM camera_metadata WHERE camera_id = 1"), "Cam One");
    // The name is in the database as soon as setData() returns, but the model keeps its cached row
    // until the change is delivered. A true result means that the edit was sent, not that it is
    // already shown.
    EXPECT_TRUE(edit(cameras, cam1, 1, "Front"));
    EXPECT_EQ(dbText("SELECT name FROM camera_metadata WHERE camera_id = 1"), "Front");
    EXPECT_EQ(text(cameras, cam1, 1), "Cam One");  // shown once the change comes back
    dispatch();
    EXPECT_EQ(text(cameras, cam1, 1), "Front");
    EXPECT_TRUE(edit(cameras, cam1, 29, ""));  // an empty trigger index sends 0
    EXPECT_EQ(dbText("SELECT trigger_index FROM camera_metadata WHERE camera_id = 1"), "0");
    // A camera property goes to the grid's property call, so the check looks at the sink and not
    // at the metadata table.
    EXPECT_TRUE(edit(cameras, cam1, 18, "Daylight"));
    EXPECT_EQ(properties, Lines{"1 WhiteBalance Daylight"});
    EXPECT_FALSE(edit(cameras, cam1, 4, "Make"));
    // The same cell accepts edits, but only under the edit role.
    EXPECT_FALSE(cameras.setData(cameras.index(cam1, 1), "Front", Qt::DisplayRole));

    EXPECT_TRUE(edit(photos, 0, 19, 9));  // clamped to 5
    EXPECT_EQ(dbText("SELECT rating FROM photos WHERE id = 1"), "5");
    EXPECT_FALSE(edit(photos, 0, 1, "name"));
    // A plain QModelIndex is not adjusted when rows are removed. It still says row 1 after the
    // delete leaves a single row, so setData() has to notice that itself.
    const QModelIndex stale = photos.index(1, 19);
    sql("DELETE FROM photos WHERE id = 2");
    dispatch();
    EXPECT_FALSE(photos.setData(stale, 3, Qt::EditRole));  // its row is gone

    const int studio = rowOf<NodeId>(nodes, 100);
    EXPECT_FALSE(edit(nodes, studio, 1, ""));
    EXPECT_FALSE(edit(nodes, studio, 2, "addr"));
    EXPECT_TRUE(edit(nodes, studio, 1, "Studio B"));
    EXPECT_EQ(dbText("SELECT name FROM nodes WHERE id = 100"), "Studio B");
}

// ---- header warnings ------------------------------------------------------------------------------

TEST_F(ModelsTest, HeaderWarningIconsFollowEachFlag)
{
    qx::CameraGridModel cameras;
    qx::NodeGridModel nodes;
    qxtest::SignalLog log(&cameras);
    grid_t& grid = qx::AppContext().grid();
    // Each case holds a function that sets its flag, because some flags are plain members and
    // others are entries of an array indexed by property type.
    struct Case {
        std::function<void(qx::gridwarnings_t&)> set;
        int section;
    } cases[] = {
        {[](qx::gridwarnings_t& w) { w.lost_cameras = true; }, 0},
        {[](qx::gridwarnings_t& w) { w.low_battery = true; }, 7},
        {[](qx::gridwarnings_t& w) { w.batch_num_mismatch = true; }, 9},
        {[](qx::gridwarnings_t& w) { w.liveview_mismatch = true; }, 10},
        {[](qx::gridwarnings_t& w) { w.property_mismatch[CAMERAPROPERTYTYPE_Aperture] = true; }, 11},
        {[](qx::gridwarnings_t& w) { w.property_mismatch[CAMERAPROPERTYTYPE_WhiteBalance] = true; }, 18},
        {[](qx::gridwarnings_t& w) { w.property_mismatch[CAMERAPROPERTYTYPE_FocusMode] = true; }, 20},
        {[](qx::gridwarnings_t& w) { w.property_mismatch[CAMERAPROPERTYTYPE_PixelShiftMode] = true; }, 24},
        {[](qx::gridwarnings_t& w) { w.property_mismatch[CAMERAPROPERTYTYPE_ControlMode] = true; }, 25},
    };
    for (const Case& c : cases) {
        // Cleared first, so exactly one flag is set per case and an icon left from the previous
        // one would be noticed.
        grid.warnings = qx::gridwarnings_t{};
        c.set(grid.warnings);
        emit m_app->warningsUpdated(grid.warnings);
        // The signal names the whole range 0-25 whichever flag changed, and section 25 is the last
        // one that has a flag.
        EXPECT_EQ(log.take(), Lines{"header 0-25"});
        // Every section is asked, so the test fails on an icon in the wrong place as well as on a
        // missing one.
        for (int section = 0; section < qx::CameraGridModel::k_columnCount; section++)
            EXPECT_EQ(sameIcon(cameras.headerData(section, Qt::Horizontal, Qt::DecorationRole), icons().m_exclamationIcon),
                      section == c.section)
                << "flag of section " << c.section << ", section " << section;
    }
    // No signal is emitted from here on, and the answers still change: headerData() reads the
    // grid's flags at the moment it is called. The signal only makes views ask again.
    grid.warnings = qx::gridwarnings_t{};
    EXPECT_FALSE(cameras.headerData(0, Qt::Horizontal, Qt::DecorationRole).isValid());
    EXPECT_FALSE(nodes.headerData(12, Qt::Horizontal, Qt::DecorationRole).isValid());
    grid.warnings.version_mismatch = true;
    EXPECT_TRUE(sameIcon(nodes.headerData(12, Qt::Horizontal, Qt::DecorationRole), icons().m_exclamationIcon));
    // The neighbouring section shows that the version flag marks its own column alone.
    EXPECT_FALSE(nodes.headerData(11, Qt::Horizontal, Qt::DecorationRole).isValid());
    grid.warnings = qx::gridwarnings_t{};
}

// ---- camera groups --------------------------------------------------------------------------------

TEST_F(ModelsTest, CameraGroupsInByteOrderAndResetOnlyOnRealChange)
{
    addCameras();
    sql("UPDATE camera_metadata SET group_name = 'a' WHERE camera_id = 3");
    sql("INSERT INTO cameras (id, camera_model_id, uuid, serial_number) VALUES (4, 1000, 'u4', 'S4'), (5, 1000, 'u5', 'S5')");
    sql("INSERT INTO camera_metadata (camera_id, group_name) VALUES (4, 'A'), (5, '')");
    // Cameras 1 and 2 now share 'B', which must be listed once.
    sql("UPDATE camera_metadata SET group_name = 'B' WHERE camera_id = 1");
    dispatch();
    qx::CameraGroupsModel groups;
    // Byte order puts capitals before small letters: 'A' is 65, 'B' 66 and 'a' 97. The empty group
    // of camera 5 is left out.
    EXPECT_EQ(groups.stringList(), (QStringList{"A", "B", "a"}));
    qxtest::SignalLog log(&groups);
    // This touches the same table as a group change, but the list comes out the same, so views
    // must not lose their state to a reset.
    sql("UPDATE camera_metadata SET notes = 'dusty' WHERE camera_id = 1");
    dispatch();
    EXPECT_EQ(log.take(), Lines{});
    sql("UPDATE camera_metadata SET group_name = 'Y' WHERE camera_id = 3");
    dispatch();
    EXPECT_EQ(log.take(), Lines{"reset"});
    EXPECT_EQ(groups.stringList(), (QStringList{"A", "B", "Y"}));
}

}  // namespace
