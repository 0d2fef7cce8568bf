// Random-mutation runs over the four dataset parsers (DeviceInfo, DevicePropDesc, ObjectInfo,
// StorageInfo) and the bare value and PUOID readers: every input is something a camera could send.
// Each mutated payload is laid over exactly its own bytes on the heap (the container refers to them,
// nothing is copied into a larger block), so a read past the received bytes is caught by the address
// checker of the sanitizer build, where these runs are the fuzz run. QX_FUZZ_SEED and QX_FUZZ_ROUNDS
// override the seed and the number of rounds for longer runs by hand.
#include "support/mtp_samples.h"

#include "../core/support/fuzz_options.h"

#include "qx/core/memory.h"

#include <cstdlib>
#include <cstring>
#include <random>
#include <vector>

using namespace qxtest;

namespace {

class MtpDatasetFuzz : public MtpTest {
protected:
    void SetUp() override
    {
        MtpTest::SetUp();
        LogLines::remove();
        // Rejections are the expected outcome here; their log lines would only slow the run.
        log_enable(LOGLEVEL_Error, LOGCATEGORY_Camera, false);
        seed = fuzz_seed();
        rounds = fuzz_rounds(20000);
        rng.seed(seed);
    }
    void TearDown() override
    {
        log_enable(LOGLEVEL_Error, LOGCATEGORY_Camera, true);
        MtpTest::TearDown();
    }

    uint32_t seed = 0;
    uint64_t rounds = 0;
    std::mt19937 rng;
};

void mutate(std::mt19937& rng, std::vector<uint8_t>& bytes)
{
    static const uint32_t interesting[] = {0, 1, 2, 0xFF, 0x100, 0x7FFF, 0xFFFF, 0x10000, 0x7FFFFFFF,
                                           0x80000000, 0x20000001, 0xFFFFFFFE, 0xFFFFFFFF};
    const uint32_t steps = 1 + rng() % 4;
    for (uint32_t s = 0; s < steps; s++) {
        const uint32_t n = uint32_t(bytes.size());
        switch (rng() % 7) {
        case 0:  // flip a bit
            if (n)
                bytes[rng() % n] ^= uint8_t(1u << (rng() % 8));
            break;
        case 1:  // a random byte (string counts, form flags, data types)
            if (n)
                bytes[rng() % n] = uint8_t(rng());
            break;
        case 2:  // an interesting 32-bit value anywhere: array counts and sizes
        case 3:
            if (n >= 4) {
                const uint32_t v = interesting[rng() % (sizeof(interesting) / sizeof(interesting[0]))];
                memcpy(&bytes[rng() % (n - 3)], &v, 4);
            }
            break;
        case 4:  // cut the end off
            if (n)
                bytes.resize(rng() % n);
            break;
        case 5:  // grow by random bytes
            for (uint32_t i = 0, extra = 1 + rng() % 32; i < extra; i++)
                bytes.push_back(uint8_t(rng()));
            break;
        default:  // a data type code where a descriptor keeps it
            if (n >= 4) {
                static const uint16_t types[] = {0, 1, 4, 6, 8, 9, 0xA, 0x4002, 0x4004, 0x4008, 0x400A, 0x4FFF, 0xFFFF};
                const uint16_t t = types[rng() % (sizeof(types) / sizeof(types[0]))];
                memcpy(&bytes[2], &t, 2);
            }
            break;
        }
    }
}

// Runs every parser over the payload; the results are folded into a sink so nothing is skipped.
uint64_t parse_everything(const mtpbuffer_t& b)
{
    uint64_t sink = 0;
    uint64_t pos = 0;
    mtpdeviceinfo_t device;
    mtpdeviceinfo_init(device);
    sink += mtpdeviceinfo_read(device, b, pos) + array_size(device.supported_operations) + pos;
    mtpdeviceinfo_free(device);

    // The descriptor's record stands for the code the payload names, so the parse goes past the check.
    const uint8_t* p = mtpbuffer_ptr(b);
    const uint64_t n = mtpbuffer_num_bytes(b);
    mtppropertyinfo_t property;
    mtppropertyinfo_init(property);
    mtppropertyinfo_set_code(property, MTPPROTOCOL_Canon, n >= 2 ? uint16_t(p[0] | (p[1] << 8)) : 0x5001);
    pos = 0;
    sink += mtppropertyinfo_read(property, b, pos) + pos;
    if (property.is_valid) {
        qx::String text;
        mtppropertyinfo_print(property, text, 2);
        sink += text.length + mtpvalue_num_bytes(property.dataset.values);
        pos = n > 4 ? 4 : 0;
        sink += mtppropertyinfo_read_value(property, b, pos);
    }
    mtppropertyinfo_free(property);

    mtpobjectinfo_t object;
    mtpobjectinfo_init(object);
    pos = 0;
    sink += mtpobjectinfo_read(object, MTPPROTOCOL_Nikon, 1, b, pos) + object.filename.length;
    sink += mtpobjectinfo_read_puoid(object, b, pos);
    mtpobjectinfo_free(object);

    mtpstorageinfo_t storage;
    mtpstorageinfo_init(storage);
    pos = 0;
    sink += mtpstorageinfo_read(storage, b, pos) + storage.volume_label.length;
    mtpstorageinfo_free(storage);

    // Each value type over the same bytes, as a GetDevicePropValue answer.
    static const uint16_t types[] = {MTPDATATYPE_INT8, MTPDATATYPE_UINT64, MTPDATATYPE_AINT16,
                                     MTPDATATYPE_AUINT64, MTPDATATYPE_STR, MTPDATATYPE_ASTR};
    for (uint16_t type : types) {
        qx::MtpValue v(type);
        pos = 0;
        sink += mtpbuffer_read_value(b, pos, v) + mtpvalue_num_bytes(v);
    }
    return sink;
}

}  // namespace

TEST_F(MtpDatasetFuzz, ArbitraryBytesNeverReadOutsideThePayload)
{
    const std::vector<std::vector<uint8_t>> corpus = {
        sample_device_info_bytes(), sample_object_info_bytes(), sample_storage_info_bytes(),
        desc_int16_range(),         desc_uint16_enum(),         desc_str(),
        desc_uint32_no_form(),
    };
    uint64_t sink = 0;
    for (uint64_t round = 0; round < rounds; round++) {
        std::vector<uint8_t> payload;
        if (round % 16 == 15) {  // now and then plain noise
            payload.resize(rng() % 300);
            for (uint8_t& byte : payload)
                byte = uint8_t(rng());
        } else {
            payload = corpus[rng() % corpus.size()];
            mutate(rng, payload);
        }
        // Header and payload in one heap block of exactly their size, which the container refers to.
        std::vector<uint8_t> exact(sizeof(mtpheader_t) + payload.size());
        const uint32_t length = uint32_t(exact.size()) + (round % 3 == 0 ? 1000 : 0);  // sometimes a lying header
        memcpy(exact.data(), &length, 4);
        if (!payload.empty())
            memcpy(exact.data() + sizeof(mtpheader_t), payload.data(), payload.size());
        mtpbuffer_t b;
        mtpbuffer_init(b);
        buffer_ref(b.buffer, exact.data(), exact.size());
        sink += parse_everything(b);
        mtpbuffer_free(b);
    }
    EXPECT_GT(sink, 0u);
    RecordProperty("seed", int(seed));
}
