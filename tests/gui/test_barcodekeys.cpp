// The keyboard's way into the Session panel's barcode field in the real main window, as a scanner uses
// it: the window's own shortcut and the keys that follow. The tests move the keyboard, so the program
// runs alone on its display.
#include "support/guitest.h"

#include "app/gui/gui_mainwindow.h"

#include <QLineEdit>
#include <QTableView>
#include <QTest>

#include <cstdlib>
#include <string>

namespace {

class BarcodeKeysTest : public qxtest::GuiTest {
protected:
    void SetUp() override
    {
        if (getenv("DISPLAY"))
            m_platform = "xcb";
        // Nothing here draws with GL: without the GL integration no driver is loaded (and none leaks).
        setenv("QT_XCB_GL_INTEGRATION", "none", 1);
        GuiTest::SetUp();
        ASSERT_TRUE(m_app->createModels());
    }
};

// F9 (Go to barcode field), which a scanner's prefix key sends, gives the Session panel's barcode field
// the keyboard with the code it shows selected; the scan that follows, at once or a second later, is
// the code recorded and shown, shorter than the code shown or longer.
TEST_F(BarcodeKeysTest, F9ThenAScanRecordsTheCodeAsScanned)
{
    ASSERT_TRUE(m_app->createWindow());
    qx::MainWindow* window = m_app->window();
    window->show();
    window->activateWindow();
    ASSERT_TRUE(QTest::qWaitForWindowActive(window, 60000));  // a hang guard
    QLineEdit* field = window->findChild<QLineEdit*>("textBarcode");
    ASSERT_NE(field, nullptr);
    QWidget* const keyboard = nullptr;  // the keys go where the keyboard is, as a scanner's do
    const struct Case {
        int pauseMs;
        const char *shown, *scan;
    } cases[] = {
        {0, "BX-1157-29829983Cl", "BX-1154-59B9"},
        {0, "BX-1154-59B9", "BX-1157-29829983Cl"},
        {1000, "BX-1157-29829983Cl", "BX-1154-59B9"},
        {1000, "BX-1154-59B9", "BX-1157-29829983Cl"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.scan) + " over " + c.shown + ", " + std::to_string(c.pauseMs) + " ms after F9");
        // The code shown came from elsewhere (the Barcodes window, another computer); the keyboard is
        // in another window of the program.
        options().barcode = qx::String(c.shown);
        options().apply();
        emit m_app->optionsChanged();
        window->dockManager()->findDockWidget(QStringLiteral("Cameras"))->widget()->findChild<QTableView*>()->setFocus(
            Qt::OtherFocusReason);
        QTest::keyClick(keyboard, Qt::Key_F9);
        if (c.pauseMs)
            QTest::qWait(c.pauseMs);
        ASSERT_TRUE(field->hasFocus());
        EXPECT_EQ(field->selectedText().toStdString(), c.shown);
        QTest::keyClicks(keyboard, QString::fromLatin1(c.scan), Qt::NoModifier, 5);
        QTest::keyClick(keyboard, Qt::Key_Return);
        EXPECT_EQ(field->text().toStdString(), c.scan);
        EXPECT_STREQ(options().barcode.c_str(), c.scan);
    }
}

}  // namespace
