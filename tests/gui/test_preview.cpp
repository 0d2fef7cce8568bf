// The Preview's live-view overlay without drawing: what a frame's press, release and double click on
// the AF area and the live view send to the camera.
#include "app/gui/gpu/gpu_uistate.h"
#include "app/gui/widget/widget_preview.h"

#include <QApplication>
#include <QWidget>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

namespace {

// Feeds hand-made mouse states to preview_liveview_commands() and compares the commands it
// returns, turned into text by sent(), with a table of expected lists. Nothing is shown or drawn;
// the application object exists because a QWidget cannot be created without one. Each case stands
// for a single frame with its own UI state.
QApplication* ensure_app()
{
    // Static because QApplication keeps references to argc and argv for as long as it lives.
    static int argc = 1;
    static char name[] = "gui_test_preview";
    static char* argv[] = {name, nullptr};
    if (!qApp) {
        // The final 0 keeps a platform already set in the environment. It must run before the
        // application is constructed, which is when Qt reads the variable.
        setenv("QT_QPA_PLATFORM", "offscreen", 0);
        new QApplication(argc, argv);
    }
    return qobject_cast<QApplication*>(qApp);
}

// What the commands come to, as text: "select", "move x,y", "autofocus".
std::vector<std::string> sent(const qx::PreviewLiveviewCommands& c)
{
    std::vector<std::string> out;
    if (c.selectCamera)
        out.push_back("select");
    // Only the first c.moves entries of the array count. The text order is fixed, so it does not
    // tell in which order the commands are carried out.
    for (int i = 0; i < c.moves; ++i)
        out.push_back("move " + std::to_string(c.move[i].x) + "," + std::to_string(c.move[i].y));
    if (c.autofocus)
        out.push_back("autofocus");
    return out;
}

TEST(PreviewLiveviewCommands, DragsAndDoubleClicksOnTheAfArea)
{
    ensure_app();
    QWidget surface;
    // A 6000 x 4000 sensor shown 600 x 400 (ten sensor pixels a surface pixel); AF area 60 x 40 about
    // (300, 200).
    const Rect2 sensor(6000.0f, 4000.0f), liveview(0.0f, 0.0f, 600.0f, 400.0f);
    const Rect2 af(270.0f, 180.0f, 330.0f, 220.0f), none(0.0f, 0.0f, 0.0f, 0.0f);
    enum Gesture { Release, DoubleClick };
    // Moves are offsets in sensor pixels: a drag from (300, 200) to (340, 180) is 40, -20 on the
    // surface and so 400, -200. At the corner (5, 395) the 60 x 40 area must stay inside the
    // picture, so its centre stops at (30, 380): -270, 180 from the old centre, giving -2700,
    // 1800.
    const struct Case {
        const char* what;
        Gesture gesture;
        vec2_t press;  // the press of a release; the point of a double click
        vec2_t mouse;
        bool zoom, autofocusSupported, loupeDragged, emptyAf;
        std::vector<std::string> expected;
    } cases[] = {
        {"release under 3 pixels away", Release, {300, 200}, {302, 198}, false, true, false, false, {}},
        {"drag of 3 pixels", Release, {300, 200}, {303, 200}, false, true, false, false, {"select", "move 30,0"}},
        {"longer drag", Release, {300, 200}, {340, 180}, false, true, false, false, {"select", "move 400,-200"}},
        {"drag in zoom mode", Release, {300, 200}, {290, 220}, true, true, false, false, {"select", "move -100,200"}},
        {"drag from outside the AF area", Release, {100, 100}, {200, 200}, false, true, false, false, {}},
        {"drag with no AF area", Release, {0, 0}, {50, 50}, false, true, false, true, {}},
        {"double click at the AF centre", DoubleClick, {300, 200}, {300, 200}, false, true, false, false,
         {"select", "autofocus"}},
        {"double click without autofocus", DoubleClick, {300, 200}, {300, 200}, false, false, false, false,
         {"select"}},
        {"double click elsewhere", DoubleClick, {100, 100}, {100, 100}, false, true, false, false,
         {"select", "move -2000,-1000", "autofocus"}},
        {"double click by the corner stops at the edge", DoubleClick, {5, 395}, {5, 395}, false, true, false,
         false, {"select", "move -2700,1800", "autofocus"}},
        {"double click on the zoomed picture", DoubleClick, {280, 190}, {280, 190}, true, true, false, false,
         {"select", "autofocus"}},
        {"double click with no AF area", DoubleClick, {100, 100}, {100, 100}, false, true, false, true,
         {"select", "autofocus"}},
        {"double click outside the live view", DoubleClick, {700, 100}, {700, 100}, false, true, false, false, {}},
        {"double click while a Loupe frame is dragged", DoubleClick, {100, 100}, {100, 100}, false, true, true,
         false, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A fresh state per case keeps buttons and positions from leaking into the next one.
        qx::UIState ui(&surface);
        ui.mouse = c.mouse;
        if (c.gesture == Release) {
            ui.press_pos[UIButton_Left] = c.press;
            ui.button_changed[UIButton_Left] = true;  // went up in this frame
        } else {
            ui.double_clicked[UIButton_Left] = true;
            ui.double_click_pos[UIButton_Left] = c.press;
            // A double click is reported while the button is down, unlike the release above, where
            // it has just gone up.
            ui.button_down[UIButton_Left] = true;
        }
        const auto commands = qx::preview_liveview_commands(ui, c.emptyAf ? none : af, liveview, sensor,
                                                            ORIENTATION_None, c.zoom, c.autofocusSupported,
                                                            c.loupeDragged);
        EXPECT_EQ(sent(commands), c.expected);
    }
}

}  // namespace
