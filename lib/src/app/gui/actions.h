// The command hub: the one object through which the GUI acts on cameras. Panels, menus and dialogs set
// the current camera selection here and call a slot; each slot turns its command into one call of the
// grid with that selection.
//
// What exists so far is the camera property setters, which the camera presets use. Main thread only.
#pragma once

#include "grid/grid.h"

#include <QtCore/QObject>
#include <QtCore/QString>

namespace qx {

class Actions : public QObject {
    Q_OBJECT

public:
    // The grid the commands go to; it outlives the hub.
    explicit Actions(grid_t& grid, QObject* parent = nullptr);
    ~Actions() override;

    const cameraselection_t& cameraSelection() const { return m_cameraSelection; }
    void setCameraSelection(const cameraselection_t& selection) { m_cameraSelection = selection; }

public slots:
    // Each sets its camera property on the selected cameras to the value text (as the camera names it).
    void cameraSetAperture(const QString& value);
    void cameraSetShutterSpeed(const QString& value);
    void cameraSetISO(const QString& value);
    void cameraSetExposure(const QString& value);
    void cameraSetQuality(const QString& value);
    void cameraSetMeteringMode(const QString& value);
    void cameraSetWhiteBalance(const QString& value);
    void cameraSetColourTemperature(const QString& value);
    void cameraSetFocusMode(const QString& value);
    void cameraSetDriveMode(const QString& value);
    void cameraSetStorage(const QString& value);
    void cameraSetControlMode(const QString& value);
    void cameraSetMirrorLockup(const QString& value);
    void cameraSetPixelShiftMode(const QString& value);

private:
    void cameraSetProperty(CameraPropertyType property, const QString& value);

    grid_t& m_grid;
    cameraselection_t m_cameraSelection;
};

}  // namespace qx
