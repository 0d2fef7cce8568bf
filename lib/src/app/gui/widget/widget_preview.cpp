/*
 * Draws the photo being viewed and, over it, its barcode frame, Loupe regions, the camera's live
 * view, grid, histogram, info panel and badge, and turns mouse input on them into camera, rating
 * and menu actions. viewPhoto and the application's signals set or clear m_photoId and request a
 * frame; draw then reads the records afresh. It leaves notes on what may change by itself, and
 * handleTick consults them to decide whether another frame is due. A newly viewed photo stays
 * uncovered by live view until its review time has run out.
 */
#include "app/gui/widget/widget_preview.h"

#include "app/appcontext.h"
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_texture.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gpu/gpu_uistate.h"
#include "app/gui/gpu/gpu_vg.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/model/model_photomenu.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_filmstrip.h"
#include "app/gui/widget/widget_loupe.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_viewoptions.h"
#include "app/options.h"
#include "barcode/barcode_client.h"
#include "grid/grid.h"
#include "grid/gridliveview.h"
#include "image/image.h"
#include "qx/core/log.h"
#include "qx/core/time.h"
#include "qx/db/schemacontext.h"

#include <QFrame>
#include <QHBoxLayout>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>
#include <cstdio>

// Writes the badge text and returns its state: 0 while recording, which takes precedence over
// review, 1 in review, 2 for plain live view. With a review time of 3, one elapsed second gives
// LIVEVIEW: REVIEW 2 and state 1; at three seconds the count is over and state 2 is returned.
int preview_liveview_badge(bool recording, int64_t elapsedSeconds, int32_t reviewTime, char* text, size_t size)
{
    if (recording) {
        snprintf(text, size, "LIVEVIEW");
        return 0;
    }
    if (elapsedSeconds < reviewTime) {
        snprintf(text, size, "LIVEVIEW: REVIEW %d", int(reviewTime - elapsedSeconds));
        return 1;
    }
    snprintf(text, size, "LIVEVIEW");
    return 2;
}

namespace Ui {

// Holds plain pointers that are unset until setupUi has run. The widgets themselves belong to the
// form through Qt's parent ownership, so deleting this object frees none of them.
class PreviewWidget {
public:
    QVBoxLayout* verticalLayout;
    QHBoxLayout* horizontalLayout;
    QToolButton* buttonOptions;
    QToolButton* buttonInfo;
    QToolButton* buttonHighlights;
    QToolButton* buttonGrid;
    QToolButton* buttonHistogram;
    QToolButton* buttonLiveview;
    QToolButton* buttonScanBarcode;
    QFrame* frameContent;

    void setupUi(QWidget* form)
    {
        form->setObjectName("PreviewWidget");
        form->resize(215, 114);
        verticalLayout = new QVBoxLayout(form);
        verticalLayout->setObjectName("verticalLayout");
        verticalLayout->setSpacing(0);
        verticalLayout->setContentsMargins(0, 0, 0, 0);
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName("horizontalLayout");
        horizontalLayout->setSpacing(6);
        horizontalLayout->setContentsMargins(6, 6, 6, 6);
        // The order of these calls is the order of the buttons in the row. The checkable ones
        // mirror a preview option; the others open a panel or start a scan.
        buttonOptions = tool(form, "buttonOptions", false);
        buttonInfo = tool(form, "buttonInfo", true);
        buttonHighlights = tool(form, "buttonHighlights", true);
        buttonGrid = tool(form, "buttonGrid", true);
        buttonHistogram = tool(form, "buttonHistogram", true);
        buttonLiveview = tool(form, "buttonLiveview", false);
        buttonScanBarcode = tool(form, "buttonScanBarcode", false);
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        verticalLayout->addLayout(horizontalLayout);
        frameContent = qx::named<QFrame>(form, "frameContent");
        frameContent->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
        frameContent->setLineWidth(0);
        verticalLayout->addWidget(frameContent);
        qx::set_tab_chain(
            {buttonOptions, buttonInfo, buttonHighlights, buttonGrid, buttonHistogram, buttonLiveview, buttonScanBarcode});

        auto tr = [](const char* text) { return QCoreApplication::translate("PreviewWidget", text); };
        form->setWindowTitle(tr("Form"));
        buttonOptions->setToolTip(tr("Options"));
        buttonInfo->setToolTip(tr("Show Photo Information"));
        buttonHighlights->setToolTip(tr("Show Colour Clipping Highlights"));
        buttonGrid->setToolTip(tr("Show Grid Lines"));
        buttonHistogram->setToolTip(tr("Show Photo Histogram"));
        buttonLiveview->setToolTip(tr("Live View Overlay Options"));
        buttonScanBarcode->setToolTip(tr("Scan Image for Barcode"));
    }

private:
    QToolButton* tool(QWidget* form, const char* name, bool checkable)
    {
        QToolButton* button = qx::named<QToolButton>(form, name);
        button->setCheckable(checkable);
        horizontalLayout->addWidget(button);
        return button;
    }
};

}  // namespace Ui

namespace qx {

namespace {

PreviewWidget::Clock s_clock = nullptr;

// draw subtracts this value from the frame's own timestamp, so a replacement clock has to count in
// the same ticks.
int64_t review_clock()
{
    return s_clock ? s_clock() : time_ticks();
}

const Options::Preview* preview_options()
{
    const Options* options = panel_options();
    return options ? &options->preview : nullptr;
}

// Text on a dark strip at the top of a rectangle, optionally clipped to it.
void draw_label(NVGcontext* vg, const gpu_t* gpu, const Rect2& r, const char* text, NVGcolor colour, bool clip)
{
    nvgSave(vg);
    nvgFontFaceId(vg, gpu->font_sans);
    nvgFontSize(vg, 12.0f);
    nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
    // Measured at the origin because just the height is used: the strip is 8 higher than the text,
    // 4 above and 4 below, so text 15 high gets a strip of 23.
    const Rect2 bounds = gpunanovg_textbox_bounds(vg, vec2_t{0.0f, 0.0f}, 1000.0f, text);
    if (clip)
        gpunanovg_scissor(vg, r);
    nvgBeginPath(vg);
    nvgRect(vg, r.left, r.top, r.width(), bounds.height() + 8.0f);
    nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
    nvgFill(vg);
    nvgFillColor(vg, colour);
    nvgTextBox(vg, r.left + 4.0f, r.top + 4.0f, 1000.0f, text, nullptr);
    nvgRestore(vg);
}

const Rect2 k_unit(0.0f, 0.0f, 1.0f, 1.0f);

}  // namespace

void PreviewWidget::setClock(Clock clock)
{
    s_clock = clock;
}

// Wires the toolbar, drawing surface and option panels together. Without a grid there are no
// actions, and then no photo menu either; later code tests both pointers before use.
PreviewWidget::PreviewWidget(QWidget* parent) : QWidget(parent)
{
    if (grid_t* grid = panel_grid())
        m_actions = std::make_unique<Actions>(*grid);
    ui = new Ui::PreviewWidget();
    ui->setupUi(this);
    auto* box = new QVBoxLayout(ui->frameContent);
    box->setSpacing(0);
    box->setContentsMargins(0, 0, 0, 0);
    // Where drawing is not supported the surface stays out of the layout, yet it exists as a
    // member, so the connections and update requests need no special case.
    if (drawing_supported())
        box->addWidget(&m_nanovg);
    m_nanovg.setContentProducer(this);
    connect(&m_nanovg, &NanoVGWidget::sightChanged, this, &PreviewWidget::updateTickConnection);
    attach_option_panel(ui->buttonOptions, this, &m_optionsWidget);
    attach_option_panel(ui->buttonLiveview, this, &m_liveviewOptionsWidget);
    connect(&m_optionsWidget, &PreviewOptionsWidget::optionsUpdated, &m_nanovg, &NanoVGWidget::requestUpdate);
    connect(&m_liveviewOptionsWidget, &PreviewLVOptionsWidget::optionsUpdated, &m_nanovg,
            &NanoVGWidget::requestUpdate);

    if (GUIApplication* app = panel_application()) {
        connect(app, &GUIApplication::cameraUpdated, this, &PreviewWidget::handleCameraUpdated);
        connect(app, &GUIApplication::cameraMetadataUpdated, this, &PreviewWidget::handleCameraMetadataUpdated);
        connect(app, &GUIApplication::photoSaved, this, &PreviewWidget::handlePhotoSaved);
        connect(app, &GUIApplication::photoDeleted, this, &PreviewWidget::handlePhotoDeleted);
        connect(app, &GUIApplication::photoUpdated, this, &PreviewWidget::handlePhotoUpdated);
        connect(app, &GUIApplication::photoLoaded, this, &PreviewWidget::handlePhotoLoaded);
        // A frame drawn on a row signal may have read the photo before the change was committed.
        connect(app, &GUIApplication::catalogueChanged, &m_nanovg, &NanoVGWidget::requestUpdate);
        connect(app, &GUIApplication::loupeUpdated, &m_nanovg, &NanoVGWidget::requestUpdate);
    }
    for (QToolButton* button : {ui->buttonInfo, ui->buttonGrid, ui->buttonHistogram, ui->buttonHighlights})
        connect(button, &QToolButton::clicked, this, &PreviewWidget::handleOptionsUpdated);
    connect(ui->buttonScanBarcode, &QToolButton::clicked, this, &PreviewWidget::scanBarcode);
    if (m_actions)
        m_photoMenu = new PhotoMenu(m_actions.get(), this);
    populateOptions();
}

PreviewWidget::~PreviewWidget()
{
    // Frees the pointer holder alone. The surface and option panels held as members are destroyed
    // before the QWidget base deletes its children, and a destroyed widget leaves its parent, so
    // none is deleted twice.
    delete ui;
}

void PreviewWidget::populateOptions()
{
    const Options::Preview* o = preview_options();
    if (!o)
        return;
    // setChecked emits toggled; it is blocked here so that loading the options does not look like
    // a user's change to a listener.
    const QSignalBlocker b1(ui->buttonInfo), b2(ui->buttonGrid), b3(ui->buttonHistogram), b4(ui->buttonHighlights);
    ui->buttonInfo->setChecked(o->showInfo);
    ui->buttonGrid->setChecked(o->showGrid);
    ui->buttonHistogram->setChecked(o->showHistogram);
    ui->buttonHighlights->setChecked(o->showHighlights);
}

// Copies the four buttons at once, whichever was clicked. The redraw matters beyond the picture:
// draw calls updateTickConnection, which picks up a changed highlights option.
void PreviewWidget::handleOptionsUpdated()
{
    if (Options* options = panel_options()) {
        options->preview.showInfo = ui->buttonInfo->isChecked();
        options->preview.showGrid = ui->buttonGrid->isChecked();
        options->preview.showHistogram = ui->buttonHistogram->isChecked();
        options->preview.showHighlights = ui->buttonHighlights->isChecked();
    }
    m_nanovg.requestUpdate();
    if (GUIApplication* app = panel_application())
        emit app->optionsChanged();
}

void PreviewWidget::handleCameraUpdated(CameraId cameraId)
{
    // The live view shown belongs to the camera that took the viewed photo; updates of other
    // cameras need no frame.
    const Options::Preview* o = preview_options();
    if (o && o->showLiveview && m_photoId.isValid() && cameraId == SchemaContext().findCameraIdByPhotoId(m_photoId))
        m_nanovg.requestUpdate();
}

void PreviewWidget::handleCameraMetadataUpdated(CameraMetadataId metadataId)
{
    if (m_photoId.isValid() && metadataId == SchemaContext().findCameraMetadataIdByPhotoId(m_photoId))
        m_nanovg.requestUpdate();
}

void PreviewWidget::handlePhotoSaved(PhotoId photoId)
{
    const Options::Preview* o = preview_options();
    if (o && o->autoViewPhoto)
        viewPhoto(photoId);
}

void PreviewWidget::handlePhotoUpdated(PhotoId photoId)
{
    if (photoId != m_photoId || !photoId.isValid())
        return;
    // The row can still be read after such an update, but its photo counts as gone: clearing the
    // id makes the next frame draw the empty surface.
    const PhotoRecord row = SchemaContext().getPhoto(photoId);
    if (row.location == PHOTOLOCATION_Orphaned || row.location == PHOTOLOCATION_Deleted)
        m_photoId = PhotoId();
    m_nanovg.requestUpdate();
}

void PreviewWidget::handlePhotoDeleted(PhotoId photoId)
{
    if (photoId == m_photoId && photoId.isValid()) {
        m_photoId = PhotoId();
        m_nanovg.requestUpdate();
    }
}

void PreviewWidget::handlePhotoLoaded(gpuphoto_t*)
{
    if (m_photoId.isValid())
        m_nanovg.requestUpdate();
}

// Makes a photo current here, in the filmstrip and in both Loupes. The review time starts again
// even if the photo was already shown.
void PreviewWidget::viewPhoto(PhotoId photoId)
{
    m_photoId = photoId;
    if (GUIApplication* app = panel_application())
        if (MainWindow* window = app->window()) {
            if (auto* filmstrip = qobject_cast<FilmstripWidget*>(window->filmstripWidget()))
                filmstrip->viewPhoto(photoId);
            for (int index = 0; index < 2; ++index)
                if (auto* loupe = qobject_cast<LoupeWidget*>(window->loupeWidget(index)))
                    loupe->viewPhoto(photoId);
        }
    m_reviewTimestamp = review_clock();
    m_nanovg.requestUpdate();
}

// Tries the live view frame first if live view is shown and running, and falls back to the stored
// photo when no frame can be decoded or scanImage returns false.
void PreviewWidget::scanBarcode()
{
    if (!m_photoId.isValid() || !gblCtx)
        return;
    AppContext ctx;
    const Options::Preview* o = preview_options();
    if (o && o->showLiveview) {
        const CameraRecord camera = SchemaContext().findCameraByPhotoId(m_photoId);
        if (camera.id.isValid() && camera.liveview_is_enabled && camera.liveview_num_frames > 0) {
            Version version;
            const decodedimage_t* frame = grid_decode_liveview_frame(ctx.grid(), camera.id, &version);
            if (frame && ctx.barcode().scanImage(frame, camera.id.id))
                return;
        }
    }
    ctx.barcode().scanPhoto(m_photoId.id);
}

void PreviewWidget::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    updateTickConnection();
}

void PreviewWidget::updateTickConnection()
{
    const Options::Preview* o = preview_options();
    // In sight, not merely visible: a tab behind another is visible to Qt.
    const bool wanted = o && o->showHighlights && widget_in_sight(this);
    // draw calls this as well, frame after frame; remembering the state keeps one connection
    // instead of adding another each time.
    if (wanted == m_tickConnected)
        return;
    m_tickConnected = wanted;
    GUIApplication* app = panel_application();
    if (wanted && app)
        m_tickConnection = connect(app, &GUIApplication::tick, this, &PreviewWidget::handleTick);
    else
        disconnect(m_tickConnection);
}

// Decides from the notes of the last draw: a pulsing element whose next step is due, a review
// second that has ended (0 means none is scheduled), or a newer live view picture.
bool PreviewWidget::tickWantsFrame()
{
    if (m_framePulses && m_nanovg.pulseFrameDue())
        return true;
    if (m_frameChangeAt != 0 && time_ticks() >= m_frameChangeAt)
        return true;
    GUIApplication* app = panel_application();
    if (m_frameLiveview == 0 || !app)
        return false;
    gputracker_t& tracker = app->gpu()->tracker;
    const gpucamera_t* record = gputracker_camera(tracker, m_frameLiveview);
    return record && gpucamera_liveview_is_new(tracker, *record);
}

void PreviewWidget::handleTick()
{
    // A frame of the whole surface costs a good part of a core on a software renderer: a still photo
    // is not drawn again every tick.
    if (tickWantsFrame())
        m_nanovg.requestUpdate();
}

// 128 wide and 50 high, 14 in from the top right corner: an area from x = 0 to 800 with top 0
// gives 658 to 786 across and 14 to 64 down.
Rect2 preview_histogram_box(const Rect2& area)
{
    return Rect2(area.right - 142.0f, area.top + 14.0f, area.right - 14.0f, area.top + 64.0f);
}

// Starts or continues the drag of Loupe n and returns whether its frame gets a label. The region
// and dragCentre are fractions of the photo, while the mouse works in surface pixels. dragLoupe is
// -1 when idle; a Loupe takes it only then, so where two regions overlap the one tested first
// keeps the drag.
bool preview_loupe_drag(int n, const Rect2& region, const Rect2& photoRect, const UIState& ui, int& dragLoupe,
                        vec2_t& dragCentre)
{
    const bool hover = region.mapOriented(k_unit, photoRect, ORIENTATION_None).contains(ui.mouse);
    if (dragLoupe == -1 && ui.wentDown(UIButton_Left) && hover) {
        dragLoupe = n;
        // Starting from the region's middle rather than the mouse position keeps the region from
        // jumping when pressed.
        dragCentre = vec2_t{(region.left + region.right) * 0.5f, (region.top + region.bottom) * 0.5f};
    }
    if (dragLoupe == n) {
        // Runs in the starting frame too. Movement becomes a fraction of the photo: 40 pixels on a
        // photo 800 wide add 0.05. The photo rectangle must not be empty, which drawLoupeRegions
        // checks beforehand.
        dragCentre.x += ui.mouse_delta.x / photoRect.width();
        dragCentre.y += ui.mouse_delta.y / photoRect.height();
    }
    return hover || dragLoupe == n;
}

// The regions the two Loupes magnify, as cyan frames on the photo; pressing inside one and dragging
// moves that Loupe's centre, which then computes its new region on its own next frame.
void PreviewWidget::drawLoupeRegions(gpu_t* gpu, UIState* uistate, const Rect2& photoRect)
{
    GUIApplication* app = panel_application();
    MainWindow* window = app ? app->window() : nullptr;
    if (!window || photoRect.width() <= 0.0f || photoRect.height() <= 0.0f)
        return;
    NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
    for (int n = 1; n <= 2; ++n) {
        auto* loupe = qobject_cast<LoupeWidget*>(window->loupeWidget(n - 1));
        if (!loupe || !loupe->isVisible())
            continue;
        const Rect2& region = loupe->region();
        if (region.left == region.right || region.top == region.bottom)
            continue;
        const Rect2 r = region.mapOriented(k_unit, photoRect, ORIENTATION_None);
        const bool labelled = preview_loupe_drag(n, region, photoRect, *uistate, m_dragLoupe, m_dragCentre);
        if (m_dragLoupe == n) {
            loupe->setCentre(m_dragCentre);
            loupe->drawingWidget()->requestUpdate();
        }
        if (labelled) {
            char text[16];
            std::snprintf(text, sizeof(text), "LOUPE %d", n);
            draw_label(vg, gpu, r, text, nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f), true);
        }
        stroke_rect(vg, r, nvgRGBAf(0.0f, 1.0f, 1.0f, 1.0f), 2.0f);
    }
}

// Paints one frame from back to front and handles the mouse along the way. photoRect is worked out
// early because the barcode, Loupes, live view, grid, histogram and info panel are placed from it;
// the grid, histogram and info panel use the content area instead while no photo texture has been
// drawn.
void PreviewWidget::draw(gpu_t* gpu, gpuview_t* view, UIState* uistate)
{
    if (!gpu || !view || !uistate)
        return;
    updateTickConnection();
    // The notes for tickWantsFrame are collected anew, so something no longer drawn stops asking
    // for frames.
    m_framePulses = false;
    m_frameLiveview = 0;
    m_frameChangeAt = 0;
    NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
    const Options::Preview* o = preview_options();
    const Options::Preview defaults{};
    if (!o)
        o = &defaults;
    const Rect2 surface(uistate->width, uistate->height);
    const Rect2 content = surface.inset(-5.0f, -5.0f);
    const NVGcolor gridColour = colour_to_nvg(o->gridColour);

    // A frame is never older than the photo it shows; a clock that says otherwise counts as no time.
    qx_ASSERT(uistate->timestamp() >= m_reviewTimestamp);
    const int64_t ticks = std::max<int64_t>(uistate->timestamp() - m_reviewTimestamp, 0);
    // Whole seconds, rounded down: 2500 ticks at 1000 per second are 2, which is still within a
    // review time of 3.
    const int64_t elapsed = ticks / std::max<int64_t>(time_frequency(), 1);
    const bool inReview = elapsed < o->photoReviewTime;

    // Without a photo there is just the optional grid; returning here also means no info panel,
    // badge or menu.
    if (!m_photoId.isValid()) {
        if (o->showGrid)
            gpunanovg_draw_grid(vg, gridColour, content, o->gridRows, o->gridColumns);
        return;
    }

    SchemaContext context;
    const PhotoRecord photo = context.getPhoto(m_photoId);
    const CameraRecord camera = context.findCameraByPhotoId(m_photoId);
    const CameraMetadataRecord metadata = context.findCameraMetadataByCameraId(camera.id);
    gpuphoto_t* gpuPhoto = gputracker_photo(gpu->tracker, m_photoId);

    bool drawn = false;
    bool showingLiveview = false;
    Rect2 photoRect;
    if (gpuPhoto) {
        // A first estimate from the stored record, needed to ask for a texture that suits the size
        // on screen. If that texture is not loaded, photoRect keeps this estimate and the live
        // view is still placed by it.
        Orientation orientation = compute_display_orientation(nullptr, photo, metadata, o->applyPhotoRotation,
                                                              o->applyCameraRotation, false);
        photoRect = Rect2(float(photo.width), float(photo.height)).orientedSize(orientation).fitInto(surface);
        gputexture_t* texture = gpuphoto_texture_for_rect(*gpuPhoto, photoRect, orientation);
        if (texture && gputexture_is_loaded(*texture)) {
            gpuview_use_texture(*view, texture);
            gputexture_t* touched = gputexture_touch(*texture);
            const imageinfo_t info = touched->info;
            // The loaded picture may differ from the record in size and orientation, so both are
            // worked out again from its own data before drawing.
            orientation = compute_display_orientation(&info, photo, metadata, o->applyPhotoRotation,
                                                      o->applyCameraRotation, false);
            photoRect =
                Rect2(float(info.width), float(info.height)).orientedSize(orientation).fitInto(content);
            // Switched off right after the photo so that no overlay is drawn with it.
            nvgHighlight(vg, o->showHighlights);
            gpunanovg_draw_texture(vg, *touched, k_unit, photoRect, orientation, 1.0f);
            nvgHighlight(vg, false);
            drawn = true;
            if (o->showHighlights) {
                // Until the photo is counted, its highlight is taken to pulse.
                const histogram_t* histogram = gpuphoto_histogram(*gpuPhoto);
                m_framePulses = m_framePulses || !histogram || !histogram_is_valid(histogram) ||
                                gpunanovg_histogram_clips(*histogram_data(histogram));
            }

            const rect_t& code = photo.barcode_location;
            if (code.min.x != code.max.x && code.min.y != code.max.y) {
                // The location is in the stored pixels' frame, as the scan found it: it turns with
                // the photo.
                const Rect2 frame = photo_fraction_rect(Rect2(code.min.x, code.min.y, code.max.x, code.max.y),
                                                        0.02f, photoRect, orientation);
                const NVGcolor yellow = nvgRGBAf(1.0f, 1.0f, 0.0f, 1.0f);
                if (!photo.barcode_info.isEmpty())
                    draw_label(vg, gpu, frame, photo.barcode_info.c_str(), yellow, true);
                stroke_rect(vg, frame, yellow, 2.0f);
            }
            // Ends a Loupe drag once the button is up, before drawLoupeRegions could move the
            // region again.
            if (!uistate->isDown(UIButton_Left))
                m_dragLoupe = -1;
            drawLoupeRegions(gpu, uistate, photoRect);
        }

        if (o->showLiveview && camera.id.isValid() && camera.liveview_is_enabled && camera.liveview_num_frames > 0) {
            showingLiveview = drawLiveview(gpu, view, uistate, photo, camera, metadata, photoRect, inReview);
            // Out of review, a newer live view picture calls for a frame. In review the countdown
            // does: timestamp minus ticks is the moment the review began, so with 1 second elapsed
            // the next frame is due 2 seconds after that moment.
            if (!inReview)
                m_frameLiveview = camera.id.id;
            else
                m_frameChangeAt = uistate->timestamp() - ticks + time_to_ticks(elapsed + 1, TIMEUNIT_Seconds);
        }

        if (o->showGrid)
            gpunanovg_draw_grid(vg, gridColour, drawn ? photoRect : content, o->gridRows, o->gridColumns);

        if (o->showHistogram) {
            const histogram_t* histogram = gpuphoto_histogram(*gpuPhoto);
            const histogramdata_t* data = histogram ? histogram_data(histogram) : nullptr;
            if (data) {
                gpuview_use_photo(*view, gpuPhoto);
                // The box sits in the photo's top right corner, as the info panel sits in its top left:
                // placed from the window's edge it would hang over the letterbox beside a tall photo.
                const Rect2 area = drawn ? photoRect : content;
                const Rect2 box = preview_histogram_box(area);
                nvgSave(vg);
                gpunanovg_scissor(vg, area);
                nvgBeginPath(vg);
                gpunanovg_rounded_rect(vg, box.inset(4.0f, 4.0f), 4.0f);
                nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
                nvgFill(vg);
                gpunanovg_draw_histogram(vg, *data, box);
                nvgRestore(vg);
            }
        }
    }

    if (o->showInfo) {
        const CameraModelRecord model = context.findCameraModelByCameraId(camera.id);
        const int32_t rating = int32_t(photo_star_count(photo.rating));
        // The panel stays on the photo: clipped to it, placed from its corner, and each line cut to
        // its width (from the left, so a name's number stays) instead of running over the window.
        const Rect2 area = drawn ? photoRect : content;
        const float left = area.left + 14.0f, top = area.top + 14.0f;
        nvgSave(vg);
        gpunanovg_scissor(vg, area);
        nvgFontFaceId(vg, gpu->font_sans);
        nvgFontSize(vg, 12.0f);
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        std::string text;
        {
            const std::string full = photo_info_text(photo, model, true, false, std::string(metadata.name.c_str()));
            size_t start = 0;
            // Runs over the lines of the text. On the last one find returns npos, min turns that
            // into the length, and start then passes the end: for A, newline, BC the pieces are 0
            // to 1 and 2 to 4, and start = 5 stops the loop.
            for (int line = 0; start <= full.size(); ++line) {
                const size_t end = std::min(full.find('\n', start), full.size());
                text += (line ? "\n" : "") + photo_elide_left(vg, full.substr(start, end - start), area.width() - 28.0f);
                start = end + 1;
            }
        }
        const Rect2 b = gpunanovg_textbox_bounds(vg, vec2_t{0.0f, 0.0f}, 1000.0f, text.c_str());
        const Rect2 star = photo_star_bounds(vg);
        const float advance = star.width() + 2.0f;
        int hovered = -1;
        // The mouse is tested in surface coordinates, before nvgTranslate moves the origin; the
        // drawing below uses the same offsets without left and top. The first hit ends the search,
        // so a point on a shared edge counts for one star.
        for (int i = 0; i < 5 && hovered < 0; ++i) {
            const Rect2 cell(left + float(i) * advance, top + b.bottom, left + float(i + 1) * advance,
                             top + b.bottom + star.height());
            if (cell.contains(uistate->mouse) && area.contains(uistate->mouse))
                hovered = i;
        }
        nvgTranslate(vg, left, top);
        nvgBeginPath(vg);
        // As wide as the wider of text and five stars, plus 4 on each side.
        nvgRoundedRect(vg, b.left - 4.0f, b.top - 4.0f, std::max(5.0f * advance, b.right) - b.left + 8.0f,
                       b.bottom + star.height() - b.top + 8.0f, 4.0f);
        nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
        nvgFill(vg);
        nvgFillColor(vg, nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f));
        nvgTextBox(vg, 0.0f, 0.0f, 1000.0f, text.c_str(), nullptr);
        photo_draw_stars(vg, advance, b.bottom, rating, hovered);
        nvgRestore(vg);
        // The click goes out as a request. The stars keep showing the record's rating until a
        // later frame reads a changed row.
        if (hovered >= 0 && uistate->wentDown(UIButton_Left))
            photo_send_rating(m_photoId, photo_star_click(hovered, rating));
    }

    // True in review as well, when drawLiveview paints nothing, so the badge can count down over
    // the uncovered photo.
    if (showingLiveview) {
        m_framePulses = true;  // the badge's light pulses
        char text[64];
        const int state =
            preview_liveview_badge(camera.video_is_enabled, elapsed, o->photoReviewTime, text, sizeof(text));
        gpunanovg_draw_status_badge(vg, 14.0f, surface.height() - 30.0f, *gpu, *uistate, text, state);
    }

    if (uistate->wentDown(UIButton_Right) && surface.contains(uistate->mouse) && m_photoMenu)
        m_photoMenu->popupForPhoto(m_photoId, uistate->mapToGlobal(uistate->mouse));
}

// Turns the gestures of a frame into camera commands without carrying them out or drawing. af and
// liveview are in surface pixels, the moves in sensor pixels. Drag and double click add at most
// one move each, so out.move needs room for two.
PreviewLiveviewCommands preview_liveview_commands(const UIState& ui, const Rect2& af, const Rect2& liveview,
                                                  const Rect2& sensor, Orientation orientation, bool zoom,
                                                  bool autofocusSupported, bool loupeDragged)
{
    PreviewLiveviewCommands out;
    const bool afEmpty = af.left == af.right || af.top == af.bottom;
    // Surface pixels to whole sensor pixels, truncated.
    auto move = [&](vec2_t surfaceOffset, bool evenNone) {
        // A double click that works out to less than one sensor pixel both ways, such as 0.6 and
        // -0.4, becomes 0 and 0 and is dropped; a finished drag is sent even then.
        const vec2_t offset = surface_offset_to_sensor(surfaceOffset, sensor, liveview, orientation);
        if (evenNone || int(offset.x) != 0 || int(offset.y) != 0)
            out.move[out.moves++] = {int(offset.x), int(offset.y)};
    };
    // A drag of the AF area (of the zoomed picture in zoom mode) ends in one move by its offset.
    if (!(afEmpty && !zoom) && ui.dragReleasedFrom(UIButton_Left, af)) {
        out.selectCamera = true;
        move(ui.dragOffset(UIButton_Left), true);
    }
    // A double click in the live view centres the AF area there (unless it is the zoomed picture
    // itself) and focuses.
    if (!loupeDragged && ui.doubleClickedIn(UIButton_Left, liveview)) {
        out.selectCamera = true;
        const vec2_t point = ui.double_click_pos[UIButton_Left];
        // A point inside the zoomed picture, or an empty AF area, leaves the position alone; the
        // camera is still selected and, if it supports autofocus, focused.
        if (!(zoom && af.contains(point)) && !afEmpty)
            move(af.centreOffsetTo(point, liveview), false);
        out.autofocus = autofocusSupported;
    }
    return out;
}

// Paints the live view over the photo and handles gestures on it. Returns whether a live view
// picture is available, which decides on the badge, not whether it was painted.
bool PreviewWidget::drawLiveview(gpu_t* gpu, gpuview_t* view, UIState* uistate, const PhotoRecord& photo,
                                 const CameraRecord& camera, const CameraMetadataRecord& metadata,
                                 const Rect2& photoRect, bool inReview)
{
    NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
    const Options::Preview* o = preview_options();
    const Options::Preview defaults{};
    if (!o)
        o = &defaults;
    const Rect2 sensor(float(camera.liveview_sensor_width), float(camera.liveview_sensor_height));
    gpucamera_t* record = gputracker_camera(gpu->tracker, camera.id.id);
    gputexture_t* texture = record ? gpucamera_liveview_texture(gpu->tracker, *record) : nullptr;
    if (!texture || !gputexture_is_loaded(*texture))
        return false;
    gpuview_use_texture(*view, texture);
    // The photo stays uncovered during review, and gestures on the live view are not read.
    if (inReview)
        return true;

    const imageinfo_t info = texture->info;
    const Orientation orientation = compute_display_orientation(&info, photo, metadata, o->applyPhotoRotation,
                                                                o->applyCameraRotation, false);
    const Rect2 shown = Rect2(float(info.width), float(info.height)).orientedSize(orientation);
    const float aspect = (shown.width() > 0.0f && shown.height() > 0.0f) ? shown.width() / shown.height() : 1.0f;
    // The live view takes the photo's full width and its own aspect ratio, centred vertically. On
    // a photo 900 by 600 a 4:3 picture is 675 high and reaches 37.5 beyond the top and bottom
    // edges.
    const float lvHeight = photoRect.width() / aspect;
    const float middle = (photoRect.top + photoRect.bottom) / 2.0f;
    const Rect2 l(photoRect.left, middle - lvHeight / 2.0f, photoRect.right, middle + lvHeight / 2.0f);
    const rect_t& af = camera.liveview_af_region;
    const Rect2 a = Rect2(af.min.x, af.min.y, af.max.x, af.max.y).mapOriented(sensor, l, orientation);
    const bool dragging = uistate->isDraggingFrom(UIButton_Left, a);
    const vec2_t dragOffset = uistate->dragOffset(UIButton_Left);
    const bool hot = a.contains(uistate->mouse) || dragging;

    // A setting of 100 leaves the paint as it is. Brightness 50 sets the colour factors to 0.5;
    // the transparency value becomes alpha directly, so 25 is fainter than 75.
    auto paint = [&](const Rect2& target) {
        NVGpaint p = gpunanovg_texture_paint(vg, *texture, k_unit, target, orientation);
        if (o->liveviewBrightness != 100) {
            const float f = float(o->liveviewBrightness) / 100.0f;
            p.innerColor.r = p.innerColor.g = p.innerColor.b = f;
        }
        if (o->liveviewTransparency != 100)
            p.innerColor.a = float(o->liveviewTransparency) / 100.0f;
        return p;
    };
    // Ends with nvgRestore, so a caller needs a matching nvgSave before it. A drag translation set
    // in between moves the outline along.
    auto outline = [&]() {
        stroke_rect(vg, a, hot ? nvgRGBAf(1.0f, 0.0f, 0.0f, 1.0f) : nvgRGBAf(0.0f, 1.0f, 1.0f, 1.0f), 3.0f);
        nvgRestore(vg);
    };
    const bool aEmpty = a.left == a.right || a.top == a.bottom;
    // In zoom mode the picture is drawn inside the AF rectangle, and during a drag just the
    // outline and label follow the mouse. Otherwise the picture fills the live view rectangle and
    // the AF area is a frame on top.
    if (camera.liveview_is_zoom_enabled) {
        nvgSave(vg);
        if (dragging) {
            nvgTranslate(vg, dragOffset.x, dragOffset.y);
        } else {
            nvgBeginPath(vg);
            gpunanovg_rect(vg, a);
            nvgFillPaint(vg, paint(a));
            nvgFill(vg);
        }
        if (hot)
            draw_label(vg, gpu, a, "LIVE VIEW", nvgRGBAf(1, 1, 1, 1), false);
        outline();
    } else {
        nvgBeginPath(vg);
        gpunanovg_rect(vg, l);
        nvgFillPaint(vg, paint(l));
        nvgFill(vg);
        if (!aEmpty) {
            nvgSave(vg);
            if (dragging)
                nvgTranslate(vg, dragOffset.x, dragOffset.y);
            gpunanovg_scissor(vg, a);
            if (hot)
                draw_label(vg, gpu, a, "AF AREA", nvgRGBAf(1, 1, 1, 1), false);
            outline();
        }
    }

    // Takes the undragged rectangle a: the area changes place on screen for good only when the
    // camera record holds a new AF region.
    const PreviewLiveviewCommands commands = preview_liveview_commands(
        *uistate, a, l, sensor, orientation, camera.liveview_is_zoom_enabled, camera.autofocus_is_supported,
        m_dragLoupe != -1);
    // The position and focus actions carry no camera id, so the camera is selected first. Moves
    // precede the autofocus so that it is requested after the new position.
    if (m_actions && commands.selectCamera) {
        m_actions->selectCamera(camera.id);
        for (int i = 0; i < commands.moves; ++i)
            m_actions->cameraLiveviewPosition(commands.move[i].x, commands.move[i].y);
        if (commands.autofocus)
            m_actions->cameraAutofocus();
    }
    return true;
}

}  // namespace qx
