// Reading contact cards (vCard) into parallel name and value lists.
//
// The reader is deliberately narrow: it takes the properties of one card in order, keeps names as
// written and values verbatim (no escapes, no parameters, no character sets), and rejects the whole
// card at the first line it cannot read, since a card read halfway would put wrong data in photo
// names.
#include "qx/core/vcard.h"

#include "qx/core/context.h"
#include "qx/core/log.h"

#include <cstring>
#include <string>

namespace {

// A read position over the card's bytes. Every look at the next character first skips folds: a line
// break (LF or CR LF) directly followed by one blank or tab disappears together with that blank.
struct reader_t {
    const char* text;
    uint64_t len;
    uint64_t pos;

    uint64_t break_len(uint64_t at) const
    {
        if (at < len && text[at] == '\n')
            return 1;
        if (at + 1 < len && text[at] == '\r' && text[at + 1] == '\n')
            return 2;
        return 0;
    }
    void skip_folds()
    {
        for (;;) {
            const uint64_t n = break_len(pos);
            if (n == 0 || pos + n >= len || (text[pos + n] != ' ' && text[pos + n] != '\t'))
                return;
            pos += n + 1;
        }
    }
    int peek()
    {
        skip_folds();
        return pos < len ? (unsigned char)text[pos] : -1;
    }
    int take()
    {
        const int c = peek();
        if (c >= 0)
            ++pos;
        return c;
    }
    // The characters of word, one by one, folds allowed between them.
    bool expect(const char* word)
    {
        for (const char* w = word; *w; ++w) {
            if (take() != (unsigned char)*w)
                return false;
        }
        return true;
    }
    // A line break: LF, or CR followed by LF.
    bool line_break()
    {
        const int c = take();
        if (c == '\n')
            return true;
        return c == '\r' && take() == '\n';
    }
};

bool is_name_char(int c)
{
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-';
}

// One property line. False when it fails, or at END with the position back at the start of END. An
// allocation failure sets out_of_memory: the card is then rejected whatever follows.
bool read_property(reader_t& r, vcard_t& obj, bool* out_of_memory)
{
    r.skip_folds();
    const uint64_t start = r.pos;
    std::string name;
    while (is_name_char(r.peek()))
        name.push_back(char(r.take()));
    if (name.empty())
        return false;
    if (name == "END") {
        r.pos = start;
        return false;
    }
    // Parameters (";TYPE=WORK") and anything else before the ':' are skipped, even across lines.
    int c;
    while ((c = r.take()) >= 0 && c != ':') {
    }
    if (c != ':')
        return false;
    std::string value;
    while ((c = r.peek()) >= 0 && c != '\r' && c != '\n')
        value.push_back(char(r.take()));
    if (!r.line_break())
        return false;
    if (value.empty())
        return true;
    const string_t n = string_make_n(name.c_str(), name.size());
    const string_t v = string_make_n(value.c_str(), value.size());
    if (!stringarray_append(obj.names, n) || !stringarray_append(obj.values, v)) {
        *out_of_memory = true;
        return false;
    }
    return true;
}

}  // namespace

void vcard_init(vcard_t& obj)
{
    stringarray_init(obj.names);
    stringarray_init(obj.values);
}

void vcard_free(vcard_t& obj)
{
    stringarray_free(obj.names);
    stringarray_free(obj.values);
}

bool vcard_copy(vcard_t& obj, const vcard_t& other)
{
    if (&obj == &other)
        return true;
    if (stringarray_copy(obj.names, other.names) && stringarray_copy(obj.values, other.values))
        return true;
    stringarray_clear(obj.names);
    stringarray_clear(obj.values);
    return false;
}

bool vcard_parse(vcard_t& obj, const string_t* text)
{
    stringarray_clear(obj.names);
    stringarray_clear(obj.values);
    // The card is the C text: bytes behind an embedded NUL are not part of it.
    reader_t r{string_cstr(text), strnlen(string_cstr(text), size_t(string_length(text))), 0};
    if (!r.expect("BEGIN:VCARD") || !r.line_break())
        return false;
    bool out_of_memory = false;
    while (read_property(r, obj, &out_of_memory)) {
    }
    if (out_of_memory || !r.expect("END:VCARD")) {
        stringarray_clear(obj.names);
        stringarray_clear(obj.values);
        return false;
    }
    return true;
}

const string_t* vcard_get(const vcard_t& obj, const string_t* name)
{
    qx_ASSERT(stringarray_size(obj.names) == stringarray_size(obj.values));
    const uint64_t n = stringarray_size(obj.names);
    for (uint64_t i = 0; i < n; ++i) {
        if (string_ieq(&stringarray_get(obj.names, i), name))
            return i < stringarray_size(obj.values) ? &stringarray_get(obj.values, i) : string_empty();
    }
    return string_empty();
}

bool vcard_not_empty(const vcard_t& obj)
{
    return stringarray_not_empty(obj.names);
}
