#include "app/gui/gpu/gpu_uistate.h"

#include "app/appcontext.h"
#include "app/logic.h"
#include "qx/core/log.h"
#include "qx/core/time.h"

#include <QCursor>
#include <QEnterEvent>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QWheelEvent>
#include <QWidget>
#include <QWindow>

#include <algorithm>
#include <cmath>
#include <iterator>

namespace {

qx::UIState::ModifierQuery g_modifier_query = nullptr;

Qt::KeyboardModifiers query_modifiers()
{
    return g_modifier_query ? g_modifier_query() : QGuiApplication::queryKeyboardModifiers();
}

// The key table's entry for a Qt key code; -1 for codes outside it (the keypad Enter among them).
int key_index(int key)
{
    switch (key) {
    case Qt::Key_Backspace: return UIKey_Backspace;
    case Qt::Key_Delete: return UIKey_Delete;
    case Qt::Key_Down: return UIKey_Down;
    case Qt::Key_End: return UIKey_End;
    case Qt::Key_Return: return UIKey_Enter;
    case Qt::Key_Escape: return UIKey_Escape;
    case Qt::Key_Home: return UIKey_Home;
    case Qt::Key_Insert: return UIKey_Insert;
    case Qt::Key_Left: return UIKey_Left;
    case Qt::Key_PageDown: return UIKey_PageDown;
    case Qt::Key_PageUp: return UIKey_PageUp;
    case Qt::Key_Right: return UIKey_Right;
    case Qt::Key_Space: return UIKey_Space;
    case Qt::Key_Tab: return UIKey_Tab;
    case Qt::Key_Up: return UIKey_Up;
    default: return -1;
    }
}

int button_index(Qt::MouseButton button)
{
    switch (button) {
    case Qt::LeftButton: return UIButton_Left;
    case Qt::RightButton: return UIButton_Right;
    case Qt::MiddleButton: return UIButton_Middle;
    default: return -1;
    }
}

vec2_t point_of(const QPointF& p)
{
    // Event positions count in whole pixels.
    return vec2_t{float(int(p.x())), float(int(p.y()))};
}

// The application's pulse while the controller runs; 0 without one (a surface in a bare test).
float ui_pulse()
{
    return gblCtx ? qx::AppContext().logic().pulse() : 0.0f;
}

}  // namespace

namespace qx {

UIState::UIState(QWidget* widget) : m_widget(widget), pixel_ratio(float(widget->devicePixelRatioF()))
{
    std::fill(std::begin(m_unseen), std::end(m_unseen), true);
}

UIState::UIState(QWindow* window) : m_window(window), pixel_ratio(float(window->devicePixelRatio()))
{
    std::fill(std::begin(m_unseen), std::end(m_unseen), true);
}

void UIState::setModifierQuery(ModifierQuery query) { g_modifier_query = query; }

void UIState::beginFrame()
{
    int64_t now = time_ticks();
    if (start_ticks == 0) start_ticks = frame_ticks = now;
    qx_ASSERT(m_window != nullptr || m_widget != nullptr);
    if (m_window) {
        pixel_ratio = float(m_window->devicePixelRatio());
        width = float(m_window->width());
        height = float(m_window->height());
    }
    if (m_widget) {
        pixel_ratio = float(m_widget->devicePixelRatioF());
        width = float(m_widget->width());
        height = float(m_widget->height());
    }
    frame_delta = time_from_ticks_f(now - frame_ticks, TIMEUNIT_Seconds);
    elapsed = time_from_ticks_f(now - start_ticks, TIMEUNIT_Seconds);
    pulse = ui_pulse();
    frame_ticks = now;
    bool repeated[numKeys] = {};
    takeQueuedChanges(repeated);
    mouse_delta = vec2_t{mouse.x - mouse_prev.x, mouse.y - mouse_prev.y};
    for (int b = 0; b < numButtons; ++b) {
        button_changed[b] = button_down[b] != button_prev[b];
        if (button_changed[b] && button_down[b]) press_pos[b] = mouse;
    }
    // A repeat reads as the key going down again; it was never seen up.
    for (int k = 0; k < numKeys; ++k) key_changed[k] = key_down[k] != key_prev[k] || repeated[k];
}

void UIState::takeQueuedChanges(bool repeated[numKeys])
{
    bool taken[numTargets] = {};
    bool atButton = false;
    vec2_t buttonPos{};
    int n = 0;
    // Strictly in order: a change that has to wait holds back every later one, so a Shift pressed
    // before a click is never seen after it.
    for (; n < m_queued; ++n) {
        const InputChange& c = m_queue[n];
        if (taken[c.target]) break;
        if (c.target < numButtons) {
            if (atButton && (c.pos.x != buttonPos.x || c.pos.y != buttonPos.y)) break;
            atButton = true;
            buttonPos = c.pos;
            button_down[c.target] = c.down;
            if (c.down && c.doubleClick) {
                double_clicked[c.target] = true;
                double_click_pos[c.target] = c.pos;
            }
        } else {
            key_down[c.target - numButtons] = c.down;
        }
        if (c.letGo) {
            // Seen as never down rather than as going up.
            if (c.target < numButtons)
                button_prev[c.target] = false;
            else
                key_prev[c.target - numButtons] = false;
        }
        taken[c.target] = true;
    }
    for (int i = n; i < m_queued; ++i) m_queue[i - n] = m_queue[i];
    m_queued -= n;
    mouse = atButton ? buttonPos : m_pointer;
    // However many repeats came since the last frame, the key steps once; a press taken in this frame
    // steps for them.
    for (int k = 0; k < numKeys; ++k) {
        repeated[k] = m_repeatWaiting[k] && key_down[k] && !taken[numButtons + k];
        m_repeatWaiting[k] = false;
    }
}

bool UIState::hasQueuedInput() const
{
    if (m_queued > 0) return true;
    for (bool waiting : m_repeatWaiting)
        if (waiting) return true;
    return false;
}

bool UIState::pendingState(int target) const
{
    for (int i = m_queued - 1; i >= 0; --i)
        if (m_queue[i].target == target) return m_queue[i].down;
    return target < numButtons ? button_down[target] : key_down[target - numButtons];
}

void UIState::push(int target, bool down, vec2_t pos, bool doubleClick)
{
    if (pendingState(target) == down) {
        // A double click whose press is no change (its button already held): the flag still counts,
        // on the press waiting for the button when there is one.
        if (!doubleClick || !down) return;
        for (int i = m_queued - 1; i >= 0; --i)
            if (m_queue[i].target == target) {
                m_queue[i].doubleClick = true;
                return;
            }
        double_clicked[target] = true;
        double_click_pos[target] = pos;
        return;
    }
    if (m_queued == queueCapacity) {
        for (int i = 1; i < m_queued; ++i) m_queue[i - 1] = m_queue[i];
        m_queued--;
    }
    InputChange& c = m_queue[m_queued++];
    c.target = uint8_t(target);
    c.down = down;
    c.doubleClick = doubleClick;
    c.repeat = false;
    c.letGo = false;
    c.pos = pos;
}

void UIState::pushModifiers(Qt::KeyboardModifiers mods, vec2_t pos)
{
    push(numButtons + UIKey_Alt, mods.testFlag(Qt::AltModifier), pos);
    push(numButtons + UIKey_Control, mods.testFlag(Qt::ControlModifier), pos);
    push(numButtons + UIKey_Shift, mods.testFlag(Qt::ShiftModifier), pos);
    push(numButtons + UIKey_Super, mods.testFlag(Qt::MetaModifier), pos);
}

void UIState::endFrame()
{
    wheel = 0.0f;
    for (int b = 0; b < numButtons; ++b) {
        double_clicked[b] = false;
        button_prev[b] = button_down[b];
    }
    mouse_prev = mouse;
    for (int k = 0; k < numKeys; ++k) key_prev[k] = key_down[k];
}

void UIState::recordButtons(const QMouseEvent* event, int doubleClickButton)
{
    m_pointer = point_of(event->position());
    pushModifiers(event->modifiers(), m_pointer);
    Qt::MouseButtons held = event->buttons();
    const Qt::MouseButton flags[numButtons] = {Qt::LeftButton, Qt::RightButton, Qt::MiddleButton};
    for (int b = 0; b < numButtons; ++b) push(b, held.testFlag(flags[b]), m_pointer, b == doubleClickButton);
}

void UIState::recordMousePress(const QMouseEvent* event) { recordButtons(event, -1); }

void UIState::recordMouseRelease(const QMouseEvent* event) { recordButtons(event, -1); }

void UIState::recordMouseDoubleClick(const QMouseEvent* event)
{
    recordButtons(event, button_index(event->button()));
}

void UIState::recordMouseMove(const QMouseEvent* event) { m_pointer = point_of(event->position()); }

void UIState::recordWheel(const QWheelEvent* event)
{
    m_pointer = point_of(event->position());
    int pixels = event->pixelDelta().y();
    float steps;
    if (pixels != 0) {
        steps = float(pixels);
    } else {
        // Whole notches of 15 degrees; the angle delta counts eighths of a degree.
        double degrees = std::round(event->angleDelta().y() * 0.125);
        steps = float(std::round(degrees / 15.0));
    }
    wheel += steps;
}

void UIState::recordKey(const QKeyEvent* event, bool down)
{
    int k = key_index(event->key());
    if (k >= 0) recordTableKey(k, down, event->isAutoRepeat(), event->timestamp());
    pushModifiers(query_modifiers(), m_pointer);
}

UIState::RepeatKind UIState::repeatKind(int k, uint64_t pairTime)
{
    if (m_repeatKind[k] == Repeat_Unknown) {
        // Repeats of a press this surface never saw (the key was held when it got the focus) lie far
        // from the last press it saw, and times that run backwards (a wrapped clock) read as held too:
        // a held key's stop is the safe side.
        const bool burst = pairTime >= m_pressTime[k] && pairTime - m_pressTime[k] < burstWindowMs;
        m_repeatKind[k] = burst ? Repeat_Burst : Repeat_Held;
    }
    return m_repeatKind[k];
}

bool UIState::dropLastQueued(int target, bool down)
{
    for (int i = m_queued - 1; i >= 0; --i) {
        if (m_queue[i].target != target) continue;
        if (m_queue[i].down != down || (down && !m_queue[i].repeat)) return false;
        for (int j = i + 1; j < m_queued; ++j) m_queue[j - 1] = m_queue[j];
        m_queued--;
        return true;
    }
    return false;
}

void UIState::recordTableKey(int k, bool down, bool autoRepeat, uint64_t time)
{
    const int target = numButtons + k;
    // A marked press with no pair's release before it carries the mark of a repeat whose end this
    // surface never saw (see the header): it is a press.
    if (down && autoRepeat && m_unseen[k]) autoRepeat = false;
    m_unseen[k] = false;
    if (!down) {
        if (autoRepeat) {
            // The release of a pair: a held key stays down, a burst's tap goes up.
            if (repeatKind(k, time) == Repeat_Burst) push(target, false, m_pointer);
            return;
        }
        // The release stops a held key: a repeat no frame has taken yet would step after it. If the
        // press of a pair follows, it undoes this.
        m_repeatWaiting[k] = false;
        m_released[k] = true;
        m_releaseTime[k] = time;
        dropLastQueued(target, true);
        push(target, false, m_pointer);
        return;
    }
    const bool unmarkedPair =
        !autoRepeat && m_released[k] && time >= m_releaseTime[k] && time - m_releaseTime[k] <= pairGapMs;
    m_released[k] = false;
    if (!autoRepeat && !unmarkedPair) {
        stopOtherRepeats(k);
        m_pressTime[k] = time;
        m_repeatKind[k] = Repeat_Unknown;
        push(target, true, m_pointer);
        return;
    }
    if (repeatKind(k, autoRepeat ? time : m_releaseTime[k]) == Repeat_Burst) {
        push(target, true, m_pointer);
        return;
    }
    // A held key's repeat. The release of an unmarked pair never happened; once a frame has taken it,
    // the press steps again (unless the key's release comes before a frame does).
    if (unmarkedPair) dropLastQueued(target, false);
    if (pendingState(target)) {
        m_repeatWaiting[k] = true;
    } else {
        push(target, true, m_pointer);
        m_queue[m_queued - 1].repeat = true;
    }
}

void UIState::stopOtherRepeats(int k)
{
    for (int other = 0; other < numKeys; ++other) {
        if (other == k) continue;
        // A repeat still waiting, taken in the press's frame, would step the other way with it (Left
        // and Right cancel out) or step after it.
        m_repeatWaiting[other] = false;
        dropLastQueued(numButtons + other, true);
    }
}

void UIState::recordFocusLoss()
{
    for (int k = 0; k < numKeys; ++k) {
        m_repeatWaiting[k] = false;
        m_repeatKind[k] = Repeat_Unknown;
        m_released[k] = false;
        m_unseen[k] = true;
        dropLastQueued(numButtons + k, true);
    }
    // Presses still queued count, taps before the focus went elsewhere among them; what is held after
    // them is let go.
    for (int target = 0; target < numTargets; ++target) {
        if (!pendingState(target)) continue;
        push(target, false, m_pointer);
        m_queue[m_queued - 1].letGo = true;
    }
}

void UIState::recordEnter(const QEnterEvent* event)
{
    QPointF p = event->position();
    // Qt makes up an Enter when a widget is shown under where it last saw the pointer; a pointer that
    // has left the window since (no event told Qt) is not over the surface.
    QPoint cursor = QCursor::pos();
    cursor = m_window ? m_window->mapFromGlobal(cursor) : m_widget ? m_widget->mapFromGlobal(cursor) : p.toPoint();
    const QSize size = m_window ? m_window->size() : m_widget ? m_widget->size() : QSize();
    if (!QRect(QPoint(0, 0), size).contains(cursor))
        p = QPointF(-100000, -100000);
    m_pointer = vec2_t{float(std::round(p.x())), float(std::round(p.y()))};
}

void UIState::recordLeave()
{
    QPoint p = QCursor::pos();
    if (m_window)
        p = m_window->mapFromGlobal(p);
    else if (m_widget)
        p = m_widget->mapFromGlobal(p);
    // A surface hidden or covered under a still pointer is left without the pointer crossing its edge:
    // the pointer is then still over it, and whatever it stood on would stay hovered. Only a drag keeps
    // it where it is (a jump would move what is dragged); the release ends the drag where it was.
    bool held = false;
    for (int b = 0; b < numButtons; ++b)
        held = held || pendingState(b);
    const QSize size = m_window ? m_window->size() : m_widget ? m_widget->size() : QSize();
    if (!held && QRect(QPoint(0, 0), size).contains(p))
        p = QPoint(-100000, -100000);
    m_pointer = vec2_t{float(p.x()), float(p.y())};
}

QPoint UIState::mapToGlobal(vec2_t point) const
{
    QPoint p(int(point.x), int(point.y));
    if (m_window) return m_window->mapToGlobal(p);
    if (m_widget) return m_widget->mapToGlobal(p);
    qx_ASSERT(false);
    return p;
}

}  // namespace qx
