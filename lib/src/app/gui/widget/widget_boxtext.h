// The labelled text of the drawing windows: white text on a rounded, translucent black box, placed by
// one of its corners. GUI thread, inside a drawing frame.
#pragma once

struct NVGcontext;
struct gpu_t;

namespace qx {

enum BoxCorner { BoxCorner_TopLeft, BoxCorner_TopRight, BoxCorner_BottomLeft };

// Draws the text box with the given corner at (x, y); an empty text draws nothing.
void draw_box_text(NVGcontext* vg, const gpu_t& gpu, float x, float y, BoxCorner corner, const char* text);

}  // namespace qx
