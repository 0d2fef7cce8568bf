// PTP containers: the one buffer type every byte exchanged with a camera passes through.
//
// Format: a container is a 12-byte little-endian header (mtpheader_t) followed by its payload. The
// same mtpbuffer_t builds an outgoing container (command parameters or a data phase), receives an
// incoming one from a transport (reserve/commit as bytes arrive) and is then read field by field from a
// payload position (a u64 counted from the first byte after the header).
//
// Bytes in a received container come from a camera and are untrusted. Every reader here checks the
// item against the bytes actually held in the buffer (never against the length the header announces)
// with 64-bit arithmetic, and an array count against the payload left before it reserves storage, so
// a short or lying container fails the read and never reads past the received bytes or allocates more
// than they can justify. Readers never log; the dataset parsers (mtp_dataset.h) log the failing field.
#pragma once

#include "qx/core/array.h"
#include "qx/core/base.h"
#include "qx/core/buffer.h"
#include "qx/core/string.h"
#include "qx/core/stringarray.h"
#include "qx/core/time.h"

enum : uint16_t {
    MTPCONTAINER_Command = 1,
    MTPCONTAINER_Data = 2,
    MTPCONTAINER_Response = 3,
    MTPCONTAINER_Event = 4,
};

struct __attribute__((packed)) mtpheader_t {
    uint32_t num_bytes;  // the whole container, the 12 header bytes included
    uint16_t container;  // MTPCONTAINER_*
    uint16_t op_code;    // operation (command, data), response or event code
    uint32_t id;         // transaction id
};
static_assert(sizeof(mtpheader_t) == 12, "the PTP container header is 12 bytes on the wire");

// Command and response parameters as the engine and the transports pass them.
constexpr uint32_t MTPPARAMS_MAX = 8;
struct mtpparams_t {
    uint32_t count;
    uint32_t values[MTPPARAMS_MAX];
};

struct mtpbuffer_t {
    buffer_t buffer;       // header and payload; tag "mtp", grows by half again
    uint8_t* ptr;          // write pointer of the open reservation, null when none is open
    bool has_header;       // the first 12 bytes are a header the writers keep up to date
    uint64_t offset;       // bytes committed so far, header included
    uint64_t granularity;  // reservations and finished containers are whole multiples of it; 0: none
};

constexpr uint64_t MTPBUFFER_GRANULARITY = 512;
// The longest text a PTP string carries: its count byte holds at most 255 units, one is the terminator.
constexpr uint64_t MTPSTRING_MAX_LENGTH = 254;

// --- Lifecycle and raw access ----------------------------------------------------------------------
void mtpbuffer_init(mtpbuffer_t& obj);
void mtpbuffer_free(mtpbuffer_t& obj);
// Starts a new outgoing container: 12 header bytes, num_bytes 12, everything else 0.
void mtpbuffer_reset(mtpbuffer_t& obj);
// Prepares the buffer to receive whole containers from a transport (the header arrives as bytes).
void mtpbuffer_reset_raw(mtpbuffer_t& obj, uint64_t granularity);
// Opens a reservation of at least num_bytes after the committed bytes (raised to the granularity).
bool mtpbuffer_reserve(mtpbuffer_t& obj, uint64_t num_bytes, uint8_t** out);
// Closes the reservation, keeping its first num_bytes bytes.
void mtpbuffer_commit(mtpbuffer_t& obj, uint64_t num_bytes);
void mtpbuffer_write_header(mtpbuffer_t& obj, uint16_t container, uint16_t op_code, uint32_t id);
mtpheader_t* mtpbuffer_header(mtpbuffer_t& obj);
const mtpheader_t* mtpbuffer_header(const mtpbuffer_t& obj);
const uint8_t* mtpbuffer_ptr(const mtpbuffer_t& obj);
uint64_t mtpbuffer_num_bytes(const mtpbuffer_t& obj);
uint64_t mtpbuffer_capacity(const mtpbuffer_t& obj);
bool mtpbuffer_write_buffer(mtpbuffer_t& obj, const buffer_t& bytes);
// Appends raw bytes with one reservation (the payload of a data phase, a transport's received bytes).
bool mtpbuffer_write_bytes(mtpbuffer_t& obj, const void* data, uint64_t num_bytes);

// --- Readers: true when the whole item lay inside the payload; pos advances past it -----------------
bool mtpbuffer_read_s8(const mtpbuffer_t& obj, uint64_t& pos, int8_t& value);
bool mtpbuffer_read_u8(const mtpbuffer_t& obj, uint64_t& pos, uint8_t& value);
bool mtpbuffer_read_s16(const mtpbuffer_t& obj, uint64_t& pos, int16_t& value);
bool mtpbuffer_read_u16(const mtpbuffer_t& obj, uint64_t& pos, uint16_t& value);
bool mtpbuffer_read_s32(const mtpbuffer_t& obj, uint64_t& pos, int32_t& value);
bool mtpbuffer_read_u32(const mtpbuffer_t& obj, uint64_t& pos, uint32_t& value);
bool mtpbuffer_read_s64(const mtpbuffer_t& obj, uint64_t& pos, int64_t& value);
bool mtpbuffer_read_u64(const mtpbuffer_t& obj, uint64_t& pos, uint64_t& value);
// The 16 raw bytes of an INT128 or UINT128 value, as they stand.
bool mtpbuffer_read_u128(const mtpbuffer_t& obj, uint64_t& pos, uint8_t (&value)[16]);

// PTP arrays: a u32 element count, then the elements. The second form takes the count from the caller
// (enumeration forms count with a u16, vendor datasets know theirs). A count larger than the payload
// left can hold fails before any storage is reserved.
bool mtpbuffer_read_s8_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<int8_t>& value);
bool mtpbuffer_read_u8_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<uint8_t>& value);
bool mtpbuffer_read_s16_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<int16_t>& value);
bool mtpbuffer_read_u16_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<uint16_t>& value);
bool mtpbuffer_read_s32_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<int32_t>& value);
bool mtpbuffer_read_u32_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<uint32_t>& value);
bool mtpbuffer_read_s64_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<int64_t>& value);
bool mtpbuffer_read_u64_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<uint64_t>& value);
bool mtpbuffer_read_s8_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<int8_t>& value, uint64_t count);
bool mtpbuffer_read_u8_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<uint8_t>& value, uint64_t count);
bool mtpbuffer_read_s16_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<int16_t>& value, uint64_t count);
bool mtpbuffer_read_u16_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<uint16_t>& value, uint64_t count);
bool mtpbuffer_read_s32_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<int32_t>& value, uint64_t count);
bool mtpbuffer_read_u32_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<uint32_t>& value, uint64_t count);
bool mtpbuffer_read_s64_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<int64_t>& value, uint64_t count);
bool mtpbuffer_read_u64_array(const mtpbuffer_t& obj, uint64_t& pos, array_t<uint64_t>& value, uint64_t count);

// A PTP string: a count byte (UTF-16 units, terminator included), then the units. Only printable
// ASCII survives the read; the terminator, control characters and other units are dropped.
bool mtpbuffer_read_string(const mtpbuffer_t& obj, uint64_t& pos, string_t& value);
// A u32 count, then that many PTP strings; the out array is emptied first.
bool mtpbuffer_read_string_array(const mtpbuffer_t& obj, uint64_t& pos, stringarray_t& value);
// Reads count PTP strings without a count field (enumerations of STR properties).
bool mtpbuffer_read_string_array(const mtpbuffer_t& obj, uint64_t& pos, stringarray_t& value, uint64_t count);
// A PTP string "YYYYMMDDThhmmss[.s][zone]" read as local time; the suffix is ignored.
bool mtpbuffer_read_datetime(const mtpbuffer_t& obj, uint64_t& pos, datetime_t& value);

// --- Writers: true when the bytes were appended ----------------------------------------------------
bool mtpbuffer_write_s8(mtpbuffer_t& obj, int8_t value);
bool mtpbuffer_write_u8(mtpbuffer_t& obj, uint8_t value);
bool mtpbuffer_write_s16(mtpbuffer_t& obj, int16_t value);
bool mtpbuffer_write_u16(mtpbuffer_t& obj, uint16_t value);
bool mtpbuffer_write_s32(mtpbuffer_t& obj, int32_t value);
bool mtpbuffer_write_u32(mtpbuffer_t& obj, uint32_t value);
bool mtpbuffer_write_s64(mtpbuffer_t& obj, int64_t value);
bool mtpbuffer_write_u64(mtpbuffer_t& obj, uint64_t value);
bool mtpbuffer_write_s8_array(mtpbuffer_t& obj, const array_t<int8_t>& value);
bool mtpbuffer_write_u8_array(mtpbuffer_t& obj, const array_t<uint8_t>& value);
bool mtpbuffer_write_s16_array(mtpbuffer_t& obj, const array_t<int16_t>& value);
bool mtpbuffer_write_u16_array(mtpbuffer_t& obj, const array_t<uint16_t>& value);
bool mtpbuffer_write_s32_array(mtpbuffer_t& obj, const array_t<int32_t>& value);
bool mtpbuffer_write_u32_array(mtpbuffer_t& obj, const array_t<uint32_t>& value);
bool mtpbuffer_write_s64_array(mtpbuffer_t& obj, const array_t<int64_t>& value);
bool mtpbuffer_write_u64_array(mtpbuffer_t& obj, const array_t<uint64_t>& value);
// A text longer than 254 bytes is reported and cut to its first 254 bytes.
bool mtpbuffer_write_string(mtpbuffer_t& obj, const string_t& value);
// The local date and time as "YYYYMMDDThhmmss" (33 bytes).
bool mtpbuffer_write_datetime(mtpbuffer_t& obj, const datetime_t& value);

// Parses "%4d%2d%2dT%2d%2d%2d" (all six numbers required, the rest ignored) as local time.
bool mtp_parse_datetime(const char* text, datetime_t& value);
