/*
 * Changes single properties in an XMP packet by cutting and inserting text, so that bytes outside
 * the edited spots stay as they were. xmpedit_apply parses the packet with expat into a flat list
 * of elements that records where each tag and attribute value lies. Editor then turns every edit
 * into splices against those positions, either at each place the property already stands or as a
 * new element in the first rdf:Description. The splices are sorted, checked for overlap and copied
 * together with the untouched stretches, and refill adjusts the padding last. Positions are byte
 * offsets into the UTF-8 text that was parsed, so a packet in UTF-16 or UTF-32 has to go through
 * xmpedit_utf8 first.
 */
#include "image/exif/xmpedit.h"

#include <expat.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <strings.h>

namespace {

const char k_rdf[] = "http://www.w3.org/1999/02/22-rdf-syntax-ns#";
const char k_xml[] = "http://www.w3.org/XML/1998/namespace";
// The limit is on elements open at once: with 256 open, one more start tag refuses the packet.
constexpr size_t k_max_depth = 256;

// An attribute of a start tag: its qualified name resolved, and where its value lies in the packet.
struct attr_t {
    // value_at and value_size cover the raw text between the quotes, while value is what expat
    // decoded. For "a&amp;b" the span is 7 bytes and the value 3 characters.
    std::string uri, local;
    uint64_t value_at, value_size;
    std::string value;
};

// Elements lie in document order and name their parent by index, -1 for the root, so a parent
// comes before its children. Indices stay valid while the vector grows; references do not.
struct element_t {
    std::string qname, uri, local;
    int parent;
    uint64_t start, start_size;  // the start tag, "<" to ">"
    uint64_t end, end_size;      // the end tag; end_size 0 for an empty-element tag
    std::vector<attr_t> attrs;
    std::map<std::string, std::string> scope;  // prefix to namespace, as bound inside this element
};

// Shared by the expat callbacks through the user data pointer. open is the stack of indices of
// elements whose end tag has not come yet; its size is the current depth.
struct parse_t {
    XML_Parser parser;
    const std::string* text;
    std::vector<element_t> elements;
    std::vector<int> open;
    bool refused = false;
};

// Splits "dc:title" into the namespace bound to dc and "title". An unbound prefix gives an empty
// namespace, which then matches none of the properties looked for. "xml" needs no declaration, so
// it is resolved without the scope.
void split(const std::map<std::string, std::string>& scope, const std::string& qname, bool attribute,
           std::string* uri, std::string* local)
{
    const size_t colon = qname.find(':');
    const std::string prefix = colon == std::string::npos ? "" : qname.substr(0, colon);
    *local = colon == std::string::npos ? qname : qname.substr(colon + 1);
    if (prefix == "xml") {
        *uri = k_xml;
        return;
    }
    if (prefix.empty() && attribute) {  // unprefixed attributes belong to no namespace
        uri->clear();
        return;
    }
    const auto it = scope.find(prefix);
    *uri = it == scope.end() ? "" : it->second;
}

// The attributes of the start tag at [at, at + size), with the spans of their values. expat has checked
// the tag, so names and quoted values follow one another without surprises.
std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> scan_attributes(const std::string& t, uint64_t at,
                                                                                   uint64_t size)
{
    std::vector<std::pair<std::string, std::pair<uint64_t, uint64_t>>> out;
    const uint64_t end = at + size;
    // Worked on <a b="x/y">, with at 0: the element name ends at 2, the attribute name is at 3 and
    // the value at 6 with size 3. A '/' or '>' inside a value does not stop the scan, since the
    // search there is for the matching quote only.
    uint64_t i = at + 1;
    const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
    while (i < end && !space(t[i]) && t[i] != '>' && t[i] != '/')
        i++;
    while (i < end) {
        while (i < end && space(t[i]))
            i++;
        if (i >= end || t[i] == '>' || t[i] == '/')
            break;
        const uint64_t name_at = i;
        while (i < end && !space(t[i]) && t[i] != '=')
            i++;
        const std::string name = t.substr(name_at, i - name_at);
        while (i < end && t[i] != '\'' && t[i] != '"')
            i++;
        if (i >= end)
            break;
        const char quote = t[i++];
        const uint64_t value_at = i;
        while (i < end && t[i] != quote)
            i++;
        out.push_back({name, {value_at, i - value_at}});
        i++;
    }
    return out;
}

void XMLCALL on_start(void* data, const XML_Char* name, const XML_Char** atts)
{
    parse_t* p = static_cast<parse_t*>(data);
    // Stopping with XML_FALSE cannot be resumed and makes XML_Parse report an error, so the packet
    // fails as a whole instead of being edited from half a tree.
    if (p->open.size() >= k_max_depth) {
        p->refused = true;
        XML_StopParser(p->parser, XML_FALSE);
        return;
    }
    element_t e;
    e.qname = name;
    e.parent = p->open.empty() ? -1 : p->open.back();
    e.start = uint64_t(XML_GetCurrentByteIndex(p->parser));
    e.start_size = uint64_t(XML_GetCurrentByteCount(p->parser));
    e.end = e.start + e.start_size;
    e.end_size = 0;
    if (e.parent >= 0)
        e.scope = p->elements[size_t(e.parent)].scope;
    // All declarations of the tag are taken in before any name is resolved, because a tag may use
    // a prefix ahead of its own xmlns attribute. The scope starts as a copy of the parent's, so an
    // inner binding replaces an outer one only inside this element.
    for (size_t i = 0; atts[i]; i += 2) {
        const char* a = atts[i];
        if (strcmp(a, "xmlns") == 0)
            e.scope[""] = atts[i + 1];
        else if (strncmp(a, "xmlns:", 6) == 0)
            e.scope[a + 6] = atts[i + 1];
    }
    split(e.scope, e.qname, false, &e.uri, &e.local);
    for (const auto& [qname, span] : scan_attributes(*p->text, e.start, e.start_size)) {
        if (qname == "xmlns" || qname.rfind("xmlns:", 0) == 0)
            continue;
        attr_t a;
        split(e.scope, qname, true, &a.uri, &a.local);
        a.value_at = span.first;
        a.value_size = span.second;
        // The scan supplies the position and expat the decoded value; the qualified name joins
        // them, as well-formed XML allows it once per tag.
        for (size_t i = 0; atts[i]; i += 2) {
            if (qname == atts[i])
                a.value = atts[i + 1];
        }
        e.attrs.push_back(std::move(a));
    }
    p->open.push_back(int(p->elements.size()));
    p->elements.push_back(std::move(e));
}

void XMLCALL on_end(void* data, const XML_Char*)
{
    parse_t* p = static_cast<parse_t*>(data);
    if (p->open.empty())
        return;
    // The reference holds because no element is added before it is last used. The span set by
    // on_start, of size 0 right after the tag, remains for an empty-element tag, and set_content
    // and splices tell that form by end_size 0.
    element_t& e = p->elements[size_t(p->open.back())];
    p->open.pop_back();
    const uint64_t count = uint64_t(XML_GetCurrentByteCount(p->parser));
    if (count > 0) {  // an empty-element tag reports its end with no bytes of its own
        e.end = uint64_t(XML_GetCurrentByteIndex(p->parser));
        e.end_size = count;
    }
}

// Any document type declaration refuses the packet. Without one the packet cannot declare entities
// of its own, so each element stands in the packet's own bytes, which the recorded positions rely
// on.
void XMLCALL on_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int)
{
    parse_t* p = static_cast<parse_t*>(data);
    p->refused = true;
    XML_StopParser(p->parser, XML_FALSE);
}

// In an attribute both kinds of quote are escaped, since a replaced value keeps whichever quotes
// the packet already has around it. Tab and line feed become character references there, because
// an XML reader turns raw ones into spaces.
std::string escape(const std::string& value, bool attribute)
{
    std::string out;
    for (char c : value) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += attribute ? "&quot;" : "\""; break;
        case '\'': out += attribute ? "&apos;" : "'"; break;
        case '\r': out += "&#xD;"; break;  // a raw CR would read back as LF
        case '\t': out += attribute ? "&#x9;" : "\t"; break;
        case '\n': out += attribute ? "&#xA;" : "\n"; break;
        default: out.push_back(c);
        }
    }
    return out;
}

// One replacement: size bytes at offset at give way to text, and size 0 inserts. Offsets refer to
// the packet as parsed and are not shifted by other splices.
struct splice_t {
    uint64_t at, size;
    std::string text;
};

// Collects splices and leaves packet and elements unchanged, so lookups see the state before any
// edit. It holds references to both, which must outlive it. Namespaces are compared by URI, so the
// packet's own choice of prefixes does not matter.
class Editor {
public:
    Editor(const std::string& text, std::vector<element_t>& elements) : m_text(text), m_elements(elements) {}

    bool is(const element_t& e, const char* uri, const char* local) const { return e.uri == uri && e.local == local; }

    // Direct children only, in document order. Each call goes through the whole element list.
    std::vector<int> children(int parent) const
    {
        std::vector<int> out;
        for (size_t i = 0; i < m_elements.size(); i++) {
            if (m_elements[i].parent == parent)
                out.push_back(int(i));
        }
        return out;
    }

    // The prefix bound to uri inside element e, or empty.
    std::string prefix_of(const element_t& e, const char* uri) const
    {
        // The default namespace is passed over because callers put "prefix:" before a name. An
        // empty result can therefore also mean that uri is bound without a prefix.
        for (const auto& [prefix, bound] : e.scope) {
            if (bound == uri && !prefix.empty())
                return prefix;
        }
        return "";
    }

    // Replaces what lies between the element's tags (an empty-element tag opens up).
    void set_content(const element_t& e, const std::string& content)
    {
        // The last two bytes of an empty-element tag are "/>", so <dc:rights/> becomes
        // <dc:rights>...</dc:rights>, attributes kept. The content goes in as it is and has to be
        // escaped already.
        if (e.end_size == 0)
            m_splices.push_back({e.start + e.start_size - 2, 2, ">" + content + "</" + e.qname + ">"});
        else
            m_splices.push_back({e.start + e.start_size, e.end - e.start - e.start_size, content});
    }

    std::string alt_item(const std::string& rdf, const std::string& value) const
    {
        return "<" + rdf + ":li xml:lang=\"x-default\">" + escape(value, false) + "</" + rdf + ":li>";
    }

    // The whole inside of a new or fully replaced property. Simple is bare text, while AltText and
    // Ordered are wrapped in an rdf:Alt or rdf:Seq with a single item.
    std::string content_of(const xmpedit_t& edit, const std::string& rdf) const
    {
        switch (edit.kind) {
        case xmpedit_t::Simple: return escape(edit.value, false);
        case xmpedit_t::AltText: return "<" + rdf + ":Alt>" + alt_item(rdf, edit.value) + "</" + rdf + ":Alt>";
        case xmpedit_t::Ordered:
            return "<" + rdf + ":Seq><" + rdf + ":li>" + escape(edit.value, false) + "</" + rdf + ":li></" + rdf +
                   ":Seq>";
        }
        return "";
    }

    // The property element p gets the value: an alternative keeps its other languages.
    void set_element(int index, const xmpedit_t& edit)
    {
        const element_t& p = m_elements[size_t(index)];
        const std::string rdf = prefix_of(p, k_rdf);
        if (edit.kind == xmpedit_t::AltText) {
            for (int a : children(index)) {
                const element_t& alt = m_elements[size_t(a)];
                if (!is(alt, k_rdf, "Alt"))
                    continue;
                // An existing x-default item is rewritten in place, and its siblings in other
                // languages stay. The language tag is compared without regard to case.
                for (int l : children(a)) {
                    const element_t& li = m_elements[size_t(l)];
                    const bool x_default = std::any_of(li.attrs.begin(), li.attrs.end(), [&](const attr_t& at) {
                        return at.uri == k_xml && at.local == "lang" && strcasecmp(at.value.c_str(), "x-default") == 0;
                    });
                    if (is(li, k_rdf, "li") && x_default) {
                        set_content(li, escape(edit.value, false));
                        return;
                    }
                }
                if (alt.end_size != 0) {  // x-default goes first, as the toolkit puts it
                    m_splices.push_back({alt.start + alt.start_size, 0, alt_item(rdf, edit.value)});
                    return;
                }
            }
        }
        if (edit.kind == xmpedit_t::Simple) {
            // An alias some writers keep as an array (tiff:Artist as a Seq, tiff:Copyright as an Alt):
            // it keeps its form.
            for (int c : children(index)) {
                const element_t& array = m_elements[size_t(c)];
                if (is(array, k_rdf, "Alt")) {
                    xmpedit_t alt = edit;
                    alt.kind = xmpedit_t::AltText;
                    // The copy's kind is AltText, so the second call skips the Simple branch and
                    // cannot recurse again.
                    return set_element(index, alt);
                }
                if (is(array, k_rdf, "Seq") || is(array, k_rdf, "Bag")) {
                    const std::string& kind = array.local;
                    // The list is replaced by one of the same type with this value as its only
                    // item, so former further items go.
                    return set_content(p, "<" + rdf + ":" + kind + "><" + rdf + ":li>" + escape(edit.value, false) + "</" +
                                              rdf + ":li></" + rdf + ":" + kind + ">");
                }
            }
        }
        // Reached when no array inside the property could be reused; whatever stood between its
        // tags is replaced.
        set_content(p, content_of(edit, rdf));
    }

    // Sets the field wherever the packet holds it; false when it holds it nowhere.
    bool set_present(const std::vector<int>& descriptions, const xmpedit_t& edit)
    {
        bool found = false;
        // RDF allows a simple property as an attribute of the description or as a child element,
        // and a packet may have several descriptions. Each occurrence is set, so readers do not
        // find an old value beside the new one.
        for (int d : descriptions) {
            for (const attr_t& a : m_elements[size_t(d)].attrs) {
                if (a.uri == edit.ns && a.local == edit.name) {
                    m_splices.push_back({a.value_at, a.value_size, escape(edit.value, true)});
                    found = true;
                }
            }
            for (int c : children(d)) {
                if (is(m_elements[size_t(c)], edit.ns, edit.name)) {
                    set_element(c, edit);
                    found = true;
                }
            }
        }
        return found;
    }

    // Adds the field to the first description, declaring its namespace there unless it is bound already.
    void add(int d, const xmpedit_t& edit)
    {
        const element_t& e = m_elements[size_t(d)];
        const std::string rdf = prefix_of(e, k_rdf);
        std::string prefix = prefix_of(e, edit.ns);
        // Two added fields of one namespace share one declaration: the second finds the same text
        // in m_declared and leaves it. The new elements wait in m_added until splices() is called.
        if (prefix.empty()) {  // declared on the description, once for all the fields added
            prefix = edit.prefix;
            const std::string declare = std::string(" xmlns:") + prefix + "=\"" + edit.ns + "\"";
            if (m_declared[d].find(declare) == std::string::npos)
                m_declared[d] += declare;
        }
        const std::string qname = prefix + ":" + edit.name;
        m_added[d] += "<" + qname + ">" + content_of(edit, rdf) + "</" + qname + ">";
    }

    // Every edit's splices, the fields added to a description as one (an empty-element tag opens once).
    std::vector<splice_t>& splices()
    {
        for (const auto& [d, added] : m_added) {
            const element_t& e = m_elements[size_t(d)];
            const std::string& declared = m_declared[d];
            // An empty description gets declarations, children and end tag in one splice, because
            // two would both replace its "/>". Otherwise the declarations go in before the start
            // tag's ">" and the children before the end tag.
            if (e.end_size == 0) {
                m_splices.push_back({e.start + e.start_size - 2, 2, declared + ">" + added + "</" + e.qname + ">"});
            } else {
                m_splices.push_back({e.start + e.start_size - 1, 0, declared});
                m_splices.push_back({e.end, 0, added});
            }
        }
        // Clearing keeps a second call from inserting the same fields again.
        m_added.clear();
        return m_splices;
    }

private:
    const std::string& m_text;
    std::vector<element_t>& m_elements;
    std::vector<splice_t> m_splices;
    std::map<int, std::string> m_added, m_declared;
};

// The packet with its padding (the white space before "<?xpacket end") shortened or lengthened so that
// it keeps fill_to bytes; 2 KB of padding when what is there is not enough.
std::string refill(std::string packet, uint64_t fill_to)
{
    const size_t end = packet.rfind("<?xpacket end");
    if (end == std::string::npos)
        return packet;
    size_t pad = end;
    while (pad > 0 && strchr(" \t\r\n", packet[pad - 1]))
        pad--;
    const uint64_t padding = end - pad;
    // With 5000 bytes, fill_to 4900 and 2000 bytes of padding, the 100 bytes just before the end
    // marker go. With only 50 of padding the last branch adds 2048 instead, and the result is
    // larger than fill_to. Without an end marker the size is left as it is, so callers cannot
    // count on fill_to being met.
    if (packet.size() > fill_to && packet.size() - fill_to <= padding) {
        packet.erase(end - (packet.size() - fill_to), packet.size() - fill_to);
    } else if (packet.size() < fill_to) {
        packet.insert(end, fill_to - packet.size(), ' ');
    } else if (packet.size() > fill_to) {
        std::string fresh;
        for (int i = 0; i < 2048; i++)
            fresh.push_back(i % 100 == 99 ? '\n' : ' ');
        packet.insert(end, fresh);
    }
    return packet;
}

// Reads one code unit of 2 or 4 bytes in either byte order: 3C 00 with big false gives 0x3C.
uint32_t unit(const uint8_t* p, int bytes, bool big)
{
    uint32_t v = 0;
    for (int i = 0; i < bytes; i++)
        v |= uint32_t(p[big ? i : bytes - 1 - i]) << (8 * (bytes - 1 - i));
    return v;
}

// Seven bits fit one byte, 11 two, 16 three and the rest four. U+00E9 becomes C3 A9: 0xE9 >> 6 is
// 3 and the low six bits are 0x29.
void put_utf8(uint32_t cp, std::string* out)
{
    if (cp < 0x80) {
        out->push_back(char(cp));
    } else if (cp < 0x800) {
        out->push_back(char(0xC0 | cp >> 6));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out->push_back(char(0xE0 | cp >> 12));
        out->push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    } else {
        out->push_back(char(0xF0 | cp >> 18));
        out->push_back(char(0x80 | (cp >> 12 & 0x3F)));
        out->push_back(char(0x80 | (cp >> 6 & 0x3F)));
        out->push_back(char(0x80 | (cp & 0x3F)));
    }
}

}  // namespace

bool xmpedit_utf8(const char* packet, uint64_t size, std::string* out)
{
    const uint8_t* p = reinterpret_cast<const uint8_t*>(packet);
    out->clear();
    // The encoding shows in the first character, '<' or a byte-order mark: UTF-32 first, since its
    // little-endian mark starts like UTF-16's.
    int bytes = 1;
    bool big = true;
    if (size >= 4 && ((p[0] == 0 && p[1] == 0 && p[2] == 0 && p[3] != 0) || (p[0] == 0 && p[1] == 0 && p[2] == 0xFE)))
        bytes = 4;
    else if (size >= 4 && p[0] != 0 && p[1] == 0 && p[2] == 0 && p[3] == 0)
        bytes = 4, big = false;
    else if (size >= 2 && ((p[0] == 0 && p[1] != 0) || (p[0] == 0xFE && p[1] == 0xFF)))
        bytes = 2;
    else if (size >= 2 && ((p[0] != 0 && p[1] == 0) || (p[0] == 0xFF && p[1] == 0xFE)))
        bytes = 2, big = false;
    // One-byte text is copied unchanged and its UTF-8 is not checked here; expat does that when
    // the packet is parsed.
    if (bytes == 1) {
        out->assign(packet, size);
        return true;
    }
    // Bytes at the end that do not fill a unit are dropped. After false, out holds what was
    // converted up to the bad unit.
    for (uint64_t i = 0; i + uint64_t(bytes) <= size; i += uint64_t(bytes)) {
        uint32_t cp = unit(p + i, bytes, big);
        if (bytes == 2 && cp >= 0xD800 && cp < 0xDC00) {
            if (i + 4 > size)
                return false;
            const uint32_t low = unit(p + i + 2, 2, big);
            if (low < 0xDC00 || low >= 0xE000)
                return false;
            // A surrogate pair makes one character: D83D DE00 gives 0x10000 + (0x3D << 10) + 0x200
            // = 0x1F600. The extra step of 2 skips the low half; a half without its partner fails
            // the conversion.
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
            i += 2;
        } else if ((cp >= 0xD800 && cp < 0xE000) || cp > 0x10FFFF) {
            return false;
        }
        put_utf8(cp, out);
    }
    return true;
}

XmpEditResult xmpedit_apply(const std::string& packet, const std::vector<xmpedit_t>& edits, uint64_t fill_to,
                            std::string* out, std::string* error)
{
    parse_t p;
    p.text = &packet;
    // The encoding given here overrides the one in an XML declaration. The parser is created
    // without namespace handling, so names arrive as written and split resolves them.
    p.parser = XML_ParserCreate("UTF-8");
    if (!p.parser) {
        *error = "out of memory";
        return XMPEDIT_Failed;
    }
    XML_SetUserData(p.parser, &p);
    XML_SetElementHandler(p.parser, on_start, on_end);
    XML_SetStartDoctypeDeclHandler(p.parser, on_doctype);
    // Writers leave NULs or other bytes after the packet's last tag, which the toolkit passes over: the
    // parse ends at the last '>' and whatever follows stays as it is.
    const size_t last = packet.find_last_of('>');
    const size_t parse_size = last == std::string::npos ? packet.size() : last + 1;
    // XML_Parse takes its length as an int, so the size is checked before the cast.
    const bool parsed = parse_size < 0x7FFFFFFF &&
                        XML_Parse(p.parser, packet.data(), int(parse_size), XML_TRUE) == XML_STATUS_OK;
    XML_ParserFree(p.parser);
    if (!parsed || p.refused) {
        *error = "its XMP packet is not well-formed XML";
        return XMPEDIT_Failed;
    }
    // Only descriptions directly under rdf:RDF hold the photo's own properties; one nested inside
    // a property is part of that property's value.
    std::vector<int> descriptions;
    for (size_t i = 0; i < p.elements.size(); i++) {
        const element_t& e = p.elements[i];
        if (e.uri == k_rdf && e.local == "Description" && e.parent >= 0 &&
            p.elements[size_t(e.parent)].uri == k_rdf && p.elements[size_t(e.parent)].local == "RDF")
            descriptions.push_back(int(i));
    }
    if (descriptions.empty())
        return XMPEDIT_Empty;
    Editor editor(packet, p.elements);
    for (const xmpedit_t& edit : edits) {
        // An alias is updated where the packet has it but not added where it is absent; other
        // fields are added to the first description.
        if (!editor.set_present(descriptions, edit) && !edit.alias)
            editor.add(descriptions.front(), edit);
    }
    std::vector<splice_t>& splices = editor.splices();
    // Stable, so insertions at the same offset keep the order in which they were made.
    std::stable_sort(splices.begin(), splices.end(), [](const splice_t& a, const splice_t& b) { return a.at < b.at; });
    for (size_t i = 1; i < splices.size(); i++) {
        // A splice at 110 after one at 100 with size 20 would cut into replaced text, so the
        // packet is given up. out has not been touched on this or any earlier return.
        if (splices[i].at < splices[i - 1].at + splices[i - 1].size) {
            *error = "its XMP packet holds a field twice";
            return XMPEDIT_Failed;
        }
    }
    std::string edited;
    edited.reserve(packet.size() + 256);
    uint64_t from = 0;
    // from is the end of the last replaced stretch in the old packet; the text between splices is
    // copied from there byte for byte, and the tail after the loop.
    for (const splice_t& s : splices) {
        edited.append(packet, from, s.at - from);
        edited += s.text;
        from = s.at + s.size;
    }
    edited.append(packet, from, std::string::npos);
    *out = refill(std::move(edited), fill_to);
    return XMPEDIT_Edited;
}
