// Shared by the drawing tests that show one window: its drawing surface brought to an exact size, and
// frames drawn until a probe of the picture holds.
#pragma once

#include "app/gui/gpu/gpu_widget.h"
#include "app/logic.h"
#include "qx/core/msgnode.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QThread>
#include <QWidget>
#include <QWindow>

#include <functional>

namespace qxtest {

// Shows the window and gives its drawing surface exactly that size.
inline void show_with_surface(QWidget* window, qx::NanoVGWidget* surface, int width, int height)
{
    window->show();
    QElapsedTimer timer;
    timer.start();
    // The bound (a minute) only guards against a hang: a busy machine may take its time.
    while (timer.elapsed() < 60000 && !(window->windowHandle() && window->windowHandle()->isExposed()))
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    window->resize(window->width() + width - surface->width(), window->height() + height - surface->height());
    QCoreApplication::processEvents();
}

// Frames of the surface, each read back into image, until the probe holds: false only after a minute, a
// bound that guards against a hang. Between frames the replies of the image thread are dispatched and the
// application tick uploads them.
inline bool frame_until(qx::NanoVGWidget* surface, qx::Logic& logic, QImage& image, const std::function<bool()>& done)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < 60000) {
        msgchannel_dispatch(0, TIMEUNIT_Zero);
        logic.update(0, TIMEUNIT_Zero);
        QCoreApplication::processEvents();
        image = surface->grabFramebuffer().convertToFormat(QImage::Format_RGB32);
        if (done())
            return true;
        QThread::msleep(20);
    }
    return false;
}

}  // namespace qxtest
