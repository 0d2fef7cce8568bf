// The Loupe drawn by OpenGL on a display (Xvfb with Mesa) with a photo the image thread decoded: the
// region it shows, probed in the picture, and the centre it writes to its options when the stored
// centre is clamped, when the user pans and when the Preview moves it.
#include "support/displaytest.h"
#include "support/surfacewait.h"

#include "app/gui/widget/widget_loupe.h"

#include <QCoreApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QSlider>

#include <functional>
#include <string>
#include <vector>

namespace {

// Surface 400 x 200 over an 800 x 400 photo, red on its left half and blue on its right: at 100 % the
// Loupe shows half of each side.
constexpr int k_width = 400, k_height = 200;

class LoupeDrawTest : public qxtest::DisplayTest {
protected:
    void SetUp() override
    {
        DisplayTest::SetUp();
        if (!m_app || HasFatalFailure())
            return;  // skipped
        QImage image(800, 400, QImage::Format_RGB32);
        image.fill(Qt::red);
        QPainter(&image).fillRect(400, 0, 400, 400, Qt::blue);
        const QString path = m_dir.filePath("photo.jpg");
        ASSERT_TRUE(image.save(path, "JPEG", 95));
        sql("INSERT INTO photos (id, uuid, name, location, is_saved, is_image, format, width, height, filename, date_added)"
            " VALUES (1, 'p1', 'photo', 'Local Disk', 1, 1, 'JPEG', 800, 400, '" + path.toStdString() + "', '2024-01-01')");
        dispatch();
    }

    QColor at(int x, int y) const { return m_image.pixelColor(x, y); }
    static bool near(QColor c, QColor want)
    {
        return std::abs(c.red() - want.red()) + std::abs(c.green() - want.green()) +
                   std::abs(c.blue() - want.blue()) < 60;
    }

    QImage m_image;
};

TEST_F(LoupeDrawTest, CentreIsWrittenFromTheRegionOfALoadedPhoto)
{
    // A stored centre beyond the photo's edge, as an earlier, larger window could leave it.
    options().loupe[0].centerX = 0.9f;
    options().loupe[0].centerY = 0.1f;
    options().loupe[0].zoom = 100;
    qx::LoupeWidget loupe(0);
    qx::NanoVGWidget* surface = loupe.drawingWidget();
    qxtest::show_with_surface(&loupe, surface, k_width, k_height);
    ASSERT_EQ(surface->width(), k_width);
    QSignalSpy changed(&loupe, SIGNAL(regionChanged()));
    loupe.viewPhoto(PhotoId(1));

    auto mouse = [&](QEvent::Type type, QPointF at, Qt::MouseButton button, Qt::MouseButtons buttons) {
        QMouseEvent event(type, at, surface->mapToGlobal(at), button, buttons, Qt::NoModifier);
        QCoreApplication::sendEvent(surface, &event);
    };
    struct Probe {
        int x;
        QColor colour;
    };
    const struct {
        const char* what;
        std::function<void()> act;
        vec2_t centre;
        Rect2 region;
        std::vector<Probe> probes;  // along the middle row
    } steps[] = {
        {"stored centre clamped", [] {}, {0.75f, 0.25f}, Rect2(0.5f, 0.0f, 1.0f, 0.5f),
         {{20, Qt::blue}, {380, Qt::blue}}},
        // Dragging 120 pixels to the right moves the centre 120 / 800 of the photo to the left.
        {"panned",
         [&] {
             mouse(QEvent::MouseMove, QPointF(200, 100), Qt::NoButton, Qt::NoButton);
             surface->grabFramebuffer();  // the pointer arrives before the press
             mouse(QEvent::MouseButtonPress, QPointF(200, 100), Qt::LeftButton, Qt::LeftButton);
             surface->grabFramebuffer();
             mouse(QEvent::MouseMove, QPointF(320, 100), Qt::NoButton, Qt::LeftButton);
         },
         {0.6f, 0.25f}, Rect2(0.35f, 0.0f, 0.85f, 0.5f), {{40, Qt::red}, {200, Qt::blue}}},
        {"moved by the Preview",
         [&] {
             mouse(QEvent::MouseButtonRelease, QPointF(320, 100), Qt::LeftButton, Qt::NoButton);
             surface->grabFramebuffer();
             loupe.setCentre(vec2_t{0.3f, 0.4f});
         },
         {0.3f, 0.4f}, Rect2(0.05f, 0.15f, 0.55f, 0.65f), {{40, Qt::red}, {380, Qt::blue}}},
        // At 20 % the whole photo fits (160 x 80 pixels, from x 152) and the background shows around it.
        {"photo smaller than the window", [&] { loupe.findChild<QSlider*>("sliderZoom")->setValue(20); },
         {0.3f, 0.4f}, Rect2(-0.95f, -0.85f, 1.55f, 1.65f),
         {{20, Qt::black}, {180, Qt::red}, {280, Qt::blue}, {380, Qt::black}}},
    };
    for (const auto& s : steps) {
        SCOPED_TRACE(s.what);
        const int before = int(changed.count());
        s.act();
        const bool drawn = qxtest::frame_until(surface, logic(), m_image, [&] {
            for (const Probe& p : s.probes)
                if (!near(at(p.x, k_height / 2), p.colour))
                    return false;
            return true;
        });
        EXPECT_TRUE(drawn);
        for (const Probe& p : s.probes)
            EXPECT_TRUE(near(at(p.x, k_height / 2), p.colour)) << p.x << ": " << at(p.x, k_height / 2).name().toStdString();
        const Rect2& r = loupe.region();
        EXPECT_NEAR(r.left, s.region.left, 1e-4f);
        EXPECT_NEAR(r.top, s.region.top, 1e-4f);
        EXPECT_NEAR(r.right, s.region.right, 1e-4f);
        EXPECT_NEAR(r.bottom, s.region.bottom, 1e-4f);
        EXPECT_NEAR(options().loupe[0].centerX, s.centre.x, 1e-4f);
        EXPECT_NEAR(options().loupe[0].centerY, s.centre.y, 1e-4f);
        EXPECT_GT(int(changed.count()), before) << "the Preview is told";
    }
    EXPECT_EQ(options().loupe[0].zoom, 20);
}

}  // namespace
