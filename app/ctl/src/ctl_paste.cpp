// Bracketed paste and the paste-region bookkeeping that keeps regions in step
// with every insertion and deletion of the buffer.
#include "ctl_paste.h"

#include "ctl_render.h"
#include "ctl_terminal.h"
#include "ctl_unicode.h"

#include <cstdio>

namespace linenoise {

// Gathers bytes up to the end marker, then inserts them as one edit. Input that does not fit is
// still read to the marker, because bytes left behind would be taken for keystrokes; it is then
// dropped whole with a beep.
void read_paste(State& st)
{
    static const char kEnd[] = "\x1b[201~";
    const size_t kEndLen = 6;
    // Stays 0 when no further region can be recorded or the buffer is full, which makes the first
    // content byte overflow.
    size_t room = 0;
    if (st.paste_regions.size() < kMaxPasteRegions && st.buffer.size() < kMaxLine)
        room = kMaxLine - st.buffer.size();

    std::string content;
    bool overflow = false;
    size_t matched = 0;
    auto append = [&](const char* bytes, size_t n) {
        if (overflow)
            return;
        if (content.size() + n > room) {
            overflow = true;
            return;
        }
        content.append(bytes, n);
    };
    char c;
    while (read_key(st.in_fd, c) == 1) {
        if (c == kEnd[matched]) {
            if (++matched == kEndLen)
                break;
            continue;
        }
        // The bytes held back as a possible marker were content after all. With ESC [ 2 0 matched
        // and 'x' arriving, those four bytes are appended first, then 'x'.
        if (matched > 0) {
            append(kEnd, matched);
            matched = 0;
        }
        // ESC occurs only at the start of the marker, so after a mismatch it is the one byte that
        // can begin a new match.
        if (c == '\x1b')
            matched = 1;
        else
            append(&c, 1);
    }
    if (overflow) {
        beep();
        return;
    }
    if (content.empty())
        return;

    // Normalise line ends: CR LF and lone CR both become LF.
    size_t w = 0;
    // Works in place, since w never passes r: the six bytes "a\r\nb\rc" shrink to the five bytes
    // "a\nb\nc".
    for (size_t r = 0; r < content.size(); ++r) {
        if (content[r] == '\r') {
            content[w++] = '\n';
            if (r + 1 < content.size() && content[r + 1] == '\n')
                ++r;
        } else {
            content[w++] = content[r];
        }
    }
    content.resize(w);

    // One line below 200 bytes is easy to read in place, so it goes in like typed text and gets no
    // region.
    if (content.find('\n') == std::string::npos && content.size() < kPasteRegionMinBytes) {
        insert_typed(st, content.data(), content.size());
        return;
    }
    // Taken before the insertion, which moves the cursor past the new text. The region is added
    // afterwards, as insert_text would otherwise shift it along with the others.
    size_t p = st.cursor;
    if (!insert_text(st, content.data(), content.size())) {
        beep();
        return;
    }
    add_paste_region(st, p, p + content.size());
    refresh(st);
}

// Inserts at the cursor and keeps the regions in step. For a region [4,10) and three new bytes: at
// 4 it moves to [7,13), at 10 it stays, at 6 it is dropped. On false nothing has changed.
bool insert_text(State& st, const char* bytes, size_t length)
{
    if (length > kMaxLine || st.buffer.size() + length > kMaxLine)
        return false;
    size_t q = st.cursor;
    st.buffer.insert(q, bytes, length);
    st.cursor = q + length;
    std::vector<PasteRegion> kept;
    kept.reserve(st.paste_regions.size());
    for (PasteRegion r : st.paste_regions) {
        if (r.start >= q) {
            r.start += length;
            r.end += length;
        } else if (q < r.end) {
            continue;  // typed into the region: it dissolves into plain text
        }
        kept.push_back(r);
    }
    st.paste_regions.swap(kept);
    return true;
}

// Adjusts the regions only; the bytes themselves are erased elsewhere, with the same offset and
// length. Deleting 3 bytes at 2 moves [5,9) to [2,6), while a region ending at 2 stays.
void drop_paste_regions(State& st, size_t at, size_t length)
{
    std::vector<PasteRegion> kept;
    kept.reserve(st.paste_regions.size());
    for (PasteRegion r : st.paste_regions) {
        if (r.start >= at + length) {
            r.start -= length;
            r.end -= length;
        } else if (r.end > at) {
            continue;  // touches the deleted bytes
        }
        kept.push_back(r);
    }
    st.paste_regions.swap(kept);
}

void add_paste_region(State& st, size_t start, size_t end)
{
    if (start >= end || st.paste_regions.size() >= kMaxPasteRegions)
        return;
    // Keeps the list ordered by start, which display_text relies on when it walks buffer and
    // regions together.
    auto it = st.paste_regions.begin();
    while (it != st.paste_regions.end() && it->start <= start)
        ++it;
    st.paste_regions.insert(it, PasteRegion{start, end});
}

std::string placeholder_text(const PasteRegion& region, const std::string& buffer)
{
    // A text has one line more than it has newlines: "a\nb" counts as 2.
    size_t lines = 1;
    for (size_t i = region.start; i < region.end && i < buffer.size(); ++i)
        lines += buffer[i] == '\n';
    char text[64];
    if (lines < 2)
        std::snprintf(text, sizeof text, "[... %zu pasted chars ...]", region.end - region.start);
    else
        std::snprintf(text, sizeof text, "[... %zu pasted lines ...]", lines);
    return text;
}

bool placeholders(const State& st, std::vector<Placeholder>& list)
{
    list.clear();
    if (st.buffer.empty())
        return false;
    // Skips regions that are empty or reach past the buffer, so callers can slice the buffer with
    // the offsets they get.
    for (const PasteRegion& r : st.paste_regions) {
        if (r.start < r.end && r.end <= st.buffer.size())
            list.push_back({r.start, r.end, placeholder_text(r, st.buffer)});
    }
    return !list.empty();
}

// Ranges are half-open, so a region that merely touches the range at either end does not overlap
// it.
bool overlaps_paste_region(const State& st, size_t at, size_t length)
{
    for (const PasteRegion& r : st.paste_regions) {
        if (r.start < at + length && r.end > at)
            return true;
    }
    return false;
}

// Chooses which part of a recalled entry to fold, leaving up to 8 clusters readable at each end. A
// 300-byte ASCII line folds [8,292) and shows "[... 284 pasted chars ...]". The state is not
// changed; the caller gets the region.
bool collapse_recalled(const State& st, Placeholder& region)
{
    const std::string& b = st.buffer;
    size_t size = b.size();
    if (size == 0 || (b.find('\n') == std::string::npos && size < kPasteRegionMinBytes))
        return false;
    size_t start = 0, end = size;
    if (size > 16) {
        size_t at = 0;
        bool newline = false;
        for (int i = 0; i < 8 && at < size; ++i) {
            newline |= b[at] == '\n';
            at += next_cluster_length(b.data(), at, size);
        }
        // A newline among the leading clusters would break the one-line display, so the fold then
        // starts at 0; the tail is treated alike.
        start = newline ? 0 : at;
        at = size;
        newline = false;
        for (int i = 0; i < 8 && at > 0; ++i) {
            at -= prev_cluster_length(b.data(), at);
            newline |= b[at] == '\n';
        }
        end = newline ? size : at;
        // With multi-byte clusters the two ends can meet or cross, and then the whole entry is
        // folded.
        if (end <= start) {
            start = 0;
            end = size;
        }
    }
    region.start = start;
    region.end = end;
    region.text = placeholder_text(PasteRegion{start, end}, b);
    return true;
}

// At the start of a region the step is the whole region, elsewhere one cluster, so the cursor does
// not stop inside a placeholder.
size_t next_unit_length(const State& st, size_t offset)
{
    for (const PasteRegion& r : st.paste_regions) {
        if (r.start == offset)
            return r.end - r.start;
    }
    return next_cluster_length(st.buffer.data(), offset, st.buffer.size());
}

size_t prev_unit_length(const State& st, size_t offset)
{
    for (const PasteRegion& r : st.paste_regions) {
        if (r.end == offset)
            return r.end - r.start;
    }
    return prev_cluster_length(st.buffer.data(), offset);
}

}  // namespace linenoise
