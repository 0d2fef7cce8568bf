// The add-preset dialog: stores chosen settings of the primary camera as a named camera preset.
//
// Each run offers, per preset setting, a check box and the values the camera reports for that
// setting with its current value chosen; the name is checked against the stored presets as it is
// typed, and an existing preset is replaced only when the user asks for it. The preset store writes
// the preset in one transaction; when that fails the dialog stays open with a warning, so a failed
// save never looks like a saved preset. GUI thread only.
#pragma once

#include "app/gui/gui_dialogs.h"
#include "app/presets.h"

#include <array>

class QCheckBox;
class QComboBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;

namespace qx {

class AddPresetDialog : public Dialog {
    Q_OBJECT

public:
    explicit AddPresetDialog(QWidget* parent = nullptr);
    ~AddPresetDialog() override;

    // Prepares the dialog for the current primary camera and shows it modally; returns when it closes.
    // Without a primary camera only a warning is shown.
    void run();

    // The form's widgets, reachable by object name as well.
    QLabel* label = nullptr;
    QLineEdit* textName = nullptr;
    QGroupBox* groupSettings = nullptr;
    QCheckBox* checkReplace = nullptr;
    QPushButton* buttonCancel = nullptr;
    QPushButton* buttonAddPreset = nullptr;
    // One row per preset setting, in the order of k_preset_settings.
    std::array<QCheckBox*, PRESET_NUM_SETTINGS> m_checks{};
    std::array<QComboBox*, PRESET_NUM_SETTINGS> m_values{};

public slots:
    // Stores the preset; the dialog closes as accepted only when the store reports success.
    void accept() override;
    void validateName(const QString& text);

private:
    void setupUi();
};

}  // namespace qx
