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
        button_changed[b] = button_down[b] != button_prev[b];
        if (button_changed[b] && button_down[b]) press_pos[b] = mouse;
    }
    for (int k = 0; k < numKeys; ++k) key_changed[k] = key_down[k] != key_prev[k];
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
    button_down[UIButton_Left] = held.testFlag(Qt::LeftButton);
    button_down[UIButton_Right] = held.testFlag(Qt::RightButton);
    button_down[UIButton_Middle] = held.testFlag(Qt::MiddleButton);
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
    if (k >= 0) key_down[k] = down;
    Qt::KeyboardModifiers mods = query_modifiers();
    key_down[UIKey_Alt] = mods.testFlag(Qt::AltModifier);
    key_down[UIKey_Control] = mods.testFlag(Qt::ControlModifier);
    key_down[UIKey_Shift] = mods.testFlag(Qt::ShiftModifier);
    key_down[UIKey_Super] = mods.testFlag(Qt::MetaModifier);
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
