// The application object of the headless mode: no window, the controller's update driven from a
// 0 ms timer, the --run script started after the first update, and a tray icon with a small menu
// where the desktop has a tray.
#pragma once

#include <QApplication>
#include <QSystemTrayIcon>

class QMenu;
class QTimer;

namespace qx {

class CLIApplication : public QApplication {
    Q_OBJECT

public:
    // argc is kept by reference by Qt: it must outlive the object.
    CLIApplication(int& argc, char** argv);
    ~CLIApplication() override;

    // Shows the tray icon, starts the update timer and runs the event loop; its exit code.
    int exec();

    // Without a display and without a chosen platform plug-in, selects the offscreen one (must run
    // before any Qt application object exists; the constructor calls it).
    static void preparePlatform();

    QSystemTrayIcon* trayIcon() const { return m_trayIcon; }
    QTimer* updateTimer() const { return m_updateTimer; }

public slots:
    void handleQuit();
    void handleUpdate();
    void handleTrayActivated(QSystemTrayIcon::ActivationReason reason);
    void browsePhotos();
    void locateLog();

private:
    void createTrayMenu();

    QTimer* m_updateTimer;
    QSystemTrayIcon* m_trayIcon = nullptr;
    QMenu* m_trayMenu = nullptr;
};

}  // namespace qx
