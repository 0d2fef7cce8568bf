// The Trigger Controls panel: works the selected cameras' shutter buttons, the synchronised trigger
// (engage, release with a delay between cameras, cancel), the trigger latches and the power zoom, and
// shows the primary camera's zoom position and state. Every command goes to a slot of the command hub,
// which addresses the current camera selection (or every node, for releases and cancels); the panel
// reads camera state from the catalogue and keeps no state of its own. GUI thread only.
#pragma once

#include "qx/db/recordid.h"

#include <QWidget>

namespace Ui {
class TriggerControls;
}

namespace qx {

class Actions;

class TriggerControls : public QWidget {
    Q_OBJECT

public:
    // `actions` is the hub the commands go to; null takes the application's.
    explicit TriggerControls(QWidget* parent = nullptr, Actions* actions = nullptr);
    ~TriggerControls() override;

public slots:
    void updateControls();
    void setPowerZoomSpin(int value);
    void setPowerZoomSlider(int value);
    void handleCameraInserted(CameraId cameraId);
    void handleCameraUpdated(CameraId cameraId);

private:
    Ui::TriggerControls* m_ui = nullptr;
    Actions* m_actions = nullptr;
};

}  // namespace qx
