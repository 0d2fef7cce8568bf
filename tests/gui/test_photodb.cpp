// The Photos window over a seeded catalogue (offscreen): its table, details, options and filter bar,
// and the star rating editor of its Rating column and details box.
#include "support/modeltest.h"
#include "support/tableselect.h"

#include "app/gui/gui_actions.h"
#include "app/gui/gui_docklayer.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/model/model_photofilter.h"
#include "app/gui/widget/widget_backup.h"
#include "app/gui/widget/widget_barcodedb.h"
#include "app/gui/widget/widget_photodb.h"
#include "app/gui/widget/widget_photorating.h"
#include "app/options.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QCoreApplication>
#include <QDir>
#include <QFontDatabase>
#include <QHelpEvent>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollArea>
#include <QScrollBar>
#include <QSpinBox>
#include <QStandardItemModel>
#include <QTabBar>
#include <QTableView>
#include <QToolButton>
#include <QToolTip>
#include <QtTest/QTest>

#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Registers the font file lying beside the test binary and returns it at the given height. If
// registering fails (id below 0), the family is asked for by name and Qt matches it among the
// fonts it knows.
QFont dejavu(int pixelSize)
{
    // A function static: the file is registered on the first call only. The rating test calls this
    // in a loop over many sizes, and every call after the first just reuses the id.
    static const int id = QFontDatabase::addApplicationFont(QCoreApplication::applicationDirPath() +
                                                            QStringLiteral("/DejaVuSans.ttf"));
    QFont font(id >= 0 ? QFontDatabase::applicationFontFamilies(id).value(0) : QStringLiteral("DejaVu Sans"));
    // A pixel size, unlike a point size, does not depend on the screen's resolution, so line
    // heights measured from this font stay comparable between machines.
    font.setPixelSize(pixelSize);
    return font;
}

// Copies the option text so that EXPECT_EQ compares characters, not pointers, and prints both
// sides when they differ.
std::string text(const qx::String& s) { return std::string(s.c_str()); }

void click(QWidget* w, Qt::MouseButton button, QPoint at)
{
    QTest::mouseClick(w, button, Qt::NoModifier, at);
}

// Base of all tests here. A test changes the catalogue with sql() and then calls dispatch() before
// it looks at a widget; a check made between the two could still see the old rows.
class PhotoDBTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        // The base goes first, because m_app is used right after it. The ASSERT then stops a test
        // whose models are missing: googletest skips the body after a fatal failure in SetUp.
        ModelTest::SetUp();
        ASSERT_TRUE(m_app->createModels());
    }
    // Five photos listed in id order (Added ascending); names given so the details can be told apart.
    void seed()
    {
        // Rows that others refer to go in first: the model, then its cameras, their metadata and
        // at last the photos. The tags in this model name and in photo 1's name let a test see
        // whether a label shows them as typed.
        sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M<b>1</b>')");
        sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid) VALUES (1, 1000, 'S1', 'u1'),"
            " (2, 1000, 'S2', 'u2')");
        sql("INSERT INTO camera_metadata (camera_id, name, group_name) VALUES (1, 'Cam A', 'Left'), (2, 'Cam B', 'Right')");
        // Tests count on these values. Raw: photos 2 and 4. Ratings 4 and 5: photos 2 and 3.
        // Camera 1: photos 1 and 2. Batch 0: photos 1, 3 and 5. Photo 2 has only a computed name
        // and photo 5 no session. A changed row changes the expected counts of the filter and
        // details tests.
        sql("INSERT INTO photos (id, uuid, camera_id, name, computed_name, location, is_saved, is_image, format,"
            " rating, width, height, session_name, batch_num, date_added) VALUES"
            " (1, 'p1', 1, '<i>one</i>', '', 'Local Disk', 1, 1, 'JPEG', 3, 600, 400, 'Morning', 0, '2024-01-01'),"
            " (2, 'p2', 1, '', 'computed2', 'Camera', 0, 1, 'Raw', 4, 600, 400, 'Morning', 1, '2024-01-02'),"
            " (3, 'p3', 2, 'three', '', 'Local Disk', 1, 1, 'JPEG', 5, 600, 400, 'Evening', 0, '2024-01-03'),"
            " (4, 'p4', 2, 'four', '', 'Camera', 0, 1, 'Raw', 0, 600, 400, 'Evening', 2, '2024-01-04'),"
            " (5, 'p5', 2, 'five', '', 'Local Disk', 1, 1, 'JPEG', 1, 600, 400, NULL, 0, '2024-01-05')");
        dispatch();
    }
    static QAction* entry(QMenu* menu, const QString& text)
    {
        for (QAction* a : menu->actions())
            if (a->text() == text)
                return a;
        return nullptr;
    }
    // A reference to the live options, not a copy, so each check made after a control changed
    // reads the value stored by then.
    const qx::Options::Photodb& photodb() { return options().photodb; }
};

// ---- rating editor ----------------------------------------------------------------------------------

TEST_F(PhotoDBTest, RatingWidgetGeometryClicksAndHover)
{
    qx::PhotoRatingWidget stars;
    int pixel = 0;
    // Finds the first pixel size from 8 to 39 whose line height is 20, the height the expected
    // size hint is worked out for: 120 is six such lines, 22 is one line and 2 px. With no match
    // pixel stays 0 and the test stops at the ASSERT.
    for (int px = 8; px < 40 && !pixel; ++px)
        if (QFontMetrics(dejavu(px)).height() == 20)
            pixel = px;
    ASSERT_NE(pixel, 0) << "no DejaVu Sans size with a line height of 20";
    stars.setFont(dejavu(pixel));
    EXPECT_EQ(stars.sizeHint(), QSize(120, 22));
    stars.resize(stars.sizeHint());
    const int w = stars.starWidth();

    // Points on both sides of each border. A star owns its left edge but not its right: x = w - 1
    // is star 0, x = w is star 1, 5 * w - 1 is star 4 and 5 * w is none (-1). Vertically, 0 to 21
    // count in a widget 22 px high.
    const struct {
        QPoint point;
        int star;
    } hits[] = {{{0, 0}, 0},      {{w - 1, 10}, 0}, {{w, 10}, 1}, {{5 * w - 1, 21}, 4},
                {{5 * w, 10}, -1}, {{-1, 10}, -1},  {{3, -1}, -1}, {{3, 22}, -1}};
    for (const auto& h : hits)
        EXPECT_EQ(stars.starIndexAt(h.point), h.star) << h.point.x() << "," << h.point.y();

    stars.setRating(3);
    std::vector<int> clicked;
    QObject::connect(&stars, &qx::PhotoRatingWidget::ratingClicked, [&](int r) { clicked.push_back(r); });
    // Star index i stands for the rating i + 1. x = 2 * w + 3 hits index 2, the rating 3 already
    // set, so 0 is reported; x = 3 * w + 3 hits index 3, so 4 is reported.
    click(&stars, Qt::LeftButton, {2 * w + 3, 10});   // the current rating's star clears it
    click(&stars, Qt::LeftButton, {3 * w + 3, 10});   // the fourth sets 4
    click(&stars, Qt::RightButton, {3 * w + 3, 10});  // nothing
    click(&stars, Qt::LeftButton, {5 * w + 3, 10});   // beside the stars: nothing
    EXPECT_EQ(clicked, (std::vector<int>{0, 4}));
    // Whoever handles the signal has to call setRating itself. That is also why the second click
    // above was still judged against 3 and not against the 0 reported first.
    EXPECT_EQ(stars.rating(), 3) << "a click only reports";

    // The pairs build on each other and must keep their order: 9 is cut to 5, and -1 is then
    // expected to leave that 5 standing, not to become 0.
    for (auto [in, shown] : {std::pair{9, 5}, {-1, 5}, {0, 0}, {2, 2}}) {
        stars.setRating(in);
        EXPECT_EQ(stars.rating(), shown) << in;
    }

    // Hovering the fifth star paints gold; leaving paints the rating again, in the text colour.
    stars.setRating(3);
    // Draws the widget into an image and counts the pixels that look gold. It tests for a range
    // and not one colour, since smoothed glyph edges blend with the background.
    auto goldPixels = [&]() {
        const QImage image = stars.grab().toImage();
        int n = 0;
        for (int y = 0; y < image.height(); ++y)
            for (int x = 0; x < image.width(); ++x) {
                // Strong red, middling green and little blue. White fails on its green of 255,
                // black on its red of 0, and any grey fails because its three parts are equal.
                const QColor c = image.pixelColor(x, y);
                n += c.red() > 200 && c.green() > 150 && c.green() < 240 && c.blue() < 120;
            }
        return n;
    };
    // The zero here is the baseline: it shows that the plain rating has no such pixels, so those
    // counted later come from the hover.
    EXPECT_EQ(goldPixels(), 0);
    // No button is held, so this is hovering and not a drag. x = 4 * w + 3 lies in star index 4.
    // The event is sent by hand, so the real pointer plays no part.
    QMouseEvent move(QEvent::MouseMove, QPointF(4 * w + 3, 10), QPointF(4 * w + 3, 10), Qt::NoButton, Qt::NoButton,
                     Qt::NoModifier);
    QCoreApplication::sendEvent(&stars, &move);
    EXPECT_EQ(stars.hoverIndex(), 4);
    // A loose lower bound, because the exact number of coloured pixels depends on how the glyphs
    // are smoothed.
    EXPECT_GT(goldPixels(), 20);
    QEvent leave(QEvent::Leave);
    QCoreApplication::sendEvent(&stars, &leave);
    EXPECT_EQ(stars.hoverIndex(), -1);
    EXPECT_EQ(goldPixels(), 0);
}

TEST_F(PhotoDBTest, RatingDelegateOpensOnTheStoredRatingAndWritesTheChoice)
{
    QStandardItemModel model(1, 1);
    qx::PhotoRatingDelegate delegate;
    QWidget parent;
    const QModelIndex index = model.index(0, 0);
    // Declared after parent, so it is destroyed first and takes itself off the parent's list of
    // children; the other way round the editor would be deleted twice.
    std::unique_ptr<QWidget> editor(delegate.createEditor(&parent, QStyleOptionViewItem(), index));
    auto* combo = qobject_cast<QComboBox*>(editor.get());
    ASSERT_NE(combo, nullptr);
    // Six items, "Clear" and 1 to 5, make the item index equal to the rating, with "Clear" as 0.
    // The checks below compare currentIndex() with ratings on that ground.
    ASSERT_EQ(combo->count(), 6);
    EXPECT_EQ(combo->itemText(0), QStringLiteral("Clear"));
    EXPECT_EQ(combo->itemText(5), QStringLiteral("5"));

    // Stored values outside 0 to 5 are shown as the nearest end: 7 as 5, -2 as 0. The pair {3, 3}
    // has to stay last, because the checks after the loop expect 3 in the model.
    for (auto [stored, shown] : {std::pair{0, 0}, {7, 5}, {-2, 0}, {3, 3}}) {
        model.setData(index, stored, Qt::EditRole);
        delegate.setEditorData(combo, index);
        EXPECT_EQ(combo->currentIndex(), shown) << stored;
        // Closes the list, should it be open, before the next round fills the same combo again.
        combo->hidePopup();
    }
    // A value the list merely shows is no choice: the focus-out commit writes nothing.
    combo->setCurrentIndex(4);
    // The combo shows 4 here, yet the model must keep 3: setCurrentIndex is a change by the
    // program, and the delegate writes only after the combo reported a choice.
    delegate.setModelData(combo, &model, index);
    EXPECT_EQ(model.data(index, Qt::EditRole).toInt(), 3);
    // Plays the part of the item view, which answers commitData by calling setModelData. Without
    // this connection the choice below would not reach the model.
    QObject::connect(&delegate, &QAbstractItemDelegate::commitData,
                     [&](QWidget* editor) { delegate.setModelData(editor, &model, index); });
    // QComboBox emits activated only when the user picks an item, even the one already current,
    // while setCurrentIndex does not emit it. The signal is therefore what tells a choice from a
    // value merely shown.
    emit combo->activated(4);
    EXPECT_EQ(model.data(index, Qt::EditRole).toInt(), 4);

    // Not a combo box: left alone.
    QWidget other;
    delegate.setEditorData(&other, index);
    delegate.setModelData(&other, &model, index);
    EXPECT_EQ(model.data(index, Qt::EditRole).toInt(), 4);
}

// In a table, as the photographer uses it: the list opens on a click; Escape (or a click beside the
// list) ends the edit with the rating as it was, and no key pressed after that writes one; a click on
// an item or Return on the highlighted one writes it.
TEST_F(PhotoDBTest, OnlyAChoiceInTheRatingListWritesARating)
{
    // The edited cell is the middle one of three, so Up, Down, Home and End all have another row
    // to go to.
    QStandardItemModel model(3, 1);
    QTableView table;
    table.setModel(&model);
    // The table is given as parent because a view does not take ownership of a delegate set for a
    // column.
    table.setItemDelegateForColumn(0, new qx::PhotoRatingDelegate(&table));
    // AnyKeyPressed is left out, so the key 5 pressed in the table further down opens no editor of
    // its own.
    table.setEditTriggers(QAbstractItemView::DoubleClicked | QAbstractItemView::SelectedClicked |
                          QAbstractItemView::EditKeyPressed);
    table.resize(400, 300);
    table.show();
    // The combo's list is a window of its own and the keys need focus, so the table has to be on
    // screen before the first edit.
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&table));
    const QModelIndex cell = model.index(1, 0);
    int writes = 0;
    QObject::connect(&model, &QAbstractItemModel::dataChanged, [&]() { ++writes; });

    // Puts the cell back to 3, starts the edit and returns its editor. Null stands both for "no
    // combo box" and for "the list is not showing", so one ASSERT at the caller covers the two.
    auto open = [&]() -> QComboBox* {
        model.setData(cell, 3, Qt::EditRole);
        // Reset after setData, not before it: setData can raise dataChanged itself, and that must
        // not count as a write of the edit.
        writes = 0;
        table.setCurrentIndex(cell);
        table.edit(cell);
        // For a cell being edited, indexWidget gives the open editor. The lambda below uses the
        // same call the other way, to tell that the edit is over.
        auto* combo = qobject_cast<QComboBox*>(table.indexWidget(cell));
        if (combo && !combo->view()->isVisible())
            return nullptr;
        return combo;
    };
    // Returns true as soon as the editor is gone. It gives up after 2000 turns of 10 ms, about 20
    // seconds, and returns false, so a stuck editor fails the check and does not hang the run.
    auto closed = [&]() {
        // The edit ends on the event after the list closed; waited for by turns, not by a time.
        for (int i = 0; i < 2000 && table.indexWidget(cell); ++i)
            QTest::qWait(10);
        return table.indexWidget(cell) == nullptr;
    };

    // Each of these keys would change the item of a combo box that still had the focus: the first
    // five by moving, the 5 by searching the items for typed text. They show that no editor was
    // left behind by Escape.
    const struct {
        const char* what;
        Qt::Key key;
    } afterwards[] = {
        {"End", Qt::Key_End}, {"Home", Qt::Key_Home}, {"Up", Qt::Key_Up}, {"Down", Qt::Key_Down},
        {"Page Down", Qt::Key_PageDown}, {"5", Qt::Key_5},
    };
    for (const auto& key : afterwards) {
        SCOPED_TRACE(key.what);
        QComboBox* combo = open();
        ASSERT_NE(combo, nullptr) << "the list opens with the editor";
        EXPECT_EQ(combo->currentIndex(), 3);
        // The highlight goes from item 3 to item 4. If Escape wrote the highlighted item, the
        // model would end at 4 and not at 3.
        QTest::keyClick(combo->view(), Qt::Key_Down);  // the highlight moves, nothing is chosen yet
        QTest::keyClick(combo->view(), Qt::Key_Escape);
        EXPECT_TRUE(closed()) << "Escape ends the edit, not only the list";
        QTest::keyClick(&table, key.key);
        // The key is tried with Ctrl as well, since item views and combo boxes treat some of these
        // keys differently with it.
        QTest::keyClick(&table, key.key, Qt::ControlModifier);
        QCoreApplication::processEvents();
        EXPECT_EQ(model.data(cell, Qt::EditRole).toInt(), 3);
        EXPECT_EQ(writes, 0);
    }

    {
        SCOPED_TRACE("a click beside the list");
        QComboBox* combo = open();
        ASSERT_NE(combo, nullptr);
        // Closes the list without a choice, which is what a click beside it comes down to.
        combo->hidePopup();
        EXPECT_TRUE(closed());
        QTest::keyClick(&table, Qt::Key_End);
        EXPECT_EQ(model.data(cell, Qt::EditRole).toInt(), 3);
        EXPECT_EQ(writes, 0);
    }
    {
        SCOPED_TRACE("Return on the highlighted item");
        QComboBox* combo = open();
        ASSERT_NE(combo, nullptr);
        // Two steps down from item 3 highlight item 5, and Return chooses it. The count of one
        // write shows that the end of the edit does not write the same rating again.
        QTest::keyClick(combo->view(), Qt::Key_Down);
        QTest::keyClick(combo->view(), Qt::Key_Down);
        QTest::keyClick(combo->view(), Qt::Key_Return);
        EXPECT_TRUE(closed());
        EXPECT_EQ(model.data(cell, Qt::EditRole).toInt(), 5);
        EXPECT_EQ(writes, 1);
    }
    {
        SCOPED_TRACE("a click on an item");
        QComboBox* combo = open();
        ASSERT_NE(combo, nullptr);
        QAbstractItemView* list = combo->view();
        // Item 1 is the rating 1, so the expected value differs both from the 3 that open() stored
        // and from the 5 of the block before.
        const QRect item = list->visualRect(list->model()->index(1, 0));
        // QComboBox can ignore a mouse release that comes within the double-click interval after
        // its list opened, and the click would then choose nothing. The 50 ms are a reserve.
        QTest::qWait(QApplication::doubleClickInterval() + 50);  // past the press that opened it
        // Puts the highlight on the item before the press, as a real pointer on its way there
        // would.
        QTest::mouseMove(list->viewport(), item.center());
        QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, item.center());
        EXPECT_TRUE(closed());
        EXPECT_EQ(model.data(cell, Qt::EditRole).toInt(), 1);
        EXPECT_EQ(writes, 1);
    }
}

// ---- Photos window --------------------------------------------------------------------------------

TEST_F(PhotoDBTest, HeaderDefaultsAndHiddenColumnSurviveARestart)
{
    {
        // The inner block ends this window's life before the next one is built, so nothing but the
        // stored state can carry the column choice over.
        qx::PhotoDBWidget window;
        QHeaderView* header = window.form().table->horizontalHeader();
        QMenu* columns = window.columnsMenu();
        // One entry per column, in column order: entry c switches column c, which is why one index
        // serves both the menu and the header below.
        ASSERT_EQ(columns->actions().size(), 23);
        for (int c = 0; c < 23; ++c) {
            EXPECT_EQ(header->isSectionHidden(c), c == 2) << c;
            EXPECT_EQ(columns->actions()[c]->isChecked(), c != 2) << c;
        }
        EXPECT_EQ(columns->actions()[2]->text(), QStringLiteral("Name and location"));
        columns->actions()[5]->setChecked(false);
        EXPECT_TRUE(header->isSectionHidden(5));
        // Read while the window is still alive: the state is stored on the change itself and does
        // not wait for the window to close.
        EXPECT_GT(options().photodbState.num_bytes, 0u) << "stored at once";
    }
    // Stands for the next start. Column 5 was hidden by hand and column 2 by default; both have to
    // come back hidden, and the menu has to agree with the header.
    qx::PhotoDBWidget again;
    EXPECT_TRUE(again.form().table->horizontalHeader()->isSectionHidden(5));
    EXPECT_FALSE(again.columnsMenu()->actions()[5]->isChecked());
    EXPECT_TRUE(again.form().table->horizontalHeader()->isSectionHidden(2));
}

// A session's photos share the start of their names and differ at the end: a Name column narrower than
// the names must still tell every row apart. Every header is whole at the default widths, in each of
// the tables that list photos.
TEST_F(PhotoDBTest, PhotoNamesKeepTheirEndAndHeadersTheirWholeText)
{
    // The names differ only in the last digit of the number and in the ending, so a cut at the end
    // would make all five rows look the same.
    const char* const names[] = {"student_L26_0400.NEF", "student_L26_0401.jpg", "student_L26_0402.jpg",
                                 "student_L26_0403.jpg", "student_L26_0404.NEF"};
    for (int i = 0; i < 5; ++i)
        sql("INSERT INTO photos (id, uuid, name, location, is_saved, is_image, date_added) VALUES (" +
            std::to_string(i + 1) + ", 'p" + std::to_string(i + 1) + "', '" + names[i] +
            "', 'Local Disk', 1, 1, '2024-01-0" + std::to_string(i + 1) + "')");
    dispatch();

    qx::PhotoDBWidget photos;
    qx::BarcodeDBWidget barcodes;
    qx::BackupWidget backup;
    const struct {
        const char* window;
        QTableView* table;
        int nameColumn;
    } tables[] = {{"Photos", photos.form().table, 1}, {"Barcodes", barcodes.form().table, 1},
                  {"Backup", backup.table, 1}};
    for (const auto& t : tables) {
        SCOPED_TRACE(t.window);
        EXPECT_EQ(t.table->textElideMode(), Qt::ElideMiddle);
        const QHeaderView* header = t.table->horizontalHeader();
        for (int c = 0; c < header->count(); ++c) {
            // logicalIndex turns the last position on screen into a column number. This matters
            // once columns have been moved, when the column shown last need not have the highest
            // number.
            if (header->isSectionHidden(c) || header->logicalIndex(header->count() - 1) == c)
                continue;  // the last section stretches to the window's edge
            SCOPED_TRACE(t.table->model()->headerData(c, Qt::Horizontal).toString().toStdString());
            // The size hint is the width the header needs for its whole text; a narrower section
            // would cut it.
            EXPECT_GE(header->sectionSize(c), header->sectionSizeHint(c));
        }
    }

    // The Photos table as drawn: each name cut to its column with its number whole, no two rows alike.
    photos.resize(900, 600);
    photos.show();
    QTableView* table = photos.form().table;
    // Filled by hand the way the view prepares it for drawing. The delegate measures with this
    // font and rectangle, so a value left at its default would give a different cut from the one
    // on screen.
    QStyleOptionViewItem option;
    option.initFrom(table->viewport());
    option.widget = table;
    option.font = table->font();
    option.fontMetrics = QFontMetrics(option.font);
    option.textElideMode = table->textElideMode();
    std::set<std::string> shown;
    for (int row = 0; row < table->model()->rowCount(); ++row) {
        const QModelIndex index = table->model()->index(row, 1);
        const QString name = index.data().toString();
        SCOPED_TRACE(name.toStdString());
        auto* delegate = qobject_cast<qx::PhotoNameDelegate*>(table->itemDelegateForIndex(index));
        ASSERT_NE(delegate, nullptr);
        option.rect = table->visualRect(index);
        const QString text = delegate->shownText(option, index);
        EXPECT_NE(text, name) << "the column is narrower than the names";
        // Strictly less than the cell's width, since the text also needs some margin inside the
        // cell.
        EXPECT_LT(option.fontMetrics.horizontalAdvance(text), option.rect.width());
        // Eight characters are the four digits and the ending: "0400.NEF" for the first name.
        EXPECT_TRUE(text.endsWith(name.right(8))) << text.toStdString();
        shown.insert(text.toStdString());
    }
    // A set drops equal texts, so five entries for five rows mean that no two rows look alike.
    EXPECT_EQ(shown.size(), 5u);
}

TEST_F(PhotoDBTest, PhotoNameCutKeepsItsNumberWhole)
{
    const QFontMetrics metrics(QApplication::font());
    // Widths are measured with the same metrics that the cut is given, so the cases hold for
    // whatever font the machine uses.
    auto px = [&](const char* text) { return metrics.horizontalAdvance(QString::fromUtf8(text)); };
    // Each width is that of a sample result. The second case has room for "stud", the ellipsis and
    // "0400.NEF" plus one pixel; the third only for the ellipsis and "0.NEF", too little for the
    // number, so the end of the name wins and the start goes entirely.
    const struct Case {
        const char* name;
        int width;
        const char* start;  // what the shown text starts with
        const char* end;    // and ends with
    } cases[] = {
        {"student_L26_0400.NEF", px("student_L26_0400.NEF"), "student_L26_0400.NEF", ""},  // fits: whole
        {"student_L26_0400.NEF", px("stud\u20260400.NEF") + 1, "stu", "\u20260400.NEF"},       // start cut
        {"student_L26_0400.NEF", px("\u20260.NEF"), "\u2026", ".NEF"},  // no room for the number: its end
        {"portrait_of_the_bride.jpg", px("portrait\u2026bride.jpg"), "por", ".jpg"},  // no number: middle
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " in " + std::to_string(c.width));
        const QString text = qx::elide_photo_name(QString::fromUtf8(c.name), metrics, c.width);
        EXPECT_LE(metrics.horizontalAdvance(text), c.width) << text.toStdString();
        EXPECT_TRUE(text.startsWith(QString::fromUtf8(c.start))) << text.toStdString();
        EXPECT_TRUE(text.endsWith(QString::fromUtf8(c.end))) << text.toStdString();
    }
}

// Dates are read whole at the default widths, in the Photos window (Captured and Added) and in the
// Barcodes window (Added), at the widths of a large and a small screen; a column narrowed by hand cuts
// them, and the tool tip still gives the whole date. The Photos window is saved as
// screens/photos_dates.png for a person to look at.
TEST_F(PhotoDBTest, DatesWholeAtTheDefaultWidthsAndInTheirToolTips)
{
    // The captured date is shown as stored, in whichever form it came. The first two are the
    // longest with 21 characters, against 19 for the others, so they decide how wide the Captured
    // column has to be.
    const struct {
        const char* captured;  // as cameras write it, or as a photo's own metadata gives it
        const char* added;     // as the catalogue stamps photos and barcodes
    } dates[] = {
        {"20261217 14:04:32.000", "2026-12-17 14:05:32"},
        {"20261231 23:59:59.999", "2026-12-31 23:59:59"},
        {"2026:12:17 14:04:32", "2026-01-01 00:00:00"},
    };
    int id = 1;
    for (const auto& d : dates) {
        // One number serves the photo and its barcode: barcode n refers to photo n. The photo goes
        // in first, so the reference has a row to point to.
        const std::string n = std::to_string(id++);
        sql("INSERT INTO photos (id, uuid, name, location, is_saved, is_image, date_captured, date_added) VALUES (" + n +
            ", 'p" + n + "', 'student_L26_040" + n + ".NEF', 'Local Disk', 1, 1, '" + d.captured + "', '" + d.added + "')");
        sql("INSERT INTO barcodes (id, uuid, origin, photo_id, info, format, date_added) VALUES (" + n + ", 'b" + n +
            "', 'PHOTO', " + n + ", 'STUDENT-" + n + "', 'QRCode', '" + d.added + "')");
    }
    dispatch();

    // Held by pointer, since this window has to be destroyed in the middle of the test, before the
    // one that follows it is built.
    std::unique_ptr<qx::PhotoDBWidget> photos = std::make_unique<qx::PhotoDBWidget>();
    qx::BarcodeDBWidget barcodes;
    // The text a cell shows is cut when it is wider than the cell's room for text, measured as the
    // style draws it: the text rectangle of a text too long for any cell, less a margin on either side.
    const auto room = [](QTableView* table, const QModelIndex& index) {
        QStyleOptionViewItem option;
        option.initFrom(table->viewport());
        option.widget = table;
        option.font = table->font();
        option.fontMetrics = table->fontMetrics();
        // Without this flag the style takes the item to have no text and lays out no text
        // rectangle.
        option.features = QStyleOptionViewItem::HasDisplay;
        option.text = QString(500, u'M');
        option.rect = table->visualRect(index);
        const QStyle* style = table->style();
        const QRect text = style->subElementRect(QStyle::SE_ItemViewItemText, &option, table);
        // The margin is the focus frame's plus 1 px, on both sides. With a frame margin of 2, 2 *
        // (2 + 1) = 6 px come off the rectangle.
        return text.width() - 2 * (style->pixelMetric(QStyle::PM_FocusFrameHMargin, nullptr, table) + 1);
    };
    // Sends the event that a resting pointer causes and reads back the tip it brought up. It goes
    // to the viewport, where an item view takes its tool tips, with the point given both in the
    // viewport's and in the screen's coordinates.
    const auto tip = [](QTableView* table, const QModelIndex& index) {
        QToolTip::hideText();
        const QPoint at = table->visualRect(index).center();
        QHelpEvent help(QEvent::ToolTip, at, table->viewport()->mapToGlobal(at));
        QCoreApplication::sendEvent(table->viewport(), &help);
        return QToolTip::text();
    };
    const struct {
        const char* window;
        QWidget* widget;
        QTableView* table;
        std::vector<int> columns;
    } windows[] = {{"Photos", photos.get(), photos->form().table, {15, 16}},
                   {"Barcodes", &barcodes, barcodes.form().table, {3}}};
    for (const auto& w : windows) {
        // The same window is resized from one width to the other, not built anew, so its columns
        // have to hold at both with the widths they got at the start.
        for (int width : {1920, 1366}) {
            SCOPED_TRACE(testing::Message() << w.window << " at " << width << " px");
            w.widget->resize(width, 700);
            w.widget->show();
            QTableView* table = w.table;
            const QFontMetrics metrics = table->fontMetrics();
            ASSERT_EQ(table->model()->rowCount(), 3);
            for (int column : w.columns) {
                // Brings the column into view first: the tool tip is asked for at a point of the
                // viewport, and a cell scrolled out has no point there.
                table->scrollTo(table->model()->index(0, column));
                for (int row = 0; row < 3; row++) {
                    const QModelIndex index = table->model()->index(row, column);
                    const QString date = index.data().toString();
                    SCOPED_TRACE(date.toStdString());
                    EXPECT_LE(metrics.horizontalAdvance(date), room(table, index)) << "cut at the default width";
                    EXPECT_EQ(tip(table, index), date);
                }
            }
        }
    }
    QTableView* table = photos->form().table;
    constexpr int k_captured = 15;
    // Image saving does not create folders, so this must come first. mkpath also succeeds when the
    // folder already exists.
    QDir().mkpath(QX_TEST_BINARY_DIR "/screens");
    photos->resize(1920, 700);
    table->scrollTo(table->model()->index(0, k_captured));
    EXPECT_TRUE(photos->grab().save(QX_TEST_BINARY_DIR "/screens/photos_dates.png"));

    // Narrowed by hand: the date is cut, the tip is whole, and the width is kept for the next start.
    const QFontMetrics metrics = table->fontMetrics();
    // Leaves the column about as wide as 7 of the date's 21 characters, so the date is sure to be
    // cut.
    table->horizontalHeader()->resizeSection(k_captured, metrics.horizontalAdvance(QStringLiteral("2026-12")));
    const QString whole = QStringLiteral("20261217 14:04:32.000");
    // Looks the row up by its text, as the table's sorting need not follow the insert order.
    // Without a hit the list is empty, value(0) gives an invalid index and the ASSERT below stops
    // the test.
    const QModelIndex first = table->model()->match(table->model()->index(0, k_captured), Qt::DisplayRole, whole,
                                                    1, Qt::MatchExactly).value(0);
    ASSERT_TRUE(first.isValid());
    table->scrollTo(first);
    EXPECT_GT(metrics.horizontalAdvance(whole), room(table, first));
    EXPECT_EQ(tip(table, first), whole);
    // Read back from the header and not taken from the width asked for, since a header may hold a
    // section to its minimum size.
    const int narrowed = table->horizontalHeader()->sectionSize(k_captured);
    // The old window is gone before the new one exists, so the width below can only come from what
    // was stored.
    photos.reset();
    qx::PhotoDBWidget again;
    EXPECT_EQ(again.form().table->horizontalHeader()->sectionSize(k_captured), narrowed);
    QToolTip::hideText();
}

TEST_F(PhotoDBTest, SelectionDrivesCountDetailsAndRating)
{
    seed();
    qx::PhotoDBWidget window;
    const auto& ui = window.form();
    ASSERT_EQ(ui.table->model()->rowCount(), 5);
    window.show();
    QCoreApplication::processEvents();
    // Measured once the window is shown and its layout has run, but before anything is selected.
    const int tableHeight = ui.table->height();

    // Photos 1, 2 and 4. With several rows selected, the details checked below are those of the
    // first, photo 1.
    qxtest::selectRows(ui.table, {0, 1, 3});
    QCoreApplication::processEvents();
    // The Photo Info panel has its height from the start: the first selection moves no table row.
    EXPECT_EQ(ui.table->height(), tableHeight);
    EXPECT_EQ(ui.labelSelection->text(), QStringLiteral("5 photo(s), 3 selected"));
    EXPECT_EQ(ui.label_photoName->text(), QStringLiteral("<i>one</i>"));
    EXPECT_EQ(ui.label_photoCamera->text(), QStringLiteral("Maker M<b>1</b>"));
    // A QLabel left at its default format would take the tags in the name and the model for markup
    // and show bold or italic text in their place.
    for (QLabel* label : {ui.label_photoName, ui.label_photoCamera, ui.label_photoSize, ui.label_photoExposure})
        EXPECT_EQ(label->textFormat(), Qt::PlainText) << label->objectName().toStdString();
    EXPECT_TRUE(ui.label_photoSize->text().startsWith(QStringLiteral("600 x 400")));
    EXPECT_FALSE(window.ratingWidget()->isHidden());
    EXPECT_EQ(window.ratingWidget()->rating(), 3);

    qxtest::selectRows(ui.table, {1});  // an empty name shows the computed one
    EXPECT_EQ(ui.label_photoName->text(), QStringLiteral("computed2"));
    EXPECT_EQ(window.ratingWidget()->rating(), 4);

    qxtest::selectRows(ui.table, {});
    EXPECT_EQ(ui.labelSelection->text(), QStringLiteral("5 photo(s), 0 selected"));
    for (QLabel* label : {ui.label_photoName, ui.label_photoCamera, ui.label_photoSize, ui.label_photoExposure})
        EXPECT_TRUE(label->text().isEmpty());
    EXPECT_TRUE(window.ratingWidget()->isHidden());
}

TEST_F(PhotoDBTest, DeletedRowOrDeletedLocationEmptiesTheDetails)
{
    seed();
    qx::PhotoDBWidget window;
    const auto& ui = window.form();
    // A location change to Deleted, then a row delete; a change elsewhere keeps the details.
    qxtest::selectRows(ui.table, {2});
    ASSERT_EQ(ui.label_photoName->text(), QStringLiteral("three"));
    sql("UPDATE photos SET location = 'Camera' WHERE id = 3");
    dispatch();
    EXPECT_EQ(ui.label_photoName->text(), QStringLiteral("three"));
    sql("UPDATE photos SET location = 'Deleted' WHERE id = 3");
    dispatch();
    EXPECT_TRUE(ui.label_photoName->text().isEmpty());
    // isHidden and not isVisible: this window is never shown, so isVisible would be false in any
    // case and prove nothing.
    EXPECT_TRUE(window.ratingWidget()->isHidden());

    // Photo 3 still has its row although its location is Deleted, so photo 4 is still at row 3.
    qxtest::selectRows(ui.table, {3});
    ASSERT_EQ(ui.label_photoName->text(), QStringLiteral("four"));
    sql("DELETE FROM photos WHERE id = 4");
    dispatch();
    EXPECT_TRUE(ui.label_photoName->text().isEmpty());
    // An id below 1 means no photo. The selection has to go with the row, or the actions would go
    // on working on a photo that no longer exists.
    EXPECT_LT(window.actions().selectedPhotoId().id, 1);
}

TEST_F(PhotoDBTest, OptionsPanelStoresMetadataMappings)
{
    qx::PhotoDBWidget window;
    ASSERT_EQ(window.metadataCombos().size(), 4);
    // Combo i edits photoMetadataMapping(i), so this one belongs to mapping 0.
    QComboBox* combo = window.metadataCombos()[0];
    EXPECT_FALSE(combo->isEnabled());
    window.form().check_addMetadataToPhotos->setChecked(true);
    EXPECT_TRUE(combo->isEnabled());
    EXPECT_TRUE(options().addMetadataToPhotos);

    // The list shows a readable text and the options keep a key: "Camera Name" is stored as
    // "CameraName", and "None" as an empty text.
    combo->setCurrentIndex(combo->findText(QStringLiteral("Camera Name")));
    EXPECT_EQ(text(*options().photoMetadataMapping(0)), "CameraName");
    combo->setCurrentIndex(combo->findText(QStringLiteral("None")));
    EXPECT_EQ(text(*options().photoMetadataMapping(0)), "");

    // Stored values come back into the controls; an unknown key shows "None".
    string_set_cstr(const_cast<qx::String*>(options().photoMetadataMapping(1)), "Barcode");
    // Differs from the key above only in its first letter: keys are compared with case, so this
    // one counts as unknown.
    string_set_cstr(const_cast<qx::String*>(options().photoMetadataMapping(2)), "barcode");
    window.populateOptions();
    EXPECT_EQ(window.metadataCombos()[1]->currentText(), QStringLiteral("Barcode"));
    EXPECT_EQ(window.metadataCombos()[2]->currentText(), QStringLiteral("None"));
}

TEST_F(PhotoDBTest, ActivationViewsSavedImagesAndDoubleClickOnRatingEdits)
{
    seed();
    qx::PhotoDBWidget window;
    window.resize(1000, 600);
    window.photoView().hide();  // the table's clicks need no drawing context
    window.show();
    const auto& ui = window.form();
    std::vector<int64_t> viewed;
    QObject::connect(&window.actions(), &qx::Actions::viewPhoto, [&](PhotoId id) { viewed.push_back(id.id); });

    // Emitted directly, because it depends on the platform's style whether one click or two
    // activate an item.
    emit ui.table->activated(ui.table->model()->index(0, 1));  // saved image
    EXPECT_EQ(viewed, std::vector<int64_t>{1});
    // Photo 2 has is_saved = 0 and is on a camera. It becomes the selected photo, but the list of
    // viewed ones must not grow.
    emit ui.table->activated(ui.table->model()->index(1, 1));  // on a camera: downloaded, not viewed
    EXPECT_EQ(window.actions().selectedPhotoId().id, 2);
    EXPECT_EQ(viewed, std::vector<int64_t>{1});

    // Column 19 is the Rating. Row 2 is photo 3 with rating 5, which is why the editor is expected
    // at item 5.
    const QModelIndex rating = ui.table->model()->index(2, 19);
    ui.table->scrollTo(rating);
    const QPoint at = ui.table->visualRect(rating).center();
    // A cell out of view has an empty rectangle, and the clicks below would then miss it.
    ASSERT_FALSE(ui.table->visualRect(rating).isEmpty());
    // The full sequence of a real double click: an item view edits on the second click only if the
    // press before it was on the same cell.
    QTest::mousePress(ui.table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseRelease(ui.table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    QTest::mouseDClick(ui.table->viewport(), Qt::LeftButton, Qt::NoModifier, at);
    // Item views make their editors children of the viewport, so it is found there without asking
    // for the cell.
    auto* editor = ui.table->viewport()->findChild<QComboBox*>();
    ASSERT_NE(editor, nullptr) << "the rating editor opens";
    EXPECT_EQ(editor->currentIndex(), 5);
    editor->hidePopup();
}

// ---- filter bar -----------------------------------------------------------------------------------

// Keeping only the 3-star photos takes one opening of the Rating menu: it stays open while entries are
// ticked by clicks or keys, and each tick filters at once.
TEST_F(PhotoDBTest, FilterMenusStayOpenWhileTicked)
{
    seed();
    qx::PhotoDBWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    // Menu 0 is the image type, 1 the rating and 2 the location.
    for (int which : {0, 1, 2}) {
        SCOPED_TRACE(which);
        QMenu* menu = window.filterMenu(which);
        menu->popup(QPoint(10, 10));
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        const QList<QAction*> entries = menu->actions();
        for (QAction* entry : entries) {
            const bool was = entry->isChecked();
            // A plain QMenu closes when an entry is triggered, so the check for an open menu
            // counts as much as the one for the changed tick.
            QTest::mouseClick(menu, Qt::LeftButton, Qt::NoModifier, menu->actionGeometry(entry).center());
            EXPECT_TRUE(menu->isVisible()) << entry->text().toStdString();
            EXPECT_NE(entry->isChecked(), was) << entry->text().toStdString();
        }
        menu->setActiveAction(entries[0]);
        // Read again, as the clicks above have already changed every entry once.
        const bool was = entries[0]->isChecked();
        // Space and twice Return make three ticks. The number has to be odd: after an even one the
        // entry would be back where it began, and keys that did nothing would pass unnoticed.
        QTest::keyClick(menu, Qt::Key_Space);
        QTest::keyClick(menu, Qt::Key_Return);
        QTest::keyClick(menu, Qt::Key_Return);
        EXPECT_TRUE(menu->isVisible());
        EXPECT_NE(entries[0]->isChecked(), was) << "three ticks";
        QTest::keyClick(menu, Qt::Key_Escape);
        EXPECT_FALSE(menu->isVisible());
    }
    const QList<QAction*> ratings = window.filterMenu(1)->actions();
    for (QAction* a : ratings)
        a->setChecked(a->text() == QStringLiteral("3"));
    EXPECT_EQ(text(photodb().filterRating), "3");
}

TEST_F(PhotoDBTest, FilterControlsStoreTheirTexts)
{
    seed();
    qx::PhotoDBWidget window;
    const auto& ui = window.form();
    auto shown = [&]() { return ui.table->model()->rowCount(); };
    // Sets every entry of a menu, ticking those listed and clearing the others, so a call does not
    // depend on what the one before it left.
    auto check = [&](int menu, std::initializer_list<const char*> on) {
        for (QAction* a : window.filterMenu(menu)->actions()) {
            bool want = false;
            for (const char* t : on)
                want = want || a->text() == QLatin1String(t);
            a->setChecked(want);
        }
    };
    QStringList locations;
    for (QAction* a : window.filterMenu(2)->actions())
        locations << a->text();
    EXPECT_EQ(locations, (QStringList{"Camera", "Local Disk", "Deleted", "Orphaned"}));

    check(0, {"Raw"});
    // The tick is stored as the entry's text. Photos 2 and 4 are Raw, hence two rows.
    EXPECT_EQ(text(photodb().filterImageType), "Raw");
    EXPECT_EQ(shown(), 2);
    check(0, {});
    EXPECT_EQ(text(photodb().filterImageType), "");
    EXPECT_EQ(shown(), 5) << "none checked is no filter";
    check(0, {"JPEG", "Raw"});
    // Several ticks are joined with commas in menu order, with no space after the comma.
    EXPECT_EQ(text(photodb().filterImageType), "JPEG,Raw");

    check(1, {"4", "5"});
    EXPECT_EQ(text(photodb().filterRating), "4,5");
    EXPECT_EQ(shown(), 2);
    check(1, {});
    EXPECT_EQ(text(photodb().filterRating), "");
    // All ratings from 0 to 5 pass again, and both image types are still ticked, so the counts
    // that follow depend on the next filter alone.
    check(1, {"0", "1", "2", "3", "4", "5"});

    ui.comboFilterCamera->setCurrentIndex(ui.comboFilterCamera->findText(QStringLiteral("Cam A")));
    EXPECT_EQ(text(photodb().filterCamera), "Cam A");
    EXPECT_EQ(shown(), 2);
    // The first item stands for no filter and is stored as an empty text, not as "ALL".
    ui.comboFilterCamera->setCurrentIndex(0);
    EXPECT_EQ(ui.comboFilterCamera->currentText(), QStringLiteral("ALL"));
    EXPECT_EQ(text(photodb().filterCamera), "");
    EXPECT_EQ(shown(), 5);

    // 0 is a real batch number, shared by photos 1, 3 and 5, so it cannot mean "off"; clearing the
    // box stores -1 for that.
    ui.spinFilterBatchNum->setValue(0);
    ui.checkFilterBatchNum->setChecked(true);
    EXPECT_TRUE(ui.spinFilterBatchNum->isEnabled());
    EXPECT_EQ(photodb().filterBatchNum, 0);
    EXPECT_EQ(shown(), 3);
    ui.checkFilterBatchNum->setChecked(false);
    EXPECT_FALSE(ui.spinFilterBatchNum->isEnabled());
    EXPECT_EQ(photodb().filterBatchNum, -1);

    // "Show hidden" lists hidden photos at once and stores nothing.
    sql("UPDATE photos SET is_hidden = 1 WHERE id = 5");
    dispatch();
    EXPECT_EQ(shown(), 4);
    // A copy of the options' version from before the click. If it is still equal afterwards,
    // ticking the box has stored nothing.
    const qx::Version stamp(options().m_version);
    ui.checkShowHidden->setChecked(true);
    EXPECT_EQ(shown(), 5);
    EXPECT_TRUE(options().m_version == stamp);

    // A layout reset hides the bar and stores that.
    ui.buttonFilters->setChecked(true);
    EXPECT_TRUE(photodb().showFilters);
    window.hideFilters();
    EXPECT_FALSE(photodb().showFilters);
    EXPECT_TRUE(ui.filterBar->isHidden());
}

TEST_F(PhotoDBTest, FilterMenusAndCombosStartFromTheOptions)
{
    seed();
    // Set before the window is built, since it is the start of the controls that is tested here.
    // "Gone" is on purpose neither of the seeded groups, Left and Right.
    string_set_cstr(&options().photodb.filterLocation, "Local Disk");
    string_set_cstr(&options().photodb.filterGroup, "Gone");
    string_set_cstr(&options().photodb.filterSessionName, "Evening");
    options().photodb.filterSessionNum = 7;
    qx::PhotoDBWidget window;
    const auto& ui = window.form();
    for (QAction* a : window.filterMenu(2)->actions())
        EXPECT_EQ(a->isChecked(), a->text() == QStringLiteral("Local Disk")) << a->text().toStdString();
    for (QAction* a : window.filterMenu(1)->actions())
        EXPECT_TRUE(a->isChecked()) << "an empty text starts all checked";
    EXPECT_EQ(ui.comboFilterGroup->currentText(), QStringLiteral("ALL"));
    EXPECT_EQ(text(photodb().filterGroup), "Gone") << "kept until a control changes";
    EXPECT_EQ(ui.comboFilterSessionName->currentText(), QStringLiteral("Evening"));
    EXPECT_TRUE(ui.checkFilterSessionNum->isChecked());
    EXPECT_EQ(ui.spinFilterSessionNum->value(), 7);

    // A new photo with a new session name refills the combos and keeps the choice.
    sql("INSERT INTO photos (id, uuid, camera_id, name, location, session_name, date_added) VALUES"
        " (6, 'p6', 1, 'six', 'Local Disk', 'Afternoon', '2024-01-06')");
    dispatch();
    EXPECT_NE(ui.comboFilterSessionName->findText(QStringLiteral("Afternoon")), -1);
    EXPECT_EQ(ui.comboFilterSessionName->currentText(), QStringLiteral("Evening"));
    // "ALL", "Cam A" and "Cam B": the refill replaced the items and did not add them a second
    // time.
    EXPECT_EQ(ui.comboFilterCamera->count(), 3);
}

}  // namespace

namespace {

// In the main window: opening the filter bar widens no dock and moves none sideways (the bar fits the
// Photos window's width however narrow it is, its rows scrolled rather than widening it), and its two
// session filters have labels of their own.
TEST_F(PhotoDBTest, FilterBarWidensNoDockAndNamesBothSessionFilters)
{
    seed();
    // Tells Qt's xcb platform plugin to do without OpenGL; it is set before the main window is
    // created. Other platform plugins take no notice of it.
    setenv("QT_XCB_GL_INTEGRATION", "none", 1);
    ASSERT_TRUE(m_app->createWindow());
    qx::MainWindow* window = m_app->window();
    window->show();
    // Several rounds, because handling one layout event can post the next; after a single round
    // docks could still be on the move.
    auto settle = [] {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    };
    emit m_app->actions()->showWindowPhotos();
    settle();
    qx::DockWidget* photos = window->dockManager()->findDockWidget("Photos");
    ASSERT_NE(photos, nullptr);
    ASSERT_TRUE(photos->isVisible());
    auto* db = photos->widget()->findChild<qx::PhotoDBWidget*>();
    // findChild looks only below the widget it is called on, so the case where the dock's widget
    // is itself the Photos window needs this cast.
    if (!db)
        db = qobject_cast<qx::PhotoDBWidget*>(photos->widget());
    ASSERT_NE(db, nullptr);
    const auto& ui = db->form();
    // Where each dock is and how large: the bar takes its rows from the table, and moves no dock, no
    // dock's tab bar and nothing below it.
    const auto shapes = [&] {
        // Writes the layout down as text, for example "0,30 400x600" for a dock, in the main
        // window's coordinates. Two such maps can be compared in one check, and a failure prints
        // what moved.
        std::map<std::string, std::string> spans;
        for (qx::DockWidget* d : window->dockManager()->dockWidgets())
            if (d->isVisible()) {
                const QRect r(d->mapTo(window, QPoint()), d->size());
                spans[d->objectName().toStdString()] =
                    QString("%1,%2 %3x%4").arg(r.x()).arg(r.y()).arg(r.width()).arg(r.height()).toStdString();
            }
        for (QTabBar* tabs : window->findChildren<QTabBar*>())
            if (tabs->isVisible())
                spans["tabs at " + std::to_string(tabs->mapTo(window, QPoint()).x())] =
                    std::to_string(tabs->mapTo(window, QPoint()).y());
        // The window's own size belongs to it too: a bar with too large a minimum width could push
        // the whole window wider and leave the docks in proportion.
        spans["window"] = QString("%1x%2").arg(window->width()).arg(window->height()).toStdString();
        return spans;
    };
    const struct {
        const char* what;
        QSize size;
    } windows[] = {{"1920x1080", QSize(1920, 1080)}, {"1280x800", QSize(1280, 800)}};
    for (const auto& w : windows) {
        SCOPED_TRACE(w.what);
        window->resize(w.size);
        settle();
        // Each round has to begin with the bar closed, or the click below would close it and not
        // open it; the end of the round sees to that for the next size.
        ASSERT_TRUE(ui.filterBar->isHidden());
        const auto before = shapes();
        ui.buttonFilters->click();
        settle();
        ASSERT_TRUE(ui.filterBar->isVisible());
        EXPECT_EQ(shapes(), before);
        // Every filter whole inside the dock, with no sideways scrolling.
        const QRect dock(QPoint(), photos->size());
        for (QWidget* control : ui.filterBar->findChildren<QWidget*>()) {
            // Parts of controls that are not showing have no meaningful place, so only the visible
            // ones are measured.
            if (!control->isVisible() || control->parentWidget() == nullptr)
                continue;
            // Mapped to the dock's coordinates, where the dock itself starts at 0,0; contains()
            // then fails for a control that sticks out on any side.
            const QRect r(control->mapTo(photos, QPoint()), control->size());
            EXPECT_TRUE(dock.contains(r)) << control->objectName().toStdString() << " at "
                                          << r.x() << "," << r.y() << " " << r.width() << "x" << r.height();
        }
        EXPECT_EQ(db->findChild<QScrollArea*>("filterScroll"), nullptr);
        // Closed again, it leaves no room behind.
        ui.buttonFilters->click();
        settle();
        EXPECT_EQ(shapes(), before);
    }

    // The label is not reached through form() but by its object name, so renaming it would break
    // this line at run time and not when compiling.
    const QString sessionName = db->findChild<QLabel*>("labelFilterSessionName")->text();
    EXPECT_NE(sessionName, ui.checkFilterSessionNum->text());
    EXPECT_EQ(sessionName, "Session name:");
    EXPECT_EQ(ui.checkFilterSessionNum->text(), "Session number:");
}

}  // namespace
