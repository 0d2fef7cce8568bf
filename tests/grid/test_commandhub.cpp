// The command hub against the in-process grid: which GRID requests each command sends, with which
// selection and values; the selection slots; the confirmation dialogs, answered by the test (offscreen).
#include "support/gridfixture.h"

#include "app/gui/gui_actions.h"
#include "app/gui/gui_confirmdialogs.h"
#include "app/gui/qthelpers.h"
#include "app/options.h"
#include "grid/gridmsg.h"

#include <QApplication>
#include <QCheckBox>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPushButton>
#include <QStandardItemModel>
#include <QTimer>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <set>

using namespace gridtest;

namespace {

// One offscreen application for the whole program, taken down after the last test so that nothing it
// holds outlives it.
class QtEnvironment : public testing::Environment {
public:
    void SetUp() override
    {
        // The platform plugin is chosen while the QApplication is constructed, so the variable has
        // to be set before the next line. The last argument of 1 overwrites a value inherited from
        // the shell, which lets the tests run on a machine without a display.
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        m_app = std::make_unique<QApplication>(m_argc, m_argv);
    }
    void TearDown() override { m_app.reset(); }

private:
    // QApplication takes argc by reference and keeps using argv, so both must live as long as the
    // application does. As members declared before m_app they are also destroyed after it. The
    // argument array ends with a null pointer, as it does for main.
    int m_argc = 1;
    char m_name[8] = "test";
    char* m_argv[2] = {m_name, nullptr};
    std::unique_ptr<QApplication> m_app;
};
// Registered during static initialisation, before the tests run. GoogleTest takes ownership of the
// environment and deletes it; the pointer is kept because a call at namespace scope has to be an
// initialiser.
testing::Environment* const k_qt = testing::AddGlobalTestEnvironment(new QtEnvironment);

// Answers every modal widget that opens while body runs (each once); bounded: after 300 polls the
// open one is closed.
void while_modal(const std::function<void(QWidget*)>& answer, const std::function<void()>& body)
{
    QTimer poll;
    int polls = 0;
    std::set<QWidget*> answered;
    QObject::connect(&poll, &QTimer::timeout, [&]() {
        QWidget* modal = QApplication::activeModalWidget();
        // At 5 ms a tick the limit is reached after about 1.5 seconds of running event loop. From
        // then on answer is no longer called, and each further tick closes whatever modal is open,
        // so a dialog that was answered wrongly ends in a failed expectation instead of a hang.
        if (++polls > 300) {
            if (modal)
                modal->close();
            return;
        }
        // insert reports true only the first time a widget is seen. Without that, a dialog still
        // open at the next tick would be answered again, and a checkbox toggled twice would be
        // back where it began.
        if (modal && answered.insert(modal).second)
            answer(modal);
    });
    poll.start(5);
    body();
    poll.stop();
}

// Posts the click to the event loop instead of making it on the spot. A direct click that opens a
// second modal box would run that box's loop inside the poll's timeout slot, and the answer could
// not return before the box was closed.
void click_later(QAbstractButton* button)
{
    QMetaObject::invokeMethod(button, "click", Qt::QueuedConnection);
}

// Puts two cameras on the local node and a hub on top of the grid. Tests drive the hub and then
// look at one of three places: the requests that reached the camera server, the hub's own
// selection, or the catalogue rows.
class CommandHub : public GridFixture {
protected:
    void SetUp() override
    {
        // The base set-up comes first because the connection, the cameras and the hub are all
        // built on the grid it prepares.
        GridFixture::SetUp();
        connectLocal();
        a = addCamera("a", grid_local_node_id(grid));
        b = addCamera("b", grid_local_node_id(grid));
        hub = std::make_unique<qx::Actions>(grid);
    }
    void TearDown() override
    {
        // The hub was built on the grid, so it goes before the base class takes the grid down.
        hub.reset();
        // Openers installed by a test are lambdas that refer to its local variables. Clearing the
        // opener here keeps a later test from calling into variables that no longer exist.
        shell_set_test_opener(nullptr);
        GridFixture::TearDown();
    }
    // Requests the camera server got since the last call.
    std::vector<Received> sent()
    {
        // Delivers what is still queued first, so that the requests of the command just run are
        // counted in this call and not in the next one. Messages of other types are dropped with
        // the clear below, and a call whose result is ignored serves to discard everything sent so
        // far.
        pump();
        std::vector<Received> requests;
        for (Received& r : camera.got)
            if (msg_type(r.msg()) == MSGTYPE_Request)
                requests.push_back(std::move(r));
        camera.got.clear();
        return requests;
    }
    static std::string str(const Received& r, uint16_t field)
    {
        // An absent field comes back as the text "(none)", so a failed comparison shows that the
        // field was missing and not merely empty.
        string_t value;
        string_init(&value);
        return msgdata_find_str(msg_data(r.msg()), nullptr, field, &value) ? string_cstr(&value) : "(none)";
    }
    static int64_t num(const Received& r, uint16_t field)
    {
        // The value -999 stands for an absent field, and tests compare against it to prove that
        // something was not sent. The 64-bit reader is tried first and the 32-bit one after it, so
        // the caller need not know the width of the field.
        int64_t value = -999;
        int32_t value32 = -999;
        if (msgdata_find_s64(msg_data(r.msg()), nullptr, field, &value))
            return value;
        return msgdata_find_s32(msg_data(r.msg()), nullptr, field, &value32) ? value32 : -999;
    }

    CameraId a, b;
    std::unique_ptr<qx::Actions> hub;
};

}  // namespace

// Table of commands, each run on a fresh hub with one camera selected. The list of request ids is
// compared as a whole, so a surplus request or a wrong order fails just as a missing request does.
TEST_F(CommandHub, CameraCommandsSendTheirRequestWithSelectionAndValues)
{
    struct Case {
        const char* name;
        // The bulb cases give seconds and expect whole milliseconds, cut off and not rounded:
        // 1.9999 s is 1999.9 ms and goes out as 1999, while 0.5 s goes out as 500. NaN becomes 0,
        // and 1e300, which no 64-bit integer can hold, ends above 9e18, near the top of the range,
        // instead of wrapping to a negative number.
        std::function<void(qx::Actions&)> run;
        std::vector<uint16_t> ids;
        // May be null, in which case only the request ids are compared. A check indexes the
        // requests without testing the size, which the comparison of ids before it has already
        // settled.
        std::function<void(const std::vector<Received>&)> check;
    } cases[] = {
        {"press is Full then Off", [](qx::Actions& h) { h.cameraPressShutterButton(); },
         {GRIDMSG_SetShutterButton, GRIDMSG_SetShutterButton},
         [](const std::vector<Received>& got) {
             EXPECT_EQ(str(got[0], CAMERAFIELD_CameraShutterButton), "Full");
             EXPECT_EQ(str(got[1], CAMERAFIELD_CameraShutterButton), "Off");
             EXPECT_EQ(str(got[0], CAMERAFIELD_CameraSelection), "Single");
         }},
        {"bulb 1.9999 s", [](qx::Actions& h) { h.cameraSetBulbTimer(1.9999); h.cameraShoot(); }, {GRIDMSG_Shoot},
         [](const std::vector<Received>& got) { EXPECT_EQ(num(got[0], GRIDFIELD_BulbTimer), 1999); }},
        {"bulb 0.5 s", [](qx::Actions& h) { h.cameraSetBulbTimer(0.5); h.cameraShoot(); }, {GRIDMSG_Shoot},
         [](const std::vector<Received>& got) { EXPECT_EQ(num(got[0], GRIDFIELD_BulbTimer), 500); }},
        {"bulb NaN is 0", [](qx::Actions& h) { h.cameraSetBulbTimer(std::nan("")); h.cameraShoot(); }, {GRIDMSG_Shoot},
         [](const std::vector<Received>& got) { EXPECT_EQ(num(got[0], GRIDFIELD_BulbTimer), 0); }},
        {"bulb beyond range is held", [](qx::Actions& h) { h.cameraSetBulbTimer(1e300); h.cameraShoot(); },
         {GRIDMSG_Shoot},
         [](const std::vector<Received>& got) { EXPECT_GT(num(got[0], GRIDFIELD_BulbTimer), int64_t(9e18)); }},
        {"live-view rate keeps the video rate", [](qx::Actions& h) { h.cameraSetLiveviewFPS(10); },
         {GRIDMSG_LiveviewFPS},
         [](const std::vector<Received>& got) {
             EXPECT_EQ(num(got[0], CAMERAFIELD_CameraLiveviewFPS), 10);
             // Both frame rates travel in the same request type. The field that was not set has to
             // be left out, because sending it with some default would change a rate the user did
             // not touch.
             EXPECT_EQ(num(got[0], CAMERAFIELD_CameraLiveviewVideoFPS), -999) << "video rate sent";
         }},
        {"video rate keeps the live-view rate", [](qx::Actions& h) { h.cameraSetLiveviewVideoFPS(12); },
         {GRIDMSG_LiveviewFPS},
         [](const std::vector<Received>& got) {
             EXPECT_EQ(num(got[0], CAMERAFIELD_CameraLiveviewVideoFPS), 12);
             EXPECT_EQ(num(got[0], CAMERAFIELD_CameraLiveviewFPS), -999) << "live-view rate sent";
         }},
        {"latch and trigger before any value", [](qx::Actions& h) { h.cameraReleaseLatch(); h.cameraReleaseTrigger(); },
         {GRIDMSG_ReleaseLatch, GRIDMSG_ReleaseTrigger},
         [](const std::vector<Received>& got) {
             // Zero is really sent here: had the fields been left out, num would return -999. A
             // release therefore works on a hub where no index or interval was ever chosen.
             EXPECT_EQ(num(got[0], CAMERAFIELD_CameraLatchIndex), 0);
             EXPECT_EQ(num(got[1], CAMERAFIELD_CameraTriggerInterval), 0);
         }},
        {"latch and trigger use the last values",
         [](qx::Actions& h) {
             // The setters only remember their value, as the expected ids name no request for the
             // three of them. Index 4 replaces index 3, and engage and release then both carry 4.
             h.cameraSetLatchIndex(3);
             h.cameraSetLatchIndex(4);
             h.cameraSetTriggerInterval(250);
             h.cameraEngageLatch();
             h.cameraReleaseLatch();
             h.cameraReleaseTrigger();
         },
         {GRIDMSG_EngageLatch, GRIDMSG_ReleaseLatch, GRIDMSG_ReleaseTrigger},
         [](const std::vector<Received>& got) {
             EXPECT_EQ(num(got[0], CAMERAFIELD_CameraLatchIndex), 4);
             EXPECT_EQ(num(got[1], CAMERAFIELD_CameraLatchIndex), 4);
             EXPECT_EQ(num(got[2], CAMERAFIELD_CameraTriggerInterval), 250);
         }},
        {"multi-shoot uses a temporary All selection", [](qx::Actions& h) { h.cameraMultiShoot(); }, {GRIDMSG_Shoot},
         [](const std::vector<Received>& got) { EXPECT_EQ(str(got[0], CAMERAFIELD_CameraSelection), "All"); }},
        {"import all", [](qx::Actions& h) { h.cameraImportPhotosAll(); }, {GRIDMSG_ImportPhotos},
         [](const std::vector<Received>& got) { EXPECT_EQ(str(got[0], CAMERAFIELD_CameraSelection), "All"); }},
        {"step down ISO", [](qx::Actions& h) { h.cameraDecrISO(); }, {GRIDMSG_IncrementProperty},
         [](const std::vector<Received>& got) {
             // There is no separate request for stepping down; the increment request carries a
             // step of -1.
             EXPECT_EQ(str(got[0], CAMERAFIELD_CameraPropertyType), "ISO");
             EXPECT_EQ(num(got[0], CAMERAFIELD_CameraPropertyStep), -1);
         }},
        {"set program mode", [](qx::Actions& h) { h.cameraSetProgramMode(QStringLiteral("Manuel é")); },
         {GRIDMSG_SetProperty}, nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A latch index or trigger interval remembered by the previous case would otherwise leak
        // into this one, and the case that expects zeros depends on the order of the table.
        hub = std::make_unique<qx::Actions>(grid);
        hub->selectCamera(a);
        // Discards what making the selection may have sent, so that only the command's own
        // requests are compared.
        sent();
        c.run(*hub);
        const std::vector<Received> got = sent();
        std::vector<uint16_t> ids;
        for (const Received& r : got)
            ids.push_back(r.id());
        // This has to be an ASSERT: with fewer requests than expected, the check below would index
        // past the end of the vector.
        ASSERT_EQ(ids, c.ids);
        if (c.check)
            c.check(got);
    }
    // The last bulb case set a time near the top of the 64-bit range and no later case sets
    // another, so the time is put back to zero here.
    grid_set_bulb_timer(grid, 0, TIMEUNIT_Milliseconds);
}

TEST_F(CommandHub, SelectionSlots)
{
    const NodeId local = grid_local_node_id(grid);
    QStandardItemModel model(4, 1);
    // The slots read the id of a row from Qt::UserRole. Row 1 carries 0, which counts as no id,
    // and row 3 carries 77, which belongs to no camera of this test.
    const int64_t ids[] = {a.id, 0, b.id, 77};  // row 1 has no id
    for (int row = 0; row < 4; ++row)
        model.setData(model.index(row, 0), QVariant::fromValue(qlonglong(ids[row])), Qt::UserRole);
    // Keeps the order in which the rows are listed, since the first one decides the primary
    // selection.
    auto rows = [&](std::initializer_list<int> list) {
        QModelIndexList indexes;
        for (int row : list)
            indexes.push_back(model.index(row, 0));
        return indexes;
    };
    std::vector<std::string> emitted;
    // Each signal writes its name into one shared list, so the comparisons below cover the order
    // of the signals as well as which ones were emitted.
    QObject::connect(hub.get(), &qx::Actions::nodeSelectionChanged, [&]() { emitted.push_back("node"); });
    QObject::connect(hub.get(), &qx::Actions::cameraSelectionChanged, [&]() { emitted.push_back("camera"); });
    QObject::connect(hub.get(), &qx::Actions::photoSelectionChanged, [&]() { emitted.push_back("photo"); });
    QObject::connect(hub.get(), &qx::Actions::barcodeSelectionChanged, [&]() { emitted.push_back("barcode"); });

    // One camera row is exactly selectCamera: its node first, then the camera.
    hub->selectCameraList(rows({0}));
    EXPECT_EQ(emitted, (std::vector<std::string>{"node", "camera"}));
    EXPECT_EQ(hub->cameraSelection().mode, CAMERASELECTION_Single);
    EXPECT_EQ(hub->primaryCameraId(), a);
    EXPECT_EQ(hub->nodeSelection().nodeId, local);

    // Several rows whose first has no id: primary -1, the valid ids, the node selection untouched.
    hub->selectNode(NodeId(5));
    // Node 5 is a marker that differs from the local node. Had the camera list changed the node
    // selection, the marker would be gone. Clearing the list drops what selectNode itself emitted.
    emitted.clear();
    hub->selectCameraList(rows({1, 0, 2}));
    EXPECT_EQ(emitted, std::vector<std::string>{"camera"});
    EXPECT_EQ(hub->cameraSelection().mode, CAMERASELECTION_Multiple);
    EXPECT_FALSE(hub->primaryCameraId().isValid());
    // Row 1 is left out of the ids, and rows 0 and 2 give a and b in that order. The primary still
    // comes from the first row given, valid or not, which is why it is invalid although two good
    // ids follow.
    EXPECT_EQ(hub->cameraSelection().cameraIds, (std::vector<CameraId>{a, b}));
    EXPECT_EQ(hub->nodeSelection().nodeId, NodeId(5));

    // setPrimaryCamera collapses a Multiple selection and keeps a group.
    hub->setPrimaryCamera(b);
    EXPECT_EQ(hub->cameraSelection().mode, CAMERASELECTION_Single);
    // The ids of the former Multiple selection must go along with the mode, or a Single selection
    // would drag a stale list with it.
    EXPECT_TRUE(hub->cameraSelection().cameraIds.empty());
    hub->selectCameraGroup(qx::String("left"), a);
    hub->setPrimaryCamera(b);
    EXPECT_EQ(hub->cameraSelection().mode, CAMERASELECTION_Group);
    EXPECT_STREQ(hub->cameraSelection().group.c_str(), "left");
    EXPECT_EQ(hub->primaryCameraId(), b);

    // No rows: photos give None; barcodes, cameras and nodes a single selection of -1.
    hub->selectNode(NodeId(5));
    hub->selectPhotoList({});
    hub->selectBarcodeList({});
    hub->selectCameraList({});
    EXPECT_EQ(hub->photoSelection().mode, PHOTOSELECTION_None);
    EXPECT_EQ(hub->barcodeSelection().mode, BARCODESELECTION_Single);
    EXPECT_FALSE(hub->selectedBarcodeId().isValid());
    EXPECT_EQ(hub->cameraSelection().mode, CAMERASELECTION_Single);
    EXPECT_FALSE(hub->primaryCameraId().isValid());
    // The marker set before the empty lists is still there. Only the empty node list that follows
    // replaces it.
    EXPECT_EQ(hub->nodeSelection().nodeId, NodeId(5)) << "camera -1 leaves the node selection alone";
    hub->selectNodeList({});
    EXPECT_EQ(hub->nodeSelection().mode, NODESELECTION_Single);
    EXPECT_FALSE(hub->nodeSelection().nodeId.isValid());

    // Several photo rows: the valid ids, the first of them as primary.
    hub->selectPhotoList(rows({1, 3, 2}));
    EXPECT_EQ(hub->photoSelection().mode, PHOTOSELECTION_Multiple);
    // The rows carry 0, 77 and b's id, in that order. The 0 is dropped, so 77 becomes primary and
    // two ids remain. For cameras the first row would have given the primary even without an id.
    EXPECT_EQ(hub->selectedPhotoId(), PhotoId(77));
    EXPECT_EQ(hub->photoSelection().photoIds.size(), 2u);
}

TEST_F(CommandHub, MetadataDialogs)
{
    // The two cameras share a group but differ in name and trigger index, so a change that hits
    // the wrong one shows in the values read back.
    sql("INSERT INTO camera_metadata (camera_id, name, group_name, trigger_index) VALUES (" + std::to_string(a.id) +
        ", 'A', 'left', 7), (" + std::to_string(b.id) + ", 'B', 'left', 8)");
    QString start, label;
    int minimum = 0, maximum = 0, width = 0, titleWidth = 0;
    // Makes an answer for while_modal that notes how the dialog looked when it opened, enters the
    // text and accepts. The text is captured by copy because the returned lambda is called after
    // this function has returned; the noted values go to the variables above by reference, and
    // each dialog overwrites them.
    auto answer_text = [&](const QString& text) {
        return [&, text](QWidget* w) {
            QInputDialog* dialog = qobject_cast<QInputDialog*>(w);
            // Inside a lambda an ASSERT leaves only that lambda. A dialog of the wrong type then
            // stays open until the poll limit closes it.
            ASSERT_NE(dialog, nullptr);
            label = dialog->labelText();
            width = dialog->width();
            titleWidth = dialog->fontMetrics().horizontalAdvance(dialog->windowTitle());
            // Has to be read before the new value is entered below, as it is the prefilled value
            // that the test wants to see.
            start = dialog->inputMode() == QInputDialog::IntInput ? QString::number(dialog->intValue())
                                                                    : dialog->textValue();
            minimum = dialog->intMinimum();
            maximum = dialog->intMaximum();
            if (dialog->inputMode() == QInputDialog::IntInput)
                dialog->setIntValue(text.toInt());
            else
                dialog->setTextValue(text);
            QMetaObject::invokeMethod(dialog, "accept", Qt::QueuedConnection);
        };
    };
    hub->selectCamera(a);
    while_modal(answer_text(QStringLiteral("Front")), [&]() { hub->cameraRename(); });
    EXPECT_EQ(start, QStringLiteral("A"));
    // The dialog says which camera it renames (identical cameras share a name) and leaves room for
    // its whole title beside the title bar's buttons.
    EXPECT_TRUE(label.startsWith(QStringLiteral("Camera: A ("))) << label.toStdString();
    EXPECT_TRUE(label.contains(QStringLiteral(", serial a"))) << label.toStdString();
    EXPECT_TRUE(label.endsWith(QStringLiteral("\nSpecify new name for camera:"))) << label.toStdString();
    EXPECT_GE(width, titleWidth + 120);
    while_modal(answer_text(QStringLiteral("999")), [&]() { hub->cameraSetTriggerIndex(); });
    EXPECT_EQ(start, QStringLiteral("7"));
    // The spin box range reaches from -1 to 999. The answer uses the upper bound itself, so a
    // maximum one too low would clamp the entry and show in the stored value.
    EXPECT_EQ(minimum, -1);
    EXPECT_EQ(maximum, 999);
    pump();
    EXPECT_EQ(text("SELECT name || '/' || trigger_index FROM camera_metadata WHERE camera_id = " +
                   std::to_string(a.id)),
              "Front/999");

    // A Group selection renames nothing but sets the group of all its cameras, starting from empty.
    sql("INSERT INTO camera_groups (id, name) VALUES (1, 'left')");
    // The group is recorded in two ways, as a name in the metadata rows above and as memberships
    // here, and the test fills in both so that they agree.
    sql("INSERT INTO camera_group_memberships (camera_id, group_id) VALUES (" + std::to_string(a.id) + ", 1), (" +
        std::to_string(b.id) + ", 1)");
    hub->selectCameraGroup(qx::String("left"), a);
    bool opened = false;
    // If a dialog did open, this answer would only note it, and the poll limit would close it.
    while_modal([&](QWidget*) { opened = true; }, [&]() { hub->cameraRename(); });
    EXPECT_FALSE(opened);
    // The marker tells a dialog that started empty from one that never opened, as start would
    // otherwise be empty in both cases or hold the value of the last dialog.
    start = QStringLiteral("unset");
    while_modal(answer_text(QStringLiteral("right")), [&]() { hub->cameraSetGroup(); });
    EXPECT_TRUE(start.isEmpty());
    pump();
    // Both rows must have changed, not just that of the primary camera. Since the two values are
    // equal, the order in which group_concat joins them does not matter.
    EXPECT_EQ(text("SELECT group_concat(group_name) FROM camera_metadata"), "right,right");

    // Cancel applies nothing.
    hub->selectCamera(b);
    while_modal([](QWidget* w) { QMetaObject::invokeMethod(w, "reject", Qt::QueuedConnection); },
                [&]() { hub->cameraSetTriggerIndex(); });
    pump();
    // Still the 8 inserted at the start.
    EXPECT_EQ(scalar("SELECT trigger_index FROM camera_metadata WHERE camera_id = " + std::to_string(b.id)), 8);
}

TEST_F(CommandHub, FormatAndCleanSendNothingUntilArmedAndConfirmed)
{
    // The ways through a two-step confirmation: give up in the first dialog, tick and press the
    // action but give up in the message box that follows, or agree to both.
    enum Answer { Cancel, ArmThenCancel, ArmThenOk };
    auto answer = [](Answer how) {
        return [how](QWidget* w) {
            // One answer serves both steps. The message box is the second one, so only its button
            // depends on whether the run is to go through; the armed dialog is handled further
            // down.
            if (QMessageBox* box = qobject_cast<QMessageBox*>(w)) {
                click_later(box->button(how == ArmThenOk ? QMessageBox::Ok : QMessageBox::Cancel));
                return;
            }
            qx::ArmedDialog* dialog = qobject_cast<qx::ArmedDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            EXPECT_FALSE(dialog->ui()->buttonAction->isEnabled()) << "every run starts disarmed";
            if (how == Cancel) {
                click_later(dialog->ui()->buttonCancel);
                return;
            }
            // The checkbox signal is handled at once, so the action button is enabled by the time
            // the next line looks at it.
            dialog->ui()->checkConfirmation->setChecked(true);
            EXPECT_TRUE(dialog->ui()->buttonAction->isEnabled());
            click_later(dialog->ui()->buttonAction);
        };
    };
    FakePeer& remote = addPeer("10.0.0.2");
    FakePeer& other = addPeer("10.0.0.3");
    hub->selectCamera(a);
    // The counts are requests per receiver: a format goes to the camera server, while a clean goes
    // to both peers, so cleans is expected at each of them.
    struct Case {
        Answer how;
        size_t formats;
        size_t cleans;
    } cases[] = {{Cancel, 0, 0}, {ArmThenCancel, 0, 0}, {ArmThenOk, 1, 1}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        // The receivers are emptied for each case, because the counts below are absolute and a
        // request from the case before would be counted again.
        sent();
        remote.got.clear();
        other.got.clear();
        while_modal(answer(c.how), [&]() { hub->cameraFormat(); });
        while_modal(answer(c.how), [&]() { hub->nodeCleanRemote(); });
        const std::vector<Received> got = sent();
        EXPECT_EQ(got.size(), c.formats);
        if (!got.empty())
            EXPECT_EQ(got[0].id(), GRIDMSG_Format);
        EXPECT_EQ(remote.requests().size(), c.cleans) << "every network node is cleaned";
        EXPECT_EQ(other.requests().size(), c.cleans);
    }

    // The dialog's own answer: 0 after Cancel in the second box, 1 after OK.
    for (Answer how : {ArmThenCancel, ArmThenOk}) {
        qx::FormatDialog dialog(nullptr);
        // Neither of the two expected answers, so a dialog that was never run cannot pass.
        int result = -1;
        while_modal(answer(how), [&]() { result = dialog.exec(); });
        EXPECT_EQ(result, how == ArmThenOk ? 1 : 0);
    }
}

TEST_F(CommandHub, CleanLocalUsesThisComputerWhateverIsSelected)
{
    FakePeer& remote = addPeer("10.0.0.2");
    const std::string folder = dir.file("download");
    std::filesystem::create_directories(folder);
    std::ofstream(folder + "/a.jpg") << "jpeg";
    // Points the clean at a folder inside the test's own directory. The command deletes files, so
    // it must not run with the path of a real download folder.
    string_set_cstr(&grid.options.camera.download_path, folder.c_str());
    // A remote node is selected on purpose: the local clean has to ignore it.
    hub->selectNode(remote.node->nodeId);
    auto confirm = [](QWidget* w) {
        if (QMessageBox* box = qobject_cast<QMessageBox*>(w))
            return click_later(box->button(QMessageBox::Ok));
        qx::ArmedDialog* dialog = qobject_cast<qx::ArmedDialog*>(w);
        dialog->ui()->checkConfirmation->setChecked(true);
        click_later(dialog->ui()->buttonAction);
    };
    while_modal(confirm, [&]() { hub->nodeCleanLocal(); });
    pump();
    EXPECT_FALSE(std::filesystem::exists(folder + "/a.jpg"));
    EXPECT_TRUE(remote.requests().empty()) << "the selected remote node was cleaned";
}

TEST_F(CommandHub, DeleteDialogConfirm)
{
    // Builds a Multiple selection with the ids 1 to count and the first of them as primary. With a
    // count of 0 the list is empty and the primary is invalid.
    auto multiple = [](size_t count) {
        photoselection_t s;
        s.mode = PHOTOSELECTION_Multiple;
        for (size_t i = 0; i < count; ++i)
            s.photoIds.push_back(PhotoId(int64_t(i + 1)));
        s.photoId = s.photoIds.empty() ? PhotoId() : s.photoIds.front();
        return s;
    };
    photoselection_t all;
    all.mode = PHOTOSELECTION_All;
    // The mode says Single, but the photo id keeps its default, so there is no photo to delete.
    photoselection_t invalid;
    invalid.mode = PHOTOSELECTION_Single;
    struct Case {
        const char* name;
        photoselection_t selection;
        // Whether deletions are to be confirmed. Turning it off skips the dialog for the two-photo
        // selection but not for All, and turning it on does not bring up a dialog for a selection
        // without photos.
        bool confirmOption;
        // The initial state of the delete-files box. When the dialog is skipped it becomes the
        // answer directly, as in the case with confirmations off, which yields true for both
        // parts.
        bool filesOption;
        bool shows;
        const char* info;
        bool tickFiles;  // the user flips the delete-files box, then deletes
        // Accepted first, then whether files are deleted. In the case of twelve photos the box
        // starts ticked and is flipped, giving true and false; in the one-id case it starts clear
        // and ends as true and true. A selection without photos is refused, and the files answer
        // is then false even if the option was on.
        qx::DeleteDialog::Choice expected;
    } cases[] = {
        {"invalid", invalid, true, true, false, "", false, {false, false}},
        {"empty Multiple", multiple(0), true, false, false, "", false, {false, false}},
        {"confirmations off", multiple(2), false, true, false, "", false, {true, true}},
        {"All always asks", all, false, false, true, "This will delete ALL photos.", false, {true, false}},
        {"one-id Multiple", multiple(1), true, false, true, "This will delete 1 photo.", true, {true, true}},
        {"twelve", multiple(12), true, true, true, "This will delete 12 photos.", true, {true, false}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::DeleteDialog dialog(nullptr);
        bool shown = false;
        QString info;
        qx::DeleteDialog::Choice choice{};
        while_modal(
            [&](QWidget* w) {
                // Stays false when confirm decides without opening the dialog, and that is
                // compared with the case afterwards.
                shown = true;
                info = dialog.ui()->labelInfo->text();
                EXPECT_FALSE(dialog.ui()->buttonAction->isEnabled());
                EXPECT_EQ(dialog.ui()->checkDeleteFiles->isChecked(), c.filesOption);
                // Flipped and not set, so the same step covers both starting states.
                if (c.tickFiles)
                    dialog.ui()->checkDeleteFiles->toggle();
                dialog.ui()->checkConfirmation->setChecked(true);
                click_later(dialog.ui()->buttonAction);
                (void)w;
            },
            [&]() { choice = dialog.confirm(c.selection, c.confirmOption, c.filesOption); });
        EXPECT_EQ(shown, c.shows);
        if (c.shows)
            EXPECT_EQ(info, QString::fromUtf8(c.info));
        EXPECT_EQ(choice.accepted, c.expected.accepted);
        EXPECT_EQ(choice.deleteFiles, c.expected.deleteFiles);
    }
    EXPECT_STREQ(qx::DeleteDialog(nullptr).windowTitle().toUtf8().constData(), "Delete Photos");
}

// The steps build on each other: they share the three photos, the hub's selection and the options,
// so moving one may change what the next one works on. Photo 2 is the saved one and is the subject
// of most steps.
TEST_F(CommandHub, PhotoCommands)
{
    const std::string folder = dir.file("shots");
    std::filesystem::create_directories(folder);
    const NodeId local = grid_local_node_id(grid);
    // Adds an image taken by the first camera and held by the local node. The file path is built
    // from the id, such as p2.jpg in the folder for id 2, but no such file is created on disk.
    auto add = [&](int id, const char* location, int saved) {
        sql("INSERT INTO photos (id, uuid, location, is_saved, is_image, name, filename, camera_id, node_id) VALUES (" +
            std::to_string(id) + ", 'p" + std::to_string(id) + "', '" + location + "', " + std::to_string(saved) +
            ", 1, 'p" + std::to_string(id) + "', '" + folder + "/p" + std::to_string(id) + ".jpg', " +
            std::to_string(a.id) + ", " + std::to_string(local.id) + ")");
    };
    add(1, "Camera", 0);
    add(2, "Local Disk", 1);
    add(3, "Deleted", 0);
    // Row n carries photo id n + 1, so row 1 is photo 2.
    QStandardItemModel model(3, 1);
    for (int row = 0; row < 3; ++row)
        model.setData(model.index(row, 0), QVariant::fromValue(qlonglong(row + 1)), Qt::UserRole);
    std::vector<int64_t> viewed;
    QObject::connect(hub.get(), &qx::Actions::viewPhoto, [&](PhotoId id) { viewed.push_back(id.id); });

    // On a camera and not saved: downloaded. Saved image: viewed. Deleted: ignored, selection kept.
    sent();
    hub->photoActivate(model.index(0, 0));
    EXPECT_FALSE(sent().empty()) << "no download request";
    EXPECT_TRUE(viewed.empty());
    hub->photoActivate(model.index(1, 0));
    EXPECT_EQ(viewed, std::vector<int64_t>{2});
    hub->photoActivate(model.index(2, 0));
    // The selection is still the one made by activating row 1. A deleted photo does not take it
    // over.
    EXPECT_EQ(hub->selectedPhotoId(), PhotoId(2));
    EXPECT_EQ(viewed.size(), 1u);

    // Rating clamped to 0..5.
    struct Rating {
        int given;
        int64_t stored;
    } ratings[] = {{9, 5}, {-2, 0}, {3, 3}};
    // Photo 2 is still selected from the activation above. The values 9 and -2 lie beyond either
    // end and are stored as 5 and 0, while 3 is stored unchanged.
    for (const Rating& r : ratings) {
        SCOPED_TRACE(r.given);
        hub->photoSetRating(r.given);
        pump();
        EXPECT_EQ(scalar("SELECT rating FROM photos WHERE id = 2"), r.stored);
    }

    // Browse: a Multiple selection creates and opens the download folder; a single photo its folder.
    qx::Options options;
    options.setDefaults();
    // Neither the folder nor its parent is made here, so finding it afterwards proves that
    // browsing created it.
    const std::string download = dir.file("downloads/new");
    dirpath_set(options.photoPath, download.c_str());
    // The hub works on this object through the pointer, so the changes made to options further
    // down take effect without another call.
    hub->setOptions(&options);
    std::vector<std::string> opened;
    // Takes the place of opening things on the desktop. Only the target is recorded here; the
    // second argument matters for the editor test below.
    shell_set_test_opener(
        [&](const QString& target, const QString&) { opened.push_back(target.toStdString()); });
    hub->selectPhotoList({model.index(0, 0), model.index(1, 0)});
    hub->photoBrowse();
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(std::filesystem::is_directory(download));
    // Compared in normal form, so a doubled separator or a dot in the path makes no difference.
    EXPECT_EQ(std::filesystem::path(opened[0]).lexically_normal(), std::filesystem::path(download).lexically_normal());
    hub->selectPhoto(PhotoId(2));
    hub->photoBrowse();
    ASSERT_EQ(opened.size(), 2u);
    EXPECT_EQ(std::filesystem::path(opened[1]).lexically_normal(), std::filesystem::path(folder).lexically_normal());

    // Edit: the custom editor gets the file as its one argument; without it the desktop opens the file.
    opened.clear();
    std::vector<std::string> programs;
    // Replaces the first opener and records the program as well. An empty program stands for the
    // desktop's own choice.
    shell_set_test_opener([&](const QString& target, const QString& program) {
        opened.push_back(target.toStdString());
        programs.push_back(program.toStdString());
    });
    options.customEditor = qx::String("/usr/bin/editor");
    // The editor path stays set in both passes, so the flag alone decides whether it is used.
    for (bool custom : {true, false}) {
        options.useCustomEditor = custom;
        hub->photoEdit();
    }
    EXPECT_EQ(opened, (std::vector<std::string>{folder + "/p2.jpg", folder + "/p2.jpg"}));
    EXPECT_EQ(programs, (std::vector<std::string>{"/usr/bin/editor", ""}));

    // Rename starts from the computed name when the photo has none.
    sql("UPDATE photos SET name = '', computed_name = 'SHOT_0002' WHERE id = 2");
    QString start;
    while_modal(
        [&](QWidget* w) {
            QInputDialog* dialog = qobject_cast<QInputDialog*>(w);
            ASSERT_NE(dialog, nullptr);
            start = dialog->textValue();
            QMetaObject::invokeMethod(dialog, "reject", Qt::QueuedConnection);
        },
        [&]() { hub->photoRename(); });
    EXPECT_EQ(start, QStringLiteral("SHOT_0002"));

    // Backup queues the selected photos that lie on a disk; one still on its camera is not queued.
    hub->selectPhotoList({model.index(0, 0), model.index(1, 0)});
    hub->photoBackup();
    // The inner query fixes the order of the rows before they are joined, so the first value
    // belongs to photo 1 and the second to photo 2.
    EXPECT_EQ(text("SELECT group_concat(backup_status) FROM (SELECT backup_status FROM photos WHERE id IN (1, 2) "
                   "ORDER BY id)"),
              "None,Pending");

    // Delete with confirmations off deletes at once; delete-all still asks (answered Cancel here).
    options.confirmDeleteOperations = false;
    hub->selectPhoto(PhotoId(2));
    hub->photoDelete();
    pump();
    // A deletion keeps the row and marks its location.
    EXPECT_EQ(text("SELECT location FROM photos WHERE id = 2"), "Deleted");
    bool asked = false;
    while_modal(
        [&](QWidget* w) {
            asked = true;
            QMetaObject::invokeMethod(w, "reject", Qt::QueuedConnection);
        },
        [&]() { hub->photoDeleteAll(); });
    pump();
    EXPECT_TRUE(asked);
    EXPECT_EQ(scalar("SELECT COUNT(*) FROM photos WHERE location = 'Deleted'"), 2) << "photos 2 and 3 only";
    // Neither the deletion that asked nothing nor the cancelled one turned on the option to delete
    // files.
    EXPECT_FALSE(options.deleteFilesFromDisk);
}

TEST_F(CommandHub, BarcodeActivateWithEmptyTextAppliesNothing)
{
    sql("INSERT INTO barcodes (id, uuid, info) VALUES (1, 'b1', ''), (2, 'b2', 'SKU-42')");
    qx::Options options;
    options.setDefaults();
    options.barcode = qx::String("before");
    hub = std::make_unique<qx::Actions>(grid);
    hub->setOptions(&options);
    QStandardItemModel model(1, 1);
    model.setData(model.index(0, 0), QVariant::fromValue(qlonglong(1)), Qt::UserRole);
    hub->barcodeActivateIndex(model.index(0, 0));
    // The barcode is selected all the same; only its empty text is not carried into the options.
    EXPECT_EQ(hub->selectedBarcodeId(), BarcodeId(1));
    EXPECT_STREQ(options.barcode.c_str(), "before");
}

TEST_F(CommandHub, BarcodeViewShowsOnlyASavedImageOnDisk)
{
    // Photo 1 meets all conditions, and the other two miss one each: photo 2 is flagged as saved
    // but lies on the camera, and photo 3 is on disk but is no image.
    sql("INSERT INTO photos (id, uuid, location, is_saved, is_image, name) VALUES "
        "(1, 'p1', 'Local Disk', 1, 1, 'saved'), (2, 'p2', 'Camera', 1, 1, 'on camera'), "
        "(3, 'p3', 'Local Disk', 1, 0, 'not an image')");
    // Barcode n refers to photo n, except barcode 4, which has no photo.
    sql("INSERT INTO barcodes (id, uuid, info, photo_id) VALUES (1, 'b1', 'x', 1), (2, 'b2', 'x', 2), "
        "(3, 'b3', 'x', 3), (4, 'b4', 'x', NULL)");
    hub = std::make_unique<qx::Actions>(grid);
    std::vector<int64_t> viewed;
    QObject::connect(hub.get(), &qx::Actions::viewPhoto, [&](PhotoId id) { viewed.push_back(id.id); });
    for (int barcode = 1; barcode <= 4; ++barcode) {
        hub->selectBarcode(BarcodeId(barcode));
        hub->barcodeView();
    }
    EXPECT_EQ(viewed, std::vector<int64_t>{1});
}

TEST_F(CommandHub, ConfirmDialogsKeepTheirTitlesAndArmOnlyWhileTicked)
{
    qx::CleanDialog clean(nullptr);
    qx::FormatDialog format(nullptr);
    qx::DeleteDialog remove(nullptr);
    struct Case {
        QDialog* dialog;
        // The three dialogs share one form type, so arming can be tested by the same code. What
        // differs is the title and the object name of the action button.
        qx::ConfirmForm* ui;
        const char* title;
        const char* button;
    } cases[] = {{&clean, clean.ui(), "Clean Photo Downloads", "buttonClean"},
                 {&format, format.ui(), "Format Memory Card", "buttonFormat"},
                 {&remove, remove.ui(), "Delete Photos", "buttonDelete"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.title);
        EXPECT_EQ(c.dialog->windowTitle(), QString::fromUtf8(c.title));
        EXPECT_EQ(c.ui->buttonAction->objectName(), QString::fromUtf8(c.button));
        const Qt::WindowFlags flags = c.dialog->windowFlags();
        EXPECT_TRUE(flags.testFlag(Qt::WindowCloseButtonHint));
        EXPECT_FALSE(flags.testFlag(Qt::WindowMinimizeButtonHint) || flags.testFlag(Qt::WindowMaximizeButtonHint) ||
                     flags.testFlag(Qt::WindowContextHelpButtonHint));
        // The dialogs are never shown here, so the link between the tick and the button has to
        // exist from construction on.
        c.ui->checkConfirmation->setChecked(true);
        EXPECT_TRUE(c.ui->buttonAction->isEnabled());
        c.ui->checkConfirmation->setChecked(false);
        EXPECT_FALSE(c.ui->buttonAction->isEnabled()) << "unticking disarms again";
    }
}
