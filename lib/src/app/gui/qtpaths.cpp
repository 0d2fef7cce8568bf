/*
 * Sets two process-wide Qt lookup paths from folders known only at run time.
 */
#include "app/gui/qtpaths.h"

#include "qx/core/context.h"
#include "qx/core/filesys.h"
#include "qx/core/path.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

void set_qt_plugin_path()
{
    qx::Path plugins(KNOWNFOLDER_AppResource);
    dirpath_append(plugins, "plugins");
    if (filesys_exists(plugins))
        QCoreApplication::addLibraryPath(QString::fromUtf8(dirpath_cstr(plugins)));
}

void set_qt_icon_search_path()
{
    qx::Path exe(KNOWNFOLDER_AppResource);
    QStringList folders;
    folders << QString::fromUtf8(string_cstr(context_data_dir())) << QString::fromUtf8(dirpath_cstr(exe))
            << QStringLiteral(":");
    // This replaces the whole list for the prefix, so a repeated call leaves no duplicates, and
    // folders are tried in list order.
    QDir::setSearchPaths(QStringLiteral("icons"), folders);
}
