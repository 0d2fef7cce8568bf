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

    void press(float x, float y, Qt::MouseButton b, Qt::MouseButtons held)
    {
        close();
        QMouseEvent e(QEvent::MouseButtonPress, QPointF(x, y), QPointF(x, y), b, held, Qt::NoModifier);
        m_ui.recordMousePress(&e);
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
    void key(int code, bool down)
    {
        close();
        QKeyEvent e(down ? QEvent::KeyPress : QEvent::KeyRelease, code, g_mods);
        m_ui.recordKey(&e, down);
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
    for (int i = 0; i < 40; ++i)
        key(Qt::Key_Left, i % 2 == 0);
    for (int i = 0; i < 20; ++i)
        frame();
    EXPECT_FALSE(m_ui.isKeyDown(UIKey_Left));
    EXPECT_FALSE(m_ui.hasQueuedInput());

    QMouseEvent dbl(QEvent::MouseButtonDblClick, QPointF(7, 8), QPointF(7, 8), Qt::MiddleButton, Qt::MiddleButton,
                    Qt::NoModifier);
    close();
    m_ui.recordMouseDoubleClick(&dbl);
    frame();
    EXPECT_TRUE(m_ui.doubleClickedIn(UIButton_Middle, Rect2(0, 0, 10, 10)));
    EXPECT_FALSE(m_ui.doubleClickedIn(UIButton_Middle, Rect2(8, 0, 10, 10)));
    frame();
    EXPECT_FALSE(m_ui.doubleClicked(UIButton_Middle));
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
