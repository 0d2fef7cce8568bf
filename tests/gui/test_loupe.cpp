// The Loupe window without drawing: its zoom steps and limits, what the mouse does to the zoom of a
// frame, the region it shows of a photo, its info text, and the stored options.
#include "support/guitest.h"

#include "app/gui/widget/widget_loupe.h"

#include <QCheckBox>
#include <QLabel>
#include <QSignalSpy>
#include <QSlider>
#include <QToolButton>

namespace {

// Tests the Loupe's zoom, visible region and stored switches without comparing any picture. The
// free functions behind a frame are called directly: loupe_frame_zoom turns mouse input into a
// zoom, and loupe_region turns a centre and sizes into the visible part of the photo, in fractions
// of its sides. The widget itself is worked through its named children. The zoom has two holders:
// the slider shows the current one, while the window's options element follows the slider and the
// buttons but not a zoom made with the mouse.
class LoupeTest : public qxtest::GuiTest {};

TEST_F(LoupeTest, ButtonsStepTheZoomWithinItsRange)
{
    qx::LoupeWidget loupe(0);
    QSlider* slider = loupe.findChild<QSlider*>("sliderZoom");
    QToolButton* incr = loupe.findChild<QToolButton*>("buttonIncrZoom");
    QToolButton* decr = loupe.findChild<QToolButton*>("buttonDecrZoom");
    ASSERT_TRUE(slider && incr && decr);
    EXPECT_EQ(loupe.findChild<QLabel*>("labelZoom")->text(), "100 %");
    // A button goes to the next multiple of 10 below 100 % and of 25 above it, so 95 goes up to
    // 100 but 100 goes up to 125, and 110 goes down to 100. The ends, 20 and 400, stay where they
    // are.
    const struct {
        int from;
        QToolButton* button;
        int to;
    } steps[] = {{95, incr, 100}, {100, incr, 125}, {390, incr, 400}, {400, incr, 400}, {95, decr, 90},
                 {90, decr, 80},  {130, decr, 125}, {125, decr, 100}, {110, decr, 100}, {20, decr, 20}};
    for (const auto& s : steps) {
        slider->setValue(s.from);
        s.button->click();
        EXPECT_EQ(slider->value(), s.to) << s.from << (s.button == incr ? " up" : " down");
        EXPECT_EQ(options().loupe[0].zoom, s.to);
        EXPECT_EQ(loupe.findChild<QLabel*>("labelZoom")->text(), QString("%1 %").arg(s.to));
    }
    EXPECT_EQ(options().loupe[1].zoom, 100) << "the other Loupe keeps its own";
}

TEST_F(LoupeTest, MouseZoomOfAFrameIsClampedAndNotStored)
{
    QWidget surface;
    qx::UIState state(&surface);
    // The wheel cases fit a tenth of the current zoom per unit, against the sign: 200 - 20 = 180
    // and 100 + 2 x 10 = 120. A drag of 10 adds 10 at 100 %, and one of -90 would give 10, which
    // is raised to the lower limit of 20.
    const struct {
        int zoom;
        float wheel;
        bool middle;
        float rightDrag;  // vertical movement with the right button held
        int expected;
    } cases[] = {{400, -1.0f, false, 0.0f, 400}, {20, 1.0f, false, 0.0f, 20},  {200, 1.0f, false, 0.0f, 180},
                 {100, -2.0f, false, 0.0f, 120}, {300, 0.0f, true, 0.0f, 100}, {100, 0.0f, false, 10.0f, 110},
                 {100, 0.0f, false, -90.0f, 20}};
    for (const auto& c : cases) {
        // A fresh state for each case, so that no button or movement is carried over from the last
        // one.
        state = qx::UIState(&surface);
        state.wheel = c.wheel;
        state.button_down[UIButton_Middle] = c.middle;
        // Down and changed together mean the button went down in this frame; the right button
        // below is only held.
        state.button_changed[UIButton_Middle] = c.middle;
        state.button_down[UIButton_Right] = c.rightDrag != 0.0f;
        state.mouse_delta.y = c.rightDrag;
        EXPECT_EQ(qx::loupe_frame_zoom(c.zoom, state), c.expected) << c.zoom << " " << c.wheel;
    }

    // A frame with a middle click shows 100 % without storing it; the slider stores again.
    options().loupe[1].zoom = 250;
    qx::LoupeWidget loupe(1);
    QSlider* slider = loupe.findChild<QSlider*>("sliderZoom");
    EXPECT_EQ(slider->value(), 250);
    state = qx::UIState(&surface);
    state.button_down[UIButton_Middle] = state.button_changed[UIButton_Middle] = true;
    loupe.draw(nullptr, nullptr, &state);
    EXPECT_EQ(slider->value(), 100);
    EXPECT_EQ(loupe.findChild<QLabel*>("labelZoom")->text(), "100 %");
    EXPECT_EQ(options().loupe[1].zoom, 250);
    // QSlider emits valueChanged only for a different value; the click left it at 100, so 150 is a
    // change and gets stored.
    slider->setValue(150);
    EXPECT_EQ(options().loupe[1].zoom, 150);
}

TEST_F(LoupeTest, RegionStaysInsideThePhotoOrAroundAPhotoThatFits)
{
    // Each side of the region is surface / (photo x scale). For the second case that is 600 / 6000
    // = 0.1, so the centre is held at 0.05 and 0.95. For the small photo it is 400 / 200 = 2 wide,
    // and the centre may go from 0 to 1: 0.9 is kept, 1.5 becomes 1.
    const struct {
        vec2_t centre;
        float surfaceW, surfaceH, W, H, scale;
        Rect2 region;
    } cases[] = {
        // A 6000 x 4000 photo at 400 % in a 600 x 400 surface: 2.5 % of each side, centre kept.
        {{0.5f, 0.5f}, 600, 400, 6000, 4000, 4.0f, Rect2(0.4875f, 0.4875f, 0.5125f, 0.5125f)},
        // Dragged past the corner: the region stops at the photo's edge.
        {{-1.0f, 2.0f}, 600, 400, 6000, 4000, 1.0f, Rect2(0.0f, 0.9f, 0.1f, 1.0f)},
        // A small photo that fits: the centre may move only within the slack.
        {{0.9f, 0.5f}, 400, 400, 200, 100, 1.0f, Rect2(-0.1f, -1.5f, 1.9f, 2.5f)},
        {{1.5f, 0.5f}, 400, 400, 200, 100, 1.0f, Rect2(0.0f, -1.5f, 2.0f, 2.5f)},
    };
    for (const auto& c : cases) {
        vec2_t centre = c.centre;
        const Rect2 r = qx::loupe_region(centre, c.surfaceW, c.surfaceH, c.W, c.H, c.scale);
        EXPECT_NEAR(r.left, c.region.left, 1e-5f);
        EXPECT_NEAR(r.top, c.region.top, 1e-5f);
        EXPECT_NEAR(r.right, c.region.right, 1e-5f);
        EXPECT_NEAR(r.bottom, c.region.bottom, 1e-5f);
    }
    // The position is the centre in photo pixels: 0.25 x 6000 = 1500 and 0.5 x 4000 = 2000.
    EXPECT_EQ(qx::loupe_info_text(400, vec2_t{0.25f, 0.5f}, 6000.0f, 4000.0f, IMAGEFORMAT_Raw),
              "Zoom: 400%\nPosition: 1500, 2000\n6000 x 4000 RAW");
    // TGA gets no format name here, but the space before it remains at the end of the text.
    EXPECT_EQ(qx::loupe_info_text(20, vec2_t{0.5f, 0.5f}, 10.0f, 10.0f, IMAGEFORMAT_TGA),
              "Zoom: 20%\nPosition: 5, 5\n10 x 10 ");
}

TEST_F(LoupeTest, ShowAndHideTellThePreviewAndSwitchesAreStored)
{
    options().loupe[0].showInfo = true;
    qx::LoupeWidget loupe(0);
    QSignalSpy region(&loupe, SIGNAL(regionChanged()));
    QSignalSpy updated(m_app, &qx::GUIApplication::loupeUpdated);
    loupe.show();
    loupe.hide();
    // One signal for the show and one for the hide, from the widget and from the application
    // alike.
    EXPECT_EQ(region.count(), 2);
    EXPECT_EQ(updated.count(), 2);
    QCheckBox* info = loupe.findChild<QCheckBox*>("checkShowInfo");
    QCheckBox* name = loupe.findChild<QCheckBox*>("checkShowPhotoName");
    ASSERT_TRUE(info && name);
    EXPECT_TRUE(info->isChecked());
    name->setChecked(true);
    info->setChecked(false);
    EXPECT_TRUE(options().loupe[0].showPhotoName);
    EXPECT_FALSE(options().loupe[0].showInfo);
}

}  // namespace
