// Where Qt looks for its plug-ins and for the icons of the application.
#pragma once

// Adds the "plugins" folder beside the executable to Qt's library paths when that folder exists. The
// list is added to, never replaced: replacing it would hide the system's platform plug-ins.
void set_qt_plugin_path();

// Qt's search path for the prefix "icons": the data folder, the executable's folder, then the built-in
// resources, so a file in the data folder overrides one beside the executable, which overrides the
// built-in one.
void set_qt_icon_search_path();
