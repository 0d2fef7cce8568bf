// Navigation keys on the Filmstrip the way a photographer sends them, on a display with drawing (Xvfb
// with Mesa) and through the main window: a thumbnail clicked, then taps posted to the drawing surface
// as real key events, the event loop drawing frames as it does in the program, and the photo viewed
// read back once the main window has handed it to the Filmstrip. Every tap moves the selection once,
// whether the taps come one by one or in a burst taken before any frame; a held key stops where it is
// let go, however far its repeats ran ahead of the frames; a key held while the keyboard goes to a
// popup or another window is let go, and another arrow pressed while one is held steps at once.
#include "support/displaytest.h"

#include "app/gui/gpu/gpu_uistate.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_actions.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/widget/widget_filmstrip.h"

#include <QElapsedTimer>
#include <QKeyEvent>
#include <QLineEdit>
#include <QMenu>
#include <QMouseEvent>
#include <QScrollBar>
#include <QWindow>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <string>

namespace {

constexpr int k_photos = 60;

class FilmstripKeysTest : public qxtest::DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const CameraId camera = addCamera("keys-camera", "K1");
        // Whether sorted by name or by the date added, row r holds photo r + 1.
        for (int id = 1; id <= k_photos; ++id) {
            char name[16];
            snprintf(name, sizeof name, "K%02d.jpg", id);
            sql("INSERT INTO photos (id, uuid, camera_id, location, name, filename, format, width, height, is_image,"
                " is_saved, rating, date_added) VALUES (" + std::to_string(id) + ", 'keys-" + std::to_string(id) +
                "', " + std::to_string(camera.id) + ", 'Local Disk', '" + name +
                "', '/nonexistent/K.jpg', 'JPEG', 6000, 4000, 1, 1, 0, " + std::to_string(1700000000000 + id * 1000) + ")");
        }
        dispatch();
        ASSERT_TRUE(m_app->createWindow());
        m_window = m_app->window();
        m_window->show();
        // The bound (a minute) only guards against a hang.
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000 && !(m_window->windowHandle() && m_window->windowHandle()->isExposed()))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        ASSERT_TRUE(drawing_supported()) << "the Filmstrip needs OpenGL here";
        m_strip = qobject_cast<qx::FilmstripWidget*>(m_window->filmstripWidget());
        ASSERT_NE(m_strip, nullptr);
        ASSERT_TRUE(m_strip->isVisible()) << "the Filmstrip is shown in the first layout";
    }

    qx::NanoVGWidget* surface() { return m_strip->nanovg(); }
    QScrollBar* bar(const char* name) { return m_strip->findChild<QScrollBar*>(name); }

    // Runs the event loop as the program does, frames included, for about `ms` (pacing, not a wait for
    // an outcome); 0 runs nothing.
    static void runFor(int ms)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < ms)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    // Runs the event loop until `done` holds; false only after a minute, a bound that guards against a
    // hang.
    static bool runUntil(const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
            if (done())
                return true;
        }
        return false;
    }

    // Gives `window` the keyboard until `has` holds, asking again while another program takes it (the
    // display tests share one display); false after a minute, a bound that guards against a hang.
    static bool activate(QWidget* window, const std::function<bool()>& has)
    {
        QElapsedTimer timer;
        timer.start();
        qint64 asked = -1000;
        while (timer.elapsed() < 60000) {
            if (has())
                return true;
            if (timer.elapsed() - asked >= 200) {
                window->activateWindow();
                asked = timer.elapsed();
            }
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
        return false;
    }

    void useLayout(LayoutMode mode)
    {
        options().filmstrip.layoutMode = mode;
        bar("scrollbarVertical")->setValue(0);
        bar("scrollbarHorizontal")->setValue(0);
        m_strip->resizeScrollbar();
        runFor(50);
    }

    filmstriplayout_t resolvedLayout()
    {
        return filmstrip_resolve_layout(options().filmstrip.layoutMode, float(m_strip->width()),
                                        float(m_strip->height()));
    }

    // The centre of the thumbnail of row `row`, which has to be on the first page shown.
    vec2_t thumbnailCentre(int row)
    {
        const QSizeF area = m_strip->layoutSize();
        const Rect2 view(std::min(float(area.width()), float(surface()->width())),
                         std::min(float(area.height()), float(surface()->height())));
        const Rect2 size(6000.0f, 4000.0f);
        const filmstriplayout_t layout = resolvedLayout();
        Rect2 r;
        if (layout.grid) {
            const int columns = m_strip->columnCount();
            r = filmstrip_image_rect(filmstrip_grid_tile(view, size, columns, row % columns,
                                                         float(row / columns) * filmstrip_grid_row_step(view, columns)),
                                     size);
        } else {
            // Each thumbnail of a strip starts where the previous picture ends.
            float offset = 0.0f;
            for (int i = 0; i <= row; ++i) {
                r = filmstrip_image_rect(filmstrip_strip_tile(view, size, layout.vertical, offset), size);
                offset = layout.vertical ? r.bottom : r.right;
            }
        }
        return vec2_t{(r.left + r.right) * 0.5f, (r.top + r.bottom) * 0.5f};
    }

    void mouse(QEvent::Type type, vec2_t point, Qt::MouseButtons held)
    {
        const QPointF local(point.x, point.y);
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, local, surface()->mapToGlobal(local), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(surface(), &event);
    }

    // Clicks the thumbnail of `row` and waits until the main window has viewed its photo.
    bool click(int row)
    {
        const vec2_t at = thumbnailCentre(row);
        mouse(QEvent::MouseMove, at, Qt::NoButton);
        runFor(20);
        mouse(QEvent::MouseButtonPress, at, Qt::LeftButton);
        mouse(QEvent::MouseButtonRelease, at, Qt::NoButton);
        const int64_t id = row + 1;
        return runUntil([&] { return m_window->viewedPhotoId() == id && m_strip->viewedPhotoId() == PhotoId(id); });
    }

    // `time` is the X server's time of the event (milliseconds), which tells a held key's repeats from a
    // burst of taps.
    void key(int code, bool down, bool autoRepeat, int64_t time)
    {
        QKeyEvent* event = new QKeyEvent(down ? QEvent::KeyPress : QEvent::KeyRelease, code, Qt::NoModifier, QString(),
                                         autoRepeat);
        event->setTimestamp(quint64(time));
        QCoreApplication::postEvent(surface(), event);
    }

    // Every key event taken by a frame, and the last move handed back by the main window; false after a
    // minute.
    bool settle()
    {
        return runUntil([&] {
            return !surface()->uiState()->hasQueuedInput() &&
                   m_strip->actions()->selectedPhotoId() == m_strip->viewedPhotoId() &&
                   m_window->viewedPhotoId() == m_strip->viewedPhotoId().id;
        });
    }

    int viewedRow() const { return int(m_strip->viewedPhotoId().id) - 1; }

    qx::MainWindow* m_window = nullptr;
    qx::FilmstripWidget* m_strip = nullptr;
};

// Each case clicks a thumbnail, sends its taps and reads the viewed photo back. `spacing` is the time
// between any two key events (0: every press and release is queued before a frame is drawn). X11 reports
// a burst of taps within one millisecond, like a held key, as repeats: the inner releases and presses
// come marked auto-repeated.
TEST_F(FilmstripKeysTest, EveryTapMovesTheSelectionOnce)
{
    const struct Case {
        const char* what;
        LayoutMode layout;
        int key;
        int taps;
        int spacing;      // milliseconds between key events
        bool repeats;  // inner events marked auto-repeated
    } cases[] = {
        {"as first shown, burst", LAYOUTMODE_Automatic, Qt::Key_Right, 5, 0, false},
        {"as first shown, burst as X11 reports it", LAYOUTMODE_Automatic, Qt::Key_Right, 5, 0, true},
        {"as first shown, 40 ms", LAYOUTMODE_Automatic, Qt::Key_Right, 5, 40, false},
        {"as first shown, taps 40 ms apart marked as repeats", LAYOUTMODE_Automatic, Qt::Key_Right, 5, 40, true},
        {"as first shown, 200 ms", LAYOUTMODE_Automatic, Qt::Key_Right, 5, 200, false},
        {"horizontal strip, burst as X11 reports it", LAYOUTMODE_Horizontal, Qt::Key_Right, 5, 0, true},
        {"vertical strip, Down, burst as X11 reports it", LAYOUTMODE_Vertical, Qt::Key_Down, 5, 0, true},
        {"grid, Right, burst as X11 reports it", LAYOUTMODE_Grid, Qt::Key_Right, 5, 0, true},
        {"grid, Right, 200 ms", LAYOUTMODE_Grid, Qt::Key_Right, 5, 200, false},
        {"grid, Down, burst as X11 reports it", LAYOUTMODE_Grid, Qt::Key_Down, 5, 0, true},
        {"grid, Page Down, 40 ms", LAYOUTMODE_Grid, Qt::Key_PageDown, 2, 40, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useLayout(c.layout);
        const bool grid = resolvedLayout().grid;
        const int columns = grid ? m_strip->columnCount() : 1;
        const int pageRows = m_strip->pageCount();
        // The last thumbnail of the page (the last but one in a grid's row), so that the taps scroll.
        const int start = (pageRows - 1) * columns + std::max(columns - 2, 0);
        int step = 1;
        if (grid && (c.key == Qt::Key_Down || c.key == Qt::Key_Up))
            step = columns;
        if (c.key == Qt::Key_PageDown)
            step = columns * pageRows;
        const int expected = start + c.taps * step;
        ASSERT_LT(expected, k_photos) << "the end of the strip would cap the taps";
        // Where the last tap leads in scroll units (thumbnails of a strip, rows of a grid): off the page.
        const int unit = expected / columns;
        ASSERT_GE(unit, pageRows) << "the taps have to scroll the view";

        ASSERT_TRUE(click(start));
        int64_t time = 1000;
        for (int i = 0; i < c.taps; ++i) {
            key(c.key, true, c.repeats && i > 0, time);
            runFor(c.spacing);
            time += c.spacing;
            key(c.key, false, c.repeats && i + 1 < c.taps, time);
            runFor(c.spacing);
            time += c.spacing;
        }
        EXPECT_TRUE(settle());
        EXPECT_EQ(viewedRow(), expected);
        EXPECT_EQ(m_window->viewedPhotoId(), expected + 1);
        const int shown = bar(resolvedLayout().vertical ? "scrollbarVertical" : "scrollbarHorizontal")->value();
        EXPECT_LE(shown, unit);
        EXPECT_GT(shown + m_strip->pageCount(), unit) << "the view scrolled with the selection";
    }
}

// A key held as X11 sends it: its press, then after the repeat delay (660 ms) a release and a press at
// one time for every repeat (40 ms apart), marked auto-repeated, or unmarked as Qt passes them on when
// the press is late. Either the frames keep up with the repeats, or a batch of them arrives before each
// frame, as when drawing lags. The selection moves while the key is held; once it is let go, with
// repeats still unseen by any frame, it stops on the photo selected then, or one after it.
TEST_F(FilmstripKeysTest, HeldKeyStopsWhereItIsLetGo)
{
    const struct Case {
        const char* what;
        LayoutMode layout;
        int key;
        int batches;  // repeats sent before the release, in batches
        int batch;    // repeats in a batch, and sent with the release
        int pace;     // ms of frames after each batch; 0: until every frame is drawn
        bool marked;  // the repeats marked auto-repeated
    } cases[] = {
        {"as first shown, frames keep up", LAYOUTMODE_Automatic, Qt::Key_Right, 20, 1, 40, true},
        {"as first shown, ten repeats a frame", LAYOUTMODE_Automatic, Qt::Key_Right, 4, 10, 0, true},
        {"as first shown, ten unmarked repeats a frame", LAYOUTMODE_Automatic, Qt::Key_Right, 4, 10, 0, false},
        {"horizontal strip, ten repeats a frame", LAYOUTMODE_Horizontal, Qt::Key_Right, 4, 10, 0, true},
        {"vertical strip, Down, ten repeats a frame", LAYOUTMODE_Vertical, Qt::Key_Down, 4, 10, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useLayout(c.layout);
        // Room for every move the key may make (the press, a repeat a frame at most, one after the release):
        // the end of the strip must not be what stops it.
        const int most = 1 + (c.pace > 0 ? c.batches * c.batch : c.batches) + 1;
        ASSERT_LT(most, k_photos) << "the end of the strip would stop the key";
        ASSERT_TRUE(click(0));

        int64_t time = 1000;
        key(c.key, true, false, time);
        time += 660;
        EXPECT_TRUE(settle());
        auto repeats = [&](int count) {
            for (int i = 0; i < count; ++i, time += 40) {
                key(c.key, false, c.marked, time);
                key(c.key, true, c.marked, time);
            }
        };
        for (int b = 0; b < c.batches; ++b) {
            repeats(c.batch);
            if (c.pace > 0)
                runFor(c.pace);
            else
                EXPECT_TRUE(settle());
        }
        // The photo selected when the key is let go: every frame drawn so far has moved to it.
        const int atRelease = int(m_strip->actions()->selectedPhotoId().id) - 1;
        EXPECT_GT(atRelease, 0) << "the selection moves while the key is held";
        repeats(c.batch - 1);
        key(c.key, false, false, time);
        EXPECT_TRUE(settle());
        EXPECT_GE(viewedRow(), atRelease);
        EXPECT_LE(viewedRow(), atRelease + 1) << "held from row 0 and let go at row " << atRelease;
    }
}

// A key held while the keyboard goes elsewhere: a popup menu opens over the window, or another window
// takes the focus (as the Camera Lost popup does). Its release goes there, never to the Filmstrip.
// Once the Filmstrip has the keyboard back, the first tap of that key moves the selection once, also
// when it is as short as a clicker's and its press comes marked auto-repeated, as Qt marks it under
// X11 after a repeat whose release went to another program.
TEST_F(FilmstripKeysTest, KeyHeldAcrossAFocusChangeIsLetGo)
{
    const struct Case {
        const char* what;
        bool otherWindow;  // else a popup menu
        bool repeating;    // held long enough to repeat
        bool tapMarked;    // the tap's press marked auto-repeated
    } cases[] = {
        {"a popup menu, the key pressed", false, false, false},
        {"a popup menu, the key repeating", false, true, false},
        {"another window, the key pressed", true, false, false},
        {"another window, the key repeating", true, true, false},
        {"another window, the key repeating, the tap marked", true, true, true},
    };
    int64_t time = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        useLayout(LAYOUTMODE_Horizontal);
        ASSERT_TRUE(click(0));
        surface()->setFocus(Qt::MouseFocusReason);
        ASSERT_TRUE(activate(m_window, [&] { return surface()->hasFocus(); })) << "the Filmstrip has the keyboard";
        key(Qt::Key_Right, true, false, time);
        time += 660;
        EXPECT_TRUE(settle());
        if (c.repeating) {
            for (int i = 0; i < 3; ++i, time += 40) {
                key(Qt::Key_Right, false, true, time);
                key(Qt::Key_Right, true, true, time);
                EXPECT_TRUE(settle());
            }
        }
        const int held = viewedRow();
        EXPECT_EQ(held, 1 + (c.repeating ? 3 : 0));

        QMenu menu;
        menu.addAction(QStringLiteral("Item"));
        QLineEdit other;
        if (c.otherWindow) {
            other.show();
            ASSERT_TRUE(runUntil([&] { return other.windowHandle() && other.windowHandle()->isExposed(); }));
            ASSERT_TRUE(activate(&other, [&] { return other.isActiveWindow(); }))
                << "the other window has the keyboard";
        } else {
            menu.popup(surface()->mapToGlobal(QPoint(20, 20)));
            ASSERT_TRUE(runUntil([&] { return menu.isVisible(); }));
        }
        // The key is let go now: its release goes to what has the keyboard, not to the Filmstrip.
        time += 500;
        if (c.otherWindow)
            other.close();
        else
            menu.close();
        ASSERT_TRUE(activate(m_window, [&] { return surface()->hasFocus(); })) << "the Filmstrip has the keyboard back";
        EXPECT_TRUE(settle());
        EXPECT_EQ(viewedRow(), held);

        // Both events of the tap reach the Filmstrip before a frame is drawn.
        time += 1000;
        key(Qt::Key_Right, true, c.tapMarked, time);
        time += c.tapMarked ? 1 : 80;
        key(Qt::Key_Right, false, false, time);
        time += 1000;
        EXPECT_TRUE(settle());
        EXPECT_EQ(viewedRow(), held + 1) << "the first tap after the focus came back";
    }
}

// Left pressed while Right is held: X11 stops repeating Right at that press, and Right's last repeat
// may reach the Filmstrip with it, before any frame. The selection moves back one at once, before
// Right is let go, in a strip (where Left and Right in one frame would cancel out) and in a grid (where
// they would add up to nothing).
TEST_F(FilmstripKeysTest, SecondArrowPressedWhileOneIsHeldStepsAtOnce)
{
    int64_t time = 1000;
    for (LayoutMode layout : {LAYOUTMODE_Horizontal, LAYOUTMODE_Grid}) {
        SCOPED_TRACE(int(layout));
        useLayout(layout);
        ASSERT_TRUE(click(0));
        key(Qt::Key_Right, true, false, time);
        time += 660;
        EXPECT_TRUE(settle());
        for (int i = 0; i < 3; ++i, time += 40) {
            key(Qt::Key_Right, false, true, time);
            key(Qt::Key_Right, true, true, time);
            EXPECT_TRUE(settle());
        }
        const int held = viewedRow();
        EXPECT_EQ(held, 1 + 3);
        // A last repeat of Right and, 2 ms later, Left's press, taken by one frame.
        key(Qt::Key_Right, false, true, time);
        key(Qt::Key_Right, true, true, time);
        key(Qt::Key_Left, true, false, time + 2);
        EXPECT_TRUE(settle());
        EXPECT_EQ(viewedRow(), held - 1) << "Left stepped while Right is still held";
        key(Qt::Key_Left, false, false, time + 80);
        key(Qt::Key_Right, false, false, time + 300);
        time += 1000;
        EXPECT_TRUE(settle());
        EXPECT_EQ(viewedRow(), held - 1);
    }
}

}  // namespace
