// The photo panels of the Photos and Barcodes windows on a real OpenGL widget (Xvfb): a saved photo
// is decoded by the image thread and drawn fitted and centred, with the histogram badge inside its
// top right corner and the barcode's yellow frame.
#include "support/modeltest.h"
#include "support/tableselect.h"

#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/widget/widget_barcodedb.h"
#include "app/gui/widget/widget_photodb.h"
#include "app/options.h"
#include "qx/core/msgnode.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QTableView>
#include <QThread>

#include <cstring>
#include <dlfcn.h>
#include <functional>
#include <link.h>

namespace {

// Mesa's driver unloads at exit and leaves blocks the leak checker could not even name; kept loaded,
// they are named and suppressed with the other window-system libraries' own.
int keep_loaded(struct dl_phdr_info* info, size_t, void*)
{
    if (info->dlpi_name && std::strstr(info->dlpi_name, "_dri.so"))
        dlopen(info->dlpi_name, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
    return 0;
}

class DbPanelsTest : public qxtest::ModelTest {
protected:
    void SetUp() override
    {
        if (getenv("DISPLAY"))
            m_platform = "xcb";
        setenv("MESA_SHADER_CACHE_DISABLE", "true", 0);
        QCoreApplication::setAttribute(Qt::AA_ShareOpenGLContexts);
        ModelTest::SetUp();
        ASSERT_TRUE(m_app->createModels());
    }
    // The drawing layer's context goes while the window system is still there (the program's own
    // quit does this on aboutToQuit).
    void TearDown() override
    {
        dl_iterate_phdr(&keep_loaded, nullptr);
        nanovgcontext_destroy();
        ModelTest::TearDown();
    }
    // A 400 x 200 photo: red left half, blue right half, saved on this computer.
    void seedPhoto()
    {
        QImage image(400, 200, QImage::Format_RGB32);
        image.fill(Qt::red);
        QPainter(&image).fillRect(200, 0, 200, 200, Qt::blue);
        const QString path = m_dir.filePath("photo.jpg");
        ASSERT_TRUE(image.save(path, "JPEG", 95));
        sql("INSERT INTO photos (id, uuid, name, location, is_saved, is_image, format, width, height, filename, date_added)"
            " VALUES (1, 'p1', 'photo', 'Local Disk', 1, 1, 'JPEG', 400, 200, '" + path.toStdString() + "', '2024-01-01')");
        dispatch();
    }
    // Updates and repaints until the probe holds (the bound, a minute, only guards against a hang); the
    // last frame.
    QImage frameUntil(qx::NanoVGWidget& view, const std::function<bool(const QImage&)>& done)
    {
        QImage frame;
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000) {
            // The image thread's replies arrive on this thread's channel.
            msgchannel_dispatch(0, TIMEUNIT_Zero);
            view.update();
            QCoreApplication::processEvents();
            frame = view.grabFramebuffer();
            if (!frame.isNull() && done(frame))
                break;
            QThread::msleep(20);
        }
        return frame;
    }
    static bool near(QColor c, QColor want)
    {
        return std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) +
                   std::abs(c.blue() - want.blue()) < 90;
    }
};

// One test: the drawing layer's context lives once per program and goes with the application object.
TEST_F(DbPanelsTest, PhotoFittedWithHistogramBadgeAndBarcodeFrame)
{
    if (!getenv("DISPLAY"))
        GTEST_SKIP() << "needs a display";
    seedPhoto();
    options().preview.showHistogram = true;
    qx::PhotoDBWidget window;
    window.resize(900, 700);
    window.show();
    window.photoView().setFixedSize(300, 300);
    auto* table = window.form().table;
    qxtest::selectRows(table, {0});
    // Fitted: 300 x 150 centred, so rows 75 to 225; red left, blue right, background above.
    const QImage frame = frameUntil(window.photoView(), [](const QImage& f) {
        return near(f.pixelColor(60, 150), Qt::red) && near(f.pixelColor(240, 200), Qt::blue);
    });
    ASSERT_FALSE(frame.isNull());
    EXPECT_TRUE(near(frame.pixelColor(60, 150), Qt::red));
    EXPECT_TRUE(near(frame.pixelColor(240, 200), Qt::blue));
    EXPECT_TRUE(near(frame.pixelColor(150, 40), Qt::black)) << "above the fitted photo";
    EXPECT_TRUE(near(frame.pixelColor(150, 260), Qt::black)) << "below the fitted photo";
    // The badge: 51.2 x 20 at 4 pixels inside the top right (296, 79), darker than the blue under it.
    const QImage badge = frameUntil(window.photoView(), [](const QImage& f) {
        return f.pixelColor(297, 90).blue() < 160;
    });
    badge.save(QStringLiteral(QX_TEST_BINARY_DIR "/screens/photo_panel.png"));
    // Its dark fill reaches 2 pixels beyond the badge: x 242.8 to 298, y 77 to 101.
    EXPECT_LT(badge.pixelColor(297, 90).blue(), 160) << "badge over the photo's top right";
    EXPECT_GT(badge.pixelColor(299, 90).blue(), 200) << "right of the badge the photo shows";
    EXPECT_GT(badge.pixelColor(290, 76).blue(), 200) << "above the badge the photo shows";
    EXPECT_GT(badge.pixelColor(240, 90).blue(), 200) << "left of the badge the photo shows";
    EXPECT_GT(badge.pixelColor(290, 103).blue(), 200) << "below the badge the photo shows";

    // The Barcodes window: the same photo with a barcode at its left edge.
    sql("INSERT INTO barcodes (id, uuid, origin, photo_id, info, format, location_left, location_top,"
        " location_right, location_bottom) VALUES (1, 'b1', 'PHOTO', 1, 'x', 'QRCode', 0.01, 0.3, 0.3, 0.7)");
    dispatch();
    window.hide();
    qx::BarcodeDBWidget barcodes;
    barcodes.resize(900, 700);
    barcodes.show();
    barcodes.photoView().setFixedSize(300, 300);
    qxtest::selectRows(barcodes.form().table, {0});
    ASSERT_EQ(barcodes.actions().selectedBarcodeId().id, 1);
    // Photo at (0, 75)-(300, 225); frame (0, 0.28, 0.32, 0.72) of it: x 0 to 96, y 117 to 183.
    auto yellow = [](QColor c) { return c.red() > 200 && c.green() > 200 && c.blue() < 90; };
    const QImage framed =
        frameUntil(barcodes.photoView(), [&](const QImage& f) { return yellow(f.pixelColor(96, 150)); });
    framed.save(QStringLiteral(QX_TEST_BINARY_DIR "/screens/barcode_panel.png"));
    EXPECT_TRUE(yellow(framed.pixelColor(96, 150))) << "right edge";
    EXPECT_TRUE(yellow(framed.pixelColor(50, 117))) << "top edge";
    EXPECT_TRUE(yellow(framed.pixelColor(50, 183))) << "bottom edge";
    EXPECT_TRUE(yellow(framed.pixelColor(0, 150))) << "left edge clamped to the photo's";
    EXPECT_TRUE(near(framed.pixelColor(50, 150), Qt::red)) << "inside the frame the photo shows";
}

}  // namespace
