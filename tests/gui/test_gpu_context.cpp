// The shared GPU context record: reference counting by widgets, the published
// texture size, the renderer line, fonts found by name, and the tracker emptied
// when the last widget lets go.
#include "app/gui/gpu/gpu_gpu.h"

#include "qx/core/config.h"
#include "qx/core/context.h"
#include "qx/core/log.h"

#include "support/logcapture.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace {

struct Fonts {
    static std::map<std::string, int> faces;
    static int created;
    static int find(void*, const char* name)
    {
        auto it = faces.find(name);
        return it == faces.end() ? -1 : it->second;
    }
    static int create(void*, const char* name, const uint8_t*, uint64_t)
    {
        ++created;
        return faces[name] = int(faces.size()) + 10;
    }
};
std::map<std::string, int> Fonts::faces;
int Fonts::created = 0;

class GpuContextTest : public testing::Test {
protected:
    void SetUp() override
    {
        Fonts::faces = {{"sans", 3}};  // a face the layer already has is not loaded again
        Fonts::created = 0;
        gpufontfns_t fns{&Fonts::find, &Fonts::create};
        gpu_set_font_functions(&fns);
        gpu_init(m_gpu);
    }
    void TearDown() override
    {
        gpu_destroy(m_gpu);
        gpu_set_font_functions(nullptr);
    }
    int logged(const std::string& part) { return m_log.count(part); }

    struct Core {
        Core() { context_acquire(); }
        ~Core() { context_release(); }
    } m_core;
    gpu_t m_gpu;
    qxtest::LogLines m_log;
};

TEST_F(GpuContextTest, TwoWidgetsShareOneOpen)
{
    int layer = 0;
    gpuview_t first, second;
    gpuview_init(first);
    gpuview_init(second);

    gpu_open(m_gpu, &layer);
    gpu_open(m_gpu, &layer);
    EXPECT_EQ(m_gpu.ref_count, 2);
    EXPECT_EQ(logged("renderer: QtOpenGL (max texture size 1024)"),
              1);  // no GL context here: 1024
    qx::Config key;
    ASSERT_TRUE(key.open("qximage.max_texture_size", ""));
    EXPECT_STREQ(key.value().c_str(), "1024");
    EXPECT_EQ(m_gpu.font_sans, 3);
    EXPECT_EQ(gpu_max_texture_size(m_gpu), 1024u);

    qx::gpuphoto_t* asset = gputracker_create_asset(gpu_get_tracker(m_gpu));
    gpuview_use_photo(second, asset);
    gpu_close(m_gpu, first);
    EXPECT_EQ(m_gpu.ref_count, 1);
    EXPECT_EQ(m_gpu.tracker.assets.size(),
              1u);  // one widget left: the tracker keeps its work

    gpu_frame_begin(m_gpu);
    EXPECT_TRUE(m_gpu.is_active);
    gpu_update(m_gpu);
    gpu_frame_end(m_gpu);

    gpu_close(m_gpu,
              second);  // the view's uses are given back before the tracker is emptied
    EXPECT_EQ(asset->histogram_refcount, 0u);
    EXPECT_EQ(m_gpu.ref_count, 0);
    EXPECT_TRUE(m_gpu.tracker.assets.empty());
    EXPECT_EQ(m_gpu.nanovg_ctx, nullptr);
    EXPECT_EQ(m_gpu.font_sans, -1);
    gpuphoto_delete(asset);  // its window owns an asset

    // Re-opened (a widget's context recreated): faces are found by name, nothing
    // is loaded twice.
    int created = Fonts::created;
    gpu_open(m_gpu, &layer);
    EXPECT_EQ(Fonts::created, created);
    EXPECT_EQ(m_gpu.font_sans, 3);
    EXPECT_EQ(logged("renderer: QtOpenGL"), 2);
    gpu_close(m_gpu, first);
    gpuview_free(first);
    gpuview_free(second);
}

}  // namespace
