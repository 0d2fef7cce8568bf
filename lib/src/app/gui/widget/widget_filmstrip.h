// The Filmstrip window: the catalogued photos as a strip or a grid of thumbnails, filtered by camera,
// group, session, type, rating and numbers, sorted by one of eight fields. A click views a photo, a
// click on a star rates it, a right click opens the photo menu; the arrow, page, Home and End keys
// walk through the photos.
//
// The layout arithmetic is kept in free functions so that it can be checked without a GPU.
#pragma once

#include "app/gui/gpu/gpu_geometry.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/model/model_photofilter.h"
#include "app/gui/widget/widget_filmstripoptions.h"
#include "qx/core/enums.h"
#include "qx/db/recordid.h"
#include "qx/db/records.h"

#include <QList>
#include <QModelIndex>
#include <QSizeF>
#include <QWidget>

#include <functional>
#include <memory>
#include <string>
#include <vector>

class QComboBox;
class QMenu;
class QBoxLayout;
class QGridLayout;
class QVBoxLayout;
struct NVGcontext;
struct NVGcolor;

namespace Ui {
class FilmstripWidget;
}

namespace qx {
class Actions;
class PhotoMenu;
class UIState;
}  // namespace qx

// Grid always comes with vertical: a grid scrolls vertically.
struct filmstriplayout_t {
    bool vertical = false;
    bool grid = false;
};

filmstriplayout_t filmstrip_resolve_layout(LayoutMode mode, float width, float height);
// The thumbnails (strip) or thumbnail rows (grid) that fill one page of a window; at least 1.
int filmstrip_page_count(const filmstriplayout_t& layout, float width, float height, int columns, float maxAspect);
// The scroll value that shows the thumbnail (or grid row) `unit` with the least movement from `value`,
// for a page of `pageCount` units: unchanged when it is on the page already.
int filmstrip_scroll_to_show(int value, int unit, int pageCount);
// Columns of a grid window width x height that shows `items` thumbnails. The Thumbnail Size option
// ("gridColumns", 1 = largest) names the columns of a grid 1280 pixels wide, so the thumbnails keep
// about their chosen size as the window grows or shrinks (the nearest column count); when all the thumbnails fit in one page with fewer
// columns, the fewest that fit are taken, so a few photos fill the window instead of a corner of it.
int filmstrip_grid_columns(int sizeSetting, float width, float height, int items, float maxAspect);
// Tile side and row step of a grid.
float filmstrip_grid_row_step(const Rect2& view, int columns);
// size: the displayed image size {0, 0, w, h} after orientation.
Rect2 filmstrip_grid_tile(const Rect2& view, const Rect2& size, int columns, int column, float offset);
Rect2 filmstrip_strip_tile(const Rect2& view, const Rect2& size, bool vertical, float offset);
// Where the picture goes inside its tile: 10 pixels in, aspect kept, centred.
Rect2 filmstrip_image_rect(const Rect2& tile, const Rect2& size);
// The scroll maximum of a grid of `rows` rows in a view `view.height()` high: the least first row from
// which the last row lies wholly in view. A row is as deep as the pictures drawn in it, so the last one
// is measured by its own photos (`lastRow`, their displayed sizes, column by column) rather than by its
// square: a row of landscape photos ends above the square's bottom.
int filmstrip_grid_scroll_maximum(const Rect2& view, int columns, int rows, const std::vector<Rect2>& lastRow);

// The navigation keys that went down in one frame.
struct filmstripkeys_t {
    int step = 0;
    bool home = false;
    bool end = false;
};
filmstripkeys_t filmstrip_read_keys(const qx::UIState& ui, bool grid, int columns, int pageCount);
// The row the keys lead to from the current row, or -1. Rows that cannot be viewed (photos still on
// their camera) are passed over in the direction of travel, so one of them never blocks the keys; when
// none lies beyond, the nearest viewable row short of the target is taken.
int filmstrip_key_target(const filmstripkeys_t& keys, int currentRow, int rowCount,
                         const std::function<bool(int)>& viewable);

namespace qx {

class FilmstripWidget : public QWidget, public NanoVGWidget::ContentProducer {
    Q_OBJECT
    Q_INTERFACES(qx::NanoVGWidget::ContentProducer)

public:
    explicit FilmstripWidget(QWidget* parent = nullptr);
    ~FilmstripWidget() override;

    void draw(gpu_t* gpu, gpuview_t* view, UIState* ui) override;

    PhotoId viewedPhotoId() const { return m_photoId; }
    int pageCount() const { return m_pageCount; }
    // Grid columns and the area the thumbnails are laid out in, as the last layout update chose them.
    int columnCount() const { return m_columns; }
    QSizeF layoutSize() const { return QSizeF(m_layoutWidth, m_layoutHeight); }
    float maxAspect() const { return m_maxAspect; }
    NanoVGWidget* nanovg() { return &m_nanovg; }
    FilteredPhotoModel* model() { return &m_model; }
    Actions* actions() { return m_actions.get(); }
    // The view options panel in the options drop-down.
    FilmstripOptionsWidget* optionsWidget() { return &m_optionsWidget; }

public slots:
    void viewPhoto(PhotoId photoId);
    void populateOptions();
    void populateFilters();
    void handleOptionsUpdated();
    void handleFiltersUpdated();
    void handleCameraMetadataUpdated();
    void handleDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight, const QList<int>& roles);
    void handleRowsInserted(const QModelIndex& parent, int first, int last);
    void handlePhotoUpdated(PhotoId photoId);
    void handlePhotoDeleted(PhotoId photoId);
    void resizeScrollbar();
    void hideFilters();
    void updateFilterPlacement();
    void handleFilterButtonClicked();

protected:
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    struct FilterState;
    // Lights buttonFilters while the filters hide photos, naming them in its tool tip.
    void showFilterCue(const FilterState& state);
    FilterState readFilters() const;
    void applyFilters(const FilterState& state, bool descending);
    void fillFilterCombo(QComboBox* combo, const char* sql);
    bool trackAspect(PhotoId photoId);
    filmstriplayout_t layout() const;
    int gridColumns() const { return m_columns; }
    void scrollViewedIntoView();
    PhotoId rowPhotoId(int row) const;
    // The displayed sizes of the photos in the last grid row of `columns`, in column order.
    std::vector<Rect2> lastGridRowSizes(int columns) const;
    void drawThumbnails(gpu_t* gpu, gpuview_t* view, UIState* ui, const filmstriplayout_t& layout);

    Ui::FilmstripWidget* ui = nullptr;
    NanoVGWidget m_nanovg;
    FilmstripOptionsWidget m_optionsWidget;
    FilteredPhotoModel m_model;
    std::unique_ptr<Actions> m_actions;  // absent in a process without a grid
    PhotoMenu* m_photoMenu = nullptr;
    QBoxLayout* m_mainLayout = nullptr;
    QBoxLayout* m_toolLayout = nullptr;
    QBoxLayout* m_contentLayout = nullptr;
    QGridLayout* m_viewLayout = nullptr;
    QMenu* m_filterMenu = nullptr;
    QWidget* m_filterMenuWidget = nullptr;
    bool m_filtersInMenu = false;
    int m_filterRowWidth = 0;  // the filter bar's minimum width as a row
    int64_t m_filterMenuHiddenAt = 0;
    PhotoId m_photoId{-1};
    float m_maxAspect = 1.0f;
    int m_pageCount = 1;
    int m_columns = 1;
    // The thumbnails' area: the drawing surface, less the scroll bar's room when rows lie out of view.
    float m_layoutWidth = 0.0f;
    float m_layoutHeight = 0.0f;
    bool m_layoutUpdateQueued = false;
    // The viewed photo still has to be brought into view (its row or the scroll range not there yet).
    bool m_scrollPending = false;
};

}  // namespace qx

// A photo's title in a thumbnail: its name without the folders the name template put it in
// ("SUBJ-30-2419/SUBJ-30-2419_Top_933.jpg" reads "SUBJ-30-2419_Top_933.jpg"); the whole name shows on
// hover.
std::string photo_title(const std::string& name);
// How many bytes of title's start the neighbour's title shares (whole characters, never all of it).
size_t photo_shared_start(const std::string& title, const std::string& neighbour);
// The information text of a photo: its title alone, or with details the title, the camera (its name
// when it has one, then its make and model), the size line and the exposure line. With wholeName (the
// photo under the pointer) the title is the whole name, folders included.
std::string photo_info_text(const qx::PhotoRecord& photo, const qx::CameraModelRecord& model, bool details,
                            bool wholeName = false, const std::string& cameraName = std::string());
// The text cut to maxWidth at the current font: leading characters give way to "…", so the end of a
// photo name (its number) stays readable in a narrow thumbnail. Empty when not even "…" fits.
std::string photo_elide_left(NVGcontext* vg, const std::string& text, float maxWidth);
// The same cut at the other end: trailing characters give way to "…".
std::string photo_elide_right(NVGcontext* vg, const std::string& text, float maxWidth);
// A photo name cut to maxWidth: its last number and what follows it stay whole and the start keeps
// what room is left ("BX-1154_GD_F…216.jpg"); a name without a number is cut in the middle. When not
// even "…" and the number fit, the end as photo_elide_left keeps it. Empty when not even "…" fits.
std::string photo_elide_name(NVGcontext* vg, const std::string& text, float maxWidth);
// A title cut to maxWidth where the photos beside it read the same: the first `shared` bytes give way
// first, from their start, keeping what tells it from them and the end of what they share (the end of a
// subject's code: "…2419_Top_933.jpg"), then the rest is cut as photo_elide_name cuts a name.
std::string photo_elide_title(NVGcontext* vg, const std::string& title, float maxWidth, size_t shared);
// A title in at most maxLines lines of maxWidth. One that does not fit in one line is broken after the
// last '_' or space (else '-') whose start fits whole, so that the start (a subject's code) and the end
// (the camera and the number) both read: "SUBJ-24-B51C_" over "Right_623.jpg"; a second line too long
// is cut as photo_elide_name cuts a name. With one line, or no such break, photo_elide_title's line.
std::vector<std::string> photo_title_lines(NVGcontext* vg, const std::string& title, float maxWidth, size_t shared,
                                           int maxLines);
// Stars shown for a stored rating: at most five (a value out of range shows five).
uint32_t photo_star_count(int32_t rating);
// The rating a click on star `hovered` (0..4) sets: clicking the current rating clears it.
int32_t photo_star_click(int hovered, int32_t rating);
// The size of one star glyph (font size 16.8; the size goes back to 12).
Rect2 photo_star_bounds(NVGcontext* vg);
// Five stars at (i x advance, y): the hovered ones and those before it in gold, else the rating's in
// white, the rest hollow.
void photo_draw_stars(NVGcontext* vg, float advance, float y, int32_t rating, int hovered);
void stroke_rect(NVGcontext* vg, const Rect2& r, NVGcolor colour, float width);
// Rates one photo through the grid.
void photo_send_rating(PhotoId photoId, int32_t rating);
