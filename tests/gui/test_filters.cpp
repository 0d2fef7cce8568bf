// The filter models over a seeded catalogue: which rows each setting lets through, read as record ids
// of the shared models that the GUI application makes, and how the filters follow database changes.
#include "support/modeltest.h"

#include "app/gui/gui_models.h"
#include "app/gui/model/model_camerafilter.h"

#include <QSortFilterProxyModel>

#include <algorithm>
#include <functional>
#include <set>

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
};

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

}  // namespace
