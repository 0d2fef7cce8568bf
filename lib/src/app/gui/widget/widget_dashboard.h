// The Dashboard: every camera of the rig as a tile in one drawing surface, under a header line that
// counts the ready cameras and the running photo transfers. A toolbar and a hideable filter bar choose
// the cameras (group, node, status) and their order; the view options live in the options record and
// are read at every use. The window never talks to cameras itself: its context menu works through its
// own command hub. GUI thread only.
//
// Repaints happen on request only: the application's change signals, the filter and sort slots, and,
// while highlights or live view are on and the window is in sight, a GUI tick whose moment changes
// what the last frame showed: a pulsing warning on it (at the surface's pulse rate, not every tick), a
// live view with a new frame, a review countdown whose second ran out. A tick with nothing moving draws
// nothing.
#pragma once

#include "app/gui/gpu/gpu_geometry.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_actions.h"
#include "app/gui/model/model_camerafilter.h"
#include "app/gui/widget/widget_dashboardlvoptions.h"
#include "app/gui/widget/widget_dashboardoptions.h"

#include "qx/db/recordid.h"
#include "qx/db/records.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QMetaObject>
#include <QString>
#include <QWidget>

#include <string>
#include <unordered_map>
#include <vector>

struct gpu_t;
struct gpuview_t;

namespace Ui {
class DashboardWidget;
}

namespace qx {

class CameraMenu;
class UIState;
struct gpuphoto_t;

// The tile grid of one frame: columns, rows, the gap between tiles (and around the grid and the
// header line) and the pitch from one tile to the next.
struct DashboardGrid {
    int cols = 1;
    int rows = 1;
    float gap = 10.0f;
    float stepX = 0.0f;
    float stepY = 0.0f;
};

// The header band's height; the tiles fill the surface below it.
constexpr float k_dashboardHeaderHeight = 36.0f;
// Tiles narrower or lower than this are drawn as plain status rectangles.
constexpr float k_dashboardSmallTile = 28.0f;

// The grid for n tiles on a surface of width x height (header band included).
DashboardGrid dashboard_grid(int n, float width, float height);
// Where tile i lies.
Rect2 dashboard_tile_rect(const DashboardGrid& grid, int i);
// The enlarged copy of a hovered small tile: right of it, or left when there is no room, kept above
// the bottom edge.
Rect2 dashboard_magnifier_rect(const Rect2& tile, float gap, float width, float height);
// "3 cameras ready" or "3 of 4 cameras ready".
std::string dashboard_header_text(int ready, int total);
// Busy cameras count as ready: they are working, not failing.
bool dashboard_status_is_ready(CameraStatus status);
// Whole seconds of review left at frameTicks for a photo saved at savedTicks (performance-counter
// ticks); 0 once live view may return.
int dashboard_review_left(int64_t savedTicks, int64_t frameTicks, int reviewTime);
// The live-view badge's text and state (0 red while recording, 1 yellow while reviewing, 2 green).
std::string dashboard_liveview_badge(bool recording, int reviewLeft, int* state);
// The info box's exposure and ISO lines; an empty value shows as "-".
void dashboard_exposure_lines(const QString& shutter, const QString& aperture, const QString& iso,
                              std::string* exposure, std::string* isoLine);
// The cameras a camera model shows (the return value) and how many of them are ready, read from the
// status texts of column 0.
int dashboard_count_ready(const QAbstractItemModel& model, int* ready);

class DashboardWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qx::NanoVGWidget::ContentProducer)

public:
    explicit DashboardWidget(QWidget* parent = nullptr);
    ~DashboardWidget() override;

    void draw(gpu_t* gpu, gpuview_t* view, UIState* ui) override;
    void updateTickConnection();

    // For tests and tools: the surface, the filtered cameras in tile order, the tick state, the time
    // a camera's last photo was saved (performance-counter ticks), and the menu with its command hub.
    NanoVGWidget* surface() { return &m_nanovgWidget; }
    const FilteredCameraModel& model() const { return m_model; }
    bool isTickConnected() const { return m_tickConnected; }
    // Whether a GUI tick now would draw a frame: the last frame showed something that moves since.
    bool tickWantsFrame();
    void setPhotoSavedTime(CameraId cameraId, int64_t ticks) { m_photoSavedTimes.insert(cameraId.id, ticks); }
    CameraMenu* cameraMenu() const { return m_cameraMenu; }
    const Actions& actions() const { return m_actions; }

public slots:
    void handlePhotoSaved(PhotoId photoId);
    void handlePhotoLoaded(qx::gpuphoto_t* photo);
    void handleCameraInserted(CameraId cameraId);
    void handleCameraDeleted(CameraId cameraId);
    void handleHighlightWarningsToggled();
    void handleInfoToggled();
    void handleGroupChanged();
    void handleNodeChanged();
    void handleShowFiltersToggled();
    void populateGroupCombo();
    void populateNodeCombo();
    void handleSortChanged();
    void handleFilterStatusChanged();
    void hideFilters();

protected:
    void hideEvent(QHideEvent* event) override;

private:
    void repaint();
    void emitOptionsChanged();
    void setTickConnected(bool wish);
    void handleTick();
    // The group (true) or node twins of the filter combos.
    void populateFilterCombo(bool group);
    void applyFilterChoice(bool group);
    void setModelFilter(bool group, const QString& text);
    // Lights buttonFilters while the group, node or status filter hides cameras, naming them in its tip.
    void showFilterCue();
    void drawHeader(gpu_t* gpu, const UIState* ui, float gap);
    void drawSmallTile(gpu_t* gpu, const UIState* ui, CameraId cameraId, int row, const Rect2& tile);
    void drawTile(gpu_t* gpu, gpuview_t* view, UIState* ui, CameraId cameraId, int row, const Rect2& tile,
                  bool popup);

    // What a tile reads from the catalogue, kept per camera between frames. A frame would otherwise
    // read four rows for each of a hundred tiles; the parts are read again only after the change
    // signals of the rows they came from.
    struct TileRecord {
        bool cameraRead = false;
        CameraRecord camera;
        bool photoRead = false;  // the newest photo id, its row and the camera's metadata row
        PhotoId photoId;
        PhotoRecord photo;
        CameraMetadataRecord metadata;
    };
    const TileRecord& tileRecord(CameraId cameraId, bool withPhoto);
    void forgetCamera(CameraId cameraId);
    // The newest-photo parts of one camera, or of every camera when the id is not valid.
    void forgetPhotos(CameraId cameraId);
    // The newest-photo parts that show this photo.
    void forgetPhoto(PhotoId photoId);
    void handlePhotoInserted(PhotoId photoId);
    // Every part of every tile is read again: the catalogue changed after the row signals came.
    void handleCatalogueChanged();

    Ui::DashboardWidget* ui = nullptr;
    NanoVGWidget m_nanovgWidget;
    // The two option panels of the toolbar's menus; they edit the dashboard block of the options.
    DashboardOptionsWidget m_optionsWidget;
    DashboardLVOptionsWidget m_lvOptionsWidget;
    FilteredCameraModel m_model;
    Actions m_actions;
    CameraMenu* m_cameraMenu = nullptr;
    QHash<int64_t, int64_t> m_photoSavedTimes;
    std::unordered_map<int64_t, TileRecord> m_tileRecords;
    bool m_tickConnected = false;
    // What moves in the last frame drawn: a colour that pulses, the cameras whose live view it showed
    // (or waited for), and when a review countdown it showed reaches its next second (0: none).
    bool m_framePulses = false;
    std::vector<int64_t> m_frameLiveviews;
    int64_t m_frameChangeAt = 0;
    bool m_restoring = false;
    QMetaObject::Connection m_tickConnection;
};

}  // namespace qx
