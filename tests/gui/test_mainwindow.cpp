// The main window on a display: the default workspace per screen width, the View menu, show-window
// commands, window states, the layout file across a restart, workspaces and the Scripts menu.
#include "support/guitest.h"

#include "app/gui/dialog/dialog_options.h"
#include "app/gui/gui_cameralostdialog.h"
#include "app/gui/dialog/dialog_update.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/gui_mainwindow_ui.h"
#include "app/gui/gui_shortcuts.h"
#include "app/gui/widget/widget_dbform.h"
#include "app/gui/widget/widget_filmstrip.h"
#include "app/gui/widget/widget_script.h"
#include "qx/core/msgnode.h"
#include "qx/db/dboperation.h"
#include "qx/db/schemacontext.h"

#include <QDir>
#include <QFile>
#include <QHelpEvent>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QScreen>
#include <QSettings>
#include <QTimer>
#include <QRegularExpression>
#include <QTabBar>
#include <QTableView>
#include <QTest>

#include <xcb/xcb.h>

#include <QStandardPaths>
#include <csignal>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>
#include <thread>
#include <QToolButton>
#include <QToolTip>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>

extern char** environ;

namespace {

class MainWindowTest : public qxtest::GuiTest {
protected:
    void SetUp() override
    {
        if (m_platform == "offscreen" && getenv("DISPLAY"))
            m_platform = "xcb";
        // Nothing here draws with GL: without the GL integration no driver is loaded (and none leaks).
        setenv("QT_XCB_GL_INTEGRATION", "none", 1);
        GuiTest::SetUp();
        ASSERT_TRUE(m_app->createModels());
    }
    qx::MainWindow* create()
    {
        EXPECT_TRUE(m_app->createWindow());
        return m_app->window();
    }
    // The window shown and its layout settled.
    qx::MainWindow* createShown()
    {
        qx::MainWindow* window = create();
        window->show();
        settle();
        return window;
    }
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    // An offscreen screen of the given size, for the width rules.
    void useScreen(int width, int height)
    {
        const QString config = m_dir.filePath("screen.json");
        QFile file(config);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(QString("{ \"screens\": [ { \"name\": \"s\", \"x\": 0, \"y\": 0, \"width\": %1, \"height\": %2, "
                           "\"logicalDpi\": 96, \"logicalBpi\": 96, \"dpr\": 1 } ] }")
                       .arg(width)
                       .arg(height)
                       .toUtf8());
        m_platform = ("offscreen:configfile=" + config).toStdString();
        // With a display the offscreen platform would still open it for GL; it is not needed here.
        if (const char* display = getenv("DISPLAY"))
            m_display = display;
        unsetenv("DISPLAY");
    }
    void TearDown() override
    {
        GuiTest::TearDown();
        if (!m_display.empty())
            setenv("DISPLAY", m_display.c_str(), 1);
    }
    std::string m_display;
    static qx::DockWidget* dock(qx::MainWindow* window, const char* name)
    {
        return window->dockManager()->findDockWidget(QString::fromUtf8(name));
    }
    // Each tab group of the window: its tabs in order, the current one marked with '*'.
    static std::vector<std::string> tabGroups(qx::MainWindow* window)
    {
        std::vector<std::string> groups;
        for (QTabBar* bar : window->findChildren<QTabBar*>()) {
            if (!bar->isVisible() || bar->count() == 0)
                continue;
            std::string text;
            for (int i = 0; i < bar->count(); ++i) {
                text += (i ? "," : "") + bar->tabText(i).toStdString();
                if (i == bar->currentIndex())
                    text += "*";
            }
            groups.push_back(text);
        }
        std::sort(groups.begin(), groups.end());
        return groups;
    }
    // The table of a dock's content, which takes the keyboard when the dock is opened.
    static QWidget* tableOf(qx::DockWidget* d)
    {
        QWidget* table = d->widget() ? d->widget()->findChild<QTableView*>() : nullptr;
        EXPECT_NE(table, nullptr) << d->objectName().toStdString();
        return table;
    }
    static std::vector<std::string> shownDocks(qx::MainWindow* window)
    {
        std::vector<std::string> names;
        for (qx::DockWidget* d : window->dockManager()->dockWidgets())
            if (!d->isHidden())
                names.push_back(d->objectName().toStdString());
        std::sort(names.begin(), names.end());
        return names;
    }
    void insertPhoto(int id, const char* uuid)
    {
        qx::SchemaContext context;
        qx::DbStatement insert;
        const std::string sql = "INSERT INTO photos (id, uuid, location, is_saved, is_image, name) VALUES (" +
                                std::to_string(id) + ", '" + uuid + "', 'Local Disk', 1, 1, 'shot')";
        ASSERT_TRUE(insert.prepare(context.connection(), sql.c_str()));
        qx::DbOperation operation(insert);
        ASSERT_TRUE(operation.execute());
    }
    // Answers the next input dialog with `text` (or the item `text`), or cancels it when empty.
    void answerInput(const QString& text, const std::function<void()>& body)
    {
        whileModal(
            [&](QWidget* w) {
                QInputDialog* input = qobject_cast<QInputDialog*>(w);
                if (!input)
                    return;
                if (text.isEmpty()) {
                    input->reject();
                    return;
                }
                input->setTextValue(text);
                input->accept();
            },
            body);
    }
    // The whole program again on the same data folder, as a restart would.
    void restartApp()
    {
        GuiTest::TearDown();
        SetUp();
    }
};

// First in the file: after many application objects in one process the key fields' fade animations
// were seen never to finish, and an unfinished one is never freed.
TEST_F(MainWindowTest, OptionsCommandsOpenTheDialogWithTheOptionsLoaded)
{
    qx::MainWindow* window = create();
    qx::Options* options = qx::AppContext().options();
    const std::pair<const char*, std::function<void()>> commands[] = {
        {"Options action", [&] { window->ui()->actionOptions->trigger(); }},
        {"hub showOptions", [&] { emit m_app->actions()->showOptions(); }},
    };
    for (const auto& [what, open] : commands) {
        SCOPED_TRACE(what);
        options->filenameExpression = qx::String(what);
        open();
        settle();
        qx::OptionsDialog* dialog = window->optionsDialog();
        EXPECT_TRUE(dialog->isVisible());
        EXPECT_EQ(dialog->findChild<QLineEdit*>("text_filenameExpression")->text(), what);
        // The key fields fade their clear buttons in (160 ms); an animation still running when the
        // application goes is never freed.
        const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(400);
        while (std::chrono::steady_clock::now() < end)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        dialog->reject();
        settle();
    }
}

struct WidthCase {
    int width;
    std::vector<std::string> shown;
    std::vector<std::string> tabs;
};

TEST_F(MainWindowTest, DefaultWorkspaceFollowsTheScreenWidth)
{
    // Not parameterised: each case needs its own screen before the application object exists.
    const WidthCase cases[] = {
        {1920,
         {"Camera Controls", "Cameras", "Dashboard", "Filmstrip", "Live View 1", "Loupe 1", "Network", "Photos",
          "Preview"},
         {"Dashboard*,Preview,Photos,Cameras,Network", "Filmstrip*", "Loupe 1*,Live View 1"}},
        {1440,
         {"Camera Controls", "Cameras", "Dashboard", "Filmstrip", "Network", "Photos", "Preview"},
         {"Dashboard*,Preview,Photos,Cameras,Network", "Filmstrip*"}},
    };
    QString saved;  // the workspace the last case's window saved on its way out
    for (const WidthCase& c : cases) {
        SCOPED_TRACE(c.width);
        useScreen(c.width, 1000);
        restartApp();
        if (!saved.isEmpty())
            QFile::remove(saved);  // a first start at this width
        qx::MainWindow* window = createShown();
        saved = window->uiStatePath();
        EXPECT_EQ(shownDocks(window), c.shown);
        EXPECT_EQ(tabGroups(window), c.tabs);
        window->handleResetLayout();
        settle();
        EXPECT_EQ(tabGroups(window), c.tabs) << "the Default workspace keeps the raised tabs";
        const std::map<std::string, Qt::DockWidgetArea> areas = {
            {"Dashboard", Qt::TopDockWidgetArea},     {"Backup", Qt::TopDockWidgetArea},
            {"Camera Controls", Qt::LeftDockWidgetArea}, {"Filmstrip", Qt::BottomDockWidgetArea},
            {"Log", Qt::BottomDockWidgetArea},        {"Presets", Qt::RightDockWidgetArea},
            {"Live View 4", Qt::RightDockWidgetArea},
        };
        for (const auto& [name, area] : areas)
            EXPECT_EQ(window->dockWidgetArea(dock(window, name.c_str())), area) << name;
        // The top area is the centre: the "Dock area" label only fills in while it is empty.
        EXPECT_FALSE(window->dockManager()->centralWidget()->isVisible());
        for (const char* name : {"Dashboard", "Preview", "Photos", "Cameras", "Network"})
            dock(window, name)->toggleView(false);
        settle();
        EXPECT_TRUE(window->dockManager()->centralWidget()->isVisible());
    }
}

TEST_F(MainWindowTest, ViewMenuListsTheDocksInGroups)
{
    qx::MainWindow* window = create();
    std::string entries;
    for (QAction* action : window->ui()->menuView->actions())
        entries += (action->isSeparator() ? std::string("|") : action->text().toStdString()) + ";";
    EXPECT_EQ(entries, "Full Screen;Minimise to System Tray;|;Preview;Dashboard;Filmstrip;Photos;Cameras;Barcodes;"
                       "Backup;Network;|;Camera Controls;Script Controls;Trigger Controls;Session;Presets;|;"
                       "Loupe 1;Loupe 2;|;Live View 1;Live View 2;Live View 3;Live View 4;|;Log;");
    std::string bar;
    for (QAction* action : window->menuBar()->actions())
        bar += action->text().toStdString() + ";";
    EXPECT_EQ(bar, "File;View;Workspace;Scripts;Help;");
}

TEST_F(MainWindowTest, ShowWindowCommandShowsRaisesAndFocusesUnlessItsEntryIsHidden)
{
    qx::MainWindow* window = createShown();
    qx::DockWidget* barcodes = dock(window, "Barcodes");
    ASSERT_TRUE(barcodes->isHidden());
    emit m_app->actions()->showWindowBarcodes();
    settle();
    EXPECT_FALSE(barcodes->isHidden());
    EXPECT_EQ(window->dockWidgetArea(barcodes), Qt::TopDockWidgetArea) << "back in its own place";
    EXPECT_EQ(tabGroups(window).front(), "Dashboard,Preview,Photos,Cameras,Barcodes*,Network");
    EXPECT_EQ(window->focusWidget(), tableOf(barcodes)) << "the arrow keys move through its rows at once";

    qx::DockWidget* log = dock(window, "Log");
    log->toggleViewAction()->setVisible(false);
    emit m_app->actions()->showWindowLog();
    settle();
    EXPECT_TRUE(log->isHidden());
}

// The View menu's entries bring the chosen window to the front of its tab group with the keyboard in
// its table: for a hidden window, and for one that is open behind another tab (ticked, it is raised,
// not closed). Only the entry of a window in front closes it.
TEST_F(MainWindowTest, ViewMenuEntryRaisesAndFocusesTheWindow)
{
    qx::MainWindow* window = createShown();
    qx::DockWidget* barcodes = dock(window, "Barcodes");
    qx::DockWidget* cameras = dock(window, "Cameras");
    ASSERT_TRUE(barcodes->isHidden());
    barcodes->toggleViewAction()->trigger();
    settle();
    EXPECT_FALSE(barcodes->isHidden());
    EXPECT_EQ(tabGroups(window).front(), "Dashboard,Preview,Photos,Cameras,Barcodes*,Network");
    EXPECT_EQ(window->focusWidget(), tableOf(barcodes));

    const struct Case {
        const char* what;
        bool shownAfter;
        const char* group;
    } cases[] = {
        {"ticked behind another tab: raised", true, "Dashboard,Preview,Photos,Cameras*,Barcodes,Network"},
        {"ticked in front: closed", false, "Dashboard,Preview,Photos,Barcodes*,Network"},
        {"unticked: opened in front", true, "Dashboard,Preview,Photos,Cameras*,Barcodes,Network"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        cameras->toggleViewAction()->trigger();
        settle();
        EXPECT_EQ(!cameras->isHidden(), c.shownAfter);
        EXPECT_EQ(cameras->toggleViewAction()->isChecked(), c.shownAfter);
        EXPECT_EQ(tabGroups(window).front(), c.group);
        if (c.shownAfter) {
            EXPECT_EQ(window->focusWidget(), tableOf(cameras));
        }
    }
}

// A tool button without text or icon of its own takes its picture from the style sheet by object name:
// a rule that names no button (a typo) leaves an empty square in the window.
TEST_F(MainWindowTest, EveryPictureButtonHasItsStyleSheetRule)
{
    qx::MainWindow* window = createShown();
    for (qx::DockWidget* d : window->dockManager()->dockWidgets())
        d->toggleView(true);
    settle();
    const QString sheet = qApp->styleSheet();
    ASSERT_FALSE(sheet.isEmpty());
    std::set<std::string> missing;
    for (QToolButton* button : window->findChildren<QToolButton*>()) {
        const QString name = button->objectName();
        if (name.isEmpty() || name.startsWith(QLatin1String("qt_")) || !button->text().isEmpty() ||
            !button->icon().isNull() || button->arrowType() != Qt::NoArrow ||
            qobject_cast<QTabBar*>(button->parentWidget()))
            continue;
        const QRegularExpression rule(QStringLiteral("QToolButton#%1\\s*[{,]").arg(QRegularExpression::escape(name)));
        if (!sheet.contains(rule))
            missing.insert(name.toStdString());
    }
    EXPECT_TRUE(missing.empty()) << [&] {
        std::string names;
        for (const std::string& n : missing)
            names += n + " ";
        return names;
    }();
    EXPECT_TRUE(sheet.contains(QStringLiteral("QToolButton#buttonHighlights {")));
}

// First start and Reset Workspace give most of the screen, centred, as desktop programs open; the
// docks' minimum size alone was a small window in a corner.
TEST_F(MainWindowTest, FirstStartAndResetTakeMostOfTheScreen)
{
    useScreen(1920, 1080);
    restartApp();
    qx::MainWindow* window = createShown();
    const QRect screen = QGuiApplication::primaryScreen()->availableGeometry();
    auto expectMostOfTheScreen = [&](const char* when) {
        SCOPED_TRACE(when);
        const QRect g = window->geometry();
        EXPECT_GE(g.width(), screen.width() * 8 / 10);
        EXPECT_GE(g.height(), screen.height() * 8 / 10);
        EXPECT_TRUE(screen.contains(g)) << g.x() << "," << g.y() << " " << g.width() << "x" << g.height();
        EXPECT_LE(std::abs(g.center().x() - screen.center().x()), 2);
    };
    expectMostOfTheScreen("first start");
    window->setGeometry(0, 0, 1300, 650);
    settle();
    window->handleResetLayout();
    settle();
    expectMostOfTheScreen("reset");
}

TEST_F(MainWindowTest, FullScreenReturnsToTheStateItCameFrom)
{
    qx::MainWindow* window = createShown();
    for (bool maximised : {true, false}) {
        SCOPED_TRACE(maximised);
        if (maximised)
            window->showMaximized();
        else
            window->showNormal();
        settle();
        emit m_app->actions()->toggleFullScreen();
        settle();
        EXPECT_TRUE(window->isFullScreen());
        window->ui()->actionExitFullScreen->trigger();
        settle();
        EXPECT_FALSE(window->isFullScreen());
        EXPECT_EQ(window->isMaximized(), maximised);
        window->exitFullScreen();  // not in full screen: nothing
        EXPECT_EQ(window->isMaximized(), maximised);
    }
}

TEST_F(MainWindowTest, StoredGeometryLargerThanTheScreenShrinksAtTheFirstShowOnly)
{
    const QSize screen = QGuiApplication::primaryScreen()->availableGeometry().size();
    const QString path = create()->uiStatePath();
    restartApp();  // the window closed on the way out writes its own geometry: the file is written after
    {
        QWidget big;
        big.setGeometry(0, 0, screen.width() + 800, screen.height() + 600);
        QSettings settings(path, QSettings::IniFormat);
        settings.setValue("mainWindow/Geometry", big.saveGeometry());
    }
    qx::MainWindow* window = createShown();
    EXPECT_LE(window->frameGeometry().width(), screen.width());
    EXPECT_LE(window->frameGeometry().height(), screen.height());
    const QSize chosen = window->minimumSizeHint().expandedTo(window->minimumSize()) + QSize(10, 10);
    window->resize(chosen);
    window->show();
    settle();
    EXPECT_EQ(window->size(), chosen) << "the stored geometry is applied once";
}

TEST_F(MainWindowTest, CloseWritesTheLayoutAndPhotosAndARestartRestoresThem)
{
    insertPhoto(41, "u41");
    insertPhoto(42, "u42");
    qx::MainWindow* window = createShown();
    const QString path = window->uiStatePath();
    m_app->actions()->selectPhoto(PhotoId(41));
    window->handleViewPhoto(42);
    dock(window, "Log")->toggleView(true);
    dock(window, "Dashboard")->toggleView(false);
    answerInput("Mine", [&]() { window->saveLayout(); });
    window->close();
    EXPECT_TRUE(logged("workspace state saved to: " + path.toStdString()));
    {
        QSettings settings(path, QSettings::IniFormat);
        for (const char* key : {"mainWindow/Geometry", "mainWindow/State", "mainWindow/DockingState"})
            EXPECT_FALSE(settings.value(key).toByteArray().isEmpty()) << key;
    }
    EXPECT_STREQ(options().selectedPhotoUuid.c_str(), "u41");
    EXPECT_STREQ(options().viewedPhotoUuid.c_str(), "u42");

    restartApp();
    window = createShown();
    m_app->restoreSelection();
    EXPECT_EQ(m_app->actions()->selectedPhotoId().id, 41) << "the photo selected at close is selected again";
    EXPECT_EQ(window->viewedPhotoId(), 42);
    EXPECT_FALSE(dock(window, "Log")->isHidden());
    EXPECT_TRUE(dock(window, "Dashboard")->isHidden());
    EXPECT_EQ(window->dockManager()->perspectiveNames(), QStringList({"Default", "Mine"}));
    EXPECT_TRUE(window->ui()->actionDeleteLayout->isEnabled());
    // "Default" is the built-in layout again, not the one the window was closed with.
    window->handleResetLayout();
    settle();
    EXPECT_TRUE(dock(window, "Log")->isHidden());
    EXPECT_FALSE(dock(window, "Dashboard")->isHidden());
}

// The External API's Shutdown ends the event loop with the window still open: the window is closed on
// the way out all the same, and a restart finds its workspace and photos.
TEST_F(MainWindowTest, AQuitWithTheWindowOpenWritesTheLayoutAndPhotos)
{
    insertPhoto(41, "u41");
    qx::MainWindow* window = createShown();
    const QString path = window->uiStatePath();
    window->handleViewPhoto(41);
    dock(window, "Log")->toggleView(true);
    QTimer::singleShot(0, [] { QCoreApplication::exit(0); });
    QCoreApplication::exec();
    EXPECT_TRUE(logged("workspace state saved to: " + path.toStdString()));
    EXPECT_STREQ(options().viewedPhotoUuid.c_str(), "u41");

    restartApp();
    window = createShown();
    m_app->restoreSelection();
    EXPECT_FALSE(dock(window, "Log")->isHidden());
    EXPECT_EQ(window->viewedPhotoId(), 41);
}

// A layout file cut short or not a layout at all (a file edited by hand, a disk that filled up while
// it was written) is refused and leaves the window as it is.
TEST_F(MainWindowTest, ABrokenLayoutIsRefusedAndChangesNothing)
{
    qx::MainWindow* window = createShown();
    qx::DockManager* docks = window->dockManager();
    const QByteArray good = docks->saveState();
    const std::vector<std::string> shown = shownDocks(window);
    const std::vector<std::string> tabs = tabGroups(window);
    const QByteArray broken[] = {
        QByteArray(),
        QByteArray("not a layout"),
        good.left(8),               // the size's marker alone
        good.left(20),              // the sizes cut short
        good.left(28) + "garbage",  // the sizes, then no layout
    };
    for (const QByteArray& bytes : broken) {
        SCOPED_TRACE(bytes.size());
        EXPECT_FALSE(docks->restoreState(bytes));
        settle();
        EXPECT_EQ(shownDocks(window), shown);
        EXPECT_EQ(tabGroups(window), tabs);
    }
    EXPECT_TRUE(docks->restoreState(good));
}

TEST_F(MainWindowTest, StoredSelectionOfAPhotoThatIsGoneSelectsAndShowsNothing)
{
    insertPhoto(7, "u7");
    qx::MainWindow* window = createShown();
    struct Case {
        const char* selected;
        const char* viewed;
        int64_t selectedId;  // -1: nothing selected
    };
    const Case cases[] = {{"gone", "gone", -1}, {"", "", -1}, {"u7", "gone", 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.selected) + "/" + c.viewed);
        m_app->actions()->selectPhoto(PhotoId(-1));
        options().selectedPhotoUuid = qx::String(c.selected);
        options().viewedPhotoUuid = qx::String(c.viewed);
        m_app->restoreSelection();
        EXPECT_EQ(m_app->actions()->selectedPhotoId().id, c.selectedId);
        EXPECT_EQ(window->viewedPhotoId(), 0);
    }
}

TEST_F(MainWindowTest, ResetWorkspaceClosesEveryFilterBar)
{
    qx::MainWindow* window = createShown();
    const char* windows[] = {"Dashboard", "Filmstrip", "Photos", "Cameras"};
    for (const char* name : windows) {
        QToolButton* button = dock(window, name)->widget()->findChild<QToolButton*>("buttonFilters");
        ASSERT_NE(button, nullptr) << name;
        button->setChecked(true);
    }
    window->handleResetLayout();
    settle();
    for (const char* name : windows) {
        SCOPED_TRACE(name);
        EXPECT_FALSE(dock(window, name)->widget()->findChild<QToolButton*>("buttonFilters")->isChecked());
    }
}

TEST_F(MainWindowTest, CloseWhileRunningMinimisedHidesAndWritesNothing)
{
    qx::MainWindow* window = createShown();
    options().startMinimised = true;
    window->close();
    EXPECT_TRUE(logged("hiding main window"));
    EXPECT_TRUE(window->isHidden());
    EXPECT_FALSE(QFile::exists(window->uiStatePath()));
    options().startMinimised = false;
}

TEST_F(MainWindowTest, WorkspacesSaveSwitchDeleteAndReset)
{
    qx::MainWindow* window = createShown();
    qx::DockManager* manager = window->dockManager();
    auto submenu = [&]() {
        std::string entries;
        for (QAction* action : window->workspaceMenu()->actions())
            entries += (action->isSeparator() ? std::string("|") : action->text().toStdString()) + ";";
        return entries;
    };
    EXPECT_EQ(manager->perspectiveNames(), QStringList({"Default"}));
    EXPECT_FALSE(window->workspaceMenuAction()->isEnabled());
    EXPECT_FALSE(window->ui()->actionDeleteLayout->isEnabled());

    // Dismissed or empty input changes nothing.
    answerInput("", [&]() { window->saveLayout(); });
    EXPECT_EQ(manager->perspectiveNames(), QStringList({"Default"}));

    dock(window, "Log")->toggleView(true);
    answerInput("Studio A", [&]() { window->saveLayout(); });
    answerInput("Studio A", [&]() { window->saveLayout(); });
    EXPECT_EQ(submenu(), "Default;|;Studio A;");
    EXPECT_TRUE(window->workspaceMenuAction()->isEnabled());
    EXPECT_TRUE(window->ui()->actionDeleteLayout->isEnabled());

    window->handleResetLayout();
    settle();
    EXPECT_TRUE(dock(window, "Log")->isHidden());
    window->workspaceMenu()->actions().back()->trigger();
    settle();
    EXPECT_FALSE(dock(window, "Log")->isHidden()) << "switching opens the saved layout";

    // Saving over "Default" makes Reset open that layout for the rest of the run.
    answerInput("Default", [&]() { window->saveLayout(); });
    dock(window, "Log")->toggleView(false);
    window->handleResetLayout();
    settle();
    EXPECT_FALSE(dock(window, "Log")->isHidden());

    QStringList offered;
    whileModal(
        [&](QWidget* w) {
            if (QInputDialog* input = qobject_cast<QInputDialog*>(w)) {
                offered = input->comboBoxItems();
                input->setTextValue("Studio A");
                input->accept();
            }
        },
        [&]() { window->deleteLayout(); });
    EXPECT_EQ(offered, QStringList({"Studio A"}));
    EXPECT_EQ(submenu(), "Default;|;");
    EXPECT_FALSE(window->workspaceMenuAction()->isEnabled());
    EXPECT_FALSE(window->ui()->actionDeleteLayout->isEnabled());
}

struct ScriptsCase {
    const char* name;
    std::vector<const char*> files;  // a name ending in '/' is a folder
    std::vector<std::string> entries;
    bool separator;
};

TEST_F(MainWindowTest, ScriptsMenuListsThePythonFilesOfTheFolder)
{
    const ScriptsCase cases[] = {
        {"script", {"batch_rename_photos.py"}, {"batch rename photos"}, true},
        {"capitals and folders", {"Tool.PY", "sub/", "sub/inner.py"}, {}, true},
        {"folder only", {"sub/"}, {}, false},
        {"only other files", {"readme.txt"}, {}, true},
        {"empty", {}, {}, false},
    };
    for (const ScriptsCase& c : cases) {
        SCOPED_TRACE(c.name);
        const QString folder = m_dir.filePath(QString("scripts_") + QString::number(&c - cases));
        QDir().mkpath(folder);
        for (const char* file : c.files) {
            const QString path = QDir(folder).filePath(file);
            if (path.endsWith('/')) {
                QDir().mkpath(path);
                continue;
            }
            QFile f(path);
            ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        }
        QMenu menu;
        QAction load("Load Custom Script ...");
        menu.addAction(&load);
        QObject receiver;
        qx::addScriptEntries(&menu, &load, folder, &receiver);
        std::vector<std::string> entries;
        bool separator = false;
        for (QAction* action : menu.actions()) {
            if (action == &load)
                break;
            if (action->isSeparator())
                separator = true;
            else
                entries.push_back(action->text().toStdString());
        }
        EXPECT_EQ(entries, c.entries);
        EXPECT_EQ(separator, c.separator);
    }
    QMenu menu;
    QAction load;
    menu.addAction(&load);
    EXPECT_EQ(qx::addScriptEntries(&menu, &load, m_dir.filePath("missing"), &menu), 0);
    EXPECT_EQ(menu.actions().size(), 1);
}

TEST_F(MainWindowTest, ScriptEntryLoadsItsScriptAndTheRunCommandsRunIt)
{
    const QString folder = m_dir.filePath("scripts");
    QDir().mkpath(folder);
    {
        QFile script(QDir(folder).filePath("batch_rename_photos.py"));
        ASSERT_TRUE(script.open(QIODevice::WriteOnly));
        script.write("\"\"\"\"\"\"\n");  // an empty description: runnable, named after its file
    }
    qx::MainWindow* window = createShown();
    QMenu menu;
    QAction load;
    menu.addAction(&load);
    ASSERT_EQ(qx::addScriptEntries(&menu, &load, folder, window), 1);
    menu.actions().front()->trigger();
    settle();
    const qx::ScriptControls::Form& form = window->scriptControls()->form();
    EXPECT_EQ(form.labelName->text(), "batch_rename_photos.py");
    EXPECT_EQ(form.labelStatus->text(), "Ready");
    EXPECT_FALSE(dock(window, "Script Controls")->isHidden());

    // The Run Script key and the command hub's runScript both reach the panel's run.
    const std::pair<const char*, std::function<void()>> runs[] = {
        {"Run Script", [&] { window->ui()->actionRunScript->trigger(); }},
        {"hub runScript", [&] { emit m_app->actions()->runScript(); }},
    };
    for (const auto& [what, run] : runs) {
        SCOPED_TRACE(what);
        run();
        EXPECT_EQ(form.labelStatus->text(), "Running...");
        const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard
        while (form.labelStatus->text() == "Running..." && std::chrono::steady_clock::now() < limit) {
            msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
            QCoreApplication::processEvents();
        }
        EXPECT_EQ(form.labelStatus->text(), "Finished");
    }
}

TEST_F(MainWindowTest, ShortcutSetSwitchesTheLegacyLettersButNeverEscape)
{
    qx::MainWindow* window = createShown();
    ASSERT_NE(window->shortcuts(), nullptr);
    qx::Options* options = qx::AppContext().options();
    Ui::MainWindow* ui = window->ui();
    const std::pair<QAction*, const char*> letters[] = {
        {ui->actionSelectAperture, "A"}, {ui->actionTakePhoto, "T"}, {ui->actionRunScript, "R"}};
    for (bool legacy : {false, true}) {
        SCOPED_TRACE(legacy);
        options->legacyShortcuts = legacy;
        window->shortcuts()->apply();
        for (const auto& [action, key] : letters)
            EXPECT_EQ(action->shortcut().toString(), legacy ? key : "") << action->objectName().toStdString();
        EXPECT_EQ(ui->actionExitFullScreen->shortcut().toString(), "Esc");
    }
    // The commands are bound application-wide from the options: the default F5 takes a photo.
    const QList<QAction*> commands = window->findChildren<QAction*>("cameraShoot");
    ASSERT_EQ(commands.size(), 1);
    EXPECT_EQ(commands.front()->shortcut().toString(), "F5");
}

TEST_F(MainWindowTest, UpdateCommandsKeepOneDialogAndTheManualCheckForgetsASkippedVersion)
{
    qx::MainWindow* window = createShown();
    qx::Options* options = qx::AppContext().options();
    options->skippedUpdateVersion = qx::String("6.9");
    window->ui()->actionCheckUpdate->trigger();
    settle();
    EXPECT_STREQ(options->skippedUpdateVersion.c_str(), "");
    QPointer<qx::UpdateDialog> first = window->updateDialog();
    ASSERT_FALSE(first.isNull());
    EXPECT_TRUE(first->isVisible());
    window->checkUpdate();
    settle();
    EXPECT_EQ(window->updateDialog(), first.data()) << "a second opening only raises the dialog";
    first->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(first.isNull());
    EXPECT_EQ(window->updateDialog(), nullptr);
    window->checkUpdate();
    settle();
    EXPECT_NE(window->updateDialog(), nullptr);
    window->updateDialog()->close();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

TEST_F(MainWindowTest, ViewedPhotoReachesTheFilmstrip)
{
    insertPhoto(42, "u42");
    qx::MainWindow* window = create();
    window->handleViewPhoto(42);
    auto* strip = qobject_cast<qx::FilmstripWidget*>(window->filmstripWidget());
    ASSERT_TRUE(strip);
    EXPECT_EQ(strip->viewedPhotoId(), PhotoId(42));
}

}  // namespace

namespace {

// A photo, camera or barcode text of any length leaves the window's shape alone: selecting its row
// shows it cut to the info panel (the whole text in the panel's tool tip) and moves no dock.
TEST_F(MainWindowTest, SelectingARowWithLongTextsReshapesNoDock)
{
    useScreen(1920, 1080);
    restartApp();
    const std::string name = std::string(240, 'n') + "_0400.NEF";
    const std::string longText = std::string(300, 'x');
    for (const std::string& sql :
         {"INSERT INTO camera_models (id, make, model) VALUES (9000, '" + longText + "', '" + longText + "')",
          std::string("INSERT INTO cameras (id, camera_model_id, serial_number, uuid) VALUES (1, 9000, 'S1', 'c1')"),
          "INSERT INTO photos (id, uuid, camera_id, location, is_saved, is_image, format, width, height, name, "
          "date_added) VALUES (1, 'p1', 1, 'Local Disk', 1, 1, 'JPEG', 6000, 4000, '" + name + "', 1)",
          "INSERT INTO barcodes (id, uuid, origin, photo_id, info, format, date_added) VALUES (1, 'b1', 'PHOTO', "
          "1, '" + longText + "', '" + longText + "', '" + longText + "')"})
        ASSERT_TRUE(qx::SchemaContext().connection().exec(sql.c_str())) << sql;
    qx::SchemaContext().radio().dispatch();
    qx::MainWindow* window = createShown();
    const auto shapes = [&] {
        const auto text = [](QPoint at, QSize size) {
            return QString("%1,%2 %3x%4").arg(at.x()).arg(at.y()).arg(size.width()).arg(size.height()).toStdString();
        };
        std::map<std::string, std::string> rects;
        for (qx::DockWidget* d : window->dockManager()->dockWidgets())
            if (d->isVisible())
                rects[d->objectName().toStdString()] = text(d->mapTo(window, QPoint()), d->size());
        rects["window"] = text(window->pos(), window->size());
        return rects;
    };
    const struct Case {
        const char* dock;
        void (qx::Actions::*show)();
        const char* panel;
        const char* nameLabel;
    } cases[] = {{"Barcodes", &qx::Actions::showWindowBarcodes, "groupBox", "label_barcodeFilename"},
                 {"Photos", &qx::Actions::showWindowPhotos, "groupBox", "label_photoName"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dock);
        qx::DockWidget* d = dock(window, c.dock);
        emit(m_app->actions()->*c.show)();
        settle();
        ASSERT_TRUE(d->isVisible());
        auto* table = d->widget()->findChild<QTableView*>("table");
        auto* panel = d->widget()->findChild<QWidget*>(c.panel);
        auto* label = d->widget()->findChild<QLabel*>(c.nameLabel);
        ASSERT_TRUE(table && panel && label);
        // The row of record 1 (another test's rows may linger in the application's shared models).
        int row = 0;
        while (row < table->model()->rowCount() && table->model()->index(row, 0).data(Qt::UserRole).toLongLong() != 1)
            ++row;
        ASSERT_LT(row, table->model()->rowCount());
        const auto before = shapes();
        const QSize hint = panel->sizeHint(), minimum = panel->minimumSizeHint();
        const QSize contentMinimum = d->widget()->minimumSizeHint();

        table->selectRow(row);
        settle();
        ASSERT_EQ(label->text().toStdString(), name);
        EXPECT_EQ(panel->sizeHint().width(), hint.width());
        EXPECT_EQ(panel->minimumSizeHint().width(), minimum.width());
        EXPECT_EQ(d->widget()->minimumSizeHint().width(), contentMinimum.width());
        for (const auto& [what, rect] : shapes()) {
            const auto was = before.find(what);
            ASSERT_NE(was, before.end()) << what;
            EXPECT_EQ(rect, was->second) << what;
        }
        // Shown cut within the panel, the photo's number kept; the whole name in the tool tip.
        auto* info = dynamic_cast<qx::InfoLabel*>(label);
        ASSERT_TRUE(info);
        const QString shown = info->shownText();
        EXPECT_LE(label->fontMetrics().horizontalAdvance(shown), label->contentsRect().width());
        EXPECT_TRUE(shown.endsWith("0400.NEF")) << shown.toStdString();
        for (QLabel* other : panel->findChildren<QLabel*>())
            EXPECT_LE(other->sizeHint().width(), panel->width()) << other->objectName().toStdString();
        QHelpEvent help(QEvent::ToolTip, QPoint(2, 2), label->mapToGlobal(QPoint(2, 2)));
        QCoreApplication::sendEvent(label, &help);
        EXPECT_EQ(QToolTip::text().toStdString(), name);
        QToolTip::hideText();
    }
}

}  // namespace


namespace {

// What a person sees of the docks: each dock shown and in front of its tab group, with its place in
// the window, and the parent it has.
struct DockShape {
    QRect rect;
    QWidget* parent;
};
std::map<std::string, DockShape> frontDocks(qx::MainWindow* window)
{
    std::map<std::string, DockShape> shapes;
    for (qx::DockWidget* d : window->dockManager()->dockWidgets())
        if (d->isInFront() && !d->isFloating())
            shapes[d->objectName().toStdString()] = {QRect(d->mapTo(window, QPoint()), d->size()), d->parentWidget()};
    return shapes;
}

// The separator beside a dock: the middle of the gap between `a` and `b` (left of right, or above below).
QPoint separatorBetween(qx::MainWindow* window, qx::DockWidget* a, qx::DockWidget* b, Qt::Orientation o)
{
    const QRect ra(a->mapTo(window, QPoint()), a->size()), rb(b->mapTo(window, QPoint()), b->size());
    if (o == Qt::Vertical)
        return QPoint((ra.right() + rb.left()) / 2 + 1, (std::max(ra.top(), rb.top()) + std::min(ra.bottom(), rb.bottom())) / 2);
    return QPoint((std::max(ra.left(), rb.left()) + std::min(ra.right(), rb.right())) / 2, rb.top() - 2);
}

struct SeparatorCase {
    const char* first;   // left of or above the separator
    const char* second;  // right of or below it
    Qt::Orientation o;   // Vertical: a separator between columns
    int delta;
};

class DockSeparatorTest : public MainWindowTest {
protected:
    // Everything a drag must leave alone: the docks shown, in front, in the window, their parents and
    // the View menu's ticks.
    void expectNothingVanished(qx::MainWindow* window, const std::map<std::string, DockShape>& before,
                               const std::vector<std::string>& shown, const char* when)
    {
        SCOPED_TRACE(when);
        const std::map<std::string, DockShape> now = frontDocks(window);
        EXPECT_EQ(shownDocks(window), shown);
        const QRect inside = window->rect();
        for (const auto& [name, shape] : before) {
            SCOPED_TRACE(name);
            const auto found = now.find(name);
            ASSERT_NE(found, now.end()) << "no longer in front";
            EXPECT_EQ(found->second.parent, shape.parent);
            const QRect& r = found->second.rect;
            EXPECT_TRUE(inside.contains(r)) << r.x() << "," << r.y() << " " << r.width() << "x" << r.height()
                                            << " in " << inside.width() << "x" << inside.height();
            qx::DockWidget* d = dock(window, name.c_str());
            EXPECT_TRUE(d->isVisible());
            EXPECT_GE(found->second.rect.width(), d->minimumSizeHint().width());
            EXPECT_GE(found->second.rect.height(), d->minimumSizeHint().height());
        }
        for (qx::DockWidget* d : window->dockManager()->dockWidgets())
            EXPECT_EQ(d->toggleViewAction()->isChecked(), !d->isHidden()) << d->objectName().toStdString();
    }

    // Presses on the separator, moves by `delta` in two steps and checks the docks while the button is
    // down, after it is let go and after a later layout pass.
    void drag(qx::MainWindow* window, const SeparatorCase& c)
    {
        qx::DockWidget* first = dock(window, c.first);
        qx::DockWidget* second = dock(window, c.second);
        const auto before = frontDocks(window);
        const std::vector<std::string> shown = shownDocks(window);
        ASSERT_TRUE(before.count(c.first) && before.count(c.second));
        const QPoint from = separatorBetween(window, first, second, c.o);
        const QPoint step = c.o == Qt::Vertical ? QPoint(c.delta, 0) : QPoint(0, c.delta);
        auto extent = [&](qx::DockWidget* d) { return c.o == Qt::Vertical ? d->width() : d->height(); };
        const int firstBefore = extent(first), secondBefore = extent(second);
        const int rowBefore = rowExtent(window, c);

        QTest::mousePress(window, Qt::LeftButton, {}, from);
        QTest::mouseMove(window, from + step / 2);
        settle();
        QTest::mouseMove(window, from + step);
        settle();
        expectNothingVanished(window, before, shown, "while the button is down");
        const int firstDown = extent(first), secondDown = extent(second);
        const int moved = firstDown - firstBefore;
        EXPECT_LE(std::abs(moved), std::abs(c.delta));
        EXPECT_TRUE(moved == 0 || (moved > 0) == (c.delta > 0)) << moved;
        EXPECT_EQ(rowExtent(window, c), rowBefore) << "what one side gains the others give";
        // A move the side giving way has room for is taken whole, from that side alone.
        qx::DockWidget* giver = c.delta > 0 ? second : first;
        if ((giver == first ? firstBefore : secondBefore) - std::abs(c.delta) >= groupMinimum(window, giver, c.o)) {
            EXPECT_EQ(moved, c.delta);
            EXPECT_EQ(secondBefore - secondDown, moved);
        }
        QTest::mouseRelease(window, Qt::LeftButton, {}, from + step);
        settle();
        expectNothingVanished(window, before, shown, "after the release");
        EXPECT_EQ(extent(first), firstDown);
        EXPECT_EQ(extent(second), secondDown);
        // A later layout pass keeps what the drag made.
        window->layout()->invalidate();
        window->layout()->activate();
        settle();
        EXPECT_EQ(extent(first), firstDown) << "after a layout pass";
        EXPECT_EQ(extent(second), secondDown) << "after a layout pass";
    }
    // The most a tab group can shrink to: the largest minimum of the windows shown in it.
    static int groupMinimum(qx::MainWindow* window, qx::DockWidget* d, Qt::Orientation o)
    {
        QList<QDockWidget*> group = window->tabifiedDockWidgets(d);
        group.append(d);
        int minimum = 0;
        for (QDockWidget* member : group)
            if (!member->isHidden())
                minimum = std::max(minimum, o == Qt::Vertical ? member->minimumSizeHint().width()
                                                              : member->minimumSizeHint().height());
        return minimum;
    }
    // The docks across the window at one height (a separator between columns), or the two docks of
    // the middle column (the separator between them).
    static int rowExtent(qx::MainWindow* window, const SeparatorCase& c)
    {
        int total = 0;
        for (const auto& [name, shape] : frontDocks(window)) {
            if (c.o == Qt::Vertical && shape.rect.top() <= k_rowAt && shape.rect.bottom() >= k_rowAt)
                total += shape.rect.width();
            if (c.o == Qt::Horizontal && (name == c.first || name == c.second))
                total += shape.rect.height();
        }
        return total;
    }
    static constexpr int k_rowAt = 200;
    void dragAll(qx::MainWindow* window, const char* right)
    {
        const SeparatorCase cases[] = {
            {"Camera Controls", "Dashboard", Qt::Vertical, 29},   {"Camera Controls", "Dashboard", Qt::Vertical, -29},
            {"Camera Controls", "Dashboard", Qt::Vertical, 473},  {"Camera Controls", "Dashboard", Qt::Vertical, -473},
            {"Dashboard", right, Qt::Vertical, 29},               {"Dashboard", right, Qt::Vertical, -29},
            {"Dashboard", right, Qt::Vertical, 473},              {"Dashboard", right, Qt::Vertical, -473},
            {"Dashboard", "Filmstrip", Qt::Horizontal, 30},       {"Dashboard", "Filmstrip", Qt::Horizontal, -30},
            {"Dashboard", "Filmstrip", Qt::Horizontal, 200},      {"Dashboard", "Filmstrip", Qt::Horizontal, -300},
            // All the way, past the window's edge and past the top of the column.
            {"Dashboard", "Filmstrip", Qt::Horizontal, 900},      {"Dashboard", "Filmstrip", Qt::Horizontal, -900},
        };
        for (const SeparatorCase& c : cases) {
            SCOPED_TRACE(std::string(c.first) + " | " + c.second + " by " + std::to_string(c.delta));
            drag(window, c);
        }
    }
    // The window made shorter and taller, as a resize or a maximise does: the Filmstrip keeps the
    // height it was given (giving only what the views above it cannot, at their minimum) and the
    // views take the difference; nothing is hidden. The window ends at the height it had.
    void resizeRows(qx::MainWindow* window, const char* views)
    {
        qx::DockWidget* top = dock(window, views);
        qx::DockWidget* film = dock(window, "Filmstrip");
        const auto before = frontDocks(window);
        const std::vector<std::string> shown = shownDocks(window);
        const QSize size = window->size();
        const int top0 = top->height(), film0 = film->height();
        const int room = top0 - groupMinimum(window, top, Qt::Horizontal);
        for (const int delta : {-150, 0, 100, -40, 240, -(room + 60), 0}) {
            SCOPED_TRACE("window height " + std::to_string(delta));
            window->resize(size.width(), size.height() + delta);
            settle();
            ASSERT_EQ(window->height(), size.height() + delta);
            expectNothingVanished(window, before, shown, "after the resize");
            const int squeezed = std::max(0, -delta - room);
            EXPECT_NEAR(film->height(), film0 - squeezed, 3) << "the Filmstrip keeps its height";
            EXPECT_NEAR(top->height(), top0 + delta + squeezed, 3) << "the views take the difference";
        }
        // Made wider and narrower, the middle column takes the difference and the side columns keep
        // their widths.
        qx::DockWidget* left = dock(window, "Camera Controls");
        const int left0 = left->width(), top0Width = top->width();
        for (const int delta : {200, -60, 0}) {
            SCOPED_TRACE("window width " + std::to_string(delta));
            window->resize(size.width() + delta, size.height());
            settle();
            ASSERT_EQ(window->width(), size.width() + delta);
            expectNothingVanished(window, before, shown, "after the resize");
            EXPECT_EQ(left->width(), left0);
            EXPECT_NEAR(top->width(), top0Width + delta, 3);
            EXPECT_NEAR(film->height(), film0, 3);
        }
    }
    static std::map<std::string, QSize> sizes(qx::MainWindow* window)
    {
        std::map<std::string, QSize> result;
        for (const auto& [name, shape] : frontDocks(window))
            result[name] = shape.rect.size();
        return result;
    }
};

// Every separator of the default workspace and of one restored at a restart (with a window closed)
// moves live, both ways, within the docks' minimum sizes; the sizes and the tabs in front come back
// after the next restart.
TEST_F(DockSeparatorTest, SeparatorsResizeTheDocksBesideThemAndARestartKeepsSizesAndTabs)
{
    useScreen(1920, 1080);
    restartApp();
    qx::MainWindow* window = createShown();
    {
        SCOPED_TRACE("default workspace");
        resizeRows(window, "Dashboard");
        dragAll(window, "Loupe 1");
        resizeRows(window, "Dashboard");
    }
    insertPhoto(42, "u42");
    window->handleViewPhoto(42);
    dock(window, "Photos")->toggleView(false);
    dock(window, "Cameras")->setAsCurrentTab();
    dock(window, "Live View 1")->setAsCurrentTab();
    dock(window, "Dashboard")->setAsCurrentTab();
    settle();
    window->close();
    restartApp();
    window = createShown();
    m_app->restoreSelection();
    settle();
    EXPECT_EQ(window->viewedPhotoId(), 42);
    EXPECT_EQ(tabGroups(window),
              std::vector<std::string>({"Dashboard*,Preview,Cameras,Network", "Filmstrip*", "Loupe 1,Live View 1*"}));
    {
        SCOPED_TRACE("restored workspace");
        resizeRows(window, "Dashboard");
        dragAll(window, "Live View 1");
        resizeRows(window, "Dashboard");
    }
    dock(window, "Cameras")->setAsCurrentTab();
    settle();
    const auto saved = sizes(window);
    const auto tabs = tabGroups(window);
    window->close();
    restartApp();
    window = createShown();
    m_app->restoreSelection();
    settle();
    EXPECT_EQ(tabGroups(window), tabs);
    EXPECT_EQ(sizes(window), saved);
}

struct ScreenChangeCase {
    QSize saved;     // the screen the workspace was saved on
    QSize restored;  // the screen it comes back on
};

// A workspace saved on one screen and restored on another, narrower, wider or shorter, and the window
// then resized: every dock that was shown is shown and in front, inside the window and no smaller than
// its minimum, the columns keep their share of the width as far as the minimums allow, and the View
// menu's ticks say what is on screen.
TEST_F(DockSeparatorTest, AWorkspaceRestoredOnAnotherScreenShowsEveryDockInProportion)
{
    const ScreenChangeCase cases[] = {
        {{1920, 1080}, {1440, 900}},
        {{1920, 1080}, {1280, 720}},
        {{1920, 1080}, {2560, 1440}},
        {{1280, 720}, {1920, 1080}},
    };
    QString saved;
    for (const ScreenChangeCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.saved.width()) + "x" + std::to_string(c.saved.height()) + " to " +
                     std::to_string(c.restored.width()) + "x" + std::to_string(c.restored.height()));
        useScreen(c.saved.width(), c.saved.height());
        restartApp();
        if (!saved.isEmpty())
            QFile::remove(saved);  // a first start on the screen it is saved on
        qx::MainWindow* window = createShown();
        saved = window->uiStatePath();
        const std::vector<std::string> shown = shownDocks(window);
        std::map<std::string, QSizeF> share;  // of the window's size
        for (const auto& [name, shape] : frontDocks(window))
            share[name] = QSizeF(double(shape.rect.width()) / window->width(),
                                 double(shape.rect.height()) / window->height());
        window->close();

        useScreen(c.restored.width(), c.restored.height());
        restartApp();
        window = createShown();
        const QSize restoredSize = window->size();
        // Then made smaller and back: the side columns keep their widths through a resize, so the
        // shares are those of the restore again.
        for (const QSize size : {restoredSize, restoredSize * 0.8, restoredSize}) {
            SCOPED_TRACE("window " + std::to_string(size.width()) + "x" + std::to_string(size.height()));
            const bool asRestored = size == restoredSize;
            window->resize(size);
            settle();
            EXPECT_EQ(shownDocks(window), shown);
            const std::map<std::string, DockShape> now = frontDocks(window);
            for (const auto& [name, was] : share) {
                SCOPED_TRACE(name);
                const auto found = now.find(name);
                ASSERT_NE(found, now.end()) << "no longer in front";
                qx::DockWidget* d = dock(window, name.c_str());
                EXPECT_TRUE(d->isVisible());
                EXPECT_EQ(found->second.parent, window);
                const QRect& r = found->second.rect;
                EXPECT_TRUE(window->rect().contains(r))
                    << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
                EXPECT_GE(r.width(), d->minimumSizeHint().width());
                EXPECT_GE(r.height(), d->minimumSizeHint().height());
                // A side column keeps its share of the width and the bottom area its share of the
                // height, unless a minimum asks for more; the middle takes the rest.
                const Qt::DockWidgetArea area = window->dockWidgetArea(d);
                if (asRestored && (area == Qt::LeftDockWidgetArea || area == Qt::RightDockWidgetArea)) {
                    const int wanted = std::max(int(was.width() * window->width()), d->minimumSizeHint().width());
                    EXPECT_NEAR(r.width(), wanted, window->width() * 0.02) << "saved share " << was.width();
                }
                qx::DockWidget* views = dock(window, "Dashboard");  // above it, at its minimum or not
                if (asRestored && area == Qt::BottomDockWidgetArea &&
                    views->height() > groupMinimum(window, views, Qt::Horizontal)) {
                    const int wanted = std::max(int(was.height() * window->height()), d->minimumSizeHint().height());
                    EXPECT_NEAR(r.height(), wanted, window->height() * 0.03) << "saved share " << was.height();
                }
            }
            for (qx::DockWidget* d : window->dockManager()->dockWidgets())
                EXPECT_EQ(d->toggleViewAction()->isChecked(), !d->isHidden()) << d->objectName().toStdString();
        }
    }
}

}  // namespace

namespace {

// On X11, whether the X server sends the keyboard to `w`'s window (Qt's own idea of the active window
// can differ from it): waits for it with a hang guard. Elsewhere Qt's idea is all there is.
bool waitForXFocus(QWidget* w)
{
    auto* x11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
    if (!x11)
        return QTest::qWaitForWindowActive(w, 30000);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (std::chrono::steady_clock::now() < limit) {
        xcb_connection_t* connection = x11->connection();
        xcb_get_input_focus_reply_t* reply =
            xcb_get_input_focus_reply(connection, xcb_get_input_focus(connection), nullptr);
        const bool focused = reply && reply->focus == xcb_window_t(w->winId());
        free(reply);
        if (focused && w->isActiveWindow())
            return true;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    return false;
}

// Whether the X server of $DISPLAY has a window manager running (it names its check window on the root).
bool windowManagerRunning()
{
    FILE* pipe = popen("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null", "r");
    if (!pipe)
        return false;
    char line[256] = {};
    const bool named = fgets(line, sizeof line, pipe) && std::strstr(line, "window id");
    pclose(pipe);
    return named;
}

// However the camera-lost box closes (its Close button, Escape, or by itself when the cameras are
// back), the keyboard goes back to the main window: F5 takes a photo at once. On X11 with no window
// manager (nothing else hands the keyboard on) and again with one.
TEST_F(MainWindowTest, ClosedCameraLostBoxGivesTheKeyboardBackToTheWindow)
{
    auto closeEachWay = [&](const char* desk) {
        SCOPED_TRACE(desk);
        qx::MainWindow* window = createShown();
        window->activateWindow();
        ASSERT_TRUE(waitForXFocus(window));
        qx::CameraLostDialog* box = m_app->cameraLostDialog();
        ASSERT_NE(box, nullptr);
        const QList<QAction*> commands = window->findChildren<QAction*>("cameraShoot");
        ASSERT_EQ(commands.size(), 1);
        ASSERT_EQ(commands.front()->shortcut(), QKeySequence(Qt::Key_F5));
        int shots = 0;
        QObject::connect(commands.front(), &QAction::triggered, [&shots] { ++shots; });
        const std::pair<const char*, std::function<void()>> ways[] = {
            {"Close button", [&] { QTest::mouseClick(box->ui()->button_Close, Qt::LeftButton); }},
            {"Escape", [&] { QTest::keyClick(box, Qt::Key_Escape); }},
            {"the cameras are back", [&] { box->checkConnection(); }},
        };
        for (const auto& [what, close] : ways) {
            SCOPED_TRACE(what);
            // As the application opens it when cameras are lost.
            box->show();
            box->raise();
            box->activateWindow();
            ASSERT_TRUE(waitForXFocus(box));
            close();
            EXPECT_FALSE(box->isVisible());
            EXPECT_TRUE(waitForXFocus(window)) << "the keyboard stayed nowhere";
            const int before = shots;
            QWidget* target = QApplication::focusWidget() ? QApplication::focusWidget() : window;
            QTest::keyClick(target, Qt::Key_F5);
            settle();
            EXPECT_EQ(shots, before + 1);
        }
    };
    const bool x11 = qApp->nativeInterface<QNativeInterface::QX11Application>() != nullptr;
    ASSERT_FALSE(x11 && windowManagerRunning()) << "the display tests run on an X server of their own";
    closeEachWay(x11 ? "no window manager" : "no X server");
    if (!x11)
        return;
    // The same with a window manager on this test's own X server, ended with the test.
    const std::string wm = QStandardPaths::findExecutable("openbox").toStdString();
    ASSERT_FALSE(wm.empty()) << "openbox (scripts/setup.sh installs it)";
    char* const argv[] = {const_cast<char*>("openbox"), nullptr};
    // With the signals the program blocks for its own stop unblocked, or SIGTERM would not end it.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, wm.c_str(), nullptr, &attributes, argv, environ);
    posix_spawnattr_destroy(&attributes);
    ASSERT_EQ(spawned, 0);
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);  // a hang guard
    while (!windowManagerRunning() && std::chrono::steady_clock::now() < limit)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_TRUE(windowManagerRunning());
    restartApp();  // the window system learns of the manager at its connection
    closeEachWay("a window manager");
    GuiTest::TearDown();  // the windows go before their manager
    SetUp();
    kill(pid, SIGTERM);
    int status = 0;
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);  // a hang guard
    while (waitpid(pid, &status, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > end) {
            ADD_FAILURE() << "the window manager did not end on SIGTERM";
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
}

}  // namespace

