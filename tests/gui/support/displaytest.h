// Shared by the tests that draw windows with OpenGL on a display (Xvfb with Mesa): the model fixture on
// the window system, skipped without a display, with the drawing layer taken down while the display is
// still there, and frames drawn until a probe of the picture holds.
#pragma once

#include "support/modeltest.h"

#include "app/gui/gpu/gpu_widget.h"
#include "qx/core/msgnode.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <link.h>

namespace qxtest {

class DisplayTest : public ModelTest {
protected:
    void SetUp() override
    {
        if (!getenv("DISPLAY"))
            GTEST_SKIP() << "needs a display (xvfb-run)";
        m_platform = "xcb";
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        ModelTest::SetUp();
    }
    void TearDown() override
    {
        if (!m_app)
            return;  // skipped before anything started
        dl_iterate_phdr(&keep_loaded, nullptr);
        // The drawing layer goes while the display is still there, after the GPU record.
        QMetaObject::invokeMethod(m_app, "aboutToQuit", Qt::DirectConnection);
        ModelTest::TearDown();
    }

    // Shows the window and gives its drawing surface exactly that size.
    static void showWithSurface(QWidget* window, qx::NanoVGWidget* surface, int width, int height)
    {
        window->show();
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 5000 && !(window->windowHandle() && window->windowHandle()->isExposed()))
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        window->resize(window->width() + width - surface->width(), window->height() + height - surface->height());
        QCoreApplication::processEvents();
    }

    // Frames of the surface, read back into m_image, until the probe holds (at most 10 s, as the image
    // thread decodes photos and the application tick uploads them).
    bool frameUntil(qx::NanoVGWidget* surface, const std::function<bool()>& done)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 10000) {
            msgchannel_dispatch(0, TIMEUNIT_Zero);
            logic().update(0, TIMEUNIT_Zero);
            QCoreApplication::processEvents();
            m_image = surface->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
            if (done())
                return true;
            QThread::msleep(20);
        }
        return false;
    }

    QImage m_image;

private:
    // Mesa's driver unloads at exit and leaves blocks the leak checker could not name; kept loaded,
    // they are named and suppressed with the other window-system libraries' own.
    static int keep_loaded(struct dl_phdr_info* info, size_t, void*)
    {
        if (info->dlpi_name && std::strstr(info->dlpi_name, "_dri.so"))
            dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
        return 0;
    }
};

}  // namespace qxtest
