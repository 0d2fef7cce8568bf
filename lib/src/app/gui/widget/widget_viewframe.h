// What the drawing windows share: the form around the drawing surface (a tool row above a content
// frame) and the labelled text drawn over pictures (white text on a rounded, translucent black box,
// placed by one of its corners). GUI thread; the text inside a drawing frame.
#pragma once

class QFrame;
class QHBoxLayout;
class QWidget;
struct NVGcontext;
struct gpu_t;

namespace qx {

class NanoVGWidget;

// The form's outer box (no spacing, no margins) with the tool row (spacing and margins 6) in it;
// returns the tool row.
QHBoxLayout* make_view_toolbar(QWidget* form);
// The frame "frameContent" below the tool row, holding the drawing surface edge to edge.
QFrame* make_view_content(QWidget* form, NanoVGWidget* drawing);

enum BoxCorner { BoxCorner_TopLeft, BoxCorner_TopRight, BoxCorner_BottomLeft };

// Draws the text box with the given corner at (x, y); an empty text draws nothing.
void draw_box_text(NVGcontext* vg, const gpu_t& gpu, float x, float y, BoxCorner corner, const char* text);

}  // namespace qx
