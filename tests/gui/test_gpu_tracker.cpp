// The photo tracker against a stand-in image thread: a node named "imagethread"
// on the test thread that answers DecodeImage with pins of real decoded images,
// or holds its answers back, or refuses.
#include "app/gui/gpu/gpu_tracker.h"

#include "image/imageresource.h"

#include "qx/core/config.h"
#include "qx/core/context.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"

#include <QImage>
#include <QTemporaryDir>

#include "support/fakeimagethread.h"
#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

namespace {

using qxtest::FakeImages;
using qxtest::FakeImageThread;

class GpuTrackerTest : public testing::Test {
protected:
    void SetUp() override
    {
        log_enable(LOGLEVEL_Verbose, LOGCATEGORY_Graphics, true);
        ASSERT_TRUE(m_dir.isValid());
        gpuimagefns_t fns{&m_images, &FakeImages::create, &FakeImages::update, &FakeImages::destroy};
        gpuimage_set_functions(&fns);
        gputracker_init(m_tracker);
        m_tracker.image_node = [](void* user) { return msgnode_id(static_cast<FakeImageThread*>(user)->node); };
        m_tracker.image_node_user = &m_thread;
        m_tracker.photo_loaded = [](qx::gpuphoto_t* p, void* user) {
            static_cast<GpuTrackerTest*>(user)->m_loaded.push_back(p);
        };
        m_tracker.photo_loaded_user = this;
        gputracker_start(m_tracker, 1024);
    }
    void TearDown() override
    {
        for (qx::gpuphoto_t* a : m_assets)
            gputracker_delete_asset(m_tracker, a);
        gputracker_discard(m_tracker);
        gputracker_free(m_tracker);
        gpuimage_set_functions(nullptr);
        log_enable(LOGLEVEL_Verbose, LOGCATEGORY_Graphics, false);
    }
    int logged(const std::string& part) { return m_log.count(part); }
    std::string makeImage(const char* name, int w = 64, int h = 48)
    {
        QImage img(w, h, QImage::Format_RGB888);
        img.fill(Qt::darkCyan);
        std::string path = m_dir.filePath(name).toStdString();
        EXPECT_TRUE(img.save(QString::fromStdString(path), "JPG"));
        return path;
    }
    qx::gpuphoto_t* asset(const std::string& path)
    {
        qx::gpuphoto_t* a = gputracker_create_asset(m_tracker);
        path_t p;
        path_init(p);
        path_set(p, path.c_str());
        gpuphoto_set_path(*a, p);
        path_free(p);
        m_assets.push_back(a);
        return a;
    }
    void release(qx::gpuphoto_t* a)
    {
        gputracker_delete_asset(m_tracker, a);
        m_assets.erase(std::find(m_assets.begin(), m_assets.end(), a));
    }
    // One widget frame's end: send what the frame asked for, then let the replies
    // in.
    void endFrame()
    {
        gputracker_send_requests(m_tracker);
        gputracker_purge(m_tracker);
        for (int i = 0; i < 20; ++i)
            msgchannel_dispatch(1, TIMEUNIT_Milliseconds);
    }

    // The core comes up before the members that attach nodes and goes down after
    // them.
    struct Core {
        Core() { context_acquire(); }
        ~Core() { context_release(); }
    } m_core;
    QTemporaryDir m_dir;
    FakeImages m_images;
    FakeImageThread m_thread;
    gputracker_t m_tracker;
    std::vector<qx::gpuphoto_t*> m_assets;
    std::vector<qx::gpuphoto_t*> m_loaded;
    qxtest::LogLines m_log;
};

TEST_F(GpuTrackerTest, LoadLimitAdmitsFivePhotosAFrame)
{
    std::string file = makeImage("a.jpg");
    std::vector<qx::gpuphoto_t*> photos;
    for (int i = 0; i < 6; ++i)
        photos.push_back(asset(file));
    m_thread.hold = true;
    for (qx::gpuphoto_t* p : photos)
        gpuphoto_full_texture(*p);
    EXPECT_EQ(m_tracker.photos_pending.size(), 5u);
    EXPECT_EQ(photos[5]->pending, 0u);
    endFrame();
    EXPECT_EQ(m_thread.files.size(), 5u);
    EXPECT_EQ(msgnode_num_outstanding(m_tracker.node), 5u);
    gpuphoto_full_texture(*photos[5]);  // five outstanding: still refused
    EXPECT_TRUE(m_tracker.photos_pending.empty());

    // The first reply frees a place: the refused photo's windows are told to draw again, once, since
    // nothing else may ever give them another frame.
    m_thread.answerHeld();
    endFrame();
    EXPECT_EQ(m_images.created, 5);
    EXPECT_EQ(std::count(m_loaded.begin(), m_loaded.end(), photos[5]), 1);
    EXPECT_EQ(m_loaded.size(), 6u);
    EXPECT_TRUE(m_tracker.photos_refused.empty());
    gpuphoto_full_texture(*photos[5]);  // that frame asks again
    m_thread.hold = false;
    endFrame();
    EXPECT_EQ(m_loaded.size(), 7u);
    for (qx::gpuphoto_t* p : photos) {
        EXPECT_TRUE(gputexture_is_loaded(p->textures[0]));
        EXPECT_EQ(p->width, 64u);
        EXPECT_EQ(p->height, 48u);
    }
    EXPECT_EQ(logged("created GPU texture 0 (64x48): a.jpg"), 6);
}

// A window that draws only when the tracker tells it to (as the Loupe does for its one photo) still
// gets its photo after a refusal, with any load limit and however the replies trickle in.
TEST_F(GpuTrackerTest, RefusedPhotoIsAskedAgainWhenAPlaceFrees)
{
    const std::string file = makeImage("busy.jpg");
    qx::Config loadLimit;
    ASSERT_TRUE(loadLimit.open("qxlumquist.texture_loadlimit", "4"));
    for (const char* limit : {"0", "1", "4"}) {
        SCOPED_TRACE(limit);
        loadLimit.setValue(limit);
        endFrame();  // the limit is read when a frame sends
        std::vector<qx::gpuphoto_t*> others;
        for (int i = 0; i < 6; ++i)
            others.push_back(asset(file));
        qx::gpuphoto_t* mine = asset(file);
        m_thread.hold = true;
        for (qx::gpuphoto_t* p : others)
            gpuphoto_full_texture(*p);
        endFrame();  // the others take every place
        gpuphoto_full_texture(*mine);
        ASSERT_EQ(mine->pending, 0u);  // refused
        m_loaded.clear();
        // From here on the window draws only when a reply names its photo; the image thread answers
        // one held request at a time.
        for (int round = 0; round < 40 && !gputexture_is_loaded(mine->textures[0]); ++round) {
            if (!m_thread.held.empty()) {
                const msg_t request = m_thread.held.front();
                m_thread.held.erase(m_thread.held.begin());
                const size_t n = m_thread.files.size() - m_thread.held.size() - 1;
                m_thread.answer(&request, m_thread.files[n], m_thread.levels[n]);
            }
            for (int i = 0; i < 20; ++i)
                msgchannel_dispatch(1, TIMEUNIT_Milliseconds);
            if (std::find(m_loaded.begin(), m_loaded.end(), mine) != m_loaded.end()) {
                m_loaded.clear();
                gpuphoto_full_texture(*mine);
                endFrame();
            }
        }
        EXPECT_TRUE(gputexture_is_loaded(mine->textures[0]));
        m_thread.hold = false;
        m_thread.answerHeld();
        endFrame();
        for (qx::gpuphoto_t* p : others)
            release(p);
        release(mine);
    }
    loadLimit.setValue("4");
}

// The image thread serves the newest request first: a frame's requests go out smallest drawn first,
// so the photo drawn largest is decoded first.
TEST_F(GpuTrackerTest, RequestsGoOutLargestLast)
{
    const std::string small = makeImage("small.jpg"), large = makeImage("large.jpg"), middle = makeImage("middle.jpg");
    const struct {
        std::string file;
        Rect2 drawn;
    } cases[] = {{small, Rect2{0, 0, 100, 80}}, {large, Rect2{0, 0, 1200, 900}}, {middle, Rect2{10, 10, 410, 310}}};
    m_thread.hold = true;
    for (const auto& k : cases)
        gpuphoto_texture_for_rect(*asset(k.file), k.drawn, ORIENTATION_None);
    endFrame();
    EXPECT_EQ(m_thread.files, (std::vector<std::string>{small, middle, large}));
    m_thread.answerHeld();
    endFrame();
    EXPECT_EQ(m_loaded.size(), 3u);
}

TEST_F(GpuTrackerTest, RepliesAndTheirAftermath)
{
    std::string good = makeImage("good.jpg");
    qx::gpuphoto_t* broken = asset(m_dir.filePath("broken.jpg").toStdString());
    gpuphoto_full_texture(*broken);
    endFrame();
    ASSERT_EQ(m_loaded.size(), 1u);  // a refusal still makes the windows repaint
    EXPECT_EQ(broken->failed, 1u);
    EXPECT_EQ(broken->in_flight, 0u);
    gpuphoto_full_texture(*broken);  // failed levels are never asked for again
    endFrame();
    EXPECT_EQ(m_thread.files.size(), 1u);

    // A level missing from a successful reply counts as failed as well.
    qx::gpuphoto_t* p = asset(good);
    gpuphoto_full_texture(*p);
    endFrame();
    EXPECT_EQ(p->loaded, 1u);
    gpuphoto_histogram(*p);
    endFrame();
    EXPECT_EQ(p->failed, GPUPHOTO_HISTOGRAM_BIT);
}

TEST_F(GpuTrackerTest, DiscardWithOutstandingRequests)
{
    std::string file = makeImage("b.jpg");
    m_thread.hold = true;
    qx::gpuphoto_t* a = asset(file);
    qx::gpuphoto_t* b = asset(file);
    gpuphoto_full_texture(*a);
    gpuphoto_full_texture(*b);
    endFrame();
    uint32_t last = m_tracker.next_request;
    for (qx::gpuphoto_t* x : {a, b})
        release(x);
    gputracker_discard(m_tracker);
    EXPECT_EQ(logged("discarding 2 GPU photo requests"), 1);

    gputracker_start(m_tracker, 1024);
    const uint32_t pins = resource_num_pinned();
    m_thread.answerHeld();  // late replies: their numbers match nothing
    endFrame();
    EXPECT_TRUE(m_loaded.empty());
    EXPECT_EQ(m_images.live(), 0);
    EXPECT_EQ(resource_num_pinned(), pins);  // the levels they carried are let go
    qx::gpuphoto_t* c = asset(file);
    m_thread.hold = false;
    gpuphoto_full_texture(*c);
    endFrame();
    EXPECT_EQ(m_tracker.next_request,
              last + 1);  // numbering goes on after a discard
    EXPECT_TRUE(gputexture_is_loaded(c->textures[0]));
}

TEST_F(GpuTrackerTest, DeletedAssetLivesUntilItsReplyAndAge)
{
    std::string file = makeImage("c.jpg");
    qx::Config age;
    age.open("qxlumquist.texture_agelimit", "10");
    age.setValue("0");
    m_thread.hold = true;
    qx::gpuphoto_t* a = asset(file);
    gpuphoto_full_texture(*a);
    endFrame();
    release(a);
    endFrame();  // its request is still in flight: the record must survive
    ASSERT_EQ(m_tracker.deleted_assets.size(), 1u);
    m_thread.answerHeld();
    endFrame();
    // The reply loaded it; with age limit 0 the level is freed once undrawn, and
    // the record with it.
    ASSERT_EQ(m_loaded.size(), 1u);
    endFrame();
    EXPECT_TRUE(m_tracker.deleted_assets.empty());
    EXPECT_EQ(m_images.live(), 0);
    EXPECT_EQ(logged("purged GPU texture 0 (64x48): c.jpg"), 1);
    age.setValue("10");
}

// A level that arrives is not yet drawn by anyone; the frames of other windows that come first must
// not purge it before its own window draws it, or a busy machine decodes it again and again.
TEST_F(GpuTrackerTest, AnArrivedLevelOutlivesOtherWindowsFrames)
{
    qx::gpuphoto_t* a = asset(makeImage("e.jpg"));
    gpuphoto_full_texture(*a);
    gpuphoto_histogram(*a);
    endFrame();  // the reply is handled here
    ASSERT_TRUE(gputexture_is_loaded(a->textures[0]));
    for (int frame = 0; frame < 3; ++frame)
        endFrame();
    EXPECT_TRUE(gputexture_is_loaded(a->textures[0]));
    EXPECT_EQ(logged("purged GPU texture 0 (64x48): e.jpg"), 0);
    EXPECT_EQ(m_thread.files.size(), 1u);
}

TEST_F(GpuTrackerTest, ViewKeepsTexturesFromThePurge)
{
    std::string file = makeImage("d.jpg");
    qx::Config age;
    age.open("qxlumquist.texture_agelimit", "10");
    age.setValue("0");
    qx::gpuphoto_t* a = asset(file);
    gpuphoto_full_texture(*a);
    endFrame();
    ASSERT_TRUE(gputexture_is_loaded(a->textures[0]));
    gpuview_t view;
    gpuview_init(view);
    gpuview_use_texture(view, gputexture_touch(a->textures[0]));
    endFrame();
    EXPECT_TRUE(gputexture_is_loaded(a->textures[0]));
    gpuview_release_textures(view);
    endFrame();
    EXPECT_FALSE(gputexture_is_loaded(a->textures[0]));
    EXPECT_EQ(a->loaded, 0u);
    gpuview_free(view);
    age.setValue("10");
}

TEST_F(GpuTrackerTest, LiveViewUploadsOncePerVersion)
{
    struct Source {
        qx::ImageResource frame;
        qx::Version version;
    } source;
    ASSERT_TRUE(imageresource_decode(source.frame, makeImage("lv.jpg", 32, 16).c_str()));
    source.version.renew();
    m_tracker.liveview_source = [](int64_t, qx::Version* v, void* user) -> const decodedimage_t* {
        Source* s = static_cast<Source*>(user);
        *v = s->version;
        return imageresource_image(s->frame);
    };
    m_tracker.liveview_user = &source;
    EXPECT_EQ(gputracker_camera(m_tracker, 0), nullptr);
    gpucamera_t* cam = gputracker_camera(m_tracker, 7);
    ASSERT_NE(cam, nullptr);
    EXPECT_EQ(gputracker_camera(m_tracker, 7), cam);

    struct Step {
        bool new_frame;
        int created, updated, fps;
    } steps[] = {
        {true, 1, 0, 0},   // the first frame uploads, no rate yet
        {false, 1, 0, 0},  // a second window in the same refresh: same version, no upload
        {true, 1, 1, 1},   // the second frame updates in place and records 1 fps
        {true, 1, 2, 1},   // within the second: the rate stays
    };
    for (const Step& s : steps) {
        if (s.new_frame) source.version.increment();
        gputexture_t* t = gpucamera_liveview_texture(m_tracker, *cam);
        EXPECT_TRUE(gputexture_is_loaded(*t));
        EXPECT_EQ(m_images.created, s.created);
        EXPECT_EQ(m_images.updated, s.updated);
        EXPECT_EQ(gpucamera_liveview_fps(*cam), s.fps);
    }
}

}  // namespace
