// Camera property bindings: what the slot operations publish and mark, and which camera properties the
// standard binding connects to which PTP properties.
#include "support/device_fixture.h"

#include "qx/mtp/mtpgeneric.h"

#include <vector>

using namespace qxtest;

namespace {

class Binding : public DeviceTest {
protected:
    // The aperture binding over a slot holding the given range, with nothing marked yet.
    mtpcameraproperty_t& aperture(const std::vector<const char*>& texts)
    {
        // Setting the range marks changes itself, so the marks are cleared after it and not
        // before.
        set_range(texts);
        dev->changed = dev->changed_values = dev->changed_ranges = 0;
        return binding(CAMERAPROPERTYTYPE_Aperture);
    }
    // Goes through the real range operation and not into the slot directly. Without raw values it
    // passes an empty array next to the texts.
    void set_range(const std::vector<const char*>& texts, std::vector<int32_t> raw = {})
    {
        stringarray_t range;
        stringarray_init(range);
        for (const char* t : texts)
            stringarray_append(range, text(t));
        array_t<int32_t> values;
        array_init(values);
        for (int32_t v : raw)
            array_push(values, v);
        // Both local arrays are freed right after the call, while the tests go on to read the
        // slot's range and the binding's raw values. What the operation keeps must not depend on
        // them.
        mtpcameraproperty_set_range(binding(CAMERAPROPERTYTYPE_Aperture), *dev, range, values);
        stringarray_free(range);
        array_free(values);
    }
    // The stamps are compared as differences of their counters, so a test sees how often a value
    // was published and not merely that it changed.
    uint64_t value_stamp() { return slot(CAMERAPROPERTYTYPE_Aperture).value_version.counter; }
    uint64_t range_stamp() { return slot(CAMERAPROPERTYTYPE_Aperture).range_version.counter; }
};

// The changed_values and changed_ranges masks hold one bit per property type, at the position of
// its enum value.
constexpr uint32_t APERTURE = 1u << CAMERAPROPERTYTYPE_Aperture;

TEST_F(Binding, SlotOperations)
{
    // An operation, then what it must leave: its result, the value, index and writeable flag, how far
    // each stamp moved, and the marks.
    struct Case {
        const char* name;
        std::vector<const char*> start;  // range before; its entry 1 is the value, writeable
        int op;                          // 0 same range, 1 other range, 2 same index, 3 flip writeable,
                                         // 4 index outside, 5 clear, 6 set text on read-only slot
        bool result;
        const char* value;
        int32_t index;
        bool writeable;
        uint64_t value_moves, range_moves;
        uint32_t values_marked, ranges_marked;
    };
    // Repeating what is already there publishes nothing. A new range drops value, index and
    // writeable flag and marks both masks, yet only the range stamp moves. A refused index leaves
    // even the writeable flag alone, although false was passed. Text on a read-only slot fails but
    // still renews the value stamp and marks the value, so the unchanged "4" is published again.
    const Case cases[] = {
        {"same range", {"2.8", "4"}, 0, true, "4", 1, true, 0, 0, 0, 0},
        {"other range", {"2.8", "4"}, 1, true, "", -1, false, 0, 1, APERTURE, APERTURE},
        {"same index twice", {"2.8", "4"}, 2, true, "4", 1, true, 0, 0, 0, 0},
        {"writeable flipped", {"2.8", "4"}, 3, true, "4", 1, false, 1, 0, APERTURE, 0},
        {"index outside", {"2.8", "4"}, 4, false, "4", 1, true, 0, 0, 0, 0},
        {"clear", {"2.8", "4"}, 5, true, "", -1, true, 1, 0, APERTURE, 0},
        {"text on a read-only slot", {"2.8", "4"}, 6, false, "4", 1, false, 1, 0, APERTURE, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        mtpcameraproperty_t& b = aperture(c.start);
        // Only the last operation needs a read-only slot. The others start writeable, so that a
        // lost flag shows.
        const bool writeable = c.op != 6;
        ASSERT_TRUE(mtpcameraproperty_set_value_index(b, *dev, 1, writeable));
        // Choosing the starting entry has marked the value and moved its stamp, so marks are
        // cleared and stamps noted only now.
        dev->changed = dev->changed_values = dev->changed_ranges = 0;
        const uint64_t v0 = value_stamp(), r0 = range_stamp();
        bool result = true;
        switch (c.op) {
        case 0: set_range(c.start); break;
        case 1: set_range({"2.8", "4", "5.6"}); break;
        case 2: result = mtpcameraproperty_set_value_index(b, *dev, 1, true); break;
        case 3: result = mtpcameraproperty_set_value_index(b, *dev, 1, false); break;
        case 4: result = mtpcameraproperty_set_value_index(b, *dev, 2, false); break;
        case 5: mtpcameraproperty_clear_value(b, *dev, true); break;
        case 6:
            // Without an apply hook the call would fail anyway, as it does for any binding without
            // hooks. With one in place, the failure is due to the slot being read-only.
            b.apply_index = mtpgeneric_apply_property;
            result = mtpcameraproperty_set_value(b, *dev, T("2.8"));
            break;
        }
        const cameraproperty_t& s = slot(CAMERAPROPERTYTYPE_Aperture);
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(str(s.value), c.value);
        EXPECT_EQ(s.index, c.index);
        EXPECT_EQ(s.is_writeable, c.writeable);
        EXPECT_EQ(value_stamp() - v0, c.value_moves);
        EXPECT_EQ(range_stamp() - r0, c.range_moves);
        EXPECT_EQ(dev->changed_values, c.values_marked);
        EXPECT_EQ(dev->changed_ranges, c.ranges_marked);
        // The summary flags in changed must agree with the two masks: each is set exactly when its
        // mask is not empty.
        EXPECT_EQ((dev->changed & CAMERAUPDATEFLAG_PropertyValue) != 0, c.values_marked != 0);
        EXPECT_EQ((dev->changed & CAMERAUPDATEFLAG_PropertyRange) != 0, c.ranges_marked != 0);
    }
}

TEST_F(Binding, RangeKeepsItsRawValuesUntilItChanges)
{
    set_range({"a", "b"}, {7, 9});
    set_range({"a", "b"}, {1, 2});  // same texts: raw values stay
    const mtpcameraproperty_t& b = binding(CAMERAPROPERTYTYPE_Aperture);
    ASSERT_EQ(array_size(b.raw_values), 2u);
    EXPECT_EQ(*array_get(b.raw_values, 0), 7);
    // Different texts replace the raw values along with the range, so index and raw value keep
    // belonging together.
    set_range({"a"}, {3});
    ASSERT_EQ(array_size(b.raw_values), 1u);
    EXPECT_EQ(*array_get(b.raw_values, 0), 3);

    // An empty range: no index can be set, and clearing keeps both empty.
    mtpcameraproperty_t& empty = aperture({});
    EXPECT_FALSE(mtpcameraproperty_set_value_index(empty, *dev, 0, true));
    mtpcameraproperty_clear_value(empty, *dev, false);
    EXPECT_TRUE(string_is_empty(&slot(CAMERAPROPERTYTYPE_Aperture).value));
}

TEST_F(Binding, ResetMarksNothingAndInvalidateRenewsTheStamps)
{
    mtpcameraproperty_t& b = aperture({"2.8", "4"});
    ASSERT_TRUE(mtpcameraproperty_set_value_index(b, *dev, 0, true));
    dev->changed = dev->changed_values = 0;
    // A copy, since the invalidation changes the stamp in place. The text must stay "2.8": only
    // the stamp is renewed, so readers that compare stamps take the value as new.
    const qx::Version before = slot(CAMERAPROPERTYTYPE_Aperture).value_version;
    mtpcameraproperty_invalidate(b);
    EXPECT_NE(slot(CAMERAPROPERTYTYPE_Aperture).value_version, before);
    EXPECT_EQ(str(slot(CAMERAPROPERTYTYPE_Aperture).value), "2.8");
    mtpcameraproperty_reset(b);
    // Covers the invalidation and the reset together, as the marks were cleared before both. The
    // reset empties range and index without announcing it.
    EXPECT_EQ(dev->changed, 0u);
    EXPECT_TRUE(stringarray_is_empty(slot(CAMERAPROPERTYTYPE_Aperture).range));
    EXPECT_EQ(slot(CAMERAPROPERTYTYPE_Aperture).index, -1);
    // Without hooks nothing can be refreshed, set or stepped.
    EXPECT_FALSE(mtpcameraproperty_refresh(b, *dev));
    EXPECT_FALSE(mtpcameraproperty_set_value(b, *dev, T("2.8")));
    EXPECT_FALSE(mtpcameraproperty_increment(b, *dev, 1));
}

TEST_F(Binding, StandardBindingFollowsTheListedProperties)
{
    // ImageSize alone gives no Quality binding; the protocol-only types are never bound here.
    camera->add_enum_property(0x5007, MTPDATATYPE_UINT16, {280}, 280);
    camera->add_string_property(0x5003, {"6000x4000"}, "6000x4000");
    camera->add_enum_property(0x5013, MTPDATATYPE_UINT16, {1}, 1);
    ASSERT_TRUE(identify());
    struct Case {
        CameraPropertyType type;
        uint16_t code, code2;
        bool hooks;
    } cases[] = {
        {CAMERAPROPERTYTYPE_Aperture, 0x5007, 0x5000, true},
        {CAMERAPROPERTYTYPE_ShutterSpeed, 0x5000, 0x5000, false},
        {CAMERAPROPERTYTYPE_Quality, 0x5000, 0x5000, false},
        {CAMERAPROPERTYTYPE_DriveMode, 0x5013, 0x5000, true},
        {CAMERAPROPERTYTYPE_Storage, 0x5000, 0x5000, true},
        {CAMERAPROPERTYTYPE_ColourTemperature, 0x5000, 0x5000, false},
        {CAMERAPROPERTYTYPE_MirrorLockup, 0x5000, 0x5000, false},
        {CAMERAPROPERTYTYPE_PixelShiftMode, 0x5000, 0x5000, false},
        {CAMERAPROPERTYTYPE_ControlMode, 0x5000, 0x5000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(int(c.type));
        const mtpcameraproperty_t& b = binding(c.type);
        EXPECT_EQ(b.base, &slot(c.type));
        EXPECT_EQ(b.code, c.code);
        EXPECT_EQ(b.code2, c.code2);
        EXPECT_EQ(b.refresh != nullptr, c.hooks);
        EXPECT_EQ(b.compute_str != nullptr, c.hooks && c.type != CAMERAPROPERTYTYPE_Storage);
    }
}

TEST_F(Binding, QualityFromImageSizeAndCompression)
{
    // The largest size stands in the middle, so it has to be found by its dimensions and not by
    // its position.
    camera->add_string_property(0x5003, {"3000x2000", "6000x4000", "1500x1000"}, "6000x4000");
    camera->add_enum_property(0x5004, MTPDATATYPE_UINT8, {1, 2}, 2);
    ASSERT_TRUE(identify());
    mtpcameraproperty_t& b = binding(CAMERAPROPERTYTYPE_Quality);
    ASSERT_EQ(b.code, 0x5004);
    ASSERT_EQ(b.code2, 0x5003);
    ASSERT_TRUE(mtpcameraproperty_refresh(b, *dev));
    const cameraproperty_t& s = slot(CAMERAPROPERTYTYPE_Quality);
    // Compressions without "JPEG" in their text pair with the largest size only.
    ASSERT_EQ(stringarray_size(s.range), 2u);
    EXPECT_EQ(str(stringarray_get(s.range, 0)), "C1");
    EXPECT_EQ(str(stringarray_get(s.range, 1)), "C2");
    // A raw value packs two list indices, 16 bits apart. "C2" is compression 1 and 6000x4000 is
    // size 1, both counted from 0, so both halves are 1.
    EXPECT_EQ(*array_get(b.raw_values, 1), (1 << 16) | 1);
    EXPECT_EQ(str(s.value), "C2");

    // Choosing an entry writes both properties.
    dev->camera.status = CAMERASTATUS_Ready;
    ASSERT_TRUE(mtpcameraproperty_set_value(b, *dev, T("C1")));
    // 0x1016 is SetDevicePropValue: one write for the compression and one for the image size, even
    // though the size is the same as before.
    EXPECT_EQ(camera->count(0x1016), 2);
    ASSERT_TRUE(mtpcameraproperty_refresh(b, *dev));
    EXPECT_EQ(str(s.value), "C1");
}

}  // namespace

namespace {

// A scripted wall clock for the camera-clock alignment: every read moves it on by one millisecond.
struct ScriptedClock {
    // The time the next read will return, in microseconds. Each read advances it, so a loop that
    // waits for a certain time comes to an end without real waiting.
    static inline int64_t next_us = 0;
    static inline int reads = 0;
    static void now(datetime_t& t)
    {
        datetime_set_timestamp(t, next_us, TIMEUNIT_Microseconds);
        next_us += 1000;
        ++reads;
    }
};

TEST(CameraClock, NextSecondWaitsForTheSendWindowOfTheRightSecond)
{
    // 2026-01-01 00:00:00 UTC; the whole seconds are counted from there.
    constexpr int64_t base_us = 1767225600LL * 1000000;
    struct Case {
        const char* what;
        int64_t start_ms;     // into the first second
        int64_t offset_ms;
        int64_t result_s;     // whole seconds after the first second's start
        int64_t returned_ms;  // the clock when the alignment returned, from the first second's start
    };
    // The alignment returns about 960 ms into a second and names the second that follows. From 990
    // it waits until 1960 and names 2. The offset moves the named second, not the moment of
    // return: at 970 with 250 added the time is 1220, so the result is 2, though the call returns
    // at once. With -1000, 960 becomes -40 and the result is 0.
    const Case cases[] = {
        {"990 ms into a second: waits for the next and then until 960 ms into it", 990, 0, 2, 1960},
        {"early in a second: waits until 960 ms", 100, 0, 1, 960},
        {"already in the window: returns at once", 970, 0, 1, 970},
        {"just past the window's end: the next second", 981, 0, 2, 1960},
        {"offset one second back", 100, -1000, 0, 960},
        {"offset forward in milliseconds", 970, 250, 2, 970},
    };
    mtpclock_set_test_now(&ScriptedClock::now);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScriptedClock::next_us = base_us + c.start_ms * 1000;
        ScriptedClock::reads = 0;
        datetime_t result;
        datetime_init(result);
        mtpclock_next_second(result, c.offset_ms, TIMEUNIT_Milliseconds);
        // The clock has already been moved on after the last read, so one step of 1000
        // microseconds is taken off to get the time that read returned.
        const int64_t returned_us = ScriptedClock::next_us - 1000 - base_us;
        EXPECT_EQ(returned_us / 1000, c.returned_ms);
        EXPECT_EQ((datetime_timestamp(result, TIMEUNIT_Microseconds) - base_us) / 1000000, c.result_s);
        // At one millisecond per read the longest wait here, from 990 to 1960, takes just under a
        // thousand reads.
        EXPECT_LE(ScriptedClock::reads, 2000) << "bounded by about a second of reads";
        datetime_free(result);
    }
    // The hook outlives the test unless it is removed, and later tests would then read the
    // scripted time. The loop uses only EXPECT checks, so a failed row does not skip this line.
    mtpclock_set_test_now(nullptr);
}

}  // namespace
