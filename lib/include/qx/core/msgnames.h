// Names of message ids and field ids.
//
// Message ids and field ids are two separate 16-bit number spaces; id 0 is no message and no field.
// The process-wide registries turn ids into names and names into ids for the JSON form of messages,
// the text dump and the log. Unlike the enumerations' own from_string functions, lookups here match
// names exactly (case-sensitive, byte for byte). Every function takes the registries' own lock, so any
// thread may look up while another registers; in practice msg_register_names runs once at start on the
// main thread, before any message node attaches.
#pragma once

#include "qx/core/base.h"
#include "qx/core/string.h"

// Registers name for a message id (or field id). Registering the same name again changes nothing; a
// second name for an id is reported, then replaces the first (which still maps to the id).
void msg_register_id(uint16_t id, const string_t* name);
void msg_register_field(uint16_t field, const string_t* name);

// The id registered under exactly this name, 0 when there is none.
uint16_t msg_id_from_name(const string_t* name);
uint16_t msg_field_from_name(const string_t* name);

// The name registered for an id: an empty string for an unnamed id below the highest registered one,
// the shared empty string (string_empty) above it. The returned record stays valid and unchanged until
// msg_names_clear, unless the id is registered again with another name.
const string_t* msg_id_name(uint16_t id);
const string_t* msg_field_name(uint16_t field);

// Empties both registries and frees their memory (the core's shutdown; tests between cases).
void msg_names_clear();

// The generated registration of the sixteen name tables (msg_register_names and one function per
// table, such as GridMsg_register_names).
#include "qx/core/msgnames_tables.h"
