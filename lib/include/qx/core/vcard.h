// A contact card (vCard) read from text, such as the contents of a scanned QR code: the property names
// as written and their values, in card order, looked up by name ignoring ASCII case.
#pragma once

#include "qx/core/base.h"
#include "qx/core/string.h"
#include "qx/core/stringarray.h"

// Two arrays of equal size; only properties with a non-empty value are kept. Owns both arrays.
struct vcard_t {
    stringarray_t names;   // property names as written (case kept); a group prefix is the name
    stringarray_t values;  // each value verbatim: no escapes decoded, no parameters applied
};

void vcard_init(vcard_t& obj);
void vcard_free(vcard_t& obj);
// Replaces both arrays with copies of the other card's; false (and an empty card) when out of memory.
bool vcard_copy(vcard_t& obj, const vcard_t& other);

// Replaces the contents with the card read from text: 'BEGIN:VCARD' and a line break, one property per
// line (name, ignored parameters, ':', value, line break), then 'END:VCARD'. Folded lines (a line break
// followed by one blank or tab) are joined. Any line that cannot be read rejects the whole card:
// false, and both arrays are empty.
bool vcard_parse(vcard_t& obj, const string_t* text);

// The value of the first property named name ignoring ASCII case; the shared empty string when none.
const string_t* vcard_get(const vcard_t& obj, const string_t* name);
bool vcard_not_empty(const vcard_t& obj);

namespace qx {

// A card that frees its arrays on scope exit, so that every return path of a caller lets them go.
class Vcard : public vcard_t
{
public:
    Vcard() { vcard_init(*this); }
    ~Vcard() { vcard_free(*this); }
    Vcard(const Vcard&) = delete;
    Vcard& operator=(const Vcard&) = delete;
};

} // namespace qx
