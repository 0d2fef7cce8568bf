// The desktop program's application object for benchmarks that draw on a display (run them under
// xvfb-run): started with shared OpenGL contexts and ended the way the program quits, so the
// drawing layer's context goes while the window system is still there.
#pragma once

#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/gui_application.h"

#include <QCoreApplication>
#include <QOpenGLContext>
#include <QOpenGLFunctions>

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

// Draws one frame of a drawing surface outside the event loop and waits for the GPU. The surfaces are
// the windows' own plain drawing widgets: their protected paint call is reached through a member
// pointer taken in a subclass, never by casting a widget to a type it is not (the compiler may drop
// every call made through a class of which no object exists).
struct PaintAccess : qx::NanoVGWidget {
    using qx::NanoVGWidget::paintGL;
};
inline void draw_frame(qx::NanoVGWidget& surface)
{
    void (qx::NanoVGWidget::*const paint)() = &PaintAccess::paintGL;
    surface.makeCurrent();
    (surface.*paint)();
    surface.context()->functions()->glFinish();
    surface.doneCurrent();
}

inline void end_gui_app(qx::GUIApplication* app)
{
    QMetaObject::invokeMethod(app, "aboutToQuit", Qt::DirectConnection);
    delete app;
}

}  // namespace bench
