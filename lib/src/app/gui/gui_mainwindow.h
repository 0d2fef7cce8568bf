// The main window, and the application style that the window and the first-run prompt share.
#pragma once

#include "app/updater.h"
#include "qx/core/path.h"

#include <QMainWindow>
#include <QString>

struct textfile_t;

namespace qx {

// The window of the desktop program. Its docks, menus and panels come with their own work; what
// exists so far is the titled, empty window the application object shows, hides and closes.
class MainWindow : public QMainWindow {
    Q_OBJECT

public:
    explicit MainWindow(QWidget* parent = nullptr);
    ~MainWindow() override;

public slots:
    void show();
    void hide();
    // Shows the photo in the viewer (not there yet: logged).
    void handleViewPhoto(int64_t photoId);
    // The updater found a newer version (the update dialog is not there yet: logged).
    void checkUpdate(const qx::UpdateInfo& info);

protected:
    // Closing the window ends the program (in a later pass of the event loop).
    void closeEvent(QCloseEvent* event) override;
};

// The Fusion style with a transparent disabled light colour and light-blue links; only the first call
// in the process does anything.
void applyFusionStyle();
// Looks for the style sheet `name` in the data folder, then beside the program; fills the path and the
// text of the first one that exists and loads. False when neither does.
bool findStyleSheet(const char* name, path_t& path, textfile_t& text);
// The style sheet to use: "qtstyle.qss" from the data folder or beside the program, else the built-in
// one. Looked up at every call.
QString loadStyleSheet();
// applyFusionStyle, then the style sheet of loadStyleSheet for the whole application.
void applyStyle();
// Asks for a folder of photos and sets up one simulated camera that delivers them.
void addTestCamera(QWidget* parent);

}  // namespace qx
