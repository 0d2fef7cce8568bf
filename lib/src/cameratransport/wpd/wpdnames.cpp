// The keys and GUIDs of the portable-device backend and their names for the log. The name tables are
// generated from tools/wpdnames.txt; a GUID or key outside them is logged as "unknown". Compared in
// table order, first match wins.
#include "qx/cameratransport/wpdvalues.h"

#include "wpdnames_tables.h"

namespace qx {

namespace {

// Defines the GUIDs and property keys by which the backend addresses device values, and turns them
// back into names by a linear search. A key is a set GUID plus a number, so the keys of one set
// share the GUID constant defined here and differ only in the number. As constexpr values these
// GUIDs are ready before any dynamic initialization that might copy them.
constexpr wpdguid_t MTP_EXT = {0x4D545058, 0x1A2E, 0x4106, {0xA3, 0x57, 0x77, 0x1E, 0x08, 0x19, 0xFC, 0x56}};
// Shares its first field with MTP_EXT and differs in the rest, so GUIDs must be compared whole.
constexpr wpdguid_t MTP_EXT_EVENT = {0x4D545058, 0xEF88, 0x4E4D, {0x95, 0xC3, 0x4F, 0x32, 0x7F, 0x72, 0x8A, 0x96}};
constexpr wpdguid_t COMMON_COMMANDS = {0xF0422A9C, 0x5DC8, 0x4440, {0xB5, 0xBD, 0x5D, 0xF2, 0x88, 0x35, 0x65, 0x8A}};
constexpr wpdguid_t EVENT_SET = {0x15AB1953, 0xF817, 0x4FEF, {0xA9, 0x21, 0x56, 0x76, 0xE8, 0x38, 0xF6, 0xE0}};
constexpr wpdguid_t OBJECT_SET = {0xEF6B490D, 0x5CD8, 0x437A, {0xAF, 0xFC, 0xDA, 0x8B, 0x60, 0xEE, 0x4A, 0x3C}};
constexpr wpdguid_t FUNCTIONAL_OBJECT_SET = {0x8F052D93, 0xABCA, 0x4FC5,
                                             {0xA5, 0xAC, 0xB0, 0x1D, 0xF4, 0xDB, 0xE5, 0x98}};
constexpr wpdguid_t DEVICE_SET = {0x26D4979A, 0xE643, 0x4626, {0x9E, 0x2B, 0x73, 0x6D, 0xC0, 0xC9, 0x2F, 0xDC}};
constexpr wpdguid_t CLIENT_SET = {0x204D9F0C, 0x2292, 0x4080, {0x9F, 0x42, 0x40, 0x66, 0x4E, 0x70, 0xF8, 0x59}};
constexpr wpdguid_t STILL_IMAGE_CAPTURE = {0x613CA327, 0xAB93, 0x4900,
                                           {0xB4, 0xFA, 0x89, 0x5B, 0xB5, 0x87, 0x4B, 0x79}};

// The code fills the upper 16 bits of the first field and the rest is fixed, so different codes
// give different GUIDs: 0xC101 becomes 0xC1010000. The cast comes before the shift because a
// uint16_t is promoted to int, where large codes would overflow.
constexpr wpdguid_t vendor_event(uint16_t code)
{
    return wpdguid_t{uint32_t(code) << 16, 0x5738, 0x4FF2, {0x84, 0x45, 0xBE, 0x31, 0x26, 0x69, 0x10, 0x59}};
}

}  // namespace

// Constants at namespace scope are local to their C++ file by default; a new one needs an extern
// declaration in the header to be usable elsewhere.
const wpdguid_t WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS = MTP_EXT;
const wpdguid_t WPD_FUNCTIONAL_CATEGORY_STILL_IMAGE_CAPTURE = STILL_IMAGE_CAPTURE;

const wpdkey_t WPD_PROPERTY_COMMON_COMMAND_CATEGORY = {COMMON_COMMANDS, 1001};
const wpdkey_t WPD_PROPERTY_COMMON_COMMAND_ID = {COMMON_COMMANDS, 1002};
const wpdkey_t WPD_PROPERTY_COMMON_HRESULT = {COMMON_COMMANDS, 1003};
// The number 1001 also appears under COMMON_COMMANDS: a number identifies a key only together with
// its set.
const wpdkey_t WPD_PROPERTY_MTP_EXT_OPERATION_CODE = {MTP_EXT, 1001};
const wpdkey_t WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS = {MTP_EXT, 1002};
const wpdkey_t WPD_PROPERTY_MTP_EXT_RESPONSE_CODE = {MTP_EXT, 1003};
const wpdkey_t WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS = {MTP_EXT, 1004};
const wpdkey_t WPD_PROPERTY_MTP_EXT_VENDOR_OPERATION_CODES = {MTP_EXT, 1005};
const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT = {MTP_EXT, 1006};
const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE = {MTP_EXT, 1007};
const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ = {MTP_EXT, 1008};
const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ = {MTP_EXT, 1009};
const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_WRITE = {MTP_EXT, 1010};
const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN = {MTP_EXT, 1011};
const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_DATA = {MTP_EXT, 1012};
// Belongs to the event set, where 1011 does not collide with the bytes-written key above.
const wpdkey_t WPD_PROPERTY_MTP_EXT_EVENT_PARAMS = {MTP_EXT_EVENT, 1011};
const wpdkey_t WPD_EVENT_PARAMETER_EVENT_ID = {EVENT_SET, 3};
const wpdkey_t WPD_OBJECT_ID = {OBJECT_SET, 2};
const wpdkey_t WPD_OBJECT_CONTENT_TYPE = {OBJECT_SET, 7};
const wpdkey_t WPD_FUNCTIONAL_OBJECT_CATEGORY = {FUNCTIONAL_OBJECT_SET, 2};
const wpdkey_t WPD_DEVICE_TYPE = {DEVICE_SET, 15};
// The client keys are the ones wpddriver_open fills in before a device is opened. Their numbers
// have a gap, from 5 to 8, so they can't be derived by counting on.
const wpdkey_t WPD_CLIENT_NAME = {CLIENT_SET, 2};
const wpdkey_t WPD_CLIENT_MAJOR_VERSION = {CLIENT_SET, 3};
const wpdkey_t WPD_CLIENT_MINOR_VERSION = {CLIENT_SET, 4};
const wpdkey_t WPD_CLIENT_REVISION = {CLIENT_SET, 5};
const wpdkey_t WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE = {CLIENT_SET, 8};

wpdguid_t wpd_vendor_event_guid(uint16_t code)
{
    return vendor_event(code);
}

// The result is a table entry or a literal, so the caller must not free it.
const char* wpd_guid_name(const wpdguid_t& guid)
{
    for (uint64_t i = 0; i < WPD_NUM_GUID_NAMES; ++i)
        if (WPD_GUID_NAMES[i].guid == guid)
            return WPD_GUID_NAMES[i].name;
    return "unknown";
}

const char* wpd_key_name(const wpdkey_t& key)
{
    for (uint64_t i = 0; i < WPD_NUM_KEY_NAMES; ++i)
        if (WPD_KEY_NAMES[i].key == key)
            return WPD_KEY_NAMES[i].name;
    return "unknown";
}

// Counts the table entries that wpd_guid_name searches; the "unknown" fallback is not among them.
uint64_t wpd_num_guid_names()
{
    return WPD_NUM_GUID_NAMES;
}

uint64_t wpd_num_key_names()
{
    return WPD_NUM_KEY_NAMES;
}

}  // namespace qx
