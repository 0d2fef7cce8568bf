// The refusal lines of the GRID transport. Whatever a peer sends, refused or malformed, writes at most
// a line a minute per address and kind of refusal, and all peers together a few dozen lines a minute:
// the log goes to the disk the photos go to, and a host that floods or forges sources must not fill it.
// A line names the address and never carries a peer's raw bytes (a hex prefix at most).
#pragma once

#include "qx/core/time.h"

#include <cstdint>
#include <list>
#include <mutex>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace qx {

// Where a refused frame, datagram or connection came from, for the budget of its lines.
enum NoticeSource : uint8_t {
    NOTICE_Proven = 0,     // a TCP peer (a connection, a handshake): the address is real
    NOTICE_Forgeable = 1,  // a datagram's source address, keyed or not: any host can write any
    NOTICE_Sources = 2,
};

// The refusal lines of the whole computer. Each kind of refusal of one address writes at most one line
// a minute, with the count since its last line; and all addresses together write at most
// kNoticeLinesPerMinute lines a minute per source. Past that a refusal only counts, and once the minute
// is over one line says how many were refused from how many addresses: a host that forges source
// addresses, or holds many, would otherwise write a line a minute for each one. The budget of proven
// sources is apart, so that datagrams, forged or replayed, cannot hide a real computer turned away
// (another studio key, another version). Only keys that wrote a line are kept, the oldest dropped
// first when the table is full: they are what keeps an address quiet for its minute, and a flood of
// new addresses never writes enough lines to push out one noted a minute ago. Used by the main thread
// and the threads of the ZAP handler and the handshake watch, hence the lock; nothing calls out while
// it is held but the log.
class NoticeBook {
public:
    static constexpr int64_t kIntervalUs = 60 * 1000000LL;
    static constexpr uint32_t kLinesPerMinute = 20;
    static constexpr size_t kMaxKeys = 1024;
    static constexpr size_t kMaxCountedAddresses = 16384;

    // Whether a line for key (one kind of refusal of address) may be written now; count then holds the
    // refusals of key since its last line, this one included. False: counted for a later line.
    bool take(const std::string& key, const std::string& address, NoticeSource source, uint32_t* count);
    // Counts a refusal of key for its next line without writing one.
    void count(const std::string& key);
    // Writes the line for the minute that is over, when refusals went without a line of their own.
    void flush();
    // Forgets every key and the minute's counts (tests: a new minute for each case).
    void clear();
    // Replaces the clock (microseconds); tests move it on.
    void setClock(int64_t (*clock)());

private:
    void roll(int64_t now);  // with the lock held

    struct Entry {
        int64_t logged_us = 0;
        uint32_t count = 0;
        std::list<std::string>::iterator order;
    };
    std::mutex m_lock;
    int64_t (*m_clock)() = &time_now_us;
    std::unordered_map<std::string, Entry> m_entries;
    std::list<std::string> m_order;  // the keys by their last line, oldest first
    int64_t m_minute_us = 0;         // when the minute being counted began; 0: none yet
    uint32_t m_lines[NOTICE_Sources] = {};
    uint64_t m_unwritten = 0;        // refusals past the budget in this minute
    std::unordered_set<std::string> m_unwrittenFrom;  // their addresses (bounded)
};

// A peer address for a log line: ZeroMQ and Qt give dotted text, but nothing from outside reaches the
// log unchecked.
std::string network_printable(const char* text);

}  // namespace qx
