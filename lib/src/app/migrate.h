// The import of what earlier products of the family left on this computer, on the first start of this
// version: their camera database (copied whole), their camera presets, known cameras and grid nodes
// (read from JSON files).
//
// The earlier files lie in the earlier products' data folders beside this program's own (the user's
// application-data folder joined with the product's display name) and are outside input: a file that
// cannot be read or parsed imports nothing from it, a member of the wrong JSON type reads as empty, 0 or
// false, and every failure is logged and passed over without stopping the start. Main thread only, on
// the main thread's database connection.
#pragma once

#include "qx/core/enums.h"
#include "qx/core/string.h"

#include <cstdint>

// Before the database opens, when its file does not exist: copies the earliest product's SQLite
// database into place. True when a database was copied.
bool migrate_previous_database();

// After the database opened on a file that did not exist before the start: imports presets from the
// first earlier presets file found and cameras, groups and nodes from the first earlier camera file
// found. keep_existing (a database was copied in this start) keeps the camera metadata and the presets
// already stored, so the older products' values never overwrite the copied database's newer ones.
void migrate_previous_version(bool keep_existing);

// Each imports one earlier file: true when it was read and handed to the inserts (also when it held
// nothing), false when it cannot be loaded or parsed or the statements cannot be prepared.
bool migrate_camera_presets(const char* path, bool keep_existing);
bool migrate_camera_db(const char* path, bool keep_existing);

// One camera in one transaction; make, model and serial number cleaned, key built from them, timestamp
// in microseconds since 1970 (0: now).
void migrate_camera(const string_t* key, const string_t* serial_number, const string_t* name, const string_t* group,
                    const string_t* make, const string_t* model, Orientation orientation, int64_t trigger_index,
                    int64_t timestamp, bool keep_existing);
void migrate_node(const string_t* address, const string_t* endpoint, bool is_manual);
