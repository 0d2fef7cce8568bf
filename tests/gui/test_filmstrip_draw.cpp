// The Filmstrip and the Preview drawn by OpenGL on a display (Xvfb with Mesa) and clicked through
// their drawing surfaces: a click that waits for its frame while the pointer moves on still counts
// where it was made, on a thumbnail, on a thumbnail's star and on the Preview's star; a thumbnail's
// title cut to its width keeps its start and its number.
#include "support/displaytest.h"

#include "app/gui/gpu/gpu_nanovg.h"
#include "app/gui/gpu/gpu_uistate.h"
#include "app/gui/gpu/gpu_vg.h"
#include "app/gui/gpu/gpu_widget.h"
#include "app/gui/widget/widget_filmstrip.h"
#include "app/gui/widget/widget_preview.h"
#include "qx/db/schemacontext.h"

#include <QElapsedTimer>
#include <QMouseEvent>
#include <QWindow>

#include <algorithm>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

// Draws through a window, then measures what the window's hit tests use for its star row: the
// height of the photo's information text and one star, at the window's font.
class Measured : public qx::NanoVGWidget::ContentProducer {
public:
    Measured(qx::NanoVGWidget::ContentProducer* window, PhotoId photo) : m_window(window), m_photo(photo) {}
    void draw(gpu_t* gpu, gpuview_t* view, qx::UIState* ui) override
    {
        m_window->draw(gpu, view, ui);
        NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
        qx::SchemaContext context;
        const qx::PhotoRecord photo = context.getPhoto(m_photo);
        const qx::CameraModelRecord model = context.findCameraModelByCameraId(photo.camera_id);
        nvgSave(vg);
        nvgFontFaceId(vg, gpu->font_sans);
        nvgFontSize(vg, 12.0f);
        nvgTextAlign(vg, NVG_ALIGN_LEFT | NVG_ALIGN_TOP);
        textBottom = gpunanovg_textbox_bounds(vg, vec2_t{0.0f, 0.0f}, 1000.0f,
                                              photo_info_text(photo, model, true).c_str())
                         .bottom;
        star = photo_star_bounds(vg);
        nvgRestore(vg);
        measured = true;
    }
    // The centre of star i (0..4) of a panel whose text starts at (left, top).
    vec2_t starCentre(float left, float top, int i) const
    {
        const float advance = star.width() + 2.0f;
        return vec2_t{left + (float(i) + 0.5f) * advance, top + textBottom + star.height() * 0.5f};
    }
    bool measured = false;
    float textBottom = 0.0f;
    Rect2 star;

private:
    qx::NanoVGWidget::ContentProducer* m_window;
    PhotoId m_photo;
};

class ClickDrawTest : public qxtest::DisplayTest {
protected:
    // Runs `checks` in a Filmstrip's drawing, at the font the Filmstrip writes its titles in, with a
    // measure of a text's width in pixels.
    void inTitleFont(const std::function<void(NVGcontext*, const std::function<float(const std::string&)>&)>& checks)
    {
        struct Producer : qx::NanoVGWidget::ContentProducer {
            explicit Producer(decltype(checks) run) : run(run) {}
            void draw(gpu_t* gpu, gpuview_t*, qx::UIState*) override
            {
                NVGcontext* vg = static_cast<NVGcontext*>(gpu->nanovg_ctx);
                nvgSave(vg);
                nvgFontFaceId(vg, gpu->font_sans);
                nvgFontSize(vg, 12.0f);
                run(vg, [vg](const std::string& t) { return gpunanovg_text_bounds(vg, vec2_t{0.0f, 0.0f}, t.c_str()).width(); });
                nvgRestore(vg);
                ran = true;
            }
            decltype(checks) run;
            bool ran = false;
        } producer(checks);
        m_strip = std::make_unique<qx::FilmstripWidget>();
        m_strip->nanovg()->setContentProducer(&producer);
        m_strip->resize(300, 200);
        m_strip->show();
        ASSERT_TRUE(waitExposed(m_strip.get()));
        m_strip->nanovg()->grabFramebuffer();
        EXPECT_TRUE(producer.ran);
        m_strip.reset();
    }

    void SetUp() override
    {
        DisplayTest::SetUp();
        if (IsSkipped() || HasFatalFailure())
            return;
        const CameraId camera = addCamera("click-camera", "C1");
        for (int id : {1, 2})
            sql("INSERT INTO photos (id, uuid, camera_id, location, name, filename, format, width, height, is_image,"
                " is_saved, rating, date_added) VALUES (" + std::to_string(id) + ", 'click-" + std::to_string(id) +
                "', " + std::to_string(camera.id) + ", 'Local Disk', 'P" + std::to_string(id) +
                ".jpg', '/nonexistent/P.jpg', 'JPEG', 6000, 4000, 1, 1, 0, " + std::to_string(id) + ")");
        dispatch();
        options().filmstrip.layoutMode = LAYOUTMODE_Grid;
        options().filmstrip.showInfo = true;
        options().preview.showInfo = true;
        options().preview.showGrid = false;
        options().preview.showHistogram = false;
    }
    void closeWindows() override
    {
        m_strip.reset();
        m_preview.reset();
    }
    // The bound (a minute) only guards against a hang.
    static bool waitExposed(QWidget* w)
    {
        QElapsedTimer timer;
        timer.start();
        while (timer.elapsed() < 60000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            if (w->window()->windowHandle() && w->window()->windowHandle()->isExposed())
                return true;
        }
        return false;
    }
    static void send(qx::NanoVGWidget* surface, QEvent::Type type, vec2_t point, Qt::MouseButtons held)
    {
        const QPointF local(point.x, point.y);
        const Qt::MouseButton button = type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton;
        QMouseEvent event(type, local, surface->mapToGlobal(local), button, held, Qt::NoModifier);
        QCoreApplication::sendEvent(surface, &event);
    }
    // Press at `at`, move to `away` and let go there, all before the next frame; then the frames that
    // take the queued changes (bounded).
    static void clickAndMoveOn(qx::NanoVGWidget* surface, vec2_t at, vec2_t away)
    {
        send(surface, QEvent::MouseMove, at, Qt::NoButton);
        surface->grabFramebuffer();
        send(surface, QEvent::MouseButtonPress, at, Qt::LeftButton);
        send(surface, QEvent::MouseMove, away, Qt::LeftButton);
        send(surface, QEvent::MouseButtonRelease, away, Qt::NoButton);
        send(surface, QEvent::MouseMove, away, Qt::NoButton);
        for (int i = 0; i < 8; ++i) {
            surface->grabFramebuffer();
            if (!surface->uiState()->hasQueuedInput())
                break;
        }
    }
    static int rating(int id) { return qx::SchemaContext().getPhoto(PhotoId(id)).rating; }

    // The Filmstrip as a grid of two large thumbnails side by side; the image rectangle of each.
    qx::FilmstripWidget* showStrip(Measured** measured)
    {
        m_strip = std::make_unique<qx::FilmstripWidget>();
        m_measured = std::make_unique<Measured>(m_strip.get(), PhotoId(1));
        m_strip->nanovg()->setContentProducer(m_measured.get());
        m_strip->resize(900, 760);
        m_strip->show();
        EXPECT_TRUE(waitExposed(m_strip.get()));
        m_strip->nanovg()->grabFramebuffer();
        *measured = m_measured.get();
        return m_strip.get();
    }
    Rect2 thumbnail(int column) const
    {
        const QSizeF area = m_strip->layoutSize();
        const Rect2 view(std::min(float(area.width()), float(m_strip->nanovg()->width())),
                         std::min(float(area.height()), float(m_strip->nanovg()->height())));
        const Rect2 size(6000.0f, 4000.0f);
        return filmstrip_image_rect(filmstrip_grid_tile(view, size, m_strip->columnCount(), column, 0.0f), size);
    }

    std::unique_ptr<qx::FilmstripWidget> m_strip;
    std::unique_ptr<qx::PreviewWidget> m_preview;
    std::unique_ptr<Measured> m_measured;
};

TEST_F(ClickDrawTest, QueuedClickCountsWhereItWasMade)
{
    Measured* measured = nullptr;
    qx::FilmstripWidget* strip = showStrip(&measured);
    ASSERT_EQ(strip->columnCount(), 2) << "two large thumbnails side by side";
    ASSERT_TRUE(measured->measured);
    const Rect2 first = thumbnail(0), second = thumbnail(1);
    const vec2_t secondCentre{(second.left + second.right) * 0.5f, (second.top + second.bottom) * 0.5f};

    // The thumbnail pressed is viewed, not the one the pointer moved on to.
    clickAndMoveOn(strip->nanovg(), vec2_t{first.left + 20.0f, first.bottom - 20.0f}, secondCentre);
    EXPECT_EQ(strip->viewedPhotoId(), PhotoId(1));

    // Its third star rates it 3; the thumbnail under the pointer now is not viewed.
    clickAndMoveOn(strip->nanovg(), measured->starCentre(first.left + 4.0f, first.top + 4.0f, 2), secondCentre);
    EXPECT_EQ(rating(1), 3);
    EXPECT_EQ(rating(2), 0);
    EXPECT_EQ(strip->viewedPhotoId(), PhotoId(1));
    m_strip.reset();

    // The Preview's third star, the pointer moving off the window's panel before the frame.
    m_preview = std::make_unique<qx::PreviewWidget>();
    m_measured = std::make_unique<Measured>(m_preview.get(), PhotoId(2));
    qx::NanoVGWidget* surface = m_preview->nanovg();
    surface->setContentProducer(m_measured.get());
    surface->setFixedSize(600, 400);
    m_preview->show();
    ASSERT_TRUE(waitExposed(m_preview.get()));
    m_preview->viewPhoto(PhotoId(2));
    surface->grabFramebuffer();
    // Without a loaded picture the panel sits 14 pixels into the content, itself 5 pixels in.
    clickAndMoveOn(surface, m_measured->starCentre(19.0f, 19.0f, 2), vec2_t{590.0f, 390.0f});
    EXPECT_EQ(rating(2), 3);
}

// A thumbnail's title cut to its width keeps the start and the number: with a name template of
// folder, barcode, camera and number, the start is what tells the subjects apart.
TEST_F(ClickDrawTest, TitleCutKeepsItsStartAndItsNumber)
{
    inTitleFont([](NVGcontext* vg, const std::function<float(const std::string&)>& px) {
        const std::string name = "StudioA/BX-1154-59B9_GD_Front_216.jpg";
        const struct Case {
            std::string text;
            float width;
            std::string start, end;  // what the shown text starts and ends with
        } cases[] = {
            {name, px(name), name, ""},                                        // fits: whole
            {name, px("StudioA/BX-11\u2026216.jpg") + 1.0f, "StudioA/BX-1", "\u2026216.jpg"},  // start cut
            {name, px("\u20266.jpg"), "\u2026", "6.jpg"},  // no room for the number: its end
            {"portrait_of_the_bride.jpg", px("portr\u2026e.jpg") + 1.0f, "portr", "e.jpg"},  // no number: middle
            {name, px("\u2026") - 1.0f, "", ""},  // not even the ellipsis
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(c.text + " in " + std::to_string(c.width));
            const std::string shown = photo_elide_name(vg, c.text, c.width);
            if (c.start.empty()) {
                EXPECT_EQ(shown, "");
                continue;
            }
            EXPECT_LE(px(shown), c.width) << shown;
            EXPECT_EQ(shown.compare(0, c.start.size(), c.start), 0) << shown;
            EXPECT_TRUE(shown.size() >= c.end.size() &&
                        shown.compare(shown.size() - c.end.size(), c.end.size(), c.end) == 0)
                << shown;
        }
    });
}

// A barcode session's thumbnails ("[Z]/[Z]_[C]_[S]"): each title leaves out the folder, and when it must
// be cut, what it shares with the photos beside it gives way first, so that every subject and camera
// still reads apart in a row of them.
TEST_F(ClickDrawTest, ThumbnailTitlesTellASessionsSubjectsApart)
{
    inTitleFont([](NVGcontext* vg, const std::function<float(const std::string&)>& px) {
        EXPECT_EQ(photo_title("SUBJ-30-2419/SUBJ-30-2419_Top_933.jpg"), "SUBJ-30-2419_Top_933.jpg");
        EXPECT_EQ(photo_title("a/b/c.jpg"), "c.jpg");
        EXPECT_EQ(photo_title("LMP_1.jpg"), "LMP_1.jpg");
        EXPECT_EQ(photo_title("odd/"), "odd/");

        // A row of the session as the Filmstrip shows it: two subjects, four cameras each.
        const std::vector<std::string> row = {
            "SUBJ-30-2419_Top_933.jpg",   "SUBJ-30-2419_Left_934.jpg", "SUBJ-30-2419_Right_935.jpg",
            "SUBJ-30-2419_Front_936.jpg", "SUBJ-31-0042_Top_937.jpg",  "SUBJ-31-0042_Left_938.jpg",
            "SUBJ-31-0042_Right_939.jpg", "SUBJ-31-0042_Front_940.jpg",
        };
        auto shared = [&](size_t i) {
            return std::max(i > 0 ? photo_shared_start(row[i], row[i - 1]) : 0,
                            i + 1 < row.size() ? photo_shared_start(row[i], row[i + 1]) : 0);
        };
        float whole = 0.0f, camera = 0.0f;  // the widest title, and the widest camera and number
        for (const std::string& name : row) {
            whole = std::max(whole, px(name));
            camera = std::max(camera, px(name.substr(13)));
        }
        for (const float width : {whole, px("SUBJ-30-24\u2026") + camera + 1.0f, px("\u2026") + camera + 1.0f}) {
            SCOPED_TRACE(width);
            std::set<std::string> shown;
            for (size_t i = 0; i < row.size(); ++i) {
                const std::string title = photo_elide_title(vg, row[i], width, shared(i));
                EXPECT_LE(px(title), width) << title;
                // The camera and the number always read.
                const std::string tail = row[i].substr(13);
                EXPECT_NE(title.find(tail), std::string::npos) << title;
                shown.insert(title);
            }
            EXPECT_EQ(shown.size(), row.size()) << "every title reads apart from the others";
        }
        // What the subject's photos share gives way from its start: the end of the subject's code stays
        // beside the camera, and so tells the subjects apart.
        const float room = px("\u20262419_") + camera + 1.0f;
        const std::string title = photo_elide_title(vg, row[3], room, shared(3));
        EXPECT_EQ(title, "\u20262419_Front_936.jpg");
        const std::string next = photo_elide_title(vg, row[4], room, shared(4));
        EXPECT_EQ(next.rfind("\u2026", 0), 0u) << next;
        EXPECT_NE(next.find("0042_Top_937.jpg"), std::string::npos) << next;
        // The subject's last photo shares less with the next subject's first: its subject shows
        // further.
        EXPECT_EQ(photo_shared_start(row[3], row[4]), 6u);
        // Cameras of one name: the neighbours share the start of the number too, which stays whole.
        const std::string same = "SUBJ-32-7781_Z_6_II_17.jpg";
        const std::string shown = photo_elide_title(vg, same, px("SUBJ\u202617.jpg") + 1.0f,
                                                    photo_shared_start(same, "SUBJ-32-7781_Z_6_II_18.jpg"));
        EXPECT_NE(shown.find("17.jpg"), std::string::npos) << shown;
    });
}

// At the Filmstrip's default width (four columns of about 115 pixels in a 1920-pixel window) a title
// that does not fit takes two lines: the subject's code whole on the first, the camera and the number on
// the second, so the border between two subjects reads on both sides of it. The hover text names the
// camera by its name.
TEST_F(ClickDrawTest, NarrowThumbnailsShowTheSubjectsCodeAndTheCamera)
{
    inTitleFont([](NVGcontext* vg, const std::function<float(const std::string&)>& px) {
        const std::vector<std::string> row = {
            "SUBJ-24-B51C_Left_622", "SUBJ-24-B51C_Right_623", "SUBJ-25-E5C8_Right_631", "SUBJ-25-E5C8_Top_632",
            "SUBJ-24-B51C_Right_623.jpg", "SUBJ-25-E5C8_Right_631.jpg",
        };
        const float width = 115.0f - 8.0f;
        for (const std::string& name : row) {
            SCOPED_TRACE(name);
            const std::string code = name.substr(0, 12), camera = name.substr(13);
            ASSERT_GT(px(name), width) << "the case is a title that does not fit";
            const std::vector<std::string> lines = photo_title_lines(vg, name, width, 6, 2);
            ASSERT_EQ(lines.size(), 2u);
            EXPECT_EQ(lines[0], code + "_");
            EXPECT_EQ(lines[1], camera);
            for (const std::string& line : lines)
                EXPECT_LE(px(line), width) << line;
            // One line only: as before, the end the neighbours do not share.
            const std::vector<std::string> one = photo_title_lines(vg, name, width, 6, 1);
            ASSERT_EQ(one.size(), 1u);
            EXPECT_EQ(one[0], photo_elide_title(vg, name, width, 6));
        }
        // Narrower still: the second line keeps the number, the first the code.
        const float narrow = px("SUBJ-24-B51C_") + 1.0f;
        const std::vector<std::string> lines = photo_title_lines(vg, "SUBJ-24-B51C_Frontal_Left_623.jpg", narrow, 0, 2);
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0], "SUBJ-24-B51C_");
        EXPECT_LE(px(lines[1]), narrow);
        EXPECT_NE(lines[1].find("623.jpg"), std::string::npos) << lines[1];
        // A title that fits stays one line; one without a break that fits is cut as one line.
        EXPECT_EQ(photo_title_lines(vg, "LMP_1.jpg", width, 0, 2), std::vector<std::string>{"LMP_1.jpg"});
        const std::string solid = "SUBJECTWITHOUTBREAKS0123456789.jpg";
        EXPECT_EQ(photo_title_lines(vg, solid, width, 0, 2).size(), 1u);
    });

    qx::PhotoRecord photo;
    photo.name = qx::String("SUBJ-24-B51C/SUBJ-24-B51C_Right_623.jpg");
    qx::CameraModelRecord model;
    model.make = qx::String("Canon");
    model.model = qx::String("EOS R5");
    const std::string named = photo_info_text(photo, model, true, true, "Right");
    EXPECT_EQ(named.substr(0, named.find('\n', named.find('\n') + 1)),
              "SUBJ-24-B51C/SUBJ-24-B51C_Right_623.jpg\nRight (Canon EOS R5)");
    const std::string unnamed = photo_info_text(photo, model, true, true);
    EXPECT_NE(unnamed.find("\nCanon EOS R5\n"), std::string::npos) << unnamed;
}

}  // namespace
