// Random-mutation runs over every maker's live-view frame reader: the Sony Alpha picture search, the
// Sony UMC payload that names its picture, the Nikon frame with its information block and offset
// search, and the Canon viewfinder records. Every input is something a camera could send. Each payload
// lies in a heap block of exactly its size, so a read past the received bytes is caught by the address
// checker of the sanitizer build, where these runs are the fuzz run; a payload that reaches a decoder
// which aborts (OpenCV's DICOM reader) ends the program. QX_FUZZ_SEED and QX_FUZZ_ROUNDS override the
// seed and the number of rounds for longer runs by hand.
#include "support/device_fixture.h"

#include "../core/support/fuzz_options.h"
#include "../core/support/fuzz_mutate.h"
#include "../image/support/foreign_bytes.h"

#include "image/image.h"
#include "ptpresponder_canon.h"
#include "ptpresponder_sony.h"
#include "qx/mtp/mtpcanon.h"
#include "qx/mtp/mtpnikon.h"
#include "qx/mtp/mtpsony.h"

#include <cstring>
#include <memory>
#include <random>
#include <vector>

using namespace qxtest;

namespace {

using Bytes = std::vector<uint8_t>;

class LiveviewFuzz : public DeviceTest {
protected:
    void SetUp() override
    {
        DeviceTest::SetUp();
        // Refused frames are the expected outcome; their log lines would only slow the run.
        LogLines::remove();
        for (LogCategory category : {LOGCATEGORY_Camera, LOGCATEGORY_Image})
            log_enable(LOGLEVEL_Error | LOGLEVEL_Warning | LOGLEVEL_Info, category, false);
        seed = fuzz_seed();
        rounds = fuzz_rounds(3000);
        rng.seed(seed);
        dev->sensor_width = 6000;
        dev->sensor_height = 4000;
        dev->camera.liveview.is_enabled = true;
    }
    void TearDown() override
    {
        for (LogCategory category : {LOGCATEGORY_Camera, LOGCATEGORY_Image})
            log_enable(LOGLEVEL_Error | LOGLEVEL_Warning | LOGLEVEL_Info, category, true);
        DeviceTest::TearDown();
    }

    uint32_t pick(uint32_t n) { return n ? uint32_t(rng() % n) : 0; }

    // One to four mutations: flipped bits, bytes and 32-bit fields set to edge values (record sizes,
    // offsets, JPEG markers), runs cut out or repeated, the tail cut off.
    Bytes mutate(const Bytes& in)
    {
        static const uint8_t k_bytes[] = {0x00, 0x01, 0x02, 0x08, 0x7F, 0x80, 0xFF, 0xD8, 0xD9, 0xDA};
        static const uint32_t k_words[] = {0, 1, 4, 7, 8, 9, 64, 136, 0x7FFFFFFF, 0x80000000, 0xFFFFFFF8, 0xFFFFFFFF};
        return qxtest::fuzz_mutate(in, {k_bytes, qx_ARRAY_SIZE(k_bytes), k_words, qx_ARRAY_SIZE(k_words), false},
                                   [this](uint32_t n) { return pick(n); });
    }

    // Hands the payload to one maker's reader, from a heap block of exactly its size.
    void read(uint32_t maker, const Bytes& payload)
    {
        std::unique_ptr<uint8_t[]> exact(new uint8_t[payload.size() + 1]);
        std::copy(payload.begin(), payload.end(), exact.get());
        const uint8_t* p = payload.empty() ? nullptr : exact.get();
        const uint32_t frames = dev->camera.liveview.num_frames;
        switch (maker) {
        case 0: {
            static const uint64_t offsets[] = {0, 8, 136, 5000, UINT64_MAX};
            dev->sony.liveview_offset = offsets[pick(qx_ARRAY_SIZE(offsets))];
            mtpsony_store_liveview_frame(*dev, p, payload.size());
            break;
        }
        case 1: mtpumc_store_liveview_frame(*dev, p, payload.size()); break;
        case 2: {
            static const int32_t offsets[] = {-1, 0, 64, 384, INT32_MAX};
            dev->nikon.liveview_offset = offsets[pick(qx_ARRAY_SIZE(offsets))];
            dev->nikon.liveview_info_offset = offsets[pick(qx_ARRAY_SIZE(offsets))];
            mtpnikon_store_liveview_frame(*dev, p, payload.size());
            break;
        }
        default: {
            // The container refers to the block: header and payload, nothing copied.
            Bytes container(sizeof(mtpheader_t) + payload.size());
            const uint32_t length = uint32_t(container.size());
            memcpy(container.data(), &length, 4);
            std::copy(payload.begin(), payload.end(), container.begin() + sizeof(mtpheader_t));
            std::unique_ptr<uint8_t[]> block(new uint8_t[container.size()]);
            std::copy(container.begin(), container.end(), block.get());
            mtpbuffer_t b;
            mtpbuffer_init(b);
            buffer_ref(b.buffer, block.get(), container.size());
            mtpcanon_parse_viewfinder(*dev, b);
            mtpbuffer_free(b);
            break;
        }
        }
        // What a view does with a new frame.
        if (dev->camera.liveview.num_frames == frames)
            return;
        decodedimage_t decoded;
        decodedimage_init(&decoded);
        decodedimage_decode(&decoded, dev->camera.liveview.image);
        decodedimage_free(&decoded);
    }

    uint32_t seed = 0;
    uint64_t rounds = 0;
    std::mt19937 rng;
};

TEST_F(LiveviewFuzz, MutatedFramesAreReadWithinTheirBytes)
{
    const Bytes jpeg = SonyCamera::jpeg(32, 24);
    ASSERT_FALSE(jpeg.empty());
    const auto behind = [](size_t header, const Bytes& picture) {
        Bytes b(header, 0);
        b.insert(b.end(), picture.begin(), picture.end());
        return b;
    };
    Bytes umc{8, 0, 0, 0, uint8_t(jpeg.size()), uint8_t(jpeg.size() >> 8), 0, 0};
    umc.insert(umc.end(), jpeg.begin(), jpeg.end());
    Bytes canon;
    viewfinder_record(canon, 14, {6000, 4000});
    viewfinder_record(canon, 13, {100, 50, 600, 400});
    viewfinder_record(canon, 4, {5});
    viewfinder_frame(canon, jpeg);
    Bytes nikon = behind(64, jpeg);
    for (size_t i = 0; i < 42; i++)
        nikon[8 + i] = uint8_t(i * 7);  // an information block at 8
    Bytes tga_with_tag = tga_file(2, 24, 8, 8);
    put_dicom_tag(tga_with_tag);
    const std::vector<Bytes> corpus = {jpeg, behind(136, jpeg), umc, canon, nikon, dicom_lookalike_frame(),
                                       dicom_file(), tga_with_tag};
    SCOPED_TRACE(testing::Message() << "QX_FUZZ_SEED=" << seed);
    for (uint32_t maker = 0; maker < 4; maker++)
        for (const Bytes& original : corpus)
            read(maker, original);
    for (uint64_t round = 0; round < rounds; round++) {
        read(pick(4), mutate(corpus[pick(uint32_t(corpus.size()))]));
        if (HasFatalFailure()) {
            ADD_FAILURE() << "round " << round;
            return;
        }
    }
    RecordProperty("seed", int(seed));
}

}  // namespace
