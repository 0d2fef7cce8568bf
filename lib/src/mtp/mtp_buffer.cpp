// PTP containers: the reserve/commit write protocol and the little-endian readers and writers.
//
// Every reader measures against the bytes the core buffer actually holds (its byte count minus the
// header), not against the header's num_bytes, which a transport copies from the wire: a container
// whose header claims more than arrived must fail its reads, not run past the received bytes. Sizes
// are computed in 64 bits and compared as "needed <= left" so that nothing can wrap.
#include "qx/mtp/mtp_buffer.h"

#include "qx/core/log.h"

#include <cstdio>
#include <cstring>
#include <type_traits>

static constexpr uint64_t HEADER_BYTES = sizeof(mtpheader_t);

// Payload bytes actually held; 0 for a buffer that holds no complete header.
static uint64_t payload_bytes(const mtpbuffer_t& obj)
{
    const uint64_t n = buffer_num_bytes(obj.buffer);
    return n >= HEADER_BYTES ? n - HEADER_BYTES : 0;
}

static const uint8_t* payload_ptr(const mtpbuffer_t& obj)
{
    return buffer_num_bytes(obj.buffer) >= HEADER_BYTES ? buffer_ptr(obj.buffer) + HEADER_BYTES : nullptr;
}

// Bytes left after pos (0 when pos lies beyond the payload).
static uint64_t payload_left(const mtpbuffer_t& obj, uint64_t pos)
{
    const uint64_t size = payload_bytes(obj);
    return pos < size ? size - pos : 0;
}

// The writable header of a buffer whose block this buffer alone holds (the writers locked it). The
// record is packed, so its fields are accessed without assuming alignment.
static mtpheader_t* header_of(mtpbuffer_t& obj)
{
    return reinterpret_cast<mtpheader_t*>(const_cast<uint8_t*>(buffer_ptr(obj.buffer)));
}

// --- Lifecycle and raw access ----------------------------------------------------------------------

void mtpbuffer_init(mtpbuffer_t& obj)
{
    buffer_init(obj.buffer);
    buffer_set_tag(obj.buffer, qx_tag("mtp"));
    buffer_set_flags(obj.buffer, 0, BUFFERFLAG_Grow);
    obj.ptr = nullptr;
    obj.has_header = true;
    obj.offset = 0;
    obj.granularity = MTPBUFFER_GRANULARITY;
}

void mtpbuffer_free(mtpbuffer_t& obj)
{
    qx_ASSERT(obj.ptr == nullptr);
    buffer_free(obj.buffer);
    obj.ptr = nullptr;
    obj.offset = 0;
}

void mtpbuffer_reset(mtpbuffer_t& obj)
{
    qx_ASSERT(obj.ptr == nullptr);
    obj.ptr = nullptr;
    obj.has_header = true;
    uint8_t* p;
    if (!buffer_lock_unzeroed(obj.buffer, HEADER_BYTES, &p)) {  // all 12 bytes are written below
        // Without a header every later reservation fails, so the container cannot be sent half-built.
        obj.offset = 0;
        buffer_clear(obj.buffer);
        return;
    }
    const mtpheader_t h{uint32_t(HEADER_BYTES), 0, 0, 0};
    memcpy(p, &h, HEADER_BYTES);
    buffer_unlock(obj.buffer, HEADER_BYTES);
    obj.offset = HEADER_BYTES;
}

void mtpbuffer_reset_raw(mtpbuffer_t& obj, uint64_t granularity)
{
    qx_ASSERT(obj.ptr == nullptr);
    obj.ptr = nullptr;
    obj.granularity = granularity;
    obj.has_header = false;
    obj.offset = 0;
}

bool mtpbuffer_reserve(mtpbuffer_t& obj, uint64_t num_bytes, uint8_t** out)
{
    *out = nullptr;
    if (obj.has_header) {
        // A buffer that was never reset (or whose reset found no memory) has no header to keep.
        const mtpheader_t* header = buffer_num_bytes(obj.buffer) >= HEADER_BYTES ? header_of(obj) : nullptr;
        qx_ASSERT(header != nullptr);
        if (header == nullptr)
            return false;
    }
    uint64_t n = num_bytes;
    const uint64_t step = obj.granularity;
    if (step != 0 && n % step != 0) {
        const uint64_t raise = step - n % step;
        if (n > UINT64_MAX - raise)
            return false;
        n += raise;
    }
    if (n == 0)
        n = step != 0 ? step : 1;
    if (obj.offset > UINT64_MAX - n)
        return false;
    // The reservation is not cleared: a commit claims only bytes its writer put there (a transport
    // commits what arrived), so zeroing a fresh block would only touch every page of it twice.
    uint8_t* p;
    if (!buffer_lock_unzeroed(obj.buffer, obj.offset + n, &p))
        return false;
    obj.ptr = p + obj.offset;
    *out = obj.ptr;
    return true;
}

void mtpbuffer_commit(mtpbuffer_t& obj, uint64_t num_bytes)
{
    qx_ASSERT(obj.ptr != nullptr);
    if (obj.ptr == nullptr)
        return;
    obj.ptr = nullptr;
    // Never more than the reservation made room for.
    const uint64_t room = buffer_max_bytes(obj.buffer) - obj.offset;
    if (num_bytes > room)
        num_bytes = room;
    obj.offset += num_bytes;
    buffer_unlock(obj.buffer, obj.offset);
    if (obj.has_header && buffer_num_bytes(obj.buffer) >= HEADER_BYTES) {
        mtpheader_t* header = header_of(obj);
        header->num_bytes += uint32_t(num_bytes);
        qx_ASSERT(header->num_bytes == obj.offset);
    }
}

void mtpbuffer_write_header(mtpbuffer_t& obj, uint16_t container, uint16_t op_code, uint32_t id)
{
    qx_ASSERT(obj.ptr == nullptr);
    const uint64_t num_bytes = buffer_num_bytes(obj.buffer);
    if (num_bytes < HEADER_BYTES) {
        qx_ASSERT(num_bytes >= sizeof(mtpheader_t));
        return;
    }
    const uint64_t payload_bytes = num_bytes;  // the payload and its header
    uint64_t extended = payload_bytes;
    if (obj.granularity != 0 && extended % obj.granularity != 0)
        extended += obj.granularity - extended % obj.granularity;
    uint8_t* p;
    if (!buffer_lock(obj.buffer, extended, &p))
        return;
    mtpheader_t* header = header_of(obj);
    qx_ASSERT(header->num_bytes == payload_bytes);
    header->container = container;
    header->op_code = op_code;
    header->id = id;
    buffer_unlock(obj.buffer, payload_bytes);
}

mtpheader_t* mtpbuffer_header(mtpbuffer_t& obj)
{
    return const_cast<mtpheader_t*>(mtpbuffer_header(const_cast<const mtpbuffer_t&>(obj)));
}

const mtpheader_t* mtpbuffer_header(const mtpbuffer_t& obj)
{
    const uint64_t n = buffer_num_bytes(obj.buffer);
    if (n == 0)
        return nullptr;
    qx_ASSERT(buffer_num_bytes(obj.buffer) >= sizeof(mtpheader_t));
    return n >= HEADER_BYTES ? reinterpret_cast<const mtpheader_t*>(buffer_ptr(obj.buffer)) : nullptr;
}

const uint8_t* mtpbuffer_ptr(const mtpbuffer_t& obj)
{
    const uint64_t num_bytes = buffer_num_bytes(obj.buffer);
    if (num_bytes != 0)
        qx_ASSERT(num_bytes >= sizeof(mtpheader_t));
    return payload_ptr(obj);
}

uint64_t mtpbuffer_num_bytes(const mtpbuffer_t& obj)
{
    const uint64_t num_bytes = buffer_num_bytes(obj.buffer);
    if (num_bytes != 0)
        qx_ASSERT(num_bytes >= sizeof(mtpheader_t));
    return payload_bytes(obj);
}

uint64_t mtpbuffer_capacity(const mtpbuffer_t& obj)
{
    const uint64_t capacity = buffer_max_bytes(obj.buffer);
    if (capacity != 0)
        qx_ASSERT(capacity >= sizeof(mtpheader_t));
    return capacity >= HEADER_BYTES ? capacity - HEADER_BYTES : 0;
}

bool mtpbuffer_write_bytes(mtpbuffer_t& obj, const void* data, uint64_t num_bytes)
{
    if (num_bytes == 0)
        return true;
    uint8_t* p;
    if (!mtpbuffer_reserve(obj, num_bytes, &p))
        return false;
    memcpy(p, data, num_bytes);
    mtpbuffer_commit(obj, num_bytes);
    return true;
}

bool mtpbuffer_write_buffer(mtpbuffer_t& obj, const buffer_t& bytes)
{
    return mtpbuffer_write_bytes(obj, buffer_ptr(bytes), buffer_num_bytes(bytes));
}

// --- Scalars ---------------------------------------------------------------------------------------

template <class T>
static T load_le(const uint8_t* p)
{
    using U = std::make_unsigned_t<T>;
    U v = 0;
    for (size_t i = 0; i < sizeof(T); ++i)
        v = U(v | (U(p[i]) << (8 * i)));
    return T(v);
}

template <class T>
static void store_le(uint8_t* p, T value)
{
    using U = std::make_unsigned_t<T>;
    const U v = U(value);
    for (size_t i = 0; i < sizeof(T); ++i)
        p[i] = uint8_t(v >> (8 * i));
}

template <class T>
static bool read_scalar(const mtpbuffer_t& obj, uint64_t& pos, T& value)
{
    if (payload_left(obj, pos) < sizeof(T))
        return false;
    value = load_le<T>(payload_ptr(obj) + pos);
    pos += sizeof(T);
    return true;
}

template <class T>
static bool write_scalar(mtpbuffer_t& obj, T value)
{
    uint8_t* p;
    if (!mtpbuffer_reserve(obj, sizeof(T), &p))
        return false;
    store_le(p, value);
    mtpbuffer_commit(obj, sizeof(T));
    return true;
}

bool mtpbuffer_read_s8(const mtpbuffer_t& obj, uint64_t& pos, int8_t& value) { return read_scalar(obj, pos, value); }
bool mtpbuffer_read_u8(const mtpbuffer_t& obj, uint64_t& pos, uint8_t& value) { return read_scalar(obj, pos, value); }
bool mtpbuffer_read_s16(const mtpbuffer_t& obj, uint64_t& pos, int16_t& value) { return read_scalar(obj, pos, value); }
bool mtpbuffer_read_u16(const mtpbuffer_t& obj, uint64_t& pos, uint16_t& value) { return read_scalar(obj, pos, value); }
bool mtpbuffer_read_s32(const mtpbuffer_t& obj, uint64_t& pos, int32_t& value) { return read_scalar(obj, pos, value); }
bool mtpbuffer_read_u32(const mtpbuffer_t& obj, uint64_t& pos, uint32_t& value) { return read_scalar(obj, pos, value); }
bool mtpbuffer_read_s64(const mtpbuffer_t& obj, uint64_t& pos, int64_t& value) { return read_scalar(obj, pos, value); }
bool mtpbuffer_read_u64(const mtpbuffer_t& obj, uint64_t& pos, uint64_t& value) { return read_scalar(obj, pos, value); }

bool mtpbuffer_read_u128(const mtpbuffer_t& obj, uint64_t& pos, uint8_t (&value)[16])
{
    if (payload_left(obj, pos) < sizeof(value))
        return false;
    memcpy(value, payload_ptr(obj) + pos, sizeof(value));
    pos += sizeof(value);
    return true;
}

bool mtpbuffer_write_s8(mtpbuffer_t& obj, int8_t value) { return write_scalar(obj, value); }
bool mtpbuffer_write_u8(mtpbuffer_t& obj, uint8_t value) { return write_scalar(obj, value); }
bool mtpbuffer_write_s16(mtpbuffer_t& obj, int16_t value) { return write_scalar(obj, value); }
bool mtpbuffer_write_u16(mtpbuffer_t& obj, uint16_t value) { return write_scalar(obj, value); }
bool mtpbuffer_write_s32(mtpbuffer_t& obj, int32_t value) { return write_scalar(obj, value); }
bool mtpbuffer_write_u32(mtpbuffer_t& obj, uint32_t value) { return write_scalar(obj, value); }
bool mtpbuffer_write_s64(mtpbuffer_t& obj, int64_t value) { return write_scalar(obj, value); }
bool mtpbuffer_write_u64(mtpbuffer_t& obj, uint64_t value) { return write_scalar(obj, value); }

// --- Arrays ----------------------------------------------------------------------------------------

// Reads count elements. Storage is reserved only for the elements the payload left can hold, so a
// camera that announces four billion elements costs nothing; the elements that fit are kept, and the
// read fails when the count promised more.
template <class T>
static bool read_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<T>& value, uint64_t count)
{
    const uint64_t fit = payload_left(obj, pos) / sizeof(T);
    const uint64_t n = count < fit ? count : fit;
    if (n != 0 && !array_reserve(value, n))
        return false;
    array_clear(value);
    if (n != 0) {
        T* dst;
        if (!array_lock(value, n, &dst))
            return false;
        const uint8_t* src = payload_ptr(obj) + pos;
        for (uint64_t i = 0; i < n; ++i)
            dst[i] = load_le<T>(src + i * sizeof(T));
        array_set_size(value, n);
        value.is_sorted = false;
        pos += n * sizeof(T);
    }
    return n == count;
}

template <class T>
static bool read_counted_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<T>& value)
{
    uint32_t count;
    if (!mtpbuffer_read_u32(obj, pos, count))
        return false;
    return read_array(obj, pos, value, count);
}

template <class T>
static bool write_array(mtpbuffer_t& obj, const array_t<T>& value)
{
    const uint64_t n = array_size(value);
    if (n > UINT32_MAX)
        return false;
    const uint64_t num_bytes = 4 + n * sizeof(T);
    uint8_t* p;
    if (!mtpbuffer_reserve(obj, num_bytes, &p))
        return false;
    store_le(p, uint32_t(n));
    const T* src = array_data(value);
    for (uint64_t i = 0; i < n; ++i)
        store_le(p + 4 + i * sizeof(T), src[i]);
    mtpbuffer_commit(obj, num_bytes);
    return true;
}

#define QX_MTP_ARRAY_IO(name, T)                                                                       \
    bool mtpbuffer_read_##name##_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<T>& value)      \
    {                                                                                                  \
        return read_counted_array(obj, pos, value);                                                    \
    }                                                                                                  \
    bool mtpbuffer_read_##name##_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<T>& value,      \
                                       uint64_t count)                                                 \
    {                                                                                                  \
        return read_array(obj, pos, value, count);                                                     \
    }                                                                                                  \
    bool mtpbuffer_write_##name##_array(mtpbuffer_t& obj, const array_t<T>& value)                    \
    {                                                                                                  \
        return write_array(obj, value);                                                                \
    }

QX_MTP_ARRAY_IO(s8, int8_t)
QX_MTP_ARRAY_IO(u8, uint8_t)
QX_MTP_ARRAY_IO(s16, int16_t)
QX_MTP_ARRAY_IO(u16, uint16_t)
QX_MTP_ARRAY_IO(s32, int32_t)
QX_MTP_ARRAY_IO(u32, uint32_t)
QX_MTP_ARRAY_IO(s64, int64_t)
QX_MTP_ARRAY_IO(u64, uint64_t)

#undef QX_MTP_ARRAY_IO

// --- Strings and dates -----------------------------------------------------------------------------

bool mtpbuffer_read_string(const mtpbuffer_t& obj, uint64_t& pos, string_t& value)
{
    uint8_t count;
    if (!mtpbuffer_read_u8(obj, pos, count))
        return false;
    if (payload_left(obj, pos) < 2 * uint64_t(count))
        return false;
    // Only printable ASCII is kept: what the "C" locale narrows to a byte, minus control characters.
    char text[256];
    uint64_t length = 0;
    const uint8_t* src = payload_ptr(obj) + pos;
    for (uint32_t i = 0; i < count; ++i) {
        const uint16_t unit = load_le<uint16_t>(src + 2 * i);
        if (unit >= 0x20 && unit <= 0x7E)
            text[length++] = char(unit);
    }
    if (!string_set_n(&value, text, length))
        return false;
    pos += 2 * uint64_t(count);
    return true;
}

bool mtpbuffer_read_string_array(const mtpbuffer_t& obj, uint64_t& pos, stringarray_t& value, uint64_t count)
{
    stringarray_clear(value);
    string_t text;
    string_init(&text);
    bool ok = true;
    // No storage is reserved up front: every string takes at least its count byte, so the loop ends
    // at the end of the payload however large the count.
    for (uint64_t i = 0; i < count && ok; ++i)
        ok = mtpbuffer_read_string(obj, pos, text) && stringarray_append(value, text);
    string_free(&text);
    return ok;
}

bool mtpbuffer_read_string_array(const mtpbuffer_t& obj, uint64_t& pos, stringarray_t& value)
{
    uint32_t count;
    if (!mtpbuffer_read_u32(obj, pos, count))
        return false;
    return mtpbuffer_read_string_array(obj, pos, value, count);
}

bool mtpbuffer_write_string(mtpbuffer_t& obj, const string_t& text)
{
    const string_t* value = &text;
    uint64_t length = string_length(value);
    qx_ASSERT(string_length(value) <= 254U);
    if (length > MTPSTRING_MAX_LENGTH)
        length = MTPSTRING_MAX_LENGTH;
    const uint64_t count = length + 1;
    const uint64_t num_bytes = 1 + 2 * count;
    uint8_t* p;
    if (!mtpbuffer_reserve(obj, num_bytes, &p))
        return false;
    p[0] = uint8_t(count);
    // Each byte is widened on its own, so ASCII reads back unchanged; a byte above 0x7F becomes the
    // unit of the same value (what a camera shows for it is the camera's affair).
    const uint8_t* bytes = reinterpret_cast<const uint8_t*>(string_cstr(value));
    for (uint64_t i = 0; i < length; ++i)
        store_le(p + 1 + 2 * i, uint16_t(bytes[i]));
    store_le(p + 1 + 2 * length, uint16_t(0));
    mtpbuffer_commit(obj, num_bytes);
    return true;
}

bool mtp_parse_datetime(const char* text, datetime_t& value)
{
    int year, month, day, hour, minute, second;
    if (sscanf(text, "%4d%2d%2dT%2d%2d%2d", &year, &month, &day, &hour, &minute, &second) != 6)
        return false;
    datetime_set(value, year, month, day, hour, minute, second, 0);
    return true;
}

bool mtpbuffer_read_datetime(const mtpbuffer_t& obj, uint64_t& pos, datetime_t& value)
{
    string_t text;
    string_init(&text);
    const bool ok = mtpbuffer_read_string(obj, pos, text) && mtp_parse_datetime(string_cstr(&text), value);
    string_free(&text);
    return ok;
}

bool mtpbuffer_write_datetime(mtpbuffer_t& obj, const datetime_t& value)
{
    char text[64];
    const int n = snprintf(text, sizeof(text), "%4u%02u%02uT%02u%02u%02u", unsigned(value.year),
                           unsigned(value.month), unsigned(value.day), unsigned(value.hour),
                           unsigned(value.minute), unsigned(value.second));
    string_t s;
    string_init(&s);
    string_ref(&s, text, n > 0 ? uint64_t(n) : 0);
    return mtpbuffer_write_string(obj, s);
}
