// The four context menus over a seeded catalogue, with a command hub that writes down each command
// instead of carrying it out: which entries each selection state enables (checked entry by entry), what
// each entry sends, the submenus, and the table paths that turn a view's selected rows into the hub's
// selection.
#include "support/modeltest.h"

#include "app/gui/gui_models.h"
#include "app/gui/model/model_barcodemenu.h"
#include "app/gui/model/model_cameramenu.h"
#include "app/gui/model/model_nodemenu.h"
#include "app/gui/model/model_photomenu.h"
#include "app/presets.h"

#include <QMenu>
#include <QTableView>

#include <functional>
#include <string>
#include <vector>

namespace qxtest {

// A hub whose command slots only record their call. The menus look the slots up by name on the hub's
// own class, so these take the place of the real commands; the selections stay the real ones.
class RecordingHub : public qx::Actions {
    Q_OBJECT

public:
    // The grid reference goes straight to the real hub, so selections made through a menu are
    // worked out against the test's catalogue.
    explicit RecordingHub(grid_t& grid) : Actions(grid) {}
    // Returns the commands recorded since the last call and leaves the record empty, so
    // consecutive checks each see only what happened between them. The swap with an empty local
    // vector does both in one step.
    std::vector<std::string> take()
    {
        std::vector<std::string> out;
        out.swap(calls);
        return out;
    }
    // Command names in the order they were sent, with the argument appended as a number for slots
    // that take one.
    std::vector<std::string> calls;

// Stringising the name keeps the recorded text identical to the slot's name. The spelling has to
// match the real command's, since it is both what the lookup by name needs and what the tests
// compare.
#define QX_RECORD(name) \
    void name() { calls.push_back(#name); }
public slots:
    QX_RECORD(cameraShoot)
    QX_RECORD(cameraAutofocus)
    QX_RECORD(cameraConnect)
    QX_RECORD(cameraDisconnect)
    QX_RECORD(cameraIdentify)
    QX_RECORD(cameraRename)
    QX_RECORD(cameraSetGroup)
    QX_RECORD(cameraSetTriggerIndex)
    QX_RECORD(cameraImportPhotos)
    QX_RECORD(nodeRename)
    QX_RECORD(nodeReconnect)
    QX_RECORD(nodeClean)
    QX_RECORD(nodeRemove)
    QX_RECORD(nodeTransferLog)
    QX_RECORD(photoDownload)
    QX_RECORD(photoTransfer)
    QX_RECORD(photoReshoot)
    QX_RECORD(photoView)
    QX_RECORD(photoRename)
    QX_RECORD(photoRecomputeName)
    QX_RECORD(photoScanBarcode)
    QX_RECORD(photoHide)
    QX_RECORD(photoUnhide)
    QX_RECORD(photoDelete)
    QX_RECORD(photoDeleteAndRollback)
    QX_RECORD(photoBackup)
    QX_RECORD(photoEdit)
    QX_RECORD(photoBrowse)
    QX_RECORD(barcodeActivate)
    QX_RECORD(barcodeView)
    QX_RECORD(barcodeHide)
    QX_RECORD(barcodeUnhide)
    QX_RECORD(barcodeDelete)
    void cameraSetOrientation(Orientation orientation) { calls.push_back("cameraSetOrientation " + std::to_string(orientation)); }
    // Slots with an argument record it after a space: a rating of 3 becomes "photoSetRating 3".
    // The enum arguments of the neighbouring slots are written as their numeric values, not as
    // their labels.
    void photoSetRating(int rating) { calls.push_back("photoSetRating " + std::to_string(rating)); }
    void nodeSetNetworkMode(GridNetworkMode mode) { calls.push_back("nodeSetNetworkMode " + std::to_string(mode)); }
#undef QX_RECORD
};

}  // namespace qxtest

namespace {

using Lines = std::vector<std::string>;

// Fixture for the menu tests. It adds a recording hub to the model tests' catalogue, plus helpers
// that turn a menu into one string, so that a single comparison covers which entries are there and
// in what order.
class MenusTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        // The base has to set up first, because the hub is built over the grid of the application
        // context.
        ModelTest::SetUp();
        m_hub = std::make_unique<qxtest::RecordingHub>(qx::AppContext().grid());
    }
    void TearDown() override
    {
        // The reverse of SetUp: the hub goes while the grid it was built over is still there.
        m_hub.reset();
        ModelTest::TearDown();
    }

    // The texts of the enabled entries, in menu order, joined by ", ".
    static std::string enabled(const QMenu& menu)
    {
        std::string out;
        // Entries that open a submenu are actions of the menu too, so they are listed under their
        // own title. The submenu's contents are not.
        for (const QAction* action : menu.actions())
            if (action->isEnabled())
                out += (out.empty() ? "" : ", ") + action->text().toStdString();
        return out;
    }
    // Like enabled(), but disabled entries are included, which lets a test pin the whole menu and
    // its order once.
    static std::string texts(const QMenu& menu)
    {
        std::string out;
        for (const QAction* action : menu.actions())
            out += (out.empty() ? "" : ", ") + action->text().toStdString();
        return out;
    }
    // Finds an entry by its exact text; the first match wins. A miss is recorded as a test failure
    // and gives null. Callers use the result directly, so the text has to be that of an existing
    // entry.
    static QAction* entry(const QMenu& menu, const char* text)
    {
        for (QAction* action : menu.actions())
            if (action->text() == QString::fromUtf8(text))
                return action;
        ADD_FAILURE() << "no entry " << text;
        return nullptr;
    }
    // Triggers every enabled entry that is not a submenu, in menu order; the commands they sent.
    Lines triggerEnabled(const QMenu& menu)
    {
        // Drops whatever earlier steps recorded, so the result holds only the commands sent by the
        // triggers below.
        m_hub->take();
        // Submenu entries are left out because their commands come from the submenu's own actions,
        // which the tests trigger separately. An enabled entry need not leave a record: Select in
        // Camera Controls is triggered here but does not appear in the expected commands.
        for (QAction* action : menu.actions())
            if (action->isEnabled() && !action->menu())
                action->trigger();
        return m_hub->take();
    }
    // A table over a model with the given rows selected, and a right click in it.
    static void selectRows(QTableView& view, const std::vector<int>& rows)
    {
        // Starting from an empty selection makes the given rows the complete result, since the
        // Select flag only adds. The Rows flag widens the index in column 0 to its whole row. Each
        // row is a separate change, so a connected menu hears of two rows as first one, then two.
        view.selectionModel()->clearSelection();
        for (int row : rows)
            view.selectionModel()->select(view.model()->index(row, 0),
                                          QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
    // Finds the row that shows a record, so tests can name rows by id and do not depend on how the
    // model sorts them. Id has to be the id type the model's rows stand for. Gives -1 when no row
    // has the id.
    template <typename Id>
    static int rowOf(const QAbstractItemModel& model, int64_t id)
    {
        for (int row = 0; row < model.rowCount(); row++)
            if (qx::recordIdFromIndex<Id>(model.index(row, 0)).id == id)
                return row;
        return -1;
    }

    bool loggedContaining(const std::string& part)
    {
        // The log belongs to the base fixture and is shared under this mutex, so the lock is held
        // for the whole scan.
        std::lock_guard<std::mutex> lock(m_logMutex);
        for (const std::string& line : m_log)
            if (line.find(part) != std::string::npos)
                return true;
        return false;
    }

    // Owned here, while the menus get the bare pointer. Each menu is a local of a test body and so
    // is gone before TearDown destroys the hub.
    std::unique_ptr<qxtest::RecordingHub> m_hub;
};

// ---- cameras ---------------------------------------------------------------------------------------

TEST_F(MenusTest, CameraMenuFollowsModeAndStatusEntryByEntry)
{
    sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
    // One camera for each status, plus camera 5, which is Ready like camera 4 but has mirror
    // lock-up on. Only camera 4 gets photos, so View Latest Photo can be told apart from the
    // status.
    sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status, capture_is_supported,"
        " mirrorlockup_is_enabled) VALUES"
        " (1, 1000, 'S1', 'u1', 'Absent', 1, 0), (2, 1000, 'S2', 'u2', 'Lost', 1, 0),"
        " (3, 1000, 'S3', 'u3', 'Disconnected', 1, 0), (4, 1000, 'S4', 'u4', 'Ready', 1, 0),"
        " (5, 1000, 'S5', 'u5', 'Ready', 1, 1), (6, 1000, 'S6', 'u6', 'Busy', 1, 0)");
    sql("INSERT INTO photos (id, uuid, camera_id) VALUES (1, 'p1', 4), (2, 'p2', 4)");
    dispatch();
    qx::CameraMenu menu(m_hub.get());
    EXPECT_EQ(texts(menu), "Shoot, Auto Focus, Connect, Disconnect, Identify, Rename, Rename Node, Set Group, "
                           "Set Trigger Index, Import Photos, Set Orientation, Apply Preset, "
                           "Select in Camera Controls, View Latest Photo");
    EXPECT_EQ(enabled(menu), "");
    emit menu.aboutToShow();  // nothing selected: opening changes nothing
    EXPECT_EQ(enabled(menu), "");

    qx::CameraGridModel cameras;
    // Shared by the Absent camera, the Lost camera and the id that has no row.
    const std::string absent = "Rename, Set Group, Set Trigger Index, Set Orientation, Select in Camera Controls";
    // Rename, Rename Node and View Latest Photo are missing because they act on a single camera.
    // Connect and Disconnect are both offered, although no single camera in this test gets both.
    const std::string multiple = "Shoot, Auto Focus, Connect, Disconnect, Identify, Set Group, Set Trigger Index, "
                                 "Import Photos, Set Orientation, Select in Camera Controls";
    const std::string ready = "Shoot, Auto Focus, Disconnect, Identify, Rename, Rename Node, Set Group, "
                              "Set Trigger Index, Import Photos, Set Orientation, Select in Camera Controls";
    // The cases run in order on the same menu and hub, so each one starts from the state its
    // predecessor left. Moving a case changes which transition it checks; "cleared again", for
    // instance, only means something right after "cleared".
    struct Case {
        const char* what;
        std::function<void()> select;
        std::string expected;
    } cases[] = {
        {"one Absent camera", [&] { menu.setCamera(CameraId(1)); }, absent},
        {"one Lost camera", [&] { menu.setCamera(CameraId(2)); }, absent},
        {"one Disconnected camera", [&] { menu.setCamera(CameraId(3)); },
         "Connect, Rename, Rename Node, Set Group, Set Trigger Index, Set Orientation, Select in Camera Controls"},
        {"one Ready camera with photos", [&] { menu.setCamera(CameraId(4)); }, ready + ", View Latest Photo"},
        {"one Ready camera with mirror lock-up, no photos", [&] { menu.setCamera(CameraId(5)); },
         "Auto Focus, Disconnect, Identify, Rename, Rename Node, Set Group, Set Trigger Index, Import Photos, "
         "Set Orientation, Select in Camera Controls"},
        {"a Busy camera in the Ready camera's state, without photos", [&] { menu.setCamera(CameraId(6)); }, ready},
        {"a camera deleted meanwhile reads as Absent", [&] { menu.setCamera(CameraId(99)); }, absent},
        {"cleared", [&] { menu.setCamera(CameraId()); }, ""},
        {"cleared again", [&] { menu.setCamera(CameraId()); }, ""},
        {"two cameras, Absent and Disconnected (either may lead): the status plays no part",
         [&] {
             // Called directly: one entry per row, whatever the columns named.
             QItemSelection two;
             // Three cells on two rows: camera 1 through columns 0 and 3, camera 3 through column
             // 2. The hub has to end up with two ids, not three.
             for (const auto& [id, column] : {std::pair{1, 0}, std::pair{1, 3}, std::pair{3, 2}})
                 two.select(cameras.index(rowOf<CameraId>(cameras, id), column),
                            cameras.index(rowOf<CameraId>(cameras, id), column));
             menu.setCameraSelection(two, QItemSelection());
             // A failing ASSERT leaves only this lambda, not the test; the loop still goes on to
             // compare the entries.
             ASSERT_EQ(m_hub->cameraSelection().cameraIds.size(), 2u);
             ASSERT_EQ(m_hub->cameraSelection().mode, CAMERASELECTION_Multiple);
         },
         multiple},
        {"every camera, the first with mirror lock-up: Shoot follows it",
         [&] {
             // Sets the selection on the hub behind the menu's back, so the menu has to be told to
             // read it with updateForSelection(). Camera 5 leads and has mirror lock-up, hence the
             // same list as for two cameras but without Shoot.
             m_hub->selectAllCameras(CameraId(5));
             menu.updateForSelection();
         },
         "Auto Focus, Connect, Disconnect, Identify, Set Group, Set Trigger Index, Import Photos, Set Orientation, "
         "Select in Camera Controls"},
    };
    for (const Case& c : cases) {
        // Names the case in the output of a failure, as all cases share the same EXPECT line.
        SCOPED_TRACE(c.what);
        c.select();
        EXPECT_EQ(enabled(menu), c.expected);
    }

    // What the entries send, for the Ready camera; View Latest Photo views the newest photo.
    menu.setCamera(CameraId(4));
    EXPECT_EQ(triggerEnabled(menu), (Lines{"cameraShoot", "cameraAutofocus", "cameraDisconnect", "cameraIdentify",
                                           "cameraRename", "nodeRename", "cameraSetGroup", "cameraSetTriggerIndex",
                                           "cameraImportPhotos", "photoView"}));
    // Camera 4 has photos 1 and 2. The entry selects photo 2 in the hub before sending photoView,
    // so the command finds its target there.
    EXPECT_EQ(m_hub->selectedPhotoId().id, 2);
    // Checked on the application's own hub rather than on m_hub, which is why this entry adds
    // nothing to the recorded commands.
    EXPECT_EQ(m_app->actions()->primaryCameraId().id, 4);  // Select in Camera Controls
    menu.setCamera(CameraId(3));
    EXPECT_EQ(triggerEnabled(menu), (Lines{"cameraConnect", "cameraRename", "nodeRename", "cameraSetGroup",
                                           "cameraSetTriggerIndex"}));

    // The orientation submenu, and the quarter turns it sends.
    QMenu* orientation = entry(menu, "Set Orientation")->menu();
    EXPECT_EQ(texts(*orientation), "None, Rotate90, Rotate180, Rotate270");
    for (QAction* action : orientation->actions())
        action->trigger();
    // The labels and the numbers run in opposite directions: Rotate90 sends 3 and Rotate270 sends
    // 1, while None and Rotate180 send 0 and 2.
    EXPECT_EQ(m_hub->take(), (Lines{"cameraSetOrientation 0", "cameraSetOrientation 3", "cameraSetOrientation 2",
                                    "cameraSetOrientation 1"}));

    // The photos of the camera deleted: View Latest Photo goes, for the same camera in the same state.
    menu.setCamera(CameraId(4));
    sql("DELETE FROM photos");
    dispatch();
    // Opening the menu reads the state again without a new setCamera(), so the entry disappears
    // although neither the camera nor its status changed.
    emit menu.aboutToShow();
    EXPECT_EQ(enabled(menu), ready);
    m_hub->take();
    // Called past the disabled entry: with no photo left the method itself has to send nothing.
    menu.viewLatestPhoto();
    EXPECT_EQ(m_hub->take(), Lines{});
}

TEST_F(MenusTest, CameraMenuPresetsFollowTheStore)
{
    sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
    sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status, capture_is_supported) VALUES"
        " (1, 1000, 'S1', 'u1', 'Ready', 1), (2, 1000, 'S2', 'u2', 'Busy', 1), (3, 1000, 'S3', 'u3', 'Absent', 1)");
    dispatch();
    std::vector<std::string> sent;
    // Stands in for the receiver of property changes and notes each as "camera id, property,
    // value". It captures the local vector by reference, so it has to be removed again before the
    // test ends.
    qx::AppContext().grid().property_sink = [&](const cameraselection_t& s, CameraPropertyType p, const string_t* v) {
        sent.push_back(std::to_string(s.cameraId.id) + " " + string_cstr(CameraPropertyType_to_string(p)) + " " +
                       string_cstr(v));
    };
    qx::CameraMenu menu(m_hub.get());
    QAction* apply = entry(menu, "Apply Preset");
    menu.setCamera(CameraId(1));
    EXPECT_FALSE(apply->isEnabled());  // no presets stored
    EXPECT_TRUE(apply->menu()->isEmpty());

    qx::Presets& store = qx::AppContext().presets();
    // Only the name and the ISO value are filled in, so applying such a preset is expected to send
    // exactly one property.
    const auto save = [&](const char* name, const char* iso) {
        qx::CameraPreset preset;
        preset.name = qx::String(name);
        preset.iso = qx::String(iso);
        store.save(preset);
    };
    save("a", "400");
    save("B", "800");
    dispatch();
    // The same camera state is a cache hit for the other entries, yet Apply Preset follows the presets.
    menu.setCamera(CameraId(2));
    // Camera 2 is Busy, which gives the other entries the same state as the Ready camera 1 before
    // it. The entry was disabled for camera 1, so this shows that the presets are looked at
    // separately.
    EXPECT_TRUE(apply->isEnabled());
    // The order is case-sensitive, with capitals first: "a" was saved before "B" but is listed
    // after it.
    EXPECT_EQ(texts(*apply->menu()), "B, a");

    // A preset saved while its row has not reached the menu's model yet still shows once it has.
    save("C", "100");
    // The first opening happens before the new row is delivered, so it may settle on the list
    // without "C". The second one, after dispatch(), has to rebuild the submenu all the same.
    emit menu.aboutToShow();
    dispatch();
    emit menu.aboutToShow();
    EXPECT_EQ(texts(*apply->menu()), "B, C, a");

    // Applying sends the preset's settings to the hub's selection, without a second catalogue read
    // while the settings are still being read (the connection takes one at a time).
    entry(*apply->menu(), "a")->trigger();
    // Camera 2 is still the hub's selection, and ISO is the only setting saved in the preset, so a
    // single line is expected.
    EXPECT_EQ(sent, Lines{"2 ISO 400"});
    EXPECT_FALSE(loggedContaining("ASSERT"));

    // Absent cameras get no presets; removing every preset disables the entry for a Ready camera.
    menu.setCamera(CameraId(3));
    // The three presets are still stored at this point, so it is the status alone that disables
    // the entry.
    EXPECT_FALSE(apply->isEnabled());
    for (const char* name : {"a", "B", "C"}) {
        // remove() takes a pointer, so the name needs a variable of its own.
        qx::String text(name);
        store.remove(&text);
    }
    dispatch();
    menu.setCamera(CameraId(1));
    EXPECT_FALSE(apply->isEnabled());
    EXPECT_TRUE(apply->menu()->isEmpty());
    // The sink refers to a local of this test, while the grid belongs to the application context
    // and outlives the test body.
    qx::AppContext().grid().property_sink = nullptr;
}

TEST_F(MenusTest, CameraMenuFromATable)
{
    sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
    sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status) VALUES"
        " (1, 1000, 'S1', 'u1', 'Ready'), (2, 1000, 'S2', 'u2', 'Disconnected')");
    dispatch();
    qx::CameraGridModel model;
    QTableView view;
    view.setModel(&model);
    qx::CameraMenu menu(m_hub.get(), &view);
    // Connected only after setModel(), because setting a model gives the view a new selection
    // model and a connection to the earlier one would not carry over.
    QObject::connect(view.selectionModel(), &QItemSelectionModel::selectionChanged, &menu,
                     &qx::CameraMenu::setCameraSelection);
    QObject::connect(&view, &QWidget::customContextMenuRequested, &menu, &qx::CameraMenu::popupFromTable);

    // A selection change names every selected row, not only the change.
    selectRows(view, {rowOf<CameraId>(model, 2)});
    EXPECT_EQ(m_hub->cameraSelection().mode, CAMERASELECTION_Single);
    EXPECT_EQ(m_hub->cameraSelection().cameraId.id, 2);
    // Adds camera 1 to the row already selected. The signal's first argument then holds only the
    // new row, so a hub with two ids shows that the menu read the view's full selection instead.
    view.selectionModel()->select(model.index(rowOf<CameraId>(model, 1), 3),
                                  QItemSelectionModel::Select | QItemSelectionModel::Rows);
    EXPECT_EQ(m_hub->cameraSelection().mode, CAMERASELECTION_Multiple);
    EXPECT_EQ(m_hub->cameraSelection().cameraIds.size(), 2u);

    // A right click acts on the rows selected at that moment, even when the hub was changed since.
    m_hub->selectCamera(CameraId(1));
    // The hub now holds camera 1 alone while the table still has two rows selected. Emitting the
    // signal by hand stands for the right click and works whatever the view's context menu policy
    // is.
    emit view.customContextMenuRequested(QPoint(5, 5));
    // The handler has already returned while the menu is showing, so popping up does not block; a
    // blocking call would hang the test here.
    EXPECT_TRUE(menu.isVisible());
    EXPECT_EQ(m_hub->cameraSelection().mode, CAMERASELECTION_Multiple);
    EXPECT_FALSE(entry(menu, "Rename")->isEnabled());
    menu.hide();

    // Called directly, the rows come from the selection given, one per row whatever the columns.
    QItemSelection selected(model.index(rowOf<CameraId>(model, 2), 0), model.index(rowOf<CameraId>(model, 2), 5));
    // Six cells of one row give one camera. No signal is being delivered here, so there is no
    // sending view whose selection could replace the argument.
    menu.setCameraSelection(selected, QItemSelection());
    EXPECT_EQ(m_hub->cameraSelection().mode, CAMERASELECTION_Single);
    EXPECT_EQ(enabled(menu), "Connect, Rename, Rename Node, Set Group, Set Trigger Index, Set Orientation, "
                             "Select in Camera Controls");
    menu.popupFromTable(QPoint(1, 1));  // not from a view: nothing
    EXPECT_FALSE(menu.isVisible());
}

// ---- photos ----------------------------------------------------------------------------------------

TEST_F(MenusTest, PhotoMenuFollowsLocationAndStateEntryByEntry)
{
    // id, location, saved, image, hidden, backup
    sql("INSERT INTO photos (id, uuid, location, is_saved, is_image, is_hidden, backup_status) VALUES"
        " (1, 'p1', 'Camera', 0, 1, 0, 'None'), (2, 'p2', 'Camera', 0, 0, 1, 'None'),"
        " (3, 'p3', 'Local Disk', 1, 1, 0, 'None'), (4, 'p4', 'Local Disk', 1, 1, 0, 'Complete'),"
        " (5, 'p5', 'Local Disk', 0, 1, 0, 'Failed'), (6, 'p6', 'Deleted', 0, 1, 1, 'None'),"
        " (7, 'p7', 'Orphaned', 1, 1, 0, 'None'), (8, 'p8', 'Local Disk', 1, 1, 0, 'Pending')");
    dispatch();
    qx::PhotoMenu menu(m_hub.get());
    EXPECT_EQ(texts(menu), "Download, Transfer, Reshoot with same name, View, Rename, Recompute name, "
                           "Scan for barcode, Hide, Unhide, Set Rating, Delete, Delete and Rollback, Backup, "
                           "Open in editor, Browse to folder");
    EXPECT_EQ(enabled(menu), "");

    // View, Scan for barcode, Backup, Open in editor and Browse to folder are missing: they come
    // only with the photo saved here.
    const std::string onCamera = "Download, Reshoot with same name, Rename, Recompute name, Hide, Set Rating, Delete, "
                                 "Delete and Rollback";
    const std::string saved = "Reshoot with same name, View, Rename, Recompute name, Scan for barcode, Hide, "
                              "Set Rating, Delete, Delete and Rollback, Backup, Open in editor, Browse to folder";
    // Used for both Complete and Pending: a backup that is waiting rules out another one just as a
    // finished one does. Failed and None offer it.
    const std::string savedBackedUp = "Reshoot with same name, View, Rename, Recompute name, Scan for barcode, Hide, "
                                      "Set Rating, Delete, Delete and Rollback, Open in editor, Browse to folder";
    // As with the cameras, the cases share one menu and run in order.
    struct Case {
        const char* what;
        std::function<void()> select;
        std::string expected;
    } cases[] = {
        {"an image on a camera", [&] { menu.setPhoto(PhotoId(1)); }, onCamera},
        {"a hidden video on a camera", [&] { menu.setPhoto(PhotoId(2)); },
         "Download, Rename, Recompute name, Unhide, Set Rating, Delete, Delete and Rollback"},
        {"a saved image here, not backed up", [&] { menu.setPhoto(PhotoId(3)); }, saved},
        {"the same, backed up", [&] { menu.setPhoto(PhotoId(4)); }, savedBackedUp},
        {"the same, backup pending", [&] { menu.setPhoto(PhotoId(8)); }, savedBackedUp},
        {"on the disk of another computer, backup failed", [&] { menu.setPhoto(PhotoId(5)); },
         "Transfer, Reshoot with same name, Rename, Recompute name, Hide, Set Rating, Delete, Delete and Rollback, "
         "Backup"},
        {"a deleted, hidden photo", [&] { menu.setPhoto(PhotoId(6)); }, "Unhide, Set Rating"},
        {"an orphaned photo", [&] { menu.setPhoto(PhotoId(7)); }, "Hide, Set Rating"},
        {"a photo deleted meanwhile reads as an image on a camera", [&] { menu.setPhoto(PhotoId(99)); }, onCamera},
        {"cleared", [&] { menu.setPhoto(PhotoId()); }, ""},
        {"the backup state changed for the same photo",
         [&] {
             // The first call makes the menu take in photo 4 as backed up. Only the backup state
             // changes before the second call, with the same id, so Backup appears only if the
             // menu reads the photo again. There is no dispatch() in between, so this does not
             // wait for a change notice.
             menu.setPhoto(PhotoId(4));
             sql("UPDATE photos SET backup_status = 'Failed' WHERE id = 4");
             menu.setPhoto(PhotoId(4));
         },
         saved},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.select();
        EXPECT_EQ(enabled(menu), c.expected);
    }

    // What the entries send: one saved image, then several photos whatever their state.
    menu.setPhoto(PhotoId(3));
    EXPECT_EQ(triggerEnabled(menu), (Lines{"photoReshoot", "photoView", "photoRename", "photoRecomputeName",
                                           "photoScanBarcode", "photoHide", "photoDelete", "photoDeleteAndRollback",
                                           "photoBackup", "photoEdit", "photoBrowse"}));
    qx::PhotoGridModel model;
    QTableView view;
    view.setModel(&model);
    // The selection model is not connected in this test, so the hub learns of the selected rows
    // only through the right click.
    QObject::connect(&view, &QWidget::customContextMenuRequested, &menu, &qx::PhotoMenu::popupFromTable);
    // A deleted photo, an orphaned one and a hidden video on a camera. Taken singly, none of them
    // offers Transfer, Reshoot, Scan for barcode or Backup, yet all four are enabled below,
    // because the state of the photos plays no part once several are selected.
    selectRows(view, {rowOf<PhotoId>(model, 6), rowOf<PhotoId>(model, 7), rowOf<PhotoId>(model, 2)});
    emit view.customContextMenuRequested(QPoint(5, 5));
    menu.hide();
    EXPECT_EQ(m_hub->photoSelection().mode, PHOTOSELECTION_Multiple);
    EXPECT_EQ(m_hub->photoSelection().photoIds.size(), 3u);
    // View, Rename, Open in editor and Browse to folder are left out, as they need a single photo.
    // Hiding the menu does not change which entries are enabled.
    EXPECT_EQ(enabled(menu), "Download, Transfer, Reshoot with same name, Recompute name, Scan for barcode, Hide, "
                             "Unhide, Set Rating, Delete, Delete and Rollback, Backup");
    EXPECT_EQ(triggerEnabled(menu), (Lines{"photoDownload", "photoTransfer", "photoReshoot", "photoRecomputeName",
                                           "photoScanBarcode", "photoHide", "photoUnhide", "photoDelete",
                                           "photoDeleteAndRollback", "photoBackup"}));

    // The rating submenu: "Clear" to "5" send 0 to 5.
    QMenu* rating = entry(menu, "Set Rating")->menu();
    EXPECT_EQ(texts(*rating), "Clear, 1, 2, 3, 4, 5");
    for (QAction* action : rating->actions())
        action->trigger();
    EXPECT_EQ(m_hub->take(), (Lines{"photoSetRating 0", "photoSetRating 1", "photoSetRating 2", "photoSetRating 3",
                                    "photoSetRating 4", "photoSetRating 5"}));
}

// ---- nodes -----------------------------------------------------------------------------------------

TEST_F(MenusTest, NodeMenuFollowsModeAndNetworkFlag)
{
    // Node 100 is a network node and node 101 is the local one; this flag is the only difference
    // the menu looks at.
    sql("INSERT INTO nodes (id, address, name, is_network) VALUES (100, 'addr-100', 'Remote', 1),"
        " (101, 'addr-101', 'Here', 0)");
    dispatch();
    qx::NodeGridModel model;
    QTableView view;
    view.setModel(&model);
    qx::NodeMenu menu(m_hub.get(), &view);
    QObject::connect(&view, &QWidget::customContextMenuRequested, &menu, &qx::NodeMenu::popupFromTable);
    EXPECT_EQ(texts(menu), "Rename, Reconnect, Clean, Remove Node, Transfer Log, Set Network Mode");
    EXPECT_EQ(enabled(menu), "");

    const std::string all = "Rename, Reconnect, Clean, Remove Node, Transfer Log, Set Network Mode";
    // The order matters most for the last two cases: the first loads node 101 with its flag at 0,
    // and the second relies on that being what the menu remembers.
    struct Case {
        const char* what;
        std::function<void()> select;
        std::string expected;
    } cases[] = {
        {"one remote node", [&] { menu.setNode(NodeId(100)); }, all},
        {"the local node", [&] { menu.setNode(NodeId(101)); }, "Rename, Clean, Set Network Mode"},
        {"two rows, through a right click",
         [&] {
             // Rename drops out because it needs a single node. Reconnect, Remove Node and
             // Transfer Log are enabled although one of the two rows is the local node, which does
             // not offer them alone.
             selectRows(view, {rowOf<NodeId>(model, 100), rowOf<NodeId>(model, 101)});
             emit view.customContextMenuRequested(QPoint(5, 5));
             menu.hide();
         },
         "Reconnect, Clean, Remove Node, Transfer Log, Set Network Mode"},
        {"cleared", [&] { menu.setNode(NodeId()); }, ""},
        {"the local node again", [&] { menu.setNode(NodeId(101)); }, "Rename, Clean, Set Network Mode"},
        {"the same node after its flag changed: read again only for another node or mode",
         [&] {
             // The catalogue now says 1, but the id and the mode are the same as in the previous
             // case, so the menu keeps the flag it read then and the entries stay those of a local
             // node.
             sql("UPDATE nodes SET is_network = 1 WHERE id = 101");
             menu.setNode(NodeId(101));
         },
         "Rename, Clean, Set Network Mode"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.select();
        EXPECT_EQ(enabled(menu), c.expected);
    }

    // Another node than the last one, so its flag is read afresh.
    menu.setNode(NodeId(100));
    EXPECT_EQ(triggerEnabled(menu), (Lines{"nodeRename", "nodeReconnect", "nodeClean", "nodeRemove", "nodeTransferLog"}));
    QMenu* modes = entry(menu, "Set Network Mode")->menu();
    EXPECT_EQ(texts(*modes), "P2P, Master, Slave");
    // Only one of the three modes is triggered; Master, the second label, stands for the value 1.
    entry(*modes, "Master")->trigger();
    EXPECT_EQ(m_hub->take(), Lines{"nodeSetNetworkMode 1"});
}

// ---- barcodes --------------------------------------------------------------------------------------

TEST_F(MenusTest, BarcodeMenuFollowsHiddenAndViewable)
{
    sql("INSERT INTO photos (id, uuid, location, filename) VALUES (1, 'p1', 'Local Disk', '/photos/a.jpg'),"
        " (2, 'p2', 'Camera', '/photos/b.jpg'), (3, 'p3', 'Local Disk', ''), (4, 'p4', 'Local Disk', '/photos/d.jpg')");
    // Barcode and photo ids do not run in step: barcodes 3, 4 and 5 belong to photos 2, 3 and 4,
    // and barcode 2 comes from live view and has no photo.
    sql("INSERT INTO barcodes (id, uuid, origin, photo_id, is_hidden) VALUES (1, 'b1', 'PHOTO', 1, 0),"
        " (2, 'b2', 'LIVEVIEW', NULL, 1), (3, 'b3', 'PHOTO', 2, 0), (4, 'b4', 'PHOTO', 3, 0), (5, 'b5', 'PHOTO', 4, 0)");
    dispatch();
    qx::BarcodeGridModel model;
    QTableView view;
    view.setModel(&model);
    qx::BarcodeMenu menu(m_hub.get(), &view);
    // With this connection the two table cases below need no right click: selecting or clearing
    // rows is enough to update the hub and the entries.
    QObject::connect(view.selectionModel(), &QItemSelectionModel::selectionChanged, &menu,
                     &qx::BarcodeMenu::setBarcodeSelection);
    QObject::connect(&view, &QWidget::customContextMenuRequested, &menu, &qx::BarcodeMenu::popupFromTable);
    EXPECT_EQ(texts(menu), "Activate, View photo, Hide, Unhide, Delete");

    // A right click with nothing selected pops up with every entry disabled.
    emit view.customContextMenuRequested(QPoint(5, 5));
    EXPECT_TRUE(menu.isVisible());
    menu.hide();
    EXPECT_EQ(enabled(menu), "");

    const std::string viewable = "Activate, View photo, Hide, Delete";
    struct Case {
        const char* what;
        std::function<void()> select;
        std::string expected;
    } cases[] = {
        {"a shown barcode whose photo is here", [&] { menu.setBarcode(BarcodeId(1)); }, viewable},
        {"another in the same state", [&] { menu.setBarcode(BarcodeId(5)); }, viewable},
        {"a hidden barcode from live view", [&] { menu.setBarcode(BarcodeId(2)); }, "Activate, Unhide, Delete"},
        {"its photo still on the camera", [&] { menu.setBarcode(BarcodeId(3)); }, "Activate, Hide, Delete"},
        {"its photo without a file name", [&] { menu.setBarcode(BarcodeId(4)); }, "Activate, Hide, Delete"},
        {"a barcode deleted meanwhile", [&] { menu.setBarcode(BarcodeId(99)); }, "Activate, Hide, Delete"},
        {"two rows selected in the table",
         [&] { selectRows(view, {rowOf<BarcodeId>(model, 1), rowOf<BarcodeId>(model, 2)}); }, "Hide, Unhide, Delete"},
        {"the table selection cleared", [&] { view.selectionModel()->clearSelection(); }, ""},
        {"hidden since it was last shown",
         [&] {
             // Reads the barcode while it is still shown, so that Hide is enabled before the row
             // changes. Opening the menu then has to swap Hide for Unhide for the same barcode,
             // again without dispatch().
             menu.setBarcode(BarcodeId(1));
             sql("UPDATE barcodes SET is_hidden = 1 WHERE id = 1");
             emit menu.aboutToShow();
         },
         "Activate, View photo, Unhide, Delete"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.select();
        EXPECT_EQ(enabled(menu), c.expected);
    }
    // The last case left barcode 1 selected and hidden, and the commands below depend on that:
    // Unhide is sent and Hide is not.
    EXPECT_EQ(m_hub->selectedBarcodeId().id, 1);
    EXPECT_EQ(triggerEnabled(menu), (Lines{"barcodeActivate", "barcodeView", "barcodeUnhide", "barcodeDelete"}));
    // Neither barcode is hidden, yet Unhide is sent along with Hide, since several rows are
    // offered both whatever their state. Activate and View photo need a single barcode.
    selectRows(view, {rowOf<BarcodeId>(model, 3), rowOf<BarcodeId>(model, 4)});
    EXPECT_EQ(triggerEnabled(menu), (Lines{"barcodeHide", "barcodeUnhide", "barcodeDelete"}));
}

}  // namespace

#include "test_menus.moc"
