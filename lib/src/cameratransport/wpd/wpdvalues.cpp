// Variants and values lists of the portable-device backend, their conversions and log texts, and the
// result check of its steps. Values from the device layer are untrusted: every getter checks presence
// and type, and the conversions and texts accept any type and any value (a date out of range, NaN, a
// byte vector of any length) without reading past what the variant holds.
#include "qx/cameratransport/wpdvalues.h"

#include "qx/cameratransport/wpddevicelayer.h"
#include "qx/core/log.h"
#include "qx/core/string.h"
#include "qx/core/hex.h"
#include "qx/core/time.h"

#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <new>

namespace qx {

// Builds, stores and reads the typed values that commands and results are made of, and turns them
// and their error codes into log text. The factories narrow a number to the width of its type tag,
// and the setters store through wpdvalues_set, which replaces an existing key in place. Apart from
// the one for error codes, the getters share typed, which tells a missing key, a wrong type and an
// error stored in place of the value apart. The byte and collection getters lend pointers into the
// list, so a list must not be cleared or changed while these are in use. The transport passes the
// resulting codes to com_check, which logs failures through wpd_error_text.
bool operator==(const wpdguid_t& a, const wpdguid_t& b)
{
    return a.data1 == b.data1 && a.data2 == b.data2 && a.data3 == b.data3 && memcmp(a.data4, b.data4, 8) == 0;
}

bool operator==(const wpdkey_t& a, const wpdkey_t& b)
{
    // Keys that differ in pid skip the longer GUID comparison.
    return a.pid == b.pid && a.fmtid == b.fmtid;
}

bool wpdguid_is_null(const wpdguid_t& guid)
{
    return guid == wpdguid_t{};
}

// Accepts the 36-character hyphenated form, with or without braces around it. out is written only
// after the whole text was accepted, so a failed parse leaves it as it was.
bool wpdguid_parse(const char* text, wpdguid_t& out)
{
    if (!text)
        return false;
    size_t n = strlen(text);
    if (n == 38 && text[0] == '{' && text[37] == '}') {
        ++text;
        n = 36;
    }
    // The length is tested first, so a shorter text is refused before its hyphen positions are
    // read.
    if (n != 36 || text[8] != '-' || text[13] != '-' || text[18] != '-' || text[23] != '-')
        return false;
    uint8_t bytes[16];
    int k = 0;
    // Takes two digits a turn and steps over a hyphen first: at i = 8 it moves to 9, reads 9 and
    // 10, and the next turn starts at 11.
    for (size_t i = 0; i < 36; i += 2) {
        if (text[i] == '-')
            ++i;
        const int hi = hex_digit_value(text[i]);
        const int lo = hex_digit_value(text[i + 1]);
        if (hi < 0 || lo < 0 || k >= 16)
            return false;
        bytes[k++] = uint8_t(hi << 4 | lo);
    }
    // Extra hyphens use up places meant for digits: two of them leave 30 digits, which is 15
    // bytes.
    if (k != 16)
        return false;
    // The first three fields are numbers written with the highest byte first, so
    // "00010203-0405-0607-..." gives 0x00010203, 0x0405 and 0x0607 on a host of either byte order.
    // The last eight bytes keep their text order.
    out.data1 = uint32_t(bytes[0]) << 24 | uint32_t(bytes[1]) << 16 | uint32_t(bytes[2]) << 8 | bytes[3];
    out.data2 = uint16_t(bytes[4] << 8 | bytes[5]);
    out.data3 = uint16_t(bytes[6] << 8 | bytes[7]);
    memcpy(out.data4, bytes + 8, 8);
    return true;
}

// --- Variants --------------------------------------------------------------------------------------

wpdvariant_t wpdvariant_signed(uint16_t type, int64_t value)
{
    wpdvariant_t v;
    v.type = type;
    // Narrowing here keeps i within what the tag can express, sign included: 200 stored as
    // WPDVT_I1 becomes -56. Other tags keep all 64 bits.
    switch (type) {
    case WPDVT_I1:
        v.i = int8_t(value);
        break;
    case WPDVT_I2:
        v.i = int16_t(value);
        break;
    case WPDVT_I4:
    case WPDVT_Int:
    case WPDVT_Error:
        v.i = int32_t(value);
        break;
    case WPDVT_Bool:
        // Compared with zero instead of narrowed, so that 256 still counts as true.
        v.i = value != 0;
        break;
    default:
        v.i = value;
        break;
    }
    return v;
}

// The unsigned counterpart: the value wraps to the tag's width, so 300 stored as WPDVT_UI1 becomes
// 44.
wpdvariant_t wpdvariant_unsigned(uint16_t type, uint64_t value)
{
    wpdvariant_t v;
    v.type = type;
    switch (type) {
    case WPDVT_UI1:
        v.u = uint8_t(value);
        break;
    case WPDVT_UI2:
        v.u = uint16_t(value);
        break;
    case WPDVT_UI4:
    case WPDVT_UInt:
        v.u = uint32_t(value);
        break;
    default:
        v.u = value;
        break;
    }
    return v;
}

wpdvariant_t wpdvariant_real(uint16_t type, double value)
{
    wpdvariant_t v;
    v.type = type;
    // Going through float gives the value the precision of its type: 0.1 as WPDVT_R4 is held as
    // about 0.100000001.
    v.f = type == WPDVT_R4 ? double(float(value)) : value;
    return v;
}

wpdvariant_t wpdvariant_bool(bool value)
{
    return wpdvariant_signed(WPDVT_Bool, value);
}

wpdvariant_t wpdvariant_string(const std::string& text)
{
    wpdvariant_t v;
    v.type = WPDVT_LPWStr;
    v.text = text;
    return v;
}

wpdvariant_t wpdvariant_guid(const wpdguid_t& guid)
{
    wpdvariant_t v;
    v.type = WPDVT_Guid;
    v.guid = guid;
    return v;
}

// Copies the bytes, so the caller's buffer need not outlive the variant. With a count of zero data
// is not touched and may be null. The copy can throw std::bad_alloc, which write_data catches
// around its call.
wpdvariant_t wpdvariant_bytes(const uint8_t* data, uint64_t count)
{
    wpdvariant_t v;
    v.type = WPDVT_VectorUI1;
    if (count)
        v.bytes.assign(data, data + count);
    return v;
}

// A message given here takes the place of the looked-up error text when the variant is formatted.
wpdvariant_t wpdvariant_error(int32_t code, const std::string& message)
{
    wpdvariant_t v = wpdvariant_signed(WPDVT_Error, code);
    v.text = message;
    return v;
}

// Truncation toward zero that never leaves the 64-bit range (a cast of an out-of-range double is
// undefined), then the low 32 bits.
static uint32_t real_to_u32(double f)
{
    // NaN fails both range comparisons below and would otherwise reach the cast.
    if (std::isnan(f))
        return 0;
    const double t = std::trunc(f);
    int64_t i;
    // The bound is 2^63, since INT64_MAX itself has no exact double; everything below it fits the
    // cast.
    if (t >= 9.2233720368547758e18)
        i = INT64_MAX;
    else if (t <= -9.2233720368547758e18)
        i = INT64_MIN;
    else
        i = int64_t(t);
    // Keeps the low half in two's complement: -1.5 gives 0xFFFFFFFF, and 4294967301.0 gives 5.
    return uint32_t(uint64_t(i));
}

// Cannot report a failure: a type without a number gives 0, just like a real zero. finish relies
// on this to fill each response parameter whatever its type.
uint32_t wpd_propvariant_to_u32(const wpdvariant_t& value)
{
    switch (value.type) {
    case WPDVT_I1:
    case WPDVT_I2:
    case WPDVT_I4:
    case WPDVT_Int:
    case WPDVT_I8:
    case WPDVT_Bool:
        // Sign extension comes first, so -1 of any signed width gives 0xFFFFFFFF.
        return uint32_t(uint64_t(value.i));
    case WPDVT_UI1:
    case WPDVT_UI2:
    case WPDVT_UI4:
    case WPDVT_UInt:
    case WPDVT_UI8:
        return uint32_t(value.u);
    case WPDVT_R4:
    case WPDVT_R8:
        return real_to_u32(value.f);
    default:
        return 0;
    }
}

// A date: days since 1899-12-30; for dates before it the whole days count back and the fraction is
// still the time of day. Only years 100 to 9999 are dates at all.
static bool format_date(double d, std::string& out)
{
    // Written as a negated range so that NaN, which fails both comparisons, is refused as well.
    if (!(d >= -657434.0 && d < 2958466.0))
        return false;
    int64_t days = int64_t(std::trunc(d));
    int64_t ms = int64_t(std::llround(std::fabs(d - double(days)) * 86400000.0));
    if (ms >= 86400000) {
        ms -= 86400000;
        days += d < 0 ? -1 : 1;
    }
    int64_t year;
    int32_t month, day;
    // 25569 days lie between 1899-12-30 and 1970-01-01, so 25570.5 becomes day 1 and prints as
    // 19700102 12:00:00.000.
    time_civil_from_days(days - 25569, &year, &month, &day);
    char text[48];
    snprintf(text, sizeof(text), "%04d%02d%02d %02d:%02d:%02d.%03d", int(year), month, day, int(ms / 3600000),
             int(ms / 60000 % 60), int(ms / 1000 % 60), int(ms % 1000));
    out += text;
    return true;
}

std::string wpd_propvariant_format(const wpdvariant_t& v)
{
    switch (v.type) {
    case WPDVT_Empty:
        return "<empty>";
    case WPDVT_Null:
        return "<null>";
    case WPDVT_I2:
    case WPDVT_I4:
    case WPDVT_Int:
        return string_format_std("%d", int(v.i));
    case WPDVT_R4:
    case WPDVT_R8:
        return string_format_std("%f", v.f);
    case WPDVT_Date: {
        std::string out;
        // A refused date prints its type number, like a type without a case of its own.
        return format_date(v.f, out) ? out : string_format_std("<%d not handled>", int(v.type));
    }
    case WPDVT_BStr:
    case WPDVT_LPWStr:
    case WPDVT_LPStr:
        return v.text;
    case WPDVT_Error:
        return v.text.empty() ? wpd_error_text(int32_t(v.i)) : v.text;
    case WPDVT_Bool:
        return v.i ? "true" : "false";
    case WPDVT_Object:
        // Only the address is printed; wpd_values_dump lists the elements itself for the parameter
        // collections it knows.
        return string_format_std("%p", static_cast<const void*>(&v.items));
    case WPDVT_I1:
        return string_format_std("%hhd", (signed char)v.i);
    case WPDVT_UI1:
        return string_format_std("%hhu", (unsigned char)v.u);
    case WPDVT_UI2:
    case WPDVT_UI4:
    case WPDVT_UInt:
        return string_format_std("%u", unsigned(v.u));
    case WPDVT_I8:
        return string_format_std("%lld", (long long)v.i);
    case WPDVT_UI8:
        return string_format_std("%llu", (unsigned long long)v.u);
    case WPDVT_Guid:
        return wpd_guid_name(v.guid);
    case WPDVT_VectorI1:
    case WPDVT_VectorUI1: {
        // A vector can be megabytes (a thumbnail); the log shows its start.
        std::string out;
        // Each element is followed by a comma and a space, the last one too. The tag decides the
        // sign: the byte 0xFF prints as -1 or 255.
        const size_t n = v.bytes.size() < 32 ? v.bytes.size() : 32;
        for (size_t i = 0; i < n; ++i)
            out += v.type == WPDVT_VectorI1 ? string_format_std("%hhd, ", (signed char)v.bytes[i])
                                            : string_format_std("%hhu, ", (unsigned char)v.bytes[i]);
        return out;
    }
    default:
        return string_format_std("<%d not handled>", int(v.type));
    }
}

// --- Values lists ----------------------------------------------------------------------------------

void wpdvalues_clear(wpdvalues_t& values)
{
    // Ends pointers obtained earlier from this list; send does this to the results before every
    // command.
    values.items.clear();
}

// Returns the first match, or null without one. The pointer leads into the list and holds only
// until the list changes.
const wpdvariant_t* wpdvalues_find(const wpdvalues_t& values, const wpdkey_t& key)
{
    for (const wpdvalue_t& item : values.items)
        if (item.key == key)
            return &item.value;
    return nullptr;
}

int32_t wpdvalues_set(wpdvalues_t& values, const wpdkey_t& key, wpdvariant_t value)
{
    for (wpdvalue_t& item : values.items)
        if (item.key == key) {
            item.value = std::move(value);
            return WPDRESULT_OK;
        }
    // Covers only the growth of the list. The value was built before the call, so running out of
    // memory there has to be caught by the caller.
    try {
        values.items.push_back(wpdvalue_t{key, std::move(value)});
    } catch (const std::bad_alloc&) {
        return WPDRESULT_OutOfMemory;
    }
    return WPDRESULT_OK;
}

int32_t wpdvalues_set_u32(wpdvalues_t& values, const wpdkey_t& key, uint32_t value)
{
    return wpdvalues_set(values, key, wpdvariant_unsigned(WPDVT_UI4, value));
}

int32_t wpdvalues_set_u64(wpdvalues_t& values, const wpdkey_t& key, uint64_t value)
{
    return wpdvalues_set(values, key, wpdvariant_unsigned(WPDVT_UI8, value));
}

int32_t wpdvalues_set_string(wpdvalues_t& values, const wpdkey_t& key, const std::string& value)
{
    return wpdvalues_set(values, key, wpdvariant_string(value));
}

int32_t wpdvalues_set_guid(wpdvalues_t& values, const wpdkey_t& key, const wpdguid_t& value)
{
    return wpdvalues_set(values, key, wpdvariant_guid(value));
}

// The common part of every getter: the key's value of one of the accepted types.
static int32_t typed(const wpdvalues_t& values, const wpdkey_t& key, std::initializer_list<uint16_t> types,
                     const wpdvariant_t*& out)
{
    out = wpdvalues_find(values, key);
    if (!out)
        return WPDRESULT_NotFound;
    // An error in place of the value is handed on as the getter's own result. A zero code would
    // read as success although no value exists, so it becomes a type mismatch.
    if (out->type == WPDVT_Error)
        return out->i != 0 ? int32_t(out->i) : WPDRESULT_TypeMismatch;
    for (uint16_t t : types)
        if (out->type == t)
            return WPDRESULT_OK;
    return WPDRESULT_TypeMismatch;
}

// A 64-bit value is a type mismatch here, not cut to 32 bits. On failure out keeps what the caller
// put there.
int32_t wpdvalues_get_u32(const wpdvalues_t& values, const wpdkey_t& key, uint32_t& out)
{
    const wpdvariant_t* v;
    const int32_t rc = typed(values, key, {WPDVT_UI4, WPDVT_UInt}, v);
    if (rc == WPDRESULT_OK)
        out = uint32_t(v->u);
    return rc;
}

// Narrower unsigned types are accepted because widening loses nothing, so a size sent as WPDVT_UI4
// still reads. Signed types are refused.
int32_t wpdvalues_get_u64(const wpdvalues_t& values, const wpdkey_t& key, uint64_t& out)
{
    const wpdvariant_t* v;
    const int32_t rc = typed(values, key, {WPDVT_UI1, WPDVT_UI2, WPDVT_UI4, WPDVT_UInt, WPDVT_UI8}, v);
    if (rc == WPDRESULT_OK)
        out = v->u;
    return rc;
}

// Copies the text, which lets a transfer context outlive the results it came from.
int32_t wpdvalues_get_string(const wpdvalues_t& values, const wpdkey_t& key, std::string& out)
{
    const wpdvariant_t* v;
    const int32_t rc = typed(values, key, {WPDVT_LPWStr, WPDVT_LPStr, WPDVT_BStr}, v);
    if (rc == WPDRESULT_OK)
        out = v->text;
    return rc;
}

// Does not use typed, because an error value is the expected content here. The return code says
// whether a result was found, while out holds the result itself, so callers check both.
int32_t wpdvalues_get_error(const wpdvalues_t& values, const wpdkey_t& key, int32_t& out)
{
    const wpdvariant_t* v = wpdvalues_find(values, key);
    if (!v)
        return WPDRESULT_NotFound;
    if (v->type == WPDVT_Error || v->type == WPDVT_I4 || v->type == WPDVT_Int)
        out = int32_t(v->i);
    else if (v->type == WPDVT_UI4 || v->type == WPDVT_UInt)
        out = int32_t(uint32_t(v->u));
    else
        return WPDRESULT_TypeMismatch;
    return WPDRESULT_OK;
}

int32_t wpdvalues_get_guid(const wpdvalues_t& values, const wpdkey_t& key, wpdguid_t& out)
{
    const wpdvariant_t* v;
    const int32_t rc = typed(values, key, {WPDVT_Guid}, v);
    if (rc == WPDRESULT_OK)
        out = v->guid;
    return rc;
}

// Lends the stored bytes without copying them; out is null on any failure. read_data uses them up
// before its next send clears the results.
int32_t wpdvalues_get_bytes(const wpdvalues_t& values, const wpdkey_t& key, const std::vector<uint8_t>*& out)
{
    const wpdvariant_t* v;
    const int32_t rc = typed(values, key, {WPDVT_VectorUI1, WPDVT_VectorI1}, v);
    out = rc == WPDRESULT_OK ? &v->bytes : nullptr;
    return rc;
}

// An empty collection is a success with a non-null pointer, so finish can test the list for
// emptiness directly.
int32_t wpdvalues_get_collection(const wpdvalues_t& values, const wpdkey_t& key,
                                 const std::vector<wpdvariant_t>*& out)
{
    const wpdvariant_t* v;
    const int32_t rc = typed(values, key, {WPDVT_Object}, v);
    out = rc == WPDRESULT_OK ? &v->items : nullptr;
    return rc;
}

static bool is_parameter_collection(const wpdkey_t& key)
{
    return key == WPD_PROPERTY_MTP_EXT_OPERATION_PARAMS || key == WPD_PROPERTY_MTP_EXT_RESPONSE_PARAMS ||
           key == WPD_PROPERTY_MTP_EXT_VENDOR_OPERATION_CODES || key == WPD_PROPERTY_MTP_EXT_EVENT_PARAMS;
}

// Appends to out, and each entry begins with its own line break, so the caller can put a heading
// first. With indent 2, entries start after two spaces and collection elements after four.
void wpd_values_dump(const wpdvalues_t& values, std::string& out, int indent)
{
    // A negative width would turn into a huge size_t in the append below.
    const int width = indent < 0 ? 0 : indent > 64 ? 64 : indent;
    for (const wpdvalue_t& item : values.items) {
        out += '\n';
        out.append(size_t(width), ' ');
        out += wpd_key_name(item.key);
        out += ": ";
        if (item.value.type == WPDVT_Object && is_parameter_collection(item.key)) {
            for (const wpdvariant_t& element : item.value.items) {
                out += '\n';
                out.append(size_t(width + 2), ' ');
                out += wpd_propvariant_format(element);
            }
        } else {
            out += wpd_propvariant_format(item.value);
        }
    }
}

// --- Results ---------------------------------------------------------------------------------------

std::string wpd_error_text(int32_t code)
{
    // The layer's own wording comes first; the fixed texts serve when there is no layer or it
    // returns an empty string.
    if (WpdDeviceLayer* layer = wpd_device_layer()) {
        std::string text = layer->errorText(code);
        if (!text.empty())
            return text;
    }
    switch (code) {
    case WPDRESULT_OK:
        return "success";
    case WPDRESULT_NotFound:
        return "value not found";
    case WPDRESULT_TypeMismatch:
        return "value of another type";
    case WPDRESULT_OutOfMemory:
        return "out of memory";
    case WPDRESULT_NoDevice:
        return "no portable-device layer";
    default:
        return "unknown error";
    }
}

// Returns true on failure, so callers leave or skip a step when it holds. Any nonzero code counts
// as a failure, positive ones too.
bool com_check(int32_t result, const char* step)
{
    if (result == 0)
        return false;
    log_printf(LOGLEVEL_Error, LOGCATEGORY_Camera, "%s: %x - %s", step, unsigned(result),
               wpd_error_text(result).c_str());
    return true;
}

// wpdtransport_close passes last_error here and skips unregistering when the answer is true, as
// that call might block. Failures inside the data loops are not stored there and so do not count.
bool wpd_has_hung(int32_t error)
{
    // The cast lets codes with the top bit set match their unsigned case labels.
    switch (uint32_t(error)) {
    case 0x802A0002u:
    case 0x802A0006u:
    case 2:
    case 31:
    case 121:
    case 1117:
    case 1167:
    case 1460:
        return true;
    default:
        return false;
    }
}

}  // namespace qx
