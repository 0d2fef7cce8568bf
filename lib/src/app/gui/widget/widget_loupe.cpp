/*
 * Draws one photo at an adjustable magnification. The slider holds the zoom on display and
 * m_centre the point looked at; draw() combines them with the frame's mouse input, lets
 * loupe_region() clamp the centre, and paints the part of the photo that falls in the region. A
 * changed region is written to the options and announced by regionChanged(). Signals about the
 * photo, its metadata or the options mostly just request another frame, and draw() reads the
 * records afresh. While clipping highlights pulse, the application tick requests frames too.
 */
#include "app/gui/widget/widget_loupe.h"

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

#include "qx/core/log.h"
#include "qx/db/schemacontext.h"

#include <QCheckBox>
#include <QCoreApplication>
#include <QFrame>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QSignalBlocker>
#include <QSlider>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

#include <algorithm>

namespace {

// The slider's range and the clamp in loupe_frame_zoom() share these bounds. They must agree,
// because draw() puts the frame's zoom back into the slider, which would otherwise cut it to a
// different value.
constexpr int k_minZoom = 20;
constexpr int k_maxZoom = 400;

}  // namespace

namespace Ui {

class LoupeWidget {
public:
    QToolButton* buttonOptions;
    QSlider* sliderZoom;
    QLabel* labelZoom;
    QToolButton* buttonDecrZoom;
    QToolButton* buttonIncrZoom;
    QFrame* frameContent;

    // The drawing widget comes from the caller, which keeps it as a member; the form just places
    // it in the content frame.
    void setupUi(QWidget* form, qx::NanoVGWidget* drawing)
    {
        auto tr = [](const char* text) { return QCoreApplication::translate("LoupeWidget", text); };
        form->setObjectName("LoupeWidget");
        form->resize(199, 134);
        form->setWindowTitle(tr("Loupe"));
        QHBoxLayout* horizontalLayout = qx::make_view_toolbar(form);
        buttonOptions = qx::named<QToolButton>(form, "buttonOptions");
        buttonOptions->setToolTip(tr("Options"));
        horizontalLayout->addWidget(buttonOptions);
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        sliderZoom = qx::make_option_slider(form, "sliderZoom", k_minZoom, k_maxZoom);
        sliderZoom->setValue(100);
        sliderZoom->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::Preferred);
        sliderZoom->setMaximumWidth(200);
        horizontalLayout->addWidget(sliderZoom);
        labelZoom = qx::named<QLabel>(form, "labelZoom");
        // Stands in for the widest text: the constructor fixes the label at the size this needs,
        // so the toolbar does not shift as the digits change.
        labelZoom->setText("000 %");
        labelZoom->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
        horizontalLayout->addWidget(labelZoom);
        buttonDecrZoom = qx::named<QToolButton>(form, "buttonDecrZoom");
        buttonDecrZoom->setToolTip(tr("Decrease Magnification"));
        horizontalLayout->addWidget(buttonDecrZoom);
        buttonIncrZoom = qx::named<QToolButton>(form, "buttonIncrZoom");
        buttonIncrZoom->setToolTip(tr("Increase Magnification"));
        horizontalLayout->addWidget(buttonIncrZoom);
        frameContent = qx::make_view_content(form, drawing);
        qx::set_tab_chain({buttonOptions, sliderZoom, buttonDecrZoom, buttonIncrZoom});
    }
};

}  // namespace Ui

namespace qx {

// Integer division drops to a multiple after one step has been added: 110 gives 135 / 25 * 25 =
// 125, and 95 gives 105 / 10 * 10 = 100. From 400 the result is 425, which the slider cuts back to
// 400.
int loupe_zoom_increment(int zoom)
{
    return zoom >= 100 ? (zoom + 25) / 25 * 25 : (zoom + 10) / 10 * 10;
}

// At exactly 100 the step is 10, so 100 goes to 90, while 125 goes to 100. Between multiples, the
// remainder alone is taken off: for 110, a is 85, 85 % 25 is 10, and the result is 100.
int loupe_zoom_decrement(int zoom)
{
    const int step = zoom <= 100 ? 10 : 25;
    const int a = zoom - step;
    return a % step == 0 ? a : zoom - a % step;
}

// The three inputs apply in this order, so a drag or wheel turn in the same frame starts from 100
// if the middle button went down. Scaling is relative: a wheel value of 1 takes 100 to 90. The
// clamp comes last and covers them together.
int loupe_frame_zoom(int zoom, const UIState& ui)
{
    if (ui.wentDown(UIButton_Middle))
        zoom = 100;
    if (ui.isDown(UIButton_Right))
        zoom = int(float(zoom) * (1.0f + 0.01f * ui.mouse_delta.y));
    if (ui.wheel != 0.0f)
        zoom = int(float(zoom) * (1.0f - 0.1f * ui.wheel));
    return std::clamp(zoom, k_minZoom, k_maxZoom);
}

// The share of the photo that fits the surface is surface / (photo * scale): 800 pixels on a photo
// 4000 wide at scale 2 show 0.1 of it, so the centre is held within 0.05 to 0.95. Width, height
// and scale must not be zero. The clamped centre goes back to the caller, so dragging against an
// edge builds up no hidden distance.
Rect2 loupe_region(vec2_t& centre, float surfaceWidth, float surfaceHeight, float width, float height, float scale)
{
    const float fw = surfaceWidth / width / scale;
    const float fh = surfaceHeight / height / scale;
    // A photo that fits whole may move only within the slack; a larger one keeps the region inside it.
    auto clampAxis = [](float c, float f) {
        // The bounds change places when the photo is smaller than the surface, since std::clamp
        // needs the lower one first. With f = 2, a is 1 and b is 0: the centre may run from 0 to
        // 1, and the region from -1..1 to 0..2, which holds the whole photo throughout.
        const float a = f / 2.0f, b = 1.0f - f / 2.0f;
        return f > 1.0f ? std::clamp(c, b, a) : std::clamp(c, a, b);
    };
    centre.x = clampAxis(centre.x, fw);
    centre.y = clampAxis(centre.y, fh);
    return Rect2(centre.x - fw / 2.0f, centre.y - fh / 2.0f, centre.x + fw / 2.0f, centre.y + fh / 2.0f);
}

namespace {

// Null without options or for a number outside the array; callers then show the Loupe without
// storing anything.
Options::Loupe* loupe_options(int number)
{
    Options* options = panel_options();
    return options && number >= 0 && number < int(Options::num_loupes) ? &options->loupe[number] : nullptr;
}

const char* format_name(ImageFormat format)
{
    switch (format) {
    case IMAGEFORMAT_JPEG:
        return "JPEG";
    case IMAGEFORMAT_PNG:
        return "PNG";
    case IMAGEFORMAT_Raw:
        return "RAW";
    case IMAGEFORMAT_TIFF:
        return "TIFF";
    default:
        return "";
    }
}

}  // namespace

// The position is the centre scaled to pixels and truncated: 0.5, 0.5 on a photo of 4000 x 3000
// reads 2000, 1500. For a format without a name here the last line ends after the size.
QByteArray loupe_info_text(int zoom, vec2_t centre, float width, float height, ImageFormat format)
{
    return QString::asprintf("Zoom: %d%%\nPosition: %d, %d\n%d x %d %s", zoom, int(width * centre.x),
                             int(height * centre.y), int(width), int(height), format_name(format))
        .toUtf8();
}

LoupeWidget::LoupeWidget(int number, QWidget* parent) : QWidget(parent), ui(new Ui::LoupeWidget), m_number(number)
{
    ui->setupUi(this, &m_nanovg);
    m_nanovg.setContentProducer(this);
    connect(&m_nanovg, &NanoVGWidget::sightChanged, this, &LoupeWidget::updateTickConnection);
    ui->labelZoom->setFixedSize(ui->labelZoom->sizeHint());

    // The drop-down of two switches; its texts stay untranslated.
    QWidget* panel = new QWidget;
    QVBoxLayout* margins = new QVBoxLayout(panel);
    margins->setContentsMargins(9, 9, 9, 9);
    QGroupBox* group = named<QGroupBox>(panel, "groupUI");
    group->setTitle("UI");
    QVBoxLayout* boxes = new QVBoxLayout(group);
    m_photoNameBox = named<QCheckBox>(group, "checkShowPhotoName");
    m_photoNameBox->setText("Show Photo Name");
    m_infoBox = named<QCheckBox>(group, "checkShowInfo");
    m_infoBox->setText("Show Loupe Info");
    boxes->addWidget(m_photoNameBox);
    boxes->addWidget(m_infoBox);
    margins->addWidget(group);
    attach_option_panel(ui->buttonOptions, this, panel);

    connect(ui->buttonIncrZoom, &QToolButton::clicked, this, &LoupeWidget::handleIncr);
    connect(ui->buttonDecrZoom, &QToolButton::clicked, this, &LoupeWidget::handleDecr);
    connect(ui->sliderZoom, &QSlider::valueChanged, this, &LoupeWidget::handleSlider);
    connect(m_photoNameBox, &QCheckBox::toggled, this, &LoupeWidget::handleOptionsUpdated);
    connect(m_infoBox, &QCheckBox::toggled, this, &LoupeWidget::handleOptionsUpdated);
    if (GUIApplication* app = panel_application()) {
        connect(app, &GUIApplication::optionsChanged, &m_nanovg, &NanoVGWidget::requestUpdate);
        connect(app, &GUIApplication::cameraMetadataUpdated, this, &LoupeWidget::handleCameraMetadataUpdated);
        connect(app, &GUIApplication::photoLoaded, this, &LoupeWidget::handlePhotoLoaded);
        // A frame drawn on a row signal may have read the photo before the change was committed.
        connect(app, &GUIApplication::catalogueChanged, &m_nanovg, &NanoVGWidget::requestUpdate);
        connect(app, &GUIApplication::photoDeleted, this, &LoupeWidget::handlePhotoDeleted);
        connect(app, &GUIApplication::photoUpdated, this, &LoupeWidget::handlePhotoUpdated);
        connect(this, &LoupeWidget::regionChanged, app, &GUIApplication::loupeUpdated);
    }

    if (const Options::Loupe* options = loupe_options(m_number)) {
        {
            // Without the blockers, checking the first box would run handleOptionsUpdated(), which
            // stores both boxes: the second, not yet set, would overwrite the stored showInfo
            // before it is read below.
            const QSignalBlocker b1(m_photoNameBox), b2(m_infoBox);
            m_photoNameBox->setChecked(options->showPhotoName);
            m_infoBox->setChecked(options->showInfo);
        }
        m_centre = vec2_t{options->centerX, options->centerY};
        const int zoom = options->zoom;
        // The slider cuts a stored zoom to its range, and handleSlider() then writes the value
        // back: a stored 10 becomes 20.
        ui->sliderZoom->setValue(zoom);
        handleSlider();  // also when the stored zoom equals the slider's start
    }
}

LoupeWidget::~LoupeWidget()
{
    delete ui;
}

// Zoom and centre are kept, so the next photo opens at the same relative spot. With an invalid id,
// draw() leaves the view without a photo.
void LoupeWidget::viewPhoto(PhotoId photoId)
{
    m_photoId = photoId;
    m_nanovg.requestUpdate();
}

// The slider does the rest: its valueChanged signal runs handleSlider(), which stores the zoom and
// requests a frame. At the end of the range the value does not change and nothing happens.
void LoupeWidget::handleIncr()
{
    ui->sliderZoom->setValue(loupe_zoom_increment(ui->sliderZoom->value()));
}

void LoupeWidget::handleDecr()
{
    ui->sliderZoom->setValue(loupe_zoom_decrement(ui->sliderZoom->value()));
}

void LoupeWidget::handleSlider()
{
    if (Options::Loupe* options = loupe_options(m_number))
        options->zoom = ui->sliderZoom->value();
    ui->labelZoom->setText(QString::asprintf("%d %%", ui->sliderZoom->value()));
    m_nanovg.requestUpdate();
}

void LoupeWidget::handleOptionsUpdated()
{
    if (Options::Loupe* options = loupe_options(m_number)) {
        options->showPhotoName = m_photoNameBox->isChecked();
        options->showInfo = m_infoBox->isChecked();
    }
    m_nanovg.requestUpdate();
}

// Camera metadata enters the display orientation that draw() computes, so a change to this photo's
// metadata needs a new frame.
void LoupeWidget::handleCameraMetadataUpdated(CameraMetadataId metadataId)
{
    if (m_photoId.isValid() && SchemaContext().findCameraMetadataIdByPhotoId(m_photoId) == metadataId)
        m_nanovg.requestUpdate();
}

void LoupeWidget::forgetPhoto()
{
    m_photoId = PhotoId();
    m_nanovg.requestUpdate();
}

// Acts only when the photo has become orphaned or deleted. Other changes are drawn through the
// catalogueChanged connection.
void LoupeWidget::handlePhotoUpdated(PhotoId photoId)
{
    if (!m_photoId.isValid() || photoId != m_photoId)
        return;
    const PhotoLocation location = SchemaContext().getPhoto(photoId).location;
    if (location == PHOTOLOCATION_Orphaned || location == PHOTOLOCATION_Deleted)
        forgetPhoto();
}

void LoupeWidget::handlePhotoDeleted(PhotoId photoId)
{
    if (m_photoId.isValid() && photoId == m_photoId)
        forgetPhoto();
}

// draw() paints no photo while its texture is not loaded; this signal brings the frame that does.
void LoupeWidget::handlePhotoLoaded(gpuphoto_t* gp)
{
    qx_ASSERT(gp != nullptr);
    if (gp && m_photoId.isValid() && gp->photoId == m_photoId)
        m_nanovg.requestUpdate();
}

// The region itself is the same as before; the signal tells listeners that the Loupe has come into
// view or, in hideEvent(), left it.
void LoupeWidget::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    emit regionChanged();
}

void LoupeWidget::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    emit regionChanged();
    updateTickConnection();
}

// Runs when the widget comes into or leaves sight, on hiding and in each frame, so a change of the
// highlight option arrives with the next frame drawn. m_tickConnected keeps a repeated call from
// connecting twice, which would run handleTick() twice per tick.
void LoupeWidget::updateTickConnection()
{
    GUIApplication* app = panel_application();
    const Options* options = panel_options();
    // In sight, not merely visible: a tab behind another is visible to Qt.
    const bool wanted = app && options && options->preview.showHighlights && widget_in_sight(this);
    if (wanted == m_tickConnected)
        return;
    if (wanted)
        connect(app, &GUIApplication::tick, this, &LoupeWidget::handleTick);
    else if (app)
        disconnect(app, &GUIApplication::tick, this, &LoupeWidget::handleTick);
    m_tickConnected = wanted;
}

void LoupeWidget::handleTick()
{
    if (m_framePulses && m_nanovg.pulseFrameDue())
        m_nanovg.requestUpdate();
}

void LoupeWidget::draw(gpu_t* gpu, gpuview_t* view, UIState* state)
{
    updateTickConnection();
    // Cleared first, so a frame that returns early below asks for no further frames.
    m_framePulses = false;
    const UIState& input = *state;
    const int zoom = loupe_frame_zoom(ui->sliderZoom->value(), input);
    if (zoom != ui->sliderZoom->value()) {
        // The mouse changes what is shown, not the stored zoom.
        const QSignalBlocker blocker(ui->sliderZoom);
        ui->sliderZoom->setValue(zoom);
    }
    // Set here as well, because the blocked slider signal does not reach handleSlider(). Slider
    // and label thus follow the mouse even without a photo.
    ui->labelZoom->setText(QString::asprintf("%d %%", zoom));

    Options* all = panel_options();
    Options::Loupe* options = loupe_options(m_number);
    if (!m_photoId.isValid() || !gpu || !all || !options)
        return;
    NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
    SchemaContext context;
    const PhotoRecord photo = context.getPhoto(m_photoId);
    const CameraMetadataRecord metadata = context.findCameraMetadataByPhotoId(m_photoId);
    gpuphoto_t* gp = gputracker_photo(gpu->tracker, m_photoId);
    gputexture_t* texture = gp ? gpuphoto_full_texture(*gp) : nullptr;
    if (!texture || !gputexture_is_loaded(*texture))
        return;
    gpuview_use_texture(*view, texture);
    const imageinfo_t& info = texture->info;
    const Orientation o = compute_display_orientation(&info, photo, metadata, all->preview.applyPhotoRotation,
                                                      all->preview.applyCameraRotation, false);
    const Rect2 size = Rect2(float(info.width), float(info.height)).orientedSize(o);
    // The size as turned for display; panning, the region and the info text all count along these
    // axes.
    const float W = size.width(), H = size.height();
    if (W <= 0.0f || H <= 0.0f)
        return;
    const float s = float(zoom) / 100.0f;

    // Dividing by the magnified size keeps the photo under the pointer: 40 pixels to the right on
    // a width of 4000 at 200 percent move the centre left by 40 / 8000 = 0.005.
    if (input.isDown(UIButton_Left)) {
        m_centre.x -= input.mouse_delta.x / (W * s);
        m_centre.y -= input.mouse_delta.y / (H * s);
    }
    const Rect2 region = loupe_region(m_centre, input.width, input.height, W, H, s);
    // A resized surface or another photo can change the region too, not just the mouse. The centre
    // stored is the one loupe_region() has clamped.
    if (region != m_region) {
        m_region = region;
        options->centerX = m_centre.x;
        options->centerY = m_centre.y;
        emit regionChanged();
    }

    const Rect2 surface(input.width, input.height);
    // Limits drawing to the part of the region that lies on the photo. A photo 400 wide on a
    // surface of 800 at 100 percent has the region -0.5..1.5, so uv is 0..1 and the destination
    // runs from 200 to 600.
    const Rect2 uv = m_region.clampedTo(Rect2(1.0f, 1.0f));
    const Rect2 destination = surface.mapSubRect(m_region, uv);
    nvgHighlight(vg, all->preview.showHighlights);
    gpunanovg_draw_texture(vg, *texture, uv, destination, o, 1.0f);
    // Switched off again before the text boxes, which must not be drawn with the highlight.
    nvgHighlight(vg, false);
    if (all->preview.showHighlights) {
        // Until the photo is counted, its highlight is taken to pulse.
        const histogram_t* histogram = gpuphoto_histogram(*gp);
        m_framePulses = !histogram || !histogram_is_valid(histogram) || gpunanovg_histogram_clips(*histogram_data(histogram));
    }

    if (options->showPhotoName) {
        // A photo without a name of its own shows its computed name.
        const String& name = string_is_empty(&photo.name) ? photo.computed_name : photo.name;
        draw_box_text(vg, *gpu, 14.0f, 14.0f, BoxCorner_TopLeft, string_cstr(&name));
    }
    if (options->showInfo) {
        const QByteArray text = loupe_info_text(ui->sliderZoom->value(), m_centre, W, H, photo.format);
        draw_box_text(vg, *gpu, 14.0f, input.height - 14.0f, BoxCorner_BottomLeft, text.constData());
    }
}

}  // namespace qx
