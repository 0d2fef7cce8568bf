// The keyboard after a window is opened from the View menu, on a display with drawing (Xvfb with Mesa)
// so that the drawn windows hold their views: every window's main view takes it, never a button of
// its toolbar.
#include "support/displaytest.h"

#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_docklayer.h"
#include "app/gui/gui_mainwindow.h"

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <QTextEdit>
#include <QToolButton>
#include <QWindow>

#include <iterator>
#include <string>

namespace {

class DockFocusTest : public qxtest::DisplayTest {
protected:
    static void settle()
    {
        for (int i = 0; i < 5; ++i)
            QCoreApplication::processEvents();
    }
    // What took the keyboard, by what it is to the person at the window.
    static std::string kindOf(QWidget* w)
    {
        if (qobject_cast<QAbstractItemView*>(w))
            return "table";
        if (qobject_cast<qx::NanoVGWidget*>(w))
            return "drawn";
        if (qobject_cast<QPlainTextEdit*>(w) || qobject_cast<QTextEdit*>(w))
            return "text";
        if (qobject_cast<QToolButton*>(w))
            return "tool button";
        return "control";
    }
};

// Arrow keys, Space and the rest act on the rows or the picture at once; a window with neither starts
// at its first control. An options button first in the tab order would answer Space with its menu.
TEST_F(DockFocusTest, EveryWindowOpenedFromTheViewMenuHasTheKeyboardInItsView)
{
    ASSERT_TRUE(m_app->createWindow());
    qx::MainWindow* window = m_app->window();
    window->show();
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000 && !(window->windowHandle() && window->windowHandle()->isExposed()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_TRUE(drawing_supported()) << "the drawn windows need OpenGL here";

    const struct Case {
        const char* dock;
        const char* kind;
    } cases[] = {
        {"Preview", "drawn"},        {"Dashboard", "drawn"},       {"Filmstrip", "drawn"},
        {"Photos", "table"},         {"Cameras", "table"},         {"Barcodes", "table"},
        {"Backup", "table"},         {"Network", "table"},         {"Camera Controls", "control"},
        {"Script Controls", "control"}, {"Trigger Controls", "control"}, {"Session", "control"},
        {"Presets", "control"},      {"Loupe 1", "drawn"},         {"Loupe 2", "drawn"},
        {"Live View 1", "drawn"},    {"Live View 2", "drawn"},     {"Live View 3", "drawn"},
        {"Live View 4", "drawn"},    {"Log", "text"},
    };
    EXPECT_EQ(std::size(cases), size_t(window->dockManager()->dockWidgets().size())) << "a window left out";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.dock);
        qx::DockWidget* dock = window->dockManager()->findDockWidget(QString::fromUtf8(c.dock));
        ASSERT_NE(dock, nullptr);
        if (!dock->toggleViewAction()->isVisible())
            continue;  // a window this product leaves out of the menu
        if (!dock->isHidden()) {
            dock->toggleView(false);
            settle();
        }
        dock->toggleViewAction()->trigger();
        settle();
        ASSERT_FALSE(dock->isHidden());
        QWidget* focus = window->focusWidget();
        ASSERT_NE(focus, nullptr);
        EXPECT_TRUE(dock->isAncestorOf(focus)) << focus->metaObject()->className();
        EXPECT_EQ(kindOf(focus), c.kind) << focus->metaObject()->className() << " "
                                         << focus->objectName().toStdString();
    }
}

}  // namespace

namespace {

// With the drawing windows as they are (the Live View tool row is the widest of the right column), the
// default workspace of a wide screen fits a 1280 x 720 screen: its minimum size is the sum of the
// widest window of each column.
TEST_F(DockFocusTest, WideDefaultWorkspaceFitsA1280By720Screen)
{
    ASSERT_TRUE(m_app->createWindow());
    qx::MainWindow* window = m_app->window();
    window->show();
    settle();
    ASSERT_TRUE(drawing_supported()) << "the drawn windows need OpenGL here";
    for (const char* name : {"Camera Controls", "Cameras", "Loupe 1", "Live View 1"})
        ASSERT_FALSE(window->dockManager()->findDockWidget(name)->isHidden()) << name;
    const QSize minimum = window->minimumSizeHint();
    EXPECT_LE(minimum.width(), 1280);
    EXPECT_LE(minimum.height(), 720);
    window->resize(1280, 720);
    settle();
    EXPECT_LE(window->width(), 1280);
    EXPECT_LE(window->height(), 720);
}

}  // namespace
