// The Cameras, Network and Backup windows over a seeded catalogue, offscreen: the camera filters and
// what they store, the property editor, the network figures and what each network option writes, the
// backup list, its count and the backup folder field.
#include "support/modeltest.h"

#include "app/gui/gui_models.h"
#include "app/gui/model/model_cameragrid.h"
#include "app/gui/model/model_cameramenu.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_backup.h"
#include "app/gui/widget/widget_cameradb.h"
#include "app/gui/widget/widget_nodedb.h"
#include "app/network.h"
#include "grid/grid.h"
#include "grid/gridactions.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QFileDialog>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPointer>
#include <QProgressBar>
#include <QPushButton>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTableView>
#include <QTest>
#include <QWindow>

#include <cstdlib>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;

class DbWindowsTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        // Nothing here draws with GL; with a display at hand the offscreen platform would load the
        // GL driver through GLX just to answer the drawing probe, and the unloaded driver leaks.
        setenv("QT_QPA_OFFSCREEN_NO_GLX", "1", 1);
        ModelTest::SetUp();
        ASSERT_TRUE(m_app->createModels());
    }
    static qx::Options& options() { return *qx::AppContext().options(); }
    static uint64_t applies() { return options().m_version.counter.load(); }
    static std::string str(const qx::String& s) { return std::string(s.cstr, s.length); }
    static std::string str(const QString& s) { return s.toStdString(); }
    static Lines items(const QComboBox* combo)
    {
        Lines out;
        for (int i = 0; i < combo->count(); ++i)
            out.push_back(str(combo->itemText(i)));
        return out;
    }
    static Lines checkedEntries(const QMenu* menu)
    {
        Lines out;
        for (const QAction* a : menu->actions())
            if (a->isChecked())
                out.push_back(str(a->text()));
        return out;
    }
    static void addCameras()
    {
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
        sql("INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status) VALUES"
            " (1, 1000, 'u1', 'S1', 'Ready'), (2, 1000, 'u2', 'S2', 'Busy'), (3, 1000, 'u3', 'S3', 'Absent'),"
            " (4, 1000, 'u4', 'S4', 'Disconnected'), (5, 1000, 'u5', 'S5', 'Error'), (6, 1000, 'u6', 'S6', 'Ready')");
        sql("INSERT INTO camera_metadata (camera_id, name, group_name) VALUES"
            " (1, 'C1', 'B'), (2, 'C2', 'a'), (3, 'C3', 'a'), (4, 'C4', NULL), (5, 'C5', ''), (6, 'C6', 'a')");
        dispatch();
    }
};

// ---- Cameras window --------------------------------------------------------------------------------

// The row of the Cameras window that shows a camera, or -1.
int camera_row(qx::CameraDBWidget& window, int64_t id)
{
    for (int row = 0; row < window.model().rowCount(); ++row)
        if (qx::cameraIdFromIndex(window.model().index(row, 0)).id == id)
            return row;
    return -1;
}

TEST_F(DbWindowsTest, CameraStatusFilterStartsWithoutAbsentAndStoresItsChoice)
{
    addCameras();
    qx::CameraDBWidget window;
    QMenu* menu = window.buttonFilterStatus->menu();
    EXPECT_EQ(checkedEntries(menu), (Lines{"Ready", "Busy", "Disconnected", "Lost", "Error"}));
    EXPECT_EQ(str(options().cameradbFilterStatus), "Ready,Busy,Disconnected,Lost,Error");
    EXPECT_EQ(window.model().rowCount(), 5);  // the Absent camera is hidden

    menu->actions()[4]->setChecked(true);  // Absent too: all six, no status filter
    EXPECT_EQ(str(options().cameradbFilterStatus), "Ready,Busy,Disconnected,Lost,Absent,Error");
    EXPECT_EQ(window.model().rowCount(), 6);
    for (QAction* entry : menu->actions())
        entry->setChecked(false);  // none: every camera shows, and the option is empty
    EXPECT_EQ(str(options().cameradbFilterStatus), "");
    EXPECT_EQ(window.model().rowCount(), 6);
    EXPECT_EQ(str(window.labelSelection->text()), "6 camera(s), 0 selected");

    window.table->selectRow(0);
    window.table->selectionModel()->select(window.model().index(2, 0),
                                           QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(str(window.labelSelection->text()), "6 camera(s), 2 selected");

    options().cameradbFilterStatus = qx::String("Busy,Absent");
    qx::CameraDBWidget second;
    EXPECT_EQ(checkedEntries(second.buttonFilterStatus->menu()), (Lines{"Busy", "Absent"}));
    EXPECT_EQ(second.model().rowCount(), 2);
}

TEST_F(DbWindowsTest, GroupAndNodeCombosFollowTheCatalogue)
{
    addCameras();
    sql("INSERT INTO nodes (id, address, name, is_network) VALUES (100, 'a1', 'Zed', 1), (101, 'a2', 'Alpha', 1),"
        " (102, 'a3', 'Local', 0), (103, 'a4', '', 1), (104, 'a5', NULL, 1)");
    dispatch();
    qx::CameraDBWidget window;
    EXPECT_EQ(items(window.comboNode), (Lines{"ALL", "Alpha", "Zed"}));
    EXPECT_EQ(items(window.comboCameraGroup), (Lines{"ALL", "B", "a"}));

    window.comboCameraGroup->setCurrentIndex(1);
    EXPECT_EQ(str(options().cameradbFilterGroup), "B");
    EXPECT_EQ(window.model().rowCount(), 1);

    const uint64_t before = applies();
    sql("UPDATE camera_metadata SET group_name = 'C' WHERE camera_id = 1");
    dispatch();
    EXPECT_EQ(items(window.comboCameraGroup), (Lines{"ALL", "C", "a"}));
    EXPECT_EQ(window.comboCameraGroup->currentIndex(), 0);
    EXPECT_EQ(window.model().rowCount(), 5);  // no group filter any more
    EXPECT_EQ(str(options().cameradbFilterGroup), "B");  // kept until another pick
    EXPECT_EQ(applies(), before);

    options().cameradbFilterGroup = qx::String("a");  // a restart picks the stored group
    qx::CameraDBWidget second;
    EXPECT_EQ(str(second.comboCameraGroup->currentText()), "a");
    EXPECT_EQ(second.model().rowCount(), 2);  // C2 (Busy) and C6; C3 is Absent
}

// Without a stored header, the columns fit their texts when the window first shows and when cameras
// arrive later (simulated ones differ only by serial number); once the user takes the header, the
// widths are theirs.
TEST_F(DbWindowsTest, CameraColumnsFitTheirContentUntilTheUserTakesTheHeader)
{
    addCameras();
    sql("UPDATE cameras SET serial_number = 'TEST_0_0_windows_with_a_long_serial' WHERE id = 1");
    dispatch();
    qx::CameraDBWidget window;
    window.resize(1200, 400);
    window.show();
    QCoreApplication::processEvents();
    QHeaderView* header = window.table->horizontalHeader();
    auto expectFitted = [&](const char* when) {
        SCOPED_TRACE(when);
        for (int c = 0; c < header->count(); ++c) {
            if (header->isSectionHidden(c) || header->visualIndex(c) == header->count() - 1)
                continue;
            const QAbstractItemView* view = window.table;  // the hint is public only here
            EXPECT_GE(window.table->columnWidth(c), view->sizeHintForColumn(c)) << "column " << c;
        }
    };
    expectFitted("first show");
    sql("INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status) VALUES"
        " (7, 1000, 'u7', 'TEST_5_7_windows_and_an_even_longer_serial_number', 'Ready')");
    sql("INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (7, 'C7', 'a')");
    dispatch();
    QCoreApplication::processEvents();
    expectFitted("a camera arrived");

    QTest::mousePress(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    QTest::mouseRelease(header->viewport(), Qt::LeftButton, Qt::NoModifier, QPoint(2, 2));
    for (int c = 0; c < header->count(); ++c)
        window.table->setColumnWidth(c, 60);
    sql("INSERT INTO cameras (id, camera_model_id, uuid, serial_number, status) VALUES"
        " (8, 1000, 'u8', 'another_serial_even_longer_than_all_the_others_were', 'Ready')");
    sql("INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (8, 'C8', 'a')");
    dispatch();
    QCoreApplication::processEvents();
    EXPECT_EQ(window.table->columnWidth(0), 60) << "the user's widths stay";
}

// In a window too narrow for every text, the serial column still ends inside the table: the columns
// left of it narrow (their texts elided) instead, also when the window narrows after the first show.
TEST_F(DbWindowsTest, SerialColumnStaysInsideANarrowWindow)
{
    addCameras();
    sql("UPDATE camera_models SET make = 'A maker with a rather long name', model = 'Z 6 II with a long model text' WHERE id = 1000");
    sql("UPDATE camera_metadata SET name = 'A camera name that takes room ' || camera_id, group_name = 'A long group'");
    sql("UPDATE cameras SET serial_number = 'TEST_0_1_linux' WHERE id = 1");
    dispatch();
    qx::CameraDBWidget window;
    QHeaderView* header = window.table->horizontalHeader();
    const int serial = 6;
    struct Case {
        int width;
        const char* when;
    } const cases[] = {{700, "first show"}, {520, "narrowed"}, {1600, "widened again"}};
    for (const Case& k : cases) {
        SCOPED_TRACE(k.when);
        window.resize(k.width, 400);
        if (!window.isVisible())
            window.show();
        QCoreApplication::processEvents();
        ASSERT_FALSE(header->isSectionHidden(serial));
        EXPECT_LE(header->sectionPosition(serial) + header->sectionSize(serial), window.table->viewport()->width());
        const QAbstractItemView* view = window.table;  // the hint is public only here
        EXPECT_GE(header->sectionSize(serial), view->sizeHintForColumn(serial)) << "the serial is whole";
    }
    // With room for all, every column left of the serial is whole again.
    for (int c = 0; c < serial; ++c) {
        const QAbstractItemView* view = window.table;
        EXPECT_GE(window.table->columnWidth(c), view->sizeHintForColumn(c)) << "column " << c;
    }
}

TEST_F(DbWindowsTest, HiddenCameraColumnSurvivesARestart)
{
    addCameras();
    {
        qx::CameraDBWidget window;
        QAction* make = window.buttonShowColumns->menu()->actions().at(4);
        ASSERT_EQ(str(make->text()), "Make");
        make->setChecked(false);
        EXPECT_TRUE(window.table->horizontalHeader()->isSectionHidden(4));
        EXPECT_GT(options().cameradbState.num_bytes, 0u);
    }
    qx::CameraDBWidget window;
    EXPECT_TRUE(window.table->horizontalHeader()->isSectionHidden(4));
    EXPECT_FALSE(window.buttonShowColumns->menu()->actions().at(4)->isChecked());
    EXPECT_TRUE(window.buttonShowColumns->menu()->actions().at(5)->isChecked());
}

TEST_F(DbWindowsTest, ApertureEditorOffersTheCamerasValues)
{
    addCameras();
    sql("INSERT INTO camera_properties (camera_id, property_type, is_writeable, value, range_json) VALUES"
        " (1, 'Aperture', 1, 'f/8', '[\"f/4\",\"f/5.6\",\"f/8\"]'),"
        " (6, 'Aperture', 1, 'f/11', '[\"f/4\",\"f/8\"]'),"
        " (4, 'Aperture', 1, 'f/8', '[\"f/4\",\"f/8\"]')");
    dispatch();
    Lines sent;
    qx::AppContext().grid().property_sink = [&](const cameraselection_t& s, CameraPropertyType p, const string_t* v) {
        sent.push_back(std::to_string(s.cameraId.id) + " " + string_cstr(CameraPropertyType_to_string(p)) + " " +
                       string_cstr(v));
    };
    qx::CameraDBWidget window;
    window.show();
    auto rowOf = [&](int64_t id) { return camera_row(window, id); };
    struct Case {
        int64_t camera;
        Lines items;
        int current;
        bool enabled;
    };
    const Case cases[] = {
        {1, {"f/4", "f/5.6", "f/8"}, 2, true},  // connected: its range, the current value chosen
        {6, {"f/4", "f/8"}, -1, true},          // a value outside the range selects nothing
        {4, {}, -1, false},                     // disconnected: empty and disabled
    };
    QAbstractItemDelegate* delegate = window.table->itemDelegate();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.camera);
        const QModelIndex index = window.model().index(rowOf(c.camera), 11);
        std::unique_ptr<QWidget> editor(delegate->createEditor(window.table->viewport(), QStyleOptionViewItem(), index));
        auto* combo = qobject_cast<QComboBox*>(editor.get());
        ASSERT_NE(combo, nullptr);
        delegate->setEditorData(combo, index);
        combo->hidePopup();
        EXPECT_EQ(items(combo), c.items);
        EXPECT_EQ(combo->currentIndex(), c.current);
        EXPECT_EQ(combo->isEnabled(), c.enabled);
        delegate->setModelData(combo, &window.model(), index);  // a focus-out commit
        delegate->setEditorData(combo, index);                   // a later row update leaves it alone
        EXPECT_EQ(items(combo), c.items);
    }
    EXPECT_EQ(sent, (Lines{"1 Aperture f/8"}));  // only the matched editor had anything to send

    // Through the table: a pick commits at once, closes the editor and sends one value.
    sent.clear();
    const QModelIndex index = window.model().index(rowOf(1), 11);
    window.table->setCurrentIndex(index);
    window.table->edit(index);
    auto* combo = qobject_cast<QComboBox*>(window.table->indexWidget(index));
    ASSERT_NE(combo, nullptr);
    combo->hidePopup();
    combo->setCurrentIndex(0);
    emit combo->activated(0);
    QCoreApplication::processEvents();
    EXPECT_EQ(sent, (Lines{"1 Aperture f/4"}));
    qx::AppContext().grid().property_sink = nullptr;
}

// Right-clicking a Name cell opens its editor (every edit trigger is on) and the menu together. A rename
// made while that editor is open, from the menu or through the network's rename, must stay when the
// editor is left: only text typed into it is written back.
TEST_F(DbWindowsTest, RenameIsNotUndoneByTheNameEditorLeftOpen)
{
    addCameras();
    qx::CameraDBWidget window;
    window.show();
    auto rowOf = [&](int64_t id) { return camera_row(window, id); };
    auto storedName = [](int64_t id) {
        return str(qx::SchemaContext().findCameraMetadataByCameraId(CameraId(id)).name);
    };
    auto* menu = qobject_cast<qx::CameraMenu*>(window.buttonCamera->menu());
    ASSERT_NE(menu, nullptr);
    QAction* rename = nullptr;
    for (QAction* a : menu->actions())
        if (a->text() == QStringLiteral("Rename"))
            rename = a;
    ASSERT_NE(rename, nullptr);
    auto renameFromMenu = [&]() {
        menu->updateForSelection();
        ASSERT_TRUE(rename->isEnabled());
        whileModal(
            [](QWidget* w) {
                if (auto* input = qobject_cast<QInputDialog*>(w)) {
                    input->setTextValue(QStringLiteral("Renamed"));
                    input->accept();
                }
            },
            [&]() { rename->trigger(); });
    };
    auto renameThroughTheGrid = []() {
        const qx::String name("Renamed");
        grid_rename_camera(qx::AppContext().grid(), CameraId(1), &name);
    };

    const struct Case {
        const char* what;
        bool fromMenu;
        const char* typed;  // into the open editor before the rename; null: untouched
        const char* stored;
    } cases[] = {
        {"menu, untouched editor", true, nullptr, "Renamed"},
        {"grid, untouched editor", false, nullptr, "Renamed"},
        {"grid, typed over", false, "Typed", "Typed"},  // what the person typed last is what they meant
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sql("UPDATE camera_metadata SET name = 'C1' WHERE camera_id = 1");
        dispatch();
        const QModelIndex cell = window.model().index(rowOf(1), 1);
        window.table->setCurrentIndex(cell);  // the right click's press: row selected, editor open
        QPointer<QLineEdit> editor = qobject_cast<QLineEdit*>(window.table->indexWidget(cell));
        ASSERT_FALSE(editor.isNull());
        EXPECT_EQ(str(editor->text()), "C1");
        if (c.typed)
            editor->setText(QString::fromUtf8(c.typed));

        if (c.fromMenu)
            renameFromMenu();
        else
            renameThroughTheGrid();
        EXPECT_EQ(storedName(1), "Renamed");
        dispatch();
        if (!editor.isNull()) {  // an untouched editor shows the new name, a typed one keeps its text
            EXPECT_EQ(str(editor->text()), c.typed ? c.typed : "Renamed");
        }

        window.table->setCurrentIndex(window.model().index(rowOf(6), 1));  // a click on another row
        QCoreApplication::processEvents();
        EXPECT_EQ(storedName(1), c.stored);
        EXPECT_EQ(storedName(6), "C6") << "the other row's editor opened and was left untouched";
    }
}

// However the name editor opens, it opens with the whole name selected, so that what is typed is the
// new name: a double-click over a word of it, F2, a click on the selected row, typing on the row.
TEST_F(DbWindowsTest, TheNameEditorOpensWithTheWholeNameSelected)
{
    addCameras();
    qx::CameraDBWidget window;
    window.resize(900, 400);
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    QWindow* handle = window.windowHandle();
    ASSERT_NE(handle, nullptr);
    auto storedName = []() { return str(qx::SchemaContext().findCameraMetadataByCameraId(CameraId(1)).name); };
    auto editorOf = [&](const QModelIndex& cell) {
        for (int i = 0; i < 2000 && !qobject_cast<QLineEdit*>(window.table->indexWidget(cell)); ++i)
            QTest::qWait(10);
        return qobject_cast<QLineEdit*>(window.table->indexWidget(cell));
    };
    // A point of the window over the "6" of the name.
    auto overTheMiddle = [&](const QModelIndex& cell) {
        const QRect r = window.table->visualRect(cell);
        const int x = r.left() + 4 + window.table->fontMetrics().horizontalAdvance(QStringLiteral("Z 6"));
        return window.table->viewport()->mapTo(&window, QPoint(x, r.center().y()));
    };

    const struct Case {
        const char* what;
        int how;  // 0: double-click, 1: F2, 2: a click on the selected row, 3: typing
    } cases[] = {{"double-click", 0}, {"F2", 1}, {"click on the selected row", 2}, {"typing", 3}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        sql("UPDATE camera_metadata SET name = 'Z 6 II' WHERE camera_id = 1");
        dispatch();
        const QModelIndex cell = window.model().index(camera_row(window, 1), 1);
        // Start from another row, the way a person comes to the row.
        window.table->setCurrentIndex(window.model().index(camera_row(window, 6), 1));
        QCoreApplication::processEvents();
        if (QWidget* open = window.table->indexWidget(window.table->currentIndex()))
            QTest::keyClick(open, Qt::Key_Escape);
        const QPoint at = overTheMiddle(cell);
        switch (c.how) {
        case 0:
            QTest::mouseDClick(handle, Qt::LeftButton, Qt::NoModifier, at);
            break;
        case 1:
        case 3:
            window.table->setCurrentIndex(cell);
            QCoreApplication::processEvents();
            if (QWidget* open = window.table->indexWidget(cell))
                QTest::keyClick(open, Qt::Key_Escape);
            if (c.how == 1)
                QTest::keyClick(window.table, Qt::Key_F2);
            else
                QTest::keyClicks(window.table, QStringLiteral("L"));
            break;
        case 2:
            window.table->setCurrentIndex(cell);
            QCoreApplication::processEvents();
            if (QWidget* open = window.table->indexWidget(cell))
                QTest::keyClick(open, Qt::Key_Escape);
            QTest::qWait(QApplication::doubleClickInterval() + 50);
            QTest::mouseClick(handle, Qt::LeftButton, Qt::NoModifier, at);
            break;
        }
        QLineEdit* editor = editorOf(cell);
        ASSERT_NE(editor, nullptr);
        QCoreApplication::processEvents();
        if (c.how != 3) {
            EXPECT_EQ(str(editor->selectedText()), "Z 6 II");
            QTest::keyClicks(editor, QStringLiteral("Left"));
        } else {
            QTest::keyClicks(editor, QStringLiteral("eft"));
        }
        QTest::keyClick(editor, Qt::Key_Return);
        QCoreApplication::processEvents();
        EXPECT_EQ(storedName(), "Left");
    }
}

// ---- Network window --------------------------------------------------------------------------------

TEST_F(DbWindowsTest, NetworkStatusShowsStateAndFigures)
{
    qx::Network& network = qx::AppContext().network();
    qx::NodeDBWidget window;
    EXPECT_EQ(str(window.label_statusPort->text()), "-");
    EXPECT_EQ(str(window.label_statusBandwidth->text()), "0.00 MB/sec (0.00 in, 0.00 out)");
    EXPECT_EQ(str(window.label_statusTransfers->text()), "-");
    EXPECT_FALSE(window.progress_transfers->isVisibleTo(&window));

    struct Case {
        qx::NetworkStatus status;
        const char* text;
        const QPixmap* pixmap;
    };
    qx::Resources& res = icons();
    const Case cases[] = {
        {qx::NETWORK_Down, "Down", res.m_nodeOfflinePixmap},  // never a light that reads as running
        {qx::NETWORK_Up, "Ready", res.m_nodeReadyPixmap},
        {qx::NETWORK_Binding, "Error", res.m_nodeErrorPixmap},
    };
    const qx::NetworkStatus saved = network.m_status;
    for (const Case& c : cases) {
        network.m_status = c.status;
        window.updateNetwork();
        EXPECT_EQ(str(window.label_statusNetwork->text()), c.text);
        ASSERT_NE(c.pixmap, nullptr);
        EXPECT_EQ(window.label_statusIcon->pixmap().cacheKey(), c.pixmap->cacheKey()) << c.text;
    }
    // Down for a reason: the address row gives it.
    network.m_status = qx::NETWORK_Down;
    string_set_cstr(&network.m_downReason, "no network interface with a usable IPv4 address is up");
    window.updateNetwork();
    EXPECT_EQ(str(window.label_statusNetwork->text()), "Down");
    EXPECT_EQ(str(window.label_statusAddress->text()), "no network interface with a usable IPv4 address is up");
    EXPECT_EQ(str(window.label_statusNetwork->toolTip()), "no network interface with a usable IPv4 address is up");
    string_clear(&network.m_downReason);
    window.updateNetwork();
    EXPECT_EQ(str(window.label_statusAddress->text()), str(network.m_address));
    network.m_status = saved;

    gridstats_t& stats = qx::AppContext().grid().stats;
    stats.transfers_total = 3;
    stats.transfers_active = 1;
    stats.transfer_progress = 40;
    stats.bandwidth_in = 1.5f;
    stats.bandwidth_out = 0.25f;
    stats.nodes_connected = 2;
    stats.cameras_connected = 4;
    stats.cameras_present = 5;
    stats.cameras_lost = 1;
    emit m_app->transfersChanged();
    emit m_app->bandwidthChanged();
    emit m_app->nodesChanged();
    emit m_app->camerasChanged();
    EXPECT_EQ(str(window.label_statusTransfers->text()), "3 pending (1 active)");
    EXPECT_EQ(window.progress_transfers->value(), 40);
    EXPECT_TRUE(window.progress_transfers->isVisibleTo(&window));
    EXPECT_EQ(str(window.label_statusBandwidth->text()), "1.75 MB/sec (1.50 in, 0.25 out)");
    EXPECT_EQ(str(window.label_statusNodes->text()), "2 connected (0 pending, 0 unresponsive)");
    EXPECT_EQ(str(window.label_statusCameras->text()), "4 connected (5 available, 1 lost)");
    stats = gridstats_t{};
}

TEST_F(DbWindowsTest, NetworkOptionsWriteOnlyWhatTheyShould)
{
    qx::Options& o = options();
    o.networkTransferSize = 1572864;  // 1.5 MiB shows as 1 MB
    o.networkLiveviewConsumer = false;
    qx::NodeDBWidget window;
    EXPECT_EQ(window.spin_networkTransferSize->value(), 1);
    EXPECT_EQ(o.networkTransferSize, 1572864);

    // The four boxes write only a change; changed elsewhere, the box still shows the old state.
    o.networkLiveviewConsumer = true;
    uint64_t before = applies();
    window.check_networkLiveviewConsumer->setChecked(true);
    EXPECT_EQ(applies(), before);
    window.check_networkLiveviewConsumer->setChecked(false);
    EXPECT_FALSE(o.networkLiveviewConsumer);
    EXPECT_EQ(applies(), before + 1);
    before = applies();
    window.check_enableNetwork->setChecked(!o.enableNetwork);
    EXPECT_EQ(o.enableNetwork, window.check_enableNetwork->isChecked());
    EXPECT_EQ(applies(), before + 1);
    window.check_enableNetwork->setChecked(false);  // back off: the test never leaves the network on
    EXPECT_FALSE(o.enableNetwork);

    before = applies();
    window.spin_networkTransferSize->setValue(2);
    EXPECT_EQ(o.networkTransferSize, 2097152);
    window.spin_networkMaxTransfers->setValue(7);
    EXPECT_EQ(o.networkMaxTransfers, 7);
    window.text_networkMulticastGroup->setText(QStringLiteral("239.1.1.1"));
    EXPECT_EQ(str(o.networkMulticastGroup), "239.1.1.1");
    EXPECT_EQ(applies(), before + 3);

    // The studio key is hidden, and written (once) only when typing ends. Empty, the field shows its
    // whole hint that anyone may join.
    EXPECT_NE(window.text_networkStudioKey->echoMode(), QLineEdit::Normal);
    {
        QLineEdit* key = window.text_networkStudioKey;
        // A layout never makes a field narrower than this.
        const int least = std::max(key->minimumWidth(), key->minimumSizeHint().width());
        EXPECT_GE(least - 12, key->fontMetrics().horizontalAdvance(key->placeholderText()))
            << key->placeholderText().toStdString();
    }
    before = applies();
    window.text_networkStudioKey->setText(QStringLiteral("blue studio"));
    EXPECT_EQ(str(o.networkStudioKey), "");
    emit window.text_networkStudioKey->editingFinished();
    EXPECT_EQ(str(o.networkStudioKey), "blue studio");
    emit window.text_networkStudioKey->editingFinished();
    EXPECT_EQ(applies(), before + 2);  // applied and saved, the second time not at all

    // Choosing a discovery mode stores the multicast text of that moment too.
    o.networkMulticastGroup = qx::String("other");
    window.combo_networkDiscoveryMode->setCurrentIndex(2);
    emit window.combo_networkDiscoveryMode->activated(2);
    EXPECT_EQ(str(o.networkDiscoveryMode), "Multicast");
    EXPECT_EQ(str(o.networkMulticastGroup), "239.1.1.1");
    emit window.combo_networkMode->textActivated(QStringLiteral("Master"));
    EXPECT_EQ(o.networkMode, GRIDNETWORKMODE_Master);
    before = applies();
    emit window.combo_networkMode->textActivated(QStringLiteral("Master"));  // unchanged: nothing
    EXPECT_EQ(applies(), before);

    // nodeTimeout and networkMode follow another writer without writing back; the rest stay.
    o.nodeTimeout = 45;
    o.networkMode = GRIDNETWORKMODE_Slave;
    o.networkMaxTransfers = 9;
    before = applies();
    emit m_app->optionsChanged();
    EXPECT_EQ(window.spin_nodeTimeout->value(), 45);
    EXPECT_EQ(str(window.combo_networkMode->currentText()), "Slave");
    EXPECT_EQ(window.spin_networkMaxTransfers->value(), 7);
    EXPECT_EQ(o.nodeTimeout, 45u);
    EXPECT_EQ(applies(), before);
}

// A node's name editor left open writes back only what was typed into it, so a rename made meanwhile
// (from the menu, or by the node itself) is not undone by moving to another row.
TEST_F(DbWindowsTest, NodeNameEditorWritesOnlyWhatWasTyped)
{
    const struct Case {
        const char* what;
        const char* typed;  // null: the editor is left as it opened
        const char* stored;
    } cases[] = {
        {"untouched", nullptr, "Renamed"},
        {"typed over", "Typed", "Typed"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QStandardItemModel model(1, 1);
        model.setData(model.index(0, 0), QStringLiteral("Studio 1"));
        qx::NodeDBDelegate delegate;
        QWidget parent;
        const QModelIndex cell = model.index(0, 0);
        // The parent owns the editor and deletes it.
        auto* line = qobject_cast<QLineEdit*>(delegate.createEditor(&parent, QStyleOptionViewItem(), cell));
        ASSERT_NE(line, nullptr);
        delegate.setEditorData(line, cell);
        EXPECT_EQ(str(line->text()), "Studio 1");
        if (c.typed)
            line->setText(QString::fromUtf8(c.typed));
        model.setData(cell, QStringLiteral("Renamed"));  // the rename made elsewhere
        delegate.setEditorData(line, cell);               // a row update: the editor keeps its text
        delegate.setModelData(line, &model, cell);        // the editor closes
        EXPECT_EQ(str(model.data(cell).toString()), c.stored);
    }
}

TEST_F(DbWindowsTest, AddNodeHandsTheTypedTextToTheNetwork)
{
    qx::NodeDBWidget window;
    whileModal(
        [](QWidget* w) {
            if (auto* input = qobject_cast<QInputDialog*>(w)) {
                EXPECT_EQ(str(input->windowTitle()), "Add Node");
                EXPECT_EQ(str(input->labelText()), "Specify IP address of node:");
                input->setTextValue(QStringLiteral("127.0.0.2"));
                input->accept();
            }
        },
        [&]() { window.buttonAddNode->click(); });
    EXPECT_TRUE(logged("manually added GRID node: 127.0.0.2"));
}

// ---- Backup window ---------------------------------------------------------------------------------

TEST_F(DbWindowsTest, BackupListsThisComputersPhotosInTheBackupProcess)
{
    // id, location, hidden, saved here, backup status
    sql("INSERT INTO photos (id, uuid, location, is_hidden, is_saved, backup_status) VALUES"
        " (1, 'p1', 'Local Disk', 0, 1, 'Pending'),"    // listed
        " (2, 'p2', 'Camera', 0, 1, 'Complete'),"       // listed
        " (3, 'p3', 'Local Disk', 0, 1, 'Failed'),"     // listed
        " (4, 'p4', 'Local Disk', 1, 1, 'Complete'),"   // hidden
        " (5, 'p5', 'Local Disk', 0, 0, 'Complete'),"   // on another computer
        " (6, 'p6', 'Local Disk', 0, 1, 'None'),"       // never queued
        " (7, 'p7', 'Deleted', 0, 1, 'Complete'),"      // gone
        " (8, 'p8', 'Local Disk', 0, 1, 'Pending')");  // listed
    dispatch();
    qx::BackupWidget window;
    std::set<int64_t> listed;
    for (int row = 0; row < window.model().rowCount(); ++row)
        listed.insert(qx::photoIdFromIndex(window.model().index(row, 0)).id);
    EXPECT_EQ(listed, (std::set<int64_t>{1, 2, 3, 8}));
    EXPECT_EQ(str(window.label_status->text()), "4 photos backed up");
    const QHeaderView* header = window.table->horizontalHeader();
    EXPECT_EQ(header->count() - header->hiddenSectionCount(), 2);
    EXPECT_EQ(header->logicalIndex(0), 18);

    window.button_cancelBackup->click();  // Pending rows leave; the rest stay
    dispatch();
    EXPECT_EQ(str(window.label_status->text()), "2 photos backed up");
    sql("UPDATE photos SET backup_status = 'None' WHERE id = 2");
    dispatch();
    EXPECT_EQ(str(window.label_status->text()), "1 photo backed up");
    sql("UPDATE photos SET backup_status = 'None' WHERE id = 3");
    dispatch();
    EXPECT_EQ(str(window.label_status->text()), "No photos backed up");
}

TEST_F(DbWindowsTest, BackupFolderField)
{
    const QString base = QDir::tempPath() + QStringLiteral("/qx-backup-%1").arg(QCoreApplication::applicationPid());
    QDir(base).removeRecursively();
    Lines opened;
    shell_set_test_opener([&](const QString& target, const QString&) { opened.push_back(str(target)); });
    qx::BackupWidget window;

    window.button_browse->click();  // an empty field does nothing
    EXPECT_TRUE(opened.empty());
    const QString nested = base + QStringLiteral("/a/b");
    window.text_backupPath->setText(nested);
    window.button_browse->click();
    EXPECT_TRUE(QDir(nested).exists());
    EXPECT_EQ(opened, (Lines{str(nested)}));

    // Typing in the middle keeps the caret and nothing applies until the typing is done.
    window.text_backupPath->setText(base + QStringLiteral("/xz"));
    window.text_backupPath->setCursorPosition(int(base.size()) + 2);
    uint64_t before = applies();
    QTest::keyClick(window.text_backupPath, Qt::Key_Y);
    EXPECT_EQ(applies(), before);
    QTest::keyClick(window.text_backupPath, Qt::Key_Return);
    EXPECT_EQ(applies(), before + 1);
    EXPECT_EQ(qstring_from_path(options().backupPath), base + QStringLiteral("/xyz"));
    emit m_app->optionsChanged();  // the reload after the apply
    EXPECT_EQ(window.text_backupPath->cursorPosition(), int(base.size()) + 3);
    EXPECT_EQ(applies(), before + 1);

    // Select commits once, without a second commit from the text.
    window.text_backupPath->setText(base);  // an existing start folder
    before = applies();
    whileModal(
        [&](QWidget* w) {
            if (auto* dialog = qobject_cast<QFileDialog*>(w)) {
                // Done on the shown folder: accept() may ask questions of its own in a nested loop.
                dialog->setDirectory(nested);
                static_cast<QDialog*>(dialog)->done(QDialog::Accepted);
            }
        },
        [&]() { window.button_select->click(); });
    EXPECT_EQ(window.text_backupPath->text(), nested);
    EXPECT_EQ(qstring_from_path(options().backupPath), nested);
    EXPECT_EQ(applies(), before + 1);

    shell_set_test_opener(nullptr);
    QDir(base).removeRecursively();
}

}  // namespace
