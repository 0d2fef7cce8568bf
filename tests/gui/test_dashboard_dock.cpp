// The Dashboard docked in the main window, on a display with drawing (Xvfb with Mesa): while nobody
// can see it (a tab in front of it, its dock closed, its window minimised or covered whole by another)
// it keeps no tick and draws no frame, and once it is in sight again it animates and shows what
// changed meanwhile. In sight, a tick draws only when something on the surface moves.
#include "support/displaytest.h"
#include "support/liveviewframe.h"

#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_docklayer.h"
#include "app/gui/gui_mainwindow.h"
#include "app/gui/widget/widget_dashboard.h"
#include "grid/grid.h"
#include "grid/gridliveview.h"


#include <QCursor>
#include <QImage>

#include <QElapsedTimer>
#include <QScreen>
#include <QTabBar>
#include <QWindow>

#include <functional>
#include <memory>

namespace {

// Counts the frames the surface draws, and draws them as the Dashboard would.
class FrameCounter : public qx::NanoVGWidget::ContentProducer {
public:
    explicit FrameCounter(qx::DashboardWidget* dashboard) : m_dashboard(dashboard) {}
    void draw(gpu_t* gpu, gpuview_t* view, qx::UIState* ui) override
    {
        ++frames;
        m_dashboard->draw(gpu, view, ui);
    }
    int frames = 0;

private:
    qx::DashboardWidget* m_dashboard;
};

class DashboardDockTest : public qxtest::DisplayTest {
protected:
    void closeWindows() override
    {
        if (m_dashboard)
            m_dashboard->surface()->setContentProducer(m_dashboard);
    }

    void openWindow()
    {
        ASSERT_TRUE(m_app->createWindow());
        m_window = m_app->window();
        m_window->show();
        ASSERT_TRUE(waitFor([&] { return m_window->windowHandle() && m_window->windowHandle()->isExposed(); }));
        ASSERT_TRUE(drawing_supported()) << "the Dashboard needs OpenGL here";
        m_dock = m_window->dockManager()->findDockWidget("Dashboard");
        ASSERT_NE(m_dock, nullptr);
        m_dashboard = m_dock->findChild<qx::DashboardWidget*>();
        ASSERT_NE(m_dashboard, nullptr);
        m_counter = FrameCounter(m_dashboard);
        m_dashboard->surface()->setContentProducer(&m_counter);
        m_dock->bringToFront();
    }
    // One GUI tick and what it makes Qt do; the test drives the tick itself.
    void tick()
    {
        emit m_app->tick();
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    }
    // Ticks until the condition holds; the bound (a minute) only guards against a hang.
    bool waitFor(const std::function<bool()>& condition)
    {
        QElapsedTimer timer;
        timer.start();
        while (!condition()) {
            if (timer.elapsed() > 60000)
                return false;
            tick();
        }
        return true;
    }
    // Frames drawn over a number of ticks, once what the last step set off has settled.
    int framesOver(int ticks)
    {
        for (int i = 0; i < 5; ++i)
            tick();
        m_counter.frames = 0;
        for (int i = 0; i < ticks; ++i)
            tick();
        return m_counter.frames;
    }
    // Ticks go on drawing frame after frame. A pulse draws at its own rate, by the clock: a count of
    // frames over a number of ticks would say how quickly the test made its ticks.
    bool keepsDrawing()
    {
        m_counter.frames = 0;
        return waitFor([&] { return m_counter.frames >= 3; });
    }
    // The pointer crosses the surface and leaves the window, as a hand on the mouse moves it. A pointer
    // put outside in one jump is not seen by a surface it left while standing still over it (the
    // surface was hidden or covered under it): the surface would still see it where it stood.
    void pointerLeaves()
    {
        QWidget* surface = m_dashboard->surface();
        QCursor::setPos(surface->mapToGlobal(surface->rect().center()));
        ASSERT_TRUE(waitFor([&] { return surface->underMouse(); }));
        QCursor::setPos(m_window->screen()->geometry().topLeft());
        ASSERT_TRUE(waitFor([&] { return !surface->underMouse(); }));
        ASSERT_FALSE(m_window->frameGeometry().contains(QCursor::pos()));
    }
    // The tab group's bar, with the Dashboard's tab.
    QTabBar* tabBar(int* index)
    {
        for (QTabBar* bar : m_window->findChildren<QTabBar*>())
            for (int i = 0; i < bar->count(); ++i)
                if (bar->tabText(i) == "Dashboard") {
                    *index = i;
                    return bar;
                }
        return nullptr;
    }

    void animatesOnlyInSight();
    void changeBehindATabIsDrawnInFront();
    void idleTicksDrawNothing();
    void hoverEndsWhenTheSurfaceGoesFromUnderThePointer();

    qx::MainWindow* m_window = nullptr;
    qx::DockWidget* m_dock = nullptr;
    qx::DashboardWidget* m_dashboard = nullptr;
    FrameCounter m_counter{nullptr};
    std::unique_ptr<QWidget> m_cover;  // a window of another program, as the X server sees it
};

// One live-view frame of the camera, as its server or a node would deliver it.
void sendLiveviewFrame(int64_t cameraId, int hue)
{
    QImage picture(64, 48, QImage::Format_RGB32);
    picture.fill(QColor::fromHsv(hue % 360, 200, 200));
    EXPECT_TRUE(qxtest::send_liveview_frame(qx::AppContext().grid(), CameraId(cameraId), picture, 85, true));
}

// Each way out of sight, and back. A Lost camera's pulsing tile is what moves.
void DashboardDockTest::animatesOnlyInSight()
{
    sql("INSERT INTO camera_models (id, make, model) VALUES (1000, 'Maker', 'M1')");
    sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status) VALUES (2, 1000, 'S2', 'u2', 'Lost')");
    dispatch();
    const struct Case {
        const char* what;
        std::function<void()> hide, reveal;
    } cases[] = {
        {"another tab in front of it, chosen on the tab bar",
         [this] {
             int index = 0;
             QTabBar* bar = tabBar(&index);
             ASSERT_NE(bar, nullptr);
             bar->setCurrentIndex(index == 0 ? 1 : 0);
         },
         [this] {
             int index = 0;
             QTabBar* bar = tabBar(&index);
             ASSERT_NE(bar, nullptr);
             bar->setCurrentIndex(index);
         }},
        {"another window brought to the front from the View menu",
         [this] { m_window->dockManager()->findDockWidget("Photos")->bringToFront(); },
         [this] { m_dock->bringToFront(); }},
        {"its window minimised", [this] { m_window->showMinimized(); },
         [this] { m_window->showNormal(); }},
        {"another window over the whole screen",
         [this] {
             m_cover = std::make_unique<QWidget>(
                 nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::X11BypassWindowManagerHint);
             m_cover->setGeometry(m_window->screen()->geometry());
             m_cover->show();
         },
         [this] { m_cover.reset(); }},
        {"its dock closed", [this] { m_dock->toggleView(false); },
         [this] {
             m_dock->toggleView(true);
             m_dock->bringToFront();
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(waitFor([&] { return m_dashboard->isTickConnected() && m_counter.frames > 0; }));
        EXPECT_TRUE(keepsDrawing());

        c.hide();
        if (HasFatalFailure())
            return;
        EXPECT_TRUE(waitFor([&] { return !m_dashboard->isTickConnected(); }));
        EXPECT_EQ(framesOver(30), 0);

        c.reveal();
        if (HasFatalFailure())
            return;
        EXPECT_TRUE(waitFor([&] { return m_dashboard->isTickConnected(); }));
        EXPECT_TRUE(keepsDrawing());
    }
}

// Without animation the Dashboard draws only when what it shows changes. A change while a tab covers
// it is drawn when it comes to the front, and not before: the picture there is never an old one.
void DashboardDockTest::changeBehindATabIsDrawnInFront()
{
    options().dashboard.highlightWarnings = false;
    options().dashboard.showLiveview = false;
    qx::DockWidget* photos = m_window->dockManager()->findDockWidget("Photos");
    photos->bringToFront();
    EXPECT_EQ(framesOver(5), 0);

    sql("INSERT INTO cameras (id, camera_model_id, serial_number, uuid, status) VALUES (1, 1000, 'S1', 'u1', 'Ready')");
    dispatch();
    EXPECT_EQ(framesOver(10), 0);
    EXPECT_EQ(m_dashboard->model().rowCount(), 2);  // with the Lost camera of the part before

    m_dock->bringToFront();
    EXPECT_TRUE(waitFor([&] { return m_counter.frames > 0; }));
    EXPECT_FALSE(m_dashboard->isTickConnected());
    // One change, one picture of it: nothing goes on drawing.
    EXPECT_EQ(framesOver(10), 0);
}

// With highlights and live view on and the Dashboard in front, ticks draw while a warning pulses on a
// tile, a live view brings new frames or a review counts down, and nothing at all once all is still;
// a change of a tile draws it once.
void DashboardDockTest::idleTicksDrawNothing()
{
    options().dashboard.highlightWarnings = true;
    options().dashboard.showLiveview = true;
    options().dashboard.showInfo = true;
    options().dashboard.photoReviewTime = 1;
    m_dock->bringToFront();
    pointerLeaves();  // no tile under the pointer
    if (HasFatalFailure())
        return;
    options().batchNum = 1;
    sql("UPDATE cameras SET status = 'Ready', batch_num = 1");
    sql("INSERT INTO camera_metadata (camera_id, name) VALUES (1, 'Front'), (2, 'Back')");  // info boxes
    dispatch();
    ASSERT_TRUE(waitFor([&] { return m_dashboard->isTickConnected(); }));
    EXPECT_EQ(framesOver(30), 0) << "every camera ready, no live view";

    auto change = [&](const char* text) {
        sql(text);
        dispatch();
    };
    const struct Case {
        const char* what;
        const char* change;
        bool moves;  // ticks go on drawing after the change
    } cases[] = {
        {"a camera lost: its tile pulses", "UPDATE cameras SET status = 'Lost' WHERE id = 1", true},
        {"found again", "UPDATE cameras SET status = 'Ready' WHERE id = 1", false},
        {"a batch that differs: its warning pulses", "UPDATE cameras SET batch_num = 7 WHERE id = 1", true},
        {"the batch mended", "UPDATE cameras SET batch_num = 1 WHERE id = 1", false},
        {"a camera's battery drained", "UPDATE cameras SET battery_level = 40 WHERE id = 1", false},
        {"a camera renamed", "UPDATE camera_metadata SET name = 'Left' WHERE camera_id = 1", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_counter.frames = 0;
        change(c.change);
        for (int i = 0; i < 5; ++i)
            tick();
        EXPECT_GT(m_counter.frames, 0) << "the change is drawn";
        if (c.moves) {
            EXPECT_TRUE(keepsDrawing());
        } else
            EXPECT_EQ(framesOver(30), 0);
    }

    // Live view: a tick draws a new frame and only that. The info box is off, so the live-view badge,
    // whose light pulses, shows on hover only.
    options().dashboard.showInfo = false;
    change("UPDATE cameras SET liveview_is_enabled = 1, liveview_num_frames = 5 WHERE id = 1");
    sendLiveviewFrame(1, 10);
    ASSERT_TRUE(waitFor([&] { return m_counter.frames > 0; }));
    EXPECT_EQ(framesOver(30), 0) << "live view without a new frame";
    for (int hue = 20; hue < 80; hue += 20) {
        m_counter.frames = 0;
        sendLiveviewFrame(1, hue);
        for (int i = 0; i < 3; ++i)
            tick();
        EXPECT_EQ(m_counter.frames, 1) << "one new live-view frame";
    }
    // A photo under review holds live view back; its end is drawn without any other change.
    m_dashboard->setPhotoSavedTime(CameraId(1), time_ticks());
    m_counter.frames = 0;
    m_dashboard->surface()->requestUpdate();
    tick();
    ASSERT_GT(m_counter.frames, 0);
    m_counter.frames = 0;
    EXPECT_TRUE(waitFor([&] { return m_counter.frames > 0; })) << "the review ends";
}

// A pointer standing on a tile when the surface goes from under it (covered by another window, its
// window no longer active) and then moving away elsewhere leaves no tile hovered: nothing of the surface
// is under the pointer in the next frame.
void DashboardDockTest::hoverEndsWhenTheSurfaceGoesFromUnderThePointer()
{
    qx::NanoVGWidget* surface = m_dashboard->surface();
    auto cover = [this](bool active) {
        m_cover = std::make_unique<QWidget>(
            nullptr, Qt::Window | Qt::FramelessWindowHint | (active ? Qt::Widget : Qt::X11BypassWindowManagerHint));
        m_cover->setGeometry(active ? QRect(m_window->screen()->geometry().topLeft(), QSize(50, 50))
                                    : m_window->screen()->geometry());
        m_cover->show();
        if (active)
            m_cover->activateWindow();
    };
    const struct Case {
        const char* what;
        std::function<void()> away, back;
        std::function<bool()> gone;  // the surface heard of it
    } cases[] = {
        {"another window over the whole screen", [&] { cover(false); }, [this] { m_cover.reset(); },
         [&] { return !surface->underMouse(); }},
        {"another window made active", [&] { cover(true); }, [this] { m_cover.reset(); },
         [this] { return !m_window->isActiveWindow(); }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        m_dock->bringToFront();
        m_window->activateWindow();
        const QPoint centre = surface->mapToGlobal(surface->rect().center());
        QCursor::setPos(centre);
        ASSERT_TRUE(waitFor([&] {
            const vec2_t mouse = surface->uiState()->mouse;
            return m_window->isActiveWindow() && surface->underMouse() &&
                   surface->rect().contains(QPoint(int(mouse.x), int(mouse.y)));
        }));
        c.away();
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(waitFor(c.gone));
        // The hand moves on while the surface is away, then the surface comes back without the pointer.
        const QPoint elsewhere = m_window->screen()->geometry().topLeft();
        QCursor::setPos(elsewhere);
        ASSERT_TRUE(waitFor([&] { return QCursor::pos() == elsewhere; }));  // the server moved it
        c.back();
        // A frame that takes a queued press or release (a focus loss lets go of what was held) shows the
        // pointer where that happened: the frame after the queue is what the pointer is over now.
        ASSERT_TRUE(waitFor([&] { return surface->isInSight() && !surface->uiState()->hasQueuedInput(); }));
        m_counter.frames = 0;
        surface->update();
        ASSERT_TRUE(waitFor([&] { return m_counter.frames > 0 && !surface->uiState()->hasQueuedInput(); }));
        const vec2_t mouse = surface->uiState()->mouse;
        EXPECT_FALSE(surface->rect().contains(QPoint(int(mouse.x), int(mouse.y))))
            << "the pointer still stands at " << mouse.x << ", " << mouse.y;
    }
}

// The drawing layer's context lives once a process: the parts share one window.
TEST_F(DashboardDockTest, OutOfSightItKeepsNoTickAndDrawsNothingAndInSightItShowsWhatIsNew)
{
    options().dashboard.highlightWarnings = true;  // the pulsing warnings animate the tiles
    openWindow();
    if (HasFatalFailure())
        return;
    animatesOnlyInSight();
    if (HasFatalFailure())
        return;
    changeBehindATabIsDrawnInFront();
    if (HasFatalFailure())
        return;
    idleTicksDrawNothing();
    if (HasFatalFailure())
        return;
    hoverEndsWhenTheSurfaceGoesFromUnderThePointer();
}

}  // namespace
