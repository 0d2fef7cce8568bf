// Line drawing. Every redraw is assembled in one string and written with one
// call, so the terminal never shows a half-drawn line.
#include "ctl_render.h"

#include "ctl_paste.h"
#include "ctl_terminal.h"
#include "ctl_unicode.h"

#include <cstdio>
#include <string>

namespace linenoise {

namespace {

// The format must hold exactly one %ld and stay short: the result is appended by its computed
// length from a 32-byte buffer.
void append_format(std::string& out, const char* fmt, long n)
{
    char seq[32];
    int len = std::snprintf(seq, sizeof seq, fmt, n);
    out.append(seq, size_t(len));
}

size_t width_of(const std::string& s, size_t from, size_t to)
{
    return string_width(s.data() + from, to - from);
}

}  // namespace

// Builds what is shown, with placeholders in place of regions, and maps the cursor from buffer to
// display offset. For a one-line region [3,253) the placeholder has 26 bytes, so a cursor at 253
// lands at 29.
void display_text(const State& st, std::string& text, size_t& cursor)
{
    std::vector<Placeholder> list;
    if (!placeholders(st, list)) {
        text = st.buffer;
        cursor = st.cursor;
        return;
    }
    text.clear();
    size_t copied = 0;
    bool placed = false;
    for (const Placeholder& ph : list) {
        // The cursor lies before this region or at its start. It is mapped before the gap is
        // appended, while text.size() still corresponds to copied.
        if (!placed && ph.start >= st.cursor) {
            cursor = st.cursor - copied + text.size();
            placed = true;
        }
        text.append(st.buffer, copied, ph.start - copied);
        // A cursor inside the region has no place of its own on screen and is shown right after
        // the placeholder.
        if (!placed && st.cursor < ph.end) {
            cursor = text.size() + ph.text.size();
            placed = true;
        }
        text += ph.text;
        if (!placed && st.cursor == ph.end) {
            cursor = text.size();
            placed = true;
        }
        copied = ph.end;
    }
    if (!placed)
        cursor = st.cursor - copied + text.size();
    text.append(st.buffer, copied, std::string::npos);
}

void refresh(State& st, int flags)
{
    // Tests the buffer, not the display text, so a folded paste with newlines also takes the
    // multi-row path.
    if (st.buffer.find('\n') != std::string::npos) {
        refresh_multi_line(st, flags);
        return;
    }
    // The previous drawing used several rows. They are erased first, as the single-row path clears
    // just the row it is on, and the row state is then reset.
    if (st.rows > 1) {
        refresh_multi_line(st, kRefreshClean);
        st.rows = 0;
        st.cursor_row = 1;
    }
    refresh_single_line(st, flags);
}

void refresh_single_line(State& st, int flags)
{
    size_t pw = string_width(st.prompt.data(), st.prompt.size());
    std::string d;
    size_t c = 0;
    display_text(st, d, c);
    size_t cw = width_of(d, 0, c);
    size_t tw = width_of(d, 0, d.size());
    size_t start = 0;  // scrolled-out bytes at the front of d

    // Scroll left until the cursor column fits.
    while (start < d.size() && pw + cw >= st.columns) {
        size_t n = next_cluster_length(d.data(), start, d.size());
        // Stops rather than scroll past the cursor, which also keeps c - start from wrapping below
        // zero.
        if (n == 0 || n > c - start)
            break;
        size_t w = cluster_width(d.data() + start, n);
        start += n;
        cw -= w;
        tw -= w;
    }
    // Cut whole clusters from the right until the text fits.
    size_t end = d.size();
    while (end > start && pw + tw > st.columns) {
        size_t n = prev_cluster_length(d.data(), end);
        if (n == 0 || n > end - start)
            break;
        tw -= cluster_width(d.data() + end - n, n);
        end -= n;
    }

    std::string out = "\r";
    if (flags & kRefreshWrite) {
        out += st.prompt;
        out.append(d, start, end - start);
    }
    // Clears what a longer earlier drawing left to the right.
    out += "\x1b[0K";
    if (flags & kRefreshWrite)
        append_format(out, "\r\x1b[%ldC", long(pw + cw));
    write_out(st.out_fd, out.data(), out.size());
}

void refresh_multi_line(State& st, int flags)
{
    size_t pw = string_width(st.prompt.data(), st.prompt.size());
    std::string d;
    size_t c = 0;
    display_text(st, d, c);
    // Guards the divisions below against a width of zero.
    size_t cols = st.columns > 0 ? st.columns : 1;

    struct Line {
        size_t start, end;
    };
    std::vector<Line> lines;
    size_t from = 0;
    for (;;) {
        size_t nl = d.find('\n', from);
        if (nl == std::string::npos) {
            lines.push_back({from, d.size()});
            break;
        }
        lines.push_back({from, nl});
        from = nl + 1;
    }

    size_t total = 0, cursor_col = 0;
    int cursor_row = 1;
    bool found = false;
    for (size_t i = 0; i < lines.size(); ++i) {
        size_t lp = i == 0 ? pw : 0;
        size_t w = width_of(d, lines[i].start, lines[i].end);
        // Rounds up to whole rows: prompt 10 plus text 70 on 80 columns gives (80 + 70 + 10 - 1) /
        // 80 = 1. An empty line gives 0 and is raised to 1.
        size_t rows = (cols + w + lp - 1) / cols;
        if (rows < 1)
            rows = 1;
        if (!found && lines[i].start <= c && c <= lines[i].end) {
            size_t cwid = width_of(d, lines[i].start, c);
            cursor_col = (cwid + lp) % cols;
            cursor_row = int(total + (cwid + lp) / cols + 1);
            found = true;
        }
        total += rows;
    }

    // The erase below must walk the rows of the previous drawing, so the old geometry is saved
    // before st.rows is replaced.
    size_t old_rows = st.rows;
    int old_cursor_row = st.cursor_row;
    st.rows = total;

    std::string out;
    if (flags & kRefreshClean) {
        // Goes down to the last old row first, then clears upwards; the top row is cleared by the
        // next step, which leaves the cursor there.
        long down = long(old_rows) - old_cursor_row;
        if (down > 0)
            append_format(out, "\x1b[%ldB", down);
        for (size_t i = 1; i < old_rows; ++i)
            out += "\r\x1b[0K\x1b[1A";
    }
    if (flags & (kRefreshClean | kRefreshWrite))
        out += "\r\x1b[0K";
    if (flags & kRefreshWrite) {
        out += st.prompt;
        for (size_t i = 0; i < lines.size(); ++i) {
            // Output processing is off in raw mode, so a newline alone would move down without
            // returning to column 0.
            if (i > 0)
                out += "\r\n";
            out.append(d, lines[i].start, lines[i].end - lines[i].start);
        }
        // Text that exactly fills its last row puts the cursor on a row not yet there: 80 of 80
        // columns gives row 2 of 1. The line feed creates that row and it is counted in.
        if (size_t(cursor_row) > total) {
            out += "\n\r";
            ++total;
            st.rows = total;
        }
        long up = long(total) - cursor_row;
        if (up > 0)
            append_format(out, "\x1b[%ldA", up);
        // Terminals treat a move by 0 as a move by 1, so column 0 is reached with the carriage
        // return alone.
        if (cursor_col != 0)
            append_format(out, "\r\x1b[%ldC", long(cursor_col));
        else
            out += "\r";
        // The next redraw measures from this row when it erases.
        st.cursor_row = cursor_row;
    }
    write_out(st.out_fd, out.data(), out.size());
}

}  // namespace linenoise
