#include "app/gui/gui_mainwindow.h"

#include "app/gui/qthelpers.h"
#include "app/productinfo.h"
#include "qx/core/config.h"
#include "qx/core/context.h"
#include "qx/core/file.h"
#include "qx/core/filesys.h"
#include "qx/core/log.h"

#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QFileDialog>
#include <QPalette>
#include <QStyleFactory>

namespace qx {

MainWindow::MainWindow(QWidget* parent) : QMainWindow(parent)
{
    const productinfo_t* info = productinfo_get();
    if (info)
        setWindowTitle(qstring_from_string(info->display_name));
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "main window: docks and panels not available yet");
}

MainWindow::~MainWindow() = default;

void MainWindow::show()
{
    QMainWindow::show();
}

void MainWindow::hide()
{
    QMainWindow::hide();
}

void MainWindow::handleViewPhoto(int64_t photoId)
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "photo viewer not available yet: photo %lld", (long long)photoId);
}

void MainWindow::closeEvent(QCloseEvent* event)
{
    QMainWindow::closeEvent(event);
    if (event->isAccepted() && QCoreApplication::instance())
        QMetaObject::invokeMethod(QCoreApplication::instance(), "requestQuit", Qt::QueuedConnection);
}

void MainWindow::checkUpdate(const qx::UpdateInfo& info)
{
    log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "update available: %s (update dialog not available yet)",
               info.version.toUtf8().constData());
}

void applyFusionStyle()
{
    static bool applied = false;
    if (applied)
        return;
    applied = true;
    QApplication::setStyle(QStyleFactory::create(QStringLiteral("Fusion")));
    QPalette palette = QGuiApplication::palette();
    palette.setBrush(QPalette::Disabled, QPalette::Light, QBrush(QColor(0, 0, 0, 0)));
    const QBrush link(QColor(180, 180, 255, 255));
    palette.setBrush(QPalette::All, QPalette::Link, link);
    palette.setBrush(QPalette::All, QPalette::LinkVisited, link);
    QApplication::setPalette(palette);
}

bool findStyleSheet(const char* name, path_t& path, textfile_t& text)
{
    path_set_join_dir(path, context_data_dirpath(), name);
    if (filesys_exists(path_cstr(path)) && textfile_load_path(text, path)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "using custom stylesheet: %s\n%s", path_cstr(path),
                   string_cstr(&textfile_str(text)));
        return true;
    }
    const Path resources(KNOWNFOLDER_AppResource);
    path_set_join_dir(path, resources, name);
    return filesys_exists(path_cstr(path)) && textfile_load_path(text, path);
}

QString loadStyleSheet()
{
    path_t path;
    path_init(path);
    textfile_t text;
    textfile_init(text);
    QString sheet;
    if (findStyleSheet("qtstyle.qss", path, text)) {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loading stylesheet: %s", path_cstr(path));
        sheet = qstring_from_string(textfile_str(text));
    } else {
        log_printf(LOGLEVEL_Info, LOGCATEGORY_App, "loading default stylesheet");
        const productinfo_t* info = productinfo_get();
        if (info)
            sheet = qstring_from_string(info->style_sheet);
    }
    textfile_free(text);
    path_free(path);
    return sheet;
}

void applyStyle()
{
    applyFusionStyle();
    if (qApp)
        qApp->setStyleSheet(loadStyleSheet());
}

void addTestCamera(QWidget* parent)
{
    const QString current = QDir::currentPath();
    const QString folder = QFileDialog::getExistingDirectory(
        parent, MainWindow::tr("Select the folder to get simulated photos"), QDir::homePath(),
        QFileDialog::ShowDirsOnly);
    if (!folder.isEmpty()) {
        Config count;
        count.open("qxcamera.num_test_devices", "");
        count.setValue("1");
        Config photos;
        photos.open("qxcamera.test_photo_path", "");
        photos.setValue(folder.toUtf8().constData());
    }
    QDir::setCurrent(current);
}

}  // namespace qx
