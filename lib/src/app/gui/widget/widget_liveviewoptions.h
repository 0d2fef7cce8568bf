// The option panel of one Live View window: which camera the window shows (the application's active
// camera, or one fixed camera) and how it draws it: focus by mouse wheel, indicator, statistics,
// rotation and mirroring, brightness boost, an overlay image with its transparency and a grid.
// Everything lives in the window's own element of the options' live-view array, so the four windows
// are set independently. Changes are written at once and only the window is told. GUI thread only.
#pragma once

#include "app/gui/model/model_camerafilter.h"
#include "app/options.h"
#include "qx/db/recordid.h"

#include <QWidget>

namespace Ui {
class LiveviewOptionsWidget;
}

namespace qx {

class LiveviewOptionsWidget : public QWidget {
    Q_OBJECT

public:
    // windowNumber 0 to 3: the index of the window's element in the options' live-view array.
    explicit LiveviewOptionsWidget(int32_t windowNumber, QWidget* parent = nullptr);
    ~LiveviewOptionsWidget() override;

    // The camera the window is to show: the application's primary camera while "Active Camera" is
    // checked, else the chosen row's camera (-1 without a current row).
    CameraId cameraId() const;
    // The window's element of the live-view options; null before the controller exists.
    Options::Liveview* options() const;

signals:
    void optionsUpdated();

public slots:
    // Writes the controls into the window's element and settles the camera; also runs on every change
    // of the application's camera selection.
    void updateOptions();
    // Loads the controls from the window's element and selects the camera's row.
    void handleOptionsChanged();
    // Lets the user pick the overlay image file.
    void selectOverlayImage();

private:
    void selectCameraRow(CameraId camera);

    Ui::LiveviewOptionsWidget* m_ui = nullptr;
    int32_t m_windowNumber;
    FilteredCameraModel m_cameraModel;
};

}  // namespace qx
