#!/usr/bin/env python3
"""Writes the built-in pictures under app/icons/ (icon set, style-sheet pictures, program logos).

Usage: tools/gen_icons.py [--check]

The pictures are committed; the build never runs this script. Edit a drawing here, re-run, look at the
result on the dark style's backgrounds and commit the script together with the changed files. --check only
compares and exits 1 when a picture is out of date.

Every picture is plain SVG that Qt's renderer (SVG Tiny 1.2) draws: paths, basic shapes, groups, one
linear gradient and text in the wordmarks; no CSS, filters, masks or clipping. The glyphs are drawn for a
dark interface: light strokes, and colour only where it carries meaning (green ready, amber busy, red
error or removal, orange warning, blue for the accent the style sheet uses).

Sizes: the icon set is drawn on a 16 grid (menus, tables, status), the style-sheet pictures on a 24 grid
(tool buttons; the check mark, radio dot and scroll-bar arrows are shown at 10 to 13 pixels, so they are
solid and thick), the program icon on 64 and the wordmark on 384 x 128.
"""

import math
import os
import sys

from gen_outputs import write_outputs

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
ICONS = os.path.join(ROOT, "app", "icons")

# Colours, matched to the built-in dark style sheet.
FG = "#dcdce0"  # glyph strokes: a little softer than the text colour, so pictures do not outshine text
DIM = "#9a9aa0"  # absent, offline, hidden
DARK = "#232326"  # marks drawn on a light or coloured disc
ACCENT = "#5b9bd5"  # the style's accent
ACCENT_LIGHT = "#8cc0f0"
GREEN = "#5cb85c"
AMBER = "#e8b339"
RED = "#e05252"
ORANGE = "#f48120"  # the panels' warning orange
FOLDER = "#e0b050"

W16 = 1.5  # stroke of the 16 grid
W24 = 2.0  # stroke of the 24 grid


def num(v):
    """A coordinate without float noise: at most two decimals, no trailing zeros."""
    text = "%.2f" % v
    text = text.rstrip("0").rstrip(".")
    return "0" if text == "-0" else text


def attrs(kw):
    out = []
    for key, value in kw.items():
        name = key.rstrip("_").replace("_", "-")
        if isinstance(value, float) or isinstance(value, int):
            value = num(value)
        out.append('%s="%s"' % (name, value))
    return (" " + " ".join(out)) if out else ""


def el(tag, **kw):
    return "<%s%s/>" % (tag, attrs(kw))


def group(children, **kw):
    inner = "".join("\n  " + c.replace("\n", "\n  ") for c in children)
    return "<g%s>%s\n</g>" % (attrs(kw), inner)


def arc(cx, cy, r, a0, a1):
    """Path segments along a circle from angle a0 to a1 (degrees, clockwise on screen, either way round),
    starting where the path already is. Elliptical-arc commands are not in the tiny profile, so arcs are
    written as cubic Beziers of at most a quarter turn each."""
    turns = max(1, int(math.ceil(abs(a1 - a0) / 90.0 - 1e-9)))
    step = (a1 - a0) / turns
    k = 4.0 / 3.0 * math.tan(math.radians(step) / 4.0)
    out = []
    for i in range(turns):
        t1 = math.radians(a0 + step * i)
        t2 = math.radians(a0 + step * (i + 1))
        p0 = (cx + r * math.cos(t1), cy + r * math.sin(t1))
        p3 = (cx + r * math.cos(t2), cy + r * math.sin(t2))
        p1 = (p0[0] - k * r * math.sin(t1), p0[1] + k * r * math.cos(t1))
        p2 = (p3[0] + k * r * math.sin(t2), p3[1] - k * r * math.cos(t2))
        out.append("C%s %s %s %s %s %s" % tuple(num(v) for v in (p1[0], p1[1], p2[0], p2[1], p3[0], p3[1])))
    return " ".join(out)


def path(d, **kw):
    return el("path", d=" ".join(d.split()), **kw)


def circle(cx, cy, r, **kw):
    return el("circle", cx=cx, cy=cy, r=r, **kw)


def rect(x, y, w, h, rx=0, **kw):
    if rx:
        return el("rect", x=x, y=y, width=w, height=h, rx=rx, **kw)
    return el("rect", x=x, y=y, width=w, height=h, **kw)


def strokes(children, colour=FG, width=W16, **kw):
    """Outlined drawing: round caps and joins, no fill."""
    return group(children, fill="none", stroke=colour, stroke_width=width, stroke_linecap="round",
                 stroke_linejoin="round", **kw)


def svg(size, children, height=None):
    height = height or size
    head = '<svg xmlns="http://www.w3.org/2000/svg" version="1.2" baseProfile="tiny" width="%s" height="%s" ' \
           'viewBox="0 0 %s %s">' % (size, height, size, height)
    note = "<!-- Drawn by tools/gen_icons.py: edit the drawing there and re-run. -->"
    return "\n".join([head, note] + children + ["</svg>\n"])


# Shared pieces of the 16 grid.

def picture_frame(x, y, w, h):
    """A photo: frame, hills and a sun, top-left corner (x, y)."""
    r = x + w
    b = y + h
    hills = "M%s %s L%s %s L%s %s L%s %s L%s %s Z" % (
        num(x + 1), num(b - 1), num(x + w * 0.36), num(y + h * 0.42), num(x + w * 0.6), num(y + h * 0.7),
        num(x + w * 0.72), num(y + h * 0.56), num(r - 1), num(b - 1))
    return [
        strokes([rect(x, y, w, h, 1)]),
        path(hills, fill=ACCENT),
        circle(r - w * 0.27, y + h * 0.3, 1.1, fill=FG),
    ]


def clock_face(cx, cy, r):
    return [strokes([circle(cx, cy, r), path("M%s %s V%s L%s %s" % (num(cx), num(cy - r * 0.6), num(cy),
                                                                    num(cx + r * 0.45), num(cy + r * 0.3)))])]


def pencil(tip_x, tip_y, length, colour=AMBER):
    """A pencil pointing down-left, tip at (tip_x, tip_y), drawn solid so it sits over what is under it."""
    a = (tip_x + 0.6, tip_y - 2.1)
    b = (tip_x + 2.1, tip_y - 0.6)
    far_a = (a[0] + length, a[1] - length)
    far_b = (b[0] + length, b[1] - length)
    body = "M%s %s L%s %s L%s %s L%s %s L%s %s Z" % (
        num(tip_x), num(tip_y), num(a[0]), num(a[1]), num(far_a[0]), num(far_a[1]), num(far_b[0]),
        num(far_b[1]), num(b[0]), num(b[1]))
    return [path(body, fill=colour, stroke=colour, stroke_width=0.5, stroke_linejoin="round")]


def battery(level_width, level_colour, extra=()):
    parts = [strokes([rect(1.5, 3.5, 12, 9, 1.5)]), rect(14, 6, 1.5, 4, 0.5, fill=FG)]
    if level_width:
        parts.append(rect(3, 5, level_width, 6, 0.5, fill=level_colour))
    return parts + list(extra)


def drive(y, led=GREEN, h=6):
    """A disk drive, 13 wide and h tall, top at y."""
    mid = y + h / 2
    return [strokes([rect(1.5, y, 13, h, 1.5), path("M4 %s H8" % num(mid))]), circle(11.25, mid, 1.25, fill=led)]


def camera_body(lens_fill=None):
    outline = " ".join(["M3.25 4.75 H5 L6.25 2.75 H9.75 L11 4.75 H12.75", arc(12.75, 6.25, 1.5, -90, 0), "V11.75",
                        arc(12.75, 11.75, 1.5, 0, 90), "H3.25", arc(3.25, 11.75, 1.5, 90, 180), "V6.25",
                        arc(3.25, 6.25, 1.5, 180, 270), "Z"])
    parts = [strokes([path(outline), circle(8, 9, 2.5)])]
    if lens_fill:
        parts.insert(0, circle(8, 9, 2.5, fill=lens_fill))
    parts.append(circle(12, 6.9, 0.7, fill=FG))
    return parts


def refresh_arrow(cx, cy, r, colour):
    """A circular arrow running clockwise from the right, its head up at the top right (315 degrees)."""
    def point(deg, radius=r):
        a = math.radians(deg)
        return cx + radius * math.cos(a), cy + radius * math.sin(a)
    start, end = point(-15), point(-75)
    ring = "M%s %s %s" % (num(start[0]), num(start[1]), arc(cx, cy, r, -15, 285))
    a = math.radians(-75)
    tangent = (-math.sin(a), math.cos(a))
    normal = (math.cos(a), math.sin(a))
    tip = (end[0] + tangent[0] * 2.6, end[1] + tangent[1] * 2.6)
    base = (end[0] - tangent[0] * 0.6, end[1] - tangent[1] * 0.6)
    wing = 2.6
    head = "M%s %s L%s %s L%s %s Z" % (
        num(tip[0]), num(tip[1]), num(base[0] + normal[0] * wing), num(base[1] + normal[1] * wing),
        num(base[0] - normal[0] * wing), num(base[1] - normal[1] * wing))
    return [strokes([path(ring)], colour=colour, width=1.75),
            path(head, fill=colour, stroke=colour, stroke_width=0.75, stroke_linejoin="round")]


def status_disc(colour, marks=()):
    return [circle(8, 8, 6, fill=colour)] + list(marks)


def v4_icons():
    icons = {}
    icons["camera.svg"] = camera_body()
    icons["camera-lens.svg"] = [
        circle(8, 8, 3.25, fill=ACCENT, fill_opacity=0.45),
        strokes([circle(8, 8, 6.25), circle(8, 8, 3.25, stroke=ACCENT_LIGHT)]),
        circle(6.9, 6.9, 0.9, fill=FG),
    ]
    finder = []
    for fx, fy in ((1, 1), (9, 1), (1, 9)):
        finder.append(rect(fx + 0.5, fy + 0.5, 5, 5, stroke=FG, stroke_width=1, fill="none"))
        finder.append(rect(fx + 2, fy + 2, 2, 2, fill=FG))
    modules = [rect(x, y, 2, 2, fill=ACCENT_LIGHT) for x, y in ((9, 9), (13, 9), (11, 11), (9, 13), (13, 13))]
    icons["barcode-2d.svg"] = finder + modules

    icons["battery-full.svg"] = battery(9, GREEN)
    icons["battery.svg"] = battery(5.5, GREEN)
    icons["battery-low.svg"] = battery(2, ORANGE)
    icons["battery-empty.svg"] = battery(0, None)
    bolt = "M9 1.5 L4.75 8.75 H7.5 L6.5 14.5 L11.25 6.75 H8.5 Z"
    icons["battery-plug.svg"] = battery(0, None, [path(bolt, fill=AMBER, stroke=DARK, stroke_width=1,
                                                       stroke_linejoin="round")])
    icons["battery--exclamation.svg"] = [
        strokes([rect(1.5, 3.5, 12, 9, 1.5)], colour=RED), rect(14, 6, 1.5, 4, 0.5, fill=RED),
        strokes([path("M7.5 5.75 V8.25")], colour=RED, width=1.75), circle(7.5, 10.4, 0.95, fill=RED),
    ]

    icons["folder-open-image.svg"] = [
        strokes([path("M1.75 12.75 V3.25 H5.5 L7 4.75 H12.25 V7")], colour=FOLDER),
        path("M1.75 12.75 L3.75 7.25 H14.75 L12.75 12.75 Z", fill=FOLDER, fill_opacity=0.35, stroke=FOLDER,
             stroke_width=W16, stroke_linejoin="round"),
        circle(10.5, 10, 1, fill=FG),
    ]

    icons["arrow-circle-315.svg"] = refresh_arrow(8, 8, 5.25, ACCENT_LIGHT)
    icons["cross-small.svg"] = [strokes([path("M5.5 5.5 L10.5 10.5 M10.5 5.5 L5.5 10.5")])]
    icons["cross.svg"] = [strokes([path("M3.5 3.5 L12.5 12.5 M12.5 3.5 L3.5 12.5")], colour=RED, width=2)]
    icons["plus.svg"] = [strokes([path("M8 2.5 V13.5 M2.5 8 H13.5")], colour=GREEN, width=2)]
    icons["minus.svg"] = [strokes([path("M2.5 8 H13.5")], colour=RED, width=2)]

    icons["clock--arrow.svg"] = clock_face(7, 6.5, 5.25) + [
        strokes([path("M8.5 13.5 H14.75 M12.25 11 L14.75 13.5 L12.25 16")], colour=ACCENT_LIGHT)]
    icons["clock--pencil.svg"] = clock_face(7, 6.5, 5.25) + pencil(9, 15.25, 4.5)

    icons["drive-download.svg"] = drive(9.25, ACCENT_LIGHT) + [
        strokes([path("M8 1.5 V7 M5.25 4.5 L8 7.25 L10.75 4.5")], colour=ACCENT_LIGHT)]
    icons["drive-network.svg"] = drive(1.5) + [
        strokes([path("M8 7.5 V12.5 M1.75 12.5 H14.25")], colour=ACCENT_LIGHT),
        rect(6.5, 11, 3, 3, 0.5, fill=ACCENT_LIGHT),
    ]
    icons["monitor.svg"] = [
        rect(1.75, 2.25, 12.5, 8.75, 1, fill=ACCENT, fill_opacity=0.3),
        strokes([rect(1.75, 2.25, 12.5, 8.75, 1), path("M8 11 V13.5 M5 13.75 H11")]),
    ]
    icons["computer-network.svg"] = [
        rect(3.25, 1.25, 9.5, 6.75, 1, fill=ACCENT, fill_opacity=0.3),
        strokes([rect(3.25, 1.25, 9.5, 6.75, 1), path("M8 8 V10")]),
        strokes([path("M8 10 V12.75 M1.75 12.75 H14.25")], colour=ACCENT_LIGHT),
        rect(0.75, 11.25, 3, 3, 0.5, fill=ACCENT_LIGHT),
        rect(12.25, 11.25, 3, 3, 0.5, fill=ACCENT_LIGHT),
        rect(6.5, 11.25, 3, 3, 0.5, fill=ACCENT_LIGHT),
    ]
    icons["network.svg"] = [
        strokes([rect(5.5, 1.5, 5, 4, 0.75), rect(1.5, 10.5, 5, 4, 0.75), rect(9.5, 10.5, 5, 4, 0.75),
                 path("M8 5.5 V8 M4 8 H12 M4 8 V10.5 M12 8 V10.5")], colour=DIM),
    ]
    icons["network-ip-local.svg"] = [
        strokes([path("M2.25 3.25 H13.75 V11.25 H11.25 V13.75 H4.75 V11.25 H2.25 Z")]),
        strokes([path("M5 5.5 V7.5 M7 5.5 V7.5 M9 5.5 V7.5 M11 5.5 V7.5")], colour=AMBER, width=1),
    ]
    arcs = []
    for r in (3.75, 7, 10.25):
        dx = r * math.sin(math.radians(45))
        dy = r * math.cos(math.radians(45))
        arcs.append(path("M%s %s %s" % (num(8 - dx), num(14 - dy), arc(8, 14, r, -135, -45))))
    icons["network-wireless.svg"] = [strokes(arcs, colour=ACCENT_LIGHT, width=1.75), circle(8, 14, 1.4,
                                                                                          fill=ACCENT_LIGHT)]

    icons["status.svg"] = status_disc(GREEN, [strokes([path("M5.25 8.25 L7.25 10.25 L10.75 6.25")],
                                                      colour=DARK, width=1.6)])
    icons["status-away.svg"] = status_disc(AMBER, [strokes([path("M8 4.75 V8 L10.25 9.5")], colour=DARK,
                                                           width=1.6)])
    icons["status-busy.svg"] = status_disc(RED, [strokes([path("M5 8 H11")], colour="#ffffff", width=2)])
    icons["status-offline.svg"] = [circle(8, 8, 5.25, fill=DIM, fill_opacity=0.25, stroke=DIM, stroke_width=W16)]
    icons["network-status-offline.svg"] = [circle(8, 8, 5.25, fill="none", stroke=DIM, stroke_width=W16,
                                                  stroke_dasharray="2.2 1.9")]

    icons["location_1.svg"] = drive(4.5, GREEN, 7)
    icons["location_2.svg"] = camera_body(AMBER)
    icons["location_3.svg"] = [
        rect(1.75, 2.75, 10.5, 8.5, 1, fill="none", stroke=DIM, stroke_width=W16, stroke_dasharray="2 1.5"),
        strokes([path("M9.75 9.75 L14.25 14.25 M14.25 9.75 L9.75 14.25")], colour=RED, width=1.75),
    ]
    icons["location_4.svg"] = [
        strokes([path("M1.5 8 C3.5 4.25 5.75 3.25 8 3.25 C10.25 3.25 12.5 4.25 14.5 8 C12.5 11.75 10.25 12.75 8 "
                      "12.75 C5.75 12.75 3.5 11.75 1.5 8 Z"), circle(8, 8, 2)], colour=DIM),
        strokes([path("M2.5 14 L13.5 2")], colour=FG),
    ]

    icons["question-white.svg"] = [
        circle(8, 8, 6.75, fill=FG),
        strokes([path("M5.9 6.1 C5.9 4.8 6.85 4 8 4 C9.2 4 10.1 4.8 10.1 5.9 C10.1 7.4 8 7.5 8 9.4")], colour=DARK,
                width=1.7),
        circle(8, 11.9, 1.05, fill=DARK),
    ]
    icons["information.svg"] = [
        circle(8, 8, 6.75, fill=ACCENT),
        circle(8, 4.75, 1.1, fill="#ffffff"),
        strokes([path("M8 7.25 V11.75")], colour="#ffffff", width=2),
    ]
    icons["exclamation.svg"] = [
        path("M8 1.75 L14.75 13.75 H1.25 Z", fill=ORANGE, stroke=ORANGE, stroke_width=1.5,
             stroke_linejoin="round"),
        strokes([path("M8 5.75 V9.25")], colour=DARK, width=1.8),
        circle(8, 11.6, 1, fill=DARK),
    ]

    icons["images.svg"] = [strokes([path("M4.5 4.5 V2.25 H14.25 V10 H12.25")], colour=DIM)] + \
        picture_frame(1.75, 5.25, 9.75, 8.5)
    icons["image--pencil.svg"] = picture_frame(1.5, 2.5, 10.5, 8.5) + pencil(8.5, 15.25, 5)
    icons["image--arrow.svg"] = picture_frame(1.5, 1.5, 11, 8.5) + [
        strokes([path("M8.25 13.5 H14.75 M12.25 11 L14.75 13.5 L12.25 16")], colour=ACCENT_LIGHT)]
    icons["edit-image-center.svg"] = picture_frame(2.5, 1.5, 11, 7.5) + [
        strokes([path("M2.5 11.75 H13.5 M5 14.5 H11")], colour=FG, width=1.25)]
    icons["edit-signiture.svg"] = [
        strokes([path("M1.5 12.5 C2.75 9.25 4 8.75 4.5 10.75 C5 12.75 5.9 13.4 7.2 11.4 C8.1 10 8.75 12.25 10 "
                      "12.25")], width=1.25),
        strokes([path("M1.75 14.75 H14.25")], colour=DIM, width=1),
    ] + pencil(9.5, 9.25, 4.75)
    icons["document-task.svg"] = [
        strokes([path("M10.75 8 V4.5 L7.75 1.5 H2.5 V14.5 H7.5 M7.75 1.5 V4.5 H10.75"),
                 path("M4.5 7 H8.5 M4.5 9.75 H7")]),
        strokes([path("M9.25 12.5 L11.25 14.5 L15 10.25")], colour=GREEN, width=2),
    ]
    icons["trigger-index.svg"] = [
        strokes([path("M5 4.5 L4 14.5 M9.25 4.5 L8.25 14.5 M1.75 7.75 H11 M1.25 11.5 H10.5")]),
        path("M13.25 0.75 L10.25 5.5 H12.25 L11.25 9.25 L15.25 3.75 H13 Z", fill=AMBER, stroke=AMBER,
             stroke_width=0.5, stroke_linejoin="round"),
    ]
    icons["grid.svg"] = [
        rect(1.5, 1.5, 13, 13, stroke=FG, stroke_width=1, fill="none"),
        path("M5.5 2 V14 M10.5 2 V14 M2 5.5 H14 M2 10.5 H14", stroke=DIM, stroke_width=1, fill="none"),
    ]
    return icons


# The 24 grid.

def chevrons(count, pointing, left, right):
    """count chevrons of 2 strokes, centred between left and right, pointing "left" or "right"."""
    depth, step = 3.5, 3.75
    width = depth + step * (count - 1)
    x = left + (right - left - width) / 2
    parts = []
    for i in range(count):
        x0 = x + i * step
        if pointing == "left":
            parts.append("M%s 7.5 L%s 12 L%s 16.5" % (num(x0 + depth), num(x0), num(x0 + depth)))
        else:
            parts.append("M%s 7.5 L%s 12 L%s 16.5" % (num(x0), num(x0 + depth), num(x0)))
    return strokes([path(" ".join(parts))], width=W24)


FAR_MARK = [path("M1 17 L4.75 10.5 L6.75 13.75 L8 12 L10.5 17 Z", fill=ACCENT_LIGHT, stroke=ACCENT_LIGHT,
                 stroke_width=1, stroke_linejoin="round")]
NEAR_MARK = [
    path("M15.5 7.5 L17.25 9.25 L19 7 L20.75 9.25 L22.5 7.5 V10.5 C22.5 12.25 21 13.5 19 13.5 C17 13.5 15.5 "
         "12.25 15.5 10.5 Z", fill=ACCENT_LIGHT, stroke=ACCENT_LIGHT, stroke_width=1, stroke_linejoin="round"),
    strokes([path("M19 13.5 V18 M19 17 C17.5 17 16.25 16 15.75 14.5")], colour=ACCENT_LIGHT, width=1.5),
]


def v5_icons():
    icons = {}
    for n in (1, 2, 3):
        icons["focus_far_%d.svg" % n] = FAR_MARK + [chevrons(n, "left", 11.5, 23)]
        icons["focus_near_%d.svg" % n] = [chevrons(n, "right", 1, 13.5)] + NEAR_MARK

    knobs = ((15, 6), (8, 12), (13, 18))
    lines = []
    for kx, ky in knobs:
        lines.append("M3 %d H%s M%s %d H21" % (ky, num(kx - 3.5), num(kx + 3.5), ky))
    icons["options.svg"] = [strokes([path(" ".join(lines))] + [circle(kx, ky, 2.5) for kx, ky in knobs],
                                    width=W24)]
    icons["filter.svg"] = [strokes([path("M3.5 4.5 H20.5 L14 12.5 V18.5 L10 20.5 V12.5 Z")], width=W24)]
    icons["info.svg"] = [strokes([circle(12, 12, 9), path("M12 11 V17")], width=W24), circle(12, 7.5, 1.3, fill=FG)]
    icons["grid.svg"] = [strokes([rect(3, 3, 18, 18, 1.5)], width=W24),
                         path("M9 4 V20 M15 4 V20 M4 9 H20 M4 15 H20", stroke=FG, stroke_width=1.5, fill="none",
                              stroke_opacity=0.75)]
    stripes = []
    for c in (14, 19, 24, 29, 34):
        x0 = max(4.0, c - 19.0)
        x1 = min(20.0, c - 5.0)
        stripes.append("M%s %s L%s %s" % (num(x0), num(c - x0), num(x1), num(c - x1)))
    icons["highlight.svg"] = [path(" ".join(stripes), stroke=ORANGE, stroke_width=2, fill="none"),
                              strokes([rect(3, 4, 18, 16, 1.5)], width=W24)]
    curve = "M3 20 C5 20 5.5 10 8.5 10 C11 10 11 15 13 15 C15 15 15.5 5.5 18 5.5 C20.25 5.5 20 20 21 20 Z"
    icons["histogram.svg"] = [path(curve, fill=FG, fill_opacity=0.3, stroke=FG, stroke_width=1.5,
                                   stroke_linejoin="round"),
                              strokes([path("M2 20.5 H22")], width=W24)]
    icons["liveview.svg"] = [strokes([rect(2, 6, 14, 12, 2), path("M16 10.5 L22 7 V17 L16 13.5 Z")], width=W24),
                             circle(6.25, 10, 1.75, fill=RED)]
    bars = ((3, 2), (6, 1), (8, 2), (11, 1), (13, 3), (17, 1), (19, 2))
    icons["barcode.svg"] = [rect(x, 5, w, 14, fill=FG) for x, w in bars] + \
        [path("M1.5 12 H22.5", stroke=RED, stroke_width=1.5, stroke_linecap="round", fill="none")]
    board = " ".join(["M8.5 4 H6.5", arc(6.5, 5.5, 1.5, 270, 180), "V19.5", arc(6.5, 19.5, 1.5, 180, 90), "H17.5",
                      arc(17.5, 19.5, 1.5, 90, 0), "V5.5", arc(17.5, 5.5, 1.5, 0, -90), "H15.5"])
    icons["paste.svg"] = [strokes([path(board),
                                   rect(8.5, 2.5, 7, 3.5, 1)], width=W24),
                          strokes([path("M8.5 11 H15.5 M8.5 15 H13.5")], colour=ACCENT_LIGHT, width=W24)]
    icons["clear.svg"] = [circle(12, 12, 8.5, fill="#b4b4ba"),
                          strokes([path("M8.75 8.75 L15.25 15.25 M15.25 8.75 L8.75 15.25")], colour=DARK,
                                  width=2.25)]
    icons["plus.svg"] = [strokes([path("M12 5 V19 M5 12 H19")], width=W24)]
    icons["minus.svg"] = [strokes([path("M5 12 H19")], width=W24)]
    icons["dock_close.svg"] = [strokes([path("M7 7 L17 17 M17 7 L7 17")], width=W24)]
    frame = " ".join(["M10.5 5 H6.5", arc(6.5, 6.5, 1.5, 270, 180), "V17.5", arc(6.5, 17.5, 1.5, 180, 90), "H17.5",
                      arc(17.5, 17.5, 1.5, 90, 0), "V13.5"])
    icons["dock_detach.svg"] = [strokes([path(frame),
                                         path("M14 5 H19 V10 M19 5 L11.5 12.5")], width=W24)]
    # The dock title buttons are drawn at 10 to 16 pixels: their glyphs fill the box and are thick.
    icons["dock_title_close.svg"] = [strokes([path("M5 5 L19 19 M19 5 L5 19")], width=3.0)]
    title_frame = " ".join(["M10 3.5 H5.5", arc(5.5, 5.5, 2, 270, 180), "V18.5", arc(5.5, 18.5, 2, 180, 90), "H18.5",
                            arc(18.5, 18.5, 2, 90, 0), "V14"])
    icons["dock_title_float.svg"] = [strokes([path(title_frame), path("M13.5 3.5 H20.5 V10.5 M20.5 3.5 L11 13")],
                                             width=2.75)]
    icons["dock_menu.svg"] = [strokes([path("M6.5 9.5 L12 15 L17.5 9.5")], width=2.5)]
    icons["checkbox_enabled.svg"] = [strokes([path("M4.5 12.5 L9.75 17.75 L19.5 6.75")], colour=ACCENT_LIGHT,
                                             width=3.75)]
    icons["radiobutton_enabled.svg"] = [circle(12, 12, 6.5, fill=ACCENT_LIGHT)]
    arrow = dict(fill="#c8c8cc", stroke="#c8c8cc", stroke_width=1.5, stroke_linejoin="round")
    icons["scrollbar_arrow_up.svg"] = [path("M3.5 16.5 H20.5 L12 6.5 Z", **arrow)]
    icons["scrollbar_arrow_down.svg"] = [path("M3.5 7.5 H20.5 L12 17.5 Z", **arrow)]
    icons["scrollbar_arrow_left.svg"] = [path("M16.5 3.5 V20.5 L6.5 12 Z", **arrow)]
    icons["scrollbar_arrow_right.svg"] = [path("M7.5 3.5 V20.5 L17.5 12 Z", **arrow)]
    return icons


# Program icon and wordmark. The mark is a "Q" whose bowl is a lens and whose tail is a quill's stroke.

def mark(top, bottom, gradient_id):
    return [
        "<defs>",
        '  <linearGradient id="%s" x1="0" y1="0" x2="0" y2="1">' % gradient_id,
        '    <stop offset="0" stop-color="%s"/>' % top,
        '    <stop offset="1" stop-color="%s"/>' % bottom,
        "  </linearGradient>",
        "</defs>",
        rect(2, 2, 60, 60, 13, fill="url(#%s)" % gradient_id),
        circle(29.5, 29.5, 7.5, fill="#ffffff", fill_opacity=0.22),
        circle(26.75, 26.75, 2.6, fill="#ffffff"),
        circle(29.5, 29.5, 15.5, fill="none", stroke="#ffffff", stroke_width=6),
        path("M34.5 37.5 C41 39.5 47.5 45 54 55.5 C44 51.5 38 46.5 33 41 Z", fill="#ffffff"),
    ]


PRODUCTS = {
    # file stem: (gradient top, gradient bottom, name, edition, edition colour, letter size); the letter size
    # keeps the whole name inside the wordmark with DejaVu Sans Bold, the font of the Debian desktop.
    "quillary6": ("#3d8fdc", "#1c5592", "Quillary", "6", "#7db8f2", 44),
    "quillarylite": ("#5fae5f", "#2c6c2c", "Quillary", "Lite", "#8fd18f", 36),
}


def logo_icons():
    icons = {}
    for stem, (top, bottom, name, suffix, suffix_colour, size) in PRODUCTS.items():
        icons[stem + "_icon.svg"] = (64, 64, mark(top, bottom, "face"))
        body = mark(top, bottom, "face")
        # The wordmark sits on the About dialog's dark background: light letters, the product's colour on the
        # edition. The mark is drawn at 1.75 times its size on the left, the name centred on it vertically.
        baseline = 64 + size * 0.36
        text = ('<text x="124" y="%s" font-family="DejaVu Sans, Verdana, sans-serif" font-size="%d" '
                'font-weight="bold" fill="#f0f0f2">%s <tspan fill="%s">%s</tspan></text>'
                % (num(baseline), size, name, suffix_colour, suffix))
        icons[stem + "_logo.svg"] = (384, 128, [group(body, transform="translate(2 8) scale(1.75)"), text])
    return icons


def outputs():
    out = {}
    for name, body in v4_icons().items():
        out[os.path.join(ICONS, "v4", name)] = svg(16, body)
    for name, body in v5_icons().items():
        out[os.path.join(ICONS, "v5", name)] = svg(24, body)
    for name, (w, h, body) in logo_icons().items():
        out[os.path.join(ICONS, "logo", name)] = svg(w, body, h)
    return out


def main():
    check_only = "--check" in sys.argv[1:]
    out = outputs()
    # Every built-in picture has its drawing here; a file without one would keep a stale picture.
    for folder in ("v4", "v5", "logo"):
        for name in sorted(os.listdir(os.path.join(ICONS, folder))):
            if os.path.join(ICONS, folder, name) not in out:
                print("no drawing for app/icons/%s/%s" % (folder, name))
                return 1
    return write_outputs(ROOT, out, check_only)


if __name__ == "__main__":
    sys.exit(main())
