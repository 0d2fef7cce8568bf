// The form of the main window: its actions and menus. Texts are translated in the context "MainWindow".
#pragma once

#include <QAction>
#include <QMainWindow>
#include <QMenu>
#include <QMenuBar>
#include <QWidget>

namespace Ui {

// Gathers the main window's actions, menus and central widget as public pointers; it is not a
// widget itself. The window passes itself to setupUi, keeps this object in m_ui and hands it out
// through ui().
class MainWindow {
public:
    QAction* actionOptions;
    QAction* actionExit;
    QAction* actionResetLayout;
    QAction* actionAbout;
    QAction* actionFullScreen;
    QAction* actionSelectAperture;
    QAction* actionSelectShutterSpeed;
    QAction* actionSelectIso;
    QAction* actionSelectExposure;
    QAction* actionSelectQuality;
    QAction* actionSelectMeteringMode;
    QAction* actionSelectWhiteBalance;
    QAction* actionTakePhoto;
    QAction* actionRunScript;
    QAction* actionAutofocus;
    QAction* actionCheckUpdate;
    QAction* actionNotice;
    QAction* actionLoadScript;
    QAction* actionBrowse;
    QAction* actionExitFullScreen;
    QAction* actionLocateLog;
    QAction* actionMultiShot;
    QAction* actionDocumentation;
    QAction* actionLanguage;
    QAction* actionMinimiseToSystemTray;
    QAction* actionSaveLayout;
    QAction* actionDeleteLayout;
    QAction* actionQRCodeGenerator;
    QWidget* centralwidget;
    QMenuBar* menubar;
    QMenu* menuFile;
    QMenu* menuView;
    QMenu* menuHelp;
    // Can grow at run time: addScriptEntries inserts one entry per "*.py" file it finds.
    QMenu* menuScripts;
    QMenu* menuLayout;

    // Must run before any member is read, because the pointers have no initialisers.
    void setupUi(QMainWindow* window);
    // Needs the objects from setupUi, since it puts texts on existing actions and menus.
    void retranslateUi(QMainWindow* window);
};

}  // namespace Ui
