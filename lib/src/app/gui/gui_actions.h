// The command hub: the one object through which the GUI acts on cameras, nodes, photos and barcodes.
// Panels, menus, windows and shortcuts set a selection here and call a slot; each slot turns its command
// into one call of the grid with that selection (or with a temporary All selection for the "all"
// commands). The hub keeps no global state: the application owns one, and every database or drawing
// window may make its own. Main thread only.
//
// The methods are declared in a fixed order (signals, then selection slots, then the command slots),
// because callers that connect by meta-object index rely on it.
#pragma once

#include "grid/grid.h"
#include "qx/core/string.h"
#include "qx/db/dbstatement.h"

#include <QModelIndex>
#include <QModelIndexList>
#include <QObject>
#include <QString>

namespace qx {

class Options;
struct PhotoRecord;

class Actions : public QObject {
    Q_OBJECT

public:
    // The grid the commands go to; it outlives the hub.
    explicit Actions(grid_t& grid, QObject* parent = nullptr);
    ~Actions() override;

    const barcodeselection_t& barcodeSelection() const { return m_barcodeSelection; }
    const cameraselection_t& cameraSelection() const { return m_cameraSelection; }
    const nodeselection_t& nodeSelection() const { return m_nodeSelection; }
    const photoselection_t& photoSelection() const { return m_photoSelection; }
    CameraId primaryCameraId() const { return m_cameraSelection.cameraId; }
    PhotoId selectedPhotoId() const { return m_photoSelection.photoId; }
    BarcodeId selectedBarcodeId() const { return m_barcodeSelection.barcodeId; }

    // Replaces the camera selection without a signal (the presets apply to a selection of their own).
    void setCameraSelection(const cameraselection_t& selection);
    // The options the commands read; by default those of the running application. A hub without either
    // uses the options' defaults and writes nothing.
    void setOptions(Options* options) { m_options = options; }

signals:
    void viewPhoto(PhotoId photoId);
    void aboutToShoot();
    void runScript();
    void gotoBarcodeField();
    void toggleFullScreen();
    void showOptions();
    void showWindowPreview();
    void showWindowDashboard();
    void showWindowFilmstrip();
    void showWindowPhotos();
    void showWindowCameras();
    void showWindowBarcodes();
    void showWindowBackup();
    void showWindowNetwork();
    void showWindowCameraControls();
    void showWindowScriptControls();
    void showWindowTriggerControls();
    void showWindowSession();
    void showWindowPresets();
    void showWindowLoupe1();
    void showWindowLoupe2();
    void showWindowLiveView1();
    void showWindowLiveView2();
    void showWindowLiveView3();
    void showWindowLiveView4();
    void showWindowLog();
    void barcodeSelectionChanged();
    void cameraSelectionChanged();
    void nodeSelectionChanged();
    void photoSelectionChanged();

public slots:
    // ---- selections
    void setPrimaryCamera(CameraId cameraId);
    void selectBarcode(BarcodeId barcodeId);
    void selectBarcodeList(const QModelIndexList& selection);
    void selectCamera(CameraId cameraId);
    void selectAllCameras(CameraId cameraId);
    void selectCameraGroup(const qx::String& group, CameraId cameraId);
    void selectCameraList(const QModelIndexList& selection);
    void selectNode(NodeId nodeId);
    void selectNodeList(const QModelIndexList& selection);
    void selectPhoto(PhotoId photoId);
    void selectPhotoList(const QModelIndexList& selection);

    // ---- row activation
    void barcodeActivateIndex(const QModelIndex& index);
    void cameraActivate(const QModelIndex& index);
    void nodeActivate(const QModelIndex& index);
    void photoActivate(const QModelIndex& index);

    // ---- cameras, whole system
    void detectCameras();
    void syncClocks();
    void checkClocks();
    void syncBatchNumber();

    // ---- connection and capture
    void cameraConnect();
    void cameraDisconnect();
    void cameraShoot();
    void cameraMultiShoot();
    void cameraAutofocus();
    void cameraIdentify();
    void cameraPressShutterButton();
    void cameraSetShutterButtonOff();
    void cameraSetShutterButtonHalf();
    void cameraSetShutterButtonFull();

    // ---- power zoom
    void cameraPowerZoomPosition(int position);
    void cameraPowerZoomTele();
    void cameraPowerZoomWide();
    void cameraPowerZoomStop();

    // ---- camera metadata
    void cameraRename();
    void cameraSetGroup();
    void cameraSetTriggerIndex();
    void cameraSetOrientation(Orientation orientation);

    // ---- live view
    void cameraLiveviewFocusNear1();
    void cameraLiveviewFocusNear2();
    void cameraLiveviewFocusNear3();
    void cameraLiveviewFocusFar1();
    void cameraLiveviewFocusFar2();
    void cameraLiveviewFocusFar3();
    void cameraLiveviewPosition(int x, int y);
    void cameraEnableLiveview(bool enable);
    void cameraEnableLiveviewZoom(bool enable);
    void cameraEnableLiveviewDOF(bool enable);
    void cameraEnableVideo(bool enable);

    // ---- camera properties: set to a value text (as the camera names it)
    void cameraSetAperture(const QString& value);
    void cameraSetShutterSpeed(const QString& value);
    void cameraSetISO(const QString& value);
    void cameraSetExposure(const QString& value);
    void cameraSetQuality(const QString& value);
    void cameraSetProgramMode(const QString& value);
    void cameraSetMeteringMode(const QString& value);
    void cameraSetFocusMode(const QString& value);
    void cameraSetDriveMode(const QString& value);
    void cameraSetWhiteBalance(const QString& value);
    void cameraSetColourTemperature(const QString& value);
    void cameraSetStorage(const QString& value);
    void cameraSetMirrorLockup(const QString& value);
    void cameraSetPixelShiftMode(const QString& value);
    void cameraSetControlMode(const QString& value);
    void cameraSetBulbTimer(double seconds);
    void cameraSetLiveviewFPS(int fps);
    void cameraSetLiveviewVideoFPS(int fps);

    // ---- camera properties: one step down
    void cameraDecrAperture();
    void cameraDecrShutterSpeed();
    void cameraDecrISO();
    void cameraDecrExposure();
    void cameraDecrQuality();
    void cameraDecrProgramMode();
    void cameraDecrMeteringMode();
    void cameraDecrFocusMode();
    void cameraDecrDriveMode();
    void cameraDecrWhiteBalance();
    void cameraDecrColourTemperature();
    void cameraDecrStorage();
    void cameraDecrMirrorLockup();
    void cameraDecrPixelShiftMode();
    void cameraDecrControlMode();

    // ---- camera properties: one step up
    void cameraIncrAperture();
    void cameraIncrShutterSpeed();
    void cameraIncrISO();
    void cameraIncrExposure();
    void cameraIncrQuality();
    void cameraIncrProgramMode();
    void cameraIncrMeteringMode();
    void cameraIncrFocusMode();
    void cameraIncrDriveMode();
    void cameraIncrWhiteBalance();
    void cameraIncrColourTemperature();
    void cameraIncrStorage();
    void cameraIncrMirrorLockup();
    void cameraIncrPixelShiftMode();
    void cameraIncrControlMode();

    // ---- memory cards
    void cameraFormat();
    void cameraFormatAll();
    void cameraImportPhotos();
    void cameraImportPhotosAll();

    // ---- trigger latches
    void cameraSetTriggerInterval(int milliseconds);
    void cameraSetLatchIndex(int index);
    void cameraEngageLatch();
    void cameraReleaseLatch();
    void cameraEngageTrigger();
    void cameraReleaseTrigger();
    void cameraCancelTrigger();
    // Engage, one second's sleep of the main thread, release.
    void cameraSynchronisedTrigger();

    // ---- nodes
    void nodeRename();
    void nodeReconnect();
    void nodeAdd();
    void nodeRemove();
    void nodeSetNetworkMode(GridNetworkMode mode);
    void nodeClean();
    void nodeCleanLocal();
    void nodeCleanRemote();
    void nodeCleanAll();
    void nodeTransferLog();

    // ---- photos
    void photoDownload();
    void photoTransfer();
    void photoReshoot();
    void photoView();
    void photoRename();
    void photoRecomputeName();
    void photoScanBarcode();
    void photoHide();
    void photoUnhide();
    void photoSetRating(int rating);
    void photoDelete();
    void photoDeleteAndRollback();
    void photoBackup();
    void photoEdit();
    void photoBrowse();
    void photoDownloadAll();
    void photoTransferAll();
    void photoHideAll();
    void photoUnhideAll();
    void photoDeleteAll();
    void photoBackupAll();
    void photoCancelBackup();
    void photoCancelTransfers();

    // ---- barcodes
    void barcodeActivate();
    void barcodeView();
    void barcodeHide();
    void barcodeUnhide();
    void barcodeHideAll();
    void barcodeUnhideAll();
    void barcodeDelete();
    void barcodeDeleteAll();

private:
    Options* options() const;
    QWidget* mainWindow() const;
    // The invoking widget when a widget sent the call, else the main window.
    QWidget* dialogParent() const;
    void setCameraSelectionMode(CameraSelectionMode mode, CameraId cameraId, const qx::String* group);
    void setProperty(CameraPropertyType property, const QString& value);
    void incrementProperty(CameraPropertyType property, int32_t step);
    bool confirmClean();
    void deletePhotos(const photoselection_t& selection);
    void showPhoto(PhotoId photoId);
    // The photo row of a Single selection with a valid id; false (nothing to do) otherwise.
    bool selectedPhoto(PhotoRecord& photo) const;

    grid_t& m_grid;
    Options* m_options = nullptr;
    barcodeselection_t m_barcodeSelection;
    cameraselection_t m_cameraSelection;
    nodeselection_t m_nodeSelection;
    photoselection_t m_photoSelection;
    bool m_viewPhotoConnected = false;
    int32_t m_triggerInterval = 0;
    int32_t m_latchIndex = 0;
    DbStatement m_barcodeInfoStatement;
    DbStatement m_barcodePhotoStatement;
    DbStatement m_networkNodesStatement;
};

}  // namespace qx

Q_DECLARE_METATYPE(qx::String)
Q_DECLARE_METATYPE(Orientation)
Q_DECLARE_METATYPE(GridNetworkMode)
