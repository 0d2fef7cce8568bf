// The per-frame input snapshot of a drawing surface. The surface records every Qt input event into it
// as the event arrives; beginFrame works out what changed since the previous frame (buttons and keys
// that went down or up, the mouse movement, the time step) and endFrame keeps the current values as
// the previous ones. Drawing windows read all their input from it inside draw, never from Qt events.
//
// Presses and releases are kept as events, not sampled: a quick click or key tap whose press and
// release both arrive between two frames would otherwise leave the held state unchanged and vanish.
// The changes wait in one queue in the order they happened and each frame takes them from its front:
// at most one change per button and key, and only button changes made at one pointer position, so a
// click goes down in one frame and up in the next, five quick taps step five times, and the surface
// draws again while changes wait (hasQueuedInput). A held key's repeat waits beside the queue (below).
//
// A frame that takes a button change sees the pointer where that change happened (`mouse`), with the
// modifiers held then, not where the pointer has moved since: every hit test of that frame (a
// thumbnail, a star, a tile) has to agree with the place the user clicked. A double click comes with
// the press it belongs to.
//
// A held key and quick taps both arrive as key presses, and X11 sends them alike: a held key repeats as
// pairs of a release and a press at one time, and taps that follow each other within 10 ms (a key
// sender) come as such pairs too. Qt marks a pair auto-repeated when its press is already at hand as it
// reads the release; under load the press is still on its way and both come unmarked, so a press within
// 10 ms of the key's release (no finger is that quick) is taken as a pair's whether marked or not.
// What tells a held key from a burst is the time of the first pair after the press: a held key's comes
// after the repeat delay (hundreds of milliseconds), a burst's within a few. A burst's taps are queued
// like any others, every one counts. A held key's repeats are not queued: a frame that finds one or
// more waiting steps the key once without it going up (`keyWentDown` with the key held throughout), so
// the selection runs at the repeat rate while frames keep up and once a frame when they do not, and
// the release drops a repeat still waiting. (When a frame took an unmarked pair's release before its
// press came, the press waits in the queue instead, and the key's release takes it back.) Queued
// repeats would run on for seconds after the release when frames are slow, and hold up every click and
// key behind them.
//
// A key pressed while another is held steps alone and at once. The window system stops repeating the
// held key at that press (it repeats only the last key pressed), and so does this state: a repeat of
// the held key still waiting would go down with the press in one frame, and Left with Right cancel
// out.
//
// The focus going elsewhere lets go of every key and button held: their releases go to the window
// that has the focus now, and without them the next press here would be no change and lost. A button
// let go so is not released: a drag that a popup or another window cut short ends without acting
// where it was dropped.
//
// The first press of a key after the focus comes back can come marked auto-repeated: Qt keeps the mark
// of the last pair it read (a held key's repeat) until that key's next release, and the release that
// ended the key went to another program, which Qt never sees. Such a press is no repeat: a repeat's
// press follows its pair's release, and a key held while the surface gets the keyboard comes as pairs
// too, so a marked press that is the first event of its key since the focus came (or since the surface
// was made) is taken as a press. A tap then steps once, and a key held from there repeats and stops at
// its release as any other.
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
    // True while recorded presses, releases or a held key's repeat wait for a later frame.
    bool hasQueuedInput() const;

    // Event recording, called by the surface's handlers.
    void recordMousePress(const QMouseEvent* event);
    void recordMouseRelease(const QMouseEvent* event);
    void recordMouseDoubleClick(const QMouseEvent* event);
    void recordMouseMove(const QMouseEvent* event);
    void recordWheel(const QWheelEvent* event);
    void recordKey(const QKeyEvent* event, bool down);
    void recordEnter(const QEnterEvent* event);
    // The pointer left the surface, or the surface went from under it (hidden, covered, its window no
    // longer active): it is over nothing of the surface then, unless a button is held.
    void recordLeave();
    // The surface lost the keyboard (another widget or window has it, or a popup).
    void recordFocusLoss();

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
    // One recorded change: `target` is a button, or numButtons plus a key. `pos` is the pointer at the
    // change; `doubleClick` marks the press of a double click, `repeat` a held key's repeat, `letGo` a
    // release by the loss of the focus, which no frame sees as one.
    struct InputChange {
        uint8_t target = 0;
        bool down = false;
        bool doubleClick = false;
        bool repeat = false;
        bool letGo = false;
        vec2_t pos{};
    };
    // Bounded: a burst beyond it loses its oldest changes. Each change carries the state it leads to,
    // so the newest state still holds once the rest has been delivered.
    static constexpr int queueCapacity = 256;
    static constexpr int numTargets = numButtons + numKeys;
    // A first pair sooner than this after its press (in the event's milliseconds) belongs to a burst of
    // taps: a sender's taps follow each other within 10 ms, even a short key-repeat delay is some
    // hundreds.
    static constexpr uint64_t burstWindowMs = 100;
    // A press at most this long after the key's release makes a pair with it, as Qt pairs them.
    static constexpr uint64_t pairGapMs = 10;
    // How a key's auto-repeated events are taken since its last press.
    enum RepeatKind : uint8_t { Repeat_Unknown, Repeat_Burst, Repeat_Held };

    bool pendingState(int target) const;
    void push(int target, bool down, vec2_t pos, bool doubleClick = false);
    void pushModifiers(Qt::KeyboardModifiers mods, vec2_t pos);
    void recordTableKey(int k, bool down, bool autoRepeat, uint64_t time);
    RepeatKind repeatKind(int k, uint64_t pairTime);
    // Takes back the target's last queued change when it goes `down` (and, going down, is a repeat).
    bool dropLastQueued(int target, bool down);
    void takeQueuedChanges(bool repeated[numKeys]);
    // Ends the repeating of every key but `k`, as its press does.
    void stopOtherRepeats(int k);

    bool movedFromPress(UIButton b) const
    {
        vec2_t d = dragOffset(b);
        return (d.x >= dragThreshold || d.x <= -dragThreshold) || (d.y >= dragThreshold || d.y <= -dragThreshold);
    }
    void recordButtons(const QMouseEvent* event, int doubleClickButton);

    vec2_t m_pointer{};  // where the pointer is now; `mouse` differs while a frame takes a queued click
    InputChange m_queue[queueCapacity];
    int m_queued = 0;
    bool m_repeatWaiting[numKeys] = {};     // a held key repeated since the last frame
    RepeatKind m_repeatKind[numKeys] = {};  // decided by the first repeat after a press
    uint64_t m_pressTime[numKeys] = {};     // the event time of the key's last press
    bool m_released[numKeys] = {};          // the key's last event was an unmarked release...
    uint64_t m_releaseTime[numKeys] = {};   // ...at this time
    bool m_unseen[numKeys];                 // no event of the key since the surface got the keyboard
};

}  // namespace qx
