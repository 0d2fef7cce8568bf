// The vector drawing layer of the drawing windows: nvg-style immediate calls on one program-wide
// context. General paths (polylines, concave shapes), their strokes, text and the text clip go through
// QPainter on the widget's OpenGL paint engine. Image fills and lone rectangles and rounded rectangles
// (filled or outlined) go through the layer's own shaders between native-painting brackets: that gives
// image fills the saturating RGB factor and the clipping highlight, and shapes edges smoothed without
// multisampling. Shapes, image fills and text wait and are drawn together (shapes, then images, then
// text), before anything painted over them and at the frame's end, so a grid of thumbnails does not
// switch between shaders and colours for every tile. Images are the layer's own GL textures in the
// share group of every widget context.
//
// Offered is exactly what the windows draw with: a state stack (translation, scissor, fill and stroke
// colour or paint, stroke width, font, alignment, blend mode, pulse, highlight), rectangles, rounded
// rectangles and move/line polylines, text in the faces loaded from memory, and RGBA images drawn
// through a pattern (origin, extent that may be negative to mirror, angle in quarter turns).
//
// GUI thread only. Every call outside a frame (nvgBeginFrame .. nvgEndFrame) that would draw does
// nothing; the image calls work at any time.
#pragma once

#include <cstdint>

class QPainter;
class QOpenGLContext;
class QOffscreenSurface;

struct NVGcontext;

struct NVGcolor {
    float r, g, b, a;
};

// An image fill (image != 0) or a plain colour (image 0, innerColor). xform maps pattern space to user
// space as a 2 x 3 matrix (a, b, c, d, e, f); extent is the size the whole image spans there.
struct NVGpaint {
    float xform[6];
    float extent[2];
    NVGcolor innerColor;
    NVGcolor outerColor;
    int image;
};

enum NVGalign {
    NVG_ALIGN_LEFT = 1 << 0,
    NVG_ALIGN_CENTER = 1 << 1,
    NVG_ALIGN_RIGHT = 1 << 2,
    NVG_ALIGN_TOP = 1 << 3,
    NVG_ALIGN_MIDDLE = 1 << 4,
    NVG_ALIGN_BOTTOM = 1 << 5,
    NVG_ALIGN_BASELINE = 1 << 6,
};

enum NVGblendFactor {
    NVG_ZERO = 1 << 0,
    NVG_ONE = 1 << 1,
    NVG_SRC_ALPHA = 1 << 6,
    NVG_ONE_MINUS_SRC_ALPHA = 1 << 7,
};

enum NVGshaderVersion { NVG_SHADER_GL2 = 2, NVG_SHADER_GL3 = 3 };

NVGcolor nvgRGBA(uint8_t r, uint8_t g, uint8_t b, uint8_t a);
NVGcolor nvgRGBAf(float r, float g, float b, float a);

// Created with the given context current (the image shader is compiled there); null when the shader
// cannot be built. The context's share group is where images live; with no share-group context
// current, image calls make it current on the surface for their duration.
NVGcontext* nvgCreateQt(QOpenGLContext* context, QOffscreenSurface* surface, NVGshaderVersion version);
// The layer's own context must be current (or made current by the caller).
void nvgDeleteQt(NVGcontext* ctx);

// A frame draws with the painter, which is active on the widget; size in logical pixels.
void nvgBeginFrame(NVGcontext* ctx, QPainter* painter, float width, float height, float pixelRatio);
void nvgEndFrame(NVGcontext* ctx);

void nvgSave(NVGcontext* ctx);
void nvgRestore(NVGcontext* ctx);
void nvgReset(NVGcontext* ctx);
void nvgTranslate(NVGcontext* ctx, float x, float y);
// An axis-aligned clip in the current translation; it clips fills, strokes, text and images.
void nvgScissor(NVGcontext* ctx, float x, float y, float w, float h);
void nvgResetScissor(NVGcontext* ctx);
// Source alpha / one gives additive blending; anything else the usual source-over.
void nvgGlobalCompositeBlendFunc(NVGcontext* ctx, int sfactor, int dfactor);
void nvgPulse(NVGcontext* ctx, float pulse);
void nvgHighlight(NVGcontext* ctx, bool on);

void nvgFillColor(NVGcontext* ctx, NVGcolor colour);
void nvgFillPaint(NVGcontext* ctx, NVGpaint paint);
void nvgStrokeColor(NVGcontext* ctx, NVGcolor colour);
void nvgStrokeWidth(NVGcontext* ctx, float width);

void nvgBeginPath(NVGcontext* ctx);
void nvgMoveTo(NVGcontext* ctx, float x, float y);
void nvgLineTo(NVGcontext* ctx, float x, float y);
void nvgClosePath(NVGcontext* ctx);
void nvgRect(NVGcontext* ctx, float x, float y, float w, float h);
void nvgRoundedRect(NVGcontext* ctx, float x, float y, float w, float h, float r);
void nvgRoundedRectVarying(NVGcontext* ctx, float x, float y, float w, float h, float radTopLeft, float radTopRight,
                           float radBottomRight, float radBottomLeft);
void nvgFill(NVGcontext* ctx);
void nvgStroke(NVGcontext* ctx);

// An image pattern: the whole image spans (ex, ey) from (ox, oy), turned by angle radians about the
// origin; the RGB of the paint multiplies the image and may exceed 1 (the result saturates).
NVGpaint nvgImagePattern(NVGcontext* ctx, float ox, float oy, float ex, float ey, float angle, int image,
                         float alpha);

// Faces from bytes (copied); -1 on failure. Finding a face that was never created gives -1.
int nvgCreateFontMem(NVGcontext* ctx, const char* name, const uint8_t* data, uint64_t size);
int nvgFindFont(NVGcontext* ctx, const char* name);
void nvgFontFaceId(NVGcontext* ctx, int font);
void nvgFontFace(NVGcontext* ctx, const char* name);
void nvgFontSize(NVGcontext* ctx, float size);
void nvgTextAlign(NVGcontext* ctx, int align);
// Draws UTF-8 text (end null: up to the terminating zero); returns the x where the text ends.
float nvgText(NVGcontext* ctx, float x, float y, const char* text, const char* end);
// Text broken at '\n' and wrapped at spaces to breakWidth, one line under the other.
void nvgTextBox(NVGcontext* ctx, float x, float y, float breakWidth, const char* text, const char* end);
// bounds: left, top, right, bottom; returns the advance.
float nvgTextBounds(NVGcontext* ctx, float x, float y, const char* text, const char* end, float* bounds);
void nvgTextBoxBounds(NVGcontext* ctx, float x, float y, float breakWidth, const char* text, const char* end,
                      float* bounds);

// RGBA images, straight alpha, linear, clamped, no mipmaps. stride is the row length in bytes (0:
// tightly packed). 0 when the image cannot be made.
int nvgCreateImageRGBA(NVGcontext* ctx, int w, int h, const uint8_t* data, uint32_t stride = 0);
// Replaces the pixels in place; the data has the image's size.
void nvgUpdateImage(NVGcontext* ctx, int image, const uint8_t* data, uint32_t stride = 0);
void nvgDeleteImage(NVGcontext* ctx, int image);
bool nvgImageSize(NVGcontext* ctx, int image, int* w, int* h);
