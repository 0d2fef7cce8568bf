// The Presets panel: the stored camera presets by name, the values of the chosen one, and the buttons
// that apply it to the camera selection, store a new one from the primary camera and delete one.
//
// The panel reads presets through its own model and changes them only through the application's
// preset store; a stored or deleted preset reaches the combo box through the database change bus, and
// the panel makes every inserted or changed row current. GUI thread only.
#pragma once

#include "app/presets.h"

#include <QList>
#include <QModelIndex>
#include <QWidget>

#include <array>

class QComboBox;
class QGridLayout;
class QGroupBox;
class QLabel;
class QPushButton;
class QSortFilterProxyModel;

namespace qx {

class AddPresetDialog;
class CameraPresetsModel;

class PresetControls : public QWidget {
    Q_OBJECT

public:
    explicit PresetControls(QWidget* parent = nullptr);
    ~PresetControls() override;

    // The form's widgets, reachable by object name as well.
    QComboBox* comboCameraPreset = nullptr;
    QPushButton* button_Add = nullptr;
    QPushButton* button_Remove = nullptr;
    QPushButton* button_Apply = nullptr;
    QGroupBox* groupSettings = nullptr;
    // One caption and one value label per preset setting, in the order of k_preset_settings.
    std::array<QLabel*, PRESET_NUM_SETTINGS> m_captions{};
    std::array<QLabel*, PRESET_NUM_SETTINGS> m_values{};

    AddPresetDialog* addPresetDialog() const { return m_addPresetDialog; }

public slots:
    void showAddPresetDialog();
    void applyCameraPreset();
    void deleteCameraPreset();
    void activateCameraPreset(int index);
    void updateCameraPreset(int index);
    void updateCameraPresetRow(const QModelIndex& parent, int first, int last);
    void updateCameraPresetData(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles);

private:
    void setupUi();
    void retranslateUi();
    void updateButtons();

    QGridLayout* m_labelGrid = nullptr;
    AddPresetDialog* m_addPresetDialog = nullptr;
    CameraPresetsModel* m_presetsModel = nullptr;
    QSortFilterProxyModel* m_presetsProxy = nullptr;
};

}  // namespace qx
