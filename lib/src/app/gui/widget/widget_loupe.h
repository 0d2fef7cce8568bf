// A Loupe window: magnifies part of the photo the Preview shows, at 20 to 400 percent of the photo's
// full resolution. Each of the two keeps its zoom, centre and display switches in its own entry of the
// options. It pans by dragging, zooms with the slider, its buttons, the mouse wheel or a right-button
// drag, and shows 100 percent while the middle button is clicked. The Preview reads the region it
// shows and may move its centre. GUI thread only.
#pragma once

#include "app/gui/gpu/gpu_geometry.h"
#include "app/gui/gpu/gpu_widget.h"
#include "qx/db/recordid.h"

#include <QByteArray>
#include <QWidget>

class QCheckBox;

namespace Ui {
class LoupeWidget;
}

namespace qx {

struct gpuphoto_t;

// The zoom arithmetic of the Loupe, before the slider's range applies: the next step up (multiples of
// 25 from 100, of 10 below) and down (the multiple below; 125 to 100, 95 to 90).
int loupe_zoom_increment(int zoom);
int loupe_zoom_decrement(int zoom);
// The zoom of one frame: 100 when the middle button went down, scaled by a right-button drag and by
// the wheel, clamped to 20..400.
int loupe_frame_zoom(int zoom, const UIState& ui);
// The region (fractions of the oriented photo) that a surface shows of a W x H photo at the scale, the
// centre first clamped so that the region stays inside the photo, or the photo inside the region when
// it fits whole.
Rect2 loupe_region(vec2_t& centre, float surfaceWidth, float surfaceHeight, float width, float height, float scale);

// The info box text: zoom, the centre in photo pixels, the photo's oriented size and its format.
QByteArray loupe_info_text(int zoom, vec2_t centre, float width, float height, ImageFormat format);

class LoupeWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qx::NanoVGWidget::ContentProducer)

public:
    LoupeWidget(int number, QWidget* parent = nullptr);
    ~LoupeWidget() override;

    void draw(gpu_t* gpu, gpuview_t* view, UIState* ui) override;

    PhotoId photoId() const { return m_photoId; }
    // The region shown, in fractions of the photo; empty until a frame drew a loaded photo.
    const Rect2& region() const { return m_region; }
    // The centre of the region; the Preview moves it while the user drags the region there, and the
    // next frame takes it.
    vec2_t centre() const { return m_centre; }
    void setCentre(vec2_t centre) { m_centre = centre; }
    NanoVGWidget* drawingWidget() { return &m_nanovg; }

signals:
    void regionChanged();

public slots:
    void viewPhoto(PhotoId photoId);
    void handleIncr();
    void handleDecr();
    void handleSlider();
    void handleOptionsUpdated();
    void handleCameraMetadataUpdated(CameraMetadataId metadataId);
    void handlePhotoUpdated(PhotoId photoId);
    void handlePhotoDeleted(PhotoId photoId);
    void handlePhotoLoaded(gpuphoto_t* gp);

protected:
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;

private:
    void updateTickConnection();
    // A GUI tick draws only while the last frame's clipping highlight pulses.
    void handleTick();
    void forgetPhoto();

    Ui::LoupeWidget* ui = nullptr;
    NanoVGWidget m_nanovg;
    int m_number;
    PhotoId m_photoId;
    vec2_t m_centre{0.5f, 0.5f};
    Rect2 m_region;
    QCheckBox* m_photoNameBox = nullptr;
    QCheckBox* m_infoBox = nullptr;
    bool m_tickConnected = false;
    bool m_framePulses = false;
};

}  // namespace qx
