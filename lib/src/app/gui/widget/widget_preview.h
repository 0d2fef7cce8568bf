// The Preview window: the viewed photo shown large with clipping highlights, grid lines, histogram,
// an information box with a clickable star rating and the barcode found in it; once the review time
// after the photo arrived has passed, the live view of the camera that took it returns over it.
#pragma once

#include "app/gui/gpu/gpu_geometry.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/widget/widget_previewlvoptions.h"
#include "app/gui/widget/widget_previewoptions.h"
#include "qx/db/recordid.h"

#include <QWidget>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace Ui {
class PreviewWidget;
}

namespace qx {
class Actions;
class PhotoMenu;
class UIState;
struct CameraMetadataRecord;
struct CameraRecord;
struct PhotoRecord;
struct gpuphoto_t;
}  // namespace qx

// The live-view badge: its text and its state (0 red while the camera records, 1 yellow during the
// review period, 2 green).
int preview_liveview_badge(bool recording, int64_t elapsedSeconds, int32_t reviewTime, char* text, size_t size);

namespace qx {

// The histogram box, 128 x 50, 14 pixels inside the top right corner of the photo's drawn rectangle
// (or of the content rectangle when no photo is drawn).
Rect2 preview_histogram_box(const Rect2& area);

// One frame of Loupe n's frame on the photo (region in photo fractions, photo rectangle on the
// surface): a left press inside it starts dragging that Loupe when none is dragged, and while it is
// dragged the centre follows the mouse in photo fractions. Returns whether its label shows (the
// mouse is over the frame or the frame is dragged).
bool preview_loupe_drag(int n, const Rect2& region, const Rect2& photoRect, const UIState& ui, int& dragLoupe,
                        vec2_t& dragCentre);

// What one frame's mouse asks of the camera shown in the live-view overlay, in the order to send:
// select the camera, then up to two moves of the AF area in sensor pixels (a drag that ended on the
// AF area, a double click elsewhere in the live view), then an autofocus. af and liveview are the
// AF and live-view rectangles on the surface.
struct PreviewLiveviewCommands {
    bool selectCamera = false;
    int moves = 0;
    struct {
        int x, y;
    } move[2] = {};
    bool autofocus = false;
};
PreviewLiveviewCommands preview_liveview_commands(const UIState& ui, const Rect2& af, const Rect2& liveview,
                                                  const Rect2& sensor, Orientation orientation, bool zoom,
                                                  bool autofocusSupported, bool loupeDragged);

class PreviewWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qx::NanoVGWidget::ContentProducer)

public:
    explicit PreviewWidget(QWidget* parent = nullptr);
    ~PreviewWidget() override;

    void viewPhoto(PhotoId photoId);
    void draw(gpu_t* gpu, gpuview_t* view, UIState* ui) override;

    PhotoId photoId() const { return m_photoId; }
    bool isTickConnected() const { return m_tickConnected; }
    // Whether a GUI tick now would draw a frame: the last frame showed something that moves since (the
    // clipping highlight on a photo that clips, a live view, its badge's light, a review countdown).
    bool tickWantsFrame();
    NanoVGWidget* nanovg() { return &m_nanovg; }
    Actions* actions() { return m_actions.get(); }
    // The view option panels in the two drop-downs.
    PreviewOptionsWidget* optionsWidget() { return &m_optionsWidget; }
    PreviewLVOptionsWidget* liveviewOptionsWidget() { return &m_liveviewOptionsWidget; }

    // Where the review period's start comes from (the monotonic tick counter unless a test sets
    // another; null restores it).
    typedef int64_t (*Clock)();
    static void setClock(Clock clock);

public slots:
    void populateOptions();
    void handleOptionsUpdated();
    void handleCameraUpdated(CameraId cameraId);
    void handleCameraMetadataUpdated(CameraMetadataId metadataId);
    void handlePhotoSaved(PhotoId photoId);
    void handlePhotoUpdated(PhotoId photoId);
    void handlePhotoDeleted(PhotoId photoId);
    void handlePhotoLoaded(qx::gpuphoto_t* photo);
    void scanBarcode();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void updateTickConnection();
    void handleTick();
    bool drawLiveview(gpu_t* gpu, gpuview_t* view, UIState* ui, const PhotoRecord& photo, const CameraRecord& camera,
                      const CameraMetadataRecord& metadata, const Rect2& photoRect, bool inReview);
    void drawLoupeRegions(gpu_t* gpu, UIState* ui, const Rect2& photoRect);

    Ui::PreviewWidget* ui = nullptr;
    NanoVGWidget m_nanovg;
    PreviewOptionsWidget m_optionsWidget;
    PreviewLVOptionsWidget m_liveviewOptionsWidget;
    PhotoId m_photoId;
    std::unique_ptr<Actions> m_actions;  // absent in a process without a grid
    PhotoMenu* m_photoMenu = nullptr;
    bool m_tickConnected = false;
    QMetaObject::Connection m_tickConnection;
    int64_t m_reviewTimestamp = 0;
    // What moves in the last frame drawn: a pulse, the camera whose live view it showed or waited for
    // (0: none), and when the review countdown it showed reaches its next second (0: none).
    bool m_framePulses = false;
    int64_t m_frameLiveview = 0;
    int64_t m_frameChangeAt = 0;
    int m_dragLoupe = -1;
    vec2_t m_dragCentre{};
};

}  // namespace qx
