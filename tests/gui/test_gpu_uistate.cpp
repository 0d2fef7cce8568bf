// The per-frame input state of the drawing surfaces, fed with synthetic Qt events offscreen.
#include "app/gui/gpu/gpu_uistate.h"

#include <QApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <vector>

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
    // `timestamp` is the window system's time of the event in milliseconds.
    void key(int code, bool down, bool autoRepeat = false, uint64_t timestamp = 0)
    {
        close();
        QKeyEvent e(down ? QEvent::KeyPress : QEvent::KeyRelease, code, g_mods, QString(), autoRepeat);
        e.setTimestamp(timestamp);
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

// X11 as the application sees it, played against frames at a fixed rate on a simulated clock (times in
// milliseconds of the X server's clock, which the events carry).
//
// The server sends a held key as its press, then after the repeat delay a release and a press at the
// same time for every repeat, then the release. Qt marks a release auto-repeated when the next key event
// is a press of the same key at most 10 ms later; that press carries the release's time. So taps sent
// within a few milliseconds (a key sender) come marked exactly like a held key. Qt can only mark a pair
// whose press has reached it when it reads the release: on a busy machine the press comes later and
// neither is marked. A press is marked while the mark of the key's last release holds: until the next
// release Qt reads, or a press of another key. So when the keyboard goes to another program while a key
// repeats, its release goes there, and the first press of the key Qt reads after the keyboard comes back
// is marked too.
constexpr int k_focusOut = -1;  // the event's `code` when the keyboard goes to another program

struct ServerEvent {
    int t;
    int code;  // a key, 0 for a click of the left button at (5, 5), or k_focusOut
    bool down;
    bool autoRepeat = false;
    int arrives = -1;  // when the application gets it (-1: at `t`)
    bool elsewhere = false;  // sent to the program that has the keyboard, never seen here
};

void held_key(std::vector<ServerEvent>& out, int code, int from, int held, int delay, int interval)
{
    out.push_back({from, code, true});
    for (int t = from + delay; t < from + held; t += interval) {
        out.push_back({t, code, false});
        out.push_back({t, code, true});
    }
    out.push_back({from + held, code, false});
}

// Taps `spacing` apart, each held for half of it.
void taps(std::vector<ServerEvent>& out, int code, int from, int count, int spacing)
{
    for (int i = 0; i < count; ++i) {
        out.push_back({from + i * spacing, code, true});
        out.push_back({from + i * spacing + spacing / 2, code, false});
    }
}

void click(std::vector<ServerEvent>& out, int at)
{
    out.push_back({at, 0, true});
    out.push_back({at, 0, false});
}

// The events in the order and with the marks the application receives them. Every `unmarked`-th pair
// (0: none) comes unmarked, its press 20 ms late; what the server sent after it comes no sooner.
std::vector<ServerEvent> as_qt_receives(std::vector<ServerEvent> events, int unmarked)
{
    std::stable_sort(events.begin(), events.end(), [](const ServerEvent& a, const ServerEvent& b) { return a.t < b.t; });
    events.erase(std::remove_if(events.begin(), events.end(), [](const ServerEvent& e) { return e.elsewhere; }),
                 events.end());
    auto isKey = [](const ServerEvent& e) { return e.code > 0; };
    int pairs = 0;
    int markedCode = 0;  // the key whose last release Qt marked, while the mark holds
    for (size_t i = 0; i < events.size(); ++i) {
        ServerEvent& e = events[i];
        if (e.arrives < 0)
            e.arrives = e.t;
        if (!isKey(e))
            continue;
        if (e.down) {
            if (markedCode != e.code)
                markedCode = 0;
            e.autoRepeat = markedCode != 0;
            continue;
        }
        markedCode = 0;
        size_t next = i + 1;
        while (next < events.size() && !isKey(events[next]))
            ++next;
        if (next < events.size() && events[next].code == e.code && events[next].down && events[next].t - e.t <= 10) {
            if (unmarked > 0 && pairs++ % unmarked == 0) {
                events[next].arrives = events[next].t + 20;
            } else {
                e.autoRepeat = true;
                markedCode = e.code;
                events[next].t = e.t;
            }
        }
    }
    for (size_t i = 1; i < events.size(); ++i)
        events[i].arrives = std::max(events[i].arrives, events[i - 1].arrives);
    return events;
}

// What one frame saw.
struct FrameSeen {
    int t;
    bool right, down, click;  // Right or Down went down, the left button went down
    bool rightHeld;
    bool left;  // Left went down
};

class UIStatePlaybackTest : public UIStateTest {
protected:
    // Plays the events against frames `1000 / fps` ms apart from time 0 until every event is taken and
    // nothing waits (bounded), each frame taking the events that arrived up to its own time.
    std::vector<FrameSeen> play(const std::vector<ServerEvent>& sent, int fps, int unmarked = 0)
    {
        const std::vector<ServerEvent> events = as_qt_receives(sent, unmarked);
        std::vector<FrameSeen> seen;
        size_t next = 0;
        for (int n = 0; n < 100000; ++n) {
            const int t = int(int64_t(n) * 1000 / fps);
            for (; next < events.size() && events[next].arrives <= t; ++next) {
                const ServerEvent& e = events[next];
                if (e.code == k_focusOut) {
                    close();
                    m_ui.recordFocusLoss();
                } else if (e.code == 0) {
                    if (e.down)
                        press(5, 5, Qt::LeftButton, Qt::LeftButton);
                    else
                        release(5, 5, Qt::LeftButton);
                } else {
                    key(e.code, e.down, e.autoRepeat, uint64_t(e.t));
                }
            }
            frame();
            seen.push_back({t, m_ui.keyWentDown(UIKey_Right), m_ui.keyWentDown(UIKey_Down),
                            m_ui.wentDown(UIButton_Left), m_ui.isKeyDown(UIKey_Right),
                            m_ui.keyWentDown(UIKey_Left)});
            if (next == events.size() && !m_ui.hasQueuedInput())
                break;
        }
        EXPECT_FALSE(m_ui.hasQueuedInput());
        return seen;
    }
};

// Held as X11 sends it, at frame rates from keeping up with the repeats to a third of a second a frame,
// with Qt's marks or without some. While held the selection moves at the repeat rate, or once a frame
// when frames are slower; it stops in the frame that takes the release, with at most the press itself
// still to come.
TEST_F(UIStatePlaybackTest, HeldKeyStopsAtItsRelease)
{
    const struct Case {
        int delay, interval;  // the key repeat: ms to the first repeat, ms between repeats
        int fps;
        int held;      // ms
        int unmarked;  // every n-th pair comes unmarked (0: none)
    } cases[] = {
        {660, 40, 30, 1000, 0}, {660, 40, 30, 3000, 0}, {660, 40, 30, 5000, 0},
        {660, 40, 10, 1000, 0}, {660, 40, 10, 3000, 0}, {660, 40, 10, 5000, 0},
        {660, 40, 3, 1000, 0},  {660, 40, 3, 3000, 0},  {660, 40, 3, 5000, 0},
        {500, 30, 10, 5000, 0}, {500, 30, 3, 5000, 0},
        {660, 40, 30, 3000, 1}, {660, 40, 10, 3000, 3}, {660, 40, 3, 5000, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.delay << " ms / every " << c.interval << " ms, " << c.fps
                                        << " fps, held " << c.held << " ms, unmarked " << c.unmarked);
        std::vector<ServerEvent> sent;
        held_key(sent, Qt::Key_Right, 0, c.held, c.delay, c.interval);
        const int repeats = c.held > c.delay ? (c.held - c.delay - 1) / c.interval + 1 : 0;
        int whileHeld = 0, after = 0, framesRepeating = 0;
        bool stopped = false;
        for (const FrameSeen& f : play(sent, c.fps, c.unmarked)) {
            if (f.t < c.held) {
                whileHeld += f.right;
                framesRepeating += f.t >= c.delay;
            } else {
                after += f.right;
                if (!stopped) {
                    EXPECT_FALSE(f.rightHeld) << "the frame that takes the release at " << f.t << " ms";
                }
                stopped = true;
            }
        }
        EXPECT_LE(after, 1);
        EXPECT_LE(whileHeld + after, 1 + repeats);
        // Every repeat moves while the frames keep up; slower frames move once each. A frame that takes
        // the release of an unmarked pair before its press sees the key up: that repeat costs two frames.
        EXPECT_GE(whileHeld, std::min(repeats, framesRepeating) / (c.unmarked > 0 ? 2 : 1));
        EXPECT_FALSE(m_ui.isKeyDown(UIKey_Right));
    }
}

// Each tap is its own press and release. Taps a person makes come 30 ms apart or more; a key sender's
// come within a few milliseconds and X11 marks them like a held key's repeats. Every one moves once, at
// any frame rate.
TEST_F(UIStatePlaybackTest, EveryTapCountsAtAnyFrameRate)
{
    const struct Case {
        const char* what;
        int spacing;   // ms between taps
        int unmarked;  // every n-th pair comes unmarked (0: none)
    } cases[] = {
        {"a burst within one millisecond", 0, 0},
        {"a burst within one millisecond, unmarked", 0, 1},
        {"a key sender's taps 20 ms apart", 20, 0},
        {"a key sender's taps 20 ms apart, some unmarked", 20, 2},
        {"30 ms apart", 30, 0},
        {"200 ms apart", 200, 0},
    };
    const int rates[] = {3, 10, 30};
    for (const Case& c : cases)
        for (int fps : rates) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << fps << " fps");
            std::vector<ServerEvent> sent;
            taps(sent, Qt::Key_Right, 0, 5, c.spacing);
            int steps = 0;
            for (const FrameSeen& f : play(sent, fps, c.unmarked))
                steps += f.right;
            EXPECT_EQ(steps, 5);
            EXPECT_FALSE(m_ui.isKeyDown(UIKey_Right));
        }
}

// Whatever comes while a key is held, or right after its release, lands in the first frame after it:
// the repeats that frames could not keep up with are no backlog in front of it.
TEST_F(UIStatePlaybackTest, InputAfterAHeldKeyIsNotHeldUp)
{
    const struct Case {
        const char* what;
        int at;         // ms; the key is held from 0 to 3000
        bool isClick;   // else a tap of Down
    } cases[] = {
        {"a click 10 ms after the release", 3010, true},
        {"a click while held", 2000, true},
        {"Down tapped while held", 2000, false},
    };
    const int rates[] = {3, 10, 30};
    for (const Case& c : cases)
        for (int fps : rates) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << fps << " fps");
            std::vector<ServerEvent> sent;
            held_key(sent, Qt::Key_Right, 0, 3000, 660, 40);
            if (c.isClick)
                click(sent, c.at);
            else
                taps(sent, Qt::Key_Down, c.at, 1, 200);
            int landed = -1;
            for (const FrameSeen& f : play(sent, fps))
                if (landed < 0 && (c.isClick ? f.click : f.down))
                    landed = f.t;
            ASSERT_GE(landed, c.at);
            EXPECT_LT(landed, c.at + 1000 / fps + 1) << "landed at " << landed << " ms";
        }
}

// Left pressed while Right is held, as X11 sends it: the server stops repeating Right at Left's press
// (it repeats only the last key pressed). Left steps in the first frame after its press, alone: a
// repeat of Right waiting for that frame would step the other way with it and cancel it out, or step
// after it. Right stops where Left was pressed.
TEST_F(UIStatePlaybackTest, SecondKeyPressedWhileOneIsHeldStepsAtOnce)
{
    const int at = 1990;  // ms, between two of Right's repeats (660 ms, then every 40 ms)
    const int rates[] = {3, 10, 30};
    for (int unmarked : {0, 1})
        for (int fps : rates) {
            SCOPED_TRACE(testing::Message() << fps << " fps, unmarked " << unmarked);
            std::vector<ServerEvent> sent;
            held_key(sent, Qt::Key_Right, 0, 3000, 660, 40);
            // The server repeats Right no more once Left is down.
            sent.erase(std::remove_if(sent.begin(), sent.end(),
                                      [&](const ServerEvent& e) { return e.t > at && e.t < 3000; }),
                       sent.end());
            taps(sent, Qt::Key_Left, at, 1, 60);
            int landed = -1, rightAfter = 0;
            for (const FrameSeen& f : play(sent, fps, unmarked)) {
                if (f.left) {
                    EXPECT_EQ(landed, -1) << "Left steps once";
                    EXPECT_FALSE(f.right) << "Right went down with Left at " << f.t << " ms";
                    landed = f.t;
                } else if (landed >= 0) {
                    rightAfter += f.right;
                }
            }
            ASSERT_GE(landed, at);
            EXPECT_LT(landed, at + 20 + 1000 / fps + 1) << "landed at " << landed << " ms";
            EXPECT_EQ(rightAfter, 0);
        }
}

// Right held until it repeats while the keyboard goes to another program, which gets its last repeats
// and its release; 500 ms later the keyboard is back and the key comes again. Qt marks the first press
// it reads of it auto-repeated. A tap steps once however short, taps each count, and a key held from
// there steps while held and stops at its release, at any frame rate.
TEST_F(UIStatePlaybackTest, FirstPressAfterTheKeyboardComesBackCounts)
{
    const struct Case {
        const char* what;
        int count;    // taps, or 0: held
        int spacing;  // ms between taps
        int held;     // ms, when held
    } cases[] = {
        {"a tap of 80 ms", 1, 160, 0},
        {"a tap within one millisecond, as a clicker sends it", 1, 0, 0},
        {"five taps 30 ms apart", 5, 30, 0},
        {"five taps 200 ms apart", 5, 200, 0},
        {"a burst of five within one millisecond", 5, 0, 0},
        {"held 1 s", 0, 0, 1000},
        {"held 3 s", 0, 0, 3000},
    };
    const int back = 3000;  // ms, the first press after the keyboard came back
    const int rates[] = {3, 10, 30};
    for (const Case& c : cases)
        for (int fps : rates) {
            SCOPED_TRACE(testing::Message() << c.what << ", " << fps << " fps");
            std::vector<ServerEvent> sent;
            held_key(sent, Qt::Key_Right, 0, 2500, 660, 40);
            sent.push_back({2000, k_focusOut, false});
            for (ServerEvent& e : sent)
                e.elsewhere = e.t > 2000;
            if (c.count > 0)
                taps(sent, Qt::Key_Right, back, c.count, c.spacing);
            else
                held_key(sent, Qt::Key_Right, back, c.held, 660, 40);
            const std::vector<ServerEvent> received = as_qt_receives(sent, 0);
            const auto first = std::find_if(received.begin(), received.end(),
                                            [&](const ServerEvent& e) { return e.t >= back; });
            ASSERT_TRUE(first != received.end() && first->down && first->autoRepeat)
                << "the first press after the keyboard came back comes marked";

            const int repeats = c.held > 660 ? (c.held - 660 - 1) / 40 + 1 : 0;
            int steps = 0, whileHeld = 0, after = 0, framesRepeating = 0;
            for (const FrameSeen& f : play(sent, fps)) {
                if (f.t < back)
                    continue;
                steps += f.right;
                if (f.t < back + c.held) {
                    whileHeld += f.right;
                    framesRepeating += f.t >= back + 660;
                } else {
                    after += f.right;
                }
            }
            if (c.count > 0) {
                EXPECT_EQ(steps, c.count);
            } else {
                EXPECT_GE(whileHeld, 1) << "the press steps at once";
                EXPECT_GE(whileHeld, std::min(repeats, framesRepeating)) << "the key repeats while held";
                EXPECT_LE(after, 1);
                EXPECT_LE(steps, 1 + repeats);
            }
            EXPECT_FALSE(m_ui.isKeyDown(UIKey_Right));
        }
}

// The focus goes elsewhere (a popup, another window) while keys and a button are held: their releases
// never come here. Nothing stays down, a waiting repeat does not step, a drag cut short does not end
// as a drop, a press made before the focus went still counts once, and the next press of each counts.
TEST_F(UIStateTest, FocusLossLetsGoOfWhatIsHeld)
{
    const Rect2 area(0, 0, 100, 100);
    const struct Case {
        const char* what;
        bool repeating;    // Right held long enough to repeat, a repeat waiting for a frame
        bool unmarked;     // that repeat came as an unmarked pair, its press queued behind a taken release
        bool pressQueued;  // Down pressed just before the focus went, taken by no frame yet
    } cases[] = {
        {"held", false, false, false},
        {"held and repeating", true, false, false},
        {"held, an unmarked repeat queued", true, true, false},
        {"held, another key's press queued", false, false, true},
    };
    uint64_t time = 1000;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        time += 10000;
        frame();
        g_mods = Qt::ShiftModifier;
        key(Qt::Key_Right, true, false, time);
        move(10, 10, Qt::NoButton);
        press(10, 10, Qt::LeftButton, Qt::LeftButton, Qt::ShiftModifier);
        frame();
        ASSERT_TRUE(m_ui.keyWentDown(UIKey_Right));
        ASSERT_TRUE(m_ui.isKeyDown(UIKey_Shift));
        move(40, 10, Qt::LeftButton);
        frame();
        ASSERT_TRUE(m_ui.isDraggingFrom(UIButton_Left, area));
        if (c.repeating) {
            key(Qt::Key_Right, false, !c.unmarked, time + 660);
            if (c.unmarked)
                frame();
            key(Qt::Key_Right, true, !c.unmarked, time + 660 + (c.unmarked ? 5 : 0));
        }
        if (c.pressQueued)
            key(Qt::Key_Down, true, false, time + 700);
        g_mods = Qt::NoModifier;

        close();
        m_ui.recordFocusLoss();
        int rightSteps = 0, downSteps = 0, released = 0;
        for (int i = 0; i < 100 && (i == 0 || m_ui.hasQueuedInput()); ++i) {
            frame();
            rightSteps += m_ui.keyWentDown(UIKey_Right);
            downSteps += m_ui.keyWentDown(UIKey_Down);
            released += m_ui.wentUp(UIButton_Left) || m_ui.dragReleasedFrom(UIButton_Left, area);
        }
        EXPECT_FALSE(m_ui.hasQueuedInput());
        EXPECT_EQ(rightSteps, 0) << "a repeat waiting when the focus went";
        EXPECT_EQ(downSteps, c.pressQueued ? 1 : 0);
        EXPECT_EQ(released, 0) << "the drag ends without a drop";
        for (UIKey k : {UIKey_Right, UIKey_Down, UIKey_Shift})
            EXPECT_FALSE(m_ui.isKeyDown(k)) << int(k);
        EXPECT_FALSE(m_ui.isDown(UIButton_Left));

        // Back in focus, the next press of each counts.
        key(Qt::Key_Right, true, false, time + 5000);
        key(Qt::Key_Right, false, false, time + 5080);
        EXPECT_EQ(stepsOf(UIKey_Right), 1);
        if (c.pressQueued) {
            key(Qt::Key_Down, true, false, time + 5200);
            key(Qt::Key_Down, false, false, time + 5280);
            EXPECT_EQ(stepsOf(UIKey_Down), 1);
        }
        press(20, 20, Qt::LeftButton, Qt::LeftButton);
        frame();
        EXPECT_TRUE(m_ui.wentDown(UIButton_Left));
        release(20, 20, Qt::LeftButton);
        frame();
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
