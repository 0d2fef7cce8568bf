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

#include "studio_scene.h"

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

    draw_studio_backdrop(p, w, h, shot.side, shot.backdrop);

    draw_studio_figure(p, w, h, shot.side, shot.outfit);

    // Colour card on a stand, seen from the front cameras only.
    if (shot.side >= -0.6) {
        const double card = w * 0.2, x0 = w * 0.06, y0 = h * 0.5, cell = card / 6.0;
        p.setBrush(QColor(20, 20, 20));
        p.drawRect(QRectF(x0 - 6, y0 - 6, card + 12, cell * 4 + 12));
        for (int i = 0; i < 24; ++i) {
            p.setBrush(k_studio_patches[i]);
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
