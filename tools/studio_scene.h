// The studio scene both picture tools draw: the screenshot catalogue's pictures
// (gen_screenshot_photos) and the simulated cameras' sample photos (gen_sample_photos). One drawing,
// so the two sets show the same set-up; each tool adds what only it needs (light stands, card size).
#pragma once

#include <QColor>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>

// The 24 patches of the colour card, row by row.
inline const QColor k_studio_patches[] = {QColor(115, 82, 68), QColor(194, 150, 130), QColor(98, 122, 157),
                                          QColor(87, 108, 67),  QColor(133, 128, 177), QColor(103, 189, 170),
                                          QColor(214, 126, 44), QColor(80, 91, 166),   QColor(193, 90, 99),
                                          QColor(94, 60, 108),  QColor(157, 188, 64),  QColor(224, 163, 46),
                                          QColor(56, 61, 150),  QColor(70, 148, 73),   QColor(175, 54, 60),
                                          QColor(231, 199, 31), QColor(187, 86, 149),  QColor(8, 133, 161),
                                          QColor(243, 243, 242), QColor(200, 200, 200), QColor(160, 160, 160),
                                          QColor(122, 122, 121), QColor(85, 85, 85),   QColor(52, 52, 52)};

// Backdrop with a lit centre and a floor falling into shadow; side is -1 (left profile) .. 1.
inline void draw_studio_backdrop(QPainter& p, double w, double h, double side, const QColor& backdrop)
{
    QRadialGradient wall(QPointF(w * (0.5 - 0.15 * side), h * 0.35), w * 0.7);
    wall.setColorAt(0.0, backdrop.lighter(170));
    wall.setColorAt(1.0, backdrop.darker(160));
    p.fillRect(QRectF(0, 0, w, h * 0.72), wall);
    QLinearGradient floor(0, h * 0.72, 0, h);
    floor.setColorAt(0.0, QColor(120, 116, 110));
    floor.setColorAt(1.0, QColor(40, 38, 36));
    p.fillRect(QRectF(0, h * 0.72, w, h * 0.28), floor);
}

// Shadow, stool and figure with a rim light on its far edge that clips (for the highlight warning).
inline void draw_studio_figure(QPainter& p, double w, double h, double side, const QColor& outfit)
{
    const double cx = w * (0.5 + 0.08 * side);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 90));
    p.drawEllipse(QPointF(cx + w * 0.05, h * 0.86), w * 0.16, h * 0.04);
    p.setBrush(QColor(60, 44, 30));
    p.drawRect(QRectF(cx - w * 0.05, h * 0.62, w * 0.1, h * 0.24));
    QLinearGradient cloth(cx - w * 0.12, 0, cx + w * 0.12, 0);
    cloth.setColorAt(0.0, outfit.darker(150));
    cloth.setColorAt(0.5 - 0.3 * side, outfit.lighter(130));
    cloth.setColorAt(1.0, outfit.darker(170));
    p.setBrush(cloth);
    QPainterPath body;
    const double bw = w * (0.13 - 0.04 * std::abs(side));
    body.addRoundedRect(QRectF(cx - bw, h * 0.34, bw * 2, h * 0.32), bw * 0.6, bw * 0.6);
    p.drawPath(body);
    QRadialGradient skin(QPointF(cx - w * 0.02 * side, h * 0.22), w * 0.07);
    skin.setColorAt(0.0, QColor(236, 196, 164));
    skin.setColorAt(1.0, QColor(150, 104, 80));
    p.setBrush(skin);
    p.drawEllipse(QPointF(cx + w * 0.015 * side, h * 0.24), w * 0.055, h * 0.095);

    // Rim light on the far edge: pure white, so it clips.
    p.setBrush(Qt::white);
    const double rim = side >= 0 ? cx + bw - w * 0.012 : cx - bw;
    p.drawRoundedRect(QRectF(rim, h * 0.38, w * 0.012, h * 0.24), 4, 4);
}
