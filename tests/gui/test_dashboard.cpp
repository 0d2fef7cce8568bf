// The Dashboard window over a seeded catalogue, offscreen: what it restores from the options, how the
// status, group and sort choices reach its camera list and the options, when it repaints on the GUI
// tick, and the tile grid, magnifier and header line it lays out for a frame.
#include "support/modeltest.h"

#include "app/gui/gpu/gpu_gpu.h"
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/model/model_cameragrid.h"
#include "app/gui/widget/widget_dashboard.h"
#include "app/gui/widget/widget_dashboardlvoptions.h"
#include "app/gui/widget/widget_dashboardoptions.h"

#include "qx/core/time.h"

#include <QAction>
#include <QCheckBox>
#include <QComboBox>
#include <QMenu>
#include <QPushButton>
#include <QSignalSpy>
#include <QToolButton>
#include <QTranslator>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <tuple>
#include <vector>

namespace {

using Ids = std::set<int64_t>;

class DashboardTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        ASSERT_TRUE(m_app->createModels());
    }

    // One camera per status: ids 1 Ready, 2 Busy, 3 Disconnected, 4 Lost, 5 Error, 6 Absent; cameras
    // 1 to 3 in group "Left", 4 in "Right".
    void seedStatuses()
    {
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
        sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status) VALUES"
            " (1, 1000, 'S1', 'u1', 'Ready'), (2, 1000, 'S2', 'u2', 'Busy'), (3, 1000, 'S3', 'u3', 'Disconnected'),"
            " (4, 1000, 'S4', 'u4', 'Lost'), (5, 1000, 'S5', 'u5', 'Error'), (6, 1000, 'S6', 'u6', 'Absent')");
        sql("INSERT INTO camera_metadata (camera_id, group_name) VALUES (1, 'Left'), (2, 'Left'), (3, 'Left'),"
            " (4, 'Right')");
        dispatch();
    }

    static Ids shown(const qx::DashboardWidget& w)
    {
        Ids ids;
        for (int row = 0; row < w.model().rowCount(); row++)
            ids.insert(qx::cameraIdFromIndex(w.model().index(row, 0)).id);
        return ids;
    }
    static QList<QAction*> statusActions(qx::DashboardWidget& w)
    {
        return w.findChild<QPushButton*>("buttonFilterStatus")->menu()->actions();
    }
    std::string option(const qx::String& value) { return value.c_str() ? value.c_str() : ""; }
};

TEST_F(DashboardTest, FirstStartRestoresTheDefaults)
{
    qx::DashboardWidget w;
    EXPECT_TRUE(w.findChild<QToolButton*>("buttonInfo")->isChecked());
    EXPECT_TRUE(w.findChild<QToolButton*>("buttonHighlights")->isChecked());
    EXPECT_FALSE(w.findChild<QToolButton*>("buttonFilters")->isChecked());
    EXPECT_TRUE(w.findChild<QWidget*>("filterBar")->isHidden());
    EXPECT_EQ(w.findChild<QComboBox*>("comboSortBy")->currentText(), "Status");
    EXPECT_FALSE(w.findChild<QCheckBox*>("checkReverseSort")->isChecked());
    EXPECT_EQ(w.model().sortColumn(), 0);
    EXPECT_EQ(w.model().sortOrder(), Qt::AscendingOrder);

    QStringList checked;
    for (QAction* a : statusActions(w))
        if (a->isChecked())
            checked << a->text();
    EXPECT_EQ(checked.join(','), "Ready,Busy,Disconnected,Lost,Error");
    EXPECT_EQ(option(options().dashboard.filterStatus), "Ready,Busy,Disconnected,Lost,Error");
    EXPECT_EQ(w.findChild<QComboBox*>("comboCameraGroup")->itemText(0), "ALL");
    EXPECT_EQ(w.findChild<QComboBox*>("comboNode")->count(), 1);
}

TEST_F(DashboardTest, StatusFilterFromOptionsAndMenu)
{
    seedStatuses();
    struct Case {
        const char* stored;
        Ids expected;
    } cases[] = {
        {"", {1, 2, 3, 4, 5}},  // first start: Absent hidden
        {"Lost", {4}},
        {"Ready,Busy,Disconnected,Lost,Error,Absent", {1, 2, 3, 4, 5, 6}},
        {"lost", {1, 2, 3, 4, 5, 6}},  // names match exactly: nothing checked shows everything
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        options().dashboard.filterStatus = qx::String(c.stored);
        qx::DashboardWidget w;
        EXPECT_EQ(shown(w), c.expected);
    }

    // Unchecking every status in the menu shows every camera again and stores no name.
    options().dashboard.filterStatus = qx::String("Lost");
    qx::DashboardWidget w;
    QSignalSpy changed(m_app, &qx::GUIApplication::optionsChanged);
    for (QAction* a : statusActions(w))
        a->setChecked(false);
    EXPECT_EQ(shown(w), (Ids{1, 2, 3, 4, 5, 6}));
    EXPECT_EQ(option(options().dashboard.filterStatus), "");
    EXPECT_EQ(changed.count(), 1);
    statusActions(w)[1]->setChecked(true);  // Busy
    EXPECT_EQ(shown(w), (Ids{2}));
    EXPECT_EQ(option(options().dashboard.filterStatus), "Busy");
}

TEST_F(DashboardTest, SortFieldSelectsItsItemOrStatus)
{
    seedStatuses();
    struct Case {
        const char* stored;
        bool reverse;
        const char* item;
        int column;
    } cases[] = {
        {"", false, "Status", 0},     {"status", false, "Status", 0}, {"Node", true, "Status", 0},
        {"Serial", true, "Serial", 6}, {"Batch", false, "Batch", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.stored);
        options().dashboard.sortField = qx::String(c.stored);
        options().dashboard.reverseSort = c.reverse;
        qx::DashboardWidget w;
        EXPECT_EQ(w.findChild<QComboBox*>("comboSortBy")->currentText(), c.item);
        EXPECT_EQ(w.findChild<QCheckBox*>("checkReverseSort")->isChecked(), c.reverse);
        EXPECT_EQ(w.model().sortColumn(), c.column);
        EXPECT_EQ(w.model().sortOrder(), c.reverse ? Qt::DescendingOrder : Qt::AscendingOrder);
        // Restoring is not a user choice: the stored text stays as it was.
        EXPECT_EQ(option(options().dashboard.sortField), c.stored);
    }

    // A user choice sorts the tiles and stores the item's text.
    options().dashboard.sortField = qx::String("");
    options().dashboard.reverseSort = false;
    qx::DashboardWidget w;
    w.findChild<QComboBox*>("comboSortBy")->setCurrentIndex(5);  // Serial
    w.findChild<QCheckBox*>("checkReverseSort")->setChecked(true);
    EXPECT_EQ(option(options().dashboard.sortField), "Serial");
    EXPECT_TRUE(options().dashboard.reverseSort);
    EXPECT_EQ(qx::cameraIdFromIndex(w.model().index(0, 0)).id, 5);

    // Under a translation the items keep their plain texts, so the stored sort is found again.
    struct Shouting : QTranslator {
        QString translate(const char* context, const char* text, const char*, int) const override
        {
            return QByteArray(context) == "DashboardWidget" ? QString::fromLatin1(text).toUpper() : QString();
        }
    } shouting;
    QCoreApplication::installTranslator(&shouting);
    options().dashboard.sortField = qx::String("Serial");
    {
        qx::DashboardWidget translated;
        EXPECT_EQ(translated.findChild<QComboBox*>("comboSortBy")->currentText(), "Serial");
        EXPECT_EQ(translated.model().sortColumn(), 6);
        translated.findChild<QComboBox*>("comboSortBy")->setCurrentIndex(6);
        EXPECT_EQ(option(options().dashboard.sortField), "Batch");
    }
    QCoreApplication::removeTranslator(&shouting);
}

// A photographer finds a camera by where its tile stands. After a shot every camera goes Busy and
// back to Ready, one at a time in whatever order they finish: cameras with the same sort value must
// come back to the same places, by name and then by id, for every sort field and in both directions.
TEST_F(DashboardTest, TilesKeepTheirPlacesWhenCamerasGoBusyAndBack)
{
    constexpr int k_cameras = 24;
    struct Camera {
        int id;
        std::string name, group, make, model, serial;
        int batch;
    };
    std::vector<Camera> cameras;
    sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1'), (1001, 'Other', 'M2'),"
        " (1002, 'Maker', 'M2')");
    for (int id = 1; id <= k_cameras; id++) {
        char name[16];
        std::snprintf(name, sizeof(name), "Cam %02d", (id * 7) % k_cameras);  // not in id order
        Camera c{id, name, id % 3 == 0 ? "" : id % 3 == 1 ? "Left" : "Right", "Maker", "M1", "", id % 3};
        if (id == 20)
            c.name = cameras[2].name;  // the same name as camera 3: the id decides
        if (id == k_cameras)
            c.name.clear();  // no name at all
        const int model = id % 4 == 0 ? 1001 : id % 5 == 0 ? 1002 : 1000;
        c.make = model == 1001 ? "Other" : "Maker";
        c.model = model == 1000 ? "M1" : "M2";
        c.serial = "S" + std::to_string(100 - id);
        cameras.push_back(c);
        const std::string n = std::to_string(id);
        sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status, batch_num) VALUES (" + n + ", " +
            std::to_string(model) + ", '" + c.serial + "', 'u" + n + "', 'Ready', " + std::to_string(c.batch) + ")");
        sql("INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (" + n + ", " +
            (c.name.empty() ? std::string("NULL") : "'" + c.name + "'") + ", '" + c.group + "')");
    }
    dispatch();

    qx::DashboardWidget w;
    QComboBox* sortBy = w.findChild<QComboBox*>("comboSortBy");
    QCheckBox* reverse = w.findChild<QCheckBox*>("checkReverseSort");
    const auto tiles = [&]() {
        std::vector<int> ids;
        for (int row = 0; row < w.model().rowCount(); row++)
            ids.push_back(int(qx::cameraIdFromIndex(w.model().index(row, 0)).id));
        return ids;
    };
    // Every camera Busy at once, then Ready one by one, in an order unlike any sort order.
    const auto shoot = [&]() {
        sql("UPDATE cameras SET status = 'Busy'");
        dispatch();
        for (int k = 0; k < k_cameras; k++) {
            sql("UPDATE cameras SET status = 'Ready' WHERE id = " + std::to_string((k * 5) % k_cameras + 1));
            dispatch();
        }
    };

    using Key = std::function<std::string(const Camera&)>;
    const struct Case {
        const char* item;
        Key key;  // the sort value, comparable as text
    } cases[] = {
        {"Status", [](const Camera&) { return std::string("Ready"); }},
        {"Name", [](const Camera& c) { return c.name; }},
        {"Group", [](const Camera& c) { return c.group; }},
        {"Make", [](const Camera& c) { return c.make; }},
        {"Model", [](const Camera& c) { return c.model; }},
        {"Serial", [](const Camera& c) { return c.serial; }},
        {"Batch", [](const Camera& c) { return std::to_string(c.batch); }},  // one digit: text order is number order
    };
    for (const Case& c : cases) {
        for (const bool descending : {false, true}) {
            SCOPED_TRACE(std::string(c.item) + (descending ? ", reversed" : ""));
            sortBy->setCurrentIndex(sortBy->findText(c.item));
            reverse->setChecked(descending);
            ASSERT_EQ(sortBy->currentText(), c.item);

            // The value decides; equals stand by name, then by id, whichever the direction.
            std::vector<Camera> sorted = cameras;
            std::sort(sorted.begin(), sorted.end(), [&](const Camera& a, const Camera& b) {
                const std::string ka = c.key(a), kb = c.key(b);
                if (ka != kb)
                    return descending ? kb < ka : ka < kb;
                return std::tie(a.name, a.id) < std::tie(b.name, b.id);
            });
            std::vector<int> expected;
            for (const Camera& camera : sorted)
                expected.push_back(camera.id);

            EXPECT_EQ(tiles(), expected) << "before";
            for (int shot = 1; shot <= 3; shot++) {
                shoot();
                EXPECT_EQ(tiles(), expected) << "after shot " << shot;
            }
        }
    }
}

TEST_F(DashboardTest, ActiveFiltersLightTheFilterButton)
{
    seedStatuses();
    qx::DashboardWidget w;
    QToolButton* funnel = w.findChild<QToolButton*>("buttonFilters");
    // The first start hides only Absent cameras: that is no filter to point at.
    EXPECT_FALSE(funnel->property("filterActive").toBool());
    EXPECT_EQ(funnel->toolTip(), "Show Filters");

    const QList<QAction*> actions = statusActions(w);
    actions[0]->setChecked(false);  // Ready hidden
    EXPECT_TRUE(funnel->property("filterActive").toBool());
    EXPECT_TRUE(funnel->toolTip().contains("Status: Busy, Disconnected, Lost, Error")) << funnel->toolTip().toStdString();

    QComboBox* group = w.findChild<QComboBox*>("comboCameraGroup");
    group->setCurrentIndex(group->findData("Left"));
    EXPECT_TRUE(funnel->toolTip().contains("Group: Left")) << funnel->toolTip().toStdString();

    // The filter bar hidden by a workspace reset leaves the filters, and the cue, in place.
    w.hideFilters();
    EXPECT_TRUE(funnel->property("filterActive").toBool());
    for (QAction* action : actions)
        action->setChecked(true);
    group->setCurrentIndex(0);
    EXPECT_FALSE(funnel->property("filterActive").toBool());
    EXPECT_EQ(funnel->toolTip(), "Show Filters");
}

TEST_F(DashboardTest, GroupComboFollowsTheCatalogueWithoutTouchingTheOption)
{
    seedStatuses();
    options().dashboard.filterGroup = qx::String("Gone");
    {
        // A stored group nobody has: "ALL", every camera, and the option kept.
        qx::DashboardWidget w;
        QComboBox* combo = w.findChild<QComboBox*>("comboCameraGroup");
        EXPECT_EQ(combo->currentText(), "ALL");
        EXPECT_EQ(combo->count(), 3);  // ALL, Left, Right
        EXPECT_EQ(shown(w), (Ids{1, 2, 3, 4, 5}));
        EXPECT_EQ(option(options().dashboard.filterGroup), "Gone");
    }

    options().dashboard.filterGroup = qx::String("Left");
    qx::DashboardWidget w;
    QComboBox* combo = w.findChild<QComboBox*>("comboCameraGroup");
    EXPECT_EQ(combo->currentText(), "Left");
    EXPECT_EQ(shown(w), (Ids{1, 2, 3}));

    // Renaming "Right" repopulates the combo; the selection stays and no group change is sent.
    QSignalSpy changed(m_app, &qx::GUIApplication::optionsChanged);
    QSignalSpy index(combo, &QComboBox::currentIndexChanged);
    sql("UPDATE camera_metadata SET group_name = 'Centre' WHERE camera_id = 4");
    dispatch();
    QCoreApplication::processEvents();
    QStringList items;
    for (int i = 0; i < combo->count(); i++)
        items << combo->itemText(i);
    EXPECT_EQ(items.join(','), "ALL,Centre,Left");
    EXPECT_EQ(combo->currentText(), "Left");
    EXPECT_EQ(changed.count(), 0);
    EXPECT_EQ(index.count(), 0);
    EXPECT_EQ(shown(w), (Ids{1, 2, 3}));

    // Picking an item is a user choice: it filters and is stored.
    combo->setCurrentIndex(combo->findText("Centre"));
    EXPECT_EQ(shown(w), (Ids{4}));
    EXPECT_EQ(option(options().dashboard.filterGroup), "Centre");
    EXPECT_TRUE(options().dashboard.filterByGroup);
    EXPECT_EQ(changed.count(), 1);
    combo->setCurrentIndex(0);
    EXPECT_EQ(shown(w), (Ids{1, 2, 3, 4, 5}));
    EXPECT_FALSE(options().dashboard.filterByGroup);
}

TEST_F(DashboardTest, TickRepaintsOnlyWhileAnimatingAndVisible)
{
    options().dashboard.highlightWarnings = false;
    options().dashboard.showLiveview = false;
    qx::DashboardWidget w;
    w.resize(400, 300);
    w.show();
    gpu_t gpu{};  // no drawing context: a frame only re-evaluates the tick
    gpuview_t view;
    gpuview_init(view);
    auto frame = [&]() { w.draw(&gpu, &view, w.surface()->uiState()); };

    frame();
    EXPECT_FALSE(w.isTickConnected());
    // Turning highlights on takes effect from the next frame.
    w.findChild<QToolButton*>("buttonHighlights")->click();
    EXPECT_TRUE(options().dashboard.highlightWarnings);
    EXPECT_FALSE(w.isTickConnected());
    frame();
    EXPECT_TRUE(w.isTickConnected());
    w.hide();
    EXPECT_FALSE(w.isTickConnected());
    frame();
    EXPECT_FALSE(w.isTickConnected());  // a hidden window stays quiet

    w.findChild<QToolButton*>("buttonHighlights")->click();
    options().dashboard.showLiveview = true;  // as the live-view panel sets it
    w.show();
    frame();
    EXPECT_TRUE(w.isTickConnected());
    options().dashboard.showLiveview = false;
    frame();
    EXPECT_FALSE(w.isTickConnected());
    gpuview_free(view);
}

TEST_F(DashboardTest, HeaderCountsTheShownCameras)
{
    sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
    struct Case {
        const char* what;
        const char* statuses;  // the cameras' statuses, one letter each
        const char* text;
    } cases[] = {
        {"no camera", "", "0 cameras ready"},
        {"one Ready", "R", "1 camera ready"},
        {"one Lost", "L", "0 of 1 camera ready"},
        {"Busy counts as ready", "RRB", "3 cameras ready"},
        {"one Error among four", "RRBE", "3 of 4 cameras ready"},
        {"filtered-out Absent cameras count nowhere", "RAA", "1 camera ready"},
    };
    int id = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Earlier cases' cameras go Absent, which the default filter hides.
        sql("UPDATE cameras SET status = 'Absent'");
        for (const char* s = c.statuses; *s; s++, id++) {
            const char* status = *s == 'R' ? "Ready" : *s == 'B' ? "Busy" : *s == 'L' ? "Lost" : *s == 'E' ? "Error" : "Absent";
            sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status) VALUES (" + std::to_string(id) +
                ", 1000, 'S" + std::to_string(id) + "', 'u" + std::to_string(id) + "', '" + status + "')");
        }
        dispatch();
        qx::DashboardWidget w;
        int ready = 0;
        const int total = qx::dashboard_count_ready(w.model(), &ready);
        EXPECT_EQ(qx::dashboard_header_text(ready, total), c.text);
    }
}

TEST(DashboardLayout, GridPlacesTilesInsideTheBand)
{
    struct Case {
        const char* what;
        int n;
        float w, h;
        int cols, rows;
        float gap;
        Rect2 first, last;  // tiles 0 and n - 1
    } cases[] = {
        {"no camera", 0, 400, 336, 1, 1, 10, {}, {}},
        {"one camera fills the band inside a margin of 10", 1, 400, 336, 1, 1, 10, {10, 46, 390, 326}, {10, 46, 390, 326}},
        {"five cameras: 3 x 2, the sixth place empty", 5, 310, 266, 3, 2, 10, {10, 46, 100, 146}, {110, 156, 200, 256}},
        {"places below 28 pixels: gap of 1 % of the smaller side", 100, 300, 236, 10, 10, 2, {2, 38, 29.8f, 55.8f}, {270.2f, 216.2f, 298, 234}},
        {"a tiny surface keeps a gap of 1", 100, 60, 136, 10, 10, 1, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const qx::DashboardGrid g = qx::dashboard_grid(c.n, c.w, c.h);
        EXPECT_EQ(g.cols, c.cols);
        EXPECT_EQ(g.rows, c.rows);
        EXPECT_FLOAT_EQ(g.gap, c.gap);
        if (c.first.width() > 0) {
            const Rect2 first = qx::dashboard_tile_rect(g, 0), last = qx::dashboard_tile_rect(g, c.n - 1);
            EXPECT_NEAR(first.left, c.first.left, 1e-3);
            EXPECT_NEAR(first.top, c.first.top, 1e-3);
            EXPECT_NEAR(first.right, c.first.right, 1e-3);
            EXPECT_NEAR(first.bottom, c.first.bottom, 1e-3);
            EXPECT_NEAR(last.right, c.last.right, 1e-3);
            EXPECT_NEAR(last.bottom, c.last.bottom, 1e-3);
            // The grid stays inside the surface with the gap around it.
            EXPECT_LE(last.right, c.w - g.gap + 1e-3);
            EXPECT_LE(last.bottom, c.h - g.gap + 1e-3);
        }
        if (c.n == 100) {
            EXPECT_LT(qx::dashboard_tile_rect(g, 0).width(), qx::k_dashboardSmallTile);
        }
    }
}

TEST(DashboardLayout, MagnifierBesideTheHoveredTile)
{
    // Surface 300 x 236: band 200 high, s = 1 clamped to 0.6, 180 x 120 shrunk to 4:3 = 160 x 120.
    struct Case {
        const char* what;
        Rect2 tile;
        Rect2 expected;
    } cases[] = {
        {"room on the right", {10, 40, 30, 60}, {32, 40, 192, 160}},
        {"no room on the right: to the left", {200, 40, 220, 60}, {38, 40, 198, 160}},
        {"near the bottom: lifted above the edge", {10, 200, 30, 220}, {32, 114, 192, 234}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Rect2 r = qx::dashboard_magnifier_rect(c.tile, 2, 300, 236);
        EXPECT_NEAR(r.left, c.expected.left, 1e-3);
        EXPECT_NEAR(r.top, c.expected.top, 1e-3);
        EXPECT_NEAR(r.right, c.expected.right, 1e-3);
        EXPECT_NEAR(r.bottom, c.expected.bottom, 1e-3);
    }
}

}  // namespace

namespace {

TEST(DashboardTile, ReviewBadgeCountsDownThenLiveViewReturns)
{
    const int64_t second = time_to_ticks(1, TIMEUNIT_Seconds);
    const int64_t saved = 1000 * second;
    struct Case {
        const char* what;
        int64_t frame;  // frame time after the save
        bool recording;
        int left;
        const char* text;
        int state;
    } cases[] = {
        {"just saved", 0, false, 4, "LIVEVIEW: REVIEW 4", 1},
        {"0.9 s", second * 9 / 10, false, 4, "LIVEVIEW: REVIEW 4", 1},
        {"1 s", second, false, 3, "LIVEVIEW: REVIEW 3", 1},
        {"2.5 s", second * 5 / 2, false, 2, "LIVEVIEW: REVIEW 2", 1},
        {"3.99 s", second * 399 / 100, false, 1, "LIVEVIEW: REVIEW 1", 1},
        {"4 whole seconds: live view again", 4 * second, false, 0, "LIVEVIEW", 2},
        {"a save stamped after the frame began", -second / 2, false, 4, "LIVEVIEW: REVIEW 4", 1},
        {"recording shows red even while reviewing", second, true, 3, "LIVEVIEW", 0},
        {"recording after the review", 10 * second, true, 0, "LIVEVIEW", 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const int left = qx::dashboard_review_left(saved, saved + c.frame, 4);
        EXPECT_EQ(left, c.left);
        int state = -1;
        EXPECT_EQ(qx::dashboard_liveview_badge(c.recording, left, &state), c.text);
        EXPECT_EQ(state, c.state);
    }
    EXPECT_EQ(qx::dashboard_review_left(saved, saved, 0), 0);  // no review time: straight back to live view
}

TEST(DashboardTile, ExposureLinesShowDashesForEmptyValues)
{
    struct Case {
        const char* shutter;
        const char* aperture;
        const char* iso;
        const char* exposure;
        const char* isoLine;
    } cases[] = {
        {"", "", "", "-   -", "ISO -"},
        {"1/125", "5.6", "100", "1/125 sec   f/5.6", "ISO 100"},
        {"", "8", "", "-   f/8", "ISO -"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.exposure);
        std::string exposure, iso;
        qx::dashboard_exposure_lines(c.shutter, c.aperture, c.iso, &exposure, &iso);
        EXPECT_EQ(exposure, c.exposure);
        EXPECT_EQ(iso, c.isoLine);
    }
}

TEST_F(DashboardTest, ToolbarMenusHoldTheOptionPanelsWhoseChangesTakeEffect)
{
    options().dashboard.highlightWarnings = false;
    options().dashboard.showLiveview = false;
    options().dashboard.showPhotos = true;
    qx::DashboardWidget w;
    w.resize(400, 300);
    w.show();
    auto* panel = w.findChild<QToolButton*>("buttonOptions")->menu()->findChild<qx::DashboardOptionsWidget*>();
    auto* lvPanel = w.findChild<QToolButton*>("buttonLiveview")->menu()->findChild<qx::DashboardLVOptionsWidget*>();
    ASSERT_TRUE(panel && lvPanel);

    panel->findChild<QCheckBox*>("check_showPhotos")->click();
    EXPECT_FALSE(options().dashboard.showPhotos);

    // Live view turned on in its panel animates the surface from the next frame.
    gpu_t gpu{};
    gpuview_t view;
    gpuview_init(view);
    w.draw(&gpu, &view, w.surface()->uiState());
    EXPECT_FALSE(w.isTickConnected());
    QCheckBox* showLiveview = lvPanel->findChild<QCheckBox*>("check_showLiveview");
    ASSERT_TRUE(showLiveview);
    showLiveview->click();
    EXPECT_TRUE(options().dashboard.showLiveview);
    w.draw(&gpu, &view, w.surface()->uiState());
    EXPECT_TRUE(w.isTickConnected());
    gpuview_free(view);
}

// A tile asks for the level of the size it draws. Level 0 is the whole photo (for 24 megapixels a full
// decode and a texture of about 90 MB): it is asked for only when the photos row does not know the size.
TEST_F(DashboardTest, TileAsksForItsDrawnLevelAndTheWholePhotoOnlyWithoutASize)
{
    sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
    sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status) VALUES (1, 1000, 'S1', 'u1', 'Ready')");
    sql("INSERT INTO photos (id, uuid, camera_id, filename, width, height, is_image, is_saved) VALUES"
        " (1, 'p1', 1, '/nowhere/a.jpg', 5568, 3712, 1, 1), (2, 'p2', 1, '/nowhere/b.jpg', 0, 0, 1, 1)");
    dispatch();
    gputracker_t tracker;
    gputracker_init(tracker);
    struct Case {
        int64_t photo;
        uint32_t pending;
    } const cases[] = {{1, 1u << 3}, {2, 1u}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.photo);
        qx::gpuphoto_t* photo = gputracker_photo(tracker, PhotoId(k.photo));
        ASSERT_NE(photo, nullptr);
        // A tile of six on a 1600 x 1000 surface.
        gpuphoto_texture_for_rect(*photo, Rect2{10, 46, 530, 393}, ORIENTATION_None);
        EXPECT_EQ(photo->pending, k.pending);
    }
    gputracker_discard(tracker);
    gputracker_free(tracker);
}

}  // namespace
