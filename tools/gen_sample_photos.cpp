// Draws the sample photos the simulated cameras deliver ("qxcamera.test_photo_path"): one studio set-up
// seen by six cameras around it, each a 5568 x 3712 JPEG of a few MB with the EXIF a camera writes
// (maker, model, exposure, aperture, ISO, focal length, lens, capture date, size).
//
// The build runs it into the build tree (app/sample-photos beside the program), so the repository
// keeps only this source and a fresh clone still has pictures with content for "Try it", the window
// and the screenshot run. The output is the same on every run: the grain comes from a fixed seed, so
// a rebuild never changes the files a test or a user compares.
//
//   gen_sample_photos <output folder>
#include <QColor>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QImage>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QRadialGradient>

#include <libexif/exif-data.h>

#include <cstdio>  // jpeglib.h needs FILE and size_t declared first

#include <jpeglib.h>

#include "studio_scene.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

constexpr int k_width = 5568;
constexpr int k_height = 3712;

struct Shot {
    const char* file;
    double side;  // -1 left profile .. 1 right profile
    QColor backdrop;
    QColor outfit;
    // What the camera recorded.
    unsigned exposure_den;  // 1/x s
    double aperture;
    unsigned iso;
    double focal_mm;
    const char* time;  // "YYYY:MM:DD HH:MM:SS"
};

const Shot k_shots[] = {
    {"studio_01_front.jpg", 0.0, QColor(70, 92, 120), QColor(176, 48, 52), 160, 8.0, 100, 50, "2026:03:14 10:21:05"},
    {"studio_02_left.jpg", -0.55, QColor(70, 92, 120), QColor(176, 48, 52), 160, 8.0, 100, 50, "2026:03:14 10:21:05"},
    {"studio_03_right.jpg", 0.55, QColor(70, 92, 120), QColor(176, 48, 52), 160, 8.0, 100, 50, "2026:03:14 10:21:05"},
    {"studio_04_far_left.jpg", -0.9, QColor(96, 84, 70), QColor(44, 96, 150), 200, 5.6, 200, 50, "2026:03:14 10:34:41"},
    {"studio_05_far_right.jpg", 0.9, QColor(96, 84, 70), QColor(44, 96, 150), 200, 5.6, 200, 50, "2026:03:14 10:34:41"},
    {"studio_06_back.jpg", 0.0, QColor(58, 96, 72), QColor(210, 170, 60), 125, 11.0, 100, 50, "2026:03:14 10:48:12"},
};

void draw(QImage& image, const Shot& shot)
{
    const double w = image.width(), h = image.height();
    QPainter p(&image);
    p.setRenderHint(QPainter::Antialiasing);

    draw_studio_backdrop(p, w, h, shot.side, shot.backdrop);

    // A light stand at each side of the set, so the views differ at their edges too.
    p.setPen(QPen(QColor(30, 30, 32), w * 0.004));
    for (const double x : {0.12, 0.88}) {
        const double sx = w * (x - 0.1 * shot.side);
        p.drawLine(QPointF(sx, h * 0.2), QPointF(sx, h * 0.8));
        p.drawLine(QPointF(sx, h * 0.8), QPointF(sx - w * 0.03, h * 0.86));
        p.drawLine(QPointF(sx, h * 0.8), QPointF(sx + w * 0.03, h * 0.86));
        QRadialGradient lamp(QPointF(sx, h * 0.17), w * 0.04);
        lamp.setColorAt(0.0, QColor(255, 250, 235));
        lamp.setColorAt(1.0, QColor(90, 90, 90));
        p.save();
        p.setPen(Qt::NoPen);
        p.setBrush(lamp);
        p.drawRoundedRect(QRectF(sx - w * 0.035, h * 0.12, w * 0.07, h * 0.09), w * 0.01, w * 0.01);
        p.restore();
    }

    draw_studio_figure(p, w, h, shot.side, shot.outfit);

    // Colour card on a stand, seen from the front cameras only.
    if (shot.side >= -0.6 && shot.side <= 0.6) {
        const double card = w * 0.2, x0 = w * 0.06, y0 = h * 0.5, cell = card / 6.0;
        p.setBrush(QColor(20, 20, 20));
        p.drawRect(QRectF(x0 - w * 0.004, y0 - w * 0.004, card + w * 0.008, cell * 4 + w * 0.008));
        for (int i = 0; i < 24; ++i) {
            p.setBrush(k_studio_patches[i]);
            p.drawRect(QRectF(x0 + (i % 6) * cell + cell * 0.04, y0 + (i / 6) * cell + cell * 0.04, cell * 0.92,
                              cell * 0.92));
        }
    }
}

// Sensor grain: what makes a real photo's file a few MB rather than a few hundred KB. A fixed
// xorshift sequence, so every build writes the same bytes.
void add_grain(QImage& image)
{
    uint32_t state = 0x9e3779b9u;
    for (int y = 0; y < image.height(); ++y) {
        auto* line = reinterpret_cast<QRgb*>(image.scanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            state ^= state << 13;
            state ^= state >> 17;
            state ^= state << 5;
            const int n = int(state % 13u) - 6;
            const QRgb c = line[x];
            auto clamp = [](int v) { return v < 0 ? 0 : (v > 255 ? 255 : v); };
            line[x] = qRgb(clamp(qRed(c) + n), clamp(qGreen(c) + n), clamp(qBlue(c) + n));
        }
    }
}

ExifEntry* entry(ExifData* data, ExifIfd ifd, ExifTag tag)
{
    ExifEntry* e = exif_entry_new();
    exif_content_add_entry(data->ifd[ifd], e);
    exif_entry_initialize(e, tag);
    exif_entry_unref(e);  // the content holds it
    return e;
}

void set_text(ExifData* data, ExifIfd ifd, ExifTag tag, const char* text)
{
    ExifEntry* e = exif_entry_new();
    const size_t n = std::strlen(text) + 1;
    e->data = static_cast<unsigned char*>(std::malloc(n));
    std::memcpy(e->data, text, n);
    e->size = static_cast<unsigned int>(n);
    e->components = n;
    e->format = EXIF_FORMAT_ASCII;
    e->tag = tag;
    exif_content_add_entry(data->ifd[ifd], e);
    exif_entry_unref(e);
}

void set_rational(ExifData* data, ExifIfd ifd, ExifTag tag, ExifRational value)
{
    ExifEntry* e = entry(data, ifd, tag);
    if (!e->data) {  // tags libexif has no default for
        e->data = static_cast<unsigned char*>(std::calloc(1, 8));
        e->size = 8;
        e->components = 1;
        e->format = EXIF_FORMAT_RATIONAL;
    }
    exif_set_rational(e->data, exif_data_get_byte_order(data), value);
}

void set_short(ExifData* data, ExifIfd ifd, ExifTag tag, ExifShort value)
{
    ExifEntry* e = entry(data, ifd, tag);
    exif_set_short(e->data, exif_data_get_byte_order(data), value);
}

void set_long(ExifData* data, ExifIfd ifd, ExifTag tag, ExifLong value)
{
    ExifEntry* e = entry(data, ifd, tag);
    if (e->format == EXIF_FORMAT_SHORT)
        exif_set_short(e->data, exif_data_get_byte_order(data), ExifShort(value));
    else
        exif_set_long(e->data, exif_data_get_byte_order(data), value);
}

// The APP1 "Exif" payload (starting with "Exif\0\0") for one shot; empty on failure.
QByteArray exif_block(const Shot& shot)
{
    ExifData* data = exif_data_new();
    if (!data)
        return {};
    exif_data_set_byte_order(data, EXIF_BYTE_ORDER_INTEL);
    exif_data_set_data_type(data, EXIF_DATA_TYPE_COMPRESSED);
    set_text(data, EXIF_IFD_0, EXIF_TAG_MAKE, "Nikon");
    set_text(data, EXIF_IFD_0, EXIF_TAG_MODEL, "Z 6 II");
    set_short(data, EXIF_IFD_0, EXIF_TAG_ORIENTATION, 1);
    set_text(data, EXIF_IFD_0, EXIF_TAG_DATE_TIME, shot.time);
    set_text(data, EXIF_IFD_0, EXIF_TAG_SOFTWARE, "Quillary 6 sample photos");
    set_rational(data, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_TIME, {1, shot.exposure_den});
    set_rational(data, EXIF_IFD_EXIF, EXIF_TAG_FNUMBER, {ExifLong(std::lround(shot.aperture * 10)), 10});
    set_short(data, EXIF_IFD_EXIF, EXIF_TAG_ISO_SPEED_RATINGS, ExifShort(shot.iso));
    set_short(data, EXIF_IFD_EXIF, EXIF_TAG_EXPOSURE_PROGRAM, 1);  // manual, as in a studio
    set_text(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_ORIGINAL, shot.time);
    set_text(data, EXIF_IFD_EXIF, EXIF_TAG_DATE_TIME_DIGITIZED, shot.time);
    set_rational(data, EXIF_IFD_EXIF, EXIF_TAG_FOCAL_LENGTH, {ExifLong(std::lround(shot.focal_mm * 10)), 10});
    set_long(data, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_X_DIMENSION, k_width);
    set_long(data, EXIF_IFD_EXIF, EXIF_TAG_PIXEL_Y_DIMENSION, k_height);
    set_text(data, EXIF_IFD_EXIF, EXIF_TAG_LENS_MAKE, "Nikon");
    set_text(data, EXIF_IFD_EXIF, EXIF_TAG_LENS_MODEL, "NIKKOR Z 50mm f/1.8 S");
    unsigned char* bytes = nullptr;
    unsigned int size = 0;
    exif_data_save_data(data, &bytes, &size);
    exif_data_unref(data);
    QByteArray block;
    if (bytes && size > 0 && size < 65000)
        block = QByteArray(reinterpret_cast<const char*>(bytes), int(size));
    std::free(bytes);
    return block;
}

// Quality 90 with 4:2:0 chroma, and a restart marker after every row of MCUs as camera encoders
// write them: a reader can then decode bands of rows side by side. Empty on failure.
QByteArray encode_jpeg(const QImage& drawn)
{
    const QImage image = drawn.convertToFormat(QImage::Format_RGBX8888);  // R, G, B, X bytes
    jpeg_compress_struct c;
    jpeg_error_mgr err;
    c.err = jpeg_std_error(&err);  // a fatal error ends the tool (the library's own exit)
    jpeg_create_compress(&c);
    unsigned char* out = nullptr;
    unsigned long size = 0;
    jpeg_mem_dest(&c, &out, &size);
    c.image_width = JDIMENSION(image.width());
    c.image_height = JDIMENSION(image.height());
    c.input_components = 4;
    c.in_color_space = JCS_EXT_RGBX;
    jpeg_set_defaults(&c);
    jpeg_set_quality(&c, 90, TRUE);
    c.restart_in_rows = 1;
    jpeg_start_compress(&c, TRUE);
    while (c.next_scanline < c.image_height) {
        JSAMPROW row = const_cast<JSAMPROW>(image.constScanLine(int(c.next_scanline)));
        jpeg_write_scanlines(&c, &row, 1);
    }
    jpeg_finish_compress(&c);
    jpeg_destroy_compress(&c);
    QByteArray block = out && size > 0 ? QByteArray(reinterpret_cast<const char*>(out), qsizetype(size)) : QByteArray();
    std::free(out);
    return block;
}

// The encoded JPEG with the EXIF segment right after the start marker, where readers look for it.
QByteArray with_exif(const QByteArray& jpeg, const QByteArray& exif)
{
    if (jpeg.size() < 4 || uint8_t(jpeg[0]) != 0xff || uint8_t(jpeg[1]) != 0xd8)
        return {};
    const int length = int(exif.size()) + 2;
    QByteArray out;
    out.reserve(jpeg.size() + length + 2);
    out.append(jpeg.constData(), 2);
    out.append(char(0xff)).append(char(0xe1)).append(char(length >> 8)).append(char(length & 0xff));
    out.append(exif);
    out.append(jpeg.constData() + 2, jpeg.size() - 2);
    return out;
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
    if (!QDir().mkpath(out.path())) {
        std::fprintf(stderr, "cannot make %s\n", argv[1]);
        return 1;
    }
    for (const Shot& shot : k_shots) {
        QImage image(k_width, k_height, QImage::Format_RGB32);
        image.fill(Qt::black);
        draw(image, shot);
        add_grain(image);
        const QByteArray jpeg = encode_jpeg(image);
        if (jpeg.isEmpty()) {
            std::fprintf(stderr, "cannot encode %s\n", shot.file);
            return 1;
        }
        const QByteArray exif = exif_block(shot);
        const QByteArray file = with_exif(jpeg, exif);
        if (exif.isEmpty() || file.isEmpty()) {
            std::fprintf(stderr, "cannot make the EXIF block of %s\n", shot.file);
            return 1;
        }
        // Written under a temporary name and renamed, so an interrupted build never leaves a cut file
        // that a later build would take as done.
        const QString path = out.filePath(QString::fromLatin1(shot.file));
        QFile f(path + QStringLiteral(".part"));
        if (!f.open(QIODevice::WriteOnly | QIODevice::Truncate) || f.write(file) != file.size() || !f.flush()) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
        f.close();
        QFile::remove(path);
        if (!f.rename(path)) {
            std::fprintf(stderr, "cannot write %s\n", qPrintable(path));
            return 1;
        }
    }
    return 0;
}
