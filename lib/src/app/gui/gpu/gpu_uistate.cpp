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

#include <cmath>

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

UIState::UIState(QWidget* widget) : m_widget(widget), pixel_ratio(float(widget->devicePixelRatioF())) {}

UIState::UIState(QWindow* window) : m_window(window), pixel_ratio(float(window->devicePixelRatio())) {}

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
    mouse_delta = vec2_t{mouse.x - mouse_prev.x, mouse.y - mouse_prev.y};
    for (int b = 0; b < numButtons; ++b) {
        bool down = button_down[b];
        vec2_t at = mouse;
        pop(m_buttonEvents[b], &down, &at);
        button_down[b] = down;
        button_changed[b] = down != button_prev[b];
        if (button_changed[b] && down) press_pos[b] = at;
    }
    for (int k = 0; k < numKeys; ++k) {
        vec2_t at;
        pop(m_keyEvents[k], &key_down[k], &at);
        key_changed[k] = key_down[k] != key_prev[k];
    }
}

bool UIState::hasQueuedInput() const
{
    for (const Transitions& t : m_buttonEvents)
        if (t.count > 0) return true;
    for (const Transitions& t : m_keyEvents)
        if (t.count > 0) return true;
    return false;
}

void UIState::push(Transitions& queue, bool down, vec2_t pos)
{
    if (down == queue.last) return;  // a repeated state is no change
    queue.last = down;
    if (queue.count == Transitions::capacity) {
        // Full: the newest state replaces the newest queued one; two changes cancel out.
        queue.count--;
        if (queue.count > 0 && queue.down[queue.count - 1] == down) return;
    }
    queue.down[queue.count] = down;
    queue.pos[queue.count] = pos;
    queue.count++;
}

bool UIState::pop(Transitions& queue, bool* down, vec2_t* pos)
{
    if (queue.count == 0) return false;
    *down = queue.down[0];
    *pos = queue.pos[0];
    for (int i = 1; i < queue.count; ++i) {
        queue.down[i - 1] = queue.down[i];
        queue.pos[i - 1] = queue.pos[i];
    }
    queue.count--;
    return true;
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

void UIState::recordButtons(const QMouseEvent* event)
{
    mouse = point_of(event->position());
    Qt::MouseButtons held = event->buttons();
    push(m_buttonEvents[UIButton_Left], held.testFlag(Qt::LeftButton), mouse);
    push(m_buttonEvents[UIButton_Right], held.testFlag(Qt::RightButton), mouse);
    push(m_buttonEvents[UIButton_Middle], held.testFlag(Qt::MiddleButton), mouse);
}

void UIState::recordMousePress(const QMouseEvent* event) { recordButtons(event); }

void UIState::recordMouseRelease(const QMouseEvent* event) { recordButtons(event); }

void UIState::recordMouseDoubleClick(const QMouseEvent* event)
{
    recordButtons(event);
    int b = button_index(event->button());
    if (b < 0) return;
    double_clicked[b] = true;
    double_click_pos[b] = mouse;
}

void UIState::recordMouseMove(const QMouseEvent* event) { mouse = point_of(event->position()); }

void UIState::recordWheel(const QWheelEvent* event)
{
    mouse = point_of(event->position());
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
    if (k >= 0) push(m_keyEvents[k], down, mouse);
    Qt::KeyboardModifiers mods = query_modifiers();
    push(m_keyEvents[UIKey_Alt], mods.testFlag(Qt::AltModifier), mouse);
    push(m_keyEvents[UIKey_Control], mods.testFlag(Qt::ControlModifier), mouse);
    push(m_keyEvents[UIKey_Shift], mods.testFlag(Qt::ShiftModifier), mouse);
    push(m_keyEvents[UIKey_Super], mods.testFlag(Qt::MetaModifier), mouse);
}

void UIState::recordEnter(const QEnterEvent* event)
{
    QPointF p = event->position();
    mouse = vec2_t{float(std::round(p.x())), float(std::round(p.y()))};
}

void UIState::recordLeave()
{
    QPoint p = QCursor::pos();
    if (m_window)
        p = m_window->mapFromGlobal(p);
    else if (m_widget)
        p = m_widget->mapFromGlobal(p);
    mouse = vec2_t{float(p.x()), float(p.y())};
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
