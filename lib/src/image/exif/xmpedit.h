// Edits of a photo's own XMP packet made in its text, so that everything the write was not asked to
// change stays as the file had it.
//
// Why not the toolkit: it parses a packet into its data model and serialises that model again, and the
// model folds aliases into their base property (exif:DateTimeDigitized into xmp:CreateDate, tiff:Software
// into xmp:CreatorTool, ...). Where the camera or an editor left the two with different values, the alias
// is gone after any write, a plain rating included. Here only the elements and attributes of the fields
// written change; the rest of the packet text, its wrapper and its padding stay byte for byte (the
// padding shrinks or grows so that the packet keeps its length where it can).
//
// Format: an XMP packet (UTF-8, or UTF-16/UTF-32 as older writers stored it, which comes back as UTF-8).
// Where it comes from: downloaded or stored photo files, untrusted. Where it is checked: expat parses the
// whole packet (a document type declaration is refused, so no entity is ever expanded) and every position
// used comes from its parse; the caller then has the toolkit read the edited packet back before using it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

// One field to set. An alias (tiff:Copyright beside dc:rights) is set only where the packet holds it;
// the field itself is added where the packet lacks it.
struct xmpedit_t {
    enum Kind : uint8_t { Simple, AltText, Ordered };  // AltText: the "x-default" item; Ordered: one item
    const char* ns;
    const char* prefix;  // used when the field is added
    const char* name;
    Kind kind;
    bool alias;
    std::string value;  // UTF-8
};

enum XmpEditResult : uint8_t {
    XMPEDIT_Edited,  // out holds the edited packet
    XMPEDIT_Empty,   // the packet holds no rdf:Description: nothing in it to keep
    XMPEDIT_Failed,  // error says why
};

// The packet text as UTF-8 (a copy when it is UTF-8 already); false for text that is not valid in the
// encoding its first bytes show.
bool xmpedit_utf8(const char* packet, uint64_t size, std::string* out);

// packet: UTF-8 (see xmpedit_utf8). fill_to: the length the edited packet should keep by taking from
// or adding to its padding; where the padding is too short it gets 2 KB of fresh padding instead.
XmpEditResult xmpedit_apply(const std::string& packet, const std::vector<xmpedit_t>& edits, uint64_t fill_to,
                            std::string* out, std::string* error);
