// The Filmstrip and Preview windows: the thumbnail layout arithmetic, key navigation, star ratings,
// the live-view badge, dragging a Loupe's frame in the Preview, the option panels in the two windows'
// drop-downs, and the Filmstrip's filters as stored in the options.

#include "support/modeltest.h"

#include "app/gui/gpu/gpu_uistate.h"
#include "app/gui/model/model_photogrid.h"
#include "app/gui/widget/widget_filmstrip.h"
#include "app/gui/widget/widget_filmstripoptions.h"
#include "app/gui/widget/widget_preview.h"
#include "app/gui/widget/widget_previewlvoptions.h"
#include "app/gui/widget/widget_previewoptions.h"
#include "app/options.h"
#include "qx/db/schemacontext.h"

#include <QCheckBox>
#include <QComboBox>
#include <QFrame>
#include <QMenu>
#include <QMouseEvent>
#include <QPushButton>
#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>
#include <QSpinBox>
#include <QToolButton>

#include <gtest/gtest.h>

#include <cstdio>
#include <set>
#include <string>

namespace {

void expect_rect(const Rect2& r, float l, float t, float rr, float b)
{
    EXPECT_FLOAT_EQ(r.left, l);
    EXPECT_FLOAT_EQ(r.top, t);
    EXPECT_FLOAT_EQ(r.right, rr);
    EXPECT_FLOAT_EQ(r.bottom, b);
}

TEST(FilmstripLayout, AutomaticModeFollowsTheWindowShape)
{
    struct Case {
        float width, height;
        bool vertical, grid;
    } cases[] = {
        {1000, 200, false, false},  // ratio 0.2
        {1000, 250, false, false},  // exactly 0.25 is still a strip
        {1000, 500, true, true},
        {500, 700, true, false},  // exactly 1.4 is a vertical strip
        {300, 900, true, false},
        {0, 500, true, true},  // no width: ratio 1
    };
    for (const Case& c : cases) {
        const filmstriplayout_t layout = filmstrip_resolve_layout(LAYOUTMODE_Automatic, c.width, c.height);
        EXPECT_EQ(layout.vertical, c.vertical) << c.width << " x " << c.height;
        EXPECT_EQ(layout.grid, c.grid) << c.width << " x " << c.height;
    }
    EXPECT_FALSE(filmstrip_resolve_layout(LAYOUTMODE_Horizontal, 300, 900).vertical);
    EXPECT_FALSE(filmstrip_resolve_layout(LAYOUTMODE_Vertical, 1000, 500).grid);
    EXPECT_TRUE(filmstrip_resolve_layout(LAYOUTMODE_Grid, 1000, 100).grid);
}

TEST(FilmstripLayout, GridTileAndImageRectangle)
{
    const Rect2 view(810, 600);
    const Rect2 landscape(6000, 4000);
    EXPECT_FLOAT_EQ(filmstrip_grid_row_step(view, 8), 90.0f);
    const Rect2 tile = filmstrip_grid_tile(view, landscape, 8, 0, 0.0f);
    expect_rect(tile, 10, 15, 100, 75);
    expect_rect(filmstrip_image_rect(tile, landscape), 25, 25, 85, 65);
    // The next column and row move by the pitch and the row step.
    expect_rect(filmstrip_grid_tile(view, landscape, 8, 1, 90.0f), 110, 105, 200, 165);
    // A photo without a size collapses to the tile's centre instead of dividing by zero.
    expect_rect(filmstrip_grid_tile(view, Rect2(), 8, 0, 0.0f), 55, 45, 55, 45);
}

TEST(FilmstripLayout, StripTilesKeepTheAspectWithinTheView)
{
    expect_rect(filmstrip_strip_tile(Rect2(1000, 200), Rect2(6000, 4000), false, 50.0f), 50, 0, 350, 200);
    expect_rect(filmstrip_strip_tile(Rect2(200, 1000), Rect2(4000, 6000), true, 30.0f), 0, 30, 200, 330);
    // Too narrow a view limits the tile; a zero size counts as square.
    expect_rect(filmstrip_strip_tile(Rect2(100, 200), Rect2(6000, 2000), false, 0.0f), 0, 0, 100, 100.0f / 3.0f);
    expect_rect(filmstrip_strip_tile(Rect2(300, 200), Rect2(), true, 0.0f), 0, 0, 200, 200);
}

TEST(FilmstripLayout, PageCounts)
{
    const filmstriplayout_t grid{true, true}, vertical{true, false}, horizontal{false, false};
    EXPECT_EQ(filmstrip_page_count(grid, 810, 600, 8, 1.5f), 6);  // 600 / 90: rows step by the tile side
    EXPECT_EQ(filmstrip_page_count(grid, 810, 600, 8, 4.0f), 6);  // whatever the photos' shape
    EXPECT_EQ(filmstrip_page_count(horizontal, 1000, 200, 8, 1.5f), 3);  // 1000 / (270 + 10)
    EXPECT_EQ(filmstrip_page_count(vertical, 200, 1000, 8, 1.5f), 3);
    // Strips too small for the formula page by one.
    EXPECT_EQ(filmstrip_page_count(horizontal, 1000, 10, 8, 1.5f), 1);
    EXPECT_EQ(filmstrip_page_count(horizontal, 1000, 5, 8, 1.0f), 1);
    EXPECT_EQ(filmstrip_page_count(vertical, 10, 1000, 8, 1.0f), 1);
    EXPECT_EQ(filmstrip_page_count(grid, 810, 10, 8, 1.0f), 1);
    EXPECT_EQ(filmstrip_page_count(grid, 5, 600, 0, 1.0f), 1);
}

// The Thumbnail Size option names the columns of a 1280 pixel grid: other widths keep the thumbnail
// size, not the column count, and a few photos take the fewest columns that show them all.
TEST(FilmstripLayout, GridColumnsFollowTheWidthAndFillTheWindow)
{
    struct Case {
        int setting;
        float width, height;
        int items;
        float aspect;
        int columns;
    } const cases[] = {
        {8, 1290, 2000, 1000, 1.5f, 8},    // the reference width: the chosen count
        {8, 650, 2000, 1000, 1.5f, 4},     // half as wide: half the columns, the same size
        {8, 2570, 2000, 1000, 1.5f, 16},   // twice as wide: twice the columns
        {16, 650, 2000, 1000, 1.5f, 8},    // the smallest size
        {1, 650, 2000, 1000, 1.5f, 1},     // the largest size on a narrow window
        {4, 490, 2000, 1000, 1.5f, 2},     // the nearest count: 1.5 columns of the chosen size round up
        {4, 400, 2000, 1000, 1.5f, 1},
        {8, 1290, 900, 6, 1.5f, 5},        // six photos: five columns fit them in two rows
        {8, 1290, 8000, 6, 1.0f, 1},       // a tall window: one column of large thumbnails
        {8, 1290, 900, 0, 1.5f, 8},        // nothing to show: the chosen size
        {8, 0, 900, 6, 1.5f, 1},           // no width
        {0, 650, 2000, 1000, 1.5f, 1},     // out-of-range settings are held to 1 .. 64
        {-5, 650, 2000, 1000, 1.5f, 1},
        {1000, 650, 200, 1000, 1.5f, 32},
        {8, 1e9f, 900, 1000, 1.5f, 1},     // a nonsense width never asks for millions of columns
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.setting << " " << c.width << " x " << c.height << " " << c.items);
        EXPECT_EQ(filmstrip_grid_columns(c.setting, c.width, c.height, c.items, c.aspect), c.columns);
    }
}

TEST(FilmstripScroll, ViewedThumbnailComesIntoViewWithLeastMovement)
{
    const struct Case {
        int value, unit, page, expected;
    } cases[] = {
        {0, 2, 4, 0},    // on the page already: nothing moves
        {3, 6, 4, 3},    // the last place of the page
        {3, 7, 4, 4},    // one past the page: the page moves by one, the thumbnail shows last
        {3, 20, 4, 17},  // far below: it shows last, not first with empty space after it
        {10, 4, 4, 4},   // above the page: it shows first
        {5, 5, 0, 5},    // a page of nothing counts as one
        {5, 6, 0, 6},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.value << " " << c.unit << " " << c.page);
        EXPECT_EQ(filmstrip_scroll_to_show(c.value, c.unit, c.page), c.expected);
    }
}

class FilmstripKeys : public qxtest::GuiTest {
protected:
    static void press(qx::UIState& ui, std::initializer_list<UIKey> keys)
    {
        for (bool& k : ui.key_down)
            k = false;
        for (bool& k : ui.key_changed)
            k = false;
        for (UIKey key : keys)
            ui.key_down[key] = ui.key_changed[key] = true;
    }
};

TEST_F(FilmstripKeys, StepsOfAGridAndAStrip)
{
    QWidget widget;
    qx::UIState ui(&widget);
    struct Case {
        std::initializer_list<UIKey> keys;
        bool grid;
        int step;
    } cases[] = {
        {{UIKey_PageDown}, true, 32}, {{UIKey_PageUp}, true, -32}, {{UIKey_Down}, true, 8},
        {{UIKey_Up}, true, -8},       {{UIKey_Left, UIKey_Right}, true, 0}, {{UIKey_Down}, false, 1},
        {{UIKey_Left}, false, -1},    {{UIKey_Up, UIKey_Right}, false, 0},  {{UIKey_PageDown}, false, 4},
    };
    for (const Case& c : cases) {
        press(ui, c.keys);
        EXPECT_EQ(filmstrip_read_keys(ui, c.grid, 8, 4).step, c.step) << "grid " << c.grid;
    }
    press(ui, {UIKey_Home, UIKey_End});
    const filmstripkeys_t keys = filmstrip_read_keys(ui, true, 8, 4);
    EXPECT_TRUE(keys.home && keys.end);
}

TEST(FilmstripNavigation, TargetsPassPhotosThatCannotBeViewed)
{
    // Rows 2 and 3 are still on their camera.
    const auto viewable = [](int row) { return row != 2 && row != 3; };
    const auto all = [](int) { return true; };
    struct Case {
        filmstripkeys_t keys;
        int current;
        int target;
    } cases[] = {
        {{1, false, false}, 1, 4},      // steps over the camera rows
        {{-1, false, false}, 4, 1},     // in both directions
        {{32, false, false}, 0, 9},     // clamped to the last row
        {{-32, false, false}, 9, 0},
        {{0, true, false}, 5, 0},       // Home
        {{0, true, true}, 5, 9},        // End wins
        {{1, false, false}, -1, -1},    // viewed photo not among the rows
        {{0, false, false}, 5, -1},
    };
    for (const Case& c : cases)
        EXPECT_EQ(filmstrip_key_target(c.keys, c.current, 10, viewable), c.target) << c.current << " " << c.keys.step;
    EXPECT_EQ(filmstrip_key_target({32, false, false}, 0, 100, all), 32);
    // Nothing viewable past the target: the nearest one short of it; none at all: nothing.
    const auto tailOnCamera = [](int row) { return row < 7; };
    EXPECT_EQ(filmstrip_key_target({5, false, false}, 4, 10, tailOnCamera), 6);
    EXPECT_EQ(filmstrip_key_target({1, false, false}, 6, 10, tailOnCamera), -1);
    EXPECT_EQ(filmstrip_key_target({0, false, true}, 0, 10, tailOnCamera), 6);
    EXPECT_EQ(filmstrip_key_target({0, true, false}, 0, 0, all), -1);
}

TEST(PhotoStars, ClicksAndShownCount)
{
    EXPECT_EQ(photo_star_click(2, 3), 0);  // third star of a photo rated 3 clears it
    EXPECT_EQ(photo_star_click(2, 2), 3);
    EXPECT_EQ(photo_star_click(0, 0), 1);
    EXPECT_EQ(photo_star_count(7), 5u);
    EXPECT_EQ(photo_star_count(3), 3u);
    EXPECT_EQ(photo_star_count(-1), 5u);
}

TEST(PreviewBadge, CountsDownTheReviewThenShowsLiveView)
{
    char text[64];
    const char* expected[] = {"LIVEVIEW: REVIEW 4", "LIVEVIEW: REVIEW 3", "LIVEVIEW: REVIEW 2",
                              "LIVEVIEW: REVIEW 1"};
    for (int elapsed = 0; elapsed < 4; ++elapsed) {
        EXPECT_EQ(preview_liveview_badge(false, elapsed, 4, text, sizeof(text)), 1);
        EXPECT_STREQ(text, expected[elapsed]);
    }
    EXPECT_EQ(preview_liveview_badge(false, 4, 4, text, sizeof(text)), 2);
    EXPECT_STREQ(text, "LIVEVIEW");
    EXPECT_EQ(preview_liveview_badge(true, 1, 4, text, sizeof(text)), 0);
    EXPECT_STREQ(text, "LIVEVIEW");
}

class FilmstripWidgetTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        ModelTest::SetUp();
        ASSERT_TRUE(m_app->createModels());
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
        sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid) VALUES (1, 1000, 'S1', 'u1'),"
            " (2, 1000, 'S2', 'u2')");
        sql("INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (1, 'Cam A', 'Left'),"
            " (2, 'Cam B', 'Right')");
        sql("INSERT INTO photos (id, uuid, camera_id, location, is_saved, is_image, format, rating, batch_num,"
            " session_name, width, height, date_added) VALUES"
            " (1, 'p1', 1, 'Local Disk', 1, 1, 'JPEG', 1, 12, 'Morning', 6000, 4000, 1),"
            " (2, 'p2', 1, 'Camera', 0, 1, 'Raw', 4, 12, 'Morning', 4000, 6000, 2),"
            " (3, 'p3', 2, 'Local Disk', 1, 1, 'JPEG', 5, 3, 'Evening', 8000, 2000, 3)");
        dispatch();
        QCoreApplication::processEvents();
    }
    // Adds photos first, first + 1, ... in portrait and landscape, listed after the fixture's three.
    static void addPhotos(int count, int first = 100)
    {
        for (int i = 0; i < count; ++i) {
            const std::string id = std::to_string(first + i);
            const char* size = i % 3 == 0 ? "4000, 6000" : "6000, 4000";
            sql("INSERT INTO photos (id, uuid, camera_id, location, is_saved, is_image, format, width,"
                                   " height, date_added) VALUES (" + id + ", 'q" + id + "', 1, 'Local Disk', 1, 1, 'JPEG', " +
                                   size + ", " + id + ")");
        }
    }
    static std::set<int64_t> shown(qx::FilmstripWidget& strip)
    {
        std::set<int64_t> ids;
        for (int row = 0; row < strip.model()->rowCount(); ++row)
            ids.insert(qx::photoIdFromIndex(strip.model()->index(row, 0)).id);
        return ids;
    }
    // The lowest picture edge of a grid scrolled to `value`, the pictures placed as the frame places
    // them in the strip's layout area and frame height.
    static float lowestPicture(qx::FilmstripWidget& strip, int value)
    {
        auto* frame = strip.findChild<QFrame*>("frameContent");
        const Rect2 view(float(strip.layoutSize().width()), float(frame->height()));
        const int columns = strip.columnCount();
        const float step = filmstrip_grid_row_step(view, columns);
        float offset = 0.0f, bottom = 0.0f;
        for (int row = value * columns; row < strip.model()->rowCount(); ++row) {
            const PhotoId id = qx::photoIdFromIndex(strip.model()->index(row, 0));
            const qx::PhotoRecord photo = qx::SchemaContext().getPhoto(id);
            const Rect2 size(float(photo.width), float(photo.height));
            const Rect2 tile = filmstrip_grid_tile(view, size, columns, row % columns, offset);
            bottom = std::max(bottom, filmstrip_image_rect(tile, size).bottom);
            if (row % columns == columns - 1)
                offset += step;
        }
        return bottom;
    }
    static std::vector<QAction*> entries(qx::FilmstripWidget& strip, const char* button)
    {
        const QList<QAction*> list = strip.findChild<QPushButton*>(button)->menu()->actions();
        return std::vector<QAction*>(list.begin(), list.end());
    }
};

TEST_F(FilmstripWidgetTest, FirstStartShowsEverythingByDateAdded)
{
    qx::FilmstripWidget strip;
    for (const char* button : {"buttonFilterImageType", "buttonFilterRating"})
        for (QAction* action : entries(strip, button))
            EXPECT_TRUE(action->isChecked()) << action->text().toStdString();
    EXPECT_EQ(entries(strip, "buttonFilterRating").size(), 6u);
    for (const char* combo : {"comboFilterCamera", "comboFilterGroup", "comboFilterSessionName"})
        EXPECT_EQ(strip.findChild<QComboBox*>(combo)->currentText(), "ALL") << combo;
    EXPECT_EQ(strip.findChild<QComboBox*>("comboFilterCamera")->count(), 3);
    for (const char* spin : {"spinFilterBatchNum", "spinFilterSessionNum"}) {
        EXPECT_EQ(strip.findChild<QSpinBox*>(spin)->value(), 0);
        EXPECT_FALSE(strip.findChild<QSpinBox*>(spin)->isEnabled());
    }
    EXPECT_EQ(strip.findChild<QComboBox*>("comboSortBy")->currentText(), "Date added");
    EXPECT_FALSE(strip.findChild<QCheckBox*>("checkReverseSort")->isChecked());
    EXPECT_EQ(shown(strip), (std::set<int64_t>{1, 2, 3})) << "photos still on a camera stay in";
    EXPECT_FLOAT_EQ(strip.maxAspect(), 4.0f);
}

TEST_F(FilmstripWidgetTest, FiltersAreStoredAndRestored)
{
    {
        qx::FilmstripWidget strip;
        strip.findChild<QSpinBox*>("spinFilterBatchNum")->setValue(12);
        strip.findChild<QCheckBox*>("checkFilterBatchNum")->setChecked(true);
        EXPECT_EQ(options().filmstrip.filterBatchNum, 12);
        EXPECT_EQ(shown(strip), (std::set<int64_t>{1, 2}));
        entries(strip, "buttonFilterImageType")[1]->setChecked(false);  // Raw
        EXPECT_STREQ(options().filmstrip.filterImageType.c_str(), "JPEG");
        EXPECT_EQ(shown(strip), (std::set<int64_t>{1}));
        entries(strip, "buttonFilterImageType")[0]->setChecked(false);  // none checked: all again
        EXPECT_STREQ(options().filmstrip.filterImageType.c_str(), "");
        EXPECT_EQ(shown(strip), (std::set<int64_t>{1, 2}));
        strip.findChild<QComboBox*>("comboSortBy")->setCurrentText("Rating");
        strip.findChild<QCheckBox*>("checkReverseSort")->setChecked(true);
        EXPECT_STREQ(options().filmstrip.sortField.c_str(), "Rating");
        strip.findChild<QCheckBox*>("checkFilterBatchNum")->setChecked(false);
        EXPECT_EQ(options().filmstrip.filterBatchNum, -1);
    }
    options().filmstrip.filterCamera = "Gone";
    options().filmstrip.filterRating = "4 stars,5 stars";
    qx::FilmstripWidget strip;
    EXPECT_EQ(strip.findChild<QComboBox*>("comboSortBy")->currentText(), "Rating");
    EXPECT_EQ(qx::photoIdFromIndex(strip.model()->index(0, 0)).id, 3) << "highest rating first";
    EXPECT_EQ(strip.findChild<QComboBox*>("comboFilterCamera")->currentText(), "ALL");
    EXPECT_STREQ(options().filmstrip.filterCamera.c_str(), "Gone") << "kept until the filters change";
    EXPECT_EQ(shown(strip), (std::set<int64_t>{2, 3}));

    options().filmstrip.sortField = "Colour";
    qx::FilmstripWidget unknown;
    EXPECT_EQ(unknown.findChild<QComboBox*>("comboSortBy")->currentText(), "Date added");
}

TEST_F(FilmstripWidgetTest, ViewPhotoScrollsAGridRowAndMarksOthersWithoutScrolling)
{
    options().filmstrip.layoutMode = LAYOUTMODE_Grid;
    options().filmstrip.gridColumns = 16;  // the smallest thumbnails: two columns in 200 pixels
    qx::FilmstripWidget strip;
    strip.resize(200, 100);  // one row per page: a scroll range of one row
    strip.resizeScrollbar();
    auto* vertical = strip.findChild<QScrollBar*>("scrollbarVertical");
    EXPECT_EQ(vertical->maximum(), 1);
    strip.viewPhoto(PhotoId(3));
    EXPECT_EQ(vertical->value(), 1);
    EXPECT_EQ(strip.viewedPhotoId(), PhotoId(3));
    strip.viewPhoto(PhotoId(99));
    EXPECT_EQ(vertical->value(), 1);
    EXPECT_EQ(strip.viewedPhotoId(), PhotoId(99));
    // A viewed photo deleted is no longer marked.
    strip.handlePhotoDeleted(PhotoId(99));
    EXPECT_FALSE(strip.viewedPhotoId().isValid());
}

}  // namespace

namespace {

// Columns, page count and the scroll bar come from one area: over a range of window sizes the bar
// never comes and goes between two updates with nothing changed, the thumbnails are laid out within
// the surface they are drawn on, and without a bar every grid row fits it.
TEST_F(FilmstripWidgetTest, ScrollBarStaysPutAndWithoutItEveryRowFits)
{
    addPhotos(2);  // five photos
    dispatch();
    qx::FilmstripWidget strip;
    auto* frame = strip.findChild<QFrame*>("frameContent");
    strip.show();
    const struct Case {
        LayoutMode mode;
        int height;
    } cases[] = {{LAYOUTMODE_Grid, 160}, {LAYOUTMODE_Grid, 330}, {LAYOUTMODE_Grid, 620},
                 {LAYOUTMODE_Automatic, 260}, {LAYOUTMODE_Automatic, 700}};
    for (const Case& c : cases) {
        options().filmstrip.layoutMode = c.mode;
        for (int width = 200; width <= 1200; width += 7) {
            SCOPED_TRACE(testing::Message() << "mode " << int(c.mode) << ", " << width << " x " << c.height);
            strip.resize(width, c.height);
            QCoreApplication::processEvents();
            const bool vertical = !strip.findChild<QScrollBar*>("scrollbarVertical")->isHidden();
            const bool horizontal = !strip.findChild<QScrollBar*>("scrollbarHorizontal")->isHidden();
            const int pages = strip.pageCount();
            const int columns = strip.columnCount();
            strip.resizeScrollbar();
            QCoreApplication::processEvents();
            ASSERT_EQ(!strip.findChild<QScrollBar*>("scrollbarVertical")->isHidden(), vertical);
            ASSERT_EQ(!strip.findChild<QScrollBar*>("scrollbarHorizontal")->isHidden(), horizontal);
            ASSERT_EQ(strip.pageCount(), pages);
            ASSERT_EQ(strip.columnCount(), columns);

            const QSizeF area = strip.layoutSize();
            EXPECT_LE(area.width(), frame->width());
            EXPECT_LE(area.height(), frame->height());
            if (vertical)  // the room taken out is the bar's
                EXPECT_EQ(area.width(), frame->width());
            const bool grid = filmstrip_resolve_layout(c.mode, float(width), float(c.height)).grid;
            if (grid && !vertical)
                EXPECT_LE(lowestPicture(strip, 0), float(frame->height())) << columns << " columns";
        }
    }
}

// The bar is shown exactly when a thumbnail lies out of view, over a sweep of window sizes with 26
// photos: without it every thumbnail of the grid lies wholly in the surface; with it the scroll range
// ends where the last row comes wholly into view, so the last wheel step never leaves a blank row.
// Rows are judged by the photos drawn in them, not by their squares: a landscape row ends above its
// square's bottom, and a window that showed all of it once kept a bar that scrolled the first row away.
TEST_F(FilmstripWidgetTest, ScrollBarShownExactlyWhenAThumbnailLiesOutOfView)
{
    const struct Set {
        const char* what;
        bool portraits;  // every third photo upright, the last one among them
        int thumbnailSize;  // the "gridColumns" option
        int widthStep, heightStep;
    } sets[] = {{"landscape", false, 8, 20, 2}, {"landscape, smaller thumbnails", false, 10, 20, 2},
                {"mixed", true, 8, 25, 5}};
    for (const Set& set : sets) {
        SCOPED_TRACE(set.what);
        options().filmstrip.gridColumns = set.thumbnailSize;
        sql("DELETE FROM photos");
        for (int i = 0; i < 26; ++i) {
            const std::string id = std::to_string(100 + i);
            const char* size = set.portraits && i % 3 == 1 ? "4000, 6000" : "6000, 4000";
            sql("INSERT INTO photos (id, uuid, camera_id, location, is_saved, is_image, format, width, height,"
                " date_added) VALUES (" + id + ", 'q" + id + "', 1, 'Local Disk', 1, 1, 'JPEG', " + size + ", " +
                id + ")");
        }
        dispatch();
        qx::FilmstripWidget strip;
        ASSERT_EQ(strip.model()->rowCount(), 26);
        auto* frame = strip.findChild<QFrame*>("frameContent");
        auto* bar = strip.findChild<QScrollBar*>("scrollbarVertical");
        strip.show();
        const auto lowest = [&](int value) { return lowestPicture(strip, value); };
        int tried = 0, wrong = 0;
        std::string sizes;
        for (int width = 500; width <= 1000; width += set.widthStep) {
            for (int height = 600; height <= 900; height += set.heightStep) {
                strip.resize(width, height);
                QCoreApplication::processEvents();
                QCoreApplication::processEvents();
                if (!filmstrip_resolve_layout(LAYOUTMODE_Automatic, float(width), float(height)).grid)
                    continue;
                ++tried;
                const float surface = float(frame->height());
                const int maximum = bar->maximum();
                const bool right = bar->isHidden() ? maximum == 0 && lowest(0) <= surface
                                                   : maximum > 0 && lowest(maximum) <= surface &&
                                                         lowest(maximum - 1) > surface;
                if (!right && wrong++ < 5)
                    sizes += " " + std::to_string(width) + "x" + std::to_string(height);
            }
        }
        EXPECT_EQ(wrong, 0) << "of " << tried << " sizes, among them" << sizes;
        RecordProperty(std::string("sizes ") + set.what, tried);
        RecordProperty(std::string("wrong ") + set.what, wrong);
    }
}

// A photo the program views lies wholly inside the view: scrolled to with the same page the rows are
// drawn by, and brought in once its row arrives when it was viewed before the model listed it.
TEST_F(FilmstripWidgetTest, ViewedPhotoLiesWhollyInView)
{
    addPhotos(37);  // forty photos
    dispatch();
    options().filmstrip.layoutMode = LAYOUTMODE_Grid;
    qx::FilmstripWidget strip;
    auto* frame = strip.findChild<QFrame*>("frameContent");
    auto* bar = strip.findChild<QScrollBar*>("scrollbarVertical");
    strip.show();
    strip.resize(420, 300);
    QCoreApplication::processEvents();
    ASSERT_FALSE(bar->isHidden());
    const auto expectInView = [&](int row) {
        const int columns = strip.columnCount();
        const float side = filmstrip_grid_row_step(Rect2(float(strip.layoutSize().width()), 1.0f), columns);
        const int unit = row / columns;
        EXPECT_GE(unit, bar->value());
        EXPECT_LE(float(unit - bar->value() + 1) * side, float(frame->height()))
            << "grid row " << unit << " from " << bar->value() << ", rows of " << side;
    };
    for (int row : {39, 0, 20, 38}) {
        SCOPED_TRACE(row);
        strip.viewPhoto(qx::photoIdFromIndex(strip.model()->index(row, 0)));
        expectInView(row);
    }

    // Viewed before the model lists it: in view once it does.
    addPhotos(8, 137);
    strip.viewPhoto(PhotoId(144));
    EXPECT_EQ(strip.viewedPhotoId(), PhotoId(144));
    dispatch();
    QCoreApplication::processEvents();
    ASSERT_EQ(strip.model()->rowCount(), 48);
    int row = 0;
    while (row < 48 && qx::photoIdFromIndex(strip.model()->index(row, 0)) != PhotoId(144))
        ++row;
    ASSERT_GE(row, 40);
    expectInView(row);
}

// The scroll bar's page is the page in view: one click in the groove past the handle moves the view by
// the thumbnails (a strip) or rows (a grid) it showed, so none is skipped, and the handle takes the
// share of the groove that the page is of them all. 72 photos of one shoot, as a studio takes them.
TEST_F(FilmstripWidgetTest, AGrooveClickPagesByWhatIsInView)
{
    sql("DELETE FROM photos");
    for (int i = 1; i <= 72; ++i) {
        const std::string n = std::to_string(i);
        char added[32];
        std::snprintf(added, sizeof added, "2026-12-17 14:%02d:%02d", i / 60, i % 60);
        sql("INSERT INTO photos (id, uuid, name, camera_id, location, is_saved, is_image, format, width, height,"
            " date_added) VALUES (" + n + ", 'q" + n + "', 'LMP_" + n + "', 1, 'Local Disk', 1, 1, 'JPEG', 5568,"
            " 3712, '" + added + "')");
    }
    dispatch();
    const struct Case {
        const char* what;
        LayoutMode mode;
        int width, height;
    } cases[] = {
        {"grid of 4 columns, 3 rows in view", LAYOUTMODE_Grid, 680, 560},
        {"horizontal strip", LAYOUTMODE_Horizontal, 1000, 200},
        {"vertical strip", LAYOUTMODE_Vertical, 200, 900},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        options().filmstrip.layoutMode = c.mode;
        qx::FilmstripWidget strip;
        strip.resize(c.width, c.height);
        strip.show();
        QCoreApplication::processEvents();
        QCoreApplication::processEvents();
        ASSERT_EQ(strip.model()->rowCount(), 72);
        const bool grid = c.mode == LAYOUTMODE_Grid;
        auto* bar = strip.findChild<QScrollBar*>(c.mode == LAYOUTMODE_Horizontal ? "scrollbarHorizontal"
                                                                                 : "scrollbarVertical");
        ASSERT_FALSE(bar->isHidden());
        const int columns = grid ? strip.columnCount() : 1;
        // The bar counts rows in a grid and thumbnails in a strip.
        const int units = (72 + columns - 1) / columns;
        const int page = strip.pageCount();
        if (grid) {
            ASSERT_EQ(columns, 4);
            ASSERT_EQ(page, 3);
        }
        ASSERT_GT(units, page);

        // The handle and the groove as the style draws them, from the option QScrollBar gives it.
        QStyleOptionSlider option;
        option.initFrom(bar);
        option.subControls = QStyle::SC_None;
        option.activeSubControls = QStyle::SC_None;
        option.orientation = bar->orientation();
        option.minimum = bar->minimum();
        option.maximum = bar->maximum();
        option.sliderPosition = bar->sliderPosition();
        option.sliderValue = bar->value();
        option.singleStep = bar->singleStep();
        option.pageStep = bar->pageStep();
        option.upsideDown = bar->invertedAppearance();
        const bool across = bar->orientation() == Qt::Horizontal;
        if (across)
            option.state |= QStyle::State_Horizontal;
        const QStyle* style = bar->style();
        const QRect handle = style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarSlider, bar);
        const QRect groove = style->subControlRect(QStyle::CC_ScrollBar, &option, QStyle::SC_ScrollBarGroove, bar);
        const auto length = [&](const QRect& r) { return across ? r.width() : r.height(); };
        const double share = double(length(handle)) / double(length(groove));
        const double inView = double(page) / double(units);
        // A grid's last row of landscape photos may come wholly into view a row early: its range is a row
        // shorter than the rows less one page.
        EXPECT_NEAR(share, inView, 0.5 / units) << length(handle) << " of " << length(groove) << " px; " << page
                                                << " of " << units << " in view";
        RecordProperty(std::string("handle share, ") + c.what, QString::number(share, 'f', 3).toStdString());
        RecordProperty(std::string("share in view, ") + c.what, QString::number(inView, 'f', 3).toStdString());

        // A click in the groove past the handle, as the mouse gives it.
        ASSERT_EQ(bar->value(), 0);
        const QPoint at = across ? QPoint((handle.right() + groove.right()) / 2, groove.center().y())
                                 : QPoint(groove.center().x(), (handle.bottom() + groove.bottom()) / 2);
        QMouseEvent press(QEvent::MouseButtonPress, at, bar->mapToGlobal(at), Qt::LeftButton, Qt::LeftButton,
                          Qt::NoModifier);
        QMouseEvent release(QEvent::MouseButtonRelease, at, bar->mapToGlobal(at), Qt::LeftButton, Qt::NoButton,
                            Qt::NoModifier);
        QCoreApplication::sendEvent(bar, &press);
        QCoreApplication::sendEvent(bar, &release);
        EXPECT_EQ(bar->value(), page) << "one page on";
        // The view now starts with the photo after the last one it showed: LMP_13 after LMP_1-12.
        const std::string first = qx::SchemaContext()
                                      .getPhoto(qx::photoIdFromIndex(strip.model()->index(bar->value() * columns, 0)))
                                      .name.c_str();
        EXPECT_EQ(first, "LMP_" + std::to_string(page * columns + 1));
        RecordProperty(std::string("first after a click, ") + c.what, first);
    }
}

TEST_F(FilmstripWidgetTest, ActiveFiltersLightTheFilterButton)
{
    options().filmstrip.filterBatchNum = 3;
    options().filmstrip.filterRating = "4 stars,5 stars";
    qx::FilmstripWidget strip;
    auto* funnel = strip.findChild<QToolButton*>("buttonFilters");
    EXPECT_TRUE(funnel->property("filterActive").toBool());
    const std::string tip = funnel->toolTip().toStdString();
    EXPECT_NE(tip.find("Show Filters"), std::string::npos) << tip;
    EXPECT_NE(tip.find("Rating: 4 stars, 5 stars"), std::string::npos) << tip;
    EXPECT_NE(tip.find("Batch: 3"), std::string::npos) << tip;

    // A workspace reset hides the bar; the filters stay, and so does the cue.
    strip.hideFilters();
    EXPECT_TRUE(funnel->property("filterActive").toBool());

    strip.findChild<QCheckBox*>("checkFilterBatchNum")->setChecked(false);
    for (QAction* action : entries(strip, "buttonFilterRating"))
        action->setChecked(true);
    EXPECT_FALSE(funnel->property("filterActive").toBool());
    EXPECT_EQ(funnel->toolTip(), "Show Filters");
}

TEST_F(FilmstripWidgetTest, FilterPopUpDoesNotReopenOnTheClickThatClosedIt)
{
    qx::FilmstripWidget strip;
    strip.resize(300, 900);  // a vertical strip keeps its filters in a pop-up
    strip.resizeScrollbar();
    auto* button = strip.findChild<QToolButton*>("buttonFilters");
    ASSERT_FALSE(button->isCheckable());
    button->click();
    QWidget* popup = QApplication::activePopupWidget();
    ASSERT_NE(popup, nullptr);
    EXPECT_TRUE(popup->isAncestorOf(strip.findChild<QWidget*>("filterBar")));
    // It opens under the button that asked for it, not at the window's edge.
    const QPoint under = button->mapToGlobal(QPoint(button->width() / 2, button->height()));
    EXPECT_EQ(popup->geometry().top(), under.y());
    EXPECT_TRUE(popup->geometry().left() <= under.x() && under.x() <= popup->geometry().right())
        << popup->geometry().left() << " " << popup->geometry().right() << " " << under.x();
    popup->close();
    button->click();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
    // A wide grid shows the bar inline again, with the stored state of the button.
    strip.resize(2000, 900);
    strip.resizeScrollbar();
    EXPECT_TRUE(button->isCheckable());
    EXPECT_FALSE(popup->isAncestorOf(strip.findChild<QWidget*>("filterBar")));
}

}  // namespace

namespace {

class PreviewLoupeFrame : public qxtest::GuiTest {};

TEST_F(PreviewLoupeFrame, PressInsideDragsTheCentreInPhotoFractions)
{
    QWidget surface;
    const Rect2 photo(100.0f, 50.0f, 500.0f, 250.0f);  // 400 x 200 on the surface
    const Rect2 region(0.25f, 0.25f, 0.5f, 0.75f);     // surface {200, 100, 300, 200}
    const struct Case {
        const char* what;
        int dragging;  // before the frame
        vec2_t mouse;
        bool press;
        vec2_t delta;
        int draggingAfter;
        bool labelled;
        vec2_t centre;  // when dragged after the frame
    } cases[] = {
        {"press inside starts", -1, {250, 150}, true, {0, 0}, 1, true, {0.375f, 0.5f}},
        {"press and move in one frame", -1, {250, 150}, true, {40, -20}, 1, true, {0.475f, 0.4f}},
        {"hover only labels", -1, {250, 150}, false, {0, 0}, -1, true, {}},
        {"press outside", -1, {350, 150}, true, {0, 0}, -1, false, {}},
        {"the other Loupe is dragged", 2, {250, 150}, true, {10, 0}, 2, true, {}},
        {"dragged off the frame keeps following", 1, {600, 400}, false, {-8, 10}, 1, true, {0.355f, 0.55f}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        qx::UIState state(&surface);
        state.mouse = c.mouse;
        state.mouse_delta = c.delta;
        state.button_down[UIButton_Left] = c.press || c.dragging == 1;
        state.button_changed[UIButton_Left] = c.press;
        int dragging = c.dragging;
        vec2_t centre = c.dragging == 1 ? vec2_t{0.375f, 0.5f} : vec2_t{};
        EXPECT_EQ(qx::preview_loupe_drag(1, region, photo, state, dragging, centre), c.labelled);
        EXPECT_EQ(dragging, c.draggingAfter);
        if (dragging == 1) {
            EXPECT_FLOAT_EQ(centre.x, c.centre.x);
            EXPECT_FLOAT_EQ(centre.y, c.centre.y);
        }
    }
}

TEST_F(FilmstripWidgetTest, OptionsPanelInTheDropDownRelaysTheStripOut)
{
    qx::FilmstripWidget strip;
    strip.resize(300, 900);
    strip.resizeScrollbar();
    auto* vertical = strip.findChild<QScrollBar*>("scrollbarVertical");
    auto* horizontal = strip.findChild<QScrollBar*>("scrollbarHorizontal");
    EXPECT_FALSE(vertical->isHidden());
    EXPECT_TRUE(horizontal->isHidden());

    auto* panel = strip.findChild<QToolButton*>("buttonOptions")->menu()->findChild<qx::FilmstripOptionsWidget*>();
    ASSERT_TRUE(panel);
    panel->findChild<QComboBox*>("combo_layoutMode")->setCurrentIndex(LAYOUTMODE_Horizontal);
    EXPECT_EQ(options().filmstrip.layoutMode, LAYOUTMODE_Horizontal);
    EXPECT_TRUE(vertical->isHidden()) << "the panel's change reaches the layout at once";
    EXPECT_FALSE(horizontal->isHidden());
}

TEST_F(FilmstripWidgetTest, PreviewDropDownsHoldTheirPanels)
{
    qx::PreviewWidget preview;
    QMenu* options = preview.findChild<QToolButton*>("buttonOptions")->menu();
    QMenu* liveview = preview.findChild<QToolButton*>("buttonLiveview")->menu();
    ASSERT_TRUE(options && liveview);
    EXPECT_EQ(options->findChild<qx::PreviewOptionsWidget*>(), preview.optionsWidget());
    EXPECT_EQ(liveview->findChild<qx::PreviewLVOptionsWidget*>(), preview.liveviewOptionsWidget());
    EXPECT_FALSE(options->findChild<qx::PreviewLVOptionsWidget*>());
    // The panel edits the Preview's block of the options.
    QCheckBox* autoView = preview.optionsWidget()->findChild<QCheckBox*>("check_autoViewPhoto");
    autoView->click();
    EXPECT_EQ(this->options().preview.autoViewPhoto, autoView->isChecked());
}

}  // namespace
