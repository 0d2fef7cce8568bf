// The per-frame input state of the drawing surfaces, fed with synthetic Qt events offscreen.
#include "app/gui/gpu/gpu_uistate.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

namespace {

Qt::KeyboardModifiers g_mods = Qt::NoModifier;
Qt::KeyboardModifiers fake_modifiers() { return g_mods; }

class UIStateTest : public testing::Test {
protected:
    static void SetUpTestSuite()
    {
        setenv("QT_QPA_PLATFORM", "offscreen", 1);
        static int argc = 1;
        static char arg0[] = "test";
        static char* argv[] = {arg0, nullptr};
        s_app = new QApplication(argc, argv);
    }
    static void TearDownTestSuite()
    {
        delete s_app;
        s_app = nullptr;
    }
    void SetUp() override
    {
        g_mods = Qt::NoModifier;
        qx::UIState::setModifierQuery(&fake_modifiers);
        m_widget.resize(300, 200);
    }
    void TearDown() override { qx::UIState::setModifierQuery(nullptr); }

    void press(float x, float y, Qt::MouseButton b, Qt::MouseButtons held,
               Qt::KeyboardModifiers mods = Qt::NoModifier)
    {
        close();
        QMouseEvent e(QEvent::MouseButtonPress, QPointF(x, y), QPointF(x, y), b, held, mods);
        m_ui.recordMousePress(&e);
    }
    void doubleClick(float x, float y, Qt::MouseButton b)
    {
        close();
        QMouseEvent e(QEvent::MouseButtonDblClick, QPointF(x, y), QPointF(x, y), b, b, Qt::NoModifier);
        m_ui.recordMouseDoubleClick(&e);
    }
    void release(float x, float y, Qt::MouseButton b)
    {
        close();
        QMouseEvent e(QEvent::MouseButtonRelease, QPointF(x, y), QPointF(x, y), b, Qt::NoButton, Qt::NoModifier);
        m_ui.recordMouseRelease(&e);
    }
    void move(float x, float y, Qt::MouseButtons held)
    {
        close();
        QMouseEvent e(QEvent::MouseMove, QPointF(x, y), QPointF(x, y), Qt::NoButton, held, Qt::NoModifier);
        m_ui.recordMouseMove(&e);
    }
    void key(int code, bool down, bool autoRepeat = false)
    {
        close();
        QKeyEvent e(down ? QEvent::KeyPress : QEvent::KeyRelease, code, g_mods, QString(), autoRepeat);
        m_ui.recordKey(&e, down);
    }
    // Frames until the queue is empty (bounded), counting those in which the key went down.
    int stepsOf(UIKey k)
    {
        int steps = 0;
        for (int i = 0; i < 1000; ++i) {
            frame();
            steps += m_ui.keyWentDown(k) ? 1 : 0;
            if (!m_ui.hasQueuedInput())
                break;
        }
        EXPECT_FALSE(m_ui.hasQueuedInput());
        return steps;
    }
    // A surface ends its frame before the next events arrive and begins the next frame after them.
    void frame()
    {
        close();
        m_ui.beginFrame();
        m_open = true;
    }
    void close()
    {
        if (m_open) m_ui.endFrame();
        m_open = false;
    }
    bool m_open = false;

    static QApplication* s_app;
    QWidget m_widget;
    qx::UIState m_ui{&m_widget};
};

QApplication* UIStateTest::s_app = nullptr;

TEST_F(UIStateTest, FirstFrameHasNoDeltasAndSamplesTheSurface)
{
    frame();
    EXPECT_EQ(m_ui.frame_delta, 0.0f);
    EXPECT_EQ(m_ui.elapsed, 0.0f);
    EXPECT_EQ(m_ui.width, 300.0f);
    EXPECT_EQ(m_ui.height, 200.0f);
    EXPECT_NE(m_ui.timestamp(), 0);
    frame();
    EXPECT_GE(m_ui.frame_delta, 0.0f);
    EXPECT_GE(m_ui.elapsed, m_ui.frame_delta);
}

TEST_F(UIStateTest, DragStartsAtThreePixelsAndReleasesOnce)
{
    const Rect2 inside(0, 0, 100, 100), elsewhere(200, 0, 300, 100);
    frame();
    move(10, 10, Qt::NoButton);
    press(10, 10, Qt::LeftButton, Qt::LeftButton);
    frame();
    EXPECT_TRUE(m_ui.wentDown(UIButton_Left));
    EXPECT_EQ(m_ui.downPosition(UIButton_Left).x, 10.0f);

    struct Step {
        float x, y;
        bool dragging;
    } steps[] = {{12, 10, false}, {10, 12, false}, {13, 10, true}, {10, 7, true}, {11.9f, 11.9f, false}};
    for (const Step& s : steps) {
        move(s.x, s.y, Qt::LeftButton);
        frame();
        EXPECT_FALSE(m_ui.wentDown(UIButton_Left));
        EXPECT_EQ(m_ui.isDraggingFrom(UIButton_Left, inside), s.dragging) << s.x << "," << s.y;
        EXPECT_FALSE(m_ui.isDraggingFrom(UIButton_Left, elsewhere));
    }
    move(14, 10, Qt::LeftButton);
    frame();
    EXPECT_EQ(m_ui.mouse_delta.x, 3.0f);  // from the previous frame's 11 (positions are whole pixels)
    release(14, 10, Qt::LeftButton);
    frame();
    EXPECT_TRUE(m_ui.wentUp(UIButton_Left));
    EXPECT_TRUE(m_ui.dragReleasedFrom(UIButton_Left, inside));
    EXPECT_FALSE(m_ui.dragReleasedFrom(UIButton_Left, elsewhere));
    frame();
    EXPECT_FALSE(m_ui.wentUp(UIButton_Left));
    EXPECT_FALSE(m_ui.dragReleasedFrom(UIButton_Left, inside));
}

TEST_F(UIStateTest, PressAndReleaseBetweenFramesStillClick)
{
    frame();
    move(5, 5, Qt::NoButton);
    press(5, 5, Qt::RightButton, Qt::RightButton);
    move(30, 40, Qt::RightButton);
    release(30, 40, Qt::RightButton);
    EXPECT_TRUE(m_ui.hasQueuedInput());
    frame();
    EXPECT_TRUE(m_ui.wentDown(UIButton_Right));
    EXPECT_EQ(m_ui.downPosition(UIButton_Right).x, 5.0f);  // where it was pressed, not where the pointer is
    EXPECT_TRUE(m_ui.hasQueuedInput());
    frame();
    EXPECT_TRUE(m_ui.wentUp(UIButton_Right));
    EXPECT_FALSE(m_ui.hasQueuedInput());
    frame();
    EXPECT_FALSE(m_ui.wentUp(UIButton_Right));
    EXPECT_FALSE(m_ui.isDown(UIButton_Right));

    // Two taps of a key before one frame: each goes down once, one per frame.
    key(Qt::Key_Right, true);
    key(Qt::Key_Right, false);
    key(Qt::Key_Right, true);
    key(Qt::Key_Right, false);
    int taps = 0;
    for (int i = 0; i < 6; ++i) {
        frame();
        taps += m_ui.keyWentDown(UIKey_Right) ? 1 : 0;
    }
    EXPECT_EQ(taps, 2);
    EXPECT_FALSE(m_ui.isKeyDown(UIKey_Right));
    EXPECT_FALSE(m_ui.hasQueuedInput());

    // A burst longer than the queue never leaves the key stuck down.
    for (int i = 0; i < 601; ++i)
        key(Qt::Key_Left, i % 2 == 0);
    key(Qt::Key_Left, false);
    stepsOf(UIKey_Left);
    EXPECT_FALSE(m_ui.isKeyDown(UIKey_Left));
}

// The pointer moves on before the frame runs: the frame that takes the press sees the press's place
// (and the modifiers held then), the one after it the pointer's place again.
TEST_F(UIStateTest, QueuedPressAndReleaseKeepTheirPlace)
{
    const Rect2 thumb(0, 0, 50, 50);
    frame();
    press(10, 10, Qt::LeftButton, Qt::LeftButton, Qt::ShiftModifier);
    move(200, 150, Qt::LeftButton);
    release(210, 160, Qt::LeftButton);
    move(290, 190, Qt::NoButton);
    const struct Step {
        bool down, up;
        float x, y;
        bool shift;
    } steps[] = {{true, false, 10, 10, true}, {false, true, 210, 160, false}, {false, false, 290, 190, false}};
    for (const Step& s : steps) {
        SCOPED_TRACE(testing::Message() << s.x << "," << s.y);
        frame();
        EXPECT_EQ(m_ui.wentDown(UIButton_Left), s.down);
        EXPECT_EQ(m_ui.wentUp(UIButton_Left), s.up);
        EXPECT_EQ(m_ui.mouse.x, s.x);
        EXPECT_EQ(m_ui.mouse.y, s.y);
        EXPECT_EQ(m_ui.isKeyDown(UIKey_Shift), s.shift);
        if (s.down)
            EXPECT_TRUE(thumb.contains(m_ui.mouse) && thumb.contains(m_ui.downPosition(UIButton_Left)));
    }
    EXPECT_EQ(m_ui.mouse_delta.x, 80.0f);  // from the release's place

    // Clicks at two places never share a frame: each is tested where it was made.
    press(10, 10, Qt::LeftButton, Qt::LeftButton);
    press(20, 20, Qt::RightButton, Qt::LeftButton | Qt::RightButton);
    frame();
    EXPECT_TRUE(m_ui.wentDown(UIButton_Left));
    EXPECT_FALSE(m_ui.isDown(UIButton_Right));
    frame();
    EXPECT_TRUE(m_ui.wentDown(UIButton_Right));
    EXPECT_EQ(m_ui.downPosition(UIButton_Right).x, 20.0f);
}

TEST_F(UIStateTest, EveryQueuedTapCountsOncePerFrame)
{
    const struct Case {
        const char* what;
        int taps;
    } cases[] = {{"one", 1}, {"five", 5}, {"a long burst", 40}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        frame();
        for (int i = 0; i < c.taps; ++i) {
            key(Qt::Key_Right, true);
            key(Qt::Key_Right, false);
        }
        EXPECT_EQ(stepsOf(UIKey_Right), c.taps);
        EXPECT_FALSE(m_ui.isKeyDown(UIKey_Right));

        int clicks = 0;
        for (int i = 0; i < c.taps; ++i) {
            press(float(i), 5, Qt::LeftButton, Qt::LeftButton);
            release(float(i), 5, Qt::LeftButton);
        }
        for (int i = 0; i < 4 * c.taps && (i == 0 || m_ui.hasQueuedInput()); ++i) {
            frame();
            if (m_ui.wentDown(UIButton_Left)) {
                EXPECT_EQ(m_ui.mouse.x, float(clicks));
                ++clicks;
            }
        }
        EXPECT_EQ(clicks, c.taps);
    }
}

// Qt reports a double click as press, release, double click, release: the flag belongs to the second
// press and comes in the frame that takes it.
TEST_F(UIStateTest, DoubleClickComesWithItsOwnPress)
{
    frame();
    press(7, 8, Qt::LeftButton, Qt::LeftButton);
    release(7, 8, Qt::LeftButton);
    doubleClick(7, 8, Qt::LeftButton);
    release(7, 8, Qt::LeftButton);
    const struct Step {
        bool down, doubleClicked;
    } steps[] = {{true, false}, {false, false}, {true, true}, {false, false}};
    for (const Step& s : steps) {
        frame();
        EXPECT_EQ(m_ui.wentDown(UIButton_Left), s.down);
        EXPECT_EQ(m_ui.doubleClicked(UIButton_Left), s.doubleClicked);
        EXPECT_EQ(m_ui.doubleClickedIn(UIButton_Left, Rect2(0, 0, 10, 10)), s.doubleClicked);
        EXPECT_FALSE(m_ui.doubleClickedIn(UIButton_Left, Rect2(8, 0, 10, 10)));
    }
    EXPECT_FALSE(m_ui.hasQueuedInput());
}

// A held key repeats as release and press pairs marked auto-repeated, and X11 marks a burst of taps
// within one millisecond the same way. Every press counts once, also the repeats still waiting in the
// queue when the key is let go: dropping them lost most taps of a burst.
TEST_F(UIStateTest, EveryRepeatCountsOnce)
{
    const struct Case {
        const char* what;
        int delivered;  // repeat pairs given a frame each while the key was held
        int waiting;    // repeat pairs still queued at the release
    } cases[] = {
        {"all waiting (a burst of taps)", 0, 4},
        {"some stepped already", 2, 4},
        {"none waiting", 3, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        frame();
        key(Qt::Key_Down, true);
        int steps = 0;
        frame();
        steps += m_ui.keyWentDown(UIKey_Down) ? 1 : 0;
        for (int i = 0; i < c.delivered; ++i) {
            key(Qt::Key_Down, false, true);
            key(Qt::Key_Down, true, true);
            frame();
            steps += m_ui.keyWentDown(UIKey_Down) ? 1 : 0;
            frame();
            steps += m_ui.keyWentDown(UIKey_Down) ? 1 : 0;
        }
        for (int i = 0; i < c.waiting; ++i) {
            key(Qt::Key_Down, false, true);
            key(Qt::Key_Down, true, true);
        }
        key(Qt::Key_Down, false);
        steps += stepsOf(UIKey_Down);
        EXPECT_EQ(steps, 1 + c.delivered + c.waiting);
        EXPECT_FALSE(m_ui.isKeyDown(UIKey_Down));
    }
}

TEST_F(UIStateTest, WheelSteps)
{
    struct Case {
        QPoint pixels, angle;
        float steps;
    } cases[] = {
        {{0, 0}, {0, 240}, 2},    // two notches
        {{0, 0}, {0, -120}, -1},  // down is negative
        {{0, 7}, {0, 240}, 7},    // a touchpad's pixel delta wins
        {{0, 0}, {0, 60}, 1},     // 7.5 degrees rounds to 8, half a notch rounds away from zero
        {{0, 0}, {0, 40}, 0},
    };
    frame();
    for (const Case& c : cases) {
        QWheelEvent e(QPointF(20, 30), QPointF(20, 30), c.pixels, c.angle, Qt::NoButton, Qt::NoModifier,
                      Qt::NoScrollPhase, false);
        close();
        m_ui.recordWheel(&e);
        frame();
        EXPECT_EQ(m_ui.wheel, c.steps) << c.angle.y() << " / " << c.pixels.y();
        EXPECT_EQ(m_ui.mouse.x, 20.0f);
        frame();
        EXPECT_EQ(m_ui.wheel, 0.0f);
    }
}

TEST_F(UIStateTest, KeyTable)
{
    frame();
    g_mods = Qt::ShiftModifier;
    key(Qt::Key_Tab, true);
    frame();
    EXPECT_TRUE(m_ui.keyWentDown(UIKey_Tab));
    EXPECT_TRUE(m_ui.isKeyDown(UIKey_Shift));
    EXPECT_FALSE(m_ui.isKeyDown(UIKey_Control));

    g_mods = Qt::NoModifier;  // Shift let go, but no key event has said so yet
    frame();
    EXPECT_TRUE(m_ui.isKeyDown(UIKey_Shift));
    EXPECT_FALSE(m_ui.keyWentDown(UIKey_Tab));
    key(Qt::Key_Tab, false);
    frame();
    EXPECT_TRUE(m_ui.keyWentUp(UIKey_Tab));
    EXPECT_TRUE(m_ui.keyWentUp(UIKey_Shift));

    key(Qt::Key_Enter, true);  // the keypad key is not in the table
    frame();
    EXPECT_FALSE(m_ui.isKeyDown(UIKey_Enter));
    key(Qt::Key_Return, true);
    g_mods = Qt::ControlModifier | Qt::AltModifier | Qt::MetaModifier;
    key(Qt::Key_F5, true);  // unknown codes still refresh the modifiers
    frame();
    EXPECT_TRUE(m_ui.keyWentDown(UIKey_Enter));
    EXPECT_TRUE(m_ui.isKeyDown(UIKey_Control));
    EXPECT_TRUE(m_ui.isKeyDown(UIKey_Alt));
    EXPECT_TRUE(m_ui.isKeyDown(UIKey_Super));
}

}  // namespace
