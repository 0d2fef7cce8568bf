// The desktop program's application object for benchmarks that draw on a display (run them under
// xvfb-run): started with shared OpenGL contexts and ended the way the program quits, so the
// drawing layer's context goes while the window system is still there.
#pragma once

#include "app/gui/gui_application.h"

#include <QCoreApplication>

#include <cstdio>
#include <cstdlib>

namespace bench {

// False, with a line saying why, when there is no display to draw on.
inline bool has_display(const char* name)
{
    if (std::getenv("DISPLAY") || std::getenv("WAYLAND_DISPLAY"))
        return true;
    std::printf("%s needs a display: run it under xvfb-run\n", name);
    return false;
}

inline qx::GUIApplication* start_gui_app(const char* name)
{
    setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
    QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
    static int argc = 1;
    static char* argv[] = {const_cast<char*>(name), nullptr};
    return new qx::GUIApplication(argc, argv);
}

inline void end_gui_app(qx::GUIApplication* app)
{
    QMetaObject::invokeMethod(app, "aboutToQuit", Qt::DirectConnection);
    delete app;
}

}  // namespace bench
