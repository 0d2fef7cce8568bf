// The OpenGL widget every drawing window draws through, and the program-wide drawing context it
// shares with all others.
//
// One drawing-layer context serves every widget: it lives on a private OpenGL context (with an
// offscreen surface to make it current) in the share group of all widget contexts, so its shader,
// fonts and textures are seen by every widget. A widget opens the application's GPU record on its
// first frame and gives the reference back when its own context goes away (a dock floated or
// docked again re-creates it) or when it is destroyed.
#pragma once

#include "app/gui/gpu/gpu_gpu.h"
#include "app/gui/gpu/gpu_uistate.h"

#include <QColor>
#include <QList>
#include <QMetaObject>
#include <QOpenGLWidget>
#include <QPointer>

struct NVGcontext;
class QOffscreenSurface;
class QOpenGLContext;

enum NanoVGContextState : int { NanoVGContext_NotCreated = 0, NanoVGContext_Alive, NanoVGContext_Destroyed };

struct nanovgcontext_t {
    QOpenGLContext* context;
    QOffscreenSurface* surface;
    NVGcontext* vg;  // null when the driver is below OpenGL 2.0 or the shader did not build
    void (*deleter)(NVGcontext*);
    NanoVGContextState state;
};

// Whether the platform can create an OpenGL context at all. Qt cannot compose an OpenGL widget into a
// window without one (it crashes on the first flush), so windows leave their drawing surface out
// when this is false. Probed once per application (GUI thread).
bool drawing_supported();

// The samples per pixel of a drawing widget: 4, so the paint engine smooths the edges of shapes;
// none on a software rasteriser, which pays for every sample of every pixel on the processor (the
// frame takes about twice as long there, and windows that must keep up with live view would not).
// Text and images look the same either way. Decided from the same probe as drawing_supported().
int drawing_samples();
// The rule behind it, from the OpenGL renderer string (null: unknown, treated as hardware).
int samples_for_renderer(const char* renderer);
// Tests draw the multisampled path on a software renderer too: widgets made while it is 0 or more
// use that many samples; -1 goes back to the probe's choice.
void drawing_override_samples(int samples);

// Creates the context on the first call; null once it has been destroyed.
nanovgcontext_t* nanovgcontext_shared();
// Runs once: frees the layer's context and the private OpenGL context. The program calls it when the
// application is about to quit (after the GPU record is destroyed): at static destruction the window
// system connection is already gone.
void nanovgcontext_destroy();

namespace qx {

// Whether anyone can see the widget: it is shown, its window is not minimised, it is neither covered
// within its window nor moved out of it (as a dock's tab behind another is), and the window system
// does not report its window fully covered by other windows (X11 without a compositing manager).
bool widget_in_sight(const QWidget* widget);

// A frame whose only change is a pulsing colour (a warning, a badge's light, the clipping highlight)
// comes at most this often. The pulse runs from dark to bright and back in a second, so a step of this
// length still reads as a pulse, while a frame of a large surface costs tens of milliseconds of processor
// time on a software renderer: one every 30 ms GUI tick kept two cores busy.
constexpr int64_t k_pulseFrameMs = 80;

class NanoVGWidget : public QOpenGLWidget
{
    Q_OBJECT

public:
    // The window that draws a widget's content, once per repaint.
    class ContentProducer
    {
    public:
        virtual ~ContentProducer() = default;
        virtual void draw(gpu_t* gpu, gpuview_t* view, UIState* ui) = 0;
    };

    explicit NanoVGWidget(QWidget* parent = nullptr);
    ~NanoVGWidget() override;

    void setContentProducer(ContentProducer* producer) { m_producer = producer; }
    void setBackgroundColour(const QColor& colour);
    const QColor& backgroundColour() const { return m_background; }
    bool isGPUOpen() const { return m_gpuOpen; }
    UIState* uiState() { return &m_uistate; }
    bool isInSight() const { return widget_in_sight(this); }
    // Whether a frame that only moves a pulse on is due: the last frame began k_pulseFrameMs ago or more.
    bool pulseFrameDue() const;

    // The GPU record of a program that has no GUI application object (tests, benchmarks); the
    // application's own record wins when there is one.
    static void setSharedGPU(gpu_t* gpu);

signals:
    // The surface came into sight or went out of it; windows that animate start or stop their tick.
    void sightChanged(bool inSight);

public slots:
    // Out of sight, the wish is kept and the frame drawn once the surface can be seen again.
    void requestUpdate();
    void populateOptions();

protected slots:
    void closeGPU();

protected:
    bool event(QEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;
    void mouseDoubleClickEvent(QMouseEvent* event) override;
    void mouseMoveEvent(QMouseEvent* event) override;
    void wheelEvent(QWheelEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;
    void keyReleaseEvent(QKeyEvent* event) override;
    void enterEvent(QEnterEvent* event) override;
    void leaveEvent(QEvent* event) override;
    void focusOutEvent(QFocusEvent* event) override;
    void showEvent(QShowEvent* event) override;
    void hideEvent(QHideEvent* event) override;
    void initializeGL() override;
    void paintGL() override;
    virtual void render(NVGcontext* vg);

    gpu_t* openGPU(NVGcontext* vg);

private:
    void watchAncestors();
    void queueSightCheck();
    void checkSight();

    ContentProducer* m_producer = nullptr;
    bool m_gpuOpen = false;
    bool m_painted = false;
    QColor m_background{Qt::black};
    gpuview_t m_view;
    UIState m_uistate;
    QMetaObject::Connection m_contextConnection;
    bool m_inSight = false;
    bool m_updateWanted = false;
    bool m_sightCheckQueued = false;
    QList<QPointer<QWidget>> m_watched;  // the parents up to the window, whose moves and states hide us
};

}  // namespace qx

// Producers are QWidgets that list the interface as a second base (Q_INTERFACES).
Q_DECLARE_INTERFACE(qx::NanoVGWidget::ContentProducer, "NanoVGWidget::ContentProducer")
