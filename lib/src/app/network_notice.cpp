/*
 * Limits how often refused GRID traffic reaches the log while still counting it. A refusal enters
 * through notePeer or noteDatagram, and notePeerAs turns the peer's text into a printable address
 * and asks the NoticeBook whether a line may be written now. The book allows one line per key in
 * each interval and a fixed number per source in each window; refusals over that number are summed
 * up in one line when the window ends. The book's state is shared under one mutex.
 */
#include "app/network_notice.h"

#include "app/network.h"
#include "qx/core/log.h"

#include <algorithm>

namespace {

// Bytes of a refused frame or datagram shown in its line at most.
constexpr size_t kNoticeHexBytes = 32;

// At most kNoticeHexBytes bytes as hex pairs, for a log line that must never carry raw bytes.
std::string hex_prefix(const void* bytes, size_t size)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // A null pointer shows no bytes, whatever size says.
    const size_t n = p ? std::min(size, kNoticeHexBytes) : 0;
    for (size_t i = 0; i < n; ++i) {
        out += digits[p[i] >> 4];
        out += digits[p[i] & 15];
    }
    if (size > n)
        out += "...";
    return out;
}

}  // namespace

namespace qx {

// Spaces, control characters and bytes outside ASCII become '?', so a peer's text cannot break or
// forge a log line; it is cut at 64 characters.
std::string network_printable(const char* text)
{
    std::string out;
    for (const char* p = text ? text : ""; *p && out.size() < 64; ++p)
        out += (*p > 32 && *p < 127) ? *p : '?';
    return out.empty() ? "unknown" : out;
}

bool NoticeBook::take(const std::string& key, const std::string& address, NoticeSource source, uint32_t* count)
{
    std::lock_guard<std::mutex> lock(m_lock);
    const int64_t now = m_clock();
    roll(now);
    auto it = m_entries.find(key);
    // A repeat within the interval is only counted: after a first line, three repeats and then a
    // refusal past the interval, the next line reports 4.
    if (it != m_entries.end() && now - it->second.logged_us < kIntervalUs) {
        ++it->second.count;
        return false;
    }
    // Each source has its own allowance, so a flood of forgeable notices cannot use up the lines
    // of proven ones. A new key gets no entry here, so it pushes no known key out.
    if (m_lines[source] >= kLinesPerMinute) {
        ++m_unwritten;
        if (m_unwrittenFrom.size() < kMaxCountedAddresses)
            m_unwrittenFrom.insert(address);
        if (it != m_entries.end())
            ++it->second.count;
        return false;
    }
    ++m_lines[source];
    if (it == m_entries.end()) {
        if (m_entries.size() >= kMaxKeys) {
            // m_order runs from the key logged longest ago to the latest; the evicted key's
            // pending count goes with it.
            m_entries.erase(m_order.front());
            m_order.pop_front();
        }
        it = m_entries.emplace(key, Entry()).first;
        it->second.order = m_order.insert(m_order.end(), key);
    } else {
        m_order.splice(m_order.end(), m_order, it->second.order);
    }
    *count = it->second.count + 1;
    it->second.count = 0;
    it->second.logged_us = now;
    return true;
}

void NoticeBook::count(const std::string& key)
{
    std::lock_guard<std::mutex> lock(m_lock);
    auto it = m_entries.find(key);
    if (it != m_entries.end())
        ++it->second.count;
}

void NoticeBook::flush()
{
    std::lock_guard<std::mutex> lock(m_lock);
    roll(m_clock());
}

void NoticeBook::setClock(int64_t (*clock)())
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_clock = clock;
}

// Runs with m_lock held by the caller. A clock that went backwards also starts a new window.
void NoticeBook::roll(int64_t now)
{
    if (m_minute_us != 0 && now - m_minute_us < kIntervalUs && now >= m_minute_us)
        return;
    if (m_unwritten != 0)
        log_printf(LOGLEVEL_Warning, LOGCATEGORY_Network,
                   "%llu more refused GRID frames, datagrams and connections in the last minute, from %s%zu "
                   "addresses, were counted without a line each (at most %u such lines a minute)",
                   static_cast<unsigned long long>(m_unwritten),
                   m_unwrittenFrom.size() >= kMaxCountedAddresses ? "more than " : "", m_unwrittenFrom.size(),
                   unsigned(kLinesPerMinute * NOTICE_Sources));
    // Zero means no window is open, so a clock reading of 0 is stored as 1.
    m_minute_us = now != 0 ? now : 1;
    for (uint32_t& lines : m_lines)
        lines = 0;
    m_unwritten = 0;
    m_unwrittenFrom.clear();
}

void NoticeBook::clear()
{
    std::lock_guard<std::mutex> lock(m_lock);
    m_entries.clear();
    m_order.clear();
    m_minute_us = 0;
    for (uint32_t& lines : m_lines)
        lines = 0;
    m_unwritten = 0;
    m_unwrittenFrom.clear();
}

bool Network::notePeer(const char* peer, const char* what, const void* bytes, size_t size, LogLevel level,
                       const char* rule)
{
    return notePeerAs("", peer, what, bytes, size, level, rule);
}

void Network::noteDatagram(const char* peer, const char* what, const void* bytes, size_t size)
{
    // The earlier value is put back, so a call made while the flag is already set leaves it set.
    const bool forgeable = m_forgeable;
    m_forgeable = true;
    notePeer(peer, what, bytes, size);
    m_forgeable = forgeable;
}

bool Network::notePeerAs(const char* kind, const char* peer, const char* what, const void* bytes, size_t size,
                         LogLevel level, const char* rule)
{
    // Counted before the book decides, so refusals without a line are included.
    ++m_refused;
    const std::string address = network_printable(peer);
    uint32_t count = 0;
    if (!m_notices.take(std::string(kind) + " " + address, address, m_forgeable ? NOTICE_Forgeable : NOTICE_Proven,
                        &count))
        return false;
    if (rule)
        log_printf(level, LOGCATEGORY_Network,
                   "%s: %s (failed msgdata validation: %s; %u times since the last report; first bytes: %s)", what,
                   address.c_str(), rule, count, hex_prefix(bytes, size).c_str());
    else
        log_printf(level, LOGCATEGORY_Network, "%s: %s (%u times since the last report; first bytes: %s)", what,
                   address.c_str(), count, hex_prefix(bytes, size).c_str());
    return true;
}

}  // namespace qx
