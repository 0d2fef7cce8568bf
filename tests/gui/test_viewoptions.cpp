// The option panels of the Filmstrip, Dashboard and Preview windows over the real options record:
// the conversions between controls and stored values, the ranges of the controls, which panels make
// the others re-read the options, and the colour swatches.
#include "support/guitest.h"

#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_dashboardlvoptions.h"
#include "app/gui/widget/widget_dashboardoptions.h"
#include "app/gui/widget/widget_filmstripoptions.h"
#include "app/gui/widget/widget_previewlvoptions.h"
#include "app/gui/widget/widget_previewoptions.h"

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTest>

#include <functional>
#include <memory>

namespace {

class ViewOptionsTest : public qxtest::GuiTest {
protected:
    // EXPECT is used because ASSERT cannot be used in a function that returns a value. A wrong
    // name is reported with its text, and the caller then gets a null pointer.
    template <class W>
    static W* child(QWidget* panel, const char* name)
    {
        W* widget = panel->findChild<W*>(name);
        EXPECT_NE(widget, nullptr) << name;
        return widget;
    }
};

// Position and columns always add up to 17: the default 8 columns put the slider at 9, position 16
// stores 1 and position 10 stores 7. Moving the slider to the right thus means fewer columns.
TEST_F(ViewOptionsTest, ThumbnailSliderIsInvertedAndFollowsTheLayoutMode)
{
    qx::Options::Filmstrip& block = options().filmstrip;
    qx::FilmstripOptionsWidget panel;
    QSlider* slider = child<QSlider>(&panel, "slider_gridColumns");
    QLabel* label = child<QLabel>(&panel, "label_gridColumns");
    QComboBox* mode = child<QComboBox>(&panel, "combo_layoutMode");
    // The panel edits the shared record itself and not a copy, which is why the test can read and
    // change block directly.
    EXPECT_EQ(panel.options(), &block);
    EXPECT_EQ(slider->value(), 9);  // the default 8 columns

    // Slider position to stored columns.
    const struct {
        int slider, columns;
    } moves[] = {{16, 1}, {1, 16}, {10, 7}};
    for (const auto& m : moves) {
        slider->setValue(m.slider);
        EXPECT_EQ(block.gridColumns, m.columns) << m.slider;
    }

    // A hand-edited value out of range shows clamped and is written back clamped at the next change.
    block.gridColumns = 20;
    // 20 columns would need position 17 - 20 = -3, so the slider stops at its minimum of 1.
    panel.populateOptions();
    EXPECT_EQ(slider->value(), 1);
    // Showing the options must not write them; the stored 20 survives until the user changes
    // something.
    EXPECT_EQ(block.gridColumns, 20);
    // An unrelated box is enough, because a change writes all controls back: position 1 gives 17 -
    // 1 = 16 columns.
    child<QCheckBox>(&panel, "check_showDetails")->toggle();
    EXPECT_EQ(block.gridColumns, 16);
    EXPECT_TRUE(block.showDetails);

    // The column count applies only to the grid and automatic modes, so the slider and its label
    // are disabled in the other two. Automatic comes last because setCurrentIndex emits nothing
    // when the index stays the same; after Grid it is a real change.
    const struct {
        int index;
        LayoutMode mode;
        bool sized;
    } modes[] = {{1, LAYOUTMODE_Horizontal, false},
                 {2, LAYOUTMODE_Vertical, false},
                 {3, LAYOUTMODE_Grid, true},
                 {0, LAYOUTMODE_Automatic, true}};
    for (const auto& m : modes) {
        mode->setCurrentIndex(m.index);
        EXPECT_EQ(block.layoutMode, m.mode) << m.index;
        EXPECT_EQ(slider->isEnabled(), m.sized) << m.index;
        EXPECT_EQ(label->isEnabled(), m.sized) << m.index;
    }
    // A stored mode shows on populate with the same enabled state.
    block.layoutMode = LAYOUTMODE_Vertical;
    panel.populateOptions();
    EXPECT_EQ(mode->currentIndex(), 2);
    // The loop ended with the slider enabled, so populateOptions itself must have disabled it.
    EXPECT_FALSE(slider->isEnabled());
}

// The two overlay panels share their form; the block each edits and whether the others re-read differ.
TEST_F(ViewOptionsTest, OverlayPanelsConvertBrightnessAndTransparency)
{
    qx::DashboardLVOptionsWidget dashboard;
    qx::PreviewLVOptionsWidget preview;
    // The pointers lead into the live record, so each row sees what its panel stores without
    // asking the panel.
    struct Case {
        QWidget* panel;
        int32_t* brightness;
        int32_t* transparency;
        int32_t* review;
    } cases[] = {{&dashboard, &options().dashboard.liveviewBrightness, &options().dashboard.liveviewTransparency,
                  &options().dashboard.photoReviewTime},
                 {&preview, &options().preview.liveviewBrightness, &options().preview.liveviewTransparency,
                  &options().preview.photoReviewTime}};
    EXPECT_EQ(dashboard.options(), &options().dashboard);
    EXPECT_EQ(preview.options(), &options().preview);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.panel->objectName().toStdString());
        QSlider* brightness = child<QSlider>(c.panel, "slider_brightnessBoost");
        QLabel* brightnessLabel = child<QLabel>(c.panel, "label_brightnessBoost");
        QSlider* transparency = child<QSlider>(c.panel, "slider_overlayTransparency");
        QLabel* transparencyLabel = child<QLabel>(c.panel, "label_overlayTransparency");
        QSpinBox* review = child<QSpinBox>(c.panel, "spin_photoReviewTime");
        // The default, shown before anything was touched or populated by hand.
        EXPECT_EQ(brightnessLabel->text(), "100 %");
        EXPECT_EQ(brightnessLabel->alignment(), Qt::AlignRight | Qt::AlignVCenter);
        EXPECT_EQ(review->suffix(), " seconds");
        EXPECT_EQ(review->maximum(), 99);
        // The slider counts in steps of ten percent, so 1 to 40 stands for 10 % to 400 %.
        EXPECT_EQ(brightness->minimum(), 1);
        EXPECT_EQ(brightness->maximum(), 40);

        *c.brightness = 105;
        *c.transparency = 37;
        // Called by name because the row knows the panel only as a QWidget.
        QMetaObject::invokeMethod(c.panel, "populateOptions");
        // 105 / 10 is cut to position 10, while the label still shows the stored 105. The two
        // differ until the next write.
        EXPECT_EQ(brightness->value(), 10);
        EXPECT_EQ(brightnessLabel->text(), "105 %");
        EXPECT_EQ(transparency->value(), 37);
        EXPECT_EQ(transparencyLabel->text(), "37 %");

        review->setValue(7);  // any change writes every control back
        // Position 10 is written back as 10 * 10 = 100, so the odd 5 percent is lost although
        // brightness was not touched.
        EXPECT_EQ(*c.brightness, 100);
        EXPECT_EQ(*c.review, 7);
        brightness->setValue(40);
        EXPECT_EQ(*c.brightness, 400);
        EXPECT_EQ(brightnessLabel->text(), "400 %");
        transparency->setValue(0);
        // Transparency is stored one to one and may be zero, unlike brightness.
        EXPECT_EQ(*c.transparency, 0);
        EXPECT_EQ(transparencyLabel->text(), "0 %");
    }
}

// A broadcasting panel emits optionsUpdated twice, once for its own change and once when the
// broadcast makes it re-read the options like the others. The preview overlay panel does not
// broadcast, so its count stays at one and the other panels hear nothing.
TEST_F(ViewOptionsTest, WhichPanelsMakeTheOthersRereadTheOptions)
{
    qx::FilmstripOptionsWidget filmstrip;
    qx::DashboardOptionsWidget dashboard;
    qx::DashboardLVOptionsWidget dashboardLV;
    qx::PreviewOptionsWidget preview;
    qx::PreviewLVOptionsWidget previewLV;
    struct Case {
        QWidget* panel;
        std::function<void()> change;
        int updates;  // the panel's own optionsUpdated
        bool broadcast;
    } cases[] = {
        {&filmstrip, [&] { child<QCheckBox>(&filmstrip, "check_showDetails")->toggle(); }, 2, true},
        {&dashboard, [&] { child<QCheckBox>(&dashboard, "check_showPhotos")->toggle(); }, 2, true},
        {&dashboardLV, [&] { child<QCheckBox>(&dashboardLV, "check_showLiveview")->toggle(); }, 2, true},
        {&preview, [&] { child<QCheckBox>(&preview, "check_autoViewPhoto")->toggle(); }, 2, true},
        {&previewLV, [&] { child<QCheckBox>(&previewLV, "check_showLiveview")->toggle(); }, 1, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.panel->objectName().toStdString());
        // The string form of the signal is needed because the static type is QWidget, which has no
        // optionsUpdated. New spies in each pass start at zero and miss the signals of
        // construction.
        QSignalSpy own(c.panel, SIGNAL(optionsUpdated()));
        // Watches a panel other than the one being changed: the filmstrip, or the dashboard when
        // the filmstrip is the one.
        QSignalSpy other(&filmstrip == c.panel ? static_cast<QWidget*>(&dashboard) : &filmstrip,
                         SIGNAL(optionsUpdated()));
        QSignalSpy changed(m_app, &qx::GUIApplication::optionsChanged);
        c.change();
        EXPECT_EQ(own.count(), c.updates);
        EXPECT_EQ(changed.count(), c.broadcast ? 1 : 0);
        EXPECT_EQ(other.count(), c.broadcast ? 1 : 0);
    }
}

TEST_F(ViewOptionsTest, PreviewGridBoxesAndColourSwatches)
{
    qx::Options::Preview& block = options().preview;
    // Set before the panel is built, so the first swatch comes from this value.
    block.backgroundColour = colour_t{1.0f, 0.5f, 0.0f, 0.25f};
    qx::PreviewOptionsWidget panel;
    QSpinBox* rows = child<QSpinBox>(&panel, "spin_gridRows");
    QSpinBox* columns = child<QSpinBox>(&panel, "spin_gridColumns");
    QPushButton* background = child<QPushButton>(&panel, "button_selectBackgroundColour");
    QPushButton* grid = child<QPushButton>(&panel, "button_selectGridColour");

    // Typed keys: a value below the range becomes the lower limit when editing ends; a key that would
    // take the value above the range is refused.
    const struct {
        // "250" in the columns box gives 25: the third key would make 250, above the limit of 100,
        // and is refused. The rows box goes up to 1000 and takes the same keys in full. "1" is
        // allowed while typing, as it could grow into 10, and becomes 2 at the end.
        QSpinBox* box;
        const char* typed;
        int32_t* stored;
        int expected;
    } typing[] = {{columns, "1", &block.gridColumns, 2},  {rows, "1", &block.gridRows, 2},
                  {columns, "250", &block.gridColumns, 25}, {rows, "250", &block.gridRows, 250},
                  {rows, "999", &block.gridRows, 999}};
    for (const auto& t : typing) {
        QLineEdit* edit = t.box->findChild<QLineEdit*>();
        ASSERT_NE(edit, nullptr);
        // The typed keys must replace the old number and not be inserted into it.
        edit->selectAll();
        QTest::keyClicks(t.box, t.typed);
        // Return ends the editing, which is when a number that is too low is corrected.
        QTest::keyClick(t.box, Qt::Key_Return);
        EXPECT_EQ(t.box->value(), t.expected) << t.typed;
        EXPECT_EQ(*t.stored, t.expected) << t.typed;
    }
    EXPECT_EQ(rows->maximum(), 1000);
    EXPECT_EQ(columns->maximum(), 100);

    // 0.5 * 255 = 127.5 is rounded up to 128, hex 80. The alpha of 0.25 does not appear in the
    // swatch.
    EXPECT_EQ(background->styleSheet(), "background-color: #ff8000");
    EXPECT_EQ(grid->styleSheet(), "background-color: #ffffff");
    // Resetting also makes the colour opaque: alpha goes from 0.25 to 1.
    child<QPushButton>(&panel, "button_resetBackgroundColour")->click();
    EXPECT_EQ(background->styleSheet(), "background-color: #000000");
    const colour_t black = block.backgroundColour;
    EXPECT_EQ(black.red, 0.0f);
    EXPECT_EQ(black.alpha, 1.0f);
    block.gridColour = colour_t{0.0f, 0.0f, 1.0f, 1.0f};
    // Writing to the record directly does not change the swatch; the panel has to read the options
    // again.
    panel.populateOptions();
    EXPECT_EQ(grid->styleSheet(), "background-color: #0000ff");
    child<QPushButton>(&panel, "button_resetGridColour")->click();
    EXPECT_EQ(grid->styleSheet(), "background-color: #ffffff");
    EXPECT_EQ(block.gridColour.blue, 1.0f);
    // Blue was already 1 before the reset, so red is the channel that shows white was really
    // stored.
    EXPECT_EQ(block.gridColour.red, 1.0f);
}

}  // namespace
