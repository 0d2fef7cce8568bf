// The application object: the tick's signals in order, row signals, the first update's dialogs,
// quitting, the network-priority timer and the wheel filter.
#include "support/fakeimagethread.h"
#include "support/guitest.h"

#include "app/externalapi.h"
#include "app/gui/gui_dialogs.h"
#include "app/gui/gpu/gpu_gpu.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/widget/widget_preview.h"
#include "grid/grid.h"
#include "grid/gridactions.h"
#include "grid/gridliveview.h"
#include "image/image.h"
#include "app/notice.h"
#include "qx/core/thread.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <QBuffer>
#include <QCheckBox>
#include <QComboBox>
#include <QEventLoop>
#include <QFile>
#include <QImage>
#include <QMessageBox>
#include <QPointer>
#include <QPushButton>
#include <QThread>
#include <QTimer>
#include <QWheelEvent>

#include <zmq.h>

#include <algorithm>
#include <functional>
#include <future>

namespace {

// A scripted controller update: hands out one bit set per call and records the budgets asked for.
struct Script {
    std::vector<uint32_t> bits;
    size_t next = 0;
    std::vector<std::pair<int64_t, TimeUnit>> budgets;
    std::function<void()> during;  // runs inside the update, as the controller's dispatch would
    static uint32_t update(void* ctx, int64_t wait, TimeUnit unit)
    {
        Script* s = static_cast<Script*>(ctx);
        s->budgets.emplace_back(wait, unit);
        if (s->during)
            s->during();
        return s->next < s->bits.size() ? s->bits[s->next++] : 0u;
    }
};

class GUIApplicationTest : public qxtest::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        logicupdate_register(&Script::update, &m_script);
        // Every signal of the tick and of the rows, by name and id, in emission order.
        const char* plain[] = {"optionsChanged", "numberingChanged", "networkChanged", "camerasChanged",
                               "nodesChanged", "bandwidthChanged", "transfersChanged", "tickBegin", "tick",
                               "tickEnd"};
        auto record = [this](const std::string& name) { return [this, name]() { m_seen.push_back(name); }; };
        connect(&qx::GUIApplication::optionsChanged, record(plain[0]));
        connect(&qx::GUIApplication::numberingChanged, record(plain[1]));
        connect(&qx::GUIApplication::networkChanged, record(plain[2]));
        connect(&qx::GUIApplication::camerasChanged, record(plain[3]));
        connect(&qx::GUIApplication::nodesChanged, record(plain[4]));
        connect(&qx::GUIApplication::bandwidthChanged, record(plain[5]));
        connect(&qx::GUIApplication::transfersChanged, record(plain[6]));
        connect(&qx::GUIApplication::tickBegin, record(plain[7]));
        connect(&qx::GUIApplication::tick, record(plain[8]));
        connect(&qx::GUIApplication::tickEnd, record(plain[9]));
        auto id = [this](const char* name) {
            return [this, name](auto rowId) { m_seen.push_back(std::string(name) + " " + std::to_string(rowId.id)); };
        };
        QObject::connect(m_app, &qx::GUIApplication::barcodeInserted, id("barcodeInserted"));
        QObject::connect(m_app, &qx::GUIApplication::cameraUpdated, id("cameraUpdated"));
        QObject::connect(m_app, &qx::GUIApplication::cameraMetadataDeleted, id("cameraMetadataDeleted"));
        QObject::connect(m_app, &qx::GUIApplication::cameraPropertyInserted, id("cameraPropertyInserted"));
        QObject::connect(m_app, &qx::GUIApplication::nodeUpdated, id("nodeUpdated"));
        QObject::connect(m_app, &qx::GUIApplication::photoDeleted, id("photoDeleted"));
        QObject::connect(m_app, &qx::GUIApplication::photoInserted, id("photoInserted"));
        QObject::connect(m_app, &qx::GUIApplication::photoTaken, id("photoTaken"));
    }
    template <typename Signal, typename Slot>
    void connect(Signal signal, Slot slot)
    {
        QObject::connect(m_app, signal, slot);
    }

    void endWhileTheWarningStands(const std::function<void()>& end);

    Script m_script;
    std::vector<std::string> m_seen;
};

using Seen = std::vector<std::string>;

// Runs the program's event loop from a first update until the start-up dialogs are over: each dialog
// that opens is named in `seen` and given to `answer` once three updates ran under it; the loop ends
// three updates after the last one closed (or by the program's own quit). The GUI timer drives the
// updates, as in the program; the bound (a minute) only guards against a hang.
struct StartUpDialogs {
    StartUpDialogs(qx::GUIApplication* app, Seen& seen) : app(app), seen(seen)
    {
        QObject::connect(app, &qx::GUIApplication::tick, [this] { ++ticks; });
    }
    int run()
    {
        QTimer poll;
        QObject::connect(&poll, &QTimer::timeout, [this] {
            QWidget* modal = QApplication::activeModalWidget();
            if (modal != current) {
                current = modal;
                since = ticks;
                if (modal)
                    seen.push_back(modal->metaObject()->className());
            }
            if (ticks - since < 3)
                return;
            if (current)
                answer(current);
            else
                QCoreApplication::exit(0);
        });
        QTimer guard;
        QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
        guard.start(60000);
        QTimer::singleShot(0, app, [this, &poll] {
            app->handleUpdate();
            app->timer()->start(30);
            poll.start(5);
        });
        return QCoreApplication::exec();
    }
    qx::GUIApplication* app;
    Seen& seen;
    std::function<void(QWidget*)> answer;
    QPointer<QWidget> current;  // not a plain pointer: the next dialog may take a closed one's place
    int ticks = 0, since = 0;
};

TEST_F(GUIApplicationTest, ChangeBitsBecomeSignalsInOrderWithTheTripleLast)
{
    const Seen triple = {"tickBegin", "tick", "tickEnd"};
    struct Case {
        uint32_t bits;
        Seen before_triple;
    } const cases[] = {
        {0, {}},
        {LOGICUPDATE_Options, {"optionsChanged"}},
        // Every bit at once: the order is fixed, whatever the bit values.
        {LOGICUPDATE_Transfers | LOGICUPDATE_Bandwidth | LOGICUPDATE_Nodes | LOGICUPDATE_Cameras | LOGICUPDATE_Network |
             LOGICUPDATE_Numbering | LOGICUPDATE_Options,
         {"optionsChanged", "numberingChanged", "networkChanged", "camerasChanged", "nodesChanged", "bandwidthChanged",
          "transfersChanged"}},
        {LOGICUPDATE_Nodes | LOGICUPDATE_Network, {"networkChanged", "nodesChanged"}},
        // A lost camera only plays a sound (the sounds are not loaded here) and shows the dialog.
        {LOGICUPDATE_CameraLost, {}},
    };
    for (const Case& c : cases) {
        m_seen.clear();
        m_script.bits = {c.bits};
        m_script.next = 0;
        m_app->handleUpdate();
        Seen expected = c.before_triple;
        expected.insert(expected.end(), triple.begin(), triple.end());
        EXPECT_EQ(m_seen, expected) << "bits " << c.bits;
    }
}

TEST_F(GUIApplicationTest, ExitBitRequestsQuitAndEmitsNothing)
{
    m_script.bits = {LOGICUPDATE_Exit};
    ASSERT_TRUE(m_app->isRunning());
    m_app->handleUpdate();
    EXPECT_TRUE(m_seen.empty());
    EXPECT_FALSE(m_app->isRunning());
}

TEST_F(GUIApplicationTest, DispatchedSignalsComeBeforeTheChangeBits)
{
    m_script.bits = {LOGICUPDATE_Cameras};
    m_script.during = [this]() { qx::GUIApplication::onPhotoTaken(m_app, 7); };
    m_app->handleUpdate();
    EXPECT_EQ(m_seen, (Seen{"photoTaken 7", "camerasChanged", "tickBegin", "tick", "tickEnd"}));
}

// A row's change is announced while its writer's transaction may still be open; a window that read the
// row then saw the old one. The tick after the commit says so, once.
TEST_F(GUIApplicationTest, AnotherThreadsCommitIsAnnouncedAtTheNextTick)
{
    int announced = 0;
    connect(&qx::GUIApplication::catalogueChanged, [&announced]() { announced++; });
    m_app->handleUpdate();  // the version to compare with
    ASSERT_EQ(announced, 0);

    struct Writer {
        std::promise<void> written, commit;
        static void body(void* user)
        {
            Writer* self = static_cast<Writer*>(user);
            qx::SchemaContext context(true);
            qx::DbTransaction tr = context.beginTransaction();
            qx::DbStatement insert(context.connection(),
                                   "INSERT INTO photos (uuid, location, is_saved, is_image) VALUES ('late', 'Local "
                                   "Disk', 1, 1)");
            qx::DbOperation op(insert);
            tr.execute(op);
            self->written.set_value();
            self->commit.get_future().wait();
            tr.commit();
        }
    } writer;
    thread_t thread;
    thread_init(thread);
    thread_start(thread, "db writer", &Writer::body, &writer);
    writer.written.get_future().wait();
    m_app->handleUpdate();
    EXPECT_EQ(announced, 0) << "nothing is readable yet";
    writer.commit.set_value();
    thread_join(thread, 0, TIMEUNIT_Forever);
    m_app->handleUpdate();
    EXPECT_EQ(announced, 1);
    m_app->handleUpdate();
    EXPECT_EQ(announced, 1) << "no further commit";
}

TEST_F(GUIApplicationTest, RowChangesBecomeOneSignalPerIdWithInvalidIdsAsMinusOne)
{
    enum Op { Ins, Upd, Del };
    struct Case {
        Op op;
        uint32_t table;
        std::vector<int64_t> ids;
        Seen expected;
    } const cases[] = {
        {Ins, DBTABLE_barcodes, {3, 4}, {"barcodeInserted 3", "barcodeInserted 4"}},
        {Upd, DBTABLE_cameras, {9, 0, -5}, {"cameraUpdated 9", "cameraUpdated -1", "cameraUpdated -1"}},
        {Del, DBTABLE_camera_metadata, {2}, {"cameraMetadataDeleted 2"}},
        {Ins, DBTABLE_camera_properties, {11}, {"cameraPropertyInserted 11"}},
        {Upd, DBTABLE_nodes, {1}, {"nodeUpdated 1"}},
        {Del, DBTABLE_photos, {5, 6}, {"photoDeleted 5", "photoDeleted 6"}},
        {Ins, DBTABLE_photos, {8}, {"photoInserted 8"}},
        // Memberships, groups, models and presets are received and ignored.
        {Ins, DBTABLE_camera_groups, {1, 2}, {}},
        {Upd, DBTABLE_camera_group_memberships, {1}, {}},
        {Del, DBTABLE_camera_models, {1}, {}},
        {Ins, DBTABLE_camera_presets, {1}, {}},
        {Upd, DBTABLE_camera_preset_settings, {1}, {}},
    };
    for (const Case& c : cases) {
        m_seen.clear();
        if (c.op == Ins)
            m_app->handleInserted(c.table, c.ids);
        else if (c.op == Upd)
            m_app->handleUpdated(c.table, c.ids);
        else
            m_app->handleDeleted(c.table, c.ids);
        EXPECT_EQ(m_seen, c.expected) << "table " << c.table;
    }
}

// The first update's dialogs open once its tick is over: the warning, then the due notice. The
// updates go on under them, so the External API, the grid and the exit signals are served while they
// stand. The test answers each dialog once three updates have run under it.
TEST_F(GUIApplicationTest, FirstUpdateOpensItsDialogsAfterItsTickAndTheUpdatesGoOnUnderThem)
{
    ASSERT_TRUE(m_app->createModels());
    ASSERT_TRUE(m_app->createWindow());
    options().autoScanBarcode = true;
    options().showAutoScanBarcodeWarning = true;
    qx::AppContext().notice().setContent("n1", "Title", "Message", "", "", "");
    m_script.bits = {LOGICUPDATE_FirstUpdate | LOGICUPDATE_Options};
    StartUpDialogs dialogs(m_app, m_seen);
    dialogs.answer = [](QWidget* dialog) {
        if (auto* warning = qobject_cast<qx::WarningDialog*>(dialog))
            warning->findChild<QCheckBox*>("check_DisableWarning")->setChecked(true);
        dialog->close();  // Escape or the window's button: the answers are read all the same
    };
    EXPECT_EQ(dialogs.run(), 0);

    // The first tick whole, then each dialog with the updates that ran while it stood, and no dialog
    // again (only the first update opens them).
    const Seen first = {"optionsChanged", "tickBegin", "tick", "tickEnd", "qx::WarningDialog"};
    ASSERT_GE(m_seen.size(), first.size());
    EXPECT_EQ(Seen(m_seen.begin(), m_seen.begin() + first.size()), first);
    const auto warning = std::find(m_seen.begin(), m_seen.end(), "qx::WarningDialog");
    const auto notice = std::find(m_seen.begin(), m_seen.end(), "qx::NoticeDialog");
    ASSERT_NE(notice, m_seen.end());
    EXPECT_GE(std::count(warning, notice, "tick"), 3) << "updates under the warning";
    EXPECT_GE(std::count(notice, m_seen.end(), "tick"), 3) << "updates under the notice";
    EXPECT_EQ(std::count_if(m_seen.begin(), m_seen.end(), [](const std::string& s) { return s.rfind("qx::", 0) == 0; }),
              2);
    EXPECT_FALSE(options().showAutoScanBarcodeWarning) << "the ticked box is stored";
    EXPECT_STREQ(options().noticeID.c_str(), "n1") << "the notice is recorded as shown";
    EXPECT_FALSE(options().noticeDismissed);
    EXPECT_TRUE(logged("updater: starting, autoCheck=1, appcast=https://quillary.brennolt.net/appcast_linux.xml"));
}

// The program is told to end while the warning stands (`end`): it quits, the warning closes, and the
// notice it would have opened next is neither shown nor recorded.
void GUIApplicationTest::endWhileTheWarningStands(const std::function<void()>& end)
{
    ASSERT_TRUE(m_app->createModels());
    ASSERT_TRUE(m_app->createWindow());
    options().autoScanBarcode = true;
    options().showAutoScanBarcodeWarning = true;
    qx::AppContext().notice().setContent("n1", "Title", "Message", "", "", "");
    m_script.bits = {LOGICUPDATE_FirstUpdate};
    StartUpDialogs dialogs(m_app, m_seen);
    bool ended = false;
    dialogs.answer = [&](QWidget*) {
        if (!ended)
            end();
        ended = true;
    };
    EXPECT_EQ(dialogs.run(), 0);
    EXPECT_EQ(std::count(m_seen.begin(), m_seen.end(), "qx::WarningDialog"), 1);
    EXPECT_EQ(std::count(m_seen.begin(), m_seen.end(), "qx::NoticeDialog"), 0);
    EXPECT_EQ(QApplication::activeModalWidget(), nullptr);
    EXPECT_STREQ(options().noticeID.c_str(), "") << "an unseen notice is due again at the next start";
}

// An exit signal reaches the update that runs under the warning.
TEST_F(GUIApplicationTest, AnExitSignalWhileAStartUpDialogStandsEndsTheProgram)
{
    endWhileTheWarningStands([this] { m_script.bits.push_back(LOGICUPDATE_Exit); });
    EXPECT_FALSE(m_app->isRunning());
    EXPECT_TRUE(logged("exit requested: closing the dialog \"Warning\""));
}

// An External API Shutdown ends every event loop, the warning's with them.
TEST_F(GUIApplicationTest, AnApiShutdownWhileAStartUpDialogStandsEndsTheProgram)
{
    endWhileTheWarningStands([] { QCoreApplication::exit(0); });
}

// The windows' last photo requests are answered before the windows go: the image thread's pins in a
// reply that waits in the queue are taken, not left to the leak report.
TEST_F(GUIApplicationTest, ThePhotoRequestsOfTheWindowsAreAnsweredBeforeTheyGo)
{
    ASSERT_TRUE(m_app->createModels());
    ASSERT_TRUE(m_app->createWindow());
    qxtest::FakeImages images;
    gpuimagefns_t fns{&images, &qxtest::FakeImages::create, &qxtest::FakeImages::update,
                      &qxtest::FakeImages::destroy};
    gpuimage_set_functions(&fns);
    qxtest::FakeImageThread imageThread;
    imageThread.hold = true;
    gpu_t& gpu = *m_app->gpu();
    gpu.tracker.image_node = [](void* user) { return msgnode_id(static_cast<qxtest::FakeImageThread*>(user)->node); };
    gpu.tracker.image_node_user = &imageThread;
    // A drawing window: it holds the GPU record until the main window goes.
    struct Surface : QWidget {
        Surface(QWidget* parent, gpu_t& gpu) : QWidget(parent), m_gpu(gpu) { gpu_open(m_gpu, nullptr); }
        ~Surface() override { gpu_release(m_gpu); }
        gpu_t& m_gpu;
    };
    new Surface(m_app->window(), gpu);

    QImage picture(64, 48, QImage::Format_RGB888);
    picture.fill(Qt::darkCyan);
    const QString file = m_dir.filePath("photo.jpg");
    ASSERT_TRUE(picture.save(file, "JPG"));
    qx::gpuphoto_t* photo = gputracker_create_asset(gpu.tracker);
    path_t path;
    path_init(path);
    path_set(path, file.toUtf8().constData());
    gpuphoto_set_path(*photo, path);
    path_free(path);
    ASSERT_NE(gpuphoto_full_texture(*photo), nullptr);
    gputracker_send_requests(gpu.tracker);
    for (int i = 0; i < 100 && imageThread.held.empty(); ++i)
        msgchannel_dispatch(1, TIMEUNIT_Milliseconds);
    ASSERT_EQ(imageThread.held.size(), 1u);
    imageThread.answerHeld();  // the answer waits in the queue as the program quits
    gputracker_delete_asset(gpu.tracker, photo);

    QMetaObject::invokeMethod(m_app, "aboutToQuit", Qt::DirectConnection);
    EXPECT_EQ(images.created, 1) << "the answer's level reached the drawing layer";
    EXPECT_EQ(images.live(), 0) << "and went with the windows";
    EXPECT_FALSE(loggedPrefix("discarding")) << "no request was left";
    gpuimage_set_functions(nullptr);
}

// A rating given to a photo whose file cannot take it reaches the catalogue, and the window says that
// the photo's file did not get it, and why: one warning, counting the photos rated while it stands,
// that leaves the keyboard with the window.
TEST_F(GUIApplicationTest, ARatingThatMissesThePhotosFileIsShown)
{
    ASSERT_TRUE(m_app->createModels());
    ASSERT_TRUE(m_app->createWindow());
    qx::MainWindow* window = m_app->window();
    grid_t& grid = *m_record->grid;
    ASSERT_NE(grid.local_node, nullptr);
    const std::string folder = m_dir.path().toStdString();
    {
        QFile broken(QString::fromStdString(folder + "/broken.jpg"));
        ASSERT_TRUE(broken.open(QIODevice::WriteOnly));
        broken.write("not a photo");
    }
    auto insert = [&](const char* name, const std::string& file) {
        qx::SchemaContext schema(false);
        qx::PhotoRecord photo;
        string_set_uuid(&photo.uuid);
        photo.location = PHOTOLOCATION_LocalDisk;
        photo.is_saved = true;
        photo.node_id = grid.local_node->nodeId;
        string_set_cstr(&photo.name, name);
        string_set_cstr(&photo.filename, file.c_str());
        qx::DbTransaction transaction = schema.beginTransaction();
        const PhotoId id = schema.insertPhoto(transaction, photo);
        EXPECT_TRUE(transaction.commit());
        return id;
    };
    auto rate = [&](PhotoId id, int rating) {
        photoselection_t selection;
        selection.mode = PHOTOSELECTION_Single;
        selection.photoId = id;
        grid_set_photo_rating(grid, selection, rating);
        QCoreApplication::processEvents();
        EXPECT_EQ(qx::SchemaContext().getPhoto(id).rating, rating) << "the catalogue takes it";
    };
    const PhotoId gone = insert("LMP_1.jpg", folder + "/LMP_1.jpg");
    const PhotoId gone2 = insert("LMP_2.jpg", folder + "/LMP_2.jpg");
    const PhotoId broken = insert("broken.jpg", folder + "/broken.jpg");

    const struct Case {
        const char* what;
        PhotoId photo;
        std::string text, more;
    } cases[] = {
        {"its file removed", gone,
         "The rating could not be written to the photo LMP_1.jpg: its file is missing.\n" + folder + "/LMP_1.jpg", ""},
        {"another while the warning stands", gone2, "", "The same happened to 1 more photo since: LMP_2.jpg"},
        {"a file it cannot write", broken, "", "The same happened to 2 more photos since, the last: broken.jpg"},
        {"after the warning was closed", broken,
         "The rating could not be written to the photo broken.jpg: its file could not be written.\n" + folder +
             "/broken.jpg",
         ""},
    };
    int rating = 1;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.photo == broken && !c.text.empty()) {
            window->notWrittenWarning()->close();
            QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
            ASSERT_EQ(window->notWrittenWarning(), nullptr);
        }
        rate(c.photo, rating++);
        QMessageBox* box = window->notWrittenWarning();
        ASSERT_NE(box, nullptr);
        EXPECT_TRUE(box->isVisible());
        EXPECT_FALSE(box->isModal());
        EXPECT_TRUE(box->testAttribute(Qt::WA_ShowWithoutActivating));
        if (!c.text.empty()) {
            EXPECT_EQ(box->text().toStdString(), c.text);
        }
        EXPECT_EQ(box->informativeText().toStdString(), c.more);
        int shown = 0;
        for (QMessageBox* b : window->findChildren<QMessageBox*>())
            shown += b->isVisible();
        EXPECT_EQ(shown, 1);
    }
    window->notWrittenWarning()->close();
}

TEST_F(GUIApplicationTest, TwoQuitRequestsEndTheLoopOnce)
{
    int quits = 0;
    QObject::connect(m_app, &QCoreApplication::aboutToQuit, [&]() { ++quits; });
    QTimer::singleShot(0, m_app, [this]() {
        m_app->requestQuit();
        m_app->requestQuit();
    });
    QTimer guard;  // a loop that never ends fails the test instead of hanging it
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    guard.start(60000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_EQ(quits, 1);
    // A later loop is not ended by the second request.
    QEventLoop later;
    QTimer::singleShot(50, &later, [&later]() { later.exit(5); });
    EXPECT_EQ(later.exec(), 5);
}

TEST_F(GUIApplicationTest, ClosingTheWindowEndsTheLoop)
{
    ASSERT_TRUE(m_app->createModels());
    ASSERT_TRUE(m_app->createWindow());
    m_app->window()->show();
    QTimer::singleShot(0, m_app->window(), [this]() { m_app->window()->close(); });
    QTimer guard;
    QObject::connect(&guard, &QTimer::timeout, [] { QCoreApplication::exit(2); });
    guard.start(60000);
    EXPECT_EQ(QCoreApplication::exec(), 0);
    EXPECT_FALSE(m_app->isRunning());
}

TEST_F(GUIApplicationTest, NetworkPriorityModeMovesTheTimerBetween30And0)
{
    m_app->timer()->start(30);
    struct Step {
        bool priority;
        int interval;
        int64_t wait;
        TimeUnit unit;
    } const steps[] = {
        {true, 0, 16, TIMEUNIT_Milliseconds},
        {true, 0, 16, TIMEUNIT_Milliseconds},
        {false, 30, 0, TIMEUNIT_Zero},
    };
    for (const Step& s : steps) {
        options().networkPriorityMode = s.priority;
        m_script.budgets.clear();
        m_app->handleUpdate();
        EXPECT_EQ(m_app->timer()->interval(), s.interval);
        ASSERT_EQ(m_script.budgets.size(), 1u);
        EXPECT_EQ(m_script.budgets[0].first, s.wait);
        EXPECT_EQ(m_script.budgets[0].second, s.unit);
    }
    EXPECT_TRUE(m_app->timer()->isActive());
}

TEST_F(GUIApplicationTest, WheelOverAComboBoxIsSwallowed)
{
    m_app->installEventFilter(m_app);
    QComboBox combo;
    combo.addItems({"a", "b", "c"});
    combo.setCurrentIndex(1);
    QWheelEvent wheel(QPointF(5, 5), QPointF(5, 5), QPoint(), QPoint(0, -120), Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
    QCoreApplication::sendEvent(&combo, &wheel);
    EXPECT_EQ(combo.currentIndex(), 1);
    EXPECT_FALSE(wheel.isAccepted());
    // Other events pass.
    QEvent other(QEvent::User);
    EXPECT_FALSE(m_app->eventFilter(&combo, &other));
}

TEST_F(GUIApplicationTest, ShutdownIsSafeToRepeat)
{
    ASSERT_TRUE(m_app->createModels());
    ASSERT_TRUE(m_app->createWindow());
    m_app->handleQuit();
    EXPECT_EQ(m_app->barcodeGridModel(), nullptr);
    EXPECT_EQ(m_app->window(), nullptr);
    m_app->handleQuit();  // and once more from the destructor in TearDown
}

// A JPEG of the given size, as a camera sends its live view.
QByteArray jpegFrame(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(Qt::darkCyan);
    QByteArray bytes;
    QBuffer out(&bytes);
    out.open(QIODevice::WriteOnly);
    image.save(&out, "JPG");
    return bytes;
}

TEST_F(GUIApplicationTest, DrawingLayerReadsTheGridsLiveViewFramesByStamp)
{
    gputracker_t& tracker = m_app->gpu()->tracker;
    ASSERT_NE(tracker.liveview_source, nullptr);
    grid_t& grid = qx::AppContext().grid();
    const CameraId camera(7);
    auto frame = [&](qx::Version* stamp) { return tracker.liveview_source(camera.id, stamp, tracker.liveview_user); };
    auto feed = [&](const QByteArray& jpeg) {
        grid_liveview_tick(grid);
        ASSERT_TRUE(grid_set_liveview_frame(grid, camera, buffer_make(jpeg.constData(), uint64_t(jpeg.size()))));
    };

    qx::Version none;
    EXPECT_EQ(frame(&none), nullptr) << "no frame yet";

    feed(jpegFrame(64, 48));
    qx::Version first;
    const decodedimage_t* image = frame(&first);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(decodedimage_info(image)->width, 64u);
    EXPECT_EQ(decodedimage_info(image)->height, 48u);
    qx::Version again;
    EXPECT_EQ(frame(&again), image);
    EXPECT_TRUE(again == first) << "the same frame keeps its stamp, so nothing is uploaded again";

    feed(jpegFrame(32, 16));
    qx::Version second;
    image = frame(&second);
    ASSERT_NE(image, nullptr);
    EXPECT_EQ(decodedimage_info(image)->width, 32u);
    EXPECT_TRUE(second != first);
}

}  // namespace

TEST_F(GUIApplicationTest, ViewingPhotosConnectsTheMainWindowOnceAndQueued)
{
    ASSERT_TRUE(m_app->createModels());
    ASSERT_TRUE(m_app->createWindow());
    {
        qx::SchemaContext context;
        qx::DbStatement insert;
        ASSERT_TRUE(insert.prepare(context.connection(),
                                   "INSERT INTO photos (id, uuid, location, is_saved, is_image, name) "
                                   "VALUES (41, 'u41', 'Local Disk', 1, 1, 'shot41')"));
        qx::DbOperation operation(insert);
        ASSERT_TRUE(operation.execute());
    }
    // Every view reaching the Preview window reads its clock once.
    static int views;
    views = 0;
    qx::PreviewWidget::setClock([]() -> int64_t { return ++views; });
    auto* preview = qobject_cast<qx::PreviewWidget*>(m_app->window()->findChild<qx::PreviewWidget*>());
    ASSERT_NE(preview, nullptr);
    qx::Actions* hub = m_app->actions();
    hub->selectPhoto(PhotoId(41));
    hub->photoView();
    hub->photoView();
    EXPECT_EQ(views, 0) << "the window must be reached queued";
    QCoreApplication::processEvents();
    qx::PreviewWidget::setClock(nullptr);
    EXPECT_EQ(views, 2) << "one connection, two views";
    EXPECT_EQ(preview->photoId(), PhotoId(41));
    EXPECT_TRUE(logged("viewing: shot41"));
}

namespace {

class GUIApplicationApiTest : public qxtest::GuiTest {
protected:
    void SetUp() override
    {
        GuiTest::SetUp();
        if (HasFatalFailure())
            return;
        options().enableAPI = true;
        options().apiServerEndpoint = "tcp://127.0.0.1:*";
        options().apiPublisherEndpoint = "tcp://127.0.0.1:*";
        options().apply();
        // The first updates (and their dialogs) run here, without the application's tick; the later
        // ones through the hook, as the running program's do.
        logic().update(0, TIMEUNIT_Zero);
        logic().update(0, TIMEUNIT_Zero);
        logicupdate_register(
            [](void* l, int64_t wait, TimeUnit unit) { return static_cast<qx::Logic*>(l)->update(wait, unit); },
            &logic());
        ASSERT_TRUE(api().isOpen());
        char endpoint[256] = {};
        size_t size = sizeof(endpoint);
        ASSERT_EQ(zmq_getsockopt(api().m_server, ZMQ_LAST_ENDPOINT, endpoint, &size), 0);
        m_context = zmq_ctx_new();
        m_req = zmq_socket(m_context, ZMQ_REQ);
        const int linger = 0;
        zmq_setsockopt(m_req, ZMQ_LINGER, &linger, sizeof(linger));
        ASSERT_EQ(zmq_connect(m_req, endpoint), 0);
    }
    void TearDown() override
    {
        if (m_req)
            zmq_close(m_req);
        if (m_context)
            zmq_ctx_term(m_context);
        GuiTest::TearDown();
    }
    qx::ExternalApi& api() { return *m_record->external_api; }
    void send(const std::string& text)
    {
        ASSERT_EQ(zmq_send(m_req, text.data(), text.size(), ZMQ_DONTWAIT), int(text.size()));
    }
    std::string tryReceive()
    {
        char buffer[4096];
        const int n = zmq_recv(m_req, buffer, sizeof(buffer), ZMQ_DONTWAIT);
        return n > 0 ? std::string(buffer, size_t(std::min(n, int(sizeof(buffer))))) : std::string();
    }

    void* m_context = nullptr;
    void* m_req = nullptr;
};

// A request held by the grid until the test completes it.
uint32_t g_heldMapping = 0;
void hold_request(grid_t& grid, gridnode_t*, const msg_t*, gridtask_t* task)
{
    task_add_part(task);
    g_heldMapping = task->mapping;
    grid_handler_done(grid, task, true);
}

TEST_F(GUIApplicationApiTest, WhileAForwardedRequestWaitsTheTickWaitsForItsAnswer)
{
    m_app->timer()->start(30);
    grid_t& grid = *m_record->grid;
    const uint32_t slot = GRIDMSG_Shoot - GRIDMSG_First;
    const gridrequest_fn previous = grid.handlers.request[slot];
    grid.handlers.request[slot] = &hold_request;
    g_heldMapping = 0;
    send(R"({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All", "msg_seq_num": 9})");
    // Runs updates until done() holds: on two busy cores the request and its answer each pass an I/O
    // thread, which a run of quick updates can outpace. The bound (a minute or more) only guards against a
    // hang.
    auto updateUntil = [&](const std::function<bool()>& done) {
        for (int i = 0; i < 30000 && !done(); ++i) {
            m_app->handleUpdate();
            if (!done())
                QThread::msleep(2);
        }
    };
    updateUntil([] { return g_heldMapping != 0; });
    ASSERT_NE(g_heldMapping, 0u);
    EXPECT_EQ(m_app->timer()->interval(), 0) << "the next tick waits for the answer";
    grid_complete_part(grid, g_heldMapping, true);
    std::string reply;
    updateUntil([&] {
        if (reply.empty())
            reply = tryReceive();
        return !reply.empty();
    });
    EXPECT_NE(reply.find("\"msg_seq_num\": 9"), std::string::npos) << reply;
    m_app->handleUpdate();
    EXPECT_EQ(m_app->timer()->interval(), 30) << "nothing outstanding: back to the plain tick";
    grid.handlers.request[slot] = previous;
}

// A Shoot whose six photos are stored one by one inside the update, as the camera server's reports
// are, each saved photo announced to the grid's listeners (filename validation among them).
int g_shotPhotos = 0;
void shoot_six(grid_t& grid, gridnode_t*, const msg_t*, gridtask_t* task)
{
    for (int i = 0; i < 6; ++i) {
        qx::SchemaContext schema(false);
        qx::PhotoRecord photo;
        string_set_uuid(&photo.uuid);
        photo.location = PHOTOLOCATION_LocalDisk;
        photo.is_saved = true;
        string_format(&photo.name, "LMP_%d.jpg", ++g_shotPhotos);
        string_format(&photo.filename, "/photos/LMP_%d.jpg", g_shotPhotos);
        qx::DbTransaction transaction = schema.beginTransaction();
        const PhotoId id = schema.insertPhoto(transaction, photo);
        EXPECT_TRUE(transaction.commit());
        grid_photo_saved(grid, id);
    }
    grid_handler_done(grid, task, true);
}

// Photos that fail the filename validation stop nothing: while the warning stands the External API
// answers each Shoot as it comes and the catalogue takes every photo; one warning stands at a time,
// naming the first photo and counting the others that failed since, until it is closed.
TEST_F(GUIApplicationApiTest, AFailedValidationWarnsOnceWhileEverythingGoesOnUnderIt)
{
    ASSERT_TRUE(m_app->createModels());
    ASSERT_TRUE(m_app->createWindow());
    qx::MainWindow* window = m_app->window();
    // The controller tells the application object of the photos, as in the program's own run.
    logic().m_gui = m_app;
    const std::shared_ptr<void> unhook(nullptr, [this](void*) { logic().m_gui = nullptr; });
    options().validateFilenames = true;
    string_set_cstr(&options().filenameValidation, "IMG_[0-9]+\\.jpg");
    options().apply();
    grid_t& grid = *m_record->grid;
    const uint32_t slot = GRIDMSG_Shoot - GRIDMSG_First;
    const gridrequest_fn previous = grid.handlers.request[slot];
    grid.handlers.request[slot] = &shoot_six;
    g_shotPhotos = 0;
    m_app->timer()->start(30);
    const auto photos = [] {
        qx::SchemaContext schema(false);
        qx::DbStatement statement;
        if (!statement.prepare(schema.connection(), "SELECT COUNT(*) FROM photos"))
            return -1;
        qx::DbOperation op(statement);
        const auto step = op.step();
        return step.hasValue && step.value == qx::DbOperation::Row ? int(op.columnInt64(0).value) : -1;
    };
    const auto warnings = [window] {
        int n = 0;
        for (QMessageBox* box : window->findChildren<QMessageBox*>())
            n += box->isVisible();
        return n;
    };
    // A Shoot through the API, answered in the program's own loop. The minute's bound only guards
    // against a hang: it closes whatever stands in the way from then on, so that a failing run ends.
    int seq = 0;
    const auto shoot = [&] {
        const int mine = ++seq;
        send(R"({"msg_type": "Request", "msg_id": "Shoot", "CameraSelection": "All", "msg_seq_num": )" +
             std::to_string(mine) + "}");
        std::string reply;
        QEventLoop loop;
        QTimer look;
        QObject::connect(&look, &QTimer::timeout, [&] {
            reply = tryReceive();
            if (!reply.empty())
                loop.quit();
        });
        look.start(5);
        QTimer guard;
        QObject::connect(&guard, &QTimer::timeout, [&] {
            if (QWidget* modal = QApplication::activeModalWidget())
                modal->close();
            guard.setInterval(10);  // and every box after it
            loop.quit();
        });
        guard.start(60000);
        loop.exec();
        EXPECT_NE(reply.find("\"msg_seq_num\": " + std::to_string(mine)), std::string::npos) << reply;
        EXPECT_NE(reply.find("\"msg_result\": true"), std::string::npos) << reply;
    };
    const auto standing = [&] { return QPointer<QMessageBox>(window->validationWarning()); };

    shoot();
    QCoreApplication::processEvents();  // the warning opens once the tick is over
    QPointer<QMessageBox> warning = standing();
    ASSERT_NE(warning, nullptr);
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->windowTitle().toStdString(), "Quillary 6 Warning");
    EXPECT_EQ(warning->text().toStdString(), "The photo did not pass filename validation:\nLMP_1.jpg");
    EXPECT_EQ(warning->informativeText().toStdString(), "5 more photos did not pass it since, the last: LMP_6.jpg");
    EXPECT_EQ(photos(), 6) << "the catalogue took every photo of the Shoot";
    EXPECT_EQ(warnings(), 1);

    shoot();  // answered while the warning stands, with the updates running under it
    EXPECT_EQ(standing(), warning) << "the same warning";
    EXPECT_TRUE(warning->isVisible());
    EXPECT_EQ(warning->informativeText().toStdString(), "11 more photos did not pass it since, the last: LMP_12.jpg");
    EXPECT_EQ(photos(), 12);
    EXPECT_EQ(warnings(), 1);
    {
        std::lock_guard<std::mutex> lock(m_logMutex);
        EXPECT_EQ(std::count(m_log.begin(), m_log.end(), "photo filename validation failed for: /photos/LMP_12.jpg"), 1);
    }

    // Closed, the next photo that fails opens a warning of its own.
    warning->button(QMessageBox::Ok)->click();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_EQ(warning, nullptr) << "a closed warning goes";
    shoot();
    QCoreApplication::processEvents();
    ASSERT_NE(standing(), nullptr);
    EXPECT_EQ(standing()->text().toStdString(), "The photo did not pass filename validation:\nLMP_13.jpg");
    EXPECT_EQ(standing()->informativeText().toStdString(), "5 more photos did not pass it since, the last: LMP_18.jpg");
    EXPECT_EQ(warnings(), 1);
    standing()->close();
    grid.handlers.request[slot] = previous;
}

TEST_F(GUIApplicationApiTest, AnApiRequestRunsTheUpdateBetweenTicks)
{
    send(R"({"msg_type": "Request", "msg_id": "SetConfig", "msg_seq_num": 8, "ConfigKey": "qxtest.gw", "ConfigValue": "v"})");
    // No tick runs: only the wake-up can run the update that answers. The guard ends a loop that
    // nothing wakes.
    ASSERT_FALSE(m_app->timer()->isActive());
    std::string reply;
    QEventLoop loop;
    QTimer look;
    QObject::connect(&look, &QTimer::timeout, [&]() {
        reply = tryReceive();
        if (!reply.empty())
            loop.quit();
    });
    look.start(5);
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    EXPECT_NE(reply.find("\"msg_seq_num\": 8"), std::string::npos) << reply;
    EXPECT_NE(reply.find("\"msg_result\": true"), std::string::npos) << reply;
}

}  // namespace
