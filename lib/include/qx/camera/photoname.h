// The photo-name template: turns the filename expression ("LMP_[S]" by default) into the relative path
// under which a downloaded photo is stored, and produces the text of a photo metadata source.
//
// The template is literal text plus one-letter tokens in square brackets, optionally with a width
// ("[S4]"), a one-character separator ("[D-]") or an argument ("[T%H%M]", "[ZFN]"). The template and
// most values come from other nodes and from the camera (session names, barcodes, the camera's own file
// name), so the result is cleaned before anyone uses it as a path: no ':' or control characters, no
// empty, "." or ".." components, no leading or trailing separator, and at most PHOTONAME_MAX_BYTES of
// expanded text before the extension.
//
// No state, no lock: any thread may expand at any time. The only outside read is the clock, once per
// expansion, so every date and time token of one name shows the same instant.
#pragma once

#include "qx/core/base.h"
#include "qx/core/string.h"
#include "qx/core/time.h"
#include "qx/core/vcard.h"

// A name longer than the system's path limit could never be created; the cap also keeps a hostile
// template ("[N]" repeated, with a long session name) from growing a name without bound.
constexpr uint64_t PHOTONAME_MAX_BYTES = 4096;

// Expands the template into output (replaced). Cannot fail; an empty result becomes "LMP_<sequence>".
// extension carries its leading dot (".jpg") and is appended unless the template ends in ".[E]"/".[e]".
void photoname_expand(string_t* output, const string_t* templ, const string_t* application_name,
                      const string_t* session_name, const string_t* unique_tag, const string_t* barcode,
                      const string_t* camera_name, const string_t* camera_serial_number, const string_t* camera_group,
                      const string_t* original_name, const string_t* extension, uint32_t session_num,
                      uint32_t sequence_num, uint32_t batch_num, const vcard_t& vcard, bool spaces_allowed);

// The same at a given instant instead of the clock: previews and tests with a fixed time.
void photoname_expand_at(const datetime_t& now, string_t* output, const string_t* templ,
                         const string_t* application_name, const string_t* session_name, const string_t* unique_tag,
                         const string_t* barcode, const string_t* camera_name, const string_t* camera_serial_number,
                         const string_t* camera_group, const string_t* original_name, const string_t* extension,
                         uint32_t session_num, uint32_t sequence_num, uint32_t batch_num, const vcard_t& vcard,
                         bool spaces_allowed);

// Whether every '[' of the template is closed by a later ']', paired like parentheses. An unclosed one
// ("LMP_[S4") would otherwise stay in every name as literal text, which is never what was meant; the
// editors refuse such a template. bad_offset (may be null) receives the offset of the first unclosed
// '[' when false is returned.
bool photoname_template_is_closed(const string_t* templ, uint64_t* bad_offset);
