// The Sigma fp personality: the vendor operations of a Sigma fp session.
#include "ptpresponder_sigma.h"

#include <algorithm>
#include <cstring>

namespace qxtest {

namespace {

// Simulates a Sigma fp on top of a PtpResponder: the constructor fills in a starting state and
// registers a handler per vendor operation. Settings live in groups and in the item maps, which
// the read handlers serialise and the write handlers replace after checking length and checksum; a
// rejected write raises bad_writes. Pictures live in slots: a snap appends one through add_shot(),
// status reads move it towards its final status, the picture list publishes file addresses, chunk
// reads look files up by those addresses, and a clear removes the slot with its files. Handlers
// refer to the object itself, so it must stay in place while the responder is in use.
enum : uint16_t {
    RC_InvalidParameter = 0x201D,
    RC_DeviceBusy = 0x2019,  // a minor failure: 0x2002 would latch the session as broken
};

// Width in bytes of a value, indexed by group and then field. Row 0 is a filler so that groups 1
// to 5 index directly. Both set_field() and the group write handler rely on it; a wrong width
// would shift the fields that follow in a write.
const uint8_t SIZES[6][16] = {
    {},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 2, 1, 2, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 2, 2, 1, 1, 1, 1, 1, 1, 1, 1},
    {1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1, 1},
    {6, 2, 2, 1, 1, 1, 1, 1, 1, 1, 2, 4, 2, 1, 3, 1},
};

// Sum of the first n bytes modulo 256. Callers leave the checksum byte itself out of n: 6 + 250 +
// 2 is 258, which gives 2.
uint8_t sum8(const std::vector<uint8_t>& b, size_t n)
{
    uint32_t s = 0;
    for (size_t i = 0; i < n; ++i)
        s += b[i];
    return uint8_t(s);
}

void put_u16(std::vector<uint8_t>& out, uint16_t v)
{
    out.push_back(uint8_t(v));
    out.push_back(uint8_t(v >> 8));
}
// Writing the low half first keeps the whole value little-endian: 5600 (0x15E0) becomes E0 15 00
// 00.
void put_u32(std::vector<uint8_t>& out, uint32_t v)
{
    put_u16(out, uint16_t(v));
    put_u16(out, uint16_t(v >> 16));
}
// The caller must have checked that four bytes exist at this offset. The bytes are widened before
// shifting so that a top byte of 0x80 or more does not land in the sign bit of an int.
uint32_t get_u32(const std::vector<uint8_t>& b, size_t at)
{
    return uint32_t(b[at]) | (uint32_t(b[at + 1]) << 8) | (uint32_t(b[at + 2]) << 16) | (uint32_t(b[at + 3]) << 24);
}

void answer(mtpbuffer_t* out, const std::vector<uint8_t>& bytes)
{
    mtpbuffer_write_bytes(*out, bytes.data(), bytes.size());
}

// Serialises a group as a zero byte, two bitmap bytes and the values; unlike a write, it has no
// checksum. The map iterates in ascending field order, which is what lets a reader match values to
// bits. Group 1 as the constructor leaves it has fields 0, 1, 3, 4, 5, 8 and 12, so the bitmaps
// are 0x3B and 0x11, followed by seven value bytes.
std::vector<uint8_t> group_bytes(const std::map<int, std::vector<uint8_t>>& fields)
{
    std::vector<uint8_t> out{0, 0, 0};
    for (const auto& [field, value] : fields) {
        out[field < 8 ? 1 : 2] |= uint8_t(1u << (field % 8));
        out.insert(out.end(), value.begin(), value.end());
    }
    return out;
}

// Builds a total length, an item count, one 12-byte entry per item and then the data that did not
// fit in the entries. Entries and data grow in separate buffers because offsets depend on the
// number of entries, which is known up front.
std::vector<uint8_t> item_list(const std::map<uint16_t, SigmaCamera::Item>& items)
{
    std::vector<uint8_t> head, tail;
    const size_t data_at = 8 + 12 * items.size();
    for (const auto& [id, item] : items) {
        const size_t size = item.type == 1 ? 1 : 2;
        put_u16(head, id);
        put_u16(head, item.type);
        put_u32(head, uint32_t(item.elements.size()));
        std::vector<uint8_t> bytes;
        for (uint16_t e : item.elements) {
            bytes.push_back(uint8_t(e));
            if (size == 2)
                bytes.push_back(uint8_t(e >> 8));
        }
        // Up to four bytes of data sit in the entry itself, padded with zeros; longer data goes to
        // the tail and the entry holds its offset from the start of the answer. A single item with
        // five one-byte elements has offset 8 + 12 = 20 and a total length of 25.
        if (bytes.size() <= 4) {
            bytes.resize(4, 0);
            head.insert(head.end(), bytes.begin(), bytes.end());
        } else {
            put_u32(head, uint32_t(data_at + tail.size()));
            tail.insert(tail.end(), bytes.begin(), bytes.end());
        }
    }
    std::vector<uint8_t> out;
    put_u32(out, uint32_t(data_at + tail.size()));
    put_u32(out, uint32_t(items.size()));
    out.insert(out.end(), head.begin(), head.end());
    out.insert(out.end(), tail.begin(), tail.end());
    return out;
}

}  // namespace

// Deterministic contents, so a test can recompute what a download should hold from the size and
// seed. Seed 0 starts 0, 3, 7, 11. The unsigned arithmetic wraps for large inputs.
std::vector<uint8_t> SigmaCamera::pattern(uint32_t size, uint32_t seed)
{
    std::vector<uint8_t> bytes(size);
    for (uint32_t i = 0; i < size; ++i)
        bytes[i] = uint8_t((i * 31 + seed * 7) >> 3);
    return bytes;
}

// Stores the value little-endian at the width from SIZES: group 5 field 1 is two bytes wide, so
// 5600 is kept as E0 15. Higher bytes that do not fit are dropped.
void SigmaCamera::set_field(int group, int field, uint32_t value)
{
    std::vector<uint8_t> bytes(SIZES[group][field]);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = uint8_t(value >> (8 * i));
    groups[group][field] = bytes;
}

// Appends a slot that already has its final status; the snap handler turns it back to in progress
// when needed. The returned reference survives further shots, since a deque keeps references valid
// when appending, but not the clearing of slots.
SigmaCamera::Slot& SigmaCamera::add_shot(const std::vector<std::pair<std::string, uint32_t>>& files, uint16_t status)
{
    Slot slot{tail, status, 0, 0, status, {}};
    for (const auto& [name, size] : files) {
        File f;
        f.name = name;
        // Text after the first dot. A name without a dot becomes its own extension, because npos +
        // 1 wraps to 0.
        f.ext = name.substr(name.find('.') + 1);
        f.bytes = pattern(size, m_next_address);
        f.address = m_next_address;
        // Addresses only have to be distinct: a chunk read matches the start address exactly and
        // carries its offset separately, so the spacing does not limit the file size.
        m_next_address += 0x100000;
        slot.files.push_back(f);
    }
    // ImageIDs run from 1 to 200 and then return to 1. Zero is skipped because the status read
    // treats it as no particular image.
    tail = uint8_t(tail == 200 ? 1 : tail + 1);
    slots.push_back(slot);
    return slots.back();
}

SigmaCamera::SigmaCamera(PtpResponder& camera) : m_camera(camera)
{
    camera.set_identity("SIGMA", "fp", "SIGFP-0001");
    // Advertises the whole code range, including codes such as 0x901A that get no handler here.
    for (uint16_t op = 0x9012; op <= 0x903A; ++op)
        array_push(camera.deviceinfo().supported_operations, op);

    // A camera in App mode: 1/125 s, f/4, ISO 800, exposure 0, P, evaluative, single, Auto WB, JPEG Fine.
    set_field(1, 0, 0x38 + 7 * 8);  // APEX 7 (1/128 s)
    set_field(1, 1, 0x28);
    set_field(1, 3, 0);
    set_field(1, 4, 0x38);
    set_field(1, 5, 0);
    set_field(1, 8, 4);
    set_field(1, 12, 1);
    set_field(2, 0, 1);
    set_field(2, 2, 1);
    set_field(2, 3, 1);
    set_field(2, 13, 1);
    set_field(2, 15, 2);
    set_field(3, 15, 0);
    set_field(4, 7, 0);
    set_field(5, 1, 5600);
    can_set[600] = Item{1, {1, 2, 3}};
    can_set[658] = Item{3, {0, 1000}};
    focus[1] = Item{1, {2}};
    focus[81] = Item{3, {500}};
    movie[1] = Item{1, {1}};

    const auto get_group = [this](int g) {
        return [this, g](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
            answer(out, group_bytes(groups[g]));
            return MTPRESPONSE_OK;
        };
    };
    // A data-group write: [n][bitmap 1][bitmap 2][values][checksum], n the bytes before the checksum.
    const auto set_group = [this](int g) {
        return [this, g](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
            const std::vector<uint8_t>& b = cmd.data_out;
            // The length byte counts neither itself nor the checksum. Writing 0x30 to field 1 of
            // group 1 is 03 02 00 30 35: five bytes, length 3, sum 0x35. The size test comes first
            // because the later ones index the data.
            if (b.size() < 4 || b[0] != b.size() - 2 || sum8(b, b.size() - 1) != b.back()) {
                ++bad_writes;
                return RC_InvalidParameter;
            }
            const uint32_t bits = b[1] | (b[2] << 8);
            size_t at = 3;
            for (int f = 0; f < 16; ++f) {
                if (!(bits & (1u << f)))
                    continue;
                const size_t n = SIZES[g][f];
                // The last byte is the checksum, so a value may not reach into it even when the
                // bitmap claims more fields than were sent.
                if (at + n > b.size() - 1) {
                    ++bad_writes;
                    return RC_InvalidParameter;
                }
                groups[g][f] = std::vector<uint8_t>(b.begin() + long(at), b.begin() + long(at + n));
                at += n;
            }
            return MTPRESPONSE_OK;
        };
    };
    // Entry 0 is a filler, so the index is the group number.
    const uint16_t gets[] = {0, 0x9012, 0x9013, 0x9014, 0x9023, 0x9027};
    const uint16_t sets[] = {0, 0x9016, 0x9017, 0x9018, 0x9024, 0x9028};
    for (int g = 1; g <= 5; ++g) {
        camera.on(gets[g], get_group(g));
        camera.on(sets[g], set_group(g));
    }

    // The lambda refers to the member map passed in, not to a copy, so a read shows later writes
    // and changes made by a test.
    const auto get_items = [](std::map<uint16_t, Item>& items) {
        return [&items](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
            answer(out, item_list(items));
            return MTPRESPONSE_OK;
        };
    };
    // An item write: one item (u32 20, u32 1, id, type, u32 1, u32 value, u32 0) and its checksum.
    const auto set_item = [this](std::map<uint16_t, Item>* items) {
        return [this, items](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
            const std::vector<uint8_t>& b = cmd.data_out;
            if (b.size() != 25 || get_u32(b, 0) != 20 || get_u32(b, 4) != 1 || sum8(b, 24) != b[24]) {
                ++bad_writes;
                return RC_InvalidParameter;
            }
            const uint16_t id = uint16_t(b[8] | (b[9] << 8));
            const uint16_t type = uint16_t(b[10] | (b[11] << 8));
            const uint32_t value = get_u32(b, 16);
            if (items)
                (*items)[id] = Item{type, {uint16_t(value)}};
            else
                op_permission = uint8_t(value);
            return MTPRESPONSE_OK;
        };
    };
    camera.on(0x9030, get_items(can_set));
    camera.on(0x9031, get_items(focus));
    camera.on(0x9033, get_items(movie));
    camera.on(0x9032, set_item(&focus));
    camera.on(0x9034, set_item(&movie));
    camera.on(0x903A, set_item(nullptr));

    camera.on(0x9035, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        if (config_api_failures > 0) {
            --config_api_failures;
            return RC_DeviceBusy;
        }
        answer(out, {1, 0, 0, 0});
        return MTPRESPONSE_OK;
    });
    camera.on(0x902F, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t*) -> uint16_t { return close_response; });
    camera.on(0x9019, [this](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
        const std::vector<uint8_t>& b = cmd.data_out;
        if (b.size() != 8 || b[0] != 6 || sum8(b, 7) != b[7]) {
            ++bad_writes;
            return RC_InvalidParameter;
        }
        // The stored copy includes the length byte and the checksum.
        clock = b;
        return MTPRESPONSE_OK;
    });
    camera.on(0x902B, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        if (frame.empty())
            return RC_DeviceBusy;
        std::vector<uint8_t> b;
        // The first word counts the bytes after itself: four of padding and zeros, no, two header
        // fields and the frame, so 1000 frame bytes give 1006 and an answer of 1010 bytes, with
        // the JPEG at byte 10.
        put_u32(b, uint32_t(frame.size() + 6));
        b.resize(8, 0);
        put_u16(b, 2);
        b.insert(b.end(), frame.begin(), frame.end());
        answer(out, b);
        return MTPRESPONSE_OK;
    });

    // SnapCommand [2][mode][1][mode + 3]: a shot (2) or an autofocus drive (3) in a new slot.
    camera.on(0x901B, [this](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
        const std::vector<uint8_t>& b = cmd.data_out;
        if (b.size() != 4 || b[0] != 2 || b[2] != 1 || b[3] != b[1] + 3 || (b[1] != 2 && b[1] != 3)) {
            ++bad_writes;
            return RC_InvalidParameter;
        }
        ++snaps;
        // Both branches yield a reference to the stored slot, so the changes below reach the
        // database. next_shot is not used up: another snap makes the same file names at new
        // addresses.
        Slot& slot = b[1] == 2 ? add_shot(next_shot, shot_status) : add_shot({}, af_status);
        // Applies to autofocus slots as well. The final status stays in final_status while status
        // shows in progress.
        slot.reads_until_final = shot_reads;
        if (slot.reads_until_final > 0)
            slot.status = 0x0002;
        return MTPRESPONSE_OK;
    });
    camera.on(0x9015, [this](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        const uint8_t id = uint8_t(cmd.params.empty() ? 0 : cmd.params[0]);
        // An empty database reports head equal to tail.
        const uint8_t head = slots.empty() ? tail : slots.front().id;
        uint16_t status = 0;
        uint8_t destination = 0;
        for (Slot& s : slots) {
            if (id == 0 || s.id != id)
                continue;
            // The countdown happens before the status is copied, so the read that reaches zero
            // already shows the final status: with a count of 2 the first read gives 0x0002 and
            // the second the final one. An unknown ImageID still gets OK, with status 0.
            if (s.reads_until_final > 0 && --s.reads_until_final == 0)
                s.status = s.final_status;
            status = s.status;
            destination = s.destination;
        }
        answer(out, {0, id, head, tail, uint8_t(status), uint8_t(status >> 8), destination});
        return MTPRESPONSE_OK;
    });
    camera.on(0x901C, [this](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t*) -> uint16_t {
        const uint8_t id = uint8_t(cmd.params.empty() ? 0 : cmd.params[0]);
        if (cmd.data_out.size() != 1 || cmd.data_out[0] != id) {
            ++bad_writes;
            return RC_InvalidParameter;
        }
        // Recorded even if no slot has this ImageID, so a test sees repeated clears too.
        cleared.push_back(id);
        slots.erase(std::remove_if(slots.begin(), slots.end(), [id](const Slot& s) { return s.id == id; }),
                    slots.end());
        return MTPRESPONSE_OK;
    });
    camera.on(0x902C, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        std::map<uint16_t, Item> items;
        items[2] = Item{3, {camera_status}};
        Item ids{1, {}};
        for (const Slot& s : slots)
            ids.elements.push_back(s.id);
        items[5] = ids;
        answer(out, item_list(items));
        return MTPRESPONSE_OK;
    });
    // The picture list: every file of every slot, in database order.
    camera.on(0x902D, [this](PtpResponder&, const PtpCommand&, mtpbuffer_t* out) -> uint16_t {
        std::vector<const File*> files;
        for (const Slot& s : slots)
            for (const File& f : s.files)
                files.push_back(&f);
        std::vector<uint8_t>& b = m_list;
        b.clear();
        put_u32(b, 0);
        put_u32(b, uint32_t(files.size()));
        // Offsets count from the start of the answer: two words, one offset per file, 28-byte
        // records, then the names. Two files put the records at 16 and 44 and the names at 72; a
        // 12-character first name puts the second at 85.
        const size_t records = 8 + 4 * files.size();
        for (size_t i = 0; i < files.size(); ++i)
            put_u32(b, uint32_t(records + i * 28));
        const size_t names = records + 28 * files.size();
        size_t name_at = names;
        for (const File* f : files) {
            put_u32(b, f->address);
            // Signed 64-bit arithmetic lets stated_off be negative, which makes the list
            // understate the size while chunk reads still use the real bytes.
            put_u32(b, uint32_t(int64_t(f->bytes.size()) + stated_off));
            put_u32(b, 0);
            put_u32(b, uint32_t(name_at));
            // Four bytes padded with zeros; a four-character extension fills them with no
            // terminator.
            char ext[4] = {};
            memcpy(ext, f->ext.data(), std::min<size_t>(4, f->ext.size()));
            b.insert(b.end(), ext, ext + 4);
            put_u16(b, 6000);
            put_u16(b, 4000);
            put_u32(b, 0);
            name_at += f->name.size() + 1;
        }
        for (const File* f : files) {
            b.insert(b.end(), f->name.begin(), f->name.end());
            b.push_back(0);
        }
        answer(out, b);
        return MTPRESPONSE_OK;
    });
    // A file chunk: u32 L, L bytes, u16 next (1 while more follows).
    camera.on(0x9022, [this](PtpResponder&, const PtpCommand& cmd, mtpbuffer_t* out) -> uint16_t {
        // Counted before the busy check, so refused reads are included.
        ++chunk_reads;
        if (failing_chunks > 0) {
            --failing_chunks;
            return RC_DeviceBusy;
        }
        const uint32_t address = cmd.params.size() > 0 ? cmd.params[0] : 0;
        const uint64_t offset = cmd.params.size() > 1 ? cmd.params[1] : 0;
        const uint64_t max = cmd.params.size() > 2 ? cmd.params[2] : 0;
        for (const Slot& s : slots) {
            for (const File& f : s.files) {
                if (f.address != address)
                    continue;
                uint64_t end = f.bytes.size();
                if (short_file_at != 0 && short_file_at < end)
                    end = short_file_at;
                // Clamping the start keeps end - from from wrapping below zero; an offset past the
                // end gives an empty chunk with next = 0. For a 3000-byte file read 2048 at a
                // time, the first chunk has 2048 bytes and next = 1, the second 952 and next = 0.
                const uint64_t from = std::min<uint64_t>(offset, end);
                const uint64_t length = std::min<uint64_t>(max, end - from);
                const uint32_t l32 = uint32_t(length);
                mtpbuffer_write_bytes(*out, &l32, 4);
                mtpbuffer_write_bytes(*out, f.bytes.data() + from, length);
                const uint16_t next = from + length < end ? 1 : 0;
                mtpbuffer_write_bytes(*out, &next, 2);
                return MTPRESPONSE_OK;
            }
        }
        return RC_InvalidParameter;
    });
}

}  // namespace qxtest
