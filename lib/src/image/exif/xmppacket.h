// Where a photo keeps its own XMP packet, and the same photo with another packet in its place.
//
// Format: JPEG (the APP1 segment "http://ns.adobe.com/xap/1.0/"), PNG (the iTXt chunk
// "XML:com.adobe.xmp") and TIFF, TIFF-based raw files included (tag 700 of the first directory).
// Where it comes from: downloaded or stored photo files, untrusted. Where it is checked: xmppacket_find
// walks the container with 64-bit bounds checks and a bounded number of steps; xmppacket_replace relies
// on a packet that xmppacket_find located in the same bytes.
//
// Metadata writes go through here rather than through the toolkit's file handlers: a handler reconciles
// the native EXIF, TIFF and IPTC data with the XMP on every write (it adds an IPTC block, puts the XMP's
// dates and creator tool back into the EXIF, and starts from an XMP built from the EXIF alone when the
// file's own packet does not parse), so a write changed what nobody asked for. Here every byte outside
// the packet and the EXIF entries of the fields written stays as it was.
#pragma once

#include "qx/core/buffer.h"

#include <string>
#include <vector>

enum XmpContainer : uint8_t {
    XMPCONTAINER_None = 0,  // a format this module cannot write into
    XMPCONTAINER_JPEG,
    XMPCONTAINER_PNG,
    XMPCONTAINER_TIFF,
};

struct xmppacket_t {
    XmpContainer container;
    bool found;              // the photo carries a packet
    uint64_t offset, size;   // the packet text inside the photo
    uint64_t unit, unit_size;  // what the packet is replaced with: the JPEG segment or PNG chunk whole; for
                               // a TIFF, the position where a new one is inserted when there is none
    std::string error;       // why the photo cannot take a packet (container None)
    bool extended = false;   // a JPEG whose packet continues in extended segments: its XMP cannot be
                             // edited here and stays as it is (found false); its EXIF can
};

// Locates the photo's own packet; container None (and the reason in error) for formats and layouts that
// cannot be written here: other formats, a compressed PNG packet, BigTIFF, damaged structures. A JPEG
// with extended XMP is marked extended.
void xmppacket_find(const buffer_t& bytes, xmppacket_t* where);

// A native EXIF tag that mirrors a written XMP field, so that readers which take the native value before
// the XMP one (as the XMP guidelines ask, and exiftool and the toolkit do) or read EXIF alone see the new
// value too. It is set in place where the camera left it with the type and room for it; otherwise its
// value, or the directory that takes it as a new entry, is written after the end of the EXIF structure and
// pointed at, so nothing in the structure moves and every offset in it (maker notes' included) stays
// valid. A photo without EXIF (JPEG, PNG) gets an EXIF block holding the tags alone.
struct nativetag_t {
    uint16_t tag;
    bool in_exif_ifd;  // else the first directory
    enum Kind : uint8_t { Ascii, Comment, Short } kind;  // Comment: EXIF's 8-byte charset, then the text
    std::string value;  // UTF-8 (Short: decimal)
};

// The photo with packet in place of its own (or added where none was), and each native tag set: out
// takes the new file. For a JPEG marked extended the packet is not used: only the tags are set. skipped receives the tags that could not be set (an EXIF block that cannot be
// read, or a JPEG's EXIF segment without the room to grow: 64 KB at most). False when the packet does not
// fit the container (a JPEG segment holds at most 65,502 bytes of it).
bool xmppacket_replace(const buffer_t& bytes, const xmppacket_t& where, const std::string& packet,
                       const std::vector<nativetag_t>& native, std::vector<uint16_t>* skipped, buffer_t& out);

// Where the photo's EXIF (a TIFF structure) lies: a JPEG's APP1 "Exif" segment after its 6-byte header,
// a PNG's eXIf chunk, a TIFF file as a whole. False when there is none.
bool xmppacket_exif_block(const buffer_t& bytes, uint64_t* offset, uint64_t* size);
