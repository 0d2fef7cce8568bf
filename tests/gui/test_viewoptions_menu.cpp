// Under a real window system: a colour picked (or the dialog dismissed) from the Preview panel while
// its menu is open leaves the menu open again at the same place.
#include "support/guitest.h"

#include "app/gui/widget/widget_previewoptions.h"
#include "app/gui/widget/widget_viewoptions.h"

#include <QColorDialog>
#include <QMenu>
#include <QPushButton>
#include <QTest>
#include <QToolButton>

namespace {

class MenuKeeperTest : public qxtest::GuiTest {
protected:
    void SetUp() override
    {
        m_platform = "xcb";
        GuiTest::SetUp();
    }
};

TEST_F(MenuKeeperTest, MenuComesBackAtItsPlaceAfterTheColourDialog)
{
    QWidget host;
    QToolButton* button = new QToolButton(&host);
    qx::PreviewOptionsWidget* panel = new qx::PreviewOptionsWidget;
    QMenu* menu = qx::attach_option_panel(button, &host, panel);
    EXPECT_EQ(button->menu(), menu);
    EXPECT_EQ(button->popupMode(), QToolButton::InstantPopup);
    EXPECT_EQ(panel->window(), menu);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    const struct {
        bool accept;
        const char* swatch;
    } cases[] = {{false, "background-color: #ffffff"}, {true, "background-color: #123456"}};
    for (const auto& c : cases) {
        const QPoint place(140, 120);
        menu->popup(place);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
        const QPoint before = menu->pos();
        whileModal(
            [&](QWidget* modal) {
                if (QColorDialog* dialog = qobject_cast<QColorDialog*>(modal)) {
                    dialog->setCurrentColor(QColor(0x12, 0x34, 0x56));
                    c.accept ? dialog->accept() : dialog->reject();
                }
            },
            [&] { panel->findChild<QPushButton*>("button_selectGridColour")->click(); });
        EXPECT_TRUE(menu->isVisible()) << c.accept;
        EXPECT_EQ(menu->pos(), before) << c.accept;
        EXPECT_EQ(panel->findChild<QPushButton*>("button_selectGridColour")->styleSheet(), c.swatch);
        menu->hide();
    }
    EXPECT_FLOAT_EQ(options().preview.gridColour.red, float(0x12) / 255.0f);
}

// A menu that is gone by the time the dialog returns is left alone.
TEST_F(MenuKeeperTest, ReopenWithoutAMenuDoesNothing)
{
    QWidget loose;
    qx::MenuKeeper keeper(&loose);
    keeper.reopen();
    QMenu* menu = new QMenu;
    menu->addAction(QStringLiteral("Item"));
    QWidget* inside = new QWidget(menu);
    menu->popup(QPoint(50, 50));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu));
    qx::MenuKeeper gone(inside);
    delete menu;
    gone.reopen();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

}  // namespace
