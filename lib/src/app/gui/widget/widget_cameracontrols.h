// The Camera Controls panel: chooses which cameras the GUI's camera commands address (one camera, all
// present cameras, or one group's), shows the primary camera's state (power, bulb timer, video,
// connection) and one row per camera property with the current value and the values the camera
// allows, and sends the user's choices to the command hub. Everything shown is read from the
// catalogue; a chosen value is confirmed only when the camera's stored property changes. Controls are
// filled with their user-only signals (text activation, button clicks), so showing state never sends
// a command back. GUI thread only.
#pragma once

#include "grid/grid.h"

#include "qx/core/enums.h"
#include "qx/db/recordid.h"

#include <QWidget>

class QComboBox;
class QLabel;
class QToolButton;

namespace Ui {
class CameraControls;
}

namespace qx {

class Actions;
class FilteredCameraModel;
struct CameraPropertyRecord;
struct CameraRecord;

class CameraControls : public QWidget {
    Q_OBJECT

public:
    // One property row of the panel.
    struct PropertyRow {
        QLabel* label = nullptr;
        QComboBox* combo = nullptr;
        QToolButton* decrement = nullptr;  // null for rows without step buttons
        QToolButton* increment = nullptr;
        CameraPropertyType type = CAMERAPROPERTYTYPE_Invalid;
        CameraPropertyId propertyId;
    };
    static constexpr int num_rows = CAMERAPROPERTYTYPE_Invalid;

    // `actions` is the hub the commands and the selection go to; null takes the application's.
    explicit CameraControls(QWidget* parent = nullptr, Actions* actions = nullptr);
    ~CameraControls() override;

public slots:
    void handleCameraUpdated(CameraId cameraId);
    void handleCameraDeleted(CameraId cameraId);
    void handleCameraPropertyUpdated(CameraPropertyId propId);
    void handleCameraPropertyDeleted(CameraPropertyId propId);
    void handleWarningsUpdated(qx::gridwarnings_t warnings);
    void handleCameraSelectionChanged();
    void handleCamerasChanged();
    void handleCameraList(int index);
    void handleMultiMode(bool isEnabled);
    void handleLimitToGroup(bool limitToGroup);
    void handleCameraGroup(const QString& group);
    void handleOptionsChanged();
    void selectAperture();
    void selectShutterSpeed();
    void selectISO();
    void selectExposure();
    void selectQuality();
    void selectProgramMode();
    void selectMeteringMode();
    void selectFocusMode();
    void selectDriveMode();
    void selectWhiteBalance();
    void selectColourTemperature();
    void selectStorage();
    void selectMirrorLockup();
    void selectPixelShiftMode();
    void selectControlMode();

protected:
    void showEvent(QShowEvent* event) override;

private:
    void refresh();
    void showCamera(const CameraRecord& camera);
    void showProperty(PropertyRow& row, const CameraRecord& camera, const CameraPropertyRecord& property);
    void applySelection();
    void focusRow(CameraPropertyType type);
    PropertyRow* findRow(CameraPropertyId propId);

    Ui::CameraControls* m_ui = nullptr;
    Actions* m_actions = nullptr;
    CameraId m_cameraId;
    // Outside the status range until the first camera is shown: counts as not connected.
    uint8_t m_cameraStatus = 0xff;
    PropertyRow m_rows[num_rows];
    FilteredCameraModel* m_cameraModel = nullptr;
};

}  // namespace qx
