// Draws the studio pictures the screenshot run's sample catalogue shows (data/photos/studio/*.jpg).
//
// The real camera files under data/photos/samples carry makers' metadata but their image data was
// reduced to 8 x 8 white pixels, so windows that show pixels (thumbnails, histograms, the Loupe) need
// pictures with content. These are drawn, not photographed: a backdrop, a figure on a posing stool
// seen from each camera's side, a colour card and a bright rim light that clips (for the highlight
// warning). Run once and commit the output; the catalogue rows name each file's size in bytes.
//
//   g++ -std=c++17 -fPIC tools/gen_screenshot_photos.cpp $(pkg-config --cflags --libs Qt6Gui) \
//       -o /tmp/gen_photos && QT_QPA_PLATFORM=offscreen /tmp/gen_photos data/photos/studio
#include <QColor>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <cmath>
#include <cstdio>

namespace {

struct Shot {
    const char* file;
    double side;   // -1 left profile .. 1 right profile
    QColor backdrop;
    QColor outfit;
};

const Shot k_shots[] = {
    {"studio_front.jpg", 0.0, QColor(70, 92, 120), QColor(176, 48, 52)},
    {"studio_left1.jpg", -0.6, QColor(70, 92, 120), QColor(176, 48, 52)},
    {"studio_right1.jpg", 0.6, QColor(70, 92, 120), QColor(176, 48, 52)},
    {"studio_left2.jpg", -0.9, QColor(96, 84, 70), QColor(44, 96, 150)},
    {"studio_back.jpg", 0.0, QColor(96, 84, 70), QColor(44, 96, 150)},
};

void draw(QImage& image, const Shot& shot)
{
    const double w = image.width(), h = image.height();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    // Backdrop with a lit centre and a floor falling into shadow.
    QRadialGradient wall(QPointF(w * (0.5 - 0.15 * shot.side), h * 0.35), w * 0.7);
    wall.setColorAt(0.0, shot.backdrop.lighter(170));
    wall.setColorAt(1.0, shot.backdrop.darker(160));
    p.fillRect(QRectF(0, 0, w, h * 0.72), wall);
    QLinearGradient floor(0, h * 0.72, 0, h);
    floor.setColorAt(0.0, QColor(120, 116, 110));
    floor.setColorAt(1.0, QColor(40, 38, 36));
    p.fillRect(QRectF(0, h * 0.72, w, h * 0.28), floor);

    const double cx = w * (0.5 + 0.08 * shot.side);
    // Shadow, stool and figure.
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(0, 0, 0, 90));
    p.drawEllipse(QPointF(cx + w * 0.05, h * 0.86), w * 0.16, h * 0.04);
    p.setBrush(QColor(60, 44, 30));
    p.drawRect(QRectF(cx - w * 0.05, h * 0.62, w * 0.1, h * 0.24));
    QLinearGradient cloth(cx - w * 0.12, 0, cx + w * 0.12, 0);
    cloth.setColorAt(0.0, shot.outfit.darker(150));
    cloth.setColorAt(0.5 - 0.3 * shot.side, shot.outfit.lighter(130));
    cloth.setColorAt(1.0, shot.outfit.darker(170));
    p.setBrush(cloth);
    QPainterPath body;
    const double bw = w * (0.13 - 0.04 * std::abs(shot.side));
    body.addRoundedRect(QRectF(cx - bw, h * 0.34, bw * 2, h * 0.32), bw * 0.6, bw * 0.6);
    p.drawPath(body);
    QRadialGradient skin(QPointF(cx - w * 0.02 * shot.side, h * 0.22), w * 0.07);
    skin.setColorAt(0.0, QColor(236, 196, 164));
    skin.setColorAt(1.0, QColor(150, 104, 80));
    p.setBrush(skin);
    p.drawEllipse(QPointF(cx + w * 0.015 * shot.side, h * 0.24), w * 0.055, h * 0.095);

    // Rim light on the far edge: pure white, so it clips.
    p.setBrush(Qt::white);
    const double rim = shot.side >= 0 ? cx + bw - w * 0.012 : cx - bw;
    p.drawRoundedRect(QRectF(rim, h * 0.38, w * 0.012, h * 0.24), 4, 4);

    // Colour card on a stand, seen from the front cameras only.
    if (shot.side >= -0.6) {
        static const QColor k_patches[] = {QColor(115, 82, 68), QColor(194, 150, 130), QColor(98, 122, 157),
                                           QColor(87, 108, 67),  QColor(133, 128, 177), QColor(103, 189, 170),
                                           QColor(214, 126, 44), QColor(80, 91, 166),   QColor(193, 90, 99),
                                           QColor(94, 60, 108),  QColor(157, 188, 64),  QColor(224, 163, 46),
                                           QColor(56, 61, 150),  QColor(70, 148, 73),   QColor(175, 54, 60),
                                           QColor(231, 199, 31), QColor(187, 86, 149),  QColor(8, 133, 161),
                                           QColor(243, 243, 242), QColor(200, 200, 200), QColor(160, 160, 160),
                                           QColor(122, 122, 121), QColor(85, 85, 85),   QColor(52, 52, 52)};
        const double card = w * 0.2, x0 = w * 0.06, y0 = h * 0.5, cell = card / 6.0;
        p.setBrush(QColor(20, 20, 20));
        p.drawRect(QRectF(x0 - 6, y0 - 6, card + 12, cell * 4 + 12));
        for (int i = 0; i < 24; ++i) {
            p.setBrush(k_patches[i]);
            p.drawRect(QRectF(x0 + (i % 6) * cell + 2, y0 + (i / 6) * cell + 2, cell - 4, cell - 4));
        }
    }
}

}  // namespace

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s <output folder>\n", argv[0]);
        return 2;
    }
    const QDir out(QString::fromLocal8Bit(argv[1]));
    if (!QDir().mkpath(out.path()))
        return 1;
    for (const Shot& shot : k_shots) {
        QImage image(1200, 800, QImage::Format_RGB32);
        image.fill(Qt::black);
        draw(image, shot);
        const QString path = out.filePath(QString::fromLatin1(shot.file));
        if (!image.save(path, "JPEG", 85)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        std::printf("%s %lld\n", shot.file, static_cast<long long>(QFileInfo(path).size()));
    }
    return 0;
}
