// The menu of commands for the current camera selection: shoot, focus, connect, naming, group, trigger
// index, orientation, presets and import. Every entry calls a slot of the hub that the window gives
// the menu; before each showing the entries are enabled for the selection's primary camera, judged
// from its catalogue record.
#pragma once

#include "qx/core/config.h"
#include "qx/core/enums.h"
#include "qx/db/recordid.h"

#include <QItemSelection>
#include <QMenu>

#include <array>

class QSortFilterProxyModel;

namespace qx {

class Actions;
class CameraPresetsModel;

class CameraMenu : public QMenu {
    Q_OBJECT

public:
    // The hub is not owned and must outlive the menu.
    CameraMenu(Actions* actions, QWidget* parent = nullptr);
    ~CameraMenu() override;

    // Selects the one camera, evaluates and pops up at a global point (the dashboard's right click).
    void popupForCamera(CameraId cameraId, const QPoint& globalPos);

public slots:
    void setCamera(CameraId cameraId);
    void setCameraSelection(const QItemSelection& selected, const QItemSelection& deselected);
    // For an item view's customContextMenuRequested: acts on the view's selected rows.
    void popupFromTable(const QPoint& pos);
    void applyPreset();
    void setOrientation();
    void selectInCameraControls();
    void viewLatestPhoto();
    void updateForSelection();
    void updatePresetsMenu();
    void updateOrientationMenu();

private:
    // The entries in menu order.
    enum Entry {
        k_shoot,
        k_autoFocus,
        k_connect,
        k_disconnect,
        k_identify,
        k_rename,
        k_renameNode,
        k_setGroup,
        k_setTriggerIndex,
        k_importPhotos,
        k_setOrientation,
        k_applyPreset,
        k_selectInCameraControls,
        k_viewLatestPhoto,
        k_entryCount
    };
    void setEntries(CameraSelectionMode mode, CameraStatus status, bool shoot);
    void setApplyPreset(CameraSelectionMode mode, CameraStatus status);

    Actions* m_actions;
    // The state the entries were last set from; mode 5 is no mode, so the first evaluation sets them.
    CameraId m_lastCameraId;
    CameraStatus m_lastStatus = CAMERASTATUS_Absent;
    CameraSelectionMode m_lastMode = CAMERASELECTION_Invalid;
    bool m_lastShoot = true;
    // The presets stamp the Apply Preset submenu was built from; a fresh stamp equals no store's.
    Version m_presetsVersion;
    CameraPresetsModel* m_presetsModel;
    QSortFilterProxyModel* m_presetsProxy;
    QMenu* m_orientationMenu = nullptr;
    QMenu* m_presetsMenu = nullptr;
    std::array<QAction*, k_entryCount> m_entries{};
};

}  // namespace qx
