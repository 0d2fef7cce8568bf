// Identifiers: an atomic process-wide counter, and time-based RFC 4122 version-1 identifiers.
//
// Uniqueness of the time-based identifiers rests on three things: the timestamp is strictly increasing
// across all threads of the process (one atomic last value, advanced by compare-and-swap, so two threads
// never draw the same value in the same microsecond), the clock sequence is drawn at random once per
// process (two processes on one machine, or a clock set back between runs, do not repeat each other),
// and the node is the machine's hardware address (a random multicast node when it has none, which can
// never equal a real adapter's address).
#include "qx/core/uuid.h"

#include "qx/core/string.h"

#include <atomic>
#include <cstring>
#include <ctime>
#include <mutex>
#include <random>

#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

std::atomic<uint64_t> g_next_unique_id{1};
std::atomic<uint64_t> g_last_timestamp{0};

// The multicast bit of the first address byte, as bit 40 of the 48-bit node.
constexpr uint64_t NODE_MULTICAST_BIT = 0x010000000000ull;
constexpr uint64_t NODE_MASK = 0xFFFFFFFFFFFFull;

uint64_t random_u64()
{
    uint64_t value = 0;
    if (getrandom(&value, sizeof(value), 0) == ssize_t(sizeof(value)))
        return value;
    // No kernel entropy call: mix the device, the clock and the process id.
    std::random_device device;
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    std::seed_seq seed{device(), device(), uint32_t(ts.tv_nsec), uint32_t(ts.tv_sec), uint32_t(getpid())};
    std::mt19937_64 engine(seed);
    return engine();
}

struct UuidProcessState {
    uint64_t node;
    uint16_t clock_seq;  // 14 bits
};

const UuidProcessState& uuid_process_state()
{
    static const UuidProcessState state = [] {
        UuidProcessState s;
        s.node = uuid_node();
        if (s.node == 0)
            s.node = (random_u64() & NODE_MASK) | NODE_MULTICAST_BIT;
        s.clock_seq = uint16_t(random_u64() & 0x3FFF);
        return s;
    }();
    return state;
}

inline char* put_hex(char* out, uint64_t value, int digits)
{
    static const char hex[] = "0123456789abcdef";
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = hex[value & 15];
        value >>= 4;
    }
    return out + digits;
}

} // namespace

uint64_t unique_id_next()
{
    return g_next_unique_id.fetch_add(1, std::memory_order_relaxed);
}

uint64_t uuid_timestamp(uint64_t offset)
{
    timespec ts{};
    clock_gettime(CLOCK_REALTIME, &ts);
    // Whole microseconds, seconds in 64 bits (no 2038 limit); a clock before 1970 counts as 1970.
    int64_t seconds = int64_t(ts.tv_sec);
    int64_t micros = int64_t(ts.tv_nsec) / 1000;
    uint64_t t = seconds < 0 ? 0 : uint64_t(seconds) * 10000000ull + uint64_t(micros) * 10ull;
    uint64_t last = g_last_timestamp.load(std::memory_order_relaxed);
    uint64_t next;
    do {
        next = last >= t ? last + 1 : t;
    } while (!g_last_timestamp.compare_exchange_weak(last, next, std::memory_order_relaxed));
    return next + offset;
}

uint64_t uuid_node()
{
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0)
        return 0;
    uint64_t node = 0;
    for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
        if (!ifa->ifa_addr || ifa->ifa_addr->sa_family != AF_PACKET || (ifa->ifa_flags & IFF_LOOPBACK))
            continue;
        const sockaddr_ll* ll = reinterpret_cast<const sockaddr_ll*>(ifa->ifa_addr);
        if (ll->sll_hatype != ARPHRD_ETHER || ll->sll_halen != 6)
            continue;
        uint64_t address = 0;
        for (int i = 0; i < 6; ++i)
            address = (address << 8) | ll->sll_addr[i];
        if (address == 0)
            continue;  // an unset address says nothing about the machine
        node = address;
        break;
    }
    freeifaddrs(list);
    return node;
}

void uuid_make(uint64_t out[2])
{
    const UuidProcessState& state = uuid_process_state();
    uint64_t t = uuid_timestamp(UUID_EPOCH_OFFSET);
    uint64_t time_low = t & 0xFFFFFFFFull;
    uint64_t time_mid = (t >> 32) & 0xFFFF;
    uint64_t time_hi_and_version = ((t >> 48) & 0x0FFF) | 0x1000;
    uint64_t clock_seq = 0x8000u | state.clock_seq;  // variant 10
    out[0] = time_low << 32 | time_mid << 16 | time_hi_and_version;
    out[1] = clock_seq << 48 | (state.node & NODE_MASK);
}

void uuid_format(const uint64_t words[2], char text[UUID_TEXT_LENGTH + 1])
{
    char* p = text;
    p = put_hex(p, words[0] >> 32, 8);
    *p++ = '-';
    p = put_hex(p, (words[0] >> 16) & 0xFFFF, 4);
    *p++ = '-';
    p = put_hex(p, words[0] & 0xFFFF, 4);
    *p++ = '-';
    p = put_hex(p, words[1] >> 48, 4);
    *p++ = '-';
    p = put_hex(p, words[1] & NODE_MASK, 12);
    *p = 0;
}

bool string_set_uuid(string_t* obj)
{
    uint64_t words[2];
    char text[UUID_TEXT_LENGTH + 1];
    uuid_make(words);
    uuid_format(words, text);
    return string_set_n(obj, text, UUID_TEXT_LENGTH);
}
