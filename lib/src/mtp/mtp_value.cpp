// PTP values and forms: lifetime, comparison, conversion, text form, reading and range expansion.
//
// The value's storage is chosen by its type alone, so every operation below dispatches on the type
// once (visit_number / visit_array) and then works on a typed number or array_t.
#include "qx/mtp/mtp_value.h"

#include "qx/core/log.h"

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <type_traits>

// --- Data types ------------------------------------------------------------------------------------

bool MtpDataType_is_array(uint16_t type)
{
    // The string type carries the 0x4000 bit as well, so the bit alone would make every string
    // look like an array.
    return (type & 0x4000) != 0 && type != MTPDATATYPE_STR;
}

// Sets the array bit, so UINT32 (0x0006) becomes AUINT32 (0x4006) and an array type maps to
// itself. Type 0 stays 0, meaning no type. Strings need their own case because the bit is already
// set in MTPDATATYPE_STR and would change nothing.
uint16_t MtpDataType_to_array(uint16_t type)
{
    if (type == 0)
        return 0;
    if (type == MTPDATATYPE_STR)
        return MTPDATATYPE_ASTR;
    return uint16_t(type | 0x4000);
}

// Undoes MtpDataType_to_array by clearing the bit, so 0x4006 becomes 0x0006. A number type comes
// back unchanged, which lets visit_number_type accept the scalar and the array form alike.
uint16_t MtpDataType_to_scalar(uint16_t type)
{
    if (type == 0)
        return 0;
    if (type == MTPDATATYPE_ASTR)
        return MTPDATATYPE_STR;
    return uint16_t(type & ~0x4000);
}

// Relies on the eight integer codes being consecutive. PTP's 128-bit integers come after UINT64,
// so they do not count as numbers here and no operation below handles them.
bool MtpDataType_is_number(uint16_t type)
{
    return type >= MTPDATATYPE_INT8 && type <= MTPDATATYPE_UINT64;
}

// The same range test for the array codes. The string array type has to be tested for separately
// wherever arrays are handled.
static bool is_number_array(uint16_t type)
{
    return type >= MTPDATATYPE_AINT8 && type <= MTPDATATYPE_AUINT64;
}

// Calls f with a typed zero of the number type (int8_t for INT8 and AINT8 ...); false for others.
template <class F>
static bool visit_number_type(uint16_t type, F&& f)
{
    // The zero passed to f carries only a type: callers take decltype(zero) as T and ignore its
    // value. For strings and unknown types f is not called at all, so a caller must give its
    // result a starting value first.
    switch (MtpDataType_to_scalar(type)) {
    case MTPDATATYPE_INT8: f(int8_t(0)); return true;
    case MTPDATATYPE_UINT8: f(uint8_t(0)); return true;
    case MTPDATATYPE_INT16: f(int16_t(0)); return true;
    case MTPDATATYPE_UINT16: f(uint16_t(0)); return true;
    case MTPDATATYPE_INT32: f(int32_t(0)); return true;
    case MTPDATATYPE_UINT32: f(uint32_t(0)); return true;
    case MTPDATATYPE_INT64: f(int64_t(0)); return true;
    case MTPDATATYPE_UINT64: f(uint64_t(0)); return true;
    default: return false;
    }
}

// The typed number of a scalar value and the typed array of an array value.
template <class T>
static T number_of(const mtpvalue_t& v)
{
    // Takes the first sizeof(T) bytes of the storage, the same bytes set_number fills. T has to
    // match the value's type, or the wrong number of bytes is read.
    T x;
    memcpy(&x, &v.u64, sizeof(T));
    return x;
}

// Clears all eight bytes before copying, so a narrow number leaves no remains of a wider one
// behind it. The bytes are not sign-extended: INT8 -1 stores a single 0xFF, so a number must be
// read back through its own type and not as a plain u64.
template <class T>
static void set_number(mtpvalue_t& v, T x)
{
    v.u64 = 0;
    memcpy(&v.u64, &x, sizeof(T));
}

// Number arrays of every width live in the au8 member and are viewed here as array_t<T>. This
// depends on array_t having the same layout for every element type, and on T matching the value's
// type.
template <class T>
static array_t<T>& array_of(mtpvalue_t& v)
{
    return *reinterpret_cast<array_t<T>*>(&v.au8);
}

template <class T>
static const array_t<T>& array_of(const mtpvalue_t& v)
{
    return *reinterpret_cast<const array_t<T>*>(&v.au8);
}

// --- Lifetime and comparison -----------------------------------------------------------------------

void mtpvalue_init(mtpvalue_t& obj)
{
    // Meant for raw storage: nothing is released, so calling it on a value that owns an array or
    // string would lose that storage. Type 0 owns nothing, which makes a later mtpvalue_free or
    // mtpvalue_set_type valid.
    obj.type = 0;
    obj.u64 = 0;
}

// Starts empty contents of the current type, without freeing what was there.
static void start_contents(mtpvalue_t& obj)
{
    // One initialisation through au8 serves all element widths, as array_of views this same
    // member.
    if (is_number_array(obj.type)) {
        array_init(obj.au8);
        array_set_tag(obj.au8, qx_tag("mtp"));
    } else if (obj.type == MTPDATATYPE_ASTR) {
        stringarray_init(obj.astr);
    } else if (obj.type == MTPDATATYPE_STR) {
        string_init(&obj.str);
    } else {
        obj.u64 = 0;
    }
}

// Releases the storage and leaves an empty value of the same type; numbers are untouched.
void mtpvalue_free(mtpvalue_t& obj)
{
    // The array is released through its au8 view whatever its real element width.
    if (is_number_array(obj.type))
        array_free(obj.au8);
    else if (obj.type == MTPDATATYPE_ASTR)
        stringarray_free(obj.astr);
    else if (obj.type == MTPDATATYPE_STR)
        string_free(&obj.str);
    else
        return;
    // Fresh contents keep the value usable under its old type and let it be freed again without
    // touching the released storage.
    start_contents(obj);
}

// Changes the type and starts empty contents for it. Every reader in this engine needs the type
// set first, because the type chooses both the storage and the width to read.
void mtpvalue_set_type(mtpvalue_t& obj, uint16_t type)
{
    // With an unchanged type the present contents stay, so a caller that needs an empty value has
    // to call mtpvalue_clear as well.
    if (obj.type == type)
        return;
    // The old contents must go while obj.type still names them; after the type changes,
    // mtpvalue_free would release the wrong kind of storage.
    mtpvalue_free(obj);
    obj.type = type;
    start_contents(obj);
}

// Empties the value but keeps its type. Numbers become 0 here, while mtpvalue_free leaves them as
// they are.
void mtpvalue_clear(mtpvalue_t& obj)
{
    if (is_number_array(obj.type))
        array_clear(obj.au8);
    else if (obj.type == MTPDATATYPE_ASTR)
        stringarray_clear(obj.astr);
    else if (obj.type == MTPDATATYPE_STR)
        string_clear(&obj.str);
    else
        obj.u64 = 0;
}

// The target must already be initialised, since mtpvalue_set_type releases whatever it holds. From
// then on both sides have the same type, so one T fits both arrays.
void mtpvalue_copy(mtpvalue_t& obj, const mtpvalue_t& source)
{
    if (&obj == &source)
        return;
    mtpvalue_set_type(obj, source.type);
    if (is_number_array(source.type))
        visit_number_type(source.type, [&](auto zero) {
            using T = decltype(zero);
            array_copy(array_of<T>(obj), array_of<T>(source));
        });
    else if (source.type == MTPDATATYPE_ASTR)
        stringarray_copy(obj.astr, source.astr);
    else if (source.type == MTPDATATYPE_STR)
        string_copy(&obj.str, &source.str);
    else
        obj.u64 = source.u64;
}

// Bytes per number, or per element for a number array: 2 for both UINT16 and AUINT16. Strings,
// string arrays and unknown types give 0.
static uint64_t element_size(uint16_t type)
{
    uint64_t size = 0;
    visit_number_type(type, [&](auto zero) { size = sizeof(zero); });
    return size;
}

// Types are compared before contents, so an INT16 holding 5 does not equal an INT32 holding 5.
bool mtpvalue_equal(const mtpvalue_t& a, const mtpvalue_t& b)
{
    if (a.type != b.type)
        return false;
    // Compares only the bytes that belong to the number's width.
    if (MtpDataType_is_number(a.type))
        return memcmp(&a.u64, &b.u64, element_size(a.type)) == 0;
    if (is_number_array(a.type)) {
        bool eq = false;
        visit_number_type(a.type, [&](auto zero) {
            using T = decltype(zero);
            eq = array_eq(array_of<T>(a), array_of<T>(b));
        });
        return eq;
    }
    if (a.type == MTPDATATYPE_STR)
        return string_eq(&a.str, &b.str);
    if (a.type == MTPDATATYPE_ASTR)
        return stringarray_eq(a.astr, b.astr);
    // Reached by type 0 and by types this engine does not handle. Such values are not equal even
    // to themselves, so mtpvalue_differs reports a difference for them.
    return false;
}

bool mtpvalue_differs(const mtpvalue_t& a, const mtpvalue_t& b)
{
    return !mtpvalue_equal(a, b);
}

// Works out the encoded size in a PTP dataset, not the memory used. A number array is a four-byte
// count plus its elements: AUINT16 with three elements takes 4 + 3 * 2 = 10 bytes.
uint64_t mtpvalue_num_bytes(const mtpvalue_t& obj)
{
    if (MtpDataType_is_number(obj.type))
        return element_size(obj.type);
    if (is_number_array(obj.type))
        return 4 + obj.au8.size * element_size(obj.type);
    // One byte for the character count, two for each character and two for the terminating null:
    // "Bulb" takes 2 * 4 + 3 = 11 bytes.
    if (obj.type == MTPDATATYPE_STR)
        return 2 * string_length(&obj.str) + 3;
    if (obj.type == MTPDATATYPE_ASTR) {
        // The four-byte element count comes first, then each string by the formula above: "a" and
        // "bc" take 4 + 5 + 7 = 16 bytes.
        uint64_t n = 4;
        for (const string_t& s : obj.astr)
            n += 2 * string_length(&s) + 3;
        return n;
    }
    return 0;
}

// Converts to the width the type names and drops higher bits, so 300 stored in a UINT8 becomes 44.
// The type has to be set to a number type beforehand.
void mtpvalue_set_s64(mtpvalue_t& obj, int64_t value)
{
    qx_ASSERT(MtpDataType_is_number(obj.type));
    visit_number_type(obj.type, [&](auto zero) { set_number(obj, decltype(zero)(value)); });
}

// The detour through int64_t keeps all 64 bits: the largest uint64_t passes as -1 and arrives in a
// UINT64 value unchanged.
void mtpvalue_set_u64(mtpvalue_t& obj, uint64_t value)
{
    mtpvalue_set_s64(obj, int64_t(value));
}

// Cuts the number to the element width before appending, so 0xFFFF goes into an AINT16 array as
// -1. Returns false for anything but a number array, and otherwise what array_push reports.
bool mtpvalue_array_push_u64(mtpvalue_t& obj, uint64_t value)
{
    if (!is_number_array(obj.type))
        return false;
    bool ok = false;
    visit_number_type(obj.type, [&](auto zero) {
        using T = decltype(zero);
        ok = array_push(array_of<T>(obj), T(value));
    });
    return ok;
}

bool mtpvalue_array_push_string(mtpvalue_t& obj, const string_t& value)
{
    return obj.type == MTPDATATYPE_ASTR && stringarray_append(obj.astr, value);
}

// --- Conversions and element access ----------------------------------------------------------------

int64_t mtpvalue_as_s64(const mtpvalue_t& obj)
{
    // Reads in the value's own type before widening, so the byte 0xFF gives -1 as INT8 but 255 as
    // UINT8. A UINT64 above the int64_t maximum turns negative. Strings, arrays and type 0 give 0.
    int64_t n = 0;
    if (MtpDataType_is_number(obj.type))
        visit_number_type(obj.type, [&](auto zero) { n = int64_t(number_of<decltype(zero)>(obj)); });
    return n;
}

// Reinterprets the signed result, which restores large UINT64 values exactly; an INT8 of -1
// becomes 0xFFFFFFFFFFFFFFFF.
uint64_t mtpvalue_as_u64(const mtpvalue_t& obj)
{
    return uint64_t(mtpvalue_as_s64(obj));
}

// Keeps the low 32 bits, so a UINT32 of 0xFFFFFFFF comes out as -1. Strings and arrays must be
// handled by the caller first; type 0 passes the assertions and gives 0.
int32_t mtpvalue_as_s32(const mtpvalue_t& obj)
{
    qx_ASSERT(MtpDataType_is_array(obj.type) == false);
    qx_ASSERT(obj.type != MTPDATATYPE_STR);
    return int32_t(uint32_t(mtpvalue_as_u64(obj)));
}

// The unsigned twin of mtpvalue_as_s32: an INT16 of -1 becomes 0xFFFFFFFF because the sign was
// extended first.
uint32_t mtpvalue_as_u32(const mtpvalue_t& obj)
{
    qx_ASSERT(MtpDataType_is_array(obj.type) == false);
    qx_ASSERT(obj.type != MTPDATATYPE_STR);
    return uint32_t(mtpvalue_as_u64(obj));
}

// Counts elements, not bytes: au8.size holds the element count whatever the width, which is why
// mtpvalue_num_bytes multiplies it.
uint64_t mtpvalue_array_size(const mtpvalue_t& obj)
{
    qx_ASSERT(MtpDataType_is_array(obj.type));
    if (is_number_array(obj.type))
        return obj.au8.size;
    if (obj.type == MTPDATATYPE_ASTR)
        return stringarray_size(obj.astr);
    return 1;
}

// Copies one element into out as a scalar value. An index past the end leaves out as an empty
// value of the element type.
void mtpvalue_array_at(mtpvalue_t& out, const mtpvalue_t& obj, uint64_t index)
{
    qx_ASSERT(MtpDataType_is_array(obj.type));
    const uint64_t size = MtpDataType_is_array(obj.type) ? mtpvalue_array_size(obj) : 0;
    qx_ASSERT(index < size);
    // Overwrites out without releasing it, so a caller that reuses one value in a loop must free
    // it first, as write_elements does.
    mtpvalue_init(out);
    out.type = MtpDataType_to_scalar(obj.type);
    start_contents(out);
    if (index >= size)
        return;
    if (obj.type == MTPDATATYPE_ASTR) {
        string_copy(&out.str, &stringarray_get(obj.astr, index));
        return;
    }
    visit_number_type(obj.type, [&](auto zero) {
        using T = decltype(zero);
        set_number(out, *array_get(array_of<T>(obj), index));
    });
}

// Widens one number element the way mtpvalue_as_s64 does, following the element's own sign. Where
// the assertions let a wrong type or index through, the result is 0.
int64_t mtpvalue_array_s64_at(const mtpvalue_t& obj, uint64_t index)
{
    qx_ASSERT(MtpDataType_is_array(obj.type));
    qx_ASSERT(obj.type != MTPDATATYPE_ASTR);
    int64_t n = 0;
    if (is_number_array(obj.type) && index < obj.au8.size)
        visit_number_type(obj.type, [&](auto zero) {
            n = int64_t(*array_get(array_of<decltype(zero)>(obj), index));
        });
    else
        qx_ASSERT(index < obj.au8.size);
    return n;
}

// Passes on the low 32 bits, so an AUINT32 element of 0xFFFFFFFF reads as -1.
int32_t mtpvalue_array_s32_at(const mtpvalue_t& obj, uint64_t index)
{
    return int32_t(uint32_t(uint64_t(mtpvalue_array_s64_at(obj, index))));
}

uint32_t mtpvalue_array_u32_at(const mtpvalue_t& obj, uint64_t index)
{
    return uint32_t(uint64_t(mtpvalue_array_s64_at(obj, index)));
}

// The searched value must have exactly the array's element type: an INT16 value is not found in an
// AUINT16 array even when the numbers agree. Callers therefore build it with the property's
// datatype. The index may be null, as mtpvalue_array_contains passes it.
bool mtpvalue_array_find(const mtpvalue_t& obj, const mtpvalue_t& value, uint64_t* index)
{
    if (!MtpDataType_is_array(obj.type) || MtpDataType_is_array(value.type) ||
        value.type != MtpDataType_to_scalar(obj.type))
        return false;
    if (obj.type == MTPDATATYPE_ASTR)
        return stringarray_lfind(obj.astr, value.str, index);
    bool found = false;
    visit_number_type(obj.type, [&](auto zero) {
        using T = decltype(zero);
        found = array_lfind(array_of<T>(obj), number_of<T>(value), index);
    });
    return found;
}

bool mtpvalue_array_contains(const mtpvalue_t& obj, const mtpvalue_t& value)
{
    return mtpvalue_array_find(obj, value, nullptr);
}

bool mtpvalue_to_datetime(const mtpvalue_t& obj, datetime_t& value)
{
    return obj.type == MTPDATATYPE_STR && mtp_parse_datetime(string_cstr(&obj.str), value);
}

// The 64-bit cases are cast to long long to match their format on platforms where int64_t is a
// long. Narrower types go through int or unsigned, which hold all their values.
template <class T>
static void print_number(string_t& text, T x, const char* separator)
{
    if constexpr (std::is_same_v<T, int64_t>)
        string_appendf(&text, "%lld%s", (long long)x, separator);
    else if constexpr (std::is_same_v<T, uint64_t>)
        string_appendf(&text, "%llu%s", (unsigned long long)x, separator);
    else if constexpr (std::is_signed_v<T>)
        string_appendf(&text, "%d%s", int(x), separator);
    else
        string_appendf(&text, "%u%s", unsigned(x), separator);
}

// Appends to text without clearing it. Array elements each bring their separator along, so {1, 2}
// is printed as "1, 2, " with a trailing one.
void mtpvalue_print(const mtpvalue_t& obj, string_t& text)
{
    if (MtpDataType_is_number(obj.type)) {
        visit_number_type(obj.type, [&](auto zero) { print_number(text, number_of<decltype(zero)>(obj), ""); });
    } else if (is_number_array(obj.type)) {
        visit_number_type(obj.type, [&](auto zero) {
            for (auto x : array_of<decltype(zero)>(obj))
                print_number(text, x, ", ");
        });
    } else if (obj.type == MTPDATATYPE_STR) {
        string_append(&text, &obj.str);
    } else if (obj.type == MTPDATATYPE_ASTR) {
        for (const string_t& s : obj.astr)
            string_appendf(&text, "%s, ", string_cstr(&s));
    }
}

// --- Reading and writing ---------------------------------------------------------------------------

template <class T>
static bool read_number(const mtpbuffer_t& buffer, uint64_t& pos, mtpvalue_t& value)
{
    // Works on a copy of the position. When the buffer is too short, both pos and value stay as
    // they were, since they are written only after a successful read.
    uint64_t p = pos;
    T x;
    bool ok;
    if constexpr (sizeof(T) == 1)
        ok = mtpbuffer_read_u8(buffer, p, reinterpret_cast<uint8_t&>(x));
    else if constexpr (sizeof(T) == 2)
        ok = mtpbuffer_read_u16(buffer, p, reinterpret_cast<uint16_t&>(x));
    else if constexpr (sizeof(T) == 4)
        ok = mtpbuffer_read_u32(buffer, p, reinterpret_cast<uint32_t&>(x));
    else
        ok = mtpbuffer_read_u64(buffer, p, reinterpret_cast<uint64_t&>(x));
    if (!ok)
        return false;
    set_number(value, x);
    pos = p;
    return true;
}

// Reads count elements (or a counted array when counted) into a number array value.
static bool read_number_array(const mtpbuffer_t& buffer, uint64_t& pos, mtpvalue_t& value, bool counted,
                              uint64_t count)
{
    // A counted array brings its length in the buffer and count is ignored; otherwise the caller
    // has read the length already and passes it in. The result stays false when the type is not a
    // number type.
    bool ok = false;
    visit_number_type(value.type, [&](auto zero) {
        using T = decltype(zero);
        using U = std::make_unsigned_t<T>;
        // Signed elements share the bytes of the unsigned reader of their width.
        array_t<U>& a = *reinterpret_cast<array_t<U>*>(&array_of<T>(value));
        if constexpr (sizeof(T) == 1)
            ok = counted ? mtpbuffer_read_u8_array(buffer, pos, a) : mtpbuffer_read_u8_array(buffer, pos, a, count);
        else if constexpr (sizeof(T) == 2)
            ok = counted ? mtpbuffer_read_u16_array(buffer, pos, a) : mtpbuffer_read_u16_array(buffer, pos, a, count);
        else if constexpr (sizeof(T) == 4)
            ok = counted ? mtpbuffer_read_u32_array(buffer, pos, a) : mtpbuffer_read_u32_array(buffer, pos, a, count);
        else
            ok = counted ? mtpbuffer_read_u64_array(buffer, pos, a) : mtpbuffer_read_u64_array(buffer, pos, a, count);
    });
    return ok;
}

// The type must be set by the caller, because the buffer holds no type information. An unknown
// type fails without reading anything.
bool mtpbuffer_read_value(const mtpbuffer_t& obj, uint64_t& pos, mtpvalue_t& value)
{
    if (MtpDataType_is_number(value.type)) {
        bool ok = false;
        visit_number_type(value.type, [&](auto zero) { ok = read_number<decltype(zero)>(obj, pos, value); });
        return ok;
    }
    if (is_number_array(value.type))
        return read_number_array(obj, pos, value, true, 0);
    if (value.type == MTPDATATYPE_STR)
        return mtpbuffer_read_string(obj, pos, value.str);
    if (value.type == MTPDATATYPE_ASTR)
        return mtpbuffer_read_string_array(obj, pos, value.astr);
    return false;
}

// Reads an array whose length is known from elsewhere, such as the 16-bit count of an enumeration
// form. mtpbuffer_read_value would instead take the next bytes for a length.
bool mtpbuffer_read_typed_value(const mtpbuffer_t& obj, uint64_t& pos, mtpvalue_t& value, uint64_t count)
{
    qx_ASSERT(MtpDataType_is_array(value.type));
    if (is_number_array(value.type))
        return read_number_array(obj, pos, value, false, count);
    if (value.type == MTPDATATYPE_ASTR)
        return mtpbuffer_read_string_array(obj, pos, value.astr, count);
    return false;
}

// Writes scalars only. Arrays go through write_elements, which calls this once per element; types
// without a case return false and write nothing.
bool mtpbuffer_write_value(mtpbuffer_t& obj, const mtpvalue_t& value)
{
    qx_ASSERT(MtpDataType_is_array(value.type) == false);
    switch (value.type) {
    case MTPDATATYPE_INT8: return mtpbuffer_write_s8(obj, value.s8);
    case MTPDATATYPE_UINT8: return mtpbuffer_write_u8(obj, value.u8);
    case MTPDATATYPE_INT16: return mtpbuffer_write_s16(obj, value.s16);
    case MTPDATATYPE_UINT16: return mtpbuffer_write_u16(obj, value.u16);
    case MTPDATATYPE_INT32: return mtpbuffer_write_s32(obj, value.s32);
    case MTPDATATYPE_UINT32: return mtpbuffer_write_u32(obj, value.u32);
    case MTPDATATYPE_INT64: return mtpbuffer_write_s64(obj, value.s64);
    case MTPDATATYPE_UINT64: return mtpbuffer_write_u64(obj, value.u64);
    case MTPDATATYPE_STR: return mtpbuffer_write_string(obj, value.str);
    default: return false;
    }
}

// Writes the elements of an array value without a count (count_bytes 0), or with a u32 (4) or u16 (2)
// count in front.
static bool write_elements(mtpbuffer_t& obj, const mtpvalue_t& value, int count_bytes)
{
    // The size is asked only of arrays, since mtpvalue_array_size asserts on any other type.
    const uint64_t n = MtpDataType_is_array(value.type) ? mtpvalue_array_size(value) : 0;
    // Checked before the first write, so an array too long for its count field leaves the buffer
    // untouched: 70000 elements are refused with a 16-bit count, whose limit is 65535.
    if (!MtpDataType_is_array(value.type) || n > (count_bytes == 2 ? UINT16_MAX : UINT32_MAX))
        return false;
    bool ok = count_bytes == 0 || (count_bytes == 2 ? mtpbuffer_write_u16(obj, uint16_t(n))
                                                    : mtpbuffer_write_u32(obj, uint32_t(n)));
    qx::MtpValue element;
    for (uint64_t i = 0; i < n && ok; ++i) {
        // mtpvalue_array_at starts over on raw storage, so the string from the previous round has
        // to be released here or it would leak.
        mtpvalue_free(element);
        mtpvalue_array_at(element, value, i);
        ok = mtpbuffer_write_value(obj, element);
    }
    return ok;
}

// The 32-bit count in front is the counterpart of the counted arrays mtpbuffer_read_value reads.
bool mtpbuffer_write_array_value(mtpbuffer_t& obj, const mtpvalue_t& value)
{
    return write_elements(obj, value, 4);
}

// --- Forms -----------------------------------------------------------------------------------------

void mtpform_init(mtpform_t& obj, uint8_t form_flag, uint16_t type)
{
    // Gives all scalars the property's type and the list its array type. The form readers depend
    // on these types, and mtpform_expand_range refuses a form in which they disagree. Earlier
    // contents are not released.
    obj.form_flag = form_flag;
    mtpvalue_t* scalars[] = {&obj.min_value, &obj.max_value, &obj.step};
    for (mtpvalue_t* v : scalars) {
        mtpvalue_init(*v);
        mtpvalue_set_type(*v, type);
    }
    mtpvalue_init(obj.values);
    mtpvalue_set_type(obj.values, MtpDataType_to_array(type));
}

void mtpform_free(mtpform_t& obj)
{
    mtpvalue_free(obj.min_value);
    mtpvalue_free(obj.max_value);
    mtpvalue_free(obj.step);
    mtpvalue_free(obj.values);
}

// The three values follow each other in the dataset as minimum, maximum and step, and each needs
// its type set by mtpform_init.
static bool read_range(const mtpbuffer_t& buffer, uint64_t& pos, mtpform_t& form)
{
    static const char* const names[] = {"min_value", "max_value", "step"};
    mtpvalue_t* fields[] = {&form.min_value, &form.max_value, &form.step};
    for (int i = 0; i < 3; ++i) {
        if (!mtpbuffer_read_value(buffer, pos, *fields[i])) {
            log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "failed to extract PTP dataset: %s", names[i]);
            return false;
        }
    }
    // Strings can be read but cannot form a range. By now pos has moved past the three values,
    // although the call fails.
    if (!MtpDataType_is_number(form.min_value.type)) {
        log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "invalid type for dataset range: %s",
                   string_cstr(MtpDataType_to_string(MtpDataType(form.min_value.type))));
        return false;
    }
    // Drops a list left from an earlier reading; mtpform_expand_range fills it again from the new
    // limits.
    mtpvalue_clear(form.values);
    return true;
}

// The caller sets form_flag and the types beforehand. Without a form nothing is read and the call
// succeeds; an unknown flag fails because the length of its data is not known.
bool mtpbuffer_read_form(const mtpbuffer_t& obj, uint64_t& pos, mtpform_t& form)
{
    switch (form.form_flag) {
    case MTPPROPERTYFORM_None:
        return true;
    case MTPPROPERTYFORM_Range:
        return read_range(obj, pos, form);
    // An enumeration counts its entries in 16 bits, unlike ordinary arrays with their 32-bit
    // count, so the count is read here and passed on.
    case MTPPROPERTYFORM_Enumeration: {
        uint16_t count;
        return mtpbuffer_read_u16(obj, pos, count) && mtpbuffer_read_typed_value(obj, pos, form.values, count);
    }
    default:
        return false;
    }
}

// Mirrors mtpbuffer_read_form. For a range only the three limits are written, not the values
// expanded from them.
bool mtpbuffer_write_form(mtpbuffer_t& obj, const mtpform_t& form)
{
    switch (form.form_flag) {
    case MTPPROPERTYFORM_None:
        return true;
    case MTPPROPERTYFORM_Range:
        return mtpbuffer_write_value(obj, form.min_value) && mtpbuffer_write_value(obj, form.max_value) &&
               mtpbuffer_write_value(obj, form.step);
    case MTPPROPERTYFORM_Enumeration:
        return write_elements(obj, form.values, 2);
    default:
        return false;
    }
}

// Walks min, min + step, ... in the property's own width (so a step past the type's limit wraps and
// ends the walk), at most MTPFORM_MAX_RANGE_VALUES entries.
template <class T>
static void expand_range(mtpform_t& obj)
{
    const T lo = number_of<T>(obj.min_value);
    const T hi = number_of<T>(obj.max_value);
    const T step = number_of<T>(obj.step);
    array_t<T>& values = array_of<T>(obj.values);
    array_clear(values);
    T v = lo;
    for (;;) {
        // The minimum goes in before any test, so even a range whose minimum exceeds its maximum
        // yields one value.
        if (!array_push(values, v))
            return;
        using U = std::make_unsigned_t<T>;
        // Adding in the unsigned type avoids signed overflow, which C++ leaves undefined. For
        // UINT8 from 250 to 255 in steps of 2 the list is 250, 252, 254; the next sum wraps to 0
        // and ends the walk.
        v = T(U(U(v) + U(step)));
        // A step of 0 leaves v at the minimum and stops after one entry, as does a negative step.
        // The size limit bounds the list for huge ranges.
        if (v > hi || v <= lo || array_size(values) >= MTPFORM_MAX_RANGE_VALUES)
            return;
    }
}

// The checks guarantee that one T fits the three limits and the list, which expand_range reads
// without looking at their types. If one fails, the list stays as it is.
void mtpform_expand_range(mtpform_t& obj)
{
    if (obj.form_flag != MTPPROPERTYFORM_Range || !MtpDataType_is_number(obj.min_value.type) ||
        obj.values.type != MtpDataType_to_array(obj.min_value.type) || obj.max_value.type != obj.min_value.type ||
        obj.step.type != obj.min_value.type)
        return;
    visit_number_type(obj.min_value.type, [&](auto zero) { expand_range<decltype(zero)>(obj); });
}

// Shows only the list, so a range prints nothing until mtpform_expand_range has filled it.
void mtpform_print(const mtpform_t& obj, string_t& text)
{
    mtpvalue_print(obj.values, text);
}
