// PTP values: one tagged record (mtpvalue_t) for a device property value of any PTP data type, and a
// property's form (mtpform_t: a range or an enumeration of allowed values).
//
// Values come from a camera's DevicePropDesc and GetDevicePropValue data. Callers set the type first
// (mtpvalue_set_type, mtpform_init); the readers fill a value of that type and never choose one, so a
// camera cannot make the engine hold a value of a type the property does not have. The byte-level
// checks are the container readers' (mtp_buffer.h); a range is expanded to at most 1001 entries
// whatever its bounds and step.
#pragma once

#include "qx/core/array.h"
#include "qx/core/base.h"
#include "qx/core/enums.h"
#include "qx/core/string.h"
#include "qx/core/stringarray.h"
#include "qx/core/time.h"
#include "qx/mtp/mtp_buffer.h"

// A range never expands to more entries than this.
constexpr uint64_t MTPFORM_MAX_RANGE_VALUES = 1001;

struct mtpvalue_t {
    uint16_t type;  // MtpDataType; 0 undefined
    union {
        // INT8 to UINT64: the number in the low bytes of one 64-bit word.
        int8_t s8;
        uint8_t u8;
        int16_t s16;
        uint16_t u16;
        int32_t s32;
        uint32_t u32;
        int64_t s64;
        uint64_t u64;
        // AINT8 to AUINT64.
        array_t<int8_t> as8;
        array_t<uint8_t> au8;
        array_t<int16_t> as16;
        array_t<uint16_t> au16;
        array_t<int32_t> as32;
        array_t<uint32_t> au32;
        array_t<int64_t> as64;
        array_t<uint64_t> au64;
        stringarray_t astr;  // ASTR
        string_t str;        // STR
    };
};

struct mtpform_t {
    uint8_t form_flag;  // MtpPropertyForm
    mtpvalue_t min_value;
    mtpvalue_t max_value;
    mtpvalue_t step;
    mtpvalue_t values;  // the allowed values, of the property's array type, for both forms
};

// --- Data types ------------------------------------------------------------------------------------
bool MtpDataType_is_array(uint16_t type);
uint16_t MtpDataType_to_array(uint16_t type);
uint16_t MtpDataType_to_scalar(uint16_t type);
// One of the eight number types INT8 to UINT64.
bool MtpDataType_is_number(uint16_t type);

// --- Lifetime and comparison -----------------------------------------------------------------------
void mtpvalue_init(mtpvalue_t& obj);
void mtpvalue_set_type(mtpvalue_t& obj, uint16_t type);
void mtpvalue_clear(mtpvalue_t& obj);
void mtpvalue_free(mtpvalue_t& obj);
void mtpvalue_copy(mtpvalue_t& obj, const mtpvalue_t& source);
bool mtpvalue_equal(const mtpvalue_t& a, const mtpvalue_t& b);
bool mtpvalue_differs(const mtpvalue_t& a, const mtpvalue_t& b);
uint64_t mtpvalue_num_bytes(const mtpvalue_t& obj);

// Number setters for callers that build values (vendor code, tests): the value must be of a number type.
void mtpvalue_set_s64(mtpvalue_t& obj, int64_t value);
void mtpvalue_set_u64(mtpvalue_t& obj, uint64_t value);
// Appends one element to an array value (numbers cut to the element width); false for other types.
bool mtpvalue_array_push_u64(mtpvalue_t& obj, uint64_t value);
bool mtpvalue_array_push_string(mtpvalue_t& obj, const string_t& value);

// --- Conversions and element access ----------------------------------------------------------------
int32_t mtpvalue_as_s32(const mtpvalue_t& obj);
uint32_t mtpvalue_as_u32(const mtpvalue_t& obj);
// The number of a scalar number value, sign-extended or zero-extended to 64 bits; 0 for other types.
int64_t mtpvalue_as_s64(const mtpvalue_t& obj);
uint64_t mtpvalue_as_u64(const mtpvalue_t& obj);
uint64_t mtpvalue_array_size(const mtpvalue_t& obj);
void mtpvalue_array_at(mtpvalue_t& out, const mtpvalue_t& obj, uint64_t index);
int32_t mtpvalue_array_s32_at(const mtpvalue_t& obj, uint64_t index);
uint32_t mtpvalue_array_u32_at(const mtpvalue_t& obj, uint64_t index);
int64_t mtpvalue_array_s64_at(const mtpvalue_t& obj, uint64_t index);
bool mtpvalue_array_find(const mtpvalue_t& obj, const mtpvalue_t& value, uint64_t* index);
bool mtpvalue_array_contains(const mtpvalue_t& obj, const mtpvalue_t& value);
bool mtpvalue_to_datetime(const mtpvalue_t& obj, datetime_t& value);
void mtpvalue_print(const mtpvalue_t& obj, string_t& text);

// --- Reading and writing ---------------------------------------------------------------------------
bool mtpbuffer_read_value(const mtpbuffer_t& obj, uint64_t& pos, mtpvalue_t& value);
bool mtpbuffer_read_typed_value(const mtpbuffer_t& obj, uint64_t& pos, mtpvalue_t& value, uint64_t count);
bool mtpbuffer_write_value(mtpbuffer_t& obj, const mtpvalue_t& value);
// Writes an array value with its u32 count (ASTR as a count and strings); false for other types.
bool mtpbuffer_write_array_value(mtpbuffer_t& obj, const mtpvalue_t& value);

// --- Forms -----------------------------------------------------------------------------------------
void mtpform_init(mtpform_t& obj, uint8_t form_flag, uint16_t type);
void mtpform_free(mtpform_t& obj);
bool mtpbuffer_read_form(const mtpbuffer_t& obj, uint64_t& pos, mtpform_t& form);
// Writes a None, Range or Enumeration form as a descriptor carries it (after the form flag byte).
bool mtpbuffer_write_form(mtpbuffer_t& obj, const mtpform_t& form);
void mtpform_expand_range(mtpform_t& obj);
void mtpform_print(const mtpform_t& obj, string_t& text);

namespace qx {

// Frees a temporary value when the scope ends, also on an early return.
class MtpValue : public mtpvalue_t {
public:
    MtpValue() { mtpvalue_init(*this); }
    explicit MtpValue(uint16_t type) : MtpValue() { mtpvalue_set_type(*this, type); }
    ~MtpValue() { mtpvalue_free(*this); }
    MtpValue(const MtpValue&) = delete;
    MtpValue& operator=(const MtpValue&) = delete;
};

}  // namespace qx
