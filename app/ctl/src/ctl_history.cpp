// History list and file, and the editor's features that reach beyond the
// line being typed: recall, Tab completion and reverse incremental search.
#include "ctl_history.h"

#include "ctl_paste.h"
#include "ctl_render.h"
#include "ctl_terminal.h"
#include "ctl_unicode.h"

#include <cstdio>
#include <fstream>

namespace linenoise {

namespace {

HistoryList g_list;
// Second name for g_list.entries, so changes made through history() or the HistoryList methods are
// seen here at once.
std::vector<std::string>& g_history = g_list.entries;
CompletionCallback g_completion;

// Index into the list of the entry `index` steps back from the newest one.
size_t entry_at(int index) { return g_history.size() - 1 - size_t(index); }

// Puts text in the line, cut at kMaxLine bytes, with the cursor at the end. The paste regions go
// because their offsets belong to the old text.
void load_entry(State& st, const std::string& text)
{
    st.buffer.assign(text, 0, kMaxLine);
    st.cursor = st.buffer.size();
    st.paste_regions.clear();
}

}  // namespace

// Returns false when nothing was stored. Only the newest entry is compared, so a, b, a keeps all
// three.
bool HistoryList::add(const std::string& line)
{
    if (max_len == 0)
        return false;
    if (!entries.empty() && entries.back() == line)
        return false;
    // Makes room for one more: with 100 entries and a maximum of 100 one is erased, with 101 two
    // are, and the push brings the list back to 100.
    if (entries.size() >= max_len)
        entries.erase(entries.begin(), entries.begin() + long(entries.size() - max_len + 1));
    entries.push_back(line);
    return true;
}

// Refuses 0 and otherwise drops the oldest entries at once: five entries and a count of 3 lose the
// first two.
bool HistoryList::set_max_len(size_t count)
{
    if (count == 0)
        return false;
    if (entries.size() > count)
        entries.erase(entries.begin(), entries.begin() + long(entries.size() - count));
    max_len = count;
    return true;
}

// Appends to the present list through add(), so the maximum and the check against the newest entry
// apply to file lines too. Fails only when the file cannot be opened.
bool HistoryList::load(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return false;
    std::string line;
    while (std::getline(in, line)) {
        // The CR of a CRLF must go before the loop below, which would turn it into a line feed at
        // the end of the entry.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        for (char& ch : line) {
            if (ch == '\r')
                ch = '\n';
        }
        add(line);
    }
    return true;
}

bool HistoryList::save(const std::string& path) const
{
    std::string text;
    for (const std::string& entry : entries) {
        for (char ch : entry)
            text += ch == '\n' ? '\r' : ch;
        text += '\n';
    }
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        return false;
    out.write(text.data(), std::streamsize(text.size()));
    // Flushing before the test lets a failed write show in the result instead of being lost in the
    // destructor.
    out.flush();
    return bool(out);
}

std::vector<std::string>& history() { return g_list.entries; }
size_t history_max_len() { return g_list.max_len; }

void clear_history()
{
    g_list.entries.clear();
    g_list.max_len = 100;
}

bool add_history(const std::string& line) { return g_list.add(line); }
bool set_history_max_len(size_t length) { return g_list.set_max_len(length); }
bool load_history(const char* path) { return g_list.load(path); }
bool save_history(const char* path) { return g_list.save(path); }

void set_completion_callback(CompletionCallback callback) { g_completion = std::move(callback); }

bool has_completion_callback() { return bool(g_completion); }

// Steps through the list counted from the newest entry, where index 0 is normally the temporary
// entry of the line being typed. The current text is written back first, so the typed line can be
// returned to, and edits to a recalled entry stay in the list.
void history_step(State& st, bool older)
{
    if (g_history.size() < 2)
        return;
    g_history[entry_at(st.history_index)] = st.buffer;
    int index = st.history_index + (older ? 1 : -1);
    // Past either end the index stays on that end and the line is left as it is.
    if (index < 0) {
        st.history_index = 0;
        return;
    }
    if (size_t(index) >= g_history.size()) {
        st.history_index = int(g_history.size()) - 1;
        return;
    }
    st.history_index = index;
    load_entry(st, g_history[entry_at(index)]);
    // The region is registered before the refresh so that the drawing already takes it into
    // account.
    Placeholder region;
    if (collapse_recalled(st, region))
        add_paste_region(st, region.start, region.end);
    refresh(st);
}

namespace {

struct Candidate {
    std::string line;
    size_t cursor;
};

// Builds the line with the candidate in place and puts the cursor behind its text. For "he x" with
// range 0 to 2 and text "help" this gives "help x" and cursor 4. The range is clamped: a start
// past the end appends, an end before the start inserts.
Candidate candidate_line(const State& st, const detail::Completion& c)
{
    size_t size = st.buffer.size();
    size_t s = std::min(c.start, size);
    size_t e = std::min(std::max(c.end, s), size);
    Candidate out;
    out.line = st.buffer.substr(0, s) + c.text + st.buffer.substr(e);
    out.cursor = s + c.text.size();
    return out;
}

// Draws the candidate without accepting it: refresh() reads the State, so the candidate is swapped
// in for the drawing and the typed line, cursor and regions are put back afterwards.
void show_candidate(State& st, const detail::Completion& c)
{
    Candidate cand = candidate_line(st, c);
    std::string buffer = std::move(st.buffer);
    size_t cursor = st.cursor;
    std::vector<PasteRegion> regions = std::move(st.paste_regions);
    st.buffer = std::move(cand.line);
    st.cursor = cand.cursor;
    st.paste_regions.clear();
    refresh(st);
    st.buffer = std::move(buffer);
    st.cursor = cursor;
    st.paste_regions = std::move(regions);
}

}  // namespace

// Needs a callback to be set. It is asked again on every key, always with the typed line, since
// previews never stay in the buffer. Any key but Tab and ESC accepts the shown candidate and is
// returned to be run on the new line.
int handle_completion(State& st, int key)
{
    std::vector<detail::Completion> list;
    g_completion(st.buffer.c_str(), st.cursor, list);
    if (list.empty()) {
        beep();
        st.completion_active = false;
        return 0;
    }
    size_t n = list.size();
    if (key == '\t') {
        if (!st.completion_active) {
            st.completion_active = true;
            st.completion_index = 0;
        } else {
            // The cycle has one place more than there are candidates: with two it runs 0, 1, 2, 0,
            // and place 2 beeps and shows the typed line.
            st.completion_index = (st.completion_index + 1) % (n + 1);
            if (st.completion_index == n)
                beep();
        }
        if (st.completion_index < n)
            show_candidate(st, list[st.completion_index]);
        else
            refresh(st);
        return 0;
    }
    if (key == 27) {
        // The line as typed comes back; the ESC byte is consumed.
        st.completion_active = false;
        refresh(st);
        return 0;
    }
    if (st.completion_index < n) {
        Candidate cand = candidate_line(st, list[st.completion_index]);
        st.buffer = std::move(cand.line);
        if (st.buffer.size() > kMaxLine)
            st.buffer.resize(kMaxLine);
        st.cursor = std::min(cand.cursor, st.buffer.size());
        st.paste_regions.clear();
    }
    st.completion_active = false;
    refresh(st);
    return key;
}

// The prompt has to be saved before refresh_search_prompt() overwrites it. Index -1 means that no
// entry has matched yet.
void start_search(State& st)
{
    st.searching = true;
    st.search_query.clear();
    st.search_index = -1;
    st.saved_buffer = st.buffer;
    st.saved_cursor = st.cursor;
    st.saved_prompt = st.prompt;
    refresh_search_prompt(st);
}

void refresh_search_prompt(State& st)
{
    st.prompt = "(reverse-i-search)`" + st.search_query + "': ";
    refresh(st);
}

// With restore the typed line comes back, without it the entry found stays in the buffer for
// further editing.
void end_search(State& st, bool restore)
{
    st.prompt = st.saved_prompt;
    st.searching = false;
    if (restore) {
        st.buffer = st.saved_buffer;
        st.cursor = st.saved_cursor;
        st.paste_regions.clear();
    }
    refresh(st);
}

// Looks from index from towards older entries and leaves the cursor on the match. Without a match
// it beeps and keeps the line and index as they were.
void search_history(State& st, int from)
{
    if (g_history.empty())
        return beep();
    int count = int(g_history.size());
    for (int i = std::min(from, count - 1); i >= 0; --i) {
        const std::string& entry = g_history[size_t(i)];
        if (st.search_query.size() > entry.size())
            continue;
        size_t at = st.search_query.empty() ? 0 : entry.find(st.search_query);
        if (at == std::string::npos)
            continue;
        st.search_index = i;
        st.buffer = entry;
        st.cursor = at;
        st.paste_regions.clear();
        return;
    }
    beep();
}

// Returns false when the key ended the search and must still be run, so Enter accepts the entry
// found with one press. New searches start at count - 2 to pass over the temporary entry at the
// end.
bool search_key(State& st, char key)
{
    int count = int(g_history.size());
    auto b = static_cast<unsigned char>(key);
    if (b == 18) {
        // Ctrl-R again goes on below the current match: after a hit at 5 the search starts at 4.
        if (!st.search_query.empty())
            search_history(st, st.search_index == -1 ? count - 2 : st.search_index - 1);
        refresh_search_prompt(st);
        return true;
    }
    if (b == 8 || b == 127) {
        if (!st.search_query.empty()) {
            size_t n = prev_cluster_length(st.search_query.data(), st.search_query.size());
            st.search_query.resize(st.search_query.size() - n);
            // A shorter query may match newer entries again, so the search restarts from the
            // newest.
            st.search_index = -1;
            if (st.search_query.empty()) {
                st.buffer = st.saved_buffer;
                st.cursor = st.saved_cursor;
            } else {
                search_history(st, count - 2);
            }
        }
        refresh_search_prompt(st);
        return true;
    }
    if (b == 7) {
        end_search(st, true);
        return true;
    }
    if (b < 32) {
        end_search(st, false);
        return false;
    }
    st.search_query += read_utf8_tail(st, key);
    // The current match is tried again first, as it may also contain the longer query.
    search_history(st, st.search_index == -1 ? count - 2 : st.search_index);
    refresh_search_prompt(st);
    return true;
}

}  // namespace linenoise
