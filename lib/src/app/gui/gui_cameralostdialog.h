// The dialog raised when cameras are lost: it lists every camera whose status is Lost, repeats the lost
// sound every 3 seconds while it is open and closes itself once no camera is lost any more. Built once
// with the main window as parent and shown and hidden many times.
#pragma once

#include "app/gui/gui_dialogs.h"
#include "app/gui/model/model_camerafilter.h"

#include <QTimer>

class QCheckBox;
class QHBoxLayout;
class QLabel;
class QPushButton;
class QTableView;
class QVBoxLayout;

namespace Ui {

class CameraLostDialog {
public:
    QVBoxLayout* verticalLayout_2;
    QLabel* label_3;
    QLabel* label_4;
    QLabel* label_5;
    QTableView* table;
    QHBoxLayout* horizontalLayout_2;
    QCheckBox* check_DisablePopup;
    QPushButton* button_Close;

    void setupUi(QDialog* dialog);
    void retranslateUi(QDialog* dialog);
};

}  // namespace Ui

namespace qx {

class CameraLostDialog : public Dialog {
    Q_OBJECT
public:
    // The repeat period of the lost sound while the dialog is open.
    static constexpr int k_soundInterval = 3000;

    explicit CameraLostDialog(QWidget* parent);
    ~CameraLostDialog() override;

    Ui::CameraLostDialog* ui() const { return m_ui; }
    FilteredCameraModel* model() { return &m_model; }
    const QTimer& timer() const { return m_timer; }

public slots:
    // Reads the option into the check box, focuses Close, (re)starts the sound and shows the dialog.
    virtual void show();
    // Close: "Do not show this warning again" decides the option showCameraLostPopup.
    void accept() override;
    // Escape or the window's close button: the option is left alone.
    void reject() override;
    // Closes the dialog, without touching the option, once no camera is lost any more.
    void checkConnection();

private:
    Ui::CameraLostDialog* m_ui;
    QTimer m_timer;
    FilteredCameraModel m_model;
};

}  // namespace qx
