// A Live View window: the live view of one camera, large, with its autofocus area. The user switches
// live view and its zoom, steps the focus, moves the focus area by dragging or double-clicking,
// autofocuses by double-clicking, focuses with the mouse wheel, and lays a reference image and a grid
// over the picture. Which camera and how it is drawn come from the window's option panel; commands go
// through the window's own command hub, whose primary camera is the one shown. GUI thread only.
#pragma once

#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_actions.h"
#include "app/gui/widget/widget_liveviewoptions.h"

#include "qx/core/string.h"

#include <QByteArray>
#include <QWidget>

namespace Ui {
class LiveviewWidget;
}

namespace qx {

struct gpuphoto_t;

// The statistics box: what the picture shows, the frame size and the frame rate.
QByteArray liveview_statistics_text(bool zoom, uint32_t width, uint32_t height, int32_t fps);
// The tool tips of the Enable and Zoom boxes: what they do while they can be used, otherwise why not
// (no camera chosen, the camera not connected, no live view or zoom on that camera, live view off).
QString liveview_enable_tip(bool hasCamera, bool connected, bool supported);
QString liveview_zoom_tip(bool hasCamera, bool connected, bool enabled, bool supported);

class LiveviewWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qx::NanoVGWidget::ContentProducer)

public:
    LiveviewWidget(int number, QWidget* parent = nullptr);
    ~LiveviewWidget() override;

    void draw(gpu_t* gpu, gpuview_t* view, UIState* ui) override;

    Actions* actions() { return &m_actions; }
    LiveviewOptionsWidget* optionsPanel() { return &m_options; }
    NanoVGWidget* drawingWidget() { return &m_nanovg; }

public slots:
    void handleOptionsUpdated();
    void handleCameraUpdated(CameraId cameraId);
    void handlePhotoLoaded(gpuphoto_t* photo);

private:
    void updateControls();
    // Replaces the overlay asset when the stored path changed; an emptied path releases it.
    void updateOverlay(gpu_t* gpu, const Options::Liveview& options);

    Ui::LiveviewWidget* ui = nullptr;
    NanoVGWidget m_nanovg;
    LiveviewOptionsWidget m_options;
    Actions m_actions;
    int64_t m_focusTime = 0;
    String m_overlayPath;
    gpuphoto_t* m_overlayPhoto = nullptr;
    gpu_t* m_overlayGPU = nullptr;  // the record whose tracker holds the overlay asset
};

}  // namespace qx
