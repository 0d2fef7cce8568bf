// The product-information record: the constant names, files, addresses and resources of the product.
#pragma once

#include "qx/core/string.h"

// 24 constant text fields (each refers to a literal and is never freed), then the flag bytes. Slots
// without a name play no part in this program and stay empty.
struct productinfo_t {
    string_t version;             // 0  program version, parsed into the record's qx::ProductVersion
    string_t display_name;        // 1  window titles, data-folder name, file stem, version line
    string_t lower_identifier;    // 2  prefix of the options, script-parameters and database files
    string_t identifier;          // 3  single-instance lock, Qt application name, usage text
    string_t maker_name;          // 4  Qt organisation name
    string_t maker_domain;        // 5  Qt organisation domain
    string_t appcast_url;         // 6  the updater's feed
    string_t notice_url;          // 7  the notice file; notices are off when empty
    string_t support_url;         // 8
    string_t unused_9;            // 9
    string_t unused_10;           // 10
    string_t documentation_url;   // 11
    string_t qrcode_help_url;     // 12
    string_t crash_database;      // 13 the crash reporter's database name
    string_t bundle_identifier;   // 14 reverse-domain identifier: crash reporter, "--version"
    string_t unused_15;           // 15
    string_t unused_16;           // 16
    string_t unused_17;           // 17
    string_t unused_18;           // 18
    string_t updater_public_key;  // 19 PEM public key the updater verifies installers against
    string_t style_sheet;         // 20 the built-in Qt style sheet
    string_t icon_path;           // 21 resource path of the application icon
    string_t credits;             // 22 credits text of the About dialog
    string_t logo_path;           // 23 resource path of the logo
    uint8_t fixed_photo_path;     // flag 0: the photo folder is fixed (not read from the options file)
    uint8_t flags_reserved[7];
};

// This program's record.
extern const productinfo_t k_productinfo;

// Registered once by main before any thread exists; read from any thread afterwards.
void productinfo_set(const productinfo_t* info);
const productinfo_t* productinfo_get();

// Logs the operating system the program runs on (category App, Info).
void identify_os();
