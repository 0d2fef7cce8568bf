// Crossing between the core's plain types and Qt's, and handing files, folders and web addresses to
// the desktop. Core text is UTF-8 in both directions, so any file name or user text survives the trip.
#pragma once

#include "qx/core/path.h"
#include "qx/core/string.h"

#include <QColor>
#include <QObject>
#include <functional>
#include <QString>

struct colour_t;

QString qstring_from_string(const string_t& text);
// An empty QString empties the destination.
void string_from_qstring(string_t& destination, const QString& text);
QString qstring_from_path(const dirpath_t& path);
QString qstring_from_filepath(const path_t& path);
void path_from_qstring(dirpath_t& destination, const QString& text);
// An empty text clears the path.
void filepath_from_qstring(path_t& destination, const QString& text);

// A resource name (":/...") is looked up through the search path "icons", so that a file of the same
// name in one of its folders overrides the built-in picture; any other text is returned as it is.
QString icon_path(const char* name);

void colour_from_qcolor(colour_t& destination, const QColor& colour);
QColor qcolor_from_colour(const colour_t& colour);

// Opens a file with its program, or a folder in the file manager.
void shell_open(const string_t& path);
void open_photo_folder(const dirpath_t& folder);
// Starts the file as a program (no shell, no quoting); false when it could not be started.
bool shell_execute(const string_t& path);
// There is no separate "edit" program on the desktop: the file opens with its usual program.
void shell_edit(const string_t& path);
// Runs the program with the file as its only argument; false when it could not be started.
bool shell_open_with(const string_t& file, const string_t& program);
// From here on, the files, folders and web addresses that QDesktopServices::openUrl is given go to the
// desktop's opener (xdg-open) started like every program this one starts: detached, with the open
// files limit the process started with. Lasts as long as `owner` (the application object).
void shell_install_url_opener(QObject* owner);
// Tests see what would be opened instead of the desktop opening it: the target and, for
// shell_open_with, the program (empty otherwise). An empty function restores the desktop.
void shell_set_test_opener(std::function<void(const QString& target, const QString& program)> opener);

// True for an http or https address that names a host: the only addresses handed to the browser.
bool url_is_web(const QString& address);
// Opens a web address in the browser. Addresses come from downloaded notices too, so anything but an
// http or https address with a host is logged and ignored (false).
bool open_url(const string_t& address);
bool open_url(const QString& address);
