/*
 * Draws a camera wall: the rows of a filtered, sorted camera model become tiles on one NanoVG
 * surface, under a header with the ready count and transfer progress. The toolbar and filter bar
 * write each choice both into the model and into the shared options, then ask for a repaint.
 * Application signals clear flags in a per-camera cache of database rows, and the next draw reads
 * the cleared rows again. Each draw also notes what in it is still moving (pulses, live views, a
 * review countdown), and the tick handler uses those notes to decide whether another frame is
 * worth drawing. The constructor must fill the combos and menus before it connects or restores
 * certain controls, or restoring would look like a user's change.
 */
#include "app/gui/widget/widget_dashboard.h"

#include "app/appcontext.h"
#include "app/gui/gpu/gpu_gpu.h"
#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_texture.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gpu/gpu_uistate.h"
#include "app/gui/gui_application.h"
#include "app/gui/model/model_cameragrid.h"
#include "app/gui/model/model_cameramenu.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_filmstrip.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_viewoptions.h"
#include "app/options.h"
#include "grid/grid.h"

#include "qx/core/log.h"
#include "qx/core/time.h"
#include "qx/db/db.h"
#include "qx/db/schemacontext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QFrame>
#include <QHBoxLayout>
#include <QHideEvent>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QToolButton>
#include <QVBoxLayout>

#include <sqlite3.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <optional>

namespace Ui {

// Holds plain pointers to the form's widgets. The widgets are owned through Qt's parent chain
// under the form, so deleting this object frees only the pointers.
class DashboardWidget {
public:
    QVBoxLayout* verticalLayout;
    QHBoxLayout* horizontalLayout;
    QToolButton* buttonOptions;
    QToolButton* buttonInfo;
    QToolButton* buttonHighlights;
    QToolButton* buttonLiveview;
    QToolButton* buttonFilters;
    QWidget* filterBar;
    QHBoxLayout* filterLayout;
    QLabel* labelFilterGroup;
    QComboBox* comboCameraGroup;
    QLabel* labelFilterNode;
    QComboBox* comboNode;
    QPushButton* buttonFilterStatus;
    QLabel* labelSortBy;
    QComboBox* comboSortBy;
    QCheckBox* checkReverseSort;
    QFrame* frameContent;
    QVBoxLayout* contentLayout;

    // Builds the toolbar row, the filter bar and the content frame from top to bottom. It must run
    // once, on a form without a layout. The content frame stays empty here, because the drawing
    // surface is added by the window itself.
    void setupUi(QWidget* form)
    {
        using qx::named;
        form->setObjectName("DashboardWidget");
        form->resize(215, 114);
        verticalLayout = named<QVBoxLayout>(form, "verticalLayout");
        verticalLayout->setSpacing(0);
        verticalLayout->setContentsMargins(0, 0, 0, 0);

        // Created without a parent: addLayout() below hands it to the vertical layout, which then
        // owns it.
        horizontalLayout = new QHBoxLayout();
        horizontalLayout->setObjectName("horizontalLayout");
        horizontalLayout->setSpacing(6);
        horizontalLayout->setContentsMargins(6, 6, 6, 6);
        buttonOptions = named<QToolButton>(form, "buttonOptions");
        buttonInfo = named<QToolButton>(form, "buttonInfo");
        buttonInfo->setCheckable(true);
        buttonInfo->setChecked(true);
        buttonHighlights = named<QToolButton>(form, "buttonHighlights");
        buttonHighlights->setCheckable(true);
        buttonLiveview = named<QToolButton>(form, "buttonLiveview");
        buttonFilters = named<QToolButton>(form, "buttonFilters");
        buttonFilters->setCheckable(true);
        // The filter button is left out of this list because it goes in after the stretching
        // spacer, which pushes it to the right edge.
        for (QToolButton* b : {buttonOptions, buttonInfo, buttonHighlights, buttonLiveview})
            horizontalLayout->addWidget(b);
        horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        horizontalLayout->addWidget(buttonFilters);
        verticalLayout->addLayout(horizontalLayout);

        filterBar = named<QWidget>(form, "filterBar");
        filterLayout = named<QHBoxLayout>(filterBar, "filterLayout");
        filterLayout->setSpacing(6);
        filterLayout->setContentsMargins(6, 0, 6, 6);
        // The spacer comes first, so the filter controls gather at the right, below the button
        // that shows them.
        filterLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        labelFilterGroup = named<QLabel>(filterBar, "labelFilterGroup");
        comboCameraGroup = combo(filterBar, "comboCameraGroup");
        labelFilterNode = named<QLabel>(filterBar, "labelFilterNode");
        comboNode = combo(filterBar, "comboNode");
        buttonFilterStatus = named<QPushButton>(filterBar, "buttonFilterStatus");
        labelSortBy = named<QLabel>(filterBar, "labelSortBy");
        comboSortBy = combo(filterBar, "comboSortBy");
        checkReverseSort = named<QCheckBox>(filterBar, "checkReverseSort");
        for (QWidget* w : std::initializer_list<QWidget*>{labelFilterGroup, comboCameraGroup, labelFilterNode, comboNode,
                                                         buttonFilterStatus, labelSortBy, comboSortBy, checkReverseSort})
            filterLayout->addWidget(w);
        verticalLayout->addWidget(filterBar);

        frameContent = named<QFrame>(form, "frameContent");
        frameContent->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
        frameContent->setLineWidth(0);
        contentLayout = new QVBoxLayout(frameContent);
        contentLayout->setSpacing(0);
        contentLayout->setContentsMargins(0, 0, 0, 0);
        verticalLayout->addWidget(frameContent);

        qx::set_tab_chain({buttonOptions, buttonInfo, buttonHighlights, buttonLiveview, buttonFilters, comboCameraGroup,
                           comboNode, buttonFilterStatus});
        // Comes last because it sets texts on the widgets created above.
        retranslateUi(form);
    }

    // Sets only the fixed texts. The sort choices are not set here, since their text is also the
    // stored key, and the group and node entries come from the database.
    void retranslateUi(QWidget* form)
    {
        auto tr = [](const char* text) { return QCoreApplication::translate("DashboardWidget", text); };
        form->setWindowTitle(tr("Form"));
        buttonOptions->setToolTip(tr("Options"));
        buttonInfo->setToolTip(tr("Show Info"));
        buttonHighlights->setToolTip(tr("Highlight Camera Warnings"));
        buttonLiveview->setToolTip(tr("Live View Overlay Options"));
        buttonFilters->setToolTip(tr("Show Filters"));
        // The group, node and status captions are read back when the filter button's cue is built,
        // so a change here shows up there too.
        labelFilterGroup->setText(tr("Group:"));
        labelFilterNode->setText(tr("Node:"));
        buttonFilterStatus->setText(tr("Status"));
        labelSortBy->setText(tr("Sort:"));
        checkReverseSort->setText(tr("Reverse"));
    }

private:
    // Makes a combo whose width follows a fixed minimum of three characters instead of its longest
    // entry. Group and node names come from the database, and a long one would otherwise widen the
    // whole bar.
    static QComboBox* combo(QWidget* parent, const char* name)
    {
        QComboBox* c = qx::named<QComboBox>(parent, name);
        c->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        c->setMinimumContentsLength(3);
        return c;
    }
};

}  // namespace Ui

namespace qx {

namespace {

// The sort choices: the text shown (and stored as the option) and the camera model column.
struct SortItem {
    const char* text;
    int column;
};
// The first entry is the fallback when the stored sort text matches none of these. Renaming a text
// therefore loses the stored choice of whoever used it, and each column number must stay in step
// with the camera model.
const SortItem k_sortItems[] = {{"Status", 0}, {"Name", 1},   {"Group", 2},  {"Make", 4},
                                {"Model", 5},  {"Serial", 6}, {"Batch", 9}};

// The status menu, in menu order.
const CameraStatus k_menuStatuses[] = {CAMERASTATUS_Ready, CAMERASTATUS_Busy,  CAMERASTATUS_Disconnected,
                                       CAMERASTATUS_Lost,  CAMERASTATUS_Error, CAMERASTATUS_Absent};

// Camera model columns the tiles read.
enum Column : int {
    k_colStatus = 0,
    k_colName = 1,
    k_colBatch = 9,
    k_colAperture = 11,
    k_colShutter = 12,
    k_colIso = 13,
};

const NVGcolor k_hoverColour{0.71f, 0.71f, 1.0f, 1.0f};

// Points at the application's live options, so writing through it changes them for everyone. It is
// null when there are no options, which callers meet by using defaults or by skipping the write.
Options::Dashboard* dashboard_options()
{
    Options* options = panel_options();
    return options ? &options->dashboard : nullptr;
}

// A status without a text gives an empty string instead of following a null pointer.
QString status_name(CameraStatus status)
{
    const string_t* text = CameraStatus_to_string(status);
    return text ? qstring_from_string(*text) : QString();
}

// Error counts as connected here, so such a camera still gets its batch check and exposure line,
// although the header does not count it as ready.
bool is_connected(CameraStatus status)
{
    return status == CAMERASTATUS_Ready || status == CAMERASTATUS_Busy || status == CAMERASTATUS_Error;
}

// Only Lost and Disconnected take the pulse, as their alpha. Error and Absent fall to the grey
// default. The pulsing cases must match status_pulses(), which decides whether further frames are
// asked for.
NVGcolor status_colour(CameraStatus status, bool highlight, float pulse)
{
    switch (status) {
    case CAMERASTATUS_Ready:
        return {0.1f, 0.5f, 0.1f, 1.0f};
    case CAMERASTATUS_Busy:
        return {0.6f, 0.5f, 0.0f, 1.0f};
    case CAMERASTATUS_Lost:
    case CAMERASTATUS_Disconnected:
        return {0.6f, 0.1f, 0.1f, highlight ? pulse : 1.0f};
    default:
        return {0.3f, 0.3f, 0.3f, 1.0f};
    }
}

// The statuses whose colour pulses while warnings are highlighted.
bool status_pulses(CameraStatus status)
{
    // If a status pulsed in status_colour() but were missing here, its tile would freeze between
    // repaints, because the tick would see no reason to draw.
    return status == CAMERASTATUS_Lost || status == CAMERASTATUS_Disconnected;
}

// Pulses through alpha like the status colours, but for any status: callers that draw this while
// highlighting must set m_framePulses themselves.
NVGcolor warning_colour(bool highlight, float pulse)
{
    return {1.0f, 0.6f, 0.0f, highlight ? pulse : 1.0f};
}

void fill_rect(NVGcontext* vg, const Rect2& r, NVGcolor colour)
{
    nvgBeginPath(vg);
    gpunanovg_rect(vg, r);
    nvgFillColor(vg, colour);
    nvgFill(vg);
}

void stroke_hover(NVGcontext* vg, const Rect2& r)
{
    nvgBeginPath(vg);
    gpunanovg_rect(vg, r);
    nvgStrokeColor(vg, k_hoverColour);
    nvgStrokeWidth(vg, 3.0f);
    nvgStroke(vg);
}

void fill_triangle(NVGcontext* vg, vec2_t apex, vec2_t right, vec2_t left, NVGcolor colour)
{
    nvgBeginPath(vg);
    nvgMoveTo(vg, apex.x, apex.y);
    nvgLineTo(vg, right.x, right.y);
    nvgLineTo(vg, left.x, left.y);
    nvgClosePath(vg);
    nvgFillColor(vg, colour);
    nvgFill(vg);
}

// The reverse of status_name(): turns a text shown by the model back into the status value.
CameraStatus status_from_text(const QString& text)
{
    const QByteArray utf8 = text.toUtf8();
    // The string refers to the bytes of utf8 without copying them, so utf8 has to stay alive until
    // the conversion is done.
    const string_t name{utf8.constData(), nullptr, uint64_t(utf8.size()), 0, 0, 0, 0, STRINGSTORAGE_ConstReference};
    return CameraStatus_from_string(&name);
}

}  // namespace

// ---- geometry and texts ----------------------------------------------------------------------------

DashboardGrid dashboard_grid(int n, float width, float height)
{
    // The grid is as near to square as the count allows. The struct's own gap stands unless the
    // tiles come out too small.
    DashboardGrid grid;
    const float bandHeight = height - k_dashboardHeaderHeight;
    // The smallest column count whose square holds all the cameras: 7 gives a root of 2.65 and so
    // 3 columns. With no cameras the count is raised to 1, which keeps the divisions below valid.
    grid.cols = std::max(1, int(std::ceil(std::sqrt(double(std::max(n, 1))))));
    // Rounds up: 7 cameras in 3 columns give (7 + 2) / 3 = 3 rows, and 5 cameras give 2. No
    // cameras still give one row.
    grid.rows = std::max(1, (n + grid.cols - 1) / grid.cols);
    // Tries the layout with a gap of 10 first. If a tile would then fall below the small size, the
    // gap shrinks to one percent of the shorter side, between 1 and 10 pixels: a band of 700 by
    // 500 gets a gap of 5.
    if ((width - 10.0f) / grid.cols - 10.0f < k_dashboardSmallTile ||
        (bandHeight - 10.0f) / grid.rows - 10.0f < k_dashboardSmallTile)
        grid.gap = std::clamp(0.01f * std::min(width, bandHeight), 1.0f, 10.0f);
    // A step is one tile plus one gap. Taking one gap off the width first leaves room for the
    // margin on the far side.
    grid.stepX = (width - grid.gap) / grid.cols;
    grid.stepY = (bandHeight - grid.gap) / grid.rows;
    return grid;
}

// Places tile i row by row from the top left, below the header: with 3 columns, tile 4 stands in
// column 1 of row 1, both counted from 0. The grid must come from dashboard_grid(), whose column
// count is at least 1.
Rect2 dashboard_tile_rect(const DashboardGrid& grid, int i)
{
    const int col = i % grid.cols, row = i / grid.cols;
    const float x0 = grid.gap + col * grid.stepX;
    const float y0 = k_dashboardHeaderHeight + grid.gap + row * grid.stepY;
    return Rect2{x0, y0, x0 + grid.stepX - grid.gap, y0 + grid.stepY - grid.gap};
}

// Finds the place of the enlarged tile shown beside a small one under the mouse.
Rect2 dashboard_magnifier_rect(const Rect2& tile, float gap, float width, float height)
{
    const float bandHeight = height - k_dashboardHeaderHeight;
    // Aims at about 200 pixels along the shorter side, but keeps between 35 and 60 percent of the
    // surface. A surface of 800 by 400 below the header gives 0.5.
    const float s = std::clamp(200.0f / std::min(width, bandHeight), 0.35f, 0.6f);
    float pw = s * width, ph = s * bandHeight;
    constexpr float k_aspect = 1.3333334f;
    // Shrinks the longer side to a 4:3 shape, so the box never grows past the share just computed:
    // 400 by 200 becomes about 267 by 200.
    if (pw / ph > k_aspect)
        pw = ph * k_aspect;
    else
        ph = pw / k_aspect;
    // Prefers the right side of the tile and flips to the left when the box would cross the right
    // margin.
    float x = tile.right + gap;
    if (x + pw > width - gap)
        x = tile.left - pw - gap;
    // Lines up with the tile's top, then moves up just far enough to keep one gap at the bottom.
    float y = tile.top;
    if (y + ph > height - gap)
        y = height - gap - ph;
    return Rect2{x, y, x + pw, y + ph};
}

// Gives "3 of 5 cameras ready" while some are missing and "5 cameras ready" when none is. The
// singular follows the total, so one camera that is not ready reads "0 of 1 camera ready".
std::string dashboard_header_text(int ready, int total)
{
    const char* word = total == 1 ? "camera" : "cameras";
    char text[96];
    if (ready == total)
        std::snprintf(text, sizeof(text), "%d %s ready", total, word);
    else
        std::snprintf(text, sizeof(text), "%d of %d %s ready", ready, total, word);
    return text;
}

// Busy counts as ready because such a camera is working, not missing. Error does not, unlike in
// is_connected().
bool dashboard_status_is_ready(CameraStatus status)
{
    return status == CAMERASTATUS_Ready || status == CAMERASTATUS_Busy;
}

// Returns the seconds of review that remain, or 0 when it is over. With a review time of 5, a
// photo saved 2 seconds before the frame gives 3, and one saved 5 seconds before gives 0.
int dashboard_review_left(int64_t savedTicks, int64_t frameTicks, int reviewTime)
{
    // A photo saved after the frame began is under review for the whole time, not longer.
    const int64_t age = std::max<int64_t>(0, time_from_ticks(frameTicks - savedTicks, TIMEUNIT_Seconds));
    return age < reviewTime ? int(reviewTime - age) : 0;
}

// Picks the badge's text and its state number for the drawing call: 0 while recording, 1 during a
// review, 2 otherwise. Recording is tested first, so it hides a countdown that runs at the same
// time.
std::string dashboard_liveview_badge(bool recording, int reviewLeft, int* state)
{
    if (recording) {
        *state = 0;
        return "LIVEVIEW";
    }
    if (reviewLeft > 0) {
        *state = 1;
        return "LIVEVIEW: REVIEW " + std::to_string(reviewLeft);
    }
    *state = 2;
    return "LIVEVIEW";
}

// Formats shutter and aperture as one line and the ISO value as another by calling the shared
// formatter twice, each time with the other fields blank. A missing value becomes a dash, so it is
// still seen as missing.
void dashboard_exposure_lines(const QString& shutter, const QString& aperture, const QString& iso,
                              std::string* exposure, std::string* isoLine)
{
    auto orDash = [](const QString& text) { return text.isEmpty() ? QByteArray("-") : text.toUtf8(); };
    const QByteArray s = orDash(shutter), a = orDash(aperture), i = orDash(iso);
    String line;
    overlay_format_exposure(&line, s.constData(), a.constData(), "", "");
    // A std::string must not be assigned from a null pointer, so a null text is replaced by an
    // empty one.
    exposure->assign(line.c_str() ? line.c_str() : "", size_t(line.size()));
    overlay_format_exposure(&line, "", "", i.constData(), "");
    isoLine->assign(line.c_str() ? line.c_str() : "", size_t(line.size()));
}

// Counts over the model it is given. The Dashboard passes its filtered model, so cameras hidden by
// a filter are in neither the total nor the ready count.
int dashboard_count_ready(const QAbstractItemModel& model, int* ready)
{
    const int total = model.rowCount();
    *ready = 0;
    for (int row = 0; row < total; row++)
        if (dashboard_status_is_ready(status_from_text(model.index(row, k_colStatus).data().toString())))
            (*ready)++;
    return total;
}

// ---- the window ------------------------------------------------------------------------------------

DashboardWidget::DashboardWidget(QWidget* parent) : QWidget(parent), m_actions(AppContext().grid())
{
    // When this allocation fails the constructor stops early with ui null, which is why the combo
    // and cue helpers test it.
    ui = new (std::nothrow) Ui::DashboardWidget;
    qx_ASSERT(ui != nullptr);
    if (!ui)
        return;
    ui->setupUi(this);
    // A window holding an OpenGL widget crashes in Qt's flush when the platform cannot make a context
    // (a program run offscreen): the surface then stays out of the window and nothing is drawn.
    if (drawing_supported())
        ui->contentLayout->addWidget(&m_nanovgWidget);
    m_nanovgWidget.setContentProducer(this);
    // A tab brought in front of it or its window minimised reaches the Dashboard only through its
    // surface, which watches its parents.
    connect(&m_nanovgWidget, &NanoVGWidget::sightChanged, this, &DashboardWidget::updateTickConnection);

    attach_option_panel(ui->buttonOptions, this, &m_optionsWidget);
    attach_option_panel(ui->buttonLiveview, this, &m_lvOptionsWidget);
    connect(&m_optionsWidget, &DashboardOptionsWidget::optionsUpdated, this, &DashboardWidget::repaint);
    connect(&m_lvOptionsWidget, &DashboardLVOptionsWidget::optionsUpdated, this, &DashboardWidget::repaint);

    m_cameraMenu = new CameraMenu(&m_actions, this);

    // Both filters start off and empty. The populate calls further down switch them on if a
    // remembered group or node is still on offer.
    m_model.filterGroup(false);
    m_model.setGroup(QString());
    m_model.filterNode(false);
    m_model.setNode(QString());
    // Keeps the rows filtered and sorted as camera data changes, so a tile can change its place
    // without any action in this window.
    m_model.setDynamicSortFilter(true);

    if (GUIApplication* app = panel_application()) {
        connect(app, &GUIApplication::photoSaved, this, &DashboardWidget::handlePhotoSaved);
        connect(app, &GUIApplication::photoLoaded, this, &DashboardWidget::handlePhotoLoaded);
        connect(app, &GUIApplication::cameraInserted, this, &DashboardWidget::handleCameraInserted);
        connect(app, &GUIApplication::cameraDeleted, this, &DashboardWidget::handleCameraDeleted);
        // Only the camera's own row is marked for reading again. Its newest photo is kept, which
        // spares the photo queries on each status change.
        connect(app, &GUIApplication::cameraUpdated, this, [this](CameraId cameraId) {
            forgetCamera(cameraId);
            repaint();
        });
        connect(app, &GUIApplication::warningsUpdated, this, &DashboardWidget::repaint);
        connect(app, &GUIApplication::numberingChanged, this, &DashboardWidget::repaint);
        connect(app, &GUIApplication::camerasChanged, this, &DashboardWidget::repaint);
        connect(app, &GUIApplication::transfersChanged, this, &DashboardWidget::repaint);
    }
    connect(&m_model, &QAbstractItemModel::modelReset, this, &DashboardWidget::repaint);
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &DashboardWidget::repaint);
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &DashboardWidget::repaint);
    connect(&m_model, &QAbstractItemModel::layoutChanged, this, &DashboardWidget::repaint);
    // The tiles show the model's texts (a camera's name comes from its metadata row): no tick redraws
    // them any more, so a changed cell does.
    connect(&m_model, &QAbstractItemModel::dataChanged, this, &DashboardWidget::repaint);
    connect(ui->buttonHighlights, &QToolButton::clicked, this, &DashboardWidget::handleHighlightWarningsToggled);
    connect(ui->buttonInfo, &QToolButton::clicked, this, &DashboardWidget::handleInfoToggled);
    connect(ui->comboCameraGroup, &QComboBox::currentIndexChanged, this, &DashboardWidget::handleGroupChanged);
    connect(ui->comboNode, &QComboBox::currentIndexChanged, this, &DashboardWidget::handleNodeChanged);
    if (GUIApplication* app = panel_application()) {
        connect(app, &GUIApplication::cameraMetadataInserted, this, &DashboardWidget::populateGroupCombo);
        connect(app, &GUIApplication::cameraMetadataUpdated, this, &DashboardWidget::populateGroupCombo);
        connect(app, &GUIApplication::cameraMetadataDeleted, this, &DashboardWidget::populateGroupCombo);
        connect(app, &GUIApplication::nodeInserted, this, &DashboardWidget::populateNodeCombo);
        connect(app, &GUIApplication::nodeUpdated, this, &DashboardWidget::populateNodeCombo);
        connect(app, &GUIApplication::nodeDeleted, this, &DashboardWidget::populateNodeCombo);
        // The rows the tiles keep: the newest photo changes with inserts and deletes, its texts with
        // updates, and the photo's orientation with the camera's metadata.
        connect(app, &GUIApplication::photoInserted, this, &DashboardWidget::handlePhotoInserted);
        connect(app, &GUIApplication::photoUpdated, this, &DashboardWidget::forgetPhoto);
        connect(app, &GUIApplication::photoDeleted, this, &DashboardWidget::forgetPhoto);
        // Metadata changes do not say here which camera they concern, so an invalid id is passed
        // to drop the photo rows of all tiles.
        for (auto signal : {&GUIApplication::cameraMetadataInserted, &GUIApplication::cameraMetadataUpdated,
                            &GUIApplication::cameraMetadataDeleted})
            connect(app, signal, this, [this]() {
                forgetPhotos(CameraId());
                repaint();
            });
        // The signals above may come before the change can be read: a tile that read its rows then
        // keeps the older photo (or none) until the committed change is announced.
        connect(app, &GUIApplication::catalogueChanged, this, &DashboardWidget::handleCatalogueChanged);
    }
    connect(ui->buttonFilters, &QToolButton::toggled, this, [this](bool checked) {
        ui->filterBar->setVisible(checked);
        handleShowFiltersToggled();
    });

    // Runs after the combos' signals are connected but emits none, since the fill blocks them. The
    // status menu does not exist yet, so the cue built on the way leaves it out.
    populateGroupCombo();
    populateNodeCombo();

    const Options::Dashboard defaults;
    const Options::Dashboard* options = dashboard_options();
    if (!options)
        options = &defaults;
    ui->buttonHighlights->setChecked(options->highlightWarnings);
    ui->buttonInfo->setChecked(options->showInfo);

    // The stored form is a comma-separated list of status names, such as "Ready,Busy". An empty
    // one stands for the standard choice.
    const QString filterStatus = qstring_from_string(options->filterStatus);
    const QStringList wanted = filterStatus.split(',');
    QMenu* statusMenu = new QMenu(this);
    statusMenu->setObjectName("menuFilterStatus");
    for (CameraStatus status : k_menuStatuses) {
        const QString name = status_name(status);
        QAction* action = statusMenu->addAction(name);
        action->setCheckable(true);
        action->setData(int(status));
        // The check is set before the signal is connected. The handler reads the button's menu,
        // which is attached only after this loop, so an earlier connection would have it use a
        // null menu.
        action->setChecked(filterStatus.isEmpty() ? status != CAMERASTATUS_Absent : wanted.contains(name));
        connect(action, &QAction::toggled, this, &DashboardWidget::handleFilterStatusChanged);
    }
    ui->buttonFilterStatus->setMenu(statusMenu);
    // Restoring is not a change the application must hear about: only the record is brought in line.
    m_restoring = true;
    // Called by hand because the checks set above ran no handler: this passes the restored
    // statuses to the model and refreshes the cue.
    handleFilterStatusChanged();
    m_restoring = false;

    const QString sortField = qstring_from_string(options->sortField);
    // Stays 0, the first choice, when the stored text is unknown.
    int sortIndex = 0;
    // The items are plain texts, never translated: the stored sort is found again under any language.
    for (const SortItem& item : k_sortItems) {
        // The item's index is the count before it is added: for "Group" two items are already
        // there, so its index is 2.
        if (sortField == QLatin1String(item.text))
            sortIndex = ui->comboSortBy->count();
        ui->comboSortBy->addItem(QString::fromLatin1(item.text), item.column);
    }
    {
        const QSignalBlocker blockCombo(ui->comboSortBy);
        ui->comboSortBy->setCurrentIndex(sortIndex);
        const QSignalBlocker blockCheck(ui->checkReverseSort);
        ui->checkReverseSort->setChecked(options->reverseSort);
    }
    // The sort is applied directly, because the controls were set silently and their handler is
    // connected only afterwards.
    m_model.sort(ui->comboSortBy->currentData().toInt(),
                 options->reverseSort ? Qt::DescendingOrder : Qt::AscendingOrder);
    connect(ui->comboSortBy, &QComboBox::currentIndexChanged, this, &DashboardWidget::handleSortChanged);
    connect(ui->checkReverseSort, &QCheckBox::toggled, this, &DashboardWidget::handleSortChanged);

    {
        // Without the block, toggled would run its handler and announce an options change while
        // the window is still being built. The bar's visibility therefore has to be set separately
        // below. The two buttons restored earlier need no block, as they are connected to clicked,
        // which setChecked() does not emit.
        const QSignalBlocker block(ui->buttonFilters);
        ui->buttonFilters->setChecked(options->showFilters);
    }
    ui->filterBar->setVisible(options->showFilters);
}

DashboardWidget::~DashboardWidget()
{
    // The surface outlives nothing that draws: stop it calling back into a half-destroyed window.
    m_nanovgWidget.setContentProducer(nullptr);
    delete ui;
}

// Asks the surface for a new frame and draws nothing itself. It hides the QWidget function of the
// same name, so the connections above reach this one.
void DashboardWidget::repaint()
{
    m_nanovgWidget.requestUpdate();
}

// Tells the application that options were written. It stays silent while stored choices are being
// restored, as nothing has changed then.
void DashboardWidget::emitOptionsChanged()
{
    GUIApplication* app = panel_application();
    if (app && !m_restoring)
        emit app->optionsChanged();
}

void DashboardWidget::hideEvent(QHideEvent* event)
{
    QWidget::hideEvent(event);
    // While a parent hides us the visible flag may still be set when the event arrives.
    setTickConnected(false);
}

// The tick is kept only while something could animate and the window can be seen. Called at the
// start of each frame and when the surface's sight changes, so an option change takes effect with
// the repaint that follows it.
void DashboardWidget::updateTickConnection()
{
    const Options::Dashboard* options = dashboard_options();
    const bool animates = options && (options->highlightWarnings || options->showLiveview);
    // Not isVisible: a dock's tab behind another is visible to Qt, and drawing it for nobody kept the
    // main thread busy.
    setTickConnected(animates && widget_in_sight(this));
}

// Does nothing when the state already matches, so calling it every frame cannot stack up
// connections.
void DashboardWidget::setTickConnected(bool wish)
{
    if (wish == m_tickConnected)
        return;
    GUIApplication* app = panel_application();
    if (wish && app)
        m_tickConnection = connect(app, &GUIApplication::tick, this, &DashboardWidget::handleTick);
    else
        disconnect(m_tickConnection);
    // Without an application the state stays off, so a later call tries again instead of believing
    // that it is connected.
    m_tickConnected = wish && app;
}

// Decides from the notes of the last draw: pulses, the time of the next countdown step and the
// cameras with live view. The checks run from cheap to costly, and the tracker is asked only if
// the first two find nothing.
bool DashboardWidget::tickWantsFrame()
{
    // A pulse alone moves on at a modest rate; a new live-view frame or a countdown's second at once.
    if (m_framePulses && m_nanovgWidget.pulseFrameDue())
        return true;
    // Zero means that no tile is counting down. Otherwise this is the earliest moment at which a
    // tile's review text or picture changes.
    if (m_frameChangeAt != 0 && time_ticks() >= m_frameChangeAt)
        return true;
    if (m_frameLiveviews.empty())
        return false;
    GUIApplication* app = panel_application();
    if (!app)
        return false;
    gputracker_t& tracker = app->gpu()->tracker;
    for (int64_t cameraId : m_frameLiveviews) {
        // A camera without a tracker record has no frame to show yet and does not cause a redraw.
        const gpucamera_t* record = gputracker_camera(tracker, cameraId);
        if (record && gpucamera_liveview_is_new(tracker, *record))
            return true;
    }
    return false;
}

void DashboardWidget::handleTick()
{
    // On a software renderer a frame of the whole surface costs a good part of a core: an idle
    // Dashboard in front must not draw one every tick.
    if (tickWantsFrame())
        m_nanovgWidget.requestUpdate();
}

// ---- slots -----------------------------------------------------------------------------------------

void DashboardWidget::handlePhotoSaved(PhotoId photoId)
{
    // The signal carries only the photo, so its record is read to find the camera. The review
    // starts from the moment this runs, and the camera's cached photo is dropped so that the next
    // draw finds the new one.
    const PhotoRecord photo = SchemaContext().getPhoto(photoId);
    if (photo.camera_id.id > 0) {
        m_photoSavedTimes.insert(photo.camera_id.id, time_ticks());
        forgetPhotos(photo.camera_id);
    }
    repaint();
}

void DashboardWidget::handlePhotoLoaded(gpuphoto_t*)
{
    repaint();
}

void DashboardWidget::handleCameraInserted(CameraId cameraId)
{
    // Drops the whole record, so anything read under this id before is not shown for the new
    // camera.
    m_tileRecords.erase(cameraId.id);
    repaint();
}

void DashboardWidget::handleCameraDeleted(CameraId cameraId)
{
    m_tileRecords.erase(cameraId.id);
    repaint();
}

void DashboardWidget::handleCatalogueChanged()
{
    // Only the flags are cleared. The rows stay in place because forgetPhoto() matches on the
    // photo id kept in them.
    for (auto& [id, record] : m_tileRecords) {
        record.cameraRead = false;
        record.photoRead = false;
    }
    repaint();
}

void DashboardWidget::handlePhotoInserted(PhotoId photoId)
{
    // A photo without a readable camera may still be some camera's newest: forget them all.
    forgetPhotos(SchemaContext().getPhoto(photoId).camera_id);
    repaint();
}

// Marks the camera row as stale without asking for a repaint, which is left to the caller. A
// camera that was never drawn has no record and needs nothing.
void DashboardWidget::forgetCamera(CameraId cameraId)
{
    if (auto it = m_tileRecords.find(cameraId.id); it != m_tileRecords.end())
        it->second.cameraRead = false;
}

// Drops the photo rows of one camera, or of all cameras when the id is invalid. The camera rows
// stay valid, and the caller repaints.
void DashboardWidget::forgetPhotos(CameraId cameraId)
{
    if (!cameraId.isValid()) {
        for (auto& [id, record] : m_tileRecords)
            record.photoRead = false;
    } else if (auto it = m_tileRecords.find(cameraId.id); it != m_tileRecords.end()) {
        it->second.photoRead = false;
    }
}

// Finds tiles by the photo id they last read. A change to a photo that no tile has read costs no
// frame, which matters when many photos are updated.
void DashboardWidget::forgetPhoto(PhotoId photoId)
{
    bool shown = false;
    for (auto& [id, record] : m_tileRecords)
        if (record.photoId == photoId) {
            record.photoRead = false;
            shown = true;
        }
    // A tile's photo changed (its name, or it went): the tile is drawn again.
    if (shown)
        repaint();
}

// Returns the cached rows of one camera and reads from the database only what is missing, so most
// frames run no query. The result refers into the cache: do not hold it past a call that erases
// records.
const DashboardWidget::TileRecord& DashboardWidget::tileRecord(CameraId cameraId, bool withPhoto)
{
    // Creates an empty record on first use, with nothing marked as read.
    TileRecord& record = m_tileRecords[cameraId.id];
    if (record.cameraRead && (record.photoRead || !withPhoto))
        return record;
    SchemaContext context;
    if (!record.cameraRead) {
        record.camera = context.getCamera(cameraId);
        record.cameraRead = true;
    }
    // Camera and photo are read separately, so small tiles, which show no photo, never pay for the
    // photo queries. A camera without a photo gets empty rows and is still marked as read, or each
    // frame would query again.
    if (withPhoto && !record.photoRead) {
        Db* db = AppContext().db();
        record.photoId = db ? db->findLastPhotoIdByCameraId(cameraId) : PhotoId();
        record.photo = record.photoId.id >= 1 ? context.getPhoto(record.photoId) : PhotoRecord();
        record.metadata =
            record.photoId.id >= 1 ? context.findCameraMetadataByCameraId(cameraId) : CameraMetadataRecord();
        record.photoRead = true;
    }
    return record;
}

void DashboardWidget::handleHighlightWarningsToggled()
{
    if (Options::Dashboard* options = dashboard_options())
        options->highlightWarnings = ui->buttonHighlights->isChecked();
    repaint();
    emitOptionsChanged();
}

void DashboardWidget::handleInfoToggled()
{
    if (Options::Dashboard* options = dashboard_options())
        options->showInfo = ui->buttonInfo->isChecked();
    repaint();
    emitOptionsChanged();
}

void DashboardWidget::handleGroupChanged()
{
    applyFilterChoice(true);
}

void DashboardWidget::handleNodeChanged()
{
    applyFilterChoice(false);
}

// Serves both combos. The "ALL" entry carries an empty text, which switches the filter off, so the
// stored flag is simply whether the text is empty.
void DashboardWidget::applyFilterChoice(bool group)
{
    const QString text = (group ? ui->comboCameraGroup : ui->comboNode)->currentData().toString();
    setModelFilter(group, text);
    if (Options::Dashboard* options = dashboard_options()) {
        string_from_qstring(group ? options->filterGroup : options->filterNode, text);
        (group ? options->filterByGroup : options->filterByNode) = !text.isEmpty();
    }
    repaint();
    emitOptionsChanged();
}

// The text is set before the filter is switched on, so the filter does not start with the former
// name. Options are not written here, which lets the combos be refilled without touching the
// remembered choice.
void DashboardWidget::setModelFilter(bool group, const QString& text)
{
    if (group) {
        m_model.setGroup(text);
        m_model.filterGroup(!text.isEmpty());
    } else {
        m_model.setNode(text);
        m_model.filterNode(!text.isEmpty());
    }
    showFilterCue();
}

void DashboardWidget::handleShowFiltersToggled()
{
    if (Options::Dashboard* options = dashboard_options())
        options->showFilters = ui->buttonFilters->isChecked();
    emitOptionsChanged();
}

void DashboardWidget::populateGroupCombo()
{
    populateFilterCombo(true);
}

void DashboardWidget::populateNodeCombo()
{
    populateFilterCombo(false);
}

// Refills the combo from the database and selects the remembered entry again. It runs on each
// metadata or node change, so it must neither lose nor announce the choice.
void DashboardWidget::populateFilterCombo(bool group)
{
    if (!ui)
        return;
    QComboBox* combo = group ? ui->comboCameraGroup : ui->comboNode;
    // Clearing and adding items move the current index. Unblocked, that would run the change
    // handler and store an empty choice over the remembered one.
    const QSignalBlocker block(combo);
    const Options::Dashboard* options = dashboard_options();
    const QString remembered =
        options ? qstring_from_string(group ? options->filterGroup : options->filterNode) : QString();
    combo->clear();
    combo->addItem(QCoreApplication::translate("qx::DashboardWidget", "ALL"), QString());

    const char* query = group ? "SELECT DISTINCT group_name FROM camera_metadata WHERE group_name IS NOT NULL AND "
                                "group_name != '' ORDER BY group_name"
                              : "SELECT name FROM nodes WHERE name IS NOT NULL AND name != '' AND is_network = 1 "
                                "ORDER BY name";
    // A failing query leaves "ALL" alone: the filter then shows every camera.
    sqlite3* db = SchemaContext().connection().handle();
    sqlite3_stmt* statement = nullptr;
    if (db && sqlite3_prepare_v2(db, query, -1, &statement, nullptr) == SQLITE_OK) {
        while (sqlite3_step(statement) == SQLITE_ROW) {
            // The text is fetched before its length, so that the length counts the bytes of the
            // UTF-8 form just returned.
            const unsigned char* text = sqlite3_column_text(statement, 0);
            const int length = sqlite3_column_bytes(statement, 0);
            if (sqlite3_column_type(statement, 0) == SQLITE_TEXT && text && length > 0) {
                const QString value = QString::fromUtf8(reinterpret_cast<const char*>(text), length);
                combo->addItem(value, value);
            }
        }
    }
    // Does nothing for a null statement, so it also covers a failed prepare.
    sqlite3_finalize(statement);

    // The comparison is exact and case-sensitive, so "Left" does not select "left".
    const int index = remembered.isEmpty() ? 0 : combo->findData(remembered, Qt::UserRole, Qt::MatchExactly | Qt::MatchCaseSensitive);
    // A name that is gone gives -1, which becomes 0, "ALL". The option keeps the old name, so the
    // filter comes back once that name is listed again.
    combo->setCurrentIndex(std::max(index, 0));
    setModelFilter(group, combo->currentData().toString());
}

// Stores the sort under its shown text, the same text the constructor looks for when it restores
// the choice.
void DashboardWidget::handleSortChanged()
{
    const int column = ui->comboSortBy->currentData().toInt();
    const bool reverse = ui->checkReverseSort->isChecked();
    m_model.sort(column, reverse ? Qt::DescendingOrder : Qt::AscendingOrder);
    if (Options::Dashboard* options = dashboard_options()) {
        string_from_qstring(options->sortField, ui->comboSortBy->currentText());
        options->reverseSort = reverse;
    }
    repaint();
    emitOptionsChanged();
}

// Rebuilds the whole set from the menu at each toggle, so no separate state has to be kept in
// step. The menu must already be attached to the button.
void DashboardWidget::handleFilterStatusChanged()
{
    const QList<QAction*> actions = ui->buttonFilterStatus->menu()->actions();
    QSet<int> statuses;
    QStringList names;
    for (QAction* action : actions) {
        if (!action->isChecked())
            continue;
        statuses.insert(action->data().toInt());
        names.append(action->text());
    }
    // All statuses checked is passed on as an empty set, meaning no status filter. Unchecking
    // everything gives the same empty set, and showFilterCue() treats both cases alike.
    if (statuses.size() == actions.size())
        statuses.clear();
    m_model.setStatuses(statuses);
    if (Options::Dashboard* options = dashboard_options())
        string_from_qstring(options->filterStatus, names.join(','));
    showFilterCue();
    repaint();
    emitOptionsChanged();
}

// Collects a text for each active filter and shows them on the filter button, so a narrowed view
// can be noticed while the bar is hidden. It may run before the status menu exists, which it then
// passes over.
void DashboardWidget::showFilterCue()
{
    if (!ui)
        return;
    QStringList active;
    const QString group = ui->comboCameraGroup->currentData().toString();
    if (!group.isEmpty())
        active.append(ui->labelFilterGroup->text() + QLatin1Char(' ') + group);
    const QString node = ui->comboNode->currentData().toString();
    if (!node.isEmpty())
        active.append(ui->labelFilterNode->text() + QLatin1Char(' ') + node);
    if (QMenu* menu = ui->buttonFilterStatus->menu()) {
        // Absent cameras are hidden from the start: only a choice that differs from that is a cue.
        QStringList checked;
        bool standard = true;
        int count = 0;
        for (QAction* action : menu->actions()) {
            const bool absent = action->data().toInt() == int(CAMERASTATUS_Absent);
            // Stays true only while each entry has its standard state: checked for all but Absent.
            // Checking Absent or unchecking Ready each makes it false.
            standard = standard && action->isChecked() != absent;
            if (action->isChecked()) {
                checked.append(action->text());
                count++;
            }
        }
        // With none or all checked the model receives no status filter, so there is nothing to
        // point out.
        if (!standard && count > 0 && count < menu->actions().size())
            active.append(ui->buttonFilterStatus->text() + QStringLiteral(": ") + checked.join(QStringLiteral(", ")));
    }
    set_filter_cue(ui->buttonFilters, QCoreApplication::translate("DashboardWidget", "Show Filters"), active);
}

void DashboardWidget::hideFilters()
{
    // Unchecking the button emits toggled, whose handler hides the bar and stores the option. The
    // filters themselves stay in force.
    ui->buttonFilters->setChecked(false);
}

// ---- drawing ---------------------------------------------------------------------------------------

void DashboardWidget::draw(gpu_t* gpu, gpuview_t* view, UIState* uiState)
{
    // The notes for the tick are reset before any tile is drawn, because the tiles only add to
    // them. Resetting ahead of the early return also stops old notes from asking for frames.
    updateTickConnection();
    m_framePulses = false;
    m_frameLiveviews.clear();
    m_frameChangeAt = 0;
    NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
    if (!vg)
        return;
    const float width = uiState->width, height = uiState->height;
    const int n = m_model.rowCount();
    const DashboardGrid grid = dashboard_grid(n, width, height);
    drawHeader(gpu, uiState, grid.gap);

    bool hoveredSmall = false;
    Rect2 hoveredTile{};
    CameraId hoveredCamera;
    int hoveredRow = -1;
    for (int i = 0; i < n; i++) {
        // A row without a valid camera leaves its place empty instead of shifting the tiles after
        // it.
        const CameraId cameraId = cameraIdFromIndex(m_model.index(i, k_colStatus));
        if (cameraId.id <= 0)
            continue;
        const Rect2 tile = dashboard_tile_rect(grid, i);
        if (tile.width() < k_dashboardSmallTile || tile.height() < k_dashboardSmallTile) {
            drawSmallTile(gpu, uiState, cameraId, i, tile);
            // The hovered small tile is only remembered here. Its enlarged view is drawn after the
            // loop, since tiles drawn later would otherwise cover it.
            if (tile.contains(uiState->mouse)) {
                hoveredSmall = true;
                hoveredTile = tile;
                hoveredCamera = cameraId;
                hoveredRow = i;
            }
        } else {
            drawTile(gpu, view, uiState, cameraId, i, tile, false);
        }
    }
    if (!hoveredSmall)
        return;
    const Rect2 r = dashboard_magnifier_rect(hoveredTile, grid.gap, width, height);
    nvgBeginPath(vg);
    gpunanovg_rounded_rect(vg, r.inset(grid.gap, grid.gap), 4.0f);
    nvgFillColor(vg, NVGcolor{0.0f, 0.0f, 0.0f, 0.8f});
    nvgFill(vg);
    // Passing true forces the full information box, whatever the option says.
    drawTile(gpu, view, uiState, hoveredCamera, hoveredRow, r, true);
    nvgBeginPath(vg);
    gpunanovg_rounded_rect(vg, r, 4.0f);
    nvgStrokeColor(vg, k_hoverColour);
    nvgStrokeWidth(vg, 2.0f);
    nvgStroke(vg);
}

// Draws the ready count on a bar that turns red as soon as one shown camera is not ready, with the
// transfer progress to the right of the text.
void DashboardWidget::drawHeader(gpu_t* gpu, const UIState* uiState, float gap)
{
    NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
    int ready = 0;
    const int total = dashboard_count_ready(m_model, &ready);
    const float width = uiState->width;
    fill_rect(vg, Rect2{gap, gap, width - gap, k_dashboardHeaderHeight},
              ready < total ? NVGcolor{0.6f, 0.1f, 0.1f, 1.0f} : NVGcolor{0.2f, 0.2f, 0.2f, 1.0f});

    // Saved and restored so that the font and alignment set here do not reach the tiles.
    nvgSave(vg);
    nvgFontFaceId(vg, gpu->font_sans);
    nvgFontSize(vg, 12.0f);
    nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_MIDDLE);
    const float cy = gap + (k_dashboardHeaderHeight - gap) * 0.5f;
    nvgFillColor(vg, NVGcolor{1.0f, 1.0f, 1.0f, 1.0f});
    // The returned end of the text is where the progress bar starts, so the two do not overlap
    // whatever the count's length.
    const float textEnd = nvgText(vg, gap + 8.0f, cy, dashboard_header_text(ready, total).c_str(), nullptr);

    grid_t* grid = panel_grid();
    const gridstats_t* stats = grid ? grid_stats(*grid) : nullptr;
    if (stats && stats->transfers_active > 0) {
        const Rect2 bar{textEnd + 8.0f, cy - 6.0f, width - gap - 8.0f, cy + 6.0f};
        fill_rect(vg, bar, NVGcolor{0.15f, 0.15f, 0.15f, 1.0f});
        // Progress is capped at 100, so the fill cannot run past its bar: at 25 percent a bar 400
        // wide is filled for 100.
        const float percent = float(std::min<uint32_t>(stats->transfer_progress, 100));
        fill_rect(vg, Rect2{bar.left, bar.top, bar.left + bar.width() * percent / 100.0f, bar.bottom},
                  NVGcolor{0.1f, 0.4f, 0.6f, 1.0f});
        char text[64];
        std::snprintf(text, sizeof(text), "%u transfers (%u%%)", stats->transfers_active,
                      std::min<uint32_t>(stats->transfer_progress, 100));
        nvgTextAlign(vg, NVG_ALIGN_CENTER | NVG_ALIGN_MIDDLE);
        nvgFillColor(vg, NVGcolor{1.0f, 1.0f, 1.0f, 1.0f});
        nvgText(vg, (bar.left + bar.right) * 0.5f, cy, text, nullptr);
    }
    nvgRestore(vg);
}

// Draws a tile too small for text: the status colour, a triangle if the batch differs, and the
// hover frame with its menu. The photo rows are not read.
void DashboardWidget::drawSmallTile(gpu_t* gpu, const UIState* uiState, CameraId cameraId, int row, const Rect2& tile)
{
    NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
    const Options* all = panel_options();
    // Without options the highlight counts as on.
    const bool highlight = all ? all->dashboard.highlightWarnings : true;
    const CameraRecord& camera = tileRecord(cameraId, false).camera;
    fill_rect(vg, tile, status_colour(camera.status, highlight, uiState->pulse));
    m_framePulses = m_framePulses || (highlight && status_pulses(camera.status));

    const int batch = m_model.index(row, k_colBatch).data().toInt();
    // The batch is compared only for connected cameras and only when there are options to compare
    // with.
    if (is_connected(camera.status) && all && batch != int(all->batchNum)) {
        m_framePulses = m_framePulses || highlight;
        const float cx = (tile.left + tile.right) * 0.5f, cy = (tile.top + tile.bottom) * 0.5f;
        // The triangle reaches 35 percent of the shorter side from the centre: 7 pixels in a tile
        // of 20 by 30.
        const float s = 0.35f * std::min(tile.width(), tile.height());
        fill_triangle(vg, {cx, cy - s}, {cx + s, cy + s}, {cx - s, cy + s}, warning_colour(highlight, uiState->pulse));
    }
    if (tile.contains(uiState->mouse)) {
        stroke_hover(vg, tile);
        if (uiState->wentDown(UIButton_Right))
            m_cameraMenu->popupForCamera(cameraId, uiState->mapToGlobal(uiState->mouse));
    }
}

// Draws a full tile in layers, each over the one before: photo or status colour, live view,
// placeholder, texts and badge, hover frame. It serves the grid and the enlarged view alike, and
// adds to the notes that the tick reads.
void DashboardWidget::drawTile(gpu_t* gpu, gpuview_t* view, UIState* uiState, CameraId cameraId, int row,
                               const Rect2& tile, bool popup)
{
    NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
    const Options* all = panel_options();
    // Holds default options when there are none. It is declared outside the expression so that the
    // reference below stays valid for the whole function.
    std::optional<Options> defaultsAll;
    const Options& top = all ? *all : defaultsAll.emplace();
    const Options::Dashboard& options = top.dashboard;
    const TileRecord& record = tileRecord(cameraId, options.showPhotos);
    const CameraRecord& camera = record.camera;
    const float pulse = uiState->pulse;
    const NVGcolor statusColour = status_colour(camera.status, options.highlightWarnings, pulse);
    m_framePulses = m_framePulses || (options.highlightWarnings && status_pulses(camera.status));
    gputracker_t& tracker = gpu_get_tracker(*gpu);

    // 1. The newest photo, or the status colour.
    bool drawn = false;
    // Where the picture stands in the tile: the overlays keep to it, not to the square around it.
    Rect2 picture = tile;
    QString photoName;
    if (options.showPhotos) {
        const PhotoId photoId = record.photoId;
        if (photoId.id >= 1) {
            const PhotoRecord& photo = record.photo;
            const CameraMetadataRecord& metadata = record.metadata;
            photoName = qstring_from_string(photo.name);
            // With no photo in the tracker yet, or a texture that is not loaded, drawn stays false
            // and the placeholder shows. The photoLoaded signal then brings a new frame.
            if (gpuphoto_t* gpuPhoto = gputracker_photo(tracker, photoId)) {
                // The first orientation comes from the photo's record alone, because the texture
                // is not chosen yet. It serves to work out the size on screen, by which the
                // texture is picked.
                const Orientation o1 = compute_display_orientation(nullptr, photo, metadata, options.applyPhotoRotation,
                                                                   options.applyCameraRotation, false);
                const Rect2 target =
                    Rect2{0, 0, float(photo.width), float(photo.height)}.orientedSize(o1).fitInto(tile);
                gputexture_t* texture = gpuphoto_texture_for_rect(*gpuPhoto, target, o1);
                if (texture && gputexture_is_loaded(*texture)) {
                    gpuview_use_texture(*view, texture);
                    const imageinfo_t info = gputexture_touch(*texture)->info;
                    // Worked out again with the loaded image's own information, which may differ
                    // from the record in size and orientation. The picture is placed by this
                    // second result.
                    const Orientation o2 = compute_display_orientation(
                        &info, photo, metadata, options.applyPhotoRotation, options.applyCameraRotation, false);
                    const Rect2 rect =
                        Rect2{0, 0, float(info.width), float(info.height)}.orientedSize(o2).fitInto(tile);
                    gpunanovg_draw_texture(vg, *texture, Rect2{0, 0, 1, 1}, rect, o2, 1.0f);
                    drawn = true;
                    picture = rect;
                }
            }
        }
    } else {
        // Without photos the whole tile carries the status colour, so the status text needs no
        // coloured pill later.
        fill_rect(vg, tile, statusColour);
        drawn = true;
    }

    // 2. Live view, except while the camera's newest photo is under review.
    const auto saved = m_photoSavedTimes.constFind(cameraId.id);
    // A camera with no photo saved since the window opened is not under review.
    const int reviewLeft = saved == m_photoSavedTimes.constEnd()
                               ? 0
                               : dashboard_review_left(saved.value(), uiState->timestamp(), options.photoReviewTime);
    const bool reviewing = reviewLeft > 0;
    // Live view must have delivered at least one frame. Being switched on alone does not replace
    // the photo.
    const bool liveviewRuns = camera.liveview_is_enabled && camera.liveview_num_frames > 0;
    if (options.showLiveview && liveviewRuns) {
        if (!reviewing) {
            // Noted even before a texture is loaded, so that the tick keeps watching for the
            // camera's next frame.
            m_frameLiveviews.push_back(cameraId.id);
        } else {
            // The countdown's next second, and live view's return after the last one.
            const int64_t next = saved.value() + time_to_ticks(int64_t(options.photoReviewTime - reviewLeft + 1),
                                                               TIMEUNIT_Seconds);
            m_frameChangeAt = m_frameChangeAt == 0 ? next : std::min(m_frameChangeAt, next);
        }
    }
    if (options.showLiveview && liveviewRuns && !reviewing) {
        // This is the tracker's record and hides the tile record of the same name inside this
        // block.
        if (gpucamera_t* record = gputracker_camera(tracker, cameraId.id)) {
            gputexture_t* texture = gpucamera_liveview_texture(tracker, *record);
            if (texture && gputexture_is_loaded(*texture)) {
                gpuview_use_texture(*view, texture);
                // An unknown size counts as square, which avoids a division by zero.
                const float aspect = texture->info.width && texture->info.height
                                         ? float(texture->info.width) / float(texture->info.height)
                                         : 1.0f;
                // The frame takes the tile's full width and is centred in height: at 300 wide with
                // an aspect of 1.5 it is 200 high.
                const float h = tile.width() / aspect;
                const float cy = (tile.top + tile.bottom) * 0.5f;
                const Rect2 frame{tile.left, cy - h * 0.5f, tile.right, cy + h * 0.5f};
                NVGpaint paint = gpunanovg_texture_paint(vg, *texture, Rect2{0, 0, 1, 1}, frame, ORIENTATION_None);
                // The paint's colour multiplies the texture, so 100 leaves the picture as it is
                // and 50 halves its brightness.
                if (options.liveviewBrightness != 100) {
                    const float b = options.liveviewBrightness / 100.0f;
                    paint.innerColor = NVGcolor{b, b, b, 1.0f};
                }
                // Must follow the brightness step, which sets alpha back to 1. The value works as
                // an opacity: 40 gives an alpha of 0.4 and lets the photo below show through.
                if (options.liveviewTransparency != 100)
                    paint.innerColor.a = options.liveviewTransparency / 100.0f;
                nvgBeginPath(vg);
                gpunanovg_rect(vg, frame);
                nvgFillPaint(vg, paint);
                nvgFill(vg);
                drawn = true;
                // Clamped so that texts and badge stay inside the tile even when the frame is
                // higher than it.
                picture = frame.clampedTo(tile);
            }
        }
    }

    // 3. Nothing to show yet.
    if (!drawn)
        gpunanovg_draw_placeholder(vg, tile);

    // 4. The information box.
    const bool hovered = tile.contains(uiState->mouse);
    const QString name = m_model.index(row, k_colName).data().toString();
    // Hovering opens the full box for one tile while information is switched off for the rest.
    const bool expanded = popup || options.showInfo || hovered;
    if (!name.isEmpty()) {
        // The status text fades together with the pulsing colour behind it.
        const float textAlpha =
            options.highlightWarnings &&
                    (camera.status == CAMERASTATUS_Lost || camera.status == CAMERASTATUS_Disconnected)
                ? pulse
                : 1.0f;
        const NVGcolor white{1.0f, 1.0f, 1.0f, 1.0f};
        const NVGcolor statusText{1.0f, 1.0f, 1.0f, textAlpha};
        nvgSave(vg);
        gpunanovg_scissor(vg, picture);
        nvgFontFaceId(vg, gpu->font_sans);
        nvgFontSize(vg, 12.0f);
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        const QByteArray status = m_model.index(row, k_colStatus).data().toString().toUtf8();
        // Measured after the font and size are set, as the whole layout below is built on this
        // width and height.
        const Rect2 statusBounds = gpunanovg_text_bounds(vg, vec2_t{0, 0}, status.constData());
        const float w = statusBounds.width(), h = statusBounds.height();
        // From here the origin lies 4 pixels inside the picture, so its left edge is at -4 and its
        // right edge at the width minus 4.
        nvgTranslate(vg, picture.left + 4.0f, picture.top + 4.0f);
        auto pill = [&]() {
            // When the tile itself is filled with the status colour, a pill in the same colour
            // would not be seen.
            if (!options.showPhotos)
                return;
            nvgBeginPath(vg);
            gpunanovg_rounded_rect(vg, Rect2{0, 0, w + 8.0f, h + 8.0f}, 4.0f);
            nvgFillColor(vg, statusColour);
            nvgFill(vg);
        };
        if (!expanded) {
            pill();
            nvgFillColor(vg, statusText);
            nvgText(vg, 4.0f, 4.0f, status.constData(), nullptr);
        } else {
            // Laid out the way a photo grid labels its pictures: the status and the camera's name in
            // one row along the top, the settings and the photo's name in a caption band along the
            // bottom, so the subject in the middle of the photo stays clear. Every line is cut to the
            // picture's width, and a line that does not fit wholly into the picture is left out rather
            // than cut in half.
            const float lineH = h + 2.0f;
            const float right = picture.width() - 8.0f;  // in the origin moved 4 pixels in
            const float rowEnd = h + 8.0f;

            struct Line {
                std::string text;
                bool warning = false;  // the batch line when the batch differs from the current one
                bool photoName = false;
            };
            std::vector<Line> lines;
            bool mismatch = false;
            if (is_connected(camera.status)) {
                const int batch = m_model.index(row, k_colBatch).data().toInt();
                mismatch = batch != int(top.batchNum);
                lines.push_back({QStringLiteral("%1 %2")
                                     .arg(QCoreApplication::translate("qx::PhotoGridModel", "Batch"))
                                     .arg(batch)
                                     .toUtf8()
                                     .toStdString(),
                                 mismatch, false});
                std::string exposure, iso;
                dashboard_exposure_lines(m_model.index(row, k_colShutter).data().toString(),
                                         m_model.index(row, k_colAperture).data().toString(),
                                         m_model.index(row, k_colIso).data().toString(), &exposure, &iso);
                lines.push_back({exposure + "   " + iso, false, false});
            }
            if (drawn && !photoName.isEmpty())
                lines.push_back({photoName.toUtf8().toStdString(), false, true});
            // The live-view badge keeps the bottom left corner: the band stands above it.
            const bool badge = options.showLiveview && liveviewRuns;
            // The picture's bottom edge in the moved origin, less 30 pixels when the badge needs
            // the space below.
            const float bandBottom = picture.height() - 4.0f - (badge ? 30.0f : 0.0f);
            // Counts the whole lines between the top row and the band's bottom. With h = 12 a line
            // takes 14 and the top row ends at 20, so a picture 80 high without a badge gives (76
            // - 6 - 20 - 4) / 14, or 3 lines. The tests keep a negative height from becoming a
            // huge unsigned count.
            const size_t fitting = bandBottom - 6.0f > rowEnd + 4.0f
                                    ? size_t(std::max(0.0f, (bandBottom - 6.0f - rowEnd - 4.0f) / lineH))
                                    : 0;
            // In a small tile the band keeps to the lower half; the batch line comes first.
            const size_t half = size_t(std::max(0.0f, (picture.height() * 0.5f - 6.0f) / lineH));
            if (lines.size() > std::min(fitting, half))
                lines.resize(std::min(fitting, half));
            // A batch that differs is the one thing a tile must never lose: with no room for its line
            // in the band, its triangle goes into the top row, after the status when there is room,
            // else at the row's right end. A picture too low even for that row gets the small tiles'
            // centred triangle.
            const bool rowWarning = mismatch && (lines.empty() || !lines.front().warning);
            // Noted for any mismatch, as the triangle pulses wherever it ends up being drawn.
            m_framePulses = m_framePulses || (mismatch && options.highlightWarnings);
            const bool rowFits = picture.height() >= rowEnd + 4.0f;
            // A negative value means that the top row has no triangle.
            float triangleX = -1.0f;
            // The pill ends at w + 8 and the name's box starts 4 pixels before the name, which
            // leaves a gap of 4 between them.
            float nameX = w + 16.0f;
            if (rowWarning && rowFits) {
                // With w = 40 and h = 12 the triangle spans 52 to 64 if the row is at least 64
                // wide, and the name moves on to 72.
                if (w + 12.0f + h <= right) {
                    triangleX = w + 12.0f;
                    nameX = triangleX + h + 8.0f;
                } else {
                    triangleX = std::max(0.0f, right - h);
                }
            }

            pill();
            nvgFillColor(vg, statusText);
            nvgText(vg, 4.0f, 4.0f, status.constData(), nullptr);
            const std::string nameText =
                nameX < right ? photo_elide_right(vg, name.toUtf8().toStdString(), right - nameX - 4.0f) : std::string();
            // One dark box behind the name and the triangle, so both read on any photo.
            float boxLeft = 0.0f, boxRight = 0.0f;
            if (!nameText.empty()) {
                boxLeft = nameX - 4.0f;
                boxRight = nameX + gpunanovg_text_bounds(vg, vec2_t{0, 0}, nameText.c_str()).width() + 4.0f;
            }
            // Widens the box to cover both name and triangle, or builds it around the triangle
            // alone when no name fits.
            if (triangleX >= 0.0f) {
                const bool named = boxRight > boxLeft;
                boxLeft = named ? std::min(boxLeft, triangleX - 4.0f) : triangleX - 4.0f;
                boxRight = named ? std::max(boxRight, triangleX + h + 4.0f) : triangleX + h + 4.0f;
            }
            if (boxRight > boxLeft) {
                nvgBeginPath(vg);
                gpunanovg_rounded_rect(vg, Rect2{boxLeft, 0.0f, boxRight, rowEnd}, 4.0f);
                nvgFillColor(vg, NVGcolor{0.0f, 0.0f, 0.0f, 0.6f});
                nvgFill(vg);
            }
            if (!nameText.empty()) {
                nvgFillColor(vg, white);
                nvgText(vg, nameX, 4.0f, nameText.c_str(), nullptr);
            }
            if (triangleX >= 0.0f) {
                fill_triangle(vg, {triangleX + h * 0.5f, 3.0f}, {triangleX + h, 3.0f + h}, {triangleX, 3.0f + h},
                              warning_colour(options.highlightWarnings, pulse));
            } else if (rowWarning) {
                // The 4 pixels are taken off because the origin has been moved in by that much:
                // this is the picture's true centre.
                const float cx = picture.width() * 0.5f - 4.0f, cy = picture.height() * 0.5f - 4.0f;
                const float s = 0.35f * std::min(picture.width(), picture.height());
                fill_triangle(vg, {cx, cy - s}, {cx + s, cy + s}, {cx - s, cy + s},
                              warning_colour(options.highlightWarnings, pulse));
            }

            if (!lines.empty()) {
                const float bandTop = bandBottom - 6.0f - float(lines.size()) * lineH;
                nvgBeginPath(vg);
                // Starts at -4 and ends at the width minus 4, so the band reaches both edges of
                // the picture.
                gpunanovg_rect(vg, Rect2{-4.0f, bandTop, picture.width() - 4.0f, bandBottom});
                nvgFillColor(vg, NVGcolor{0.0f, 0.0f, 0.0f, 0.6f});
                nvgFill(vg);
                nvgFillColor(vg, white);
                for (size_t i = 0; i < lines.size(); i++) {
                    const float y = bandTop + 4.0f + float(i) * lineH;
                    // A warning line gives up room for the triangle that follows its text, so
                    // cutting the text leaves the triangle in view.
                    const float space = right - 4.0f - (lines[i].warning ? h + 4.0f : 0.0f);
                    // The photo's name keeps its end (the number), the others their start.
                    const std::string text = lines[i].photoName ? photo_elide_left(vg, lines[i].text, space)
                                                                : photo_elide_right(vg, lines[i].text, space);
                    // The returned end position places the triangle right after the text, however
                    // much of it was cut.
                    const float end = nvgText(vg, 4.0f, y, text.c_str(), nullptr);
                    if (lines[i].warning) {
                        const float ly = y - 1.0f;
                        fill_triangle(vg, {end + 4.0f + h * 0.5f, ly}, {end + 4.0f + h, ly + h}, {end + 4.0f, ly + h},
                                      warning_colour(options.highlightWarnings, pulse));
                        // Drawing the triangle changed the fill colour, and the next line would
                        // otherwise be drawn in the warning colour.
                        nvgFillColor(vg, white);
                    }
                }
            }
        }
        // Also undoes the moved origin and the clipping, so what follows works in surface
        // coordinates again.
        nvgRestore(vg);

        // The live-view badge, in the surface's own frame.
        if (options.showLiveview && liveviewRuns && expanded) {
            int state = 0;
            const std::string text = dashboard_liveview_badge(camera.video_is_enabled, reviewLeft, &state);
            m_framePulses = true;  // the badge's light pulses
            // Inside the picture's bottom-left corner and cut at its edges, never hanging off the tile.
            nvgSave(vg);
            gpunanovg_scissor(vg, picture);
            // Sits near the bottom edge, but in a very low picture it is held 4 pixels below the
            // top edge instead of rising out of it.
            gpunanovg_draw_status_badge(vg, picture.left + 18.0f, std::max(picture.top + 4.0f, picture.bottom - 34.0f),
                                        *gpu, *uiState, text.c_str(), state);
            nvgRestore(vg);
        }
    }

    // 5. Hover and the context menu.
    if (hovered) {
        // Drawn last, so the frame lies over the picture and the texts. In the enlarged view the
        // tile is the enlarged box, so the menu also opens from there.
        stroke_hover(vg, tile);
        if (uiState->wentDown(UIButton_Right) && cameraId.id > 0)
            m_cameraMenu->popupForCamera(cameraId, uiState->mapToGlobal(uiState->mouse));
    }
}

}  // namespace qx
