// The dialog that lists lost cameras. Its list and repeating sound come with their own work; until
// then it is the empty dialog the application object shows when a camera is lost.
#pragma once

#include "app/gui/gui_dialogs.h"

namespace qx {

class CameraLostDialog : public Dialog {
    Q_OBJECT
public:
    explicit CameraLostDialog(QWidget* parent) : Dialog(tr("Cameras Lost"), parent) {}

public slots:
    void show() { Dialog::show(); }
};

}  // namespace qx
