// PTP code names and the display texts of device property values.
//
// Every operation, event, object format, response and device property code the engine meets is
// logged by name. Vendors reuse the vendor code ranges differently, so a code is named for a
// protocol: the standard name first (whatever the protocol), then the protocol's own vendor name
// ("Canon_GetEvent"), else the shared empty string. The tables are constant data generated from
// tools/mtpnames.txt (qx/mtp/mtpnames_tables.h); name look-ups are switches over constants that
// neither lock nor allocate and return references into that data, so they serve the camera and
// transport threads' log lines directly.
//
// Value texts are a stored-data contract: they fill the camera property ranges users pick from,
// travel over the External API and are what camera presets store, and a stored text must match a
// range text exactly. Several values share a text (Canon apertures 12 and 13 are both "1.2"); a
// look-up by text takes the first listed value.
//
// A protocol argument is an MtpProtocol value, passed as the byte the device records store; a value
// outside the enumeration has no vendor rows and gets the standard names only.
#pragma once

#include "qx/mtp/mtp_value.h"
#include "qx/mtp/mtpnames_tables.h"

// --- Code names (operations, events, object formats, responses) -----------------------------------
// name: the standard name, else the protocol's vendor name, else the shared empty string.
// is_known: the name is not empty. from_name: the code of the first row of the whole table (standard
// rows, then vendor rows) whose name equals the text ignoring ASCII case; 0 when none.
const string_t* mtpspec_operation_name(uint8_t protocol, uint16_t code);
const string_t* mtpspec_event_name(uint8_t protocol, uint16_t code);
const string_t* mtpspec_format_name(uint8_t protocol, uint16_t code);
const string_t* mtpspec_response_name(uint8_t protocol, uint16_t code);
bool mtpspec_operation_is_known(uint8_t protocol, uint16_t code);
bool mtpspec_event_is_known(uint8_t protocol, uint16_t code);
bool mtpspec_format_is_known(uint8_t protocol, uint16_t code);
bool mtpspec_response_is_known(uint8_t protocol, uint16_t code);
uint16_t mtpspec_operation_from_name(const string_t* text);
uint16_t mtpspec_event_from_name(const string_t* text);
uint16_t mtpspec_format_from_name(const string_t* text);
uint16_t mtpspec_response_from_name(const string_t* text);

// --- Device property names -------------------------------------------------------------------------
const string_t* mtpspec_property_name(uint8_t protocol, uint16_t code);
bool mtpspec_property_is_known(uint8_t protocol, uint16_t code);
uint16_t mtpspec_property_from_name(const string_t* text);
// The protocol itself when the code is one of its own vendor property codes, otherwise Standard
// (stored with each property record, so a record knows whose table names it).
MtpProtocol mtpspec_property_protocol(uint8_t protocol, uint16_t code);

// --- Printable codes -------------------------------------------------------------------------------
// Room for a code printed as "%04x".
struct mtpcodetext_t {
    char text[8];
};

// The name's text, or the code in hex ("%04x") when the name is empty, so a log line never shows an
// empty name. The hex form is written into the caller's scratch; nothing is allocated.
const char* mtpspec_code_text(const string_t* name, uint16_t code, mtpcodetext_t* scratch);

// --- Value texts -----------------------------------------------------------------------------------
// The listed display text of a property value taken as a signed 32-bit number: the standard block
// (any protocol) first, then the Canon block under Canon or the Nikon block under Nikon; the shared
// empty string when the value is not listed.
const string_t* mtpspec_value_text(uint8_t protocol, uint16_t code, int32_t value);

// Writes the display text of one value into text: a STR value's own string, "[]" for any array type
// (ASTR included), else the value as a signed 32-bit number through mtpspec_value_name_s32.
void mtpspec_value_name(uint8_t protocol, uint16_t code, const mtpvalue_t& value, string_t& text);

// Writes the display text of a number into out: the listed text (referred to, not copied), else the
// number in decimal.
void mtpspec_value_name_s32(uint8_t protocol, uint16_t code, int32_t value, string_t* out);

// The first listed value whose text equals the text exactly, searched in the order the texts are
// looked up (standard block, then the protocol's block); false when no listed text matches.
bool mtpspec_value_from_name(uint8_t protocol, uint16_t code, const string_t* text, int32_t* value);
