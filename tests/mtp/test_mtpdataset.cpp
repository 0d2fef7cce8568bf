// PTP datasets: round trips of the four datasets, truncated and lying inputs, the property record's
// change and write bookkeeping, the once-per-dataset DeviceInfo log and the format classifications.
#include "support/mtp_samples.h"

#include "qx/mtp/mtpnames.h"

#include <string>
#include <vector>

using namespace qxtest;

namespace {

// Deriving from the plain record lets a test pass the object straight to the mtpdeviceinfo
// functions, while the destructor frees it even when an ASSERT leaves the test early. Each live
// object also counts once in mtpdeviceinfo_cache_refcount, which DeviceInfoIsLoggedOncePerDataset
// relies on.
struct DeviceInfo : mtpdeviceinfo_t {
    DeviceInfo() { mtpdeviceinfo_init(*this); }
    ~DeviceInfo() { mtpdeviceinfo_free(*this); }
};
struct ObjectInfo : mtpobjectinfo_t {
    ObjectInfo() { mtpobjectinfo_init(*this); }
    ~ObjectInfo() { mtpobjectinfo_free(*this); }
};
struct StorageInfo : mtpstorageinfo_t {
    StorageInfo() { mtpstorageinfo_init(*this); }
    ~StorageInfo() { mtpstorageinfo_free(*this); }
};
// The code has to be set before a descriptor is read, because the reader compares it with the code
// in the bytes and fails on a mismatch. The protocol matters for codes whose meaning depends on
// the vendor.
struct PropertyInfo : mtppropertyinfo_t {
    explicit PropertyInfo(uint16_t code, uint8_t protocol = MTPPROTOCOL_Standard)
    {
        mtppropertyinfo_init(*this);
        mtppropertyinfo_set_code(*this, protocol, code);
    }
    ~PropertyInfo() { mtppropertyinfo_free(*this); }
};

class MtpDatasetTest : public MtpTest {};

// Lets the tests compare values of different data types as text. A value that was never read gives
// an empty string, and a list prints a comma and a space after each element, the last one
// included.
std::string print(const mtpvalue_t& v)
{
    qx::String s;
    mtpvalue_print(v, s);
    return str(s);
}

// Parses from offset 0 and drops the end position. The buffer dies on return while callers go on
// inspecting info, so the record must not depend on the buffer's memory.
bool read_property(mtppropertyinfo_t& info, const std::vector<uint8_t>& payload)
{
    MtpBuffer b;
    b.set_payload(payload);
    uint64_t pos = 0;
    return mtppropertyinfo_read(info, b, pos);
}

TEST_F(MtpDatasetTest, DeviceInfoRoundTrip)
{
    DeviceInfo sent;
    sample_device_info(sent);
    MtpBuffer b;
    mtpbuffer_reset(b);
    ASSERT_TRUE(mtpdeviceinfo_write(sent, b));

    DeviceInfo got;
    uint64_t pos = 0;
    ASSERT_TRUE(mtpdeviceinfo_read(got, b, pos));
    // The reader must consume the dataset to its last byte; a field skipped or read with the wrong
    // width would leave the position elsewhere.
    EXPECT_EQ(pos, mtpbuffer_num_bytes(b));
    EXPECT_EQ(got.standard_version, 100);
    EXPECT_EQ(got.extension_id, 11u);
    EXPECT_EQ(got.mtp_version, 200);
    EXPECT_EQ(str(got.extensions), str(sent.extensions));
    EXPECT_TRUE(array_eq(got.supported_operations, sent.supported_operations));
    EXPECT_TRUE(array_eq(got.supported_events, sent.supported_events));
    EXPECT_TRUE(array_eq(got.supported_properties, sent.supported_properties));
    EXPECT_TRUE(array_eq(got.capture_formats, sent.capture_formats));
    EXPECT_TRUE(array_eq(got.playback_formats, sent.playback_formats));
    EXPECT_EQ(str(got.manufacturer), "Example Imaging Inc.");
    EXPECT_EQ(str(got.model), "Example Body 5");
    EXPECT_EQ(str(got.device_version), "1.1.0");
    // Compared with a literal and not with sent, because reading strips the padding and leading
    // zeros that the sample serial carries.
    EXPECT_EQ(str(got.serial_number), "123");
    // The record keeps the dataset as received, and serial_begin and serial_end are byte offsets
    // into it. The serial number is the last field, so its end is also the end of the dataset.
    EXPECT_EQ(buffer_num_bytes(got.raw_dataset), mtpbuffer_num_bytes(b));
    EXPECT_LT(got.serial_begin, got.serial_end);
    EXPECT_EQ(got.serial_end, mtpbuffer_num_bytes(b));
    EXPECT_TRUE(mtpdeviceinfo_has_operation(got, 0x9116));
    EXPECT_FALSE(mtpdeviceinfo_has_operation(got, 0x9117));
    EXPECT_TRUE(mtpdeviceinfo_has_event(got, 0xC181));
    EXPECT_TRUE(mtpdeviceinfo_has_property(got, 0x5007));

    // Object property lists follow the capture formats by position.
    array_t<uint16_t> props;
    array_init(props);
    set_codes(props, {0xDC01, 0xDC02});
    array_t<uint16_t> none;
    array_init(none);
    // The first list pushed belongs to the first capture format, 0x3801. 0xB108 comes later in the
    // formats, so it has no list yet and the lookup must answer false instead of indexing past the
    // end.
    array_push(got.object_properties, props);
    EXPECT_TRUE(mtpdeviceinfo_has_object_property(got, 0x3801, 0xDC02));
    EXPECT_FALSE(mtpdeviceinfo_has_object_property(got, 0x3801, 0xDC03));
    EXPECT_FALSE(mtpdeviceinfo_has_object_property(got, 0xB108, 0xDC02));  // no list at that position
    array_push(got.object_properties, none);
    EXPECT_FALSE(mtpdeviceinfo_has_object_property(got, 0xB108, 0xDC02));
    // A format that is not among the capture formats has no position to look up, so the answer is
    // false whatever the lists hold.
    EXPECT_FALSE(mtpdeviceinfo_has_object_property(got, 0x3000, 0xDC02));

    // Reading again empties what the earlier read and the device added.
    pos = 0;
    ASSERT_TRUE(mtpdeviceinfo_read(got, b, pos));
    EXPECT_EQ(array_size(got.object_properties), 0u);
    // If the second read appended instead of replacing, the seven operations would have become
    // fourteen.
    EXPECT_EQ(array_size(got.supported_operations), 7u);
}

TEST_F(MtpDatasetTest, SerialNumbersAreCleaned)
{
    // Outer spaces go first, then leading zeros, and a serial with nothing left becomes "0". The
    // order shows in "00 7": no leading space exists when spaces are stripped, so the one
    // uncovered by removing the zeros stays and the result is " 7". Zeros inside or at the end are
    // part of the number, as in "12300".
    const struct {
        const char* sent;
        const char* read;
    } cases[] = {
        {"  000123 ", "123"}, {"0000", "0"}, {"", "0"}, {" A0B ", "A0B"}, {"00 7", " 7"}, {"12300", "12300"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sent);
        MtpBuffer b;
        b.set_payload(sample_device_info_bytes(c.sent));
        DeviceInfo got;
        uint64_t pos = 0;
        ASSERT_TRUE(mtpdeviceinfo_read(got, b, pos));
        EXPECT_EQ(str(got.serial_number), c.read);
    }
}

TEST_F(MtpDatasetTest, ObjectInfoAndStorageInfoRoundTrip)
{
    MtpBuffer b;
    b.set_payload(sample_object_info_bytes());
    ObjectInfo got;
    uint64_t pos = 0;
    // Protocol and handle are arguments because the dataset does not contain them; the reader
    // stores them in the record, which is why 42 is expected back below.
    ASSERT_TRUE(mtpobjectinfo_read(got, MTPPROTOCOL_Canon, 42, b, pos));
    EXPECT_EQ(pos + 3, mtpbuffer_num_bytes(b));  // the empty Keywords string is not read
    ObjectInfo sent;
    sample_object_info(sent);
    EXPECT_EQ(got.protocol, MTPPROTOCOL_Canon);
    EXPECT_EQ(got.handle, 42u);
    EXPECT_EQ(got.storage_id, sent.storage_id);
    EXPECT_EQ(got.format, sent.format);
    EXPECT_EQ(got.num_bytes, sent.num_bytes);
    EXPECT_EQ(got.thumb_format, sent.thumb_format);
    EXPECT_EQ(got.thumb_num_bytes, sent.thumb_num_bytes);
    EXPECT_EQ(got.thumb_width, sent.thumb_width);
    EXPECT_EQ(got.thumb_height, sent.thumb_height);
    EXPECT_EQ(got.width, sent.width);
    EXPECT_EQ(got.height, sent.height);
    EXPECT_EQ(got.depth, sent.depth);
    EXPECT_EQ(got.parent_object, sent.parent_object);
    EXPECT_EQ(got.seq_num, sent.seq_num);
    EXPECT_EQ(str(got.filename), "IMG_0001.JPG");
    EXPECT_TRUE(datetime_eq(got.date_created, sent.date_created));
    EXPECT_TRUE(datetime_eq(got.date_modified, sent.date_modified));

    ObjectInfo copy;
    mtpobjectinfo_copy(copy, got);
    // Changing the source after the copy shows that the copy owns its filename. With shared
    // storage, the copy would read "changed" as well.
    string_set_cstr(&got.filename, "changed");
    EXPECT_EQ(str(copy.filename), "IMG_0001.JPG");
    EXPECT_EQ(copy.handle, 42u);

    b.set_payload(sample_storage_info_bytes());
    StorageInfo storage, expected;
    sample_storage_info(expected);
    // The same position variable served the object read and still points near that dataset's end,
    // so it must go back to 0 before the new payload is parsed.
    pos = 0;
    ASSERT_TRUE(mtpstorageinfo_read(storage, b, pos));
    EXPECT_EQ(pos, mtpbuffer_num_bytes(b));
    EXPECT_EQ(storage.storage_type, expected.storage_type);
    EXPECT_EQ(storage.filesystem_type, expected.filesystem_type);
    EXPECT_EQ(storage.max_capacity, expected.max_capacity);
    EXPECT_EQ(storage.free_space, expected.free_space);
    EXPECT_EQ(storage.free_space_images, expected.free_space_images);
    EXPECT_EQ(str(storage.description), "SD1");
    EXPECT_EQ(str(storage.volume_label), "EOS_DIGITAL");
}

TEST_F(MtpDatasetTest, ObjectInfoDatesAndPersistentId)
{
    // Empty dates leave zero dates and the object readable.
    ObjectInfo sent;
    sample_object_info(sent);
    datetime_init(sent.date_created);
    datetime_init(sent.date_modified);
    MtpBuffer b;
    mtpbuffer_reset(b);
    mtpobjectinfo_write(sent, b);
    ObjectInfo got;
    // A date is put in beforehand so that the zero expected below can come only from the read; a
    // reader that skipped empty dates would leave the current time standing.
    datetime_now(got.date_created);
    uint64_t pos = 0;
    ASSERT_TRUE(mtpobjectinfo_read(got, MTPPROTOCOL_Standard, 1, b, pos));
    EXPECT_EQ(got.date_created.timestamp, 0);
    EXPECT_EQ(got.date_modified.year, 0);

    // Cut after the filename: no dates at all still parses.
    std::vector<uint8_t> bytes = sample_object_info_bytes();
    // The fixed fields take 52 bytes, followed by one count byte and 13 two-byte units: the 12
    // characters of IMG_0001.JPG and the terminator. That makes 79 bytes, and the cut falls
    // exactly behind the filename.
    bytes.resize(52 + 1 + 2 * 13);
    b.set_payload(bytes);
    pos = 0;
    EXPECT_TRUE(mtpobjectinfo_read(got, MTPPROTOCOL_Standard, 1, b, pos));
    EXPECT_EQ(got.date_created.timestamp, 0);

    // A short PUOID is logged (its text is in the container readers' table).
    b.set_payload({1, 2, 3});
    pos = 0;
    EXPECT_FALSE(mtpobjectinfo_read_puoid(got, b, pos));
    EXPECT_EQ(log.last(), "failed to extract PUOID for objectinfo");
}

// Every dataset cut at every length fails with the field it stopped at, and a lying count or code
// fails cleanly without touching more than the received bytes.
TEST_F(MtpDatasetTest, TruncatedAndLyingInputsFailCleanly)
{
    struct Parser {
        const char* name;
        std::vector<uint8_t> bytes;
        // Each parser builds a fresh record per call. This matters most for the property record,
        // which remembers its last descriptor and would answer a repeated one without parsing or
        // logging it.
        std::function<bool(const mtpbuffer_t&)> parse;
        uint64_t min_ok;  // the shortest prefix that parses
        const char* log_prefix;
    };
    const std::vector<uint8_t> device = sample_device_info_bytes();
    const std::vector<uint8_t> object = sample_object_info_bytes();
    const Parser parsers[] = {
        {"DeviceInfo", device,
         [](const mtpbuffer_t& b) {
             DeviceInfo info;
             uint64_t pos = 0;
             return mtpdeviceinfo_read(info, b, pos);
         },
         device.size(), "failed to extract PTP DeviceInfo: "},
        {"ObjectInfo", object,
         [](const mtpbuffer_t& b) {
             ObjectInfo info;
             uint64_t pos = 0;
             return mtpobjectinfo_read(info, MTPPROTOCOL_Standard, 1, b, pos);
         },
         52 + 1 + 2 * 13, "failed to extract PTP objectinfo: "},
        {"StorageInfo", sample_storage_info_bytes(),
         [](const mtpbuffer_t& b) {
             StorageInfo info;
             uint64_t pos = 0;
             return mtpstorageinfo_read(info, b, pos);
         },
         sample_storage_info_bytes().size(), "failed to extract PTP storageinfo: "},
        {"DevicePropDesc", desc_uint16_enum(),
         [](const mtpbuffer_t& b) {
             PropertyInfo info(0x5005);
             uint64_t pos = 0;
             return mtppropertyinfo_read(info, b, pos);
         },
         9, "failed to extract PTP propertyinfo: "},  // ends after its current value: form None
    };
    for (const Parser& p : parsers) {
        // The upper bound is included, so the last round parses the complete dataset and proves
        // that the failures before it come from the cut alone.
        for (uint64_t n = 0; n <= p.bytes.size(); ++n) {
            SCOPED_TRACE(std::string(p.name) + " cut at " + std::to_string(n));
            log.clear();
            MtpBuffer b;
            b.set_payload(std::vector<uint8_t>(p.bytes.begin(), p.bytes.begin() + n));
            const bool ok = p.parse(b);
            // Enumeration cut inside its list: what arrived is kept, the parse still fails.
            const bool expect_ok = n >= p.min_ok && !(std::string(p.name) == "DevicePropDesc" && n > 9 && n < 18);
            // For DevicePropDesc, 9 bytes hold the code, data type, getset, default and current
            // value, which is already a valid descriptor. Lengths 10 to 17 end behind the form
            // flag, inside the count or inside the three values, and must fail. At 18 bytes the
            // enumeration is complete and parsing succeeds again.
            EXPECT_EQ(ok, expect_ok);
            if (!ok) {
                // Exactly one line per failure: the field that ran short is reported once and not
                // again by the callers above it.
                EXPECT_EQ(log.count(p.log_prefix), 1);
            }
        }
    }

    struct Lie {
        const char* name;
        std::vector<uint8_t> bytes;
        const char* log;
    };
    // Only the count of supported_operations is altered. The fields before it stay valid, so the
    // parser gets as far as the array and has to reject the count itself.
    std::vector<uint8_t> huge_array = device;
    huge_array[2 + 4 + 2 + 1 + 2 * 40 + 2] = 0xFF;  // supported_operations count: 0xFFFF0007 ...
    huge_array[2 + 4 + 2 + 1 + 2 * 40 + 2 + 1] = 0xFF;
    std::vector<uint8_t> long_string = device;
    // Offset 8 lies behind the two-byte version, the four-byte extension id and the two-byte MTP
    // version. 255 units would need 510 bytes, more than the payload has left.
    long_string[2 + 4 + 2] = 0xFF;  // extensions claim 255 units
    const Lie lies[] = {
        {"array count beyond the payload", huge_array, "failed to extract PTP DeviceInfo: supported_operations"},
        {"string count beyond the payload", long_string, nullptr},
    };
    for (const Lie& l : lies) {
        SCOPED_TRACE(l.name);
        log.clear();
        MtpBuffer b;
        b.set_payload(l.bytes);
        DeviceInfo info;
        uint64_t pos = 0;
        EXPECT_FALSE(mtpdeviceinfo_read(info, b, pos));
        EXPECT_EQ(log.count("failed to extract PTP DeviceInfo: "), 1);
        // A null text means that the failing field is left open and just the common prefix is
        // checked.
        if (l.log) {
            EXPECT_EQ(log.last(), l.log);
        }
        // The capacity is checked as well as the result, because a parser could fail correctly and
        // still have reserved memory for the claimed count first. The limit ties the allocation to
        // what was received.
        EXPECT_LE(buffer_max_bytes(info.supported_operations.buffer), device.size() * 2);
    }
}

TEST_F(MtpDatasetTest, PropertyDescriptors)
{
    // The expected fields are checked for failing cases too, since a failed parse keeps what it
    // read before the error. The date-time form, for example, fails at its data set but leaves the
    // current value 1 and form flag 3 in the record.
    struct Case {
        const char* name;
        uint16_t property;
        std::vector<uint8_t> bytes;
        bool ok;
        uint16_t datatype;
        const char* current;
        uint8_t formflag;
        const char* values;
        const char* log;
    };
    // Code 0x5011, data type 0xFFFF for a string, getset 1, then a default of two units, "A" and
    // its terminator. The bytes end there, so the current value stays empty and the descriptor
    // still counts as valid.
    std::vector<uint8_t> str_default_only = {0x11, 0x50, 0xFF, 0xFF, 1, 2, 'A', 0, 0, 0};
    std::vector<uint8_t> no_form = desc_uint32_no_form();
    // A range is expanded into its single values: -1000 in steps of 333 gives -667, -334 and so on
    // up to 998. In the 128-bit case the 16 bytes of the default value are present, so it is the
    // type that is refused and not the length. The name in the log text falls back to the
    // hexadecimal code when the property has none, as for d9ff.
    const Case cases[] = {
        {"INT16 range", 0x5010, desc_int16_range(), true, MTPDATATYPE_INT16, "300", MTPPROPERTYFORM_Range,
         "-1000, -667, -334, -1, 332, 665, 998, ", nullptr},
        {"UINT16 enumeration", 0x5005, desc_uint16_enum(), true, MTPDATATYPE_UINT16, "4",
         MTPPROPERTYFORM_Enumeration, "2, 4, 32774, ", nullptr},
        {"STR with form None", 0x5011, desc_str(), true, MTPDATATYPE_STR, "20240131T235959", MTPPROPERTYFORM_None,
         "", nullptr},
        {"STR ending after its default", 0x5011, str_default_only, true, MTPDATATYPE_STR, "",
         MTPPROPERTYFORM_None, "", nullptr},
        {"ending after the current value", 0x5001, no_form, true, MTPDATATYPE_UINT32, "50", MTPPROPERTYFORM_None,
         "", nullptr},
        {"code mismatch", 0x5005, {0x07, 0x50, 0x04, 0, 0, 1, 0, 1, 0}, false, MTPDATATYPE_UINT16, "",
         MTPPROPERTYFORM_None, "", "PTP propertyinfo code mismatch"},
        {"128-bit type", 0x5001, {0x01, 0x50, 0x0A, 0, 0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16},
         false, MTPDATATYPE_UINT128, "", MTPPROPERTYFORM_None, "",
         "failed to extract PTP propertyinfo: default_value (BatteryLevel)"},
        {"undefined type", 0x5001, {0x01, 0x50, 0x00, 0, 0, 1}, false, 0, "", MTPPROPERTYFORM_None, "",
         "failed to extract PTP propertyinfo: default_value (BatteryLevel)"},
        {"date-time form", 0x5001, {0x01, 0x50, 0x02, 0, 0, 1, 1, 3}, false, MTPDATATYPE_UINT8, "1", 3, "",
         "failed to extract PTP propertyinfo: dataset (BatteryLevel)"},
        {"no getset", 0x5001, {0x01, 0x50, 0x02, 0}, false, MTPDATATYPE_UINT8, "", MTPPROPERTYFORM_None, "",
         "failed to extract PTP propertyinfo: getset (BatteryLevel)"},
        {"unnamed vendor code", 0xD9FF, {0xFF, 0xD9}, false, 0, "", MTPPROPERTYFORM_None, "",
         "failed to extract PTP propertyinfo: datatype (d9ff)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        log.clear();
        PropertyInfo info(c.property);
        // Taken after the constructor, because setting up the record may already have moved the
        // counters; only the difference is checked.
        const uint64_t versions = info.desc_version.counter + info.value_version.counter;
        EXPECT_EQ(read_property(info, c.bytes), c.ok);
        EXPECT_EQ(info.is_valid, c.ok ? 1 : 0);
        // After a failure the flag is set, so the record still asks for a descriptor.
        EXPECT_EQ(info.needs_desc, c.ok ? 0 : 1);
        EXPECT_EQ(info.datatype, c.datatype);
        EXPECT_EQ(print(info.current_value), c.current);
        EXPECT_EQ(info.formflag, c.formflag);
        EXPECT_EQ(print(info.dataset.values), c.values);
        // A successful first read adds two to the sum of both counters. A failed one adds nothing,
        // even where a current value was already stored, so whoever compares versions does not see
        // a half-read descriptor as a change.
        EXPECT_EQ(info.desc_version.counter + info.value_version.counter, versions + (c.ok ? 2 : 0));
        if (c.log) {
            EXPECT_EQ(log.last(), c.log);
        }
        if (c.ok) {
            // Round trip: the record writes the descriptor it read.
            MtpBuffer w;
            // The values are compared and not the bytes, because a descriptor that ended early
            // need not be written back at the same length.
            mtpbuffer_reset(w);
            ASSERT_TRUE(mtppropertyinfo_write(info, w));
            PropertyInfo again(c.property);
            EXPECT_TRUE(read_property(again, w.payload()));
            EXPECT_TRUE(mtpvalue_equal(again.current_value, info.current_value));
            EXPECT_TRUE(mtpvalue_equal(again.default_value, info.default_value));
            EXPECT_TRUE(mtpvalue_equal(again.dataset.values, info.dataset.values));
        }
    }
}

TEST_F(MtpDatasetTest, UnchangedDescriptorsAreNotParsedAgain)
{
    PropertyInfo info(0x5005);
    ASSERT_TRUE(read_property(info, desc_uint16_enum()));
    const uint64_t desc = info.desc_version.counter, value = info.value_version.counter;
    // Set by hand to show that a skipped parse still counts as an answer: the repeated descriptor
    // clears the flag and raises num_reads to 2, while both version counters stand still.
    info.needs_desc = 1;
    EXPECT_TRUE(read_property(info, desc_uint16_enum()));
    EXPECT_EQ(info.desc_version.counter, desc);
    EXPECT_EQ(info.value_version.counter, value);
    EXPECT_EQ(info.num_reads, 2u);
    EXPECT_EQ(info.needs_desc, 0);

    // A failed descriptor fails again, without a second log line.
    PropertyInfo bad(0x5005);
    const std::vector<uint8_t> mismatch = {0x07, 0x50, 0x04, 0, 0, 1, 0, 1, 0};
    log.clear();
    // The first result is remembered along with the bytes. Reporting success for the repeated
    // descriptor would make an invalid record look usable.
    EXPECT_FALSE(read_property(bad, mismatch));
    EXPECT_FALSE(read_property(bad, mismatch));
    EXPECT_EQ(log.count("PTP propertyinfo code mismatch"), 1);

    // A new value read from GetDevicePropValue forces the next descriptor to be parsed in full.
    MtpBuffer b;
    b.set_payload({0x02, 0x00});
    uint64_t pos = 0;
    ASSERT_TRUE(mtppropertyinfo_read_value(info, b, pos));
    EXPECT_EQ(print(info.current_value), "2");
    EXPECT_EQ(info.value_version.counter, value + 1);
    // The stored descriptor still says 4 while the value is now 2. If it were kept, the identical
    // descriptor read next would be taken as unchanged and the record would stay at 2.
    EXPECT_TRUE(buffer_is_empty(info.raw_desc));
    ASSERT_TRUE(read_property(info, desc_uint16_enum()));
    EXPECT_EQ(print(info.current_value), "4");
    EXPECT_EQ(info.desc_version.counter, desc + 1);

    // The same value again moves nothing; a short answer keeps the value there was.
    pos = 0;
    b.set_payload({0x04, 0x00});
    // Taken after the full parse above, which brought the current value back to 4, the same value
    // the two bytes hold.
    const uint64_t before = info.value_version.counter;
    ASSERT_TRUE(mtppropertyinfo_read_value(info, b, pos));
    EXPECT_EQ(info.value_version.counter, before);
    pos = 0;
    // One byte is half of a UINT16, so the read fails and must not store a value built from the
    // part that came.
    b.set_payload({0x07});
    EXPECT_FALSE(mtppropertyinfo_read_value(info, b, pos));
    EXPECT_EQ(print(info.current_value), "4");

    mtppropertyinfo_invalidate(info);
    EXPECT_EQ(info.needs_desc, 1);
    EXPECT_EQ(info.needs_value, 1);
}

TEST_F(MtpDatasetTest, WrittenValuesAreConfirmed)
{
    PropertyInfo info(0x5005);
    ASSERT_TRUE(read_property(info, desc_uint16_enum()));  // current value 4
    // With no write pending there is nothing to confirm, and the answer is Done right away.
    EXPECT_EQ(mtppropertyinfo_check_write(info), MTPWRITECHECK_Done);

    qx::MtpValue wanted(MTPDATATYPE_UINT16);
    mtpvalue_set_u64(wanted, 2);
    mtppropertyinfo_set_wanted(info, wanted);
    // Cleared so that the check below can tell that mtppropertyinfo_check_write itself sets it:
    // while a write is waiting, each decision needs a newly read value.
    info.needs_value = 0;
    EXPECT_EQ(mtppropertyinfo_check_write(info), MTPWRITECHECK_Waiting);
    EXPECT_EQ(info.needs_value, 1);
    // Stands in for the read that would bring the new value from the camera. Current and wanted
    // value are now both 2, which ends the pending write.
    mtpvalue_set_u64(info.current_value, 2);
    EXPECT_EQ(mtppropertyinfo_check_write(info), MTPWRITECHECK_Done);
    EXPECT_EQ(info.write_pending, 0);

    // A value the camera never takes: waiting until the window runs out, then failed once. The
    // window is shortened here; its length is the setting's business, not this test's.
    mtpvalue_set_u64(wanted, 6);
    mtppropertyinfo_set_wanted(info, wanted);
    EXPECT_EQ(mtppropertyinfo_check_write(info), MTPWRITECHECK_Waiting);
    // The timer is restarted after the write was registered and seen waiting. One microsecond is
    // surely over after the sleep of one millisecond, so the result does not hang on timing.
    stopwatch_start(info.write_timer, 1, TIMEUNIT_Microseconds);
    time_sleep(1, TIMEUNIT_Milliseconds);
    EXPECT_EQ(mtppropertyinfo_check_write(info), MTPWRITECHECK_Failed);
    // Reporting the failure also ends the write; otherwise each later check would report it again.
    EXPECT_EQ(mtppropertyinfo_check_write(info), MTPWRITECHECK_Done);
}

TEST_F(MtpDatasetTest, DeviceInfoIsLoggedOncePerDataset)
{
    log_enable(LOGLEVEL_Info, LOGCATEGORY_Camera, true);
    // Compared relative to this value, because other records alive in the process may hold
    // references too.
    const int32_t before = mtpdeviceinfo_cache_refcount();
    {
        DeviceInfo first, second, other;
        EXPECT_EQ(mtpdeviceinfo_cache_refcount(), before + 3);
        MtpBuffer b;
        uint64_t pos = 0;
        // The first two datasets differ in nothing but the serial number. The third also has
        // another functional mode, which makes it a different dataset for the log.
        b.set_payload(sample_device_info_bytes("1111"));
        ASSERT_TRUE(mtpdeviceinfo_read(first, b, pos));
        pos = 0;
        b.set_payload(sample_device_info_bytes("2222"));
        ASSERT_TRUE(mtpdeviceinfo_read(second, b, pos));
        DeviceInfo changed;
        sample_device_info(changed, "3333");
        changed.functional_mode = 1;
        mtpbuffer_reset(b);
        mtpdeviceinfo_write(changed, b);
        pos = 0;
        ASSERT_TRUE(mtpdeviceinfo_read(other, b, pos));

        log.clear();
        mtpdeviceinfo_log(first, MTPPROTOCOL_Canon);
        mtpdeviceinfo_log(second, MTPPROTOCOL_Canon);
        mtpdeviceinfo_log(other, MTPPROTOCOL_Canon);
        EXPECT_EQ(log.count("PTP device info: Example Body 5 (type 0)"), 1);
        // The second device gets one short line that points back to the full entry. Its text
        // continues with the serial number and not with the model, so the count of the full
        // heading above stays at 1.
        EXPECT_EQ(log.count("PTP device info: serial number 2222, see previous Example Body 5 (type 0)"), 1);
        EXPECT_EQ(log.count("PTP device info: Example Body 5 (type 1)"), 1);
        // Two full entries are expected, for the first device and for the one with the other mode.
        // A third would mean that the repeated dataset was written out again.
        EXPECT_EQ(log.count("Manufacturer:            Example Imaging Inc."), 2);
        EXPECT_EQ(log.count("\n  9116 - Canon_GetEvent"), 2);
    }
    // The inner block has ended and its four records are freed, so each reference taken must have
    // been given back.
    EXPECT_EQ(mtpdeviceinfo_cache_refcount(), before);
}

TEST_F(MtpDatasetTest, DeviceInfoOverridesAndDumps)
{
    DeviceInfo info;
    sample_device_info(info);
    // The sample lists seven operations, so there are now eight entries, two of them 0x1002.
    array_push(info.supported_operations, uint16_t(0x1002));  // listed twice
    log.clear();
    // 0x1001 is listed already, so declaring it supported logs the override but adds no second
    // entry.
    mtpdeviceinfo_override_operation(info, MTPPROTOCOL_Standard, 0x1001, true);
    EXPECT_EQ(array_size(info.supported_operations), 8u);
    EXPECT_EQ(log.last(), "overriding GetDeviceInfo to: supported");
    // An override to unsupported takes out a single entry. Eight become seven, and the other
    // 0x1002 keeps the operation reported as supported.
    mtpdeviceinfo_override_operation(info, MTPPROTOCOL_Standard, 0x1002, false);
    EXPECT_EQ(array_size(info.supported_operations), 7u);
    EXPECT_TRUE(mtpdeviceinfo_has_operation(info, 0x1002));
    EXPECT_EQ(log.last(), "overriding OpenSession to: unsupported");
    // The protocol picks the vendor's name for the log text, here Canon_Aperture for 0xD101.
    mtpdeviceinfo_override_property(info, MTPPROTOCOL_Canon, 0xD101, false);
    EXPECT_FALSE(mtpdeviceinfo_has_property(info, 0xD101));
    EXPECT_EQ(log.last(), "overriding Canon_Aperture to: unsupported");
    mtpdeviceinfo_override_property(info, MTPPROTOCOL_Canon, 0xD101, true);
    EXPECT_TRUE(mtpdeviceinfo_has_property(info, 0xD101));

    qx::String text;
    mtpdeviceinfo_print(info, MTPPROTOCOL_Canon, text, 2);
    const std::string dump = str(text);
    // The last argument of the print call is the indent: each line starts with a line break and
    // two spaces, and list entries stand two spaces deeper. The first 36 characters cover the
    // whole first line and the start of the second.
    EXPECT_EQ(dump.substr(0, 36), "\n  Standard Version:        100\n  PT");
    EXPECT_NE(dump.find("\n  Capture Formats:\n    3801 - EXIF_JPEG"), std::string::npos) << dump;
    // This record was filled directly and never read, so the serial still has the zeros and the
    // trailing space that reading would remove.
    EXPECT_NE(dump.find("\n  Serial Number:             000123 "), std::string::npos);

    PropertyInfo property(0x5005);
    ASSERT_TRUE(read_property(property, desc_uint16_enum()));
    // Starts from an empty string, because the comparison below covers the whole text.
    text = qx::String();
    mtppropertyinfo_print(property, text, 0);
    EXPECT_EQ(str(text), "\nProperty:  WhiteBalance\nData type: UINT16\nGet/Set:   1\nDefault:   2\nCurrent:   4"
                         "\nForm flag: Enumeration\nData set:  2, 4, 32774, ");

    ObjectInfo object;
    sample_object_info(object);
    // The print call takes no protocol argument for objects, so the record has to carry the one
    // its format is named by.
    object.protocol = MTPPROTOCOL_Standard;
    object.handle = 9;
    text = qx::String();
    mtpobjectinfo_print(object, text, 1);
    EXPECT_NE(str(text).find("\n Format:        EXIF_JPEG\n Protection:    0"), std::string::npos) << str(text);
    EXPECT_NE(str(text).find("\n Date created:  20240131 23:59:59.000"), std::string::npos) << str(text);
}

TEST_F(MtpDatasetTest, ObjectFormatClassification)
{
    // Vendor codes mean something only together with the protocol: 0xB101 is a raw image for Canon
    // and Sony but unknown for Nikon, and 0xB104 is a video for Canon alone of the two protocols
    // tried. A photo name does not depend on a known image format either, as JPX shows.
    struct Case {
        uint8_t protocol;
        uint16_t format;
        ImageFormat image;
        bool video;
        const char* photo_name;
    };
    const Case cases[] = {
        {MTPPROTOCOL_Standard, 0x3801, IMAGEFORMAT_JPEG, false, "JPG"},
        {MTPPROTOCOL_Standard, 0x3802, IMAGEFORMAT_TIFF, false, "TIFF"},
        {MTPPROTOCOL_Standard, 0x380B, IMAGEFORMAT_PNG, false, nullptr},
        {MTPPROTOCOL_Standard, 0x380F, IMAGEFORMAT_JPEG, false, "JP2"},
        {MTPPROTOCOL_Standard, 0x3810, IMAGEFORMAT_Unknown, false, "JPX"},
        {MTPPROTOCOL_Standard, 0x300D, IMAGEFORMAT_Unknown, true, nullptr},
        {MTPPROTOCOL_Nikon, 0xB982, IMAGEFORMAT_Unknown, true, nullptr},
        {MTPPROTOCOL_Canon, 0xB101, IMAGEFORMAT_Raw, false, "CRW"},
        {MTPPROTOCOL_SonyAlpha, 0xB101, IMAGEFORMAT_Raw, false, nullptr},
        {MTPPROTOCOL_Nikon, 0xB101, IMAGEFORMAT_Unknown, false, nullptr},
        {MTPPROTOCOL_Canon, 0xB108, IMAGEFORMAT_Raw, false, "CR3"},
        {MTPPROTOCOL_Canon, 0xB104, IMAGEFORMAT_Unknown, true, "MOV"},
        {MTPPROTOCOL_Nikon, 0xB104, IMAGEFORMAT_Unknown, false, nullptr},
        {MTPPROTOCOL_SonyAlpha, 0xB301, IMAGEFORMAT_Raw, false, nullptr},
    };
    for (const Case& c : cases) {
        // The trace prints the code as a decimal number, so a failure for 0xB101 appears as 45313.
        SCOPED_TRACE(c.format);
        EXPECT_EQ(mtpspec_image_format(c.protocol, c.format), c.image);
        EXPECT_EQ(mtpspec_is_video_format(c.protocol, c.format), c.video);
        // A null photo_name stands for formats without a short name of their own, for which the
        // general format name is expected.
        const std::string name = c.photo_name ? c.photo_name : str(mtpspec_format_name(c.protocol, c.format));
        EXPECT_EQ(str(mtpspec_photo_format_name(c.protocol, c.format)), name);
    }
}

}  // namespace
