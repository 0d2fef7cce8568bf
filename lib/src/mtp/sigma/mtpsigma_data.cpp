// Sigma fp data groups, item lists and the settings cache.
//
// A data group as read: byte 0 (not interpreted), bitmap 1 (fields 0-7), bitmap 2 (fields 8-15), then
// the values of the present fields in field order. As written: a length byte, the two bitmaps, the
// values and a checksum. An item list: u32 length, u32 count, then 12-byte entries (u16 id, u16 type,
// u32 element count, u32 value or payload offset of the elements). Both come from the camera; every
// position is checked against the payload before it is read.
#include "mtpsigma_internal.h"
#include "qx/mtp/mtp_timer.h"

#include "qx/mtp/mtp_context.h"

#include <cstring>

namespace mtpsigma {

namespace {

// Null selects time_ticks(). The pointer is shared by the whole process, so a test clock applies
// to the timers of every device at once.
int64_t (*g_clock)() = nullptr;

}  // namespace

// Also handed to mtp_timer_running as the tick source, so a timer is started and tested against
// the same clock.
int64_t now()
{
    return g_clock ? g_clock() : time_ticks();
}

// The limit is stored in ticks, not milliseconds, so a test clock has to count in the same unit as
// time_ticks(). Starting a timer that already runs restarts its full period.
void timer_start(stopwatch_t& timer, int64_t ms)
{
    timer.start = now();
    timer.limit = time_to_ticks(ms, TIMEUNIT_Milliseconds);
    timer.elapsed = 0;
}

bool timer_running(stopwatch_t& timer)
{
    return mtp_timer_running(timer, now);
}

// Keeps the low byte of the sum. For the bytes 3, 0x00, 0x80, 2 the sum is 133, so the checksum is
// 0x85. An empty range gives 0.
uint8_t checksum(const uint8_t* bytes, uint64_t count)
{
    uint32_t sum = 0;
    for (uint64_t i = 0; i < count; ++i)
        sum += bytes[i];
    return uint8_t(sum & 0xFF);
}

// Width in bytes of each field, indexed by field number. group_field adds these up to find a
// field, so one wrong width moves every present field behind it. GROUP_BYTE_SIZES serves groups 2
// and 4.
const uint8_t GROUP1_SIZES[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1};
const uint8_t GROUP_BYTE_SIZES[16] = {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1};
const uint8_t GROUP3_SIZES[16] = {1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1};
const uint8_t GROUP5_SIZES[16] = {6, 2, 2, 1, 1, 1, 1, 1, 1, 1, 2, 4, 2, 1, 3, 1};

// Finds where field n starts by adding the widths of the present fields before it. With
// GROUP1_SIZES and bitmaps 0x18 and 0x12, fields 3, 4, 9 and 12 are present, so field 12 starts at
// 3 + 1 + 1 + 2 = 7. If the field is absent or cut off, the result is false and *pos keeps its old
// value.
bool group_field(const payload_t& d, const uint8_t (&sizes)[16], uint32_t n, uint64_t* pos)
{
    if (n > 15 || !fits(d, 0, 3))
        return false;
    const uint32_t bits = uint32_t(d.p[1]) | (uint32_t(d.p[2]) << 8);
    if (!(bits & (1u << n)))
        return false;
    uint64_t at = 3;
    for (uint32_t i = 0; i < n; ++i)
        if (bits & (1u << i))
            at += sizes[i];
    // The whole width is checked, not just the first byte, so a caller may read pos + 1 of a
    // two-byte field without a test of its own.
    if (!fits(d, at, sizes[n]))
        return false;
    *pos = at;
    return true;
}

// Returns the first entry with this id. The callback cannot end the walk, so the found flag keeps
// a later duplicate from replacing it. *out is untouched when the id is missing.
bool item_find(const payload_t& d, uint16_t id, item_t* out)
{
    bool found = false;
    item_walk(d, [&](const item_t& item) {
        if (!found && item.id == id) {
            *out = item;
            found = true;
        }
    });
    return found;
}

// Type 1 elements take one byte and those of any other type are read as two. Elements that fit
// together in four bytes sit in the entry's value field, 8 bytes into the entry; otherwise that
// field is their payload offset. Two u16 elements are inline, with element 1 at item.pos + 10,
// while three need 6 bytes and start at item.value.
bool item_element(const payload_t& d, const item_t& item, uint64_t i, uint32_t* out)
{
    const uint64_t size = item.type == 1 ? 1 : 2;
    if (i >= item.count)
        return false;
    // The count comes from the camera, so the product is taken in 64 bits: in 32 bits a huge count
    // could wrap to a small size and pass as inline.
    const uint64_t base = uint64_t(item.count) * size <= 4 ? item.pos + 8 : uint64_t(item.value);
    const uint64_t at = base + i * size;
    if (!fits(d, at, size))
        return false;
    *out = size == 1 ? d.p[at] : u16_at(d, at);
    return true;
}

// An answer shorter than min counts as a failed read. Callers rely on this to index the first min
// bytes without checking again.
bool read_op(mtpdevice_t& device, mtpbuffer_t& buffer, uint16_t op_code, uint64_t min, const mtpparams_t& params)
{
    return mtpdevice_read(device, buffer, op_code, params) && mtpbuffer_num_bytes(buffer) >= min;
}

}  // namespace mtpsigma

using namespace mtpsigma;

// Null goes back to the real clock. A timer already running keeps the start it took from the
// previous clock, so switch before starting timers.
void mtpsigma_set_test_clock(int64_t (*now_ticks)())
{
    g_clock = now_ticks;
}

// --- Writers ---------------------------------------------------------------------------------------

namespace {

// The caller passes the finished message, with length and checksum already in place; nothing is
// added here. The reset drops whatever the context's buffer held, so that only these bytes are
// sent.
bool write_bytes(mtpdevice_t& device, uint16_t op_code, const uint8_t* bytes, uint64_t count)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    mtpbuffer_reset(buffer);
    mtpbuffer_write_bytes(buffer, bytes, count);
    return mtpdevice_write(device, buffer, op_code, mtpparams_t{});
}

// Writes the low byte first whatever the byte order of the host: 20 becomes 14 00 00 00 in hex.
void put_u32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
    p[2] = uint8_t(v >> 16);
    p[3] = uint8_t(v >> 24);
}

}  // namespace

// Half 1 puts the bit in the first bitmap, any other value in the second, so field 15 is half 2,
// bit 7. The length byte counts the bitmaps and the value, but not itself or the checksum. Half 1,
// bit 1, value 2 gives 3, 0x02, 0x00, 2 and checksum 7. The bit must be 0 to 7, as a higher one is
// lost in the cast to a byte.
bool mtpsigma_write_group_u8(mtpdevice_t& device, uint16_t op_code, uint8_t half, uint8_t bit, uint8_t value)
{
    uint8_t b[5] = {3, uint8_t(half == 1 ? 1u << bit : 0), uint8_t(half == 1 ? 0 : 1u << bit), value, 0};
    b[4] = checksum(b, 4);
    return write_bytes(device, op_code, b, sizeof(b));
}

// For fields that are two bytes wide in the size tables. The value goes low byte first and the
// length byte grows to 4.
bool mtpsigma_write_group_u16(mtpdevice_t& device, uint16_t op_code, uint8_t half, uint8_t bit, uint16_t value)
{
    uint8_t b[6] = {4, uint8_t(half == 1 ? 1u << bit : 0), uint8_t(half == 1 ? 0 : 1u << bit), uint8_t(value),
                    uint8_t(value >> 8), 0};
    b[5] = checksum(b, 5);
    return write_bytes(device, op_code, b, sizeof(b));
}

// 0x18 sets bits 3 and 4, and the values must follow in field order: 0 for field 3, then iso for
// field 4.
bool mtpsigma_write_iso(mtpdevice_t& device, uint8_t iso)
{
    // Field 3 (ISO auto) off and field 4 (ISO) set in one write.
    uint8_t b[6] = {4, 0x18, 0x00, 0, iso, 0};
    b[5] = checksum(b, 5);
    return write_bytes(device, MTPSIGMA_SetCamDataGrp1, b, sizeof(b));
}

// Bit 7 of the second bitmap is field 15, the group 3 field that mtpsigma_read_settings later
// reads back into s[13].
bool mtpsigma_init_group3(mtpdevice_t& device)
{
    uint8_t b[5] = {3, 0x00, 0x80, 2, 0};
    b[4] = checksum(b, 4);
    return write_bytes(device, MTPSIGMA_SetCamDataGrp3, b, sizeof(b));
}

// Sends a list with a single entry holding a single element, which always fits in the value field.
// The length of 20 leaves out its own 4 bytes and the checksum: 25 - 4 - 1. The entry fills bytes
// 8 to 19 and four zero bytes follow it, covered by both length and checksum.
bool mtpsigma_write_item(mtpdevice_t& device, uint16_t op_code, uint16_t id, uint16_t type, uint32_t value)
{
    uint8_t b[25] = {};
    put_u32(b, 20);
    put_u32(b + 4, 1);
    b[8] = uint8_t(id);
    b[9] = uint8_t(id >> 8);
    b[10] = uint8_t(type);
    b[11] = uint8_t(type >> 8);
    put_u32(b + 12, 1);
    put_u32(b + 16, value);
    put_u32(b + 20, 0);
    b[24] = checksum(b, 24);
    return write_bytes(device, op_code, b, sizeof(b));
}

// Type 3 makes this a two-byte element, the width item_element uses when the same id is read back.
bool mtpsigma_write_focus_position(mtpdevice_t& device, uint16_t position)
{
    return mtpsigma_write_item(device, MTPSIGMA_SetCamDataGroupFocus, 81, 3, position);
}

// 0 is written when the application takes control and 1 when it gives it back, as with_permission
// does around a write.
bool mtpsigma_set_op_permission(mtpdevice_t& device, uint8_t value)
{
    return mtpsigma_write_item(device, MTPSIGMA_SetCamOpPermission, 1, 1, value);
}

// --- Item readers ----------------------------------------------------------------------------------

namespace {

// The minimum of 8 bytes covers the length and count at the head of the list. The element is
// copied out while the buffer is still held, so nothing points into the payload after the return.
bool read_item_element(mtpdevice_t& device, uint16_t op_code, uint16_t id, uint64_t index, uint32_t* out)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!read_op(device, buffer, op_code, 8))
        return false;
    const payload_t d = payload_of(buffer);
    item_t item{};
    return item_find(d, id, &item) && item_element(d, item, index, out);
}

}  // namespace

// Reads element 0 and keeps its low byte if the entry holds two-byte elements. *out is written
// only on success, so callers can preset a fallback.
bool mtpsigma_read_item_u8(mtpdevice_t& device, uint16_t op_code, uint16_t id, uint8_t* out)
{
    uint32_t v = 0;
    if (!read_item_element(device, op_code, id, 0, &v))
        return false;
    *out = uint8_t(v);
    return true;
}

bool mtpsigma_read_focus_position(mtpdevice_t& device, uint16_t* out)
{
    uint32_t v = 0;
    if (!read_item_element(device, MTPSIGMA_GetCamDataGroupFocus, 81, 0, &v))
        return false;
    *out = uint16_t(v);
    return true;
}

// Both limits come from one entry and are stored only if both could be read, so a caller never
// gets half a range. Their order is not checked here; mtpsigma_liveview_focus rejects a range
// whose low end is not below its high end.
bool mtpsigma_read_focus_range(mtpdevice_t& device, uint16_t* min, uint16_t* max)
{
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!read_op(device, buffer, MTPSIGMA_GetCamCanSetInfo5, 8))
        return false;
    const payload_t d = payload_of(buffer);
    item_t item{};
    uint32_t lo = 0, hi = 0;
    if (!item_find(d, 658, &item) || item.count < 2 || !item_element(d, item, 0, &lo) || !item_element(d, item, 1, &hi))
        return false;
    *min = uint16_t(lo);
    *max = uint16_t(hi);
    return true;
}

bool mtpsigma_read_focus_mode(mtpdevice_t& device, uint8_t* out)
{
    return mtpsigma_read_item_u8(device, MTPSIGMA_GetCamDataGroupFocus, 1, out);
}

// --- The settings cache ----------------------------------------------------------------------------

namespace {

// Copies field n of the group into the settings byte; a field that is absent leaves 0.
void mtpsigma_field_byte(const payload_t& d, const uint8_t (&sizes)[16], uint32_t n, uint8_t* out)
{
    uint64_t pos = 0;
    if (group_field(d, sizes, n, &pos))
        *out = d.p[pos];
}

}  // namespace

// Builds a complete new copy in s and replaces the cache only at the end. Groups 1 and 2 are
// required: if either fails, the old cache stays as it was. Groups 3 to 5 are optional, and their
// bytes read as 0 when missing.
void mtpsigma_read_settings(mtpdevice_t& device)
{
    mtpsigmastate_t& sigma = device.sigma;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    uint8_t s[16] = {};
    bool fb_known = false;
    uint8_t fb = 0;

    if (!read_op(device, buffer, MTPSIGMA_GetCamDataGrp1, 4))
        return;
    payload_t d = payload_of(buffer);
    mtpsigma_field_byte(d, GROUP1_SIZES, 0, &s[1]);
    mtpsigma_field_byte(d, GROUP1_SIZES, 1, &s[2]);
    mtpsigma_field_byte(d, GROUP1_SIZES, 3, &s[3]);
    mtpsigma_field_byte(d, GROUP1_SIZES, 4, &s[4]);
    mtpsigma_field_byte(d, GROUP1_SIZES, 5, &s[5]);
    mtpsigma_field_byte(d, GROUP1_SIZES, 10, &s[12]);
    uint64_t pos = 0;
    // Kept apart from s, so a changing frame buffer count alone neither counts as a settings
    // change nor asks for a refresh.
    if (group_field(d, GROUP1_SIZES, 8, &pos)) {
        fb_known = true;
        fb = d.p[pos];
    }

    if (!read_op(device, buffer, MTPSIGMA_GetCamDataGrp2, 4))
        return;
    d = payload_of(buffer);
    mtpsigma_field_byte(d, GROUP_BYTE_SIZES, 2, &s[6]);
    mtpsigma_field_byte(d, GROUP_BYTE_SIZES, 3, &s[7]);
    mtpsigma_field_byte(d, GROUP_BYTE_SIZES, 0, &s[8]);
    mtpsigma_field_byte(d, GROUP_BYTE_SIZES, 13, &s[9]);
    mtpsigma_field_byte(d, GROUP_BYTE_SIZES, 15, &s[10]);

    if (read_op(device, buffer, MTPSIGMA_GetCamDataGrp3, 4))
        mtpsigma_field_byte(payload_of(buffer), GROUP3_SIZES, 15, &s[13]);
    // No minimum length is needed here, since group_field checks the payload itself and a short
    // answer leaves the byte at 0.
    if (mtpdevice_read(device, buffer, MTPSIGMA_GetCamDataGrp4, mtpparams_t{}))
        mtpsigma_field_byte(payload_of(buffer), GROUP_BYTE_SIZES, 7, &s[11]);
    else
        SIGMA_LOG(Verbose, device, "Sigma GetCamDataGrp4 failed, continuous speed unknown");
    if (mtpdevice_read(device, buffer, MTPSIGMA_GetCamDataGrp5, mtpparams_t{})) {
        d = payload_of(buffer);
        // Low byte first: 5600 K is 0x15E0, stored as s[14] = 0xE0 and s[15] = 0x15.
        if (group_field(d, GROUP5_SIZES, 1, &pos)) {
            s[14] = d.p[pos];
            s[15] = d.p[pos + 1];
        }
    } else {
        SIGMA_LOG(Verbose, device, "Sigma GetCamDataGrp5 failed, colour temperature unknown");
    }

    // Must come before the comparison below, which returns early when the settings are unchanged.
    // If the field was absent, the last known count stays.
    if (fb_known) {
        sigma.frame_buffer_known = true;
        sigma.frame_buffer_free = fb;
    }
    // Byte 0 marks the cache as filled. Without it, a first read of all zeros would look the same
    // as an empty cache and be dropped.
    s[0] = 1;
    const bool had = sigma.settings[0] == 1;
    if (had && memcmp(s, sigma.settings, sizeof(s)) == 0)
        return;
    if (!had || s[8] != sigma.settings[8] || s[11] != sigma.settings[11])
        SIGMA_LOG(Info, device, "Sigma drive mode from camera: DriveMode=0x%02x ContinuousSpeed=0x%02x", s[8], s[11]);
    if (!had || s[14] != sigma.settings[14] || s[15] != sigma.settings[15])
        SIGMA_LOG(Info, device, "Sigma colour temperature from camera: %uK (white balance 0x%02x)",
                  unsigned(s[14] | (s[15] << 8)), s[9]);
    memcpy(sigma.settings, s, sizeof(s));
    mtpdevice_request_refresh(device, 0x40 | 0x80);
}

// Fills one 8-byte record per id in RANGE_ITEMS, at the same index: a flag for more than two
// elements, a filled flag, then low end, high end and step, each low byte first. An id the camera
// leaves out keeps its earlier record.
void mtpsigma_read_ranges(mtpdevice_t& device)
{
    static const uint16_t RANGE_ITEMS[5] = {210, 212, 215, 217, 302};
    mtpsigmastate_t& sigma = device.sigma;
    qx::MtpContext context;
    mtpbuffer_t& buffer = context.buffer();
    if (!read_op(device, buffer, MTPSIGMA_GetCamCanSetInfo5, 12))
        return;
    const payload_t d = payload_of(buffer);
    bool changed = false;
    item_walk(d, [&](const item_t& item) {
        if (item.id == 600) {
            uint8_t modes[4] = {};
            // More than four modes are cut to the first four. The spare slots of modes stay 0,
            // which lets the comparison below cover all four bytes.
            const uint8_t n = uint8_t(item.count < 4 ? item.count : 4);
            // Focus modes are bytes whatever the entry's type says.
            const uint64_t base = item.count <= 4 ? item.pos + 8 : uint64_t(item.value);
            if (!fits(d, base, n))
                return;
            memcpy(modes, d.p + base, n);
            if (n != sigma.num_focus_modes || memcmp(modes, sigma.focus_modes, 4) != 0) {
                memcpy(sigma.focus_modes, modes, 4);
                sigma.num_focus_modes = n;
                changed = true;
            }
            return;
        }
        for (int r = 0; r < 5; ++r) {
            if (item.id != RANGE_ITEMS[r])
                continue;
            // Elements beyond the payload read as 0; only those that fit are looked at.
            auto element = [&](uint64_t i) -> uint16_t {
                uint32_t v = 0;
                item_element(d, item, i, &v);
                return uint16_t(v);
            };
            uint8_t rec[8] = {};
            rec[0] = item.count > 2 ? 1 : 0;
            rec[1] = 1;
            const uint16_t lo = element(0), hi = element(1);
            int16_t step = int16_t(element(2));
            const uint64_t base = uint64_t(item.count) * 2 <= 4 ? item.pos + 8 : uint64_t(item.value);
            // Counts the whole two-byte elements left in the payload from base on. It bounds the
            // loop below, so a huge count in the entry cannot make it run past the data.
            const uint64_t fit = base < d.n ? (d.n - base) / 2 : 0;
            const uint64_t last = item.count < fit ? item.count : fit;
            // Picks the smallest positive value from element 2 on. Elements 0, 10, 5 after the two
            // limits give a step of 5, because the leading 0 is replaced by 10 and then by 5. With
            // no positive value the step stays as element 2 gave it.
            for (uint64_t i = 3; i < last; ++i) {
                const int16_t e = int16_t(element(i));
                if (e > 0 && (step <= 0 || e < step))
                    step = e;
            }
            rec[2] = uint8_t(lo);
            rec[3] = uint8_t(lo >> 8);
            rec[4] = uint8_t(hi);
            rec[5] = uint8_t(hi >> 8);
            rec[6] = uint8_t(uint16_t(step));
            rec[7] = uint8_t(uint16_t(step) >> 8);
            if (memcmp(rec, sigma.ranges[r], 8) != 0) {
                memcpy(sigma.ranges[r], rec, 8);
                changed = true;
            }
        }
    });
    // One request covers however many records changed, and an identical read causes none.
    if (changed)
        mtpdevice_request_refresh(device, 0x40 | 0x80);
}

// Uses the same two conditions on which mtpsigma_capture refuses to shoot; keep them in step. The
// change flag is raised only when the result flips.
void mtpsigma_update_capture_support(mtpdevice_t& device)
{
    const bool supported = device.sigma.app_control && device.sigma.movie_mode != 2;
    if (device.camera.capture.is_supported != supported) {
        device.camera.capture.is_supported = supported;
        mtpdevice_set_changed(device, CAMERAUPDATEFLAG_Capture);
    }
}

// A failed read keeps the last known focus mode but turns autofocus support off until a read
// succeeds. Support also needs a focus mode above 1.
void mtpsigma_read_focus_state(mtpdevice_t& device)
{
    mtpsigmastate_t& sigma = device.sigma;
    uint8_t mode = 0;
    const bool read = mtpsigma_read_focus_mode(device, &mode);
    if (read && mode != sigma.focus_mode) {
        sigma.focus_mode = mode;
        mtpdevice_request_refresh(device, 0x40 | 0x80);
    }
    const bool supported = sigma.app_control && sigma.movie_mode != 2 && read && sigma.focus_mode > 1;
    if (device.camera.autofocus.is_supported != supported) {
        device.camera.autofocus.is_supported = supported;
        mtpdevice_set_changed(device, CAMERAUPDATEFLAG_Autofocus);
    }
    mtpsigma_update_capture_support(device);
}

// Each of the three reads handles its own failure, so one that fails does not stop the next.
void mtpsigma::settings_refresh_all(mtpdevice_t& device)
{
    mtpsigma_read_settings(device);
    mtpsigma_read_ranges(device);
    mtpsigma_read_focus_state(device);
}
