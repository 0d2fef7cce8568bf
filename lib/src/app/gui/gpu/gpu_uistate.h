// The per-frame input snapshot of a drawing surface. The surface records every Qt input event into it
// as the event arrives; beginFrame works out what changed since the previous frame (buttons and keys
// that went down or up, the mouse movement, the time step) and endFrame keeps the current values as
// the previous ones. Drawing windows read all their input from it inside draw, never from Qt events.
//
// Presses and releases are kept as events, not sampled: a quick click or key tap whose press and
// release both arrive between two frames would otherwise leave the held state unchanged and vanish.
// Each frame takes at most one change per button and key from its queue, so such a click goes down in
// one frame and up in the next; the surface draws again while changes wait (hasQueuedInput).
#pragma once

#include "app/gui/gpu/gpu_geometry.h"
#include "qx/core/geometry.h"

#include <Qt>
#include <cstdint>

class QWindow;
class QWidget;
class QMouseEvent;
class QWheelEvent;
class QKeyEvent;
class QEnterEvent;
class QPoint;

enum UIButton : uint8_t { UIButton_Left = 0, UIButton_Right = 1, UIButton_Middle = 2 };

enum UIKey : uint8_t {
    UIKey_Alt = 0,
    UIKey_Backspace,
    UIKey_Control,
    UIKey_Delete,
    UIKey_Down,
    UIKey_End,
    UIKey_Enter,
    UIKey_Escape,
    UIKey_Home,
    UIKey_Insert,
    UIKey_Left,
    UIKey_PageDown,
    UIKey_PageUp,
    UIKey_Right,
    UIKey_Shift,
    UIKey_Space,
    UIKey_Super,
    UIKey_Tab,
    UIKey_Up,
};

namespace qx {

class UIState {
public:
    static constexpr int numButtons = 3;
    static constexpr int numKeys = 19;
    // A press turns into a drag once the pointer is this far from the press in x or in y.
    static constexpr float dragThreshold = 3.0f;

    explicit UIState(QWidget* widget);
    explicit UIState(QWindow* window);

    void beginFrame();
    void endFrame();
    // True while recorded presses or releases wait for a later frame.
    bool hasQueuedInput() const;

    // Event recording, called by the surface's handlers.
    void recordMousePress(const QMouseEvent* event);
    void recordMouseRelease(const QMouseEvent* event);
    void recordMouseDoubleClick(const QMouseEvent* event);
    void recordMouseMove(const QMouseEvent* event);
    void recordWheel(const QWheelEvent* event);
    void recordKey(const QKeyEvent* event, bool down);
    void recordEnter(const QEnterEvent* event);
    void recordLeave();

    // The keyboard modifier query behind the four modifier keys; tests replace it (null restores
    // QGuiApplication::queryKeyboardModifiers).
    typedef Qt::KeyboardModifiers (*ModifierQuery)();
    static void setModifierQuery(ModifierQuery query);

    // The surface point (truncated to whole pixels) in global screen coordinates.
    QPoint mapToGlobal(vec2_t point) const;

    int64_t timestamp() const { return frame_ticks; }
    bool isDown(UIButton b) const { return button_down[b]; }
    bool wentDown(UIButton b) const { return button_down[b] && button_changed[b]; }
    bool wentUp(UIButton b) const { return button_changed[b] && !button_down[b]; }
    bool doubleClicked(UIButton b) const { return double_clicked[b]; }
    bool doubleClickedIn(UIButton b, const Rect2& r) const
    {
        return double_clicked[b] && r.contains(double_click_pos[b]);
    }
    vec2_t downPosition(UIButton b) const { return press_pos[b]; }
    vec2_t dragOffset(UIButton b) const { return vec2_t{mouse.x - press_pos[b].x, mouse.y - press_pos[b].y}; }
    bool isDraggingFrom(UIButton b, const Rect2& r) const
    {
        return button_down[b] && r.contains(press_pos[b]) && movedFromPress(b);
    }
    bool dragReleasedFrom(UIButton b, const Rect2& r) const
    {
        return wentUp(b) && r.contains(press_pos[b]) && movedFromPress(b);
    }
    bool isKeyDown(UIKey k) const { return key_down[k]; }
    bool keyWentDown(UIKey k) const { return key_down[k] && key_changed[k]; }
    bool keyWentUp(UIKey k) const { return key_changed[k] && !key_down[k]; }

    QWindow* m_window = nullptr;
    QWidget* m_widget = nullptr;
    float width = 0.0f;
    float height = 0.0f;
    float pixel_ratio = 1.0f;
    int64_t start_ticks = 0;
    int64_t frame_ticks = 0;
    float frame_delta = 0.0f;
    float elapsed = 0.0f;
    float pulse = 0.0f;
    vec2_t mouse{};
    vec2_t mouse_delta{};
    vec2_t mouse_prev{};
    float wheel = 0.0f;
    bool button_down[numButtons] = {};
    bool button_changed[numButtons] = {};
    bool button_prev[numButtons] = {};
    vec2_t press_pos[numButtons] = {};
    bool double_clicked[numButtons] = {};
    vec2_t double_click_pos[numButtons] = {};
    bool key_down[numKeys] = {};
    bool key_changed[numKeys] = {};
    bool key_prev[numKeys] = {};

private:
    // The down/up changes of one button or key recorded since the frame that last took one, oldest
    // first, with the pointer position of each. Bounded: a burst beyond it keeps only the newest state.
    struct Transitions {
        static constexpr int capacity = 8;
        int count = 0;
        bool down[capacity] = {};
        vec2_t pos[capacity] = {};
        bool last = false;  // the state after the newest recorded event
    };
    static void push(Transitions& queue, bool down, vec2_t pos);
    static bool pop(Transitions& queue, bool* down, vec2_t* pos);

    bool movedFromPress(UIButton b) const
    {
        vec2_t d = dragOffset(b);
        return (d.x >= dragThreshold || d.x <= -dragThreshold) || (d.y >= dragThreshold || d.y <= -dragThreshold);
    }
    void recordButtons(const QMouseEvent* event);

    Transitions m_buttonEvents[numButtons];
    Transitions m_keyEvents[numKeys];
};

}  // namespace qx
