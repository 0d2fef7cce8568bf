/*
 * Checks the name tables of the enumerations and the three functions that go with each: text to
 * value, value to text, and validity. A macro wraps these functions into records that work on
 * plain integers, so one loop can apply the same rules to all the enumerations. That loop takes
 * its expectations from the tables themselves, so the tests after it pin chosen names, numbers and
 * range limits by hand. The fixture holds the core context throughout, because values without a
 * name are answered with the empty string that belongs to it.
 */
#include "qx/core/enums.h"

#include "qx/core/context.h"

#include <gtest/gtest.h>

#include <cctype>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Wraps the characters without copying them, so s must outlive the result. The callers keep their
// std::string in a variable for this reason.
string_t text(const char* s)
{
    return string_t{s, nullptr, strlen(s), 0, 0, 0, 0, STRINGSTORAGE_ConstReference};
}

std::string str(const string_t* s)
{
    // Goes by the stored length and does not look for a terminator.
    return std::string(s->cstr, size_t(s->length));
}

// The three functions of one enumeration, reached through its underlying integer.
struct EnumInfo {
    // The type's own spelling, by which the named cases below find their record.
    const char* name;
    const enumname_t* rows;
    uint32_t num_rows;
    // Plain function pointers are enough, since the lambdas that fill them capture nothing.
    uint32_t (*from_string)(const string_t*);
    bool (*is_valid)(uint32_t);
    const string_t* (*to_string)(uint32_t);
};

// The lambdas convert between the enumeration and uint32_t, which gives types with nothing in
// common one signature. The trailing comma lets repeated expansions form an initialiser list.
#define QX_ENUM_INFO(E)                                                        \
    EnumInfo{#E,                                                               \
             E##_names,                                                        \
             E##_num_names,                                                    \
             [](const string_t* s) { return uint32_t(E##_from_string(s)); },   \
             [](uint32_t v) { return E##_is_valid(E(v)); },                    \
             [](uint32_t v) { return E##_to_string(E(v)); }},

const std::vector<EnumInfo>& all_enums()
{
    // Built on the first call and kept until the program ends, so pointers to its elements stay
    // valid between calls.
    static const std::vector<EnumInfo> infos = {qx_FOR_EACH_ENUM(QX_ENUM_INFO)};
    return infos;
}

// The shared empty string lives in the core context.
class Enum : public ::testing::Test {
protected:
    void SetUp() override { context_acquire(); }
    void TearDown() override { context_release(); }
};

}  // namespace

TEST_F(Enum, EveryEnumerationRoundTripsItsNamesInAnyCase)
{
    // A fixed number, so an enumeration added to or lost from the list is noticed; the loop alone
    // would simply cover fewer.
    ASSERT_EQ(all_enums().size(), 49u);
    for (const EnumInfo& e : all_enums()) {
        SCOPED_TRACE(e.name);
        string_t junk = text("no such name");
        // The invalid value differs between enumerations, so it is learned from a name that none
        // of them has.
        const uint32_t invalid = e.from_string(&junk);
        for (uint32_t i = 0; i < e.num_rows; ++i) {
            const enumname_t& row = e.rows[i];
            if (i > 0) {
                // Strictly rising values also rule out duplicates. With two rows of one value,
                // to_string could return only one of them and the pointer check below would not
                // hold for the other.
                EXPECT_LT(e.rows[i - 1].value, row.value) << "rows in value order";
            }
            EXPECT_TRUE(e.is_valid(row.value));
            const string_t* name = e.to_string(row.value);
            EXPECT_EQ(name, &row.name) << "to_string refers to the table's constant";
            EXPECT_EQ(e.from_string(name), row.value);

            std::string upper = str(name), lower = str(name);
            for (char& c : upper)
                c = char(toupper((unsigned char)c));
            for (char& c : lower)
                c = char(tolower((unsigned char)c));
            string_t u = text(upper.c_str()), l = text(lower.c_str());
            EXPECT_EQ(e.from_string(&u), row.value) << upper;
            EXPECT_EQ(e.from_string(&l), row.value) << lower;

            // No trimming and no partial match (the Unknown rows are also what a failed match gives).
            const std::string padded = " " + str(name);
            const std::string trailing = str(name) + " ";
            const std::string shortened = str(name).substr(0, size_t(name->length) - 1);
            for (const std::string& bad : {padded, trailing, shortened}) {
                string_t b = text(bad.c_str());
                if (row.value != invalid) {
                    EXPECT_NE(e.from_string(&b), row.value) << "'" << bad << "'";
                }
            }
        }

        // An unknown name gives the invalid value; apart from the two enumerations whose invalid value
        // is their Unknown row, that value is not valid and has the shared empty name.
        EXPECT_EQ(e.from_string(nullptr), invalid);
        const bool unknown_row = !strcmp(e.name, "PowerSource") || !strcmp(e.name, "ImageFormat");
        EXPECT_EQ(e.is_valid(invalid), unknown_row);
        if (unknown_row)
            EXPECT_EQ(str(e.to_string(invalid)), "Unknown");
        else
            EXPECT_EQ(e.to_string(invalid), string_empty());
    }
}

TEST_F(Enum, NamedCases)
{
    // Covers the matching rules by example: case is ignored, but "Local Disk" needs exactly one
    // space, so "LocalDisk" and "Local  Disk" both fail. Several rows give plain numbers, which
    // pin the values themselves, such as 14 for an unknown LogCategory or 0 for an unknown
    // CameraUpdateFlag.
    struct Case {
        const char* enumeration;
        const char* name;
        uint32_t value;
    } cases[] = {
        {"CameraStatus", "busy", CAMERASTATUS_Busy},
        {"CameraStatus", "bUsY", CAMERASTATUS_Busy},
        {"CameraStatus", " Busy", CAMERASTATUS_Invalid},
        {"CameraStatus", "", CAMERASTATUS_Invalid},
        {"AppField", "configkey", APPFIELD_ConfigKey},
        {"AppField", "Shutdown", 3003},  // a message name, not a field: the invalid value 3003
        {"AppMsg", "Shutdown", APPMSG_Shutdown},
        {"PhotoLocation", "local disk", PHOTOLOCATION_LocalDisk},
        {"PhotoLocation", "LocalDisk", PHOTOLOCATION_Invalid},
        {"PhotoLocation", "Local  Disk", PHOTOLOCATION_Invalid},
        {"PhotoBackupStatus", "IN PROGRESS", PHOTOBACKUPSTATUS_InProgress},
        {"PowerSource", "mains", POWERSOURCE_Unknown},
        {"ImageFormat", "gif", IMAGEFORMAT_Unknown},
        {"LogLevel", "warning", 0x20},
        {"LogCategory", "db", LOGCATEGORY_DB},
        {"LogCategory", "Nope", 14},
        {"MtpDataType", "str", 0xFFFF},
        {"MtpDataType", "astr", 0x4FFF},
        {"MtpDataType", "float", 0},
        {"MtpPropertyForm", "x", 255},
        {"GridMsg", "shoot", GRIDMSG_Shoot},
        {"CameraField", "CAMERAKEY", CAMERAFIELD_CameraKey},
        {"ImageField", "texturEID8", IMAGEFIELD_TextureID8},
        {"TestField", "VAR11", TESTFIELD_var11},
        {"DbTable", "Camera_Group_Memberships", DBTABLE_camera_group_memberships},
        {"CameraUpdateFlag", "Power", CAMERAUPDATEFLAG_Power},
        {"CameraUpdateFlag", "Nothing", 0},
    };
    for (const Case& c : cases) {
        const EnumInfo* info = nullptr;
        for (const EnumInfo& e : all_enums())
            if (!strcmp(e.name, c.enumeration))
                info = &e;
        // A misspelt enumeration name in the table leaves the pointer null, and the test stops
        // here instead of reading through it.
        ASSERT_NE(info, nullptr) << c.enumeration;
        string_t s = text(c.name);
        EXPECT_EQ(info->from_string(&s), c.value) << c.enumeration << " '" << c.name << "'";
    }
}

TEST_F(Enum, ValidityAndNames)
{
    EXPECT_FALSE(AppField_is_valid(AppField(3002)));
    EXPECT_FALSE(AppField_is_valid(APPFIELD_Invalid));
    // 3003 is what a failed AppField lookup gives; turned back into text it yields the shared
    // empty string, not a name.
    EXPECT_EQ(AppField_to_string(AppField(3003)), string_empty());
    EXPECT_FALSE(AppMsg_is_valid(AppMsg(3001)));  // the message ids are sparse
    EXPECT_FALSE(ImageFormat_is_valid(ImageFormat(5)));
    EXPECT_FALSE(TransportKind_is_valid(TransportKind(2)));
    EXPECT_TRUE(TransportKind_is_valid(TRANSPORTKIND_Test));
    EXPECT_FALSE(GridMsg_is_valid(GridMsg(2034)));
    EXPECT_FALSE(GridField_is_valid(GridField(2022)));
    // Fixes where the names end: 10 still has one and 11 does not.
    EXPECT_EQ(str(DbTable_to_string(DbTable(10))), "photos");
    EXPECT_EQ(DbTable_to_string(DbTable(11)), string_empty());
    // The text has a space that the enumerator lacks, so names cannot be derived from the
    // identifiers.
    EXPECT_EQ(str(PhotoLocation_to_string(PHOTOLOCATION_LocalDisk)), "Local Disk");
    EXPECT_EQ(str(LogCategory_to_string(LOGCATEGORY_File)), "File");
    EXPECT_EQ(str(GridMsg_to_string(GRIDMSG_ImportPhotos)), "ImportPhotos");
    EXPECT_EQ(str(MtpDataType_to_string(MTPDATATYPE_AUINT128)), "AUINT128");
    // 0 is also the result of a failed MtpDataType lookup, and it has no name of its own.
    EXPECT_EQ(MtpDataType_to_string(MtpDataType(0)), string_empty());
}

TEST_F(Enum, BitSetsAcceptSingleBitsOnly)
{
    // 0x28 combines 0x20 and 0x08. A combination has no single name, so it is refused and gives
    // the empty string.
    EXPECT_FALSE(LogLevel_is_valid(LogLevel(0x28)));
    EXPECT_EQ(LogLevel_to_string(LogLevel(0x28)), string_empty());
    EXPECT_FALSE(LogLevel_is_valid(LogLevel(0)));
    // A single bit, but not one of the levels: having one bit set is not sufficient.
    EXPECT_FALSE(LogLevel_is_valid(LogLevel(0x80)));
    for (uint32_t i = 0; i < CameraUpdateFlag_num_names; ++i) {
        const uint32_t a = CameraUpdateFlag_names[i].value;
        EXPECT_EQ(__builtin_popcount(a), 1);
        // Starting at i + 1 takes each pair once, so four rows would give six pairs. Joining two
        // different single bits leaves two bits set, which must not count as a valid flag.
        for (uint32_t j = i + 1; j < CameraUpdateFlag_num_names; ++j)
            EXPECT_FALSE(CameraUpdateFlag_is_valid(CameraUpdateFlag(a | CameraUpdateFlag_names[j].value)));
    }
    // Bit 24 on its own, which no row of the table holds, so it is refused like 0x80 above.
    EXPECT_FALSE(CameraUpdateFlag_is_valid(CameraUpdateFlag(0x1000000)));
}
