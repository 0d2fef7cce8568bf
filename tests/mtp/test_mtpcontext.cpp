// The per-thread PTP context: one transfer buffer per thread, the cache settings re-read when they
// change, and the open/close cycle of the thread bodies.
#include "support/mtp_fixture.h"

#include "qx/core/context.h"
#include "qx/mtp/mtp_context.h"

#include <string>
#include <thread>

using namespace qxtest;

namespace {

class MtpContextTest : public MtpTest {
protected:
    void TearDown() override
    {
        qx::MtpContext(false).close();
        MtpTest::TearDown();
    }
};

void set_config(const char* key, const char* value)
{
    qx::Config config;
    config.open(key, value);
    config.setValue(value);
    config.reset();
}

TEST_F(MtpContextTest, OneBufferPerThread)
{
    qx::MtpContext a, b;
    EXPECT_EQ(&a.buffer(), &b.buffer());
    EXPECT_TRUE(a.isOpen());
    EXPECT_EQ(a.buffer().granularity, MTPBUFFER_GRANULARITY);
    dirpath_t expected;
    dirpath_init(expected);
    dirpath_set_join_dir(expected, context_data_dirpath(), "cache");
    EXPECT_TRUE(dirpath_eq(a.cacheDir(), expected));
    const std::string dir = str(dirpath_str(a.cacheDir()));
    EXPECT_EQ(dir.substr(dir.size() - 5), "cache");
    dirpath_free(expected);

    mtpbuffer_t* other = nullptr;
    std::thread t([&] {
        qx::MtpContext c;
        other = &c.buffer();
        mtpbuffer_reset(c.buffer());
        c.close();
    });
    t.join();
    EXPECT_NE(other, &a.buffer());

    // Closing twice is harmless; opening again starts an empty buffer.
    mtpbuffer_reset(a.buffer());
    mtpbuffer_write_u32(a.buffer(), 7);
    a.close();
    a.close();
    EXPECT_FALSE(b.isOpen());
    qx::MtpContext again;
    EXPECT_TRUE(again.isOpen());
    EXPECT_EQ(buffer_num_bytes(again.buffer().buffer), 0u);
    EXPECT_EQ(again.buffer().granularity, MTPBUFFER_GRANULARITY);

    AssertLog asserts;
    again.open();  // open already
    EXPECT_EQ(asserts.count("m_tls.is_open == false"), 1);
}

TEST_F(MtpContextTest, SettingsAreReadWhenTheyChange)
{
    struct Case {
        const char* key;
        const char* value;
        uint32_t expected;  // cacheImages as 0/1, or maxTextureSize
    };
    const Case cases[] = {
        {"qxcamera.cache_images", "true", 1},
        {"qxcamera.cache_images", "True", 0},
        {"qxcamera.cache_images", "1", 0},
        {"qxcamera.cache_images", "false", 0},
        {"qximage.max_texture_size", "4096", 4096},
        {"qximage.max_texture_size", "no number", 0},
        {"qximage.max_texture_size", "-5", 0},
        {"qximage.max_texture_size", "16384", 16384},
    };
    qx::MtpContext ctx(false);
    EXPECT_EQ(ctx.m_tls.max_texture_size, 8192u);  // before the first call
    ctx.open();
    EXPECT_FALSE(ctx.cacheImages());  // the defaults the store was given
    EXPECT_EQ(ctx.maxTextureSize(), 8192u);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.key) + " = " + c.value);
        set_config(c.key, c.value);
        const bool images = std::string(c.key) == "qxcamera.cache_images";
        EXPECT_EQ(images ? uint32_t(ctx.cacheImages()) : ctx.maxTextureSize(), c.expected);
        // Another thread sees the change too, on its first call.
        uint32_t seen = 99;
        std::thread t([&] {
            qx::MtpContext other;
            seen = images ? uint32_t(other.cacheImages()) : other.maxTextureSize();
            other.close();
        });
        t.join();
        EXPECT_EQ(seen, c.expected);
    }
}

}  // namespace
