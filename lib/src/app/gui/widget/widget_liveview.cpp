/*
 * Shows a camera's live view in a window with a toolbar for enabling, zooming and stepping the
 * focus, and turns mouse input on the picture into camera commands. The option panel picks the
 * camera; handleOptionsUpdated passes it to m_actions, whose primary camera the controls and draw
 * then go by. Toolbar states come from the camera's database record and are refreshed by
 * updateControls when that camera reports a change. Each draw reads the record again, places the
 * frame or a placeholder, lays the overlay, grid and AF area over it, and handles wheel, drag and
 * double click against the rectangles it has just computed.
 */
#include "app/gui/widget/widget_liveview.h"

#include "app/appcontext.h"
#include "app/gui/gpu/gpu_geometry.h"
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_texture.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gpu/gpu_vg.h"
#include "app/gui/gui_application.h"
#include "app/gui/widget/widget_viewframe.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_viewoptions.h"
#include "app/options.h"
#include "image/imageinfo.h"

#include "qx/camera/camera.h"
#include "qx/core/path.h"
#include "qx/core/time.h"
#include "qx/db/db.h"
#include "qx/db/schemacontext.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

namespace Ui {

// The toolbar and drawing frame of the window. The widgets belong to the form through Qt's parent
// links, so deleting this struct frees none of them.
class LiveviewWidget {
public:
    QToolButton* buttonOptions;
    QCheckBox* checkEnableLiveview;
    QCheckBox* checkEnableLiveviewZoom;
    QToolButton* focus[6];  // Far3, Far2, Far1, Near1, Near2, Near3
    QFrame* frameContent;

    void setupUi(QWidget* form, qx::NanoVGWidget* drawing)
    {
        auto tr = [](const char* text) { return QCoreApplication::translate("LiveviewWidget", text); };
        form->setObjectName("LiveviewWidget");
        form->resize(341, 134);
        form->setWindowTitle(tr("Live View"));
        QHBoxLayout* horizontalLayout = qx::make_view_toolbar(form);
        buttonOptions = qx::named<QToolButton>(form, "buttonOptions");
        buttonOptions->setToolTip(tr("Options"));
        checkEnableLiveview = qx::named<QCheckBox>(form, "checkEnableLiveview");
        checkEnableLiveview->setText(tr("Enable"));
        checkEnableLiveview->setToolTip(tr("Enable Camera Live View"));
        checkEnableLiveviewZoom = qx::named<QCheckBox>(form, "checkEnableLiveviewZoom");
        checkEnableLiveviewZoom->setText(tr("Zoom"));
        checkEnableLiveviewZoom->setToolTip(tr("Enable Live View Zoom"));
        horizontalLayout->addWidget(buttonOptions);
        horizontalLayout->addWidget(checkEnableLiveview);
        horizontalLayout->addWidget(checkEnableLiveviewZoom);
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        // Names, tips and the slot table in the LiveviewWidget constructor share the index order
        // of focus[], far to near; reorder one and a button moves the lens by the wrong step.
        static const char* const names[6] = {"buttonLiveviewFocusFar3",  "buttonLiveviewFocusFar2",
                                             "buttonLiveviewFocusFar1",  "buttonLiveviewFocusNear1",
                                             "buttonLiveviewFocusNear2", "buttonLiveviewFocusNear3"};
        const QString tips[6] = {tr("Move Focus Further Away (large amount)"),
                                 tr("Move Focus Further Away (medium amount)"),
                                 tr("Move Focus Further Away (small amount)"),
                                 tr("Move Focus Nearer (small amount)"),
                                 tr("Move Focus Nearer (medium amount)"),
                                 tr("Move Focus Nearer (large amount)")};
        for (int i = 0; i < 6; i++) {
            focus[i] = qx::named<QToolButton>(form, names[i]);
            focus[i]->setToolTip(tips[i]);
            horizontalLayout->addWidget(focus[i]);
        }
        frameContent = qx::make_view_content(form, drawing);
        qx::set_tab_chain({buttonOptions, checkEnableLiveview, checkEnableLiveviewZoom, focus[0], focus[1], focus[2],
                           focus[3], focus[4], focus[5]});
    }
};

}  // namespace Ui

namespace qx {

// Three lines, each ended by a newline: for an unzoomed 1024 x 680 frame at 30 fps, "FULL SENSOR",
// "1024 x 680 JPEG" and "30 fps".
QByteArray liveview_statistics_text(bool zoom, uint32_t width, uint32_t height, int32_t fps)
{
    return QString::asprintf("%s\n%d x %d JPEG\n%d fps\n", zoom ? "ZOOM REGION" : "FULL SENSOR", int(width),
                             int(height), int(fps))
        .toUtf8();
}

LiveviewWidget::LiveviewWidget(int number, QWidget* parent)
    : QWidget(parent), ui(new Ui::LiveviewWidget), m_options(number), m_actions(AppContext().grid())
{
    ui->setupUi(this, &m_nanovg);
    m_nanovg.setContentProducer(this);
    attach_option_panel(ui->buttonOptions, this, &m_options);

    connect(&m_options, &LiveviewOptionsWidget::optionsUpdated, this, &LiveviewWidget::handleOptionsUpdated);
    if (GUIApplication* app = panel_application()) {
        // Goes straight to the drawing surface: draw reads the options record each time, so a
        // repaint is enough to show a change made in another panel.
        connect(app, &GUIApplication::optionsChanged, &m_nanovg, &NanoVGWidget::requestUpdate);
        connect(app, &GUIApplication::cameraUpdated, this, &LiveviewWidget::handleCameraUpdated);
        connect(app, &GUIApplication::photoLoaded, this, &LiveviewWidget::handlePhotoLoaded);
    }
    // clicked fires for the user's clicks and not for setChecked, so updateControls can show the
    // camera's state without sending it back as a command.
    connect(ui->checkEnableLiveview, &QCheckBox::clicked, &m_actions, &Actions::cameraEnableLiveview);
    connect(ui->checkEnableLiveviewZoom, &QCheckBox::clicked, &m_actions, &Actions::cameraEnableLiveviewZoom);
    void (Actions::*const steps[6])() = {&Actions::cameraLiveviewFocusFar3,  &Actions::cameraLiveviewFocusFar2,
                                         &Actions::cameraLiveviewFocusFar1,  &Actions::cameraLiveviewFocusNear1,
                                         &Actions::cameraLiveviewFocusNear2, &Actions::cameraLiveviewFocusNear3};
    for (int i = 0; i < 6; i++)
        connect(ui->focus[i], &QToolButton::clicked, &m_actions, steps[i]);
    // The panel reported its camera while being built, before this connection existed.
    handleOptionsUpdated();
    updateControls();
}

LiveviewWidget::~LiveviewWidget()
{
    // The overlay asset belongs to the tracker of the GPU it was created on, so it is handed back
    // there.
    if (m_overlayPhoto && m_overlayGPU)
        gputracker_delete_asset(m_overlayGPU->tracker, m_overlayPhoto);
    // The panel lives in the drop-down's container, which Qt would delete with this window: it is a
    // member, so it leaves the container first.
    m_options.setParent(nullptr);
    delete ui;
}

void LiveviewWidget::handleOptionsUpdated()
{
    const CameraId camera = m_options.cameraId();
    // The panel emits optionsUpdated for other options too; the camera is selected and the toolbar
    // refreshed only when the choice really differs.
    if (camera != m_actions.primaryCameraId()) {
        m_actions.selectCamera(camera);
        updateControls();
    }
    m_nanovg.requestUpdate();
}

void LiveviewWidget::handleCameraUpdated(CameraId cameraId)
{
    // Updates arrive for other cameras as well and are dropped here; an invalid id never matches,
    // even while no camera is chosen.
    if (cameraId.isValid() && cameraId == m_actions.primaryCameraId()) {
        updateControls();
        m_nanovg.requestUpdate();
    }
}

void LiveviewWidget::handlePhotoLoaded(gpuphoto_t*)
{
    // The loaded photo is not compared with the overlay: while there is one, any finished load
    // causes a repaint, which picks the overlay up if its texture has arrived.
    if (m_overlayPhoto)
        m_nanovg.requestUpdate();
}

// Names the first condition that fails, in the order a user has to meet them: a camera without a
// connection reads as not connected, whether or not it supports live view.
QString liveview_enable_tip(bool hasCamera, bool connected, bool supported)
{
    auto tr = [](const char* text) { return QCoreApplication::translate("LiveviewWidget", text); };
    if (!hasCamera)
        return tr("Live view needs a camera: choose one for this window");
    if (!connected)
        return tr("Live view needs the camera connected");
    if (!supported)
        return tr("This camera has no live view");
    return tr("Enable Camera Live View");
}

// The first two conditions are shared with liveview_enable_tip. The true passed there is never
// looked at, since a missing camera or connection returns earlier.
QString liveview_zoom_tip(bool hasCamera, bool connected, bool enabled, bool supported)
{
    auto tr = [](const char* text) { return QCoreApplication::translate("LiveviewWidget", text); };
    if (!hasCamera || !connected)
        return liveview_enable_tip(hasCamera, connected, true);
    if (!enabled)
        return tr("Zoom needs live view enabled");
    if (!supported)
        return tr("This camera cannot zoom its live view");
    return tr("Enable Live View Zoom");
}

void LiveviewWidget::updateControls()
{
    const CameraId camera = m_actions.primaryCameraId();
    const CameraRecord row = camera.isValid() ? SchemaContext().getCamera(camera) : CameraRecord();
    const bool connected = CameraStatus_is_connected(row.status);
    const QSignalBlocker b1(ui->checkEnableLiveview), b2(ui->checkEnableLiveviewZoom);
    ui->checkEnableLiveview->setEnabled(connected && row.liveview_is_supported);
    // The record can still say enabled after the camera is gone, so the box shows checked only
    // while connected.
    ui->checkEnableLiveview->setChecked(connected && row.liveview_is_enabled);
    // Zoom can be switched only while live view runs, but the box keeps showing the recorded zoom
    // state when live view is off.
    ui->checkEnableLiveviewZoom->setEnabled(connected && row.liveview_is_enabled && row.liveview_is_zoom_supported);
    ui->checkEnableLiveviewZoom->setChecked(connected && row.liveview_is_zoom_enabled);
    // Taken from the record and not from the selected id, so a record without a valid id counts as
    // no camera in the tips.
    const bool hasCamera = row.id.isValid();
    ui->checkEnableLiveview->setToolTip(liveview_enable_tip(hasCamera, connected, row.liveview_is_supported));
    ui->checkEnableLiveviewZoom->setToolTip(
        liveview_zoom_tip(hasCamera, connected, row.liveview_is_enabled, row.liveview_is_zoom_supported));
}

// Keeps m_overlayPhoto in step with the chosen path. Called on each draw, it returns early while
// the path is unchanged, so the asset is created once per path and not once per frame.
void LiveviewWidget::updateOverlay(gpu_t* gpu, const Options::Liveview& options)
{
    // While the overlay is hidden a new path is not taken up; it loads on the first draw after the
    // overlay is shown again.
    if (!options.showOverlay || string_eq(&options.overlayImage, &m_overlayPath))
        return;
    m_overlayPath = options.overlayImage;
    // The old asset goes back to the GPU stored with it, before m_overlayGPU is set to the current
    // one.
    if (m_overlayPhoto && m_overlayGPU)
        gputracker_delete_asset(m_overlayGPU->tracker, m_overlayPhoto);
    m_overlayPhoto = nullptr;
    // An emptied path shows no overlay rather than the previous picture.
    if (string_is_empty(&m_overlayPath))
        return;
    m_overlayGPU = gpu;
    m_overlayPhoto = gputracker_create_asset(gpu->tracker);
    if (m_overlayPhoto) {
        path_t path;
        path_init(path);
        path_set(path, m_overlayPath);
        gpuphoto_set_path(*m_overlayPhoto, path);
        path_free(path);
    }
}

namespace {

Rect2 rect2_from(const rect_t& r)
{
    return Rect2(r.min.x, r.min.y, r.max.x, r.max.y);
}

// The overlay image fitted into the surface, its own orientation applying only when asked for.
void draw_overlay(NVGcontext* vg, gpuview_t* view, gpuphoto_t* overlay, const Rect2& surface,
                  const CameraMetadataRecord& metadata, const Options::Liveview& options)
{
    const PhotoRecord none;
    // The orientation is needed to pick a texture, but the image's own information only comes with
    // the loaded texture. So it is computed twice: first without the image, then with
    // texture->info for the actual placement.
    Orientation o = compute_display_orientation(nullptr, none, metadata, options.applyPhotoRotation,
                                                options.applyCameraRotation, options.applyMirror);
    gputexture_t* texture = gpuphoto_texture_for_rect(*overlay, surface, o);
    if (!texture || !gputexture_is_loaded(*texture))
        return;
    gpuview_use_texture(*view, texture);
    o = compute_display_orientation(&texture->info, none, metadata, options.applyPhotoRotation,
                                    options.applyCameraRotation, options.applyMirror);
    const Rect2 placed =
        Rect2(float(texture->info.width), float(texture->info.height)).orientedSize(o).fitInto(surface);
    // The option is a percentage: 40 is passed on as 0.4.
    gpunanovg_draw_texture(vg, *texture, Rect2(1.0f, 1.0f), placed, o, float(options.overlayTransparency) / 100.0f);
}

}  // namespace

// Works in passes that build on each other: L (the picture's rectangle) and o (its orientation)
// start from the sensor size and are replaced by the frame's once one is loaded. The grid, the AF
// area and the mouse handling after that use whichever pair is current, so they line up with what
// was drawn.
void LiveviewWidget::draw(gpu_t* gpu, gpuview_t* view, UIState* state)
{
    const Options* all = panel_options();
    const Options::Liveview* options = m_options.options();
    if (!gpu || !all || !options)
        return;
    NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
    const UIState& input = *state;
    SchemaContext context;
    // Done before the camera check, so a changed overlay path is taken up even in a window without
    // a camera.
    updateOverlay(gpu, *options);

    const CameraId camera = m_actions.primaryCameraId();
    if (!camera.isValid())
        return;
    const CameraRecord row = context.getCamera(camera);
    const CameraMetadataRecord metadata = context.findCameraMetadataByCameraId(camera);
    const bool lvOn = row.liveview_is_enabled;
    const bool zoom = row.liveview_is_zoom_enabled;

    // One focus step per frame, however far the wheel turned.
    if (lvOn && options->mouseWheelFocus && input.wheel != 0.0f) {
        // Turning the wheel up moves the focus away, turning it down brings it nearer, by the
        // smallest step.
        if (input.wheel > 0.0f)
            m_actions.cameraLiveviewFocusFar1();
        else
            m_actions.cameraLiveviewFocusNear1();
        m_focusTime = input.frame_ticks;
    }

    Db* db = AppContext().db();
    // The camera's latest photo supplies the photo record for the orientation of the live picture;
    // without one an empty record is used.
    const PhotoId last = db ? db->findLastPhotoIdByCameraId(camera) : PhotoId();
    const PhotoRecord photo = last.isValid() ? context.getPhoto(last) : PhotoRecord();
    const Rect2 surface(input.width, input.height);
    const Rect2 sensor(float(row.liveview_sensor_width), float(row.liveview_sensor_height));
    Orientation o = compute_display_orientation(nullptr, photo, metadata, options->applyPhotoRotation,
                                                options->applyCameraRotation, options->applyMirror);
    Rect2 L = sensor.orientedSize(o).fitInto(surface);
    const Rect2 af = rect2_from(row.liveview_af_region);

    bool showing = false;
    // Stays null until live view is on and at least one frame has been counted; a null here leads
    // to the placeholder branch.
    gpucamera_t* record = lvOn && row.liveview_num_frames > 0 ? gputracker_camera(gpu->tracker, camera.id) : nullptr;
    gputexture_t* frame = record ? gpucamera_liveview_texture(gpu->tracker, *record) : nullptr;
    if (frame && gputexture_is_loaded(*frame)) {
        gpuview_use_texture(*view, frame);
        const imageinfo_t& info = frame->info;
        o = compute_display_orientation(&info, photo, metadata, options->applyPhotoRotation,
                                         options->applyCameraRotation, options->applyMirror);
        L = Rect2(float(info.width), float(info.height)).orientedSize(o).fitInto(surface);
        showing = true;
        const Rect2 A = af.mapOriented(sensor, L, o);
        const bool zoomDrag = input.isDraggingFrom(UIButton_Left, A);
        // A zoomed frame shows only the AF region, so it gives no bearing for moving that region
        // over the sensor; during the drag a placeholder stands for the whole.
        if (zoom && zoomDrag) {
            gpunanovg_draw_placeholder(vg, L);
        } else {
            NVGpaint paint = gpunanovg_texture_paint(vg, *frame, Rect2(1.0f, 1.0f), L, o);
            // NanoVG multiplies an image paint by its inner colour: 150 gives 1.5 and brightens
            // the picture by half, while 100 leaves the paint alone. Alpha is not touched.
            if (options->brightnessBoost != 100) {
                const float boost = float(options->brightnessBoost) / 100.0f;
                paint.innerColor.r = paint.innerColor.g = paint.innerColor.b = boost;
            }
            nvgBeginPath(vg);
            gpunanovg_rect(vg, L);
            nvgFillPaint(vg, paint);
            nvgFill(vg);
        }
        // The overlay is composed for the full view, so it is left out over a zoomed frame. It
        // does show over the placeholder of a zoomed drag, which stands for the full view.
        if (!(zoom && !zoomDrag) && options->showOverlay && m_overlayPhoto)
            draw_overlay(vg, view, m_overlayPhoto, surface, metadata, *options);
        if (options->showStatistics) {
            const QByteArray text = liveview_statistics_text(zoom, info.width, info.height, gpucamera_liveview_fps(*record));
            draw_box_text(vg, *gpu, 14.0f, input.height - 14.0f, BoxCorner_BottomLeft, text.constData());
        }
    } else {
        gpunanovg_draw_placeholder(vg, L);
        if (options->showOverlay && m_overlayPhoto)
            draw_overlay(vg, view, m_overlayPhoto, surface, metadata, *options);
    }

    // The line colour comes from the preview options, the row and column counts from this window's
    // own.
    if (options->showGrid)
        gpunanovg_draw_grid(vg, colour_to_nvg(all->preview.gridColour), L, options->gridRows, options->gridColumns);

    // The AF area, also without live view.
    const Rect2 A = af.mapOriented(sensor, L, o);
    const bool dragging = lvOn && input.isDraggingFrom(UIButton_Left, A);
    // A itself stays put during a drag and only its drawing moves, so the pointer may leave A; the
    // drag keeps the area highlighted.
    const bool hot = A.contains(input.mouse) || dragging;
    // The translation and clip below must not reach the badge and corner text drawn later;
    // nvgRestore takes both back.
    nvgSave(vg);
    if (dragging) {
        const vec2_t offset = input.dragOffset(UIButton_Left);
        nvgTranslate(vg, offset.x, offset.y);
    }
    // Set after the translation, so the clip travels with the dragged area.
    gpunanovg_scissor(vg, A);
    if (hot) {
        nvgFontFaceId(vg, gpu->font_sans);
        nvgFontSize(vg, 12.0f);
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        const Rect2 b = gpunanovg_textbox_bounds(vg, vec2_t{0.0f, 0.0f}, 1000.0f, "AF AREA");
        nvgBeginPath(vg);
        // The bar is 8 higher than the text, which starts 4 below its top, leaving 4 above and
        // below.
        nvgRect(vg, A.left, A.top, A.width(), b.height() + 8.0f);
        nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
        nvgFill(vg);
        nvgFillColor(vg, nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f));
        nvgTextBox(vg, A.left + 4.0f, A.top + 4.0f, 1000.0f, "AF AREA", nullptr);
    }
    nvgBeginPath(vg);
    gpunanovg_rect(vg, A);
    nvgStrokeColor(vg, hot ? nvgRGBAf(1.0f, 0.0f, 0.0f, 1.0f) : nvgRGBAf(0.0f, 1.0f, 1.0f, 1.0f));
    nvgStrokeWidth(vg, 3.0f);
    nvgStroke(vg);
    nvgRestore(vg);

    // The camera is told once, on release, and not during the drag. The command takes a move in
    // sensor pixels: with an unrotated 6000 x 4000 sensor shown at 1200 x 800, a drag of 50 to the
    // right becomes 250.
    if (input.dragReleasedFrom(UIButton_Left, A)) {
        const vec2_t offset = surface_offset_to_sensor(input.dragOffset(UIButton_Left), sensor, L, o);
        m_actions.cameraLiveviewPosition(int(offset.x), int(offset.y));
    }

    if (lvOn && input.doubleClickedIn(UIButton_Left, L)) {
        const vec2_t p = input.double_click_pos[UIButton_Left];
        // An empty AF area has nothing to centre on the click, so no move is sent; the autofocus
        // below still runs.
        if (A.left != A.right && A.top != A.bottom) {
            vec2_t offset;
            if (zoom) {
                // Zoomed, L shows just the AF region, so the click is scaled by af and not by the
                // sensor. With a 600 x 400 region filling 1200 x 800, a click 100 right of the
                // middle lies 50 sensor pixels right of the region's centre.
                const vec2_t q{p.x - (L.left + L.right) / 2.0f, p.y - (L.top + L.bottom) / 2.0f};
                const vec2_t inSensor = surface_offset_to_sensor(q, af, L, o);
                const vec2_t target{(af.left + af.right) / 2.0f + inSensor.x, (af.top + af.bottom) / 2.0f + inSensor.y};
                offset = af.centreOffsetTo(target, sensor);
            } else {
                // Unzoomed, the move is worked out on the surface between A and the click, then
                // converted to sensor pixels.
                offset = surface_offset_to_sensor(A.centreOffsetTo(p, L), sensor, L, o);
            }
            // The casts cut toward zero, so a move of less than one sensor pixel both ways, such
            // as 0.6 and -0.9, sends nothing.
            if (int(offset.x) != 0 || int(offset.y) != 0)
                m_actions.cameraLiveviewPosition(int(offset.x), int(offset.y));
        }
        // Comes after the position command, so the move is requested before the focusing.
        if (row.autofocus_is_supported) {
            m_actions.cameraAutofocus();
            m_focusTime = input.frame_ticks;
        }
    }

    if (options->showIndicator) {
        // The first match wins: recording video, then a frame on screen, then live view on without
        // a frame yet, then off.
        const int badge = row.video_is_enabled ? 0 : showing ? 2 : lvOn ? 1 : 3;
        gpunanovg_draw_status_badge(vg, 14.0f, 14.0f, *gpu, input, string_cstr(&metadata.name), badge);
    }

    String corner;
    if (m_focusTime != 0) {
        corner = String("FOCUS");
        // The mark lasts a quarter of a second from the last focus command and takes the place of
        // the recording time meanwhile. Zero means no mark; the draw that resets it still shows
        // the word.
        if (input.frame_ticks - m_focusTime > time_frequency() / 4)
            m_focusTime = 0;
    } else if (row.video_is_enabled) {
        time_format_hms(row.video_elapsed_ms, TIMEUNIT_Milliseconds, &corner);
    }
    draw_box_text(vg, *gpu, input.width - 14.0f, 14.0f, BoxCorner_TopRight, string_cstr(&corner));
}

}  // namespace qx
