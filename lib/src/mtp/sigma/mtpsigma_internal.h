// Shared by the Sigma fp sources only: the log prefix, the timers on the replaceable clock, and the
// bounded readers of data groups and item lists.
#pragma once

#include "qx/core/log.h"
#include "qx/mtp/mtp_device.h"
#include "qx/mtp/mtpsigma.h"


namespace mtpsigma {

inline const char* name(const mtpdevice_t& device)
{
    return string_cstr(&device.camera.serial_number);
}

#define SIGMA_LOG(level, device, fmt, ...) \
    log_printf(LOGLEVEL_##level, LOGCATEGORY_Camera, "%s] " fmt, mtpsigma::name(device), ##__VA_ARGS__)

// Timers kept in stopwatch records but read on the Sigma clock, so that tests can move time.
int64_t now();
void timer_start(stopwatch_t& timer, int64_t ms);
// True while the period runs; false when stopped, and once when it ran out (it then stops).
bool timer_running(stopwatch_t& timer);
inline void timer_stop(stopwatch_t& timer)
{
    timer.start = 0;
    timer.limit = 0;
}

// The low byte of the sum of the bytes: the checksum of every data-group and item-list write.
uint8_t checksum(const uint8_t* bytes, uint64_t count);

// A received payload: every read below checks its range against n.
struct payload_t {
    const uint8_t* p;
    uint64_t n;
};
inline payload_t payload_of(const mtpbuffer_t& buffer)
{
    return payload_t{mtpbuffer_ptr(buffer), mtpbuffer_num_bytes(buffer)};
}
inline bool fits(const payload_t& d, uint64_t pos, uint64_t size)
{
    return pos <= d.n && size <= d.n - pos;
}
inline uint16_t u16_at(const payload_t& d, uint64_t pos)
{
    return uint16_t(d.p[pos] | (d.p[pos + 1] << 8));
}
inline uint32_t u32_at(const payload_t& d, uint64_t pos)
{
    return uint32_t(d.p[pos]) | (uint32_t(d.p[pos + 1]) << 8) | (uint32_t(d.p[pos + 2]) << 16) |
           (uint32_t(d.p[pos + 3]) << 24);
}

// The position of field n (0..15) of a data group as read, given the groups' field sizes; false when
// its bit is clear or its value would lie beyond the payload.
bool group_field(const payload_t& d, const uint8_t (&sizes)[16], uint32_t n, uint64_t* pos);
extern const uint8_t GROUP1_SIZES[16];
extern const uint8_t GROUP_BYTE_SIZES[16];  // groups 2 and 4: one byte per field
extern const uint8_t GROUP3_SIZES[16];
extern const uint8_t GROUP5_SIZES[16];

// One entry of an item list, and the list's walk (at most 128 entries, none beyond the payload).
struct item_t {
    uint16_t id;
    uint16_t type;
    uint32_t count;
    uint32_t value;
    uint64_t pos;  // of the entry
};
bool item_find(const payload_t& d, uint16_t id, item_t* out);
template <typename F>
void item_walk(const payload_t& d, F&& visit)
{
    if (!fits(d, 0, 8))
        return;
    const uint64_t count = u32_at(d, 4);
    for (uint64_t i = 0; i < count && i < 128; ++i) {
        const uint64_t pos = 8 + i * 12;
        if (!fits(d, pos, 12))
            return;
        visit(item_t{u16_at(d, pos), u16_at(d, pos + 2), u32_at(d, pos + 4), u32_at(d, pos + 8), pos});
    }
}
// Element i of an item: bytes for type 1, else 16-bit; false when it lies beyond the payload.
bool item_element(const payload_t& d, const item_t& item, uint64_t i, uint32_t* out);

// Reads an operation's answer into the thread's transfer buffer; false unless it succeeded with at
// least min bytes.
bool read_op(mtpdevice_t& device, mtpbuffer_t& buffer, uint16_t op_code, uint64_t min,
             const mtpparams_t& params = mtpparams_t{});

// Record helpers of the picture transfer.
mtpsigmarecord_t* find_record(mtpdevice_t& device, uint32_t handle);
bool image_has_record(const mtpdevice_t& device, uint8_t image_id, const mtpsigmarecord_t* except);
void free_all_records(mtpdevice_t& device);
void settings_refresh_all(mtpdevice_t& device);

}  // namespace mtpsigma
