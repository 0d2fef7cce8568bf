// Image resources and the image cache: decode once per file version, the metadata slot beside the image, store-and-write with its failures
// reported, the level pyramid and the histogram file read back from disk, pins, and damaged files.
#include "support/image_fixture.h"

#include "image/cachedimage.h"
#include "image/imageresource.h"

#include "qx/core/file.h"
#include "qx/core/filesys.h"
#include "qx/core/json.h"
#include "qx/core/path.h"
#include "qx/core/thread.h"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <atomic>
#include <barrier>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <latch>
#include <thread>

namespace {

using namespace qxtest;
namespace fs = std::filesystem;

class CacheTest : public ImageTest {
protected:
    void SetUp() override
    {
        ImageTest::SetUp();
        log_enable(LOGLEVEL_Verbose, LOGCATEGORY_Image, true);
        dir = fs::temp_directory_path() / ("qx_cachedimage_" + std::to_string(getpid()) + "_" +
                                           testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        dirpath_init(cache);
        dirpath_set(cache, (dir / "cache").c_str());
        path_init(photo);
    }
    void TearDown() override
    {
        dirpath_free(cache);
        path_free(photo);
        fs::remove_all(dir);
        ImageTest::TearDown();
    }
    // Writes a gradient JPEG photo of the size and returns its path.
    const path_t& writePhoto(uint32_t w, uint32_t h, Orientation orientation = ORIENTATION_Invalid)
    {
        const Bytes jpeg = gradient_jpeg(w, h, orientation);
        const std::string p = (dir / "photo.jpeg").string();
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
        path_set(photo, p.c_str());
        return photo;
    }
    fs::path levelFile(uint32_t n) const
    {
        return dir / "cache" / std::to_string(n) / ("PHOTO_" + std::to_string(n) + ".jpeg");
    }
    fs::path histogramFile() const { return dir / "cache" / "histogram" / "PHOTO_h.json"; }
    // Decodes a file from disk through a fresh context (not the shared resources).
    static bool readImage(const fs::path& p, qx::Image& img)
    {
        Bytes bytes;
        if (!load_file(p.string(), &bytes))
            return false;
        qx::ImageContext ctx;
        ImageFormat format;
        const buffer_t b = as_buffer(bytes);
        return ctx.decode(b, &format, img);
    }

    fs::path dir;
    dirpath_t cache;
    path_t photo;
};

// ---- level sizes ----

TEST(CachedImageLevels, PlanFollowsTheHalvingRule)
{
    struct Case {
        uint32_t w, h, max;
        std::vector<std::pair<uint32_t, uint32_t>> levels;  // level 0 first; {0, 0} when not made
    } const cases[] = {
        {6000, 4000, 8192, {{0, 0}, {3000, 2000}, {1500, 1000}, {750, 500}, {375, 250}, {187, 125}, {93, 62}, {46, 31}}},
        {6000, 4000, 4096, {{4096, 2730}, {2048, 1365}, {1024, 682}, {512, 341}, {256, 170}, {128, 85}, {64, 42}}},
        {4000, 6000, 4096, {{2730, 4096}, {1365, 2048}, {682, 1024}, {341, 512}, {170, 256}, {85, 128}, {42, 64}}},
        {5000, 5000, 4096, {{4096, 4096}, {2048, 2048}, {1024, 1024}, {512, 512}, {256, 256}, {128, 128}, {64, 64}}},
        {66, 10, 4096, {{0, 0}, {33, 5}}},
        {65, 65, 4096, {{0, 0}}},
        {60, 40, 4096, {{0, 0}}},
        {1u << 20, 2, 8192, {{8192, 0}, {4096, 0}, {2048, 0}, {1024, 0}, {512, 0}, {256, 0}, {128, 0}, {64, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " max " + std::to_string(c.max));
        cachedimagelevels_t plan;
        cachedimage_plan_levels(c.w, c.h, c.max, plan);
        for (uint32_t n = 0; n < CACHEDIMAGE_NUM_LEVELS; ++n) {
            SCOPED_TRACE(n);
            const bool want = n < c.levels.size() && (n > 0 || c.levels[0].first != 0);
            EXPECT_EQ(plan.made[n], want);
            if (want) {
                EXPECT_EQ(plan.width[n], c.levels[n].first);
                EXPECT_EQ(plan.height[n], c.levels[n].second);
            }
        }
    }
}

// ---- image resources ----

TEST_F(CacheTest, DecodeOncePerFileVersion)
{
    writePhoto(64, 48);
    qx::ImageResource a, b;
    ASSERT_TRUE(imageresource_load(a, photo));
    ASSERT_TRUE(imageresource_load(b, photo));
    EXPECT_EQ(imageresource_image(a), imageresource_image(b)) << "the second load shares the first decode";
    EXPECT_EQ(imageresource_version(a), imageresource_version(b));
    EXPECT_EQ(log.count("decoded 64x48 JPEG"), 1);
    const qx::Version first = imageresource_version(a);
    imageresource_close(a);
    imageresource_close(b);

    writePhoto(32, 16);  // rewritten: a new last-write time
    ASSERT_TRUE(imageresource_load(a, photo));
    EXPECT_EQ(decodedimage_info(imageresource_image(a))->width, 32u);
    EXPECT_NE(imageresource_version(a), first);

    // Copy: a second reader of the same object. Pins: 0 for nothing, one unpin per id.
    qx::ImageResource c;
    ASSERT_TRUE(imageresource_copy(c, a));
    EXPECT_EQ(imageresource_image(c), imageresource_image(a));
    qx::ImageResource empty;
    EXPECT_EQ(imageresource_pin(empty), 0u);
    EXPECT_FALSE(imageresource_unpin(empty, 0));
    const uint64_t pin = imageresource_pin(c);
    ASSERT_NE(pin, 0u);
    qx::ImageResource d;
    ASSERT_TRUE(imageresource_unpin(d, pin));
    EXPECT_EQ(imageresource_image(d), imageresource_image(a));
}

TEST_F(CacheTest, ThreadsAskingAtOnceShareOneDecode)
{
    // Every thread keeps what it got until all have answered: a decoder that goes on holding its image
    // must not keep the others from the result of its decode.
    enum Ask { IMAGE, HISTOGRAM };
    struct Case {
        const char* name;
        Ask ask;
        uint32_t w, h;  // 0: a text file that does not decode
        const char* decoded;
    } const cases[] = {
        {"image", IMAGE, 640, 480, "decoded 640x480 JPEG"},
        {"histogram", HISTOGRAM, 320, 240, "decoded 320x240 JPEG"},
        {"a file that does not decode", IMAGE, 0, 0, "decoded "},
    };
    constexpr int k_threads = 4;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = (dir / (std::string(c.name) + ".jpeg")).string();
        if (c.w) {
            const Bytes jpeg = gradient_jpeg(c.w, c.h);
            std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
        } else {
            std::ofstream(p) << "not an image";
        }
        path_t path;
        path_init(path);
        path_set(path, p.c_str());
        const int decodes_before = log.count(c.decoded);
        const void* seen[k_threads] = {};
        std::latch start(k_threads);
        std::barrier answered(k_threads);
        std::vector<std::thread> threads;
        for (int i = 0; i < k_threads; ++i)
            threads.emplace_back([&, i] {
                context_acquire();
                {
                    qx::ImageResource image;
                    qx::HistogramResource histogram;
                    start.arrive_and_wait();
                    if (c.ask == IMAGE && imageresource_load(image, path))
                        seen[i] = imageresource_image(image);
                    if (c.ask == HISTOGRAM && histogramresource_load(histogram, path))
                        seen[i] = histogramresource_histogram(histogram);
                    answered.arrive_and_wait();
                }
                context_release();
            });
        for (std::thread& t : threads)
            t.join();
        path_free(path);
        EXPECT_EQ(log.count(c.decoded) - decodes_before, c.w ? 1 : 0);
        for (int i = 0; i < k_threads; ++i)
            EXPECT_EQ(seen[i], seen[0]) << "thread " << i;
        EXPECT_EQ(seen[0] != nullptr, c.w != 0);
    }
}

TEST_F(CacheTest, UndecodableOrMissingFilesLeaveNothingHeld)
{
    const std::string text = (dir / "notes.jpeg").string();
    std::ofstream(text) << "not an image";
    qx::ImageResource h;
    EXPECT_FALSE(imageresource_decode(h, text.c_str()));
    EXPECT_FALSE(imageresource_is_valid(h));
    EXPECT_FALSE(log.saw("decoded "));
    EXPECT_FALSE(imageresource_decode(h, (dir / "missing.jpeg").c_str()));
    EXPECT_FALSE(imageresource_decode(h, ""));
    qx::HistogramResource hist;
    path_t p;
    path_init(p);
    path_set(p, text.c_str());
    EXPECT_FALSE(histogramresource_load(hist, p));
    path_free(p);
}

TEST_F(CacheTest, EncodeReportsAFailedEncodingOrWriteButKeepsTheImage)
{
    qx::Image img;
    make_image(img, 40, 30, PIXELFORMAT_RGB_888, [](uint32_t x, uint32_t, uint32_t) { return uint8_t(x * 5); });
    fs::create_directories(dir / "blocked");
    struct Case {
        const char* name;
        std::string path;
        ImageFormat format;
        bool ok;
        bool file;
    } const cases[] = {
        {"jpeg", (dir / "sub" / "out.jpeg").string(), IMAGEFORMAT_JPEG, true, true},
        {"png is not encoded", (dir / "out.png").string(), IMAGEFORMAT_PNG, false, false},
        {"target is a folder", (dir / "blocked").string(), IMAGEFORMAT_JPEG, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qx::ImageResource h;
        EXPECT_EQ(imageresource_encode(h, c.path.c_str(), FILEFLAG_CreateDir, c.format, img), c.ok);
        ASSERT_TRUE(imageresource_is_valid(h)) << "the image is held for this request either way";
        EXPECT_EQ(decodedimage_info(imageresource_image(h))->width, 40u);
        EXPECT_EQ(fs::is_regular_file(c.path), c.file);
        if (c.file) {
            fileinfo_t info;
            filesys_query(info, c.path.c_str());
            EXPECT_EQ(imageresource_value(h), uint64_t(info.mtime_ns));
        } else {
            EXPECT_EQ(imageresource_value(h), 0u);
        }
    }
    EXPECT_TRUE(fs::is_directory(dir / "blocked"));
}

// ---- the cache on disk ----

TEST_F(CacheTest, LevelsAndHistogramReadBackFromDisk)
{
    writePhoto(600, 400, ORIENTATION_Rotate90);
    const T name("PHOTO");
    struct Case {
        uint32_t max;
        std::vector<std::pair<uint32_t, uint32_t>> levels;  // {0, 0}: not made
    } const cases[] = {
        {8192, {{0, 0}, {300, 200}, {150, 100}, {75, 50}, {37, 25}}},
        {256, {{256, 170}, {128, 85}, {64, 42}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.max);
        fs::remove_all(dir / "cache");
        qx::CachedImage cached;
        ASSERT_TRUE(cachedimage_load(cached.get(), cache, photo, name, c.max));
        for (uint32_t n = 0; n < CACHEDIMAGE_NUM_LEVELS; ++n) {
            SCOPED_TRACE(n);
            const bool want = n < c.levels.size() && c.levels[n].first != 0;
            ASSERT_EQ(fs::exists(levelFile(n)), want);
            if (!want)
                continue;
            qx::Image img;
            ASSERT_TRUE(readImage(levelFile(n), img));
            EXPECT_EQ(img.get()->info.width, c.levels[n].first);
            EXPECT_EQ(img.get()->info.height, c.levels[n].second);
            EXPECT_EQ(img.get()->info.orientation, ORIENTATION_Rotate90) << "each level carries the orientation";
        }
        // No temporary files stay behind.
        for (const auto& e : fs::recursive_directory_iterator(dir / "cache"))
            EXPECT_TRUE(e.is_directory() || e.path().extension() == ".jpeg" || e.path().extension() == ".json")
                << e.path();

        // The histogram file: byte-order mark, members in order, 256 values, format 1, the histogram of
        // the level-1 image as computed in memory.
        Bytes raw;
        ASSERT_TRUE(load_file(histogramFile().string(), &raw));
        ASSERT_GE(raw.size(), 3u);
        EXPECT_EQ(raw[0], 0xEF);
        EXPECT_EQ(raw[1], 0xBB);
        EXPECT_EQ(raw[2], 0xBF);
        EXPECT_EQ(raw[3], '{');
        const std::string body(raw.begin() + 3, raw.end());
        EXPECT_NE(body.find("\n    \"format\": 1,"), std::string::npos) << "indented by four blanks";
        qx::Json json;
        const T text(body);
        ASSERT_TRUE(json_parse(json, text));
        const jsonvalue_t* root = json_root(json);
        std::vector<std::string> names;
        for (const jsonvalue_t* m = json_next(root, nullptr); m; m = json_next(root, m)) {
            names.push_back(str(json_name(m)));
            if (json_type(m) == JSONTYPE_Object) {
                const jsonvalue_t* max = json_next(m, nullptr);
                ASSERT_NE(max, nullptr);
                EXPECT_EQ(str(json_name(max)), "max_value");
                const jsonvalue_t* values = json_next(m, max);
                ASSERT_NE(values, nullptr);
                EXPECT_EQ(str(json_name(values)), "values");
                EXPECT_EQ(json_size(values), 256u);
            }
        }
        EXPECT_EQ(names, (std::vector<std::string>{"format", "luminance", "red", "green", "blue", "clipped_max_value"}));
        EXPECT_EQ(json_int(json_object_get(root, T("format"))), 1);

        histogram_t computed;
        histogram_init(&computed);
        ASSERT_TRUE(histogram_compute(&computed, decodedimage_image(imageresource_image(cached.get().levels[1]))));
        histogramdata_t back{};
        ASSERT_TRUE(histogram_from_json(&back, histogramFile().c_str()));
        EXPECT_EQ(memcmp(&back, histogram_data(&computed), sizeof back), 0) << "floats survive the round trip";
        histogram_free(&computed);
    }
}

TEST_F(CacheTest, PinsHandOutLevelsThePhotoAndTheHistogram)
{
    writePhoto(600, 400);
    const T name("PHOTO");
    {
        qx::CachedImage build;
        ASSERT_TRUE(cachedimage_load(build.get(), cache, photo, name, 8192));
    }
    const auto level1_time = fs::last_write_time(levelFile(1));

    // A fresh bind finds the cache and writes nothing; pins load the level files.
    qx::CachedImage cached;
    ASSERT_TRUE(cachedimage_load(cached.get(), cache, photo, name, 8192));
    EXPECT_EQ(fs::last_write_time(levelFile(1)), level1_time);
    const uint32_t widths[CACHEDIMAGE_NUM_LEVELS] = {600, 300, 150, 75, 37, 0, 0, 0, 0};
    for (uint32_t n = 0; n < CACHEDIMAGE_NUM_LEVELS; ++n) {
        SCOPED_TRACE(n);
        const uint64_t pin = cachedimage_pin_level(cached.get(), n);
        EXPECT_EQ(pin != 0, widths[n] != 0);
        if (!pin)
            continue;
        qx::ImageResource h;
        ASSERT_TRUE(imageresource_unpin(h, pin));
        EXPECT_EQ(decodedimage_info(imageresource_image(h))->width, widths[n]) << "level 0 falls back to the photo";
    }
    const uint64_t hpin = cachedimage_pin_histogram(cached.get());
    ASSERT_NE(hpin, 0u);
    qx::HistogramResource hist;
    ASSERT_TRUE(histogramresource_unpin(hist, hpin));
    EXPECT_TRUE(histogram_is_valid(histogramresource_histogram(hist)));

    // Level 1 present, histogram missing: nothing is rebuilt and the histogram pin is 0.
    fs::remove(histogramFile());
    qx::CachedImage again;
    ASSERT_TRUE(cachedimage_load(again.get(), cache, photo, name, 8192));
    EXPECT_FALSE(fs::exists(histogramFile()));
    EXPECT_EQ(cachedimage_pin_histogram(again.get()), 0u);

    // A photo that does not decode: a warning, no files, level 0 gives nothing either.
    qx::CachedImage broken;
    const std::string bad = (dir / "bad.jpeg").string();
    std::ofstream(bad) << "garbage";
    path_t bad_path;
    path_init(bad_path);
    path_set(bad_path, bad.c_str());
    EXPECT_FALSE(cachedimage_load(broken.get(), cache, bad_path, T("BROKEN"), 8192));
    EXPECT_TRUE(log.saw("failed to decode image: " + bad));
    EXPECT_EQ(cachedimage_pin_level(broken.get(), 0), 0u);
    EXPECT_EQ(cachedimage_pin_level(broken.get(), 1), 0u);
    EXPECT_FALSE(fs::exists(dir / "cache" / "1" / "BROKEN_1.jpeg"));
    path_free(bad_path);
}

// A JPEG photo is built from a reduced decode. Whether the reduced size is the first level's exactly
// (even sides), one pixel larger (odd sides) or a size above level 0 that is resampled down, the levels
// have the planned sizes, carry the orientation, and show the photo: each level pixel is close to the
// photo's pixel at the same relative place (a smooth picture, so the filters' differences are small).
// Each case both ways: built whole (a view's load), and as a download builds it (cachedimage_load_saved)
// on a thread of its own, which returns with every level but level 0 written and leaves level 0 to a
// thread the calling thread's end waits for. Either way every level is there in the end.
TEST_F(CacheTest, LevelsFromAReducedDecodeShowThePhoto)
{
    const struct {
        uint32_t w, h, max;
    } cases[] = {{640, 480, 8192}, {643, 481, 8192}, {640, 480, 500}, {480, 640, 300}, {1000, 360, 400}};
    for (const auto& c : cases)
    for (const bool saved : {false, true}) {
        SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h) + " max " + std::to_string(c.max) +
                     (saved ? " saved by a download" : ""));
        fs::remove_all(dir / "cache");
        qx::Image source;
        make_image(source, c.w, c.h, PIXELFORMAT_RGB_888, [&c](uint32_t x, uint32_t y, uint32_t ch) {
            return uint8_t(ch == 0 ? x * 255 / c.w : ch == 1 ? y * 255 / c.h : (x + y) * 127 / (c.w + c.h) + 64);
        });
        source.get()->info.orientation = ORIENTATION_Rotate270;
        const Bytes jpeg = encode_jpeg(source);
        const std::string p = (dir / "photo.jpeg").string();
        std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
        path_set(photo, p.c_str());
        qx::Image full;
        ASSERT_TRUE(readImage(p, full));

        qx::CachedImage cached;
        cachedimagelevels_t plan;
        cachedimage_plan_levels(c.w, c.h, c.max, plan);
        if (saved) {
            // The download's thread: what it finds written when the call returns.
            struct download_t {
                const dirpath_t* cache;
                const path_t* photo;
                uint32_t max;
                fs::path files[CACHEDIMAGE_NUM_LEVELS + 1];  // the levels', then the histogram's
                bool ok = false;
                bool written[CACHEDIMAGE_NUM_LEVELS + 1] = {};
            } run{&cache, &photo, c.max};
            for (uint32_t n = 0; n < CACHEDIMAGE_NUM_LEVELS; ++n)
                run.files[n] = levelFile(n);
            run.files[CACHEDIMAGE_NUM_LEVELS] = histogramFile();
            thread_t thread;
            thread_init(thread);
            thread_start(thread, "test download", [](void* data) {
                download_t& d = *static_cast<download_t*>(data);
                qx::CachedImage record;
                d.ok = cachedimage_load_saved(record.get(), *d.cache, *d.photo, T("PHOTO"), d.max);
                for (uint32_t n = 0; n <= CACHEDIMAGE_NUM_LEVELS; ++n)
                    d.written[n] = fs::exists(d.files[n]);
            }, &run);
            ASSERT_TRUE(thread_join(thread, 0, TIMEUNIT_Forever));
            ASSERT_TRUE(run.ok);
            for (uint32_t n = 1; n < CACHEDIMAGE_NUM_LEVELS; ++n)
                EXPECT_EQ(run.written[n], plan.made[n]) << "level " << n;
            EXPECT_TRUE(run.written[CACHEDIMAGE_NUM_LEVELS]) << "the histogram";
            cachedimage_load(cached.get(), cache, photo, T("PHOTO"), c.max);  // binds; the cache is there
        } else {
            ASSERT_TRUE(cachedimage_load(cached.get(), cache, photo, T("PHOTO"), c.max));
        }
        for (uint32_t n = 0; n < CACHEDIMAGE_NUM_LEVELS; ++n) {
            SCOPED_TRACE(n);
            ASSERT_EQ(fs::exists(levelFile(n)), plan.made[n]);
            if (!plan.made[n])
                continue;
            qx::Image level;
            ASSERT_TRUE(readImage(levelFile(n), level));
            const imageinfo_t* info = image_info(level);
            ASSERT_EQ(info->width, plan.width[n]);
            ASSERT_EQ(info->height, plan.height[n]);
            EXPECT_EQ(info->orientation, ORIENTATION_Rotate270);
            int worst = 0;
            for (uint32_t gy = 1; gy < 4; ++gy) {
                for (uint32_t gx = 1; gx < 4; ++gx) {
                    const uint32_t x = info->width * gx / 4, y = info->height * gy / 4;
                    const uint8_t* got = pixel_at(level, x, y);
                    const uint8_t* want = pixel_at(full, x * c.w / info->width, y * c.h / info->height);
                    for (int ch = 0; ch < 3; ++ch)
                        worst = std::max(worst, std::abs(int(got[ch]) - int(want[ch])));
                }
            }
            EXPECT_LE(worst, 12);
        }
        EXPECT_TRUE(fs::exists(histogramFile()));
        // The full-size photo was never needed; level 0 of a photo without one still pins the photo.
        if (!plan.made[0]) {
            const uint64_t pin = cachedimage_pin_level(cached.get(), 0);
            ASSERT_NE(pin, 0u);
            qx::ImageResource h;
            ASSERT_TRUE(imageresource_unpin(h, pin));
            EXPECT_EQ(decodedimage_info(imageresource_image(h))->width, c.w);
        }
    }
}

// A CMYK or YCCK photo gets every level and the histogram, in the colours the same picture written as
// RGB gets.
TEST_F(CacheTest, CmykPhotosGetTheLevelsAndHistogramOfTheirPicture)
{
    constexpr uint32_t w = 640, h = 480;
    // With level 0 resampled from a larger scaled decode, and with level 1 encoded as it is decoded.
    for (const uint32_t max : {500u, 8192u}) {
        SCOPED_TRACE(max);
        qx::Image picture;
        make_image(picture, w, h, PIXELFORMAT_RGB_888, colour_patch);
        struct Levels {
            qx::Image level[CACHEDIMAGE_NUM_LEVELS];
        };
        const auto build = [&](const Bytes& jpeg, const char* name, Levels& levels, histogramdata_t* hist) {
            const std::string p = (dir / (std::string(name) + ".jpeg")).string();
            std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(jpeg.data()), jpeg.size());
            path_set(photo, p.c_str());
            fs::remove_all(dir / "cache");
            qx::CachedImage cached;
            ASSERT_TRUE(cachedimage_load(cached.get(), cache, photo, T("PHOTO"), max));
            cachedimagelevels_t plan;
            cachedimage_plan_levels(w, h, max, plan);
            for (uint32_t n = 0; n < CACHEDIMAGE_NUM_LEVELS; ++n) {
                SCOPED_TRACE(n);
                ASSERT_EQ(fs::exists(levelFile(n)), plan.made[n]);
                if (plan.made[n])
                    ASSERT_TRUE(readImage(levelFile(n), levels.level[n]));
            }
            ASSERT_TRUE(histogram_from_json(hist, histogramFile().c_str()));
        };
        // The mean of a channel's histogram, in bins.
        const auto mean = [](const histogramchannel_t& ch) {
            double sum = 0, weighted = 0;
            for (uint32_t i = 0; i < HISTOGRAM_NUM_BINS; ++i) {
                sum += ch.values[i];
                weighted += double(i) * ch.values[i];
            }
            return sum > 0 ? weighted / sum : -1.0;
        };
        // Level 2 as the scaled decode makes it for a view, pinned into the handle.
        const auto pin_scaled = [&](const path_t& from, qx::ImageResource& into) {
            bool wanted[CACHEDIMAGE_NUM_LEVELS] = {};
            wanted[2] = true;
            uint64_t ids[CACHEDIMAGE_NUM_LEVELS];
            return cachedimage_pin_scaled_levels(from, max, wanted, ids) && imageresource_unpin(into, ids[2]);
        };
        Levels want;
        histogramdata_t want_hist{};
        build(encode_jpeg(picture), "rgb", want, &want_hist);
        ASSERT_FALSE(HasFatalFailure());
        qx::ImageResource want_small;
        ASSERT_TRUE(pin_scaled(photo, want_small));
        for (const CmykKind& kind : k_cmyk_kinds) {
            SCOPED_TRACE(kind.name);
            Levels got;
            histogramdata_t got_hist{};
            build(cmyk_jpeg(picture, kind), "cmyk", got, &got_hist);
            ASSERT_FALSE(HasFatalFailure());
            for (uint32_t n = 0; n < CACHEDIMAGE_NUM_LEVELS; ++n) {
                const image_t* a = got.level[n];
                const image_t* b = want.level[n];
                if (!image_pixels(b, nullptr))
                    continue;
                SCOPED_TRACE(n);
                const imageinfo_t* info = image_info(a);
                ASSERT_EQ(info->width, image_info(b)->width);
                ASSERT_EQ(info->height, image_info(b)->height);
                int worst = 0;
                for (uint32_t py = 0; py < h / 32; py++)
                    for (uint32_t px = 0; px < w / 32; px++) {
                        const uint32_t x = (px * 32 + 16) * info->width / w, y = (py * 32 + 16) * info->height / h;
                        for (int ch = 0; ch < 3; ch++)
                            worst = std::max(worst, std::abs(int(pixel_at(a, x, y)[ch]) - int(pixel_at(b, x, y)[ch])));
                    }
                // Both pictures go through a fast inverse DCT where the level is resampled anyway, the
                // RGB one with its colour halved, and at the small levels a patch is a few pixels wide,
                // so a sample can sit near its edge. A wrong inversion is off by a hundred or more.
                EXPECT_LE(worst, 24);
            }
            const histogramchannel_t* const channels[][2] = {{&got_hist.luminance, &want_hist.luminance},
                                                             {&got_hist.red, &want_hist.red},
                                                             {&got_hist.green, &want_hist.green},
                                                             {&got_hist.blue, &want_hist.blue}};
            for (const auto& pair : channels)
                EXPECT_NEAR(mean(*pair[0]), mean(*pair[1]), 2.0);

            // The small levels a view draws before the cache exists, decoded straight from the photo.
            qx::ImageResource pinned;
            ASSERT_TRUE(pin_scaled(photo, pinned));
            const image_t* small = decodedimage_image(imageresource_image(pinned));
            const image_t* b = decodedimage_image(imageresource_image(want_small));
            ASSERT_EQ(image_info(small)->width, image_info(b)->width);
            int worst = 0;
            for (uint32_t py = 0; py < h / 32; py++)
                for (uint32_t px = 0; px < w / 32; px++) {
                    const uint32_t x = (px * 32 + 16) * image_info(b)->width / w;
                    const uint32_t y = (py * 32 + 16) * image_info(b)->height / h;
                    for (int ch = 0; ch < 3; ch++)
                        worst = std::max(worst, std::abs(int(pixel_at(small, x, y)[ch]) - int(pixel_at(b, x, y)[ch])));
                }
            EXPECT_LE(worst, 10);
        }
    }
    EXPECT_EQ(log.count("failed to decode image"), 0);
}

TEST_F(CacheTest, CreateFromADecodedImage)
{
    writePhoto(300, 200);
    qx::ImageResource decoded;
    ASSERT_TRUE(imageresource_load(decoded, photo));
    qx::CachedImage cached;
    cachedimage_create(cached.get(), cache, imageresource_image(decoded), T("PHOTO"), 8192);
    EXPECT_TRUE(fs::exists(levelFile(1)));
    EXPECT_TRUE(fs::exists(levelFile(3)));
    EXPECT_FALSE(fs::exists(levelFile(4)));
    EXPECT_TRUE(fs::exists(histogramFile()));
    EXPECT_EQ(cachedimage_pin_level(cached.get(), 0), 0u) << "no photo file to fall back on";
    const uint64_t pin = cachedimage_pin_level(cached.get(), 2);
    ASSERT_NE(pin, 0u);
    qx::ImageResource h;
    ASSERT_TRUE(imageresource_unpin(h, pin));
    EXPECT_EQ(decodedimage_info(imageresource_image(h))->width, 75u);
}

// Views and a download asking for a photo whose cache is not built yet: one of them builds it, and
// the others find it built. Two builds at once would each keep the levels they wrote while waiting to
// write the ones the other keeps, and neither would ever end.
TEST_F(CacheTest, LoadsOfOnePhotoAtOnceBuildItsCacheOnce)
{
    constexpr int k_threads = 4;
    constexpr int k_rounds = 20;
    writePhoto(1600, 1200);
    for (int round = 0; round < k_rounds; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        fs::remove_all(dir / "cache");
        const int built_before = log.count("image thumbnails in");
        std::latch start(k_threads);
        std::atomic<int> done{0};
        std::atomic<int> pinned{0};
        std::vector<std::thread> threads;
        for (int i = 0; i < k_threads; ++i)
            threads.emplace_back([&, i] {
                context_acquire();
                {
                    qx::CachedImage cached;
                    const string_t name = string_make("PHOTO");
                    start.arrive_and_wait();
                    // One of them the way a download caches the photo it saved.
                    if (i == 0 ? cachedimage_load_saved(cached.get(), cache, photo, &name, 8192)
                               : cachedimage_load(cached.get(), cache, photo, &name, 8192)) {
                        const uint64_t pin = cachedimage_pin_level(cached.get(), 1 + uint32_t(i) % 3);
                        if (pin) {
                            qx::ImageResource h;
                            pinned += imageresource_unpin(h, pin) && imageresource_is_valid(h);
                        }
                    }
                    cachedimage_finish_level0();
                }
                context_release();
                ++done;
            });
        // A hang guard far above a busy machine's worst, not a measure of speed.
        for (int waited = 0; done < k_threads && waited < 3000; ++waited)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (done < k_threads) {
            ADD_FAILURE() << "loads still waiting for each other after 300 s";
            fflush(stdout);  // what the test printed goes with the failure
            std::_Exit(1);   // their threads never end: nothing can be joined
        }
        for (std::thread& t : threads)
            t.join();
        EXPECT_EQ(pinned, k_threads);
        EXPECT_EQ(log.count("image thumbnails in") - built_before, 1);
        for (uint32_t n = 1; n < CACHEDIMAGE_NUM_LEVELS && fs::exists(levelFile(n)); ++n)
            EXPECT_TRUE(fs::file_size(levelFile(n)) > 0) << "level " << n;
        EXPECT_TRUE(fs::exists(levelFile(1)));
        EXPECT_TRUE(fs::exists(histogramFile()));
    }
}

// A build that does not end (held here where it has taken its turn) holds up a load of the same photo,
// a load of its saved download and a create for the bound and no longer: each gives up with a warning,
// and none builds beside it. Once the build ends, a load takes the cache it made.
namespace {
std::mutex g_held_mutex;
std::condition_variable g_held_changed;
bool g_held = false, g_release = false;
void hold_build()
{
    std::unique_lock<std::mutex> lock(g_held_mutex);
    g_held = true;
    g_held_changed.notify_all();
    g_held_changed.wait(lock, [] { return g_release; });
}
}  // namespace

TEST_F(CacheTest, AWaitForARunningBuildHasABound)
{
    writePhoto(1600, 1200);
    g_held = g_release = false;
    cachedimage_set_build_hook(hold_build);
    std::atomic<bool> first_loaded{false};
    std::thread first([&] {
        context_acquire();
        {
            qx::CachedImage cached;
            const string_t name = string_make("PHOTO");
            first_loaded = cachedimage_load(cached.get(), cache, photo, &name, 8192);
        }
        context_release();
    });
    {
        std::unique_lock<std::mutex> lock(g_held_mutex);
        g_held_changed.wait(lock, [] { return g_held; });
    }
    cachedimage_set_build_hook(nullptr);
    cachedimage_set_build_wait(100);
    const string_t name = string_make("PHOTO");
    for (int road = 0; road < 3; ++road) {
        SCOPED_TRACE(road);
        const int warned = log.count("image cache still being built after 100 ms, not waiting for it longer");
        qx::CachedImage cached;
        if (road == 0)
            EXPECT_FALSE(cachedimage_load(cached.get(), cache, photo, &name, 8192));
        else if (road == 1)
            EXPECT_FALSE(cachedimage_load_saved(cached.get(), cache, photo, &name, 8192));
        else
            cachedimage_create(cached.get(), cache, nullptr, &name, 8192);
        EXPECT_EQ(log.count("image cache still being built after 100 ms, not waiting for it longer") - warned, 1);
    }
    EXPECT_FALSE(fs::exists(levelFile(1))) << "nothing built beside the running build";
    {
        std::lock_guard<std::mutex> lock(g_held_mutex);
        g_release = true;
    }
    g_held_changed.notify_all();
    first.join();
    cachedimage_set_build_wait(CACHEDIMAGE_BUILD_WAIT_MS);
    EXPECT_TRUE(first_loaded);
    qx::CachedImage cached;
    EXPECT_TRUE(cachedimage_load(cached.get(), cache, photo, &name, 8192));
    EXPECT_EQ(log.count("image thumbnails in"), 1);
}

TEST_F(CacheTest, DamagedLevelFilesAreRebuiltFromThePhoto)
{
    writePhoto(600, 400);
    const T name("PHOTO");
    {
        qx::CachedImage build;
        ASSERT_TRUE(cachedimage_load(build.get(), cache, photo, name, 8192));
    }
    const auto full = fs::file_size(levelFile(1));
    for (uint32_t level : {1u, 3u}) {
        SCOPED_TRACE(level);
        const uintmax_t size = fs::file_size(levelFile(level));
        fs::resize_file(levelFile(level), size / 2);  // cut short, as a crash mid-write would leave it
        qx::CachedImage cached;
        ASSERT_TRUE(cachedimage_load(cached.get(), cache, photo, name, 8192));
        const uint64_t pin = cachedimage_pin_level(cached.get(), level);
        ASSERT_NE(pin, 0u);
        qx::ImageResource h;
        ASSERT_TRUE(imageresource_unpin(h, pin));
        EXPECT_EQ(decodedimage_info(imageresource_image(h))->width, 600u >> level);
        EXPECT_EQ(fs::file_size(levelFile(level)), size) << "the level file is whole again";
        EXPECT_TRUE(log.saw("rebuilding damaged image cache"));
    }
    EXPECT_EQ(fs::file_size(levelFile(1)), full);
}

// A large photo whose level 0 never reached the disk (the program stopped after the download counted
// the photo saved, before the level's own thread wrote it): the first full-size pin makes and writes
// it, at level 0's size; later pins read the file instead of the photo.
TEST_F(CacheTest, MissingLevel0IsMadeAtItsFirstPin)
{
    writePhoto(1000, 600);
    const T name("PHOTO");
    {
        qx::CachedImage build;
        ASSERT_TRUE(cachedimage_load(build.get(), cache, photo, name, 400));
    }
    ASSERT_TRUE(fs::exists(levelFile(0)));
    fs::remove(levelFile(0));
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first pin" : "a later view");
        log.clear();
        qx::CachedImage cached;
        ASSERT_TRUE(cachedimage_load(cached.get(), cache, photo, name, 400));
        const uint64_t pin = cachedimage_pin_level(cached.get(), 0);
        ASSERT_NE(pin, 0u);
        qx::ImageResource h;
        ASSERT_TRUE(imageresource_unpin(h, pin));
        EXPECT_EQ(decodedimage_info(imageresource_image(h))->width, 400u) << "level 0, not the photo";
        EXPECT_EQ(decodedimage_info(imageresource_image(h))->height, 240u);
        EXPECT_TRUE(fs::exists(levelFile(0)));
        EXPECT_EQ(log.saw("computed 1000x600 image level 0 in: "), first);
        EXPECT_FALSE(imageresource_is_valid(cached.get().source)) << "the photo was never decoded whole";
    }
}

TEST_F(CacheTest, HistogramFileShapeIsChecked)
{
    auto channel = [](size_t n, const char* extra = "") {
        std::string s = "{\"max_value\": 3" + std::string(extra) + ", \"values\": [";
        for (size_t i = 0; i < n; ++i)
            s += (i ? ", " : "") + std::to_string(i);
        return s + "]}";
    };
    auto doc = [&](const std::string& format, size_t n, const std::string& tail) {
        return "{\"format\": " + format + ", \"luminance\": " + channel(n) + ", \"red\": " + channel(n) +
               ", \"green\": " + channel(n) + ", \"blue\": " + channel(n) + tail + "}";
    };
    struct Case {
        const char* name;
        std::string text;
        bool ok;
        float clipped;
    } const cases[] = {
        {"complete with BOM", "\xEF\xBB\xBF" + doc("1", 256, ", \"clipped_max_value\": 7.5"), true, 7.5f},
        {"without BOM", doc("1", 256, ", \"clipped_max_value\": 2"), true, 2.0f},
        {"no clipped maximum", doc("1", 256, ""), true, 0.0f},
        {"format 2", doc("2", 256, ""), false, 0},
        {"format 1.0", doc("1.0", 256, ""), false, 0},
        {"format as text", doc("\"1\"", 256, ""), false, 0},
        {"255 values", doc("1", 255, ""), false, 0},
        {"257 values", doc("1", 257, ""), false, 0},
        {"no blue", "{\"format\": 1, \"luminance\": " + channel(256) + ", \"red\": " + channel(256) +
                        ", \"green\": " + channel(256) + "}", false, 0},
        {"cut short", doc("1", 256, "").substr(0, 300), false, 0},
        {"empty", "", false, 0},
    };
    const fs::path file = dir / "h.json";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::ofstream(file, std::ios::binary | std::ios::trunc) << c.text;
        histogramdata_t data{};
        EXPECT_EQ(histogram_from_json(&data, file.c_str()), c.ok);
        qx::HistogramResource h;
        EXPECT_EQ(histogramresource_read_json(h, file.c_str()), c.ok);
        const uint64_t pin = histogramresource_pin(h);
        EXPECT_EQ(pin != 0, c.ok);
        if (c.ok) {
            EXPECT_EQ(data.clipped_max_value, c.clipped);
            EXPECT_EQ(data.blue.values[255], 255.0f);
            EXPECT_EQ(data.red.max_value, 3.0f);
            qx::HistogramResource back;
            ASSERT_TRUE(histogramresource_unpin(back, pin));
            EXPECT_EQ(histogram_data(histogramresource_histogram(back))->clipped_max_value, c.clipped);
        }
    }
    histogramdata_t data{};
    EXPECT_FALSE(histogram_from_json(&data, (dir / "none.json").c_str()));
}

// The metadata slot of a photo's resource holds its own object beside the decoded image: stored
// metadata is shared with every other reader and survives a pin, the image slot does not see it, and
// dropping it empties the slot.
TEST_F(CacheTest, MetadataSlotSharesItsObjectBesideTheImage)
{
    writePhoto(64, 48);
    exifresource_t meta;
    exifresource_init(meta);
    ASSERT_TRUE(resource_open(meta.res, path_cstr(photo)));
    EXPECT_FALSE(exifresource_acquire(meta)) << "nothing stored yet";

    exif_t* obj = nullptr;
    uint64_t value = 0;
    qx::Version version;
    ASSERT_TRUE(exifresource_lock(meta, &obj, &value, &version));
    ASSERT_NE(obj, nullptr);
    EXPECT_FALSE(exif_is_valid(obj)) << "a new object starts empty";
    obj->is_valid = true;
    obj->width = 64;
    string_set_cstr(&obj->aperture, "f/2.8");
    version.renew();
    ASSERT_TRUE(exifresource_unlock(meta, obj, 7, version));
    EXPECT_EQ(exifresource_value(meta), 7u);
    EXPECT_TRUE(exifresource_version(meta) == version);

    exifresource_t reader;
    exifresource_init(reader);
    ASSERT_TRUE(exifresource_copy(reader, meta));
    EXPECT_EQ(exifresource_exif(reader), exifresource_exif(meta)) << "one object, two readers";
    EXPECT_STREQ(string_cstr(exif_aperture(exifresource_exif(reader))), "f/2.8");
    EXPECT_STREQ(string_cstr(exifresource_name(reader)), path_cstr(photo));

    const uint64_t pin = exifresource_pin(reader);
    ASSERT_NE(pin, 0u);
    exifresource_free(reader);
    exifresource_init(reader);
    ASSERT_TRUE(exifresource_unpin(reader, pin));
    EXPECT_EQ(exifresource_exif(reader)->width, 64u);
    exifresource_free(reader);

    // The decoded image lives in its own slot of the same resource.
    qx::ImageResource image;
    ASSERT_TRUE(imageresource_load(image, photo));
    EXPECT_EQ(decodedimage_info(imageresource_image(image))->width, 64u);

    exifresource_release(meta);
    ASSERT_TRUE(exifresource_lock(meta, &obj, &value, &version));
    EXPECT_EQ(value, 7u);
    EXPECT_FALSE(exifresource_drop(meta));
    EXPECT_FALSE(exifresource_acquire(meta)) << "a dropped object leaves the slot empty";
    EXPECT_EQ(exifresource_pin(meta), 0u);
    EXPECT_FALSE(exifresource_unpin(meta, 0));
    exifresource_free(meta);
}

}  // namespace
