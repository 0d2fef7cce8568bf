// The main window, and the application style that the window and the first-run prompt share.
//
// The window's whole client area is its dock layer: every database window, image view and control panel
// lives in a dock whose place, visibility and tab order the user can change and keep as a workspace.
// The window owns the menus, the Options and About dialogs and answers the command hub's window
// signals: every show-window command brings up one dock.
#pragma once

#include "app/gui/gui_docklayer.h"
#include "app/updater.h"
#include "qx/core/path.h"
#include "qx/db/recordid.h"

#include <QByteArray>
#include <QMainWindow>
#include <QPointer>
#include <QString>

#include <array>

struct textfile_t;

class QMenu;
class QMessageBox;

namespace Ui {
class MainWindow;
}

namespace qx {

class CameraControls;
class OptionsDialog;
class PresetControls;
class ScriptControls;
class SessionWidget;
class Shortcuts;
class UpdateDialog;

class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

    Ui::MainWindow* ui() const { return m_ui; }
    DockManager* dockManager() const { return m_dockManager; }
    const QString& uiStatePath() const { return m_uiStatePath; }
    QMenu* workspaceMenu() const { return m_workspaceMenu; }
    QAction* workspaceMenuAction() const { return m_workspaceMenuAction; }
    // The photo last shown through handleViewPhoto, 0 when none.
    int64_t viewedPhotoId() const { return m_viewedPhotoId; }
    // Shows the photo in the Preview window as handleViewPhoto does, leaving the tab in front of the
    // Preview's group as it is: the photo viewed at the last close comes back without covering the
    // window that was in front then. False when there is no such photo (or no Preview window).
    bool showViewedPhoto(int64_t photoId);
    // The two Loupe windows' contents, the Filmstrip's and the shortcut set, read by the Preview window
    // and the Options dialog. Placeholders until those windows exist.
    QWidget* loupeWidget(int index) const { return m_loupeWidgets[size_t(index)]; }
    QWidget* filmstripWidget() const { return m_filmstripWidget; }
    Shortcuts* shortcuts() const { return m_shortcuts; }
    OptionsDialog* optionsDialog() const { return m_optionsDialog; }
    ScriptControls* scriptControls() const { return m_scriptControls; }
    // The open update dialog, null when none.
    UpdateDialog* updateDialog() const;
    // The filename validation warning standing, null when none.
    QMessageBox* validationWarning() const;
    // The warning that edits did not reach the photos' files, null when none stands.
    QMessageBox* notWrittenWarning() const;

    // The available width from which the default workspace also shows Loupe 1 and Live View 1.
    static constexpr int k_wideScreen = 1500;

public slots:
    virtual void show();
    virtual void hide();
    virtual void handleViewPhoto(int64_t photoId);
    virtual void handleResetLayout();
    virtual void exitFullScreen();
    virtual void toggleFullScreen();
    // Opens the update dialog (which starts a check), or raises the one already open.
    virtual void checkUpdate();
    virtual void checkUpdateManual();
    virtual void showNotice();
    virtual void handleLoadScript();
    virtual void launchDocumentation();
    virtual void handleLanguage();
    virtual void downloadQRCodeGenerator();
    virtual void handleFilenameValidationFailed(PhotoId photoId);
    void handlePhotoNotWritten(PhotoId photoId, bool fileMissing);
    virtual void saveLayout();
    virtual void deleteLayout();
    virtual void switchLayout();
    virtual void gotoBarcodeField();

    void updateWorkspaceMenu();

signals:
    void layoutReset();

protected:
    void closeEvent(QCloseEvent* event) override;

private:
    void createDocks();
    void connectActions();
    void buildDefaultLayout(bool wide);
    void restoreLayout();
    void saveWindowState();
    void saveSelectedPhotos();
    void showValidationWarning();
    void updateValidationWarning();

    Ui::MainWindow* m_ui = nullptr;
    DockManager* m_dockManager = nullptr;
    DockWidget* m_photosDock = nullptr;
    DockWidget* m_camerasDock = nullptr;
    DockWidget* m_barcodesDock = nullptr;
    DockWidget* m_networkDock = nullptr;
    DockWidget* m_cameraControlsDock = nullptr;
    DockWidget* m_scriptControlsDock = nullptr;
    DockWidget* m_presetsDock = nullptr;
    DockWidget* m_backupDock = nullptr;
    DockWidget* m_sessionDock = nullptr;
    DockWidget* m_triggerControlsDock = nullptr;
    DockWidget* m_previewDock = nullptr;
    DockWidget* m_dashboardDock = nullptr;
    DockWidget* m_filmstripDock = nullptr;
    DockWidget* m_logDock = nullptr;
    // Placeholder for the Preview window; handleViewPhoto does what it can without it.
    QWidget* m_previewWidget = nullptr;
    ScriptControls* m_scriptControls = nullptr;
    PresetControls* m_presetControls = nullptr;
    Shortcuts* m_shortcuts = nullptr;
    QPointer<UpdateDialog> m_updateDialog;
    // The filename validation warning: the photo it names and those that failed since it was asked for.
    QPointer<QMessageBox> m_validationWarning;
    bool m_validationWarningDue = false;
    QString m_validationFirst;
    QString m_validationLast;
    int m_validationOthers = 0;
    // The warning that a rating reached the catalogue but not the photo's file, and how many more
    // photos it happened to since it opened.
    QPointer<QMessageBox> m_notWrittenWarning;
    int m_notWrittenOthers = 0;
    SessionWidget* m_sessionWidget = nullptr;
    CameraControls* m_cameraControls = nullptr;
    QWidget* m_filmstripWidget = nullptr;
    OptionsDialog* m_optionsDialog = nullptr;
    QMenu* m_workspaceMenu = nullptr;
    QAction* m_workspaceMenuAction = nullptr;
    QString m_uiStatePath;
    QByteArray m_geometry;
    bool m_wasMaximized = false;
    int64_t m_viewedPhotoId = 0;
    std::array<DockWidget*, 2> m_loupeDocks{};
    std::array<DockWidget*, 4> m_liveviewDocks{};
    std::array<QWidget*, 2> m_loupeWidgets{};
};

// Shows the dock in its place, raises it and focuses its content; nothing when its View entry is hidden.
void activateDock(DockWidget* dock);
// A dock titled `label` (its object name too) holding `widget` without a scroll area.
DockWidget* createDock(DockManager* manager, const char* label, QWidget* widget);
// The Scripts menu's entries for the "*.py" files directly in `folder` (extension matched exactly),
// inserted before `before`, each triggering `receiver`'s handleLoadScript with its path as data; a
// separator before `before` when the folder holds any file. Returns the number of entries added.
int addScriptEntries(QMenu* menu, QAction* before, const QString& folder, QObject* receiver);

// The Fusion style with a transparent disabled light colour and light-blue links; only the first call
// in the process does anything.
void applyFusionStyle();
// Looks for the style sheet `name` in the data folder, then beside the program; fills the path and the
// text of the first one that exists and loads. False when neither does.
bool findStyleSheet(const char* name, path_t& path, textfile_t& text);
// The style sheet to use: "qtstyle.qss" from the data folder or beside the program, else the built-in
// one. Looked up at every call.
QString loadStyleSheet();
// applyFusionStyle, then the style sheet of loadStyleSheet for the whole application.
void applyStyle();
// Asks for a folder of photos and sets up one simulated camera that delivers them.
void addTestCamera(QWidget* parent);

}  // namespace qx
