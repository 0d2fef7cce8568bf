// The image thread: newest-first service, replies with pins (released when they cannot be delivered),
// failed requests, and the start-up check that deletes stale and unrecognised cache files.
//
// Queue and service are driven on the test thread (the image node and the client node both attached
// here), which makes the order of service exact; the check runs on a real "qx image" thread.
#include "app/thread/imagethread.h"

#include "image/imagecontext.h"
#include "image/imageresource.h"

#include "qx/core/context.h"
#include "qx/core/enums.h"
#include "qx/core/log.h"
#include "qx/core/msgnode.h"
#include "qx/core/msgwriter.h"
#include "qx/core/resource.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Collects the log lines written while it lives. The image thread writes lines while the test
// thread polls count(), so both take the mutex. The destructor clears the sink unconditionally, so
// one Capture must be gone before the next one is made, or it would cut off its successor.
struct Capture {
    std::mutex mutex;
    std::vector<std::string> lines;
    Capture() { log_set_test_sink(&Capture::sink, this); }
    ~Capture() { log_set_test_sink(nullptr, nullptr); }
    static void sink(void* user, const logline_t* l)
    {
        Capture* c = static_cast<Capture*>(user);
        std::lock_guard<std::mutex> lock(c->mutex);
        // The text is copied with its stated length, as the line is kept after the call has
        // returned.
        c->lines.emplace_back(l->text, l->text_length);
    }
    // Counts lines, not occurrences: a line that holds the part twice still adds 1.
    int count(const std::string& part)
    {
        std::lock_guard<std::mutex> lock(mutex);
        int n = 0;
        for (const std::string& t : lines)
            n += t.find(part) != std::string::npos;
        return n;
    }
};

// The values of one reply, copied out because the message is read only inside the handler. The
// texture and histogram numbers are pins, with 0 for none. Whoever holds a Reply must hand it to
// take_pins once, or the pins stay in the table and no_pins_left fails.
struct Reply {
    uint32_t user_id;
    bool failed;
    bool body;
    uint64_t texture[IMAGEJOB_NUM_LEVELS];
    uint64_t histogram;
};

// What Client::send puts into a message. With has_uuid false the field is left out altogether,
// which is a different case from sending an empty uuid.
struct Request {
    std::string filename;
    std::string uuid;
    uint32_t max = 8192;
    bool histogram = false;
    std::vector<uint32_t> levels;
    bool has_uuid = true;
};

// The test thread's node: sends DecodeImage requests and collects the replies.
struct Client {
    // The handler runs when the test thread dispatches, so replies needs no lock. It also means
    // that nothing arrives until the test dispatches, usually through waitFor.
    msgnode_t node;
    msgwriter_t writer;
    std::vector<Reply> replies;

    Client()
    {
        msgnode_init(node);
        msgwriter_init(writer);
        EXPECT_TRUE(msgnode_attach(node, &Client::handle, this));
    }
    ~Client()
    {
        // A test may have detached the node already to play a requester that went away, so it is
        // detached here only if still attached.
        if (msgnode_is_attached(node))
            msgnode_detach(node);
        msgnode_free(node);
        msgwriter_free(writer);
    }
    static bool handle(msgnode_t*, const msg_t* msg, void* user)
    {
        Client* self = static_cast<Client*>(user);
        // The ids start at 0, which the tests read as "no texture" and "no histogram". Body
        // records whether the reply carried any data, since a failed request must be answered
        // without it.
        Reply r{msg_user_id(msg), msg_is_nack(msg), msg_data(msg) != nullptr, {}, 0};
        for (uint32_t n = 0; n < IMAGEJOB_NUM_LEVELS; ++n)
            msgdata_find_u64(msg_data(msg), nullptr, uint16_t(IMAGEFIELD_TextureID0 + n), &r.texture[n]);
        msgdata_find_u64(msg_data(msg), nullptr, IMAGEFIELD_HistogramID, &r.histogram);
        self->replies.push_back(r);
        return true;
    }
    bool send(uint32_t dst, uint32_t user_id, const Request& q)
    {
        const string_t filename = string_make(q.filename.c_str());
        const string_t uuid = string_make(q.uuid.c_str());
        msg_t* msg = nullptr;
        // The writer stays locked from the first field until the request is handed over. The steps
        // are chained with &&, so after a failed one nothing more is written or sent, and the
        // unlock below is still reached.
        msgwriter_lock(writer);
        bool ok = msgwriter_begin(writer, IMAGEMSG_DecodeImage, MSGDATATYPE_Object) &&
                  msgwriter_add_str(writer, IMAGEFIELD_ImageFilename, &filename) &&
                  (!q.has_uuid || msgwriter_add_str(writer, IMAGEFIELD_ImageUUID, &uuid)) &&
                  msgwriter_add_u32(writer, IMAGEFIELD_MaxTextureSize, q.max) &&
                  (!q.histogram || msgwriter_add_bool(writer, IMAGEFIELD_GenerateHistogram, true));
        // The level fields are numbered consecutively, so level 2 is IMAGEFIELD_LoadTexture0 + 2.
        // Levels that are not wanted are left out rather than sent as false.
        for (uint32_t n : q.levels)
            ok = ok && msgwriter_add_bool(writer, uint16_t(IMAGEFIELD_LoadTexture0 + n), true);
        ok = ok && msgwriter_end(writer, &msg) && msgnode_request(node, dst, user_id, msg);
        msgwriter_unlock(writer);
        return ok;
    }
    // Dispatches until n replies arrived; the bound (a minute) only guards against a hang.
    void waitFor(size_t n)
    {
        // Running out of time is not reported here, so callers must check the number of replies
        // before they index into them. The short dispatch of 10 ms lets the loop look at the clock
        // again when no message comes.
        const auto end = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (replies.size() < n && std::chrono::steady_clock::now() < end)
            msgchannel_dispatch(10, TIMEUNIT_Milliseconds);
    }
};

// Takes every pin of a reply back; the width of each texture, 0 for none.
std::vector<uint32_t> take_pins(const Reply& r, bool* histogram)
{
    // Each handle lives for one round of the loop only, so the image is let go as soon as its
    // width is read. The result has one entry per level, in level order, and can be compared
    // directly with the expected lists.
    std::vector<uint32_t> widths;
    for (uint64_t id : r.texture) {
        uint32_t w = 0;
        if (id) {
            qx::ImageResource h;
            EXPECT_TRUE(imageresource_unpin(h, id));
            w = imageresource_is_valid(h) ? decodedimage_info(imageresource_image(h))->width : 0;
        }
        widths.push_back(w);
    }
    *histogram = false;
    if (r.histogram) {
        qx::HistogramResource h;
        EXPECT_TRUE(histogramresource_unpin(h, r.histogram));
        *histogram = histogramresource_is_valid(h);
    }
    return widths;
}

// True when no pin is left in the process-wide table: a new pin then takes the first index.
bool no_pins_left(const fs::path& any_image)
{
    // The low 32 bits of a pin are its index, counted from 1. If a test left the pin at index 1
    // behind, the new one gets another index and the answer is false. The pin made here is taken
    // back at once, so the probe leaves nothing behind. A photo that cannot be decoded also gives
    // false.
    qx::ImageResource h;
    if (!imageresource_decode(h, any_image.c_str()))
        return false;
    const uint64_t id = imageresource_pin(h);
    qx::ImageResource back;
    imageresource_unpin(back, id);
    return (id & 0xFFFFFFFFu) == 1;
}

// These are globals because test_catalogue is passed as a plain function without a user pointer.
// Set both before the image thread is started, since the check there reads them without a lock.
photouuidset_t g_catalogue;
bool g_catalogue_readable = true;
bool test_catalogue(photouuidset_t& set)
{
    set = g_catalogue;
    return g_catalogue_readable;
}

class ImageThreadTest : public testing::Test {
protected:
    // Verbose logging is switched on for the image category because several tests wait for, or
    // count, its lines. The process id and the test name in the folder keep parallel runs apart,
    // and remove_all clears what an earlier run with the same id may have left.
    void SetUp() override
    {
        context_acquire();
        log_enable(LOGLEVEL_Verbose, LOGCATEGORY_Image, true);
        dir = fs::temp_directory_path() / ("qx_imagethread_" + std::to_string(getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        dirpath_init(cache);
        dirpath_set(cache, (dir / "cache").c_str());
        msgnode_init(node);
        thread_init(thread);
    }
    // After a failed ASSERT the image thread can still be running, so it is sent the end marker
    // first. It has to be joined before the node and the cache path are freed, as it works with
    // both. The test sources are reset so that the next test does not inherit this folder and
    // catalogue.
    void TearDown() override
    {
        if (thread_is_running(thread))
            msg_send_eom(msgnode_id(node));
        thread_join(thread, 0, TIMEUNIT_Forever);
        msgnode_free(node);
        dirpath_free(cache);
        imagethread_set_test_sources(nullptr, nullptr);
        fs::remove_all(dir);
        context_release();
    }
    // A gradient JPEG of the size, written by the system's own encoder.
    std::string photo(const char* name, uint32_t w, uint32_t h)
    {
        qx::Image img;
        EXPECT_TRUE(image_alloc(img, w, h, PIXELFORMAT_RGB_888, ORIENTATION_Invalid));
        uint32_t stride;
        uint8_t* p;
        EXPECT_TRUE(image_lock(img, nullptr, &stride, &p));
        // Rows start stride bytes apart, which can be more than the w * 3 bytes that are filled.
        // The value wraps at 256: x = 300 in row 0 gives 44.
        for (uint32_t y = 0; y < h; ++y)
            for (uint32_t x = 0; x < w * 3; ++x)
                p[y * stride + x] = uint8_t(x + y);
        image_unlock(img);
        const std::string path = (dir / name).string();
        qx::ImageResource res;
        EXPECT_TRUE(imageresource_encode(res, path.c_str(), 0, IMAGEFORMAT_JPEG, img));
        return path;
    }
    // Makes a file in the cache folder, with its parent folders. The content is a single letter,
    // so the file has a valid name but is no picture.
    void touch(const std::string& relative)
    {
        fs::create_directories((dir / "cache" / relative).parent_path());
        std::ofstream(dir / "cache" / relative) << "x";
    }

    fs::path dir;
    dirpath_t cache;
    msgnode_t node;
    thread_t thread;
};

// The image node served on the test thread; without workers (the default here) every job runs on the
// test thread, so the order of service is exact.
struct LocalImageNode {
    imagethread_t state;
    msgnode_t& node;
    LocalImageNode(msgnode_t& n, const dirpath_t& cache, uint32_t workers = 0) : node(n)
    {
        // The worker count is set after the init and before the node is attached, so no request
        // can be handled with another count.
        imagethread_init(state, &node, cache);
        state.num_workers = workers;
        EXPECT_TRUE(msgnode_attach(node, &imagethread_handle, &state));
    }
    ~LocalImageNode()
    {
        // Jobs still waiting are answered as failed while the state and the node still exist; only
        // then is the state freed and the node detached.
        imagethread_fail_pending(state);
        imagethread_free(state);
        msgnode_detach(node);
    }
};

TEST_F(ImageThreadTest, ServesNewestFirstWithPinsAndRefusesBadRequests)
{
    // The three widths differ, so the widths in a reply also show which photo it was made from.
    const std::string a = photo("a.jpeg", 200, 100), b = photo("b.jpeg", 300, 100), c = photo("c.jpeg", 400, 100);
    LocalImageNode image(node, cache);
    Client client;
    const uint32_t dst = msgnode_id(node);

    Request missing_uuid{a, "", 8192, false, {}, false};
    // Row 1 asks for level 8, which a photo 200 wide does not have: that level stays without an id
    // and the request still succeeds. Row 3 is 400 wide with a limit of 256, so level 0 is 256 and
    // level 1 is 128. Rows 4 and 5 are refused for a missing uuid and for one that holds a path.
    // Row 6 names a file that does not exist, which is no refusal: the reply is a normal one
    // without ids.
    struct Case {
        uint32_t user_id;
        Request request;
        bool failed;
        std::vector<uint32_t> widths;  // per level, 0: no TextureID
        bool histogram;
    } const cases[] = {
        {1, {a, "A", 8192, true, {0, 1, 2, 8}}, false, {200, 100, 50, 0, 0, 0, 0, 0, 0}, true},
        {2, {b, "B", 8192, false, {}}, false, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {3, {c, "C", 256, true, {0, 1}}, false, {256, 128, 0, 0, 0, 0, 0, 0, 0}, true},
        {4, missing_uuid, true, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {5, {a, "../escape", 8192, false, {1}}, true, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
        {6, {(dir / "missing.jpeg").string(), "M", 8192, true, {0, 1}}, false, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const Case& k : cases)
        ASSERT_TRUE(client.send(dst, k.user_id, k.request));
    msgchannel_dispatch(0, TIMEUNIT_Zero);  // all six reach the handler before any is served
    imagethread_drain(image.state);
    client.waitFor(6);
    ASSERT_EQ(client.replies.size(), 6u);

    // The refused ones are answered at once, the rest newest first.
    std::vector<uint32_t> order;
    for (const Reply& r : client.replies)
        order.push_back(r.user_id);
    EXPECT_EQ(order, (std::vector<uint32_t>{4, 5, 6, 3, 2, 1}));
    for (const Case& k : cases) {
        SCOPED_TRACE(k.user_id);
        const Reply& r = *std::find_if(client.replies.begin(), client.replies.end(),
                                       [&](const Reply& x) { return x.user_id == k.user_id; });
        EXPECT_EQ(r.failed, k.failed);
        bool histogram = false;
        // Besides comparing the widths this takes the pins back, which the no_pins_left check at
        // the end depends on.
        EXPECT_EQ(take_pins(r, &histogram), k.widths);
        EXPECT_EQ(histogram, k.histogram);
    }
    EXPECT_TRUE(fs::exists(dir / "cache" / "1" / "B_1.jpeg")) << "a request without levels still builds the cache";
    EXPECT_FALSE(fs::exists(dir / "escape_1.jpeg"));
    EXPECT_FALSE(fs::exists(dir / "1"));
    EXPECT_TRUE(no_pins_left(a));
}

// Requests for small levels only (level 2 and below, no histogram) of a photo without a cache are
// served from a scaled decode; anything else builds the cache as before. Without workers such a photo's
// cache is left unbuilt; with workers it is built once no request waits, so a drain leaves every photo
// cached. On workers every request is answered once, whatever order they finish in.
TEST_F(ImageThreadTest, SmallLevelsComeFromAScaledDecodeAndTheCacheFollowsOnWorkers)
{
    const std::string a = photo("a.jpeg", 800, 400), b = photo("b.jpeg", 640, 480);
    // This file exists but cannot be decoded, unlike the missing one in the test above. Its
    // request is likewise answered without ids and not as failed.
    std::ofstream(dir / "broken.jpeg") << "\xFF\xD8\xFF\xE0 cut short";
    // The widths are the limited width shifted by the level: 800 >> 3 = 100 in row 1, 640 >> 1 =
    // 320 in row 3, and 256 >> 2 = 64 in row 5, where the limit of 256 applies first. Row 3 needs
    // the cache because it asks for level 1 as well, row 4 because of the histogram. Every row has
    // its own uuid, even for the same photo, so that each cache file can be checked separately.
    struct Case {
        uint32_t user_id;
        Request request;
        std::vector<uint32_t> widths;  // per level, 0: no TextureID
        bool scaled;                   // served without building the cache first
    } const cases[] = {
        {1, {a, "A3", 8192, false, {3}}, {0, 0, 0, 100, 0, 0, 0, 0, 0}, true},
        {2, {a, "A24", 8192, false, {2, 4}}, {0, 0, 200, 0, 50, 0, 0, 0, 0}, true},
        {3, {b, "B1", 8192, false, {1, 3}}, {0, 320, 0, 80, 0, 0, 0, 0, 0}, false},
        {4, {b, "BH", 8192, true, {3}}, {0, 0, 0, 80, 0, 0, 0, 0, 0}, false},
        {5, {a, "AM", 256, false, {2}}, {0, 0, 64, 0, 0, 0, 0, 0, 0}, true},
        {6, {(dir / "broken.jpeg").string(), "X", 8192, false, {3}}, {0, 0, 0, 0, 0, 0, 0, 0, 0}, false},
    };
    for (const uint32_t workers : {0u, 3u}) {
        SCOPED_TRACE(workers);
        // Without this the files built in the first round would be found in the second, and no
        // request there would need a scaled decode.
        fs::remove_all(dir / "cache");
        LocalImageNode image(node, cache, workers);
        Client client;
        const uint32_t dst = msgnode_id(node);
        for (const Case& k : cases)
            ASSERT_TRUE(client.send(dst, k.user_id, k.request));
        msgchannel_dispatch(0, TIMEUNIT_Zero);
        imagethread_drain(image.state);
        client.waitFor(std::size(cases));
        ASSERT_EQ(client.replies.size(), std::size(cases));
        for (const Case& k : cases) {
            SCOPED_TRACE(k.user_id);
            // Replies are looked up by id because workers may finish in a different order from one
            // run to the next.
            const auto r = std::find_if(client.replies.begin(), client.replies.end(),
                                        [&](const Reply& x) { return x.user_id == k.user_id; });
            ASSERT_NE(r, client.replies.end());
            EXPECT_FALSE(r->failed);
            bool histogram = false;
            EXPECT_EQ(take_pins(*r, &histogram), k.widths);
            EXPECT_EQ(histogram, k.request.histogram);
            const bool photo_decodes = k.request.uuid != "X";
            // Row A3 shows the difference: without workers it is served scaled and no file
            // appears, with three workers its file exists after the drain. The broken photo never
            // gets one.
            const bool built = photo_decodes && (workers > 0 || !k.scaled);
            EXPECT_EQ(fs::exists(dir / "cache" / "1" / (k.request.uuid + "_1.jpeg")), built);
        }
        // The drain must also have finished the cache builds that were put off, not just the
        // requests.
        EXPECT_TRUE(array_is_empty(taskpool_tasks(image.state.pool)));
        EXPECT_TRUE(image.state.deferred.empty());

        // Once its cache exists, a small level comes from the cache's file.
        ASSERT_TRUE(client.send(dst, 7, {b, "B1", 8192, false, {3}}));
        msgchannel_dispatch(0, TIMEUNIT_Zero);
        imagethread_drain(image.state);
        client.waitFor(std::size(cases) + 1);
        ASSERT_EQ(client.replies.size(), std::size(cases) + 1);
        bool histogram = false;
        EXPECT_EQ(take_pins(client.replies.back(), &histogram), (std::vector<uint32_t>{0, 0, 0, 80, 0, 0, 0, 0, 0}));
        EXPECT_FALSE(fs::exists(dir / "cache" / "1" / "X_1.jpeg"));
    }
    EXPECT_TRUE(no_pins_left(a));
}

TEST_F(ImageThreadTest, PinsAreReleasedWhenTheReplyCannotBeDelivered)
{
    const std::string a = photo("a.jpeg", 200, 100);
    LocalImageNode image(node, cache);
    {
        // The requester goes away after asking: the reply has nowhere to go.
        Client gone;
        ASSERT_TRUE(gone.send(msgnode_id(node), 1, {a, "A", 100, true, {0, 1, 2}}));
        // The job is not served before the drain below, so the node is already gone when the reply
        // is due. The pins made for it then have no receiver and must be released by the image
        // node itself.
        msgnode_detach(gone.node);
    }
    imagethread_drain(image.state);
    EXPECT_TRUE(fs::exists(dir / "cache" / "1" / "A_1.jpeg")) << "the job was served";
    EXPECT_TRUE(no_pins_left(a));

    // Jobs still queued at the end are failed, with nothing pinned.
    Client client;
    ASSERT_TRUE(client.send(msgnode_id(node), 7, {a, "A", 8192, true, {1}}));
    ASSERT_TRUE(client.send(msgnode_id(node), 8, {a, "A", 8192, true, {1}}));
    // This hands both requests to the handler, so they are queued jobs when
    // imagethread_fail_pending runs. Although they ask for the same thing, each must get its own
    // answer.
    msgchannel_dispatch(0, TIMEUNIT_Zero);
    imagethread_fail_pending(image.state);
    client.waitFor(2);
    ASSERT_EQ(client.replies.size(), 2u);
    for (const Reply& r : client.replies) {
        EXPECT_TRUE(r.failed);
        EXPECT_FALSE(r.body);
    }
    EXPECT_TRUE(array_is_empty(taskpool_tasks(image.state.pool)));
    EXPECT_TRUE(no_pins_left(a));
}

TEST(CacheFileUuid, StemBeforeTheLastUnderscore)
{
    // The uuid may hold underscores itself, so the last one counts: a_b_1 gives a_b. Something
    // must stand before that underscore, but nothing has to follow it, as x_ shows. An extension
    // is optional, and a leading dot does not start one.
    struct {
        const char* path;
        bool ok;
        const char* uuid;
    } const cases[] = {
        {"/c/1/abc_1.jpeg", true, "abc"},
        {"/c/histogram/abc_h.json", true, "abc"},
        {"/c/1/a_b_1.jpeg", true, "a_b"},
        {"/c/photo.jpeg", false, ""},
        {"/c/2/_1.jpeg", false, ""},
        {"/c/x_.jpeg", true, "x"},
        {"noext_3", true, "noext"},
        {"/c/.hidden_1", true, ".hidden"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        std::string uuid;
        EXPECT_EQ(cachefile_photo_uuid(c.path, uuid), c.ok);
        // On failure the content of uuid is left open, so only the return value is checked.
        if (c.ok) {
            EXPECT_EQ(uuid, c.uuid);
        }
    }
}

TEST_F(ImageThreadTest, StartDeletesStaleAndUnrecognisedCacheFiles)
{
    const std::vector<std::string> kept = {"1/keep_1.jpeg", "2/keep_2.jpeg", "histogram/keep_h.json", "1/a_b_1.jpeg"};
    // The first two have a readable uuid that is not in the catalogue and count as stale. The last
    // two give no uuid at all and count as unrecognised. The log has a separate line for each
    // kind.
    const std::vector<std::string> deleted = {"1/gone_1.jpeg", "histogram/gone_h.json", "photo.jpeg", "2/_1.jpeg"};
    for (const auto& f : kept)
        touch(f);
    for (const auto& f : deleted)
        touch(f);
    // "unused" has no file, so the number of photos in the log (3) differs from the number of
    // uuids that have files (2).
    g_catalogue = {"keep", "a_b", "unused"};
    g_catalogue_readable = true;
    imagethread_set_test_sources((dir / "cache").c_str(), &test_catalogue);

    // Made before the thread starts, so that no line of the check is missed.
    Capture capture;
    ASSERT_EQ(workerthread_start(WORKERTHREAD_Image, thread, node, &imagethread_run), &node);
    for (int i = 0; i < 6000 && capture.count("image cache cleaned") == 0; ++i)  // a hang guard
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // A request after the check is served by the running thread.
    const std::string a = photo("a.jpeg", 200, 100);
    Client client;
    ASSERT_TRUE(client.send(msgnode_id(node), 1, {a, "keep", 8192, false, {1}}));
    client.waitFor(1);
    ASSERT_EQ(client.replies.size(), 1u);
    EXPECT_FALSE(client.replies[0].failed);
    EXPECT_NE(client.replies[0].texture[1], 0u) << "the existing level-1 file is not a JPEG: rebuilt";
    bool histogram;
    // Called only to take the pin back; the widths are of no interest here.
    take_pins(client.replies[0], &histogram);
    // The thread is ended and joined before the folder is looked at, so no file can change during
    // the checks below.
    msg_send_eom(msgnode_id(node));
    ASSERT_TRUE(thread_join(thread, 60, TIMEUNIT_Seconds));

    for (const auto& f : kept)
        EXPECT_TRUE(fs::exists(dir / "cache" / f)) << f;
    for (const auto& f : deleted)
        EXPECT_FALSE(fs::exists(dir / "cache" / f)) << f;
    EXPECT_TRUE(fs::is_directory(dir / "cache" / "2")) << "folders stay";
    // The totals follow from the lists above: 4 kept and 4 to be deleted make 8 cached files, and
    // the 4 deletions are 2 unrecognised and 2 stale ones.
    EXPECT_EQ(capture.count("image cache checked in"), 1);
    EXPECT_EQ(capture.count("(8 cached, 3 photos in db)"), 1);
    EXPECT_EQ(capture.count("(kept 4, deleted 4)"), 1);
    EXPECT_EQ(capture.count("deleting unrecognised cache file: "), 2);
    EXPECT_EQ(capture.count("deleting stale image cache: "), 2);
}

TEST_F(ImageThreadTest, CheckServesRequestsBetweenFilesAndStopsAtTheMarker)
{
    // Each file waits up to 10 ms for messages, so 100 stale files keep the check busy for about a second.
    constexpr int k_files = 100;
    auto stale_files = [&] {
        for (int i = 0; i < k_files; ++i)
            touch("1/stale" + std::to_string(i) + "_1.jpeg");
    };
    // Only regular files are counted, as the folders themselves remain after a check.
    auto files_left = [&] {
        int n = 0;
        for (const auto& e : fs::recursive_directory_iterator(dir / "cache"))
            n += e.is_regular_file();
        return n;
    };
    // With an empty catalogue every file the check lists is stale, so each of the 100 is due for
    // deletion.
    g_catalogue = {};
    g_catalogue_readable = true;
    imagethread_set_test_sources((dir / "cache").c_str(), &test_catalogue);
    const std::string a = photo("a.jpeg", 200, 100);

    // A request during the check is answered before the check ends.
    stale_files();
    {
        // This Capture ends with the block, so the second half counts from zero and this
        // destructor cannot unset the sink of the later one.
        Capture capture;
        ASSERT_EQ(workerthread_start(WORKERTHREAD_Image, thread, node, &imagethread_run), &node);
        Client client;
        ASSERT_TRUE(client.send(msgnode_id(node), 1, {a, "A", 8192, false, {2}}));
        client.waitFor(1);
        ASSERT_EQ(client.replies.size(), 1u);
        EXPECT_EQ(capture.count("image cache cleaned"), 0) << "answered while the check still runs";
        bool histogram;
        // Level 2 of a photo 200 wide: 200 >> 2 = 50. The pin is taken back in the same call.
        EXPECT_EQ(take_pins(client.replies[0], &histogram)[2], 50u);
        for (int i = 0; i < 6000 && capture.count("image cache cleaned") == 0; ++i)  // a hang guard
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_EQ(capture.count("(kept 0, deleted 100)"), 1) << "files made during the check are not in its listing";
        msg_send_eom(msgnode_id(node));
        ASSERT_TRUE(thread_join(thread, 60, TIMEUNIT_Seconds));
    }

    // The marker cuts the check short; the closing line is still written.
    fs::remove_all(dir / "cache");
    stale_files();
    Capture capture;
    ASSERT_EQ(workerthread_start(WORKERTHREAD_Image, thread, node, &imagethread_run), &node);
    msg_send_eom(msgnode_id(node));
    ASSERT_TRUE(thread_join(thread, 60, TIMEUNIT_Seconds));
    EXPECT_EQ(capture.count("image cache cleaned"), 1);
    // The marker is sent right after the start, when few of the 100 files have had their wait.
    // Asking for more than 50 leaves room for a slow machine, while a check that ignored the
    // marker would leave none.
    EXPECT_GT(files_left(), k_files / 2);
}

TEST_F(ImageThreadTest, NoCheckWithoutAFolderOrAReadableCatalogue)
{
    // Without a folder the check is passed over silently. With a folder but no readable catalogue
    // it is passed over with a log line, and the file must survive.
    struct {
        const char* name;
        bool folder;
        bool readable;
        int checked;
    } const cases[] = {{"no cache folder", false, true, 0}, {"catalogue unreadable", true, false, 0}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir / "cache");
        if (c.folder)
            touch("1/stale_1.jpeg");
        // The empty set matters in the unreadable case: if the false result were ignored, the file
        // would look stale and be deleted.
        g_catalogue = {};
        g_catalogue_readable = c.readable;
        imagethread_set_test_sources((dir / "cache").c_str(), &test_catalogue);
        Capture capture;
        ASSERT_EQ(workerthread_start(WORKERTHREAD_Image, thread, node, &imagethread_run), &node);
        msg_send_eom(msgnode_id(node));
        // The next round starts the same thread object and node again, so this one must have ended
        // first. Joining also makes the log complete before it is counted.
        ASSERT_TRUE(thread_join(thread, 60, TIMEUNIT_Seconds));
        EXPECT_EQ(capture.count("image cache checked"), c.checked);
        if (c.folder) {
            EXPECT_TRUE(fs::exists(dir / "cache" / "1" / "stale_1.jpeg"));
        }
        EXPECT_EQ(capture.count("image cache not checked"), c.folder ? 1 : 0);
    }
}

}  // namespace
