#include "app/gui/gpu/gpu_vg.h"

#include <QGlyphRun>
#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLExtraFunctions>
#include <QOpenGLFunctions>
#include <QOpenGLShaderProgram>
#include <QPainter>
#include <QPainterPath>
#include <QRawFont>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

namespace {

struct VgState {
    float tx = 0.0f, ty = 0.0f;
    bool scissored = false;
    QRectF scissor;  // in surface pixels, the translation already applied
    NVGpaint fill{};
    NVGcolor stroke{0.0f, 0.0f, 0.0f, 1.0f};
    float strokeWidth = 1.0f;
    int font = -1;
    float fontSize = 16.0f;
    int align = NVG_ALIGN_LEFT | NVG_ALIGN_BASELINE;
    bool additive = false;
    float pulse = 0.0f;
    bool highlight = false;
};

struct VgFont {
    std::string name;
    QByteArray data;
    std::map<int, QRawFont> sizes;  // by size in 1/100 pixel
};

// An image: a texture of its own, or (a small one, such as a thumbnail) a slot of a shared page, so
// that a grid of thumbnails is drawn from one texture in one draw. A software renderer copies its
// sampler state at every change of texture, which made a frame of 200 thumbnails pay that 200 times.
struct VgImage {
    GLuint texture;
    int width, height;
    int page = -1;  // index into the pages, -1: its own texture
    int x = 0, y = 0;  // where it lies in its page
};

// Pages hold images up to this size each; the page is as large as the renderer allows up to its size.
constexpr int k_pageSize = 2048;
constexpr int k_pageImageMax = 256;
// Slots come in sizes rounded up to this step (with a texel of gap on the right and bottom, never
// sampled: the image program keeps its samples on the image's own texels).
constexpr int k_slotStep = 16;

// A row of slots of one size, across its page from the left.
struct VgShelf {
    VgShelf(int t, int h, int w) : top(t), height(h), slotWidth(w) {}
    int top, height, slotWidth;
    int nextX = 0;  // where the next new slot starts
    int live = 0;  // slots in use
    std::vector<int> freeX;  // slots given back, for reuse
};

// A page: its shelves top to bottom, packed; empty shelves at the bottom are given back at once, so a
// page without shelves holds no image.
struct VgPage {
    GLuint texture = 0;
    int size = 0;
    std::vector<VgShelf> shelves;
};

// An image fill waiting to be drawn: its triangles (with all its shader values) in the pending
// vertices, and where it lands in surface pixels.
struct VgImageDraw {
    GLuint texture;
    int image;
    bool additive;
    bool highlight;
    GLint first;
    GLsizei count;
    QRectF bounds;
};

// A filled or outlined rectangle waiting to be drawn, like an image fill.
struct VgShapeDraw {
    bool additive;
    GLint first;
    GLsizei count;
    QRectF bounds;
};

// The layer's own programs (see the shader sources below).
enum VgProgram { VgProgram_Image, VgProgram_ImageHighlight, VgProgram_Shape, VgProgram_Count };

struct VgProgramSlot {
    std::unique_ptr<QOpenGLShaderProgram> program;
    int viewSize = -1, tex = -1, ratio = -1;
    std::vector<int> sizes;  // of each attribute, in floats
};

// Text waiting to be drawn: its glyphs' quads in the pending text vertices (laid out as image fills,
// sampling the glyph atlas), and where it lands in surface pixels.
struct VgTextDraw {
    bool additive;
    GLint first;
    GLsizei count;
    QRectF bounds;
};

// A glyph's picture in the atlas, in device pixels: where it lies there (w 0: nothing to draw, as for
// a space) and where its top-left corner lies from the pen on the baseline.
struct VgGlyph {
    int x, y, w, h;
    int left, top;
};

constexpr int k_atlasSize = 1024;

// Shaped text kept between frames: a grid of 200 tiles would otherwise look up the same glyphs again
// on every repaint.
struct VgRun {
    QGlyphRun run;
    float advance;
    QRectF ink;  // what the glyphs cover, from the point the run is drawn at
};
struct VgBox {
    QGlyphRun run;
    float left, top, right, bottom;
    QRectF ink;
};

constexpr size_t k_maxCachedRuns = 8192;

// At most this many shapes, image fills or texts wait: every later draw is checked against each of
// them, so the wait is bounded to keep that check from growing with the square of a large frame.
constexpr size_t k_maxPending = 256;

// What the current path is: a lone rectangle or rounded rectangle is filled and outlined by the
// layer's own shape program (smooth edges without multisampling, many in one draw); anything else
// goes to the paint engine as a general path (stencilled or triangulated on every fill).
enum VgShape { VgShape_Empty, VgShape_Rect, VgShape_Rounded, VgShape_Other };

}  // namespace

struct NVGcontext {
    QOpenGLContext* context = nullptr;
    QOffscreenSurface* surface = nullptr;
    NVGshaderVersion version = NVG_SHADER_GL3;
    VgProgramSlot programs[VgProgram_Count];
    GLuint vbo = 0;

    QPainter* painter = nullptr;
    float width = 0.0f, height = 0.0f, ratio = 1.0f;
    GLuint frameVao = 0;  // a core-profile widget context needs a vertex array; made once per frame
    std::vector<VgState> states;
    QPainterPath path;
    VgShape shape = VgShape_Empty;
    QRectF shapeRect;  // of a lone rectangle or rounded rectangle
    float shapeRadii[4] = {};  // top-left, top-right, bottom-right, bottom-left

    // What the painter was last set to, so that unchanged state is not sent again.
    bool appliedValid = false;
    float appliedTx = 0.0f, appliedTy = 0.0f;
    bool appliedScissored = false;
    QRectF appliedScissor;
    bool appliedAdditive = false;

    std::vector<VgFont> fonts;
    std::unordered_map<std::string, VgRun> runs;
    std::unordered_map<std::string, VgBox> boxes;
    std::unordered_map<int, VgImage> images;
    int nextImage = 1;
    std::vector<VgPage> pages;  // of small images; an emptied page keeps its index with texture 0
    std::vector<VgImageDraw> pendingImages;
    std::vector<float> pendingVertices;
    std::vector<VgShapeDraw> pendingShapes;
    std::vector<float> pendingShapeVertices;
    QRectF pendingShapesBounds;
    std::vector<float> fan;  // the path's triangles, positions only
    std::vector<float> clipped;  // the same, cut to the scissor

    // Text waiting to be drawn.
    std::vector<VgTextDraw> pendingTexts;
    std::vector<float> pendingTextVertices;
    QRectF pendingTextsBounds;

    // The glyph atlas: every glyph drawn since it was last emptied, white with its coverage as alpha,
    // packed in rows; the texture is brought up to date when pending text is drawn.
    QImage atlas;  // RGBA
    GLuint atlasTexture = 0;
    QRect atlasDirty;
    int atlasX = 0, atlasY = 0, atlasRowHeight = 0;
    std::unordered_map<uint64_t, VgGlyph> glyphs;  // by face, size and glyph

    // The brush of the last solid fill, handed to the painter again while its colour stays: the paint
    // engine tells brushes apart by identity and would set its shader values up again for an equal one.
    QBrush solid;
    QRectF pendingBounds;  // all pending images together
};

namespace {

VgState& state(NVGcontext* ctx)
{
    return ctx->states.back();
}

QColor qcolour(const NVGcolor& c)
{
    auto clamp = [](float v) { return v < 0.0f ? 0.0f : (v > 1.0f ? 1.0f : v); };
    return QColor::fromRgbF(clamp(c.r), clamp(c.g), clamp(c.b), clamp(c.a));
}

// Makes a context of the layer's share group current for an image call: the one already current when
// it shares, else the layer's own on its surface, restoring the previous one afterwards. Replies of the
// image thread are uploaded in the application tick, outside any widget's paint.
class ShareGroupCurrent
{
public:
    explicit ShareGroupCurrent(NVGcontext* ctx) : m_ctx(ctx)
    {
        QOpenGLContext* current = QOpenGLContext::currentContext();
        if (current && (current == ctx->context || QOpenGLContext::areSharing(current, ctx->context))) {
            m_funcs = current->functions();
            return;
        }
        m_previous = current;
        m_previousSurface = current ? current->surface() : nullptr;
        if (!ctx->context || !ctx->surface || !ctx->context->makeCurrent(ctx->surface)) return;
        m_made = true;
        m_funcs = ctx->context->functions();
    }
    ~ShareGroupCurrent()
    {
        if (!m_made) return;
        if (m_previous && m_previousSurface)
            m_previous->makeCurrent(m_previousSurface);
        else
            m_ctx->context->doneCurrent();
    }
    QOpenGLFunctions* functions() const { return m_funcs; }

private:
    NVGcontext* m_ctx;
    QOpenGLContext* m_previous = nullptr;
    QSurface* m_previousSurface = nullptr;
    QOpenGLFunctions* m_funcs = nullptr;
    bool m_made = false;
};

// The layer's own programs, drawn between the paint engine's draws in one native-painting bracket:
// the image fill (plain, and with the clipping highlight: a software renderer runs both sides of a
// branch, so the highlight's test would cost every plain fill its price) and the shape (rectangles and
// rounded rectangles, filled or outlined, their edges smoothed by the distance to the outline, so no
// multisampling is needed for them). Everything a draw sets travels with its vertices rather than in
// uniforms, so draws of one program and texture are one draw call. The scissor is applied by cutting
// the triangles before they are queued, so no fragment is tested for it.

// Image fill: the pattern's inverse mapping, the saturating factor, alpha and the highlight, with the
// colour written premultiplied as the paint engine blends it. Samples are kept within the centres of
// the image's edge texels (what clamping to the edge does for a texture of its own), so an image in a
// page never shows its neighbours.
const int k_imageFloats = 17;  // position 2, uv rows 3 + 3, colour 4, pulse 1, sample bounds 4

const char* k_imageVertex = R"(
void main()
{
    vec3 p = vec3(vertex, 1.0);
    uv = vec2(dot(uvRow0, p), dot(uvRow1, p));
    uvBounds = boundsIn;
    inner = innerIn;
    pulse = pulseIn;
    gl_Position = vec4(2.0 * vertex.x / viewSize.x - 1.0, 1.0 - 2.0 * vertex.y / viewSize.y, 0.0, 1.0);
}
)";

const char* k_imageFragment = R"(
uniform sampler2D tex;
void main()
{
    vec4 c = SAMPLE(tex, clamp(uv, uvBounds.xy, uvBounds.zw));
#ifdef HIGHLIGHT
    vec3 d = abs(c.rgb - vec3(0.5));
    if (max(d.r, max(d.g, d.b)) >= 0.48) c.rgb = mix(c.rgb, vec3(1.0) - c.rgb, pulse);
#endif
    vec3 rgb = clamp(c.rgb * inner.rgb, 0.0, 1.0);
    float a = c.a * inner.a;
    FRAGCOLOR = vec4(rgb * a, a);
}
)";

// Shape: a box (centre and half size) with a radius per corner (top-left, top-right, bottom-right,
// bottom-left) and the half width of its outline (0: filled). Coverage is the signed distance to the
// outline in device pixels; a corner without radius stays square, as a mitred outline is.
const int k_shapeFloats = 15;  // position 2, colour 4, box 4, radii 4, half width 1

const char* k_shapeVertex = R"(
void main()
{
    fpos = vertex;
    colour = colourIn;
    box = boxIn;
    radii = radiiIn;
    halfWidth = halfWidthIn;
    gl_Position = vec4(2.0 * vertex.x / viewSize.x - 1.0, 1.0 - 2.0 * vertex.y / viewSize.y, 0.0, 1.0);
}
)";

const char* k_shapeFragment = R"(
uniform float ratio;
void main()
{
    vec2 p = fpos - box.xy;
    float r = p.x < 0.0 ? (p.y < 0.0 ? radii.x : radii.w) : (p.y < 0.0 ? radii.y : radii.z);
    vec2 q = abs(p) - box.zw + vec2(r);
    float d = r > 0.0 ? min(max(q.x, q.y), 0.0) + length(max(q, vec2(0.0))) - r : max(q.x, q.y);
    float cover = halfWidth > 0.0 ? clamp((halfWidth - abs(d)) * ratio + 0.5, 0.0, 1.0)
                                  : clamp(0.5 - d * ratio, 0.0, 1.0);
    float a = colour.a * cover;
    FRAGCOLOR = vec4(colour.rgb * a, a);
}
)";

struct VgProgramSource {
    const char* vertex;
    const char* fragment;
    const char* define;
    const char* attributes;  // "type name" per line, in attribute order
    const char* varyings;    // "type name" per line, "flat type name" for a value of the whole draw
};

const VgProgramSource k_programs[VgProgram_Count] = {
    {k_imageVertex, k_imageFragment, "",
     "vec2 vertex\nvec3 uvRow0\nvec3 uvRow1\nvec4 innerIn\nfloat pulseIn\nvec4 boundsIn\n",
     "vec2 uv\nflat vec4 uvBounds\nflat vec4 inner\nflat float pulse\n"},
    {k_imageVertex, k_imageFragment, "#define HIGHLIGHT\n",
     "vec2 vertex\nvec3 uvRow0\nvec3 uvRow1\nvec4 innerIn\nfloat pulseIn\nvec4 boundsIn\n",
     "vec2 uv\nflat vec4 uvBounds\nflat vec4 inner\nflat float pulse\n"},
    {k_shapeVertex, k_shapeFragment, "",
     "vec2 vertex\nvec4 colourIn\nvec4 boxIn\nvec4 radiiIn\nfloat halfWidthIn\n",
     "vec2 fpos\nflat vec4 colour\nflat vec4 box\nflat vec4 radii\nflat float halfWidth\n"},
};

bool build_program(NVGcontext* ctx, int which)
{
    const VgProgramSource& src = k_programs[which];
    const bool gl3 = ctx->version == NVG_SHADER_GL3;
    QByteArray vs = gl3 ? "#version 150 core\n" : "#version 120\n";
    QByteArray fs = vs + src.define;
    vs += "uniform vec2 viewSize;\n";
    VgProgramSlot& slot = ctx->programs[which];
    slot.sizes.clear();
    QList<QByteArray> names;
    for (const QByteArray& line : QByteArray(src.attributes).split('\n')) {
        if (line.isEmpty()) continue;
        vs += (gl3 ? "in " : "attribute ") + line + ";\n";
        names.push_back(line.mid(line.indexOf(' ') + 1));
        slot.sizes.push_back(line.startsWith("vec") ? line.at(3) - '0' : 1);
    }
    for (QByteArray line : QByteArray(src.varyings).split('\n')) {
        if (line.isEmpty()) continue;
        // A value the same on every vertex of a draw: not interpolated where the language allows.
        const bool flat = line.startsWith("flat ");
        if (flat) line = line.mid(5);
        const QByteArray qualifier = flat && gl3 ? "flat " : "";
        vs += qualifier + (gl3 ? "out " : "varying ") + line + ";\n";
        fs += qualifier + (gl3 ? "in " : "varying ") + line + ";\n";
    }
    fs += gl3 ? "out vec4 outColour;\n#define SAMPLE texture\n#define FRAGCOLOR outColour\n"
              : "#define SAMPLE texture2D\n#define FRAGCOLOR gl_FragColor\n";
    vs += src.vertex;
    fs += src.fragment;
    auto program = std::make_unique<QOpenGLShaderProgram>();
    if (!program->addShaderFromSourceCode(QOpenGLShader::Vertex, vs) ||
        !program->addShaderFromSourceCode(QOpenGLShader::Fragment, fs))
        return false;
    for (int i = 0; i < int(names.size()); ++i) program->bindAttributeLocation(names[i], i);
    if (!program->link()) return false;
    slot.viewSize = program->uniformLocation("viewSize");
    slot.tex = program->uniformLocation("tex");
    slot.ratio = program->uniformLocation("ratio");
    slot.program = std::move(program);
    return true;
}

// Cuts the triangles of a fan (surface pixels) to an axis-aligned rectangle, each triangle into the
// convex polygon left of it, fanned again.
void clip_fan(const std::vector<float>& fan, const QRectF& r, std::vector<float>& out)
{
    out.clear();
    const float edge[4] = {float(r.left()), float(r.top()), float(r.right()), float(r.bottom())};
    std::vector<QPointF> poly, next;
    for (size_t t = 0; t + 5 < fan.size(); t += 6) {
        poly = {QPointF(fan[t], fan[t + 1]), QPointF(fan[t + 2], fan[t + 3]), QPointF(fan[t + 4], fan[t + 5])};
        for (int side = 0; side < 4 && !poly.empty(); ++side) {
            // Distance inside the edge: left and top keep larger coordinates, right and bottom smaller.
            auto inside = [&](const QPointF& p) {
                const float v = float(side % 2 == 0 ? p.x() : p.y());
                return side < 2 ? v - edge[side] : edge[side] - v;
            };
            next.clear();
            for (size_t i = 0; i < poly.size(); ++i) {
                const QPointF& a = poly[i];
                const QPointF& b = poly[(i + 1) % poly.size()];
                const float da = inside(a), db = inside(b);
                if (da >= 0.0f) next.push_back(a);
                if ((da >= 0.0f) != (db >= 0.0f)) next.push_back(a + (b - a) * qreal(da / (da - db)));
            }
            poly.swap(next);
        }
        for (size_t i = 1; i + 1 < poly.size(); ++i) {
            for (const QPointF& q : {poly[0], poly[i], poly[i + 1]}) {
                out.push_back(float(q.x()));
                out.push_back(float(q.y()));
            }
        }
    }
}

// Two triangles covering a rectangle (surface pixels), into the fan.
void rect_fan(std::vector<float>& fan, const QRectF& r)
{
    const float l = float(r.left()), t = float(r.top()), rt = float(r.right()), b = float(r.bottom());
    fan = {l, t, rt, t, rt, b, l, t, rt, b, l, b};
}

// The triangles a draw queues: the fan itself, or what the scissor leaves of it (null: nothing).
const std::vector<float>* scissored(NVGcontext* ctx, const VgState& s, const std::vector<float>& fan)
{
    if (!s.scissored) return &fan;
    clip_fan(fan, s.scissor, ctx->clipped);
    return ctx->clipped.empty() ? nullptr : &ctx->clipped;
}

// Appends each vertex of the triangles (positions) followed by the draw's values.
template <size_t N>
void append_vertices(std::vector<float>& v, const std::vector<float>& triangles, const float (&values)[N])
{
    for (size_t i = 0; i + 1 < triangles.size(); i += 2) {
        v.push_back(triangles[i]);
        v.push_back(triangles[i + 1]);
        v.insert(v.end(), std::begin(values), std::end(values));
    }
}

void apply_state(NVGcontext* ctx)
{
    const VgState& s = state(ctx);
    QPainter* p = ctx->painter;
    if (ctx->appliedValid && ctx->appliedTx == s.tx && ctx->appliedTy == s.ty &&
        ctx->appliedScissored == s.scissored && (!s.scissored || ctx->appliedScissor == s.scissor) &&
        ctx->appliedAdditive == s.additive)
        return;
    // The clip is set in surface pixels, before the translation.
    p->setTransform(QTransform());
    if (s.scissored)
        p->setClipRect(s.scissor);
    else
        p->setClipping(false);
    p->setTransform(QTransform::fromTranslate(s.tx, s.ty));
    p->setCompositionMode(s.additive ? QPainter::CompositionMode_Plus : QPainter::CompositionMode_SourceOver);
    ctx->appliedValid = true;
    ctx->appliedTx = s.tx;
    ctx->appliedTy = s.ty;
    ctx->appliedScissored = s.scissored;
    ctx->appliedScissor = s.scissor;
    ctx->appliedAdditive = s.additive;
}

// Each subpath as a triangle fan in surface pixels (image fills are rectangles and other convex
// shapes), into the fan; false when the path gave no triangle.
bool fan_vertices(NVGcontext* ctx, const VgState& s, QRectF* bounds)
{
    std::vector<float>& v = ctx->fan;
    v.clear();
    auto add = [&](const QPointF& q) {
        v.push_back(float(q.x()) + s.tx);
        v.push_back(float(q.y()) + s.ty);
    };
    if (ctx->shape == VgShape_Rect) {
        rect_fan(v, ctx->shapeRect.translated(s.tx, s.ty));
    } else {
        const QList<QPolygonF> polygons = ctx->path.toSubpathPolygons();
        for (const QPolygonF& poly : polygons) {
            qsizetype n = poly.size();
            if (n >= 2 && poly.first() == poly.last()) --n;
            for (qsizetype i = 1; i + 1 < n; ++i) {
                add(poly[0]);
                add(poly[i]);
                add(poly[i + 1]);
            }
        }
    }
    if (v.empty()) return false;
    float l = v[0], t = v[1], r = l, b = t;
    for (size_t i = 0; i < v.size(); i += 2) {
        l = std::min(l, v[i]), r = std::max(r, v[i]);
        t = std::min(t, v[i + 1]), b = std::max(b, v[i + 1]);
    }
    *bounds = QRectF(QPointF(l, t), QPointF(r, b));
    return true;
}

void flush_pending(NVGcontext* ctx);
void flush_texts_under(NVGcontext* ctx, const QRectF& bounds);

bool programs_ready(const NVGcontext* ctx)
{
    for (const VgProgramSlot& slot : ctx->programs)
        if (!slot.program) return false;
    return true;
}

// Whether any of the pending draws lies under an area (surface pixels).
template <typename Draw>
bool any_under(const std::vector<Draw>& draws, const QRectF& all, const QRectF& bounds)
{
    if (draws.empty() || !all.intersects(bounds)) return false;
    for (const Draw& d : draws)
        if (d.bounds.intersects(bounds)) return true;
    return false;
}

// Image fills are not drawn at once but collected and drawn together (one vertex upload, one
// change between the paint engine and the image shader, one draw per run of fills of the same
// texture) when something that could cover them is about to be painted, or at the frame's end.
// Painting an image between the paint engine's own draws costs a full state round trip, and every
// change of shader values between draws costs the renderer a copy of its state; a grid of thumbnails
// would pay both for every tile.
void queue_image(NVGcontext* ctx, const NVGpaint& paint)
{
    const VgState& s = state(ctx);
    auto it = ctx->images.find(paint.image);
    if (it == ctx->images.end() || !programs_ready(ctx)) return;

    // Surface pixel -> texture fraction: undo the translation, the pattern transform, then the extent.
    const float* x = paint.xform;
    float det = x[0] * x[3] - x[2] * x[1];
    if (det == 0.0f || paint.extent[0] == 0.0f || paint.extent[1] == 0.0f) return;
    QRectF bounds;
    if (!fan_vertices(ctx, s, &bounds)) return;
    float ia = x[3] / det, ib = -x[1] / det, ic = -x[2] / det, id = x[0] / det;
    float ie = -(ia * (x[4] + s.tx) + ic * (x[5] + s.ty));
    float iff = -(ib * (x[4] + s.tx) + id * (x[5] + s.ty));
    float sx = 1.0f / paint.extent[0], sy = 1.0f / paint.extent[1];
    const std::vector<float>* triangles = scissored(ctx, s, ctx->fan);
    if (!triangles) return;
    if (s.scissored) bounds = bounds.intersected(s.scissor);
    // A pixel of margin: the edge pixels the multisampled fill touches. Whatever must be drawn first
    // is drawn before this fill's vertices join the pending ones.
    bounds.adjust(-1, -1, 1, 1);
    flush_texts_under(ctx, bounds);
    if (ctx->pendingImages.size() >= k_maxPending) flush_pending(ctx);
    const NVGcolor& c = paint.innerColor;
    float values[k_imageFloats - 2] = {ia * sx, ic * sx, ie * sx, ib * sy, id * sy, iff * sy,
                                       c.r, c.g, c.b, c.a, s.pulse, 0.0f, 0.0f, 1.0f, 1.0f};
    const VgImage& image = it->second;
    if (image.page >= 0) {
        // Image fraction -> page fraction, and samples kept on the image's own texels.
        const float size = float(ctx->pages[size_t(image.page)].size);
        const float kx = float(image.width) / size, ky = float(image.height) / size;
        for (int i = 0; i < 3; ++i) values[i] *= kx, values[3 + i] *= ky;
        values[2] += float(image.x) / size;
        values[5] += float(image.y) / size;
        values[11] = (float(image.x) + 0.5f) / size;
        values[12] = (float(image.y) + 0.5f) / size;
        values[13] = (float(image.x + image.width) - 0.5f) / size;
        values[14] = (float(image.y + image.height) - 0.5f) / size;
    }
    std::vector<float>& v = ctx->pendingVertices;
    const size_t first = v.size() / k_imageFloats;
    append_vertices(v, *triangles, values);

    VgImageDraw d;
    d.texture = it->second.texture;
    d.image = paint.image;
    d.additive = s.additive;
    d.highlight = s.highlight;
    d.first = GLint(first);
    d.count = GLsizei(triangles->size() / 2);
    d.bounds = bounds;
    ctx->pendingBounds = ctx->pendingImages.empty() ? d.bounds : ctx->pendingBounds.united(d.bounds);
    ctx->pendingImages.push_back(d);
}

// Shapes are collected like image fills and drawn before them, all in one draw: a grid of tiles is
// then one draw for every background, however many thumbnails lie on them. So a shape that would
// cover a pending image or text draws what is pending first.
void queue_shape(NVGcontext* ctx, const NVGcolor& colour, float halfWidth)
{
    const VgState& s = state(ctx);
    if (!programs_ready(ctx)) return;
    const QRectF& r = ctx->shapeRect;
    // Everything the outline's smoothed edge touches, in surface pixels.
    const float margin = halfWidth + 1.0f;
    const QRectF user = r.adjusted(-margin, -margin, margin, margin);
    const QRectF area = user.translated(s.tx, s.ty);
    rect_fan(ctx->fan, area);
    const std::vector<float>* triangles = scissored(ctx, s, ctx->fan);
    if (!triangles) return;
    const QRectF bounds = s.scissored ? area.intersected(s.scissor) : area;
    flush_texts_under(ctx, bounds);
    if (any_under(ctx->pendingImages, ctx->pendingBounds, bounds) || ctx->pendingShapes.size() >= k_maxPending)
        flush_pending(ctx);

    const QPointF centre = r.center() + QPointF(s.tx, s.ty);
    const float* radii = ctx->shapeRadii;
    const float values[k_shapeFloats - 2] = {
        colour.r, colour.g, colour.b, colour.a,
        float(centre.x()), float(centre.y()), float(r.width() / 2), float(r.height() / 2),
        radii[0], radii[1], radii[2], radii[3],
        halfWidth};
    std::vector<float>& v = ctx->pendingShapeVertices;
    const size_t first = v.size() / k_shapeFloats;
    append_vertices(v, *triangles, values);
    VgShapeDraw d{s.additive, GLint(first), GLsizei(triangles->size() / 2), bounds};
    ctx->pendingShapesBounds = ctx->pendingShapes.empty() ? d.bounds : ctx->pendingShapesBounds.united(d.bounds);
    ctx->pendingShapes.push_back(d);
}

// Points the attributes of a program at its vertices in the bound buffer, from a float offset.
void set_attributes(QOpenGLFunctions* f, const VgProgramSlot& slot, size_t base)
{
    int stride = 0;
    for (int size : slot.sizes) stride += size;
    size_t offset = base;
    for (GLuint i = 0; i < slot.sizes.size(); ++i) {
        f->glEnableVertexAttribArray(i);
        f->glVertexAttribPointer(i, slot.sizes[i], GL_FLOAT, GL_FALSE, GLsizei(stride * sizeof(float)),
                                 reinterpret_cast<const void*>(offset * sizeof(float)));
        offset += size_t(slot.sizes[i]);
    }
}

void use_program(NVGcontext* ctx, QOpenGLFunctions* f, int which)
{
    const VgProgramSlot& slot = ctx->programs[which];
    slot.program->bind();
    f->glUniform2f(slot.viewSize, ctx->width, ctx->height);
    if (slot.tex >= 0) f->glUniform1i(slot.tex, 0);
    if (slot.ratio >= 0) f->glUniform1f(slot.ratio, ctx->ratio);
}

// Writes an image's pixels into the bound texture: at (x, y) of it, or (replace false) as the whole of
// a texture of the image's size.
void upload(QOpenGLFunctions* f, int x, int y, int w, int h, const uint8_t* data, uint32_t stride, bool replace)
{
    // A frame wider than its pixels (a padded row) is read in place rather than repacked.
    const bool padded = stride != 0 && stride != uint32_t(w) * 4;
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 1);
    if (padded) f->glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(stride / 4));
    if (replace)
        f->glTexSubImage2D(GL_TEXTURE_2D, 0, x, y, w, h, GL_RGBA, GL_UNSIGNED_BYTE, data);
    else
        f->glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, data);
    if (padded) f->glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    f->glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
}

// A new texture of w x h with the filter given, clamped to its edges, bound; 0 when none was made.
GLuint new_texture(QOpenGLFunctions* f, int w, int h, const uint8_t* data, uint32_t stride, GLint filter)
{
    GLuint texture = 0;
    f->glGenTextures(1, &texture);
    if (texture == 0) return 0;
    f->glBindTexture(GL_TEXTURE_2D, texture);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, filter);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, filter);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    f->glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    upload(f, 0, 0, w, h, data, stride, false);
    return texture;
}

// Brings the atlas texture up to date with the glyphs added since (texture unit 0).
void upload_atlas(NVGcontext* ctx, QOpenGLFunctions* f)
{
    if (ctx->atlasTexture == 0) {
        // Glyph quads lie on whole device pixels: each pixel takes exactly its texel.
        ctx->atlasTexture = new_texture(f, k_atlasSize, k_atlasSize, ctx->atlas.constBits(), 0, GL_NEAREST);
        ctx->atlasDirty = QRect();
        return;
    }
    f->glBindTexture(GL_TEXTURE_2D, ctx->atlasTexture);
    if (ctx->atlasDirty.isEmpty()) return;
    // Whole rows: the picture's rows are contiguous there.
    const int top = ctx->atlasDirty.top(), rows = ctx->atlasDirty.height();
    upload(f, 0, top, k_atlasSize, rows, ctx->atlas.constScanLine(top), 0, true);
    ctx->atlasDirty = QRect();
}

// Draws everything pending: the shapes, then the image fills, then the text, each run of one program,
// blending and texture (lying next to each other in the vertices) as one draw. The order holds because
// a later draw that would cover a pending one of an earlier group draws what is pending first.
void flush_pending(NVGcontext* ctx)
{
    if (ctx->pendingImages.empty() && ctx->pendingShapes.empty() && ctx->pendingTexts.empty()) return;
    ctx->painter->beginNativePainting();
    QOpenGLContext* current = QOpenGLContext::currentContext();
    QOpenGLFunctions* f = current->functions();
    if (current->format().profile() == QSurfaceFormat::CoreProfile && ctx->frameVao == 0)
        current->extraFunctions()->glGenVertexArrays(1, &ctx->frameVao);
    if (ctx->frameVao) current->extraFunctions()->glBindVertexArray(ctx->frameVao);
    f->glViewport(0, 0, GLsizei(std::lround(ctx->width * ctx->ratio)), GLsizei(std::lround(ctx->height * ctx->ratio)));
    f->glDisable(GL_DEPTH_TEST);
    f->glDisable(GL_STENCIL_TEST);
    f->glDisable(GL_SCISSOR_TEST);
    f->glDisable(GL_CULL_FACE);
    f->glEnable(GL_BLEND);
    f->glActiveTexture(GL_TEXTURE0);
    f->glBindBuffer(GL_ARRAY_BUFFER, ctx->vbo);
    // One buffer: the shapes' vertices, then the images', then the text's.
    const size_t shapeFloats = ctx->pendingShapeVertices.size(), imageFloats = ctx->pendingVertices.size(),
                 textFloats = ctx->pendingTextVertices.size();
    f->glBufferData(GL_ARRAY_BUFFER, GLsizeiptr((shapeFloats + imageFloats + textFloats) * sizeof(float)), nullptr,
                    GL_STREAM_DRAW);
    size_t offset = 0;
    for (const std::vector<float>* part :
         {&ctx->pendingShapeVertices, &ctx->pendingVertices, &ctx->pendingTextVertices}) {
        if (!part->empty())
            f->glBufferSubData(GL_ARRAY_BUFFER, GLintptr(offset * sizeof(float)),
                               GLsizeiptr(part->size() * sizeof(float)), part->data());
        offset += part->size();
    }
    int blend = -1;  // 0 over, 1 additive
    auto set_blend = [&](bool additive) {
        if (blend == int(additive)) return;
        blend = int(additive);
        f->glBlendFunc(GL_ONE, additive ? GL_ONE : GL_ONE_MINUS_SRC_ALPHA);
    };
    size_t attributes = 0;
    auto set_layout = [&](int which, size_t base) {
        for (GLuint i = 0; i < attributes; ++i) f->glDisableVertexAttribArray(i);
        set_attributes(f, ctx->programs[which], base);
        attributes = ctx->programs[which].sizes.size();
    };
    const std::vector<VgShapeDraw>& shapes = ctx->pendingShapes;
    if (!shapes.empty()) {
        use_program(ctx, f, VgProgram_Shape);
        set_layout(VgProgram_Shape, 0);
        for (size_t i = 0; i < shapes.size();) {
            const VgShapeDraw& d = shapes[i];
            set_blend(d.additive);
            GLsizei count = d.count;
            for (++i; i < shapes.size() && shapes[i].additive == d.additive; ++i) count += shapes[i].count;
            f->glDrawArrays(GL_TRIANGLES, d.first, count);
        }
    }
    const std::vector<VgImageDraw>& draws = ctx->pendingImages;
    if (!draws.empty()) set_layout(VgProgram_Image, shapeFloats);
    for (size_t i = 0; i < draws.size();) {
        const VgImageDraw& d = draws[i];
        if (i == 0 || draws[i - 1].highlight != d.highlight)
            use_program(ctx, f, d.highlight ? VgProgram_ImageHighlight : VgProgram_Image);
        set_blend(d.additive);
        if (i == 0 || draws[i - 1].texture != d.texture) f->glBindTexture(GL_TEXTURE_2D, d.texture);
        GLsizei count = d.count;
        for (++i; i < draws.size() && draws[i].texture == d.texture && draws[i].additive == d.additive &&
                  draws[i].highlight == d.highlight;
             ++i)
            count += draws[i].count;
        f->glDrawArrays(GL_TRIANGLES, d.first, count);
    }
    const std::vector<VgTextDraw>& texts = ctx->pendingTexts;
    if (!texts.empty()) {
        use_program(ctx, f, VgProgram_Image);
        if (draws.empty()) set_layout(VgProgram_Image, shapeFloats);
        upload_atlas(ctx, f);
        // The text's vertices follow the images' in the same layout: its indices count on from theirs.
        const GLint base = GLint(imageFloats / k_imageFloats);
        for (size_t i = 0; i < texts.size();) {
            const VgTextDraw& d = texts[i];
            set_blend(d.additive);
            GLsizei count = d.count;
            for (++i; i < texts.size() && texts[i].additive == d.additive; ++i) count += texts[i].count;
            f->glDrawArrays(GL_TRIANGLES, base + d.first, count);
        }
    }
    // The paint engine sets up only the attributes it uses; none of these may stay switched on.
    for (GLuint i = 0; i < attributes; ++i) f->glDisableVertexAttribArray(i);
    f->glBindBuffer(GL_ARRAY_BUFFER, 0);
    f->glBindTexture(GL_TEXTURE_2D, 0);
    f->glUseProgram(0);
    if (ctx->frameVao) current->extraFunctions()->glBindVertexArray(0);
    ctx->painter->endNativePainting();
    ctx->pendingImages.clear();
    ctx->pendingVertices.clear();
    ctx->pendingShapes.clear();
    ctx->pendingShapeVertices.clear();
    ctx->pendingTexts.clear();
    ctx->pendingTextVertices.clear();
}

void flush_texts_under(NVGcontext* ctx, const QRectF& bounds)
{
    if (any_under(ctx->pendingTexts, ctx->pendingTextsBounds, bounds)) flush_pending(ctx);
}

// Draws whatever is pending under an area (surface pixels) the paint engine is about to paint.
void flush_under(NVGcontext* ctx, const QRectF& bounds)
{
    if (any_under(ctx->pendingImages, ctx->pendingBounds, bounds) ||
        any_under(ctx->pendingShapes, ctx->pendingShapesBounds, bounds) ||
        any_under(ctx->pendingTexts, ctx->pendingTextsBounds, bounds))
        flush_pending(ctx);
}

// Draws the pending images first when one of them shows the image about to change or go.
void flush_images_using(NVGcontext* ctx, int image)
{
    for (const VgImageDraw& d : ctx->pendingImages) {
        if (d.image == image) {
            flush_pending(ctx);
            return;
        }
    }
}

// Where a painter draw in user space lands in surface pixels: translated and clipped.
QRectF surface_rect(NVGcontext* ctx, const QRectF& user)
{
    const VgState& s = state(ctx);
    QRectF r = user.translated(s.tx, s.ty);
    return s.scissored ? r.intersected(s.scissor) : r;
}

QRawFont* raw_font_at(NVGcontext* ctx, int face, float size)
{
    if (face < 0 || size_t(face) >= ctx->fonts.size() || size <= 0.0f) return nullptr;
    VgFont& font = ctx->fonts[size_t(face)];
    int key = int(std::lround(size * 100.0f));
    auto it = font.sizes.find(key);
    if (it == font.sizes.end()) it = font.sizes.emplace(key, QRawFont(font.data, qreal(size))).first;
    return it->second.isValid() ? &it->second : nullptr;
}

// Empties the atlas (whatever is pending is drawn first: its text samples the atlas as it is).
void reset_atlas(NVGcontext* ctx)
{
    if (ctx->painter) flush_pending(ctx);
    ctx->glyphs.clear();
    ctx->atlas.fill(0);
    ctx->atlasX = ctx->atlasY = ctx->atlasRowHeight = 0;
    ctx->atlasDirty = ctx->atlas.rect();
}

// A glyph's place in the atlas, drawn into it on first use; null when the atlas is full.
const VgGlyph* atlas_glyph(NVGcontext* ctx, const QRawFont& font, uint64_t key, quint32 index)
{
    auto it = ctx->glyphs.find(key);
    if (it != ctx->glyphs.end()) return &it->second;
    if (ctx->atlas.isNull()) {
        ctx->atlas = QImage(k_atlasSize, k_atlasSize, QImage::Format_RGBA8888);
        ctx->atlas.fill(0);
    }
    VgGlyph g{0, 0, 0, 0, 0, 0};
    // A pixel of margin around the outline's bounds: hinting may move an edge by that much.
    const QRectF br = font.boundingRect(index);
    int left = int(std::floor(br.left())) - 1, top = int(std::floor(br.top())) - 1;
    int w = int(std::ceil(br.right())) + 1 - left, h = int(std::ceil(br.bottom())) + 1 - top;
    if (!br.isEmpty() && w <= k_atlasSize && h <= k_atlasSize) {
        // The glyph as the raster engine draws text: coverage only, grey-scale.
        QImage picture(w, h, QImage::Format_Alpha8);
        picture.fill(0);
        {
            QPainter p(&picture);
            p.setPen(Qt::black);
            QGlyphRun one;
            one.setRawFont(font);
            one.setGlyphIndexes({index});
            one.setPositions({QPointF(-left, -top)});
            p.drawGlyphRun(QPointF(), one);
        }
        // Only the pixels it covers go into the atlas: every pixel of a quad is shaded and blended.
        QRect ink;
        for (int y = 0; y < h; ++y) {
            const uchar* row = picture.constScanLine(y);
            for (int x = 0; x < w; ++x)
                if (row[x]) ink |= QRect(x, y, 1, 1);
        }
        if (ink.isEmpty()) return &ctx->glyphs.emplace(key, g).first->second;
        if (ctx->atlasX + ink.width() > k_atlasSize) {
            ctx->atlasY += ctx->atlasRowHeight;
            ctx->atlasX = ctx->atlasRowHeight = 0;
        }
        if (ctx->atlasY + ink.height() > k_atlasSize) return nullptr;
        for (int y = 0; y < ink.height(); ++y) {
            const uchar* from = picture.constScanLine(ink.top() + y) + ink.left();
            uchar* to = ctx->atlas.scanLine(ctx->atlasY + y) + size_t(ctx->atlasX) * 4;
            for (int x = 0; x < ink.width(); ++x, to += 4) {
                to[0] = to[1] = to[2] = 255;
                to[3] = from[x];
            }
        }
        left += ink.left(), top += ink.top(), w = ink.width(), h = ink.height();
        g = VgGlyph{ctx->atlasX, ctx->atlasY, w, h, left, top};
        ctx->atlasDirty = ctx->atlasDirty.united(QRect(0, ctx->atlasY, k_atlasSize, h));
        ctx->atlasX += w;
        ctx->atlasRowHeight = std::max(ctx->atlasRowHeight, h);
    }
    return &ctx->glyphs.emplace(key, g).first->second;
}

// A shaped run drawn at a point (user space) in the fill colour; ink is what its glyphs cover from
// that point. Each glyph is a quad on whole device pixels sampling its picture in the atlas; colour,
// clip and blending travel with the quads, so text of any colour waits together.
void queue_text(NVGcontext* ctx, const QGlyphRun& run, const QPointF& at, const QRectF& ink)
{
    const VgState& s = state(ctx);
    if (!programs_ready(ctx)) return;
    const QRectF bounds = surface_rect(ctx, ink.translated(at).adjusted(-1, -1, 1, 1));
    if (bounds.isEmpty()) return;
    if (any_under(ctx->pendingImages, ctx->pendingBounds, bounds) || ctx->pendingTexts.size() >= k_maxPending)
        flush_pending(ctx);
    // The glyphs are drawn at the device's pixel size.
    const float ratio = ctx->ratio;
    QRawFont* font = raw_font_at(ctx, s.font, s.fontSize * ratio);
    if (!font) return;
    const uint64_t size = uint64_t(std::lround(s.fontSize * ratio * 100.0f)) & 0xffffff;
    const uint64_t face = (uint64_t(uint32_t(s.font)) << 56) | (size << 32);
    const QList<quint32> glyphs = run.glyphIndexes();
    const QList<QPointF> positions = run.positions();
    // Every glyph in the atlas before any quad is queued: a full atlas is emptied (after drawing
    // what is pending), then this run's glyphs go in again.
    for (int attempt = 0; attempt < 2; ++attempt) {
        bool full = false;
        for (quint32 index : glyphs) {
            if (!atlas_glyph(ctx, *font, face | index, index)) {
                full = true;
                break;
            }
        }
        if (!full) break;
        reset_atlas(ctx);
    }

    const NVGcolor& c = s.fill.innerColor;
    const float texel = 1.0f / float(k_atlasSize);
    const QPointF origin = at + QPointF(s.tx, s.ty);
    std::vector<float>& v = ctx->pendingTextVertices;
    const size_t first = v.size() / k_imageFloats;
    for (qsizetype i = 0; i < glyphs.size() && i < positions.size(); ++i) {
        auto it = ctx->glyphs.find(face | glyphs[i]);
        if (it == ctx->glyphs.end() || it->second.w == 0) continue;
        const VgGlyph& g = it->second;
        const QPointF pen = (origin + positions[i]) * qreal(ratio);
        const float qx = float(std::floor(pen.x() + 0.5)) + float(g.left);
        const float qy = float(std::floor(pen.y() + 0.5)) + float(g.top);
        rect_fan(ctx->fan, QRectF(qx / ratio, qy / ratio, float(g.w) / ratio, float(g.h) / ratio));
        const std::vector<float>* triangles = scissored(ctx, s, ctx->fan);
        if (!triangles) continue;
        // Surface pixel -> atlas fraction: the quad's device pixels one to one onto the picture's texels.
        const float values[k_imageFloats - 2] = {ratio * texel, 0.0f, (float(g.x) - qx) * texel,
                                                 0.0f, ratio * texel, (float(g.y) - qy) * texel,
                                                 c.r, c.g, c.b, c.a, 0.0f, 0.0f, 0.0f, 1.0f, 1.0f};
        append_vertices(v, *triangles, values);
    }
    const size_t count = v.size() / k_imageFloats - first;
    if (count == 0) return;
    VgTextDraw d{s.additive, GLint(first), GLsizei(count), bounds};
    ctx->pendingTextsBounds = ctx->pendingTexts.empty() ? bounds : ctx->pendingTextsBounds.united(bounds);
    ctx->pendingTexts.push_back(d);
}

// ---- text -----------------------------------------------------------------------------------------

QRawFont* raw_font(NVGcontext* ctx, const VgState& s)
{
    return raw_font_at(ctx, s.font, s.fontSize);
}

// Face, size and text: what shaping depends on.
std::string text_key(const VgState& s, const char* text, size_t length)
{
    std::string key = std::to_string(s.font) + ':' + std::to_string(std::lround(s.fontSize * 100.0f)) + ':';
    key.append(text, length);
    return key;
}

const VgRun* shaped(NVGcontext* ctx, const VgState& s, QRawFont* font, const char* text, size_t length)
{
    std::string key = text_key(s, text, length);
    auto it = ctx->runs.find(key);
    if (it != ctx->runs.end()) return &it->second;
    if (ctx->runs.size() >= k_maxCachedRuns) ctx->runs.clear();

    const QString string = QString::fromUtf8(text, qsizetype(length));
    QList<quint32> glyphs = font->glyphIndexesForString(string);
    QList<QPointF> advances = font->advancesForGlyphIndexes(glyphs);
    QList<QPointF> positions;
    positions.reserve(glyphs.size());
    qreal x = 0.0;
    for (const QPointF& a : advances) {
        positions.push_back(QPointF(x, 0.0));
        x += a.x();
    }
    VgRun run;
    run.run.setRawFont(*font);
    run.run.setGlyphIndexes(glyphs);
    run.run.setPositions(positions);
    run.advance = float(x);
    run.ink = run.run.boundingRect();
    return &ctx->runs.emplace(std::move(key), std::move(run)).first->second;
}

float baseline_offset(const QRawFont& font, int align)
{
    float ascent = float(font.ascent()), descent = float(font.descent());
    if (align & NVG_ALIGN_TOP) return ascent;
    if (align & NVG_ALIGN_MIDDLE) return (ascent - descent) * 0.5f;
    if (align & NVG_ALIGN_BOTTOM) return -descent;
    return 0.0f;
}

float start_x(float x, float advance, int align)
{
    if (align & NVG_ALIGN_CENTER) return x - advance * 0.5f;
    if (align & NVG_ALIGN_RIGHT) return x - advance;
    return x;
}

size_t text_length(const char* text, const char* end)
{
    return end ? size_t(end - text) : std::strlen(text);
}

// The rows of a text box: hard breaks at '\n', then greedy breaks at spaces; a word wider than the
// box keeps a row of its own.
std::vector<std::pair<size_t, size_t>> break_rows(NVGcontext* ctx, const VgState& s, QRawFont* font,
                                                  const char* text, size_t length, float breakWidth)
{
    std::vector<std::pair<size_t, size_t>> rows;
    size_t lineStart = 0;
    while (lineStart <= length) {
        size_t lineEnd = lineStart;
        while (lineEnd < length && text[lineEnd] != '\n') ++lineEnd;
        size_t rowStart = lineStart, rowEnd = lineStart, pos = lineStart;
        while (pos < lineEnd) {
            size_t wordEnd = pos;
            while (wordEnd < lineEnd && text[wordEnd] != ' ') ++wordEnd;
            if (rowEnd > rowStart &&
                shaped(ctx, s, font, text + rowStart, wordEnd - rowStart)->advance > breakWidth) {
                rows.emplace_back(rowStart, rowEnd);
                rowStart = pos;
            }
            rowEnd = wordEnd;
            pos = wordEnd;
            while (pos < lineEnd && text[pos] == ' ') ++pos;
        }
        rows.emplace_back(rowStart, rowEnd);
        if (lineEnd >= length) break;
        lineStart = lineEnd + 1;
    }
    return rows;
}

}  // namespace

NVGcolor nvgRGBA(uint8_t r, uint8_t g, uint8_t b, uint8_t a)
{
    return NVGcolor{r / 255.0f, g / 255.0f, b / 255.0f, a / 255.0f};
}

NVGcolor nvgRGBAf(float r, float g, float b, float a)
{
    return NVGcolor{r, g, b, a};
}

NVGcontext* nvgCreateQt(QOpenGLContext* context, QOffscreenSurface* surface, NVGshaderVersion version)
{
    auto ctx = std::make_unique<NVGcontext>();
    ctx->context = context;
    ctx->surface = surface;
    ctx->version = version;
    ctx->states.emplace_back();
    if (!QOpenGLContext::currentContext()) return nullptr;
    for (int which = 0; which < VgProgram_Count; ++which)
        if (!build_program(ctx.get(), which)) return nullptr;
    QOpenGLContext::currentContext()->functions()->glGenBuffers(1, &ctx->vbo);
    return ctx.release();
}

void nvgDeleteQt(NVGcontext* ctx)
{
    if (!ctx) return;
    {
        ShareGroupCurrent current(ctx);
        if (QOpenGLFunctions* f = current.functions()) {
            for (auto& [handle, image] : ctx->images)
                if (image.page < 0) f->glDeleteTextures(1, &image.texture);
            for (const VgPage& page : ctx->pages)
                if (page.texture) f->glDeleteTextures(1, &page.texture);
            if (ctx->atlasTexture) f->glDeleteTextures(1, &ctx->atlasTexture);
            if (ctx->vbo) f->glDeleteBuffers(1, &ctx->vbo);
        }
        ctx->images.clear();
        ctx->pages.clear();
        for (VgProgramSlot& slot : ctx->programs) slot.program.reset();
    }
    delete ctx;
}

void nvgBeginFrame(NVGcontext* ctx, QPainter* painter, float width, float height, float pixelRatio)
{
    ctx->painter = painter;
    ctx->width = width;
    ctx->height = height;
    ctx->ratio = pixelRatio;
    ctx->states.assign(1, VgState{});
    nvgReset(ctx);
    ctx->path.clear();
    ctx->appliedValid = false;
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setRenderHint(QPainter::SmoothPixmapTransform);
}

void nvgEndFrame(NVGcontext* ctx)
{
    if (ctx->painter) flush_pending(ctx);
    if (ctx->frameVao) {
        if (QOpenGLContext* current = QOpenGLContext::currentContext())
            current->extraFunctions()->glDeleteVertexArrays(1, &ctx->frameVao);
        ctx->frameVao = 0;
    }
    ctx->painter = nullptr;
}

void nvgSave(NVGcontext* ctx)
{
    if (ctx->states.size() < 64) ctx->states.push_back(ctx->states.back());
}

void nvgRestore(NVGcontext* ctx)
{
    if (ctx->states.size() > 1) ctx->states.pop_back();
}

void nvgReset(NVGcontext* ctx)
{
    VgState& s = state(ctx);
    s = VgState{};
    s.fill = NVGpaint{{1, 0, 0, 1, 0, 0}, {0, 0}, {1, 1, 1, 1}, {1, 1, 1, 1}, 0};
}

void nvgTranslate(NVGcontext* ctx, float x, float y)
{
    state(ctx).tx += x;
    state(ctx).ty += y;
}

void nvgScissor(NVGcontext* ctx, float x, float y, float w, float h)
{
    VgState& s = state(ctx);
    s.scissored = true;
    s.scissor = QRectF(x + s.tx, y + s.ty, w < 0 ? 0 : w, h < 0 ? 0 : h);
}

void nvgResetScissor(NVGcontext* ctx)
{
    state(ctx).scissored = false;
}

void nvgGlobalCompositeBlendFunc(NVGcontext* ctx, int sfactor, int dfactor)
{
    state(ctx).additive = sfactor == NVG_SRC_ALPHA && dfactor == NVG_ONE;
}

void nvgPulse(NVGcontext* ctx, float pulse)
{
    state(ctx).pulse = pulse;
}

void nvgHighlight(NVGcontext* ctx, bool on)
{
    state(ctx).highlight = on;
}

void nvgFillColor(NVGcontext* ctx, NVGcolor colour)
{
    NVGpaint& p = state(ctx).fill;
    p = NVGpaint{{1, 0, 0, 1, 0, 0}, {0, 0}, colour, colour, 0};
}

void nvgFillPaint(NVGcontext* ctx, NVGpaint paint)
{
    state(ctx).fill = paint;
}

void nvgStrokeColor(NVGcontext* ctx, NVGcolor colour)
{
    state(ctx).stroke = colour;
}

void nvgStrokeWidth(NVGcontext* ctx, float width)
{
    state(ctx).strokeWidth = width;
}

void nvgBeginPath(NVGcontext* ctx)
{
    ctx->path.clear();
    ctx->path.setFillRule(Qt::WindingFill);
    ctx->shape = VgShape_Empty;
}

namespace {

void add_shape(NVGcontext* ctx, VgShape shape, const QRectF& rect, const float radii[4])
{
    if (ctx->shape != VgShape_Empty) {
        ctx->shape = VgShape_Other;
        return;
    }
    ctx->shape = shape;
    ctx->shapeRect = rect;
    std::copy(radii, radii + 4, ctx->shapeRadii);
}

}  // namespace

void nvgMoveTo(NVGcontext* ctx, float x, float y)
{
    ctx->path.moveTo(x, y);
    ctx->shape = VgShape_Other;
}

void nvgLineTo(NVGcontext* ctx, float x, float y)
{
    ctx->path.lineTo(x, y);
    ctx->shape = VgShape_Other;
}

void nvgClosePath(NVGcontext* ctx)
{
    ctx->path.closeSubpath();
}

void nvgRect(NVGcontext* ctx, float x, float y, float w, float h)
{
    ctx->path.addRect(QRectF(x, y, w, h));
    const float square[4] = {};
    add_shape(ctx, VgShape_Rect, QRectF(x, y, w, h).normalized(), square);
}

void nvgRoundedRect(NVGcontext* ctx, float x, float y, float w, float h, float r)
{
    nvgRoundedRectVarying(ctx, x, y, w, h, r, r, r, r);
}

void nvgRoundedRectVarying(NVGcontext* ctx, float x, float y, float w, float h, float tl, float tr, float br,
                           float bl)
{
    // Radii larger than half a side would turn the corners inside out.
    float limit = std::min(std::fabs(w), std::fabs(h)) * 0.5f;
    auto fit = [limit](float r) { return std::max(0.0f, std::min(r, limit)); };
    tl = fit(tl), tr = fit(tr), br = fit(br), bl = fit(bl);
    QPainterPath& p = ctx->path;
    p.moveTo(x + tl, y);
    p.lineTo(x + w - tr, y);
    if (tr > 0) p.arcTo(QRectF(x + w - 2 * tr, y, 2 * tr, 2 * tr), 90, -90);
    p.lineTo(x + w, y + h - br);
    if (br > 0) p.arcTo(QRectF(x + w - 2 * br, y + h - 2 * br, 2 * br, 2 * br), 0, -90);
    p.lineTo(x + bl, y + h);
    if (bl > 0) p.arcTo(QRectF(x, y + h - 2 * bl, 2 * bl, 2 * bl), 270, -90);
    p.lineTo(x, y + tl);
    if (tl > 0) p.arcTo(QRectF(x, y, 2 * tl, 2 * tl), 180, -90);
    p.closeSubpath();
    const float radii[4] = {tl, tr, br, bl};
    if (w >= 0 && h >= 0)
        add_shape(ctx, tl > 0 || tr > 0 || br > 0 || bl > 0 ? VgShape_Rounded : VgShape_Rect, QRectF(x, y, w, h),
                  radii);
    else
        ctx->shape = VgShape_Other;
}

void nvgFill(NVGcontext* ctx)
{
    if (!ctx->painter || ctx->path.isEmpty()) return;
    const NVGpaint& paint = state(ctx).fill;
    if (paint.image != 0) {
        queue_image(ctx, paint);
        return;
    }
    if (ctx->shape == VgShape_Rect || ctx->shape == VgShape_Rounded) {
        if (!ctx->shapeRect.isEmpty()) queue_shape(ctx, paint.innerColor, 0.0f);
        return;
    }
    flush_under(ctx, surface_rect(ctx, ctx->path.controlPointRect().adjusted(-1, -1, 1, 1)));
    apply_state(ctx);
    const QColor colour = qcolour(paint.innerColor);
    if (ctx->solid.style() != Qt::SolidPattern || ctx->solid.color() != colour) ctx->solid = QBrush(colour);
    ctx->painter->fillPath(ctx->path, ctx->solid);
}

void nvgStroke(NVGcontext* ctx)
{
    if (!ctx->painter || ctx->path.isEmpty()) return;
    const VgState& s = state(ctx);
    if ((ctx->shape == VgShape_Rect || ctx->shape == VgShape_Rounded) && s.strokeWidth > 0.0f) {
        queue_shape(ctx, s.stroke, s.strokeWidth / 2.0f);
        return;
    }
    // Miter joins reach out up to the stroke width (the pen's miter limit is 2).
    const qreal margin = qreal(s.strokeWidth) + 1.0;
    flush_under(ctx, surface_rect(ctx, ctx->path.controlPointRect().adjusted(-margin, -margin, margin, margin)));
    apply_state(ctx);
    QPen pen(qcolour(s.stroke), s.strokeWidth, Qt::SolidLine, Qt::FlatCap, Qt::MiterJoin);
    ctx->painter->strokePath(ctx->path, pen);
}

NVGpaint nvgImagePattern(NVGcontext*, float ox, float oy, float ex, float ey, float angle, int image, float alpha)
{
    float c = std::cos(angle), s = std::sin(angle);
    // Quarter turns land exactly, so a rotated photo is not blurred by a rounding error in the mapping.
    if (std::fabs(c) < 1e-6f) c = 0.0f;
    if (std::fabs(s) < 1e-6f) s = 0.0f;
    NVGpaint p{};
    p.xform[0] = c;
    p.xform[1] = s;
    p.xform[2] = -s;
    p.xform[3] = c;
    p.xform[4] = ox;
    p.xform[5] = oy;
    p.extent[0] = ex;
    p.extent[1] = ey;
    p.innerColor = p.outerColor = NVGcolor{1, 1, 1, alpha};
    p.image = image;
    return p;
}

int nvgCreateFontMem(NVGcontext* ctx, const char* name, const uint8_t* data, uint64_t size)
{
    if (!data || size == 0 || size > uint64_t(INT32_MAX)) return -1;
    QByteArray bytes(reinterpret_cast<const char*>(data), qsizetype(size));
    if (!QRawFont(bytes, 12.0).isValid()) return -1;
    ctx->fonts.push_back(VgFont{name, std::move(bytes), {}});
    return int(ctx->fonts.size() - 1);
}

int nvgFindFont(NVGcontext* ctx, const char* name)
{
    for (size_t i = 0; i < ctx->fonts.size(); ++i)
        if (ctx->fonts[i].name == name) return int(i);
    return -1;
}

void nvgFontFaceId(NVGcontext* ctx, int font)
{
    state(ctx).font = font;
}

void nvgFontFace(NVGcontext* ctx, const char* name)
{
    state(ctx).font = nvgFindFont(ctx, name);
}

void nvgFontSize(NVGcontext* ctx, float size)
{
    state(ctx).fontSize = size;
}

void nvgTextAlign(NVGcontext* ctx, int align)
{
    state(ctx).align = align;
}

float nvgText(NVGcontext* ctx, float x, float y, const char* text, const char* end)
{
    const VgState& s = state(ctx);
    QRawFont* font = raw_font(ctx, s);
    if (!font || !text) return x;
    const VgRun* run = shaped(ctx, s, font, text, text_length(text, end));
    float left = start_x(x, run->advance, s.align);
    if (ctx->painter && !run->run.glyphIndexes().isEmpty()) {
        queue_text(ctx, run->run, QPointF(left, y + baseline_offset(*font, s.align)), run->ink);
    }
    return left + run->advance;
}

float nvgTextBounds(NVGcontext* ctx, float x, float y, const char* text, const char* end, float* bounds)
{
    const VgState& s = state(ctx);
    QRawFont* font = raw_font(ctx, s);
    if (!font || !text) {
        if (bounds) bounds[0] = bounds[2] = x, bounds[1] = bounds[3] = y;
        return 0.0f;
    }
    const VgRun* run = shaped(ctx, s, font, text, text_length(text, end));
    float left = start_x(x, run->advance, s.align);
    float baseline = y + baseline_offset(*font, s.align);
    if (bounds) {
        bounds[0] = left;
        bounds[1] = baseline - float(font->ascent());
        bounds[2] = left + run->advance;
        bounds[3] = baseline + float(font->descent());
    }
    return run->advance;
}

namespace {

// A text box laid out once: all its rows in one glyph run (one draw for the whole box), with its
// bounds, both relative to the point it is drawn at.
const VgBox* laid_out_box(NVGcontext* ctx, const VgState& s, QRawFont* font, float breakWidth, const char* text,
                          size_t length)
{
    std::string key = std::to_string(std::lround(breakWidth * 100.0f)) + ':' + std::to_string(s.align) + ':';
    key += text_key(s, text, length);
    auto it = ctx->boxes.find(key);
    if (it != ctx->boxes.end()) return &it->second;

    const float lineHeight = float(font->ascent() + font->descent());
    const int halign = s.align & (NVG_ALIGN_LEFT | NVG_ALIGN_CENTER | NVG_ALIGN_RIGHT);
    const float baseline = baseline_offset(*font, s.align);
    QList<quint32> glyphs;
    QList<QPointF> positions;
    VgBox box{};
    bool first = true;
    float rowY = 0.0f;
    for (auto [from, to] : break_rows(ctx, s, font, text, length, breakWidth)) {
        const VgRun* row = shaped(ctx, s, font, text + from, to - from);
        float rx = 0.0f;
        if (halign & NVG_ALIGN_CENTER)
            rx = (breakWidth - row->advance) * 0.5f;
        else if (halign & NVG_ALIGN_RIGHT)
            rx = breakWidth - row->advance;
        const QList<quint32> rowGlyphs = row->run.glyphIndexes();
        const QList<QPointF> rowPositions = row->run.positions();
        for (qsizetype i = 0; i < rowGlyphs.size(); ++i) {
            glyphs.push_back(rowGlyphs[i]);
            positions.push_back(rowPositions[i] + QPointF(rx, rowY + baseline));
        }
        const float top = rowY + baseline - float(font->ascent()), bottom = rowY + baseline + float(font->descent());
        box.left = first ? rx : std::min(box.left, rx);
        box.top = first ? top : std::min(box.top, top);
        box.right = first ? rx + row->advance : std::max(box.right, rx + row->advance);
        box.bottom = first ? bottom : std::max(box.bottom, bottom);
        first = false;
        rowY += lineHeight;
    }
    box.run.setRawFont(*font);
    box.run.setGlyphIndexes(glyphs);
    box.run.setPositions(positions);
    box.ink = box.run.boundingRect();
    if (ctx->boxes.size() >= k_maxCachedRuns) ctx->boxes.clear();
    return &ctx->boxes.emplace(std::move(key), std::move(box)).first->second;
}

void text_box(NVGcontext* ctx, float x, float y, float breakWidth, const char* text, const char* end,
              float* bounds, bool draw)
{
    const VgState& s = state(ctx);
    QRawFont* font = raw_font(ctx, s);
    if (bounds) bounds[0] = bounds[2] = x, bounds[1] = bounds[3] = y;
    if (!font || !text) return;
    const VgBox* box = laid_out_box(ctx, s, font, breakWidth, text, text_length(text, end));
    if (bounds) {
        bounds[0] = x + box->left;
        bounds[1] = y + box->top;
        bounds[2] = x + box->right;
        bounds[3] = y + box->bottom;
    }
    if (draw && ctx->painter && !box->run.glyphIndexes().isEmpty()) {
        queue_text(ctx, box->run, QPointF(x, y), box->ink);
    }
}

}  // namespace

void nvgTextBox(NVGcontext* ctx, float x, float y, float breakWidth, const char* text, const char* end)
{
    text_box(ctx, x, y, breakWidth, text, end, nullptr, true);
}

void nvgTextBoxBounds(NVGcontext* ctx, float x, float y, float breakWidth, const char* text, const char* end,
                      float* bounds)
{
    text_box(ctx, x, y, breakWidth, text, end, bounds, false);
}

// ---- images ---------------------------------------------------------------------------------------

namespace {

int round_up(int v, int step)
{
    return (v + step - 1) / step * step;
}

// Takes a slot for a w x h image from a shelf of its slot size with room, else from a new shelf under
// the last of a page, else from a new page; false when no page could be made.
bool page_take(NVGcontext* ctx, QOpenGLFunctions* f, int maxSize, VgImage& image)
{
    const int slotW = round_up(image.width + 1, k_slotStep), slotH = round_up(image.height + 1, k_slotStep);
    auto take = [&](size_t p, VgShelf& shelf) {
        int x = shelf.nextX;
        if (!shelf.freeX.empty()) {
            x = shelf.freeX.back();
            shelf.freeX.pop_back();
        } else {
            shelf.nextX += slotW;
        }
        ++shelf.live;
        image.page = int(p);
        image.x = x;
        image.y = shelf.top;
        image.texture = ctx->pages[p].texture;
        return true;
    };
    for (size_t p = 0; p < ctx->pages.size(); ++p) {
        VgPage& page = ctx->pages[p];
        for (VgShelf& shelf : page.shelves)
            if (shelf.slotWidth == slotW && shelf.height == slotH &&
                (!shelf.freeX.empty() || shelf.nextX + slotW <= page.size))
                return take(p, shelf);
    }
    for (size_t p = 0; p < ctx->pages.size(); ++p) {
        VgPage& page = ctx->pages[p];
        const int top = page.shelves.empty() ? 0 : page.shelves.back().top + page.shelves.back().height;
        if (page.texture && top + slotH <= page.size) {
            page.shelves.emplace_back(top, slotH, slotW);
            return take(p, page.shelves.back());
        }
    }
    const int size = std::min(k_pageSize, maxSize);
    if (size < slotW || size < slotH) return false;
    const GLuint texture = new_texture(f, size, size, nullptr, 0, GL_LINEAR);
    if (texture == 0) return false;
    auto emptied = std::find_if(ctx->pages.begin(), ctx->pages.end(), [](const VgPage& page) { return !page.texture; });
    if (emptied == ctx->pages.end()) emptied = ctx->pages.insert(ctx->pages.end(), VgPage{});
    emptied->texture = texture;
    emptied->size = size;
    emptied->shelves.emplace_back(0, slotH, slotW);
    return take(size_t(emptied - ctx->pages.begin()), emptied->shelves.back());
}

// Gives an image's slot back; shelves left empty at the bottom of its page go, and so does the page
// (its texture) once it holds no image.
void page_give_back(NVGcontext* ctx, QOpenGLFunctions* f, const VgImage& image)
{
    VgPage& page = ctx->pages[size_t(image.page)];
    for (VgShelf& shelf : page.shelves) {
        if (shelf.top != image.y) continue;
        shelf.freeX.push_back(image.x);
        --shelf.live;
        break;
    }
    while (!page.shelves.empty() && page.shelves.back().live == 0) page.shelves.pop_back();
    if (!page.shelves.empty()) return;
    if (f) f->glDeleteTextures(1, &page.texture);
    page = VgPage{};
}

}  // namespace

int nvgCreateImageRGBA(NVGcontext* ctx, int w, int h, const uint8_t* data, uint32_t stride)
{
    if (w <= 0 || h <= 0 || (stride != 0 && (stride % 4 != 0 || stride < uint32_t(w) * 4))) return 0;
    ShareGroupCurrent current(ctx);
    QOpenGLFunctions* f = current.functions();
    if (!f) return 0;
    GLint maxSize = 0;
    f->glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    if (maxSize > 0 && (w > maxSize || h > maxSize)) return 0;
    VgImage image{0, w, h};
    if (w <= k_pageImageMax && h <= k_pageImageMax && page_take(ctx, f, maxSize > 0 ? maxSize : k_pageSize, image)) {
        f->glBindTexture(GL_TEXTURE_2D, image.texture);
        if (data) upload(f, image.x, image.y, w, h, data, stride, true);
    } else if ((image.texture = new_texture(f, w, h, data, stride, GL_LINEAR)) == 0) {
        return 0;
    }
    f->glBindTexture(GL_TEXTURE_2D, 0);
    int handle = ctx->nextImage++;
    ctx->images[handle] = image;
    return handle;
}

void nvgUpdateImage(NVGcontext* ctx, int image, const uint8_t* data, uint32_t stride)
{
    auto it = ctx->images.find(image);
    if (it == ctx->images.end() || !data) return;
    const VgImage& img = it->second;
    if (stride != 0 && (stride % 4 != 0 || stride < uint32_t(img.width) * 4)) return;
    flush_images_using(ctx, image);
    ShareGroupCurrent current(ctx);
    QOpenGLFunctions* f = current.functions();
    if (!f) return;
    f->glBindTexture(GL_TEXTURE_2D, img.texture);
    upload(f, img.x, img.y, img.width, img.height, data, stride, true);
    f->glBindTexture(GL_TEXTURE_2D, 0);
}

void nvgDeleteImage(NVGcontext* ctx, int image)
{
    auto it = ctx->images.find(image);
    if (it == ctx->images.end()) return;
    flush_images_using(ctx, image);
    ShareGroupCurrent current(ctx);
    QOpenGLFunctions* f = current.functions();
    if (it->second.page >= 0)
        page_give_back(ctx, f, it->second);
    else if (f)
        f->glDeleteTextures(1, &it->second.texture);
    ctx->images.erase(it);
}

bool nvgImageSize(NVGcontext* ctx, int image, int* w, int* h)
{
    auto it = ctx->images.find(image);
    if (it == ctx->images.end()) return false;
    if (w) *w = it->second.width;
    if (h) *h = it->second.height;
    return true;
}
