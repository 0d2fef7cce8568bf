// Under a real window system: a colour picked (or the dialog dismissed) from the Preview panel while
// its menu is open leaves the menu open again at the same place.
#include "support/guitest.h"

#include "app/gui/qthelpers.h"
#include "app/gui/widget/widget_liveviewoptions.h"
#include "app/gui/widget/widget_previewoptions.h"
#include "app/gui/widget/widget_viewoptions.h"

#include <QColorDialog>
#include <QDir>
#include <QFile>
#include <QFileDialog>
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
        // Nothing here draws with GL: without the GL integration no driver is loaded (and none leaks).
        setenv("QT_XCB_GL_INTEGRATION", "none", 1);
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
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 60000));

    const struct {
        bool accept;
        const char* swatch;
    } cases[] = {{false, "background-color: #ffffff"}, {true, "background-color: #123456"}};
    for (const auto& c : cases) {
        const QPoint place(140, 120);
        menu->popup(place);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, 60000));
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

// A stored overlay that no longer exists starts the chooser in the download folder; a chosen file is
// stored, and the process's current folder is the same afterwards whatever the dialog did.
TEST_F(MenuKeeperTest, OverlayChooserStartsInTheDownloadFolderAndRestoresTheCurrentFolder)
{
    const QString downloads = qstring_from_path(options().photoPath);
    ASSERT_TRUE(QDir().mkpath(downloads));
    const QString picture = m_dir.path() + "/overlay";  // no dot: still offered
    QFile file(picture);
    ASSERT_TRUE(file.open(QIODevice::WriteOnly));
    file.close();
    options().liveview[2].overlayImage = qx::String("/nonexistent/overlay.png");
    const QString before = QDir::currentPath();

    QWidget host;
    QToolButton* button = new QToolButton(&host);
    qx::LiveviewOptionsWidget* panel = new qx::LiveviewOptionsWidget(2);
    QMenu* menu = qx::attach_option_panel(button, &host, panel);
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host, 60000));
    menu->popup(QPoint(200, 100));
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, 60000));
    const QPoint place = menu->pos();
    QString startedIn;
    whileModal(
        [&](QWidget* modal) {
            if (QFileDialog* dialog = qobject_cast<QFileDialog*>(modal)) {
                startedIn = dialog->directory().absolutePath();
                QDir::setCurrent(m_dir.path());  // as a dialog that moved the current folder would
                dialog->selectFile(picture);
                QMetaObject::invokeMethod(dialog, "accept");
            }
        },
        [&] { panel->findChild<QPushButton*>("button_selectOverlayImage")->click(); });
    EXPECT_EQ(startedIn, QDir(downloads).absolutePath());
    EXPECT_EQ(QString(string_cstr(&options().liveview[2].overlayImage)), picture);
    EXPECT_EQ(QDir::currentPath(), before);
    EXPECT_TRUE(menu->isVisible());
    EXPECT_EQ(menu->pos(), place);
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
    ASSERT_TRUE(QTest::qWaitForWindowExposed(menu, 60000));
    qx::MenuKeeper gone(inside);
    delete menu;
    gone.reopen();
    EXPECT_EQ(QApplication::activePopupWidget(), nullptr);
}

}  // namespace
