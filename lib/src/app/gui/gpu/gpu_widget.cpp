#include "app/gui/gpu/gpu_widget.h"

#include "app/appcontext.h"
#include "app/gui/gpu/gpu_vg.h"
#include "app/gui/gui_application.h"
#include "app/options.h"
#include "qx/core/log.h"
#include "qx/core/time.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QGuiApplication>
#include <QPointer>
#include <QWindow>
#include <QKeyEvent>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLFunctions>
#include <QOpenGLPaintDevice>
#include <QPainter>

#include <cstdlib>
#include <mutex>
#include <unordered_map>

#include <xcb/xcb.h>

namespace {

nanovgcontext_t g_shared{nullptr, nullptr, nullptr, nullptr, NanoVGContext_NotCreated};
std::mutex g_sharedLock;
gpu_t* g_sharedGPU = nullptr;

// The layer's images and faces, reached by the texture and GPU records through their hooks.
int image_create(void* ctx, uint32_t w, uint32_t h, const uint8_t* rgba)
{
    return nvgCreateImageRGBA(static_cast<NVGcontext*>(ctx), int(w), int(h), rgba);
}
void image_update(void* ctx, int image, const uint8_t* rgba)
{
    nvgUpdateImage(static_cast<NVGcontext*>(ctx), image, rgba);
}
void image_destroy(void* ctx, int image)
{
    nvgDeleteImage(static_cast<NVGcontext*>(ctx), image);
}
int font_find(void* ctx, const char* name)
{
    return ctx ? nvgFindFont(static_cast<NVGcontext*>(ctx), name) : -1;
}
int font_create(void* ctx, const char* name, const uint8_t* data, uint64_t size)
{
    return ctx ? nvgCreateFontMem(static_cast<NVGcontext*>(ctx), name, data, size) : -1;
}

void nanovgcontext_create(nanovgcontext_t& obj)
{
    QOpenGLContext* previous = QOpenGLContext::currentContext();
    QSurface* previousSurface = previous ? previous->surface() : nullptr;

    obj.context = new QOpenGLContext();
    obj.context->setShareContext(QOpenGLContext::globalShareContext());
    obj.context->create();
    obj.surface = new QOffscreenSurface();
    obj.surface->setFormat(obj.context->format());
    obj.surface->create();
    obj.state = NanoVGContext_Alive;

    if (obj.context->isValid() && obj.context->makeCurrent(obj.surface)) {
        const QSurfaceFormat format = obj.context->format();
        const int major = format.majorVersion(), minor = format.minorVersion();
        if (major > 3 || (major == 3 && minor > 1)) {
            obj.vg = nvgCreateQt(obj.context, obj.surface, NVG_SHADER_GL3);
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Graphics, "nanovg backend: GL%d.%d (using GL3 path)", major, minor);
        } else if (major < 2) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Graphics,
                       "GPU/driver only provides OpenGL %d.%d; this app requires 2.0+", major, minor);
        } else {
            obj.vg = nvgCreateQt(obj.context, obj.surface, NVG_SHADER_GL2);
            log_printf(LOGLEVEL_Info, LOGCATEGORY_Graphics, "nanovg backend: GL%d.%d (using GL2 fallback)", major,
                       minor);
        }
    }
    if (obj.vg) {
        obj.deleter = &nvgDeleteQt;
        gpuimagefns_t images{obj.vg, &image_create, &image_update, &image_destroy};
        gpuimage_set_functions(&images);
        gpufontfns_t fonts{&font_find, &font_create};
        gpu_set_font_functions(&fonts);
    }

    if (previous && previousSurface)
        previous->makeCurrent(previousSurface);
    else
        obj.context->doneCurrent();

    // The GUI application's own aboutToQuit handler, connected at its construction, destroys the GPU
    // record first; this one runs after it while the window system is still there.
    if (QCoreApplication* app = QCoreApplication::instance())
        QObject::connect(app, &QCoreApplication::aboutToQuit, app, [] { nanovgcontext_destroy(); });
}

gpu_t* application_gpu()
{
    if (auto* app = qobject_cast<qx::GUIApplication*>(QCoreApplication::instance())) return app->gpu();
    return g_sharedGPU;
}

}  // namespace

namespace {

struct DrawingProbe {
    bool known = false;
    bool supported = false;
    int samples = 4;
};
DrawingProbe g_probe;
int g_samplesOverride = -1;

const DrawingProbe& probe_drawing()
{
    if (!g_probe.known) {
        g_probe = DrawingProbe{};
        QOpenGLContext probe;
        g_probe.supported = probe.create();
        g_probe.known = true;
        QOffscreenSurface surface;
        if (g_probe.supported) {
            surface.setFormat(probe.format());
            surface.create();
        }
        if (g_probe.supported && surface.isValid() && probe.makeCurrent(&surface)) {
            const char* renderer = reinterpret_cast<const char*>(probe.functions()->glGetString(GL_RENDERER));
            g_probe.samples = samples_for_renderer(renderer);
            if (g_probe.samples == 0)
                log_printf(LOGLEVEL_Info, LOGCATEGORY_Graphics,
                           "software renderer (%s): shapes drawn without multisampling", renderer);
            probe.doneCurrent();
        }
        // The answer belongs to the application's platform: a later application probes again.
        if (QCoreApplication* app = QCoreApplication::instance())
            QObject::connect(app, &QObject::destroyed, [] { g_probe.known = false; });
    }
    return g_probe;
}

}  // namespace

bool drawing_supported()
{
    return probe_drawing().supported;
}

int drawing_samples()
{
    return g_samplesOverride >= 0 ? g_samplesOverride : probe_drawing().samples;
}

void drawing_override_samples(int samples)
{
    g_samplesOverride = samples;
}

int samples_for_renderer(const char* renderer)
{
    if (!renderer) return 4;
    const QByteArray name = QByteArray(renderer).toLower();
    for (const char* software : {"llvmpipe", "softpipe", "swrast", "software rasterizer", "swiftshader"})
        if (name.contains(software)) return 0;
    return 4;
}

nanovgcontext_t* nanovgcontext_shared()
{
    std::lock_guard<std::mutex> lock(g_sharedLock);
    if (g_shared.state == NanoVGContext_NotCreated) nanovgcontext_create(g_shared);
    return g_shared.state == NanoVGContext_Alive ? &g_shared : nullptr;
}

void nanovgcontext_destroy()
{
    std::lock_guard<std::mutex> lock(g_sharedLock);
    if (g_shared.state != NanoVGContext_Alive) {
        g_shared.state = NanoVGContext_Destroyed;
        return;
    }
    if (g_shared.vg) {
        gpuimage_set_functions(nullptr);
        gpu_set_font_functions(nullptr);
        if (g_shared.context->makeCurrent(g_shared.surface)) {
            g_shared.deleter(g_shared.vg);
            g_shared.context->doneCurrent();
        }
        g_shared.vg = nullptr;
    }
    delete g_shared.surface;
    delete g_shared.context;
    g_shared.surface = nullptr;
    g_shared.context = nullptr;
    g_shared.state = NanoVGContext_Destroyed;
}

namespace {

// Sent to a window whose cover changed: the surfaces in it look again whether they can be seen.
const QEvent::Type k_coverChanged = QEvent::Type(QEvent::registerEventType());

// Whether the X server reports a window fully covered by others (a maximised window over the whole
// program). Qt's event mask leaves visibility out and Qt never says: the mask is widened for each
// window asked about, and the answers are taken from the event stream on their way to Qt (which
// passes them on untouched). An expose, an unmap or the window's end count as uncovered, so a lost
// answer never keeps a window dark. Elsewhere (another platform, a compositing manager, which reports
// every window as unobscured) no window counts as covered. GUI thread only.
class WindowCover final : public QAbstractNativeEventFilter {
public:
    static bool covered(const QWidget* widget)
    {
        const QWindow* handle = widget->window()->windowHandle();
        if (!handle || !handle->handle())
            return false;
        WindowCover* cover = forApplication();
        return cover && cover->isCovered(xcb_window_t(handle->winId()));
    }

    bool nativeEventFilter(const QByteArray& type, void* message, qintptr*) override
    {
        if (type != "xcb_generic_event_t" || !message)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        switch (event->response_type & 0x7f) {
        case XCB_VISIBILITY_NOTIFY: {
            const auto* e = reinterpret_cast<const xcb_visibility_notify_event_t*>(event);
            set(e->window, e->state == XCB_VISIBILITY_FULLY_OBSCURED);
            break;
        }
        case XCB_EXPOSE:
            set(reinterpret_cast<const xcb_expose_event_t*>(event)->window, false);
            break;
        case XCB_UNMAP_NOTIFY:
            set(reinterpret_cast<const xcb_unmap_notify_event_t*>(event)->window, false);
            break;
        case XCB_DESTROY_NOTIFY:
            m_covered.erase(reinterpret_cast<const xcb_destroy_notify_event_t*>(event)->window);
            break;
        default:
            break;
        }
        return false;
    }

private:
    // One per application object (tests make several, one after the other); null off X11.
    static WindowCover* forApplication()
    {
        static WindowCover* s_cover = nullptr;
        static QPointer<QCoreApplication> s_app;
        QCoreApplication* app = QCoreApplication::instance();
        if (s_cover && s_app == app)
            return s_cover->m_connection ? s_cover : nullptr;
        if (!s_cover)
            s_cover = new WindowCover;  // lives as long as the process: the filter of every application
        else if (s_app)
            s_app->removeNativeEventFilter(s_cover);
        s_app = app;
        s_cover->m_covered.clear();
        s_cover->m_connection = nullptr;
        auto* gui = qobject_cast<QGuiApplication*>(app);
        auto* x11 = gui ? gui->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
        if (!x11 || !x11->connection())
            return nullptr;
        s_cover->m_connection = x11->connection();
        app->installNativeEventFilter(s_cover);
        return s_cover;
    }

    bool isCovered(xcb_window_t window)
    {
        const auto found = m_covered.find(window);
        if (found != m_covered.end())
            return found->second;
        // First asked: from now on the server reports the window's visibility to this connection.
        m_covered.emplace(window, false);
        xcb_get_window_attributes_reply_t* attributes =
            xcb_get_window_attributes_reply(m_connection, xcb_get_window_attributes(m_connection, window), nullptr);
        if (attributes) {
            const uint32_t mask = attributes->your_event_mask | XCB_EVENT_MASK_VISIBILITY_CHANGE;
            std::free(attributes);
            xcb_change_window_attributes(m_connection, window, XCB_CW_EVENT_MASK, &mask);
            xcb_flush(m_connection);
        }
        return false;
    }

    void set(xcb_window_t window, bool covered)
    {
        const auto found = m_covered.find(window);
        if (found == m_covered.end() || found->second == covered)
            return;
        found->second = covered;
        if (QWidget* top = QWidget::find(WId(window)))
            QCoreApplication::postEvent(top, new QEvent(k_coverChanged));
    }

    xcb_connection_t* m_connection = nullptr;
    std::unordered_map<xcb_window_t, bool> m_covered;  // the windows asked about
};

}  // namespace

namespace qx {

bool widget_in_sight(const QWidget* widget)
{
    if (!widget || !widget->isVisible() || widget->window()->isMinimized())
        return false;
    // A dock's tab behind another is moved out of its window, and is still "visible": the region its
    // parents and the widgets over it leave is what can be seen.
    if (widget->visibleRegion().isEmpty())
        return false;
    // Nor can a window that others cover whole.
    return !WindowCover::covered(widget);
}

NanoVGWidget::NanoVGWidget(QWidget* parent) : QOpenGLWidget(parent), m_uistate(this)
{
    gpuview_init(m_view);
    setMouseTracking(true);
    setFocusPolicy(Qt::StrongFocus);
    // An alpha-0 background keeps the previous frame under the new drawing.
    setUpdateBehavior(QOpenGLWidget::PartialUpdate);
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSamples(drawing_samples());
    setFormat(format);
    if (auto* app = qobject_cast<GUIApplication*>(QCoreApplication::instance()))
        connect(app, &GUIApplication::optionsChanged, this, &NanoVGWidget::populateOptions);
    populateOptions();
}

NanoVGWidget::~NanoVGWidget()
{
    closeGPU();
    gpuview_free(m_view);
}

void NanoVGWidget::setSharedGPU(gpu_t* gpu)
{
    g_sharedGPU = gpu;
}

void NanoVGWidget::requestUpdate()
{
    if (isInSight()) {
        update();
        return;
    }
    // Nobody would see the frame: it is drawn once the surface can be seen again. A surface that went
    // out of sight without a notice of its own (a move of a parent) says so now.
    m_updateWanted = true;
    if (m_inSight)
        queueSightCheck();
}

bool NanoVGWidget::pulseFrameDue() const
{
    return time_ticks() - m_uistate.timestamp() >= time_to_ticks(k_pulseFrameMs, TIMEUNIT_Milliseconds);
}

void NanoVGWidget::watchAncestors()
{
    QList<QPointer<QWidget>> chain;
    for (QWidget* w = parentWidget(); w; w = w->parentWidget()) {
        chain.append(w);
        if (w->isWindow())
            break;
    }
    if (chain == m_watched)
        return;
    for (const QPointer<QWidget>& w : m_watched)
        if (w)
            w->removeEventFilter(this);
    for (QWidget* w : chain)
        w->installEventFilter(this);
    m_watched = chain;
}

void NanoVGWidget::queueSightCheck()
{
    // Once the parents' geometry and order have settled: a tab change moves one dock out and another
    // in, one event at a time.
    if (m_sightCheckQueued)
        return;
    m_sightCheckQueued = true;
    QMetaObject::invokeMethod(this, [this] { checkSight(); }, Qt::QueuedConnection);
}

void NanoVGWidget::checkSight()
{
    m_sightCheckQueued = false;
    watchAncestors();
    const bool inSight = isInSight();
    if (inSight && m_updateWanted) {
        m_updateWanted = false;
        update();
    }
    if (inSight == m_inSight)
        return;
    m_inSight = inSight;
    // Out of sight (a tab in front, its window covered or minimised) no pointer is over the surface,
    // and a surface moved out of its window hears of no Leave.
    if (!inSight)
        m_uistate.recordLeave();
    emit sightChanged(inSight);
}

bool NanoVGWidget::eventFilter(QObject* watched, QEvent* event)
{
    switch (event->type()) {
    case QEvent::Move:
    case QEvent::Resize:
    case QEvent::Show:
    case QEvent::Hide:
    case QEvent::ZOrderChange:
    case QEvent::WindowStateChange:
    case QEvent::ParentChange:
        queueSightCheck();
        break;
    case QEvent::WindowDeactivate:
        // Another window took the pointer's clicks and keys: nothing here stays hovered.
        m_uistate.recordLeave();
        requestUpdate();
        break;
    default:
        if (event->type() == k_coverChanged)
            queueSightCheck();
        break;
    }
    return QOpenGLWidget::eventFilter(watched, event);
}

void NanoVGWidget::populateOptions()
{
    QColor colour(Qt::black);
    if (gblCtx && AppContext().options()) {
        const colour_t& c = AppContext().options()->preview.backgroundColour;
        colour = QColor::fromRgbF(c.red, c.green, c.blue, c.alpha);
    }
    setBackgroundColour(colour);
    update();
}

void NanoVGWidget::setBackgroundColour(const QColor& colour)
{
    if (colour == m_background) return;
    m_background = colour;
    update();
}

void NanoVGWidget::closeGPU()
{
    if (!m_gpuOpen) return;
    m_gpuOpen = false;
    gpu_t* gpu = application_gpu();
    makeCurrent();
    if (gpu) gpu_close(*gpu, m_view);
    doneCurrent();
    disconnect(m_contextConnection);
}

gpu_t* NanoVGWidget::openGPU(NVGcontext* vg)
{
    gpu_t* gpu = application_gpu();
    if (!gpu || m_gpuOpen) return gpu;
    m_gpuOpen = true;
    gpu_open(*gpu, vg);
    m_contextConnection = connect(context(), &QOpenGLContext::aboutToBeDestroyed, this, &NanoVGWidget::closeGPU);
    return gpu;
}

bool NanoVGWidget::event(QEvent* event)
{
    // Tab would move the focus before keyPressEvent ever saw it; the key table wants it.
    if (event->type() == QEvent::KeyPress && static_cast<QKeyEvent*>(event)->key() == Qt::Key_Tab) {
        keyPressEvent(static_cast<QKeyEvent*>(event));
        return true;
    }
    if (event->type() == QEvent::Move || event->type() == QEvent::Resize)
        queueSightCheck();
    return QOpenGLWidget::event(event);
}

void NanoVGWidget::mousePressEvent(QMouseEvent* event)
{
    m_uistate.recordMousePress(event);
    requestUpdate();
}

void NanoVGWidget::mouseReleaseEvent(QMouseEvent* event)
{
    m_uistate.recordMouseRelease(event);
    requestUpdate();
}

void NanoVGWidget::mouseDoubleClickEvent(QMouseEvent* event)
{
    m_uistate.recordMouseDoubleClick(event);
    requestUpdate();
}

void NanoVGWidget::mouseMoveEvent(QMouseEvent* event)
{
    m_uistate.recordMouseMove(event);
    requestUpdate();
}

void NanoVGWidget::wheelEvent(QWheelEvent* event)
{
    m_uistate.recordWheel(event);
    event->accept();
    requestUpdate();
}

void NanoVGWidget::keyPressEvent(QKeyEvent* event)
{
    m_uistate.recordKey(event, true);
    requestUpdate();
    QWidget::keyPressEvent(event);
}

void NanoVGWidget::keyReleaseEvent(QKeyEvent* event)
{
    m_uistate.recordKey(event, false);
    requestUpdate();
    QWidget::keyReleaseEvent(event);
}

void NanoVGWidget::enterEvent(QEnterEvent* event)
{
    m_uistate.recordEnter(event);
    requestUpdate();
}

void NanoVGWidget::leaveEvent(QEvent*)
{
    m_uistate.recordLeave();
    requestUpdate();
}

void NanoVGWidget::focusOutEvent(QFocusEvent* event)
{
    // The releases of what is held now go to whatever took the keyboard (a popup, another window). A
    // press on the surface gives it the focus, so a button held on it goes with the focus as well.
    m_uistate.recordFocusLoss();
    requestUpdate();
    QOpenGLWidget::focusOutEvent(event);
}

void NanoVGWidget::showEvent(QShowEvent*)
{
    watchAncestors();
    requestUpdate();
    queueSightCheck();
}

void NanoVGWidget::hideEvent(QHideEvent* event)
{
    m_uistate.recordLeave();
    checkSight();
    QOpenGLWidget::hideEvent(event);
}

void NanoVGWidget::initializeGL()
{
    nanovgcontext_shared();
}

void NanoVGWidget::paintGL()
{
    nanovgcontext_t* shared = nanovgcontext_shared();
    if (!shared || !shared->vg) return;
    if ((width() <= 0 || height() <= 0) && !m_painted) return;
    m_painted = true;
    if (m_background.alpha() > 0) {
        QOpenGLFunctions* f = context()->functions();
        f->glClearColor(m_background.redF(), m_background.greenF(), m_background.blueF(), m_background.alphaF());
        f->glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT | GL_STENCIL_BUFFER_BIT);
    }
    // The painter goes onto the bound framebuffer, not onto the widget: while a parent window is
    // being grabbed, Qt redirects painters opened on the widget into the picture and then covers
    // them with this framebuffer, which would hold the images without the paths and text.
    const qreal ratio = devicePixelRatioF();
    QOpenGLPaintDevice device(QSize(qRound(width() * ratio), qRound(height() * ratio)));
    device.setDevicePixelRatio(ratio);
    QPainter painter(&device);
    nvgBeginFrame(shared->vg, &painter, float(width()), float(height()), float(ratio));
    render(shared->vg);
    nvgEndFrame(shared->vg);
}

void NanoVGWidget::render(NVGcontext* vg)
{
    if (!vg) return;
    gpu_t* gpu = openGPU(vg);
    if (!gpu) return;
    m_uistate.beginFrame();
    gpu_frame_begin(*gpu);
    gpuview_release_textures(m_view);
    gpuview_release_photos(m_view);
    if (m_producer) {
        nvgPulse(vg, m_uistate.pulse);
        m_producer->draw(gpu, &m_view, &m_uistate);
    }
    gpu_update(*gpu);
    gpu_frame_end(*gpu);
    m_uistate.endFrame();
    // A click whose press and release came between two frames goes up in the next frame.
    if (m_uistate.hasQueuedInput()) requestUpdate();
}

}  // namespace qx
