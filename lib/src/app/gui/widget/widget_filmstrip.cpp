/*
 * Shows the photos of a model as a horizontal strip, a vertical strip or a grid, with a filter bar
 * and scroll bars. The free functions at the top hold the layout arithmetic; resizeScrollbar runs
 * it whenever size, rows or options change and stores columns, page count and area. Each frame,
 * draw handles wheel and keys, then drawThumbnails lays the rows out from those stored values and
 * handles clicks. Filter controls travel through readFilters and applyFilters into the model,
 * whose row signals lead back to resizeScrollbar. Paging and drawing share the same placement
 * functions and must keep doing so.
 */
#include "app/gui/widget/widget_filmstrip.h"

#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_photo.h"
#include "app/gui/gpu/gpu_texture.h"
#include "app/gui/gpu/gpu_tracker.h"
#include "app/gui/gpu/gpu_uistate.h"
#include "app/gui/gpu/gpu_vg.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_application.h"
#include "app/gui/model/model_photogrid.h"
#include "app/gui/model/model_photomenu.h"
#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_panel.h"
#include "app/gui/widget/widget_viewoptions.h"
#include "app/options.h"
#include "grid/grid.h"
#include "grid/gridactions.h"
#include "image/image.h"
#include "qx/core/string.h"
#include "qx/db/dboperation.h"
#include "qx/db/dbstatement.h"
#include "qx/db/schemacontext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDateTime>
#include <QFrame>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QScrollBar>
#include <QSet>
#include <QSignalBlocker>
#include <QSpacerItem>
#include <QSpinBox>
#include <QToolButton>
#include <QVBoxLayout>
#include <QWidgetAction>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <map>
#include <vector>

// ---------------------------------------------------------------------------------------------------
// Layout arithmetic

filmstriplayout_t filmstrip_resolve_layout(LayoutMode mode, float width, float height)
{
    // The default layout is the horizontal strip: the cases below only switch on what differs from
    // it, and a grid also counts as vertical because it scrolls up and down.
    filmstriplayout_t layout;
    switch (mode) {
    case LAYOUTMODE_Horizontal:
        break;
    case LAYOUTMODE_Vertical:
        layout.vertical = true;
        break;
    case LAYOUTMODE_Grid:
        layout.vertical = true;
        layout.grid = true;
        break;
    default: {
        // Automatic mode goes by the widget's shape. 1280 by 200 has a ratio of 0.16 and becomes a
        // horizontal strip, 800 by 800 a grid, 300 by 600 with a ratio of 2 a vertical strip. A
        // widget without a width counts as square, which avoids the division by zero and gives a
        // grid.
        const float ratio = width > 0.0f ? height / width : 1.0f;
        if (ratio > 0.25f && ratio < 1.4f) {
            layout.vertical = true;
            layout.grid = true;
        } else {
            layout.vertical = height > width;
        }
        break;
    }
    }
    return layout;
}

// Returns the scroll value nearest to the current one that has the unit on the page. With value 4
// and a page of 3, units 4 to 6 are in view: unit 5 leaves 4, unit 7 gives 5, unit 2 gives 2. The
// result is not held to a scroll bar's range; scrollViewedIntoView checks whether the bar accepted
// it.
int filmstrip_scroll_to_show(int value, int unit, int pageCount)
{
    const int page = std::max(pageCount, 1);
    if (unit < value)
        return unit;
    if (unit >= value + page)
        return unit - page + 1;
    return value;
}

// Counts how many scroll units fit along the scrolling direction: rows in a grid, single photos in
// a strip. Strips count every photo as long as the largest aspect seen makes it, so a page never
// promises more photos than can be shown whole.
int filmstrip_page_count(const filmstriplayout_t& layout, float width, float height, int columns, float maxAspect)
{
    // Guards the division below; a grid has at least one column.
    columns = std::max(columns, 1);
    float divisor = 0.0f;
    float extent = 0.0f;
    if (layout.grid) {
        // Rows follow each other by the tile side, whatever the photos' shape: each is fitted into its
        // square. Counting them taller made the page too short, so the strip scrolled past its last
        // row into empty space.
        divisor = (width - 10.0f) / float(columns) - 10.0f;
        extent = height;
    } else if (layout.vertical) {
        // The picture loses a border of 10 on both sides, and the next one follows 10 further on.
        // A strip 220 wide and 800 high with a largest aspect of 1.5 counts min(780, 300) + 10 =
        // 310 for each photo, so 800 / 310 makes a page of 2.
        divisor = std::min(height - 20.0f, maxAspect * (width - 20.0f)) + 10.0f;
        extent = height;
    } else {
        divisor = std::min(width - 20.0f, (height - 20.0f) * maxAspect) + 10.0f;
        extent = width;
    }
    // A strip or grid too small for a single thumbnail still pages by one.
    if (!(divisor > 0.0f))
        return 1;
    // Converting a float beyond the int range is undefined, so a tiny divisor must not reach the
    // cast. The negated comparison also catches NaN.
    const float pages = extent / divisor;
    if (!(pages < 2147483647.0f))
        return 1;
    return std::max(int(pages), 1);
}

// Chooses the column count in three steps: the count nearest to the wished thumbnail size, raised
// until one row fits the height, then lowered again when few photos would fit the view at a larger
// size.
int filmstrip_grid_columns(int sizeSetting, float width, float height, int items, float maxAspect)
{
    // The size setting means "this many columns at a width of 1280". Setting 8 gives a pitch of
    // 1270 / 8 = 158.75, so a view 640 wide gets 630 / 158.75 = 3.97, rounded to 4 columns of
    // about the same thumbnail size.
    constexpr float k_referenceWidth = 1280.0f;
    sizeSetting = std::clamp(sizeSetting, 1, 64);
    // Written as negated comparisons so that NaN also ends here. The upper limit keeps the later
    // conversions to int in range.
    if (!(width > 20.0f) || !(width < 1e6f))
        return 1;
    const float pitch = (k_referenceWidth - 10.0f) / float(sizeSetting);
    // The nearest count: thumbnails within half a column of the chosen size, never a strip of black.
    int bySize = std::clamp(int((width - 10.0f) / pitch + 0.5f), 1, 256);
    // Without a usable height neither the row limit nor the search for a fitting grid can be
    // worked out, so the size setting alone decides.
    if (!(height > 0.0f))
        return bySize;
    // A row taller than the view could never be seen whole, not even by scrolling: a low window takes
    // as many columns as make one row fit, smaller thumbnails than chosen.
    const float rowFit = std::min((width - 10.0f) / (height + 10.0f), 256.0f);
    // A row is (width - 10) / columns - 10 high, which solved for the columns gives the quotient
    // above. A view 1010 wide and 190 high gives 1000 / 200 = 5 columns with tiles of exactly 190.
    // Rounding up matters: one column fewer would be taller than the view.
    const int fewest = std::clamp(int(std::ceil(rowFit)), 1, 256);
    // The height wins over the chosen size. It also keeps the search below from running when the
    // two are equal.
    bySize = std::max(bySize, fewest);
    if (items <= 0)
        return bySize;
    // A row counts as tall as the page count takes it, so a grid chosen to fit needs no scroll bar.
    maxAspect = std::max(maxAspect, 1.0f);
    // Tries larger thumbnails first. Setting 8 in 1280 by 700 with 6 photos and an aspect of 1.5
    // starts at 2 columns; 2 to 5 need more than 700 in height, 6 columns need a single row of
    // about 313, so 6 are returned instead of 8.
    for (int columns = fewest; columns < bySize; ++columns) {
        // Integer division rounded up: 7 photos in 3 columns make (7 + 2) / 3 = 3 rows.
        const float rows = float((items + columns - 1) / columns);
        const float tile = (width - 10.0f) / float(columns) - 10.0f;
        if (rows * (tile * maxAspect + 10.0f) <= height)
            return columns;
    }
    return bySize;
}

// Gives the side of a grid square, which is also the distance from one row to the next: a view
// 1290 wide with 8 columns gives 1280 / 8 - 10 = 150. Paging, scroll range and drawing all step by
// this value. In a very narrow view it can be zero or negative, so a caller that loops over it has
// to test it.
float filmstrip_grid_row_step(const Rect2& view, int columns)
{
    const float pitch = view.width() - 10.0f;
    return pitch / float(std::max(columns, 1)) - 10.0f;
}

// Fits a photo into the square of its column, longest side to the full side, and centres it both
// ways. With a side of 150 the columns are 160 apart: a 300 by 200 photo in column 2 is scaled by
// 0.5 to 150 by 100 and lands at left 10 + 320 = 330 and 25 below the row's top.
Rect2 filmstrip_grid_tile(const Rect2& view, const Rect2& size, int columns, int column, float offset)
{
    const float side = filmstrip_grid_row_step(view, columns);
    const float pitch = side + 10.0f;
    const float w = size.width(), h = size.height();
    const float longest = std::max(w, h);
    // A photo of unknown size would divide by zero; with a scale of 1 it becomes an empty tile in
    // the middle of its square.
    const float scale = longest > 0.0f ? side / longest : 1.0f;
    Rect2 tile;
    tile.left = view.left + 10.0f + float(column) * pitch + (side - w * scale) / 2.0f;
    tile.top = view.top + offset + (side - h * scale) / 2.0f;
    tile.right = tile.left + w * scale;
    tile.bottom = tile.top + h * scale;
    return tile;
}

// Gives the largest tile of the photo's shape that fits the view whole, starting at `offset` along
// the strip and at the view's near edge across it. Unlike a grid tile it is not centred.
Rect2 filmstrip_strip_tile(const Rect2& view, const Rect2& size, bool vertical, float offset)
{
    const float w = size.width(), h = size.height();
    Rect2 tile;
    if (vertical) {
        // Height over width here, width over height in the horizontal case, so both branches read
        // the same way. An unknown size counts as a square.
        const float a = (w == 0.0f || h == 0.0f) ? 1.0f : h / w;
        tile.left = view.left;
        tile.top = view.top + offset;
        float tw, th;
        // At full width the photo would be taller than the view, so the height limits it. In a
        // view of 200 by 250 a photo with an aspect of 1.5 would need 300; it becomes about 167 by
        // 250 instead.
        if (view.height() < a * view.width()) {
            tw = view.height() / a;
            th = view.height();
        } else {
            tw = view.width();
            th = a * view.width();
        }
        tile.right = tile.left + tw;
        tile.bottom = tile.top + th;
    } else {
        const float a = (w == 0.0f || h == 0.0f) ? 1.0f : w / h;
        tile.top = view.top;
        tile.left = view.left + offset;
        float tw, th;
        if (view.width() < a * view.height()) {
            tw = view.width();
            th = view.width() / a;
        } else {
            tw = a * view.height();
            th = view.height();
        }
        tile.right = tile.left + tw;
        tile.bottom = tile.top + th;
    }
    return tile;
}

// The negative values shrink the tile by 10 on each side, and the photo is fitted into what is
// left. Both drawing and the scroll range take the picture's edges from here.
Rect2 filmstrip_image_rect(const Rect2& tile, const Rect2& size)
{
    return size.fitInto(tile.inset(-10.0f, -10.0f));
}

// The largest scroll value is the index of the top row at which the last row is just in view. It
// is found by putting as many rows above the last one as fit, using the real picture edges of the
// last row.
int filmstrip_grid_scroll_maximum(const Rect2& view, int columns, int rows, const std::vector<Rect2>& lastRow)
{
    if (rows <= 1)
        return 0;
    const float step = filmstrip_grid_row_step(view, columns);
    // A view too narrow for a square gives no progress from row to row; the loop below could then
    // take every row as fitting. Each row is made reachable on its own instead.
    if (!(step > 0.0f))
        return rows - 1;
    // The lowest picture edge of the last row with its top at `offset`, placed as the frame places it.
    const auto bottomAt = [&](float offset) {
        // Starting from the row's own top keeps the result sensible when no sizes were passed.
        float bottom = offset;
        for (size_t column = 0; column < lastRow.size(); ++column) {
            const Rect2& size = lastRow[column];
            // A photo without a known size takes its size from the picture once that is loaded: the
            // whole square is kept for it.
            if (!(size.width() > 0.0f) || !(size.height() > 0.0f)) {
                // The square's lower edge less the border of 10, which is where a square picture
                // would end.
                bottom = std::max(bottom, offset + step - 10.0f);
                continue;
            }
            const Rect2 tile = filmstrip_grid_tile(view, size, columns, int(column), offset);
            bottom = std::max(bottom, filmstrip_image_rect(tile, size).bottom);
        }
        return bottom;
    };
    // How many rows fit above the last one, their offsets summed row by row as the frame sums them.
    float offset = 0.0f;
    int above = 0;
    // With a step of 150, five rows, a height of 400 and square photos in the last row, that row
    // ends at 150 + 140 = 290 with one row above it and at 440 with two. One fits, so the maximum
    // becomes 5 - 1 - 1 = 3, showing rows 3 and 4.
    while (above < rows - 1 && bottomAt(offset + step) <= view.height()) {
        offset += step;
        ++above;
    }
    return rows - 1 - above;
}

// Turns the keys pressed since the last frame into one signed step in photos plus the Home and End
// flags. It knows nothing of the number of photos; filmstrip_key_target applies the limits.
filmstripkeys_t filmstrip_read_keys(const qx::UIState& ui, bool grid, int columns, int pageCount)
{
    columns = std::max(columns, 1);
    filmstripkeys_t keys;
    // In a grid the keys add up, so opposite ones cancel out and Right with Down in 8 columns
    // moves by 9.
    if (grid) {
        if (ui.keyWentDown(UIKey_Right))
            keys.step += 1;
        if (ui.keyWentDown(UIKey_Left))
            keys.step -= 1;
        if (ui.keyWentDown(UIKey_Up))
            keys.step -= columns;
        if (ui.keyWentDown(UIKey_Down))
            keys.step += columns;
        // A page is a number of rows, so it is multiplied by the columns: 4 rows of 8 move by 32
        // photos and stay in the same column.
        if (ui.keyWentDown(UIKey_PageUp))
            keys.step -= columns * pageCount;
        if (ui.keyWentDown(UIKey_PageDown))
            keys.step += columns * pageCount;
    } else {
        // In a strip Right and Down mean the same. Both pressed within one frame still move by one
        // photo, and opposite keys cancel each other.
        const bool forward = ui.keyWentDown(UIKey_Down) || ui.keyWentDown(UIKey_Right);
        const bool backward = ui.keyWentDown(UIKey_Up) || ui.keyWentDown(UIKey_Left);
        if (forward && !backward)
            keys.step = 1;
        else if (backward && !forward)
            keys.step = -1;
        if (ui.keyWentDown(UIKey_PageUp))
            keys.step -= pageCount;
        if (ui.keyWentDown(UIKey_PageDown))
            keys.step += pageCount;
    }
    // Home and End stay apart from the step because their targets need no current photo, and
    // filmstrip_key_target lets them win over any step.
    keys.home = ui.keyWentDown(UIKey_Home);
    keys.end = ui.keyWentDown(UIKey_End);
    return keys;
}

// Finds the row a key press leads to, or -1 when there is nowhere to go. End wins over Home and
// Home over a step. Rows for which `viewable` says no are passed over in the direction of the
// movement.
int filmstrip_key_target(const filmstripkeys_t& keys, int currentRow, int rowCount,
                         const std::function<bool(int)>& viewable)
{
    if (rowCount <= 0)
        return -1;
    const int last = rowCount - 1;
    int target = -1;
    int direction = 0;
    int limit = -1;  // the row the backward search stops before
    if (keys.end) {
        target = last;
        // End looks back from the last row and Home forward from the first, so each finds the
        // outermost viewable photo.
        direction = -1;
    } else if (keys.home) {
        target = 0;
        direction = 1;
    } else if (keys.step != 0) {
        // A step is relative and means nothing when the viewed photo is not among the rows, for
        // instance when a filter hides it.
        if (currentRow < 0)
            return -1;
        // Added in 64 bits so that a large page step cannot overflow before it is clamped to the
        // rows.
        const int64_t wanted = int64_t(currentRow) + keys.step;
        target = int(std::clamp<int64_t>(wanted, 0, last));
        direction = keys.step > 0 ? 1 : -1;
        limit = currentRow;
    } else {
        return -1;
    }
    // From row 2 of 10 a page step of 4 aims at row 6. If 6 and 7 are not viewable the search goes
    // on to 8; if none from 6 to 9 is, the second search tries 5, 4 and 3, so a long step still
    // moves as far as it can.
    for (int row = target; row >= 0 && row <= last; row += direction)
        if (viewable(row))
            return row;
    // Nothing viewable beyond the target: the nearest one between it and the current row.
    if (limit >= 0)
        for (int row = target - direction; row != limit; row -= direction)
            if (viewable(row))
                return row;
    // Home and End skip the second search, as their first one has already tried every row.
    return -1;
}

// ---------------------------------------------------------------------------------------------------
// The form

namespace Ui {

// Creates the child widgets and the row of the filter bar; the layouts around them are built by
// the widget's constructor, which also moves the bar about later. The pointers do not own
// anything: deleting this object leaves the widgets to their Qt parents.
class FilmstripWidget {
public:
    QToolButton* buttonOptions;
    QToolButton* buttonInfo;
    QToolButton* buttonHistogram;
    QToolButton* buttonFilters;
    QWidget* filterBar;
    QHBoxLayout* filterLayout;
    QLabel* labelFilterCamera;
    QComboBox* comboFilterCamera;
    QLabel* labelFilterGroup;
    QComboBox* comboFilterGroup;
    QLabel* labelFilterSessionName;
    QComboBox* comboFilterSessionName;
    QPushButton* buttonFilterImageType;
    QPushButton* buttonFilterRating;
    QCheckBox* checkFilterSessionNum;
    QSpinBox* spinFilterSessionNum;
    QCheckBox* checkFilterBatchNum;
    QSpinBox* spinFilterBatchNum;
    QLabel* labelSortBy;
    QComboBox* comboSortBy;
    QCheckBox* checkReverseSort;
    QFrame* frameContent;
    QScrollBar* scrollbarHorizontal;
    QScrollBar* scrollbarVertical;

    void setupUi(QWidget* form)
    {
        // A name the caller has already given is kept.
        if (form->objectName().isEmpty())
            form->setObjectName("FilmstripWidget");
        form->resize(100, 97);
        buttonOptions = qx::named<QToolButton>(form, "buttonOptions");
        buttonInfo = qx::named<QToolButton>(form, "buttonInfo");
        buttonInfo->setCheckable(true);
        buttonHistogram = qx::named<QToolButton>(form, "buttonHistogram");
        buttonHistogram->setCheckable(true);
        buttonFilters = qx::named<QToolButton>(form, "buttonFilters");
        buttonFilters->setCheckable(true);

        // The bar and its layout have to exist before the helpers label, combo, spin and add are
        // called, since these use both members. The order of the calls below is the order on
        // screen.
        filterBar = qx::named<QWidget>(form, "filterBar");
        filterLayout = new QHBoxLayout(filterBar);
        filterLayout->setObjectName("filterLayout");
        filterLayout->setSpacing(6);
        filterLayout->setContentsMargins(6, 0, 6, 6);
        // The expanding spacer in front pushes the controls to the right end of the row. The
        // layout takes ownership of it.
        filterLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
        labelFilterCamera = label("labelFilterCamera");
        comboFilterCamera = combo("comboFilterCamera");
        labelFilterGroup = label("labelFilterGroup");
        comboFilterGroup = combo("comboFilterGroup");
        labelFilterSessionName = label("labelFilterSessionName");
        comboFilterSessionName = combo("comboFilterSessionName");
        buttonFilterImageType = add(qx::named<QPushButton>(filterBar, "buttonFilterImageType"));
        buttonFilterRating = add(qx::named<QPushButton>(filterBar, "buttonFilterRating"));
        checkFilterSessionNum = add(qx::named<QCheckBox>(filterBar, "checkFilterSessionNum"));
        spinFilterSessionNum = spin("spinFilterSessionNum");
        checkFilterBatchNum = add(qx::named<QCheckBox>(filterBar, "checkFilterBatchNum"));
        spinFilterBatchNum = spin("spinFilterBatchNum");
        labelSortBy = label("labelSortBy");
        comboSortBy = combo("comboSortBy");
        checkReverseSort = add(qx::named<QCheckBox>(filterBar, "checkReverseSort"));

        frameContent = qx::named<QFrame>(form, "frameContent");
        frameContent->setSizePolicy(QSizePolicy::MinimumExpanding, QSizePolicy::MinimumExpanding);
        frameContent->setLineWidth(0);
        scrollbarHorizontal = qx::named<QScrollBar>(form, "scrollbarHorizontal");
        scrollbarHorizontal->setOrientation(Qt::Horizontal);
        scrollbarVertical = qx::named<QScrollBar>(form, "scrollbarVertical");
        scrollbarVertical->setOrientation(Qt::Vertical);
        // Comes last, because it writes to nearly all widgets created above.
        retranslateUi(form);
    }

    // Sets the visible texts. Those of the filter labels and buttons are read again by
    // showFilterCue, which copes with texts with and without a colon at the end.
    void retranslateUi(QWidget* form)
    {
        auto tr = [](const char* text) { return QCoreApplication::translate("FilmstripWidget", text); };
        form->setWindowTitle(tr("Filmstrip"));
        buttonOptions->setToolTip(tr("Options"));
        buttonInfo->setToolTip(tr("Show Photo Information"));
        buttonHistogram->setToolTip(tr("Show Photo Histogram"));
        buttonFilters->setToolTip(tr("Show Filters"));
        labelFilterCamera->setText(tr("Camera:"));
        labelFilterGroup->setText(tr("Group:"));
        labelFilterSessionName->setText(tr("Session name:"));
        buttonFilterImageType->setText(tr("Type"));
        buttonFilterRating->setText(tr("Rating"));
        checkFilterSessionNum->setText(tr("Session number:"));
        checkFilterBatchNum->setText(tr("Batch:"));
        labelSortBy->setText(tr("Sort:"));
        checkReverseSort->setText(tr("Reverse"));
    }

private:
    // Appends the widget to the filter bar's row and hands it back, so that creating, adding and
    // storing fit in one statement.
    template <class W>
    W* add(W* widget)
    {
        filterLayout->addWidget(widget);
        return widget;
    }
    QLabel* label(const char* name) { return add(qx::named<QLabel>(filterBar, name)); }
    QComboBox* combo(const char* name)
    {
        QComboBox* box = add(qx::named<QComboBox>(filterBar, name));
        // Sized for about three characters and an icon, so that a long camera or session name
        // cannot widen the bar. set_filter_bar_shape lifts this while the bar stands in the
        // pop-up.
        box->setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
        box->setMinimumContentsLength(3);
        return box;
    }
    QSpinBox* spin(const char* name)
    {
        QSpinBox* box = add(qx::named<QSpinBox>(filterBar, name));
        // The range starts at 0, which leaves -1 free to mean "no filter" in FilterState and in
        // the options.
        box->setRange(0, 999999);
        box->setMaximumWidth(80);
        return box;
    }
};

}  // namespace Ui

namespace qx {

namespace {

// The text is shown in the sort box and also stored as the sort option, where populateFilters
// looks it up by exact match. Changing a text therefore makes a stored choice fall back to the
// first entry.
struct SortEntry {
    const char* text;
    int column;
};
// Column numbers of the photo grid model.
const SortEntry k_sortEntries[] = {
    {"Date added", 16}, {"Date captured", 15}, {"Name", 1},  {"Camera", 3},
    {"Rating", 19},     {"Batch", 5},          {"Session", 6}, {"Filesize", 14},
};

QString qstr(const String& text)
{
    return qstring_from_string(text);
}

String str(const QString& text)
{
    return String(text.toUtf8().constData());
}

// Tells whether a stored comma-separated choice includes an entry. Whole entries are compared, so
// "JPEG,Raw" includes "Raw" but not "Ra". An empty option includes everything, which matches
// readFilters, where nothing ticked and everything ticked both mean no filter.
bool listed(const String& option, const QString& text)
{
    const QString value = qstr(option);
    return value.isEmpty() || value.split(QLatin1Char(',')).contains(text);
}

// Selects by the item's data, not its text, because the first entry has a translated text and
// empty data. A stored value no longer in the list falls back to that first entry.
void selectComboData(QComboBox* combo, const QString& text)
{
    for (int i = 0; i < combo->count(); ++i)
        if (combo->itemData(i).toString() == text) {
            combo->setCurrentIndex(i);
            return;
        }
    combo->setCurrentIndex(0);
}

int64_t now_ms()
{
    return QDateTime::currentMSecsSinceEpoch();
}

// The same test the command hub makes before viewing a photo.
bool photo_viewable(SchemaContext& context, PhotoId id)
{
    if (!id.isValid())
        return false;
    // The id is tested again on the record itself, so a photo whose record comes back without a
    // valid id counts as not viewable.
    const PhotoRecord row = context.getPhoto(id);
    return row.id.isValid() && row.is_image && row.is_saved;
}

}  // namespace

// A snapshot of the filter controls. Empty strings, empty sets and -1 mean that the filter is off.
// The text lists hold the ticked entries even where the matching set was emptied, since they are
// what the options store. Sort column 16 is "Date added", the first entry of the sort box.
struct FilmstripWidget::FilterState {
    QString camera, group, sessionName;
    int batchNum = -1, sessionNum = -1, sortColumn = 16;
    QString sortText;
    bool reverse = false;
    QSet<QString> types;
    QStringList typeTexts;
    QSet<int> ratings;
    QStringList ratingTexts;
};

// Order matters here: the form comes first, then the layouts and menus, then the connections, and
// populateFilters last, because it reads the menus and makes the model list its rows, whose
// signals have to reach the handlers.
FilmstripWidget::FilmstripWidget(QWidget* parent) : QWidget(parent)
{
    // Without a grid there are no actions: a click then still marks a photo in the strip, but
    // nothing is selected or viewed.
    if (grid_t* grid = panel_grid())
        m_actions = std::make_unique<Actions>(*grid);
    ui = new Ui::FilmstripWidget();
    ui->setupUi(this);

    // A new QScrollBar runs from 0 to 99; until the first layout update there is nothing to
    // scroll.
    ui->scrollbarHorizontal->setRange(0, 0);
    ui->scrollbarVertical->setRange(0, 0);
    ui->scrollbarVertical->hide();
    auto* contentBox = new QVBoxLayout(ui->frameContent);
    contentBox->setSpacing(0);
    contentBox->setContentsMargins(0, 0, 0, 0);
    if (drawing_supported())
        contentBox->addWidget(&m_nanovg);

    // The nesting is: tool buttons beside or above the content, and in the content the filter bar
    // above the view grid. resizeScrollbar turns the outer two directions, and the geometry of
    // m_viewLayout is the area it divides among the thumbnails.
    m_toolLayout = new QBoxLayout(QBoxLayout::LeftToRight);
    m_toolLayout->setSpacing(6);
    m_toolLayout->setContentsMargins(6, 6, 6, 6);
    m_toolLayout->addWidget(ui->buttonOptions);
    m_toolLayout->addWidget(ui->buttonInfo);
    m_toolLayout->addWidget(ui->buttonHistogram);
    // Pushes the filter button to the far end, away from the other three.
    m_toolLayout->addStretch();
    m_toolLayout->addWidget(ui->buttonFilters);
    m_viewLayout = new QGridLayout();
    m_viewLayout->setSpacing(0);
    m_viewLayout->setContentsMargins(0, 0, 0, 0);
    m_viewLayout->addWidget(ui->frameContent, 0, 0);
    m_viewLayout->addWidget(ui->scrollbarVertical, 0, 1);
    m_viewLayout->addWidget(ui->scrollbarHorizontal, 1, 0);
    m_contentLayout = new QBoxLayout(QBoxLayout::TopToBottom);
    m_contentLayout->setSpacing(0);
    m_contentLayout->setContentsMargins(0, 0, 0, 0);
    m_contentLayout->addWidget(ui->filterBar);
    // The view takes all the room that the filter bar leaves.
    m_contentLayout->addLayout(m_viewLayout, 1);
    m_mainLayout = new QBoxLayout(QBoxLayout::TopToBottom, this);
    m_mainLayout->setSpacing(0);
    m_mainLayout->setContentsMargins(0, 0, 0, 0);
    m_mainLayout->addLayout(m_toolLayout, 0);
    m_mainLayout->addLayout(m_contentLayout, 1);

    m_filterMenu = new QMenu(this);
    // An empty container for the pop-up. updateFilterPlacement moves the filter bar in when the
    // window is too narrow for it and takes it out again.
    m_filterMenuWidget = new QWidget(this);
    auto* filterMenuBox = new QVBoxLayout(m_filterMenuWidget);
    filterMenuBox->setContentsMargins(0, 0, 0, 0);
    auto* filterAction = new QWidgetAction(m_filterMenu);
    filterAction->setDefaultWidget(m_filterMenuWidget);
    m_filterMenu->addAction(filterAction);
    // The time of closing lets handleFilterButtonClicked tell a click that closed the pop-up from
    // one that should open it.
    connect(m_filterMenu, &QMenu::aboutToHide, this, [this]() { m_filterMenuHiddenAt = now_ms(); });

    // The type and rating menus start from the stored choice.
    const Options* options = panel_options();
    auto* typeMenu = new QMenu(this);
    for (const char* type : {"JPEG", "Raw"}) {
        QAction* action = typeMenu->addAction(QString::fromLatin1(type));
        action->setCheckable(true);
        action->setData(QString::fromLatin1(type));
        // Ticked before the signals are connected further down; otherwise building the menu would
        // already write a half-filled choice back to the options.
        action->setChecked(!options || listed(options->filmstrip.filterImageType, action->text()));
    }
    keep_open_while_ticked(typeMenu);
    ui->buttonFilterImageType->setMenu(typeMenu);
    auto* ratingMenu = new QMenu(this);
    for (int rating = 0; rating <= 5; ++rating) {
        // The text ("None", "1 star", "2 stars") is what the options store and `listed` compares,
        // the number in the action's data is what the model filters by. The two must stay in step
        // with what is already stored.
        const QString text = rating == 0 ? QStringLiteral("None")
                                         : QStringLiteral("%1 star%2").arg(rating).arg(rating == 1 ? "" : "s");
        QAction* action = ratingMenu->addAction(text);
        action->setCheckable(true);
        action->setData(rating);
        action->setChecked(!options || listed(options->filmstrip.filterRating, text));
    }
    keep_open_while_ticked(ratingMenu);
    ui->buttonFilterRating->setMenu(ratingMenu);
    for (const SortEntry& entry : k_sortEntries)
        ui->comboSortBy->addItem(QString::fromLatin1(entry.text), entry.column);

    m_nanovg.setContentProducer(this);
    // The options drop-down; the view options panel goes into its container.
    attach_option_panel(ui->buttonOptions, this, &m_optionsWidget);

    // These filters have no control in the bar, and applyFilters leaves them as they are set here.
    m_model.showHidden(false);
    m_model.setFilterLocations({QStringLiteral("Camera"), QStringLiteral("Local Disk")});
    m_model.showOnCard(true);
    m_model.showVideos(false);

    if (m_actions)
        m_photoMenu = new PhotoMenu(m_actions.get(), this);

    for (QMenu* menu : {typeMenu, ratingMenu})
        for (QAction* action : menu->actions())
            connect(action, &QAction::toggled, this, &FilmstripWidget::handleFiltersUpdated);
    // The layout mode and the column setting may have changed, and both decide the paging.
    connect(&m_optionsWidget, &FilmstripOptionsWidget::optionsUpdated, this, &FilmstripWidget::resizeScrollbar);
    connect(&m_model, &QAbstractItemModel::dataChanged, this, &FilmstripWidget::handleDataChanged);
    connect(&m_model, &QAbstractItemModel::rowsInserted, this, &FilmstripWidget::handleRowsInserted);
    // Removed rows need no look at their aspects: the largest aspect only grows, so it stays valid
    // for the rows that are left.
    connect(&m_model, &QAbstractItemModel::rowsRemoved, this, &FilmstripWidget::resizeScrollbar);
    NanoVGWidget* nanovg = &m_nanovg;
    if (GUIApplication* app = panel_application()) {
        connect(app, &GUIApplication::optionsChanged, nanovg, &NanoVGWidget::requestUpdate);
        connect(app, &GUIApplication::cameraMetadataUpdated, this, &FilmstripWidget::handleCameraMetadataUpdated);
        connect(app, &GUIApplication::photoDeleted, this, &FilmstripWidget::handlePhotoDeleted);
        connect(app, &GUIApplication::photoUpdated, this, &FilmstripWidget::handlePhotoUpdated);
        connect(app, &GUIApplication::photoSaved, nanovg, &NanoVGWidget::requestUpdate);
        connect(app, &GUIApplication::photoTaken, nanovg, &NanoVGWidget::requestUpdate);
        connect(app, &GUIApplication::photoInserted, nanovg, &NanoVGWidget::requestUpdate);
        connect(app, &GUIApplication::photoUpdated, nanovg, &NanoVGWidget::requestUpdate);
        connect(app, &GUIApplication::photoLoaded, nanovg, &NanoVGWidget::requestUpdate);
        // A thumbnail drawn on a row signal may have read its photo before the change was committed.
        connect(app, &GUIApplication::catalogueChanged, nanovg, &NanoVGWidget::requestUpdate);
    }
    connect(ui->scrollbarVertical, &QScrollBar::valueChanged, nanovg, &NanoVGWidget::requestUpdate);
    connect(ui->scrollbarHorizontal, &QScrollBar::valueChanged, nanovg, &NanoVGWidget::requestUpdate);
    // Where the user scrolls to wins over a viewed photo still waiting to be brought into view.
    for (QScrollBar* bar : {ui->scrollbarVertical, ui->scrollbarHorizontal})
        connect(bar, &QScrollBar::actionTriggered, this, [this]() { m_scrollPending = false; });
    // The thumbnails' area also changes without the window changing size (the filter bar comes and
    // goes), and the layout settles it only after the window's own resize.
    ui->frameContent->installEventFilter(this);
    // Connected to clicked, so that only the user's click stores the option, not the setChecked
    // calls in populateOptions.
    connect(ui->buttonInfo, &QToolButton::clicked, this, &FilmstripWidget::handleOptionsUpdated);
    connect(ui->buttonHistogram, &QToolButton::clicked, this, &FilmstripWidget::handleOptionsUpdated);
    // The filter button uses toggled instead, because hideFilters unchecks it from code and the
    // bar and the option have to follow. Slots run in the order of connection: the bar is shown or
    // hidden first, then the option is stored and announced.
    connect(ui->buttonFilters, &QToolButton::toggled, this, &FilmstripWidget::updateFilterPlacement);
    connect(ui->buttonFilters, &QToolButton::toggled, this, &FilmstripWidget::handleOptionsUpdated);
    // While the bar lives in the pop-up the button is not checkable and sends no toggled signal,
    // so opening the pop-up hangs on the click.
    connect(ui->buttonFilters, &QToolButton::clicked, this, &FilmstripWidget::handleFilterButtonClicked);
    connect(ui->comboFilterCamera, &QComboBox::currentTextChanged, this, &FilmstripWidget::handleFiltersUpdated);
    connect(ui->comboFilterGroup, &QComboBox::currentTextChanged, this, &FilmstripWidget::handleFiltersUpdated);
    connect(ui->checkFilterBatchNum, &QCheckBox::toggled, this, &FilmstripWidget::handleFiltersUpdated);
    connect(ui->spinFilterBatchNum, &QSpinBox::valueChanged, this, &FilmstripWidget::handleFiltersUpdated);
    connect(ui->comboFilterSessionName, &QComboBox::currentTextChanged, this,
            &FilmstripWidget::handleFiltersUpdated);
    connect(ui->checkFilterSessionNum, &QCheckBox::toggled, this, &FilmstripWidget::handleFiltersUpdated);
    connect(ui->spinFilterSessionNum, &QSpinBox::valueChanged, this, &FilmstripWidget::handleFiltersUpdated);
    connect(ui->comboSortBy, &QComboBox::currentIndexChanged, this, &FilmstripWidget::handleFiltersUpdated);
    connect(ui->checkReverseSort, &QCheckBox::toggled, this, &FilmstripWidget::handleFiltersUpdated);
    // New or deleted cameras, changed metadata and new photos can add or remove names in the
    // filter lists, which are read from the database afresh each time.
    if (GUIApplication* app = panel_application()) {
        connect(app, &GUIApplication::cameraInserted, this, &FilmstripWidget::populateFilters);
        connect(app, &GUIApplication::cameraDeleted, this, &FilmstripWidget::populateFilters);
        connect(app, &GUIApplication::cameraMetadataUpdated, this, &FilmstripWidget::populateFilters);
        connect(app, &GUIApplication::photoInserted, this, &FilmstripWidget::populateFilters);
    }

    populateFilters();
    populateOptions();
    // The photos already listed count towards the largest aspect.
    for (int row = 0; row < m_model.rowCount(); ++row)
        trackAspect(rowPhotoId(row));
}

FilmstripWidget::~FilmstripWidget()
{
    // The content frame outlives this part of the widget (the base classes delete it) and tells of its
    // removal on the way: the filter must not read the form deleted here.
    ui->frameContent->removeEventFilter(this);
    delete ui;
    ui = nullptr;
}

PhotoId FilmstripWidget::rowPhotoId(int row) const
{
    return photoIdFromIndex(m_model.index(row, 0));
}

// Hides QWidget::layout within this class: an unqualified call gives the resolved arrangement, not
// the Qt layout. It goes by the size of the whole widget, so a filter bar or scroll bar coming and
// going cannot flip the mode.
filmstriplayout_t FilmstripWidget::layout() const
{
    const Options* options = panel_options();
    const LayoutMode mode = options ? options->filmstrip.layoutMode : LAYOUTMODE_Automatic;
    return filmstrip_resolve_layout(mode, float(width()), float(height()));
}

// Marks a photo as viewed. Naming the same photo again only repaints, so a strip the user has
// scrolled elsewhere stays there.
void FilmstripWidget::viewPhoto(PhotoId photoId)
{
    if (photoId != m_photoId) {
        m_photoId = photoId;
        // The flag remains set until the photo has really been reached, so that a later layout
        // update can finish the scrolling.
        m_scrollPending = true;
        scrollViewedIntoView();
    }
    m_nanovg.requestUpdate();
}

// As little scrolling as brings the viewed thumbnail (its grid row) whole onto the page: one already
// shown stays where it is, so the strip does not jump with every photo viewed or leave empty space
// after the last. A photo viewed before its row reached the model, or before the scroll range grew to
// it, is brought in by the layout update that follows, unless the user scrolls meanwhile.
void FilmstripWidget::scrollViewedIntoView()
{
    if (!m_scrollPending)
        return;
    for (int row = 0; row < m_model.rowCount(); ++row) {
        if (rowPhotoId(row) != m_photoId)
            continue;
        // Both bars are set below; blocked, they cause no repaint of their own, and the single
        // request at the end serves for both.
        const QSignalBlocker blockV(ui->scrollbarVertical);
        const QSignalBlocker blockH(ui->scrollbarHorizontal);
        const filmstriplayout_t resolved = layout();
        QScrollBar* shown = resolved.vertical ? ui->scrollbarVertical : ui->scrollbarHorizontal;
        // A grid scrolls by rows: photo 17 in 8 columns is in row 2.
        const int unit = resolved.grid ? row / std::max(m_columns, 1) : row;
        const int value = filmstrip_scroll_to_show(shown->value(), unit, m_pageCount);
        // Both bars carry the same position, so the strip stays in place when the layout turns
        // from horizontal to vertical.
        ui->scrollbarVertical->setValue(value);
        ui->scrollbarHorizontal->setValue(value);
        // The bar clamps what it is given. If 12 is wanted while the range still ends at 9, the
        // bar reads 9 and the flag stays set for the next layout update.
        if (shown->value() == value)
            m_scrollPending = false;
        m_nanovg.requestUpdate();
        return;
    }
}

void FilmstripWidget::populateOptions()
{
    const Options* options = panel_options();
    if (!options)
        return;
    // Unblocked, the filter button's signal would run handleOptionsUpdated while the options are
    // being read, storing them again and announcing a change.
    const QSignalBlocker b1(ui->buttonInfo), b2(ui->buttonHistogram), b3(ui->buttonFilters);
    ui->buttonInfo->setChecked(options->filmstrip.showInfo);
    ui->buttonHistogram->setChecked(options->filmstrip.showHistogram);
    ui->buttonFilters->setChecked(options->filmstrip.showFilters);
    // The blocked button does not tell updateFilterPlacement, so the bar's visibility is set by
    // hand.
    ui->filterBar->setVisible(options->filmstrip.showFilters);
}

// Collects the state of all filter controls without changing anything. Names come from the item
// data, which is empty for the "ALL" entry whatever its translation.
FilmstripWidget::FilterState FilmstripWidget::readFilters() const
{
    FilterState state;
    state.camera = ui->comboFilterCamera->currentData().toString();
    state.group = ui->comboFilterGroup->currentData().toString();
    state.sessionName = ui->comboFilterSessionName->currentData().toString();
    // -1 stands for an unticked box, since 0 is a number that can be filtered by.
    state.batchNum = ui->checkFilterBatchNum->isChecked() ? ui->spinFilterBatchNum->value() : -1;
    state.sessionNum = ui->checkFilterSessionNum->isChecked() ? ui->spinFilterSessionNum->value() : -1;
    state.sortColumn = ui->comboSortBy->currentData().toInt();
    state.sortText = ui->comboSortBy->currentText();
    state.reverse = ui->checkReverseSort->isChecked();
    const QList<QAction*> types = ui->buttonFilterImageType->menu()->actions();
    for (QAction* action : types)
        if (action->isChecked()) {
            state.types.insert(action->data().toString());
            state.typeTexts.append(action->text());
        }
    // With every type ticked the set is emptied, which stands for no filter. With none ticked it
    // is empty anyway, so both choices act alike; typeTexts still tells them apart.
    if (state.typeTexts.size() == types.size())
        state.types.clear();
    const QList<QAction*> ratings = ui->buttonFilterRating->menu()->actions();
    for (QAction* action : ratings)
        if (action->isChecked()) {
            state.ratings.insert(action->data().toInt());
            state.ratingTexts.append(action->text());
        }
    if (state.ratingTexts.size() == ratings.size())
        state.ratings.clear();
    return state;
}

// Hands one snapshot to the model, sorts, and updates the hint on the filter button. The options
// are not touched, so populateFilters can use it right after loading from them.
void FilmstripWidget::applyFilters(const FilterState& state, bool descending)
{
    m_model.setFilterCamera(state.camera);
    m_model.setFilterGroup(state.group);
    m_model.setFilterImageTypes(state.types);
    m_model.setFilterSessionName(state.sessionName);
    m_model.setFilterRatings(state.ratings);
    m_model.setFilterBatchNum(state.batchNum);
    m_model.setFilterSessionNum(state.sessionNum);
    m_model.sort(state.sortColumn, descending ? Qt::DescendingOrder : Qt::AscendingOrder);
    showFilterCue(state);
}

// Lists the active filters for the button, so that a filter at work can be noticed while the bar
// is hidden.
void FilmstripWidget::showFilterCue(const FilterState& state)
{
    QStringList active;
    auto add = [&](const QString& label, const QString& value) {
        // Labels such as "Camera:" already end in a colon, button texts such as "Type" do not;
        // both come out as "Camera: X" and "Type: JPEG".
        active.append(label.endsWith(QLatin1Char(':')) ? label + QLatin1Char(' ') + value
                                                       : label + QStringLiteral(": ") + value);
    };
    if (!state.camera.isEmpty())
        add(ui->labelFilterCamera->text(), state.camera);
    if (!state.group.isEmpty())
        add(ui->labelFilterGroup->text(), state.group);
    if (!state.sessionName.isEmpty())
        add(ui->labelFilterSessionName->text(), state.sessionName);
    if (!state.types.isEmpty())
        add(ui->buttonFilterImageType->text(), state.typeTexts.join(QStringLiteral(", ")));
    if (!state.ratings.isEmpty())
        add(ui->buttonFilterRating->text(), state.ratingTexts.join(QStringLiteral(", ")));
    // Compared with >= 0, because a session or batch number of 0 is a real filter.
    if (state.sessionNum >= 0)
        add(ui->checkFilterSessionNum->text(), QString::number(state.sessionNum));
    if (state.batchNum >= 0)
        add(ui->checkFilterBatchNum->text(), QString::number(state.batchNum));
    set_filter_cue(ui->buttonFilters, QCoreApplication::translate("FilmstripWidget", "Show Filters"), active);
}

// Refills one box with the first column of a query, below an "ALL" entry. The caller must block
// the box's signals: clearing and refilling change the current text, and handleFiltersUpdated
// would overwrite the stored filter with "ALL".
void FilmstripWidget::fillFilterCombo(QComboBox* combo, const char* sql)
{
    combo->clear();
    // The empty data marks "no filter". It is also added when the query cannot be prepared, so
    // index 0 exists for selectComboData to fall back to.
    combo->addItem(tr("ALL"), QString());
    SchemaContext context(true);
    DbStatement statement;
    statement.prepare(context.connection(), sql);
    if (statement.isPrepared()) {
        DbOperation operation(statement);
        for (;;) {
            const Result<DbOperation::State> step = operation.step();
            // The end of the rows and an error both stop the loop; names read up to then stay in
            // the list.
            if (!step.hasValue || step.value != DbOperation::Row)
                break;
            const Result<String> value = operation.columnString(0);
            // A value that cannot be read is passed over, and the remaining rows are still listed.
            if (!value.hasValue)
                continue;
            const QString text = qstr(value.value);
            if (!text.isEmpty())
                combo->addItem(text, text);
        }
    }
    // The operation lives in the inner block, so it is gone before the statement it ran on is
    // released.
    statement.release();
}

// Reads the filter lists from the database, puts the stored choices back and applies them to the
// model. Data flows from the options to the controls here; handleFiltersUpdated goes the other
// way.
void FilmstripWidget::populateFilters()
{
    // Refilling must not count as a choice by the user: a signal let through would store the
    // half-filled state as the new filter.
    const QSignalBlocker b1(ui->comboFilterCamera), b2(ui->comboFilterGroup), b3(ui->checkFilterBatchNum),
        b4(ui->spinFilterBatchNum), b5(ui->comboFilterSessionName), b6(ui->checkFilterSessionNum),
        b7(ui->spinFilterSessionNum), b8(ui->comboSortBy), b9(ui->checkReverseSort);
    fillFilterCombo(ui->comboFilterCamera,
                    "SELECT DISTINCT name FROM camera_metadata WHERE name IS NOT NULL AND name != '' ORDER BY name");
    fillFilterCombo(ui->comboFilterGroup, "SELECT DISTINCT group_name FROM camera_metadata WHERE group_name IS NOT "
                                          "NULL AND group_name != '' ORDER BY group_name");
    fillFilterCombo(ui->comboFilterSessionName, "SELECT DISTINCT session_name FROM photos WHERE session_name IS "
                                                "NOT NULL AND session_name != '' ORDER BY session_name");
    const Options* options = panel_options();
    if (!options)
        return;
    const Options::Filmstrip& o = options->filmstrip;
    // Refilling lost the selection, so it is restored from the options. If the stored name is gone
    // from the database, the box shows "ALL" and the model gets no such filter, while the option
    // keeps the name until a filter is next changed.
    selectComboData(ui->comboFilterCamera, qstr(o.filterCamera));
    selectComboData(ui->comboFilterGroup, qstr(o.filterGroup));
    selectComboData(ui->comboFilterSessionName, qstr(o.filterSessionName));
    ui->checkFilterBatchNum->setChecked(o.filterBatchNum >= 0);
    // A stored -1 means off: the box is unticked and the number shows 0, as the spin box has no
    // negative values.
    ui->spinFilterBatchNum->setValue(std::max(int(o.filterBatchNum), 0));
    // The tick box is blocked, so the handler that normally enables the number field does not run.
    ui->spinFilterBatchNum->setEnabled(ui->checkFilterBatchNum->isChecked());
    ui->checkFilterSessionNum->setChecked(o.filterSessionNum >= 0);
    ui->spinFilterSessionNum->setValue(std::max(int(o.filterSessionNum), 0));
    ui->spinFilterSessionNum->setEnabled(ui->checkFilterSessionNum->isChecked());
    // A sort name that is unknown or was never stored gives -1 and becomes the first entry, "Date
    // added".
    const int sortIndex = ui->comboSortBy->findText(qstr(o.sortField), Qt::MatchExactly | Qt::MatchCaseSensitive);
    ui->comboSortBy->setCurrentIndex(std::max(sortIndex, 0));
    ui->checkReverseSort->setChecked(o.reverseSort);
    // Goes straight to applyFilters and not through handleFiltersUpdated, so nothing is stored or
    // announced.
    applyFilters(readFilters(), o.reverseSort);
}

// Stores the three view buttons and announces the change to the rest of the application. The
// announcement goes out even when there are no options to write to.
void FilmstripWidget::handleOptionsUpdated()
{
    if (Options* options = panel_options()) {
        // A button that is not checkable reads as unchecked.
        options->filmstrip.showInfo = ui->buttonInfo->isChecked();
        options->filmstrip.showHistogram = ui->buttonHistogram->isChecked();
        options->filmstrip.showFilters = ui->buttonFilters->isChecked();
    }
    m_nanovg.requestUpdate();
    if (GUIApplication* app = panel_application())
        emit app->optionsChanged();
}

// Runs on any change by the user in the filter bar: reads the controls once, applies that snapshot
// to the model and stores the same snapshot, so view and options cannot differ.
void FilmstripWidget::handleFiltersUpdated()
{
    ui->spinFilterBatchNum->setEnabled(ui->checkFilterBatchNum->isChecked());
    ui->spinFilterSessionNum->setEnabled(ui->checkFilterSessionNum->isChecked());
    const FilterState state = readFilters();
    applyFilters(state, state.reverse);
    if (Options* options = panel_options()) {
        Options::Filmstrip& o = options->filmstrip;
        o.filterCamera = str(state.camera);
        o.filterGroup = str(state.group);
        o.filterSessionName = str(state.sessionName);
        // The visible texts are stored, not the data, because the constructor compares texts when
        // it ticks the menus at the start. The full list is written even when all are ticked and
        // the filter is off.
        o.filterImageType = str(state.typeTexts.join(QLatin1Char(',')));
        o.filterRating = str(state.ratingTexts.join(QLatin1Char(',')));
        o.filterBatchNum = state.batchNum;
        o.filterSessionNum = state.sessionNum;
        o.sortField = str(state.sortText);
        o.reverseSort = state.reverse;
    }
    m_nanovg.requestUpdate();
    if (GUIApplication* app = panel_application())
        emit app->optionsChanged();
}

void FilmstripWidget::handleCameraMetadataUpdated()
{
    m_nanovg.requestUpdate();
}

void FilmstripWidget::handleDataChanged(const QModelIndex& topLeft, const QModelIndex& bottomRight,
                                        const QList<int>&)
{
    // A photo's size may only become known with the change, so its aspect has to be counted before
    // the layout update below, which uses the largest one.
    for (int row = topLeft.row(); row <= bottomRight.row(); ++row)
        trackAspect(rowPhotoId(row));
    resizeScrollbar();
}

void FilmstripWidget::handleRowsInserted(const QModelIndex&, int first, int last)
{
    // The same order as for changed rows: first the aspects, then the paging built on them.
    for (int row = first; row <= last; ++row)
        trackAspect(rowPhotoId(row));
    resizeScrollbar();
}

void FilmstripWidget::handlePhotoUpdated(PhotoId photoId)
{
    // Only the viewed photo matters here; the repaint for other photos is connected separately.
    if (photoId != m_photoId || !photoId.isValid())
        return;
    const PhotoRecord row = SchemaContext().getPhoto(photoId);
    // A viewed photo that was orphaned or deleted loses its mark. The keys then do nothing until
    // another photo is viewed, as draw reads them only while the id is valid.
    if (row.location == PHOTOLOCATION_Orphaned || row.location == PHOTOLOCATION_Deleted) {
        m_photoId = PhotoId();
        m_nanovg.requestUpdate();
    }
}

void FilmstripWidget::handlePhotoDeleted(PhotoId photoId)
{
    if (photoId == m_photoId) {
        m_photoId = PhotoId();
        m_nanovg.requestUpdate();
    }
}

// In the pop-up the bar stands as a column with every choice shown whole: a row as wide as the
// window's inline bar cut "Sort: Date added" short and ran over the docks beside the window.
static void set_filter_bar_shape(QWidget* bar, QBoxLayout* layout, bool column)
{
    // Turns the bar's layout; the boxes below then switch between showing their longest entry
    // whole and keeping to a few characters.
    layout->setDirection(column ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    for (QComboBox* combo : bar->findChildren<QComboBox*>())
        combo->setSizeAdjustPolicy(column ? QComboBox::AdjustToContents
                                          : QComboBox::AdjustToMinimumContentsLengthWithIcon);
}

// Gives the width the bar needs as one row. If it stands as a column, the layout is turned,
// measured and turned back. In the column shape the boxes ask for their full text width, so
// updateFilterPlacement measures before it changes the shape.
static int filter_row_width(QBoxLayout* layout)
{
    if (layout->direction() == QBoxLayout::LeftToRight)
        return layout->minimumSize().width();
    layout->setDirection(QBoxLayout::LeftToRight);
    const int width = layout->minimumSize().width();
    layout->setDirection(QBoxLayout::TopToBottom);
    return width;
}

// The one place where the arrangement is worked out. It turns the layouts, decides where the
// filter bar goes, computes columns, page and scroll range, stores them for the next frames, and
// finally brings a waiting photo into view. It may be called at any time, also when nothing has
// changed.
void FilmstripWidget::resizeScrollbar()
{
    const filmstriplayout_t resolved = layout();
    const bool horizontal = !resolved.vertical;
    // A horizontal strip has its tools in a column at its side, the others have them in a row on
    // top.
    m_mainLayout->setDirection(horizontal ? QBoxLayout::LeftToRight : QBoxLayout::TopToBottom);
    m_toolLayout->setDirection(horizontal ? QBoxLayout::TopToBottom : QBoxLayout::LeftToRight);
    m_contentLayout->setContentsMargins(0, horizontal ? 6 : 0, 0, 0);

    // The bar's width laid out in a row; while it stands in the pop-up as a column, the last row width
    // measured holds, so the choice does not swing with the bar's own shape.
    if (ui->filterLayout->direction() == QBoxLayout::LeftToRight || m_filterRowWidth <= 0)
        m_filterRowWidth = filter_row_width(ui->filterLayout);
    const int filterWidth = m_filterRowWidth;
    const int toolWidth = horizontal ? m_toolLayout->minimumSize().width() : 0;
    // A horizontal strip always keeps the bar inline, a vertical strip always puts it in the
    // pop-up, and a grid decides by width: with a filter row of 900, a grid 800 wide uses the
    // pop-up and one 1000 wide does not.
    const bool inMenu = resolved.vertical && !(resolved.grid && width() - toolWidth >= filterWidth);
    if (inMenu != m_filtersInMenu) {
        // Set before the call, as updateFilterPlacement reads it. The bar is moved only when the
        // decision changes, since each move takes it from one parent to another.
        m_filtersInMenu = inMenu;
        updateFilterPlacement();
    }

    // Columns, page count, scroll range and the bar all come from one area, the one the thumbnails are
    // drawn in. The bar's room is taken out only when the rows overflow the whole area, and the bar
    // shows when they overflow what is left: the choice never depends on whether the bar is shown,
    // so showing or hiding it cannot turn the choice around, and without the bar every row fits.
    // The layout settles the area only later when the directions or the filter bar just changed.
    if (isVisible())
        m_mainLayout->activate();
    const QRect area = m_viewLayout->geometry();
    // A hidden widget has not been laid out, so the widget's own size serves until it is shown.
    const bool areaKnown = isVisible() && area.width() > 0 && area.height() > 0;
    const float fullWidth = float(areaKnown ? area.width() : width());
    const float fullHeight = float(areaKnown ? area.height() : height());
    const Options* options = panel_options();
    const int setting = options ? int(options->filmstrip.gridColumns) : 8;
    const int rowCount = m_model.rowCount();
    struct Paging {
        int columns, pageCount, maximum;
    };
    // Works out the paging for one candidate area. It runs once for the full area and, if the
    // photos overflow, again for the area without the scroll bar's strip.
    const auto paging = [&](float w, float h) {
        Paging p;
        p.columns = filmstrip_grid_columns(setting, w, h, rowCount, m_maxAspect);
        p.pageCount = filmstrip_page_count(resolved, w, h, p.columns, m_maxAspect);
        // Rows rounded up in a grid, so 17 photos in 8 columns make 24 / 8 = 3; in a strip each
        // photo is a unit of its own.
        const int units = resolved.grid ? (rowCount + p.columns - 1) / p.columns : rowCount;
        // A grid scrolls no further than brings its last row wholly into view: counted by whole
        // squares, a row of landscape photos that was all in sight still kept a bar, and its one step
        // scrolled the first row away for a blank one.
        p.maximum = resolved.grid ? filmstrip_grid_scroll_maximum(Rect2(w, h), p.columns, units,
                                                                  lastGridRowSizes(p.columns))
                                  : std::max(units - p.pageCount, 0);
        return p;
    };
    float layoutWidth = fullWidth, layoutHeight = fullHeight;
    Paging chosen = paging(fullWidth, fullHeight);
    bool barShown = false;
    if (chosen.maximum > 0) {
        // Takes the size hint rather than the actual size, which says nothing useful while the bar
        // is hidden.
        if (resolved.vertical)
            layoutWidth = std::max(fullWidth - float(ui->scrollbarVertical->sizeHint().width()), 0.0f);
        else
            layoutHeight = std::max(fullHeight - float(ui->scrollbarHorizontal->sizeHint().height()), 0.0f);
        // Less width makes the squares smaller, so rows that overflowed before may fit now. The
        // bar then stays hidden, but the smaller area is kept for drawing.
        chosen = paging(layoutWidth, layoutHeight);
        barShown = chosen.maximum > 0;
    }
    // From here on the frames use these values. Drawing with a different column count or area than
    // the range was computed for would leave rows out of reach.
    m_columns = chosen.columns;
    m_pageCount = chosen.pageCount;
    m_layoutWidth = layoutWidth;
    m_layoutHeight = layoutHeight;
    // A click in the groove moves one page of what is in view, and the handle's length is that page's
    // share of the whole: with Qt's page of 10 a click jumped past thumbnails never shown.
    for (QScrollBar* bar : {ui->scrollbarVertical, ui->scrollbarHorizontal}) {
        // Both bars get the same range, though only one can be visible, so that the position can
        // be copied between them. The range has to be set before any value that relies on it.
        bar->setMaximum(chosen.maximum);
        bar->setPageStep(chosen.pageCount);
    }
    set_visible_if_changed(ui->scrollbarVertical, resolved.vertical && barShown);
    set_visible_if_changed(ui->scrollbarHorizontal, !resolved.vertical && barShown);
    {
        const QSignalBlocker blockV(ui->scrollbarVertical);
        const QSignalBlocker blockH(ui->scrollbarHorizontal);
        // The bar in use gives its position to the other one, so a turn of the layout continues at
        // the same place.
        if (horizontal)
            ui->scrollbarVertical->setValue(ui->scrollbarHorizontal->value());
        else
            ui->scrollbarHorizontal->setValue(ui->scrollbarVertical->value());
    }
    // Only now is the range up to date, so a photo that was out of reach before can be scrolled
    // to.
    scrollViewedIntoView();
    m_nanovg.requestUpdate();
}

// Unchecking sends toggled, which hides the bar and stores the option. In pop-up mode the button
// is already unchecked and nothing happens.
void FilmstripWidget::hideFilters()
{
    ui->buttonFilters->setChecked(false);
}

// Moves the filter bar to where m_filtersInMenu says and fits the filter button to it. Inline the
// button is a switch that shows the bar; in pop-up mode it is a plain button that opens the menu.
// Calling it again without a change moves nothing.
void FilmstripWidget::updateFilterPlacement()
{
    if (m_filtersInMenu) {
        if (ui->filterBar->parentWidget() != m_filterMenuWidget) {
            // Measured while the bar is still a row with narrow boxes. This width decides later
            // when the window is wide enough to take the bar back.
            m_filterRowWidth = filter_row_width(ui->filterLayout);
            set_filter_bar_shape(ui->filterBar, ui->filterLayout, true);
            m_contentLayout->removeWidget(ui->filterBar);
            ui->filterBar->setParent(m_filterMenuWidget);
            m_filterMenuWidget->layout()->addWidget(ui->filterBar);
            // Changing the parent hides a widget, so it has to be shown again to appear with the
            // pop-up.
            ui->filterBar->show();
        }
        if (ui->buttonFilters->isCheckable()) {
            // Unchecking here is a change of mode, not a wish to hide the filters; unblocked, it
            // would store the filter option as off.
            const QSignalBlocker block(ui->buttonFilters);
            ui->buttonFilters->setChecked(false);
            ui->buttonFilters->setCheckable(false);
        }
        return;
    }
    if (ui->filterBar->parentWidget() == m_filterMenuWidget) {
        set_filter_bar_shape(ui->filterBar, ui->filterLayout, false);
        m_filterMenuWidget->layout()->removeWidget(ui->filterBar);
        ui->filterBar->setParent(this);
        // Back at index 0, above the thumbnails, where the constructor had put it.
        m_contentLayout->insertWidget(0, ui->filterBar);
    }
    if (!ui->buttonFilters->isCheckable()) {
        const Options* options = panel_options();
        const QSignalBlocker block(ui->buttonFilters);
        ui->buttonFilters->setCheckable(true);
        // The button forgot its state in pop-up mode and takes it from the options, again without
        // announcing a change.
        ui->buttonFilters->setChecked(options && options->filmstrip.showFilters);
    }
    // Serves both ways in: after a move, which left the bar hidden, and after the user toggled the
    // button.
    ui->filterBar->setVisible(ui->buttonFilters->isChecked());
}

void FilmstripWidget::handleFilterButtonClicked()
{
    // With the bar inline the toggled signal has already done the work.
    if (!m_filtersInMenu)
        return;
    // The click that closed the pop-up must not open it again.
    if (now_ms() - m_filterMenuHiddenAt < 200)
        return;
    // Reached only when the pop-up has been closed for at least 200 ms. Pressing the button while
    // it is open hides it at once, and the click that follows on release, say 80 ms later, is
    // dropped above.
    popup_under(m_filterMenu, ui->buttonFilters, this);
}

// Covers changes of the widget's own size, which can change the layout mode; changes of the
// thumbnail area alone come in through eventFilter.
void FilmstripWidget::resizeEvent(QResizeEvent*)
{
    resizeScrollbar();
}

bool FilmstripWidget::eventFilter(QObject* watched, QEvent* event)
{
    // While the layout moves its parts the area it reports is the old one: the update waits for it to
    // finish. Its outcome does not depend on the bar it shows or hides, so that resize changes nothing.
    if (ui && watched == ui->frameContent && event->type() == QEvent::Resize && !m_layoutUpdateQueued) {
        // Several resizes before the queued call runs lead to a single update.
        m_layoutUpdateQueued = true;
        QMetaObject::invokeMethod(
            this,
            [this]() {
                // Cleared before the update, so that a resize caused by it can queue another one.
                // As the call is bound to this widget, Qt drops it if the widget is destroyed
                // first.
                m_layoutUpdateQueued = false;
                resizeScrollbar();
            },
            Qt::QueuedConnection);
    }
    // The event is only watched and goes on to the frame as usual.
    return QWidget::eventFilter(watched, event);
}

// Gives the sizes of the photos in the last grid row as they will be shown, turned by the same
// rules as in the frame. filmstrip_grid_scroll_maximum takes the index as the column.
std::vector<Rect2> FilmstripWidget::lastGridRowSizes(int columns) const
{
    std::vector<Rect2> sizes;
    const int rowCount = m_model.rowCount();
    columns = std::max(columns, 1);
    if (rowCount <= 0)
        return sizes;
    const Options* options = panel_options();
    // These defaults match the ones in drawThumbnails. A different rotation would give other
    // picture edges, and the scroll range would no longer suit what is drawn.
    const bool applyPhoto = options ? options->filmstrip.applyPhotoRotation : true;
    const bool applyCamera = options ? options->filmstrip.applyCameraRotation : false;
    SchemaContext context;
    // The first photo of the last row: 17 photos in 8 columns give 16 / 8 * 8 = 16, while 16
    // photos give 15 / 8 * 8 = 8, a full row and not an empty one.
    for (int row = (rowCount - 1) / columns * columns; row < rowCount; ++row) {
        const PhotoId id = rowPhotoId(row);
        if (!id.isValid()) {
            // An empty size keeps the following photos in their columns and makes the scroll range
            // reserve a whole square.
            sizes.push_back(Rect2());
            continue;
        }
        const PhotoRecord photo = context.getPhoto(id);
        const CameraMetadataRecord metadata = context.findCameraMetadataByPhotoId(id);
        const Orientation orientation =
            compute_display_orientation(nullptr, photo, metadata, applyPhoto, applyCamera, false);
        sizes.push_back(Rect2(float(photo.width), float(photo.height)).orientedSize(orientation));
    }
    return sizes;
}

// Raises the largest aspect when this photo exceeds it and tells whether it did. The value never
// falls again, so a page may count fewer photos than would fit once an extreme panorama is gone.
bool FilmstripWidget::trackAspect(PhotoId photoId)
{
    if (!photoId.isValid())
        return false;
    const PhotoRecord row = SchemaContext().getPhoto(photoId);
    // An unknown size would divide by zero; the photo is counted later, when a data change brings
    // its size.
    if (row.width == 0 || row.height == 0)
        return false;
    // Long side over short side, so the ratio is at least 1 and turning the photo does not matter:
    // 6000 by 4000 and 4000 by 6000 both give 1.5.
    const float ratio = float(std::max(row.width, row.height)) / float(std::min(row.width, row.height));
    if (ratio <= m_maxAspect)
        return false;
    m_maxAspect = ratio;
    return true;
}

}  // namespace qx

// ---------------------------------------------------------------------------------------------------
// Drawing

std::string photo_title(const std::string& name)
{
    // What follows the last slash: "a/b/c.jpg" becomes "c.jpg". A name that ends in a slash is
    // returned whole instead of as an empty title.
    const size_t slash = name.rfind('/');
    return slash == std::string::npos || slash + 1 == name.size() ? name : name.substr(slash + 1);
}

// Length in bytes of the start both titles share: "A_17.jpg" beside "A_18.jpg" gives 3. When two
// letters differ only in their second UTF-8 byte, the count steps back to the start of that
// letter, so that a cut there cannot split it.
size_t photo_shared_start(const std::string& title, const std::string& neighbour)
{
    size_t n = 0;
    while (n < title.size() && n < neighbour.size() && title[n] == neighbour[n])
        ++n;
    // Whole characters only, and never the whole title.
    while (n > 0 && n < title.size() && (uint8_t(title[n]) & 0xC0) == 0x80)
        --n;
    // A title wholly contained in the start of its neighbour, or equal to it, has no part of its
    // own; 0 then means there is nothing to prefer when cutting.
    return n < title.size() ? n : 0;
}

// Builds the text of the info panel: the title alone, or with details four lines for title,
// camera, size and exposure. drawThumbnails splits it at the line breaks and takes the first line
// as the title, so that order must stay.
std::string photo_info_text(const qx::PhotoRecord& photo, const qx::CameraModelRecord& model, bool details,
                            bool wholeName, const std::string& cameraName)
{
    const qx::String& title = photo.name.isEmpty() ? photo.computed_name : photo.name;
    // The whole name with its folders is for the photo under the pointer; otherwise the part after
    // the last slash has to do.
    std::string text = wholeName ? std::string(title.c_str()) : photo_title(title.c_str());
    if (!details)
        return text;
    std::string cameraLine;
    if (!model.model.isEmpty())
        cameraLine = std::string(model.make.c_str()) + " " + model.model.c_str();
    // Eight cameras of one model read apart by their names only.
    if (!cameraName.empty())
        cameraLine = cameraLine.empty() ? cameraName : cameraName + " (" + cameraLine + ")";
    qx::String size, exposure;
    overlay_format_dimensions(&size, photo.width, photo.height, photo.format);
    overlay_format_exposure(&exposure, photo.shutter_speed.c_str(), photo.aperture.c_str(), photo.iso.c_str(),
                            photo.focal_length.c_str());
    // An unknown camera leaves its line empty rather than out, so the later lines keep their
    // places.
    return text + "\n" + cameraLine + "\n" + size.c_str() + "\n" + exposure.c_str();
}

// The text cut to maxWidth at the current font, dropping whole UTF-8 characters from the front
// (keep_end) or from the back and putting "…" where they were. The width shrinks steadily as more
// characters go, so the cut that fits is found by halving (names run to a few hundred bytes).
static std::string elide_text(NVGcontext* vg, const std::string& text, float maxWidth, bool keep_end)
{
    // An empty text counts as 0 wide without asking the renderer.
    auto width = [vg](const std::string& t) {
        return t.empty() ? 0.0f : gpunanovg_text_bounds(vg, vec2_t{0.0f, 0.0f}, t.c_str()).width();
    };
    if (width(text) <= maxWidth)
        return text;
    static const std::string k_ellipsis = "\u2026";
    // Not even the ellipsis fits. The empty result tells the callers that there is nothing to
    // show.
    if (width(k_ellipsis) > maxWidth)
        return {};
    std::vector<size_t> cuts;  // the starts of the characters after the first
    // A UTF-8 byte of the form 10xxxxxx continues a character; any other byte starts one and is a
    // place where the text may be cut.
    for (size_t i = 1; i < text.size(); ++i)
        if ((uint8_t(text[i]) & 0xC0) != 0x80)
            cuts.push_back(i);
    if (keep_end) {
        // The end of the text is added as a last cut, which leaves the ellipsis alone when not one
        // character fits beside it.
        cuts.push_back(text.size());
        // The later the start, the shorter the text, so all cuts that are too wide come first, as
        // partition_point requires. The first one after them keeps the most text.
        const auto fits = std::partition_point(cuts.begin(), cuts.end(), [&](size_t start) {
            return width(k_ellipsis + text.substr(start)) > maxWidth;
        });
        return k_ellipsis + text.substr(fits == cuts.end() ? text.size() : *fits);
    }
    // Here the text grows with the cut, so the fitting ones come first and the last of them is the
    // one before `over`. If none fits, the ellipsis stands alone.
    const auto over = std::partition_point(cuts.begin(), cuts.end(), [&](size_t end) {
        return width(text.substr(0, end) + k_ellipsis) <= maxWidth;
    });
    return (over == cuts.begin() ? std::string() : text.substr(0, *(over - 1))) + k_ellipsis;
}

// "Left" is the side that gives way: the end of the text stays.
std::string photo_elide_left(NVGcontext* vg, const std::string& text, float maxWidth)
{
    return elide_text(vg, text, maxWidth, true);
}

// The counterpart: the start stays and the ellipsis stands at the end.
std::string photo_elide_right(NVGcontext* vg, const std::string& text, float maxWidth)
{
    return elide_text(vg, text, maxWidth, false);
}

// Shortens a file name so that its last number and what follows survive: "SUBJ_Top_216.jpg"
// becomes something like "SUBJ_…216.jpg". Names without a number behind a start are cut in the
// middle. The result is empty when nothing fits.
std::string photo_elide_name(NVGcontext* vg, const std::string& text, float maxWidth)
{
    auto width = [vg](const std::string& t) {
        return t.empty() ? 0.0f : gpunanovg_text_bounds(vg, vec2_t{0.0f, 0.0f}, t.c_str()).width();
    };
    if (width(text) <= maxWidth)
        return text;
    // The last number and what follows it ("216.jpg") stay whole, the start gives way: with a name
    // template of folder, barcode, camera and number, the start tells the subjects apart.
    size_t digits = text.size();
    // Two passes from the back: the first skips what follows the last digit, the second runs over
    // that number. `digits` is then the index of its first digit, or 0 if there is none.
    while (digits > 0 && !std::isdigit(uint8_t(text[digits - 1])))
        --digits;
    while (digits > 0 && std::isdigit(uint8_t(text[digits - 1])))
        --digits;
    // The number needs some text in front of it, since only the start gives way. A name without
    // digits, or with its only number at the very beginning, goes on to the cut in the middle.
    if (digits > 0 && digits < text.size() && std::isdigit(uint8_t(text[digits]))) {
        const std::string end = text.substr(digits);
        // The end takes its width first and the start gets the rest.
        const float room = maxWidth - width(end);
        const std::string start = room > 0.0f ? photo_elide_right(vg, text.substr(0, digits), room) : std::string();
        // Nothing of the start but "…" fits: the end alone, as much of it as there is room for.
        if (start.empty() || start == "\u2026")
            return photo_elide_left(vg, text, maxWidth);
        return start + end;
    }
    // No number: cut in the middle, as many characters kept of the start as of the end (the start's
    // one more when odd).
    std::vector<size_t> starts;  // the start of each character
    for (size_t i = 0; i < text.size(); ++i)
        if ((uint8_t(text[i]) & 0xC0) != 0x80)
            starts.push_back(i);
    if (starts.empty())
        return {};
    // Builds the text with `kept` characters left around the ellipsis: 5 keep three in front and
    // two behind, 0 leaves only the ellipsis. Positions come from `starts`, so characters are
    // never split.
    auto cut = [&](size_t kept) {
        const size_t head = (kept + 1) / 2, tail = kept / 2;
        return text.substr(0, head < starts.size() ? starts[head] : text.size()) + "\u2026" +
               (tail > 0 ? text.substr(starts[starts.size() - tail]) : std::string());
    };
    size_t low = 0, high = starts.size() - 1;  // `low` characters fit
    if (width(cut(0)) > maxWidth)
        return {};
    // Halving again: `low` characters are known to fit and more than `high` are known not to.
    // Rounding the middle up is what ends the loop; with 3 and 4 a middle rounded down would stay
    // at 3 for good.
    while (low < high) {
        const size_t mid = (low + high + 1) / 2;
        if (width(cut(mid)) <= maxWidth)
            low = mid;
        else
            high = mid - 1;
    }
    return cut(low);
}

// Shortens a title so that the part which differs from its neighbours survives. `shared` is the
// length of the common start from photo_shared_start; 0 means that no part is preferred.
std::string photo_elide_title(NVGcontext* vg, const std::string& title, float maxWidth, size_t shared)
{
    auto width = [vg](const std::string& t) {
        return t.empty() ? 0.0f : gpunanovg_text_bounds(vg, vec2_t{0.0f, 0.0f}, t.c_str()).width();
    };
    // The last number is kept whole: neighbours 17 and 18 share the "1", which is no part to cut.
    size_t number = title.size();
    while (number > 0 && !std::isdigit(uint8_t(title[number - 1])))
        --number;
    while (number > 0 && std::isdigit(uint8_t(title[number - 1])))
        --number;
    // For "A_17.jpg" beside "A_18.jpg" the shared length is 3 but the number starts at 2, so only
    // "A_" may give way and "17.jpg" stays together.
    if (number > 0 && number < title.size())
        shared = std::min(shared, number);
    if (shared == 0 || shared >= title.size() || width(title) <= maxWidth)
        return photo_elide_name(vg, title, maxWidth);
    // What the neighbours share gives way first, from its start: its end, next to what tells the photo
    // from them, is what tells a subject from the next one ("SUBJ-30-2419_Top_933.jpg" beside
    // "SUBJ-30-2419_Left_934.jpg": "…2419_Top_933.jpg"), then the rest as any name.
    const std::string distinct = title.substr(shared);
    const float room = maxWidth - width(distinct);
    // If there is room for at least an ellipsis beside the distinct part, the shared start is cut
    // from its left and keeps its end.
    if (room >= width("\u2026")) {
        const std::string start = photo_elide_left(vg, title.substr(0, shared), room);
        if (!start.empty())
            return start + distinct;
    }
    // The distinct part alone is too wide. It is shortened like a name, with the ellipsis in front
    // to show that a start is missing.
    return photo_elide_name(vg, "\u2026" + distinct, maxWidth);
}

// Gives the title as one or two lines that fit the width. Two are used only when allowed and when
// the title is too wide for one. The single line can be an empty string if nothing fits, so the
// caller has to test it.
std::vector<std::string> photo_title_lines(NVGcontext* vg, const std::string& title, float maxWidth, size_t shared,
                                           int maxLines)
{
    auto width = [vg](const std::string& t) {
        return t.empty() ? 0.0f : gpunanovg_text_bounds(vg, vec2_t{0.0f, 0.0f}, t.c_str()).width();
    };
    if (maxLines >= 2 && width(title) > maxWidth) {
        // The widths grow with the start, so the last break that fits is the longest start.
        size_t strong = 0, weak = 0;
        // The limits keep at least one character for the first line and two for the second.
        for (size_t i = 1; i + 1 < title.size(); ++i) {
            const char c = title[i - 1];
            // A break goes behind its separator. With room for 14 characters of equal width,
            // "SUBJ-30-2419_Top_933.jpg" can break at 5, 8 and 13; the underscore at 13 wins,
            // giving "SUBJ-30-2419_" and "Top_933.jpg".
            if ((c == '_' || c == ' ' || c == '-') && width(title.substr(0, i)) <= maxWidth)
                (c == '-' ? weak : strong) = i;
        }
        // A hyphen often sits inside a code, so it is used only when no underscore or space fits,
        // even if it would allow a longer first line.
        const size_t split = strong ? strong : weak;
        if (split > 0) {
            // Whatever is left has one line only and is shortened if need be. If nothing of it
            // fits, the title goes back to a single line.
            const std::string rest = photo_elide_name(vg, title.substr(split), maxWidth);
            if (!rest.empty())
                return {title.substr(0, split), rest};
        }
    }
    return {photo_elide_title(vg, title, maxWidth, shared)};
}

// Five stars are drawn, so a higher rating counts as 5.
uint32_t photo_star_count(int32_t rating)
{
    return std::min(uint32_t(rating), 5u);
}

// `hovered` counts from 0, so star 3 sets a rating of 4. Clicking the star that equals the present
// rating takes it away: rating 3 and star index 2 give 0.
int32_t photo_star_click(int hovered, int32_t rating)
{
    return hovered + 1 == rating ? 0 : hovered + 1;
}

// Measures one star at its own font size and sets the size back to the 12 of the panel text, so it
// must be called with the panel's font already chosen.
Rect2 photo_star_bounds(NVGcontext* vg)
{
    nvgFontSize(vg, 16.8f);
    const Rect2 star = gpunanovg_text_bounds(vg, vec2_t{0.0f, 0.0f}, "\u2605");
    nvgFontSize(vg, 12.0f);
    return star;
}

// Draws the row of five stars and leaves the larger font size set, so the caller has to restore
// the state. `advance` must be the one used for finding the hovered star, or the highlight and the
// click would miss the stars drawn.
void photo_draw_stars(NVGcontext* vg, float advance, float y, int32_t rating, int hovered)
{
    nvgFontSize(vg, 16.8f);
    // Under the pointer the row previews the click: index 3 shows four yellow stars whatever the
    // rating is.
    const int count = hovered >= 0 ? hovered + 1 : rating;
    const NVGcolor white = nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f);
    const NVGcolor filled = hovered >= 0 ? nvgRGBAf(1.0f, 0.85f, 0.2f, 1.0f) : white;
    for (int i = 0; i < 5; ++i) {
        nvgFillColor(vg, i < count ? filled : white);
        nvgText(vg, float(i) * advance, y, i < count ? "\u2605" : "\u2606", nullptr);
    }
}

void stroke_rect(NVGcontext* vg, const Rect2& r, NVGcolor colour, float width)
{
    nvgBeginPath(vg);
    gpunanovg_rect(vg, r);
    nvgStrokeColor(vg, colour);
    nvgStrokeWidth(vg, width);
    nvgStroke(vg);
}

void photo_send_rating(PhotoId photoId, int32_t rating)
{
    grid_t* grid = qx::panel_grid();
    if (!grid || !photoId.isValid())
        return;
    // A selection of just this photo, so that rating a thumbnail does not touch the photos
    // selected elsewhere.
    photoselection_t selection;
    selection.mode = PHOTOSELECTION_Single;
    selection.photoId = photoId;
    grid_set_photo_rating(*grid, selection, rating);
}

namespace qx {

// Draws one frame and handles its input. Scrolling and keys come before drawing, so the frame
// already shows the new position; clicks are handled in drawThumbnails, where the pictures' places
// are known.
void FilmstripWidget::draw(gpu_t* gpu, gpuview_t* view, UIState* uistate)
{
    if (!gpu || !view || !uistate)
        return;
    const filmstriplayout_t resolved = layout();
    const int columns = gridColumns();
    QScrollBar* bar = resolved.vertical ? ui->scrollbarVertical : ui->scrollbarHorizontal;
    if (uistate->wheel != 0.0f) {
        // The value is read again further down in this same frame, so the repaint that the bar
        // would ask for is not needed.
        const QSignalBlocker block(bar);
        // The wheel counts in scroll units and a part of one is cut off. Setting the value from
        // code sends no actionTriggered, so the waiting photo is given up explicitly below.
        bar->setValue(bar->value() - int(uistate->wheel));
        m_scrollPending = false;
    }

    SchemaContext context;
    const int rowCount = m_model.rowCount();
    if (m_photoId.isValid()) {
        const filmstripkeys_t keys = filmstrip_read_keys(*uistate, resolved.grid, columns, m_pageCount);
        int current = -1;
        // Looking for the viewed photo goes through the rows one by one and is done only for a
        // step; Home and End do not need it.
        if (keys.step != 0 && !keys.home && !keys.end)
            for (int row = 0; row < rowCount; ++row)
                if (rowPhotoId(row) == m_photoId) {
                    current = row;
                    break;
                }
        const int target = filmstrip_key_target(keys, current, rowCount, [&](int row) {
            return photo_viewable(context, rowPhotoId(row));
        });
        // Selecting comes before viewing. m_photoId is left alone here, so when viewPhoto is
        // called for the new photo it sees a change and scrolls to it.
        if (target >= 0 && m_actions) {
            m_actions->selectPhoto(rowPhotoId(target));
            m_actions->photoView();
        }
    }

    // The vertical bar counts rows in a grid and photos in a strip, so only the grid multiplies by
    // the columns.
    const int first = resolved.grid ? ui->scrollbarVertical->value() * columns
                                    : (resolved.vertical ? ui->scrollbarVertical->value()
                                                         : ui->scrollbarHorizontal->value());
    if (first >= rowCount)
        return;
    drawThumbnails(gpu, view, uistate, resolved);
}

// Goes through the rows from the scroll position until the area is full. Each photo is placed,
// drawn, given its info panel and stars, and tested against the pointer; its place then decides
// where the next one starts.
void FilmstripWidget::drawThumbnails(gpu_t* gpu, gpuview_t* view, UIState* uistate,
                                     const filmstriplayout_t& resolved)
{
    NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
    const Options* options = panel_options();
    const bool applyPhoto = options ? options->filmstrip.applyPhotoRotation : true;
    const bool applyCamera = options ? options->filmstrip.applyCameraRotation : false;
    const bool showInfo = options ? options->filmstrip.showInfo : true;
    const bool showDetails = options ? options->filmstrip.showDetails : false;
    const bool showHistogram = options ? options->filmstrip.showHistogram : false;
    const int columns = gridColumns();
    // Laid out in the area the layout update chose, so the rows drawn are the rows it paged by.
    const Rect2 surface = m_layoutWidth > 0.0f && m_layoutHeight > 0.0f
                              ? Rect2(std::min(m_layoutWidth, uistate->width), std::min(m_layoutHeight, uistate->height))
                              : Rect2(uistate->width, uistate->height);
    // The frame's pointer: where a click waiting in the input queue was made, not where it is now.
    const vec2_t mouse = uistate->mouse;
    const NVGcolor outline = nvgRGBAf(0.71f, 0.71f, 1.0f, 1.0f);
    // One context serves all lookups of the frame.
    SchemaContext context;

    const int rowCount = m_model.rowCount();
    // A title's start that the photos beside it share: where it gives way when the title is cut.
    std::map<int, std::string> titles;
    // Looks a title up once per frame, as each is needed for its own row and for both neighbours.
    // A row outside the list gives an empty title, which shares nothing. The references stay valid
    // while more titles are added, because a std::map does not move its entries.
    auto titleOf = [&](int r) -> const std::string& {
        auto found = titles.find(r);
        if (found == titles.end()) {
            const PhotoId id = r >= 0 && r < rowCount ? rowPhotoId(r) : PhotoId();
            std::string title;
            if (id.isValid()) {
                const PhotoRecord photo = context.getPhoto(id);
                title = photo_title((photo.name.isEmpty() ? photo.computed_name : photo.name).c_str());
            }
            found = titles.emplace(r, std::move(title)).first;
        }
        return found->second;
    };
    // The longer of the two shared starts is used, so a title is cut where it differs from the
    // neighbour most like it.
    auto sharedStart = [&](int r, const std::string& title) {
        return std::max(photo_shared_start(title, titleOf(r - 1)), photo_shared_start(title, titleOf(r + 1)));
    };
    int row = resolved.grid ? ui->scrollbarVertical->value() * columns
                            : (resolved.vertical ? ui->scrollbarVertical->value() : ui->scrollbarHorizontal->value());
    int column = 0;
    float offset = 0.0f;
    for (; row < rowCount; ++row) {
        const PhotoId id = rowPhotoId(row);
        if (!id.isValid())
            continue;
        const PhotoRecord photo = context.getPhoto(id);
        const CameraMetadataRecord metadata = context.findCameraMetadataByPhotoId(id);
        // Computes orientation, size and picture place together, for the present column and
        // offset. It is called with the stored size first and again with the real one when the
        // texture is there.
        auto place = [&](const imageinfo_t* info, float w, float h, Orientation& orientation, Rect2& size) {
            orientation = compute_display_orientation(info, photo, metadata, applyPhoto, applyCamera, false);
            size = Rect2(w, h).orientedSize(orientation);
            const Rect2 tile = resolved.grid ? filmstrip_grid_tile(surface, size, columns, column, offset)
                                             : filmstrip_strip_tile(surface, size, resolved.vertical, offset);
            return filmstrip_image_rect(tile, size);
        };
        Orientation orientation;
        Rect2 size;
        // This first place is needed to choose a texture of fitting size, and it remains in use
        // for the placeholder if none is loaded.
        Rect2 r = place(nullptr, float(photo.width), float(photo.height), orientation, size);

        bool drawn = false;
        gpuphoto_t* gpuPhoto = gputracker_photo(gpu->tracker, id);
        if (gpuPhoto) {
            gputexture_t* texture = gpuphoto_texture_for_rect(*gpuPhoto, r, orientation);
            if (texture && gputexture_is_loaded(*texture)) {
                gpuview_use_texture(*view, texture);
                gputexture_t* touched = gputexture_touch(*texture);
                const imageinfo_t info = touched->info;
                // The loaded picture knows its own size and orientation, which may differ from the
                // database or be missing there. Everything below, including clicks, goes by this
                // second place.
                r = place(&info, float(info.width), float(info.height), orientation, size);
                gpunanovg_draw_texture(vg, *touched, Rect2(0.0f, 0.0f, 1.0f, 1.0f), r, orientation, 1.0f);
                drawn = true;
                const rect_t& code = photo.barcode_location;
                // A location without width or height means there is no barcode to frame.
                if (code.min.x != code.max.x && code.min.y != code.max.y) {
                    // In the stored pixels' frame, as the scan found it: it turns with the photo.
                    const Rect2 frame = photo_fraction_rect(Rect2(code.min.x, code.min.y, code.max.x, code.max.y),
                                                            0.02f, r, orientation);
                    stroke_rect(vg, frame, nvgRGBAf(1.0f, 1.0f, 0.0f, 1.0f), 2.0f);
                }
            }
            if (showHistogram) {
                const histogram_t* histogram = gpuphoto_histogram(*gpuPhoto);
                const histogramdata_t* data = histogram ? histogram_data(histogram) : nullptr;
                if (data) {
                    gpuview_use_photo(*view, gpuPhoto);
                    // The histogram sits in the top right corner, opposite the info panel. Its
                    // dark background is 4 larger on each side and so reaches the picture's edges.
                    const Rect2 box(r.right - 8.0f - 51.2f, r.top + 4.0f, r.right - 4.0f, r.top + 24.0f);
                    nvgBeginPath(vg);
                    gpunanovg_rounded_rect_varying(vg, box.inset(4.0f, 4.0f), 0.0f, 0.0f, 0.0f, 4.0f);
                    nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
                    nvgFill(vg);
                    gpunanovg_draw_histogram(vg, *data, box);
                }
            }
        }
        // Panel, outline and clicks below work on the placeholder too.
        if (!drawn)
            gpunanovg_draw_placeholder(vg, r);

        const bool hover = r.contains(mouse);
        const int32_t rating = int32_t(photo_star_count(photo.rating));
        int hovered = -1;
        if (showInfo || hover) {
            // The photo under the pointer shows its details whatever the option says.
            const bool details = hover || showDetails;
            // The camera model takes two further lookups, so it is fetched only when its line is
            // wanted.
            const CameraModelRecord model =
                details ? context.findCameraModelByCameraId(context.findCameraByPhotoId(id).id) : CameraModelRecord();
            nvgSave(vg);
            // Keeps the panel inside the picture even if a text turns out wider than measured.
            gpunanovg_scissor(vg, r);
            nvgFontFaceId(vg, gpu->font_sans);
            nvgFontSize(vg, 12.0f);
            nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
            // The panel keeps to a strip of the picture (the title at most 40 % of its height, the
            // details half): lines that do not fit are left out, a picture too small for one line gets
            // no panel. A long title keeps its start and its number, other long lines are cut from the
            // left.
            const float lineHeight = gpunanovg_textbox_bounds(vg, vec2_t{0.0f, 0.0f}, 1000.0f, "Ag").height();
            // The 8 is the panel's margin of 4 above and below. A picture 200 high leaves 92 with
            // details and 72 without.
            const float room = r.height() * (details ? 0.5f : 0.4f) - 8.0f;
            const float textWidth = r.width() - 8.0f;
            // A title too long for one line may take a second one, so that a narrow thumbnail still
            // shows both the subject's code and the camera: the two lines up to 60 % of the picture's
            // height.
            const float titleRoom = std::max(room, r.height() * 0.6f - 8.0f);
            std::string text;
            {
                const std::string full =
                    photo_info_text(photo, model, details, hover, std::string(metadata.name.c_str()));
                size_t start = 0;
                int lines = 0;
                // `start` may equal the length, so that an empty last line is still counted; going
                // one beyond it ends the loop.
                while (start <= full.size()) {
                    const size_t end = std::min(full.find('\n', start), full.size());
                    const std::string part = full.substr(start, end - start);
                    if (lines == 0) {
                        if (lineHeight > room)
                            break;  // a picture too small for one line gets no panel
                        // With lines of 14 and a picture 70 high, the details have 27 and the
                        // title 34: a title of two lines fits, and the camera line, which would be
                        // the third at 42, is left out.
                        const int fit = 2.0f * lineHeight <= titleRoom ? 2 : 1;
                        // Under the pointer the whole name is shown, folders included. The shared
                        // starts were measured on the short titles and would point to the wrong
                        // place in it.
                        const std::vector<std::string> title =
                            photo_title_lines(vg, part, textWidth, hover ? 0 : sharedStart(row, part), fit);
                        if (title.empty() || title.front().empty())
                            break;
                        for (const std::string& line : title)
                            text += (lines++ ? "\n" : "") + line;
                    } else {
                        // The first line that does not fit ends the panel, so it never shows a
                        // later line while an earlier one is missing.
                        if (float(lines + 1) * lineHeight > room)
                            break;
                        text += "\n" + photo_elide_left(vg, part, textWidth);
                        ++lines;
                    }
                    start = end + 1;
                }
            }
            // Measured at the origin; the panel is moved to its place further down. A single space
            // stands in for an empty text to give usable bounds.
            const Rect2 b = gpunanovg_textbox_bounds(vg, vec2_t{0.0f, 0.0f}, 1000.0f, text.empty() ? " " : text.c_str());
            float panelRight = b.right, panelBottom = b.bottom, advance = 0.0f;
            bool stars = false;
            if (details && !text.empty()) {
                const Rect2 star = photo_star_bounds(vg);
                advance = star.width() + 2.0f;
                // The stars appear only if they fit both below the text and within the width;
                // otherwise the row is left out and cannot be clicked either.
                stars = b.bottom + star.height() <= room && 5.0f * advance <= textWidth;
                if (stars) {
                    panelRight = std::max(5.0f * advance, b.right);
                    panelBottom = b.bottom + star.height();
                }
                if (hover && stars)
                    for (int i = 0; i < 5 && hovered < 0; ++i) {
                        // The cells are in the coordinates of the view, so they add the same
                        // corner plus 4 that nvgTranslate applies to the drawing below. They join
                        // without gaps, so a pointer between two stars still hits one.
                        const Rect2 cell(r.left + 4.0f + float(i) * advance, r.top + 4.0f + b.bottom,
                                         r.left + 4.0f + float(i + 1) * advance, r.top + 4.0f + panelBottom);
                        if (cell.contains(mouse))
                            hovered = i;
                    }
            }
            if (text.empty()) {
                nvgRestore(vg);
            } else {
            nvgTranslate(vg, r.left + 4.0f, r.top + 4.0f);
            nvgBeginPath(vg);
            // With the shift of 4 taken back, the panel starts exactly in the picture's corner.
            // Only the lower right corner is rounded, the one that lies free on the picture.
            nvgRoundedRectVarying(vg, b.left - 4.0f, b.top - 4.0f, panelRight - b.left + 8.0f,
                                  panelBottom - b.top + 8.0f, 0.0f, 0.0f, 4.0f, 0.0f);
            nvgFillColor(vg, nvgRGBAf(0.0f, 0.0f, 0.0f, 0.6f));
            nvgFill(vg);
            nvgFillColor(vg, nvgRGBAf(1.0f, 1.0f, 1.0f, 1.0f));
            nvgTextBox(vg, 0.0f, 0.0f, 1000.0f, text.c_str(), nullptr);
            if (stars)
                photo_draw_stars(vg, advance, b.bottom, rating, hovered);
            // Undoes the shift, the clipping and the star font size, so that the outline below is
            // drawn in view coordinates. The branch without text restores as well, to match the
            // one nvgSave.
            nvgRestore(vg);
            }
        }

        if (hover) {
            stroke_rect(vg, r, outline, 3.0f);
            // A click on a star rates the photo and does not view it; anywhere else on the picture
            // it selects and views it.
            if (uistate->wentDown(UIButton_Left)) {
                if (hovered < 0) {
                    // Set at once, so that a viewPhoto call for the same photo finds no change and
                    // the strip does not scroll away under the pointer.
                    m_photoId = id;
                    if (m_actions) {
                        m_actions->selectPhoto(id);
                        m_actions->photoView();
                    }
                } else {
                    // The rating passed is the one drawn, at most 5, so that clicking the last
                    // filled star clears it.
                    photo_send_rating(id, photo_star_click(hovered, rating));
                }
            } else if (uistate->wentDown(UIButton_Right) && m_photoMenu) {
                m_photoMenu->popupForPhoto(id, uistate->mapToGlobal(mouse));
            }
        }
        // The viewed photo has the same outline as the one under the pointer and keeps it when the
        // pointer leaves.
        if (id == m_photoId)
            stroke_rect(vg, r, outline, 3.0f);

        if (resolved.grid) {
            if (++column >= columns) {
                // The offset grows by the same step, added row by row, as in
                // filmstrip_grid_scroll_maximum, so both agree on where the last row ends.
                offset += filmstrip_grid_row_step(surface, columns);
                // A row that starts inside the area is still drawn, even if it is cut off at the
                // bottom.
                if (offset >= surface.height())
                    break;
                column = 0;
            }
        } else if (resolved.vertical) {
            // A strip goes on from the real edge of this picture, so photos of different shapes
            // follow each other without holes. The page count, by contrast, assumes the largest
            // aspect for all.
            offset = r.bottom;
            if (offset >= surface.height())
                break;
        } else {
            offset = r.right;
            if (offset >= surface.width())
                break;
        }
    }
}

}  // namespace qx
