/*
 * Builds the application's main window and runs it from start to close. The constructor first
 * makes the form's actions and menus, then the dock windows, wires both to the application's
 * action hub, lays out a default arrangement and last puts the saved one over it. From then on
 * menu entries, shortcuts and hub signals arrive as slots, which show docks, switch workspaces or
 * open dialogs. Closing writes geometry, dock state and workspaces to the settings file that the
 * next start reads. Free functions beside the class raise docks, load the style sheet and set up a
 * simulated camera, and the end of the code holds the form itself with its translated texts.
 */
#include "app/gui/gui_mainwindow.h"

#include "app/appcontext.h"
#include "app/cmdline.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/dialog/dialog_options.h"
#include "app/gui/dialog/dialog_update.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_dialogs.h"
#include "app/gui/gui_mainwindow_ui.h"
#include "app/gui/gui_shortcuts.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_barcodedb.h"
#include "app/gui/widget/widget_cameracontrols.h"
#include "app/gui/widget/widget_liveview.h"
#include "app/gui/widget/widget_dashboard.h"
#include "app/gui/widget/widget_filmstrip.h"
#include "app/gui/widget/widget_log.h"
#include "app/gui/widget/widget_preview.h"
#include "app/gui/widget/widget_presets.h"
#include "app/gui/widget/widget_script.h"
#include "app/gui/widget/widget_photodb.h"
#include "app/gui/widget/widget_loupe.h"
#include "app/gui/widget/widget_backup.h"
#include "app/gui/widget/widget_cameradb.h"
#include "app/gui/widget/widget_nodedb.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_session.h"
#include "app/gui/widget/widget_triggercontrols.h"
#include "app/notice.h"
#include "app/options.h"
#include "app/productinfo.h"
#include "qx/core/config.h"
#include "qx/core/context.h"
#include "qx/core/file.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"
#include "qx/db/schemacontext.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QInputDialog>
#include <QLabel>
#include <QMessageBox>
#include <QPalette>
#include <QScreen>
#include <QSettings>
#include <QStyleFactory>
#include <QVBoxLayout>

namespace qx {

namespace {

// Gives an empty string when there is no product info, so titles built from it lose the name but
// still form.
QString product_name()
{
    const productinfo_t* info = productinfo_get();
    return info ? qstring_from_string(info->display_name) : QString();
}

// Counts the free area only, without task bars or panels, and gives 0 when there is no primary
// screen.
int available_screen_width()
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry().width() : 0;
}

// Most of the primary screen's free area, centred, as desktop programs open: the docks' minimum size
// alone left a small window in a corner of a large screen. Never below the minimum size the docks
// need, never beyond the screen.
QRect default_window_geometry(const QSize& minimum)
{
    const QScreen* screen = QGuiApplication::primaryScreen();
    if (!screen)
        return QRect(QPoint(0, 0), minimum);
    const QRect free = screen->availableGeometry();
    // The screen's limit is applied last and so wins over the minimum. With a free area of
    // 1920x1040 at the origin and a minimum of 800x600, 90 percent is 1728x936, placed at (96,
    // 52). A minimum 2000 wide on the same screen is cut to 1920.
    const QSize size = (free.size() * 0.9).expandedTo(minimum).boundedTo(free.size());
    QRect placed(QPoint(0, 0), size);
    placed.moveCenter(free.center());
    return placed;
}

}  // namespace

// Brings a dock forward for a keyboard action. A dock whose View entry has been made invisible is
// treated as not offered in this product, so its shortcut does nothing either.
void activateDock(DockWidget* dock)
{
    if (!dock || !dock->toggleViewAction()->isVisible())
        return;
    // Shown first, then raised: setAsCurrentTab does not change whether a dock is shown, so on its
    // own it would leave a closed dock closed. The focus comes last, when its target can be
    // visible.
    dock->toggleView(true);
    dock->setAsCurrentTab();
    if (QWidget* target = dock->focusTarget())
        target->setFocus(Qt::ShortcutFocusReason);
}

// Wraps a widget in a new hidden dock. The label becomes the dock's object name as well as its
// title, so changing one cuts the dock off from layouts saved under the old name. Without a
// manager the result is null.
DockWidget* createDock(DockManager* manager, const char* label, QWidget* widget)
{
    if (label == nullptr)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "label != nullptr");
    if (widget == nullptr)
        log_printf(LOGLEVEL_Error, LOGCATEGORY_App, "widget != nullptr");
    if (manager == nullptr)
        return nullptr;
    DockWidget* dock = manager->createDockWidget(QString::fromUtf8(label ? label : ""));
    dock->setContent(widget);
    return dock;
}

// Adds one menu entry per Python script in the folder, each placed in front of `before`, so they
// keep the order the folder listing gave. Returns the number of entries added, 0 when the folder
// does not exist.
int addScriptEntries(QMenu* menu, QAction* before, const QString& folder, QObject* receiver)
{
    const QDir dir(folder);
    if (!dir.exists())
        return 0;
    const QFileInfoList files = dir.entryInfoList(QDir::Files | QDir::Hidden | QDir::System, QDir::Unsorted);
    int added = 0;
    for (const QFileInfo& file : files) {
        // The comparison is case sensitive: "tool.py" is taken, "tool.PY" is not.
        if (file.suffix() != QLatin1String("py"))
            continue;
        // Only the last suffix is dropped: "focus_stack.v2.py" shows as "focus stack.v2".
        QString text = file.completeBaseName();
        text.replace(QLatin1Char('_'), QLatin1Char(' '));
        QAction* action = new QAction(text, receiver);
        // The entry carries the script's path as its data. handleLoadScript reads it back from its
        // sender, and an entry without data makes it ask for a file instead.
        action->setData(file.filePath());
        // Connected by name because the receiver is known here only as a QObject. The compiler
        // does not check it: if handleLoadScript is renamed or stops being a slot, the connection
        // fails at run time with no more than a warning.
        QObject::connect(action, SIGNAL(triggered()), receiver, SLOT(handleLoadScript()));
        menu->insertAction(before, action);
        ++added;
    }
    if (!files.isEmpty())
        menu->insertSeparator(before);
    return added;
}

// The order of the steps matters. Docks must exist before the View menu, the connections and the
// layout use their pointers, and the default layout must be complete before restoreLayout records
// it as "Default" and puts the saved state over it.
MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent), m_ui(new Ui::MainWindow)
{
    m_ui->setupUi(this);
    // Set after setupUi, which gives the window a title with a placeholder for the product name.
    setWindowTitle(product_name());

    m_dockManager = new DockManager(this);
    QLabel* centre = new QLabel(tr("Dock area"), this);
    centre->setObjectName("CentralWidget");
    centre->setAlignment(Qt::AlignCenter);
    m_dockManager->setCentralWidget(centre);
    // The form's pointer follows the replacement, so it names the widget that now fills the
    // centre.
    m_ui->centralwidget = centre;

    createDocks();

    // The View menu: one entry per dock, grouped.
    const std::vector<std::vector<DockWidget*>> groups = {
        {m_previewDock, m_dashboardDock, m_filmstripDock, m_photosDock, m_camerasDock, m_barcodesDock,
         m_backupDock, m_networkDock},
        {m_cameraControlsDock, m_scriptControlsDock, m_triggerControlsDock, m_sessionDock, m_presetsDock},
        {m_loupeDocks[0], m_loupeDocks[1]},
        {m_liveviewDocks[0], m_liveviewDocks[1], m_liveviewDocks[2], m_liveviewDocks[3]},
        {m_logDock},
    };
    for (size_t g = 0; g < groups.size(); ++g) {
        if (g > 0)
            m_ui->menuView->addSeparator();
        for (DockWidget* dock : groups[g])
            m_ui->menuView->addAction(dock->toggleViewAction());
    }

    // Connected to the dialog's own show, which loads the options first (QWidget::show is not virtual).
    m_optionsDialog = new OptionsDialog(this);
    connect(m_ui->actionOptions, &QAction::triggered, m_optionsDialog, &OptionsDialog::show);
    m_ui->actionAbout->setText(tr("About %1 ...").arg(product_name()));
    AboutDialog* about = new AboutDialog(this);
    connect(m_ui->actionAbout, &QAction::triggered, about, &QDialog::show);

    // The entry stays hidden unless a context exists and its notice is both active and has a text
    // for the menu.
    m_ui->actionNotice->setVisible(false);
    if (gblCtx) {
        const Notice& notice = AppContext().notice();
        if (notice.isActive() && !notice.menuText().isEmpty()) {
            m_ui->actionNotice->setText(QString::fromUtf8(notice.menuText().c_str()));
            m_ui->actionNotice->setVisible(true);
        }
    }
    const productinfo_t* info = productinfo_get();
    // With a fixed photo path these entries are withdrawn. Hiding the Trigger Controls entry also
    // makes activateDock ignore that dock, so the hub's signal for it has no effect.
    if (info && info->fixed_photo_path) {
        m_ui->actionCheckUpdate->setVisible(false);
        m_ui->actionLoadScript->setVisible(false);
        m_triggerControlsDock->toggleViewAction()->setVisible(false);
    }

    m_workspaceMenu = new QMenu(QStringLiteral("Switch Workspace"), this);
    m_workspaceMenu->setObjectName("menuSwitchWorkspace");
    m_ui->menuLayout->addSeparator();
    m_workspaceMenuAction = m_ui->menuLayout->addMenu(m_workspaceMenu);

    connectActions();

    // Single-key actions work wherever the focus is in the window. The shortcut set takes the first
    // eleven as its legacy actions, remembers the keys the form gave them and switches those with
    // "legacyShortcuts"; Escape always leaves full screen.
    const QList<QAction*> legacy = {m_ui->actionSelectAperture,   m_ui->actionSelectShutterSpeed,
                                    m_ui->actionSelectIso,        m_ui->actionSelectExposure,
                                    m_ui->actionSelectQuality,    m_ui->actionSelectMeteringMode,
                                    m_ui->actionSelectWhiteBalance, m_ui->actionTakePhoto,
                                    m_ui->actionMultiShot,        m_ui->actionAutofocus,
                                    m_ui->actionRunScript};
    addActions(legacy);
    addAction(m_ui->actionExitFullScreen);
    // The shortcut set needs the application's action hub. Without an application the actions keep
    // the keys retranslateUi gave them.
    if (GUIApplication* app = panel_application())
        m_shortcuts = new Shortcuts(this, app->actions(), legacy);

    // Inserted before the "Load Custom Script" entry, so the scripts that come with the program
    // stand above it.
    addScriptEntries(m_ui->menuScripts, m_ui->actionLoadScript,
                     QDir(QString::fromUtf8(dirpath_cstr(Path(KNOWNFOLDER_AppResource)))).filePath("scripts"),
                     this);

    const bool wide = available_screen_width() >= k_wideScreen;
    buildDefaultLayout(wide);
    if (isFullScreen())
        showNormal();
    adjustSize();
    // The size for a first start. restoreLayout replaces it when the settings hold a geometry.
    setGeometry(default_window_geometry(minimumSizeHint()));

    restoreLayout();
    applyStyle();
    updateWorkspaceMenu();
    // Read after the saved geometry is restored, since that can maximize the window.
    // exitFullScreen relies on this value until toggleFullScreen takes a new one.
    m_wasMaximized = isMaximized();
}

MainWindow::~MainWindow()
{
    // The actions and menus setupUi made are children of the window or of its menu bar, so Qt
    // destroys them with the window and not through this delete.
    delete m_ui;
    m_ui = nullptr;
}

// Creates every dock with its content but places none; buildDefaultLayout does that. A window that
// cannot be made still gets its dock, so titles, menu entries and saved layouts stay the same on
// every platform and the dock pointers can be used without a check.
void MainWindow::createDocks()
{
    GUIApplication* app = panel_application();
    // Null when no panel application is running. The photo and barcode windows are then left out
    // in favour of placeholders, while the camera and trigger controls are handed the null hub.
    Actions* hub = app ? app->actions() : nullptr;
    // Kept as members: the window's actions and the application reach these.
    m_cameraControls = new CameraControls(this, hub);
    // Made here, before the application emits appStart: the Script Controls run the script of "-r" then.
    m_scriptControls = new ScriptControls(this);
    m_presetControls = new PresetControls(this);
    m_sessionWidget = new SessionWidget(this);
    // The drawing windows need OpenGL; a platform without it (a headless run) keeps their placeholders.
    const bool drawing = drawing_supported();
    // A window that cannot be made here (no action hub, no drawing) is stood in for by a placeholder.
    auto dock = [this](const char* title, QWidget* content) {
        return createDock(m_dockManager, title, content ? content : createPlaceholder(title, this));
    };
    m_previewDock = dock("Preview", new PreviewWidget(this));
    m_previewWidget = m_previewDock->widget();
    DashboardWidget* dashboard = new DashboardWidget(this);
    // A reset of the workspace also closes the filters of the windows that have them;
    // handleResetLayout emits this signal.
    connect(this, &MainWindow::layoutReset, dashboard, &DashboardWidget::hideFilters);
    m_dashboardDock = dock("Dashboard", dashboard);
    PhotoDBWidget* photos = hub ? new PhotoDBWidget(this) : nullptr;
    if (photos)
        connect(this, &MainWindow::layoutReset, photos, &PhotoDBWidget::hideFilters);
    m_photosDock = dock("Photos", photos);
    m_camerasDock = dock("Cameras", new CameraDBWidget(this));
    m_barcodesDock = dock("Barcodes", hub ? new BarcodeDBWidget(this) : nullptr);
    m_backupDock = dock("Backup", new BackupWidget(this));
    m_networkDock = dock("Network", new NodeDBWidget(this));
    m_cameraControlsDock = dock("Camera Controls", m_cameraControls);
    m_scriptControlsDock = dock("Script Controls", m_scriptControls);
    m_presetsDock = dock("Presets", m_presetControls);
    m_sessionDock = dock("Session", m_sessionWidget);
    m_triggerControlsDock = dock("Trigger Controls", new TriggerControls(this, hub));
    FilmstripWidget* filmstrip = new FilmstripWidget(this);
    connect(this, &MainWindow::layoutReset, filmstrip, &FilmstripWidget::hideFilters);
    m_filmstripDock = dock("Filmstrip", filmstrip);
    m_filmstripWidget = m_filmstripDock->widget();
    m_logDock = dock("Log", new LogWidget(this));
    for (size_t i = 0; i < m_loupeDocks.size(); ++i) {
        // Titles count from 1 and the widgets from 0: index 0 is "Loupe 1". The bytes are held in
        // a local because the helper takes a plain pointer into them.
        const QByteArray title = QString::asprintf("Loupe %d", int(i) + 1).toUtf8();
        m_loupeDocks[i] = dock(title.constData(), drawing ? new LoupeWidget(int(i), this) : nullptr);
        // Taken from the dock, so without drawing this is the placeholder and not a LoupeWidget.
        // Code that uses it has to check the type.
        m_loupeWidgets[i] = m_loupeDocks[i]->widget();
    }
    for (size_t i = 0; i < m_liveviewDocks.size(); ++i) {
        const QByteArray title = QString::asprintf("Live View %d", int(i) + 1).toUtf8();
        m_liveviewDocks[i] = dock(title.constData(), drawing ? new LiveviewWidget(int(i), this) : nullptr);
    }
}

// Wires the form's actions and the hub's signals to their receivers. It needs the docks, the
// control widgets and the options dialog, so the constructor calls it after making them.
void MainWindow::connectActions()
{
    GUIApplication* app = panel_application();
    connect(m_ui->actionResetLayout, &QAction::triggered, this, &MainWindow::handleResetLayout);
    connect(m_ui->actionFullScreen, &QAction::triggered, this, &MainWindow::toggleFullScreen);
    connect(m_ui->actionExitFullScreen, &QAction::triggered, this, &MainWindow::exitFullScreen);
    connect(m_ui->actionCheckUpdate, &QAction::triggered, this, &MainWindow::checkUpdateManual);
    connect(m_ui->actionNotice, &QAction::triggered, this, &MainWindow::showNotice);
    connect(m_ui->actionLoadScript, &QAction::triggered, this, &MainWindow::handleLoadScript);
    connect(m_ui->actionDocumentation, &QAction::triggered, this, &MainWindow::launchDocumentation);
    connect(m_ui->actionLanguage, &QAction::triggered, this, &MainWindow::handleLanguage);
    connect(m_ui->actionMinimiseToSystemTray, &QAction::triggered, this, &MainWindow::hide);
    connect(m_ui->actionSaveLayout, &QAction::triggered, this, &MainWindow::saveLayout);
    connect(m_ui->actionDeleteLayout, &QAction::triggered, this, &MainWindow::deleteLayout);
    connect(m_ui->actionQRCodeGenerator, &QAction::triggered, this, &MainWindow::downloadQRCodeGenerator);
    // What follows needs the application or its hub. Without one, the window's own actions above
    // still work and the camera, script and exit actions do nothing.
    if (!app)
        return;
    // Queued, so the handling of the menu click has returned before the quit begins.
    connect(m_ui->actionExit, &QAction::triggered, app, &GUIApplication::requestQuit, Qt::QueuedConnection);
    connect(m_ui->actionLocateLog, &QAction::triggered, app, &GUIApplication::locateLog);
    connect(app, &GUIApplication::filenameValidationFailed, this, &MainWindow::handleFilenameValidationFailed);
    connect(app, &GUIApplication::photoNotWritten, this, &MainWindow::handlePhotoNotWritten);

    Actions* hub = app->actions();
    connect(m_ui->actionTakePhoto, &QAction::triggered, hub, &Actions::cameraShoot);
    connect(m_ui->actionAutofocus, &QAction::triggered, hub, &Actions::cameraAutofocus);
    connect(m_ui->actionMultiShot, &QAction::triggered, hub, &Actions::cameraMultiShoot);
    connect(m_ui->actionBrowse, &QAction::triggered, hub, &Actions::photoBrowse);
    connect(hub, &Actions::showOptions, m_optionsDialog, &OptionsDialog::show);
    connect(hub, &Actions::toggleFullScreen, this, &MainWindow::toggleFullScreen);
    connect(hub, &Actions::gotoBarcodeField, this, &MainWindow::gotoBarcodeField);
    connect(m_ui->actionSelectAperture, &QAction::triggered, m_cameraControls, &CameraControls::selectAperture);
    connect(m_ui->actionSelectShutterSpeed, &QAction::triggered, m_cameraControls,
            &CameraControls::selectShutterSpeed);
    connect(m_ui->actionSelectIso, &QAction::triggered, m_cameraControls, &CameraControls::selectISO);
    connect(m_ui->actionSelectExposure, &QAction::triggered, m_cameraControls, &CameraControls::selectExposure);
    connect(m_ui->actionSelectQuality, &QAction::triggered, m_cameraControls, &CameraControls::selectQuality);
    connect(m_ui->actionSelectMeteringMode, &QAction::triggered, m_cameraControls,
            &CameraControls::selectMeteringMode);
    connect(m_ui->actionSelectWhiteBalance, &QAction::triggered, m_cameraControls,
            &CameraControls::selectWhiteBalance);
    connect(m_ui->actionRunScript, &QAction::triggered, m_scriptControls, &ScriptControls::runScript);
    connect(hub, &Actions::runScript, m_scriptControls, &ScriptControls::runScript);

    // Pairs each "show window" signal with its dock. A new dock needs a row here for its shortcut,
    // besides its place in the View menu groups and in buildDefaultLayout.
    const std::pair<void (Actions::*)(), DockWidget*> windows[] = {
        {&Actions::showWindowPreview, m_previewDock},
        {&Actions::showWindowDashboard, m_dashboardDock},
        {&Actions::showWindowFilmstrip, m_filmstripDock},
        {&Actions::showWindowPhotos, m_photosDock},
        {&Actions::showWindowCameras, m_camerasDock},
        {&Actions::showWindowBarcodes, m_barcodesDock},
        {&Actions::showWindowBackup, m_backupDock},
        {&Actions::showWindowNetwork, m_networkDock},
        {&Actions::showWindowCameraControls, m_cameraControlsDock},
        {&Actions::showWindowScriptControls, m_scriptControlsDock},
        {&Actions::showWindowTriggerControls, m_triggerControlsDock},
        {&Actions::showWindowSession, m_sessionDock},
        {&Actions::showWindowPresets, m_presetsDock},
        {&Actions::showWindowLoupe1, m_loupeDocks[0]},
        {&Actions::showWindowLoupe2, m_loupeDocks[1]},
        {&Actions::showWindowLiveView1, m_liveviewDocks[0]},
        {&Actions::showWindowLiveView2, m_liveviewDocks[1]},
        {&Actions::showWindowLiveView3, m_liveviewDocks[2]},
        {&Actions::showWindowLiveView4, m_liveviewDocks[3]},
        {&Actions::showWindowLog, m_logDock},
    };
    for (const auto& [signal, dock] : windows)
        connect(hub, signal, dock, [dock = dock]() { activateDock(dock); });
}

// Puts the docks back into the built-in arrangement, whatever state they were in. `wide` decides
// whether the first loupe and the first live view are shown; on a narrow screen both are hidden,
// and with them the whole right column.
void MainWindow::buildDefaultLayout(bool wide)
{
    for (DockWidget* dock : m_dockManager->dockWidgets())
        dock->setFloating(false);
    // Every dock shown while it is placed, then the ones not wanted hidden: they keep their place.
    auto place = [this](Qt::DockWidgetArea area, const std::vector<DockWidget*>& tabs) {
        for (size_t i = 0; i < tabs.size(); ++i) {
            // The first dock of a list opens the area and each later one is tabbed onto the one
            // before, so the tabs follow the order of the list. Dashboard, Preview, Photos gives
            // tabs in that order.
            tabs[i]->toggleView(true);
            if (i == 0)
                addDockWidget(area, tabs[i]);
            else
                tabifyDockWidget(tabs[i - 1], tabs[i]);
        }
    };
    place(Qt::TopDockWidgetArea, {m_dashboardDock, m_previewDock, m_photosDock, m_camerasDock, m_barcodesDock,
                                  m_backupDock, m_networkDock});
    place(Qt::LeftDockWidgetArea, {m_cameraControlsDock});
    place(Qt::BottomDockWidgetArea, {m_filmstripDock, m_logDock});
    place(Qt::RightDockWidgetArea, {m_presetsDock, m_sessionDock, m_triggerControlsDock, m_scriptControlsDock,
                                    m_loupeDocks[0], m_loupeDocks[1], m_liveviewDocks[0], m_liveviewDocks[1],
                                    m_liveviewDocks[2], m_liveviewDocks[3]});
    // Hidden only after the placing. When the user opens one later, it appears as a tab in the
    // area it was given here.
    for (DockWidget* dock : {m_barcodesDock, m_backupDock, m_logDock, m_presetsDock, m_sessionDock,
                             m_triggerControlsDock, m_scriptControlsDock, m_loupeDocks[1], m_liveviewDocks[1],
                             m_liveviewDocks[2], m_liveviewDocks[3]})
        dock->toggleView(false);
    m_loupeDocks[0]->toggleView(wide);
    m_liveviewDocks[0]->toggleView(wide);
    // Lay the docks out once even while the window is hidden: the tab groups only exist after that,
    // and the raised tabs below are then part of the "Default" workspace.
    layout()->setGeometry(rect());
    // Without these calls the tab in front would be whatever the placing left there. They must
    // stay behind the layout pass above.
    m_dashboardDock->setAsCurrentTab();
    m_cameraControlsDock->setAsCurrentTab();
    if (wide)
        m_loupeDocks[0]->setAsCurrentTab();
    m_dockManager->updateCentralWidget();
}

// Reads the settings file and puts its contents over the default layout. It also sets
// m_uiStatePath, which saveWindowState writes to, so it has to run before the window can be
// closed.
void MainWindow::restoreLayout()
{
    const productinfo_t* info = productinfo_get();
    const QString stem = info ? qstring_from_string(info->lower_identifier) : QStringLiteral("quillary");
    m_uiStatePath = QDir(qstring_from_path(context_data_dirpath())).filePath(stem + QStringLiteral("_uistate.ini"));
    QSettings settings(m_uiStatePath, QSettings::IniFormat);
    // Loading replaces the whole set of workspaces, so "Default" has to be added after it; the
    // other way round it would be lost or overwritten by the stored one.
    m_dockManager->loadPerspectives(settings);
    // "Default" is always the layout just built for this screen, whatever the file says.
    m_dockManager->addPerspective(QStringLiteral("Default"));
    // Kept as a member because show() applies it a second time, when the window really appears.
    m_geometry = settings.value("mainWindow/Geometry").toByteArray();
    if (!m_geometry.isEmpty())
        restoreGeometry(m_geometry);
    const QByteArray state = settings.value("mainWindow/State").toByteArray();
    // The version 0 must match the one given to saveState in saveWindowState. QMainWindow rejects
    // a state saved under another version, so raising one means raising both.
    if (!state.isEmpty())
        restoreState(state, 0);
    // Applied last, so the dock manager's arrangement prevails over the one in the window's own
    // state. On a first start the value is empty and the default layout stays.
    m_dockManager->restoreState(settings.value("mainWindow/DockingState").toByteArray());
}

// The counterpart of restoreLayout: the keys and the state version here have to match the ones
// read there.
void MainWindow::saveWindowState()
{
    QSettings settings(m_uiStatePath, QSettings::IniFormat);
    settings.setValue("mainWindow/Geometry", saveGeometry());
    settings.setValue("mainWindow/State", saveState(0));
    settings.setValue("mainWindow/DockingState", m_dockManager->saveState());
    m_dockManager->savePerspectives(settings);
}

// Stores the selected and the viewed photo in the options by uuid. Without options, a context or
// an open database it returns early and leaves the former values in place.
void MainWindow::saveSelectedPhotos()
{
    Options* options = panel_options();
    GUIApplication* app = panel_application();
    if (!options || !gblCtx)
        return;
    SchemaContext schema(false);
    if (!schema.isOpen())
        return;
    auto uuid_of = [&schema](int64_t id) {
        // An id of 0 or less means no photo and gives an empty uuid, which clears what an earlier
        // session left in the option.
        return id > 0 ? schema.getPhotoUuidById(PhotoId(id)) : String("");
    };
    if (app)
        options->selectedPhotoUuid = uuid_of(app->actions()->selectedPhotoId().id);
    if (m_previewWidget)
        options->viewedPhotoUuid = uuid_of(m_viewedPhotoId);
}

// Either hides the window and refuses the close, or saves everything and lets the application
// quit. In the first case nothing is saved, since the program goes on running with its window
// hidden.
void MainWindow::closeEvent(QCloseEvent* event)
{
    Options* options = panel_options();
    if ((options && options->startMinimised) || app_is_minimised()) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "hiding main window");
        event->ignore();
        hide();
        return;
    }
    // Saved before the floating docks are hidden. The other way round, the state would record them
    // as closed and they would be missing at the next start.
    saveWindowState();
    m_dockManager->hideManagerAndFloatingWidgets();
    saveSelectedPhotos();
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "workspace state saved to: %s", m_uiStatePath.toUtf8().constData());
    event->accept();
    // Queued: the application closes this window again on its way out.
    if (QCoreApplication::instance())
        QMetaObject::invokeMethod(QCoreApplication::instance(), "requestQuit", Qt::QueuedConnection);
}

// Hides QWidget::show, which is not virtual: only calls through a MainWindow pointer or reference
// get the steps below.
void MainWindow::show()
{
    QMainWindow::show();
    if (isFullScreen() || isMinimized())
        showNormal();
    // Applied once and then cleared. When the window is hidden and shown again later, it keeps the
    // place the user gave it and does not jump back to the one from the settings.
    if (!m_geometry.isEmpty()) {
        restoreGeometry(m_geometry);
        m_geometry.clear();
    }
    if (const QScreen* screen = this->screen()) {
        const QRect frame = frameGeometry();
        const QRect available = screen->availableGeometry();
        // resize() sets the client area: the frame's borders are taken off, or the frame would still
        // overhang the screen by them.
        const QSize borders = frame.size() - size();
        // A frame of 2000x1100 with borders of 16x39 on a free area of 1920x1040 gets a client
        // area of 1904x1001, and the frame then just fits. Only the size is corrected here, not
        // the position.
        if (frame.width() > available.width() || frame.height() > available.height())
            resize(std::min(frame.width(), available.width()) - borders.width(),
                   std::min(frame.height(), available.height()) - borders.height());
    }
}

void MainWindow::hide()
{
    QMainWindow::hide();
}

// Raises the Preview tab only when the photo could be shown. Raising does not open the dock, so a
// Preview the user has closed stays closed.
void MainWindow::handleViewPhoto(int64_t photoId)
{
    if (showViewedPhoto(photoId))
        m_previewDock->setAsCurrentTab();
}

// False means that nothing changed: the photo viewed before stays recorded. That happens without a
// preview widget or context, for an id of 0 or less, and for an id the database does not know.
bool MainWindow::showViewedPhoto(int64_t photoId)
{
    if (!m_previewWidget || photoId <= 0 || !gblCtx)
        return false;
    const PhotoRecord photo = SchemaContext().getPhoto(PhotoId(photoId));
    if (!photo.id.isValid())
        return false;
    m_viewedPhotoId = photoId;
    // The record is looked up first, so the preview is not sent an id that has already been
    // deleted. The cast gives null if the dock holds some other widget.
    if (auto* preview = qobject_cast<PreviewWidget*>(m_previewWidget))
        preview->viewPhoto(PhotoId(photoId));
    return true;
}

void MainWindow::handleResetLayout()
{
    // Leaves full screen or the maximized state first, so the geometry set at the end applies to a
    // normal window.
    showNormal();
    m_dockManager->openPerspective(QStringLiteral("Default"));
    emit layoutReset();
    adjustSize();
    // Computed last, because the minimum size depends on which docks the default workspace shows.
    setGeometry(default_window_geometry(minimumSizeHint()));
}

// Goes back to the state the window had before full screen. Escape triggers this at any time, so
// outside full screen it must do nothing, or it would shrink a maximized window.
void MainWindow::exitFullScreen()
{
    if (!isFullScreen())
        return;
    if (m_wasMaximized)
        showMaximized();
    else
        showNormal();
}

void MainWindow::toggleFullScreen()
{
    if (isFullScreen()) {
        exitFullScreen();
        return;
    }
    // Remembered before the switch, since showFullScreen clears the maximized state and it could
    // not be read afterwards.
    m_wasMaximized = isMaximized();
    showFullScreen();
    if (GUIApplication* app = panel_application())
        emit app->statusMessage("Press ESC to exit full screen");
}

UpdateDialog* MainWindow::updateDialog() const
{
    return m_updateDialog;
}

void MainWindow::checkUpdate()
{
    UpdateDialog::open(m_updateDialog, this);
}

// A check asked for by hand first forgets the version the user chose to skip; checkUpdate alone
// leaves that choice in force.
void MainWindow::checkUpdateManual()
{
    UpdateDialog::clearSkippedVersion();
    checkUpdate();
}

void MainWindow::showNotice()
{
    if (!gblCtx)
        return;
    NoticeDialog dialog(AppContext().notice(), true, this);
    dialog.exec();
}

// Serves both the script entries and "Load Custom Script", and tells them apart by the sender's
// data: a path is loaded at once, no data opens the file prompt. Called directly, it has no sender
// and prompts too.
void MainWindow::handleLoadScript()
{
    QAction* action = qobject_cast<QAction*>(sender());
    if (action && action->data().isValid()) {
        String path;
        string_from_qstring(path, action->data().toString());
        m_scriptControls->loadScript(path);
    } else
        m_scriptControls->promptForScript();
    // Opens the Script Controls in either case, so the user sees which script is loaded, even
    // after a prompt was cancelled.
    m_scriptControlsDock->toggleView(true);
    m_scriptControlsDock->setAsCurrentTab();
}

void MainWindow::launchDocumentation()
{
    if (const productinfo_t* info = productinfo_get())
        open_url(info->documentation_url);
}

void MainWindow::downloadQRCodeGenerator()
{
    if (const productinfo_t* info = productinfo_get())
        open_url(info->qrcode_help_url);
}

void MainWindow::handleLanguage()
{
    Options* options = panel_options();
    LanguageDialog dialog(this);
    // The dialog opens even without options, but its result can then not be stored and is dropped.
    if (dialog.exec() != QDialog::Accepted || !options)
        return;
    const QByteArray code = dialog.selectedLanguage().toUtf8();
    if (code == QByteArray(options->language.c_str()))
        return;
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "user changed language from '%s' to '%s'%s", options->language.c_str(),
               code.constData(), dialog.isRestartRequested() ? " (restart requested)" : "");
    // The new language is stored and applied before the translators are installed and before a
    // restart is requested, so both of these already find it in the options.
    options->language = String(code.constData());
    options->apply();
    if (GUIApplication* app = panel_application()) {
        app->installTranslators(QString());
        if (dialog.isRestartRequested())
            app->requestRestart();
    }
}

void MainWindow::handleFilenameValidationFailed(PhotoId photoId)
{
    // Called from inside the update (the photo-saved callback): a dialog run here would hold up the
    // updates, and with them the External API, the grid and the catalogue, until someone closed it,
    // and each photo of a Shoot would bring a box of its own. One warning stands at a time, opened
    // once this tick is over; the photos that fail while it is due or stands are counted in it.
    QString name;
    if (gblCtx)
        name = QString::fromUtf8(SchemaContext().getPhoto(photoId).name.c_str());
    // Two conditions, because a warning can be queued and not yet exist as a box. If A, B and C
    // fail in turn, A opens the warning, B raises the count to 1 and C to 2, and the box names A
    // with "2 more photos", the last being C.
    if (m_validationWarning || m_validationWarningDue) {
        ++m_validationOthers;
        m_validationLast = name;
        updateValidationWarning();
        return;
    }
    m_validationFirst = name;
    m_validationLast.clear();
    m_validationOthers = 0;
    m_validationWarningDue = true;
    // Returns at once. The box is made when control is back in the event loop, and until then the
    // due flag keeps further failures from queueing a second one.
    QMetaObject::invokeMethod(this, &MainWindow::showValidationWarning, Qt::QueuedConnection);
}

void MainWindow::showValidationWarning()
{
    m_validationWarningDue = false;
    QMessageBox* box = new QMessageBox(QMessageBox::Critical, tr("%1 Warning").arg(product_name()),
                                       tr("The photo did not pass filename validation:\n%1").arg(m_validationFirst),
                                       QMessageBox::Ok, this);
    // The box deletes itself when closed, so it must not be used after its finished signal; the
    // connection below clears the member at that point.
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setModal(true);
    m_validationWarning = box;
    // Closed, it no longer stands: the next photo that fails opens a warning of its own.
    connect(box, &QDialog::finished, this, [this] { m_validationWarning = nullptr; });
    // Failures that came in between the queueing and now were counted while there was no box to
    // show them. This call brings their text in.
    updateValidationWarning();
    // Shown, not run: the program's own loop goes on under it.
    box->show();
}

// Does nothing while no box stands or no further photo has failed, so it can be called at any
// moment of the warning's life.
void MainWindow::updateValidationWarning()
{
    if (!m_validationWarning || m_validationOthers == 0)
        return;
    m_validationWarning->setInformativeText(
        m_validationOthers == 1 ? tr("1 more photo did not pass it since: %1").arg(m_validationLast)
                                : tr("%1 more photos did not pass it since, the last: %2")
                                      .arg(QString::number(m_validationOthers), m_validationLast));
}

// Warns that a rating did not reach the photo's file. Without a context the warning still appears,
// with the name and file left blank.
void MainWindow::handlePhotoNotWritten(PhotoId photoId, bool fileMissing)
{
    QString name, file;
    if (gblCtx) {
        const PhotoRecord photo = SchemaContext().getPhoto(photoId);
        name = QString::fromUtf8(photo.name.c_str());
        file = QString::fromUtf8(photo.filename.c_str());
    }
    const QString text = fileMissing
                             ? tr("The rating could not be written to the photo %1: its file is missing.\n%2")
                                   .arg(name, file)
                             : tr("The rating could not be written to the photo %1: its file could not be "
                                  "written.\n%2")
                                   .arg(name, file);
    // One warning stands at a time, whatever a keyboard run over many photos brings; it does not take
    // the keyboard from the window, so the shortcuts and the ratings go on under it.
    if (m_notWrittenWarning) {
        // The box keeps the text of the first photo and only its additional line changes, to the
        // count and the latest name.
        ++m_notWrittenOthers;
        m_notWrittenWarning->setInformativeText(
            m_notWrittenOthers == 1 ? tr("The same happened to 1 more photo since: %1").arg(name)
                                    : tr("The same happened to %1 more photos since, the last: %2")
                                          .arg(QString::number(m_notWrittenOthers), name));
        return;
    }
    // The count belongs to one box, so it starts again from 0 with each new one.
    m_notWrittenOthers = 0;
    QMessageBox* box = new QMessageBox(QMessageBox::Warning, tr("%1 Warning").arg(product_name()), text,
                                       QMessageBox::Ok, this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setAttribute(Qt::WA_ShowWithoutActivating);
    box->setModal(false);
    m_notWrittenWarning = box;
    box->show();
}

QMessageBox* MainWindow::notWrittenWarning() const
{
    return m_notWrittenWarning;
}

QMessageBox* MainWindow::validationWarning() const
{
    return m_validationWarning;
}

// An existing name is replaced without asking. The workspace is held in memory here and reaches
// the settings file when saveWindowState runs at close.
void MainWindow::saveLayout()
{
    bool ok = false;
    const QString name = QInputDialog::getText(this, "Save Workspace", "Specify name for new workspace:",
                                               QLineEdit::Normal, QString(), &ok);
    if (!ok || name.isEmpty())
        return;
    m_dockManager->addPerspective(name);
    updateWorkspaceMenu();
}

void MainWindow::deleteLayout()
{
    QStringList names = m_dockManager->perspectiveNames();
    // "Default" cannot be chosen for deletion, as the reset and the first entry of the workspace
    // menu both open it by name.
    names.removeAll(QStringLiteral("Default"));
    bool ok = false;
    const QString name =
        QInputDialog::getItem(this, "Delete Workspace", "Select workspace to delete:", names, 0, false, &ok);
    if (!ok || name.isEmpty())
        return;
    m_dockManager->removePerspective(name);
    updateWorkspaceMenu();
}

// Takes the name from the action's data and not from its text: the text of "Default" is
// translated, and in a menu text an ampersand marks a shortcut letter.
void MainWindow::switchLayout()
{
    if (QAction* action = qobject_cast<QAction*>(sender()))
        m_dockManager->openPerspective(action->data().toString());
}

// Rebuilds the menu from the workspaces now held. It has to be called after each change to the
// set, as saveLayout and deleteLayout do.
void MainWindow::updateWorkspaceMenu()
{
    // Clearing also deletes the entries the menu owns, and their connections with them, so
    // repeated rebuilds do not pile up.
    m_workspaceMenu->clear();
    QAction* byDefault = m_workspaceMenu->addAction(tr("Default"));
    byDefault->setData(QStringLiteral("Default"));
    connect(byDefault, &QAction::triggered, this, &MainWindow::switchLayout);
    m_workspaceMenu->addSeparator();
    int added = 0;
    for (const QString& name : m_dockManager->perspectiveNames()) {
        if (name == QLatin1String("Default"))
            continue;
        QAction* entry = m_workspaceMenu->addAction(name);
        entry->setData(name);
        connect(entry, &QAction::triggered, this, &MainWindow::switchLayout);
        ++added;
    }
    // With "Default" alone there is nothing to switch to or delete, so both entries are greyed
    // out. "Reset Workspace" still opens the default one.
    m_workspaceMenuAction->setEnabled(added > 0);
    m_ui->actionDeleteLayout->setEnabled(added > 0);
}

void MainWindow::gotoBarcodeField()
{
    activateDock(m_sessionDock);
    // Must follow activateDock, which puts the focus on the dock's general target; this moves it
    // on to the barcode field.
    m_sessionWidget->focusBarcode();
}

// Sets the style and palette once per run. Later calls return at once, so a palette changed
// elsewhere in the meantime is kept.
void applyFusionStyle()
{
    static bool applied = false;
    if (applied)
        return;
    applied = true;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    // Read after the style is set, so the changes below are made to the palette in force under
    // Fusion.
    QPalette palette = QGuiApplication::palette();
    // Alpha 0 is fully transparent: whatever the style paints with the light colour of disabled
    // widgets leaves no mark.
    palette.setBrush(QPalette::Disabled, QPalette::Light, QBrush(QColor(0, 0, 0, 0)));
    const QBrush link(QColor(180, 180, 255, 255));
    palette.setBrush(QPalette::All, QPalette::Link, link);
    palette.setBrush(QPalette::All, QPalette::LinkVisited, link);
    QApplication::setPalette(palette);
}

// Looks in the data folder first and in the program's resources second, so a user's own sheet
// overrides the supplied one. A custom sheet that exists but cannot be read falls through to the
// supplied one. The caller initialises and frees both `path` and `text`; after true they hold the
// file found and its content.
bool findStyleSheet(const char* name, path_t& path, textfile_t& text)
{
    path_set_join_dir(path, context_data_dirpath(), name);
    if (filesys_exists(path_cstr(path)) && textfile_load_path(text, path)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "using custom stylesheet: %s\n%s", path_cstr(path),
                   string_cstr(&textfile_str(text)));
        return true;
    }
    const Path resources(KNOWNFOLDER_AppResource);
    path_set_join_dir(path, resources, name);
    return filesys_exists(path_cstr(path)) && textfile_load_path(text, path);
}

// Takes the sheet from a file when one is found, else from the product info, else returns an empty
// string, which as a style sheet means none.
QString loadStyleSheet()
{
    path_t path;
    path_init(path);
    textfile_t text;
    textfile_init(text);
    QString sheet;
    if (findStyleSheet("qtstyle.qss", path, text)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loading stylesheet: %s", path_cstr(path));
        sheet = qstring_from_string(textfile_str(text));
    } else {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loading default stylesheet");
        const productinfo_t* info = productinfo_get();
        if (info)
            sheet = qstring_from_string(info->style_sheet);
    }
    // Reached on both branches, so the text and path are released whether or not a file was found.
    // An early return added above would leak them.
    textfile_free(text);
    path_free(path);
    return sheet;
}

// The style is set only the first time, but the sheet is read from disk on each call, so calling
// this again picks up an edited file.
void applyStyle()
{
    applyFusionStyle();
    if (qApp)
        qApp->setStyleSheet(loadStyleSheet());
}

void addTestCamera(QWidget* parent)
{
    // A native folder dialog can change the working directory of the whole process, which would
    // break relative paths elsewhere. It is noted here and put back at the end, after a cancelled
    // dialog too.
    const QString current = QDir::currentPath();
    // The sample photos the build puts beside the program are the folder a first try wants; a copy
    // without them starts in the home folder.
    QString start = QDir::homePath();
    const QDir samples(QDir(qstring_from_path(qx::Path(KNOWNFOLDER_Exe))).filePath(QStringLiteral("sample-photos")));
    if (samples.exists())
        start = samples.path();
    const QString folder = QFileDialog::getExistingDirectory(
        parent, MainWindow::tr("Select the folder to get simulated photos"), start,
        QFileDialog::ShowDirsOnly);
    // A cancelled dialog gives an empty string, and the configuration is then left as it was.
    // Otherwise one simulated camera is set up to take its photos from the chosen folder.
    if (!folder.isEmpty()) {
        Config count;
        count.open("qxcamera.num_test_devices", "");
        count.setValue("1");
        Config photos;
        photos.open("qxcamera.test_photo_path", "");
        photos.setValue(folder.toUtf8().constData());
    }
    QDir::setCurrent(current);
}

}  // namespace qx

namespace Ui {

// Creates the actions, then the menus, then fills the menus, and sets the texts last. The order
// within a menu is the order of the calls here, and the main window later adds its own entries
// behind or between them.
void MainWindow::setupUi(QMainWindow* window)
{
    if (window->objectName().isEmpty())
        window->setObjectName("MainWindow");
    // Only a starting size; the main window's constructor sets the real one.
    window->resize(300, 200);
    auto action = [window](const char* name) {
        QAction* created = new QAction(window);
        // The object names serve for lookup and for connectSlotsByName, and unlike the texts they
        // are not translated.
        created->setObjectName(name);
        return created;
    };
    actionOptions = action("actionOptions");
    actionExit = action("actionExit");
    actionResetLayout = action("actionResetLayout");
    actionAbout = action("actionAbout");
    actionFullScreen = action("actionFullScreen");
    actionSelectAperture = action("actionSelectAperture");
    actionSelectShutterSpeed = action("actionSelectShutterSpeed");
    actionSelectIso = action("actionSelectIso");
    actionSelectExposure = action("actionSelectExposure");
    actionSelectQuality = action("actionSelectQuality");
    actionSelectMeteringMode = action("actionSelectMeteringMode");
    actionSelectWhiteBalance = action("actionSelectWhiteBalance");
    actionTakePhoto = action("actionTakePhoto");
    actionRunScript = action("actionRunScript");
    actionAutofocus = action("actionAutofocus");
    actionCheckUpdate = action("actionCheckUpdate");
    actionNotice = action("actionNotice");
    actionLoadScript = action("actionLoadScript");
    actionBrowse = action("actionBrowse");
    actionExitFullScreen = action("actionExitFullScreen");
    actionLocateLog = action("actionLocateLog");
    actionMultiShot = action("actionMultiShot");
    actionDocumentation = action("actionDocumentation");
    actionLanguage = action("actionLanguage");
    actionMinimiseToSystemTray = action("actionMinimiseToSystemTray");
    actionSaveLayout = action("actionSaveLayout");
    actionDeleteLayout = action("actionDeleteLayout");
    actionQRCodeGenerator = action("actionQRCodeGenerator");
    centralwidget = new QWidget(window);
    centralwidget->setObjectName("centralwidget");
    window->setCentralWidget(centralwidget);
    menubar = new QMenuBar(window);
    menubar->setObjectName("menubar");
    menubar->setGeometry(QRect(0, 0, 300, 22));
    auto menu = [this](const char* name) {
        // The menus are children of the menu bar, so the bar has to be made before the first of
        // them.
        QMenu* created = new QMenu(menubar);
        created->setObjectName(name);
        return created;
    };
    menuFile = menu("menuFile");
    menuView = menu("menuView");
    menuHelp = menu("menuHelp");
    menuScripts = menu("menuScripts");
    // Qt menus do not show the tool tips of their actions unless told to.
    menuScripts->setToolTipsVisible(true);
    menuLayout = menu("menuLayout");
    window->setMenuBar(menubar);

    menubar->addAction(menuFile->menuAction());
    menubar->addAction(menuView->menuAction());
    menubar->addAction(menuLayout->menuAction());
    menubar->addAction(menuScripts->menuAction());
    menubar->addAction(menuHelp->menuAction());
    menuFile->addAction(actionOptions);
    menuFile->addAction(actionBrowse);
    menuFile->addSeparator();
    menuFile->addAction(actionExit);
    menuView->addAction(actionFullScreen);
    menuView->addAction(actionMinimiseToSystemTray);
    // Closes the fixed entries of the View menu; the main window appends its dock entries behind
    // this line.
    menuView->addSeparator();
    menuHelp->addAction(actionLocateLog);
    menuHelp->addAction(actionCheckUpdate);
    menuHelp->addAction(actionNotice);
    menuHelp->addAction(actionQRCodeGenerator);
    menuHelp->addAction(actionLanguage);
    menuHelp->addAction(actionDocumentation);
    menuHelp->addAction(actionAbout);
    menuScripts->addAction(actionLoadScript);
    menuLayout->addAction(actionSaveLayout);
    menuLayout->addAction(actionDeleteLayout);
    menuLayout->addAction(actionResetLayout);

    // Must come after the last action and menu is made, since it sets a text on them through their
    // pointers without checking for null.
    retranslateUi(window);
    // Connects slots of the window named on_<object>_<signal> to the children with those object
    // names, so the names have to be set before.
    QMetaObject::connectSlotsByName(window);
}

// Sets the texts and keys in the current language. It also puts placeholders into the window title
// and the "About" entry, which the main window's constructor then replaces; after another call
// they would have to be set again.
void MainWindow::retranslateUi(QMainWindow* window)
{
    // Looks texts up in the "MainWindow" context, so translations filed under another context are
    // not found and the English text is shown.
    auto tr = [](const char* text) { return QCoreApplication::translate("MainWindow", text); };
    window->setWindowTitle(tr("APPNAME"));
    actionOptions->setText(tr("Options"));
    actionExit->setText(tr("Exit"));
    actionResetLayout->setText(tr("Reset Workspace"));
    actionAbout->setText(tr("About APPNAME"));
    actionFullScreen->setText(tr("Full Screen"));
    // The keys go through translation like the texts, so a language can choose other letters. They
    // must stay distinct within the window: Qt treats a key shared by two active actions as
    // ambiguous and triggers neither.
    const struct {
        QAction* action;
        const char* text;
        const char* key;
    } keyed[] = {
        {actionSelectAperture, "Select Aperture", "A"},
        {actionSelectShutterSpeed, "Select Shutter Speed", "S"},
        {actionSelectIso, "Select Iso", "I"},
        {actionSelectExposure, "Select Exposure", "E"},
        {actionSelectQuality, "Select Quality", "Q"},
        {actionSelectMeteringMode, "Select Metering Mode", "M"},
        {actionSelectWhiteBalance, "Select White Balance", "W"},
        {actionTakePhoto, "Take Photo", "T"},
        {actionRunScript, "Run Script", "R"},
        {actionAutofocus, "Auto Focus", "F"},
        {actionExitFullScreen, "Exit Full Screen", "Esc"},
        {actionMultiShot, "Multi Shot", "Z"},
    };
    for (const auto& entry : keyed) {
        entry.action->setText(tr(entry.text));
        entry.action->setShortcut(QKeySequence(tr(entry.key)));
    }
    actionSelectIso->setToolTip(tr("Select Iso"));
    actionExitFullScreen->setToolTip(tr("Exit Full Screen"));
    actionCheckUpdate->setText(tr("Check for Update"));
    actionNotice->setText(tr("Notice"));
    actionLoadScript->setText(tr("Load Custom Script ..."));
    actionBrowse->setText(tr("Browse Photos ..."));
    actionLocateLog->setText(tr("Locate Log File"));
    actionDocumentation->setText(tr("Documentation"));
    actionLanguage->setText(tr("Language"));
    actionMinimiseToSystemTray->setText(tr("Minimise to System Tray"));
    actionSaveLayout->setText(tr("Save Workspace ..."));
    actionDeleteLayout->setText(tr("Delete Workspace ..."));
    actionQRCodeGenerator->setText(tr("Download QR Code Generator"));
    menuFile->setTitle(tr("File"));
    menuView->setTitle(tr("View"));
    menuHelp->setTitle(tr("Help"));
    menuScripts->setTitle(tr("Scripts"));
    menuLayout->setTitle(tr("Workspace"));
}

}  // namespace Ui
