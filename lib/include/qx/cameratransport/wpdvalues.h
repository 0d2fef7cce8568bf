// The portable-device backend's values: GUIDs, property keys, variants and key/value lists, the result
// codes of its calls, the conversions and log texts of its values, and the two name tables.
//
// Format: a variant is a type number (the portable-device variant types: 2 a 2-byte signed number, 19 a
// 4-byte unsigned one, 72 a GUID, 0x1011 a byte vector, 13 a collection ...) and the value of that
// type; a values list is an ordered list of (key, variant). Where they come from: the transport builds
// the command lists; everything else (command results, device properties, event attributes) comes from
// the device layer and so from the device: untrusted. Where they are checked: every getter checks the
// key's presence and the value's type and fails with a result code; the conversions accept any type.
#pragma once

#include "qx/core/base.h"

#include <cstdint>
#include <string>
#include <vector>

namespace qx {

// A call's result: 0 success; any other value is a failure code (a device layer's own, a device's, or
// one of the local codes below). The hung values of the backend are 0x802A0002 and 0x802A0006.
enum : int32_t {
    WPDRESULT_OK = 0,
    WPDRESULT_NotFound = int32_t(0x8EF00001),      // the list holds no value of that key
    WPDRESULT_TypeMismatch = int32_t(0x8EF00002),  // the value has another type
    WPDRESULT_OutOfMemory = int32_t(0x8EF00003),
    WPDRESULT_NoDevice = int32_t(0x8EF00004),      // no device layer, or a device that is not open
};

struct wpdguid_t {
    uint32_t data1;
    uint16_t data2;
    uint16_t data3;
    uint8_t data4[8];
};
bool operator==(const wpdguid_t& a, const wpdguid_t& b);
inline bool operator!=(const wpdguid_t& a, const wpdguid_t& b) { return !(a == b); }
// "{6ac27878-a6fa-4155-ba85-f98f491d4f33}" (braces optional, any letter case); false on anything else.
bool wpdguid_parse(const char* text, wpdguid_t& out);
bool wpdguid_is_null(const wpdguid_t& guid);
// The GUID of the MTP vendor event with this PTP event code (the code in the upper half of data1).
wpdguid_t wpd_vendor_event_guid(uint16_t code);

struct wpdkey_t {
    wpdguid_t fmtid;
    uint32_t pid;
};
bool operator==(const wpdkey_t& a, const wpdkey_t& b);

enum WpdVarType : uint16_t {
    WPDVT_Empty = 0,
    WPDVT_Null = 1,
    WPDVT_I2 = 2,
    WPDVT_I4 = 3,
    WPDVT_R4 = 4,
    WPDVT_R8 = 5,
    WPDVT_Date = 7,  // days since 1899-12-30, the fraction the time of day
    WPDVT_BStr = 8,
    WPDVT_Error = 10,  // a failure code, with its message text
    WPDVT_Bool = 11,
    WPDVT_Object = 13,  // here always a collection of variants
    WPDVT_I1 = 16,
    WPDVT_UI1 = 17,
    WPDVT_UI2 = 18,
    WPDVT_UI4 = 19,
    WPDVT_I8 = 20,
    WPDVT_UI8 = 21,
    WPDVT_Int = 22,
    WPDVT_UInt = 23,
    WPDVT_LPStr = 30,
    WPDVT_LPWStr = 31,
    WPDVT_Guid = 72,
    WPDVT_VectorI1 = 0x1010,
    WPDVT_VectorUI1 = 0x1011,
};

struct wpdvariant_t {
    uint16_t type = WPDVT_Empty;
    int64_t i = 0;   // signed integers, booleans, error codes, held in the type's width
    uint64_t u = 0;  // unsigned integers, held in the type's width
    double f = 0.0;  // float, double, date
    wpdguid_t guid{};
    std::string text;                 // strings (UTF-8); an error's message text
    std::vector<uint8_t> bytes;       // byte vectors
    std::vector<wpdvariant_t> items;  // a collection
};

// Builders; integers are cut to the type's width, so each type holds only values it can hold.
wpdvariant_t wpdvariant_signed(uint16_t type, int64_t value);
wpdvariant_t wpdvariant_unsigned(uint16_t type, uint64_t value);
wpdvariant_t wpdvariant_real(uint16_t type, double value);
wpdvariant_t wpdvariant_bool(bool value);
wpdvariant_t wpdvariant_string(const std::string& text);
wpdvariant_t wpdvariant_guid(const wpdguid_t& guid);
wpdvariant_t wpdvariant_bytes(const uint8_t* data, uint64_t count);
wpdvariant_t wpdvariant_error(int32_t code, const std::string& message);

// 1- and 2-byte signed values sign-extended, 1- and 2-byte unsigned ones zero-extended, 4- and 8-byte
// integers their low 32 bits, float and double truncated toward zero (then their low 32 bits; NaN 0),
// a boolean 0 or 1, every other type 0.
uint32_t wpd_propvariant_to_u32(const wpdvariant_t& value);
// The log text of one value ("<%d not handled>" for a type without a text).
std::string wpd_propvariant_format(const wpdvariant_t& value);

struct wpdvalue_t {
    wpdkey_t key;
    wpdvariant_t value;
};

struct wpdvalues_t {
    std::vector<wpdvalue_t> items;  // in the order set
};

void wpdvalues_clear(wpdvalues_t& values);
// Replaces the key's value or appends it; WPDRESULT_OutOfMemory when the list cannot grow.
int32_t wpdvalues_set(wpdvalues_t& values, const wpdkey_t& key, wpdvariant_t value);
int32_t wpdvalues_set_u32(wpdvalues_t& values, const wpdkey_t& key, uint32_t value);
int32_t wpdvalues_set_u64(wpdvalues_t& values, const wpdkey_t& key, uint64_t value);
int32_t wpdvalues_set_string(wpdvalues_t& values, const wpdkey_t& key, const std::string& value);
int32_t wpdvalues_set_guid(wpdvalues_t& values, const wpdkey_t& key, const wpdguid_t& value);
// The variant of a key, or null.
const wpdvariant_t* wpdvalues_find(const wpdvalues_t& values, const wpdkey_t& key);
// Getters: WPDRESULT_NotFound without the key, the stored code for an error value, WPDRESULT_TypeMismatch
// for a value of another type. The u32 getter takes the 4-byte unsigned types, the u64 getter any
// unsigned integer type, the string getter both string types, the bytes getter both byte vectors.
int32_t wpdvalues_get_u32(const wpdvalues_t& values, const wpdkey_t& key, uint32_t& out);
int32_t wpdvalues_get_u64(const wpdvalues_t& values, const wpdkey_t& key, uint64_t& out);
int32_t wpdvalues_get_string(const wpdvalues_t& values, const wpdkey_t& key, std::string& out);
// A result value: an error value's code (0 included) or a 4-byte integer.
int32_t wpdvalues_get_error(const wpdvalues_t& values, const wpdkey_t& key, int32_t& out);
int32_t wpdvalues_get_guid(const wpdvalues_t& values, const wpdkey_t& key, wpdguid_t& out);
int32_t wpdvalues_get_bytes(const wpdvalues_t& values, const wpdkey_t& key, const std::vector<uint8_t>*& out);
int32_t wpdvalues_get_collection(const wpdvalues_t& values, const wpdkey_t& key,
                                 const std::vector<wpdvariant_t>*& out);

// Appends every key and value, each on a line of its own indented by indent blanks; the parameter
// collections of the MTP extension are listed element by element, indented two more.
void wpd_values_dump(const wpdvalues_t& values, std::string& out, int indent);

// Name tables, for the log: "unknown" for anything not listed.
const char* wpd_guid_name(const wpdguid_t& guid);
const char* wpd_key_name(const wpdkey_t& key);
// The number of rows of each name table.
uint64_t wpd_num_guid_names();
uint64_t wpd_num_key_names();

// The message text for a result code: the device layer's text when one is installed and knows it,
// then the local codes' texts, else "unknown error".
std::string wpd_error_text(int32_t code);

// The result check every backend step goes through: false for 0; otherwise logs "%s: %x - %s" (the
// step's text, the code, its message text) at Error in category Camera and returns true.
bool com_check(int32_t result, const char* step);

// True for the backend's device-not-open and device-is-hung codes and the plain values 2, 31, 121,
// 1117, 1167 and 1460.
bool wpd_has_hung(int32_t error);

// --- The keys and GUIDs the backend uses -----------------------------------------------------------
extern const wpdguid_t WPD_CATEGORY_MTP_EXT_VENDOR_OPERATIONS;
extern const wpdguid_t WPD_FUNCTIONAL_CATEGORY_STILL_IMAGE_CAPTURE;

extern const wpdkey_t WPD_PROPERTY_COMMON_COMMAND_CATEGORY;
extern const wpdkey_t WPD_PROPERTY_COMMON_COMMAND_ID;
extern const wpdkey_t WPD_PROPERTY_COMMON_HRESULT;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_OPERATION_CODE;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_RESPONSE_CODE;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_VENDOR_OPERATION_CODES;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_CONTEXT;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_TOTAL_DATA_SIZE;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_READ;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_READ;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_TO_WRITE;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_NUM_BYTES_WRITTEN;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_TRANSFER_DATA;
extern const wpdkey_t WPD_PROPERTY_MTP_EXT_EVENT_PARAMS;
extern const wpdkey_t WPD_EVENT_PARAMETER_EVENT_ID;
extern const wpdkey_t WPD_OBJECT_ID;
extern const wpdkey_t WPD_OBJECT_CONTENT_TYPE;
extern const wpdkey_t WPD_FUNCTIONAL_OBJECT_CATEGORY;
extern const wpdkey_t WPD_DEVICE_TYPE;
extern const wpdkey_t WPD_CLIENT_NAME;
extern const wpdkey_t WPD_CLIENT_MAJOR_VERSION;
extern const wpdkey_t WPD_CLIENT_MINOR_VERSION;
extern const wpdkey_t WPD_CLIENT_REVISION;
extern const wpdkey_t WPD_CLIENT_SECURITY_QUALITY_OF_SERVICE;

// The commands of the MTP extension (the property ids of their keys in the extension's category).
enum : uint32_t {
    WPDCOMMAND_ExecuteWithoutData = 12,
    WPDCOMMAND_ExecuteWithDataToRead = 13,
    WPDCOMMAND_ExecuteWithDataToWrite = 14,
    WPDCOMMAND_ReadData = 15,
    WPDCOMMAND_WriteData = 16,
    WPDCOMMAND_EndDataTransfer = 17,
};

}  // namespace qx
