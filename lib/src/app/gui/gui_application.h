// The desktop program's application object. It drives the controller from one timer on the main
// thread, turns every change bit of an update into a signal, and is the GUI's single receiver of
// database row changes and of the grid's photo-taken and warnings notices, which it re-emits as typed
// signals. It owns what every window shares: the table models, the main window, the camera-lost dialog,
// the tray icon, the command hub, the sounds, the translators and the updater.
#pragma once

#include "app/gui/gpu/gpu_gpu.h"
#include "app/gui/gui_actions.h"
#include "app/updater.h"
#include "grid/grid.h"
#include "qx/db/dbradio.h"
#include "qx/db/recordid.h"

#include <QApplication>
#include <QSoundEffect>
#include <QSystemTrayIcon>
#include <QTimer>
#include <QTranslator>

class QDBusInterface;
class QDialog;
class QMenu;
class QSocketNotifier;

namespace qx {

class BarcodeGridModel;
class CameraGridModel;
class CameraGroupsModel;
class CameraLostDialog;
class MainWindow;
class NodeGridModel;
class PhotoGridModel;
class SingleInstanceServer;

class GUIApplication : public QApplication, public DbListener {
    Q_OBJECT

public:
    // argc is kept by reference by Qt: it must outlive the object. Registers the database and grid
    // listeners; shows nothing and starts no timer.
    GUIApplication(int& argc, char** argv);
    ~GUIApplication() override;

    // Start-up, event loop and result: the loop's exit code, or 1 when start-up failed.
    int run();

    MainWindow* window() const { return m_window; }
    BarcodeGridModel* barcodeGridModel() const { return m_barcodeGridModel; }
    CameraGridModel* cameraGridModel() const { return m_cameraGridModel; }
    NodeGridModel* nodeGridModel() const { return m_nodeGridModel; }
    PhotoGridModel* photoGridModel() const { return m_photoGridModel; }
    CameraGroupsModel* cameraGroupsModel() const { return m_cameraGroupsModel; }
    CameraLostDialog* cameraLostDialog() const { return m_cameraLostDialog; }
    Updater* updater() { return &m_updater; }
    Actions* actions() { return &m_actions; }
    // The GPU context every drawing widget shares.
    gpu_t* gpu() { return &m_gpu; }
    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    QTimer* timer() { return &m_timer; }
    const QString& locale() const { return m_locale; }
    QTranslator* appTranslator() { return &m_appTranslator; }
    QTranslator* qtTranslator() { return &m_qtTranslator; }
    bool isRunning() const { return m_running; }

    // Asks for a restart of the whole program once everything has shut down.
    void requestRestart();
    // Installs the program's and Qt's translations for the locale; an empty text takes the option
    // `language`, or the system locale when that is empty too.
    void installTranslators(const QString& locale);
    void createTrayIcon();
    // Create the five models, then the main window with its camera-lost dialog (run's first and
    // seventh steps). False after logging the one that could not be created.
    bool createModels();
    bool createWindow();
    // Selects and shows again the photos that were selected and viewed at the last close (a start-up step).
    void restoreSelection();

    bool eventFilter(QObject* watched, QEvent* event) override;

    void handleInserted(uint32_t tableId, const std::vector<int64_t>& rowIds) override;
    void handleUpdated(uint32_t tableId, const std::vector<int64_t>& rowIds) override;
    void handleDeleted(uint32_t tableId, const std::vector<int64_t>& rowIds) override;

    static void onPhotoTaken(void* user, int64_t photoId);
    static void onWarnings(void* user, const void* warnings);
    static void onPhotoNotWritten(void* user, int64_t photoId, bool fileMissing);

signals:
    void appStart();
    void tickBegin();
    void tick();
    void tickEnd();
    void optionsChanged();
    void numberingChanged();
    void nodesChanged();
    void camerasChanged();
    void networkChanged();
    void bandwidthChanged();
    void transfersChanged();
    void statusMessage(const char* message);
    void photoSaved(PhotoId photoId);
    void photoTaken(PhotoId photoId);
    void filenameValidationFailed(PhotoId photoId);
    // An edit of the photo (its rating) is in the catalogue but could not be written to its file.
    void photoNotWritten(PhotoId photoId, bool fileMissing);
    void warningsUpdated(qx::gridwarnings_t warnings);
    void loupeUpdated();
    // A reply for the photo reached the GUI (also a failed one): windows that show it repaint.
    void photoLoaded(qx::gpuphoto_t* photo);
    // Another thread committed a change to the catalogue since the previous tick. The row signals
    // below are hints sent while the writer's transaction may still be open, so a window that read
    // the rows on a hint may hold what was there before; this comes once the change is readable.
    void catalogueChanged();
    void barcodeInserted(BarcodeId barcodeId);
    void barcodeUpdated(BarcodeId barcodeId);
    void barcodeDeleted(BarcodeId barcodeId);
    void cameraInserted(CameraId cameraId);
    void cameraUpdated(CameraId cameraId);
    void cameraDeleted(CameraId cameraId);
    void cameraMetadataInserted(CameraMetadataId cameraMetadataId);
    void cameraMetadataUpdated(CameraMetadataId cameraMetadataId);
    void cameraMetadataDeleted(CameraMetadataId cameraMetadataId);
    void cameraPropertyInserted(CameraPropertyId cameraPropertyId);
    void cameraPropertyUpdated(CameraPropertyId cameraPropertyId);
    void cameraPropertyDeleted(CameraPropertyId cameraPropertyId);
    void nodeInserted(NodeId nodeId);
    void nodeUpdated(NodeId nodeId);
    void nodeDeleted(NodeId nodeId);
    void photoInserted(PhotoId photoId);
    void photoUpdated(PhotoId photoId);
    void photoDeleted(PhotoId photoId);

public slots:
    void requestQuit();
    void locateLog();
    void handleQuit();
    void handleUpdate();
    // An External API request arrived between ticks: the update runs now, not at the next tick.
    void handleApiWake();
    void playCameraLostSound();
    void playBarcodeSound();
    void playPhotoSound();
    void wakeScreensaver();
    void handleTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void handleLastWindowClosed();
    void handleBarcodeInserted();
    void handlePhotoInserted();
    void showWindow();

private:
    enum Change { Inserted, Updated, Deleted };
    void emitRows(Change change, uint32_t tableId, const std::vector<int64_t>& rowIds);
    void firstUpdate();
    void showStartupDialogs();
    void checkCatalogue();
    void loadSounds();
    void shutdown();
    void finishPhotoRequests();

    QTimer m_timer;
    QSocketNotifier* m_apiWake = nullptr;  // on the External API's wake descriptor; null without one
    Actions m_actions;
    gpu_t m_gpu;
    bool m_gpuDestroyed = false;
    int64_t m_catalogueVersion = -1;  // the GUI connection's data version at the previous tick
    BarcodeGridModel* m_barcodeGridModel = nullptr;
    CameraGridModel* m_cameraGridModel = nullptr;
    NodeGridModel* m_nodeGridModel = nullptr;
    PhotoGridModel* m_photoGridModel = nullptr;
    CameraGroupsModel* m_cameraGroupsModel = nullptr;
    MainWindow* m_window = nullptr;
    CameraLostDialog* m_cameraLostDialog = nullptr;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_trayMenu = nullptr;
    gridlistener_t m_gridListener;
    QSoundEffect m_barcodeSound;
    QSoundEffect m_photoSound;
    QSoundEffect m_lostSound;
    QTranslator m_appTranslator;
    QTranslator m_qtTranslator;
    QString m_locale;
    bool m_running = true;
    bool m_inTick = false;
    bool m_heldUpLogged = false;  // a tick was refused while the update stood inside an event loop
    bool m_firstUpdatePending = false;  // the first update came before the window
    QDialog* m_prompt = nullptr;        // the first-run language prompt while it stands
    Updater m_updater;
    SingleInstanceServer* m_instanceServer = nullptr;
    QDBusInterface* m_screenSaver = nullptr;
    bool m_screenSaverTried = false;
};

}  // namespace qx

Q_DECLARE_METATYPE(qx::gridwarnings_t)
